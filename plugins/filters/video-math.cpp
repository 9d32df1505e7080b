/*
 * Turns filter settings and picture sizes into the numbers, matrices and technique names that the
 * shaders are given. The functions work from their arguments and constant tables, keep no state
 * between calls and make no drawing calls, so they can be checked without a graphics device.
 * Results come back by value or through out pointers. Degenerate input such as a zero size mostly
 * yields a neutral result instead of a division by zero.
 */
#include "video-math.h"

#include "cube-lut.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

void crop_compute(const crop_settings *s, uint32_t cx, uint32_t cy, crop_geometry *out)
{
	vec2_zero(&out->mul_val);
	vec2_zero(&out->add_val);
	int64_t width, height;
	if (s->absolute) {
		width = s->cx;
		height = s->cy;
	} else {
		// Widened to 64 bits before subtracting, so margins larger than the picture go negative
		// instead of wrapping: 100 - 60 - 60 = -20, which is then raised to 1.
		width = (int64_t)cx - s->right - s->left;
		height = (int64_t)cy - s->bottom - s->top;
	}
	out->width = width < 1 ? 1 : (uint32_t)width;
	out->height = height < 1 ? 1 : (uint32_t)height;
	if (cx) {
		// Both values are fractions of the source: 1920 wide with 480 cut from each side gives a
		// scale of 0.5 and an offset of 0.25. For a zero size they stay 0.
		out->mul_val.x = (float)out->width / (float)cx;
		out->add_val.x = (float)s->left / (float)cx;
	}
	if (cy) {
		out->mul_val.y = (float)out->height / (float)cy;
		out->add_val.y = (float)s->top / (float)cy;
	}
}

scale_kind scale_parse_resolution(const char *text, int32_t *cx, int32_t *cy)
{
	if (!text)
		return SCALE_INVALID;
	int a = 0, b = 0;
	// A part of 0 or below would give a 0, negative or NaN output size.
	if (sscanf(text, "%dx%d", &a, &b) == 2 && a > 0 && b > 0) {
		*cx = a, *cy = b;
		return SCALE_SIZE;
	}
	// "16:9" yields only one number under the first pattern and so arrives here. On SCALE_INVALID
	// the outputs are left unwritten.
	if (sscanf(text, "%d:%d", &a, &b) == 2 && a > 0 && b > 0) {
		*cx = a, *cy = b;
		return SCALE_ASPECT;
	}
	return SCALE_INVALID;
}

scale_sampling scale_parse_sampling(const char *text)
{
	if (!text)
		return SCALE_BICUBIC;
	if (strcasecmp(text, "point") == 0)
		return SCALE_POINT;
	if (strcasecmp(text, "bilinear") == 0)
		return SCALE_BILINEAR;
	if (strcasecmp(text, "lanczos") == 0)
		return SCALE_LANCZOS;
	if (strcasecmp(text, "area") == 0)
		return SCALE_AREA;
	return SCALE_BICUBIC;
}

void scale_plan_compute(scale_kind kind, int32_t cx_in, int32_t cy_in, scale_sampling sampling, bool can_undistort,
			uint32_t cx, uint32_t cy, scale_plan *out)
{
	*out = {};
	out->undistort_factor = 1.0;
	if (!cx || !cy)
		return;
	out->cx_out = cx;
	out->cy_out = cy;
	// An unusable resolution keeps the source's size and leaves draw false.
	if (kind == SCALE_INVALID)
		return;

	const double old_aspect = (double)cx / (double)cy;
	const double new_aspect = (double)cx_in / (double)cy_in;
	// An aspect ratio enlarges one side and keeps the other, so the picture is not reduced:
	// 640x480 at 16:9 becomes 853x480, while 1920x1080 at 4:3 becomes 1920x1440.
	if (kind == SCALE_ASPECT) {
		if (fabsf((float)(old_aspect - new_aspect)) <= 0.0001f)
			return;
		if (new_aspect > old_aspect)
			out->cx_out = (uint32_t)((double)cy * new_aspect);
		else
			out->cy_out = (uint32_t)((double)cx / new_aspect);
	} else {
		out->cx_out = (uint32_t)cx_in;
		out->cy_out = (uint32_t)cy_in;
	}
	out->draw = true;

	// One side below half the source is enough to override the chosen sampling: 1920x1080 to
	// 640x360 takes this branch, but exactly 960x540 does not. Point sampling is exempt.
	if ((out->cx_out < cx / 2 || out->cy_out < cy / 2) && sampling != SCALE_POINT) {
		out->effect = SCALE_EFFECT_BILINEAR_LOWRES;
	} else {
		switch (sampling) {
		case SCALE_POINT:
		case SCALE_BILINEAR:
			out->effect = SCALE_EFFECT_DEFAULT;
			break;
		case SCALE_LANCZOS:
			out->effect = SCALE_EFFECT_LANCZOS;
			break;
		case SCALE_AREA:
			out->effect = SCALE_EFFECT_AREA;
			out->upscale = out->cx_out >= cx && out->cy_out >= cy;
			break;
		default:
			out->effect = SCALE_EFFECT_BICUBIC;
			break;
		}
	}
	if (out->effect == SCALE_EFFECT_BICUBIC || out->effect == SCALE_EFFECT_LANCZOS) {
		out->undistort = can_undistort;
		// Ratio of the new aspect to the old: 1280x720 taken to 4:3 gives 1.333 / 1.778 = 0.75.
		if (out->undistort)
			out->undistort_factor = new_aspect / old_aspect;
	}
}

