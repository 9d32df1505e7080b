/*
 * Reads settings.json for the pipeline start and for the page, and merges the page's changes back
 * into it. Reads go through a SettingsDocument that lives for one call, so nothing is cached and a
 * saved value is seen by the next read. settings_read checks values against their limits and falls
 * back key by key; settings_load builds the page's reply and runs the caller's hooks.
 * settings_save first passes the page through settings_check, then copies aside a file that does
 * not parse, then merges and writes, so a refused page leaves the disk untouched.
 */
#include "settings.h"
#include "wide-text.h"

#include <windows.h>

#include <cmath>
#include <optional>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"

// The maker's service; settings.json's "apiBaseUrl" overrides it. The production address
// is supplied at release time; the reserved ".invalid" name can never reach a stranger's
// server in the meantime.
const char *const default_api_base_url = "https://api.sorvel.invalid";

namespace {

// The delay and tone defaults also stand as member initialisers in AppSettings, which
// settings_read returns when no file is loaded. Change both places together.
constexpr int default_delay_ms = 5000;
// The limit is also spelled out in the "0..10000" warning and in the refusal text of
// settings_check.
constexpr int max_delay_ms = 10000;
constexpr double default_tone_hz = 1000.0;
constexpr double default_tone_db = -6.0;
constexpr int max_camera_side = 16384;

// Both ends of the tone ranges are allowed. The refusal texts in settings_check repeat these
// numbers.
constexpr double min_tone_hz = 20.0;
constexpr double max_tone_hz = 5000.0;
constexpr double min_tone_db = -60.0;
constexpr double max_tone_db = 0.0;

// settings_check and settings_save both walk these lists, so a key added here is type-checked and
// stored. Page keys outside the lists, other than delayMs, toneHz and toneDb, are ignored.
constexpr const char *text_keys[] = {"micId", "camId", "cableId", "cableName", "camRes", "beepMode", "apiBaseUrl"};
constexpr const char *flag_keys[] = {"autostart", "startMin", "onboarded"};

// Callers make sure the key is there first. The item handle is released here, so only the type
// leaves the function.
kiv_data_type member_type(kiv_data_t *data, const char *key)
{
	kiv_data_item_t *item = kiv_data_item_byname(data, key);
	const kiv_data_type type = kiv_data_item_gettype(item);
	kiv_data_item_release(&item);
	return type;
}

// The value of a number member when it is whole: an integer, or a real without a fraction.
std::optional<long long> whole_number(kiv_data_t *data, const char *key)
{
	kiv_data_item_t *item = kiv_data_item_byname(data, key);
	const kiv_data_number_type type = kiv_data_item_numtype(item);
	kiv_data_item_release(&item);
	// Integers are returned without passing through a double, which cannot hold every 64-bit value
	// exactly.
	if (type == KIV_DATA_NUM_INT)
		return kiv_data_get_int(data, key);
	// The 9.0e15 bound lies below 2^53, where doubles still hold whole numbers exactly and the
	// cast cannot overflow. 5000.0 gives 5000; 2.5 fails the floor test, infinity fails the bound
	// and NaN fails both.
	const double real = kiv_data_get_double(data, key);
	if (std::floor(real) == real && std::fabs(real) < 9.0e15)
		return (long long)real;
	return std::nullopt;
}

// settings.json as loaded, with reads that tell a missing key from one of the wrong type.
class SettingsDocument {
public:
	// broken means that the file exists but gave no document. settings_save treats it apart from
	// missing, because there is content to keep before writing.
	enum class State { missing, broken, loaded };

	// report: log a warning for a broken file and for values of the wrong type.
	SettingsDocument(const std::string &path, bool report) : report_(report)
	{
		data_ = kiv_data_create_from_json_file(path.c_str());
		if (data_) {
			state_ = State::loaded;
		} else if (os_file_exists(path.c_str())) {
			state_ = State::broken;
			// settings_save and api_base_url pass false here, so settings_load, which calls
			// api_base_url, does not log the same broken file twice.
			if (report_)
				blog(LOG_WARNING, "[ctrl] settings: %s is not a valid JSON object; using defaults (file left as it is)",
				     path.c_str());
		}
	}
	~SettingsDocument() { kiv_data_release(data_); }
	// The destructor releases data_, so a copy would release the same reference a second time.
	SettingsDocument(const SettingsDocument &) = delete;
	SettingsDocument &operator=(const SettingsDocument &) = delete;

