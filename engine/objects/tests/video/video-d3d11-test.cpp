// The engine's video on Direct3D 11 under Wine: the video reset as the controller asks for
// it, the raw road from a source on channel 0 to NV12 frames of a raw callback, frame
// timing, views and shutdown. Every shader comes from the shader gate's cache.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "foundation/threading.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "objects/kiv.h"
#include "video-reset.h"
#include "objects/source-profiler.h"
#include "test-support.h"
#include "test-source-type.h"
#include "wait-until.h"

using test_support::LogCapture;

namespace {

// RawConsumer copies rows by these constants, not by the size of the frame it gets, so it fits
// only outputs of 1280x720.
constexpr uint32_t width = 1280;
constexpr uint32_t height = 720;

// Returned by value so that each test can alter its own copy. kiv_reset_video also writes adjusted
// sizes back into the struct it is given.
struct kiv_video_info controller_settings(void)
{
	return controller_video_settings(width, height);
}

/* ---- a source drawing five colour blocks side by side ---- */

struct block_colour {
	const char *name;
	float r, g, b;
};

constexpr block_colour blocks[] = {
	{"red", 1, 0, 0}, {"green", 0, 1, 0}, {"blue", 0, 0, 1}, {"white", 1, 1, 1}, {"black", 0, 0, 0},
};
constexpr uint32_t block_count = sizeof(blocks) / sizeof(blocks[0]);
// 1280 / 5 is exactly 256, so the blocks fill the width with no uncovered strip at the right edge.
constexpr uint32_t block_width = width / block_count;

const char *blocks_name(void *)
{
	return "Colour blocks";
}

void *blocks_create(kiv_data_t *, kiv_source_t *)
{
	// Gives the source a non-null data pointer without allocating. All sources of these types
	// share it, which is why blocks_destroy has nothing to free.
	static int data;
	return &data;
}

void blocks_destroy(void *) {}

uint32_t blocks_width(void *)
{
	return width;
}

uint32_t blocks_height(void *)
{
	return height;
}

void blocks_render(void *, gs_effect_t *)
{
	gs_effect_t *solid = kiv_get_base_effect(KIV_EFFECT_SOLID);
	gs_eparam_t *color = gs_effect_get_param_by_name(solid, "color");
	for (uint32_t i = 0; i < block_count; i++) {
		struct vec4 c;
		vec4_set(&c, blocks[i].r, blocks[i].g, blocks[i].b, 1.0f);
		gs_effect_set_vec4(color, &c);
		// Push and pop keep the offsets from adding up: block 2 starts at 2 * 256 = 512, whereas
		// without them it would land at 0 + 256 + 512 = 768.
		gs_matrix_push();
		gs_matrix_translate3f((float)(i * block_width), 0.0f, 0.0f);
		// The loop runs once per pass of the technique and must be left to finish by itself, since
		// its last call ends the technique. With no texture, the sprite takes its size from the
		// arguments.
		while (gs_effect_loop(solid, "Solid"))
			gs_draw_sprite(nullptr, 0, block_width, height);
		gs_matrix_pop();
	}
}

// Atomic because rendering happens on the graphics thread while the test reads it. It is not reset
// between tests, so take the difference of two readings; the same goes for ticks below.
std::atomic<int> counted_renders{0};

void count_render(void *, gs_effect_t *)
{
	counted_renders++;
}

void register_blocks_source(void)
{
	struct kiv_source_info info = test_source_type("test_colour_blocks", KIV_SOURCE_TYPE_INPUT,
			KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW, blocks_name, blocks_create, blocks_destroy);
	info.get_width = blocks_width;
	info.get_height = blocks_height;
	info.video_render = blocks_render;
	kiv_register_source(&info);

	// Reuses the struct so that the second type reports the same size and differs only in its id
	// and in counting instead of drawing.
	info.id = "test_counting";
	info.video_render = count_render;
	kiv_register_source(&info);
}

std::atomic<int> ticks{0};

void count_tick(void *, float)
{
	ticks++;
}

/* ---- a raw consumer that keeps what it received ---- */

struct received_frame {
	uint64_t timestamp;
	std::vector<uint8_t> y_row;  /* the middle luma row */
	std::vector<uint8_t> uv_row; /* the middle chroma row */
};

// Carries frames from the engine's thread to the test's: the mutex guards the list, and the event
// merely wakes the waiter. The object has to outlive its connection, so the callback is removed,
// or the engine shut down, before it goes out of scope.
class RawConsumer {
public:
	RawConsumer() { os_event_init(&event_, OS_EVENT_TYPE_AUTO); }
	~RawConsumer() { os_event_destroy(event_); }

