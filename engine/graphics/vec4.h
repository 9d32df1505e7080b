/*
 * Provides four-float vector arithmetic and the unpacking of 32-bit colours into float channels.
 * Results are written through vec4_set, whose arguments are computed before any store, so a source
 * can be overwritten by its own result. Arithmetic treats w like the other three components; only
 * the conversion from vec3 gives it a meaning, as the 1 of a point.
 */
#pragma once
// Four-component float vector. Operations take the destination first and accept a
// destination that is also a source.

#include <stdint.h>

#include "graphics/math-defs.h"

// The 16-byte alignment is part of the type, so memory obtained by hand for a vec4 must honour it
// too. The union lets ptr[c] index the same floats as x, y, z and w, which vec4_transform uses to
// loop over columns.
struct __attribute__((aligned(16))) vec4 {
	union {
		struct {
			float x, y, z, w;
		};
		float ptr[4];
	};
};

// Forward declarations are enough here because the prototypes below take only pointers to these
// types.
struct vec3;
struct matrix4;

static inline void vec4_set(struct vec4 *dst, float x, float y, float z, float w)
{
	dst->x = x;
	dst->y = y;
	dst->z = z;
	dst->w = w;
}

static inline void vec4_zero(struct vec4 *dst)
{
	vec4_set(dst, 0.0f, 0.0f, 0.0f, 0.0f);
}

static inline void vec4_copy(struct vec4 *dst, const struct vec4 *v)
{
	vec4_set(dst, v->x, v->y, v->z, v->w);
}

static inline void vec4_add(struct vec4 *dst, const struct vec4 *v1, const struct vec4 *v2)
{
	vec4_set(dst, v1->x + v2->x, v1->y + v2->y, v1->z + v2->z, v1->w + v2->w);
}

static inline void vec4_sub(struct vec4 *dst, const struct vec4 *v1, const struct vec4 *v2)
{
	vec4_set(dst, v1->x - v2->x, v1->y - v2->y, v1->z - v2->z, v1->w - v2->w);
}

static inline void vec4_mul(struct vec4 *dst, const struct vec4 *v1, const struct vec4 *v2)
{
	vec4_set(dst, v1->x * v2->x, v1->y * v2->y, v1->z * v2->z, v1->w * v2->w);
}

// There is no check for zero divisors; a zero component in v2 gives an infinity or NaN in that
// component alone.
static inline void vec4_div(struct vec4 *dst, const struct vec4 *v1, const struct vec4 *v2)
{
	vec4_set(dst, v1->x / v2->x, v1->y / v2->y, v1->z / v2->z, v1->w / v2->w);
}

static inline void vec4_addf(struct vec4 *dst, const struct vec4 *v, float f)
{
	vec4_set(dst, v->x + f, v->y + f, v->z + f, v->w + f);
}

static inline void vec4_subf(struct vec4 *dst, const struct vec4 *v, float f)
{
	vec4_set(dst, v->x - f, v->y - f, v->z - f, v->w - f);
}

static inline void vec4_mulf(struct vec4 *dst, const struct vec4 *v, float f)
{
	vec4_set(dst, v->x * f, v->y * f, v->z * f, v->w * f);
}

// A zero f spoils all four components, which is why vec4_norm tests the length before calling
// this.
static inline void vec4_divf(struct vec4 *dst, const struct vec4 *v, float f)
{
	vec4_set(dst, v->x / f, v->y / f, v->z / f, v->w / f);
}

static inline void vec4_neg(struct vec4 *dst, const struct vec4 *v)
{
	vec4_set(dst, -v->x, -v->y, -v->z, -v->w);
}

// The w product counts as well: (1, 2, 3, 1) with itself gives 1 + 4 + 9 + 1 = 15, not 14.
static inline float vec4_dot(const struct vec4 *v1, const struct vec4 *v2)
{
	return v1->x * v2->x + v1->y * v2->y + v1->z * v2->z + v1->w * v2->w;
}

static inline float vec4_len(const struct vec4 *v)
{
	return sqrtf(vec4_dot(v, v));
}

// For two points that both have w = 1 the w difference is 0, so the result equals their
// three-component distance.
static inline float vec4_dist(const struct vec4 *v1, const struct vec4 *v2)
{
	struct vec4 d;
	vec4_sub(&d, v1, v2);
	return vec4_len(&d);
}

