// Every image format the decoder takes, at every size from 1x1 to 64x4, with the heaps
// checked after each decode: the format converters work in whole vector widths, so a
// block sized exactly for the pixels is overrun at some widths unless the decoder gives
// them room. Most files come from our own writers; lossy WebP and subsampled JPEG come
// from a pack made by image-sizes/make-image-sizes.sh.

#include <gtest/gtest.h>

#include <malloc.h>
#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures/images/image-test-files.h"
#include "foundation/bmem.h"
#include "graphics/image-file.h"
#include "test-support.h"

namespace {

using image_writers::bytes;
using image_writers::rgba;

// Together with max_height this gives 256 sizes for each format, covering widths below, at and
// between the usual vector widths.
constexpr uint32_t max_width = 64;
constexpr uint32_t max_height = 4;

// Both the C runtime's heap and every heap of the process; the first fault found, or empty.
std::string heap_fault()
{
	// Checked first and on its own; the walk below covers the process heaps through the Windows
	// API.
	if (_heapchk() != _HEAPOK)
		return "the C runtime's heap fails its check";
	HANDLE heaps[256];
	// GetProcessHeaps returns how many heaps exist, which may be more than the array holds, so the
	// loop is limited by both numbers. A null block makes HeapValidate check the whole heap.
	const DWORD count = GetProcessHeaps(256, heaps);
	for (DWORD i = 0; i < count && i < 256; i++)
		if (!HeapValidate(heaps[i], 0, nullptr))
			return "process heap " + std::to_string(i) + " of " + std::to_string(count) + " fails HeapValidate";
	return "";
}

// Two values per channel (what the lossless WebP writer can express), varied over the picture.
std::vector<rgba> picture(uint32_t width, uint32_t height)
{
	// Red changes every column, blue every three columns and alpha drops to 128 in every fifth, so
	// the pattern does not line up with a vector width. Pixel (0, 0) is 20,40,70,128 and pixel (3,
	// 0) is 240,40,170,255.
	std::vector<rgba> pixels;
	for (uint32_t y = 0; y < height; y++)
		for (uint32_t x = 0; x < width; x++)
			pixels.push_back({(uint8_t)(x & 1 ? 240 : 20), (uint8_t)(y & 1 ? 200 : 40),
					  (uint8_t)((x / 3 + y) & 1 ? 170 : 70), (uint8_t)(x % 5 == 0 ? 128 : 255)});
	return pixels;
}

// Turns the picture into raw PNG rows for the given sample layout. One channel takes red, two take
// green and alpha, three RGB and four RGBA.
std::vector<bytes> png_rows(uint32_t width, uint32_t height, const std::vector<rgba> &p, int channels, int depth)
{
	std::vector<bytes> rows(height);
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x++) {
			const rgba &c = p[y * width + x];
			const uint8_t all[4] = {c.r, c.g, c.b, c.a};
			const uint8_t grey_alpha[2] = {c.g, c.a};
			const uint8_t *samples = channels == 2 ? grey_alpha : all;
			for (int i = 0; i < channels; i++) {
				rows[y] += (char)samples[i];
				// PNG stores 16-bit samples high byte first. The low byte is made different from
				// the high one, so the two are never equal: 0xF0 is followed by 0xAA.
				if (depth == 16)
					rows[y] += (char)(samples[i] ^ 0x5A);
			}
		}
	}
	return rows;
}

bytes png_palette(uint32_t width, uint32_t height, const std::vector<rgba> &p)
{
	// Red is either 20 or 240 in these pictures, so the threshold of 128 splits the pixels between
	// the two palette entries, giving indexes 0 and 1.
	std::vector<bytes> rows(height);
	for (uint32_t y = 0; y < height; y++)
		for (uint32_t x = 0; x < width; x++)
			rows[y] += (char)(p[y * width + x].r > 128 ? 1 : 0);
	return image_writers::png(width, height, 3, 8, rows, bytes("\x10\x20\x30\xE0\xD0\xC0", 6));
}

// Same two colours as the palette PNG. A single frame with no looping block makes this a still
// image.
bytes gif_still(uint32_t width, uint32_t height, const std::vector<rgba> &p)
{
	image_writers::gif_frame_spec frame;
	frame.width = width;
	frame.height = height;
	for (const rgba &c : p)
		frame.indices.push_back(c.r > 128 ? 1 : 0);
	return image_writers::gif(width, height, {{16, 32, 48, 255}, {224, 208, 192, 255}}, -1, {frame});
}

