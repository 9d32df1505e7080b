// The sync probe as far as it runs without video: the filter type, the pulse's bleep window
// and counter, attaching to the camera, and the marks the two filters put on and take off
// frames handed to them directly.
#include "test-support.h"

#include <string.h>

#include <string>
#include <vector>

#include "controller-status.h"
#include "syncprobe.h"
#include "foundation/os-time.h"
#include "objects/kiv.h"
#include "objects/kiv-source-frame.h"
#include "objects/kiv-source-internal.h"

using test_support::LogCapture;

namespace {

int dummy_instance;

void *create_dummy(kiv_data_t *, kiv_source_t *)
{
	return &dummy_instance;
}
void destroy_dummy(void *) {}
const char *dummy_name(void *)
{
	return "test type";
}
kiv_source_frame *pass_frame(void *, kiv_source_frame *frame)
{
	return frame;
}

// The last bleep windows the stand-in bleep filter received, as (start, end) pairs.
std::vector<std::pair<long long, long long>> bleep_windows;
int bleep_updates = 0;
bool sync_probe_flag = false;

void update_bleep(void *, kiv_data_t *settings)
{
	kiv_data_array_t *windows = kiv_data_get_array(settings, "bleep_windows");
	if (!windows)
		return;
	bleep_updates++;
	sync_probe_flag = kiv_data_get_bool(settings, "sync_probe");
	bleep_windows.clear();
	for (size_t i = 0; i < kiv_data_array_count(windows); i++) {
		kiv_data_t *window = kiv_data_array_item(windows, i);
		bleep_windows.emplace_back(kiv_data_get_int(window, "start_ns"), kiv_data_get_int(window, "end_ns"));
		kiv_data_release(window);
	}
	kiv_data_array_release(windows);
}

void register_type(const char *id, kiv_source_type type, uint32_t flags, bool bleep)
{
	kiv_source_info info;
	memset(&info, 0, sizeof(info));
	info.id = id;
	info.type = type;
	info.output_flags = flags;
	info.get_name = dummy_name;
	info.create = create_dummy;
	info.destroy = destroy_dummy;
	if (type == KIV_SOURCE_TYPE_FILTER && !bleep)
		info.filter_video = pass_frame;
	if (bleep)
		info.update = update_bleep;
	kiv_register_source(&info);
}

void *instance_of(kiv_source_t *source)
{
	return source ? source->context.data : nullptr;
}

class SyncProbe : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
		syncprobe_register();
		register_type("test_camera", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_ASYNC_VIDEO, false);
		register_type("test_video_delay", KIV_SOURCE_TYPE_FILTER, KIV_SOURCE_ASYNC_VIDEO, false);
		register_type("test_bleep", KIV_SOURCE_TYPE_FILTER, KIV_SOURCE_AUDIO, true);
		bleep_windows.clear();
		bleep_updates = 0;
	}
	void TearDown() override
	{
		PipelineObjects &pipeline = pipeline_objects();
		for (kiv_source_t **object : {&pipeline.camera, &pipeline.bleep, &pipeline.video_delay,
					      &pipeline.sync_inject, &pipeline.sync_detector}) {
			kiv_source_release(*object);
			*object = nullptr;
		}
		kiv_shutdown();
	}

	// A camera with the video delay filter on it, and a bleep filter.
	static void build_pipeline()
	{
		PipelineObjects &pipeline = pipeline_objects();
		pipeline.camera = kiv_source_create("test_camera", "camera", nullptr, nullptr);
		pipeline.video_delay = kiv_source_create("test_video_delay", "video_delay", nullptr, nullptr);
		pipeline.bleep = kiv_source_create("test_bleep", "bleep", nullptr, nullptr);
		ASSERT_NE(pipeline.camera, nullptr);
		ASSERT_NE(pipeline.video_delay, nullptr);
		ASSERT_NE(pipeline.bleep, nullptr);
		for (kiv_source_t *source : {pipeline.camera, pipeline.video_delay, pipeline.bleep})
			ASSERT_NE(source->context.data, nullptr) << "a type that did not register";
		kiv_source_filter_add(pipeline.camera, pipeline.video_delay);
	}

	LogCapture log;
};

kiv_source_frame frame_with(uint8_t flags, uint64_t timestamp)
{
	kiv_source_frame frame;
	memset(&frame, 0, sizeof(frame));
	frame.flags = flags;
	frame.timestamp = timestamp;
	return frame;
}

} // namespace

