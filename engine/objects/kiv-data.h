#pragma once
// Settings data objects: ordered, named items holding a user, a default and an
// autoselect value of one type, nested objects and arrays of objects; reference counted.
//
// Getters that return an object, item or array return a new reference; text getters
// return text owned by the settings object, valid until that value changes or the object
// is released. Every function accepts null objects, items and arrays and then returns a
// neutral result; names must not be null. Only reference counts are thread-safe: one
// thread at a time may change a tree.

#include "foundation/c-defs.h"

struct vec2;
struct vec3;
struct vec4;
struct quat;

KIV_C_BEGIN

typedef struct kiv_data kiv_data_t;
typedef struct kiv_data_item kiv_data_item_t;
typedef struct kiv_data_array kiv_data_array_t;

enum kiv_data_type {
	KIV_DATA_NULL = 0,
	KIV_DATA_STRING = 1,
	KIV_DATA_NUMBER = 2,
	KIV_DATA_BOOLEAN = 3,
	KIV_DATA_OBJECT = 4,
	KIV_DATA_ARRAY = 5,
};

enum kiv_data_number_type {
	KIV_DATA_NUM_INVALID = 0,
	KIV_DATA_NUM_INT = 1,
	KIV_DATA_NUM_DOUBLE = 2,
};

struct media_frames_per_second {
	uint32_t numerator;
	uint32_t denominator;
};

/* ---- objects ---- */

/* New empty object with one reference. */
KIV_EXPORT kiv_data_t *kiv_data_create(void);
KIV_EXPORT void kiv_data_addref(kiv_data_t *data);
/* Drops a reference; the last one unlinks and releases every item and frees the object. */
KIV_EXPORT void kiv_data_release(kiv_data_t *data);
/* Copies the user values of apply_data into target (nested objects and arrays as fresh copies). */
KIV_EXPORT void kiv_data_apply(kiv_data_t *target, kiv_data_t *apply_data);
/* Removes the user value of every item. */
KIV_EXPORT void kiv_data_clear(kiv_data_t *data);
/* Unlinks the named item and drops the object's reference to it. */
KIV_EXPORT void kiv_data_erase(kiv_data_t *data, const char *name);
/* New object (one reference) holding the default values as user values. */
KIV_EXPORT kiv_data_t *kiv_data_get_defaults(kiv_data_t *data);
/* First item in insertion order, with a new reference, or null. */
KIV_EXPORT kiv_data_item_t *kiv_data_first(kiv_data_t *data);
/* The named item with a new reference, or null. */
KIV_EXPORT kiv_data_item_t *kiv_data_item_byname(kiv_data_t *data, const char *name);

KIV_EXPORT bool kiv_data_has_user_value(kiv_data_t *data, const char *name);
KIV_EXPORT bool kiv_data_has_default_value(kiv_data_t *data, const char *name);
KIV_EXPORT bool kiv_data_has_autoselect_value(kiv_data_t *data, const char *name);
KIV_EXPORT void kiv_data_unset_user_value(kiv_data_t *data, const char *name);
KIV_EXPORT void kiv_data_unset_default_value(kiv_data_t *data, const char *name);
KIV_EXPORT void kiv_data_unset_autoselect_value(kiv_data_t *data, const char *name);

/* ---- values, user layer (getters read the current value: user, else default, else autoselect) ---- */
KIV_EXPORT void kiv_data_set_string(kiv_data_t *data, const char *name, const char *val);
KIV_EXPORT void kiv_data_set_int(kiv_data_t *data, const char *name, long long val);
KIV_EXPORT void kiv_data_set_double(kiv_data_t *data, const char *name, double val);
KIV_EXPORT void kiv_data_set_bool(kiv_data_t *data, const char *name, bool val);
KIV_EXPORT void kiv_data_set_obj(kiv_data_t *data, const char *name, kiv_data_t *obj);
KIV_EXPORT void kiv_data_set_array(kiv_data_t *data, const char *name, kiv_data_array_t *array);
KIV_EXPORT void kiv_data_set_vec2(kiv_data_t *data, const char *name, const struct vec2 *val);
KIV_EXPORT void kiv_data_set_vec3(kiv_data_t *data, const char *name, const struct vec3 *val);
KIV_EXPORT void kiv_data_set_vec4(kiv_data_t *data, const char *name, const struct vec4 *val);
KIV_EXPORT void kiv_data_set_quat(kiv_data_t *data, const char *name, const struct quat *val);
KIV_EXPORT void kiv_data_set_frames_per_second(kiv_data_t *data, const char *name,
						struct media_frames_per_second fps, const char *option);
