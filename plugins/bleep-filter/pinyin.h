#pragma once
// Toneless Mandarin syllables of Chinese characters, for folding homophones together.

#include "foundation/c-defs.h"

KIV_C_BEGIN

struct pinyin_entry {
	uint32_t code_point;
	const char *pinyin;
};

/* The character's syllable in lower-case ASCII (u-umlaut written "v"), or null when the
 * table has no reading for it. The text is static. */
const char *pinyin_lookup(uint32_t code_point);
/* The number of characters in the table. */
size_t pinyin_table_size(void);

KIV_C_END
