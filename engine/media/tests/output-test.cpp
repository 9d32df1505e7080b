/*
 * Drives outputs through start, frame delivery, stop and release, and checks the frames, counters,
 * signals and log lines that come of it. In the fixture tests a frame pushed into driven_video
 * reaches the camera type's callback, which records it in the shared camera_log, and the test
 * waits on that log before it asserts. The camera ends its capture only when a frame follows the
 * stop, so a test that stops a running camera pushes one more frame before it waits for
 * "deactivate". Types defined in the tests themselves end their capture inside stop and need no
 * such frame.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "media/tests/encoded-test-types.h"
#include "media/tests/output-test-types.h"
#include "media/video-io.h"
#include "objects/tests/engine-fixture.h"

using namespace output_test;

namespace {

/* The end-capture thread clears the active flag just after it signals "deactivate". */
bool becomes_inactive(kiv_output_t *output)
{
	// Polled because the log records nothing after "deactivate" that could wake a waiter. The
	// limit turns a flag that never clears into a failed expectation instead of a hang.
	const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (kiv_output_active(output) && std::chrono::steady_clock::now() < limit)
		std::this_thread::yield();
	// Asked once more, so that a flag cleared right at the deadline still counts.
	return !kiv_output_active(output);
}

// Truncated to 33333333 ns, which is why the gaps between frames are compared with a tolerance of
// 1 ns.
constexpr uint64_t frame_ns_30 = 1000000000ull / 30;

uint64_t frame_time(uint64_t base, uint64_t index)
{
	// Multiplies before it divides, so the rounding does not add up: index 3 gives exactly
	// 100000000 ns, where three truncated intervals would give 99999999.
	return base + index * 1000000000ull / 30;
}

// Members are destroyed in reverse order: the video output closes first, while the log that its
// frames were recorded in still exists.
class OutputTest : public EngineTest {
protected:
	void SetUp() override
	{
		EngineTest::SetUp();
		// The log travels as type data; camera_create reads it back from each output, so every
		// camera of a test writes to this one log.
		register_camera_type("test_camera", &camera);
	}

	// The caller owns the returned reference and must release it. The output is attached to the
	// driven video, so it gets no frame that the test did not push.
	kiv_output_t *create_camera(const char *name = "cam")
	{
		kiv_output_t *output = kiv_output_create("test_camera", name, nullptr, nullptr);
		if (output)
			kiv_output_set_media(output, video.video, nullptr);
		return output;
	}

	// Pushes frames one at a time, each once the camera has the one before.
	void deliver(uint64_t base, size_t first, size_t count)
	{
		// The index doubles as the number of frames already in the log, so first must equal that
		// number. With 3 frames recorded, first = 3 and count = 3 push frames 3, 4 and 5 and wait
		// for sizes 4, 5 and 6; a smaller first would make the waits pass at once.
		for (size_t i = first; i < first + count; i++) {
			ASSERT_TRUE(video.push(frame_time(base, i), (uint8_t)(16 + i)));
			ASSERT_TRUE(camera.wait([&] { return camera.frames.size() >= i + 1; }));
		}
	}

	camera_log camera;
	driven_video video;
};