	State state() const { return state_; }
	// Borrowed: the pointer is good while this object lives, unless the caller takes its own
	// reference as settings_save does.
	kiv_data_t *data() const { return data_; }

	std::optional<std::string> text(const char *key) const
	{
		if (!present(key, KIV_DATA_STRING, "a text"))
			return std::nullopt;
		// The text is copied into the string before bfree, since the buffer belongs to this
		// function.
		char *copy = kiv_data_get_string_copy(data_, key);
		std::string value = copy ? copy : "";
		bfree(copy);
		return value;
	}

	// Integers, and reals without a fraction.
	std::optional<long long> integer(const char *key) const
	{
		if (!present(key, KIV_DATA_NUMBER, "a whole number"))
			return std::nullopt;
		// present() accepts any number, so a fraction such as 2.5 gets this far and needs its own
		// warning.
		const std::optional<long long> value = whole_number(data_, key);
		if (!value)
			complain(key, "a whole number");
		return value;
	}

	std::optional<double> real(const char *key) const
	{
		if (!present(key, KIV_DATA_NUMBER, "a number"))
			return std::nullopt;
		return kiv_data_get_double(data_, key);
	}

	std::optional<bool> flag(const char *key) const
	{
		if (!present(key, KIV_DATA_BOOLEAN, "true or false"))
			return std::nullopt;
		return kiv_data_get_bool(data_, key);
	}

	// Testing data_ first makes a missing or broken file look like one without keys, so the typed
	// reads return nothing and log nothing.
	bool has_key(const char *key) const { return data_ && kiv_data_has_user_value(data_, key); }

private:
	// A missing key is false without a word; a wrong type is false with a warning. The typed reads
	// rely on this before they fetch a value.
	bool present(const char *key, kiv_data_type type, const char *expected) const
	{
		if (!has_key(key))
			return false;
		if (member_type(data_, key) == type)
			return true;
		complain(key, expected);
		return false;
	}

	void complain(const char *key, const char *expected) const
	{
		if (report_)
			blog(LOG_WARNING, "[ctrl] settings: \"%s\" is not %s; using the default", key, expected);
	}

	// Null unless state_ is loaded.
	kiv_data_t *data_ = nullptr;
	State state_ = State::missing;
	bool report_;
};

void warn_out_of_range(const char *key, const std::string &value, const std::string &limits,
		       const std::string &used)
{
	blog(LOG_WARNING, "[ctrl] settings: \"%s\" %s is out of range %s; using %s", key, value.c_str(),
	     limits.c_str(), used.c_str());
}

std::string number_text(double value)
{
	// %g drops trailing zeros, so -6.0 is logged as "-6" and 1000.0 as "1000".
	char text[64];
	snprintf(text, sizeof(text), "%g", value);
	return text;
}

// A missing or mistyped value gives the fallback without the range warning. A toneHz of 8000 is
// logged as out of range 20..5000 and gives 1000. NaN fails both comparisons and falls back too.
double real_in_range(const SettingsDocument &doc, const char *key, double low, double high, double fallback)
{
	const std::optional<double> value = doc.real(key);
	if (!value)
		return fallback;
	if (*value >= low && *value <= high)
		return *value;
	warn_out_of_range(key, number_text(*value), number_text(low) + ".." + number_text(high),
			  number_text(fallback));
	return fallback;
}

// "1280x720" into its two sides; false for anything else.
bool parse_camera_size(const std::string &text, int *width, int *height)
{
	// Splits at the first small x: "1280x720" gives "1280" and "720". "x720" and "1280x" are
	// refused here, and "1280x720x3" fails in the digit loop on its second x.
	const size_t x = text.find('x');
	if (x == std::string::npos || x == 0 || x + 1 >= text.size())
		return false;
	long long sides[2] = {0, 0};
	const std::string parts[2] = {text.substr(0, x), text.substr(x + 1)};
	for (int i = 0; i < 2; i++) {
		for (char c : parts[i]) {
			if (c < '0' || c > '9')
				return false;
			// The limit is tested after each digit, so a long run of digits is refused before the
			// sum can overflow.
			sides[i] = sides[i] * 10 + (c - '0');
			if (sides[i] > max_camera_side)
				return false;
		}
		if (sides[i] == 0)
			return false;
	}
	*width = (int)sides[0];
	*height = (int)sides[1];
	// The outputs are written only on success, so a refused text leaves the caller's 0 x 0, the
	// native size, in place.
	return true;
}

std::string trim_base_url(std::string url)
{
	// Blanks and slashes go from the end in any mix, but only blanks from the start: " host/api/ /
	// " becomes "host/api", and a lone "/" becomes empty.
	while (!url.empty() && (url.back() == ' ' || url.back() == '\t' || url.back() == '/'))
		url.pop_back();
	size_t start = 0;
	while (start < url.size() && (url[start] == ' ' || url[start] == '\t'))
		start++;
	return url.substr(start);
}

// Keeps a settings file that does not parse beside it, so a save never destroys it.
bool keep_broken_settings(const std::string &path)
{
	SYSTEMTIME now;
	GetLocalTime(&now);
	char suffix[48];
	snprintf(suffix, sizeof(suffix), ".broken-%04d%02d%02d-%02d%02d%02d", now.wYear, now.wMonth, now.wDay,
		 now.wHour, now.wMinute, now.wSecond);
	const std::string kept = path + suffix;
	// TRUE forbids overwriting. If a copy with this second's name already exists, that counts as
	// kept; any other failure returns false and stops the save.
	if (!CopyFileW(utf8_to_wide(path).c_str(), utf8_to_wide(kept).c_str(), TRUE) &&
	    GetLastError() != ERROR_FILE_EXISTS) {
		blog(LOG_ERROR, "[ctrl] settings: cannot keep the unreadable %s (%lu); not saving over it", path.c_str(),
		     GetLastError());
		return false;
	}
	blog(LOG_WARNING, "[ctrl] settings: unreadable %s kept as %s", path.c_str(), kept.c_str());
	return true;
}

} // namespace

