#pragma once
// A 4x4 matrix of rows x, y, z, t used with row vectors: a point p maps to p × M,
// translation lives in row t, and a product applies its left factor first.

#include "graphics/vec4.h"

struct __attribute__((aligned(16))) matrix4 {
	struct vec4 x;
	struct vec4 y;
	struct vec4 z;
	struct vec4 t;
};
