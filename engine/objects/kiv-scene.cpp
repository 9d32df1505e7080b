// Scenes and groups: the "scene" and "group" source types, whose plug-in data is an ordered
// list of items drawn from the bottom up, mixed with per-sample visibility, saved and loaded.

#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"

#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "graphics/graphics.h"

namespace {

// Implements one set of plug-in callbacks for both scenes and groups, plus the public calls that
// create, find, walk and prune scenes and their items. kiv_scene_fill_type hands the callbacks to
// the source type, and scene_create builds the shared data, telling a group by its id. A non-group
// scene refreshes item transforms and drops items with removed sources as it draws, descending
// into its groups; the audio callback separately mixes the children under the audio mutex. Items
// taken off a list are collected first and released once the mutexes have been given up, so code
// that removes items must keep that order.
constexpr size_t tick_frames = AUDIO_OUTPUT_FRAMES_PER_TICK;

// Declarations registered on each new scene's signal handler; the closing null pointer ends the
// array for signal_handler_add_array. The parameter names here match the keys that
// kiv_scene_signal_item and kiv_scene_signal set.
const char *scene_signals[] = {
	"void item_add(ptr scene, ptr item)",
	"void item_remove(ptr scene, ptr item)",
	"void reorder(ptr scene)",
	"void refresh(ptr scene)",
	"void item_visible(ptr scene, ptr item, bool visible)",
	"void item_select(ptr scene, ptr item)",
	"void item_deselect(ptr scene, ptr item)",
	"void item_transform(ptr scene, ptr item)",
	"void item_locked(ptr scene, ptr item, bool locked)",
	nullptr,
};

// Reads the program-wide private settings, not the scene's own. Both scene_create and scene_load
// store the answer in the scene, so a later change of the setting reaches a scene when it is next
// loaded.
bool read_absolute_coordinates(void)
{
	kiv_data_t *data = kiv_get_private_data();
	const bool absolute = kiv_data_get_bool(data, "AbsoluteCoordinates");
	kiv_data_release(data);
	return absolute;
}

// One named type for the array, since every use of DARRAY declares a distinct struct and the
// functions below could not pass it to each other otherwise.
typedef DARRAY(struct kiv_scene_item *) item_list;

// Takes every item out of the scene and collects it; released after the locks are gone.
void take_all_items(struct kiv_scene *scene, item_list *removed)
{
	kiv_scene_lock(scene);
	struct kiv_scene_item *item = scene->first_item;
	while (item) {
		// The link is read before the detach, because the item leaves the list there and its own
		// next pointer can no longer be relied on for the walk.
		struct kiv_scene_item *next = item->next;
		kiv_sceneitem_detach(item);
		da_push_back(*removed, &item);
		item = next;
	}
	kiv_scene_unlock(scene);
}

// The items a walk holds. The audio and video ticks walk their scenes on every tick: a scene of
// up to inline_room items is held without an allocation, a larger one moves to the heap.
class held_items {
public:
	// Copying is deleted below because each entry stands for one reference that the destructor
	// gives back, and because items may point into this object's own room.
	held_items() = default;
	held_items(const held_items &) = delete;
	held_items &operator=(const held_items &) = delete;
	~held_items()
	{
		for (size_t i = 0; i < num; i++)
			kiv_sceneitem_release(items[i]);
		if (items != room)
			bfree(items);
	}

	void push(struct kiv_scene_item *item)
	{
		// Doubles when full: the 33rd item moves the 32 pointers from room to a heap block of 64,
		// the 65th moves them to one of 128. Only a heap block is freed, never room.
		if (num == capacity) {
			struct kiv_scene_item **larger =
				(struct kiv_scene_item **)bmalloc(2 * capacity * sizeof(*larger));
			memcpy(larger, items, num * sizeof(*items));
			if (items != room)
				bfree(items);
			items = larger;
			capacity *= 2;
		}
		items[num++] = item;
	}

