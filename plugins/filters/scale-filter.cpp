// scale_filter: rescales its target's picture to a size, to the base canvas size or to an
// aspect ratio, with the engine's own scaling effects.

#include <stdio.h>
#include <strings.h>

#include <initializer_list>

#include "foundation/bmem.h"
#include "graphics/graphics.h"
#include "plugin-support.h"
#include "video-filter.h"
#include "video-math.h"

namespace {

// Zeroed at creation, so until the first tick plan.draw is false and the reported size is 0x0.
// Settings fill kind, cx_in, cy_in and sampling; scale_tick turns them into plan, which the render
// and size callbacks only read. dimension and dimension_i hold the target's size and its
// reciprocal, and count only while target_valid is set.
struct scale_state {
	kiv_source_t *source;
	gs_samplerstate_t *point_sampler;
	scale_kind kind;
	int32_t cx_in, cy_in;
	scale_sampling sampling;
	bool can_undistort;
	bool base_canvas_resolution;
	scale_plan plan;
	bool target_valid;
	struct vec2 dimension, dimension_i;
};

const char *scale_name(void *)
{
	return plugin_text("ScaleFilter");
}

void base_canvas(int32_t *cx, int32_t *cy)
{
	// Cleared first, so a call that fills nothing in gives 0x0 rather than stack garbage.
	struct kiv_video_info ovi = {};
	kiv_get_video_info(&ovi);
	*cx = (int32_t)ovi.base_width;
	*cy = (int32_t)ovi.base_height;
}

// Only stores the choices; the output size is worked out in the next scale_tick, because it also
// depends on the target's size.
void scale_update(void *data, kiv_data_t *settings)
{
	scale_state *s = static_cast<scale_state *>(data);
	const char *resolution = kiv_data_get_string(settings, "resolution");
	s->base_canvas_resolution = false;
	// The form stores the translated label as the value, so the comparison must use the same
	// translation and not the key.
	if (strcmp(resolution, plugin_text("Base.Canvas")) == 0) {
		base_canvas(&s->cx_in, &s->cy_in);
		s->kind = SCALE_SIZE;
		// Tells scale_tick to fetch the canvas size again every tick, so a later canvas change is
		// followed without a settings update.
		s->base_canvas_resolution = true;
	} else {
		// Takes everything else, including the translated "None", the aspect ratios and whatever
		// the user typed into the editable list.
		s->kind = scale_parse_resolution(resolution, &s->cx_in, &s->cy_in);
	}
	s->sampling = scale_parse_sampling(kiv_data_get_string(settings, "sampling"));
	s->can_undistort = kiv_data_get_bool(settings, "undistort");
}

void *scale_create(kiv_data_t *settings, kiv_source_t *source)
{
	// Zeroed memory matters here: the size callbacks may read plan before any tick has filled it.
	scale_state *s = static_cast<scale_state *>(bzalloc(sizeof(scale_state)));
	s->source = source;
	struct gs_sampler_desc desc = {};
	// Sampler objects are created and destroyed inside the graphics context, here and in
	// scale_destroy.
	kiv_enter_graphics();
	s->point_sampler = gs_samplerstate_create(&desc);
	kiv_leave_graphics();
	scale_update(s, settings);
	return s;
}

void scale_destroy(void *data)
{
	scale_state *s = static_cast<scale_state *>(data);
	kiv_enter_graphics();
	gs_samplerstate_destroy(s->point_sampler);
	kiv_leave_graphics();
	bfree(s);
}

// Recomputes the plan from the settings and the target's current size, so a target that changes
// size is picked up on the next tick. Without a target the size counts as 0x0, and scale_render
// then skips the filter.
void scale_tick(void *data, float)
{
	scale_state *s = static_cast<scale_state *>(data);
	if (s->base_canvas_resolution)
		base_canvas(&s->cx_in, &s->cy_in);
	kiv_source_t *target = kiv_filter_get_target(s->source);
	const uint32_t cx = target ? kiv_source_get_base_width(target) : 0;
	const uint32_t cy = target ? kiv_source_get_base_height(target) : 0;
	// Computed aside: the size is read from other threads, and must not pass through 0.
	scale_plan plan;
	scale_plan_compute(s->kind, s->cx_in, s->cy_in, s->sampling, s->can_undistort, cx, cy, &plan);
	s->plan = plan;
	s->target_valid = cx && cy;
	// Guards the divisions. For a 1920x1080 target dimension_i becomes 1/1920 and 1/1080; for an
	// empty one the old values stay, unused because target_valid is false.
	if (cx && cy) {
		vec2_set(&s->dimension, (float)cx, (float)cy);
		vec2_set(&s->dimension_i, 1.0f / (float)cx, 1.0f / (float)cy);
	}
}

gs_effect_t *plan_effect(scale_effect effect)
{
	switch (effect) {
	case SCALE_EFFECT_BILINEAR_LOWRES:
		return kiv_get_base_effect(KIV_EFFECT_BILINEAR_LOWRES);
	case SCALE_EFFECT_BICUBIC:
		return kiv_get_base_effect(KIV_EFFECT_BICUBIC);
	case SCALE_EFFECT_LANCZOS:
		return kiv_get_base_effect(KIV_EFFECT_LANCZOS);
	case SCALE_EFFECT_AREA:
		return kiv_get_base_effect(KIV_EFFECT_AREA);
	// Also catches values not listed above, so a plan always maps to some base effect.
	default:
		return kiv_get_base_effect(KIV_EFFECT_DEFAULT);
	}
}

// Draws the target through the effect chosen by the plan, at the plan's output size. If the plan
// says not to draw, the target is empty or the effect is unavailable, the filter is skipped for
// this frame.
void scale_render(void *data, gs_effect_t *)
{
	scale_state *s = static_cast<scale_state *>(data);
	gs_effect_t *effect = plan_effect(s->plan.effect);
	if (!s->plan.draw || !s->target_valid || !effect) {
		kiv_source_skip_video_filter(s->source);
		return;
	}
	// Undistort wins over upscale: a plan with both set uses "DrawUndistort". The pass helper
	// receives this as a prefix and hands back the technique name to draw with.
	const char *prefix = s->plan.undistort ? "DrawUndistort" : s->plan.upscale ? "DrawUpscale" : "Draw";
	video_pass_technique tech;
	if (!filter_pass_begin_converting(s->source, prefix, &tech))
		return;
	// Parameters are looked up only on effects expected to have them: the base dimensions on all
	// but the default effect, the undistort factor on bicubic and Lanczos. Each one is checked for
	// null before it is set.
	const bool base = s->plan.effect != SCALE_EFFECT_DEFAULT;
	gs_eparam_t *image = gs_effect_get_param_by_name(effect, "image");
	gs_eparam_t *dimension = base ? gs_effect_get_param_by_name(effect, "base_dimension") : nullptr;
	gs_eparam_t *dimension_i = base ? gs_effect_get_param_by_name(effect, "base_dimension_i") : nullptr;
	const bool undistorts = s->plan.effect == SCALE_EFFECT_BICUBIC || s->plan.effect == SCALE_EFFECT_LANCZOS;
	gs_eparam_t *undistort = undistorts ? gs_effect_get_param_by_name(effect, "undistort_factor") : nullptr;
	gs_eparam_t *multiplier = gs_effect_get_param_by_name(effect, "multiplier");
	if (dimension)
		gs_effect_set_vec2(dimension, &s->dimension);
	if (dimension_i)
		gs_effect_set_vec2(dimension_i, &s->dimension_i);
	if (undistort)
		gs_effect_set_float(undistort, (float)s->plan.undistort_factor);
	if (multiplier)
		gs_effect_set_float(multiplier, tech.multiplier);
	// Point sampling needs its own sampler in place of the effect's. It applies to the next draw,
	// so it is set just before the pass ends.
	if (s->sampling == SCALE_POINT && image)
		gs_effect_set_next_sampler(image, s->point_sampler);
	filter_pass_end_premultiplied(s->source, effect, s->plan.cx_out, s->plan.cy_out, tech.name);
}

// Reports the output size of the last tick's plan, the same size scale_render draws at, so both
// change together.
uint32_t scale_width(void *data)
{
	return static_cast<scale_state *>(data)->plan.cx_out;
}

uint32_t scale_height(void *data)
{
	return static_cast<scale_state *>(data)->plan.cy_out;
}

gs_color_space scale_color_space(void *data, size_t count, const gs_color_space *preferred)
{
	return filter_converting_space(static_cast<scale_state *>(data)->source, count, preferred);
}

// Shows the undistort box only for bicubic and Lanczos, the two samplings whose effects receive an
// undistort factor in scale_render. The stored value is kept while the box is hidden.
bool sampling_modified(kiv_properties_t *props, kiv_property_t *, kiv_data_t *settings)
{
	const char *sampling = kiv_data_get_string(settings, "sampling");
	const bool can = strcasecmp(sampling, "bicubic") == 0 || strcasecmp(sampling, "lanczos") == 0;
	kiv_property_set_visible(kiv_properties_get(props, "undistort"), can);
	return true;
}

kiv_properties_t *scale_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_property_t *p = kiv_properties_add_list(props, "sampling", plugin_text("ScaleFiltering"),
						    KIV_COMBO_TYPE_LIST, KIV_COMBO_FORMAT_STRING);
	const char *const samplings[][2] = {{"ScaleFiltering.Point", "point"},
					    {"ScaleFiltering.Bilinear", "bilinear"},
					    {"ScaleFiltering.Bicubic", "bicubic"},
					    {"ScaleFiltering.Lanczos", "lanczos"},
					    {"ScaleFiltering.Area", "area"}};
	for (const auto &entry : samplings)
		kiv_property_list_add_string(p, plugin_text(entry[0]), entry[1]);
	kiv_property_set_modified_callback(p, sampling_modified);

