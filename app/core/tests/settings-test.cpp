/*
 * Runs the settings code against a real file at settings_path(), checking what is read, what the
 * page is sent, what a save stores or refuses, and how the base URL and version text are formed. A
 * file test usually writes JSON, calls one settings function, then compares the returned values,
 * the captured log and the bytes left on disk. That file is the state the tests share, so the
 * fixture clears it before and after each one. Objects obtained from the kiv_data calls are
 * released by the test or by a Page.
 */
#include "test-support.h"

#include "settings.h"
#include "foundation/os-file.h"
#include "objects/kiv-data.h"

using test_support::LogCapture;
using test_support::read_file_or_missing;
using test_support::write_file_bytes;

namespace {

// Null makes write() leave no file at all. That is a different case from "{}": without a file
// onboarded stays false, while an empty object already reads as onboarded.
constexpr const char *no_file = nullptr;

class SettingsFile : public ::testing::Test {
protected:
	void SetUp() override { remove(); }
	void TearDown() override { remove(); }

	// The path may hold a file or, after the failed-save test, a folder, so both removals are
	// tried. At least one of them fails each time, and the results are ignored on purpose. The
	// folder must be empty for os_rmdir to work.
	static void remove()
	{
		os_unlink(settings_path().c_str());
		os_rmdir(settings_path().c_str());
	}
	// Clearing first means a null json really ends with no file, whatever the previous case in a
	// loop left there.
	static void write(const char *json)
	{
		remove();
		if (json)
			write_file_bytes(settings_path(), json);
	}
	// The caller owns the returned object and must release it after checking it for null.
	static kiv_data_t *saved() { return kiv_data_create_from_json_file(settings_path().c_str()); }
};

// The web client's rule as the settings see it: refuses one host and notes what it was asked.
struct UrlRule {
	// Filled in call order, so a test can check both which URL was asked about and that nothing
	// was asked.
	std::vector<std::string> asked;
	// An empty result accepts the URL and any other text is the reason for refusing it. The
	// returned function keeps a pointer to this object, so the UrlRule must outlive it; a
	// temporary in the argument list lasts until the settings_save call has returned.
	BaseUrlRule rule()
	{
		return [this](const std::string &url) {
			asked.push_back(url);
			return url.find("refused.test") != std::string::npos ? std::string("plaintext refused") : std::string();
		};
	}
};

// Builds a page object from JSON text.
struct Page {
	// Holds one reference, given back in the destructor. Copying a Page would release the same
	// object twice.
	explicit Page(const char *json) : data(kiv_data_create_from_json(json)) {}
	~Page() { kiv_data_release(data); }
	kiv_data_t *data;
};

} // namespace

