// The virtual camera end to end: the engine renders colour bars, the item of scene "Live",
// on Direct3D 11; the "virtualcam_output" writes them into the frame queue, and a DirectShow
// client in its own process (test-vcam-client.exe) receives them in the format and size it
// chose. Stopping the output shows the client the placeholder; starting it again brings the
// bars back.

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "filter-class-key.h"
#include "foundation/os-file.h"
#include "foundation/os-time.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"
#include "media/video-io.h"
#include "objects/kiv.h"
#include "test-camera-harness.h"
#include "test-support.h"
#include "vcam-client-support.h"
#include "test-source-type.h"

using test_support::LogCapture;
using namespace vcam_test;

namespace {

constexpr uint32_t base_width = 1920;
constexpr uint32_t base_height = 1080;

struct bar_colour {
	const char *name;
	float r, g, b;
};

constexpr bar_colour bars[] = {
	{"red", 1, 0, 0}, {"green", 0, 1, 0}, {"blue", 0, 0, 1}, {"white", 1, 1, 1}, {"black", 0, 0, 0},
};
constexpr uint32_t bar_count = sizeof(bars) / sizeof(bars[0]);

/* ---- a source drawing the bars side by side over the whole base size ---- */

const char *bars_name(void *)
{
	return "Colour bars";
}

void *bars_create(kiv_data_t *, kiv_source_t *)
{
	static int data;
	return &data;
}

void bars_destroy(void *) {}

uint32_t bars_width(void *)
{
	return base_width;
}

uint32_t bars_height(void *)
{
	return base_height;
}

void bars_render(void *, gs_effect_t *)
{
	gs_effect_t *solid = kiv_get_base_effect(KIV_EFFECT_SOLID);
	gs_eparam_t *color = gs_effect_get_param_by_name(solid, "color");
	const uint32_t bar_width = base_width / bar_count;
	for (uint32_t i = 0; i < bar_count; i++) {
		struct vec4 c;
		vec4_set(&c, bars[i].r, bars[i].g, bars[i].b, 1.0f);
		gs_effect_set_vec4(color, &c);
		gs_matrix_push();
		gs_matrix_translate3f((float)(i * bar_width), 0.0f, 0.0f);
		while (gs_effect_loop(solid, "Solid"))
			gs_draw_sprite(nullptr, 0, bar_width, base_height);
		gs_matrix_pop();
	}
}

void register_bars_source(void)
{
	struct kiv_source_info info = test_source_type("test_colour_bars", KIV_SOURCE_TYPE_INPUT,
			KIV_SOURCE_VIDEO | KIV_SOURCE_CUSTOM_DRAW, bars_name, bars_create, bars_destroy);
	info.get_width = bars_width;
	info.get_height = bars_height;
	info.video_render = bars_render;
	kiv_register_source(&info);
}

// Rec. 709 limited-range values of an RGB colour, computed on the CPU.
void rec709_limited(const bar_colour &c, double *y, double *cb, double *cr)
{
	const double luma = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
	*y = 16.0 + 219.0 * luma;
	*cb = 128.0 + 224.0 * (c.b - luma) / 1.8556;
	*cr = 128.0 + 224.0 * (c.r - luma) / 1.5748;
}

// True when every bar's centre on the middle row is within 2 of its Rec. 709 value.
bool shows_bars(const std::vector<uint8_t> &frame, const ClientCase &c, std::string *why)
{
	if (frame.size() != frame_size(c)) {
		*why = "frame of " + std::to_string(frame.size()) + " bytes";
		return false;
	}
	for (uint32_t i = 0; i < bar_count; i++) {
		const uint32_t x = i * c.width / bar_count + c.width / bar_count / 2;
		const yuv got = pixel(frame, c, x, c.height / 2);
		double y, cb, cr;
		rec709_limited(bars[i], &y, &cb, &cr);
		if (std::abs(got.y - y) > 2 || std::abs(got.u - cb) > 2 || std::abs(got.v - cr) > 2) {
			*why = std::string(bars[i].name) + " bar: " + std::to_string(got.y) + "/" + std::to_string(got.u) +
			       "/" + std::to_string(got.v) + " for " + std::to_string(y) + "/" + std::to_string(cb) + "/" +
			       std::to_string(cr);
			return false;
		}
	}
	return true;
}

// The engine on Direct3D 11 with the camera plug-in loaded as the engine loads it.
class VcamEngine : public ::testing::Test {
protected:
	void SetUp() override
	{
		config_root_ = test_support::temp_path("config");
		os_mkdirs((config_root_ + "/win-devcap").c_str());
		ASSERT_TRUE(frame_queue_released()) << "a frame queue of an earlier program is still open";
		ASSERT_TRUE(kiv_startup("en-US", config_root_.c_str(), nullptr));
		ASSERT_EQ(reset_video_d3d11(base_width, base_height), KIV_VIDEO_SUCCESS);
		kiv_module_t *module = nullptr;
		ASSERT_EQ(kiv_open_module(&module, DEVCAP_PLUGIN_FILE, DEVCAP_PLUGIN_DATA), MODULE_SUCCESS);
		ASSERT_TRUE(kiv_init_module(module));
	}

