#include "sessions.h"
#include "app-paths.h"
#include "wide-text.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"
#include "foundation/os-time.h"

namespace {

constexpr uint64_t hit_mirror_interval_ns = 5000000000ULL;
constexpr uint64_t tick_mirror_interval_ns = 29999999999ULL;
constexpr size_t hits_per_mirror = 10;
constexpr size_t top_words_kept = 5;
constexpr size_t max_id_length = 32;
const std::string live_suffix = ".live.json";

bool is_live_mirror_name(const std::string &name)
{
	return name.size() > 10 && name.compare(name.size() - live_suffix.size(), live_suffix.size(), live_suffix) == 0;
}

double seconds_between(uint64_t start_ns, uint64_t now_ns)
{
	return now_ns > start_ns ? (double)(now_ns - start_ns) / 1e9 : 0.0;
}

std::string format_local_time(const struct tm &time, const char *format)
{
	char text[32];
	const size_t length = strftime(text, sizeof(text), format, &time);
	return std::string(text, length);
}

// Last-write time of a file in whole seconds since 1970.
std::optional<int64_t> file_write_epoch(const std::string &path)
{
	WIN32_FILE_ATTRIBUTE_DATA data;
	if (!GetFileAttributesExW(utf8_to_wide(path).c_str(), GetFileExInfoStandard, &data))
		return std::nullopt;
	const uint64_t ticks = ((uint64_t)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
	constexpr uint64_t ticks_1601_to_1970 = 116444736000000000ULL;
	if (ticks < ticks_1601_to_1970)
		return 0;
	return (int64_t)((ticks - ticks_1601_to_1970) / 10000000ULL);
}

bool valid_session_id(const std::string &id)
{
	if (id.empty() || id.size() > max_id_length)
		return false;
	for (char c : id) {
		const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
		if (!allowed)
			return false;
	}
	return true;
}

bool save_session_file(kiv_data_t *json, const std::string &path)
{
	return kiv_data_save_json_safe(json, path.c_str(), "tmp", nullptr);
}

kiv_data_array_t *top_words(kiv_data_t *session)
{
	std::map<std::string, int> counts;
	kiv_data_array_t *hits = kiv_data_get_array(session, "hits");
	const size_t count = kiv_data_array_count(hits);
	for (size_t i = 0; i < count; i++) {
		kiv_data_t *hit = kiv_data_array_item(hits, i);
		const std::string word = kiv_data_get_string(hit, "word");
		if (!word.empty())
			counts[word]++;
		kiv_data_release(hit);
	}
	kiv_data_array_release(hits);

	std::vector<std::pair<std::string, int>> ordered(counts.begin(), counts.end());
	std::stable_sort(ordered.begin(), ordered.end(),
			 [](const auto &a, const auto &b) { return a.second > b.second; });
	if (ordered.size() > top_words_kept)
		ordered.resize(top_words_kept);

	kiv_data_array_t *top = kiv_data_array_create();
	for (const auto &entry : ordered) {
		kiv_data_t *item = kiv_data_create();
		kiv_data_set_string(item, "word", entry.first.c_str());
		kiv_data_set_int(item, "count", entry.second);
		kiv_data_array_push_back(top, item);
		kiv_data_release(item);
	}
	return top;
}

} // namespace

SessionClock SessionClock::system()
{
	SessionClock clock;
	clock.engine_ns = [] { return os_gettime_ns(); };
	clock.epoch_seconds = [] { return (int64_t)time(nullptr); };
	clock.local_time = [] {
		const time_t now = time(nullptr);
		struct tm local = {};
		localtime_s(&local, &now);
		return local;
	};
	return clock;
}

SessionHistory::SessionHistory(std::string sessions_dir, SessionClock clock)
	: dir_(std::move(sessions_dir)), clock_(std::move(clock))
{
}

std::string SessionHistory::live_mirror_path(const std::string &id) const
{
	return dir_ + "/" + id + live_suffix;
}

std::string SessionHistory::session_path(const std::string &id) const
{
	return dir_ + "/" + id + ".json";
}

void SessionHistory::set_hit_listener(HitListener listener, uint64_t context)
{
	std::lock_guard<std::mutex> lock(listener_mutex_);
	listener_ = listener;
	listener_context_ = context;
}

void SessionHistory::on_hit(const calldata_t *data)
{
	HitListener listener;
	uint64_t context;
	{
		std::lock_guard<std::mutex> lock(listener_mutex_);
		listener = listener_;
		context = listener_context_;
	}

	const char *word = nullptr;
	const char *action = nullptr;
	double dur_ms = 0.0;
	calldata_get_string(data, "word", &word);
	calldata_get_string(data, "action", &action);
	if (!calldata_get_data(data, "dur_ms", &dur_ms, sizeof(dur_ms)))
		dur_ms = 0.0;

	std::optional<SessionRecord> copy;
	{
		std::lock_guard<std::mutex> lock(session_mutex_);
		if (record_.active && !restarting_) {
			HitRecord hit;
			hit.word = word ? word : "";
			hit.action = action ? action : "";
			hit.dur_ms = dur_ms;
			hit.ts = seconds_between(record_.start_ns, clock_.engine_ns());
			record_.hits.push_back(std::move(hit));

			const uint64_t now = clock_.engine_ns();
			if (record_.last_mirror_ns == 0 || now - record_.last_mirror_ns > hit_mirror_interval_ns ||
			    record_.hits.size() % hits_per_mirror == 0) {
				record_.last_mirror_ns = now;
				copy = record_;
			}
		}
	}
	if (copy)
		mirror_save(*copy);

	if (listener)
		listener(word, action, dur_ms, context);
}

void SessionHistory::start()
{
	SessionRecord copy;
	{
		std::lock_guard<std::mutex> lock(session_mutex_);
		if (record_.active)
			return;
		record_ = SessionRecord();
		record_.active = true;
		record_.start_ns = clock_.engine_ns();
		record_.start_epoch = clock_.epoch_seconds();
		record_.last_mirror_ns = record_.start_ns;
		record_.id = format_local_time(clock_.local_time(), "%Y%m%d-%H%M%S");
		record_.started_at = format_local_time(clock_.local_time(), "%Y-%m-%d %H:%M:%S");
		copy = record_;
	}
	mirror_save(copy);
}

void SessionHistory::set_restarting(bool restarting)
{
	std::lock_guard<std::mutex> lock(session_mutex_);
	restarting_ = restarting && record_.active;
}

void SessionHistory::mirror_tick()
{
	std::optional<SessionRecord> copy;
	{
		std::lock_guard<std::mutex> lock(session_mutex_);
		const uint64_t now = clock_.engine_ns();
		if (record_.active && !restarting_ && record_.last_mirror_ns != 0 &&
		    now - record_.last_mirror_ns > tick_mirror_interval_ns) {
			record_.last_mirror_ns = now;
			copy = record_;
		}
	}
	if (copy)
		mirror_save(*copy);
}

bool SessionHistory::still_live(const std::string &id)
{
	std::lock_guard<std::mutex> lock(session_mutex_);
	return record_.active && record_.id == id;
}

void SessionHistory::mirror_save(const SessionRecord &copy)
{
	if (!copy.active)
		return;
	const double duration = copy.start_ns ? seconds_between(copy.start_ns, clock_.engine_ns()) : 0.0;
	kiv_data_t *json = to_json(copy, duration, false);
	bool saved = true;
	{
		std::lock_guard<std::mutex> lock(file_mutex_);
		// A copy taken before the session finished must not bring its mirror back.
		if (still_live(copy.id)) {
			os_mkdirs(dir_.c_str());
			saved = save_session_file(json, live_mirror_path(copy.id));
		}
	}
	kiv_data_release(json);
	if (!saved)
		blog(LOG_WARNING, "[ctrl] live session mirror save failed: %s", copy.id.c_str());
}

void SessionHistory::finish()
{
	SessionRecord copy;
	uint64_t now;
	{
		std::lock_guard<std::mutex> lock(session_mutex_);
		if (!record_.active || restarting_)
			return;
		now = clock_.engine_ns();
		copy = record_;
		record_.active = false;
		record_.hits.clear();
	}

	kiv_data_t *json = to_json(copy, seconds_between(copy.start_ns, now), false);
	{
		std::lock_guard<std::mutex> lock(file_mutex_);
		os_mkdirs(dir_.c_str());
		const std::string path = session_path(copy.id);
		if (save_session_file(json, path)) {
			os_unlink(live_mirror_path(copy.id).c_str());
		} else {
			// The mirror stays, so the next start recovers what it holds.
			blog(LOG_WARNING, "[ctrl] session save failed: %s", path.c_str());
		}
	}
	kiv_data_release(json);
	prune();
}

void SessionHistory::prune()
{
	std::lock_guard<std::mutex> lock(file_mutex_);
	const std::vector<std::string> names = list_files_ending(dir_, ".json");
	for (size_t i = sessions_kept; i < names.size(); i++)
		os_unlink((dir_ + "/" + names[i]).c_str());
}

int SessionHistory::recover()
{
	std::vector<std::string> ids;
	for (const std::string &name : list_files_ending(dir_, live_suffix))
		if (is_live_mirror_name(name))
			ids.push_back(name.substr(0, name.size() - live_suffix.size()));

	int recovered = 0;
	for (const std::string &id : ids) {
		std::lock_guard<std::mutex> lock(file_mutex_);
		const std::string mirror = live_mirror_path(id);
		const std::string finished = session_path(id);
		kiv_data_t *session = kiv_data_create_from_json_file(mirror.c_str());
		if (!session) {
			// Kept under a name that neither recovery nor the list nor pruning picks up.
			const std::string kept = mirror + ".bad";
			if (os_rename(mirror.c_str(), kept.c_str()) == 0)
				blog(LOG_WARNING, "[ctrl] unreadable session mirror kept as %s", kept.c_str());
			continue;
		}
		if (os_file_exists(finished.c_str())) {
			// The session was saved before the process ended; the mirror is an older copy.
			kiv_data_release(session);
			os_unlink(mirror.c_str());
			continue;
		}

		double duration = 0.0;
		const long long start_epoch = kiv_data_get_int(session, "startEpoch");
		if (start_epoch > 0) {
			if (const std::optional<int64_t> written = file_write_epoch(mirror))
				duration = (double)std::max<int64_t>(0, *written - start_epoch);
		}
		kiv_data_set_double(session, "durationSec", duration);
		kiv_data_set_bool(session, "crashed", true);
		os_mkdirs(dir_.c_str());
		if (save_session_file(session, finished)) {
			blog(LOG_WARNING, "[ctrl] recovered crashed session %s (dur %.0fs, hits %d)", id.c_str(), duration,
			     (int)kiv_data_get_int(session, "hitCount"));
			os_unlink(mirror.c_str());
		} else {
			blog(LOG_WARNING, "[ctrl] session save failed: %s", finished.c_str());
		}
		kiv_data_release(session);
		recovered++;
	}
	if (!ids.empty())
		prune();
	return recovered;
}

kiv_data_t *SessionHistory::to_json(const SessionRecord &record, double duration_sec, bool crashed) const
{
	kiv_data_t *json = kiv_data_create();
	kiv_data_set_string(json, "id", record.id.c_str());
	kiv_data_set_string(json, "startedAt", record.started_at.c_str());
	kiv_data_set_int(json, "startEpoch", record.start_epoch);
	kiv_data_set_double(json, "durationSec", duration_sec);

	double mute_sec = 0.0;
	kiv_data_array_t *hits = kiv_data_array_create();
	for (const HitRecord &hit : record.hits) {
		kiv_data_t *item = kiv_data_create();
		kiv_data_set_double(item, "ts", hit.ts);
		kiv_data_set_string(item, "word", hit.word.c_str());
		kiv_data_set_string(item, "action", hit.action.c_str());
		kiv_data_set_double(item, "durMs", hit.dur_ms);
		kiv_data_array_push_back(hits, item);
		kiv_data_release(item);
		if (hit.action == "mute")
			mute_sec += hit.dur_ms / 1000.0;
	}
	kiv_data_set_array(json, "hits", hits);
	kiv_data_array_release(hits);
	kiv_data_set_int(json, "hitCount", (long long)record.hits.size());
	kiv_data_set_double(json, "muteSec", mute_sec);
	kiv_data_set_bool(json, "crashed", crashed);
	return json;
}

kiv_data_t *SessionHistory::list_json()
{
	kiv_data_t *reply = kiv_data_create();
	kiv_data_set_string(reply, "type", "sessions");

	kiv_data_array_t *summaries = kiv_data_array_create();
	for (const std::string &name : list_files_ending(dir_, ".json")) {
		if (is_live_mirror_name(name))
			continue;
		kiv_data_t *session = kiv_data_create_from_json_file((dir_ + "/" + name).c_str());
		if (!session)
			continue;
		kiv_data_t *summary = kiv_data_create();
		kiv_data_set_string(summary, "id", kiv_data_get_string(session, "id"));
		kiv_data_set_string(summary, "startedAt", kiv_data_get_string(session, "startedAt"));
		kiv_data_set_double(summary, "durationSec", kiv_data_get_double(session, "durationSec"));
		kiv_data_set_int(summary, "hitCount", kiv_data_get_int(session, "hitCount"));
		kiv_data_set_double(summary, "muteSec", kiv_data_get_double(session, "muteSec"));
		kiv_data_set_bool(summary, "crashed", kiv_data_get_bool(session, "crashed"));
		kiv_data_array_t *top = top_words(session);
		kiv_data_set_array(summary, "top", top);
		kiv_data_array_release(top);
		kiv_data_array_push_back(summaries, summary);
		kiv_data_release(summary);
		kiv_data_release(session);
	}
	kiv_data_set_array(reply, "sessions", summaries);
	kiv_data_array_release(summaries);
	return reply;
}

kiv_data_t *SessionHistory::detail_json(const std::string &id)
{
	kiv_data_t *reply = kiv_data_create();
	kiv_data_set_string(reply, "type", "session");
	kiv_data_t *session = valid_session_id(id) ? kiv_data_create_from_json_file(session_path(id).c_str()) : nullptr;
	if (!session)
		session = kiv_data_create();
	kiv_data_set_obj(reply, "session", session);
	kiv_data_release(session);
	return reply;
}

SessionRecord SessionHistory::snapshot()
{
	std::lock_guard<std::mutex> lock(session_mutex_);
	return record_;
}

SessionHistory &app_sessions()
{
	static SessionHistory history(sessions_dir());
	return history;
}

void on_hit_signal(void *, calldata_t *cd)
{
	app_sessions().on_hit(cd);
}

void set_hit_listener(HitListener listener, uint64_t context)
{
	app_sessions().set_hit_listener(listener, context);
}

void session_start()
{
	app_sessions().start();
}

void session_finish()
{
	app_sessions().finish();
}

void session_set_restarting(bool restarting)
{
	app_sessions().set_restarting(restarting);
}

void session_mirror_tick()
{
	app_sessions().mirror_tick();
}

void session_mirror_save(const SessionRecord &copy)
{
	app_sessions().mirror_save(copy);
}

int sessions_recover()
{
	return app_sessions().recover();
}

void sessions_prune()
{
	app_sessions().prune();
}

kiv_data_t *sessions_list_json()
{
	return app_sessions().list_json();
}

kiv_data_t *session_detail_json(const std::string &id)
{
	return app_sessions().detail_json(id);
}

std::string sessions_dir()
{
	return config_root() + "/sessions";
}

std::string live_mirror_path(const std::string &id)
{
	return app_sessions().live_mirror_path(id);
}
