// Packing UYVX words into planar YUV and unpacking planar or packed YUV into words.

#include "media/video-packers.h"

#include <algorithm>
#include <emmintrin.h>
#include <string.h>

namespace {

// Converts between packed 32-bit pixels and separate YUV planes, four pixels at a time with SSE2
// when packing and in plain integer code when unpacking. The two 4:2:0 packers share one routine
// that walks row pairs, writing two luma rows and one averaged chroma row, and finishes a row's
// last few pixels one by one. The unpackers repeat each chroma sample over the pixels it covers,
// without interpolation. No state is kept between calls, and rows are addressed from the start of
// the buffers, so calls on separate ranges of row pairs write separate rows.
constexpr uint32_t pixels_per_step = 4;

// x counts pixels, not bytes, and the row needs no alignment. Sixteen bytes are read, so x + 3
// must still lie within the row.
__m128i load_pixels(const uint8_t *row, uint32_t x)
{
	return _mm_loadu_si128((const __m128i *)(row + (size_t)x * 4));
}

// The four luma bytes of four UYVX words.
uint32_t pack_luma(__m128i pixels)
{
	// Once masked, each value is at most 255, so neither of the two saturating packs below can
	// alter it.
	const __m128i luma = _mm_and_si128(_mm_srli_epi32(pixels, 8), _mm_set1_epi32(0xFF));
	const __m128i words = _mm_packs_epi32(luma, luma);
	const __m128i bytes = _mm_packus_epi16(words, words);
	return (uint32_t)_mm_cvtsi128_si32(bytes);
}

void store4(uint8_t *dst, uint32_t value)
{
	memcpy(dst, &value, 4);
}

// For two rows of four pixels: the averages of the two 2x2 blocks as bytes U0 V0 U1 V1.
uint32_t pack_chroma_averages(__m128i top, __m128i bottom)
{
	const __m128i uv_mask = _mm_set1_epi32(0x00FF00FF);
	// 16-bit lanes U, V per pixel; the vertical and then the horizontal sums.
	__m128i sum = _mm_add_epi16(_mm_and_si128(top, uv_mask), _mm_and_si128(bottom, uv_mask));
	// Adds each block's right pixel to its left one. The low half of each 64-bit lane now holds
	// the full sum of four, at most 1020, which fits 16 bits; the high half is left over and
	// unused.
	sum = _mm_add_epi16(sum, _mm_srli_epi64(sum, 32));
	// Divides by four and drops the remainder: 10, 11, 11, 11 sum to 43 and give 10. block_chroma
	// truncates the same way, so the tail matches the vector part.
	sum = _mm_srli_epi16(sum, 2);
	// Brings the two valid sums, in 32-bit lanes 0 and 2, side by side so that the pack puts them
	// in the lowest four bytes.
	sum = _mm_shuffle_epi32(sum, _MM_SHUFFLE(3, 1, 2, 0));
	return (uint32_t)_mm_cvtsi128_si32(_mm_packus_epi16(sum, sum));
}

uint8_t byte_of(uint32_t word, int index)
{
	return (uint8_t)(word >> (index * 8));
}

uint32_t load_word(const uint8_t *row, uint32_t x)
{
	uint32_t word;
	memcpy(&word, row + (size_t)x * 4, 4);
	return word;
}

// Chroma of the 2x2 block at pixel x (even) of two rows, bytes U V, for a tail narrower than a step.
uint16_t block_chroma(const uint8_t *top, const uint8_t *bottom, uint32_t x, uint32_t width)
{
	// The last column of an odd width counts twice, so the result is the average of its upper and
	// lower pixel: U values 10 and 20 give (10 + 20 + 10 + 20) / 4 = 15.
	const uint32_t a = load_word(top, x), b = load_word(bottom, x);
	// A row of odd width has no right neighbour for its last pixel: it stands for itself.
	const uint32_t c = x + 1 < width ? load_word(top, x + 1) : a;
	const uint32_t d = x + 1 < width ? load_word(bottom, x + 1) : b;
	const uint32_t u = ((uint32_t)byte_of(a, 0) + byte_of(b, 0) + byte_of(c, 0) + byte_of(d, 0)) >> 2;
	const uint32_t v = ((uint32_t)byte_of(a, 2) + byte_of(b, 2) + byte_of(c, 2) + byte_of(d, 2)) >> 2;
	return (uint16_t)(u | v << 8);
}

enum class chroma_layout { planar_half, interleaved };

// start_y should be even, since chroma row y / 2 belongs to the pair y and y + 1. The second row
// of a pair is read and written even when end_y is odd.
void compress_uyvx(const uint8_t *input, uint32_t in_linesize, uint32_t start_y, uint32_t end_y,
		   uint8_t *output[], const uint32_t out_linesize[], chroma_layout layout)
{
	const uint32_t width = std::min(in_linesize, out_linesize[0]);
	// Rounds down to a multiple of four: width 10 gives 8, leaving pixels 8 and 9 to the scalar
	// loop. That loop thus starts on an even x, at the left edge of a chroma block.
	const uint32_t vector_width = width / pixels_per_step * pixels_per_step;

	for (uint32_t y = start_y; y < end_y; y += 2) {
		const uint8_t *top = input + (size_t)y * in_linesize;
		const uint8_t *bottom = top + in_linesize;
		uint8_t *luma_top = output[0] + (size_t)y * out_linesize[0];
		uint8_t *luma_bottom = luma_top + out_linesize[0];
		uint8_t *chroma = output[1] + (size_t)(y / 2) * out_linesize[1];
		uint8_t *chroma_v = layout == chroma_layout::planar_half ? output[2] + (size_t)(y / 2) * out_linesize[1]
									 : nullptr;

		uint32_t x = 0;
		for (; x < vector_width; x += pixels_per_step) {
			const __m128i a = load_pixels(top, x);
			const __m128i b = load_pixels(bottom, x);
			store4(luma_top + x, pack_luma(a));
			store4(luma_bottom + x, pack_luma(b));
			const uint32_t uv = pack_chroma_averages(a, b);
			if (layout == chroma_layout::interleaved) {
				store4(chroma + x, uv);
			} else {
				// uv holds U0 V0 U1 V1, so even bytes go to the U plane and odd bytes to the V
				// plane. Four pixels yield two samples each: x = 4 fills positions 2 and 3.
				chroma[x / 2] = byte_of(uv, 0);
				chroma[x / 2 + 1] = byte_of(uv, 2);
				chroma_v[x / 2] = byte_of(uv, 1);
				chroma_v[x / 2 + 1] = byte_of(uv, 3);
			}
		}
		for (; x < width; x++) {
			luma_top[x] = byte_of(load_word(top, x), 1);
			luma_bottom[x] = byte_of(load_word(bottom, x), 1);
			// The even pixel has already written the chroma for both columns of the block.
			if (x % 2)
				continue;
			const uint16_t uv = block_chroma(top, bottom, x, width);
			if (layout == chroma_layout::interleaved) {
				chroma[x] = (uint8_t)uv;
				// With an odd width the last V byte would fall outside the row's width, so it is
				// left out.
				if (x + 1 < width)
					chroma[x + 1] = (uint8_t)(uv >> 8);
			} else {
				chroma[x / 2] = (uint8_t)uv;
				chroma_v[x / 2] = (uint8_t)(uv >> 8);
			}
		}
	}
}

} // namespace

