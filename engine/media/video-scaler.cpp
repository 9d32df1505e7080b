// The video scaler on libswscale.

#include "media/video-scaler.h"

#include <string.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "media/video-format-table.h"
#include "media/video-plane-copy.h"

namespace {

// Converts whole frames between pixel formats, sizes, colour spaces and ranges. Creation maps both
// descriptions to libswscale terms, allocates an intermediate image in the target format and sets
// up the context. Each scaling call renders into that image and then copies it plane by plane into
// the caller's buffers, whose line sizes may differ. Because the image belongs to the scaler,
// calls on one scaler must not overlap.
constexpr int scaler_planes = 4;
// Line sizes of the intermediate image are rounded up to this many bytes: a plane of 100 one-byte
// pixels gets 128.
constexpr int image_alignment = 32;

int scale_flags(enum video_scale_type type)
{
	switch (type) {
	case VIDEO_SCALE_DEFAULT:
	case VIDEO_SCALE_FAST_BILINEAR:
		return SWS_FAST_BILINEAR;
	case VIDEO_SCALE_POINT:
		return SWS_POINT;
	case VIDEO_SCALE_BILINEAR:
		// libswscale takes exactly one algorithm: adding area averaging makes it refuse.
		return SWS_BILINEAR;
	case VIDEO_SCALE_BICUBIC:
		return SWS_BICUBIC;
	}
	return SWS_POINT;
}

// PQ and HLG use the BT.2020 matrix; what is not listed, sRGB and the default included, uses Rec.
// 709.
const int *color_coefficients(enum video_color_space space)
{
	switch (space) {
	case VIDEO_CS_601:
		return sws_getCoefficients(SWS_CS_ITU601);
	case VIDEO_CS_2100_PQ:
	case VIDEO_CS_2100_HLG:
		return sws_getCoefficients(SWS_CS_BT2020);
	default:
		return sws_getCoefficients(SWS_CS_ITU709);
	}
}

int full_range_flag(enum video_range range)
{
	return range == VIDEO_RANGE_FULL ? 1 : 0;
}

} // namespace

// Owns the context and the image. dst_heights counts the rows to copy per plane, and 0 marks a
// plane the target format lacks.
struct video_scaler {
	SwsContext *swscale;
	int src_height;
	int dst_heights[scaler_planes];
	uint8_t *dst_pointers[scaler_planes];
	int dst_linesizes[scaler_planes];
};

