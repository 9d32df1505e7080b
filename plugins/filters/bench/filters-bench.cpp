// Cost of each audio filter per 1024-frame block of 48 kHz stereo, next to a plain copy of
// the same block measured in the same run; noise suppression also next to speexdsp alone
// on the same segments.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <speex/speex_preprocess.h>

#include "audio-dsp.h"
#include "audio-signals.h"
#include "foundation/os-time.h"
#include "noise-suppress.h"

using namespace audio_test;

namespace {

constexpr uint32_t rate = 48000;
constexpr uint32_t frames = 1024;
constexpr size_t channels = 2;
constexpr int blocks = 4000;

// Mean ns per block over the best round of 200 blocks: on a loaded machine a round that the
// scheduler interrupts counts for milliseconds, which a mean over all blocks would spread
// over every block. The input is refreshed from a noise source before each call, outside
// the timing, so every call sees new audio.
double time_per_block(const std::function<void(kiv_audio_data *)> &process)
{
	constexpr int round_blocks = 200;
	white_noise noise;
	std::vector<float> source(frames * channels);
	for (float &x : source)
		x = noise.next(0.3f);
	block blk(channels, frames);
	uint64_t total = 0;
	double best = 1e300;
	for (int b = 0; b < blocks; b++) {
		for (size_t c = 0; c < channels; c++)
			memcpy(blk[c], source.data() + c * frames, frames * sizeof(float));
		blk.data.frames = frames;
		blk.data.timestamp = 1000000000ULL + (uint64_t)b * 21333333ULL;
		const uint64_t start = os_gettime_ns();
		process(&blk.data);
		total += os_gettime_ns() - start;
		if ((b + 1) % round_blocks == 0) {
			best = std::min(best, (double)total / round_blocks);
			total = 0;
		}
	}
	return best;
}

} // namespace

int main()
{
	std::vector<float> copy_target(frames * channels);
	const double copy_ns = time_per_block([&](kiv_audio_data *b) {
		for (size_t c = 0; c < channels; c++)
			memcpy(copy_target.data() + c * frames, b->data[c], frames * sizeof(float));
	});
	printf("filters-bench: 1024-frame 48 kHz stereo blocks, %d blocks each, best of rounds of 200\n", blocks);
	printf("%-24s %10.0f ns/block  (baseline)\n", "memcpy", copy_ns);

	auto report = [&](const char *name, double ns, double base, const char *base_name) {
		printf("%-24s %10.0f ns/block  %8.1fx %s\n", name, ns, ns / base, base_name);
	};

	report("gain", time_per_block([](kiv_audio_data *b) { gain_process(b, channels, 0.5f); }), copy_ns, "memcpy");
	report("invert_polarity", time_per_block([](kiv_audio_data *b) { polarity_invert(b); }), copy_ns, "memcpy");

	eq_state eq;
	eq_init(&eq, rate, channels);
	eq_set_gains(&eq, -6.0f, 0.0f, 3.0f);
	report("basic_eq", time_per_block([&](kiv_audio_data *b) { eq_process(&eq, b); }), copy_ns, "memcpy");

	compressor_dsp comp;
	compressor_init(&comp);
	compressor_configure(&comp, rate, channels, 10.0f, -18.0f, 6.0f, 60.0f, 0.0f);
	report("compressor", time_per_block([&](kiv_audio_data *b) { compressor_process(&comp, b, false); }), copy_ns,
	       "memcpy");
	compressor_free(&comp);

	compressor_dsp lim;
	compressor_init(&lim);
	limiter_configure(&lim, rate, channels, -6.0f, 60.0f);
	report("limiter", time_per_block([&](kiv_audio_data *b) { compressor_process(&lim, b, false); }), copy_ns,
	       "memcpy");
	compressor_free(&lim);

	for (bool upward : {false, true}) {
		expander_dsp e = {};
		e.is_upwcomp = upward;
		expander_configure(&e, rate, channels, upward ? 0.5f : 2.0f, upward ? -20.0f : -40.0f, 10.0f, 50.0f, 0.0f,
				   10.0f);
		report(upward ? "upward_compressor" : "expander",
		       time_per_block([&](kiv_audio_data *b) { expander_process(&e, b); }), copy_ns, "memcpy");
		expander_free(&e);
	}

	noise_gate_dsp gate;
	noise_gate_configure(&gate, rate, channels, -26.0f, -32.0f, 25.0f, 200.0f, 150.0f);
	report("noise_gate", time_per_block([&](kiv_audio_data *b) { noise_gate_process(&gate, b); }), copy_ns,
	       "memcpy");

	noise_suppress_dsp ns = {};
	noise_suppress_configure(&ns, rate, channels, false, -30);
	const double suppress_ns =
		time_per_block([&](kiv_audio_data *b) { noise_suppress_process(&ns, b); });
	report("noise_suppress (speex)", suppress_ns, copy_ns, "memcpy");

	// speexdsp alone on the same 10 ms segments: the filter's own share is the difference.
	SpeexPreprocessState *states[channels];
	for (size_t c = 0; c < channels; c++)
		states[c] = speex_preprocess_state_init(rate / 100, rate);
	std::vector<int16_t> segment(rate / 100);
	size_t pending = 0;
	const double bare_ns = time_per_block([&](kiv_audio_data *b) {
		pending += b->frames;
		while (pending >= rate / 100) {
			for (size_t c = 0; c < channels; c++) {
				const float *x = reinterpret_cast<const float *>(b->data[c]);
				for (size_t i = 0; i < segment.size(); i++)
					segment[i] = (int16_t)(x[i] * 32767.0f);
				speex_preprocess_run(states[c], segment.data());
			}
			pending -= rate / 100;
		}
	});
	report("speex_preprocess_run", bare_ns, copy_ns, "memcpy");
	report("noise_suppress (speex)", suppress_ns, bare_ns, "bare speex");
	for (size_t c = 0; c < channels; c++)
		speex_preprocess_state_destroy(states[c]);

	noise_suppress_configure(&ns, rate, channels, true, -30);
	report("noise_suppress (rnnoise)", time_per_block([&](kiv_audio_data *b) { noise_suppress_process(&ns, b); }),
	       copy_ns, "memcpy (passes unprocessed)");
	noise_suppress_free(&ns);
	return 0;
}
