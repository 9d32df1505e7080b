// The road of a source's audio: ordinary filters for the engine's mix, the monitor-capture
// copy through the virtual-microphone filters only, timing, resampling into the engine's
// format, and sources destroyed or rewired while their audio flows.

#include <math.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "audio-path-types.h"
#include "engine-fixture.h"

#include "foundation/deque.h"
#include "media/audio-monitoring.h"
#include "media/audio-resampler.h"
#include "media/tests/audio-test-signal.h"
#include "objects/kiv-source-internal.h"

using namespace audio_path_test;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kRate = 48000;
constexpr uint32_t kTick = 1024;
constexpr size_t kTickBytes = kTick * sizeof(float);

uint64_t frames_ns(uint64_t frames, uint32_t rate)
{
	return frames * 1000000000ull / rate;
}

class SourceAudio : public LeakCheckedEngineTest {
protected:
	void SetUp() override
	{
		LeakCheckedEngineTest::SetUp();
		register_types();
		struct kiv_audio_info ai = {kRate, SPEAKERS_STEREO};
		ASSERT_TRUE(kiv_reset_audio(&ai));
	}

	/* A public audio source kept out of the engine's own audio tick (removed), so that the
	 * test alone renders and reads its queues. */
	kiv_source_t *make_source(const char *id = "test_audio_source", const char *name = "mic")
	{
		kiv_source_t *source = kiv_source_create(id, name, nullptr, nullptr);
		kiv_source_remove(source);
		return source;
	}

	/* Bytes queued for the mix in channel ch. */
	static size_t queued(kiv_source_t *source, size_t ch = 0)
	{
		pthread_mutex_lock(&source->audio_buf_mutex);
		const size_t size = source->audio_input_buf[ch].size;
		pthread_mutex_unlock(&source->audio_buf_mutex);
		return size;
	}

	static float queued_sample(kiv_source_t *source, size_t ch, size_t frame)
	{
		float value = 0.0f;
		pthread_mutex_lock(&source->audio_buf_mutex);
		deque_peek_at(&source->audio_input_buf[ch], frame * sizeof(float), &value, sizeof(float));
		pthread_mutex_unlock(&source->audio_buf_mutex);
		return value;
	}

	/* Mix 0 of one tick rendered the way the audio thread renders it. */
	static std::vector<std::vector<float>> render_mix0(kiv_source_t *source)
	{
		kiv_source_audio_render(source, 0x1, 2, kRate, kTickBytes);
		struct kiv_source_audio_mix mix = {};
		kiv_source_get_audio_mix(source, &mix);
		std::vector<std::vector<float>> out;
		for (size_t ch = 0; ch < 2; ch++)
			out.emplace_back(mix.output[0].data[ch], mix.output[0].data[ch] + kTick);
		return out;
	}
};

/* ------------------------------------------------------------------------- */
/* The two roads */

struct chain_case {
	const char *name;
	bool vmic_filter_inner; // the flagged filter sits next to the source (last index)
	friend void PrintTo(const chain_case &c, std::ostream *os) { *os << c.name; }
};

class SourceAudioChains : public SourceAudio, public ::testing::WithParamInterface<chain_case> {};

// The mix and the ordinary callbacks get the ordinary filter's output only; the monitor
// callbacks get that output run through the flagged filter; neither changes the other's samples.
TEST_P(SourceAudioChains, MixCarriesOrdinaryChainMonitorCarriesFlaggedCopy)
{
	kiv_source_t *source = make_source();
	kiv_source_t *ordinary = make_filter("test_gain_filter", "ordinary", 0.5);
	kiv_source_t *vmic = make_filter("test_vmic_filter", "bleep", -2.0, 0.125);
	ASSERT_TRUE(source && ordinary && vmic);

	if (GetParam().vmic_filter_inner) {
		kiv_source_filter_add(source, vmic);
		kiv_source_filter_add(source, ordinary);
		ASSERT_EQ(kiv_source_filter_get_index(source, vmic), 1);
	} else {
		kiv_source_filter_add(source, ordinary);
		kiv_source_filter_add(source, vmic);
		ASSERT_EQ(kiv_source_filter_get_index(source, vmic), 0);
	}

	recorder plain, monitor;
	kiv_source_add_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_add_monitor_audio_capture_callback(source, recorder::callback, &monitor);

	test_block block = ramp_block(kTick, os_gettime_ns());
	kiv_source_output_audio(source, &block.audio);

	ASSERT_EQ(plain.count(), 1u);
	ASSERT_EQ(monitor.count(), 1u);
	const received_block &p = plain.blocks[0];
	const received_block &m = monitor.blocks[0];
	EXPECT_NE(p.plane0, m.plane0) << "the monitor filters must work on a copy";
	ASSERT_EQ(p.planes[0].size(), kTick);
	ASSERT_EQ(m.planes[0].size(), kTick);

	const std::vector<std::vector<float>> mix = render_mix0(source);
	for (uint32_t ch = 0; ch < 2; ch++) {
		for (uint32_t i = 0; i < kTick; i++) {
			const float ordinary_out = ramp(ch, i) * 0.5f;
			ASSERT_EQ(p.planes[ch][i], ordinary_out) << "ordinary callback, ch " << ch << " frame " << i;
			ASSERT_EQ(mix[ch][i], ordinary_out) << "mix, ch " << ch << " frame " << i;
			ASSERT_EQ(m.planes[ch][i], ordinary_out * -2.0f + 0.125f) << "monitor, ch " << ch << " frame " << i;
		}
	}
	EXPECT_EQ(filter_data(vmic)->calls, 1);
	EXPECT_EQ(filter_data(ordinary)->calls, 1);

	kiv_source_remove_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_remove_monitor_audio_capture_callback(source, recorder::callback, &monitor);
	kiv_source_release(ordinary);
	kiv_source_release(vmic);
	kiv_source_release(source);
}

