// The pipeline controller against the real engine with the run tree's plug-ins (the
// PulseAudio test devices behind Wine's audio) and its video on Direct3D 11: each start
// that cannot finish logs its cause and leaves nothing behind. Where a case needs a type
// that the run tree does not provide, it registers a stand-in of its own.
#include "test-support.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "controller.h"
#include "controller-status.h"
#include "engine-host.h"
#include "settings.h"
#include "foundation/os-file.h"
#include "media/tests/output-test-types.h"
#include "media/vmic.h"
#include "objects/kiv.h"
#include "objects/tests/camera-test-source.h"
#include "test-camera-harness.h"

using test_support::LogCapture;

namespace {

const char *const video_reset_line = "video settings reset:";

// The engine's video reset log blocks written so far.
int video_resets(const LogCapture &log)
{
	int count = 0;
	for (const auto &line : log.snapshot())
		count += line.first == LOG_INFO && line.second.rfind(video_reset_line, 0) == 0;
	return count;
}

void ignore_frame(void *, struct video_data *) {}

const char *stand_in_name(void *)
{
	return "stand-in";
}

int stand_in_instance;
void *create_stand_in(kiv_data_t *, kiv_source_t *source)
{
	return &stand_in_instance;
}
void destroy_stand_in(void *) {}
kiv_source_frame *pass_frame(void *, kiv_source_frame *frame)
{
	return frame;
}

int tone_updates = 0;
void count_update(void *, kiv_data_t *)
{
	tone_updates++;
}

void register_stand_in(const char *id, kiv_source_type type, uint32_t flags)
{
	kiv_source_info info;
	memset(&info, 0, sizeof(info));
	info.id = id;
	info.type = type;
	info.output_flags = flags;
	info.get_name = stand_in_name;
	info.create = create_stand_in;
	info.destroy = destroy_stand_in;
	info.update = count_update;
	if (type == KIV_SOURCE_TYPE_FILTER && (flags & KIV_SOURCE_VIDEO))
		info.filter_video = pass_frame;
	kiv_register_source(&info);
}

// Whether the run tree holds the plug-in's file, looked up apart from the engine: a case
// that needs the plug-in missing skips on the file alone, so an engine that registered a
// type it never loaded fails that case instead of skipping it. The host scripts run those
// cases in a run tree without the file (tests/host/without-plugins.sh).
bool plugin_file_installed(const char *file)
{
	const std::string path = test_support::program_folder() + "\\..\\..\\kiv-plugins\\64bit\\" + file + ".dll";
	return GetFileAttributesW(test_support::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool source_type_registered(const char *id)
{
	const char *listed = nullptr;
	for (size_t i = 0; kiv_enum_source_types(i, &listed); i++)
		if (listed && strcmp(listed, id) == 0)
			return true;
	return false;
}

bool real_virtual_camera_registered()
{
	const char *listed = nullptr;
	for (size_t i = 0; kiv_enum_output_types(i, &listed); i++)
		if (strcmp(listed, "virtualcam_output") == 0)
			return true;
	return false;
}

void write_settings(const std::string &json)
{
	test_support::write_file_bytes(settings_path(), json);
}

// Index of the first line of this level that contains part; -1 when none.
int line_index(const LogCapture &log, int level, const std::string &part)
{
	const auto lines = log.snapshot();
	for (size_t i = 0; i < lines.size(); i++)
		if (lines[i].first == level && lines[i].second.find(part) != std::string::npos)
			return (int)i;
	return -1;
}

class PipelineController : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The cases expect no camera and no virtual-camera filter unless they bring one; a
		// camera test program that was killed may have left both in the shared prefix.
		testcam::remove_leftover_registrations();
		os_unlink(settings_path().c_str());
		ASSERT_TRUE(engine_start());
	}
	void TearDown() override
	{
		if (HasFailure())
			for (const auto &line : log.snapshot())
				printf("log %d: %s\n", line.first, line.second.c_str());
		engine_shutdown();
		if (camera_registered_)
			testcam::register_camera(false);
		os_unlink(settings_path().c_str());
	}

	static void expect_nothing_left()
	{
		const PipelineObjects &objects = pipeline_objects();
		for (kiv_source_t *object : {objects.camera, objects.microphone, objects.system, objects.bleep,
					     objects.sys_delay, objects.video_delay, objects.sync_inject,
					     objects.sync_detector})
			EXPECT_EQ(object, nullptr);
		EXPECT_EQ(objects.vcam, nullptr);
		kiv_wait_for_destroy_queue();
		for (const char *name : {"camera", "microphone", "system", "bleep", "sys_delay", "video_delay", "cam_probe"}) {
			kiv_source_t *left = kiv_get_source_by_name(name);
			EXPECT_EQ(left, nullptr) << name << " outlived the failed start";
			kiv_source_release(left);
		}
		EXPECT_FALSE(kiv_vorn_vmic_active());
		EXPECT_EQ(kiv_get_output_source(0), nullptr);
		const ControllerStatus status = status_snapshot();
		EXPECT_FALSE(status.starting);
		EXPECT_FALSE(status.running);
		EXPECT_EQ(status.out_width, 0);
		EXPECT_EQ(status.out_height, 0);
		EXPECT_EQ(status.out_fps, 0);
		EXPECT_TRUE(status.engine_ready);
	}

	static void expect_lights(std::vector<int32_t> expected)
	{
		const ControllerStatus status = status_snapshot();
		EXPECT_EQ(std::vector<int32_t>(status.lights, status.lights + 5), expected);
	}

	LogCapture log;
	bool camera_registered_ = false;
};

} // namespace

