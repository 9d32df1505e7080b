// async_delay_filter in the engine's asynchronous video pass, with the video running on
// Direct3D 11: a counting camera hands the engine one frame per video tick, a probe filter
// on each side of the delay sees every frame go in and every frame come out. Frames come
// out in order, no earlier than the delay less half a frame, and no later than the first
// frame after they ripened; delay changes and timestamp jumps flush the queue; every
// frame goes back to the camera's cache (the engine blocks all come back).

#include "engine-video-fixture.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "foundation/calldata.h"
#include "foundation/signal.h"
#include "objects/kiv-source-frame.h"

using namespace filters_video;

namespace {

constexpr uint32_t frame_cx = 16;
constexpr uint32_t frame_cy = 16;

// Frames carry their number in their first pixel.
uint32_t frame_number(const struct kiv_source_frame *frame)
{
	uint32_t n;
	memcpy(&n, frame->data[0], sizeof(n));
	return n;
}

// The camera: on each video tick (before sources tick) it outputs frame n with timestamp
// base + n × interval; a test moves base to simulate a restarted camera.
struct counting_camera {
	kiv_source_t *source = nullptr;
	struct kiv_source_frame frame = {};
	std::mutex mutex;
	uint32_t next = 0;
	int64_t base = 10000000000LL;
	bool running = true;

	static void tick(void *param, float)
	{
		auto *cam = static_cast<counting_camera *>(param);
		std::lock_guard<std::mutex> lock(cam->mutex);
		if (!cam->running)
			return;
		const uint32_t n = cam->next++;
		memcpy(cam->frame.data[0], &n, sizeof(n));
		cam->frame.timestamp = (uint64_t)(cam->base + (int64_t)n * (int64_t)interval_30fps);
		kiv_source_output_video(cam->source, &cam->frame);
	}
};

// What the probes saw, shared by the one before the delay and the one after it. Both run
// on the graphics thread inside the same pass, so "in" of a call is known when "out" runs.
struct frame_log {
	struct out_record {
		uint32_t number;     // the frame that came out
		uint32_t arriving;   // the frame that came in with the same call
		uint64_t out_time;
	};
	std::mutex mutex;
	std::map<uint32_t, uint64_t> in_time; // frame number → when it reached the delay
	std::vector<uint32_t> in_order;
	std::vector<out_record> out;
	uint32_t arriving = 0;
	os_event_t *event = nullptr;
};

frame_log *probe_log = nullptr;

void *probe_create(kiv_data_t *settings, kiv_source_t *)
{
	return (void *)(intptr_t)(kiv_data_get_bool(settings, "after") ? 2 : 1);
}
void probe_destroy(void *) {}
const char *probe_name(void *)
{
	return "frame probe";
}

struct kiv_source_frame *probe_filter_video(void *data, struct kiv_source_frame *frame)
{
	const bool after = (intptr_t)data == 2;
	const uint64_t now = os_gettime_ns();
	{
		std::lock_guard<std::mutex> lock(probe_log->mutex);
		const uint32_t n = frame_number(frame);
		if (after) {
			probe_log->out.push_back({n, probe_log->arriving, now});
		} else {
			probe_log->in_time[n] = now;
			probe_log->in_order.push_back(n);
			probe_log->arriving = n;
		}
	}
	os_event_signal(probe_log->event);
	return frame;
}

void register_test_types()
{
	struct kiv_source_info camera = {};
	camera.id = "test_counting_camera";
	camera.type = KIV_SOURCE_TYPE_INPUT;
	camera.output_flags = KIV_SOURCE_ASYNC_VIDEO;
	camera.get_name = [](void *) { return "counting camera"; };
	camera.create = [](kiv_data_t *, kiv_source_t *) -> void * { return new int(0); };
	camera.destroy = [](void *data) { delete static_cast<int *>(data); };
	kiv_register_source(&camera);

	struct kiv_source_info probe = {};
	probe.id = "test_frame_probe";
	probe.type = KIV_SOURCE_TYPE_FILTER;
	probe.output_flags = KIV_SOURCE_ASYNC_VIDEO;
	probe.get_name = probe_name;
	probe.create = probe_create;
	probe.destroy = probe_destroy;
	probe.filter_video = probe_filter_video;
	kiv_register_source(&probe);
}

class AsyncDelayD3D11 : public EngineVideo {
protected:
	void SetUp() override
	{
		EngineVideo::SetUp();
		if (HasFatalFailure())
			return;
		os_event_init(&log_.event, OS_EVENT_TYPE_AUTO);
		probe_log = &log_;
		register_test_types();

		camera_.source = kiv_source_create("test_counting_camera", "camera", nullptr, nullptr);
		ASSERT_NE(camera_.source, nullptr);
		// One frame per tick, shown at the tick it arrives in, whatever its timestamp.
		kiv_source_set_async_unbuffered(camera_.source, true);
		kiv_source_frame_init(&camera_.frame, VIDEO_FORMAT_BGRA, frame_cx, frame_cy);
		memset(camera_.frame.data[0], 0x80, (size_t)camera_.frame.linesize[0] * frame_cy);
		camera_.frame.full_range = true;
	}

