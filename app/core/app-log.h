#pragma once
// The process's log handler (stderr, debugger, rotating app.log under the data root) and
// its crash dumps.

#include <windows.h>
#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>

// The letter of a log level: "E", "W", "I", "D", or "?" for any other level.
char log_level_letter(int level);

// One log file, shared by every thread: each line is written and flushed under its mutex.
class LogFile {
public:
	LogFile() = default;
	~LogFile() { close(); }
	LogFile(const LogFile &) = delete;
	LogFile &operator=(const LogFile &) = delete;

	// Rotates folder/app.log to folder/app.1.log when it is above 2 MiB, then opens
	// folder/app.log for appending; false (and no file) when it cannot be opened.
	bool open(const std::string &folder);
	void close();
	bool is_open();
	// Writes "[hh:mm:ss.mmm] [letter] message" and a line feed, stamped with the local time.
	void write_line(char letter, const char *message);

private:
	std::mutex mutex_;
	FILE *file_ = nullptr;
};

// Size above which the log is rotated at start.
constexpr long long log_rotate_bytes = 2LL * 1024 * 1024;
// The messages written to the file and the debugger are cut to this size minus one.
constexpr size_t log_message_buffer = 2048;

// The engine log handler (base_set_log_handler): every log line of the process.
void app_log_handler(int level, const char *format, va_list args, void *param);

// Rotates and opens the process's log file in logs_dir(); lines reach the file only after this.
void log_file_open();
// Closes the process's log file (at exit).
void log_file_close();
// Connects stdout and stderr to the redirected streams or the parent's console.
void console_attach();

// The process's unhandled-exception filter: writes a minidump and lets the system go on.
LONG WINAPI crash_dump_filter(EXCEPTION_POINTERS *exception);
// Deletes all but the newest ten dumps.
void dumps_prune();

// The data root's "/logs" and "/dumps" folders (created).
std::string logs_dir();
std::string dumps_dir();
