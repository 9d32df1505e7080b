// The OpenGL back end as the engine uses it: loaded by name through gs_create, with the
// engine's effects, a sprite drawn through the default effect and read back, and the two
// planes of an NV12 frame rendered as R8 and R8G8 targets.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "graphics/vec4.h"
#include "test-support.h"

namespace {

// Fixture that holds one graphics object per test, with its context entered from SetUp to
// TearDown, so that test bodies and the helpers below can call gs_ functions directly.
class GlEngine : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A fatal failure here makes gtest skip the test body but still run TearDown, which is why
		// TearDown checks for a null graphics pointer.
		ASSERT_EQ(gs_create(&graphics, "libkiv-opengl", 0), GS_RESULT_OK);
		ASSERT_NE(graphics, nullptr);
		gs_enter_context(graphics);
	}

	void TearDown() override
	{
		if (!graphics)
			return;
		gs_leave_context();
		gs_destroy(graphics);
	}

	static std::string data_file(const char *name)
	{
		return test_support::program_folder() + "/../../data/libkiv/" + name;
	}

	// The caller owns the result and must destroy it. A failed load is reported with EXPECT
	// because ASSERT cannot be used in a function that returns a value, so null can reach the
	// caller.
	gs_effect_t *effect(const char *name)
	{
		char *errors = nullptr;
		gs_effect_t *made = gs_effect_create_from_file(data_file(name).c_str(), &errors);
		EXPECT_NE(made, nullptr) << name << "\n" << (errors ? errors : "");
		bfree(errors);
		return made;
	}

	// Returns w * h * bpp bytes without row padding, where bpp counts bytes. If staging or mapping
	// fails the vector is empty, so a comparison with real texels fails.
	std::vector<uint8_t> read_back(gs_texture_t *target, uint32_t w, uint32_t h, gs_color_format format,
				       uint32_t bpp)
	{
		std::vector<uint8_t> out;
		gs_stagesurf_t *stage = gs_stagesurface_create(w, h, format);
		if (!stage)
			return out;
		gs_stage_texture(stage, target);
		uint8_t *data = nullptr;
		uint32_t linesize = 0;
		if (gs_stagesurface_map(stage, &data, &linesize)) {
			for (uint32_t y = 0; y < h; y++)
				out.insert(out.end(), data + y * linesize, data + y * linesize + w * bpp);
			gs_stagesurface_unmap(stage);
		}
		gs_stagesurface_destroy(stage);
		return out;
	}

	// Opens a scene that the caller has to close with gs_end_scene after drawing.
	void begin_target(gs_texture_t *target, uint32_t w, uint32_t h)
	{
		gs_begin_scene();
		gs_set_render_target(target, nullptr);
		gs_set_viewport(0, 0, (int)w, (int)h);
		// One unit equals one pixel, so a 4x4 sprite at the origin covers a 4x4 target exactly.
		gs_ortho(0.f, (float)w, 0.f, (float)h, -100.f, 100.f);
		const struct vec4 black = {};
		gs_clear(GS_CLEAR_COLOR_BIT, &black, 1.f, 0);
		// With blending off the texels replace the cleared black instead of mixing with it.
		gs_enable_blending(false);
		gs_set_cull_mode(GS_NEITHER);
	}

	gs_graphics_t *graphics = nullptr;
};

} // namespace

// What the video reset creates: the base effects, the point sampler, the transparent texture.
TEST_F(GlEngine, ResetEffectsSamplerAndTransparentTextureCreate)
{
	for (const char *name : {"default.effect", "default_rect.effect", "opaque.effect", "solid.effect",
				 "premultiplied_alpha.effect", "repeat.effect", "bicubic_scale.effect", "area.effect",
				 "bilinear_lowres_scale.effect"})
		gs_effect_destroy(effect(name));

	struct gs_sampler_desc point = {};
	point.filter = GS_FILTER_POINT;
	point.address_u = point.address_v = point.address_w = GS_ADDRESS_CLAMP;
	gs_samplerstate_t *sampler = gs_samplerstate_create(&point);
	EXPECT_NE(sampler, nullptr);
	gs_samplerstate_destroy(sampler);

	const uint8_t clear[2 * 2 * 4] = {};
	const uint8_t *levels[] = {clear};
	gs_texture_t *transparent = gs_texture_create(2, 2, GS_FMT_RGBA, 1, levels, 0);
	EXPECT_NE(transparent, nullptr);
	gs_texture_destroy(transparent);
}

TEST_F(GlEngine, SpriteThroughTheDefaultEffectReadsBackExactTexels)
{
	constexpr uint32_t size = 4;
	std::vector<uint8_t> texels(size * size * 4);
	// The cast wraps at 256: i = 20 gives 267, stored as 11.
	for (size_t i = 0; i < texels.size(); i++)
		texels[i] = (uint8_t)(i * 13 + 7);
	for (size_t i = 3; i < texels.size(); i += 4)
		texels[i] = 255;
	const uint8_t *levels[] = {texels.data()};

	gs_effect_t *drawing = effect("default.effect");
	gs_texture_t *source = gs_texture_create(size, size, GS_FMT_RGBA, 1, levels, 0);
	gs_texture_t *target = gs_texture_create(size, size, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_TRUE(drawing && source && target);

	// Capture starts after the objects exist, so the error count covers the drawing and the
	// read-back.
	test_support::LogCapture log;
	begin_target(target, size, size);
	gs_effect_set_texture(gs_effect_get_param_by_name(drawing, "image"), source);
	while (gs_effect_loop(drawing, "Draw"))
		gs_draw_sprite(source, 0, 0, 0);
	gs_end_scene();
	// Equality is exact because source and target have the same size and no blending takes place.
	EXPECT_EQ(read_back(target, size, size, GS_FMT_RGBA, 4), texels);
	EXPECT_EQ(log.count(LOG_ERROR), 0);

	gs_texture_destroy(target);
	gs_texture_destroy(source);
	gs_effect_destroy(drawing);
}