TEST_F(PipelineController, FailedVideoResetStopsBeforeAnySourceAndKeepsTheEngine)
{
	// A raw consumer of the engine's video makes it refuse the next reset.
	write_settings("{\"delayMs\":1234}");
	EXPECT_FALSE(pipeline_start());
	ASSERT_TRUE(kiv_add_raw_video_callback(nullptr, ignore_frame, nullptr));
	log.clear();
	set_light(3, 3);
	EXPECT_FALSE(pipeline_start());
	kiv_remove_raw_video_callback(ignore_frame, nullptr);

	const int failed = line_index(log, LOG_ERROR, "[ctrl] kiv_reset_video failed rc=");
	ASSERT_GE(failed, 0);
	EXPECT_EQ(log.snapshot()[failed].second, "[ctrl] kiv_reset_video failed rc=-4");
	const int stopped = line_index(log, LOG_INFO, "[ctrl] pipeline stopped (engine kept)");
	EXPECT_GT(stopped, failed);
	EXPECT_EQ(line_index(log, LOG_INFO, "[ctrl] camera device:"), -1);
	EXPECT_EQ(line_index(log, LOG_INFO, "[ctrl] sources ready"), -1);

	expect_nothing_left();
	expect_lights({0, 0, 0, 0, 0});
	EXPECT_EQ(status_snapshot().delay_ms, 1234);
	EXPECT_TRUE(kiv_initialized()) << "a failed start leaves the engine up";
}

