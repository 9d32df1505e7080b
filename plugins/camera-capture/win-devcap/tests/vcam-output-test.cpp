// The virtual-camera output as the engine loads it from the plug-in: registered only with
// the filter's class key in the 32-bit registry view, the size file, frames into the frame
// queue (read back here as a filter would), the delay ring and the teardown.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "foundation/os-file.h"
#include "foundation/os-time.h"
#include "frame-queue.h"
#include "frame-scaler.h"
#include "media/tests/output-test-types.h"
#include "objects/tests/engine-fixture.h"
#include "test-support.h"
#include "vcam-output.h"
#include "filter-class-key.h"

using output_test::driven_video;
using test_support::LogCapture;
using vcam_test::FilterClassKey;

namespace {

TEST(VcamOutputArithmetic, FrameIntervalDelayTextAndRingSize)
{
	// Intervals are in 100 ns units and the fraction is cut off: 1001 * 10000000 / 30000 is
	// 333666.67, so 333666 is expected.
	EXPECT_EQ(vcam_frame_interval(30, 1), 333333u);
	EXPECT_EQ(vcam_frame_interval(60, 1), 166666u);
	EXPECT_EQ(vcam_frame_interval(30000, 1001), 333666u);
	EXPECT_EQ(vcam_frame_interval(0, 1), 0u);

	// Leading blanks are skipped and trailing text is ignored, text without digits gives no delay,
	// and a minus sign or a value above 10000 gives the 10000 ms maximum.
	const struct {
		const char *text;
		uint32_t ms;
	} delays[] = {{"5000", 5000}, {"20000", 10000}, {"  250ms", 250}, {"abc", 0}, {"", 0},
		      {"-5", 10000},  {"99999999999999999999", 10000}};
	for (const auto &d : delays)
		EXPECT_EQ(vcam_parse_delay_ms(d.text), d.ms) << "'" << d.text << "'";

	// The slots are the delay divided by the whole milliseconds of a frame, plus 8: 5000 / 33 is
	// 151, so 159, and 5000 / 16 is 312, so 320. The last row would need 100008 slots and stops at
	// the cap of 1024.
	const struct {
		uint32_t delay_ms;
		uint64_t interval;
		uint32_t slots;
	} rings[] = {{5000, 333333, 159}, {5000, 166666, 320}, {10000, 333333, 311},
		     {5000, 5000, 159} /* an interval under 1 ms counts as 33 ms */, {100000, 10000, 1024}};
	for (const auto &r : rings)
		EXPECT_EQ(vcam_delay_ring_capacity(r.delay_ms, r.interval), r.slots) << r.delay_ms << " " << r.interval;
}

bool output_type_registered(const char *id)
{
	const char *listed = nullptr;
	for (size_t i = 0; kiv_enum_output_types(i, &listed); i++)
		if (strcmp(listed, id) == 0)
			return true;
	return false;
}

// A filter's view of the queue: the newest frame as NV12 at the queue's size.
struct queue_reader {
	// Opened once, when the reader is built, so a reader made before the output has started finds
	// no queue. It keeps hold of this same queue after the output closes its own end.
	frame_queue *queue = frame_queue_open();
	frame_scaler scaler = {};
	std::vector<uint8_t> frame;
	queue_reader()
	{
		// Source and destination are both 64x36, so the picture is not resized and the tests can
		// compare single bytes. The luma fills the first 64 * 36 = 2304 bytes and the chroma
		// follows.
		frame_scaler_init(&scaler, FRAME_SCALER_NV12, 64, 36, 64, 36);
		frame.resize(frame_scaler_dst_size(&scaler));
	}
	~queue_reader() { frame_queue_close(queue); }
	// As a filter does: the state first (which checks the header once it reads ready), then the frame.
	bool read(uint64_t *timestamp)
	{
		return queue && frame_queue_get_state(queue) == FRAME_QUEUE_READY &&
		       frame_queue_read(queue, &scaler, frame.data(), timestamp);
	}
};

class VcamOutputTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		config_root_ = test_support::temp_path("config");
		os_mkdirs((config_root_ + "/win-devcap").c_str());
		ASSERT_TRUE(kiv_startup("en-US", config_root_.c_str(), nullptr));
	}
	void TearDown() override
	{
		// TearDown also runs when an assertion in SetUp failed, so the engine may not be up here.
		if (kiv_initialized())
			kiv_shutdown();
	}

	void load_plugin()
	{
		kiv_module_t *module = nullptr;
		ASSERT_EQ(kiv_open_module(&module, DEVCAP_PLUGIN_FILE, DEVCAP_PLUGIN_DATA), MODULE_SUCCESS);
		ASSERT_TRUE(kiv_init_module(module));
	}

	// Call this before start_camera: the output reads the delay file once, at each start.
	void write_delay(const std::string &text)
	{
		test_support::write_file_bytes(config_root_ + "/win-devcap/vorn-virtualcam-delay.txt", text);
	}

	kiv_output_t *start_camera()
	{
		kiv_output_t *output = kiv_output_create("virtualcam_output", "ZRL Live Camera", nullptr, nullptr);
		if (!output)
			return nullptr;
		kiv_output_set_media(output, video_.video, nullptr);
		// EXPECT and not ASSERT, because a fatal assertion can only be used in a function
		// returning void. The output is returned even if the start failed, and the caller must
		// release it.
		EXPECT_TRUE(kiv_output_start(output));
		return output;
	}

	// The plug-in loaded with a delay file, and its camera started with that delay.
	kiv_output_t *start_delayed_camera(const std::string &delay_text, uint32_t delay_ms)
	{
		write_delay(delay_text);
		load_plugin();
		kiv_output_t *output = start_camera();
		EXPECT_TRUE(log_.contains(LOG_INFO, "virtual camera video delay: " + std::to_string(delay_ms) + " ms"));
		return output;
	}

	std::string config_root_;
	LogCapture log_;
	// Stands in for the engine's video output: each push hands over one grey 64x36 frame with a
	// timestamp and brightness the test picks, so nothing arrives unless a test sends it.
	driven_video video_;
};

