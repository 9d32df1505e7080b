// Scene duplication, reordering, and groups: forming, filling, emptying and dissolving them
// while every item keeps its place on screen.

#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"

#include <string.h>

#include <vector>

#include "foundation/base.h"
#include "foundation/dstr.h"
#include "foundation/mutex-guard.h"

namespace {

// Item pointers in a growable array. Zero-initialised it is empty, and da_free gives back the
// array alone, so references taken on the items must be released separately.
typedef DARRAY(struct kiv_scene_item *) item_list;

// A group is an item whose source has a scene as its private data. Nothing is checked here, so
// call it just for an item known to be a group.
struct kiv_scene *group_scene(const struct kiv_scene_item *group)
{
	return (struct kiv_scene *)group->source->context.data;
}

// Searches by pointer along the next links, so the caller must hold the scene's lock. Items inside
// a group of the scene are not found, since they hang on the group's own list.
bool belongs_to(struct kiv_scene *scene, struct kiv_scene_item *item)
{
	for (struct kiv_scene_item *other = scene->first_item; other; other = other->next) {
		if (other == item)
			return true;
	}
	return false;
}

// An item moved into a scene under the scene locks, held with that scene until the item's
// hotkeys are registered under it once the locks are given back: a visibility hotkey is called
// under the hotkeys' lock and takes a scene's lock (a group's to show or hide it, a nested
// scene's to show it), so registering under a scene's lock could deadlock with a key press.
struct moved_item {
	struct kiv_scene *scene;
	struct kiv_scene_item *item;
};

// Call it after the item is linked into its new scene and before the locks are given back: the
// references keep both alive in between. The scene is null if it is already being destroyed, and
// register_moved then skips the item.
moved_item hold_moved(struct kiv_scene *scene, struct kiv_scene_item *item)
{
	kiv_sceneitem_addref(item);
	return {kiv_scene_get_ref(scene), item};
}

// Registers the item's hotkeys under the scene it was moved into, unless it has left it since.
void register_moved(const moved_item &moved)
{
	// Another thread may have moved the item once the locks were released; its hotkeys must not
	// then be registered under the scene it has left.
	if (moved.scene && moved.item->parent == moved.scene)
		kiv_sceneitem_reregister_hotkeys(moved.scene, moved.item);
}

void release_moved(const moved_item &moved)
{
	// The item is given up first, while the scene it may belong to is still held.
	kiv_sceneitem_release(moved.item);
	kiv_scene_release(moved.scene);
}

void register_all_moved(const std::vector<moved_item> &moved)
{
	// Must run with no scene lock held. Each entry's references are dropped along the way, so the
	// list cannot be used again afterwards.
	for (const moved_item &m : moved) {
		register_moved(m);
		release_moved(m);
	}
}

// Without items this adds an empty group. With items, given from bottom to top, it moves them out
// of the scene's list into the new group and returns the group's item, or null if a check or the
// creation fails.
kiv_sceneitem_t *insert_group(kiv_scene_t *scene, const char *name, kiv_sceneitem_t **items, size_t count,
			      bool signal)
{
	if (!scene)
		return nullptr;
	// A list must come with its count: with none there is nothing to put in the group.
	if (items && !count)
		return nullptr;

	// The whole list is checked before anything is created, so a rejected call leaves the scene as
	// it was. Null entries, groups and items that are not directly in this scene are refused,
	// which keeps groups from being nested.
	if (items) {
		kiv_scene_lock(scene);
		bool valid = true;
		for (size_t i = 0; i < count && valid; i++)
			valid = items[i] && !items[i]->is_group && belongs_to(scene, items[i]);
		kiv_scene_unlock(scene);
		if (!valid)
			return nullptr;
	}

	// The group goes on the scene's own canvas. The canvas reference is needed just for the
	// creation.
	kiv_canvas_t *canvas = kiv_source_get_canvas(scene->source);
	kiv_source_t *source = kiv_source_create_on_canvas(canvas, "group", name, nullptr, nullptr);
	kiv_canvas_release(canvas);
	if (!source)
		return nullptr;

	// The group takes its place in the stack from the last listed item, the topmost of those it
	// will hold.
	struct kiv_scene_item *group_item =
		kiv_scene_add_internal(scene, source, items ? items[count - 1] : nullptr, 0);
	kiv_source_release(source);
	if (!group_item || !items) {
		if (group_item && signal)
			kiv_scene_signal(scene, "refresh");
		return group_item;
	}

	struct kiv_scene *group = group_scene(group_item);
	std::vector<moved_item> moved;
	// The outer scene is locked before the group, as everywhere in this file where both are held.
	// Taking them the other way round could leave two threads waiting for each other.
	kiv_scene_lock(scene);
	kiv_scene_lock(group);
	for (size_t i = count; i > 0; i--) {
		struct kiv_scene_item *item = items[i - 1];
		kiv_sceneitem_leave_group(group_item, item);
		kiv_sceneitem_unlink(item);
	}
	// Linking each item above the one before keeps the array's order: for A, B, C, A goes into the
	// empty group, B above A and C above B.
	struct kiv_scene_item *above = nullptr;
	for (size_t i = 0; i < count; i++) {
		struct kiv_scene_item *item = items[i];
		kiv_sceneitem_link_above(group, item, above);
		moved.push_back(hold_moved(group, item));
		kiv_sceneitem_enter_group(group_item, item);
		above = item;
	}
	// The fit runs once, when the last item is in, so that it sees the complete group.
	kiv_sceneitem_group_fit(group_item, false);
	kiv_scene_unlock(group);
	kiv_scene_unlock(scene);
	register_all_moved(moved);

	// Signals go out after the locks are released and the hotkeys registered, so a handler may
	// lock the scene and finds the group already filled.
	kiv_scene_signal_item(scene, "item_add", group_item);
	if (signal)
		kiv_scene_signal(scene, "refresh");
	return group_item;
}

// A copy of a transition goes onto the item. Creating the copy enters the graphics context,
// which the render holds while it takes a scene's lock to draw it: no scene lock may be held.
void copy_transition(struct kiv_scene_item *dst, bool show, kiv_source_t *transition)
{
	kiv_source_t *copy = transition ? kiv_source_duplicate(transition, kiv_source_get_name(transition), true)
					: nullptr;
	kiv_sceneitem_set_transition(dst, show, copy);
	kiv_source_release(copy);
}

// The copy's show/hide pair takes the original's bindings, under the copy's own names.
void copy_hotkeys(struct kiv_scene_item *dst, const struct kiv_scene_item *src)
{
	// A copy that has left its scene, or one in a private scene, takes no bindings.
	if (!dst->parent || dst->parent->source->context.is_private)
		return;
	kiv_data_array_t *show = nullptr, *hide = nullptr;
	// Saving creates two arrays that belong to this function, hence the releases after loading.
	kiv_hotkey_pair_save(src->toggle_visibility, &show, &hide);
	kiv_hotkey_pair_load(dst->toggle_visibility, show, hide);
	kiv_data_array_release(show);
	kiv_data_array_release(hide);
	// The pair keeps the copy's own id-based names, whatever the bindings were saved under.
	struct dstr show_name = {}, hide_name = {};
	kiv_sceneitem_hotkey_names(dst, &show_name, &hide_name);
	kiv_hotkey_pair_set_names(dst->toggle_visibility, show_name.array, hide_name.array);
	dstr_free(&show_name);
	dstr_free(&hide_name);
}

// A copy made under the scene locks, with the original whose hotkeys and transitions it takes
// after them, all held.
struct ungrouped_item {
	moved_item copy;
	struct kiv_scene_item *original;
	kiv_source_t *show_transition;
	kiv_source_t *hide_transition;
};

// Puts copies of the group's items into the outer scene and then removes the group item. The
// originals stay in the group's own scene, because other items may show the same group source, as
// reference duplicates of a scene do. A group item without a parent has already been removed, so a
// second call does nothing.
void ungroup(kiv_sceneitem_t *group_item, bool signal)
{
	if (!group_item || !group_item->is_group || !group_item->parent)
		return;
	struct kiv_scene *scene = group_item->parent;
	struct kiv_scene *group = group_scene(group_item);
	// Sent before any lock is taken and while the group item is still linked, so a handler can
	// still look at the group in its scene.
	kiv_scene_signal_item(scene, "item_remove", group_item);

	std::vector<ungrouped_item> ungrouped;
	kiv_scene_lock(scene);
	kiv_scene_lock(group);
	// Copies stack from the group's place upwards in their old order: X, G{a, b}, Y becomes X, G,
	// a, b, Y, and X, a, b, Y once G is unlinked.
	struct kiv_scene_item *last = group_item;
	for (struct kiv_scene_item *item = group->first_item; item; item = item->next) {
		// Leaving the group rewrites these three in the original, so that the copy can take over
		// values in the outer scene's space. They are saved here and put back after copying, which
		// leaves the group's own scene unchanged.
		const struct vec2 pos = item->pos, scale = item->scale;
		const float rot = item->rot;
		kiv_sceneitem_leave_group(group_item, item);
		struct kiv_scene_item *copy = kiv_scene_add_without_hotkeys(scene, item->source, last, 0);
		if (copy) {
			kiv_sceneitem_copy_data(copy, item, true);
			// Releasing the group item may destroy the group and its items, and the original is
			// still needed for its hotkeys. The transitions are referenced here too, since the
			// item's own could be replaced once the locks are released.
			kiv_sceneitem_addref(item);
			ungrouped.push_back({hold_moved(scene, copy), item, kiv_source_get_ref(item->show_transition),
					     kiv_source_get_ref(item->hide_transition)});
			last = copy;
		}
		item->pos = pos;
		item->scale = scale;
		item->rot = rot;
	}
	kiv_scene_unlock(group);
	kiv_sceneitem_unlink(group_item);
	// Marks the group item as removed, which is what the check at the top of this function looks
	// at.
	group_item->parent = nullptr;
	kiv_scene_unlock(scene);

	// Registering comes first because copy_hotkeys loads bindings into the copy's hotkey pair. The
	// item's transitions are copied here too, now that no scene lock is held.
	for (const ungrouped_item &u : ungrouped) {
		register_moved(u.copy);
		copy_hotkeys(u.copy.item, u.original);
		copy_transition(u.copy.item, true, u.show_transition);
		copy_transition(u.copy.item, false, u.hide_transition);
		kiv_source_release(u.show_transition);
		kiv_source_release(u.hide_transition);
		kiv_sceneitem_release(u.original);
		release_moved(u.copy);
	}
	// Gives up the scene's reference to the group item. A caller that wants to use the pointer
	// afterwards must hold its own.
	kiv_sceneitem_release(group_item);

	if (signal)
		kiv_scene_signal(scene, "refresh");
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Copying an item's data */

void kiv_sceneitem_copy_data(struct kiv_scene_item *dst, const struct kiv_scene_item *src, bool defer_texture_update)
{
	// Hiding is the one change made, so dst should be a newly added, visible item: a visible src
	// does not show a hidden dst.
	if (!src->user_visible)
		kiv_sceneitem_set_visible_now(dst, false);

	dst->selected = src->selected;
	dst->pos = src->pos;
	dst->rot = src->rot;
	dst->scale = src->scale;
	dst->align = src->align;
	dst->last_width = src->last_width;
	dst->last_height = src->last_height;
	dst->output_scale = src->output_scale;
	dst->scale_filter = src->scale_filter;
	dst->blend_method = src->blend_method;
	dst->blend_type = src->blend_type;
	// The computed transforms are copied along with the values they come from, so the copy has
	// usable ones before its first update.
	dst->box_transform = src->box_transform;
	dst->box_scale = src->box_scale;
	dst->draw_transform = src->draw_transform;
	dst->bounds_type = src->bounds_type;
	dst->bounds_align = src->bounds_align;
	dst->bounds = src->bounds;
	dst->crop_to_bounds = src->crop_to_bounds;
	dst->bounds_crop = src->bounds_crop;

	// Just the durations are taken. ungroup calls this under the scene locks, where a transition
	// must not be created, so callers copy the transitions themselves through copy_transition.
	dst->show_transition_duration = src->show_transition_duration;
	dst->hide_transition_duration = src->hide_transition_duration;

	kiv_sceneitem_set_crop(dst, &src->crop);
	kiv_sceneitem_set_locked(dst, src->locked);
	// Leaves the recalculation for later; ungroup asks for this because it holds the scene locks.
	if (defer_texture_update)
		dst->update_transform = true;
	// The values are applied to dst's own settings object, which is not replaced by src's.
	kiv_data_apply(dst->private_settings, src->private_settings);
}

/* ------------------------------------------------------------------------- */
/* Duplication */

kiv_scene_t *kiv_scene_duplicate(kiv_scene_t *scene, const char *name, enum kiv_scene_duplicate_type type)
{
	if (!kiv_ptr_valid(scene, "kiv_scene_duplicate"))
		return nullptr;

	// The items are listed and referenced under the lock, then copied without it, because
	// duplicating sources and transitions must not happen under a scene lock. Items added after
	// this point are not in the copy.
	item_list items = {};
	kiv_scene_lock(scene);
	for (struct kiv_scene_item *item = scene->first_item; item; item = item->next) {
		kiv_sceneitem_addref(item);
		da_push_back(items, &item);
	}
	kiv_scene_unlock(scene);

	const bool is_private = type == KIV_SCENE_DUP_PRIVATE_REFS || type == KIV_SCENE_DUP_PRIVATE_COPY;
	kiv_source_t *source;
	if (is_private) {
		source = kiv_source_create_private(scene->source->info.id, name, nullptr);
	} else {
		kiv_canvas_t *canvas = kiv_source_get_canvas(scene->source);
		// Reusing the source's type id makes the duplicate of a group a group again.
		source = kiv_source_create_on_canvas(canvas, scene->source->info.id, name, nullptr, nullptr);
		kiv_canvas_release(canvas);
	}
	struct kiv_scene *copy = source ? (struct kiv_scene *)source->context.data : nullptr;
	// Covers a failed creation as well as a source that came without scene data. The items listed
	// above must be released on this way out too.
	if (!copy) {
		kiv_source_release(source);
		for (size_t i = 0; i < items.num; i++)
			kiv_sceneitem_release(items.array[i]);
		da_free(items);
		return nullptr;
	}

	copy->is_group = scene->is_group;
	copy->custom_size = scene->custom_size;
	copy->cx = scene->cx;
	copy->cy = scene->cy;
	copy->absolute_coordinates = scene->absolute_coordinates;
	copy->last_width = scene->last_width;
	copy->last_height = scene->last_height;
	kiv_source_copy_filters(source, scene->source);
	kiv_data_apply(source->private_settings, scene->source->private_settings);

	// A group's children are shared by reference whichever type is asked for.
	const bool copy_sources = (type == KIV_SCENE_DUP_COPY || type == KIV_SCENE_DUP_PRIVATE_COPY) && !scene->is_group;
	// Runs parallel to items: a failed item still adds a null, so that index k means the same item
	// in both lists. Its pointers hold no references, as the new scene owns those items.
	item_list added = {};
	for (size_t j = 0; j < items.num; j++) {
		struct kiv_scene_item *item = items.array[j];
		kiv_source_t *child = nullptr;
		if (!copy_sources) {
			child = kiv_source_get_ref(item->source);
		} else {
			// A source shown by several items is duplicated once. For sources S, T, S the third
			// item finds index 0 and reuses that copy, so the first and third items still share
			// one source.
			for (size_t k = 0; k < j && !child; k++) {
				if (items.array[k]->source == item->source && added.array[k])
					child = kiv_source_get_ref(added.array[k]->source);
			}
			if (!child)
				child = type == KIV_SCENE_DUP_PRIVATE_COPY
						? kiv_source_duplicate(item->source, kiv_source_get_name(item->source), true)
						: kiv_source_duplicate(item->source, nullptr, false);
		}
		struct kiv_scene_item *new_item = child ? kiv_scene_add(copy, child) : nullptr;
		if (new_item) {
			kiv_sceneitem_copy_data(new_item, item, false);
			copy_transition(new_item, true, item->show_transition);
			copy_transition(new_item, false, item->hide_transition);
		}
		da_push_back(added, &new_item);
		kiv_source_release(child);
	}

	for (size_t i = 0; i < items.num; i++)
		kiv_sceneitem_release(items.array[i]);
	da_free(items);
	da_free(added);
	// The reference from creating the source is not released on success: it passes to the caller
	// with the copy.
	return copy;
}

/* ------------------------------------------------------------------------- */
/* Reordering */

bool kiv_scene_reorder_items(kiv_scene_t *scene, kiv_sceneitem_t *const *item_order, size_t item_order_size)
{
	// The reference is taken by the last condition, so a call refused by an earlier one has
	// nothing to release. The exits below this line release it.
	if (!scene || !item_order || !item_order_size || !kiv_scene_get_ref(scene))
		return false;

	kiv_scene_lock(scene);
	// One walk counts the items and compares the order. An empty scene counts 0 and is refused
	// below, since the array has at least one entry.
	size_t count = 0;
	bool same_order = true;
	for (struct kiv_scene_item *item = scene->first_item; item; item = item->next, count++) {
		if (count >= item_order_size || item_order[count] != item)
			same_order = false;
	}
	// The right count, the right parent and no repeats together prove a permutation. For a scene
	// A, B, C the order A, A, B has the right count but fails at the second entry; accepting it
	// would lose C and link A to itself.
	bool permutation = count == item_order_size;
	for (size_t i = 0; i < item_order_size && permutation; i++) {
		permutation = item_order[i] && item_order[i]->parent == scene;
		for (size_t j = 0; j < i && permutation; j++)
			permutation = item_order[j] != item_order[i];
	}
	// False also means that the order was already the one asked for, and then no signal is sent.
	if (!permutation || same_order) {
		kiv_scene_unlock(scene);
		kiv_scene_release(scene);
		return false;
	}

	// The links are rewritten in place without touching any reference count, which is sound
	// because the same items stay in the list.
	scene->first_item = item_order[0];
	for (size_t i = 0; i < item_order_size; i++) {
		struct kiv_scene_item *item = item_order[i];
		item->prev = i ? item_order[i - 1] : nullptr;
		item->next = i + 1 < item_order_size ? item_order[i + 1] : nullptr;
	}
	kiv_scene_unlock(scene);

	// The lock is released before handlers run, and the reference taken at the start keeps the
	// scene alive through them.
	kiv_scene_signal(scene, "reorder");
	kiv_scene_release(scene);
	return true;
}

// Takes the whole tree as a flat list from bottom to top, where a group's entry is directly
// followed by its children, each naming that group: A, G, x in G, y in G, B. Items may change
// groups or move in and out of them. Each entry needs an item, and the array must name all that
// are to stay, because the lists are rebuilt from it alone.
bool kiv_scene_reorder_items2(kiv_scene_t *scene, struct kiv_sceneitem_order_info *item_order,
			      size_t item_order_size)
{
	if (!scene || !item_order || !item_order_size || !kiv_scene_get_ref(scene))
		return false;

	// Flattens the present scene in the same form and compares it entry by entry. The index keeps
	// counting after a mismatch, and its bound is tested before each array access.
	kiv_scene_lock(scene);
	size_t index = 0;
	bool same = true;
	for (struct kiv_scene_item *item = scene->first_item; item; item = item->next) {
		same = same && index < item_order_size && item_order[index].group == nullptr &&
		       item_order[index].item == item;
		index++;
		if (item->is_group && group_scene(item)) {
			struct kiv_scene *group = group_scene(item);
			mutex_guard lock(&group->video_mutex);
			for (struct kiv_scene_item *child = group->first_item; child; child = child->next) {
				same = same && index < item_order_size && item_order[index].group == item &&
				       item_order[index].item == child;
				index++;
			}
		}
	}
	if (same && index == item_order_size) {
		kiv_scene_unlock(scene);
		kiv_scene_release(scene);
		return false;
	}

	// Children are first brought into the outer scene's space, even those staying in their group,
	// which enter it again below. This must come before the lists are reset, since the group
	// holding an item has to be found while the old links still stand.
	for (size_t i = 0; i < item_order_size; i++) {
		struct kiv_scene_item *item = item_order[i].item;
		if (item->is_group || !item->parent || !item->parent->is_group)
			continue;
		struct kiv_scene_item *holder = kiv_sceneitem_get_group(scene, item);
		if (holder)
			kiv_sceneitem_leave_group(holder, item);
	}

	std::vector<moved_item> moved;
	scene->first_item = nullptr;
	struct kiv_scene_item *last = nullptr;
	for (size_t i = 0; i < item_order_size; i++) {
		struct kiv_scene_item *item = item_order[i].item;
		// Children were linked when their group's entry was handled.
		if (item_order[i].group)
			continue;
		if (item->is_group) {
			struct kiv_scene *group = group_scene(item);
			// Holds the group's source while its list is emptied and refilled.
			kiv_source_get_ref(item->source);
			kiv_scene_lock(group);
			group->first_item = nullptr;
			struct kiv_scene_item *above = nullptr;
			// Takes the unbroken run of entries naming this group: in A, G, x, y, B with G at
			// index 1 it links 2 and 3 and stops at 4. A child placed elsewhere in the array would
			// not be linked.
			for (size_t j = i + 1; j < item_order_size && item_order[j].group == item; j++) {
				struct kiv_scene_item *child = item_order[j].item;
				// Must be read before linking, which changes the parent. A child that stays in its
				// group keeps its hotkeys and needs no new registration.
				const bool child_moved = child->parent != group;
				child->prev = child->next = nullptr;
				kiv_sceneitem_link_above(group, child, above);
				if (child_moved)
					moved.push_back(hold_moved(group, child));
				kiv_sceneitem_enter_group(item, child);
				above = child;
			}
			kiv_sceneitem_group_fit(item, false);
			kiv_scene_unlock(group);
			kiv_source_release(item->source);
		}
		// Also read before linking. Just an item coming out of a group needs its hotkeys
		// registered under the scene.
		const bool from_group = item->parent && item->parent != scene;
		item->prev = item->next = nullptr;
		if (from_group)
			moved.push_back(hold_moved(scene, item));
		kiv_sceneitem_link_above(scene, item, last);
		last = item;
	}
	kiv_scene_unlock(scene);
	register_all_moved(moved);

	kiv_scene_signal(scene, "reorder");
	kiv_scene_release(scene);
	return true;
}

/* ------------------------------------------------------------------------- */
/* Groups */

kiv_sceneitem_t *kiv_scene_add_group(kiv_scene_t *scene, const char *name)
{
	return insert_group(scene, name, nullptr, 0, false);
}

// Lets the caller decide about the "refresh" signal, which kiv_scene_add_group leaves out; someone
// making several changes can hold it back until the last.
kiv_sceneitem_t *kiv_scene_add_group2(kiv_scene_t *scene, const char *name, bool signal)
{
	return insert_group(scene, name, nullptr, 0, signal);
}

kiv_sceneitem_t *kiv_scene_insert_group(kiv_scene_t *scene, const char *name, kiv_sceneitem_t **items, size_t count)
{
	return insert_group(scene, name, items, count, false);
}

kiv_sceneitem_t *kiv_scene_insert_group2(kiv_scene_t *scene, const char *name, kiv_sceneitem_t **items,
					 size_t count, bool signal)
{
	return insert_group(scene, name, items, count, signal);
}

// Both items must sit directly in the same scene, otherwise nothing happens. A group item without
// a parent is refused too, as item's parent must equal it and not be null.
void kiv_sceneitem_group_add_item(kiv_sceneitem_t *group_item, kiv_sceneitem_t *item)
{
	if (!group_item || !group_item->is_group || !item || item->parent != group_item->parent || !item->parent)
		return;
	struct kiv_scene *scene = group_item->parent;
	struct kiv_scene *group = group_scene(group_item);
	if (!group || item->parent == group)
		return;

	kiv_scene_lock(scene);
	kiv_scene_lock(group);
	// The item is in the outer scene's space already: only the way into the group applies, or
	// the item would move by the group's own transform.
	kiv_sceneitem_unlink(item);
	kiv_sceneitem_link_above(group, item, nullptr);
	// Taken after linking, when the item's parent is the group, which is what register_moved
	// checks for.
	const moved_item moved = hold_moved(group, item);
	kiv_sceneitem_enter_group(group_item, item);
	kiv_sceneitem_group_fit(group_item, false);
	kiv_scene_unlock(group);
	kiv_scene_unlock(scene);
	register_moved(moved);
	release_moved(moved);

	kiv_scene_signal(scene, "refresh");
}

void kiv_sceneitem_group_remove_item(kiv_sceneitem_t *group_item, kiv_sceneitem_t *item)
{
	if (!group_item || !group_item->is_group || !item || !group_item->parent)
		return;
	struct kiv_scene *scene = group_item->parent;
	struct kiv_scene *group = group_scene(group_item);
	// An item from anywhere else must not be unlinked from a list it is not in.
	if (!group || item->parent != group)
		return;

	kiv_scene_lock(scene);
	kiv_scene_lock(group);
	// The position is converted while the group still has the transform the item was drawn with;
	// fitting the group to its remaining items comes last because it may change that transform.
	kiv_sceneitem_leave_group(group_item, item);
	kiv_sceneitem_unlink(item);
	kiv_sceneitem_link_above(scene, item, nullptr);
	const moved_item moved = hold_moved(scene, item);
	// Recomputes the item from the values it was just given in the outer scene's space.
	kiv_sceneitem_update_transform(item, false);
	kiv_sceneitem_group_fit(group_item, false);
	kiv_scene_unlock(group);
	kiv_scene_unlock(scene);
	register_moved(moved);
	release_moved(moved);

	kiv_scene_signal(scene, "refresh");
}

void kiv_sceneitem_group_ungroup(kiv_sceneitem_t *group)
{
	ungroup(group, false);
}

// The signal argument decides whether "refresh" is sent at the end; "item_remove" for the group
// goes out either way.
void kiv_sceneitem_group_ungroup2(kiv_sceneitem_t *group, bool signal)
{
	ungroup(group, signal);
}
