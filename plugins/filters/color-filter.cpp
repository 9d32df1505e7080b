// color_filter (version 1) and color_filter_v2: gamma, contrast, brightness, saturation,
// hue, opacity and a colour multiply/add in one pass. All but gamma are folded into one
// 4x4 matrix on the CPU whenever the settings change.

#include "foundation/bmem.h"
#include "graphics/graphics.h"
#include "plugin-support.h"
#include "video-filter.h"
#include "video-math.h"

namespace {

// Turns slider settings into a gamma value and one colour matrix, which a single shader pass then
// applies to the picture. Both registrations share the state and the update, destroy and render
// functions, and the version stored at creation picks the branch where they differ. color_update
// does the arithmetic and leaves its results in the state, so color_render only uploads them. The
// version has to be in place before the first update, because the units and keys that are read
// depend on it.
struct color_state {
	kiv_source_t *source;
	int version;
	gs_effect_t *effect;
	gs_eparam_t *param_gamma;
	gs_eparam_t *param_matrix;
	float gamma;
	matrix4 final_matrix;
};

const char *color_name(void *)
{
	return plugin_text("ColorFilter");
}

void color_update(void *data, kiv_data_t *settings)
{
	color_state *s = static_cast<color_state *>(data);
	// Zeroed first because each version fills only part of the struct: version 1 leaves
	// color_multiply and color_add at 0, version 2 leaves color at 0.
	color_correction_settings cs = {};
	cs.version = s->version;
	cs.gamma = kiv_data_get_double(settings, "gamma");
	cs.contrast = kiv_data_get_double(settings, "contrast");
	cs.brightness = kiv_data_get_double(settings, "brightness");
	cs.saturation = kiv_data_get_double(settings, "saturation");
	cs.hue_shift = kiv_data_get_double(settings, "hue_shift");
	// The same key holds different units: half opacity is the integer 50 in version 1 and the
	// fraction 0.5 in version 2. Neither is rescaled here; cs.version travels with the value into
	// color_correction_matrix.
	if (s->version == 1) {
		cs.opacity = (double)kiv_data_get_int(settings, "opacity");
		cs.color = (uint32_t)kiv_data_get_int(settings, "color");
	} else {
		cs.opacity = kiv_data_get_double(settings, "opacity");
		cs.color_multiply = (uint32_t)kiv_data_get_int(settings, "color_multiply");
		cs.color_add = (uint32_t)kiv_data_get_int(settings, "color_add");
	}
	s->gamma = color_correction_gamma(cs.gamma);
	color_correction_matrix(&cs, &s->final_matrix);
}

void color_destroy(void *data)
{
	color_state *s = static_cast<color_state *>(data);
	plugin_destroy_effect(s->effect);
	bfree(s);
}

// Returns null if the effect cannot be loaded. The state is then freed directly, since there is no
// effect yet for color_destroy to release.
void *color_create_version(kiv_data_t *settings, kiv_source_t *source, int version)
{
	color_state *s = static_cast<color_state *>(bzalloc(sizeof(color_state)));
	s->source = source;
	s->version = version;
	s->effect = plugin_load_effect("color_correction_filter.effect");
	if (!s->effect) {
		bfree(s);
		return nullptr;
	}
	// Looked up once here and kept, so that rendering needs no search by name for each frame.
	s->param_gamma = gs_effect_get_param_by_name(s->effect, "gamma");
	s->param_matrix = gs_effect_get_param_by_name(s->effect, "color_matrix");
	// Comes after version is set, which color_update branches on, and gives the first frame a
	// computed gamma and matrix instead of the zeroes from bzalloc.
	color_update(s, settings);
	return s;
}

void *color_create_v1(kiv_data_t *settings, kiv_source_t *source)
{
	return color_create_version(settings, source, 1);
}

void *color_create_v2(kiv_data_t *settings, kiv_source_t *source)
{
	return color_create_version(settings, source, 2);
}

void color_render(void *data, gs_effect_t *)
{
	color_state *s = static_cast<color_state *>(data);
	// The version 2 choice has to agree with color_space, which reports the output space through
	// the matching sdr_only helper.
	const bool begun = s->version == 1 ? filter_pass_begin_plain(s->source) : filter_pass_begin_sdr_only(s->source);
	// When the begin helper returns false, no pass is open, so the end helper must not be called.
	if (!begun)
		return;
	gs_effect_set_float(s->param_gamma, s->gamma);
	gs_effect_set_matrix4(s->param_matrix, &s->final_matrix);
	filter_pass_end_premultiplied(s->source, s->effect, 0, 0, nullptr);
}

// Registered for version 2 only. The caller's list of preferred spaces is ignored; the answer
// depends on the filter's source alone.
gs_color_space color_space(void *data, size_t, const gs_color_space *)
{
	return filter_sdr_only_space(static_cast<color_state *>(data)->source);
}

// Holds the sliders common to both versions. Version 1 passes a contrast limit of 2.0 and a
// brightness step of 0.01, version 2 passes 4.0 and 0.0001.
void add_common_sliders(kiv_properties_t *props, double contrast_limit, double brightness_step)
{
	kiv_properties_add_float_slider(props, "gamma", plugin_text("Gamma"), -3.0, 3.0, 0.01);
	kiv_properties_add_float_slider(props, "contrast", plugin_text("Contrast"), -contrast_limit, contrast_limit,
					0.01);
	kiv_properties_add_float_slider(props, "brightness", plugin_text("Brightness"), -1.0, 1.0, brightness_step);
	kiv_properties_add_float_slider(props, "saturation", plugin_text("Saturation"), -1.0, 5.0, 0.01);
	kiv_properties_add_float_slider(props, "hue_shift", plugin_text("HueShift"), -180.0, 180.0, 0.01);
}

kiv_properties_t *color_properties_v1(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	add_common_sliders(props, 2.0, 0.01);
	// An integer slider, to match the kiv_data_get_int that color_update uses for version 1.
	kiv_properties_add_int_slider(props, "opacity", plugin_text("Opacity"), 0, 100, 1);
	kiv_properties_add_color_alpha(props, "color", plugin_text("Color"));
	return props;
}

kiv_properties_t *color_properties_v2(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	filter_add_sdr_only_info(props);
	add_common_sliders(props, 4.0, 0.0001);
	kiv_properties_add_float_slider(props, "opacity", plugin_text("Opacity"), 0.0, 1.0, 0.0001);
	kiv_properties_add_color(props, "color_multiply", plugin_text("ColorMultiply"));
	kiv_properties_add_color(props, "color_add", plugin_text("ColorAdd"));
	return props;
}

void color_defaults_v1(kiv_data_t *settings)
{
	kiv_data_set_default_int(settings, "opacity", 100);
	kiv_data_set_default_int(settings, "color", 0x00ffffff);
}

// Starts out neutral: full opacity, multiply by white, add black. Opacity is stored as a double
// here, as the version 2 branch of color_update reads it.
void color_defaults_v2(kiv_data_t *settings)
{
	kiv_data_set_default_double(settings, "opacity", 1.0);
	kiv_data_set_default_int(settings, "color_multiply", 0x00ffffff);
	kiv_data_set_default_int(settings, "color_add", 0);
}

} // namespace

const kiv_source_info color_filter_info = {
	.id = "color_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CAP_DISABLED,
	.get_name = color_name,
	.create = color_create_v1,
	.destroy = color_destroy,
	.get_defaults = color_defaults_v1,
	.get_properties = color_properties_v1,
	.update = color_update,
	.video_render = color_render,
};

// Shares its id with the registration above and is told apart by .version, so a change to the id
// has to be made in both.
const kiv_source_info color_filter_v2_info = {
	.id = "color_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_SRGB,
	.get_name = color_name,
	.create = color_create_v2,
	.destroy = color_destroy,
	.get_defaults = color_defaults_v2,
	.get_properties = color_properties_v2,
	.update = color_update,
	.video_render = color_render,
	.version = 2,
	.video_get_color_space = color_space,
};
