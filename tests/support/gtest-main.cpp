// The main of every test program: standard output unbuffered, so that a test that
// crashes still leaves every line it printed before the crash in the test log. Its last
// line names the exit code: Wine kills a process that is still ending one second after its
// last thread is gone, and on a loaded machine the teardown of the graphics libraries'
// Unix side can outlast that, so the runner may see SIGKILL in place of this code.
#include <gtest/gtest.h>

#include <stdio.h>

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IONBF, 0);
	testing::InitGoogleTest(&argc, argv);
	const int result = RUN_ALL_TESTS();
	if (!GTEST_FLAG_GET(list_tests))
		printf("test-main: exit code %d\n", result);
	return result;
}
