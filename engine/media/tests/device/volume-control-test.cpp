// Faders and volume meters attached to engine sources: the three scales of each curve, the
// clamps, the source's volume in both directions, and the meter's report of a known block.

#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "engine-source-support.h"
#include "media/volume-control.h"

using namespace device_test;

namespace {

// Checks faders and meters from both sides: what a call on the control returns, and what the
// attached source or a registered callback then sees. Setting a fader changes its source's volume
// and changing the source moves the fader, while a meter just listens to the blocks the test hands
// in. Two small recorders receive the callbacks through the pointer given at registration, so they
// must outlive it.
class VolumeControl : public EngineAudioTest {};

// Keeps every reported value in order, so a test can check how often the fader called as well as
// what it said.
struct fader_calls {
	std::vector<float> db;
	static void record(void *param, float db) { static_cast<fader_calls *>(param)->db.push_back(db); }
};

// Counts the reports but keeps the values of the latest one alone, so a check after several blocks
// sees the state at the last report.
struct meter_report {
	int calls = 0;
	float magnitude[8] = {}, peak[8] = {}, input_peak[8] = {};
	static void record(void *param, const float magnitude[8], const float peak[8], const float input_peak[8])
	{
		auto *r = static_cast<meter_report *>(param);
		r->calls++;
		memcpy(r->magnitude, magnitude, sizeof(r->magnitude));
		memcpy(r->peak, peak, sizeof(r->peak));
		memcpy(r->input_peak, input_peak, sizeof(r->input_peak));
	}
};

} // namespace

// Deflection, dB and multiplier at each curve's reference points, through the fader itself.
TEST_F(VolumeControl, FaderScalesAtTheReferencePoints)
{
	// Each row is used in both directions. Cubic 0.5 gives a multiplier of 0.5^3 = 0.125, which is
	// -18.06 dB; the log curve at 0.5 gives 6 - 102 / 4.123 = -18.74 dB.
	const struct {
		enum kiv_fader_type type;
		float def;
		float db;
	} points[] = {
		{KIV_FADER_CUBIC, 1.0f, 0.0f},	 {KIV_FADER_CUBIC, 0.5f, -18.0618f}, {KIV_FADER_IEC, 1.0f, 0.0f},
		{KIV_FADER_IEC, 0.75f, -9.0f},	 {KIV_FADER_IEC, 0.5f, -20.0f},	     {KIV_FADER_IEC, 0.3f, -30.0f},
		{KIV_FADER_LOG, 1.0f, 0.0f},	 {KIV_FADER_LOG, 0.5f, 6.0f - 102.0f / sqrtf(17.0f)},
	};
	for (const auto &p : points) {
		kiv_fader_t *fader = kiv_fader_create(p.type);
		ASSERT_NE(nullptr, fader);
		EXPECT_TRUE(kiv_fader_set_deflection(fader, p.def));
		EXPECT_NEAR(p.db, kiv_fader_get_db(fader), 1e-3) << p.type << " " << p.def;
		EXPECT_NEAR(kiv_db_to_mul(p.db), kiv_fader_get_mul(fader), 1e-5);
		// The way back: the multiplier goes in and the deflection must come out again. The next
		// check asks the curve's own conversion function, which works without changing the fader.
		EXPECT_TRUE(kiv_fader_set_mul(fader, kiv_db_to_mul(p.db)));
		EXPECT_NEAR(p.def, kiv_fader_get_deflection(fader), 1e-4);
		EXPECT_NEAR(p.def, kiv_fader_db_to_def(fader)(p.db), 1e-4);
		kiv_fader_destroy(fader);
	}
	EXPECT_EQ(nullptr, kiv_fader_create((enum kiv_fader_type)3));
	// A null fader is tolerated: getters give 0 and setters report false.
	EXPECT_EQ(0.0f, kiv_fader_get_db(nullptr));
	EXPECT_FALSE(kiv_fader_set_db(nullptr, 0.0f));
}