	size_t count() const { return num; }
	struct kiv_scene_item *operator[](size_t i) const { return items[i]; }

private:
	static constexpr size_t inline_room = 32;
	struct kiv_scene_item *room[inline_room];
	struct kiv_scene_item **items = room;
	size_t num = 0;
	size_t capacity = inline_room;
};

// Holds every item of the scene (its locks held) for a walk whose callbacks may remove any of
// them: an item removed on the way is skipped, and none is destroyed before the walk has given
// the locks back (held goes out of scope after the unlock), since destroying an item that draws
// through a texture of its own enters the graphics context, which the graphics thread holds
// while it takes a scene's lock to draw it.
void hold_items(struct kiv_scene *scene, held_items *held)
{
	for (struct kiv_scene_item *item = scene->first_item; item; item = item->next) {
		kiv_sceneitem_addref(item);
		held->push(item);
	}
}

// Gives back the list's reference on each item and frees the array. Call it with the scene's
// mutexes released, as a release can destroy the item.
void release_items(item_list *items)
{
	for (size_t i = 0; i < items->num; i++)
		kiv_sceneitem_release(items->array[i]);
	da_free(*items);
}

void remove_all_items(struct kiv_scene *scene)
{
	item_list removed = {};
	take_all_items(scene, &removed);
	release_items(&removed);
}

/* ---- type callbacks ---- */

const char *scene_get_name(void *)
{
	return "Scene";
}

const char *group_get_name(void *)
{
	return "Group";
}

void *scene_create(kiv_data_t *settings, kiv_source_t *source)
{
	// Zeroed memory gives an empty item list, a size of 0 by 0 and false flags, so just the fields
	// that differ are set below.
	struct kiv_scene *scene = (struct kiv_scene *)bzalloc(sizeof(*scene));
	scene->source = source;
	// A group starts with a size of its own, stored in cx and cy, where a scene has custom_size
	// off until settings turn it on.
	if (strcmp(source->info.id, "group") == 0) {
		scene->is_group = true;
		scene->custom_size = true;
	}
	signal_handler_add_array(source->context.signals, scene_signals);

	// Recursive, so that a callback run while the scene is locked can call back into functions
	// that lock the same scene on the same thread.
	if (!init_recursive_mutex(&scene->audio_mutex)) {
		blog(LOG_ERROR, "scene_create: Couldn't initialize audio mutex");
		bfree(scene);
		return nullptr;
	}
	if (!init_recursive_mutex(&scene->video_mutex)) {
		blog(LOG_ERROR, "scene_create: Couldn't initialize video mutex");
		// The audio mutex already exists at this point and has to be destroyed before the memory
		// that holds it is freed.
		pthread_mutex_destroy(&scene->audio_mutex);
		bfree(scene);
		return nullptr;
	}
	scene->absolute_coordinates = read_absolute_coordinates();
	return scene;
}

void scene_destroy(void *data)
{
	struct kiv_scene *scene = (struct kiv_scene *)data;
	// Must come before the mutexes are destroyed, since taking the items out locks the scene.
	remove_all_items(scene);
	pthread_mutex_destroy(&scene->video_mutex);
	pthread_mutex_destroy(&scene->audio_mutex);
	bfree(scene);
}

uint32_t scene_getwidth(void *data)
{
	uint32_t cx, cy;
	kiv_scene_dimensions((struct kiv_scene *)data, &cx, &cy);
	return cx;
}

uint32_t scene_getheight(void *data)
{
	uint32_t cx, cy;
	kiv_scene_dimensions((struct kiv_scene *)data, &cx, &cy);
	return cy;
}

// Resets the texture renderers of items that have one, so that each can be drawn into afresh;
// without the reset, a renderer that has finished a pass refuses to begin another.
void scene_video_tick(void *data, float)
{
	struct kiv_scene *scene = (struct kiv_scene *)data;
	mutex_guard lock(&scene->video_mutex);
	for (struct kiv_scene_item *item = scene->first_item; item; item = item->next) {
		if (item->item_render)
			gs_texrender_reset(item->item_render);
	}
}

bool source_size_changed(struct kiv_scene_item *item)
{
	return kiv_source_get_width(item->source) != item->last_width ||
	       kiv_source_get_height(item->source) != item->last_height;
}

// Drops items whose source was removed, recalculates transforms that are out of date and, for a
// group, refits it once afterwards. The caller holds the scene's video mutex and later releases
// what lands in removed. group is the item that shows this scene in its parent, or null at the top
// level, where no fitting takes place.
void update_items(struct kiv_scene *scene, item_list *removed, struct kiv_scene_item *group, bool size_changed)
{
	bool rebuild = group && group->update_group_resize;
	struct kiv_scene_item *item = scene->first_item;
	while (item) {
		struct kiv_scene_item *next = item->next;
		if (kiv_source_removed(item->source)) {
			kiv_sceneitem_detach(item);
			da_push_back(*removed, &item);
			rebuild = true;
			item = next;
			continue;
		}
		if (item->is_group) {
			struct kiv_scene *group_scene = (struct kiv_scene *)item->source->context.data;
			if (group_scene) {
				// The parent's video mutex is still held here, so the locking order is parent
				// first, then group.
				mutex_guard lock(&group_scene->video_mutex);
				// Runs before the group item's own transform is tested, so the test below sees any
				// size or flag that fitting the group has just changed.
				update_items(group_scene, removed, item, size_changed);
			}
		}
		// Any one reason is enough: a pending request, a source whose size differs from the one
		// recorded on the item, or a new size of the outer scene, which is passed down through the
		// groups.
		if (item->update_transform || source_size_changed(item) || size_changed) {
			kiv_sceneitem_update_transform(item, true);
			rebuild = true;
		}
		item = next;
	}
	// Waits until the whole list has been walked, so that the fit takes account of every removal
	// and new transform at once.
	if (rebuild && group)
		kiv_sceneitem_group_fit(group, size_changed);
}

void scene_video_render(void *data, gs_effect_t *)
{
	struct kiv_scene *scene = (struct kiv_scene *)data;
	item_list removed = {};

	pthread_mutex_lock(&scene->video_mutex);
	// A group skips this step because its items are updated through the parent's update_items,
	// which also knows the group item to fit.
	if (!scene->is_group) {
		uint32_t cx, cy;
		kiv_scene_dimensions(scene, &cx, &cy);
		// The recorded size starts at 0 by 0, so the first draw of a 1920 by 1080 scene counts as
		// a change and recalculates every remaining item.
		const bool size_changed = cx != scene->last_width || cy != scene->last_height;
		scene->last_width = cx;
		scene->last_height = cy;
		update_items(scene, &removed, nullptr, size_changed);
	}

	// The items start from the default blend state, and the pop below restores whatever the caller
	// had set.
	gs_blend_state_push();
	gs_reset_blend_state();
	for (struct kiv_scene_item *item = scene->first_item; item; item = item->next) {
		// A hidden item is still drawn while its hide transition runs; otherwise it would vanish
		// at once instead of animating out.
		if (item->user_visible || kiv_sceneitem_transition_active(item->hide_transition))
			kiv_sceneitem_render(item);
	}
	gs_blend_state_pop();
	pthread_mutex_unlock(&scene->video_mutex);

	// Released after the unlock, because destroying an item may need the graphics context.
	release_items(&removed);
}

// The source whose audio an item contributes this tick: a running transition, else the source.
struct kiv_source *audio_child(const struct kiv_scene_item *item)
{
	if (item->visible && kiv_sceneitem_transition_active(item->show_transition))
		return item->show_transition;
	if (!item->visible && kiv_sceneitem_transition_active(item->hide_transition))
		return item->hide_transition;
	return item->source;
}

bool mixes_audio(const struct kiv_scene_item *item)
{
	return item->visible || kiv_sceneitem_transition_active(item->hide_transition);
}

// Adds one child's samples to the output, starting pos frames into the tick. pos must be below
// tick_frames, or the unsigned count would wrap round. With a tick of 1024 frames and pos 100, 924
// frames are mixed and the child's first sample lands on output frame 100.
void mix_item(struct kiv_source *child, struct kiv_source_audio_mix *audio, uint32_t mixers, size_t channels,
	      size_t pos, const float *factors)
{
	struct kiv_source_audio_mix input;
	kiv_source_get_audio_mix(child, &input);
	const size_t count = tick_frames - pos;
	for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++) {
		// One bit for each mix: a mask of 5 selects mixes 0 and 2.
		if (!(mixers & (1u << mix)))
			continue;
		for (size_t ch = 0; ch < channels; ch++) {
			float *out = audio->output[mix].data[ch] + pos;
			const float *in = input.output[mix].data[ch];
			if (!out || !in)
				continue;
			if (factors) {
				// The factors belong to frames of the output tick, not of the child's buffer,
				// hence the offset by pos.
				for (size_t i = 0; i < count; i++)
					out[i] += in[i] * factors[pos + i];
			} else {
				for (size_t i = 0; i < count; i++)
					out[i] += in[i];
			}
		}
	}
}

