// Cases that pass, fail, skip, crash and hang inside one program, for the harness's test of
// running a program's cases in one process: each must keep its own verdict, and the cases
// after a crash or a hang must still run.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>

namespace {

__attribute__((noinline)) void write_nowhere(volatile int *target)
{
	*target = 1;
}

} // namespace

TEST(HarnessBatch, PassesFirst) {}

TEST(HarnessBatch, Fails)
{
	EXPECT_EQ(1, 2) << "the failure this case is made of";
}

TEST(HarnessBatch, Skips)
{
	GTEST_SKIP() << "skipped on purpose";
}

// A library's line on standard error without its end, as a decoder's log leaves one: the
// case's closing mark comes after it on the same line.
TEST(HarnessBatch, LeavesALineUnfinished)
{
	fputs("[decoder @ 0000] unfinished", stderr);
	fflush(stderr);
}

TEST(HarnessBatch, Crashes)
{
	write_nowhere(nullptr);
}

TEST(HarnessBatch, PassesAfterTheCrash) {}

TEST(HarnessBatch, Hangs)
{
	Sleep(INFINITE);
}

TEST(HarnessBatch, PassesAfterTheHang) {}

// A suite whose teardown crashes after its only case skipped: the crash belongs to that case.
class HarnessBatchTeardown : public testing::Test {
public:
	static void TearDownTestSuite() { write_nowhere(nullptr); }
};

TEST_F(HarnessBatchTeardown, SkipsThenItsSuiteCrashes)
{
	GTEST_SKIP() << "skipped before the crash";
}

class HarnessBatchParam : public testing::TestWithParam<int> {};

TEST_P(HarnessBatchParam, PassesUnlessThree)
{
	EXPECT_NE(GetParam(), 3);
}

INSTANTIATE_TEST_SUITE_P(Values, HarnessBatchParam, testing::Values(1, 3));

TEST(HarnessBatchLast, Passes) {}
