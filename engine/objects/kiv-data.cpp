/*
 * Stores named, typed values in reference-counted objects, with up to three layers per name: user,
 * default and autoselect. An item is one allocation holding its header, its name and the bytes of
 * the layers it has, and it is linked into its parent's insertion-ordered hash. Setters funnel
 * through data_set or item_set into item_create or item_set_layer, which lay out the bytes and
 * take references on nested objects and arrays. Getters find the item, pick a value pointer and
 * hand it to a typed reader. Items, objects and arrays are counted separately, so a caller's
 * handle can outlive the item's place in its object.
 */
#include "objects/kiv-data.h"
#include "objects/kiv-data-internal.h"

#include <limits.h>
#include <math.h>

#include "foundation/atomic.h"
#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/darray.h"
#include "graphics/quat.h"
#include "graphics/vec2.h"
#include "graphics/vec3.h"
#include "graphics/vec4.h"

// Number values are stored as a 16-byte record: the kind, then the value.
struct number_value {
	// Holds KIV_DATA_NUM_INT or KIV_DATA_NUM_DOUBLE and decides which union member may be read;
	// value_int and value_double return zero for other kinds.
	int32_t type;
	// Fills the four bytes before the union, so the eight-byte value starts at offset 8.
	int32_t padding;
	union {
		long long int_val;
		double double_val;
	};
};
static_assert(sizeof(number_value) == 16, "number values occupy 16 bytes");

// A counted list of objects. It owns one reference on each element, taken when the element is
// added and given back on erase or when the array itself dies. Unlike objects, it has no mutex of
// its own.
struct kiv_data_array {
	volatile long refs;
	DARRAY(kiv_data_t *) objects;
};

namespace {

// Must stay a power of two, because align_up rounds by masking off the low bits.
constexpr size_t value_alignment = 32;

// The order here is both the lookup priority and the order of the regions in an item's memory. The
// offset arithmetic in the pointer helpers and in item_set_layer depends on it.
enum class layer { user, def, autoselect };

// Rounds up to the next multiple of 32 and leaves exact multiples alone: 0 stays 0, 32 stays 32
// and 33 becomes 64.
size_t align_up(size_t size)
{
	return (size + value_alignment - 1) & ~(value_alignment - 1);
}

// The name sits directly behind the header, inside the same allocation, so its address changes
// whenever the item is reallocated.
uint8_t *item_name_ptr(kiv_data_item_t *item)
{
	return (uint8_t *)item + sizeof(kiv_data_item_t);
}

// Start of the value area. name_space includes padding, so this is a multiple of 32 bytes from the
// start of the item.
uint8_t *item_values(kiv_data_item_t *item)
{
	return item_name_ptr(item) + item->name_space;
}

// A size of zero means the layer is absent. Even an empty string is stored with its terminator,
// size 1, so it counts as present.
uint8_t *user_ptr(kiv_data_item_t *item)
{
	return item->user_size ? item_values(item) : nullptr;
}

// Skips user_space rather than user_size, because the user region may be padded. With no user
// value user_space is 0 and the default starts the value area.
uint8_t *default_ptr(kiv_data_item_t *item)
{
	return item->default_size ? item_values(item) + item->user_space : nullptr;
}

uint8_t *autoselect_ptr(kiv_data_item_t *item)
{
	return item->autoselect_size ? item_values(item) + item->user_space + item->default_space : nullptr;
}

// The first present value of user, default, autoselect: it always starts right after the name.
uint8_t *current_ptr(kiv_data_item_t *item)
{
	if (!item->user_size && !item->default_size && !item->autoselect_size)
		return nullptr;
	// An absent layer takes no space, so the highest-priority layer that exists is at offset 0
	// without testing which one it is.
	return item_values(item);
}

uint8_t *layer_ptr(kiv_data_item_t *item, layer l)
{
	switch (l) {
	case layer::user:
		return user_ptr(item);
	case layer::def:
		return default_ptr(item);
	case layer::autoselect:
		return autoselect_ptr(item);
	}
	return nullptr;
}

// Returns a reference so that callers can change the size in place. After such a write the spaces
// are out of date until recompute_spaces runs, and the default and autoselect pointers must not be
// used before then.
size_t &layer_size(kiv_data_item_t *item, layer l)
{
	switch (l) {
	case layer::user:
		return item->user_size;
	case layer::def:
		return item->default_size;
	default:
		return item->autoselect_size;
	}
}

// Derives the padded region widths from the sizes. A region is padded only when another one
// follows it: a 4-byte user value with a 6-byte default gives user_space 32 and default_space 6,
// while the same user value alone gives user_space 4.
void recompute_spaces(kiv_data_item_t *item)
{
	// Either later layer is enough to need padding; with a user and an autoselect value but no
	// default, the autoselect region directly follows the user region.
	const bool after_user = item->default_size || item->autoselect_size;
	item->user_space = item->user_size ? (after_user ? align_up(item->user_size) : item->user_size) : 0;
	item->default_space =
		item->default_size ? (item->autoselect_size ? align_up(item->default_size) : item->default_size) : 0;
}

// Relies on up-to-date spaces, so recompute_spaces has to run first. The autoselect region comes
// last and is never padded, which is why its plain size is added.
size_t item_needed_size(kiv_data_item_t *item)
{
	return sizeof(kiv_data_item_t) + item->name_space + item->user_space + item->default_space +
	       item->autoselect_size;
}

// Releases the nested object or array a value holds (values of other types hold nothing).
void release_value(enum kiv_data_type type, uint8_t *value)
{
	if (!value)
		return;
	if (type == KIV_DATA_OBJECT)
		kiv_data_release(*(kiv_data_t **)value);
	else if (type == KIV_DATA_ARRAY)
		kiv_data_array_release(*(kiv_data_array_t **)value);
}

// Counterpart of release_value: each stored object or array pointer owns one reference. Call it
// after the bytes are in place, since it reads the pointer back out of them.
void addref_value(enum kiv_data_type type, uint8_t *value)
{
	if (!value)
		return;
	if (type == KIV_DATA_OBJECT)
		kiv_data_addref(*(kiv_data_t **)value);
	else if (type == KIV_DATA_ARRAY)
		kiv_data_array_addref(*(kiv_data_array_t **)value);
}

// Adds the item at the end of the parent's insertion order. The hash keeps a pointer to the item's
// own name as its key, so item->name must be valid before this call and must not move while the
// item is linked.
void item_link(kiv_data_t *data, kiv_data_item_t *item)
{
	item->parent = data;
	HASH_ADD_KEYPTR(hh, data->first_item, item->name, strlen(item->name), item);
}

// Takes the item out of its object without touching the reference count; the caller decides what
// happens to the reference the object held. Does nothing for an item that is already detached.
void item_unlink(kiv_data_item_t *item)
{
	kiv_data_t *data = item->parent;
	if (!data)
		return;
	HASH_DELETE(hh, data->first_item, item);
	// A null parent marks a detached item, and kiv_data_item_next and kiv_data_item_remove test
	// for it.
	item->parent = nullptr;
}

// Returns a borrowed pointer with no reference added. Callers that hand the item out must raise
// its count themselves, as kiv_data_item_byname does.
kiv_data_item_t *find_item(kiv_data_t *data, const char *name)
{
	if (!data || !name)
		return nullptr;
	kiv_data_item_t *item = nullptr;
	HASH_FIND_STR(data->first_item, name, item);
	return item;
}

// Runs when the last reference goes. The item must already be unlinked, or the parent's hash would
// keep pointing at freed memory.
void item_destroy(kiv_data_item_t *item)
{
	release_value(item->type, user_ptr(item));
	release_value(item->type, default_ptr(item));
	release_value(item->type, autoselect_ptr(item));
	bfree(item);
}

// An object holds one reference on each item linked into it, and each handle given to a caller
// holds another. An erased item therefore stays readable until its last handle is released.
void item_drop_ref(kiv_data_item_t *item)
{
	if (item && os_atomic_dec_long(&item->refs) == 0)
		item_destroy(item);
}

// Builds an item with a single layer and links it. The name and the value are copied, so the
// caller's buffers need not outlive the call.
kiv_data_item_t *item_create(kiv_data_t *data, const char *name, layer l, const void *bytes, size_t size,
			     enum kiv_data_type type)
{
	const size_t name_len = strlen(name);
	// Pads the name so that header plus name ends on a multiple of 32. If the header were 136
	// bytes, the name "width" would need 6 bytes with its terminator; 142 rounds up to 160,
	// leaving a name_space of 24.
	const size_t name_space = align_up(sizeof(kiv_data_item_t) + name_len + 1) - sizeof(kiv_data_item_t);
	// No room for padding is needed after the value, because a lone layer has nothing behind it;
	// this equals what item_needed_size would give.
	const size_t capacity = sizeof(kiv_data_item_t) + name_space + size;

