#pragma once
// Test signals for the audio tests: sines written in any sample format and read back as
// float channels, and the measurements that check a conversion kept frequency and level.

#include <math.h>
#include <stdint.h>
#include <string.h>
#include <vector>

#include "media/audio-io.h"

namespace audio_test {

constexpr double pi = 3.14159265358979323846;

using channels_t = std::vector<std::vector<float>>;

inline double sine_at(double freq, uint32_t rate, double amplitude, uint64_t frame)
{
	return amplitude * sin(2.0 * pi * freq * (double)frame / (double)rate);
}

// Writes one channel sample as stored in the given format.
inline void store_sample(uint8_t *dst, enum audio_format format, double value)
{
	switch (format) {
	case AUDIO_FORMAT_U8BIT:
	case AUDIO_FORMAT_U8BIT_PLANAR:
		*dst = (uint8_t)lrint(value * 127.0 + 128.0);
		break;
	case AUDIO_FORMAT_16BIT:
	case AUDIO_FORMAT_16BIT_PLANAR: {
		const int16_t v = (int16_t)lrint(value * 32767.0);
		memcpy(dst, &v, sizeof(v));
		break;
	}
	case AUDIO_FORMAT_32BIT:
	case AUDIO_FORMAT_32BIT_PLANAR: {
		const int32_t v = (int32_t)llrint(value * 2147483647.0);
		memcpy(dst, &v, sizeof(v));
		break;
	}
	default: {
		const float v = (float)value;
		memcpy(dst, &v, sizeof(v));
		break;
	}
	}
}

inline double load_sample(const uint8_t *src, enum audio_format format)
{
	switch (format) {
	case AUDIO_FORMAT_U8BIT:
	case AUDIO_FORMAT_U8BIT_PLANAR:
		return ((double)*src - 128.0) / 128.0;
	case AUDIO_FORMAT_16BIT:
	case AUDIO_FORMAT_16BIT_PLANAR: {
		int16_t v;
		memcpy(&v, src, sizeof(v));
		return v / 32768.0;
	}
	case AUDIO_FORMAT_32BIT:
	case AUDIO_FORMAT_32BIT_PLANAR: {
		int32_t v;
		memcpy(&v, src, sizeof(v));
		return v / 2147483648.0;
	}
	default: {
		float v;
		memcpy(&v, src, sizeof(v));
		return v;
	}
	}
}

// A block of audio in some format, built from float channels.
struct block {
	std::vector<std::vector<uint8_t>> planes;
	const uint8_t *pointers[MAX_AV_PLANES] = {};

	block(const channels_t &channels, size_t offset, size_t frames, enum audio_format format)
	{
		const size_t bytes = get_audio_bytes_per_channel(format);
		const size_t count = channels.size();
		const bool planar = is_audio_planar(format);
		planes.resize(planar ? count : 1);
		for (auto &plane : planes)
			plane.resize(frames * bytes * (planar ? 1 : count));
		for (size_t ch = 0; ch < count; ch++) {
			for (size_t i = 0; i < frames; i++) {
				uint8_t *dst = planar ? &planes[ch][i * bytes] : &planes[0][(i * count + ch) * bytes];
				store_sample(dst, format, channels[ch][offset + i]);
			}
		}
		for (size_t p = 0; p < planes.size(); p++)
			pointers[p] = planes[p].data();
	}
};

// Appends frames of audio in some format to float channels.
inline void append_block(channels_t &channels, uint8_t *const planes[], size_t frames, enum audio_format format)
{
	const size_t bytes = get_audio_bytes_per_channel(format);
	const size_t count = channels.size();
	const bool planar = is_audio_planar(format);
	for (size_t ch = 0; ch < count; ch++) {
		for (size_t i = 0; i < frames; i++) {
			const uint8_t *src = planar ? planes[ch] + i * bytes : planes[0] + (i * count + ch) * bytes;
			channels[ch].push_back((float)load_sample(src, format));
		}
	}
}

// Frequency from the rising zero crossings between the first and the last one.
inline double measured_frequency(const std::vector<float> &samples, size_t from, size_t to, uint32_t rate)
{
	long first = -1, last = -1, cycles = -1;
	for (size_t i = from + 1; i < to; i++) {
		if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
			if (first < 0)
				first = (long)i;
			last = (long)i;
			cycles++;
		}
	}
	if (cycles <= 0)
		return 0.0;
	return (double)cycles * rate / (double)(last - first);
}

// Amplitude of a sine from its RMS.
inline double measured_amplitude(const std::vector<float> &samples, size_t from, size_t to)
{
	double sum = 0.0;
	for (size_t i = from; i < to; i++)
		sum += (double)samples[i] * samples[i];
	return sqrt(sum / (double)(to - from)) * sqrt(2.0);
}

} // namespace audio_test
