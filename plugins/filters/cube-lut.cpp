// stdio.h first, so that the log format checks know the C99 formatter (%zu) is in use.
#include <stdio.h>

#include <math.h>
#include <string.h>

#include "cube-lut.h"

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"

namespace {

constexpr size_t bytes_per_entry = 4 * sizeof(uint16_t);
constexpr uint16_t half_one = 0x3C00;

// Reads lines until one holds three numbers; false at the end of the file.
bool next_row(FILE *file, char *line, size_t size, float rgb[3])
{
	while (fgets(line, (int)size, file))
		if (sscanf(line, "%f %f %f", &rgb[0], &rgb[1], &rgb[2]) == 3)
			return true;
	return false;
}

void store_entry(uint16_t *entry, const float rgb[3])
{
	for (int c = 0; c < 3; c++)
		entry[c] = float_to_half(srgb_to_linear(rgb[c]));
	entry[3] = half_one;
}

// Tables whose byte count needs more than 32 bits are refused: textures are sized in
// 32-bit byte counts. For 3D tables that is anything above 812 points per axis (the
// cube is not computed, it could wrap 64 bits).
constexpr uint32_t max_3d_size = 812;

bool table_size_ok(const char *path, uint32_t n, bool is_3d)
{
	const bool too_big = is_3d ? n > max_3d_size : (uint64_t)n * bytes_per_entry > UINT32_MAX;
	if (n == 0 || too_big) {
		blog(LOG_WARNING, "CUBE LUT '%s': refusing %s %u", path, is_3d ? "LUT_3D_SIZE" : "LUT_1D_SIZE", n);
		return false;
	}
	return true;
}

} // namespace

uint16_t float_to_half(float value)
{
	uint32_t x;
	memcpy(&x, &value, sizeof(x));
	const uint16_t sign = (uint16_t)((x >> 16) & 0x8000);
	const uint32_t exponent = (x >> 23) & 0xFF;
	uint32_t mantissa = x & 0x7FFFFF;

	if (exponent == 0xFF)
		return mantissa ? 0x7FFF : (uint16_t)(sign | 0x7C00);

	const int e = (int)exponent - 127 + 15;
	if (e >= 31)
		return (uint16_t)(sign | 0x7C00);

	uint32_t value_bits;
	uint32_t shift;
	if (e <= 0) {
		// Subnormal half: units of 2^-24.
		if (exponent == 0)
			return sign; // float zero or float subnormal: far below the half range
		shift = 126 - exponent;
		if (shift > 24)
			return sign;
		value_bits = mantissa | 0x800000;
	} else {
		shift = 13;
		value_bits = mantissa;
	}
	uint32_t m = value_bits >> shift;
	const uint32_t rest = value_bits & ((1u << shift) - 1);
	const uint32_t halfway = 1u << (shift - 1);
	if (rest > halfway || (rest == halfway && (m & 1)))
		m++;
	// A carry out of the mantissa moves into the exponent, which is the right encoding
	// (up to infinity).
	const uint32_t bits = e <= 0 ? m : ((uint32_t)e << 10) + m;
	return (uint16_t)(sign | bits);
}

float srgb_to_linear(float value)
{
	return value <= 0.04045f ? value / 12.92f : powf((value + 0.055f) / 1.055f, 2.4f);
}