// Works in two passes. The first finds the earliest timestamp among children ready to be heard;
// the second applies queued visibility changes and mixes each child at its distance from that
// time. Returns false, leaving ts_out alone, when no child has a timestamp.
bool scene_audio_render(void *data, uint64_t *ts_out, struct kiv_source_audio_mix *audio, uint32_t mixers,
			size_t channels, size_t sample_rate)
{
	struct kiv_scene *scene = (struct kiv_scene *)data;
	mutex_guard lock(&scene->audio_mutex);

	uint64_t timestamp = 0;
	for (struct kiv_scene_item *item = scene->first_item; item; item = item->next) {
		struct kiv_source *child = audio_child(item);
		if (kiv_source_audio_pending(child) || !mixes_audio(item))
			continue;
		const uint64_t cts = kiv_source_get_audio_timestamp(child);
		// Zero means no timestamp on either side: children at 2000, 0 and 1500 give 1500.
		if (cts && (!timestamp || cts < timestamp))
			timestamp = cts;
	}

	if (!timestamp) {
		// A silent scene still applies hides and shows, so a hidden item does not stay active.
		for (struct kiv_scene_item *item = scene->first_item; item; item = item->next)
			kiv_sceneitem_apply_all_actions(scene, item);
		return false;
	}

	float factors[tick_frames];
	for (struct kiv_scene_item *item = scene->first_item; item; item = item->next) {
		// Comes before audio_child, since applying the actions can change visible and with it the
		// source to be heard. The factors array is filled in per item and is read only when this
		// returns true.
		const bool use_factors = kiv_sceneitem_apply_actions(scene, item, timestamp, sample_rate, factors);
		struct kiv_source *child = audio_child(item);
		const uint64_t cts = kiv_source_get_audio_timestamp(child);
		if (kiv_source_audio_pending(child) || !cts)
			continue;
		// The comparison guards the unsigned subtraction: a child chosen after the actions may
		// have an earlier timestamp than the first pass found, and then starts at frame 0. A child
		// 10 ms later at 48000 Hz starts at frame 480.
		const uint64_t pos = cts > timestamp ? kiv_ns_to_frames(cts - timestamp, sample_rate) : 0;
		// The child starts after this tick has ended, so it has nothing to add yet.
		if (pos >= tick_frames)
			continue;
		// An item hidden during this tick is no longer visible but still has factors for the part
		// before the change, so it must not be skipped here.
		if (!use_factors && !item->visible && !kiv_sceneitem_transition_active(item->hide_transition))
			continue;
		if (child->audio_is_duplicated)
			continue;
		mix_item(child, audio, mixers, channels, (size_t)pos, use_factors ? factors : nullptr);
	}
	*ts_out = timestamp;
	return true;
}