	// The zeroed memory matters: the sizes of the two other layers start at 0, which marks them
	// absent.
	kiv_data_item_t *item = (kiv_data_item_t *)bzalloc(capacity);
	// This first reference belongs to the object the item is linked into.
	item->refs = 1;
	item->type = type;
	item->name_space = name_space;
	item->capacity = capacity;
	memcpy(item_name_ptr(item), name, name_len + 1);
	item->name = (const char *)item_name_ptr(item);

	layer_size(item, l) = size;
	recompute_spaces(item);
	// The new layer is the only one, so whichever layer it is, it starts at offset 0 of the value
	// area.
	memcpy(item_values(item), bytes, size);
	addref_value(type, item_values(item));

	item_link(data, item);
	return item;
}

// Makes room for the item's present layout. Growing unlinks the item, reallocates it and
// links it again, which moves it to the end of its object's insertion order.
void item_ensure_capacity(kiv_data_item_t **pitem)
{
	// On return the caller must use *pitem, because reallocation may have moved the item.
	kiv_data_item_t *item = *pitem;
	const size_t needed = item_needed_size(item);
	if (item->capacity >= needed)
		return;

	// Saved first, because item_unlink clears item->parent.
	kiv_data_t *parent = item->parent;
	// The hash links live inside the item and its neighbours point at it, so it must leave the
	// hash before its address can change.
	item_unlink(item);
	item = (kiv_data_item_t *)brealloc(item, needed);
	item->capacity = needed;
	// The old pointer led into the previous allocation. It has to be renewed before linking, which
	// hashes the name through it.
	item->name = (const char *)item_name_ptr(item);
	if (parent)
		item_link(parent, item);
	*pitem = item;
}

// Drops every value of the item; used when a user or autoselect setter changes the
// item's type, so that bytes stored under the old type are never read, moved or
// released as values of the new one.
void item_drop_all_values(kiv_data_item_t *item)
{
	// The pointers are computed from sizes and spaces, so all three releases come before those are
	// zeroed.
	release_value(item->type, user_ptr(item));
	release_value(item->type, default_ptr(item));
	release_value(item->type, autoselect_ptr(item));
	item->user_size = item->user_space = 0;
	item->default_size = item->default_space = 0;
	item->autoselect_size = 0;
}

// Stores a value in one layer of an existing item, keeping the other layers' bytes.
void item_set_layer(kiv_data_item_t **pitem, layer l, const void *bytes, size_t size, enum kiv_data_type type)
{
	kiv_data_item_t *item = *pitem;

	// Layers of one item share a single type, so a change of type drops the other layers too, the
	// default included. Must be tested before item->type is overwritten.
	if (type != item->type)
		item_drop_all_values(item);
	else
		release_value(item->type, layer_ptr(item, l));

	// The kept regions, at their offsets (from the start of the values) before the change.
	struct region {
		layer which;
		size_t old_offset;
		// Two entries are enough, since the layer being written is never kept. After a change of
		// type all sizes are zero and nothing is kept.
		size_t size;
	} kept[2];
	size_t kept_count = 0;
	// Computed from the spaces as they were; once recompute_spaces has run, the old positions can
	// no longer be derived from the item.
	const size_t old_offsets[3] = {0, item->user_space, item->user_space + item->default_space};
	const layer layers[3] = {layer::user, layer::def, layer::autoselect};
	for (int i = 0; i < 3; i++) {
		if (layers[i] != l && layer_size(item, layers[i]))
			kept[kept_count++] = {layers[i], old_offsets[i], layer_size(item, layers[i])};
	}

	// From here until the bytes are copied back, the header describes the new layout while the
	// memory still has the old one.
	layer_size(item, l) = size;
	item->type = type;
	recompute_spaces(item);

	// Save the kept bytes before the layout changes; values are small, and an item grows
	// with exactly one reallocation.
	uint8_t stash_small[256];
	// Kept bytes are packed without padding: a 6-byte default and a 5-byte autoselect value need
	// 11 bytes. Up to 256 bytes fit on the stack and larger totals use the heap.
	size_t stash_size = 0;
	for (size_t i = 0; i < kept_count; i++)
		stash_size += kept[i].size;
	uint8_t *stash = stash_size <= sizeof(stash_small) ? stash_small : (uint8_t *)bmalloc(stash_size);
	size_t at = 0;
	for (size_t i = 0; i < kept_count; i++) {
		// Reads through the saved offsets, because layer_ptr already answers for the new layout.
		memcpy(stash + at, item_values(item) + kept[i].old_offset, kept[i].size);
		at += kept[i].size;
	}

	// May move the item, so the local pointer is reloaded right after.
	item_ensure_capacity(pitem);
	item = *pitem;

	at = 0;
	for (size_t i = 0; i < kept_count; i++) {
		// Takes the regions in the order they were stashed. Nested objects and arrays keep the
		// references they had, as only their pointers move.
		memcpy(layer_ptr(item, kept[i].which), stash + at, kept[i].size);
		at += kept[i].size;
	}
	if (stash != stash_small)
		bfree(stash);

	// The new bytes are written last, once the layout is final, and any object or array in them
	// gains a reference for this layer.
	uint8_t *dst = layer_ptr(item, l);
	memcpy(dst, bytes, size);
	addref_value(type, dst);
}

// Removes one layer and closes the gap. The item stays in its object with its name and type even
// when no layer is left, and unsetting an absent layer does nothing.
void item_unset_layer(kiv_data_item_t *item, layer l)
{
	if (!item || !layer_size(item, l))
		return;

	release_value(item->type, layer_ptr(item, l));

	// Move the later regions down into the freed space; the allocation never shrinks.
	uint8_t *values = item_values(item);
	// The old offsets must be read before recompute_spaces replaces them.
	const size_t old_default_offset = item->user_space;
	const size_t old_auto_offset = item->user_space + item->default_space;
	const size_t default_size = item->default_size;
	const size_t auto_size = item->autoselect_size;

	layer_size(item, l) = 0;
	recompute_spaces(item);

	// With sizes 4, 6 and 5 the default lay at 32 and the autoselect value at 64; without the user
	// value they move to 0 and 32. The default goes first and ends before the place the autoselect
	// value is read from. memmove is used because source and target can overlap.
	if (l == layer::user) {
		memmove(values + item->user_space, values + old_default_offset, default_size);
		memmove(values + item->user_space + item->default_space, values + old_auto_offset, auto_size);
	} else if (l == layer::def) {
		// The user region stays where it is, and the autoselect region slides down to the spot the
		// default began at. Removing the autoselect layer moves nothing, as it lies last.
		memmove(values + item->user_space, values + old_auto_offset, auto_size);
	}
}

// Shared path of the object setters: finds the item by name, then creates it or replaces one
// layer.
void data_set(kiv_data_t *data, const char *name, layer l, const void *bytes, size_t size, enum kiv_data_type type)
{
	if (!data || !name)
		return;
	kiv_data_guard guard(data);
	kiv_data_item_t *item = find_item(data, name);
	// A default never changes the type of an existing item, so it cannot wipe out a user value.
	// This holds even when the item has no values left, because its type remains.
	if (l == layer::def && item && item->type != type)
		return;
	if (!item)
		item_create(data, name, l, bytes, size, type);
	else
		item_set_layer(&item, l, bytes, size, type);
}

// Same rules as data_set, but starting from an item handle. The handle is passed by address
// because storing a larger value can move the item.
void item_set(kiv_data_item_t **pitem, layer l, const void *bytes, size_t size, enum kiv_data_type type)
{
	if (!pitem || !*pitem)
		return;
	// A detached item has no parent, so the guard is then given a null pointer.
	kiv_data_guard guard((*pitem)->parent);
	if (l == layer::def && (*pitem)->type != type)
		return;
	item_set_layer(pitem, l, bytes, size, type);
}

// Typed readers over a value pointer of a known type.
const char *value_string(kiv_data_item_t *item, uint8_t *value)
{
	return (item && value && item->type == KIV_DATA_STRING) ? (const char *)value : "";
}

long long value_int(kiv_data_item_t *item, uint8_t *value)
{
	if (!item || !value || item->type != KIV_DATA_NUMBER)
		return 0;
	const number_value *num = (const number_value *)value;
	if (num->type == KIV_DATA_NUM_INT)
		return num->int_val;
	// The conversion drops the fraction, so a stored 2.9 reads as 2.
	if (num->type == KIV_DATA_NUM_DOUBLE)
		return (long long)num->double_val;
	return 0;
}

// Mirror of value_int. Integers beyond 2 to the power 53 may be rounded, since a double cannot
// hold them all exactly.
double value_double(kiv_data_item_t *item, uint8_t *value)
{
	if (!item || !value || item->type != KIV_DATA_NUMBER)
		return 0.0;
	const number_value *num = (const number_value *)value;
	if (num->type == KIV_DATA_NUM_INT)
		return (double)num->int_val;
	if (num->type == KIV_DATA_NUM_DOUBLE)
		return num->double_val;
	return 0.0;
}

bool value_bool(kiv_data_item_t *item, uint8_t *value)
{
	return (item && value && item->type == KIV_DATA_BOOLEAN) ? *(bool *)value : false;
}

// Adds a reference for the caller, who must release the result. Null covers a missing value,
// another type and a stored null pointer alike.
kiv_data_t *value_obj(kiv_data_item_t *item, uint8_t *value)
{
	if (!item || !value || item->type != KIV_DATA_OBJECT)
		return nullptr;
	kiv_data_t *obj = *(kiv_data_t **)value;
	if (obj)
		kiv_data_addref(obj);
	return obj;
}

kiv_data_array_t *value_array(kiv_data_item_t *item, uint8_t *value)
{
	if (!item || !value || item->type != KIV_DATA_ARRAY)
		return nullptr;
	kiv_data_array_t *array = *(kiv_data_array_t **)value;
	if (array)
		kiv_data_array_addref(array);
	return array;
}

// With current set, the layer argument is ignored and the first present layer is used. This is how
// the unprefixed getters fall back from user to default to autoselect.
uint8_t *value_in_layer(kiv_data_item_t *item, layer l, bool current)
{
	if (!item)
		return nullptr;
	return current ? current_ptr(item) : layer_ptr(item, l);
}

// Zero-initialised first, so the padding that is copied into the item has a fixed value.
number_value make_int(long long val)
{
	number_value num = {};
	num.type = KIV_DATA_NUM_INT;
	num.int_val = val;
	return num;
}

number_value make_double(double val)
{
	number_value num = {};
	num.type = KIV_DATA_NUM_DOUBLE;
	num.double_val = val;
	return num;
}

// Vectors, quaternions and frame rates travel as nested objects of doubles.
kiv_data_t *make_components(const float *values, int count)
{
	static const char *const names[] = {"x", "y", "z", "w"};
	kiv_data_t *obj = kiv_data_create();
	for (int i = 0; i < count; i++)
		kiv_data_set_double(obj, names[i], values[i]);
	return obj;
}

// A component that is missing or not a number is written as 0, so all count entries are
// overwritten.
void read_components(kiv_data_t *obj, float *values, int count)
{
	static const char *const names[] = {"x", "y", "z", "w"};
	for (int i = 0; i < count; i++)
		values[i] = (float)kiv_data_get_double(obj, names[i]);
}

// Stores either the option string or the two numbers, never both, so a named option makes the
// passed fps value irrelevant.
kiv_data_t *make_fps(struct media_frames_per_second fps, const char *option)
{
	kiv_data_t *obj = kiv_data_create();
	if (option) {
		kiv_data_set_string(obj, "option", option);
	} else {
		kiv_data_set_double(obj, "numerator", fps.numerator);
		kiv_data_set_double(obj, "denominator", fps.denominator);
	}
	return obj;
}

// Limits to the 32-bit range instead of wrapping: -5 becomes 0 and 5000000000 becomes 4294967295.
uint32_t clamp_u32(long long val)
{
	if (val < 0)
		return 0;
	if (val > (long long)UINT32_MAX)
		return UINT32_MAX;
	return (uint32_t)val;
}

// Takes over the caller's reference on obj and releases it before returning. An option string wins
// over the numbers, but only if the caller passed somewhere to put it.
bool read_fps(kiv_data_t *obj, struct media_frames_per_second *fps, const char **option)
{
	if (!obj)
		return false;

	bool result = false;
	kiv_data_item_t *opt = option ? find_item(obj, "option") : nullptr;
	// The returned string points into the nested object, so it lasts only while something else,
	// such as the parent item, still holds that object unchanged.
	if (opt && opt->type == KIV_DATA_STRING && current_ptr(opt)) {
		*option = (const char *)current_ptr(opt);
		result = true;
	}
	if (!result && fps && find_item(obj, "numerator") && find_item(obj, "denominator")) {
		// The numbers are stored as doubles and read back as integers, so 30000 and 1001 return
		// unchanged.
		const uint32_t num = clamp_u32(kiv_data_get_int(obj, "numerator"));
		const uint32_t den = clamp_u32(kiv_data_get_int(obj, "denominator"));
		fps->numerator = num;
		fps->denominator = den;
		// A zero in either number makes the result false, although fps has been filled in by then.
		result = num && den;
	}
	kiv_data_release(obj);
	return result;
}

// The reference is taken while the guard is held, so the returned object stays alive if the item
// is replaced afterwards. The caller releases it.
kiv_data_t *nested_obj(kiv_data_t *data, const char *name, layer l, bool current)
{
	kiv_data_guard guard(data);
	kiv_data_item_t *item = find_item(data, name);
	return value_obj(item, value_in_layer(item, l, current));
}

void set_obj_layer(kiv_data_t *data, const char *name, layer l, kiv_data_t *obj)
{
	data_set(data, name, l, &obj, sizeof(obj), KIV_DATA_OBJECT);
}

// The new object starts with the creator's reference and storing it adds the item's own. Releasing
// the first one at the end leaves the item as sole owner.
void set_components(kiv_data_t *data, const char *name, layer l, const float *values, int count)
{
	if (!data || !name || !values)
		return;
	kiv_data_t *obj = make_components(values, count);
	set_obj_layer(data, name, l, obj);
	kiv_data_release(obj);
}

// Leaves values untouched when there is no nested object, so callers can preset a fallback. Once
// an object is found, its missing components become 0.
void get_components(kiv_data_t *data, const char *name, layer l, bool current, float *values, int count)
{
	if (!values)
		return;
	kiv_data_t *obj = nested_obj(data, name, l, current);
	if (!obj)
		return;
	read_components(obj, values, count);
	kiv_data_release(obj);
}

void set_fps(kiv_data_t *data, const char *name, layer l, struct media_frames_per_second fps, const char *option)
{
	if (!data || !name)
		return;
	kiv_data_t *obj = make_fps(fps, option);
	set_obj_layer(data, name, l, obj);
	kiv_data_release(obj);
}

// Builds the nested object only after checking the handle, then hands over ownership in the same
// way as set_fps.
void item_set_fps(kiv_data_item_t **item, layer l, struct media_frames_per_second fps, const char *option)
{
	if (!item || !*item)
		return;
	kiv_data_t *obj = make_fps(fps, option);
	item_set(item, l, &obj, sizeof(obj), KIV_DATA_OBJECT);
	kiv_data_release(obj);
}

} // namespace

