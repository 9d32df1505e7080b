// The audio filters' signal processing, driven directly on planar blocks at 48 and
// 44.1 kHz: steady levels are measured on square waves (equal peak and RMS, no ripple)
// after the detectors have settled.

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "audio-dsp.h"
#include "audio-signals.h"
#include "foundation/bmem.h"
#include "media/audio-io.h"

using namespace audio_test;

namespace {

// Runs blocks of a signal through process for seconds and returns the output's gain in dB
// over the last block, measured against the input.
double settled_gain_db(const std::function<void(kiv_audio_data *)> &process, uint32_t rate, size_t channels,
		       float amplitude, double seconds = 1.0)
{
	const uint32_t frames = 1024;
	const uint64_t blocks = (uint64_t)(seconds * rate / frames) + 1;
	double in_rms = 0.0, out_rms = 0.0;
	for (uint64_t b = 0; b < blocks; b++) {
		block blk(channels, frames);
		for (size_t c = 0; c < channels; c++)
			fill_square(blk[c], frames, amplitude, b * frames);
		in_rms = rms(blk[0], frames);
		process(&blk.data);
		out_rms = rms(blk[0], frames);
	}
	return db_ratio(out_rms, in_rms);
}

/* ------------------------------------------------------------------------- */
/* Decibels, gain, polarity */

TEST(Decibels, ConversionsAndNonFiniteValues)
{
	EXPECT_FLOAT_EQ(db_to_mul(0.0f), 1.0f);
	EXPECT_NEAR(db_to_mul(-6.0f), 0.501187f, 1e-6f);
	EXPECT_NEAR(db_to_mul(20.0f), 10.0f, 1e-5f);
	for (float bad : {INFINITY, -INFINITY, NAN})
		EXPECT_EQ(db_to_mul(bad), 0.0f) << bad;
	EXPECT_EQ(mul_to_db(0.0f), -INFINITY);
	EXPECT_NEAR(mul_to_db(0.501187f), -6.0f, 1e-4f);
}

TEST(GainAndPolarity, GainSkipsNullPlanesPolarityStopsAtTheFirst)
{
	block blk(3, 4);
	for (size_t c = 0; c < 3; c++)
		for (int i = 0; i < 4; i++)
			blk[c][i] = (float)(i + 1);
	blk.data.data[1] = nullptr;

	gain_process(&blk.data, 3, db_to_mul(-6.0f));
	EXPECT_NEAR(blk[0][3], 4.0f * 0.501187f, 1e-5f);
	EXPECT_EQ(blk[1][3], 4.0f); // null plane: untouched
	EXPECT_NEAR(blk[2][3], 4.0f * 0.501187f, 1e-5f);

	polarity_invert(&blk.data);
	EXPECT_NEAR(blk[0][0], -0.501187f, 1e-5f);
	EXPECT_NEAR(blk[2][0], 0.501187f, 1e-5f); // after the null plane: not reached

	block empty(2, 0);
	gain_process(&empty.data, 2, 0.0f);
	polarity_invert(&empty.data);
}

TEST(GainAndPolarity, NonFiniteGainSilences)
{
	block blk(2, 8);
	fill_square(blk[0], 8, 0.5f, 0);
	fill_square(blk[1], 8, 0.5f, 0);
	gain_process(&blk.data, 2, db_to_mul(NAN));
	EXPECT_EQ(rms(blk[0], 8) + rms(blk[1], 8), 0.0);
}

/* ------------------------------------------------------------------------- */
/* Equaliser */

struct eq_rate_case {
	uint32_t rate;
	float lf;
	float hf;
	double low_50hz_db; // the 50 Hz level with the low band at -20 dB
};

void PrintTo(const eq_rate_case &c, std::ostream *os)
{
	*os << c.rate;
}

class Equaliser : public ::testing::TestWithParam<eq_rate_case> {};

TEST_P(Equaliser, CoefficientsAndFlatResponseIsAThreeSampleDelay)
{
	const eq_rate_case &c = GetParam();
	eq_state eq;
	eq_init(&eq, c.rate, 2);
	eq_set_gains(&eq, 0.0f, 0.0f, 0.0f);
	EXPECT_NEAR(eq.lf, c.lf, 1e-6f);
	EXPECT_NEAR(eq.hf, c.hf, 1e-6f);

	white_noise noise;
	std::vector<float> in;
	for (int b = 0; b < 4; b++) {
		block blk(2, 480);
		for (int i = 0; i < 480; i++) {
			blk[0][i] = noise.next(0.9f);
			blk[1][i] = -blk[0][i];
			in.push_back(blk[0][i]);
		}
		eq_process(&eq, &blk.data);
		for (int i = 0; i < 480; i++) {
			const size_t n = (size_t)b * 480 + i;
			const float expected = n >= 3 ? in[n - 3] : 0.0f;
			ASSERT_NEAR(blk[0][i], expected, 1e-6f) << "sample " << n;
			ASSERT_NEAR(blk[1][i], -expected, 1e-6f) << "sample " << n;
		}
	}
}

TEST_P(Equaliser, LowCutLowersBassAndLeavesTrebleAlone)
{
	const eq_rate_case &c = GetParam();
	struct probe {
		double hz;
		double expected_db;
	};
	for (const probe p : {probe{50.0, c.low_50hz_db}, probe{15000.0, 0.0}}) {
		eq_state eq;
		eq_init(&eq, c.rate, 1);
		eq_set_gains(&eq, -20.0f, 0.0f, 0.0f);
		// Summed over about 85 periods of 50 Hz once the filters have settled.
		double in_sum = 0.0, out_sum = 0.0;
		for (uint64_t b = 0; b < 100; b++) {
			block blk(1, 1024);
			fill_sine(blk[0], 1024, p.hz, c.rate, 0.5f, b * 1024);
			const double in = rms(blk[0], 1024);
			eq_process(&eq, &blk.data);
			if (b >= 20) {
				in_sum += in * in;
				out_sum += rms(blk[0], 1024) * rms(blk[0], 1024);
			}
		}
		EXPECT_NEAR(db_ratio(sqrt(out_sum), sqrt(in_sum)), p.expected_db, 0.1) << p.hz << " Hz";
	}
}

TEST_P(Equaliser, NullPlaneBelowChannelsIsSkipped)
{
	eq_state eq;
	eq_init(&eq, GetParam().rate, 2);
	eq_set_gains(&eq, 0.0f, 0.0f, 0.0f);
	block blk(2, 16);
	fill_square(blk[0], 16, 0.5f, 0, 4);
	blk.data.data[1] = nullptr;
	eq_process(&eq, &blk.data);
	EXPECT_NEAR(blk[0][3], 0.5f, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(Rates, Equaliser,
			 ::testing::Values(eq_rate_case{48000, 0.1046719f, 0.6428789f, -13.2},
					   eq_rate_case{44100, 0.1139190f, 0.6974112f, -13.3}),
			 [](const ::testing::TestParamInfo<eq_rate_case> &info) {
				 return std::to_string(info.param.rate);
			 });

/* ------------------------------------------------------------------------- */
/* Compressor and limiter */

class Compressor : public ::testing::TestWithParam<uint32_t> {
protected:
	void SetUp() override { ASSERT_TRUE(compressor_init(&c)); }
	void TearDown() override { compressor_free(&c); }
	double run(float amplitude, bool sidechain = false)
	{
		return settled_gain_db([&](kiv_audio_data *b) { compressor_process(&c, b, sidechain); }, GetParam(), 2,
				       amplitude);
	}
	compressor_dsp c;
};

TEST_P(Compressor, StaticCurveAboveAtAndBelowTheThreshold)
{
	const struct {
		float ratio;
		double level_db;
		double expected_gain_db;
	} cases[] = {
		{10.0f, -8.0, -9.0}, // 10 dB over at 10:1
		{10.0f, -18.0, 0.0}, // at the threshold
		{10.0f, -30.0, 0.0}, // below
		{1.0f, -3.0, 0.0},   // ratio 1: no change at any level
		{4.0f, -6.0, -9.0},  // 12 dB over at 4:1
	};
	for (const auto &k : cases) {
		compressor_free(&c);
		ASSERT_TRUE(compressor_init(&c));
		compressor_configure(&c, GetParam(), 2, k.ratio, -18.0f, 6.0f, 60.0f, 0.0f);
		EXPECT_NEAR(run(amplitude_of_db(k.level_db)), k.expected_gain_db, 0.02)
			<< "ratio " << k.ratio << " level " << k.level_db;
	}
}

TEST_P(Compressor, SilenceGivesUnityGainAndOutputGainApplies)
{
	compressor_configure(&c, GetParam(), 2, 1.0f, -18.0f, 6.0f, 60.0f, 6.0f);
	block blk(2, 256);
	compressor_process(&c, &blk.data, false);
	EXPECT_EQ(rms(blk[0], 256), 0.0);
	EXPECT_NEAR(run(amplitude_of_db(-30.0)), 6.0, 0.02);
}

// The sidechain's level drives the gain: a loud sidechain compresses a quiet main signal;
// a muted one feeds silence, so nothing is compressed.
TEST_P(Compressor, SidechainDrivesTheGainMutedSidechainDoesNot)
{
	for (bool muted : {false, true}) {
		compressor_free(&c);
		ASSERT_TRUE(compressor_init(&c));
		compressor_configure(&c, GetParam(), 2, 10.0f, -18.0f, 6.0f, 60.0f, 0.0f);
		double gain = 0.0;
		for (uint64_t b = 0; b < 50; b++) {
			block side(2, 1024);
			fill_square(side[0], 1024, amplitude_of_db(-8.0), b * 1024);
			fill_square(side[1], 1024, amplitude_of_db(-8.0), b * 1024);
			audio_data ad = {};
			ad.data[0] = side.data.data[0];
			ad.data[1] = side.data.data[1];
			ad.frames = 1024;
			compressor_sidechain_push(&c, &ad, muted);

			block main(2, 1024);
			fill_square(main[0], 1024, amplitude_of_db(-40.0), b * 1024);
			const double in = rms(main[0], 1024);
			compressor_process(&c, &main.data, true);
			gain = db_ratio(rms(main[0], 1024), in);
		}
		EXPECT_NEAR(gain, muted ? 0.0 : -9.0, 0.02) << (muted ? "muted" : "live");
	}
}

// A sidechain that delivers less than the filter consumes counts as silence for those
// blocks, and a backlog is trimmed so that it stays bounded.
TEST_P(Compressor, SidechainUnderrunIsSilentAndBacklogIsBounded)
{
	compressor_configure(&c, GetParam(), 1, 10.0f, -18.0f, 6.0f, 60.0f, 0.0f);
	block main(1, 1024);
	fill_square(main[0], 1024, amplitude_of_db(-8.0), 0);
	compressor_process(&c, &main.data, true); // nothing queued: silent sidechain
	EXPECT_NEAR(fabsf(main[0][1000]), amplitude_of_db(-8.0), 1e-6f);

	block side(1, 1024);
	audio_data ad = {};
	ad.data[0] = side.data.data[0];
	ad.frames = 1024;
	for (int i = 0; i < 100; i++)
		compressor_sidechain_push(&c, &ad, false);
	EXPECT_LE(c.sidechain_data[0].size, 3u * 1024 * sizeof(float));
}

TEST_P(Compressor, LimiterHoldsASquareAtTheThreshold)
{
	limiter_configure(&c, GetParam(), 2, -6.0f, 60.0f);
	block blk(2, 4800);
	fill_square(blk[0], 4800, 1.0f, 0);
	fill_square(blk[1], 4800, -1.0f, 0);
	compressor_process(&c, &blk.data, false);
	for (uint32_t i = 4; i < 4800; i++) {
		ASSERT_NEAR(fabsf(blk[0][i]), 0.501f, 0.001f) << i;
		ASSERT_NEAR(fabsf(blk[1][i]), 0.501f, 0.001f) << i;
	}
	EXPECT_NEAR(run(amplitude_of_db(-12.0)), 0.0, 0.01); // under the threshold: unchanged
}

INSTANTIATE_TEST_SUITE_P(Rates, Compressor, ::testing::Values(48000u, 44100u));

/* ------------------------------------------------------------------------- */
/* Expander and upward compressor */

class Expander : public ::testing::TestWithParam<uint32_t> {
protected:
	void TearDown() override { expander_free(&e); }
	double run(float amplitude)
	{
		return settled_gain_db([&](kiv_audio_data *b) { expander_process(&e, b); }, GetParam(), 2, amplitude,
				       2.0);
	}
	expander_dsp e = {};
};

TEST_P(Expander, DownwardGainAndFloor)
{
	const struct {
		float ratio;
		double level_db;
		double expected_gain_db;
	} cases[] = {
		{2.0f, -50.0, -10.0},  // 10 dB under at 2:1
		{2.0f, -30.0, 0.0},    // above the threshold
		{20.0f, -50.0, -60.0}, // -190 dB wanted, floored at -60
	};
	for (const auto &k : cases) {
		expander_free(&e);
		expander_configure(&e, GetParam(), 2, k.ratio, -40.0f, 10.0f, 50.0f, 0.0f, 0.0f);
		EXPECT_NEAR(run(amplitude_of_db(k.level_db)), k.expected_gain_db, 0.05)
			<< "ratio " << k.ratio << " level " << k.level_db;
	}
}

TEST_P(Expander, UpwardCompressorKneeAndNoBoostForNearSilence)
{
	const struct {
		double level_db;
		double expected_gain_db;
	} cases[] = {{-40.0, 10.0}, {-20.0, 0.625}, {-70.0, 0.0}, {-10.0, 0.0}};
	for (const auto &k : cases) {
		expander_free(&e);
		e.is_upwcomp = true;
		expander_configure(&e, GetParam(), 2, 0.5f, -20.0f, 10.0f, 50.0f, 0.0f, 10.0f);
		EXPECT_NEAR(run(amplitude_of_db(k.level_db)), k.expected_gain_db, 0.05) << "level " << k.level_db;
	}
}

TEST_P(Expander, PeakDetectorAndNullPlane)
{
	expander_configure(&e, GetParam(), 2, 2.0f, -40.0f, 10.0f, 50.0f, 0.0f, 0.0f);
	e.detector = EXPANDER_DETECTOR_PEAK;
	EXPECT_NEAR(run(amplitude_of_db(-50.0)), -10.0, 0.05);

	block blk(2, 64);
	fill_square(blk[0], 64, 0.5f, 0);
	blk.data.data[1] = nullptr;
	expander_process(&e, &blk.data);
}

INSTANTIATE_TEST_SUITE_P(Rates, Expander, ::testing::Values(48000u, 44100u));

/* ------------------------------------------------------------------------- */
/* Dynamics against their laws computed sample by sample with powf and log10f */

// The decibel law in its plain form, one C library call per conversion.
float law_db_to_mul(float db)
{
	return isfinite(db) ? powf(10.0f, db / 20.0f) : 0.0f;
}

float law_mul_to_db(float mul)
{
	return mul == 0.0f ? -INFINITY : 20.0f * log10f(mul);
}

// The compressor's (and limiter's) per-frame law, on the coefficients the filter derived.
struct compressor_law {
	const compressor_dsp &c;
	float envelope = 0.0f;

	void process(std::vector<std::vector<float>> &planes, size_t offset, size_t n)
	{
		std::vector<float> env_buf(n, 0.0f);
		for (auto &x : planes) {
			float env = envelope;
			for (size_t j = 0; j < n; j++) {
				const float in = fabsf(x[offset + j]);
				env = (env - in) * (env < in ? c.attack_gain : c.release_gain) + in;
				env_buf[j] = fmaxf(env_buf[j], env);
			}
		}
		envelope = env_buf[n - 1];
		for (size_t j = 0; j < n; j++) {
			const float gain_db = fminf(0.0f, c.slope * (c.threshold - law_mul_to_db(env_buf[j])));
			const float gain = law_db_to_mul(gain_db) * c.output_gain;
			for (auto &x : planes)
				x[offset + j] *= gain;
		}
	}
};

// The expander's and upward compressor's per-frame law.
struct expander_law {
	const expander_dsp &e;
	float runave[2] = {0.0f, 0.0f};
	float gain_db[2] = {0.0f, 0.0f};

	float target(float env_db) const
	{
		float diff = e.threshold - env_db;
		if (!e.is_upwcomp)
			return diff > 0.0f ? fmaxf(e.slope * diff, -60.0f) : 0.0f;
		if (env_db <= (e.threshold - 60.0f) / 2.0f)
			diff = fmaxf(env_db + 60.0f, 0.0f);
		const float k = e.knee / 2.0f;
		float t = env_db <= e.threshold - k ? e.slope * diff : 0.0f;
		if (env_db > e.threshold - k && env_db < e.threshold + k)
			t = e.slope * (k + diff) * (k + diff) / (2.0f * e.knee);
		return t;
	}

	void process(std::vector<std::vector<float>> &planes, size_t offset, size_t n)
	{
		const float rms_coef = exp2f(-100.0f / (float)e.sample_rate);
		for (size_t c = 0; c < planes.size(); c++) {
			float *x = planes[c].data() + offset;
			float g = gain_db[c];
			for (size_t j = 0; j < n; j++) {
				float level;
				if (e.detector == EXPANDER_DETECTOR_RMS) {
					runave[c] = rms_coef * runave[c] + (1.0f - rms_coef) * x[j] * x[j];
					level = sqrtf(fmaxf(runave[c], 0.0f));
				} else {
					level = fabsf(x[j]);
				}
				const float t = target(law_mul_to_db(level));
				const float prev = e.is_upwcomp ? fmaxf(g, 0.0f) : g;
				const float a = t > prev ? e.attack_gain : e.release_gain;
				g = t * (1.0f - a) + prev * a;
				x[j] *= law_db_to_mul(e.is_upwcomp ? g : fminf(0.0f, g)) * e.output_gain;
			}
			gain_db[c] = g;
		}
	}
};

// Stereo test audio sweeping the level from -100 dB to +6 dB and back in 2 dB steps of
// 1500 frames, with stretches of exact silence and of denormal samples between.
std::vector<std::vector<float>> level_sweep()
{
	std::vector<std::vector<float>> planes(2);
	white_noise noise;
	auto stretch = [&](double db, size_t frames) {
		const float a = amplitude_of_db(db);
		for (size_t i = 0; i < frames; i++) {
			const float tone = (float)sin(2.0 * pi * 440.0 * (double)planes[0].size() / 48000.0);
			planes[0].push_back(a * (0.7f * tone + 0.3f * noise.next(1.0f)));
			planes[1].push_back(a * noise.next(1.0f));
		}
	};
	for (double db = -100.0; db <= 6.0; db += 2.0)
		stretch(db, 1500);
	stretch(-INFINITY, 3000);
	for (double db = 6.0; db >= -100.0; db -= 2.0)
		stretch(db, 1500);
	for (size_t i = 0; i < 2000; i++) {
		planes[0].push_back(1e-41f);
		planes[1].push_back(-3e-39f);
	}
	stretch(-20.0, 3000);
	return planes;
}

// Runs the sweep through the filter in blocks of uneven sizes and through its law in the
// same blocks, and returns the largest difference between the two outputs in dB; a sample
// that is 0 in one output must be 0 in the other.
template<typename Law> double largest_difference_db(const std::function<void(kiv_audio_data *)> &filter, Law &law)
{
	std::vector<std::vector<float>> expected = level_sweep();
	std::vector<std::vector<float>> actual = expected;
	const size_t sizes[] = {1024, 1021, 7, 480, 1, 1024, 333};
	double worst = 0.0;
	size_t offset = 0;
	for (size_t b = 0; offset < expected[0].size(); b++) {
		const size_t n = std::min(sizes[b % std::size(sizes)], expected[0].size() - offset);
		kiv_audio_data data = {};
		for (size_t c = 0; c < 2; c++)
			data.data[c] = reinterpret_cast<uint8_t *>(actual[c].data() + offset);
		data.frames = (uint32_t)n;
		filter(&data);
		law.process(expected, offset, n);
		for (size_t c = 0; c < 2; c++) {
			for (size_t j = offset; j < offset + n; j++) {
				const float want = expected[c][j], got = actual[c][j];
				if (want == 0.0f || got == 0.0f) {
					EXPECT_EQ(got, want) << "channel " << c << " frame " << j;
					continue;
				}
				worst = std::max(worst, fabs(db_ratio(fabs(got), fabs(want))));
			}
		}
		offset += n;
	}
	return worst;
}

TEST(DynamicsLaw, CompressorAndLimiterWithinAHundredthOfADecibel)
{
	const struct {
		const char *name;
		float ratio, threshold, attack_ms, release_ms, output_gain_db;
		bool limiter;
	} cases[] = {
		{"default", 10.0f, -18.0f, 6.0f, 60.0f, 0.0f, false},
		{"gentle with make-up gain", 2.0f, -40.0f, 1.0f, 1000.0f, 12.0f, false},
		{"ratio 1", 1.0f, -18.0f, 6.0f, 60.0f, -6.0f, false},
		{"limiter", 0.0f, -6.0f, 0.0f, 60.0f, 0.0f, true},
	};
	for (const auto &k : cases) {
		compressor_dsp c;
		ASSERT_TRUE(compressor_init(&c));
		if (k.limiter)
			limiter_configure(&c, 48000, 2, k.threshold, k.release_ms);
		else
			compressor_configure(&c, 48000, 2, k.ratio, k.threshold, k.attack_ms, k.release_ms,
					     k.output_gain_db);
		compressor_law law{c};
		EXPECT_LE(largest_difference_db([&](kiv_audio_data *b) { compressor_process(&c, b, false); }, law), 0.01)
			<< k.name;
		compressor_free(&c);
	}
}

TEST(DynamicsLaw, ExpanderAndUpwardCompressorWithinAHundredthOfADecibel)
{
	const struct {
		const char *name;
		bool upward;
		expander_detector detector;
		float ratio, threshold, attack_ms, release_ms, output_gain_db, knee;
	} cases[] = {
		{"expander, RMS", false, EXPANDER_DETECTOR_RMS, 2.0f, -40.0f, 10.0f, 50.0f, 0.0f, 0.0f},
		{"gate preset, peak", false, EXPANDER_DETECTOR_PEAK, 10.0f, -40.0f, 10.0f, 125.0f, 3.0f, 0.0f},
		{"upward, RMS", true, EXPANDER_DETECTOR_RMS, 0.5f, -20.0f, 10.0f, 50.0f, 0.0f, 10.0f},
		{"upward, peak, no knee", true, EXPANDER_DETECTOR_PEAK, 0.2f, -30.0f, 1.0f, 200.0f, -3.0f, 0.0f},
	};
	for (const auto &k : cases) {
		expander_dsp e = {};
		e.is_upwcomp = k.upward;
		expander_configure(&e, 48000, 2, k.ratio, k.threshold, k.attack_ms, k.release_ms, k.output_gain_db,
				   k.knee);
		e.detector = k.detector;
		expander_law law{e};
		EXPECT_LE(largest_difference_db([&](kiv_audio_data *b) { expander_process(&e, b); }, law), 0.01)
			<< k.name;
		expander_free(&e);
	}
}

/* ------------------------------------------------------------------------- */
/* Noise gate */

// The gain the gate applied to each sample of a run: loud samples, then quiet ones below
// both thresholds (but not zero, so the gain stays visible).
std::vector<float> gate_gains(noise_gate_dsp *g, uint32_t loud, uint32_t quiet, size_t channels = 2)
{
	std::vector<float> gains;
	const float loud_a = 0.5f, quiet_a = 0.001f;
	for (uint32_t done = 0; done < loud + quiet;) {
		const uint32_t n = std::min<uint32_t>(1024, loud + quiet - done);
		block blk(channels, n);
		std::vector<float> in(n);
		for (uint32_t i = 0; i < n; i++)
			in[i] = done + i < loud ? loud_a : quiet_a;
		for (size_t c = 0; c < channels; c++)
			memcpy(blk[c], in.data(), n * sizeof(float));
		noise_gate_process(g, &blk.data);
		for (uint32_t i = 0; i < n; i++)
			gains.push_back(blk[0][i] / in[i]);
		done += n;
	}
	return gains;
}

class NoiseGateRates : public ::testing::TestWithParam<uint32_t> {};

// With the defaults: 25 ms to open (1200 samples at 48 kHz), 200 ms of hold, 150 ms to
// close (7200 samples at 48 kHz).
TEST_P(NoiseGateRates, OpensOnTheSecondLoudSampleAndRampsAsConfigured)
{
	const uint32_t rate = GetParam();
	noise_gate_dsp g;
	noise_gate_configure(&g, rate, 2, -26.0f, -32.0f, 25.0f, 200.0f, 150.0f);
	const uint32_t loud = rate, quiet = rate;
	const std::vector<float> gains = gate_gains(&g, loud, quiet);

	EXPECT_EQ(gains[0], 0.0f);
	EXPECT_NEAR(gains[1], 1.0f / (0.025f * rate), 1e-6f);
	size_t opening = 0;
	while (opening + 1 < loud && gains[opening + 1] < 1.0f)
		opening++;
	EXPECT_NEAR((double)opening, 0.025 * rate, 2.0);

	// After the loud part: fully open while the tracker falls and the hold runs, then a
	// linear fade.
	size_t i = loud;
	while (i < gains.size() && gains[i] == 1.0f)
		i++;
	EXPECT_GE(i - loud, (size_t)(0.2 * rate));
	const size_t fade_start = i;
	while (i < gains.size() && gains[i] > 0.0f)
		i++;
	EXPECT_NEAR((double)(i - fade_start), 0.15 * rate, 2.0);
	for (; i < gains.size(); i++)
		ASSERT_EQ(gains[i], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Rates, NoiseGateRates, ::testing::Values(48000u, 44100u));

// An open threshold at or below the close one must not hold the gate open for ever: the
// tracker still falls and the gate closes once the signal goes quiet.
TEST(NoiseGate, OpenAtOrBelowCloseStillCloses)
{
	for (float open_db : {-40.0f, -30.0f}) {
		noise_gate_dsp g;
		noise_gate_configure(&g, 48000, 1, open_db, -30.0f, 0.0f, 0.0f, 0.0f);
		EXPECT_GT(g.decay_rate, 0.0f);
		const std::vector<float> gains = gate_gains(&g, 4800, 48000, 1);
		EXPECT_EQ(gains[100], 1.0f) << open_db;
		EXPECT_EQ(gains.back(), 0.0f) << open_db;
	}
}

TEST(NoiseGate, NullPlaneBelowChannelsIsSkipped)
{
	noise_gate_dsp g;
	noise_gate_configure(&g, 44100, 2, -26.0f, -32.0f, 0.0f, 200.0f, 150.0f);
	block blk(2, 64);
	fill_square(blk[0], 64, 0.5f, 0);
	blk.data.data[1] = nullptr;
	noise_gate_process(&g, &blk.data);
	EXPECT_EQ(blk[0][10], 0.5f); // open with an attack of 0 ms
}

} // namespace