INSTANTIATE_TEST_SUITE_P(FilterOrder, SourceAudioChains,
			 ::testing::Values(chain_case{"FlaggedInner", true}, chain_case{"FlaggedOuter", false}),
			 [](const ::testing::TestParamInfo<chain_case> &info) { return std::string(info.param.name); });

TEST_F(SourceAudio, WithoutEnabledFlaggedFilterMonitorGetsTheSameBlock)
{
	kiv_source_t *source = make_source();
	kiv_source_t *ordinary = make_filter("test_gain_filter", "ordinary", 0.5);
	kiv_source_t *vmic = make_filter("test_vmic_filter", "bleep", 4.0);
	kiv_source_filter_add(source, ordinary);
	kiv_source_filter_add(source, vmic);
	kiv_source_set_enabled(vmic, false);

	recorder plain, monitor;
	kiv_source_add_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_add_monitor_audio_capture_callback(source, recorder::callback, &monitor);

	test_block block = ramp_block(480, os_gettime_ns());
	kiv_source_output_audio(source, &block.audio);

	ASSERT_EQ(plain.count(), 1u);
	ASSERT_EQ(monitor.count(), 1u);
	EXPECT_EQ(plain.blocks[0].block, monitor.blocks[0].block) << "same block pointer";
	EXPECT_EQ(plain.blocks[0].timestamp, monitor.blocks[0].timestamp);
	EXPECT_EQ(monitor.blocks[0].planes[0][10], ramp(0, 10) * 0.5f);
	EXPECT_EQ(filter_data(vmic)->calls, 0);

	kiv_source_remove_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_remove_monitor_audio_capture_callback(source, recorder::callback, &monitor);
	kiv_source_release(ordinary);
	kiv_source_release(vmic);
	kiv_source_release(source);
}

// A flagged filter that keeps its block (as while it fills a delay) silences only the
// monitor road; an ordinary filter that keeps its block ends the whole delivery.
TEST_F(SourceAudio, FilterKeepingTheBlockEndsOnlyItsOwnRoad)
{
	kiv_source_t *source = make_source();
	kiv_source_t *vmic = make_filter("test_vmic_filter", "bleep", 1.0, 0.0, true);
	kiv_source_filter_add(source, vmic);

	recorder plain, monitor;
	kiv_source_add_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_add_monitor_audio_capture_callback(source, recorder::callback, &monitor);

	test_block block = ramp_block(kTick, os_gettime_ns());
	kiv_source_output_audio(source, &block.audio);
	EXPECT_EQ(plain.count(), 1u);
	EXPECT_EQ(monitor.count(), 0u);
	EXPECT_EQ(queued(source), kTickBytes);
	EXPECT_EQ(render_mix0(source)[0][7], ramp(0, 7));

	kiv_source_t *ordinary = make_filter("test_gain_filter", "ordinary", 1.0, 0.0, true);
	kiv_source_filter_add(source, ordinary);
	test_block next = ramp_block(kTick, block.audio.timestamp + frames_ns(kTick, kRate));
	kiv_source_output_audio(source, &next.audio);
	EXPECT_EQ(plain.count(), 1u);
	EXPECT_EQ(monitor.count(), 0u);
	EXPECT_EQ(queued(source), kTickBytes) << "a kept block is not queued";

	kiv_source_remove_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_remove_monitor_audio_capture_callback(source, recorder::callback, &monitor);
	kiv_source_release(ordinary);
	kiv_source_release(vmic);
	kiv_source_release(source);
}

TEST_F(SourceAudio, CaptureCallbacksRunFromTheLastRegistered)
{
	kiv_source_t *source = make_source();
	kiv_source_t *vmic = make_filter("test_vmic_filter", "bleep", 1.0);
	kiv_source_filter_add(source, vmic);

	std::vector<int> order;
	recorder a, b, ma, mb;
	recorder *all[] = {&a, &b, &ma, &mb};
	for (int i = 0; i < 4; i++) {
		all[i]->order = &order;
		all[i]->id = i;
	}
	kiv_source_add_audio_capture_callback(source, recorder::callback, &a);
	kiv_source_add_audio_capture_callback(source, recorder::callback, &b);
	kiv_source_add_monitor_audio_capture_callback(source, recorder::callback, &ma);
	kiv_source_add_monitor_audio_capture_callback(source, recorder::callback, &mb);

	test_block block = ramp_block(64, os_gettime_ns());
	kiv_source_output_audio(source, &block.audio);
	EXPECT_EQ(order, (std::vector<int>{1, 0, 3, 2}));

	// Removing takes out only the matching pair.
	kiv_source_remove_monitor_audio_capture_callback(source, recorder::callback, &mb);
	kiv_source_remove_audio_capture_callback(source, recorder::callback, &ma); // not an ordinary one
	order.clear();
	kiv_source_output_audio(source, &block.audio);
	EXPECT_EQ(order, (std::vector<int>{1, 0, 2}));

	kiv_source_remove_audio_capture_callback(source, recorder::callback, &a);
	kiv_source_remove_audio_capture_callback(source, recorder::callback, &b);
	kiv_source_remove_monitor_audio_capture_callback(source, recorder::callback, &ma);
	kiv_source_release(vmic);
	kiv_source_release(source);
}

