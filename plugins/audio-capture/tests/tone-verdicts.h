#pragma once
// The verdicts on a captured test tone, each a content check or a timing check. A timing
// check is one that a stalled host player, recorder or scheduler can fail without a fault of
// the capture source (its runner may try the scenario once more); audio the capture lost is
// never one: a gap in the tone, or frames missing from the time the capture ran, fail at once.

#include <cmath>
#include <vector>

#include "audio-analysis.h"

struct ToneVerdict {
	bool ok;
	bool timing;
	const char *what;
};

inline std::vector<ToneVerdict> JudgeTone(const ToneReport &r, uint32_t rate, double expected_hz,
					  double min_amplitude, double max_amplitude)
{
	/* Gaps in the stream skew the measured frequency: then it says nothing of its own, and
	 * the gap fails by itself. */
	const bool frequency_ok = std::fabs(r.frequency - expected_hz) < expected_hz * 0.01;
	return {
		{frequency_ok, r.quiet_windows != 0, "frequency"},
		{r.amplitude > min_amplitude && r.amplitude < max_amplitude, false, "level"},
		{r.quiet_windows == 0, false, "no gap in the tone"},
		{std::fabs(r.arrival_rate / rate - 1.0) < 0.03, false, "every frame of the elapsed time arrived"},
		{r.monotonic, false, "timestamps increase"},
		{std::fabs(r.stamp_span_ratio - 1.0) < 0.03, true, "timestamps advance with the audio"},
		/* Stamps taken at arrival carry the scheduler's jitter, but never wander off the
		 * audio's own clock. */
		{std::fabs(r.worst_stamp_drift_ms) < 100, true, "every stamp stays with the audio's clock"},
	};
}
