// clut_filter: maps every pixel through a colour lookup table read from a .cube file (1D
// or 3D, optional input domain) or from an image of 64x64 tiles holding a 64^3 table.
// Without a usable table the target is drawn unchanged.

#include <string.h>
#include <strings.h>

#include "cube-lut.h"
#include "foundation/bmem.h"
#include "foundation/dstr.h"
#include "graphics/graphics.h"
#include "graphics/image-file.h"
#include "plugin-support.h"
#include "video-filter.h"
#include "video-math.h"

namespace {

// Turns the chosen file into a GPU lookup texture and draws the filter's target through it.
// clut_update does the loading: it drops the old table, reads a cube or an image, builds the
// texture, and picks the technique and the scale and offset that go with it. clut_render only
// reads that state, and passes the picture through while the texture or the effect is null. The
// state starts zeroed, so this also holds before the first update.
struct clut_state {
	kiv_source_t *source;
	gs_effect_t *effect;
	gs_texture_t *target;
	// After an update at most one of image and cube holds a table, depending on the path's
	// extension.
	gs_image_file_t image;
	cube_lut cube;
	// Owned copy of the path, replaced on each update and freed in clut_destroy.
	char *file;
	float clut_amount;
	struct vec4 clut_scale, clut_offset;
	struct vec3 domain_min, domain_max;
	// Names the effect parameter that target is bound to, so it must match the texture's
	// dimensions: "clut_3d" for a volume, "clut_1d" for a single row.
	const char *clut_texture_name;
	const char *tech_name;
};

const char *clut_name(void *)
{
	return plugin_text("ColorGradeFilter");
}

// Looks at the last dot only and ignores case, so "look.v2.CUBE" matches. A path without a dot
// does not, and is then loaded as an image.
bool has_cube_extension(const char *path)
{
	const char *dot = strrchr(path, '.');
	return dot && strcasecmp(dot, ".cube") == 0;
}

// Runs at the start of each update and on destruction. It enters the graphics context itself,
// which the image and texture need. clut_update relies on cube.data being null afterwards when no
// new cube is read.
void free_table(clut_state *s)
{
	cube_lut_free(&s->cube);
	kiv_enter_graphics();
	gs_image_file_free(&s->image);
	gs_texture_destroy(s->target);
	s->target = nullptr;
	kiv_leave_graphics();
}

// The image's 64x64 tiles as a 64^3 volume texture, or null.
gs_texture_t *image_volume(const gs_image_file_t *image)
{
	if (!image->loaded || !image->texture_data)
		return nullptr;
	// Null means the image cannot serve as a 64^3 table. Otherwise the buffer belongs to this
	// function, which frees it once the texture has been created.
	uint8_t *volume = clut_image_to_volume(image->format, image->cx, image->cy, image->texture_data);
	if (!volume)
		return nullptr;
	const uint8_t *planes[] = {volume};
	gs_texture_t *texture = gs_voltexture_create(64, 64, 64, image->format, 1, planes, 0);
	bfree(volume);
	return texture;
}

void clut_update(void *data, kiv_data_t *settings)
{
	clut_state *s = static_cast<clut_state *>(data);
	const char *path = kiv_data_get_string(settings, "image_path");
	// An empty path counts as no path: no table is loaded and the target stays null.
	if (path && !*path)
		path = nullptr;
	bfree(s->file);
	s->file = path ? bstrdup(path) : nullptr;
	free_table(s);

	s->clut_texture_name = "clut_3d";
	s->tech_name = "Draw3D";
	s->clut_amount = (float)kiv_data_get_double(settings, "clut_amount");
	bool is_3d = true;
	bool from_image = false;
	float domain_min[3] = {0, 0, 0}, domain_max[3] = {1, 1, 1};
	if (path) {
		if (has_cube_extension(path)) {
			// If reading fails, the 3D and 0 to 1 domain defaults stay in place, no texture is
			// made below, and the filter passes the picture through.
			if (cube_lut_read(path, &s->cube)) {
				is_3d = s->cube.is_3d;
				memcpy(domain_min, s->cube.domain_min, sizeof(domain_min));
				memcpy(domain_max, s->cube.domain_max, sizeof(domain_max));
			}
		} else {
			gs_image_file_init(&s->image, path);
			from_image = true;
		}
		if (!is_3d)
			s->clut_texture_name = "clut_1d";
		s->tech_name = clut_technique(is_3d, domain_min, domain_max, s->clut_amount,
					      kiv_data_get_bool(settings, "passthrough_alpha"));
	}
	vec3_set(&s->domain_min, domain_min[0], domain_min[1], domain_min[2]);
	vec3_set(&s->domain_max, domain_max[0], domain_max[1], domain_max[2]);

	kiv_enter_graphics();
	if (from_image) {
		s->target = image_volume(&s->image);
		if (path && !s->target)
			blog(LOG_WARNING, "[colour grade: '%s'] '%s' is not a 64x64x64 table image",
			     kiv_source_get_name(s->source), path);
		// These are 63/64 and 0.5/64, which map colours onto texel centres of a 64-wide table: 0
		// goes to 0.0078125, the centre of the first texel, and 1 to 0.9921875, the centre of the
		// last. Without them the ends of the range would fall on the texture's edges.
		vec4_set(&s->clut_scale, 0.984375f, 0.984375f, 0.984375f, 0.0f);
		vec4_set(&s->clut_offset, 0.0078125f, 0.0078125f, 0.0078125f, 0.0f);
	} else if (s->cube.data) {
		const uint32_t n = s->cube.width;
		const uint8_t *planes[] = {reinterpret_cast<const uint8_t *>(s->cube.data)};
		// A 3D cube becomes an n by n by n volume and a 1D table an n by 1 texture, both with four
		// half floats per texel.
		s->target = s->cube.is_3d ? gs_voltexture_create(n, n, n, GS_FMT_RGBA16F, 1, planes, 0)
					  : gs_texture_create(n, 1, GS_FMT_RGBA16F, 1, planes, 0);
		float scale[3], offset[3];
		// Here the mapping depends on the file's input domain as well as the table size, so it is
		// computed for each cube.
		clut_domain_transform(domain_min, domain_max, n, scale, offset);
		vec4_set(&s->clut_scale, scale[0], scale[1], scale[2], 0.0f);
		vec4_set(&s->clut_offset, offset[0], offset[1], offset[2], 0.0f);
	}
	kiv_leave_graphics();

	// clut_create loads no effect, so the first load happens here, and later updates replace the
	// old one.
	plugin_destroy_effect(s->effect);
	s->effect = plugin_load_effect("color_grade_filter.effect");
}

void *clut_create(kiv_data_t *settings, kiv_source_t *source)
{
	clut_state *s = static_cast<clut_state *>(bzalloc(sizeof(clut_state)));
	s->source = source;
	// Settings go through the engine's update path instead of being read here.
	kiv_source_update(source, settings);
	return s;
}

void clut_destroy(void *data)
{
	clut_state *s = static_cast<clut_state *>(data);
	plugin_destroy_effect(s->effect);
	free_table(s);
	bfree(s->file);
	bfree(s);
}

void clut_render(void *data, gs_effect_t *)
{
	clut_state *s = static_cast<clut_state *>(data);
	// A missing table or effect is a normal state, for instance with no file chosen, and the
	// picture then passes unfiltered.
	if (!kiv_filter_get_target(s->source) || !s->target || !s->effect) {
		kiv_source_skip_video_filter(s->source);
		return;
	}
	// On false, the parameters and the closing call are skipped together.
	if (!filter_pass_begin_sdr_only(s->source))
		return;
	gs_effect_t *e = s->effect;
	// The parameters must be set before filter_pass_end_premultiplied, which draws with them.
	gs_effect_set_texture_srgb(gs_effect_get_param_by_name(e, s->clut_texture_name), s->target);
	gs_effect_set_float(gs_effect_get_param_by_name(e, "clut_amount"), s->clut_amount);
	gs_effect_set_vec4(gs_effect_get_param_by_name(e, "clut_scale"), &s->clut_scale);
	gs_effect_set_vec4(gs_effect_get_param_by_name(e, "clut_offset"), &s->clut_offset);
	gs_effect_set_vec3(gs_effect_get_param_by_name(e, "domain_min"), &s->domain_min);
	gs_effect_set_vec3(gs_effect_get_param_by_name(e, "domain_max"), &s->domain_max);
	filter_pass_end_premultiplied(s->source, e, 0, 0, s->tech_name);
}

gs_color_space clut_color_space(void *data, size_t, const gs_color_space *)
{
	return filter_sdr_only_space(static_cast<clut_state *>(data)->source);
}

kiv_properties_t *clut_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	filter_add_sdr_only_info(props);
	struct dstr folder = {};
	char *luts = kiv_find_module_file(plugin_module(), "LUTs");
	if (luts) {
		dstr_copy(&folder, luts);
		// A folder such as "C:\x\LUTs" becomes "C:/x/LUTs/". When no folder is found, folder.array
		// stays null.
		dstr_replace(&folder, "\\", "/");
		if (!dstr_is_empty(&folder) && folder.array[folder.len - 1] != '/')
			dstr_cat_ch(&folder, '/');
		bfree(luts);
	}
	kiv_properties_add_path(props, "image_path", plugin_text("Path"), KIV_PATH_FILE, "PNG/Cube (*.cube *.png)",
				folder.array);
	// Freed only after the property has been added, since that call reads the string.
	dstr_free(&folder);
	kiv_properties_add_float_slider(props, "clut_amount", plugin_text("Amount"), 0.0, 1.0, 0.0001);
	kiv_properties_add_bool(props, "passthrough_alpha", plugin_text("PassthroughAlpha"));
	return props;
}

void clut_defaults(kiv_data_t *settings)
{
	// A new filter starts at the top of the slider's 0 to 1 range.
	kiv_data_set_default_double(settings, "clut_amount", 1.0);
	kiv_data_set_default_bool(settings, "passthrough_alpha", false);
}

} // namespace

// There is no tick callback, so the table and amount change only through clut_update.
const kiv_source_info clut_filter_info = {
	.id = "clut_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_SRGB,
	.get_name = clut_name,
	.create = clut_create,
	.destroy = clut_destroy,
	.get_defaults = clut_defaults,
	.get_properties = clut_properties,
	.update = clut_update,
	.video_render = clut_render,
	.video_get_color_space = clut_color_space,
};
