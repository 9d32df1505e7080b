#pragma once
// A recording stand-in for the engine's source calls, so the capture classes can be
// driven without a running engine: each TestSource collects the audio handed to it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "audcap-engine.h"

struct CapturedBlock {
	uint64_t timestamp;
	uint64_t arrival_ns;
	uint32_t frames;
	uint32_t rate;
	int speakers;
};

class TestSource {
public:
	explicit TestSource(const char *name);
	~TestSource();

	kiv_source_t *Handle() { return reinterpret_cast<kiv_source_t *>(this); }
	static TestSource *From(const kiv_source_t *source)
	{
		return reinterpret_cast<TestSource *>(const_cast<kiv_source_t *>(source));
	}

	void Receive(const kiv_source_audio *audio);

	/* Blocks received and channel 0 (or the mono mix) of their samples. */
	std::vector<CapturedBlock> Blocks();
	std::vector<float> Samples();
	size_t FrameCount();
	void Clear();
	/* Waits until at least `frames` more frames than now arrived; false on time-out. */
	bool WaitForFrames(size_t frames, uint32_t timeout_ms);

	std::string name;
	signal_handler_t *signals;
	proc_handler_t *procs;
	std::atomic<int> capture_device_changes{0};
	std::string capture_device;
	/* Makes reroute tests see a destroyed target. */
	std::atomic<bool> alive{true};

private:
	std::mutex mutex;
	std::condition_variable cond;
	std::vector<CapturedBlock> blocks;
	std::vector<float> samples;
	size_t frames_total = 0;
};

/* The engine audio settings kiv_get_audio_info reports (48000 Hz stereo by default). */
void SetTestAudioInfo(uint32_t rate, int speakers);
/* The monitoring device id kiv_get_audio_monitoring_device reports (null: none). */
void SetTestMonitoringDevice(const char *id);
int TestMonitoringResets();