	static void callback(void *param, struct video_data *frame)
	{
		RawConsumer *self = (RawConsumer *)param;
		received_frame copy;
		copy.timestamp = frame->timestamp;
		// Rows are found by linesize, which may be larger than the visible width. The luma plane
		// has 720 rows, so its middle is row 360; the NV12 chroma plane has half as many, so its
		// middle is row 180. A chroma row is also 1280 bytes, being 640 interleaved Cb and Cr
		// pairs.
		const uint8_t *y = frame->data[0] + (size_t)frame->linesize[0] * (height / 2);
		copy.y_row.assign(y, y + width);
		const uint8_t *uv = frame->data[1] + (size_t)frame->linesize[1] * (height / 4);
		copy.uv_row.assign(uv, uv + width);
		{
			std::lock_guard<std::mutex> lock(self->mutex_);
			self->frames_.push_back(std::move(copy));
		}
		// Signalled after the lock is released, so the woken thread does not run straight into a
		// held mutex.
		os_event_signal(self->event_);
	}

	// Waits until count frames arrived (bounded so that a broken road fails, not hangs).
	bool wait_for(size_t count)
	{
		const uint64_t end = os_gettime_ns() + 20000000000ULL;
		// The count covers all frames since the connection, not just new ones. It is compared
		// instead of counting wake-ups, because several signals of an auto-reset event can merge
		// into one.
		while (frames().size() < count) {
			if (os_gettime_ns() > end)
				return false;
			// Wakes after a second at the latest, so the 20-second limit is checked even if no
			// frame ever comes.
			os_event_timedwait(event_, 1000);
		}
		return true;
	}

	// Returns a copy taken under the lock, so the caller can walk through it while more frames
	// arrive.
	std::vector<received_frame> frames()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return frames_;
	}

private:
	std::mutex mutex_;
	std::vector<received_frame> frames_;
	os_event_t *event_ = nullptr;
};

// Starts the engine afresh for each test but sets up no video; a test calls reset itself when it
// needs some. Anything it creates must be released before it returns, since TearDown expects no
// allocation to remain.
class VideoD3D11 : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
		register_blocks_source();
	}

	void TearDown() override
	{
		// Also runs after the test that has already shut the engine down itself, so a second
		// shutdown has to be harmless.
		kiv_shutdown();
		EXPECT_EQ(bnum_allocs(), 0);
	}

	// Resets video; on failure the log is shown.
	int reset(struct kiv_video_info *ovi)
	{
		// Captures the log so that it is printed only when the reset fails. Tests that examine the
		// log themselves call kiv_reset_video directly.
		LogCapture log;
		int result = kiv_reset_video(ovi);
		if (result != KIV_VIDEO_SUCCESS)
			for (const auto &line : log.snapshot())
				printf("log %d: %s\n", line.first, line.second.c_str());
		return result;
	}

	void show_blocks(void)
	{
		kiv_source_t *source = kiv_source_create("test_colour_blocks", "blocks", nullptr, nullptr);
		// A failed ASSERT in a helper leaves only the helper; the calling test goes on without a
		// source.
		ASSERT_NE(source, nullptr);
		kiv_set_output_source(0, source);
		// The channel keeps the source alive from here on, so the creator's reference can go;
		// without this release the source would count as a leak.
		kiv_source_release(source);
	}
};

TEST_F(VideoD3D11, ControllerResetSucceedsWithItsLogBlock)
{
	struct kiv_video_info ovi = controller_settings();
	// One pixel too many each way: the reset has to reduce the size to 1280x720 and write it back
	// into ovi, as checked below.
	ovi.output_width = 1281;
	ovi.output_height = 721;
	ovi.base_width = 1280;
	ovi.base_height = 720;
	LogCapture log;
	ASSERT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_SUCCESS);
	EXPECT_EQ(ovi.output_width, 1280u);
	EXPECT_EQ(ovi.output_height, 720u);

	const std::string block = "video settings reset:\n"
				  "\tbase resolution:   1280x720\n"
				  "\toutput resolution: 1280x720\n"
				  "\tdownscale filter:  Bicubic\n"
				  "\tfps:               30/1\n"
				  "\tformat:            NV12\n"
				  "\tYUV mode:          Rec. 709/Partial";
	const auto lines = log.snapshot();
	// The settings block is one log entry with line breaks inside, so level and text must match as
	// a whole, tabs and spacing included.
	auto found = std::find(lines.begin(), lines.end(), std::make_pair((int)LOG_INFO, block));
	ASSERT_NE(found, lines.end());
	// Needed before looking at found - 1, which does not exist if the block is the first entry.
	ASSERT_NE(found, lines.begin());
	EXPECT_EQ(*(found - 1), std::make_pair((int)LOG_INFO, std::string("---------------------------------")));
	EXPECT_EQ(log.count(LOG_INFO, "NV12 texture support not available"), 1);

	// Reads back what the engine stored, as opposed to the struct that was passed in.
	struct kiv_video_info stored = {};
	ASSERT_TRUE(kiv_get_video_info(&stored));
	EXPECT_EQ(stored.output_width, 1280u);
	EXPECT_NE(kiv_get_video(), nullptr);
	// 1000000000 / 30 is 33333333.3; the fraction is dropped.
	EXPECT_EQ(kiv_get_frame_interval_ns(), 33333333u);

	EXPECT_NE(kiv_get_base_effect(KIV_EFFECT_DEFAULT), nullptr);
	EXPECT_NE(kiv_get_base_effect(KIV_EFFECT_SOLID), nullptr);
	EXPECT_EQ(kiv_get_base_effect(KIV_EFFECT_DEFAULT_RECT), nullptr) << "loaded on OpenGL only";
	EXPECT_EQ(kiv_get_base_effect((enum kiv_base_effect)10), nullptr);
	EXPECT_EQ(kiv_get_video_sdr_white_level(), 0.0f);
}

