#pragma once
// Colour lookup tables of the colour grade filter: the .cube text reader (1D or 3D table,
// optional input domain), the tiled-image to volume rearrangement, and the half-float
// entries both end in. Entries are four IEEE 754 half floats (red, green, blue, alpha 1).

#include <stddef.h>
#include <stdint.h>

#include "graphics/gs-types.h"

struct cube_lut {
	uint16_t *data; /* 4 halves per entry, N (1D) or N^3 (3D) entries, red fastest */
	uint32_t width; /* N */
	bool is_3d;
	float domain_min[3];
	float domain_max[3];
};

/* Nearest half float, ties to even; overflow gives infinity, not-a-number 0x7FFF. */
uint16_t float_to_half(float value);
/* The sRGB transfer curve undone: encoded 0..1 to linear. */
float srgb_to_linear(float value);

/* Reads a .cube file; false (with a warning naming the file for anything but a missing
 * file) when it holds no usable table. A table read is freed with cube_lut_free. */
bool cube_lut_read(const char *path, struct cube_lut *lut);
void cube_lut_free(struct cube_lut *lut);

/* Bytes per pixel of an image format for the volume rearrangement; 0 when it has none. */
uint32_t clut_image_bytes_per_pixel(enum gs_color_format format);
/* Rearranges an image of 64x64 tiles (width and height multiples of 64, 64^3 pixels in
 * all) into 64 slices of 64x64; a new bmalloc block, or null when the image is no such
 * table or its format has no fixed pixel size. */
uint8_t *clut_image_to_volume(enum gs_color_format format, uint32_t width, uint32_t height, const uint8_t *pixels);

/* Texel scale and offset that map the domain onto a table of d entries per axis. */
void clut_domain_transform(const float domain_min[3], const float domain_max[3], uint32_t d, float scale[3],
			   float offset[3]);