float color_correction_gamma(double setting)
{
	const float g = (float)setting;
	// The branches meet at 1 for a setting of 0 and mirror each other: 1 gives 0.5, -1 gives 2.
	return g < 0.0f ? 1.0f - g : 1.0f / (g + 1.0f);
}

namespace {

// Additive terms belong in the last row, t.
void set_rows(matrix4 *m, const float (&rows)[16])
{
	vec4_set(&m->x, rows[0], rows[1], rows[2], rows[3]);
	vec4_set(&m->y, rows[4], rows[5], rows[6], rows[7]);
	vec4_set(&m->z, rows[8], rows[9], rows[10], rows[11]);
	vec4_set(&m->t, rows[12], rows[13], rows[14], rows[15]);
}

// Red is the lowest byte, and the top byte is ignored. With linear set, the channels are decoded
// from sRGB for arithmetic on light.
void colour_bytes(uint32_t color, bool linear, float *r, float *g, float *b)
{
	*r = (float)(color & 0xff) / 255.0f;
	*g = (float)((color >> 8) & 0xff) / 255.0f;
	*b = (float)((color >> 16) & 0xff) / 255.0f;
	if (linear) {
		*r = srgb_to_linear(*r);
		*g = srgb_to_linear(*g);
		*b = srgb_to_linear(*b);
	}
}

} // namespace

