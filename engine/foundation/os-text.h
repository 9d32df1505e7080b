#pragma once
// Conversions between UTF-8 (the engine's text), UTF-16 (Windows calls) and the runtime
// locale's multibyte code page, and number text that ignores the locale.
//
// In every conversion a len of 0 means "up to the terminator".
//
// Buffer forms (dst, dst_size): a null dst returns the units the result needs (without
// terminator) and writes nothing; dst_size 0 returns 0 and writes nothing; otherwise at
// most dst_size - 1 units are written plus a terminator and the count is returned. A
// UTF-8/UTF-16 result that does not fit, or a failed conversion, gives 0 and an empty
// string; the multibyte forms cut a result that does not fit.
//
// _ptr forms store a new bmalloc string (free with bfree) through the out-pointer and
// return its length in units; a null input stores null and returns 0, an empty input
// stores an allocated empty string.

#include <wchar.h>
#include "c-defs.h"

KIV_C_BEGIN

/* UTF-8 to UTF-16; a leading UTF-8 byte-order mark is skipped, invalid sequences are
 * replaced by U+FFFD. */
KIV_EXPORT size_t os_utf8_to_wcs(const char *str, size_t len, wchar_t *dst, size_t dst_size);
KIV_EXPORT size_t os_utf8_to_wcs_ptr(const char *str, size_t len, wchar_t **pstr);

/* UTF-16 to UTF-8. */
KIV_EXPORT size_t os_wcs_to_utf8(const wchar_t *str, size_t len, char *dst, size_t dst_size);
KIV_EXPORT size_t os_wcs_to_utf8_ptr(const wchar_t *str, size_t len, char **pstr);

/* Locale multibyte to UTF-16 and back (mbstowcs / wcstombs); len is ignored and the
 * whole string is converted. */
KIV_EXPORT size_t os_mbs_to_wcs(const char *str, size_t len, wchar_t *dst, size_t dst_size);
KIV_EXPORT size_t os_mbs_to_wcs_ptr(const char *str, size_t len, wchar_t **pstr);
KIV_EXPORT size_t os_wcs_to_mbs(const wchar_t *str, size_t len, char *dst, size_t dst_size);
KIV_EXPORT size_t os_wcs_to_mbs_ptr(const wchar_t *str, size_t len, char **pstr);

/* Locale multibyte to UTF-8; returns the UTF-8 byte count. */
KIV_EXPORT size_t os_mbs_to_utf8_ptr(const char *str, size_t len, char **pstr);
/* UTF-8 to locale multibyte; returns the multibyte byte count. */
KIV_EXPORT size_t os_utf8_to_mbs_ptr(const char *str, size_t len, char **pstr);

/* Writes value as "%.17g" with "." as decimal point, ".0" added to whole numbers and the
 * exponent without "+" or leading zeros. Returns the length written, or -1 when the
 * text does not fit in size bytes. */
KIV_EXPORT int os_dtostr(double value, char *dst, size_t size);
/* Parses a number written with "." as decimal point, whatever the locale. */
KIV_EXPORT double os_strtod(const char *str);

KIV_C_END
