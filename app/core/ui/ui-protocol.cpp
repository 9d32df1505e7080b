// The page's message channel: the four posting routines, the "state" push and the
// dispatcher of the page's commands.
#include "ui.h"

#include <shellapi.h>

#include <cstring>
#include <vector>

#include "account-session.h"
#include "api-client.h"
#include "controller.h"
#include "controller-status.h"
#include "diagnostics.h"
#include "sessions.h"
#include "settings.h"
#include "syncprobe.h"
#include "ui-workers.h"
#include "wide-text.h"
#include "word-list.h"
#include "wordsync-industries.h"
#include "wordsync-model.h"
#include "wordsync-run.h"
#include "foundation/base.h"
#include "media/vmic.h"
#include "objects/kiv-data.h"
#include "webview2-interfaces.h"

namespace {

// Turns the page's JSON commands into calls on the rest of the program and sends typed JSON
// replies back. ui_dispatch parses the text and hands the object to dispatch, which answers quick
// commands at once and gives slow ones to workers. A reply usually starts in message() and goes
// through post_and_release, ui_post_data and ui_post_json to the view. UiState holds the view, the
// live counters and the flags that commands change. Data objects are reference counted: whoever
// gets one from message() or a similar function must release it once.
kiv_data_t *message(const char *type)
{
	kiv_data_t *data = kiv_data_create();
	kiv_data_set_string(data, "type", type);
	return data;
}

// Takes over the caller's reference, so data must not be used afterwards. The release happens even
// when there is no view and nothing was posted.
void post_and_release(kiv_data_t *data)
{
	ui_post_data(data);
	kiv_data_release(data);
}

void reply_ok(const char *type, bool ok)
{
	kiv_data_t *reply = message(type);
	kiv_data_set_bool(reply, "ok", ok);
	post_and_release(reply);
}

void shell_open(const std::string &target)
{
	const std::wstring wide = utf8_to_wide(target);
	if (!wide.empty())
		ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

std::string asr_status()
{
	char text[256];
	asr_status_text(text, sizeof(text));
	return text;
}

// The caller owns the result. Both getWords and a custom word save answer with it, so the page
// gets the same form from either.
kiv_data_t *words_reply()
{
	kiv_data_t *words = words_load(asr_status());
	wordsync_words_reply_merge(words);
	return words;
}

void start_pipeline()
{
	if (account_snapshot().logged_in)
		request_sync("start-pipeline", false);
	UiState &ui = ui_state();
	// The counters and the clock are reset before the start, so the new run begins at zero
	// whatever happens during the call. A start that fails has reset them as well.
	ui.live_hits = 0;
	ui.live_mute_sec = 0.0f;
	ui.live_danger = 0;
	QueryPerformanceCounter(&ui.live_start);
	reply_ok("pipelineStarted", pipeline_start());
}

// A refused value leaves everything as it was: the file, the autostart value and the
// running tone. The reply names the value.
void save_settings(kiv_data_t *command)
{
	SettingsRefusal refusal;
	const bool ok = settings_save(command, api_base_url_refusal, &refusal);
	// The key, not ok, marks a refusal. With an empty key and ok false, the autostart value and
	// the tone below are still applied and the reply carries the false.
	if (!refusal.key.empty()) {
		kiv_data_t *reply = message("settingsSaved");
		kiv_data_set_bool(reply, "ok", false);
		kiv_data_set_string(reply, "key", refusal.key.c_str());
		kiv_data_set_string(reply, "message", ("设置未保存：“" + refusal.key + "”" + refusal.reason).c_str());
		post_and_release(reply);
		return;
	}
	// Only a command that carries the value may change it; a save of other settings leaves the
	// registry entry alone.
	if (kiv_data_has_user_value(command, "autostart"))
		set_autostart(kiv_data_get_bool(command, "autostart"));
	update_live_tone(command);
	reply_ok("settingsSaved", ok);
}

void save_words(kiv_data_t *command)
{
	kiv_data_array_t *custom = kiv_data_get_array(command, "customWords");
	// There are two forms of the command: without a customWords array the whole object goes to
	// words_save and gets a plain ok reply. With one, only the words are saved and the fresh list
	// follows.
	if (!custom) {
		reply_ok("wordsSaved", words_save(command));
		return;
	}
	std::vector<std::string> words;
	const size_t count = kiv_data_array_count(custom);
	for (size_t i = 0; i < count; i++) {
		kiv_data_t *item = kiv_data_array_item(custom, i);
		if (!item)
			continue;
		const char *word = kiv_data_get_string(item, "word");
		// The word is copied into the vector before its item is released, so it does not depend on
		// the item's lifetime.
		if (word && *word)
			words.emplace_back(word);
		kiv_data_release(item);
	}
	kiv_data_array_release(custom);

	std::string text;
	const bool ok = save_custom_words(words, text);
	kiv_data_t *reply = message("wordsSaved");
	kiv_data_set_bool(reply, "ok", ok);
	kiv_data_set_string(reply, "message", text.c_str());
	// Counts the non-empty words received, repeats included, even when the save failed.
	kiv_data_set_int(reply, "customCount", (long long)words.size());
	post_and_release(reply);
	// Sent after wordsSaved and also after a failure, so the page shows what is stored rather than
	// what was typed.
	post_and_release(words_reply());
}

void sync_pulse(kiv_data_t *command)
{
	uint64_t start_ns = 0, end_ns = 0;
	const int id = syncprobe_pulse((int32_t)kiv_data_get_int(command, "durMs"), &start_ns, &end_ns);
	kiv_data_t *reply = message("syncPulsed");
	kiv_data_set_bool(reply, "ok", id > 0);
	kiv_data_set_int(reply, "id", id);
	kiv_data_set_int(reply, "startNs", (long long)start_ns);
	kiv_data_set_int(reply, "endNs", (long long)end_ns);
	post_and_release(reply);
}

void get_account()
{
	// The type is added to the account object itself, so its fields lie at the top level;
	// logoutResult nests the same object under "account".
	kiv_data_t *reply = account_info_to_json(account_snapshot());
	kiv_data_set_string(reply, "type", "account");
	post_and_release(reply);
}

void logout()
{
	// An allowed logout posts nothing here and is left to the worker. Only the refusal is answered
	// at once.
	if (account_can_logout()) {
		ui_start_logout_worker();
		return;
	}
	kiv_data_t *reply = message("logoutResult");
	kiv_data_set_bool(reply, "ok", false);
	kiv_data_set_int(reply, "code", 40004);
	kiv_data_set_string(reply, "message", "\u76f4\u64ad\u4e2d\u8bf7\u5148\u4e0b\u64ad\u518d\u9000\u51fa\u767b\u5f55");
	kiv_data_t *account = account_info_to_json(account_snapshot());
	kiv_data_set_obj(reply, "account", account);
	kiv_data_release(account);
	post_and_release(reply);
}

bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

// Matches names exactly, so "Ping" is unknown; an unknown name does nothing and is still logged by
// ui_dispatch. This runs on the caller's thread, so a new slow command belongs in a worker.
void dispatch(const std::string &cmd, kiv_data_t *command)
{
	if (cmd == "ping") {
		post_and_release(message("pong"));
	} else if (cmd == "getStatus") {
		ui_push_state();
	} else if (cmd == "getSettings") {
		post_and_release(settings_load());
	} else if (cmd == "saveSettings") {
		save_settings(command);
	} else if (cmd == "restartPipeline") {
		reply_ok("pipelineRestarted", pipeline_restart());
	} else if (cmd == "startPipeline") {
		start_pipeline();
	} else if (cmd == "stopPipeline") {
		pipeline_stop();
		// Reset only after pipeline_stop has returned, so that the reset comes after any status
		// changes made during the stop.
		status_reset();
		reply_ok("pipelineStopped", true);
	} else if (cmd == "getWords") {
		post_and_release(words_reply());
	} else if (cmd == "getWordSources") {
		// The page gets the sources known now; the refresh starts afterwards and does not delay
		// this reply.
		kiv_data_t *sources = wordsync_sources_json();
		post_and_release(sources);
		wordsync_refresh_industries_async();
	} else if (cmd == "selectIndustries") {
		ui_start_select_industries_worker(split_industry_codes(kiv_data_get_string(command, "codes")));
	} else if (cmd == "syncWords") {
		request_sync("manual", true);
	} else if (cmd == "getSessions") {
		post_and_release(sessions_list_json());
	} else if (cmd == "getSession") {
		const char *id = kiv_data_get_string(command, "id");
		post_and_release(session_detail_json(id ? id : ""));
	} else if (cmd == "diagnose") {
		ui_start_diagnostics_worker();
	} else if (cmd == "syncPulse") {
		sync_pulse(command);
	} else if (cmd == "openDiagnostics") {
		shell_open(diagnostics_dir());
	} else if (cmd == "openUrl") {
		const char *url = kiv_data_get_string(command, "url");
		// ShellExecuteW would also open files and start programs, so only texts that begin with a
		// web scheme pass. The comparison is case-sensitive, and 8 and 7 are the lengths of the
		// two prefixes.
		if (url && (strncmp(url, "https://", 8) == 0 || strncmp(url, "http://", 7) == 0))
			shell_open(url);
	} else if (cmd == "saveWords") {
		save_words(command);
	} else if (cmd == "vcamRepair") {
		ui_start_vcam_repair_worker();
	} else if (cmd == "getAccount") {
		get_account();
	} else if (cmd == "sendSmsCode") {
		const char *phone = kiv_data_get_string(command, "phone");
		ui_start_sms_code_worker(phone ? phone : "");
	} else if (cmd == "login") {
		const char *phone = kiv_data_get_string(command, "phone");
		const char *code = kiv_data_get_string(command, "code");
		ui_start_login_worker(phone ? phone : "", code ? code : "");
	} else if (cmd == "logout") {
		logout();
	} else if (cmd == "jsLog" || cmd == "jsError") {
		// The page's text is data: only ever the argument of the format.
		const char *text = kiv_data_get_string(command, "msg");
		blog(cmd == "jsLog" ? LOG_INFO : LOG_ERROR, "[ui] js: %s", text ? text : "");
	} else if (cmd == "exit") {
		// Only the flag changes here, as with "hide" below; acting on it is left to the code that
		// reads it.
		ui_state().ui_running = false;
	} else if (cmd == "hide") {
		ui_state().ui_visible = false;
	} else if (cmd == "window") {
		ui_window_op(kiv_data_get_string(command, "op"));
	}
}

} // namespace

// Splits at commas, trims blanks and keeps the first of equal codes, in order: " game ,food,,game"
// gives "game", "food". Null counts as an empty text.
std::vector<std::string> split_industry_codes(const char *codes)
{
	std::vector<std::string> list;
	const std::string text = codes ? codes : "";
	size_t begin = 0;
	for (;;) {
		size_t end = text.find(',', begin);
		const bool last = end == std::string::npos;
		// The last piece has no comma after it and runs to the end of the text. After a trailing
		// comma, begin equals the size, so one empty piece is read and the loop ends.
		if (last)
			end = text.size();
		size_t first = begin, stop = end;
		// Each trim stops at the other end, so a piece of blanks alone shrinks to empty rather
		// than running into its neighbour.
		while (first < stop && is_blank(text[first]))
			first++;
		while (stop > first && is_blank(text[stop - 1]))
			stop--;
		std::string piece = text.substr(first, stop - first);
		// An empty piece counts as seen already, which keeps it out of the list.
		bool seen = piece.empty();
		for (const std::string &taken : list)
			seen = seen || taken == piece;
		if (!seen)
			list.push_back(std::move(piece));
		if (last)
			break;
		begin = end + 1;
	}
	return list;
}

void ui_post_json(const char *json)
{
	// Calls the view directly, so it belongs on the thread that owns the view; other threads go
	// through ui_post_json_async.
	ICoreWebView2 *webview = ui_state().webview;
	if (!webview || !json)
		return;
	const std::wstring wide = utf8_to_wide(json);
	if (!wide.empty())
		webview->PostWebMessageAsJson(wide.c_str());
}

void ui_post_data(kiv_data_t *data)
{
	// Checked before the JSON is built, which spares that work when there is no view. The caller
	// keeps its reference.
	if (!ui_state().webview || !data)
		return;
	ui_post_json(kiv_data_get_json(data));
}

void ui_post_data_async(kiv_data_t *data)
{
	if (!data)
		return;
	const char *json = kiv_data_get_json(data);
	if (json && *json)
		ui_post_json_async(json);
}

kiv_data_t *ui_state_message()
{
	UiState &ui = ui_state();
	// One snapshot serves the whole message, so its status fields belong together. Building the
	// message has effects of its own, the session tick here and the level reset below, so call
	// this once per push. The caller releases the result.
	const ControllerStatus status = status_snapshot();
	session_mirror_tick();
	kiv_data_t *state = message("state");
	kiv_data_set_int(state, "elapsed", (long long)ui_elapsed_seconds());
	kiv_data_set_bool(state, "pipeline", status.running);
	kiv_data_set_bool(state, "starting", status.starting);
	kiv_data_set_bool(state, "engine", status.engine_ready);
	kiv_data_set_int(state, "hits", ui.live_hits);
	kiv_data_set_double(state, "muteSec", ui.live_mute_sec);
	kiv_data_set_int(state, "danger", ui.live_danger);
	kiv_data_set_int(state, "delayMs", status.delay_ms);
	kiv_data_set_string(state, "micWarning", status.mic_warning.c_str());
	// The cable's endpoint as the microphone's renderer finds it, and the audio it lost.
	struct kiv_vorn_vmic_stats mic = {};
	// The statistics are asked for only while running. Otherwise mic stays zeroed and the page
	// gets an empty micState and 0 lost milliseconds.
	const bool mic_rendered = status.running && kiv_vorn_vmic_get_stats("microphone", &mic);
	kiv_data_set_string(state, "micState", mic_rendered ? kiv_vorn_vmic_state_name(mic.state) : "");
	kiv_data_set_double(state, "micLostMs", mic.lost_ms);
	kiv_data_set_string(state, "vcamWarning", status.vcam_warning.c_str());
	kiv_data_set_bool(state, "crashRecovered", status.crashed_sessions);
	kiv_data_set_int(state, "outW", status.out_width);
	kiv_data_set_int(state, "outH", status.out_height);
	kiv_data_set_int(state, "outFps", status.out_fps);
	kiv_data_set_bool(state, "outNative", status.output_follows_camera);
	// The level is read-and-reset: only the running pipeline's meter may consume it.
	kiv_data_set_double(state, "level", status.running ? (double)kiv_vorn_vmic_get_level() : 0.0);
	// The array keeps the order of status.lights. Each item is released after it is pushed and the
	// array after it is set, which leaves the message as their holder.
	kiv_data_array_t *lights = kiv_data_array_create();
	for (int light : status.lights) {
		kiv_data_t *item = kiv_data_create();
		kiv_data_set_string(item, "s", light_name(light));
		kiv_data_array_push_back(lights, item);
		kiv_data_release(item);
	}
	kiv_data_set_array(state, "lights", lights);
	kiv_data_array_release(lights);
	return state;
}

void ui_push_state()
{
	// The tray tip is refreshed after each push, even without a view, so it keeps step with the
	// page.
	post_and_release(ui_state_message());
	ui_update_tray_tip();
}

void ui_dispatch(const wchar_t *json)
{
	if (!json)
		return;
	const std::string text = wide_to_utf8(json);
	if (text.empty())
		return;
	// Quietly: the text may carry a phone number and an SMS code.
	kiv_data_t *command = api_json_object(text);
	if (!command)
		return;
	// The name is copied because the logging below uses it after dispatch has worked on the
	// object.
	const char *name = kiv_data_get_string(command, "cmd");
	const std::string cmd = name ? name : "";
	dispatch(cmd, command);
	// Logged after the command has run, so a jsLog text stands before its own command line. Only
	// the name is written, never the arguments.
	blog(LOG_INFO, "[ui] cmd: %s", cmd.c_str());
	// Texts that dispatch read from the object, such as the phone and the code, must not be used
	// after this release.
	kiv_data_release(command);
}