/* ---- objects ---- */

kiv_data_t *kiv_data_create(void)
{
	// Zeroed memory gives an empty item hash and no cached JSON text.
	kiv_data_t *data = (kiv_data_t *)bzalloc(sizeof(kiv_data_t));
	// The caller owns this reference and gives it back with kiv_data_release.
	data->refs = 1;
	if (!init_recursive_mutex(&data->mutex))
		bcrash("kiv_data_create: could not create the object's mutex");
	return data;
}

void kiv_data_addref(kiv_data_t *data)
{
	if (data)
		os_atomic_inc_long(&data->refs);
}

// Drops one reference and destroys the object when the count reaches zero, which in turn releases
// nested objects and arrays through their items.
void kiv_data_release(kiv_data_t *data)
{
	if (!data || os_atomic_dec_long(&data->refs) != 0)
		return;

	kiv_data_item_t *item, *tmp;
	// This iteration form keeps the next item in tmp, so the current one can be unlinked and freed
	// inside the loop.
	HASH_ITER (hh, data->first_item, item, tmp) {
		// Unlinking also clears the parent, so an item still held by a handle does not point back
		// at the object about to be freed.
		item_unlink(item);
		item_drop_ref(item);
	}
	bfree(data->last_json);
	pthread_mutex_destroy(&data->mutex);
	bfree(data);
}

