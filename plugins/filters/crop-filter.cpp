// crop_filter: cuts a rectangle out of its target's picture (or pads it with transparency
// where the edges are negative), given as four edges or as a position and a size.

#include "foundation/bmem.h"
#include "plugin-support.h"
#include "video-filter.h"
#include "video-math.h"

namespace {

// Crops or pads a video source by drawing it through a shader that scales and shifts the texture
// coordinates. An update only copies the settings; each tick combines them with the target's
// current size into a geometry, and rendering and the size callbacks read that result. Reported
// size and drawn size therefore come from the same computation. The state starts zeroed, and a
// zero width makes rendering pass the picture through untouched.
struct crop_state {
	kiv_source_t *source;
	gs_effect_t *effect;
	gs_eparam_t *param_mul;
	gs_eparam_t *param_add;
	gs_eparam_t *param_multiplier;
	crop_settings settings;
	// Derived data: crop_tick rewrites it and nothing else does, so a settings change shows up
	// from the next tick on.
	crop_geometry geometry;
};

const char *crop_name(void *)
{
	return plugin_text("CropFilter");
}

void crop_update(void *data, kiv_data_t *settings)
{
	crop_state *s = static_cast<crop_state *>(data);
	// Stored inverted: the setting asks for relative edges, the field for absolute mode.
	s->settings.absolute = !kiv_data_get_bool(settings, "relative");
	// All six numbers are copied in either mode, including those the properties hide, so
	// crop_compute has to go by absolute to tell which apply.
	s->settings.left = (int32_t)kiv_data_get_int(settings, "left");
	s->settings.top = (int32_t)kiv_data_get_int(settings, "top");
	s->settings.right = (int32_t)kiv_data_get_int(settings, "right");
	s->settings.bottom = (int32_t)kiv_data_get_int(settings, "bottom");
	s->settings.cx = (int32_t)kiv_data_get_int(settings, "cx");
	s->settings.cy = (int32_t)kiv_data_get_int(settings, "cy");
}

void crop_destroy(void *data)
{
	crop_state *s = static_cast<crop_state *>(data);
	plugin_destroy_effect(s->effect);
	bfree(s);
}

void *crop_create(kiv_data_t *settings, kiv_source_t *source)
{
	crop_state *s = static_cast<crop_state *>(bzalloc(sizeof(crop_state)));
	s->source = source;
	s->effect = plugin_load_effect("crop_filter.effect");
	// Nothing but the allocation exists at this point, so it is freed directly and creation fails
	// with null.
	if (!s->effect) {
		bfree(s);
		return nullptr;
	}
	s->param_mul = gs_effect_get_param_by_name(s->effect, "mul_val");
	s->param_add = gs_effect_get_param_by_name(s->effect, "add_val");
	s->param_multiplier = gs_effect_get_param_by_name(s->effect, "multiplier");
	// Goes through the source's update entry instead of calling crop_update directly. Until
	// crop_update has run, the settings are the zeroes from bzalloc.
	kiv_source_update(source, settings);
	return s;
}

// Adapts the form to the mode. Left and top are used in both, so they are relabelled X and Y when
// absolute, while right and bottom give way to width and height.
bool relative_modified(kiv_properties_t *props, kiv_property_t *, kiv_data_t *settings)
{
	const bool relative = kiv_data_get_bool(settings, "relative");
	kiv_property_set_description(kiv_properties_get(props, "left"), relative ? plugin_text("Crop.Left") : "X");
	kiv_property_set_description(kiv_properties_get(props, "top"), relative ? plugin_text("Crop.Top") : "Y");
	kiv_property_set_visible(kiv_properties_get(props, "right"), relative);
	kiv_property_set_visible(kiv_properties_get(props, "bottom"), relative);
	kiv_property_set_visible(kiv_properties_get(props, "cx"), !relative);
	kiv_property_set_visible(kiv_properties_get(props, "cy"), !relative);
	return true;
}

kiv_properties_t *crop_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_property_t *p = kiv_properties_add_bool(props, "relative", plugin_text("Crop.Relative"));
	kiv_property_set_modified_callback(p, relative_modified);
	// The four edges accept negative values, which pad the picture instead of cutting it; width
	// and height below start at 0.
	kiv_properties_add_int(props, "left", plugin_text("Crop.Left"), -8192, 8192, 1);
	kiv_properties_add_int(props, "top", plugin_text("Crop.Top"), -8192, 8192, 1);
	kiv_properties_add_int(props, "right", plugin_text("Crop.Right"), -8192, 8192, 1);
	kiv_properties_add_int(props, "bottom", plugin_text("Crop.Bottom"), -8192, 8192, 1);
	kiv_properties_add_int(props, "cx", plugin_text("Crop.Width"), 0, 8192, 1);
	kiv_properties_add_int(props, "cy", plugin_text("Crop.Height"), 0, 8192, 1);
	return props;
}