// Reports children to the callback with the scene locked, using held references so that the
// callback may remove items.
void enum_children(void *data, kiv_source_enum_proc_t callback, void *param, bool active_only)
{
	struct kiv_scene *scene = (struct kiv_scene *)data;
	held_items held;
	kiv_scene_lock(scene);
	hold_items(scene, &held);
	for (size_t i = 0; i < held.count(); i++) {
		struct kiv_scene_item *item = held[i];
		// Detached by an earlier callback; the reference keeps the memory valid for this test.
		if (item->parent != scene)
			continue;
		if (active_only) {
			struct kiv_source *transition = audio_child(item);
			// A running transition is reported in addition to the source, not in its place; the
			// source itself follows if it has active references.
			if (transition != item->source)
				callback(scene->source, transition, param);
			if (__atomic_load_n(&item->active_refs, __ATOMIC_SEQ_CST) > 0)
				callback(scene->source, item->source, param);
		} else {
			if (item->show_transition)
				callback(scene->source, item->show_transition, param);
			if (item->hide_transition)
				callback(scene->source, item->hide_transition, param);
			callback(scene->source, item->source, param);
		}
	}
	kiv_scene_unlock(scene);
}

void scene_enum_active_sources(void *data, kiv_source_enum_proc_t callback, void *param)
{
	enum_children(data, callback, param, true);
}

