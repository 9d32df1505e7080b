// The saved form of a source (one settings object) and re-creating sources from it, one at
// a time or as the program's array of saved sources.

#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"
#include "objects/kiv-source-filters-internal.h"

#include <cstring>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"

namespace {

// Monitoring-by-default types saved before this version kept their audio in every mix.
constexpr uint32_t monitor_by_default_version = 0x17020002;

// The load path uses this to decide whether a record needs a canvas, and it compares the saved
// unversioned id. A null id gives false, so a record without an id gets no canvas.
bool is_scene_or_group_id(const char *id)
{
	return id && (strcmp(id, "scene") == 0 || strcmp(id, "group") == 0);
}

// Recurses through kiv_save_source, so a filter is stored as a complete source record inside its
// parent's "filters" array. A source without filters gets no "filters" key at all.
void save_filters(kiv_source_t *source, kiv_data_t *saved)
{
	DARRAY(kiv_source_t *) filters = {};
	// The collected list holds a reference on each filter, so every entry has to be released after
	// it is saved.
	kiv_source_collect_filters(source, &filters.da);

	if (filters.num) {
		// Written innermost first: loading attaches each at the front, which restores the order.
		kiv_data_array_t *array = kiv_data_array_create();
		for (size_t i = filters.num; i > 0; i--) {
			kiv_data_t *filter_data = kiv_save_source(filters.array[i - 1]);
			kiv_data_array_push_back(array, filter_data);
			kiv_data_release(filter_data);
			kiv_source_release(filters.array[i - 1]);
		}
		kiv_data_set_array(saved, "filters", array);
		kiv_data_array_release(array);
	}
	da_free(filters);
}

// Rebuilds one source from its record and then its filters by calling itself with is_private true.
// The create call receives the identity, settings and hotkeys, and the remaining state is put back
// through setters once the source exists. The type's load callback does not run here; that is left
// to kiv_source_load2. The caller owns the returned reference.
kiv_source_t *load_source_internal(kiv_data_t *data, bool is_private)
{
	if (!kiv_ptr_valid(data, is_private ? "kiv_load_private_source" : "kiv_load_source"))
		return nullptr;

	kiv_data_array_t *filters = kiv_data_get_array(data, "filters");
	const char *name = kiv_data_get_string(data, "name");
	const char *uuid = kiv_data_get_string(data, "uuid");
	const char *id = kiv_data_get_string(data, "id");
	const char *versioned_id = kiv_data_get_string(data, "versioned_id");
	kiv_data_t *settings = kiv_data_get_obj(data, "settings");
	kiv_data_t *hotkeys = kiv_data_get_obj(data, "hotkeys");
	uint32_t prev_ver = (uint32_t)kiv_data_get_int(data, "prev_ver");

	kiv_canvas_t *canvas = nullptr;
	// Only scenes and groups are looked up on a canvas. If the saved canvas no longer exists, the
	// main canvas takes its place, so the scene is still created. Both lookups give a reference
	// that is released after creation.
	if (is_scene_or_group_id(id)) {
		canvas = kiv_get_canvas_by_uuid(kiv_data_get_string(data, "canvas_uuid"));
		if (!canvas)
			canvas = kiv_get_main_canvas();
	}

	// Prefers the exact version that was saved. With id "text" and versioned_id "text_v2" the
	// source is created as "text_v2"; with an empty or absent versioned_id it is created as
	// "text".
	const char *create_id = versioned_id && *versioned_id ? versioned_id : (id ? id : "");
	kiv_source_t *source = kiv_source_create_with_version(canvas, create_id, name, uuid, settings, hotkeys,
							      prev_ver, is_private);

	if (source && source->type_missing) {
		// Keep the saved unversioned id so that the source saves back unchanged.
		bfree((char *)source->info.unversioned_id);
		source->info.unversioned_id = bstrdup(id ? id : "");
	}

	kiv_canvas_release(canvas);
	kiv_data_release(hotkeys);

	if (source) {
		// Each default is set just before its key is read, so a record lacking the key gets that
		// value and a stored value wins. The defaults are written into the caller's data object.
		kiv_data_set_default_double(data, "volume", 1.0);
		kiv_source_set_volume(source, (float)kiv_data_get_double(data, "volume"));

		kiv_data_set_default_double(data, "balance", 0.5);
		kiv_source_set_balance_value(source, (float)kiv_data_get_double(data, "balance"));

		kiv_source_set_sync_offset(source, kiv_data_get_int(data, "sync"));

		// 0x3F sets bits 0 to 5, so a record without "mixers" plays in the first six mixes.
		kiv_data_set_default_int(data, "mixers", 0x3F);
		uint32_t mixers = (uint32_t)kiv_data_get_int(data, "mixers");
		kiv_source_set_audio_mixers(source, mixers);

		// The fallback is the type's own default flags, which are known only after creation
		// because the create callback may set them.
		kiv_data_set_default_int(data, "flags", source->default_flags);
		kiv_source_set_flags(source, (uint32_t)kiv_data_get_int(data, "flags"));

		kiv_data_set_default_bool(data, "enabled", true);
		kiv_source_set_enabled(source, kiv_data_get_bool(data, "enabled"));

		kiv_data_set_default_bool(data, "muted", false);
		kiv_source_set_muted(source, kiv_data_get_bool(data, "muted"));

		kiv_data_set_default_bool(data, "push-to-mute", false);
		kiv_source_enable_push_to_mute(source, kiv_data_get_bool(data, "push-to-mute"));

		kiv_data_set_default_int(data, "push-to-mute-delay", 0);
		kiv_source_set_push_to_mute_delay(source, (uint64_t)kiv_data_get_int(data, "push-to-mute-delay"));

		kiv_data_set_default_bool(data, "push-to-talk", false);
		kiv_source_enable_push_to_talk(source, kiv_data_get_bool(data, "push-to-talk"));

		kiv_data_set_default_int(data, "push-to-talk-delay", 0);
		kiv_source_set_push_to_talk_delay(source, (uint64_t)kiv_data_get_int(data, "push-to-talk-delay"));

		kiv_source_set_deinterlace_mode(source, (int32_t)kiv_data_get_int(data, "deinterlace_mode"));
		kiv_source_set_deinterlace_field_order(source, (int32_t)kiv_data_get_int(data, "deinterlace_field_order"));

		int monitoring_type = (int)kiv_data_get_int(data, "monitoring_type");
		// Has to follow the mixer call above, since it overrides the saved mask. A record with
		// prev_ver 0x17020001 gets mask 0x3F and monitoring type 1, while one with 0x17020002
		// keeps both saved values.
		if (prev_ver < monitor_by_default_version &&
		    (source->info.output_flags & KIV_SOURCE_MONITOR_BY_DEFAULT)) {
			kiv_source_set_audio_mixers(source, 0x3F);
			monitoring_type = 1;
		}
		kiv_source_set_monitoring_type(source, monitoring_type);

		// Creation already made an empty private settings object, so that one is released before
		// the saved one replaces it. A record without the key gets a new empty object, which keeps
		// the pointer usable for later readers.
		kiv_data_release(source->private_settings);
		source->private_settings = kiv_data_get_obj(data, "private_settings");
		if (!source->private_settings)
			source->private_settings = kiv_data_create();

		size_t count = kiv_data_array_count(filters);
		for (size_t i = 0; i < count; i++) {
			kiv_data_t *filter_data = kiv_data_array_item(filters, i);
			kiv_source_t *filter = load_source_internal(filter_data, true);
			// A filter that can't be created is skipped and the rest still load. The release drops
			// the reference returned by the recursive call.
			if (filter) {
				kiv_source_filter_add(source, filter);
				kiv_source_release(filter);
			}
			kiv_data_release(filter_data);
		}
	}

	kiv_data_array_release(filters);
	kiv_data_release(settings);
	return source;
}

// Accepts every source, so kiv_save_sources can reuse the filtered walk.
bool save_every_source(void *, kiv_source_t *)
{
	return true;
}

} // namespace