TEST_F(SourceAudio, MonitorOnlySourceFillsNoQueueButCallsBack)
{
	kiv_source_t *source = make_source();
	kiv_source_set_monitoring_type(source, 1);
	recorder plain, monitor;
	kiv_source_add_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_add_monitor_audio_capture_callback(source, recorder::callback, &monitor);

	test_block block = ramp_block(kTick, os_gettime_ns());
	kiv_source_output_audio(source, &block.audio);
	EXPECT_EQ(queued(source), 0u);
	EXPECT_EQ(plain.count(), 1u);
	EXPECT_EQ(monitor.count(), 1u);

	kiv_source_remove_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_remove_monitor_audio_capture_callback(source, recorder::callback, &monitor);
	kiv_source_release(source);
}

/* ------------------------------------------------------------------------- */
/* Timing */

TEST_F(SourceAudio, DirectTimestampsAreTakenAsTheyAre)
{
	kiv_source_t *source = make_source();
	const uint64_t ts = os_gettime_ns() - 500000000ull; // half a second old: still direct
	test_block block = ramp_block(kTick, ts);
	kiv_source_output_audio(source, &block.audio);
	EXPECT_EQ(kiv_source_get_audio_timestamp(source), ts);

	test_block next = ramp_block(kTick, ts + frames_ns(kTick, kRate));
	kiv_source_output_audio(source, &next.audio);
	EXPECT_EQ(kiv_source_get_audio_timestamp(source), ts);
	EXPECT_EQ(queued(source), 2 * kTickBytes);
	kiv_source_release(source);
}

// A producer with its own clock, far from the engine's: late blocks within 70 ms are
// smoothed onto the expected time, 100 ms off keeps its time (a gap of silence), more than
// 2 s either way restarts the queues.
TEST_F(SourceAudio, TimestampJumpsGapsAndBackwardSteps)
{
	kiv_source_t *source = make_source();
	const uint64_t dur = frames_ns(kTick, kRate);
	const uint64_t base = 1000000000000ull + os_gettime_ns(); // 1000 s ahead: never direct
	auto send = [&](uint64_t ts) {
		test_block block = ramp_block(kTick, ts);
		kiv_source_output_audio(source, &block.audio);
	};

	send(base);
	const uint64_t first_ts = kiv_source_get_audio_timestamp(source);
	ASSERT_NE(first_ts, 0u);
	EXPECT_EQ(queued(source), kTickBytes);

	// 10 ms late: smoothed, appended right after the first block.
	send(base + dur + 10000000ull);
	EXPECT_EQ(kiv_source_get_audio_timestamp(source), first_ts);
	EXPECT_EQ(queued(source), 2 * kTickBytes);
	EXPECT_FALSE(log.contains("exceeded TS_SMOOTHING_THRESHOLD"));

	// 100 ms late: kept, logged, placed after a gap of silence.
	send(base + 2 * dur + 100000000ull);
	EXPECT_TRUE(log.contains(LOG_DEBUG, "Audio timestamp for 'mic' exceeded TS_SMOOTHING_THRESHOLD, diff=100000000 ns"));
	const size_t gap_start = 2 * kTick;
	const size_t block_start = (size_t)((2 * dur + 100000000ull) * kRate / 1000000000ull);
	EXPECT_EQ(queued(source), (block_start + kTick) * sizeof(float));
	EXPECT_EQ(queued_sample(source, 0, gap_start - 1), ramp(0, kTick - 1));
	EXPECT_EQ(queued_sample(source, 0, gap_start), 0.0f);
	EXPECT_EQ(queued_sample(source, 0, block_start - 1), 0.0f);
	EXPECT_EQ(queued_sample(source, 0, block_start), ramp(0, 0));
	EXPECT_EQ(queued_sample(source, 1, block_start + 5), ramp(1, 5));

	// 3 s ahead: a jump; the queues start again with this block.
	const uint64_t before_jump = os_gettime_ns();
	send(base + 3 * dur + 100000000ull + 3000000000ull);
	EXPECT_TRUE(log.contains(LOG_DEBUG, "Timestamp for source 'mic' jumped by '3000000000'"));
	EXPECT_GE(kiv_source_get_audio_timestamp(source), before_jump);
	EXPECT_EQ(queued(source), kTickBytes);
	EXPECT_EQ(queued_sample(source, 0, 0), ramp(0, 0));

	// 3 s backwards: a jump again.
	const size_t jumps_before = [&] {
		size_t n = 0;
		for (const auto &line : log.lines)
			n += line.second.find("jumped by") != std::string::npos;
		return n;
	}();
	send(base + 100000000ull);
	size_t jumps_after = 0;
	for (const auto &line : log.lines)
		jumps_after += line.second.find("jumped by") != std::string::npos;
	EXPECT_EQ(jumps_after, jumps_before + 1);
	EXPECT_EQ(queued(source), kTickBytes);

	// 30 ms backwards of the expected time: smoothed onto it, appended.
	const uint64_t ts_after_back_jump = kiv_source_get_audio_timestamp(source);
	send(base + 100000000ull + dur - 30000000ull);
	EXPECT_EQ(kiv_source_get_audio_timestamp(source), ts_after_back_jump);
	EXPECT_EQ(queued(source), 2 * kTickBytes);

	// 500 ms backwards: kept and logged; it lands before the queued audio, which restarts there.
	send(base + 100000000ull + 2 * dur - 500000000ull);
	EXPECT_TRUE(log.contains("diff=500000000 ns"));
	EXPECT_LT(kiv_source_get_audio_timestamp(source), ts_after_back_jump);
	EXPECT_EQ(queued(source), kTickBytes);

	kiv_source_release(source);
}

