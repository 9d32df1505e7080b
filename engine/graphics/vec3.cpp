/*
 * Implements the vec3 operations that need vec4, matrix or plane types, which the vec3 header only
 * forward-declares. Transforms go through a local or a vec4, so dst may also be the source.
 */
#include "graphics/vec3.h"
#include "graphics/vec4.h"
#include "graphics/matrix3.h"
#include "graphics/matrix4.h"
#include "graphics/plane.h"
#include "graphics/math-extra.h"

void vec3_from_vec4(struct vec3 *dst, const struct vec4 *v)
{
	vec3_set(dst, v->x, v->y, v->z);
}

void vec3_rotate(struct vec3 *dst, const struct vec3 *v, const struct matrix3 *m)
{
	vec3_set(dst, vec3_dot(v, &m->x), vec3_dot(v, &m->y), vec3_dot(v, &m->z));
}

void vec3_transform3x4(struct vec3 *dst, const struct vec3 *v, const struct matrix3 *m)
{
	struct vec3 local;
	// The origin must come off before rotating, because the axes describe directions only.
	vec3_sub(&local, v, &m->t);
	vec3_rotate(dst, &local, m);
}

void vec3_transform(struct vec3 *dst, const struct vec3 *v, const struct matrix4 *m)
{
	struct vec4 point;
	vec4_from_vec3(&point, v);
	vec4_transform(&point, &point, m);
	vec3_from_vec4(dst, &point);
}

float vec3_plane_dist(const struct vec3 *v, const struct plane *p)
{
	return vec3_dot(v, &p->dir) - p->dist;
}

void vec3_mirror(struct vec3 *dst, const struct vec3 *v, const struct plane *p)
{
	struct vec3 offset;
	// Twice the signed distance along the normal lands on the far side, given a unit-length
	// p->dir: with normal (0, 1, 0) and dist 1, y = 3 is 2 away and becomes 3 - 4 = -1.
	vec3_mulf(&offset, &p->dir, 2.0f * vec3_plane_dist(v, p));
	vec3_sub(dst, v, &offset);
}

void vec3_mirrorv(struct vec3 *dst, const struct vec3 *v, const struct plane *p)
{
	struct vec3 offset;
	vec3_mulf(&offset, &p->dir, 2.0f * vec3_dot(v, &p->dir));
	vec3_sub(dst, v, &offset);
}

void vec3_rand(struct vec3 *dst, bool positive_only)
{
	float x = rand_float(positive_only);
	float y = rand_float(positive_only);
	float z = rand_float(positive_only);
	vec3_set(dst, x, y, z);
}
