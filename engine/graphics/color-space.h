#pragma once
// Colour space of a render target or of what a source renders.

enum gs_color_space {
	GS_CSPACE_SRGB = 0,
	GS_CSPACE_SRGB_HALF = 1,
	GS_CSPACE_709_EXTENDED = 2,
	GS_CSPACE_709_SCRGB = 3,
};