// The images made by ffmpeg, by file name ("webp-lossy-24x2.webp").
const std::map<std::string, bytes> &packed_images()
{
	// Read once, at the first call, and kept for the later ones. If the pack cannot be read the
	// map stays empty, and the tests that need it fail with a message that no file was found.
	static const std::map<std::string, bytes> images = [] {
		std::map<std::string, bytes> out;
		std::string pack;
		if (!test_support::read_file_bytes(IMAGE_SIZES_PACK, &pack))
			return out;
		size_t at = 0;
		while (at < pack.size()) {
			const size_t end = pack.find('\0', at);
			// After the name come its zero byte and four bytes of size, so at least end + 5 bytes
			// must be there. A pack that breaks off ends the loop and keeps the entries read so
			// far.
			if (end == std::string::npos || end + 5 > pack.size())
				break;
			const std::string name = pack.substr(at, end - at);
			const uint8_t *n = (const uint8_t *)pack.data() + end + 1;
			// Little-endian: 2C 01 00 00 means 300. The top byte is widened before the shift so
			// that it cannot land in the sign bit of an int.
			const size_t size = n[0] | n[1] << 8 | n[2] << 16 | (size_t)n[3] << 24;
			// Without this, substr would quietly return a shortened image.
			if (end + 5 + size > pack.size())
				break;
			out[name] = pack.substr(end + 5, size);
			at = end + 5 + size;
		}
		return out;
	}();
	return images;
}

std::string packed(const char *kind, const char *extension, uint32_t width, uint32_t height)
{
	const auto &images = packed_images();
	const auto found = images.find(std::string(kind) + "-" + std::to_string(width) + "x" + std::to_string(height) +
				       extension);
	// An empty result stands for a missing image; callers test for that instead of handling an
	// error.
	return found == images.end() ? bytes() : found->second;
}

void put32le(bytes &out, uint32_t v)
{
	image_writers::put32le(out, v);
}

// WebP's extended header stores its canvas sides in three little-endian bytes. Bits above the 24th
// are dropped.
void put24le(bytes &out, uint32_t v)
{
	out += (char)(v & 0xFF);
	out += (char)(v >> 8 & 0xFF);
	out += (char)(v >> 16 & 0xFF);
}

// A lossy WebP with an uncompressed alpha plane: the extended container around the
// packed lossy picture of that size (its VP8 chunk taken as it is).
bytes webp_lossy_alpha(uint32_t width, uint32_t height, const std::vector<rgba> &p)
{
	const bytes lossy = packed("webp-lossy", ".webp", width, height);
	// Fewer than the 12 bytes of the RIFF header means there is no packed picture of this size,
	// and the empty result is passed on.
	if (lossy.size() < 12)
		return {};
	bytes body("WEBP", 4);
	body += "VP8X";
	// The chunk's payload: one byte of flags, three reserved, then three each for width and
	// height.
	put32le(body, 10);
	body += (char)0x10; // alpha present
	body += bytes(3, '\0');
	// The format stores each side minus one, so a width of 24 is written as 23.
	put24le(body, width - 1);
	put24le(body, height - 1);
	bytes alpha(1, '\0'); // no compression, no filter
	for (const rgba &c : p)
		alpha += (char)c.a;
	body += "ALPH";
	// The size counts the leading method byte and one byte per pixel, but not the padding.
	put32le(body, (uint32_t)alpha.size());
	body += alpha;
	// RIFF chunks start at even offsets. A 24 × 2 picture has 1 + 48 = 49 bytes here, so it needs
	// one byte of padding; without it the next chunk would be read one byte off.
	if (alpha.size() & 1)
		body += '\0';
	body += lossy.substr(12); // the VP8 chunk
	bytes file("RIFF", 4);
	// Counts what follows this field, which includes the WEBP tag at the start of body.
	put32le(file, (uint32_t)body.size());
	return file + body;
}

struct size_case {
	const char *name;
	const char *extension;
	// Takes width, height and pixels. Writers that fetch a packed image ignore the pixels, which
	// is possible because the size test does not compare colours.
	std::function<bytes(uint32_t, uint32_t, const std::vector<rgba> &)> write;
};

void PrintTo(const size_case &c, std::ostream *os)
{
	*os << c.name;
}

