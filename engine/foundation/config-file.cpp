/*
 * Keeps settings as text in two layers of named sections, user values and defaults, and converts
 * them to numbers and booleans on each read. Files and strings are parsed into a layer; reads try
 * the user layer first and fall back to the defaults, and saving writes the user layer alone. Both
 * layers use the same table, which pairs a hash index for lookups with a list that keeps the order
 * of insertion. Getters and setters take the config's mutex around their table work, and it is
 * recursive because the safe save calls the plain save while holding it.
 */
#include "config-file.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base.h"
#include "bmem.h"
#include "mutex-guard.h"
#include "dstr.h"
#include "lexer.h"
#include "os-file.h"
#include "os-text.h"

// These three must be defined before uthash.h is included, because the header picks up its hash
// function and allocator from them. The index memory then comes from bmalloc and bfree like the
// records themselves.
#define HASH_FUNCTION HASH_SFH
#define uthash_malloc(size) bmalloc(size)
#define uthash_free(ptr, size) bfree(ptr)
#include <uthash.h>
#include <utlist.h>

namespace {

/* Records of one table keyed by name. Every record sits in the insertion-order list
 * (walks, saves, indexes); the hash index holds only the latest record of each name,
 * so that a name read twice from a file always resolves to the later record, however
 * the hash buckets have been rearranged. */
template <typename T> struct named_table {
	// Head of the hash, null while the table is empty. Its keys point at the records' own name
	// strings, so a name must not be freed or changed while its record is indexed.
	T *index;
	// Head of the order list. As in any utlist list, its order_prev is the tail.
	T *first;
	// Counts list records, so two records of one name count as two.
	size_t count;
};

template <typename T> T *table_find(const named_table<T> &table, const char *name)
{
	T *found = nullptr;
	HASH_FIND(hh, table.index, name, strlen(name), found);
	return found;
}

template <typename T> void table_append(named_table<T> &table, T *record)
{
	// The older record leaves the index but stays in the list. After reading x=1 and then x=2,
	// lookups give 2, while a save still writes both lines.
	T *older = table_find(table, record->name);
	if (older)
		HASH_DELETE(hh, table.index, older);
	HASH_ADD_KEYPTR(hh, table.index, record->name, strlen(record->name), record);
	DL_APPEND2(table.first, record, order_prev, order_next);
	table.count++;
}

/* Takes an indexed record out; an earlier record of the same name becomes the one
 * that lookups reach. */
template <typename T> void table_unlink(named_table<T> &table, T *record)
{
	// The record must be the indexed one of its name, as table_find returns it; one shadowed by a
	// later record is not in the hash.
	HASH_DELETE(hh, table.index, record);
	DL_DELETE2(table.first, record, order_prev, order_next);
	table.count--;

	if (!table.first)
		return;
	// Starts at the tail and goes backwards, so the latest of the remaining namesakes is indexed.
	// With x=1, x=2, x=3 and the last one removed, x=2 is found first.
	for (T *earlier = table.first->order_prev;; earlier = earlier->order_prev) {
		if (strcmp(earlier->name, record->name) == 0) {
			HASH_ADD_KEYPTR(hh, table.index, earlier->name, strlen(earlier->name), earlier);
			return;
		}
		// The head's order_prev leads round to the tail, so the walk has to stop here by itself.
		if (earlier == table.first)
			return;
	}
}

} // namespace

// One name and its value, both owned. The value is kept unescaped, as the getters return it.
struct config_item {
	char *name;
	char *value;
	UT_hash_handle hh;
	config_item *order_prev;
	config_item *order_next;
};

// A named group of items. It is itself a record of the layer's table, hence the same hh,
// order_prev and order_next fields as an item.
struct config_section {
	char *name;
	named_table<config_item> items;
	UT_hash_handle hh;
	config_section *order_prev;
	config_section *order_next;
};

typedef named_table<config_section> config_layer;

