#pragma once
// Raw video frames in memory: plane layout per format, allocation and copying, FourCC
// codes, and the YUV-to-RGB colour matrices with their range limits.

#include "foundation/c-defs.h"
#include "media/media-io-defs.h"
#include "objects/video-info.h"

KIV_C_BEGIN

/* A raw frame. All planes of a frame made by video_frame_init share one allocation, owned
 * through data[0]. */
struct video_frame {
	uint8_t *data[MAX_AV_PLANES];
	uint32_t linesize[MAX_AV_PLANES];
};

/* Allocates the planes of a width x height frame of format into frame (null is ignored).
 * Each plane's size is rounded up to the allocation alignment so that every plane starts
 * aligned; line sizes are not padded. A zero size or an unknown format leaves the frame empty. */
KIV_EXPORT void video_frame_init(struct video_frame *frame, enum video_format format, uint32_t width,
				 uint32_t height);
/* Frees the planes and zeroes the record; null is ignored. */
KIV_EXPORT void video_frame_free(struct video_frame *frame);
/* Copies every plane of a frame of format, height rows high, row by row where the two line
 * sizes differ (the smaller one per row). */
KIV_EXPORT void video_frame_copy(struct video_frame *dst, const struct video_frame *src, enum video_format format,
				 uint32_t height);

/* The format a FourCC code (its four characters in memory order) stands for; 0 when unknown. */
KIV_EXPORT enum video_format video_format_from_fourcc(uint32_t fourcc);

/* The 4x4 YUV-to-RGB matrix (rows R, G, B, then 0 0 0 1; a normalised column Y Cb Cr 1 gives
 * R G B 1) of a colour space and range, at 10 bits for Rec. 2100 and 8 bits otherwise, and
 * optionally the normalised range minima and maxima. False, with the outputs untouched, for an
 * unknown colour space. */
KIV_EXPORT bool video_format_get_parameters(enum video_color_space color_space, enum video_range range,
					    float matrix[16], float range_min[3], float range_max[3]);
/* The same at the bit depth of format (8 for unknown formats). */
KIV_EXPORT bool video_format_get_parameters_for_format(enum video_color_space color_space, enum video_range range,
						       enum video_format format, float matrix[16],
						       float range_min[3], float range_max[3]);

KIV_C_END
