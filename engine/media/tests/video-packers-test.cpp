/*
 * Checks the converters between packed and planar YUV against expected values worked out one pixel
 * at a time. Each test runs over the shared geometries, fills its input with seeded random bytes
 * and its output with a known byte, converts a band of rows, and then compares the whole output
 * image. Rows outside the band must still hold the fill byte, so writes in the wrong place are
 * caught along with wrong values.
 */
#include <gtest/gtest.h>

#include <random>
#include <string.h>
#include <vector>

#include "media/video-packers.h"

namespace {

// Fill value for output buffers; finding it afterwards is taken to mean that the converter did not
// write there.
constexpr uint8_t untouched = 0xEE;

// Widths, row counts and band limits are even throughout, because the tests halve them for chroma.
// Widths 10 and 22 each leave two pixels after the 4-pixel steps.
struct geometry {
	uint32_t width;   // pixels per row
	uint32_t rows;    // rows of the image
	uint32_t start_y; // first row converted
	uint32_t end_y;   // rows below this one are converted
};

// Whole images, widths that need the per-pixel tail after the 4-pixel steps, and a band of rows.
const geometry geometries[] = {{16, 8, 0, 8}, {10, 4, 0, 4}, {22, 10, 2, 6}, {4, 2, 0, 2}};

std::vector<uint8_t> random_bytes(size_t size, uint32_t seed)
{
	// The standard fixes the sequence of mt19937 for a given seed, so a failure repeats with the
	// same bytes on each run.
	std::mt19937 gen(seed);
	std::vector<uint8_t> bytes(size);
	for (uint8_t &b : bytes)
		b = (uint8_t)gen();
	return bytes;
}

// Picks one byte of a four-byte pixel: 0 is U, 1 is luma and 2 is V. The line argument is the row
// stride in bytes and may be larger than the width times 4.
uint8_t uyvx(const std::vector<uint8_t> &in, uint32_t line, uint32_t x, uint32_t y, int byte)
{
	return in[(size_t)y * line + x * 4 + byte];
}

// Output planes in the pointer and stride arrays the converters take. The pointers refer to the
// vectors' storage, so they must be set again whenever a vector is reassigned.
struct planes {
	std::vector<uint8_t> p[3];
	uint8_t *ptr[3];
	uint32_t line[3];

