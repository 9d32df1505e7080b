// The key filters: chroma key, colour key and luma key, each as a version-1 record (drawn
// through the plain pass, or the SDR-only pass for the luma key) and a version-2 record
// (SDR-only, premultiplied). Their parameters are computed in update and set at render.

#include <string.h>

#include "foundation/bmem.h"
#include "graphics/graphics.h"
#include "plugin-support.h"
#include "video-filter.h"
#include "video-math.h"

namespace {

// Chroma and colour key share one state, one update and one render function, steered by the family
// and version stored at creation; the luma key has a smaller state and its own set of callbacks.
// In each, the update callback converts settings to shader values and the render callback copies
// them into the effect between the begin and end of a filter pass. The begin and end calls must
// suit the version. Thin wrappers bind family, version and effect file for the records at the
// bottom, because the host's callbacks carry none of these.
struct key_state {
	kiv_source_t *source;
	int version;
	key_family family;
	gs_effect_t *effect;
	gs_eparam_t *param_color; // version 1: the colour (1, 1, 1, opacity)
	gs_eparam_t *param_opacity;
	gs_eparam_t *param_contrast;
	gs_eparam_t *param_brightness;
	gs_eparam_t *param_gamma;
	gs_eparam_t *param_key; // chroma_key or key_color
	gs_eparam_t *param_pixel_size;
	gs_eparam_t *param_similarity;
	gs_eparam_t *param_smoothness;
	gs_eparam_t *param_spill;
	struct vec4 color;
	float opacity;
	float contrast, brightness, gamma;
	struct vec2 chroma;
	struct vec4 key_color;
	float similarity, smoothness, spill;
};

const char *chroma_key_name(void *)
{
	return plugin_text("ChromaKeyFilter");
}

const char *color_key_name(void *)
{
	return plugin_text("ColorKeyFilter");
}

void key_update(void *data, kiv_data_t *settings)
{
	key_state *s = static_cast<key_state *>(data);
	// Opacity is stored in two ways. Version 1 has a whole number from 0 to 100 that ends up as
	// the alpha of a white colour, while version 2 has a fraction from 0 to 1 that goes to the
	// shader as it is.
	if (s->version == 1)
		vec4_set(&s->color, 1.0f, 1.0f, 1.0f, key_opacity_v1(kiv_data_get_int(settings, "opacity")));
	else
		s->opacity = (float)kiv_data_get_double(settings, "opacity");
	s->contrast = key_contrast(kiv_data_get_double(settings, "contrast"));
	const float brightness = (float)kiv_data_get_double(settings, "brightness");
	// Version 1 halves the slider value, so a brightness of 1.0 reaches the shader as 0.5; version
	// 2 passes it through.
	s->brightness = s->version == 1 ? brightness * 0.5f : brightness;
	s->gamma = key_gamma(kiv_data_get_double(settings, "gamma"));

	// The type name and the stored colour together give one packed colour, from which both the
	// chroma pair and the four-component key below are derived, whichever family will use them.
	const uint32_t key = key_color_for_type(s->family, kiv_data_get_string(settings, "key_color_type"),
						(uint32_t)kiv_data_get_int(settings, "key_color"));
	s->chroma = key_chroma(key);
	// The lowest byte becomes x, the next y, the third z. 0x00FF00 therefore gives (0, 1, 0), and
	// alpha is fixed at 1.
	vec4_set(&s->key_color, (float)(key & 0xff) / 255.0f, (float)((key >> 8) & 0xff) / 255.0f,
		 (float)((key >> 16) & 0xff) / 255.0f, 1.0f);
	// The three strengths are stored in thousandths: the chroma key's default similarity of 400
	// becomes 0.4 and its smoothness of 80 becomes 0.08.
	s->similarity = (float)kiv_data_get_int(settings, "similarity") / 1000.0f;
	s->smoothness = (float)kiv_data_get_int(settings, "smoothness") / 1000.0f;
	// Computed for both families, although only the chroma key offers the setting and sends it to
	// the shader.
	s->spill = (float)kiv_data_get_int(settings, "spill") / 1000.0f;
}

void *key_create(kiv_data_t *settings, kiv_source_t *source, key_family family, int version, const char *file)
{
	key_state *s = static_cast<key_state *>(bzalloc(sizeof(key_state)));
	s->source = source;
	// Family and version must be in place before key_update runs below, since it branches on both;
	// the zeroed values would send it down the version 2 path.
	s->family = family;
	s->version = version;
	s->effect = plugin_load_effect(file);
	// A failed load releases the half-built instance and reports null, so update, render and
	// destroy can rely on a loaded effect.
	if (!s->effect) {
		bfree(s);
		return nullptr;
	}
	gs_effect_t *e = s->effect;
	s->param_color = gs_effect_get_param_by_name(e, "color");
	s->param_opacity = gs_effect_get_param_by_name(e, "opacity");
	s->param_contrast = gs_effect_get_param_by_name(e, "contrast");
	s->param_brightness = gs_effect_get_param_by_name(e, "brightness");
	s->param_gamma = gs_effect_get_param_by_name(e, "gamma");
	// One handle serves both families but with different types: a two-component chroma for the
	// chroma key, a four-component colour for the colour key. The render function must set it with
	// the matching call.
	s->param_key = gs_effect_get_param_by_name(e, family == KEY_CHROMA ? "chroma_key" : "key_color");
	// Pixel size and spill are looked up for the chroma key alone. They stay null for the colour
	// key, and key_render uses them only under the same family test.
	s->param_pixel_size = family == KEY_CHROMA ? gs_effect_get_param_by_name(e, "pixel_size") : nullptr;
	s->param_similarity = gs_effect_get_param_by_name(e, "similarity");
	s->param_smoothness = gs_effect_get_param_by_name(e, "smoothness");
	s->param_spill = family == KEY_CHROMA ? gs_effect_get_param_by_name(e, "spill") : nullptr;
	// Called directly, so that every shader value is computed before the instance is handed to the
	// host.
	key_update(s, settings);
	return s;
}

// The create callback has no room for family, version or file name, so each record gets a wrapper
// that supplies them. The version must fit the file, because it decides which parameters are set
// and how the pass ends.
void *chroma_key_create_v1(kiv_data_t *settings, kiv_source_t *source)
{
	return key_create(settings, source, KEY_CHROMA, 1, "chroma_key_filter.effect");
}
void *chroma_key_create_v2(kiv_data_t *settings, kiv_source_t *source)
{
	return key_create(settings, source, KEY_CHROMA, 2, "chroma_key_filter_v2.effect");
}
void *color_key_create_v1(kiv_data_t *settings, kiv_source_t *source)
{
	return key_create(settings, source, KEY_COLOR, 1, "color_key_filter.effect");
}
void *color_key_create_v2(kiv_data_t *settings, kiv_source_t *source)
{
	return key_create(settings, source, KEY_COLOR, 2, "color_key_filter_v2.effect");
}

void key_destroy(void *data)
{
	key_state *s = static_cast<key_state *>(data);
	// The effect goes first because its pointer is stored in the block freed next.
	plugin_destroy_effect(s->effect);
	bfree(s);
}

void key_render(void *data, gs_effect_t *)
{
	key_state *s = static_cast<key_state *>(data);
	// The version picks the pass. When begin returns false no pass is open, so neither parameters
	// nor an end call may follow.
	const bool begun = s->version == 1 ? filter_pass_begin_plain(s->source) : filter_pass_begin_sdr_only(s->source);
	if (!begun)
		return;
	// Each version sets only its own opacity parameter, the one key_update filled for it; the
	// other field still holds the zero from allocation.
	if (s->version == 1)
		gs_effect_set_vec4(s->param_color, &s->color);
	else
		gs_effect_set_float(s->param_opacity, s->opacity);
	gs_effect_set_float(s->param_contrast, s->contrast);
	gs_effect_set_float(s->param_brightness, s->brightness);
	gs_effect_set_float(s->param_gamma, s->gamma);
	if (s->family == KEY_CHROMA) {
		// The size is read from the target at each render, so a resized target needs no settings
		// update.
		kiv_source_t *target = kiv_filter_get_target(s->source);
		const uint32_t w = kiv_source_get_base_width(target), h = kiv_source_get_base_height(target);
		struct vec2 pixel_size;
		// The size of one pixel in texture coordinates: a width of 1920 gives 1/1920, about
		// 0.00052. A zero width or height gives 0 instead of a division by zero.
		vec2_set(&pixel_size, w ? 1.0f / (float)w : 0.0f, h ? 1.0f / (float)h : 0.0f);
		gs_effect_set_vec2(s->param_key, &s->chroma);
		gs_effect_set_vec2(s->param_pixel_size, &pixel_size);
		gs_effect_set_float(s->param_spill, s->spill);
	} else {
		gs_effect_set_vec4(s->param_key, &s->key_color);
	}
	gs_effect_set_float(s->param_similarity, s->similarity);
	gs_effect_set_float(s->param_smoothness, s->smoothness);
	// The end call must match the begin call chosen by version above: the ordinary end for version
	// 1, the premultiplied one for version 2.
	if (s->version == 1)
		kiv_source_process_filter_end(s->source, s->effect, 0, 0);
	else
		filter_pass_end_premultiplied(s->source, s->effect, 0, 0, nullptr);
}

gs_color_space key_color_space(void *data, size_t, const gs_color_space *)
{
	// The caller's preferred spaces are ignored, as the answer depends only on the source.
	return filter_sdr_only_space(static_cast<key_state *>(data)->source);
}

bool key_type_modified(kiv_properties_t *props, kiv_property_t *, kiv_data_t *settings)
{
	const char *type = kiv_data_get_string(settings, "key_color_type");
	// The colour picker appears only for "custom". The stored colour is left as it is under the
	// other types, so it is still there when "custom" is chosen again.
	kiv_property_set_visible(kiv_properties_get(props, "key_color"), strcmp(type, "custom") == 0);
	return true;
}

kiv_properties_t *key_properties(key_family family, int version)
{
	kiv_properties_t *props = kiv_properties_create();
	// The SDR-only note belongs to version 2, whose pass has that limit; version 1 uses the plain
	// pass.
	if (version == 2)
		filter_add_sdr_only_info(props);
	kiv_property_t *p = kiv_properties_add_list(props, "key_color_type", plugin_text("KeyColorType"),
						    KIV_COMBO_TYPE_LIST, KIV_COMBO_FORMAT_STRING);
	kiv_property_list_add_string(p, plugin_text("Green"), "green");
	kiv_property_list_add_string(p, plugin_text("Blue"), "blue");
	// Red is offered for the colour key only.
	if (family == KEY_COLOR)
		kiv_property_list_add_string(p, plugin_text("Red"), "red");
	kiv_property_list_add_string(p, plugin_text("Magenta"), "magenta");
	kiv_property_list_add_string(p, plugin_text("CustomColor"), "custom");
	kiv_property_set_modified_callback(p, key_type_modified);
	kiv_properties_add_color(props, "key_color", plugin_text("KeyColor"));
	kiv_properties_add_int_slider(props, "similarity", plugin_text("Similarity"), 1, 1000, 1);
	kiv_properties_add_int_slider(props, "smoothness", plugin_text("Smoothness"), 1, 1000, 1);
	// Spill reduction exists only in the chroma key, matching the parameters looked up in
	// key_create.
	if (family == KEY_CHROMA)
		kiv_properties_add_int_slider(props, "spill", plugin_text("ColorSpillReduction"), 1, 1000, 1);
	// The number types here must agree with key_defaults and key_update: opacity is an integer
	// percentage in version 1 and a floating-point fraction in version 2. Contrast also has a
	// wider range in version 2, -4 to 4 against -1 to 1.
	if (version == 1) {
		kiv_properties_add_int_slider(props, "opacity", plugin_text("Opacity"), 0, 100, 1);
		kiv_properties_add_float_slider(props, "contrast", plugin_text("Contrast"), -1.0, 1.0, 0.01);
		kiv_properties_add_float_slider(props, "brightness", plugin_text("Brightness"), -1.0, 1.0, 0.01);
	} else {
		kiv_properties_add_float_slider(props, "opacity", plugin_text("Opacity"), 0.0, 1.0, 0.0001);
		kiv_properties_add_float_slider(props, "contrast", plugin_text("Contrast"), -4.0, 4.0, 0.01);
		kiv_properties_add_float_slider(props, "brightness", plugin_text("Brightness"), -1.0, 1.0, 0.0001);
	}
	kiv_properties_add_float_slider(props, "gamma", plugin_text("Gamma"), -1.0, 1.0, 0.01);
	return props;
}

// The properties callback receives only an instance pointer, which is ignored here; family and
// version are fixed by the wrapper, so the layout can be built without an instance.
kiv_properties_t *chroma_key_properties_v1(void *)
{
	return key_properties(KEY_CHROMA, 1);
}
kiv_properties_t *chroma_key_properties_v2(void *)
{
	return key_properties(KEY_CHROMA, 2);
}
kiv_properties_t *color_key_properties_v1(void *)
{
	return key_properties(KEY_COLOR, 1);
}
kiv_properties_t *color_key_properties_v2(void *)
{
	return key_properties(KEY_COLOR, 2);
}

void key_defaults(kiv_data_t *settings, key_family family, int version)
{
	kiv_data_set_default_string(settings, "key_color_type", "green");
	// Pure green, the same colour as the default type, so switching to "custom" starts from the
	// familiar key.
	kiv_data_set_default_int(settings, "key_color", 0x00FF00);
	// In thousandths, like the sliders: the chroma key starts at 0.4 similarity and 0.08
	// smoothness, the colour key at 0.08 and 0.05.
	kiv_data_set_default_int(settings, "similarity", family == KEY_CHROMA ? 400 : 80);
	kiv_data_set_default_int(settings, "smoothness", family == KEY_CHROMA ? 80 : 50);
	if (family == KEY_CHROMA)
		kiv_data_set_default_int(settings, "spill", 100);
	// Full opacity in both cases, written in the type key_update reads back: integer 100 for
	// version 1, floating-point 1.0 for version 2.
	if (version == 1)
		kiv_data_set_default_int(settings, "opacity", 100);
	else
		kiv_data_set_default_double(settings, "opacity", 1.0);
	kiv_data_set_default_double(settings, "contrast", 0.0);
	kiv_data_set_default_double(settings, "brightness", 0.0);
	kiv_data_set_default_double(settings, "gamma", 0.0);
}

// As with creation, the defaults callback gets only the settings, so one wrapper per record names
// the family and version. A wrapper paired with the wrong version would store opacity on the other
// scale.
void chroma_key_defaults_v1(kiv_data_t *settings)
{
	key_defaults(settings, KEY_CHROMA, 1);
}
void chroma_key_defaults_v2(kiv_data_t *settings)
{
	key_defaults(settings, KEY_CHROMA, 2);
}
void color_key_defaults_v1(kiv_data_t *settings)
{
	key_defaults(settings, KEY_COLOR, 1);
}
void color_key_defaults_v2(kiv_data_t *settings)
{
	key_defaults(settings, KEY_COLOR, 2);
}

/* ---- luma key ---- */

struct luma_state {
	kiv_source_t *source;
	// Used only to choose how the pass ends; both versions share the same settings, parameters and
	// begin call.
	int version;
	gs_effect_t *effect;
	gs_eparam_t *param_max, *param_min, *param_max_smooth, *param_min_smooth;
	float luma_max, luma_min, luma_max_smooth, luma_min_smooth;
};

const char *luma_key_name(void *)
{
	return plugin_text("LumaKeyFilter");
}

void luma_update(void *data, kiv_data_t *settings)
{
	luma_state *s = static_cast<luma_state *>(data);
	// The four values already lie between 0 and 1 and go to the shader unscaled, unlike the
	// thousandths used by the other two keys.
	s->luma_max = (float)kiv_data_get_double(settings, "luma_max");
	s->luma_max_smooth = (float)kiv_data_get_double(settings, "luma_max_smooth");
	s->luma_min = (float)kiv_data_get_double(settings, "luma_min");
	s->luma_min_smooth = (float)kiv_data_get_double(settings, "luma_min_smooth");
}

void *luma_create(kiv_data_t *settings, kiv_source_t *source, int version, const char *file)
{
	luma_state *s = static_cast<luma_state *>(bzalloc(sizeof(luma_state)));
	s->source = source;
	s->version = version;
	s->effect = plugin_load_effect(file);
	// As in key_create, a failed load frees the block and yields null, so a live instance has its
	// effect.
	if (!s->effect) {
		bfree(s);
		return nullptr;
	}
	s->param_max = gs_effect_get_param_by_name(s->effect, "lumaMax");
	s->param_min = gs_effect_get_param_by_name(s->effect, "lumaMin");
	s->param_max_smooth = gs_effect_get_param_by_name(s->effect, "lumaMaxSmooth");
	s->param_min_smooth = gs_effect_get_param_by_name(s->effect, "lumaMinSmooth");
	// Fills the thresholds before the instance is returned; without it the first render would use
	// a maximum of 0.
	luma_update(s, settings);
	return s;
}

void *luma_create_v1(kiv_data_t *settings, kiv_source_t *source)
{
	// Both versions differ in the effect file and in the version number that luma_render uses to
	// end the pass; the two must be changed together.
	return luma_create(settings, source, 1, "luma_key_filter.effect");
}
void *luma_create_v2(kiv_data_t *settings, kiv_source_t *source)
{
	return luma_create(settings, source, 2, "luma_key_filter_v2.effect");
}

void luma_destroy(void *data)
{
	luma_state *s = static_cast<luma_state *>(data);
	plugin_destroy_effect(s->effect);
	bfree(s);
}

void luma_render(void *data, gs_effect_t *)
{
	luma_state *s = static_cast<luma_state *>(data);
	// Version 1 also goes through the SDR-only pass here, unlike the other keys. A false return
	// leaves no pass open, so the function must not reach the end calls.
	if (!filter_pass_begin_sdr_only(s->source))
		return;
	gs_effect_set_float(s->param_max, s->luma_max);
	gs_effect_set_float(s->param_min, s->luma_min);
	gs_effect_set_float(s->param_max_smooth, s->luma_max_smooth);
	gs_effect_set_float(s->param_min_smooth, s->luma_min_smooth);
	// The ordinary end for version 1, the premultiplied one for version 2, as in key_render.
	if (s->version == 1)
		kiv_source_process_filter_end(s->source, s->effect, 0, 0);
	else
		filter_pass_end_premultiplied(s->source, s->effect, 0, 0, nullptr);
}

gs_color_space luma_color_space(void *data, size_t, const gs_color_space *)
{
	return filter_sdr_only_space(static_cast<luma_state *>(data)->source);
}

kiv_properties_t *luma_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	// Shown for both versions, since both are drawn through the SDR-only pass.
	filter_add_sdr_only_info(props);
	kiv_properties_add_float_slider(props, "luma_max", plugin_text("Luma.LumaMax"), 0.0, 1.0, 0.0001);
	kiv_properties_add_float_slider(props, "luma_max_smooth", plugin_text("Luma.LumaMaxSmooth"), 0.0, 1.0, 0.0001);
	kiv_properties_add_float_slider(props, "luma_min", plugin_text("Luma.LumaMin"), 0.0, 1.0, 0.0001);
	kiv_properties_add_float_slider(props, "luma_min_smooth", plugin_text("Luma.LumaMinSmooth"), 0.0, 1.0, 0.0001);
	return props;
}

