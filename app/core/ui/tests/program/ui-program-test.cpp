// The real sorvel.exe in window mode on a Wine prefix without a browser runtime: the
// error line, close and Alt+F4 minimise, a second instance brings the window back, and the
// tray menu's exit item ends the program with 0. With the stand-in runtime: start-up
// options, failing steps, and every page command played through the runtime's relay, the
// account commands against the loopback fake service.
#include "ui-program-support.h"

#include "fake-tar-install.h"

namespace {

using namespace ui_program;

constexpr UINT tray_message = WM_APP + 1;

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

// Keeps a picture of the window, as the screen shows it, in a 32-bit BMP in the test's own
// folder (its working directory, never the run tree); false when nothing could be captured
// or the picture is all one colour.
bool keep_screenshot(HWND window, const std::string &name)
{
	RECT rect{};
	GetWindowRect(window, &rect);
	const int width = rect.right - rect.left, height = rect.bottom - rect.top;
	if (width <= 0 || height <= 0)
		return false;
	// The window's own DC: Wine's screen DC does not show other processes' windows.
	HDC screen = GetWindowDC(window);
	HDC memory = CreateCompatibleDC(screen);
	BITMAPINFO info = {};
	info.bmiHeader.biSize = sizeof(info.bmiHeader);
	info.bmiHeader.biWidth = width;
	info.bmiHeader.biHeight = -height;
	info.bmiHeader.biPlanes = 1;
	info.bmiHeader.biBitCount = 32;
	void *bits = nullptr;
	HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
	HGDIOBJ old = SelectObject(memory, bitmap);
	const bool copied = BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY) != FALSE;
	GdiFlush();
	std::string file;
	bool varied = false;
	if (copied && bits) {
		const uint32_t *pixel = (const uint32_t *)bits;
		for (size_t i = 1; i < (size_t)width * height && !varied; i++)
			varied = (pixel[i] & 0xffffff) != (pixel[0] & 0xffffff);
		BITMAPFILEHEADER header = {};
		header.bfType = 0x4d42;
		header.bfOffBits = sizeof(BITMAPFILEHEADER) + sizeof(BITMAPINFOHEADER);
		const size_t pixels = (size_t)width * height * 4;
		header.bfSize = (DWORD)(header.bfOffBits + pixels);
		file.append((const char *)&header, sizeof(header));
		file.append((const char *)&info.bmiHeader, sizeof(info.bmiHeader));
		file.append((const char *)bits, pixels);
	}
	SelectObject(memory, old);
	DeleteObject(bitmap);
	DeleteDC(memory);
	ReleaseDC(window, screen);
	if (file.empty())
		return false;
	wchar_t folder[MAX_PATH];
	const DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
	if (length == 0 || length >= MAX_PATH)
		return false;
	test_support::write_file_bytes(wide_to_utf8(std::wstring(folder, length)) + "\\" + name, file);
	return varied;
}

// The popup menu the window's program shows, or null. Any program on the desktop may show
// one: the first menu window found need not be this program's.
HWND program_menu(HWND window)
{
	struct Search {
		DWORD process;
		HWND menu;
	} search{0, nullptr};
	GetWindowThreadProcessId(window, &search.process);
	EnumWindows(
		[](HWND candidate, LPARAM context) -> BOOL {
			auto *s = (Search *)context;
			DWORD process = 0;
			wchar_t name[16] = {};
			GetWindowThreadProcessId(candidate, &process);
			if (process != s->process || !GetClassNameW(candidate, name, 16) || wcscmp(name, L"#32768") != 0)
				return TRUE;
			s->menu = candidate;
			return FALSE;
		},
		(LPARAM)&search);
	return search.menu;
}