// Removes user values only. Items, defaults and autoselect values stay, so getters fall back to
// them afterwards.
void kiv_data_clear(kiv_data_t *data)
{
	if (!data)
		return;
	kiv_data_guard guard(data);
	for (kiv_data_item_t *item = data->first_item; item; item = (kiv_data_item_t *)item->hh.next)
		item_unset_layer(item, layer::user);
}

// Removes the whole item with all its layers, unlike kiv_data_unset_user_value, which keeps the
// item.
void kiv_data_erase(kiv_data_t *data, const char *name)
{
	kiv_data_guard guard(data);
	kiv_data_item_t *item = find_item(data, name);
	if (!item)
		return;
	item_unlink(item);
	item_drop_ref(item);
}

// Copies the user values of apply_data over those in target. Nested objects and arrays are copied
// in depth, so later changes on one side do not show on the other. A nested object replaces the
// one in target instead of being merged with it.
void kiv_data_apply(kiv_data_t *target, kiv_data_t *apply_data)
{
	// Applying an object to itself would change nothing, and skipping it avoids altering the item
	// list while it is being walked.
	if (!target || !apply_data || target == apply_data)
		return;
	kiv_data_guard guard(apply_data);

	for (kiv_data_item_t *item = apply_data->first_item; item; item = (kiv_data_item_t *)item->hh.next) {
		uint8_t *value = user_ptr(item);
		// Items with only a default or autoselect value are skipped, and the recursive calls apply
		// the same rule at deeper levels.
		if (!value)
			continue;

		if (item->type == KIV_DATA_OBJECT) {
			kiv_data_t *nested = *(kiv_data_t **)value;
			// A stored null object has nothing to copy; it falls through to data_set below, which
			// stores the null pointer in target as a user value.
			if (nested) {
				kiv_data_t *copy = kiv_data_create();
				kiv_data_apply(copy, nested);
				kiv_data_set_obj(target, item->name, copy);
				// target took its own reference when the copy was stored, so the local one is
				// given up here.
				kiv_data_release(copy);
				continue;
			}
		} else if (item->type == KIV_DATA_ARRAY) {
			kiv_data_array_t *array = *(kiv_data_array_t **)value;
			kiv_data_array_t *copy = kiv_data_array_create();
			// A null array counts as 0 elements, so it arrives in target as an empty array.
			for (size_t i = 0, n = kiv_data_array_count(array); i < n; i++) {
				kiv_data_t *element = kiv_data_create();
				kiv_data_apply(element, array->objects.array[i]);
				kiv_data_array_push_back(copy, element);
				kiv_data_release(element);
			}
			kiv_data_set_array(target, item->name, copy);
			kiv_data_array_release(copy);
			continue;
		}
		// Strings, numbers and booleans are plain bytes and can be copied as stored, with their
		// size and type.
		data_set(target, item->name, layer::user, value, item->user_size, item->type);
	}
}

