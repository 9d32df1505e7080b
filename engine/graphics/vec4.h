#pragma once
// Four-component float vector.

struct __attribute__((aligned(16))) vec4 {
	union {
		struct {
			float x, y, z, w;
		};
		float ptr[4];
	};
};
