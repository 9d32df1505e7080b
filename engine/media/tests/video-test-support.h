/*
 * Makes block pictures for the scaler tests and computes reference output by calling libswscale
 * directly. bare_scale looks up the libswscale formats in the engine's format table, sets flags,
 * matrices and ranges itself, then passes its result through frame_bytes. A test sends the
 * scaler's output through the same function, so padding drops out on both sides and the planes
 * compare byte for byte.
 */
#pragma once
// Helpers of the video tests: test pictures and the same conversion done by bare libswscale.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "media/video-format-table.h"
#include "media/video-frame.h"

namespace video_test {

// The field order is the byte order in memory; block_picture copies all four bytes as one pixel.
struct bgra {
	uint8_t b, g, r, a;
};

// A picture of flat blocks, block x block pixels each, cycling through colours row by row.
inline std::vector<uint8_t> block_picture(uint32_t width, uint32_t height, uint32_t block,
					  const std::vector<bgra> &colours, uint32_t first = 0)
{
	std::vector<uint8_t> pixels((size_t)width * height * 4);
	// Rounds up so that a partial block at the right edge counts: 200 pixels in blocks of 8 give
	// 25, and 201 would give 26.
	const uint32_t per_row = (width + block - 1) / block;
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x++) {
			// With 16-pixel blocks, 6 per row and 4 colours, pixel (20, 16) lies in block 6 + 1 =
			// 7 and takes colour 3. Neither block nor the colour list may be zero or empty.
			const bgra &c = colours[(first + (y / block) * per_row + x / block) % colours.size()];
			memcpy(&pixels[((size_t)y * width + x) * 4], &c, 4);
		}
	}
	return pixels;
}

// One plane's rows as the engine lays them out, read through a line size.
struct plane_rows {
	uint32_t row_bytes;
	uint32_t rows;
};

inline plane_rows plane_of(enum video_format format, uint32_t width, uint32_t height, size_t plane)
{
	return {video_format_table::line_size(format, width, plane), video_format_table::plane_height(format, height, plane)};
}

// The planes of a frame as tightly packed bytes (the engine's line sizes, no padding).
inline std::vector<std::vector<uint8_t>> frame_bytes(const uint8_t *const data[], const uint32_t linesize[],
						     enum video_format format, uint32_t width, uint32_t height)
{
	std::vector<std::vector<uint8_t>> planes;
	for (size_t p = 0; p < video_format_table::max_planes; p++) {
		const plane_rows rows = plane_of(format, width, height, p);
		// The first plane without bytes or rows ends the frame.
		if (!rows.row_bytes || !rows.rows)
			break;
		std::vector<uint8_t> bytes((size_t)rows.row_bytes * rows.rows);
		// Reads step by the caller's line size and writes by the packed row, so each line size
		// must be at least row_bytes.
		for (uint32_t r = 0; r < rows.rows; r++)
			memcpy(&bytes[(size_t)r * rows.row_bytes], data[p] + (size_t)r * linesize[p], rows.row_bytes);
		planes.push_back(std::move(bytes));
	}
	return planes;
}

// The numbers must stay in step with enum video_scale_type, whose values the tests pass in as int.
inline int sws_flags_of(int scale_type)
{
	switch (scale_type) {
	case 1:
		return SWS_POINT;
	case 3:
		return SWS_BILINEAR;
	case 4:
		return SWS_BICUBIC;
	default:
		return SWS_FAST_BILINEAR;
	}
}

inline const int *coefficients_of(enum video_color_space space)
{
	if (space == VIDEO_CS_601)
		return sws_getCoefficients(SWS_CS_ITU601);
	if (space == VIDEO_CS_2100_PQ || space == VIDEO_CS_2100_HLG)
		return sws_getCoefficients(SWS_CS_BT2020);
	return sws_getCoefficients(SWS_CS_ITU709);
}

struct picture_desc {
	enum video_format format;
	uint32_t width, height;
	// Must already be resolved: bare_scale treats anything but VIDEO_RANGE_FULL as limited.
	enum video_range range;
	enum video_color_space space;
};

// The same conversion through libswscale alone, as tightly packed planes.
inline std::vector<std::vector<uint8_t>> bare_scale(const picture_desc &src, const uint8_t *const data[],
						    const uint32_t linesize[], const picture_desc &dst, int scale_type)
{
	const AVPixelFormat src_fmt = video_format_table::describe(src.format).scaler_format;
	const AVPixelFormat dst_fmt = video_format_table::describe(dst.format).scaler_format;
	SwsContext *ctx = sws_getContext((int)src.width, (int)src.height, src_fmt, (int)dst.width, (int)dst.height,
					 dst_fmt, sws_flags_of(scale_type), nullptr, nullptr, nullptr);
	// ASSERT_NE would not compile here, as it returns without a value.
	EXPECT_NE(ctx, nullptr);
	if (!ctx)
		return {};
	// Brightness 0 with contrast and saturation at 1.0 in 16.16 fixed point leaves the picture
	// unadjusted.
	sws_setColorspaceDetails(ctx, coefficients_of(src.space), src.range == VIDEO_RANGE_FULL,
				 coefficients_of(dst.space), dst.range == VIDEO_RANGE_FULL, 0, 1 << 16, 1 << 16);
	uint8_t *out[4] = {};
	int out_lines[4] = {};
	// Aligning to 32 bytes pads a 100-byte row to 128. All planes share one buffer starting at
	// out[0], so the single av_freep below releases them, after frame_bytes has copied the rows.
	av_image_alloc(out, out_lines, (int)dst.width, (int)dst.height, dst_fmt, 32);
	int in_lines[8] = {};
	// Reads eight entries, so callers must pass a full array even for a one-plane format.
	for (int i = 0; i < 8; i++)
		in_lines[i] = (int)linesize[i];
	sws_scale(ctx, data, in_lines, 0, (int)src.height, out, out_lines);
	uint32_t lines[4];
	for (int i = 0; i < 4; i++)
		lines[i] = (uint32_t)out_lines[i];
	auto planes = frame_bytes(out, lines, dst.format, dst.width, dst.height);
	av_freep(&out[0]);
	sws_freeContext(ctx);
	return planes;
}

} // namespace video_test
