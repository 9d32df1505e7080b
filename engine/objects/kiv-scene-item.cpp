// Scene items: one source placed in one scene with its transform, visibility (timed to the
// audio), lock and selection state, show and hide transitions, hotkeys and order.

#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"

#include <math.h>
#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/dstr.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "graphics/graphics.h"

namespace {

constexpr size_t tick_frames = AUDIO_OUTPUT_FRAMES_PER_TICK;
constexpr uint32_t default_transition_ms = 300;

// A source with audio, or a composite that may contain some, has its visibility changes queued as
// timestamped actions and applied on an audio tick. Any other source switches as soon as it is
// asked to.
bool has_timed_visibility(const struct kiv_source *source)
{
	return (source->info.output_flags & (KIV_SOURCE_AUDIO | KIV_SOURCE_COMPOSITE)) != 0;
}

// Transform setters recompute at once for items of a top-level scene; items of a group are
// only marked, so they are recomputed on the render thread under the scene locks.
void transform_changed(struct kiv_scene_item *item)
{
	if (item->parent && !item->parent->is_group)
		kiv_sceneitem_update_transform(item, false);
	else
		item->update_transform = true;
}

// Tolerates a null scene, because an item that has already been detached no longer has a parent to
// pass in.
void remove_active_child(struct kiv_scene *scene, struct kiv_scene_item *item)
{
	if (scene)
		kiv_source_remove_active_child(scene->source, item->source);
}

/* ---- hotkeys ---- */

char *hotkey_description(const char *text, const char *name)
{
	// A missing text or name counts as empty, so the result is still a string that can be
	// registered. desc is not freed here because its array is handed to the caller, which must
	// bfree it.
	struct dstr desc = {};
	dstr_copy(&desc, text ? text : "");
	dstr_replace(&desc, "%1", name ? name : "");
	return desc.array;
}

// Adapts the release to the task signature. It is the deferred half of release_beside_hotkeys and
// drops the reference that function left in place.
void release_item_task(void *item)
{
	kiv_sceneitem_release((struct kiv_scene_item *)item);
}

// A hotkey runs under the hotkeys' lock, and the item may have been removed while it ran (by
// another thread, or by what showing or hiding it set off), leaving the hotkey the last
// reference. The last release destroys the item, which enters the graphics context, and the
// graphics thread holds the context while it unregisters the keys of the items it prunes: that
// release is left to the destruction thread, which holds no lock.
void release_beside_hotkeys(struct kiv_scene_item *item)
{
	// Drops one reference only while others remain: a count of 3 becomes 2 here. A count of 1 is
	// not touched, so the item stays alive until the queued task performs the final release. A
	// failed exchange reloads refs, so each retry works with the current count.
	long refs = __atomic_load_n(&item->ref, __ATOMIC_SEQ_CST);
	while (refs > 1 && !__atomic_compare_exchange_n(&item->ref, &refs, refs - 1, false, __ATOMIC_SEQ_CST,
							 __ATOMIC_SEQ_CST)) {
	}
	if (refs <= 1)
		kiv_queue_task(KIV_TASK_DESTROY, release_item_task, item, false);
}

// Takes a reference only while the item still has one, so a key press never revives it.
bool hotkey_set_visible(void *data, bool pressed, bool visible)
{
	struct kiv_scene_item *item = (struct kiv_scene_item *)data;
	if (!pressed)
		return false;
	// The loop ends either with a reference taken or with the count seen at zero. Checking and
	// incrementing in separate steps would let the last release slip in between them.
	long refs = __atomic_load_n(&item->ref, __ATOMIC_SEQ_CST);
	while (refs > 0 && !__atomic_compare_exchange_n(&item->ref, &refs, refs + 1, false, __ATOMIC_SEQ_CST,
							__ATOMIC_SEQ_CST)) {
	}
	if (refs <= 0)
		return false;
	// Compared before the call, so the result tells whether the press asked for a different state.
	// Pressing show on an item that is already shown changes nothing and returns false.
	const bool acted = item->user_visible != visible;
	if (acted)
		kiv_sceneitem_set_visible(item, visible);
	release_beside_hotkeys(item);
	return acted;
}

bool hotkey_show(void *data, kiv_hotkey_pair_id, kiv_hotkey_t *, bool pressed)
{
	return hotkey_set_visible(data, pressed, true);
}

bool hotkey_hide(void *data, kiv_hotkey_pair_id, kiv_hotkey_t *, bool pressed)
{
	return hotkey_set_visible(data, pressed, false);
}

// Only the descriptions carry the source's name. The registered hotkey names are built from the
// item's id, so a rename leaves them and their bindings as they are.
void item_renamed(void *data, calldata_t *params)
{
	struct kiv_scene_item *item = (struct kiv_scene_item *)data;
	const char *name = calldata_string(params, "new_name");
	char *show = hotkey_description(kiv->hotkeys.sceneitem_show_name, name);
	char *hide = hotkey_description(kiv->hotkeys.sceneitem_hide_name, name);
	kiv_hotkey_pair_set_descriptions(item->toggle_visibility, show, hide);
	bfree(show);
	bfree(hide);
}

// Bindings saved under the name-based hotkey names carry over to the id-based ones.
void copy_old_bindings(kiv_data_t *hotkeys, const char *old_name, const char *new_name)
{
	// An absent or empty old list leaves the id-based entry alone, so bindings already stored
	// there are not wiped. A list with entries replaces whatever the new name held.
	kiv_data_array_t *bindings = kiv_data_get_array(hotkeys, old_name);
	if (bindings && kiv_data_array_count(bindings))
		kiv_data_set_array(hotkeys, new_name, bindings);
	kiv_data_array_release(bindings);
}

/* ---- linking (under both scene locks) ---- */

void detach_from_parent(struct kiv_scene_item *item)
{
	// The unlink reads item->parent to move the scene's first_item, so the parent may be cleared
	// only afterwards. In the other order, removing the bottom item would leave first_item
	// pointing at it.
	kiv_sceneitem_unlink(item);
	item->parent = nullptr;
}

// Runs when the last reference goes. The texture render is destroyed inside the graphics context,
// so a caller must not hold a lock that the graphics thread may be waiting for.
void destroy_item(struct kiv_scene_item *item)
{
	if (item->item_render && kiv->video.graphics) {
		gs_enter_context(kiv->video.graphics);
		gs_texrender_destroy(item->item_render);
		gs_leave_context();
	}
	kiv_data_release(item->private_settings);
	// The hotkey pair and the rename handler both carry this item as their data, so both are
	// withdrawn before the memory is freed. The disconnect also reaches through item->source and
	// therefore precedes its release.
	kiv_hotkey_pair_unregister(item->toggle_visibility);
	pthread_mutex_destroy(&item->actions_mutex);
	signal_handler_disconnect(item->source->context.signals, "rename", item_renamed, item);
	kiv_source_release(item->show_transition);
	kiv_source_release(item->hide_transition);
	kiv_source_release(item->source);
	da_free(item->audio_actions);
	bfree(item);
}

// Undoes what kiv_sceneitem_do_transition set up: the transition's place among the scene's active
// children and this very connection. The data pointer must be the same scene source in both calls
// for the disconnect to match, so the handler serves a single run.
void transition_stopped(void *data, calldata_t *params)
{
	kiv_source_t *scene_source = (kiv_source_t *)data;
	kiv_source_t *transition = (kiv_source_t *)calldata_ptr(params, "source");
	kiv_source_remove_active_child(scene_source, transition);
	signal_handler_disconnect(transition->context.signals, "transition_stop", transition_stopped, data);
}

// Collapses the count to 0 or 1 and touches the scene's active children only when the item crosses
// between inactive and active. With a count of 2 and visible false, the source is removed once and
// the count becomes 0, because several references stand for one active child.
void set_active_item(struct kiv_scene *scene, struct kiv_scene_item *item, bool visible)
{
	const long refs = __atomic_load_n(&item->active_refs, __ATOMIC_SEQ_CST);
	if (refs > 0 && !visible)
		remove_active_child(scene, item);
	else if (refs == 0 && visible && scene)
		kiv_source_add_active_child(scene->source, item->source);
	__atomic_store_n(&item->active_refs, visible ? 1 : 0, __ATOMIC_SEQ_CST);
}

// Covers from up to but not including to, and stops at the end of the tick, so a frame number
// beyond the buffer writes nothing past it.
void fill(float *factors, size_t from, size_t to, bool visible)
{
	for (size_t i = from; i < to && i < tick_frames; i++)
		factors[i] = visible ? 1.0f : 0.0f;
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Shared with the scene files */

bool kiv_sceneitem_transition_active(const struct kiv_source *transition)
{
	// A transition counts as active until both its video and its audio have finished. A null
	// transition is inactive.
	return transition && (transition->transition.transitioning_video || transition->transition.transitioning_audio);
}

// Called under both scene locks. The parent stays set, which lets the ordering functions link the
// item straight back in. The head moves only if it really is this item, so unlinking one that is
// in no list leaves the scene's list intact.
void kiv_sceneitem_unlink(struct kiv_scene_item *item)
{
	struct kiv_scene *scene = item->parent;
	if (item->prev)
		item->prev->next = item->next;
	else if (scene && scene->first_item == item)
		scene->first_item = item->next;
	if (item->next)
		item->next->prev = item->prev;
	item->prev = item->next = nullptr;
}

// The list runs from bottom to top. Given A, B and above = A, the item lands between them: A,
// item, B. B's prev has to be redirected before A's next is overwritten, since A's next is the way
// to reach B.
void kiv_sceneitem_link_above(struct kiv_scene *scene, struct kiv_scene_item *item, struct kiv_scene_item *above)
{
	item->parent = scene;
	if (above) {
		item->prev = above;
		item->next = above->next;
		if (above->next)
			above->next->prev = item;
		above->next = item;
		return;
	}
	// No item to go above: the item goes to the bottom.
	item->prev = nullptr;
	item->next = scene->first_item;
	if (scene->first_item)
		scene->first_item->prev = item;
	scene->first_item = item;
}

// Bypasses the audio timing. Queued actions are discarded first, under their mutex, because an
// older one applied on a later tick would otherwise overturn the state set here.
void kiv_sceneitem_set_visible_now(struct kiv_scene_item *item, bool visible)
{
	{
		mutex_guard lock(&item->actions_mutex);
		da_resize(item->audio_actions, 0);
		set_active_item(item->parent, item, visible);
	}
	item->visible = visible;
	item->user_visible = visible;
}

// The caller holds the scene's locks and afterwards releases the scene's reference. Deselecting
// and hiding come before the unlink because both need item->parent, one to send its signal and the
// other to drop the active child. By the time item_remove is signalled the item has no parent, so
// the scene is kept in a local.
void kiv_sceneitem_detach(struct kiv_scene_item *item)
{
	struct kiv_scene *scene = item->parent;
	item->removed = true;
	kiv_sceneitem_select(item, false);
	kiv_sceneitem_set_visible_now(item, false);
	detach_from_parent(item);
	if (scene)
		kiv_scene_signal_item(scene, "item_remove", item);
	kiv_sceneitem_set_transition(item, true, nullptr);
	kiv_sceneitem_set_transition(item, false, nullptr);
}

// A ts of 0 lifts the time limit, so the whole queue is applied whatever its timestamps. Otherwise
// only actions that fall within the tick starting at ts are taken. The factors buffer may be null,
// and if given must hold one value per frame of the tick.
bool kiv_sceneitem_apply_actions(struct kiv_scene *scene, struct kiv_scene_item *item, uint64_t ts,
				 size_t sample_rate, float *factors)
{
	long hides = 0;
	{
		mutex_guard lock(&item->actions_mutex);
		if (!item->audio_actions.num)
			return false;
		const uint64_t tick_end = ts + kiv_frames_to_ns(tick_frames, sample_rate);
		// Only the head of the queue is examined here. If it falls after this tick, nothing is
		// applied, and false tells the caller that factors was not written.
		if (ts && item->audio_actions.array[0].timestamp >= tick_end)
			return false;

		bool cur = item->visible;
		size_t frame = 0;
		while (item->audio_actions.num) {
			// Taken by value, because erasing the head moves the remaining actions over its place.
			const struct kiv_scene_item_action action = item->audio_actions.array[0];
			// An action that is already late is treated as happening at ts, which gives frame 0
			// and also keeps the unsigned subtraction below from wrapping. At a rate of 48000, an
			// action 10 ms after ts gives frame 480.
			const uint64_t at = action.timestamp > ts ? action.timestamp : ts;
			const uint64_t action_frame = kiv_ns_to_frames(at - ts, sample_rate);
			// An action beyond the last frame stays queued for a later tick. This is checked
			// before the erase, so it is not lost.
			if (ts && action_frame >= tick_frames)
				break;
			da_erase(item->audio_actions, 0);
			item->visible = action.visible;
			if (!action.visible)
				hides++;
			// Frames up to the action keep the visibility that held before it. If a visible item
			// has a hide at frame 100 and a show at 150, frames 0 to 99 get 1, frames 100 to 149
			// get 0, and the fill after the loop sets the rest to 1.
			if (factors)
				fill(factors, frame, (size_t)action_frame, cur);
			frame = (size_t)action_frame;
			cur = action.visible;
		}
		if (factors)
			fill(factors, frame, tick_frames, cur);
	}

	// Each applied hide gives back one active reference, and only the one that reaches zero
	// deactivates the source. The hides are counted in the loop and settled here, so the active
	// child is removed without holding actions_mutex. Shows need nothing, since their reference
	// was taken when they were requested.
	for (long i = 0; i < hides; i++) {
		if (__atomic_sub_fetch(&item->active_refs, 1, __ATOMIC_SEQ_CST) == 0)
			remove_active_child(scene, item);
	}
	return true;
}

// A ts of 0 drains the queue in one call, and the loop catches actions another thread adds
// meanwhile. The guard's inner scope ends before that call because it locks the same mutex. The
// sample rate only feeds frame numbers, which go unused without a factor buffer.
void kiv_sceneitem_apply_all_actions(struct kiv_scene *scene, struct kiv_scene_item *item)
{
	while (true) {
		{
			mutex_guard lock(&item->actions_mutex);
			if (!item->audio_actions.num)
				return;
		}
		kiv_sceneitem_apply_actions(scene, item, 0, 48000, nullptr);
	}
}

// The names depend on the id alone, so they stay the same when the source is renamed. The caller
// owns both strings and frees them.
void kiv_sceneitem_hotkey_names(const struct kiv_scene_item *item, struct dstr *show_name, struct dstr *hide_name)
{
	dstr_printf(show_name, "libkiv.show_scene_item.%lli", (long long)item->id);
	dstr_printf(hide_name, "libkiv.hide_scene_item.%lli", (long long)item->id);
}

void kiv_sceneitem_register_hotkeys(struct kiv_scene *scene, struct kiv_scene_item *item)
{
	const char *name = kiv_source_get_name(item->source);
	struct dstr show_name = {}, hide_name = {};
	kiv_sceneitem_hotkey_names(item, &show_name, &hide_name);

	// Old bindings are copied before the pair is registered, so the scene's settings already hold
	// them under the new names at that point.
	kiv_data_t *hotkeys = scene->source->context.hotkey_settings;
	if (hotkeys) {
		struct dstr old = {};
		dstr_printf(&old, "libkiv.show_scene_item.%s", name ? name : "");
		copy_old_bindings(hotkeys, old.array, show_name.array);
		dstr_printf(&old, "libkiv.hide_scene_item.%s", name ? name : "");
		copy_old_bindings(hotkeys, old.array, hide_name.array);
		dstr_free(&old);
	}

	char *show_desc = hotkey_description(kiv->hotkeys.sceneitem_show_name, name);
	char *hide_desc = hotkey_description(kiv->hotkeys.sceneitem_hide_name, name);
	item->toggle_visibility = kiv_hotkey_pair_register_source(scene->source, show_name.array, show_desc,
								  hide_name.array, hide_desc, hotkey_show,
								  hotkey_hide, item, item);
	bfree(show_desc);
	bfree(hide_desc);
	dstr_free(&show_name);
	dstr_free(&hide_name);
}

// The bindings are saved before the old pair is unregistered, since its id is the way to reach
// them, and are loaded into the new pair afterwards. For a private scene no new pair is made and
// the item keeps the invalid id.
void kiv_sceneitem_reregister_hotkeys(struct kiv_scene *scene, struct kiv_scene_item *item)
{
	kiv_data_array_t *show = nullptr, *hide = nullptr;
	kiv_hotkey_pair_save(item->toggle_visibility, &show, &hide);
	kiv_hotkey_pair_unregister(item->toggle_visibility);
	item->toggle_visibility = KIV_INVALID_HOTKEY_PAIR_ID;
	if (!scene->source->context.is_private) {
		kiv_sceneitem_register_hotkeys(scene, item);
		kiv_hotkey_pair_load(item->toggle_visibility, show, hide);
	}
	kiv_data_array_release(show);
	kiv_data_array_release(hide);
}

struct kiv_scene_item *kiv_scene_add_without_hotkeys(struct kiv_scene *scene, struct kiv_source *source,
						    struct kiv_scene_item *insert_above, int64_t id)
{
	// Read before any lock is waited for, so the queued show below carries the time of the
	// request.
	const uint64_t now = os_gettime_ns();
	if (!scene)
		return nullptr;
	// This reference becomes the item's own and is given back in destroy_item. Until the item is
	// complete, each failure path has to release it.
	source = kiv_source_get_ref(source);
	if (!source) {
		blog(LOG_ERROR, "Tried to add a NULL source to a scene");
		return nullptr;
	}
	if (source->removed) {
		blog(LOG_WARNING, "Tried to add a removed source to a scene");
		kiv_source_release(source);
		return nullptr;
	}

	struct kiv_scene_item *item = (struct kiv_scene_item *)bzalloc(sizeof(*item));
	if (pthread_mutex_init(&item->actions_mutex, nullptr) != 0) {
		blog(LOG_WARNING, "Failed to create scene item mutex");
		bfree(item);
		kiv_source_release(source);
		return nullptr;
	}
	// Refused when the source would end up containing this scene, which would make rendering and
	// enumeration recurse without end. Nothing has been linked yet, so undoing the mutex, the
	// memory and the reference is enough.
	if (!kiv_source_add_active_child(scene->source, source)) {
		blog(LOG_WARNING, "Failed to add source to scene due to infinite source recursion");
		pthread_mutex_destroy(&item->actions_mutex);
		bfree(item);
		kiv_source_release(source);
		return nullptr;
	}

	item->source = source;
	// An id of 0 asks for a fresh one: with the counter at 4, the item gets 5. Any other id is
	// used as given and leaves the counter alone.
	item->id = id ? id : ++scene->id_counter;
	item->parent = scene;
	// This first reference belongs to the scene, and kiv_sceneitem_remove gives it back.
	item->ref = 1;
	item->align = KIV_ALIGN_LEFT | KIV_ALIGN_TOP;
	item->user_visible = true;
	item->is_group = strcmp(source->info.id, "group") == 0;
	item->is_scene = strcmp(source->info.id, "scene") == 0;
	item->private_settings = kiv_data_create();
	item->toggle_visibility = KIV_INVALID_HOTKEY_PAIR_ID;
	item->absolute_coordinates = scene->absolute_coordinates;
	// Matches the active child added above. Starting from 0 would make a later show add the source
	// a second time.
	item->active_refs = 1;
	vec2_set(&item->scale, 1.0f, 1.0f);
	uint32_t cx, cy;
	kiv_scene_dimensions(scene, &cx, &cy);
	vec2_set(&item->scale_ref, (float)cx, (float)cy);
	matrix4_identity(&item->box_transform);
	matrix4_identity(&item->draw_transform);
	// In relative coordinates a stored zero need not mean pixel 0, 0, so the pixel origin is
	// converted. Absolute items already have it from the zeroed allocation.
	if (!item->absolute_coordinates) {
		struct vec2 zero;
		vec2_zero(&zero);
		kiv_sceneitem_pos_from_pixels(item, &item->pos, &zero);
	}

	// An item with timed visibility starts hidden with a show queued for now, so its audio comes
	// in at the matching frame instead of at the start of a tick. user_visible is already true,
	// because it reports what was asked for and not what has been applied.
	if (has_timed_visibility(source)) {
		item->visible = false;
		struct kiv_scene_item_action action = {true, now};
		da_push_back(item->audio_actions, &action);
	} else {
		item->visible = true;
	}

	kiv_scene_lock(scene);
	struct kiv_scene_item *above = insert_above;
	// Without an item to go above, the new one goes on top, which is the end of the list. In an
	// empty scene above stays null and the item becomes the first.
	if (!above) {
		above = scene->first_item;
		while (above && above->next)
			above = above->next;
	}
	// Linked only after its fields are filled in, because from here on other threads that walk the
	// list can reach the item.
	kiv_sceneitem_link_above(scene, item, above);
	kiv_scene_unlock(scene);

	signal_handler_connect(source->context.signals, "rename", item_renamed, item);
	return item;
}

struct kiv_scene_item *kiv_scene_add_internal(struct kiv_scene *scene, struct kiv_source *source,
					      struct kiv_scene_item *insert_above, int64_t id)
{
	// The scene locks have been given back by the time this returns, which the registration
	// requires. Items of a private scene get no hotkeys and keep the invalid pair id.
	struct kiv_scene_item *item = kiv_scene_add_without_hotkeys(scene, source, insert_above, id);
	if (item && !scene->source->context.is_private)
		kiv_sceneitem_register_hotkeys(scene, item);
	return item;
}

/* ------------------------------------------------------------------------- */
/* Creation and lifetime */

kiv_sceneitem_t *kiv_scene_add(kiv_scene_t *scene, kiv_source_t *source)
{
	// The returned pointer carries no extra reference. The one reference is the scene's, so a
	// caller that keeps the item beyond its removal must add its own.
	struct kiv_scene_item *item = kiv_scene_add_internal(scene, source, nullptr, 0);
	if (item)
		kiv_scene_signal_item(scene, "item_add", item);
	return item;
}

void kiv_sceneitem_addref(kiv_sceneitem_t *item)
{
	if (item)
		__atomic_add_fetch(&item->ref, 1, __ATOMIC_SEQ_CST);
}

void kiv_sceneitem_release(kiv_sceneitem_t *item)
{
	if (item && __atomic_sub_fetch(&item->ref, 1, __ATOMIC_SEQ_CST) == 0)
		destroy_item(item);
}

void kiv_sceneitem_remove(kiv_sceneitem_t *item)
{
	if (!item || item->removed)
		return;
	struct kiv_scene *scene = item->parent;
	if (scene)
		kiv_scene_lock(scene);
	// Checked again under the locks, because another thread may have removed the item while this
	// one waited. Detaching twice would release the scene's reference twice.
	if (item->removed) {
		if (scene)
			kiv_scene_unlock(scene);
		return;
	}
	kiv_sceneitem_detach(item);
	if (scene)
		kiv_scene_unlock(scene);
	// Gives up the scene's reference only after the unlock, since it may be the last one and
	// destroying the item enters the graphics context.
	kiv_sceneitem_release(item);
}

/* ------------------------------------------------------------------------- */
/* Identity */

kiv_scene_t *kiv_sceneitem_get_scene(const kiv_sceneitem_t *item)
{
	return item ? item->parent : nullptr;
}

// The source is borrowed from the item, with no reference added for the caller.
kiv_source_t *kiv_sceneitem_get_source(const kiv_sceneitem_t *item)
{
	return item ? item->source : nullptr;
}

int64_t kiv_sceneitem_get_id(const kiv_sceneitem_t *item)
{
	return kiv_ptr_valid(item, "kiv_sceneitem_get_id") ? item->id : 0;
}

// Changes only the number. Hotkeys registered under the earlier id keep their names until
// kiv_sceneitem_reregister_hotkeys is called.
void kiv_sceneitem_set_id(kiv_sceneitem_t *item, int64_t id)
{
	if (item)
		item->id = id;
}

bool kiv_sceneitem_is_group(kiv_sceneitem_t *item)
{
	return item && item->is_group;
}

// A group's source has a scene as its data. The is_group test guards the cast, since another
// source's data would be something else.
kiv_scene_t *kiv_sceneitem_group_get_scene(const kiv_sceneitem_t *group)
{
	return group && group->is_group ? (struct kiv_scene *)group->source->context.data : nullptr;
}

// Finds the group in this scene whose inner scene is the item's parent. Groups themselves and
// items placed directly in the scene give null. The result is borrowed, and the lock that
// protected the search is gone by the time it is returned.
kiv_sceneitem_t *kiv_sceneitem_get_group(kiv_scene_t *scene, kiv_sceneitem_t *item)
{
	if (!scene || !item || item->is_group || item->parent == scene)
		return nullptr;
	kiv_scene_lock(scene);
	struct kiv_scene_item *found = nullptr;
	for (struct kiv_scene_item *group = scene->first_item; group && !found; group = group->next) {
		if (group->is_group && group->source->context.data == item->parent)
			found = group;
	}
	kiv_scene_unlock(scene);
	return found;
}

void kiv_sceneitem_group_enum_items(kiv_sceneitem_t *group, bool (*callback)(kiv_scene_t *, kiv_sceneitem_t *, void *),
				    void *param)
{
	if (group && group->is_group)
		kiv_scene_enum_items((struct kiv_scene *)group->source->context.data, callback, param);
}

/* ------------------------------------------------------------------------- */
/* Transform setters and getters (pixels) */

void kiv_sceneitem_set_pos(kiv_sceneitem_t *item, const struct vec2 *pos)
{
	if (!item || !pos)
		return;
	// Absolute items store pixels as given. The others store converted units, and
	// kiv_sceneitem_get_pos converts back, so callers deal in pixels either way.
	if (item->absolute_coordinates)
		item->pos = *pos;
	else
		kiv_sceneitem_pos_from_pixels(item, &item->pos, pos);
	transform_changed(item);
}

void kiv_sceneitem_set_rot(kiv_sceneitem_t *item, float rot_deg)
{
	if (!item)
		return;
	item->rot = rot_deg;
	transform_changed(item);
}

void kiv_sceneitem_set_scale(kiv_sceneitem_t *item, const struct vec2 *scale)
{
	if (!item || !scale)
		return;
	kiv_sceneitem_scale_from_pixels(item, &item->scale, scale);
	transform_changed(item);
}

void kiv_sceneitem_set_alignment(kiv_sceneitem_t *item, uint32_t alignment)
{
	if (!item)
		return;
	item->align = alignment;
	transform_changed(item);
}

void kiv_sceneitem_set_bounds_type(kiv_sceneitem_t *item, enum kiv_bounds_type type)
{
	if (!item)
		return;
	item->bounds_type = type;
	transform_changed(item);
}

void kiv_sceneitem_set_bounds_alignment(kiv_sceneitem_t *item, uint32_t alignment)
{
	if (!item)
		return;
	item->bounds_align = alignment;
	transform_changed(item);
}

void kiv_sceneitem_set_bounds_crop(kiv_sceneitem_t *item, bool crop)
{
	if (!item)
		return;
	item->crop_to_bounds = crop;
	transform_changed(item);
}

void kiv_sceneitem_set_bounds(kiv_sceneitem_t *item, const struct vec2 *bounds)
{
	if (!item || !bounds)
		return;
	if (item->absolute_coordinates)
		item->bounds = *bounds;
	else
		kiv_sceneitem_size_from_pixels(item, &item->bounds, bounds);
	transform_changed(item);
}

// Sets all the fields before marking the change, so a top-level item is recomputed once instead of
// once per setter.
void kiv_sceneitem_set_info2(kiv_sceneitem_t *item, const struct kiv_transform_info *info)
{
	if (!item || !info)
		return;
	if (item->absolute_coordinates) {
		item->pos = info->pos;
		item->bounds = info->bounds;
	} else {
		kiv_sceneitem_pos_from_pixels(item, &item->pos, &info->pos);
		kiv_sceneitem_size_from_pixels(item, &item->bounds, &info->bounds);
	}
	// A scale with a NaN or infinite component is ignored as a whole, so both axes keep their old
	// values while the other fields still apply.
	if (isfinite(info->scale.x) && isfinite(info->scale.y))
		kiv_sceneitem_scale_from_pixels(item, &item->scale, &info->scale);
	item->rot = info->rot;
	item->align = info->alignment;
	item->bounds_type = info->bounds_type;
	item->bounds_align = info->bounds_alignment;
	item->crop_to_bounds = info->crop_to_bounds;
	transform_changed(item);
}

void kiv_sceneitem_set_crop(kiv_sceneitem_t *item, const struct kiv_sceneitem_crop *crop)
{
	if (!kiv_ptr_valid(item, "kiv_sceneitem_set_crop") || !kiv_ptr_valid(crop, "kiv_sceneitem_set_crop"))
		return;
	// Negative edges become zero: -5, 0, 10, 0 is stored as 0, 0, 10, 0. The comparison uses these
	// cleaned values, so repeating the same request does not mark the item again.
	struct kiv_sceneitem_crop clean = {crop->left > 0 ? crop->left : 0, crop->top > 0 ? crop->top : 0,
					   crop->right > 0 ? crop->right : 0, crop->bottom > 0 ? crop->bottom : 0};
	if (memcmp(&clean, &item->crop, sizeof(clean)) == 0)
		return;
	item->crop = clean;
	// Marked only, even for an item of a top-level scene, unlike the position and size setters.
	item->update_transform = true;
}

void kiv_sceneitem_set_scale_filter(kiv_sceneitem_t *item, enum kiv_scale_type filter)
{
	if (!kiv_ptr_valid(item, "kiv_sceneitem_set_scale_filter"))
		return;
	item->scale_filter = filter;
	item->update_transform = true;
}

void kiv_sceneitem_set_blending_method(kiv_sceneitem_t *item, enum kiv_blending_method method)
{
	if (kiv_ptr_valid(item, "kiv_sceneitem_set_blending_method"))
		item->blend_method = method;
}

void kiv_sceneitem_set_blending_mode(kiv_sceneitem_t *item, enum kiv_blending_type type)
{
	if (!kiv_ptr_valid(item, "kiv_sceneitem_set_blending_mode"))
		return;
	item->blend_type = type;
	item->update_transform = true;
}

void kiv_sceneitem_get_pos(const kiv_sceneitem_t *item, struct vec2 *pos)
{
	if (!item || !pos)
		return;
	if (item->absolute_coordinates)
		*pos = item->pos;
	else
		kiv_sceneitem_pos_to_pixels(item, pos, &item->pos);
}

float kiv_sceneitem_get_rot(const kiv_sceneitem_t *item)
{
	return item ? item->rot : 0.0f;
}

void kiv_sceneitem_get_scale(const kiv_sceneitem_t *item, struct vec2 *scale)
{
	if (item && scale)
		kiv_sceneitem_scale_to_pixels(item, scale, &item->scale);
}

uint32_t kiv_sceneitem_get_alignment(const kiv_sceneitem_t *item)
{
	return item ? item->align : 0;
}

enum kiv_bounds_type kiv_sceneitem_get_bounds_type(const kiv_sceneitem_t *item)
{
	return item ? item->bounds_type : KIV_BOUNDS_NONE;
}

uint32_t kiv_sceneitem_get_bounds_alignment(const kiv_sceneitem_t *item)
{
	return item ? item->bounds_align : 0;
}

bool kiv_sceneitem_get_bounds_crop(const kiv_sceneitem_t *item)
{
	return item ? item->crop_to_bounds : false;
}

void kiv_sceneitem_get_bounds(const kiv_sceneitem_t *item, struct vec2 *bounds)
{
	if (!item || !bounds)
		return;
	if (item->absolute_coordinates)
		*bounds = item->bounds;
	else
		kiv_sceneitem_size_to_pixels(item, bounds, &item->bounds);
}

void kiv_sceneitem_get_info2(const kiv_sceneitem_t *item, struct kiv_transform_info *info)
{
	if (!item || !info)
		return;
	kiv_sceneitem_get_pos(item, &info->pos);
	info->rot = item->rot;
	kiv_sceneitem_get_scale(item, &info->scale);
	info->alignment = item->align;
	info->bounds_type = item->bounds_type;
	info->bounds_alignment = item->bounds_align;
	kiv_sceneitem_get_bounds(item, &info->bounds);
	info->crop_to_bounds = item->crop_to_bounds;
}

void kiv_sceneitem_get_crop(const kiv_sceneitem_t *item, struct kiv_sceneitem_crop *crop)
{
	if (kiv_ptr_valid(item, "kiv_sceneitem_get_crop") && kiv_ptr_valid(crop, "kiv_sceneitem_get_crop"))
		*crop = item->crop;
}

enum kiv_scale_type kiv_sceneitem_get_scale_filter(kiv_sceneitem_t *item)
{
	return kiv_ptr_valid(item, "kiv_sceneitem_get_scale_filter") ? item->scale_filter : KIV_SCALE_DISABLE;
}

enum kiv_blending_method kiv_sceneitem_get_blending_method(kiv_sceneitem_t *item)
{
	return kiv_ptr_valid(item, "kiv_sceneitem_get_blending_method") ? item->blend_method
									 : KIV_BLEND_METHOD_DEFAULT;
}

enum kiv_blending_type kiv_sceneitem_get_blending_mode(kiv_sceneitem_t *item)
{
	return kiv_ptr_valid(item, "kiv_sceneitem_get_blending_mode") ? item->blend_type : KIV_BLEND_NORMAL;
}

void kiv_sceneitem_get_box_transform(const kiv_sceneitem_t *item, struct matrix4 *transform)
{
	if (item && transform)
		matrix4_copy(transform, &item->box_transform);
}

void kiv_sceneitem_get_draw_transform(const kiv_sceneitem_t *item, struct matrix4 *transform)
{
	if (item && transform)
		matrix4_copy(transform, &item->draw_transform);
}

void kiv_sceneitem_get_box_scale(const kiv_sceneitem_t *item, struct vec2 *scale)
{
	if (item && scale)
		*scale = item->box_scale;
}

// Calls nest and each needs a matching end. After two begins and one end the count is 1 and the
// update is still held back.
void kiv_sceneitem_defer_update_begin(kiv_sceneitem_t *item)
{
	if (kiv_ptr_valid(item, "kiv_sceneitem_defer_update_begin"))
		__atomic_add_fetch(&item->defer_update, 1, __ATOMIC_SEQ_CST);
}

void kiv_sceneitem_defer_update_end(kiv_sceneitem_t *item)
{
	if (!kiv_ptr_valid(item, "kiv_sceneitem_defer_update_end"))
		return;
	if (__atomic_sub_fetch(&item->defer_update, 1, __ATOMIC_SEQ_CST) == 0)
		transform_changed(item);
}

void kiv_sceneitem_defer_group_resize_begin(kiv_sceneitem_t *item)
{
	if (kiv_ptr_valid(item, "kiv_sceneitem_defer_group_resize_begin"))
		__atomic_add_fetch(&item->defer_group_resize, 1, __ATOMIC_SEQ_CST);
}

void kiv_sceneitem_defer_group_resize_end(kiv_sceneitem_t *item)
{
	if (!kiv_ptr_valid(item, "kiv_sceneitem_defer_group_resize_end"))
		return;
	// The outermost end only raises the flag. The resize itself is not done here.
	if (__atomic_sub_fetch(&item->defer_group_resize, 1, __ATOMIC_SEQ_CST) == 0)
		item->update_group_resize = true;
}

void kiv_sceneitem_force_update_transform(kiv_sceneitem_t *item)
{
	// Reads and clears the flag in one step, so a change that arrives during the recompute sets it
	// again and is not lost. An item that was not marked is left alone.
	if (item && __atomic_exchange_n(&item->update_transform, false, __ATOMIC_SEQ_CST))
		kiv_sceneitem_update_transform(item, false);
}

/* ------------------------------------------------------------------------- */
/* State */

namespace {

// Children hidden on their own account stay out of the group's transition. Returning true keeps
// the enumeration going.
bool transition_group_child(kiv_scene_t *, kiv_sceneitem_t *child, void *param)
{
	if (child->user_visible)
		kiv_sceneitem_do_transition(child, *(bool *)param);
	return true;
}

} // namespace

bool kiv_sceneitem_set_visible(kiv_sceneitem_t *item, bool visible)
{
	const uint64_t now = os_gettime_ns();
	if (!item || item->user_visible == visible)
		return false;
	// The item can leave its scene while this runs: a group dissolved by another thread (a
	// key press beside an ungroup), or by what its transition's start does. The scene it was
	// in is held, and an item that has left it is shown or hidden no further.
	struct kiv_scene *parent = kiv_scene_get_ref(item->parent);
	if (!parent)
		return false;

	kiv_sceneitem_do_transition(item, visible);
	if (item->is_group)
		kiv_sceneitem_group_enum_items(item, transition_group_child, &visible);
	if (item->parent != parent) {
		kiv_scene_release(parent);
		return false;
	}
	item->user_visible = visible;

	// A show takes its active reference at once, while a timed hide gives its own back only when
	// applied. If a show follows a hide that is still queued, the count goes from 1 to 2 and then
	// back to 1, so the source never leaves the active children in between.
	if (visible && __atomic_fetch_add(&item->active_refs, 1, __ATOMIC_SEQ_CST) == 0) {
		if (!kiv_source_add_active_child(parent->source, item->source)) {
			__atomic_sub_fetch(&item->active_refs, 1, __ATOMIC_SEQ_CST);
			kiv_scene_release(parent);
			return false;
		}
	}

	uint8_t stack[256];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "scene", parent);
	calldata_set_ptr(&data, "item", item);
	calldata_set_bool(&data, "visible", visible);
	signal_handler_signal(parent->source->context.signals, "item_visible", &data);
	kiv_scene_release(parent);

	// An untimed item is switched here and its count settles at 0 or 1. A timed one keeps its
	// applied visibility until the audio tick reaches the action, so a hidden source can still
	// sound up to the right frame.
	if (!has_timed_visibility(item->source)) {
		kiv_sceneitem_set_visible_now(item, visible);
	} else {
		mutex_guard lock(&item->actions_mutex);
		struct kiv_scene_item_action action = {visible, now};
		da_push_back(item->audio_actions, &action);
	}
	return true;
}

bool kiv_sceneitem_visible(const kiv_sceneitem_t *item)
{
	return item ? item->user_visible : false;
}

bool kiv_sceneitem_set_locked(kiv_sceneitem_t *item, bool locked)
{
	if (!item || item->locked == locked || !item->parent)
		return false;
	item->locked = locked;
	uint8_t stack[256];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "scene", item->parent);
	calldata_set_ptr(&data, "item", item);
	calldata_set_bool(&data, "locked", locked);
	signal_handler_signal(item->parent->source->context.signals, "item_locked", &data);
	return true;
}

