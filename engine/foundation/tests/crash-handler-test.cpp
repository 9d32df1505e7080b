#include <gtest/gtest.h>

#include <process.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include <windows.h>

#include "foundation/base.h"
#include "foundation/crash-handler.h"

namespace {

constexpr char report_path_variable[] = "KIV_TEST_CRASH_REPORT";
constexpr char worker_name[] = "crash-report witness";
constexpr int report_written_code = 7;

__attribute__((noinline)) void write_through_null(volatile int *target)
{
	*target = 1;
}

DWORD WINAPI crashing_thread(void *)
{
	write_through_null(nullptr);
	return 0;
}

// Writes the report bcrash receives to the file the parent process named, then lets a
// second thread fault: with a report already started, the filter must pass that one on
// to the system (which ends the process with the fault's code) instead of reporting
// again, which would end in bcrash's nested-crash exit.
[[noreturn]] void report_to_file_then_crash_again(const char *format, va_list args, void *)
{
	FILE *f = fopen(getenv(report_path_variable), "wb");
	if (f) {
		vfprintf(f, format, args);
		fclose(f);
	}
	HANDLE thread = CreateThread(nullptr, 0, crashing_thread, nullptr, 0, nullptr);
	WaitForSingleObject(thread, INFINITE);
	_exit(report_written_code);
}

DWORD WINAPI named_worker(void *param)
{
	typedef HRESULT(WINAPI * set_description_t)(HANDLE, PCWSTR);
	auto set_description = (set_description_t)(void *)GetProcAddress(GetModuleHandleW(L"kernelbase.dll"),
									"SetThreadDescription");
	if (set_description)
		set_description(GetCurrentThread(), L"crash-report witness");
	SetEvent((HANDLE)param);
	Sleep(INFINITE);
	return 0;
}

[[noreturn]] void crash_with_handler_installed()
{
	base_set_crash_handler(report_to_file_then_crash_again, nullptr);

	HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	CloseHandle(CreateThread(nullptr, 0, named_worker, ready, 0, nullptr));
	WaitForSingleObject(ready, INFINITE);

	initialize_crash_handler();
	initialize_crash_handler();

	write_through_null(nullptr);
	_exit(1);
}

// The file part of a module name, lower-cased, without its extension.
std::string module_stem(std::string name)
{
	const size_t slash = name.find_last_of("\\/");
	if (slash != std::string::npos)
		name = name.substr(slash + 1);
	for (char &c : name)
		c = (char)tolower((unsigned char)c);
	const size_t dot = name.rfind('.');
	return dot == std::string::npos ? name : name.substr(0, dot);
}

std::vector<std::string> split_lines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	size_t end;
	while ((end = text.find("\r\n", start)) != std::string::npos) {
		lines.push_back(text.substr(start, end - start));
		start = end + 2;
	}
	lines.push_back(text.substr(start));
	return lines;
}

bool starts_with(const std::string &text, const std::string &prefix)
{
	return text.compare(0, prefix.size(), prefix) == 0;
}