// A bad value costs only its own key: with "onboarded" given as "yes", autostart and startMin are
// still taken from the file. Broken JSON gives the same result as no file, plus a warning.
TEST_F(SettingsFile, PipelineReadAppliesDefaultsAndLimits)
{
	const struct {
		const char *json;
		// Each lambda starts from a default AppSettings and changes only the fields the case is
		// about, so the other fields are checked against their defaults.
		AppSettings expected;
		const char *warning; // part of the expected warning, or null for none
	} cases[] = {
		{no_file, {}, nullptr},
		{"{}", [] { AppSettings s; s.onboarded = true; return s; }(), nullptr},
		{"{\"delayMs\":0,\"onboarded\":false}", [] { AppSettings s; s.delay_ms = 0; return s; }(), nullptr},
		{"{\"delayMs\":10000}", [] { AppSettings s; s.delay_ms = 10000; s.onboarded = true; return s; }(), nullptr},
		{"{\"delayMs\":20000}", [] { AppSettings s; s.onboarded = true; return s; }(), "\"delayMs\" 20000 is out of range"},
		{"{\"delayMs\":-1}", [] { AppSettings s; s.onboarded = true; return s; }(), "\"delayMs\" -1 is out of range"},
		{"{\"delayMs\":\"3000\"}", [] { AppSettings s; s.onboarded = true; return s; }(), "\"delayMs\" is not a whole number"},
		{"{\"delayMs\":2500.5}", [] { AppSettings s; s.onboarded = true; return s; }(), "\"delayMs\" is not a whole number"},
		{"{\"delayMs\":2500.0}", [] { AppSettings s; s.delay_ms = 2500; s.onboarded = true; return s; }(), nullptr},
		{"{\"toneHz\":19.9,\"toneDb\":0.5}", [] { AppSettings s; s.onboarded = true; return s; }(), "\"toneHz\" 19.9 is out of range"},
		{"{\"toneHz\":5000,\"toneDb\":-60}", [] { AppSettings s; s.tone_hz = 5000; s.tone_db = -60; s.onboarded = true; return s; }(), nullptr},
		{"{\"toneDb\":true}", [] { AppSettings s; s.onboarded = true; return s; }(), "\"toneDb\" is not a number"},
		{"{\"beepMode\":\"silence\"}", [] { AppSettings s; s.beep_silence = true; s.onboarded = true; return s; }(), nullptr},
		{"{\"beepMode\":\"Silence\"}", [] { AppSettings s; s.onboarded = true; return s; }(), nullptr},
		{"{\"camRes\":\"1280x720\"}", [] { AppSettings s; s.cam_width = 1280; s.cam_height = 720; s.onboarded = true; return s; }(), nullptr},
		{"{\"camRes\":\"1280*720\"}", [] { AppSettings s; s.onboarded = true; return s; }(), "\"camRes\" \"1280*720\" is not a size"},
		{"{\"camRes\":\"x720\"}", [] { AppSettings s; s.onboarded = true; return s; }(), "is not a size"},
		{"{\"micId\":\"\",\"camId\":\"cam\",\"cableId\":\"c\",\"cableName\":\"CABLE Input\"}",
		 [] { AppSettings s; s.cam_id = "cam"; s.cable_id = "c"; s.cable_name = "CABLE Input"; s.onboarded = true; return s; }(), nullptr},
		{"{\"micId\":5}", [] { AppSettings s; s.onboarded = true; return s; }(), "\"micId\" is not a text"},
		{"{\"autostart\":true,\"startMin\":true,\"onboarded\":\"yes\"}",
		 [] { AppSettings s; s.autostart = true; s.start_min = true; s.onboarded = true; return s; }(), "\"onboarded\" is not true or false"},
		{"{\"micId\": \"broken", {}, "is not a valid JSON object"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.json ? c.json : "(no file)");
		write(c.json);
		// A new capture for each case keeps a warning from an earlier case from satisfying this
		// one.
		LogCapture log;
		const AppSettings s = settings_read();
		EXPECT_EQ(s.mic_id, c.expected.mic_id);
		EXPECT_EQ(s.cam_id, c.expected.cam_id);
		EXPECT_EQ(s.cable_id, c.expected.cable_id);
		EXPECT_EQ(s.cable_name, c.expected.cable_name);
		// The size text is split into two numbers here: "1280x720" gives 1280 and 720. A text that
		// does not parse leaves both at their defaults.
		EXPECT_EQ(s.cam_width, c.expected.cam_width);
		EXPECT_EQ(s.cam_height, c.expected.cam_height);
		EXPECT_EQ(s.delay_ms, c.expected.delay_ms);
		EXPECT_EQ(s.beep_silence, c.expected.beep_silence);
		EXPECT_EQ(s.tone_hz, c.expected.tone_hz);
		EXPECT_EQ(s.tone_db, c.expected.tone_db);
		EXPECT_EQ(s.autostart, c.expected.autostart);
		EXPECT_EQ(s.start_min, c.expected.start_min);
		EXPECT_EQ(s.onboarded, c.expected.onboarded);
		// Without an expected warning, no settings warning may appear at all. This pins that
		// "Silence" with a capital falls back to the tone quietly, unlike a wrong type or range.
		if (c.warning)
			EXPECT_TRUE(log.contains(LOG_WARNING, c.warning));
		else
			EXPECT_FALSE(log.contains(LOG_WARNING, "[ctrl] settings"));
		// Reading never touches the file.
		EXPECT_EQ(read_file_or_missing(settings_path()), c.json ? c.json : "<missing>");
	}
}

TEST_F(SettingsFile, ReplyWithoutFileHasDefaultsAndEmptyDevices)
{
	// -1 is no valid delay, so finding 5000 afterwards proves the hook was called.
	int stored_delay = -1;
	SettingsReplyHooks hooks;
	hooks.store_delay = [&](int delay) { stored_delay = delay; };
	kiv_data_t *reply = settings_load(hooks);

	// Compared as text, so the order of the keys and the way reals are printed count too.
	// "devices" must be present as an empty object even though no fill_devices hook is set.
	EXPECT_STREQ(kiv_data_get_json(reply),
		     ("{\"type\":\"settings\",\"micId\":\"\",\"camId\":\"\",\"cableId\":\"\",\"cableName\":\"\","
		      "\"delayMs\":5000,\"camRes\":\"\",\"autostart\":false,\"startMin\":false,\"onboarded\":false,"
		      "\"apiBaseUrl\":\"" + std::string(default_api_base_url) +
		      "\",\"version\":\"?\",\"beepMode\":\"tone\",\"toneHz\":1000.0,\"toneDb\":-6.0,\"devices\":{}}")
			     .c_str());
	EXPECT_EQ(stored_delay, 5000);
	kiv_data_release(reply);
}

