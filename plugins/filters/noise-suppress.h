#pragma once
// Noise suppression on 10 ms segments: input blocks are cut into segments, each segment is
// processed per channel, and whole blocks leave once enough processed audio exists, their
// timestamps moved back by the segmenting latency. The speex method runs speexdsp's
// preprocessor; RNNoise is not part of this build, so that method passes segments through
// unprocessed with the same segmenting and timing.

#include <stddef.h>
#include <stdint.h>

#include "foundation/deque.h"
#include "media/media-io-defs.h"
#include "objects/kiv-source.h"

struct SpeexPreprocessState_;

struct noise_suppress_dsp {
	uint32_t sample_rate;
	size_t channels;
	size_t frames; /* samples per 10 ms segment */
	int32_t suppress_level;
	bool use_rnnoise;
	uint64_t last_timestamp;
	uint64_t latency;

	struct deque info_buffer;
	struct deque input_buffers[MAX_AV_PLANES];
	struct deque output_buffers[MAX_AV_PLANES];

	struct SpeexPreprocessState_ *spx_states[MAX_AV_PLANES];
	float *copy_buffers[MAX_AV_PLANES];
	int16_t *spx_segment_buffers[MAX_AV_PLANES];

	struct kiv_audio_data output_audio;
	float *output_data;
	size_t output_data_len; /* floats */
};

/* Applies the output's rate and channel count, the method and the level. The buffers and
 * speex states are made for a rate and channel count; another one rebuilds them and drops
 * the audio queued so far. */
void noise_suppress_configure(struct noise_suppress_dsp *ns, uint32_t sample_rate, size_t channels, bool use_rnnoise,
			      int32_t suppress_level);
/* Takes a block in; returns the oldest block whose audio is complete, or null. */
struct kiv_audio_data *noise_suppress_process(struct noise_suppress_dsp *ns, struct kiv_audio_data *block);
void noise_suppress_free(struct noise_suppress_dsp *ns);

/* Runs speex over one segment of each channel in place (what the filter does per segment). */
void noise_suppress_speex_segment(struct noise_suppress_dsp *ns);