// Chooses the tray menu's exit item by keyboard, as the shell's menu would get it. End
// selects the last item whatever the pointer under the new menu selected; the menu must
// then close.
void exit_from_tray(HWND window)
{
	PostMessageW(window, tray_message, 1, WM_RBUTTONUP);
	HWND menu = nullptr;
	ASSERT_TRUE(wait_until([&] { return (menu = program_menu(window)) != nullptr; })) << "no tray menu";
	PostMessageW(menu, WM_KEYDOWN, VK_END, 0);
	PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
	EXPECT_TRUE(wait_until([&] { return !IsWindow(menu); }, 60000)) << "the tray menu is still open";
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
	// Frameless: the client area is the whole window.
	RECT window_rect{}, client{};
	GetWindowRect(window, &window_rect);
	GetClientRect(window, &client);
	EXPECT_EQ(client.right, window_rect.right - window_rect.left);
	EXPECT_EQ(client.bottom, window_rect.bottom - window_rect.top);
	// The borderless window's resize bands, one pixel in from each edge.
	const LONG mid_x = (window_rect.left + window_rect.right) / 2, mid_y = (window_rect.top + window_rect.bottom) / 2;
	const LONG left = window_rect.left + 1, top = window_rect.top + 1;
	const LONG right = window_rect.right - 2, bottom = window_rect.bottom - 2;
	const struct {
		LONG x, y;
		LRESULT expected;
	} bands[] = {
		{left, top, HTTOPLEFT},        {right, top, HTTOPRIGHT},   {left, bottom, HTBOTTOMLEFT},
		{right, bottom, HTBOTTOMRIGHT}, {mid_x, top, HTTOP},        {mid_x, bottom, HTBOTTOM},
		{left, mid_y, HTLEFT},          {right, mid_y, HTRIGHT},    {mid_x, mid_y, HTCLIENT},
	};
	const auto hit = [&](LONG x, LONG y) { return SendMessageW(window, WM_NCHITTEST, 0, MAKELPARAM(x, y)); };
	for (const auto &band : bands)
		EXPECT_EQ(hit(band.x, band.y), band.expected) << band.x << "," << band.y;
	ShowWindow(window, SW_MAXIMIZE);
	ASSERT_TRUE(wait_until([&] { return IsZoomed(window) != FALSE; }));
	RECT maximised{};
	GetWindowRect(window, &maximised);
	EXPECT_EQ(hit(maximised.left + 1, maximised.top + 1), HTCLIENT);
	EXPECT_EQ(hit(maximised.right - 2, (maximised.top + maximised.bottom) / 2), HTCLIENT);
	ShowWindow(window, SW_RESTORE);
	ASSERT_TRUE(wait_until([&] { return IsZoomed(window) == FALSE; }));

	// The explanation line drawn in the empty client area.
	RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
	EXPECT_TRUE(keep_screenshot(window, "ui-window-without-runtime.bmp"));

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
	// A tray double-click on the shown window minimises it; the next one brings it back.
	PostMessageW(window, tray_message, 1, WM_LBUTTONDBLCLK);
	EXPECT_TRUE(wait_until([&] { return IsIconic(window) != FALSE; }));
	PostMessageW(window, tray_message, 1, WM_LBUTTONDBLCLK);
	EXPECT_TRUE(wait_until([&] { return IsIconic(window) == FALSE && IsWindowVisible(window) != FALSE; }));

	exit_from_tray(window);
	EXPECT_EQ(program.wait_exit(), 0u) << program.log();
}

