// The main window and its tray icon: options, the frameless window and its resize bands,
// the show/hide rule of the message loop, the private window messages, the 200 ms timer's
// tray tooltip, autostart and the orderly shutdown.
#include "ui.h"

#include <dwmapi.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "account-session.h"
#include "controller-status.h"
#include "engine-host.h"
#include "sessions.h"
#include "settings.h"
#include "ui-workers.h"
#include "wordsync-model.h"
#include "wordsync-run.h"
#include "foundation/base.h"
#include "objects/kiv-data.h"

// mingw-w64's dwmapi.h predates the rounded-corner attribute.
#ifndef DWMWA_WINDOW_CORNER_PREFERENCE
constexpr DWORD DWMWA_WINDOW_CORNER_PREFERENCE = 33;
#endif
constexpr DWORD ui_dwmwcp_round = 2;

namespace {

constexpr const wchar_t *window_title = L"TessaribonSorvel";
constexpr const wchar_t *autostart_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t *autostart_value = L"TessaribonSorvel";
constexpr const wchar_t *autostart_old_value = L"VornLive";

// Serialises posts from other threads against the end of the message loop, so that no
// record is posted after the queue has been drained for the last time.
std::mutex &post_mutex()
{
	// The mutex is made on the first call, so it exists however early another thread posts.
	static std::mutex mutex;
	return mutex;
}

// A cut inside a character would leave bytes that are not UTF-8, and the page's message
// would then lose the whole text: the cut backs off to the start of that character.
void copy_cut(char *out, size_t size, const char *text)
{
	// Leaves room for the terminator, so size must be at least 1. For a 64-byte field holding 62
	// ASCII bytes and then a three-byte character, length starts at 63, text[63] is a continuation
	// byte, and the cut moves back to 62. A text that fits ends on its terminator and is not
	// shortened.
	size_t length = strnlen(text, size - 1);
	while (length > 0 && ((unsigned char)text[length] & 0xC0) == 0x80)
		length--;
	memcpy(out, text, length);
	out[length] = '\0';
}

} // namespace

UiState &ui_state()
{
	// One instance for the whole process. Only hwnd and window_alive are atomic, and ui_on_hit and
	// ui_post_json_async, which serve other threads, touch nothing else in it.
	static UiState state;
	return state;
}

UiOptions ui_parse_options(int argc, char **argv)
{
	UiOptions options;
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (!arg)
			continue;
		if (strcmp(arg, "--webdev") == 0) {
			options.webdev = true;
		} else if (strncmp(arg, "--cdp", 5) == 0 && (arg[5] == '\0' || arg[5] == '=')) {
			// The test of the character after the prefix keeps a longer word such as "--cdpx" from
			// matching.
			options.cdp = true;
			options.cdp_port = ui_default_cdp_port;
			if (arg[5] == '=') {
				// A port that is not a number reads as 0. That, or one outside 1024 to 65535,
				// leaves the default in place: "--cdp=80" still turns the option on, with port
				// 9222.
				const int port = atoi(arg + 6);
				if (port >= 1024 && port <= 65535)
					options.cdp_port = port;
			}
		}
	}
	return options;
}

void hit_event_fill(HitEvent &event, const char *word, const char *action, double dur_ms)
{
	memset(&event, 0, sizeof(event));
	copy_cut(event.word, sizeof(event.word), word ? word : "");
	// A missing action becomes "mute", so handle_hit counts such a hit in the live totals.
	copy_cut(event.action, sizeof(event.action), action ? action : "mute");
	event.dur_ms = dur_ms;
}

