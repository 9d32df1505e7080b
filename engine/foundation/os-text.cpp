/*
 * Converts text between UTF-8, UTF-16 and the locale's multibyte encoding, and writes and parses
 * doubles with a point as decimal mark. The buffer converters share one contract: a null
 * destination measures, any other receives terminated text. convert_alloc relies on it to call a
 * converter twice, once for the size and once for the text. Multibyte and UTF-8 have no direct
 * route between them and pass through a temporary UTF-16 string. Nothing is stored between calls,
 * but the multibyte and number functions follow the process locale of the moment.
 */
#include "foundation/os-text.h"

#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <windows.h>

#include "foundation/bmem.h"

namespace {

constexpr char utf8_bom[] = "\xEF\xBB\xBF";

// The Win32 conversions count in int; longer inputs are refused rather than cut.
bool fits_int(size_t value)
{
	return value <= (size_t)INT_MAX;
}

// Writes an empty result where the caller gave room for one.
template <typename Char> size_t empty_result(Char *dst, size_t dst_size)
{
	if (dst && dst_size)
		dst[0] = 0;
	return 0;
}

// Asked anew on each call because setlocale can change the answer. Only the first byte of the mark
// is used, and a missing or empty one counts as a point.
char locale_decimal_point()
{
	const struct lconv *conv = localeconv();
	return (conv && conv->decimal_point && *conv->decimal_point) ? *conv->decimal_point : '.';
}

} // namespace

size_t os_utf8_to_wcs(const char *str, size_t len, wchar_t *dst, size_t dst_size)
{
	if (!str)
		return empty_result(dst, dst_size);
	if (!len)
		len = strlen(str);
	// Dropped before measuring as well as before writing, so both passes count the same units. An
	// input holding nothing but the mark ends with len 0 and gives the empty result.
	if (len >= 3 && memcmp(str, utf8_bom, 3) == 0) {
		str += 3;
		len -= 3;
	}
	if (!len || !fits_int(len))
		return empty_result(dst, dst_size);

	if (!dst) {
		int needed = MultiByteToWideChar(CP_UTF8, 0, str, (int)len, NULL, 0);
		return needed > 0 ? (size_t)needed : 0;
	}
	if (!dst_size)
		return 0;
	if (dst_size == 1)
		return empty_result(dst, dst_size);

	// Measured first: some systems write and count a cut result when the buffer is short,
	// and a cut result could end in half a surrogate pair.
	int needed = MultiByteToWideChar(CP_UTF8, 0, str, (int)len, NULL, 0);
	// One unit is kept for the terminator: with dst_size 4, three units fit and four give the
	// empty result.
	if (needed <= 0 || (size_t)needed > dst_size - 1)
		return empty_result(dst, dst_size);
	int written = MultiByteToWideChar(CP_UTF8, 0, str, (int)len, dst, needed);
	if (written <= 0)
		return empty_result(dst, dst_size);
	dst[written] = 0;
	return (size_t)written;
}

size_t os_wcs_to_utf8(const wchar_t *str, size_t len, char *dst, size_t dst_size)
{
	if (!str)
		return empty_result(dst, dst_size);
	if (!len)
		len = wcslen(str);
	if (!len || !fits_int(len))
		return empty_result(dst, dst_size);

	if (!dst) {
		int needed = WideCharToMultiByte(CP_UTF8, 0, str, (int)len, NULL, 0, NULL, NULL);
		return needed > 0 ? (size_t)needed : 0;
	}
	if (!dst_size)
		return 0;
	if (dst_size == 1)
		return empty_result(dst, dst_size);

	// Counted in bytes, not characters: the single unit U+20AC takes three bytes, so it needs a
	// dst_size of at least 4.
	int needed = WideCharToMultiByte(CP_UTF8, 0, str, (int)len, NULL, 0, NULL, NULL);
	if (needed <= 0 || (size_t)needed > dst_size - 1)
		return empty_result(dst, dst_size);
	int written = WideCharToMultiByte(CP_UTF8, 0, str, (int)len, dst, needed, NULL, NULL);
	if (written <= 0)
		return empty_result(dst, dst_size);
	dst[written] = 0;
	return (size_t)written;
}

size_t os_mbs_to_wcs(const char *str, size_t len, wchar_t *dst, size_t dst_size)
{
	(void)len;
	if (!str)
		return empty_result(dst, dst_size);

	if (!dst) {
		size_t needed = mbstowcs(NULL, str, 0);
		return needed == (size_t)-1 ? 0 : needed;
	}
	if (!dst_size)
		return 0;

	// mbstowcs adds no terminator when it fills its limit, so the last slot is held back: "abcdef"
	// with dst_size 4 stores "abc" and returns 3.
	size_t written = mbstowcs(dst, str, dst_size - 1);
	if (written == (size_t)-1)
		return empty_result(dst, dst_size);
	dst[written] = 0;
	return written;
}

