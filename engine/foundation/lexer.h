#pragma once
// Building blocks of the engine's text parsers: string references (views into
// a text), the base lexer that cuts text into coarse tokens, and the list in
// which parsers collect positioned errors and warnings.

#include "c-defs.h"
#include "bmem.h"
#include "darray.h"

KIV_C_BEGIN

/* ------------------------------------------------------------------------- */
/* String references: bytes inside another text, not NUL-terminated. */

struct strref {
	const char *array;
	size_t len;
};

static inline void strref_clear(struct strref *dst)
{
	dst->array = NULL;
	dst->len = 0;
}

static inline void strref_set(struct strref *dst, const char *array, size_t len)
{
	dst->array = array;
	dst->len = len;
}

static inline void strref_copy(struct strref *dst, const struct strref *src)
{
	dst->array = src->array;
	dst->len = src->len;
}

/* Extends dst by src; only meaningful for adjacent pieces of one text. */
static inline void strref_add(struct strref *dst, const struct strref *src)
{
	if (!dst->array)
		dst->array = src->array;
	dst->len += src->len;
}

/* True for a null pointer, a zero length or a first byte of 0. */
static inline bool strref_is_empty(const struct strref *str)
{
	return !str || !str->array || !str->len || !*str->array;
}

/* -1, 0 or 1, bytes compared as signed values; an empty reference sorts first. */
KIV_EXPORT int strref_cmp(const struct strref *str1, const char *str2);
/* As strref_cmp, letters compared without case. */
KIV_EXPORT int strref_cmpi(const struct strref *str1, const char *str2);
/* -1, 0 or 1; an empty operand on either side gives -1 unless both are empty. */
KIV_EXPORT int strref_cmp_strref(const struct strref *str1, const struct strref *str2);
/* As strref_cmp_strref, letters compared without case. */
KIV_EXPORT int strref_cmpi_strref(const struct strref *str1, const struct strref *str2);

/* ------------------------------------------------------------------------- */
/* Number text validators; n = 0 reads up to the terminating NUL, otherwise at most n bytes
 * (a leading sign among them) and no further, or up to a NUL among them. */

/* True for an optionally signed run of decimal digits. */
KIV_EXPORT bool valid_int_str(const char *str, size_t n);
/* True for an optionally signed decimal number with optional '.' and 'e' exponent. */
KIV_EXPORT bool valid_float_str(const char *str, size_t n);

/* ------------------------------------------------------------------------- */
/* Characters and newlines. */

static inline bool is_whitespace(char ch)
{
	return ch == ' ' || ch == '\r' || ch == '\t' || ch == '\n';
}

static inline bool is_newline(char ch)
{
	return ch == '\r' || ch == '\n';
}

/* CR LF or LF CR. */
static inline bool is_newline_pair(char ch1, char ch2)
{
	return (ch1 == '\r' && ch2 == '\n') || (ch1 == '\n' && ch2 == '\r');
}

/* 2 for a newline pair at str, 1 for a single CR or LF, 0 otherwise. */
static inline int newline_size(const char *str)
{
	if (!is_newline(*str))
		return 0;
	return is_newline_pair(str[0], str[1]) ? 2 : 1;
}

/* ------------------------------------------------------------------------- */
/* Base lexer. */

enum base_token_type {
	BASETOKEN_NONE = 0,
	BASETOKEN_ALPHA = 1,
	BASETOKEN_DIGIT = 2,
	BASETOKEN_WHITESPACE = 3,
	BASETOKEN_OTHER = 4,
};

struct base_token {
	struct strref text;
	enum base_token_type type;
};

/* The text is owned by the lexer (a bmalloc copy, or null). */
struct lexer {
	char *text;
	const char *offset;
};

static inline void lexer_init(struct lexer *lex)
{
	lex->text = NULL;
	lex->offset = NULL;
}

static inline void lexer_free(struct lexer *lex)
{
	bfree(lex->text);
	lexer_init(lex);
}

/* Replaces the text by a copy of text (null stays null) and rewinds. */
static inline void lexer_start(struct lexer *lex, const char *text)
{
	char *copy = bstrdup(text);
	bfree(lex->text);
	lex->text = copy;
	lex->offset = copy;
}

/* Replaces the text by text, a bmalloc string the lexer now owns, and rewinds. */
static inline void lexer_start_move(struct lexer *lex, char *text)
{
	bfree(lex->text);
	lex->text = text;
	lex->offset = text;
}

static inline void lexer_reset(struct lexer *lex)
{
	lex->offset = lex->text;
}

enum ignore_whitespace {
	PARSE_WHITESPACE = 0,
	IGNORE_WHITESPACE = 1,
};

/* Reads the next base token; false at the end of the text or without a text. */
KIV_EXPORT bool lexer_getbasetoken(struct lexer *lex, struct base_token *token, enum ignore_whitespace iws);

/* Row and column (from 1) of str inside the lexer's text; a null str writes nothing. */
KIV_EXPORT void lexer_getstroffset(const struct lexer *lex, const char *str, uint32_t *row, uint32_t *col);

/* ------------------------------------------------------------------------- */
/* Error lists. */

enum {
	LEX_ERROR = 0,
	LEX_WARNING = 1,
};

struct error_item {
	char *error;      /* owned */
	const char *file; /* borrowed; must outlive the list */
	uint32_t row;
	uint32_t column;
	int level;
};

struct error_data {
	DARRAY(struct error_item) errors;
};

static inline void error_data_init(struct error_data *data)
{
	da_init(data->errors);
}

static inline void error_data_free(struct error_data *data)
{
	for (size_t i = 0; i < data->errors.num; i++)
		bfree(data->errors.array[i].error);
	da_free(data->errors);
}

/* True when the list holds an entry of level error (not only warnings). */
static inline bool error_data_has_errors(const struct error_data *data)
{
	for (size_t i = 0; i < data->errors.num; i++)
		if (data->errors.array[i].level == LEX_ERROR)
			return true;
	return false;
}

/* Appends an item with a copy of msg; a null list is ignored. */
KIV_EXPORT void error_data_add(struct error_data *ed, const char *file, uint32_t row, uint32_t column,
			       const char *msg, int level);

/* "%s (%u, %u): %s\n" per item (file, row, column, message) as one bmalloc text the
 * caller frees; null for an empty list. */
KIV_EXPORT char *error_data_buildstring(struct error_data *ed);

KIV_C_END
