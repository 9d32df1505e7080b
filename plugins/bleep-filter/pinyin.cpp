/*
 * Finds a code point's text by binary search, which needs pinyin_table sorted by ascending
 * code_point.
 */
#include "pinyin.h"

#include <algorithm>
#include <iterator>

// Built from the Unihan Mandarin readings at build time.
#include "pinyin-table.inc"

const char *pinyin_lookup(uint32_t code_point)
{
	const pinyin_entry *end = std::end(pinyin_table);
	const pinyin_entry *found = std::lower_bound(std::begin(pinyin_table), end, code_point,
						     [](const pinyin_entry &e, uint32_t cp) { return e.code_point < cp; });
	// lower_bound stops at the first entry not below code_point, which may belong to a larger one.
	if (found == end || found->code_point != code_point)
		return nullptr;
	return found->pinyin;
}

size_t pinyin_table_size(void)
{
	return std::size(pinyin_table);
}
