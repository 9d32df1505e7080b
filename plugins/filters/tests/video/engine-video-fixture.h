#pragma once
// The engine running its video on Direct3D 11 under Wine, with the run tree's plug-ins
// loaded, and every engine block given back by the end of each test. Its output comes out
// as full-range Rec. 709 NV12 frames of a raw callback (the GPU conversion the program
// uses), turned back into RGBA here, so tests see what the engine's render drew. An HDR
// fixture asks for full-range I010 in Rec. 2100 PQ instead (the canvas then renders in
// extended linear Rec. 709), turned back into linear light in nits.

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "foundation/threading.h"
#include "media/video-frame.h"
#include "media/video-io.h"
#include "objects/kiv.h"
#include "test-support.h"
#include "video-reset.h"

namespace filters_video {

constexpr uint32_t canvas_cx = 320;
constexpr uint32_t canvas_cy = 180;
constexpr uint64_t interval_30fps = 33333333;

// SMPTE ST 2084: a signal value in [0, 1] from light in nits, and back.
inline double nits_to_pq(double nits)
{
	const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
	const double y = pow(std::max(nits, 0.0) / 10000.0, m1);
	return pow((c1 + c2 * y) / (1.0 + c3 * y), m2);
}

inline double pq_to_nits(double signal)
{
	const double m1 = 0.1593017578125, m2 = 78.84375, c1 = 0.8359375, c2 = 18.8515625, c3 = 18.6875;
	const double p = pow(std::max(signal, 0.0), 1.0 / m2);
	return 10000.0 * pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
}

// Linear light in nits, one pixel of an HDR output frame.
struct nits3 {
	double r, g, b;
};

// Full-range Rec. 2100 PQ I010 (10-bit samples in the low bits of 16-bit words) back to
// linear Rec. 709 light in nits.
inline std::vector<nits3> i010_pq_to_nits(const struct video_data *frame, uint32_t cx, uint32_t cy)
{
	float yuv_to_rgb[16];
	video_format_get_parameters_for_format(VIDEO_CS_2100_PQ, VIDEO_RANGE_FULL, VIDEO_FORMAT_I010, yuv_to_rgb,
					       nullptr, nullptr);
	auto sample = [&](int plane, uint32_t x, uint32_t y) {
		const uint8_t *row = frame->data[plane] + (size_t)y * frame->linesize[plane];
		return (double)reinterpret_cast<const uint16_t *>(row)[x] / 1023.0;
	};
	std::vector<nits3> pixels((size_t)cx * cy);
	for (uint32_t y = 0; y < cy; y++) {
		for (uint32_t x = 0; x < cx; x++) {
			const double yuv[4] = {sample(0, x, y), sample(1, x / 2, y / 2), sample(2, x / 2, y / 2), 1.0};
			double l[3];
			for (int c = 0; c < 3; c++) {
				double e = 0.0;
				for (int k = 0; k < 4; k++)
					e += yuv_to_rgb[c * 4 + k] * yuv[k];
				l[c] = pq_to_nits(e);
			}
			// Rec. 2020 primaries back to Rec. 709.
			pixels[(size_t)y * cx + x] = {1.6605 * l[0] - 0.5876 * l[1] - 0.0728 * l[2],
						      -0.1246 * l[0] + 1.1329 * l[1] - 0.0083 * l[2],
						      -0.0182 * l[0] - 0.1006 * l[1] + 1.1187 * l[2]};
		}
	}
	return pixels;
}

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
		if (self->hdr_) {
			// Kept as they came: turning them into light is left to the test thread.
			std::vector<uint8_t> planes[3];
			for (int i = 0; i < 3; i++) {
				const uint32_t rows = i == 0 ? canvas_cy : canvas_cy / 2;
				planes[i].assign(frame->data[i], frame->data[i] + (size_t)frame->linesize[i] * rows);
			}
			{
				std::lock_guard<std::mutex> lock(self->mutex_);
				for (int i = 0; i < 3; i++) {
					self->last_planes_[i] = std::move(planes[i]);
					self->last_linesizes_[i] = frame->linesize[i];
				}
				self->last_timestamp_ = frame->timestamp;
				self->count_++;
			}
			os_event_signal(self->event_);
			return;
		}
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
		if (!wait_frames(count))
			return {};
		std::lock_guard<std::mutex> lock(mutex_);
		return last_;
	}

	// A frame delivered after count more video ticks (renders): on a loaded machine the
	// output repeats its last picture while renders lag, so neither arrivals nor
	// timestamps show that something new was drawn.
	std::vector<uint8_t> rendered_after(uint32_t count)
	{
		if (!wait_rendered(count))
			return {};
		std::lock_guard<std::mutex> lock(mutex_);
		return last_;
	}

	// The same for an HDR output: the pixels in nits (empty when nothing came).
	std::vector<nits3> nits_rendered_after(uint32_t count)
	{
		if (!wait_rendered(count))
			return {};
		struct video_data frame = {};
		std::lock_guard<std::mutex> lock(mutex_);
		for (int i = 0; i < 3; i++) {
			frame.data[i] = last_planes_[i].data();
			frame.linesize[i] = last_linesizes_[i];
		}
		return i010_pq_to_nits(&frame, canvas_cx, canvas_cy);
	}

	// Frames come as I010 in Rec. 2100 PQ; set before the output is connected.
	void expect_hdr() { hdr_ = true; }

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
	bool wait_frames(size_t count)
	{
		const size_t start = frames();
		return wait_until(event_, [&] { return frames() >= start + count; });
	}

	// A loaded machine can deliver frames rendered well before the ticks counted: wait for
	// one whose render time (the engine's clock) is at most a frame interval before the last
	// tick counted.
	bool wait_rendered(uint32_t count)
	{
		const long from = ticks_.load() + (long)count;
		if (!wait_until(event_, [&] { return ticks_.load() >= from; }))
			return false;
		const uint64_t since = os_gettime_ns() - interval_30fps;
		return wait_until(event_, [&] {
			std::lock_guard<std::mutex> lock(mutex_);
			return count_ > 0 && last_timestamp_ >= since;
		});
	}

	std::mutex mutex_;
	std::vector<uint8_t> last_;
	std::vector<uint8_t> last_planes_[3];
	uint32_t last_linesizes_[3] = {};
	bool hdr_ = false;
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
		struct kiv_video_info ovi = controller_video_settings(canvas_cx, canvas_cy, graphics_module_);
		if (hdr_output_) {
			ovi.output_format = VIDEO_FORMAT_I010;
			ovi.colorspace = VIDEO_CS_2100_PQ;
		}
		ovi.range = VIDEO_RANGE_FULL;
		ovi.scale_type = KIV_SCALE_BILINEAR;
		ASSERT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_SUCCESS);
		if (hdr_output_)
			output_.expect_hdr();
		kiv_load_all_modules();
		kiv_post_load_modules();
		kiv_add_tick_callback(OutputFrames::tick, &output_);
	}

	void TearDown() override
	{
		if (source_) {
			kiv_set_output_source(0, nullptr);
			if (filter_) {
				kiv_source_filter_remove(source_, filter_);
				kiv_source_release(filter_);
			}
			kiv_source_release(source_);
		}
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
	// Set before SetUp: the canvas renders in extended linear Rec. 709 and the output is
	// I010 in Rec. 2100 PQ.
	bool hdr_output_ = false;
	OutputFrames output_;
	bool output_connected_ = false;
	// The source a test shows and the filter on it, if any: TearDown takes them away.
	kiv_source_t *source_ = nullptr;
	kiv_source_t *filter_ = nullptr;
	long allocs_before_ = 0;
};

} // namespace filters_video
