#include "frame-scaler.h"

#include <string.h>

#include <vector>

namespace {

void nv12_to_i420_copy(uint8_t *dst, const uint8_t *src, int32_t w, int32_t h)
{
	const int32_t luma = w * h;
	memcpy(dst, src, (size_t)luma);
	const uint8_t *uv = src + luma;
	uint8_t *u = dst + luma;
	uint8_t *v = u + luma / 4;
	for (int32_t i = 0; i < luma / 4; i++) {
		u[i] = uv[2 * i];
		v[i] = uv[2 * i + 1];
	}
}

void nv12_to_yuy2_copy(uint8_t *dst, const uint8_t *src, int32_t w, int32_t h)
{
	const uint8_t *uv_plane = src + w * h;
	// Whole pixel pairs and row pairs only; an odd last row or column stays as the
	// caller's buffer held it (no size the system offers is odd).
	for (int32_t r = 0; r < h / 2; r++) {
		const uint8_t *uv = uv_plane + r * w;
		for (int32_t row = 2 * r; row < 2 * r + 2; row++) {
			const uint8_t *y = src + row * w;
			uint8_t *out = dst + (size_t)row * w * 2;
			for (int32_t p = 0; p < w / 2; p++) {
				out[4 * p] = y[2 * p];
				out[4 * p + 1] = uv[2 * p];
				out[4 * p + 2] = y[2 * p + 1];
				out[4 * p + 3] = uv[2 * p + 1];
			}
		}
	}
}

// Source column of each destination column: x * sw / dw, worked out when the sizes change
// instead of a division per pixel, which was most of the scaler's time.
void fill_column_table(std::vector<int32_t> &cols, int32_t count, int32_t sw, int32_t dw)
{
	cols.resize((size_t)count);
	int32_t col_sum = 0;
	for (int32_t x = 0; x < count; x++, col_sum += sw)
		cols[(size_t)x] = col_sum / dw;
}

// Per destination column of YUY2: the byte of its chroma pair in an NV12 chroma row. Halved
// sizes of 0 (a size of 1) would divide by zero: treat them as 1; the column is clamped to
// the plane, which odd sizes would otherwise overrun.
void fill_yuy2_chroma_table(std::vector<int32_t> &cols, int32_t sw, int32_t dw)
{
	const int32_t shw = sw / 2 > 0 ? sw / 2 : 1;
	const int32_t dhw = dw / 2 > 0 ? dw / 2 : 1;
	const int32_t chroma_pairs = sw / 2 > 0 ? sw / 2 : 1;
	cols.resize((size_t)dw);
	for (int32_t x = 0; x < dw; x++) {
		int32_t cx = ((x / 2) * shw) / dhw;
		if (cx >= chroma_pairs)
			cx = chroma_pairs - 1;
		cols[(size_t)x] = cx * 2;
	}
}

void resample_luma(uint8_t *dst, const uint8_t *src, const int32_t *col, int32_t sw, int32_t sh, int32_t dw,
		   int32_t dh)
{
	int32_t row_sum = 0;
	for (int32_t y = 0; y < dh; y++, row_sum += sh) {
		const uint8_t *line = src + (row_sum / dh) * sw;
		for (int32_t x = 0; x < dw; x++)
			*dst++ = line[col[x]];
	}
}

// The chroma pairs of the NV12 and I420 resamplers: the luma ratio applied to half as many rows.
template <typename Store>
void resample_chroma(const uint8_t *suv, const int32_t *col, int32_t sw, int32_t sh, int32_t dw, int32_t dh,
		     Store store)
{
	int32_t row_sum = 0;
	for (int32_t y = 0; y < dh / 2; y++, row_sum += sh) {
		const uint8_t *line = suv + (row_sum / dh) * sw;
		for (int32_t x = 0; x < dw / 2; x++) {
			const uint8_t *pair = line + col[x] * 2;
			store(pair[0], pair[1]);
		}
	}
}

void nv12_resample(const frame_scaler *s, uint8_t *dst, const uint8_t *src, int32_t sw, int32_t sh, int32_t dw,
		   int32_t dh)
{
	resample_luma(dst, src, s->luma_cols.data(), sw, sh, dw, dh);
	uint8_t *out = dst + dw * dh;
	resample_chroma(src + sw * sh, s->pair_cols.data(), sw, sh, dw, dh, [&](uint8_t u, uint8_t v) {
		*out++ = u;
		*out++ = v;
	});
}

void nv12_resample_i420(const frame_scaler *s, uint8_t *dst, const uint8_t *src, int32_t sw, int32_t sh, int32_t dw,
			int32_t dh)
{
	resample_luma(dst, src, s->luma_cols.data(), sw, sh, dw, dh);
	uint8_t *u = dst + dw * dh;
	uint8_t *v = u + (dh * dw) / 4;
	resample_chroma(src + sw * sh, s->pair_cols.data(), sw, sh, dw, dh, [&](uint8_t cu, uint8_t cv) {
		*u++ = cu;
		*v++ = cv;
	});
}

void nv12_resample_yuy2(const frame_scaler *s, uint8_t *dst, const uint8_t *src, int32_t sw, int32_t sh, int32_t dw,
			int32_t dh)
{
	const uint8_t *suv = src + sw * sh;
	// Halved sizes of 0 (a size of 1) would divide by zero: treat them as 1. The chroma
	// row is clamped to the plane, which odd sizes would otherwise overrun.
	const int32_t dhh = dh / 2 > 0 ? dh / 2 : 1;
	const int32_t chroma_rows = sh / 2 > 0 ? sh / 2 : 1;
	const bool has_chroma = sw >= 2 && sh >= 2;

	// Per destination column: its luma column, and the byte of its chroma pair for either
	// phase (U or V alternate through the whole frame, so an odd width swaps them on the
	// next row).
	const int32_t *luma_cols = s->luma_cols.data();
	const int32_t *chroma_cols = s->yuy2_chroma_cols.data();

	int phase = 0;
	for (int32_t y = 0; y < dh; y++) {
		const int32_t sy = (int32_t)(((int64_t)y * sh) / dh);
		int32_t cy = ((y / 2) * (sh / 2)) / dhh;
		if (cy >= chroma_rows)
			cy = chroma_rows - 1;
		const uint8_t *luma = src + sy * sw;
		const uint8_t *chroma = suv + cy * sw;
		if (!has_chroma) {
			// A source narrower or lower than 2 has no chroma pair: grey.
			for (int32_t x = 0; x < dw; x++) {
				*dst++ = luma[luma_cols[x]];
				*dst++ = 128;
			}
		} else if (!phase) {
			for (int32_t x = 0; x < dw; x++) {
				*dst++ = luma[luma_cols[x]];
				*dst++ = chroma[chroma_cols[x] + (x & 1)];
			}
		} else {
			for (int32_t x = 0; x < dw; x++) {
				*dst++ = luma[luma_cols[x]];
				*dst++ = chroma[chroma_cols[x] + 1 - (x & 1)];
			}
		}
		phase ^= dw & 1;
	}
}

} // namespace

