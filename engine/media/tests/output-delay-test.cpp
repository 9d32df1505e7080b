// The delay queue of encoded outputs: starts, stops and packets held back by the delay. The
// exact-age cases step the queue's clock by hand; one case runs the video-output thread and
// an encoder thread for real with a 2-second delay.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/mutex-guard.h"
#include "media/encoder-internal.h"
#include "media/output-internal.h"
#include "media/tests/encoded-test-types.h"
#include "media/tests/output-test-types.h"
#include "objects/tests/engine-fixture.h"
#include "wait-until.h"

namespace {

using encoded_test::output_log;
using encoded_test::packet_seen;

// Queue times are in nanoseconds while kiv_output_set_delay takes whole seconds, so the tests
// scale by this. It is 64-bit so that sums such as base + 14 * sec don't overflow.
constexpr uint64_t sec = 1000000000ull;

// One delayed output fed by one encoder. A test sets the delay, starts the output, then calls
// push_at; each push also lets entries that have become due leave the queue, and record shows what
// reached the type.
class OutputDelayTest : public EngineTest {
protected:
	void SetUp() override
	{
		// The engine comes up before anything is registered or created and goes down last in
		// TearDown, after the output and encoder are released.
		EngineTest::SetUp();
		encoded_test::register_output("test_delayed", KIV_OUTPUT_VIDEO, &record);
		encoded_test::register_encoder("test_counting_video", KIV_ENCODER_VIDEO);
		output = kiv_output_create("test_delayed", "delayed", nullptr, nullptr);
		encoder = kiv_video_encoder_create("test_counting_video", "video", nullptr, nullptr);
		kiv_encoder_set_video(encoder, video.video);
		kiv_output_set_video_encoder(output, encoder);
	}
	void TearDown() override
	{
		kiv_output_release(output);
		kiv_encoder_release(encoder);
		EngineTest::TearDown();
	}

	/* A packet entering the queue at this time, as the encoder thread would push it. */
	void push_at(int64_t pts, uint64_t now)
	{
		uint8_t byte = (uint8_t)pts;
		struct encoder_packet packet = encoded_test::video_packet(encoder, pts, pts == 0, &byte);
		// The caller supplies the time, so an entry's age is exact to the nanosecond and no test
		// has to sleep.
		kiv_output_delay_push_packet_at(output, &packet, nullptr, now);
	}
	std::vector<int64_t> delivered()
	{
		std::vector<int64_t> pts;
		for (const packet_seen &p : record.snapshot())
			pts.push_back(p.pts);
		return pts;
	}
	size_t queued()
	{
		// The queue is shared with the threads that push packets and end the capture, so even its
		// size is read under its mutex.
		mutex_guard lock(&output->delay_mutex);
		return output->delay_queue.size();
	}

