/*
 * Feeds generated sines through audio resamplers and measures what comes out: frame counts,
 * reported delays, frequency, level and, for upmixing, every sample. Most tests go through
 * run_resampler, which cuts float channels into blocks of the source format, converts them in
 * order and turns the output back into float, so one set of measurements serves all sample
 * formats. A resampler carries filter state from block to block, so a stream must be fed in order
 * to a single one. The remaining tests cover refused formats, a failed allocation and the release
 * of memory.
 */
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "media/audio-resampler.h"
#include "media/tests/audio-test-signal.h"

using namespace audio_test;

namespace {

// Destroys the resampler at the end of the scope, also when an ASSERT leaves the test early. A
// null pointer from a failed create is accepted by the destroy call.
struct resampler_owner {
	audio_resampler_t *rs;
	explicit resampler_owner(audio_resampler_t *rs_) : rs(rs_) {}
	~resampler_owner() { audio_resampler_destroy(rs); }
};

// Runs seconds of input through a resampler in blocks of block_frames and returns the
// output as float channels, with the delays it reported.
struct run_result {
	channels_t output;
	// delays and frames get one entry per block, in input order; output is one continuous run per
	// destination channel.
	std::vector<uint64_t> delays;
	std::vector<uint32_t> frames;
};

// Expects at least one input channel and the same length in all of them, as the first one sets the
// length.
run_result run_resampler(audio_resampler_t *rs, const channels_t &input, const audio_resample_format &src,
			 const audio_resample_format &dst, size_t block_frames)
{
	run_result result;
	result.output.resize(get_audio_channels(dst.speakers));
	const size_t total = input[0].size();
	// Only whole blocks are converted. 48000 frames in blocks of 1024 make 46 blocks, or 47104
	// frames, and the remaining 896 are not fed.
	for (size_t pos = 0; pos + block_frames <= total; pos += block_frames) {
		block in(input, pos, block_frames, src.format);
		uint8_t *out[MAX_AV_PLANES] = {};
		uint32_t out_frames = 0;
		uint64_t delay = 0;
		// EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
		EXPECT_TRUE(audio_resampler_resample(rs, out, &out_frames, &delay, in.pointers, (uint32_t)block_frames));
		// Copied out before the next call, so nothing depends on how long the returned buffers
		// stay valid.
		append_block(result.output, out, out_frames, dst.format);
		result.delays.push_back(delay);
		result.frames.push_back(out_frames);
	}
	return result;
}

// All channels carry the same sine, starting at phase zero, so mixing them to mono keeps the
// level.
channels_t sine_channels(size_t count, double freq, uint32_t rate, double amplitude, size_t frames)
{
	channels_t channels(count, std::vector<float>(frames));
	for (size_t ch = 0; ch < count; ch++)
		for (size_t i = 0; i < frames; i++)
			channels[ch][i] = (float)sine_at(freq, rate, amplitude, i);
	return channels;
}

struct conversion_case {
	const char *name;
	audio_resample_format src;
	audio_resample_format dst;
	double freq;
	double level;    // output amplitude per input amplitude
	bool front_only; // only the front left and right channels carry the sine
};

// Float output is mixed down without normalisation (it cannot clip); integer output is
// scaled so that full-scale input on every channel cannot clip.
const double surround_to_integer_stereo = 1.0 / (1.0 + 2.0 * sqrt(0.5));

// For 5.1 to integer stereo the factor is 1 / (1 + 2 x 0.7071) = 0.414: a full-scale front, centre
// and surround channel then add up to exactly full scale.
const conversion_case conversion_cases[] = {
	{"Rate48kTo16kStereoToMonoS16", {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO},
	 {16000, AUDIO_FORMAT_16BIT, SPEAKERS_MONO}, 1000.0, 1.0},
	{"Rate44kTo48kStereo", {44100, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO},
	 {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO}, 440.0, 1.0},
	{"FloatPlanarToS16Interleaved", {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO},
	 {48000, AUDIO_FORMAT_16BIT, SPEAKERS_STEREO}, 997.0, 1.0},
	{"S16InterleavedToFloatPlanar", {48000, AUDIO_FORMAT_16BIT, SPEAKERS_STEREO},
	 {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO}, 997.0, 1.0},
	{"S32PlanarToU8Mono32k", {48000, AUDIO_FORMAT_32BIT_PLANAR, SPEAKERS_STEREO},
	 {32000, AUDIO_FORMAT_U8BIT, SPEAKERS_MONO}, 500.0, 1.0},
	{"MonoFloatToStereoPlanar", {48000, AUDIO_FORMAT_FLOAT, SPEAKERS_MONO},
	 {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO}, 440.0, 1.0},
	{"Mono16kS16ToStereo48k", {16000, AUDIO_FORMAT_16BIT, SPEAKERS_MONO},
	 {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO}, 300.0, 1.0},
	{"Surround51ToStereoInterleaved", {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_5POINT1},
	 {48000, AUDIO_FORMAT_FLOAT, SPEAKERS_STEREO}, 440.0, 1.0, true},
	{"Surround51ToStereoS16At44k", {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_5POINT1},
	 {44100, AUDIO_FORMAT_16BIT_PLANAR, SPEAKERS_STEREO}, 1000.0, surround_to_integer_stereo, true},
};

// GoogleTest finds this by argument type and prints the name of a failing case instead of its raw
// bytes.
void PrintTo(const conversion_case &c, std::ostream *os)
{
	*os << c.name;
}

class ResamplerConversion : public ::testing::TestWithParam<conversion_case> {};

TEST_P(ResamplerConversion, KeepsFrequencyAndLevel)
{
	const conversion_case &c = GetParam();
	const double amplitude = 0.5;
	const size_t in_frames = c.src.samples_per_sec; // one second
	channels_t input = sine_channels(get_audio_channels(c.src.speakers), c.freq, c.src.samples_per_sec,
					 amplitude, in_frames);
	// Silences everything but front left and right, so the centre and surround shares add nothing
	// and the level comes from the front channels alone. Without front_only the loop does not run.
	for (size_t ch = 2; c.front_only && ch < input.size(); ch++)
		input[ch].assign(in_frames, 0.0f);

	resampler_owner owner(audio_resampler_create(&c.dst, &c.src));
	ASSERT_NE(owner.rs, nullptr);
	const run_result result = run_resampler(owner.rs, input, c.src, c.dst, AUDIO_OUTPUT_FRAMES);

	// Output length follows the rate ratio, less what the filter still holds.
	const size_t made = result.output[0].size();
	// The integer division counts only the whole blocks that were fed: 47104 frames from 48 to 16
	// kHz give 15701.3.
	const double expected = (double)(in_frames / AUDIO_OUTPUT_FRAMES * AUDIO_OUTPUT_FRAMES) *
				c.dst.samples_per_sec / c.src.samples_per_sec;
	EXPECT_LE((double)made, expected + 1.0);
	// Up to 5 ms of output may still sit in the filter, 80 frames at 16 kHz. The upper bound
	// allows one frame for rounding.
	EXPECT_GE((double)made, expected - c.dst.samples_per_sec * 0.005);

	// Skip the filter's start-up and measure the steady part.
	const size_t from = c.dst.samples_per_sec / 20;
	const size_t to = made - c.dst.samples_per_sec / 100;
	for (size_t ch = 0; ch < result.output.size(); ch++) {
		SCOPED_TRACE("channel " + std::to_string(ch));
		EXPECT_NEAR(measured_frequency(result.output[ch], from, to, c.dst.samples_per_sec), c.freq,
			    c.freq * 0.002);
		// The tolerance is 2 % of the input amplitude, 0.01, also where the expected level is
		// lower, such as 0.5 x 0.414 = 0.207.
		EXPECT_NEAR(measured_amplitude(result.output[ch], from, to), amplitude * c.level, amplitude * 0.02);
	}
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Formats, ResamplerConversion, ::testing::ValuesIn(conversion_cases),
			 [](const ::testing::TestParamInfo<conversion_case> &info) { return info.param.name; });

// Mono reaches every speaker unchanged; the low-frequency channel only in 5.1.
TEST(Resampler, MonoUpmixFeedsEverySpeakerAtFullLevel)
{
	struct upmix_case {
		enum kiv_speaker_layout speakers;
		int lfe; // index of the low-frequency channel that stays silent, or -1
	};
	const upmix_case cases[] = {
		{SPEAKERS_STEREO, -1}, {SPEAKERS_2POINT1, 2}, {SPEAKERS_4POINT0, -1},
		{SPEAKERS_4POINT1, 3}, {SPEAKERS_5POINT1, -1}, {SPEAKERS_7POINT1, 3},
	};
	const audio_resample_format src = {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_MONO};
	// 4096 frames are exactly four blocks of 1024, so none are dropped and the output can be
	// compared frame by frame.
	const channels_t input = sine_channels(1, 440.0, 48000, 0.8, 4096);

	for (const upmix_case &c : cases) {
		SCOPED_TRACE("speakers " + std::to_string((int)c.speakers));
		const audio_resample_format dst = {48000, AUDIO_FORMAT_FLOAT_PLANAR, c.speakers};
		resampler_owner owner(audio_resampler_create(&dst, &src));
		ASSERT_NE(owner.rs, nullptr);
		const run_result result = run_resampler(owner.rs, input, src, dst, 1024);
		ASSERT_EQ(result.output.size(), get_audio_channels(c.speakers));
		for (size_t ch = 0; ch < result.output.size(); ch++) {
			ASSERT_EQ(result.output[ch].size(), input[0].size());
			for (size_t i = 0; i < input[0].size(); i++) {
				// With -1 no channel index matches and every channel must carry the sine, as in
				// 5.1, where the low-frequency channel is fed too.
				const float want = (int)ch == c.lfe ? 0.0f : input[0][i];
				ASSERT_NEAR(result.output[ch][i], want, 1e-6) << "channel " << ch << " frame " << i;
			}
		}
	}
}

TEST(Resampler, EqualRatesHaveNoDelayAndKeepTheFrameCount)
{
	const audio_resample_format src = {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_5POINT1};
	const audio_resample_format dst = {48000, AUDIO_FORMAT_16BIT, SPEAKERS_STEREO};
	resampler_owner owner(audio_resampler_create(&dst, &src));
	ASSERT_NE(owner.rs, nullptr);
	// Five blocks of 480 frames. Mixing 5.1 down and changing the sample format need no filter
	// across frames, so each block comes out whole and with a delay of exactly 0.
	const run_result result = run_resampler(owner.rs, sine_channels(6, 100.0, 48000, 0.5, 480 * 5), src, dst, 480);
	ASSERT_EQ(result.frames.size(), 5u);
	for (size_t i = 0; i < result.frames.size(); i++) {
		EXPECT_EQ(result.frames[i], 480u);
		EXPECT_EQ(result.delays[i], 0u);
	}
}

// While the filter fills, the first blocks come out short and the delay in ns says by how
// much; the delay stays below a couple of milliseconds and the total catches up.
TEST(Resampler, RateChangeReportsItsDelay)
{
	const audio_resample_format src = {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO};
	const audio_resample_format dst = {44100, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO};
	resampler_owner owner(audio_resampler_create(&dst, &src));
	ASSERT_NE(owner.rs, nullptr);
	const run_result result = run_resampler(owner.rs, sine_channels(2, 440.0, 48000, 0.5, 1024 * 50), src, dst, 1024);

	EXPECT_LT(result.frames[0], 940u); // 1024 * 44100 / 48000 = 940.8
	EXPECT_LT(result.delays[0], 2000000u);
	// From the second block on the filter is filled: the delay stays above zero, and each block is
	// within a few frames of 940.8.
	for (size_t i = 1; i < result.delays.size(); i++) {
		SCOPED_TRACE("block " + std::to_string(i));
		EXPECT_GT(result.delays[i], 0u);
		EXPECT_LT(result.delays[i], 2000000u);
		EXPECT_GE(result.frames[i], 935u);
		EXPECT_LE(result.frames[i], 946u);
	}

	// Frames made plus the frames the reported delay stands for equal the proportional count.
	uint64_t made = 0;
	for (uint32_t f : result.frames)
		made += f;
	// The 51200 input frames last 1066666667 ns, which is 47040 frames at 44.1 kHz.
	const double in_ns = 1024.0 * 50 * 1e9 / 48000.0;
	uint8_t *out[MAX_AV_PLANES] = {};
	uint32_t out_frames = 0;
	uint64_t delay = 0;
	// The call below passes 0 frames, only to read the delay that remains. Its pointers are still
	// valid, and any frames it releases are counted with the others.
	const float silence[1] = {0.0f};
	const uint8_t *in[MAX_AV_PLANES] = {(const uint8_t *)silence, (const uint8_t *)silence};
	ASSERT_TRUE(audio_resampler_resample(owner.rs, out, &out_frames, &delay, in, 0));
	const double out_ns = (double)(made + out_frames) * 1e9 / 44100.0;
	// Allows two output frames, about 45 microseconds, for rounding.
	EXPECT_NEAR(out_ns + (double)delay, in_ns, 1e9 / 44100.0 * 2);
}

// The ratio steered by a compensation: the extra frames come out, spread smoothly (the sine
// keeps its slope and its pitch moves by the correction only), and a resampler not made
// adjustable refuses it.
TEST(Resampler, CompensationAddsFramesWithoutASplice)
{
	const audio_resample_format src = {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO};
	const audio_resample_format dst = {48000, AUDIO_FORMAT_FLOAT, SPEAKERS_STEREO};
	{
		resampler_owner plain(audio_resampler_create(&dst, &src));
		ASSERT_NE(plain.rs, nullptr);
		// The rates are equal and the resampler was not created as adjustable, so even a tiny
		// correction must be refused.
		EXPECT_FALSE(audio_resampler_set_compensation(plain.rs, 0.001));
	}

	const double freq = 997.0;
	const double amplitude = 0.5;
	for (const double correction : {0.004, -0.004, 0.0}) {
		SCOPED_TRACE("correction " + std::to_string(correction));
		resampler_owner owner(audio_resampler_create_adjustable(&dst, &src));
		ASSERT_NE(owner.rs, nullptr);
		// Three seconds: one to settle without a correction, two with it.
		const channels_t input = sine_channels(2, freq, 48000, amplitude, 480 * 300);
		// 48000 frames are exactly 100 blocks of 480, so the second run goes on at the very next
		// frame and the sine has no gap at the switch.
		const run_result warm = run_resampler(owner.rs, {{input[0].begin(), input[0].begin() + 48000},
								 {input[1].begin(), input[1].begin() + 48000}},
						      src, dst, 480);
		ASSERT_TRUE(audio_resampler_set_compensation(owner.rs, correction));
		const run_result steered = run_resampler(owner.rs, {{input[0].begin() + 48000, input[0].end()},
								    {input[1].begin() + 48000, input[1].end()}},
							 src, dst, 480);
		uint64_t made = 0;
		for (uint32_t f : steered.frames)
			made += f;
		// Two seconds are 96000 frames, so 0.004 must give about 96384, -0.004 about 95616 and 0
		// the plain count.
		EXPECT_NEAR((double)made, 96000.0 * (1.0 + correction), 4.0);

		// Both parts are joined so that the slope check also covers the moment the correction
		// starts.
		std::vector<float> left = warm.output[0];
		left.insert(left.end(), steered.output[0].begin(), steered.output[0].end());
		// A sine changes by at most 2 x pi x freq x amplitude / rate per frame, here 0.0653; 5 %
		// more gives 0.0685. A dropped frame near a zero crossing would show as a step of about
		// twice the slope.
		const double slope_bound = 2.0 * 3.14159265358979 * freq * amplitude / 48000.0 * 1.05;
		double steepest = 0.0;
		// Starts at frame 100, past the beginning of the stream.
		for (size_t i = 100; i + 1 < left.size(); i++)
			steepest = fmax(steepest, fabs((double)left[i + 1] - left[i]));
		EXPECT_LE(steepest, slope_bound);
		const size_t from = warm.output[0].size() + 4800;
		// The same sine spread over more frames sounds lower: 997 / 1.004 = 993.0 Hz. The
		// tolerance of 0.5 Hz is small enough to tell that from no correction. The first 4800
		// frames after the switch are skipped.
		EXPECT_NEAR(measured_frequency(left, from, from + 48000, 48000), freq / (1.0 + correction), 0.5);
	}
}

TEST(Resampler, RefusesWhatItCannotConvert)
{
	audio_resampler_destroy(nullptr);

	const audio_resample_format good = {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO};
	// Each entry has one bad field, and the loop tries it as destination and as source, since
	// either side alone must be enough for a refusal.
	const audio_resample_format bad_cases[] = {
		{48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_UNKNOWN},
		{48000, AUDIO_FORMAT_FLOAT_PLANAR, (enum kiv_speaker_layout)7},
		{0, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO},
	};
	for (const audio_resample_format &bad : bad_cases) {
		SCOPED_TRACE("speakers " + std::to_string((int)bad.speakers) + " rate " +
			     std::to_string(bad.samples_per_sec));
		EXPECT_EQ(audio_resampler_create(&bad, &good), nullptr);
		EXPECT_EQ(audio_resampler_create(&good, &bad), nullptr);
	}
	EXPECT_EQ(audio_resampler_create(nullptr, &good), nullptr);
	EXPECT_EQ(audio_resampler_create(&good, nullptr), nullptr);

	uint8_t *out[MAX_AV_PLANES] = {};
	uint32_t frames = 0;
	uint64_t delay = 0;
	const uint8_t *in[MAX_AV_PLANES] = {};
	EXPECT_FALSE(audio_resampler_resample(nullptr, out, &frames, &delay, in, 16));
}

// An output buffer that cannot be allocated fails the block instead of converting into
// nothing; the resampler keeps working for blocks it can hold.
TEST(Resampler, OutputAllocationFailureFailsTheBlock)
{
	// The rates are equal, so once a block succeeds its frame count must match the input exactly.
	const audio_resample_format src = {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO};
	const audio_resample_format dst = {48000, AUDIO_FORMAT_FLOAT, SPEAKERS_7POINT1};
	resampler_owner owner(audio_resampler_create(&dst, &src));
	ASSERT_NE(owner.rs, nullptr);

	std::vector<float> left(1024, 0.25f), right(1024, -0.25f);
	const uint8_t *in[MAX_AV_PLANES] = {(const uint8_t *)left.data(), (const uint8_t *)right.data()};
	uint8_t *out[MAX_AV_PLANES] = {};
	uint32_t frames = 0;
	uint64_t delay = 0;

	// 8 channels of 300 million float frames is more than one allocation may hold; the
	// input is never read.
	EXPECT_FALSE(audio_resampler_resample(owner.rs, out, &frames, &delay, in, 300000000u));

	// The same resampler is used again, so the failed block must not have left it with a missing
	// buffer or a wrong size.
	ASSERT_TRUE(audio_resampler_resample(owner.rs, out, &frames, &delay, in, 1024));
	EXPECT_EQ(frames, 1024u);
	ASSERT_NE(out[0], nullptr);
	const float *interleaved = (const float *)out[0];
	// Front left and front right come first in each interleaved 7.1 frame and take the stereo
	// channels unchanged.
	EXPECT_FLOAT_EQ(interleaved[0], 0.25f);
	EXPECT_FLOAT_EQ(interleaved[1], -0.25f);
}

TEST(Resampler, FreesEverythingItAllocates)
{
	const long before = bnum_allocs();
	// Rate, sample format and layout all differ, so every kind of conversion is in use when the
	// memory is counted.
	const audio_resample_format src = {44100, AUDIO_FORMAT_16BIT, SPEAKERS_MONO};
	const audio_resample_format dst = {48000, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_5POINT1};
	// Held directly and not by a resampler_owner, because it has to be destroyed before the count
	// is compared.
	audio_resampler_t *rs = audio_resampler_create(&dst, &src);
	ASSERT_NE(rs, nullptr);
	const run_result result = run_resampler(rs, sine_channels(1, 440.0, 44100, 0.5, 4410), src, dst, 441);
	// Some output must have been made, or the test would not cover the output buffers.
	EXPECT_FALSE(result.output[0].empty());
	audio_resampler_destroy(rs);
	EXPECT_EQ(bnum_allocs(), before);
}

} // namespace
