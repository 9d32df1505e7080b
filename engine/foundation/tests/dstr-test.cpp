/*
 * Pins down the dstr string type, then the narrow and wide comparison and search helpers, list
 * splitting and CRC-32. A dstr holds a NUL-terminated text, its len without the terminator and a
 * capacity that includes it; operations that leave no text are expected to release the block and
 * zero all three members. Many tests pass a string, or a pointer into its own block, as the
 * argument of a call that changes it, so the source must survive the block being rewritten or
 * moved. The small helpers at the top own strings and check these rules, while allocation counts
 * catch leaks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/crc32.h"
#include "foundation/dstr.h"

namespace {

// Owns a dstr for one test and checks that the string's invariants hold.
struct Str {
	// Zero-filled before either constructor runs, because dstr_copy replaces an existing value and
	// so needs valid members to start from.
	dstr s = {};
	Str() = default;
	explicit Str(const char *text) { dstr_copy(&s, text); }
	~Str() { dstr_free(&s); }
	// A copy would hold the same block, and both destructors would free it.
	Str(const Str &) = delete;
	Str &operator=(const Str &) = delete;

	// Uses len instead of searching for the terminator, so a wrong length shows up in the compared
	// text. A string without storage reads as "".
	std::string text() const { return s.array ? std::string(s.array, s.len) : std::string(); }
};

// The state an empty string must be in: not merely length 0, but no block and no capacity.
void expect_no_storage(const dstr &s)
{
	EXPECT_EQ(s.array, nullptr);
	EXPECT_EQ(s.len, 0u);
	EXPECT_EQ(s.capacity, 0u);
}

// Matching strlen against len catches both a missing terminator and a stale length. A non-null
// array with capacity 0 is accepted, as dstr_from_mbs produces that state; otherwise the capacity
// has to leave room for the terminator.
void expect_consistent(const dstr &s)
{
	if (!s.array) {
		EXPECT_EQ(s.len, 0u);
		return;
	}
	EXPECT_EQ(strlen(s.array), s.len);
	if (s.capacity) {
		EXPECT_GE(s.capacity, s.len + 1);
	}
}

// A dstr view over the first len bytes of a longer text: what callers pass as a string
// reference, not NUL-terminated at len.
const strref *as_ref(const dstr &view)
{
	// Works as long as both structs begin with the same text pointer and length. The result points
	// at view, which must outlive its use.
	return reinterpret_cast<const strref *>(&view);
}

TEST(Dstr, CopyOfEmptyOrNullHoldsNoStorage)
{
	const long before = bnum_allocs();
	Str a("something");
	dstr_copy(&a.s, "");
	expect_no_storage(a.s);
	dstr_copy(&a.s, "again");
	dstr_copy(&a.s, nullptr);
	expect_no_storage(a.s);
	dstr_ncopy(&a.s, "abc", 0);
	expect_no_storage(a.s);
	// The string is still in scope, so the balanced count comes from the copies themselves, not
	// from the destructor.
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(Dstr, CopiesMadeFromScratchAreExactlySized)
{
	Str a;
	dstr_ncopy(&a.s, "abcdef", 3);
	EXPECT_EQ(a.text(), "abc");
	// Three characters plus the terminator, with no spare room.
	EXPECT_EQ(a.s.capacity, 4u);

	Str b;
	dstr_copy_dstr(&b.s, &a.s);
	EXPECT_EQ(b.text(), "abc");
	EXPECT_EQ(b.s.capacity, 4u);
	// A copy gets a block of its own; sharing one would end in a double free.
	EXPECT_NE(b.s.array, a.s.array);

	Str c;
	// The count is an upper limit: 100 is cut to the 3 characters available.
	dstr_ncopy_dstr(&c.s, &a.s, 100);
	EXPECT_EQ(c.text(), "abc");
	dstr_ncopy_dstr(&c.s, &a.s, 2);
	EXPECT_EQ(c.text(), "ab");
	EXPECT_EQ(c.s.capacity, 3u);
}

TEST(Dstr, CopyingAStringOntoItselfKeepsIt)
{
	// The inner scope below makes the destructor run before the count is compared.
	const long before = bnum_allocs();
	{
		Str a("hello world");
		// Source and destination are the same block, so it must not be released before the text
		// has been read.
		dstr_copy_dstr(&a.s, &a.s);
		EXPECT_EQ(a.text(), "hello world");

		dstr_ncopy_dstr(&a.s, &a.s, 5);
		EXPECT_EQ(a.text(), "hello");

		// The source starts one character into the destination's own block, turning "hello" into
		// "ello".
		dstr_copy(&a.s, a.s.array + 1);
		EXPECT_EQ(a.text(), "ello");
		expect_consistent(a.s);
	}
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(Dstr, AppendingGrowsByDoubling)
{
	Str a;
	std::vector<size_t> capacities;
	for (int i = 0; i < 16; i++) {
		dstr_cat_ch(&a.s, (char)('a' + i));
		// Records a capacity when it changes. The terminator counts: 2 characters need 3 bytes and
		// get 4, 4 need 5 and get 8, and 16 need 17 and get 32.
		if (capacities.empty() || capacities.back() != a.s.capacity)
			capacities.push_back(a.s.capacity);
	}
	EXPECT_EQ(capacities, (std::vector<size_t>{2, 4, 8, 16, 32}));
	EXPECT_EQ(a.text(), "abcdefghijklmnop");

	// A larger need than double the capacity is met exactly.
	Str b("ab");
	dstr_cat(&b.s, "0123456789");
	// "ab" occupies 3 bytes and doubling gives 6, but 12 characters and a terminator need 13.
	EXPECT_EQ(b.s.capacity, 13u);
	EXPECT_EQ(b.text(), "ab0123456789");
}

TEST(Dstr, Concatenation)
{
	Str a;
	// Appending nothing to an empty string must not allocate.
	dstr_cat(&a.s, nullptr);
	dstr_cat(&a.s, "");
	dstr_ncat(&a.s, "xyz", 0);
	expect_no_storage(a.s);

	dstr_cat(&a.s, "ab");
	dstr_ncat(&a.s, "cdef", 2);
	EXPECT_EQ(a.text(), "abcd");

	Str b("123");
	// Adds "12", then "123" because the limit of 50 exceeds the source, then the whole "123"
	// again.
	dstr_ncat_dstr(&a.s, &b.s, 2);
	dstr_ncat_dstr(&a.s, &b.s, 50);
	dstr_cat_dstr(&a.s, &b.s);
	EXPECT_EQ(a.text(), "abcd12123123");

	Str empty;
	dstr_cat_dstr(&a.s, &empty.s);
	dstr_ncat_dstr(&a.s, &empty.s, 4);
	EXPECT_EQ(a.text(), "abcd12123123");
	expect_consistent(a.s);
}

TEST(Dstr, AppendingAStringToItselfDoublesIt)
{
	Str a("abc");
	// Each round reads from the block it is extending, which may move when it grows. Five
	// doublings turn 3 characters into 3 * 32 = 96.
	for (int i = 0; i < 5; i++)
		dstr_cat_dstr(&a.s, &a.s);
	EXPECT_EQ(a.s.len, 3u * 32);
	EXPECT_EQ(a.text().substr(0, 9), "abcabcabc");
	expect_consistent(a.s);

	Str b("xyz");
	dstr_ncat(&b.s, b.s.array + 1, 2);
	EXPECT_EQ(b.text(), "xyzyz");
}

TEST(Dstr, StringReferencesReadExactlyTheirLength)
{
	const char *text = "hello world";
	// Borrows the first five characters of a literal, so it must never reach dstr_free. Reading up
	// to the terminator would yield "hello world" instead.
	const dstr view = {(char *)text, 5, 0};

	Str a;
	dstr_copy_strref(&a.s, as_ref(view));
	EXPECT_EQ(a.text(), "hello");
	dstr_cat_strref(&a.s, as_ref(view));
	EXPECT_EQ(a.text(), "hellohello");

	// An init function has to overwrite the old members without looking at them: treating this
	// literal as an owned block would free memory that was never allocated.
	dstr b = {(char *)"garbage", 99, 99};
	dstr_init_copy_strref(&b, as_ref(view));
	EXPECT_EQ(std::string(b.array), "hello");
	dstr_free(&b);
}

TEST(Dstr, Insertion)
{
	Str a;
	dstr_insert(&a.s, 0, "world");
	dstr_insert(&a.s, 0, "hello ");
	// An index equal to len is valid and appends.
	dstr_insert(&a.s, a.s.len, "!");
	dstr_insert(&a.s, 5, ",");
	EXPECT_EQ(a.text(), "hello, world!");
	dstr_insert(&a.s, 3, nullptr);
	dstr_insert(&a.s, 3, "");
	EXPECT_EQ(a.text(), "hello, world!");

	Str b("[]");
	dstr_insert_dstr(&b.s, 1, &a.s);
	EXPECT_EQ(b.text(), "[hello, world!]");
	// The text inserted is the string itself, split by the insertion point. The whole old value
	// must land after the first "[", followed by the old remainder.
	dstr_insert_dstr(&b.s, 1, &b.s);
	EXPECT_EQ(b.text(), "[[hello, world!]hello, world!]");

	Str c;
	dstr_insert_ch(&c.s, 0, 'b');
	dstr_insert_ch(&c.s, 0, 'a');
	dstr_insert_ch(&c.s, 2, 'd');
	dstr_insert_ch(&c.s, 2, 'c');
	EXPECT_EQ(c.text(), "abcd");
	expect_consistent(c.s);

	// An index past the end changes nothing.
	dstr_insert(&c.s, 9, "x");
	dstr_insert_ch(&c.s, 9, 'x');
	EXPECT_EQ(c.text(), "abcd");
}

TEST(Dstr, Removal)
{
	// The range is not trimmed to fit: index 5 with count 3 reaches 8 in a text of 6, so the call
	// is ignored.
	struct Case {
		const char *text;
		size_t idx, count;
		const char *expect;
	} cases[] = {
		{"abcdef", 0, 2, "cdef"},
		{"abcdef", 2, 2, "abef"},
		{"abcdef", 4, 2, "abcd"},
		{"abcdef", 3, 0, "abcdef"},
		{"abcdef", 5, 3, "abcdef"}, // beyond the end: nothing
	};
	for (const Case &c : cases) {
		Str a(c.text);
		dstr_remove(&a.s, c.idx, c.count);
		EXPECT_EQ(a.text(), c.expect) << c.text << " " << c.idx << "+" << c.count;
		expect_consistent(a.s);
	}

	const long before = bnum_allocs();
	dstr s = {};
	dstr_copy(&s, "abc");
	// Removing every character releases the block as well, so no dstr_free follows.
	dstr_remove(&s, 0, s.len);
	expect_no_storage(s);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(Dstr, LeftRightMid)
{
	Str src("0123456789");
	Str out;
	dstr_left(&out.s, &src.s, 3);
	EXPECT_EQ(out.text(), "012");
	// The number is a start position, not a count: everything from index 7 on gives "789".
	// dstr_left takes a count, and dstr_mid a start and a count.
	dstr_right(&out.s, &src.s, 7);
	EXPECT_EQ(out.text(), "789");
	dstr_mid(&out.s, &src.s, 2, 4);
	EXPECT_EQ(out.text(), "2345");
	// Starting at len leaves no characters, so the output's earlier block is released.
	dstr_right(&out.s, &src.s, src.s.len);
	expect_no_storage(out.s);

	// Each may write over its own source.
	dstr_mid(&src.s, &src.s, 1, 8);
	EXPECT_EQ(src.text(), "12345678");
	dstr_right(&src.s, &src.s, 2);
	EXPECT_EQ(src.text(), "345678");
	dstr_left(&src.s, &src.s, 4);
	EXPECT_EQ(src.text(), "3456");
	dstr_left(&src.s, &src.s, 0);
	expect_no_storage(src.s);
}

TEST(Dstr, Replace)
{
	// Matches are taken left to right without overlap, so "aaaa" holds two of "aa" and becomes
	// "aa". A null replacement acts like "" and deletes the matches.
	struct Case {
		const char *text, *find, *replace, *expect;
	} cases[] = {
		{"aXa", "a", "bb", "bbXbb"},
		{"bbXbb", "bb", "a", "aXa"},
		{"aXa", "a", nullptr, "X"},
		{"aXa", "a", "", "X"},
		{"abcabc", "bc", "XY", "aXYaXY"},
		{"abc", "zz", "long replacement", "abc"},
		{"aaa", "a", "aa", "aaaaaa"},   // the replacement is not searched again
		{"aaaa", "aa", "a", "aa"},
		{"one two", "two", "three", "one three"}, // occurrence at the very end
		{"two one", "two", "2", "2 one"},
	};
	for (const Case &c : cases) {
		Str a(c.text);
		dstr_replace(&a.s, c.find, c.replace);
		EXPECT_EQ(a.text(), c.expect) << c.text << " / " << c.find;
		expect_consistent(a.s);
	}
}

TEST(Dstr, ReplaceShorterWorksInPlaceAndLongerGrowsOnce)
{
	Str a("xxaxxaxx");
	char *block = a.s.array;
	const size_t capacity = a.s.capacity;
	// A shorter replacement never needs more room, so the text is compacted in the same block with
	// its capacity unchanged.
	dstr_replace(&a.s, "xx", "y");
	EXPECT_EQ(a.text(), "yayay");
	EXPECT_EQ(a.s.array, block);
	EXPECT_EQ(a.s.capacity, capacity);

	Str b;
	dstr_ncopy(&b.s, "aXa", 3);
	dstr_replace(&b.s, "a", "bbbbbbbb");
	EXPECT_EQ(b.text(), "bbbbbbbbXbbbbbbbb");
	// Two replacements of 8 plus "X" and the terminator make 18. Growing once per match would
	// first reach 11 and then double to 22.
	EXPECT_EQ(b.s.capacity, 18u);

	// Removing everything releases the block.
	Str c("abab");
	dstr_replace(&c.s, "ab", nullptr);
	expect_no_storage(c.s);
}

TEST(Dstr, ReplaceWithTextTakenFromTheStringItself)
{
	Str a("ab-");
	// The replacement is read from the block being rewritten. It must keep its old value, "ab-",
	// throughout, giving "ab" followed by "ab-".
	dstr_replace(&a.s, "-", a.s.array);
	EXPECT_EQ(a.text(), "abab-");
	Str b("abcabc");
	// Here the search text points into the string, at the second "abc", and must still match after
	// the first one has been replaced.
	dstr_replace(&b.s, b.s.array + 3, "Z");
	EXPECT_EQ(b.text(), "ZZ");
}

TEST(Dstr, SafePrintfSubstitutesLiterally)
{
	Str a;
	// A null argument leaves its placeholder in the text, so "$2" stays visible.
	dstr_safe_printf(&a.s, "$1-$2", "x", nullptr, nullptr, nullptr);
	EXPECT_EQ(a.text(), "x-$2");

	dstr_safe_printf(&a.s, "$4 $3 $2 $1 $1", "one", "two", "three", "four");
	EXPECT_EQ(a.text(), "four three two one one");

	// Percent sequences in an argument are copied as plain text, never interpreted as printf
	// conversions.
	dstr_safe_printf(&a.s, "value: $1", "%s%n%d", nullptr, nullptr, nullptr);
	EXPECT_EQ(a.text(), "value: %s%n%d");

	dstr_safe_printf(&a.s, "", "x", nullptr, nullptr, nullptr);
	expect_no_storage(a.s);
}

TEST(Dstr, Printf)
{
	Str a;
	dstr_printf(&a.s, "%d-%s-%zu", 42, "x", (size_t)7);
	EXPECT_EQ(a.text(), "42-x-7");
	// dstr_catf appends where dstr_printf replaces. The width of 5 counts the point and the
	// decimal, so 2.5 is padded to "002.5".
	dstr_catf(&a.s, "|%05.1f", 2.5);
	EXPECT_EQ(a.text(), "42-x-7|002.5");

	std::string big(5000, 'q');
	// At 5002 characters the result far exceeds the 12 held before, so formatting has to cope with
	// output that does not fit at first.
	dstr_printf(&a.s, "<%s>", big.c_str());
	EXPECT_EQ(a.text(), "<" + big + ">");
	expect_consistent(a.s);
}

TEST(Dstr, PrintfMayReadTheStringItIsWriting)
{
	// Long enough that the block has to grow while the argument is still being read.
	std::string part(700, 'p');
	Str a(part.c_str());
	// Both leading arguments point at the block being overwritten. The result of 700 + 1 + 700 + 4
	// = 1405 characters does not fit in it either, so the old text has to remain readable until
	// formatting is done.
	dstr_printf(&a.s, "%s/%s/%s", a.s.array, a.s.array, "end");
	EXPECT_EQ(a.text(), part + "/" + part + "/end");

	Str b("ab");
	// Appending the string to itself doubles it each round, from 2 to 32 characters.
	for (int i = 0; i < 4; i++)
		dstr_catf(&b.s, "%s", b.s.array);
	std::string expect = "ab";
	for (int i = 0; i < 4; i++)
		expect += expect;
	EXPECT_EQ(b.text(), expect);
	expect_consistent(b.s);
}

TEST(Dstr, PrintfOfNothingReleasesStorage)
{
	const long before = bnum_allocs();
	dstr s = {};
	dstr_copy(&s, "some text");
	dstr_printf(&s, "%s", "");
	expect_no_storage(s);

	dstr_catf(&s, "%s", "");
	expect_no_storage(s);

	dstr_copy(&s, "kept");
	// Empty output appended to a non-empty string leaves the text in place; the release applies
	// when the result as a whole is empty.
	dstr_catf(&s, "%s", "");
	EXPECT_STREQ(s.array, "kept");
	dstr_free(&s);

	// A string that owns no block must not be taken for one that has room.
	dstr_init_move_array(&s, nullptr);
	dstr_printf(&s, "%s", "");
	expect_no_storage(s);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(Dstr, Depad)
{
	struct Case {
		const char *text, *expect;
	} cases[] = {
		{" \t\r\nabc \r\n\t ", "abc"},
		{"abc", "abc"},
		{"  a b  ", "a b"},
		{"\v x \f", "\v x \f"}, // only tab, LF, CR and space are padding
	};
	for (const Case &c : cases) {
		Str a(c.text);
		dstr_depad(&a.s);
		EXPECT_EQ(a.text(), c.expect);
		expect_consistent(a.s);
	}

	// Nothing but padding leaves an empty string, so the block goes too.
	Str blank(" \t \r\n");
	dstr_depad(&blank.s);
	expect_no_storage(blank.s);

	// An array and not a pointer to a literal, because strdepad shifts the text to the front of
	// the caller's own buffer and returns that same address.
	char buf[] = "  moved  ";
	EXPECT_EQ(strdepad(buf), buf);
	EXPECT_STREQ(buf, "moved");
	EXPECT_EQ(strdepad(nullptr), nullptr);

	// The hex escapes end before "t" and the space, which are not hex digits, so each yields one
	// character.
	wchar_t wbuf[] = L"\t\x00e9t\x00e9 \n";
	EXPECT_EQ(wcsdepad(wbuf), wbuf);
	EXPECT_STREQ(wbuf, L"\x00e9t\x00e9");
	EXPECT_EQ(wcsdepad(nullptr), nullptr);
}

TEST(Dstr, InlineHelpers)
{
	Str a("Hello");
	EXPECT_FALSE(dstr_is_empty(&a.s));
	EXPECT_EQ(dstr_cmp(&a.s, "Hello"), 0);
	// For dstr_cmp just the sign of an unequal result is checked, not its size.
	EXPECT_LT(dstr_cmp(&a.s, "World"), 0);
	EXPECT_EQ(dstr_cmpi(&a.s, "hELLO"), 0);
	EXPECT_STREQ(dstr_find(&a.s, "ll"), "llo");
	EXPECT_EQ(dstr_find(&a.s, "x"), nullptr);

	Str empty;
	EXPECT_TRUE(dstr_is_empty(&empty.s));
	// A string without storage compares as "", and a null argument does so too, although array is
	// null.
	EXPECT_EQ(dstr_cmp(&empty.s, nullptr), 0);
	EXPECT_EQ(dstr_cmp(&empty.s, ""), 0);
	EXPECT_LT(dstr_cmp(&empty.s, "a"), 0);
	EXPECT_EQ(dstr_cmpi(&empty.s, nullptr), 0);
	EXPECT_EQ(dstr_find(&empty.s, "a"), nullptr);

	// Shrinking cuts the text and terminates it at the new length; a size of 0 releases the block.
	dstr_resize(&a.s, 2);
	EXPECT_EQ(a.text(), "He");
	dstr_resize(&a.s, 0);
	expect_no_storage(a.s);

	dstr moved;
	// The string takes over the bstrdup block, so the caller must not free it. The length is
	// measured from the text, and capacity is 5 characters plus the terminator.
	dstr_init_move_array(&moved, bstrdup("owned"));
	EXPECT_EQ(moved.len, 5u);
	EXPECT_EQ(moved.capacity, 6u);
	dstr_cat(&moved, "!");
	EXPECT_STREQ(moved.array, "owned!");
	dstr_free(&moved);

	dstr init;
	// The struct is uninitialized up to here, so the init form must write the members without
	// reading them.
	dstr_init_copy(&init, "x");
	EXPECT_STREQ(init.array, "x");
	dstr_free(&init);
}

TEST(Dstr, CaseMapping)
{
	Str a("Hello, World 123");
	dstr_to_upper(&a.s);
	EXPECT_EQ(a.text(), "HELLO, WORLD 123");
	dstr_to_lower(&a.s);
	EXPECT_EQ(a.text(), "hello, world 123");

	// Characters outside the basic plane and a byte-order mark survive the mapping.
	Str b("\xEF\xBB\xBF" "a\xF0\x9F\x98\x80Z");
	dstr_to_lower(&b.s);
	EXPECT_EQ(b.text(), "\xEF\xBB\xBF" "a\xF0\x9F\x98\x80z");
	expect_consistent(b.s);

	Str empty;
	dstr_to_upper(&empty.s);
	expect_no_storage(empty.s);
}

TEST(Dstr, WideAndMultibyteForms)
{
	const long before = bnum_allocs();
	{
		Str a;
		// D83D DE00 is a surrogate pair for a single character and has to become one four-byte
		// UTF-8 sequence, not two of three bytes.
		dstr_from_wcs(&a.s, L"gr\x00fc\x00df \xD83D\xDE00");
		EXPECT_EQ(a.text(), "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
		expect_consistent(a.s);

		wchar_t *wide = dstr_to_wcs(&a.s);
		ASSERT_NE(wide, nullptr);
		EXPECT_STREQ(wide, L"gr\x00fc\x00df \xD83D\xDE00");
		// The converted copy belongs to the caller and comes from the same counted allocator, so
		// it is released with bfree.
		bfree(wide);

		dstr_from_wcs(&a.s, L"");
		expect_no_storage(a.s);
		dstr_from_wcs(&a.s, nullptr);
		expect_no_storage(a.s);
		// An empty string converts to null, not to an empty block, so callers have to expect null
		// here.
		EXPECT_EQ(dstr_to_wcs(&a.s), nullptr);
		EXPECT_EQ(dstr_to_mbs(&a.s), nullptr);

		dstr_from_mbs(&a.s, "plain text");
		EXPECT_EQ(a.text(), "plain text");
		// The text is present although no capacity is recorded. The append that follows must
		// therefore size the block from the text instead of trusting this 0.
		EXPECT_EQ(a.s.capacity, 0u);
		dstr_cat(&a.s, " grows");
		EXPECT_EQ(a.text(), "plain text grows");
		expect_consistent(a.s);

		char *mbs = dstr_to_mbs(&a.s);
		EXPECT_STREQ(mbs, "plain text grows");
		bfree(mbs);

		dstr_from_mbs(&a.s, "");
		expect_no_storage(a.s);
		dstr_from_mbs(&a.s, nullptr);
		expect_no_storage(a.s);
	}
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(StringCompare, NarrowComparisons)
{
	// Results are exactly -1, 0 or 1, not merely negative or positive.
	EXPECT_EQ(astrcmpi("abc", "ABD"), -1);
	EXPECT_EQ(astrcmpi("ABD", "abc"), 1);
	EXPECT_EQ(astrcmpi("MiXeD", "mixed"), 0);
	EXPECT_EQ(astrcmp_n("abc", "abd", 2), 0);
	EXPECT_EQ(astrcmp_n("abc", "abd", 3), -1);
	EXPECT_EQ(astrcmp_n("abc", "ABC", 3), 1);
	EXPECT_EQ(astrcmp_n("x", "y", 0), 0);
	EXPECT_EQ(astrcmpi_n("abcX", "ABCy", 3), 0);
	EXPECT_EQ(astrcmpi_n("abcX", "ABCy", 4), -1);

	// Bytes compare as signed values: 0xC3 orders before 'A'.
	EXPECT_EQ(astrcmp_n("\xC3", "A", 1), -1);
	EXPECT_EQ(astrcmpi("\xC3", "A"), -1);
	EXPECT_EQ(astrcmp_n("A", "\xC3", 1), 1);

	// Comparison stops after the first NUL; null counts as "".
	EXPECT_EQ(astrcmp_n("a\0x", "a\0y", 4), 0);
	EXPECT_EQ(astrcmp_n(nullptr, "", 5), 0);
	EXPECT_EQ(astrcmpi(nullptr, "a"), -1);
	EXPECT_EQ(astrcmpi("a", nullptr), 1);
	EXPECT_EQ(astrcmpi(nullptr, nullptr), 0);
	// The terminator of the shorter text compares against "c", so a prefix orders first.
	EXPECT_EQ(astrcmp_n("ab", "abc", 3), -1);
}

TEST(StringCompare, NarrowSearchIgnoringCase)
{
	const char *text = "The Quick Brown fox";
	// The result points into the searched text, so the position is checked by address: "Quick"
	// starts at offset 4.
	EXPECT_EQ(astrstri(text, "quick"), text + 4);
	EXPECT_EQ(astrstri(text, "FOX"), text + 16);
	EXPECT_EQ(astrstri(text, ""), text);
	EXPECT_EQ(astrstri(text, "foxes"), nullptr);
	EXPECT_EQ(astrstri(nullptr, "a"), nullptr);
	EXPECT_EQ(astrstri(text, nullptr), nullptr);
	// Held in a variable because two equal literals need not share an address, and the result is
	// compared by pointer.
	const char *empty = "";
	EXPECT_EQ(astrstri(empty, ""), empty);
	EXPECT_EQ(astrstri(empty, "a"), nullptr);
}

TEST(StringCompare, WideComparisons)
{
	EXPECT_EQ(wstrcmpi(L"abc", L"ABD"), -1);
	EXPECT_EQ(wstrcmpi(L"\x00e9t\x00e9", L"\x00e9t\x00e9"), 0);
	EXPECT_EQ(wstrcmp_n(L"abc", L"abd", 2), 0);
	EXPECT_EQ(wstrcmp_n(L"abc", L"abd", 3), -1);
	EXPECT_EQ(wstrcmpi_n(L"HELLOx", L"helloY", 5), 0);
	EXPECT_EQ(wstrcmp_n(L"a", L"b", 0), 0);

	// Wide units compare unsigned: U+00C3 and U+D83D order after 'A'.
	EXPECT_EQ(wstrcmp_n(L"\x00C3", L"A", 1), 1);
	// The first unit decides: 0xD83D is 55357 when read as unsigned, above 65. Signed 16-bit units
	// would reverse the order.
	EXPECT_EQ(wstrcmpi(L"\xD83D\xDE00", L"A"), 1);
	EXPECT_EQ(wstrcmpi(nullptr, L""), 0);
	EXPECT_EQ(wstrcmpi(nullptr, L"a"), -1);

	const wchar_t *text = L"Needle in a HAYSTACK";
	EXPECT_EQ(wstrstri(text, L"haystack"), text + 12);
	EXPECT_EQ(wstrstri(text, L""), text);
	EXPECT_EQ(wstrstri(text, L"pin"), nullptr);
	EXPECT_EQ(wstrstri(nullptr, L"a"), nullptr);
	EXPECT_EQ(wstrstri(text, nullptr), nullptr);
}

// Copies the pieces into a vector and frees the list, so table rows cannot leak. The "<null>"
// marker separates a null list from one that is merely empty; the table itself ends at a null
// pointer.
std::vector<std::string> split(const char *text, char ch, bool include_empty)
{
	std::vector<std::string> parts;
	char **list = strlist_split(text, ch, include_empty);
	if (!list)
		return {"<null>"};
	for (char **item = list; *item; item++)
		parts.emplace_back(*item);
	strlist_free(list);
	return parts;
}

TEST(StringList, Split)
{
	using V = std::vector<std::string>;
	// With include_empty, n separators yield n + 1 pieces, so "," gives two empty ones; without it
	// the empty pieces vanish. A "\0" separator cannot occur inside the text, so "a b" stays
	// whole.
	struct Case {
		const char *text;
		char ch;
		bool include_empty;
		V expect;
	} cases[] = {
		{"a,,b", ',', false, V{"a", "b"}},
		{"a,,b", ',', true, V{"a", "", "b"}},
		{",", ',', true, V{"", ""}},
		{",", ',', false, V{}},
		{",a,", ',', true, V{"", "a", ""}},
		{",a,", ',', false, V{"a"}},
		{"abc", ',', false, V{"abc"}},
		{"", ',', true, V{""}},
		{"", ',', false, V{}},
		{"a b", '\0', false, V{"a b"}},
		{nullptr, ',', true, V{"<null>"}},
	};
	const long before = bnum_allocs();
	for (const Case &c : cases)
		EXPECT_EQ(split(c.text, c.ch, c.include_empty), c.expect)
			<< (c.text ? c.text : "(null)") << " include_empty=" << c.include_empty;
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(StringList, IsOneBlock)
{
	const long before = bnum_allocs();
	char **list = strlist_split("x;yy;zzz", ';', false);
	// Pointer table and texts share a single allocation, so the pieces must not be freed one by
	// one and die with the list.
	EXPECT_EQ(bnum_allocs(), before + 1);
	ASSERT_NE(list, nullptr);
	EXPECT_STREQ(list[2], "zzz");
	EXPECT_EQ(list[3], nullptr);
	// The texts follow the pointer table directly.
	EXPECT_EQ(list[0], (char *)(list + 4));
	strlist_free(list);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(Crc32, StandardValues)
{
	EXPECT_EQ(calc_crc32(0, "abc", 3), 0x352441C2u);
	// The well-known check value of the standard CRC-32 for these nine digits.
	EXPECT_EQ(calc_crc32(0, "123456789", 9), 0xCBF43926u);
	// With no data the starting value comes back unchanged, as the next line shows with a non-zero
	// start.
	EXPECT_EQ(calc_crc32(0, "", 0), 0u);
	EXPECT_EQ(calc_crc32(0x12345678u, "ignored", 0), 0x12345678u);

	// Passing a previous result continues over more data.
	const uint32_t first = calc_crc32(0, "1234", 4);
	// Splitting the digits into 4 and 5 bytes must give the same result as the single call above,
	// so large data can be summed in pieces.
	EXPECT_EQ(calc_crc32(first, "56789", 5), 0xCBF43926u);
}

} // namespace