TEST_F(OutputTest, CameraContractEveryFrameSignalsAndStatistics)
{
	kiv_output_t *output = create_camera();
	ASSERT_NE(output, nullptr);
	ASSERT_TRUE(kiv_output_start(output));
	EXPECT_TRUE(kiv_output_active(output));
	EXPECT_EQ(camera.width, 64u);
	EXPECT_EQ(camera.height, 36u);
	// camera_start begins the capture before it returns, so "activate" and "start" are out before
	// "starting". LateBeginSignalsStartingFirst shows the other order.
	EXPECT_EQ(camera.signal_names(), (std::vector<std::string>{"activate", "start", "starting"}));

	const uint64_t base = 5000000000ull;
	deliver(base, 0, 30);

	kiv_output_stop(output);
	// camera_stop only sets a flag, so "stop" and "deactivate" cannot follow until another frame
	// arrives.
	EXPECT_EQ(camera.signal_names().back(), "stopping");
	// The camera ends its capture on the first frame after stop.
	ASSERT_TRUE(video.push(frame_time(base, 30), 200));
	ASSERT_TRUE(camera.wait([&] { return camera.deactivated; }));
	// Checked without waiting, because the output must be off the video by the time "deactivate"
	// is seen. The active flag is cleared later and has to be polled.
	EXPECT_FALSE(video_output_active(video.video)) << "the raw consumer stays connected";
	EXPECT_TRUE(becomes_inactive(output));

	// Taken after the capture has ended, when the callback adds no more frames.
	const auto frames = camera.frames;
	ASSERT_EQ(frames.size(), 30u);
	for (size_t i = 0; i < frames.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(frames[i].timestamp, frame_time(base, i));
		// At least, not exactly, the width: a scaled row may carry padding.
		EXPECT_GE(frames[i].linesize[0], 64u);
		EXPECT_GE(frames[i].linesize[1], 64u) << "NV12 carries interleaved chroma: a full-width UV row";
		EXPECT_FALSE(frames[i].after_deactivate);
		if (i)
			EXPECT_NEAR((double)(frames[i].timestamp - frames[i - 1].timestamp), (double)frame_ns_30, 1.0);
	}
	EXPECT_EQ(kiv_output_get_total_frames(output), 31) << "30 recorded and the one that ended capture";

	EXPECT_EQ(camera.signal_names(), (std::vector<std::string>{"activate", "start", "starting", "stopping", "stop",
								  "deactivate"}));
	// Index 4 is "stop" in the list just checked, the one signal for which on_signal reads a code
	// and an error text.
	EXPECT_EQ(camera.signals[4].code, 0);
	EXPECT_EQ(camera.signals[4].last_error, "");
	EXPECT_EQ(log.count(LOG_INFO, "Output 'cam': stopping"), 1);
	// The logged total leaves out the frame on which the capture ended, so it is one less than the
	// counter's 31.
	EXPECT_EQ(log.count(LOG_INFO, "Output 'cam': Total frames output: 30"), 1);
	// The frames came from the driven video and not from the engine's rendering, so none count as
	// drawn.
	EXPECT_EQ(log.count(LOG_INFO, "Output 'cam': Total drawn frames: 0"), 1);

	kiv_output_release(output);
	EXPECT_EQ(camera.destroys, 1);
}

TEST_F(OutputTest, StartAgainAfterStopDeliversAgain)
{
	kiv_output_t *output = create_camera();
	for (int run = 0; run < 2; run++) {
		SCOPED_TRACE(run);
		ASSERT_TRUE(kiv_output_start(output));
		// The log keeps its frames across runs, so the first index is 0 in run 0 and 3 in run 1.
		deliver(1000000000ull, camera.frame_count(), 3);
		kiv_output_stop(output);
		// Index 100 or 101 stamps the ending frame later than the frames of its run, which use 0
		// to 5 at most.
		ASSERT_TRUE(video.push(frame_time(1000000000ull, 100 + run), 1));
		ASSERT_TRUE(camera.wait([&] { return camera.deactivated; }));
		// on_signal only ever sets this flag. Left set, it would let the next run's wait pass
		// before its capture had ended.
		camera.deactivated = false;
		// Three delivered frames and the ending one; a counter that carried over would read 8 in
		// the second run.
		EXPECT_EQ(kiv_output_get_total_frames(output), 4) << "counted from 0 at every start";
	}
	kiv_output_release(output);
}

