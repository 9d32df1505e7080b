// The source types the engine registers itself at start-up: scenes, groups and the
// internal audio line.

#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"

namespace {

// Describes three source types on the stack and registers each in turn. Scenes and groups get
// their callbacks from one shared helper, with a bool telling them apart, while the audio line
// supplies just its name.
const char *audio_line_get_name(void *)
{
	return "Audio line (internal use only)";
}

} // namespace

void kiv_register_builtin_types(void)
{
	struct kiv_source_info scene_info = {};
	scene_info.id = "scene";
	scene_info.type = KIV_SOURCE_TYPE_SCENE;
	scene_info.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW | KIV_SOURCE_COMPOSITE |
				  KIV_SOURCE_DO_NOT_DUPLICATE | KIV_SOURCE_SRGB | KIV_SOURCE_REQUIRES_CANVAS;
	kiv_scene_fill_type(&scene_info, false);
	kiv_register_source_s(&scene_info, sizeof(scene_info));

	// A group is also of the scene type, so a check on the type alone, as canvases make, takes
	// groups for scenes too. Its flags are the scene's without KIV_SOURCE_DO_NOT_DUPLICATE.
	struct kiv_source_info group_info = {};
	group_info.id = "group";
	group_info.type = KIV_SOURCE_TYPE_SCENE;
	group_info.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW | KIV_SOURCE_COMPOSITE | KIV_SOURCE_SRGB |
				  KIV_SOURCE_REQUIRES_CANVAS;
	kiv_scene_fill_type(&group_info, true);
	kiv_register_source_s(&group_info, sizeof(group_info));

	struct kiv_source_info audio_line_info = {};
	audio_line_info.id = "audio_line";
	audio_line_info.type = KIV_SOURCE_TYPE_INPUT;
	audio_line_info.output_flags = KIV_SOURCE_AUDIO | KIV_SOURCE_CAP_DISABLED | KIV_SOURCE_SUBMIX;
	audio_line_info.get_name = audio_line_get_name;
	kiv_register_source_s(&audio_line_info, sizeof(audio_line_info));
}
