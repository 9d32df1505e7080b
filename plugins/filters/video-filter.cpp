/*
 * Runs the engine calls that surround a filter's shader: effects are compiled and destroyed inside
 * the graphics context, and a pass is begun in a format that suits the target's colour space. A
 * filter that gets true from a begin function sets its effect parameters and then calls an end
 * function. The reported colour spaces come from the same target query as the passes, so what a
 * filter announces and what it draws stay in step.
 */
#include "video-filter.h"

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "graphics/graphics.h"
#include "plugin-support.h"

namespace {

// The engine's text property kind for an information text.
constexpr int text_info = 3;

constexpr gs_color_space preferred_spaces[] = {GS_CSPACE_SRGB, GS_CSPACE_SRGB_HALF, GS_CSPACE_709_EXTENDED};

} // namespace

gs_effect_t *plugin_load_effect(const char *file)
{
	char *path = kiv_find_module_file(plugin_module(), file);
	if (!path) {
		blog(LOG_WARNING, "[kiv-filters] effect file '%s' not found", file);
		return nullptr;
	}
	kiv_enter_graphics();
	char *errors = nullptr;
	gs_effect_t *effect = gs_effect_create_from_file(path, &errors);
	kiv_leave_graphics();
	if (!effect)
		blog(LOG_WARNING, "[kiv-filters] effect file '%s' does not compile%s%s", file, errors ? ": " : "",
		     errors ? errors : "");
	// The warning above still reads the error text, so it is freed only here, after success and
	// failure alike.
	bfree(errors);
	bfree(path);
	return effect;
}

void plugin_destroy_effect(gs_effect_t *effect)
{
	if (!effect)
		return;
	kiv_enter_graphics();
	gs_effect_destroy(effect);
	kiv_leave_graphics();
}

gs_color_space filter_target_space(kiv_source_t *filter)
{
	return kiv_source_get_color_space(kiv_filter_get_target(filter), 3, preferred_spaces);
}

bool filter_pass_begin_plain(kiv_source_t *filter)
{
	return kiv_source_process_filter_begin(filter, GS_FMT_RGBA, KIV_ALLOW_DIRECT_RENDERING);
}

bool filter_pass_begin_sdr_only(kiv_source_t *filter)
{
	const gs_color_space space = filter_target_space(filter);
	if (space == GS_CSPACE_709_EXTENDED) {
		// Skipping is a complete draw of its own, so a caller that gets false must not end a pass.
		kiv_source_skip_video_filter(filter);
		return false;
	}
	return kiv_source_process_filter_begin_with_color_space(filter, video_pass_format(space), space,
								KIV_ALLOW_DIRECT_RENDERING);
}

bool filter_pass_begin_converting(kiv_source_t *filter, const char *prefix, video_pass_technique *tech)
{
	const gs_color_space space = filter_target_space(filter);
	if (!kiv_source_process_filter_begin_with_color_space(filter, video_pass_format(space), space,
							       KIV_NO_DIRECT_RENDERING))
		return false;
	// Chosen only after a successful begin, so tech stays unwritten on false. Source and
	// destination spaces both count: space 3 on an HDR canvas with white at 200 nits needs 80 /
	// 200 = 0.4.
	video_pass_choose_technique(prefix, space, gs_get_color_space(), kiv_get_video_sdr_white_level(), tech);
	return true;
}

void filter_pass_end_premultiplied(kiv_source_t *filter, gs_effect_t *effect, uint32_t cx, uint32_t cy,
				   const char *technique)
{
	gs_blend_state_push();
	// The shader's colour already carries its alpha. Weighting by source alpha again would turn
	// half-transparent white from 0.5 into 0.25.
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
	if (technique)
		kiv_source_process_filter_tech_end(filter, effect, cx, cy, technique);
	else
		kiv_source_process_filter_end(filter, effect, cx, cy);
	gs_blend_state_pop();
}

gs_color_space filter_sdr_only_space(kiv_source_t *filter)
{
	return filter_target_space(filter);
}

gs_color_space filter_converting_space(kiv_source_t *filter, size_t count, const gs_color_space *preferred)
{
	return video_pass_converting_space(filter_target_space(filter), count, preferred);
}

void filter_add_sdr_only_info(kiv_properties_t *props)
{
	kiv_properties_add_text(props, "sdr_only_info", plugin_text("SdrOnlyInfo"), text_info);
}
