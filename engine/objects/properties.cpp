/*
 * Builds and queries a tree of typed property descriptions. Each collection owns its properties
 * through a uthash table that serves both lookup by name and iteration in insertion order, and a
 * group property owns a nested collection, which gives the tree its depth. Adding a property first
 * checks for nulls and for the name anywhere in the tree, then creates a zeroed record, then fills
 * the union member that matches its type tag. Type-specific accessors test that tag before they
 * touch the union and return a fallback value on a mismatch. Destroying a collection frees
 * everything beneath it, so a collection handed to a group now belongs to that group.
 */
#include "objects/properties.h"

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/darray.h"
#include "foundation/uthash-kiv.h"
#include "objects/kiv-context.h"

namespace {

// suffix is an owned copy that stays null until kiv_property_int_set_suffix runs; property_free
// releases it.
struct int_data {
	int min, max, step;
	enum kiv_number_type type;
	char *suffix;
};

struct float_data {
	double min, max, step;
	enum kiv_number_type type;
	char *suffix;
};

// Holds no heap pointers, so property_free needs no case for text and lets it take the default
// branch.
struct text_data {
	int type;
	bool monospace;
	int info_type;
	bool info_word_wrap;
};

// Both strings are owned copies. filter is filled only for KIV_PATH_FILE and stays null for other
// path types.
struct path_data {
	char *filter;
	char *default_path;
	int type;
};

// One list entry. Nothing in the entry says which union member is live: the format of the owning
// list_data decides that, so code that reads or frees an entry needs the list too.
struct list_item {
	char *name;
	bool disabled;
	union {
		long long ll;
		double d;
		char *str;
		bool b;
	};
};

// type and format are set once, in kiv_properties_add_list. Changing format while items exist
// would make list_item_free treat a number as a pointer, or leave strings unfreed.
struct list_data {
	DARRAY(struct list_item) items;
	int type;
	int format;
};

struct button_data {
	kiv_property_clicked_t callback;
	int type;
	char *url;
};

struct editable_list_data {
	int type;
	char *filter;
	char *default_path;
};

// Both strings are owned by the option and must be freed before the array that holds it.
struct frame_rate_option {
	char *name;
	char *description;
};

// Plain values with nothing to free per element, so releasing the array is enough.
struct frame_rate_range {
	struct media_frames_per_second min_time;
	struct media_frames_per_second max_time;
};

struct frame_rate_data {
	DARRAY(struct frame_rate_option) options;
	DARRAY(struct frame_rate_range) ranges;
};

// content is owned: property_free destroys the nested collection together with the group property.
struct group_data {
	int type;
	kiv_properties_t *content;
};

} // namespace

// A collection, either the root of a tree or the content of a group.
struct kiv_properties {
	void *param;
	// Called with param when param is replaced or the collection is destroyed, but only if both
	// pointers are set.
	void (*destroy)(void *param);
	uint32_t flags;
	// Number of direct members that are groups. kiv_properties_add_group raises it and
	// kiv_properties_remove_by_name lowers it; searches skip the descent when it is zero, so a
	// wrong count would hide nested properties.
	int32_t groups;
	// Head of the uthash table, null while the collection is empty.
	struct kiv_property *first;
	// The group property whose content this is, or null for a root. It points to a property, not
	// to the enclosing collection, so going up one level takes two steps.
	struct kiv_property *parent;
};

struct kiv_property {
	// Also the hash key. uthash keeps this pointer rather than a copy, so the string must stay
	// unchanged and allocated while the property is in the table.
	char *name;
	char *desc;
	char *long_desc;
	// A single slot shared by kiv_properties_add_button2 and kiv_property_set_modified_callback2;
	// whichever runs last decides what both kinds of callback receive. It is never freed here.
	void *priv;
	enum kiv_property_type type;
	bool visible;
	bool enabled;
	struct kiv_properties *parent;
	kiv_property_modified_t modified;
	kiv_property_modified2_t modified2;
	// Makes the struct hashable by uthash; hh.next also links the properties in the order they
	// were added.
	UT_hash_handle hh;
	// type selects the valid member. Reading another one would reinterpret its bytes, hence the
	// is_type checks in the accessors.
	union {
		int_data int_prop;
		float_data float_prop;
		text_data text_prop;
		path_data path_prop;
		list_data list_prop;
		button_data button_prop;
		editable_list_data editable_list_prop;
		frame_rate_data frame_rate_prop;
		group_data group_prop;
	};
};

