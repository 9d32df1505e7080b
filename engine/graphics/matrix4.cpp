/*
 * Builds, multiplies and inverts 4x4 matrices stored as the rows x, y, z and t. The translate,
 * rotate and scale functions come in pairs: the plain ones put the new operation on the right of
 * m, so it acts after m, and those ending in _i put it on the left, so it acts before m. Inversion
 * rests on the determinant, and both are built from signed 3x3 minors. Products, inverses and
 * transposes are completed in a local before the copy to dst, which may therefore be a source.
 */
#include "graphics/matrix4.h"
#include "graphics/matrix3.h"
#include "graphics/vec3.h"
#include "graphics/quat.h"
#include "graphics/axisang.h"

namespace {

// Below this the adjugate divided by the determinant is too inaccurate to be an inverse.
constexpr float min_determinant = 0.0005f;

// Gives access to a row by number, so loops can treat the four named vectors as an array; r must
// be 0 to 3.
inline float *row(struct matrix4 *m, int r)
{
	struct vec4 *rows[4] = {&m->x, &m->y, &m->z, &m->t};
	return rows[r]->ptr;
}

inline const float *row(const struct matrix4 *m, int r)
{
	const struct vec4 *rows[4] = {&m->x, &m->y, &m->z, &m->t};
	return rows[r]->ptr;
}

// The determinant of m without row r and column c.
float minor(const struct matrix4 *m, int r, int c)
{
	// ai and aj advance only for rows and columns that are kept. Leaving out row 1 and column 2
	// packs rows 0, 2, 3 and columns 0, 1, 3 into a.
	float a[3][3];
	for (int i = 0, ai = 0; i < 4; i++) {
		if (i == r)
			continue;
		for (int j = 0, aj = 0; j < 4; j++) {
			if (j != c)
				a[ai][aj++] = row(m, i)[j];
		}
		ai++;
	}
	return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
	       a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

inline float cofactor_sign(int r, int c)
{
	return (r + c) % 2 ? -1.0f : 1.0f;
}

void translation_matrix(struct matrix4 *dst, const struct vec4 *t)
{
	matrix4_identity(dst);
	// The fourth element is copied too, so t->w must be 1 for a plain translation.
	vec4_copy(&dst->t, t);
}

void scale_matrix(struct matrix4 *dst, const struct vec3 *v)
{
	matrix4_identity(dst);
	dst->x.x = v->x;
	dst->y.y = v->y;
	dst->z.z = v->z;
}

} // namespace

void matrix4_from_matrix3(struct matrix4 *dst, const struct matrix3 *m)
{
	vec4_set(&dst->x, m->x.x, m->x.y, m->x.z, m->x.w);
	vec4_set(&dst->y, m->y.x, m->y.y, m->y.z, m->y.w);
	vec4_set(&dst->z, m->z.x, m->z.y, m->z.z, m->z.w);
	// The origin is a position, so its fourth element is set to 1 whatever the padding of m->t
	// holds.
	vec4_set(&dst->t, m->t.x, m->t.y, m->t.z, 1.0f);
}

void matrix4_from_quat(struct matrix4 *dst, const struct quat *q)
{
	float norm = q->x * q->x + q->y * q->y + q->z * q->z + q->w * q->w;
	// Dividing by the squared length makes a quaternion of any length act as a unit one, and s = 0
	// turns a zero quaternion into the identity. For (0, 0, 2, 2), norm is 8 and s 0.25, so row x
	// becomes (0, 1, 0): a quarter turn about z.
	float s = norm > 0.0f ? 2.0f / norm : 0.0f;
	float xx = q->x * q->x, yy = q->y * q->y, zz = q->z * q->z;
	float xy = q->x * q->y, xz = q->x * q->z, yz = q->y * q->z;
	float wx = q->w * q->x, wy = q->w * q->y, wz = q->w * q->z;

	vec4_set(&dst->x, 1.0f - (yy + zz) * s, (xy + wz) * s, (xz - wy) * s, 0.0f);
	vec4_set(&dst->y, (xy - wz) * s, 1.0f - (xx + zz) * s, (yz + wx) * s, 0.0f);
	vec4_set(&dst->z, (xz + wy) * s, (yz - wx) * s, 1.0f - (xx + yy) * s, 0.0f);
	vec4_set(&dst->t, 0.0f, 0.0f, 0.0f, 1.0f);
}

void matrix4_from_axisang(struct matrix4 *dst, const struct axisang *aa)
{
	struct quat q;
	quat_from_axisang(&q, aa);
	matrix4_from_quat(dst, &q);
}

void matrix4_mul(struct matrix4 *dst, const struct matrix4 *m1, const struct matrix4 *m2)
{
	struct matrix4 out;
	for (int r = 0; r < 4; r++) {
		const float *a = row(m1, r);
		for (int c = 0; c < 4; c++)
			row(&out, r)[c] = a[0] * m2->x.ptr[c] + a[1] * m2->y.ptr[c] + a[2] * m2->z.ptr[c] +
					  a[3] * m2->t.ptr[c];
	}
	matrix4_copy(dst, &out);
}

float matrix4_determinant(const struct matrix4 *m)
{
	float det = 0.0f;
	// Expands along the first row: each element times its minor, with alternating signs.
	for (int c = 0; c < 4; c++)
		det += cofactor_sign(0, c) * m->x.ptr[c] * minor(m, 0, c);
	return det;
}

bool matrix4_inv(struct matrix4 *dst, const struct matrix4 *m)
{
	float det = matrix4_determinant(m);
	// The limit applies to the determinant itself, so scale counts: a uniform scale of 0.1 gives
	// 0.001 and passes, while 0.05 gives 0.000125 and is refused before dst is touched.
	if (fabsf(det) < min_determinant)
		return false;

	struct matrix4 out;
	// The cofactor of row r and column c goes to row c and column r, because the adjugate is the
	// transposed cofactor matrix.
	for (int r = 0; r < 4; r++) {
		for (int c = 0; c < 4; c++)
			row(&out, c)[r] = cofactor_sign(r, c) * minor(m, r, c) / det;
	}
	matrix4_copy(dst, &out);
	return true;
}

void matrix4_transpose(struct matrix4 *dst, const struct matrix4 *m)
{
	struct matrix4 out;
	for (int r = 0; r < 4; r++) {
		for (int c = 0; c < 4; c++)
			row(&out, c)[r] = row(m, r)[c];
	}
	matrix4_copy(dst, &out);
}

void matrix4_translate3v(struct matrix4 *dst, const struct matrix4 *m, const struct vec3 *v)
{
	struct vec4 t;
	vec4_from_vec3(&t, v);
	matrix4_translate4v(dst, m, &t);
}

void matrix4_translate4v(struct matrix4 *dst, const struct matrix4 *m, const struct vec4 *v)
{
	struct matrix4 translation;
	translation_matrix(&translation, v);
	matrix4_mul(dst, m, &translation);
}

void matrix4_translate3v_i(struct matrix4 *dst, const struct vec3 *v, const struct matrix4 *m)
{
	struct vec4 t;
	vec4_from_vec3(&t, v);
	matrix4_translate4v_i(dst, &t, m);
}

void matrix4_translate4v_i(struct matrix4 *dst, const struct vec4 *v, const struct matrix4 *m)
{
	// A translation on the left changes only the last row of m, so one vector transform replaces a
	// full product. It is computed before dst is written, so v may point into dst.
	struct vec4 t;
	vec4_transform(&t, v, m);
	matrix4_copy(dst, m);
	vec4_copy(&dst->t, &t);
}

void matrix4_rotate(struct matrix4 *dst, const struct matrix4 *m, const struct quat *q)
{
	struct matrix4 rotation;
	matrix4_from_quat(&rotation, q);
	matrix4_mul(dst, m, &rotation);
}

void matrix4_rotate_aa(struct matrix4 *dst, const struct matrix4 *m, const struct axisang *aa)
{
	struct matrix4 rotation;
	matrix4_from_axisang(&rotation, aa);
	matrix4_mul(dst, m, &rotation);
}

void matrix4_rotate_i(struct matrix4 *dst, const struct quat *q, const struct matrix4 *m)
{
	struct matrix4 rotation;
	matrix4_from_quat(&rotation, q);
	matrix4_mul(dst, &rotation, m);
}

void matrix4_rotate_aa_i(struct matrix4 *dst, const struct axisang *aa, const struct matrix4 *m)
{
	struct matrix4 rotation;
	matrix4_from_axisang(&rotation, aa);
	matrix4_mul(dst, &rotation, m);
}

// The scale acts after m and so stretches its translation: an offset of 5 in x scaled by 2 becomes
// 10.
void matrix4_scale(struct matrix4 *dst, const struct matrix4 *m, const struct vec3 *v)
{
	struct matrix4 scale;
	scale_matrix(&scale, v);
	matrix4_mul(dst, m, &scale);
}

// Here the scale acts first: the same offset stays 5 and only the x, y and z rows are multiplied.
void matrix4_scale_i(struct matrix4 *dst, const struct vec3 *v, const struct matrix4 *m)
{
	struct matrix4 scale;
	scale_matrix(&scale, v);
	matrix4_mul(dst, &scale, m);
}
