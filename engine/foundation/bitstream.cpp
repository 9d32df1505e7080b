#include "bitstream.h"

#include <string.h>

namespace {

// The byte index is 8 bits wide, so the reader ends after this byte at the latest.
constexpr size_t last_reachable_byte = 255;

bool at_end(const struct bitstream_reader *bits)
{
	return !bits->buf || !bits->bit || bits->pos >= bits->len;
}

uint8_t read_bit(struct bitstream_reader *bits)
{
	if (at_end(bits))
		return 0;

	uint8_t value = (bits->buf[bits->pos] & bits->bit) ? 1 : 0;
	bits->bit >>= 1;
	if (!bits->bit) {
		// Moving on from the last byte the index can hold would wrap it back to the
		// start of the buffer; the reader stops there instead.
		if (bits->pos == last_reachable_byte)
			return value;
		bits->pos++;
		bits->bit = 0x80;
	}
	return value;
}

} // namespace

void bitstream_reader_init(struct bitstream_reader *bits, const uint8_t *data, size_t len)
{
	memset(bits, 0, sizeof(*bits));
	bits->buf = data;
	bits->len = len;
	bits->bit = 0x80;
}

uint8_t bitstream_reader_read_bits(struct bitstream_reader *bits, int bits_count)
{
	uint8_t result = 0;
	for (int i = 0; i < bits_count; i++)
		result = (uint8_t)((result << 1) | read_bit(bits));
	return result;
}

uint8_t bitstream_reader_r8(struct bitstream_reader *bits)
{
	return bitstream_reader_read_bits(bits, 8);
}

uint16_t bitstream_reader_r16(struct bitstream_reader *bits)
{
	uint16_t high = bitstream_reader_r8(bits);
	return (uint16_t)((high << 8) | bitstream_reader_r8(bits));
}