TEST_F(SourceAudio, SyncOffsetMovesQueuedAudio)
{
	kiv_source_t *source = make_source();
	kiv_source_set_sync_offset(source, 20000000); // 20 ms later
	const uint64_t ts = os_gettime_ns();
	test_block block = ramp_block(kTick, ts);
	kiv_source_output_audio(source, &block.audio);
	EXPECT_EQ(kiv_source_get_audio_timestamp(source), ts + 20000000);
	EXPECT_EQ(kiv_source_get_sync_offset(source), 20000000);
	kiv_source_release(source);
}

/* ------------------------------------------------------------------------- */
/* Format */

double rms(const std::vector<float> &samples, size_t from, size_t to)
{
	double sum = 0.0;
	for (size_t i = from; i < to; i++)
		sum += (double)samples[i] * samples[i];
	return sqrt(sum / (double)(to - from));
}

// A 44.1 kHz mono microphone reaches the engine's 48 kHz stereo at the same level on both
// channels, with the right number of frames, in the mix as in the callbacks.
TEST_F(SourceAudio, MonoAt44100IsResampledToEngineStereoAt48000)
{
	kiv_source_t *source = make_source();
	recorder plain;
	kiv_source_add_audio_capture_callback(source, recorder::callback, &plain);

	const double amplitude = 0.5, freq = 1000.0;
	const uint32_t in_rate = 44100, block_frames = 441, blocks = 100; // one second
	uint64_t frame = 0;
	const uint64_t start = os_gettime_ns();
	for (uint32_t b = 0; b < blocks; b++) {
		test_block block(block_frames, 1, in_rate, start + frames_ns(frame, in_rate));
		for (uint32_t i = 0; i < block_frames; i++, frame++)
			block.planes[0][i] = (float)(amplitude * sin(2.0 * kPi * freq * (double)frame / in_rate));
		kiv_source_output_audio(source, &block.audio);
	}

	EXPECT_EQ(kiv_source_get_speaker_layout(source), SPEAKERS_MONO);
	std::vector<float> left, right;
	for (const received_block &rb : plain.blocks) {
		ASSERT_FALSE(rb.planes[1].empty()) << "the engine's second channel";
		left.insert(left.end(), rb.planes[0].begin(), rb.planes[0].end());
		right.insert(right.end(), rb.planes[1].begin(), rb.planes[1].end());
	}
	// One second in gives one second out, less what the resampler still holds.
	EXPECT_NEAR((double)left.size(), 48000.0, 200.0);
	ASSERT_GT(left.size(), 40000u);

	const double expected = amplitude / sqrt(2.0);
	EXPECT_NEAR(rms(left, 4800, left.size()), expected, expected * 0.02);
	EXPECT_NEAR(rms(right, 4800, right.size()), expected, expected * 0.02);
	for (size_t i = 0; i < left.size(); i++)
		ASSERT_EQ(left[i], right[i]) << "mono reaches both channels alike, frame " << i;

	// The queued audio is the same signal, sample for sample: the mix's first tick is found
	// in the delivered stream (where the queue starts depends on the engine's timing, not
	// on the signal) and compared there.
	const std::vector<std::vector<float>> mix = render_mix0(source);
	size_t at = 0;
	while (at + kTick <= left.size() && !std::equal(mix[0].begin(), mix[0].end(), left.begin() + at))
		at++;
	ASSERT_LE(at + kTick, left.size()) << "the mix's first tick is not a stretch of the delivered audio";
	EXPECT_GT(rms(mix[0], 0, kTick), expected * 0.5) << "the stretch is the signal, not silence";
	for (size_t i = 0; i < kTick; i++)
		ASSERT_EQ(mix[1][i], right[at + i]) << "second channel, frame " << i;

	kiv_source_remove_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_release(source);
}

/* ------------------------------------------------------------------------- */
/* Conversion into the engine's format */

struct conversion_case {
	const char *name;
	enum audio_format format;
	enum kiv_speaker_layout speakers;
	uint32_t rate;
	enum kiv_speaker_layout engine_speakers;
	friend void PrintTo(const conversion_case &c, std::ostream *os) { *os << c.name; }
};

