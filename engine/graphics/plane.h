#pragma once
// A plane: the points p with dot(p, dir) = dist, dir a unit normal.

#include "graphics/vec3.h"

struct plane {
	struct vec3 dir;
	float dist;
};

struct matrix3;
struct matrix4;

static inline void plane_set(struct plane *dst, const struct vec3 *dir, float dist)
{
	vec3_copy(&dst->dir, dir);
	dst->dist = dist;
}

static inline void plane_copy(struct plane *dst, const struct plane *p)
{
	plane_set(dst, &p->dir, p->dist);
}

KIV_C_BEGIN

/* The plane through a, b and c, facing (b - a) × (c - a); a zero dir when they lie on a line. */
KIV_EXPORT void plane_from_tri(struct plane *dst, const struct vec3 *a, const struct vec3 *b,
			       const struct vec3 *c);
/* The plane holding the points of p mapped by m (vec3_transform): for rotations,
   translations and uniform scales. */
KIV_EXPORT void plane_transform(struct plane *dst, const struct plane *p, const struct matrix4 *m);
/* The plane p in frame m's own coordinates (vec3_transform3x4 of its points). */
KIV_EXPORT void plane_transform3x4(struct plane *dst, const struct plane *p, const struct matrix3 *m);
/* Where the ray origin + t·dir meets the plane; false (t = 0) when it runs parallel. */
KIV_EXPORT bool plane_intersection_ray(const struct plane *p, const struct vec3 *origin,
				       const struct vec3 *dir, float *t);
/* Where the segment a..b meets the plane, t a fraction of it; false when both ends lie
   strictly on one side, or both on the plane. */
KIV_EXPORT bool plane_intersection_line(const struct plane *p, const struct vec3 *a, const struct vec3 *b,
					float *t);
/* Whether at least one of the points lies off the plane by precision or more. */
KIV_EXPORT bool plane_line_inside(const struct plane *p, const struct vec3 *a, const struct vec3 *b,
				  float precision);
KIV_EXPORT bool plane_tri_inside(const struct plane *p, const struct vec3 *a, const struct vec3 *b,
				 const struct vec3 *c, float precision);

KIV_C_END