// path is null for a config made from a string, and saving then gives CONFIG_ERROR.
struct config_file {
	char *path;
	config_layer user;
	config_layer defaults;
	pthread_mutex_t mutex;
};

namespace {


void item_free(config_item *item)
{
	bfree(item->name);
	bfree(item->value);
	bfree(item);
}

void section_free(config_section *section)
{
	// The index goes first: uthash reaches its table through the head record, so the items must
	// still be alive here.
	HASH_CLEAR(hh, section->items.index);
	config_item *item, *tmp;
	// The safe form fetches the next record before the current one is freed.
	DL_FOREACH_SAFE2(section->items.first, item, tmp, order_next)
		item_free(item);
	bfree(section->name);
	bfree(section);
}

void layer_free(config_layer &layer)
{
	HASH_CLEAR(hh, layer.index);
	config_section *section, *tmp;
	DL_FOREACH_SAFE2(layer.first, section, tmp, order_next)
		section_free(section);
	layer.first = nullptr;
	layer.count = 0;
}

config_file *config_new(const char *path)
{
	// The zeroed block is what makes both layers valid empty tables; no other set-up is done for
	// them.
	config_file *config = (config_file *)bzalloc(sizeof(config_file));

	// Recursive, since config_save_safe holds the lock while config_save takes it again.
	if (!init_recursive_mutex(&config->mutex)) {
		bfree(config);
		return nullptr;
	}

	config->path = bstrdup(path);
	return config;
}

/* ------------------------------------------------------------------------- */
/* Parsing */

const char *line_end(const char *pos)
{
	while (*pos && !is_newline(*pos))
		pos++;
	return pos;
}

/* Moves the lexer past the next line break, or to the end of the text. */
void skip_line(lexer *lex)
{
	const char *pos = line_end(lex->offset);
	lex->offset = pos + newline_size(pos);
}

char *unescape_value(const char *start, const char *end)
{
	// Unescaping only ever shortens the text, so the source length plus the terminator is enough.
	char *value = (char *)bmalloc((size_t)(end - start) + 1);
	char *out = value;
	for (const char *in = start; in < end; in++) {
		// Only \\, \r and \n are escapes. Another pair such as \t keeps both its characters, and
		// so does a backslash that ends the value. The value \\n gives a backslash and an n, since
		// the first pair is consumed before the n is looked at.
		if (in[0] == '\\' && in + 1 < end && (in[1] == '\\' || in[1] == 'r' || in[1] == 'n')) {
			in++;
			*out++ = *in == 'r' ? '\r' : *in == 'n' ? '\n' : '\\';
		} else {
			*out++ = *in;
		}
	}
	*out = 0;
	return value;
}

/* Reads item lines into section until a "[" or the end of the text. */
void parse_items(lexer *lex, config_section *section)
{
	base_token token;
	while (lexer_getbasetoken(lex, &token, PARSE_WHITESPACE)) {
		if (token.type == BASETOKEN_WHITESPACE)
			continue;

		const char *first = token.text.array;
		if (*first == '#') {
			skip_line(lex);
			continue;
		}
		if (*first == '[') {
			// Puts the bracket back, so that config_parse reads it as the start of the next
			// section.
			lex->offset = first;
			return;
		}

		const char *pos = first;
		// Stops at the first "=", so a=b=c gives the name "a" and the value "b=c". Blanks before
		// the name have been skipped, but those around the "=" are kept: "a = 1" gives the name "a
		// " and the value " 1".
		while (*pos && *pos != '=' && !is_newline(*pos))
			pos++;
		// A line without "=" that is followed by a line break makes no item.
		if (is_newline(*pos)) {
			lex->offset = pos;
			continue;
		}

		config_item *item = (config_item *)bzalloc(sizeof(config_item));
		item->name = bstrdup_n(first, (size_t)(pos - first));
		if (*pos == '=') {
			const char *value = pos + 1;
			pos = line_end(value);
			item->value = unescape_value(value, pos);
		} else {
			item->value = bstrdup("");
		}
		table_append(section->items, item);
		// Left on the line break, which the next round of the loop deals with.
		lex->offset = pos;
	}
}

/* Adds the sections of text, a bmalloc string taken over, to the layer. */
void config_parse(config_layer &layer, char *text)
{
	lexer lex;
	lexer_init(&lex);
	// The lexer owns the text from here, and lexer_free releases it at the end.
	lexer_start_move(&lex, text);

	base_token token;
	while (lexer_getbasetoken(&lex, &token, PARSE_WHITESPACE)) {
		if (token.type == BASETOKEN_WHITESPACE)
			continue;
		// Lines before the first section header belong to no section and are passed over.
		if (*token.text.array != '[') {
			skip_line(&lex);
			continue;
		}

		// The lexer has just taken the "[", so its offset is at the first character of the name.
		const char *name = lex.offset;
		const char *end = name;
		while (*end && *end != ']' && !is_newline(*end))
			end++;
		/* An empty section name ends the whole parse. */
		if (end == name)
			break;
		// A header without "]" takes the rest of its line as the name.
		lex.offset = *end == ']' ? end + 1 : end;

		config_section *section = (config_section *)bzalloc(sizeof(config_section));
		section->name = bstrdup_n(name, (size_t)(end - name));
		parse_items(&lex, section);
		// A repeated header makes a second section rather than adding to the first, and lookups
		// then reach only the later one. With [a] x=1 followed by [a] y=2, y is found and x is
		// not.
		table_append(layer, section);
	}

	lexer_free(&lex);
}

/* Reads the whole of an open file into the layer and closes the file. */
void config_parse_file(config_layer &layer, FILE *file)
{
	char *text = nullptr;
	// When no text comes back, the layer stays as it was.
	os_fread_utf8(file, &text);
	fclose(file);
	if (text)
		config_parse(layer, text);
}

/* ------------------------------------------------------------------------- */
/* Values */

config_item *layer_find_item(const config_layer &layer, const char *section, const char *name)
{
	// Only the indexed section is searched; an earlier section of the same name is not consulted.
	config_section *sec = table_find(layer, section);
	return sec ? table_find(sec->items, name) : nullptr;
}

const char *layer_value(const config_layer &layer, const char *section, const char *name)
{
	config_item *item = layer_find_item(layer, section, name);
	return item ? item->value : nullptr;
}

/* Stores value (handed over) under section and name in the layer. */
void layer_store(config_layer &layer, const char *section, const char *name, char *value)
{
	config_section *sec = table_find(layer, section);
	if (!sec) {
		sec = (config_section *)bzalloc(sizeof(config_section));
		sec->name = bstrdup(section);
		table_append(layer, sec);
	}

	config_item *item = table_find(sec->items, name);
	if (item) {
		// Replacing the value in place keeps the item's position in the saved file. The old string
		// is freed, so a pointer a getter returned for it is dead from here on.
		bfree(item->value);
		item->value = value;
		return;
	}
	item = (config_item *)bzalloc(sizeof(config_item));
	item->name = bstrdup(name);
	item->value = value;
	table_append(sec->items, item);
}

/* Checks the arguments every setter shares; false (and nothing stored) when they are bad. */
bool config_check_key(config_file *config, const char *section, const char *name, const char *func)
{
	if (!kiv_ptr_valid(config, func) || !kiv_ptr_valid(section, func) || !kiv_ptr_valid(name, func))
		return false;
	/* A "[]" header would end the parse of everything after it when the file is read back. */
	if (!*section) {
		// The name func is the public setter's, so the log shows which call was refused.
		blog(LOG_WARNING, "%s: empty section name", func);
		return false;
	}
	return true;
}

void config_set_user(config_file *config, const char *section, const char *name, char *value, const char *func)
{
	if (!config_check_key(config, section, name, func)) {
		// The setters build value before the key is checked, and this function owns it, so a
		// refused call has to free it here.
		bfree(value);
		return;
	}
	mutex_guard lock(&config->mutex);
	layer_store(config->user, section, name, value);
}

void config_set_both(config_file *config, const char *section, const char *name, char *value, const char *func)
{
	if (!config_check_key(config, section, name, func)) {
		bfree(value);
		return;
	}
	mutex_guard lock(&config->mutex);
	layer_store(config->defaults, section, name, value);
	// The user layer gets the default only where it has no value yet, so a user's own choice
	// survives. It needs a copy of its own because each layer frees its strings separately. With a
	// user value of 5, setting the default to 3 leaves reads at 5.
	if (!layer_find_item(config->user, section, name))
		layer_store(config->user, section, name, bstrdup(value));
}

const char *config_read(config_file *config, const char *section, const char *name)
{
	if (!config || !section || !name)
		return nullptr;

	mutex_guard lock(&config->mutex);
	// An empty user string is still a value and hides the default. The returned pointer belongs to
	// the layer: it lasts until that value is replaced or removed, or the config is closed.
	const char *value = layer_value(config->user, section, name);
	return value ? value : layer_value(config->defaults, section, name);
}

const char *config_read_default(config_file *config, const char *section, const char *name)
{
	if (!config || !section || !name)
		return nullptr;

	mutex_guard lock(&config->mutex);
	return layer_value(config->defaults, section, name);
}

int64_t text_to_int(const char *text)
{
	if (!text || !*text)
		return 0;
	// Only a leading lowercase "0x" selects hexadecimal: "0x1F" gives 31. Otherwise reading is
	// decimal and stops at the first character that does not fit, so "12px" gives 12 and "abc"
	// gives 0.
	if (text[0] == '0' && text[1] == 'x')
		return strtoll(text + 2, nullptr, 16);
	return strtoll(text, nullptr, 10);
}

uint64_t text_to_uint(const char *text)
{
	if (!text || !*text)
		return 0;
	// The same prefix rule as in text_to_int, over the unsigned range.
	if (text[0] == '0' && text[1] == 'x')
		return strtoull(text + 2, nullptr, 16);
	return strtoull(text, nullptr, 10);
}

bool text_to_bool(const char *text)
{
	if (!text || !*text)
		return false;
	// "true" counts in any letter case, as does a number other than zero: "1" and "0x2" are true,
	// while "0", "yes" and "on" are false.
	return astrcmpi(text, "true") == 0 || text_to_uint(text) != 0;
}

double text_to_double(const char *text)
{
	return text ? os_strtod(text) : 0.0;
}

char *int_to_text(int64_t value)
{
	// The longest result, -9223372036854775808, has 20 characters, so 32 bytes leave room to
	// spare.
	char text[32];
	snprintf(text, sizeof(text), "%lld", (long long)value);
	return bstrdup(text);
}

char *uint_to_text(uint64_t value)
{
	char text[32];
	snprintf(text, sizeof(text), "%llu", (unsigned long long)value);
	return bstrdup(text);
}

char *bool_to_text(bool value)
{
	return bstrdup(value ? "true" : "false");
}

/* Written with "." in every locale, so the getters read it back wherever it was saved. */
char *double_to_text(double value)
{
	char text[64];
	// A failed conversion is stored as zero, so the item always holds text that reads back as a
	// number.
	if (os_dtostr(value, text, sizeof(text)) < 0)
		strcpy(text, "0.0");
	return bstrdup(text);
}

/* ------------------------------------------------------------------------- */
/* Saving */

void append_escaped(dstr *out, const char *value)
{
	if (!value)
		return;
	for (const char *pos = value; *pos; pos++) {
		switch (*pos) {
		case '\\':
			dstr_cat(out, "\\\\");
			break;
		case '\r':
			dstr_cat(out, "\\r");
			break;
		case '\n':
			dstr_cat(out, "\\n");
			break;
		default:
			dstr_cat_ch(out, *pos);
		}
	}
}

void build_text(const config_layer &layer, dstr *out)
{
	config_section *section;
	// Written in list order, duplicates included, so reading the text back resolves each name to
	// the same record. Section A with x=1 and section B with y=2 come out as [A], x=1, a blank
	// line, [B], y=2.
	DL_FOREACH2(layer.first, section, order_next) {
		if (section != layer.first)
			dstr_cat_ch(out, '\n');
		dstr_cat_ch(out, '[');
		dstr_cat(out, section->name);
		dstr_cat(out, "]\n");

		config_item *item;
		DL_FOREACH2(section->items.first, item, order_next) {
			dstr_cat(out, item->name);
			dstr_cat_ch(out, '=');
			append_escaped(out, item->value);
			dstr_cat_ch(out, '\n');
		}
	}
}

/* Appends "." unless ext has one, then ext, to path. */
char *path_with_extension(const char *path, const char *ext)
{
	dstr result = {};
	// The extension is added to the full name and replaces nothing: "a.ini" with either "bak" or
	// ".bak" gives "a.ini.bak".
	dstr_copy(&result, path);
	if (*ext != '.')
		dstr_cat_ch(&result, '.');
	dstr_cat(&result, ext);
	return result.array;
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Opening and closing */

int config_open(config_file **out, const char *path, int mode)
{
	if (!out)
		return CONFIG_ERROR;

	*out = config_new(path);
	if (!*out)
		return CONFIG_ERROR;

	FILE *file = path ? os_fopen(path, "rb") : nullptr;
	if (file) {
		// config_parse_file also closes the file. No lock is needed, as the caller does not have
		// the config yet.
		config_parse_file((*out)->user, file);
		return CONFIG_SUCCESS;
	}

	/* Only a missing file is created: one that exists but cannot be read keeps its content. */
	if (mode == CONFIG_OPEN_ALWAYS && path && !os_file_exists(path)) {
		// Append mode creates the file but does not truncate one that has appeared since the
		// check.
		file = os_fopen(path, "ab");
		if (file) {
			fclose(file);
			return CONFIG_SUCCESS;
		}
	}

	// The config was already made, so it is closed and *out is null again on this failure.
	config_close(*out);
	*out = nullptr;
	return CONFIG_FILE_NOT_FOUND;
}

int config_open_string(config_file **out, const char *text)
{
	if (!out)
		return CONFIG_ERROR;

	*out = config_new(nullptr);
	if (!*out)
		return CONFIG_ERROR;

	// A copy is parsed because config_parse takes its text over. A null or empty text gives an
	// empty config and still succeeds.
	if (text && *text)
		config_parse((*out)->user, bstrdup(text));
	return CONFIG_SUCCESS;
}

int config_open_defaults(config_file *config, const char *path)
{
	if (!config)
		return CONFIG_ERROR;

	FILE *file = path ? os_fopen(path, "rb") : nullptr;
	if (!file)
		return CONFIG_FILE_NOT_FOUND;
	// Adds to the defaults already present; where a section name comes again, the newly read
	// section is the one found.
	config_parse_file(config->defaults, file);
	return CONFIG_SUCCESS;
}

config_file *config_create(const char *path)
{
	// Opening for writing empties an existing file, so the config starts without values and
	// matches what is on disk.
	FILE *file = path ? os_fopen(path, "wb") : nullptr;
	if (!file)
		return nullptr;
	fclose(file);
	return config_new(path);
}

void config_close(config_file *config)
{
	// The mutex is destroyed below, so no other thread may still be using the config when this is
	// called.
	if (!config)
		return;
	layer_free(config->user);
	layer_free(config->defaults);
	bfree(config->path);
	pthread_mutex_destroy(&config->mutex);
	bfree(config);
}

/* ------------------------------------------------------------------------- */
/* Saving */

int config_save(config_file *config)
{
	if (!config || !config->path)
		return CONFIG_ERROR;

	mutex_guard lock(&config->mutex);
	// This empties the file before anything is written, so a failure later on loses the old
	// content. config_save_safe avoids that by writing to another path.
	FILE *file = os_fopen(config->path, "wb");
	if (!file)
		return CONFIG_FILE_NOT_FOUND;

	dstr text = {};
	// Defaults from config_open_defaults are not saved. Those given through the config_set_default
	// functions are, because they are copied into the user layer.
	build_text(config->user, &text);

	static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
	bool written = fwrite(bom, 1, sizeof(bom), file) == sizeof(bom);
	// An empty user layer leaves just the byte order mark in the file.
	if (written && text.len)
		written = fwrite(text.array, 1, text.len, file) == text.len;
	/* Buffered bytes reach the disk only at the close; a failure there is a failed save too. */
	if (fclose(file) != 0)
		written = false;

	dstr_free(&text);
	return written ? CONFIG_SUCCESS : CONFIG_ERROR;
}

int config_save_safe(config_file *config, const char *temp_ext, const char *backup_ext)
{
	if (!temp_ext || !*temp_ext) {
		blog(LOG_ERROR, "config_save_safe: invalid temporary extension specified");
		return CONFIG_ERROR;
	}
	if (!config || !config->path)
		return CONFIG_ERROR;

	// Held until the file has been replaced, so that no other locked operation meets the temporary
	// path set below.
	mutex_guard lock(&config->mutex);

	char *target = config->path;
	char *temp_path = path_with_extension(target, temp_ext);

	// config_save writes to config->path, so the path is swapped for that one call and restored
	// before the result is looked at. The target is untouched until the temporary file is
	// complete.
	config->path = temp_path;
	int result = config_save(config);
	config->path = target;

	if (result != CONFIG_SUCCESS) {
		blog(LOG_ERROR, "config_save_safe: failed to write to %s", temp_path);
		bfree(temp_path);
		return result;
	}

	// Without a backup extension a null backup path is passed on.
	char *backup_path = backup_ext && *backup_ext ? path_with_extension(target, backup_ext) : nullptr;
	if (os_safe_replace(target, temp_path, backup_path) != 0)
		result = CONFIG_ERROR;

	bfree(temp_path);
	bfree(backup_path);
	return result;
}

/* ------------------------------------------------------------------------- */
/* Reading */

const char *config_get_string(config_file *config, const char *section, const char *name)
{
	// The string is still owned by the config, so the caller must not free it.
	return config_read(config, section, name);
}

int64_t config_get_int(config_file *config, const char *section, const char *name)
{
	// A missing value reads as 0, and so does text that is not a number; config_has_user_value and
	// config_has_default_value tell whether a value exists.
	return text_to_int(config_read(config, section, name));
}

uint64_t config_get_uint(config_file *config, const char *section, const char *name)
{
	return text_to_uint(config_read(config, section, name));
}

bool config_get_bool(config_file *config, const char *section, const char *name)
{
	return text_to_bool(config_read(config, section, name));
}

double config_get_double(config_file *config, const char *section, const char *name)
{
	return text_to_double(config_read(config, section, name));
}

const char *config_get_default_string(config_file *config, const char *section, const char *name)
{
	// Looks at the defaults alone, so the result is the same whether or not the user has changed
	// the value.
	return config_read_default(config, section, name);
}

int64_t config_get_default_int(config_file *config, const char *section, const char *name)
{
	return text_to_int(config_read_default(config, section, name));
}

uint64_t config_get_default_uint(config_file *config, const char *section, const char *name)
{
	return text_to_uint(config_read_default(config, section, name));
}

bool config_get_default_bool(config_file *config, const char *section, const char *name)
{
	return text_to_bool(config_read_default(config, section, name));
}

double config_get_default_double(config_file *config, const char *section, const char *name)
{
	return text_to_double(config_read_default(config, section, name));
}

bool config_has_user_value(config_file *config, const char *section, const char *name)
{
	if (!config || !section || !name)
		return false;
	mutex_guard lock(&config->mutex);
	// Also true for a value that a config_set_default function copied into the user layer, so it
	// does not prove that the user chose it.
	return layer_find_item(config->user, section, name) != nullptr;
}

bool config_has_default_value(config_file *config, const char *section, const char *name)
{
	if (!config || !section || !name)
		return false;
	mutex_guard lock(&config->mutex);
	return layer_find_item(config->defaults, section, name) != nullptr;
}

size_t config_num_sections(config_file *config)
{
	// Counts the user layer only, with repeated section names counted each time. This is the range
	// of indexes config_get_section accepts.
	return config ? config->user.count : 0;
}

const char *config_get_section(config_file *config, size_t idx)
{
	if (!config)
		return nullptr;

	mutex_guard lock(&config->mutex);
	config_section *section;
	DL_FOREACH2(config->user.first, section, order_next) {
		// Compares first and counts down afterwards: idx 1 becomes 0 at the first section and
		// matches at the second. An index past the last section gives null.
		if (idx-- == 0)
			return section->name;
	}
	return nullptr;
}

/* ------------------------------------------------------------------------- */
/* Writing */

void config_set_string(config_file *config, const char *section, const char *name, const char *value)
{
	// The copy is made before the old value is freed, so value may be the very pointer
	// config_get_string returned for this item. Null is stored as an empty string.
	config_set_user(config, section, name, bstrdup(value ? value : ""), "config_set_string");
}

void config_set_int(config_file *config, const char *section, const char *name, int64_t value)
{
	config_set_user(config, section, name, int_to_text(value), "config_set_int");
}

void config_set_uint(config_file *config, const char *section, const char *name, uint64_t value)
{
	config_set_user(config, section, name, uint_to_text(value), "config_set_uint");
}

void config_set_bool(config_file *config, const char *section, const char *name, bool value)
{
	config_set_user(config, section, name, bool_to_text(value), "config_set_bool");
}

void config_set_double(config_file *config, const char *section, const char *name, double value)
{
	// Stored as text like the rest, so config_get_string on this item returns the number's written
	// form.
	config_set_user(config, section, name, double_to_text(value), "config_set_double");
}

void config_set_default_string(config_file *config, const char *section, const char *name, const char *value)
{
	// Sets the default and, where the user layer has no such item, the user value too; the other
	// config_set_default functions work the same way.
	config_set_both(config, section, name, bstrdup(value ? value : ""), "config_set_default_string");
}

void config_set_default_int(config_file *config, const char *section, const char *name, int64_t value)
{
	config_set_both(config, section, name, int_to_text(value), "config_set_default_int");
}

void config_set_default_uint(config_file *config, const char *section, const char *name, uint64_t value)
{
	config_set_both(config, section, name, uint_to_text(value), "config_set_default_uint");
}

void config_set_default_bool(config_file *config, const char *section, const char *name, bool value)
{
	config_set_both(config, section, name, bool_to_text(value), "config_set_default_bool");
}

void config_set_default_double(config_file *config, const char *section, const char *name, double value)
{
	config_set_both(config, section, name, double_to_text(value), "config_set_default_double");
}

bool config_remove_value(config_file *config, const char *section, const char *name)
{
	if (!config || !section || !name)
		return false;

	mutex_guard lock(&config->mutex);
	// Only the user layer is touched, so later reads fall back to the default if there is one. The
	// section stays even when its last item goes, and is still counted and saved.
	config_section *sec = table_find(config->user, section);
	if (!sec)
		return false;
	config_item *item = table_find(sec->items, name);
	if (!item)
		return false;

	// Unlinking compares the item's name with the remaining ones, so the item may be freed only
	// afterwards.
	table_unlink(sec->items, item);
	item_free(item);
	return true;
}
