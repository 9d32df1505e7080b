// The program's single-instance rule, with the real sorvel.exe started beside a window
// that stands in for the running UI instance's main window.

#include "program-log.h"
#include "test-support.h"

#include <string>

#include "single-instance.h"

namespace {

int activations = 0;

LRESULT CALLBACK StandInWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
	if (message == WM_APP_ACTIVATE)
		activations++;
	return DefWindowProcW(window, message, wparam, lparam);
}

struct ProgramRun {
	DWORD exit_code = STILL_ACTIVE;
	std::string log;
};

// Runs sorvel.exe with the arguments, its log (stderr) going to a file, and keeps this
// thread's messages flowing meanwhile so that a posted activation is delivered.
ProgramRun RunProgram(const std::wstring &arguments)
{
	ProgramRun run;
	const std::string log_path = test_support::temp_path("sorvel-stderr.txt");
	PROCESS_INFORMATION process = {};
	bool log_opened = false;
	const bool started = test_support::start_program_with_log(test_support::program_folder() + "\\sorvel.exe",
								  arguments, log_path, CREATE_NO_WINDOW, &process,
								  &log_opened);
	EXPECT_TRUE(log_opened);
	EXPECT_TRUE(started) << "error " << GetLastError();
	if (!started)
		return run;

	const ULONGLONG deadline = GetTickCount64() + 90000;
	for (;;) {
		MSG message;
		while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
			DispatchMessageW(&message);
		if (GetTickCount64() > deadline)
			break;
		const DWORD woke = MsgWaitForMultipleObjects(1, &process.hProcess, FALSE, 100, QS_ALLINPUT);
		if (woke == WAIT_OBJECT_0)
			break;
	}
	if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0)
		TerminateProcess(process.hProcess, 99);
	// A message posted just before the program ended is still waiting in the queue.
	MSG message;
	while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
		DispatchMessageW(&message);
	GetExitCodeProcess(process.hProcess, &run.exit_code);
	CloseHandle(process.hThread);
	CloseHandle(process.hProcess);
	run.log = test_support::read_file_or_missing(log_path);
	DeleteFileW(test_support::widen(log_path).c_str());
	return run;
}

class SingleInstance : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// This process is the running instance: it holds the mutex and shows the window.
		ASSERT_TRUE(single_instance_acquire());
		WNDCLASSW window_class = {};
		window_class.lpfnWndProc = StandInWindowProc;
		window_class.hInstance = GetModuleHandleW(nullptr);
		window_class.lpszClassName = sorvel_window_class;
		ASSERT_NE(RegisterClassW(&window_class), 0);
		window = CreateWindowW(sorvel_window_class, L"TessaribonSorvel", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
				       CW_USEDEFAULT, 320, 200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
		ASSERT_NE(window, nullptr);
	}
	static void TearDownTestSuite() { DestroyWindow(window); }
	void SetUp() override { activations = 0; }

	static HWND window;
};
HWND SingleInstance::window = nullptr;

TEST_F(SingleInstance, SecondUiInstanceActivatesTheFirstAndExitsWithZero)
{
	// Only the first argument selects the mode: the self-test flag in second place is a UI start.
	for (const wchar_t *arguments : {L"", L"--webdev", L"--webdev --account-selftest"}) {
		activations = 0;
		const ProgramRun run = RunProgram(arguments);
		EXPECT_EQ(run.exit_code, 0u) << run.log;
		EXPECT_EQ(activations, 1);
		EXPECT_NE(run.log.find("sorvel already running, activating existing window"), std::string::npos)
			<< run.log;
		EXPECT_EQ(run.log.find("sorvel UI mode"), std::string::npos) << run.log;
	}
}

TEST_F(SingleInstance, HeadlessRunSkipsTheCheck)
{
	const ProgramRun run = RunProgram(L"--pipeline 1");
	EXPECT_EQ(activations, 0);
	EXPECT_EQ(run.log.find("already running"), std::string::npos) << run.log;
	EXPECT_NE(run.log.find("sorvel pipeline mode (1s)"), std::string::npos) << run.log;
	EXPECT_NE(run.log.find("sorvel exit="), std::string::npos) << run.log;
}

TEST_F(SingleInstance, SelfTestRunsBesideARunningInstance)
{
	const ProgramRun run = RunProgram(L"--account-selftest");
	EXPECT_EQ(activations, 0);
	EXPECT_NE(run.log.find("sorvel account selftest exit="), std::string::npos) << run.log;
}

} // namespace
