// Fader curves between dB, deflection and multiplier, and the meters' peak measurements.

#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "media/volume-curves.h"

namespace {

// Runs the fader curves, the dB conversions and the meter functions on inputs whose results can be
// worked out by hand. The curve tests go through one table that pairs each curve's two directions,
// so a row added there is picked up by the round-trip loop, while the reference points select rows
// by index. The meter tests also check the four-sample history that a caller passes from one block
// to the next.
struct curve {
	const char *name;
	float (*db_to_def)(float);
	float (*def_to_db)(float);
};

const curve curves[] = {
	{"cubic", fader_cubic_db_to_def, fader_cubic_def_to_db},
	{"iec", fader_iec_db_to_def, fader_iec_def_to_db},
	{"log", fader_log_db_to_def, fader_log_def_to_db},
};

} // namespace

TEST(FaderCurves, ReferencePoints)
{
	// The type is an index into curves: 0 cubic, 1 iec, 2 log. Reordering that table would test
	// these points against the wrong curve.
	const struct {
		int type;
		float db;
		float def;
	} points[] = {
		{0, 0.0f, 1.0f},	   {0, -INFINITY, 0.0f},    {0, -18.0618f, 0.5f}, // 0.5^3 = 0.125
		{1, 0.0f, 1.0f},	   {1, -INFINITY, 0.0f},    {1, -9.0f, 0.75f},
		{1, -20.0f, 0.5f},	   {1, -30.0f, 0.3f},	    {1, -40.0f, 0.15f},
		{1, -50.0f, 0.075f},	   {1, -60.0f, 0.025f},     {2, 0.0f, 1.0f},
		{2, -96.0f, 0.0f},
	};
	for (const auto &p : points) {
		const curve &c = curves[p.type];
		EXPECT_NEAR(p.def, c.db_to_def(p.db), 1e-4) << c.name << " " << p.db << " dB";
		const float back = c.def_to_db(p.def);
		// Silence has no finite level to compare, so the way back from deflection 0 may give minus
		// infinity or anything at or below -96 dB.
		if (isinf(p.db) || (p.type == 2 && p.db == -96.0f))
			EXPECT_TRUE(isinf(back) || back <= -96.0f) << c.name << " " << p.def;
		else
			EXPECT_NEAR(p.db, back, 1e-3) << c.name << " deflection " << p.def;
	}
}

TEST(FaderCurves, EveryCurveRoundTripsAndIsMonotonic)
{
	for (const curve &c : curves) {
		float last = -1.0f;
		// Steps of 0.5 are exact in binary, so the loop ends on 0.0 itself. It starts at -90
		// because the log curve is already at deflection 0 at -96 and could not be inverted there.
		for (float db = -90.0f; db <= 0.0f; db += 0.5f) {
			const float def = c.db_to_def(db);
			EXPECT_GE(def, last) << c.name << " " << db;
			last = def;
			EXPECT_NEAR(db, c.def_to_db(def), 0.01f) << c.name << " " << db;
		}
	}
	// Clamped ends: above 0 dB the logarithmic curve stays at full deflection, beyond it at 0 dB.
	EXPECT_EQ(1.0f, fader_log_db_to_def(3.0f));
	EXPECT_EQ(0.0f, fader_log_def_to_db(1.5f));
	EXPECT_EQ(0.0f, fader_log_db_to_def(-120.0f));
	EXPECT_TRUE(isinf(fader_iec_def_to_db(0.0005f)));
	EXPECT_EQ(0.0f, fader_iec_db_to_def(-120.0f));
}

