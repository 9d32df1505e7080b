// A GoogleTest case that writes through a null pointer two calls deep. Used only to prove
// that the test main prints where a test program crashed.
#include <gtest/gtest.h>

namespace {

__attribute__((noinline)) void write_nowhere(volatile int *target)
{
	*target = 1;
}

__attribute__((noinline)) void crash_two_deep()
{
	write_nowhere(nullptr);
}

} // namespace

TEST(Harness, CrashesTwoCallsDeep)
{
	crash_two_deep();
}