// Builds a new object whose user values are the defaults of data, which the caller must release.
// An item without a default still gets an entry, with an empty string, zero, false, an empty
// object or an empty array, as long as its number kind can be determined.
kiv_data_t *kiv_data_get_defaults(kiv_data_t *data)
{
	if (!data)
		return nullptr;

	kiv_data_guard guard(data);
	kiv_data_t *defaults = kiv_data_create();
	for (kiv_data_item_t *item = data->first_item; item; item = (kiv_data_item_t *)item->hh.next) {
		uint8_t *def = default_ptr(item);
		switch (item->type) {
		case KIV_DATA_STRING:
			kiv_data_set_string(defaults, item->name, value_string(item, def));
			break;
		case KIV_DATA_NUMBER: {
			// The kind comes from the current value, not from the default. With a user value of
			// 1.5 and a default of integer 3, the entry is stored as the double 3.0. A number item
			// with no values at all gives no entry.
			const int numtype = kiv_data_item_numtype(item);
			if (numtype == KIV_DATA_NUM_INT)
				kiv_data_set_int(defaults, item->name, value_int(item, def));
			else if (numtype == KIV_DATA_NUM_DOUBLE)
				kiv_data_set_double(defaults, item->name, value_double(item, def));
			break;
		}
		case KIV_DATA_BOOLEAN:
			kiv_data_set_bool(defaults, item->name, value_bool(item, def));
			break;
		case KIV_DATA_OBJECT: {
			kiv_data_t *nested = value_obj(item, def);
			// Nested objects are reduced to their own defaults by recursion instead of being
			// shared with the source.
			kiv_data_t *snapshot = nested ? kiv_data_get_defaults(nested) : kiv_data_create();
			kiv_data_set_obj(defaults, item->name, snapshot);
			kiv_data_release(snapshot);
			// Gives back the reference that value_obj added; snapshot was released separately
			// because defaults now holds it.
			kiv_data_release(nested);
			break;
		}
		case KIV_DATA_ARRAY: {
			kiv_data_array_t *array = value_array(item, def);
			kiv_data_array_t *snapshot = kiv_data_array_create();
			for (size_t i = 0, n = kiv_data_array_count(array); i < n; i++) {
				// Elements are treated like nested objects: only their defaults survive, and an
				// element without items becomes an empty object.
				kiv_data_t *element = kiv_data_get_defaults(array->objects.array[i]);
				kiv_data_array_push_back(snapshot, element);
				kiv_data_release(element);
			}
			kiv_data_set_array(defaults, item->name, snapshot);
			kiv_data_array_release(snapshot);
			kiv_data_array_release(array);
			break;
		}
		case KIV_DATA_NULL:
			break;
		}
	}
	return defaults;
}

// Starts an iteration. The returned item carries a reference that the caller passes on to
// kiv_data_item_next or gives back with kiv_data_item_release.
kiv_data_item_t *kiv_data_first(kiv_data_t *data)
{
	if (!data)
		return nullptr;
	kiv_data_guard guard(data);
	if (!data->first_item)
		return nullptr;
	os_atomic_inc_long(&data->first_item->refs);
	return data->first_item;
}

// The returned handle holds a reference and stays readable even if the name is erased from the
// object meanwhile.
kiv_data_item_t *kiv_data_item_byname(kiv_data_t *data, const char *name)
{
	kiv_data_guard guard(data);
	kiv_data_item_t *item = find_item(data, name);
	if (item)
		os_atomic_inc_long(&item->refs);
	return item;
}

// Tests for presence, not content: an empty string, a zero or a stored null object still counts as
// a user value.
bool kiv_data_has_user_value(kiv_data_t *data, const char *name)
{
	kiv_data_guard guard(data);
	kiv_data_item_t *item = find_item(data, name);
	return item && item->user_size;
}

