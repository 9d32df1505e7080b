#pragma once
// A raw, video-only output type with the virtual camera's contract, for the engine's and the
// program's tests: it asks for NV12 at the output size and begins capture in start, and it
// ends capture from the first frame that arrives after stop. It records every frame and
// every signal of its outputs.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/calldata.h"
#include "foundation/os-time.h"
#include "foundation/signal.h"
#include "media/video-io.h"
#include "objects/kiv.h"

namespace output_test {

struct received_frame {
	uint64_t timestamp;
	uint32_t linesize[2];
	uint8_t first_y;
	bool after_deactivate;
};

struct signal_record {
	std::string name;
	long long code = 0;
	std::string last_error;
};

// What one output of the type saw; shared with the test through type data.
struct camera_log {
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<received_frame> frames;
	std::vector<signal_record> signals;
	bool deactivated = false;
	uint32_t width = 0, height = 0;
	int creates = 0, destroys = 0;
	// When set, every output of the type takes its frames from here (for outputs that a
	// program creates on the engine's own video).
	video_t *media = nullptr;

	template <typename Pred>
	bool wait(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20))
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, limit, [&] { return pred(); });
	}

	size_t frame_count()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return frames.size();
	}

	std::vector<std::string> signal_names()
	{
		std::lock_guard<std::mutex> lock(mutex);
		std::vector<std::string> names;
		for (const auto &s : signals)
			names.push_back(s.name);
		return names;
	}

	std::vector<signal_record> signal_records()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return signals;
	}

	bool has_signal(const std::string &name)
	{
		for (const auto &s : signal_names())
			if (s == name)
				return true;
		return false;
	}

	static void on_signal(void *param, const char *name, calldata_t *data)
	{
		camera_log *self = (camera_log *)param;
		signal_record record{name};
		if (strcmp(name, "stop") == 0) {
			record.code = calldata_int(data, "code");
			const char *error = calldata_string(data, "last_error");
			record.last_error = error ? error : "(null)";
		}
		std::lock_guard<std::mutex> lock(self->mutex);
		if (strcmp(name, "deactivate") == 0)
			self->deactivated = true;
		self->signals.push_back(record);
		self->changed.notify_all();
	}
};

struct camera_state {
	kiv_output_t *output;
	camera_log *log;
	bool stopping;
};

inline const char *camera_name(void *)
{
	return "Test camera output";
}

inline void *camera_create(kiv_data_t *, kiv_output_t *output)
{
	camera_log *log = (camera_log *)kiv_output_get_type_data(output);
	{
		std::lock_guard<std::mutex> lock(log->mutex);
		log->creates++;
	}
	signal_handler_connect_global(kiv_output_get_signal_handler(output), camera_log::on_signal, log);
	if (log->media)
		kiv_output_set_media(output, log->media, nullptr);
	camera_state *state = (camera_state *)bzalloc(sizeof(camera_state));
	state->output = output;
	state->log = log;
	return state;
}

inline void camera_destroy(void *data)
{
	camera_state *state = (camera_state *)data;
	{
		std::lock_guard<std::mutex> lock(state->log->mutex);
		state->log->destroys++;
	}
	bfree(state);
}

inline bool camera_start(void *data)
{
	camera_state *state = (camera_state *)data;
	struct video_conversion_info conversion = {};
	conversion.format = VIDEO_FORMAT_NV12;
	conversion.width = kiv_output_get_width(state->output);
	conversion.height = kiv_output_get_height(state->output);
	{
		std::lock_guard<std::mutex> lock(state->log->mutex);
		state->log->width = conversion.width;
		state->log->height = conversion.height;
	}
	kiv_output_set_video_conversion(state->output, &conversion);
	state->stopping = false;
	return kiv_output_begin_data_capture(state->output, 0);
}

inline void camera_stop(void *data, uint64_t)
{
	((camera_state *)data)->stopping = true;
}

inline void camera_raw_video(void *data, struct video_data *frame)
{
	camera_state *state = (camera_state *)data;
	if (state->stopping) {
		kiv_output_end_data_capture(state->output);
		return;
	}
	std::lock_guard<std::mutex> lock(state->log->mutex);
	state->log->frames.push_back(
		{frame->timestamp, {frame->linesize[0], frame->linesize[1]}, frame->data[0][0], state->log->deactivated});
	state->log->changed.notify_all();
}

// A video output a test drives itself, standing in for a mix's: I420, so that the camera's
// NV12 request goes through the scaler. Frames are flat grey with the given luma.
struct driven_video {
	video_t *video = nullptr;
	struct video_output_info info = {"video", VIDEO_FORMAT_I420, 30, 1, 64, 36, 6, VIDEO_CS_709,
					  VIDEO_RANGE_PARTIAL};
	driven_video() { video_output_open(&video, &info); }
	~driven_video() { video_output_close(video); }
	driven_video(const driven_video &) = delete;
	driven_video &operator=(const driven_video &) = delete;

	bool push(uint64_t timestamp, uint8_t luma)
	{
		struct video_frame frame = {};
		if (!video || !video_output_lock_frame(video, &frame, 1, timestamp))
			return false;
		for (int plane = 0; plane < 3; plane++)
			memset(frame.data[plane], plane ? 128 : luma,
			       (size_t)frame.linesize[plane] * (plane ? info.height / 2 : info.height));
		video_output_unlock_frame(video);
		return true;
	}
};

// Pushes grey frames into a driven video output at 30/s, stamped with the engine's clock as
// the render loop would stamp them, until stopped.
class paced_frames {
public:
	explicit paced_frames(driven_video &video)
	{
		thread_ = std::thread([this, &video] {
			std::unique_lock<std::mutex> lock(mutex_);
			for (int i = 0; running_; i++) {
				lock.unlock();
				video.push(os_gettime_ns(), (uint8_t)i);
				lock.lock();
				pace_.wait_for(lock, std::chrono::milliseconds(33), [&] { return !running_; });
			}
		});
	}
	~paced_frames() { stop(); }
	paced_frames(const paced_frames &) = delete;
	paced_frames &operator=(const paced_frames &) = delete;

	void stop()
	{
		{
			std::lock_guard<std::mutex> lock(mutex_);
			running_ = false;
		}
		pace_.notify_all();
		if (thread_.joinable())
			thread_.join();
	}

private:
	std::mutex mutex_;
	std::condition_variable pace_;
	bool running_ = true;
	std::thread thread_;
};

// Waits, without a fixed sleep, until the output has taken count raw frames.
inline bool wait_total_frames(kiv_output_t *output, int count)
{
	const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (kiv_output_get_total_frames(output) < count) {
		if (std::chrono::steady_clock::now() > limit)
			return false;
		std::this_thread::yield();
	}
	return true;
}

// Registers the type under id; log collects what every output of it sees.
inline void register_camera_type(const char *id, camera_log *log)
{
	struct kiv_output_info info = {};
	info.id = id;
	info.flags = KIV_OUTPUT_VIDEO;
	info.get_name = camera_name;
	info.create = camera_create;
	info.destroy = camera_destroy;
	info.start = camera_start;
	info.stop = camera_stop;
	info.raw_video = camera_raw_video;
	info.type_data = log;
	kiv_register_output(&info);
}

} // namespace output_test