bool kiv_sceneitem_locked(const kiv_sceneitem_t *item)
{
	return item ? item->locked : false;
}

// Ignored for an item without a scene, as there is nothing to signal through. This is why
// kiv_sceneitem_detach deselects before it unlinks.
void kiv_sceneitem_select(kiv_sceneitem_t *item, bool select)
{
	if (!item || item->selected == select || !item->parent)
		return;
	item->selected = select;
	kiv_scene_signal_item(item->parent, select ? "item_select" : "item_deselect", item);
}

bool kiv_sceneitem_selected(const kiv_sceneitem_t *item)
{
	return item ? item->selected : false;
}

kiv_data_t *kiv_sceneitem_get_private_settings(kiv_sceneitem_t *item)
{
	if (!kiv_ptr_valid(item, "kiv_sceneitem_get_private_settings"))
		return nullptr;
	// The caller receives its own reference and must release it.
	kiv_data_addref(item->private_settings);
	return item->private_settings;
}

/* ------------------------------------------------------------------------- */
/* Order */

void kiv_sceneitem_set_order(kiv_sceneitem_t *item, enum kiv_order_movement movement)
{
	if (!item)
		return;
	// An unknown movement leaves the item where it is: it must never be unlinked and lost.
	if (movement < KIV_ORDER_MOVE_UP || movement > KIV_ORDER_MOVE_BOTTOM)
		return;
	// Holds the scene until after the reorder signal, which is sent without the locks.
	struct kiv_scene *scene = kiv_scene_get_ref(item->parent);
	if (!scene)
		return;

	kiv_scene_lock(scene);
	// Both neighbours are read first because the unlink clears them.
	struct kiv_scene_item *next = item->next, *prev = item->prev;
	kiv_sceneitem_unlink(item);
	switch (movement) {
	case KIV_ORDER_MOVE_UP:
		// From A, item, B the item goes above B. If it is already on top, next is null and it goes
		// back above prev. If it is alone, both are null and it becomes the first again.
		kiv_sceneitem_link_above(scene, item, next ? next : prev);
		break;
	case KIV_ORDER_MOVE_DOWN:
		// From A, B, item it goes above A, which puts it below B. With one item or none beneath
		// it, the null sends it to the bottom.
		kiv_sceneitem_link_above(scene, item, prev ? prev->prev : nullptr);
		break;
	case KIV_ORDER_MOVE_TOP: {
		// Searched after the unlink, so the item cannot be found as its own top and linked to
		// itself.
		struct kiv_scene_item *top = scene->first_item;
		while (top && top->next)
			top = top->next;
		kiv_sceneitem_link_above(scene, item, top);
		break;
	}
	case KIV_ORDER_MOVE_BOTTOM:
		kiv_sceneitem_link_above(scene, item, nullptr);
		break;
	}
	kiv_scene_unlock(scene);

	kiv_scene_signal(scene, "reorder");
	kiv_scene_release(scene);
}

