// A source's filter chain: attaching, detaching, ordering, copying, backing up and
// restoring filters. The array and the parent/target links change only under the parent's
// filter lock; signals, log lines and plug-in callbacks run after it is released.

#include <string.h>

#include "foundation/bmem.h"
#include "foundation/dstr.h"
#include "foundation/mutex-guard.h"
#include "objects/kiv-internal.h"
#include "objects/kiv-source-filters-internal.h"
#include "objects/kiv-source-internal.h"

namespace {

/* Movements of kiv_source_filter_set_order. */
constexpr int32_t kMoveUp = 0;     // one step toward the higher indices
constexpr int32_t kMoveDown = 1;   // one step toward the lower indices
constexpr int32_t kMoveTop = 2;    // to the last index
constexpr int32_t kMoveBottom = 3; // to index 0

/* Every filter's target is the next one inward, the last one's the parent itself. */
void relink_filters(kiv_source_t *source)
{
	const size_t count = source->filters.num;
	for (size_t i = 0; i < count; i++) {
		kiv_source_t *filter = source->filters.array[i];
		filter->filter_target = i + 1 < count ? source->filters.array[i + 1] : source;
	}
}

size_t find_filter(const kiv_source_t *source, const kiv_source_t *filter)
{
	for (size_t i = 0; i < source->filters.num; i++)
		if (source->filters.array[i] == filter)
			return i;
	return DARRAY_INVALID;
}

/* An audio-only filter needs an audio source; a video filter a video source; an
 * asynchronous video filter an asynchronous source. */
bool filter_compatible(const kiv_source_t *source, const kiv_source_t *filter)
{
	const uint32_t flags = filter->info.output_flags;
	const uint32_t needed = (flags & KIV_SOURCE_AUDIO) && !(flags & KIV_SOURCE_VIDEO) ? flags & 0x3u : flags & 0x7u;
	return (source->info.output_flags & needed) == needed;
}

void signal_filter_change(kiv_source_t *source, kiv_source_t *filter, const char *core_signal,
			  const char *source_signal)
{
	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "source", source);
	calldata_set_ptr(&data, "filter", filter);

	signal_handler_signal(kiv->signals, core_signal, &data);
	signal_handler_signal(source->context.signals, source_signal, &data);
}

bool async_bit(const kiv_source_t *filter)
{
	return (filter->info.output_flags & KIV_SOURCE_ASYNC) != 0;
}

/* "<name>", or "<name> 2", "<name> 3" ... while dst already has a filter of that name. */
char *unique_filter_name(kiv_source_t *dst, const char *name)
{
	struct dstr candidate = {};
	dstr_copy(&candidate, name ? name : "");

	for (int suffix = 2;; suffix++) {
		kiv_source_t *existing = kiv_source_get_filter_by_name(dst, candidate.array ? candidate.array : "");
		if (!existing)
			break;
		kiv_source_release(existing);
		dstr_printf(&candidate, "%s %d", name ? name : "", suffix);
	}

	if (!candidate.array)
		return bstrdup("");
	return candidate.array;
}

