#pragma once
// Playing engine audio on one render endpoint through a WASAPI shared-mode client: opening
// the endpoint, converting blocks to its mix format, holding audio in step with a source's
// video, and writing blocks with volume and peak. The virtual-microphone renderer and audio
// monitoring each keep one of these per source and differ only in what they log and when.
// Internal to the core library; C++ only.

#ifndef __cplusplus
#error "wasapi-render.h is for C++ translation units"
#endif

#include <stdint.h>

#include "foundation/darray.h"
#include "foundation/deque.h"
#include "media/audio-io.h"
#include "media/audio-resampler.h"

struct IAudioClient;
struct IAudioRenderClient;
typedef struct tWAVEFORMATEX WAVEFORMATEX;

/* Steps of opening an endpoint and of writing a block, named by the callers' log lines. */
enum wasapi_render_step {
	WASAPI_RENDER_STEP_NONE = 0, /* no engine audio: nothing to log */
	WASAPI_RENDER_STEP_ENUMERATOR,
	WASAPI_RENDER_STEP_GET_DEVICE,
	WASAPI_RENDER_STEP_ACTIVATE,
	WASAPI_RENDER_STEP_MIX_FORMAT,
	WASAPI_RENDER_STEP_FLOAT_FORMAT, /* the mix format's samples are not 32-bit float */
	WASAPI_RENDER_STEP_INITIALIZE,
	WASAPI_RENDER_STEP_RESAMPLER,
	WASAPI_RENDER_STEP_BUFFER_SIZE,
	WASAPI_RENDER_STEP_RENDER_CLIENT,
	WASAPI_RENDER_STEP_START,
	WASAPI_RENDER_STEP_PADDING,
	WASAPI_RENDER_STEP_GET_BUFFER,
	WASAPI_RENDER_STEP_RELEASE_BUFFER,
};

/* What went wrong, for the caller's log line. */
struct wasapi_render_failure {
	enum wasapi_render_step step;
	long hr;
	/* For WASAPI_RENDER_STEP_FLOAT_FORMAT: the mix format found. */
	uint16_t format_tag;
	uint16_t bits_per_sample;
};

/* One endpoint and its conversion and sync state. Zero-initialised means released. */
struct wasapi_render {
	IAudioClient *client;
	IAudioRenderClient *render_client;

	uint64_t last_block_ns; /* when the previous block entered the sync queue */
	uint64_t ref_video_ts;  /* the sync queue's reference video timestamp; 0 until taken */
	uint64_t video_stall_ns;

	audio_resampler_t *resampler;
	uint32_t device_rate;
	uint32_t device_channels;
	uint32_t period_frames; /* the endpoint's default period, in device frames */
	uint32_t source_channels; /* planes the conversion reads from each block */

	/* Frames queued in the endpoint buffer when the last block came (before writing it),
	 * and the bound that block was held to (0 without one). */
	uint32_t last_padding;
	uint32_t queue_bound;
	/* With the last block: silence written ahead of it (the lead), and the frames the
	 * renderer still held ahead of the endpoint (in the sync queue and the resampler). */
	uint32_t last_lead;
	uint32_t last_held;
	uint64_t sync_frames; /* frames waiting in the sync queue */
	double applied_correction; /* the resampler's compensation now in force */

	/* Whether a block was written since the endpoint was opened, and whether the last one
	 * written, not the first, found the queue empty (the endpoint had run dry and played
	 * silence before it). */
	bool wrote_first_block;
	bool last_write_dry;

	/* Entries back to back: timestamp (u64), frames (u32), frames x channels floats. */
	struct deque sync_queue;
	DARRAY(uint8_t) sync_block;
};

/* The engine side of the conversion: its sample rate and speaker layout (planar float). */
struct wasapi_render_source_format {
	uint32_t samples_per_sec;
	enum kiv_speaker_layout speakers;
	bool adjustable; /* the conversion's ratio is steered per block (block_info.correction) */
};

