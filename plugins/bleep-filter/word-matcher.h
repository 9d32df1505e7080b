#pragma once
// Incremental search for listed words in the recogniser's growing text.
//
// Text and words are compared as sequences of match symbols: Chinese characters
// (optionally folded to their toneless pinyin letters), ASCII digits and lower-case ASCII
// letters. Everything else is skipped, so blanks and punctuation never prevent a match.

#include "foundation/c-defs.h"

KIV_C_BEGIN

struct match_symbol {
	int32_t symbol; /* code point, digit or lower-case letter; 0 separates utterances */
	int64_t token_sample;
};

struct match_pattern {
	int32_t *symbols;
	size_t count;
	char *word;
};

struct match_index;

struct word_matcher {
	bool fuzzy;
	struct match_pattern *patterns;
	size_t pattern_count;
	struct match_index *index; /* the patterns by their first two symbols */
	struct match_symbol *symbols;
	size_t symbol_count;
	size_t symbol_capacity;
	uint64_t trimmed;
	uint64_t search_pos;
	int64_t current_sample;
	char *previous_text;
};

struct asr_token {
	const char *text;
	int64_t sample; /* absolute sample of the token's start, or -1 */
};

struct asr_hit {
	const char *word; /* the matcher's copy of the list entry, valid until the list changes */
	int64_t start_sample;
	int64_t end_sample;
};

/* Zeroes the matcher and sets pinyin folding. */
void matcher_init(struct word_matcher *matcher, bool fuzzy);
/* Compiles the word list (replacing the old one) and empties the symbol stream. */
void matcher_set_words(struct word_matcher *matcher, const char *const *words, size_t count);
/* Marks an utterance boundary: no match spans it. */
void matcher_reset(struct word_matcher *matcher);
/* Takes the recogniser's current tokens, converts what is new and searches; writes at most
 * max_hits hits and returns their number. */
size_t matcher_match(struct word_matcher *matcher, const struct asr_token *tokens, size_t token_count,
		     struct asr_hit *hits, size_t max_hits);
/* Frees patterns, words, symbols and the remembered text. */
void matcher_free(struct word_matcher *matcher);

KIV_C_END