// The target description comes before the source. *scaler_out is written on success alone, and
// each failure after the allocation frees what exists so far.
int video_scaler_create(video_scaler_t **scaler_out, const struct video_conversion_info *dst,
			const struct video_conversion_info *src, enum video_scale_type type)
{
	if (!scaler_out || kiv_ptr_invalid(dst, "video_scaler_create", "dst") ||
	    kiv_ptr_invalid(src, "video_scaler_create", "src"))
		return VIDEO_SCALER_FAILED;

	const AVPixelFormat src_format = video_format_table::describe(src->format).scaler_format;
	const AVPixelFormat dst_format = video_format_table::describe(dst->format).scaler_format;
	// libswscale reads some formats it cannot write and the other way round.
	if (src_format == AV_PIX_FMT_NONE || dst_format == AV_PIX_FMT_NONE || !sws_isSupportedInput(src_format) ||
	    !sws_isSupportedOutput(dst_format))
		return VIDEO_SCALER_BAD_CONVERSION;

	const int src_range = full_range_flag(src->range);
	const int dst_range = full_range_flag(dst->range);

	// Zeroed memory is what lets video_scaler_destroy take a half-built scaler: pointers not yet
	// set are null.
	video_scaler_t *scaler = (video_scaler_t *)bzalloc(sizeof(*scaler));
	scaler->src_height = (int)src->height;

	// Chroma rows round up, as a frame's do, so an odd height keeps its last chroma row.
	const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(dst_format);
	// Components can share a plane: NV12 keeps U and V both in plane 1, so plane 2 stays unused
	// and its height 0.
	bool plane_used[scaler_planes] = {};
	for (int i = 0; i < desc->nb_components; i++)
		plane_used[desc->comp[i].plane] = true;
	const int height = (int)dst->height;
	scaler->dst_heights[0] = height;
	// Planes 1 and 2 get the reduced height, for example 3 rows for a 4:2:0 height of 5. Plane 3,
	// where present, keeps the full height.
	for (int plane = 1; plane < 3; plane++) {
		if (plane_used[plane])
			scaler->dst_heights[plane] = AV_CEIL_RSHIFT(height, desc->log2_chroma_h);
	}
	if (plane_used[3])
		scaler->dst_heights[3] = height;

	// All planes lie in one allocation that starts at dst_pointers[0], so freeing that pointer
	// releases the whole image.
	const int alloc = av_image_alloc(scaler->dst_pointers, scaler->dst_linesizes, (int)dst->width, height,
					 dst_format, image_alignment);
	if (alloc < 0) {
		blog(LOG_WARNING, "video_scaler_create: av_image_alloc failed: %d", alloc);
		video_scaler_destroy(scaler);
		return VIDEO_SCALER_FAILED;
	}

	scaler->swscale = sws_alloc_context();
	if (!scaler->swscale) {
		blog(LOG_ERROR, "video_scaler_create: Could not create swscale");
		video_scaler_destroy(scaler);
		return VIDEO_SCALER_FAILED;
	}

	const struct {
		const char *name;
		int64_t value;
	} options[] = {
		{"sws_flags", scale_flags(type)},   {"srcw", src->width},	  {"srch", src->height},
		{"dstw", dst->width},		     {"dsth", dst->height},	  {"src_format", src_format},
		{"dst_format", dst_format},	     {"src_range", src_range}, {"dst_range", dst_range},
	};
	// The options have to be in place before sws_init_context, which builds the conversion from
	// them.
	for (const auto &option : options)
		av_opt_set_int(scaler->swscale, option.name, option.value, 0);

	if (sws_init_context(scaler->swscale, nullptr, nullptr) < 0) {
		blog(LOG_ERROR, "video_scaler_create: sws_init_context failed");
		video_scaler_destroy(scaler);
		return VIDEO_SCALER_FAILED;
	}

	// The last three arguments are neutral brightness, contrast and saturation, with 1 << 16
	// standing for 1.0. A refusal is logged and the scaler stays usable with the library's own
	// colour settings.
	if (sws_setColorspaceDetails(scaler->swscale, color_coefficients(src->colorspace), src_range,
				     color_coefficients(dst->colorspace), dst_range, 0, 1 << 16, 1 << 16) < 0)
		blog(LOG_DEBUG, "video_scaler_create: sws_setColorspaceDetails failed, ignoring");

	*scaler_out = scaler;
	return VIDEO_SCALER_SUCCESS;
}

// Also the clean-up path of a failed creation, so the context or the image may still be null. Null
// itself is ignored.
void video_scaler_destroy(video_scaler_t *scaler)
{
	if (!scaler)
		return;
	sws_freeContext(scaler->swscale);
	if (scaler->dst_pointers[0])
		av_freep(&scaler->dst_pointers[0]);
	bfree(scaler);
}

// Input planes must cover the source height given at creation, and output planes the rows in
// dst_heights. When scaling fails, output is left untouched.
bool video_scaler_scale(video_scaler_t *scaler, uint8_t *output[], const uint32_t out_linesize[],
			const uint8_t *const input[], const uint32_t in_linesize[])
{
	if (!scaler)
		return false;

	// libswscale expects signed line sizes, so the unsigned ones are converted first.
	int in_lines[MAX_AV_PLANES];
	for (size_t i = 0; i < MAX_AV_PLANES; i++)
		in_lines[i] = (int)in_linesize[i];

	// The whole frame goes in as a single slice starting at row 0; the result is the number of
	// rows produced, and zero counts as failure too.
	const int rows = sws_scale(scaler->swscale, input, in_lines, 0, scaler->src_height, scaler->dst_pointers,
				   scaler->dst_linesizes);
	if (rows <= 0) {
		blog(LOG_ERROR, "video_scaler_scale: sws_scale failed: %d", rows);
		return false;
	}

	// Skipping absent planes also means their output entries are never read, so a caller need not
	// fill them.
	for (int plane = 0; plane < scaler_planes; plane++) {
		if (!scaler->dst_pointers[plane] || !scaler->dst_heights[plane])
			continue;
		copy_plane_rows(output[plane], out_linesize[plane], scaler->dst_pointers[plane],
				(uint32_t)scaler->dst_linesizes[plane], (uint32_t)scaler->dst_heights[plane]);
	}
	return true;
}