AppSettings settings_read()
{
	AppSettings settings;
	const SettingsDocument doc(settings_path(), true);
	if (doc.state() != SettingsDocument::State::loaded)
		return settings;

	// A missing, mistyped or empty micId all end up as "default" here, while settings_load reports
	// the same cases as empty text.
	settings.mic_id = doc.text("micId").value_or("");
	if (settings.mic_id.empty())
		settings.mic_id = "default";
	settings.cam_id = doc.text("camId").value_or("");
	settings.cable_id = doc.text("cableId").value_or("");
	settings.cable_name = doc.text("cableName").value_or("");

	const std::string cam_res = doc.text("camRes").value_or("");
	settings.cam_res = cam_res;
	if (!cam_res.empty() && !parse_camera_size(cam_res, &settings.cam_width, &settings.cam_height))
		blog(LOG_WARNING, "[ctrl] settings: \"camRes\" \"%s\" is not a size like 1280x720; using the native size",
		     cam_res.c_str());

	// On a value out of range delay_ms keeps its initial 5000, the number the warning names.
	if (const std::optional<long long> delay = doc.integer("delayMs")) {
		if (*delay >= 0 && *delay <= max_delay_ms)
			settings.delay_ms = (int)*delay;
		else
			warn_out_of_range("delayMs", std::to_string(*delay), "0..10000", std::to_string(default_delay_ms));
	}

	settings.beep_silence = doc.text("beepMode").value_or("") == "silence";
	settings.tone_hz = real_in_range(doc, "toneHz", min_tone_hz, max_tone_hz, default_tone_hz);
	settings.tone_db = real_in_range(doc, "toneDb", min_tone_db, max_tone_db, default_tone_db);
	settings.autostart = doc.flag("autostart").value_or(false);
	settings.start_min = doc.flag("startMin").value_or(false);
	settings.onboarded = doc.flag("onboarded").value_or(true);
	return settings;
}

