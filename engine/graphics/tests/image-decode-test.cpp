// Still-image decoding through the project's FFmpeg (and WIC for JPEG XR) under Wine:
// formats, alpha modes, EXIF orientations, damaged files.

#include <gtest/gtest.h>

#include <objbase.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/images/image-test-files.h"
#include "foundation/base.h"
#include "foundation/bmem.h"
#include "graphics/image-file.h"
#include "test-support.h"

namespace {

using image_writers::bytes;
using image_writers::rgba;

// Owns the block the decoder returns and frees it on destruction, so pass it by pointer or
// reference: a copy would free the same block twice. The space starts at a value no test here
// expects, which lets a later check for GS_CSPACE_SRGB prove that the decoder wrote it.
struct decoded {
	uint8_t *pixels = nullptr;
	gs_color_format format = GS_FMT_UNKNOWN;
	uint32_t cx = 0, cy = 0;
	gs_color_space space = GS_CSPACE_SRGB_HALF;

	~decoded() { bfree(pixels); }
	// Pixel (x, y) as R, G, B, A whatever the byte order of the format.
	rgba at(uint32_t x, uint32_t y) const
	{
		// Rows are packed with no padding, four bytes to a pixel. In a picture 3 wide, pixel (2,
		// 1) starts at byte (1 * 3 + 2) * 4 = 20. The cast makes the product size_t before it can
		// overflow 32 bits.
		const uint8_t *p = pixels + ((size_t)y * cx + x) * 4;
		if (format == GS_FMT_RGBA)
			return {p[0], p[1], p[2], p[3]};
		// Any format other than RGBA is read as blue first. BGRX has no alpha in its fourth byte,
		// so 255 is reported in its place.
		return {p[2], p[1], p[0], format == GS_FMT_BGRX ? (uint8_t)255 : p[3]};
	}
};

// Fills every field of out from one call. A block already held there is overwritten without being
// freed, so use a fresh record for each decode.
void decode3(const std::string &path, gs_alpha_mode mode, decoded *out)
{
	out->pixels = gs_create_texture_file_data3(path.c_str(), mode, &out->format, &out->cx, &out->cy, &out->space);
}

// A picture (up to 8 × 8) whose pixels all differ, with an alpha ramp unless opaque.
std::vector<rgba> test_pattern(uint32_t width, uint32_t height, bool opaque)
{
	// The 8 × 8 limit keeps each formula within a byte. Pixel (7, 7) gives 220, 230, 60 and alpha
	// 255 - 63 * 4 = 3; a 65th pixel would take the alpha below zero and wrap it.
	std::vector<rgba> pixels;
	for (uint32_t y = 0; y < height; y++)
		for (uint32_t x = 0; x < width; x++)
			pixels.push_back({(uint8_t)(x * 30 + 10), (uint8_t)(y * 30 + 20), (uint8_t)(200 - x * 10 - y * 10),
					  opaque ? (uint8_t)255 : (uint8_t)(255 - (x + y * width) * 4)});
	return pixels;
}

// Tests compare these strings rather than single channels, so a failure prints all four values at
// once. to_string promotes the bytes to int and therefore gives numbers, not characters.
std::string describe(const rgba &p)
{
	return std::to_string(p.r) + "," + std::to_string(p.g) + "," + std::to_string(p.b) + "," + std::to_string(p.a);
}

// The caller must first assert the decoded size, because expected is indexed with d.cx and d.cy. A
// failed ASSERT leaves this helper at the first bad pixel but does not stop the calling test.
void expect_pixels_near(const decoded &d, const std::vector<rgba> &expected, int tolerance)
{
	for (uint32_t y = 0; y < d.cy; y++) {
		for (uint32_t x = 0; x < d.cx; x++) {
			const rgba got = d.at(x, y), want = expected[y * d.cx + x];
			// Bytes promote to int before the subtraction, so a negative difference reaches abs
			// intact. The tolerance covers colour only; alpha has to match exactly.
			const bool within = abs(got.r - want.r) <= tolerance && abs(got.g - want.g) <= tolerance &&
					  abs(got.b - want.b) <= tolerance && got.a == want.a;
			ASSERT_TRUE(within) << "pixel " << x << "," << y << ": " << describe(got) << " vs " << describe(want);
		}
	}
}

// --- formats ----------------------------------------------------------------------------

struct format_case {
	const char *name;
	const char *extension;
	std::function<bytes(uint32_t, uint32_t, const std::vector<rgba> &)> write;
	// When false, the test pattern is made opaque: alpha is compared exactly, and a format that
	// drops it could not give the ramp back.
	bool keeps_alpha;
	gs_color_format format;
	// Largest accepted difference per colour channel. Zero for the lossless formats, a few levels
	// for JPEG, whose colour conversion and quantisation round.
	int tolerance;
};

// Each channel takes one of two values, alternating by column, by row or by their sum, with half
// alpha in the first column. Pixel (0, 0) is 10,30,60,128 and pixel (1, 0) is 250,30,180,255.
std::vector<rgba> two_values_per_channel(uint32_t width, uint32_t height)
{
	std::vector<rgba> pixels;
	for (uint32_t y = 0; y < height; y++)
		for (uint32_t x = 0; x < width; x++)
			pixels.push_back({(uint8_t)(x & 1 ? 250 : 10), (uint8_t)(y & 1 ? 200 : 30),
					  (uint8_t)((x + y) & 1 ? 180 : 60), (uint8_t)(x == 0 ? 128 : 255)});
	return pixels;
}

// Each row pairs a writer with the pixel format the decoder must report. The RGBA PNG is expected
// to stay in RGBA order, while the other rows come back as BGRA. Lambdas adapt the writers that
// take further arguments.
const format_case format_cases[] = {
	{"PngRgba", ".png", [](uint32_t w, uint32_t h, const std::vector<rgba> &p) { return image_writers::png_rgba(w, h, p); },
	 true, GS_FMT_RGBA, 0},
	{"Bmp24", ".bmp", image_writers::bmp24, false, GS_FMT_BGRA, 0},
	{"Tga32", ".tga", image_writers::tga32, true, GS_FMT_BGRA, 0},
	{"Tiff", ".tiff", image_writers::tiff_rgb, false, GS_FMT_BGRA, 0},
	{"WebpLossless", ".webp", image_writers::webp_lossless, true, GS_FMT_BGRA, 0},
	{"JpegColour", ".jpg",
	 [](uint32_t w, uint32_t h, const std::vector<rgba> &p) { return image_writers::jpeg(w, h, p, true, 1); }, false,
	 GS_FMT_BGRA, 4},
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as raw bytes.
void PrintTo(const format_case &c, std::ostream *os)
{
	*os << c.name;
}

class ImageFormat : public testing::TestWithParam<format_case> {};

// Writes a known picture in the format of the case, decodes it with straight alpha so that no
// colour is multiplied, and compares format, size and pixels with what went in.
TEST_P(ImageFormat, DecodesPixelsInItsFormat)
{
	const format_case &c = GetParam();
	const uint32_t width = 8, height = 8;
	// The extension is a char pointer, so one side has to be a std::string for the text to be
	// compared and not the addresses.
	std::vector<rgba> pixels = c.extension == std::string(".webp") ? two_values_per_channel(width, height)
								     : test_pattern(width, height, !c.keeps_alpha);
	// The JPEG block is smoothed by its quantisation: one flat colour per block instead.
	if (c.extension == std::string(".jpg"))
		for (rgba &p : pixels)
			p = {200, 120, 40, 255};
	// Encoding comes after the JPEG replacement above, so the file and the expected pixels are
	// made from the same picture.
	const bytes file = c.write(width, height, pixels);
	ASSERT_FALSE(file.empty());
	const std::string path = write_temp_image(std::string(c.name) + c.extension, file);

	decoded d;
	decode3(path, GS_ALPHA_STRAIGHT, &d);
	ASSERT_NE(d.pixels, nullptr);
	EXPECT_EQ(d.format, c.format);
	EXPECT_EQ(d.space, GS_CSPACE_SRGB);
	ASSERT_EQ(d.cx, width);
	ASSERT_EQ(d.cy, height);
	expect_pixels_near(d, pixels, c.tolerance);
	// Not reached when an ASSERT in this body fails; the file then stays in the temporary folder
	// and can be looked at.
	DeleteFileW(test_support::widen(path).c_str());
}

// The case name becomes the test's suffix. GoogleTest accepts just letters, digits and underscores
// there and needs the names to be unique.
INSTANTIATE_TEST_SUITE_P(Image, ImageFormat, testing::ValuesIn(format_cases),
			 [](const testing::TestParamInfo<format_case> &info) { return std::string(info.param.name); });

TEST(ImageDecode, SixteenBitRgbaPngBecomesEightBitRgba)
{
	// Channels 0xFFFF, 0x8080, 0x0000 with alpha 0x8080 (128.5 / 255 of full).
	std::vector<bytes> rows(2, bytes("\xFF\xFF\x80\x80\x00\x00\x80\x80\x12\x34\xAB\xCD\xFF\xFF\xFF\xFF", 16));
	// Colour type 6 at 16 bits is RGBA with two big-endian bytes per sample, so a row of two
	// pixels takes 16 bytes. The rows are built with an explicit length because the literal
	// contains zero bytes, which would otherwise end it.
	const std::string path = write_temp_image("rgba16.png", image_writers::png(2, 2, 6, 16, rows));

	decoded straight, premultiplied;
	decode3(path, GS_ALPHA_STRAIGHT, &straight);
	decode3(path, GS_ALPHA_PREMULTIPLY, &premultiplied);
	ASSERT_NE(straight.pixels, nullptr);
	ASSERT_NE(premultiplied.pixels, nullptr);
	EXPECT_EQ(straight.format, GS_FMT_RGBA);
	// Going from 16 to 8 bits divides by 257: 0x8080 is 32896, which gives 128. In the second
	// pixel 0x1234 gives 18 and 0xABCD gives 171.
	EXPECT_EQ(describe(straight.at(0, 0)), "255,128,0,128");
	EXPECT_EQ(describe(straight.at(1, 1)), "18,171,255,255");
	// Each colour is scaled by alpha / 255: 255 * 128 / 255 = 128, and 128 * 128 / 255 = 64.25,
	// stored as 64. The neighbour with full alpha must not change.
	EXPECT_EQ(describe(premultiplied.at(0, 0)), "128,64,0,128");
	EXPECT_EQ(describe(premultiplied.at(1, 0)), "18,171,255,255");
}

TEST(ImageDecode, PaletteAndGreyPngsComeBackAsBgra)
{
	// Three RGB entries: red, green, blue. The length is passed because the zero bytes would cut
	// the string short.
	const bytes palette("\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF", 9);
	const std::string palette_path =
		write_temp_image("palette.png", image_writers::png(3, 1, 3, 8, {bytes("\x00\x01\x02", 3)}, palette));
	// Colour type 0 is greyscale: one byte per pixel, here black and white.
	const std::string grey_path = write_temp_image("grey.png", image_writers::png(2, 1, 0, 8, {bytes("\x00\xFF", 2)}));

	decoded pal, grey;
	decode3(palette_path, GS_ALPHA_STRAIGHT, &pal);
	decode3(grey_path, GS_ALPHA_STRAIGHT, &grey);
	ASSERT_NE(pal.pixels, nullptr);
	ASSERT_NE(grey.pixels, nullptr);
	// The file stores its palette as RGB, but the decoder hands back BGRA. The strings below still
	// read red first because at() undoes the byte order.
	EXPECT_EQ(pal.format, GS_FMT_BGRA);
	EXPECT_EQ(describe(pal.at(0, 0)), "255,0,0,255");
	EXPECT_EQ(describe(pal.at(1, 0)), "0,255,0,255");
	EXPECT_EQ(describe(pal.at(2, 0)), "0,0,255,255");
	EXPECT_EQ(grey.format, GS_FMT_BGRA);
	EXPECT_EQ(grey.at(0, 0).r, 0);
	EXPECT_EQ(grey.at(1, 0).r, 255);
}

// --- alpha modes ------------------------------------------------------------------------

struct alpha_case {
	const char *name;
	gs_alpha_mode mode;
	uint8_t colour; // of 255 at alpha 128
	// Red of the second pixel, which is 200 at alpha 0: straight mode keeps it, premultiplying
	// turns it into 0.
	uint8_t zero_alpha_colour;
};

void PrintTo(const alpha_case &c, std::ostream *os)
{
	*os << c.name;
}

class ImageAlpha : public testing::TestWithParam<alpha_case> {};

// The first pixel is white at alpha 128 and shows the scaling; the second is coloured but fully
// transparent and shows whether hidden colour survives.
TEST_P(ImageAlpha, RgbaPngColourAtHalfAlpha)
{
	const alpha_case &c = GetParam();
	const std::string path = write_temp_image(std::string("alpha-") + c.name + ".png",
					    image_writers::png_rgba(2, 1, {{255, 255, 255, 128}, {200, 100, 50, 0}}));
	decoded d;
	decode3(path, c.mode, &d);
	ASSERT_NE(d.pixels, nullptr);
	EXPECT_EQ(d.format, GS_FMT_RGBA);
	// The bytes are read directly, without at(): the expected format is RGBA, so 0 to 3 are the
	// first pixel and 4 to 7 the second.
	EXPECT_EQ(d.pixels[0], c.colour);
	EXPECT_EQ(d.pixels[1], c.colour);
	EXPECT_EQ(d.pixels[2], c.colour);
	EXPECT_EQ(d.pixels[3], 128);
	EXPECT_EQ(d.pixels[4], c.zero_alpha_colour);
	EXPECT_EQ(d.pixels[7], 0);
}

// White at alpha 128 stays 255 when straight and becomes 255 * 128 / 255 = 128 when multiplied as
// stored. The sRGB mode multiplies in linear light: 1.0 * 0.502 encoded back to sRGB is about
// 0.737, or 188 of 255.
INSTANTIATE_TEST_SUITE_P(Image, ImageAlpha,
			 testing::Values(alpha_case{"Straight", GS_ALPHA_STRAIGHT, 255, 200},
					 alpha_case{"Premultiply", GS_ALPHA_PREMULTIPLY, 128, 0},
					 alpha_case{"PremultiplySrgb", GS_ALPHA_PREMULTIPLY_SRGB, 188, 0}),
			 [](const testing::TestParamInfo<alpha_case> &info) { return std::string(info.param.name); });

// --- EXIF orientation -------------------------------------------------------------------

// Where pixel (x, y) of a w × h picture goes under each EXIF orientation.
void oriented_position(int orientation, uint32_t w, uint32_t h, uint32_t x, uint32_t y, uint32_t *dx, uint32_t *dy)
{
	// Orientations 5 to 8 swap the sides, so dx then runs up to h - 1 and dy up to w - 1. For 6
	// and a 24 × 16 picture, (0, 0) goes to (15, 0) and (0, 15) to (0, 0). The default case covers
	// 1, where nothing moves.
	switch (orientation) {
	case 2: *dx = w - 1 - x; *dy = y; break;
	case 3: *dx = w - 1 - x; *dy = h - 1 - y; break;
	case 4: *dx = x; *dy = h - 1 - y; break;
	case 5: *dx = y; *dy = x; break;
	case 6: *dx = h - 1 - y; *dy = x; break;
	case 7: *dx = h - 1 - y; *dy = w - 1 - x; break;
	case 8: *dx = y; *dy = w - 1 - x; break;
	default: *dx = x; *dy = y; break;
	}
}

// 24 × 16 grey JPEG of six flat 8 × 8 blocks, each its own level.
std::vector<rgba> block_pattern()
{
	// One level per block, picked by y / 8 and x / 8: pixel (23, 15) reads levels[1][2], which is
	// 240. The blocks line up with JPEG's own 8 × 8 grid, so no edge falls inside a coded block
	// and the levels survive compression closely.
	static const uint8_t levels[2][3] = {{16, 64, 112}, {160, 208, 240}};
	std::vector<rgba> pixels;
	for (uint32_t y = 0; y < 16; y++)
		for (uint32_t x = 0; x < 24; x++) {
			const uint8_t v = levels[y / 8][x / 8];
			pixels.push_back({v, v, v, 255});
		}
	return pixels;
}

class ImageOrientation : public testing::TestWithParam<int> {};

// Encodes the same picture with and without an orientation and compares the two decoded results.
// Both went through the same JPEG loss, so the pixels can be required to match exactly.
TEST_P(ImageOrientation, JpegExifOrientationMovesEveryPixel)
{
	const int orientation = GetParam();
	const std::vector<rgba> pixels = block_pattern();
	const std::string plain_path = write_temp_image("plain.jpg", image_writers::jpeg(24, 16, pixels, false, 1));
	const std::string path = write_temp_image("oriented-" + std::to_string(orientation) + ".jpg",
					    image_writers::jpeg(24, 16, pixels, false, 1, orientation));

	decoded plain, oriented;
	decode3(plain_path, GS_ALPHA_STRAIGHT, &plain);
	decode3(path, GS_ALPHA_STRAIGHT, &oriented);
	ASSERT_NE(plain.pixels, nullptr);
	ASSERT_NE(oriented.pixels, nullptr);
	ASSERT_EQ(plain.cx, 24u);
	ASSERT_EQ(plain.cy, 16u);
	// Orientations 5 to 8 turn 24 × 16 into 16 × 24. The sizes are asserted before the loop
	// because they bound the indexes used in it.
	const bool transposed = orientation >= 5;
	ASSERT_EQ(oriented.cx, transposed ? 16u : 24u);
	ASSERT_EQ(oriented.cy, transposed ? 24u : 16u);
	EXPECT_EQ(oriented.format, plain.format);

	// Each four-byte pixel is compared as one integer, which also covers alpha. This relies on
	// both pictures having the same format.
	const uint32_t *src = (const uint32_t *)plain.pixels;
	const uint32_t *dst = (const uint32_t *)oriented.pixels;
	for (uint32_t y = 0; y < 16; y++) {
		for (uint32_t x = 0; x < 24; x++) {
			uint32_t dx, dy;
			oriented_position(orientation, 24, 16, x, y, &dx, &dy);
			ASSERT_EQ(dst[dy * oriented.cx + dx], src[y * 24 + x]) << "pixel " << x << "," << y;
		}
	}
	// The blocks keep their levels (the decoder is not just copying garbage around).
	EXPECT_NEAR(plain.at(0, 0).r, 16, 3);
	// The opposite corner, in the block of level 240. Two different levels rule out a decoder that
	// returns one flat colour.
	EXPECT_NEAR(plain.at(23, 15).r, 240, 3);
}

// The end of Range is exclusive, so this runs orientations 1 to 8.
INSTANTIATE_TEST_SUITE_P(Image, ImageOrientation, testing::Range(1, 9));

// Uses fixed corners instead of oriented_position, so a mistake in that helper could not hide the
// same mistake in the decoder.
TEST(ImageDecode, OrientationSixPutsTheFirstColumnBottomUpInTheFirstRow)
{
	const std::vector<rgba> pixels = block_pattern();
	const std::string path = write_temp_image("orientation6.jpg", image_writers::jpeg(24, 16, pixels, false, 1, 6));
	decoded d;
	decode3(path, GS_ALPHA_STRAIGHT, &d);
	ASSERT_NE(d.pixels, nullptr);
	ASSERT_EQ(d.cx, 16u);
	EXPECT_NEAR(d.at(0, 0).r, 160, 3);  // bottom-left block
	EXPECT_NEAR(d.at(15, 0).r, 16, 3);  // top-left block
	EXPECT_NEAR(d.at(0, 23).r, 240, 3); // bottom-right block
}

// --- bad input --------------------------------------------------------------------------

bytes damaged_png()
{
	bytes png = image_writers::png_rgba(4, 4, std::vector<rgba>(16, rgba{1, 2, 3, 4}));
	// Overwrite the zlib stream inside IDAT (after its length and type) with garbage.
	const size_t idat = png.find("IDAT");
	// idat is the position of the chunk's type, so the data begins four bytes later. The signature
	// and header before it stay intact, so the file still opens as a PNG; 0xEE is no valid zlib
	// header, so decoding fails.
	for (size_t i = idat + 4; i < idat + 4 + 20; i++)
		png[i] = (char)0xEE;
	return png;
}

struct bad_file_case {
	const char *name;
	const char *file_name;
	// A function rather than ready bytes, so that the file is built when its test runs and not
	// during static initialisation.
	std::function<bytes()> data;
};

// Each file breaks at a different stage. The 40 bytes kept of the truncated PNG are the 8-byte
// signature, the 25-byte IHDR chunk and 7 bytes of the chunk after it, so no pixel data remains.
const bad_file_case bad_file_cases[] = {
	{"DamagedPng", "damaged.png", damaged_png},
	{"TruncatedPng", "truncated.png",
	 [] { return image_writers::png_rgba(4, 4, std::vector<rgba>(16, rgba{1, 2, 3, 4})).substr(0, 40); }},
	{"EmptyFile", "empty.png", [] { return bytes(); }},
	{"NotAnImage", "text.png", [] { return bytes("just some words, no picture at all\n"); }},
	{"PngOfWidthZero", "zero.png",
	 [] {
		 bytes png = image_writers::png(1, 1, 6, 8, {bytes(4, '\x7F')});
		 // The width follows the 8-byte signature and the 4-byte length and 4-byte type of IHDR,
		 // hence offsets 16 to 19.
		 png[16] = png[17] = png[18] = png[19] = 0; // IHDR width
		 return png;
	 }},
};

void PrintTo(const bad_file_case &c, std::ostream *os)
{
	*os << c.name;
}

class ImageBadFile : public testing::TestWithParam<bad_file_case> {};

TEST_P(ImageBadFile, FailsWithWarningsAndLeavesOutputsUntouched)
{
	const bad_file_case &c = GetParam();
	const std::string path = write_temp_image(c.file_name, c.data());
	// Counted after the file is written, so the comparison below covers the decode alone and shows
	// that the failing path released what it allocated.
	const long allocations = bnum_allocs();

	// Values no decode would produce: any write to an output before the failure would show up in
	// the checks below.
	gs_color_format format = (gs_color_format)77;
	uint32_t cx = 1234, cy = 5678;
	gs_color_space space = (gs_color_space)99;
	test_support::LogCapture log;
	uint8_t *pixels = gs_create_texture_file_data3(path.c_str(), GS_ALPHA_PREMULTIPLY, &format, &cx, &cy, &space);

	EXPECT_EQ(pixels, nullptr);
	EXPECT_EQ(format, (gs_color_format)77);
	EXPECT_EQ(cx, 1234u);
	EXPECT_EQ(cy, 5678u);
	EXPECT_EQ(space, (gs_color_space)99);
	EXPECT_EQ(bnum_allocs(), allocations);
	const auto lines = log.snapshot();
	// Has to stop the test when it fails, since the checks below index the last two lines. FFmpeg
	// is tried first and WIC second, which gives the order of the two warnings.
	ASSERT_GE(lines.size(), 2u);
	EXPECT_EQ(lines.back().first, LOG_WARNING);
	EXPECT_EQ(lines.back().second, "WIC: Only handle JXR for WIC images for now");
	// The line before it is the FFmpeg path's, naming the file.
	EXPECT_EQ(lines[lines.size() - 2].first, LOG_WARNING);
	EXPECT_NE(lines[lines.size() - 2].second.find(path), std::string::npos) << lines[lines.size() - 2].second;
}

INSTANTIATE_TEST_SUITE_P(Image, ImageBadFile, testing::ValuesIn(bad_file_cases),
			 [](const testing::TestParamInfo<bad_file_case> &info) { return std::string(info.param.name); });

TEST(ImageDecode, DamagedPngNamesTheDecodeStep)
{
	const std::string path = write_temp_image("damaged-step.png", damaged_png());
	test_support::LogCapture log;
	// Left unset on purpose of the call: they receive outputs and nothing reads them after the
	// failure.
	gs_color_format format;
	uint32_t cx, cy;
	EXPECT_EQ(gs_create_texture_file_data(path.c_str(), &format, &cx, &cy), nullptr);
	// The text stops at the colon so that the test does not depend on the wording of the reason
	// that follows.
	EXPECT_TRUE(log.contains(LOG_WARNING, "Failed to decode frame for '" + path + "': "));
	// The first form never tries WIC.
	EXPECT_FALSE(log.contains("WIC"));
}

TEST(ImageDecode, MissingFileAndEmptyPaths)
{
	gs_color_format format = GS_FMT_UNKNOWN;
	uint32_t cx = 0, cy = 0;
	test_support::LogCapture log;
	// temp_path is used just to form a name here; nothing is written to it.
	const std::string missing = test_support::temp_path("does-not-exist.png");
	EXPECT_EQ(gs_create_texture_file_data(missing.c_str(), &format, &cx, &cy), nullptr);
	EXPECT_TRUE(log.contains(LOG_WARNING, "Failed to open file '" + missing + "': "));
	EXPECT_EQ(gs_create_texture_file_data("", &format, &cx, &cy), nullptr);
	EXPECT_EQ(gs_create_texture_file_data(nullptr, &format, &cx, &cy), nullptr);
	EXPECT_EQ(gs_create_texture_file_data2(nullptr, GS_ALPHA_STRAIGHT, &format, &cx, &cy), nullptr);
	EXPECT_EQ(cx, 0u);
}

TEST(ImageDecode, JpegXrThatFfmpegCannotOpenGoesToWic)
{
	// WIC is built on COM, which must be initialised on this thread first. SUCCEEDED also accepts
	// S_FALSE, returned when COM was already initialised; either way one CoUninitialize has to
	// follow, and no later ASSERT can skip it.
	ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
	// The upper-case extension also shows that the JXR check ignores case. The bytes after the
	// first four are plain text, so WIC gets the file but cannot decode it.
	const std::string path = write_temp_image("hdr.JXR", bytes("II\xBC\x01 not really a JPEG XR file", 30));
	test_support::LogCapture log;
	gs_color_format format = GS_FMT_UNKNOWN;
	uint32_t cx = 0, cy = 0;
	gs_color_space space = GS_CSPACE_SRGB;
	uint8_t *pixels = gs_create_texture_file_data3(path.c_str(), GS_ALPHA_STRAIGHT, &format, &cx, &cy, &space);
	EXPECT_EQ(pixels, nullptr);
	EXPECT_FALSE(log.contains("WIC: Only handle JXR"));
	EXPECT_TRUE(log.contains(LOG_WARNING, "WIC: ")) << "the WIC path was not tried";
	EXPECT_EQ(cx, 0u);
	CoUninitialize();
}

// --- PQ and half floats -----------------------------------------------------------------

float half_to_float(uint16_t h)
{
	// Five exponent bits and ten mantissa bits. Exponent 0 marks subnormals in units of 2^-24;
	// otherwise the hidden bit 0x400 is added. 0x57D0 has exponent 21 and mantissa 976, so its
	// value is (1024 + 976) * 2^-4 = 125.
	const int exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
	float value;
	if (exponent == 0)
		value = ldexpf((float)mantissa, -24);
	else if (exponent == 31)
		value = mantissa ? NAN : INFINITY;
	else
		value = ldexpf((float)(mantissa | 0x400), exponent - 25);
	return h & 0x8000 ? -value : value;
}

TEST(ImageHalfFloat, RoundsToNearestEvenAndSaturatesToInfinity)
{
	// The expected results are bit patterns, which tells -0 from 0. 65504 is the largest finite
	// half; 65505 must already be infinity although it lies nearer to 65504 than to 65536. In the
	// last row 1023.5 units tie between 1023 and 1024, and the even one is the smallest normal.
	const struct {
		float value;
		uint16_t bits;
	} cases[] = {
		{0.0f, 0x0000},
		{-0.0f, 0x8000},
		{1.0f, 0x3C00},
		{-2.0f, 0xC000},
		{125.0f, 0x57D0},
		{65504.0f, 0x7BFF},
		{65505.0f, 0x7C00},
		{-1e9f, 0xFC00},
		{INFINITY, 0x7C00},
		{ldexpf(1.0f, -14), 0x0400},        // smallest normal
		{ldexpf(1.0f, -24), 0x0001},        // smallest subnormal
		{ldexpf(1.0f, -25), 0x0000},        // half of it: tie to even 0
		{ldexpf(3.0f, -25), 0x0002},        // 1.5 units: tie to even 2
		{1.0f + ldexpf(1.0f, -11), 0x3C00}, // tie between 1 and the next: even
		{1.0f + ldexpf(3.0f, -11), 0x3C02}, // tie between odd and even: even
		{1.0f + ldexpf(1.0f, -10) * 0.75f, 0x3C01},
		{ldexpf(1023.5f, -24), 0x0400},     // subnormal rounding into the normals
	};
	for (const auto &c : cases)
		EXPECT_EQ(gs_float_to_half(c.value), c.bits) << c.value;
	// An exponent of all ones with a nonzero mantissa, which keeps NaN distinct from infinity at
	// 0x7C00.
	EXPECT_EQ(gs_float_to_half(NAN), 0x7FFF);
}

TEST(ImageHalfFloat, PqFullCodeIs125InEveryColourChannel)
{
	uint16_t rgba[4];
	// Sets the thirty colour bits and leaves the top two clear, yet alpha must be 1.0 (0x3C00).
	// Full PQ is 10000 nits and scRGB puts 1.0 at 80 nits, hence 10000 / 80 = 125.
	gs_pq_bgr101010_to_rgba16f(0x3FFFFFFF, rgba);
	EXPECT_EQ(half_to_float(rgba[0]), 125.0f);
	EXPECT_EQ(half_to_float(rgba[1]), 125.0f);
	EXPECT_EQ(half_to_float(rgba[2]), 125.0f);
	EXPECT_EQ(rgba[3], 0x3C00);

	gs_pq_bgr101010_to_rgba16f(0, rgba);
	EXPECT_EQ(rgba[0], 0);
	EXPECT_EQ(rgba[1], 0);
	EXPECT_EQ(rgba[2], 0);
	EXPECT_EQ(rgba[3], 0x3C00);
}

TEST(ImageHalfFloat, PqChannelsGoThroughTheCurveAndThePrimaries)
{
	// Red only, at a PQ code of 520 (about 100 nits).
	const uint32_t code = 520;
	uint16_t rgba[4];
	// Red occupies bits 20 to 29, so green and blue are zero here.
	gs_pq_bgr101010_to_rgba16f(code << 20, rgba);
	// The PQ curve worked out independently in double precision. For code 520, e is about 0.9915
	// and linear about 0.01002, which is roughly 100 nits of 10000.
	const double e = pow(code / 1023.0, 1 / 78.84375);
	const double linear = pow(std::max(e - 0.8359375, 0.0) / (18.8515625 - 18.6875 * e), 6.277395);
	// With red alone, just the first column of the BT.2020 to BT.709 matrix matters. The factor
	// 125 moves to scRGB units and gives about 2.08 for red and -0.156 for green.
	const double expected[3] = {1.6604910 * linear * 125, -0.1245505 * linear * 125, -0.0181508 * linear * 125};
	// The tolerance is relative, 0.2 percent, which leaves room for the half float's rounding.
	// fabs is needed because two expected values are negative, and a negative tolerance could
	// never be met.
	for (int i = 0; i < 3; i++)
		EXPECT_NEAR(half_to_float(rgba[i]), expected[i], fabs(expected[i]) * 2e-3) << "channel " << i;
	EXPECT_NEAR(linear * 10000, 100, 5);
	EXPECT_LT(half_to_float(rgba[1]), 0.0f); // scRGB keeps out-of-gamut negatives
}

} // namespace
