// Image-file records without a graphics context: still images, animated GIFs (ticking,
// the frame cache, refusals, truncated files) and memory accounting.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/images/image-test-files.h"
#include "foundation/base.h"
#include "foundation/bmem.h"
#include "graphics/image-file.h"
#include "test-support.h"

namespace {

using image_writers::bytes;
using image_writers::gif_frame_spec;
using image_writers::rgba;

// The colours differ from one another, so colour_at can turn a decoded pixel back into its index.
// The frames below use the index equal to their own number, which makes a pixel's colour tell
// which frame drew it.
const std::vector<rgba> palette = {{200, 0, 0, 255}, {0, 200, 0, 255}, {0, 0, 200, 255}, {50, 50, 50, 255}};

// Three 4 × 3 frames, each of one colour over part of the screen, with the given delays.
bytes three_frames(int loops, int delay, uint32_t width = 4, uint32_t height = 3)
{
	std::vector<gif_frame_spec> frames;
	for (int i = 0; i < 3; i++) {
		gif_frame_spec f;
		f.width = width;
		// Each frame is one row shorter than the one before: of 3 rows, frame 0 covers three,
		// frame 1 two and frame 2 one. The top row thus shows the current frame and the bottom row
		// keeps frame 0's colour. The height must be at least 3, or the last frame would have no
		// rows.
		f.height = height - (uint32_t)i;
		f.indices.assign((size_t)f.width * f.height, (uint8_t)i);
		f.delay = delay;
		frames.push_back(f);
	}
	return image_writers::gif(width, height, palette, loops, frames);
}

// Palette index of pixel (x, y) of a cached frame, or -1 when it is no palette colour.
int colour_at(const gs_image_file_t &image, int frame, uint32_t x, uint32_t y)
{
	// The frame must already be in the cache, as the pointer is used without a check. Cached
	// frames are RGBA with packed rows, and a pixel counts as a palette colour only at full alpha.
	const uint8_t *p = image.animation_frame_cache[frame] + ((size_t)y * image.cx + x) * 4;
	for (int i = 0; i < (int)palette.size(); i++)
		if (p[0] == palette[i].r && p[1] == palette[i].g && p[2] == palette[i].b && p[3] == 255)
			return i;
	return -1;
}

struct tick_case {
	const char *name;
	int loops;  // -1: no looping block
	int delay;  // hundredths
	// Time passed to each tick, in milliseconds; the test multiplies it by 1000000 because the
	// tick takes nanoseconds.
	uint64_t tick_ms;
	std::vector<int> frames; // the current frame after each tick
};

void PrintTo(const tick_case &c, std::ostream *os)
{
	*os << c.name;
}

class GifAnimation : public testing::TestWithParam<tick_case> {};

// Loads the animation, then feeds it equal time steps and checks after each one the current frame,
// the return value and the cached picture.
TEST_P(GifAnimation, TicksAdvanceFramesByTheirDelays)
{
	const tick_case &c = GetParam();
	const std::string path = write_temp_image(std::string(c.name) + ".gif", three_frames(c.loops, c.delay));
	gs_image_file_t image;
	gs_image_file_init(&image, path.c_str());
	ASSERT_TRUE(image.loaded);
	ASSERT_TRUE(image.is_animated_gif);
	EXPECT_EQ(image.format, GS_FMT_RGBA);

	// Playback starts at frame 0, so a first tick that stays there must report no change.
	int previous = 0;
	for (size_t i = 0; i < c.frames.size(); i++) {
		const bool changed = gs_image_file_tick(&image, c.tick_ms * 1000000);
		EXPECT_EQ(image.cur_frame, c.frames[i]) << "tick " << i;
		// The return value has to be true exactly when the current frame differs from the one
		// before the tick. A caller can then refresh its texture on true alone.
		EXPECT_EQ(changed, c.frames[i] != previous) << "tick " << i;
		previous = image.cur_frame;
		// A frame shown by a tick is in the cache, drawn over the frames before it.
		if (changed) {
			ASSERT_NE(image.animation_frame_cache[image.cur_frame], nullptr) << "tick " << i;
		}
		// Frame 0 is not cached by loading, so during the first ticks there may be nothing to look
		// at yet.
		if (image.animation_frame_cache[image.cur_frame]) {
			// The top row belongs to the current frame and the bottom row still has frame 0's
			// colour. Together they show that a frame is drawn over its predecessors and not on an
			// empty canvas.
			EXPECT_EQ(colour_at(image, image.cur_frame, 0, 0), image.cur_frame);
			EXPECT_EQ(colour_at(image, image.cur_frame, 0, 2), 0);
		}
	}
	gs_image_file_free(&image);
	EXPECT_FALSE(image.loaded);
}

// A frame gives way once the time passes its delay, not when it just reaches it: with 100 ms
// frames and 50 ms ticks, the second tick (100 ms) still shows frame 0 and the third (150 ms)
// frame 1. In the endless case with 250 ms ticks, the second tick is at 500 ms, 200 ms into the
// 300 ms loop, so frame 1 shows. The hour-long pause is 12000 whole loops plus 150 ms, which gives
// frame 1 again. Finished animations stay on frame 2.
INSTANTIATE_TEST_SUITE_P(
	Gif, GifAnimation,
	testing::Values(tick_case{"LoopTwice", 2, 10, 50, {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 2, 2, 2, 2}},
			tick_case{"DelayZeroIsTenthOfASecond", 0, 0, 50, {0, 0, 1, 1, 2, 2, 0, 0, 1, 1, 2, 2, 0}},
			tick_case{"NoLoopingBlockPlaysOnce", -1, 10, 50, {0, 0, 1, 1, 2, 2, 2, 2, 2}},
			tick_case{"EndlessSkipsFrames", 0, 10, 250, {2, 1, 1, 0, 0}},
			tick_case{"LongPauseOfAnEndlessAnimation", 0, 10, 3600 * 1000 + 150, {1, 2}}),
	[](const testing::TestParamInfo<tick_case> &info) { return std::string(info.param.name); });

TEST(GifAnimationFile, SkippedFramesAreCachedOnTheWay)
{
	const std::string path = write_temp_image("skip.gif", three_frames(0, 10));
	gs_image_file_t image;
	gs_image_file_init(&image, path.c_str());
	ASSERT_TRUE(image.loaded);
	EXPECT_EQ(image.animation_frame_cache[0], nullptr);
	// 250 ms lies inside frame 2, so this tick jumps over frame 1. Frame 1 must be decoded all the
	// same, because frame 2 is drawn on top of it.
	EXPECT_TRUE(gs_image_file_tick(&image, 250 * 1000000ULL));
	EXPECT_EQ(image.cur_frame, 2);
	ASSERT_NE(image.animation_frame_cache[1], nullptr);
	ASSERT_NE(image.animation_frame_cache[2], nullptr);
	EXPECT_EQ(colour_at(image, 1, 0, 0), 1);
	EXPECT_EQ(colour_at(image, 1, 0, 2), 0);
	EXPECT_EQ(colour_at(image, 2, 0, 1), 1); // frame 2 covers the top row only
	EXPECT_EQ(image.last_decoded_frame, 2);
	gs_image_file_free(&image);
}

TEST(GifAnimationFile, PlayedToItsEndEveryTickIsFalse)
{
	const std::string path = write_temp_image("end.gif", three_frames(1, 10));
	gs_image_file_t image;
	gs_image_file_init(&image, path.c_str());
	ASSERT_TRUE(image.loaded);
	// One second is well past the 300 ms of the single pass. The jump from frame 0 to the last
	// frame still counts as a change; the ticks after it do not.
	EXPECT_TRUE(gs_image_file_tick(&image, 1000 * 1000000ULL));
	EXPECT_EQ(image.cur_frame, 2);
	for (int i = 0; i < 5; i++)
		EXPECT_FALSE(gs_image_file_tick(&image, 1000 * 1000000ULL));
	EXPECT_EQ(image.cur_frame, 2);
	gs_image_file_free(&image);
}

bytes empty_frames(uint32_t width, uint32_t height, int count)
{
	// The frames have a size but no pixel indices, since these files are to be refused for their
	// dimensions. Real indices would take 16 MiB for each 4096 × 4096 frame.
	std::vector<gif_frame_spec> frames(count, gif_frame_spec{0, 0, width, height, {}});
	return image_writers::gif(width, height, palette, 0, frames);
}

TEST(GifAnimationFile, OversizedAnimationsAreRefused)
{
	// The first file is too wide on its own. The second has sides that pass that check, but its
	// frames need 4096 * 4096 * 4 * 32 = 2^31 bytes in total.
	const struct {
		const char *name;
		bytes file;
		std::string warning; // after the path's place is filled in
	} cases[] = {
		{"wide.gif", empty_frames(5000, 10, 2), "init_animated_gif: Bad texture dimensions (5000x10) in '%s'"},
		{"huge.gif", empty_frames(4096, 4096, 32), "init_animated_gif: Gif '%s' overflowed maximum pointer size"},
	};
	for (const auto &c : cases) {
		const std::string path = write_temp_image(c.name, c.file);
		std::string warning = c.warning;
		// The path is known only after the file is written, so it is put into the expected text
		// here.
		warning.replace(warning.find("%s"), 2, path);
		const long allocations = bnum_allocs();
		test_support::LogCapture log;
		gs_image_file_t image;
		// Filled with a nonzero pattern so that the zeros checked below must have been written by
		// the init call.
		memset(&image, 0x5A, sizeof(image));
		gs_image_file_init(&image, path.c_str());
		EXPECT_EQ(log.count(LOG_WARNING, warning), 1) << c.name;
		EXPECT_FALSE(image.loaded);
		EXPECT_EQ(image.cx, 0u);
		EXPECT_EQ(image.gif_data, nullptr);
		// No free call comes before this: a refused load has to release its own memory.
		EXPECT_EQ(bnum_allocs(), allocations) << c.name;
		// A GIF that fails is not tried again with the general decoder.
		EXPECT_FALSE(log.contains("gs_image_file_init_internal"));
	}
}

// Cuts the file after every possible byte count, from empty to whole. A cut may fail to load, load
// as a still image or load as a shorter animation, and each result is checked by its own rules.
TEST(GifAnimationFile, EveryTruncationLoadsOrFailsCleanly)
{
	const bytes file = three_frames(0, 10, 9, 7);
	const long allocations = bnum_allocs();
	int loaded = 0, animated = 0;
	for (size_t length = 0; length <= file.size(); length++) {
		const std::string path = write_temp_image("cut.gif", file.substr(0, length));
		test_support::LogCapture log;
		gs_image_file_t image;
		gs_image_file_init(&image, path.c_str());
		if (!image.loaded) {
			// A failed load must say so in the log and leave a zeroed record, so there is nothing
			// to free before going on.
			EXPECT_GE(log.count(LOG_WARNING), 1) << "length " << length;
			EXPECT_EQ(image.cx, 0u);
			continue;
		}
		loaded++;
		ASSERT_GE(image.cx, 1u);
		ASSERT_GE(image.cy, 1u);
		if (image.is_animated_gif) {
			animated++;
			// Seven ticks of 70 ms make 490 ms, more than the 300 ms of the three frames, so
			// playback also wraps round to the start.
			for (int i = 0; i < 7; i++)
				gs_image_file_tick(&image, 70 * 1000000ULL);
		} else {
			ASSERT_NE(image.texture_data, nullptr);
		}
		gs_image_file_free(&image);
	}
	// Checked once after all cuts, so a leak at any length shows here.
	EXPECT_EQ(bnum_allocs(), allocations);
	// Guards the test itself: without these counts, a loader that refused every cut would pass.
	EXPECT_GT(animated, 0);
	EXPECT_GT(loaded, animated); // cut down to one frame: a still through the general decoder
}

TEST(GifAnimationFile, SingleFrameGifIsAStillImage)
{
	std::vector<gif_frame_spec> frames = {gif_frame_spec{0, 0, 3, 2, {0, 1, 2, 3, 0, 1}}};
	const std::string path = write_temp_image("still.gif", image_writers::gif(3, 2, palette, -1, frames));
	gs_image_file_t image;
	gs_image_file_init(&image, path.c_str());
	ASSERT_TRUE(image.loaded);
	EXPECT_FALSE(image.is_animated_gif);
	// BGRA shows that the general decoder made this picture; the animation loader produces RGBA.
	EXPECT_EQ(image.format, GS_FMT_BGRA);
	EXPECT_EQ(image.cx, 3u);
	ASSERT_NE(image.texture_data, nullptr);
	// The second pixel has index 1, which is 0,200,0. Green is the middle colour byte in both RGBA
	// and BGRA order.
	EXPECT_EQ(image.texture_data[4 + 1], 200); // green of the second pixel
	EXPECT_FALSE(gs_image_file_tick(&image, 1000000000));
	gs_image_file_free(&image);
}

TEST(GifAnimationFile, MemoryOfTwoLoadsAddsUp)
{
	const bytes file = three_frames(0, 10);
	const std::string path = write_temp_image("memory.gif", file);
	// Must start zeroed, because init adds to mem_usage instead of setting it, as the second load
	// below shows.
	gs_image_file2_t image = {};
	gs_image_file2_init(&image, path.c_str());
	ASSERT_TRUE(image.image.loaded);
	const uint64_t frame = 4 * 3 * 4;
	// The table of three frame pointers, three cached frames of 48 bytes, the file's own bytes and
	// one more frame of 48 bytes.
	const uint64_t one_load = 3 * sizeof(uint8_t *) + 3 * frame + file.size() + frame;
	EXPECT_EQ(image.mem_usage, one_load);

	// The second init overwrites the record without freeing the first load. This copy keeps the
	// first load's pointers, so both loads can be freed at the end.
	gs_image_file2_t first = image;
	gs_image_file2_init(&image, path.c_str());
	EXPECT_EQ(image.mem_usage, 2 * one_load);
	gs_image_file_free(&first.image);
	gs_image_file_free(&image.image);
}

TEST(GifAnimationFile, PremultipliedRecordKeepsItsAlphaMode)
{
	const std::string path = write_temp_image("alpha.gif", three_frames(0, 10));
	gs_image_file4_t image = {};
	gs_image_file4_init(&image, path.c_str(), GS_ALPHA_PREMULTIPLY);
	ASSERT_TRUE(image.image3.image2.image.loaded);
	EXPECT_EQ(image.image3.alpha_mode, GS_ALPHA_PREMULTIPLY);
	// 150 ms passes the first 100 ms delay and shows frame 1. Its colours match the palette
	// unchanged because its pixels are opaque, and premultiplying by full alpha alters nothing.
	EXPECT_TRUE(gs_image_file4_tick(&image, 150 * 1000000ULL));
	EXPECT_EQ(colour_at(image.image3.image2.image, 1, 0, 0), 1);
	gs_image_file_free(&image.image3.image2.image);
}

// --- still images -----------------------------------------------------------------------

TEST(ImageFile, StillImageLoadsIntoMemory)
{
	const std::string path = write_temp_image("still.png", image_writers::png_rgba(3, 2, std::vector<rgba>(6, rgba{255, 255, 255, 128})));
	gs_image_file4_t image = {};
	// Set to something other than the expected result, so the later check proves that init writes
	// the space.
	image.space = GS_CSPACE_709_EXTENDED;
	gs_image_file4_init(&image, path.c_str(), GS_ALPHA_PREMULTIPLY_SRGB);
	const gs_image_file_t &base = image.image3.image2.image;
	ASSERT_TRUE(base.loaded);
	EXPECT_FALSE(base.is_animated_gif);
	EXPECT_EQ(base.format, GS_FMT_RGBA);
	EXPECT_EQ(base.cx, 3u);
	EXPECT_EQ(base.cy, 2u);
	// White at alpha 128, multiplied in linear light and encoded back to sRGB, is 188; plain
	// multiplication would give 128.
	EXPECT_EQ(base.texture_data[0], 188);
	EXPECT_EQ(base.texture_data[3], 128);
	EXPECT_EQ(image.image3.image2.mem_usage, 3u * 2 * 4);
	EXPECT_EQ(image.image3.alpha_mode, GS_ALPHA_PREMULTIPLY_SRGB);
	EXPECT_EQ(image.space, GS_CSPACE_SRGB);
	EXPECT_FALSE(gs_image_file4_tick(&image, 1000000000));
	gs_image_file_free(&image.image3.image2.image);
	// Freeing also clears the pointer, so the record does not keep the address of a released
	// block.
	EXPECT_EQ(image.image3.image2.image.texture_data, nullptr);
}

TEST(ImageFile, FailedLoadLeavesAZeroedRecord)
{
	const std::string path = test_support::temp_path("missing.png");
	const long allocations = bnum_allocs();
	test_support::LogCapture log;
	gs_image_file_t image;
	// Nonzero bytes everywhere, so a zeroed field afterwards is the work of the init call.
	memset(&image, 0x77, sizeof(image));
	gs_image_file_init(&image, path.c_str());
	EXPECT_FALSE(image.loaded);
	EXPECT_EQ(image.texture_data, nullptr);
	EXPECT_EQ(image.cx, 0u);
	EXPECT_EQ(log.count(LOG_WARNING, "gs_image_file_init_internal: Failed to load file '" + path + "'"), 1);
	EXPECT_EQ(bnum_allocs(), allocations);

	// Missing GIFs fail in the animation loader and stop there.
	const std::string gif_path = test_support::temp_path("missing.gif");
	// The record is used again without a free, which is allowed because the failed load above left
	// nothing in it.
	gs_image_file_init(&image, gif_path.c_str());
	EXPECT_EQ(log.count(LOG_WARNING, "init_animated_gif: Failed to open file '" + gif_path + "'"), 1);
	EXPECT_FALSE(log.contains("Failed to load file '" + gif_path));
	EXPECT_FALSE(image.loaded);

	// An empty GIF never becomes a zero-byte allocation.
	const std::string empty_path = write_temp_image("empty.gif", bytes());
	gs_image_file_init(&image, empty_path.c_str());
	EXPECT_FALSE(image.loaded);
	EXPECT_EQ(bnum_allocs(), allocations);

	// A null path gives an unloaded record. The calls after it take a null record and must simply
	// return, with false from the tick.
	gs_image_file_init(&image, nullptr);
	EXPECT_FALSE(image.loaded);
	gs_image_file_init(nullptr, path.c_str());
	gs_image_file_free(nullptr);
	EXPECT_FALSE(gs_image_file_tick(nullptr, 1));
	gs_image_file_update_texture(nullptr);
}

} // namespace