/* Per block: what the caller knows about the source at this moment. */
struct wasapi_render_block_info {
	float volume;
	bool muted;
	bool use_sync;        /* run the sync queue (the source has video that audio follows) */
	uint64_t video_ts;    /* the source's last video frame time; 0 when none was shown */
	int64_t sync_offset;  /* the source's audio sync offset in ns */
	bool measure_peak;
	/* When not 0, audio queued ahead of the endpoint is kept within its period plus this
	 * margin: a block that would take the queue past that bound is not written. */
	uint32_t queue_margin_ms;
	/* When not 0, the first block written after opening is preceded by this much silence:
	 * the queue then starts with room for blocks that come late, instead of running dry
	 * whenever the capture thread that feeds it is a little behind. */
	uint32_t lead_ms;
	uint32_t lead_frames; /* the lead in endpoint frames; when not 0 it stands for lead_ms */
	/* For an adjustable conversion: output frames made beyond the nominal ratio, as a
	 * fraction (applied from this block on). */
	double correction;
};

enum wasapi_render_result {
	WASAPI_RENDER_WRITTEN, /* frames went into the endpoint buffer */
	WASAPI_RENDER_DROPPED, /* nothing written, nothing wrong (resampling failed, sync held it) */
	WASAPI_RENDER_FAILED,  /* an endpoint call failed: see the failure record */
	WASAPI_RENDER_OVER_BOUND, /* not written: the queue would pass its bound (*frames_written: the block's frames) */
};

/* The queue bound for an endpoint period and a margin, in device frames. */
uint32_t wasapi_render_queue_bound(const struct wasapi_render *render, uint32_t margin_ms);

/* Speaker layout for a WAVEFORMATEXTENSIBLE channel mask and channel count. */
enum kiv_speaker_layout speaker_layout_from_mask(uint32_t mask, uint32_t channels);

/* True when the format's samples are 32-bit IEEE float (plain or extensible). */
bool wasapi_format_is_float32(const WAVEFORMATEX *format);

/* Opens endpoint_id ("default" for the console role's default render endpoint) and starts
 * it. On failure *failure names the step; objects made so far stay in the record for
 * wasapi_render_release. Needs COM on the calling thread. */
bool wasapi_render_open(struct wasapi_render *render, const char *endpoint_id,
			const struct wasapi_render_source_format *source_format, struct wasapi_render_failure *failure);

/* The part of wasapi_render_open after the endpoint's client was activated into
 * render->client (a reference the record owns from then on): sets it up and starts it. */
bool wasapi_render_open_client(struct wasapi_render *render, const struct wasapi_render_source_format *source_format,
			       struct wasapi_render_failure *failure);

/* Stops the client, releases the endpoint objects and the resampler and frees the queue. */
void wasapi_render_release(struct wasapi_render *render);

/* Whether the block carries every plane the conversion reads: one made for another layout
 * (the engine's audio reset under a running capture) would be read past its planes. */
bool wasapi_render_block_fits(const struct wasapi_render *render, const struct audio_data *block);

/* Converts, syncs and writes one engine block. *frames_written and *peak are set when
 * WASAPI_RENDER_WRITTEN is returned (peak only when measured and not muted, else 0). */
enum wasapi_render_result wasapi_render_write(struct wasapi_render *render, const struct audio_data *block,
					      const struct wasapi_render_block_info *info, uint32_t *frames_written,
					      float *peak, struct wasapi_render_failure *failure);

/* The sync queue on its own: appends the block (interleaved device-format floats) and
 * returns the block to play now, or null when nothing is to be played yet. */
const float *wasapi_render_sync(struct wasapi_render *render, const float *samples, uint32_t frames, uint64_t ts,
				uint32_t padding, uint64_t video_ts, int64_t sync_offset, uint64_t now,
				uint32_t *out_frames);

/* Multiplies by volume when it differs from 1 by more than 0.0001 and copies into dst;
 * returns the peak magnitude of what was copied when measure is set (else 0). */
float wasapi_render_copy_scaled(float *dst, const float *src, size_t count, float volume, bool measure);

/* Whether two endpoint ids name the same endpoint, "default" standing for the current
 * default render endpoint's id (the empty string when it cannot be read); false when
 * either is null. Needs COM on the calling thread. */
bool audio_device_ids_equal(const char *id1, const char *id2);
