// The capture probe's verdicts on synthetic captures of its test tone: audio the capture lost
// (a gap in the tone, frames missing from the elapsed time) fails as content, never as a
// timing check its runner may try again; only the stamps' timing is.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tone-verdicts.h"

namespace {

constexpr uint32_t rate = 48000;
constexpr uint32_t block_frames = 480; // 10 ms
constexpr double pi = 3.14159265358979323846;

enum class fault { none, gap, missing_blocks, stamp_drift };

struct Capture {
	std::vector<float> samples;
	std::vector<CapturedBlock> blocks;
};

// 4 s of a 440 Hz tone at amplitude 0.5 after 100 ms of silence, in 10 ms blocks stamped and
// arriving on the audio's own clock, with one fault.
Capture MakeCapture(fault f)
{
	Capture c;
	const uint32_t blocks = 410;
	for (uint32_t b = 0; b < blocks; b++) {
		const uint64_t at_ns = (uint64_t)b * 10000000ull;
		// Every tenth block of the tone never arrives, while the time goes on.
		if (f == fault::missing_blocks && b > 100 && b % 10 == 0)
			continue;
		const uint64_t drift_ns = f == fault::stamp_drift ? (uint64_t)b * 400000ull : 0; // 164 ms at the end
		c.blocks.push_back({at_ns + drift_ns, at_ns, block_frames, rate, 2});
		for (uint32_t i = 0; i < block_frames; i++) {
			const uint64_t frame = (uint64_t)b * block_frames + i;
			const bool silent = frame < rate / 10 || (f == fault::gap && frame >= 2 * rate && frame < 2 * rate + rate / 20);
			c.samples.push_back(silent ? 0.0f : 0.5f * (float)std::sin(2 * pi * 440.0 * (double)frame / rate));
		}
	}
	return c;
}

struct Case {
	const char *name;
	fault f;
	std::vector<std::string> failed_content;
	std::vector<std::string> failed_timing;
};

TEST(ToneVerdicts, AudioTheCaptureLostFailsAsContent)
{
	const Case cases[] = {
		{"a whole capture", fault::none, {}, {}},
		{"a 50 ms gap in the tone", fault::gap, {"no gap in the tone"}, {"frequency"}},
		{"every tenth block lost", fault::missing_blocks, {"every frame of the elapsed time arrived"},
		 {"timestamps advance with the audio", "every stamp stays with the audio's clock"}},
		{"stamps drifting off the audio's clock", fault::stamp_drift, {},
		 {"timestamps advance with the audio", "every stamp stays with the audio's clock"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const Capture capture = MakeCapture(c.f);
		const ToneReport report = AnalyseTone(capture.samples, capture.blocks, rate);
		std::vector<std::string> content, timing;
		for (const ToneVerdict &v : JudgeTone(report, rate, 440.0, 0.4, 0.6))
			if (!v.ok)
				(v.timing ? timing : content).push_back(v.what);
		EXPECT_EQ(content, c.failed_content);
		EXPECT_EQ(timing, c.failed_timing);
	}
}

} // namespace
