/*
 * Runs a video output with its real delivery thread and checks what connected callbacks receive,
 * how frames are counted and what is logged. A test opens an output through output_owner, connects
 * consumer objects, and pushes frames with produce, which reserves a slot, marks it and hands it
 * over. The delivery thread then calls consumer::callback, which records the frame under a mutex
 * and wakes the test waiting in wait_count or wait_holding. Tests stop the output before they read
 * final counters. A consumer that is still connected at the end of a test is declared before the
 * output, so it outlives the callbacks.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "media/tests/video-test-support.h"
#include "media/video-io.h"
#include "test-support.h"

using namespace video_test;
using test_support::LogCapture;

namespace {

// Upper bound for each wait, so that a lost frame ends in a failed assertion instead of a hung
// test run.
constexpr auto wait_limit = std::chrono::seconds(20);

struct delivery {
	uint64_t timestamp;
	uint8_t marker; // first byte of plane 0
	// Kept for comparing addresses: it tells whether the consumer was handed the cached slot
	// itself or another buffer. The slot may be reused after the callback, so the pixels are not
	// read through it later.
	const uint8_t *plane0;
	std::vector<std::vector<uint8_t>> planes; // kept when the consumer asks for them
};

// A raw consumer: records what it receives; can hold the delivery thread at its first frame.
struct consumer {
	// Format and size describe the frames this consumer expects. They matter when keep_planes is
	// set, because frame_bytes needs them to know how many bytes to copy; the zero sizes must be
	// replaced first.
	enum video_format format = VIDEO_FORMAT_NV12;
	uint32_t width = 0, height = 0;
	bool keep_planes = false;
	bool hold_first = false;

	// Guards got, holding and released. The settings above are written before the consumer is
	// connected and are not changed afterwards, so the callback reads them without the lock.
	std::mutex mutex;
	std::condition_variable changed;
	// Grows by one entry per callback and never shrinks, which is why waiting for "at least count"
	// entries is enough.
	std::vector<delivery> got;
	bool holding = false;
	bool released = false;

	static void callback(void *param, struct video_data *frame)
	{
		consumer *self = (consumer *)param;
		delivery d{frame->timestamp, frame->data[0][0], frame->data[0], {}};
		// Pixels have to be copied inside the callback, while the frame is still ours to read. The
		// copy is made before the lock is taken, so it does not block a test that is counting
		// frames.
		if (self->keep_planes)
			d.planes = frame_bytes(frame->data, frame->linesize, self->format, self->width, self->height);

		std::unique_lock<std::mutex> lock(self->mutex);
		// Has to be decided before the push below, since got is empty only for the first frame.
		const bool hold = self->hold_first && self->got.empty();
		self->got.push_back(std::move(d));
		if (hold)
			self->holding = true;
		// One notification serves both kinds of waiter: those counting frames and those waiting
		// for holding.
		self->changed.notify_all();
		// Waiting gives up the mutex, so the test can still count, take snapshots and call release
		// while the delivery thread is parked here. If release is never called, the time limit
		// lets the thread go on.
		if (hold)
			self->changed.wait_for(lock, wait_limit, [&] { return self->released; });
	}

	// Returns true as soon as count frames have arrived, at once for a count of 0, and false if
	// the time limit passes first.
	bool wait_count(size_t count)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, wait_limit, [&] { return got.size() >= count; });
	}

	bool wait_holding()
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, wait_limit, [&] { return holding; });
	}

	// The flag stays set, so a release that comes before the callback starts to wait is not lost:
	// the wait then ends immediately.
	void release()
	{
		std::lock_guard<std::mutex> lock(mutex);
		released = true;
		changed.notify_all();
	}

	size_t count()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return got.size();
	}

	// Returns a copy, so the caller can walk through it without the lock even while frames are
	// still arriving.
	std::vector<delivery> snapshot()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return got;
	}
};

// Ties an open output to a scope. Tests that compare bnum_allocs put it in an inner block, so that
// the output is closed before the second count.
struct output_owner {
	video_t *video = nullptr;
	struct video_output_info info = {};

	explicit output_owner(uint32_t fps_num = 30, uint32_t fps_den = 1, size_t cache = 6,
			      enum video_format format = VIDEO_FORMAT_NV12, uint32_t width = 64, uint32_t height = 32)
	{
		info = {"video", format, fps_num, fps_den, width, height, cache, VIDEO_CS_709, VIDEO_RANGE_PARTIAL};
		// A constructor cannot use the ASSERT macros, because they return from the function, so a
		// failed open is recorded and the test carries on.
		EXPECT_EQ(video_output_open(&video, &info), VIDEO_OUTPUT_SUCCESS);
	}
	~output_owner() { video_output_close(video); }
};

// Produces one frame: reserves a slot, marks plane 0's first byte, hands it over.
bool produce(video_t *video, uint64_t timestamp, uint8_t marker, int count = 1, uint8_t **plane0 = nullptr)
{
	struct video_frame frame = {};
	// On refusal no slot is held, so the function leaves without the matching unlock.
	if (!video_output_lock_frame(video, &frame, count, timestamp))
		return false;
	// The marker has to be written before the unlock, because from then on the delivery thread may
	// read the slot.
	frame.data[0][0] = marker;
	if (plane0)
		*plane0 = frame.data[0];
	video_output_unlock_frame(video);
	return true;
}

TEST(VideoOutput, OpenRefusesZeroSizesAndRates)
{
	const long allocs = bnum_allocs();
	// Each row sets exactly one of the four values to zero, so a missing check shows up as a
	// single failing row.
	const struct {
		uint32_t num, den, w, h;
	} cases[] = {{0, 1, 64, 32}, {30, 0, 64, 32}, {30, 1, 0, 32}, {30, 1, 64, 0}};
	for (const auto &c : cases) {
		const struct video_output_info info = {"video", VIDEO_FORMAT_NV12, c.num, c.den, c.w, c.h, 6,
						       VIDEO_CS_709, VIDEO_RANGE_PARTIAL};
		// The address of a local serves as a recognisable non-null value. Finding it unchanged
		// after the call proves that a refused open does not write to the handle.
		video_t *video = (video_t *)&allocs;
		EXPECT_EQ(video_output_open(&video, &info), VIDEO_OUTPUT_INVALIDPARAM);
		EXPECT_EQ(video, (video_t *)&allocs);
	}
	video_t *video = nullptr;
	EXPECT_EQ(video_output_open(&video, nullptr), VIDEO_OUTPUT_INVALIDPARAM);
	// Refused opens must leave no allocation behind.
	EXPECT_EQ(bnum_allocs(), allocs);
}

TEST(VideoOutput, DescriptionAndFrameTime)
{
	const long allocs = bnum_allocs();
	{
		output_owner ntsc(30000, 1001, 20, VIDEO_FORMAT_I420, 1280, 720);
		// 1001 * 1000000000 / 30000 is 33366666.67 ns, and the fraction is cut off, not rounded
		// up.
		EXPECT_EQ(video_output_get_frame_time(ntsc.video), 33366666u);
		EXPECT_DOUBLE_EQ(video_output_get_frame_rate(ntsc.video), 30000.0 / 1001.0);
		EXPECT_EQ(video_output_get_format(ntsc.video), VIDEO_FORMAT_I420);
		EXPECT_EQ(video_output_get_width(ntsc.video), 1280u);
		EXPECT_EQ(video_output_get_height(ntsc.video), 720u);
		const struct video_output_info *info = video_output_get_info(ntsc.video);
		ASSERT_NE(info, nullptr);
		EXPECT_EQ(info->cache_size, 16u); // at most 16 slots
		EXPECT_STREQ(info->name, "video");
		EXPECT_FALSE(video_output_active(ntsc.video));
		EXPECT_FALSE(video_output_stopped(ntsc.video));

		output_owner thirty(30, 1);
		EXPECT_EQ(video_output_get_frame_time(thirty.video), 33333333u);
	}
	EXPECT_EQ(bnum_allocs(), allocs);
}

TEST(VideoOutput, NullHandleGivesNeutralAnswers)
{
	EXPECT_EQ(video_output_get_skipped_frames(nullptr), 0u);
	EXPECT_EQ(video_output_get_total_frames(nullptr), 0u);
	EXPECT_FALSE(video_output_active(nullptr));
	// A null output counts as stopped, although it is also not active.
	EXPECT_TRUE(video_output_stopped(nullptr));
	EXPECT_EQ(video_output_get_info(nullptr), nullptr);
	EXPECT_EQ(video_output_get_frame_time(nullptr), 0u);
	EXPECT_EQ(video_output_get_format(nullptr), VIDEO_FORMAT_NONE);
	EXPECT_EQ(video_output_get_width(nullptr), 0u);
	EXPECT_EQ(video_output_get_height(nullptr), 0u);
	EXPECT_EQ(video_output_get_frame_rate(nullptr), 0.0);
	struct video_frame frame = {};
	EXPECT_FALSE(video_output_lock_frame(nullptr, &frame, 1, 0));
	EXPECT_FALSE(video_output_connect(nullptr, nullptr, consumer::callback, nullptr));
	EXPECT_FALSE(video_output_disconnect(nullptr, consumer::callback, nullptr));
	EXPECT_EQ(video_output_create_divided(nullptr, 2), nullptr);
	// These calls return nothing to compare; they pass by coming back without a crash.
	video_output_unlock_frame(nullptr);
	video_output_stop(nullptr);
	video_output_close(nullptr);
	video_output_free_divided(nullptr);
	video_output_add_gpu_encoder(nullptr);
	video_output_remove_gpu_encoder(nullptr);
	video_output_count_gpu_frame(nullptr);
	video_output_count_gpu_skip(nullptr);
}

TEST(VideoOutput, FramesArriveInOrderFromAProducerThread)
{
	consumer c;
	output_owner out;
	ASSERT_TRUE(video_output_connect(out.video, nullptr, consumer::callback, &c));
	EXPECT_TRUE(video_output_active(out.video));
	const uint64_t frame_time = video_output_get_frame_time(out.video);

	constexpr int frames = 40;
	bool all_locked = true;
	std::thread producer([&] {
		for (int i = 0; i < frames; i++) {
			// At most four frames ahead of the consumer: the six slots never fill up.
			{
				// Frame i waits until i - 3 frames have arrived: frame 10 waits for 7, which
				// leaves 7, 8 and 9 pending plus itself. The cast to int is needed because for i
				// below 3 the bound is negative, and an unsigned comparison would turn it into a
				// huge number and wait until the time limit.
				std::unique_lock<std::mutex> lock(c.mutex);
				c.changed.wait_for(lock, wait_limit, [&] { return (int)c.got.size() >= i - 3; });
			}
			// The &= still calls produce after an earlier failure. The flag is written on this
			// thread and read after the join, so it needs no lock.
			all_locked &= produce(out.video, 1000 + i * frame_time, (uint8_t)i);
		}
	});
	producer.join();
	EXPECT_TRUE(all_locked);
	// All frames must have arrived before the stop below, which ends the delivery thread.
	ASSERT_TRUE(c.wait_count(frames));

	video_output_stop(out.video); // the counters are final once the thread has ended
	const auto got = c.snapshot();
	ASSERT_EQ(got.size(), (size_t)frames);
	for (int i = 0; i < frames; i++) {
		EXPECT_EQ(got[i].marker, i);
		EXPECT_EQ(got[i].timestamp, 1000 + i * frame_time);
	}
	EXPECT_EQ(video_output_get_total_frames(out.video), (uint32_t)frames);
	EXPECT_EQ(video_output_get_skipped_frames(out.video), 0u);
	EXPECT_TRUE(video_output_disconnect(out.video, consumer::callback, &c));
	EXPECT_FALSE(video_output_active(out.video));
}

TEST(VideoOutput, DivisorTakesTheFirstFrameAndEveryNth)
{
	consumer every, third_a, third_b;
	output_owner out;
	// Two inputs share the divisor 3 and sit on either side of an undivided one, which shows that
	// each keeps its own count whatever its position.
	ASSERT_TRUE(video_output_connect2(out.video, nullptr, 3, consumer::callback, &third_a));
	ASSERT_TRUE(video_output_connect(out.video, nullptr, consumer::callback, &every));
	ASSERT_TRUE(video_output_connect2(out.video, nullptr, 3, consumer::callback, &third_b));

	for (int i = 0; i < 10; i++) {
		// Keeps at most four frames pending, as in the producer test. The condition avoids an
		// unsigned wrap for small i.
		ASSERT_TRUE(every.wait_count(i > 3 ? i - 3 : 0));
		ASSERT_TRUE(produce(out.video, i, (uint8_t)i));
	}
	ASSERT_TRUE(every.wait_count(10));
	// The wait above covers the undivided consumer alone. Stopping ends the delivery thread, so
	// third_b has also had its turn at frame 9 before the lists are read.
	video_output_stop(out.video);

	const std::vector<uint8_t> expected = {0, 3, 6, 9};
	for (consumer *c : {&third_a, &third_b}) {
		std::vector<uint8_t> markers;
		for (const auto &d : c->snapshot())
			markers.push_back(d.marker);
		EXPECT_EQ(markers, expected);
	}
	EXPECT_EQ(every.count(), 10u);
}

TEST(VideoOutput, FrameWithCountIsShownThatManyTimes)
{
	consumer c;
	output_owner out;
	ASSERT_TRUE(video_output_connect(out.video, nullptr, consumer::callback, &c));
	// With a frame time of 33333333 ns, the three showings are stamped 5000000000, 5033333333 and
	// 5066666666.
	const uint64_t t = 5000000000ull, ft = video_output_get_frame_time(out.video);
	ASSERT_TRUE(produce(out.video, t, 7, 3));
	ASSERT_TRUE(c.wait_count(3));
	video_output_stop(out.video);

	const auto got = c.snapshot();
	ASSERT_EQ(got.size(), 3u);
	for (size_t i = 0; i < 3; i++) {
		EXPECT_EQ(got[i].timestamp, t + i * ft);
		EXPECT_EQ(got[i].marker, 7);
	}
	// Repeats asked for through the count are part of the total but are not skips.
	EXPECT_EQ(video_output_get_total_frames(out.video), 3u);
	EXPECT_EQ(video_output_get_skipped_frames(out.video), 0u);
}

// A consumer that holds the delivery thread lets the cache fill; frames produced then are
// dropped and the newest cached one is shown in their place, counted as skipped.
TEST(VideoOutput, SlowConsumerRepeatsAreSkippedAndLoggedAtDisconnect)
{
	LogCapture log;
	consumer c;
	output_owner out;
	// Must be set before connecting, since the callback reads it without the lock.
	c.hold_first = true;
	ASSERT_TRUE(video_output_connect(out.video, nullptr, consumer::callback, &c));
	const uint64_t ft = video_output_get_frame_time(out.video);

	ASSERT_TRUE(produce(out.video, 1 * ft, 1));
	// From here the delivery thread is parked in the callback and frame 1 still occupies its slot,
	// so five more frames fill all six.
	ASSERT_TRUE(c.wait_holding());
	for (uint8_t i = 2; i <= 6; i++)
		ASSERT_TRUE(produce(out.video, i * ft, i)) << (int)i;
	EXPECT_FALSE(produce(out.video, 7 * ft, 7)); // all six slots wait
	EXPECT_FALSE(produce(out.video, 8 * ft, 8));
	c.release();
	ASSERT_TRUE(c.wait_count(8));
	video_output_stop(out.video);

	const auto got = c.snapshot();
	ASSERT_EQ(got.size(), 8u);
	// Frames 7 and 8 found no slot, so frame 6 is shown two more times. Each repeat still advances
	// by one frame time, which keeps the timestamps evenly spaced.
	const uint8_t markers[8] = {1, 2, 3, 4, 5, 6, 6, 6};
	const uint64_t times[8] = {1 * ft, 2 * ft, 3 * ft, 4 * ft, 5 * ft, 6 * ft, 7 * ft, 8 * ft};
	for (size_t i = 0; i < 8; i++) {
		EXPECT_EQ(got[i].marker, markers[i]) << i;
		EXPECT_EQ(got[i].timestamp, times[i]) << i;
	}
	EXPECT_EQ(video_output_get_skipped_frames(out.video), 2u);
	EXPECT_EQ(video_output_get_total_frames(out.video), 8u);

	// Stopping does not write the summary. It appears when the last consumer disconnects, with 2
	// skipped of 8 shown, or 25%.
	EXPECT_EQ(log.count(LOG_INFO, "Video stopped, number of skipped frames due to encoding lag: 2/8 (25.0%)"), 0);
	EXPECT_TRUE(video_output_disconnect(out.video, consumer::callback, &c));
	EXPECT_EQ(log.count(LOG_INFO, "Video stopped, number of skipped frames due to encoding lag: 2/8 (25.0%)"), 1);
}

TEST(VideoOutput, CacheSizeBoundsTheSlots)
{
	for (size_t cache : {(size_t)20, (size_t)6}) {
		consumer c;
		output_owner out(30, 1, cache);
		c.hold_first = true;
		ASSERT_TRUE(video_output_connect(out.video, nullptr, consumer::callback, &c));
		ASSERT_TRUE(produce(out.video, 0, 0));
		ASSERT_TRUE(c.wait_holding());
		// Starts at 1 for the frame being held. The limit of 40 ends the loop even if slots never
		// ran out.
		size_t locked = 1;
		while (locked < 40 && produce(out.video, locked, (uint8_t)locked))
			locked++;
		// A request for 20 slots gives 16, while 6 is taken as it is.
		EXPECT_EQ(locked, cache > 16 ? 16u : cache);
		// Lets the callback return before the output closes at the end of this pass.
		c.release();
	}

	output_owner none(30, 1, 0);
	struct video_frame frame = {};
	EXPECT_FALSE(video_output_lock_frame(none.video, &frame, 1, 0));
	// Asked twice to show that the first refusal leaves nothing behind that would let the second
	// succeed.
	EXPECT_FALSE(video_output_lock_frame(none.video, &frame, 1, 0));
}

TEST(VideoOutput, ConnectAndDisconnectRules)
{
	LogCapture log;
	consumer a, b;
	output_owner out;
	EXPECT_FALSE(video_output_connect(out.video, nullptr, nullptr, &a));
	EXPECT_FALSE(video_output_connect2(out.video, nullptr, 0, consumer::callback, &a));
	EXPECT_FALSE(video_output_active(out.video));

	// A connection is identified by callback and parameter together, so the same callback can
	// serve both a and b, but not a twice.
	EXPECT_TRUE(video_output_connect(out.video, nullptr, consumer::callback, &a));
	EXPECT_FALSE(video_output_connect(out.video, nullptr, consumer::callback, &a)); // same pair
	EXPECT_TRUE(video_output_connect(out.video, nullptr, consumer::callback, &b));  // other parameter

	EXPECT_FALSE(video_output_disconnect(out.video, nullptr, &a));
	EXPECT_TRUE(video_output_disconnect(out.video, consumer::callback, &a));
	EXPECT_FALSE(video_output_disconnect(out.video, consumer::callback, &a));
	// Still active because b remains; the output goes idle with its last input.
	EXPECT_TRUE(video_output_active(out.video));
	EXPECT_TRUE(video_output_disconnect2(out.video, consumer::callback, &b));
	EXPECT_FALSE(video_output_active(out.video));

	// A format the scaler cannot write.
	const struct video_conversion_info v210 = {VIDEO_FORMAT_V210, 0, 0, VIDEO_RANGE_PARTIAL, VIDEO_CS_709};
	EXPECT_FALSE(video_output_connect(out.video, &v210, consumer::callback, &a));
	EXPECT_EQ(log.count(LOG_ERROR, "video_input_init: Bad scale conversion type"), 1);
	// A connect that fails while setting up the scaler must not leave a half-made input that keeps
	// the output active.
	EXPECT_FALSE(video_output_active(out.video));
}

// Inputs get a scaler only where size, format, range fullness or matrix differ: the others
// receive the cached frame's own planes.
TEST(VideoOutput, ScalerOnlyWhereTheConversionDiffers)
{
	// The vector gets its full size at construction: consumer holds a mutex and cannot be moved,
	// and the connected pointers must stay valid.
	std::vector<consumer> consumers(7);
	output_owner out;
	// A size of 0 and the DEFAULT range and colour space stand for the output's own values, and
	// sRGB counts as the same matrix as 709. In the last row the width alone differs, which is
	// enough to need a scaler.
	const struct {
		bool null_conversion;
		struct video_conversion_info conversion;
		bool scaled;
	} cases[] = {
		{true, {}, false},
		{false, {VIDEO_FORMAT_NV12, 0, 0, VIDEO_RANGE_PARTIAL, VIDEO_CS_SRGB}, false},
		{false, {VIDEO_FORMAT_NV12, 64, 32, VIDEO_RANGE_DEFAULT, VIDEO_CS_DEFAULT}, false},
		{false, {VIDEO_FORMAT_NV12, 0, 0, VIDEO_RANGE_FULL, VIDEO_CS_709}, true},
		{false, {VIDEO_FORMAT_NV12, 0, 0, VIDEO_RANGE_PARTIAL, VIDEO_CS_601}, true},
		{false, {VIDEO_FORMAT_I420, 0, 0, VIDEO_RANGE_PARTIAL, VIDEO_CS_709}, true},
		{false, {VIDEO_FORMAT_NV12, 32, 0, VIDEO_RANGE_PARTIAL, VIDEO_CS_709}, true},
	};
	ASSERT_EQ(consumers.size(), sizeof(cases) / sizeof(cases[0]));
	for (size_t i = 0; i < consumers.size(); i++)
		ASSERT_TRUE(video_output_connect(out.video, cases[i].null_conversion ? nullptr : &cases[i].conversion,
						 consumer::callback, &consumers[i]));

	uint8_t *plane0 = nullptr;
	ASSERT_TRUE(produce(out.video, 0, 200, 1, &plane0));
	for (size_t i = 0; i < consumers.size(); i++) {
		ASSERT_TRUE(consumers[i].wait_count(1)) << i;
		// An address other than the slot's means that the frame came out of a scaler's buffer.
		EXPECT_EQ(consumers[i].snapshot()[0].plane0 != plane0, cases[i].scaled) << "case " << i;
	}
}

// The mix's NV12 frames to a raw NV12 consumer and a 640x360 I420 one at the same time.
TEST(VideoOutput, I420ConsumerBesideNv12MatchesBareSwscale)
{
	const long allocs = bnum_allocs();
	{
		const uint32_t w = 1280, h = 720;
		consumer nv12, i420;
		output_owner out(30, 1, 6, VIDEO_FORMAT_NV12, w, h);
		nv12.keep_planes = i420.keep_planes = true;
		nv12.width = w;
		nv12.height = h;
		i420.format = VIDEO_FORMAT_I420;
		i420.width = 640;
		i420.height = 360;
		const struct video_conversion_info to_i420 = {VIDEO_FORMAT_I420, 640, 360, VIDEO_RANGE_PARTIAL,
							      VIDEO_CS_709};
		ASSERT_TRUE(video_output_connect(out.video, nullptr, consumer::callback, &nv12));
		ASSERT_TRUE(video_output_connect(out.video, &to_i420, consumer::callback, &i420));

		// Only the g and b members are used below: g for the luma blocks, b for the chroma blocks.
		const std::vector<bgra> palette = {{16, 200, 90, 255}, {240, 30, 128, 255}, {128, 128, 16, 255},
						   {60, 90, 200, 255}};
		std::vector<std::vector<std::vector<uint8_t>>> produced;
		for (uint32_t n = 0; n < 3; n++) {
			ASSERT_TRUE(nv12.wait_count(n > 2 ? n - 2 : 0));
			struct video_frame frame = {};
			ASSERT_TRUE(video_output_lock_frame(out.video, &frame, 1, n));
			// Luma and chroma patterns of blocks and gradients that differ per frame.
			for (uint32_t y = 0; y < h; y++)
				for (uint32_t x = 0; x < w; x++)
					frame.data[0][y * frame.linesize[0] + x] = (uint8_t)(palette[(x / 40 + y / 24 + n) % 4].g + x / 16);
			for (uint32_t y = 0; y < h / 2; y++)
				for (uint32_t x = 0; x < w; x++)
					frame.data[1][y * frame.linesize[1] + x] = (uint8_t)(palette[(x / 32 + y / 16 + n) % 4].b ^ (x & 1 ? 0x3C : 0));
			// Copied before the unlock, while the slot still belongs to this thread.
			produced.push_back(frame_bytes(frame.data, frame.linesize, VIDEO_FORMAT_NV12, w, h));
			video_output_unlock_frame(out.video);
		}
		ASSERT_TRUE(nv12.wait_count(3));
		ASSERT_TRUE(i420.wait_count(3));

		const auto raw = nv12.snapshot(), scaled = i420.snapshot();
		for (size_t n = 0; n < 3; n++) {
			EXPECT_EQ(raw[n].planes, produced[n]) << "frame " << n;
			EXPECT_EQ(scaled[n].timestamp, n);

			const uint8_t *src[8] = {produced[n][0].data(), produced[n][1].data()};
			// Both strides are w because the copied rows carry no padding, and an NV12 chroma row
			// holds w / 2 pairs of two bytes.
			const uint32_t src_lines[8] = {w, w};
			const auto expected = bare_scale({VIDEO_FORMAT_NV12, w, h, VIDEO_RANGE_PARTIAL, VIDEO_CS_709}, src,
							 src_lines,
							 {VIDEO_FORMAT_I420, 640, 360, VIDEO_RANGE_PARTIAL, VIDEO_CS_709},
							 VIDEO_SCALE_FAST_BILINEAR);
			ASSERT_EQ(scaled[n].planes.size(), 3u);
			// Compared inside EXPECT_TRUE, so a mismatch reports the frame number and does not
			// print whole planes.
			EXPECT_TRUE(scaled[n].planes == expected) << "frame " << n;
		}
		// One input leaves by disconnecting while the other is still connected when the output
		// closes. The allocation count below has to balance for both.
		EXPECT_TRUE(video_output_disconnect(out.video, consumer::callback, &i420));
	}
	EXPECT_EQ(bnum_allocs(), allocs);
}

TEST(VideoOutput, StoppedOutputStillTakesFramesButDeliversNone)
{
	consumer c;
	output_owner out;
	ASSERT_TRUE(video_output_connect(out.video, nullptr, consumer::callback, &c));
	video_output_stop(out.video);
	// A second stop must be harmless.
	video_output_stop(out.video);
	EXPECT_TRUE(video_output_stopped(out.video));
	EXPECT_TRUE(produce(out.video, 0, 1));
	EXPECT_TRUE(produce(out.video, 1, 2));
	// Reliable without waiting, because the delivery thread ended with the stop and nothing can
	// arrive late.
	EXPECT_EQ(c.count(), 0u);
}

TEST(VideoOutput, DividedOutputReportsItsRateAndActsOnTheParent)
{
	output_owner out(60, 1);
	video_t *half = video_output_create_divided(out.video, 2);
	ASSERT_NE(half, nullptr);
	EXPECT_EQ(video_output_create_divided(out.video, 1), nullptr);

	const struct video_output_info *info = video_output_get_info(half);
	EXPECT_EQ(info->fps_num, 60u);
	// The divisor multiplies the denominator, 1 * 2, in the divided output's own info; the
	// parent's info stays at 1.
	EXPECT_EQ(info->fps_den, 2u);
	EXPECT_EQ(video_output_get_info(out.video)->fps_den, 1u);
	// Rate and frame time, unlike the info, are answered with the parent's values.
	EXPECT_DOUBLE_EQ(video_output_get_frame_rate(half), 60.0);
	EXPECT_EQ(video_output_get_frame_time(half), video_output_get_frame_time(out.video));

	consumer c;
	ASSERT_TRUE(video_output_connect(half, nullptr, consumer::callback, &c));
	EXPECT_TRUE(video_output_active(out.video));
	ASSERT_TRUE(produce(half, 42, 9));
	ASSERT_TRUE(c.wait_count(1));
	EXPECT_EQ(c.snapshot()[0].marker, 9);
	// Connected through half but removed through the parent, which shows that both handles work on
	// one list of inputs. It also has to happen before the scope ends, because c is declared after
	// out and is destroyed first.
	EXPECT_TRUE(video_output_disconnect(out.video, consumer::callback, &c));
	EXPECT_FALSE(video_output_active(half));

	video_output_free_divided(out.video); // a root is left alone
	EXPECT_FALSE(video_output_stopped(out.video));
	video_output_free_divided(half);
}

TEST(VideoOutput, GpuEncodersHoldTheCountersAndTheSummary)
{
	LogCapture log;
	output_owner out;
	// Counted while the output is idle, so that the restart below has a non-zero total to clear.
	video_output_count_gpu_frame(out.video);
	video_output_add_gpu_encoder(out.video); // the output goes into use: counters restart
	EXPECT_EQ(video_output_get_total_frames(out.video), 0u);
	for (int i = 0; i < 4; i++)
		video_output_count_gpu_frame(out.video);
	video_output_count_gpu_skip(out.video);

	consumer c;
	ASSERT_TRUE(video_output_connect(out.video, nullptr, consumer::callback, &c));
	EXPECT_EQ(video_output_get_total_frames(out.video), 4u); // still in use: no restart
	EXPECT_TRUE(video_output_disconnect(out.video, consumer::callback, &c));
	// The consumer has left but the GPU encoder still keeps the output in use, so no summary is
	// due yet.
	EXPECT_FALSE(log.contains("Video stopped"));

	video_output_remove_gpu_encoder(out.video);
	EXPECT_EQ(log.count(LOG_INFO, "Video stopped, number of skipped frames due to encoding lag: 1/4 (25.0%)"), 1);
	// Leaving use logs the counters but does not clear them.
	EXPECT_EQ(video_output_get_skipped_frames(out.video), 1u);
}

} // namespace
