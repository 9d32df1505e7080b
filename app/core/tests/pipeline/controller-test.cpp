// The pipeline controller against the real engine with its capture plug-in (the
// PulseAudio test devices behind Wine's audio): each start that cannot finish logs its
// cause and leaves nothing behind. Steps after the video reset are reached with a
// stand-in video reset, and types that no plug-in of this tree provides yet (camera,
// video delay, scene) are either missing or stand-ins registered here.
#include "test-support.h"

#include <string.h>

#include <string>
#include <vector>

#include "controller.h"
#include "controller-status.h"
#include "engine-host.h"
#include "settings.h"
#include "foundation/os-file.h"
#include "media/vmic.h"
#include "objects/kiv.h"

using test_support::LogCapture;

namespace {

std::vector<kiv_video_info> video_resets;
int video_reset_result = 0;

int stand_in_video_reset(kiv_video_info *info)
{
	video_resets.push_back(*info);
	return video_reset_result;
}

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

bool source_type_registered(const char *id)
{
	const char *listed = nullptr;
	for (size_t i = 0; kiv_enum_source_types(i, &listed); i++)
		if (listed && strcmp(listed, id) == 0)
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
	for (size_t i = 0; i < log.lines.size(); i++)
		if (log.lines[i].first == level && log.lines[i].second.find(part) != std::string::npos)
			return (int)i;
	return -1;
}

class PipelineController : public ::testing::Test {
protected:
	void SetUp() override
	{
		os_unlink(settings_path().c_str());
		video_resets.clear();
		video_reset_result = 0;
		ASSERT_TRUE(engine_start());
	}
	void TearDown() override
	{
		if (HasFailure())
			for (const auto &line : log.lines)
				printf("log %d: %s\n", line.first, line.second.c_str());
		controller_set_video_reset(nullptr);
		engine_shutdown();
		os_unlink(settings_path().c_str());
	}

	static void expect_nothing_left()
	{
		const PipelineObjects &objects = pipeline_objects();
		for (kiv_source_t *object : {objects.camera, objects.microphone, objects.system, objects.bleep,
					     objects.sys_delay, objects.video_delay, objects.sync_inject,
					     objects.sync_detector})
			EXPECT_EQ(object, nullptr);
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
};

} // namespace

TEST_F(PipelineController, FailedVideoResetStopsBeforeAnySourceAndKeepsTheEngine)
{
	write_settings("{\"delayMs\":1234}");
	set_light(3, 3);
	EXPECT_FALSE(pipeline_start());

	const int failed = line_index(log, LOG_ERROR, "[ctrl] kiv_reset_video failed rc=");
	ASSERT_GE(failed, 0);
	EXPECT_NE(log.lines[failed].second, "[ctrl] kiv_reset_video failed rc=0");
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
	controller_set_video_reset(stand_in_video_reset);
	video_reset_result = -1;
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
		video_resets.clear();
		log.lines.clear();
		EXPECT_FALSE(pipeline_start());
		ASSERT_EQ(video_resets.size(), 1u);
		const kiv_video_info &info = video_resets[0];
		EXPECT_EQ(info.base_width, c.width);
		EXPECT_EQ(info.base_height, c.height);
		EXPECT_EQ(info.output_width, c.width);
		EXPECT_EQ(info.output_height, c.height);
		EXPECT_EQ(status_snapshot().delay_ms, c.delay);
		EXPECT_EQ(log.count(LOG_ERROR, "[ctrl] kiv_reset_video failed rc=-1"), 1);
		if (c.warning)
			EXPECT_EQ(log.count(LOG_WARNING, c.warning), 1);
		else
			EXPECT_EQ(line_index(log, LOG_WARNING, "[ctrl] camRes"), -1);
	}

	const kiv_video_info &info = video_resets[0];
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
	ASSERT_FALSE(source_type_registered("dshow_input"));
	ASSERT_TRUE(source_type_registered("wasapi_input_capture"));
	controller_set_video_reset(stand_in_video_reset);
	EXPECT_FALSE(pipeline_start());

	EXPECT_EQ(log.count(LOG_ERROR, "[ctrl] source type 'dshow_input' for 'camera' is not registered"), 1);
	EXPECT_EQ(log.count(LOG_INFO, "[ctrl] camera device: <default>"), 1);
	EXPECT_EQ(log.count(LOG_INFO, "[ctrl] microphone device: default"), 1);
	const int failed = line_index(log, LOG_ERROR, "[ctrl] source creation failed: cam=0 mic=1 sys=1");
	ASSERT_GE(failed, 0);
	EXPECT_GT(line_index(log, LOG_INFO, "[ctrl] pipeline stopped (engine kept)"), failed);
	EXPECT_EQ(video_resets.size(), 1u) << "no native-size reset without a camera";

	expect_lights({1, 1, 3, 0, 0});
	expect_nothing_left();
}

TEST_F(PipelineController, MissingFilterTypeFailsBeforeAnythingIsAttached)
{
	register_stand_in("dshow_input", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_ASYNC_VIDEO);
	ASSERT_FALSE(source_type_registered("async_delay_filter"));
	const bool bleep_installed = source_type_registered("vorn_bleep_filter");
	controller_set_video_reset(stand_in_video_reset);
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
	if (source_type_registered("vorn_bleep_filter"))
		GTEST_SKIP() << "the bleep filter plug-in is installed in this run tree (a host test runs this case without it)";
	register_stand_in("dshow_input", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_ASYNC_VIDEO);
	register_stand_in("async_delay_filter", KIV_SOURCE_TYPE_FILTER, KIV_SOURCE_ASYNC_VIDEO);
	controller_set_video_reset(stand_in_video_reset);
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
	controller_set_video_reset(stand_in_video_reset);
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

TEST_F(PipelineController, StartWhileRunningOrStartingBuildsNothing)
{
	controller_set_video_reset(stand_in_video_reset);

	set_pipeline_flags(false, true);
	EXPECT_TRUE(pipeline_start());
	set_pipeline_flags(true, false);
	EXPECT_FALSE(pipeline_start());
	EXPECT_FALSE(pipeline_restart());

	EXPECT_TRUE(video_resets.empty());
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

	log.lines.clear();
	engine_shutdown();
	EXPECT_EQ(log.count(LOG_INFO, "[ctrl] pipeline stopped (engine was never up)"), 1);
}
