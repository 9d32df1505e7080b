// The back end as the engine uses it: loaded by name through gs_create, with the engine's
// base effects, sampler and texture, a sprite drawn through the default effect, and an
// effect the compiler refuses. Every shader here has been through the shader gate.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "graphics/vec4.h"
#include "test-support.h"

namespace {

// Gives each test its own graphics object with its context entered. The gs_ calls in the tests
// take no device argument: they act on the context that is current on the calling thread, so SetUp
// must enter it first and TearDown must leave it before destroying it.
class D3D11Engine : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(gs_create(&graphics, "libkiv-d3d11", 0), GS_RESULT_OK);
		ASSERT_NE(graphics, nullptr);
		gs_enter_context(graphics);
	}

	void TearDown() override
	{
		// GoogleTest runs TearDown even after a fatal failure in SetUp, so the pointer can still
		// be null here.
		if (!graphics)
			return;
		gs_leave_context();
		gs_destroy(graphics);
	}

	// Builds the path from the test program's own folder, so the effects are found whatever the
	// working directory is. The fixtures used further down are named relative to the working
	// directory instead.
	static std::string data_file(const char *name)
	{
		return test_support::program_folder() + "/../../data/libkiv/" + name;
	}

	gs_graphics_t *graphics = nullptr;
};

TEST_F(D3D11Engine, BaseEffectsSamplerAndTransparentTextureCreate)
{
	const char *base_effects[] = {"default.effect",       "opaque.effect",     "solid.effect",
				      "premultiplied_alpha.effect", "format_conversion.effect", "repeat.effect"};
	// EXPECT rather than ASSERT lets the loop go on, so one run reports every effect that fails.
	// The error text is the caller's to free, and the pointer starts as null for each file.
	for (const char *name : base_effects) {
		char *errors = nullptr;
		gs_effect_t *effect = gs_effect_create_from_file(data_file(name).c_str(), &errors);
		EXPECT_NE(effect, nullptr) << name << "\n" << (errors ? errors : "");
		bfree(errors);
		gs_effect_destroy(effect);
	}

	struct gs_sampler_desc point = {};
	point.filter = GS_FILTER_POINT;
	point.address_u = GS_ADDRESS_CLAMP;
	point.address_v = GS_ADDRESS_CLAMP;
	point.address_w = GS_ADDRESS_CLAMP;
	gs_samplerstate_t *sampler = gs_samplerstate_create(&point);
	EXPECT_NE(sampler, nullptr);
	gs_samplerstate_destroy(sampler);

	// One level of 2 x 2 texels at 4 bytes each: 16 zero bytes, so alpha is zero too.
	const uint8_t clear[2 * 2 * 4] = {};
	const uint8_t *levels[] = {clear};
	gs_texture_t *transparent = gs_texture_create(2, 2, GS_FMT_RGBA, 1, levels, 0);
	EXPECT_NE(transparent, nullptr);
	gs_texture_destroy(transparent);
}

// The scaling effects are loaded on demand, so they are not base effects; they too must
// stay within what Wine's compiler takes, every pass of every technique.
TEST_F(D3D11Engine, ScalingEffectsCreate)
{
	const char *scaling_effects[] = {"bicubic_scale.effect", "lanczos_scale.effect", "area.effect",
					 "bilinear_lowres_scale.effect"};
	for (const char *name : scaling_effects) {
		char *errors = nullptr;
		gs_effect_t *effect = gs_effect_create_from_file(data_file(name).c_str(), &errors);
		EXPECT_NE(effect, nullptr) << name << "\n" << (errors ? errors : "");
		bfree(errors);
		gs_effect_destroy(effect);
	}
}

// Draws a 4 x 4 texture onto a target of the same size and expects every byte back unchanged. That
// holds only while texels and pixels line up one to one and neither blending nor culling
// interferes, which the state set below ensures.
TEST_F(D3D11Engine, SpriteThroughTheDefaultEffectReadsBackExactTexels)
{
	constexpr uint32_t size = 4;
	std::vector<uint8_t> texels(size * size * 4);
	// 13 is odd, so these 64 bytes all differ modulo 256: byte 0 is 7, byte 1 is 20, byte 20 wraps
	// to 11. A swapped channel or a shifted row therefore shows up. The next loop then makes each
	// alpha byte opaque.
	for (size_t i = 0; i < texels.size(); i++)
		texels[i] = (uint8_t)(i * 13 + 7);
	for (size_t i = 3; i < texels.size(); i += 4)
		texels[i] = 255;
	const uint8_t *levels[] = {texels.data()};

	// The shader gate ran first and filled the shader cache: nothing compiles here.
	test_support::LogCapture log;
	char *errors = nullptr;
	gs_effect_t *effect = gs_effect_create_from_file(data_file("default.effect").c_str(), &errors);
	ASSERT_NE(effect, nullptr) << (errors ? errors : "");
	bfree(errors);
	// rfind with position 0 can match only at the start of the line, so a result of 0 means that
	// the line begins with this prefix.
	for (const auto &line : log.snapshot())
		EXPECT_NE(line.second.rfind("Compiling shader: ", 0), 0u) << "not from the gate's cache: " << line.second;
	gs_texture_t *source = gs_texture_create(size, size, GS_FMT_RGBA, 1, levels, 0);
	gs_texture_t *target = gs_texture_create(size, size, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	gs_stagesurf_t *stage = gs_stagesurface_create(size, size, GS_FMT_RGBA);
	ASSERT_TRUE(source && target && stage);

	gs_begin_scene();
	gs_set_render_target(target, nullptr);
	gs_set_viewport(0, 0, size, size);
	// One unit per pixel, so the sprite drawn at its own size covers the target exactly.
	gs_ortho(0.f, (float)size, 0.f, (float)size, -100.f, 100.f);
	// All four components are zero, alpha included, so a pixel the sprite misses differs from the
	// opaque source.
	const struct vec4 black = {};
	gs_clear(GS_CLEAR_COLOR_BIT, &black, 1.f, 0);
	gs_enable_blending(false);
	gs_set_cull_mode(GS_NEITHER);
	gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), source);
	// gs_effect_loop starts the technique, returns true once per pass and ends the technique when
	// it returns false, so the loop must run to its end. Width and height 0 mean the texture's own
	// size.
	while (gs_effect_loop(effect, "Draw"))
		gs_draw_sprite(source, 0, 0, 0);
	gs_end_scene();
	gs_stage_texture(stage, target);

	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	ASSERT_TRUE(gs_stagesurface_map(stage, &data, &linesize));
	std::vector<uint8_t> read(size * size * 4);
	// The mapped rows may be further apart than the 16 bytes of texels they hold, so each row is
	// copied by itself and the padding stays out of the comparison.
	for (uint32_t y = 0; y < size; y++)
		memcpy(read.data() + y * size * 4, data + y * linesize, size * 4);
	gs_stagesurface_unmap(stage);
	EXPECT_EQ(read, texels);

	gs_stagesurface_destroy(stage);
	gs_texture_destroy(target);
	gs_texture_destroy(source);
	gs_effect_destroy(effect);
}

