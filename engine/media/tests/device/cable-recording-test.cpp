// The playback half of the recording check (cable-recording.sh records the sinks meanwhile
// and measures the result). Skipped unless that script runs it.
//
// A tone source selected on the virtual-microphone bus, whose endpoint is chosen by its name
// "CABLE Input (VB-Audio Virtual Cable)": 1 s of a 1 kHz sine of amplitude 0.5, 1 s muted,
// 1 s at volume 0.25, then an engine audio reset while the bus plays and 1 s at volume 1
// again. Then the bus stops and the source is monitored on "Test Speakers" for 1 s.

#include <gtest/gtest.h>

#include "engine-source-support.h"
#include "media/audio-monitoring.h"
#include "media/vmic.h"

using namespace device_test;

namespace {

class Recording : public EngineAudioTest {
protected:
	void play(kiv_source_t *source, uint32_t ms)
	{
		pacer.feed(ms, [&](uint32_t frames, uint64_t) { output_tone(source, frames); });
	}

	Pacer pacer{48000, 480, 20};
};

} // namespace

TEST_F(Recording, BusOnTheCableThenMonitoringOnTheSpeakers)
{
	if (!recording_run())
		GTEST_SKIP() << "run by cable-recording.sh, which records the sinks";

	const std::string cable = endpoint_id_by_name(cable_name);
	const std::string speakers = endpoint_id_by_name(speakers_name);
	ASSERT_FALSE(cable.empty());
	ASSERT_FALSE(speakers.empty());

	kiv_source_t *mic = make_source("tone_source", "mic");
	ASSERT_TRUE(kiv_vorn_vmic_set_device(cable_name, cable.c_str()));
	ASSERT_TRUE(kiv_vorn_vmic_start());
	kiv_vorn_vmic_add_source("mic");

	// A starting stream takes blocks in for a while before it plays any, and the renderer's
	// queue bound drops what passes it then (a start must not become lag for the rest of the
	// stream). A muted stretch lets the stream start, so the measured tone meets a running
	// endpoint; the check looks for the tone after the leading silence. On a loaded machine
	// the start took more than half a second (a first tone of 620 ms), hence a longer one.
	kiv_source_set_muted(mic, true);
	pacer.restart();
	play(mic, 1500);
	kiv_source_set_muted(mic, false);
	play(mic, 1000);
	kiv_source_set_muted(mic, true);
	play(mic, 1000);
	kiv_source_set_muted(mic, false);
	kiv_source_set_volume(mic, 0.25f);
	play(mic, 1000);
	kiv_source_set_volume(mic, 1.0f);
	// The rebuild replaces the endpoint client, dropping what it and the sound server still
	// hold: let it play out.
	os_sleep_ms(1000);
	const struct kiv_audio_info ai = {48000, SPEAKERS_STEREO};
	ASSERT_TRUE(kiv_reset_audio(&ai));
	EXPECT_EQ(1, log.count(LOG_INFO, "[vorn-vmic] rebuilt after audio reset: 1 renderers"));
	pacer.restart();
	play(mic, 1000);
	// Stopping destroys the renderer and drops what is still queued: let it play out.
	os_sleep_ms(1000);
	kiv_vorn_vmic_stop();

	ASSERT_TRUE(kiv_set_audio_monitoring_device(speakers_name, speakers.c_str()));
	kiv_source_set_monitoring_type(mic, 1);
	pacer.restart();
	play(mic, 1000);
	os_sleep_ms(1000);
	kiv_source_set_monitoring_type(mic, 0);
	// An endpoint failure (a stalled sound server fills the buffer) is recovered from by
	// design; it is shown here, and the recording check judges what was heard.
	// The renderer's start and its queue's figures tell where audio went missing.
	for (const auto &line : log.snapshot())
		if (line.second.find("[vorn-vmic") != std::string::npos &&
		    (line.first <= LOG_WARNING || line.second.find("first audio") != std::string::npos ||
		     line.second.find("endpoint queue:") != std::string::npos))
			printf("logged: %s\n", line.second.c_str());
}
