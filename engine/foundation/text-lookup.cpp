#include "text-lookup.h"

#include <stdio.h>
#include <string.h>

#include "base.h"
#include "bmem.h"
#include "dstr.h"
#include "lexer.h"
#include "os-file.h"

#define HASH_FUNCTION HASH_SFH
#define uthash_malloc(size) bmalloc(size)
#define uthash_free(ptr, size) bfree(ptr)
#include <uthash.h>

struct text_lookup_item {
	char *key;
	char *value;
	UT_hash_handle hh;
};

struct text_lookup {
	text_lookup_item *items;
};

namespace {

void item_free(text_lookup_item *item)
{
	bfree(item->key);
	bfree(item->value);
	bfree(item);
}

bool is_token(const strref &token, char ch)
{
	return token.len == 1 && *token.array == ch;
}

/* A quoted string runs to the next unescaped quote or the end of its line; the token is
 * what lies between the quotes. */
void read_quoted(lexer *lex, const char *open_quote, strref *token)
{
	const char *start = open_quote + 1;
	const char *pos = start;
	while (*pos && *pos != '"' && *pos != '\n') {
		/* A backslash makes the next character ordinary, but never carries the string
		 * over its line break. */
		if (*pos == '\\' && pos[1] && pos[1] != '\n')
			pos++;
		pos++;
	}
	strref_set(token, start, (size_t)(pos - start));
	lex->offset = *pos == '"' ? pos + 1 : pos;
}

/* Next token of a locale file: one white-space character, "=", a quoted string, or a run
 * up to white space, "=" or "#". Comments are skipped up to their line feed. */
bool next_token(lexer *lex, strref *token)
{
	base_token base;
	for (;;) {
		if (!lexer_getbasetoken(lex, &base, PARSE_WHITESPACE))
			return false;

		const char *start = base.text.array;
		if (base.type == BASETOKEN_WHITESPACE || *start == '=') {
			strref_set(token, start, 1);
			lex->offset = start + 1;
			return true;
		}
		if (*start == '#') {
			const char *pos = start;
			while (*pos && *pos != '\n')
				pos++;
			lex->offset = pos;
			continue;
		}
		if (*start == '"') {
			read_quoted(lex, start, token);
			return true;
		}

		const char *pos = start;
		while (*pos && !is_whitespace(*pos) && *pos != '=' && *pos != '#')
			pos++;
		strref_set(token, start, (size_t)(pos - start));
		lex->offset = pos;
		return true;
	}
}

/* Drops tokens up to and including the next line feed; false when none is left. */
bool skip_to_next_line(lexer *lex)
{
	strref token;
	while (next_token(lex, &token)) {
		if (is_token(token, '\n'))
			return true;
	}
	return false;
}

char *unescape_value(const strref &value)
{
	dstr text = {};
	dstr_ncopy(&text, value.array, value.len);
	if (text.len) {
		dstr_replace(&text, "\\n", "\n");
		dstr_replace(&text, "\\t", "\t");
		dstr_replace(&text, "\\r", "\r");
		dstr_replace(&text, "\\\"", "\"");
	}
	return text.array ? text.array : bstrdup("");
}

void add_item(text_lookup *lookup, const strref &key, const strref &value)
{
	text_lookup_item *item = (text_lookup_item *)bzalloc(sizeof(text_lookup_item));
	item->key = bstrdup_n(key.array, key.len);
	item->value = unescape_value(value);

	text_lookup_item *old = nullptr;
	HASH_FIND(hh, lookup->items, item->key, strlen(item->key), old);
	if (old)
		HASH_DELETE(hh, lookup->items, old);
	HASH_ADD_KEYPTR(hh, lookup->items, item->key, strlen(item->key), item);
	if (old)
		item_free(old);
}

void parse_text(text_lookup *lookup, char *text)
{
	lexer lex;
	lexer_init(&lex);
	lexer_start_move(&lex, text);

	strref key, value;
	while (next_token(&lex, &key)) {
		if (is_token(key, '\n'))
			continue;

		bool skipped_equals = false;
		bool has_value = false;
		for (;;) {
			if (!next_token(&lex, &value))
				goto done;
			if (is_token(value, '\n'))
				break;
			if (is_token(value, '=') && !skipped_equals) {
				skipped_equals = true;
				continue;
			}
			has_value = true;
			break;
		}
		if (!has_value)
			continue;

		add_item(lookup, key, value);
		if (!skip_to_next_line(&lex))
			break;
	}

done:
	lexer_free(&lex);
}

} // namespace

text_lookup *text_lookup_create(const char *path)
{
	text_lookup *lookup = (text_lookup *)bzalloc(sizeof(text_lookup));
	if (!text_lookup_add(lookup, path)) {
		bfree(lookup);
		return nullptr;
	}
	return lookup;
}

bool text_lookup_add(text_lookup *lookup, const char *path)
{
	if (!kiv_ptr_valid(lookup, "text_lookup_add") || !kiv_ptr_valid(path, "text_lookup_add"))
		return false;

	FILE *file = os_fopen(path, "rb");
	if (!file)
		return false;
	char *text = nullptr;
	os_fread_utf8(file, &text);
	fclose(file);
	if (!text)
		return false;

	/* CR LF line ends then read like LF ones. */
	for (char *pos = text; *pos; pos++) {
		if (*pos == '\r')
			*pos = ' ';
	}

	parse_text(lookup, text);
	return true;
}

bool text_lookup_getstr(text_lookup *lookup, const char *key, const char **out)
{
	if (!lookup || !kiv_ptr_valid(key, "text_lookup_getstr") || !kiv_ptr_valid(out, "text_lookup_getstr"))
		return false;

	text_lookup_item *item = nullptr;
	HASH_FIND(hh, lookup->items, key, strlen(key), item);
	if (!item)
		return false;
	*out = item->value;
	return true;
}

void text_lookup_destroy(text_lookup *lookup)
{
	if (!lookup)
		return;

	text_lookup_item *item, *tmp;
	HASH_ITER(hh, lookup->items, item, tmp) {
		HASH_DELETE(hh, lookup->items, item);
		item_free(item);
	}
	bfree(lookup);
}
