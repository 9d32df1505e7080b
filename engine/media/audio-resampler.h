#pragma once
// Conversion of blocks of audio between sample rates, sample formats and speaker layouts,
// with the converter's own delay reported so that callers can correct timestamps.

#include "media/audio-io.h"

KIV_C_BEGIN

/* One side of a conversion. */
struct audio_resample_format {
	uint32_t samples_per_sec;
	enum audio_format format;
	enum kiv_speaker_layout speakers;
};

typedef struct audio_resampler audio_resampler_t;

/* New resampler from src to dst (the destination comes first); null when it cannot be made. */
KIV_EXPORT audio_resampler_t *audio_resampler_create(const struct audio_resample_format *dst,
						     const struct audio_resample_format *src);
/* Like audio_resampler_create, for a conversion whose ratio is then steered with
 * audio_resampler_set_compensation: it runs the resampling filter even between equal rates. */
KIV_EXPORT audio_resampler_t *audio_resampler_create_adjustable(const struct audio_resample_format *dst,
								const struct audio_resample_format *src);
/* Makes correction more output frames than the nominal ratio gives (a fraction: 0.001 is one
 * frame in a thousand more, negative fewer), from the next block on, until changed. False for
 * a resampler not made adjustable or a correction the converter refuses. */
KIV_EXPORT bool audio_resampler_set_compensation(audio_resampler_t *resampler, double correction);
/* Frees the resampler; null is ignored. */
KIV_EXPORT void audio_resampler_destroy(audio_resampler_t *resampler);

/* Converts in_frames frames of input. On success the first output planes point into the
 * resampler's own buffer (valid until its next call), *out_frames holds the frames made and
 * *delay_ns the delay the resampler held before this block, in ns. False on failure, with
 * the block dropped. */
KIV_EXPORT bool audio_resampler_resample(audio_resampler_t *resampler, uint8_t *output[], uint32_t *out_frames,
					 uint64_t *delay_ns, const uint8_t *const input[], uint32_t in_frames);

KIV_C_END