// The reply is built even without a usable file, from defaults. The order matters at the end:
// fill_devices may change micId and camId, so it runs after they are set.
kiv_data_t *settings_load(const SettingsReplyHooks &hooks)
{
	const SettingsDocument doc(settings_path(), true);
	const bool loaded = doc.state() == SettingsDocument::State::loaded;

	kiv_data_t *reply = kiv_data_create();
	kiv_data_set_string(reply, "type", "settings");

	int delay_ms = default_delay_ms;
	if (loaded) {
		for (const char *key : {"micId", "camId", "cableId", "cableName"})
			kiv_data_set_string(reply, key, doc.text(key).value_or("").c_str());
		const std::optional<long long> delay = doc.integer("delayMs");
		// An out-of-range delay shows as the default, matching what settings_read would use;
		// store_delay then receives that same number.
		if (delay && *delay >= 0 && *delay <= max_delay_ms)
			delay_ms = (int)*delay;
	} else {
		for (const char *key : {"micId", "camId", "cableId", "cableName"})
			kiv_data_set_string(reply, key, "");
	}
	kiv_data_set_int(reply, "delayMs", delay_ms);
	if (hooks.store_delay)
		hooks.store_delay(delay_ms);
	kiv_data_set_string(reply, "camRes", loaded ? doc.text("camRes").value_or("").c_str() : "");
	kiv_data_set_bool(reply, "autostart", loaded && doc.flag("autostart").value_or(false));
	kiv_data_set_bool(reply, "startMin", loaded && doc.flag("startMin").value_or(false));
	kiv_data_set_bool(reply, "onboarded", loaded && doc.flag("onboarded").value_or(true));

	// Shows the address in use, trimmed or built-in, rather than the stored text.
	kiv_data_set_string(reply, "apiBaseUrl", api_base_url().c_str());
	kiv_data_set_string(reply, "version", app_version().c_str());

	// Without a loaded file the page gets "tone"; a loaded file lacking the key gives empty text,
	// which settings_read also takes as a tone.
	kiv_data_set_string(reply, "beepMode", loaded ? doc.text("beepMode").value_or("").c_str() : "tone");
	kiv_data_set_double(reply, "toneHz", loaded ? doc.real("toneHz").value_or(default_tone_hz) : default_tone_hz);
	kiv_data_set_double(reply, "toneDb", loaded ? doc.real("toneDb").value_or(default_tone_db) : default_tone_db);

	kiv_data_t *devices = kiv_data_create();
	if (hooks.fill_devices)
		hooks.fill_devices(reply, devices);
	kiv_data_set_obj(reply, "devices", devices);
	kiv_data_release(devices);
	return reply;
}

// Returns at the first refusal, in the order texts, delay, tones, flags, address. A null page has
// no given keys and is not refused. camRes is checked for type alone; settings_read deals with a
// text that is no size.
std::optional<SettingsRefusal> settings_check(kiv_data_t *page, const BaseUrlRule &url_rule)
{
	const auto given = [page](const char *key) { return page && kiv_data_has_user_value(page, key); };
	for (const char *key : text_keys)
		if (given(key) && member_type(page, key) != KIV_DATA_STRING)
			return SettingsRefusal{key, "应为文本"};

	if (given("delayMs")) {
		// The type is tested before whole_number reads the value. 2500.0 passes as 2500; 2500.5
		// and 10001 are refused.
		const std::optional<long long> delay =
			member_type(page, "delayMs") == KIV_DATA_NUMBER ? whole_number(page, "delayMs") : std::nullopt;
		if (!delay || *delay < 0 || *delay > max_delay_ms)
			return SettingsRefusal{"delayMs", "应为 0 到 10000 之间的整数（毫秒）"};
	}
	const struct {
		const char *key;
		double low, high;
		const char *reason;
	} reals[] = {
		{"toneHz", min_tone_hz, max_tone_hz, "应为 20 到 5000 之间的数（Hz）"},
		{"toneDb", min_tone_db, max_tone_db, "应为 -60 到 0 之间的数（dB）"},
	};
	for (const auto &real : reals) {
		if (!given(real.key))
			continue;
		const double value = kiv_data_get_double(page, real.key);
		// Written as a negated range test so that NaN, which fails every comparison, is refused as
		// well.
		if (member_type(page, real.key) != KIV_DATA_NUMBER || !(value >= real.low && value <= real.high))
			return SettingsRefusal{real.key, real.reason};
	}
	for (const char *key : flag_keys)
		if (given(key) && member_type(page, key) != KIV_DATA_BOOLEAN)
			return SettingsRefusal{key, "应为 true 或 false"};

	// Blanks and slashes alone leave the built-in service in use, as api_base_url reads them.
	if (given("apiBaseUrl")) {
		// The rule sees the trimmed form because api_base_url hands out that form; settings_save
		// stores the text as the page sent it.
		const std::string url = trim_base_url(kiv_data_get_string(page, "apiBaseUrl"));
		const std::string refused = url.empty() ? std::string() : url_rule(url);
		if (!refused.empty())
			return SettingsRefusal{"apiBaseUrl", "服务地址不可用（" + refused + "）"};
	}
	return std::nullopt;
}

