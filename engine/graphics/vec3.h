#pragma once
// Three-component float vector padded to 16 bytes; the fourth float is always written as 0.

struct __attribute__((aligned(16))) vec3 {
	union {
		struct {
			float x, y, z, w;
		};
		float ptr[4];
	};
};
