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
	bool suspended; /* the engine's audio is being reset: nothing is converted until the rebuild */
	uint64_t last_error_log_ns;
	int failures;
	uint64_t fed_ns;          /* audio was first written since the endpoint was opened (0: not yet) */
	uint64_t audio_written;   /* frames of audio (no lead) written since then */
	uint64_t next_open_ns;    /* while it is not open: no new try before this */
	uint64_t open_backoff_ns; /* the wait between two failed openings, doubled up to a bound */
	uint64_t start_wait_ns;   /* an endpoint that takes no audio this long after opening is opened anew */
	bool start_warned;        /* the wait for the endpoint's first audio was reported */
	uint64_t start_waits;     /* openings anew for an endpoint that took no audio */
	/* An episode of an endpoint that does not keep up, whatever shows it (it falls behind its
	 * clock, its queue reaches the ceiling): one occurrence until it has kept up for the
	 * drift's merge time, said when it begins and when it ends, and summed up now and then
	 * while it lasts. Its figures are told from the counts as they stood when it began. */
	bool episode_open;
	bool episode_excess_said; /* the excess left out when it caught up, said once */
	uint64_t episodes;
	uint64_t episode_began_ns;
	uint64_t episode_last_ns; /* it last fell behind or dropped */
	uint64_t episode_line_ns; /* its latest line */
	uint64_t episode_behind_at;
	uint64_t episode_dropped_at;
	uint64_t episode_lost_at;
	uint64_t episode_reopens_at;
	uint64_t skip_ns; /* audio still to leave out of the blocks that come, to bring the delay back to its mark */
	uint64_t skip_room_ns; /* the most that may still be left out for it, whole blocks rounded in */
	uint64_t excess_watch_ns; /* a stall or a capture burst ended: the excess is watched from then */
	uint64_t excess_due_ns;   /* and left out then, the least of it seen meanwhile (0: none due) */
	uint32_t excess_least;
	bool excess_after_stall; /* it was the endpoint's stall, not the capture side's */
	uint64_t stall_frames_answered; /* the endpoint's lag (the drift's stall_frames) an excess left out has answered */
	uint64_t last_block_ns;   /* the latest block came */
	bool capture_burst;       /* blocks come in a burst after a capture stall */
	bool capture_drops;       /* the drops that run came in such a burst */
	uint64_t capture_stalls;
	/* Audio the program lost, all causes, in ns; an occurrence is a run of losses none more
	 * than a gap apart (or within one episode of the endpoint), and its first loss is logged. */
	uint64_t lost_ns;
	bool loss_open;               /* an occurrence has begun and not yet ended */
	uint64_t occurrence_first_ns; /* its first loss */
	uint64_t occurrence_lost_ns;  /* what it has lost so far */
	uint64_t last_loss_ns;
	uint64_t loss_occurrences;
	std::atomic<uint64_t> busy_lost_ns; /* skipped while the lock was held elsewhere, not yet counted */
	std::atomic<uint32_t> engine_rate;  /* the engine's rate the endpoint was opened for */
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
	std::atomic<uint64_t> shown_lost_us;
	std::atomic<int> shown_state;
};

/* What renderers open their endpoint with and read the time from: the system's unless a
 * test puts stand-ins here (null restores the system's). Set while no renderer exists. */
struct kiv_vorn_vmic_platform {
	bool (*open)(struct wasapi_render *render, const char *endpoint_id,
		     const struct wasapi_render_source_format *format, struct wasapi_render_failure *failure);
	uint64_t (*now_ns)(void);
};
void kiv_vorn_vmic_set_platform(const struct kiv_vorn_vmic_platform *platform);

void kiv_vorn_vmic_renderer_read_stats(const struct kiv_vorn_vmic_renderer *renderer,
				       struct kiv_vorn_vmic_stats *stats);

struct kiv_vorn_vmic_renderer *kiv_vorn_vmic_renderer_create(kiv_source_t *source);
void kiv_vorn_vmic_renderer_destroy(struct kiv_vorn_vmic_renderer *renderer);
void kiv_vorn_vmic_renderer_rebuild(struct kiv_vorn_vmic_renderer *renderer);
/* Around an audio reset: the renderer lets go of its endpoint and converts nothing until it
 * is reopened for the engine's new format (counts kept). */
void kiv_vorn_vmic_renderer_suspend(struct kiv_vorn_vmic_renderer *renderer);
void kiv_vorn_vmic_renderer_reopen(struct kiv_vorn_vmic_renderer *renderer);
void kiv_vorn_vmic_feed(void *renderer, kiv_source_t *source, const struct audio_data *audio_data, bool muted);
void kiv_vorn_vmic_raise_level(float peak);

/* The bus's endpoint, read by renderers under the bus lock (they are built and rebuilt under it). */
const char *kiv_vorn_vmic_device_id(void);
const char *kiv_vorn_vmic_device_name(void);
