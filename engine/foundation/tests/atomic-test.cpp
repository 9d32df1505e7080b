/*
 * Checks the return values of the atomic helpers on one thread, then their totals under contention
 * from four.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "foundation/atomic.h"

namespace {

TEST(Atomic, ReturnsNewAndPreviousValues)
{
	volatile long counter = 0;
	EXPECT_EQ(os_atomic_inc_long(&counter), 1);
	EXPECT_EQ(os_atomic_dec_long(&counter), 0);
	EXPECT_EQ(os_atomic_dec_long(&counter), -1);

	volatile bool flag = false;
	EXPECT_FALSE(os_atomic_set_bool(&flag, true));
	EXPECT_TRUE(os_atomic_load_bool(&flag));
	EXPECT_TRUE(os_atomic_set_bool(&flag, false));
	EXPECT_FALSE(os_atomic_load_bool(&flag));
}

// Unsynchronised increments from several threads lose updates; atomic ones must not.
TEST(Atomic, ConcurrentIncrementsAndDecrementsBalance)
{
	volatile long counter = 0;
	volatile long peak_seen = 0;
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++) {
		threads.emplace_back([&] {
			for (int i = 0; i < 100000; i++) {
				// Each thread has just added its own 1 and never takes away more than it added, so
				// the result is above 0 in all 4 * 100000 passes.
				if (os_atomic_inc_long(&counter) > 0)
					os_atomic_inc_long(&peak_seen);
				os_atomic_dec_long(&counter);
			}
			for (int i = 0; i < 50000; i++)
				os_atomic_inc_long(&counter);
		});
	}
	for (auto &t : threads)
		t.join();
	// The paired steps cancel out, leaving 50000 from each of 4 threads, 200000 in all.
	EXPECT_EQ(counter, 4 * 50000);
	EXPECT_EQ(peak_seen, 4 * 100000);
}

} // namespace
