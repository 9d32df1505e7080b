#pragma once
// Image files the filter tests write for themselves: 24-bit BMP pictures of any size and
// small animated GIFs of flat colours, built byte by byte so that each test knows exactly
// what the engine's image loader is given.

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace filters_video {

struct rgb8 {
	uint8_t r, g, b;
};

inline void put_le(std::string &out, uint32_t value, int bytes)
{
	for (int i = 0; i < bytes; i++)
		out.push_back((char)((value >> (8 * i)) & 0xFF));
}

// A bottom-up 24-bit BMP whose pixel (x, y), y counted from the top, is colour(x, y).
inline std::string bmp_file(uint32_t width, uint32_t height, const std::function<rgb8(uint32_t, uint32_t)> &colour)
{
	const uint32_t row = (width * 3 + 3) & ~3u;
	std::string out = "BM";
	put_le(out, 54 + row * height, 4);
	put_le(out, 0, 4);
	put_le(out, 54, 4);
	put_le(out, 40, 4);
	put_le(out, width, 4);
	put_le(out, height, 4);
	put_le(out, 1, 2);
	put_le(out, 24, 2);
	put_le(out, 0, 4);
	put_le(out, row * height, 4);
	put_le(out, 2835, 4);
	put_le(out, 2835, 4);
	put_le(out, 0, 4);
	put_le(out, 0, 4);
	for (uint32_t y = height; y > 0; y--) {
		std::string line;
		for (uint32_t x = 0; x < width; x++) {
			const rgb8 c = colour(x, y - 1);
			line.push_back((char)c.b);
			line.push_back((char)c.g);
			line.push_back((char)c.r);
		}
		line.resize(row, '\0');
		out += line;
	}
	return out;
}

// A looping animated GIF of size x size pixels: frame i is all colours[i], shown for
// delay_cs hundredths of a second.
inline std::string animated_gif(uint32_t size, const std::vector<rgb8> &colours, uint32_t delay_cs)
{
	std::string out = "GIF89a";
	put_le(out, size, 2);
	put_le(out, size, 2);
	// A global table of 2^(n+1) entries holding the frames' colours.
	int table_bits = 1;
	while ((1u << table_bits) < colours.size())
		table_bits++;
	out.push_back((char)(0x80 | (table_bits - 1)));
	out.push_back('\0');
	out.push_back('\0');
	for (uint32_t i = 0; i < (1u << table_bits); i++) {
		const rgb8 c = i < colours.size() ? colours[i] : rgb8{0, 0, 0};
		out.push_back((char)c.r);
		out.push_back((char)c.g);
		out.push_back((char)c.b);
	}
	out += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);

	// Codes of min_bits + 1 bits: a clear code before every two pixels keeps the decoder's
	// table from growing past them, so no code ever changes width.
	const int min_bits = table_bits < 2 ? 2 : table_bits;
	const uint32_t clear = 1u << min_bits, end = clear + 1;
	const int code_bits = min_bits + 1;
	for (size_t frame = 0; frame < colours.size(); frame++) {
		out += std::string("\x21\xF9\x04\x04", 4);
		put_le(out, delay_cs, 2);
		out += std::string("\x00\x00", 2);
		out.push_back('\x2C');
		put_le(out, 0, 4);
		put_le(out, size, 2);
		put_le(out, size, 2);
		out.push_back('\0');
		out.push_back((char)min_bits);

		std::vector<uint32_t> codes;
		for (uint32_t p = 0; p < size * size; p++) {
			if (p % 2 == 0)
				codes.push_back(clear);
			codes.push_back((uint32_t)frame);
		}
		codes.push_back(end);
		std::string data;
		uint32_t acc = 0;
		int bits = 0;
		for (uint32_t code : codes) {
			acc |= code << bits;
			bits += code_bits;
			while (bits >= 8) {
				data.push_back((char)(acc & 0xFF));
				acc >>= 8;
				bits -= 8;
			}
		}
		if (bits)
			data.push_back((char)(acc & 0xFF));
		for (size_t at = 0; at < data.size(); at += 255) {
			const size_t n = data.size() - at < 255 ? data.size() - at : 255;
			out.push_back((char)n);
			out += data.substr(at, n);
		}
		out.push_back('\0');
	}
	out.push_back('\x3B');
	return out;
}

} // namespace filters_video