// New filters start in relative mode, where the values are edges to cut.
void crop_defaults(kiv_data_t *settings)
{
	kiv_data_set_default_bool(settings, "relative", true);
}

void crop_tick(void *data, float)
{
	crop_state *s = static_cast<crop_state *>(data);
	vec2_zero(&s->geometry.mul_val);
	vec2_zero(&s->geometry.add_val);
	kiv_source_t *target = kiv_filter_get_target(s->source);
	if (!target)
		return;
	// The target's size is read afresh on each tick, so the crop follows a source that changes
	// resolution without needing a settings update.
	crop_compute(&s->settings, kiv_source_get_base_width(target), kiv_source_get_base_height(target),
		     &s->geometry);
}

void crop_render(void *data, gs_effect_t *)
{
	crop_state *s = static_cast<crop_state *>(data);
	// Before the first tick with a target there is no rectangle yet: drawing with a zero
	// transform would spread one corner texel over the whole picture.
	if (!s->geometry.width) {
		// Hands the picture on unfiltered, so the source stays visible in the meantime.
		kiv_source_skip_video_filter(s->source);
		return;
	}
	video_pass_technique tech;
	// On success fills in tech, whose multiplier and technique name belong to the same conversion;
	// both have to reach the draw below.
	if (!filter_pass_begin_converting(s->source, "Draw", &tech))
		return;
	gs_effect_set_vec2(s->param_mul, &s->geometry.mul_val);
	gs_effect_set_vec2(s->param_add, &s->geometry.add_val);
	gs_effect_set_float(s->param_multiplier, tech.multiplier);
	// Draws at the cropped size, not the target's, matching what crop_width and crop_height
	// report.
	filter_pass_end_premultiplied(s->source, s->effect, s->geometry.width, s->geometry.height, tech.name);
}

// Gives the width from the latest computed geometry, which is 0 until a tick has found a target.
uint32_t crop_width(void *data)
{
	return static_cast<crop_state *>(data)->geometry.width;
}

uint32_t crop_height(void *data)
{
	return static_cast<crop_state *>(data)->geometry.height;
}

// Forwards the caller's preferred spaces, so that the reported space is chosen by the counterpart
// of the converting pass used in crop_render.
gs_color_space crop_color_space(void *data, size_t count, const gs_color_space *preferred)
{
	return filter_converting_space(static_cast<crop_state *>(data)->source, count, preferred);
}

} // namespace

// Registers width and height callbacks because the output size differs from the target's.
const kiv_source_info crop_filter_info = {
	.id = "crop_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_SRGB,
	.get_name = crop_name,
	.create = crop_create,
	.destroy = crop_destroy,
	.get_width = crop_width,
	.get_height = crop_height,
	.get_defaults = crop_defaults,
	.get_properties = crop_properties,
	.update = crop_update,
	.video_tick = crop_tick,
	.video_render = crop_render,
	.video_get_color_space = crop_color_space,
};
