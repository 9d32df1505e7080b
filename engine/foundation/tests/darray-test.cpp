/*
 * Exercises the type-erased growable array, first through functions that take the element size on
 * each call, then through the da_ macros that supply it for a typed array. The tests read num,
 * capacity and array directly, so they pin the growth policy and block ownership as well as the
 * stored values. Where storage is at stake, bnum_allocs is sampled first and compared again after
 * the free, so a leaked or doubly held block shows up as a changed count.
 */
#include <gtest/gtest.h>

#include <vector>

#include "foundation/bmem.h"
#include "foundation/darray.h"

namespace {

// Reads array as int, so it suits int arrays alone. A zero-filled array gives an empty range,
// since its num is 0.
std::vector<int> contents(const struct darray &da)
{
	const int *items = (const int *)da.array;
	return std::vector<int>(items, items + da.num);
}

// Pushes one element at a time, so capacity follows the doubling steps: {1, 2, 3} ends with
// capacity 4, not 3.
void push_ints(struct darray *da, std::initializer_list<int> values)
{
	for (int v : values)
		darray_push_back(sizeof(int), da, &v);
}

TEST(Darray, ZeroFilledIsEmptyAndFreeReleasesEverything)
{
	const long before = bnum_allocs();
	struct darray da = {};
	EXPECT_EQ(darray_end(sizeof(int), &da), nullptr);
	// The array's own address merely serves as an item pointer; with num 0 there is no element to
	// compare it with.
	EXPECT_EQ(darray_find(sizeof(int), &da, &da, 0), DARRAY_INVALID);
	// Popping from an empty array must leave num at 0; an unchecked decrement would wrap the
	// unsigned count to a huge value.
	darray_pop_back(sizeof(int), &da);
	EXPECT_EQ(da.num, 0u);

	push_ints(&da, {1, 2, 3});
	EXPECT_EQ(bnum_allocs(), before + 1);
	darray_free(&da);
	EXPECT_EQ(bnum_allocs(), before);
	EXPECT_EQ(da.array, nullptr);
	EXPECT_EQ(da.num, 0u);
	EXPECT_EQ(da.capacity, 0u);
}

TEST(Darray, PushBackDoublesCapacityAndReturnsIndex)
{
	const long before = bnum_allocs();
	struct darray da = {};
	// Entry i is the capacity after i + 1 pushes. Growth happens when the block is full: the fifth
	// push finds 4 of 4 slots used and moves to 8, the ninth moves from 8 to 16.
	const size_t expected_capacity[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
	for (int i = 0; i < 9; i++) {
		EXPECT_EQ(darray_push_back(sizeof(int), &da, &i), (size_t)i);
		EXPECT_EQ(da.capacity, expected_capacity[i]) << "after push " << i + 1;
	}
	EXPECT_EQ(contents(da), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
	// darray_end gives the last element itself, unlike a C++ end iterator, which points one past
	// it.
	EXPECT_EQ(*(int *)darray_end(sizeof(int), &da), 8);
	// Growth swaps blocks: only one may stay alive.
	EXPECT_EQ(bnum_allocs(), before + 1);
	darray_free(&da);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(Darray, ReserveRules)
{
	struct darray da = {};
	darray_reserve(sizeof(int), &da, 3);
	EXPECT_EQ(da.capacity, 3u);
	push_ints(&da, {7, 8, 9});
	// A request below the current capacity changes nothing.
	darray_reserve(sizeof(int), &da, 2);
	EXPECT_EQ(da.capacity, 3u);
	// Growth takes the larger of the request and twice the old capacity: 4 against 2 * 3 gives 6,
	// while the later 20 against 2 * 6 gives 20.
	darray_reserve(sizeof(int), &da, 4);
	EXPECT_EQ(da.capacity, 6u);
	darray_reserve(sizeof(int), &da, 20);
	EXPECT_EQ(da.capacity, 20u);
	EXPECT_EQ(contents(da), (std::vector<int>{7, 8, 9}));

	// The exact variant skips the doubling, so 21 stays 21 instead of becoming 40.
	darray_reserve_exact(sizeof(int), &da, 21);
	EXPECT_EQ(da.capacity, 21u);
	// Smaller requests, even 0, neither shrink nor free the block.
	darray_reserve_exact(sizeof(int), &da, 5);
	darray_reserve_exact(sizeof(int), &da, 0);
	EXPECT_EQ(da.capacity, 21u);
	EXPECT_EQ(contents(da), (std::vector<int>{7, 8, 9}));
	darray_free(&da);
}

TEST(Darray, ResizeZeroFillsGrowthAndKeepsStorageOnShrink)
{
	struct darray da = {};
	push_ints(&da, {5, 6});
	darray_resize(sizeof(int), &da, 5);
	EXPECT_EQ(contents(da), (std::vector<int>{5, 6, 0, 0, 0}));

	// Dirty the slots beyond num: growing again must clear them, not reveal old values.
	((int *)da.array)[3] = 42;
	darray_resize(sizeof(int), &da, 3);
	darray_resize(sizeof(int), &da, 5);
	EXPECT_EQ(contents(da), (std::vector<int>{5, 6, 0, 0, 0}));

	void *block = da.array;
	const size_t capacity = da.capacity;
	// Resizing to 0 drops the elements but keeps the block for reuse; darray_free is what releases
	// it.
	darray_resize(sizeof(int), &da, 0);
	EXPECT_EQ(da.num, 0u);
	EXPECT_EQ(da.array, block);
	EXPECT_EQ(da.capacity, capacity);
	darray_free(&da);
}

TEST(Darray, PushBackNewAndArray)
{
	struct darray da = {};
	push_ints(&da, {1});
	// The returned pointer aims into the block, so it is written through before the next push,
	// which needs 5 slots and may move the storage.
	int *fresh = (int *)darray_push_back_new(sizeof(int), &da);
	EXPECT_EQ(*fresh, 0);
	*fresh = 2;

	const int more[] = {3, 4, 5};
	// The result is the index of the first appended element. With a null source or a count of 0
	// nothing is added and the current num, 5, comes back; a null array yields 0.
	EXPECT_EQ(darray_push_back_array(sizeof(int), &da, more, 3), 2u);
	EXPECT_EQ(darray_push_back_array(sizeof(int), &da, nullptr, 3), 5u);
	EXPECT_EQ(darray_push_back_array(sizeof(int), &da, more, 0), 5u);
	EXPECT_EQ(darray_push_back_array(sizeof(int), nullptr, more, 3), 0u);
	EXPECT_EQ(contents(da), (std::vector<int>{1, 2, 3, 4, 5}));
	darray_free(&da);
}

TEST(Darray, InsertEraseFind)
{
	struct darray da = {};
	push_ints(&da, {1, 3});
	int v = 0;
	// Inserting at an index shifts the later elements up: {1, 3} becomes {0, 1, 3}, then {0, 1, 2,
	// 3}. An index equal to num appends.
	darray_insert(sizeof(int), &da, 0, &v);
	v = 2;
	darray_insert(sizeof(int), &da, 2, &v);
	v = 4;
	darray_insert(sizeof(int), &da, da.num, &v);
	EXPECT_EQ(contents(da), (std::vector<int>{0, 1, 2, 3, 4}));

	v = 2;
	// A second 2 at index 5 makes the start index matter: a search from 0 stops at 2, one from 3
	// reaches 5. Starting at or past num finds nothing.
	push_ints(&da, {2});
	EXPECT_EQ(darray_find(sizeof(int), &da, &v, 0), 2u);
	EXPECT_EQ(darray_find(sizeof(int), &da, &v, 3), 5u);
	EXPECT_EQ(darray_find(sizeof(int), &da, &v, 6), DARRAY_INVALID);
	EXPECT_EQ(darray_find(sizeof(int), &da, &v, 100), DARRAY_INVALID);
	v = 9;
	EXPECT_EQ(darray_find(sizeof(int), &da, &v, 0), DARRAY_INVALID);

	darray_erase(sizeof(int), &da, 6); // out of range
	darray_erase(sizeof(int), &da, 0);
	darray_erase(sizeof(int), &da, da.num - 1);
	EXPECT_EQ(contents(da), (std::vector<int>{1, 2, 3, 4}));

	v = 3;
	// Erases by value; the later call with 9, which is absent, must leave the array alone.
	darray_erase_item(sizeof(int), &da, &v);
	v = 9;
	darray_erase_item(sizeof(int), &da, &v);
	EXPECT_EQ(contents(da), (std::vector<int>{1, 2, 4}));

	darray_pop_back(sizeof(int), &da);
	EXPECT_EQ(contents(da), (std::vector<int>{1, 2}));
	darray_clear(&da);
	EXPECT_EQ(da.num, 0u);
	EXPECT_NE(da.array, nullptr);
	darray_free(&da);
}

TEST(Darray, MoveItem)
{
	struct Case {
		size_t from, to;
		std::vector<int> expected;
	};
	// The target is the item's index in the finished array, and the items between shift by one.
	// For 1 to 3, the 2 and 3 slide down and 1 lands behind them: {0, 2, 3, 1, 4}.
	const Case cases[] = {
		{0, 4, {1, 2, 3, 4, 0}},
		{4, 0, {4, 0, 1, 2, 3}},
		{1, 3, {0, 2, 3, 1, 4}},
		{3, 1, {0, 3, 1, 2, 4}},
		{2, 2, {0, 1, 2, 3, 4}},
	};
	for (const Case &c : cases) {
		struct darray da = {};
		push_ints(&da, {0, 1, 2, 3, 4});
		darray_move_item(sizeof(int), &da, c.from, c.to);
		EXPECT_EQ(contents(da), c.expected) << c.from << " -> " << c.to;
		darray_free(&da);
	}
}

TEST(Darray, MoveFreesDestinationAndEmptiesSource)
{
	const long before = bnum_allocs();
	struct darray dst = {}, src = {};
	push_ints(&dst, {1});
	push_ints(&src, {2, 3});
	void *block = src.array;
	darray_move(&dst, &src);
	// Two blocks existed before the move. One remaining means the old block of dst was freed and
	// that of src was handed over, not copied.
	EXPECT_EQ(bnum_allocs(), before + 1);
	EXPECT_EQ(dst.array, block);
	EXPECT_EQ(contents(dst), (std::vector<int>{2, 3}));
	EXPECT_EQ(src.array, nullptr);
	EXPECT_EQ(src.num, 0u);
	EXPECT_EQ(src.capacity, 0u);
	darray_free(&dst);
	EXPECT_EQ(bnum_allocs(), before);
}

struct point {
	int x, y;
};

TEST(DarrayTyped, MacrosUseTheElementSize)
{
	const long before = bnum_allocs();
	DARRAY(struct point) points;
	// Unlike the zero-filled locals above, points has no initializer here, so da_init must run
	// before any other call.
	da_init(points);

	struct point p = {1, 2};
	EXPECT_EQ(da_push_back(points, &p), 0u);
	struct point *fresh = da_push_back_new(points);
	EXPECT_EQ(fresh->x, 0);
	fresh->x = 3;
	fresh->y = 4;
	const struct point more[] = {{5, 6}, {7, 8}};
	EXPECT_EQ(da_push_back_array(points, more, 2), 2u);
	ASSERT_EQ(points.num, 4u);
	EXPECT_EQ(points.da.num, 4u);
	EXPECT_EQ(da_end(points)->x, 7);

	struct point front = {-1, -1};
	da_insert(points, 0, &front);
	EXPECT_EQ(points.array[0].x, -1);
	EXPECT_EQ(points.array[1].y, 2);
	// Items are matched by their whole contents, so p is found at index 1, behind the inserted
	// front element.
	EXPECT_EQ(da_find(points, &p, 0), 1u);
	da_erase_item(points, &p);
	EXPECT_EQ(da_find(points, &p, 0), DARRAY_INVALID);
	da_erase(points, 0);
	EXPECT_EQ(points.array[0].x, 3);

	da_move_item(points, 0, 2);
	EXPECT_EQ(points.array[2].x, 3);
	da_pop_back(points);
	EXPECT_EQ(points.num, 2u);

	// Two elements remain here, so slots 2 and 3 are new and must read as zero whatever they held
	// earlier.
	da_resize(points, 4);
	EXPECT_EQ(points.array[3].x, 0);
	da_reserve(points, 64);
	EXPECT_EQ(points.capacity, 64u);

	DARRAY(struct point) other;
	da_init(other);
	da_move(other, points);
	EXPECT_EQ(points.array, nullptr);
	EXPECT_EQ(other.num, 4u);
	da_clear(other);
	EXPECT_EQ(da_end(other), nullptr);
	da_free(other);
	// The block went to other in da_move, so points has nothing left to release and the final
	// count still balances.
	da_free(points);
	EXPECT_EQ(bnum_allocs(), before);
}

} // namespace
