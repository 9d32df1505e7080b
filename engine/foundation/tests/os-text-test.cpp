/*
 * Pins down what the text and number conversions return, what they leave in the caller's buffer
 * and what bad input turns into. The UTF-8 conversions give all or nothing when a buffer is too
 * small, while the multibyte ones cut the text to fit. Small wrappers copy an allocated result
 * into a standard string and free it, so tests can compare plain values. Hand-written checkers
 * judge surrogates and UTF-8 form without relying on the converters under test. Several tests
 * compare bnum_allocs() at start and end, so each pointer result must be freed before the last
 * check. The locale test changes process-wide state and has to restore it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "foundation/bmem.h"
#include "foundation/os-text.h"

namespace {

// U+00E9, U+20AC and U+1F600 (outside the basic plane: a surrogate pair in UTF-16).
const char *const mixed_utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
// The same text takes 1+2+3+4+1 = 11 bytes in UTF-8 but 1+1+1+2+1 = 6 units here.
const wchar_t *const mixed_wide = L"a\x00E9\x20AC\xD83D\xDE00z";

constexpr wchar_t replacement_char = 0xFFFD;

bool is_high_surrogate(wchar_t ch)
{
	return ch >= 0xD800 && ch <= 0xDBFF;
}

bool is_low_surrogate(wchar_t ch)
{
	return ch >= 0xDC00 && ch <= 0xDFFF;
}

// True when every surrogate in text belongs to a pair.
bool surrogates_paired(const std::wstring &text)
{
	for (size_t i = 0; i < text.size(); i++) {
		if (is_high_surrogate(text[i])) {
			if (i + 1 >= text.size() || !is_low_surrogate(text[i + 1]))
				return false;
			// Step over the low half just matched; otherwise the next turn would take it for a
			// lone one.
			i++;
		} else if (is_low_surrogate(text[i])) {
			return false;
		}
	}
	return true;
}

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(const std::string &text)
{
	const unsigned char *p = (const unsigned char *)text.data();
	const unsigned char *end = p + text.size();
	while (p < end) {
		unsigned c = *p++;
		size_t extra;
		unsigned value;
		// 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms, and
		// 0xF5 upwards would pass U+10FFFF, so none of them is accepted as a lead byte.
		if (c < 0x80)
			continue;
		else if (c >= 0xC2 && c <= 0xDF)
			extra = 1, value = c & 0x1F;
		else if (c >= 0xE0 && c <= 0xEF)
			extra = 2, value = c & 0x0F;
		else if (c >= 0xF0 && c <= 0xF4)
			extra = 3, value = c & 0x07;
		else
			return false;
		// Must come before the loop, which reads extra bytes ahead of p without checking the end.
		if ((size_t)(end - p) < extra)
			return false;
		for (size_t i = 0; i < extra; i++) {
			if ((p[i] & 0xC0) != 0x80)
				return false;
			// Each continuation byte adds six bits: E2 82 AC starts at 0x2, becomes 0x82, then
			// 0x20AC.
			value = (value << 6) | (p[i] & 0x3F);
		}
		p += extra;
		// The lead byte alone cannot rule these out. ED A0 80 has a valid shape but adds up to
		// 0xD800, a surrogate, and E0 80 80 adds up to 0, which is overlong.
		if ((extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000) ||
		    value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
			return false;
	}
	return true;
}

std::wstring to_wide(const char *utf8, size_t len = 0)
{
	wchar_t *out = nullptr;
	size_t n = os_utf8_to_wcs_ptr(utf8, len, &out);
	// Building the string from n puts the returned length under test too, and the "<null>" text
	// keeps a null result distinct from an empty one.
	std::wstring result = out ? std::wstring(out, n) : std::wstring(L"<null>");
	bfree(out);
	return result;
}

std::string to_utf8(const wchar_t *wide, size_t len = 0)
{
	char *out = nullptr;
	size_t n = os_wcs_to_utf8_ptr(wide, len, &out);
	std::string result = out ? std::string(out, n) : std::string("<null>");
	bfree(out);
	return result;
}

TEST(Utf8Text, RoundTripsEveryPlane)
{
	const long before = bnum_allocs();
	EXPECT_EQ(to_wide(mixed_utf8), mixed_wide);
	EXPECT_EQ(to_utf8(mixed_wide), mixed_utf8);

	// A len counts input units; 0 means up to the terminator.
	EXPECT_EQ(to_wide(mixed_utf8, 3), L"a\x00E9");
	// Five units take in both halves of the surrogate pair and stop just before 'z'.
	EXPECT_EQ(to_utf8(mixed_wide, 5), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(Utf8Text, PointerFormsOnNullAndEmptyInput)
{
	const long before = bnum_allocs();
	// A non-null start value shows that the call itself stores the null, rather than leaving the
	// pointer as it was.
	wchar_t *wide = (wchar_t *)1;
	EXPECT_EQ(os_utf8_to_wcs_ptr(nullptr, 0, &wide), 0u);
	EXPECT_EQ(wide, nullptr);

	char *narrow = (char *)1;
	EXPECT_EQ(os_wcs_to_utf8_ptr(nullptr, 0, &narrow), 0u);
	EXPECT_EQ(narrow, nullptr);

	// Unlike null, empty input yields an allocated string holding just the terminator, which the
	// caller has to free.
	EXPECT_EQ(os_utf8_to_wcs_ptr("", 0, &wide), 0u);
	ASSERT_NE(wide, nullptr);
	EXPECT_EQ(wide[0], 0);
	bfree(wide);

	EXPECT_EQ(os_wcs_to_utf8_ptr(L"", 0, &narrow), 0u);
	ASSERT_NE(narrow, nullptr);
	EXPECT_EQ(narrow[0], 0);
	bfree(narrow);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(Utf8Text, ByteOrderMarkIsSkipped)
{
	wchar_t buf[16];
	EXPECT_EQ(os_utf8_to_wcs("\xEF\xBB\xBFhi", 0, buf, 16), 2u);
	EXPECT_STREQ(buf, L"hi");
	EXPECT_EQ(os_utf8_to_wcs("\xEF\xBB\xBFhi", 0, nullptr, 0), 2u);
	// Compares equal to empty, not "<null>", so input that is only a mark still produces an
	// allocated string.
	EXPECT_EQ(to_wide("\xEF\xBB\xBF"), L"");
	EXPECT_EQ(to_wide("\xEF\xBB\xBFhi", 3), L"");
	// Only the first mark is skipped; a second one is text.
	EXPECT_EQ(to_wide("\xEF\xBB\xBF\xEF\xBB\xBFx"), L"\xFEFFx");
}

// The buffer conventions shared by both directions, checked on a result of 6 units.
template <typename In, typename Out>
void check_buffer_conventions(size_t (*convert)(const In *, size_t, Out *, size_t),
			      const In *input, const std::basic_string<Out> &expect)
{
	// The buffer sizes 6 and 7 used below are one too few and exactly enough only for a result of
	// this length.
	ASSERT_EQ(expect.size(), 6u);
	Out buf[16];
	// Marks cells the converter has not touched, so a stray write shows up.
	const Out fill = (Out)'#';

	// A null destination asks for the size and writes nothing.
	EXPECT_EQ(convert(input, 0, nullptr, 0), 6u);
	// The size argument has no effect when the destination is null.
	EXPECT_EQ(convert(input, 0, nullptr, 100), 6u);

	// Size 0 writes nothing.
	std::fill(buf, buf + 16, fill);
	EXPECT_EQ(convert(input, 0, buf, 0), 0u);
	EXPECT_EQ(buf[0], fill);

	// Size 1 writes only the terminator.
	EXPECT_EQ(convert(input, 0, buf, 1), 0u);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(buf[1], fill);

	// Too small: nothing but an empty string.
	std::fill(buf, buf + 16, fill);
	EXPECT_EQ(convert(input, 0, buf, 6), 0u);
	EXPECT_EQ(buf[0], 0);

	// Exactly enough room for the text and its terminator.
	std::fill(buf, buf + 16, fill);
	EXPECT_EQ(convert(input, 0, buf, 7), 6u);
	EXPECT_EQ(std::basic_string<Out>(buf), expect);
	// The text fills cells 0 to 5 and the terminator cell 6, so cell 7 must still hold the fill.
	EXPECT_EQ(buf[7], fill);

	// Empty input.
	std::fill(buf, buf + 16, fill);
	const In empty[1] = {0};
	EXPECT_EQ(convert(empty, 0, buf, 16), 0u);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(convert(empty, 0, nullptr, 0), 0u);

	// Null input.
	std::fill(buf, buf + 16, fill);
	EXPECT_EQ(convert(nullptr, 0, buf, 16), 0u);
	EXPECT_EQ(buf[0], 0);
	EXPECT_EQ(convert(nullptr, 0, nullptr, 0), 0u);
}

TEST(Utf8Text, BufferConventionsToWide)
{
	// 9 UTF-8 bytes giving 6 UTF-16 units, the last two a surrogate pair.
	check_buffer_conventions<char, wchar_t>(os_utf8_to_wcs, "ab\xC3\xA9z\xF0\x9F\x98\x80",
						L"ab\x00E9z\xD83D\xDE00");
}

TEST(Utf8Text, BufferConventionsToUtf8)
{
	check_buffer_conventions<wchar_t, char>(os_wcs_to_utf8, L"a\x20AC\x00E9",
						"a\xE2\x82\xAC\xC3\xA9");
}

TEST(Utf8Text, SurrogatePairIsNeverCut)
{
	// Room for 'a' and one half of the pair only: nothing at all is written.
	wchar_t buf[3];
	// The whole result needs 1 + 2 units and a terminator, 4 in all, against a size of 3.
	EXPECT_EQ(os_utf8_to_wcs("a\xF0\x9F\x98\x80", 0, buf, 3), 0u);
	EXPECT_EQ(buf[0], 0);

	// Room for 'a' and 2 of the 4 bytes of the character.
	char narrow[4];
	EXPECT_EQ(os_wcs_to_utf8(L"a\xD83D\xDE00", 0, narrow, 4), 0u);
	EXPECT_EQ(narrow[0], 0);
}

TEST(Utf8Text, InvalidUtf8IsReplacedNotPassedThrough)
{
	struct Case {
		const char *name;
		const char *input;
	} cases[] = {
		{"stray continuation byte", "a\x80z"},
		{"invalid byte", "a\xFFz"},
		{"overlong slash", "a\xC0\xAFz"},
		{"truncated sequence", "a\xE2\x82z"},
		{"encoded surrogate", "a\xED\xA0\x80z"},
		{"beyond U+10FFFF", "a\xF4\x90\x80\x80z"},
	};
	for (const Case &c : cases) {
		std::wstring out = to_wide(c.input);
		// 'a', at least one replacement and 'z'. The exact number of replacements per bad sequence
		// is left open.
		ASSERT_GE(out.size(), 3u) << c.name;
		EXPECT_EQ(out.front(), L'a') << c.name;
		EXPECT_EQ(out.back(), L'z') << c.name;
		EXPECT_NE(out.find(replacement_char), std::wstring::npos) << c.name;
		// Decoded carelessly, C0 AF gives (0 << 6) | 0x2F, which is '/'; an overlong form must not
		// turn into a real character.
		EXPECT_EQ(out.find(L'/'), std::wstring::npos) << c.name;
		EXPECT_TRUE(surrogates_paired(out)) << c.name;

		// The measured size matches what is written.
		wchar_t buf[32];
		EXPECT_EQ(os_utf8_to_wcs(c.input, 0, nullptr, 0), out.size()) << c.name;
		EXPECT_EQ(os_utf8_to_wcs(c.input, 0, buf, 32), out.size()) << c.name;
	}
}

TEST(Utf8Text, LoneSurrogatesGiveValidUtf8)
{
	struct Case {
		const char *name;
		const wchar_t *input;
	} cases[] = {
		{"lone high", L"a\xD83Dz"},
		{"lone low", L"a\xDE00z"},
		{"high at the end", L"az\xD83D"},
		{"reversed pair", L"a\xDE00\xD83Dz"},
	};
	for (const Case &c : cases) {
		std::string out = to_utf8(c.input);
		EXPECT_TRUE(valid_utf8(out)) << c.name;
		EXPECT_EQ(out.substr(0, 1), "a") << c.name;
		// These three bytes are U+FFFD, the replacement character, in UTF-8.
		EXPECT_NE(out.find("\xEF\xBF\xBD"), std::string::npos) << c.name;
		EXPECT_EQ(os_wcs_to_utf8(c.input, 0, nullptr, 0), out.size()) << c.name;
	}
}

TEST(MultibyteText, AsciiRoundTripAndBuffers)
{
	const long before = bnum_allocs();
	wchar_t wbuf[16];
	EXPECT_EQ(os_mbs_to_wcs("hello", 0, nullptr, 0), 5u);
	EXPECT_EQ(os_mbs_to_wcs("hello", 2, wbuf, 16), 5u); // len is ignored
	EXPECT_STREQ(wbuf, L"hello");

	// A result that does not fit is cut.
	EXPECT_EQ(os_mbs_to_wcs("hello", 0, wbuf, 3), 2u);
	EXPECT_STREQ(wbuf, L"he");
	wbuf[0] = L'#';
	EXPECT_EQ(os_mbs_to_wcs("hello", 0, wbuf, 1), 0u);
	EXPECT_EQ(wbuf[0], 0);
	wbuf[0] = L'#';
	EXPECT_EQ(os_mbs_to_wcs("hello", 0, wbuf, 0), 0u);
	EXPECT_EQ(wbuf[0], L'#');

	char buf[16];
	EXPECT_EQ(os_wcs_to_mbs(L"world", 0, nullptr, 0), 5u);
	EXPECT_EQ(os_wcs_to_mbs(L"world", 0, buf, 16), 5u);
	EXPECT_STREQ(buf, "world");
	EXPECT_EQ(os_wcs_to_mbs(L"world", 0, buf, 4), 3u);
	EXPECT_STREQ(buf, "wor");
	EXPECT_EQ(os_wcs_to_mbs(L"world", 0, buf, 1), 0u);
	EXPECT_EQ(buf[0], 0);

	wchar_t *wide = nullptr;
	EXPECT_EQ(os_mbs_to_wcs_ptr("text", 0, &wide), 4u);
	EXPECT_STREQ(wide, L"text");
	char *narrow = nullptr;
	// Takes the wide result from above as its input, so neither buffer can be freed until this is
	// done.
	EXPECT_EQ(os_wcs_to_mbs_ptr(wide, 0, &narrow), 4u);
	EXPECT_STREQ(narrow, "text");
	bfree(wide);
	bfree(narrow);

	// Both pointers still hold the freed addresses, so the null checks prove that the calls
	// overwrite them.
	EXPECT_EQ(os_mbs_to_wcs_ptr(nullptr, 0, &wide), 0u);
	EXPECT_EQ(wide, nullptr);
	EXPECT_EQ(os_wcs_to_mbs_ptr(nullptr, 0, &narrow), 0u);
	EXPECT_EQ(narrow, nullptr);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(MultibyteText, ThroughUtf8)
{
	const long before = bnum_allocs();
	char *utf8 = nullptr;
	EXPECT_EQ(os_mbs_to_utf8_ptr("plain", 0, &utf8), 5u);
	EXPECT_STREQ(utf8, "plain");

	char *mbs = nullptr;
	EXPECT_EQ(os_utf8_to_mbs_ptr(utf8, 0, &mbs), 5u);
	EXPECT_STREQ(mbs, "plain");
	bfree(utf8);
	bfree(mbs);

	// Latin-1 letters exist both in the runtime's default locale and in the usual
	// Windows code pages: one byte each way, two bytes in UTF-8.
	EXPECT_EQ(os_mbs_to_utf8_ptr("caf\xE9", 0, &utf8), 5u);
	EXPECT_STREQ(utf8, "caf\xC3\xA9");
	EXPECT_EQ(os_utf8_to_mbs_ptr(utf8, 0, &mbs), 4u);
	EXPECT_STREQ(mbs, "caf\xE9");
	bfree(utf8);
	bfree(mbs);

	EXPECT_EQ(os_mbs_to_utf8_ptr(nullptr, 0, &utf8), 0u);
	EXPECT_EQ(utf8, nullptr);
	EXPECT_EQ(os_utf8_to_mbs_ptr(nullptr, 0, &mbs), 0u);
	EXPECT_EQ(mbs, nullptr);
	EXPECT_EQ(os_mbs_to_utf8_ptr("", 0, &utf8), 0u);
	ASSERT_NE(utf8, nullptr);
	EXPECT_EQ(utf8[0], 0);
	bfree(utf8);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(NumberText, DoubleToText)
{
	struct Case {
		double value;
		const char *expect;
	} cases[] = {
		{1.0, "1.0"},
		{-2.5, "-2.5"},
		{0.0, "0.0"},
		{1e-5, "1.0000000000000001e-5"},
		{1e300, "1.0000000000000001e300"},
		{1.5e-300, "1.5000000000000001e-300"},
		{123456789.0, "123456789.0"},
		{1e17, "1e17"},
		{0.1, "0.10000000000000001"},
	};
	// Whole numbers gain ".0" unless they have an exponent, as "1e17" shows, and exponents carry
	// neither a plus sign nor leading zeros.
	for (const Case &c : cases) {
		char buf[64];
		// With the buffer prefilled, the comparison below holds only if the call writes its own
		// terminator.
		memset(buf, '#', sizeof(buf));
		int len = os_dtostr(c.value, buf, sizeof(buf));
		EXPECT_EQ(std::string(buf), c.expect);
		EXPECT_EQ(len, (int)strlen(c.expect)) << c.expect;
		EXPECT_DOUBLE_EQ(os_strtod(buf), c.value) << c.expect;
	}
}

TEST(NumberText, DoubleToTextThatDoesNotFit)
{
	char buf[8];
	EXPECT_EQ(os_dtostr(1.0, buf, 4), -1);  // "1.0" needs 4 bytes with its terminator,
	EXPECT_EQ(os_dtostr(1.0, buf, 5), 3);   // but appending ".0" asks for one more
	EXPECT_STREQ(buf, "1.0");
	EXPECT_EQ(os_dtostr(12.5, buf, 4), -1); // "12.5" does not fit in 4
	// "12.5" already has a decimal point, so nothing is appended and 4 characters plus the
	// terminator are enough.
	EXPECT_EQ(os_dtostr(12.5, buf, 5), 4);
	// The full text, "0.10000000000000001", is 19 characters long; it is refused rather than
	// shortened.
	EXPECT_EQ(os_dtostr(0.1, buf, 8), -1);
	EXPECT_EQ(os_dtostr(1.0, nullptr, 8), -1);
	EXPECT_EQ(os_dtostr(1.0, buf, 0), -1);
}

TEST(NumberText, TextToDouble)
{
	EXPECT_DOUBLE_EQ(os_strtod("1.5"), 1.5);
	EXPECT_DOUBLE_EQ(os_strtod("-2.25e3"), -2250.0);
	// Leading blanks are skipped and the number ends at the first character that cannot belong to
	// it.
	EXPECT_DOUBLE_EQ(os_strtod("  42xyz"), 42.0);
	EXPECT_DOUBLE_EQ(os_strtod(""), 0.0);
	EXPECT_DOUBLE_EQ(os_strtod(nullptr), 0.0);

	// Only the first 63 bytes are read.
	std::string long_text = "1." + std::string(70, '0') + "5";
	EXPECT_DOUBLE_EQ(os_strtod(long_text.c_str()), 1.0);
	// 63 ones are about 1.1e62. Reading the three nines as well would make the value roughly a
	// thousand times larger, so the limit is visible here.
	std::string digits(63, '1');
	digits += "999";
	EXPECT_DOUBLE_EQ(os_strtod(digits.c_str()), strtod(digits.substr(0, 63).c_str(), nullptr));
}

TEST(NumberText, IgnoresTheLocaleDecimalComma)
{
	const char *locales[] = {"German_Germany.1252", "de-DE", "German", "de_DE"};
	const char *set = nullptr;
	// setlocale returns null for a name the system does not know, so the first accepted spelling
	// wins.
	for (const char *name : locales)
		if ((set = setlocale(LC_NUMERIC, name)) != nullptr)
			break;
	if (!set || localeconv()->decimal_point[0] != ',') {
		// One of the names may have been accepted without giving a comma, so the locale is reset
		// before the skip leaves the test.
		setlocale(LC_NUMERIC, "C");
		GTEST_SKIP() << "no locale with a decimal comma";
	}

	char buf[64];
	EXPECT_EQ(os_dtostr(2.5, buf, sizeof(buf)), 3);
	EXPECT_STREQ(buf, "2.5");
	// A whole number also covers the appended ".0", which must use a point under this locale too.
	EXPECT_EQ(os_dtostr(3.0, buf, sizeof(buf)), 3);
	EXPECT_STREQ(buf, "3.0");
	EXPECT_DOUBLE_EQ(os_strtod("2.5"), 2.5);
	// The setting is process-wide and would reach later tests. The checks above are EXPECT, not
	// ASSERT, so a failed one still gets here.
	setlocale(LC_NUMERIC, "C");
}

} // namespace