TEST(VolumeConversions, DbAndMultiplier)
{
	EXPECT_FLOAT_EQ(1.0f, volume_db_to_mul(0.0f));
	EXPECT_NEAR(0.5011872f, volume_db_to_mul(-6.0f), 1e-6);
	EXPECT_EQ(0.0f, volume_db_to_mul(-INFINITY));
	EXPECT_EQ(0.0f, volume_db_to_mul(INFINITY));
	EXPECT_EQ(0.0f, volume_db_to_mul(NAN));
	// isinf accepts either sign, hence the separate test for a negative result.
	EXPECT_TRUE(isinf(volume_mul_to_db(0.0f)) && volume_mul_to_db(0.0f) < 0);
	EXPECT_NEAR(-6.0206f, volume_mul_to_db(0.5f), 1e-4);
	EXPECT_NEAR(0.0f, volume_mul_to_db(1.0f), 1e-6);
}

TEST(MeterPeaks, SamplePeakOfAKnownBlock)
{
	float prev[4] = {0, 0, 0, 0};
	// Complete groups only: the trailing -0.9 is not examined.
	const float block[] = {0.1f, -0.7f, 0.3f, 0.2f, 0.25f, 0.0f, -0.5f, 0.4f, -0.9f};
	// Nine samples make two groups of four, and the peak is the magnitude of -0.7.
	EXPECT_FLOAT_EQ(0.7f, volume_sample_peak(prev, block, 9));
	const float kept[4] = {0.0f, -0.5f, 0.4f, -0.9f};
	for (int i = 0; i < 4; i++)
		EXPECT_FLOAT_EQ(kept[i], prev[i]);
	// The kept samples count as stored: 0.4 is the largest of them.
	const float quiet[] = {0.01f, 0.01f, 0.01f, 0.01f};
	EXPECT_FLOAT_EQ(0.4f, volume_sample_peak(prev, quiet, 4));
}

TEST(MeterPeaks, ShortBlockShiftsThePreviousSamples)
{
	float prev[4] = {1, 2, 3, 4};
	const float block[] = {5, 6};
	volume_sample_peak(prev, block, 2);
	const float expected[4] = {3, 4, 5, 6};
	for (int i = 0; i < 4; i++)
		EXPECT_FLOAT_EQ(expected[i], prev[i]);
}

TEST(MeterPeaks, TruePeakOfASineBetweenSamplesExceedsItsSamplePeak)
{
	// A full-scale sine at an eighth of the rate, sampled 22.5 degrees off its crests: no
	// sample reads more than 0.924 while the waveform reaches 1.0 between them.
	std::vector<float> sine(4096);
	// The phase advances 45 degrees per sample from 22.5, so the magnitudes are sin 22.5 = 0.383
	// and sin 67.5 = 0.924.
	for (size_t i = 0; i < sine.size(); i++)
		sine[i] = (float)sin(2.0 * 3.14159265358979323846 * 0.125 * (double)i + 3.14159265358979323846 / 8.0);
	// Separate histories keep the samples stored by the first call out of the second measurement.
	float prev_sample[4] = {0, 0, 0, 0};
	float prev_true[4] = {0, 0, 0, 0};
	const float sample_peak = volume_sample_peak(prev_sample, sine.data(), sine.size());
	const float true_peak = volume_true_peak(prev_true, sine.data(), sine.size());
	EXPECT_NEAR(0.9239f, sample_peak, 1e-3);
	EXPECT_GT(true_peak, sample_peak + 0.05f);
	EXPECT_NEAR(1.0f, true_peak, 0.05f);
}

TEST(MeterPeaks, MagnitudeIsTheRootMeanSquare)
{
	// At 48 samples per cycle the buffer holds 1000 whole cycles, so no partial cycle shifts the
	// mean: 0.5 / sqrt(2) = 0.3536.
	std::vector<float> sine(48000);
	for (size_t i = 0; i < sine.size(); i++)
		sine[i] = 0.5f * (float)sin(2.0 * 3.14159265358979323846 * 1000.0 * (double)i / 48000.0);
	EXPECT_NEAR(0.5f / sqrtf(2.0f), volume_magnitude(sine.data(), sine.size()), 1e-3);
	EXPECT_EQ(0.0f, volume_magnitude(sine.data(), 0));
}
