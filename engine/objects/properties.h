/*
 * Declares the C interface through which a type builds a settings form and a front end walks it.
 * Code that describes a form creates a collection, adds entries to it and refines each returned
 * property with setters, list items or callbacks. A reader then starts at the first property,
 * steps through the rest, checks each one's type and calls the getters for that type. Both structs
 * are opaque, so access goes through these functions. Groups nest one collection inside another,
 * and when adding a group returns null the caller still owns the nested collection and has to
 * destroy it.
 */
#pragma once
// Settings forms: ordered, named, typed entries with display texts, limits, list items
// and callbacks. The engine stores what a type gives and hands it back; it draws nothing.
// Property names are unique across a whole tree of collections, groups included.

#include "foundation/c-defs.h"
#include "objects/kiv-data.h"

KIV_C_BEGIN

typedef struct kiv_properties kiv_properties_t;
typedef struct kiv_property kiv_property_t;

// Tells a reader which family of getters fits a property. The numbers are compiled into callers,
// so a new kind needs an unused number; renumbering an existing one would make already built
// callers misread it.
enum kiv_property_type {
	KIV_PROPERTY_INVALID = 0,
	KIV_PROPERTY_BOOL = 1,
	KIV_PROPERTY_INT = 2,
	KIV_PROPERTY_FLOAT = 3,
	KIV_PROPERTY_TEXT = 4,
	KIV_PROPERTY_PATH = 5,
	KIV_PROPERTY_LIST = 6,
	KIV_PROPERTY_COLOR = 7,
	KIV_PROPERTY_BUTTON = 8,
	KIV_PROPERTY_FONT = 9,
	KIV_PROPERTY_EDITABLE_LIST = 10,
	KIV_PROPERTY_FRAME_RATE = 11,
	KIV_PROPERTY_GROUP = 12,
	KIV_PROPERTY_COLOR_ALPHA = 13,
};

// The value kind shared by a list's items, fixed by the format argument of
// kiv_properties_add_list. It decides which add, insert and item getter functions fit the list,
// for example KIV_COMBO_FORMAT_FLOAT with kiv_property_list_add_float and
// kiv_property_list_item_float.
enum kiv_combo_format {
	KIV_COMBO_FORMAT_INVALID = 0,
	KIV_COMBO_FORMAT_INT = 1,
	KIV_COMBO_FORMAT_FLOAT = 2,
	KIV_COMBO_FORMAT_STRING = 3,
	KIV_COMBO_FORMAT_BOOL = 4,
};

enum kiv_combo_type {
	KIV_COMBO_TYPE_INVALID = 0,
	KIV_COMBO_TYPE_EDITABLE = 1,
	KIV_COMBO_TYPE_LIST = 2,
	KIV_COMBO_TYPE_RADIO = 3,
};

// No adder takes this as an argument: the plain and the _slider variants of the int and float
// adders stand for the two values, and kiv_property_int_type or kiv_property_float_type reports
// the value back.
enum kiv_number_type {
	KIV_NUMBER_SCROLLER = 0,
	KIV_NUMBER_SLIDER = 1,
};

// Passed as a plain int to kiv_properties_add_path, so the compiler does not reject a number
// outside this set.
enum kiv_path_type {
	KIV_PATH_FILE = 0,
	KIV_PATH_FILE_SAVE = 1,
	KIV_PATH_DIRECTORY = 2,
};

typedef bool (*kiv_property_clicked_t)(kiv_properties_t *props, kiv_property_t *property, void *data);
// Carries no private pointer, so a callback that needs context of its own has to use the second
// form, which receives priv as its first argument. The parameter lists differ, so one form must
// not be cast to the other.
typedef bool (*kiv_property_modified_t)(kiv_properties_t *props, kiv_property_t *property, kiv_data_t *settings);
typedef bool (*kiv_property_modified2_t)(void *priv, kiv_properties_t *props, kiv_property_t *property,
					 kiv_data_t *settings);

// Only declared here, which is enough for prototypes that pass or return it by value. Code that
// calls those functions needs the full definition from its own include.
struct media_frames_per_second;

/* ---- collections ---- */