// The third argument of the PNG writer is the colour type: 0 grey, 2 RGB, 4 grey with alpha, 6
// RGBA. The channel count given to png_rows has to agree with it, and the depth is passed to both.
const size_case size_cases[] = {
	{"PngRgba", ".png", [](uint32_t w, uint32_t h, const std::vector<rgba> &p) { return image_writers::png_rgba(w, h, p); }},
	{"PngRgb", ".png",
	 [](uint32_t w, uint32_t h, const std::vector<rgba> &p) { return image_writers::png(w, h, 2, 8, png_rows(w, h, p, 3, 8)); }},
	{"PngRgb16", ".png",
	 [](uint32_t w, uint32_t h, const std::vector<rgba> &p) { return image_writers::png(w, h, 2, 16, png_rows(w, h, p, 3, 16)); }},
	{"PngRgba16", ".png",
	 [](uint32_t w, uint32_t h, const std::vector<rgba> &p) { return image_writers::png(w, h, 6, 16, png_rows(w, h, p, 4, 16)); }},
	{"PngGrey", ".png",
	 [](uint32_t w, uint32_t h, const std::vector<rgba> &p) { return image_writers::png(w, h, 0, 8, png_rows(w, h, p, 1, 8)); }},
	{"PngGreyAlpha", ".png",
	 [](uint32_t w, uint32_t h, const std::vector<rgba> &p) { return image_writers::png(w, h, 4, 8, png_rows(w, h, p, 2, 8)); }},
	{"PngPalette", ".png", png_palette},
	{"Bmp24", ".bmp", image_writers::bmp24},
	{"Tga32", ".tga", image_writers::tga32},
	{"Tiff", ".tiff", image_writers::tiff_rgb},
	{"GifStill", ".gif", gif_still},
	{"WebpLossless", ".webp", image_writers::webp_lossless},
	{"WebpLossy", ".webp", [](uint32_t w, uint32_t h, const std::vector<rgba> &) { return packed("webp-lossy", ".webp", w, h); }},
	{"WebpLossyAlpha", ".webp", webp_lossy_alpha},
	{"Jpeg444", ".jpg",
	 [](uint32_t w, uint32_t h, const std::vector<rgba> &p) { return image_writers::jpeg(w, h, p, true, 2); }},
	{"JpegGrey", ".jpg",
	 [](uint32_t w, uint32_t h, const std::vector<rgba> &p) { return image_writers::jpeg(w, h, p, false, 2); }},
	{"Jpeg420", ".jpg", [](uint32_t w, uint32_t h, const std::vector<rgba> &) { return packed("jpg-420", ".jpg", w, h); }},
	{"Jpeg422", ".jpg", [](uint32_t w, uint32_t h, const std::vector<rgba> &) { return packed("jpg-422", ".jpg", w, h); }},
};

class ImageSizes : public testing::TestWithParam<size_case> {};

TEST_P(ImageSizes, EverySizeDecodesWithTheHeapsIntact)
{
	const size_case &c = GetParam();
	// Damage left by an earlier test would otherwise be blamed on the first size here.
	ASSERT_EQ(heap_fault(), "") << "before the first decode";
	const long allocations = bnum_allocs();
	const std::string path = test_support::temp_path(std::string("sizes-") + c.name + c.extension);
	for (uint32_t height = 1; height <= max_height; height++) {
		for (uint32_t width = 1; width <= max_width; width++) {
			const std::vector<rgba> pixels = picture(width, height);
			const bytes file = c.write(width, height, pixels);
			// Also catches a packed image that could not be found, so a missing pack fails the
			// test and does not skip sizes silently.
			ASSERT_FALSE(file.empty()) << "no " << c.name << " file of " << width << "x" << height;
			test_support::write_file_bytes(path, file);

			gs_color_format format = GS_FMT_UNKNOWN;
			uint32_t cx = 0, cy = 0;
			gs_color_space space;
			uint8_t *block =
				gs_create_texture_file_data3(path.c_str(), GS_ALPHA_PREMULTIPLY, &format, &cx, &cy, &space);
			ASSERT_NE(block, nullptr) << c.name << " " << width << "x" << height;
			EXPECT_EQ(cx, width);
			EXPECT_EQ(cy, height);
			// The block's last pixel is readable and the block goes back whole.
			volatile uint8_t last = block[(size_t)width * height * 4 - 1];
			(void)last;
			// Freed before the heaps are checked, so the check also covers the state after the
			// block's release.
			bfree(block);
			const std::string fault = heap_fault();
			// Stops at the first fault, so the message names the size that caused it; later sizes
			// would run on a damaged heap.
			ASSERT_EQ(fault, "") << c.name << " " << width << "x" << height;
		}
	}
	EXPECT_EQ(bnum_allocs(), allocations);
	DeleteFileW(test_support::widen(path).c_str());
}

INSTANTIATE_TEST_SUITE_P(Image, ImageSizes, testing::ValuesIn(size_cases),
			 [](const testing::TestParamInfo<size_case> &info) { return std::string(info.param.name); });

// The file from the field report: a 24 x 2 lossy WebP, decoded then freed.
TEST(ImageSizes, ReportedLossyWebpOfWidth24)
{
	static const char hex[] =
		"524946464800000057454250565038203c0000001003009d012a180002003e91389747a5a32221300800b01209401765d000"
		"10360000feeed3dffe0375f16d32fff7381ff7381ff7381fc73359800000";
	bytes file;
	// Two digits make one byte, so "3c" becomes 60. The loop ends at the string's terminator.
	for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
		file += (char)std::stoi(std::string(hex + i, 2), nullptr, 16);
	const std::string path = write_temp_image("reported-24x2.webp", file);
	gs_color_format format = GS_FMT_UNKNOWN;
	uint32_t cx = 0, cy = 0;
	gs_color_space space;
	uint8_t *block = gs_create_texture_file_data3(path.c_str(), GS_ALPHA_STRAIGHT, &format, &cx, &cy, &space);
	ASSERT_NE(block, nullptr);
	EXPECT_EQ(format, GS_FMT_BGRA);
	EXPECT_EQ(cx, 24u);
	EXPECT_EQ(cy, 2u);
	bfree(block);
	// Checked after the free, in the same order as in the size test above.
	EXPECT_EQ(heap_fault(), "");
	DeleteFileW(test_support::widen(path).c_str());
}

} // namespace
