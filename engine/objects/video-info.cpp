#include "objects/video-info.h"

bool kiv_get_video_info(struct kiv_video_info *ovi)
{
	// Settings exist only once a video reset has created the main canvas's mix.
	(void)ovi;
	return false;
}

namespace {

constexpr const char *format_names[] = {
	"None", "I420", "NV12", "YVYU", "YUY2", "UYVY", "RGBA", "BGRA", "BGRX", "Y800", "I444", "BGR3", "I422",
	"I40A", "I42A", "YUVA", "AYUV", "I010", "P010", "I210", "I412", "YA2L", "P216", "P416", "v210", "R10l",
};

} // namespace

const char *get_video_format_name(enum video_format format)
{
	size_t index = (size_t)format;
	return index < sizeof(format_names) / sizeof(format_names[0]) ? format_names[index] : "None";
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
	return "Unknown";
}

bool format_is_yuv(enum video_format format)
{
	switch (format) {
	case VIDEO_FORMAT_I420:
	case VIDEO_FORMAT_NV12:
	case VIDEO_FORMAT_YVYU:
	case VIDEO_FORMAT_YUY2:
	case VIDEO_FORMAT_UYVY:
	case VIDEO_FORMAT_I444:
	case VIDEO_FORMAT_I422:
	case VIDEO_FORMAT_I40A:
	case VIDEO_FORMAT_I42A:
	case VIDEO_FORMAT_YUVA:
	case VIDEO_FORMAT_AYUV:
	case VIDEO_FORMAT_I010:
	case VIDEO_FORMAT_P010:
	case VIDEO_FORMAT_I210:
	case VIDEO_FORMAT_I412:
	case VIDEO_FORMAT_YA2L:
	case VIDEO_FORMAT_P216:
	case VIDEO_FORMAT_P416:
	case VIDEO_FORMAT_V210:
		return true;
	default:
		return false;
	}
}

enum video_range resolve_video_range(enum video_format format, enum video_range range)
{
	if (range == VIDEO_RANGE_DEFAULT)
		return format_is_yuv(format) ? VIDEO_RANGE_PARTIAL : VIDEO_RANGE_FULL;
	return range;
}

const char *get_video_range_name(enum video_format format, enum video_range range)
{
	return resolve_video_range(format, range) == VIDEO_RANGE_FULL ? "Full" : "Partial";
}
