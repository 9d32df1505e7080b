#pragma once
// The tests' own capture device: a DirectShow filter registered (regsvr32) in the video
// input category, since Wine has no camera. Its frames carry their number as a row of
// light and dark blocks, which the tests read back after any conversion or decoding.
//
// Switches, read from the environment when a filter is created (so they reach a filter
// created in another process too):
//   TESTCAM_AUDIO=1            an audio capture pin (PCM16, 48 kHz stereo, 440 Hz sine)
//   TESTCAM_NO_CAPS=1          GetNumberOfCapabilities answers E_NOTIMPL
//   TESTCAM_REFUSE_RUN=1       Run answers 0x8007001F (device in use)
//   TESTCAM_SIZE_CHANGE_AT=n   frame n and later come at another size, announced with
//                              IMediaSample::SetMediaType
//   TESTCAM_HDR_AT=n           the vendor status block reports an HDR signal from frame n
//   TESTCAM_CLOCK=1            the number a frame carries is the wall-clock time it is sent
//                              (milliseconds since 1970-01-01 UTC, low 32 bits), so that a
//                              client in any process can tell how late it sees that frame
//   TESTCAM_FLASH_EVERY_MS=n   every frame sent in the flash_ms after a multiple of n ms of
//                              the wall clock is drawn white around its number: the
//                              picture's half of a clapper whose sound is played into the
//                              test microphone at those times

#include <windows.h>

#include <stdint.h>
#include <string.h>

// {5C2A7E41-93B6-4F0D-8E21-7A4C3B9D1E60}
static const CLSID CLSID_SorvelTestCamera = {0x5C2A7E41, 0x93B6, 0x4F0D, {0x8E, 0x21, 0x7A, 0x4C, 0x3B, 0x9D, 0x1E, 0x60}};

#define TESTCAM_NAME L"Sorvel Test Camera"
#define TESTCAM_DLL L"test-camera.dll"

namespace testcam {

// The number sits in the top rows: bit i (lowest first) is the block at x = i * block.
constexpr int number_bits = 32;
constexpr int block = 16;
constexpr uint8_t luma_one = 235, luma_zero = 16;
// Background colour, as YUV and as the RGB the tests accept for it.
constexpr uint8_t back_y = 128, back_u = 96, back_v = 160;
constexpr uint8_t back_r = 168, back_g = 121, back_b = 76;
constexpr int audio_rate = 48000, audio_channels = 2, audio_frames = 1024;

// How long a flash lasts: a few frames, so that a road which skips one still shows it.
constexpr int flash_ms = 100;
constexpr uint8_t flash_y = 235;

// Milliseconds since 1970-01-01 UTC: the clock that every process of the machine shares.
inline uint64_t wall_clock_ms()
{
	FILETIME now;
	GetSystemTimePreciseAsFileTime(&now);
	const uint64_t ticks = ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
	return (ticks - 116444736000000000ull) / 10000;
}

inline bool is_number_pixel(int x, int y) { return y < block && x < number_bits * block; }

inline uint8_t number_luma(uint32_t number, int x)
{
	return (number >> (x / block)) & 1 ? luma_one : luma_zero;
}

// Fills a frame of one of the raw formats. rgb_bottom_up: XRGB rows stored bottom-up.
// format: 'Y' YUY2, 'N' NV12, 'I' I420, 'R' XRGB. A flashed frame is white around the number.
inline void fill_frame(char format, uint8_t *data, int width, int height, uint32_t number, bool flash = false)
{
	const int w = width, h = height;
	const uint8_t bg_y = flash ? flash_y : back_y, bg_u = flash ? 128 : back_u, bg_v = flash ? 128 : back_v;
	const uint8_t bg_r = flash ? 255 : back_r, bg_g = flash ? 255 : back_g, bg_b = flash ? 255 : back_b;
	switch (format) {
	case 'Y':
		for (int y = 0; y < h; y++) {
			uint8_t *row = data + (size_t)y * w * 2;
			for (int x = 0; x < w; x += 2) {
				row[x * 2 + 0] = is_number_pixel(x, y) ? number_luma(number, x) : bg_y;
				row[x * 2 + 1] = is_number_pixel(x, y) ? 128 : bg_u;
				row[x * 2 + 2] = is_number_pixel(x + 1, y) ? number_luma(number, x + 1) : bg_y;
				row[x * 2 + 3] = is_number_pixel(x, y) ? 128 : bg_v;
			}
		}
		break;
	case 'N':
	case 'I': {
		for (int y = 0; y < h; y++) {
			uint8_t *row = data + (size_t)y * w;
			memset(row, bg_y, w);
			if (y < block)
				for (int x = 0; x < number_bits * block && x < w; x++)
					row[x] = number_luma(number, x);
		}
		uint8_t *chroma = data + (size_t)w * h;
		const int cw = w / 2, ch = h / 2;
		for (int y = 0; y < ch; y++) {
			for (int x = 0; x < cw; x++) {
				const bool num = is_number_pixel(x * 2, y * 2);
				const uint8_t u = num ? 128 : bg_u, v = num ? 128 : bg_v;
				if (format == 'N') {
					chroma[(size_t)y * w + x * 2] = u;
					chroma[(size_t)y * w + x * 2 + 1] = v;
				} else {
					chroma[(size_t)y * cw + x] = u;
					chroma[(size_t)cw * ch + (size_t)y * cw + x] = v;
				}
			}
		}
		break;
	}
	case 'R':
		for (int y = 0; y < h; y++) {
			uint8_t *row = data + (size_t)(h - 1 - y) * w * 4;
			for (int x = 0; x < w; x++) {
				uint8_t *p = row + x * 4;
				if (is_number_pixel(x, y)) {
					const uint8_t l = number_luma(number, x) == luma_one ? 255 : 0;
					p[0] = p[1] = p[2] = l;
				} else {
					p[0] = bg_b;
					p[1] = bg_g;
					p[2] = bg_r;
				}
				p[3] = 255;
			}
		}
		break;
	}
}

// Reads the number back from any picture: brightness(x, y) of the top-left pixels.
template <typename Brightness>
inline uint32_t read_number(Brightness brightness)
{
	uint32_t number = 0;
	for (int i = 0; i < number_bits; i++)
		if (brightness(i * block + block / 2, block / 2) > 128)
			number |= 1u << i;
	return number;
}

} // namespace testcam