TEST_F(SyncProbe, TypeIsRegisteredOnceAsAnAsyncVideoFilter)
{
	syncprobe_register();
	EXPECT_EQ(log.count(LOG_WARNING, "kiv_register_source: Source 'vorn_sync_probe' already exists!  Duplicate library?"), 0);
	EXPECT_STREQ(syncprobe_get_name(nullptr), "Vorn Sync Probe");

	kiv_source_t *probe = kiv_source_create("vorn_sync_probe", "probe", nullptr, nullptr);
	ASSERT_NE(probe, nullptr);
	EXPECT_EQ(kiv_source_get_output_flags(probe), 5u);
	EXPECT_EQ(probe->info.type, KIV_SOURCE_TYPE_FILTER);
	kiv_source_release(probe);
}

TEST_F(SyncProbe, AnEngineStartedAgainHasTheTypeAgain)
{
	kiv_shutdown();
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	syncprobe_register();
	// The engine makes a source of an unknown type too: its type's name and flags tell.
	EXPECT_STREQ(kiv_source_get_display_name("vorn_sync_probe"), "Vorn Sync Probe");
	kiv_source_t *probe = kiv_source_create("vorn_sync_probe", "probe", nullptr, nullptr);
	ASSERT_NE(probe, nullptr);
	EXPECT_EQ(kiv_source_get_output_flags(probe), 5u) << "the second engine has no sync probe type";
	EXPECT_EQ(log.count(LOG_WARNING, "kiv_register_source: Source 'vorn_sync_probe' already exists!  Duplicate library?"), 0);
	kiv_source_release(probe);
}

TEST_F(SyncProbe, WithoutAPipelinePulsesAreRefusedAndSendNothing)
{
	EXPECT_EQ(syncprobe_pulse(100), 0);
	EXPECT_FALSE(syncprobe_attach());

	// A bleep filter without a camera: still nothing.
	pipeline_objects().bleep = kiv_source_create("test_bleep", "bleep", nullptr, nullptr);
	EXPECT_EQ(syncprobe_pulse(100), 0);
	EXPECT_EQ(bleep_updates, 0);
	EXPECT_EQ(pipeline_objects().sync_inject, nullptr);
}

TEST_F(SyncProbe, AttachPutsInjectBeforeAndDetectorAfterTheVideoDelay)
{
	build_pipeline();
	PipelineObjects &pipeline = pipeline_objects();
	ASSERT_TRUE(syncprobe_attach());
	ASSERT_NE(pipeline.sync_inject, nullptr);
	ASSERT_NE(pipeline.sync_detector, nullptr);
	EXPECT_STREQ(kiv_source_get_name(pipeline.sync_inject), "sync_inject");
	EXPECT_STREQ(kiv_source_get_name(pipeline.sync_detector), "sync_detector");

	// Filters apply from the last element of the chain's array to the first.
	kiv_source_t *camera = pipeline.camera;
	ASSERT_EQ(camera->filters.num, 3u);
	EXPECT_EQ(camera->filters.array[2], pipeline.sync_inject);
	EXPECT_EQ(camera->filters.array[1], pipeline.video_delay);
	EXPECT_EQ(camera->filters.array[0], pipeline.sync_detector);

	// Roles come from the settings.
	kiv_data_t *inject_settings = kiv_source_get_settings(pipeline.sync_inject);
	EXPECT_STREQ(kiv_data_get_string(inject_settings, "role"), "inject");
	kiv_data_release(inject_settings);
	kiv_data_t *detector_settings = kiv_source_get_settings(pipeline.sync_detector);
	EXPECT_STREQ(kiv_data_get_string(detector_settings, "role"), "detect");
	kiv_data_release(detector_settings);

	// A second attach finds both and adds nothing.
	EXPECT_TRUE(syncprobe_attach());
	EXPECT_EQ(camera->filters.num, 3u);
}

TEST_F(SyncProbe, PulseSendsOneBleepWindowWithTheDurationClamped)
{
	build_pipeline();
	const struct {
		int32_t duration_ms;
		uint64_t expected_ms;
	} cases[] = {{0, 30}, {-5, 30}, {29, 30}, {30, 30}, {500, 500}, {10000, 10000}, {20000, 10000}};
	int pulses = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.duration_ms);
		uint64_t start = 0, end = 0;
		const uint64_t before = os_gettime_ns();
		EXPECT_EQ(syncprobe_pulse(c.duration_ms, &start, &end), ++pulses);
		EXPECT_GE(start, before);
		EXPECT_LE(start, os_gettime_ns());
		EXPECT_EQ(end - start, c.expected_ms * 1000000ULL);
		ASSERT_EQ(bleep_windows.size(), 1u);
		EXPECT_EQ(bleep_windows[0].first, (long long)start);
		EXPECT_EQ(bleep_windows[0].second, (long long)end);
		EXPECT_TRUE(sync_probe_flag);
	}
	EXPECT_EQ(bleep_updates, pulses);
	EXPECT_GT(syncprobe_pulse(100), 0); // the out values are optional
}

