// Cost of the bleep filter per 1024-frame block of 48 kHz stereo audio, the plug-in loaded
// through the engine from the run tree (run from bin/64bit). Baseline: a memcpy of the
// block. Against it: the filter as a pure delay, the filter with a window bleeping every
// sample, and the filter feeding a running recogniser worker (synthetic tone model).

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "objects/kiv-source-internal.h"
#include "objects/kiv.h"
#include "bleep-windows.h"
#include "synthetic-model.h"

namespace {

constexpr uint32_t frames = 1024;
constexpr size_t blocks = 4000; // about 85 s of audio, so the 5 s line is full most of the time
// The per-block figures are the best of rounds of this many blocks, each taken once the
// line is full: on a loaded machine a round that the scheduler interrupts counts for
// milliseconds, which a mean over all blocks would spread over every block.
constexpr size_t round_blocks = 200;
constexpr size_t warm_blocks = 400; // more than the 5 s line holds

struct bench_block {
	std::vector<float> input[2];
	std::vector<float> planes[2];
	struct kiv_audio_data audio = {};

	bench_block()
	{
		for (int ch = 0; ch < 2; ch++) {
			input[ch].resize(frames);
			planes[ch].resize(frames);
			for (uint32_t i = 0; i < frames; i++)
				input[ch][i] = (float)((i * 7 + ch) % 1000) / 1000.0f - 0.5f;
		}
	}
	void refill()
	{
		for (int ch = 0; ch < 2; ch++) {
			memcpy(planes[ch].data(), input[ch].data(), frames * sizeof(float));
			audio.data[ch] = reinterpret_cast<uint8_t *>(planes[ch].data());
		}
		audio.frames = frames;
		audio.timestamp = os_gettime_ns();
	}
};

// The best mean ns per block over rounds of step(n) for the blocks after the first
// warm_blocks.
template<typename Step> double best_round_ns(Step &&step)
{
	for (size_t n = 0; n < warm_blocks; n++)
		step(n);
	double best = 1e300;
	for (size_t first = warm_blocks; first + round_blocks <= blocks; first += round_blocks) {
		const uint64_t start = os_gettime_ns();
		for (size_t n = first; n < first + round_blocks; n++)
			step(n);
		const double ns = (double)(os_gettime_ns() - start) / round_blocks;
		best = ns < best ? ns : best;
	}
	return best;
}

// ns per block of refilling the block and copying it once more, as a filter that only
// moves the audio would.
double run_memcpy()
{
	bench_block block;
	std::vector<float> copy[2] = {std::vector<float>(frames), std::vector<float>(frames)};
	const double ns = best_round_ns([&](size_t) {
		block.refill();
		for (int ch = 0; ch < 2; ch++)
			memcpy(copy[ch].data(), block.audio.data[ch], frames * sizeof(float));
	});
	volatile float sink = copy[0][5] + copy[1][7];
	(void)sink;
	return ns;
}

double run_filter(kiv_source_t *filter)
{
	bench_block block;
	auto filter_audio = filter->info.filter_audio;
	void *data = filter->context.data;
	size_t released = 0;
	const double ns = best_round_ns([&](size_t) {
		block.refill();
		released += filter_audio(data, &block.audio) != nullptr;
	});
	if (!released)
		printf("  (no block left the delay line)\n");
	return ns;
}

// ns per 1000 frames of the filter fed blocks of the given sizes in turn (at most 1024
// frames each), as a source whose device or resampler changes its block size does.
double run_filter_sizes(kiv_source_t *filter, const std::vector<uint32_t> &sizes)
{
	bench_block block;
	auto filter_audio = filter->info.filter_audio;
	void *data = filter->context.data;
	uint64_t handed_in = 0;
	const uint64_t start = os_gettime_ns();
	for (size_t n = 0; n < blocks; n++) {
		block.refill();
		block.audio.frames = sizes[n % sizes.size()];
		handed_in += block.audio.frames;
		filter_audio(data, &block.audio);
	}
	const uint64_t total = os_gettime_ns() - start;
	return (double)total * 1000.0 / (double)handed_in;
}

kiv_source_t *make_filter(bool asr, const std::string &model_dir, bool bleep_everything)
{
	kiv_data_t *s = kiv_data_create();
	kiv_data_set_int(s, "delay_ms", 5000);
	kiv_data_set_bool(s, "asr_enabled", asr);
	kiv_data_set_string(s, "model_dir", model_dir.c_str());
	kiv_source_t *filter = kiv_source_create_private("vorn_bleep_filter", "bench", s);
	if (filter && bleep_everything) {
		set_bleep_windows(s, {{1, INT64_MAX}});
		kiv_source_update(filter, s);
	}
	kiv_data_release(s);
	return filter;
}

// Waits up to 20 s for the worker to report a running recogniser.
bool wait_running(kiv_source_t *filter)
{
	const uint64_t until = os_gettime_ns() + 20000000000ULL;
	while (os_gettime_ns() < until) {
		kiv_data_t *settings = kiv_source_get_settings(filter);
		const bool running = strncmp(kiv_data_get_string(settings, "asr_status"), "running:", 8) == 0;
		kiv_data_release(settings);
		if (running)
			return true;
		os_sleep_ms(20);
	}
	return false;
}

void quiet_log(int, const char *, va_list, void *) {}

} // namespace

