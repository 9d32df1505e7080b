#pragma once
// Test signals and level measurements for the audio filters' tests and benchmark.

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "media/media-io-defs.h"
#include "objects/kiv-source.h"

namespace audio_test {

constexpr double pi = 3.14159265358979323846;

// A planar float block over vectors the caller owns.
struct block {
	std::vector<std::vector<float>> planes;
	kiv_audio_data data = {};

	block(size_t channels, uint32_t frames, uint64_t timestamp = 0) : planes(channels, std::vector<float>(frames))
	{
		for (size_t c = 0; c < channels; c++)
			data.data[c] = reinterpret_cast<uint8_t *>(planes[c].data());
		data.frames = frames;
		data.timestamp = timestamp;
	}
	float *operator[](size_t c) { return planes[c].data(); }
};

inline float amplitude_of_db(double db)
{
	return (float)pow(10.0, db / 20.0);
}

// A square wave of amplitude a: its peak and RMS level are both a, with no ripple.
inline void fill_square(float *x, uint32_t frames, float a, uint64_t first, uint32_t half_period = 24)
{
	for (uint32_t i = 0; i < frames; i++)
		x[i] = ((first + i) / half_period) % 2 ? -a : a;
}

inline void fill_sine(float *x, uint32_t frames, double hz, double rate, float a, uint64_t first)
{
	for (uint32_t i = 0; i < frames; i++)
		x[i] = a * (float)sin(2.0 * pi * hz * (double)(first + i) / rate);
}

// Reproducible white noise in [-a, a].
struct white_noise {
	uint32_t state = 22222;
	float next(float a)
	{
		state = state * 1664525u + 1013904223u;
		return a * ((float)(state >> 8) / 8388608.0f - 1.0f);
	}
};

inline double rms(const float *x, size_t n)
{
	double sum = 0.0;
	for (size_t i = 0; i < n; i++)
		sum += (double)x[i] * x[i];
	return n ? sqrt(sum / (double)n) : 0.0;
}

inline double db_ratio(double out, double in)
{
	return 20.0 * log10(out / in);
}

} // namespace audio_test
