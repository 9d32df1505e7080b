// Raw audio of outputs on a real audio thread whose ticks the test releases one by one and
// stamps itself: 1024-frame chunks, the mixes chosen by the mask, the trim to the first
// video frame and pause.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <math.h>
#include <mutex>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "media/audio-io.h"
#include "media/video-io.h"
#include "media/tests/output-test-types.h"
#include "objects/tests/engine-fixture.h"

namespace {

constexpr uint32_t rate = 48000;
constexpr uint64_t tick_frames = 1024;

uint64_t frames_ns(uint64_t frames)
{
	return audio_frames_to_ns(rate, frames);
}

// The value a sample of absolute frame index n carries; exact in float, within one step in 16 bits.
float sample_value(uint64_t n)
{
	return (float)(n % 16384) / 32768.0f;
}

// The audio side: an audio output whose mixing callback waits at each tick until the test
// releases it, stamps tick k with base + k × 1024 frames and fills every active mix with
// the frame index ramp.
struct gated_audio {
	std::mutex mutex;
	std::condition_variable changed;
	uint64_t base = 0;
	size_t released = 0;
	size_t entered = 0;
	bool closing = false;
	audio_t *audio = nullptr;
	// The mixes the test's output takes. The audio thread starts ticking as soon as the
	// audio is open, and a tick reads which mixes have inputs before it asks for data: ticks
	// that began before the output was connected are none of the test's, so counting starts
	// with the first tick that sees all of these mixes.
	uint32_t expected = 0;
	bool flowing = false;

	explicit gated_audio(uint64_t base_ns, uint32_t expected_mixes = 1) : base(base_ns), expected(expected_mixes)
	{
		const struct audio_output_info info = {"gated", rate, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO, tick,
						       this};
		EXPECT_EQ(audio_output_open(&audio, &info), AUDIO_OUTPUT_SUCCESS);
	}
	~gated_audio()
	{
		{
			std::lock_guard<std::mutex> lock(mutex);
			closing = true;
		}
		changed.notify_all();
		audio_output_close(audio);
	}

	uint64_t tick_ts(size_t k) const { return base + frames_ns(k * tick_frames); }

	// Lets ticks below count run and returns once all of them were delivered.
	bool run_until(size_t count)
	{
		std::unique_lock<std::mutex> lock(mutex);
		released = count;
		changed.notify_all();
		return changed.wait_for(lock, std::chrono::seconds(20), [&] { return entered > count; });
	}

	static bool tick(void *param, uint64_t, uint64_t, uint64_t *out_ts, uint32_t active,
			 struct audio_output_data *mixes)
	{
		gated_audio *self = (gated_audio *)param;
		size_t k;
		{
			std::unique_lock<std::mutex> lock(self->mutex);
			if (!self->flowing) {
				if ((active & self->expected) != self->expected)
					return false;
				self->flowing = true;
			}
			k = self->entered++;
			self->changed.notify_all();
			self->changed.wait(lock, [&] { return self->closing || k < self->released; });
		}
		for (size_t mix = 0; mix < 6; mix++) {
			if (!(active & (1u << mix)))
				continue;
			for (size_t ch = 0; ch < 2; ch++)
				for (size_t i = 0; i < tick_frames; i++)
					mixes[mix].data[ch][i] = sample_value(k * tick_frames + i);
		}
		*out_ts = self->tick_ts(k);
		return true;
	}
};

struct chunk_record {
	size_t mix;
	uint64_t timestamp;
	uint32_t frames;
	std::vector<int> samples; // channel 0 as ramp values (n % 16384)
};

// What the raw audio type received.
struct audio_log {
	std::mutex mutex;
	std::vector<chunk_record> chunks;
	size_t video_frames = 0;
	enum audio_format format = AUDIO_FORMAT_FLOAT_PLANAR;

