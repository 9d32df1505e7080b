// Cost of one 1024-frame block of 48 kHz stereo audio on a source's road (conversion check,
// filter chain, monitor-capture copy through one virtual-microphone filter that copies its
// input, timing, queueing, both capture callbacks) next to a bare copy of the same samples.

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "foundation/os-time.h"
#include "objects/kiv-internal.h"
#include "objects/kiv.h"
#include "test-source-type.h"

namespace {

// time_bare_copy uses kFrames - 1 as an index mask, so this must stay a power of two. At 48 kHz
// one block lasts 1024 / 48000 s, about 21.33 ms.
constexpr uint32_t kFrames = 1024;
constexpr uint32_t kRate = 48000;
// Must be divisible by four: time_path runs four quarters of 500 blocks but divides by the full
// 2000.
constexpr int kBlocksPerRound = 2000;
constexpr int kRounds = 7;

/* A virtual-microphone filter that copies its input into its own planes and hands those on. */
struct copy_filter {
	// The filter owns these samples and out only points at them, so a returned block is valid
	// until the next call or until the filter is destroyed.
	std::vector<float> planes[2];
	struct kiv_audio_data out = {};
};

const char *filter_name(void *)
{
	return "bench copy filter";
}

void *filter_create(kiv_data_t *, kiv_source_t *)
{
	return new copy_filter;
}

void filter_destroy(void *data)
{
	delete static_cast<copy_filter *>(data);
}

// Hands on the filter's own block instead of the input, which is left unchanged. Two channels of
// float samples are expected.
struct kiv_audio_data *filter_audio(void *data, struct kiv_audio_data *audio)
{
	auto *f = static_cast<copy_filter *>(data);
	for (size_t ch = 0; ch < 2; ch++) {
		// Allocates only when a block is larger than any before it, so with fixed-size blocks just
		// the first call pays. Growing may move the storage, which is why out.data is set again on
		// every call.
		f->planes[ch].resize(audio->frames);
		memcpy(f->planes[ch].data(), audio->data[ch], audio->frames * sizeof(float));
		f->out.data[ch] = reinterpret_cast<uint8_t *>(f->planes[ch].data());
	}
	f->out.frames = audio->frames;
	f->out.timestamp = audio->timestamp;
	return &f->out;
}

void *source_create(kiv_data_t *, kiv_source_t *)
{
	return new int(0);
}

void source_destroy(void *data)
{
	delete static_cast<int *>(data);
}

// Volatile, so that the reads feeding it cannot be optimized away.
volatile float sink;

// Serves both the normal and the monitor capture. It reads the last sample of the second channel,
// so a block must be stereo float and hold at least one frame.
void capture(void *, kiv_source_t *, const struct audio_data *audio, bool)
{
	sink = reinterpret_cast<const float *>(audio->data[1])[audio->frames - 1];
}

/* The audio tick's part: drop what was queued, outside the timed rounds. */
void drain(kiv_source_t *source)
{
	// The queues are emptied under the mutex that guards them, in case another thread touches
	// them.
	pthread_mutex_lock(&source->audio_buf_mutex);
	for (auto &queue : source->audio_input_buf)
		if (queue.size)
			deque_pop_front(&queue, nullptr, queue.size);
	pthread_mutex_unlock(&source->audio_buf_mutex);
}

// Nanoseconds per block in the best round. ts is taken by reference, so a later measurement
// continues the timeline instead of jumping back to an earlier time.
double time_path(kiv_source_t *source, std::vector<float> planes[2], uint64_t &ts)
{
	struct kiv_source_audio audio = {};
	audio.data[0] = reinterpret_cast<const uint8_t *>(planes[0].data());
	audio.data[1] = reinterpret_cast<const uint8_t *>(planes[1].data());
	audio.frames = kFrames;
	audio.speakers = SPEAKERS_STEREO;
	audio.format = AUDIO_FORMAT_FLOAT_PLANAR;
	audio.samples_per_sec = kRate;

	// Larger than any real measurement, so the first round always replaces it.
	double best = 1e300;
	for (int round = 0; round < kRounds; round++) {
		// Starts each round with empty queues, and does so before the clock is read.
		drain(source);
		const uint64_t start = os_gettime_ns();
		for (int i = 0; i < kBlocksPerRound / 4; i++) {
			audio.timestamp = ts;
			// 1024 * 1,000,000,000 / 48000 is 21,333,333 after integer division, so the timeline
			// falls a third of a nanosecond short per block.
			ts += (uint64_t)kFrames * 1000000000ull / kRate;
			kiv_source_output_audio(source, &audio);
		}
		// The queue cap (1000 ticks) is never reached: drain between quarter rounds.
		const uint64_t part = os_gettime_ns() - start;
		drain(source);
		uint64_t rest = 0;
		// The other three quarters. Each is timed on its own and drained after its clock has
		// stopped, so draining never enters the sum.
		for (int q = 0; q < 3; q++) {
			const uint64_t s = os_gettime_ns();
			for (int i = 0; i < kBlocksPerRound / 4; i++) {
				audio.timestamp = ts;
				ts += (uint64_t)kFrames * 1000000000ull / kRate;
				kiv_source_output_audio(source, &audio);
			}
			rest += os_gettime_ns() - s;
			drain(source);
		}
		best = std::min(best, (double)(part + rest) / kBlocksPerRound);
	}
	return best;
}

// The lower bound for the path: 2 channels * 1024 samples * 4 bytes = 8192 bytes per block, with
// no engine code involved.
double time_bare_copy(std::vector<float> planes[2])
{
	std::vector<float> out[2] = {std::vector<float>(kFrames), std::vector<float>(kFrames)};
	double best = 1e300;
	for (int round = 0; round < kRounds; round++) {
		const uint64_t start = os_gettime_ns();
		for (int i = 0; i < kBlocksPerRound; i++) {
			for (size_t ch = 0; ch < 2; ch++)
				memcpy(out[ch].data(), planes[ch].data(), kFrames * sizeof(float));
			// Reads a different sample on each pass, alternating between the channels, so both
			// copies have to be made.
			sink = out[i & 1][i & (kFrames - 1)];
		}
		best = std::min(best, (double)(os_gettime_ns() - start) / kBlocksPerRound);
	}
	return best;
}

} // namespace

