/*
 * Converts axis-angle pairs, matrices and directions to rotation quaternions, multiplies them and
 * interpolates between them. Both matrix conversions share one row-based routine, and the look
 * direction is assembled from two axis-angle turns joined by quat_mul. The interpolation functions
 * treat quaternions as plain four-component vectors, with the cubic form layered on three calls of
 * the spherical one. No quaternion result is normalised here, so the formulas count on unit
 * inputs.
 */
#include "graphics/quat.h"
#include "graphics/vec3.h"
#include "graphics/axisang.h"
#include "graphics/matrix3.h"
#include "graphics/matrix4.h"

namespace {

// Quaternions as plain four-component values, for the interpolation formulas.
inline float dot4(const struct quat *a, const struct quat *b)
{
	return a->x * b->x + a->y * b->y + a->z * b->z + a->w * b->w;
}

// a·fa + b·fb, component-wise.
inline void blend4(struct quat *dst, const struct quat *a, float fa, const struct quat *b, float fb)
{
	quat_set(dst, a->x * fa + b->x * fb, a->y * fa + b->y * fb, a->z * fa + b->z * fb, a->w * fa + b->w * fb);
}

// A matrix3 and a matrix4 store their 3x3 part in the same rows, so both read it here.
void quat_from_rows(struct quat *dst, const float *const rows[3])
{
	auto m = [rows](int r, int c) { return rows[r][c]; };
	float tr = m(0, 0) + m(1, 1) + m(2, 2);
	float q[4];

	// For a rotation the trace is 4w² - 1, so s is 2|w| and the off-diagonal differences are 4w
	// times x, y and z. The identity has trace 3, giving s = 2, w = 1 and zeros elsewhere.
	if (tr > 0.0f) {
		float s = sqrtf(tr + 1.0f);
		float k = 0.5f / s;
		q[3] = s * 0.5f;
		q[0] = (m(1, 2) - m(2, 1)) * k;
		q[1] = (m(2, 0) - m(0, 2)) * k;
		q[2] = (m(0, 1) - m(1, 0)) * k;
	} else {
		// With w small, dividing by it would lose precision, so the largest diagonal element picks
		// the component to divide by. A half turn about y has the diagonal -1, 1, -1: i = 1, s =
		// 2, and the result is (0, 1, 0, 0).
		int i = m(1, 1) >= m(0, 0) ? 1 : 0;
		if (m(2, 2) > m(i, i))
			i = 2;
		// j and k follow i cyclically, which keeps the sign of the difference used for w the same
		// as in the branch above.
		int j = (i + 1) % 3;
		int k = (i + 2) % 3;
		float s = sqrtf(m(i, i) - m(j, j) - m(k, k) + 1.0f);
		float h = 0.5f / s;
		q[i] = s * 0.5f;
		q[j] = (m(j, i) + m(i, j)) * h;
		q[k] = (m(k, i) + m(i, k)) * h;
		q[3] = (m(j, k) - m(k, j)) * h;
	}
	quat_set(dst, q[0], q[1], q[2], q[3]);
}

} // namespace

void quat_mul(struct quat *dst, const struct quat *q1, const struct quat *q2)
{
	struct vec3 v1, v2, out;
	vec3_set(&v1, q1->x, q1->y, q1->z);
	vec3_set(&v2, q2->x, q2->y, q2->z);
	vec3_cross(&out, &v1, &v2);
	// The scalar part is w1·w2 - v1·v2 and the vector part v1 × v2 + w2·v1 + w1·v2. Both are
	// complete before dst is written, so dst may be either operand.
	float w = q1->w * q2->w - vec3_dot(&v1, &v2);
	quat_set(dst, out.x + q2->w * v1.x + q1->w * v2.x, out.y + q2->w * v1.y + q1->w * v2.y,
		 out.z + q2->w * v1.z + q1->w * v2.z, w);
}

void quat_from_axisang(struct quat *dst, const struct axisang *aa)
{
	// A quaternion holds half the angle: a quarter turn about y becomes (0, 0.7071, 0, 0.7071). An
	// axis that is not unit length gives a quaternion that is not either.
	float half = aa->w * 0.5f;
	float s = sinf(half);
	quat_set(dst, aa->x * s, aa->y * s, aa->z * s, cosf(half));
}

void quat_from_matrix3(struct quat *dst, const struct matrix3 *m)
{
	const float *const rows[3] = {m->x.ptr, m->y.ptr, m->z.ptr};
	quat_from_rows(dst, rows);
}

void quat_from_matrix4(struct quat *dst, const struct matrix4 *m)
{
	const float *const rows[3] = {m->x.ptr, m->y.ptr, m->z.ptr};
	quat_from_rows(dst, rows);
}

