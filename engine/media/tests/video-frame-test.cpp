/*
 * Checks how video frames are laid out, allocated and copied, how fourcc codes map to formats, and
 * how colour matrices are built. The layouts table holds the expected line sizes and plane heights
 * of one odd-sized frame; one test compares them with the format table, and another uses them to
 * predict where video_frame_init puts each plane. For the matrices, params and params_for gather
 * the results of a call in a matrix_result, and apply multiplies a code value triple by the matrix
 * to see which colour comes out. The tests keep no state from one to the next.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>
#include <vector>

#include "foundation/bmem.h"
#include "media/video-format-table.h"
#include "media/video-frame.h"

namespace {

// A line size of 0 means that the format has no such plane, and the allocation test relies on that
// to know which pointers must be null.
struct layout_case {
	enum video_format format;
	uint32_t lines[4];   // line sizes of a 1921 x 1081 frame
	uint32_t heights[4]; // plane heights of that frame
};

// Odd sizes, so that every half is seen rounding up.
constexpr uint32_t W = 1921, H = 1081, HW = 961, HH = 541;

// Entries left out of an initializer are zero, so a packed format names only its first plane.
// Halves round up: 1921 gives 961 and 1081 gives 541.
const layout_case layouts[] = {
	{VIDEO_FORMAT_NONE, {0}, {0}},
	{VIDEO_FORMAT_I420, {W, HW, HW, 0}, {H, HH, HH, 0}},
	{VIDEO_FORMAT_NV12, {W, W, 0, 0}, {H, HH, 0, 0}},
	{VIDEO_FORMAT_YVYU, {2 * W}, {H}},
	{VIDEO_FORMAT_YUY2, {2 * W}, {H}},
	{VIDEO_FORMAT_UYVY, {2 * W}, {H}},
	{VIDEO_FORMAT_RGBA, {4 * W}, {H}},
	{VIDEO_FORMAT_BGRA, {4 * W}, {H}},
	{VIDEO_FORMAT_BGRX, {4 * W}, {H}},
	{VIDEO_FORMAT_Y800, {W}, {H}},
	{VIDEO_FORMAT_I444, {W, W, W, 0}, {H, H, H, 0}},
	{VIDEO_FORMAT_BGR3, {3 * W}, {H}},
	{VIDEO_FORMAT_I422, {W, HW, HW, 0}, {H, H, H, 0}},
	{VIDEO_FORMAT_I40A, {W, HW, HW, W}, {H, HH, HH, H}},
	{VIDEO_FORMAT_I42A, {W, HW, HW, W}, {H, H, H, H}},
	{VIDEO_FORMAT_YUVA, {W, W, W, W}, {H, H, H, H}},
	{VIDEO_FORMAT_AYUV, {4 * W}, {H}},
	{VIDEO_FORMAT_I010, {2 * W, W, W, 0}, {H, HH, HH, 0}},
	{VIDEO_FORMAT_P010, {2 * W, 2 * W, 0, 0}, {H, HH, 0, 0}},
	{VIDEO_FORMAT_I210, {2 * W, W, W, 0}, {H, H, H, 0}},
	{VIDEO_FORMAT_I412, {2 * W, 2 * W, 2 * W, 0}, {H, H, H, 0}},
	{VIDEO_FORMAT_YA2L, {2 * W, 2 * W, 2 * W, 2 * W}, {H, H, H, H}},
	{VIDEO_FORMAT_P216, {2 * W, 2 * W, 0, 0}, {H, H, 0, 0}},
	{VIDEO_FORMAT_P416, {2 * W, 4 * W, 0, 0}, {H, H, 0, 0}},
	{VIDEO_FORMAT_V210, {5248}, {H}}, // 41 started groups of 48 pixels
	{VIDEO_FORMAT_R10L, {4 * W}, {H}},
};

// Rounds up to a multiple of 32: 32 stays 32 and 33 becomes 64.
size_t align32(size_t size)
{
	return (size + 31) / 32 * 32;
}

TEST(VideoFrame, EveryFormatHasItsLineSizesAndPlaneHeights)
{
	// A format added to the table without a row here stops the build.
	static_assert(sizeof(layouts) / sizeof(layouts[0]) == video_format_table::format_count, "one case per format");
	for (const layout_case &c : layouts) {
		SCOPED_TRACE(get_video_format_name(c.format));
		for (size_t p = 0; p < 4; p++) {
			EXPECT_EQ(video_format_table::line_size(c.format, W, p), c.lines[p]) << "plane " << p;
			EXPECT_EQ(video_format_table::plane_height(c.format, H, p), c.heights[p]) << "plane " << p;
		}
	}
	// A V210 group of 48 pixels takes 128 bytes: 1920 is exactly 40 groups, 5120 bytes, while 1280
	// starts a 27th group and needs 3456.
	EXPECT_EQ(video_format_table::line_size(VIDEO_FORMAT_V210, 1920, 0), 5120u);
	EXPECT_EQ(video_format_table::line_size(VIDEO_FORMAT_V210, 1280, 0), 3456u);
}

TEST(VideoFrame, InitPutsAlignedPlanesInOneAllocation)
{
	// align32 and the address check below have 32 written in, so they hold only for this
	// alignment.
	ASSERT_EQ(base_get_alignment(), 32);
	for (const layout_case &c : layouts) {
		// Without a format nothing is allocated, which would break the count below;
		// ZeroSizeOrUnknownFormatLeavesTheFrameEmpty covers that case.
		if (c.format == VIDEO_FORMAT_NONE)
			continue;
		SCOPED_TRACE(get_video_format_name(c.format));
		const long allocs = bnum_allocs();
		struct video_frame frame;
		// Filled with junk, so the null pointers and zero line sizes below prove that init writes
		// the unused planes too.
		memset(&frame, 0xCC, sizeof(frame));
		video_frame_init(&frame, c.format, W, H);
		EXPECT_EQ(bnum_allocs(), allocs + 1);

		size_t offset = 0;
		for (size_t p = 0; p < MAX_AV_PLANES; p++) {
			if (p >= 4 || !c.lines[p]) {
				EXPECT_EQ(frame.data[p], nullptr) << "plane " << p;
				EXPECT_EQ(frame.linesize[p], 0u) << "plane " << p;
				continue;
			}
			EXPECT_EQ(frame.linesize[p], c.lines[p]) << "plane " << p;
			// Each plane starts after the aligned sizes of those before it. NV12's luma is 1921 *
			// 1081 = 2076601 bytes, so its chroma begins at offset 2076608.
			EXPECT_EQ(frame.data[p], frame.data[0] + offset) << "plane " << p;
			EXPECT_EQ((uintptr_t)frame.data[p] % 32, 0u) << "plane " << p;
			offset += align32((size_t)c.lines[p] * c.heights[p]);
		}
		// Every byte of every plane is writable.
		for (size_t p = 0; p < 4 && c.lines[p]; p++)
			memset(frame.data[p], p + 1, (size_t)c.lines[p] * c.heights[p]);

		video_frame_free(&frame);
		// Freeing returns the count to where it began, and the frame must come back cleared, with
		// no pointer left to the freed block.
		EXPECT_EQ(bnum_allocs(), allocs);
		for (size_t p = 0; p < MAX_AV_PLANES; p++)
			EXPECT_TRUE(frame.data[p] == nullptr && frame.linesize[p] == 0);
	}
}

// A frame without pixels must not reach the allocator, which ends the process on a 0-byte request.
TEST(VideoFrame, ZeroSizeOrUnknownFormatLeavesTheFrameEmpty)
{
	const struct {
		// Kept as an int so that values outside the enumeration can be tried: 26 is the number of
		// rows in layouts, and -1 lies below the first format.
		int format;
		uint32_t width, height;
	} cases[] = {{VIDEO_FORMAT_NV12, 0, 720}, {VIDEO_FORMAT_NV12, 1280, 0}, {VIDEO_FORMAT_I420, 0, 0},
		     {VIDEO_FORMAT_NONE, 1280, 720}, {26, 1280, 720},		{-1, 1280, 720}};
	for (const auto &c : cases) {
		const long allocs = bnum_allocs();
		struct video_frame frame;
		memset(&frame, 0xCC, sizeof(frame));
		video_frame_init(&frame, (enum video_format)c.format, c.width, c.height);
		EXPECT_EQ(bnum_allocs(), allocs) << c.format << " " << c.width << "x" << c.height;
		for (size_t p = 0; p < MAX_AV_PLANES; p++)
			EXPECT_TRUE(frame.data[p] == nullptr && frame.linesize[p] == 0);
		// Freeing a frame that never got memory has to work as well.
		video_frame_free(&frame);
	}
	// A null frame must be accepted by both calls; getting past them is the whole check.
	video_frame_init(nullptr, VIDEO_FORMAT_NV12, 16, 16);
	video_frame_free(nullptr);
}

TEST(VideoFrame, CopyGoesRowByRowBetweenDifferentLineSizes)
{
	const uint32_t height = 4;
	// The destination has 16 spare bytes set to 0xEE behind its last row, to show a copy that runs
	// too far.
	std::vector<uint8_t> src_bytes(2048 * height), dst_bytes(1920 * height + 16, 0xEE);
	// 2048 * 7 is a multiple of 256, so i * 7 alone would give four identical rows. Adding the row
	// number makes them differ, and a copy from the wrong row shows.
	for (size_t i = 0; i < src_bytes.size(); i++)
		src_bytes[i] = (uint8_t)(i * 7 + i / 2048);

	struct video_frame src = {}, dst = {};
	src.data[0] = src_bytes.data();
	src.linesize[0] = 2048;
	dst.data[0] = dst_bytes.data();
	dst.linesize[0] = 1920;
	// The source rows are longer than the destination's, so only the shorter 1920 bytes of each
	// may be copied. One block copy would shift every row after the first by 128 bytes.
	video_frame_copy(&dst, &src, VIDEO_FORMAT_Y800, height);

	for (uint32_t row = 0; row < height; row++)
		EXPECT_EQ(memcmp(&dst_bytes[row * 1920], &src_bytes[row * 2048], 1920), 0) << "row " << row;
	EXPECT_EQ(dst_bytes[1920 * height], 0xEE); // nothing past the last row

	// Equal line sizes: every plane of the format, whole.
	struct video_frame a = {}, b = {};
	video_frame_init(&a, VIDEO_FORMAT_I420, 64, 10);
	video_frame_init(&b, VIDEO_FORMAT_I420, 64, 10);
	// The chroma planes of a 64x10 I420 frame are 32x5.
	const size_t sizes[3] = {64 * 10, 32 * 5, 32 * 5};
	for (size_t p = 0; p < 3; p++) {
		// Each plane gets its own value, 0x10 to 0x12, so swapped planes would be noticed.
		memset(a.data[p], 0x10 + (int)p, sizes[p]);
		memset(b.data[p], 0, sizes[p]);
	}
	video_frame_copy(&b, &a, VIDEO_FORMAT_I420, 10);
	for (size_t p = 0; p < 3; p++)
		EXPECT_EQ(memcmp(a.data[p], b.data[p], sizes[p]), 0) << "plane " << p;
	video_frame_free(&a);
	video_frame_free(&b);
}

uint32_t code(const char *text)
{
	// Takes the four characters in memory order, whatever the byte order of the machine. The text
	// must have at least four bytes; its terminator is not read.
	uint32_t value;
	memcpy(&value, text, 4);
	return value;
}

TEST(VideoFrame, FourccCodesNameThePackedFormats)
{
	// The match is case-sensitive, so "uyvy" is unknown although "UYVY" is listed, and the planar
	// codes NV12 and I420 give no format here.
	const struct {
		const char *code;
		enum video_format format;
	} cases[] = {
		{"UYVY", VIDEO_FORMAT_UYVY}, {"HDYC", VIDEO_FORMAT_UYVY}, {"UYNV", VIDEO_FORMAT_UYVY},
		{"UYNY", VIDEO_FORMAT_UYVY}, {"uyv1", VIDEO_FORMAT_UYVY}, {"2vuy", VIDEO_FORMAT_UYVY},
		{"2Vuy", VIDEO_FORMAT_UYVY}, {"YUY2", VIDEO_FORMAT_YUY2}, {"Y422", VIDEO_FORMAT_YUY2},
		{"V422", VIDEO_FORMAT_YUY2}, {"VYUY", VIDEO_FORMAT_YUY2}, {"YUNV", VIDEO_FORMAT_YUY2},
		{"yuv2", VIDEO_FORMAT_YUY2}, {"yuvs", VIDEO_FORMAT_YUY2}, {"YVYU", VIDEO_FORMAT_YVYU},
		{"Y800", VIDEO_FORMAT_Y800}, {"NV12", VIDEO_FORMAT_NONE}, {"I420", VIDEO_FORMAT_NONE},
		{"uyvy", VIDEO_FORMAT_NONE}, {"YVYu", VIDEO_FORMAT_NONE}, {"\0\0\0\0", VIDEO_FORMAT_NONE},
	};
	for (const auto &c : cases)
		EXPECT_EQ(video_format_from_fourcc(code(c.code)), c.format) << c.code;
}

// --- colour matrices ------------------------------------------------------------------

struct matrix_result {
	bool ok;
	float m[16];
	float min[3];
	float max[3];
};

matrix_result params(enum video_color_space space, enum video_range range)
{
	// Zeroed first, so a failed call that writes nothing leaves a defined result with ok false.
	matrix_result r = {};
	r.ok = video_format_get_parameters(space, range, r.m, r.min, r.max);
	return r;
}

matrix_result params_for(enum video_color_space space, enum video_range range, enum video_format format)
{
	matrix_result r = {};
	r.ok = video_format_get_parameters_for_format(space, range, format, r.m, r.min, r.max);
	return r;
}

// R, G, B of a code value triple (Y, Cb, Cr) at a bit depth.
void apply(const float m[16], double y, double cb, double cr, int depth, double rgb[3])
{
	// The matrix works on code values divided by the largest one: 255 at 8 bits, 1023 at 10. The
	// fourth input is 1, which adds each row's offset from the last column.
	const double rmax = (double)((1 << depth) - 1);
	const double in[4] = {y / rmax, cb / rmax, cr / rmax, 1.0};
	for (int r = 0; r < 3; r++) {
		rgb[r] = 0;
		for (int c = 0; c < 4; c++)
			rgb[r] += m[r * 4 + c] * in[c];
	}
}

TEST(VideoMatrix, Rec709At8BitsHasTheTextbookScales)
{
	const matrix_result partial = params(VIDEO_CS_709, VIDEO_RANGE_PARTIAL);
	ASSERT_TRUE(partial.ok);
	const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
	// Limited luma spans 219 steps, 16 to 235, and limited chroma reaches 112 steps to either side
	// of 128. The Cr factor for red is thus 2.2768 * 0.7874, about 1.7927.
	const double ys = 255.0 / 219.0, cs = 255.0 / 112.0;
	const double expected[16] = {
		ys, 0, cs * (1 - kr), 0,
		ys, cs * (kb - 1) * kb / kg, cs * (kr - 1) * kr / kg, 0,
		ys, cs * (1 - kb), 0, 0,
		0, 0, 0, 1,
	};
	for (int i = 0; i < 16; i++) {
		// Skips elements 3, 7 and 11; element 15 is in the same column but is the constant 1 and
		// is compared.
		if (i % 4 == 3 && i < 12)
			continue; // offsets, checked through black and white below
		EXPECT_NEAR(partial.m[i], expected[i], 1e-6) << "element " << i;
	}
	EXPECT_NEAR(partial.min[0], 16.0 / 255, 1e-7);
	EXPECT_NEAR(partial.min[1], 16.0 / 255, 1e-7);
	EXPECT_NEAR(partial.max[0], 235.0 / 255, 1e-7);
	EXPECT_NEAR(partial.max[1], 240.0 / 255, 1e-7);
	EXPECT_NEAR(partial.max[2], 240.0 / 255, 1e-7);
	// Offsets: each row dotted with minus the black levels (16, 128, 128) over 255.
	for (int r = 0; r < 3; r++) {
		// For red: -(1.1644 * 16 + 1.7927 * 128) / 255, about -0.973.
		const double offset = -(expected[r * 4] * 16 + expected[r * 4 + 1] * 128 + expected[r * 4 + 2] * 128) / 255;
		EXPECT_NEAR(partial.m[r * 4 + 3], offset, 1e-6) << "row " << r;
	}

	const matrix_result full = params(VIDEO_CS_709, VIDEO_RANGE_FULL);
	ASSERT_TRUE(full.ok);
	EXPECT_NEAR(full.m[0], 1.0, 1e-7);
	// In full range chroma reaches half the scale to either side, so its factor is 2 in place of
	// 255 / 112.
	EXPECT_NEAR(full.m[2], 2.0 * (1 - kr), 1e-6);
	EXPECT_NEAR(full.m[9], 2.0 * (1 - kb), 1e-6);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(full.min[i], 0.0f);
		EXPECT_EQ(full.max[i], 1.0f);
	}

	// Rec. 709 limited red, green and blue code values come back as the pure colours.
	const struct {
		double y, cb, cr;
		double rgb[3];
	} colours[] = {{63, 102, 240, {1, 0, 0}}, {173, 42, 26, {0, 1, 0}}, {32, 240, 118, {0, 0, 1}}};
	for (const auto &c : colours) {
		double rgb[3];
		// These code values are rounded to whole numbers, so the colours come back only
		// approximately; 0.015 is a little under 4 steps of 255.
		apply(partial.m, c.y, c.cb, c.cr, 8, rgb);
		for (int i = 0; i < 3; i++)
			EXPECT_NEAR(rgb[i], c.rgb[i], 0.015) << c.y << " " << c.cb << " " << c.cr << " channel " << i;
	}
}

// Black and white of every space, depth and range land on 0 and 1: scales and offsets agree.
TEST(VideoMatrix, BlackAndWhiteMapExactlyAtEveryDepth)
{
	// The formats serve only to select a bit depth.
	const struct {
		enum video_format format;
		int depth;
	} depths[] = {{VIDEO_FORMAT_NV12, 8}, {VIDEO_FORMAT_P010, 10}, {VIDEO_FORMAT_I412, 12}, {VIDEO_FORMAT_P216, 16}};
	for (auto space : {VIDEO_CS_601, VIDEO_CS_709, VIDEO_CS_2100_PQ}) {
		for (auto range : {VIDEO_RANGE_PARTIAL, VIDEO_RANGE_FULL}) {
			for (const auto &d : depths) {
				SCOPED_TRACE(testing::Message() << "space " << space << " range " << range << " depth " << d.depth);
				const matrix_result r = params_for(space, range, d.format);
				ASSERT_TRUE(r.ok);
				// The 8-bit levels shift up with the depth: at 10 bits the factor is 4, so black
				// is 64, white 940 and neutral chroma 512.
				const double scale = (double)(1 << (d.depth - 8));
				const double rmax = (double)((1 << d.depth) - 1);
				const bool full = range == VIDEO_RANGE_FULL;
				// Full-range white is the largest code, 1023 at 10 bits, and not 255 scaled up to
				// 1020.
				const double black = full ? 0 : 16 * scale, white = full ? rmax : 235 * scale;
				// Neutral chroma is the same code in both ranges, so one value serves for black
				// and white alike.
				const double chroma = 128 * scale;
				double rgb[3];
				apply(r.m, black, chroma, chroma, d.depth, rgb);
				for (double v : rgb)
					EXPECT_NEAR(v, 0.0, 1e-5);
				apply(r.m, white, chroma, chroma, d.depth, rgb);
				for (double v : rgb)
					EXPECT_NEAR(v, 1.0, 1e-5);
				EXPECT_NEAR(r.min[0], full ? 0.0 : 16 * scale / rmax, 1e-7);
				EXPECT_NEAR(r.max[1], full ? 1.0 : 240 * scale / rmax, 1e-7);
				EXPECT_EQ(r.m[12], 0.0f);
				EXPECT_EQ(r.m[15], 1.0f);
			}
		}
	}
}

// Compares the floats bit for bit, since equal tables should give identical results. Two failed
// calls do not count as the same.
bool same(const matrix_result &a, const matrix_result &b)
{
	return a.ok && b.ok && memcmp(a.m, b.m, sizeof(a.m)) == 0 && memcmp(a.min, b.min, sizeof(a.min)) == 0 &&
	       memcmp(a.max, b.max, sizeof(a.max)) == 0;
}

TEST(VideoMatrix, ColourSpacesDepthsAndRangesPickTheirTable)
{
	const auto rec709 = params(VIDEO_CS_709, VIDEO_RANGE_PARTIAL);
	EXPECT_TRUE(same(params(VIDEO_CS_DEFAULT, VIDEO_RANGE_PARTIAL), rec709));
	EXPECT_TRUE(same(params(VIDEO_CS_SRGB, VIDEO_RANGE_PARTIAL), rec709));
	EXPECT_TRUE(same(params(VIDEO_CS_709, VIDEO_RANGE_DEFAULT), rec709)); // anything but full is partial
	EXPECT_FALSE(same(params(VIDEO_CS_601, VIDEO_RANGE_PARTIAL), rec709));

	// Rec. 2100 takes 10 bits by default, HLG shares PQ's matrix.
	const auto pq = params(VIDEO_CS_2100_PQ, VIDEO_RANGE_PARTIAL);
	EXPECT_TRUE(same(params(VIDEO_CS_2100_HLG, VIDEO_RANGE_PARTIAL), pq));
	EXPECT_TRUE(same(params_for(VIDEO_CS_2100_PQ, VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_P010), pq));
	// NV12's 8 bits override the 10-bit default, so the result must differ.
	EXPECT_FALSE(same(params_for(VIDEO_CS_2100_PQ, VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_NV12), pq));
	// Shows which depth was used: 8 bits would give 16 / 255 = 0.06275, while 64 / 1023 is
	// 0.06256, far outside the tolerance.
	EXPECT_NEAR(pq.min[0], 64.0 / 1023, 1e-7);

	// The format's depth picks the table: P216 16 bits, I412 12 bits, unknown formats 8.
	EXPECT_NEAR(params_for(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_P216).min[0], 4096.0 / 65535, 1e-7);
	// The 8-bit black level 16 times 16 is 256 at 12 bits.
	EXPECT_NEAR(params_for(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_I412).min[0], 256.0 / 4095, 1e-7);
	EXPECT_TRUE(same(params_for(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, (enum video_format)99), rec709));
	EXPECT_TRUE(same(params_for(VIDEO_CS_709, VIDEO_RANGE_PARTIAL, VIDEO_FORMAT_BGRA), rec709));

	// Limits are optional outputs.
	float m[16];
	// The matrix is still written when both limit pointers are null.
	EXPECT_TRUE(video_format_get_parameters(VIDEO_CS_709, VIDEO_RANGE_FULL, m, nullptr, nullptr));
	EXPECT_NEAR(m[0], 1.0f, 1e-7);
}

TEST(VideoMatrix, UnknownColourSpaceLeavesTheOutputsAlone)
{
	for (int space : {6, 100, -1}) {
		// Filled with marker values, 42 and 7, so that any write by a failing call shows up, even
		// a write of zeros.
		float m[16], mn[3], mx[3];
		for (float &v : m)
			v = 42.0f;
		mn[0] = mn[1] = mn[2] = mx[0] = mx[1] = mx[2] = 7.0f;
		EXPECT_FALSE(video_format_get_parameters((enum video_color_space)space, VIDEO_RANGE_FULL, m, mn, mx));
		EXPECT_FALSE(video_format_get_parameters_for_format((enum video_color_space)space, VIDEO_RANGE_FULL,
								    VIDEO_FORMAT_NV12, m, mn, mx));
		for (float v : m)
			EXPECT_EQ(v, 42.0f);
		for (int i = 0; i < 3; i++)
			EXPECT_TRUE(mn[i] == 7.0f && mx[i] == 7.0f);
	}
}

} // namespace