	void TearDown() override
	{
		if (output_) {
			kiv_output_force_stop(output_);
			kiv_output_release(output_);
		}
		if (kiv_initialized())
			kiv_shutdown();
	}

	FilterClassKey key32_{KEY_WOW64_32KEY};
	std::string config_root_;
	LogCapture log_;
	kiv_output_t *output_ = nullptr;
};

// The engine with the bars as the item of scene "Live" on channel 0.
class VcamSceneEngine : public VcamEngine {
protected:
	void SetUp() override
	{
		VcamEngine::SetUp();
		register_bars_source();
		kiv_source_t *bars = kiv_source_create("test_colour_bars", "bars", nullptr, nullptr);
		ASSERT_NE(bars, nullptr);
		scene_ = kiv_scene_create("Live");
		ASSERT_NE(scene_, nullptr);
		ASSERT_NE(kiv_scene_add(scene_, bars), nullptr);
		kiv_source_release(bars);
		kiv_set_output_source(0, kiv_scene_get_source(scene_));
	}

	void TearDown() override
	{
		if (kiv_initialized())
			kiv_set_output_source(0, nullptr);
		kiv_scene_release(scene_);
		VcamEngine::TearDown();
	}

	kiv_scene_t *scene_ = nullptr;
};

class VcamEndToEnd : public VcamSceneEngine, public ::testing::WithParamInterface<ClientCase> {};

TEST_P(VcamEndToEnd, EngineFramesThenThePlaceholderThenFramesAgain)
{
	const ClientCase c = GetParam();
	// The client connects first, at its size file's size; the output's frames are scaled to it.
	CameraClient client;
	ASSERT_TRUE(client.start(c));
	std::string why;
	ASSERT_TRUE(
		client.wait_for([&](const std::vector<uint8_t> &f, std::string *w) { return is_placeholder(f, c, w); }, &why))
		<< "no placeholder before the output started: " << why;

	output_ = kiv_output_create("virtualcam_output", "ZRL Live Camera", nullptr, nullptr);
	ASSERT_NE(output_, nullptr);
	kiv_output_set_media(output_, kiv_get_video(), nullptr);
	ASSERT_TRUE(kiv_output_start(output_));
	EXPECT_TRUE(client.wait_for([&](const std::vector<uint8_t> &f, std::string *w) { return shows_bars(f, c, w); },
				    &why))
		<< "the engine's bars did not arrive: " << why;

	kiv_output_stop(output_);
	EXPECT_TRUE(
		client.wait_for([&](const std::vector<uint8_t> &f, std::string *w) { return is_placeholder(f, c, w); }, &why))
		<< "no placeholder after the output stopped: " << why;

	ASSERT_TRUE(log_.wait_for("Virtual output stopped"));
	ASSERT_TRUE(kiv_output_start(output_)) << "restart with a client attached";
	EXPECT_TRUE(client.wait_for([&](const std::vector<uint8_t> &f, std::string *w) { return shows_bars(f, c, w); },
				    &why))
		<< "the bars did not come back after the restart: " << why;
}

INSTANTIATE_TEST_SUITE_P(
	Formats, VcamEndToEnd,
	testing::Values(ClientCase{"nv12_1080p", L"nv12", L"-", layout::nv12, 1920, 1080},
			ClientCase{"i420_720p", L"i420", L"1280x720x333333", layout::i420, 1280, 720},
			ClientCase{"yuy2_360p", L"yuy2", L"640x360x333333", layout::yuy2, 640, 360}),
	[](const testing::TestParamInfo<ClientCase> &info) { return std::string(info.param.name); });

// Two clients attached through a stop and a restart of the output: each gets the bars, the
// placeholder while the output is stopped, and the bars again once it restarts.
using VcamTwoClients = VcamSceneEngine;

TEST_F(VcamTwoClients, BothFollowTheOutputThroughAStopAndARestart)
{
	const ClientCase c{"nv12_1080p", L"nv12", L"-", layout::nv12, 1920, 1080};
	CameraClient clients[2];
	for (CameraClient &client : clients)
		ASSERT_TRUE(client.start(c));
	auto all_show = [&](auto match, const char *what) {
		for (size_t i = 0; i < 2; i++) {
			std::string why;
			EXPECT_TRUE(clients[i].wait_for(match, &why)) << "client " << i << ": " << what << ": " << why;
		}
	};
	auto bars_shown = [&](const std::vector<uint8_t> &f, std::string *w) { return shows_bars(f, c, w); };
	auto placeholder_shown = [&](const std::vector<uint8_t> &f, std::string *w) { return is_placeholder(f, c, w); };

	output_ = kiv_output_create("virtualcam_output", "ZRL Live Camera", nullptr, nullptr);
	ASSERT_NE(output_, nullptr);
	kiv_output_set_media(output_, kiv_get_video(), nullptr);
	ASSERT_TRUE(kiv_output_start(output_));
	all_show(bars_shown, "the scene's bars");

	kiv_output_stop(output_);
	all_show(placeholder_shown, "the placeholder after the stop");

	ASSERT_TRUE(log_.wait_for("Virtual output stopped"));
	ASSERT_TRUE(kiv_output_start(output_)) << "restart with two clients attached";
	all_show(bars_shown, "the bars after the restart");
}

// The engine's frames in each output format, with GPU conversion on and off: the raw frames a
// callback receives in the output format and the frames the virtual camera's client receives
// show the same bars, each within 2 of the values the colours give (at 8 bits: the 10- and
// 16-bit samples are scaled down). The 10-bit and wider formats have no CPU conversion: without
// the GPU's, the video reset is refused with the message that says so.
struct ConversionCase {
	const char *name;
	enum video_format format;
	bool gpu_conversion;
	bool refused;
};

void PrintTo(const ConversionCase &c, std::ostream *os)
{
	*os << c.name;
}

// The newest raw frame the engine delivered in the output format, and waiting for the next.
class RawFrames {
public:
	explicit RawFrames(enum video_format format_) : format(format_) {}
	const enum video_format format;