void scene_enum_all_sources(void *data, kiv_source_enum_proc_t callback, void *param)
{
	enum_children(data, callback, param, false);
}

// Items are written from the bottom up, the order in which scene_load reads them back. The size is
// saved only when the scene has one of its own.
void scene_save(void *data, kiv_data_t *settings)
{
	struct kiv_scene *scene = (struct kiv_scene *)data;
	kiv_data_array_t *items = kiv_data_array_create();
	kiv_scene_lock(scene);
	for (struct kiv_scene_item *item = scene->first_item; item; item = item->next)
		kiv_sceneitem_save(item, items);
	kiv_data_set_int(settings, "id_counter", scene->id_counter);
	kiv_data_set_bool(settings, "custom_size", scene->custom_size);
	if (scene->custom_size) {
		kiv_data_set_int(settings, "cx", scene->cx);
		kiv_data_set_int(settings, "cy", scene->cy);
	}
	kiv_scene_unlock(scene);
	kiv_data_set_array(settings, "items", items);
	// Gives up the local reference; the settings hold the array from here on.
	kiv_data_array_release(items);
}

// Replaces the present items rather than adding to them.
void scene_load(void *data, kiv_data_t *settings)
{
	struct kiv_scene *scene = (struct kiv_scene *)data;
	remove_all_items(scene);

	// A false or absent value leaves custom_size as it was, so a group keeps the flag set by
	// scene_create.
	if (kiv_data_get_bool(settings, "custom_size")) {
		scene->cx = (uint32_t)kiv_data_get_int(settings, "cx");
		scene->cy = (uint32_t)kiv_data_get_int(settings, "cy");
		scene->custom_size = true;
	}
	// Without a saved counter the present one stays, rather than falling to zero.
	if (kiv_data_has_user_value(settings, "id_counter"))
		scene->id_counter = kiv_data_get_int(settings, "id_counter");
	scene->absolute_coordinates = read_absolute_coordinates();

	kiv_data_array_t *items = kiv_data_get_array(settings, "items");
	const size_t count = kiv_data_array_count(items);
	for (size_t i = 0; i < count; i++) {
		kiv_data_t *item_data = kiv_data_array_item(items, i);
		kiv_scene_load_item(scene, item_data);
		kiv_data_release(item_data);
	}
	kiv_data_array_release(items);
}

// Follows the video output alone, not the items or the caller's preferred spaces: extended range
// for PQ and HLG output, plain sRGB otherwise or when no video information is available.
enum gs_color_space scene_video_get_color_space(void *, size_t, const enum gs_color_space *)
{
	struct kiv_video_info ovi;
	if (kiv_get_video_info(&ovi) &&
	    (ovi.colorspace == VIDEO_CS_2100_PQ || ovi.colorspace == VIDEO_CS_2100_HLG))
		return GS_CSPACE_709_EXTENDED;
	return GS_CSPACE_SRGB;
}

