#include "foundation/dstr.h"

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdint.h>
#include <wctype.h>

#include <windows.h>

#include "foundation/base.h"
#include "foundation/os-text.h"

namespace {

// A string reference is read through its two leading fields, pointer and length; a dstr
// shares that layout, which is why callers may pass one where a reference is read.
struct strref_view {
	const char *array;
	size_t len;
};

const strref_view *view_of(const struct strref *ref)
{
	return reinterpret_cast<const strref_view *>(ref);
}

// True when ptr lies inside dst's own block; such arguments must be re-read after the
// block moves or copied before the block is rearranged.
bool points_into(const struct dstr *dst, const char *ptr)
{
	if (!dst->array || !ptr)
		return false;
	const uintptr_t begin = (uintptr_t)dst->array;
	const size_t extent = dst->capacity > dst->len ? dst->capacity : dst->len + 1;
	const uintptr_t p = (uintptr_t)ptr;
	return p >= begin && p < begin + extent;
}

bool index_in_range(const char *func, size_t idx, size_t count, size_t len)
{
	if (idx <= len && count <= len - idx)
		return true;
	blog(LOG_DEBUG, "%s: range %llu+%llu lies outside a string of %llu bytes", func,
	     (unsigned long long)idx, (unsigned long long)count, (unsigned long long)len);
	return false;
}

bool is_pad(int ch)
{
	return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n';
}

int sign_of(int diff)
{
	return diff < 0 ? -1 : (diff > 0 ? 1 : 0);
}

// Narrow bytes order as signed chars; folding, when asked, goes through toupper.
int compare_narrow(const char *a, const char *b, size_t n, bool fold)
{
	if (!a)
		a = "";
	if (!b)
		b = "";
	for (; n; n--, a++, b++) {
		int ca = (signed char)*a;
		int cb = (signed char)*b;
		if (fold) {
			ca = (signed char)toupper((unsigned char)*a);
			cb = (signed char)toupper((unsigned char)*b);
		}
		if (ca != cb)
			return sign_of(ca - cb);
		if (!*a)
			break;
	}
	return 0;
}

// Wide units order as unsigned 16-bit values; folding goes through towupper.
int compare_wide(const wchar_t *a, const wchar_t *b, size_t n, bool fold)
{
	if (!a)
		a = L"";
	if (!b)
		b = L"";
	for (; n; n--, a++, b++) {
		unsigned ca = (uint16_t)*a;
		unsigned cb = (uint16_t)*b;
		if (fold) {
			ca = (uint16_t)towupper(*a);
			cb = (uint16_t)towupper(*b);
		}
		if (ca != cb)
			return ca < cb ? -1 : 1;
		if (!*a)
			break;
	}
	return 0;
}

template <typename Char> Char *depad(Char *str)
{
	if (!str || !*str)
		return str;

	Char *start = str;
	while (*start && is_pad(*start))
		start++;
	size_t len = 0;
	while (start[len])
		len++;
	if (start != str)
		memmove(str, start, (len + 1) * sizeof(Char));

	while (len && is_pad(str[len - 1]))
		str[--len] = 0;
	return str;
}

// UTF-8 to UTF-16 of exactly len bytes, keeping a leading byte-order mark so that the
// case mapping changes nothing but letters.
wchar_t *utf8_to_wide_exact(const char *str, size_t len)
{
	if (len > (size_t)INT_MAX)
		return NULL;
	int needed = MultiByteToWideChar(CP_UTF8, 0, str, (int)len, NULL, 0);
	if (needed <= 0)
		return NULL;
	wchar_t *wide = (wchar_t *)bmalloc(((size_t)needed + 1) * sizeof(wchar_t));
	int written = MultiByteToWideChar(CP_UTF8, 0, str, (int)len, wide, needed);
	wide[written > 0 ? written : 0] = 0;
	return wide;
}

wchar_t map_case(wchar_t ch, bool upper)
{
	return (wchar_t)(upper ? towupper(ch) : towlower(ch));
}

void change_case(struct dstr *str, bool upper)
{
	if (dstr_is_empty(str))
		return;
	wchar_t *wide = utf8_to_wide_exact(str->array, str->len);
	if (!wide)
		return;
	for (wchar_t *ch = wide; *ch; ch++)
		*ch = map_case(*ch, upper);
	dstr_from_wcs(str, wide);
	bfree(wide);
}

} // namespace