KIV_EXPORT const char *kiv_data_get_string(kiv_data_t *data, const char *name);
KIV_EXPORT long long kiv_data_get_int(kiv_data_t *data, const char *name);
KIV_EXPORT double kiv_data_get_double(kiv_data_t *data, const char *name);
KIV_EXPORT bool kiv_data_get_bool(kiv_data_t *data, const char *name);
KIV_EXPORT kiv_data_t *kiv_data_get_obj(kiv_data_t *data, const char *name);
KIV_EXPORT kiv_data_array_t *kiv_data_get_array(kiv_data_t *data, const char *name);
KIV_EXPORT void kiv_data_get_vec2(kiv_data_t *data, const char *name, struct vec2 *val);
KIV_EXPORT void kiv_data_get_vec3(kiv_data_t *data, const char *name, struct vec3 *val);
KIV_EXPORT void kiv_data_get_vec4(kiv_data_t *data, const char *name, struct vec4 *val);
KIV_EXPORT void kiv_data_get_quat(kiv_data_t *data, const char *name, struct quat *val);
KIV_EXPORT bool kiv_data_get_frames_per_second(kiv_data_t *data, const char *name,
						struct media_frames_per_second *fps, const char **option);

/* ---- values, default layer (setters do nothing on an item of another type) ---- */
KIV_EXPORT void kiv_data_set_default_string(kiv_data_t *data, const char *name, const char *val);
KIV_EXPORT void kiv_data_set_default_int(kiv_data_t *data, const char *name, long long val);
KIV_EXPORT void kiv_data_set_default_double(kiv_data_t *data, const char *name, double val);
KIV_EXPORT void kiv_data_set_default_bool(kiv_data_t *data, const char *name, bool val);
KIV_EXPORT void kiv_data_set_default_obj(kiv_data_t *data, const char *name, kiv_data_t *obj);
KIV_EXPORT void kiv_data_set_default_array(kiv_data_t *data, const char *name, kiv_data_array_t *array);
KIV_EXPORT void kiv_data_set_default_vec2(kiv_data_t *data, const char *name, const struct vec2 *val);
KIV_EXPORT void kiv_data_set_default_vec3(kiv_data_t *data, const char *name, const struct vec3 *val);
KIV_EXPORT void kiv_data_set_default_vec4(kiv_data_t *data, const char *name, const struct vec4 *val);
KIV_EXPORT void kiv_data_set_default_quat(kiv_data_t *data, const char *name, const struct quat *val);
KIV_EXPORT void kiv_data_set_default_frames_per_second(kiv_data_t *data, const char *name,
						struct media_frames_per_second fps, const char *option);
KIV_EXPORT const char *kiv_data_get_default_string(kiv_data_t *data, const char *name);
KIV_EXPORT long long kiv_data_get_default_int(kiv_data_t *data, const char *name);
KIV_EXPORT double kiv_data_get_default_double(kiv_data_t *data, const char *name);
KIV_EXPORT bool kiv_data_get_default_bool(kiv_data_t *data, const char *name);
KIV_EXPORT kiv_data_t *kiv_data_get_default_obj(kiv_data_t *data, const char *name);
KIV_EXPORT kiv_data_array_t *kiv_data_get_default_array(kiv_data_t *data, const char *name);
KIV_EXPORT void kiv_data_get_default_vec2(kiv_data_t *data, const char *name, struct vec2 *val);
KIV_EXPORT void kiv_data_get_default_vec3(kiv_data_t *data, const char *name, struct vec3 *val);
KIV_EXPORT void kiv_data_get_default_vec4(kiv_data_t *data, const char *name, struct vec4 *val);
KIV_EXPORT void kiv_data_get_default_quat(kiv_data_t *data, const char *name, struct quat *val);
KIV_EXPORT bool kiv_data_get_default_frames_per_second(kiv_data_t *data, const char *name,
						struct media_frames_per_second *fps, const char **option);

