#pragma once
// The audio output: the engine's audio clock. One thread wakes every 1024 sample frames,
// has the mixing callback fill up to six mixes, clamps them and hands each mix to the
// inputs connected to it, converted per input where an input asks for another format.

#include "foundation/c-defs.h"
#include "media/media-io-defs.h"

KIV_C_BEGIN

/* Frames of every tick of the audio thread. */
#define AUDIO_OUTPUT_FRAMES 1024
/* Mixes an audio output fills each tick. */
#define MAX_AUDIO_MIXES 6
/* Channels of a speaker layout, at most. */
#define MAX_AUDIO_CHANNELS 8

enum audio_format {
	AUDIO_FORMAT_UNKNOWN = 0,
	AUDIO_FORMAT_U8BIT = 1,
	AUDIO_FORMAT_16BIT = 2,
	AUDIO_FORMAT_32BIT = 3,
	AUDIO_FORMAT_FLOAT = 4,
	AUDIO_FORMAT_U8BIT_PLANAR = 5,
	AUDIO_FORMAT_16BIT_PLANAR = 6,
	AUDIO_FORMAT_32BIT_PLANAR = 7,
	AUDIO_FORMAT_FLOAT_PLANAR = 8,
};

/* A speaker layout's value is its channel count. */
enum kiv_speaker_layout {
	SPEAKERS_UNKNOWN = 0,
	SPEAKERS_MONO = 1,
	SPEAKERS_STEREO = 2,
	SPEAKERS_2POINT1 = 3,
	SPEAKERS_4POINT0 = 4,
	SPEAKERS_4POINT1 = 5,
	SPEAKERS_5POINT1 = 6,
	SPEAKERS_7POINT1 = 8,
};

/* One block of audio handed to an input: plane pointers, frames per plane, start time in ns. */
struct audio_data {
	uint8_t *data[MAX_AV_PLANES];
	uint32_t frames;
	uint64_t timestamp;
};

/* One mix of a tick: the first planes point at zeroed float planes of AUDIO_OUTPUT_FRAMES samples. */
struct audio_output_data {
	float *data[MAX_AUDIO_CHANNELS];
};

/* The mixing callback: adds audio for the tick [start_ts, end_ts) into the mixes whose bit is
 * set in active_mixes, writes the block's timestamp to *out_ts and returns true to deliver it. */
typedef bool (*audio_input_callback_t)(void *param, uint64_t start_ts, uint64_t end_ts, uint64_t *out_ts,
				       uint32_t active_mixes, struct audio_output_data *mixes);

/* An input's callback, called on the audio thread with each block of its mix. */
typedef void (*audio_output_callback_t)(void *param, size_t mix_idx, struct audio_data *data);

struct audio_output_info {
	const char *name; /* kept, not copied: must outlive the output */
	uint32_t samples_per_sec;
	enum audio_format format;
	enum kiv_speaker_layout speakers;
	audio_input_callback_t input_callback;
	void *input_param;
};

/* The format an input asks for; zero fields mean the output's own. */
struct audio_conversion_info {
	uint32_t samples_per_sec;
	enum audio_format format;
	enum kiv_speaker_layout speakers;
	bool allow_clipping; /* receive the mix before clamping */
};

typedef struct audio_output audio_t;

#define AUDIO_OUTPUT_SUCCESS 0
#define AUDIO_OUTPUT_INVALIDPARAM -1
#define AUDIO_OUTPUT_FAIL -2

static inline uint32_t get_audio_channels(enum kiv_speaker_layout speakers)
{
	switch (speakers) {
	case SPEAKERS_MONO:
	case SPEAKERS_STEREO:
	case SPEAKERS_2POINT1:
	case SPEAKERS_4POINT0:
	case SPEAKERS_4POINT1:
	case SPEAKERS_5POINT1:
	case SPEAKERS_7POINT1:
		return (uint32_t)speakers;
	default:
		return 0;
	}
}

/* Bytes of one sample of one channel; 0 for an unknown format. */
static inline size_t get_audio_bytes_per_channel(enum audio_format format)
{
	switch (format) {
	case AUDIO_FORMAT_U8BIT:
	case AUDIO_FORMAT_U8BIT_PLANAR:
		return 1;
	case AUDIO_FORMAT_16BIT:
	case AUDIO_FORMAT_16BIT_PLANAR:
		return 2;
	case AUDIO_FORMAT_32BIT:
	case AUDIO_FORMAT_FLOAT:
	case AUDIO_FORMAT_32BIT_PLANAR:
	case AUDIO_FORMAT_FLOAT_PLANAR:
		return 4;
	default:
		return 0;
	}
}

static inline bool is_audio_planar(enum audio_format format)
{
	return format >= AUDIO_FORMAT_U8BIT_PLANAR && format <= AUDIO_FORMAT_FLOAT_PLANAR;
}

/* Planes of a block: one per channel for planar formats, else one. */
static inline size_t get_audio_planes(enum audio_format format, enum kiv_speaker_layout speakers)
{
	return is_audio_planar(format) ? get_audio_channels(speakers) : 1;
}

/* Bytes of one plane holding frames sample frames. */
static inline size_t get_audio_size(enum audio_format format, enum kiv_speaker_layout speakers, uint32_t frames)
{
	const size_t per_frame = is_audio_planar(format)
					 ? get_audio_bytes_per_channel(format)
					 : get_audio_bytes_per_channel(format) * get_audio_channels(speakers);
	return per_frame * frames;
}

/* Duration of frames at sample_rate in ns, rounded down. The product goes through 128 bits so
 * that a time computed from a running frame count never drifts from the ideal clock. */
static inline uint64_t audio_frames_to_ns(uint32_t sample_rate, uint64_t frames)
{
	return (uint64_t)((unsigned __int128)frames * 1000000000u / sample_rate);
}

/* Opens the output and starts its thread: AUDIO_OUTPUT_SUCCESS, AUDIO_OUTPUT_INVALIDPARAM
 * (nothing made) or AUDIO_OUTPUT_FAIL (everything made so far freed). */
KIV_EXPORT int audio_output_open(audio_t **audio, const struct audio_output_info *info);
/* Stops the thread and frees the output with its inputs; null is ignored. */
KIV_EXPORT void audio_output_close(audio_t *audio);

/* Connects callback/param to mix mix_idx, converting to conversion (null: the output's format).
 * False for a null output, a mix index above 5, a pair already connected to that mix or a
 * conversion that cannot be made. */
KIV_EXPORT bool audio_output_connect(audio_t *audio, size_t mix_idx, const struct audio_conversion_info *conversion,
				     audio_output_callback_t callback, void *param);
/* Removes the first connection of callback/param from mix mix_idx; unknown pairs are ignored. */
KIV_EXPORT void audio_output_disconnect(audio_t *audio, size_t mix_idx, audio_output_callback_t callback,
					void *param);

/* True when any mix has an input; false for null. */
KIV_EXPORT bool audio_output_active(const audio_t *audio);

/* Bytes of one sample frame in one plane. */
KIV_EXPORT size_t audio_output_get_block_size(const audio_t *audio);
KIV_EXPORT size_t audio_output_get_planes(const audio_t *audio);
KIV_EXPORT size_t audio_output_get_channels(const audio_t *audio);
KIV_EXPORT uint32_t audio_output_get_sample_rate(const audio_t *audio);
/* The output's stored description, owned by the output. */
KIV_EXPORT const struct audio_output_info *audio_output_get_info(const audio_t *audio);

KIV_C_END
