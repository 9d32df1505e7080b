// The real sorvel.exe in window mode on a Wine prefix without a browser runtime: the
// error line, close and Alt+F4 minimise, a second instance brings the window back, and the
// tray menu's exit item ends the program with 0.
#include "test-support.h"

#include <string>

#include "single-instance.h"
#include "wide-text.h"

namespace {

constexpr UINT tray_message = WM_APP + 1;

class Program {
public:
	explicit Program(const std::wstring &arguments)
	{
		log_path_ = test_support::temp_path("sorvel-ui-stderr.txt");
		SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
		HANDLE log = CreateFileW(utf8_to_wide(log_path_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
					 &inherit, CREATE_ALWAYS, 0, nullptr);
		STARTUPINFOW startup = {};
		startup.cb = sizeof(startup);
		startup.dwFlags = STARTF_USESTDHANDLES;
		startup.hStdInput = INVALID_HANDLE_VALUE;
		startup.hStdOutput = log;
		startup.hStdError = log;
		std::wstring command =
			L"\"" + utf8_to_wide(test_support::program_folder() + "\\sorvel.exe") + L"\" " + arguments;
		started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
					  &process_) != FALSE;
		CloseHandle(log);
	}
	~Program()
	{
		if (!started_)
			return;
		if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0)
			TerminateProcess(process_.hProcess, 99);
		CloseHandle(process_.hThread);
		CloseHandle(process_.hProcess);
	}

	bool started() const { return started_; }
	std::string log() const { return test_support::read_file_or_missing(log_path_); }

	// Waits for a line containing part (the program writes its log as it goes).
	bool wait_for_log(const std::string &part, DWORD timeout_ms = 60000) const
	{
		const ULONGLONG end = GetTickCount64() + timeout_ms;
		while (log().find(part) == std::string::npos) {
			if (GetTickCount64() > end || WaitForSingleObject(process_.hProcess, 50) == WAIT_OBJECT_0)
				return log().find(part) != std::string::npos;
		}
		return true;
	}

	// The exit code once it has ended, STILL_ACTIVE when it has not within the time.
	DWORD wait_exit(DWORD timeout_ms = 60000) const
	{
		DWORD code = STILL_ACTIVE;
		if (WaitForSingleObject(process_.hProcess, timeout_ms) == WAIT_OBJECT_0)
			GetExitCodeProcess(process_.hProcess, &code);
		return code;
	}

private:
	std::string log_path_;
	PROCESS_INFORMATION process_ = {};
	bool started_ = false;
};

template <typename Condition>
bool wait_until(Condition condition, DWORD timeout_ms = 20000)
{
	const ULONGLONG end = GetTickCount64() + timeout_ms;
	while (!condition()) {
		if (GetTickCount64() > end)
			return false;
		Sleep(20);
	}
	return true;
}

TEST(UiProgramWithoutRuntime, ExplainsMinimisesActivatesAndExitsFromTheTray)
{
	Program program(L"");
	ASSERT_TRUE(program.started());
	ASSERT_TRUE(program.wait_for_log("[ui] WebView2 runtime not available")) << program.log();
	const std::string log = program.log();
	EXPECT_NE(log.find("sorvel UI mode"), std::string::npos) << log;
	EXPECT_NE(log.find("EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"), std::string::npos) << log;
	EXPECT_NE(log.find("0x80070002"), std::string::npos) << log;
	EXPECT_EQ(log.find("WebView2 ready"), std::string::npos) << log;

	HWND window = nullptr;
	ASSERT_TRUE(wait_until([&] { return (window = FindWindowW(sorvel_window_class, nullptr)) != nullptr; }));
	ASSERT_TRUE(wait_until([&] { return IsWindowVisible(window) != FALSE; }));

	// Close and Alt+F4 only minimise.
	SendMessageW(window, WM_CLOSE, 0, 0);
	EXPECT_TRUE(wait_until([&] { return IsIconic(window) != FALSE; }));
	ShowWindow(window, SW_RESTORE);
	SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
	EXPECT_TRUE(wait_until([&] { return IsIconic(window) != FALSE; }));
	EXPECT_TRUE(IsWindow(window));

	// A second instance brings it back and exits with 0.
	Program second(L"");
	ASSERT_TRUE(second.started());
	EXPECT_EQ(second.wait_exit(), 0u) << second.log();
	EXPECT_TRUE(wait_until([&] { return IsIconic(window) == FALSE && IsWindowVisible(window) != FALSE; }));

	// The tray menu as the shell opens it, its exit item chosen by keyboard.
	PostMessageW(window, tray_message, 1, WM_RBUTTONUP);
	HWND menu = nullptr;
	ASSERT_TRUE(wait_until([&] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr; }));
	PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
	PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
	EXPECT_EQ(program.wait_exit(), 0u) << program.log();
}

} // namespace
