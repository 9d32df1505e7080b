// The main of every test program: standard output unbuffered, so that a test that
// crashes still leaves every line it printed before the crash in the test log.
#include <gtest/gtest.h>

#include <stdio.h>

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IONBF, 0);
	testing::InitGoogleTest(&argc, argv);
	return RUN_ALL_TESTS();
}
