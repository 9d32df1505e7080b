#pragma once
// The virtual-microphone bus: plays chosen sources' virtual-microphone audio (the copy that
// ran through the filters marked for that path) on one render endpoint, one renderer per
// selected source. Callable from any thread; strings are UTF-8.

#include "foundation/c-defs.h"

KIV_C_BEGIN

/* Always true. */
KIV_EXPORT bool kiv_vorn_vmic_available(void);
/* Chooses the endpoint: an endpoint id or "default"; name is for log lines (the id when
 * null). False for a null or empty id, which changes nothing. Renderers move at once while
 * the bus runs. */
KIV_EXPORT bool kiv_vorn_vmic_set_device(const char *name, const char *id);
/* New copies of the endpoint's display name and id (free them with bfree); null before the
 * first kiv_vorn_vmic_set_device. Either out pointer may be null. */
KIV_EXPORT void kiv_vorn_vmic_get_device(char **name, char **id);
/* Selects a source by name (it may not exist yet); renders it at once while running. */
KIV_EXPORT void kiv_vorn_vmic_add_source(const char *name);
KIV_EXPORT void kiv_vorn_vmic_remove_source(const char *name);
KIV_EXPORT bool kiv_vorn_vmic_source_selected(const char *name);
KIV_EXPORT size_t kiv_vorn_vmic_selected_count(void);
/* Builds renderers for the selected sources; false when no device was set. */
KIV_EXPORT bool kiv_vorn_vmic_start(void);
/* Destroys the renderers; selection and device stay. */
KIV_EXPORT void kiv_vorn_vmic_stop(void);
KIV_EXPORT bool kiv_vorn_vmic_active(void);
/* The loudest sample rendered since the previous call (1.0 = full scale), then 0. */
KIV_EXPORT float kiv_vorn_vmic_get_level(void);

/* Where a renderer's endpoint stands. */
enum kiv_vorn_vmic_endpoint_state {
	KIV_VORN_VMIC_PLAYING, /* the endpoint takes the audio written to it */
	KIV_VORN_VMIC_WAITING, /* opened, but it has not yet taken any audio */
	KIV_VORN_VMIC_GONE,    /* not open: it failed or vanished, and is tried again now and then */
};
/* "playing", "waiting" or "gone". */
KIV_EXPORT const char *kiv_vorn_vmic_state_name(enum kiv_vorn_vmic_endpoint_state state);

/* One source's renderer as of its latest block. */
struct kiv_vorn_vmic_stats {
	bool rendering;          /* a block has been written since the renderer was made */
	double queue_ms;         /* queued ahead of the endpoint before the latest block */
	double correction_ppm;   /* the resampling correction in force (> 0: more frames) */
	uint64_t dropped_blocks; /* dropped past the ceiling (a stalled endpoint) */
	double dropped_ms;
	uint64_t dry_count; /* blocks that found the endpoint's queue empty */
	double dry_ms;      /* the silence the endpoint played then */
	uint64_t stall_count; /* times the endpoint took audio slower than the clock */
	double stall_ms;      /* how far behind the clock it fell then */
	/* Audio the program lost on its way to the endpoint, from every cause (blocks dropped
	 * or refused, failed writes, the endpoint gone, queues thrown away by a reopening, the
	 * excess left out after a stall, blocks skipped while the renderer was busy), in ms; kept across reopenings and audio resets. */
	double lost_ms;
	enum kiv_vorn_vmic_endpoint_state state;
};
/* Fills stats for the named source's renderer; false (stats zeroed) when the bus runs none
 * for it. */
KIV_EXPORT bool kiv_vorn_vmic_get_stats(const char *source_name, struct kiv_vorn_vmic_stats *stats);

/* Engine core calls, not exported: before the engine's audio is freed for a reset, after
 * every successful audio reset, and once at shutdown. */
void kiv_vorn_vmic_suspend_for_audio_reset(void);
void kiv_vorn_vmic_rebuild_after_audio_reset(void);
void kiv_vorn_vmic_shutdown(void);

KIV_C_END
