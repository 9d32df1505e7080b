#pragma once
// The engine's growable UTF-8 string and the plain NUL-terminated string helpers.
//
// A zero-filled dstr is a valid empty string. Its storage is one bmalloc block owned
// by the dstr; operations that leave the text empty release that block, so an empty
// dstr normally holds no storage (array null, len 0, capacity 0).

#include <stdarg.h>
#include <string.h>
#include <wchar.h>
#include "c-defs.h"
#include "bmem.h"

KIV_C_BEGIN

struct strref;

struct dstr {
	char *array;     /* NUL-terminated UTF-8 text, or null when no storage is held */
	size_t len;      /* bytes before the terminator */
	size_t capacity; /* bytes allocated at array */
};

/* ---- NUL-terminated string helpers (a null string compares as "") ---- */

/* -1, 0 or 1 over at most n bytes compared as signed chars; stops after the first NUL. */
KIV_EXPORT int astrcmp_n(const char *a, const char *b, size_t n);
/* -1, 0 or 1 ignoring ASCII case (folded with toupper). */
KIV_EXPORT int astrcmpi(const char *a, const char *b);
/* astrcmp_n ignoring case. */
KIV_EXPORT int astrcmpi_n(const char *a, const char *b, size_t n);
/* First place in str matching find ignoring case; str itself for an empty find; null when
 * absent or either argument is null. */
KIV_EXPORT char *astrstri(const char *str, const char *find);

/* The same over UTF-16 text, code units compared unsigned and folded with towupper. */
KIV_EXPORT int wstrcmp_n(const wchar_t *a, const wchar_t *b, size_t n);
KIV_EXPORT int wstrcmpi(const wchar_t *a, const wchar_t *b);
KIV_EXPORT int wstrcmpi_n(const wchar_t *a, const wchar_t *b, size_t n);
KIV_EXPORT wchar_t *wstrstri(const wchar_t *str, const wchar_t *find);

/* Trims tab, LF, CR and space from both ends in place (text moves to the start of the
 * buffer); returns str. Null stays null. */
KIV_EXPORT char *strdepad(char *str);
KIV_EXPORT wchar_t *wcsdepad(wchar_t *str);

/* Splits str at split_ch into one bmalloc block: a null-ended array of pointers followed
 * by the texts. Empty parts are kept only with include_empty. Null for a null str.
 * Free with strlist_free. */
KIV_EXPORT char **strlist_split(const char *str, char split_ch, bool include_empty);
KIV_EXPORT void strlist_free(char **strlist);

/* ---- dstr operations ---- */

/* dst becomes a copy of array; null or "" empties dst. */
KIV_EXPORT void dstr_copy(struct dstr *dst, const char *array);
/* dst becomes the first len bytes of array in an exactly sized block; len 0 empties dst. */
KIV_EXPORT void dstr_ncopy(struct dstr *dst, const char *array, size_t len);
/* dstr_ncopy with the first min(len, str->len) bytes of str. */
KIV_EXPORT void dstr_ncopy_dstr(struct dstr *dst, const struct dstr *str, size_t len);
/* dst becomes the ref->len bytes referenced by ref. */
KIV_EXPORT void dstr_copy_strref(struct dstr *dst, const struct strref *ref);
/* Zeroes dst, then dstr_copy_strref. */
KIV_EXPORT void dstr_init_copy_strref(struct dstr *dst, const struct strref *ref);

/* Appends len bytes of array; nothing for a null or "" array or len 0. */
KIV_EXPORT void dstr_ncat(struct dstr *dst, const char *array, size_t len);
/* Appends the first min(len, str->len) bytes of str. */
KIV_EXPORT void dstr_ncat_dstr(struct dstr *dst, const struct dstr *str, size_t len);
/* Appends the whole of str (dst may be str). */
KIV_EXPORT void dstr_cat_dstr(struct dstr *dst, const struct dstr *str);
/* Appends the ref->len bytes referenced by ref. */
KIV_EXPORT void dstr_cat_strref(struct dstr *dst, const struct strref *ref);

/* Inserts array before byte idx (idx <= dst->len); nothing for a null or "" array. */
KIV_EXPORT void dstr_insert(struct dstr *dst, size_t idx, const char *array);
KIV_EXPORT void dstr_insert_dstr(struct dstr *dst, size_t idx, const struct dstr *str);
KIV_EXPORT void dstr_insert_ch(struct dstr *dst, size_t idx, char ch);
/* Removes count bytes at idx (idx + count <= dst->len); removing everything releases storage. */
KIV_EXPORT void dstr_remove(struct dstr *dst, size_t idx, size_t count);

/* dst becomes the first pos bytes of str (dst may be str). */
KIV_EXPORT void dstr_left(struct dstr *dst, const struct dstr *str, size_t pos);
/* dst becomes the bytes of str from pos to its end (dst may be str). */
KIV_EXPORT void dstr_right(struct dstr *dst, const struct dstr *str, size_t pos);
/* dst becomes count bytes of str starting at start (dst may be str). */
KIV_EXPORT void dstr_mid(struct dstr *dst, const struct dstr *str, size_t start, size_t count);