TEST_F(VideoD3D11, RefusalsKeepTheRunningVideo)
{
	EXPECT_EQ(kiv_get_video_sdr_white_level(), 300.0f) << "before the first reset";

	struct kiv_video_info ovi = controller_settings();
	ovi.graphics_module = "libkiv-none";
	EXPECT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_MODULE_NOT_FOUND);
	// This was the first reset, so its failure leaves no video at all. The refusals further down
	// come after a successful one.
	EXPECT_EQ(kiv_get_video(), nullptr);

	// Filled in again because the struct still holds the module name that cannot be loaded.
	ovi = controller_settings();
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);

	const struct {
		uint32_t output_width;
		int expected;
	} sizes[] = {{1, KIV_VIDEO_INVALID_PARAM}, {32769, KIV_VIDEO_INVALID_PARAM}};
	for (const auto &size : sizes) {
		ovi = controller_settings();
		ovi.output_width = size.output_width;
		EXPECT_EQ(kiv_reset_video(&ovi), size.expected) << size.output_width;
	}

	RawConsumer consumer;
	ASSERT_TRUE(kiv_add_raw_video_callback(nullptr, RawConsumer::callback, &consumer));
	EXPECT_TRUE(kiv_video_active());
	ovi = controller_settings();
	// A connected raw callback makes video active, and an active video refuses even unchanged
	// settings. Once the callback is removed, the next reset goes through.
	EXPECT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_CURRENTLY_ACTIVE);
	kiv_remove_raw_video_callback(RawConsumer::callback, &consumer);
	EXPECT_FALSE(kiv_video_active());

	// The graphics object stays: another module name is not used.
	ovi = controller_settings();
	ovi.graphics_module = "libkiv-none";
	EXPECT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);
	EXPECT_NE(kiv_get_video(), nullptr);
}

// The 10-bit and wider output formats read back half floats, which only the GPU conversion
// turns into their planes: where that conversion is off, or the format has none, the reset is
// refused with the message that names the format, and a later reset brings video back.
TEST_F(VideoD3D11, WideFormatsWithoutGpuConversionAreRefused)
{
	// I210, I412 and YA2L are refused with GPU conversion on as well as off, so they appear twice.
	// The other four are listed only with it off.
	const struct {
		enum video_format format;
		bool gpu_conversion;
	} cases[] = {
		{VIDEO_FORMAT_I010, false}, {VIDEO_FORMAT_P010, false}, {VIDEO_FORMAT_P216, false},
		{VIDEO_FORMAT_P416, false}, {VIDEO_FORMAT_I210, false}, {VIDEO_FORMAT_I210, true},
		{VIDEO_FORMAT_I412, false}, {VIDEO_FORMAT_I412, true},  {VIDEO_FORMAT_YA2L, false},
		{VIDEO_FORMAT_YA2L, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.format) + (c.gpu_conversion ? " with" : " without") + " GPU conversion");
		struct kiv_video_info ovi = controller_settings();
		ovi.output_format = c.format;
		ovi.gpu_conversion = c.gpu_conversion;
		// Created anew for each case, so a message from an earlier format cannot satisfy the
		// check.
		LogCapture log;
		EXPECT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_FAIL);
		EXPECT_TRUE(log.contains(LOG_ERROR, "CPU conversion not available for format: " + std::to_string(c.format)));
		EXPECT_EQ(kiv_get_video(), nullptr);
	}

	struct kiv_video_info ovi = controller_settings();
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);
	EXPECT_NE(kiv_get_video(), nullptr);
}

// Rec. 709 limited-range values of an RGB colour, computed on the CPU.
void rec709_limited(const block_colour &c, double *y, double *cb, double *cr)
{
	// The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which bring the colour differences
	// into -0.5 to 0.5. Pure red has luma 0.2126 and gives y = 62.6, cb = 102.3 and cr = 240.
	const double luma = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
	*y = 16.0 + 219.0 * luma;
	*cb = 128.0 + 224.0 * (c.b - luma) / 1.8556;
	*cr = 128.0 + 224.0 * (c.r - luma) / 1.5748;
}

