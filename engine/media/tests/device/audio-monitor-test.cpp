// Audio monitors of engine sources on the test environment's endpoints.

#include <gtest/gtest.h>

#include "engine-source-support.h"
#include "media/audio-monitoring.h"
#include "objects/kiv-source-internal.h"

using namespace device_test;

namespace {
class AudioMonitor : public EngineAudioTest {};
} // namespace

TEST_F(AudioMonitor, FollowsTheMonitoringTypeAndTheDevice)
{
	// These pointers are only borrowed from the engine, so they are fetched again after the device
	// changes.
	const char *name = nullptr, *id = nullptr;
	kiv_get_audio_monitoring_device(&name, &id);
	EXPECT_STREQ("Default", name);
	EXPECT_STREQ("default", id);

	kiv_source_t *mic = make_source("tone_source", "mic");
	kiv_source_set_monitoring_type(mic, 2);
	// The nonzero type creates the monitor at once, before any audio arrives; type 0 at the end of
	// the test removes it.
	ASSERT_NE(nullptr, mic->monitor);
	for (int i = 0; i < 5; i++)
		output_tone(mic, 480);

	// An endpoint that cannot be opened leaves the monitor where it was.
	EXPECT_TRUE(kiv_set_audio_monitoring_device("Gone", "{0.0.0.00000000}.{not-an-endpoint}"));
	EXPECT_TRUE(log.contains(LOG_WARNING, "[audio monitoring: 'mic'] audio_monitor_init_wasapi: Failed to get device: "));
	ASSERT_NE(nullptr, mic->monitor);
	for (int i = 0; i < 5; i++)
		output_tone(mic, 480);

	// An id is looked up by name because it differs between machines; an unknown name gives an
	// empty string.
	const std::string speakers = endpoint_id_by_name(speakers_name);
	EXPECT_TRUE(kiv_set_audio_monitoring_device(speakers_name, speakers.c_str()));
	kiv_get_audio_monitoring_device(&name, &id);
	EXPECT_STREQ(speakers_name, name);
	EXPECT_EQ(speakers, id);

	kiv_source_set_monitoring_type(mic, 0);
	EXPECT_EQ(nullptr, mic->monitor);
}

TEST_F(AudioMonitor, CaptureOfTheMonitoringDeviceGetsAnInertMonitor)
{
	kiv_data_t *settings = kiv_data_create();
	// The source captures the same "default" endpoint that monitoring plays to, so playing it
	// there would feed its output back into its capture.
	kiv_data_set_string(settings, "device_id", "default");
	kiv_source_t *desktop = make_source("loopback_source", "desktop", settings);
	kiv_data_release(settings);
	kiv_source_set_monitoring_type(desktop, 2);
	ASSERT_NE(nullptr, desktop->monitor);
	// An inert monitor registers no callback: the source's ordinary callbacks stay empty.
	EXPECT_EQ(0u, desktop->audio_cb_list.num);
	for (int i = 0; i < 5; i++)
		output_tone(desktop, 480);
	// No warning means that the monitor is inert by choice and not through a failed start.
	EXPECT_FALSE(log.contains(LOG_WARNING, "[audio monitoring"));

	// A reset must not turn the inert monitor into a playing one, so the callback list is checked
	// again.
	kiv_reset_audio_monitoring();
	EXPECT_EQ(0u, desktop->audio_cb_list.num);
	kiv_source_set_monitoring_type(desktop, 0);
}
