// Scene item transforms and drawing: relative units, the box and draw matrices, bounds
// fitting with cropping to bounds, group space, group fitting, and drawing an item directly
// or through its own texture with a scale filter and a blending mode.

#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"
#include "objects/kiv-source-video-internal.h"

#include <math.h>
#include <string.h>

#include "foundation/base.h"
#include "graphics/axisang.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "graphics/math-defs.h"

namespace {

// Gives 0 by 0 if there is no core, no main canvas or no mix on it.
void main_canvas_size(uint32_t *cx, uint32_t *cy)
{
	struct kiv_canvas *canvas = kiv ? kiv->data.main_canvas : nullptr;
	const bool has_mix = canvas && canvas->mix;
	*cx = has_mix ? canvas->ovi.base_width : 0;
	*cy = has_mix ? canvas->ovi.base_height : 0;
}

// Returns false and leaves the outputs untouched if the source is null or has no canvas, which
// lets callers fall back to main_canvas_size. The canvas reference is released after the size has
// been copied.
bool canvas_size_of(kiv_source_t *source, uint32_t *cx, uint32_t *cy)
{
	kiv_canvas_t *canvas = source ? kiv_source_get_canvas(source) : nullptr;
	if (!canvas)
		return false;
	*cx = canvas->ovi.base_width;
	*cy = canvas->ovi.base_height;
	kiv_canvas_release(canvas);
	return true;
}

// The reference size of relative units for an item: its scene's size, for an item inside a
// group the size of the group's canvas.
void item_dimensions(const struct kiv_scene_item *item, float *w, float *h)
{
	uint32_t cx = 0, cy = 0;
	// For a group, the group's own cx and cy are not used, because kiv_sceneitem_group_fit
	// rewrites them. Relative values measured against them would change meaning with every fit.
	const struct kiv_scene *scene = item->parent;
	if (!scene)
		main_canvas_size(&cx, &cy);
	else if (scene->is_group) {
		if (!canvas_size_of(scene->source, &cx, &cy))
			main_canvas_size(&cx, &cy);
	} else
		kiv_scene_dimensions(scene, &cx, &cy);
	*w = (float)cx;
	*h = (float)cy;
}

bool in_group(const struct kiv_scene_item *item)
{
	return item->parent && item->parent->is_group;
}

// Rounds to the nearest half: 10.3 becomes floor(21.1) / 2 = 10.5, and 10.2 becomes floor(20.9) /
// 2 = 10.
float round_half_pixel(float v)
{
	return floorf(2.0f * v + 0.5f) / 2.0f;
}

// Groups and their children keep their fractions, since group fitting shifts children by amounts
// that need not be whole or half pixels.
void round_pixels(const struct kiv_scene_item *item, struct vec2 *v)
{
	if (item->is_group || in_group(item))
		return;
	v->x = round_half_pixel(v->x);
	v->y = round_half_pixel(v->y);
}

// Adds the distance from the top left corner to the aligned point of a cx by cy box: nothing for
// left or top, the full size for right or bottom, half otherwise. The half is an integer division,
// so 101 gives 50.
void add_alignment(struct vec2 *v, uint32_t align, int cx, int cy)
{
	if (align & KIV_ALIGN_RIGHT)
		v->x += (float)cx;
	else if (!(align & KIV_ALIGN_LEFT))
		v->x += (float)(cx / 2);
	if (align & KIV_ALIGN_BOTTOM)
		v->y += (float)cy;
	else if (!(align & KIV_ALIGN_TOP))
		v->y += (float)(cy / 2);
}

// Gives the size left after the user's crop and the bounds crop. With a width of 100, crops of 30
// and 20 leave 50, crops of 60 and 60 exceed the width and give 2, and crops of 60 and 40 give 0,
// for which kiv_sceneitem_render does not fill the texture.
void calc_cx_cy(const struct kiv_scene_item *item, uint32_t width, uint32_t height, uint32_t *cx, uint32_t *cy)
{
	const struct kiv_sceneitem_crop &c = item->crop, &b = item->bounds_crop;
	const uint64_t crop_x = (uint64_t)(c.left + c.right) + (uint64_t)(b.left + b.right);
	const uint64_t crop_y = (uint64_t)(c.top + c.bottom) + (uint64_t)(b.top + b.bottom);
	*cx = crop_x > width ? 2 : width - (uint32_t)crop_x;
	*cy = crop_y > height ? 2 : height - (uint32_t)crop_y;
}

// Puts the sign of the second value on the size of the first, so a mirrored item stays mirrored
// when its scale is computed anew. Zero counts as positive.
float signed_like(float value, float sign_of)
{
	return sign_of < 0.0f ? -fabsf(value) : fabsf(value);
}

// Turns the overflow of one axis into a crop. d is the negative space left in the bounds, s the
// scale, o the origin and n the signed drawn length. Dividing by the scale gives source pixels: d
// = -100 at scale 0.5 is 200, cropped as 100 and 100 if centred or 0 and 200 if aligned to the
// leading edge.
void crop_to_bounds_axis(struct kiv_scene_item *item, bool x_axis, float d, float s, float *o, float n)
{
	// Keeps the alignment bits of this axis. Zero means centred.
	const uint32_t a = item->bounds_align & (x_axis ? 0x3u : 0xCu);
	const uint32_t lead = x_axis ? KIV_ALIGN_LEFT : KIV_ALIGN_TOP;
	const uint32_t trail = x_axis ? KIV_ALIGN_RIGHT : KIV_ALIGN_BOTTOM;
	const float overdraw = fabsf(d / s);
	float t = overdraw / 2.0f;
	if (a & lead)
		t = 0.0f;
	else if (a & trail)
		t = overdraw;
	float r = overdraw - t;
	// A mirrored axis shows the source's trailing edge first, so the two crops trade places. In
	// the three alignments the origin becomes the whole overflow. With bounds of 1600 and a length
	// of -1700 that is 100, and fit_to_bounds then adds -1700 and gets -1600, the mirrored length
	// that remains visible.
	if (n < 0.0f) {
		const float swap = t;
		t = r;
		r = swap;
		if (a == 0)
			*o = 2.0f * *o;
		else if (a & lead)
			*o = *o - d;
	} else {
		*o = 0.0f;
	}
	if (x_axis) {
		// calc_cx_cy subtracts these when the texture is sized, and kiv_sceneitem_render shifts
		// the content by the leading one.
		item->bounds_crop.left = (int)roundf(t);
		item->bounds_crop.right = (int)roundf(r);
	} else {
		item->bounds_crop.top = (int)roundf(t);
		item->bounds_crop.bottom = (int)roundf(r);
	}
}

// Changes the scale in place according to the bounds type, then moves the origin so that the
// content sits in the box as bounds_align asks. The size handed back is the box and not the
// content, so the item's own alignment works on the box.
void fit_to_bounds(struct kiv_scene_item *item, uint32_t cx, uint32_t cy, struct vec2 *scale, struct vec2 *origin,
		   int *out_cx, int *out_cy)
{
	struct vec2 b;
	kiv_sceneitem_get_bounds(item, &b);
	const float w = fabsf(scale->x) * (float)cx, h = fabsf(scale->y) * (float)cy;
	// True if the content is wider in proportion than the box. For 1920 by 1080 in 1000 by 1000,
	// 1.78 is above 1: the inner fit uses 1000 / 1920 and gives about 1000 by 563, while the outer
	// fit uses 1000 / 1080 and gives about 1778 by 1000.
	const bool use_width = w / h > b.x / b.y;
	const float mx = b.x / w, my = b.y / h;

	switch (item->bounds_type) {
	case KIV_BOUNDS_STRETCH:
		scale->x = signed_like(b.x / (float)cx, scale->x);
		scale->y = signed_like(b.y / (float)cy, scale->y);
		break;
	case KIV_BOUNDS_SCALE_INNER:
		vec2_mulf(scale, scale, use_width ? mx : my);
		break;
	case KIV_BOUNDS_SCALE_OUTER:
		vec2_mulf(scale, scale, use_width ? my : mx);
		break;
	case KIV_BOUNDS_SCALE_TO_WIDTH:
		vec2_mulf(scale, scale, mx);
		break;
	case KIV_BOUNDS_SCALE_TO_HEIGHT:
		vec2_mulf(scale, scale, my);
		break;
	// Shrinks content that exceeds the box on either axis and leaves smaller content at its own
	// scale.
	case KIV_BOUNDS_MAX_ONLY:
		if (b.x < w || b.y < h)
			vec2_mulf(scale, scale, use_width ? mx : my);
		break;
	default:
		break;
	}

	const float width = (float)cx * scale->x, height = (float)cy * scale->y;
	*out_cx = (int)b.x;
	*out_cy = (int)b.y;
	// Free space on each axis, negative where the content overflows. The origin is subtracted
	// later, hence the minus signs: 600 wide content aligned right in a 1000 wide box gets an
	// origin of -400 and moves right by 400.
	const float dx = b.x - fabsf(width), dy = b.y - fabsf(height);
	add_alignment(origin, item->bounds_align, (int)-dx, (int)-dy);

	const bool croppable = item->bounds_type == KIV_BOUNDS_SCALE_OUTER ||
			       item->bounds_type == KIV_BOUNDS_SCALE_TO_WIDTH ||
			       item->bounds_type == KIV_BOUNDS_SCALE_TO_HEIGHT;
	// Overflow up to a tenth of a pixel is ignored as rounding noise. One axis is enough, because
	// these three bounds types make the other one equal to the box.
	if (item->crop_to_bounds && croppable && (dx < -0.1f || dy < -0.1f)) {
		if (dx < -0.1f)
			crop_to_bounds_axis(item, true, dx, scale->x, &origin->x, width);
		else
			crop_to_bounds_axis(item, false, dy, scale->y, &origin->y, height);
	}

	// Mirrored content extends from zero to the negative side, so adding its negative length moves
	// the origin to the far edge and brings the content back into the box.
	if (width < 0.0f)
		origin->x += width;
	if (height < 0.0f)
		origin->y += height;
}

// The order is fixed: scale, shift by the origin, rotate, move to the position. Since the origin
// is at zero when the rotation happens, the item turns around its aligned point. The angle is
// given in degrees.
void build_transform(struct matrix4 *m, const struct vec2 *scale, const struct vec2 *origin, float rot,
		     const struct vec2 *pos)
{
	struct vec3 v;
	struct axisang rotation;
	matrix4_identity(m);
	vec3_set(&v, scale->x, scale->y, 1.0f);
	matrix4_scale(m, m, &v);
	vec3_set(&v, -origin->x, -origin->y, 0.0f);
	matrix4_translate3v(m, m, &v);
	axisang_set(&rotation, 0.0f, 0.0f, 1.0f, KIV_RAD(rot));
	matrix4_rotate_aa(m, m, &rotation);
	vec3_set(&v, pos->x, pos->y, 0.0f);
	matrix4_translate3v(m, m, &v);
}

// The input is copied before the output is written, so callers may pass the same vector for both.
void transform_point(struct vec2 *out, const struct vec2 *in, const struct matrix4 *m)
{
	struct vec3 p;
	vec3_set(&p, in->x, in->y, 0.0f);
	vec3_transform(&p, &p, m);
	vec2_set(out, p.x, p.y);
}

// Moves an item's position, scale and rotation through a group's draw transform (or its inverse).
void apply_group_transform(struct kiv_scene_item *item, const struct matrix4 *transform, float rot_delta)
{
	struct vec2 pos, scale;
	kiv_sceneitem_get_pos(item, &pos);
	// This condition must match the one at the end of the function, or a scale would be converted
	// on the way in and not on the way out.
	if (item->absolute_coordinates || item->is_group || item->is_scene)
		scale = item->scale;
	else
		kiv_sceneitem_size_to_pixels(item, &scale, &item->scale);

	transform_point(&pos, &pos, transform);

	struct matrix4 m = *transform;
	// Without the translation the matrix just turns and stretches the two scale axes, and their
	// lengths are the new scale. A length has no sign, so the mirroring is put back from the old
	// value: a scale of 2 and -2 in a group scaled by 0.5 becomes 1 and -1.
	vec4_set(&m.t, 0.0f, 0.0f, 0.0f, 1.0f);
	struct vec4 row_x, row_y, in_x, in_y;
	vec4_set(&in_x, scale.x, 0.0f, 0.0f, 0.0f);
	vec4_set(&in_y, 0.0f, scale.y, 0.0f, 0.0f);
	vec4_transform(&row_x, &in_x, &m);
	vec4_transform(&row_y, &in_y, &m);
	const float len_x = sqrtf(row_x.x * row_x.x + row_x.y * row_x.y + row_x.z * row_x.z);
	const float len_y = sqrtf(row_y.x * row_y.x + row_y.y * row_y.y + row_y.z * row_y.z);
	scale.x = scale.x > 0.0f ? len_x : -len_x;
	scale.y = scale.y > 0.0f ? len_y : -len_y;
	item->rot += rot_delta;

	kiv_sceneitem_set_pos(item, &pos);
	if (item->absolute_coordinates || item->is_group || item->is_scene)
		item->scale = scale;
	else
		kiv_sceneitem_size_from_pixels(item, &item->scale, &scale);
}

/* ---- drawing ---- */

bool uses_texture(const struct kiv_scene_item *item)
{
	// Decides between drawing directly and drawing through the item's texture. Cropping needs the
	// texture because content is cut off at its edges, and filters and blend types are applied in
	// draw_item_texture. A nested scene uses a texture too, but a group does not by itself.
	const struct kiv_sceneitem_crop &c = item->crop, &b = item->bounds_crop;
	return c.left || c.top || c.right || c.bottom || b.left || b.top || b.right || b.bottom ||
	       item->scale_filter != KIV_SCALE_DISABLE || item->blend_method == KIV_BLEND_METHOD_SRGB_OFF ||
	       item->blend_type != KIV_BLEND_NORMAL ||
	       (item->source->info.type == KIV_SOURCE_TYPE_SCENE && !item->is_group);
}

// A visible item can be in its show transition and a hidden one in its hide transition. Null means
// that the source is drawn itself.
struct kiv_source *running_transition(const struct kiv_scene_item *item)
{
	if (item->user_visible && kiv_sceneitem_transition_active(item->show_transition))
		return item->show_transition;
	if (!item->user_visible && kiv_sceneitem_transition_active(item->hide_transition))
		return item->hide_transition;
	return nullptr;
}

void render_content(struct kiv_scene_item *item, bool centered)
{
	struct kiv_source *transition = running_transition(item);
	if (transition) {
		// The transition is given the source's size before it draws in its place, so it covers the
		// same area under the item's matrix.
		kiv_transition_set_size(transition, kiv_source_get_width(item->source),
					kiv_source_get_height(item->source));
		kiv_source_video_render(transition);
		return;
	}
	kiv_source_set_texcoords_centered(item->source, centered);
	kiv_source_video_render(item->source);
	// Reset at once, so the setting does not carry over to other places where the same source is
	// drawn.
	kiv_source_set_texcoords_centered(item->source, false);
}

struct blend_row {
	// Both source factors come before both destination factors here, whereas
	// gs_blend_function_separate takes source and destination for colour first and then for alpha.
	enum gs_blend_type src_c, src_a, dst_c, dst_a;
	enum gs_blend_op_type op;
};

// Indexed by the blend type, in the same order as blend_type_names. The first row expects colour
// already multiplied by alpha: 0.5 at alpha 0.5 over 0.8 gives 0.5 + 0.8 * 0.5 = 0.9. Reverse
// subtract takes the source from the destination, and the maximum and minimum operations ignore
// the factors.
constexpr blend_row blend_rows[] = {
	{GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_INVSRCALPHA, GS_BLEND_INVSRCALPHA, GS_BLEND_OP_ADD},
	{GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_OP_ADD},
	{GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_OP_REVERSE_SUBTRACT},
	{GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_INVSRCCOLOR, GS_BLEND_INVSRCALPHA, GS_BLEND_OP_ADD},
	{GS_BLEND_DSTCOLOR, GS_BLEND_DSTALPHA, GS_BLEND_INVSRCALPHA, GS_BLEND_INVSRCALPHA, GS_BLEND_OP_ADD},
	{GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_OP_MAX},
	{GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_OP_MIN},
};

// Picks the shader technique that converts from the content's colour space to the current target.
// An scRGB source on an SDR target needs both steps and gets "DrawMultiplyTonemap". The multiply
// techniques pair with the multiplier set in draw_item_texture. With upscale set, the matching
// upscale name is returned.
const char *technique_for(enum gs_color_space source_space, enum gs_color_space current, bool upscale)
{
	const bool sdr_source = source_space == GS_CSPACE_SRGB || source_space == GS_CSPACE_SRGB_HALF;
	const bool sdr_current = current == GS_CSPACE_SRGB || current == GS_CSPACE_SRGB_HALF;
	const char *name = "Draw";
	if (sdr_source)
		name = current == GS_CSPACE_709_SCRGB ? "DrawMultiply" : "Draw";
	else if (source_space == GS_CSPACE_709_EXTENDED)
		name = sdr_current ? "DrawTonemap" : current == GS_CSPACE_709_SCRGB ? "DrawMultiply" : "Draw";
	else if (source_space == GS_CSPACE_709_SCRGB)
		name = sdr_current ? "DrawMultiplyTonemap" : current == GS_CSPACE_709_EXTENDED ? "DrawMultiply" : "Draw";
	if (!upscale)
		return name;
	if (strcmp(name, "Draw") == 0)
		return "DrawUpscale";
	if (strcmp(name, "DrawMultiply") == 0)
		return "DrawUpscaleMultiply";
	if (strcmp(name, "DrawTonemap") == 0)
		return "DrawUpscaleTonemap";
	return "DrawUpscaleMultiplyTonemap";
}

void draw_item_texture(struct kiv_scene_item *item, enum gs_color_space source_space, enum gs_color_space current)
{
	gs_texture_t *tex = gs_texrender_get_texture(item->item_render);
	gs_effect_t *effect = kiv->video.default_effect;
	if (!tex || !effect)
		return;
	const uint32_t cx = gs_texture_get_width(tex), cy = gs_texture_get_height(tex);
	bool upscale = false;

	const enum kiv_scale_type filter = item->scale_filter;
	// Point filtering keeps the default effect and changes just its sampler.
	if (filter == KIV_SCALE_POINT) {
		gs_effect_set_next_sampler(gs_effect_get_param_by_name(effect, "image"), kiv->video.point_sampler);
	} else if (filter != KIV_SCALE_DISABLE &&
		   (fabsf(item->output_scale.x - 1.0f) > 0.0001f || fabsf(item->output_scale.y - 1.0f) > 0.0001f)) {
		// Filter effects apply when the scale differs from 1. Below half size on either axis the
		// low resolution effect takes over from the chosen filter. Bilinear needs no case of its
		// own, because it keeps the default effect.
		if (item->output_scale.x < 0.5f || item->output_scale.y < 0.5f)
			effect = kiv->video.bilinear_lowres_effect;
		else if (filter == KIV_SCALE_BICUBIC)
			effect = kiv->video.bicubic_effect;
		else if (filter == KIV_SCALE_LANCZOS)
			effect = kiv->video.lanczos_effect;
		else if (filter == KIV_SCALE_AREA) {
			effect = kiv->video.area_effect;
			upscale = item->output_scale.x >= 1.0f && item->output_scale.y >= 1.0f;
		}
		if (!effect)
			effect = kiv->video.default_effect;
		// Effects differ in which of these parameters they have, so each is looked up and set if
		// present. The first gets the texture size and the second its reciprocal, for instance
		// 1920 and 1 / 1920.
		gs_eparam_t *dimension = gs_effect_get_param_by_name(effect, "base_dimension");
		if (dimension) {
			struct vec2 v;
			vec2_set(&v, (float)cx, (float)cy);
			gs_effect_set_vec2(dimension, &v);
		}
		gs_eparam_t *dimension_i = gs_effect_get_param_by_name(effect, "base_dimension_i");
		if (dimension_i) {
			struct vec2 v;
			vec2_set(&v, 1.0f / (float)cx, 1.0f / (float)cy);
			gs_effect_set_vec2(dimension_i, &v);
		}
	}

	float multiplier = 1.0f;
	const float white = kiv_sdr_white_for_division();
	// In scRGB the value 1.0 means 80 nits. With SDR white at 300 nits, content going into scRGB
	// is multiplied by 300 / 80 = 3.75 and content coming out of it by 80 / 300, about 0.27. Other
	// pairs keep 1.
	if (current == GS_CSPACE_709_SCRGB && source_space != GS_CSPACE_709_SCRGB)
		multiplier = white / 80.0f;
	else if (source_space == GS_CSPACE_709_SCRGB && current != GS_CSPACE_709_SCRGB)
		multiplier = 80.0f / white;
	gs_eparam_t *mul = gs_effect_get_param_by_name(effect, "multiplier");
	if (mul)
		gs_effect_set_float(mul, multiplier);

	const blend_row &row = blend_rows[item->blend_type <= KIV_BLEND_DARKEN ? item->blend_type : 0];
	// The push and pop keep the item's blending from affecting whatever is drawn after it.
	gs_blend_state_push();
	gs_blend_function_separate(row.src_c, row.dst_c, row.src_a, row.dst_a);
	gs_blend_op(row.op);
	while (gs_effect_loop(effect, technique_for(source_space, current, upscale)))
		kiv_source_draw(tex, 0, 0, 0, 0, false);
	gs_blend_state_pop();
}

// Compares the matrix byte for byte with a plain move by whole pixels, so a scale, a rotation or a
// fraction in x or y gives false. A move to 10, 20 passes and one to 10.5, 20 does not.
bool whole_pixel_move(const struct matrix4 *m)
{
	struct matrix4 expected;
	matrix4_identity(&expected);
	expected.t.x = floorf(m->t.x);
	expected.t.y = floorf(m->t.y);
	expected.t.z = m->t.z;
	return memcmp(&expected, m, sizeof(expected)) == 0;
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Units */

void kiv_scene_dimensions(const struct kiv_scene *scene, uint32_t *cx, uint32_t *cy)
{
	// A custom size takes priority. Otherwise the scene is as large as its canvas, or the main
	// canvas if it has none.
	if (scene->custom_size) {
		*cx = scene->cx;
		*cy = scene->cy;
		return;
	}
	if (!canvas_size_of(scene->source, cx, cy))
		main_canvas_size(cx, cy);
}

// Relative positions count from the centre of the reference area in units of half its height. At
// 1920 by 1080, (0, 0) is pixel (960, 540) and (1, -1) is pixel (1500, 0). The result is rounded
// to half pixels outside groups.
void kiv_sceneitem_pos_to_pixels(const struct kiv_scene_item *item, struct vec2 *out, const struct vec2 *in)
{
	if (item->absolute_coordinates) {
		*out = *in;
		return;
	}
	float w, h;
	item_dimensions(item, &w, &h);
	vec2_set(out, (h * in->x + w) / 2.0f, (h * in->y + h) / 2.0f);
	round_pixels(item, out);
}

// The inverse of the conversion above, without rounding: pixel (1500, 0) at 1920 by 1080 gives (1,
// -1).
void kiv_sceneitem_pos_from_pixels(const struct kiv_scene_item *item, struct vec2 *out, const struct vec2 *in)
{
	if (item->absolute_coordinates) {
		*out = *in;
		return;
	}
	float w, h;
	item_dimensions(item, &w, &h);
	vec2_set(out, (2.0f * in->x - w) / h, 2.0f * in->y / h - 1.0f);
}

// A size has no centre offset, and both axes use the height, so proportions are kept: 1 is 540
// pixels at a height of 1080.
void kiv_sceneitem_size_to_pixels(const struct kiv_scene_item *item, struct vec2 *out, const struct vec2 *in)
{
	if (item->absolute_coordinates) {
		*out = *in;
		return;
	}
	float w, h;
	item_dimensions(item, &w, &h);
	vec2_set(out, h * in->x / 2.0f, h * in->y / 2.0f);
	round_pixels(item, out);
}

void kiv_sceneitem_size_from_pixels(const struct kiv_scene_item *item, struct vec2 *out, const struct vec2 *in)
{
	if (item->absolute_coordinates) {
		*out = *in;
		return;
	}
	float w, h;
	item_dimensions(item, &w, &h);
	vec2_set(out, 2.0f * in->x / h, 2.0f * in->y / h);
}

// Relative scales belong to the reference height in scale_ref. A scale of 1 made for 1080 becomes
// 2 at a height of 2160, so the item fills the same share of the area. Groups and nested scenes
// use their scale as it is.
void kiv_sceneitem_scale_to_pixels(const struct kiv_scene_item *item, struct vec2 *out, const struct vec2 *in)
{
	if (item->absolute_coordinates || item->is_group || item->is_scene) {
		*out = *in;
		return;
	}
	float w, h;
	item_dimensions(item, &w, &h);
	vec2_mulf(out, in, h / item->scale_ref.y);
}

void kiv_sceneitem_scale_from_pixels(const struct kiv_scene_item *item, struct vec2 *out, const struct vec2 *in)
{
	if (item->absolute_coordinates || item->is_group || item->is_scene) {
		*out = *in;
		return;
	}
	float w, h;
	item_dimensions(item, &w, &h);
	vec2_mulf(out, in, item->scale_ref.y / h);
}

/* ------------------------------------------------------------------------- */
/* Transforms */

void kiv_sceneitem_update_transform(struct kiv_scene_item *item, bool update_tex)
{
	// While updates are deferred nothing is recomputed, and update_transform stays as it was.
	if (__atomic_load_n(&item->defer_update, __ATOMIC_SEQ_CST) > 0)
		return;

	// Cleared before calc_cx_cy runs, because the crop from the previous fit would otherwise be
	// taken off the size that the new fit starts from.
	item->bounds_crop = {};
	const uint32_t width = kiv_source_get_width(item->source);
	const uint32_t height = kiv_source_get_height(item->source);

	// Keeps the crop of a nested scene in proportion when that scene changes size: 100 pixels at a
	// width of 1920 become 66 at 1280, with the fraction cut off. A zero previous size would be a
	// division by zero, so it is excluded.
	if (update_tex && item->is_scene && item->last_width && item->last_height) {
		const float fx = (float)width / (float)item->last_width;
		const float fy = (float)height / (float)item->last_height;
		item->crop.left = (int)((float)item->crop.left * fx);
		item->crop.right = (int)((float)item->crop.right * fx);
		item->crop.top = (int)((float)item->crop.top * fy);
		item->crop.bottom = (int)((float)item->crop.bottom * fy);
	}
	item->last_width = width;
	item->last_height = height;

	uint32_t cx, cy;
	calc_cx_cy(item, width, height, &cx, &cy);

	struct vec2 scale, pos, origin;
	kiv_sceneitem_scale_to_pixels(item, &scale, &item->scale);
	kiv_sceneitem_get_pos(item, &pos);
	vec2_zero(&origin);

	int out_cx, out_cy;
	if (item->bounds_type != KIV_BOUNDS_NONE) {
		fit_to_bounds(item, cx, cy, &scale, &origin, &out_cx, &out_cy);
	} else {
		// The size keeps the sign of the scale, so the alignment offset of a mirrored item points
		// the same way as its content.
		out_cx = (int)((float)cx * scale.x);
		out_cy = (int)((float)cy * scale.y);
	}
	add_alignment(&origin, item->align, out_cx, out_cy);
	build_transform(&item->draw_transform, &scale, &origin, item->rot, &pos);
	// Stored after the bounds have been applied; draw_item_texture chooses its filter effect by
	// this scale.
	item->output_scale = scale;

	struct vec2 box;
	if (item->bounds_type != KIV_BOUNDS_NONE)
		kiv_sceneitem_get_bounds(item, &box);
	else
		vec2_set(&box, scale.x * (float)cx, scale.y * (float)cy);
	item->box_scale = box;

	struct vec2 box_origin;
	vec2_zero(&box_origin);
	add_alignment(&box_origin, item->align, (int)box.x, (int)box.y);
	// Scaling by the box size lets this matrix map the unit square onto the item's box, which is
	// how kiv_sceneitem_group_fit finds the corners.
	build_transform(&item->box_transform, &box, &box_origin, item->rot, &pos);

	if (item->parent)
		kiv_scene_signal_item(item->parent, "item_transform", item);
	if (update_tex)
		item->update_transform = false;
}

// Converts the item's values from the group's space to the space around it, using the group's
// current draw matrix. The item's own matrices are not rebuilt here.
void kiv_sceneitem_leave_group(struct kiv_scene_item *group, struct kiv_scene_item *item)
{
	apply_group_transform(item, &group->draw_transform, group->rot);
}

// Applies the inverse of the group's matrix. A matrix that cannot be inverted is replaced by the
// identity, so the position and scale stay as they are while the group's rotation is still taken
// off.
void kiv_sceneitem_enter_group(struct kiv_scene_item *group, struct kiv_scene_item *item)
{
	struct matrix4 inverse;
	if (!matrix4_inv(&inverse, &group->draw_transform))
		matrix4_identity(&inverse);
	apply_group_transform(item, &inverse, -group->rot);
	kiv_sceneitem_update_transform(item, false);
}

// Makes the group's area enclose its children exactly. It relies on the box matrices of the
// children being current.
void kiv_sceneitem_group_fit(struct kiv_scene_item *group, bool scene_resize)
{
	if (__atomic_load_n(&group->defer_group_resize, __ATOMIC_SEQ_CST) > 0)
		return;
	struct kiv_scene *scene = (struct kiv_scene *)group->source->context.data;
	if (!scene)
		return;

	if (!scene->first_item) {
		scene->cx = scene->cy = 0;
		return;
	}

	struct vec2 min_v, max_v;
	vec2_set(&min_v, 3.4e38f, 3.4e38f);
	vec2_set(&max_v, -3.4e38f, -3.4e38f);
	for (struct kiv_scene_item *item = scene->first_item; item; item = item->next) {
		// Four corners per child are needed because the box of a rotated child reaches beyond its
		// own width and height.
		static const float corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
		for (const auto &corner : corners) {
			struct vec2 p;
			vec2_set(&p, corner[0], corner[1]);
			transform_point(&p, &p, &item->box_transform);
			vec2_min(&min_v, &min_v, &p);
			vec2_max(&max_v, &max_v, &p);
		}
	}

	// Moves the children so that their common top left corner is at zero. With extremes of (-20,
	// 10) and (180, 110) they shift by (20, -10) and the group becomes 200 by 100.
	for (struct kiv_scene_item *item = scene->first_item; item; item = item->next) {
		struct vec2 pos;
		kiv_sceneitem_get_pos(item, &pos);
		vec2_sub(&pos, &pos, &min_v);
		kiv_sceneitem_set_pos(item, &pos);
		kiv_sceneitem_update_transform(item, false);
	}

	scene->cx = (uint32_t)ceilf(max_v.x - min_v.x);
	scene->cy = (uint32_t)ceilf(max_v.y - min_v.y);

	// The shift above would make the contents jump on screen, so the group moves the opposite way.
	// A left and top aligned group at (100, 100) with scale 1 and a minimum of (-20, 10) goes to
	// (80, 110). The old draw matrix is needed for this, so it must happen before the group is
	// updated below.
	if (group->bounds_type == KIV_BOUNDS_NONE && !scene_resize) {
		struct vec2 anchor;
		anchor.x = group->align & KIV_ALIGN_LEFT    ? min_v.x
			   : group->align & KIV_ALIGN_RIGHT ? max_v.x
							    : (max_v.x - min_v.x) / 2.0f + min_v.x;
		anchor.y = group->align & KIV_ALIGN_TOP	     ? min_v.y
			   : group->align & KIV_ALIGN_BOTTOM ? max_v.y
							     : (max_v.y - min_v.y) / 2.0f + min_v.y;
		transform_point(&anchor, &anchor, &group->draw_transform);
		if (group->absolute_coordinates)
			group->pos = anchor;
		else
			kiv_sceneitem_pos_from_pixels(group, &group->pos, &anchor);
	}
	group->update_group_resize = false;
	kiv_sceneitem_update_transform(group, false);
}

/* ------------------------------------------------------------------------- */
/* Drawing */

void kiv_sceneitem_render(struct kiv_scene_item *item)
{
	const bool use_texture = uses_texture(item);
	const enum gs_color_space current = gs_get_color_space();
	const enum gs_color_space source_space = kiv_source_get_color_space(item->source, 1, &current);
	// Plain sRGB fits in 8 bits per channel. The other colour spaces get 16 bit floats.
	const enum gs_color_format format = source_space == GS_CSPACE_SRGB ? GS_FMT_RGBA : GS_FMT_RGBA16F;

	// Drops a texture that is no longer needed or has the wrong format. After the next step the
	// presence of item_render decides how the item is drawn.
	if (item->item_render && (!use_texture || gs_texrender_get_format(item->item_render) != format)) {
		gs_texrender_destroy(item->item_render);
		item->item_render = nullptr;
	}
	if (use_texture && !item->item_render)
		item->item_render = gs_texrender_create(format, GS_ZS_NONE);

	if (item->item_render) {
		const uint32_t width = kiv_source_get_width(item->source);
		const uint32_t height = kiv_source_get_height(item->source);
		if (!width || !height)
			return;
		uint32_t cx, cy;
		calc_cx_cy(item, width, height, &cx, &cy);
		if (cx && cy && gs_texrender_begin_with_color_space(item->item_render, cx, cy, source_space)) {
			struct vec4 clear;
			vec4_zero(&clear);
			gs_clear(GS_CLEAR_COLOR_BIT, &clear, 0.0f, 0);
			gs_ortho(0.0f, (float)width, 0.0f, (float)height, -100.0f, 100.0f);
			// The projection spans the full source size on a smaller texture, and this scale
			// undoes the shrinking: 1920 units on 960 texels halve the content and the factor 2
			// restores one source pixel per texel. The shift that follows moves the cropped left
			// and top parts out of view.
			gs_matrix_scale3f((float)width / (float)cx, (float)height / (float)cy, 1.0f);
			gs_matrix_translate3f(-(float)(item->crop.left + item->bounds_crop.left),
					      -(float)(item->crop.top + item->bounds_crop.top), 0.0f);
			render_content(item, true);
			gs_texrender_end(item->item_render);
		}
	}

	// Linear blending is turned off for a textured item that asks for it. The previous setting is
	// restored at the end, so later items are unaffected.
	const bool linear = !(item->item_render && item->blend_method == KIV_BLEND_METHOD_SRGB_OFF);
	const bool previous = gs_set_linear_srgb(linear);
	gs_matrix_push();
	gs_matrix_mul(&item->draw_transform);
	// The texture already lacks the cropped parts and is drawn with the item's matrix. Direct
	// drawing asks for centred texture coordinates just for moves by whole pixels.
	if (item->item_render)
		draw_item_texture(item, source_space, current);
	else
		render_content(item, whole_pixel_move(&item->draw_transform));
	gs_matrix_pop();
	gs_set_linear_srgb(previous);
}
