// Fader curves and meter measurements.

#include "media/volume-curves.h"

#include <math.h>
#include <string.h>

// The finite test sends -inf, the level of silence, to 0, which undoes volume_mul_to_db(0). For
// example, -20 dB gives 10^-1 = 0.1.
float volume_db_to_mul(float db)
{
	return isfinite(db) ? powf(10.0f, db / 20.0f) : 0.0f;
}

float volume_mul_to_db(float mul)
{
	return mul == 0.0f ? -INFINITY : 20.0f * log10f(mul);
}

float fader_cubic_db_to_def(float db)
{
	if (db == 0.0f)
		return 1.0f;
	if (db == -INFINITY)
		return 0.0f;
	// The cube root undoes the cube in fader_cubic_def_to_db: -18 dB is a multiplier of about
	// 0.126 and a deflection of about 0.501.
	return cbrtf(volume_db_to_mul(db));
}

float fader_cubic_def_to_db(float def)
{
	if (def == 1.0f)
		return 0.0f;
	if (def <= 0.0f)
		return -INFINITY;
	return volume_mul_to_db(def * def * def);
}

float fader_iec_db_to_def(float db)
{
	if (db == 0.0f)
		return 1.0f;
	if (db == -INFINITY)
		return 0.0f;
	// Each range is a straight line that meets the next at its end: -9 dB gives 0.75 here and also
	// (11 / 11) * 0.25 + 0.5 in the next. The ranges must be tested from the top down.
	if (db >= -9.0f)
		return (db + 9.0f) / 9.0f * 0.25f + 0.75f;
	if (db >= -20.0f)
		return (db + 20.0f) / 11.0f * 0.25f + 0.5f;
	if (db >= -30.0f)
		return (db + 30.0f) / 10.0f * 0.2f + 0.3f;
	if (db >= -40.0f)
		return (db + 40.0f) / 10.0f * 0.15f + 0.15f;
	if (db >= -50.0f)
		return (db + 50.0f) / 10.0f * 0.075f + 0.075f;
	if (db >= -60.0f)
		return (db + 60.0f) / 10.0f * 0.05f + 0.025f;
	// This line heads for 0 at -150 dB but is cut at -114 dB, where it has come down to 36 / 90 *
	// 0.025 = 0.01.
	if (db >= -114.0f)
		return (db + 150.0f) / 90.0f * 0.025f;
	return 0.0f;
}

float fader_iec_def_to_db(float def)
{
	if (def == 1.0f)
		return 0.0f;
	if (def <= 0.0f)
		return -INFINITY;
	// The inverse segments split at the deflections the forward ones meet at, so a changed
	// breakpoint has to change in both functions.
	if (def >= 0.75f)
		return (def - 1.0f) / 0.25f * 9.0f;
	if (def >= 0.5f)
		return (def - 0.75f) / 0.25f * 11.0f - 9.0f;
	if (def >= 0.3f)
		return (def - 0.5f) / 0.2f * 10.0f - 20.0f;
	if (def >= 0.15f)
		return (def - 0.3f) / 0.15f * 10.0f - 30.0f;
	if (def >= 0.075f)
		return (def - 0.15f) / 0.075f * 10.0f - 40.0f;
	if (def >= 0.025f)
		return (def - 0.075f) / 0.05f * 10.0f - 50.0f;
	if (def >= 0.001f)
		return (def - 0.025f) / 0.025f * 90.0f - 60.0f;
	return -INFINITY;
}

float fader_log_db_to_def(float db)
{
	if (db >= 0.0f)
		return 1.0f;
	if (db <= -96.0f)
		return 0.0f;
	// The constants are log10(102) and log10(17), so -96 dB gives 0 and 0 dB gives 1. They must
	// match the 102 and 17 in fader_log_def_to_db.
	return (2.0086002f - log10f(6.0f - db)) / 1.230449f;
}

float fader_log_def_to_db(float def)
{
	if (def >= 1.0f)
		return 0.0f;
	if (def <= 0.0f)
		return -INFINITY;
	return 6.0f - 102.0f * powf(17.0f, -def);
}

namespace {

// Keeps the block's last four samples; with fewer, older ones move forward.
void keep_last_four(float prev[4], const float *samples, size_t frames)
{
	if (frames >= 4) {
		memcpy(prev, samples + frames - 4, 4 * sizeof(float));
		return;
	}
	// With one new sample, prev[1..3] move to prev[0..2] and the sample lands in prev[3]. The
	// ranges overlap, hence memmove.
	const size_t keep = 4 - frames;
	memmove(prev, prev + frames, keep * sizeof(float));
	memcpy(prev + keep, samples, frames * sizeof(float));
}

// Each row weights four neighbouring samples for one point between them; the last two rows mirror
// the first two.
constexpr float interpolation[4][4] = {
	{-0.189207f, 0.504551f, 0.756827f, -0.216236f},
	{-0.103943f, 0.233872f, 0.935489f, -0.155915f},
	{-0.155915f, 0.935489f, 0.233872f, -0.103943f},
	{-0.216236f, 0.756827f, 0.504551f, -0.189207f},
};

float window_peak(const float w[4])
{
	float peak = 0.0f;
	for (const auto &v : interpolation) {
		const float p = fabsf(v[0] * w[0] + v[1] * w[1] + v[2] * w[2] + v[3] * w[3]);
		peak = p > peak ? p : peak;
	}
	return peak;
}

float max4(const float lanes[4])
{
	float m = lanes[0];
	for (int i = 1; i < 4; i++)
		m = lanes[i] > m ? lanes[i] : m;
	return m;
}

} // namespace

float volume_sample_peak(float prev[4], const float *samples, size_t frames)
{
	// The previous samples count as stored, not made absolute.
	float lanes[4] = {prev[0], prev[1], prev[2], prev[3]};
	// Six frames measure samples 0 to 3 only, and samples 2 to 5 then become prev.
	for (size_t i = 0; i + 4 <= frames; i += 4) {
		for (size_t k = 0; k < 4; k++) {
			const float a = fabsf(samples[i + k]);
			lanes[k] = a > lanes[k] ? a : lanes[k];
		}
	}
	keep_last_four(prev, samples, frames);
	return max4(lanes);
}

float volume_true_peak(float prev[4], const float *samples, size_t frames)
{
	float lanes[4] = {prev[0], prev[1], prev[2], prev[3]};
	float p[4] = {prev[0], prev[1], prev[2], prev[3]};
	for (size_t i = 0; i + 4 <= frames; i += 4) {
		const float *c = samples + i;
		// Window k ends at c[k], so the first three reach back into the group before and catch
		// peaks across the boundary.
		const float windows[4][4] = {
			{p[1], p[2], p[3], c[0]},
			{p[2], p[3], c[0], c[1]},
			{p[3], c[0], c[1], c[2]},
			{c[0], c[1], c[2], c[3]},
		};
		for (size_t k = 0; k < 4; k++) {
			const float a = fabsf(c[k]);
			const float w = window_peak(windows[k]);
			float m = a > w ? a : w;
			lanes[k] = m > lanes[k] ? m : lanes[k];
		}
		memcpy(p, c, sizeof(p));
	}
	keep_last_four(prev, samples, frames);
	return max4(lanes);
}

float volume_magnitude(const float *samples, size_t frames)
{
	// An empty block would otherwise divide 0 by 0 and return NaN.
	if (!frames)
		return 0.0f;
	float sum = 0.0f;
	for (size_t i = 0; i < frames; i++)
		sum += samples[i] * samples[i];
	return sqrtf(sum / (float)frames);
}
