#pragma once
// Helpers for the recogniser worker's tests: a log capture and a "vorn_hit" recorder that
// the worker thread may write to while the test reads.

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

class LockedLog {
public:
	LockedLog()
	{
		base_get_log_handler(&old_handler_, &old_param_);
		base_set_log_handler(capture, this);
	}
	~LockedLog() { base_set_log_handler(old_handler_, old_param_); }
	LockedLog(const LockedLog &) = delete;
	LockedLog &operator=(const LockedLog &) = delete;

	std::vector<std::pair<int, std::string>> lines() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return lines_;
	}
	int count(int level, const std::string &text) const
	{
		int n = 0;
		for (const auto &line : lines())
			n += line.first == level && line.second == text;
		return n;
	}
	bool contains(const std::string &part) const
	{
		for (const auto &line : lines())
			if (line.second.find(part) != std::string::npos)
				return true;
		return false;
	}
	// Waits (up to timeout_ms) for a line containing part.
	bool wait_for(const std::string &part, uint32_t timeout_ms = 20000) const
	{
		const uint64_t end = os_gettime_ns() + (uint64_t)timeout_ms * 1000000ULL;
		while (os_gettime_ns() < end) {
			if (contains(part))
				return true;
			os_sleep_ms(10);
		}
		return contains(part);
	}

private:
	static void capture(int level, const char *format, va_list args, void *param)
	{
		char buf[8192];
		vsnprintf(buf, sizeof(buf), format, args);
		auto *self = static_cast<LockedLog *>(param);
		std::lock_guard<std::mutex> lock(self->mutex_);
		self->lines_.emplace_back(level, buf);
	}

	mutable std::mutex mutex_;
	std::vector<std::pair<int, std::string>> lines_;
	log_handler_t old_handler_ = nullptr;
	void *old_param_ = nullptr;
};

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