/* Duplicates filter onto dst under a name free on dst, with its enabled state. */
void copy_filter_to(kiv_source_t *dst, kiv_source_t *filter, bool create_private)
{
	char *name = unique_filter_name(dst, kiv_source_get_name(filter));
	const bool enabled = kiv_source_enabled(filter);

	kiv_source_t *copy = kiv_source_duplicate(filter, name, create_private);
	if (copy) {
		kiv_source_set_enabled(copy, enabled);
		kiv_source_filter_add(dst, copy);
		kiv_source_release(copy);
	}
	bfree(name);
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Attaching and detaching */

void kiv_source_filter_add(kiv_source_t *source, kiv_source_t *filter)
{
	if (!kiv_ptr_valid(source, "kiv_source_filter_add") || !kiv_ptr_valid(filter, "kiv_source_filter_add"))
		return;

	{
		mutex_guard lock(&source->filter_mutex);

		if (find_filter(source, filter) != DARRAY_INVALID) {
			blog(LOG_WARNING, "Tried to add a filter that was already present on the source");
			return;
		}

		if (!source->type_missing && !filter_compatible(source, filter))
			return;

		// A filter already being destroyed is treated as no filter at all.
		kiv_source_t *ref = kiv_source_get_ref(filter);
		if (!ref) {
			kiv_ptr_invalid(nullptr, "kiv_source_filter_add", "filter");
			return;
		}

		filter->filter_parent = source;
		filter->filter_target = source->filters.num ? source->filters.array[0] : source;
		da_insert(source->filters, 0, &ref);
	}

	// The texture shows a frame that never passed this filter. Left on show while the
	// filter holds the frames now coming, a delay would show the camera's last undelayed
	// picture for the whole delay: nothing is drawn until a frame passes the filters.
	if (filter->info.filter_video && (source->info.output_flags & KIV_SOURCE_ASYNC)) {
		mutex_guard lock(&source->async_mutex);
		__atomic_store_n(&source->async_texture_stale, true, __ATOMIC_SEQ_CST);
	}

	signal_filter_change(source, filter, "source_filter_add", "filter_add");

	blog(LOG_DEBUG, "- filter '%s' (%s) added to source '%s'", kiv_source_get_name(filter), filter->info.id,
	     kiv_source_get_name(source));

	if (filter->info.filter_add && filter->context.data)
		filter->info.filter_add(filter->context.data, source);
}

bool kiv_source_filter_detach(kiv_source_t *source, kiv_source_t *filter)
{
	{
		mutex_guard lock(&source->filter_mutex);

		const size_t idx = find_filter(source, filter);
		if (idx == DARRAY_INVALID)
			return false;

		if (idx > 0)
			source->filters.array[idx - 1]->filter_target = filter->filter_target;
		da_erase(source->filters, idx);
	}

	signal_filter_change(source, filter, "source_filter_remove", "filter_remove");

	blog(LOG_DEBUG, "- filter '%s' (%s) removed from source '%s'", kiv_source_get_name(filter), filter->info.id,
	     kiv_source_get_name(source));

	if (filter->info.filter_remove && filter->context.data)
		filter->info.filter_remove(filter->context.data, source);

	filter->filter_parent = nullptr;
	filter->filter_target = nullptr;
	return true;
}

void kiv_source_filter_remove(kiv_source_t *source, kiv_source_t *filter)
{
	if (!kiv_ptr_valid(source, "kiv_source_filter_remove") || !kiv_ptr_valid(filter, "kiv_source_filter_remove"))
		return;

	if (kiv_source_filter_detach(source, filter))
		kiv_source_release(filter);
}

void kiv_source_filters_teardown(kiv_source_t *source)
{
	kiv_source_t *parent = source->filter_parent;
	if (parent)
		kiv_source_filter_detach(parent, source);

	for (;;) {
		kiv_source_t *filter;
		{
			mutex_guard lock(&source->filter_mutex);
			if (!source->filters.num)
				break;
			filter = source->filters.array[0];
		}
		kiv_source_filter_remove(source, filter);
	}
}

/* ------------------------------------------------------------------------- */
/* Order */

namespace {

/* Moves the filter at from to to, keeping the order of the others; under the filter lock. */
void move_filter(kiv_source_t *source, size_t from, size_t to)
{
	if (from != to)
		da_move_item(source->filters, from, to);
	relink_filters(source);
}

/* True when the chain changed (or the movement is unknown, which still counts). */
bool set_filter_order(kiv_source_t *source, kiv_source_t *filter, int32_t movement)
{
	const size_t idx = find_filter(source, filter);
	if (idx == DARRAY_INVALID)
		return false;

	const size_t count = source->filters.num;
	const bool async = async_bit(filter);

	switch (movement) {
	case kMoveUp:
		for (size_t i = idx + 1; i < count; i++) {
			if (async_bit(source->filters.array[i]) == async) {
				move_filter(source, idx, i);
				return true;
			}
		}
		return false;

	case kMoveDown:
		for (size_t i = idx; i > 0; i--) {
			if (async_bit(source->filters.array[i - 1]) == async) {
				move_filter(source, idx, i - 1);
				return true;
			}
		}
		return false;

	case kMoveTop:
		if (idx == count - 1)
			return false;
		move_filter(source, idx, count - 1);
		return true;

	case kMoveBottom:
		if (idx == 0)
			return false;
		move_filter(source, idx, 0);
		return true;
	}

	return true;
}

void signal_reorder(kiv_source_t *source)
{
	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "source", source);
	signal_handler_signal(source->context.signals, "reorder_filters", &data);
}

} // namespace

