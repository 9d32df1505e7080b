/*
 * Converts points to four components and multiplies them by a matrix.
 */
#include "graphics/vec4.h"
#include "graphics/vec3.h"
#include "graphics/matrix4.h"

void vec4_from_vec3(struct vec4 *dst, const struct vec3 *v)
{
	vec4_set(dst, v->x, v->y, v->z, 1.0f);
}

void vec4_transform(struct vec4 *dst, const struct vec4 *v, const struct matrix4 *m)
{
	// Each output component reads all of v, and vec3_transform passes the same vector as both.
	struct vec4 out;
	for (int c = 0; c < 4; c++)
		out.ptr[c] = v->x * m->x.ptr[c] + v->y * m->y.ptr[c] + v->z * m->z.ptr[c] + v->w * m->t.ptr[c];
	vec4_copy(dst, &out);
}
