#pragma once
// The video output: the hand-over point between the render loop, which produces one raw
// frame per frame interval into a small ring cache, and the raw consumers ("inputs"). Its
// own thread delivers each frame to every input, scaled per input where an input asks for
// another format or size, and at each input's own frame-rate divisor.

#include "foundation/c-defs.h"
#include "media/media-io-defs.h"
#include "media/video-frame.h"
#include "media/video-scaler.h"
#include "objects/video-info.h"

KIV_C_BEGIN

/* Cached frames of an output, at most. */
#define MAX_CACHE_SIZE 16

/* One frame as an input's callback receives it. */
struct video_data {
	uint8_t *data[MAX_AV_PLANES];
	uint32_t linesize[MAX_AV_PLANES];
	uint64_t timestamp; /* ns */
};

struct video_output_info {
	const char *name; /* kept, not copied: must outlive the output */
	enum video_format format;
	uint32_t fps_num;
	uint32_t fps_den;
	uint32_t width;
	uint32_t height;
	size_t cache_size; /* frames, at most MAX_CACHE_SIZE */
	enum video_color_space colorspace;
	enum video_range range;
};

typedef struct video_output video_t;

/* An input's callback, called on the output's thread. It must not connect or disconnect
 * inputs of the output that calls it. */
typedef void (*video_output_callback_t)(void *param, struct video_data *frame);

#define VIDEO_OUTPUT_SUCCESS 0
#define VIDEO_OUTPUT_INVALIDPARAM -1
#define VIDEO_OUTPUT_FAIL -2

/* Opens the output and starts its thread; *video is set only on VIDEO_OUTPUT_SUCCESS.
 * VIDEO_OUTPUT_INVALIDPARAM: a zero size or rate (nothing made); VIDEO_OUTPUT_FAIL:
 * resources (everything made so far freed). */
KIV_EXPORT int video_output_open(video_t **video, const struct video_output_info *info);
/* Stops the thread and frees the output with its inputs; null is ignored. */
KIV_EXPORT void video_output_close(video_t *video);

/* video_output_connect2 with divisor 1. */
KIV_EXPORT bool video_output_connect(video_t *video, const struct video_conversion_info *conversion,
				     video_output_callback_t callback, void *param);
/* Connects callback/param, converted to conversion (null, or zero sizes: the output's own),
 * taking the first frame and then every divisor-th. False for a null output or callback, a
 * divisor of 0, a pair already connected or a conversion the scaler cannot make. */
KIV_EXPORT bool video_output_connect2(video_t *video, const struct video_conversion_info *conversion,
				      uint32_t divisor, video_output_callback_t callback, void *param);
/* Removes callback/param; true when it was connected. */
KIV_EXPORT bool video_output_disconnect(video_t *video, video_output_callback_t callback, void *param);
KIV_EXPORT bool video_output_disconnect2(video_t *video, video_output_callback_t callback, void *param);

/* True while at least one input is connected; false for null. */
KIV_EXPORT bool video_output_active(const video_t *video);
/* The handle's own description (a divided output's carries its reduced rate); null for null. */
KIV_EXPORT const struct video_output_info *video_output_get_info(const video_t *video);

/* Reserves a cache slot for the next frame, shown count times from timestamp on, and hands
 * its planes out in frame. False when every slot waits for delivery: the newest cached frame
 * is then shown count more times instead, each counted as skipped. */
KIV_EXPORT bool video_output_lock_frame(video_t *video, struct video_frame *frame, int count, uint64_t timestamp);
/* Hands the reserved slot to the delivery thread; null is ignored. */
KIV_EXPORT void video_output_unlock_frame(video_t *video);

/* Nanoseconds of one frame interval; 0 for null. */
KIV_EXPORT uint64_t video_output_get_frame_time(const video_t *video);
/* Stops the delivery thread once; null is ignored. Frames can still be locked afterwards. */
KIV_EXPORT void video_output_stop(video_t *video);
/* Whether the output was stopped; true for null. */
KIV_EXPORT bool video_output_stopped(video_t *video);

KIV_EXPORT enum video_format video_output_get_format(const video_t *video);
KIV_EXPORT uint32_t video_output_get_width(const video_t *video);
KIV_EXPORT uint32_t video_output_get_height(const video_t *video);
/* Frames per second; 0.0 for null. */
KIV_EXPORT double video_output_get_frame_rate(const video_t *video);

/* Deliveries that repeated a frame because consumers fell behind, and all deliveries, since
 * the output last went into use; 0 for null. */
KIV_EXPORT uint32_t video_output_get_skipped_frames(const video_t *video);
KIV_EXPORT uint32_t video_output_get_total_frames(const video_t *video);

/* GPU texture encoders that take the same frames: counted so that the counters restart and
 * the skipped-frame summary is logged only when the output goes idle or into use. */
KIV_EXPORT void video_output_add_gpu_encoder(video_t *video);
KIV_EXPORT void video_output_remove_gpu_encoder(video_t *video);
/* One more frame delivered, or repeated as skipped, by the GPU encoding thread. */
KIV_EXPORT void video_output_count_gpu_frame(video_t *video);
KIV_EXPORT void video_output_count_gpu_skip(video_t *video);

/* A view of parent at 1/divisor of its rate: its own description, everything else acts on
 * the parent. Null for a null parent or a divisor below 2. Free with video_output_free_divided. */
KIV_EXPORT video_t *video_output_create_divided(video_t *parent, uint32_t divisor);
/* Frees a divided output; a root output or null is left alone. */
KIV_EXPORT void video_output_free_divided(video_t *video);

KIV_C_END
