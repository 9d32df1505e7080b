// The colour grade filter's table readers: half-float conversion, the .cube reader on files
// the test writes (good, malformed, truncated, oversized, bad domain), the tiled image
// rearrangement and the texel transform of the domain.

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "cube-lut.h"
#include "foundation/bmem.h"
#include "test-support.h"

namespace {

TEST(HalfFloat, RoundsToNearestEvenAndKeepsSpecialValues)
{
	const struct {
		float value;
		uint16_t half;
	} cases[] = {
		{0.0f, 0x0000},
		{-0.0f, 0x8000},
		{1.0f, 0x3C00},
		{-2.0f, 0xC000},
		{0.5f, 0x3800},
		{65504.0f, 0x7BFF},
		{65520.0f, 0x7C00},                 // halfway to the next: ties to even, infinity
		{1e9f, 0x7C00},                     // overflow
		{INFINITY, 0x7C00},
		{-INFINITY, 0xFC00},
		{NAN, 0x7FFF},
		{1.0f + 1.0f / 2048.0f, 0x3C00},    // exactly halfway: stays even
		{1.0f + 3.0f / 2048.0f, 0x3C02},    // halfway from odd: up to even
		{5.9604645e-8f, 0x0001},            // smallest subnormal
		{2.9802322e-8f, 0x0000},            // half of it: ties to even, 0
		{6.1035156e-5f, 0x0400},            // smallest normal
		{6.0975552e-5f, 0x03FF},            // largest subnormal
		{1e-30f, 0x0000},
	};
	for (const auto &c : cases)
		EXPECT_EQ(float_to_half(c.value), c.half) << c.value;
}

TEST(HalfFloat, SrgbCurve)
{
	EXPECT_FLOAT_EQ(srgb_to_linear(0.0f), 0.0f);
	EXPECT_FLOAT_EQ(srgb_to_linear(0.04045f), 0.04045f / 12.92f);
	EXPECT_NEAR(srgb_to_linear(0.5f), 0.2140411f, 1e-6f);
	EXPECT_NEAR(srgb_to_linear(1.0f), 1.0f, 1e-6f);
}

class CubeReader : public ::testing::Test {
protected:
	void SetUp() override { allocs_ = bnum_allocs(); }
	void TearDown() override
	{
		cube_lut_free(&lut);
		for (const std::string &p : files_)
			_wremove(test_support::widen(p).c_str());
		EXPECT_EQ(bnum_allocs(), allocs_);
	}

	std::string write(const std::string &name, const std::string &text)
	{
		const std::string path = test_support::temp_path(name);
		test_support::write_file_bytes(path, text);
		files_.push_back(path);
		return path;
	}

	// An identity table of n points per axis (3D) or n entries (1D), with a header.
	static std::string identity(uint32_t n, bool is_3d, const std::string &header = "")
	{
		std::string text = "TITLE \"identity\"\n# a comment\n\n" + header;
		text += std::string(is_3d ? "LUT_3D_SIZE " : "LUT_1D_SIZE ") + std::to_string(n) + "\n";
		const uint32_t entries = is_3d ? n * n * n : n;
		char row[96];
		for (uint32_t i = 0; i < entries; i++) {
			const uint32_t r = i % n, g = is_3d ? (i / n) % n : i, b = is_3d ? i / (n * n) : i;
			snprintf(row, sizeof(row), "%.6f %.6f %.6f\n", r / (double)(n - 1), g / (double)(n - 1),
				 b / (double)(n - 1));
			text += row;
		}
		return text;
	}

