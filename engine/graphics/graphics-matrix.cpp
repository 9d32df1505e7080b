// The engine's matrix stack. Matrices act on row vectors, so a product A·B applies A first:
// each transform below is multiplied in on the left and therefore applies to vertices before
// the matrix that was current.

#include "graphics/axisang.h"
#include "graphics/graphics-internal.h"
#include "graphics/matrix4.h"
#include "graphics/vec3.h"

namespace {

// The result points into the growable array, so a later push may move the storage and leave it
// dangling. Fetch it again after a push; cur_matrix is an index and survives the move.
struct matrix4 *top_matrix(struct gs_graphics *graphics)
{
	return graphics->matrix_stack.array + graphics->cur_matrix;
}

// The current matrix of the calling thread's context, or null (after the context log line).
struct matrix4 *current_matrix(const char *func)
{
	return gs_context_valid(func) ? top_matrix(gs_current_context) : nullptr;
}

} // namespace

void gs_matrix_push(void)
{
	if (!gs_context_valid("gs_matrix_push"))
		return;
	struct gs_graphics *graphics = gs_current_context;
	// The top is copied to a local first because da_push_back may reallocate the array, and a
	// source pointer into the old storage would then be stale.
	const struct matrix4 top = *top_matrix(graphics);
	da_push_back(graphics->matrix_stack, &top);
	// The index moves with the array so that it keeps naming the last entry: from one entry and
	// index 0, a push gives two entries and index 1.
	graphics->cur_matrix++;
}

void gs_matrix_pop(void)
{
	if (!gs_context_valid("gs_matrix_pop"))
		return;
	struct gs_graphics *graphics = gs_current_context;
	// The entry at index 0 is never removed, so top_matrix still has a matrix to point to after an
	// unbalanced pop. Such a pop only logs an error.
	if (graphics->cur_matrix == 0) {
		blog(LOG_ERROR, "Tried to pop last matrix on stack");
		return;
	}
	// The erase needs the old index, so the decrement comes after it. The entry below then becomes
	// current again, with the values it had at the matching push.
	da_erase(graphics->matrix_stack, graphics->cur_matrix);
	graphics->cur_matrix--;
}

void gs_matrix_identity(void)
{
	struct matrix4 *top = current_matrix("gs_matrix_identity");
	if (top)
		matrix4_identity(top);
}

void gs_matrix_transpose(void)
{
	struct matrix4 *top = current_matrix("gs_matrix_transpose");
	if (top)
		matrix4_transpose(top, top);
}

void gs_matrix_set(const struct matrix4 *matrix)
{
	struct matrix4 *top = current_matrix("gs_matrix_set");
	// Testing top first means that a missing context is logged once and matrix is not examined at
	// all.
	if (top && !kiv_ptr_invalid(matrix, "gs_matrix_set", "matrix"))
		*top = *matrix;
}

void gs_matrix_get(struct matrix4 *dst)
{
	const struct matrix4 *top = current_matrix("gs_matrix_get");
	if (top && !kiv_ptr_invalid(dst, "gs_matrix_get", "dst"))
		*dst = *top;
}

void gs_matrix_mul(const struct matrix4 *matrix)
{
	struct matrix4 *top = current_matrix("gs_matrix_mul");
	// With a translation by 10 in x on top and a scale by 2 as matrix, x = 3 is first scaled to 6
	// and then moved to 16.
	if (top && !kiv_ptr_invalid(matrix, "gs_matrix_mul", "matrix"))
		matrix4_mul(top, matrix, top);
}

void gs_matrix_rotquat(const struct quat *rot)
{
	struct matrix4 *top = current_matrix("gs_matrix_rotquat");
	if (top && !kiv_ptr_invalid(rot, "gs_matrix_rotquat", "rot"))
		matrix4_rotate_i(top, rot, top);
}

void gs_matrix_rotaa(const struct axisang *rot)
{
	struct matrix4 *top = current_matrix("gs_matrix_rotaa");
	if (top && !kiv_ptr_invalid(rot, "gs_matrix_rotaa", "rot"))
		matrix4_rotate_aa_i(top, rot, top);
}

void gs_matrix_translate(const struct vec3 *pos)
{
	struct matrix4 *top = current_matrix("gs_matrix_translate");
	// If the current matrix scales by 2, translating by 5 in x takes x = 1 to 6 and then to 12, so
	// the offset is measured in the already scaled space.
	if (top && !kiv_ptr_invalid(pos, "gs_matrix_translate", "pos"))
		matrix4_translate3v_i(top, pos, top);
}

void gs_matrix_scale(const struct vec3 *scale)
{
	struct matrix4 *top = current_matrix("gs_matrix_scale");
	if (top && !kiv_ptr_invalid(scale, "gs_matrix_scale", "scale"))
		matrix4_scale_i(top, scale, top);
}

void gs_matrix_rotaa4f(float x, float y, float z, float angle)
{
	struct matrix4 *top = current_matrix("gs_matrix_rotaa4f");
	if (!top)
		return;
	// The axis and angle arrive by value, so only the context can fail here; the local exists to
	// give the shared rotation helper the pointer it takes.
	struct axisang aa;
	axisang_set(&aa, x, y, z, angle);
	matrix4_rotate_aa_i(top, &aa, top);
}

void gs_matrix_translate3f(float x, float y, float z)
{
	struct matrix4 *top = current_matrix("gs_matrix_translate3f");
	if (!top)
		return;
	struct vec3 v;
	vec3_set(&v, x, y, z);
	matrix4_translate3v_i(top, &v, top);
}

void gs_matrix_scale3f(float x, float y, float z)
{
	struct matrix4 *top = current_matrix("gs_matrix_scale3f");
	if (!top)
		return;
	struct vec3 v;
	vec3_set(&v, x, y, z);
	matrix4_scale_i(top, &v, top);
}
