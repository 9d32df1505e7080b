// Smaller services of the core: per-frame callbacks, raw audio callbacks, type enumeration
// by unversioned id, the data-file search and the text names of video formats.

#include "objects/kiv-internal.h"

#include <cstring>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/dstr.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-file.h"

namespace {

// Outlives the core: the program may add its paths before start-up.
DARRAY(char *) data_paths;

// The caller must have checked that the core exists. One mutex guards the draw, rendered and tick
// lists alike.
template <typename List, typename Entry>
void add_frame_callback(List &list, const Entry &entry)
{
	mutex_guard lock(&kiv->data.draw_callbacks_mutex);
	// New entries go to the front, and an equal entry already in the list is not looked for, so
	// adding twice stores two entries.
	da_insert(list, 0, &entry);
}

// Removes one entry per call, the most recently added match. After adding A, B and A the list is
// A, B, A, and removing A leaves B, A.
template <typename List, typename Match>
void remove_frame_callback(List &list, Match matches)
{
	mutex_guard lock(&kiv->data.draw_callbacks_mutex);
	for (size_t i = 0; i < list.num; i++) {
		if (matches(list.array[i])) {
			da_erase(list, i);
			return;
		}
	}
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Per-frame callbacks */

void kiv_add_main_render_callback(void (*draw)(void *param, uint32_t cx, uint32_t cy), void *param)
{
	if (kiv)
		add_frame_callback(kiv->data.draw_callbacks, kiv_draw_callback{draw, param});
}

void kiv_remove_main_render_callback(void (*draw)(void *param, uint32_t cx, uint32_t cy), void *param)
{
	// Function and parameter must both match, so the same function can be registered with several
	// parameters and removed one at a time.
	if (kiv)
		remove_frame_callback(kiv->data.draw_callbacks, [&](const kiv_draw_callback &entry) {
			return entry.draw == draw && entry.param == param;
		});
}

void kiv_add_main_rendered_callback(void (*rendered)(void *param), void *param)
{
	if (kiv)
		add_frame_callback(kiv->data.rendered_callbacks, kiv_rendered_callback{rendered, param});
}

void kiv_remove_main_rendered_callback(void (*rendered)(void *param), void *param)
{
	if (kiv)
		remove_frame_callback(kiv->data.rendered_callbacks, [&](const kiv_rendered_callback &entry) {
			return entry.rendered == rendered && entry.param == param;
		});
}

void kiv_add_tick_callback(void (*tick)(void *param, float seconds), void *param)
{
	if (kiv)
		add_frame_callback(kiv->data.tick_callbacks, kiv_tick_callback{tick, param});
}

void kiv_remove_tick_callback(void (*tick)(void *param, float seconds), void *param)
{
	if (kiv)
		remove_frame_callback(kiv->data.tick_callbacks, [&](const kiv_tick_callback &entry) {
			return entry.tick == tick && entry.param == param;
		});
}

/* ------------------------------------------------------------------------- */
/* Raw audio */

bool kiv_add_raw_audio_callback(size_t mix_idx, const struct audio_conversion_info *conversion,
				audio_output_callback_t callback, void *param)
{
	// False here means that there is no core or no audio output yet. Past this point the result is
	// that of the connection itself.
	if (!kiv || !kiv->audio.audio)
		return false;
	return audio_output_connect(kiv->audio.audio, mix_idx, conversion, callback, param);
}

void kiv_remove_raw_audio_callback(size_t mix_idx, audio_output_callback_t callback, void *param)
{
	if (kiv && kiv->audio.audio)
		audio_output_disconnect(kiv->audio.audio, mix_idx, callback, param);
}

/* ------------------------------------------------------------------------- */
/* Types */

bool kiv_enum_input_types2(size_t idx, const char **id, const char **unversioned_id)
{
	// Callers count idx up from 0 until this returns false. Either output pointer may be null when
	// that id is not wanted, and the strings still belong to the type list.
	if (!kiv || idx >= kiv->input_types.num)
		return false;
	if (id)
		*id = kiv->input_types.array[idx].id;
	if (unversioned_id)
		*unversioned_id = kiv->input_types.array[idx].unversioned_id;
	return true;
}

const char *kiv_get_latest_input_type_id(const char *unversioned_id)
{
	if (!kiv || !unversioned_id || !kiv->source_types.num)
		return nullptr;

	const struct kiv_source_info *latest = nullptr;
	for (size_t i = 0; i < kiv->source_types.num; i++) {
		const struct kiv_source_info *info = &kiv->source_types.array[i];
		if (!info->unversioned_id || strcmp(info->unversioned_id, unversioned_id) != 0)
			continue;
		// With versions 1, 3 and 2 under one unversioned id, 3 replaces 1 and 2 does not replace
		// 3, so the id of version 3 is returned. On equal versions the first registered stays.
		if (!latest || (int32_t)info->version > (int32_t)latest->version)
			latest = info;
	}
	return latest ? latest->id : nullptr;
}

/* ------------------------------------------------------------------------- */
/* Data files */

void kiv_add_data_path(const char *path)
{
	char *copy = bstrdup(path);
	da_push_back(data_paths, &copy);
}

bool kiv_remove_data_path(const char *path)
{
	// A null path counts as the empty string on both sides, so a null argument matches a stored
	// null or empty path. Only the first match is removed.
	const char *wanted = path ? path : "";
	for (size_t i = 0; i < data_paths.num; i++) {
		const char *stored = data_paths.array[i] ? data_paths.array[i] : "";
		if (strcmp(stored, wanted) == 0) {
			bfree(data_paths.array[i]);
			da_erase(data_paths, i);
			// Frees the array's storage with the last path, as the list does not belong to the
			// core and is not released with it.
			if (!data_paths.num)
				da_free(data_paths);
			return true;
		}
	}
	return false;
}

char *kiv_find_data_file(const char *file)
{
	if (!kiv_ptr_valid(file, "kiv_find_data_file"))
		return nullptr;

	// The library's own data directory comes first; the added paths follow in the order they were
	// added. Either way the caller owns the returned string.
	char *found = kiv_find_libkiv_data_file(file);
	if (found)
		return found;

	struct dstr path = {};
	for (size_t i = 0; i < data_paths.num; i++) {
		dstr_copy(&path, data_paths.array[i] ? data_paths.array[i] : "");
		// The two strings are joined without a separator, so a stored path has to end in one:
		// "data" and "a.png" would give "dataa.png".
		dstr_cat(&path, file);
		if (os_file_exists(path.array))
			return path.array;
	}
	// Reached only when no path matched; on a match the buffer itself was returned.
	dstr_free(&path);

	blog(LOG_ERROR, "Failed to find file '%s' in libkiv data directory", file);
	return nullptr;
}