TEST_F(VcamOutputTest, RegisteredOnlyWithTheClassKeyInThe32BitView)
{
	if (FilterClassKey::present(KEY_WOW64_32KEY))
		GTEST_SKIP() << "the filter is registered for 32-bit applications on this machine";
	{
		FilterClassKey only64(KEY_WOW64_64KEY);
		load_plugin();
		EXPECT_FALSE(output_type_registered("virtualcam_output"));
	}
	// The engine is started afresh so that the plug-in goes through its whole load again, this
	// time with the key in the 32-bit view.
	kiv_shutdown();
	ASSERT_TRUE(kiv_startup("en-US", config_root_.c_str(), nullptr));
	FilterClassKey key32(KEY_WOW64_32KEY);
	load_plugin();
	EXPECT_TRUE(output_type_registered("virtualcam_output"));
	EXPECT_STREQ(kiv_output_get_display_name("virtualcam_output"), "Virtual Camera Output");
}

TEST_F(VcamOutputTest, FramesReachTheQueueWithTheirTimestampsUntilStop)
{
	FilterClassKey key32(KEY_WOW64_32KEY);
	load_plugin();
	kiv_output_t *output = start_camera();
	ASSERT_NE(output, nullptr);
	EXPECT_EQ(test_support::read_file_or_missing(config_root_ + "/win-devcap/vorn-virtualcam.txt"), "64x36x333333");
	EXPECT_TRUE(log_.contains(LOG_INFO, "virtual camera video delay: 0 ms"));

	queue_reader reader;
	ASSERT_NE(reader.queue, nullptr);
	for (int i = 0; i < 5; i++) {
		const uint64_t ts = 1000000000ull + (uint64_t)i * 33333333ull;
		ASSERT_TRUE(video_.push(ts, (uint8_t)(40 + 20 * i)));
		// The frame is handled on another thread. Waiting for the count makes sure it has been
		// written before the queue is read.
		ASSERT_TRUE(output_test::wait_total_frames(output, i + 1));
		uint64_t read_ts = 0;
		ASSERT_TRUE(reader.read(&read_ts));
		EXPECT_EQ(read_ts, ts);
		EXPECT_NEAR(reader.frame[0], 40 + 20 * i, 2);
		// Offset 64 * 36 is the first chroma byte, just behind the luma plane.
		EXPECT_NEAR(reader.frame[64 * 36], 128, 2) << "chroma of a grey picture";
	}

	kiv_output_stop(output);
	EXPECT_EQ(frame_queue_get_state(reader.queue), (uint32_t)FRAME_QUEUE_READY) << "open until the next frame";
	// The stop only set a flag. This sixth frame makes the output close the queue, and is itself
	// not written, although it is counted.
	ASSERT_TRUE(video_.push(2000000000ull, 1));
	ASSERT_TRUE(output_test::wait_total_frames(output, 6));
	EXPECT_EQ(frame_queue_get_state(reader.queue), (uint32_t)FRAME_QUEUE_STOPPING);
	uint64_t ts = 0;
	EXPECT_FALSE(reader.read(&ts));
	kiv_output_release(output);
	EXPECT_TRUE(log_.contains(LOG_INFO, "Virtual output stopped"));
}

