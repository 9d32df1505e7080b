#pragma once
// A 3x4 frame: axes x, y, z and origin t, each a padded vec3 row, so it shares
// matrix4's row layout.

#include "graphics/vec3.h"

struct __attribute__((aligned(16))) matrix3 {
	struct vec3 x;
	struct vec3 y;
	struct vec3 z;
	struct vec3 t;
};