	// Rows of plane i of a frame in the format at the canvas height.
	static uint32_t plane_rows(enum video_format format, size_t i)
	{
		if (i == 0)
			return base_height;
		switch (format) {
		case VIDEO_FORMAT_NV12:
		case VIDEO_FORMAT_P010: return i == 1 ? base_height / 2 : 0;
		case VIDEO_FORMAT_P216:
		case VIDEO_FORMAT_P416: return i == 1 ? base_height : 0;
		case VIDEO_FORMAT_I420:
		case VIDEO_FORMAT_I010: return base_height / 2;
		case VIDEO_FORMAT_I444: return base_height;
		default: return 0;
		}
	}

	static void deliver(void *param, struct video_data *frame)
	{
		RawFrames *self = (RawFrames *)param;
		std::lock_guard<std::mutex> lock(self->lock_);
		for (size_t i = 0; i < 3; i++) {
			self->linesize_[i] = frame->linesize[i];
			const uint32_t rows = plane_rows(self->format, i);
			if (frame->data[i] && rows)
				self->planes_[i].assign(frame->data[i], frame->data[i] + (size_t)frame->linesize[i] * rows);
			else
				self->planes_[i].clear();
		}
		self->count_++;
		self->arrived_.notify_all();
	}

	// Waits (up to 30 s in all) for a frame, newer than the last one looked at, that satisfies
	// match (given the planes and line sizes).
	template <typename Match>
	bool wait_for(Match match)
	{
		std::unique_lock<std::mutex> lock(lock_);
		const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		while (arrived_.wait_until(lock, end, [&] { return count_ > seen_; })) {
			seen_ = count_;
			if (match(planes_, linesize_))
				return true;
		}
		return false;
	}

private:
	std::mutex lock_;
	std::condition_variable arrived_;
	std::vector<uint8_t> planes_[3];
	uint32_t linesize_[3] = {};
	uint64_t count_ = 0, seen_ = 0;
};

struct levels {
	double y, u, v;
};

levels bytes(uint8_t y, uint8_t u, uint8_t v)
{
	return {(double)y, (double)u, (double)v};
}

// A 16-bit sample of a plane, scaled to 8 bits: I010 holds 10 bits in the low bits, P010 in
// the high bits, P216 and P416 16 bits.
double wide_sample(enum video_format format, const std::vector<uint8_t> &plane, size_t at)
{
	const unsigned value = plane[at] | (unsigned)plane[at + 1] << 8;
	return format == VIDEO_FORMAT_I010 ? value / 4.0 : value / 256.0;
}

// The Y, U and V (or for BGRA the B, G and R) of pixel (x, y) of a raw frame, at 8 bits.
levels raw_pixel(enum video_format format, const std::vector<uint8_t> *p, const uint32_t *ls, uint32_t x, uint32_t y)
{
	switch (format) {
	case VIDEO_FORMAT_I010: {
		const size_t at = (size_t)(y / 2) * ls[1] + (x / 2) * 2;
		return {wide_sample(format, p[0], (size_t)y * ls[0] + x * 2), wide_sample(format, p[1], at),
			wide_sample(format, p[2], at)};
	}
	case VIDEO_FORMAT_P010:
	case VIDEO_FORMAT_P216:
	case VIDEO_FORMAT_P416: {
		const uint32_t row = format == VIDEO_FORMAT_P010 ? y / 2 : y;
		const uint32_t pair = format == VIDEO_FORMAT_P416 ? x : x / 2;
		const size_t uv = (size_t)row * ls[1] + (size_t)pair * 4;
		return {wide_sample(format, p[0], (size_t)y * ls[0] + x * 2), wide_sample(format, p[1], uv),
			wide_sample(format, p[1], uv + 2)};
	}
	case VIDEO_FORMAT_NV12: {
		const size_t uv = (size_t)(y / 2) * ls[1] + (x / 2) * 2;
		return bytes(p[0][(size_t)y * ls[0] + x], p[1][uv], p[1][uv + 1]);
	}
	case VIDEO_FORMAT_I420: {
		const size_t at = (size_t)(y / 2) * ls[1] + x / 2;
		return bytes(p[0][(size_t)y * ls[0] + x], p[1][at], p[2][at]);
	}
	case VIDEO_FORMAT_I444: {
		const size_t at = (size_t)y * ls[0] + x;
		return bytes(p[0][at], p[1][at], p[2][at]);
	}
	case VIDEO_FORMAT_YUY2: {
		const size_t pair = (size_t)y * ls[0] + (x / 2) * 4;
		return bytes(p[0][pair + (x % 2 ? 2 : 0)], p[0][pair + 1], p[0][pair + 3]);
	}
	default: {
		const size_t at = (size_t)y * ls[0] + (size_t)x * 4;
		return bytes(p[0][at], p[0][at + 1], p[0][at + 2]);
	}
	}
}

bool raw_shows_bars(enum video_format format, const std::vector<uint8_t> *planes, const uint32_t *linesize,
		    std::string *why)
{
	for (uint32_t i = 0; i < bar_count; i++) {
		const uint32_t x = i * base_width / bar_count + base_width / bar_count / 2;
		const levels got = raw_pixel(format, planes, linesize, x, base_height / 2);
		double want[3];
		if (format == VIDEO_FORMAT_BGRA) {
			want[0] = bars[i].b * 255.0;
			want[1] = bars[i].g * 255.0;
			want[2] = bars[i].r * 255.0;
		} else {
			rec709_limited(bars[i], &want[0], &want[1], &want[2]);
		}
		if (std::abs(got.y - want[0]) > 2 || std::abs(got.u - want[1]) > 2 || std::abs(got.v - want[2]) > 2) {
			*why = std::string(bars[i].name) + " bar: " + std::to_string(got.y) + "/" + std::to_string(got.u) +
			       "/" + std::to_string(got.v) + " for " + std::to_string(want[0]) + "/" +
			       std::to_string(want[1]) + "/" + std::to_string(want[2]);
			return false;
		}
	}
	return true;
}

class VcamConversion : public ::testing::TestWithParam<ConversionCase> {
protected:
	void SetUp() override
	{
		config_root_ = test_support::temp_path("config");
		os_mkdirs((config_root_ + "/win-devcap").c_str());
		ASSERT_TRUE(kiv_startup("en-US", config_root_.c_str(), nullptr));
		struct kiv_video_info ovi = controller_video_settings(base_width, base_height);
		ovi.output_format = GetParam().format;
		ovi.gpu_conversion = GetParam().gpu_conversion;
		reset_result_ = kiv_reset_video(&ovi);
		if (reset_result_ != KIV_VIDEO_SUCCESS)
			return;
		kiv_module_t *module = nullptr;
		ASSERT_EQ(kiv_open_module(&module, DEVCAP_PLUGIN_FILE, DEVCAP_PLUGIN_DATA), MODULE_SUCCESS);
		ASSERT_TRUE(kiv_init_module(module));
		register_bars_source();
		kiv_source_t *source = kiv_source_create("test_colour_bars", "bars", nullptr, nullptr);
		ASSERT_NE(source, nullptr);
		scene_ = kiv_scene_create("Live");
		ASSERT_NE(kiv_scene_add(scene_, source), nullptr);
		kiv_source_release(source);
		kiv_set_output_source(0, kiv_scene_get_source(scene_));
	}

