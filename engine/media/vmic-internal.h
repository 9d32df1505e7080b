#pragma once
// Between the virtual-microphone bus and its renderers. Internal to the core library.

#include <pthread.h>
#include <windows.h>

#include <atomic>

#include "media/vmic.h"
#include "media/vmic-drift.h"
#include "media/wasapi-render.h"
#include "objects/kiv-source.h"

struct audio_data;

/* One source played on the bus's endpoint. */
struct kiv_vorn_vmic_renderer {
	kiv_source_t *source; /* no reference: the bus removes the renderer before the source goes */
	char *endpoint_id;
	struct wasapi_render device;
	bool has_video;
	bool paused;
	bool first_block_logged;
	uint64_t last_error_log_ns;
	int failures;
	/* The queue ahead of the endpoint, held at its level by the resampling correction;
	 * its counters (drops past the ceiling, dry runs, stalls) live across reopenings. */
	struct vmic_drift drift;
	uint32_t max_queued_frames; /* the most ever queued after a write */
	SRWLOCK lock; /* exclusive only; the feed never waits for it */
	/* The drift figures as of the latest block, for readers on other threads. */
	std::atomic<int64_t> shown_level_us;
	std::atomic<int64_t> shown_correction_ppm;
	std::atomic<uint64_t> shown_dropped_blocks;
	std::atomic<uint64_t> shown_dropped_us;
	std::atomic<uint64_t> shown_dry_count;
	std::atomic<uint64_t> shown_dry_us;
	std::atomic<uint64_t> shown_stall_count;
	std::atomic<uint64_t> shown_stall_us;
	std::atomic<bool> shown_rendering;
};

void kiv_vorn_vmic_renderer_read_stats(const struct kiv_vorn_vmic_renderer *renderer,
				       struct kiv_vorn_vmic_stats *stats);

struct kiv_vorn_vmic_renderer *kiv_vorn_vmic_renderer_create(kiv_source_t *source);
void kiv_vorn_vmic_renderer_destroy(struct kiv_vorn_vmic_renderer *renderer);
void kiv_vorn_vmic_renderer_rebuild(struct kiv_vorn_vmic_renderer *renderer);
void kiv_vorn_vmic_feed(void *renderer, kiv_source_t *source, const struct audio_data *audio_data, bool muted);
void kiv_vorn_vmic_raise_level(float peak);

/* The bus's endpoint, read by renderers under the bus lock (they are built and rebuilt under it). */
const char *kiv_vorn_vmic_device_id(void);
const char *kiv_vorn_vmic_device_name(void);
