#pragma once
// The engine's asynchronous video frame record as sources output it and asynchronous video
// filters see it. Field order and widths are part of the plug-in interface.

#include "foundation/c-defs.h"
#include "objects/kiv-source.h"
#include "objects/video-info.h"

KIV_C_BEGIN

struct kiv_source_frame {
	uint8_t *data[MAX_AV_PLANES];
	uint32_t linesize[MAX_AV_PLANES];
	uint32_t width;
	uint32_t height;
	uint64_t timestamp;

	enum video_format format;
	float color_matrix[16];
	bool full_range;
	uint16_t max_luminance;
	float color_range_min[3];
	float color_range_max[3];
	bool flip;
	/* Bit 0 belongs to the engine; bits 1 to 5 are free for the program's own marks. */
	uint8_t flags;
	uint8_t trc;

	volatile long refs;
	bool prev_frame;
};

/* The newer input form: a range instead of full_range; no luminance, count or mark. */
struct kiv_source_frame2 {
	uint8_t *data[MAX_AV_PLANES];
	uint32_t linesize[MAX_AV_PLANES];
	uint32_t width;
	uint32_t height;
	uint64_t timestamp;

	enum video_format format;
	enum video_range range;
	float color_matrix[16];
	float color_range_min[3];
	float color_range_max[3];
	bool flip;
	uint8_t flags;
	uint8_t trc;
};

/* Queues a copy of a frame to be shown at its time; null hides the source's frames. */
KIV_EXPORT void kiv_source_output_video(kiv_source_t *source, const struct kiv_source_frame *frame);
KIV_EXPORT void kiv_source_output_video2(kiv_source_t *source, const struct kiv_source_frame2 *frame);
/* Copies a frame into the preload slot without showing it. */
KIV_EXPORT void kiv_source_preload_video(kiv_source_t *source, const struct kiv_source_frame *frame);
KIV_EXPORT void kiv_source_preload_video2(kiv_source_t *source, const struct kiv_source_frame2 *frame);
/* Shows the preloaded frame at once and aligns audio timing to it. */
KIV_EXPORT void kiv_source_show_preloaded_video(kiv_source_t *source);
/* Copies a frame into the preload slot and shows it at once. */
KIV_EXPORT void kiv_source_set_video_frame(kiv_source_t *source, const struct kiv_source_frame *frame);
KIV_EXPORT void kiv_source_set_video_frame2(kiv_source_t *source, const struct kiv_source_frame2 *frame);
/* Takes the current frame with one more reference (give it back with kiv_source_release_frame), or null. */
KIV_EXPORT struct kiv_source_frame *kiv_source_get_frame(kiv_source_t *source);
KIV_EXPORT void kiv_source_release_frame(kiv_source_t *source, struct kiv_source_frame *frame);
/* Fills a frame record's format, size and planes from one new allocation (free data[0]). */
KIV_EXPORT void kiv_source_frame_init(struct kiv_source_frame *frame, enum video_format format, uint32_t width,
				      uint32_t height);
/* Copies properties and pixels between frames of the same format and size. */
KIV_EXPORT void kiv_source_frame_copy(struct kiv_source_frame *dst, const struct kiv_source_frame *src);
KIV_EXPORT void kiv_source_set_async_unbuffered(kiv_source_t *source, bool unbuffered);
KIV_EXPORT bool kiv_source_async_unbuffered(const kiv_source_t *source);
KIV_EXPORT void kiv_source_set_async_decoupled(kiv_source_t *source, bool decouple);
KIV_EXPORT bool kiv_source_async_decoupled(const kiv_source_t *source);
KIV_EXPORT void kiv_source_set_async_rotation(kiv_source_t *source, long rotation);
/* The timestamp of the last frame drawn. */
KIV_EXPORT uint64_t kiv_source_get_last_frame_ts(kiv_source_t *source);
/* Uploads the current frame once per video frame (the renderer calls it). */
KIV_EXPORT void kiv_source_update_async_video(kiv_source_t *source);

KIV_C_END
