#pragma once
// Constants and float tests shared by the engine's vector and matrix math.

#include <math.h>

#include "foundation/c-defs.h"

/* Every "nearly zero" and "close enough" test of the math library uses this margin
   unless its function says otherwise. */
#define KIV_EPSILON 1e-4f

#define KIV_PI 3.14159265358979323846f
#define KIV_RAD(degrees) ((degrees) * (KIV_PI / 180.0f))
#define KIV_DEG(radians) ((radians) * (180.0f / KIV_PI))

/* Whether a and b differ by at most epsilon. */
static inline bool close_float(float a, float b, float epsilon)
{
	return fabsf(a - b) <= epsilon;
}
