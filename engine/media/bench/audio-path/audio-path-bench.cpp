// Cost of the audio mixing tick with 1, 4 and 16 sources, and of the virtual-microphone
// renderer's work per block, each next to a memcpy of the same samples in the same run.
// Prints figures only; nothing here passes or fails.
//
// The tick runs here on a core record of the bench's own (the tick is compiled in), over
// real engine sources whose input queues the bench fills as their capture threads would,
// so that no engine audio thread ticks beside it. The compiled-in tick reads the engine's
// core pointer, so the bench points it at its record while it ticks.

#include <windows.h>
#include <objbase.h>

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "foundation/bmem.h"
#include "foundation/deque.h"
#include "foundation/os-time.h"
#include "media/audio-tick.h"
#include "media/wasapi-render.h"
#include "objects/kiv-internal.h"
#include "objects/kiv-source-internal.h"
#include "test-source-type.h"


namespace {

constexpr uint32_t rate = 48000;
constexpr size_t channels = 2;
constexpr size_t tick = AUDIO_OUTPUT_FRAMES;
constexpr int ticks = 2000;
constexpr int rounds = 5;

volatile float sink;

const char *type_name(void *)
{
	return "bench source";
}
void *create(kiv_data_t *, kiv_source_t *)
{
	return bzalloc(16);
}
void destroy(void *data)
{
	bfree(data);
}

bool no_mix(void *, uint64_t start, uint64_t, uint64_t *out, uint32_t, struct audio_output_data *)
{
	*out = start;
	return false;
}

template <typename Fn>
double best_ns(Fn run)
{
	double best = 1e300;
	for (int r = 0; r < rounds; r++) {
		const uint64_t start = os_gettime_ns();
		run();
		const double ns = (double)(os_gettime_ns() - start);
		best = ns < best ? ns : best;
	}
	return best;
}

// Fills each source's input queue with one tick of samples stamped at its start.
void feed(const std::vector<kiv_source_t *> &sources, const std::vector<float> &samples, uint64_t ts)
{
	for (kiv_source_t *s : sources) {
		pthread_mutex_lock(&s->audio_buf_mutex);
		for (size_t ch = 0; ch < channels; ch++)
			deque_push_back(&s->audio_input_buf[ch], samples.data(), tick * sizeof(float));
		if (!s->audio_ts)
			s->audio_ts = ts;
		s->audio_pending = false;
		pthread_mutex_unlock(&s->audio_buf_mutex);
	}
}

void bench_tick(const std::vector<float> &samples, size_t count, audio_t *output)
{
	// The engine's sources, linked newest first as the engine links them.
	std::vector<kiv_source_t *> sources;
	for (size_t i = 0; i < count; i++) {
		char name[32];
		snprintf(name, sizeof(name), "bench %zu", i);
		sources.push_back(kiv_source_create("bench_source", name, nullptr, nullptr));
	}

	struct kiv_core core = {};
	core.audio.audio = output;
	core.audio.max_buffering_ticks = 45;
	core.audio.task_mutex = PTHREAD_MUTEX_INITIALIZER;
	core.data.audio_sources_mutex = PTHREAD_MUTEX_INITIALIZER;
	core.data.first_audio_source = &sources.back()->context;
	struct kiv_core *engine = kiv;
	kiv = &core;

	std::vector<std::vector<float>> planes(MAX_AUDIO_MIXES * MAX_AUDIO_CHANNELS, std::vector<float>(tick));
	struct audio_output_data mixes[MAX_AUDIO_MIXES] = {};
	for (size_t m = 0; m < MAX_AUDIO_MIXES; m++)
		for (size_t c = 0; c < channels; c++)
			mixes[m].data[c] = planes[m * MAX_AUDIO_CHANNELS + c].data();

	uint64_t ts = 1000000000ULL;
	const uint64_t tick_ns = tick * 1000000000ULL / rate;
	const double tick_cost = best_ns([&] {
		for (int t = 0; t < ticks; t++) {
			feed(sources, samples, ts);
			uint64_t out = 0;
			kiv_audio_tick(nullptr, ts, ts + tick_ns, &out, 0x3f, mixes);
			ts += tick_ns;
		}
	});
	// The same samples copied into and out of a buffer per source, as feeding and mixing move them.
	std::vector<float> buffer(tick * channels * count);
	const double copy_cost = best_ns([&] {
		for (int t = 0; t < ticks; t++)
			for (size_t s = 0; s < count; s++)
				for (size_t ch = 0; ch < channels; ch++) {
					memcpy(&buffer[(s * channels + ch) * tick], samples.data(), tick * sizeof(float));
					memcpy(planes[ch].data(), &buffer[(s * channels + ch) * tick], tick * sizeof(float));
				}
		sink = buffer[0] + planes[0][0];
	});
	printf("audio tick, %2zu sources: %8.2f us per tick (feed included)   memcpy of the same samples: %6.2f us   "
	       "ratio %.1fx\n",
	       count, tick_cost / 1000.0 / ticks, copy_cost / 1000.0 / ticks, tick_cost / copy_cost);
	// Every tick consumes what the feed queued: anything left means the tick did not run
	// on the bench's sources, and the figure above is not the tick's.
	if (sources[0]->audio_input_buf[0].size)
		printf("  (the tick left %zu bytes queued in a source: figure not valid)\n",
		       sources[0]->audio_input_buf[0].size);

	kiv = engine;
	for (kiv_source_t *s : sources) {
		kiv_source_remove(s);
		kiv_source_release(s);
	}
}

void bench_renderer(const std::vector<float> &samples)
{
	CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	constexpr uint32_t frames = 480;
	const struct wasapi_render_source_format format = {rate, SPEAKERS_STEREO};

	// Without the endpoint: conversion, volume and peak, against a memcpy.
	std::vector<float> out(frames * channels);
	const int blocks = 20000;
	const double scale_cost = best_ns([&] {
		float peak = 0.0f;
		for (int b = 0; b < blocks; b++)
			peak += wasapi_render_copy_scaled(out.data(), samples.data(), frames * channels, 0.5f, true);
		sink = peak;
	});
	const double copy_cost = best_ns([&] {
		for (int b = 0; b < blocks; b++)
			memcpy(out.data(), samples.data(), frames * channels * sizeof(float));
		sink = out[0];
	});
	printf("renderer volume+peak, %u frames: %7.3f us per block   memcpy: %7.3f us   ratio %.1fx\n", frames,
	       scale_cost / 1000.0 / blocks, copy_cost / 1000.0 / blocks, scale_cost / copy_cost);

	// The whole write into the default endpoint: resampling, padding, buffer, copy, release.
	struct wasapi_render render = {};
	struct wasapi_render_failure failure = {};
	if (!wasapi_render_open(&render, "default", &format, &failure)) {
		printf("renderer write: no default endpoint (step %d, %08lX)\n", (int)failure.step,
		       (unsigned long)failure.hr);
		return;
	}
	std::vector<float> left(samples.begin(), samples.begin() + frames), right = left;
	struct audio_data block = {};
	block.data[0] = (uint8_t *)left.data();
	block.data[1] = (uint8_t *)right.data();
	block.frames = frames;
	// A block of 10 ms every 10 ms of wall time would take minutes; the endpoint buffer
	// holds one second, so write 50 blocks per round and let it drain between rounds.
	// Unbounded, all 50 are written; with the virtual microphone's queue bound (90 ms past
	// the period) those beyond the bound are dropped after the bound check.
	auto burst = [&](uint32_t margin_ms, int *written_blocks) {
		struct wasapi_render_block_info info = {0.5f, false, false, 0, 0, true};
		info.queue_margin_ms = margin_ms;
		double best = 1e300;
		for (int r = 0; r < rounds; r++) {
			os_sleep_ms(1100);
			int written_now = 0;
			const uint64_t start = os_gettime_ns();
			for (int b = 0; b < 50; b++) {
				uint32_t written = 0;
				float peak = 0.0f;
				written_now += wasapi_render_write(&render, &block, &info, &written, &peak, &failure) ==
					       WASAPI_RENDER_WRITTEN;
			}
			const double ns = (double)(os_gettime_ns() - start);
			best = ns < best ? ns : best;
			*written_blocks = written_now;
		}
		return best / 50;
	};
	int unbounded_written = 0, bounded_written = 0;
	const double unbounded = burst(0, &unbounded_written);
	const double bounded = burst(90, &bounded_written);
	printf("renderer write into the endpoint, %u frames: %7.2f us per block   (memcpy of the same: %.3f us)\n",
	       frames, unbounded / 1000.0, copy_cost / 1000.0 / blocks);
	printf("renderer write with the queue bound, %u frames: %7.2f us per block   ratio %.2fx   "
	       "(%d of 50 written, unbounded %d)\n",
	       frames, bounded / 1000.0, bounded / unbounded, bounded_written, unbounded_written);
	wasapi_render_release(&render);
}

} // namespace

int main()
{
	if (!kiv_startup("en-US", nullptr, nullptr)) {
		printf("engine start failed\n");
		return 1;
	}
	struct kiv_source_info info = test_source_type("bench_source", KIV_SOURCE_TYPE_INPUT, KIV_SOURCE_AUDIO,
			type_name, create, destroy);
	kiv_register_source(&info);

	std::vector<float> samples(tick * channels);
	for (size_t i = 0; i < samples.size(); i++)
		samples[i] = 0.5f * (float)sin(2.0 * 3.14159265358979323846 * 1000.0 * (double)i / rate);

	// The tick reads the rate and channel count from an audio output; this one mixes nothing.
	const struct audio_output_info output_info = {"bench", rate, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_STEREO, no_mix,
						      nullptr};
	audio_t *output = nullptr;
	if (audio_output_open(&output, &output_info) != AUDIO_OUTPUT_SUCCESS) {
		printf("audio output failed\n");
		return 1;
	}
	for (size_t count : {1, 4, 16})
		bench_tick(samples, count, output);
	audio_output_close(output);

	bench_renderer(samples);
	kiv_shutdown();
	return 0;
}