bool kiv_data_has_default_value(kiv_data_t *data, const char *name)
{
	kiv_data_guard guard(data);
	kiv_data_item_t *item = find_item(data, name);
	return item && item->default_size;
}

bool kiv_data_has_autoselect_value(kiv_data_t *data, const char *name)
{
	kiv_data_guard guard(data);
	kiv_data_item_t *item = find_item(data, name);
	return item && item->autoselect_size;
}

void kiv_data_unset_user_value(kiv_data_t *data, const char *name)
{
	kiv_data_guard guard(data);
	item_unset_layer(find_item(data, name), layer::user);
}

void kiv_data_unset_default_value(kiv_data_t *data, const char *name)
{
	kiv_data_guard guard(data);
	item_unset_layer(find_item(data, name), layer::def);
}

void kiv_data_unset_autoselect_value(kiv_data_t *data, const char *name)
{
	kiv_data_guard guard(data);
	item_unset_layer(find_item(data, name), layer::autoselect);
}

/* ---- typed values of objects, in all three layers ---- */

#define KIV_DATA_LAYER_FUNCS(prefix, lay, current)                                                                 \
	void kiv_data_set_##prefix##string(kiv_data_t *data, const char *name, const char *val)                   \
	{                                                                                                          \
		if (!val)                                                                                          \
			val = "";                                                                                  \
		data_set(data, name, lay, val, strlen(val) + 1, KIV_DATA_STRING);                                  \
	}                                                                                                          \
	void kiv_data_set_##prefix##int(kiv_data_t *data, const char *name, long long val)                       \
	{                                                                                                          \
		number_value num = make_int(val);                                                                  \
		data_set(data, name, lay, &num, sizeof(num), KIV_DATA_NUMBER);                                     \
	}                                                                                                          \
	void kiv_data_set_##prefix##double(kiv_data_t *data, const char *name, double val)                       \
	{                                                                                                          \
		number_value num = make_double(val);                                                               \
		data_set(data, name, lay, &num, sizeof(num), KIV_DATA_NUMBER);                                     \
	}                                                                                                          \
	void kiv_data_set_##prefix##bool(kiv_data_t *data, const char *name, bool val)                           \
	{                                                                                                          \
		data_set(data, name, lay, &val, sizeof(val), KIV_DATA_BOOLEAN);                                    \
	}                                                                                                          \
	void kiv_data_set_##prefix##obj(kiv_data_t *data, const char *name, kiv_data_t *obj)                     \
	{                                                                                                          \
		data_set(data, name, lay, &obj, sizeof(obj), KIV_DATA_OBJECT);                                     \
	}                                                                                                          \
	void kiv_data_set_##prefix##array(kiv_data_t *data, const char *name, kiv_data_array_t *array)           \
	{                                                                                                          \
		data_set(data, name, lay, &array, sizeof(array), KIV_DATA_ARRAY);                                  \
	}                                                                                                          \
	void kiv_data_set_##prefix##vec2(kiv_data_t *data, const char *name, const struct vec2 *val)             \
	{                                                                                                          \
		set_components(data, name, lay, val ? val->ptr : nullptr, 2);                                      \
	}                                                                                                          \
	void kiv_data_set_##prefix##vec3(kiv_data_t *data, const char *name, const struct vec3 *val)             \
	{                                                                                                          \
		set_components(data, name, lay, val ? val->ptr : nullptr, 3);                                      \
	}                                                                                                          \
	void kiv_data_set_##prefix##vec4(kiv_data_t *data, const char *name, const struct vec4 *val)             \
	{                                                                                                          \
		set_components(data, name, lay, val ? val->ptr : nullptr, 4);                                      \
	}                                                                                                          \
	void kiv_data_set_##prefix##quat(kiv_data_t *data, const char *name, const struct quat *val)             \
	{                                                                                                          \
		set_components(data, name, lay, val ? val->ptr : nullptr, 4);                                      \
	}                                                                                                          \
	void kiv_data_set_##prefix##frames_per_second(kiv_data_t *data, const char *name,                        \
						      struct media_frames_per_second fps, const char *option)      \
	{                                                                                                          \
		set_fps(data, name, lay, fps, option);                                                             \
	}                                                                                                          \
	const char *kiv_data_get_##prefix##string(kiv_data_t *data, const char *name)                            \
	{                                                                                                          \
		kiv_data_guard guard(data);                                                                        \
		kiv_data_item_t *item = find_item(data, name);                                                     \
		return value_string(item, value_in_layer(item, lay, current));                                     \
	}                                                                                                          \
	long long kiv_data_get_##prefix##int(kiv_data_t *data, const char *name)                                 \
	{                                                                                                          \
		kiv_data_guard guard(data);                                                                        \
		kiv_data_item_t *item = find_item(data, name);                                                     \
		return value_int(item, value_in_layer(item, lay, current));                                        \
	}                                                                                                          \
	double kiv_data_get_##prefix##double(kiv_data_t *data, const char *name)                                 \
	{                                                                                                          \
		kiv_data_guard guard(data);                                                                        \
		kiv_data_item_t *item = find_item(data, name);                                                     \
		return value_double(item, value_in_layer(item, lay, current));                                     \
	}                                                                                                          \
	bool kiv_data_get_##prefix##bool(kiv_data_t *data, const char *name)                                     \
	{                                                                                                          \
		kiv_data_guard guard(data);                                                                        \
		kiv_data_item_t *item = find_item(data, name);                                                     \
		return value_bool(item, value_in_layer(item, lay, current));                                       \
	}                                                                                                          \
	kiv_data_t *kiv_data_get_##prefix##obj(kiv_data_t *data, const char *name)                               \
	{                                                                                                          \
		return nested_obj(data, name, lay, current);                                                       \
	}                                                                                                          \
	kiv_data_array_t *kiv_data_get_##prefix##array(kiv_data_t *data, const char *name)                       \
	{                                                                                                          \
		kiv_data_guard guard(data);                                                                        \
		kiv_data_item_t *item = find_item(data, name);                                                     \
		return value_array(item, value_in_layer(item, lay, current));                                      \
	}                                                                                                          \
	void kiv_data_get_##prefix##vec2(kiv_data_t *data, const char *name, struct vec2 *val)                   \
	{                                                                                                          \
		get_components(data, name, lay, current, val ? val->ptr : nullptr, 2);                             \
	}                                                                                                          \
	void kiv_data_get_##prefix##vec3(kiv_data_t *data, const char *name, struct vec3 *val)                   \
	{                                                                                                          \
		get_components(data, name, lay, current, val ? val->ptr : nullptr, 3);                             \
	}                                                                                                          \
	void kiv_data_get_##prefix##vec4(kiv_data_t *data, const char *name, struct vec4 *val)                   \
	{                                                                                                          \
		get_components(data, name, lay, current, val ? val->ptr : nullptr, 4);                             \
	}                                                                                                          \
	void kiv_data_get_##prefix##quat(kiv_data_t *data, const char *name, struct quat *val)                   \
	{                                                                                                          \
		get_components(data, name, lay, current, val ? val->ptr : nullptr, 4);                             \
	}                                                                                                          \
	bool kiv_data_get_##prefix##frames_per_second(kiv_data_t *data, const char *name,                        \
						      struct media_frames_per_second *fps, const char **option)    \
	{                                                                                                          \
		return read_fps(nested_obj(data, name, lay, current), fps, option);                                \
	}

