#pragma once
// Polar coordinates, eased motion towards a target and random numbers.

#include "graphics/vec2.h"
#include "graphics/vec3.h"

KIV_C_BEGIN

/* (pitch v.x, yaw v.y, distance v.z) to the point
   (d·cos(pitch)·sin(yaw), d·sin(pitch), d·cos(pitch)·cos(yaw)). */
KIV_EXPORT void polar_to_cart(struct vec3 *dst, const struct vec3 *v);
/* The inverse of polar_to_cart; all 0 for a point within KIV_EPSILON of the origin. */
KIV_EXPORT void cart_to_polar(struct vec3 *dst, const struct vec3 *v);
/* A unit vector to (atan2(x, z), asin(y)). */
KIV_EXPORT void norm_to_polar(struct vec2 *dst, const struct vec3 *v);
/* (cos(v.y)·sin(v.x), sin(v.y)·sin(v.x), cos(v.x)): v.x measured from the z axis, v.y
   around it from the x axis. */
KIV_EXPORT void polar_to_norm(struct vec3 *dst, const struct vec2 *v);
/* One eased step of a towards b over t seconds: (b - a)·torque per second, at least
   min_adjust per second, never past b; b once within KIV_EPSILON of it. */
KIV_EXPORT float calc_torquef(float a, float b, float torque, float min_adjust, float t);
/* The same for points, along the line from a to b. */
KIV_EXPORT void calc_torque(struct vec3 *dst, const struct vec3 *a, const struct vec3 *b, float torque,
			    float min_adjust, float t);
/* The runtime's rand() over 32767: in 0..1 when positive_only, else in -1..1. */
KIV_EXPORT float rand_float(bool positive_only);

KIV_C_END
