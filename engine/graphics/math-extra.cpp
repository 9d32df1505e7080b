/*
 * Converts between points and angles, and eases a number or a point towards a target. Both easing
 * functions take the larger of distance times torque and min_adjust as the speed and multiply it
 * by t, so steps shrink near the target but do not fade out. They keep no state: the caller passes
 * each result back in as the next a.
 */
#include "graphics/math-extra.h"

#include <stdlib.h>

namespace {

// calc_torque lands on its target rather than stop this close short of it.
constexpr float torque_margin = 0.01f;

} // namespace

void polar_to_cart(struct vec3 *dst, const struct vec3 *v)
{
	float pitch = v->x, yaw = v->y, dist = v->z;
	vec3_set(dst, dist * cosf(pitch) * sinf(yaw), dist * sinf(pitch), dist * cosf(pitch) * cosf(yaw));
}

void cart_to_polar(struct vec3 *dst, const struct vec3 *v)
{
	float r = vec3_len(v);
	if (r <= KIV_EPSILON) {
		vec3_zero(dst);
		return;
	}
	vec3_set(dst, asinf(v->y / r), atan2f(v->x, v->z), r);
}

void norm_to_polar(struct vec2 *dst, const struct vec3 *v)
{
	vec2_set(dst, atan2f(v->x, v->z), asinf(v->y));
}

void polar_to_norm(struct vec3 *dst, const struct vec2 *v)
{
	vec3_set(dst, cosf(v->y) * sinf(v->x), sinf(v->y) * sinf(v->x), cosf(v->x));
}

float calc_torquef(float a, float b, float torque, float min_adjust, float t)
{
	if (close_float(a, b, KIV_EPSILON))
		return b;

	// From 0 to 10 with torque 2, min_adjust 1 and t 0.1, d is 20 and the result 2. From 9.9, d is
	// only 0.2, so min_adjust takes over and the step of 0.1 arrives at 10.
	float d = (b - a) * torque;
	if (b > a)
		return fminf(a + fmaxf(min_adjust, d) * t, b);
	return fmaxf(a + fminf(-min_adjust, d) * t, b);
}

void calc_torque(struct vec3 *dst, const struct vec3 *a, const struct vec3 *b, float torque, float min_adjust,
		 float t)
{
	if (vec3_close(a, b, KIV_EPSILON)) {
		vec3_copy(dst, b);
		return;
	}

	struct vec3 line;
	vec3_sub(&line, b, a);
	float len = vec3_len(&line);
	float step = fmaxf(len * torque, min_adjust) * t;
	// This also prevents overshooting: at distance 1, any step above 0.99 lands on b.
	if (step > len - torque_margin) {
		vec3_copy(dst, b);
		return;
	}
	vec3_divf(&line, &line, len);
	vec3_mulf(&line, &line, step);
	vec3_add(dst, a, &line);
}

float rand_float(bool positive_only)
{
	double r = (double)rand() / 32767.0;
	return (float)(positive_only ? r : r * 2.0 - 1.0);
}