TEST_F(VideoD3D11, ColourBlocksOnChannelZeroArriveAsRec709LimitedNV12)
{
	struct kiv_video_info ovi = controller_settings();
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);
	show_blocks();

	RawConsumer consumer;
	ASSERT_TRUE(kiv_add_raw_video_callback(nullptr, RawConsumer::callback, &consumer));
	ASSERT_TRUE(consumer.wait_for(3));
	kiv_remove_raw_video_callback(RawConsumer::callback, &consumer);

	const received_frame frame = consumer.frames().back();
	for (uint32_t i = 0; i < block_count; i++) {
		SCOPED_TRACE(blocks[i].name);
		double y, cb, cr;
		rec709_limited(blocks[i], &y, &cb, &cr);
		// Samples the centre of each block, away from the edges where neighbouring colours blend
		// in the chroma. For block 2, x is 2 * 256 + 128 = 640.
		const uint32_t x = i * block_width + block_width / 2;
		// Two neighbouring pixels share one Cb and Cr pair, so x is rounded down to even: Cb sits
		// at that byte and Cr at the next.
		const uint32_t chroma = (x / 2) * 2;
		EXPECT_NEAR(frame.y_row[x], y, 2.0);
		EXPECT_NEAR(frame.uv_row[chroma], cb, 2.0);
		EXPECT_NEAR(frame.uv_row[chroma + 1], cr, 2.0);
	}
}

// Packed RGB output without GPU conversion: the raw callback gets the picture itself, at the
// base size (where the output is the render texture, unscaled) and scaled down, in the byte
// order of the format asked for.
struct PackedCase {
	// Becomes the suffix of the test's name, so it has to be unique and made of letters, digits
	// and underscores.
	const char *name;
	enum video_format format;
	uint32_t output_width, output_height;
};

class VideoD3D11Packed : public VideoD3D11, public ::testing::WithParamInterface<PackedCase> {};

// The counterpart of RawConsumer for outputs of varying size: it goes by its own width and height,
// with four bytes per pixel. The test that uses it creates and destroys the event.
struct packed_rows {
	std::mutex mutex;
	uint32_t width = 0, height = 0;
	std::vector<std::vector<uint8_t>> rows; /* the middle row of each frame */
	os_event_t *event = nullptr;

	static void callback(void *param, struct video_data *frame)
	{
		packed_rows *self = (packed_rows *)param;
		const uint8_t *row = frame->data[0] + (size_t)frame->linesize[0] * (self->height / 2);
		{
			std::lock_guard<std::mutex> lock(self->mutex);
			self->rows.emplace_back(row, row + (size_t)self->width * 4);
		}
		os_event_signal(self->event);
	}
};

TEST_P(VideoD3D11Packed, RawFramesHoldThePictureInTheFormatsByteOrder)
{
	const PackedCase c = GetParam();
	struct kiv_video_info ovi = controller_settings();
	ovi.output_format = c.format;
	ovi.gpu_conversion = false;
	ovi.output_width = c.output_width;
	ovi.output_height = c.output_height;
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);
	show_blocks();

	packed_rows consumer;
	// The size and the event must be in place before the callback is added, because the engine's
	// thread reads them without the lock.
	consumer.width = c.output_width;
	consumer.height = c.output_height;
	os_event_init(&consumer.event, OS_EVENT_TYPE_AUTO);
	ASSERT_TRUE(kiv_add_raw_video_callback(nullptr, packed_rows::callback, &consumer));
	// Bounded so that a broken road fails instead of hanging; the callback goes either way.
	const uint64_t end = os_gettime_ns() + 60000000000ULL;
	auto arrived = [&] {
		std::lock_guard<std::mutex> lock(consumer.mutex);
		return consumer.rows.size() >= 3;
	};
	while (!arrived() && os_gettime_ns() < end)
		os_event_timedwait(consumer.event, 1000);
	kiv_remove_raw_video_callback(packed_rows::callback, &consumer);
	// Destroyed after the callback is removed, since the callback signals it. The assertion
	// follows both steps because a failing ASSERT returns at once and would leave the engine with
	// a pointer to a dead local.
	os_event_destroy(consumer.event);
	ASSERT_TRUE(arrived()) << "no frames";

	const std::vector<uint8_t> row = consumer.rows.back();
	const bool bgr = c.format == VIDEO_FORMAT_BGRA || c.format == VIDEO_FORMAT_BGRX;
	const uint32_t out_block = c.output_width / block_count;
	for (uint32_t i = 0; i < block_count; i++) {
		SCOPED_TRACE(blocks[i].name);
		// At half size a block is 640 / 5 = 128 pixels wide, so the centre of block 3 is pixel 3 *
		// 128 + 64 = 448, at byte 1792.
		const uint8_t *p = row.data() + (size_t)(i * out_block + out_block / 2) * 4;
		// The BGR formats store blue first, so red and blue swap places while green stays in the
		// middle. The fourth byte is not checked.
		const int r = bgr ? p[2] : p[0], g = p[1], b = bgr ? p[0] : p[2];
		EXPECT_NEAR(r, blocks[i].r * 255, 2.0);
		EXPECT_NEAR(g, blocks[i].g * 255, 2.0);
		EXPECT_NEAR(b, blocks[i].b * 255, 2.0);
	}
}