TEST_F(PipelineController, CanvasAndDelayFromSettings)
{
	struct Case {
		const char *json;
		int delay;
		uint32_t width, height;
		const char *warning; // the camRes fallback line, or null
	};
	const Case cases[] = {
		{"{}", 5000, 1280, 720, nullptr},
		{"{\"delayMs\":-1}", 5000, 1280, 720, nullptr},
		{"{\"delayMs\":10001}", 5000, 1280, 720, nullptr},
		{"{\"delayMs\":0}", 0, 1280, 720, nullptr},
		{"{\"delayMs\":10000}", 10000, 1280, 720, nullptr},
		{"{\"camRes\":\"1920x1080\"}", 5000, 1920, 1080, nullptr},
		{"{\"camRes\":\"100x100\"}", 5000, 1280, 720, "[ctrl] camRes '100x100' 无法解析，回退 1280x720"},
		{"{\"camRes\":\"7681x4320\"}", 5000, 1280, 720, "[ctrl] camRes '7681x4320' 无法解析，回退 1280x720"},
		{"{\"camRes\":\"wide\"}", 5000, 1280, 720, "[ctrl] camRes 'wide' 无法解析，回退 1280x720"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.json);
		write_settings(c.json);
		log.clear();
		EXPECT_FALSE(pipeline_start());
		EXPECT_EQ(video_resets(log), 1);
		kiv_video_info info = {};
		ASSERT_TRUE(kiv_get_video_info(&info));
		EXPECT_EQ(info.base_width, c.width);
		EXPECT_EQ(info.base_height, c.height);
		EXPECT_EQ(info.output_width, c.width);
		EXPECT_EQ(info.output_height, c.height);
		EXPECT_EQ(status_snapshot().delay_ms, c.delay);
		EXPECT_EQ(line_index(log, LOG_ERROR, "[ctrl] kiv_reset_video failed"), -1);
		if (c.warning)
			EXPECT_EQ(log.count(LOG_WARNING, c.warning), 1);
		else
			EXPECT_EQ(line_index(log, LOG_WARNING, "[ctrl] camRes"), -1);
	}

	kiv_video_info info = {};
	ASSERT_TRUE(kiv_get_video_info(&info));
	EXPECT_STREQ(info.graphics_module, "libkiv-d3d11");
	EXPECT_EQ(info.fps_num, 30u);
	EXPECT_EQ(info.fps_den, 1u);
	EXPECT_EQ(info.output_format, VIDEO_FORMAT_NV12);
	EXPECT_EQ(info.adapter, 0u);
	EXPECT_TRUE(info.gpu_conversion);
	EXPECT_EQ(info.colorspace, VIDEO_CS_709);
	EXPECT_EQ(info.range, VIDEO_RANGE_PARTIAL);
	EXPECT_EQ(info.scale_type, KIV_SCALE_BICUBIC);
}

TEST_F(PipelineController, MissingCameraTypeReleasesTheAudioSources)
{
	if (plugin_file_installed("win-devcap"))
		GTEST_SKIP() << "the camera plug-in is installed in this run tree (a host test runs this case without it)";
	ASSERT_TRUE(source_type_registered("wasapi_input_capture"));
	EXPECT_FALSE(pipeline_start());

	EXPECT_EQ(log.count(LOG_ERROR, "[ctrl] source type 'dshow_input' for 'camera' is not registered"), 1);
	EXPECT_EQ(log.count(LOG_INFO, "[ctrl] camera device: <default>"), 1);
	EXPECT_EQ(log.count(LOG_INFO, "[ctrl] microphone device: default"), 1);
	const int failed = line_index(log, LOG_ERROR, "[ctrl] source creation failed: cam=0 mic=1 sys=1");
	ASSERT_GE(failed, 0);
	EXPECT_GT(line_index(log, LOG_INFO, "[ctrl] pipeline stopped (engine kept)"), failed);
	EXPECT_EQ(video_resets(log), 1) << "no native-size reset without a camera";

	expect_lights({1, 1, 3, 0, 0});
	expect_nothing_left();
}

TEST_F(PipelineController, MissingFilterTypeFailsBeforeAnythingIsAttached)
{
	if (plugin_file_installed("kiv-filters"))
		GTEST_SKIP() << "the filters plug-in is installed in this run tree (a host test runs this case without it)";
	register_stand_in("dshow_input", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_ASYNC_VIDEO);
	const bool bleep_installed = source_type_registered("vorn_bleep_filter");
	EXPECT_FALSE(pipeline_start());

	// The stand-in camera never delivers a frame: the canvas keeps its size.
	EXPECT_EQ(log.count(LOG_WARNING, "[ctrl] camera native size unknown, canvas stays 1280x720"), 1);
	EXPECT_GE(line_index(log, LOG_INFO, "[ctrl] sources ready ("), 0);
	EXPECT_EQ(log.count(LOG_ERROR, "[ctrl] source type 'async_delay_filter' for 'video_delay' is not registered"),
		  1);
	EXPECT_EQ(log.count(LOG_ERROR, "[ctrl] source type 'vorn_bleep_filter' for 'bleep' is not registered"),
		  bleep_installed ? 0 : 1);
	const int failed = line_index(log, LOG_ERROR, "[ctrl] filter creation failed");
	ASSERT_GE(failed, 0);
	EXPECT_GT(line_index(log, LOG_INFO, "[ctrl] pipeline stopped (engine kept)"), failed);
	EXPECT_EQ(line_index(log, LOG_INFO, "[ctrl] filters attached"), -1);
	EXPECT_EQ(line_index(log, LOG_INFO, "[ctrl] vmic bus started"), -1);

	expect_lights({1, 1, 1, 0, 0});
	expect_nothing_left();
}

