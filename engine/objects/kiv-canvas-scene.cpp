// The scene calls of canvases, and the removal of a group's items when its source leaves
// its canvas.

#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"

#include "foundation/base.h"

#include <vector>

namespace {

// Items and group scenes are gathered under the scene locks and dealt with after them: a
// removed item's last release destroys it, and that enters the graphics context, which the
// graphics thread holds while it takes a scene's lock to draw it.

struct group_removal {
	kiv_source_t *group;
	std::vector<kiv_sceneitem_t *> items;
};

bool gather_group_items(kiv_scene_t *, kiv_sceneitem_t *item, void *param)
{
	group_removal *removal = static_cast<group_removal *>(param);
	if (item->source == removal->group) {
		kiv_sceneitem_addref(item);
		removal->items.push_back(item);
	}
	return true;
}

bool scan_scene(void *param, kiv_source_t *source)
{
	kiv_scene_enum_items(kiv_scene_from_source(source), gather_group_items, param);
	return true;
}

bool gather_group_scenes(kiv_scene_t *, kiv_sceneitem_t *item, void *param)
{
	if (item->is_group) {
		if (kiv_scene_t *group = kiv_scene_get_ref((kiv_scene_t *)item->source->context.data))
			static_cast<std::vector<kiv_scene_t *> *>(param)->push_back(group);
	}
	return true;
}

} // namespace

void kiv_canvas_remove_group_items(kiv_canvas_t *canvas, kiv_source_t *source)
{
	if (!kiv_source_is_group(source))
		return;
	group_removal removal = {source, {}};
	kiv_canvas_enum_scenes(canvas, scan_scene, &removal);
	for (kiv_sceneitem_t *item : removal.items) {
		kiv_sceneitem_remove(item);
		kiv_sceneitem_release(item);
	}
}

kiv_scene_t *kiv_canvas_scene_create(kiv_canvas_t *canvas, const char *name)
{
	kiv_source_t *source = kiv_source_create_on_canvas(canvas, "scene", name, nullptr, nullptr);
	return source ? kiv_scene_from_source(source) : nullptr;
}

void kiv_canvas_scene_remove(kiv_scene_t *scene)
{
	if (scene)
		kiv_canvas_remove_source(scene->source);
}

void kiv_canvas_move_scene(kiv_scene_t *scene, kiv_canvas_t *canvas)
{
	if (!scene || !canvas)
		return;
	kiv_source_t *source = kiv_source_get_ref(scene->source);
	if (!source)
		return;
	kiv_canvas_remove_source(source);
	kiv_canvas_insert_source(canvas, source);
	std::vector<kiv_scene_t *> groups;
	kiv_scene_enum_items(scene, gather_group_scenes, &groups);
	for (kiv_scene_t *group : groups) {
		kiv_canvas_move_scene(group, canvas);
		kiv_scene_release(group);
	}
	kiv_source_release(source);
}
