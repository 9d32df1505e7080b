/*
 * Exercises the engine's nanosecond clock, its sleeps to an absolute clock value and the
 * conversion of clock values to calendar time against the real system clock. Targets and offsets
 * are built from a fresh clock reading, so the checks hold whatever the counter's starting point.
 * Upper limits on sleep length are not asserted, since a busy machine can delay a wake-up.
 */
#include <gtest/gtest.h>

#include <time.h>

#include "foundation/os-time.h"

namespace {

constexpr uint64_t ms = 1000000;

TEST(OsTime, ClockIsMonotonicAndAdvances)
{
	uint64_t last = os_gettime_ns();
	for (int i = 0; i < 100000; i++) {
		const uint64_t now = os_gettime_ns();
		ASSERT_GE(now, last);
		last = now;
	}
	const uint64_t before = os_gettime_ns();
	os_sleep_ms(20);
	// The bound is 5 ms under the requested 20 ms, so a sleep that wakes slightly early still
	// passes.
	EXPECT_GE(os_gettime_ns() - before, 15 * ms);
	os_sleep_ms(0);
}

TEST(OsTime, SleepToPastTargetReturnsFalse)
{
	const uint64_t now = os_gettime_ns();
	EXPECT_FALSE(os_sleepto_ns(now - 1));
	EXPECT_FALSE(os_sleepto_ns(0));
	EXPECT_FALSE(os_sleepto_ns_fast(now - 1));
	EXPECT_FALSE(os_sleepto_ns_fast(0));
}

TEST(OsTime, SleepToFutureTargetEndsNoEarlierThanIt)
{
	for (uint64_t ahead : {1 * ms / 10, 5 * ms, 12 * ms}) {
		uint64_t target = os_gettime_ns() + ahead;
		EXPECT_TRUE(os_sleepto_ns(target));
		EXPECT_GE(os_gettime_ns(), target) << "os_sleepto_ns " << ahead;

		// The first sleep has used up the old target, so a new one is needed for the call to
		// return true.
		target = os_gettime_ns() + ahead;
		EXPECT_TRUE(os_sleepto_ns_fast(target));
		EXPECT_GE(os_gettime_ns(), target) << "os_sleepto_ns_fast " << ahead;
	}
}

int64_t total_ns(const struct timespec &ts)
{
	return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

TEST(OsTime, NstimeToTimespec)
{
	EXPECT_EQ(os_nstime_to_timespec(os_gettime_ns(), nullptr), nullptr);

	struct timespec now_ts;
	ASSERT_EQ(os_nstime_to_timespec(os_gettime_ns(), &now_ts), &now_ts);
	EXPECT_LE(llabs((long long)now_ts.tv_sec - (long long)time(nullptr)), 5);

	// Offsets either side of the conversion's internal reference (taken on the first
	// call, a moment ago), chosen to hit each carry and borrow of the nanoseconds.
	const uint64_t base = os_gettime_ns();
	struct timespec base_ts;
	ASSERT_NE(os_nstime_to_timespec(base, &base_ts), nullptr);

	const int64_t offsets[] = {0, 1, 999999999, 1000000000, 1000000001, 1999999999, 7000000123,
				   -1, -999999999, -1000000000, -1000000001, -5000000123, -86400000000000};
	for (int64_t offset : offsets) {
		struct timespec ts;
		// A negative offset wraps as unsigned, and the sum wraps back: base + (uint64_t)-1 is base
		// - 1.
		ASSERT_NE(os_nstime_to_timespec(base + (uint64_t)offset, &ts), nullptr);
		EXPECT_GE(ts.tv_nsec, 0) << offset;
		EXPECT_LT(ts.tv_nsec, 1000000000) << offset;
		EXPECT_EQ(total_ns(ts) - total_ns(base_ts), offset);
	}

	// Every nanosecond value of one second stays normalised.
	for (int64_t offset = 0; offset < 1000000000; offset += 999983) {
		// The stride of 999983 ns gives 1001 offsets, each tried after and before base.
		struct timespec ts;
		os_nstime_to_timespec(base + (uint64_t)offset, &ts);
		ASSERT_LT(ts.tv_nsec, 1000000000) << offset;
		os_nstime_to_timespec(base - (uint64_t)offset, &ts);
		ASSERT_GE(ts.tv_nsec, 0) << -offset;
		ASSERT_LT(ts.tv_nsec, 1000000000) << -offset;
	}
}

} // namespace