TEST_F(PipelineController, WithoutTheBleepFilterTheMicrophoneNeverReachesTheBus)
{
	if (plugin_file_installed("vorn-bleep-filter"))
		GTEST_SKIP() << "the bleep filter plug-in is installed in this run tree (a host test runs this case without it)";
	register_stand_in("dshow_input", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_ASYNC_VIDEO);
	register_stand_in("async_delay_filter", KIV_SOURCE_TYPE_FILTER, KIV_SOURCE_ASYNC_VIDEO);
	EXPECT_FALSE(pipeline_start());

	EXPECT_EQ(log.count(LOG_ERROR, "[ctrl] source type 'vorn_bleep_filter' for 'bleep' is not registered"), 1);
	EXPECT_EQ(log.count(LOG_ERROR, "[ctrl] filter creation failed"), 1);
	EXPECT_EQ(line_index(log, LOG_INFO, "[ctrl] vmic bus started"), -1);
	EXPECT_FALSE(kiv_vorn_vmic_source_selected("microphone"));
	expect_nothing_left();
}

TEST_F(PipelineController, LiveSceneCarriesTheCameraUntilTheVirtualCameraStep)
{
	register_stand_in("dshow_input", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_ASYNC_VIDEO);
	register_stand_in("async_delay_filter", KIV_SOURCE_TYPE_FILTER, KIV_SOURCE_ASYNC_VIDEO);
	if (!source_type_registered("vorn_bleep_filter"))
		register_stand_in("vorn_bleep_filter", KIV_SOURCE_TYPE_FILTER, KIV_SOURCE_AUDIO | 0x10);
	EXPECT_FALSE(pipeline_start());

	// The scene stands and the bus starts; the start ends at the virtual camera, which has no
	// output type yet.
	const int attached = line_index(log, LOG_INFO, "[ctrl] filters attached (");
	ASSERT_GE(attached, 0);
	const int scene = line_index(log, LOG_INFO, "[ctrl] scene ready");
	EXPECT_GT(scene, attached);
	const int bus = line_index(log, LOG_INFO, "[ctrl] vmic bus started");
	EXPECT_GT(bus, scene);
	const int vcam = line_index(log, LOG_ERROR, "[ctrl] virtualcam output start failed");
	EXPECT_GT(vcam, bus);
	EXPECT_GT(line_index(log, LOG_INFO, "[ctrl] pipeline stopped (engine kept)"), vcam);

	expect_lights({1, 1, 1, 3, 1});
	expect_nothing_left();
	EXPECT_EQ(pipeline_objects().scene, nullptr);
	kiv_source_t *channel = kiv_get_output_source(0);
	EXPECT_EQ(channel, nullptr) << "channel 0 is emptied at stop";
	kiv_source_release(channel);
	kiv_canvas_t *main = kiv_get_main_canvas();
	kiv_scene_t *live = kiv_canvas_get_scene_by_name(main, "Live");
	EXPECT_EQ(live, nullptr) << "the scene leaves its canvas at stop";
	kiv_scene_release(live);
	kiv_canvas_release(main);
}