// Builds a new record that the caller must release. It also changes the source: the type's save
// callback may update the settings, and the stored hotkey settings are refreshed on the way.
kiv_data_t *kiv_save_source(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_save_source"))
		return nullptr;

	kiv_data_t *saved = kiv_data_create();
	kiv_data_t *settings = kiv_source_get_settings(source);

	// Must run before the record is filled. The settings reference taken above is the source's
	// live object, so whatever the save callback writes there ends up in the record.
	kiv_source_save(source);

	kiv_data_t *hotkeys = kiv_hotkeys_save_source(source);
	// The new hotkey object replaces the old one and the source takes over its reference. If
	// nothing comes back, the earlier hotkey settings are kept and saved again.
	if (hotkeys) {
		kiv_data_release(source->context.hotkey_settings);
		source->context.hotkey_settings = hotkeys;
	}

	kiv_data_set_int(saved, "prev_ver", kiv_get_version());
	kiv_data_set_string(saved, "name", source->context.name);
	kiv_data_set_string(saved, "uuid", source->context.uuid);
	kiv_data_set_string(saved, "id", source->info.unversioned_id);
	kiv_data_set_string(saved, "versioned_id", source->info.id);
	kiv_data_set_obj(saved, "settings", settings);
	kiv_data_set_int(saved, "mixers", kiv_source_get_audio_mixers(source));
	kiv_data_set_int(saved, "sync", kiv_source_get_sync_offset(source));
	kiv_data_set_int(saved, "flags", source->flags);
	kiv_data_set_double(saved, "volume", kiv_source_get_volume(source));
	kiv_data_set_double(saved, "balance", kiv_source_get_balance_value(source));
	kiv_data_set_bool(saved, "enabled", source->enabled);
	kiv_data_set_bool(saved, "muted", kiv_source_muted(source));
	kiv_data_set_bool(saved, "push-to-mute", kiv_source_push_to_mute_enabled(source));
	kiv_data_set_int(saved, "push-to-mute-delay", (long long)kiv_source_get_push_to_mute_delay(source));
	kiv_data_set_bool(saved, "push-to-talk", kiv_source_push_to_talk_enabled(source));
	kiv_data_set_int(saved, "push-to-talk-delay", (long long)kiv_source_get_push_to_talk_delay(source));
	kiv_data_set_obj(saved, "hotkeys", source->context.hotkey_settings);
	kiv_data_set_int(saved, "deinterlace_mode", source->deinterlace_mode);
	// Stored as the order number the load path hands to the setter: 0 for top field first, 1 for
	// bottom field first.
	kiv_data_set_int(saved, "deinterlace_field_order", source->deinterlace_top_first ? 0 : 1);
	kiv_data_set_int(saved, "monitoring_type", kiv_source_get_monitoring_type(source));

	// The source holds its canvas weakly, so the uuid is written only if the canvas still exists.
	kiv_canvas_t *canvas = source->canvas ? kiv_weak_canvas_get_canvas(source->canvas) : nullptr;
	if (canvas) {
		kiv_data_set_string(saved, "canvas_uuid", kiv_canvas_get_uuid(canvas));
		kiv_canvas_release(canvas);
	}

	kiv_data_set_obj(saved, "private_settings", source->private_settings);

	if (source->info.type == KIV_SOURCE_TYPE_TRANSITION)
		kiv_transition_save(source, saved);

	save_filters(source, saved);

	kiv_data_release(settings);
	return saved;
}