/* ---- NUL-terminated string helpers ---- */

int astrcmp_n(const char *a, const char *b, size_t n)
{
	return compare_narrow(a, b, n, false);
}

int astrcmpi(const char *a, const char *b)
{
	return compare_narrow(a, b, SIZE_MAX, true);
}

int astrcmpi_n(const char *a, const char *b, size_t n)
{
	return compare_narrow(a, b, n, true);
}

char *astrstri(const char *str, const char *find)
{
	if (!str || !find)
		return NULL;
	const size_t len = strlen(find);
	do {
		if (astrcmpi_n(str, find, len) == 0)
			return (char *)str;
	} while (*str++);
	return NULL;
}

int wstrcmp_n(const wchar_t *a, const wchar_t *b, size_t n)
{
	return compare_wide(a, b, n, false);
}

int wstrcmpi(const wchar_t *a, const wchar_t *b)
{
	return compare_wide(a, b, SIZE_MAX, true);
}

int wstrcmpi_n(const wchar_t *a, const wchar_t *b, size_t n)
{
	return compare_wide(a, b, n, true);
}

wchar_t *wstrstri(const wchar_t *str, const wchar_t *find)
{
	if (!str || !find)
		return NULL;
	const size_t len = wcslen(find);
	do {
		if (wstrcmpi_n(str, find, len) == 0)
			return (wchar_t *)str;
	} while (*str++);
	return NULL;
}

char *strdepad(char *str)
{
	return depad(str);
}

wchar_t *wcsdepad(wchar_t *str)
{
	return depad(str);
}

namespace {

// End of the part that starts at p: the next split_ch or the terminator.
const char *part_end(const char *p, char split_ch)
{
	while (*p && *p != split_ch)
		p++;
	return p;
}

} // namespace

char **strlist_split(const char *str, char split_ch, bool include_empty)
{
	if (!str)
		return NULL;

	size_t count = 0;
	size_t text_size = 0;
	for (const char *p = str;;) {
		const char *end = part_end(p, split_ch);
		if (end != p || include_empty) {
			count++;
			text_size += (size_t)(end - p) + 1;
		}
		if (!*end)
			break;
		p = end + 1;
	}

	const size_t table_size = (count + 1) * sizeof(char *);
	char **list = (char **)bmalloc(table_size + text_size);
	char *text = (char *)list + table_size;
	size_t idx = 0;
	for (const char *p = str;;) {
		const char *end = part_end(p, split_ch);
		if (end != p || include_empty) {
			const size_t len = (size_t)(end - p);
			memcpy(text, p, len);
			text[len] = 0;
			list[idx++] = text;
			text += len + 1;
		}
		if (!*end)
			break;
		p = end + 1;
	}
	list[idx] = NULL;
	return list;
}

void strlist_free(char **strlist)
{
	bfree(strlist);
}

/* ---- dstr ---- */

void dstr_copy(struct dstr *dst, const char *array)
{
	if (!array || !*array) {
		dstr_free(dst);
		return;
	}
	const size_t len = strlen(array);
	if (points_into(dst, array)) {
		memmove(dst->array, array, len + 1);
	} else {
		dstr_ensure_capacity(dst, len + 1);
		memcpy(dst->array, array, len + 1);
	}
	dst->len = len;
}