TEST_F(VolumeControl, FaderClampsAndDrivesTheSourceVolume)
{
	kiv_source_t *mic = make_source("tone_source", "mic");
	kiv_fader_t *fader = kiv_fader_create(KIV_FADER_LOG);
	ASSERT_TRUE(kiv_fader_attach_source(fader, mic));

	// False means that the value was clamped, not that nothing happened: 3 dB becomes 0 dB and the
	// source gets volume 1.
	EXPECT_FALSE(kiv_fader_set_db(fader, 3.0f));
	EXPECT_EQ(0.0f, kiv_fader_get_db(fader));
	EXPECT_FLOAT_EQ(1.0f, kiv_source_get_volume(mic));

	// Below the curve's range the fader goes to minus infinity, so the source is fully silent
	// instead of merely very quiet.
	EXPECT_FALSE(kiv_fader_set_db(fader, -120.0f));
	EXPECT_TRUE(isinf(kiv_fader_get_db(fader)));
	EXPECT_EQ(0.0f, kiv_source_get_volume(mic));

	EXPECT_TRUE(kiv_fader_set_db(fader, -6.0f));
	// -6 dB is 10^(-6/20) = 0.5012.
	EXPECT_NEAR(0.5012f, kiv_source_get_volume(mic), 1e-4);
	kiv_fader_destroy(fader);
}

TEST_F(VolumeControl, FaderCallbacksHearOnlyChangesMadeElsewhere)
{
	kiv_source_t *mic = make_source("tone_source", "mic");
	kiv_fader_t *fader = kiv_fader_create(KIV_FADER_CUBIC);
	ASSERT_TRUE(kiv_fader_attach_source(fader, mic));
	fader_calls calls;
	kiv_fader_add_callback(fader, fader_calls::record, &calls);

	kiv_fader_set_db(fader, -6.0f);
	EXPECT_TRUE(calls.db.empty()) << "the echo of the fader's own change";

	kiv_source_set_volume(mic, 0.25f);
	ASSERT_EQ(1u, calls.db.size());
	// 20 x log10(0.25) = -12.04 dB; the callback and the fader itself must agree on it.
	EXPECT_NEAR(-12.0412f, calls.db[0], 1e-3);
	EXPECT_NEAR(-12.0412f, kiv_fader_get_db(fader), 1e-3);

	// Removal takes the same function and pointer as registration; the volume change after it must
	// leave the count at 1.
	kiv_fader_remove_callback(fader, fader_calls::record, &calls);
	kiv_source_set_volume(mic, 1.0f);
	EXPECT_EQ(1u, calls.db.size());

	kiv_fader_add_callback(nullptr, fader_calls::record, &calls);
	EXPECT_TRUE(log.contains(LOG_DEBUG, "kiv_fader_add_callback: Null 'fader' parameter"));
	kiv_fader_destroy(fader);
}

TEST_F(VolumeControl, MeterReportsThePeakOfAKnownSignal)
{
	kiv_source_t *mic = make_source("tone_source", "mic");
	kiv_volmeter_t *meter = kiv_volmeter_create(KIV_FADER_LOG);
	ASSERT_TRUE(kiv_volmeter_attach_source(meter, mic));
	meter_report report;
	kiv_volmeter_add_callback(meter, meter_report::record, &report);

	// A 1 kHz sine of amplitude 0.5: peak -6.02 dB, magnitude -9.03 dB (RMS 0.354).
	for (int i = 0; i < 5; i++)
		output_tone(mic, 480, 0.5f);
	// Nothing waits between the last block and this check, so the reports have to arrive while the
	// blocks are being output.
	ASSERT_GT(report.calls, 0);
	EXPECT_EQ(2, kiv_volmeter_get_nr_channels(meter));
	for (int ch = 0; ch < 2; ch++) {
		EXPECT_NEAR(-6.02f, report.peak[ch], 0.1f) << ch;
		EXPECT_NEAR(-6.02f, report.input_peak[ch], 0.1f) << ch;
		EXPECT_NEAR(-9.03f, report.magnitude[ch], 0.1f) << ch;
	}
	// Channels beyond the source's two carry no signal and read as infinite, not as 0 dB, which
	// would mean full scale.
	EXPECT_TRUE(isinf(report.peak[2]));

	// The volume lowers peak and magnitude, not the input peak.
	kiv_source_set_volume(mic, 0.5f);
	for (int i = 0; i < 5; i++)
		output_tone(mic, 480, 0.5f);
	// Halving the volume takes off another 6.02 dB: -6.02 - 6.02 = -12.04.
	EXPECT_NEAR(-12.04f, report.peak[0], 0.1f);
	EXPECT_NEAR(-6.02f, report.input_peak[0], 0.1f);

	kiv_volmeter_add_callback(nullptr, meter_report::record, &report);
	EXPECT_TRUE(log.contains(LOG_DEBUG, "kiv_volmeter_add_callback: Null 'volmeter' parameter"));
	kiv_volmeter_destroy(meter);
}
