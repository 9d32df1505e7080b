/*
 * Hooks into the global log handler for the lifetime of the object, storing formatted lines under
 * mutex_ and forwarding the original arguments. Nested captures must be destroyed in reverse
 * order, since each restores the handler it found.
 */
#include "log-capture.h"

#include <cstdarg>
#include <cstdio>

#include "foundation/base.h"

LogCapture::LogCapture()
{
	log_handler_t previous = nullptr;
	base_get_log_handler(&previous, &previous_param_);
	previous_handler_ = (void *)previous;
	base_set_log_handler(&LogCapture::handler, this);
}

LogCapture::~LogCapture()
{
	base_set_log_handler((log_handler_t)previous_handler_, previous_param_);
}

void LogCapture::handler(int level, const char *format, va_list args, void *param)
{
	auto *self = static_cast<LogCapture *>(param);
	char line[4096];
	va_list copy;
	// vsnprintf consumes the list it is given, and the previous handler still needs args. Lines
	// are cut at 4095 characters.
	va_copy(copy, args);
	vsnprintf(line, sizeof(line), format, copy);
	va_end(copy);
	{
		// The lock ends before forwarding, so the previous handler does not run under it.
		std::lock_guard<std::mutex> lock(self->mutex_);
		self->lines_.push_back(line);
	}
	if (self->previous_handler_)
		((log_handler_t)self->previous_handler_)(level, format, args, self->previous_param_);
}

std::vector<std::string> LogCapture::lines() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return lines_;
}

bool LogCapture::contains(const std::string &text) const
{
	// Lines are searched one by one, so text spanning two is not found.
	std::lock_guard<std::mutex> lock(mutex_);
	for (const auto &line : lines_)
		if (line.find(text) != std::string::npos)
			return true;
	return false;
}

std::string LogCapture::all() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	std::string text;
	for (const auto &line : lines_)
		text += line + "\n";
	return text;
}
