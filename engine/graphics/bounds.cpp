/*
 * Moves, merges, transforms and tests axis-aligned boxes. Transforms carry the eight corners over
 * and put a new box around them; the oriented-box tests build on that and on the plain overlap
 * test. The segment test is the ray test with a normalised direction, and the plane tests look
 * only at the corners that lie furthest along the plane's normal. Nothing is kept between calls.
 */
#include "graphics/bounds.h"
#include "graphics/matrix3.h"
#include "graphics/matrix4.h"
#include "graphics/plane.h"

namespace {

// The slabs of a ray test start wide open.
constexpr float open_slab = 3.4e38f;
// A segment shorter than this has no usable direction.
constexpr float min_line_length = 1e-5f;

// The box around b's eight corners after map.
template <typename Map> void bounds_around_corners(struct bounds *dst, const struct bounds *b, Map map)
{
	// The first mapped corner seeds both ends, so no artificial start value can leak into the
	// result. Working in a local box lets dst be b itself. The result is usually looser than the
	// turned shape: a square from -1 to 1 turned by 45 degrees gives about -1.41 to 1.41.
	struct vec3 corner;
	struct bounds out;
	bounds_get_point(&corner, b, 0);
	map(&corner);
	vec3_copy(&out.min, &corner);
	vec3_copy(&out.max, &corner);
	for (unsigned int i = 1; i < 8; i++) {
		bounds_get_point(&corner, b, i);
		map(&corner);
		vec3_min(&out.min, &out.min, &corner);
		vec3_max(&out.max, &out.max, &corner);
	}
	bounds_copy(dst, &out);
}

// The corners of b lowest and highest along dir.
void corners_along(struct vec3 *lowest, struct vec3 *highest, const struct bounds *b, const struct vec3 *dir)
{
	// The choice is made per axis from the sign of dir: for (1, -1, 0) the lowest corner is
	// (min.x, max.y, min.z).
	for (int i = 0; i < 3; i++) {
		bool negative = dir->ptr[i] < 0.0f;
		lowest->ptr[i] = negative ? b->max.ptr[i] : b->min.ptr[i];
		highest->ptr[i] = negative ? b->min.ptr[i] : b->max.ptr[i];
	}
	lowest->w = 0.0f;
	highest->w = 0.0f;
}

} // namespace

void bounds_move(struct bounds *dst, const struct bounds *b, const struct vec3 *v)
{
	vec3_add(&dst->min, &b->min, v);
	vec3_add(&dst->max, &b->max, v);
}

// Factors must not be negative if min is to stay below max: 1 to 2 times -1 gives min -1 and max
// -2.
void bounds_scale(struct bounds *dst, const struct bounds *b, const struct vec3 *v)
{
	vec3_mul(&dst->min, &b->min, v);
	vec3_mul(&dst->max, &b->max, v);
}

void bounds_merge(struct bounds *dst, const struct bounds *b1, const struct bounds *b2)
{
	vec3_min(&dst->min, &b1->min, &b2->min);
	vec3_max(&dst->max, &b1->max, &b2->max);
}

void bounds_merge_point(struct bounds *dst, const struct bounds *b, const struct vec3 *v)
{
	vec3_min(&dst->min, &b->min, v);
	vec3_max(&dst->max, &b->max, v);
}

void bounds_get_point(struct vec3 *dst, const struct bounds *b, unsigned int i)
{
	if (i > 7)
		return;
	// For example, i = 5 is binary 101 and gives (max.x, min.y, max.z).
	vec3_set(dst, (i & 4) ? b->max.x : b->min.x, (i & 2) ? b->max.y : b->min.y, (i & 1) ? b->max.z : b->min.z);
}

void bounds_get_center(struct vec3 *dst, const struct bounds *b)
{
	struct vec3 half;
	vec3_sub(&half, &b->max, &b->min);
	vec3_mulf(&half, &half, 0.5f);
	vec3_add(dst, &b->min, &half);
}

void bounds_transform(struct bounds *dst, const struct bounds *b, const struct matrix4 *m)
{
	bounds_around_corners(dst, b, [m](struct vec3 *v) { vec3_transform(v, v, m); });
}

void bounds_transform3x4(struct bounds *dst, const struct bounds *b, const struct matrix3 *m)
{
	bounds_around_corners(dst, b, [m](struct vec3 *v) { vec3_transform3x4(v, v, m); });
}