TEST_F(UiProgramPage, EachCommandGetsItsReplyAndItsLogLine)
{
	ASSERT_NO_FATAL_FAILURE(start());
	struct Case {
		const char *json;
		const char *name;
		const char *reply; // message type; null: the command has no reply
		std::vector<std::string> parts;
	} cases[] = {
		{R"({"cmd":"ping"})", "ping", "pong", {}},
		{R"({"cmd":"getStatus"})", "getStatus", "state", {"\"danger\":0", "\"lights\":[{\"s\":"}},
		{R"({"cmd":"getSettings"})", "getSettings", "settings", {}},
		{R"({"cmd":"saveSettings","delayMs":4000})", "saveSettings", "settingsSaved", {"\"ok\":true"}},
		{R"({"cmd":"getWords"})", "getWords", "words", {}},
		{R"({"cmd":"getWordSources"})", "getWordSources", "wordSources", {"\"loggedIn\":false"}},
		{R"({"cmd":"getSessions"})", "getSessions", "sessions", {}},
		{R"({"cmd":"getSession"})", "getSession", "session", {}},
		{R"({"cmd":"syncPulse","durMs":50})", "syncPulse", "syncPulsed", {"\"startNs\":", "\"endNs\":"}},
		{R"({"cmd":"getAccount"})", "getAccount", "account", {"\"loggedIn\":false", "\"canLogout\":"}},
		// Checked below: whether the prefix has an archiver depends on the tests beside this one.
		{R"({"cmd":"diagnose"})", "diagnose", "diagnosed", {}},
		{R"({"cmd":"restartPipeline"})", "restartPipeline", "pipelineRestarted", {"\"ok\":"}},
		{R"({"cmd":"stopPipeline"})", "stopPipeline", "pipelineStopped", {"\"ok\":true"}},
		{R"({"cmd":"saveWords","words":[{"word":"testword-a"},{"word":"testword-b"}]})", "saveWords", "wordsSaved",
		 {"\"ok\":true"}},
		{R"({"cmd":"jsLog","msg":"page says %s %n"})", "jsLog", nullptr, {}},
		{R"({"cmd":"jsError","msg":"page fails %x%s"})", "jsError", nullptr, {}},
		{R"({"cmd":"noSuchCommand"})", "noSuchCommand", nullptr, {}},
		{R"({"cmd":"window","op":"spin"})", "window", nullptr, {}},
	};
	for (const Case &c : cases) {
		peer_.send_page(c.json);
		// A command without a reply is followed by a ping, so that anything it posted shows.
		if (!c.reply)
			peer_.send_page(R"({"cmd":"ping"})");
		const std::string reply = peer_.next_post(c.reply ? c.reply : "pong");
		EXPECT_FALSE(reply.empty()) << c.json << "\n" << program_->log();
		for (const std::string &part : c.parts)
			EXPECT_NE(reply.find(part), std::string::npos) << c.json << ": " << part << "\n" << reply;
		if (strcmp(c.name, "diagnose") == 0) {
			// Without an archiver the package fails and says so with no path; with one, its
			// path names the zip.
			const bool failed = reply.find("\"ok\":false") != std::string::npos &&
					    reply.find("\"path\":\"\"") != std::string::npos;
			const bool packed = reply.find("\"ok\":true") != std::string::npos &&
					    reply.find(".zip\"") != std::string::npos;
			EXPECT_TRUE(failed || packed) << reply;
		}
		if (!c.reply) {
			// Only the timer's "state" pushes may come before the pong.
			for (const std::string &line : peer_.take_passed())
				EXPECT_TRUE(line.rfind("post ", 0) != 0 || line.find("\"type\":\"state\"") != std::string::npos)
					<< c.json << " posted " << line;
		}
		peer_.take_passed();
		EXPECT_TRUE(program_->wait_for_log(std::string("[ui] cmd: ") + c.name)) << c.json;
	}
	const std::string log = program_->log();
	EXPECT_NE(log.find("[ui] js: page says %s %n"), std::string::npos) << log;
	EXPECT_NE(log.find("[ui] js: page fails %x%s"), std::string::npos) << log;
	// The words saved above are what "getWords" reads back.
	peer_.send_page(R"({"cmd":"getWords"})");
	EXPECT_NE(peer_.next_post("words").find("testword-b"), std::string::npos);
}

TEST_F(UiProgramPage, TextsThatAreNotCommandObjectsAreIgnoredQuietly)
{
	ASSERT_NO_FATAL_FAILURE(start());
	for (const char *text : {"[1,2]", "\"exit\"", "42", "{\"cmd\":", "[{\"cmd\":\"exit\"}]"})
		peer_.send_page(text);
	peer_.send_page(R"({"cmd":"ping"})");
	EXPECT_FALSE(peer_.next_post("pong").empty()) << program_->log();
	// The reply can reach the page before the program's log line reaches its file.
	EXPECT_TRUE(program_->wait_for_log("[ui] cmd: ping")) << program_->log();
	const std::string log = program_->log();
	EXPECT_EQ(count_of(log, "[ui] cmd: "), 1u) << log;
	EXPECT_EQ(log.find("{\"cmd\":"), std::string::npos) << "no message text in the log:\n" << log;
}

TEST_F(UiProgramPage, SaveCustomWordsCountsOnlyWordObjectsThenPostsWords)
{
	ASSERT_NO_FATAL_FAILURE(start());
	peer_.send_page(R"({"cmd":"saveWords","customWords":[{"word":""},{"word":"custom-one"},5,"bare"]})");
	const std::string saved = peer_.next_post("wordsSaved");
	EXPECT_NE(saved.find("\"customCount\":1"), std::string::npos) << saved;
	const std::string words = peer_.next_post("words");
	EXPECT_NE(words.find("custom-one"), std::string::npos) << words;
}