kiv_source_t *kiv_load_source(kiv_data_t *data)
{
	return load_source_internal(data, false);
}

kiv_source_t *kiv_load_private_source(kiv_data_t *data)
{
	return load_source_internal(data, true);
}

// Returns a new array owned by the caller, or null without a core or callback. The source list
// stays locked for the whole walk, including the callback and the saving of each source, so the
// callback should be quick and must not wait for a thread that needs this lock.
kiv_data_array_t *kiv_save_sources_filtered(kiv_save_source_filter_cb cb, void *data)
{
	if (!kiv || !cb)
		return nullptr;

	kiv_data_array_t *array = kiv_data_array_create();
	mutex_guard lock(&kiv->data.sources_mutex);
	for (struct kiv_context *context = kiv->data.sources; context;
	     context = (struct kiv_context *)context->hh_uuid.next) {
		// The cast relies on the context being the first member of a source.
		kiv_source_t *source = (kiv_source_t *)context;
		// Filters are left out because they are stored inside their parent's record. Private
		// sources and those removed or being destroyed don't belong in the saved array either.
		if (source->info.type == KIV_SOURCE_TYPE_FILTER || context->is_private || source->removed ||
		    source->temp_removed || kiv_source_is_being_destroyed(source))
			continue;
		if (!cb(data, source))
			continue;
		kiv_data_t *saved = kiv_save_source(source);
		kiv_data_array_push_back(array, saved);
		kiv_data_release(saved);
	}
	return array;
}

kiv_data_array_t *kiv_save_sources(void)
{
	return kiv_save_sources_filtered(save_every_source, nullptr);
}

// Works in two passes so that every source exists before any load callback runs; a transition or
// scene can then find sources that come later in the array. The references are dropped at the end,
// so a callback that wants to keep a source must take its own.
void kiv_load_sources(kiv_data_array_t *array, kiv_load_source_cb cb, void *private_data)
{
	if (!kiv || !kiv_ptr_valid(array, "kiv_load_sources"))
		return;

	size_t count = kiv_data_array_count(array);
	DARRAY(kiv_source_t *) sources = {};
	for (size_t i = 0; i < count; i++) {
		kiv_data_t *saved = kiv_data_array_item(array, i);
		kiv_source_t *source = kiv_load_source(saved);
		// A failed load is stored as null too, so that index i in this list still matches record i
		// in the array.
		da_push_back(sources, &source);
		kiv_data_release(saved);
	}

	for (size_t i = 0; i < count; i++) {
		kiv_source_t *source = sources.array[i];
		if (!source)
			continue;
		// Transitions restore their extra state from the record before their general load runs.
		if (source->info.type == KIV_SOURCE_TYPE_TRANSITION) {
			kiv_data_t *saved = kiv_data_array_item(array, i);
			kiv_transition_load(source, saved);
			kiv_data_release(saved);
		}
		kiv_source_load2(source);
		if (cb)
			cb(private_data, source);
	}

	// Null entries are fine here, since kiv_source_release ignores them. A source that nobody else
	// has referenced is destroyed at this point.
	for (size_t i = 0; i < count; i++)
		kiv_source_release(sources.array[i]);
	da_free(sources);
}