TEST_F(SettingsFile, ReplyFromFileShowsStoredValuesWithDelayLimitOnly)
{
	// 20000 is over the delay limit of 10000 and 7000 is over the tone limit of 5000 that a save
	// enforces. Only the delay is corrected in the reply, and to the default 5000 rather than to
	// the limit.
	write("{\"micId\":\"mic-1\",\"delayMs\":20000,\"toneHz\":7000,\"camRes\":\"640x480\",\"startMin\":true}");
	int stored_delay = -1;
	SettingsReplyHooks hooks;
	hooks.store_delay = [&](int delay) { stored_delay = delay; };
	// Overwrites micId in the reply. The check for an empty micId below holds only if the hook
	// runs after the stored "mic-1" was copied in.
	hooks.fill_devices = [](kiv_data_t *reply, kiv_data_t *devices) {
		kiv_data_set_bool(devices, "filled", true);
		kiv_data_set_string(reply, "micId", "");
	};
	kiv_data_t *reply = settings_load(hooks);

	EXPECT_EQ(kiv_data_get_int(reply, "delayMs"), 5000);
	EXPECT_EQ(stored_delay, 5000);
	EXPECT_EQ(kiv_data_get_double(reply, "toneHz"), 7000.0);
	EXPECT_EQ(kiv_data_get_double(reply, "toneDb"), -6.0);
	// Absent keys are not all treated alike when a file exists: toneDb gets its default of -6, but
	// beepMode reads as empty here, where the reply without a file says "tone".
	EXPECT_STREQ(kiv_data_get_string(reply, "beepMode"), "");
	EXPECT_STREQ(kiv_data_get_string(reply, "camRes"), "640x480");
	EXPECT_TRUE(kiv_data_get_bool(reply, "startMin"));
	EXPECT_TRUE(kiv_data_get_bool(reply, "onboarded"));
	EXPECT_STREQ(kiv_data_get_string(reply, "micId"), "");
	// This returns a reference of its own, released separately from the reply.
	kiv_data_t *devices = kiv_data_get_obj(reply, "devices");
	EXPECT_TRUE(kiv_data_get_bool(devices, "filled"));
	kiv_data_release(devices);
	kiv_data_release(reply);
}

// Three sources meet here: micId is in both and the page wins, toneHz and custom are only in the
// file and stay, and "ignored" is only in the page and is dropped because it is no settings key.
TEST_F(SettingsFile, SaveMergesPageKeysAndKeepsUnknownOnes)
{
	write("{\"micId\":\"a\",\"custom\":{\"x\":1},\"toneHz\":440.0}");
	Page page("{\"micId\":\"b\",\"delayMs\":9000,\"onboarded\":true,\"toneDb\":-12.5,\"ignored\":1}");
	LogCapture log;
	EXPECT_TRUE(settings_save(page.data, UrlRule().rule()));
	EXPECT_EQ(log.count(LOG_INFO, "[ctrl] settings saved -> " + settings_path() + " (ok)"), 1);

	kiv_data_t *file = saved();
	ASSERT_NE(file, nullptr);
	EXPECT_STREQ(kiv_data_get_string(file, "micId"), "b");
	EXPECT_EQ(kiv_data_get_int(file, "delayMs"), 9000);
	EXPECT_TRUE(kiv_data_get_bool(file, "onboarded"));
	EXPECT_EQ(kiv_data_get_double(file, "toneDb"), -12.5);
	EXPECT_EQ(kiv_data_get_double(file, "toneHz"), 440.0);
	EXPECT_FALSE(kiv_data_has_user_value(file, "ignored"));
	kiv_data_t *custom = kiv_data_get_obj(file, "custom");
	EXPECT_EQ(kiv_data_get_int(custom, "x"), 1);
	kiv_data_release(custom);
	kiv_data_release(file);
	// The save goes through a temporary file beside the real one, which must be gone after a
	// success.
	EXPECT_EQ(read_file_or_missing(settings_path() + ".tmp"), "<missing>");
}