void color_correction_matrix(const color_correction_settings *s, matrix4 *out)
{
	const bool v1 = s->version == 1;

	const float contrast = (float)s->contrast;
	const float c = v1 ? contrast + 1.0f : (contrast < 0.0f ? 1.0f / (1.0f - contrast) : contrast + 1.0f);
	// The version 1 offset keeps mid-grey fixed: c = 1.5 gives -0.25, and 0.5 × 1.5 - 0.25 = 0.5.
	// Other versions scale from black.
	const float offset = v1 ? (1.0f - c) / 2.0f : 0.0f;
	matrix4 con;
	set_rows(&con, {c, 0, 0, 0, 0, c, 0, 0, 0, 0, c, 0, offset, offset, offset, 1});

	const float b = (float)s->brightness;
	matrix4 bright;
	set_rows(&bright, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, b, b, b, 1});

	const float sat = (float)s->saturation + 1.0f;
	// The three luma weights add up to 1, so greys keep their level at any saturation. A setting
	// of -1 makes sat 0 and leaves pure luma in every channel.
	const float wr = (1.0f - sat) * 0.299f, wg = (1.0f - sat) * 0.587f, wb = (1.0f - sat) * 0.114f;
	matrix4 saturation;
	set_rows(&saturation, {wr + sat, wr, wr, 0, wg, wg + sat, wg, 0, wb, wb, wb + sat, 0, 0, 0, 0, 1});

	// A rotation about the grey axis, from its quaternion (q, q, q, w).
	const float half = (float)s->hue_shift / 57.295776f * 0.5f;
	// 0.57735 is 1 / √3, the grey axis's unit component. At 120 degrees q = w = 0.5, so diag and
	// bl are 0 and a is 0.5: the channels simply change places, and greys are unchanged.
	const float q = 0.57735f * (float)sin((double)half);
	const float w = (float)cos((double)half);
	const float q2 = q * q;
	const float diag = 0.5f - 2.0f * q2;
	const float a = q2 + q * w, bl = q2 - q * w;
	// Version 1 stores opacity as a percentage, other versions as a fraction. It enters as the hue
	// matrix's alpha scale.
	const float opacity = v1 ? (float)s->opacity * 0.01f : (float)s->opacity;
	matrix4 hue;
	set_rows(&hue, {2 * diag, 2 * bl, 2 * a, 0, 2 * a, 2 * diag, 2 * bl, 0, 2 * bl, 2 * a, 2 * diag, 0, 0, 0, 0, opacity});

	matrix4 colour;
	if (v1) {
		float r, g, bb;
		colour_bytes(s->color, false, &r, &g, &bb);
		const float alpha = (float)(s->color >> 24) / 255.0f;
		// One colour both multiplies and, weighted by its alpha, is added; white with alpha 0
		// changes nothing.
		set_rows(&colour, {r, 0, 0, 0, 0, g, 0, 0, 0, 0, bb, 0, alpha * r, alpha * g, alpha * bb, 1});
	} else {
		float mr, mg, mb, dr, dg, db;
		colour_bytes(s->color_multiply, true, &mr, &mg, &mb);
		colour_bytes(s->color_add, true, &dr, &dg, &db);
		set_rows(&colour, {mr, 0, 0, 0, 0, mg, 0, 0, 0, 0, mb, 0, dr, dg, db, 1});
	}

	// The order matters because adding and scaling do not commute: for 0.4 with b = 0.1 and c = 2,
	// the result is 1.0 or 0.9, leaving the version 1 offset aside.
	matrix4 m;
	if (v1)
		matrix4_mul(&m, &bright, &con);
	else
		matrix4_mul(&m, &con, &bright);
	// tmp and m alternate so that no product overwrites one of its own factors.
	matrix4 tmp;
	matrix4_mul(&tmp, &m, &saturation);
	matrix4_mul(&m, &tmp, &hue);
	matrix4_mul(out, &m, &colour);
}

uint64_t frame_interval_ns(uint32_t fps_num, uint32_t fps_den)
{
	if (!fps_num)
		return 0;
	// Multiplying before dividing keeps the precision: 60000 / 1001 gives 16683333 ns, rounded
	// down.
	return (uint64_t)((unsigned __int128)fps_den * 1000000000ULL / fps_num);
}

uint64_t gpu_delay_ring_size(uint64_t delay_ns, uint64_t interval_ns)
{
	// Whole frames only: 40 ms at 16666666 ns gives 2, and a delay shorter than one frame gives 0.
	return interval_ns ? delay_ns / interval_ns : 0;
}

float scroll_advance(float offset, float size_i, float speed, float seconds, bool loop)
{
	offset += size_i * speed * seconds;
	if (loop) {
		// Subtracting 1 keeps the overshoot, so 1.15 continues at 0.15 without a jump; without
		// looping the offset stops at 1.
		if (offset > 1.0f)
			offset -= 1.0f;
	} else if (offset > 1.0f) {
		offset = 1.0f;
	}
	return offset;
}

uint32_t key_color_for_type(key_family family, const char *type, uint32_t custom)
{
	struct named {
		const char *name;
		uint32_t color;
	};
	// Red is the low byte here too, so 0xFF0000 is blue. The counts below must follow these
	// tables; a name absent from the chosen table, or a null type, keeps the custom colour.
	static const named chroma[] = {{"green", 0x00FF00}, {"blue", 0xFF9900}, {"magenta", 0xFF00FF}};
	static const named colour[] = {{"green", 0x00FF00}, {"blue", 0xFF0000}, {"red", 0x0000FF}, {"magenta", 0xFF00FF}};
	const named *table = family == KEY_CHROMA ? chroma : colour;
	const size_t count = family == KEY_CHROMA ? 3 : 4;
	uint32_t color = custom;
	for (size_t i = 0; type && i < count; i++)
		if (strcmp(type, table[i].name) == 0)
			color = table[i].color;
	return color | 0xFF000000u;
}