/* Replaces every occurrence of find by replace (null replace removes them). A shorter or
 * equal replacement works in place; a longer one grows the block at most once. */
KIV_EXPORT void dstr_replace(struct dstr *dst, const char *find, const char *replace);
/* Trims tab, LF, CR and space from both ends; an all-blank string is emptied. */
KIV_EXPORT void dstr_depad(struct dstr *dst);

/* dst becomes the formatted text; an empty result releases storage. */
KIV_EXPORT void dstr_printf(struct dstr *dst, const char *format, ...) KIV_PRINTF(2, 3);
KIV_EXPORT void dstr_vprintf(struct dstr *dst, const char *format, va_list args);
/* Appends the formatted text. */
KIV_EXPORT void dstr_catf(struct dstr *dst, const char *format, ...) KIV_PRINTF(2, 3);
KIV_EXPORT void dstr_vcatf(struct dstr *dst, const char *format, va_list args);
/* dst becomes text with every "$1".."$4" replaced by the matching non-null value, in that
 * order; no printf interpretation, so values from users are safe. */
KIV_EXPORT void dstr_safe_printf(struct dstr *dst, const char *format, const char *val1,
				 const char *val2, const char *val3, const char *val4);

/* Case mapping through towlower / towupper of each UTF-16 code unit. */
KIV_EXPORT void dstr_to_lower(struct dstr *str);
KIV_EXPORT void dstr_to_upper(struct dstr *str);

/* dst becomes the UTF-8 form of wstr; null or empty empties dst. */
KIV_EXPORT void dstr_from_wcs(struct dstr *dst, const wchar_t *wstr);
/* New bmalloc UTF-16 copy of str's text; null when str holds no storage. */
KIV_EXPORT wchar_t *dstr_to_wcs(const struct dstr *str);
/* dst becomes the UTF-8 form of a string in the runtime locale's multibyte code page. */
KIV_EXPORT void dstr_from_mbs(struct dstr *dst, const char *mbs);
/* New bmalloc copy of str's text in the runtime locale's multibyte code page; null when
 * str holds no storage. */
KIV_EXPORT char *dstr_to_mbs(const struct dstr *str);

/* ---- inline dstr operations ---- */

static inline void dstr_init(struct dstr *dst)
{
	dst->array = NULL;
	dst->len = 0;
	dst->capacity = 0;
}

static inline void dstr_init_copy(struct dstr *dst, const char *array)
{
	dstr_init(dst);
	dstr_copy(dst, array);
}

/* dst takes ownership of a bmalloc string (null gives an empty dst). */
static inline void dstr_init_move_array(struct dstr *dst, char *array)
{
	dst->array = array;
	dst->len = array ? strlen(array) : 0;
	/* Without storage the capacity must stay 0, or the growth rule would believe a
	 * null block has room. */
	dst->capacity = array ? dst->len + 1 : 0;
}

static inline void dstr_free(struct dstr *dst)
{
	bfree(dst->array);
	dst->array = NULL;
	dst->len = 0;
	dst->capacity = 0;
}

/* dst becomes an exactly sized copy of str (dst may be str). */
static inline void dstr_copy_dstr(struct dstr *dst, const struct dstr *str)
{
	if (dst == str)
		return;
	dstr_free(dst);
	if (str->len) {
		dst->array = (char *)bmemdup(str->array, str->len + 1);
		dst->len = str->len;
		dst->capacity = str->len + 1;
	}
}

/* Makes room for new_size bytes (terminator included), at least doubling the block. */
static inline void dstr_ensure_capacity(struct dstr *dst, size_t new_size)
{
	if (new_size <= dst->capacity)
		return;
	size_t grown = dst->capacity * 2;
	if (grown < new_size)
		grown = new_size;
	dst->array = (char *)brealloc(dst->array, grown);
	dst->capacity = grown;
}

/* Sets the length to num bytes; bytes beyond the old length are left uninitialised.
 * 0 releases storage. */
static inline void dstr_resize(struct dstr *dst, size_t num)
{
	if (!num) {
		dstr_free(dst);
		return;
	}
	dstr_ensure_capacity(dst, num + 1);
	dst->array[num] = 0;
	dst->len = num;
}

static inline void dstr_cat(struct dstr *dst, const char *array)
{
	if (!array || !*array)
		return;
	dstr_ncat(dst, array, strlen(array));
}

static inline void dstr_cat_ch(struct dstr *dst, char ch)
{
	dstr_ensure_capacity(dst, dst->len + 2);
	dst->array[dst->len++] = ch;
	dst->array[dst->len] = 0;
}

static inline bool dstr_is_empty(const struct dstr *str)
{
	return !str->array || !str->len || !*str->array;
}

static inline int dstr_cmp(const struct dstr *str, const char *array)
{
	return strcmp(str->array ? str->array : "", array ? array : "");
}

static inline int dstr_cmpi(const struct dstr *str, const char *array)
{
	return astrcmpi(str->array, array);
}

/* First occurrence of find in str's text, or null. */
static inline char *dstr_find(const struct dstr *str, const char *find)
{
	if (!str->array || !find)
		return NULL;
	return (char *)strstr(str->array, find);
}

KIV_C_END
