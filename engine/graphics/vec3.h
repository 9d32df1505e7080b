#pragma once
// Three-component float vector padded to 16 bytes for 4-wide SIMD loads; every
// operation writes the fourth float as 0. Operations take the destination first and
// accept a destination that is also a source.

#include "graphics/math-defs.h"

struct __attribute__((aligned(16))) vec3 {
	union {
		struct {
			float x, y, z, w;
		};
		float ptr[4];
	};
};

struct vec4;
struct matrix3;
struct matrix4;
struct plane;

static inline void vec3_set(struct vec3 *dst, float x, float y, float z)
{
	dst->x = x;
	dst->y = y;
	dst->z = z;
	dst->w = 0.0f;
}

static inline void vec3_zero(struct vec3 *dst)
{
	vec3_set(dst, 0.0f, 0.0f, 0.0f);
}

static inline void vec3_copy(struct vec3 *dst, const struct vec3 *v)
{
	vec3_set(dst, v->x, v->y, v->z);
}

static inline void vec3_add(struct vec3 *dst, const struct vec3 *v1, const struct vec3 *v2)
{
	vec3_set(dst, v1->x + v2->x, v1->y + v2->y, v1->z + v2->z);
}

static inline void vec3_sub(struct vec3 *dst, const struct vec3 *v1, const struct vec3 *v2)
{
	vec3_set(dst, v1->x - v2->x, v1->y - v2->y, v1->z - v2->z);
}

static inline void vec3_mul(struct vec3 *dst, const struct vec3 *v1, const struct vec3 *v2)
{
	vec3_set(dst, v1->x * v2->x, v1->y * v2->y, v1->z * v2->z);
}

static inline void vec3_div(struct vec3 *dst, const struct vec3 *v1, const struct vec3 *v2)
{
	vec3_set(dst, v1->x / v2->x, v1->y / v2->y, v1->z / v2->z);
}

static inline void vec3_addf(struct vec3 *dst, const struct vec3 *v, float f)
{
	vec3_set(dst, v->x + f, v->y + f, v->z + f);
}

static inline void vec3_subf(struct vec3 *dst, const struct vec3 *v, float f)
{
	vec3_set(dst, v->x - f, v->y - f, v->z - f);
}

static inline void vec3_mulf(struct vec3 *dst, const struct vec3 *v, float f)
{
	vec3_set(dst, v->x * f, v->y * f, v->z * f);
}

static inline void vec3_divf(struct vec3 *dst, const struct vec3 *v, float f)
{
	vec3_set(dst, v->x / f, v->y / f, v->z / f);
}

static inline void vec3_neg(struct vec3 *dst, const struct vec3 *v)
{
	vec3_set(dst, -v->x, -v->y, -v->z);
}

static inline float vec3_dot(const struct vec3 *v1, const struct vec3 *v2)
{
	return v1->x * v2->x + v1->y * v2->y + v1->z * v2->z;
}

static inline void vec3_cross(struct vec3 *dst, const struct vec3 *v1, const struct vec3 *v2)
{
	vec3_set(dst, v1->y * v2->z - v1->z * v2->y, v1->z * v2->x - v1->x * v2->z,
		 v1->x * v2->y - v1->y * v2->x);
}

static inline float vec3_len(const struct vec3 *v)
{
	return sqrtf(vec3_dot(v, v));
}

static inline float vec3_dist(const struct vec3 *v1, const struct vec3 *v2)
{
	struct vec3 d;
	vec3_sub(&d, v1, v2);
	return vec3_len(&d);
}

/* v scaled to length 1; a zero vector stays zero. */
static inline void vec3_norm(struct vec3 *dst, const struct vec3 *v)
{
	float len = vec3_len(v);
	if (len > 0.0f)
		vec3_divf(dst, v, len);
	else
		vec3_zero(dst);
}

/* Whether every component of v1 - v2 is smaller than epsilon in magnitude. */
static inline bool vec3_close(const struct vec3 *v1, const struct vec3 *v2, float epsilon)
{
	return fabsf(v1->x - v2->x) < epsilon && fabsf(v1->y - v2->y) < epsilon &&
	       fabsf(v1->z - v2->z) < epsilon;
}

static inline void vec3_min(struct vec3 *dst, const struct vec3 *v1, const struct vec3 *v2)
{
	vec3_set(dst, fminf(v1->x, v2->x), fminf(v1->y, v2->y), fminf(v1->z, v2->z));
}

static inline void vec3_minf(struct vec3 *dst, const struct vec3 *v, float f)
{
	vec3_set(dst, fminf(v->x, f), fminf(v->y, f), fminf(v->z, f));
}

static inline void vec3_max(struct vec3 *dst, const struct vec3 *v1, const struct vec3 *v2)
{
	vec3_set(dst, fmaxf(v1->x, v2->x), fmaxf(v1->y, v2->y), fmaxf(v1->z, v2->z));
}

static inline void vec3_maxf(struct vec3 *dst, const struct vec3 *v, float f)
{
	vec3_set(dst, fmaxf(v->x, f), fmaxf(v->y, f), fmaxf(v->z, f));
}

static inline void vec3_abs(struct vec3 *dst, const struct vec3 *v)
{
	vec3_set(dst, fabsf(v->x), fabsf(v->y), fabsf(v->z));
}

static inline void vec3_floor(struct vec3 *dst, const struct vec3 *v)
{
	vec3_set(dst, floorf(v->x), floorf(v->y), floorf(v->z));
}

static inline void vec3_ceil(struct vec3 *dst, const struct vec3 *v)
{
	vec3_set(dst, ceilf(v->x), ceilf(v->y), ceilf(v->z));
}

KIV_C_BEGIN

/* x, y, z of v; the fourth float 0. */
KIV_EXPORT void vec3_from_vec4(struct vec3 *dst, const struct vec4 *v);
/* v expressed along the frame's axes: (v·m.x, v·m.y, v·m.z); the origin is ignored. */
KIV_EXPORT void vec3_rotate(struct vec3 *dst, const struct vec3 *v, const struct matrix3 *m);
/* The world point v in the frame's own coordinates: vec3_rotate of v - m.t. */
KIV_EXPORT void vec3_transform3x4(struct vec3 *dst, const struct vec3 *v, const struct matrix3 *m);
/* The point (v, 1) × m, w dropped without dividing by it. */
KIV_EXPORT void vec3_transform(struct vec3 *dst, const struct vec3 *v, const struct matrix4 *m);
/* Signed distance of the point v from the plane: v·p.dir - p.dist. */
KIV_EXPORT float vec3_plane_dist(const struct vec3 *v, const struct plane *p);
/* The point v mirrored in the plane. */
KIV_EXPORT void vec3_mirror(struct vec3 *dst, const struct vec3 *v, const struct plane *p);
/* The direction v mirrored in the plane's orientation (its distance ignored). */
KIV_EXPORT void vec3_mirrorv(struct vec3 *dst, const struct vec3 *v, const struct plane *p);
/* Three rand_float values: each in 0..1 when positive_only, else in -1..1. */
KIV_EXPORT void vec3_rand(struct vec3 *dst, bool positive_only);

KIV_C_END
