// The playback half of the cable recording check (cable-recording.sh records the cable's
// sink meanwhile and measures the result). Skipped unless that script runs it.
//
// Pattern on the endpoint named "CABLE Input (VB-Audio Virtual Cable)": 1 s of a 1 kHz sine
// of amplitude 0.5 at volume 1, then 1 s muted, then 1 s at volume 0.25.

#include <gtest/gtest.h>

#include "device-test-support.h"
#include "media/wasapi-render.h"

#include <audioclient.h>

using namespace device_test;

TEST(CableRecording, ToneThenMutedThenQuarterVolume)
{
	if (!recording_run())
		GTEST_SKIP() << "run by cable-recording.sh, which records the cable";

	ComScope com;
	const std::string cable = endpoint_id_by_name(cable_name);
	ASSERT_FALSE(cable.empty()) << "no endpoint named " << cable_name;

	const struct wasapi_render_source_format engine_format = {48000, SPEAKERS_STEREO};
	struct wasapi_render render = {};
	struct wasapi_render_failure failure = {};
	ASSERT_TRUE(wasapi_render_open(&render, cable.c_str(), &engine_format, &failure)) << failure.step;

	SineBlocks sine(48000, 2, 1000.0, 0.5);
	const struct {
		float volume;
		bool muted;
	} segments[] = {{1.0f, false}, {1.0f, true}, {0.25f, false}};
	for (const auto &segment : segments) {
		feed_paced(48000, 480, 1000, 60, [&](uint32_t frames, uint64_t ts) {
			struct audio_data block = sine.next(frames, ts);
			const struct wasapi_render_block_info info = {segment.volume, segment.muted, false, 0, 0, true};
			uint32_t written = 0;
			float peak = 0.0f;
			ASSERT_EQ(WASAPI_RENDER_WRITTEN,
				  wasapi_render_write(&render, &block, &info, &written, &peak, &failure))
				<< failure.step << " hr " << std::hex << failure.hr;
		});
	}
	// Let the endpoint play out what it holds: stopping the client drops queued audio.
	UINT32 padding = 1;
	for (int i = 0; i < 40 && padding; i++) {
		os_sleep_ms(50);
		ASSERT_TRUE(SUCCEEDED(render.client->GetCurrentPadding(&padding)));
	}
	os_sleep_ms(200);
	wasapi_render_release(&render);
}