namespace {

// Climbs from a collection to its root, two links at a time: collection to owning group property,
// then to the collection holding that property. A root is returned as it is, and null gives null.
kiv_properties_t *top_level(kiv_properties_t *props)
{
	while (props && props->parent && props->parent->parent)
		props = props->parent->parent;
	return props;
}

// Looks only at the collection's own members, without descending into groups. A null collection or
// name finds nothing.
kiv_property_t *find_direct(kiv_properties_t *props, const char *name)
{
	kiv_property_t *p = nullptr;
	if (props && name)
		HASH_FIND_STR(props->first, name, p);
	return p;
}

// Checks direct members first, then searches each group depth-first in insertion order. A direct
// member is therefore found without walking any group.
kiv_property_t *find_in_tree(kiv_properties_t *props, const char *name)
{
	if (kiv_property_t *p = find_direct(props, name))
		return p;
	if (!props || !props->groups)
		return nullptr;
	for (kiv_property_t *p = props->first; p; p = (kiv_property_t *)p->hh.next) {
		if (p->type != KIV_PROPERTY_GROUP)
			continue;
		if (kiv_property_t *found = find_in_tree(p->group_prop.content, name))
			return found;
	}
	return nullptr;
}

// Starts from the root rather than from props, so a name used in a sibling group or an enclosing
// collection also counts as taken. A collection not yet attached to a group is its own root and is
// checked alone.
bool name_exists(kiv_properties_t *props, const char *name)
{
	if (find_in_tree(top_level(props), name)) {
		blog(LOG_WARNING, "Property '%s' exists", name);
		return true;
	}
	return false;
}

// Frees the strings of one item but leaves the slot in the array; the caller then erases the slot
// or frees the whole array.
void list_item_free(list_data *list, list_item *item)
{
	bfree(item->name);
	if (list->format == KIV_COMBO_FORMAT_STRING)
		bfree(item->str);
}

// Item strings go first, because the array is the only place that still holds their pointers.
void list_clear(list_data *list)
{
	for (size_t i = 0; i < list->items.num; i++)
		list_item_free(list, &list->items.array[i]);
	da_free(list->items);
}

void frame_rate_options_clear(frame_rate_data *data)
{
	for (size_t i = 0; i < data->options.num; i++) {
		bfree(data->options.array[i].name);
		bfree(data->options.array[i].description);
	}
	da_free(data->options);
}

// Releases the payload, the common strings and the record itself. The property must already be out
// of its hash table, or the table would keep links into freed memory.
void property_free(kiv_property_t *p)
{
	switch (p->type) {
	case KIV_PROPERTY_INT:
		bfree(p->int_prop.suffix);
		break;
	case KIV_PROPERTY_FLOAT:
		bfree(p->float_prop.suffix);
		break;
	case KIV_PROPERTY_PATH:
		bfree(p->path_prop.filter);
		bfree(p->path_prop.default_path);
		break;
	case KIV_PROPERTY_LIST:
		list_clear(&p->list_prop);
		break;
	case KIV_PROPERTY_BUTTON:
		bfree(p->button_prop.url);
		break;
	case KIV_PROPERTY_EDITABLE_LIST:
		bfree(p->editable_list_prop.filter);
		bfree(p->editable_list_prop.default_path);
		break;
	case KIV_PROPERTY_FRAME_RATE:
		frame_rate_options_clear(&p->frame_rate_prop);
		da_free(p->frame_rate_prop.ranges);
		break;
	case KIV_PROPERTY_GROUP:
		// Recurses: the nested collection frees its own properties, including any deeper groups.
		kiv_properties_destroy(p->group_prop.content);
		break;
	// The remaining types keep no owned pointers in the union.
	default:
		break;
	}
	bfree(p->name);
	bfree(p->desc);
	bfree(p->long_desc);
	bfree(p);
}

// Allocates a property and links it into props without any checks, so callers must first ensure
// that props and name are non-null and that the name is unused.
kiv_property_t *property_create(kiv_properties_t *props, const char *name, const char *desc,
				enum kiv_property_type type)
{
	// Zeroed memory leaves callbacks, priv, long_desc and the whole union empty, so an add
	// function only sets what differs from zero.
	kiv_property_t *p = (kiv_property_t *)bzalloc(sizeof(kiv_property_t));
	p->name = bstrdup(name);
	p->desc = bstrdup(desc);
	p->type = type;
	p->visible = true;
	p->enabled = true;
	p->parent = props;
	// Keyed by the property's own copy of the name, not the caller's string, which may go away
	// after the call.
	HASH_ADD_KEYPTR(hh, props->first, p->name, strlen(p->name), p);
	return p;
}

// The usual entry for adding. It returns null without changing the collection when an argument is
// missing or the name is taken, so callers must test the result before filling the payload.
kiv_property_t *add_checked(kiv_properties_t *props, const char *name, const char *desc, enum kiv_property_type type)
{
	if (!props || !name || name_exists(props, name))
		return nullptr;
	return property_create(props, name, desc, type);
}

// Replaces an owned string. Null and empty text both end up as null, so a cleared description
// reads back as null rather than as an empty string.
void replace_text(char **field, const char *text)
{
	bfree(*field);
	*field = (text && *text) ? bstrdup(text) : nullptr;
}

bool is_type(kiv_property_t *p, enum kiv_property_type type)
{
	return p && p->type == type;
}

// Combines the type check and the union access: a non-null result proves that p is a list.
list_data *list_of(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_LIST) ? &p->list_prop : nullptr;
}

