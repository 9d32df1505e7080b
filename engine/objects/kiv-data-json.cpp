/*
 * Converts settings objects to JSON text and back, and loads and saves them as files, using
 * jansson for the JSON itself. Writing builds a jansson tree by recursion through objects and
 * arrays, then stores the printed text in the settings object, which owns it until the next
 * conversion replaces it. Reading parses the text into a tree and fills a new settings object
 * through the public setters. The file functions are built on these two paths, and the safe loader
 * can fall back to a backup file.
 */
#include "objects/kiv-data.h"
#include "objects/kiv-data-internal.h"

#include <jansson.h>
#include <memory>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/dstr.h"
#include "foundation/os-file.h"

namespace {

struct json_deleter {
	void operator()(json_t *json) const { json_decref(json); }
};

json_t *object_to_json(kiv_data_t *data, bool with_defaults);

json_t *array_to_json(kiv_data_array_t *array, bool with_defaults)
{
	json_t *json = json_array();
	for (size_t i = 0, n = kiv_data_array_count(array); i < n; i++) {
		// The item comes with a reference that must be released after conversion, whereas
		// json_array_append_new takes over the new JSON value.
		kiv_data_t *element = kiv_data_array_item(array, i);
		json_array_append_new(json, object_to_json(element, with_defaults));
		kiv_data_release(element);
	}
	return json;
}

// Returns a new JSON value that the caller must hand on or release. Null means that there is
// nothing to write, and object_to_json then leaves the key out.
json_t *item_to_json(kiv_data_item_t *item, bool with_defaults)
{
	switch (kiv_data_item_gettype(item)) {
	case KIV_DATA_STRING:
		return json_string(kiv_data_item_get_string(item));
	case KIV_DATA_NUMBER:
		// Whole and real numbers are kept apart so that each reads back as its own kind: a real 3
		// is printed as 3.0 and parsed as a real again.
		if (kiv_data_item_numtype(item) == KIV_DATA_NUM_INT)
			return json_integer(kiv_data_item_get_int(item));
		return json_real(kiv_data_item_get_double(item));
	case KIV_DATA_BOOLEAN:
		return json_boolean(kiv_data_item_get_bool(item));
	case KIV_DATA_OBJECT: {
		kiv_data_t *obj = kiv_data_item_get_obj(item);
		// An object item that holds no object is written as JSON null, so its key is kept.
		json_t *json = obj ? object_to_json(obj, with_defaults) : json_null();
		kiv_data_release(obj);
		return json;
	}
	case KIV_DATA_ARRAY: {
		kiv_data_array_t *array = kiv_data_item_get_array(item);
		json_t *json = array_to_json(array, with_defaults);
		kiv_data_array_release(array);
		return json;
	}
	case KIV_DATA_NULL:
		break;
	}
	return nullptr;
}

json_t *object_to_json(kiv_data_t *data, bool with_defaults)
{
	// serialise already holds this lock for the top object. Taking it again works because the
	// mutex is recursive, and nested objects need their own lock here.
	kiv_data_guard guard(data);
	json_t *json = json_object();
	for (kiv_data_item_t *item = data->first_item; item; item = (kiv_data_item_t *)item->hh.next) {
		// A user_size of 0 means that no user value is set and only a default or autoselect value
		// exists. Such items are written only when defaults are asked for.
		if (!item->user_size && !with_defaults)
			continue;
		// A name or text that is not valid UTF-8 is refused by the library and left out.
		if (json_t *value = item_to_json(item, with_defaults))
			json_object_set_new(json, item->name, value);
	}
	return json;
}

const char *serialise(kiv_data_t *data, bool pretty, bool with_defaults)
{
	if (!data)
		return nullptr;

	kiv_data_guard guard(data);
	// The text of the previous conversion ends here, so a caller that needs a returned string
	// beyond the next conversion of the same object must copy it.
	bfree(data->last_json);
	data->last_json = nullptr;

	std::unique_ptr<json_t, json_deleter> root(object_to_json(data, with_defaults));
	const size_t flags = pretty ? (JSON_INDENT(4) | JSON_PRESERVE_ORDER) : (JSON_COMPACT | JSON_PRESERVE_ORDER);
	char *text = json_dumps(root.get(), flags);
	if (text) {
		// jansson allocates with the C runtime; the object hands out engine memory.
		data->last_json = bstrdup(text);
		free(text);
	}
	return data->last_json;
}

void json_to_object(kiv_data_t *data, json_t *json);

kiv_data_array_t *json_to_array(json_t *json)
{
	kiv_data_array_t *array = kiv_data_array_create();
	size_t index;
	json_t *element;
	json_array_foreach (json, index, element) {
		// Settings arrays take objects only, so other elements are dropped: [1, {"a": 2}, "x"]
		// becomes an array of one object.
		if (!json_is_object(element))
			continue;
		kiv_data_t *obj = kiv_data_create();
		json_to_object(obj, element);
		kiv_data_array_push_back(array, obj);
		kiv_data_release(obj);
	}
	return array;
}

void json_to_object(kiv_data_t *data, json_t *json)
{
	const char *key;
	json_t *value;
	json_object_foreach (json, key, value) {
		switch (json_typeof(value)) {
		case JSON_OBJECT: {
			kiv_data_t *obj = kiv_data_create();
			json_to_object(obj, value);
			kiv_data_set_obj(data, key, obj);
			// Pairs with the create above. The local reference has to go once the value has been
			// set, or the nested object would leak.
			kiv_data_release(obj);
			break;
		}
		case JSON_ARRAY: {
			kiv_data_array_t *array = json_to_array(value);
			kiv_data_set_array(data, key, array);
			kiv_data_array_release(array);
			break;
		}
		case JSON_STRING:
			kiv_data_set_string(data, key, json_string_value(value));
			break;
		case JSON_INTEGER:
			kiv_data_set_int(data, key, json_integer_value(value));
			break;
		case JSON_REAL:
			kiv_data_set_double(data, key, json_real_value(value));
			break;
		case JSON_TRUE:
			kiv_data_set_bool(data, key, true);
			break;
		case JSON_FALSE:
			kiv_data_set_bool(data, key, false);
			break;
		case JSON_NULL:
			kiv_data_set_obj(data, key, nullptr);
			break;
		}
	}
}

void make_sibling_path(struct dstr *out, const char *path, const char *ext)
{
	dstr_copy(out, path);
	// The dot is optional in ext: "bak" and ".bak" both turn "a.json" into "a.json.bak".
	if (*ext != '.')
		dstr_cat(out, ".");
	dstr_cat(out, ext);
}

} // namespace