void frame_scaler_init(frame_scaler *scaler, int32_t target, int32_t dst_width, int32_t dst_height,
		       int32_t src_width, int32_t src_height)
{
	scaler->target = target;
	scaler->src_width = src_width;
	scaler->src_height = src_height;
	scaler->dst_width = dst_width;
	scaler->dst_height = dst_height;
	// Every target's tables, so that a later change of target alone finds them ready. Sizes
	// the scaler refuses leave them empty.
	if (src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0) {
		scaler->luma_cols.clear();
		scaler->pair_cols.clear();
		scaler->yuy2_chroma_cols.clear();
		return;
	}
	fill_column_table(scaler->luma_cols, dst_width, src_width, dst_width);
	fill_column_table(scaler->pair_cols, dst_width / 2, src_width, dst_width);
	fill_yuy2_chroma_table(scaler->yuy2_chroma_cols, src_width, dst_width);
}

uint64_t frame_scaler_dst_size(const frame_scaler *scaler)
{
	const uint64_t pixels = (uint64_t)(uint32_t)scaler->dst_width * (uint32_t)scaler->dst_height;
	return scaler->target == FRAME_SCALER_YUY2 ? pixels * 2 : pixels * 3 / 2;
}

void frame_scaler_run(const frame_scaler *scaler, uint8_t *dst, const uint8_t *src)
{
	const int32_t sw = scaler->src_width, sh = scaler->src_height;
	const int32_t dw = scaler->dst_width, dh = scaler->dst_height;
	if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || !dst || !src)
		return;
	if (sw == dw && sh == dh) {
		if (scaler->target == FRAME_SCALER_I420)
			nv12_to_i420_copy(dst, src, sw, sh);
		else if (scaler->target == FRAME_SCALER_YUY2)
			nv12_to_yuy2_copy(dst, src, sw, sh);
		else
			memcpy(dst, src, (size_t)sw * sh * 3 / 2);
		return;
	}
	// Tables of other sizes (fields changed without frame_scaler_init) would be read past
	// their end.
	if (scaler->luma_cols.size() != (size_t)dw || scaler->pair_cols.size() != (size_t)(dw / 2) ||
	    scaler->yuy2_chroma_cols.size() != (size_t)dw)
		return;
	if (scaler->target == FRAME_SCALER_I420)
		nv12_resample_i420(scaler, dst, src, sw, sh, dw, dh);
	else if (scaler->target == FRAME_SCALER_YUY2)
		nv12_resample_yuy2(scaler, dst, src, sw, sh, dw, dh);
	else
		nv12_resample(scaler, dst, src, sw, sh, dw, dh);
}
