#pragma once
// Shared pieces of the word-sync tests: file helpers on the per-process data root, a push
// recorder, and a loopback service that plays the maker's web service
// (login, industries, manifest and pack downloads).

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "account-session.h"
#include "app-paths.h"
#include "fake-service.h"
#include "test-support.h"
#include "wide-text.h"
#include "wordsync-industries.h"
#include "wordsync-merge.h"
#include "wordsync-model.h"
#include "wordsync-run.h"
#include "wordsync-store.h"

#include "foundation/base.h"
#include "objects/kiv-data.h"

namespace wordsync_test {

// The word sync as a process has it before its first case: no login, an empty data root
// and the state's defaults. Cases of one program share a process and each starts from here.
// The poll thread, once started, lives as long as the process: a case that starts it needs
// a process of its own.
inline void start_from_a_fresh_state()
{
	account_clear_session();
	test_support::remove_tree(utf8_to_wide(config_root()));
	CreateDirectoryW(utf8_to_wide(config_root()).c_str(), nullptr);
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	WordSyncState &state = wordsync_state();
	state.industries.clear();
	state.packs.clear();
	state.custom_words.clear();
	state.custom_file_read = false;
	state.last_sync_at = 0;
	state.next_poll_seconds = 3600;
	state.last_error.clear();
	state.last_ok = false;
	state.last_skipped = false;
	state.last_message.clear();
	state.syncing = false;
	state.industries_loaded = false;
	state.last_finish = 0;
	state.last_finish_ns = 0;
	state.resync_pending = false;
}

// For a fixture's first member: the fresh state comes before the members that set up the
// loopback service (its address goes into the data root).
struct FreshState {
	FreshState() { start_from_a_fresh_state(); }
};

inline bool exists(const std::string &path)
{
	return GetFileAttributesW(utf8_to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline void remove_file(const std::string &path)
{
	DeleteFileW(utf8_to_wide(path).c_str());
}

// Names of the files in a folder ending in ".tmp".
inline std::vector<std::string> temp_files(const std::string &dir)
{
	std::vector<std::string> names;
	WIN32_FIND_DATAW found;
	HANDLE find = FindFirstFileW(utf8_to_wide(dir + "/*.tmp").c_str(), &found);
	if (find == INVALID_HANDLE_VALUE)
		return names;
	do
		names.push_back(wide_to_utf8(found.cFileName));
	while (FindNextFileW(find, &found));
	FindClose(find);
	return names;
}

inline std::string sha256_of(const std::string &text)
{
	std::string hex;
	EXPECT_TRUE(sha256_hex(text, hex));
	return hex;
}

inline const char *merged_header_lines()
{
	return "# TessaribonSorvel 敏感词库（基础通用包 ∪ 行业词库 ∪ 我的词）\n"
	       "# 本文件由客户端自动生成，手动修改会在下次同步时被覆盖；请到「词库」页编辑「我的词」。\n";
}

// True when text is the merged word list of these words, written at a time between
// the two given sync times.
inline bool is_merged_text(const std::string &text, const std::vector<std::string> &words,
			   const std::string &time_before, const std::string &time_after)
{
	std::string body;
	for (const std::string &word : words)
		body += word + "\n";
	for (const std::string &time : {time_before, time_after}) {
		if (text == merged_header_lines() + ("# 同步时间：" + time + "\n") + body)
			return true;
	}
	return false;
}

// Records every log line of the process. The shared capture is meant for one thread;
// here lines arrive from sync, poll and service threads at the same time.
class LogRecorder {
public:
	LogRecorder()
	{
		base_get_log_handler(&previous_, &previous_param_);
		base_set_log_handler(&LogRecorder::handler, &r_);
	}
	~LogRecorder() { base_set_log_handler(previous_, previous_param_); }

	std::vector<std::string> lines() const
	{
		std::lock_guard<std::mutex> lock(r_.mutex);
		return r_.lines;
	}

private:
	// Never freed, for the same reason as the push record below.
	struct Record {
		std::mutex mutex;
		std::vector<std::string> lines;
	};

	static void handler(int level, const char *format, va_list args, void *param)
	{
		char buffer[4096];
		vsnprintf(buffer, sizeof(buffer), format, args);
		auto *record = static_cast<Record *>(param);
		std::lock_guard<std::mutex> lock(record->mutex);
		record->lines.push_back(buffer);
	}

	Record &r_ = *new Record;
	log_handler_t previous_ = nullptr;
	void *previous_param_ = nullptr;
};

// How many recorded log lines contain part.
inline size_t count_containing(const LogRecorder &log, const std::string &part)
{
	size_t n = 0;
	for (const std::string &line : log.lines())
		n += line.find(part) != std::string::npos;
	return n;
}

struct Push {
	std::string type;
	std::string phase;
	bool ok = false;
	bool skipped = false;
	std::string message;
	std::string json;
};

// Records the word-sync pushes; an optional hook runs on the pushing thread.
class PushRecorder {
	// Never freed: a sync or refresh thread may still be returning from the listener
	// when a test ends.
	struct Record {
		std::mutex mutex;
		std::condition_variable changed;
		std::vector<Push> pushes;
		std::function<void(const Push &)> hook;
	};
	Record &r_ = *new Record;

public:
	PushRecorder() { wordsync_set_listener(&PushRecorder::listener, &r_); }
	~PushRecorder() { wordsync_set_listener(nullptr, nullptr); }

	// Runs on the pushing thread before the push is recorded.
	std::function<void(const Push &)> &hook = r_.hook;

	std::vector<Push> pushes() const
	{
		std::lock_guard<std::mutex> lock(r_.mutex);
		return r_.pushes;
	}
	size_t count(const std::string &type) const
	{
		std::lock_guard<std::mutex> lock(r_.mutex);
		size_t n = 0;
		for (const Push &push : r_.pushes)
			n += push.type == type;
		return n;
	}
	// Waits (at most timeout_ms) until n pushes of this type arrived.
	bool wait_for(const std::string &type, size_t n, int timeout_ms = 30000) const
	{
		std::unique_lock<std::mutex> lock(r_.mutex);
		return r_.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
			size_t got = 0;
			for (const Push &push : r_.pushes)
				got += push.type == type;
			return got >= n;
		});
	}
	Push last(const std::string &type) const
	{
		std::lock_guard<std::mutex> lock(r_.mutex);
		for (auto it = r_.pushes.rbegin(); it != r_.pushes.rend(); ++it) {
			if (it->type == type)
				return *it;
		}
		return Push();
	}

private:
	static void listener(kiv_data *data, void *context)
	{
		auto *record = static_cast<Record *>(context);
		Push push;
		const char *text = kiv_data_get_string(data, "type");
		push.type = text ? text : "";
		text = kiv_data_get_string(data, "phase");
		push.phase = text ? text : "";
		push.ok = kiv_data_get_bool(data, "ok");
		push.skipped = kiv_data_get_bool(data, "skipped");
		text = kiv_data_get_string(data, "message");
		push.message = text ? text : "";
		text = kiv_data_get_json(data);
		push.json = text ? text : "";
		if (record->hook)
			record->hook(push);
		std::lock_guard<std::mutex> lock(record->mutex);
		record->pushes.push_back(push);
		record->changed.notify_all();
	}
};

struct ServedPack {
	std::string code;
	std::string kind;
	std::string name;
	int version = 1;
	std::string body;
	std::string sha256;        // empty: the body's own digest
	std::string download_path; // empty: the usual path below the packs prefix
	int status = 200;          // status of the download
	int delay_ms = 0;
	bool truncated = false; // announce the full length, send half and close
};

// The web service of the word-sync tests, on loopback.
class WordService {
public:
	WordService()
	{
		set_api_base_url(service.base_url());
		service.on("POST", "/api/v1/auth/login", [](const FakeRequest &) {
			FakeReply reply;
			reply.body = envelope(0, "ok",
					      R"({"access_token":"at-secret-1","refresh_token":"rt-secret-1","expires_in":7200,)"
					      R"("user":{"id":7,"tamo_user_id":"t7","phone_masked":"138****0000",)"
					      R"("status":"active","registered_at":"2026-01-01","last_login_at":"2026-12-14"}})");
			return reply;
		});
		service.on("GET", "/api/v1/me/industries", [this](const FakeRequest &) {
			FakeReply reply;
			reply.body = envelope(0, "ok", catalogue_json());
			return reply;
		});
		service.on("PUT", "/api/v1/me/industries", [this](const FakeRequest &request) {
			std::lock_guard<std::mutex> lock(mutex);
			selection.clear();
			put_bodies.push_back(request.body);
			std::set<int64_t> ids;
			const std::string &body = request.body;
			for (size_t i = 0; i < body.size();) {
				if (body[i] < '0' || body[i] > '9') {
					i++;
					continue;
				}
				size_t end = body.find_first_not_of("0123456789", i);
				ids.insert(std::stoll(body.substr(i, end - i)));
				i = end == std::string::npos ? body.size() : end;
			}
			for (const auto &industry : catalogue) {
				if (ids.count(industry.first))
					selection.insert(industry.second);
			}
			FakeReply reply;
			reply.body = envelope(0, "ok");
			return reply;
		});
		service.on("GET", "/api/v1/sync/manifest", [this](const FakeRequest &) {
			std::lock_guard<std::mutex> lock(mutex);
			FakeReply reply;
			if (!manifest_override.empty()) {
				reply.status = manifest_status;
				reply.body = manifest_override;
			} else {
				reply.body = envelope(0, "ok", manifest_json_locked());
			}
			reply.delay_ms = manifest_delay_ms;
			return reply;
		});
	}

