// scroll_filter: moves its target's picture continuously, wrapping around or stopping at
// the edge, through the crop filter's effect with an offset that grows every tick.

#include "foundation/bmem.h"
#include "graphics/graphics.h"
#include "plugin-support.h"
#include "video-filter.h"
#include "video-math.h"

namespace {

// offset is where the picture has moved to; size_i is one over the target's size. scroll_render
// writes size_i and scroll_tick reads it, so a tick works with the size seen by the last render,
// or 0 before the first one.
struct scroll_state {
	kiv_source_t *source;
	gs_effect_t *effect;
	gs_eparam_t *param_add;
	gs_eparam_t *param_mul;
	gs_eparam_t *param_image;
	gs_eparam_t *param_multiplier;
	gs_samplerstate_t *sampler;
	float speed_x, speed_y;
	bool limit_cx, limit_cy;
	uint32_t cx, cy;
	struct vec2 size_i;
	struct vec2 offset;
	bool loop;
};

const char *scroll_name(void *)
{
	return plugin_text("ScrollFilter");
}

// Copies the settings and rebuilds the sampler, since its address mode depends on loop. The offset
// is kept, so changing a speed does not make the picture jump, except on an axis whose speed is
// now 0.
void scroll_update(void *data, kiv_data_t *settings)
{
	scroll_state *s = static_cast<scroll_state *>(data);
	s->limit_cx = kiv_data_get_bool(settings, "limit_cx");
	s->limit_cy = kiv_data_get_bool(settings, "limit_cy");
	s->cx = (uint32_t)kiv_data_get_int(settings, "cx");
	s->cy = (uint32_t)kiv_data_get_int(settings, "cy");
	s->speed_x = (float)kiv_data_get_double(settings, "speed_x");
	s->speed_y = (float)kiv_data_get_double(settings, "speed_y");
	s->loop = kiv_data_get_bool(settings, "loop");

	struct gs_sampler_desc desc = {};
	desc.filter = GS_FILTER_LINEAR;
	// Wrapping repeats the picture past its edge; the border mode gives the border colour there
	// instead.
	desc.address_u = desc.address_v = s->loop ? GS_ADDRESS_WRAP : GS_ADDRESS_BORDER;
	kiv_enter_graphics();
	// On the first update this pointer is still null from the zeroed allocation. The old sampler
	// is replaced within the same graphics section, so no dangling pointer is left behind.
	gs_samplerstate_destroy(s->sampler);
	s->sampler = gs_samplerstate_create(&desc);
	kiv_leave_graphics();

	// A stopped axis goes back to its start; otherwise the picture would stay shifted by whatever
	// it had scrolled so far.
	if (s->speed_x == 0.0f)
		s->offset.x = 0.0f;
	if (s->speed_y == 0.0f)
		s->offset.y = 0.0f;
}

// Returns null when the effect cannot be loaded, after freeing the state, which is all that exists
// by then. The sampler is not made here: it stays null, and the speeds 0, until scroll_update has
// run.
void *scroll_create(kiv_data_t *settings, kiv_source_t *source)
{
	scroll_state *s = static_cast<scroll_state *>(bzalloc(sizeof(scroll_state)));
	s->source = source;
	s->effect = plugin_load_effect("crop_filter.effect");
	if (!s->effect) {
		bfree(s);
		return nullptr;
	}
	s->param_add = gs_effect_get_param_by_name(s->effect, "add_val");
	s->param_mul = gs_effect_get_param_by_name(s->effect, "mul_val");
	s->param_image = gs_effect_get_param_by_name(s->effect, "image");
	s->param_multiplier = gs_effect_get_param_by_name(s->effect, "multiplier");
	kiv_source_update(source, settings);
	return s;
}

// The effect goes through the plug-in's own helper, while the sampler needs the graphics context
// entered here. The state is freed last because both pointers live in it.
void scroll_destroy(void *data)
{
	scroll_state *s = static_cast<scroll_state *>(data);
	plugin_destroy_effect(s->effect);
	kiv_enter_graphics();
	gs_samplerstate_destroy(s->sampler);
	kiv_leave_graphics();
	bfree(s);
}

// Moves the two axes independently. seconds is the time since the last tick, so the distance
// follows elapsed time and not the frame rate.
void scroll_tick(void *data, float seconds)
{
	scroll_state *s = static_cast<scroll_state *>(data);
	s->offset.x = scroll_advance(s->offset.x, s->size_i.x, s->speed_x, seconds, s->loop);
	s->offset.y = scroll_advance(s->offset.y, s->size_i.y, s->speed_y, seconds, s->loop);
}

// Starts the scroll from the beginning each time the source is shown.
void scroll_show(void *data)
{
	vec2_zero(&static_cast<scroll_state *>(data)->offset);
}

// Draws the target through the crop effect, shifted by offset and limited to the chosen width and
// height. An axis without a limit uses the target's full size.
void scroll_render(void *data, gs_effect_t *)
{
	scroll_state *s = static_cast<scroll_state *>(data);
	kiv_source_t *target = kiv_filter_get_target(s->source);
	const uint32_t w = target ? kiv_source_get_base_width(target) : 0;
	const uint32_t h = target ? kiv_source_get_base_height(target) : 0;
	if (!w || !h) {
		// Clears the old size, so that ticks do not go on scrolling with the dimensions of a
		// target that is gone or empty.
		vec2_zero(&s->size_i);
		kiv_source_skip_video_filter(s->source);
		return;
	}
	const uint32_t cx = s->limit_cx ? s->cx : w;
	const uint32_t cy = s->limit_cy ? s->cy : h;
	// Set before the pass begins, so scroll_tick has the current size even if the pass is refused
	// below.
	vec2_set(&s->size_i, 1.0f / (float)w, 1.0f / (float)h);
	struct vec2 mul;
	// The share of the picture that the output covers. A limit of 100 on a target 400 wide gives
	// 0.25, and the output is drawn 100 wide, so the picture keeps its scale.
	vec2_set(&mul, (float)cx / (float)w, (float)cy / (float)h);

	video_pass_technique tech;
	if (!filter_pass_begin_converting(s->source, "Draw", &tech))
		return;
	gs_effect_set_vec2(s->param_add, &s->offset);
	gs_effect_set_vec2(s->param_mul, &mul);
	gs_effect_set_float(s->param_multiplier, tech.multiplier);
	// Replaces the effect's sampler for the next draw only, so it has to be set on every render.
	gs_effect_set_next_sampler(s->param_image, s->sampler);
	filter_pass_end_premultiplied(s->source, s->effect, cx, cy, tech.name);
}

// Follows the same choice as cx in scroll_render, so the reported and drawn widths agree. A
// limited width is reported even without a target; an unlimited one is then 0.
uint32_t scroll_width(void *data)
{
	scroll_state *s = static_cast<scroll_state *>(data);
	kiv_source_t *target = kiv_filter_get_target(s->source);
	return s->limit_cx ? s->cx : target ? kiv_source_get_base_width(target) : 0;
}

uint32_t scroll_height(void *data)
{
	scroll_state *s = static_cast<scroll_state *>(data);
	kiv_source_t *target = kiv_filter_get_target(s->source);
	return s->limit_cy ? s->cy : target ? kiv_source_get_base_height(target) : 0;
}

gs_color_space scroll_color_space(void *data, size_t count, const gs_color_space *preferred)
{
	return filter_converting_space(static_cast<scroll_state *>(data)->source, count, preferred);
}

// Shows the width field only while the limit is on. The number stays in the settings, so turning
// the limit back on restores it.
bool limit_cx_modified(kiv_properties_t *props, kiv_property_t *, kiv_data_t *settings)
{
	kiv_property_set_visible(kiv_properties_get(props, "cx"), kiv_data_get_bool(settings, "limit_cx"));
	return true;
}

bool limit_cy_modified(kiv_properties_t *props, kiv_property_t *, kiv_data_t *settings)
{
	kiv_property_set_visible(kiv_properties_get(props, "cy"), kiv_data_get_bool(settings, "limit_cy"));
	return true;
}

kiv_properties_t *scroll_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_properties_add_float_slider(props, "speed_x", plugin_text("ScrollFilter.SpeedX"), -500.0, 500.0, 1.0);
	kiv_properties_add_float_slider(props, "speed_y", plugin_text("ScrollFilter.SpeedY"), -500.0, 500.0, 1.0);
	kiv_property_t *p = kiv_properties_add_bool(props, "limit_cx", plugin_text("ScrollFilter.LimitWidth"));
	kiv_property_set_modified_callback(p, limit_cx_modified);
	// The minimum of 1 keeps the form from setting a width of zero.
	kiv_properties_add_int(props, "cx", plugin_text("Crop.Width"), 1, 8192, 1);
	p = kiv_properties_add_bool(props, "limit_cy", plugin_text("ScrollFilter.LimitHeight"));
	kiv_property_set_modified_callback(p, limit_cy_modified);
	kiv_properties_add_int(props, "cy", plugin_text("Crop.Height"), 1, 8192, 1);
	kiv_properties_add_bool(props, "loop", plugin_text("ScrollFilter.Loop"));
	return props;
}

void scroll_defaults(kiv_data_t *settings)
{
	kiv_data_set_default_bool(settings, "limit_cx", false);
	kiv_data_set_default_bool(settings, "limit_cy", false);
	kiv_data_set_default_int(settings, "cx", 100);
	kiv_data_set_default_int(settings, "cy", 100);
	kiv_data_set_default_bool(settings, "loop", true);
}

} // namespace

// The show callback is what restarts the scroll; without it the offset would carry over from the
// last time the source was visible.
const kiv_source_info scroll_filter_info = {
	.id = "scroll_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_SRGB,
	.get_name = scroll_name,
	.create = scroll_create,
	.destroy = scroll_destroy,
	.get_width = scroll_width,
	.get_height = scroll_height,
	.get_defaults = scroll_defaults,
	.get_properties = scroll_properties,
	.update = scroll_update,
	.show = scroll_show,
	.video_tick = scroll_tick,
	.video_render = scroll_render,
	.video_get_color_space = scroll_color_space,
};
