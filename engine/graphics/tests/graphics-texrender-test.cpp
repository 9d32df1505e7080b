// Texture render targets: one render per reset, rebuilding at a new size, restoring what was
// bound before, and recovering from a failed rebuild.

#include "graphics-test-support.h"

namespace {

// Renders into a texture render target and checks when its texture is built, kept or replaced, and
// what is bound afterwards. A successful begin sizes and binds the target, and end brings back the
// previous state. A further begin is refused until reset is called. A begin that fails needs no
// end.
class GraphicsTexrender : public GraphicsTest {};

TEST_F(GraphicsTexrender, RendersOnceUntilReset)
{
	// Creating the object builds no texture yet; the first begin does, because the size is unknown
	// until then.
	gs_texrender_t *texrender = gs_texrender_create(GS_FMT_RGBA, GS_ZS_NONE);
	EXPECT_EQ(gs_texrender_get_texture(texrender), nullptr);
	EXPECT_EQ(gs_texrender_get_format(texrender), GS_FMT_RGBA);

	ASSERT_TRUE(gs_texrender_begin(texrender, 100, 100));
	gs_texture_t *first = gs_texrender_get_texture(texrender);
	EXPECT_EQ(backend.last("device_texture_create"), "device_texture_create(100, 100, 3, 1, null, 4)");
	EXPECT_EQ(backend.last("device_set_viewport"), "device_set_viewport(0, 0, 100, 100)");
	gs_texrender_end(texrender);

	backend.kiv_test_clear_calls();
	// Without a reset the second begin is refused before it reaches the device, so there is
	// nothing to end.
	EXPECT_FALSE(gs_texrender_begin(texrender, 100, 100));
	EXPECT_EQ(backend.kiv_test_call_count(), 0u);

	gs_texrender_reset(texrender);
	ASSERT_TRUE(gs_texrender_begin(texrender, 100, 100));
	// After a reset at the same size the texture is kept, not rebuilt.
	EXPECT_EQ(gs_texrender_get_texture(texrender), first);
	gs_texrender_end(texrender);

	gs_texrender_reset(texrender);
	// A new size replaces the texture, so the pointer in first must not be used from here on.
	ASSERT_TRUE(gs_texrender_begin(texrender, 200, 100));
	gs_texture_t *second = gs_texrender_get_texture(texrender);
	EXPECT_EQ(gs_texture_get_width(second), 200u);
	EXPECT_EQ(gs_texture_get_height(second), 100u);
	// GS_ZS_NONE means that no depth buffer is built, not even on the rebuild.
	EXPECT_EQ(backend.kiv_test_count("device_zstencil_create"), 0u);
	gs_texrender_end(texrender);

	EXPECT_FALSE(gs_texrender_begin(nullptr, 10, 10));
	// The reset comes first so that the refusal below is due to the zero width and not to a render
	// already done.
	gs_texrender_reset(texrender);
	EXPECT_FALSE(gs_texrender_begin(texrender, 0, 10));
	gs_texrender_destroy(texrender);
	gs_texrender_destroy(nullptr);
}

TEST_F(GraphicsTexrender, EndRestoresTargetsColourSpaceAndStacks)
{
	// The outer target, colour space, viewport, projection and matrix all differ from those used
	// inside, so one that isn't restored shows up below.
	gs_texture_t *outer = gs_texture_create(64, 64, GS_FMT_RGBA16F, 1, nullptr, GS_TEX_RENDER_TARGET);
	gs_zstencil_t *outer_zs = gs_zstencil_create(64, 64, GS_Z24_S8);
	gs_set_render_target_with_color_space(outer, outer_zs, GS_CSPACE_709_SCRGB);
	gs_set_viewport(0, 0, 64, 64);
	gs_ortho(0.0f, 64.0f, 0.0f, 64.0f, -100.0f, 100.0f);
	gs_matrix_translate3f(5.0f, 6.0f, 0.0f);

	gs_texrender_t *texrender = gs_texrender_create(GS_FMT_BGRA, GS_Z24_S8);
	ASSERT_TRUE(gs_texrender_begin_with_color_space(texrender, 32, 16, GS_CSPACE_SRGB_HALF));
	EXPECT_EQ(gs_get_render_target(), gs_texrender_get_texture(texrender));
	EXPECT_NE(gs_get_zstencil_target(), nullptr);
	EXPECT_EQ(gs_get_color_space(), GS_CSPACE_SRGB_HALF);
	struct matrix4 inside;
	gs_matrix_get(&inside);
	// Drawing starts from an identity matrix; the outer translation of 5 doesn't carry over.
	EXPECT_EQ(inside.t.x, 0.0f);
	gs_ortho(0.0f, 32.0f, 0.0f, 16.0f, -1.0f, 1.0f);
	// The projection is checked through a recorded draw. Its element 1 is the right edge: 32 here,
	// and 64 again after the end.
	gs_draw_sprite(nullptr, 0, 32, 16);
	EXPECT_EQ(backend.last_draw().render_target, gs_texrender_get_texture(texrender));
	EXPECT_EQ(backend.last_draw().projection[1], 32.0f);
	gs_texrender_end(texrender);

	EXPECT_EQ(gs_get_render_target(), outer);
	EXPECT_EQ(gs_get_zstencil_target(), outer_zs);
	EXPECT_EQ(gs_get_color_space(), GS_CSPACE_709_SCRGB);
	struct gs_rect viewport = {};
	gs_get_viewport(&viewport);
	EXPECT_EQ(viewport.cx, 64);
	struct matrix4 after;
	gs_matrix_get(&after);
	EXPECT_EQ(after.t.x, 5.0f);
	gs_draw_sprite(nullptr, 0, 1, 1);
	EXPECT_EQ(backend.last_draw().projection[1], 64.0f);

	gs_texrender_destroy(texrender);
	// The outer targets are still bound after the end, so they are unbound before being destroyed.
	gs_set_render_target(nullptr, nullptr);
	gs_zstencil_destroy(outer_zs);
	gs_texture_destroy(outer);
}

// A rebuild that fails leaves no texture behind and no size recorded, so the next begin at the
// same size builds again instead of failing for good.
TEST_F(GraphicsTexrender, FailedRebuildIsRetriedByTheNextBegin)
{
	gs_texrender_t *texrender = gs_texrender_create(GS_FMT_RGBA, GS_Z16);
	// Counted before the first begin, so equality after the failure means that no half-built
	// texture or depth buffer remains.
	const size_t objects = backend.kiv_test_live_objects();
	backend.kiv_test_fail_next("device_zstencil_create", 1);
	backend.kiv_test_clear_calls();
	EXPECT_FALSE(gs_texrender_begin(texrender, 50, 40));
	EXPECT_EQ(gs_texrender_get_texture(texrender), nullptr);
	EXPECT_EQ(backend.kiv_test_live_objects(), objects);
	// The failure comes before state is pushed. Calling end after a failed begin would pop what
	// was never pushed.
	EXPECT_EQ(backend.kiv_test_count("device_projection_push"), 0u);

	// No reset is needed here, because a failed begin doesn't count as the one render.
	ASSERT_TRUE(gs_texrender_begin(texrender, 50, 40));
	EXPECT_NE(gs_texrender_get_texture(texrender), nullptr);
	gs_texrender_end(texrender);

	gs_texrender_reset(texrender);
	// This time a 50 by 40 texture exists already. The failed rebuild must leave null, not the old
	// texture at the wrong size.
	backend.kiv_test_fail_next("device_texture_create", 1);
	EXPECT_FALSE(gs_texrender_begin(texrender, 60, 40));
	EXPECT_EQ(gs_texrender_get_texture(texrender), nullptr);
	ASSERT_TRUE(gs_texrender_begin(texrender, 60, 40));
	gs_texrender_end(texrender);
	gs_texrender_destroy(texrender);
}

} // namespace
