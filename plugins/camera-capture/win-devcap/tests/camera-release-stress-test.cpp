// Camera sources activated and released over and over while their frames stream in: on the
// test camera, and on the virtual camera "ZRL Live Camera" loaded into the engine's own
// process and fed by the engine's virtual-camera output. Every release stops a graph whose
// filters' threads may still be delivering; none of them may reach freed memory. The engine
// runs with GPU conversion on and off, beside a CPU load, and gives every block back at the end.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "filter-class-key.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"
#include "objects/kiv.h"
#include "objects/kiv-source-frame.h"
#include "test-camera-harness.h"
#include "test-support.h"
#include "video-reset.h"

namespace {

constexpr int cycles = 200;
constexpr uint32_t canvas_width = 1280, canvas_height = 720;

/* ---- a filter on each camera source that signals the source's first frame ---- */

// Set by the probe of the cycle's camera; each cycle resets it before making its camera.
HANDLE first_frame = CreateEventW(nullptr, TRUE, FALSE, nullptr);

struct kiv_source_frame *probe_frame(void *, struct kiv_source_frame *frame)
{
	if (frame)
		SetEvent(first_frame);
	return frame;
}

void register_probe()
{
	struct kiv_source_info info = {};
	info.id = "test_first_frame_probe";
	info.type = KIV_SOURCE_TYPE_FILTER;
	info.output_flags = KIV_SOURCE_ASYNC_VIDEO;
	info.get_name = [](void *) { return "first frame probe"; };
	info.create = [](kiv_data_t *, kiv_source_t *) -> void * { return &first_frame; };
	info.destroy = [](void *) {};
	info.filter_video = probe_frame;
	kiv_register_source(&info);
}

/* ---- a CPU load on half the machine's cores while the cycles run ---- */

class CpuLoad {
public:
	CpuLoad()
	{
		const unsigned n = std::thread::hardware_concurrency() / 2 ? std::thread::hardware_concurrency() / 2 : 1;
		for (unsigned i = 0; i < n; i++)
			threads_.emplace_back([this] {
				volatile uint64_t x = 1;
				while (!stop_)
					x = x * 6364136223846793005ull + 1442695040888963407ull;
			});
	}
	~CpuLoad()
	{
		stop_ = true;
		for (std::thread &t : threads_)
			t.join();
	}

private:
	std::atomic<bool> stop_{false};
	std::vector<std::thread> threads_;
};

struct camera_device {
	const char *name;
	const char *device_id;
	const char *resolution;
	VideoFormat format;
};

// The test camera, and the virtual camera at the size its queue carries.
constexpr camera_device devices[] = {
	{"test camera", "Sorvel Test Camera:", "640x480", VideoFormat::YUY2},
	{"virtual camera", "ZRL Live Camera:", "1280x720", VideoFormat::NV12},
};

kiv_source_t *create_camera(const camera_device &device)
{
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_string(settings, "video_device_id", device.device_id);
	kiv_data_set_int(settings, "res_type", 1);
	kiv_data_set_string(settings, "resolution", device.resolution);
	kiv_data_set_int(settings, "frame_interval", 333333);
	kiv_data_set_int(settings, "video_format", (int)device.format);
	kiv_data_set_bool(settings, "synchronous_activate", true);
	kiv_source_t *camera = kiv_source_create("dshow_input", "camera", settings, nullptr);
	kiv_data_release(settings);
	return camera;
}

class CameraReleaseStress : public ::testing::TestWithParam<bool> {
protected:
	void SetUp() override
	{
		CoInitializeEx(nullptr, COINIT_MULTITHREADED);
		testcam::clear_switches();
		ASSERT_TRUE(testcam::register_camera(true));
		ASSERT_TRUE(testcam::register_vcam(true));
		allocs_before_ = bnum_allocs();
		config_root_ = test_support::temp_path("config");
		os_mkdirs((config_root_ + "/win-devcap").c_str());
		ASSERT_TRUE(kiv_startup("en-US", config_root_.c_str(), nullptr));
		struct kiv_video_info ovi = controller_video_settings(canvas_width, canvas_height);
		ovi.gpu_conversion = GetParam();
		ASSERT_EQ(kiv_reset_video(&ovi), KIV_VIDEO_SUCCESS);
		kiv_module_t *module = nullptr;
		ASSERT_EQ(kiv_open_module(&module, DEVCAP_PLUGIN_FILE, DEVCAP_PLUGIN_DATA), MODULE_SUCCESS);
		ASSERT_TRUE(kiv_init_module(module));
		register_probe();

		output_ = kiv_output_create("virtualcam_output", "ZRL Live Camera", nullptr, nullptr);
		ASSERT_NE(output_, nullptr);
		kiv_output_set_media(output_, kiv_get_video(), nullptr);
		ASSERT_TRUE(kiv_output_start(output_));
	}

	void TearDown() override
	{
		if (output_) {
			kiv_output_force_stop(output_);
			kiv_output_release(output_);
		}
		if (kiv_initialized()) {
			kiv_shutdown();
			EXPECT_EQ(allocs_before_, bnum_allocs()) << "engine blocks not given back";
		}
		testcam::remove_leftover_registrations();
		test_support::remove_tree(test_support::widen(config_root_));
		CoUninitialize();
	}

	// The 32-bit view's class key, without which the plug-in registers no virtual-camera output.
	vcam_test::FilterClassKey key32_{KEY_WOW64_32KEY};
	std::string config_root_;
	long allocs_before_ = 0;
	kiv_output_t *output_ = nullptr;
};

TEST_P(CameraReleaseStress, ActivatedCamerasReleasedWhileStreaming)
{
	CpuLoad load;
	int streamed[2] = {};
	for (int i = 0; i < cycles; i++) {
		const camera_device &device = devices[i % 2];
		ResetEvent(first_frame);
		kiv_source_t *camera = create_camera(device);
		ASSERT_NE(camera, nullptr) << device.name << ", cycle " << i;
		kiv_source_t *probe = kiv_source_create("test_first_frame_probe", "probe", nullptr, nullptr);
		ASSERT_NE(probe, nullptr);
		kiv_source_filter_add(camera, probe);
		// Released once its frames stream, so that the release stops a graph mid-stream.
		if (WaitForSingleObject(first_frame, 20000) == WAIT_OBJECT_0)
			streamed[i % 2]++;
		kiv_source_filter_remove(camera, probe);
		kiv_source_release(probe);
		kiv_source_release(camera);
	}
	// A cycle whose camera never streamed was released before delivery started; the run is a
	// stress of releases mid-stream only when most of them streamed.
	for (int d = 0; d < 2; d++)
		EXPECT_GE(streamed[d], cycles / 2 * 9 / 10) << devices[d].name << " streamed in few cycles";
}

INSTANTIATE_TEST_SUITE_P(GpuConversion, CameraReleaseStress, testing::Values(true, false),
			 [](const testing::TestParamInfo<bool> &info) { return std::string(info.param ? "on" : "off"); });

} // namespace
