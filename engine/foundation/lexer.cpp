/*
 * Compares string references, checks number text, cuts a text into base tokens and collects
 * positioned messages. A parser loads a text into a lexer and calls lexer_getbasetoken repeatedly;
 * the tokens are views into that text and hold only while it stays loaded. lexer_getstroffset
 * turns a pointer into the text into a row and column, which can go to error_data_add and come out
 * again through error_data_buildstring.
 */
#include "foundation/lexer.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>

namespace {

enum base_token_type char_token_type(char ch)
{
	if (is_whitespace(ch))
		return BASETOKEN_WHITESPACE;
	if (ch >= '0' && ch <= '9')
		return BASETOKEN_DIGIT;
	if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))
		return BASETOKEN_ALPHA;
	return BASETOKEN_OTHER;
}

/* Byte comparison as signed 8-bit values, the way every engine text comparison orders. */
inline int cmp_bytes(char a, char b)
{
	// Bytes from 0x80 up turn negative and sort before ASCII: 0xC3 becomes -61, below 'A' at 65.
	signed char c1 = (signed char)a;
	signed char c2 = (signed char)b;
	return c1 < c2 ? -1 : (c1 > c2 ? 1 : 0);
}

inline char upper(char ch)
{
	return (char)toupper((unsigned char)ch);
}

int ref_cmp_str(const struct strref *str1, const char *str2, bool fold)
{
	if (strref_is_empty(str1))
		return (str2 && *str2) ? -1 : 0;
	if (!str2)
		str2 = "";

	// str2 carries no length, so its end is noticed when its 0 is read; from then on it supplies 0
	// and is not read again. "ab" against "abc" compares 0 with 'c' at index 2 and gives -1.
	bool str2_ended = false;
	for (size_t i = 0;; i++) {
		bool str1_ended = i >= str1->len;
		if (str1_ended && str2_ended)
			return 0;
		char ch1 = str1_ended ? 0 : str1->array[i];
		char ch2 = str2_ended ? 0 : str2[i];
		if (!ch2)
			str2_ended = true;
		if (fold) {
			ch1 = upper(ch1);
			ch2 = upper(ch2);
		}
		int res = cmp_bytes(ch1, ch2);
		if (res)
			return res;
	}
}

int ref_cmp_ref(const struct strref *str1, const struct strref *str2, bool fold)
{
	if (strref_is_empty(str1))
		return strref_is_empty(str2) ? 0 : -1;
	if (strref_is_empty(str2))
		return -1;

	// Runs over the longer length with 0 for missing bytes, so extra 0 bytes at the end make no
	// difference.
	size_t len = str1->len > str2->len ? str1->len : str2->len;
	for (size_t i = 0; i < len; i++) {
		char ch1 = i < str1->len ? str1->array[i] : 0;
		char ch2 = i < str2->len ? str2->array[i] : 0;
		if (fold) {
			ch1 = upper(ch1);
			ch2 = upper(ch2);
		}
		int res = cmp_bytes(ch1, ch2);
		if (res)
			return res;
	}
	return 0;
}

inline bool is_digit(char ch)
{
	return ch >= '0' && ch <= '9';
}

/* Appends formatted text to a bmalloc buffer that grows by doubling. */
struct text_builder {
	char *text = nullptr;
	size_t len = 0;
	size_t capacity = 0;

	void catf(const char *format, ...) KIV_PRINTF(2, 3)
	{
		va_list args;
		va_start(args, format);
		va_list copy;
		// The arguments are walked twice, to measure and to write, and a va_list cannot be reused
		// after the first pass.
		va_copy(copy, args);
		int needed = vsnprintf(NULL, 0, format, copy);
		va_end(copy);
		if (needed < 0)
			needed = 4095;
		size_t want = len + (size_t)needed + 1;
		if (want > capacity) {
			// With capacity 11 and len 10, ten more bytes want 21, so doubling to 22 wins; a
			// larger want is taken as it is.
			size_t new_cap = capacity * 2 > want ? capacity * 2 : want;
			text = (char *)brealloc(text, new_cap);
			capacity = new_cap;
		}
		int written = vsnprintf(text + len, capacity - len, format, args);
		va_end(args);
		// Counts only the bytes that fitted, which keeps len below capacity and leaves room for
		// the terminator.
		if (written > 0)
			len += (size_t)written < capacity - len ? (size_t)written : capacity - len - 1;
		text[len] = 0;
	}
};

} // namespace

KIV_C_BEGIN

int strref_cmp(const struct strref *str1, const char *str2)
{
	return ref_cmp_str(str1, str2, false);
}

int strref_cmpi(const struct strref *str1, const char *str2)
{
	return ref_cmp_str(str1, str2, true);
}