size_t os_wcs_to_mbs(const wchar_t *str, size_t len, char *dst, size_t dst_size)
{
	(void)len;
	if (!str)
		return empty_result(dst, dst_size);

	if (!dst) {
		size_t needed = wcstombs(NULL, str, 0);
		return needed == (size_t)-1 ? 0 : needed;
	}
	if (!dst_size)
		return 0;

	size_t written = wcstombs(dst, str, dst_size - 1);
	if (written == (size_t)-1)
		return empty_result(dst, dst_size);
	dst[written] = 0;
	return written;
}

namespace {

// Measures, allocates exactly and converts; a result that cannot be produced leaves an
// allocated empty string so that a non-null input always gives a non-null result.
template <typename In, typename Out>
size_t convert_alloc(size_t (*convert)(const In *, size_t, Out *, size_t), const In *str,
		     size_t len, Out **pstr)
{
	if (!pstr)
		return 0;
	if (!str) {
		*pstr = NULL;
		return 0;
	}
	// The count leaves out the terminator, hence the + 1 in both the allocation and the limit. A
	// failed measurement gives 0, so the second call gets a one-unit buffer with room for the
	// terminator alone.
	size_t needed = convert(str, len, NULL, 0);
	Out *out = (Out *)bmalloc((needed + 1) * sizeof(Out));
	size_t written = convert(str, len, out, needed + 1);
	out[written] = 0;
	*pstr = out;
	return written;
}

} // namespace

size_t os_utf8_to_wcs_ptr(const char *str, size_t len, wchar_t **pstr)
{
	return convert_alloc(os_utf8_to_wcs, str, len, pstr);
}

size_t os_wcs_to_utf8_ptr(const wchar_t *str, size_t len, char **pstr)
{
	return convert_alloc(os_wcs_to_utf8, str, len, pstr);
}

size_t os_mbs_to_wcs_ptr(const char *str, size_t len, wchar_t **pstr)
{
	return convert_alloc(os_mbs_to_wcs, str, len, pstr);
}

size_t os_wcs_to_mbs_ptr(const wchar_t *str, size_t len, char **pstr)
{
	return convert_alloc(os_wcs_to_mbs, str, len, pstr);
}

size_t os_mbs_to_utf8_ptr(const char *str, size_t len, char **pstr)
{
	if (!pstr)
		return 0;
	wchar_t *wide = NULL;
	// A null str leaves wide null, which the second step turns into a null result; an empty str
	// gives an allocated empty one.
	os_mbs_to_wcs_ptr(str, len, &wide);
	size_t written = os_wcs_to_utf8_ptr(wide, 0, pstr);
	bfree(wide);
	return written;
}

size_t os_utf8_to_mbs_ptr(const char *str, size_t len, char **pstr)
{
	if (!pstr)
		return 0;
	wchar_t *wide = NULL;
	os_utf8_to_wcs_ptr(str, len, &wide);
	size_t written = os_wcs_to_mbs_ptr(wide, 0, pstr);
	bfree(wide);
	return written;
}

int os_dtostr(double value, char *dst, size_t size)
{
	if (!dst || !size)
		return -1;

	// 17 significant digits let an IEEE double survive being written and read back. A return of
	// size or more means the text was cut.
	int ret = snprintf(dst, size, "%.17g", value);
	if (ret < 0 || (size_t)ret >= size)
		return -1;
	size_t len = (size_t)ret;

	const char point = locale_decimal_point();
	if (point != '.') {
		char *found = strchr(dst, point);
		if (found)
			*found = '.';
	}

	// Marks whole numbers as floating point: 3 becomes 3.0, while 1e+20 already shows it by its
	// exponent.
	if (!strchr(dst, '.') && !strchr(dst, 'e')) {
		if (len + 3 >= size)
			return -1;
		dst[len++] = '.';
		dst[len++] = '0';
		dst[len] = 0;
	}

	char *exponent = strchr(dst, 'e');
	if (exponent) {
		// The plus sign is removed but a minus is stepped over and kept, so e+20 becomes e20 and
		// e-08 becomes e-8. The moves overlap and include the terminator.
		char *digits = exponent + 1;
		if (*digits == '+')
			memmove(digits, digits + 1, strlen(digits + 1) + 1);
		else if (*digits == '-')
			digits++;

		// Keep at least one digit so that the exponent stays a number.
		char *first = digits;
		while (first[0] == '0' && first[1] >= '0' && first[1] <= '9')
			first++;
		if (first != digits)
			memmove(digits, first, strlen(first) + 1);
		len = strlen(dst);
	}
	return (int)len;
}

double os_strtod(const char *str)
{
	if (!str)
		return 0.0;

	char buf[64];
	// A copy is needed because the point may be replaced; at most 63 characters take part in the
	// parse.
	strncpy(buf, str, sizeof(buf) - 1);
	buf[sizeof(buf) - 1] = 0;

	const char point = locale_decimal_point();
	// strtod expects the locale's mark: under a comma locale "1.5" must become "1,5", or parsing
	// would stop after the 1.
	if (point != '.') {
		char *found = strchr(buf, '.');
		if (found)
			*found = point;
	}
	return strtod(buf, NULL);
}