/* ---- values, autoselect layer ---- */
KIV_EXPORT void kiv_data_set_autoselect_string(kiv_data_t *data, const char *name, const char *val);
KIV_EXPORT void kiv_data_set_autoselect_int(kiv_data_t *data, const char *name, long long val);
KIV_EXPORT void kiv_data_set_autoselect_double(kiv_data_t *data, const char *name, double val);
KIV_EXPORT void kiv_data_set_autoselect_bool(kiv_data_t *data, const char *name, bool val);
KIV_EXPORT void kiv_data_set_autoselect_obj(kiv_data_t *data, const char *name, kiv_data_t *obj);
KIV_EXPORT void kiv_data_set_autoselect_array(kiv_data_t *data, const char *name, kiv_data_array_t *array);
KIV_EXPORT void kiv_data_set_autoselect_vec2(kiv_data_t *data, const char *name, const struct vec2 *val);
KIV_EXPORT void kiv_data_set_autoselect_vec3(kiv_data_t *data, const char *name, const struct vec3 *val);
KIV_EXPORT void kiv_data_set_autoselect_vec4(kiv_data_t *data, const char *name, const struct vec4 *val);
KIV_EXPORT void kiv_data_set_autoselect_quat(kiv_data_t *data, const char *name, const struct quat *val);
KIV_EXPORT void kiv_data_set_autoselect_frames_per_second(kiv_data_t *data, const char *name,
						struct media_frames_per_second fps, const char *option);
KIV_EXPORT const char *kiv_data_get_autoselect_string(kiv_data_t *data, const char *name);
KIV_EXPORT long long kiv_data_get_autoselect_int(kiv_data_t *data, const char *name);
KIV_EXPORT double kiv_data_get_autoselect_double(kiv_data_t *data, const char *name);
KIV_EXPORT bool kiv_data_get_autoselect_bool(kiv_data_t *data, const char *name);
KIV_EXPORT kiv_data_t *kiv_data_get_autoselect_obj(kiv_data_t *data, const char *name);
KIV_EXPORT kiv_data_array_t *kiv_data_get_autoselect_array(kiv_data_t *data, const char *name);
KIV_EXPORT void kiv_data_get_autoselect_vec2(kiv_data_t *data, const char *name, struct vec2 *val);
KIV_EXPORT void kiv_data_get_autoselect_vec3(kiv_data_t *data, const char *name, struct vec3 *val);
KIV_EXPORT void kiv_data_get_autoselect_vec4(kiv_data_t *data, const char *name, struct vec4 *val);
KIV_EXPORT void kiv_data_get_autoselect_quat(kiv_data_t *data, const char *name, struct quat *val);
KIV_EXPORT bool kiv_data_get_autoselect_frames_per_second(kiv_data_t *data, const char *name,
						struct media_frames_per_second *fps, const char **option);

/* New copy (bfree it) of the current string value: safe while another thread sets values. */
KIV_EXPORT char *kiv_data_get_string_copy(kiv_data_t *data, const char *name);

/* ---- items ---- */
/* Item setters take a pointer to the caller's item pointer: growing an item may move it. */