// The position is counted from the bottom with the item itself taken out. In A, B, C, position 2
// stops at B and gives A, B, item, C. Zero or less means the bottom, and a number past the end
// means the top.
void kiv_sceneitem_set_order_position(kiv_sceneitem_t *item, int position)
{
	if (!item)
		return;
	struct kiv_scene *scene = kiv_scene_get_ref(item->parent);
	if (!scene)
		return;

	kiv_scene_lock(scene);
	kiv_sceneitem_unlink(item);
	struct kiv_scene_item *above = nullptr;
	if (position > 0 && scene->first_item) {
		above = scene->first_item;
		for (int i = 1; i < position && above->next; i++)
			above = above->next;
	}
	kiv_sceneitem_link_above(scene, item, above);
	kiv_scene_unlock(scene);

	kiv_scene_signal(scene, "reorder");
	kiv_scene_release(scene);
}

// Counts from the bottom on the same scale as kiv_sceneitem_set_order_position. The item must be
// in a scene, whose locks are taken for the walk.
int kiv_sceneitem_get_order_position(kiv_sceneitem_t *item)
{
	struct kiv_scene *scene = item->parent;
	kiv_scene_lock(scene);
	int index = 0;
	for (struct kiv_scene_item *other = scene->first_item; other && other != item; other = other->next)
		index++;
	kiv_scene_unlock(scene);
	return index;
}