// Returns null for a non-list and for an index at or past the end. The pointer refers into the
// array, so it must not be kept across an insert or erase.
list_item *list_item_at(kiv_property_t *p, size_t idx)
{
	list_data *list = list_of(p);
	return (list && idx < list->items.num) ? &list->items.array[idx] : nullptr;
}

// Adds or inserts one list item when the list's format matches; returns the index used.
size_t list_put(kiv_property_t *p, size_t idx, bool append, const char *name, int format, const list_item &value)
{
	list_data *list = list_of(p);
	// A refused call returns 0, which is also the index of a first item, so the result alone does
	// not show whether the item was stored.
	if (!list || list->format != format)
		return 0;
	// An insert position equal to the count is valid: with 3 items, 3 places the new one at the
	// end and 4 is refused.
	if (append)
		idx = list->items.num;
	else if (idx > list->items.num)
		return 0;

	// value only borrows the caller's string. The copy gets its own name and, for string lists,
	// its own str, so that list_item_free can release both later.
	list_item item = value;
	item.name = bstrdup(name);
	item.disabled = false;
	// Only string lists may touch str; for other formats these bytes hold a number or a flag.
	if (format == KIV_COMBO_FORMAT_STRING)
		item.str = bstrdup(value.str);
	da_insert(list->items, idx, &item);
	return idx;
}

// Tells whether a or b appears as group content anywhere below tree. kiv_properties_add_group uses
// it to refuse cycles, which would make the recursive searches and the destruction endless.
bool contains_group_of(kiv_properties_t *tree, kiv_properties_t *a, kiv_properties_t *b)
{
	if (!tree || !tree->groups)
		return false;
	for (kiv_property_t *p = tree->first; p; p = (kiv_property_t *)p->hh.next) {
		if (p->type != KIV_PROPERTY_GROUP)
			continue;
		kiv_properties_t *content = p->group_prop.content;
		if (content == a || content == b || contains_group_of(content, a, b))
			return true;
	}
	return false;
}

typedef DARRAY(kiv_property_t *) property_array;

// Gathers the properties that have a callback, placing a group's members before the group itself.
// props must not be null.
void collect_modified(kiv_properties_t *props, property_array *out)
{
	for (kiv_property_t *p = props->first; p; p = (kiv_property_t *)p->hh.next) {
		// Descends whether or not the group property has a callback of its own.
		if (p->type == KIV_PROPERTY_GROUP && p->group_prop.content)
			collect_modified(p->group_prop.content, out);
		if (p->modified || p->modified2)
			da_push_back(*out, &p);
	}
}

// Runs at most one callback: modified takes precedence, and modified2 is used only when modified
// is null. With neither set the result is false.
bool call_modified(kiv_properties_t *top, kiv_property_t *p, kiv_data_t *settings)
{
	if (p->modified)
		return p->modified(top, p, settings);
	if (p->modified2)
		return p->modified2(p->priv, top, p, settings);
	return false;
}

} // namespace

/* ---- collections ---- */

kiv_properties_t *kiv_properties_create(void)
{
	return (kiv_properties_t *)bzalloc(sizeof(kiv_properties_t));
}

// A param without a destroy function is simply borrowed and must be released by the caller.
kiv_properties_t *kiv_properties_create_param(void *param, void (*destroy)(void *param))
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_properties_set_param(props, param, destroy);
	return props;
}

// The previous param is released before the new one is stored, so replacing it does not leave the
// old one behind.
void kiv_properties_set_param(kiv_properties_t *props, void *param, void (*destroy)(void *param))
{
	if (!props)
		return;
	if (props->param && props->destroy)
		props->destroy(props->param);
	props->param = param;
	props->destroy = destroy;
}

void *kiv_properties_get_param(kiv_properties_t *props)
{
	return props ? props->param : nullptr;
}

void kiv_properties_set_flags(kiv_properties_t *props, uint32_t flags)
{
	if (props)
		props->flags = flags;
}

uint32_t kiv_properties_get_flags(kiv_properties_t *props)
{
	return props ? props->flags : 0;
}

// The param goes first, while the properties still exist; then each property is unlinked and
// freed. Null is ignored.
void kiv_properties_destroy(kiv_properties_t *props)
{
	if (!props)
		return;
	if (props->param && props->destroy)
		props->destroy(props->param);

	kiv_property_t *p, *tmp;
	// HASH_ITER fetches the next element into tmp beforehand, which allows the current one to be
	// deleted and freed inside the loop.
	HASH_ITER (hh, props->first, p, tmp) {
		HASH_DELETE(hh, props->first, p);
		property_free(p);
	}
	bfree(props);
}

kiv_property_t *kiv_properties_first(kiv_properties_t *props)
{
	return props ? props->first : nullptr;
}

// Searches props and the groups below it, not the enclosing collections. To search the whole tree,
// pass the root.
kiv_property_t *kiv_properties_get(kiv_properties_t *props, const char *name)
{
	return find_in_tree(props, name);
}

// Returns the collection that holds the group owning props, or null for a root. props must not be
// null.
kiv_properties_t *kiv_properties_get_parent(kiv_properties_t *props)
{
	return props->parent ? props->parent->parent : nullptr;
}