void kiv_source_filter_set_order(kiv_source_t *source, kiv_source_t *filter, int32_t movement)
{
	if (!kiv_ptr_valid(source, "kiv_source_filter_set_order") ||
	    !kiv_ptr_valid(filter, "kiv_source_filter_set_order"))
		return;

	bool changed;
	{
		mutex_guard lock(&source->filter_mutex);
		changed = set_filter_order(source, filter, movement);
	}

	if (changed)
		signal_reorder(source);
}

void kiv_source_filter_set_index(kiv_source_t *source, kiv_source_t *filter, size_t index)
{
	if (!kiv_ptr_valid(source, "kiv_source_filter_set_index") ||
	    !kiv_ptr_valid(filter, "kiv_source_filter_set_index"))
		return;

	{
		mutex_guard lock(&source->filter_mutex);
		const size_t idx = find_filter(source, filter);
		if (idx == DARRAY_INVALID)
			return;
		// The caller promises a valid index; clamping keeps a bad one from tearing the array.
		if (index >= source->filters.num)
			index = source->filters.num - 1;
		move_filter(source, idx, index);
	}

	signal_reorder(source);
}

int kiv_source_filter_get_index(kiv_source_t *source, kiv_source_t *filter)
{
	if (!kiv_ptr_valid(source, "kiv_source_filter_get_index") ||
	    !kiv_ptr_valid(filter, "kiv_source_filter_get_index"))
		return -1;

	mutex_guard lock(&source->filter_mutex);
	const size_t idx = find_filter(source, filter);
	return idx == DARRAY_INVALID ? -1 : (int)idx;
}

size_t kiv_source_filter_count(const kiv_source_t *source)
{
	return source ? source->filters.num : 0;
}

kiv_source_t *kiv_source_get_filter_by_name(kiv_source_t *source, const char *name)
{
	if (!kiv_ptr_valid(source, "kiv_source_get_filter_by_name") ||
	    !kiv_ptr_valid(name, "kiv_source_get_filter_by_name"))
		return nullptr;

	mutex_guard lock(&source->filter_mutex);
	for (size_t i = 0; i < source->filters.num; i++) {
		kiv_source_t *filter = source->filters.array[i];
		const char *filter_name = kiv_source_get_name(filter);
		if (filter_name && strcmp(filter_name, name) == 0)
			return kiv_source_get_ref(filter);
	}
	return nullptr;
}

void kiv_source_enum_filters(kiv_source_t *source, kiv_source_enum_filter_proc_t callback, void *param)
{
	if (!kiv_ptr_valid(source, "kiv_source_enum_filters"))
		return;
	if (!callback) {
		kiv_ptr_invalid(nullptr, "kiv_source_enum_filters", "callback");
		return;
	}

	mutex_guard lock(&source->filter_mutex);
	for (size_t i = source->filters.num; i > 0; i--)
		callback(source, source->filters.array[i - 1], param);
}

kiv_source_t *kiv_filter_get_parent(const kiv_source_t *filter)
{
	return kiv_ptr_valid(filter, "kiv_filter_get_parent") ? filter->filter_parent : nullptr;
}

kiv_source_t *kiv_filter_get_target(const kiv_source_t *filter)
{
	return kiv_ptr_valid(filter, "kiv_filter_get_target") ? filter->filter_target : nullptr;
}

/* ------------------------------------------------------------------------- */
/* Copies */

void kiv_source_collect_filters(kiv_source_t *source, struct darray *out)
{
	mutex_guard lock(&source->filter_mutex);
	for (size_t i = 0; i < source->filters.num; i++) {
		kiv_source_t *ref = kiv_source_get_ref(source->filters.array[i]);
		if (ref)
			darray_push_back(sizeof(ref), out, &ref);
	}
}