void dstr_ncopy(struct dstr *dst, const char *array, size_t len)
{
	// The new block is filled before the old one goes, so array may lie inside dst.
	char *copy = NULL;
	if (len && array)
		copy = bstrdup_n(array, len);
	dstr_free(dst);
	if (copy) {
		dst->array = copy;
		dst->len = len;
		dst->capacity = len + 1;
	}
}

void dstr_ncopy_dstr(struct dstr *dst, const struct dstr *str, size_t len)
{
	dstr_ncopy(dst, str->array, len < str->len ? len : str->len);
}

void dstr_copy_strref(struct dstr *dst, const struct strref *ref)
{
	const strref_view *view = view_of(ref);
	dstr_ncopy(dst, view->array, view->len);
}

void dstr_init_copy_strref(struct dstr *dst, const struct strref *ref)
{
	dstr_init(dst);
	dstr_copy_strref(dst, ref);
}

void dstr_ncat(struct dstr *dst, const char *array, size_t len)
{
	if (!array || !*array || !len)
		return;

	const size_t new_len = dst->len + len;
	if (points_into(dst, array)) {
		const size_t offset = (size_t)(array - dst->array);
		dstr_ensure_capacity(dst, new_len + 1);
		array = dst->array + offset;
	} else {
		dstr_ensure_capacity(dst, new_len + 1);
	}
	memmove(dst->array + dst->len, array, len);
	dst->len = new_len;
	dst->array[new_len] = 0;
}

void dstr_ncat_dstr(struct dstr *dst, const struct dstr *str, size_t len)
{
	if (!str->array || !*str->array || !len)
		return;
	dstr_ncat(dst, str->array, len < str->len ? len : str->len);
}

void dstr_cat_dstr(struct dstr *dst, const struct dstr *str)
{
	if (!str->len)
		return;
	dstr_ncat(dst, str->array, str->len);
}

void dstr_cat_strref(struct dstr *dst, const struct strref *ref)
{
	const strref_view *view = view_of(ref);
	dstr_ncat(dst, view->array, view->len);
}

namespace {

// Opens a gap of len bytes at idx and copies bytes into it; bytes must not lie in dst.
void insert_bytes(struct dstr *dst, size_t idx, const char *bytes, size_t len)
{
	const size_t new_len = dst->len + len;
	dstr_ensure_capacity(dst, new_len + 1);
	memmove(dst->array + idx + len, dst->array + idx, dst->len - idx + 1);
	memcpy(dst->array + idx, bytes, len);
	dst->len = new_len;
}

void insert_checked(struct dstr *dst, size_t idx, const char *array, size_t len,
		    const char *func)
{
	if (!array || !*array || !len)
		return;
	if (!index_in_range(func, idx, 0, dst->len))
		return;
	if (idx == dst->len) {
		dstr_ncat(dst, array, len);
		return;
	}
	if (points_into(dst, array)) {
		char *copy = bstrdup_n(array, len);
		insert_bytes(dst, idx, copy, len);
		bfree(copy);
	} else {
		insert_bytes(dst, idx, array, len);
	}
}

} // namespace

void dstr_insert(struct dstr *dst, size_t idx, const char *array)
{
	insert_checked(dst, idx, array, array ? strlen(array) : 0, "dstr_insert");
}

void dstr_insert_dstr(struct dstr *dst, size_t idx, const struct dstr *str)
{
	insert_checked(dst, idx, str->array, str->len, "dstr_insert_dstr");
}

void dstr_insert_ch(struct dstr *dst, size_t idx, char ch)
{
	if (!index_in_range("dstr_insert_ch", idx, 0, dst->len))
		return;
	if (idx == dst->len) {
		dstr_cat_ch(dst, ch);
		return;
	}
	dstr_ensure_capacity(dst, dst->len + 2);
	memmove(dst->array + idx + 1, dst->array + idx, dst->len - idx + 1);
	dst->array[idx] = ch;
	dst->len++;
}