int run_filter_bench()
{
	printf("bleep filter, 1024-frame blocks of 48 kHz stereo, delay 5000 ms, %zu blocks per run, best of rounds of %zu\n",
	       blocks, round_blocks);
	base_set_log_handler(quiet_log, nullptr);
	if (!kiv_startup("en-US", nullptr, nullptr)) {
		printf("  engine start failed\n");
		return 1;
	}
	struct kiv_audio_info ai = {48000, SPEAKERS_STEREO};
	kiv_reset_audio(&ai);
	kiv_load_all_modules();
	kiv_post_load_modules();

	const double base = run_memcpy();
	printf("  %-46s %9.0f ns/block\n", "memcpy of the block (baseline)", base);

	struct run {
		const char *name;
		bool asr;
		bool bleep;
	};
	const run runs[] = {
		{"filter, pure delay", false, false},
		{"filter, every sample bleeped with the tone", false, true},
		{"filter, feeding a running recogniser worker", true, false},
	};
	const std::string temp = getenv("TEMP") ? getenv("TEMP") : ".";
	const std::string model = temp + "/sorvel-filter-bench/tone";
	const bool model_ok = synthetic_model::write_model(model, {{"敏", 500.0}, {"感", 1500.0}});

	int rc = 0;
	for (const run &r : runs) {
		if (r.asr && !model_ok) {
			printf("  %-46s skipped (model not written)\n", r.name);
			continue;
		}
		kiv_source_t *filter = make_filter(r.asr, r.asr ? model : std::string(), r.bleep);
		if (!filter) {
			printf("  %-46s failed: the plug-in did not load\n", r.name);
			rc = 1;
			break;
		}
		if (r.asr && !wait_running(filter)) {
			printf("  %-46s skipped (worker not running)\n", r.name);
			kiv_source_release(filter);
			continue;
		}
		const double ns = run_filter(filter);
		printf("  %-46s %9.0f ns/block  (%.1fx memcpy, %.3f%% of the block's 21.3 ms)\n", r.name, ns, ns / base,
		       ns / 21333333.0 * 100.0);
		kiv_source_release(filter);
	}

	// The delay line counted in frames: blocks of one size against blocks whose size
	// changes every call, per 1000 frames handed in.
	if (rc == 0) {
		kiv_source_t *fixed = make_filter(false, std::string(), false);
		kiv_source_t *varying = make_filter(false, std::string(), false);
		if (fixed && varying) {
			// One run each first, so that both lines are full and warm when timed.
			run_filter_sizes(fixed, {480});
			run_filter_sizes(varying, {480, 960, 441});
			const double fixed_ns = run_filter_sizes(fixed, {480});
			const double varying_ns = run_filter_sizes(varying, {480, 960, 441});
			printf("  %-46s %9.0f ns/1000 frames\n", "pure delay, 480-frame blocks", fixed_ns);
			printf("  %-46s %9.0f ns/1000 frames  (%.2fx the fixed size)\n", "pure delay, blocks of 480, 960, 441 in turn",
			       varying_ns, varying_ns / fixed_ns);
		}
		if (fixed)
			kiv_source_release(fixed);
		if (varying)
			kiv_source_release(varying);
	}

	kiv_shutdown();
	base_set_log_handler(nullptr, nullptr);
	return rc;
}