void quat_get_dir(struct vec3 *dst, const struct quat *q)
{
	struct matrix3 m;
	matrix3_from_quat(&m, q);
	vec3_copy(dst, &m.z);
}

void quat_set_look_dir(struct quat *dst, const struct vec3 *dir)
{
	struct vec3 n;
	vec3_norm(&n, dir);
	// The z axis is turned to face away from dir, so dir = (0, 0, -1) gives the identity.
	vec3_neg(&n, &n);

	struct quat yaw, pitch;
	struct axisang aa;
	// Straight up or down needs no yaw, level needs no pitch.
	bool has_yaw = !close_float(n.x, 0.0f, KIV_EPSILON) || !close_float(n.z, 0.0f, KIV_EPSILON);
	bool has_pitch = !close_float(n.y, 0.0f, KIV_EPSILON);
	if (has_yaw) {
		axisang_set(&aa, 0.0f, 1.0f, 0.0f, atan2f(n.x, n.z));
		quat_from_axisang(&yaw, &aa);
	}
	if (has_pitch) {
		// Turning about -x makes a positive n.y raise the z axis. n is normalised, which keeps it
		// in the range of asinf.
		axisang_set(&aa, -1.0f, 0.0f, 0.0f, asinf(n.y));
		quat_from_axisang(&pitch, &aa);
	}

	// quat_mul applies its second factor first: the pitch tilts the z axis while it still lies in
	// the yz plane, then the yaw swings it round. The other order would miss the direction when
	// both are present.
	if (has_yaw && has_pitch)
		quat_mul(dst, &yaw, &pitch);
	else if (has_yaw)
		quat_copy(dst, &yaw);
	else if (has_pitch)
		quat_copy(dst, &pitch);
	else
		quat_identity(dst);
}

void quat_log(struct quat *dst, const struct quat *q)
{
	// The angle is half the rotation, and the vector part is rescaled from its sine to the angle
	// itself: (0, 0.7071, 0, 0.7071) becomes (0, 0.7854, 0, 0). Near zero the ratio tends to 1, so
	// scale stays 1 there.
	float angle = acosf(q->w);
	float s = sinf(angle);
	float scale = 1.0f;
	if (fabsf(q->w) < 1.0f && fabsf(s) >= KIV_EPSILON)
		scale = angle / s;
	quat_set(dst, q->x * scale, q->y * scale, q->z * scale, 0.0f);
}

void quat_exp(struct quat *dst, const struct quat *q)
{
	// Undoes quat_log: the length of the vector part is the half angle, and the w passed in is
	// ignored.
	float a = sqrtf(q->x * q->x + q->y * q->y + q->z * q->z);
	float scale = a > KIV_EPSILON ? sinf(a) / a : 1.0f;
	quat_set(dst, q->x * scale, q->y * scale, q->z * scale, cosf(a));
}

void quat_interpolate(struct quat *dst, const struct quat *q1, const struct quat *q2, float t)
{
	float a = acosf(dot4(q1, q2));
	float s = sinf(a);
	// Nearly equal inputs, and exactly opposite ones (sin a vanishes at both ends), blend
	// linearly rather than divide by almost nothing.
	if (a >= KIV_EPSILON && fabsf(s) >= KIV_EPSILON) {
		// The weights are 1 and 0 at t = 0, and 0 and 1 at t = 1. Halfway between inputs 90
		// degrees apart both are 0.7071, which keeps the result at unit length.
		blend4(dst, q1, sinf((1.0f - t) * a) / s, q2, sinf(t * a) / s);
	} else {
		struct quat diff;
		blend4(&diff, q2, 1.0f, q1, -1.0f);
		blend4(dst, q1, 1.0f, &diff, t);
	}
}

void quat_get_tangent(struct quat *dst, const struct quat *prev, const struct quat *q, const struct quat *next)
{
	struct quat in, out;
	blend4(&in, q, 1.0f, prev, -1.0f);
	blend4(&out, next, 1.0f, q, -1.0f);
	// Apart from rounding q cancels out, leaving (next - prev) / 2; the result is a difference,
	// not a rotation.
	blend4(dst, &in, 0.5f, &out, 0.5f);
}

void quat_interpolate_cubic(struct quat *dst, const struct quat *q1, const struct quat *q2, const struct quat *m1,
			    const struct quat *m2, float t)
{
	struct quat a, b;
	quat_interpolate(&a, q1, q2, t);
	quat_interpolate(&b, m1, m2, t);
	// The weight is 0 at both ends and peaks at 0.5 for t = 0.5, so the curve starts at q1 and
	// ends at q2 while m1 and m2 bend the middle.
	quat_interpolate(dst, &a, &b, 2.0f * t * (1.0f - t));
}
