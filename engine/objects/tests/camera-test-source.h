#pragma once
// An asynchronous camera of the tests' own: a thread of its own outputs frames of a chosen
// format, size, range and rate, each showing four colour quadrants, and the NV12 values a
// Rec. 709 limited-range mix gives for those colours. Shared by the engine's camera-road
// tests and the controller's run with the test camera standing in for "dshow_input".

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "foundation/threading.h"
#include "media/video-frame.h"
#include "media/video-io.h"
#include "objects/kiv.h"
#include "objects/kiv-source-frame.h"
#include "test-source-type.h"

namespace camera_test {

struct rgb {
	float r, g, b;
};

// Top-left, top-right, bottom-left, bottom-right: far enough apart that a misplaced quadrant
// never passes for another, and inside the range so no conversion clips.
constexpr rgb quadrants[4] = {
	{0.8f, 0.2f, 0.2f},
	{0.2f, 0.7f, 0.25f},
	{0.2f, 0.3f, 0.85f},
	{0.9f, 0.85f, 0.3f},
};

struct ycbcr {
	double y, cb, cr;
};

// Rec. 709 limited-range values of a colour (what the main mix's NV12 holds for it).
inline ycbcr rec709_limited(const rgb &c)
{
	const double luma = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
	return {16.0 + 219.0 * luma, 128.0 + 224.0 * (c.b - luma) / 1.8556, 128.0 + 224.0 * (c.r - luma) / 1.5748};
}

inline uint8_t to_byte(double v)
{
	return (uint8_t)std::lround(std::fmin(255.0, std::fmax(0.0, v)));
}

struct camera_config {
	enum video_format format = VIDEO_FORMAT_YUY2;
	bool full_range = false;
	uint32_t width = 640;
	uint32_t height = 480;
	uint32_t fps = 30;
	// Read for every frame: the test may turn the frames upside down while they flow.
	std::atomic<bool> flip{false};
	std::atomic<uint64_t> frames_sent{0};
};

inline camera_config config;

// Writes the quadrants into a frame of the configured format (RGB formats in the configured
// range, YUV formats as Rec. 709 limited range).
inline void fill_quadrants(struct kiv_source_frame *frame, bool full_range)
{
	const uint32_t cx = frame->width, cy = frame->height;
	for (uint32_t y = 0; y < cy; y++) {
		for (uint32_t x = 0; x < cx; x++) {
			const rgb &c = quadrants[(y >= cy / 2 ? 2 : 0) + (x >= cx / 2 ? 1 : 0)];
			const ycbcr v = rec709_limited(c);
			const uint8_t yy = to_byte(v.y), cb = to_byte(v.cb), cr = to_byte(v.cr);
			switch (frame->format) {
			case VIDEO_FORMAT_BGRA: {
				auto level = [&](float f) {
					return to_byte(full_range ? f * 255.0 : 16.0 + f * 219.0);
				};
				uint8_t *p = frame->data[0] + y * frame->linesize[0] + x * 4;
				p[0] = level(c.b), p[1] = level(c.g), p[2] = level(c.r), p[3] = 255;
				break;
			}
			case VIDEO_FORMAT_YUY2:
			case VIDEO_FORMAT_UYVY: {
				uint8_t *p = frame->data[0] + y * frame->linesize[0] + (x / 2) * 4;
				const bool yuy2 = frame->format == VIDEO_FORMAT_YUY2;
				p[yuy2 ? (x & 1) * 2 : 1 + (x & 1) * 2] = yy;
				p[yuy2 ? 1 : 0] = cb;
				p[yuy2 ? 3 : 2] = cr;
				break;
			}
			case VIDEO_FORMAT_NV12:
				frame->data[0][y * frame->linesize[0] + x] = yy;
				if (!(x & 1) && !(y & 1)) {
					uint8_t *uv = frame->data[1] + (y / 2) * frame->linesize[1] + x;
					uv[0] = cb, uv[1] = cr;
				}
				break;
			case VIDEO_FORMAT_I420:
				frame->data[0][y * frame->linesize[0] + x] = yy;
				if (!(x & 1) && !(y & 1)) {
					frame->data[1][(y / 2) * frame->linesize[1] + x / 2] = cb;
					frame->data[2][(y / 2) * frame->linesize[2] + x / 2] = cr;
				}
				break;
			default:
				break;
			}
		}
	}
}

// One camera: its thread outputs a frame every 1/fps seconds, stamped with the time it left.
class camera {
public:
	explicit camera(kiv_source_t *source) : source_(source)
	{
		os_event_init(&stop_, OS_EVENT_TYPE_MANUAL);
		thread_ = std::thread([this] { run(); });
	}
	~camera()
	{
		os_event_signal(stop_);
		thread_.join();
		os_event_destroy(stop_);
	}

private:
	void run()
	{
		const bool yuv = config.format != VIDEO_FORMAT_BGRA;
		const bool full = config.full_range;
		struct kiv_source_frame frame = {};
		kiv_source_frame_init(&frame, config.format, config.width, config.height);
		fill_quadrants(&frame, full);

		// The newer form carries an RGB frame's range too.
		struct kiv_source_frame2 out = {};
		memcpy(out.data, frame.data, sizeof(out.data));
		memcpy(out.linesize, frame.linesize, sizeof(out.linesize));
		out.width = frame.width;
		out.height = frame.height;
		out.format = frame.format;
		out.range = full ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL;
		video_format_get_parameters(VIDEO_CS_709, out.range, out.color_matrix, out.color_range_min,
					    out.color_range_max);
		if (!yuv && !full) {
			for (int i = 0; i < 3; i++) {
				out.color_range_min[i] = 16.0f / 255.0f;
				out.color_range_max[i] = 235.0f / 255.0f;
			}
		}

		const uint64_t interval = 1000000000ULL / config.fps;
		uint64_t next = os_gettime_ns();
		for (;;) {
			out.timestamp = os_gettime_ns();
			out.flip = config.flip;
			kiv_source_output_video2(source_, &out);
			config.frames_sent++;
			next += interval;
			const uint64_t now = os_gettime_ns();
			const unsigned long wait_ms = next > now ? (unsigned long)((next - now) / 1000000ULL) : 0;
			if (os_event_timedwait(stop_, wait_ms) == 0)
				break;
		}
		bfree(frame.data[0]);
	}

