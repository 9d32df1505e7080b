// The window mode's own rules: options, resize bands, hit records, the tray tooltip,
// autostart in the Wine registry and the window procedure on a real window.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <thread>

#include "controller-status.h"
#include "ui-fake-view.h"
#include "ui.h"

namespace {

// Checks the window mode's plain functions with tables of inputs and expected results, and its
// window procedure by sending messages to a real window. The window tests share the process-wide
// UiState: SetUp fills in the window, the flags, zeroed counters and the fake view, and TearDown
// closes posting before it takes the window and the view out. A message sent with SendMessageW is
// handled before the call returns. Hits and texts from another thread are queued instead, so those
// tests join the thread, call pump() and then read the posts.
struct CdpCase {
	std::vector<const char *> args;
	bool webdev, cdp;
	int port;
};

TEST(UiOptions, WebdevAndCdpPort)
{
	// A port outside the accepted range does not switch the option off: "--cdp=80" and
	// "--cdp=65536" both turn cdp on with the default 9222, while 1024 and 65535 are taken as
	// given. An option that merely begins like a known one, such as "--cdpx", is ignored.
	const CdpCase cases[] = {
		{{}, false, false, 9222},
		{{"--cdp"}, false, true, 9222},
		{{"--cdp=80"}, false, true, 9222},
		{{"--cdp=9333"}, false, true, 9333},
		{{"--cdp=1024"}, false, true, 1024},
		{{"--cdp=65535"}, false, true, 65535},
		{{"--cdp=65536"}, false, true, 9222},
		{{"--cdp="}, false, true, 9222},
		{{"--cdp=abc"}, false, true, 9222},
		{{"--cdpx"}, false, false, 9222},
		{{"--cdp-port=9333"}, false, false, 9222},
		{{"--webdev", "--cdp=9444"}, true, true, 9444},
		{{"--webdev2"}, false, false, 9222},
	};
	for (const CdpCase &c : cases) {
		std::vector<char *> argv{const_cast<char *>("sorvel.exe")};
		for (const char *arg : c.args)
			argv.push_back(const_cast<char *>(arg));
		const UiOptions options = ui_parse_options((int)argv.size(), argv.data());
		const std::string label = c.args.empty() ? "(none)" : c.args.back();
		EXPECT_EQ(options.webdev, c.webdev) << label;
		EXPECT_EQ(options.cdp, c.cdp) << label;
		EXPECT_EQ(options.cdp_port, c.port) << label;
	}
}

TEST(UiHitTest, BandsCornersAndMaximised)
{
	// The right and bottom edges of a RECT are exclusive, so the last pixel is (899, 799). With bw
	// 8 the left band is x 100 to 107 and the right one 892 to 899; with bh 6 the top band is y
	// 200 to 205 and the bottom one 794 to 799. The two widths differ so that swapping them fails.
	// Where two bands meet the corner wins, and a maximised window has no bands.
	const RECT window{100, 200, 900, 800};
	const int bw = 8, bh = 6;
	struct Case {
		POINT point;
		bool maximised;
		LRESULT expected;
	} cases[] = {
		{{100, 200}, false, HTTOPLEFT},      {{899, 200}, false, HTTOPRIGHT},
		{{100, 799}, false, HTBOTTOMLEFT},   {{899, 799}, false, HTBOTTOMRIGHT},
		{{500, 205}, false, HTTOP},          {{500, 206}, false, HTCLIENT},
		{{500, 794}, false, HTBOTTOM},       {{500, 793}, false, HTCLIENT},
		{{107, 500}, false, HTLEFT},         {{108, 500}, false, HTCLIENT},
		{{892, 500}, false, HTRIGHT},        {{891, 500}, false, HTCLIENT},
		{{500, 500}, false, HTCLIENT},       {{100, 200}, true, HTCLIENT},
		{{899, 799}, true, HTCLIENT},        {{500, 205}, true, HTCLIENT},
	};
	for (const Case &c : cases)
		EXPECT_EQ(ui_hit_test(window, bw, bh, c.point, c.maximised), c.expected)
			<< c.point.x << "," << c.point.y << (c.maximised ? " maximised" : "");
}

TEST(UiHitEvent, WordAndActionAreCutAndDefaulted)
{
	// The 100-byte word keeps 63 bytes and the action 15, each followed by its terminator.
	HitEvent event;
	const std::string long_word(100, 'w');
	hit_event_fill(event, long_word.c_str(), "a-very-long-action-name", 250.0);
	EXPECT_EQ(std::string(event.word), long_word.substr(0, 63));
	EXPECT_EQ(std::string(event.action), "a-very-long-act");
	EXPECT_EQ(event.dur_ms, 250.0);

	// The same record is filled again, so a null word must also clear the earlier text.
	hit_event_fill(event, nullptr, nullptr, 0.0);
	EXPECT_STREQ(event.word, "");
	EXPECT_STREQ(event.action, "mute");
}

// The word keeps at most 63 bytes and never a part of a character, which would make it
// text that the page's message cannot carry.
TEST(UiHitEvent, WordIsCutOnACharacterBoundary)
{
	// 22 times 3 is 66 bytes, so the text is over the limit even without a prefix. Each ASCII
	// letter put before it moves the cut by one byte within a character.
	std::string han; // 22 characters of three bytes each
	for (int i = 0; i < 22; i++)
		han += "天";
	const struct {
		std::string word;
		size_t kept;
	} cases[] = {
		{han, 63},                         // the 21st character ends at the limit
		{"a" + han, 61},                   // the 21st character would straddle it
		{"ab" + han, 62},                  // likewise, one byte later
		{std::string(62, 'w') + "é", 62},  // a two-byte character from byte 63
		{std::string(61, 'w') + "é", 63},  // ending exactly at the limit
		{std::string(60, 'w') + "😀", 60}, // a four-byte character from byte 61
		{std::string(59, 'w') + "😀", 63},
	};
	for (const auto &c : cases) {
		HitEvent event;
		hit_event_fill(event, c.word.c_str(), "mute", 1.0);
		// substr counts bytes here, as does the kept column.
		EXPECT_EQ(std::string(event.word), c.word.substr(0, c.kept)) << c.word;
	}
}

TEST(UiTrayTip, LiveTimeStartingAndIdle)
{
	// Minutes are not carried into hours (4500 s gives 75:00) and part seconds are dropped (61.9 s
	// gives 01:01). The hits and the muted time are passed in each case but shown only while
	// running.
	ControllerStatus running;
	running.running = true;
	ControllerStatus starting;
	starting.starting = true;
	const ControllerStatus idle;
	struct Case {
		const ControllerStatus *status;
		double seconds;
		const wchar_t *expected;
	} cases[] = {
		{&running, 600.4, L"TessaribonSorvel\n\u25cf \u76f4\u64ad\u4e2d 10:00 \u00b7 \u547d\u4e2d 3 \u00b7 \u6d88\u97f3 1.5s"},
		{&running, 4500.0, L"TessaribonSorvel\n\u25cf \u76f4\u64ad\u4e2d 75:00 \u00b7 \u547d\u4e2d 3 \u00b7 \u6d88\u97f3 1.5s"},
		{&running, 61.9, L"TessaribonSorvel\n\u25cf \u76f4\u64ad\u4e2d 01:01 \u00b7 \u547d\u4e2d 3 \u00b7 \u6d88\u97f3 1.5s"},
		{&starting, 5.0, L"TessaribonSorvel\n\u7ba1\u7ebf\u542f\u52a8\u4e2d\u2026"},
		{&idle, 5.0, L"TessaribonSorvel\n\u672a\u5f00\u64ad"},
	};
	for (const Case &c : cases) {
		// 128 characters is also the size of szTip in NOTIFYICONDATAW, terminator included.
		wchar_t tip[128];
		ui_format_tray_tip(*c.status, c.seconds, 3, 1.5f, tip);
		EXPECT_EQ(std::wstring(tip), std::wstring(c.expected)) << c.seconds;
	}
}

// Reads one value of the user's Run key. RRF_RT_REG_SZ makes RegGetValueW refuse other types and
// guarantees a terminated string. "<missing>" cannot be mistaken for a real path, because Windows
// file names may not contain angle brackets.
std::wstring run_value(const wchar_t *name)
{
	wchar_t value[1024] = {};
	DWORD bytes = sizeof(value);
	if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", name,
			 RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
		return L"<missing>";
	return value;
}

TEST(UiAutostart, WineRegistryFollowsTheFlag)
{
	HKEY key = nullptr;
	ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, nullptr,
				  0, KEY_SET_VALUE, nullptr, &key, nullptr),
		  ERROR_SUCCESS);
	// Written first so that its absence after set_autostart(true) proves a deletion. sizeof counts
	// bytes and includes the terminator, as REG_SZ data should.
	const wchar_t old[] = L"C:\\old\\vornlive.exe";
	RegSetValueExW(key, L"VornLive", 0, REG_SZ, (const BYTE *)old, sizeof(old));
	RegCloseKey(key);

	set_autostart(true);
	// The value must be the running program's own path in quotes; unquoted, a path with spaces
	// could be split at a space when Windows starts it.
	wchar_t path[MAX_PATH];
	GetModuleFileNameW(nullptr, path, MAX_PATH);
	EXPECT_EQ(run_value(L"TessaribonSorvel"), L"\"" + std::wstring(path) + L"\"");
	EXPECT_EQ(run_value(L"VornLive"), L"<missing>");

	set_autostart(false);
	EXPECT_EQ(run_value(L"TessaribonSorvel"), L"<missing>");
}