// The id check is what makes the cast valid: sources with these ids get their data from
// scene_create, while other types store something else there.
struct kiv_scene *scene_of_type(const kiv_source_t *source, const char *id)
{
	if (!source || !source->info.id || strcmp(source->info.id, id) != 0)
		return nullptr;
	return (struct kiv_scene *)source->context.data;
}

// Returns the first match from the bottom, or null. No reference is added, so a caller that keeps
// the item beyond its own lock on the scene must take one.
struct kiv_scene_item *find_item(kiv_scene_t *scene, bool (*match)(struct kiv_scene_item *, const void *),
				 const void *key)
{
	if (!scene)
		return nullptr;
	kiv_scene_lock(scene);
	struct kiv_scene_item *found = nullptr;
	for (struct kiv_scene_item *item = scene->first_item; item && !found; item = item->next) {
		if (match(item, key))
			found = item;
	}
	kiv_scene_unlock(scene);
	return found;
}

bool name_matches(struct kiv_scene_item *item, const void *name)
{
	const char *item_name = kiv_source_get_name(item->source);
	return item_name && strcmp(item_name, (const char *)name) == 0;
}

bool group_name_matches(struct kiv_scene_item *item, const void *name)
{
	return item->is_group && name_matches(item, name);
}

bool id_matches(struct kiv_scene_item *item, const void *id)
{
	return item->id == *(const int64_t *)id;
}

// The new source's reference passes to the caller, who gives it back through kiv_scene_release. A
// public scene is placed on the main canvas; a private one is given none.
kiv_scene_t *create_scene(const char *name, bool is_private)
{
	kiv_source_t *source = is_private ? kiv_source_create_private("scene", name, nullptr)
					  : kiv_source_create_on_canvas(kiv ? kiv->data.main_canvas : nullptr,
									"scene", name, nullptr, nullptr);
	return source ? (struct kiv_scene *)source->context.data : nullptr;
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Shared */

void kiv_scene_fill_type(struct kiv_source_info *info, bool group)
{
	info->get_name = group ? group_get_name : scene_get_name;
	info->create = scene_create;
	info->destroy = scene_destroy;
	info->get_width = scene_getwidth;
	info->get_height = scene_getheight;
	info->video_tick = scene_video_tick;
	info->video_render = scene_video_render;
	info->audio_render = scene_audio_render;
	info->enum_active_sources = scene_enum_active_sources;
	info->enum_all_sources = scene_enum_all_sources;
	info->save = scene_save;
	info->load = scene_load;
	info->video_get_color_space = scene_video_get_color_space;
}

void kiv_scene_signal_item(struct kiv_scene *scene, const char *signal, struct kiv_scene_item *item)
{
	// The parameters live in this stack buffer, so sending allocates nothing; it is gone on
	// return, and a handler must copy out what it wants to keep.
	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "scene", scene);
	calldata_set_ptr(&data, "item", item);
	signal_handler_signal(scene->source->context.signals, signal, &data);
}

void kiv_scene_signal(struct kiv_scene *scene, const char *signal)
{
	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "scene", scene);
	signal_handler_signal(scene->source->context.signals, signal, &data);
}

/* ------------------------------------------------------------------------- */
/* Public interface */

kiv_scene_t *kiv_scene_create(const char *name)
{
	return create_scene(name, false);
}

kiv_scene_t *kiv_scene_create_private(const char *name)
{
	return create_scene(name, true);
}

// The scene has no count of its own: it lives as long as its source, so the reference is taken
// there and null is returned if that fails.
kiv_scene_t *kiv_scene_get_ref(kiv_scene_t *scene)
{
	if (!scene || !kiv_source_get_ref(scene->source))
		return nullptr;
	return scene;
}

void kiv_scene_release(kiv_scene_t *scene)
{
	if (scene)
		kiv_source_release(scene->source);
}

