#pragma once
// Measurements of captured test tones: frequency, level, continuity of samples and stamps.

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <vector>

#include "engine-harness.h"

struct ToneReport {
	double frequency = 0;
	double amplitude = 0;      /* peak amplitude from the RMS of the steady part */
	double quiet_windows = 0;  /* 10 ms windows of the steady part below a tenth of the level */
	double stamp_span_ratio = 0;  /* stamped span / span of the frames received */
	double worst_stamp_jump_ms = 0; /* largest distance of a stamp from the previous block's end */
	double worst_stamp_drift_ms = 0; /* largest distance of a stamp from the first stamp plus the audio before it */
	bool monotonic = true;
	double arrival_rate = 0;   /* frames received per second of arrival time */
};

inline ToneReport AnalyseTone(const std::vector<float> &samples, const std::vector<CapturedBlock> &blocks,
			      uint32_t rate)
{
	ToneReport r;
	/* Skip until the tone starts, then half a second more for the stream to settle. */
	size_t start = 0;
	while (start < samples.size() && std::fabs(samples[start]) < 0.05f)
		start++;
	start += rate / 2;
	if (start + rate / 2 >= samples.size())
		return r;
	const size_t end = samples.size() - rate / 10;

	size_t crossings = 0;
	size_t first = 0, last = 0;
	double sum_sq = 0;
	for (size_t i = start; i < end; i++) {
		sum_sq += (double)samples[i] * samples[i];
		if (samples[i - 1] < 0 && samples[i] >= 0) {
			if (!crossings)
				first = i;
			last = i;
			crossings++;
		}
	}
	if (crossings > 1)
		r.frequency = (double)(crossings - 1) * rate / (double)(last - first);
	r.amplitude = std::sqrt(sum_sq / (double)(end - start)) * std::sqrt(2.0);

	const size_t window = rate / 100;
	size_t windows = 0;
	for (size_t i = start; i + window <= end; i += window) {
		double w = 0;
		for (size_t j = i; j < i + window; j++)
			w += (double)samples[j] * samples[j];
		if (std::sqrt(w / window) * std::sqrt(2.0) < r.amplitude / 10) {
			r.quiet_windows++;
			printf("quiet 10 ms window at %.3f s of %.3f s\n", (double)i / rate, (double)samples.size() / rate);
		}
		windows++;
	}

	uint64_t frames = 0;
	for (size_t i = 0; i + 1 < blocks.size(); i++) {
		const uint64_t end_ns = blocks[i].timestamp + (uint64_t)blocks[i].frames * 1000000000ULL / rate;
		const double jump = ((double)blocks[i + 1].timestamp - (double)end_ns) / 1e6;
		if (std::fabs(jump) > std::fabs(r.worst_stamp_jump_ms))
			r.worst_stamp_jump_ms = jump;
		if (std::fabs(jump) > 20)
			printf("stamp jump %.2f ms after block %zu (%u frames) of %zu\n", jump, i, blocks[i].frames,
			       blocks.size());
		if (blocks[i + 1].timestamp <= blocks[i].timestamp)
			r.monotonic = false;
		frames += blocks[i].frames;
		const double drift = ((double)blocks[i + 1].timestamp - (double)blocks[0].timestamp) / 1e6 -
				     (double)frames * 1000.0 / rate;
		if (std::fabs(drift) > std::fabs(r.worst_stamp_drift_ms))
			r.worst_stamp_drift_ms = drift;
	}
	if (blocks.size() > 1 && blocks.back().arrival_ns > blocks.front().arrival_ns)
		r.arrival_rate = (double)frames * 1e9 / (double)(blocks.back().arrival_ns - blocks.front().arrival_ns);
	if (blocks.size() > 1 && frames)
		r.stamp_span_ratio = (double)(blocks.back().timestamp - blocks.front().timestamp) /
				     ((double)frames * 1e9 / rate);
	return r;
}