TEST(UiPageOrigin, OnlyTheMappedHostOrTheDevServer)
{
	// The origin is the scheme, host and port, compared as a whole. A prefix test would accept the
	// longer host that begins like the mapped one, and port 51730 for 5173. A page with no host
	// gives an empty origin, which is refused in both modes. The last column is the answer with
	// the dev server allowed.
	struct Case {
		const wchar_t *uri;
		const char *origin;
		bool trusted, trusted_webdev;
	} cases[] = {
		{L"https://sorvel-ui.example/index.html", "https://sorvel-ui.example", true, true},
		{L"https://sorvel-ui.example", "https://sorvel-ui.example", true, true},
		{L"https://sorvel-ui.example.evil.test/x", "https://sorvel-ui.example.evil.test", false, false},
		{L"http://sorvel-ui.example/index.html", "http://sorvel-ui.example", false, false},
		{L"http://127.0.0.1:5173/", "http://127.0.0.1:5173", false, true},
		{L"http://127.0.0.1:51730/", "http://127.0.0.1:51730", false, false},
		{L"https://evil.test/?https://sorvel-ui.example", "https://evil.test", false, false},
		{L"about:blank", "", false, false},
		{L"", "", false, false},
	};
	for (const Case &c : cases) {
		const std::string origin = page_origin(c.uri);
		EXPECT_EQ(origin, c.origin);
		EXPECT_EQ(page_origin_trusted(origin, false), c.trusted) << origin;
		EXPECT_EQ(page_origin_trusted(origin, true), c.trusted_webdev) << origin;
	}
	EXPECT_EQ(ui_page_address(false), L"https://sorvel-ui.example/index.html");
}