	planes(uint32_t l0, uint32_t rows0, uint32_t l1, uint32_t rows1, uint32_t l2, uint32_t rows2)
	{
		const uint32_t lines[3] = {l0, l1, l2}, rows[3] = {rows0, rows1, rows2};
		for (int i = 0; i < 3; i++) {
			// The extra byte lies just past the image and shows a write beyond the end. It also
			// gives a plane of size 0 a valid pointer.
			p[i].assign((size_t)lines[i] * rows[i] + 1, untouched);
			ptr[i] = p[i].data();
			line[i] = lines[i];
		}
	}
};

TEST(VideoPackers, UyvxToI420AndNv12AverageEachTwoByTwoBlock)
{
	for (const geometry &g : geometries) {
		SCOPED_TRACE(testing::Message() << g.width << " wide, rows " << g.start_y << ".." << g.end_y);
		const uint32_t in_line = g.width * 4 + 8; // padding beyond the row is never read into the output
		const auto in = random_bytes((size_t)in_line * g.rows, g.width * 31 + g.start_y);

		planes i420(g.width, g.rows, g.width / 2, g.rows / 2, g.width / 2, g.rows / 2);
		compress_uyvx_to_i420(in.data(), in_line, g.start_y, g.end_y, i420.ptr, i420.line);
		// NV12 has two planes, so the third is empty. Its chroma stride is the full width, since U
		// and V alternate in one row.
		planes nv12(g.width, g.rows, g.width, g.rows / 2, 0, 0);
		compress_uyvx_to_nv12(in.data(), in_line, g.start_y, g.end_y, nv12.ptr, nv12.line);

		for (uint32_t y = 0; y < g.rows; y++) {
			const bool inside = y >= g.start_y && y < g.end_y;
			for (uint32_t x = 0; x < g.width; x++) {
				const uint8_t luma = inside ? uyvx(in, in_line, x, y, 1) : untouched;
				EXPECT_EQ(i420.p[0][y * g.width + x], luma) << x << "," << y;
				EXPECT_EQ(nv12.p[0][y * g.width + x], luma) << x << "," << y;
			}
		}
		for (uint32_t cy = 0; cy < g.rows / 2; cy++) {
			// Chroma row cy stands for image rows 2 * cy and 2 * cy + 1, so the band 2..6 covers
			// chroma rows 1 and 2.
			const bool inside = cy * 2 >= g.start_y && cy * 2 < g.end_y;
			for (uint32_t cx = 0; cx < g.width / 2; cx++) {
				// Indexed by byte offset within the pixel, so entries 0 and 2 are used and entry 1
				// stays zero.
				int sum[3] = {};
				for (int byte : {0, 2})
					for (uint32_t dy = 0; dy < 2; dy++)
						for (uint32_t dx = 0; dx < 2; dx++)
							sum[byte] += uyvx(in, in_line, cx * 2 + dx, cy * 2 + dy, byte);
				// The average is cut off, not rounded: 10, 11, 11 and 11 add up to 43, and 43 >> 2
				// gives 10.
				const uint8_t u = inside ? (uint8_t)(sum[0] >> 2) : untouched;
				const uint8_t v = inside ? (uint8_t)(sum[2] >> 2) : untouched;
				EXPECT_EQ(i420.p[1][cy * (g.width / 2) + cx], u) << cx << "," << cy;
				EXPECT_EQ(i420.p[2][cy * (g.width / 2) + cx], v) << cx << "," << cy;
				EXPECT_EQ(nv12.p[1][cy * g.width + cx * 2], u) << cx << "," << cy;
				EXPECT_EQ(nv12.p[1][cy * g.width + cx * 2 + 1], v) << cx << "," << cy;
			}
		}
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(i420.p[i].back(), untouched);
		EXPECT_EQ(nv12.p[0].back(), untouched);
		EXPECT_EQ(nv12.p[1].back(), untouched);
	}
}

TEST(VideoPackers, UyvxToI444SplitsEveryPixel)
{
	for (const geometry &g : geometries) {
		SCOPED_TRACE(testing::Message() << g.width << " wide, rows " << g.start_y << ".." << g.end_y);
		const uint32_t in_line = g.width * 4;
		const auto in = random_bytes((size_t)in_line * g.rows, g.width * 17 + g.end_y);
		// Planes 1 and 2 are given a line size of 0, so a converter that relied on it would write
		// its rows on top of each other and fail the comparison.
		planes out(g.width, g.rows, 0, g.rows, 0, g.rows);
		// Planes 1 and 2 use plane 0's line size: give them real storage of that size.
		for (int i = 1; i < 3; i++) {
			out.p[i].assign((size_t)g.width * g.rows + 1, untouched);
			// Assigning a larger size can move the storage, so the pointer is taken again.
			out.ptr[i] = out.p[i].data();
		}
		convert_uyvx_to_i444(in.data(), in_line, g.start_y, g.end_y, out.ptr, out.line);

		for (uint32_t y = 0; y < g.rows; y++) {
			const bool inside = y >= g.start_y && y < g.end_y;
			for (uint32_t x = 0; x < g.width; x++) {
				const size_t at = (size_t)y * g.width + x;
				EXPECT_EQ(out.p[0][at], inside ? uyvx(in, in_line, x, y, 1) : untouched) << x << "," << y;
				EXPECT_EQ(out.p[1][at], inside ? uyvx(in, in_line, x, y, 0) : untouched) << x << "," << y;
				EXPECT_EQ(out.p[2][at], inside ? uyvx(in, in_line, x, y, 2) : untouched) << x << "," << y;
			}
		}
	}
}

// Reads one output pixel as a word in host byte order; on a little-endian machine the pixel's byte
// 0 is the low 8 bits. The memcpy avoids any demand on alignment.
uint32_t word_at(const std::vector<uint8_t> &out, uint32_t line, uint32_t x, uint32_t y)
{
	uint32_t w;
	memcpy(&w, &out[(size_t)y * line + x * 4], 4);
	return w;
}

TEST(VideoPackers, PlanarYuvUnpacksIntoWords)
{
	for (const geometry &g : geometries) {
		SCOPED_TRACE(testing::Message() << g.width << " wide, rows " << g.start_y << ".." << g.end_y);
		const uint32_t cw = g.width / 2, ch = g.rows / 2;
		const auto y_plane = random_bytes((size_t)g.width * g.rows, 1 + g.width);
		const auto u_plane = random_bytes((size_t)cw * ch, 2 + g.width);
		const auto v_plane = random_bytes((size_t)cw * ch, 3 + g.width);
		// Interleaves the same U and V samples, so both converters can be checked against one set
		// of expected values.
		std::vector<uint8_t> uv_plane((size_t)g.width * ch);
		for (size_t i = 0; i < (size_t)cw * ch; i++) {
			uv_plane[i * 2] = u_plane[i];
			uv_plane[i * 2 + 1] = v_plane[i];
		}

		const uint32_t out_line = g.width * 4;
		std::vector<uint8_t> from420((size_t)out_line * g.rows, untouched), from_nv12 = from420;
		const uint8_t *i420_in[3] = {y_plane.data(), u_plane.data(), v_plane.data()};
		const uint32_t i420_lines[3] = {g.width, cw, cw};
		decompress_420(i420_in, i420_lines, g.start_y, g.end_y, from420.data(), out_line);
		const uint8_t *nv12_in[2] = {y_plane.data(), uv_plane.data()};
		const uint32_t nv12_lines[2] = {g.width, g.width};
		decompress_nv12(nv12_in, nv12_lines, g.start_y, g.end_y, from_nv12.data(), out_line);

		for (uint32_t y = 0; y < g.rows; y++) {
			// The band is rounded down to whole pairs of rows, as two rows share one chroma row:
			// 3..7 would become 2..6. The even bands used here are not changed by it.
			const bool inside = y >= g.start_y / 2 * 2 && y < g.end_y / 2 * 2;
			for (uint32_t x = 0; x < g.width; x++) {
				const uint32_t luma = y_plane[y * g.width + x];
				// Each chroma sample is repeated over its 2x2 block, with no blending between
				// neighbours.
				const uint32_t u = u_plane[(y / 2) * cw + x / 2], v = v_plane[(y / 2) * cw + x / 2];
				const uint32_t fill = 0xEEEEEEEEu;
				// The two converters order the word differently. With luma 0x10, U 0x20 and V
				// 0x30, this one gives 0x00102030 and the NV12 one below gives 0x00302010.
				EXPECT_EQ(word_at(from420, out_line, x, y), inside ? luma << 16 | u << 8 | v : fill) << x << "," << y;
				EXPECT_EQ(word_at(from_nv12, out_line, x, y), inside ? luma | u << 8 | v << 16 : fill) << x << "," << y;
			}
		}
	}
}

TEST(VideoPackers, Packed422UnpacksIntoTwoWordsPerInputWord)
{
	for (bool leading_lum : {true, false}) {
		for (const geometry &g : geometries) {
			SCOPED_TRACE(testing::Message() << g.width << " wide, luma first " << leading_lum);
			const uint32_t in_line = g.width * 2, out_line = g.width * 4;
			const auto in = random_bytes((size_t)in_line * g.rows, g.width + leading_lum);
			std::vector<uint8_t> out((size_t)out_line * g.rows, untouched);
			decompress_422(in.data(), in_line, g.start_y, g.end_y, out.data(), out_line, leading_lum);

			for (uint32_t y = 0; y < g.rows; y++) {
				const bool inside = y >= g.start_y && y < g.end_y;
				// One four-byte input word carries two pixels, hence the step of 2.
				for (uint32_t x = 0; x < g.width; x += 2) {
					uint32_t word;
					memcpy(&word, &in[(size_t)y * in_line + x * 2], 4);
					// Y0 U Y1 V: the second pixel's luma is byte 2; U Y0 V Y1: it is byte 3.
					const uint32_t second = leading_lum ? (word & 0xFFFFFF00u) | (word >> 16 & 0xFF)
									    : (word & 0xFFFF00FFu) | (word >> 16 & 0xFF00);
					// The first pixel is the input word unchanged.
					EXPECT_EQ(word_at(out, out_line, x, y), inside ? word : 0xEEEEEEEEu) << x << "," << y;
					EXPECT_EQ(word_at(out, out_line, x + 1, y), inside ? second : 0xEEEEEEEEu) << x << "," << y;
				}
			}
		}
	}
}

} // namespace