// Each face of a cube texture holds its own colour; sampling along an axis reads the face
// that axis points at, as Direct3D orders them (+X, -X, +Y, -Y, +Z, -Z).
TEST_F(D3D11Engine, CubeTextureSamplesTheFaceAnAxisPointsAt)
{
	constexpr uint32_t face_size = 4;
	const uint8_t face_colours[6][4] = {
		{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}, {0, 255, 255, 255}, {255, 0, 255, 255},
	};
	std::vector<std::vector<uint8_t>> faces(6);
	const uint8_t *levels[6];
	for (int f = 0; f < 6; f++) {
		for (uint32_t i = 0; i < face_size * face_size; i++)
			faces[f].insert(faces[f].end(), face_colours[f], face_colours[f] + 4);
		// Taken after the last insert, because a growing vector can move its storage. The vectors
		// stay alive past the create call that reads through these pointers.
		levels[f] = faces[f].data();
	}
	gs_texture_t *cube = gs_cubetexture_create(face_size, GS_FMT_RGBA, 1, levels, 0);
	ASSERT_NE(cube, nullptr);

	char *errors = nullptr;
	gs_effect_t *effect = gs_effect_create_from_file("fixtures/cube_face.effect", &errors);
	ASSERT_NE(effect, nullptr) << (errors ? errors : "");
	bfree(errors);

	gs_texture_t *target = gs_texture_create(2, 2, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	gs_stagesurf_t *stage = gs_stagesurface_create(2, 2, GS_FMT_RGBA);
	ASSERT_TRUE(target && stage);

	// Uses the same index order as face_colours: f = 3 is the -Y axis and must read {255, 255, 0,
	// 255}.
	const float axes[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
	for (int f = 0; f < 6; f++) {
		SCOPED_TRACE(f);
		gs_begin_scene();
		gs_set_render_target(target, nullptr);
		gs_set_viewport(0, 0, 2, 2);
		gs_ortho(0.f, 2.f, 0.f, 2.f, -100.f, 100.f);
		gs_enable_blending(false);
		gs_set_cull_mode(GS_NEITHER);
		struct vec4 direction;
		vec4_set(&direction, axes[f][0], axes[f][1], axes[f][2], 0.f);
		gs_effect_set_vec4(gs_effect_get_param_by_name(effect, "direction"), &direction);
		gs_effect_set_texture(gs_effect_get_param_by_name(effect, "image"), cube);
		// With no texture to take a size from, the sprite is given the target's 2 x 2 size.
		while (gs_effect_loop(effect, "Draw"))
			gs_draw_sprite(nullptr, 0, 2, 2);
		gs_end_scene();
		gs_stage_texture(stage, target);

		uint8_t *data = nullptr;
		uint32_t linesize = 0;
		ASSERT_TRUE(gs_stagesurface_map(stage, &data, &linesize));
		// Compares the first texel only. The stage is reused for each axis, so it is unmapped
		// before the next copy into it.
		EXPECT_EQ(std::vector<uint8_t>(data, data + 4), std::vector<uint8_t>(face_colours[f], face_colours[f] + 4));
		gs_stagesurface_unmap(stage);
	}

	gs_stagesurface_destroy(stage);
	gs_texture_destroy(target);
	gs_effect_destroy(effect);
	gs_cubetexture_destroy(cube);
}

// A refused effect must give a null result, an error text for the caller and at least one logged
// error. The capture starts before the load so that it sees that error.
TEST_F(D3D11Engine, RefusedEffectIsNullAndLogged)
{
	test_support::LogCapture log;
	char *errors = nullptr;
	gs_effect_t *effect = gs_effect_create_from_file("fixtures/refused.effect", &errors);
	EXPECT_EQ(effect, nullptr);
	// Fatal if null, because the next line builds a std::string from the pointer.
	ASSERT_NE(errors, nullptr);
	EXPECT_NE(std::string(errors).find("Error creating shader"), std::string::npos) << errors;
	bfree(errors);
	EXPECT_GE(log.count(LOG_ERROR), 1);

	// The process goes on drawing afterwards.
	gs_texture_t *tex = gs_texture_create(2, 2, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	EXPECT_NE(tex, nullptr);
	gs_texture_destroy(tex);
}

} // namespace