// A real main window with the program's procedure, the fake view behind it.
class UiWindow : public ::testing::Test {
protected:
	void SetUp() override
	{
		WNDCLASSEXW wc{};
		wc.cbSize = sizeof(wc);
		wc.lpfnWndProc = ui_window_procedure();
		wc.hInstance = GetModuleHandleW(nullptr);
		wc.lpszClassName = L"UiWindowTest";
		RegisterClassExW(&wc);
		hwnd_ = CreateWindowExW(0, L"UiWindowTest", L"t", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr, nullptr,
					wc.hInstance, nullptr);
		ASSERT_NE(hwnd_, nullptr);
		UiState &ui = ui_state();
		ui.hwnd.store(hwnd_);
		ui.window_alive.store(true);
		ui.ui_visible = true;
		ui.ui_running = true;
		// UiState outlives each test, and the hit test expects exact totals, so the counters start
		// from zero.
		ui.live_hits = 0;
		ui.live_mute_sec = 0;
		view_.install();
		ShowWindow(hwnd_, SW_SHOW);
	}
	void TearDown() override
	{
		// Posting is closed while the window still exists, which removes the records still queued
		// for it. The view goes next, so nothing handled during DestroyWindow can reach it. The
		// class comes last, because UnregisterClassW fails while a window of that class exists.
		ui_close_posting(hwnd_);
		view_.remove();
		ui_state().hwnd.store(nullptr);
		DestroyWindow(hwnd_);
		UnregisterClassW(L"UiWindowTest", GetModuleHandleW(nullptr));
	}
	// Drains this thread's queue and returns once it is empty, without waiting for more. A message
	// posted later needs another call.
	void pump()
	{
		MSG msg;
		while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
			TranslateMessage(&msg);
			DispatchMessageW(&msg);
		}
	}

	HWND hwnd_ = nullptr;
	FakeView view_;
};

