// Prints GoogleTest's closing line for one passed case and a test main's exit-code line,
// then aborts: a program that went wrong after reporting success. Used only to prove that
// the harness counts it as a failure.
#include <stdio.h>
#include <stdlib.h>

int main()
{
	puts("[ RUN      ] Harness.AbortsAfterItsExitLine");
	puts("[       OK ] Harness.AbortsAfterItsExitLine (0 ms)");
	puts("[  PASSED  ] 1 test.");
	puts("test-main: exit code 0");
	fflush(stdout);
	abort();
}
