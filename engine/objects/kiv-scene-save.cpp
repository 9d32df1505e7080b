// Saved scene items, their show and hide transitions, and the transform-state document.

#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"

#include <string.h>

#include "foundation/base.h"
#include "foundation/dstr.h"
#include "foundation/mutex-guard.h"

namespace {

// The position of a name is the enum value it stands for: kiv_sceneitem_save indexes these arrays
// with the item's value, and kiv_scene_load_item turns a name back into its index. A new value
// needs its name at the matching position, a new upper limit in the save code and a new count in
// the load code.
const char *const scale_filter_names[] = {"disable", "point", "bicubic", "bilinear", "lanczos", "area"};
const char *const blend_type_names[] = {"normal", "additive", "subtract", "screen", "multiply", "lighten", "darken"};

// Returns the index of the first match, so "bicubic" in scale_filter_names gives 2. A null or
// unknown name gives 0, which means "disable" or "normal" for the arrays used here.
int name_index(const char *name, const char *const *names, size_t count, bool ignore_case)
{
	for (size_t i = 0; name && i < count; i++) {
		if (ignore_case ? astrcmpi(name, names[i]) == 0 : strcmp(name, names[i]) == 0)
			return (int)i;
	}
	return 0;
}

// Holds the values that need no unit conversion, shared by full item records and group backups so
// that both use the same keys. scale_ref goes out with them because a relative scale cannot be
// turned back into pixels without it.
void save_item_values(struct kiv_scene_item *item, kiv_data_t *data)
{
	kiv_data_set_string(data, "name", kiv_source_get_name(item->source));
	kiv_data_set_string(data, "source_uuid", kiv_source_get_uuid(item->source));
	kiv_data_set_bool(data, "visible", item->user_visible);
	kiv_data_set_bool(data, "locked", item->locked);
	kiv_data_set_double(data, "rot", item->rot);
	kiv_data_set_vec2(data, "scale_ref", &item->scale_ref);
	kiv_data_set_int(data, "align", item->align);
	kiv_data_set_int(data, "bounds_type", item->bounds_type);
	kiv_data_set_int(data, "bounds_align", item->bounds_align);
	kiv_data_set_bool(data, "bounds_crop", item->crop_to_bounds);
	kiv_data_set_int(data, "crop_left", item->crop.left);
	kiv_data_set_int(data, "crop_top", item->crop.top);
	kiv_data_set_int(data, "crop_right", item->crop.right);
	kiv_data_set_int(data, "crop_bottom", item->crop.bottom);
	kiv_data_set_int(data, "id", item->id);
}

// With absolute coordinates the stored values are already pixels, so one set of keys is enough.
// Otherwise the getters supply pixel values and the raw relative ones go beside them under the
// _rel keys. kiv_scene_load_item prefers the relative set and converts the pixels when that set is
// incomplete.
void save_item_placement(struct kiv_scene_item *item, kiv_data_t *data)
{
	if (item->absolute_coordinates) {
		kiv_data_set_vec2(data, "pos", &item->pos);
		kiv_data_set_vec2(data, "scale", &item->scale);
		kiv_data_set_vec2(data, "bounds", &item->bounds);
		return;
	}
	struct vec2 v;
	kiv_sceneitem_get_pos(item, &v);
	kiv_data_set_vec2(data, "pos", &v);
	kiv_data_set_vec2(data, "pos_rel", &item->pos);
	kiv_sceneitem_get_scale(item, &v);
	kiv_data_set_vec2(data, "scale", &v);
	kiv_data_set_vec2(data, "scale_rel", &item->scale);
	kiv_sceneitem_get_bounds(item, &v);
	kiv_data_set_vec2(data, "bounds", &v);
	kiv_data_set_vec2(data, "bounds_rel", &item->bounds);
}

// The copies of a group's contents, taken out of the group's space, as backups.
void save_group_backups(struct kiv_scene_item *group, kiv_data_array_t *array)
{
	struct kiv_scene *scene = (struct kiv_scene *)group->source->context.data;
	if (!scene)
		return;
	// The lock spans the whole walk because a child holds altered values between
	// kiv_sceneitem_leave_group and the lines that restore them.
	kiv_scene_lock(scene);
	for (struct kiv_scene_item *child = scene->first_item; child; child = child->next) {
		// Save a copy of the child with the group's transform taken out; the child keeps its own.
		struct vec2 pos = child->pos, scale = child->scale;
		const float rot = child->rot;
		// This changes pos, scale and rot in the child itself. The record has to be written after
		// this call and before the restore below, or it would hold coordinates in the group's
		// space.
		kiv_sceneitem_leave_group(group, child);
		kiv_data_t *data = kiv_data_create();
		save_item_values(child, data);
		// The mark makes kiv_scene_load_item skip the record, so the copy does not come back as a
		// second item beside the group.
		kiv_data_set_bool(data, "group_item_backup", true);
		save_item_placement(child, data);
		kiv_data_array_push_back(array, data);
		kiv_data_release(data);
		child->pos = pos;
		child->scale = scale;
		child->rot = rot;
	}
	kiv_scene_unlock(scene);
}

// Looks up by UUID first and by name if that finds nothing. Text that is not 36 characters long,
// the length of a UUID in its usual hyphenated form, is not tried as one. The caller has to
// release the source it gets.
kiv_source_t *find_saved_source(const char *name, const char *uuid)
{
	kiv_source_t *source = nullptr;
	if (uuid && strlen(uuid) == 36)
		source = kiv_get_source_by_uuid(uuid);
	if (!source && name)
		source = kiv_get_source_by_name(name);
	return source;
}

// Reads back what save_item_state wrote, so the keys of the two must stay equal. They differ from
// those of a saved item, for instance "alignment" against "align" and "top" against "crop_top",
// which means the two kinds of record are not interchangeable.
void read_transform_entry(kiv_data_t *data, struct kiv_transform_info *info, struct kiv_sceneitem_crop *crop)
{
	kiv_data_get_vec2(data, "pos", &info->pos);
	kiv_data_get_vec2(data, "scale", &info->scale);
	info->rot = (float)kiv_data_get_double(data, "rot");
	info->alignment = (uint32_t)kiv_data_get_int(data, "alignment");
	info->bounds_type = (enum kiv_bounds_type)kiv_data_get_int(data, "bounds_type");
	kiv_data_get_vec2(data, "bounds", &info->bounds);
	info->bounds_alignment = (uint32_t)kiv_data_get_int(data, "bounds_alignment");
	info->crop_to_bounds = kiv_data_get_bool(data, "crop_to_bounds");
	crop->top = (int)kiv_data_get_int(data, "top");
	crop->bottom = (int)kiv_data_get_int(data, "bottom");
	crop->left = (int)kiv_data_get_int(data, "left");
	crop->right = (int)kiv_data_get_int(data, "right");
}

// Context handed through the item enumeration. entries is shared by the whole recursion, while
// items collects the records of one scene or group, and scene becomes the parent of the groups
// found inside it.
struct transform_save {
	kiv_data_array_t *entries;
	kiv_data_array_t *items;
	bool all_items;
	struct kiv_scene *scene;
};

// Declared ahead because it and save_item_state call each other, once for every level of groups.
void save_scene_states(struct kiv_scene *scene, kiv_data_array_t *entries, bool all_items, struct kiv_scene *parent);

bool save_item_state(kiv_scene_t *, kiv_sceneitem_t *item, void *param)
{
	struct transform_save *save = (struct transform_save *)param;
	if (item->selected || save->all_items) {
		struct kiv_transform_info info;
		kiv_sceneitem_get_info2(item, &info);
		kiv_data_t *data = kiv_data_create();
		kiv_data_set_int(data, "id", item->id);
		kiv_data_set_vec2(data, "pos", &info.pos);
		kiv_data_set_vec2(data, "scale", &info.scale);
		kiv_data_set_double(data, "rot", info.rot);
		kiv_data_set_int(data, "alignment", info.alignment);
		kiv_data_set_int(data, "bounds_type", info.bounds_type);
		kiv_data_set_vec2(data, "bounds", &info.bounds);
		kiv_data_set_int(data, "bounds_alignment", info.bounds_alignment);
		kiv_data_set_bool(data, "crop_to_bounds", info.crop_to_bounds);
		kiv_data_set_int(data, "top", item->crop.top);
		kiv_data_set_int(data, "bottom", item->crop.bottom);
		kiv_data_set_int(data, "left", item->crop.left);
		kiv_data_set_int(data, "right", item->crop.right);
		kiv_data_array_push_back(save->items, data);
		kiv_data_release(data);
	}
	// Descends into a group even if the group itself is not selected, so a selected child of an
	// unselected group is still recorded.
	if (item->is_group && item->source->context.data)
		save_scene_states((struct kiv_scene *)item->source->context.data, save->entries, save->all_items,
				  save->scene);
	return true;
}

// Adds one entry for this scene or group, with its item records inside. The entry is appended
// after the enumeration, so the groups within come first: a scene with one group gives the group
// at index 0 and the scene at index 1.
void save_scene_states(struct kiv_scene *scene, kiv_data_array_t *entries, bool all_items, struct kiv_scene *parent)
{
	struct transform_save save = {entries, kiv_data_array_create(), all_items, scene};
	kiv_scene_enum_items(scene, save_item_state, &save);

	kiv_data_t *entry = kiv_data_create();
	kiv_data_set_string(entry, "scene_name", kiv_source_get_name(scene->source));
	kiv_data_set_string(entry, "scene_uuid", kiv_source_get_uuid(scene->source));
	kiv_data_set_bool(entry, "is_group", scene->is_group);
	// The loader finds a group through the scene that contains it, so the entry names that scene
	// by UUID and the group by its scene_name.
	if (scene->is_group && parent)
		kiv_data_set_string(entry, "group_parent", kiv_source_get_uuid(parent->source));
	kiv_data_set_array(entry, "items", save.items);
	kiv_data_array_push_back(entries, entry);
	kiv_data_release(entry);
	kiv_data_array_release(save.items);
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Items */

void kiv_sceneitem_save(kiv_sceneitem_t *item, kiv_data_array_t *array)
{
	if (!item || !array)
		return;
	kiv_data_t *data = kiv_data_create();
	save_item_values(item, data);
	save_item_placement(item, data);
	// The backups go into the same flat array and end up before the record of the group, which is
	// appended at the end of this function.
	if (item->is_group)
		save_group_backups(item, array);

	// A value above the last known filter is saved as entry 0 and does not index past the array.
	// The blend type below is handled the same way.
	kiv_data_set_string(data, "scale_filter",
			    scale_filter_names[item->scale_filter <= KIV_SCALE_AREA ? item->scale_filter : 0]);
	kiv_data_set_string(data, "blend_method", item->blend_method == KIV_BLEND_METHOD_SRGB_OFF ? "srgb_off"
												 : "default");
	kiv_data_set_string(data, "blend_type",
			    blend_type_names[item->blend_type <= KIV_BLEND_DARKEN ? item->blend_type : 0]);

	// Both calls return an object even if the item has no transition, so the duration is saved in
	// either case. The references are dropped once the objects are attached to the record.
	kiv_data_t *show = kiv_sceneitem_transition_save(item, true);
	kiv_data_t *hide = kiv_sceneitem_transition_save(item, false);
	kiv_data_set_obj(data, "show_transition", show);
	kiv_data_set_obj(data, "hide_transition", hide);
	kiv_data_release(show);
	kiv_data_release(hide);
	kiv_data_set_obj(data, "private_settings", item->private_settings);

	kiv_data_array_push_back(array, data);
	kiv_data_release(data);
}

// Adds one saved item to the scene. Backups, items whose source cannot be found and items the
// scene refuses are skipped, and the last two are logged, so one bad record does not stop the rest
// of a list.
void kiv_scene_load_item(struct kiv_scene *scene, kiv_data_t *data)
{
	const char *name = kiv_data_get_string(data, "name");
	const char *uuid = kiv_data_get_string(data, "source_uuid");
	if (kiv_data_get_bool(data, "group_item_backup"))
		return;

	kiv_source_t *source = find_saved_source(name, uuid);
	if (!source) {
		blog(LOG_WARNING, "[scene_load_item] Source %s not found!", name);
		return;
	}
	// The saved id is passed along because transform states refer to items by that number.
	struct kiv_scene_item *item = kiv_scene_add_internal(scene, source, nullptr, kiv_data_get_int(data, "id"));
	if (!item) {
		blog(LOG_WARNING, "[scene_load_item] Could not add source '%s' to scene '%s'!", name,
		     kiv_source_get_name(scene->source));
		kiv_source_release(source);
		return;
	}
	kiv_scene_signal_item(scene, "item_add", item);

	// The default has to be set before "align" is read. A record without that key is then placed
	// by its top left corner.
	kiv_data_set_default_int(data, "align", KIV_ALIGN_LEFT | KIV_ALIGN_TOP);
	item->rot = (float)kiv_data_get_double(data, "rot");
	item->align = (uint32_t)kiv_data_get_int(data, "align");
	const bool visible = kiv_data_get_bool(data, "visible");
	const bool locked = kiv_data_get_bool(data, "locked");

	// The three keys are used together or not at all, because a relative scale means nothing
	// without the reference size it was made for. If one is missing, the pixel values are
	// converted with the item's current reference.
	if (!item->absolute_coordinates && kiv_data_has_user_value(data, "pos_rel") &&
	    kiv_data_has_user_value(data, "scale_rel") && kiv_data_has_user_value(data, "scale_ref")) {
		kiv_data_get_vec2(data, "pos_rel", &item->pos);
		kiv_data_get_vec2(data, "scale_rel", &item->scale);
		kiv_data_get_vec2(data, "scale_ref", &item->scale_ref);
	} else {
		struct vec2 pos, scale;
		kiv_data_get_vec2(data, "pos", &pos);
		kiv_data_get_vec2(data, "scale", &scale);
		kiv_sceneitem_pos_from_pixels(item, &item->pos, &pos);
		kiv_sceneitem_scale_from_pixels(item, &item->scale, &scale);
	}

	// The settings the item already has are released before they are replaced. A record without
	// settings gets an empty object, so the pointer is not left null.
	kiv_data_release(item->private_settings);
	item->private_settings = kiv_data_get_obj(data, "private_settings");
	if (!item->private_settings)
		item->private_settings = kiv_data_create();

	kiv_sceneitem_set_visible_now(item, visible);
	kiv_sceneitem_set_locked(item, locked);

	item->bounds_type = (enum kiv_bounds_type)kiv_data_get_int(data, "bounds_type");
	item->bounds_align = (uint32_t)kiv_data_get_int(data, "bounds_align");
	item->crop_to_bounds = kiv_data_get_bool(data, "bounds_crop");
	// Bounds are checked on their own, so a record with relative position and scale but no
	// "bounds_rel" still loads its bounds from pixels.
	if (!item->absolute_coordinates && kiv_data_has_user_value(data, "bounds_rel")) {
		kiv_data_get_vec2(data, "bounds_rel", &item->bounds);
	} else {
		struct vec2 bounds;
		kiv_data_get_vec2(data, "bounds", &bounds);
		kiv_sceneitem_size_from_pixels(item, &item->bounds, &bounds);
	}
	item->crop.left = (int)kiv_data_get_int(data, "crop_left");
	item->crop.top = (int)kiv_data_get_int(data, "crop_top");
	item->crop.right = (int)kiv_data_get_int(data, "crop_right");
	item->crop.bottom = (int)kiv_data_get_int(data, "crop_bottom");

	// The count has to equal the length of scale_filter_names. Filter names match in upper or
	// lower case, while the blend type further down must match exactly.
	item->scale_filter = (enum kiv_scale_type)name_index(kiv_data_get_string(data, "scale_filter"),
							     scale_filter_names, 6, true);
	const char *method = kiv_data_get_string(data, "blend_method");
	item->blend_method = method && astrcmpi(method, "srgb_off") == 0 ? KIV_BLEND_METHOD_SRGB_OFF
									  : KIV_BLEND_METHOD_DEFAULT;
	item->blend_type = (enum kiv_blending_type)name_index(kiv_data_get_string(data, "blend_type"),
							      blend_type_names, 7, false);

	kiv_data_t *show = kiv_data_get_obj(data, "show_transition");
	kiv_data_t *hide = kiv_data_get_obj(data, "hide_transition");
	// A missing object leaves the item's transition and duration as they are, whereas an object
	// without an id clears the transition.
	if (show)
		kiv_sceneitem_transition_load(item, show, true);
	if (hide)
		kiv_sceneitem_transition_load(item, hide, false);
	kiv_data_release(show);
	kiv_data_release(hide);

	kiv_source_release(source);
	// Comes last because the matrices depend on the position, scale, bounds, crop and alignment
	// read above. Passing false keeps the loaded crop of a nested scene from being rescaled.
	kiv_sceneitem_update_transform(item, false);
}

void kiv_sceneitems_add(kiv_scene_t *scene, kiv_data_array_t *data)
{
	if (!scene || !data)
		return;
	const size_t count = kiv_data_array_count(data);
	for (size_t i = 0; i < count; i++) {
		kiv_data_t *item_data = kiv_data_array_item(data, i);
		kiv_scene_load_item(scene, item_data);
		kiv_data_release(item_data);
	}
}

// Returns a new object that the caller must release. It is empty for a null item and holds just
// the duration if there is no transition in the chosen direction.
kiv_data_t *kiv_sceneitem_transition_save(kiv_sceneitem_t *item, bool show)
{
	kiv_data_t *data = kiv_data_create();
	if (!item)
		return data;
	kiv_source_t *transition = show ? item->show_transition : item->hide_transition;
	if (transition) {
		kiv_data_set_string(data, "id", kiv_source_get_unversioned_id(transition));
		kiv_data_set_string(data, "versioned_id", kiv_source_get_id(transition));
		kiv_data_set_string(data, "name", kiv_source_get_name(transition));
		kiv_data_t *settings = kiv_source_get_settings(transition);
		kiv_data_set_obj(data, "transition", settings);
		kiv_data_release(settings);
	}
	kiv_data_set_int(data, "duration", show ? item->show_transition_duration : item->hide_transition_duration);
	return data;
}

// Builds the transition anew from its id, name and settings. An empty or missing id removes the
// current one, and the duration is applied in both cases.
void kiv_sceneitem_transition_load(kiv_sceneitem_t *item, kiv_data_t *data, bool show)
{
	if (!item || !data)
		return;
	const char *id = kiv_data_get_string(data, "id");
	if (id && *id) {
		kiv_data_t *settings = kiv_data_get_obj(data, "transition");
		kiv_source_t *transition =
			kiv_source_create_private(id, kiv_data_get_string(data, "name"), settings);
		kiv_sceneitem_set_transition(item, show, transition);
		// Drops the reference from the create call; from here on the transition is the item's
		// concern.
		kiv_source_release(transition);
		kiv_data_release(settings);
	} else {
		kiv_sceneitem_set_transition(item, show, nullptr);
	}
	kiv_sceneitem_set_transition_duration(item, show, (uint32_t)kiv_data_get_int(data, "duration"));
}

/* ------------------------------------------------------------------------- */
/* Transform states */

kiv_data_t *kiv_scene_save_transform_states(kiv_scene_t *scene, bool all_items)
{
	kiv_data_t *doc = kiv_data_create();
	kiv_data_array_t *entries = kiv_data_array_create();
	// Without a scene the document still gets its "scenes_and_groups" array, left empty. The
	// caller releases the returned document.
	if (scene)
		save_scene_states(scene, entries, all_items, nullptr);
	kiv_data_set_array(doc, "scenes_and_groups", entries);
	kiv_data_array_release(entries);
	return doc;
}

// Applies a document made by kiv_scene_save_transform_states. Null or unparsable text changes
// nothing, and an entry whose scene or group no longer exists is passed over.
void kiv_scene_load_transform_states(const char *state)
{
	kiv_data_t *doc = state ? kiv_data_create_from_json(state) : nullptr;
	if (!doc)
		return;
	kiv_data_array_t *entries = kiv_data_get_array(doc, "scenes_and_groups");
	const size_t count = kiv_data_array_count(entries);
	for (size_t i = 0; i < count; i++) {
		kiv_data_t *entry = kiv_data_array_item(entries, i);
		const bool is_group = kiv_data_get_bool(entry, "is_group");
		kiv_source_t *source =
			kiv_get_source_by_uuid(kiv_data_get_string(entry, is_group ? "group_parent" : "scene_uuid"));
		struct kiv_scene *scene = kiv_scene_from_source(source);
		// For a group, scene first means the containing scene and is then switched to the group's
		// own contents. If the group is gone it becomes null, which ends the item loop at once
		// while the releases below still run.
		if (scene && is_group) {
			struct kiv_scene_item *group = kiv_scene_get_group(scene, kiv_data_get_string(entry, "scene_name"));
			scene = group ? (struct kiv_scene *)group->source->context.data : nullptr;
		}

		kiv_data_array_t *items = kiv_data_get_array(entry, "items");
		const size_t item_count = kiv_data_array_count(items);
		for (size_t j = 0; scene && j < item_count; j++) {
			kiv_data_t *item_data = kiv_data_array_item(items, j);
			struct kiv_scene_item *item =
				kiv_scene_find_sceneitem_by_id(scene, kiv_data_get_int(item_data, "id"));
			struct kiv_transform_info info;
			struct kiv_sceneitem_crop crop;
			read_transform_entry(item_data, &info, &crop);
			// Transform and crop are set inside one deferred section so that they take effect
			// together. kiv_sceneitem_update_transform returns early while defer_update is above
			// zero.
			kiv_sceneitem_defer_update_begin(item);
			kiv_sceneitem_set_info2(item, &info);
			kiv_sceneitem_set_crop(item, &crop);
			kiv_sceneitem_defer_update_end(item);
			kiv_data_release(item_data);
		}
		kiv_data_array_release(items);
		// Released after the item loop because the scene pointer used there was obtained from this
		// source.
		kiv_source_release(source);
		kiv_data_release(entry);
	}
	kiv_data_array_release(entries);
	kiv_data_release(doc);
}
