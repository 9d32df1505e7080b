/*
 * Brings the local word list up to date with the server's manifest. A run fetches and checks the
 * manifest, downloads the packs that differ into staging files, merges them with the personal
 * words, writes the list and only then moves the staged packs over the cache. The syncing flag in
 * the shared state admits one run at a time, and whoever sets it must reach sync_finish, which
 * clears it. Runs can start on the poll thread, on a thread detached by request_sync or on the
 * caller's own thread. Where both locks are needed, the word-file lock comes before
 * wordsync_mutex().
 */
#include "wordsync-run.h"
#include "account-session.h"
#include "app-paths.h"
#include "wide-text.h"
#include "wordsync-industries.h"
#include "wordsync-model.h"

#include <windows.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <thread>

#include "foundation/base.h"
#include "foundation/os-time.h"
#include "objects/kiv-data.h"
#include "wordsync-json.h"

namespace {

using namespace wordsync_json;

constexpr uint64_t debounce_ns = 30ull * 1000000000ull;
const char *const pack_path_prefix = "/api/v1/sync/packs/";

// Moves verified downloads over the cache; runs under both word-list locks so that no
// merge sees a pack file that disagrees with the applied pack list.
void promote_staged_packs(const std::set<std::string> &codes)
{
	for (const std::string &code : codes) {
		std::wstring from = utf8_to_wide(pack_stage_path(code));
		std::string to_path = pack_cache_path(code);
		std::wstring to = utf8_to_wide(to_path);
		if (from.empty() || to.empty())
			continue;
		// A failed move is logged and the loop goes on, so one locked file does not keep the other
		// packs from moving. The staged file then stays where it is.
		if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
			blog(LOG_WARNING, "[wordsync] atomic rename failed (err=%lu): %s", (unsigned long)GetLastError(),
			     to_path.c_str());
	}
}

int64_t unix_now()
{
	return (int64_t)time(nullptr);
}

bool logged_in()
{
	return account_snapshot().logged_in;
}

// Steps of one run after the run has claimed the syncing flag; always ends in sync_finish.
void run_sync_claimed()
{
	// Each early return before the word list is written leaves state.packs and the cached packs as
	// they were, so the last applied library stays in use.
	WordSyncState &state = wordsync_state();
	push_sync_progress("start", std::string(), 0, 0, "正在检查词库更新");

	if (!logged_in()) {
		sync_finish(false, true, "未登录，已下载词库继续生效");
		return;
	}

	HttpHeaders headers;
	std::string message;
	bool revoked = false;
	// Without a usable token the run counts as skipped, which leaves last_error alone. A lost
	// login is a real failure and gets recorded.
	if (!auth_headers(headers, message, revoked)) {
		sync_finish(false, !revoked, message);
		return;
	}

	ApiResponse response = api_get(api_base_url(), "/api/v1/sync/manifest", headers);
	if (account_check_revoked(response)) {
		sync_finish(false, false, "登录已失效，请重新登录");
		return;
	}
	if (!api_succeeded(response) || response.data.empty()) {
		sync_finish(false, false,
			    "同步失败：" + (response.message.empty() ? std::string("网络连接失败") : response.message));
		return;
	}

	std::vector<ManifestEntry> entries;
	int32_t poll_seconds = 3600;
	std::string error;
	if (!parse_manifest(response.data, entries, poll_seconds, error)) {
		sync_finish(false, false, error);
		return;
	}

	// A manifest that lists no packs is a success that changes only the poll interval. Merging an
	// empty list here would wipe the words of the packs applied earlier.
	if (entries.empty()) {
		{
			std::lock_guard<std::mutex> lock(wordsync_mutex());
			state.next_poll_seconds = poll_seconds;
		}
		sync_finish(true, false, "词库暂未发布，已保留本地词库");
		return;
	}

	std::set<std::string> staged;
	const int total = (int)entries.size();
	for (int i = 0; i < total; i++) {
		const ManifestEntry &entry = entries[i];
		if (pack_cache_matches(entry)) {
			blog(LOG_INFO, "[wordsync] pack up to date: %s v%d", entry.code.c_str(), entry.version);
			// A staging file left by an earlier run is of no use once the cache already matches
			// the manifest.
			DeleteFileW(utf8_to_wide(pack_stage_path(entry.code)).c_str());
			continue;
		}
		// The code goes into the set before the staging file is checked, because the merge and the
		// later move need packs staged by an earlier run as well as those downloaded now.
		staged.insert(entry.code);
		// Verified by an earlier run that failed later on.
		if (pack_file_matches(pack_stage_path(entry.code), entry.sha256))
			continue;
		// The index counts manifest entries, not downloads: with five entries of which the first
		// two are up to date, the first push says 3 of 5.
		push_sync_progress("download", entry.code, i + 1, total,
				   "正在下载 " + entry.name + " v" + std::to_string(entry.version));
		// Packs staged before a failure stay on disk, so the next run can pick them up by their
		// hash instead of downloading them again.
		if (!download_pack(entry, headers, error)) {
			sync_finish(false, false, error);
			return;
		}
		blog(LOG_INFO, "[wordsync] pack downloaded: %s v%d", entry.code.c_str(), entry.version);
	}

	std::vector<PackRecord> packs;
	packs.reserve(entries.size());
	for (const ManifestEntry &entry : entries) {
		PackRecord pack;
		pack.code = entry.code;
		pack.kind = entry.kind;
		pack.name = entry.name;
		pack.sha256 = entry.sha256;
		pack.version = entry.version;
		pack.word_count = entry.word_count;
		packs.push_back(std::move(pack));
	}

	// The merge reads downloads from where they wait; the cache still serves the packs
	// that were up to date.
	std::unique_lock<std::mutex> words_lock(wordsync_words_file_mutex());
	// The word-file lock is held from here until the new pack list is applied, so a save of
	// personal words cannot slip in between the merge and the write.
	std::string text;
	MergeCounts counts;
	bool merged;
	{
		// The merge reads state.custom_words, so it needs the state lock. The lock ends with this
		// block because pushes and the file write below must not run under it.
		std::lock_guard<std::mutex> lock(wordsync_mutex());
		merged = merge_word_lists_staged(packs, state.custom_words, staged, text, counts, error);
	}
	if (!merged) {
		// Released before sync_finish, which writes the state file and calls the listener; neither
		// should hold up a waiting save of personal words.
		words_lock.unlock();
		sync_finish(false, false, error.empty() ? std::string("合并词库失败") : error);
		return;
	}

	push_sync_progress("merge", std::string(), 0, 0, "正在应用新词库");

	if (!ensure_directory(words_dir())) {
		words_lock.unlock();
		sync_finish(false, false, "无法创建词库目录");
		return;
	}
	if (!write_wordsync_file(words_path(), text)) {
		words_lock.unlock();
		sync_finish(false, false, "写入词库文件失败，已保留旧词库");
		return;
	}

	{
		// The list on disk is already the new one. Moving the files and replacing state.packs
		// under one lock keeps readers of the state from seeing new records with old cache files.
		std::lock_guard<std::mutex> lock(wordsync_mutex());
		promote_staged_packs(staged);
		state.packs = std::move(packs);
		state.next_poll_seconds = poll_seconds;
		mark_selected_industries(state.packs);
	}
	words_lock.unlock();

	sync_finish(true, false, "词库已更新，共 " + std::to_string(counts.merged) + " 个词");
}

// Runs again, on this thread, when a change arrived while a run was going on.
void run_pending_syncs()
{
	WordSyncState &state = wordsync_state();
	// Taking the mark and clearing it in one step means several changes during one run lead to a
	// single extra run, while a change during that extra run sets the mark again and causes
	// another round.
	while (state.resync_pending.exchange(false)) {
		// A run that starts from now on already sees the change.
		if (state.syncing.exchange(true))
			return;
		blog(LOG_INFO, "[wordsync] sync started again for a change made during the last run");
		run_sync_claimed();
	}
}

void poll_loop()
{
	WordSyncState &state = wordsync_state();
	while (!state.poller_stop.load()) {
		if (logged_in()) {
			int32_t poll_seconds;
			bool last_ok;
			{
				std::lock_guard<std::mutex> lock(wordsync_mutex());
				poll_seconds = state.next_poll_seconds;
				last_ok = state.last_ok;
			}
			// After a failed or skipped run the wait is at most five minutes: an interval of 3600
			// becomes 300 while last_ok is false and returns to 3600 after a success.
			int64_t interval = (last_ok || poll_seconds <= 300) ? poll_seconds : 300;
			// The finish time is read before the clock, so the unsigned difference below cannot
			// wrap around when a run ends in between. Zero means no run has finished in this
			// process, and a sync is due at once.
			uint64_t finished = state.last_finish_ns.load();
			uint64_t now = os_gettime_ns();
			if (!state.syncing.load() &&
			    (finished == 0 || now - finished >= (uint64_t)interval * 1000000000ull))
				run_sync();
		}
		// Conditions are checked about every two seconds, in four short sleeps so that a stop
		// request is noticed within roughly half a second.
		for (int step = 0; step < 4; step++) {
			if (state.poller_stop.load())
				return;
			os_sleep_ms(500);
		}
	}
}

} // namespace