void compress_uyvx_to_i420(const uint8_t *input, uint32_t in_linesize, uint32_t start_y, uint32_t end_y,
			   uint8_t *output[], const uint32_t out_linesize[])
{
	compress_uyvx(input, in_linesize, start_y, end_y, output, out_linesize, chroma_layout::planar_half);
}

void compress_uyvx_to_nv12(const uint8_t *input, uint32_t in_linesize, uint32_t start_y, uint32_t end_y,
			   uint8_t *output[], const uint32_t out_linesize[])
{
	compress_uyvx(input, in_linesize, start_y, end_y, output, out_linesize, chroma_layout::interleaved);
}

// No averaging here: each pixel keeps its own U and V. Rows still advance in pairs, so an odd
// end_y also processes the row after the last one asked for.
void convert_uyvx_to_i444(const uint8_t *input, uint32_t in_linesize, uint32_t start_y, uint32_t end_y,
			  uint8_t *output[], const uint32_t out_linesize[])
{
	const uint32_t width = std::min(in_linesize, out_linesize[0]);
	const uint32_t vector_width = width / pixels_per_step * pixels_per_step;
	const __m128i byte_mask = _mm_set1_epi32(0xFF);

	for (uint32_t y = start_y; y < end_y; y += 2) {
		for (uint32_t row = y; row < y + 2; row++) {
			const uint8_t *in = input + (size_t)row * in_linesize;
			// One offset serves all three planes, so they must share plane 0's line size.
			const size_t offset = (size_t)row * out_linesize[0];
			uint32_t x = 0;
			for (; x < vector_width; x += pixels_per_step) {
				const __m128i pixels = load_pixels(in, x);
				for (int plane = 0; plane < 3; plane++) {
					// Planes 0, 1, 2 take bytes 1 (Y), 0 (U), 2 (V).
					static const int shifts[3] = {8, 0, 16};
					// This form of the shift takes its count from a register, which lets the count
					// vary by plane.
					__m128i value = _mm_and_si128(_mm_srl_epi32(pixels, _mm_cvtsi32_si128(shifts[plane])),
								      byte_mask);
					value = _mm_packs_epi32(value, value);
					value = _mm_packus_epi16(value, value);
					store4(output[plane] + offset + x, (uint32_t)_mm_cvtsi128_si32(value));
				}
			}
			for (; x < width; x++) {
				const uint32_t word = load_word(in, x);
				output[0][offset + x] = byte_of(word, 1);
				output[1][offset + x] = byte_of(word, 0);
				output[2][offset + x] = byte_of(word, 2);
			}
		}
	}
}