// A page value of the wrong type or out of the range its reader takes is refused by name,
// and nothing of that save reaches the file; values at the limits are stored.
TEST_F(SettingsFile, SaveRefusesWrongTypesAndRangesAndWritesNothing)
{
	const char *before = "{\"micId\":\"kept\",\"delayMs\":3000}";
	const struct {
		const char *page;
		const char *refused; // the key named, or null when the save goes through
		const char *url;     // the base URL the client's rule is asked about, or null
	} cases[] = {
		{R"({"micId":"new","delayMs":"4000"})", "delayMs", nullptr},
		{R"({"delayMs":true})", "delayMs", nullptr},
		{R"({"delayMs":2500.5})", "delayMs", nullptr},
		{R"({"delayMs":-1})", "delayMs", nullptr},
		{R"({"delayMs":10001})", "delayMs", nullptr},
		{R"({"delayMs":{}})", "delayMs", nullptr},
		{R"({"toneHz":"880"})", "toneHz", nullptr},
		{R"({"toneHz":19.9})", "toneHz", nullptr},
		{R"({"toneHz":5000.5})", "toneHz", nullptr},
		{R"({"toneDb":0.5})", "toneDb", nullptr},
		{R"({"toneDb":-60.1})", "toneDb", nullptr},
		{R"({"toneDb":[]})", "toneDb", nullptr},
		{R"({"micId":7})", "micId", nullptr},
		{R"({"camId":false})", "camId", nullptr},
		{R"({"cableId":[]})", "cableId", nullptr},
		{R"({"cableName":1})", "cableName", nullptr},
		{R"({"camRes":1280})", "camRes", nullptr},
		{R"({"beepMode":0})", "beepMode", nullptr},
		{R"({"apiBaseUrl":5})", "apiBaseUrl", nullptr},
		{R"({"autostart":"true"})", "autostart", nullptr},
		{R"({"startMin":1})", "startMin", nullptr},
		{R"({"onboarded":"yes"})", "onboarded", nullptr},
		// The first refused key in the save's order is named.
		{R"({"onboarded":0,"micId":1})", "micId", nullptr},
		{R"({"apiBaseUrl":" http://refused.test/ "})", "apiBaseUrl", "http://refused.test"},
		// Accepted, at the limits and with whole reals.
		{R"({"delayMs":0})", nullptr, nullptr},
		{R"({"delayMs":10000,"toneHz":20,"toneDb":-60})", nullptr, nullptr},
		{R"({"delayMs":4000.0,"toneHz":5000.0,"toneDb":0})", nullptr, nullptr},
		{R"({"micId":"","camRes":"not a size","beepMode":"anything","autostart":false})", nullptr, nullptr},
		{R"({"apiBaseUrl":"https://api.example.test//"})", nullptr, "https://api.example.test"},
		// Blanks and slashes alone mean the built-in service: the client is not asked.
		{R"({"apiBaseUrl":" /\t"})", nullptr, nullptr},
		{R"({"unknownKey":"x","delayMs":5000})", nullptr, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.page);
		// Written again for each case, because an accepted save changes the file and the next case
		// compares with the original bytes.
		write(before);
		Page page(c.page);
		ASSERT_NE(page.data, nullptr);
		UrlRule url;
		SettingsRefusal refusal;
		LogCapture log;
		const bool saved_ok = settings_save(page.data, url.rule(), &refusal);
		// The rule sees the URL already trimmed, without outer blanks and end slashes, and exactly
		// once. In cases refused for a wrong type it is not asked.
		EXPECT_EQ(url.asked, c.url ? std::vector<std::string>{c.url} : std::vector<std::string>{});
		if (c.refused) {
			EXPECT_FALSE(saved_ok);
			EXPECT_EQ(refusal.key, c.refused);
			EXPECT_FALSE(refusal.reason.empty());
			EXPECT_TRUE(log.contains(LOG_WARNING, std::string("[ctrl] settings: \"") + c.refused + "\" refused"));
			EXPECT_EQ(read_file_or_missing(settings_path()), before);
		} else {
			EXPECT_TRUE(saved_ok);
			EXPECT_TRUE(refusal.key.empty());
			// Every accepted case carries a known key that the file lacks or holds with another
			// value, so unchanged bytes would mean the save did nothing.
			EXPECT_NE(read_file_or_missing(settings_path()), before);
		}
	}
	// A delay stored from a whole real is an integer, as the pipeline reads it.
	write(before);
	Page real_delay(R"({"delayMs":4000.0})");
	ASSERT_TRUE(settings_save(real_delay.data, UrlRule().rule()));
	EXPECT_EQ(settings_read().delay_ms, 4000);
}

TEST_F(SettingsFile, SaveOverBrokenFileKeepsItsBytesBeside)
{
	// Cut off inside a string, as a half-written file would be.
	const char *broken = "{\"micId\": \"half";
	write(broken);
	Page page("{\"camId\":\"c\"}");
	LogCapture log;
	EXPECT_TRUE(settings_save(page.data, UrlRule().rule()));
	EXPECT_TRUE(log.contains(LOG_WARNING, "[ctrl] settings: unreadable"));

	// Nothing could be merged from the broken file, so the new one holds the page's key alone.
	EXPECT_EQ(read_file_or_missing(settings_path()), "{\"camId\":\"c\"}");
	// The empty ending matches every name. The copy's name has a varying tail, so it is found by
	// its start: rfind with position 0 can match only there.
	const std::vector<std::string> kept = list_files_ending(config_root(), "");
	std::string kept_bytes = "<none>";
	for (const std::string &name : kept)
		if (name.rfind("settings.json.broken-", 0) == 0)
			kept_bytes = read_file_or_missing(config_root() + "/" + name);
	EXPECT_EQ(kept_bytes, broken);
	// The fixture clears only settings_path(), so the copies have to be deleted here.
	for (const std::string &name : kept)
		if (name.rfind("settings.json.broken-", 0) == 0)
			os_unlink((config_root() + "/" + name).c_str());
}

TEST_F(SettingsFile, FailedSaveReturnsFalseAndLogsFailed)
{
	Page page("{\"micId\":\"x\"}");
	{
		// A folder where the file should be.
		os_mkdirs(settings_path().c_str());
		LogCapture log;
		EXPECT_FALSE(settings_save(page.data, UrlRule().rule()));
		EXPECT_EQ(log.count(LOG_INFO, "[ctrl] settings saved -> " + settings_path() + " (FAILED)"), 1);
		os_rmdir(settings_path().c_str());
	}
	{
		// The temporary file cannot be written: the old file stays whole.
		write("{\"micId\":\"old\"}");
		// A folder at the temporary path makes writing there fail before the real file is touched.
		os_mkdirs((settings_path() + ".tmp").c_str());
		LogCapture log;
		EXPECT_FALSE(settings_save(page.data, UrlRule().rule()));
		EXPECT_EQ(log.count(LOG_INFO, "[ctrl] settings saved -> " + settings_path() + " (FAILED)"), 1);
		EXPECT_EQ(read_file_or_missing(settings_path()), "{\"micId\":\"old\"}");
		// Must go before the test ends, since the fixture does not clear this path and later saves
		// in the same process would fail on it. The checks above are EXPECTs, so this line runs
		// even when one fails.
		os_rmdir((settings_path() + ".tmp").c_str());
	}
}

// Blanks go first and slashes after them: an ending of two slashes and a tab is removed whole.
// Slashes inside stay, so a path such as /base/ loses only its last one. If nothing is left, or
// the value is not a text, the built-in URL is used.
TEST_F(SettingsFile, ApiBaseUrlTrimsAndFallsBack)
{
	const struct {
		const char *json;
		std::string expected;
	} cases[] = {
		{no_file, default_api_base_url},
		{"{}", default_api_base_url},
		{"{\"apiBaseUrl\":\"   \"}", default_api_base_url},
		{"{\"apiBaseUrl\":\"/\"}", default_api_base_url},
		{"{\"apiBaseUrl\":\" \\thttps://api.example.test//\\t\"}", "https://api.example.test"},
		{"{\"apiBaseUrl\":\"http://127.0.0.1:8080/base/ \"}", "http://127.0.0.1:8080/base"},
		{"{\"apiBaseUrl\":42}", default_api_base_url},
		{"not json", default_api_base_url},
	};
	for (const auto &c : cases) {
		write(c.json);
		EXPECT_EQ(api_base_url(), c.expected) << (c.json ? c.json : "(no file)");
	}
}

TEST(AppVersion, FormatsProductVersionWords)
{
	// Each 32-bit word carries two 16-bit parts, the high half first, so 0x00010002 gives 1 and 2.
	// A fourth part of zero is left out, as the next line shows, while zeros in the middle are
	// printed.
	EXPECT_EQ(format_version(0x00010002, 0x00030004), "1.2.3.4");
	EXPECT_EQ(format_version(0x00010002, 0x00030000), "1.2.3");
	EXPECT_EQ(format_version(0xFFFF0000, 0x0000FFFF), "65535.0.0.65535");
	// The test program carries no version resource.
	EXPECT_EQ(app_version(), "?");
}
