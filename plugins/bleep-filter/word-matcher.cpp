/*
 * Finds listed words in a recogniser's growing text. Words and text are reduced to the same kind
 * of symbols, so blanks, punctuation, letter case and, with folding on, differences between
 * homophones drop out. matcher_set_words compiles the list into patterns and an index;
 * matcher_match compares the joined tokens with the previous text, appends what is new to the
 * symbol stream and searches from search_pos on. Both search_pos and trimmed count from the start
 * of the stream, so a buffer index is a position minus trimmed. matcher_init must run first, and
 * fuzzy must not change while a list is in use.
 */
#include "word-matcher.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "pinyin.h"

namespace {

// The stream keeps this many newest symbols, and up to the larger bound while symbols
// not yet searched would otherwise be dropped.
constexpr size_t keep_symbols = 64;
constexpr size_t keep_unsearched_symbols = 320;

// Decodes one code point and moves p past it; p must be below end. Malformed or cut-off input
// gives U+FFFD and moves one byte, so a good character right after it is still read. E6 98 AF
// gives 6, then 0x198, then 0x662F.
uint32_t decode_utf8(const unsigned char *&p, const unsigned char *end)
{
	const unsigned char lead = *p;
	if (lead < 0x80) {
		p++;
		return lead;
	}

	size_t extra;
	uint32_t cp;
	if ((lead & 0xE0) == 0xC0) {
		extra = 1;
		cp = lead & 0x1F;
	} else if ((lead & 0xF0) == 0xE0) {
		extra = 2;
		cp = lead & 0x0F;
	} else if ((lead & 0xF8) == 0xF0) {
		extra = 3;
		cp = lead & 0x07;
	} else {
		p++;
		return 0xFFFD;
	}

	if ((size_t)(end - p) <= extra) {
		p++;
		return 0xFFFD;
	}
	for (size_t i = 1; i <= extra; i++) {
		if ((p[i] & 0xC0) != 0x80) {
			p++;
			return 0xFFFD;
		}
		cp = (cp << 6) | (p[i] & 0x3F);
	}
	p += extra + 1;
	return cp;
}

bool is_chinese(uint32_t cp)
{
	return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

// Calls emit(symbol) for each match symbol of one code point.
template<typename Emit> void code_point_symbols(uint32_t cp, bool fuzzy, Emit &&emit)
{
	if (is_chinese(cp)) {
		const char *syllable = fuzzy ? pinyin_lookup(cp) : nullptr;
		if (syllable) {
			for (const char *c = syllable; *c; c++)
				emit((int32_t)(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c));
		} else {
			// A character without a reading, or any with folding off, stands for itself. These
			// code points start at 0x3400, so they cannot be taken for a letter or digit.
			emit((int32_t)cp);
		}
	} else if ((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z')) {
		emit((int32_t)cp);
	} else if (cp >= 'A' && cp <= 'Z') {
		emit((int32_t)(cp - 'A' + 'a'));
	}
}

template<typename Emit> void text_symbols(const char *text, size_t len, bool fuzzy, Emit &&emit)
{
	const unsigned char *p = (const unsigned char *)text;
	const unsigned char *end = p + len;
	while (p < end)
		code_point_symbols(decode_utf8(p, end), fuzzy, emit);
}

} // namespace

// The patterns by their first two symbols (a one-symbol pattern by its symbol alone), so
// that a search looks up the patterns that can start at each position instead of scanning
// the stream once per pattern. An open-addressed table of keys, each naming a run of
// pattern numbers in ascending order.
struct match_index {
	struct slot {
		uint64_t key; // 0: empty
		uint32_t first;
		uint32_t count;
	};
	std::vector<slot> slots;
	std::vector<uint32_t> patterns;
	std::vector<uint32_t> candidates; // reused by each search
	std::vector<uint64_t> seen;       // one bit per pattern, reused by each search
};

namespace {

// Larger than any code point the decoder returns, so a one-symbol key never equals a two-symbol
// one: a alone gives 0x61FFFFFFFF, ab gives 0x6100000062.
constexpr uint32_t no_second_symbol = 0xFFFFFFFFu;

uint64_t index_key(int32_t first, uint32_t second)
{
	// Symbols are code points, never 0 in a pattern, so no key is 0.
	return ((uint64_t)(uint32_t)first << 32) | second;
}

// Probes onward from the hashed slot to the key or the first empty slot. The mask needs a
// power-of-two table and the loop needs a free slot to end; build_index provides both.
size_t index_slot(const match_index &index, uint64_t key)
{
	const size_t mask = index.slots.size() - 1;
	size_t i = (size_t)((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
	while (index.slots[i].key && index.slots[i].key != key)
		i = (i + 1) & mask;
	return i;
}

const match_index::slot *index_find(const match_index &index, uint64_t key)
{
	const match_index::slot &s = index.slots[index_slot(index, key)];
	return s.key ? &s : nullptr;
}

uint64_t pattern_key(const match_pattern &p)
{
	return index_key(p.symbols[0], p.count > 1 ? (uint32_t)p.symbols[1] : no_second_symbol);
}

match_index *build_index(const match_pattern *patterns, size_t count)
{
	match_index *index = new match_index;
	// At least twice as many slots as patterns: 9 patterns need 18, so the size becomes 32.
	size_t size = 16;
	while (size < count * 2)
		size *= 2;
	index->slots.assign(size, {0, 0, 0});
	// Count the patterns of each key, give each key its run, then fill the runs in order.
	for (size_t i = 0; i < count; i++) {
		const uint64_t key = pattern_key(patterns[i]);
		match_index::slot &s = index->slots[index_slot(*index, key)];
		s.key = key;
		s.count++;
	}
	uint32_t next = 0;
	for (match_index::slot &s : index->slots) {
		s.first = next;
		next += s.count;
		// Cleared to serve as the fill position below, which brings it back to its full value.
		s.count = 0;
	}
	index->patterns.resize(count);
	for (size_t i = 0; i < count; i++) {
		match_index::slot &s = index->slots[index_slot(*index, pattern_key(patterns[i]))];
		index->patterns[s.first + s.count++] = (uint32_t)i;
	}
	index->seen.assign((count + 63) / 64, 0);
	return index;
}

void free_patterns(struct word_matcher *m)
{
	delete m->index;
	m->index = nullptr;
	for (size_t i = 0; i < m->pattern_count; i++) {
		bfree(m->patterns[i].symbols);
		bfree(m->patterns[i].word);
	}
	bfree(m->patterns);
	m->patterns = nullptr;
	m->pattern_count = 0;
}

void push_symbol(struct word_matcher *m, int32_t symbol)
{
	if (m->symbol_count == m->symbol_capacity) {
		m->symbol_capacity = m->symbol_capacity ? m->symbol_capacity * 2 : 256;
		m->symbols = (match_symbol *)brealloc(m->symbols, m->symbol_capacity * sizeof(match_symbol));
	}
	m->symbols[m->symbol_count++] = {symbol, m->current_sample};
}

void trim(struct word_matcher *m)
{
	if (m->symbol_count <= keep_symbols)
		return;

	// With 100 symbols, 36 are surplus. If 50 were already searched, the 36 go; if only 20 were,
	// nothing goes until the stream passes 320.
	size_t drop = m->symbol_count - keep_symbols;
	if (m->search_pos - m->trimmed < drop) {
		if (m->symbol_count <= keep_unsearched_symbols)
			return;
		drop = m->symbol_count - keep_unsearched_symbols;
	}

	memmove(m->symbols, m->symbols + drop, (m->symbol_count - drop) * sizeof(match_symbol));
	m->symbol_count -= drop;
	m->trimmed += drop;
	// On the larger bound unsearched symbols may have been dropped; without this step search_pos
	// minus trimmed would no longer be a valid index.
	if (m->search_pos < m->trimmed)
		m->search_pos = m->trimmed;
}

void convert_token(struct word_matcher *m, const struct asr_token *token, size_t from)
{
	m->current_sample = token->sample;
	const char *text = token->text ? token->text : "";
	const size_t len = strlen(text);
	if (from < len)
		text_symbols(text + from, len - from, m->fuzzy, [m](int32_t s) { push_symbol(m, s); });
	trim(m);
}

bool matches_at(const match_pattern &pattern, const match_symbol *symbols, size_t pos)
{
	for (size_t i = 0; i < pattern.count; i++)
		if (symbols[pos + i].symbol != pattern.symbols[i])
			return false;
	return true;
}

// The patterns that occur anywhere in the stream from the search position on, in list
// order. The search position only moves forward, so no other pattern can be found by this
// search.
const std::vector<uint32_t> &occurring_patterns(struct word_matcher *m)
{
	match_index &index = *m->index;
	index.candidates.clear();
	const size_t count = m->symbol_count;
	const match_symbol *symbols = m->symbols;
	auto take = [&](const match_index::slot *s, size_t pos) {
		if (!s)
			return;
		for (uint32_t k = 0; k < s->count; k++) {
			const uint32_t p = index.patterns[s->first + k];
			const match_pattern &pattern = m->patterns[p];
			uint64_t &bit = index.seen[p / 64];
			const uint64_t mask = 1ull << (p % 64);
			if ((bit & mask) || pos + pattern.count > count || !matches_at(pattern, symbols, pos))
				continue;
			bit |= mask;
			index.candidates.push_back(p);
		}
	};
	for (size_t pos = (size_t)(m->search_pos - m->trimmed); pos < count; pos++) {
		const int32_t first = symbols[pos].symbol;
		// No pattern holds the separator, so none can start here, and a pair whose second symbol
		// is 0 finds no key.
		if (!first)
			continue;
		take(index_find(index, index_key(first, no_second_symbol)), pos);
		if (pos + 1 < count)
			take(index_find(index, index_key(first, (uint32_t)symbols[pos + 1].symbol)), pos);
	}
	// Clears just the bits set above, so seen is all zero for the next search without a pass over
	// the whole list.
	for (uint32_t p : index.candidates)
		index.seen[p / 64] &= ~(1ull << (p % 64));
	// Candidates were gathered by stream position: with the list ab, cd and the stream cdab they
	// come as 1, 0. Sorting brings back list order, which decides what is searched first.
	std::sort(index.candidates.begin(), index.candidates.end());
	return index.candidates;
}

// Looks for each candidate again, because an earlier hit in this call moves search_pos and may
// pass the place where the candidate was seen. Patterns cut off by max_hits do not move
// search_pos, so a later call may still find them.
size_t search(struct word_matcher *m, struct asr_hit *hits, size_t max_hits)
{
	size_t found = 0;
	if (!m->pattern_count)
		return 0;
	for (uint32_t p : occurring_patterns(m)) {
		if (found == max_hits)
			break;
		const match_pattern &pattern = m->patterns[p];
		const size_t n = pattern.count;
		const int32_t first = pattern.symbols[0];

		for (size_t pos = (size_t)(m->search_pos - m->trimmed); pos + n <= m->symbol_count; pos++) {
			const match_symbol *at = m->symbols + pos;
			if (at[0].symbol != first)
				continue;
			size_t i = 1;
			while (i < n && at[i].symbol == pattern.symbols[i])
				i++;
			if (i < n)
				continue;

			m->search_pos = m->trimmed + pos + n;
			hits[found++] = {pattern.word, at[0].token_sample, at[n - 1].token_sample};
			break;
		}
	}
	return found;
}

} // namespace

void matcher_init(struct word_matcher *matcher, bool fuzzy)
{
	if (!kiv_ptr_valid(matcher, "matcher_init"))
		return;
	memset(matcher, 0, sizeof(*matcher));
	matcher->fuzzy = fuzzy;
}

void matcher_set_words(struct word_matcher *matcher, const char *const *words, size_t count)
{
	if (!kiv_ptr_valid(matcher, "matcher_set_words"))
		return;

	free_patterns(matcher);
	if (words && count) {
		matcher->patterns = (match_pattern *)bmalloc(count * sizeof(match_pattern));
		for (size_t i = 0; i < count; i++) {
			if (!words[i])
				continue;
			size_t n = 0;
			size_t capacity = 16;
			int32_t *symbols = (int32_t *)bmalloc(capacity * sizeof(int32_t));
			text_symbols(words[i], strlen(words[i]), matcher->fuzzy, [&](int32_t s) {
				if (n == capacity) {
					capacity *= 2;
					symbols = (int32_t *)brealloc(symbols, capacity * sizeof(int32_t));
				}
				symbols[n++] = s;
			});
			// A word of blanks or punctuation only has no first symbol to index or compare, so it
			// gets no pattern.
			if (!n) {
				bfree(symbols);
				continue;
			}
			matcher->patterns[matcher->pattern_count++] = {symbols, n, bstrdup(words[i])};
		}
		if (!matcher->pattern_count) {
			bfree(matcher->patterns);
			matcher->patterns = nullptr;
		} else {
			matcher->index = build_index(matcher->patterns, matcher->pattern_count);
		}
	}

	// Dropping previous_text along with the stream makes the next matcher_match convert its whole
	// text. The symbol buffer stays allocated for reuse.
	matcher->symbol_count = 0;
	matcher->trimmed = 0;
	matcher->search_pos = 0;
	bfree(matcher->previous_text);
	matcher->previous_text = nullptr;
}

// Adds a separator that no match can cross. previous_text is kept, so a following text that
// extends it still converts only its new part.
void matcher_reset(struct word_matcher *matcher)
{
	if (!kiv_ptr_valid(matcher, "matcher_reset"))
		return;
	matcher->current_sample = -1;
	push_symbol(matcher, 0);
	trim(matcher);
}

size_t matcher_match(struct word_matcher *matcher, const struct asr_token *tokens, size_t token_count,
		     struct asr_hit *hits, size_t max_hits)
{
	if (!kiv_ptr_valid(matcher, "matcher_match"))
		return 0;
	if (!tokens || !token_count)
		return 0;

	std::string text;
	std::vector<size_t> offsets(token_count);
	for (size_t i = 0; i < token_count; i++) {
		offsets[i] = text.size();
		if (tokens[i].text)
			text += tokens[i].text;
	}

	const char *previous = matcher->previous_text;
	const size_t previous_len = previous ? strlen(previous) : 0;
	if (!previous_len) {
		if (matcher->symbol_count)
			matcher_reset(matcher);
		for (size_t i = 0; i < token_count; i++)
			convert_token(matcher, &tokens[i], 0);
	} else if (text.size() < previous_len || text.compare(0, previous_len, previous) != 0) {
		// A revised text, not an extension of the last one: start a new stretch.
		matcher_reset(matcher);
		for (size_t i = 0; i < token_count; i++)
			convert_token(matcher, &tokens[i], 0);
	} else {
		// Finds the first token reaching past the old text; if none does, nothing is converted.
		// With previous text xya and tokens xya, bc the offsets are 0 and 3, so conversion starts
		// at bc. Had the first token grown to xyab, it would start at that token's byte 3.
		size_t first = token_count;
		for (size_t i = 0; i < token_count; i++) {
			const size_t len = tokens[i].text ? strlen(tokens[i].text) : 0;
			if (offsets[i] + len > previous_len) {
				first = i;
				break;
			}
		}
		for (size_t i = first; i < token_count; i++) {
			const size_t from = i == first && previous_len > offsets[i] ? previous_len - offsets[i] : 0;
			convert_token(matcher, &tokens[i], from);
		}
	}

	// Saved before the early return below, so text passed without a hit buffer is not converted
	// twice; its symbols wait unsearched for a later call.
	bfree(matcher->previous_text);
	matcher->previous_text = bstrdup_n(text.data(), text.size());

	if (!hits || !max_hits)
		return 0;
	return search(matcher, hits, max_hits);
}

// Releases what the struct owns, not the struct itself, which belongs to the caller.
void matcher_free(struct word_matcher *matcher)
{
	if (!kiv_ptr_valid(matcher, "matcher_free"))
		return;
	free_patterns(matcher);
	bfree(matcher->symbols);
	matcher->symbols = nullptr;
	matcher->symbol_count = 0;
	matcher->symbol_capacity = 0;
	bfree(matcher->previous_text);
	matcher->previous_text = nullptr;
}