// The formats a capture endpoint hands over (packed float above all), into an engine of the
// same layout and rate and into others; planar and integer blocks stay on the converter's road.
const conversion_case conversion_cases[] = {
	{"FloatStereo", AUDIO_FORMAT_FLOAT, SPEAKERS_STEREO, 48000, SPEAKERS_STEREO},
	{"FloatMono", AUDIO_FORMAT_FLOAT, SPEAKERS_MONO, 48000, SPEAKERS_MONO},
	{"Float51", AUDIO_FORMAT_FLOAT, SPEAKERS_5POINT1, 48000, SPEAKERS_5POINT1},
	{"FloatStereoAt44100", AUDIO_FORMAT_FLOAT, SPEAKERS_STEREO, 44100, SPEAKERS_STEREO},
	{"FloatMonoIntoStereo", AUDIO_FORMAT_FLOAT, SPEAKERS_MONO, 48000, SPEAKERS_STEREO},
	{"Float51IntoStereo", AUDIO_FORMAT_FLOAT, SPEAKERS_5POINT1, 48000, SPEAKERS_STEREO},
	{"FloatPlanarStereo", AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO, 48000, SPEAKERS_STEREO},
	{"S16Stereo", AUDIO_FORMAT_16BIT, SPEAKERS_STEREO, 48000, SPEAKERS_STEREO},
	{"S16MonoAt16000IntoStereo", AUDIO_FORMAT_16BIT, SPEAKERS_MONO, 16000, SPEAKERS_STEREO},
	{"S32Stereo", AUDIO_FORMAT_32BIT, SPEAKERS_STEREO, 48000, SPEAKERS_STEREO},
	{"S32Planar51", AUDIO_FORMAT_32BIT_PLANAR, SPEAKERS_5POINT1, 48000, SPEAKERS_5POINT1},
	{"U8Mono", AUDIO_FORMAT_U8BIT, SPEAKERS_MONO, 48000, SPEAKERS_MONO},
};

class SourceAudioConversion : public SourceAudio, public ::testing::WithParamInterface<conversion_case> {};

/* A distinct tone per channel, with the float values a plain copy must keep bit for bit
 * (negative zero, a subnormal, a quiet NaN, beyond full scale) where the format holds them. */
audio_test::channels_t conversion_signal(size_t channels, uint64_t first_frame, uint32_t frames, uint32_t rate,
					 enum audio_format format)
{
	static const float float_specials[] = {-0.0f, 1e-40f, NAN, 3.5f, -1.0f, 1.0f};
	static const float full_scale[] = {-1.0f, 1.0f};
	const bool is_float = format == AUDIO_FORMAT_FLOAT || format == AUDIO_FORMAT_FLOAT_PLANAR;
	const float *specials = is_float ? float_specials : full_scale;
	const size_t special_count = is_float ? std::size(float_specials) : std::size(full_scale);

	audio_test::channels_t signal(channels, std::vector<float>(frames));
	for (size_t ch = 0; ch < channels; ch++) {
		for (uint32_t i = 0; i < frames; i++) {
			const uint64_t frame = first_frame + i;
			signal[ch][i] = frame % 53 == ch ? specials[(frame / 53) % special_count]
							 : (float)audio_test::sine_at(300.0 + 110.0 * ch, rate, 0.8, frame);
		}
	}
	return signal;
}

// Whichever road a block takes into the engine's format, the callbacks and the queue get what
// the engine's general converter makes of it: the same samples bit for bit, the same frame
// counts, the block's own timestamps and the converter's delay to place it by.
TEST_P(SourceAudioConversion, DeliversExactlyWhatTheConverterMakes)
{
	const conversion_case &c = GetParam();
	struct kiv_audio_info ai = {kRate, c.engine_speakers};
	ASSERT_TRUE(kiv_reset_audio(&ai));
	const struct audio_resample_format src = {c.rate, c.format, c.speakers};
	const struct audio_resample_format dst = {kRate, AUDIO_FORMAT_FLOAT_PLANAR, c.engine_speakers};
	audio_resampler_t *converter = audio_resampler_create(&dst, &src);
	ASSERT_NE(converter, nullptr);

	kiv_source_t *source = make_source();
	recorder plain;
	kiv_source_add_audio_capture_callback(source, recorder::callback, &plain);

	const size_t channels = get_audio_channels(c.speakers);
	const size_t engine_channels = get_audio_channels(c.engine_speakers);
	const uint32_t block_frames = c.rate / 100;
	const uint64_t start = os_gettime_ns();
	for (uint32_t b = 0; b < 8; b++) {
		SCOPED_TRACE("block " + std::to_string(b));
		const uint64_t first_frame = (uint64_t)b * block_frames;
		const audio_test::block in(conversion_signal(channels, first_frame, block_frames, c.rate, c.format), 0,
					   block_frames, c.format);
		struct kiv_source_audio audio = {};
		memcpy(audio.data, in.pointers, sizeof(audio.data));
		audio.frames = block_frames;
		audio.speakers = c.speakers;
		audio.format = c.format;
		audio.samples_per_sec = c.rate;
		audio.timestamp = start + frames_ns(first_frame, c.rate);
		kiv_source_output_audio(source, &audio);

		uint8_t *expected[MAX_AV_PLANES] = {};
		uint32_t expected_frames = 0;
		uint64_t expected_delay = 0;
		ASSERT_TRUE(audio_resampler_resample(converter, expected, &expected_frames, &expected_delay, in.pointers,
						     block_frames));
		ASSERT_EQ(plain.count(), b + 1u);
		const received_block &got = plain.blocks[b];
		EXPECT_EQ(got.timestamp, audio.timestamp);
		EXPECT_EQ(source->resample_offset, expected_delay);
		for (size_t ch = 0; ch < MAX_AV_PLANES; ch++) {
			if (ch >= engine_channels) {
				EXPECT_TRUE(got.planes[ch].empty()) << "channel " << ch << " beyond the engine's";
				continue;
			}
			ASSERT_EQ(got.planes[ch].size(), expected_frames) << "channel " << ch;
			for (uint32_t i = 0; i < expected_frames; i++) {
				uint32_t got_bits, expected_bits;
				memcpy(&got_bits, &got.planes[ch][i], sizeof(got_bits));
				memcpy(&expected_bits, expected[ch] + i * sizeof(float), sizeof(expected_bits));
				ASSERT_EQ(got_bits, expected_bits) << "channel " << ch << " frame " << i;
			}
		}
	}

	kiv_source_remove_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_release(source);
	audio_resampler_destroy(converter);
}

