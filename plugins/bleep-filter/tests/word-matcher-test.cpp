/*
 * Checks the pinyin table and the streaming word matcher. A fixture owns one matcher, turns plain
 * strings into recogniser tokens and copies the hits into comparable values, so a test reads as
 * text in, hits out. The matcher keeps its stream, previous text and search position between
 * calls, so the order of match calls inside a test matters. Some tests read those fields directly
 * to see how much was converted or dropped. The last test compares the indexed search with a plain
 * scan on random lists and texts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pinyin.h"
#include "word-matcher.h"

namespace {

// U+662F and U+4E16 read "shi"; U+4E2D U+56FD read "zhong guo".
const char *const shi = "\xE6\x98\xAF";
const char *const shi_homophone = "\xE4\xB8\x96";
const char *const zhong = "\xE4\xB8\xAD";
const char *const guo = "\xE5\x9B\xBD";
const char *const ren = "\xE4\xBA\xBA";

struct hit {
	std::string word;
	int64_t start;
	int64_t end;
	bool operator==(const hit &o) const { return word == o.word && start == o.start && end == o.end; }
};

std::ostream &operator<<(std::ostream &os, const hit &h)
{
	return os << "{" << h.word << ", " << h.start << ", " << h.end << "}";
}

class matcher_fixture {
public:
	matcher_fixture(bool fuzzy, std::vector<std::string> words)
	{
		// Initialising has to come first: setting the words frees the list the struct holds, which
		// would otherwise read indeterminate pointers.
		matcher_init(&m_, fuzzy);
		std::vector<const char *> ptrs;
		for (const std::string &w : words)
			ptrs.push_back(w.c_str());
		// The pointers refer to strings that end with the constructor; the matcher keeps its own
		// duplicates.
		matcher_set_words(&m_, ptrs.data(), ptrs.size());
	}
	~matcher_fixture() { matcher_free(&m_); }

	// Tokens as (text, sample) pairs.
	std::vector<hit> match(const std::vector<std::pair<std::string, int64_t>> &tokens, size_t max_hits = 16)
	{
		std::vector<asr_token> in;
		for (const auto &t : tokens)
			in.push_back({t.first.c_str(), t.second});
		// One slot more than the limit, so data() is not null even for a limit of 0 and the limit
		// itself stops the search.
		std::vector<asr_hit> out(max_hits + 1);
		const size_t n = matcher_match(&m_, in.data(), in.size(), out.data(), max_hits);
		std::vector<hit> hits;
		for (size_t i = 0; i < n; i++)
			hits.push_back({out[i].word, out[i].start_sample, out[i].end_sample});
		return hits;
	}

	// One token per character of each text, sample = 100 * index.
	std::vector<hit> match_text(const std::string &text, size_t max_hits = 16)
	{
		std::vector<std::pair<std::string, int64_t>> tokens;
		for (size_t i = 0; i < text.size();) {
			size_t len = 1;
			const unsigned char c = (unsigned char)text[i];
			if (c >= 0xF0)
				len = 4;
			else if (c >= 0xE0)
				len = 3;
			else if (c >= 0xC0)
				len = 2;
			// substr stops at the end of the text, so a stray lead byte reads no further: in the
			// bytes a, FF, C3, b the FF claims four, and the last three become one token.
			tokens.push_back({text.substr(i, len), (int64_t)tokens.size() * 100});
			i += len;
		}
		return match(tokens, max_hits);
	}

	word_matcher &get() { return m_; }

private:
	word_matcher m_;
};

std::vector<int32_t> pattern_symbols(const word_matcher &m, size_t index)
{
	return std::vector<int32_t>(m.patterns[index].symbols, m.patterns[index].symbols + m.patterns[index].count);
}

} // namespace

TEST(PinyinTable, ReadingsOfKnownCharacters)
{
	// The vowel u-umlaut is spelled v here, so nv and lv stay within a to z.
	const struct {
		uint32_t code_point;
		const char *pinyin;
	} cases[] = {
		{0x4E2D, "zhong"}, {0x56FD, "guo"}, {0x4EBA, "ren"}, {0x7684, "de"}, {0x662F, "shi"},
		{0x4E16, "shi"}, {0x5973, "nv"}, {0x7EFF, "lv"}, {0xFA18, "li"},
	};
	for (const auto &c : cases) {
		const char *found = pinyin_lookup(c.code_point);
		ASSERT_NE(found, nullptr) << std::hex << c.code_point;
		EXPECT_STREQ(found, c.pinyin) << std::hex << c.code_point;
	}
	EXPECT_EQ(pinyin_lookup('a'), nullptr);
	EXPECT_EQ(pinyin_lookup(0x33FF), nullptr);
	EXPECT_EQ(pinyin_lookup(0xFA19), nullptr);
	EXPECT_EQ(pinyin_lookup(0x20000), nullptr) << "only the matcher's Chinese ranges are in the table";
}

TEST(PinyinTable, EveryEntryIsOneToneLessSyllable)
{
	size_t in_ext_a = 0;
	size_t in_unified = 0;
	size_t found = 0;
	for (uint32_t cp = 0x3400; cp <= 0xFAFF; cp++) {
		const char *syllable = pinyin_lookup(cp);
		if (!syllable)
			continue;
		found++;
		if (cp <= 0x4DBF)
			in_ext_a++;
		else if (cp >= 0x4E00 && cp <= 0x9FFF)
			in_unified++;
		ASSERT_GT(strlen(syllable), 0u);
		// Six letters is the length of the longest standard syllables, such as zhuang. Each letter
		// becomes one symbol, so a tone mark would keep a character from matching the same
		// syllable typed in Latin.
		ASSERT_LE(strlen(syllable), 6u) << std::hex << cp;
		for (const char *c = syllable; *c; c++)
			ASSERT_TRUE(*c >= 'a' && *c <= 'z') << std::hex << cp << " " << syllable;
	}
	EXPECT_EQ(found, pinyin_table_size());
	// Nearly every character of the two main blocks has a reading.
	EXPECT_GT(in_ext_a, 5700u);
	EXPECT_GT(in_unified, 20800u);
}

// The punctuation-only and the empty word leave no symbols, so the first and fourth words become
// patterns 0 and 1. Each pattern keeps the word as listed, for reporting, next to its folded
// symbols.
TEST(WordMatcher, CompilesWordsToSymbols)
{
	matcher_fixture f(true, {"ABC 1", "!?, ...", "", std::string(shi) + "x"});
	word_matcher &m = f.get();
	ASSERT_EQ(m.pattern_count, 2u) << "words without symbols are skipped";
	EXPECT_EQ(pattern_symbols(m, 0), (std::vector<int32_t>{'a', 'b', 'c', '1'}));
	EXPECT_STREQ(m.patterns[0].word, "ABC 1");
	EXPECT_EQ(pattern_symbols(m, 1), (std::vector<int32_t>{'s', 'h', 'i', 'x'}));

	matcher_fixture exact(false, {std::string(shi) + "x"});
	EXPECT_EQ(pattern_symbols(exact.get(), 0), (std::vector<int32_t>{0x662F, 'x'}));
}

TEST(WordMatcher, MatchesTableOfCases)
{
	const std::string zhongguo = std::string(zhong) + guo;
	// Each row gets its own matcher and one match call. The literals with raw bytes are split
	// before the final b, because a hexadecimal escape would otherwise take it as another digit.
	// For cdab, ab ends at position 4 and cd is then looked for from there on.
	const struct match_case {
		const char *name;
		bool fuzzy;
		std::vector<std::string> words;
		std::string text;
		std::vector<std::string> hits;
	} cases[] = {
		{"letters, blanks and digits", false, {"ABC 1"}, "abc1", {"ABC 1"}},
		{"punctuation between symbols", false, {"ABC 1"}, "a-b-c 1", {"ABC 1"}},
		{"upper-case text", false, {"abc"}, "xxABCxx", {"abc"}},
		{"no match", false, {"abc"}, "abx", {}},
		{"Chinese without folding", false, {shi}, std::string("x") + shi, {shi}},
		{"homophone without folding", false, {shi}, shi_homophone, {}},
		{"Latin pinyin without folding", false, {shi}, "shi", {}},
		{"homophone with folding", true, {shi}, shi_homophone, {shi}},
		{"Latin pinyin with folding", true, {shi}, "shi", {shi}},
		{"pinyin word matches characters", true, {"zhongguo"}, std::string(ren) + zhongguo, {"zhongguo"}},
		{"two-character word", true, {zhongguo}, std::string(ren) + zhongguo + ren, {zhongguo}},
		{"two-character word without folding", false, {zhongguo}, std::string(zhong) + ren + guo, {}},
		{"other scripts are skipped", false, {"ab"}, "a\xD0\x96\xCE\xB1" "b", {"ab"}},
		{"malformed UTF-8 is skipped", false, {"ab"}, "a\xFF\xC3" "b", {"ab"}},
		{"only punctuation never matches", false, {"!!", "??"}, "!!??", {}},
		{"list order, both found", false, {"ab", "cd"}, "abcd", {"ab", "cd"}},
		{"later word before an earlier one is missed", false, {"ab", "cd"}, "cdab", {"ab"}},
		{"one occurrence per call", false, {"ab"}, "abab", {"ab"}},
	};

	for (const match_case &c : cases) {
		SCOPED_TRACE(c.name);
		matcher_fixture f(c.fuzzy, c.words);
		std::vector<std::string> words;
		for (const hit &h : f.match_text(c.text))
			words.push_back(h.word);
		EXPECT_EQ(words, c.hits);
	}
}

TEST(WordMatcher, HitReportsSamplesOfFirstAndLastToken)
{
	matcher_fixture f(true, {"zhongguo"});
	// The listed word spans two recogniser tokens.
	auto hits = f.match({{"wo", 1000}, {"zhon", 2000}, {"gguo", 3000}, {"ren", 4000}});
	// The z comes from the token at 2000 and the final o from the one at 3000.
	EXPECT_EQ(hits, (std::vector<hit>{{"zhongguo", 2000, 3000}}));

	matcher_fixture untimed(false, {"abc"});
	EXPECT_EQ(untimed.match({{"xa", -1}, {"bc", -1}}), (std::vector<hit>{{"abc", -1, -1}}));
}

// Each call passes the whole text so far. The matcher compares it with previous_text and converts
// only what lies beyond that length: 2 bytes, then none, then 1, then 2, which gives the symbol
// counts 2, 2, 3 and 5.
TEST(WordMatcher, GrowingTextConvertsOnlyTheNewTail)
{
	matcher_fixture f(false, {"abc"});
	word_matcher &m = f.get();

	EXPECT_TRUE(f.match({{"xy", 0}}).empty());
	EXPECT_EQ(m.symbol_count, 2u);
	EXPECT_TRUE(f.match({{"xy", 0}}).empty()) << "the same text again";
	EXPECT_EQ(m.symbol_count, 2u);

	// The last token grew: only its new bytes are converted, with its sample.
	EXPECT_TRUE(f.match({{"xya", 10}}).empty());
	ASSERT_EQ(m.symbol_count, 3u);
	EXPECT_EQ(m.symbols[2].symbol, 'a');
	EXPECT_EQ(m.symbols[2].token_sample, 10);

	// The word completes across a new token.
	EXPECT_EQ(f.match({{"xya", 10}, {"bc", 20}}), (std::vector<hit>{{"abc", 10, 20}}));
	EXPECT_EQ(m.symbol_count, 5u);
	EXPECT_STREQ(m.previous_text, "xyabc");
	EXPECT_TRUE(f.match({{"xya", 10}, {"bc", 20}, {"z", 30}}).empty()) << "not reported twice";
}

// Symbol 0 is the separator. No pattern contains it, so no match can run across it.
TEST(WordMatcher, RevisedTextStartsAfterASeparator)
{
	matcher_fixture f(false, {"ab"});
	word_matcher &m = f.get();
	EXPECT_TRUE(f.match({{"xa", 5}}).empty());

	// Not an extension of "xa": a separator, then the whole new text.
	EXPECT_TRUE(f.match({{"yb", 6}}).empty()) << "a and b are split by the separator";
	ASSERT_EQ(m.symbol_count, 5u);
	EXPECT_EQ(m.symbols[2].symbol, 0);
	EXPECT_EQ(m.symbols[2].token_sample, -1);
	EXPECT_EQ(m.symbols[3].symbol, 'y');

	// A shorter text is a revision too.
	EXPECT_EQ(f.match({{"a", 7}, {"b", 8}}), (std::vector<hit>{{"ab", 7, 8}}));
	EXPECT_EQ(m.symbols[5].symbol, 0);

	// A reset separates utterances.
	matcher_fixture g(false, {"ab"});
	EXPECT_TRUE(g.match({{"a", 1}}).empty());
	// The reset keeps previous_text, so the next call still sees an extension and converts only b:
	// the stream becomes a, separator, b.
	matcher_reset(&g.get());
	EXPECT_TRUE(g.match({{"a", 1}, {"b", 2}}).empty()) << "an extension, but across the reset";
	EXPECT_EQ(g.get().symbol_count, 3u);
}

TEST(WordMatcher, SecondOccurrenceFoundAtALaterCall)
{
	matcher_fixture f(false, {"ab"});
	// A pattern is reported once per call. The first ab moves the search position to 2, and the
	// next call finds the second from there.
	EXPECT_EQ(f.match({{"ab", 1}, {"ab", 2}}), (std::vector<hit>{{"ab", 1, 1}}));
	EXPECT_EQ(f.match({{"ab", 1}, {"ab", 2}, {"x", 3}}), (std::vector<hit>{{"ab", 2, 2}}));
	EXPECT_TRUE(f.match({{"ab", 1}, {"ab", 2}, {"x", 3}, {"y", 4}}).empty());
}

// Known weakness of the shared search position: once an earlier pattern matched, a later
// pattern is only looked for after that match, so a listed word that came before it in
// the same new text is never reported.
TEST(WordMatcher, WordBeforeAnEarlierPatternsHitIsMissedForGood)
{
	matcher_fixture f(false, {"aa", "bb"});
	EXPECT_EQ(f.match({{"bb", 1}, {"aa", 2}}), (std::vector<hit>{{"aa", 2, 2}}));
	EXPECT_TRUE(f.match({{"bb", 1}, {"aa", 2}, {"x", 3}}).empty());
}

TEST(WordMatcher, HitLimitAndEmptyInput)
{
	matcher_fixture f(false, {"a", "b", "c"});
	EXPECT_EQ(f.match({{"abc", 1}}, 2).size(), 2u);
	// An empty token list returns before the stream or previous_text is touched.
	EXPECT_EQ(f.match({}, 4).size(), 0u);

	matcher_fixture g(false, {"a"});
	EXPECT_EQ(g.match({{"a", 1}}, 0).size(), 0u);
}

TEST(WordMatcher, StreamKeepsRecentSymbolsWithinBounds)
{
	matcher_fixture f(false, {"zz"});
	word_matcher &m = f.get();

	// Nothing matched: unsearched symbols are kept up to 320.
	std::string text;
	for (int i = 0; i < 100; i++) {
		text += "abcdefgh";
		f.match({{text, i}});
		ASSERT_LE(m.symbol_count, 320u);
		ASSERT_GE(m.search_pos, m.trimmed);
	}
	EXPECT_EQ(m.symbol_count, 320u);
	// Dropped symbols are counted in trimmed, so search_pos stays a position in the whole stream:
	// 800 were converted, 320 remain, 480 are gone.
	EXPECT_EQ(m.trimmed, 800u - 320u);

	// A match moves the search position; then only the newest 64 are kept.
	text += "zz";
	EXPECT_EQ(f.match({{text, 1000}}).size(), 1u);
	EXPECT_EQ(m.search_pos, 802u);
	text += "q";
	f.match({{text, 1001}});
	// Adding q makes 321 symbols, 320 of them already searched. Dropping 257 to leave 64 loses
	// nothing unsearched, so the smaller bound applies.
	EXPECT_EQ(m.symbol_count, 64u);
	EXPECT_EQ(m.trimmed, 803u - 64u);

	// A later occurrence is still found in the short stream.
	text += "zz";
	EXPECT_EQ(f.match({{text, 1002}}).size(), 1u);
}

TEST(WordMatcher, NewWordListEmptiesTheStream)
{
	matcher_fixture f(false, {"ab"});
	word_matcher &m = f.get();
	f.match({{"xxa", 1}});
	const char *words[] = {"b"};
	// This also drops previous_text, so the next call converts xxab in full instead of only its
	// last letter.
	matcher_set_words(&m, words, 1);
	EXPECT_EQ(m.symbol_count, 0u);
	EXPECT_EQ(m.previous_text, nullptr);
	EXPECT_EQ(f.match({{"xxab", 2}}), (std::vector<hit>{{"b", 2, 2}}));
}

namespace {

// Every pattern looked for in turn over the unsearched stream, each from the position the
// hits before it left: the search's result by definition.
std::vector<hit> scan_every_pattern(word_matcher &m, size_t max_hits)
{
	// The scan moves the matcher's own search_pos just as a search would, because the next trim
	// depends on that position.
	std::vector<hit> hits;
	for (size_t p = 0; p < m.pattern_count && hits.size() < max_hits; p++) {
		const match_pattern &pattern = m.patterns[p];
		for (size_t pos = (size_t)(m.search_pos - m.trimmed); pos + pattern.count <= m.symbol_count; pos++) {
			size_t i = 0;
			while (i < pattern.count && m.symbols[pos + i].symbol == pattern.symbols[i])
				i++;
			if (i < pattern.count)
				continue;
			m.search_pos = m.trimmed + pos + pattern.count;
			hits.push_back({pattern.word, m.symbols[pos].token_sample,
					m.symbols[pos + pattern.count - 1].token_sample});
			break;
		}
	}
	return hits;
}

} // namespace

// Random lists over a small alphabet (shared prefixes, repeated words, one-symbol words,
// homophones) and random growing and revised texts: the matcher reports exactly what
// scanning for every pattern reports, with pinyin folding off and on.
TEST(WordMatcher, FindsWhatScanningForEveryPatternFinds)
{
	// The blank stands last, so words can leave it out by drawing from one piece fewer; each word
	// then has at least one symbol.
	const std::vector<std::string> pieces = {"a", "b", "c", "1", shi, shi_homophone, zhong, guo, ren, " "};
	uint32_t state = 4242;
	auto next = [&](uint32_t bound) {
		// The fixed seed makes a failure repeat exactly. The lowest bits of a generator modulo a
		// power of two have short periods, so they are shifted away before the remainder is taken.
		state = state * 1664525u + 1013904223u;
		return (state >> 8) % bound;
	};
	for (bool fuzzy : {false, true}) {
		for (int round = 0; round < 40; round++) {
			std::vector<std::string> words;
			const size_t word_count = 1 + next(30);
			for (size_t w = 0; w < word_count; w++) {
				std::string word;
				for (size_t len = 1 + next(4); len > 0; len--)
					word += pieces[next(pieces.size() - 1)];
				words.push_back(word);
			}
			matcher_fixture indexed(fuzzy, words);
			matcher_fixture scanned(fuzzy, words);

			std::vector<std::pair<std::string, int64_t>> tokens;
			for (int update = 0; update < 60; update++) {
				if (next(10) == 0)
					tokens.clear(); // a new utterance
				else if (next(8) == 0 && !tokens.empty())
					tokens.back().first = pieces[next(pieces.size())]; // a revision
				else
					tokens.push_back({pieces[next(pieces.size())], update});
				const size_t max_hits = 1 + next(6);

				std::vector<asr_token> in;
				for (const auto &t : tokens)
					in.push_back({t.first.c_str(), t.second});
				const std::vector<hit> got = indexed.match(tokens, max_hits);
				// Without a hit buffer the call converts and trims but does not search, leaving
				// search_pos to the scan.
				matcher_match(&scanned.get(), in.data(), in.size(), nullptr, 0);
				// With no tokens matcher_match returns early, although an earlier hit limit may
				// have left findable words in the stream. Scanning then would report them and
				// differ.
				const std::vector<hit> want = in.empty() ? std::vector<hit>{}
									 : scan_every_pattern(scanned.get(), max_hits);
				ASSERT_EQ(got, want) << "fuzzy " << fuzzy << " round " << round << " update " << update;
				// Trimming depends on the position, so a difference here would make the two
				// streams drift apart later.
				ASSERT_EQ(indexed.get().search_pos, scanned.get().search_pos);
			}
		}
	}
}