	void TearDown() override
	{
		if (raw_connected_)
			kiv_remove_raw_video_callback(RawFrames::deliver, &raw_);
		if (output_) {
			kiv_output_force_stop(output_);
			kiv_output_release(output_);
		}
		if (kiv_initialized()) {
			kiv_set_output_source(0, nullptr);
			kiv_scene_release(scene_);
			kiv_shutdown();
		}
	}

	FilterClassKey key32_{KEY_WOW64_32KEY};
	std::string config_root_;
	LogCapture log_;
	kiv_scene_t *scene_ = nullptr;
	kiv_output_t *output_ = nullptr;
	RawFrames raw_{GetParam().format};
	bool raw_connected_ = false;
	int reset_result_ = KIV_VIDEO_FAIL;
};

TEST_P(VcamConversion, RawFramesAndTheClientShowTheBars)
{
	const ConversionCase &c = GetParam();
	if (c.refused) {
		EXPECT_EQ(reset_result_, KIV_VIDEO_FAIL);
		EXPECT_TRUE(log_.contains(LOG_ERROR, "CPU conversion not available for format: " + std::to_string(c.format)));
		EXPECT_EQ(kiv_get_video(), nullptr);
		return;
	}
	ASSERT_EQ(reset_result_, KIV_VIDEO_SUCCESS);
	raw_connected_ = kiv_add_raw_video_callback(nullptr, RawFrames::deliver, &raw_);
	ASSERT_TRUE(raw_connected_);
	std::string why = "no frame";
	EXPECT_TRUE(raw_.wait_for([&](const std::vector<uint8_t> *planes, const uint32_t *linesize) {
		return raw_shows_bars(c.format, planes, linesize, &why);
	})) << "raw frames: " << why;

	const ClientCase client_case{"nv12_1080p", L"nv12", L"-", layout::nv12, base_width, base_height};
	CameraClient client;
	ASSERT_TRUE(client.start(client_case));
	output_ = kiv_output_create("virtualcam_output", "ZRL Live Camera", nullptr, nullptr);
	ASSERT_NE(output_, nullptr);
	kiv_output_set_media(output_, kiv_get_video(), nullptr);
	ASSERT_TRUE(kiv_output_start(output_));
	EXPECT_TRUE(client.wait_for(
		[&](const std::vector<uint8_t> &f, std::string *w) { return shows_bars(f, client_case, w); }, &why))
		<< "the client: " << why;
}

INSTANTIATE_TEST_SUITE_P(
	Formats, VcamConversion,
	testing::Values(ConversionCase{"nv12_gpu", VIDEO_FORMAT_NV12, true, false},
			ConversionCase{"nv12_cpu", VIDEO_FORMAT_NV12, false, false},
			ConversionCase{"i420_gpu", VIDEO_FORMAT_I420, true, false},
			ConversionCase{"i420_cpu", VIDEO_FORMAT_I420, false, false},
			ConversionCase{"i444_gpu", VIDEO_FORMAT_I444, true, false},
			ConversionCase{"i444_cpu", VIDEO_FORMAT_I444, false, false},
			ConversionCase{"yuy2_cpu", VIDEO_FORMAT_YUY2, false, false},
			ConversionCase{"bgra_cpu", VIDEO_FORMAT_BGRA, false, false},
			ConversionCase{"i010_gpu", VIDEO_FORMAT_I010, true, false},
			ConversionCase{"i010_cpu", VIDEO_FORMAT_I010, false, true},
			ConversionCase{"p010_gpu", VIDEO_FORMAT_P010, true, false},
			ConversionCase{"p010_cpu", VIDEO_FORMAT_P010, false, true},
			ConversionCase{"p216_gpu", VIDEO_FORMAT_P216, true, false},
			ConversionCase{"p216_cpu", VIDEO_FORMAT_P216, false, true},
			ConversionCase{"p416_gpu", VIDEO_FORMAT_P416, true, false},
			ConversionCase{"p416_cpu", VIDEO_FORMAT_P416, false, true}),
	[](const testing::TestParamInfo<ConversionCase> &info) { return std::string(info.param.name); });

// The test camera through the camera source, a scene and the output: the client sees the
// camera's frame numbers rising in the top-left corner, where the scene draws the camera at
// its own size, then the placeholder once the output stops.
class CameraEndToEnd : public VcamEngine {
protected:
	void SetUp() override
	{
		CoInitializeEx(nullptr, COINIT_MULTITHREADED);
		testcam::clear_switches();
		ASSERT_TRUE(testcam::register_camera(true));
		VcamEngine::SetUp();
	}