kiv_data_t *kiv_data_create_from_json(const char *json_string)
{
	if (!json_string)
		return nullptr;

	kiv_data_t *data = kiv_data_create();
	json_error_t error;
	// A key that appears twice in one object makes the whole text fail to parse. So does a top
	// level that is neither object nor array.
	std::unique_ptr<json_t, json_deleter> root(json_loads(json_string, JSON_REJECT_DUPLICATES, &error));
	if (!root) {
		blog(LOG_ERROR, "kiv-data: [kiv_data_create_from_json] Failed reading json string (%d): %s", error.line,
		     error.text);
		kiv_data_release(data);
		return nullptr;
	}
	// A top-level array has no members and so yields an empty object.
	json_to_object(data, root.get());
	return data;
}

// Null covers both a file that could not be read and text that could not be parsed; only the
// second logs a JSON error here.
kiv_data_t *kiv_data_create_from_json_file(const char *json_file)
{
	char *text = os_quick_read_utf8_file(json_file);
	if (!text)
		return nullptr;
	kiv_data_t *data = kiv_data_create_from_json(text);
	bfree(text);
	return data;
}

kiv_data_t *kiv_data_create_from_json_file_safe(const char *json_file, const char *backup_ext)
{
	kiv_data_t *data = kiv_data_create_from_json_file(json_file);
	// Without a backup extension the first result is final, even when it is null.
	if (data || !backup_ext || !*backup_ext)
		return data;

	struct dstr backup_path = {};
	make_sibling_path(&backup_path, json_file, backup_ext);
	if (os_file_exists(backup_path.array)) {
		blog(LOG_WARNING, "kiv-data: [kiv_data_create_from_json_file_safe] attempting backup file");
		// The damaged or missing file is replaced by its backup.
		os_rename(backup_path.array, json_file);
		// Loads from the original path, since the rename has moved the backup there. No backup
		// remains under its own name until one is saved again.
		data = kiv_data_create_from_json_file(json_file);
	}
	dstr_free(&backup_path);
	return data;
}

const char *kiv_data_get_json(kiv_data_t *data)
{
	return serialise(data, false, false);
}

const char *kiv_data_get_json_pretty(kiv_data_t *data)
{
	return serialise(data, true, false);
}

const char *kiv_data_get_json_with_defaults(kiv_data_t *data)
{
	return serialise(data, false, true);
}

const char *kiv_data_get_json_pretty_with_defaults(kiv_data_t *data)
{
	return serialise(data, true, true);
}

const char *kiv_data_get_last_json(kiv_data_t *data)
{
	// Returns the text of the latest conversion without making a new one, so later changes are not
	// in it. It is null before the first conversion.
	return data ? data->last_json : nullptr;
}

bool kiv_data_save_json(kiv_data_t *data, const char *file)
{
	// The conversion also replaces the stored text that kiv_data_get_last_json returns. An object
	// without user values still gives "{}", so a file is written for it.
	const char *json = kiv_data_get_json(data);
	if (!json || !*json)
		return false;
	return os_quick_write_utf8_file(file, json, strlen(json), false);
}

// Works on text owned by the settings object and does not free it. Null or empty text returns
// false before the file is touched.
static bool save_json_safe(const char *json, const char *file, const char *temp_ext, const char *backup_ext)
{
	if (!json || !*json)
		return false;
	return os_quick_write_utf8_file_safe(file, json, strlen(json), false, temp_ext, backup_ext);
}

bool kiv_data_save_json_safe(kiv_data_t *data, const char *file, const char *temp_ext, const char *backup_ext)
{
	return save_json_safe(kiv_data_get_json(data), file, temp_ext, backup_ext);
}

bool kiv_data_save_json_pretty_safe(kiv_data_t *data, const char *file, const char *temp_ext,
				    const char *backup_ext)
{
	return save_json_safe(kiv_data_get_json_pretty(data), file, temp_ext, backup_ext);
}