// Removes a direct member and stops there. Without a direct match it tries every group at this
// level.
void kiv_properties_remove_by_name(kiv_properties_t *props, const char *name)
{
	if (!props)
		return;
	if (kiv_property_t *p = find_direct(props, name)) {
		// The count must drop before property_free, since p cannot be read afterwards.
		if (p->type == KIV_PROPERTY_GROUP)
			props->groups--;
		HASH_DELETE(hh, props->first, p);
		property_free(p);
		return;
	}
	if (!props->groups)
		return;
	// Removal inside a group changes that group's table and not the one walked here, so hh.next
	// stays valid.
	for (kiv_property_t *p = props->first; p; p = (kiv_property_t *)p->hh.next) {
		if (p->type == KIV_PROPERTY_GROUP)
			kiv_properties_remove_by_name(p->group_prop.content, name);
	}
}

// Runs the change callbacks for the whole collection and ignores their results. They receive props
// as the top collection, exactly as passed in.
void kiv_properties_apply_settings(kiv_properties_t *props, kiv_data_t *settings)
{
	if (!props)
		return;
	property_array collected = {};
	collect_modified(props, &collected);
	// Walks backwards, so later properties run first and a group runs before its members. With A,
	// a group G holding B and C, and D, all having callbacks, the array is A, B, C, G, D and the
	// calls run D, G, C, B, A.
	for (size_t i = collected.num; i > 0; i--)
		call_modified(props, collected.array[i - 1], settings);
	da_free(collected);
}

/* ---- adding ---- */

kiv_property_t *kiv_properties_add_bool(kiv_properties_t *props, const char *name, const char *desc)
{
	return add_checked(props, name, desc, KIV_PROPERTY_BOOL);
}

// Shared by the scroller and slider variants, which differ only in the number type. The suffix
// starts out null.
static kiv_property_t *add_int(kiv_properties_t *props, const char *name, const char *desc, int min, int max,
			       int step, enum kiv_number_type type)
{
	kiv_property_t *p = add_checked(props, name, desc, KIV_PROPERTY_INT);
	if (p)
		p->int_prop = {min, max, step, type, nullptr};
	return p;
}

kiv_property_t *kiv_properties_add_int(kiv_properties_t *props, const char *name, const char *desc, int min, int max,
				       int step)
{
	return add_int(props, name, desc, min, max, step, KIV_NUMBER_SCROLLER);
}

kiv_property_t *kiv_properties_add_int_slider(kiv_properties_t *props, const char *name, const char *desc, int min,
					      int max, int step)
{
	return add_int(props, name, desc, min, max, step, KIV_NUMBER_SLIDER);
}

static kiv_property_t *add_float(kiv_properties_t *props, const char *name, const char *desc, double min,
				 double max, double step, enum kiv_number_type type)
{
	kiv_property_t *p = add_checked(props, name, desc, KIV_PROPERTY_FLOAT);
	if (p)
		p->float_prop = {min, max, step, type, nullptr};
	return p;
}

kiv_property_t *kiv_properties_add_float(kiv_properties_t *props, const char *name, const char *desc, double min,
					 double max, double step)
{
	return add_float(props, name, desc, min, max, step, KIV_NUMBER_SCROLLER);
}

kiv_property_t *kiv_properties_add_float_slider(kiv_properties_t *props, const char *name, const char *desc,
						double min, double max, double step)
{
	return add_float(props, name, desc, min, max, step, KIV_NUMBER_SLIDER);
}

// Starts with monospace off, info type 0 and info word wrap on.
kiv_property_t *kiv_properties_add_text(kiv_properties_t *props, const char *name, const char *desc, int type)
{
	kiv_property_t *p = add_checked(props, name, desc, KIV_PROPERTY_TEXT);
	if (p)
		p->text_prop = {type, false, 0, true};
	return p;
}

kiv_property_t *kiv_properties_add_path(kiv_properties_t *props, const char *name, const char *desc, int type,
					const char *filter, const char *default_path)
{
	kiv_property_t *p = add_checked(props, name, desc, KIV_PROPERTY_PATH);
	if (!p)
		return nullptr;
	p->path_prop.type = type;
	p->path_prop.default_path = bstrdup(default_path);
	// For other path types the filter argument is ignored and the field stays null.
	if (type == KIV_PATH_FILE)
		p->path_prop.filter = bstrdup(filter);
	return p;
}

// Does the checks itself instead of using add_checked, because the combo format must be validated
// before the property is created and linked.
kiv_property_t *kiv_properties_add_list(kiv_properties_t *props, const char *name, const char *desc, int type,
					int format)
{
	if (!props || !name || name_exists(props, name))
		return nullptr;
	// Only string items are accepted for an editable combo; other formats are logged and refused.
	if (type == KIV_COMBO_TYPE_EDITABLE && format != KIV_COMBO_FORMAT_STRING) {
		blog(LOG_WARNING, "List '%s', error: Editable combo boxes must be of the 'string' type", name);
		return nullptr;
	}
	kiv_property_t *p = property_create(props, name, desc, KIV_PROPERTY_LIST);
	p->list_prop.type = type;
	p->list_prop.format = format;
	return p;
}