// The walk of every thread is slow under debug-help (seconds), so one crash serves every check.
TEST(CrashHandlerDeathTest, ReportNamesExceptionThreadsAndModules)
{
	// The child re-runs this test body: it must keep the parent's file name.
	if (!getenv(report_path_variable)) {
		const std::string path = "crash-report-" + std::to_string(_getpid()) + ".txt";
		_putenv_s(report_path_variable, path.c_str());
	}
	const std::string path = getenv(report_path_variable);

	auto ended_by_second_fault = [](int code) { return code == (int)EXCEPTION_ACCESS_VIOLATION || code == 5; };
	EXPECT_EXIT(crash_with_handler_installed(), ended_by_second_fault, "");

	std::string report;
	FILE *f = fopen(path.c_str(), "rb");
	ASSERT_NE(f, nullptr) << "no report written";
	char buffer[4096];
	size_t got;
	while ((got = fread(buffer, 1, sizeof(buffer), f)) > 0)
		report.append(buffer, got);
	fclose(f);
	remove(path.c_str());

	const std::vector<std::string> lines = split_lines(report);
	ASSERT_GT(lines.size(), 10u) << report;

	// Header.
	EXPECT_EQ(lines[0], "Unhandled exception: c0000005");
	EXPECT_EQ(report.find("Unhandled exception", 1), std::string::npos) << "reported twice";
	EXPECT_TRUE(starts_with(lines[1], "Date/Time: ")) << lines[1];
	ASSERT_TRUE(starts_with(lines[2], "Fault address: ")) << lines[2];
	const std::string fault_address = lines[2].substr(strlen("Fault address: "), lines[2].find(' ', 15) - 15);
	const size_t paren = lines[2].find(" (");
	ASSERT_NE(paren, std::string::npos) << lines[2];
	EXPECT_EQ(module_stem(lines[2].substr(paren + 2, lines[2].size() - paren - 3)), "foundation-tests") << lines[2];
	EXPECT_EQ(lines[3], "libkiv version: 1.0.0 (64-bit)");
	EXPECT_TRUE(starts_with(lines[4], "Windows version: ")) << lines[4];
	EXPECT_NE(lines[4].find("; 64-bit)"), std::string::npos) << lines[4];
	EXPECT_TRUE(starts_with(lines[5], "CPU: ")) << lines[5];
	EXPECT_EQ(lines[6], "");
	EXPECT_EQ(lines[7], "");

	// Thread sections: the crashed one first, marked, its first frame outside every module.
	const std::string columns = "Stack            EIP              Arg0             Arg1             Arg2             Arg3             Address";
	std::vector<size_t> thread_lines;
	for (size_t i = 0; i < lines.size(); i++)
		if (starts_with(lines[i], "Thread "))
			thread_lines.push_back(i);
	ASSERT_GE(thread_lines.size(), 2u) << report;
	EXPECT_EQ(thread_lines[0], 8u);

	const std::string &crashed = lines[thread_lines[0]];
	EXPECT_EQ(crashed.substr(crashed.size() - 10), " (Crashed)") << crashed;
	EXPECT_EQ(lines[thread_lines[0] + 1], columns);
	// The first frame is the faulting instruction in the test program, written with the
	// stack address, the program counter, four parameter words and module!location.
	const std::string &first_frame = lines[thread_lines[0] + 2];
	ASSERT_GT(first_frame.size(), 6u * 17) << report;
	for (int column = 0; column < 6; column++)
		EXPECT_EQ(first_frame[column * 17 + 16], ' ') << first_frame;
	EXPECT_EQ(strtoull(first_frame.substr(17, 16).c_str(), nullptr, 16), strtoull(fault_address.c_str(), nullptr, 16))
		<< first_frame << " / " << lines[2];
	const std::string location = first_frame.substr(6 * 17);
	EXPECT_EQ(module_stem(location.substr(0, location.find('!'))), "foundation-tests") << first_frame;
	EXPECT_TRUE(location.find("!0x") != std::string::npos || location.find("+0x") != std::string::npos) << first_frame;

	int crashed_sections = 0;
	bool worker_found = false;
	for (size_t i = 0; i < thread_lines.size(); i++) {
		const std::string &line = lines[thread_lines[i]];
		if (line.find(" (Crashed)") != std::string::npos)
			crashed_sections++;
		if (i > 0 && line.find(std::string(": ") + worker_name) != std::string::npos)
			worker_found = true;
		EXPECT_EQ(lines[thread_lines[i] + 1], columns);
	}
	EXPECT_EQ(crashed_sections, 1);
	EXPECT_TRUE(worker_found) << "the named worker thread is missing:\n" << report;

	// Loaded modules, after every thread section.
	size_t modules_at = 0;
	for (size_t i = 0; i + 1 < lines.size(); i++)
		if (lines[i] == "Loaded modules:")
			modules_at = i;
	ASSERT_GT(modules_at, thread_lines.back()) << report;
	EXPECT_EQ(lines[modules_at - 1], "");
	EXPECT_EQ(lines[modules_at + 1], "Base Address                      Module");
	bool kiv_listed = false, exe_listed = false;
	for (size_t i = modules_at + 2; i < lines.size() && !lines[i].empty(); i++) {
		const std::string &line = lines[i];
		ASSERT_GT(line.size(), 34u) << line;
		EXPECT_EQ(line[16], '-') << line;
		EXPECT_EQ(line[33], ' ') << line;
		EXPECT_LT(strtoull(line.substr(0, 16).c_str(), nullptr, 16), strtoull(line.substr(17, 16).c_str(), nullptr, 16)) << line;
		kiv_listed |= module_stem(line.substr(34)) == "kiv";
		exe_listed |= module_stem(line.substr(34)) == "foundation-tests";
	}
	EXPECT_TRUE(kiv_listed) << report;
	EXPECT_TRUE(exe_listed) << report;
}

} // namespace
