/*
 * Tests a byte queue kept in a circular buffer, first with hand-built layouts whose offsets are
 * known, then with a long random run mirrored in a std::deque. The live bytes begin at start_pos
 * and, when they reach the end of the storage, continue from index 0 up to end_pos. Two
 * conventions run through the checks: data ending exactly at the end of the storage leaves end_pos
 * at capacity, not 0, and an emptied queue resets both positions to 0. Positions are asserted
 * beside contents, since correct bytes alone would not show a broken layout.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/deque.h"

namespace {

using bytes = std::vector<uint8_t>;

// Consecutive byte values, so misplaced bytes are easy to spot: seq(3, 2) is {3, 4}. The cast
// wraps values past 255 back to 0.
bytes seq(uint8_t first, size_t count)
{
	bytes b(count);
	for (size_t i = 0; i < count; i++)
		b[i] = (uint8_t)(first + i);
	return b;
}

// Copies the bytes out in logical order, joining both parts of a wrapped buffer, without removing
// them.
bytes contents(const struct deque &cb)
{
	bytes b(cb.size);
	deque_peek_front(&cb, b.data(), b.size());
	return b;
}

// capacity 8, start_pos 6, four bytes 1..4 stored across the wrap (end_pos 2).
void make_wrapped(struct deque *cb)
{
	// The queue passed in must be empty with a capacity of at most 8, or the asserted layout will
	// not come out.
	deque_reserve(cb, 8);
	bytes first = {100, 101, 102, 103, 104, 105, 1, 2};
	deque_push_back(cb, first.data(), first.size());
	// A null destination discards the bytes. Dropping the six fillers leaves 1 and 2 at indexes 6
	// and 7, so the next two bytes wrap to 0 and 1.
	deque_pop_front(cb, nullptr, 6);
	bytes rest = seq(3, 2);
	deque_push_back(cb, rest.data(), rest.size());
	// Fatal assertions need a void function and return from this helper alone; the calling test
	// carries on.
	ASSERT_EQ(cb->capacity, 8u);
	ASSERT_EQ(cb->start_pos, 6u);
	ASSERT_EQ(cb->end_pos, 2u);
	ASSERT_EQ(cb->size, 4u);
}

TEST(Deque, ReserveAcrossTheWrapKeepsOrder)
{
	const long before = bnum_allocs();
	struct deque cb = {};
	make_wrapped(&cb);
	// The part before the wrap moves to the end of the larger block, so start_pos goes from 6 to 6
	// + 8 = 14, while the wrapped part stays at index 0 and end_pos keeps its 2.
	deque_reserve(&cb, 16);
	EXPECT_EQ(cb.capacity, 16u);
	EXPECT_EQ(cb.start_pos, 14u);
	EXPECT_EQ(cb.end_pos, 2u);
	EXPECT_EQ(contents(cb), seq(1, 4));

	deque_reserve(&cb, 10);
	EXPECT_EQ(cb.capacity, 16u);
	deque_free(&cb);
	EXPECT_EQ(bnum_allocs(), before);
	EXPECT_EQ(cb.data, nullptr);
}

TEST(Deque, PushBackGrowthAcrossTheWrapKeepsOrder)
{
	struct deque cb = {};
	make_wrapped(&cb);
	bytes more = seq(5, 8);
	// 4 + 8 bytes exceed the capacity of 8, so the storage doubles first; the new bytes then
	// follow on from index 2 and end at 10.
	deque_push_back(&cb, more.data(), more.size());
	EXPECT_EQ(cb.capacity, 16u);
	EXPECT_EQ(cb.start_pos, 14u);
	EXPECT_EQ(cb.end_pos, 10u);
	EXPECT_EQ(contents(cb), seq(1, 12));
	deque_free(&cb);
}

TEST(Deque, FullPushLeavesEndAtCapacity)
{
	struct deque cb = {};
	deque_reserve(&cb, 8);
	bytes b = seq(0, 8);
	deque_push_back(&cb, b.data(), 8);
	EXPECT_EQ(cb.start_pos, 0u);
	// With start_pos also 0, an end_pos of 8 sets the full buffer apart from the empty one, where
	// both are 0.
	EXPECT_EQ(cb.end_pos, 8u);
	EXPECT_EQ(cb.capacity, 8u);

	uint8_t one = 8;
	deque_push_back(&cb, &one, 1);
	EXPECT_EQ(cb.capacity, 16u);
	EXPECT_EQ(cb.end_pos, 9u);
	EXPECT_EQ(contents(cb), seq(0, 9));
	deque_free(&cb);
}

TEST(Deque, PoppingEverythingResetsPositions)
{
	struct deque cb = {};
	make_wrapped(&cb);
	uint8_t out[4];
	deque_pop_front(&cb, out, 4);
	EXPECT_EQ(bytes(out, out + 4), seq(1, 4));
	EXPECT_EQ(cb.start_pos, 0u);
	EXPECT_EQ(cb.end_pos, 0u);

	// Reuse works because the pop above reset the positions and left the capacity at 8.
	make_wrapped(&cb);
	deque_pop_back(&cb, out, 4);
	EXPECT_EQ(bytes(out, out + 4), seq(1, 4));
	EXPECT_EQ(cb.size, 0u);
	EXPECT_EQ(cb.start_pos, 0u);
	EXPECT_EQ(cb.end_pos, 0u);
	deque_free(&cb);
}

TEST(Deque, PopBackAcrossTheWrap)
{
	struct deque cb = {};
	make_wrapped(&cb);
	uint8_t out[3];
	// Takes the last three bytes but delivers them in queue order: 2 from index 7, then 3 and 4
	// from the start of the storage.
	deque_peek_back(&cb, out, 3);
	EXPECT_EQ(bytes(out, out + 3), seq(2, 3));
	deque_pop_back(&cb, out, 2);
	EXPECT_EQ(bytes(out, out + 2), seq(3, 2));
	// Removing exactly end_pos bytes leaves the end at capacity, not at 0.
	EXPECT_EQ(cb.end_pos, 8u);
	deque_pop_back(&cb, nullptr, 1);
	EXPECT_EQ(cb.end_pos, 7u);
	EXPECT_EQ(contents(cb), seq(1, 1));
	deque_free(&cb);
}

TEST(Deque, PushFrontWrapsBelowZero)
{
	struct deque cb = {};
	bytes b = seq(10, 3);
	deque_push_front(&cb, b.data(), 3);
	EXPECT_EQ(cb.start_pos, 0u);
	EXPECT_EQ(cb.end_pos, 3u);
	deque_reserve(&cb, 8);

	bytes front = seq(5, 5);
	// The five free slots are 3 to 7, so the bytes fill them exactly and start_pos becomes 8 - 5 =
	// 3.
	deque_push_front(&cb, front.data(), front.size());
	EXPECT_EQ(cb.start_pos, 3u);
	EXPECT_EQ(contents(cb), seq(5, 8));

	// start_pos 3 < 4 bytes: one byte goes to the end of the storage, three to its start.
	deque_pop_back(&cb, nullptr, 4);
	// Removing 9 to 12 crossed the wrap backwards, leaving 5 to 8 at indexes 3 to 6 with end_pos
	// 7.
	EXPECT_EQ(contents(cb), seq(5, 4));
	bytes more = seq(1, 4);
	deque_push_front(&cb, more.data(), more.size());
	EXPECT_EQ(cb.capacity, 8u);
	// Equal positions mean a full buffer here; size is what tells it from an empty one.
	EXPECT_EQ(cb.start_pos, 7u);
	EXPECT_EQ(cb.end_pos, 7u);
	EXPECT_EQ(contents(cb), seq(1, 8));

	// Growth of a full, wrapped buffer, then a push at the front.
	uint8_t zero = 0;
	// Doubling moves the byte at index 7 to 15, and the pushed byte goes just before it, at 14.
	deque_push_front(&cb, &zero, 1);
	EXPECT_EQ(cb.capacity, 16u);
	EXPECT_EQ(cb.start_pos, 14u);
	EXPECT_EQ(contents(cb), seq(0, 9));
	deque_free(&cb);
}

TEST(Deque, UpsizeAndPlace)
{
	struct deque cb = {};
	make_wrapped(&cb);
	// A target below the current size leaves the queue as it is.
	deque_upsize(&cb, 2);
	EXPECT_EQ(cb.size, 4u);
	EXPECT_EQ(contents(cb), seq(1, 4));

	// Dirty the free bytes so the zero-fill is observable.
	memset((uint8_t *)cb.data + 2, 0xEE, 4);
	// Three zeros are appended at indexes 2 to 4, right over the dirtied bytes.
	deque_upsize(&cb, 7);
	EXPECT_EQ(cb.end_pos, 5u);
	EXPECT_EQ(contents(cb), (bytes{1, 2, 3, 4, 0, 0, 0}));

	// Placed bytes straddle the wrap and reach past the end: the gap fills with zeros.
	memset((uint8_t *)cb.data + 5, 0xEE, 1);
	const uint8_t placed[] = {9, 9, 9};
	deque_place(&cb, 1, placed, 2);
	EXPECT_EQ(contents(cb), (bytes{1, 9, 9, 4, 0, 0, 0}));
	// Offset 8 lies one past the 7 live bytes, so one zero fills the gap. The new size, 8 + 3 =
	// 11, forces growth to 16.
	deque_place(&cb, 8, placed, 3);
	EXPECT_EQ(contents(cb), (bytes{1, 9, 9, 4, 0, 0, 0, 0, 9, 9, 9}));
	EXPECT_EQ(cb.capacity, 16u);
	deque_free(&cb);
}

TEST(Deque, PeekAtPushZeroAndData)
{
	struct deque cb = {};
	make_wrapped(&cb);
	uint8_t out[3];
	deque_peek_at(&cb, 1, out, 3);
	EXPECT_EQ(bytes(out, out + 3), seq(2, 3));
	EXPECT_EQ(*(uint8_t *)deque_data(&cb, 0), 1);
	EXPECT_EQ(*(uint8_t *)deque_data(&cb, 3), 4);
	// Offsets are logical: 2 means index (6 + 2) % 8 = 0, the first byte of the storage.
	EXPECT_EQ(deque_data(&cb, 2), cb.data);

	memset((uint8_t *)cb.data + 2, 0xEE, 4);
	deque_push_back_zero(&cb, 3);
	EXPECT_EQ(contents(cb), (bytes{1, 2, 3, 4, 0, 0, 0}));
	deque_free(&cb);
}

// Random operations checked against std::deque: catches position bookkeeping faults
// that hand-picked cases miss.
TEST(Deque, MatchesReferenceUnderRandomOperations)
{
	const long before = bnum_allocs();
	// A fixed seed makes each run repeat the same operations, so a reported step can be
	// reproduced.
	std::mt19937 rng(12345);
	struct deque cb = {};
	std::deque<uint8_t> model;
	uint8_t next = 0;

	for (int step = 0; step < 20000; step++) {
		const int op = (int)(rng() % 8);
		// Lengths run from 0 to 12, so operations on zero bytes are covered as well.
		const size_t n = rng() % 13;
		bytes in(n), out(n);
		for (auto &b : in)
			b = next++;

		switch (op) {
		case 0:
		case 1:
			deque_push_back(&cb, in.data(), n);
			model.insert(model.end(), in.begin(), in.end());
			break;
		case 2:
			deque_push_front(&cb, in.data(), n);
			model.insert(model.begin(), in.begin(), in.end());
			break;
		case 3:
		case 4: {
			// Clamped because the test never pops more than the queue holds.
			const size_t m = std::min(n, model.size());
			deque_pop_front(&cb, out.data(), m);
			ASSERT_TRUE(std::equal(out.begin(), out.begin() + m, model.begin())) << "step " << step;
			model.erase(model.begin(), model.begin() + m);
			break;
		}
		case 5: {
			const size_t m = std::min(n, model.size());
			deque_pop_back(&cb, out.data(), m);
			ASSERT_TRUE(std::equal(out.begin(), out.begin() + m, model.end() - m)) << "step " << step;
			model.erase(model.end() - m, model.end());
			break;
		}
		case 6: {
			// May lie up to 3 past the end, which produces gaps.
			const size_t pos = model.empty() ? 0 : rng() % (model.size() + 4);
			deque_place(&cb, pos, in.data(), n);
			// Mirrors the placement rule: a range past the end extends the queue with zeros. This
			// holds even for n = 0, where the size becomes pos.
			if (pos + n > model.size())
				model.resize(pos + n, 0);
			std::copy(in.begin(), in.end(), model.begin() + pos);
			break;
		}
		case 7:
			deque_push_back_zero(&cb, n);
			model.insert(model.end(), n, 0);
			break;
		}

		ASSERT_EQ(cb.size, model.size()) << "step " << step;
		ASSERT_LE(cb.size, cb.capacity);
		if (cb.size == 0) {
			ASSERT_EQ(cb.start_pos, 0u);
			ASSERT_EQ(cb.end_pos, 0u);
		}
		// Sizes and positions are checked at every step, the full contents just on every sixteenth
		// to limit the cost.
		if (step % 16 == 0) {
			ASSERT_EQ(contents(cb), bytes(model.begin(), model.end())) << "step " << step;
		}
		// Keeps the queue small enough to go on wrapping and emptying, and exercises a large
		// discarding pop.
		if (model.size() > 400) {
			deque_pop_front(&cb, nullptr, 300);
			model.erase(model.begin(), model.begin() + 300);
		}
	}
	deque_free(&cb);
	EXPECT_EQ(bnum_allocs(), before);
}

} // namespace
