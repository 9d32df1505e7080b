#pragma once
// What the video filters share when they draw their parent's picture: the pass's texture
// format for a colour space, the technique and brightness multiplier when the picture
// moves between SDR and HDR spaces, and the colour space a converting filter reports.

#include <stddef.h>

#include "graphics/color-space.h"
#include "graphics/gs-types.h"

/* Half-float for the linear and HDR spaces, 8-bit RGBA for sRGB. */
enum gs_color_format video_pass_format(enum gs_color_space space);

struct video_pass_technique {
	char name[64];
	float multiplier;
};

/* The technique (prefix plus "Multiply" and/or "Tonemap") and multiplier for drawing a
 * picture in source space into a target in current space; sdr_white_nits converts between
 * white-level-relative and 80-nit-relative HDR. */
void video_pass_choose_technique(const char *prefix, enum gs_color_space source, enum gs_color_space current,
				 float sdr_white_nits, struct video_pass_technique *out);

/* A converting filter's own space: its target's when the caller prefers it, else the
 * caller's last preferred space (the target's when the caller names none). */
enum gs_color_space video_pass_converting_space(enum gs_color_space target, size_t count,
						const enum gs_color_space *preferred);