// The state comes about five times a second while the window shows, and not at all while
// it is hidden; the program's own "elapsed" is the clock.
TEST_F(UiProgramPage, StatePushesWhileVisibleAndNoneWhileHidden)
{
	ASSERT_NO_FATAL_FAILURE(start());
	// Three whole seconds, counted from the start of the first one seen; the timer gives
	// five a second, a loaded machine may merge a few ticks.
	constexpr long long seconds = 3;
	long long first_second = -1;
	size_t counted = 0;
	for (;;) {
		const std::string state = peer_.next_post("state");
		ASSERT_FALSE(state.empty()) << program_->log();
		EXPECT_EQ(count_of(state, "{\"s\":"), 5u) << state;
		EXPECT_NE(state.find("\"danger\":0"), std::string::npos) << state;
		const long long elapsed = member(state, "elapsed");
		if (first_second < 0)
			first_second = elapsed + 1;
		else if (elapsed >= first_second + seconds)
			break;
		else if (elapsed >= first_second)
			counted++;
	}
	EXPECT_GE(counted, (size_t)(2 * seconds));
	EXPECT_LE(counted, (size_t)(6 * seconds));

	peer_.send_page(R"({"cmd":"hide"})");
	HWND window = FindWindowW(sorvel_window_class, nullptr);
	ASSERT_TRUE(wait_until([&] { return !IsWindowVisible(window); }));
	// Whatever was pushed before the page's "hide" is passed over.
	peer_.send_page(R"({"cmd":"ping"})");
	ASSERT_FALSE(peer_.next_post("pong").empty());
	peer_.take_passed();
	// Each "getStatus" is answered by exactly one state; a timer push would add more.
	long long hidden_from = -1, last = -1;
	size_t asked = 0, states = 0;
	while (hidden_from < 0 || last < hidden_from + 2) {
		peer_.send_page(R"({"cmd":"getStatus"})");
		peer_.send_page(R"({"cmd":"ping"})");
		asked++;
		ASSERT_FALSE(peer_.next_post("pong").empty()) << program_->log();
		for (const std::string &passed : peer_.take_passed()) {
			if (passed.find("\"type\":\"state\"") == std::string::npos)
				continue;
			states++;
			last = member(passed, "elapsed");
			if (hidden_from < 0)
				hidden_from = last;
		}
	}
	EXPECT_EQ(states, asked);
}

// A failed start clears the live counters first: "elapsed" starts again from the start.
TEST_F(UiProgramPage, FailedStartPipelineResetsTheCounters)
{
	ASSERT_NO_FATAL_FAILURE(start());
	long long before = -1;
	while (before < 3) {
		before = member(peer_.next_post("state"), "elapsed");
		ASSERT_GE(before, 0) << program_->log();
	}
	const ULONGLONG sent = GetTickCount64();
	peer_.send_page(R"({"cmd":"startPipeline"})");
	const std::string started = peer_.next_post("pipelineStarted", 180000);
	ASSERT_FALSE(started.empty()) << program_->log();
	peer_.send_page(R"({"cmd":"getStatus"})");
	const std::string state = peer_.next_post("state");
	const long long seconds_since = (long long)((GetTickCount64() - sent) / 1000);
	EXPECT_LE(member(state, "elapsed"), seconds_since + 1) << state << " " << started;
	EXPECT_NE(state.find("\"hits\":0"), std::string::npos) << state;
	EXPECT_NE(state.find("\"muteSec\":0"), std::string::npos) << state;
	if (started.find("\"ok\":false") != std::string::npos) {
		EXPECT_NE(state.find("\"pipeline\":false"), std::string::npos) << state;
	}
	peer_.send_page(R"({"cmd":"stopPipeline"})");
	EXPECT_FALSE(peer_.next_post("pipelineStopped").empty());
}

