#pragma once
// Copying one plane between buffers whose line sizes may differ. Private to the core library.

#ifndef __cplusplus
#error "video-plane-copy.h is for C++ translation units"
#endif

#include <algorithm>
#include <stdint.h>
#include <string.h>

// Copies rows lines: in one block when the line sizes match, else row by row with the
// smaller of the two line sizes.
inline void copy_plane_rows(uint8_t *dst, uint32_t dst_line, const uint8_t *src, uint32_t src_line, uint32_t rows)
{
	if (dst_line == src_line) {
		memcpy(dst, src, (size_t)src_line * rows);
		return;
	}
	const size_t row_bytes = std::min(dst_line, src_line);
	for (uint32_t row = 0; row < rows; row++) {
		memcpy(dst, src, row_bytes);
		dst += dst_line;
		src += src_line;
	}
}