	// Editable, so a size that is not listed can be typed. For the first two entries label and
	// value are the same translated text, which scale_update relies on.
	p = kiv_properties_add_list(props, "resolution", plugin_text("Resolution"), KIV_COMBO_TYPE_EDITABLE,
				    KIV_COMBO_FORMAT_STRING);
	for (const char *key : {"None", "Base.Canvas"})
		kiv_property_list_add_string(p, plugin_text(key), plugin_text(key));
	for (const char *ratio : {"16:9", "16:10", "4:3", "1:1"})
		kiv_property_list_add_string(p, ratio, ratio);
	int32_t cx, cy;
	base_canvas(&cx, &cy);
	// Divisors of the canvas size. With a 1920x1080 canvas, 2.75 gives 698.18 by 392.73, which the
	// casts below cut to "698x392".
	const double downscales[] = {1.0, 1.25, 4.0 / 3.0, 1.5, 5.0 / 3.0, 1.75, 2.0, 2.25, 2.5, 2.75, 3.0};
	for (double d : downscales) {
		// Two ints of any value and the "x" take at most 23 characters, so the text is never cut.
		char size[32];
		// The list's middle entry is the half size, multiplied rather than divided.
		const double w = d == 2.0 ? (double)cx * 0.5 : (double)cx / d;
		const double h = d == 2.0 ? (double)cy * 0.5 : (double)cy / d;
		snprintf(size, sizeof(size), "%dx%d", (int)w, (int)h);
		kiv_property_list_add_string(p, size, size);
	}
	kiv_properties_add_bool(props, "undistort", plugin_text("UndistortCenter"));
	return props;
}

void scale_defaults(kiv_data_t *settings)
{
	kiv_data_set_default_string(settings, "sampling", "bicubic");
	// Must be the translated text, as in the form's list, or the default would match none of its
	// entries.
	kiv_data_set_default_string(settings, "resolution", plugin_text("None"));
	kiv_data_set_default_bool(settings, "undistort", false);
}

} // namespace

// Has its own size callbacks because the output size can differ from the target's.
const kiv_source_info scale_filter_info = {
	.id = "scale_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_SRGB,
	.get_name = scale_name,
	.create = scale_create,
	.destroy = scale_destroy,
	.get_width = scale_width,
	.get_height = scale_height,
	.get_defaults = scale_defaults,
	.get_properties = scale_properties,
	.update = scale_update,
	.video_tick = scale_tick,
	.video_render = scale_render,
	.video_get_color_space = scale_color_space,
};
