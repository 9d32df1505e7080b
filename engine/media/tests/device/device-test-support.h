#pragma once
// Shared by the tests that play into the test environment's PulseAudio sinks through
// WASAPI: endpoint ids found by name, COM on the test thread, and a paced tone feed.

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <math.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "foundation/os-time.h"
#include "media/audio-io.h"
#include "media/audio-monitoring.h"

namespace device_test {

// Endpoint names of the test environment.
constexpr const char *cable_name = "CABLE Input (VB-Audio Virtual Cable)";
constexpr const char *speakers_name = "Test Speakers";

struct endpoint {
	std::string name;
	std::string id;
};

inline std::vector<endpoint> render_endpoints()
{
	std::vector<endpoint> list;
	kiv_enum_audio_monitoring_devices(
		[](void *data, const char *name, const char *id) {
			static_cast<std::vector<endpoint> *>(data)->push_back({name, id});
			return true;
		},
		&list);
	return list;
}

// The id of the render endpoint with this exact name, or the empty string.
inline std::string endpoint_id_by_name(const std::string &name)
{
	for (const endpoint &e : render_endpoints())
		if (e.name == name)
			return e.id;
	return std::string();
}

// COM for the test's thread, as the engine's own threads have it.
class ComScope {
public:
	ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
	~ComScope()
	{
		if (SUCCEEDED(hr_))
			CoUninitialize();
	}

private:
	HRESULT hr_;
};

// Planar float blocks of a sine, continuous across blocks.
class SineBlocks {
public:
	SineBlocks(uint32_t rate, uint32_t channels, double freq, double amplitude)
		: rate_(rate), channels_(channels), freq_(freq), amplitude_(amplitude)
	{
	}

	// Fills the next block of frames; the planes stay valid until the next call.
	struct audio_data next(uint32_t frames, uint64_t timestamp)
	{
		planes_.assign(channels_, std::vector<float>(frames));
		for (uint32_t f = 0; f < frames; f++) {
			const float v = (float)(amplitude_ * sin(2.0 * 3.14159265358979323846 * freq_ *
								  (double)(frame_ + f) / (double)rate_));
			for (auto &plane : planes_)
				plane[f] = v;
		}
		frame_ += frames;
		struct audio_data block = {};
		for (uint32_t c = 0; c < channels_ && c < MAX_AV_PLANES; c++)
			block.data[c] = (uint8_t *)planes_[c].data();
		block.frames = frames;
		block.timestamp = timestamp;
		return block;
	}

private:
	uint32_t rate_;
	uint32_t channels_;
	double freq_;
	double amplitude_;
	uint64_t frame_ = 0;
	std::vector<std::vector<float>> planes_;
};

// Hands out audio in real time, keeping lead_ms of audio ahead of the clock so that the
// endpoint never runs dry; one clock across calls, so the lead never piles up.
class Pacer {
public:
	Pacer(uint32_t rate, uint32_t block_frames, uint32_t lead_ms)
		: rate_(rate), block_(block_frames), lead_((uint64_t)rate * lead_ms / 1000)
	{
		restart();
	}

	// Starts the clock again, after a pause in the feed.
	void restart()
	{
		start_ = os_gettime_ns();
		fed_ = 0;
	}

	// Calls feed(frames, timestamp) until duration_ms more audio has been fed.
	template <typename Feed>
	void feed(uint32_t duration_ms, Feed feed)
	{
		const uint64_t end = fed_ + (uint64_t)rate_ * duration_ms / 1000;
		while (fed_ < end) {
			const uint64_t elapsed = (os_gettime_ns() - start_) * rate_ / 1000000000ULL;
			while (fed_ < end && fed_ < elapsed + lead_) {
				const uint32_t frames = (uint32_t)std::min<uint64_t>(block_, end - fed_);
				feed(frames, start_ + fed_ * 1000000000ULL / rate_);
				fed_ += frames;
			}
			os_sleep_ms(5);
		}
	}

private:
	uint32_t rate_;
	uint32_t block_;
	uint64_t lead_;
	uint64_t start_ = 0;
	uint64_t fed_ = 0;
};

// One stretch of duration_ms fed in real time from now on.
template <typename Feed>
void feed_paced(uint32_t rate, uint32_t block_frames, uint32_t duration_ms, uint32_t lead_ms, Feed feed)
{
	Pacer pacer(rate, block_frames, lead_ms);
	pacer.feed(duration_ms, feed);
}

inline bool recording_run(void)
{
	const char *flag = getenv("SORVEL_CABLE_RECORDING");
	return flag && *flag;
}

} // namespace device_test