LRESULT ui_hit_test(const RECT &window, int border_width, int border_height, POINT point, bool maximised)
{
	// A maximised window has no bands to resize by, so its edges belong to the page.
	if (maximised)
		return HTCLIENT;
	const bool top = point.y < window.top + border_height;
	// The bottom and right of a RECT lie just outside the window, hence >= here and < above. For a
	// window from 0 to 1280 with a border of 8, x 0 to 7 is left and 1272 to 1279 is right.
	const bool bottom = point.y >= window.bottom - border_height;
	const bool left = point.x < window.left + border_width;
	const bool right = point.x >= window.right - border_width;
	// Corners come before edges, because a corner point also satisfies both single-edge tests.
	if (top && left)
		return HTTOPLEFT;
	if (top && right)
		return HTTOPRIGHT;
	if (bottom && left)
		return HTBOTTOMLEFT;
	if (bottom && right)
		return HTBOTTOMRIGHT;
	if (top)
		return HTTOP;
	if (bottom)
		return HTBOTTOM;
	if (left)
		return HTLEFT;
	if (right)
		return HTRIGHT;
	return HTCLIENT;
}

void ui_format_tray_tip(const ControllerStatus &status, double elapsed_seconds, int32_t hits, float mute_sec,
			wchar_t (&tip)[128])
{
	if (status.running) {
		// The fraction is dropped and minutes do not roll over into hours: 3725.9 seconds show as
		// 62:05.
		const long long s = (long long)elapsed_seconds;
		_snwprintf(tip, 128, L"TessaribonSorvel\n\u25cf \u76f4\u64ad\u4e2d %02lld:%02lld \u00b7 \u547d\u4e2d %d \u00b7 \u6d88\u97f3 %.1fs",
			   s / 60, s % 60, hits, (double)mute_sec);
	} else if (status.starting) {
		_snwprintf(tip, 128, L"TessaribonSorvel\n\u7ba1\u7ebf\u542f\u52a8\u4e2d\u2026");
	} else {
		_snwprintf(tip, 128, L"TessaribonSorvel\n\u672a\u5f00\u64ad");
	}
	// _snwprintf writes no terminator when the text fills the buffer.
	tip[127] = L'\0';
}

double ui_elapsed_seconds()
{
	LARGE_INTEGER now, frequency;
	QueryPerformanceCounter(&now);
	QueryPerformanceFrequency(&frequency);
	return (double)(now.QuadPart - ui_state().live_start.QuadPart) / (double)frequency.QuadPart;
}

