#pragma once
// An engine started per test with 48 kHz stereo audio, and a tone source whose blocks the
// test hands in itself (as a capture thread would), so that they run the source's audio
// path and reach the virtual-microphone renderers through the monitor-capture callbacks.

#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "device-test-support.h"
#include "test-support.h"

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "objects/kiv.h"
#include "test-source-type.h"

namespace device_test {

inline const char *test_type_name(void *)
{
	return "test type";
}
inline void *test_create(kiv_data_t *, kiv_source_t *)
{
	return bzalloc(16);
}
inline void test_destroy(void *data)
{
	bfree(data);
}
inline uint32_t test_size(void *)
{
	return 0;
}

// "tone_source": audio only; "loopback_source": audio recording an output device (its
// setting "device_id"); "silent_video_source": video only.
inline void register_test_sources()
{
	struct kiv_source_info info = test_source_type("tone_source", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_AUDIO,
			test_type_name, test_create, test_destroy);
	kiv_register_source(&info);

	info.id = "loopback_source";
	info.output_flags = KIV_SOURCE_AUDIO | KIV_SOURCE_DO_NOT_SELF_MONITOR;
	kiv_register_source(&info);

	info.id = "silent_video_source";
	info.output_flags = KIV_SOURCE_VIDEO;
	info.get_width = test_size;
	info.get_height = test_size;
	kiv_register_source(&info);
}

class EngineAudioTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
		register_test_sources();
		const struct kiv_audio_info ai = {48000, SPEAKERS_STEREO};
		ASSERT_TRUE(kiv_reset_audio(&ai));
	}
	void TearDown() override
	{
		for (kiv_source_t *source : sources)
			kiv_source_release(source);
		sources.clear();
		if (kiv_initialized())
			kiv_shutdown();
	}

	// A public source that counts as active (shown in the program).
	kiv_source_t *make_source(const char *type, const char *name, kiv_data_t *settings = nullptr)
	{
		kiv_source_t *source = kiv_source_create(type, name, settings, nullptr);
		if (source) {
			kiv_source_inc_active(source);
			sources.push_back(source);
		}
		return source;
	}

	// Hands the source frames of a 1 kHz sine of the amplitude, stamped now.
	void output_tone(kiv_source_t *source, uint32_t frames, float amplitude = 0.5f)
	{
		std::vector<float> plane(frames);
		for (uint32_t f = 0; f < frames; f++)
			plane[f] = amplitude * (float)sin(2.0 * 3.14159265358979323846 * 1000.0 *
							  (double)(tone_frame + f) / 48000.0);
		tone_frame += frames;
		struct kiv_source_audio audio = {};
		audio.data[0] = (const uint8_t *)plane.data();
		audio.data[1] = (const uint8_t *)plane.data();
		audio.frames = frames;
		audio.speakers = SPEAKERS_STEREO;
		audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
		audio.samples_per_sec = 48000;
		audio.timestamp = os_gettime_ns();
		kiv_source_output_audio(source, &audio);
	}

	test_support::LogCapture log;
	std::vector<kiv_source_t *> sources;
	uint64_t tone_frame = 0;
};

} // namespace device_test