// A false result with *refusal untouched means the file could not be kept or written, not that a
// value was refused.
bool settings_save(kiv_data_t *page, const BaseUrlRule &url_rule, SettingsRefusal *refusal)
{
	const std::string path = settings_path();
	if (const std::optional<SettingsRefusal> refused = settings_check(page, url_rule)) {
		blog(LOG_WARNING, "[ctrl] settings: \"%s\" refused, nothing saved: %s", refused->key.c_str(),
		     refused->reason.c_str());
		if (refusal)
			*refusal = *refused;
		return false;
	}

	const SettingsDocument doc(path, false);
	if (doc.state() == SettingsDocument::State::broken && !keep_broken_settings(path)) {
		blog(LOG_INFO, "[ctrl] settings saved -> %s (%s)", path.c_str(), "FAILED");
		return false;
	}

	// Merging into the loaded document preserves keys the page did not send, including ones this
	// program does not know.
	kiv_data_t *settings = doc.state() == SettingsDocument::State::loaded ? doc.data() : nullptr;
	// The extra reference balances the release after saving; doc drops its own in its destructor.
	// A new document starts with the one reference that release gives back.
	if (settings)
		kiv_data_addref(settings);
	else
		settings = kiv_data_create();

	for (const char *key : text_keys)
		if (kiv_data_has_user_value(page, key))
			kiv_data_set_string(settings, key, kiv_data_get_string(page, key));
	// Dereferencing the optional is sound only because settings_check has already refused a delay
	// that is not whole.
	if (kiv_data_has_user_value(page, "delayMs"))
		kiv_data_set_int(settings, "delayMs", *whole_number(page, "delayMs"));
	for (const char *key : {"toneHz", "toneDb"})
		if (kiv_data_has_user_value(page, key))
			kiv_data_set_double(settings, key, kiv_data_get_double(page, key));
	for (const char *key : flag_keys)
		if (kiv_data_has_user_value(page, key))
			kiv_data_set_bool(settings, key, kiv_data_get_bool(page, key));

	const bool saved = kiv_data_save_json_safe(settings, path.c_str(), "tmp", nullptr);
	kiv_data_release(settings);
	blog(LOG_INFO, "[ctrl] settings saved -> %s (%s)", path.c_str(), saved ? "ok" : "FAILED");
	return saved;
}

std::string api_base_url()
{
	const SettingsDocument doc(settings_path(), false);
	const std::string url = trim_base_url(doc.text("apiBaseUrl").value_or(""));
	return url.empty() ? std::string(default_api_base_url) : url;
}

std::string format_version(unsigned long most_significant, unsigned long least_significant)
{
	const unsigned parts[4] = {(unsigned)HIWORD(most_significant), (unsigned)LOWORD(most_significant),
				   (unsigned)HIWORD(least_significant), (unsigned)LOWORD(least_significant)};
	char text[64];
	if (parts[3])
		snprintf(text, sizeof(text), "%u.%u.%u.%u", parts[0], parts[1], parts[2], parts[3]);
	else
		snprintf(text, sizeof(text), "%u.%u.%u", parts[0], parts[1], parts[2]);
	return text;
}

std::string app_version()
{
	wchar_t program[MAX_PATH];
	const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
	// A length of MAX_PATH means the path was cut short, so it could not name the right file.
	if (length == 0 || length >= MAX_PATH)
		return "?";
	DWORD ignored = 0;
	const DWORD size = GetFileVersionInfoSizeW(program, &ignored);
	if (size == 0)
		return "?";
	std::vector<unsigned char> block(size);
	if (!GetFileVersionInfoW(program, 0, size, block.data()))
		return "?";
	VS_FIXEDFILEINFO *fixed = nullptr;
	UINT fixed_size = 0;
	// The root block yields a pointer into block, not a copy, so block has to outlive the reads of
	// fixed below.
	if (!VerQueryValueW(block.data(), L"\\", (void **)&fixed, &fixed_size) || !fixed ||
	    fixed_size < sizeof(VS_FIXEDFILEINFO))
		return "?";
	return format_version(fixed->dwProductVersionMS, fixed->dwProductVersionLS);
}