KIV_EXPORT const char *kiv_data_item_get_name(kiv_data_item_t *item);
KIV_EXPORT enum kiv_data_type kiv_data_item_gettype(kiv_data_item_t *item);
KIV_EXPORT enum kiv_data_number_type kiv_data_item_numtype(kiv_data_item_t *item);
KIV_EXPORT bool kiv_data_item_has_user_value(kiv_data_item_t *item);
KIV_EXPORT bool kiv_data_item_has_default_value(kiv_data_item_t *item);
KIV_EXPORT bool kiv_data_item_has_autoselect_value(kiv_data_item_t *item);
KIV_EXPORT void kiv_data_item_unset_user_value(kiv_data_item_t *item);
KIV_EXPORT void kiv_data_item_unset_default_value(kiv_data_item_t *item);
KIV_EXPORT void kiv_data_item_unset_autoselect_value(kiv_data_item_t *item);
KIV_EXPORT const char *kiv_data_item_get_string(kiv_data_item_t *item);
KIV_EXPORT long long kiv_data_item_get_int(kiv_data_item_t *item);
KIV_EXPORT double kiv_data_item_get_double(kiv_data_item_t *item);
KIV_EXPORT bool kiv_data_item_get_bool(kiv_data_item_t *item);
KIV_EXPORT kiv_data_t *kiv_data_item_get_obj(kiv_data_item_t *item);
KIV_EXPORT kiv_data_array_t *kiv_data_item_get_array(kiv_data_item_t *item);
KIV_EXPORT bool kiv_data_item_get_frames_per_second(kiv_data_item_t *item, struct media_frames_per_second *fps,
						const char **option);
KIV_EXPORT void kiv_data_item_set_string(kiv_data_item_t **item, const char *val);
KIV_EXPORT void kiv_data_item_set_int(kiv_data_item_t **item, long long val);
KIV_EXPORT void kiv_data_item_set_double(kiv_data_item_t **item, double val);
KIV_EXPORT void kiv_data_item_set_bool(kiv_data_item_t **item, bool val);
KIV_EXPORT void kiv_data_item_set_obj(kiv_data_item_t **item, kiv_data_t *obj);
KIV_EXPORT void kiv_data_item_set_array(kiv_data_item_t **item, kiv_data_array_t *array);
KIV_EXPORT void kiv_data_item_set_frames_per_second(kiv_data_item_t **item, struct media_frames_per_second fps,
						const char *option);
KIV_EXPORT const char *kiv_data_item_get_default_string(kiv_data_item_t *item);
KIV_EXPORT long long kiv_data_item_get_default_int(kiv_data_item_t *item);
KIV_EXPORT double kiv_data_item_get_default_double(kiv_data_item_t *item);
KIV_EXPORT bool kiv_data_item_get_default_bool(kiv_data_item_t *item);
KIV_EXPORT kiv_data_t *kiv_data_item_get_default_obj(kiv_data_item_t *item);
KIV_EXPORT kiv_data_array_t *kiv_data_item_get_default_array(kiv_data_item_t *item);
KIV_EXPORT bool kiv_data_item_get_default_frames_per_second(kiv_data_item_t *item, struct media_frames_per_second *fps,
						const char **option);
KIV_EXPORT void kiv_data_item_set_default_string(kiv_data_item_t **item, const char *val);
KIV_EXPORT void kiv_data_item_set_default_int(kiv_data_item_t **item, long long val);
KIV_EXPORT void kiv_data_item_set_default_double(kiv_data_item_t **item, double val);
KIV_EXPORT void kiv_data_item_set_default_bool(kiv_data_item_t **item, bool val);
KIV_EXPORT void kiv_data_item_set_default_obj(kiv_data_item_t **item, kiv_data_t *obj);
KIV_EXPORT void kiv_data_item_set_default_array(kiv_data_item_t **item, kiv_data_array_t *array);
KIV_EXPORT void kiv_data_item_set_default_frames_per_second(kiv_data_item_t **item, struct media_frames_per_second fps,
						const char *option);
KIV_EXPORT const char *kiv_data_item_get_autoselect_string(kiv_data_item_t *item);
KIV_EXPORT long long kiv_data_item_get_autoselect_int(kiv_data_item_t *item);
KIV_EXPORT double kiv_data_item_get_autoselect_double(kiv_data_item_t *item);
KIV_EXPORT bool kiv_data_item_get_autoselect_bool(kiv_data_item_t *item);
KIV_EXPORT kiv_data_t *kiv_data_item_get_autoselect_obj(kiv_data_item_t *item);
KIV_EXPORT kiv_data_array_t *kiv_data_item_get_autoselect_array(kiv_data_item_t *item);
KIV_EXPORT bool kiv_data_item_get_autoselect_frames_per_second(kiv_data_item_t *item, struct media_frames_per_second *fps,
						const char **option);
