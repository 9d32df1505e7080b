#pragma once
// Helpers for the recogniser worker's tests: a "vorn_hit" recorder that the worker thread
// may write to while the test reads.

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <stdarg.h>
#include <stdio.h>

#include "asr-worker.h"
#include "foundation/base.h"
#include "foundation/calldata.h"
#include "foundation/os-time.h"
#include "foundation/signal.h"

namespace worker_test {

struct HitSignal {
	std::string word;
	std::string action;
	double dur_ms;
};

// A signal handler with the filter's "vorn_hit" declaration, recording every emission.
class HitRecorder {
public:
	HitRecorder()
	{
		handler = signal_handler_create();
		signal_handler_add(handler, ASR_HIT_SIGNAL_DECL);
		signal_handler_connect(handler, "vorn_hit", on_hit, this);
	}
	~HitRecorder()
	{
		signal_handler_disconnect(handler, "vorn_hit", on_hit, this);
		signal_handler_destroy(handler);
	}
	HitRecorder(const HitRecorder &) = delete;
	HitRecorder &operator=(const HitRecorder &) = delete;

	std::vector<HitSignal> hits() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return hits_;
	}
	// Waits for at least n emissions; true when they came.
	bool wait_for(size_t n, uint32_t timeout_ms = 20000)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return hits_.size() >= n; });
	}

	signal_handler_t *handler = nullptr;

private:
	static void on_hit(void *param, calldata_t *cd)
	{
		auto *self = static_cast<HitRecorder *>(param);
		HitSignal hit;
		const char *text = nullptr;
		hit.word = calldata_get_string(cd, "word", &text) && text ? text : "";
		hit.action = calldata_get_string(cd, "action", &text) && text ? text : "";
		hit.dur_ms = calldata_float(cd, "dur_ms");
		{
			std::lock_guard<std::mutex> lock(self->mutex_);
			self->hits_.push_back(hit);
		}
		self->changed_.notify_all();
	}

	mutable std::mutex mutex_;
	std::condition_variable changed_;
	std::vector<HitSignal> hits_;
};

} // namespace worker_test
