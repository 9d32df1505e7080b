// Cost of converting 48 kHz stereo to 16 kHz mono (the speech recogniser's feed) through the
// engine's resampler, next to a bare libswresample call on the same data in the same run.
// Prints figures only; nothing here passes or fails.

#include <math.h>
#include <stdio.h>
#include <vector>

#include "foundation/os-time.h"
#include "media/audio-resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr uint32_t in_rate = 48000;
constexpr uint32_t out_rate = 16000;
constexpr uint32_t block = 1024;     // frames per call, as the audio thread ticks
constexpr uint32_t seconds = 300;    // audio converted per measurement
constexpr int rounds = 5;            // the fastest round is reported

volatile float sink; // keeps results observable

struct figure {
	double best_ns = 1e300;
	uint64_t frames_out = 0;
};

template <typename Fn> void measure(figure &f, Fn run)
{
	const uint64_t start = os_gettime_ns();
	const uint64_t frames = run();
	const double ns = (double)(os_gettime_ns() - start);
	if (ns < f.best_ns)
		f.best_ns = ns;
	f.frames_out = frames;
}

void print(const char *name, const figure &f, const figure &baseline)
{
	const double us_per_second = f.best_ns / 1000.0 / seconds;
	printf("%-34s %9.1f us per second of audio  %8.0fx real time  %6.3fx bare swr  (%llu frames out)\n", name,
	       us_per_second, 1e9 * seconds / f.best_ns, f.best_ns / baseline.best_ns,
	       (unsigned long long)f.frames_out);
}

} // namespace

int main()
{
	// A sweep from 100 Hz to 6 kHz on the left and a 440 Hz tone on the right, repeated.
	const size_t span = in_rate * 2;
	std::vector<float> left(span + block), right(span + block);
	double phase = 0.0;
	for (size_t i = 0; i < left.size(); i++) {
		const double freq = 100.0 + 5900.0 * (double)(i % span) / span;
		phase += 2.0 * 3.14159265358979323846 * freq / in_rate;
		left[i] = (float)(0.5 * sin(phase));
		right[i] = (float)(0.5 * sin(2.0 * 3.14159265358979323846 * 440.0 * (double)i / in_rate));
	}
	const uint64_t blocks = (uint64_t)seconds * in_rate / block;

	// Baseline: one context, an output buffer allocated once, swr_convert per block.
	auto run_bare = [&] {
		SwrContext *swr = nullptr;
		AVChannelLayout stereo, mono;
		av_channel_layout_default(&stereo, 2);
		av_channel_layout_default(&mono, 1);
		swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLTP, out_rate, &stereo, AV_SAMPLE_FMT_FLTP, in_rate, 0,
				    nullptr);
		swr_init(swr);
		// Allocated the way libswresample's users normally do, so the alignment matches.
		uint8_t *out_planes[1] = {};
		av_samples_alloc(out_planes, nullptr, 1, (int)block, AV_SAMPLE_FMT_FLTP, 0);
		uint64_t made = 0;
		for (uint64_t b = 0; b < blocks; b++) {
			const size_t pos = (size_t)(b * block % span);
			const uint8_t *in[2] = {(const uint8_t *)&left[pos], (const uint8_t *)&right[pos]};
			made += (uint64_t)swr_convert(swr, out_planes, (int)block, in, (int)block);
		}
		sink = ((const float *)out_planes[0])[0];
		av_freep(&out_planes[0]);
		swr_free(&swr);
		return made;
	};

	// The engine's resampler, with its per-block estimate and delay query.
	auto run_engine = [&] {
		const audio_resample_format src = {in_rate, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO};
		const audio_resample_format dst = {out_rate, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_MONO};
		audio_resampler_t *rs = audio_resampler_create(&dst, &src);
		uint64_t made = 0, delay_sum = 0;
		for (uint64_t b = 0; b < blocks; b++) {
			const size_t pos = (size_t)(b * block % span);
			const uint8_t *in[MAX_AV_PLANES] = {(const uint8_t *)&left[pos], (const uint8_t *)&right[pos]};
			uint8_t *out[MAX_AV_PLANES] = {};
			uint32_t frames = 0;
			uint64_t delay = 0;
			if (audio_resampler_resample(rs, out, &frames, &delay, in, block)) {
				made += frames;
				delay_sum += delay;
				sink = ((const float *)out[0])[0];
			}
		}
		audio_resampler_destroy(rs);
		sink = (float)delay_sum;
		return made;
	};

	// Rounds alternate so that clock changes and cache state fall on both alike.
	figure bare, engine;
	for (int r = 0; r < rounds; r++) {
		measure(bare, run_bare);
		measure(engine, run_engine);
	}

	printf("48 kHz stereo float planar -> 16 kHz mono float planar, %u-frame blocks, %u s of audio, best of %d\n",
	       block, seconds, rounds);
	print("libswresample swr_convert (bare)", bare, bare);
	print("audio_resampler_resample", engine, bare);
	return 0;
}
