#pragma once
// Helpers shared by the test programs: capturing the engine log, reading and writing
// files behind the code under test's back, and per-process temporary names (test cases
// run as parallel processes in one folder).

#include <gtest/gtest.h>

#include <windows.h>
#include <process.h>
#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base.h"

namespace test_support {

// Collects every log line written while it is alive, from any thread, then puts the
// previous handler back. The queries and clear() may run while other threads log; `lines`
// itself is read or changed directly only once they have finished.
class LogCapture {
public:
	LogCapture()
	{
		base_get_log_handler(&old_handler_, &old_param_);
		base_set_log_handler(capture, this);
	}
	~LogCapture() { base_set_log_handler(old_handler_, old_param_); }
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	// A copy of the lines so far.
	std::vector<std::pair<int, std::string>> snapshot() const
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return lines;
	}

	// Forgets the lines so far; other threads may be logging meanwhile.
	void clear()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		lines.clear();
	}

	// How many lines of this level read exactly text.
	int count(int level, const std::string &text) const
	{
		int n = 0;
		for (const auto &line : snapshot())
			n += line.first == level && line.second == text;
		return n;
	}

	// How many lines have this level.
	int count(int level) const
	{
		int n = 0;
		for (const auto &line : snapshot())
			n += line.first == level;
		return n;
	}

	// Whether any line of this level contains part.
	bool contains(int level, const std::string &part) const
	{
		for (const auto &line : snapshot())
			if (line.first == level && line.second.find(part) != std::string::npos)
				return true;
		return false;
	}

	// Whether any line, of any level, contains part.
	bool contains(const std::string &part) const
	{
		for (const auto &line : snapshot())
			if (line.second.find(part) != std::string::npos)
				return true;
		return false;
	}

	// Waits (up to timeout_ms) for a line containing part.
	bool wait_for(const std::string &part, uint32_t timeout_ms = 20000) const
	{
		const ULONGLONG end = GetTickCount64() + timeout_ms;
		while (GetTickCount64() < end) {
			if (contains(part))
				return true;
			Sleep(10);
		}
		return contains(part);
	}

	std::vector<std::pair<int, std::string>> lines;

private:
	static void capture(int level, const char *format, va_list args, void *param)
	{
		char buf[8192];
		vsnprintf(buf, sizeof(buf), format, args);
		LogCapture *self = static_cast<LogCapture *>(param);
		std::lock_guard<std::mutex> lock(self->mutex_);
		self->lines.emplace_back(level, buf);
	}

	mutable std::mutex mutex_;
	log_handler_t old_handler_ = nullptr;
	void *old_param_ = nullptr;
};

inline std::wstring widen(const std::string &utf8)
{
	const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), (int)utf8.size(), nullptr, 0);
	std::wstring wide(n, L'\0');
	MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), (int)utf8.size(), wide.data(), n);
	return wide;
}

// Reads a whole file through the wide Windows path, independently of the engine's file code.
inline bool read_file_bytes(const std::string &path, std::string *bytes)
{
	FILE *file = _wfopen(widen(path).c_str(), L"rb");
	if (!file)
		return false;
	bytes->clear();
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), file)) > 0)
		bytes->append(buf, n);
	fclose(file);
	return true;
}

// The file's bytes, or "<missing>" when it cannot be opened.
inline std::string read_file_or_missing(const std::string &path)
{
	std::string bytes;
	return read_file_bytes(path, &bytes) ? bytes : "<missing>";
}

inline void write_file_bytes(const std::string &path, const std::string &data)
{
	FILE *file = _wfopen(widen(path).c_str(), L"wb");
	ASSERT_NE(file, nullptr) << path;
	fwrite(data.data(), 1, data.size(), file);
	fclose(file);
}

// The folder of the running test program (where the build puts the programs and fixtures
// it starts), in UTF-8 with the system's separators and no trailing one.
inline std::string program_folder()
{
	std::wstring path(MAX_PATH, L'\0');
	DWORD length;
	while ((length = GetModuleFileNameW(nullptr, path.data(), (DWORD)path.size())) == path.size())
		path.resize(path.size() * 2);
	path.resize(path.find_last_of(L"\\/", length));
	const int n = WideCharToMultiByte(CP_UTF8, 0, path.c_str(), (int)path.size(), nullptr, 0, nullptr, nullptr);
	std::string utf8(n, '\0');
	WideCharToMultiByte(CP_UTF8, 0, path.c_str(), (int)path.size(), utf8.data(), n, nullptr, nullptr);
	return utf8;
}

// Deletes folder and everything below it; what cannot be deleted is left.
inline void remove_tree(const std::wstring &folder)
{
	WIN32_FIND_DATAW found;
	HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
	if (find != INVALID_HANDLE_VALUE) {
		do {
			const std::wstring name = found.cFileName;
			if (name == L"." || name == L"..")
				continue;
			const std::wstring child = folder + L"\\" + name;
			if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
				remove_tree(child);
			else
				DeleteFileW(child.c_str());
		} while (FindNextFileW(find, &found));
		FindClose(find);
	}
	RemoveDirectoryW(folder.c_str());
}

// A path in the system's temporary folder, unique to this process and name.
inline std::string temp_path(const std::string &name)
{
	wchar_t folder[MAX_PATH];
	GetTempPathW(MAX_PATH, folder);
	char utf8[MAX_PATH * 3];
	WideCharToMultiByte(CP_UTF8, 0, folder, -1, utf8, sizeof(utf8), nullptr, nullptr);
	return std::string(utf8) + "sorvel-test-" + std::to_string(_getpid()) + "-" + name;
}

} // namespace test_support