TEST_F(UiWindow, ClientAreaIsTheWholeWindow)
{
	// SWP_FRAMECHANGED makes Windows send WM_NCCALCSIZE again without moving or resizing the
	// window, so the procedure's answer is the one measured below.
	SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
	RECT window{}, client{};
	GetWindowRect(hwnd_, &window);
	GetClientRect(hwnd_, &client);
	EXPECT_EQ(client.right - client.left, window.right - window.left);
	EXPECT_EQ(client.bottom - client.top, window.bottom - window.top);
}

TEST_F(UiWindow, CloseAndPageCloseMinimise)
{
	// The default handling of WM_CLOSE would destroy the window; here it must survive as an icon.
	SendMessageW(hwnd_, WM_CLOSE, 0, 0);
	EXPECT_TRUE(IsIconic(hwnd_));
	EXPECT_TRUE(IsWindow(hwnd_));
	ShowWindow(hwnd_, SW_RESTORE);
	ui_window_op("close");
	// The page's close is checked only after the queue has run, unlike "max" and "min", whose
	// effect is tested right after the call.
	pump();
	EXPECT_TRUE(IsIconic(hwnd_));
	ui_window_op("max");
	EXPECT_TRUE(IsZoomed(hwnd_));
	ui_window_op("min");
	EXPECT_TRUE(IsIconic(hwnd_));
	ui_window_op("bogus");
	EXPECT_TRUE(IsIconic(hwnd_));
}

TEST_F(UiWindow, TrayDoubleClickTogglesShownAndMinimised)
{
	// For the tray icon's message, wParam carries the icon's id and lParam the mouse event.
	SendMessageW(hwnd_, WM_APP_TRAY, ui_tray_icon_id, WM_LBUTTONDBLCLK);
	EXPECT_TRUE(IsIconic(hwnd_));
	SendMessageW(hwnd_, WM_APP_TRAY, ui_tray_icon_id, WM_LBUTTONDBLCLK);
	EXPECT_FALSE(IsIconic(hwnd_));
	EXPECT_TRUE(IsWindowVisible(hwnd_));

	// Hidden ("startMin" or "hide"): a double-click shows it and sets the flag again.
	ui_state().ui_visible = false;
	ShowWindow(hwnd_, SW_HIDE);
	SendMessageW(hwnd_, WM_APP_TRAY, ui_tray_icon_id, WM_LBUTTONDBLCLK);
	EXPECT_TRUE(ui_state().ui_visible);
	EXPECT_TRUE(IsWindowVisible(hwnd_));

	// Activation must raise the flag too, since the timer pushes no state while it is false.
	ui_state().ui_visible = false;
	SendMessageW(hwnd_, WM_APP_ACTIVATE, 0, 0);
	EXPECT_TRUE(ui_state().ui_visible);
}

