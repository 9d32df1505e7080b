#pragma once
// Collects every engine log line while alive (and still passes them to the previous handler).

#include <mutex>
#include <string>
#include <vector>

class LogCapture {
public:
	LogCapture();
	~LogCapture();
	std::vector<std::string> lines() const;
	bool contains(const std::string &text) const;
	std::string all() const;

private:
	static void handler(int level, const char *format, va_list args, void *param);
	mutable std::mutex mutex_;
	std::vector<std::string> lines_;
	void *previous_handler_;
	void *previous_param_;
};
