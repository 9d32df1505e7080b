// Raw frame allocation and copying, and the FourCC codes of the packed formats.

#include "media/video-frame.h"

#include <string.h>

#include "foundation/bmem.h"
#include "media/video-format-table.h"
#include "media/video-plane-copy.h"

namespace {

using video_format_table::line_size;
using video_format_table::max_planes;
using video_format_table::plane_height;

// Lays out a raw frame as one allocation, copies frames plane by plane and looks up packed formats
// by code. The format table supplies line sizes and row counts; sizes rounded up here become plane
// offsets into a block that the first plane's pointer owns. A copy allocates nothing, so both
// frames must already hold planes of the given format and height.
size_t align_up(size_t size, size_t alignment)
{
	return (size + alignment - 1) / alignment * alignment;
}

// The array bound of 5 admits exactly four characters and the terminator. The first character
// lands in the lowest byte, so "YUY2" becomes 0x32595559.
constexpr uint32_t fourcc(const char (&code)[5])
{
	return (uint32_t)(uint8_t)code[0] | (uint32_t)(uint8_t)code[1] << 8 | (uint32_t)(uint8_t)code[2] << 16 |
	       (uint32_t)(uint8_t)code[3] << 24;
}

constexpr struct {
	uint32_t code;
	enum video_format format;
} fourcc_formats[] = {
	{fourcc("UYVY"), VIDEO_FORMAT_UYVY}, {fourcc("HDYC"), VIDEO_FORMAT_UYVY}, {fourcc("UYNV"), VIDEO_FORMAT_UYVY},
	{fourcc("UYNY"), VIDEO_FORMAT_UYVY}, {fourcc("uyv1"), VIDEO_FORMAT_UYVY}, {fourcc("2vuy"), VIDEO_FORMAT_UYVY},
	{fourcc("2Vuy"), VIDEO_FORMAT_UYVY}, {fourcc("YUY2"), VIDEO_FORMAT_YUY2}, {fourcc("Y422"), VIDEO_FORMAT_YUY2},
	{fourcc("V422"), VIDEO_FORMAT_YUY2}, {fourcc("VYUY"), VIDEO_FORMAT_YUY2}, {fourcc("YUNV"), VIDEO_FORMAT_YUY2},
	{fourcc("yuv2"), VIDEO_FORMAT_YUY2}, {fourcc("yuvs"), VIDEO_FORMAT_YUY2}, {fourcc("YVYU"), VIDEO_FORMAT_YVYU},
	{fourcc("Y800"), VIDEO_FORMAT_Y800},
};

} // namespace

void video_frame_init(struct video_frame *frame, enum video_format format, uint32_t width, uint32_t height)
{
	if (!frame)
		return;
	memset(frame, 0, sizeof(*frame));

	const size_t alignment = (size_t)base_get_alignment();
	// With an alignment of 32, a 6x2 I420 frame has planes of 12, 3 and 3 bytes, which gives
	// offsets 0, 32 and 64 and a total of 96.
	size_t offsets[max_planes] = {};
	size_t total = 0;
	for (size_t plane = 0; plane < max_planes; plane++) {
		const size_t bytes = (size_t)line_size(format, width, plane) * plane_height(format, height, plane);
		offsets[plane] = total;
		total += align_up(bytes, alignment);
	}
	// The allocator ends the process on a request for 0 bytes: a frame without pixels stays empty.
	if (!total)
		return;

	uint8_t *block = (uint8_t *)bmalloc(total);
	for (size_t plane = 0; plane < max_planes; plane++) {
		const uint32_t bytes_per_line = line_size(format, width, plane);
		// Absent planes keep the null pointer and zero line size from the memset.
		if (!bytes_per_line || !plane_height(format, height, plane))
			continue;
		frame->data[plane] = block + offsets[plane];
		frame->linesize[plane] = bytes_per_line;
	}
}

void video_frame_free(struct video_frame *frame)
{
	if (!frame)
		return;
	// Plane 0 sits at offset 0, so its pointer is the start of the block that holds the other
	// planes too.
	bfree(frame->data[0]);
	memset(frame, 0, sizeof(*frame));
}

void video_frame_copy(struct video_frame *dst, const struct video_frame *src, enum video_format format, uint32_t height)
{
	if (!dst || !src)
		return;
	for (size_t plane = 0; plane < max_planes; plane++) {
		const uint32_t rows = plane_height(format, height, plane);
		if (!rows)
			continue;
		copy_plane_rows(dst->data[plane], dst->linesize[plane], src->data[plane], src->linesize[plane], rows);
	}
}

enum video_format video_format_from_fourcc(uint32_t code)
{
	for (const auto &entry : fourcc_formats) {
		if (entry.code == code)
			return entry.format;
	}
	return VIDEO_FORMAT_NONE;
}