INSTANTIATE_TEST_SUITE_P(Formats, SourceAudioConversion, ::testing::ValuesIn(conversion_cases),
			 [](const ::testing::TestParamInfo<conversion_case> &info) { return std::string(info.param.name); });

TEST_F(SourceAudio, BalanceScalesStereoInputAndForceMonoAverages)
{
	kiv_source_t *source = make_source();
	recorder plain;
	kiv_source_add_audio_capture_callback(source, recorder::callback, &plain);

	kiv_source_set_balance_value(source, 0.5f);
	test_block ones(16, 2, kRate, os_gettime_ns());
	for (auto &plane : ones.planes)
		std::fill(plane.begin(), plane.end(), 1.0f);
	kiv_source_output_audio(source, &ones.audio);
	EXPECT_EQ(plain.blocks.back().planes[0][0], 1.0f);
	EXPECT_EQ(plain.blocks.back().planes[1][0], 1.0f);

	kiv_source_set_balance_value(source, 0.6f);
	kiv_source_output_audio(source, &ones.audio);
	EXPECT_NEAR(plain.blocks.back().planes[0][3], sin(0.2 * kPi), 1e-6);
	EXPECT_NEAR(plain.blocks.back().planes[1][3], sin(0.3 * kPi), 1e-6);

	kiv_source_set_balance_value(source, 0.5f);
	kiv_source_set_flags(source, KIV_SOURCE_FLAG_FORCE_MONO);
	for (float &s : ones.planes[1])
		s = 0.0f;
	kiv_source_output_audio(source, &ones.audio);
	EXPECT_EQ(plain.blocks.back().planes[0][2], 0.5f);
	EXPECT_EQ(plain.blocks.back().planes[1][2], 0.5f);

	kiv_source_remove_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_release(source);
}

/* ------------------------------------------------------------------------- */
/* Per-tick render */

TEST_F(SourceAudio, VolumeChangeMidTickMutesFromItsSample)
{
	kiv_source_t *source = make_source();
	test_block ones(kTick, 2, kRate, os_gettime_ns());
	for (auto &plane : ones.planes)
		std::fill(plane.begin(), plane.end(), 1.0f);
	kiv_source_output_audio(source, &ones.audio);
	const uint64_t audio_ts = kiv_source_get_audio_timestamp(source);

	// The action's time falls on frame 300 of the tick.
	kiv_source_set_volume(source, 0.0f);
	pthread_mutex_lock(&source->audio_actions_mutex);
	ASSERT_EQ(source->audio_actions.num, 1u);
	source->audio_actions.array[0].timestamp = audio_ts + frames_ns(300, kRate) + 1;
	pthread_mutex_unlock(&source->audio_actions_mutex);

	const std::vector<std::vector<float>> mix = render_mix0(source);
	EXPECT_EQ(mix[0][0], 1.0f);
	EXPECT_EQ(mix[0][299], 1.0f);
	EXPECT_EQ(mix[0][300], 0.0f);
	EXPECT_EQ(mix[1][1023], 0.0f);
	EXPECT_EQ(kiv_source_get_volume(source), 0.0f);
	kiv_source_release(source);
}

// A source whose type has output flag 0x1000 keeps its raw input in mix 0, copies it to
// mix 1 only, leaves mixes 2..5 alone and applies no volume.
TEST_F(SourceAudio, SubmixSourceRendersRawInputAndMixOneOnly)
{
	kiv_source_t *source = make_source("test_submix_source", "submix");
	kiv_source_set_volume(source, 0.25f);

	struct kiv_source_audio_mix mix = {};
	kiv_source_get_audio_mix(source, &mix);
	for (size_t m = 2; m < MAX_AUDIO_MIXES; m++)
		std::fill(mix.output[m].data[0], mix.output[m].data[0] + kTick, 7.0f);

	test_block block = ramp_block(kTick, os_gettime_ns());
	kiv_source_output_audio(source, &block.audio);
	kiv_source_audio_render(source, 0x3F, 2, kRate, kTickBytes);
	for (uint32_t i = 0; i < kTick; i += 97) {
		EXPECT_EQ(mix.output[0].data[0][i], ramp(0, i));
		EXPECT_EQ(mix.output[1].data[0][i], ramp(0, i));
		EXPECT_EQ(mix.output[1].data[1][i], ramp(1, i));
		EXPECT_EQ(mix.output[2].data[0][i], 7.0f);
		EXPECT_EQ(mix.output[5].data[0][i], 7.0f);
	}

	// Without mix 0 among its mixes, mix 1 is silent.
	kiv_source_set_audio_mixers(source, 0x2);
	kiv_source_audio_render(source, 0x3F, 2, kRate, kTickBytes);
	EXPECT_EQ(mix.output[1].data[0][100], 0.0f);
	EXPECT_EQ(mix.output[0].data[0][100], ramp(0, 100));
	kiv_source_release(source);
}

