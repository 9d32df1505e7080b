#pragma once
// The arithmetic of the video filters, apart from the engine: crop rectangles, scale sizes
// and effects, the colour correction matrix, the GPU delay's ring size and the scroll
// offset. The filters call these with the engine's values; tests call them directly.

#include <stddef.h>
#include <stdint.h>

#include "graphics/matrix4.h"
#include "graphics/vec2.h"
#include "graphics/vec4.h"

/* ---- crop ---- */

struct crop_settings {
	bool absolute;
	int32_t left, top, right, bottom, cx, cy;
};

struct crop_geometry {
	uint32_t width, height;
	struct vec2 mul_val, add_val;
};

/* The output size and texture transform for a target of base size (cx, cy): each side at
 * least 1; the transform stays zero along an axis whose target size is 0. */
void crop_compute(const struct crop_settings *s, uint32_t cx, uint32_t cy, struct crop_geometry *out);

/* ---- scale ---- */

enum scale_kind { SCALE_INVALID, SCALE_SIZE, SCALE_ASPECT };

/* Parses a resolution text: "WxH" (a size) or "W:H" (a ratio), both parts above 0;
 * anything else is SCALE_INVALID. */
enum scale_kind scale_parse_resolution(const char *text, int32_t *cx, int32_t *cy);

/* The engine's scale types, as the filter's sampling setting names them. */
enum scale_sampling { SCALE_POINT = 1, SCALE_BICUBIC = 2, SCALE_BILINEAR = 3, SCALE_LANCZOS = 4, SCALE_AREA = 5 };
enum scale_sampling scale_parse_sampling(const char *text);

enum scale_effect { SCALE_EFFECT_DEFAULT, SCALE_EFFECT_BILINEAR_LOWRES, SCALE_EFFECT_BICUBIC, SCALE_EFFECT_LANCZOS,
		    SCALE_EFFECT_AREA };

struct scale_plan {
	bool draw;           /* false: the target is drawn unchanged */
	uint32_t cx_out, cy_out;
	enum scale_effect effect;
	bool upscale;        /* area sampling to a size at least the target's */
	bool undistort;
	double undistort_factor;
};

/* What the scale filter draws for a target of (cx, cy), a requested size or ratio and the
 * sampling; with kind SCALE_INVALID the output is the target's size, drawn unchanged. */
void scale_plan_compute(enum scale_kind kind, int32_t cx_in, int32_t cy_in, enum scale_sampling sampling,
			bool can_undistort, uint32_t cx, uint32_t cy, struct scale_plan *out);

/* ---- colour correction ---- */

struct color_correction_settings {
	int version;         /* 1 or 2 */
	double gamma, contrast, brightness, saturation, hue_shift;
	double opacity;      /* version 1: percent; version 2: 0 to 1 */
	uint32_t color;      /* version 1 (0xAABBGGRR) */
	uint32_t color_multiply, color_add; /* version 2 (0xBBGGRR) */
};

/* The effect's gamma exponent for a gamma setting. */
float color_correction_gamma(double setting);
/* The one matrix that applies contrast, brightness, saturation, hue, opacity and colour. */
void color_correction_matrix(const struct color_correction_settings *s, struct matrix4 *out);

/* ---- GPU delay ---- */

/* The video frame interval in ns for a frame rate, without overflow. */
uint64_t frame_interval_ns(uint32_t fps_num, uint32_t fps_den);
/* Entries of the ring for a delay and interval (0 when the interval is 0). */
uint64_t gpu_delay_ring_size(uint64_t delay_ns, uint64_t interval_ns);

/* ---- scroll ---- */

/* Moves one offset component by size_i × speed × seconds; with loop a value above 1 loses
 * 1, without loop it stops at 1. */
float scroll_advance(float offset, float size_i, float speed, float seconds, bool loop);

/* ---- keys ---- */

enum key_family { KEY_CHROMA, KEY_COLOR };

/* The key colour (0xAABBGGRR, alpha forced to 0xFF) for a key_color_type name; unknown
 * names take the custom colour. */
uint32_t key_color_for_type(enum key_family family, const char *type, uint32_t custom);
/* Rec. 709 limited-range (Cb, Cr) of a colour. */
struct vec2 key_chroma(uint32_t color);
/* The version-1 opacity alpha for a percentage: the low byte of percent × 255 / 100, / 255. */
float key_opacity_v1(long long percent);
/* The keys' contrast, brightness and gamma values from their settings. */
float key_contrast(double setting);
float key_gamma(double setting);

/* ---- HDR tone mapping ---- */

struct tonemap_settings {
	int transform; /* 0 SDR Reinhard, 1 HDR maximum RGB, 2 SDR maximum RGB */
	float sdr_white_level_nits_i;
	float hdr_input_maximum_nits, hdr_output_maximum_nits;
	float sdr_input_maximum_nits, sdr_output_maximum_nits;
};

struct tonemap_pass {
	float multiplier;
	float input_maximum_nits, output_maximum_nits;
	const char *technique;
};

/* The pass for a target in HDR space (2 or 3); video_white_nits is the video's SDR white. */
void tonemap_pass_compute(const struct tonemap_settings *s, int space, float video_white_nits,
			  struct tonemap_pass *out);
/* The space the filter reports for its target's space and the caller's preferred spaces. */
int tonemap_color_space(int transform, int target_space, size_t count, const int *preferred);

/* ---- colour grade ---- */

/* The colour grade technique for a table: "Draw1D" for a 1D table; for a 3D table or an
 * image, "DrawDomain3D" with a narrowed domain, else "DrawAmount3D" below amount 1, else
 * "DrawAlpha3D" unless the alpha passes through ("Draw3D"). */
const char *clut_technique(bool is_3d, const float domain_min[3], const float domain_max[3], float amount,
			   bool passthrough_alpha);

/* ---- image mask ---- */

/* The mask texture transform that keeps a mw × mh image's aspect, centred on a sw × sh
 * picture. */
void mask_fit(uint32_t sw, uint32_t sh, uint32_t mw, uint32_t mh, struct vec2 *mul_val, struct vec2 *add_val);
