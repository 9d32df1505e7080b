// Cost of one recogniser update in the word matcher: a text growing token by token
// against a full word list, with and without pinyin folding, beside a baseline of the
// same updates with no words (conversion and bookkeeping only).

#include <stdio.h>

#include <string>
#include <vector>

#include "foundation/os-time.h"
#include "word-list.h"
#include "word-matcher.h"

namespace {

// The state starts from a fixed seed, so every run of the benchmark builds the same words and
// texts and its figures can be compared with earlier ones.
struct lcg {
	uint32_t state = 12345;
	uint32_t next(uint32_t bound)
	{
		// Unsigned overflow wraps, which makes 2^32 the modulus of the generator.
		state = state * 1664525u + 1013904223u;
		// The low bits of such a generator repeat after short periods, so the lowest 8 are dropped
		// before the remainder is taken. bound must not be 0.
		return (state >> 8) % bound;
	}
};

std::string utf8(uint32_t cp)
{
	// The three-byte form is right only for code points 0x800 to 0xFFFF; 0x4E00 becomes E4 B8 80.
	std::string s;
	s += (char)(0xE0 | (cp >> 12));
	s += (char)(0x80 | ((cp >> 6) & 0x3F));
	s += (char)(0x80 | (cp & 0x3F));
	return s;
}

// Common characters, so words and text share syllables the way real speech does.
uint32_t random_char(lcg &rng)
{
	return 0x4E00 + rng.next(3000);
}

std::vector<std::string> make_words(size_t count)
{
	lcg rng;
	std::vector<std::string> words;
	for (size_t i = 0; i < count; i++) {
		std::string w;
		// One word in four is Latin. The index at its end keeps these entries distinct, such as
		// "bad3" and "bad7"; the others are 2 to 4 random characters.
		if (i % 4 == 3) {
			const char *latin[] = {"bad", "word", "stream", "noob", "ugh"};
			w = std::string(latin[rng.next(5)]) + std::to_string(i);
		} else {
			const size_t len = 2 + rng.next(3);
			for (size_t c = 0; c < len; c++)
				w += utf8(random_char(rng));
		}
		words.push_back(w);
	}
	return words;
}

struct update {
	std::vector<std::string> texts;
};

// Utterances of 40 tokens, each update adding one token; a new utterance starts over.
std::vector<update> make_updates(size_t count)
{
	lcg rng;
	// A seed other than that of make_words, so the texts don't replay the character sequence of
	// the word list.
	rng.state = 777;
	std::vector<update> updates;
	std::vector<std::string> current;
	for (size_t i = 0; i < count; i++) {
		// Clearing comes before the push, so an utterance runs from 1 to 40 tokens and update 41
		// holds one token again; 2000 updates make 50 utterances.
		if (current.size() == 40)
			current.clear();
		current.push_back(utf8(random_char(rng)));
		updates.push_back({current});
	}
	return updates;
}

// hits adds up over all rounds, while the time is a mean per update.
struct result {
	double ns_per_update;
	size_t hits;
};

result run(bool fuzzy, const std::vector<std::string> &words, const std::vector<update> &updates, int rounds)
{
	word_matcher m;
	matcher_init(&m, fuzzy);
	std::vector<const char *> ptrs;
	for (const std::string &w : words)
		ptrs.push_back(w.c_str());
	matcher_set_words(&m, ptrs.data(), ptrs.size());

	std::vector<asr_token> tokens;
	asr_hit hits[16];
	size_t hit_count = 0;
	const uint64_t start = os_gettime_ns();
	for (int r = 0; r < rounds; r++) {
		for (size_t u = 0; u < updates.size(); u++) {
			tokens.clear();
			// The token only points into updates, which outlives the call. The number differs for
			// every token of a round: token 5 of update 2 gets 2005.
			for (size_t t = 0; t < updates[u].texts.size(); t++)
				tokens.push_back({updates[u].texts[t].c_str(), (int64_t)(u * 1000 + t)});
			hit_count += matcher_match(&m, tokens.data(), tokens.size(), hits, 16);
		}
	}
	const uint64_t elapsed = os_gettime_ns() - start;
	matcher_free(&m);
	// Rebuilding the token array is part of the measured time, in the baseline as well. 2000
	// updates in 3 rounds divide it by 6000.
	return {(double)elapsed / (double)(updates.size() * rounds), hit_count};
}

} // namespace

int run_matcher_bench()
{
	const std::vector<std::string> words = make_words(WORD_LIST_MAX_ENTRIES);
	const std::vector<update> updates = make_updates(2000);
	const int rounds = 3;

	// Warm caches and the table once.
	run(true, words, updates, 1);

	const result baseline = run(true, {}, updates, rounds);
	const result exact = run(false, words, updates, rounds);
	const result fuzzy = run(true, words, updates, rounds);

	printf("word matcher, %zu updates x %d rounds, utterances of 40 tokens\n", updates.size(), rounds);
	printf("  baseline (no words, pinyin on):   %10.0f ns/update\n", baseline.ns_per_update);
	printf("  %zu words, pinyin off:           %10.0f ns/update  (%.1fx baseline, %zu hits)\n", words.size(),
	       exact.ns_per_update, exact.ns_per_update / baseline.ns_per_update, exact.hits);
	printf("  %zu words, pinyin on:            %10.0f ns/update  (%.1fx baseline, %zu hits)\n", words.size(),
	       fuzzy.ns_per_update, fuzzy.ns_per_update / baseline.ns_per_update, fuzzy.hits);

	word_matcher m;
	matcher_init(&m, true);
	std::vector<const char *> ptrs;
	for (const std::string &w : words)
		ptrs.push_back(w.c_str());
	// Only the compilation of the list is timed here; collecting the pointers is already done.
	const uint64_t start = os_gettime_ns();
	matcher_set_words(&m, ptrs.data(), ptrs.size());
	printf("  compiling %zu words, pinyin on:   %10.0f us\n", words.size(), (os_gettime_ns() - start) / 1000.0);
	matcher_free(&m);
	return 0;
}
