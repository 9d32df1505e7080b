#pragma once
// Shared by the engine tests: a log handler that keeps every line, and a fixture that
// starts the engine and shuts it down again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "objects/kiv.h"

class log_capture {
public:
	log_capture()
	{
		base_get_log_handler(&old_handler_, &old_param_);
		base_set_log_handler(handler, this);
	}
	~log_capture() { base_set_log_handler(old_handler_, old_param_); }

	bool contains(int level, const std::string &text) const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return std::any_of(lines_.begin(), lines_.end(),
				   [&](const auto &line) { return line.first == level && line.second == text; });
	}
	bool contains_text(const std::string &text) const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return std::any_of(lines_.begin(), lines_.end(),
				   [&](const auto &line) { return line.second.find(text) != std::string::npos; });
	}
	size_t count(const std::string &text) const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return (size_t)std::count_if(lines_.begin(), lines_.end(),
					     [&](const auto &line) { return line.second == text; });
	}
	void clear()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		lines_.clear();
	}

private:
	static void handler(int level, const char *format, va_list args, void *param)
	{
		char text[4096];
		vsnprintf(text, sizeof(text), format, args);
		log_capture *self = static_cast<log_capture *>(param);
		std::lock_guard<std::mutex> lock(self->mutex_);
		self->lines_.emplace_back(level, text);
	}

	mutable std::mutex mutex_;
	std::vector<std::pair<int, std::string>> lines_;
	log_handler_t old_handler_ = nullptr;
	void *old_param_ = nullptr;
};

class EngineTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr)); }
	void TearDown() override
	{
		if (kiv_initialized())
			kiv_shutdown();
	}
	log_capture log;
};