TEST_F(SourceAudio, CallbacksReportMuteAndPushToTalk)
{
	kiv_source_t *source = make_source();
	recorder plain;
	kiv_source_add_audio_capture_callback(source, recorder::callback, &plain);
	test_block block = ramp_block(64, os_gettime_ns());

	kiv_source_output_audio(source, &block.audio);
	kiv_source_set_muted(source, true);
	kiv_source_output_audio(source, &block.audio);
	kiv_source_set_muted(source, false);
	kiv_source_enable_push_to_talk(source, true); // key not held: muted
	kiv_source_output_audio(source, &block.audio);
	ASSERT_EQ(plain.count(), 3u);
	EXPECT_FALSE(plain.blocks[0].muted);
	EXPECT_TRUE(plain.blocks[1].muted);
	EXPECT_TRUE(plain.blocks[2].muted);
	EXPECT_TRUE(log.contains(LOG_INFO, "source 'mic' enabled push-to-talk"));

	kiv_source_remove_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_release(source);
}

// After the engine's audio changes format, a source in an unchanged input format is
// converted into the new one.
TEST_F(SourceAudio, AudioResetRebuildsTheConversion)
{
	kiv_source_t *source = make_source();
	recorder plain;
	kiv_source_add_audio_capture_callback(source, recorder::callback, &plain);

	test_block block = ramp_block(kTick, os_gettime_ns());
	kiv_source_output_audio(source, &block.audio);
	ASSERT_EQ(plain.count(), 1u);
	EXPECT_EQ(plain.blocks[0].planes[0].size(), kTick);

	struct kiv_audio_info mono = {24000, SPEAKERS_MONO};
	ASSERT_TRUE(kiv_reset_audio(&mono));
	for (int i = 0; i < 4; i++) {
		test_block next = ramp_block(kTick, os_gettime_ns());
		kiv_source_output_audio(source, &next.audio);
	}
	size_t frames = 0;
	for (size_t i = 1; i < plain.blocks.size(); i++) {
		frames += plain.blocks[i].planes[0].size();
		EXPECT_TRUE(plain.blocks[i].planes[1].empty()) << "one channel only";
	}
	EXPECT_NEAR((double)frames, 4.0 * kTick / 2.0, 64.0);

	kiv_source_remove_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_release(source);
}

TEST_F(SourceAudio, BlocksMissingAPlaneOrInAnUnknownLayoutAreDropped)
{
	kiv_source_t *source = make_source();
	recorder plain;
	kiv_source_add_audio_capture_callback(source, recorder::callback, &plain);

	test_block block = ramp_block(kTick, os_gettime_ns());
	block.audio.data[1] = nullptr;
	kiv_source_output_audio(source, &block.audio);
	test_block unknown = ramp_block(kTick, os_gettime_ns());
	unknown.audio.speakers = SPEAKERS_UNKNOWN;
	kiv_source_output_audio(source, &unknown.audio);
	EXPECT_EQ(plain.count(), 0u);
	EXPECT_EQ(queued(source), 0u);
	kiv_source_output_audio(nullptr, &block.audio);
	kiv_source_output_audio(source, nullptr);
	EXPECT_TRUE(log.contains(LOG_DEBUG, "kiv_source_output_audio: Null 'audio_in' parameter"));

	kiv_source_remove_audio_capture_callback(source, recorder::callback, &plain);
	kiv_source_release(source);
}

struct dedup_recorder {
	int calls = 0;
	kiv_source_t *last = nullptr;
	static void callback(void *param, calldata_t *cd)
	{
		auto *r = static_cast<dedup_recorder *>(param);
		r->calls++;
		r->last = static_cast<kiv_source_t *>(calldata_ptr(cd, "source"));
	}
};

void raise_activate(kiv_source_t *source)
{
	uint8_t stack[128];
	calldata_t cd;
	calldata_init_fixed(&cd, stack, sizeof(stack));
	calldata_set_ptr(&cd, "source", source);
	signal_handler_signal(kiv_source_get_signal_handler(source), "activate", &cd);
}

// A source capturing the device that monitoring plays on turns deduplication on; each
// activation checks again; moving monitoring elsewhere turns it off and stops the checks.
TEST_F(SourceAudio, OutputCaptureOfTheMonitoringDeviceTurnsDeduplicationOn)
{
	const char *endpoint = "{0.0.0.00000000}.{kiv-test-endpoint}";
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_string(settings, "device_id", endpoint);
	kiv_source_t *capture = kiv_source_create("test_output_capture", "desktop", settings, nullptr);
	kiv_source_t *mic = kiv_source_create("test_audio_source", "mic", settings, nullptr);
	kiv_data_release(settings);

	dedup_recorder dedup;
	signal_handler_connect(kiv_get_signal_handler(), "deduplication_changed", dedup_recorder::callback, &dedup);

	ASSERT_TRUE(kiv_set_audio_monitoring_device("Test endpoint", endpoint));
	EXPECT_EQ(dedup.calls, 1) << "only the output-capture source counts";
	EXPECT_EQ(dedup.last, capture);
	EXPECT_TRUE(log.contains(LOG_INFO, "Device for 'Audio Output Capture' source desktop is also used for audio "
					   "monitoring.\nDeduplication logic is being applied to all monitored sources."));
	kiv_queue_task(KIV_TASK_AUDIO, [](void *) {}, nullptr, true); // the audio thread records the source

	raise_activate(capture);
	EXPECT_EQ(dedup.calls, 2);
	EXPECT_EQ(dedup.last, capture);

	ASSERT_TRUE(kiv_set_audio_monitoring_device("Speakers", "{0.0.0.00000000}.{kiv-other-endpoint}"));
	EXPECT_EQ(dedup.calls, 3);
	EXPECT_EQ(dedup.last, nullptr);
	EXPECT_EQ(log.count(LOG_INFO, "Deduplication logic stopped."), 1);
	kiv_queue_task(KIV_TASK_AUDIO, [](void *) {}, nullptr, true);

	raise_activate(capture);
	EXPECT_EQ(dedup.calls, 3) << "no check once deduplication stopped";

	signal_handler_disconnect(kiv_get_signal_handler(), "deduplication_changed", dedup_recorder::callback, &dedup);
	kiv_source_release(mic);
	kiv_source_release(capture);
}