void decompress_420(const uint8_t *const input[], const uint32_t in_linesize[], uint32_t start_y, uint32_t end_y,
		    uint8_t *output, uint32_t out_linesize)
{
	const uint32_t pairs = in_linesize[0] / 2;
	// Both bounds are halved with rounding down, so an odd end_y leaves out its last row: 0 to 5
	// covers rows 0 to 3.
	for (uint32_t cy = start_y / 2; cy < end_y / 2; cy++) {
		const uint8_t *u = input[1] + (size_t)cy * in_linesize[1];
		const uint8_t *v = input[2] + (size_t)cy * in_linesize[2];
		for (uint32_t row = cy * 2; row < cy * 2 + 2; row++) {
			const uint8_t *luma = input[0] + (size_t)row * in_linesize[0];
			uint32_t *out = (uint32_t *)(output + (size_t)row * out_linesize);
			for (uint32_t p = 0; p < pairs; p++) {
				// V sits in the lowest byte here, unlike in decompress_nv12. Y 0x80, U 0x40 and V
				// 0x20 give 0x00804020, and the two pixels of a pair share U and V.
				const uint32_t chroma = (uint32_t)u[p] << 8 | v[p];
				out[p * 2] = (uint32_t)luma[p * 2] << 16 | chroma;
				out[p * 2 + 1] = (uint32_t)luma[p * 2 + 1] << 16 | chroma;
			}
		}
	}
}

void decompress_nv12(const uint8_t *const input[], const uint32_t in_linesize[], uint32_t start_y, uint32_t end_y,
		     uint8_t *output, uint32_t out_linesize)
{
	const uint32_t pairs = std::min(in_linesize[0], out_linesize) / 2;
	for (uint32_t cy = start_y / 2; cy < end_y / 2; cy++) {
		const uint8_t *uv = input[1] + (size_t)cy * in_linesize[1];
		for (uint32_t row = cy * 2; row < cy * 2 + 2; row++) {
			const uint8_t *luma = input[0] + (size_t)row * in_linesize[0];
			uint32_t *out = (uint32_t *)(output + (size_t)row * out_linesize);
			for (uint32_t p = 0; p < pairs; p++) {
				// Luma takes the lowest byte in this layout: Y 0x80, U 0x40 and V 0x20 give
				// 0x00204080.
				const uint32_t chroma = (uint32_t)uv[p * 2] << 8 | (uint32_t)uv[p * 2 + 1] << 16;
				out[p * 2] = luma[p * 2] | chroma;
				out[p * 2 + 1] = luma[p * 2 + 1] | chroma;
			}
		}
	}
}

void decompress_422(const uint8_t *input, uint32_t in_linesize, uint32_t start_y, uint32_t end_y, uint8_t *output,
		    uint32_t out_linesize, bool leading_lum)
{
	// Each input word (two pixels) becomes two output words: the input row's words and the
	// output row's pairs of words bound the count.
	const uint32_t words = std::min(in_linesize / 4, out_linesize / 8);
	for (uint32_t y = start_y; y < end_y; y++) {
		const uint8_t *in = input + (size_t)y * in_linesize;
		uint32_t *out = (uint32_t *)(output + (size_t)y * out_linesize);
		for (uint32_t i = 0; i < words; i++) {
			const uint32_t word = load_word(in, i);
			// Copies the second luma over the first, so luma sits in the same byte for both
			// pixels. With leading_lum, 0x30502010 (Y0 10, U 20, Y1 50, V 30) gives 0x30502050;
			// otherwise byte 3 replaces byte 1.
			uint32_t second;
			if (leading_lum)
				second = (word & 0xFFFFFF00u) | ((word >> 16) & 0xFFu);
			else
				second = (word & 0xFFFF00FFu) | ((word >> 16) & 0xFF00u);
			out[i * 2] = word;
			out[i * 2 + 1] = second;
		}
	}
}