kiv_property_t *kiv_properties_add_color(kiv_properties_t *props, const char *name, const char *desc)
{
	return add_checked(props, name, desc, KIV_PROPERTY_COLOR);
}

kiv_property_t *kiv_properties_add_button(kiv_properties_t *props, const char *name, const char *text,
					  kiv_property_clicked_t callback)
{
	kiv_property_t *p = add_checked(props, name, text, KIV_PROPERTY_BUTTON);
	if (p)
		p->button_prop.callback = callback;
	return p;
}

// A non-null priv is passed to the callback in place of the clicked object's data; see
// kiv_property_button_clicked.
kiv_property_t *kiv_properties_add_button2(kiv_properties_t *props, const char *name, const char *text,
					   kiv_property_clicked_t callback, void *priv)
{
	kiv_property_t *p = kiv_properties_add_button(props, name, text, callback);
	if (p)
		p->priv = priv;
	return p;
}

kiv_property_t *kiv_properties_add_font(kiv_properties_t *props, const char *name, const char *desc)
{
	return add_checked(props, name, desc, KIV_PROPERTY_FONT);
}

kiv_property_t *kiv_properties_add_editable_list(kiv_properties_t *props, const char *name, const char *desc,
						 int type, const char *filter, const char *default_path)
{
	kiv_property_t *p = add_checked(props, name, desc, KIV_PROPERTY_EDITABLE_LIST);
	if (p)
		p->editable_list_prop = {type, bstrdup(filter), bstrdup(default_path)};
	return p;
}

kiv_property_t *kiv_properties_add_frame_rate(kiv_properties_t *props, const char *name, const char *desc)
{
	return add_checked(props, name, desc, KIV_PROPERTY_FRAME_RATE);
}

// Attaches group as nested content. On success the new property owns it; on a null result
// ownership stays with the caller, who must still destroy it.
kiv_property_t *kiv_properties_add_group(kiv_properties_t *props, const char *name, const char *desc, int type,
					 kiv_properties_t *group)
{
	if (!props || !name || name_exists(props, name))
		return nullptr;
	// Refuses a collection placed into itself, and one that already contains props. For example,
	// if outer holds inner, adding outer to inner would close a loop.
	if (!group || group == props || contains_group_of(group, props, group))
		return nullptr;
	// The members were added before group joined this tree, so each direct member's name is
	// checked against it now, before anything is changed.
	for (kiv_property_t *p = group->first; p; p = (kiv_property_t *)p->hh.next) {
		if (name_exists(props, p->name))
			return nullptr;
	}

	kiv_property_t *p = property_create(props, name, desc, KIV_PROPERTY_GROUP);
	props->groups++;
	p->group_prop.type = type;
	p->group_prop.content = group;
	// The back link lets top_level and kiv_properties_get_parent climb out of the nested
	// collection.
	group->parent = p;
	return p;
}

kiv_property_t *kiv_properties_add_color_alpha(kiv_properties_t *props, const char *name, const char *desc)
{
	return add_checked(props, name, desc, KIV_PROPERTY_COLOR_ALPHA);
}

/* ---- common accessors ---- */

bool kiv_property_next(kiv_property_t **p)
{
	if (!p || !*p)
		return false;
	*p = (kiv_property_t *)(*p)->hh.next;
	return *p != nullptr;
}

const char *kiv_property_name(kiv_property_t *p)
{
	return p ? p->name : nullptr;
}

const char *kiv_property_description(kiv_property_t *p)
{
	return p ? p->desc : nullptr;
}

const char *kiv_property_long_description(kiv_property_t *p)
{
	return p ? p->long_desc : nullptr;
}

enum kiv_property_type kiv_property_get_type(kiv_property_t *p)
{
	return p ? p->type : KIV_PROPERTY_INVALID;
}

bool kiv_property_enabled(kiv_property_t *p)
{
	return p ? p->enabled : false;
}

bool kiv_property_visible(kiv_property_t *p)
{
	return p ? p->visible : false;
}

void kiv_property_set_enabled(kiv_property_t *p, bool enabled)
{
	if (p)
		p->enabled = enabled;
}

void kiv_property_set_visible(kiv_property_t *p, bool visible)
{
	if (p)
		p->visible = visible;
}

void kiv_property_set_description(kiv_property_t *p, const char *description)
{
	if (p)
		replace_text(&p->desc, description);
}

void kiv_property_set_long_description(kiv_property_t *p, const char *long_description)
{
	if (p)
		replace_text(&p->long_desc, long_description);
}

void kiv_property_set_modified_callback(kiv_property_t *p, kiv_property_modified_t modified)
{
	if (p)
		p->modified = modified;
}

// Has no effect on calls while a callback set by kiv_property_set_modified_callback is present,
// since that one is preferred. It also replaces any priv given to kiv_properties_add_button2.
void kiv_property_set_modified_callback2(kiv_property_t *p, kiv_property_modified2_t modified2, void *priv)
{
	if (!p)
		return;
	p->modified2 = modified2;
	p->priv = priv;
}