// Accepts only paths below the pack prefix on the API host, since the request carries the
// account's token. Both parse_manifest and download_pack call it, so a caller that builds its own
// entry gets the same check.
bool pack_path_valid(const std::string &path)
{
	if (path.empty() || path.find("://") != std::string::npos || path.find("..") != std::string::npos)
		return false;
	if (path.compare(0, strlen(pack_path_prefix), pack_path_prefix) != 0)
		return false;
	// Other spellings of a parent step ("%2e", a backslash) and control bytes are refused
	// as well: the server decodes the path before it looks it up.
	for (size_t i = 0; i < path.size(); i++) {
		// Without the cast, bytes above 0x7F would be negative where char is signed and would be
		// refused as control bytes.
		unsigned char c = (unsigned char)path[i];
		if (c <= 0x20 || c == 0x7F || c == '\\')
			return false;
		if (c == '%' && i + 2 < path.size() && path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E'))
			return false;
	}
	return true;
}

bool auth_headers(HttpHeaders &headers, std::string &message, bool &revoked)
{
	revoked = false;
	if (!logged_in()) {
		message = "未登录，已下载词库继续生效";
		return false;
	}
	std::string token;
	if (account_valid_access_token(token) && !token.empty()) {
		headers["Authorization"] = "Bearer " + token;
		return true;
	}
	// The login is checked a second time because asking for a token can end it. Still logged in
	// means the token could not be had for now; logged out means the session is gone, and only
	// then is revoked set.
	if (logged_in()) {
		message = "网络连接失败，词库更新已暂停；已下载词库继续生效";
		return false;
	}
	revoked = true;
	message = "登录已失效，请重新登录";
	return false;
}

bool parse_manifest(const std::string &json, std::vector<ManifestEntry> &entries, int32_t &poll_seconds,
		    std::string &error)
{
	data_ptr doc = parse_object(json);
	if (!doc) {
		error = "同步清单格式异常";
		return false;
	}

	// Written before the pack list is looked at, so poll_seconds can change even when the function
	// returns false.
	poll_seconds = poll_seconds_valid(kiv_data_get_int(doc.get(), "next_poll_seconds"));

	entries.clear();
	if (!has_array(doc.get(), "packs")) {
		error = "同步清单缺少词包列表";
		return false;
	}

	array_ptr array(kiv_data_get_array(doc.get(), "packs"));
	size_t count = kiv_data_array_count(array.get());
	for (size_t i = 0; i < count; i++) {
		data_ptr element(kiv_data_array_item(array.get(), i));
		ManifestEntry entry;
		entry.code = get_string(element.get(), "code");
		entry.kind = get_string(element.get(), "kind");
		entry.name = get_string(element.get(), "name");
		// Lower case here lets download_pack compare the digest as plain text.
		entry.sha256 = hex_to_lower(get_string(element.get(), "sha256"));
		entry.download_path = get_string(element.get(), "download_path");
		entry.version = get_int32(element.get(), "version");
		entry.word_count = get_int32(element.get(), "word_count");
		// A bad entry is dropped and the rest are kept. The function fails only when entries were
		// listed and none passed; an empty list is a valid answer.
		if (pack_code_valid(entry.code) && entry.version > 0 && !entry.sha256.empty() &&
		    pack_path_valid(entry.download_path)) {
			entries.push_back(std::move(entry));
		} else {
			blog(LOG_WARNING, "[wordsync] manifest entry rejected (code=%s version=%d)", entry.code.c_str(),
			     entry.version);
		}
	}

	if (entries.empty()) {
		if (count == 0)
			return true;
		error = "同步清单中的词包均无效";
		return false;
	}

	// The list size stands for "not found" and also ends the loop at the first match. The swap
	// then puts the base pack first: [a, b, base] becomes [base, b, a].
	size_t base = entries.size();
	for (size_t i = 0; i < entries.size() && base == entries.size(); i++) {
		if (entries[i].code == "base")
			base = i;
	}
	if (base == entries.size()) {
		entries.clear();
		error = "同步清单缺少基础通用包";
		return false;
	}
	if (base != 0)
		std::swap(entries[0], entries[base]);
	return true;
}

bool download_pack(const ManifestEntry &entry, const HttpHeaders &headers, std::string &error)
{
	HttpResult result;
	if (pack_path_valid(entry.download_path))
		result = http_get(api_base_url(), entry.download_path, headers);
	if (result.status != 200) {
		error = "下载词包失败：" + entry.code + "（HTTP " + std::to_string(result.status) + "）";
		return false;
	}
	// The size limit is applied before hashing and writing, and an empty body is refused even with
	// status 200.
	if (result.body.empty() || result.body.size() > WORDSYNC_PACK_MAX_BYTES) {
		error = "词包内容异常：" + entry.code;
		return false;
	}
	std::string digest;
	// Nothing reaches the disk until the digest matches the manifest, so a staging file is written
	// only from verified bytes.
	if (!sha256_hex(result.body, digest) || hex_to_lower(digest) != entry.sha256) {
		error = "词包校验失败：" + entry.code;
		return false;
	}
	if (!ensure_directory(wordsync_packs_dir())) {
		error = "无法创建词库缓存目录";
		return false;
	}
	std::string path = pack_stage_path(entry.code);
	if (path.empty() || !write_wordsync_file(path, result.body)) {
		error = "写入词包缓存失败：" + entry.code;
		return false;
	}
	return true;
}

// Must be called without wordsync_mutex() held: it takes the lock itself, and so does
// push_sync_done.
void sync_finish(bool ok, bool skipped, const std::string &message)
{
	WordSyncState &state = wordsync_state();
	{
		std::lock_guard<std::mutex> lock(wordsync_mutex());
		int64_t now = unix_now();
		state.last_ok = ok;
		state.last_skipped = skipped;
		state.last_message = message;
		state.last_finish = now;
		state.last_finish_ns = os_gettime_ns();
		// A skipped run records its message and finish time but keeps the last sync time and last
		// error, so being logged out does not hide an earlier failure.
		if (!skipped) {
			if (ok) {
				state.last_sync_at = now;
				state.last_error.clear();
			} else {
				state.last_error = message;
			}
		}
		state_save();
	}
	// Cleared after the results are stored and before the push, so a listener that reacts by
	// asking for a sync is not turned away by the run that just ended.
	state.syncing = false;
	blog(LOG_INFO, "[wordsync] sync finished ok=%d skipped=%d: %s", ok ? 1 : 0, skipped ? 1 : 0, message.c_str());
	push_sync_done(ok, skipped, message);
}

void run_sync()
{
	WordSyncState &state = wordsync_state();
	// The exchange tests and claims in one step; of two threads arriving together, one sees false
	// and runs.
	if (state.syncing.exchange(true)) {
		blog(LOG_INFO, "[wordsync] sync skipped: another sync in progress");
		return;
	}
	run_sync_claimed();
	run_pending_syncs();
}

void run_sync_after_change()
{
	WordSyncState &state = wordsync_state();
	for (;;) {
		if (!state.syncing.exchange(true)) {
			run_sync_claimed();
			run_pending_syncs();
			return;
		}
		state.resync_pending = true;
		// The running sync looks for the mark after it clears its flag; when it has
		// already done both, claim the run here instead.
		if (state.syncing.load()) {
			blog(LOG_INFO, "[wordsync] sync queued behind the running sync");
			return;
		}
	}
}

void request_sync(const char *reason, bool force)
{
	const char *name = reason ? reason : "";
	WordSyncState &state = wordsync_state();
	if (!logged_in()) {
		blog(LOG_INFO, "[wordsync] request_sync(%s) ignored: not logged in", name);
		return;
	}
	// Only an early way out. The claim itself happens in run_sync on the new thread, so two
	// requests passing here together still give one run.
	if (state.syncing.load())
		return;
	if (!force) {
		// Ten seconds after a finished run an unforced request is dropped, and after 30 it goes
		// through. The force flag lifts this wait only, not the login or running checks.
		uint64_t finished = state.last_finish_ns.load();
		if (finished != 0 && os_gettime_ns() - finished < debounce_ns) {
			blog(LOG_INFO, "[wordsync] request_sync(%s) debounced", name);
			return;
		}
	}
	blog(LOG_INFO, "[wordsync] request_sync(%s) started", name);
	std::thread(run_sync).detach();
}

void wordsync_start_poller()
{
	WordSyncState &state = wordsync_state();
	if (state.poller_started.exchange(true))
		return;
	state.poller_stop = false;
	std::thread(poll_loop).detach();
	if (logged_in())
		request_sync("startup", false);
}

void wordsync_stop_poller()
{
	// Only sets the flag and does not wait: a run already going on in the poll thread continues to
	// its end.
	wordsync_state().poller_stop = true;
}
