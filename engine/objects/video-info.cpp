/*
 * Turns video settings into log names and settles the default range, with format facts read from
 * one shared table.
 */
#include "objects/video-info.h"

#include "media/video-format-table.h"

const char *get_video_format_name(enum video_format format)
{
	return video_format_table::describe(format).name;
}

const char *get_video_colorspace_name(enum video_color_space space)
{
	switch (space) {
	case VIDEO_CS_DEFAULT:
	case VIDEO_CS_709:
		return "Rec. 709";
	case VIDEO_CS_601:
		return "Rec. 601";
	case VIDEO_CS_SRGB:
		return "sRGB";
	case VIDEO_CS_2100_PQ:
		return "Rec. 2100 (PQ)";
	case VIDEO_CS_2100_HLG:
		return "Rec. 2100 (HLG)";
	}
	// Reached only by values outside the enum, such as a cast 6.
	return "Unknown";
}

bool format_is_yuv(enum video_format format)
{
	return video_format_table::describe(format).yuv;
}

enum video_range resolve_video_range(enum video_format format, enum video_range range)
{
	// An explicit range passes through unchanged, even full for YUV.
	if (range == VIDEO_RANGE_DEFAULT)
		return format_is_yuv(format) ? VIDEO_RANGE_PARTIAL : VIDEO_RANGE_FULL;
	return range;
}

const char *get_video_range_name(enum video_format format, enum video_range range)
{
	// Resolving first keeps DEFAULT from printing as "Partial" for an RGB format.
	return resolve_video_range(format, range) == VIDEO_RANGE_FULL ? "Full" : "Partial";
}