	void TearDown() override
	{
		if (kiv_initialized())
			kiv_set_output_source(0, nullptr);
		kiv_scene_release(scene_);
		kiv_source_release(camera_);
		VcamEngine::TearDown();
		// The camera leaves the prefix with the test: other programs' tests see no camera.
		testcam::remove_leftover_registrations();
		CoUninitialize();
	}

	kiv_scene_t *scene_ = nullptr;
	kiv_source_t *camera_ = nullptr;
};

TEST_F(CameraEndToEnd, TestCameraFramesReachTheClientThroughAScene)
{
	camera_ = create_test_camera_source();
	ASSERT_NE(camera_, nullptr);
	scene_ = kiv_scene_create("Live");
	ASSERT_NE(scene_, nullptr);
	ASSERT_NE(kiv_scene_add(scene_, camera_), nullptr);
	kiv_set_output_source(0, kiv_scene_get_source(scene_));

	const ClientCase c{"nv12_1080p", L"nv12", L"-", layout::nv12, 1920, 1080};
	CameraClient client;
	ASSERT_TRUE(client.start(c));
	output_ = kiv_output_create("virtualcam_output", "ZRL Live Camera", nullptr, nullptr);
	ASSERT_NE(output_, nullptr);
	kiv_output_set_media(output_, kiv_get_video(), nullptr);
	ASSERT_TRUE(kiv_output_start(output_));

	// The camera's number blocks: light for a set bit, dark otherwise; elsewhere its
	// background, never the placeholder's grey.
	std::vector<uint32_t> numbers;
	std::string why;
	ASSERT_TRUE(client.wait_for(
		[&](const std::vector<uint8_t> &f, std::string *w) {
			if (f.size() != frame_size(c) || is_placeholder(f, c, w))
				return false;
			const yuv background = pixel(f, c, 600, 300);
			if (std::abs(background.y - testcam::back_y) > 12) {
				*w = "background luma " + std::to_string(background.y);
				return false;
			}
			const uint32_t number =
				testcam::read_number([&](int x, int y) -> int { return pixel(f, c, x, y).y; });
			if (numbers.empty() || number != numbers.back())
				numbers.push_back(number);
			*w = std::to_string(numbers.size()) + " numbers";
			return numbers.size() >= 3;
		},
		&why))
		<< "the camera's frames did not arrive: " << why;
	for (size_t i = 1; i < numbers.size(); i++)
		EXPECT_GT(numbers[i], numbers[i - 1]) << "frame numbers rise";

	kiv_output_stop(output_);
	EXPECT_TRUE(
		client.wait_for([&](const std::vector<uint8_t> &f, std::string *w) { return is_placeholder(f, c, w); }, &why))
		<< "no placeholder after the output stopped: " << why;
}

} // namespace
