#pragma once
// Between the virtual-microphone bus and its renderers. Internal to the core library.

#include <pthread.h>
#include <windows.h>

#include "media/vmic.h"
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
	/* The endpoint queue's bound: blocks dropped to keep within it, in how many runs of
	 * consecutive drops (each logged once), the most ever queued after a write, and how
	 * often the queue had run empty. */
	bool dropping;
	int drop_occurrences;
	uint64_t dropped_blocks;
	uint64_t dropped_frames;
	uint32_t max_queued_frames;
	uint64_t dry_writes; /* blocks written into a queue that had run empty */
	SRWLOCK lock; /* exclusive only; the feed never waits for it */
};

struct kiv_vorn_vmic_renderer *kiv_vorn_vmic_renderer_create(kiv_source_t *source);
void kiv_vorn_vmic_renderer_destroy(struct kiv_vorn_vmic_renderer *renderer);
void kiv_vorn_vmic_renderer_rebuild(struct kiv_vorn_vmic_renderer *renderer);
void kiv_vorn_vmic_feed(void *renderer, kiv_source_t *source, const struct audio_data *audio_data, bool muted);
void kiv_vorn_vmic_raise_level(float peak);

/* The bus's endpoint, read by renderers under the bus lock (they are built and rebuilt under it). */
const char *kiv_vorn_vmic_device_id(void);
const char *kiv_vorn_vmic_device_name(void);
