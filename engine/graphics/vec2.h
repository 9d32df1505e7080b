/*
 * Provides two-float vector arithmetic, mostly as inline functions, with a few exported ones
 * defined out of line. Results pass through vec2_set, whose float arguments are all computed
 * before the first store; that is what lets dst be one of the sources. Lengths and distances build
 * on vec2_dot and vec2_sub.
 */
#pragma once
// Two-component float vector. Every operation takes the destination first and
// accepts a destination that is also a source.

#include "graphics/math-defs.h"

// The union lays x and y over ptr[0] and ptr[1], so components can be reached by name or by index.
struct vec2 {
	union {
		struct {
			float x, y;
		};
		float ptr[2];
	};
};

static inline void vec2_set(struct vec2 *dst, float x, float y)
{
	dst->x = x;
	dst->y = y;
}

static inline void vec2_zero(struct vec2 *dst)
{
	vec2_set(dst, 0.0f, 0.0f);
}

static inline void vec2_copy(struct vec2 *dst, const struct vec2 *v)
{
	vec2_set(dst, v->x, v->y);
}

static inline void vec2_add(struct vec2 *dst, const struct vec2 *v1, const struct vec2 *v2)
{
	vec2_set(dst, v1->x + v2->x, v1->y + v2->y);
}

static inline void vec2_sub(struct vec2 *dst, const struct vec2 *v1, const struct vec2 *v2)
{
	vec2_set(dst, v1->x - v2->x, v1->y - v2->y);
}

static inline void vec2_mul(struct vec2 *dst, const struct vec2 *v1, const struct vec2 *v2)
{
	vec2_set(dst, v1->x * v2->x, v1->y * v2->y);
}

// Divisors are not checked: a zero component yields an infinity or NaN under IEEE float rules.
static inline void vec2_div(struct vec2 *dst, const struct vec2 *v1, const struct vec2 *v2)
{
	vec2_set(dst, v1->x / v2->x, v1->y / v2->y);
}

static inline void vec2_addf(struct vec2 *dst, const struct vec2 *v, float f)
{
	vec2_set(dst, v->x + f, v->y + f);
}

static inline void vec2_subf(struct vec2 *dst, const struct vec2 *v, float f)
{
	vec2_set(dst, v->x - f, v->y - f);
}

static inline void vec2_mulf(struct vec2 *dst, const struct vec2 *v, float f)
{
	vec2_set(dst, v->x * f, v->y * f);
}

static inline void vec2_divf(struct vec2 *dst, const struct vec2 *v, float f)
{
	vec2_set(dst, v->x / f, v->y / f);
}

static inline void vec2_neg(struct vec2 *dst, const struct vec2 *v)
{
	vec2_set(dst, -v->x, -v->y);
}

static inline float vec2_dot(const struct vec2 *v1, const struct vec2 *v2)
{
	return v1->x * v2->x + v1->y * v2->y;
}

// Square root of the vector's dot product with itself: (3, 4) gives sqrt(9 + 16) = 5.
static inline float vec2_len(const struct vec2 *v)
{
	return sqrtf(vec2_dot(v, v));
}

static inline float vec2_dist(const struct vec2 *v1, const struct vec2 *v2)
{
	// The difference goes into a local, so both inputs stay untouched.
	struct vec2 d;
	vec2_sub(&d, v1, v2);
	return vec2_len(&d);
}

// Chosen per component, so the result may equal neither input: (1, 5) and (3, 2) give (1, 2).
// Where one operand is NaN, fminf returns the other.
static inline void vec2_min(struct vec2 *dst, const struct vec2 *v1, const struct vec2 *v2)
{
	vec2_set(dst, fminf(v1->x, v2->x), fminf(v1->y, v2->y));
}

static inline void vec2_minf(struct vec2 *dst, const struct vec2 *v, float f)
{
	vec2_set(dst, fminf(v->x, f), fminf(v->y, f));
}

static inline void vec2_max(struct vec2 *dst, const struct vec2 *v1, const struct vec2 *v2)
{
	vec2_set(dst, fmaxf(v1->x, v2->x), fmaxf(v1->y, v2->y));
}

// Raises each component to at least f; combined with vec2_minf it clamps to a range.
static inline void vec2_maxf(struct vec2 *dst, const struct vec2 *v, float f)
{
	vec2_set(dst, fmaxf(v->x, f), fmaxf(v->y, f));
}

KIV_C_BEGIN

/* Component-wise absolute value, floor and ceiling of v. */
KIV_EXPORT void vec2_abs(struct vec2 *dst, const struct vec2 *v);
KIV_EXPORT void vec2_floor(struct vec2 *dst, const struct vec2 *v);
KIV_EXPORT void vec2_ceil(struct vec2 *dst, const struct vec2 *v);
/* Whether both components of v1 and v2 differ by at most epsilon. */
KIV_EXPORT bool vec2_close(const struct vec2 *v1, const struct vec2 *v2, float epsilon);
/* v scaled to length 1; a zero vector leaves dst as it was. */
KIV_EXPORT void vec2_norm(struct vec2 *dst, const struct vec2 *v);

KIV_C_END