void set_autostart(bool enabled)
{
	HKEY key = nullptr;
	if (RegOpenKeyExW(HKEY_CURRENT_USER, autostart_key, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
		return;
	if (enabled) {
		wchar_t path[MAX_PATH + 1];
		const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
		// A path that does not fit is returned cut, with length equal to MAX_PATH. In that case
		// the existing entry is left as it is.
		if (length > 0 && length < MAX_PATH) {
			// The quotes keep a path with spaces together as one program name.
			const std::wstring quoted = L"\"" + std::wstring(path, length) + L"\"";
			// The registry wants the size in bytes with the terminator: a 10-character path
			// becomes 12 with its quotes, so (12 + 1) * 2 = 26.
			RegSetValueExW(key, autostart_value, 0, REG_SZ, (const BYTE *)quoted.c_str(),
				       (DWORD)((quoted.size() + 1) * sizeof(wchar_t)));
		}
	} else {
		RegDeleteValueW(key, autostart_value);
	}
	// Done whether autostart is on or off, so an entry under the old name never stays beside the
	// current one.
	RegDeleteValueW(key, autostart_old_value);
	RegCloseKey(key);
}

void ui_activate_window()
{
	UiState &ui = ui_state();
	// Set before anything is shown, because run_message_loop applies this flag after each batch of
	// messages and would otherwise hide the window again.
	ui.ui_visible = true;
	HWND hwnd = ui.hwnd.load();
	if (!hwnd)
		return;
	// SW_SHOW would leave a minimised window minimised.
	ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
	SetForegroundWindow(hwnd);
}

void ui_on_hit(const char *word, const char *action, double dur_ms, uint64_t)
{
	UiState &ui = ui_state();
	// Held across both the check and the post. close_posting clears window_alive under the same
	// mutex, so a record is either queued before the drain or not posted at all.
	std::lock_guard<std::mutex> lock(post_mutex());
	HWND hwnd = ui.hwnd.load();
	if (!hwnd || !ui.window_alive.load())
		return;
	auto *event = (HitEvent *)calloc(1, sizeof(HitEvent));
	if (!event)
		return;
	hit_event_fill(*event, word, action, dur_ms);
	// A successful post hands the record to the message: ui_wnd_proc frees it after use, or
	// close_posting if it is never dispatched. After a failed post it is still ours to free.
	if (!PostMessageW(hwnd, WM_APP_HIT, 0, (LPARAM)event))
		free(event);
}

void ui_post_json_async(const std::string &json)
{
	if (json.empty())
		return;
	UiState &ui = ui_state();
	std::lock_guard<std::mutex> lock(post_mutex());
	HWND hwnd = ui.hwnd.load();
	if (!hwnd || !ui.window_alive.load())
		return;
	char *text = strdup(json.c_str());
	if (!text)
		return;
	if (!PostMessageW(hwnd, WM_APP_POST_JSON, 0, (LPARAM)text))
		free(text);
}

void ui_update_tray_tip()
{
	UiState &ui = ui_state();
	// Only the fifth call does the work, which at a 200 ms timer means about once a second.
	if (++ui.tray_tick < 5)
		return;
	ui.tray_tick = 0;
	wchar_t tip[128];
	ui_format_tray_tip(status_snapshot(), ui_elapsed_seconds(), ui.live_hits, ui.live_mute_sec, tip);
	wcsncpy(ui.tray_icon.szTip, tip, ARRAYSIZE(ui.tray_icon.szTip) - 1);
	ui.tray_icon.szTip[ARRAYSIZE(ui.tray_icon.szTip) - 1] = L'\0';
	// Windows finds the icon by the hWnd and uID that add_tray_icon left in this record, and its
	// NIF_TIP flag makes the new text count.
	Shell_NotifyIconW(NIM_MODIFY, &ui.tray_icon);
}

void ui_window_op(const char *op)
{
	HWND hwnd = ui_state().hwnd.load();
	if (!hwnd || !op)
		return;
	if (strcmp(op, "min") == 0) {
		ShowWindow(hwnd, SW_MINIMIZE);
	} else if (strcmp(op, "max") == 0) {
		ShowWindow(hwnd, IsZoomed(hwnd) ? SW_RESTORE : SW_MAXIMIZE);
	} else if (strcmp(op, "close") == 0) {
		// ui_wnd_proc answers WM_CLOSE by minimising, so this does not end the program.
		PostMessageW(hwnd, WM_CLOSE, 0, 0);
	} else if (strcmp(op, "drag") == 0) {
		// The system's move loop lasts until the button comes up: entered with no button
		// down it would hold this thread, and with it "hide" and "exit", until a click.
		const int button = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
		// GetAsyncKeyState reports the physical buttons, so the swapped-button setting has to be
		// taken into account; the high bit means down now.
		if (!(GetAsyncKeyState(button) & 0x8000)) {
			blog(LOG_DEBUG, "[ui] window drag ignored: no mouse button down");
			return;
		}
		// Releasing the capture lets the system's move loop take the mouse. The simulated caption
		// press then drags a window that has no caption of its own, and the call returns when the
		// move is over.
		ReleaseCapture();
		SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTCAPTION, 0);
	}
}

namespace {

void add_tray_icon(HWND hwnd)
{
	// The record stays in the shared state because the tooltip updates and the removal at shutdown
	// use it again.
	NOTIFYICONDATAW &icon = ui_state().tray_icon;
	memset(&icon, 0, sizeof(icon));
	icon.cbSize = sizeof(icon);
	icon.hWnd = hwnd;
	icon.uID = ui_tray_icon_id;
	icon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
	icon.uCallbackMessage = WM_APP_TRAY;
	icon.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(ui_icon_resource));
	wcsncpy(icon.szTip, window_title, ARRAYSIZE(icon.szTip) - 1);
	Shell_NotifyIconW(NIM_ADD, &icon);
}

void show_tray_menu(HWND hwnd)
{
	POINT cursor{};
	GetCursorPos(&cursor);
	HMENU menu = CreatePopupMenu();
	if (!menu)
		return;
	AppendMenuW(menu, MF_STRING, 1, L"\u663e\u793a\u4e3b\u754c\u9762");
	AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
	AppendMenuW(menu, MF_STRING, 2, L"\u9000\u51fa");
	// Without the foreground window, the menu would not close when the user clicks elsewhere; the
	// WM_NULL posted afterwards belongs to the same known workaround.
	SetForegroundWindow(hwnd);
	// TPM_RETURNCMD makes the call return the chosen item's id instead of sending WM_COMMAND, and
	// 0 when the menu is dismissed.
	const int item = (int)TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, cursor.x, cursor.y, 0, hwnd, nullptr);
	PostMessageW(hwnd, WM_NULL, 0, 0);
	DestroyMenu(menu);
	if (item == 1)
		ui_activate_window();
	else if (item == 2)
		ui_state().ui_running = false;
}