	test_support::LogCapture log;
	cube_lut lut = {};

private:
	long allocs_ = 0;
	std::vector<std::string> files_;
};

TEST_F(CubeReader, ReadsThreeDimensionalTableInFileOrder)
{
	ASSERT_TRUE(cube_lut_read(write("id3.cube", identity(5, true)).c_str(), &lut));
	EXPECT_TRUE(lut.is_3d);
	EXPECT_EQ(lut.width, 5u);
	EXPECT_EQ(lut.domain_min[2], 0.0f);
	EXPECT_EQ(lut.domain_max[2], 1.0f);
	// Entry (r=4, g=0, b=0) is the 5th: red varies fastest. Stored linear, alpha 1.
	const uint16_t *e = lut.data + 4 * 4;
	EXPECT_EQ(e[0], 0x3C00);
	EXPECT_EQ(e[1], 0x0000);
	EXPECT_EQ(e[3], 0x3C00);
	const uint16_t *mid = lut.data + (2 + 2 * 5 + 2 * 25) * 4; // 0.5 each
	EXPECT_EQ(mid[0], float_to_half(srgb_to_linear(0.5f)));
	EXPECT_EQ(log.count(LOG_WARNING), 0);
}

TEST_F(CubeReader, OneDimensionalSizeWinsAndDomainIsRead)
{
	const std::string both = "LUT_3D_SIZE 2\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 0.5\n";
	ASSERT_TRUE(cube_lut_read(write("both.cube", identity(4, false, both)).c_str(), &lut));
	EXPECT_FALSE(lut.is_3d);
	EXPECT_EQ(lut.width, 4u);
	EXPECT_EQ(lut.domain_max[2], 0.5f);
}

// Bad input gives no table, a warning naming the file (or the domain), and loses nothing.
TEST_F(CubeReader, RefusesBadFilesWithAWarning)
{
	std::string truncated = identity(3, true);
	truncated.resize(truncated.size() / 2);
	truncated.resize(truncated.rfind('\n') + 1);
	const struct {
		const char *name;
		std::string text;
		const char *warning;
	} cases[] = {
		{"domain.cube", "DOMAIN_MAX 1 1 0\n" + identity(2, true), "Invalid CUBE LUT domain: [0.000000, 1.000000], [0.000000, 1.000000], [0.000000, 0.000000]"},
		{"norows.cube", "LUT_3D_SIZE 2\nTITLE \"x\"\n", "no table rows"},
		{"nosize.cube", "0 0 0\n1 1 1\n", "no LUT_1D_SIZE or LUT_3D_SIZE"},
		{"zero.cube", "LUT_3D_SIZE 0\n0 0 0\n", "refusing LUT_3D_SIZE 0"},
		{"zero1d.cube", "LUT_1D_SIZE 0\n0 0 0\n", "refusing LUT_1D_SIZE 0"},
		{"huge.cube", "LUT_3D_SIZE 813\n0 0 0\n", "refusing LUT_3D_SIZE 813"},
		{"wrapping.cube", "LUT_3D_SIZE 2097152\n0 0 0\n", "refusing LUT_3D_SIZE 2097152"},
		{"truncated.cube", truncated, "file ends after"},
		{"words.cube", "LUT_3D_SIZE 2\nred green blue\n", "no table rows"},
	};
	for (const auto &c : cases) {
		const std::string path = write(c.name, c.text);
		EXPECT_FALSE(cube_lut_read(path.c_str(), &lut)) << c.name;
		EXPECT_EQ(lut.data, nullptr) << c.name;
		EXPECT_TRUE(log.contains(LOG_WARNING, c.warning)) << c.name;
		if (std::string(c.warning).find("domain") == std::string::npos) {
			EXPECT_TRUE(log.contains(LOG_WARNING, c.name)) << c.name << ": the warning names the file";
		}
	}
	EXPECT_FALSE(cube_lut_read(test_support::temp_path("missing.cube").c_str(), &lut));
}

// 812 points per axis is the largest table whose byte count fits in 32 bits; a file that
// claims it but holds two rows is refused as truncated without reserving the whole table.
TEST_F(CubeReader, LargestAcceptedSizeStillNeedsItsRows)
{
	EXPECT_FALSE(cube_lut_read(write("big.cube", "LUT_3D_SIZE 812\n0 0 0\n1 1 1\n").c_str(), &lut));
	EXPECT_TRUE(log.contains(LOG_WARNING, "file ends after 2 of 535387328 entries"));
	EXPECT_FALSE(log.contains(LOG_WARNING, "refusing"));
}

TEST(ClutImage, TiledImagesBecomeVolumesOtherSizesDoNot)
{
	const struct {
		uint32_t width, height;
		bool loads;
	} cases[] = {{512, 512, true}, {4096, 64, true}, {64, 4096, true}, {512, 256, false}, {520, 504, false}};
	for (const auto &c : cases) {
		std::vector<uint32_t> pixels((size_t)c.width * c.height);
		for (uint32_t y = 0; y < c.height; y++)
			for (uint32_t x = 0; x < c.width; x++)
				pixels[(size_t)y * c.width + x] = (y << 16) | x;
		uint8_t *volume = clut_image_to_volume(GS_FMT_RGBA, c.width, c.height,
						       reinterpret_cast<const uint8_t *>(pixels.data()));
		EXPECT_EQ(volume != nullptr, c.loads) << c.width << "x" << c.height;
		if (!volume)
			continue;
		// Slice z is the tile at column z mod cols, row z div cols.
		const uint32_t cols = c.width / 64;
		const uint32_t *v = reinterpret_cast<const uint32_t *>(volume);
		for (uint32_t z : {0u, 9u, 63u}) {
			const uint32_t x = (z % cols) * 64 + 5, y = (z / cols) * 64 + 7;
			EXPECT_EQ(v[(size_t)z * 4096 + 7 * 64 + 5], (y << 16) | x) << "slice " << z;
		}
		bfree(volume);
	}
	EXPECT_EQ(clut_image_bytes_per_pixel(GS_FMT_DXT1), 0u);
	EXPECT_EQ(clut_image_bytes_per_pixel(GS_FMT_R16F), 2u);
	EXPECT_EQ(clut_image_bytes_per_pixel(GS_FMT_R32F), 4u);
	EXPECT_EQ(clut_image_bytes_per_pixel(GS_FMT_RGBA32F), 16u);
}

TEST(ClutImage, DomainTransformCentresTexels)
{
	const float min[3] = {0, 0, 0}, max[3] = {1, 1, 0.5f};
	float scale[3], offset[3];
	clut_domain_transform(min, max, 33, scale, offset);
	EXPECT_FLOAT_EQ(scale[0], 32.0f / 33.0f);
	EXPECT_FLOAT_EQ(offset[0], 0.5f / 33.0f);
	EXPECT_FLOAT_EQ(scale[2], 64.0f / 33.0f);
}

} // namespace