	kiv_source_t *source_;
	os_event_t *stop_ = nullptr;
	std::thread thread_;
};

// Keeps the newest NV12 frame of a mix of the given size, whole (a raw video callback).
class nv12_grabber {
public:
	nv12_grabber(uint32_t width, uint32_t height) : cx_(width), cy_(height)
	{
		os_event_init(&event_, OS_EVENT_TYPE_AUTO);
	}
	~nv12_grabber() { os_event_destroy(event_); }

	static void callback(void *param, struct video_data *frame)
	{
		nv12_grabber *self = (nv12_grabber *)param;
		const uint32_t cx = self->cx_, cy = self->cy_;
		std::vector<uint8_t> y((size_t)cx * cy), uv((size_t)cx * cy / 2);
		for (uint32_t row = 0; row < cy; row++)
			memcpy(y.data() + (size_t)row * cx, frame->data[0] + (size_t)row * frame->linesize[0], cx);
		for (uint32_t row = 0; row < cy / 2; row++)
			memcpy(uv.data() + (size_t)row * cx, frame->data[1] + (size_t)row * frame->linesize[1], cx);
		{
			std::lock_guard<std::mutex> lock(self->mutex_);
			self->timestamp_ = frame->timestamp;
			self->frames_++;
			self->y_.swap(y);
			self->uv_.swap(uv);
		}
		os_event_signal(self->event_);
	}

	// Waits for a frame rendered at or after the given video time (bounded, so that a broken
	// road fails instead of hanging).
	bool wait_from(uint64_t video_time)
	{
		const uint64_t end = os_gettime_ns() + 20000000000ULL;
		for (;;) {
			{
				std::lock_guard<std::mutex> lock(mutex_);
				if (frames_ && timestamp_ >= video_time)
					return true;
			}
			if (os_gettime_ns() > end)
				return false;
			os_event_timedwait(event_, 1000);
		}
	}

	// Waits, frame by frame, until ready() holds for the newest frame; false when it still
	// does not after a minute (a loaded machine renders slowly through Wine and Mesa). Under
	// load the mix repeats older pictures with new times, so tests wait for the picture itself
	// rather than for a time.
	bool wait_until(const std::function<bool()> &ready)
	{
		const uint64_t end = os_gettime_ns() + 60000000000ULL;
		uint64_t seen = 0;
		for (;;) {
			const uint64_t count = frames();
			if (count != seen) {
				seen = count;
				if (ready())
					return true;
			}
			if (os_gettime_ns() > end)
				return false;
			os_event_timedwait(event_, 500);
		}
	}

	ycbcr at(uint32_t x, uint32_t y)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (!frames_)
			return {0.0, 0.0, 0.0};
		const uint8_t *uv = uv_.data() + (size_t)(y / 2) * cx_ + (x / 2) * 2;
		return {(double)y_[(size_t)y * cx_ + x], (double)uv[0], (double)uv[1]};
	}

	// Whether the newest frame holds the colour at (x, y) within the tolerance; the failure
	// message names the point and the values.
	::testing::AssertionResult matches(uint32_t x, uint32_t y, const rgb &want, double tolerance,
					const std::string &what)
	{
		const ycbcr expected = rec709_limited(want);
		const ycbcr got = at(x, y);
		if (std::fabs(got.y - expected.y) <= tolerance && std::fabs(got.cb - expected.cb) <= tolerance &&
		    std::fabs(got.cr - expected.cr) <= tolerance)
			return ::testing::AssertionSuccess();
		return ::testing::AssertionFailure()
		       << what << " at (" << x << ", " << y << "): got Y " << got.y << " Cb " << got.cb << " Cr "
		       << got.cr << ", want " << expected.y << " " << expected.cb << " " << expected.cr;
	}

	uint64_t frames()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return frames_;
	}

	// The newest frame's luma plane (width × height, no padding); empty before the first.
	std::vector<uint8_t> luma()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return y_;
	}

private:
	const uint32_t cx_, cy_;
	std::mutex mutex_;
	uint64_t timestamp_ = 0;
	uint64_t frames_ = 0;
	std::vector<uint8_t> y_, uv_;
	os_event_t *event_ = nullptr;
};

inline const char *camera_name(void *)
{
	return "Test camera";
}
inline void *camera_create(kiv_data_t *, kiv_source_t *source)
{
	return new camera(source);
}
inline void camera_destroy(void *data)
{
	delete static_cast<camera *>(data);
}

// Registers the camera type under an id of the caller's choice ("dshow_input" for the
// controller).
inline void register_camera(const char *id)
{
	struct kiv_source_info info = test_source_type(id, KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_ASYNC_VIDEO,
			camera_name, camera_create, camera_destroy);
	kiv_register_source(&info);
}

} // namespace camera_test