// The account commands against the loopback service that plays the maker's web service.
TEST_F(UiProgramPage, AccountCommandsAgainstTheLoopbackService)
{
	FakeService &service = service_;
	service.on("POST", "/api/v1/auth/sms-code", [](const FakeRequest &) {
		return FakeReply{200, envelope(0, "ok", R"({"expire_seconds":300,"retry_after":60})")};
	});
	answer_login(service);
	const std::string catalogue =
		R"({"industries":[{"id":11,"code":"beauty","name":"b","description":"d","selected":false},)"
		R"({"id":22,"code":"food","name":"f","description":"d","selected":false}]})";
	service.on("GET", "/api/v1/me/industries",
		   [catalogue](const FakeRequest &) { return FakeReply{200, envelope(0, "ok", catalogue)}; });
	service.on("PUT", "/api/v1/me/industries",
		   [catalogue](const FakeRequest &) { return FakeReply{200, envelope(0, "ok", catalogue)}; });
	service.on("POST", "/api/v1/auth/logout", [](const FakeRequest &) { return FakeReply{200, envelope(0, "ok")}; });
	set_api_base_url(service.base_url());
	ASSERT_NO_FATAL_FAILURE(start());

	peer_.send_page(R"({"cmd":"sendSmsCode","phone":"13800000000"})");
	const std::string sms = peer_.next_post("smsCodeResult");
	ASSERT_FALSE(sms.empty()) << program_->log();
	EXPECT_NE(sms.find("\"ok\":true"), std::string::npos) << sms;
	EXPECT_NE(sms.find("\"expireSeconds\":300"), std::string::npos) << sms;

	peer_.send_page(R"({"cmd":"login","phone":"13800000000","code":"123456"})");
	const std::string login = peer_.next_post("loginResult");
	ASSERT_FALSE(login.empty()) << program_->log();
	EXPECT_NE(login.find("\"ok\":true"), std::string::npos) << login;
	EXPECT_NE(login.find("\"loggedIn\":true"), std::string::npos) << login;

	// Trimmed, the empty piece and the repeat dropped, in order of first appearance.
	peer_.send_page(R"({"cmd":"selectIndustries","codes":" food ,\tbeauty,,food, "})");
	ASSERT_TRUE(wait_until([&] { return service.count("PUT", "/api/v1/me/industries") > 0; }, 60000))
		<< program_->log();
	for (const FakeRequest &request : service.requests()) {
		if (request.method == "PUT") {
			EXPECT_EQ(request.body, R"({"industry_ids":[22,11]})");
		}
	}

	// A forced sync runs even right after the ones the login and the industry change started
	// (no debounce), and ends with syncDone. While one of those still runs the request does
	// nothing, so the page asks again after each syncDone until a request starts a sync.
	const std::string started = "[wordsync] request_sync(manual) started";
	const auto sync_done_among = [](const std::vector<std::string> &lines) {
		for (const std::string &line : lines) {
			if (line.find("\"type\":\"syncDone\"") != std::string::npos)
				return true;
		}
		return false;
	};
	size_t manifests = 0;
	bool done = false;
	for (;;) {
		manifests = service.count("GET", "/api/v1/sync/manifest");
		peer_.take_passed();
		peer_.send_page(R"({"cmd":"syncWords"})");
		// The dispatcher has logged the request's outcome before it answers the ping.
		peer_.send_page(R"({"cmd":"ping"})");
		ASSERT_FALSE(peer_.next_post("pong").empty()) << program_->log();
		// A sync ends at its own pace: its syncDone may come before the pong.
		done = sync_done_among(peer_.take_passed());
		if (count_of(program_->log(), started) > 0)
			break;
		if (!done) {
			ASSERT_FALSE(peer_.next_post("syncDone").empty()) << program_->log();
		}
	}
	EXPECT_TRUE(wait_until([&] { return service.count("GET", "/api/v1/sync/manifest") > manifests; }, 60000))
		<< program_->log();
	if (!done) {
		EXPECT_FALSE(peer_.next_post("syncDone").empty()) << program_->log();
	}

	peer_.send_page(R"({"cmd":"logout"})");
	const std::string logout = peer_.next_post("logoutResult");
	EXPECT_NE(logout.find("\"ok\":true"), std::string::npos) << logout;
	EXPECT_NE(logout.find("\"loggedIn\":false"), std::string::npos) << logout;

	const std::string log = program_->log();
	EXPECT_EQ(log.find("123456"), std::string::npos) << "the SMS code reached the log:\n" << log;
	EXPECT_EQ(log.find("13800000000"), std::string::npos) << "the phone number reached the log:\n" << log;
}

// A login still waiting for the service when the page says "exit": the program ends with 0
// and the late result reaches nobody.
TEST_F(UiProgramPage, ExitWhileALoginWaitsDropsTheLateResult)
{
	FakeService &service = service_;
	service.on("POST", "/api/v1/auth/login", [](const FakeRequest &) {
		FakeReply reply;
		reply.no_reply = true;
		return reply;
	});
	set_api_base_url(service.base_url());
	ASSERT_NO_FATAL_FAILURE(start());
	peer_.send_page(R"({"cmd":"login","phone":"13800000000","code":"123456"})");
	ASSERT_TRUE(wait_until([&] { return service.count("POST", "/api/v1/auth/login") > 0; }, 60000))
		<< program_->log();
	peer_.send_page(R"({"cmd":"exit"})");
	EXPECT_EQ(program_->wait_exit(), 0u) << program_->log();
	service.stop();
	EXPECT_EQ(peer_.next_post("loginResult", 2000), "");
	program_.reset();
}