TEST_F(OutputTest, ReleaseRightAfterStopWaitsForTheEndOfCapture)
{
	kiv_output_t *output = create_camera();
	ASSERT_TRUE(kiv_output_start(output));
	deliver(1000000000ull, 0, 2);
	kiv_output_stop(output);

	std::atomic<bool> released{false};
	// The release blocks until the capture ends, and this thread has to push the frame that ends
	// it, so the release needs a thread of its own.
	std::thread releaser([&] {
		kiv_output_release(output);
		released = true;
	});
	// The release cannot finish before the camera's next frame ends the capture.
	EXPECT_FALSE(camera.deactivated);
	// It does not matter whether the releaser has entered the release yet: the frame ends the
	// capture in either order.
	ASSERT_TRUE(video.push(frame_time(1000000000ull, 2), 1));
	releaser.join();
	EXPECT_TRUE(released);
	EXPECT_TRUE(camera.has_signal("deactivate"));
	EXPECT_EQ(camera.destroys, 1);
	EXPECT_FALSE(video_output_active(video.video));
}

// A program may free an output as soon as "deactivate" arrives, so "stop" must have been
// delivered by then. An encoded output's type ends its capture inside kiv_output_stop, on
// the program's thread, and nothing there holds the end-capture thread back: while the "stop"
// handler runs (it holds on for a second, time enough for a thread started too early to
// unhook the encoders), "deactivate" must not come.
class OutputStopOrder : public EngineTest {};

TEST_F(OutputStopOrder, StopIsDeliveredBeforeTheEndCaptureThreadDeactivates)
{
	encoded_test::output_log record;
	output_test::driven_video video;
	encoded_test::register_output("test_stop_order", KIV_OUTPUT_VIDEO, &record);
	encoded_test::register_encoder("test_stop_order_video", KIV_ENCODER_VIDEO);
	kiv_output_t *output = kiv_output_create("test_stop_order", "ordered", nullptr, nullptr);
	kiv_encoder_t *encoder = kiv_video_encoder_create("test_stop_order_video", "video", nullptr, nullptr);
	// The encoder reads the driven video and the output takes the encoder's packets, so one pushed
	// frame ends up as a packet in the record.
	kiv_encoder_set_video(encoder, video.video);
	kiv_output_set_video_encoder(output, encoder);

	// Handed to the handler through its parameter. The fields are atomic, so the handler may run
	// on another thread than the one that checks them.
	struct stop_probe {
		encoded_test::output_log *record;
		std::atomic<int> stops{0};
		std::atomic<bool> deactivated_during_stop{false};
	} probe{&record};
	const auto on_stop = [](void *param, calldata_t *) {
		stop_probe *p = (stop_probe *)param;
		// The record keeps the signals of earlier runs, so the second "stop" has to look for a
		// second "deactivate"; looking for one would find the first run's.
		const size_t deactivations = (size_t)++p->stops;
		// This wait is expected to time out. If it succeeds, "deactivate" came while "stop" was
		// still being handled.
		if (p->record->wait([&] { return p->record->count_locked("deactivate") >= deactivations; },
				    std::chrono::seconds(1)))
			p->deactivated_during_stop = true;
	};
	signal_handler_connect(kiv_output_get_signal_handler(output), "stop", on_stop, &probe);

	for (int run = 0; run < 2; run++) {
		SCOPED_TRACE(run);
		ASSERT_TRUE(kiv_output_start(output));
		ASSERT_TRUE(video.push(1000000000ull + run * frame_ns_30, 1));
		ASSERT_TRUE(record.wait([&] { return record.packets.size() >= (size_t)run + 1; }));
		kiv_output_stop(output);
		ASSERT_TRUE(record.wait_signal("deactivate", run + 1));
		EXPECT_EQ(probe.stops, run + 1);
		EXPECT_FALSE(probe.deactivated_during_stop);
	}
	EXPECT_EQ(record.signal_names(),
		  (std::vector<std::string>{"activate", "start", "starting", "stopping", "stop", "deactivate", "activate",
					    "start", "starting", "stopping", "stop", "deactivate"}));
	// The probe is a local variable, so its handler is disconnected before it goes out of scope.
	signal_handler_disconnect(kiv_output_get_signal_handler(output), "stop", on_stop, &probe);
	kiv_output_release(output);
	kiv_encoder_release(encoder);
}

