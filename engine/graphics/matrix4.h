#pragma once
// A 4x4 matrix of rows x, y, z, t used with row vectors: a point p maps to p × M,
// translation lives in row t, and a product applies its left factor first. Element
// [r][c] is column c of row r. Operations take the destination first and accept a
// destination that is also a source.

#include "graphics/vec4.h"

struct __attribute__((aligned(16))) matrix4 {
	struct vec4 x;
	struct vec4 y;
	struct vec4 z;
	struct vec4 t;
};

struct vec3;
struct quat;
struct axisang;
struct matrix3;

static inline void matrix4_identity(struct matrix4 *dst)
{
	vec4_set(&dst->x, 1.0f, 0.0f, 0.0f, 0.0f);
	vec4_set(&dst->y, 0.0f, 1.0f, 0.0f, 0.0f);
	vec4_set(&dst->z, 0.0f, 0.0f, 1.0f, 0.0f);
	vec4_set(&dst->t, 0.0f, 0.0f, 0.0f, 1.0f);
}

static inline void matrix4_copy(struct matrix4 *dst, const struct matrix4 *m)
{
	vec4_copy(&dst->x, &m->x);
	vec4_copy(&dst->y, &m->y);
	vec4_copy(&dst->z, &m->z);
	vec4_copy(&dst->t, &m->t);
}

KIV_C_BEGIN

/* The four rows of m, their fourth elements kept, with t.w = 1. */
KIV_EXPORT void matrix4_from_matrix3(struct matrix4 *dst, const struct matrix3 *m);
/* The rotation of q (a zero quaternion gives the identity); row t = (0, 0, 0, 1). */
KIV_EXPORT void matrix4_from_quat(struct matrix4 *dst, const struct quat *q);
KIV_EXPORT void matrix4_from_axisang(struct matrix4 *dst, const struct axisang *aa);
/* m1 × m2: m1 applied first. */
KIV_EXPORT void matrix4_mul(struct matrix4 *dst, const struct matrix4 *m1, const struct matrix4 *m2);
KIV_EXPORT float matrix4_determinant(const struct matrix4 *m);
/* The inverse; false and dst untouched when |determinant| < 0.0005. */
KIV_EXPORT bool matrix4_inv(struct matrix4 *dst, const struct matrix4 *m);
KIV_EXPORT void matrix4_transpose(struct matrix4 *dst, const struct matrix4 *m);
/* m followed by a translation by v (w = 1), or by a translation row v as passed. */
KIV_EXPORT void matrix4_translate3v(struct matrix4 *dst, const struct matrix4 *m, const struct vec3 *v);
KIV_EXPORT void matrix4_translate4v(struct matrix4 *dst, const struct matrix4 *m, const struct vec4 *v);
/* A translation by v followed by m. */
KIV_EXPORT void matrix4_translate3v_i(struct matrix4 *dst, const struct vec3 *v, const struct matrix4 *m);
KIV_EXPORT void matrix4_translate4v_i(struct matrix4 *dst, const struct vec4 *v, const struct matrix4 *m);
/* m followed by the rotation of q or aa. */
KIV_EXPORT void matrix4_rotate(struct matrix4 *dst, const struct matrix4 *m, const struct quat *q);
KIV_EXPORT void matrix4_rotate_aa(struct matrix4 *dst, const struct matrix4 *m, const struct axisang *aa);
/* The rotation of q or aa followed by m. */
KIV_EXPORT void matrix4_rotate_i(struct matrix4 *dst, const struct quat *q, const struct matrix4 *m);
KIV_EXPORT void matrix4_rotate_aa_i(struct matrix4 *dst, const struct axisang *aa, const struct matrix4 *m);
/* m followed by a scale by v (w scale 1), and the scale followed by m. */
KIV_EXPORT void matrix4_scale(struct matrix4 *dst, const struct matrix4 *m, const struct vec3 *v);
KIV_EXPORT void matrix4_scale_i(struct matrix4 *dst, const struct vec3 *v, const struct matrix4 *m);

KIV_C_END
