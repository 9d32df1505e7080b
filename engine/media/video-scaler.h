#pragma once
// The video scaler: converts and resizes raw frames through libswscale into its own
// preallocated image, then copies out into the caller's planes of any line size.

#include "foundation/c-defs.h"
#include "media/media-io-defs.h"
#include "objects/video-info.h"

KIV_C_BEGIN

/* A frame description: what a raw consumer asks for, and the two sides of a scaler. */
struct video_conversion_info {
	enum video_format format;
	uint32_t width;
	uint32_t height;
	enum video_range range;
	enum video_color_space colorspace;
};

enum video_scale_type {
	VIDEO_SCALE_DEFAULT = 0, /* fast bilinear */
	VIDEO_SCALE_POINT = 1,
	VIDEO_SCALE_FAST_BILINEAR = 2,
	VIDEO_SCALE_BILINEAR = 3, /* bilinear with area averaging */
	VIDEO_SCALE_BICUBIC = 4,
};

typedef struct video_scaler video_scaler_t;

#define VIDEO_SCALER_SUCCESS 0
#define VIDEO_SCALER_BAD_CONVERSION -1
#define VIDEO_SCALER_FAILED -2

/* Creates a scaler from src to dst in *scaler: VIDEO_SCALER_SUCCESS,
 * VIDEO_SCALER_BAD_CONVERSION for a format libswscale cannot take on that side, or
 * VIDEO_SCALER_FAILED (null out pointer, allocation or libswscale failure; nothing kept). */
KIV_EXPORT int video_scaler_create(video_scaler_t **scaler, const struct video_conversion_info *dst,
				   const struct video_conversion_info *src, enum video_scale_type type);
/* Frees the scaler; null is ignored. */
KIV_EXPORT void video_scaler_destroy(video_scaler_t *scaler);
/* Scales every source row from the input planes into the output planes; false for a null
 * scaler or a failed scale. */
KIV_EXPORT bool video_scaler_scale(video_scaler_t *scaler, uint8_t *output[], const uint32_t out_linesize[],
				   const uint8_t *const input[], const uint32_t in_linesize[]);

KIV_C_END