// The prefix's "open" command of some classes (protocols, folders), pointed at a command
// that notes what it is given in "<notes>-<class>.txt" (one file each: two appending at
// once could collide); the earlier command is put back afterwards.
class OpenCommands {
public:
	OpenCommands(const std::string &notes, std::initializer_list<const wchar_t *> classes)
	{
		for (const wchar_t *name : classes) {
			const std::wstring command = L"\"C:\\windows\\system32\\cmd.exe\" /c echo %1>>\"" + utf8_to_wide(notes) +
						     L"-" + name + L".txt\"";
			Saved saved{name, std::wstring(name) + L"\\shell\\open\\command", false, false, {}};
			HKEY key = nullptr;
			saved.class_existed = RegOpenKeyExW(HKEY_CLASSES_ROOT, name, 0, KEY_READ, &key) == ERROR_SUCCESS;
			if (key)
				RegCloseKey(key);
			wchar_t value[1024] = {};
			DWORD bytes = sizeof(value);
			saved.had = RegGetValueW(HKEY_CLASSES_ROOT, saved.key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value,
						 &bytes) == ERROR_SUCCESS;
			saved.value = value;
			saved_.push_back(saved);
			set_ = set_ && RegSetKeyValueW(HKEY_CLASSES_ROOT, saved.key.c_str(), nullptr, REG_SZ, command.c_str(),
						       (DWORD)((command.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
		}
	}
	~OpenCommands()
	{
		for (const Saved &saved : saved_) {
			if (!saved.class_existed)
				RegDeleteTreeW(HKEY_CLASSES_ROOT, saved.name.c_str());
			else if (saved.had)
				RegSetKeyValueW(HKEY_CLASSES_ROOT, saved.key.c_str(), nullptr, REG_SZ, saved.value.c_str(),
						(DWORD)((saved.value.size() + 1) * sizeof(wchar_t)));
			else
				RegDeleteKeyValueW(HKEY_CLASSES_ROOT, saved.key.c_str(), nullptr);
		}
	}
	bool set() const { return set_; }

private:
	struct Saved {
		std::wstring name, key;
		bool class_existed, had;
		std::wstring value;
	};
	std::vector<Saved> saved_;
	bool set_ = true;
};

// "openUrl" hands only addresses that begin with "https://" or "http://" (exactly) to the
// shell.
TEST_F(UiProgramPage, OpenUrlOpensOnlyHttpAndHttpsAddresses)
{
	const std::string notes = test_support::temp_path("opened");
	OpenCommands commands(notes, {L"http", L"https"});
	ASSERT_TRUE(commands.set());
	const auto opened = [&] {
		return test_support::read_file_or_missing(notes + "-http.txt") +
		       test_support::read_file_or_missing(notes + "-https.txt");
	};
	ASSERT_NO_FATAL_FAILURE(start());
	for (const char *url : {"HTTPS://upper.test/a", "ftp://other.test/b", "javascript:alert(1)", "https://secure.test/c",
				"http://plain.test/d"})
		peer_.send_page(std::string(R"({"cmd":"openUrl","url":")") + url + "\"}");
	peer_.send_page(R"({"cmd":"openUrl"})");
	peer_.send_page(R"({"cmd":"ping"})");
	EXPECT_FALSE(peer_.next_post("pong").empty());
	EXPECT_TRUE(wait_until(
		[&] {
			const std::string text = opened();
			return text.find("https://secure.test/c") != std::string::npos &&
			       text.find("http://plain.test/d") != std::string::npos;
		},
		60000))
		<< opened();
	for (const char *refused : {"upper.test", "other.test", "alert"})
		EXPECT_EQ(opened().find(refused), std::string::npos) << opened();
	EXPECT_EQ(count_of(program_->log(), "[ui] cmd: openUrl"), 6u);
}

std::wstring run_value(const wchar_t *name)
{
	wchar_t value[1024] = {};
	DWORD bytes = sizeof(value);
	if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name, RRF_RT_REG_SZ,
			 nullptr, value, &bytes) != ERROR_SUCCESS)
		return L"<missing>";
	return value;
}

// The page's settings reach the autostart value only when they carry "autostart": then the
// quoted program path is written and the older product's value removed.
TEST_F(UiProgramPage, SaveSettingsWithAutostartWritesTheQuotedProgramPath)
{
	const wchar_t *run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
	// The start itself applies the saved flag, so the older value is put in afterwards.
	ASSERT_NO_FATAL_FAILURE(start());
	const std::wstring old = L"C:\\old\\vornlive.exe";
	ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, run_key, L"VornLive", REG_SZ, old.c_str(),
				  (DWORD)((old.size() + 1) * sizeof(wchar_t))),
		  ERROR_SUCCESS);
	const std::wstring program = L"\"" + utf8_to_wide(test_support::program_folder() + "\\sorvel.exe") + L"\"";
	struct Step {
		const char *json;
		std::wstring sorvel, vornlive;
	} steps[] = {
		{R"({"cmd":"saveSettings","delayMs":4000})", L"<missing>", old},
		{R"({"cmd":"saveSettings","autostart":true})", program, L"<missing>"},
		{R"({"cmd":"saveSettings","autostart":false})", L"<missing>", L"<missing>"},
	};
	for (const Step &step : steps) {
		peer_.send_page(step.json);
		EXPECT_FALSE(peer_.next_post("settingsSaved").empty()) << step.json;
		EXPECT_EQ(run_value(L"TessaribonSorvel"), step.sorvel) << step.json;
		EXPECT_EQ(run_value(L"VornLive"), step.vornlive) << step.json;
	}
	RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key, L"VornLive");
}