KIV_EXPORT void kiv_data_item_set_autoselect_string(kiv_data_item_t **item, const char *val);
KIV_EXPORT void kiv_data_item_set_autoselect_int(kiv_data_item_t **item, long long val);
KIV_EXPORT void kiv_data_item_set_autoselect_double(kiv_data_item_t **item, double val);
KIV_EXPORT void kiv_data_item_set_autoselect_bool(kiv_data_item_t **item, bool val);
KIV_EXPORT void kiv_data_item_set_autoselect_obj(kiv_data_item_t **item, kiv_data_t *obj);
KIV_EXPORT void kiv_data_item_set_autoselect_array(kiv_data_item_t **item, kiv_data_array_t *array);
KIV_EXPORT void kiv_data_item_set_autoselect_frames_per_second(kiv_data_item_t **item, struct media_frames_per_second fps,
						const char *option);

/* Moves to the next item (reference moved along); false and null at the end. */
KIV_EXPORT bool kiv_data_item_next(kiv_data_item_t **item);
/* Drops the caller's reference and clears the pointer. */
KIV_EXPORT void kiv_data_item_release(kiv_data_item_t **item);
/* Unlinks the item from its object, then drops the caller's reference. */
KIV_EXPORT void kiv_data_item_remove(kiv_data_item_t **item);

/* ---- arrays of objects ---- */

KIV_EXPORT kiv_data_array_t *kiv_data_array_create(void);
KIV_EXPORT void kiv_data_array_addref(kiv_data_array_t *array);
KIV_EXPORT void kiv_data_array_release(kiv_data_array_t *array);
KIV_EXPORT size_t kiv_data_array_count(kiv_data_array_t *array);
/* Element idx with a new reference; null when idx is not below the count. */
KIV_EXPORT kiv_data_t *kiv_data_array_item(kiv_data_array_t *array, size_t idx);
/* Appends obj (a reference is added); returns its index, 0 for null arguments. */
KIV_EXPORT size_t kiv_data_array_push_back(kiv_data_array_t *array, kiv_data_t *obj);
KIV_EXPORT void kiv_data_array_insert(kiv_data_array_t *array, size_t idx, kiv_data_t *obj);
KIV_EXPORT void kiv_data_array_erase(kiv_data_array_t *array, size_t idx);
KIV_EXPORT void kiv_data_array_enum(kiv_data_array_t *array, void (*cb)(kiv_data_t *data, void *param), void *param);
KIV_EXPORT void kiv_data_array_push_back_array(kiv_data_array_t *array, kiv_data_array_t *array2);

/* ---- JSON text and files ---- */

/* New object from JSON text (user values), or null when the text is not valid JSON. */
KIV_EXPORT kiv_data_t *kiv_data_create_from_json(const char *json_string);
KIV_EXPORT kiv_data_t *kiv_data_create_from_json_file(const char *json_file);
/* As above; a missing or broken file is replaced by its backup (path + backup_ext) when one exists. */
KIV_EXPORT kiv_data_t *kiv_data_create_from_json_file_safe(const char *json_file, const char *backup_ext);
/* Texts owned by the object, valid until its next serialisation or release. */
KIV_EXPORT const char *kiv_data_get_json(kiv_data_t *data);
KIV_EXPORT const char *kiv_data_get_json_pretty(kiv_data_t *data);
KIV_EXPORT const char *kiv_data_get_json_with_defaults(kiv_data_t *data);
KIV_EXPORT const char *kiv_data_get_json_pretty_with_defaults(kiv_data_t *data);
KIV_EXPORT const char *kiv_data_get_last_json(kiv_data_t *data);
KIV_EXPORT bool kiv_data_save_json(kiv_data_t *data, const char *file);
KIV_EXPORT bool kiv_data_save_json_safe(kiv_data_t *data, const char *file, const char *temp_ext, const char *backup_ext);
KIV_EXPORT bool kiv_data_save_json_pretty_safe(kiv_data_t *data, const char *file, const char *temp_ext,
					       const char *backup_ext);

KIV_C_END