KIV_EXPORT kiv_properties_t *kiv_properties_create(void);
// With a destroy function the collection takes over param and releases it when the parameter is
// replaced or the collection is destroyed. Pass a null destroy function when param belongs to
// someone else.
KIV_EXPORT kiv_properties_t *kiv_properties_create_param(void *param, void (*destroy)(void *param));
/* Destroys the previous parameter (when it has a destroy function), then stores both. */
KIV_EXPORT void kiv_properties_set_param(kiv_properties_t *props, void *param, void (*destroy)(void *param));
// Lends the stored pointer. It stops being valid once the parameter is replaced or the collection
// is destroyed, if a destroy function was given.
KIV_EXPORT void *kiv_properties_get_param(kiv_properties_t *props);
KIV_EXPORT void kiv_properties_set_flags(kiv_properties_t *props, uint32_t flags);
KIV_EXPORT uint32_t kiv_properties_get_flags(kiv_properties_t *props);
/* Frees the collection, its properties and group contents; destroys the parameter. */
KIV_EXPORT void kiv_properties_destroy(kiv_properties_t *props);
// Starts a walk in form order. Keep the result in a variable and pass that variable's address to
// kiv_property_next, which moves it on.
KIV_EXPORT kiv_property_t *kiv_properties_first(kiv_properties_t *props);
/* The named property of props, else the first match inside its groups (depth-first). */
KIV_EXPORT kiv_property_t *kiv_properties_get(kiv_properties_t *props, const char *property);
/* The collection holding the group that owns props; null at top level. */
KIV_EXPORT kiv_properties_t *kiv_properties_get_parent(kiv_properties_t *props);
// A name is enough to identify the entry because no two properties in one tree share a name.
KIV_EXPORT void kiv_properties_remove_by_name(kiv_properties_t *props, const char *property);
/* Calls the modified callbacks of the whole tree, last collected first. */
KIV_EXPORT void kiv_properties_apply_settings(kiv_properties_t *props, kiv_data_t *settings);

/* ---- adding (null when the name exists anywhere in the tree) ---- */

KIV_EXPORT kiv_property_t *kiv_properties_add_bool(kiv_properties_t *props, const char *name, const char *description);
// The three ints have the same type, so swapped arguments still compile. A percentage in steps of
// five is min 0, max 100, step 5. Check the result for null before handing it to a setter, since a
// duplicate name yields no property.
KIV_EXPORT kiv_property_t *kiv_properties_add_int(kiv_properties_t *props, const char *name, const char *description,
						  int min, int max, int step);
KIV_EXPORT kiv_property_t *kiv_properties_add_int_slider(kiv_properties_t *props, const char *name,
							 const char *description, int min, int max, int step);
KIV_EXPORT kiv_property_t *kiv_properties_add_float(kiv_properties_t *props, const char *name,
						    const char *description, double min, double max, double step);
KIV_EXPORT kiv_property_t *kiv_properties_add_float_slider(kiv_properties_t *props, const char *name,
							   const char *description, double min, double max,
							   double step);
KIV_EXPORT kiv_property_t *kiv_properties_add_text(kiv_properties_t *props, const char *name, const char *description,
						   int type);
// Takes a kiv_path_type value as type, for example KIV_PATH_DIRECTORY to choose a folder.
KIV_EXPORT kiv_property_t *kiv_properties_add_path(kiv_properties_t *props, const char *name, const char *description,
						   int type, const char *filter, const char *default_path);
// Both type and format are ints, so swapping them compiles without an error. KIV_COMBO_TYPE_LIST
// (2) with KIV_COMBO_FORMAT_INT (1), passed in reverse, would read as an editable combo of floats.
KIV_EXPORT kiv_property_t *kiv_properties_add_list(kiv_properties_t *props, const char *name, const char *description,
						   int type, int format);
KIV_EXPORT kiv_property_t *kiv_properties_add_color(kiv_properties_t *props, const char *name,
						    const char *description);
KIV_EXPORT kiv_property_t *kiv_properties_add_button(kiv_properties_t *props, const char *name, const char *text,
						     kiv_property_clicked_t callback);
// Use this form when the click callback needs its own pointer: priv arrives as the callback's data
// argument, in place of the plug-in data of the clicked object.
KIV_EXPORT kiv_property_t *kiv_properties_add_button2(kiv_properties_t *props, const char *name, const char *text,
						      kiv_property_clicked_t callback, void *priv);
KIV_EXPORT kiv_property_t *kiv_properties_add_font(kiv_properties_t *props, const char *name, const char *description);
KIV_EXPORT kiv_property_t *kiv_properties_add_editable_list(kiv_properties_t *props, const char *name,
							    const char *description, int type, const char *filter,
							    const char *default_path);
KIV_EXPORT kiv_property_t *kiv_properties_add_frame_rate(kiv_properties_t *props, const char *name,
							 const char *description);
/* Takes ownership of group on success. */
KIV_EXPORT kiv_property_t *kiv_properties_add_group(kiv_properties_t *props, const char *name,
						    const char *description, int type, kiv_properties_t *group);
KIV_EXPORT kiv_property_t *kiv_properties_add_color_alpha(kiv_properties_t *props, const char *name,
							  const char *description);

/* ---- properties ---- */

