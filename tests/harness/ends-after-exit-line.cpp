// A passing case in a program built on the shared test main, with a static object whose
// destructor reports itself and aborts: the test main ends the process right after its
// exit-code line, so that destructor must never run.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

namespace {

struct AbortsWhenDestroyed {
	~AbortsWhenDestroyed()
	{
		puts("harness: a static destructor ran after the exit-code line");
		fflush(stdout);
		abort();
	}
} aborts_when_destroyed;

TEST(Harness, PassesBeforeAStaticDestructorWouldAbort)
{
	SUCCEED();
}

} // namespace
