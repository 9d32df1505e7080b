#pragma once
// The engine as the capture tests use it: started with 48 kHz stereo audio and the
// plug-in's source types registered, and sources whose processed audio the test records
// through the engine's audio capture callbacks.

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

/* Starts the engine with audio, registers the capture types (the process type too) and a
 * plain audio type "reroute_target" that captures nothing itself, and
 * installs a device-notification hub as the module does. False when a step fails. */
bool StartTestEngine();
void StopTestEngine();
/* Tasks queued for the program's UI thread so far. */
int TestUiTaskCount();

/* Records the log lines of the engine and the plug-in while it exists; safe to read while
 * other threads log. */
class CaptureLog {
public:
	CaptureLog();
	~CaptureLog();
	CaptureLog(const CaptureLog &) = delete;
	CaptureLog &operator=(const CaptureLog &) = delete;

	std::vector<std::string> Lines();
	/* Lines containing part. */
	int Count(const std::string &part);
	bool WaitForCount(const std::string &part, int count, uint32_t timeout_ms);

private:
	static void Handler(int level, const char *format, va_list args, void *param);
	std::mutex mutex;
	std::vector<std::string> lines;
	log_handler_t previous = nullptr;
	void *previous_param = nullptr;
};

class TestSource {
public:
	/* An active source of the type with device_id set (no setting when null). */
	TestSource(const char *type, const char *name, const char *device_id);
	TestSource(const char *type, const char *name, kiv_data_t *settings);
	~TestSource();
	TestSource(const TestSource &) = delete;
	TestSource &operator=(const TestSource &) = delete;

	kiv_source_t *Handle() const { return source; }
	/* Releases the engine source now (the object stays for its recordings). */
	void Destroy();
	/* The capture object behind the source (the type's data). */
	void *Data() const;

	/* From now on counts the frames that arrive without keeping blocks or samples, so that
	 * a measurement of the capture thread does not include the recording. */
	void CountFramesOnly();

	std::vector<CapturedBlock> Blocks();
	/* Channel 0 of everything received. */
	std::vector<float> Samples();
	size_t FrameCount();
	void Clear();
	/* Waits until at least `frames` more frames than now arrived; false on time-out. */
	bool WaitForFrames(size_t frames, uint32_t timeout_ms);

private:
	static void Receive(void *param, kiv_source_t *source, const struct audio_data *audio, bool muted);
	void Attach();

	kiv_source_t *source = nullptr;
	const struct kiv_source_info *info = nullptr;
	std::mutex mutex;
	std::condition_variable cond;
	std::vector<CapturedBlock> blocks;
	std::vector<float> samples;
	/* Atomic, so that counting alone takes no lock on the capture thread (see Receive). */
	std::atomic<size_t> frames_total{0};
	std::atomic<int> waiters{0}; /* WaitForFrames calls in progress */
	std::atomic<bool> frames_only{false};
};
