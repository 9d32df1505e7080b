/*
 * Exercises the calldata block, a list of named values packed into one byte stack, through its
 * public calls and by looking straight at the bytes. Tests set values, read them back by name and
 * compare size and capacity with hand-computed sums. The layout fixes those sums: an empty stack
 * is one 8-byte zero word, and an entry adds 16 bytes, its name with terminator and its value.
 * Growable blocks start with calldata_init and must end with calldata_free, while fixed ones
 * borrow a caller's buffer and log an error instead of growing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base.h"
#include "test-support.h"
#include "foundation/bmem.h"
#include "foundation/calldata.h"

namespace {

using test_support::LogCapture;

// Must match the logged text, since the fixed-buffer tests count messages by it.
const char *const fixed_overflow = "Tried to go above fixed calldata stack size!";

TEST(Calldata, EveryTypeRoundTrips)
{
	calldata_t cd;
	calldata_init(&cd);
	int target = 0;

	calldata_set_int(&cd, "count", -1234567890123LL);
	calldata_set_float(&cd, "volume", 0.25);
	calldata_set_bool(&cd, "muted", true);
	calldata_set_ptr(&cd, "source", &target);
	calldata_set_string(&cd, "name", "Mic/Aux");

	// The start values differ from the stored ones, so a getter that reports success without
	// writing is caught.
	long long i = 0;
	double f = 0.0;
	bool b = false;
	int *p = nullptr;
	const char *s = nullptr;
	EXPECT_TRUE(calldata_get_int(&cd, "count", &i));
	EXPECT_EQ(i, -1234567890123LL);
	EXPECT_TRUE(calldata_get_float(&cd, "volume", &f));
	EXPECT_EQ(f, 0.25);
	EXPECT_TRUE(calldata_get_bool(&cd, "muted", &b));
	EXPECT_TRUE(b);
	EXPECT_TRUE(calldata_get_ptr(&cd, "source", &p));
	EXPECT_EQ(p, &target);
	EXPECT_TRUE(calldata_get_string(&cd, "name", &s));
	EXPECT_STREQ(s, "Mic/Aux");

	// The short getters return the value itself, so they cannot tell a missing name from a stored
	// zero; the calldata_get_ forms above can.
	EXPECT_EQ(calldata_int(&cd, "count"), -1234567890123LL);
	EXPECT_EQ(calldata_float(&cd, "volume"), 0.25);
	EXPECT_TRUE(calldata_bool(&cd, "muted"));
	EXPECT_EQ(calldata_ptr(&cd, "source"), &target);
	EXPECT_STREQ(calldata_string(&cd, "name"), "Mic/Aux");

	calldata_free(&cd);
}

TEST(Calldata, WidthsAreTheWireRule)
{
	calldata_t cd;
	calldata_init(&cd);
	calldata_set_int(&cd, "i", 1);
	calldata_set_float(&cd, "f", 1.0);
	calldata_set_bool(&cd, "b", true);
	calldata_set_ptr(&cd, "p", &cd);
	calldata_set_string(&cd, "s", "abc");

	// Stored widths in bytes; "abc" takes 4 because its terminator is stored too.
	const struct {
		const char *name;
		size_t width;
	} cases[] = {{"i", 8}, {"f", 8}, {"b", 1}, {"p", 8}, {"s", 4}};
	uint8_t buf[16];
	for (const auto &c : cases) {
		// A read succeeds only if the asked size equals the stored size. One byte less or more is
		// refused, so the bool is also tried with 0 and 2.
		EXPECT_TRUE(calldata_get_data(&cd, c.name, buf, c.width)) << c.name;
		EXPECT_FALSE(calldata_get_data(&cd, c.name, buf, c.width - 1)) << c.name;
		EXPECT_FALSE(calldata_get_data(&cd, c.name, buf, c.width + 1)) << c.name;
	}
	calldata_free(&cd);
}

TEST(Calldata, MissingOrMismatchedValuesGiveNeutralResults)
{
	calldata_t cd;
	calldata_init(&cd);

	// An empty block that was never written answers like any other.
	EXPECT_EQ(calldata_int(&cd, "x"), 0);
	EXPECT_EQ(calldata_string(&cd, "x"), nullptr);
	// Reading must not allocate: the stack stays null until the first successful write.
	EXPECT_EQ(cd.stack, nullptr);

	calldata_set_int(&cd, "volume", 7);
	calldata_set_bool(&cd, "flag", true);

	// Values carry a size but no type, so the mismatch shows up as a width difference: "volume"
	// holds 8 bytes and a bool read wants 1.
	EXPECT_FALSE(calldata_bool(&cd, "volume"));
	EXPECT_EQ(calldata_int(&cd, "flag"), 0);
	EXPECT_EQ(calldata_float(&cd, "flag"), 0.0);
	EXPECT_EQ(calldata_ptr(&cd, "flag"), nullptr);

	// Names are matched whole and case-sensitively.
	EXPECT_FALSE(calldata_get_data(&cd, "vol", nullptr, 0));
	// 42 is a marker: a failed get has to leave the caller's variable alone.
	long long v = 42;
	EXPECT_FALSE(calldata_get_int(&cd, "vol", &v));
	EXPECT_FALSE(calldata_get_int(&cd, "Volume", &v));
	EXPECT_FALSE(calldata_get_int(&cd, "volumes", &v));
	EXPECT_EQ(v, 42);

	calldata_free(&cd);
}

TEST(Calldata, FirstWriteSizesTheStack)
{
	calldata_t cd;
	calldata_init(&cd);
	calldata_set_int(&cd, "abcde", 5);
	// 8 (name length) + 6 ("abcde" and terminator) + 8 (value size) + 8 (value) + 8 (end word) =
	// 38. The capacity is the 128-byte minimum.
	EXPECT_EQ(cd.size, 38u);
	EXPECT_EQ(cd.capacity, 128u);
	EXPECT_FALSE(cd.fixed);

	// Byte layout: name length, name, value size, value, terminating zero word.
	uint64_t word;
	// Words are read with memcpy because entries are packed without padding: the value size sits
	// at offset 8 + 6 = 14, which is not aligned for a uint64_t.
	memcpy(&word, cd.stack, 8);
	EXPECT_EQ(word, 6u);
	EXPECT_STREQ((const char *)cd.stack + 8, "abcde");
	memcpy(&word, cd.stack + 14, 8);
	EXPECT_EQ(word, 8u);
	memcpy(&word, cd.stack + 22, 8);
	EXPECT_EQ(word, 5u);
	memcpy(&word, cd.stack + 30, 8);
	EXPECT_EQ(word, 0u);
	calldata_free(&cd);

	// A first value bigger than the minimum sizes the stack exactly.
	std::vector<uint8_t> big(200, 0xab);
	calldata_init(&cd);
	calldata_set_data(&cd, "big", big.data(), big.size());
	// Three 8-byte words, "big" with its terminator, and the 200 value bytes.
	EXPECT_EQ(cd.size, 24u + 4u + 200u);
	EXPECT_EQ(cd.capacity, 228u);
	calldata_free(&cd);
}

TEST(Calldata, GrowthDoublesOrJumpsToTheNeededSize)
{
	// One bool "a" uses 27 bytes; a new entry "v" adds 16 + 2 + n bytes.
	const struct {
		// Each size is written as the wanted total minus 45, the 27 bytes in use plus the 18 that
		// entry "v" costs before its value.
		size_t value_size;
		size_t capacity;
	} cases[] = {
		{300 - 45, 300}, // needs 300: more than twice 128
		{200 - 45, 256}, // needs 200: doubling is enough
		{128 - 45, 256}, // needs exactly 128: never filled to the last byte
		{127 - 45, 128}, // needs 127: fits
	};
	for (const auto &c : cases) {
		calldata_t cd;
		calldata_init(&cd);
		calldata_set_bool(&cd, "a", true);
		// 8 + 2 + 8 + 1 + 8 = 27. The table above rests on this sum, so the test stops here if it
		// changes.
		ASSERT_EQ(cd.size, 27u);
		ASSERT_EQ(cd.capacity, 128u);

		std::vector<uint8_t> value(c.value_size, 0x5a);
		calldata_set_data(&cd, "v", value.data(), value.size());
		EXPECT_EQ(cd.capacity, c.capacity) << c.value_size;
		EXPECT_EQ(cd.size, 45u + c.value_size);
		// Growing may move the stack, so the older entry is checked along with the new one.
		EXPECT_TRUE(calldata_bool(&cd, "a"));
		std::vector<uint8_t> back(c.value_size);
		EXPECT_TRUE(calldata_get_data(&cd, "v", back.data(), back.size()));
		EXPECT_EQ(back, value);
		calldata_free(&cd);
	}
}

TEST(Calldata, ManyValuesSurviveRepeatedGrowth)
{
	calldata_t cd;
	calldata_init(&cd);
	// Taken before the first write, so the single extra allocation expected below is the stack
	// itself.
	const long before = bnum_allocs();
	for (int i = 0; i < 500; i++) {
		const std::string name = "value" + std::to_string(i);
		calldata_set_int(&cd, name.c_str(), i * 3);
	}
	EXPECT_EQ(bnum_allocs(), before + 1); // brealloc keeps one block
	for (int i = 0; i < 500; i++) {
		const std::string name = "value" + std::to_string(i);
		ASSERT_EQ(calldata_int(&cd, name.c_str()), i * 3) << name;
	}
	calldata_free(&cd);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(Calldata, ResettingAValueKeepsItsPlaceAndTheOthers)
{
	calldata_t cd;
	calldata_init(&cd);
	calldata_set_string(&cd, "first", "one");
	calldata_set_string(&cd, "middle", "two");
	calldata_set_int(&cd, "last", 3);
	const size_t base_size = cd.size;

	calldata_set_string(&cd, "middle", "a much longer text than before");
	// The new text takes 31 bytes with its terminator and "two" took 4, so the block grows by 27
	// and "last" has to move up behind it.
	EXPECT_EQ(cd.size, base_size + 27);
	EXPECT_STREQ(calldata_string(&cd, "first"), "one");
	EXPECT_STREQ(calldata_string(&cd, "middle"), "a much longer text than before");
	EXPECT_EQ(calldata_int(&cd, "last"), 3);

	calldata_set_string(&cd, "middle", "x");
	// "x" takes 2 bytes against the original 4; later entries move down and no gap remains.
	EXPECT_EQ(cd.size, base_size - 2);
	EXPECT_STREQ(calldata_string(&cd, "first"), "one");
	EXPECT_STREQ(calldata_string(&cd, "middle"), "x");
	EXPECT_EQ(calldata_int(&cd, "last"), 3);

	// The order of first setting is kept: "middle" is still the second entry.
	uint64_t first_len;
	memcpy(&first_len, cd.stack, 8);
	// Skips the first entry: length word, name, size word and the 4 bytes of "one". With first_len
	// 6 that is offset 26, and the name follows 8 bytes further on.
	const uint8_t *second = cd.stack + 8 + first_len + 8 + 4;
	EXPECT_STREQ((const char *)second + 8, "middle");

	// An empty value is found, with a null text.
	calldata_set_data(&cd, "middle", nullptr, 0);
	const char *s = "unchanged";
	EXPECT_TRUE(calldata_get_string(&cd, "middle", &s));
	EXPECT_EQ(s, nullptr);
	EXPECT_TRUE(calldata_get_data(&cd, "middle", nullptr, 0));
	EXPECT_EQ(calldata_int(&cd, "last"), 3);

	// Setting a null string keeps the entry with a zero-length value; it does not remove the name.
	calldata_set_string(&cd, "first", nullptr);
	EXPECT_TRUE(calldata_get_string(&cd, "first", &s));
	EXPECT_EQ(s, nullptr);
	EXPECT_EQ(calldata_int(&cd, "last"), 3);
	calldata_free(&cd);
}

TEST(Calldata, StringsAreCopiedAndReadInPlace)
{
	calldata_t cd;
	calldata_init(&cd);
	char text[] = "hello";
	calldata_set_string(&cd, "greeting", text);
	text[0] = 'j';
	const char *s = calldata_string(&cd, "greeting");
	EXPECT_STREQ(s, "hello");
	// The returned pointer lies inside the stack, so it must not be used after calldata_free or
	// after a write that may move or shift the stack.
	EXPECT_GE(s, (const char *)cd.stack);
	EXPECT_LT(s, (const char *)cd.stack + cd.size);

	calldata_set_string(&cd, "empty", "");
	EXPECT_STREQ(calldata_string(&cd, "empty"), "");
	// An empty string still stores its terminator, one byte, which sets it apart from the
	// zero-length value of a null string.
	uint8_t one;
	EXPECT_TRUE(calldata_get_data(&cd, "empty", &one, 1));
	calldata_free(&cd);
}

TEST(Calldata, FixedBlockRefusesToFillItsBuffer)
{
	LogCapture log;
	uint8_t buffer[128];
	calldata_t cd;
	calldata_init_fixed(&cd, buffer, sizeof(buffer));
	// Init already writes the zero end word into the buffer, so 8 of its 128 bytes are in use.
	EXPECT_EQ(cd.size, 8u);
	EXPECT_EQ(cd.stack, buffer);
	EXPECT_TRUE(cd.fixed);
	uint64_t word;
	memcpy(&word, buffer, 8);
	EXPECT_EQ(word, 0u);

	calldata_set_int(&cd, "a", 1); // adds 8 + 2 + 8 + 8 = 26 bytes
	calldata_set_int(&cd, "b", 2);
	ASSERT_EQ(cd.size, 60u);

	// 60 + 16 + 2 + 50 = 128: refused, one message, nothing lost.
	std::vector<uint8_t> value(50, 1);
	// The total must stay below the capacity, so reaching exactly 128 is refused just as a
	// growable block would enlarge at that point.
	calldata_set_data(&cd, "c", value.data(), value.size());
	EXPECT_EQ(log.count(LOG_ERROR, fixed_overflow), 1);
	EXPECT_EQ(cd.size, 60u);
	EXPECT_FALSE(calldata_get_data(&cd, "c", value.data(), value.size()));

	// 127 fits.
	calldata_set_data(&cd, "c", value.data(), 49);
	EXPECT_EQ(cd.size, 127u);
	EXPECT_EQ(log.count(LOG_ERROR, fixed_overflow), 1);

	// Growing an existing value past the buffer is refused and keeps the old value.
	calldata_set_data(&cd, "a", value.data(), 9);
	EXPECT_EQ(log.count(LOG_ERROR, fixed_overflow), 2);
	EXPECT_EQ(calldata_int(&cd, "a"), 1);
	EXPECT_EQ(calldata_int(&cd, "b"), 2);

	// Shrinking works and makes room again.
	calldata_set_data(&cd, "c", value.data(), 1);
	calldata_set_int(&cd, "d", 4);
	EXPECT_EQ(calldata_int(&cd, "d"), 4);
	EXPECT_EQ(calldata_int(&cd, "a"), 1);

	// Clearing goes back to the lone end word but keeps the borrowed buffer and its capacity.
	calldata_clear(&cd);
	EXPECT_EQ(cd.size, 8u);
	EXPECT_EQ(cd.capacity, 128u);
	EXPECT_FALSE(calldata_get_int(&cd, "a", nullptr));
	EXPECT_EQ(calldata_int(&cd, "a"), 0);

	calldata_free(&cd); // borrows only: must not release the buffer
}

TEST(Calldata, NullAndEmptyNamesAreIgnored)
{
	calldata_t cd;
	calldata_init(&cd);
	calldata_set_int(&cd, nullptr, 1);
	calldata_set_int(&cd, "", 1);
	// A refused name must not even trigger the first allocation.
	EXPECT_EQ(cd.stack, nullptr);

	calldata_set_int(&cd, "x", 5);
	const size_t size = cd.size;
	calldata_set_int(&cd, "", 1);
	calldata_set_string(&cd, nullptr, "text");
	EXPECT_EQ(cd.size, size);

	// Markers again: lookups with a null or empty name must not touch them.
	long long v = 9;
	const char *s = "kept";
	EXPECT_FALSE(calldata_get_int(&cd, nullptr, &v));
	EXPECT_FALSE(calldata_get_int(&cd, "", &v));
	EXPECT_FALSE(calldata_get_string(&cd, nullptr, &s));
	EXPECT_FALSE(calldata_get_string(&cd, "", &s));
	EXPECT_EQ(v, 9);
	EXPECT_STREQ(s, "kept");

	// A null block is ignored too.
	calldata_set_int(nullptr, "x", 1);
	EXPECT_FALSE(calldata_get_data(nullptr, "x", &v, 8));
	EXPECT_FALSE(calldata_get_string(nullptr, "x", &s));
	calldata_free(&cd);
}

TEST(Calldata, TooSmallFixedBufferRefusesEverything)
{
	LogCapture log;
	// Four bytes cannot hold even the 8-byte end word. The pattern 1 to 4 reveals a write into the
	// buffer.
	uint8_t tiny[4] = {1, 2, 3, 4};
	calldata_t cd;
	calldata_init_fixed(&cd, tiny, sizeof(tiny));
	calldata_set_bool(&cd, "b", true);
	EXPECT_FALSE(calldata_bool(&cd, "b"));
	// Init and set together log one message.
	EXPECT_EQ(log.count(LOG_ERROR, fixed_overflow), 1);
	EXPECT_EQ(tiny[0], 1);
	EXPECT_EQ(tiny[3], 4);
}

} // namespace