LRESULT hit_test(HWND hwnd, LPARAM lparam)
{
	RECT window{};
	GetWindowRect(hwnd, &window);
	const UINT dpi = GetDpiForWindow(hwnd);
	const int padded = GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
	// The casts keep the sign, since a monitor left of or above the primary one has negative
	// coordinates: 0xFFF6 is -10, not 65526.
	const POINT point{(short)LOWORD(lparam), (short)HIWORD(lparam)};
	return ui_hit_test(window, padded + GetSystemMetricsForDpi(SM_CXFRAME, dpi),
			   padded + GetSystemMetricsForDpi(SM_CYFRAME, dpi), point, IsZoomed(hwnd) != FALSE);
}

void handle_hit(HitEvent *event)
{
	UiState &ui = ui_state();
	// Other actions are still reported to the page but do not enter the totals. A mute of 1500 ms
	// adds 1.5 seconds.
	if (strcmp(event->action, "mute") == 0) {
		ui.live_hits++;
		ui.live_mute_sec += (float)(event->dur_ms / 1000.0);
	}
	kiv_data_t *hit = kiv_data_create();
	kiv_data_set_string(hit, "type", "hit");
	kiv_data_set_string(hit, "word", event->word);
	kiv_data_set_string(hit, "action", event->action);
	kiv_data_set_double(hit, "durMs", event->dur_ms);
	kiv_data_set_int(hit, "ts", (long long)ui_elapsed_seconds());
	ui_post_data(hit);
	kiv_data_release(hit);
}