INSTANTIATE_TEST_SUITE_P(Formats, VideoD3D11Packed,
			 ::testing::Values(PackedCase{"BGRA_base", VIDEO_FORMAT_BGRA, width, height},
					   PackedCase{"BGRA_scaled", VIDEO_FORMAT_BGRA, width / 2, height / 2},
					   PackedCase{"RGBA_base", VIDEO_FORMAT_RGBA, width, height},
					   PackedCase{"RGBA_scaled", VIDEO_FORMAT_RGBA, width / 2, height / 2}),
			 [](const ::testing::TestParamInfo<PackedCase> &info) { return std::string(info.param.name); });

struct RateCase {
	uint32_t fps_num;
	uint32_t fps_den;
	// Nanoseconds per frame, rounded down: 30000/1001 gives 1000000000 * 1001 / 30000 =
	// 33366666.67, stored as 33366666.
	uint64_t interval;
};

class VideoD3D11Timing : public VideoD3D11, public ::testing::WithParamInterface<RateCase> {};

TEST_P(VideoD3D11Timing, FrameTimesAreWholeIntervalsAndTheFirstComesOneFrameLater)
{
	const RateCase rate = GetParam();
	struct kiv_video_info ovi = controller_settings();
	ovi.fps_num = rate.fps_num;
	ovi.fps_den = rate.fps_den;
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);
	EXPECT_EQ(kiv_get_frame_interval_ns(), rate.interval);
	show_blocks();

	RawConsumer consumer;
	// Read before connecting, so it is a lower bound for the first frame's timestamp.
	const uint64_t connected = kiv_get_video_frame_time();
	ASSERT_TRUE(kiv_add_raw_video_callback(nullptr, RawConsumer::callback, &consumer));
	ASSERT_TRUE(consumer.wait_for(6));
	kiv_remove_raw_video_callback(RawConsumer::callback, &consumer);

	const std::vector<received_frame> frames = consumer.frames();
	// The first frame was rendered in a tick after the connection, and delivered a frame later.
	EXPECT_GE(frames[0].timestamp, connected);
	for (size_t i = 1; i < frames.size(); i++) {
		const uint64_t step = frames[i].timestamp - frames[i - 1].timestamp;
		EXPECT_GT(step, 0u) << i;
		// Allows for lost frames: if one is skipped at 30/1, the step is 66666666, still a whole
		// number of intervals. A drift of a single nanosecond would fail.
		EXPECT_EQ(step % rate.interval, 0u) << "frame " << i << " step " << step;
	}
}

INSTANTIATE_TEST_SUITE_P(Rates, VideoD3D11Timing,
			 ::testing::Values(RateCase{30, 1, 33333333ULL}, RateCase{30000, 1001, 33366666ULL}));

// A tick callback that makes one chosen frame last 2.5 intervals.
struct slow_frame {
	// Set by the test before the callback is added, then changed only by slow_tick.
	int countdown;
	uint64_t interval;
	// Hands the result back to the test thread; zero means the slow tick has not finished yet.
	std::atomic<uint64_t> slow_tick_time;
};

void slow_tick(void *param, float)
{
	slow_frame *slow = (slow_frame *)param;
	// Tests the value before the decrement: starting from 3, three ticks return early, the fourth
	// sees 0 and is slow, and later ones see negative numbers.
	if (slow->countdown-- != 0)
		return;
	const uint64_t tick_time = kiv_get_video_frame_time();
	// Multiplied before dividing to keep the half: 33333333 * 5 / 2 is 83333332 ns, whereas 5 / 2
	// on its own would be 2.
	const uint64_t until = tick_time + slow->interval * 5 / 2;
	// Spins on purpose, holding up the thread that calls the tick callbacks so that the frame
	// overruns.
	while (os_gettime_ns() < until) {
	}
	// Stored after the wait, so a non-zero value tells the test that the overrun is complete.
	slow->slow_tick_time = tick_time;
}