// The camera ends its capture only on a frame; engine shutdown with no more frames (video
// stopped first, or simply idle) still finishes, and leaves no consumer connected.
TEST_F(OutputTest, ShutdownWithTheCameraActiveDoesNotHang)
{
	for (bool stop_video_first : {true, false}) {
		SCOPED_TRACE(stop_video_first);
		// The first pass uses the engine from SetUp and shuts it down. The second has to start it
		// again and register the type again, since the registration ended with the old engine.
		if (!kiv_initialized()) {
			ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
			register_camera_type("test_camera", &camera);
		}
		// Each pass has its own video, because the first one stops it. It outlives kiv_shutdown,
		// so its connections can still be checked afterwards.
		driven_video own;
		camera.deactivated = false;
		camera.frames.clear();
		kiv_output_t *output = kiv_output_create("test_camera", "cam", nullptr, nullptr);
		kiv_output_set_media(output, own.video, nullptr);
		ASSERT_TRUE(kiv_output_start(output));
		ASSERT_TRUE(own.push(1000000000ull, 1));
		ASSERT_TRUE(camera.wait([&] { return camera.frames.size() == 1; }));
		if (stop_video_first)
			video_output_stop(own.video);

		// The output is deliberately still capturing and unreleased here, and no frame will come
		// to end its capture.
		kiv_shutdown();
		EXPECT_TRUE(camera.has_signal("deactivate"));
		EXPECT_FALSE(video_output_active(own.video));
	}
}

TEST_F(OutputTest, StopOfAnOutputThatNeverStartedDoesNothing)
{
	kiv_output_t *output = create_camera();
	kiv_output_stop(output);
	kiv_output_force_stop(output);
	// With no capture to end, "stop" and "deactivate" must not appear; a lone "stopping" is
	// accepted.
	EXPECT_TRUE(camera.signal_names().empty() ||
		    camera.signal_names() == std::vector<std::string>{"stopping"});
	kiv_output_release(output);
}

TEST_F(OutputTest, UnregisteredTypeExistsButNeverStarts)
{
	kiv_output_t *output = kiv_output_create("no_such_output", "ghost", nullptr, nullptr);
	ASSERT_NE(output, nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "Output ID 'no_such_output' not found"), 1);
	EXPECT_STREQ(kiv_output_get_id(output), "no_such_output");
	EXPECT_FALSE(kiv_output_start(output));
	// The lookup adds a reference, so the output needs two releases before its name disappears.
	kiv_output_t *found = kiv_get_output_by_name("ghost");
	EXPECT_EQ(found, output);
	kiv_output_release(found);
	kiv_output_release(output);
	EXPECT_EQ(kiv_get_output_by_name("ghost"), nullptr);
}

TEST_F(OutputTest, ConversionRequests)
{
	kiv_output_t *output = create_camera();
	EXPECT_EQ(kiv_output_get_video_conversion(output), nullptr);

	kiv_output_set_preferred_size(output, 64, 36);
	EXPECT_EQ(kiv_output_get_video_conversion(output), nullptr) << "the video output's own size needs no request";

	// A preferred size alone makes a full request: the format is filled in from the video output,
	// here I420.
	kiv_output_set_preferred_size(output, 32, 18);
	const struct video_conversion_info *scaled = kiv_output_get_video_conversion(output);
	ASSERT_NE(scaled, nullptr);
	EXPECT_EQ(scaled->format, VIDEO_FORMAT_I420);
	EXPECT_EQ(scaled->width, 32u);
	EXPECT_EQ(scaled->height, 18u);

	// Zero by zero drops the preferred size, so the next request is completed from the video's
	// 64x36 and not from 32x18.
	kiv_output_set_preferred_size(output, 0, 0);
	struct video_conversion_info request = {};
	request.format = VIDEO_FORMAT_NV12;
	kiv_output_set_video_conversion(output, &request);
	const struct video_conversion_info *completed = kiv_output_get_video_conversion(output);
	ASSERT_NE(completed, nullptr);
	EXPECT_EQ(completed->format, VIDEO_FORMAT_NV12);
	EXPECT_EQ(completed->width, 64u);
	EXPECT_EQ(completed->height, 36u);

	kiv_output_set_video_conversion(output, nullptr);
	EXPECT_EQ(log.count(LOG_DEBUG, "kiv_output_set_video_conversion: Null 'conversion' parameter"), 1);
	kiv_output_release(output);
}

