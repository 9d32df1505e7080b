// YUV-to-RGB colour matrices and range limits for every bit depth from 8 to 16.

#include "media/video-frame.h"

#include <string.h>

#include "media/video-format-table.h"

namespace {

// Supplies the 4x4 matrix that turns normalised YUV into RGB, and the matching range limits, for a
// colour space, range and bit depth. The first request computes every combination into one
// constant table, and later requests copy from it. Both public functions end in the same lookup
// and differ in where the depth comes from: the colour space or the pixel format.
constexpr int min_depth = 8;
constexpr int depth_count = 9; // 8 to 16 bits

// Index 0 is luma, 1 and 2 are chroma. min, max and black are code values at one depth; norm_min
// and norm_max are the limits divided by that depth's largest code.
struct range_limits {
	double min[3];
	double max[3];
	double black[3];
	float norm_min[3];
	float norm_max[3];
};

struct depth_tables {
	range_limits partial;
	range_limits full;
};

// The order must match the rows of space_coefficients, because these values index both it and the
// matrices.
enum matrix_space { space_601, space_709, space_2100, space_count };

struct coefficients {
	double kb;
	double kr;
};

constexpr coefficients space_coefficients[space_count] = {
	{0.114, 0.299},   // Rec. 601
	{0.0722, 0.2126}, // Rec. 709
	{0.0593, 0.2627}, // Rec. 2100
};

struct matrix_tables {
	depth_tables limits[depth_count];
	float matrices[space_count][depth_count][2][16]; // [.][.][0] partial range, [1] full range
};

// Scales the 8-bit limits by the extra bits: depth_index 2 means 10 bits, so scale is 4, partial
// luma runs from 64 to 940 of 1023 and chroma black is 512.
depth_tables make_limits(int depth_index)
{
	const double scale = (double)(1 << depth_index);
	const double min = 16 * scale, max_luma = 235 * scale, max_chroma = 240 * scale;
	const double rmax = 256 * scale - 1;
	const double chroma_black = (max_chroma + min) / 2;

	depth_tables t = {};
	t.partial = {{min, min, min},
		     {max_luma, max_chroma, max_chroma},
		     {min, chroma_black, chroma_black},
		     {(float)(min / rmax), (float)(min / rmax), (float)(min / rmax)},
		     {(float)(max_luma / rmax), (float)(max_chroma / rmax), (float)(max_chroma / rmax)}};
	t.full = {{0, 0, 0}, {rmax, rmax, rmax}, {0, chroma_black, chroma_black}, {0, 0, 0}, {1, 1, 1}};
	return t;
}

// Rows are R, G, B and columns Y, U, V, offset. For partial 8-bit Rec. 709, yscale is 255/219 =
// 1.164 and the V factor of red is 255/112 * 0.7874 = 1.793.
void make_matrix(float out[16], const coefficients &c, const range_limits &limits, double rmax)
{
	const double yscale = rmax / (limits.max[0] - limits.min[0]);
	const double uscale = rmax / ((limits.max[1] - limits.min[1]) / 2);
	const double vscale = rmax / ((limits.max[2] - limits.min[2]) / 2);
	const double kg = 1 - c.kb - c.kr;

	const double rows[3][3] = {
		{yscale, 0, vscale * (1 - c.kr)},
		{yscale, uscale * (c.kb - 1) * c.kb / kg, vscale * (c.kr - 1) * c.kr / kg},
		{yscale, uscale * (1 - c.kb), 0},
	};
	for (int r = 0; r < 3; r++) {
		double offset = 0;
		for (int col = 0; col < 3; col++) {
			out[r * 4 + col] = (float)rows[r][col];
			// Makes black come out as zero: in that same red row the offset is -(16 * 1.164 + 128
			// * 1.793) / 255, about -0.973.
			offset += rows[r][col] * -limits.black[col] / rmax;
		}
		out[r * 4 + 3] = (float)offset;
	}
	out[12] = out[13] = out[14] = 0.0f;
	out[15] = 1.0f;
}

matrix_tables build_tables()
{
	matrix_tables tables = {};
	for (int i = 0; i < depth_count; i++) {
		tables.limits[i] = make_limits(i);
		const double rmax = 256.0 * (1 << i) - 1;
		for (int space = 0; space < space_count; space++) {
			make_matrix(tables.matrices[space][i][1], space_coefficients[space], tables.limits[i].full, rmax);
			make_matrix(tables.matrices[space][i][0], space_coefficients[space], tables.limits[i].partial, rmax);
		}
	}
	return tables;
}

const matrix_tables &tables()
{
	// Built once even if several threads make the first call together, and read-only from then on.
	static const matrix_tables built = build_tables();
	return built;
}

bool lookup(enum video_color_space color_space, enum video_range range, int depth, float matrix[16],
	    float range_min[3], float range_max[3])
{
	// An unlisted colour space returns false before any output is written; null outputs are
	// skipped.
	matrix_space space;
	switch (color_space) {
	case VIDEO_CS_DEFAULT:
	case VIDEO_CS_709:
	case VIDEO_CS_SRGB:
		space = space_709;
		break;
	case VIDEO_CS_601:
		space = space_601;
		break;
	case VIDEO_CS_2100_PQ:
	case VIDEO_CS_2100_HLG:
		space = space_2100;
		break;
	default:
		return false;
	}

	// Depths outside 8 to 16 use the nearest table, which keeps the index between 0 and 8.
	const int index = (depth < min_depth ? min_depth : depth > 16 ? 16 : depth) - min_depth;
	const bool full = range == VIDEO_RANGE_FULL;
	const matrix_tables &t = tables();
	if (matrix)
		memcpy(matrix, t.matrices[space][index][full ? 1 : 0], sizeof(float) * 16);
	const range_limits &limits = full ? t.limits[index].full : t.limits[index].partial;
	if (range_min)
		memcpy(range_min, limits.norm_min, sizeof(limits.norm_min));
	if (range_max)
		memcpy(range_max, limits.norm_max, sizeof(limits.norm_max));
	return true;
}

} // namespace

bool video_format_get_parameters(enum video_color_space color_space, enum video_range range, float matrix[16],
				 float range_min[3], float range_max[3])
{
	// With no pixel format to ask, PQ and HLG count as 10 bits and the rest as 8.
	const bool hdr = color_space == VIDEO_CS_2100_PQ || color_space == VIDEO_CS_2100_HLG;
	return lookup(color_space, range, hdr ? 10 : 8, matrix, range_min, range_max);
}

bool video_format_get_parameters_for_format(enum video_color_space color_space, enum video_range range,
					    enum video_format format, float matrix[16], float range_min[3],
					    float range_max[3])
{
	return lookup(color_space, range, video_format_table::describe(format).depth, matrix, range_min, range_max);
}
