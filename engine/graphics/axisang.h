#pragma once
// A rotation as an axis (x, y, z) and an angle in radians (w).

#include "graphics/math-defs.h"

struct axisang {
	union {
		struct {
			float x, y, z, w;
		};
		float ptr[4];
	};
};

struct quat;

static inline void axisang_set(struct axisang *dst, float x, float y, float z, float w)
{
	dst->x = x;
	dst->y = y;
	dst->z = z;
	dst->w = w;
}

static inline void axisang_zero(struct axisang *dst)
{
	axisang_set(dst, 0.0f, 0.0f, 0.0f, 0.0f);
}

static inline void axisang_copy(struct axisang *dst, const struct axisang *aa)
{
	axisang_set(dst, aa->x, aa->y, aa->z, aa->w);
}

KIV_C_BEGIN

/* The unit axis and angle of q; all four 0 when q's vector part nearly vanishes. */
KIV_EXPORT void axisang_from_quat(struct axisang *dst, const struct quat *q);

KIV_C_END
