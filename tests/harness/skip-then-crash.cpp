// Prints GoogleTest's lines for one skipped case, then writes through a null pointer: a
// case that crashes after skipping. Used only to prove that the harness counts it as a
// failure, not as a skip.
#include <stdio.h>

int main()
{
	puts("[ RUN      ] Harness.SkipsThenCrashes");
	puts("[  SKIPPED ] Harness.SkipsThenCrashes (0 ms)");
	puts("[  SKIPPED ] 1 test, listed below:");
	fflush(stdout);
	volatile int *nowhere = nullptr;
	*nowhere = 1;
	return 0;
}