kiv_source_t *kiv_scene_get_source(const kiv_scene_t *scene)
{
	return scene ? scene->source : nullptr;
}

kiv_scene_t *kiv_scene_from_source(const kiv_source_t *source)
{
	return scene_of_type(source, "scene");
}

kiv_scene_t *kiv_group_from_source(const kiv_source_t *source)
{
	return scene_of_type(source, "group");
}

bool kiv_scene_is_group(const kiv_scene_t *scene)
{
	return scene ? scene->is_group : false;
}

bool kiv_source_is_scene(const kiv_source_t *source)
{
	return source && kiv_source_type_is_scene(source->info.id);
}

bool kiv_source_is_group(const kiv_source_t *source)
{
	return source && kiv_source_type_is_group(source->info.id);
}

bool kiv_source_type_is_scene(const char *id)
{
	return id && strcmp(id, "scene") == 0;
}

bool kiv_source_type_is_group(const char *id)
{
	return id && strcmp(id, "group") == 0;
}

// Stops when the callback returns false. The callback runs with the scene locked and may remove
// items; those already removed are passed over.
void kiv_scene_enum_items(kiv_scene_t *scene, bool (*callback)(kiv_scene_t *, kiv_sceneitem_t *, void *),
			  void *param)
{
	if (!scene || !callback)
		return;
	held_items held;
	kiv_scene_lock(scene);
	hold_items(scene, &held);
	for (size_t i = 0; i < held.count(); i++) {
		struct kiv_scene_item *item = held[i];
		if (item->parent == scene && !callback(scene, item, param))
			break;
	}
	kiv_scene_unlock(scene);
}

kiv_sceneitem_t *kiv_scene_find_source(kiv_scene_t *scene, const char *name)
{
	return name ? find_item(scene, name_matches, name) : nullptr;
}

// Looks one level into groups, at the place where each group stands in the order. With a group
// holding X below a separate item X, the one inside the group is returned; a group's own name is
// tested before its contents.
kiv_sceneitem_t *kiv_scene_find_source_recursive(kiv_scene_t *scene, const char *name)
{
	if (!scene || !name)
		return nullptr;
	kiv_scene_lock(scene);
	struct kiv_scene_item *found = nullptr;
	for (struct kiv_scene_item *item = scene->first_item; item && !found; item = item->next) {
		if (name_matches(item, name))
			found = item;
		else if (item->is_group)
			found = kiv_scene_find_source((struct kiv_scene *)item->source->context.data, name);
	}
	kiv_scene_unlock(scene);
	return found;
}

kiv_sceneitem_t *kiv_scene_find_sceneitem_by_id(kiv_scene_t *scene, int64_t id)
{
	return find_item(scene, id_matches, &id);
}

kiv_sceneitem_t *kiv_scene_get_group(kiv_scene_t *scene, const char *name)
{
	if (!name || !*name)
		return nullptr;
	return find_item(scene, group_name_matches, name);
}

void kiv_scene_atomic_update(kiv_scene_t *scene, void (*func)(void *param, kiv_scene_t *scene), void *param)
{
	// func is tested first, so no reference is taken on the path that returns early.
	if (!func || !kiv_scene_get_ref(scene))
		return;
	kiv_scene_lock(scene);
	func(param, scene);
	kiv_scene_unlock(scene);
	// The reference keeps the scene alive even if func drops the caller's. It is released after
	// the unlock because the last release destroys the mutexes along with the scene.
	kiv_scene_release(scene);
}

void kiv_scene_prune_sources(kiv_scene_t *scene)
{
	if (!scene)
		return;
	item_list removed = {};
	pthread_mutex_lock(&scene->video_mutex);
	// Does the same work as drawing does, without drawing: transforms that are out of date are
	// recalculated too, while the scene's recorded size stays as it is.
	update_items(scene, &removed, nullptr, false);
	pthread_mutex_unlock(&scene->video_mutex);
	release_items(&removed);
}