/* ------------------------------------------------------------------------- */
/* Show and hide transitions */

void kiv_sceneitem_set_transition(kiv_sceneitem_t *item, bool show, kiv_source_t *transition)
{
	if (!item)
		return;
	struct kiv_source **slot = show ? &item->show_transition : &item->hide_transition;
	// The new reference is taken before the old one is released. Setting the transition already in
	// the slot would otherwise risk destroying it in between. A null transition empties the slot.
	kiv_source_t *old = *slot;
	*slot = transition ? kiv_source_get_ref(transition) : nullptr;
	kiv_source_release(old);
}

kiv_source_t *kiv_sceneitem_get_transition(kiv_sceneitem_t *item, bool show)
{
	if (!item)
		return nullptr;
	// Borrowed from the item: no reference is added, and replacing the transition gives up the one
	// the item holds.
	return show ? item->show_transition : item->hide_transition;
}

void kiv_sceneitem_set_transition_duration(kiv_sceneitem_t *item, bool show, uint32_t duration_ms)
{
	if (!item)
		return;
	if (show)
		item->show_transition_duration = duration_ms;
	else
		item->hide_transition_duration = duration_ms;
}

// Returns the stored value, so 0 means that no duration was set and the default will apply when
// the transition runs.
uint32_t kiv_sceneitem_get_transition_duration(kiv_sceneitem_t *item, bool show)
{
	if (!item)
		return 0;
	return show ? item->show_transition_duration : item->hide_transition_duration;
}