bool bounds_intersection_ray(const struct bounds *b, const struct vec3 *origin, const struct vec3 *dir, float *t)
{
	struct vec3 center, half, to_center;
	bounds_get_center(&center, b);
	vec3_sub(&half, &b->max, &center);
	vec3_sub(&to_center, &center, origin);

	// [t_min, t_max] is the part of the ray inside the slabs handled so far; each axis can only
	// narrow it.
	float t_min = -open_slab;
	float t_max = open_slab;
	for (int i = 0; i < 3; i++) {
		float e = to_center.ptr[i];
		float f = dir->ptr[i];
		if (f != 0.0f) {
			// With the box from -1 to 1, an origin at -3 and dir 2 on this axis, e is 3: t1 = 2
			// and t2 = 1, which are swapped into entry 1 and exit 2. A negative f gives them in
			// order already.
			float t1 = (e + half.ptr[i]) / f;
			float t2 = (e - half.ptr[i]) / f;
			if (t1 > t2) {
				float swap = t1;
				t1 = t2;
				t2 = swap;
			}
			t_min = fmaxf(t_min, t1);
			t_max = fminf(t_max, t2);
			// An empty interval is a miss, and an exit below 0 means that the box lies behind the
			// origin.
			if (t_min > t_max || t_max < 0.0f)
				return false;
		} else if (fabsf(e) > half.ptr[i]) {
			// A ray parallel to this slab never enters it, so the origin must already lie between
			// its faces; the interval stays as it is.
			return false;
		}
	}
	*t = t_min > 0.0f ? t_min : t_max;
	return true;
}

bool bounds_intersection_line(const struct bounds *b, const struct vec3 *v1, const struct vec3 *v2, float *t)
{
	struct vec3 dir;
	vec3_sub(&dir, v2, v1);
	float len = vec3_len(&dir);
	if (len <= min_line_length)
		return false;
	// With a unit direction the ray test returns a distance, which the division by len turns into
	// a fraction. The ray does not end at v2: a segment from 0 to 4 and a face at 6 give t = 1.5,
	// so compare t with 1 to keep to the segment.
	vec3_divf(&dir, &dir, len);
	if (!bounds_intersection_ray(b, v1, &dir, t))
		return false;
	*t /= len;
	return true;
}

enum bounds_plane_side bounds_plane_test(const struct bounds *b, const struct plane *p)
{
	struct vec3 lowest, highest;
	// The other six corners lie between these two along the normal, so they cannot change the
	// answer.
	corners_along(&lowest, &highest, b, &p->dir);
	if (vec3_plane_dist(&lowest, p) > KIV_EPSILON)
		return BOUNDS_PLANE_FRONT;
	if (vec3_plane_dist(&highest, p) < -KIV_EPSILON)
		return BOUNDS_PLANE_BEHIND;
	return BOUNDS_PLANE_CROSSING;
}

bool bounds_under_plane(const struct bounds *b, const struct plane *p)
{
	struct vec3 lowest, highest;
	corners_along(&lowest, &highest, b, &p->dir);
	// Only the lowest corner counts, so a box that crosses the plane passes too.
	return vec3_dot(&lowest, &p->dir) <= p->dist;
}

bool bounds_intersects(const struct bounds *b1, const struct bounds *b2, float epsilon)
{
	for (int i = 0; i < 3; i++) {
		// A positive difference is the gap between the boxes on this axis. One axis with a gap
		// above epsilon separates them; a gap of exactly epsilon still counts as meeting.
		if (b1->min.ptr[i] - b2->max.ptr[i] > epsilon || b2->min.ptr[i] - b1->max.ptr[i] > epsilon)
			return false;
	}
	return true;
}

bool bounds_intersects_obb(const struct bounds *b1, const struct bounds *b2, const struct matrix4 *m,
			   float epsilon)
{
	struct matrix4 inv;
	struct bounds moved;
	// A flattening m has no inverse; the test through m alone then decides.
	if (matrix4_inv(&inv, m)) {
		// A box around a turned box is too large and may overlap where the shapes do not, so the
		// test is made in both spaces and a gap in either one settles it.
		bounds_transform(&moved, b2, &inv);
		if (!bounds_intersects(b1, &moved, epsilon))
			return false;
	}
	bounds_transform(&moved, b1, m);
	return bounds_intersects(&moved, b2, epsilon);
}

bool bounds_intersects_obb3x4(const struct bounds *b1, const struct bounds *b2, const struct matrix3 *m,
			      float epsilon)
{
	struct matrix3 inv;
	struct bounds moved;
	matrix3_transpose(&inv, m);
	bounds_transform3x4(&moved, b2, &inv);
	if (!bounds_intersects(b1, &moved, epsilon))
		return false;
	bounds_transform3x4(&moved, b1, m);
	return bounds_intersects(&moved, b2, epsilon);
}

float bounds_min_dist(const struct bounds *b, const struct plane *p)
{
	struct vec3 center;
	bounds_get_center(&center, b);
	// Half the box's length along p.dir. Adding p.dist back below leaves a plain dot product: x
	// from 0 to 2, normal (1, 0, 0) and dist 5 give 1 - 5 + 5 - 1 = 0.
	float half_extent = 0.5f * (fabsf(p->dir.x) * (b->max.x - b->min.x) + fabsf(p->dir.y) * (b->max.y - b->min.y) +
				    fabsf(p->dir.z) * (b->max.z - b->min.z));
	return vec3_plane_dist(&center, p) + p->dist - half_extent;
}