void dstr_remove(struct dstr *dst, size_t idx, size_t count)
{
	if (!count)
		return;
	if (count == dst->len) {
		dstr_free(dst);
		return;
	}
	if (!index_in_range("dstr_remove", idx, count, dst->len))
		return;

	const size_t end = idx + count;
	if (end == dst->len)
		dst->array[idx] = 0;
	else
		memmove(dst->array + idx, dst->array + end, dst->len - end + 1);
	dst->len -= count;
}

void dstr_left(struct dstr *dst, const struct dstr *str, size_t pos)
{
	if (!index_in_range("dstr_left", 0, pos, str->len))
		return;
	if (dst == str)
		dstr_resize(dst, pos);
	else
		dstr_ncopy(dst, str->array, pos);
}

void dstr_right(struct dstr *dst, const struct dstr *str, size_t pos)
{
	if (!index_in_range("dstr_right", pos, 0, str->len))
		return;
	// dstr_ncopy builds the new block before releasing the old one, so dst may be str.
	dstr_ncopy(dst, str->array ? str->array + pos : NULL, str->len - pos);
}

void dstr_mid(struct dstr *dst, const struct dstr *str, size_t start, size_t count)
{
	if (!index_in_range("dstr_mid", start, count, str->len))
		return;
	dstr_ncopy(dst, str->array ? str->array + start : NULL, count);
}

namespace {

// Puts replace (rlen bytes) over the flen bytes of a match at pos, moving the rest of
// the text with its terminator; returns the place right after the replacement.
char *splice(char *pos, size_t flen, const char *replace, size_t rlen)
{
	char *rest = pos + flen;
	const size_t rest_len = strlen(rest);
	if (rest_len)
		memmove(pos + rlen, rest, rest_len + 1);
	else
		pos[rlen] = 0;
	memcpy(pos, replace, rlen);
	return pos + rlen;
}

void replace_all(struct dstr *dst, const char *find, size_t flen, const char *replace,
		 size_t rlen)
{
	if (rlen == flen) {
		for (char *pos = dst->array; (pos = strstr(pos, find)) != NULL; pos += rlen)
			memcpy(pos, replace, rlen);
		return;
	}

	if (rlen < flen) {
		size_t count = 0;
		for (char *pos = dst->array; (pos = strstr(pos, find)) != NULL; count++)
			pos = splice(pos, flen, replace, rlen);
		dst->len -= (flen - rlen) * count;
		return;
	}

	size_t count = 0;
	for (const char *pos = dst->array; (pos = strstr(pos, find)) != NULL; pos += flen)
		count++;
	if (!count)
		return;

	dst->len += (rlen - flen) * count;
	dstr_ensure_capacity(dst, dst->len + 1);
	for (char *pos = dst->array; (pos = strstr(pos, find)) != NULL;)
		pos = splice(pos, flen, replace, rlen);
}

} // namespace

void dstr_replace(struct dstr *dst, const char *find, const char *replace)
{
	if (!find || !*find || dstr_is_empty(dst))
		return;
	if (!replace)
		replace = "";

	const size_t flen = strlen(find);
	const size_t rlen = strlen(replace);

	// Texts taken from this string's own block would change under the edit, or move
	// with the block: work from copies of them.
	char *own_find = points_into(dst, find) ? bstrdup_n(find, flen) : NULL;
	char *own_replace = points_into(dst, replace) ? bstrdup_n(replace, rlen) : NULL;
	if (own_find)
		find = own_find;
	if (own_replace)
		replace = own_replace;

	replace_all(dst, find, flen, replace, rlen);
	if (!dst->len)
		dstr_free(dst);

	bfree(own_find);
	bfree(own_replace);
}

void dstr_depad(struct dstr *dst)
{
	if (!dst->array)
		return;
	strdepad(dst->array);
	dst->len = strlen(dst->array);
	if (!dst->len)
		dstr_free(dst);
}

/* ---- formatting ---- */