// Passes the root collection, so a callback on a nested property can reach properties elsewhere in
// the tree. The callback's own result is returned.
bool kiv_property_modified(kiv_property_t *p, kiv_data_t *settings)
{
	if (!p)
		return false;
	return call_modified(top_level(p->parent), p, settings);
}

// Returns false for a non-button or a button without a callback, otherwise what the callback
// returns.
bool kiv_property_button_clicked(kiv_property_t *p, void *object)
{
	if (!is_type(p, KIV_PROPERTY_BUTTON) || !p->button_prop.callback)
		return false;
	kiv_properties_t *top = top_level(p->parent);
	// A stored priv wins over object. Otherwise object must point to a kiv_context, because its
	// data field is read through the cast; a null object passes null.
	if (p->priv)
		return p->button_prop.callback(top, p, p->priv);
	return p->button_prop.callback(top, p, object ? ((struct kiv_context *)object)->data : nullptr);
}

int kiv_property_button_type(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_BUTTON) ? p->button_prop.type : 0;
}

void kiv_property_button_set_type(kiv_property_t *p, int type)
{
	if (is_type(p, KIV_PROPERTY_BUTTON))
		p->button_prop.type = type;
}

const char *kiv_property_button_url(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_BUTTON) ? p->button_prop.url : "";
}

void kiv_property_button_set_url(kiv_property_t *p, const char *url)
{
	if (!is_type(p, KIV_PROPERTY_BUTTON))
		return;
	bfree(p->button_prop.url);
	p->button_prop.url = bstrdup(url);
}

/* ---- numbers ---- */

int kiv_property_int_min(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_INT) ? p->int_prop.min : 0;
}

int kiv_property_int_max(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_INT) ? p->int_prop.max : 0;
}

int kiv_property_int_step(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_INT) ? p->int_prop.step : 0;
}

enum kiv_number_type kiv_property_int_type(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_INT) ? p->int_prop.type : KIV_NUMBER_SCROLLER;
}

const char *kiv_property_int_suffix(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_INT) ? p->int_prop.suffix : nullptr;
}

// Stores the three values as given and does not touch any setting already chosen.
void kiv_property_int_set_limits(kiv_property_t *p, int min, int max, int step)
{
	if (!is_type(p, KIV_PROPERTY_INT))
		return;
	p->int_prop.min = min;
	p->int_prop.max = max;
	p->int_prop.step = step;
}

void kiv_property_int_set_suffix(kiv_property_t *p, const char *suffix)
{
	if (!is_type(p, KIV_PROPERTY_INT))
		return;
	bfree(p->int_prop.suffix);
	p->int_prop.suffix = bstrdup(suffix);
}

double kiv_property_float_min(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_FLOAT) ? p->float_prop.min : 0.0;
}

double kiv_property_float_max(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_FLOAT) ? p->float_prop.max : 0.0;
}

double kiv_property_float_step(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_FLOAT) ? p->float_prop.step : 0.0;
}

enum kiv_number_type kiv_property_float_type(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_FLOAT) ? p->float_prop.type : KIV_NUMBER_SCROLLER;
}

const char *kiv_property_float_suffix(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_FLOAT) ? p->float_prop.suffix : nullptr;
}

void kiv_property_float_set_limits(kiv_property_t *p, double min, double max, double step)
{
	if (!is_type(p, KIV_PROPERTY_FLOAT))
		return;
	p->float_prop.min = min;
	p->float_prop.max = max;
	p->float_prop.step = step;
}

void kiv_property_float_set_suffix(kiv_property_t *p, const char *suffix)
{
	if (!is_type(p, KIV_PROPERTY_FLOAT))
		return;
	bfree(p->float_prop.suffix);
	p->float_prop.suffix = bstrdup(suffix);
}

/* ---- text, path, editable list, group ---- */

int kiv_property_text_type(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_TEXT) ? p->text_prop.type : 0;
}

bool kiv_property_text_monospace(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_TEXT) ? p->text_prop.monospace : false;
}

int kiv_property_text_info_type(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_TEXT) ? p->text_prop.info_type : 0;
}

// Falls back to true for other types, matching the default that kiv_properties_add_text sets.
bool kiv_property_text_info_word_wrap(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_TEXT) ? p->text_prop.info_word_wrap : true;
}

void kiv_property_text_set_monospace(kiv_property_t *p, bool monospace)
{
	if (is_type(p, KIV_PROPERTY_TEXT))
		p->text_prop.monospace = monospace;
}

void kiv_property_text_set_info_type(kiv_property_t *p, int type)
{
	if (is_type(p, KIV_PROPERTY_TEXT))
		p->text_prop.info_type = type;
}

void kiv_property_text_set_info_word_wrap(kiv_property_t *p, bool word_wrap)
{
	if (is_type(p, KIV_PROPERTY_TEXT))
		p->text_prop.info_word_wrap = word_wrap;
}