	// Serves a pack (replacing one of the same code) and lists it in the manifest when
	// it is the base pack or its industry is selected.
	void serve(ServedPack pack)
	{
		std::lock_guard<std::mutex> lock(mutex);
		if (pack.sha256.empty())
			pack.sha256 = sha256_of(pack.body);
		if (pack.download_path.empty())
			pack.download_path = "/api/v1/sync/packs/" + pack.code + "/" + std::to_string(pack.version);
		std::string path = pack.download_path;
		packs[pack.code] = pack;
		service.on("GET", path, [this, code = pack.code](const FakeRequest &) {
			std::lock_guard<std::mutex> lock(mutex);
			const ServedPack &served = packs[code];
			FakeReply reply;
			reply.delay_ms = served.delay_ms;
			if (served.truncated) {
				reply.raw.push_back({0, "HTTP/1.1 200 OK\r\nContent-Length: " +
								std::to_string(served.body.size()) +
								"\r\nConnection: close\r\n\r\n" +
								served.body.substr(0, served.body.size() / 2)});
				return reply;
			}
			reply.status = served.status;
			reply.body = served.body;
			return reply;
		});
	}

	std::string manifest_json_locked() const
	{
		std::string json = "{\"next_poll_seconds\":" + std::to_string(next_poll_seconds) + ",\"packs\":[";
		bool first = true;
		for (const auto &entry : packs) {
			const ServedPack &pack = entry.second;
			if (pack.kind != "base" && !selection.count(pack.code))
				continue;
			json += first ? "" : ",";
			first = false;
			json += "{\"code\":\"" + pack.code + "\",\"kind\":\"" + pack.kind + "\",\"name\":\"" + pack.name +
				"\",\"sha256\":\"" + pack.sha256 + "\",\"download_path\":\"" + pack.download_path +
				"\",\"version\":" + std::to_string(pack.version) + ",\"word_count\":3}";
		}
		return json + "]}";
	}

	std::string catalogue_json()
	{
		std::lock_guard<std::mutex> lock(mutex);
		std::string json = "{\"industries\":[";
		bool first = true;
		for (const auto &industry : catalogue) {
			json += first ? "" : ",";
			first = false;
			json += "{\"id\":" + std::to_string(industry.first) + ",\"code\":\"" + industry.second +
				"\",\"name\":\"" + industry.second + "-name\",\"description\":\"d\",\"selected\":" +
				(selection.count(industry.second) ? "true" : "false") + "}";
		}
		return json + "]}";
	}

	void log_in()
	{
		LoginResult login = account_login("13800000000", "123456");
		ASSERT_TRUE(login.ok) << login.message;
	}

	FakeService service;
	std::mutex mutex;
	std::map<std::string, ServedPack> packs;
	std::map<int64_t, std::string> catalogue; // id -> code
	std::set<std::string> selection;
	std::vector<std::string> put_bodies;
	int next_poll_seconds = 600;
	int manifest_delay_ms = 0;
	std::string manifest_override; // a whole body instead of the usual envelope
	int manifest_status = 200;
};

} // namespace wordsync_test