namespace {

// Bytes the formatted text needs; a formatter that cannot tell gets a generous guess.
size_t measure_format(const char *format, va_list args)
{
	va_list copy;
	va_copy(copy, args);
	int needed = vsnprintf(NULL, 0, format, copy);
	va_end(copy);
	return needed < 0 ? 4095 : (size_t)needed;
}

// Formats into scratch storage, then copies the text into dst (replacing its text, or
// after it when appending). An argument may point into dst's own block, so that block
// must stay untouched until the formatter has read every argument.
void format_into(struct dstr *dst, bool append, const char *format, va_list args)
{
	const size_t needed = measure_format(format, args);
	char small[512];
	char *buf = needed < sizeof(small) ? small : (char *)bmalloc(needed + 1);

	va_list copy;
	va_copy(copy, args);
	int written = vsnprintf(buf, needed + 1, format, copy);
	va_end(copy);
	buf[needed] = 0;
	size_t len = written < 0 ? strlen(buf) : (size_t)written;
	// A formatter that wrote more than it could store reports the full length.
	if (len > needed)
		len = strlen(buf);

	const size_t start = append ? dst->len : 0;
	dstr_ensure_capacity(dst, start + len + 1);
	memcpy(dst->array + start, buf, len);
	dst->array[start + len] = 0;
	dst->len = start + len;
	if (buf != small)
		bfree(buf);

	if (!dst->array[0])
		dstr_free(dst);
}

} // namespace

void dstr_vprintf(struct dstr *dst, const char *format, va_list args)
{
	if (!format) {
		dstr_free(dst);
		return;
	}
	format_into(dst, false, format, args);
}

void dstr_printf(struct dstr *dst, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	dstr_vprintf(dst, format, args);
	va_end(args);
}

void dstr_vcatf(struct dstr *dst, const char *format, va_list args)
{
	if (!format)
		return;
	format_into(dst, true, format, args);
}

void dstr_catf(struct dstr *dst, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	dstr_vcatf(dst, format, args);
	va_end(args);
}

void dstr_safe_printf(struct dstr *dst, const char *format, const char *val1, const char *val2,
		      const char *val3, const char *val4)
{
	dstr_copy(dst, format);
	if (val1)
		dstr_replace(dst, "$1", val1);
	if (val2)
		dstr_replace(dst, "$2", val2);
	if (val3)
		dstr_replace(dst, "$3", val3);
	if (val4)
		dstr_replace(dst, "$4", val4);
}

/* ---- case and encodings ---- */

void dstr_to_lower(struct dstr *str)
{
	change_case(str, false);
}

void dstr_to_upper(struct dstr *str)
{
	change_case(str, true);
}

void dstr_from_wcs(struct dstr *dst, const wchar_t *wstr)
{
	const size_t needed = os_wcs_to_utf8(wstr, 0, NULL, 0);
	if (!needed) {
		dstr_free(dst);
		return;
	}
	dstr_ensure_capacity(dst, needed + 1);
	dst->len = os_wcs_to_utf8(wstr, 0, dst->array, needed + 1);
	if (!dst->len)
		dstr_free(dst);
}

wchar_t *dstr_to_wcs(const struct dstr *str)
{
	if (!str->array)
		return NULL;
	wchar_t *wide = NULL;
	os_utf8_to_wcs_ptr(str->array, str->len, &wide);
	return wide;
}

void dstr_from_mbs(struct dstr *dst, const char *mbs)
{
	dstr_free(dst);
	char *utf8 = NULL;
	dst->len = os_mbs_to_utf8_ptr(mbs, 0, &utf8);
	if (!dst->len) {
		bfree(utf8);
		dst->len = 0;
		return;
	}
	// The block was sized by the converter, not by the growth rule; the next growth
	// reallocates it.
	dst->array = utf8;
}

char *dstr_to_mbs(const struct dstr *str)
{
	if (!str->array)
		return NULL;
	char *mbs = NULL;
	os_utf8_to_mbs_ptr(str->array, str->len, &mbs);
	return mbs;
}
