// The technique and multiplier table of the video filters' pass, every pair of source and
// target spaces, and the colour space a converting filter reports.

#include <gtest/gtest.h>

#include <string>

#include "video-pass.h"

namespace {

// Checks three helpers as pure functions of their arguments, with no graphics device set up. The
// first case walks a table of source and target spaces, and the other two pin the texture format
// and the space reported to a caller.
TEST(VideoPass, TechniqueAndMultiplierForEverySpacePair)
{
	// Dividing by 80 gives 3.75 into scRGB, and the inverse gives about 0.267 out of it, so a
	// swapped ratio fails.
	const float w = 300.0f; // SDR white level in nits
	const struct {
		gs_color_space source;
		gs_color_space current;
		const char *suffix;
		float multiplier;
	} cases[] = {
		{GS_CSPACE_SRGB, GS_CSPACE_SRGB, "", 1.0f},
		{GS_CSPACE_SRGB, GS_CSPACE_SRGB_HALF, "", 1.0f},
		{GS_CSPACE_SRGB, GS_CSPACE_709_EXTENDED, "", 1.0f},
		{GS_CSPACE_SRGB, GS_CSPACE_709_SCRGB, "Multiply", w / 80.0f},
		{GS_CSPACE_SRGB_HALF, GS_CSPACE_SRGB, "", 1.0f},
		{GS_CSPACE_SRGB_HALF, GS_CSPACE_709_SCRGB, "Multiply", w / 80.0f},
		{GS_CSPACE_709_EXTENDED, GS_CSPACE_SRGB, "Tonemap", 1.0f},
		{GS_CSPACE_709_EXTENDED, GS_CSPACE_SRGB_HALF, "Tonemap", 1.0f},
		{GS_CSPACE_709_EXTENDED, GS_CSPACE_709_EXTENDED, "", 1.0f},
		{GS_CSPACE_709_EXTENDED, GS_CSPACE_709_SCRGB, "Multiply", w / 80.0f},
		{GS_CSPACE_709_SCRGB, GS_CSPACE_SRGB, "MultiplyTonemap", 80.0f / w},
		{GS_CSPACE_709_SCRGB, GS_CSPACE_SRGB_HALF, "MultiplyTonemap", 80.0f / w},
		{GS_CSPACE_709_SCRGB, GS_CSPACE_709_EXTENDED, "Multiply", 80.0f / w},
		{GS_CSPACE_709_SCRGB, GS_CSPACE_709_SCRGB, "", 1.0f},
	};
	// The suffix and multiplier must not depend on the prefix: scRGB to sRGB gives
	// DrawMultiplyTonemap and DrawUpscaleMultiplyTonemap, both with 80 / w.
	for (const char *prefix : {"Draw", "DrawUpscale"}) {
		for (const auto &c : cases) {
			video_pass_technique t;
			video_pass_choose_technique(prefix, c.source, c.current, w, &t);
			EXPECT_EQ(std::string(t.name), std::string(prefix) + c.suffix) << c.source << "->" << c.current;
			EXPECT_FLOAT_EQ(t.multiplier, c.multiplier) << c.source << "->" << c.current;
		}
	}
}

TEST(VideoPass, FormatByColourSpace)
{
	EXPECT_EQ(video_pass_format(GS_CSPACE_SRGB), GS_FMT_RGBA);
	// Half-float sRGB belongs with the wide spaces here, although its range is SDR.
	for (gs_color_space space : {GS_CSPACE_SRGB_HALF, GS_CSPACE_709_EXTENDED, GS_CSPACE_709_SCRGB})
		EXPECT_EQ(video_pass_format(space), GS_FMT_RGBA16F) << space;
}

TEST(VideoPass, ConvertingFilterReportsTargetSpaceWhenPreferred)
{
	const gs_color_space sdr_only[] = {GS_CSPACE_SRGB, GS_CSPACE_SRGB_HALF};
	const gs_color_space all[] = {GS_CSPACE_SRGB, GS_CSPACE_SRGB_HALF, GS_CSPACE_709_EXTENDED};
	EXPECT_EQ(video_pass_converting_space(GS_CSPACE_709_EXTENDED, 3, all), GS_CSPACE_709_EXTENDED);
	// The count must match the array passed. With the extended target missing from the list, the
	// expected answer is the second entry, not the first.
	EXPECT_EQ(video_pass_converting_space(GS_CSPACE_709_EXTENDED, 2, sdr_only), GS_CSPACE_SRGB_HALF);
	// An empty list may come as null, and the target space is then returned unchanged.
	EXPECT_EQ(video_pass_converting_space(GS_CSPACE_709_SCRGB, 0, nullptr), GS_CSPACE_709_SCRGB);
}

} // namespace
