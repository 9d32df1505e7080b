// The program's main road end to end: the test camera (a DirectShow filter registered in this
// prefix) → the camera source "dshow_input" → the video delay filter "async_delay_filter" →
// scene "Live" → "virtualcam_output" → a DirectShow client in its own process. Each frame
// carries the number the camera drew, and frame n was drawn at n frame intervals of the
// camera's own stream, so the time the client shows a number, minus that number's place in
// the stream, is the picture's lag plus one constant of the camera's start. Setting the
// delay moves that lag by the delay.
//
// The sync probe rides the same road: a pulse marks the camera frames arriving in its window
// before the delay and logs them as they leave it, and sends the same window to the bleep
// filter of a microphone fed in real time, which logs the window's audio as it leaves its
// own delay.

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller-status.h"
#include "filter-class-key.h"
#include "foundation/os-file.h"
#include "foundation/os-time.h"
#include "objects/kiv.h"
#include "objects/kiv-source-frame.h"
#include "plain-audio-source.h"
#include "syncprobe.h"
#include "test-camera-harness.h"
#include "test-support.h"
#include "vcam-client-support.h"

using test_support::LogCapture;
using namespace vcam_test;

namespace {

// The camera's 640x480 picture sits at the top left of the 1920x1080 canvas, at its own size.
constexpr uint32_t canvas_width = 1920, canvas_height = 1080;
// The camera's frame interval: 333333 units of 100 ns.
constexpr int64_t frame_ns = 33333300;
constexpr int64_t ms = 1000000;

const ClientCase client_case{"nv12_1080p", L"nv12", L"-", layout::nv12, canvas_width, canvas_height};

/* ---- when each camera frame reached the engine's filters, by its number ---- */

// A filter first in the camera's chain notes the engine clock at which each frame arrives:
// a camera running late on a loaded machine then does not count as picture lag.
std::mutex arrivals_lock;
std::map<uint32_t, uint64_t> arrivals;

struct kiv_source_frame *note_arrival(void *, struct kiv_source_frame *frame)
{
	if (frame) {
		std::lock_guard<std::mutex> lock(arrivals_lock);
		arrivals.emplace((uint32_t)((frame->timestamp + frame_ns / 2) / frame_ns), os_gettime_ns());
	}
	return frame;
}

void register_arrival_probe()
{
	struct kiv_source_info info = {};
	info.id = "test_arrival_probe";
	info.type = KIV_SOURCE_TYPE_FILTER;
	info.output_flags = KIV_SOURCE_ASYNC_VIDEO;
	info.get_name = [](void *) { return "arrival probe"; };
	info.create = [](kiv_data_t *, kiv_source_t *) -> void * { return &arrivals; };
	info.destroy = [](void *) {};
	info.filter_video = note_arrival;
	kiv_register_source(&info);
}

// One frame the client showed: the camera's number in it and when the client had it.
struct shown_frame {
	uint32_t number;
	uint64_t received_ns;
	// How long after the frame reached the engine the client had it; INT64_MAX when its
	// arrival was not seen.
	int64_t lag() const
	{
		std::lock_guard<std::mutex> lock(arrivals_lock);
		const auto arrived = arrivals.find(number);
		return arrived == arrivals.end() ? INT64_MAX : (int64_t)received_ns - (int64_t)arrived->second;
	}
};

// The number the camera drew into a client frame, or false (and why) when the frame is not
// the camera's.
bool camera_number(const std::vector<uint8_t> &f, uint32_t *number, std::string *why)
{
	if (f.size() != frame_size(client_case)) {
		*why = "frame of " + std::to_string(f.size()) + " bytes";
		return false;
	}
	if (is_placeholder(f, client_case, why))
		return false;
	const yuv background = pixel(f, client_case, 600, 300);
	if (std::abs(background.y - testcam::back_y) > 12) {
		*why = "background luma " + std::to_string(background.y);
		return false;
	}
	*number = testcam::read_number([&](int x, int y) -> int { return pixel(f, client_case, x, y).y; });
	return true;
}

// "number:lag_ms" of each frame, for a failure message.
std::string lags_text(const std::vector<shown_frame> &frames)
{
	std::string text;
	for (const shown_frame &f : frames)
		text += " " + std::to_string(f.number) + ":" + std::to_string(f.lag() / ms);
	return text;
}

int64_t least_lag(const std::vector<shown_frame> &frames)
{
	int64_t least = INT64_MAX;
	for (const shown_frame &f : frames)
		least = std::min(least, f.lag());
	return least;
}

// A microphone handing its filters 10 ms of silence every 10 ms of the engine clock, as a
// capture device does, on a thread of its own.
class RealTimeMicrophone {
public:
	explicit RealTimeMicrophone(kiv_source_t *source) : source_(source) {}
	~RealTimeMicrophone() { stop(); }