KIV_EXPORT bool kiv_property_next(kiv_property_t **p);
KIV_EXPORT const char *kiv_property_name(kiv_property_t *p);
KIV_EXPORT const char *kiv_property_description(kiv_property_t *p);
KIV_EXPORT const char *kiv_property_long_description(kiv_property_t *p);
// Check this before calling a type-specific getter, since every kind of property shares the one
// opaque pointer type and the compiler cannot tell them apart.
KIV_EXPORT enum kiv_property_type kiv_property_get_type(kiv_property_t *p);
KIV_EXPORT bool kiv_property_enabled(kiv_property_t *p);
KIV_EXPORT bool kiv_property_visible(kiv_property_t *p);
KIV_EXPORT void kiv_property_set_enabled(kiv_property_t *p, bool enabled);
KIV_EXPORT void kiv_property_set_visible(kiv_property_t *p, bool visible);
KIV_EXPORT void kiv_property_set_description(kiv_property_t *p, const char *description);
KIV_EXPORT void kiv_property_set_long_description(kiv_property_t *p, const char *long_description);
KIV_EXPORT void kiv_property_set_modified_callback(kiv_property_t *p, kiv_property_modified_t modified);
KIV_EXPORT void kiv_property_set_modified_callback2(kiv_property_t *p, kiv_property_modified2_t modified2, void *priv);
// Runs the callback for one property, whereas kiv_properties_apply_settings does so for the whole
// tree.
KIV_EXPORT bool kiv_property_modified(kiv_property_t *p, kiv_data_t *settings);
/* object: an engine object whose plug-in data a button without priv receives, or null. */
KIV_EXPORT bool kiv_property_button_clicked(kiv_property_t *p, void *object);
KIV_EXPORT int kiv_property_button_type(kiv_property_t *p);
KIV_EXPORT void kiv_property_button_set_type(kiv_property_t *p, int type);
KIV_EXPORT const char *kiv_property_button_url(kiv_property_t *p);
KIV_EXPORT void kiv_property_button_set_url(kiv_property_t *p, const char *url);

KIV_EXPORT int kiv_property_int_min(kiv_property_t *p);
KIV_EXPORT int kiv_property_int_max(kiv_property_t *p);
KIV_EXPORT int kiv_property_int_step(kiv_property_t *p);
KIV_EXPORT enum kiv_number_type kiv_property_int_type(kiv_property_t *p);
KIV_EXPORT const char *kiv_property_int_suffix(kiv_property_t *p);
// Replaces all three limits together. To raise only the maximum to 200, pass
// kiv_property_int_min(p), 200 and kiv_property_int_step(p).
KIV_EXPORT void kiv_property_int_set_limits(kiv_property_t *p, int min, int max, int step);
KIV_EXPORT void kiv_property_int_set_suffix(kiv_property_t *p, const char *suffix);
KIV_EXPORT double kiv_property_float_min(kiv_property_t *p);
KIV_EXPORT double kiv_property_float_max(kiv_property_t *p);
KIV_EXPORT double kiv_property_float_step(kiv_property_t *p);
KIV_EXPORT enum kiv_number_type kiv_property_float_type(kiv_property_t *p);
KIV_EXPORT const char *kiv_property_float_suffix(kiv_property_t *p);
KIV_EXPORT void kiv_property_float_set_limits(kiv_property_t *p, double min, double max, double step);
KIV_EXPORT void kiv_property_float_set_suffix(kiv_property_t *p, const char *suffix);

KIV_EXPORT int kiv_property_text_type(kiv_property_t *p);
KIV_EXPORT bool kiv_property_text_monospace(kiv_property_t *p);
KIV_EXPORT int kiv_property_text_info_type(kiv_property_t *p);
KIV_EXPORT bool kiv_property_text_info_word_wrap(kiv_property_t *p);
KIV_EXPORT void kiv_property_text_set_monospace(kiv_property_t *p, bool monospace);
KIV_EXPORT void kiv_property_text_set_info_type(kiv_property_t *p, int type);
KIV_EXPORT void kiv_property_text_set_info_word_wrap(kiv_property_t *p, bool word_wrap);

KIV_EXPORT int kiv_property_path_type(kiv_property_t *p);
KIV_EXPORT const char *kiv_property_path_filter(kiv_property_t *p);
KIV_EXPORT const char *kiv_property_path_default_path(kiv_property_t *p);
KIV_EXPORT int kiv_property_editable_list_type(kiv_property_t *p);
KIV_EXPORT const char *kiv_property_editable_list_filter(kiv_property_t *p);
KIV_EXPORT const char *kiv_property_editable_list_default_path(kiv_property_t *p);
KIV_EXPORT int kiv_property_group_type(kiv_property_t *p);
// The collection belongs to the group property once it has been added, so callers may read and
// extend it but must not destroy it themselves.
KIV_EXPORT kiv_properties_t *kiv_property_group_content(kiv_property_t *p);

