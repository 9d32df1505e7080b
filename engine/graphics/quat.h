#pragma once
// Rotation quaternion; w is the scalar part (identity 0, 0, 0, 1). Operations take the
// destination first and accept a destination that is also a source.

#include "graphics/math-defs.h"

struct __attribute__((aligned(16))) quat {
	union {
		struct {
			float x, y, z, w;
		};
		float ptr[4];
	};
};

struct vec3;
struct axisang;
struct matrix3;
struct matrix4;

static inline void quat_set(struct quat *dst, float x, float y, float z, float w)
{
	dst->x = x;
	dst->y = y;
	dst->z = z;
	dst->w = w;
}

static inline void quat_identity(struct quat *dst)
{
	quat_set(dst, 0.0f, 0.0f, 0.0f, 1.0f);
}

static inline void quat_copy(struct quat *dst, const struct quat *q)
{
	quat_set(dst, q->x, q->y, q->z, q->w);
}

KIV_C_BEGIN

/* The Hamilton product q1 q2: rotating by it rotates by q2, then by q1. */
KIV_EXPORT void quat_mul(struct quat *dst, const struct quat *q1, const struct quat *q2);
/* The rotation by aa.w radians about the axis aa.x, aa.y, aa.z (used as passed, not normalised). */
KIV_EXPORT void quat_from_axisang(struct quat *dst, const struct axisang *aa);
/* The rotation held in the 3x3 part of a frame or a matrix. */
KIV_EXPORT void quat_from_matrix3(struct quat *dst, const struct matrix3 *m);
KIV_EXPORT void quat_from_matrix4(struct quat *dst, const struct matrix4 *m);
/* The direction q turns the z axis into (the z row of its matrix). */
KIV_EXPORT void quat_get_dir(struct vec3 *dst, const struct quat *q);
/* A yaw-then-pitch rotation whose quat_get_dir is the opposite of dir; identity for a zero dir. */
KIV_EXPORT void quat_set_look_dir(struct quat *dst, const struct vec3 *dir);
/* Logarithm and exponential of a unit quaternion (w of the logarithm is 0). */
KIV_EXPORT void quat_log(struct quat *dst, const struct quat *q);
KIV_EXPORT void quat_exp(struct quat *dst, const struct quat *q);
/* Spherical interpolation from q1 (t = 0) to q2 (t = 1), linear when they nearly coincide;
   neither flips to the shorter arc nor normalises. */
KIV_EXPORT void quat_interpolate(struct quat *dst, const struct quat *q1, const struct quat *q2, float t);
/* The tangent at q between its neighbours: ((q - prev) + (next - q)) / 2. */
KIV_EXPORT void quat_get_tangent(struct quat *dst, const struct quat *prev, const struct quat *q,
				 const struct quat *next);
/* Cubic interpolation from q1 to q2 with the tangents m1 and m2. */
KIV_EXPORT void quat_interpolate_cubic(struct quat *dst, const struct quat *q1, const struct quat *q2,
				       const struct quat *m1, const struct quat *m2, float t);

KIV_C_END
