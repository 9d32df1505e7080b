// The core effects on the Direct3D 11 back end under Wine: every pass of every technique
// goes through its HLSL translation and Wine's shader compiler, so an effect exists only
// when the whole file stays within what that compiler takes.

#include <gtest/gtest.h>

#include <string>

#include "foundation/bmem.h"
#include "graphics/effect-internal.h"
#include "graphics/graphics.h"
#include "test-support.h"

namespace {

TEST(EffectD3D11, CoreEffectsCompileOnWine)
{
	gs_graphics_t *graphics = nullptr;
	if (gs_create(&graphics, "libkiv-d3d11", 0) != GS_RESULT_OK)
		GTEST_SKIP() << "no Direct3D 11 device";
	gs_enter_context(graphics);

	const char *files[] = {
		"default.effect", "opaque.effect", "solid.effect", "premultiplied_alpha.effect", "format_conversion.effect",
		"repeat.effect", "bicubic_scale.effect", "lanczos_scale.effect", "area.effect",
		"bilinear_lowres_scale.effect",
	};
	for (const char *file : files) {
		const std::string path = test_support::program_folder() + "/../../data/libkiv/" + file;
		char *errors = nullptr;
		gs_effect_t *effect = gs_effect_create_from_file(path.c_str(), &errors);
		EXPECT_NE(effect, nullptr) << file << "\n" << (errors ? errors : "");
		bfree(errors);
	}

	gs_leave_context();
	gs_destroy(graphics);
}

} // namespace
