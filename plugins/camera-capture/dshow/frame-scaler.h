#pragma once
// Nearest-neighbour conversion of one NV12 frame into NV12, I420 or YUY2 at any size.
// frame_scaler_init sizes the scaler's column tables; frame_scaler_run allocates nothing, as
// it runs for every frame inside other applications' processes. The destination holds
// w*h*3/2 bytes (NV12, I420) or w*h*2 (YUY2).

#include <stdint.h>

#include <vector>

enum frame_scaler_target {
	FRAME_SCALER_NV12 = 0,
	FRAME_SCALER_I420 = 1,
	FRAME_SCALER_YUY2 = 2,
};

struct frame_scaler {
	int32_t target;
	int32_t src_width;
	int32_t src_height;
	int32_t dst_width;
	int32_t dst_height;
	// Source column of each destination column; of each destination chroma pair (NV12,
	// I420); of each YUY2 column's chroma pair, as a byte offset in an NV12 chroma row.
	std::vector<int32_t> luma_cols;
	std::vector<int32_t> pair_cols;
	std::vector<int32_t> yuy2_chroma_cols;
};

// Note the order: destination size before source size. Call it again whenever a size changes;
// the target alone may be changed in place.
void frame_scaler_init(frame_scaler *scaler, int32_t target, int32_t dst_width, int32_t dst_height,
		       int32_t src_width, int32_t src_height);

// Converts one NV12 source frame of the scaler's source size into dst.
void frame_scaler_run(const frame_scaler *scaler, uint8_t *dst, const uint8_t *src);

// Bytes of one destination frame for the scaler's target and destination size.
uint64_t frame_scaler_dst_size(const frame_scaler *scaler);
