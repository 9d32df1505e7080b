// mask_filter (version 1) and mask_filter_v2: combine the target's picture with an image
// file, as a colour or alpha mask or blended by multiplication, addition or subtraction.
// The blend is the effect file the settings name. The image is reloaded when its file
// changes on disk, and animated GIF images play.

#include <sys/stat.h>

#include <string>

#include "foundation/bmem.h"
#include "foundation/os-file.h"
#include "graphics/graphics.h"
#include "graphics/image-file.h"
#include "plugin-support.h"
#include "video-filter.h"
#include "cube-lut.h"
#include "video-math.h"

namespace {

// Allocated with bzalloc and released with bfree, so no constructor or destructor runs: members
// have to be plain C types for which zero bytes are a usable start. target is borrowed from
// image.texture and not freed on its own; image_path, image and effect are owned and released in
// mask_destroy.
struct mask_state {
	uint64_t last_time;
	kiv_source_t *source;
	gs_effect_t *effect;
	char *image_path;
	int64_t image_file_timestamp;
	float update_time_elapsed;
	gs_texture_t *target;
	gs_image_file_t image;
	struct vec4 color;
	bool lock_aspect;
	int version;
};

const char *mask_name(void *)
{
	return plugin_text("MaskFilter");
}

int64_t file_time(const char *path)
{
	// -1 stands for a file that stat cannot reach, so both removing the image and putting it back
	// count as a change in mask_tick.
	struct stat st = {};
	return os_stat(path, &st) == 0 ? (int64_t)st.st_mtime : -1;
}

void reload_image(mask_state *s)
{
	kiv_enter_graphics();
	gs_image_file_free(&s->image);
	kiv_leave_graphics();
	// The texture went away with the image, so the pointer is cleared even when no path follows;
	// mask_render then skips the filter.
	s->target = nullptr;
	if (s->image_path && *s->image_path) {
		// Taken before the image is loaded, so a write during the load that moves the file's time
		// is noticed at the next check. A failed load keeps the time as well and is not repeated
		// by mask_tick until the time changes.
		s->image_file_timestamp = file_time(s->image_path);
		gs_image_file_init(&s->image, s->image_path);
		s->update_time_elapsed = 0.0f;
		kiv_enter_graphics();
		gs_image_file_init_texture(&s->image);
		kiv_leave_graphics();
		s->target = s->image.texture;
		if (!s->target)
			blog(LOG_WARNING, "[mask: '%s'] image '%s' could not be loaded: the source is drawn unmasked",
			     kiv_source_get_name(s->source), s->image_path);
	}
}

void mask_update(void *data, kiv_data_t *settings)
{
	mask_state *s = static_cast<mask_state *>(data);
	// Both versions use the same key with different types: version 1 stores a whole percentage,
	// version 2 a fraction, so 50 and 0.5 both give 0.5.
	const float opacity = s->version == 1 ? (float)kiv_data_get_int(settings, "opacity") * 0.01f
					      : (float)kiv_data_get_double(settings, "opacity");
	bfree(s->image_path);
	s->image_path = bstrdup(kiv_data_get_string(settings, "image_path"));

	const uint32_t color = (uint32_t)kiv_data_get_int(settings, "color");
	// Red sits in the lowest byte: 0x0000ff gives 1, 0, 0.
	float rgb[3] = {(float)(color & 0xff) / 255.0f, (float)((color >> 8) & 0xff) / 255.0f,
			(float)((color >> 16) & 0xff) / 255.0f};
	// Version 2 hands the shader linear colour, version 1 the stored values as they are. Opacity
	// is not converted in either.
	if (s->version == 2)
		for (float &c : rgb)
			c = srgb_to_linear(c);
	vec4_set(&s->color, rgb[0], rgb[1], rgb[2], opacity);

	reload_image(s);
	s->lock_aspect = !kiv_data_get_bool(settings, "stretch");

	const char *type = kiv_data_get_string(settings, "type");
	// type is the effect's file name, and the file is loaded anew on each update, whichever
	// setting changed. While effect is null, mask_render passes the source on.
	plugin_destroy_effect(s->effect);
	s->effect = plugin_load_effect(type);
}

void *mask_create(kiv_data_t *settings, kiv_source_t *source, int version)
{
	mask_state *s = static_cast<mask_state *>(bzalloc(sizeof(mask_state)));
	s->source = source;
	// Has to be set before the update below, because mask_update picks the opacity type and the
	// colour conversion by it.
	s->version = version;
	kiv_source_update(source, settings);
	return s;
}

void *mask_create_v1(kiv_data_t *settings, kiv_source_t *source)
{
	return mask_create(settings, source, 1);
}

void *mask_create_v2(kiv_data_t *settings, kiv_source_t *source)
{
	return mask_create(settings, source, 2);
}

void mask_destroy(void *data)
{
	mask_state *s = static_cast<mask_state *>(data);
	bfree(s->image_path);
	plugin_destroy_effect(s->effect);
	// The image holds a texture, so it is freed inside the graphics section, as in reload_image.
	kiv_enter_graphics();
	gs_image_file_free(&s->image);
	kiv_leave_graphics();
	bfree(s);
}

void mask_tick(void *data, float seconds)
{
	mask_state *s = static_cast<mask_state *>(data);
	s->update_time_elapsed += seconds;
	// Ticks are summed so that the file time is looked up about once a second, at 60 frames per
	// second after some 60 calls, and not on each frame.
	if (s->update_time_elapsed >= 1.0f) {
		const int64_t t = s->image_path ? file_time(s->image_path) : -1;
		s->update_time_elapsed = 0.0f;
		if (t != s->image_file_timestamp)
			reload_image(s);
	}
	if (s->image.is_animated_gif) {
		const uint64_t now = kiv_get_video_frame_time();
		// Zero marks the first animated tick, which therefore advances the GIF by 0 and not by the
		// whole clock value.
		if (!s->last_time)
			s->last_time = now;
		gs_image_file_tick(&s->image, now - s->last_time);
		kiv_enter_graphics();
		gs_image_file_update_texture(&s->image);
		kiv_leave_graphics();
		s->last_time = now;
	}
}

void mask_render(void *data, gs_effect_t *)
{
	mask_state *s = static_cast<mask_state *>(data);
	kiv_source_t *target = kiv_filter_get_target(s->source);
	// Without a target, a loaded image or an effect there is nothing to blend, and a target in the
	// extended range space is left alone as well: the source passes through unchanged.
	if (!target || !s->target || !s->effect || filter_target_space(s->source) == GS_CSPACE_709_EXTENDED) {
		kiv_source_skip_video_filter(s->source);
		return;
	}
	struct vec2 mul_val, add_val;
	// Scale 1 and offset 0 stretch the image over the whole target. With lock_aspect set, mask_fit
	// works out both values from the two sizes.
	vec2_set(&mul_val, 1.0f, 1.0f);
	vec2_zero(&add_val);
	if (s->lock_aspect) {
		mask_fit(kiv_source_get_base_width(target), kiv_source_get_base_height(target),
			 gs_texture_get_width(s->target), gs_texture_get_height(s->target), &mul_val, &add_val);
	}
	// Once this returns true, filter_pass_end_premultiplied has to follow, so no early return
	// belongs between the two calls.
	if (!filter_pass_begin_sdr_only(s->source))
		return;
	gs_effect_t *e = s->effect;
	gs_effect_set_texture_srgb(gs_effect_get_param_by_name(e, "target"), s->target);
	gs_effect_set_vec4(gs_effect_get_param_by_name(e, "color"), &s->color);
	gs_effect_set_vec2(gs_effect_get_param_by_name(e, "mul_val"), &mul_val);
	gs_effect_set_vec2(gs_effect_get_param_by_name(e, "add_val"), &add_val);
	filter_pass_end_premultiplied(s->source, e, 0, 0, nullptr);
}

gs_color_space mask_color_space(void *data, size_t, const gs_color_space *)
{
	return filter_sdr_only_space(static_cast<mask_state *>(data)->source);
}

kiv_properties_t *mask_properties(int version)
{
	kiv_properties_t *props = kiv_properties_create();
	filter_add_sdr_only_info(props);
	kiv_property_t *p = kiv_properties_add_list(props, "type", plugin_text("Type"), KIV_COMBO_TYPE_LIST,
						    KIV_COMBO_FORMAT_STRING);
	// The second string is what the settings store and what mask_update loads, so renaming an
	// effect file breaks saved settings. mask_render sets target, color, mul_val and add_val on
	// whichever effect is chosen.
	const char *const types[][2] = {{"MaskBlendType.MaskColor", "mask_color_filter.effect"},
					{"MaskBlendType.MaskAlpha", "mask_alpha_filter.effect"},
					{"MaskBlendType.BlendMultiply", "blend_mul_filter.effect"},
					{"MaskBlendType.BlendAddition", "blend_add_filter.effect"},
					{"MaskBlendType.BlendSubtraction", "blend_sub_filter.effect"}};
	for (const auto &t : types)
		kiv_property_list_add_string(p, plugin_text(t[0]), t[1]);
	std::string filter = std::string(plugin_text("BrowsePath.Images")) +
			     " (*.bmp *.jpg *.jpeg *.tga *.gif *.png);;" + plugin_text("BrowsePath.AllFiles") + " (*.*)";
	kiv_properties_add_path(props, "image_path", plugin_text("Path"), KIV_PATH_FILE, filter.c_str(), nullptr);
	kiv_properties_add_color(props, "color", plugin_text("Color"));
	if (version == 1)
		kiv_properties_add_int_slider(props, "opacity", plugin_text("Opacity"), 0, 100, 1);
	else
		kiv_properties_add_float_slider(props, "opacity", plugin_text("Opacity"), 0.0, 1.0, 0.0001);
	kiv_properties_add_bool(props, "stretch", plugin_text("StretchImage"));
	return props;
}

kiv_properties_t *mask_properties_v1(void *)
{
	return mask_properties(1);
}

kiv_properties_t *mask_properties_v2(void *)
{
	return mask_properties(2);
}

void mask_defaults(kiv_data_t *settings)
{
	kiv_data_set_default_string(settings, "type", "mask_color_filter.effect");
	kiv_data_set_default_int(settings, "color", 0xffffff);
	// Off here means lock_aspect is on. The opacity default is left to the two version functions
	// because its type differs; 100 and 1.0 both end up as an alpha of 1.
	kiv_data_set_default_bool(settings, "stretch", false);
}

void mask_defaults_v1(kiv_data_t *settings)
{
	mask_defaults(settings);
	kiv_data_set_default_int(settings, "opacity", 100);
}

void mask_defaults_v2(kiv_data_t *settings)
{
	mask_defaults(settings);
	kiv_data_set_default_double(settings, "opacity", 1.0);
}

} // namespace

const kiv_source_info mask_filter_info = {
	.id = "mask_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_CAP_DISABLED,
	.get_name = mask_name,
	.create = mask_create_v1,
	.destroy = mask_destroy,
	.get_defaults = mask_defaults_v1,
	.get_properties = mask_properties_v1,
	.update = mask_update,
	.video_tick = mask_tick,
	.video_render = mask_render,
};

// Shares its id with mask_filter_info, and version tells the two apart. The create, defaults and
// properties callbacks have to belong to the same version, or opacity would be read as the wrong
// type.
const kiv_source_info mask_filter_v2_info = {
	.id = "mask_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_SRGB,
	.get_name = mask_name,
	.create = mask_create_v2,
	.destroy = mask_destroy,
	.get_defaults = mask_defaults_v2,
	.get_properties = mask_properties_v2,
	.update = mask_update,
	.video_tick = mask_tick,
	.video_render = mask_render,
	.version = 2,
	.video_get_color_space = mask_color_space,
};
