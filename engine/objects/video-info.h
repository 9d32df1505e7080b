#pragma once
// The engine's video settings and the query that reads the running ones.

#include "foundation/c-defs.h"

KIV_C_BEGIN

enum video_format {
	VIDEO_FORMAT_NONE,
	VIDEO_FORMAT_I420,
	VIDEO_FORMAT_NV12,
	VIDEO_FORMAT_YVYU,
	VIDEO_FORMAT_YUY2,
	VIDEO_FORMAT_UYVY,
	VIDEO_FORMAT_RGBA,
	VIDEO_FORMAT_BGRA,
	VIDEO_FORMAT_BGRX,
	VIDEO_FORMAT_Y800,
	VIDEO_FORMAT_I444,
	VIDEO_FORMAT_BGR3,
	VIDEO_FORMAT_I422,
	VIDEO_FORMAT_I40A,
	VIDEO_FORMAT_I42A,
	VIDEO_FORMAT_YUVA,
	VIDEO_FORMAT_AYUV,
	VIDEO_FORMAT_I010,
	VIDEO_FORMAT_P010,
	VIDEO_FORMAT_I210,
	VIDEO_FORMAT_I412,
	VIDEO_FORMAT_YA2L,
	VIDEO_FORMAT_P216,
	VIDEO_FORMAT_P416,
	VIDEO_FORMAT_V210,
	VIDEO_FORMAT_R10L,
};

enum video_color_space {
	VIDEO_CS_DEFAULT,
	VIDEO_CS_601,
	VIDEO_CS_709,
	VIDEO_CS_SRGB,
	VIDEO_CS_2100_PQ,
	VIDEO_CS_2100_HLG,
};

enum video_range {
	VIDEO_RANGE_DEFAULT,
	VIDEO_RANGE_PARTIAL,
	VIDEO_RANGE_FULL,
};

enum kiv_scale_type {
	KIV_SCALE_DISABLE,
	KIV_SCALE_POINT,
	KIV_SCALE_BICUBIC,
	KIV_SCALE_BILINEAR,
	KIV_SCALE_LANCZOS,
	KIV_SCALE_AREA,
};

struct kiv_video_info {
	/* Name of the graphics back-end module. */
	const char *graphics_module;

	uint32_t fps_num;
	uint32_t fps_den;

	/* The size scenes are composed at. */
	uint32_t base_width;
	uint32_t base_height;

	/* The size of the produced frames. */
	uint32_t output_width;
	uint32_t output_height;
	enum video_format output_format;

	/* Index of the graphics adapter. */
	uint32_t adapter;

	/* Convert to the output format on the GPU. */
	bool gpu_conversion;

	enum video_color_space colorspace;
	enum video_range range;

	enum kiv_scale_type scale_type;
};

typedef struct kiv_video_info kiv_video_info;

/* Copies the running video settings into ovi; false while the engine has no video. */
KIV_EXPORT bool kiv_get_video_info(struct kiv_video_info *ovi);

/* Text names used in log lines: "I420", "NV12", ...; "None" for 0 and unknown values. */
KIV_EXPORT const char *get_video_format_name(enum video_format format);
/* "Rec. 709", "Rec. 601", "sRGB", "Rec. 2100 (PQ)", "Rec. 2100 (HLG)"; "Unknown" otherwise. */
KIV_EXPORT const char *get_video_colorspace_name(enum video_color_space space);
KIV_EXPORT bool format_is_yuv(enum video_format format);
/* The default range is partial for YUV formats and full for the others. */
KIV_EXPORT enum video_range resolve_video_range(enum video_format format, enum video_range range);
/* "Full" or "Partial", for the effective range. */
KIV_EXPORT const char *get_video_range_name(enum video_format format, enum video_range range);

KIV_C_END
