#pragma once
// Shared by the core's files for asynchronous frames, source rendering and deinterlacing.

#include "objects/kiv-source-frame.h"
#include "objects/kiv-source-internal.h"
#include "objects/kiv-source-video.h"

KIV_C_BEGIN

/* Frame formats the engine knows (1 to 25). */
#define KIV_LAST_VIDEO_FORMAT VIDEO_FORMAT_R10L

/* The conversion kind of a frame (0: drawn as it is), by format, range and transfer. */
extern int kiv_frame_conversion_kind(enum video_format format, bool full_range, uint8_t trc);

/* The texture format a frame is drawn from (and converted into), and the colour space it renders in. */
extern enum gs_color_format kiv_frame_texture_format(enum video_format format, uint8_t trc);
extern enum gs_color_space kiv_frame_color_space(enum video_format format, uint8_t trc);

/* Whether the textures are sized for frame already (then sizing them needs no graphics context). */
extern bool kiv_source_async_textures_fit(const struct kiv_source *source, const struct kiv_source_frame *frame);
/* Sizes the textures for a new current frame; true when a first texture exists. Graphics thread. */
extern bool kiv_source_async_set_textures(struct kiv_source *source, const struct kiv_source_frame *frame);
/* Uploads a frame into the asynchronous textures (and converts it). Graphics context held. */
extern void kiv_source_async_upload(struct kiv_source *source, const struct kiv_source_frame *frame);
/* Destroys the asynchronous and previous-frame textures and texrenders. Graphics context held. */
extern void kiv_source_async_free_textures(struct kiv_source *source);

/* The per-frame selection of the tick (sys_time: the current video frame time). */
extern void kiv_source_async_tick(struct kiv_source *source, uint64_t sys_time);
/* Frees the frame cache and the preload frame (final stage). */
extern void kiv_source_async_free(struct kiv_source *source);

/* Frame cache helpers for the deinterlacer; under the async lock. */
extern void kiv_source_async_mark_unused(struct kiv_source *source, struct kiv_source_frame *frame);
extern struct kiv_source_frame *kiv_source_async_filter(struct kiv_source *source, struct kiv_source_frame *frame);

/* With deinterlacing on: picks the current and previous frames. Under the async lock. */
extern void kiv_deinterlace_select(struct kiv_source *source, uint64_t sys_time);

/* Deinterlacing: the per-frame upload, the draw, and the previous-frame textures. */
extern void kiv_deinterlace_update_async_video(struct kiv_source *source);
extern void kiv_deinterlace_render(struct kiv_source *source);
extern void kiv_deinterlace_set_textures(struct kiv_source *source, const struct kiv_source_frame *frame);

/* Empties the audio input queues, restarting them at ts. Under the audio buffer lock. */
extern void kiv_source_reset_audio_input(struct kiv_source *source, uint64_t ts);

/* The SDR white level in nits for divisions: 300 when none is set. */
extern float kiv_sdr_white_for_division(void);

KIV_C_END