void luma_defaults(kiv_data_t *settings)
{
	// The defaults span the whole slider range, 0 to 1, with both smoothing values at 0.
	kiv_data_set_default_double(settings, "luma_max", 1.0);
	kiv_data_set_default_double(settings, "luma_max_smooth", 0.0);
	kiv_data_set_default_double(settings, "luma_min", 0.0);
	kiv_data_set_default_double(settings, "luma_min_smooth", 0.0);
}

} // namespace

// Both colour key records use the same id and are told apart by the version field, which is left
// at zero here; the 1 kept in key_state is set separately by the create wrapper. This record also
// reports no colour space of its own.
const kiv_source_info color_key_filter_info = {
	.id = "color_key_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CAP_DISABLED,
	.get_name = color_key_name,
	.create = color_key_create_v1,
	.destroy = key_destroy,
	.get_defaults = color_key_defaults_v1,
	.get_properties = color_key_properties_v1,
	.update = key_update,
	.video_render = key_render,
};

// Every version-specific callback here must be the v2 one: creation, defaults and properties have
// to agree on the opacity scale. Update, render and destroy are shared and look at the version
// stored in the instance.
const kiv_source_info color_key_filter_v2_info = {
	.id = "color_key_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_SRGB,
	.get_name = color_key_name,
	.create = color_key_create_v2,
	.destroy = key_destroy,
	.get_defaults = color_key_defaults_v2,
	.get_properties = color_key_properties_v2,
	.update = key_update,
	.video_render = key_render,
	.version = 2,
	.video_get_color_space = key_color_space,
};

