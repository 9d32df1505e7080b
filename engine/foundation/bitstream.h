#pragma once
// MSB-first bit reader for short codec headers.

#include "c-defs.h"

KIV_C_BEGIN

struct bitstream_reader {
	/* Index of the current byte; the reader covers at most the first 256 bytes. */
	uint8_t pos;
	/* Mask of the next bit in the current byte; 0 once the reader has run off its end. */
	uint8_t bit;
	const uint8_t *buf;
	size_t len;
};

/* Starts reading buf (len bytes) at its first bit. */
KIV_EXPORT void bitstream_reader_init(struct bitstream_reader *bits, const uint8_t *data, size_t len);
/* Reads bits bits, most significant first, and returns the last 8 of them. Past the end
 * every bit reads as 0 and the position stays. */
KIV_EXPORT uint8_t bitstream_reader_read_bits(struct bitstream_reader *bits, int bits_count);
/* One byte. */
KIV_EXPORT uint8_t bitstream_reader_r8(struct bitstream_reader *bits);
/* Two bytes, the first as the high byte. */
KIV_EXPORT uint16_t bitstream_reader_r16(struct bitstream_reader *bits);

KIV_C_END