int strref_cmp_strref(const struct strref *str1, const struct strref *str2)
{
	return ref_cmp_ref(str1, str2, false);
}

int strref_cmpi_strref(const struct strref *str1, const struct strref *str2)
{
	return ref_cmp_ref(str1, str2, true);
}

bool valid_int_str(const char *str, size_t n)
{
	if (!str || !*str)
		return false;
	/* With n given, no byte at or after str + n is read: the caller promised no terminator. */
	const char *end = n ? str + n : nullptr;
	// The end is fixed before this step, so the sign counts toward n: "-5" with n = 1 has no digit
	// left and fails.
	if (*str == '+' || *str == '-')
		str++;

	bool found_digit = false;
	for (; (!end || str < end) && *str; str++) {
		if (!is_digit(*str))
			return false;
		found_digit = true;
	}
	return found_digit;
}

bool valid_float_str(const char *str, size_t n)
{
	if (!str || !*str)
		return false;
	const char *end = n ? str + n : nullptr;
	if (*str == '+' || *str == '-')
		str++;

	bool found_digit = false;
	bool found_dec = false;
	bool found_exp = false;
	for (; (!end || str < end) && *str; str++) {
		char ch = *str;
		if (ch == '.') {
			// A digit must come before the point: "5." passes and ".5" fails.
			if (found_dec || found_exp || !found_digit)
				return false;
			found_dec = true;
		} else if (ch == 'e') {
			if (found_exp || !found_digit)
				return false;
			found_exp = true;
			// The exponent needs a digit of its own, so "1e" fails at the end.
			found_digit = false;
		} else if (ch == '-' || ch == '+') {
			if (!found_exp || !found_digit)
				return false;
		} else if (is_digit(ch)) {
			found_digit = true;
		} else {
			return false;
		}
	}
	return found_digit;
}

bool lexer_getbasetoken(struct lexer *lex, struct base_token *token, enum ignore_whitespace iws)
{
	if (!lex || !token || !lex->offset)
		return false;

	const char *offset = lex->offset;
	const char *token_start = NULL;
	enum base_token_type type = BASETOKEN_NONE;

	while (*offset) {
		char ch = *offset++;
		enum base_token_type new_type = char_token_type(ch);

		if (type == BASETOKEN_NONE) {
			if (new_type == BASETOKEN_WHITESPACE && iws == IGNORE_WHITESPACE)
				continue;
			token_start = offset - 1;
			type = new_type;
			// Letters and digits go on as runs; anything else is a one-character token, except
			// that a newline pair stays together. "ab12\r\n" gives "ab", "12" and the pair.
			if (type != BASETOKEN_ALPHA && type != BASETOKEN_DIGIT) {
				if (is_newline(ch) && is_newline_pair(ch, *offset))
					offset++;
				break;
			}
		} else if (new_type != type) {
			// The character that ended the run belongs to the next token, so it is put back.
			offset--;
			break;
		}
	}

	lex->offset = offset;
	if (!token_start || offset == token_start)
		return false;

	strref_set(&token->text, token_start, (size_t)(offset - token_start));
	token->type = type;
	return true;
}

void lexer_getstroffset(const struct lexer *lex, const char *str, uint32_t *row, uint32_t *col)
{
	if (!str || !lex)
		return;

	uint32_t cur_row = 1;
	uint32_t cur_col = 1;
	const char *text = lex->text;
	if (text) {
		while (text < str && *text) {
			if (is_newline(*text)) {
				// Steps to the newline's last byte and lets the shared text++ pass it, so a pair
				// counts as one row. In "ab\r\ncd" the 'd' is at row 2, column 2.
				text += newline_size(text) - 1;
				cur_col = 1;
				cur_row++;
			} else {
				cur_col++;
			}
			text++;
		}
	}

	if (row)
		*row = cur_row;
	if (col)
		*col = cur_col;
}

void error_data_add(struct error_data *ed, const char *file, uint32_t row, uint32_t column, const char *msg,
		    int level)
{
	if (!ed)
		return;

	struct error_item item;
	item.error = bstrdup(msg ? msg : "");
	item.file = file;
	item.row = row;
	item.column = column;
	item.level = level;
	da_push_back(ed->errors, &item);
}

char *error_data_buildstring(struct error_data *ed)
{
	if (!ed || !ed->errors.num)
		return NULL;

	text_builder out;
	for (size_t i = 0; i < ed->errors.num; i++) {
		const struct error_item *item = ed->errors.array + i;
		out.catf("%s (%u, %u): %s\n", item->file ? item->file : "(null)", (unsigned)item->row,
			 (unsigned)item->column, item->error);
	}
	return out.text;
}

KIV_C_END