// The unprefixed functions write the user layer but read the first present one. The default_ and
// autoselect_ functions read and write their own layer alone, so kiv_data_get_default_int returns
// 0 when only a user value exists.
KIV_DATA_LAYER_FUNCS(, layer::user, true)
KIV_DATA_LAYER_FUNCS(default_, layer::def, false)
KIV_DATA_LAYER_FUNCS(autoselect_, layer::autoselect, false)

char *kiv_data_get_string_copy(kiv_data_t *data, const char *name)
{
	// The copy is made while the guard is held. The caller owns it and frees it with bfree.
	kiv_data_guard guard(data);
	kiv_data_item_t *item = find_item(data, name);
	return bstrdup(value_string(item, value_in_layer(item, layer::user, true)));
}

/* ---- items ---- */

const char *kiv_data_item_get_name(kiv_data_item_t *item)
{
	// The name is borrowed from the item's allocation, so it moves or disappears along with the
	// item.
	return item ? item->name : nullptr;
}

enum kiv_data_type kiv_data_item_gettype(kiv_data_item_t *item)
{
	return item ? item->type : KIV_DATA_NULL;
}

// Reports the kind of the current value; layers of one item may mix integers and doubles, since
// both are KIV_DATA_NUMBER. An item without values gives KIV_DATA_NUM_INVALID.
enum kiv_data_number_type kiv_data_item_numtype(kiv_data_item_t *item)
{
	if (!item || item->type != KIV_DATA_NUMBER)
		return KIV_DATA_NUM_INVALID;
	uint8_t *value = current_ptr(item);
	return value ? (enum kiv_data_number_type)((number_value *)value)->type : KIV_DATA_NUM_INVALID;
}

bool kiv_data_item_has_user_value(kiv_data_item_t *item)
{
	return item && item->user_size;
}

bool kiv_data_item_has_default_value(kiv_data_item_t *item)
{
	return item && item->default_size;
}

bool kiv_data_item_has_autoselect_value(kiv_data_item_t *item)
{
	return item && item->autoselect_size;
}

// Works on the item in place and needs no pointer to the handle, because removing a layer never
// reallocates.
void kiv_data_item_unset_user_value(kiv_data_item_t *item)
{
	kiv_data_guard guard(item ? item->parent : nullptr);
	item_unset_layer(item, layer::user);
}

void kiv_data_item_unset_default_value(kiv_data_item_t *item)
{
	kiv_data_guard guard(item ? item->parent : nullptr);
	item_unset_layer(item, layer::def);
}

void kiv_data_item_unset_autoselect_value(kiv_data_item_t *item)
{
	kiv_data_guard guard(item ? item->parent : nullptr);
	item_unset_layer(item, layer::autoselect);
}

// Item counterparts of the object functions. Getters take the item itself, while setters take the
// address of the handle because a larger value can move the item. A null string is stored as an
// empty one.
#define KIV_DATA_ITEM_LAYER_FUNCS(prefix, lay, current)                                                            \
	const char *kiv_data_item_get_##prefix##string(kiv_data_item_t *item)                                     \
	{                                                                                                          \
		kiv_data_guard guard(item ? item->parent : nullptr);                                                     \
		return value_string(item, value_in_layer(item, lay, current));                                     \
	}                                                                                                          \
	long long kiv_data_item_get_##prefix##int(kiv_data_item_t *item)                                          \
	{                                                                                                          \
		kiv_data_guard guard(item ? item->parent : nullptr);                                                     \
		return value_int(item, value_in_layer(item, lay, current));                                        \
	}                                                                                                          \
	double kiv_data_item_get_##prefix##double(kiv_data_item_t *item)                                          \
	{                                                                                                          \
		kiv_data_guard guard(item ? item->parent : nullptr);                                                     \
		return value_double(item, value_in_layer(item, lay, current));                                     \
	}                                                                                                          \
	bool kiv_data_item_get_##prefix##bool(kiv_data_item_t *item)                                              \
	{                                                                                                          \
		kiv_data_guard guard(item ? item->parent : nullptr);                                                     \
		return value_bool(item, value_in_layer(item, lay, current));                                       \
	}                                                                                                          \
	kiv_data_t *kiv_data_item_get_##prefix##obj(kiv_data_item_t *item)                                        \
	{                                                                                                          \
		kiv_data_guard guard(item ? item->parent : nullptr);                                                     \
		return value_obj(item, value_in_layer(item, lay, current));                                        \
	}                                                                                                          \
	kiv_data_array_t *kiv_data_item_get_##prefix##array(kiv_data_item_t *item)                                \
	{                                                                                                          \
		kiv_data_guard guard(item ? item->parent : nullptr);                                                     \
		return value_array(item, value_in_layer(item, lay, current));                                      \
	}                                                                                                          \
	bool kiv_data_item_get_##prefix##frames_per_second(kiv_data_item_t *item,                                 \
							   struct media_frames_per_second *fps, const char **option) \
	{                                                                                                          \
		kiv_data_guard guard(item ? item->parent : nullptr);                                                     \
		return read_fps(value_obj(item, value_in_layer(item, lay, current)), fps, option);                 \
	}                                                                                                          \
	void kiv_data_item_set_##prefix##string(kiv_data_item_t **item, const char *val)                         \
	{                                                                                                          \
		if (!val)                                                                                          \
			val = "";                                                                                  \
		item_set(item, lay, val, strlen(val) + 1, KIV_DATA_STRING);                                        \
	}                                                                                                          \
	void kiv_data_item_set_##prefix##int(kiv_data_item_t **item, long long val)                              \
	{                                                                                                          \
		number_value num = make_int(val);                                                                  \
		item_set(item, lay, &num, sizeof(num), KIV_DATA_NUMBER);                                           \
	}                                                                                                          \
	void kiv_data_item_set_##prefix##double(kiv_data_item_t **item, double val)                              \
	{                                                                                                          \
		number_value num = make_double(val);                                                               \
		item_set(item, lay, &num, sizeof(num), KIV_DATA_NUMBER);                                           \
	}                                                                                                          \
	void kiv_data_item_set_##prefix##bool(kiv_data_item_t **item, bool val)                                  \
	{                                                                                                          \
		item_set(item, lay, &val, sizeof(val), KIV_DATA_BOOLEAN);                                          \
	}                                                                                                          \
	void kiv_data_item_set_##prefix##obj(kiv_data_item_t **item, kiv_data_t *obj)                            \
	{                                                                                                          \
		item_set(item, lay, &obj, sizeof(obj), KIV_DATA_OBJECT);                                           \
	}                                                                                                          \
	void kiv_data_item_set_##prefix##array(kiv_data_item_t **item, kiv_data_array_t *array)                  \
	{                                                                                                          \
		item_set(item, lay, &array, sizeof(array), KIV_DATA_ARRAY);                                        \
	}                                                                                                          \
	void kiv_data_item_set_##prefix##frames_per_second(kiv_data_item_t **item,                               \
							   struct media_frames_per_second fps, const char *option) \
	{                                                                                                          \
		item_set_fps(item, lay, fps, option);                                                              \
	}

