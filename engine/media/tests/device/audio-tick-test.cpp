// The audio mixing tick as the engine's audio thread runs it: audio buffering added for a
// late source, fixed buffering, and audio tasks held back while buffering.

#include <gtest/gtest.h>

#include <atomic>

#include "engine-source-support.h"

using namespace device_test;

namespace {

class AudioTick : public EngineAudioTest {
protected:
	bool wait_for_line(int level, const std::string &part, int ms)
	{
		for (int t = 0; t < ms; t += 10) {
			if (log.contains(level, part))
				return true;
			os_sleep_ms(10);
		}
		return log.contains(level, part);
	}
};

void mark_done(void *param)
{
	static_cast<std::atomic<uint64_t> *>(param)->store(os_gettime_ns());
}

} // namespace

TEST_F(AudioTick, FixedBufferingHoldsTasksForTheWholeBuffer)
{
	const struct kiv_audio_info2 ai = {48000, SPEAKERS_STEREO, 0, true};
	ASSERT_TRUE(kiv_reset_audio2(&ai));
	std::atomic<uint64_t> done{0};
	const uint64_t queued = os_gettime_ns();
	kiv_queue_task(KIV_TASK_AUDIO, mark_done, &done, false);
	ASSERT_TRUE(wait_for_line(LOG_INFO, "Enabling fixed audio buffering, total audio buffering is now 960 milliseconds",
				  2000));
	for (int t = 0; t < 3000 && !done; t += 10)
		os_sleep_ms(10);
	ASSERT_NE(0u, done.load());
	// 45 ticks deliver nothing, and the task waits for the first tick that does.
	EXPECT_GE(done.load() - queued, 900000000ULL);
	EXPECT_EQ(1, log.count(LOG_INFO, "Enabling fixed audio buffering, total audio buffering is now 960 milliseconds"));
}

TEST_F(AudioTick, LateSourceAddsBuffering)
{
	kiv_source_t *mic = make_source("tone_source", "mic");
	// Audio stamped 30 ms in the past lies before the tick that takes it in.
	std::vector<float> plane(480, 0.1f);
	struct kiv_source_audio audio = {};
	audio.data[0] = (const uint8_t *)plane.data();
	audio.data[1] = (const uint8_t *)plane.data();
	audio.frames = 480;
	audio.speakers = SPEAKERS_STEREO;
	audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
	audio.samples_per_sec = 48000;
	uint64_t ts = os_gettime_ns() - 30000000ULL;
	for (int i = 0; i < 20; i++) {
		audio.timestamp = ts;
		kiv_source_output_audio(mic, &audio);
		ts += 10000000ULL;
		os_sleep_ms(10);
	}
	ASSERT_TRUE(wait_for_line(LOG_INFO, "milliseconds of audio buffering, total audio buffering is now ", 1000));
	EXPECT_TRUE(log.contains(LOG_INFO, "(source: mic)"));
}