// Destroy, update and render are the very functions the colour key uses; the family stored by the
// create wrapper makes them act as a chroma key.
const kiv_source_info chroma_key_filter_info = {
	.id = "chroma_key_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CAP_DISABLED,
	.get_name = chroma_key_name,
	.create = chroma_key_create_v1,
	.destroy = key_destroy,
	.get_defaults = chroma_key_defaults_v1,
	.get_properties = chroma_key_properties_v1,
	.update = key_update,
	.video_render = key_render,
};

// Shares its id with the record above and is distinguished by version 2. Unlike that record it
// declares sRGB handling and answers colour space queries.
const kiv_source_info chroma_key_filter_v2_info = {
	.id = "chroma_key_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_SRGB,
	.get_name = chroma_key_name,
	.create = chroma_key_create_v2,
	.destroy = key_destroy,
	.get_defaults = chroma_key_defaults_v2,
	.get_properties = chroma_key_properties_v2,
	.update = key_update,
	.video_render = key_render,
	.version = 2,
	.video_get_color_space = key_color_space,
};

// Defaults, properties and update are common to both luma records, so settings have the same keys
// and scales in either version.
const kiv_source_info luma_key_filter_info = {
	.id = "luma_key_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CAP_DISABLED,
	.get_name = luma_key_name,
	.create = luma_create_v1,
	.destroy = luma_destroy,
	.get_defaults = luma_defaults,
	.get_properties = luma_properties,
	.update = luma_update,
	.video_render = luma_render,
};

// Differs from the first luma record in its create wrapper, its flags, the version number and the
// colour space callback.
const kiv_source_info luma_key_filter_v2_info = {
	.id = "luma_key_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_SRGB,
	.get_name = luma_key_name,
	.create = luma_create_v2,
	.destroy = luma_destroy,
	.get_defaults = luma_defaults,
	.get_properties = luma_properties,
	.update = luma_update,
	.video_render = luma_render,
	.version = 2,
	.video_get_color_space = luma_color_space,
};
