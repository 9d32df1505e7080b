/*
 * Turns a unit quaternion into an axis and an angle, reading w as the half angle's cosine.
 */
#include "graphics/axisang.h"
#include "graphics/quat.h"

void axisang_from_quat(struct axisang *dst, const struct quat *q)
{
	float len_sq = q->x * q->x + q->y * q->y + q->z * q->z;
	if (len_sq <= KIV_EPSILON) {
		axisang_zero(dst);
		return;
	}
	float len = sqrtf(len_sq);
	axisang_set(dst, q->x / len, q->y / len, q->z / len, 2.0f * acosf(q->w));
}