	void start()
	{
		thread_ = std::thread([this] {
			constexpr uint32_t rate = 48000, frames = rate / 100;
			std::vector<float> silence(frames, 0.0f);
			uint64_t due = os_gettime_ns();
			while (!stop_) {
				due += 10 * ms;
				os_sleepto_ns(due);
				struct kiv_source_audio audio = {};
				audio.data[0] = audio.data[1] = reinterpret_cast<const uint8_t *>(silence.data());
				audio.frames = frames;
				audio.speakers = SPEAKERS_STEREO;
				audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
				audio.samples_per_sec = rate;
				audio.timestamp = os_gettime_ns();
				kiv_source_output_audio(source_, &audio);
			}
		});
	}

	void stop()
	{
		stop_ = true;
		if (thread_.joinable())
			thread_.join();
	}

private:
	kiv_source_t *source_;
	std::atomic<bool> stop_{false};
	std::thread thread_;
};

struct probe_line {
	int id = 0;
	unsigned long long arc = 0, ts = 0;
};

// The "[syncprobe] vin"/"vout" lines logged so far, in order.
std::vector<probe_line> video_probe_lines(const LogCapture &log, const char *format)
{
	std::vector<probe_line> out;
	for (const auto &line : log.snapshot()) {
		probe_line p;
		if (sscanf(line.second.c_str(), format, &p.id, &p.arc, &p.ts) == 3)
			out.push_back(p);
	}
	return out;
}

struct audio_probe_line {
	unsigned long long t = 0, arc = 0;
};

// The "[syncprobe] ain" lines logged so far, in order: the engine time of the first bleeped
// sample of a block and the time the block left the bleep filter's delay.
std::vector<audio_probe_line> audio_probe_lines(const LogCapture &log)
{
	std::vector<audio_probe_line> out;
	for (const auto &line : log.snapshot()) {
		audio_probe_line p;
		unsigned long long b;
		if (sscanf(line.second.c_str(), "[syncprobe] ain t=%llu b=%llu arc=%llu", &p.t, &b, &p.arc) == 3)
			out.push_back(p);
	}
	return out;
}

// The engine on Direct3D 11 with the camera, filters and bleep plug-ins;
// the test camera registered in the prefix (a registration left by an earlier run that
// ended badly is taken out first) and the virtual camera's class key present.
class DelayRoadEndToEnd : public ::testing::Test {
protected:
	void SetUp() override
	{
		CoInitializeEx(nullptr, COINIT_MULTITHREADED);
		testcam::clear_switches();
		testcam::register_camera(false);
		RegDeleteKeyExW(HKEY_CLASSES_ROOT, filter_key, KEY_WOW64_32KEY, 0);
		ASSERT_TRUE(testcam::register_camera(true));
		key32_.emplace(KEY_WOW64_32KEY);

		config_root_ = test_support::temp_path("config");
		os_mkdirs((config_root_ + "/win-devcap").c_str());
		ASSERT_TRUE(vcam_test::frame_queue_released()) << "a frame queue of an earlier program is still open";
		ASSERT_TRUE(kiv_startup("en-US", config_root_.c_str(), nullptr));
		ASSERT_EQ(reset_video_d3d11(canvas_width, canvas_height), KIV_VIDEO_SUCCESS);
		struct kiv_audio_info ai = {48000, SPEAKERS_STEREO};
		ASSERT_TRUE(kiv_reset_audio(&ai));
		for (const auto &plugin : {std::make_pair(DEVCAP_PLUGIN_FILE, DEVCAP_PLUGIN_DATA),
					   std::make_pair(FILTERS_PLUGIN_FILE, FILTERS_PLUGIN_DATA),
					   std::make_pair(BLEEP_PLUGIN_FILE, BLEEP_PLUGIN_DATA)}) {
			kiv_module_t *module = nullptr;
			ASSERT_EQ(kiv_open_module(&module, plugin.first, plugin.second), MODULE_SUCCESS) << plugin.first;
			ASSERT_TRUE(kiv_init_module(module)) << plugin.first;
		}
	}