TEST_F(VideoD3D11, AFrameOfTwoAndAHalfIntervalsIsCountedLaggedAndDeliveredTwice)
{
	struct kiv_video_info ovi = controller_settings();
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);
	show_blocks();

	RawConsumer consumer;
	ASSERT_TRUE(kiv_add_raw_video_callback(nullptr, RawConsumer::callback, &consumer));
	ASSERT_TRUE(consumer.wait_for(2));

	slow_frame slow;
	slow.countdown = 3;
	slow.interval = kiv_get_frame_interval_ns();
	slow.slow_tick_time = 0;
	kiv_add_tick_callback(slow_tick, &slow);
	// Rendered frames, not repeats: wait until the frame two intervals after the slow one.
	auto delivered = [&](uint64_t time) {
		const std::vector<received_frame> frames = consumer.frames();
		return std::find_if(frames.begin(), frames.end(), [&](const received_frame &f) {
			       return f.timestamp == time;
		       }) != frames.end();
	};
	const uint64_t end = os_gettime_ns() + 20000000000ULL;
	// The count is read before the slow tick is seen not to have ended: a count read after
	// that check could already hold the slow frame's lag if the test stalls in between.
	uint32_t lagged_before = 0;
	while (os_gettime_ns() < end) {
		const uint32_t lagged = kiv_get_lagged_frames();
		if (slow.slow_tick_time)
			break;
		lagged_before = lagged;
	}
	ASSERT_NE(slow.slow_tick_time.load(), 0u);
	const uint64_t slow_time = slow.slow_tick_time;
	while (!delivered(slow_time + 2 * slow.interval) && os_gettime_ns() < end)
		consumer.wait_for(consumer.frames().size() + 1);
	// Both callbacks hold pointers to locals of this test, so they are removed before the test
	// returns.
	kiv_remove_tick_callback(slow_tick, &slow);
	kiv_remove_raw_video_callback(RawConsumer::callback, &consumer);

	// At least one, not exactly one, since a busy machine may make other frames late too.
	EXPECT_GE(kiv_get_lagged_frames(), lagged_before + 1);

	// The slow frame stands for two intervals: delivered at its own time and once more an
	// interval later, with the same picture.
	const std::vector<received_frame> frames = consumer.frames();
	auto at = [&](uint64_t time) {
		return std::find_if(frames.begin(), frames.end(),
				    [&](const received_frame &f) { return f.timestamp == time; });
	};
	auto first = at(slow_time);
	auto repeat = at(slow_time + slow.interval);
	ASSERT_NE(first, frames.end());
	ASSERT_NE(repeat, frames.end());
	EXPECT_EQ(first->y_row, repeat->y_row);
	// The tick ended two and a half intervals after its start, yet the next rendered frame is
	// stamped at exactly two: lateness does not shift the grid of frame times.
	EXPECT_NE(at(slow_time + 2 * slow.interval), frames.end());
}

// The graphics thread feeds the source profiler every frame: the source on channel 0 gets
// tick and render figures; switching off frees them again (the fixture checks allocations).
TEST_F(VideoD3D11, SourceProfilerFiguresForTheSourceOnChannelZero)
{
	source_profiler_enable(true);
	struct kiv_video_info ovi = controller_settings();
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);
	show_blocks();

	RawConsumer consumer;
	ASSERT_TRUE(kiv_add_raw_video_callback(nullptr, RawConsumer::callback, &consumer));
	ASSERT_TRUE(consumer.wait_for(4));
	kiv_remove_raw_video_callback(RawConsumer::callback, &consumer);

	kiv_source_t *source = kiv_get_output_source(0);
	ASSERT_NE(source, nullptr);
	// The graphics thread collects a frame's figures at the end of its tick, after the frame
	// may already have reached the consumer: the figures are waited for, within a bound.
	struct source_profiler_result result = {};
	EXPECT_TRUE(test_support::wait_until([&] {
		// The fill comes first because the figures mean something only once it succeeds; until
		// then result keeps its zeros.
		return source_profiler_fill_result(source, &result) && result.tick_average > 0 &&
		       result.render_maximum > 0;
	})) << "the source on channel 0 got tick and render figures";
	EXPECT_GT(result.tick_average, 0u);
	EXPECT_GE(result.tick_maximum, result.tick_average);
	EXPECT_GT(result.render_maximum, 0u) << "the mix draws channel 0 every frame";
	// One figure takes the first render of a frame, the other the sum of all its renders, so the
	// sum cannot be smaller.
	EXPECT_GE(result.render_sum_average, result.render_average);
	// Gives back the reference that kiv_get_output_source handed out.
	kiv_source_release(source);
	source_profiler_enable(false);
}

TEST_F(VideoD3D11, ShutdownWithARawCallbackConnectedEnds)
{
	struct kiv_video_info ovi = controller_settings();
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);
	show_blocks();
	RawConsumer consumer;
	ASSERT_TRUE(kiv_add_raw_video_callback(nullptr, RawConsumer::callback, &consumer));
	ASSERT_TRUE(consumer.wait_for(1));
	// The callback is left connected on purpose: shutdown has to stop delivery and return, after
	// which the consumer can be destroyed.
	kiv_shutdown();
	EXPECT_FALSE(kiv_initialized());
}

void count_task(void *param)
{
	// A plain int is enough because the tests queue this task with waiting on, so the caller reads
	// the number only after the task has run.
	++*(int *)param;
}