namespace {

// A stand-in for the virtual camera: its start watches the main mix until the camera's
// picture has arrived there, checks it, and then refuses to start, as the real output does
// where its filter is not registered. The start thus still ends at the virtual-camera step.
struct mix_watch {
	camera_test::nv12_grabber grabber{640, 480};
	bool started = false;
	// The frame numbers the test camera drew, as read from the mix, in arrival order.
	std::vector<uint32_t> numbers;
	std::string why;
};

const char *mix_watch_name(void *)
{
	return "mix watch";
}
void *mix_watch_create(kiv_data_t *, kiv_output_t *output)
{
	return kiv_output_get_type_data(output);
}
void mix_watch_destroy(void *) {}
void mix_watch_stop(void *, uint64_t) {}
void mix_watch_raw_video(void *, struct video_data *) {}

// Whether the newest mix frame is the camera's picture: its background in the lower part,
// and in the top rows the number blocks of a frame newer than the last one read.
bool camera_picture(mix_watch *watch)
{
	const std::vector<uint8_t> luma = watch->grabber.luma();
	if (luma.empty())
		return false;
	const int background = luma[(size_t)300 * 640 + 320];
	if (std::abs(background - testcam::back_y) > 12) {
		watch->why = "background luma " + std::to_string(background);
		return false;
	}
	const uint32_t number = testcam::read_number([&](int x, int y) -> int { return luma[(size_t)y * 640 + x]; });
	if (watch->numbers.empty() || number != watch->numbers.back())
		watch->numbers.push_back(number);
	watch->why = std::to_string(watch->numbers.size()) + " camera frame numbers";
	return watch->numbers.size() >= 3;
}

bool mix_watch_start(void *data)
{
	mix_watch *watch = static_cast<mix_watch *>(data);
	watch->started = true;
	kiv_video_info info = {};
	EXPECT_TRUE(kiv_get_video_info(&info));
	EXPECT_EQ(info.output_width, 640u);
	EXPECT_EQ(info.output_height, 480u);
	if (info.output_width != 640 || info.output_height != 480)
		return false;
	if (!kiv_add_raw_video_callback(nullptr, camera_test::nv12_grabber::callback, &watch->grabber)) {
		ADD_FAILURE() << "the main mix takes no raw consumer";
		return false;
	}
	// The picture itself, not a time: the camera's first frames take a few ticks to be chosen.
	EXPECT_TRUE(watch->grabber.wait_until([&] { return camera_picture(watch); }))
		<< "the camera's picture did not reach the main mix: " << watch->why;
	kiv_remove_raw_video_callback(camera_test::nv12_grabber::callback, &watch->grabber);
	return false;
}

void register_mix_watch(mix_watch *watch)
{
	struct kiv_output_info info = {};
	info.id = "virtualcam_output";
	info.flags = KIV_OUTPUT_VIDEO;
	info.get_name = mix_watch_name;
	info.create = mix_watch_create;
	info.destroy = mix_watch_destroy;
	info.start = mix_watch_start;
	info.stop = mix_watch_stop;
	info.raw_video = mix_watch_raw_video;
	info.type_data = watch;
	kiv_register_output(&info);
}

} // namespace