	void TearDown() override
	{
		if (microphone_)
			microphone_->stop();
		PipelineObjects &pipeline = pipeline_objects();
		for (kiv_source_t **filter : {&pipeline.sync_inject, &pipeline.sync_detector, &delay_, &arrival_probe_}) {
			if (*filter && camera_)
				kiv_source_filter_remove(camera_, *filter);
			kiv_source_release(*filter);
			*filter = nullptr;
		}
		pipeline.camera = nullptr;
		pipeline.bleep = nullptr;
		if (mic_ && bleep_)
			kiv_source_filter_remove(mic_, bleep_);
		kiv_source_release(bleep_);
		kiv_source_release(mic_);
		if (output_) {
			kiv_output_force_stop(output_);
			kiv_output_release(output_);
		}
		if (kiv_initialized())
			kiv_set_output_source(0, nullptr);
		kiv_scene_release(scene_);
		kiv_source_release(camera_);
		if (kiv_initialized())
			kiv_shutdown();
		key32_.reset();
		// Nothing of the test stays in the prefix for other programs' tests.
		testcam::register_camera(false);
		CoUninitialize();
	}

	// The test camera at 640x480, 30 fps, YUY2, unbuffered, with the delay filter on it, as
	// the item of scene "Live" on channel 0, and the virtual camera output started.
	void start_road(long long delay_ms)
	{
		camera_ = create_test_camera_source();
		ASSERT_NE(camera_, nullptr);

		kiv_data_t *delay = kiv_data_create();
		kiv_data_set_int(delay, "delay_ms", delay_ms);
		delay_ = kiv_source_create("async_delay_filter", "video_delay", delay, nullptr);
		kiv_data_release(delay);
		ASSERT_NE(delay_, nullptr);
		kiv_source_filter_add(camera_, delay_);
		register_arrival_probe();
		arrival_probe_ = kiv_source_create("test_arrival_probe", "arrivals", nullptr, nullptr);
		ASSERT_NE(arrival_probe_, nullptr);
		kiv_source_filter_add(camera_, arrival_probe_);
		// To the end of the chain's array, which is applied first: before the delay.
		kiv_source_filter_set_order(camera_, arrival_probe_, 2);

		scene_ = kiv_scene_create("Live");
		ASSERT_NE(scene_, nullptr);
		ASSERT_NE(kiv_scene_add(scene_, camera_), nullptr);
		kiv_set_output_source(0, kiv_scene_get_source(scene_));

		ASSERT_TRUE(client_.start(client_case));
		output_ = kiv_output_create("virtualcam_output", "ZRL Live Camera", nullptr, nullptr);
		ASSERT_NE(output_, nullptr);
		kiv_output_set_media(output_, kiv_get_video(), nullptr);
		ASSERT_TRUE(kiv_output_start(output_));
	}

	void set_delay(long long delay_ms)
	{
		kiv_data_t *delay = kiv_data_create();
		kiv_data_set_int(delay, "delay_ms", delay_ms);
		kiv_source_update(delay_, delay);
		kiv_data_release(delay);
	}

	// Client frames until count distinct camera numbers were shown after the one given, for at
	// most 60 s; at least a third of them must come. Every
	// frame is checked against the ones before it: once the camera showed, every frame shows
	// it (held, never black or the placeholder), and a number never goes back.
	std::vector<shown_frame> take_numbers(size_t count, uint32_t after = 0)
	{
		std::vector<shown_frame> numbers;
		const uint64_t end = os_gettime_ns() + 60000000000ull;
		std::vector<uint8_t> frame;
		std::string why = "no frame";
		while (numbers.size() < count && os_gettime_ns() < end) {
			shown_frame shown;
			if (!client_.next_frame(frame, &shown.received_ns)) {
				ADD_FAILURE() << "the client did not answer";
				break;
			}
			if (!camera_number(frame, &shown.number, &why)) {
				if (last_)
					ADD_FAILURE() << "a frame without the camera's picture after number " << *last_;
				continue;
			}
			if (last_ && shown.number < *last_)
				ADD_FAILURE() << "number " << shown.number << " shown after " << *last_;
			last_ = shown.number;
			why = "number " + std::to_string(shown.number);
			if (shown.number > after && (numbers.empty() || shown.number != numbers.back().number))
				numbers.push_back(shown);
		}
		EXPECT_GE(numbers.size(), count / 3) << "camera numbers after " << after << "; last frame: " << why;
		return numbers;
	}