/* ------------------------------------------------------------------------- */
/* Rewiring and destruction while audio flows */

// A producer thread keeps delivering while the chain is reordered and filters come and go.
// Every block the mix road carries went through the ordinary filter or not at all, never
// through the flagged one; every monitor block went through the flagged one.
TEST_F(SourceAudio, ChainChangesWhileAudioFlows)
{
	kiv_source_t *source = make_source();
	kiv_source_t *ordinary = make_filter("test_gain_filter", "ordinary", 0.5);
	kiv_source_t *vmic = make_filter("test_vmic_filter", "bleep", 0.25);

	std::vector<float> plain_values, monitor_values;
	auto collect = [](void *param, kiv_source_t *, const struct audio_data *audio, bool) {
		auto *values = static_cast<std::vector<float> *>(param);
		values->push_back(reinterpret_cast<const float *>(audio->data[0])[0]);
	};
	kiv_source_add_audio_capture_callback(source, collect, &plain_values);
	kiv_source_add_monitor_audio_capture_callback(source, collect, &monitor_values);

	std::atomic<bool> stop{false};
	std::atomic<int> delivered{0};
	std::thread producer_thread([&] {
		test_block block(256, 2, kRate, 0);
		for (auto &plane : block.planes)
			std::fill(plane.begin(), plane.end(), 1.0f);
		while (!stop) {
			block.audio.timestamp = os_gettime_ns();
			kiv_source_output_audio(source, &block.audio);
			delivered++;
		}
	});

	for (int round = 0; round < 200; round++) {
		// Let at least one block through per round, whatever the scheduler does.
		const int before = delivered;
		while (delivered == before)
			std::this_thread::yield();
		kiv_source_filter_add(source, ordinary);
		kiv_source_filter_add(source, vmic);
		kiv_source_filter_set_order(source, vmic, round % 4);
		kiv_source_filter_set_index(source, ordinary, (size_t)(round % 2));
		if (round % 2) {
			const int mid = delivered;
			while (delivered == mid)
				std::this_thread::yield();
		}
		// The links always describe the array.
		ASSERT_EQ(kiv_filter_get_target(kiv_source_filter_get_index(source, vmic) == 0 ? vmic : ordinary),
			  kiv_source_filter_get_index(source, vmic) == 0 ? ordinary : vmic);
		ASSERT_EQ(kiv_filter_get_target(kiv_source_filter_get_index(source, vmic) == 1 ? vmic : ordinary), source);
		kiv_source_filter_remove(source, round % 3 ? vmic : ordinary);
		kiv_source_filter_remove(source, round % 3 ? ordinary : vmic);
	}
	stop = true;
	producer_thread.join();

	EXPECT_EQ(kiv_source_filter_count(source), 0u);
	EXPECT_EQ(kiv_filter_get_parent(vmic), nullptr);
	ASSERT_FALSE(plain_values.empty());
	for (float v : plain_values)
		ASSERT_TRUE(v == 1.0f || v == 0.5f) << v;
	for (float v : monitor_values)
		ASSERT_TRUE(v == 1.0f || v == 0.5f || v == 0.25f || v == 0.125f) << v;
	bool flagged_seen = false;
	for (float v : monitor_values)
		flagged_seen |= v == 0.25f || v == 0.125f;
	EXPECT_TRUE(flagged_seen);

	kiv_source_remove_audio_capture_callback(source, collect, &plain_values);
	kiv_source_remove_monitor_audio_capture_callback(source, collect, &monitor_values);
	kiv_source_release(ordinary);
	kiv_source_release(vmic);
	kiv_source_release(source);
}

// The last reference goes while the plug-in's thread is delivering; the type's destroy
// (on the destruction thread) stops that thread. Nothing crashes and nothing leaks.
TEST_F(SourceAudio, SourceDestroyedWhileItsAudioFlows)
{
	for (int i = 0; i < 5; i++) {
		kiv_source_t *source = kiv_source_create("test_producer_source", "producer", nullptr, nullptr);
		ASSERT_NE(source, nullptr);
		kiv_source_t *ordinary = make_filter("test_gain_filter", "ordinary", 0.5);
		kiv_source_t *vmic = make_filter("test_vmic_filter", "bleep", 0.25);
		kiv_source_filter_add(source, ordinary);
		kiv_source_filter_add(source, vmic);
		kiv_source_release(ordinary);
		kiv_source_release(vmic);

		recorder monitor;
		kiv_source_add_monitor_audio_capture_callback(source, recorder::callback, &monitor);
		auto *p = static_cast<producer *>(kiv_obj_get_data(source));
		const int start = p->blocks;
		while (p->blocks < start + 20)
			os_sleep_ms(1);
		EXPECT_GT(monitor.count(), 0u);
		kiv_source_release(source);
		// The monitor recorder must outlive the source: wait for the destruction thread.
		wait_for_destruction();
	}
}

} // namespace
