#pragma once
// The window mode of the program: the main window, its tray icon, the browser view that
// shows the UI page and the page's message channel. Everything here runs on the UI thread
// unless a function says otherwise.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "single-instance.h"

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2EnvironmentOptions;
struct kiv_data;
struct ControllerStatus;

constexpr UINT WM_APP_TRAY = WM_APP + 1;
constexpr UINT WM_APP_HIT = WM_APP + 2;
constexpr UINT WM_APP_VCAM_REPAIRED = WM_APP + 3;
constexpr UINT WM_APP_POST_JSON = WM_APP + 4;
static_assert(WM_APP_ACTIVATE == WM_APP + 5, "a second instance posts this to the window");

constexpr UINT_PTR ui_timer_id = 1;
constexpr UINT ui_timer_period_ms = 200;
constexpr UINT ui_tray_icon_id = 1;
constexpr int ui_icon_resource = 101;
constexpr int ui_default_cdp_port = 9222;

// One hit on its way from the recogniser thread to the window; owned by the message.
struct HitEvent {
	char word[64];
	char action[16];
	double dur_ms;
};

// The command line options of the window mode.
struct UiOptions {
	bool webdev = false;
	bool cdp = false;
	int cdp_port = ui_default_cdp_port;
};

struct UiState {
	std::atomic<HWND> hwnd{nullptr};
	bool ui_running = true;
	bool ui_visible = true;
	std::atomic<bool> window_alive{false};
	UiOptions options;
	ICoreWebView2Controller *controller = nullptr;
	ICoreWebView2 *webview = nullptr;
	ICoreWebView2EnvironmentOptions *env_options = nullptr;
	// Set when no browser runtime could be started: the client area explains why.
	bool runtime_missing = false;
	LARGE_INTEGER live_start{};
	int32_t live_hits = 0;
	float live_mute_sec = 0.0f;
	int32_t live_danger = 0;
	int tray_tick = 0;
	NOTIFYICONDATAW tray_icon{};
};

UiState &ui_state();

// Window mode to its end: 1 when the window cannot be created, else 0 after shutdown.
int ui_main(int argc, char **argv);

// Scans the arguments after the program name for "--webdev" and "--cdp[=port]".
UiOptions ui_parse_options(int argc, char **argv);

void set_autostart(bool enabled);
void ui_activate_window();
void ui_resize_webview();
void ui_on_hit(const char *word, const char *action, double dur_ms, uint64_t context);
void ui_update_tray_tip();
// The page's "window" command: "min", "max", "close" or "drag"; anything else does nothing.
void ui_window_op(const char *op);

// The main window's procedure.
WNDPROC ui_window_procedure();
// Clears window_alive so that other threads post nothing more, then frees the records
// still queued for the window (null: for any window of this thread).
void ui_close_posting(HWND hwnd);

// The account's busy predicate: true while the pipeline runs or starts.
bool ui_pipeline_busy();

// Fills a hit record: word cut to 63 bytes ("" when null), action cut to 15 ("mute" when null).
void hit_event_fill(HitEvent &event, const char *word, const char *action, double dur_ms);

// The borderless window's resize bands; border sizes in pixels.
LRESULT ui_hit_test(const RECT &window, int border_width, int border_height, POINT point, bool maximised);

// The tray tooltip for a status, into 128 UTF-16 units.
void ui_format_tray_tip(const ControllerStatus &status, double elapsed_seconds, int32_t hits, float mute_sec,
			wchar_t (&tip)[128]);

// Seconds since the live start mark.
double ui_elapsed_seconds();

// Page channel. UI thread: ui_post_data, ui_post_json, ui_push_state, ui_dispatch.
// Any thread: ui_post_data_async, ui_post_json_async.
void ui_post_data(struct kiv_data *data);
void ui_post_json(const char *json);
void ui_post_data_async(struct kiv_data *data);
void ui_post_json_async(const std::string &json);
void ui_push_state();
// The "state" message as a new data object (the caller releases it).
struct kiv_data *ui_state_message();
void ui_dispatch(const wchar_t *json);

// Browser host: starts the runtime's environment for the main window; false (logged, and
// the client area explains) when no runtime can be started.
bool browser_host_start();
// Releases the view, closes and releases the controller.
void browser_host_release();
// Releases the environment options object when one was made.
void browser_host_release_options();
// The origin ("scheme://host[:port]") of a page address; empty when it has none.
std::string page_origin(const std::wstring &uri);
// Whether a message from this page origin may drive the program.
bool page_origin_trusted(const std::string &origin, bool webdev);
// The mapped host's folder: "<program folder>\..\..\data\ui".
std::wstring ui_folder_path();
// The page's address for the mode.
std::wstring ui_page_address(bool webdev);
// The profile folder: "<LocalAppData>\Sorvel\WebView2".
std::wstring ui_user_data_folder();

#include <vector>
// "selectIndustries": pieces between commas, spaces and tabs trimmed, empty and repeated
// pieces dropped, in order of first appearance.
std::vector<std::string> split_industry_codes(const char *codes);