void kiv_sceneitem_do_transition(kiv_sceneitem_t *item, bool visible)
{
	if (!item)
		return;
	// Both directions are stopped first, so an earlier show or hide does not keep running beside
	// the new one. This happens even when the requested direction has no transition of its own.
	if (kiv_sceneitem_transition_active(item->show_transition))
		kiv_transition_force_stop(item->show_transition);
	if (kiv_sceneitem_transition_active(item->hide_transition))
		kiv_transition_force_stop(item->hide_transition);

	kiv_source_t *transition = visible ? item->show_transition : item->hide_transition;
	struct kiv_scene *parent = item->parent;
	if (!transition || !parent)
		return;
	uint32_t duration = visible ? item->show_transition_duration : item->hide_transition_duration;
	if (!duration)
		duration = default_transition_ms;

	kiv_transition_set_size(transition, kiv_source_get_width(item->source), kiv_source_get_height(item->source));
	kiv_transition_set_alignment(transition, KIV_ALIGN_CENTER);
	kiv_transition_set_scale_type(transition, KIV_TRANSITION_SCALE_ASPECT);

	kiv_source_t *scene_source = parent->source;
	// The transition counts as an active child of the scene only while it runs. The stop handler
	// is connected before the start, so a transition that ends at once is still taken off again.
	kiv_source_add_active_child(scene_source, transition);
	signal_handler_connect(transition->context.signals, "transition_stop", transition_stopped, scene_source);

	// A show runs from nothing to the source, and a hide runs from the source to nothing. The
	// starting side must be set before the start, which names only the target.
	if (visible) {
		kiv_transition_set(transition, nullptr);
		kiv_transition_start(transition, KIV_TRANSITION_MODE_AUTO, duration, item->source);
	} else {
		kiv_transition_set(transition, item->source);
		kiv_transition_start(transition, KIV_TRANSITION_MODE_AUTO, duration, nullptr);
	}
}