void kiv_source_copy_filters(kiv_source_t *dst, kiv_source_t *src)
{
	if (!kiv_ptr_valid(dst, "kiv_source_copy_filters") || !kiv_ptr_valid(src, "kiv_source_copy_filters"))
		return;

	DARRAY(kiv_source_t *) filters = {};
	kiv_source_collect_filters(src, &filters.da);

	// Each copy goes to index 0, so copying from the innermost out keeps src's order.
	for (size_t i = filters.num; i > 0; i--) {
		kiv_source_t *filter = filters.array[i - 1];
		copy_filter_to(dst, filter, dst->context.is_private);
		kiv_source_release(filter);
	}
	da_free(filters);
}

void kiv_source_copy_single_filter(kiv_source_t *dst, kiv_source_t *filter)
{
	if (!kiv_ptr_valid(dst, "kiv_source_copy_single_filter") ||
	    !kiv_ptr_valid(filter, "kiv_source_copy_single_filter"))
		return;

	if (!filter_compatible(dst, filter))
		return;
	copy_filter_to(dst, filter, true);
}

/* ------------------------------------------------------------------------- */
/* Backup and restore */

kiv_data_array_t *kiv_source_backup_filters(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_backup_filters"))
		return nullptr;

	DARRAY(kiv_source_t *) filters = {};
	kiv_source_collect_filters(source, &filters.da);

	kiv_data_array_t *array = kiv_data_array_create();
	for (size_t i = 0; i < filters.num; i++) {
		kiv_data_t *saved = kiv_save_source(filters.array[i]);
		kiv_data_array_push_back(array, saved);
		kiv_data_release(saved);
		kiv_source_release(filters.array[i]);
	}
	da_free(filters);
	return array;
}

void kiv_source_restore_filters(kiv_source_t *source, kiv_data_array_t *array)
{
	if (!kiv_ptr_valid(source, "kiv_source_restore_filters") || !kiv_ptr_valid(array, "kiv_source_restore_filters"))
		return;

	DARRAY(kiv_source_t *) old_filters = {};
	DARRAY(kiv_source_t *) new_filters = {};

	{
		mutex_guard lock(&source->filter_mutex);
		da_move(old_filters, source->filters);
		for (size_t i = 0; i < old_filters.num; i++) {
			old_filters.array[i]->filter_parent = nullptr;
			old_filters.array[i]->filter_target = nullptr;
		}
	}

	const size_t count = kiv_data_array_count(array);
	for (size_t i = 0; i < count; i++) {
		kiv_data_t *saved = kiv_data_array_item(array, i);
		const char *name = kiv_data_get_string(saved, "name");

		kiv_source_t *filter = nullptr;
		for (size_t j = 0; j < old_filters.num; j++) {
			const char *old_name = kiv_source_get_name(old_filters.array[j]);
			if (old_name && name && strcmp(old_name, name) == 0) {
				filter = kiv_source_get_ref(old_filters.array[j]);
				break;
			}
		}
		if (!filter)
			filter = kiv_load_source(saved);
		kiv_data_release(saved);

		// A filter that cannot be created is left out; the chain stays whole without it.
		if (!filter)
			continue;
		// Two elements naming the same kept filter would put it in the chain twice.
		if (da_find(new_filters, &filter, 0) != DARRAY_INVALID) {
			kiv_source_release(filter);
			continue;
		}

		if (new_filters.num)
			new_filters.array[new_filters.num - 1]->filter_target = filter;
		filter->filter_parent = source;
		da_push_back(new_filters, &filter);
	}

	if (new_filters.num)
		new_filters.array[new_filters.num - 1]->filter_target = source;

	{
		mutex_guard lock(&source->filter_mutex);
		// Nothing else may have attached meanwhile; should it have, those stay attached after ours.
		for (size_t i = 0; i < source->filters.num; i++)
			da_push_back(new_filters, &source->filters.array[i]);
		da_free(source->filters);
		da_move(source->filters, new_filters);
		relink_filters(source);
	}

	for (size_t i = 0; i < old_filters.num; i++)
		kiv_source_release(old_filters.array[i]);
	da_free(old_filters);
}
