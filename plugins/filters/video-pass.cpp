/*
 * Picks how a picture crosses between colour spaces: scRGB counts 1.0 as 80 nits and the others as
 * SDR white, so only crossings into or out of scRGB scale brightness.
 */
#include "video-pass.h"

#include <stdio.h>

namespace {

bool is_sdr(gs_color_space space)
{
	return space == GS_CSPACE_SRGB || space == GS_CSPACE_SRGB_HALF;
}

} // namespace

gs_color_format video_pass_format(gs_color_space space)
{
	return space == GS_CSPACE_SRGB ? GS_FMT_RGBA : GS_FMT_RGBA16F;
}

void video_pass_choose_technique(const char *prefix, gs_color_space source, gs_color_space current,
				 float sdr_white_nits, video_pass_technique *out)
{
	// Pairs no branch matches, such as equal spaces or SDR into 709 extended, keep the bare prefix
	// and multiplier 1.
	const char *suffix = "";
	float multiplier = 1.0f;
	if (is_sdr(source)) {
		if (current == GS_CSPACE_709_SCRGB) {
			suffix = "Multiply";
			multiplier = sdr_white_nits / 80.0f;
		}
	} else if (source == GS_CSPACE_709_EXTENDED) {
		if (is_sdr(current)) {
			suffix = "Tonemap";
		} else if (current == GS_CSPACE_709_SCRGB) {
			suffix = "Multiply";
			multiplier = sdr_white_nits / 80.0f;
		}
	} else if (source == GS_CSPACE_709_SCRGB) {
		if (is_sdr(current)) {
			suffix = "MultiplyTonemap";
			// The inverse scale, so the white level must be above 0: at 300 nits, 3.75 returns to
			// 1.0.
			multiplier = 80.0f / sdr_white_nits;
		} else if (current == GS_CSPACE_709_EXTENDED) {
			suffix = "Multiply";
			multiplier = 80.0f / sdr_white_nits;
		}
	}
	snprintf(out->name, sizeof(out->name), "%s%s", prefix, suffix);
	out->multiplier = multiplier;
}

gs_color_space video_pass_converting_space(gs_color_space target, size_t count, const gs_color_space *preferred)
{
	for (size_t i = 0; i < count; i++)
		if (preferred[i] == target)
			return target;
	// With count 0 the list is never read, so it may be null.
	return count ? preferred[count - 1] : target;
}
