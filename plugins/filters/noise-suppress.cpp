/*
 * Cuts float audio into 10 ms segments, runs Speex noise suppression on them and joins the results
 * into blocks of the sizes that came in. Configuring builds one Speex state per channel;
 * processing queues a block with its frame count and timestamp, moves whole segments from the
 * input to the output queues, and returns the oldest block once enough output is there. The
 * channels' queues move in step, so channel 0 speaks for all. Nothing here locks, so callers must
 * keep configure, process and free apart, and the struct must be zeroed before its first use.
 */
#include "noise-suppress.h"

#include <math.h>
#include <string.h>

#include <speex/speex_preprocess.h>

#include "foundation/bmem.h"

namespace {

// Stored in the queue as raw bytes, one record per block, so it has to stay trivially copyable.
struct block_info {
	uint32_t frames;
	uint64_t timestamp;
};

constexpr uint64_t max_timestamp_gap_ns = 1000000000ULL;
constexpr uint64_t segment_latency_ns = 10000000ULL;

void clear_queue(deque *q)
{
	if (q->size)
		deque_pop_front(q, nullptr, q->size);
}

void clear_queues(noise_suppress_dsp *ns)
{
	// Block records and samples are dropped together; a record left behind would wait for audio
	// that no longer exists.
	clear_queue(&ns->info_buffer);
	for (size_t c = 0; c < MAX_AV_PLANES; c++) {
		clear_queue(&ns->input_buffers[c]);
		clear_queue(&ns->output_buffers[c]);
	}
}

void destroy_states(noise_suppress_dsp *ns)
{
	// Each set of segment planes is one allocation, held by its first plane.
	bfree(ns->copy_buffers[0]);
	bfree(ns->spx_segment_buffers[0]);
	for (size_t c = 0; c < MAX_AV_PLANES; c++) {
		if (ns->spx_states[c])
			speex_preprocess_state_destroy(ns->spx_states[c]);
		// A null first state also marks the whole struct as not built, for configure and process
		// alike.
		ns->spx_states[c] = nullptr;
		ns->copy_buffers[c] = nullptr;
		ns->spx_segment_buffers[c] = nullptr;
	}
}

void create_states(noise_suppress_dsp *ns)
{
	const size_t frames = ns->frames;
	// One allocation holds the planes of all channels: at 48000 Hz in stereo that is 960 floats,
	// with channel 1 starting at 480.
	float *copy = static_cast<float *>(bzalloc(ns->channels * frames * sizeof(float)));
	int16_t *segments = static_cast<int16_t *>(bzalloc(ns->channels * frames * sizeof(int16_t)));
	for (size_t c = 0; c < ns->channels; c++) {
		ns->copy_buffers[c] = copy + c * frames;
		ns->spx_segment_buffers[c] = segments + c * frames;
		ns->spx_states[c] = speex_preprocess_state_init((int)frames, (int)ns->sample_rate);
		// Counted in bytes: four per float, so room for one segment.
		deque_reserve(&ns->input_buffers[c], frames * 4);
		deque_reserve(&ns->output_buffers[c], frames * 4);
	}
}

} // namespace

void noise_suppress_configure(noise_suppress_dsp *ns, uint32_t sample_rate, size_t channels, bool use_rnnoise,
			      int32_t suppress_level)
{
	// Clamped before the comparison below, or a larger count would look like a new format on each
	// call.
	if (channels > MAX_AV_PLANES)
		channels = MAX_AV_PLANES;
	// These three take effect without a rebuild, so moving the slider keeps the queued audio and
	// the Speex states.
	ns->suppress_level = suppress_level;
	ns->latency = segment_latency_ns;
	ns->use_rnnoise = use_rnnoise;

	const bool same_format = ns->sample_rate == sample_rate && ns->channels == channels;
	if (ns->spx_states[0] && same_format)
		return;

	// Queued audio was cut for the old format: it cannot be carried over.
	destroy_states(ns);
	clear_queues(ns);
	ns->last_timestamp = 0;
	ns->sample_rate = sample_rate;
	ns->channels = channels;
	// 441 frames at 44100 Hz, 480 at 48000 Hz. A rate below 100 gives 0, and then no states are
	// built.
	ns->frames = sample_rate / 100;
	if (ns->frames && channels)
		create_states(ns);
}