	// The first number the client keeps showing for at least span_ns of its frames (checked as
	// take_numbers checks), or 0 when none did within 30 s.
	uint32_t held_number(int64_t span_ns)
	{
		const uint64_t end = os_gettime_ns() + 30000000000ull;
		std::vector<uint8_t> frame;
		std::string why;
		uint64_t first_seen = 0;
		while (os_gettime_ns() < end) {
			uint32_t number = 0;
			uint64_t received = 0;
			if (!client_.next_frame(frame, &received)) {
				ADD_FAILURE() << "the client did not answer";
				return 0;
			}
			if (!camera_number(frame, &number, &why)) {
				ADD_FAILURE() << "a frame without the camera's picture after number " << *last_ << ": " << why;
				continue;
			}
			if (number < *last_)
				ADD_FAILURE() << "number " << number << " shown after " << *last_;
			if (number != *last_ || !first_seen)
				first_seen = received;
			last_ = number;
			if ((int64_t)(received - first_seen) >= span_ns)
				return number;
		}
		return 0;
	}

	// The first number other than held that the client shows, every frame until then still
	// being the camera's picture; none when none came within 30 s.
	std::optional<uint32_t> next_number(uint32_t held)
	{
		const uint64_t end = os_gettime_ns() + 30000000000ull;
		std::vector<uint8_t> frame;
		std::string why;
		while (os_gettime_ns() < end) {
			uint32_t number = 0;
			uint64_t received = 0;
			if (!client_.next_frame(frame, &received)) {
				ADD_FAILURE() << "the client did not answer";
				return std::nullopt;
			}
			if (!camera_number(frame, &number, &why)) {
				ADD_FAILURE() << "a frame without the camera's picture after number " << held << ": " << why;
				continue;
			}
			if (number != held) {
				last_ = number;
				return number;
			}
		}
		return std::nullopt;
	}

	// A microphone with the bleep filter at delay_ms, fed from now on.
	void start_microphone(long long delay_ms)
	{
		test_support::register_plain_audio_source("test_road_mic");
		mic_ = kiv_source_create("test_road_mic", "mic", nullptr, nullptr);
		ASSERT_NE(mic_, nullptr);
		kiv_source_remove(mic_); // audio reaches its filters from our thread alone
		kiv_data_t *s = kiv_data_create();
		kiv_data_set_int(s, "delay_ms", delay_ms);
		kiv_data_set_string(s, "mode", "tone");
		kiv_data_set_bool(s, "asr_enabled", false);
		bleep_ = kiv_source_create_private("vorn_bleep_filter", "bleep", s);
		kiv_data_release(s);
		ASSERT_NE(bleep_, nullptr);
		kiv_source_filter_add(mic_, bleep_);
		microphone_.emplace(mic_);
		microphone_->start();
	}

