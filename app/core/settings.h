#pragma once
// settings.json: the program's settings document, the page's "settings" reply and the
// merge-and-save of the page's settings.

#include <functional>
#include <optional>
#include <string>

#include "app-paths.h"
#include "objects/kiv-data.h"

// The settings as the pipeline start uses them: every value checked against its limits.
// A missing key gives its default quietly; a value of the wrong type or out of range
// gives its default with a warning naming the key.
struct AppSettings {
	std::string mic_id = "default"; // "default" when empty
	std::string cam_id;             // empty: the first camera
	std::string cable_id;
	std::string cable_name;
	std::string cam_res; // "camRes" as stored, for the log line of a size that cannot be used
	int cam_width = 0; // 0 x 0: the camera's native size (empty or bad "camRes")
	int cam_height = 0;
	int delay_ms = 5000;      // 0..10000
	bool beep_silence = false; // "beepMode" exactly "silence"; otherwise a tone
	double tone_hz = 1000.0;  // 20..5000
	double tone_db = -6.0;    // -60..0
	bool autostart = false;
	bool start_min = false;
	bool onboarded = false; // true when the file lacks the key, false without a file
};

AppSettings settings_read();

// The parts of the "settings" reply that belong to the engine and the pipeline
// controller; empty ones are left out (the engine not started: "devices" stays {}).
struct SettingsReplyHooks {
	// Receives the delay the reply shows (the controller keeps it in its status).
	std::function<void(int delay_ms)> store_delay;
	// Fills the reply's "devices" object; may change the reply's "micId" and "camId".
	std::function<void(kiv_data_t *reply, kiv_data_t *devices)> fill_devices;
};

// The "settings" reply as a new data object (the caller releases it).
kiv_data_t *settings_load(const SettingsReplyHooks &hooks = {});

// The web client's rule for a base URL: why it would refuse to send there, empty when it
// would not (the account library's api_base_url_refusal).
using BaseUrlRule = std::function<std::string(const std::string &base_url)>;

// A value of the page's settings that is not stored.
struct SettingsRefusal {
	std::string key;    // the member, such as "delayMs"
	std::string reason; // what it has to be, for the page and the log
};

// The first known key of the page's settings whose value cannot be stored: a value of the
// wrong type, a number outside the range the pipeline takes, or an "apiBaseUrl" the web
// client would refuse. Empty when every value can be stored.
std::optional<SettingsRefusal> settings_check(kiv_data_t *page, const BaseUrlRule &url_rule);

// Merges the page's settings into settings.json and saves it atomically; true when the
// file was written. A page that settings_check refuses writes nothing: false, with the
// refusal in *refusal when given. A settings.json that does not parse is first kept beside
// it.
bool settings_save(kiv_data_t *page, const BaseUrlRule &url_rule, SettingsRefusal *refusal = nullptr);

// The program's version text from its own version resource, "?" when there is none.
std::string app_version();
// "%u.%u.%u.%u" from the four 16-bit parts of the two product-version words, without the
// fourth part when it is 0.
std::string format_version(unsigned long most_significant, unsigned long least_significant);

// The web service used when settings.json names none.
extern const char *const default_api_base_url;
