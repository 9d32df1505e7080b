/*
 * Builds planes, maps them through matrices and measures rays, segments and points against them. A
 * mapped plane is rebuilt from two things sent through the same mapping: its normal, and the point
 * dist × dir that lies on it. The results are gathered in locals and stored last, so a plane can
 * be transformed in place. The tests compare signed distances with a tolerance rather than with
 * zero.
 */
#include "graphics/plane.h"
#include "graphics/vec4.h"
#include "graphics/matrix3.h"
#include "graphics/matrix4.h"

namespace {

// p moved into new space: its normal (already turned by the caller) and a point on it
// carried through the same mapping fix the new plane.
void plane_through(struct plane *dst, const struct vec3 *turned_dir, const struct vec3 *moved_point)
{
	// A scale changes the normal's length, so it is made unit again before the distance is taken.
	// Scaling the plane z = 3 by 2 turns (0, 0, 1) into (0, 0, 2), normalised back to (0, 0, 1),
	// and the point into (0, 0, 6), giving dist 6.
	struct vec3 dir;
	vec3_norm(&dir, turned_dir);
	plane_set(dst, &dir, vec3_dot(&dir, moved_point));
}

inline bool off_plane(const struct plane *p, const struct vec3 *v, float precision)
{
	// The distance is signed, so both sides are tested. A point exactly precision away counts as
	// off.
	float d = vec3_plane_dist(v, p);
	return d >= precision || d <= -precision;
}

} // namespace

void plane_from_tri(struct plane *dst, const struct vec3 *a, const struct vec3 *b, const struct vec3 *c)
{
	struct vec3 ab, ac, dir;
	vec3_sub(&ab, b, a);
	vec3_sub(&ac, c, a);
	// The order of the points picks the side: swapping b and c negates both dir and dist.
	vec3_cross(&dir, &ab, &ac);
	vec3_norm(&dir, &dir);
	plane_set(dst, &dir, vec3_dot(&dir, a));
}

void plane_transform(struct plane *dst, const struct plane *p, const struct matrix4 *m)
{
	// The normal is a direction: it turns with m but does not move with m's translation.
	struct vec4 dir4;
	vec4_set(&dir4, p->dir.x, p->dir.y, p->dir.z, 0.0f);
	vec4_transform(&dir4, &dir4, m);

	struct vec3 dir, point;
	vec3_from_vec4(&dir, &dir4);
	// Because dir is unit length, dist × dir satisfies the plane equation; a longer or shorter dir
	// would put this point off the plane.
	vec3_mulf(&point, &p->dir, p->dist);
	vec3_transform(&point, &point, m);
	plane_through(dst, &dir, &point);
}

void plane_transform3x4(struct plane *dst, const struct plane *p, const struct matrix3 *m)
{
	struct vec3 dir, point;
	vec3_rotate(&dir, &p->dir, m);
	vec3_mulf(&point, &p->dir, p->dist);
	vec3_transform3x4(&point, &point, m);
	plane_through(dst, &dir, &point);
}

bool plane_intersection_ray(const struct plane *p, const struct vec3 *origin, const struct vec3 *dir, float *t)
{
	float c = vec3_dot(&p->dir, dir);
	// c also scales with the length of dir, so a very short dir counts as parallel. A negative t
	// is still reported as a hit, behind the origin.
	if (fabsf(c) < KIV_EPSILON) {
		*t = 0.0f;
		return false;
	}
	*t = (p->dist - vec3_dot(&p->dir, origin)) / c;
	return true;
}

bool plane_intersection_line(const struct plane *p, const struct vec3 *a, const struct vec3 *b, float *t)
{
	float d1 = vec3_plane_dist(a, p);
	float d2 = vec3_plane_dist(b, p);
	// Ends within the tolerance are settled first and give exactly 0 or 1. When the result is
	// false *t is left unwritten.
	bool a_on = fabsf(d1) <= KIV_EPSILON;
	bool b_on = fabsf(d2) <= KIV_EPSILON;

	if (a_on) {
		if (b_on)
			return false;
		*t = 0.0f;
		return true;
	}
	if (b_on) {
		*t = 1.0f;
		return true;
	}
	// The ends lie on opposite sides, so the distances divide the segment: d1 = -1 and d2 = 3 give
	// t = 1 / 4.
	if ((d1 < 0.0f) != (d2 < 0.0f)) {
		float s = fabsf(d1) + fabsf(d2);
		if (s < KIV_EPSILON)
			return false;
		*t = fabsf(d1) / s;
		return true;
	}
	return false;
}

bool plane_line_inside(const struct plane *p, const struct vec3 *a, const struct vec3 *b, float precision)
{
	return off_plane(p, a, precision) || off_plane(p, b, precision);
}

bool plane_tri_inside(const struct plane *p, const struct vec3 *a, const struct vec3 *b, const struct vec3 *c,
		      float precision)
{
	return off_plane(p, a, precision) || off_plane(p, b, precision) || off_plane(p, c, precision);
}
