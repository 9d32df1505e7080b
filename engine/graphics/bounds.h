#pragma once
// An axis-aligned box between the corners min and max.

#include "graphics/vec3.h"

struct bounds {
	struct vec3 min;
	struct vec3 max;
};

struct matrix3;
struct matrix4;
struct plane;

/* Where a box lies relative to a plane (bounds_plane_test). */
enum bounds_plane_side {
	BOUNDS_PLANE_BEHIND = -1, /* every corner behind the plane */
	BOUNDS_PLANE_CROSSING = 0, /* corners on both sides, or touching it */
	BOUNDS_PLANE_FRONT = 1,   /* every corner in front of the plane */
};

static inline void bounds_copy(struct bounds *dst, const struct bounds *b)
{
	vec3_copy(&dst->min, &b->min);
	vec3_copy(&dst->max, &b->max);
}

KIV_C_BEGIN

/* Both corners moved by v. */
KIV_EXPORT void bounds_move(struct bounds *dst, const struct bounds *b, const struct vec3 *v);
/* Both corners multiplied component-wise by v. */
KIV_EXPORT void bounds_scale(struct bounds *dst, const struct bounds *b, const struct vec3 *v);
/* The box around both boxes, and around b and the point v. */
KIV_EXPORT void bounds_merge(struct bounds *dst, const struct bounds *b1, const struct bounds *b2);
KIV_EXPORT void bounds_merge_point(struct bounds *dst, const struct bounds *b, const struct vec3 *v);
/* Corner i (0 to 7): bit 2 picks max.x, bit 1 max.y, bit 0 max.z; any other i leaves dst as it was. */
KIV_EXPORT void bounds_get_point(struct vec3 *dst, const struct bounds *b, unsigned int i);
KIV_EXPORT void bounds_get_center(struct vec3 *dst, const struct bounds *b);
/* The box around b's eight corners after vec3_transform or vec3_transform3x4. */
KIV_EXPORT void bounds_transform(struct bounds *dst, const struct bounds *b, const struct matrix4 *m);
KIV_EXPORT void bounds_transform3x4(struct bounds *dst, const struct bounds *b, const struct matrix3 *m);
/* Where the ray origin + t·dir first enters the box (t in units of dir; the exit point
   when the origin is inside); false when it misses or the box lies behind it. */
KIV_EXPORT bool bounds_intersection_ray(const struct bounds *b, const struct vec3 *origin,
					const struct vec3 *dir, float *t);
/* The ray test from v1 towards v2, t as a fraction of the segment; false for a segment
   shorter than 1e-5. */
KIV_EXPORT bool bounds_intersection_line(const struct bounds *b, const struct vec3 *v1, const struct vec3 *v2,
					 float *t);
/* Which side of the plane the box lies on (touching within KIV_EPSILON counts as crossing). */
KIV_EXPORT enum bounds_plane_side bounds_plane_test(const struct bounds *b, const struct plane *p);
/* Whether the corner of b lowest along p.dir lies on or behind the plane. */
KIV_EXPORT bool bounds_under_plane(const struct bounds *b, const struct plane *p);
/* Whether the boxes overlap or lie within epsilon of each other on every axis. */
KIV_EXPORT bool bounds_intersects(const struct bounds *b1, const struct bounds *b2, float epsilon);
/* Whether b1, carried into b2's space by m, meets b2: both b1 moved by m against b2 and
   b2 moved by m's inverse against b1 must overlap. bounds_intersects_obb3x4 inverts its
   orthonormal frame by transposing it. */
KIV_EXPORT bool bounds_intersects_obb(const struct bounds *b1, const struct bounds *b2, const struct matrix4 *m,
				      float epsilon);
KIV_EXPORT bool bounds_intersects_obb3x4(const struct bounds *b1, const struct bounds *b2,
					 const struct matrix3 *m, float epsilon);
/* The lowest value of dot(point, p.dir) over the box: compare it with p.dist. */
KIV_EXPORT float bounds_min_dist(const struct bounds *b, const struct plane *p);

KIV_C_END
