#pragma once
// Colour space of a render target or of what a source renders.

enum gs_color_space {
	GS_CS_SRGB = 0,
	GS_CS_SRGB_16F = 1,
	GS_CS_709_EXTENDED = 2,
	GS_CS_709_SCRGB = 3,
};