bool cube_lut_read(const char *path, cube_lut *lut)
{
	memset(lut, 0, sizeof(*lut));
	lut->domain_max[0] = lut->domain_max[1] = lut->domain_max[2] = 1.0f;

	FILE *file = os_fopen(path, "rb");
	if (!file)
		return false;

	char line[256];
	float rgb[3];
	uint32_t size_1d = 0, size_3d = 0;
	bool have_1d = false, have_3d = false, have_row = false;
	float v[3];
	while (fgets(line, sizeof(line), file)) {
		if (sscanf(line, "%f %f %f", &rgb[0], &rgb[1], &rgb[2]) == 3) {
			have_row = true;
			break;
		}
		if (sscanf(line, "DOMAIN_MIN %f %f %f", &v[0], &v[1], &v[2]) == 3)
			memcpy(lut->domain_min, v, sizeof(v));
		else if (sscanf(line, "DOMAIN_MAX %f %f %f", &v[0], &v[1], &v[2]) == 3)
			memcpy(lut->domain_max, v, sizeof(v));
		else if (sscanf(line, "LUT_1D_SIZE %u", &size_1d) == 1)
			have_1d = true;
		else if (sscanf(line, "LUT_3D_SIZE %u", &size_3d) == 1)
			have_3d = true;
	}

	bool ok = true;
	// Written as !(min < max) so that a not-a-number bound is refused too.
	if (!(lut->domain_min[0] < lut->domain_max[0]) || !(lut->domain_min[1] < lut->domain_max[1]) ||
	    !(lut->domain_min[2] < lut->domain_max[2])) {
		blog(LOG_WARNING, "Invalid CUBE LUT domain: [%f, %f], [%f, %f], [%f, %f]", lut->domain_min[0],
		     lut->domain_max[0], lut->domain_min[1], lut->domain_max[1], lut->domain_min[2], lut->domain_max[2]);
		ok = false;
	} else if (!have_row) {
		blog(LOG_WARNING, "CUBE LUT '%s': no table rows", path);
		ok = false;
	} else if (!have_1d && !have_3d) {
		blog(LOG_WARNING, "CUBE LUT '%s': no LUT_1D_SIZE or LUT_3D_SIZE", path);
		ok = false;
	}

	if (ok) {
		lut->is_3d = !have_1d;
		lut->width = have_1d ? size_1d : size_3d;
		ok = table_size_ok(path, lut->width, lut->is_3d);
	}

	if (ok) {
		// The table grows with the rows actually present, so a short file that claims a
		// large size costs only what it holds.
		const size_t entries = lut->is_3d ? (size_t)lut->width * lut->width * lut->width : lut->width;
		size_t capacity = 0;
		for (size_t i = 0; i < entries; i++) {
			if (i > 0 && !next_row(file, line, sizeof(line), rgb)) {
				blog(LOG_WARNING, "CUBE LUT '%s': file ends after %zu of %zu entries", path, i, entries);
				ok = false;
				break;
			}
			if (i == capacity) {
				capacity = capacity ? capacity * 2 : 4096;
				if (capacity > entries)
					capacity = entries;
				lut->data = static_cast<uint16_t *>(brealloc(lut->data, capacity * bytes_per_entry));
			}
			store_entry(lut->data + i * 4, rgb);
		}
	}

	fclose(file);
	if (!ok)
		cube_lut_free(lut);
	return ok;
}

void cube_lut_free(cube_lut *lut)
{
	bfree(lut->data);
	lut->data = nullptr;
	lut->width = 0;
}

uint32_t clut_image_bytes_per_pixel(gs_color_format format)
{
	switch (format) {
	case GS_FMT_A8:
	case GS_FMT_R8:
	case GS_FMT_DXT3:
	case GS_FMT_DXT5:
		return 1;
	case GS_FMT_R16:
	case GS_FMT_R16F:
	case GS_FMT_R8G8:
		return 2;
	case GS_FMT_RGBA16:
	case GS_FMT_RGBA16F:
	case GS_FMT_RG32F:
		return 8;
	case GS_FMT_RGBA32F:
		return 16;
	case GS_FMT_UNKNOWN:
	case GS_FMT_DXT1:
		return 0;
	default:
		return format >= GS_FMT_RGBA && format <= GS_FMT_RG16 ? 4 : 0;
	}
}

uint8_t *clut_image_to_volume(gs_color_format format, uint32_t width, uint32_t height, const uint8_t *pixels)
{
	const uint32_t bpp = clut_image_bytes_per_pixel(format);
	if (!pixels || !bpp || width % 64 || height % 64 || (uint64_t)width * height != 64u * 64u * 64u)
		return nullptr;

	const uint32_t cols = width / 64;
	const size_t row_bytes = 64 * bpp;
	uint8_t *volume = static_cast<uint8_t *>(bmalloc((size_t)64 * 64 * 64 * bpp));
	uint8_t *out = volume;
	for (uint32_t z = 0; z < 64; z++) {
		const uint32_t tile_x = (z % cols) * 64, tile_y = (z / cols) * 64;
		for (uint32_t y = 0; y < 64; y++) {
			memcpy(out, pixels + ((size_t)(tile_y + y) * width + tile_x) * bpp, row_bytes);
			out += row_bytes;
		}
	}
	return volume;
}

void clut_domain_transform(const float domain_min[3], const float domain_max[3], uint32_t d, float scale[3],
			   float offset[3])
{
	const float n = (float)d;
	for (int c = 0; c < 3; c++) {
		const float s = (n - 1.0f) / (domain_max[c] - domain_min[c]);
		const float o = -domain_min[c] * s;
		scale[c] = s / n;
		offset[c] = (o + 0.5f) / n;
	}
}