	std::optional<FilterClassKey> key32_;
	std::string config_root_;
	LogCapture log_;
	CameraClient client_;
	kiv_output_t *output_ = nullptr;
	kiv_scene_t *scene_ = nullptr;
	kiv_source_t *camera_ = nullptr;
	kiv_source_t *delay_ = nullptr;
	kiv_source_t *arrival_probe_ = nullptr;
	kiv_source_t *mic_ = nullptr;
	kiv_source_t *bleep_ = nullptr;
	std::optional<RealTimeMicrophone> microphone_;
	std::optional<uint32_t> last_;
};

TEST_F(DelayRoadEndToEnd, TheCameraReachesTheClientLaterByTheDelayAndInStepWithTheBleepedAudio)
{
	start_road(0);
	if (HasFatalFailure())
		return;

	// Delay 0, then 3000 ms on the same camera run: the picture holds its last number while
	// the delay fills, then the numbers rise again, each shown 3000 ms later than before.
	// Each phase's least lag is the road's own, found once a frame meets no wait of the
	// loaded machine's: 60 numbers a phase, since in 30 taken right after the road's start on
	// two loaded cores the least came out 40 ms above the delayed phase's (113 against 73 ms
	// past its 3000).
	const std::vector<shown_frame> undelayed = take_numbers(60);
	ASSERT_FALSE(undelayed.empty());
	set_delay(3000);
	// The change reaches the filter at its next tick: a frame or two may still pass at once.
	// Then the picture holds one number for the whole delay (at 30 fps a shown number never
	// stays a second otherwise); the numbers after it are the delayed ones.
	const uint32_t held = held_number(1000 * ms);
	ASSERT_NE(held, 0u) << "the picture did not hold while the delay filled";
	const std::vector<shown_frame> delayed = take_numbers(60, held);
	ASSERT_FALSE(delayed.empty());

	const int64_t lag_change = least_lag(delayed) - least_lag(undelayed);
	EXPECT_NEAR((double)lag_change, 3000.0 * ms, (double)(frame_ns + 5 * ms))
		<< "lag at 0 ms " << least_lag(undelayed) / 1e6 << " ms, at 3000 ms " << least_lag(delayed) / 1e6
		<< " ms (from each frame's arrival at the engine to the client); " << lags_text(undelayed) << " / "
		<< lags_text(delayed);

	// The sync probe: a 200 ms pulse through both delays of 3000 ms.
	start_microphone(3000);
	if (HasFatalFailure())
		return;
	PipelineObjects &pipeline = pipeline_objects();
	pipeline.camera = camera_;
	pipeline.bleep = bleep_;
	syncprobe_register();
	uint64_t window_start = 0, window_end = 0;
	const int id = syncprobe_pulse(200, &window_start, &window_end);
	ASSERT_GE(id, 1);
	ASSERT_TRUE(log_.wait_for("[syncprobe] vout", 20000)) << "no marked frame left the delay";
	ASSERT_TRUE(log_.wait_for("[syncprobe] ain", 20000)) << "the bleep filter logged no window audio";

	const std::vector<probe_line> vin = video_probe_lines(log_, "[syncprobe] vin id=%d arc=%llu ts=%llu");
	const std::vector<probe_line> vout = video_probe_lines(log_, "[syncprobe] vout id=%d arc=%llu ts=%llu");
	ASSERT_FALSE(vin.empty());
	for (const probe_line &in : vin) {
		EXPECT_EQ(in.id, id);
		EXPECT_GE(in.arc, window_start);
		EXPECT_LT(in.arc, window_end);
	}
	// Each frame's time in the video delay, from the probe before it to the probe after it.
	// A frame leaves at the first tick after it ripened, and ripens half an estimated frame
	// interval early. On a loaded machine ticks come late (adding time) and frames the engine
	// skipped lengthen the estimate (taking time off), each by up to a frame or so: every
	// frame stays within that, and the pulse's frame nearest the delay shows the filter's
	// own precision.
	std::vector<int64_t> video_delays;
	for (const probe_line &out : vout) {
		const auto in = std::find_if(vin.begin(), vin.end(), [&](const probe_line &p) { return p.ts == out.ts; });
		ASSERT_NE(in, vin.end()) << "a frame left marked that was not marked on arrival: ts " << out.ts;
		EXPECT_EQ(out.id, id);
		video_delays.push_back((int64_t)(out.arc - in->arc));
		EXPECT_NEAR((double)video_delays.back(), 3000.0 * ms, (double)(2 * frame_ns + 5 * ms))
			<< "vout - vin of the frame at ts " << out.ts;
	}
	ASSERT_FALSE(video_delays.empty());
	const int64_t video_delay = *std::min_element(video_delays.begin(), video_delays.end(), [](int64_t a, int64_t b) {
		return std::llabs(a - 3000 * ms) < std::llabs(b - 3000 * ms);
	});
	EXPECT_NEAR((double)video_delay, 3000.0 * ms, (double)(frame_ns / 2 + 5 * ms)) << "nearest vout - vin";

	// The audio of the same pulse: its first bleeped sample's time in the bleep filter's delay,
	// against the frames' time in the video delay.
	const std::vector<audio_probe_line> ain = audio_probe_lines(log_);
	ASSERT_FALSE(ain.empty());
	const int64_t audio_delay = (int64_t)(ain.front().arc - ain.front().t);
	EXPECT_NEAR((double)video_delay, (double)audio_delay, 70.0 * ms)
		<< "the pulse's first picture and its audio spent different times in their delays; they left "
		<< ((double)vout.front().arc - (double)ain.front().arc) / 1e6 << " ms apart";
}

// The camera restarted by a settings update while active (its graph is rebuilt and started
// again, its stream's times begin again at 0): the delay filter drops what it held, the
// picture stays on the last number shown for the whole delay, never black, then the new
// stream's numbers show and rise.
TEST_F(DelayRoadEndToEnd, ACameraRestartHoldsTheLastPictureThenResumes)
{
	start_road(3000);
	if (HasFatalFailure())
		return;
	ASSERT_FALSE(take_numbers(10).empty());

	kiv_data_t *settings = kiv_source_get_settings(camera_);
	kiv_source_update(camera_, settings);
	kiv_data_release(settings);

	// The old stream's frames go on leaving the delay until the camera's worker has stopped
	// its graph; then one of them holds (a second stands for the delay: at 30 fps a number
	// never stays that long otherwise).
	const uint32_t held = held_number(1000 * ms);
	ASSERT_NE(held, 0u) << "the picture did not hold after the restart";
	const std::optional<uint32_t> resumed = next_number(held);
	ASSERT_TRUE(resumed) << "the picture did not resume after holding " << held;
	EXPECT_LT(*resumed, held) << "the restarted stream counts from 0 again";
	EXPECT_FALSE(take_numbers(10, *resumed).empty()) << "the numbers did not rise again after " << *resumed;
}

} // namespace