KIV_EXPORT int kiv_property_list_type(kiv_property_t *p);
KIV_EXPORT int kiv_property_list_format(kiv_property_t *p);
KIV_EXPORT size_t kiv_property_list_item_count(kiv_property_t *p);
KIV_EXPORT void kiv_property_list_clear(kiv_property_t *p);
// Values are long long, so an identifier such as 5000000000, too large for a 32-bit int, is kept
// intact. Use the adder that matches the list's format.
KIV_EXPORT size_t kiv_property_list_add_int(kiv_property_t *p, const char *name, long long val);
KIV_EXPORT size_t kiv_property_list_add_float(kiv_property_t *p, const char *name, double val);
KIV_EXPORT size_t kiv_property_list_add_string(kiv_property_t *p, const char *name, const char *val);
KIV_EXPORT size_t kiv_property_list_add_bool(kiv_property_t *p, const char *name, bool val);
KIV_EXPORT void kiv_property_list_insert_int(kiv_property_t *p, size_t idx, const char *name, long long val);
KIV_EXPORT void kiv_property_list_insert_float(kiv_property_t *p, size_t idx, const char *name, double val);
KIV_EXPORT void kiv_property_list_insert_string(kiv_property_t *p, size_t idx, const char *name, const char *val);
KIV_EXPORT void kiv_property_list_insert_bool(kiv_property_t *p, size_t idx, const char *name, bool val);
// Items are addressed by position, so removing one moves the later ones down. With items A, B and
// C, removing index 0 leaves B at index 0; a loop that removes several should run from the highest
// index to the lowest.
KIV_EXPORT void kiv_property_list_item_remove(kiv_property_t *p, size_t idx);
// Passing true switches the item off, the opposite sense to kiv_property_set_enabled.
KIV_EXPORT void kiv_property_list_item_disable(kiv_property_t *p, size_t idx, bool disabled);
KIV_EXPORT bool kiv_property_list_item_disabled(kiv_property_t *p, size_t idx);
KIV_EXPORT const char *kiv_property_list_item_name(kiv_property_t *p, size_t idx);
// Meant for a list whose format is KIV_COMBO_FORMAT_INT; the float, string and bool getters below
// pair with their formats in the same way.
KIV_EXPORT long long kiv_property_list_item_int(kiv_property_t *p, size_t idx);
KIV_EXPORT double kiv_property_list_item_float(kiv_property_t *p, size_t idx);
KIV_EXPORT const char *kiv_property_list_item_string(kiv_property_t *p, size_t idx);
KIV_EXPORT bool kiv_property_list_item_bool(kiv_property_t *p, size_t idx);

// Named options and rate ranges are two separate lists on one property. Each has its own count,
// indexes and clear function, so an index from one means nothing in the other.
KIV_EXPORT size_t kiv_property_frame_rate_option_add(kiv_property_t *p, const char *name, const char *description);
KIV_EXPORT void kiv_property_frame_rate_option_insert(kiv_property_t *p, size_t idx, const char *name,
						      const char *description);
KIV_EXPORT size_t kiv_property_frame_rate_options_count(kiv_property_t *p);
KIV_EXPORT const char *kiv_property_frame_rate_option_name(kiv_property_t *p, size_t idx);
KIV_EXPORT const char *kiv_property_frame_rate_option_description(kiv_property_t *p, size_t idx);
KIV_EXPORT void kiv_property_frame_rate_options_clear(kiv_property_t *p);
// Both bounds are passed by value, so the caller may build them on the stack. The order is lowest
// rate first, then highest.
KIV_EXPORT size_t kiv_property_frame_rate_fps_range_add(kiv_property_t *p, struct media_frames_per_second min,
						       struct media_frames_per_second max);
KIV_EXPORT void kiv_property_frame_rate_fps_range_insert(kiv_property_t *p, size_t idx,
							 struct media_frames_per_second min,
							 struct media_frames_per_second max);
KIV_EXPORT size_t kiv_property_frame_rate_fps_ranges_count(kiv_property_t *p);
KIV_EXPORT struct media_frames_per_second kiv_property_frame_rate_fps_range_min(kiv_property_t *p, size_t idx);
KIV_EXPORT struct media_frames_per_second kiv_property_frame_rate_fps_range_max(kiv_property_t *p, size_t idx);
KIV_EXPORT void kiv_property_frame_rate_fps_ranges_clear(kiv_property_t *p);
KIV_EXPORT void kiv_property_frame_rate_clear(kiv_property_t *p);

KIV_C_END