void noise_suppress_speex_segment(noise_suppress_dsp *ns)
{
	const size_t frames = ns->frames;
	for (size_t c = 0; c < ns->channels; c++) {
		speex_preprocess_ctl(ns->spx_states[c], SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &ns->suppress_level);
		const float *in = ns->copy_buffers[c];
		int16_t *seg = ns->spx_segment_buffers[c];
		for (size_t i = 0; i < frames; i++) {
			// Converting a float outside the int16_t range is undefined, hence the clamp. NaN
			// becomes -1, since fmaxf returns its other argument.
			const float x = fminf(fmaxf(in[i], -1.0f), 1.0f);
			seg[i] = (int16_t)(x * 32767.0f);
		}
		speex_preprocess_run(ns->spx_states[c], seg);
		float *out = ns->copy_buffers[c];
		for (size_t i = 0; i < frames; i++)
			out[i] = (float)seg[i] * (1.0f / 32768.0f);
	}
}

kiv_audio_data *noise_suppress_process(noise_suppress_dsp *ns, kiv_audio_data *block)
{
	if (!ns->spx_states[0])
		return block;

	const uint64_t ts = block->timestamp;
	// Zero means no earlier block. The difference is taken larger minus smaller, so a jump
	// backwards counts too and the unsigned value cannot wrap.
	if (ns->last_timestamp) {
		const uint64_t gap = ts > ns->last_timestamp ? ts - ns->last_timestamp : ns->last_timestamp - ts;
		if (gap > max_timestamp_gap_ns)
			clear_queues(ns);
	}
	ns->last_timestamp = ts;

	const block_info info = {block->frames, ts};
	deque_push_back(&ns->info_buffer, &info, sizeof(info));
	const size_t block_bytes = (size_t)block->frames * sizeof(float);
	for (size_t c = 0; c < ns->channels; c++) {
		// A missing plane is queued as silence to keep the channels equally long.
		if (block->data[c])
			deque_push_back(&ns->input_buffers[c], block->data[c], block_bytes);
		else
			deque_push_back_zero(&ns->input_buffers[c], block_bytes);
	}

	const size_t segment_bytes = ns->frames * sizeof(float);
	// With 1024-frame blocks and 480-frame segments, the first call yields 960 frames and returns
	// null. The second starts from 64 + 1024, brings the output to 1920 and returns the first
	// block, leaving 896.
	while (ns->input_buffers[0].size >= segment_bytes) {
		for (size_t c = 0; c < ns->channels; c++)
			deque_pop_front(&ns->input_buffers[c], ns->copy_buffers[c], segment_bytes);
		if (!ns->use_rnnoise)
			noise_suppress_speex_segment(ns);
		for (size_t c = 0; c < ns->channels; c++)
			deque_push_back(&ns->output_buffers[c], ns->copy_buffers[c], segment_bytes);
	}

	block_info oldest;
	deque_peek_front(&ns->info_buffer, &oldest, sizeof(oldest));
	const size_t out_bytes = (size_t)oldest.frames * sizeof(float);
	if (ns->output_buffers[0].size < out_bytes)
		return nullptr;
	deque_pop_front(&ns->info_buffer, nullptr, sizeof(oldest));

	const size_t needed = ns->channels * oldest.frames;
	if (ns->output_data_len < needed) {
		bfree(ns->output_data);
		ns->output_data = static_cast<float *>(bmalloc(needed * sizeof(float)));
		ns->output_data_len = needed;
	}
	// Clears the plane pointers beyond the channels in use.
	memset(&ns->output_audio, 0, sizeof(ns->output_audio));
	for (size_t c = 0; c < ns->channels; c++) {
		float *plane = ns->output_data + c * oldest.frames;
		ns->output_audio.data[c] = reinterpret_cast<uint8_t *>(plane);
		deque_pop_front(&ns->output_buffers[c], plane, out_bytes);
	}
	ns->output_audio.frames = oldest.frames;
	// Early engine timestamps must not wrap into the far future.
	ns->output_audio.timestamp = oldest.timestamp > ns->latency ? oldest.timestamp - ns->latency : 0;
	// Owned by ns and overwritten by a later call that returns a block.
	return &ns->output_audio;
}

void noise_suppress_free(noise_suppress_dsp *ns)
{
	destroy_states(ns);
	deque_free(&ns->info_buffer);
	for (size_t c = 0; c < MAX_AV_PLANES; c++) {
		deque_free(&ns->input_buffers[c]);
		deque_free(&ns->output_buffers[c]);
	}
	bfree(ns->output_data);
	memset(ns, 0, sizeof(*ns));
}
