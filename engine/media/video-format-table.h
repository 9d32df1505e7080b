#pragma once
// The engine's raw video formats in one table: log name, whether the format carries YUV,
// the bit depth its colour matrices use, the plane layout and libswscale's pixel format.
// Private to the core library; the layout functions are constexpr so tests can read them too.

#ifndef __cplusplus
#error "video-format-table.h is for C++ translation units"
#endif

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "media/media-io-defs.h"
#include "objects/video-info.h"

namespace video_format_table {

// Planes of any format in the table, at most.
constexpr size_t max_planes = 4;

// One plane's line: bytes_per_sample samples of the full width, or of half the width
// (rounded up) for subsampled chroma; half_height likewise for its rows.
struct plane_layout {
	uint8_t bytes_per_sample;
	bool half_width;
	bool half_height;
};

enum class line_rule : uint8_t {
	planes, // every present plane follows its plane_layout
	v210,   // 128 bytes per started group of 48 pixels, one plane
};

struct format_desc {
	const char *name;
	bool yuv;
	uint8_t depth;
	line_rule rule;
	plane_layout planes[max_planes]; // a plane with bytes_per_sample 0 is absent
	AVPixelFormat scaler_format;     // AV_PIX_FMT_NONE: the scaler cannot take it
};

constexpr plane_layout full{1, false, false};
constexpr plane_layout half_wh{1, true, true};
constexpr plane_layout half_w{1, true, false};
constexpr plane_layout none{0, false, false};
constexpr plane_layout packed(uint8_t bytes, bool half_height = false)
{
	return plane_layout{bytes, false, half_height};
}

constexpr format_desc formats[] = {
	{"None", false, 8, line_rule::planes, {none, none, none, none}, AV_PIX_FMT_NONE},
	{"I420", true, 8, line_rule::planes, {full, half_wh, half_wh, none}, AV_PIX_FMT_YUV420P},
	// The interleaved UV plane holds as many bytes per row as the luma plane.
	{"NV12", true, 8, line_rule::planes, {full, packed(1, true), none, none}, AV_PIX_FMT_NV12},
	{"YVYU", true, 8, line_rule::planes, {packed(2), none, none, none}, AV_PIX_FMT_YVYU422},
	{"YUY2", true, 8, line_rule::planes, {packed(2), none, none, none}, AV_PIX_FMT_YUYV422},
	{"UYVY", true, 8, line_rule::planes, {packed(2), none, none, none}, AV_PIX_FMT_UYVY422},
	{"RGBA", false, 8, line_rule::planes, {packed(4), none, none, none}, AV_PIX_FMT_RGBA},
	{"BGRA", false, 8, line_rule::planes, {packed(4), none, none, none}, AV_PIX_FMT_BGRA},
	{"BGRX", false, 8, line_rule::planes, {packed(4), none, none, none}, AV_PIX_FMT_BGRA},
	{"Y800", false, 8, line_rule::planes, {full, none, none, none}, AV_PIX_FMT_GRAY8},
	{"I444", true, 8, line_rule::planes, {full, full, full, none}, AV_PIX_FMT_YUV444P},
	{"BGR3", false, 8, line_rule::planes, {packed(3), none, none, none}, AV_PIX_FMT_BGR24},
	{"I422", true, 8, line_rule::planes, {full, half_w, half_w, none}, AV_PIX_FMT_YUV422P},
	{"I40A", true, 8, line_rule::planes, {full, half_wh, half_wh, full}, AV_PIX_FMT_YUVA420P},
	{"I42A", true, 8, line_rule::planes, {full, half_w, half_w, full}, AV_PIX_FMT_YUVA422P},
	{"YUVA", true, 8, line_rule::planes, {full, full, full, full}, AV_PIX_FMT_YUVA444P},
	{"AYUV", true, 8, line_rule::planes, {packed(4), none, none, none}, AV_PIX_FMT_NONE},
	// 16-bit samples; the chroma planes' lines are as many bytes as the width.
	{"I010", true, 10, line_rule::planes, {packed(2), packed(1, true), packed(1, true), none}, AV_PIX_FMT_YUV420P10LE},
	{"P010", true, 10, line_rule::planes, {packed(2), packed(2, true), none, none}, AV_PIX_FMT_P010LE},
	{"I210", true, 10, line_rule::planes, {packed(2), packed(1), packed(1), none}, AV_PIX_FMT_YUV422P10LE},
	{"I412", true, 12, line_rule::planes, {packed(2), packed(2), packed(2), none}, AV_PIX_FMT_YUV444P12LE},
	{"YA2L", true, 12, line_rule::planes, {packed(2), packed(2), packed(2), packed(2)}, AV_PIX_FMT_YUVA444P12LE},
	{"P216", true, 16, line_rule::planes, {packed(2), packed(2), none, none}, AV_PIX_FMT_P216LE},
	{"P416", true, 16, line_rule::planes, {packed(2), packed(4), none, none}, AV_PIX_FMT_P416LE},
	{"v210", true, 10, line_rule::v210, {packed(1), none, none, none}, AV_PIX_FMT_NONE},
	{"R10l", false, 10, line_rule::planes, {packed(4), none, none, none}, AV_PIX_FMT_NONE},
};

constexpr size_t format_count = sizeof(formats) / sizeof(formats[0]);
static_assert(format_count == VIDEO_FORMAT_R10L + 1, "one row per video_format value");

// The row of a format; unknown values read as "None".
constexpr const format_desc &describe(enum video_format format)
{
	return (size_t)format < format_count ? formats[(size_t)format] : formats[0];
}

constexpr uint32_t half_up(uint32_t value)
{
	return (uint32_t)(((uint64_t)value + 1) / 2);
}

// Bytes of one line of plane `plane` for a frame `width` pixels wide; 0 for an absent plane.
constexpr uint32_t line_size(enum video_format format, uint32_t width, size_t plane)
{
	const format_desc &desc = describe(format);
	if (plane >= max_planes || !desc.planes[plane].bytes_per_sample)
		return 0;
	if (desc.rule == line_rule::v210)
		return (uint32_t)(((uint64_t)width + 47) / 48 * 128);
	const plane_layout &layout = desc.planes[plane];
	return layout.bytes_per_sample * (layout.half_width ? half_up(width) : width);
}

// Rows of plane `plane` for a frame `height` rows high; 0 for an absent plane.
constexpr uint32_t plane_height(enum video_format format, uint32_t height, size_t plane)
{
	const format_desc &desc = describe(format);
	if (plane >= max_planes || !desc.planes[plane].bytes_per_sample)
		return 0;
	return desc.planes[plane].half_height ? half_up(height) : height;
}

static_assert(line_size(VIDEO_FORMAT_I420, 1921, 1) == 961, "halves round up");
static_assert(line_size(VIDEO_FORMAT_V210, 1280, 0) == 3456, "27 groups of 48 pixels");

} // namespace video_format_table