	void TearDown() override
	{
		if (camera_.source) {
			kiv_remove_tick_callback(counting_camera::tick, &camera_);
			for (kiv_source_t *filter : filters_) {
				kiv_source_filter_remove(camera_.source, filter);
				kiv_source_release(filter);
			}
			kiv_source_release(camera_.source);
			bfree(camera_.frame.data[0]);
		}
		EngineVideo::TearDown();
		if (log_.event)
			os_event_destroy(log_.event);
		probe_log = nullptr;
	}

	// probe → async_delay_filter (delay_ms) → probe, then the camera starts.
	void start(int delay_ms)
	{
		add_probe(false);
		kiv_data_t *settings = kiv_data_create();
		kiv_data_set_int(settings, "delay_ms", delay_ms);
		delay_ = kiv_source_create_private("async_delay_filter", "delay", settings);
		kiv_data_release(settings);
		ASSERT_NE(delay_, nullptr) << "the plug-in registers async_delay_filter";
		kiv_source_filter_add(camera_.source, delay_);
		filters_.push_back(delay_);
		add_probe(true);
		kiv_add_tick_callback(counting_camera::tick, &camera_);
	}

	void add_probe(bool after)
	{
		kiv_data_t *settings = kiv_data_create();
		kiv_data_set_bool(settings, "after", after);
		kiv_source_t *probe = kiv_source_create_private("test_frame_probe", after ? "out" : "in", settings);
		kiv_data_release(settings);
		kiv_source_filter_add(camera_.source, probe);
		filters_.push_back(probe);
	}

	// Changes the delay; the engine applies it at the filter's next video tick, and the
	// frame arriving then is recorded: everything after it came in under the new delay.
	void set_delay(int delay_ms)
	{
		signal_handler_t *handler = kiv_source_get_signal_handler(delay_);
		updated_at_ = UINT32_MAX;
		signal_handler_connect(handler, "update", on_update, this);
		kiv_data_t *settings = kiv_data_create();
		kiv_data_set_int(settings, "delay_ms", delay_ms);
		kiv_source_update(delay_, settings);
		kiv_data_release(settings);
		ASSERT_TRUE(wait_until(log_.event, [&] { return updated() != UINT32_MAX; }));
		signal_handler_disconnect(handler, "update", on_update, this);
	}

	static void on_update(void *param, calldata_t *)
	{
		auto *self = static_cast<AsyncDelayD3D11 *>(param);
		{
			std::lock_guard<std::mutex> lock(self->log_.mutex);
			self->updated_at_ = self->log_.in_order.empty() ? 0 : self->log_.in_order.back();
			self->out_at_update_ = self->log_.out.size();
		}
		os_event_signal(self->log_.event);
	}

	uint32_t updated()
	{
		std::lock_guard<std::mutex> lock(log_.mutex);
		return updated_at_;
	}

	bool wait_for_out(size_t count)
	{
		return wait_until(log_.event, [&] {
			std::lock_guard<std::mutex> lock(log_.mutex);
			return log_.out.size() >= count;
		});
	}

	bool wait_for_in(uint32_t number)
	{
		return wait_until(log_.event, [&] {
			std::lock_guard<std::mutex> lock(log_.mutex);
			return !log_.in_order.empty() && log_.in_order.back() >= number;
		});
	}