// The whole start with the real video reset, the camera source on the test camera (640x480
// YUY2 at 30 fps) and the real video delay at 0 ms: the canvas follows the camera, "Live"
// carries it to channel 0, the bus opens on the cable, and the main mix's NV12 shows the
// camera's own frames, their numbers rising, until the start ends at the virtual-camera step;
// the stop gives every allocation back.
TEST_F(PipelineController, CameraFramesThroughTheRealResetReachTheMainMix)
{
	if (!source_type_registered("dshow_input") || !source_type_registered("async_delay_filter"))
		GTEST_SKIP() << "the camera or the filters plug-in is not installed in this run tree";
	ASSERT_FALSE(real_virtual_camera_registered()) << "the fixture leaves no virtual-camera filter registered";
	testcam::clear_switches();
	ASSERT_TRUE(testcam::register_camera(true));
	camera_registered_ = true;
	if (!source_type_registered("vorn_bleep_filter"))
		register_stand_in("vorn_bleep_filter", KIV_SOURCE_TYPE_FILTER, KIV_SOURCE_AUDIO | 0x10);
	mix_watch watch;
	register_mix_watch(&watch);
	// No video delay: the picture reaches the mix as soon as it is selected.
	write_settings("{\"delayMs\":0}");

	EXPECT_FALSE(pipeline_start());
	EXPECT_TRUE(watch.started);
	for (size_t i = 1; i < watch.numbers.size(); i++)
		EXPECT_GT(watch.numbers[i], watch.numbers[i - 1]) << "the camera's frame numbers rise in the mix";

	EXPECT_GE(line_index(log, LOG_INFO, "[ctrl] camera device: Sorvel Test Camera"), 0);
	const int follows = line_index(log, LOG_INFO, "[ctrl] canvas follows camera native 640x480 (was 1280x720)");
	ASSERT_GE(follows, 0);
	EXPECT_EQ(video_resets(log), 2);
	const int scene = line_index(log, LOG_INFO, "[ctrl] scene ready");
	EXPECT_GT(scene, follows);
	const int bus = line_index(log, LOG_INFO, "[ctrl] vmic bus started on CABLE Input (VB-Audio Virtual Cable)");
	EXPECT_GT(bus, scene);
	const int vcam = line_index(log, LOG_ERROR, "[ctrl] virtualcam output start failed");
	EXPECT_GT(vcam, bus);
	EXPECT_GT(line_index(log, LOG_INFO, "[ctrl] pipeline stopped (engine kept)"), vcam);
	expect_lights({1, 1, 1, 3, 1});
	expect_nothing_left();

	engine_shutdown();
	EXPECT_EQ(bnum_allocs(), 0);
}

TEST_F(PipelineController, StartWhileRunningOrStartingBuildsNothing)
{

	set_pipeline_flags(false, true);
	EXPECT_TRUE(pipeline_start());
	set_pipeline_flags(true, false);
	EXPECT_FALSE(pipeline_start());
	EXPECT_FALSE(pipeline_restart());

	EXPECT_EQ(video_resets(log), 0);
	EXPECT_EQ(line_index(log, LOG_INFO, "[ctrl] pipeline stopped"), -1);
	set_pipeline_flags(false, false);
}

TEST_F(PipelineController, BeginStartIsOneTestAndSet)
{
	set_light(0, 3);
	set_mic_warning("old");
	EXPECT_EQ(status_begin_start(700, "mic note"), StartCheck::begun);
	EXPECT_EQ(status_begin_start(800, "other"), StartCheck::starting);
	ControllerStatus status = status_snapshot();
	EXPECT_TRUE(status.starting);
	EXPECT_EQ(status.delay_ms, 700);
	EXPECT_EQ(status.mic_warning, "mic note");
	EXPECT_EQ(std::vector<int32_t>(status.lights, status.lights + 5), std::vector<int32_t>(5, 0));

	set_pipeline_flags(false, true);
	EXPECT_EQ(status_begin_start(900, ""), StartCheck::running);
	EXPECT_EQ(status_snapshot().delay_ms, 700);
	set_pipeline_flags(false, false);
}

TEST_F(PipelineController, LiveToneTakesOnlyKeysInRange)
{
	register_stand_in("test_tone_target", KIV_SOURCE_TYPE_FILTER, KIV_SOURCE_AUDIO);
	kiv_source_t *bleep = kiv_source_create("test_tone_target", "bleep", nullptr, nullptr);
	ASSERT_NE(bleep, nullptr);
	pipeline_objects().bleep = bleep;
	tone_updates = 0;

	kiv_data_t *page = kiv_data_create_from_json("{\"beepMode\":\"silence\",\"toneHz\":6000,\"toneDb\":-12.5}");
	update_live_tone(page);
	kiv_data_release(page);
	EXPECT_EQ(tone_updates, 1);
	kiv_data_t *settings = kiv_source_get_settings(bleep);
	EXPECT_STREQ(kiv_data_get_string(settings, "mode"), "silence");
	EXPECT_DOUBLE_EQ(kiv_data_get_double(settings, "tone_db"), -12.5);
	EXPECT_FALSE(kiv_data_has_user_value(settings, "tone_hz"));
	kiv_data_release(settings);

	// Out of range only, or nothing: no update at all.
	page = kiv_data_create_from_json("{\"toneHz\":10,\"toneDb\":3}");
	update_live_tone(page);
	kiv_data_release(page);
	update_live_tone(nullptr);
	EXPECT_EQ(tone_updates, 1);

	page = kiv_data_create_from_json("{\"beepMode\":\"beep\",\"toneHz\":440}");
	update_live_tone(page);
	kiv_data_release(page);
	settings = kiv_source_get_settings(bleep);
	EXPECT_STREQ(kiv_data_get_string(settings, "mode"), "tone");
	EXPECT_DOUBLE_EQ(kiv_data_get_double(settings, "tone_hz"), 440.0);
	kiv_data_release(settings);

	pipeline_objects().bleep = nullptr;
	kiv_source_release(bleep);
}