TEST_F(VideoD3D11, GraphicsTasksRunOnTheGraphicsThreadAndNeverBlockAfterItEnds)
{
	struct kiv_video_info ovi = controller_settings();
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);

	int runs = 0;
	kiv_queue_task(KIV_TASK_GRAPHICS, count_task, &runs, true);
	EXPECT_EQ(runs, 1);

	// A second reset stops the thread; a waiting task queued meanwhile runs or is refused,
	// but never blocks the caller.
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);
	kiv_queue_task(KIV_TASK_GRAPHICS, count_task, &runs, true);
	// The second run shows that the thread started by the new reset serves tasks as well.
	EXPECT_EQ(runs, 2);
}

TEST_F(VideoD3D11, ViewMixesAreAddedAndRemovedOnTheNextFrame)
{
	struct kiv_video_info ovi = controller_settings();
	EXPECT_EQ(kiv_view_add(nullptr), nullptr);
	kiv_view_t *view = kiv_view_create();
	EXPECT_EQ(kiv_view_add(view), nullptr) << "no main mix before the first reset";
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);

	ovi.output_format = VIDEO_FORMAT_I420;
	ovi.output_width = 640;
	ovi.output_height = 360;
	// This mix gets its own format and output size but keeps the base size of the main one, which
	// is what lets the two share a render.
	video_t *first = kiv_view_add2(view, &ovi);
	video_t *second = kiv_view_add(view);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);

	// Two mixes of the view at the same base size share one render of its sources.
	kiv_source_t *counting = kiv_source_create("test_counting", "counting", nullptr, nullptr);
	kiv_view_set_source(view, 0, counting);
	kiv_source_release(counting);
	int runs = 0;
	// A waiting task lets the graphics thread get to work on the new mixes and source before the
	// counting starts.
	kiv_queue_task(KIV_TASK_GRAPHICS, count_task, &runs, true);
	kiv_add_tick_callback(count_tick, nullptr);
	const int renders_before = counted_renders;
	const int ticks_before = ticks;
	// Each call waits for the graphics thread, so ten of them span about ten frames; nine are
	// demanded because the tick callback may join in the middle of one.
	for (int i = 0; i < 10; i++)
		kiv_queue_task(KIV_TASK_GRAPHICS, count_task, &runs, true);
	kiv_remove_tick_callback(count_tick, nullptr);
	const int frames = ticks - ticks_before;
	const int renders = counted_renders - renders_before;
	EXPECT_GE(frames, 9);
	// If each of the two mixes rendered the source, ten frames would give about 20 renders, well
	// over the limit of 11. The slack of one is there because the two counters are not read at the
	// same instant.
	EXPECT_LE(renders, frames + 1) << "the view's source rendered once per mix";
	EXPECT_GE(renders, frames - 1);

	int seen = 0;
	kiv_view_enum_video_info(
		view,
		[](void *param, struct kiv_video_info *) {
			++*(int *)param;
			// Returning true asks the enumeration to go on; otherwise it could stop at the first
			// mix.
			return true;
		},
		&seen);
	EXPECT_EQ(seen, 2);

	// Detaches both mixes at once, as the empty enumeration shows, while destroying them is left
	// to the graphics thread.
	kiv_view_remove(view);
	seen = 0;
	kiv_view_enum_video_info(
		view,
		[](void *param, struct kiv_video_info *) {
			++*(int *)param;
			return true;
		},
		&seen);
	EXPECT_EQ(seen, 0);
	// Wait one frame: the graphics thread destroys the detached mixes before it runs tasks.
	runs = 0;
	kiv_queue_task(KIV_TASK_GRAPHICS, count_task, &runs, true);
	// The first task may still be served in a frame that began before the removal; the second one
	// makes sure that a further frame has started.
	kiv_queue_task(KIV_TASK_GRAPHICS, count_task, &runs, true);
	EXPECT_EQ(runs, 2);
	kiv_view_destroy(view);
}

struct display_draws {
	std::mutex mutex;
	// Keeps every size ever drawn, so wait_for_draw also succeeds for a size that was drawn before
	// it was called.
	std::vector<std::pair<uint32_t, uint32_t>> sizes;
	os_event_t *event = nullptr;
};

void record_draw(void *param, uint32_t cx, uint32_t cy)
{
	display_draws *draws = (display_draws *)param;
	{
		std::lock_guard<std::mutex> lock(draws->mutex);
		draws->sizes.emplace_back(cx, cy);
	}
	os_event_signal(draws->event);
}