// Measures the bare copy, then the path with no filter, with an ordinary filter and with a monitor
// filter. One source and one timeline serve all three path runs.
int main()
{
	if (!kiv_startup("en-US", nullptr, nullptr))
		return 1;
	struct kiv_audio_info ai = {kRate, SPEAKERS_STEREO};
	if (!kiv_reset_audio(&ai)) {
		kiv_shutdown();
		return 1;
	}

	struct kiv_source_info source_info = test_source_type("bench_audio_source", KIV_SOURCE_TYPE_INPUT,
			KIV_SOURCE_AUDIO, filter_name, source_create, source_destroy);
	kiv_register_source(&source_info);

	struct kiv_source_info filter_info = test_source_type("bench_copy_filter", KIV_SOURCE_TYPE_FILTER,
			KIV_SOURCE_AUDIO | KIV_SOURCE_MONITOR_FILTER, filter_name, filter_create, filter_destroy);
	// Set separately because the helper is given only the create and destroy callbacks.
	filter_info.filter_audio = filter_audio;
	kiv_register_source(&filter_info);
	// Registers the same filter code again without the monitor flag, so the gap between the two
	// filter figures comes from how the engine treats the flag and not from the filter's work.
	filter_info.id = "bench_plain_copy_filter";
	filter_info.output_flags = KIV_SOURCE_AUDIO;
	kiv_register_source(&filter_info);

	std::vector<float> planes[2] = {std::vector<float>(kFrames), std::vector<float>(kFrames)};
	// Two ramps of opposite sign, so the channels differ and are not silent: sample 512 is 0.5 on
	// the left and -0.5 on the right.
	for (uint32_t i = 0; i < kFrames; i++) {
		planes[0][i] = (float)i / kFrames;
		planes[1][i] = -(float)i / kFrames;
	}

	kiv_source_t *source = kiv_source_create("bench_audio_source", "bench", nullptr, nullptr);
	// Out of the engine's own audio tick: the benchmark drains the queues itself.
	kiv_source_remove(source);
	kiv_source_add_audio_capture_callback(source, capture, nullptr);
	kiv_source_add_monitor_audio_capture_callback(source, capture, nullptr);
	uint64_t ts = os_gettime_ns();

	const double bare = time_bare_copy(planes);
	const double path_plain = time_path(source, planes, ts);

	kiv_source_t *plain_filter = kiv_source_create_private("bench_plain_copy_filter", "plain copy", nullptr);
	kiv_source_filter_add(source, plain_filter);
	const double path_ordinary = time_path(source, planes, ts);
	// The ordinary filter leaves the chain before the monitor filter is added, so each figure
	// covers exactly one filter.
	kiv_source_filter_remove(source, plain_filter);
	kiv_source_release(plain_filter);

	kiv_source_t *filter = kiv_source_create_private("bench_copy_filter", "copy", nullptr);
	kiv_source_filter_add(source, filter);
	const double path_filtered = time_path(source, planes, ts);

	printf("48 kHz stereo float planar, %u-frame blocks, best of %d rounds of %d blocks\n", kFrames, kRounds,
	       kBlocksPerRound);
	printf("%-46s %9.1f ns per block\n", "bare copy of the block's samples (baseline)", bare);
	printf("%-46s %9.1f ns per block  %7.2fx bare copy\n", "source audio path, no filter", path_plain,
	       path_plain / bare);
	printf("%-46s %9.1f ns per block  %7.2fx bare copy\n", "source audio path, one ordinary copy filter",
	       path_ordinary, path_ordinary / bare);
	printf("%-46s %9.1f ns per block  %7.2fx bare copy\n", "source audio path, one 0x10 copy filter",
	       path_filtered, path_filtered / bare);
	// 21,333,333 ns is the length of one block, so a path cost of 21,333 ns would print as 0.100
	// %.
	printf("%-46s %9.3f %% of one block's 21.3 ms\n", "share of real time (0x10 filter)",
	       path_filtered / 21333333.0 * 100.0);

	// Filter and callbacks are detached while the source still exists; the source is released
	// last, before shutdown.
	kiv_source_filter_remove(source, filter);
	kiv_source_release(filter);
	kiv_source_remove_audio_capture_callback(source, capture, nullptr);
	kiv_source_remove_monitor_audio_capture_callback(source, capture, nullptr);
	kiv_source_release(source);
	kiv_shutdown();
	return 0;
}
