/*
 * Computes a CRC-32 one byte at a time through a 256-entry table that is built at compile time.
 */
#include "foundation/crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_crc_table()
{
	std::array<uint32_t, 256> table{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t value = i;
		for (int bit = 0; bit < 8; bit++)
			value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
		table[i] = value;
	}
	return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_crc_table();

} // namespace

uint32_t calc_crc32(uint32_t crc, const void *buf, size_t size)
{
	const uint8_t *bytes = static_cast<const uint8_t *>(buf);
	// Undoes the closing inversion of an earlier call, so its result can be extended over further
	// bytes.
	crc = ~crc;
	for (size_t i = 0; i < size; i++)
		crc = crc_table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
	return ~crc;
}