// Waits until a draw of the given size was recorded.
bool wait_for_draw(display_draws &draws, uint32_t cx, uint32_t cy)
{
	const uint64_t end = os_gettime_ns() + 20000000000ULL;
	// Looks at the list before waiting, so a draw recorded earlier is found without a new signal.
	// The lock is dropped before the wait, or record_draw could not add anything.
	for (;;) {
		{
			std::lock_guard<std::mutex> lock(draws.mutex);
			if (std::find(draws.sizes.begin(), draws.sizes.end(), std::make_pair(cx, cy)) != draws.sizes.end())
				return true;
		}
		if (os_gettime_ns() > end)
			return false;
		os_event_timedwait(draws.event, 1000);
	}
}

TEST_F(VideoD3D11, DisplayOnAWindowDrawsAtItsSizeAndResizesOnTheNextFrame)
{
	struct kiv_video_info ovi = controller_settings();
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);

	WNDCLASSW window_class = {};
	window_class.lpfnWndProc = DefWindowProcW;
	window_class.hInstance = GetModuleHandleW(nullptr);
	window_class.lpszClassName = L"kiv-display-test";
	RegisterClassW(&window_class);
	// The window is never shown and its messages are not pumped; the display has to draw
	// regardless. The size here includes the borders, so the drawing size comes from desc below.
	HWND window = CreateWindowExW(0, L"kiv-display-test", L"display", WS_OVERLAPPEDWINDOW, 0, 0, 320, 240, nullptr,
				      nullptr, window_class.hInstance, nullptr);
	ASSERT_NE(window, nullptr);

	struct gs_swap_chain_desc desc = {};
	desc.hwnd = window;
	desc.cx = 320;
	desc.cy = 240;
	desc.num_backbuffers = 2;
	desc.format = GS_FMT_BGRA;
	desc.zsformat = GS_ZS_NONE;
	kiv_display_t *display = kiv_display_create(&desc, 0xFF0000FF);
	ASSERT_NE(display, nullptr);

	display_draws draws;
	os_event_init(&draws.event, OS_EVENT_TYPE_AUTO);
	kiv_display_add_draw_callback(display, record_draw, &draws);
	EXPECT_TRUE(wait_for_draw(draws, 320, 240));

	// Changes the display only; the window keeps its size.
	kiv_display_resize(display, 200, 100);
	EXPECT_TRUE(wait_for_draw(draws, 200, 100));
	uint32_t cx = 0, cy = 0;
	kiv_display_size(display, &cx, &cy);
	EXPECT_EQ(cx, 200u);
	EXPECT_EQ(cy, 100u);

	// Taken down in reverse order of use: no more callbacks, then the display that draws into the
	// window, then the event the callback signalled, then the window, and the class last because
	// it cannot go while a window uses it.
	kiv_display_remove_draw_callback(display, record_draw, &draws);
	kiv_display_destroy(display);
	os_event_destroy(draws.event);
	DestroyWindow(window);
	UnregisterClassW(L"kiv-display-test", window_class.hInstance);
}

TEST_F(VideoD3D11, CanvasMixesFollowVideoResets)
{
	struct kiv_video_info ovi = controller_settings();
	// Created while there is no graphics, so it gets no mix, and the later resets do not give it
	// one either. Only the explicit kiv_canvas_reset_video further down does.
	kiv_canvas_t *early = kiv_canvas_create("early", &ovi, 0);
	EXPECT_FALSE(kiv_canvas_has_video(early)) << "no mix without graphics";
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);

	struct kiv_video_info second_settings = controller_settings();
	// Differs from the main video's 30, so the check below can tell the canvas's own settings from
	// the main ones.
	second_settings.fps_num = 60;
	second_settings.output_width = 640;
	second_settings.output_height = 360;
	kiv_canvas_t *second = kiv_canvas_create("second", &second_settings, 0);
	ASSERT_TRUE(kiv_canvas_has_video(second));
	ASSERT_NE(kiv_canvas_get_video(second), nullptr);
	struct kiv_video_info stored = {};
	ASSERT_TRUE(kiv_canvas_get_video_info(second, &stored));
	EXPECT_EQ(stored.fps_num, 60u) << "the canvas keeps the settings it was given";

	kiv_canvas_t *main_canvas = kiv_get_main_canvas();
	// The main canvas refuses a reset of its own, even with valid settings; its video changes
	// through kiv_reset_video.
	EXPECT_FALSE(kiv_canvas_reset_video(main_canvas, &ovi));
	kiv_canvas_release(main_canvas);

	// A video reset rebuilds the second canvas's mix from its stored settings.
	ASSERT_EQ(reset(&ovi), KIV_VIDEO_SUCCESS);
	EXPECT_TRUE(kiv_canvas_has_video(second));
	EXPECT_NE(kiv_canvas_get_video(second), nullptr);
	EXPECT_FALSE(kiv_canvas_has_video(early));

	EXPECT_TRUE(kiv_canvas_reset_video(early, &second_settings));
	EXPECT_TRUE(kiv_canvas_has_video(early));

	// Both canvases belong to the test and must be released here, or TearDown would find their
	// allocations.
	kiv_canvas_release(early);
	kiv_canvas_release(second);
}

} // namespace