	std::vector<chunk_record> of_mix(size_t mix)
	{
		std::lock_guard<std::mutex> lock(mutex);
		std::vector<chunk_record> out;
		for (const auto &c : chunks)
			if (c.mix == mix)
				out.push_back(c);
		return out;
	}
};

struct audio_state {
	kiv_output_t *output;
	audio_log *log;
};

void record_chunk(audio_state *state, size_t mix, struct audio_data *data)
{
	chunk_record record{mix, data->timestamp, data->frames, {}};
	for (uint32_t i = 0; i < data->frames; i++) {
		if (state->log->format == AUDIO_FORMAT_16BIT)
			record.samples.push_back(((const int16_t *)data->data[0])[i]);
		else
			record.samples.push_back((int)lrintf(((const float *)data->data[0])[i] * 32768.0f));
	}
	std::lock_guard<std::mutex> lock(state->log->mutex);
	state->log->chunks.push_back(std::move(record));
}

void register_audio_type(const char *id, uint32_t flags, audio_log *log)
{
	struct kiv_output_info info = {};
	info.id = id;
	info.flags = flags;
	info.get_name = [](void *) { return "Test raw audio"; };
	info.create = [](kiv_data_t *, kiv_output_t *output) -> void * {
		audio_state *state = (audio_state *)bzalloc(sizeof(audio_state));
		state->output = output;
		state->log = (audio_log *)kiv_output_get_type_data(output);
		return state;
	};
	info.destroy = [](void *data) { bfree(data); };
	info.start = [](void *data) { return kiv_output_begin_data_capture(((audio_state *)data)->output, 0); };
	info.stop = [](void *data, uint64_t) { kiv_output_end_data_capture(((audio_state *)data)->output); };
	info.raw_video = [](void *data, struct video_data *) {
		audio_state *state = (audio_state *)data;
		std::lock_guard<std::mutex> lock(state->log->mutex);
		state->log->video_frames++;
	};
	if (flags & KIV_OUTPUT_MULTI_TRACK)
		info.raw_audio2 = [](void *data, size_t mix, struct audio_data *chunk) {
			record_chunk((audio_state *)data, mix, chunk);
		};
	else
		info.raw_audio = [](void *data, struct audio_data *chunk) { record_chunk((audio_state *)data, 0, chunk); };
	info.type_data = log;
	kiv_register_output(&info);
}

// The samples of a mix's chunks, in order.
std::vector<int> joined(const std::vector<chunk_record> &chunks)
{
	std::vector<int> all;
	for (const auto &c : chunks)
		all.insert(all.end(), c.samples.begin(), c.samples.end());
	return all;
}

class RawAudioTest : public EngineTest {
protected:
	// An output of a registered type on the test's video and audio, started.
	kiv_output_t *start_output(const char *id, audio_t *audio, const struct audio_conversion_info *conversion = nullptr)
	{
		kiv_output_t *output = kiv_output_create(id, id, nullptr, nullptr);
		kiv_output_set_media(output, video_.video, audio);
		if (conversion)
			kiv_output_set_audio_conversion(output, conversion);
		EXPECT_TRUE(kiv_output_start(output));
		return output;
	}

	// One video frame, taken by the output before this returns.
	void show_frame(kiv_output_t *output, uint64_t timestamp)
	{
		const int before = kiv_output_get_total_frames(output);
		ASSERT_TRUE(video_.push(timestamp, 16));
		ASSERT_TRUE(output_test::wait_total_frames(output, before + 1));
	}