/* v scaled to length 1; a zero vector stays zero. */
static inline void vec4_norm(struct vec4 *dst, const struct vec4 *v)
{
	float len = vec4_len(v);
	// For (0, 3, 0, 4) the length is 5 and the result (0, 0.6, 0, 0.8). A NaN length fails this
	// test too and ends as zero.
	if (len > 0.0f)
		vec4_divf(dst, v, len);
	else
		vec4_zero(dst);
}

// Each component is picked separately, and fminf ignores a NaN when the other operand is a number.
static inline void vec4_min(struct vec4 *dst, const struct vec4 *v1, const struct vec4 *v2)
{
	vec4_set(dst, fminf(v1->x, v2->x), fminf(v1->y, v2->y), fminf(v1->z, v2->z), fminf(v1->w, v2->w));
}

static inline void vec4_minf(struct vec4 *dst, const struct vec4 *v, float f)
{
	vec4_set(dst, fminf(v->x, f), fminf(v->y, f), fminf(v->z, f), fminf(v->w, f));
}

static inline void vec4_max(struct vec4 *dst, const struct vec4 *v1, const struct vec4 *v2)
{
	vec4_set(dst, fmaxf(v1->x, v2->x), fmaxf(v1->y, v2->y), fmaxf(v1->z, v2->z), fmaxf(v1->w, v2->w));
}

static inline void vec4_maxf(struct vec4 *dst, const struct vec4 *v, float f)
{
	vec4_set(dst, fmaxf(v->x, f), fmaxf(v->y, f), fmaxf(v->z, f), fmaxf(v->w, f));
}

static inline void vec4_abs(struct vec4 *dst, const struct vec4 *v)
{
	vec4_set(dst, fabsf(v->x), fabsf(v->y), fabsf(v->z), fabsf(v->w));
}

// Rounds towards negative infinity, not towards zero: -1.5 becomes -2, while vec4_ceil makes it
// -1.
static inline void vec4_floor(struct vec4 *dst, const struct vec4 *v)
{
	vec4_set(dst, floorf(v->x), floorf(v->y), floorf(v->z), floorf(v->w));
}

static inline void vec4_ceil(struct vec4 *dst, const struct vec4 *v)
{
	vec4_set(dst, ceilf(v->x), ceilf(v->y), ceilf(v->z), ceilf(v->w));
}

// Shifts the wanted byte to the bottom and masks off the rest. Dividing by 255 rather than 256
// maps 0xFF to exactly 1.0; 0x80 becomes 128 / 255, about 0.502.
static inline float vec4_byte_to_float(uint32_t packed, int shift)
{
	return (float)((packed >> shift) & 0xFF) / 255.0f;
}

/* A colour packed as 0xAABBGGRR (red in the lowest byte), each channel in 0..1. */
static inline void vec4_from_rgba(struct vec4 *dst, uint32_t rgba)
{
	// 0xFF0000FF gives (1, 0, 0, 1), opaque red.
	vec4_set(dst, vec4_byte_to_float(rgba, 0), vec4_byte_to_float(rgba, 8), vec4_byte_to_float(rgba, 16),
		 vec4_byte_to_float(rgba, 24));
}

/* A colour packed as 0xAARRGGBB (blue in the lowest byte), each channel in 0..1. */
static inline void vec4_from_bgra(struct vec4 *dst, uint32_t bgra)
{
	// Red and blue swap shifts compared with vec4_from_rgba, so the result is still ordered red,
	// green, blue, alpha: 0xFFFF0000 gives (1, 0, 0, 1).
	vec4_set(dst, vec4_byte_to_float(bgra, 16), vec4_byte_to_float(bgra, 8), vec4_byte_to_float(bgra, 0),
		 vec4_byte_to_float(bgra, 24));
}

KIV_C_BEGIN

/* x, y, z of v with w = 1 (a point). */
KIV_EXPORT void vec4_from_vec3(struct vec4 *dst, const struct vec3 *v);
/* The row vector v × m: dst_c = sum over rows r of v_r · m[r][c]. */
KIV_EXPORT void vec4_transform(struct vec4 *dst, const struct vec4 *v, const struct matrix4 *m);

KIV_C_END
