#pragma once
// A 3x4 frame: axes x, y, z and origin t, each a padded vec3 row, so it shares
// matrix4's row layout (element [r][c] is column c of row r). A frame maps world
// coordinates into its own (vec3_transform3x4). Operations take the destination first
// and accept a destination that is also a source.

#include "graphics/vec3.h"

struct __attribute__((aligned(16))) matrix3 {
	struct vec3 x;
	struct vec3 y;
	struct vec3 z;
	struct vec3 t;
};

struct quat;
struct axisang;
struct matrix4;
struct plane;

static inline void matrix3_identity(struct matrix3 *dst)
{
	vec3_set(&dst->x, 1.0f, 0.0f, 0.0f);
	vec3_set(&dst->y, 0.0f, 1.0f, 0.0f);
	vec3_set(&dst->z, 0.0f, 0.0f, 1.0f);
	vec3_zero(&dst->t);
}

static inline void matrix3_copy(struct matrix3 *dst, const struct matrix3 *m)
{
	vec3_copy(&dst->x, &m->x);
	vec3_copy(&dst->y, &m->y);
	vec3_copy(&dst->z, &m->z);
	vec3_copy(&dst->t, &m->t);
}

KIV_C_BEGIN

/* The rotation of q (a zero quaternion gives the identity axes), origin 0. */
KIV_EXPORT void matrix3_from_quat(struct matrix3 *dst, const struct quat *q);
KIV_EXPORT void matrix3_from_axisang(struct matrix3 *dst, const struct axisang *aa);
/* The four rows of m with their fourth element dropped. */
KIV_EXPORT void matrix3_from_matrix4(struct matrix3 *dst, const struct matrix4 *m);
/* m1's axes rotated and its origin transformed into m2's frame. */
KIV_EXPORT void matrix3_mul(struct matrix3 *dst, const struct matrix3 *m1, const struct matrix3 *m2);
/* matrix3_mul of m with the rotation of q or aa. */
KIV_EXPORT void matrix3_rotate(struct matrix3 *dst, const struct matrix3 *m, const struct quat *q);
KIV_EXPORT void matrix3_rotate_aa(struct matrix3 *dst, const struct matrix3 *m, const struct axisang *aa);
/* All four rows multiplied component-wise by v. */
KIV_EXPORT void matrix3_scale(struct matrix3 *dst, const struct matrix3 *m, const struct vec3 *v);
/* The inverse of an orthonormal frame: axes transposed, origin moved accordingly. */
KIV_EXPORT void matrix3_transpose(struct matrix3 *dst, const struct matrix3 *m);
/* The general inverse; false and dst untouched when m is too near singular. */
KIV_EXPORT bool matrix3_inv(struct matrix3 *dst, const struct matrix3 *m);
/* The frame mirrored in p: axes as directions, origin as a point. */
KIV_EXPORT void matrix3_mirror(struct matrix3 *dst, const struct matrix3 *m, const struct plane *p);
/* All four rows mirrored as directions. */
KIV_EXPORT void matrix3_mirrorv(struct matrix3 *dst, const struct matrix3 *m, const struct plane *p);

KIV_C_END