	audio_log log_;
	output_test::driven_video video_;
};

TEST_F(RawAudioTest, MaskedMixesGetExactChunksAndAFirstFullBlockWaits)
{
	register_audio_type("raw_audio_mt", KIV_OUTPUT_AUDIO | KIV_OUTPUT_MULTI_TRACK, &log_);
	gated_audio audio(7000000000ull, 0x21);
	kiv_output_t *output = kiv_output_create("raw_audio_mt", "audio", nullptr, nullptr);
	kiv_output_set_media(output, nullptr, audio.audio);
	kiv_output_set_mixers(output, 0x21);
	ASSERT_TRUE(kiv_output_start(output));

	ASSERT_TRUE(audio.run_until(1));
	EXPECT_TRUE(log_.of_mix(0).empty()) << "exactly 1024 frames wait for the next block";
	ASSERT_TRUE(audio.run_until(12));

	for (size_t mix : {0, 5}) {
		SCOPED_TRACE(mix);
		const auto chunks = log_.of_mix(mix);
		ASSERT_EQ(chunks.size(), 11u);
		for (size_t k = 0; k < chunks.size(); k++) {
			EXPECT_EQ(chunks[k].frames, 1024u);
			EXPECT_EQ(chunks[k].timestamp, audio.tick_ts(0) + frames_ns(k * tick_frames)) << k;
		}
		const auto samples = joined(chunks);
		for (size_t i = 0; i < samples.size(); i++)
			ASSERT_EQ(samples[i], (int)(i % 16384)) << i;
	}
	for (size_t mix : {1, 2, 3, 4})
		EXPECT_TRUE(log_.of_mix(mix).empty()) << mix;

	kiv_output_stop(output);
	kiv_output_release(output);
}

// An output still active at shutdown is destroyed while the engine's audio it is hooked to
// still exists.
TEST_F(RawAudioTest, ShutdownWithAnActiveOutputOnTheEnginesAudio)
{
	register_audio_type("raw_engine_audio", KIV_OUTPUT_AUDIO, &log_);
	const struct kiv_audio_info audio = {rate, SPEAKERS_STEREO};
	ASSERT_TRUE(kiv_reset_audio(&audio));
	kiv_output_t *output = kiv_output_create("raw_engine_audio", "engine audio", nullptr, nullptr);
	EXPECT_EQ(kiv_output_audio(output), kiv_get_audio());
	ASSERT_TRUE(kiv_output_start(output));
	kiv_shutdown();
	EXPECT_EQ(log.count(LOG_INFO, "\t1 output(s) were remaining"), 1);
}

// A video-and-audio output: no audio before the first video frame, and audio trimmed to
// start exactly at it.
TEST_F(RawAudioTest, AudioStartsExactlyAtTheFirstVideoFrame)
{
	register_audio_type("raw_av", KIV_OUTPUT_AV, &log_);
	gated_audio audio(7000000000ull);
	kiv_output_t *output = start_output("raw_av", audio.audio);

	ASSERT_TRUE(audio.run_until(1));
	EXPECT_TRUE(log_.of_mix(0).empty());

	const uint64_t video_ts = audio.tick_ts(2) + frames_ns(300);
	show_frame(output, video_ts);

	ASSERT_TRUE(audio.run_until(8));
	const auto chunks = log_.of_mix(0);
	ASSERT_FALSE(chunks.empty());
	EXPECT_EQ(chunks[0].timestamp, video_ts);
	EXPECT_EQ(chunks[0].samples[0], 2 * 1024 + 300);
	const auto samples = joined(chunks);
	for (size_t i = 0; i < samples.size(); i++)
		ASSERT_EQ(samples[i], (int)((2 * 1024 + 300 + i) % 16384)) << i;

	kiv_output_stop(output);
	kiv_output_release(output);
}

// Pause and unpause cut the audio at the video frame boundaries: the samples skip exactly
// the paused span, and every chunk carries the original time of its first sample. In 16-bit
// mono a sample frame is 2 bytes, which the cut must use.
class RawAudioPauseTest : public RawAudioTest, public ::testing::WithParamInterface<enum audio_format> {};

TEST_P(RawAudioPauseTest, PauseSkipsThePausedSpanAndKeepsTimes)
{
	log_.format = GetParam();
	register_audio_type("raw_pause", KIV_OUTPUT_AV | KIV_OUTPUT_CAN_PAUSE, &log_);
	const uint64_t base = os_gettime_ns();
	gated_audio audio(base);
	const struct audio_conversion_info s16_mono = {rate, AUDIO_FORMAT_16BIT, SPEAKERS_MONO, false};
	kiv_output_t *output =
		start_output("raw_pause", audio.audio, GetParam() == AUDIO_FORMAT_16BIT ? &s16_mono : nullptr);
	show_frame(output, base);

	size_t ticks = 4;
	ASSERT_TRUE(audio.run_until(ticks));
	ASSERT_TRUE(kiv_output_pause(output, true));
	EXPECT_TRUE(kiv_output_pause(output, true)) << "pausing twice";
	EXPECT_EQ(log.count(LOG_INFO, "output raw_pause paused"), 1);
	// Run the audio well past the latest pause start the boundary can give.
	while (audio.tick_ts(ticks) < os_gettime_ns() + 300000000ull)
		ticks++;
	ASSERT_TRUE(audio.run_until(ticks));
	ASSERT_TRUE(kiv_output_pause(output, false));
	const uint64_t offset = kiv_output_get_pause_offset(output);
	EXPECT_GT(offset, 0u);
	EXPECT_EQ(offset % 33333333ull, 0u) << "both ends lie on the video frame grid";
	while (audio.tick_ts(ticks) < os_gettime_ns() + 300000000ull)
		ticks++;
	ASSERT_TRUE(audio.run_until(ticks + 4));

	const auto chunks = log_.of_mix(0);
	const auto samples = joined(chunks);
	ASSERT_GT(samples.size(), 4096u);
	// One jump in the ramp, as long as the paused span.
	size_t jumps = 0;
	long long jump = 0;
	for (size_t i = 1; i < samples.size(); i++) {
		const int expected = (samples[i - 1] + 1) % 16384;
		if (abs(samples[i] - expected) > 1 && abs(samples[i] - expected) < 16383) {
			jumps++;
			jump = ((samples[i] - samples[i - 1] - 1) % 16384 + 16384) % 16384;
		}
	}
	EXPECT_EQ(jumps, 1u);
	// The ramp repeats every 16384 frames, so the jump is seen modulo that.
	const long long paused_frames = (long long)(offset * rate / 1000000000ull);
	const long long difference = ((jump - paused_frames) % 16384 + 16384) % 16384;
	EXPECT_TRUE(difference <= 2 || difference >= 16382) << jump << " vs " << paused_frames;

	// Chunk times run on from the start by 1024 frames each; those made after the unpause
	// are shifted by the paused span, so times go on as if no time had passed.
	bool shifted = false;
	for (size_t k = 0; k < chunks.size(); k++) {
		const uint64_t unshifted = audio.tick_ts(0) + frames_ns(k * tick_frames);
		const uint64_t ts = chunks[k].timestamp;
		if (ts != unshifted) {
			EXPECT_EQ(ts, unshifted + offset) << k;
			shifted = true;
		} else {
			EXPECT_FALSE(shifted) << "an unshifted chunk after a shifted one: " << k;
		}
	}
	EXPECT_TRUE(shifted);

	kiv_output_stop(output);
	kiv_output_release(output);
}

INSTANTIATE_TEST_SUITE_P(Formats, RawAudioPauseTest, ::testing::Values(AUDIO_FORMAT_FLOAT_PLANAR, AUDIO_FORMAT_16BIT));

} // namespace
