/*
 * Sends each log message to stderr, the debugger and a log file, and writes a minidump when the
 * process crashes. app_log_handler formats a message once into a fixed buffer and passes it to one
 * process-wide LogFile, whose mutex guards the file pointer and keeps lines from mixing. Messages
 * logged while that file is closed still reach stderr and the debugger.
 */
#include "app-log.h"
#include "app-paths.h"
#include "wide-text.h"

#include <dbghelp.h>
#include <fcntl.h>
#include <io.h>

#include <vector>

#include "foundation/base.h"
#include "foundation/os-file.h"

namespace {

constexpr size_t dumps_kept = 10;

// Created on first use, so logging works before log_file_open has run.
LogFile &process_log_file()
{
	static LogFile file;
	return file;
}

bool file_size(const std::string &path, long long *size)
{
	WIN32_FILE_ATTRIBUTE_DATA data;
	if (!GetFileAttributesExW(utf8_to_wide(path).c_str(), GetFileExInfoStandard, &data))
		return false;
	*size = ((long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
	return true;
}

} // namespace

char log_level_letter(int level)
{
	switch (level) {
	case LOG_ERROR:
		return 'E';
	case LOG_WARNING:
		return 'W';
	case LOG_INFO:
		return 'I';
	case LOG_DEBUG:
		return 'D';
	default:
		return '?';
	}
}

bool LogFile::open(const std::string &folder)
{
	const std::string path = folder + "/app.log";
	const std::string previous = folder + "/app.1.log";

	std::lock_guard<std::mutex> lock(mutex_);
	// An open log is closed first, because Windows would refuse to rename it below.
	if (file_) {
		fclose(file_);
		file_ = nullptr;
	}
	os_mkdirs(folder.c_str());
	long long size = 0;
	// Size is checked only on opening, so a log can grow past the limit during a session. One
	// older log is kept, and the previous one is deleted to free its name for the rename.
	if (file_size(path, &size) && size > log_rotate_bytes) {
		os_unlink(previous.c_str());
		os_rename(path.c_str(), previous.c_str());
	}
	file_ = os_fopen(path.c_str(), "ab");
	return file_ != nullptr;
}

void LogFile::close()
{
	std::lock_guard<std::mutex> lock(mutex_);
	if (file_) {
		fclose(file_);
		file_ = nullptr;
	}
}

bool LogFile::is_open()
{
	std::lock_guard<std::mutex> lock(mutex_);
	return file_ != nullptr;
}

void LogFile::write_line(char letter, const char *message)
{
	SYSTEMTIME now;
	// Taken before waiting for the lock, so the time is that of the call; lines from different
	// threads may therefore be slightly out of order.
	GetLocalTime(&now);
	std::lock_guard<std::mutex> lock(mutex_);
	if (!file_)
		return;
	fprintf(file_, "[%02d:%02d:%02d.%03d] [%c] %s\n", now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
		letter, message);
	// Flushed line by line so that the last messages before a crash are in the file.
	fflush(file_);
}

void app_log_handler(int level, const char *format, va_list args, void *param)
{
	const char letter = log_level_letter(level);

	char buffer[log_message_buffer];
	va_list for_buffer;
	// Formatting uses up a va_list, and args may be needed a second time for the long form, so
	// each pass works on its own copy.
	va_copy(for_buffer, args);
	const int full_length = vsnprintf(buffer, sizeof(buffer), format, for_buffer);
	va_end(for_buffer);
	if (full_length < 0)
		buffer[0] = '\0';

	// stderr gets the whole message, however long; one call keeps the line together.
	if (full_length >= (int)sizeof(buffer)) {
		std::vector<char> whole((size_t)full_length + 1);
		va_list for_whole;
		va_copy(for_whole, args);
		vsnprintf(whole.data(), whole.size(), format, for_whole);
		va_end(for_whole);
		fprintf(stderr, "[%c] %s\n", letter, whole.data());
	} else {
		fprintf(stderr, "[%c] %s\n", letter, buffer);
	}

	OutputDebugStringA(buffer);
	process_log_file().write_line(letter, buffer);
}

void log_file_open()
{
	process_log_file().open(logs_dir());
}

void log_file_close()
{
	process_log_file().close();
}

void console_attach()
{
	HANDLE error_handle = GetStdHandle(STD_ERROR_HANDLE);
	// A usable stderr handle means output was redirected or inherited. It is bound to the C
	// streams and the function returns, so a parent console cannot take its place.
	if (error_handle && error_handle != INVALID_HANDLE_VALUE && GetFileType(error_handle) != FILE_TYPE_UNKNOWN) {
		HANDLE output_handle = GetStdHandle(STD_OUTPUT_HANDLE);
		const int error_fd = _open_osfhandle((intptr_t)error_handle, _O_TEXT | _O_WRONLY);
		if (error_fd >= 0) {
			_dup2(error_fd, _fileno(stderr));
			// The stream keeps the duplicate made by _dup2, so the temporary descriptor can go.
			_close(error_fd);
		}
		if (output_handle && output_handle != INVALID_HANDLE_VALUE) {
			const int output_fd = _open_osfhandle((intptr_t)output_handle, _O_TEXT | _O_WRONLY);
			if (output_fd >= 0) {
				_dup2(output_fd, _fileno(stdout));
				_close(output_fd);
			}
		}
		setvbuf(stderr, nullptr, _IONBF, 0);
		return;
	}
	// Fails when the parent has no console, and the streams then stay as they are.
	if (AttachConsole(ATTACH_PARENT_PROCESS)) {
		freopen("CONOUT$", "w", stdout);
		freopen("CONOUT$", "w", stderr);
	}
}

LONG WINAPI crash_dump_filter(EXCEPTION_POINTERS *exception)
{
	SYSTEMTIME now;
	GetLocalTime(&now);
	char name[64];
	// Fields are zero-padded from year to second, so sorting by name is sorting by time. Two dumps
	// within one second share a name, and the later replaces the earlier.
	snprintf(name, sizeof(name), "sorvel-%04d%02d%02d-%02d%02d%02d.dmp", now.wYear, now.wMonth, now.wDay,
		 now.wHour, now.wMinute, now.wSecond);
	const std::wstring path = utf8_to_wide(dumps_dir() + "/" + name);

	HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (file != INVALID_HANDLE_VALUE) {
		MINIDUMP_EXCEPTION_INFORMATION info = {};
		// The filter runs on the thread that raised the exception, so the current thread id is the
		// one the dump needs.
		info.ThreadId = GetCurrentThreadId();
		info.ExceptionPointers = exception;
		info.ClientPointers = FALSE;
		MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpWithThreadInfo,
				  exception ? &info : nullptr, nullptr, nullptr);
		CloseHandle(file);
	}
	// Lets the system's normal crash handling continue after the dump.
	return EXCEPTION_CONTINUE_SEARCH;
}

void dumps_prune()
{
	const std::string folder = dumps_dir();
	const std::vector<std::string> names = list_files_ending(folder, ".dmp");
	// Keeps the first ten names in the order list_files_ending returns them: of twelve files,
	// those at index 10 and 11 are deleted.
	for (size_t i = dumps_kept; i < names.size(); i++)
		os_unlink((folder + "/" + names[i]).c_str());
}

std::string logs_dir()
{
	const std::string folder = config_root() + "/logs";
	// The folder is created on each call, so callers can open files in it directly.
	os_mkdirs(folder.c_str());
	return folder;
}

std::string dumps_dir()
{
	const std::string folder = config_root() + "/dumps";
	os_mkdirs(folder.c_str());
	return folder;
}
