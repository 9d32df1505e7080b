// The system information the engine writes at start-up, read from the Wine prefix's
// registry, and the crash handler entry point.

#include "engine-fixture.h"

#include <windows.h>

#include "foundation/os-module.h"

namespace {

const wchar_t *game_bar_key = L"Software\\Microsoft\\GameBar";

void set_game_mode_values(const DWORD *auto_enabled, const DWORD *allow)
{
	RegDeleteKeyValueW(HKEY_CURRENT_USER, game_bar_key, L"AutoGameModeEnabled");
	RegDeleteKeyValueW(HKEY_CURRENT_USER, game_bar_key, L"AllowAutoGameMode");
	if (auto_enabled)
		RegSetKeyValueW(HKEY_CURRENT_USER, game_bar_key, L"AutoGameModeEnabled", REG_DWORD, auto_enabled,
				sizeof(DWORD));
	if (allow)
		RegSetKeyValueW(HKEY_CURRENT_USER, game_bar_key, L"AllowAutoGameMode", REG_DWORD, allow, sizeof(DWORD));
}

TEST(KivWindowsWineRegistry, GameModeLineFollowsTheRegistryValues)
{
	struct win_version_info version = {};
	get_win_ver(&version);
	if (version.major < 10)
		GTEST_SKIP() << "gaming features are logged on Windows 10 or later only";

	const DWORD on = 1, off = 0;
	struct game_mode_case {
		const DWORD *auto_enabled;
		const DWORD *allow;
		const char *expected;
	} cases[] = {
		{nullptr, &on, "\tGame Mode: On"},
		{&off, &on, "\tGame Mode: Off"},
		{nullptr, nullptr, version.build > 19041 ? "\tGame Mode: Probably On (no reg key set)" : nullptr},
	};
	for (const game_mode_case &c : cases) {
		set_game_mode_values(c.auto_enabled, c.allow);
		LogCapture log;
		ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
		kiv_shutdown();
		EXPECT_EQ(log.count(LOG_INFO, "Windows 10/11 Gaming Features:"), 1);
		if (c.expected)
			EXPECT_EQ(log.count(LOG_INFO, c.expected), 1) << c.expected;
		else
			EXPECT_FALSE(log.contains(LOG_INFO, "\tGame Mode:"));
	}
	set_game_mode_values(nullptr, nullptr);
}

TEST(KivWindows, CrashHandlerInstallsAsTheUnhandledExceptionFilter)
{
	// The test main has a filter of its own: taken away first, so that one must come back.
	LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(nullptr);
	kiv_init_win32_crash_handler();
	LPTOP_LEVEL_EXCEPTION_FILTER installed = SetUnhandledExceptionFilter(previous);
	EXPECT_NE(installed, nullptr);
}

} // namespace

namespace {

std::string lower(std::string text)
{
	for (char &ch : text)
		ch = (char)tolower((unsigned char)ch);
	return text;
}

size_t occurrences(const std::string &text, const std::string &part)
{
	size_t count = 0;
	for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
		count++;
	return count;
}

TEST(KivWindows, SymbolPathListsEachModuleFolderOnce)
{
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	// The same folder again, spelled with backslashes and other letter case.
	kiv_add_module_path("..\\..\\KIV-Plugins\\64bit", "../../data/kiv-plugins/%module%");
	kiv_load_all_modules();

	HMODULE dbghelp = LoadLibraryW(L"DbgHelp");
	ASSERT_NE(dbghelp, nullptr);
	typedef BOOL(WINAPI * get_search_path_t)(HANDLE, PWSTR, DWORD);
	auto get_search_path = (get_search_path_t)(void *)GetProcAddress(dbghelp, "SymGetSearchPathW");
	ASSERT_NE(get_search_path, nullptr);
	wchar_t wide[4096] = {};
	ASSERT_TRUE(get_search_path(GetCurrentProcess(), wide, 4096));
	char utf8[8192];
	WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, sizeof(utf8), nullptr, nullptr);
	std::string path = lower(utf8);

	EXPECT_EQ(occurrences(path, "kiv-plugins\\64bit"), 1u) << path;
	EXPECT_EQ(occurrences(path, "bin\\64bit"), 1u) << path;
	EXPECT_EQ(path.find('/'), std::string::npos) << path;
	kiv_shutdown();
}

} // namespace