TEST(PipelineControllerIdle, StopBeforeTheEngineTouchesOnlyFlagsOutputAndWarning)
{
	LogCapture log;
	set_light(2, 3);
	set_mic_warning("note");
	set_output_info(1920, 1080, 30, true);
	pipeline_stop();

	const ControllerStatus status = status_snapshot();
	EXPECT_EQ(status.lights[2], 3);
	EXPECT_EQ(status.mic_warning, "");
	EXPECT_EQ(status.out_width, 0);
	EXPECT_EQ(status.out_fps, 0);
	EXPECT_FALSE(status.output_follows_camera);
	EXPECT_EQ(log.count(LOG_INFO, "[ctrl] pipeline stopped (engine was never up)"), 1);

	log.clear();
	engine_shutdown();
	EXPECT_EQ(log.count(LOG_INFO, "[ctrl] pipeline stopped (engine was never up)"), 1);
}

// The virtual-camera step with a camera-like test type as "virtualcam_output": the output
// "ZRL Live Camera" starts, counts the frames it takes, and the stop step stops and releases
// it (the release waits for the frame that ends its capture).
TEST_F(PipelineController, VirtualCameraStepStartsCountsAndReleasesTheOutput)
{
	if (real_virtual_camera_registered())
		GTEST_SKIP() << "the real virtual-camera output is registered in this prefix";

	output_test::driven_video video;
	output_test::camera_log camera;
	camera.media = video.video;
	output_test::register_camera_type("virtualcam_output", &camera);

	ASSERT_TRUE(pipeline_start_virtual_camera());
	kiv_output_t *output = pipeline_objects().vcam;
	ASSERT_NE(output, nullptr);
	EXPECT_STREQ(kiv_output_get_name(output), "ZRL Live Camera");
	for (int i = 0; i < 30; i++) {
		ASSERT_TRUE(video.push(1000000000ull + (uint64_t)i * 33333333ull, 16));
		ASSERT_TRUE(output_test::wait_total_frames(output, i + 1));
	}
	EXPECT_EQ(kiv_output_get_total_frames(output), 30);

	std::thread stopper(pipeline_stop_virtual_camera);
	ASSERT_TRUE(camera.wait([&] { return !camera.signals.empty() && camera.signals.back().name == "stopping"; }));
	ASSERT_TRUE(video.push(2000000000ull, 16));
	stopper.join();
	EXPECT_EQ(pipeline_objects().vcam, nullptr);
	EXPECT_EQ(camera.destroys, 1);
	EXPECT_EQ(camera.signal_names(), (std::vector<std::string>{"activate", "start", "starting", "stopping", "stop",
								  "deactivate"}));
}

TEST_F(PipelineController, VirtualCameraStepWithoutTheTypeFailsAndStopReleases)
{
	if (real_virtual_camera_registered())
		GTEST_SKIP() << "the real virtual-camera output is registered in this prefix";

	EXPECT_FALSE(pipeline_start_virtual_camera());
	EXPECT_NE(line_index(log, LOG_ERROR, "[ctrl] output type 'virtualcam_output' is not registered"), -1);
	EXPECT_NE(pipeline_objects().vcam, nullptr) << "kept for the stop to release";
	pipeline_stop_virtual_camera();
	EXPECT_EQ(pipeline_objects().vcam, nullptr);
}
