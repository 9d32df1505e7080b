#pragma once
// Per-source timing: how long each source's tick and renders take on the CPU (and, when asked,
// on the GPU) and how regularly an asynchronous source receives and shows frames, over the
// last five seconds of frames. Collection runs on the graphics thread; queries from any thread.
// Off until source_profiler_enable(true).

#include <stdbool.h>
#include <stdint.h>

#include "foundation/c-defs.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kiv_source;
struct kiv_video_info;
struct gs_timer;

struct source_profiler_result {
	uint64_t tick_average;
	uint64_t tick_maximum;
	uint64_t render_average;
	uint64_t render_maximum;
	uint64_t render_gpu_average;
	uint64_t render_gpu_maximum;
	uint64_t render_sum_average;
	uint64_t render_gpu_sum_average;
	double async_input_fps;
	double async_rendered_fps;
	uint64_t async_input_best;
	uint64_t async_input_worst;
	uint64_t async_rendered_best;
	uint64_t async_rendered_worst;
};

/* Switches collection on or off; it follows at the next frame begin (on) or collect (off). */
KIV_EXPORT void source_profiler_enable(bool enable);
/* Asks for GPU timing too; only takes effect while the profiler is enabled. */
KIV_EXPORT void source_profiler_gpu_enable(bool enable);
/* Fills *result for the source; false (result untouched or zeroed) when inactive or unknown. */
KIV_EXPORT bool source_profiler_fill_result(struct kiv_source *source, struct source_profiler_result *result);
/* A new result the caller frees with bfree, or null when filling fails. */
KIV_EXPORT struct source_profiler_result *source_profiler_get_result(struct kiv_source *source);

/* ---- hooks the engine calls ---- */

KIV_EXPORT void source_profiler_frame_begin(void);
/* The tick's start time, or 0 while inactive. */
KIV_EXPORT uint64_t source_profiler_source_tick_start(void);
KIV_EXPORT void source_profiler_source_tick_end(struct kiv_source *source, uint64_t start);
KIV_EXPORT void source_profiler_render_begin(void);
KIV_EXPORT void source_profiler_render_end(void);
/* The render's start time (0 while inactive); *timer gets a begun GPU timer or null. */
KIV_EXPORT uint64_t source_profiler_source_render_begin(struct gs_timer **timer);
KIV_EXPORT void source_profiler_source_render_end(struct kiv_source *source, uint64_t start, struct gs_timer *timer);
KIV_EXPORT void source_profiler_frame_collect(void);
KIV_EXPORT void source_profiler_async_frame_received(struct kiv_source *source);
KIV_EXPORT void source_profiler_reset_video(const struct kiv_video_info *ovi);
KIV_EXPORT void source_profiler_remove_source(struct kiv_source *source);

/* Frees every sample and history; the engine calls it before its graphics are destroyed. */
void source_profiler_free(void);

#ifdef __cplusplus
}
#endif