// A value of the wrong type or out of range, or a base URL the web client would refuse: the
// reply names it and nothing of that save is written, neither the file nor the autostart
// value.
TEST_F(UiProgramPage, SaveSettingsRefusesAValueByNameAndWritesNothing)
{
	ASSERT_NO_FATAL_FAILURE(start());
	peer_.send_page(R"({"cmd":"saveSettings","delayMs":3000,"micId":"kept","autostart":false})");
	const std::string first = peer_.next_post("settingsSaved");
	ASSERT_NE(first.find("\"ok\":true"), std::string::npos) << first;
	const std::string before = test_support::read_file_or_missing(settings_path());
	ASSERT_NE(before.find("\"delayMs\":3000"), std::string::npos) << before;
	const struct {
		const char *json;
		const char *key;
	} cases[] = {
		{R"({"cmd":"saveSettings","micId":"new","delayMs":"0"})", "delayMs"},
		{R"({"cmd":"saveSettings","delayMs":20000})", "delayMs"},
		{R"({"cmd":"saveSettings","toneHz":"loud","autostart":true})", "toneHz"},
		{R"({"cmd":"saveSettings","autostart":"yes"})", "autostart"},
		{R"({"cmd":"saveSettings","apiBaseUrl":"http://api.example.test"})", "apiBaseUrl"},
		{R"({"cmd":"saveSettings","apiBaseUrl":"ftp://127.0.0.1/"})", "apiBaseUrl"},
	};
	for (const auto &c : cases) {
		peer_.send_page(c.json);
		const std::string reply = peer_.next_post("settingsSaved");
		EXPECT_NE(reply.find("\"ok\":false"), std::string::npos) << c.json << "\n" << reply;
		EXPECT_NE(reply.find(std::string("\"key\":\"") + c.key + "\""), std::string::npos) << c.json << "\n" << reply;
		EXPECT_NE(reply.find("\"message\":\""), std::string::npos) << reply;
		EXPECT_EQ(test_support::read_file_or_missing(settings_path()), before) << c.json;
		EXPECT_EQ(run_value(L"TessaribonSorvel"), L"<missing>") << c.json;
	}
	// Plain http to the loopback host is what the client accepts.
	peer_.send_page(R"({"cmd":"saveSettings","apiBaseUrl":"http://127.0.0.1:9/"})");
	const std::string loopback = peer_.next_post("settingsSaved");
	EXPECT_NE(loopback.find("\"ok\":true"), std::string::npos) << loopback;
	EXPECT_NE(test_support::read_file_or_missing(settings_path()).find("http://127.0.0.1:9/"), std::string::npos);
}

// The page sends "drag" on its mouse-down. With no button down the system's move loop would
// hold the window's thread until the next click, and "hide" and "exit" with it.
TEST_F(UiProgramPage, DragWithNoButtonDownLeavesHideAndExitWorking)
{
	ASSERT_NO_FATAL_FAILURE(start());
	HWND window = FindWindowW(sorvel_window_class, nullptr);
	ASSERT_TRUE(wait_until([&] { return IsWindowVisible(window) != FALSE; }));
	ASSERT_EQ(GetAsyncKeyState(VK_LBUTTON) & 0x8000, 0);
	ASSERT_EQ(GetAsyncKeyState(VK_RBUTTON) & 0x8000, 0);
	command(R"({"cmd":"window","op":"drag"})", "window");
	GUITHREADINFO info = {};
	info.cbSize = sizeof(info);
	ASSERT_TRUE(GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info));
	EXPECT_EQ(info.flags & GUI_INMOVESIZE, 0u);
	peer_.send_page(R"({"cmd":"hide"})");
	EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(window); })) << program_->log();
	// TearDown's "exit" ends the program with 0.
}

