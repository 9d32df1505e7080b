// The real sorvel.exe in window mode on a Wine prefix without a browser runtime: the
// error line, close and Alt+F4 minimise, a second instance brings the window back, and the
// tray menu's exit item ends the program with 0.
#include "test-support.h"

#include <shlobj.h>

#include <string>
#include <vector>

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

constexpr const wchar_t *runtime_key =
	L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The stand-in runtime, installed as the runtime's per-user registry value and folder
// layout; removed again when the test ends.
class StandInRuntime {
public:
	StandInRuntime()
	{
		const std::string version = test_support::temp_path("standin-runtime") + "\\130.0.0.0";
		const std::string dll_folder = version + "\\EBWebView\\x64";
		SHCreateDirectoryExW(nullptr, utf8_to_wide(dll_folder).c_str(), nullptr);
		const std::string source = test_support::program_folder() + "\\EmbeddedBrowserWebView.dll";
		installed_ = CopyFileW(utf8_to_wide(source).c_str(),
				       utf8_to_wide(dll_folder + "\\EmbeddedBrowserWebView.dll").c_str(), FALSE) != FALSE;
		const std::wstring value = utf8_to_wide(version);
		installed_ = installed_ && RegSetKeyValueW(HKEY_CURRENT_USER, runtime_key, L"EBWebView", REG_SZ, value.c_str(),
							   (DWORD)((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
		log_ = test_support::temp_path("standin-log.txt");
		script_ = test_support::temp_path("standin-script.txt");
		SetEnvironmentVariableW(L"SORVEL_STANDIN_LOG", utf8_to_wide(log_).c_str());
		SetEnvironmentVariableW(L"SORVEL_STANDIN_SCRIPT", utf8_to_wide(script_).c_str());
	}
	~StandInRuntime()
	{
		RegDeleteKeyValueW(HKEY_CURRENT_USER, runtime_key, L"EBWebView");
		SetEnvironmentVariableW(L"SORVEL_STANDIN_LOG", nullptr);
		SetEnvironmentVariableW(L"SORVEL_STANDIN_SCRIPT", nullptr);
	}

	bool installed() const { return installed_; }
	// Page messages for the next run, "<source uri>\t<json>" each.
	void script(const std::vector<std::string> &lines)
	{
		std::string text;
		for (const std::string &line : lines)
			text += line + "\n";
		test_support::write_file_bytes(script_, text);
		DeleteFileW(utf8_to_wide(log_).c_str());
	}
	std::string calls() const { return test_support::read_file_or_missing(log_); }

private:
	bool installed_ = false;
	std::string log_, script_;
};

const std::string page = "https://sorvel-ui.example/index.html\t";

TEST(UiProgramStandInRuntime, StartUpOptionsAndTheMappedPage)
{
	StandInRuntime runtime;
	ASSERT_TRUE(runtime.installed());
	struct Case {
		const wchar_t *arguments;
		std::string origin;
		std::vector<std::string> expected;
		std::vector<std::string> absent;
	} cases[] = {
		{L"", page,
		 {"no options", "contextmenus 0", "devtools 0", "navigate https://sorvel-ui.example/index.html",
		  "\\..\\..\\data\\ui 1", "map sorvel-ui.example "},
		 {"arguments"}},
		{L"--cdp", page, {"arguments --remote-debugging-port=9222"}, {}},
		{L"--cdp=80", page, {"arguments --remote-debugging-port=9222"}, {}},
		{L"--cdp=9333", page, {"arguments --remote-debugging-port=9333"}, {}},
		{L"--cdpx", page, {"no options"}, {"arguments"}},
		{L"--webdev", "http://127.0.0.1:5173/\t", {"devtools 1", "contextmenus 0", "navigate http://127.0.0.1:5173/"},
		 {"map "}},
	};
	for (const Case &c : cases) {
		runtime.script({c.origin + R"({"cmd":"ping"})", c.origin + R"({"cmd":"exit"})"});
		Program program(c.arguments);
		ASSERT_TRUE(program.started());
		EXPECT_EQ(program.wait_exit(), 0u) << program.log();
		const std::string calls = runtime.calls();
		const std::string label = wide_to_utf8(c.arguments);
		EXPECT_NE(calls.find("userdata="), std::string::npos) << label << calls;
		EXPECT_NE(calls.find("\\Sorvel\\WebView2\n"), std::string::npos) << label << calls;
		EXPECT_NE(calls.find("controller parent=window"), std::string::npos) << label << calls;
		EXPECT_NE(calls.find("bounds 0 0 "), std::string::npos) << label << calls;
		EXPECT_NE(calls.find("post {\"type\":\"pong\"}"), std::string::npos) << label << calls;
		EXPECT_NE(calls.find("close"), std::string::npos) << label << calls;
		for (const std::string &part : c.expected)
			EXPECT_NE(calls.find(part), std::string::npos) << label << ": " << part << "\n" << calls;
		for (const std::string &part : c.absent)
			EXPECT_EQ(calls.find(part), std::string::npos) << label << ": " << part << "\n" << calls;
		const std::string log = program.log();
		EXPECT_NE(log.find(c.origin[0] == 'h' && c.origin[4] == 's' ? "[ui] WebView2 ready (packaged)"
										     : "[ui] WebView2 ready (dev)"),
			  std::string::npos)
			<< log;
		EXPECT_NE(log.find("[ui] cmd: ping"), std::string::npos) << log;
	}
}

TEST(UiProgramStandInRuntime, AnotherOriginCannotDriveIt)
{
	StandInRuntime runtime;
	ASSERT_TRUE(runtime.installed());
	const std::string evil = "https://evil.test/page\t";
	runtime.script({evil + R"({"cmd":"exit"})", evil + R"({"cmd":"saveSettings","startMin":true})",
			"https://sorvel-ui.example.evil.test/\t{\"cmd\":\"exit\"}", page + R"({"cmd":"getStatus"})",
			page + R"({"cmd":"exit"})"});
	Program program(L"");
	ASSERT_TRUE(program.started());
	EXPECT_EQ(program.wait_exit(), 0u) << program.log();
	const std::string log = program.log();
	const std::string calls = runtime.calls();
	size_t warnings = 0;
	for (size_t at = log.find("ignoring page messages from https://evil.test"); at != std::string::npos;
	     at = log.find("ignoring page messages from https://evil.test", at + 1))
		warnings++;
	EXPECT_EQ(warnings, 1u) << log;
	EXPECT_NE(log.find("ignoring page messages from https://sorvel-ui.example.evil.test"), std::string::npos) << log;
	EXPECT_EQ(log.find("[ui] cmd: saveSettings"), std::string::npos) << log;
	// The trusted commands after the foreign ones still ran, in order.
	EXPECT_NE(calls.find("post {\"type\":\"state\""), std::string::npos) << calls;
	EXPECT_NE(log.find("[ui] cmd: exit"), std::string::npos) << log;
}

// Chooses the tray menu's exit item by keyboard, as the shell's menu would get it.
void exit_from_tray(HWND window)
{
	PostMessageW(window, tray_message, 1, WM_RBUTTONUP);
	HWND menu = nullptr;
	ASSERT_TRUE(wait_until([&] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr; }));
	PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
	PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
}

TEST(UiProgramStandInRuntime, StartMinimisedStaysHiddenUntilTheTrayDoubleClick)
{
	StandInRuntime runtime;
	ASSERT_TRUE(runtime.installed());
	// The page saves the setting, then a second start honours it.
	runtime.script({page + R"({"cmd":"saveSettings","startMin":true})", page + R"({"cmd":"exit"})"});
	{
		Program program(L"");
		ASSERT_TRUE(program.started());
		ASSERT_EQ(program.wait_exit(), 0u) << program.log();
		ASSERT_NE(runtime.calls().find("\"type\":\"settingsSaved\",\"ok\":true"), std::string::npos) << runtime.calls();
	}
	runtime.script({});
	Program program(L"");
	ASSERT_TRUE(program.started());
	ASSERT_TRUE(program.wait_for_log("[ui] WebView2 ready")) << program.log();
	HWND window = nullptr;
	ASSERT_TRUE(wait_until([&] { return (window = FindWindowW(sorvel_window_class, nullptr)) != nullptr; }));
	// The view is ready, so the message loop has run its show/hide rule at least once.
	EXPECT_FALSE(IsWindowVisible(window));
	PostMessageW(window, tray_message, 1, WM_LBUTTONDBLCLK);
	EXPECT_TRUE(wait_until([&] { return IsWindowVisible(window) != FALSE; }));

	// Put the setting back for the other tests of this prefix.
	exit_from_tray(window);
	EXPECT_EQ(program.wait_exit(), 0u) << program.log();
	runtime.script({page + R"({"cmd":"saveSettings","startMin":false})", page + R"({"cmd":"exit"})"});
	Program reset(L"");
	EXPECT_EQ(reset.wait_exit(), 0u) << reset.log();
}

TEST(UiProgramStandInRuntime, EachFailingStepIsLoggedAndTheProgramStillEnds)
{
	StandInRuntime runtime;
	ASSERT_TRUE(runtime.installed());
	struct Case {
		const wchar_t *fail;
		const char *line;
		bool page_runs;
	} cases[] = {
		{L"env", "error 0x80070005", false},
		{L"controller", "[ui] WebView2 controller creation failed (0x80004005)", false},
		{L"view3", "cannot map the page folder", true},
	};
	for (const Case &c : cases) {
		SetEnvironmentVariableW(L"SORVEL_STANDIN_FAIL", c.fail);
		runtime.script({page + R"({"cmd":"exit"})"});
		Program program(L"");
		ASSERT_TRUE(program.started());
		EXPECT_TRUE(program.wait_for_log(c.line)) << program.log();
		if (!c.page_runs) {
			HWND window = nullptr;
			ASSERT_TRUE(wait_until([&] { return (window = FindWindowW(sorvel_window_class, nullptr)) != nullptr; }));
			exit_from_tray(window);
		}
		EXPECT_EQ(program.wait_exit(), 0u) << program.log();
		EXPECT_EQ(program.log().find("WebView2 ready") != std::string::npos, c.page_runs) << program.log();
		// Without the mapping the page is still asked for.
		if (c.page_runs) {
			EXPECT_NE(runtime.calls().find("navigate https://sorvel-ui.example/index.html"), std::string::npos);
		}
	}
	SetEnvironmentVariableW(L"SORVEL_STANDIN_FAIL", nullptr);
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

	exit_from_tray(window);
	EXPECT_EQ(program.wait_exit(), 0u) << program.log();
}

} // namespace