// Without a browser runtime the window would stay blank; say why in it.
void paint_runtime_missing(HWND hwnd)
{
	PAINTSTRUCT paint;
	// BeginPaint also marks the area as painted; without it WM_PAINT would keep coming.
	HDC dc = BeginPaint(hwnd, &paint);
	RECT client{};
	GetClientRect(hwnd, &client);
	FillRect(dc, &client, (HBRUSH)GetStockObject(WHITE_BRUSH));
	SetBkMode(dc, TRANSPARENT);
	DrawTextW(dc, L"The WebView2 runtime is not installed; install it to use this window (see app.log).", -1,
		  &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
	EndPaint(hwnd, &paint);
}

LRESULT CALLBACK ui_wnd_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
	UiState &ui = ui_state();
	switch (message) {
	case WM_DESTROY:
		// If the window is destroyed while the loop runs, the resulting WM_QUIT ends the loop.
		PostQuitMessage(0);
		return 0;
	case WM_SIZE:
		ui_resize_webview();
		return 0;
	case WM_CLOSE:
		ShowWindow(hwnd, SW_MINIMIZE);
		return 0;
	case WM_NCCALCSIZE:
		// Returning 0 here makes the client area cover the whole window, which removes the caption
		// and frame. The resize borders go with them, so WM_NCHITTEST has to supply them through
		// hit_test.
		if (wparam)
			return 0;
		break;
	case WM_NCHITTEST:
		return hit_test(hwnd, lparam);
	case WM_PAINT:
		if (ui.runtime_missing) {
			paint_runtime_missing(hwnd);
			return 0;
		}
		break;
	case WM_TIMER:
		if (wparam == ui_timer_id) {
			// The tooltip is refreshed only while there is no page or the window is hidden.
			if (ui.webview && ui.ui_visible)
				ui_push_state();
			else
				ui_update_tray_tip();
		}
		return 0;
	case WM_APP_TRAY:
		if (lparam == WM_LBUTTONDBLCLK) {
			// A minimised window still has ui_visible set, so both are needed to tell whether it
			// is on screen.
			if (ui.ui_visible && !IsIconic(hwnd))
				ShowWindow(hwnd, SW_MINIMIZE);
			else
				ui_activate_window();
		} else if (lparam == WM_RBUTTONUP) {
			show_tray_menu(hwnd);
		}
		return 0;
	case WM_APP_HIT:
		if (lparam) {
			handle_hit((HitEvent *)lparam);
			free((void *)lparam);
		}
		return 0;
	case WM_APP_VCAM_REPAIRED: {
		kiv_data_t *repaired = kiv_data_create();
		kiv_data_set_string(repaired, "type", "vcamRepaired");
		kiv_data_set_bool(repaired, "ok", wparam == 0);
		kiv_data_set_int(repaired, "result", (long long)wparam);
		ui_post_data(repaired);
		kiv_data_release(repaired);
		// Pushed at once, so the page need not wait for the next timer tick.
		ui_push_state();
		return 0;
	}
	case WM_APP_POST_JSON:
		if (lparam) {
			ui_post_json((const char *)lparam);
			free((void *)lparam);
		}
		return 0;
	case WM_APP_ACTIVATE:
		ui_activate_window();
		return 0;
	default:
		break;
	}
	return DefWindowProcW(hwnd, message, wparam, lparam);
}

void run_message_loop()
{
	UiState &ui = ui_state();
	HWND hwnd = ui.hwnd.load();
	while (ui.ui_running) {
		MSG msg;
		while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
			if (msg.message == WM_QUIT) {
				ui.ui_running = false;
				break;
			}
			TranslateMessage(&msg);
			DispatchMessageW(&msg);
			// A handler, such as the tray menu's exit item, may have cleared the flag. Messages
			// left in the queue are not dispatched; close_posting frees the records among them.
			if (!ui.ui_running)
				break;
		}
		if (!ui.ui_running)
			break;
		ShowWindow(hwnd, ui.ui_visible ? SW_SHOW : SW_HIDE);
		WaitMessage();
	}
}

// Ends the other threads' posting and frees the records still queued for the window.
void close_posting(HWND hwnd)
{
	{
		// Once the lock is obtained, any post in progress has finished and its record is in the
		// queue for the drain below.
		std::lock_guard<std::mutex> lock(post_mutex());
		ui_state().window_alive.store(false);
	}
	MSG msg;
	while (PeekMessageW(&msg, hwnd, WM_APP_HIT, WM_APP_POST_JSON, PM_REMOVE)) {
		// The range also covers WM_APP_VCAM_REPAIRED, which carries a code and owns no memory, and
		// PeekMessage returns WM_QUIT whatever the filter. Only these two messages hold a pointer.
		if (msg.message == WM_APP_HIT || msg.message == WM_APP_POST_JSON)
			free((void *)msg.lParam);
	}
}

} // namespace

bool ui_pipeline_busy()
{
	// One snapshot serves both flags, so they belong to the same moment.
	const ControllerStatus status = status_snapshot();
	return status.running || status.starting;
}

void ui_close_posting(HWND hwnd)
{
	close_posting(hwnd);
}

WNDPROC ui_window_procedure()
{
	return ui_wnd_proc;
}

