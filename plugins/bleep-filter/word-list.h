#pragma once
// The bleep filter's word list file: one word or phrase a line, UTF-8, "#" comments.

#include "foundation/c-defs.h"

KIV_C_BEGIN

#define WORD_LIST_MAX_ENTRIES 4096
#define WORD_LIST_MAX_ENTRY_BYTES 256

struct word_list {
	char **words;
	size_t count;
	bool loaded;
	uint64_t last_check_ns;
	int64_t mtime;
	int64_t size;
};

/* Empty list, not loaded, mtime and size -1. */
void word_list_init(struct word_list *list);
/* Reads and parses the file at path; false (list unchanged) when it cannot be read. */
bool word_list_load(struct word_list *list, const char *path);
/* At most every 2 s (engine time now, ns): rereads the file when its modification time or
 * size changed since the last read. True when the list was reread. */
bool word_list_reload_if_changed(struct word_list *list, const char *path, uint64_t now);
/* Frees the entries; not loaded, last_check_ns 0, mtime and size -1. */
void word_list_free(struct word_list *list);
/* True when an entry equals text byte for byte. */
bool word_list_contains(const struct word_list *list, const char *text);

KIV_C_END