TEST_F(VcamOutputTest, StartFailsWhileAReaderHoldsTheLastQueue)
{
	FilterClassKey key32(KEY_WOW64_32KEY);
	load_plugin();
	kiv_output_t *output = start_camera();
	ASSERT_TRUE(video_.push(1000000000ull, 50));
	ASSERT_TRUE(output_test::wait_total_frames(output, 1));
	// Opened while the queue still exists and kept to the end of the test, so the queue outlives
	// the teardown that the next frame causes. That leftover makes the second output's
	// frame_queue_create fail.
	queue_reader reader;
	kiv_output_stop(output);
	ASSERT_TRUE(video_.push(1033333333ull, 50));
	ASSERT_TRUE(output_test::wait_total_frames(output, 2));

	kiv_output_t *second = kiv_output_create("virtualcam_output", "second", nullptr, nullptr);
	kiv_output_set_media(second, video_.video, nullptr);
	EXPECT_FALSE(kiv_output_start(second));
	EXPECT_TRUE(log_.contains(LOG_WARNING, "starting virtual-output failed"));
	kiv_output_release(second);
	kiv_output_release(output);
}

TEST_F(VcamOutputTest, DelayedFramesLeaveLaterWithTheirOwnTimestamps)
{
	FilterClassKey key32(KEY_WOW64_32KEY);
	kiv_output_t *output = start_delayed_camera("100", 100);
	ASSERT_NE(output, nullptr);

	queue_reader reader;
	std::vector<uint64_t> pushed_at;
	bool seen = false;
	uint64_t first_seen_ts = 0, first_seen_at = 0;
	// Frames come at the render loop's pace, so the ring never fills.
	const uint64_t start = os_gettime_ns();
	// At most 60 frames, about two seconds. Three frame intervals are 99999999 ns, 1 ns short of
	// the delay, so the first frame normally comes out with the fourth or fifth push, when only a
	// few of the 11 slots are in use.
	for (int i = 0; i < 60 && !seen; i++) {
		const uint64_t ts = 1000000000ull + (uint64_t)i * 33333333ull;
		os_sleepto_ns(start + (uint64_t)i * 33333333ull);
		// Taken before the push, so it is no later than the time the output notes for the frame.
		// The measured wait can therefore not come out shorter than the real one.
		pushed_at.push_back(os_gettime_ns());
		ASSERT_TRUE(video_.push(ts, 60));
		ASSERT_TRUE(output_test::wait_total_frames(output, i + 1));
		uint64_t read_ts = 0;
		if (reader.read(&read_ts)) {
			seen = true;
			first_seen_ts = read_ts;
			first_seen_at = os_gettime_ns();
		}
	}
	ASSERT_TRUE(seen);
	// The timestamp tells which frame was read: 1033333333 gives index 1. The division rounds
	// down, so the check below rebuilds the timestamp to prove that it matches exactly.
	const uint64_t index = (first_seen_ts - 1000000000ull) / 33333333ull;
	ASSERT_LT(index, pushed_at.size());
	EXPECT_EQ(first_seen_ts, 1000000000ull + index * 33333333ull) << "a frame keeps its own timestamp";
	EXPECT_GE(first_seen_at - pushed_at[index], 100000000ull) << "written no earlier than the delay";
	// 100 ms / 33 ms is 3, plus 8 spare slots gives 11. The planes are 64 * 36 = 2304 and 64 * 18
	// = 1152 bytes.
	EXPECT_TRUE(log_.contains(LOG_INFO, "delay ring: 11 frames (100 ms, 2304x1152 bytes/plane)"));
	kiv_output_force_stop(output);
	kiv_output_release(output);
}

TEST_F(VcamOutputTest, AFullRingWarnsOnceAndWritesTheOldestEarly)
{
	FilterClassKey key32(KEY_WOW64_32KEY);
	// The file asks for 20000 ms and the output caps it at 10000, which gives 10000 / 33 + 8 = 311
	// slots.
	kiv_output_t *output = start_delayed_camera("20000", 10000);
	ASSERT_NE(output, nullptr);

	queue_reader reader;
	for (int i = 0; i < 320; i++) {
		// Pushed without pacing, so the loop is meant to end long before any frame is 10 s old.
		// Frames then leave only because the ring is full.
		ASSERT_TRUE(video_.push(1000000000ull + (uint64_t)i * 33333333ull, 60));
		ASSERT_TRUE(output_test::wait_total_frames(output, i + 1));
	}
	// Nine pushes find the ring full, but only the first of them logs.
	EXPECT_EQ(log_.count(LOG_WARNING, "delay ring full, dropping oldest frame"), 1);
	uint64_t ts = 0;
	ASSERT_TRUE(reader.read(&ts));
	// 320 frames into 311 slots: the ninth frame pushed out is the newest written.
	EXPECT_EQ(ts, 1000000000ull + 8ull * 33333333ull);
	kiv_output_force_stop(output);
	kiv_output_release(output);
}

} // namespace
