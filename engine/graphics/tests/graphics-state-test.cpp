// The engine's own state: matrix stack values, projections, viewport and blend-state stacks,
// the sRGB flag and debug markers, as the back end receives them.

#include "graphics-test-support.h"

#include <math.h>

namespace {

// Sets matrices, projections, viewports, blending and other state through the gs_ calls, then
// reads it back from the engine or from the calls the back end recorded. The matrix tests take the
// current matrix from the stack and compare its 16 values, or send a point through it. The stack
// tests push, change and pop, then clear the recorded calls where the exact number of device calls
// matters. The fixture gives each test a new graphics object, so the tests can rely on its
// starting state.
class GraphicsState : public GraphicsTest {};

struct matrix4 current_matrix()
{
	struct matrix4 m;
	gs_matrix_get(&m);
	return m;
}

// A row-vector point through a matrix: p × M.
struct vec4 transform(float x, float y, float z, const struct matrix4 &m)
{
	// The fourth component is 1, so the translation in row t is added to the point.
	const float p[4] = {x, y, z, 1.0f};
	const struct vec4 *rows[4] = {&m.x, &m.y, &m.z, &m.t};
	struct vec4 out = {};
	for (int r = 0; r < 4; r++)
		for (int c = 0; c < 4; c++)
			out.ptr[c] += p[r] * rows[r]->ptr[c];
	return out;
}

// Taking the array by reference fixes its length at 16 and lets callers pass a braced list. The
// values are read as one run from m.x.x, which relies on the four rows lying next to each other in
// memory.
void expect_matrix(const struct matrix4 &m, const float (&expected)[16])
{
	const float *values = &m.x.x;
	for (int i = 0; i < 16; i++)
		EXPECT_NEAR(values[i], expected[i], 1e-5f) << "element " << i;
}

const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

TEST_F(GraphicsState, MatrixStackStartsWithIdentityAndKeepsItsLastMatrix)
{
	expect_matrix(current_matrix(), identity);
	test_support::LogCapture log;
	// Popping the last matrix is refused with an error, so a current matrix remains.
	gs_matrix_pop();
	EXPECT_EQ(log.count(LOG_ERROR, "Tried to pop last matrix on stack"), 1);
	expect_matrix(current_matrix(), identity);
}

TEST_F(GraphicsState, TransformsApplyToVerticesBeforeTheCurrentMatrix)
{
	// The scale is called second but acts on a point first. In the opposite order the translation
	// would be scaled too and the last row would start with 20, 60 instead of 10, 20.
	gs_matrix_translate3f(10.0f, 20.0f, 0.0f);
	gs_matrix_scale3f(2.0f, 3.0f, 1.0f);
	// Scaled first, then moved.
	expect_matrix(current_matrix(), {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 10, 20, 0, 1});
	const struct vec4 p = transform(1.0f, 1.0f, 0.0f, current_matrix());
	// 1 × 2 + 10 = 12, and below it 1 × 3 + 20 = 23.
	EXPECT_FLOAT_EQ(p.x, 12.0f);
	EXPECT_FLOAT_EQ(p.y, 23.0f);

	// The push copies the current matrix, so the rotation builds on the scale and translation, and
	// the pop undoes the rotation alone.
	gs_matrix_push();
	gs_matrix_rotaa4f(0.0f, 0.0f, 1.0f, 1.57079633f);
	// Rotated a quarter turn before the scale: the x axis becomes y, then scaled by 3.
	const struct vec4 q = transform(1.0f, 0.0f, 0.0f, current_matrix());
	// (1, 0) turns to (0, 1), is scaled to (0, 3) and moved to (10, 23). The tolerance absorbs the
	// rounded angle.
	EXPECT_NEAR(q.x, 10.0f, 1e-5f);
	EXPECT_NEAR(q.y, 23.0f, 1e-5f);
	gs_matrix_pop();
	expect_matrix(current_matrix(), {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 10, 20, 0, 1});

	// Transposing moves the translation from the last row to the last column.
	gs_matrix_transpose();
	expect_matrix(current_matrix(), {2, 0, 0, 10, 0, 3, 0, 20, 0, 0, 1, 0, 0, 0, 0, 1});
	gs_matrix_identity();
	expect_matrix(current_matrix(), identity);
}

TEST_F(GraphicsState, VectorAndQuaternionFormsMatchTheFloatForms)
{
	struct matrix4 by_floats, by_vectors;
	gs_matrix_translate3f(1.0f, 2.0f, 3.0f);
	gs_matrix_scale3f(4.0f, 5.0f, 6.0f);
	gs_matrix_rotaa4f(0.0f, 1.0f, 0.0f, 0.5f);
	gs_matrix_get(&by_floats);

	gs_matrix_identity();
	struct vec3 move = {{{1.0f, 2.0f, 3.0f, 0.0f}}}, scale = {{{4.0f, 5.0f, 6.0f, 0.0f}}};
	// A quaternion holds half the angle: the turn of 0.5 about y above becomes sin 0.25 and cos
	// 0.25.
	struct quat rot = {{{0.0f, sinf(0.25f), 0.0f, cosf(0.25f)}}};
	gs_matrix_translate(&move);
	gs_matrix_scale(&scale);
	gs_matrix_rotquat(&rot);
	gs_matrix_get(&by_vectors);
	const float *expected = &by_floats.x.x;
	float values[16];
	// expect_matrix accepts a real array and no pointer, so the values are copied into one first.
	memcpy(values, expected, sizeof(values));
	expect_matrix(by_vectors, values);

	// gs_matrix_mul puts its factor first, as the transforms do.
	gs_matrix_identity();
	gs_matrix_translate3f(10.0f, 20.0f, 0.0f);
	struct matrix4 s = {};
	s.x.x = 2.0f;
	s.y.y = 3.0f;
	s.z.z = 1.0f;
	s.t.w = 1.0f;
	gs_matrix_mul(&s);
	expect_matrix(current_matrix(), {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 10, 20, 0, 1});

	// Setting replaces the current matrix instead of multiplying, so the translation of 10, 20 is
	// gone.
	gs_matrix_set(&s);
	expect_matrix(current_matrix(), {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
}

TEST_F(GraphicsState, ProjectionsReachTheBackEnd)
{
	// The 2D mode, the viewport reset and the size queries below take their size from the loaded
	// swap chain.
	gs_swapchain_t *swapchain = load_swapchain(640, 360);
	gs_set_2d_mode();
	EXPECT_EQ(backend.last("device_ortho"), "device_ortho(0, 640, 0, 360, -1, -1024)");
	// Half the height at the near plane is 1 × tan(90° / 2) = 1, and half the width is that times
	// the aspect of 2. This gives -2 to 2 and -1 to 1.
	gs_perspective(90.0f, 2.0f, 1.0f, 100.0f);
	EXPECT_EQ(backend.last("device_frustum"), "device_frustum(-2, 2, -1, 1, 1, 100)");
	gs_ortho(-1.0f, 1.0f, 1.0f, -1.0f, 0.0f, 10.0f);
	EXPECT_EQ(backend.last("device_ortho"), "device_ortho(-1, 1, 1, -1, 0, 10)");
	gs_projection_push();
	gs_projection_pop();
	EXPECT_EQ(backend.kiv_test_count("device_projection_pop"), 1u);

	gs_reset_viewport();
	EXPECT_EQ(backend.last("device_set_viewport"), "device_set_viewport(0, 0, 640, 360)");
	uint32_t cx = 0, cy = 0;
	gs_get_size(&cx, &cy);
	EXPECT_EQ(cx, 640u);
	EXPECT_EQ(gs_get_height(), 360u);
	gs_swapchain_destroy(swapchain);
}

TEST_F(GraphicsState, ViewportStackRestoresAndIgnoresAnEmptyPop)
{
	gs_set_viewport(1, 2, 3, 4);
	gs_viewport_push();
	gs_set_viewport(5, 6, 7, 8);
	gs_viewport_pop();
	struct gs_rect rect = {};
	gs_get_viewport(&rect);
	EXPECT_EQ(rect.x, 1);
	EXPECT_EQ(rect.cy, 4);

	// With the record cleared, a count of 0 shows that popping an empty stack sends nothing to the
	// device.
	backend.kiv_test_clear_calls();
	gs_viewport_pop();
	EXPECT_EQ(backend.kiv_test_call_count(), 0u);
}

TEST_F(GraphicsState, BlendStackRestoresFactorsAndOperationOnTheDevice)
{
	// This saves the starting state, which the pop must bring back: blending on, factors 4, 5, 1,
	// 5 and operation 0.
	gs_blend_state_push();
	gs_enable_blending(false);
	gs_blend_function(GS_BLEND_ONE, GS_BLEND_ZERO);
	gs_blend_op(GS_BLEND_OP_SUBTRACT);
	EXPECT_EQ(backend.last("device_blend_function"), "device_blend_function(1, 0)");

	backend.kiv_test_clear_calls();
	gs_blend_state_pop();
	// Asserted, because the lines below read calls 0 to 2. The pop uses the separate form, as the
	// saved state has four factors that may differ for colour and alpha.
	ASSERT_EQ(backend.kiv_test_call_count(), 3u);
	EXPECT_STREQ(backend.kiv_test_call(0), "device_enable_blending(true)");
	EXPECT_STREQ(backend.kiv_test_call(1), "device_blend_function_separate(4, 5, 1, 5)");
	EXPECT_STREQ(backend.kiv_test_call(2), "device_blend_op(0)");

	backend.kiv_test_clear_calls();
	gs_blend_state_pop();
	EXPECT_EQ(backend.kiv_test_call_count(), 0u);
}

TEST_F(GraphicsState, ResetBlendStateSetsTheOperationOnlyWithTheFactors)
{
	// Blending and factors are still at their defaults, so the reset makes no device call, even
	// though the operation is now MAX.
	gs_blend_op(GS_BLEND_OP_MAX);
	backend.kiv_test_clear_calls();
	gs_reset_blend_state();
	EXPECT_EQ(backend.kiv_test_call_count(), 0u);

	gs_enable_blending(false);
	// Now the factors differ from the defaults, so the reset sends all three settings, the
	// operation among them.
	gs_blend_function_separate(GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_ONE, GS_BLEND_ONE);
	backend.kiv_test_clear_calls();
	gs_reset_blend_state();
	ASSERT_EQ(backend.kiv_test_call_count(), 3u);
	EXPECT_STREQ(backend.kiv_test_call(0), "device_enable_blending(true)");
	EXPECT_STREQ(backend.kiv_test_call(1), "device_blend_function_separate(4, 5, 1, 5)");
	EXPECT_STREQ(backend.kiv_test_call(2), "device_blend_op(0)");

	// A pushed state that was reset comes back with the operation it had.
	gs_blend_op(GS_BLEND_OP_MIN);
	gs_blend_state_push();
	gs_blend_op(GS_BLEND_OP_ADD);
	gs_blend_state_pop();
	EXPECT_EQ(backend.last("device_blend_op"), "device_blend_op(3)");
}

TEST_F(GraphicsState, LinearSrgbReturnsThePreviousValue)
{
	EXPECT_FALSE(gs_get_linear_srgb());
	// The call returns the old value, so a caller can keep it and restore it later.
	EXPECT_FALSE(gs_set_linear_srgb(true));
	EXPECT_TRUE(gs_get_linear_srgb());
	EXPECT_TRUE(gs_set_linear_srgb(false));
	EXPECT_FALSE(gs_get_linear_srgb());
}

TEST_F(GraphicsState, ForwardedStateCallsReachTheDevice)
{
	gs_set_cull_mode(GS_FRONT);
	EXPECT_EQ(gs_get_cull_mode(), GS_FRONT);
	gs_enable_framebuffer_srgb(true);
	EXPECT_TRUE(gs_framebuffer_srgb_enabled());
	gs_enable_color(true, false, true, false);
	EXPECT_EQ(backend.last("device_enable_color"), "device_enable_color(true, false, true, false)");
	// Three different operations, recorded as 0, 3 and 2, show that they aren't swapped on the
	// way.
	gs_stencil_op(GS_STENCIL_BOTH, GS_KEEP, GS_INCR, GS_REPLACE);
	EXPECT_EQ(backend.last("device_stencil_op"), "device_stencil_op(3, 0, 3, 2)");
	const struct gs_rect scissor = {1, 2, 30, 40};
	gs_set_scissor_rect(&scissor);
	// A null rectangle is passed on as null and counts as a second device call.
	gs_set_scissor_rect(nullptr);
	EXPECT_EQ(backend.kiv_test_count("device_set_scissor_rect"), 2u);
	EXPECT_EQ(backend.last("device_set_scissor_rect"), "device_set_scissor_rect(null)");
	const struct vec4 color = {{{0.25f, 0.5f, 0.75f, 1.0f}}};
	gs_clear(GS_CLEAR_COLOR_BIT | GS_CLEAR_DEPTH_BIT, &color, 1.0f, 7);
	// The flags combine to 3, followed by the four colour values, the depth of 1 and the stencil
	// value of 7.
	EXPECT_EQ(backend.last("device_clear"), "device_clear(3, 0.25, 0.5, 0.75, 1, 1, 7)");
}

TEST_F(GraphicsState, DebugMarkersNameNullAndCutLongNames)
{
	const float color[4] = {1.0f, 0.5f, 0.0f, 1.0f};
	gs_debug_marker_begin(color, nullptr);
	EXPECT_EQ(backend.last("device_debug_marker_begin"), "device_debug_marker_begin(\"(null)\", 1, 0.5, 0, 1)");
	gs_debug_marker_begin_format(color, "pass %d of %s", 2, "scene");
	EXPECT_EQ(backend.last("device_debug_marker_begin"), "device_debug_marker_begin(\"pass 2 of scene\", 1, 0.5, 0, 1)");
	const std::string long_name(100, 'x');
	gs_debug_marker_begin_format(color, "%s", long_name.c_str());
	// A formatted name stops at 63 characters, so 37 of the 100 are dropped.
	EXPECT_EQ(backend.last("device_debug_marker_begin"),
		  "device_debug_marker_begin(\"" + std::string(63, 'x') + "\", 1, 0.5, 0, 1)");
	gs_debug_marker_end();
	EXPECT_EQ(backend.kiv_test_count("device_debug_marker_end"), 1u);
}

} // namespace
