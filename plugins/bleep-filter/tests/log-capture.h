/*
 * Takes over the process-wide log handler on construction and gives it back on destruction,
 * storing every formatted line with its level in between. Lines are not passed on to the earlier
 * handler. One mutex guards the list, so threads may log while a test reads. Nested captures must
 * end in reverse order, because each restores the handler it found.
 */
#pragma once
// Collects the lines logged while it lives, so tests can check the texts and levels.

#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/base.h"

class log_capture {
public:
	struct line {
		int level;
		std::string text;
	};

	log_capture()
	{
		base_get_log_handler(&old_handler_, &old_param_);
		base_set_log_handler(handler, this);
	}
	~log_capture() { base_set_log_handler(old_handler_, old_param_); }
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	std::vector<line> lines() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return lines_;
	}

	size_t count(int level, const std::string &text) const
	{
		size_t n = 0;
		// Walks a snapshot, so logging threads are not blocked during the comparison.
		for (const line &l : lines()) {
			if (l.level == level && l.text == text)
				n++;
		}
		return n;
	}

	size_t count_containing(const std::string &part) const
	{
		size_t n = 0;
		for (const line &l : lines()) {
			if (l.text.find(part) != std::string::npos)
				n++;
		}
		return n;
	}

	void clear()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		lines_.clear();
	}

private:
	static void handler(int level, const char *format, va_list args, void *param)
	{
		// Text beyond 4095 bytes is cut.
		char buf[4096];
		vsnprintf(buf, sizeof(buf), format, args);
		auto *self = static_cast<log_capture *>(param);
		std::lock_guard<std::mutex> lock(self->mutex_);
		self->lines_.push_back({level, buf});
	}

	mutable std::mutex mutex_;
	std::vector<line> lines_;
	log_handler_t old_handler_ = nullptr;
	void *old_param_ = nullptr;
};
