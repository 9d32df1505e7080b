#pragma once
// Display strings of a locale, read from UTF-8 files of key=value lines.

#include "c-defs.h"

KIV_C_BEGIN

typedef struct text_lookup text_lookup;

/* New table filled from the file at path; null when the file is unreadable or empty. */
KIV_EXPORT text_lookup *text_lookup_create(const char *path);
/* Adds the entries of the file at path, replacing equal keys; false when the file is
 * unreadable or empty (the table is then unchanged). */
KIV_EXPORT bool text_lookup_add(text_lookup *lookup, const char *path);
/* Stores the value of key in *out (owned by the table) and returns true; false when absent. */
KIV_EXPORT bool text_lookup_getstr(text_lookup *lookup, const char *key, const char **out);
/* Frees the table and every entry; null is ignored. */
KIV_EXPORT void text_lookup_destroy(text_lookup *lookup);

KIV_C_END
