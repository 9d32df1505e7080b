#pragma once
// A test's own run of a program with its standard output and error going to a log file, which
// the test reads while the program runs or after it has ended.

#include <windows.h>

#include <string>

#include "test-support.h"

namespace test_support {

// Starts the program at exe (UTF-8) with arguments, both its output streams going to a new
// file at log_path; creation_flags as CreateProcessW takes them. log_opened, when given, tells
// whether the log file was created. False when the program did not start (GetLastError says
// why); otherwise the caller closes both handles in process.
inline bool start_program_with_log(const std::string &exe, const std::wstring &arguments,
				   const std::string &log_path, DWORD creation_flags, PROCESS_INFORMATION *process,
				   bool *log_opened = nullptr)
{
	SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
	HANDLE log = CreateFileW(widen(log_path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
				 CREATE_ALWAYS, 0, nullptr);
	if (log_opened)
		*log_opened = log != INVALID_HANDLE_VALUE;
	STARTUPINFOW startup = {};
	startup.cb = sizeof(startup);
	startup.dwFlags = STARTF_USESTDHANDLES;
	startup.hStdInput = INVALID_HANDLE_VALUE;
	startup.hStdOutput = log;
	startup.hStdError = log;
	std::wstring command = L"\"" + widen(exe) + L"\" " + arguments;
	const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, creation_flags, nullptr,
					    nullptr, &startup, process) != FALSE;
	CloseHandle(log);
	return started;
}

} // namespace test_support