// A property that is not a path reports KIV_PATH_DIRECTORY, so check the type first if the
// difference matters.
int kiv_property_path_type(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_PATH) ? p->path_prop.type : KIV_PATH_DIRECTORY;
}

const char *kiv_property_path_filter(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_PATH) ? p->path_prop.filter : nullptr;
}

const char *kiv_property_path_default_path(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_PATH) ? p->path_prop.default_path : nullptr;
}

int kiv_property_editable_list_type(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_EDITABLE_LIST) ? p->editable_list_prop.type : 0;
}

const char *kiv_property_editable_list_filter(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_EDITABLE_LIST) ? p->editable_list_prop.filter : nullptr;
}

const char *kiv_property_editable_list_default_path(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_EDITABLE_LIST) ? p->editable_list_prop.default_path : nullptr;
}

int kiv_property_group_type(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_GROUP) ? p->group_prop.type : 0;
}

// The returned collection still belongs to the property and must not be destroyed by the caller.
kiv_properties_t *kiv_property_group_content(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_GROUP) ? p->group_prop.content : nullptr;
}

/* ---- lists ---- */

int kiv_property_list_type(kiv_property_t *p)
{
	// list_of serves as the type guard here; only after it succeeds is list_prop read.
	return list_of(p) ? p->list_prop.type : 0;
}

int kiv_property_list_format(kiv_property_t *p)
{
	return list_of(p) ? p->list_prop.format : 0;
}

size_t kiv_property_list_item_count(kiv_property_t *p)
{
	return list_of(p) ? p->list_prop.items.num : 0;
}

void kiv_property_list_clear(kiv_property_t *p)
{
	if (list_data *list = list_of(p))
		list_clear(list);
}

static list_item int_item(long long val)
{
	list_item item = {};
	item.ll = val;
	return item;
}

static list_item float_item(double val)
{
	list_item item = {};
	item.d = val;
	return item;
}

// The cast drops const only to fit the union. The string is borrowed for the duration of the call
// and list_put stores a copy.
static list_item string_item(const char *val)
{
	list_item item = {};
	item.str = (char *)val;
	return item;
}

static list_item bool_item(bool val)
{
	list_item item = {};
	item.b = val;
	return item;
}

size_t kiv_property_list_add_int(kiv_property_t *p, const char *name, long long val)
{
	return list_put(p, 0, true, name, KIV_COMBO_FORMAT_INT, int_item(val));
}

size_t kiv_property_list_add_float(kiv_property_t *p, const char *name, double val)
{
	return list_put(p, 0, true, name, KIV_COMBO_FORMAT_FLOAT, float_item(val));
}

size_t kiv_property_list_add_string(kiv_property_t *p, const char *name, const char *val)
{
	return list_put(p, 0, true, name, KIV_COMBO_FORMAT_STRING, string_item(val));
}

size_t kiv_property_list_add_bool(kiv_property_t *p, const char *name, bool val)
{
	return list_put(p, 0, true, name, KIV_COMBO_FORMAT_BOOL, bool_item(val));
}

void kiv_property_list_insert_int(kiv_property_t *p, size_t idx, const char *name, long long val)
{
	list_put(p, idx, false, name, KIV_COMBO_FORMAT_INT, int_item(val));
}

void kiv_property_list_insert_float(kiv_property_t *p, size_t idx, const char *name, double val)
{
	list_put(p, idx, false, name, KIV_COMBO_FORMAT_FLOAT, float_item(val));
}

void kiv_property_list_insert_string(kiv_property_t *p, size_t idx, const char *name, const char *val)
{
	list_put(p, idx, false, name, KIV_COMBO_FORMAT_STRING, string_item(val));
}

void kiv_property_list_insert_bool(kiv_property_t *p, size_t idx, const char *name, bool val)
{
	list_put(p, idx, false, name, KIV_COMBO_FORMAT_BOOL, bool_item(val));
}

// An index out of range, or a property that is not a list, changes nothing.
void kiv_property_list_item_remove(kiv_property_t *p, size_t idx)
{
	list_item *item = list_item_at(p, idx);
	if (!item)
		return;
	// Strings must be freed before the erase, which closes the gap and moves later items down by
	// one. Removing index 1 of 3 makes the former item 2 the new item 1.
	list_item_free(&p->list_prop, item);
	da_erase(p->list_prop.items, idx);
}

void kiv_property_list_item_disable(kiv_property_t *p, size_t idx, bool disabled)
{
	if (list_item *item = list_item_at(p, idx))
		item->disabled = disabled;
}

bool kiv_property_list_item_disabled(kiv_property_t *p, size_t idx)
{
	list_item *item = list_item_at(p, idx);
	return item ? item->disabled : false;
}

const char *kiv_property_list_item_name(kiv_property_t *p, size_t idx)
{
	list_item *item = list_item_at(p, idx);
	return item ? item->name : nullptr;
}