// The package waits for the archiver (here the stand-in tar, held until the test lets it
// go): meanwhile the window's thread goes on answering, and "diagnosed" follows once the
// package is done.
TEST_F(UiProgramPage, DiagnoseAnswersLaterWhileTheWindowGoesOn)
{
	ASSERT_TRUE(install_fake_tar());
	const std::string release = test_support::temp_path("tar-release");
	DeleteFileW(utf8_to_wide(release).c_str());
	// The program and its tar inherit the variable; it is gone again once the program runs.
	SetEnvironmentVariableW(L"SORVEL_FAKE_TAR_WAIT", utf8_to_wide(release).c_str());
	start();
	SetEnvironmentVariableW(L"SORVEL_FAKE_TAR_WAIT", nullptr);
	if (HasFatalFailure())
		return;

	peer_.send_page(R"({"cmd":"diagnose"})");
	peer_.send_page(R"({"cmd":"ping"})");
	EXPECT_FALSE(peer_.next_post("pong").empty()) << program_->log();
	for (const std::string &line : peer_.take_passed())
		EXPECT_EQ(line.find("\"type\":\"diagnosed\""), std::string::npos) << line;
	EXPECT_TRUE(program_->wait_for_log("[ui] cmd: diagnose")) << program_->log();

	test_support::write_file_bytes(release, "go");
	const std::string diagnosed = peer_.next_post("diagnosed");
	EXPECT_NE(diagnosed.find("\"ok\":true"), std::string::npos) << diagnosed << "\n" << program_->log();
	EXPECT_NE(diagnosed.find(".zip\""), std::string::npos) << diagnosed;
	DeleteFileW(utf8_to_wide(release).c_str());
}

// "vcamRepair" from a run tree of the test's own without the virtual camera's modules: the
// repair fails at once, without touching the prefix's registration, and the page gets
// "vcamRepaired" with result 2 followed by a "state".
TEST_F(UiProgramPage, VcamRepairedIsFollowedByState)
{
	const std::string tree = test_support::temp_path("run-tree");
	const std::string bin = tree + "\\bin\\64bit";
	SHCreateDirectoryExW(nullptr, utf8_to_wide(bin).c_str(), nullptr);
	for (const char *file : {"sorvel.exe", "kiv.dll"})
		ASSERT_TRUE(CopyFileW(utf8_to_wide(test_support::program_folder() + "\\" + file).c_str(),
				      utf8_to_wide(bin + "\\" + file).c_str(), FALSE));
	ASSERT_NO_FATAL_FAILURE(start(bin + "\\sorvel.exe"));
	peer_.send_page(R"({"cmd":"vcamRepair"})");
	const std::string repaired = peer_.next_post("vcamRepaired");
	EXPECT_NE(repaired.find("\"ok\":false"), std::string::npos) << repaired;
	EXPECT_EQ(member(repaired, "result"), 2) << repaired;
	// The next post after it is the state.
	const std::string next = peer_.next({"post {"});
	EXPECT_NE(next.find("\"type\":\"state\""), std::string::npos) << next;
	EXPECT_TRUE(program_->wait_for_log("[ctrl] vcam repair: virtualcam DLLs not found")) << program_->log();
	peer_.send_page(R"({"cmd":"exit"})");
	EXPECT_EQ(program_->wait_exit(), 0u) << program_->log();
	program_.reset();
	for (const char *file : {"sorvel.exe", "kiv.dll"})
		DeleteFileW(utf8_to_wide(bin + "\\" + file).c_str());
}

// "openDiagnostics" opens the diagnostics folder, which it creates, with the shell.
TEST_F(UiProgramPage, OpenDiagnosticsOpensItsFolder)
{
	const std::string notes = test_support::temp_path("opened");
	OpenCommands commands(notes, {L"Folder", L"Directory"});
	ASSERT_TRUE(commands.set());
	ASSERT_NO_FATAL_FAILURE(start());
	peer_.send_page(R"({"cmd":"openDiagnostics"})");
	const auto opened = [&] {
		return test_support::read_file_or_missing(notes + "-Folder.txt") +
		       test_support::read_file_or_missing(notes + "-Directory.txt");
	};
	EXPECT_TRUE(wait_until([&] { return opened().find("diagnostics") != std::string::npos; }, 60000)) << opened();
	const std::wstring folder = utf8_to_wide(config_root() + "\\diagnostics");
	const DWORD attributes = GetFileAttributesW(folder.c_str());
	EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
}

} // namespace
