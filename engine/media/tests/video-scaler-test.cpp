/*
 * Checks the video scaler from creation through to the converted pixels. Each conversion test
 * makes a picture of flat colour blocks, describes both ends of the conversion, creates a scaler
 * for that pair and scales into planes it can inspect. Results are judged against computed code
 * values, against libswscale called directly, or against the source picture after a trip there and
 * back. In creation calls the destination description comes before the source. The owner structs
 * release scalers and frames when their scope ends, which also covers a failed ASSERT, since that
 * returns from the test at once.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "media/tests/video-test-support.h"
#include "media/video-frame.h"
#include "media/video-scaler.h"
#include "test-support.h"

using namespace video_test;

namespace {

// Sole owner of one scaler. It must not be copied, because both copies would destroy the same
// pointer.
struct scaler_owner {
	video_scaler_t *scaler = nullptr;
	~scaler_owner() { video_scaler_destroy(scaler); }
};

// Allocates the frame's planes on construction and frees them on scope exit. As the sole owner of
// those planes it must not be copied either.
struct frame_owner {
	struct video_frame frame = {};
	frame_owner(enum video_format format, uint32_t width, uint32_t height)
	{
		video_frame_init(&frame, format, width, height);
	}
	~frame_owner() { video_frame_free(&frame); }
};

// Resolves the range for the given format before storing it, so the description handed to the
// scaler holds the resolved value and not the caller's default.
video_conversion_info desc(enum video_format format, uint32_t width, uint32_t height,
			   enum video_range range = VIDEO_RANGE_DEFAULT,
			   enum video_color_space space = VIDEO_CS_709)
{
	return {format, width, height, resolve_video_range(format, range), space};
}

TEST(VideoScaler, CreationRefusesWhatItCannotConvert)
{
	// The baseline for the leak checks below: refused creations must return to this count, and so
	// must a successful one after its scaler is destroyed.
	const long allocs = bnum_allocs();
	const auto bgra = desc(VIDEO_FORMAT_BGRA, 64, 32);
	EXPECT_EQ(video_scaler_create(nullptr, &bgra, &bgra, VIDEO_SCALE_DEFAULT), VIDEO_SCALER_FAILED);

	// Formats without a libswscale counterpart, on either side.
	for (enum video_format format : {VIDEO_FORMAT_NONE, VIDEO_FORMAT_AYUV, VIDEO_FORMAT_V210, VIDEO_FORMAT_R10L}) {
		const auto other = desc(format, 64, 32);
		// A non-null marker that is only compared, never followed. A plain pointer is used because
		// scaler_owner would try to destroy the marker on scope exit.
		video_scaler_t *scaler = (video_scaler_t *)&allocs; // must stay untouched
		EXPECT_EQ(video_scaler_create(&scaler, &other, &bgra, VIDEO_SCALE_DEFAULT), VIDEO_SCALER_BAD_CONVERSION)
			<< get_video_format_name(format);
		EXPECT_EQ(video_scaler_create(&scaler, &bgra, &other, VIDEO_SCALE_DEFAULT), VIDEO_SCALER_BAD_CONVERSION)
			<< get_video_format_name(format);
		EXPECT_EQ(scaler, (video_scaler_t *)&allocs);
	}
	EXPECT_EQ(bnum_allocs(), allocs);

	{
		// The inner scope ends before the next count is taken, so the scaler is already destroyed
		// by then.
		scaler_owner s;
		const auto nv12 = desc(VIDEO_FORMAT_NV12, 64, 32);
		EXPECT_EQ(video_scaler_create(&s.scaler, &nv12, &bgra, VIDEO_SCALE_DEFAULT), VIDEO_SCALER_SUCCESS);
		EXPECT_NE(s.scaler, nullptr);
	}
	EXPECT_EQ(bnum_allocs(), allocs);

	uint8_t *out[8] = {};
	const uint32_t lines[8] = {};
	EXPECT_FALSE(video_scaler_scale(nullptr, out, lines, out, lines));
}

// A red block in BGRA becomes Rec. 709 limited code values; every scale type converts it.
TEST(VideoScaler, BgraToNv12GivesRec709LimitedValues)
{
	const uint32_t w = 64, h = 32;
	// One colour with blocks as wide as the picture makes every pixel red, so any sample position
	// gives the same expected value.
	const auto pixels = block_picture(w, h, 64, {{0, 0, 255, 255}});
	const uint8_t *in[8] = {pixels.data()};
	const uint32_t in_lines[8] = {w * 4};
	for (auto type : {VIDEO_SCALE_DEFAULT, VIDEO_SCALE_POINT, VIDEO_SCALE_FAST_BILINEAR, VIDEO_SCALE_BILINEAR,
			  VIDEO_SCALE_BICUBIC}) {
		scaler_owner s;
		const auto src = desc(VIDEO_FORMAT_BGRA, w, h), dst = desc(VIDEO_FORMAT_NV12, w, h);
		ASSERT_EQ(video_scaler_create(&s.scaler, &dst, &src, type), VIDEO_SCALER_SUCCESS);
		frame_owner f(VIDEO_FORMAT_NV12, w, h);
		ASSERT_TRUE(video_scaler_scale(s.scaler, f.frame.data, f.frame.linesize, in, in_lines));
		// Full red has a Rec. 709 luma weight of 0.2126, so Y = 16 + 219 * 0.2126, about 63. Cb =
		// 128 - 224 * 0.2126 / 1.8556, about 102, and Cr reaches its upper limit, 128 + 112 = 240.
		// The index takes the line size to equal the width.
		EXPECT_NEAR(f.frame.data[0][w * 5 + 7], 63, 2) << "type " << type;
		// NV12 interleaves chroma, so the even offset holds Cb and the odd one after it Cr.
		EXPECT_NEAR(f.frame.data[1][w * 3 + 8], 102, 2) << "type " << type;
		EXPECT_NEAR(f.frame.data[1][w * 3 + 9], 240, 2) << "type " << type;
	}
}

// A frame of odd height has a half chroma row at the bottom; it is written like the others.
TEST(VideoScaler, OddHeightWritesTheLastChromaRow)
{
	const uint32_t w = 64, h = 33;
	const auto pixels = block_picture(w, h, 64, {{0, 0, 255, 255}});
	const uint8_t *in[8] = {pixels.data()};
	const uint32_t in_lines[8] = {w * 4};
	scaler_owner s;
	const auto src = desc(VIDEO_FORMAT_BGRA, w, h), dst = desc(VIDEO_FORMAT_I420, w, h);
	ASSERT_EQ(video_scaler_create(&s.scaler, &dst, &src, VIDEO_SCALE_DEFAULT), VIDEO_SCALER_SUCCESS);
	frame_owner f(VIDEO_FORMAT_I420, w, h);
	// Clears 33 luma rows and (33 + 1) / 2 = 17 chroma rows. A last row left unwritten would then
	// read 0, far outside the tolerances below.
	for (int p = 0; p < 3; p++)
		memset(f.frame.data[p], 0, (size_t)f.frame.linesize[p] * (p ? 17 : 33));
	ASSERT_TRUE(video_scaler_scale(s.scaler, f.frame.data, f.frame.linesize, in, in_lines));
	EXPECT_NEAR(f.frame.data[0][32 * w], 63, 2);
	// Row 16 is the seventeenth chroma row, the one that covers only luma row 32.
	EXPECT_NEAR(f.frame.data[1][16 * (w / 2)], 102, 2);
	EXPECT_NEAR(f.frame.data[2][16 * (w / 2)], 240, 2);
}

// Scaled output copied into planes whose line sizes differ from the scaler's own image
// matches bare libswscale row for row.
TEST(VideoScaler, MatchesBareSwscaleIntoAnyLineSize)
{
	// Size, range and colour space all differ between the two ends, so a setting that fails to
	// reach libswscale shows up as different bytes.
	const picture_desc src = {VIDEO_FORMAT_BGRA, 200, 120, VIDEO_RANGE_FULL, VIDEO_CS_709};
	const picture_desc dst = {VIDEO_FORMAT_I420, 100, 62, VIDEO_RANGE_PARTIAL, VIDEO_CS_601};
	const auto pixels = block_picture(src.width, src.height, 8,
					  {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {40, 90, 200, 255}});
	const uint8_t *in[8] = {pixels.data()};
	const uint32_t in_lines[8] = {src.width * 4};

	for (auto type : {VIDEO_SCALE_FAST_BILINEAR, VIDEO_SCALE_BILINEAR, VIDEO_SCALE_BICUBIC}) {
		scaler_owner s;
		const video_conversion_info from = {src.format, src.width, src.height, src.range, src.space};
		const video_conversion_info to = {dst.format, dst.width, dst.height, dst.range, dst.space};
		ASSERT_EQ(video_scaler_create(&s.scaler, &to, &from, type), VIDEO_SCALER_SUCCESS);

		const uint32_t pad = 24;
		// Gives line sizes of 124, 74 and 74 bytes for rows of 100, 50 and 50, so a copy that
		// ignored the caller's line size would shear the picture.
		const uint32_t lines[8] = {dst.width + pad, dst.width / 2 + pad, dst.width / 2 + pad};
		std::vector<uint8_t> storage[3];
		uint8_t *out[8] = {};
		for (int p = 0; p < 3; p++) {
			storage[p].assign((size_t)lines[p] * (p ? dst.height / 2 : dst.height), 0xEE);
			out[p] = storage[p].data();
		}
		ASSERT_TRUE(video_scaler_scale(s.scaler, out, lines, in, in_lines));

		const auto expected = bare_scale(src, in, in_lines, dst, type);
		// bare_scale returns no planes when it gets no context, so the count is checked before the
		// bytes are compared.
		ASSERT_EQ(expected.size(), 3u);
		EXPECT_EQ(frame_bytes(out, lines, dst.format, dst.width, dst.height), expected) << "type " << type;
	}
}

// The 96 x 48 picture holds 6 x 3 = 18 blocks of 16 pixels, so each of these nine colours appears
// twice.
const std::vector<bgra> colours = {
	{0, 0, 255, 255},   {0, 255, 0, 255},   {255, 0, 0, 255},     {255, 255, 255, 255}, {0, 0, 0, 255},
	{128, 128, 128, 255}, {0, 255, 255, 255}, {200, 100, 30, 255}, {60, 180, 120, 255},
};
// Used for Y800, which carries no chroma and so could not bring a colour back.
const std::vector<bgra> greys = {{0, 0, 0, 255}, {255, 255, 255, 255}, {128, 128, 128, 255}, {40, 40, 40, 255}};

// Where libswscale 5.1 itself is less exact than 3 code values (measured on flat blocks):
// its YUYV writer truncates chroma (one code), which the way back turns into 4; and its fast
// bilinear path reads P416 chroma wrongly (16 codes off) while every other scale type reads it
// exactly, so P416 comes back through bicubic.
struct round_trip_rule {
	enum video_format format;
	int tolerance;
	// Scale type for the conversion from the format to BGRA; the way there uses the default for
	// every format.
	enum video_scale_type back;
};
const round_trip_rule libswscale_exceptions[] = {
	{VIDEO_FORMAT_YUY2, 4, VIDEO_SCALE_DEFAULT},
	{VIDEO_FORMAT_P416, 3, VIDEO_SCALE_BICUBIC},
};

round_trip_rule rule_for(enum video_format format)
{
	for (const round_trip_rule &rule : libswscale_exceptions)
		if (rule.format == format)
			return rule;
	return {format, 3, VIDEO_SCALE_DEFAULT};
}

// Every engine format either converts flat colour blocks there and back within 3 code values
// or is refused on creation; the refused ones are listed in the test's output.
TEST(VideoScaler, FlatBlocksRoundTripThroughEveryFormat)
{
	const uint32_t w = 96, h = 48, block = 16;
	std::string refused, taken;
	// Walks the enum by number, so formats numbered outside these two ends are not tried.
	for (int value = VIDEO_FORMAT_I420; value <= VIDEO_FORMAT_R10L; value++) {
		const enum video_format format = (enum video_format)value;
		const char *name = get_video_format_name(format);
		SCOPED_TRACE(name);
		const bool grey = format == VIDEO_FORMAT_Y800;
		const auto pixels = block_picture(w, h, block, grey ? greys : colours);
		const uint8_t *in[8] = {pixels.data()};
		const uint32_t in_lines[8] = {w * 4};

		const auto bgra_desc = desc(VIDEO_FORMAT_BGRA, w, h), middle = desc(format, w, h);
		scaler_owner there, back;
		const int to = video_scaler_create(&there.scaler, &middle, &bgra_desc, VIDEO_SCALE_DEFAULT);
		const round_trip_rule rule = rule_for(format);
		const int from = video_scaler_create(&back.scaler, &bgra_desc, &middle, rule.back);
		// Being refused is an accepted outcome, but any other failure code ends the whole test.
		ASSERT_TRUE(to == VIDEO_SCALER_SUCCESS || to == VIDEO_SCALER_BAD_CONVERSION) << to;
		ASSERT_TRUE(from == VIDEO_SCALER_SUCCESS || from == VIDEO_SCALER_BAD_CONVERSION) << from;
		// One refused direction is enough to skip the format. The suffix tells which side was
		// refused, and a bare name means both were.
		if (to != VIDEO_SCALER_SUCCESS || from != VIDEO_SCALER_SUCCESS) {
			refused += std::string(refused.empty() ? "" : " ") + name +
				   (to != VIDEO_SCALER_SUCCESS && from != VIDEO_SCALER_SUCCESS ? ""
				    : to != VIDEO_SCALER_SUCCESS			     ? "(as output)"
											     : "(as input)");
			continue;
		}
		taken += std::string(taken.empty() ? "" : " ") + name;

		frame_owner mid(format, w, h);
		ASSERT_TRUE(video_scaler_scale(there.scaler, mid.frame.data, mid.frame.linesize, in, in_lines));
		std::vector<uint8_t> result((size_t)w * h * 4, 0);
		uint8_t *out[8] = {result.data()};
		const uint32_t out_lines[8] = {w * 4};
		ASSERT_TRUE(video_scaler_scale(back.scaler, out, out_lines, (const uint8_t *const *)mid.frame.data,
					       mid.frame.linesize));

		// Block interiors only: chroma subsampling blends a block's edge with its neighbour.
		int worst = 0;
		size_t worst_at = 0;
		for (uint32_t y = 0; y < h; y++) {
			for (uint32_t x = 0; x < w; x++) {
				// With 16-pixel blocks this keeps offsets 2 to 13 in each direction.
				if (x % block < 2 || x % block >= block - 2 || y % block < 2 || y % block >= block - 2)
					continue;
				// Compares blue, green and red; alpha is left out.
				for (int c = 0; c < 3; c++) {
					const size_t at = ((size_t)y * w + x) * 4 + c;
					const int error = abs((int)result[at] - (int)pixels[at]);
					if (error > worst) {
						worst = error;
						// Steps back to the pixel's blue byte, so that a failure message can print
						// the whole colour and not just the worst channel.
						worst_at = at - c;
					}
				}
			}
		}
		EXPECT_LE(worst, rule.tolerance) << "BGR " << (int)pixels[worst_at] << " " << (int)pixels[worst_at + 1] << " "
				    << (int)pixels[worst_at + 2] << " came back as " << (int)result[worst_at] << " "
				    << (int)result[worst_at + 1] << " " << (int)result[worst_at + 2];
	}

	// Prints both lists even when the test passes, so a format that changes sides can be seen in
	// the log.
	printf("libswscale takes: %s\nrefused (-1): %s\n", taken.c_str(), refused.c_str());
	::testing::Test::RecordProperty("refused_formats", refused);
	// The engine's own list of formats without a libswscale counterpart.
	for (const char *name : {"AYUV", "v210", "R10l"})
		EXPECT_NE(refused.find(name), std::string::npos) << name;
}

} // namespace
