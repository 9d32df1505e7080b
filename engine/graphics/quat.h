#pragma once
// Rotation quaternion; w is the scalar part (identity 0, 0, 0, 1).

struct __attribute__((aligned(16))) quat {
	union {
		struct {
			float x, y, z, w;
		};
		float ptr[4];
	};
};
