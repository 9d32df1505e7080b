// sharpness_filter (version 1) and sharpness_filter_v2: sharpens the target's picture. The
// two records share every callback; version 2 also reports its colour space.

#include "foundation/bmem.h"
#include "plugin-support.h"
#include "video-filter.h"

namespace {

// Holds the loaded effect, handles to three of its parameters and the one setting. The handles
// belong to the effect and are of no use once it is destroyed.
struct sharpness_state {
	kiv_source_t *source;
	gs_effect_t *effect;
	gs_eparam_t *param_sharpness;
	gs_eparam_t *param_width;
	gs_eparam_t *param_height;
	float sharpness;
};

const char *sharpness_name(void *)
{
	return plugin_text("SharpnessFilter");
}

void sharpness_update(void *data, kiv_data_t *settings)
{
	static_cast<sharpness_state *>(data)->sharpness = (float)kiv_data_get_double(settings, "sharpness");
}

// Loads the effect before anything else is set up, so on failure only the state has to be freed
// and null is returned. The settings are applied directly, so sharpness is set before the first
// render.
void *sharpness_create(kiv_data_t *settings, kiv_source_t *source)
{
	sharpness_state *s = static_cast<sharpness_state *>(bzalloc(sizeof(sharpness_state)));
	s->source = source;
	s->effect = plugin_load_effect("sharpness.effect");
	if (!s->effect) {
		bfree(s);
		return nullptr;
	}
	s->param_sharpness = gs_effect_get_param_by_name(s->effect, "sharpness");
	s->param_width = gs_effect_get_param_by_name(s->effect, "texture_width");
	s->param_height = gs_effect_get_param_by_name(s->effect, "texture_height");
	sharpness_update(s, settings);
	return s;
}

void sharpness_destroy(void *data)
{
	sharpness_state *s = static_cast<sharpness_state *>(data);
	plugin_destroy_effect(s->effect);
	bfree(s);
}

// The pass helper decides whether this filter draws at all; when it returns false, nothing more
// may be done for the frame. The effect gets the target's size along with the strength, read again
// each time because the target can change size.
void sharpness_render(void *data, gs_effect_t *)
{
	sharpness_state *s = static_cast<sharpness_state *>(data);
	if (!filter_pass_begin_sdr_only(s->source))
		return;
	kiv_source_t *target = kiv_filter_get_target(s->source);
	gs_effect_set_float(s->param_sharpness, s->sharpness);
	gs_effect_set_float(s->param_width, (float)kiv_source_get_width(target));
	gs_effect_set_float(s->param_height, (float)kiv_source_get_height(target));
	// Passes no size and no technique name, unlike the scale and scroll filters, which choose both
	// themselves.
	filter_pass_end_premultiplied(s->source, s->effect, 0, 0, nullptr);
}

// Ignores the caller's preferred spaces: the answer depends on the source alone, to match the
// SDR-only pass in sharpness_render.
gs_color_space sharpness_color_space(void *data, size_t, const gs_color_space *)
{
	return filter_sdr_only_space(static_cast<sharpness_state *>(data)->source);
}

// Puts the SDR-only notice above the slider. The slider's range is 0 to 1 in steps of 0.01, and
// the default of 0.08 sits near its low end.
kiv_properties_t *sharpness_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	filter_add_sdr_only_info(props);
	kiv_properties_add_float_slider(props, "sharpness", plugin_text("Sharpness"), 0.0, 1.0, 0.01);
	return props;
}

void sharpness_defaults(kiv_data_t *settings)
{
	kiv_data_set_default_double(settings, "sharpness", 0.08);
}

} // namespace

// Has no version and is marked disabled, yet keeps every callback needed to create and draw the
// filter.
const kiv_source_info sharpness_filter_info = {
	.id = "sharpness_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CAP_DISABLED,
	.get_name = sharpness_name,
	.create = sharpness_create,
	.destroy = sharpness_destroy,
	.get_defaults = sharpness_defaults,
	.get_properties = sharpness_properties,
	.update = sharpness_update,
	.video_render = sharpness_render,
};

// Shares the id with the record above and is told apart by version. Both read the same "sharpness"
// setting, so a change to the shared callbacks affects both versions.
const kiv_source_info sharpness_filter_v2_info = {
	.id = "sharpness_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_SRGB,
	.get_name = sharpness_name,
	.create = sharpness_create,
	.destroy = sharpness_destroy,
	.get_defaults = sharpness_defaults,
	.get_properties = sharpness_properties,
	.update = sharpness_update,
	.video_render = sharpness_render,
	.version = 2,
	.video_get_color_space = sharpness_color_space,
};
