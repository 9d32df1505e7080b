/*
 * Builds, combines and inverts 3x4 frames, leaving the heavier work to the quaternion and matrix4
 * code. An axis and angle becomes a quaternion, then a matrix4, then a frame, and the rotate
 * functions pass such a frame to matrix3_mul. Functions whose rows depend on several source rows
 * build the result in a local and copy it last, so the destination may be a source.
 */
#include "graphics/matrix3.h"
#include "graphics/matrix4.h"
#include "graphics/quat.h"
#include "graphics/axisang.h"
#include "graphics/plane.h"

void matrix3_from_quat(struct matrix3 *dst, const struct quat *q)
{
	struct matrix4 m;
	matrix4_from_quat(&m, q);
	matrix3_from_matrix4(dst, &m);
}

void matrix3_from_axisang(struct matrix3 *dst, const struct axisang *aa)
{
	struct quat q;
	quat_from_axisang(&q, aa);
	matrix3_from_quat(dst, &q);
}

void matrix3_from_matrix4(struct matrix3 *dst, const struct matrix4 *m)
{
	vec3_from_vec4(&dst->x, &m->x);
	vec3_from_vec4(&dst->y, &m->y);
	vec3_from_vec4(&dst->z, &m->z);
	vec3_from_vec4(&dst->t, &m->t);
}

void matrix3_mul(struct matrix3 *dst, const struct matrix3 *m1, const struct matrix3 *m2)
{
	struct matrix3 out;
	// Axes are directions and are only rotated; the origin is a position, so m2's own origin must
	// count for it as well.
	vec3_rotate(&out.x, &m1->x, m2);
	vec3_rotate(&out.y, &m1->y, m2);
	vec3_rotate(&out.z, &m1->z, m2);
	vec3_transform3x4(&out.t, &m1->t, m2);
	matrix3_copy(dst, &out);
}

void matrix3_rotate(struct matrix3 *dst, const struct matrix3 *m, const struct quat *q)
{
	struct matrix3 rotation;
	matrix3_from_quat(&rotation, q);
	matrix3_mul(dst, m, &rotation);
}

void matrix3_rotate_aa(struct matrix3 *dst, const struct matrix3 *m, const struct axisang *aa)
{
	struct matrix3 rotation;
	matrix3_from_axisang(&rotation, aa);
	matrix3_mul(dst, m, &rotation);
}

void matrix3_scale(struct matrix3 *dst, const struct matrix3 *m, const struct vec3 *v)
{
	vec3_mul(&dst->x, &m->x, v);
	vec3_mul(&dst->y, &m->y, v);
	vec3_mul(&dst->z, &m->z, v);
	vec3_mul(&dst->t, &m->t, v);
}

void matrix3_transpose(struct matrix3 *dst, const struct matrix3 *m)
{
	struct matrix3 out;
	// This holds only for perpendicular axes of unit length; a scaled frame needs matrix3_inv.
	// With identity axes and origin (1, 2, 3), the new origin is (-1, -2, -3).
	vec3_rotate(&out.t, &m->t, m);
	vec3_neg(&out.t, &out.t);
	vec3_set(&out.x, m->x.x, m->y.x, m->z.x);
	vec3_set(&out.y, m->x.y, m->y.y, m->z.y);
	vec3_set(&out.z, m->x.z, m->y.z, m->z.z);
	matrix3_copy(dst, &out);
}

bool matrix3_inv(struct matrix3 *dst, const struct matrix3 *m)
{
	struct matrix4 m4;
	matrix4_from_matrix3(&m4, m);
	// Inverting m4 in place works because matrix4_inv writes its destination only after the whole
	// result is ready.
	if (!matrix4_inv(&m4, &m4))
		return false;
	matrix3_from_matrix4(dst, &m4);
	return true;
}

void matrix3_mirror(struct matrix3 *dst, const struct matrix3 *m, const struct plane *p)
{
	vec3_mirrorv(&dst->x, &m->x, p);
	vec3_mirrorv(&dst->y, &m->y, p);
	vec3_mirrorv(&dst->z, &m->z, p);
	vec3_mirror(&dst->t, &m->t, p);
}

void matrix3_mirrorv(struct matrix3 *dst, const struct matrix3 *m, const struct plane *p)
{
	vec3_mirrorv(&dst->x, &m->x, p);
	vec3_mirrorv(&dst->y, &m->y, p);
	vec3_mirrorv(&dst->z, &m->z, p);
	vec3_mirrorv(&dst->t, &m->t, p);
}