struct vec2 key_chroma(uint32_t color)
{
	const float r = (float)(color & 0xff) / 255.0f;
	const float g = (float)((color >> 8) & 0xff) / 255.0f;
	const float b = (float)((color >> 16) & 0xff) / 255.0f;
	struct vec2 out;
	// Each row's coefficients cancel out, so every grey lands on 0.501961 (128 / 255) in both
	// components, and only colour moves the point.
	out.x = -0.100644f * r - 0.338572f * g + 0.439216f * b + 0.501961f;
	out.y = 0.439216f * r - 0.398942f * g - 0.040274f * b + 0.501961f;
	return out;
}

float key_opacity_v1(long long percent)
{
	// The integer steps are part of the result: 50 gives 127, hence 0.498 rather than 0.5. The
	// percentage must lie in 0 to 100 to fit the byte.
	const uint8_t byte = (uint8_t)(percent * 255 / 100);
	return (float)byte / 255.0f;
}

float key_contrast(double setting)
{
	const float c = (float)setting;
	return c < 0.0f ? 1.0f / (1.0f - c) : c + 1.0f;
}

float key_gamma(double setting)
{
	return color_correction_gamma(setting);
}

void tonemap_pass_compute(const tonemap_settings *s, int space, float video_white_nits, tonemap_pass *out)
{
	const float reference = space == 2 ? video_white_nits : 80.0f;
	// Reinhard scales by the inverse of the white setting: 200 nits against 400 gives 0.5. The
	// other transforms use 0.0001, making 1.0 equal 10000 nits.
	out->multiplier = reference * (s->transform == 0 ? s->sdr_white_level_nits_i : 0.0001f);
	const bool sdr_pair = s->transform == 2;
	out->input_maximum_nits = sdr_pair ? s->sdr_input_maximum_nits : s->hdr_input_maximum_nits;
	out->output_maximum_nits = sdr_pair ? s->sdr_output_maximum_nits : s->hdr_output_maximum_nits;
	out->technique = s->transform == 0 ? "Reinhard" : s->transform == 1 ? "MaxRGB" : "MaxRGBSDR";
}

int tonemap_color_space(int transform, int target_space, size_t count, const int *preferred)
{
	if (target_space == 1 || target_space == 3 || transform == 1)
		return target_space;
	// What remains is an SDR result. Half float is reported if the caller lists anything besides
	// space 0; an empty list gives 0.
	for (size_t i = 0; i < count; i++)
		if (preferred[i] != 0)
			return 1;
	return 0;
}

const char *clut_technique(bool is_3d, const float domain_min[3], const float domain_max[3], float amount,
			   bool passthrough_alpha)
{
	if (!is_3d)
		return "Draw1D";
	// The order sets priority: a domain narrower than 0 to 1 on one channel wins over a partial
	// amount, and the 1D case ignores both.
	for (int i = 0; i < 3; i++)
		if (domain_min[i] > 0.0f || domain_max[i] < 1.0f)
			return "DrawDomain3D";
	if (amount < 1.0f)
		return "DrawAmount3D";
	return passthrough_alpha ? "Draw3D" : "DrawAlpha3D";
}

void mask_fit(uint32_t sw, uint32_t sh, uint32_t mw, uint32_t mh, vec2 *mul_val, vec2 *add_val)
{
	vec2_set(mul_val, 1.0f, 1.0f);
	vec2_zero(add_val);
	if (!sw || !sh || !mw || !mh)
		return;
	const float fsw = (float)sw, fsh = (float)sh;
	float fmw = (float)mw, fmh = (float)mh;
	// Takes the smaller scale, so the whole mask fits inside. A 100x100 mask on 1920x1080 scales
	// by 10.8 to 1080x1080, giving mul_val.x 1.778 and add_val.x -0.389, which keeps 0.5 at 0.5.
	const float fit = fmw / fmh > fsw / fsh ? fsw / fmw : fsh / fmh;
	fmw *= fit;
	fmh *= fit;
	vec2_set(mul_val, fsw / fmw, fsh / fmh);
	vec2_set(add_val, -(fsw / 2.0f - fmw / 2.0f) / fmw, -(fsh / 2.0f - fmh / 2.0f) / fmh);
}