long long kiv_property_list_item_int(kiv_property_t *p, size_t idx)
{
	list_item *item = list_item_at(p, idx);
	// A non-null item proves that p is a list, so the format can be read after that test. A format
	// mismatch gives 0, the same as a stored zero.
	return (item && p->list_prop.format == KIV_COMBO_FORMAT_INT) ? item->ll : 0;
}

double kiv_property_list_item_float(kiv_property_t *p, size_t idx)
{
	list_item *item = list_item_at(p, idx);
	return (item && p->list_prop.format == KIV_COMBO_FORMAT_FLOAT) ? item->d : 0.0;
}

const char *kiv_property_list_item_string(kiv_property_t *p, size_t idx)
{
	list_item *item = list_item_at(p, idx);
	return (item && p->list_prop.format == KIV_COMBO_FORMAT_STRING) ? item->str : nullptr;
}

bool kiv_property_list_item_bool(kiv_property_t *p, size_t idx)
{
	list_item *item = list_item_at(p, idx);
	return (item && p->list_prop.format == KIV_COMBO_FORMAT_BOOL) ? item->b : false;
}

/* ---- frame rates ---- */

static frame_rate_data *frame_rate_of(kiv_property_t *p)
{
	return is_type(p, KIV_PROPERTY_FRAME_RATE) ? &p->frame_rate_prop : nullptr;
}

// A property of the wrong type gives (size_t)-1, because 0 would be a valid index.
size_t kiv_property_frame_rate_option_add(kiv_property_t *p, const char *name, const char *description)
{
	frame_rate_data *data = frame_rate_of(p);
	if (!data)
		return (size_t)-1;
	frame_rate_option option = {bstrdup(name), bstrdup(description)};
	return da_push_back(data->options, &option);
}

void kiv_property_frame_rate_option_insert(kiv_property_t *p, size_t idx, const char *name, const char *description)
{
	frame_rate_data *data = frame_rate_of(p);
	// Checked before the strings are copied, so a refused insert allocates nothing. An index equal
	// to the count adds at the end.
	if (!data || idx > data->options.num)
		return;
	frame_rate_option option = {bstrdup(name), bstrdup(description)};
	da_insert(data->options, idx, &option);
}

size_t kiv_property_frame_rate_options_count(kiv_property_t *p)
{
	frame_rate_data *data = frame_rate_of(p);
	return data ? data->options.num : 0;
}

const char *kiv_property_frame_rate_option_name(kiv_property_t *p, size_t idx)
{
	frame_rate_data *data = frame_rate_of(p);
	return (data && idx < data->options.num) ? data->options.array[idx].name : nullptr;
}

const char *kiv_property_frame_rate_option_description(kiv_property_t *p, size_t idx)
{
	frame_rate_data *data = frame_rate_of(p);
	return (data && idx < data->options.num) ? data->options.array[idx].description : nullptr;
}

void kiv_property_frame_rate_options_clear(kiv_property_t *p)
{
	if (frame_rate_data *data = frame_rate_of(p))
		frame_rate_options_clear(data);
}

size_t kiv_property_frame_rate_fps_range_add(kiv_property_t *p, struct media_frames_per_second min,
					     struct media_frames_per_second max)
{
	frame_rate_data *data = frame_rate_of(p);
	if (!data)
		return (size_t)-1;
	frame_rate_range range = {min, max};
	return da_push_back(data->ranges, &range);
}

void kiv_property_frame_rate_fps_range_insert(kiv_property_t *p, size_t idx, struct media_frames_per_second min,
					      struct media_frames_per_second max)
{
	frame_rate_data *data = frame_rate_of(p);
	if (!data || idx > data->ranges.num)
		return;
	frame_rate_range range = {min, max};
	da_insert(data->ranges, idx, &range);
}

size_t kiv_property_frame_rate_fps_ranges_count(kiv_property_t *p)
{
	frame_rate_data *data = frame_rate_of(p);
	return data ? data->ranges.num : 0;
}

struct media_frames_per_second kiv_property_frame_rate_fps_range_min(kiv_property_t *p, size_t idx)
{
	frame_rate_data *data = frame_rate_of(p);
	// The 0/0 fallback is not a usable rate, so compare idx with
	// kiv_property_frame_rate_fps_ranges_count before dividing.
	return (data && idx < data->ranges.num) ? data->ranges.array[idx].min_time : media_frames_per_second{0, 0};
}

struct media_frames_per_second kiv_property_frame_rate_fps_range_max(kiv_property_t *p, size_t idx)
{
	frame_rate_data *data = frame_rate_of(p);
	return (data && idx < data->ranges.num) ? data->ranges.array[idx].max_time : media_frames_per_second{0, 0};
}

void kiv_property_frame_rate_fps_ranges_clear(kiv_property_t *p)
{
	if (frame_rate_data *data = frame_rate_of(p))
		da_free(data->ranges);
}

// Empties options and ranges but keeps the property itself. Both calls check the type, so another
// kind of property is left unchanged.
void kiv_property_frame_rate_clear(kiv_property_t *p)
{
	kiv_property_frame_rate_options_clear(p);
	kiv_property_frame_rate_fps_ranges_clear(p);
}