int ui_main(int argc, char **argv)
{
	UiState &ui = ui_state();
	ui.options = ui_parse_options(argc, argv);

	// Must come before the first window is created to take effect on it.
	SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
	const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

	HINSTANCE instance = GetModuleHandleW(nullptr);
	WNDCLASSEXW wc{};
	wc.cbSize = sizeof(wc);
	wc.style = CS_CLASSDC;
	wc.lpfnWndProc = ui_wnd_proc;
	wc.hInstance = instance;
	wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(ui_icon_resource));
	wc.hIconSm = wc.hIcon;
	wc.lpszClassName = sorvel_window_class;
	RegisterClassExW(&wc);
	// Created without WS_VISIBLE, so nothing appears before the "startMin" setting has been read.
	HWND hwnd = CreateWindowExW(0, sorvel_window_class, window_title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
				    CW_USEDEFAULT, 1280, 780, nullptr, nullptr, instance, nullptr);
	if (!hwnd) {
		blog(LOG_ERROR, "[ui] cannot create the main window (error %lu)", GetLastError());
		UnregisterClassW(sorvel_window_class, instance);
		if (SUCCEEDED(com))
			CoUninitialize();
		return 1;
	}
	ui.hwnd.store(hwnd);
	// From here other threads may post, so this precedes the listeners and workers that do.
	ui.window_alive.store(true);

	account_set_busy_predicate(ui_pipeline_busy);
	account_set_listener(ui_on_account_changed, nullptr);
	wordsync_set_listener(ui_on_wordsync_push, nullptr);
	wordsync_start_poller();

	if (account_snapshot().logged_in)
		ui_start_startup_worker();

	// Makes Windows send WM_NCCALCSIZE again, so the frame is gone before the window is first
	// shown.
	SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
		     SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
	const DWORD corner = ui_dwmwcp_round;
	DwmSetWindowAttribute(hwnd, DWMWA_WINDOW_CORNER_PREFERENCE, &corner, sizeof(corner));

	QueryPerformanceCounter(&ui.live_start);

	if (kiv_data_t *settings = settings_load()) {
		// Rewritten at each start, so the entry follows the program when its folder has moved.
		set_autostart(kiv_data_get_bool(settings, "autostart"));
		if (kiv_data_get_bool(settings, "startMin"))
			ui.ui_visible = false;
		kiv_data_release(settings);
	}

	browser_host_start();

	if (ui.ui_visible) {
		ShowWindow(hwnd, SW_SHOW);
		// The first ShowWindow call of a process can follow the launcher's start-up setting
		// instead of its argument, which may leave the window minimised.
		if (IsIconic(hwnd))
			ShowWindow(hwnd, SW_RESTORE);
		UpdateWindow(hwnd);
	}

	add_tray_icon(hwnd);
	set_hit_listener(ui_on_hit, 0);
	std::thread warmup = ui_start_warmup_worker();

	run_message_loop();

	// Posting ends before anything is taken down. Workers and listeners still running from here on
	// find window_alive false and drop their records.
	ui_close_posting(hwnd);
	KillTimer(hwnd, ui_timer_id);
	ShowWindow(hwnd, SW_HIDE);
	Shell_NotifyIconW(NIM_DELETE, &ui.tray_icon);

	wordsync_stop_poller();
	wordsync_set_listener(nullptr, nullptr);
	account_set_listener(nullptr, nullptr);
	account_set_busy_predicate(nullptr);

	// engine_start must have returned before the engine is shut down, which is why this one worker
	// is not detached.
	if (warmup.joinable())
		warmup.join();
	engine_shutdown();
	set_hit_listener(nullptr, 0);

	// The browser's COM objects have to be released while COM is still initialised on this thread.
	browser_host_release();

	if (SUCCEEDED(com))
		CoUninitialize();
	// Runs WM_DESTROY inside the call, so the window procedure still needs the shared state here.
	DestroyWindow(hwnd);
	ui.hwnd.store(nullptr);
	// Records posted by the last DispatchMessage calls of the destroyed window.
	ui_close_posting(nullptr);
	UnregisterClassW(sorvel_window_class, instance);
	browser_host_release_options();
	return 0;
}