// Same layer choice as for objects: no prefix means write user and read the first present value, a
// prefix means one fixed layer.
KIV_DATA_ITEM_LAYER_FUNCS(, layer::user, true)
KIV_DATA_ITEM_LAYER_FUNCS(default_, layer::def, false)
KIV_DATA_ITEM_LAYER_FUNCS(autoselect_, layer::autoselect, false)

bool kiv_data_item_next(kiv_data_item_t **item)
{
	if (!item || !*item)
		return false;
	kiv_data_guard guard((*item)->parent);
	// A detached item has no successor, so iteration ends there; its hash links are not followed
	// once it has left the list.
	kiv_data_item_t *next = (*item)->parent ? (kiv_data_item_t *)(*item)->hh.next : nullptr;
	// The next item gains its reference before the current one is dropped, all under the guard, so
	// it cannot be freed in between.
	if (next)
		os_atomic_inc_long(&next->refs);
	item_drop_ref(*item);
	*item = next;
	// When this is false the handle has been set to null, and the caller has nothing left to
	// release.
	return next != nullptr;
}

void kiv_data_item_release(kiv_data_item_t **item)
{
	if (!item || !*item)
		return;
	item_drop_ref(*item);
	*item = nullptr;
}

// Detaches the item from its object and also uses up the caller's handle, which ends as null. To
// remove items while iterating, fetch the next one first.
void kiv_data_item_remove(kiv_data_item_t **item)
{
	if (!item || !*item)
		return;
	if (kiv_data_t *parent = (*item)->parent) {
		kiv_data_guard guard(parent);
		item_unlink(*item);
		// This is the object's reference. The caller's own is dropped by kiv_data_item_release
		// below, so the item is still valid when that call reads it.
		item_drop_ref(*item);
	}
	kiv_data_item_release(item);
}

/* ---- arrays ---- */

kiv_data_array_t *kiv_data_array_create(void)
{
	kiv_data_array_t *array = (kiv_data_array_t *)bzalloc(sizeof(kiv_data_array_t));
	array->refs = 1;
	return array;
}

void kiv_data_array_addref(kiv_data_array_t *array)
{
	if (array)
		os_atomic_inc_long(&array->refs);
}

// Drops one reference. The last one also releases every element, which destroys those objects that
// nobody else holds.
void kiv_data_array_release(kiv_data_array_t *array)
{
	if (!array || os_atomic_dec_long(&array->refs) != 0)
		return;
	for (size_t i = 0; i < array->objects.num; i++)
		kiv_data_release(array->objects.array[i]);
	da_free(array->objects);
	bfree(array);
}

size_t kiv_data_array_count(kiv_data_array_t *array)
{
	return array ? array->objects.num : 0;
}

// Returns the element with an added reference that the caller must release. An index past the end
// gives null.
kiv_data_t *kiv_data_array_item(kiv_data_array_t *array, size_t idx)
{
	if (!array || idx >= array->objects.num)
		return nullptr;
	kiv_data_t *data = array->objects.array[idx];
	kiv_data_addref(data);
	return data;
}

// The array takes its own reference, so the caller keeps and later releases the one it had. Null
// objects are refused, which keeps null elements out of the list.
size_t kiv_data_array_push_back(kiv_data_array_t *array, kiv_data_t *obj)
{
	if (!array || !obj)
		return 0;
	kiv_data_addref(obj);
	return da_push_back(array->objects, &obj);
}

void kiv_data_array_insert(kiv_data_array_t *array, size_t idx, kiv_data_t *obj)
{
	// An index equal to the count is allowed and appends; with 3 elements, 0 to 3 are valid and 4
	// is ignored.
	if (!array || !obj || idx > array->objects.num)
		return;
	kiv_data_addref(obj);
	da_insert(array->objects, idx, &obj);
}

void kiv_data_array_erase(kiv_data_array_t *array, size_t idx)
{
	if (!array || idx >= array->objects.num)
		return;
	// The element's reference is given back while its slot can still be read; da_erase then closes
	// the gap and later elements move down by one index.
	kiv_data_release(array->objects.array[idx]);
	da_erase(array->objects, idx);
}

// The callback gets each object without an added reference, so it must call kiv_data_addref to
// keep one beyond the call.
void kiv_data_array_enum(kiv_data_array_t *array, void (*cb)(kiv_data_t *data, void *param), void *param)
{
	if (!array || !cb)
		return;
	for (size_t i = 0; i < array->objects.num; i++)
		cb(array->objects.array[i], param);
}

// Shares the elements instead of copying them: both arrays then refer to the same objects, each
// with its own reference.
void kiv_data_array_push_back_array(kiv_data_array_t *array, kiv_data_array_t *array2)
{
	if (!array || !array2)
		return;
	// Counted first: appending an array to itself copies its elements once.
	const size_t count = array2->objects.num;
	// The element pointer is fetched afresh on each pass, because when both arguments are the same
	// array an append may move its storage.
	for (size_t i = 0; i < count; i++)
		kiv_data_array_push_back(array, array2->objects.array[i]);
}