	// Every frame that came out waited at least the threshold of its delay (timestamps
	// are exactly one frame apart, so the estimate settles on 33,333,333 ns and the
	// threshold is the delay less 16,666,666 ns) and was not held past the first call
	// after it ripened: neither the frame after it, arriving with the same call, nor this
	// frame a call earlier, had waited the threshold (within half a frame of slack for the
	// few microseconds between a probe and the delay's own clock, and a preempted thread).
	void expect_released_when_ripe(size_t first, size_t end, int delay_ms)
	{
		const int64_t threshold = (int64_t)delay_ms * 1000000 - (int64_t)interval_30fps / 2;
		const int64_t slack = (int64_t)interval_30fps / 2;
		std::lock_guard<std::mutex> lock(log_.mutex);
		for (size_t i = first; i < end && i < log_.out.size(); i++) {
			const frame_log::out_record &r = log_.out[i];
			SCOPED_TRACE(::testing::Message() << "frame " << r.number << " out with frame " << r.arriving);
			const int64_t waited = (int64_t)(r.out_time - log_.in_time.at(r.number));
			EXPECT_GE(waited, threshold);
			const auto next = log_.in_time.find(r.number + 1);
			if (next != log_.in_time.end() && r.arriving > r.number)
				EXPECT_LT((int64_t)(r.out_time - next->second), threshold + slack) << "a newer frame was ripe";
			const auto call_before = log_.in_time.find(r.arriving - 1);
			if (r.arriving > r.number + 1 && call_before != log_.in_time.end())
				EXPECT_LT((int64_t)(call_before->second - log_.in_time.at(r.number)), threshold + slack)
					<< "ripe a call earlier";
		}
	}

	void expect_in_order()
	{
		std::lock_guard<std::mutex> lock(log_.mutex);
		for (size_t i = 1; i < log_.out.size(); i++)
			EXPECT_GT(log_.out[i].number, log_.out[i - 1].number) << "out record " << i;
	}

