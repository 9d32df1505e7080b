#pragma once
// The engine running its video on Direct3D 11 under Wine, with the run tree's plug-ins
// loaded, and every engine block given back by the end of each test. Its output comes out
// as full-range Rec. 709 NV12 frames of a raw callback (the GPU conversion the program
// uses), turned back into RGBA here, so tests see what the engine's render drew.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "foundation/threading.h"
#include "media/video-io.h"
#include "objects/kiv.h"
#include "test-support.h"

namespace filters_video {

constexpr uint32_t canvas_cx = 320;
constexpr uint32_t canvas_cy = 180;
constexpr uint64_t interval_30fps = 33333333;

// Waits, bounded so that a broken road fails instead of hanging, until done() holds; the
// event is signalled whenever something that done() looks at changes.
template <typename Done> bool wait_until(os_event_t *event, Done done)
{
	const uint64_t end = os_gettime_ns() + 20000000000ULL;
	while (!done()) {
		if (os_gettime_ns() > end)
			return false;
		os_event_timedwait(event, 100);
	}
	return true;
}

// The last frames of the main video output, RGBA, one row after another.
class OutputFrames {
public:
	OutputFrames() { os_event_init(&event_, OS_EVENT_TYPE_AUTO); }
	~OutputFrames() { os_event_destroy(event_); }

	static void callback(void *param, struct video_data *frame)
	{
		OutputFrames *self = static_cast<OutputFrames *>(param);
		std::vector<uint8_t> pixels((size_t)canvas_cx * canvas_cy * 4);
		auto clamp = [](double v) { return (uint8_t)(v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v + 0.5); };
		for (uint32_t y = 0; y < canvas_cy; y++) {
			for (uint32_t x = 0; x < canvas_cx; x++) {
				const double luma = frame->data[0][(size_t)y * frame->linesize[0] + x];
				const uint8_t *uv = frame->data[1] + (size_t)(y / 2) * frame->linesize[1] + (x / 2) * 2;
				const double cb = uv[0] - 128.0, cr = uv[1] - 128.0;
				uint8_t *p = pixels.data() + ((size_t)y * canvas_cx + x) * 4;
				p[0] = clamp(luma + 1.5748 * cr);
				p[1] = clamp(luma - 0.1873 * cb - 0.4681 * cr);
				p[2] = clamp(luma + 1.8556 * cb);
				p[3] = 255;
			}
		}
		{
			std::lock_guard<std::mutex> lock(self->mutex_);
			self->last_ = std::move(pixels);
			self->last_timestamp_ = frame->timestamp;
			self->count_++;
		}
		os_event_signal(self->event_);
	}

	// The first frame that arrives after count more have gone by.
	std::vector<uint8_t> after(size_t count)
	{
		size_t start = frames();
		if (!wait_until(event_, [&] { return frames() >= start + count; }))
			return {};
		std::lock_guard<std::mutex> lock(mutex_);
		return last_;
	}

	// A frame delivered after count more video ticks (renders): on a loaded machine the
	// output repeats its last picture while renders lag, so neither arrivals nor
	// timestamps show that something new was drawn.
	std::vector<uint8_t> rendered_after(uint32_t count)
	{
		const long from = ticks_.load() + (long)count;
		if (!wait_until(event_, [&] { return ticks_.load() >= from; }))
			return {};
		return after(1);
	}

	// Counts the engine's video ticks (a tick callback).
	static void tick(void *param, float)
	{
		OutputFrames *self = static_cast<OutputFrames *>(param);
		self->ticks_++;
		os_event_signal(self->event_);
	}

	size_t frames()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return count_;
	}

private:
	std::mutex mutex_;
	std::vector<uint8_t> last_;
	uint64_t last_timestamp_ = 0;
	std::atomic<long> ticks_{0};
	size_t count_ = 0;
	os_event_t *event_ = nullptr;
};

struct rgba {
	int r, g, b, a;
};

inline rgba pixel_at(const std::vector<uint8_t> &frame, uint32_t x, uint32_t y)
{
	const uint8_t *p = frame.data() + ((size_t)y * canvas_cx + x) * 4;
	return {p[0], p[1], p[2], p[3]};
}

inline ::testing::AssertionResult near_colour(const rgba &got, const rgba &want, int tolerance)
{
	if (abs(got.r - want.r) <= tolerance && abs(got.g - want.g) <= tolerance && abs(got.b - want.b) <= tolerance)
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "got (" << got.r << ", " << got.g << ", " << got.b << ") want ("
					     << want.r << ", " << want.g << ", " << want.b << ") within " << tolerance;
}

class EngineVideo : public ::testing::Test {
protected:
	void SetUp() override
	{
		allocs_before_ = bnum_allocs();
		ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
		struct kiv_video_info ovi = {};
		ovi.graphics_module = graphics_module_;
		ovi.fps_num = 30;
		ovi.fps_den = 1;
		ovi.base_width = ovi.output_width = canvas_cx;
		ovi.base_height = ovi.output_height = canvas_cy;
		ovi.output_format = VIDEO_FORMAT_NV12;
		ovi.gpu_conversion = true;
		ovi.colorspace = VIDEO_CS_709;
		ovi.range = VIDEO_RANGE_FULL;
		ovi.scale_type = KIV_SCALE_BILINEAR;
		ASSERT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_SUCCESS);
		kiv_load_all_modules();
		kiv_post_load_modules();
		kiv_add_tick_callback(OutputFrames::tick, &output_);
	}

	void TearDown() override
	{
		kiv_remove_tick_callback(OutputFrames::tick, &output_);
		if (output_connected_)
			kiv_remove_raw_video_callback(OutputFrames::callback, &output_);
		kiv_set_output_source(0, nullptr);
		if (kiv_initialized())
			kiv_shutdown();
		EXPECT_EQ(bnum_allocs(), allocs_before_) << "engine blocks not given back";
	}

	// Shows source on channel 0 and starts taking the output's frames.
	void show(kiv_source_t *source)
	{
		kiv_set_output_source(0, source);
		if (!output_connected_)
			output_connected_ = kiv_add_raw_video_callback(nullptr, OutputFrames::callback, &output_);
		ASSERT_TRUE(output_connected_);
	}

	// The back end the video runs on; fixtures for another set it before SetUp.
	const char *graphics_module_ = "libkiv-d3d11";
	OutputFrames output_;
	bool output_connected_ = false;
	long allocs_before_ = 0;
};

} // namespace filters_video
