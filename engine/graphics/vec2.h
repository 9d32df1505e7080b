#pragma once
// Two-component float vector.

struct vec2 {
	union {
		struct {
			float x, y;
		};
		float ptr[2];
	};
};