TEST_F(SyncProbe, PulseIdsCountOneToFifteenAndWrap)
{
	build_pipeline();
	std::vector<int> ids;
	for (int i = 0; i < 16; i++)
		ids.push_back(syncprobe_pulse(30));
	EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 1}));
}

TEST_F(SyncProbe, FramesInsideTheWindowAreMarkedAndTheDetectorTakesTheMarkOff)
{
	build_pipeline();
	ASSERT_TRUE(syncprobe_attach());
	void *inject = instance_of(pipeline_objects().sync_inject);
	void *detector = instance_of(pipeline_objects().sync_detector);
	ASSERT_NE(inject, nullptr);
	ASSERT_NE(detector, nullptr);
	EXPECT_EQ(syncprobe_filter_video(inject, nullptr), nullptr);
	EXPECT_EQ(syncprobe_filter_video(detector, nullptr), nullptr);

	// Before any pulse nothing is marked.
	kiv_source_frame early = frame_with(0x01, 5);
	EXPECT_EQ(syncprobe_filter_video(inject, &early), &early);
	EXPECT_EQ(early.flags, 0x01);

	for (int i = 0; i < 2; i++)
		syncprobe_pulse(30); // id 2 for the long pulse below
	const int id = syncprobe_pulse(10000);
	ASSERT_EQ(id, 3);

	// Bit 0 and bits 6 and 7 belong to others and survive both filters.
	kiv_source_frame frame = frame_with(0xC1, 123456789);
	EXPECT_EQ(syncprobe_filter_video(inject, &frame), &frame);
	EXPECT_EQ(frame.flags, 0xC1 | syncprobe_mark_bit | (3 << 1));
	EXPECT_TRUE(log.contains(LOG_INFO, "[syncprobe] vin id=3 arc="));
	EXPECT_TRUE(log.contains(LOG_INFO, " ts=123456789"));

	// A frame dropped between the filters is never reported; this one arrives.
	EXPECT_EQ(syncprobe_filter_video(detector, &frame), &frame);
	EXPECT_EQ(frame.flags, 0xC1);
	EXPECT_TRUE(log.contains(LOG_INFO, "[syncprobe] vout id=3 arc="));

	// Unmarked frames pass the detector untouched and unlogged.
	const size_t lines = log.lines.size();
	kiv_source_frame plain = frame_with(0x1F, 7); // bits 1 to 4 without the mark bit
	syncprobe_filter_video(detector, &plain);
	EXPECT_EQ(plain.flags, 0x1F);
	EXPECT_EQ(log.lines.size(), lines);
}

TEST_F(SyncProbe, FramesAfterTheWindowPassUnmarked)
{
	build_pipeline();
	ASSERT_TRUE(syncprobe_attach());
	void *inject = instance_of(pipeline_objects().sync_inject);
	uint64_t start = 0, end = 0;
	ASSERT_EQ(syncprobe_pulse(30, &start, &end), 1);
	os_sleepto_ns(end + 1000000);
	kiv_source_frame late = frame_with(0x00, 1);
	syncprobe_filter_video(inject, &late);
	EXPECT_EQ(late.flags, 0x00);
	EXPECT_FALSE(log.contains(LOG_INFO, "[syncprobe] vin"));
}

TEST_F(SyncProbe, DestroyingTheCurrentInjectInstanceDisarmsPulses)
{
	build_pipeline();
	ASSERT_TRUE(syncprobe_attach());

	// A newer inject instance takes over; destroying it leaves no current one, and the
	// pulse still sends its bleep window but returns 0.
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_string(settings, "role", "inject");
	void *newer = syncprobe_create(settings, nullptr);
	kiv_data_release(settings);
	syncprobe_destroy(newer);
	EXPECT_EQ(syncprobe_pulse(100), 0);
	EXPECT_EQ(bleep_updates, 1);

	// Destroying a detector leaves the inject pointer alone.
	void *detector = syncprobe_create(nullptr, nullptr);
	kiv_data_t *inject_settings = kiv_data_create();
	kiv_data_set_string(inject_settings, "role", "inject");
	void *inject = syncprobe_create(inject_settings, nullptr);
	kiv_data_release(inject_settings);
	syncprobe_destroy(detector);
	EXPECT_EQ(syncprobe_pulse(100), 1);
	syncprobe_destroy(inject);
}