// A type that begins capture after start returned: "starting" comes first.
TEST_F(OutputTest, LateBeginSignalsStartingFirst)
{
	struct kiv_output_info info = {};
	info.id = "late_output";
	info.flags = KIV_OUTPUT_VIDEO;
	info.get_name = camera_name;
	info.create = [](kiv_data_t *, kiv_output_t *output) -> void * {
		camera_log *log = (camera_log *)kiv_output_get_type_data(output);
		signal_handler_connect_global(kiv_output_get_signal_handler(output), camera_log::on_signal, log);
		// The output itself serves as the type's data, so stop can hand it straight back to the
		// engine.
		return output;
	};
	info.destroy = [](void *) {};
	// Reports success without beginning a capture, which leaves the output started but not active
	// until the test begins the capture itself.
	info.start = [](void *) { return true; };
	info.stop = [](void *data, uint64_t) { kiv_output_end_data_capture((kiv_output_t *)data); };
	info.raw_video = [](void *, struct video_data *) {};
	info.type_data = &camera;
	kiv_register_output(&info);

	kiv_output_t *output = kiv_output_create("late_output", "late", nullptr, nullptr);
	kiv_output_set_media(output, video.video, nullptr);
	ASSERT_TRUE(kiv_output_start(output));
	EXPECT_FALSE(kiv_output_active(output));
	ASSERT_TRUE(kiv_output_begin_data_capture(output, 0));
	EXPECT_FALSE(kiv_output_begin_data_capture(output, 0)) << "already active";
	EXPECT_EQ(camera.signal_names(), (std::vector<std::string>{"starting", "activate", "start"}));
	kiv_output_stop(output);
	ASSERT_TRUE(camera.wait([&] { return camera.deactivated; }));
	kiv_output_release(output);
}

// A type that fails by itself reports its code with "stop", and the capture ends.
TEST_F(OutputTest, SignalStopCarriesTheTypesCode)
{
	kiv_output_t *output = create_camera();
	ASSERT_TRUE(kiv_output_start(output));
	deliver(1000000000ull, 0, 1);
	kiv_output_set_last_error(output, "device lost");
	// No further frame is pushed: this call ends the capture without waiting for the camera's
	// callback to do it.
	kiv_output_signal_stop(output, -7);
	// "stop" comes from the caller's thread and "deactivate" from the thread that ends the
	// capture: either may be seen first.
	const auto is_stop = [](const signal_record &r) { return r.name == "stop"; };
	// The predicate runs with the log's mutex held, so it reads the signals directly; has_signal
	// would lock the same mutex again.
	ASSERT_TRUE(camera.wait([&] {
		return camera.deactivated && std::any_of(camera.signals.begin(), camera.signals.end(), is_stop);
	}));
	const auto signals = camera.signal_records();
	const auto stop = std::find_if(signals.begin(), signals.end(), is_stop);
	ASSERT_NE(stop, signals.end());
	EXPECT_EQ(stop->code, -7);
	EXPECT_EQ(stop->last_error, "device lost");
	EXPECT_TRUE(becomes_inactive(output));
	kiv_output_release(output);
}

TEST_F(OutputTest, WrongKindWarnings)
{
	kiv_output_t *output = create_camera();
	struct audio_conversion_info audio = {};
	kiv_output_set_audio_conversion(output, &audio);
	EXPECT_EQ(log.count(LOG_WARNING,
			    "Output 'cam': Tried to use kiv_output_set_audio_conversion on a non-audio output"),
		  1);
	// The kind of the output is checked even though the service is null, so the warning is still
	// logged.
	kiv_output_set_service(output, nullptr);
	EXPECT_EQ(log.count(LOG_WARNING, "Output 'cam': Tried to use kiv_output_set_service on a non-service output"),
		  1);
	kiv_output_release(output);
}

} // namespace
