#pragma once
// CPU routines between 32-bit packed pixels and planar YUV. The packed words hold byte 0 U,
// byte 1 Y, byte 2 V, byte 3 unused (UYVX). Rows go in pairs from start_y below end_y; the
// routines do no checking: the caller's planes and line sizes cover those rows.

#include "foundation/c-defs.h"

KIV_C_BEGIN

/* Luma into plane 0; each 2x2 block's averaged U into plane 1 and V into plane 2 (both at
 * plane 1's line size). Row length: the smaller of in_linesize and out_linesize[0], in pixels. */
KIV_EXPORT void compress_uyvx_to_i420(const uint8_t *input, uint32_t in_linesize, uint32_t start_y, uint32_t end_y,
				      uint8_t *output[], const uint32_t out_linesize[]);
/* Luma into plane 0; each 2x2 block's averaged U, V as an interleaved pair into plane 1. */
KIV_EXPORT void compress_uyvx_to_nv12(const uint8_t *input, uint32_t in_linesize, uint32_t start_y, uint32_t end_y,
				      uint8_t *output[], const uint32_t out_linesize[]);
/* Y, U and V of every pixel into planes 0, 1 and 2, all at plane 0's line size. */
KIV_EXPORT void convert_uyvx_to_i444(const uint8_t *input, uint32_t in_linesize, uint32_t start_y, uint32_t end_y,
				     uint8_t *output[], const uint32_t out_linesize[]);

/* I420 planes to words (Y << 16) | (U << 8) | V, over in_linesize[0] / 2 pixel pairs per row. */
KIV_EXPORT void decompress_420(const uint8_t *const input[], const uint32_t in_linesize[], uint32_t start_y,
			       uint32_t end_y, uint8_t *output, uint32_t out_linesize);
/* NV12 planes to words Y | (U << 8) | (V << 16), over the smaller of in_linesize[0] and
 * out_linesize, halved, pixel pairs per row. */
KIV_EXPORT void decompress_nv12(const uint8_t *const input[], const uint32_t in_linesize[], uint32_t start_y,
				uint32_t end_y, uint8_t *output, uint32_t out_linesize);
/* Packed 4:2:2 to one word per pixel, every row from start_y below end_y: each input word
 * becomes itself and a copy carrying the second pixel's luma. leading_lum: Y0 U Y1 V order,
 * else U Y0 V Y1. */
KIV_EXPORT void decompress_422(const uint8_t *input, uint32_t in_linesize, uint32_t start_y, uint32_t end_y,
			       uint8_t *output, uint32_t out_linesize, bool leading_lum);

KIV_C_END