	counting_camera camera_;
	frame_log log_;
	kiv_source_t *delay_ = nullptr;
	std::vector<kiv_source_t *> filters_;
	uint32_t updated_at_ = UINT32_MAX;
	size_t out_at_update_ = 0;
};

TEST_F(AsyncDelayD3D11, FramesLeaveInOrderOnceTheyHaveWaitedTheDelay)
{
	start(300);
	ASSERT_TRUE(wait_for_out(30));
	expect_in_order();
	expect_released_when_ripe(0, SIZE_MAX, 300);
}

TEST_F(AsyncDelayD3D11, DelayZeroHandsEachFrameOnInTheCallThatBringsIt)
{
	start(0);
	ASSERT_TRUE(wait_for_out(20));
	std::lock_guard<std::mutex> lock(log_.mutex);
	for (const frame_log::out_record &r : log_.out)
		EXPECT_EQ(r.number, r.arriving);
}

// A changed delay flushes what was queued: frames queued before the change never show,
// the picture holds until frames that came in after the change have waited the new delay.
struct DelayChange {
	int from_ms;
	int to_ms;
};

class AsyncDelayChangeD3D11 : public AsyncDelayD3D11, public ::testing::WithParamInterface<DelayChange> {};

TEST_P(AsyncDelayChangeD3D11, QueuedFramesAreFlushedAndTheNewDelayHolds)
{
	const DelayChange change = GetParam();
	start(change.from_ms);
	ASSERT_TRUE(wait_for_out(10));
	set_delay(change.to_ms);
	size_t before;
	{
		std::lock_guard<std::mutex> lock(log_.mutex);
		before = out_at_update_;
	}
	ASSERT_TRUE(wait_for_out(before + 10));

	expect_in_order();
	expect_released_when_ripe(0, before, change.from_ms);
	expect_released_when_ripe(before, SIZE_MAX, change.to_ms);
	std::lock_guard<std::mutex> lock(log_.mutex);
	for (size_t i = before; i < log_.out.size(); i++)
		EXPECT_GT(log_.out[i].number, updated_at_) << "a frame queued before the change was shown";
}

INSTANTIATE_TEST_SUITE_P(RaiseAndLower, AsyncDelayChangeD3D11,
			 ::testing::Values(DelayChange{200, 400}, DelayChange{400, 200}, DelayChange{200, 0}),
			 [](const ::testing::TestParamInfo<DelayChange> &info) {
				 return std::to_string(info.param.from_ms) + "To" + std::to_string(info.param.to_ms);
			 });

// A restarted camera starts its timestamps again (back in time) or after a long gap: what
// was queued is dropped unshown and the delay starts again from the next frame.
class AsyncDelayJumpD3D11 : public AsyncDelayD3D11, public ::testing::WithParamInterface<int64_t> {};

TEST_P(AsyncDelayJumpD3D11, ATimestampJumpFlushesTheQueue)
{
	start(300);
	ASSERT_TRUE(wait_for_out(5));
	uint32_t first_after;
	{
		std::lock_guard<std::mutex> lock(camera_.mutex);
		camera_.base += GetParam();
		first_after = camera_.next;
	}
	size_t before;
	{
		ASSERT_TRUE(wait_for_in(first_after));
		std::lock_guard<std::mutex> lock(log_.mutex);
		before = log_.out.size();
	}
	ASSERT_TRUE(wait_for_out(before + 10));
	expect_in_order();
	expect_released_when_ripe(0, SIZE_MAX, 300);
	std::lock_guard<std::mutex> lock(log_.mutex);
	for (size_t i = before; i < log_.out.size(); i++)
		if (log_.out[i].arriving > first_after)
			EXPECT_GE(log_.out[i].number, first_after) << "a frame from before the jump was shown";
}

INSTANTIATE_TEST_SUITE_P(BackAndForward, AsyncDelayJumpD3D11, ::testing::Values(-5000000000LL, 2000000000LL),
			 [](const ::testing::TestParamInfo<int64_t> &info) {
				 return info.param < 0 ? std::string("Back") : std::string("GapOverOneSecond");
			 });

// Frames held when the filter is detached, or when the camera stops (its cache is emptied
// under the held frames), all go back: the engine's blocks come back at shutdown.
TEST_F(AsyncDelayD3D11, HeldFramesGoBackOnDetachAndCameraStop)
{
	start(3000);
	ASSERT_TRUE(wait_for_in(20));
	{
		std::lock_guard<std::mutex> lock(camera_.mutex);
		camera_.running = false;
	}
	kiv_source_output_video(camera_.source, nullptr);
	expect_released_when_ripe(0, SIZE_MAX, 3000);
	kiv_source_filter_remove(camera_.source, delay_);
	filters_.erase(std::find(filters_.begin(), filters_.end(), delay_));
	kiv_source_release(delay_);
	// TearDown releases the rest; its block count shows whether every frame came back once.
}

// A camera already on show when its delay is added (a start that opens the camera before
// the delay is in place): the picture it showed never passed the delay, and must not stay on
// show while the delay holds the frames now coming. The output goes black until a frame
// passes the delay (here once the delay is set to 0), then shows the camera again.
TEST_F(AsyncDelayD3D11, PictureShownBeforeTheDelayWasAddedIsNotShownWhileItHolds)
{
	show(camera_.source);
	kiv_add_tick_callback(counting_camera::tick, &camera_);
	const std::vector<uint8_t> before = output_.rendered_after(5);
	ASSERT_FALSE(before.empty());
	ASSERT_GT(pixel_at(before, frame_cx / 2, frame_cy / 2).r, 40) << "the camera is on show";

	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_int(settings, "delay_ms", 60000);
	delay_ = kiv_source_create_private("async_delay_filter", "delay", settings);
	kiv_data_release(settings);
	ASSERT_NE(delay_, nullptr);
	kiv_source_filter_add(camera_.source, delay_);
	filters_.push_back(delay_);

	const std::vector<uint8_t> held = output_.rendered_after(5);
	ASSERT_FALSE(held.empty());
	EXPECT_LT(pixel_at(held, frame_cx / 2, frame_cy / 2).r, 16) << "nothing on show while the delay holds";

	set_delay(0);
	EXPECT_TRUE(wait_until(log_.event, [&] {
		const std::vector<uint8_t> frame = output_.rendered_after(1);
		return !frame.empty() && pixel_at(frame, frame_cx / 2, frame_cy / 2).r > 40;
	})) << "a frame that passed the delay is drawn again";
}

} // namespace
