// Writes through a null pointer. Used only to prove that the test harness reports a
// crashing test program as a failure within its time limit.
#include <stdio.h>

int main()
{
	puts("about to crash");
	fflush(stdout);
	volatile int *nowhere = nullptr;
	*nowhere = 1;
	puts("still alive");
	return 0;
}