TEST_F(UiWindow, HitsReachThePageAndOnlyMuteCounts)
{
	const std::string long_word(80, 'x');
	std::thread recogniser([&] {
		// Two of the three count: "mute", and the null action that defaults to it. That gives (500
		// + 250) / 1000 = 0.75 s. The vetoed hit is posted to the page but adds nothing.
		ui_on_hit(long_word.c_str(), "mute", 500.0, 0);
		ui_on_hit("darn", "vetoed", 300.0, 0);
		ui_on_hit("heck", nullptr, 250.0, 0);
	});
	// Joining first means the three hits are queued before pump() starts; otherwise it could find
	// the queue empty and return early.
	recogniser.join();
	pump();
	const auto hits = view_.posts_of("hit");
	ASSERT_EQ(hits.size(), 3u);
	EXPECT_NE(hits[0].find("\"word\":\"" + long_word.substr(0, 63) + "\""), std::string::npos) << hits[0];
	EXPECT_NE(hits[1].find("\"action\":\"vetoed\""), std::string::npos) << hits[1];
	EXPECT_NE(hits[2].find("\"action\":\"mute\""), std::string::npos) << hits[2];
	EXPECT_EQ(ui_state().live_hits, 2);
	EXPECT_FLOAT_EQ(ui_state().live_mute_sec, 0.75f);
}

TEST_F(UiWindow, NothingIsPostedOrLeftQueuedAfterTheLoopEnds)
{
	ui_on_hit("queued", "mute", 100.0, 0);
	ui_post_json_async("{\"type\":\"late\"}");
	// Must discard the hit and the text queued just above as well as turn away later ones.
	ui_close_posting(hwnd_);
	MSG msg;
	// PM_NOREMOVE only looks, so a leftover message would stay and be delivered by the pump()
	// below, where it would show up as a post.
	EXPECT_FALSE(PeekMessageW(&msg, hwnd_, WM_APP_HIT, WM_APP_POST_JSON, PM_NOREMOVE));

	std::thread worker([] {
		ui_on_hit("late", "mute", 100.0, 0);
		ui_post_json_async("{\"type\":\"loginResult\"}");
	});
	worker.join();
	EXPECT_FALSE(PeekMessageW(&msg, hwnd_, WM_APP_HIT, WM_APP_POST_JSON, PM_NOREMOVE));
	pump();
	EXPECT_TRUE(view_.posts.empty());
}

TEST_F(UiWindow, PostsFromOtherThreadsArriveInOrder)
{
	std::thread worker([] {
		ui_post_json_async("{\"type\":\"a\"}");
		// The empty text is dropped, so two posts arrive, not three.
		ui_post_json_async("");
		ui_post_json_async("{\"type\":\"b\"}");
	});
	worker.join();
	pump();
	ASSERT_EQ(view_.posts.size(), 2u);
	EXPECT_EQ(view_.posts[0], "{\"type\":\"a\"}");
	EXPECT_EQ(view_.posts[1], "{\"type\":\"b\"}");
}

TEST_F(UiWindow, VcamRepairedIsFollowedByState)
{
	// The result 1 goes to the page unchanged and counts as a failure. The state follows, so the
	// page sees the current camera warning after the repair.
	SendMessageW(hwnd_, WM_APP_VCAM_REPAIRED, 1, 0);
	ASSERT_EQ(view_.posts.size(), 2u);
	EXPECT_NE(view_.posts[0].find("\"type\":\"vcamRepaired\""), std::string::npos);
	EXPECT_NE(view_.posts[0].find("\"ok\":false"), std::string::npos);
	EXPECT_NE(view_.posts[0].find("\"result\":1"), std::string::npos);
	EXPECT_NE(view_.posts[1].find("\"type\":\"state\""), std::string::npos);
}

TEST_F(UiWindow, TimerPushesStateOnlyWhileVisible)
{
	SendMessageW(hwnd_, WM_TIMER, ui_timer_id, 0);
	EXPECT_EQ(view_.posts_of("state").size(), 1u);
	// The posts are not cleared in between, so a total that stays at 1 means the later ticks added
	// nothing.
	ui_state().ui_visible = false;
	SendMessageW(hwnd_, WM_TIMER, ui_timer_id, 0);
	SendMessageW(hwnd_, WM_TIMER, 7, 0);
	EXPECT_EQ(view_.posts_of("state").size(), 1u);
}

TEST_F(UiWindow, NullRecordsAreIgnored)
{
	// These messages normally carry a record; with zero in its place the procedure must return
	// without reading one.
	SendMessageW(hwnd_, WM_APP_HIT, 0, 0);
	SendMessageW(hwnd_, WM_APP_POST_JSON, 0, 0);
	EXPECT_TRUE(view_.posts.empty());
}

} // namespace