	output_log record;
	output_test::driven_video video;
	kiv_output_t *output = nullptr;
	kiv_encoder_t *encoder = nullptr;
};

TEST_F(OutputDelayTest, EntriesLeaveOnlyWhenOlderThanTheDelay)
{
	kiv_output_set_delay(output, 2, 0);
	EXPECT_EQ(kiv_output_get_delay(output), 2u);
	EXPECT_EQ(kiv_output_get_active_delay(output), 0u) << "the delay takes effect at the next capture";

	ASSERT_TRUE(kiv_output_start(output));
	EXPECT_TRUE(log.contains(LOG_INFO, "Output 'delayed': 2 second delay active, preserve on disconnect is off"));
	EXPECT_EQ(kiv_output_get_active_delay(output), 2u);
	EXPECT_TRUE(kiv_output_active(output));
	EXPECT_TRUE(kiv_encoder_active(encoder)) << "the encoders run into the queue at once";
	EXPECT_TRUE(record.start_threads.empty()) << "the type's start waits in the queue";
	EXPECT_EQ(record.signal_names(), (std::vector<std::string>{"activate", "starting"}));

	// The start entry was queued on the real clock a moment ago. Ten seconds ahead makes it far
	// older than the 2-second delay, and all later packet times count from here.
	const uint64_t base = os_gettime_ns() + 10 * sec;
	push_at(0, base); /* finds the start entry long due */
	ASSERT_EQ(record.start_threads.size(), 1u);
	EXPECT_EQ(record.count("start"), 1u);
	EXPECT_TRUE(delivered().empty());

	// Packet 0 is now exactly 2 s old and stays, because the comparison is strict. One nanosecond
	// later it leaves, while packet 1 is only 1 ns old.
	push_at(1, base + 2 * sec);
	EXPECT_TRUE(delivered().empty()) << "an entry exactly as old as the delay stays";
	push_at(2, base + 2 * sec + 1);
	EXPECT_EQ(delivered(), (std::vector<int64_t>{0}));

	const uint64_t before_stop = os_gettime_ns();
	kiv_output_stop(output);
	EXPECT_EQ(record.count("stopping"), 1u);
	EXPECT_TRUE(record.stop_ts.empty()) << "the type's stop waits in the queue too";
	EXPECT_TRUE(kiv_output_active(output));

	// Packet 2 entered at base + 2 s + 1 ns, so the extra 2 ns make it 2 s + 1 ns old. With 1 ns
	// less it would stay and hold up the stop entry behind it. That entry has an earlier,
	// real-clock time but still leaves in queue order.
	push_at(3, base + 4 * sec + 2); /* 1 and 2 are due, then the stop entry */
	ASSERT_TRUE(record.wait_signal("deactivate"));
	EXPECT_EQ(delivered(), (std::vector<int64_t>{0, 1, 2})) << "3 was queued behind the stop";
	ASSERT_EQ(record.stop_ts.size(), 1u);
	EXPECT_GE(record.stop_ts[0], before_stop) << "the stop carries the time it was asked for";
	EXPECT_LE(record.stop_ts[0], os_gettime_ns());
	EXPECT_EQ(record.count("stop"), 1u);
	EXPECT_EQ(queued(), 0u) << "the end of capture freed the queue";
	EXPECT_EQ(kiv_output_get_active_delay(output), 0u);
	EXPECT_FALSE(kiv_encoder_active(encoder));
}

TEST_F(OutputDelayTest, EncodersThatCannotInitialiseQueueNothing)
{
	kiv_encoder_t *missing = kiv_video_encoder_create("no_such_encoder", "missing", nullptr, nullptr);
	kiv_encoder_set_video(missing, video.video);
	kiv_output_set_video_encoder(output, missing);
	kiv_output_set_delay(output, 2, 0);
	EXPECT_FALSE(kiv_output_start(output));
	// A refused start must leave neither an entry nor a restart count behind, or something would
	// still be pending for an output that never became active.
	EXPECT_EQ(queued(), 0u);
	EXPECT_EQ(output->delay_restart_refs, 0);
	EXPECT_FALSE(kiv_output_active(output));
	EXPECT_EQ(record.count("starting"), 0u);
	kiv_encoder_release(missing);
}

TEST_F(OutputDelayTest, ForceStopBeforeTheTypeStartedNeverCallsTheType)
{
	kiv_output_set_delay(output, 2, 0);
	ASSERT_TRUE(kiv_output_start(output));
	// No packet is pushed here, so nothing could make the start entry due. The forced stop has to
	// discard it and end the capture by itself, and listeners still get one stop signal.
	kiv_output_force_stop(output);
	ASSERT_TRUE(record.wait_signal("deactivate"));
	EXPECT_TRUE(record.start_threads.empty());
	EXPECT_TRUE(record.stop_ts.empty()) << "the type never started, so it is not stopped";
	EXPECT_EQ(record.count("stop"), 1u);
	EXPECT_EQ(queued(), 0u);
	EXPECT_FALSE(kiv_encoder_active(encoder));
}

TEST_F(OutputDelayTest, RawOutputsOnlyWarn)
{
	output_test::camera_log camera;
	output_test::register_camera_type("test_delay_raw", &camera);
	kiv_output_t *raw = kiv_output_create("test_delay_raw", "raw", nullptr, nullptr);
	// The call changes nothing on a raw output: the 5 seconds are not stored, so the getter still
	// gives 0.
	kiv_output_set_delay(raw, 5, KIV_OUTPUT_DELAY_PRESERVE);
	EXPECT_TRUE(log.contains(LOG_WARNING, "Output 'raw': Tried to use kiv_output_set_delay on a raw output"));
	EXPECT_EQ(kiv_output_get_delay(raw), 0u);
	kiv_output_release(raw);
}

struct disconnect_case {
	const char *name;
	uint32_t flags;
	uint32_t active_delay_after; /* seconds */
	std::vector<int64_t> delivered_after_reconnect;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's own.
class OutputDelayDisconnect : public OutputDelayTest, public ::testing::WithParamInterface<disconnect_case> {};

// A 10-second delay and a 4-second disconnection: with preserve nothing leaves the queue
// while reconnecting and the delay grows to 14 s; without it entries leave on time and,
// with nobody capturing, are dropped.
TEST_P(OutputDelayDisconnect, PreserveStretchesTheDelayOverTheReconnect)
{
	const disconnect_case &c = GetParam();
	kiv_output_set_delay(output, 10, c.flags);
	// With a retry wait of 0 the restart comes at once. The 4-second disconnection exists only in
	// the times passed to push_at.
	kiv_output_set_reconnect_settings(output, 3, 0);
	ASSERT_TRUE(kiv_output_start(output));
	const uint64_t base = os_gettime_ns() + 20 * sec;
	push_at(0, base);
	ASSERT_EQ(record.count("start"), 1u);

	{
		// The gate is closed before the disconnection is signalled, so the restart blocks inside
		// the type's start and the output stays reconnecting while packet 1 is pushed.
		std::lock_guard<std::mutex> lock(record.mutex);
		record.gate_open = false;
	}
	kiv_output_signal_stop(output, KIV_OUTPUT_DISCONNECTED);
	ASSERT_TRUE(record.wait([&] { return record.inside_start; })) << "the reconnect thread restarts the type";
	EXPECT_TRUE(kiv_output_reconnecting(output));
	EXPECT_TRUE(kiv_output_active(output)) << "a restart is queued: the output stays active";

	// Packet 0 is 14 s old here. With preserve it stays and the active delay becomes 14 s, so the
	// push 1 ns later finds it overdue and delivers it. Without preserve it leaves now and is
	// lost, and packet 1 is far too young to follow.
	push_at(1, base + 14 * sec);
	record.open_gate();
	ASSERT_TRUE(record.wait_signal("reconnect_success"));
	// The reconnect thread clears the flag just after the signal; a packet pushed before
	// that still counts as reconnecting and stretches the delay once more.
	ASSERT_TRUE(test_support::wait_until([&] { return !kiv_output_reconnecting(output); }));
	EXPECT_EQ(kiv_output_get_active_delay(output), c.active_delay_after);

	push_at(2, base + 14 * sec + 1);
	EXPECT_EQ(delivered(), c.delivered_after_reconnect);
	EXPECT_EQ(record.count("stop"), 0u) << "a reconnect is not a stop";
}

INSTANTIATE_TEST_SUITE_P(
	Flags, OutputDelayDisconnect,
	::testing::Values(disconnect_case{"preserve", KIV_OUTPUT_DELAY_PRESERVE, 14, {0}},
			  disconnect_case{"no_preserve", 0, 10, {}}),
	[](const auto &info) { return std::string(info.param.name); });

// Real threads: the video output's thread encodes, pushes into the queue and, 2 s later,
// starts the type and delivers every packet in order, each at least 2 s after its frame.
TEST_F(OutputDelayTest, TwoSecondDelayOnTheEncoderThread)
{
	{
		// Encode times are looked up by pts, which starts at 0 again for each run, so times left
		// by an earlier test could be taken for this one's.
		std::lock_guard<std::mutex> lock(encoded_test::encode_clock().mutex);
		encoded_test::encode_clock().times.clear();
	}
	kiv_output_set_delay(output, 2, 0);
	// Taken before the start entry is queued, so the time measured to the type's start can't come
	// out shorter than the entry's real wait.
	const uint64_t started = os_gettime_ns();
	ASSERT_TRUE(kiv_output_start(output));

	output_test::paced_frames frames(video);

	ASSERT_TRUE(record.wait([&] { return record.packets.size() >= 10; }));
	kiv_output_stop(output);
	// Frames must keep coming during this wait, since the stop entry leaves the queue only when a
	// later packet enters. The result is asserted after the frames have been stopped.
	const bool stopped = record.wait_signal("deactivate");
	frames.stop();
	ASSERT_TRUE(stopped);

	ASSERT_EQ(record.start_threads.size(), 1u);
	EXPECT_NE(record.start_threads[0], std::this_thread::get_id()) << "the start left the queue on the encoder thread";
	EXPECT_GT(record.start_ns[0] - started, 2 * sec);

	const auto packets = record.snapshot();
	for (size_t i = 0; i < packets.size(); i++) {
		EXPECT_EQ(packets[i].pts, (int64_t)i) << "queue order, none lost";
		std::lock_guard<std::mutex> lock(encoded_test::encode_clock().mutex);
		const uint64_t encoded = encoded_test::encode_clock().times[packets[i].pts];
		EXPECT_GT(packets[i].received_ns - encoded, 2 * sec) << "held back by the delay, " << i;
	}
	// Packets queued behind the stop are discarded and must not be counted, so the total equals
	// what the type received.
	EXPECT_EQ(kiv_output_get_total_frames(output), (int)packets.size());
}

} // namespace
