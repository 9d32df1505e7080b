/*
 * Pins down the text layer from raw characters upward: splitting into coarse tokens, mapping a
 * position to row and column, comparing string references, validating numbers and collecting error
 * messages. The token tests go through a helper that drains a lexer into owned strings, so whole
 * token lists can be compared at once. Tests that hand over or receive heap memory read the
 * allocation count first and expect the same count after the matching free calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/lexer.h"

namespace {

struct Tok {
	std::string text;
	base_token_type type;
	bool operator==(const Tok &o) const { return text == o.text && type == o.type; }
};

// GoogleTest finds this operator through the namespace of Tok and uses it to print both token
// lists when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Tok &t)
{
	return os << "{'" << t.text << "', " << (int)t.type << "}";
}

// Drains a fresh lexer until it reports no more tokens. Each text is copied by its length before
// lexer_free runs, so the result does not depend on the lexer's buffer.
std::vector<Tok> base_tokens(const char *text, ignore_whitespace iws)
{
	lexer lex;
	lexer_init(&lex);
	lexer_start(&lex, text);
	std::vector<Tok> out;
	base_token token;
	while (lexer_getbasetoken(&lex, &token, iws))
		out.push_back({std::string(token.text.array, token.text.len), token.type});
	lexer_free(&lex);
	return out;
}

// Null becomes a reference of length 0 without reaching strlen. The reference only points at the
// characters, so they must outlive it.
strref ref(const char *s)
{
	strref r;
	strref_set(&r, s, s ? strlen(s) : 0);
	return r;
}

TEST(BaseLexer, CutsTextIntoCoarseTokens)
{
	const char *text = "ab12 _x\r\ny";
	// CR LF comes out as one whitespace token of two characters, while letters and digits split
	// even without a space: "ab12" gives "ab" and "12".
	std::vector<Tok> kept = {
		{"ab", BASETOKEN_ALPHA}, {"12", BASETOKEN_DIGIT},      {" ", BASETOKEN_WHITESPACE},
		{"_", BASETOKEN_OTHER},  {"x", BASETOKEN_ALPHA},       {"\r\n", BASETOKEN_WHITESPACE},
		{"y", BASETOKEN_ALPHA},
	};
	EXPECT_EQ(base_tokens(text, PARSE_WHITESPACE), kept);

	std::vector<Tok> ignored = {
		{"ab", BASETOKEN_ALPHA}, {"12", BASETOKEN_DIGIT}, {"_", BASETOKEN_OTHER},
		{"x", BASETOKEN_ALPHA},  {"y", BASETOKEN_ALPHA},
	};
	EXPECT_EQ(base_tokens(text, IGNORE_WHITESPACE), ignored);
}

TEST(BaseLexer, CharacterClassesAndNewlinePairs)
{
	// LF CR is a pair too; vertical tab, form feed and high bytes are "other"; "__" is two tokens.
	std::vector<Tok> expected = {
		{"\n\r", BASETOKEN_WHITESPACE}, {"\n", BASETOKEN_WHITESPACE}, {"\v", BASETOKEN_OTHER},
		{"\f", BASETOKEN_OTHER},        {"\xC3", BASETOKEN_OTHER},    {"\xA9", BASETOKEN_OTHER},
		{"_", BASETOKEN_OTHER},         {"_", BASETOKEN_OTHER},       {"\t", BASETOKEN_WHITESPACE},
		{"Zz", BASETOKEN_ALPHA},        {"09", BASETOKEN_DIGIT},
	};
	EXPECT_EQ(base_tokens("\n\r\n\v\f\xC3\xA9__\tZz09", PARSE_WHITESPACE), expected);

	EXPECT_TRUE(base_tokens("", PARSE_WHITESPACE).empty());
	EXPECT_TRUE(base_tokens(" \r\n\t", IGNORE_WHITESPACE).empty());

	// Starting on null text is allowed and behaves like text that has already ended.
	lexer lex;
	lexer_init(&lex);
	lexer_start(&lex, nullptr);
	base_token token;
	EXPECT_FALSE(lexer_getbasetoken(&lex, &token, PARSE_WHITESPACE));
	lexer_free(&lex);
}

TEST(BaseLexer, RestartingReplacesAndRewindsTheText)
{
	const long before = bnum_allocs();
	lexer lex;
	lexer_init(&lex);
	lexer_start(&lex, "first");
	base_token token;
	ASSERT_TRUE(lexer_getbasetoken(&lex, &token, PARSE_WHITESPACE));
	// The lexer takes over the duplicated block, so the test does not free it. The allocation
	// count at the end would show a leak of this block or of the copy made for "first".
	lexer_start_move(&lex, bstrdup("42"));
	ASSERT_TRUE(lexer_getbasetoken(&lex, &token, PARSE_WHITESPACE));
	EXPECT_EQ(strref_cmp(&token.text, "42"), 0);
	// Rewinding makes "42" readable again; without it the lexer would already be at the end.
	lexer_reset(&lex);
	ASSERT_TRUE(lexer_getbasetoken(&lex, &token, PARSE_WHITESPACE));
	EXPECT_EQ(token.type, BASETOKEN_DIGIT);
	lexer_free(&lex);
	EXPECT_EQ(lex.text, nullptr);
	EXPECT_EQ(lex.offset, nullptr);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(BaseLexer, RowAndColumnOfAPosition)
{
	lexer lex;
	lexer_init(&lex);
	lexer_start(&lex, "a\r\nb\ny\n\rz\xC3\xA9q");
	// Positions are pointers into the lexer's own text rather than into the literal, so the
	// offsets below are added to this pointer.
	const char *t = lex.text;

	struct Case {
		size_t pos;
		uint32_t row, col;
	} cases[] = {
		{0, 1, 1},  // 'a'
		{1, 1, 2},  // the CR
		{3, 2, 1},  // 'b' after CR LF
		{5, 3, 1},  // 'y' after LF
		{8, 4, 1},  // 'z' after LF CR, counted once
		{11, 4, 4}, // 'q': a two-byte character counts two columns
	};
	for (const Case &c : cases) {
		uint32_t row = 0, col = 0;
		lexer_getstroffset(&lex, t + c.pos, &row, &col);
		EXPECT_EQ(row, c.row) << "position " << c.pos;
		EXPECT_EQ(col, c.col) << "position " << c.pos;
	}

	// A null position must leave both outputs alone, which the arbitrary starting values make
	// visible.
	uint32_t row = 77, col = 88;
	lexer_getstroffset(&lex, nullptr, &row, &col);
	EXPECT_EQ(row, 77u);
	EXPECT_EQ(col, 88u);
	lexer_free(&lex);
}

TEST(StringReference, Comparisons)
{
	strref empty = {nullptr, 0};
	// The length decides where the text ends, so the zero byte takes part in the comparison and
	// sorts before 'a'.
	strref zero_first = {"\0a", 2};
	strref ab = ref("ab");
	strref a = ref("a");
	strref high = ref("\xC3");
	strref abc_in_longer = {"abcdef", 3};

	EXPECT_EQ(strref_cmp(&empty, ""), 0);
	EXPECT_EQ(strref_cmp(&empty, nullptr), 0);
	EXPECT_EQ(strref_cmp(&empty, "a"), -1);
	EXPECT_EQ(strref_cmp(&zero_first, "a"), -1);
	EXPECT_EQ(strref_cmp(&ab, "abc"), -1);
	EXPECT_EQ(strref_cmp(&ab, "a"), 1);
	EXPECT_EQ(strref_cmp(&ab, "ab"), 0);
	EXPECT_EQ(strref_cmp(&ab, nullptr), 1);
	EXPECT_EQ(strref_cmp(&abc_in_longer, "abc"), 0);
	EXPECT_EQ(strref_cmp(&abc_in_longer, "abcd"), -1);
	// Bytes are signed: 0xC3 sorts before 'A'.
	EXPECT_EQ(strref_cmp(&high, "A"), -1);

	// With two references, empty against non-empty gives -1 whichever side is empty. Against a C
	// string the sides do matter: "ab" compared with null gives 1 above.
	EXPECT_EQ(strref_cmp_strref(&a, &empty), -1);
	EXPECT_EQ(strref_cmp_strref(&empty, &a), -1);
	EXPECT_EQ(strref_cmp_strref(&empty, &empty), 0);
	EXPECT_EQ(strref_cmp_strref(&ab, &a), 1);
	EXPECT_EQ(strref_cmp_strref(&a, &ab), -1);
	strref ab2 = ref("ab");
	EXPECT_EQ(strref_cmp_strref(&ab, &ab2), 0);

	strref hello = ref("HeLLo");
	EXPECT_EQ(strref_cmpi(&hello, "hello"), 0);
	EXPECT_EQ(strref_cmpi(&hello, "hellp"), -1);
	// With case respected the first letters decide: 'H' is 72 and 'h' is 104, hence -1.
	EXPECT_EQ(strref_cmp(&hello, "hello"), -1);
	strref lower = ref("hello");
	EXPECT_EQ(strref_cmpi_strref(&hello, &lower), 0);
	EXPECT_EQ(strref_cmpi_strref(&hello, &empty), -1);
	EXPECT_EQ(strref_cmpi(&empty, "x"), -1);
}

TEST(StringReference, InlineOperations)
{
	const char *text = "abcdef";
	strref r;
	strref_clear(&r);
	EXPECT_TRUE(strref_is_empty(&r));
	strref piece = {text + 2, 2};
	strref_add(&r, &piece); // takes the pointer of the first piece
	// This piece starts where the first one ends, at offset 4. Adding it only has to lengthen the
	// reference from 2 to 3 characters, and the array pointer stays at offset 2.
	strref next = {text + 4, 1};
	strref_add(&r, &next);
	EXPECT_EQ(strref_cmp(&r, "cde"), 0);
	strref copy;
	strref_copy(&copy, &r);
	EXPECT_EQ(copy.array, text + 2);
	EXPECT_EQ(copy.len, 3u);
	strref zero_len = {text, 0};
	EXPECT_TRUE(strref_is_empty(&zero_len));
}

TEST(NumberText, Validators)
{
	// A count of 0 means the text up to its terminator. "12a" passes with 2 because only "12" is
	// looked at, and fails with 0 because the 'a' is included.
	struct Case {
		const char *text;
		size_t n;
		bool is_int;
		bool is_float;
	} cases[] = {
		{"12a", 2, true, true},   {"12a", 0, false, false},   {"+7", 0, true, true},
		{"-", 0, false, false},   {"", 0, false, false},      {nullptr, 0, false, false},
		{"3.14", 0, false, true}, {"-2.5e10", 0, false, true}, {"1.", 0, false, true},
		{"1e+5", 0, false, false}, {"1e-5", 0, false, false}, {"1e5-2", 0, false, true},
		{"1E5", 0, false, false}, {".5", 0, false, false},    {"1e", 0, false, false},
		{"1.2.3", 0, false, false}, {"1e5.0", 0, false, false}, {"1e2e3", 0, false, false},
		{"-12", 2, true, true},   {"++1", 0, false, false},   {"5 ", 0, false, false},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(valid_int_str(c.text, c.n), c.is_int) << (c.text ? c.text : "(null)") << " n=" << c.n;
		EXPECT_EQ(valid_float_str(c.text, c.n), c.is_float) << (c.text ? c.text : "(null)") << " n=" << c.n;
	}
}

TEST(ErrorList, BuildsOneLinePerItemInOrder)
{
	const long before = bnum_allocs();
	error_data ed;
	error_data_init(&ed);
	// An empty list gives null rather than an empty string.
	EXPECT_EQ(error_data_buildstring(&ed), nullptr);

	error_data_add(&ed, "shader.effect", 3, 7, "first", LEX_ERROR);
	error_data_add(&ed, "shader.effect", 9, 1, "second", LEX_WARNING);
	// Adding to a null list is ignored, so the count checked next stays at 2.
	error_data_add(nullptr, "ignored", 1, 1, "ignored", LEX_ERROR);
	ASSERT_EQ(ed.errors.num, 2u);
	EXPECT_EQ(ed.errors.array[1].level, LEX_WARNING);

	char *text = error_data_buildstring(&ed);
	ASSERT_NE(text, nullptr);
	// The level does not appear in the text: the error and the warning are formatted alike, as
	// file, row, column and message.
	EXPECT_STREQ(text, "shader.effect (3, 7): first\nshader.effect (9, 1): second\n");
	// The built string belongs to the caller and is separate from the list, which is freed on its
	// own below.
	bfree(text);

	error_data_free(&ed);
	EXPECT_EQ(ed.errors.num, 0u);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(ErrorList, DistinguishesErrorsFromWarnings)
{
	error_data ed;
	error_data_init(&ed);
	error_data_add(&ed, "f", 1, 1, "only a warning", LEX_WARNING);
	EXPECT_FALSE(error_data_has_errors(&ed));
	error_data_add(&ed, "f", 2, 1, "an error", LEX_ERROR);
	EXPECT_TRUE(error_data_has_errors(&ed));
	error_data_free(&ed);
}

} // namespace
