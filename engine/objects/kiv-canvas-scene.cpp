// The scene calls of canvases, and the removal of a group's items when its source leaves
// its canvas.

#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"

#include "foundation/base.h"

namespace {

struct group_removal {
	kiv_source_t *group;
};

bool remove_group_items(kiv_scene_t *, kiv_sceneitem_t *item, void *param)
{
	if (item->source == static_cast<group_removal *>(param)->group)
		kiv_sceneitem_remove(item);
	return true;
}

bool scan_scene(void *param, kiv_source_t *source)
{
	kiv_scene_enum_items(kiv_scene_from_source(source), remove_group_items, param);
	return true;
}

bool move_group(kiv_scene_t *, kiv_sceneitem_t *item, void *param)
{
	if (item->is_group)
		kiv_canvas_move_scene((kiv_scene_t *)item->source->context.data, static_cast<kiv_canvas_t *>(param));
	return true;
}

} // namespace

void kiv_canvas_remove_group_items(kiv_canvas_t *canvas, kiv_source_t *source)
{
	if (!kiv_source_is_group(source))
		return;
	group_removal removal = {source};
	kiv_canvas_enum_scenes(canvas, scan_scene, &removal);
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
	kiv_scene_enum_items(scene, move_group, canvas);
	kiv_source_release(source);
}
