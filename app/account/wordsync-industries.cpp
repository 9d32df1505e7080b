/*
 * Holds the industry list for the logged-in account, saves the account's choice to the service and
 * stores personal words. Fetched lists pass through parse_industries and replace_industries into
 * the shared state, where select_industries looks up the ids that put_industries sends.
 * save_custom_words takes another path and rebuilds the merged word file from the cached packs.
 * Functions here lock wordsync_mutex() themselves, directly or through a push, so call them
 * without it; mark_selected_industries is the exception and expects it held.
 */
#include "wordsync-industries.h"
#include "account-session.h"
#include "app-paths.h"
#include "wordsync-merge.h"
#include "wordsync-model.h"
#include "wordsync-run.h"

#include <memory>
#include <set>
#include <thread>
#include <unordered_set>

#include "foundation/base.h"
#include "objects/kiv-data.h"
#include "wordsync-json.h"

namespace {

using namespace wordsync_json;

const char *const industries_path = "/api/v1/me/industries";
const char *const login_needed = "请先登录账号再选择行业";

// Reports a failure twice, in the returned result and as a push to the listener. The push locks
// wordsync_mutex(), so no caller may hold it here.
IndustryResult refuse(int32_t code, const std::string &message)
{
	IndustryResult result;
	result.code = code;
	result.message = message;
	push_word_sources(false, message);
	return result;
}

void replace_industries(std::vector<IndustryRecord> &industries)
{
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	// After the swap the caller's vector holds the old list, which is destroyed once the lock is
	// gone.
	wordsync_state().industries.swap(industries);
	state_save();
}

// The selection's own catalogue fetch: replaces the list quietly, no push.
void refresh_industries_inline()
{
	HttpHeaders headers;
	std::string message;
	bool revoked = false;
	if (!auth_headers(headers, message, revoked))
		return;
	ApiResponse response = api_get(api_base_url(), industries_path, headers);
	if (account_check_revoked(response) || !api_succeeded(response) || response.data.empty())
		return;
	std::vector<IndustryRecord> industries;
	std::string error;
	if (parse_industries(response.data, industries, error))
		replace_industries(industries);
}

} // namespace

// Fills a local list and swaps it in at the end, so the caller's vector is untouched on failure. A
// missing "industries" key is an error, but an empty array succeeds and yields an empty list.
// Entries with a non-positive id or an invalid code are dropped one by one without failing the
// rest.
bool parse_industries(const std::string &json, std::vector<IndustryRecord> &industries, std::string &error)
{
	data_ptr doc = parse_object(json);
	if (!doc) {
		error = "行业列表格式异常";
		return false;
	}
	if (!has_array(doc.get(), "industries")) {
		error = "行业列表缺失";
		return false;
	}

	array_ptr array(kiv_data_get_array(doc.get(), "industries"));
	std::vector<IndustryRecord> list;
	for (size_t i = 0, n = kiv_data_array_count(array.get()); i < n; i++) {
		data_ptr element(kiv_data_array_item(array.get(), i));
		IndustryRecord industry = industry_from_data(element.get());
		if (industry.id > 0 && pack_code_valid(industry.code))
			list.push_back(std::move(industry));
	}
	industries.swap(list);
	return true;
}

void refresh_industries()
{
	HttpHeaders headers;
	std::string message;
	bool revoked = false;
	if (!auth_headers(headers, message, revoked))
		return;

	ApiResponse response = api_get(api_base_url(), industries_path, headers);
	if (account_check_revoked(response))
		return;
	if (!api_succeeded(response) || response.data.empty())
		return;

	std::vector<IndustryRecord> industries;
	std::string error;
	if (!parse_industries(response.data, industries, error)) {
		blog(LOG_WARNING, "[wordsync] refresh sources parse failed: %s", error.c_str());
		return;
	}
	// The list goes in before the push, because the push builds its model from the shared state.
	// The inline fetch above leaves industries_loaded alone.
	replace_industries(industries);
	wordsync_state().industries_loaded = true;
	push_word_sources(true, std::string());
}

void wordsync_refresh_industries_async()
{
	if (!account_snapshot().logged_in)
		return;
	std::thread(refresh_industries).detach();
}

// Ids come out in the order of the codes, repeats included. At the first unknown code it stops
// with that code in missing, and ids then holds just the matches before it. No codes at all counts
// as success with no ids.
bool industry_ids_for_codes(const std::vector<std::string> &codes, std::vector<int64_t> &ids, std::string &missing)
{
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	const std::vector<IndustryRecord> &industries = wordsync_state().industries;
	ids.clear();
	for (const std::string &code : codes) {
		bool found = false;
		for (const IndustryRecord &industry : industries) {
			if (industry.code == code) {
				ids.push_back(industry.id);
				found = true;
				break;
			}
		}
		if (!found) {
			missing = code;
			return false;
		}
	}
	return true;
}

IndustryResult select_industries(const std::vector<std::string> &codes)
{
	if (!account_snapshot().logged_in)
		return refuse(10002, login_needed);
	if (codes.size() > WORDSYNC_MAX_INDUSTRIES)
		return refuse(10001, "最多选择 32 个行业");

	std::vector<int64_t> ids;
	std::string missing;
	// An unknown code may only mean that the local list is old, so it is fetched once more before
	// the choice is refused.
	if (!industry_ids_for_codes(codes, ids, missing)) {
		refresh_industries_inline();
		if (!industry_ids_for_codes(codes, ids, missing))
			return refuse(10004, "行业「" + missing + "」已下架，请刷新后重试");
	}
	return put_industries(ids);
}

IndustryResult put_industries(const std::vector<int64_t> &ids)
{
	if (!account_snapshot().logged_in)
		return refuse(10002, login_needed);

	HttpHeaders headers;
	std::string message;
	bool revoked = false;
	if (!auth_headers(headers, message, revoked))
		return refuse(revoked ? 10002 : -1, message);

	std::string body = "{\"industry_ids\":[";
	std::set<int64_t> taken;
	// Skips non-positive and repeated ids. The id is already in the set when the comma is decided,
	// so the first one gets none: {5, 0, 5, 9} becomes [5,9]. An empty selection is still sent, as
	// [].
	for (int64_t id : ids) {
		if (id <= 0 || !taken.insert(id).second)
			continue;
		if (taken.size() > 1)
			body += ",";
		body += std::to_string(id);
		if (taken.size() == WORDSYNC_MAX_INDUSTRIES)
			break;
	}
	body += "]}";

	ApiResponse response = api_put(api_base_url(), industries_path, body, headers);
	if (account_check_revoked(response))
		return refuse(10002, "登录已失效，请重新登录");
	if (!api_succeeded(response))
		return refuse(response.code,
			      response.message.empty() ? std::string("保存行业选择失败，请稍后重试") : response.message);

	// The reply may carry the updated list. If it is empty or cannot be parsed, the old list stays
	// and the save still counts as successful.
	if (!response.data.empty()) {
		std::vector<IndustryRecord> industries;
		std::string error;
		if (parse_industries(response.data, industries, error))
			replace_industries(industries);
	}

	IndustryResult result;
	result.ok = true;
	result.code = 0;
	result.message = "行业选择已更新，正在同步词库";
	push_word_sources(true, result.message);
	// A run already under way may have fetched its manifest before the new choice
	// reached the service: then the choice is synced as soon as that run ends.
	run_sync_after_change();
	return result;
}

// Derives every selected flag afresh from the non-base packs: with packs base and "a", industry
// "a" becomes selected and "b" is cleared.
void mark_selected_industries(const std::vector<PackRecord> &packs)
{
	std::unordered_set<std::string> codes;
	for (const PackRecord &pack : packs) {
		if (!pack_is_base(pack))
			codes.insert(pack.code);
	}
	for (IndustryRecord &industry : wordsync_state().industries)
		industry.selected = codes.count(industry.code) != 0;
}

bool save_custom_words(const std::vector<std::string> &words, std::string &message)
{
	message.clear();
	std::vector<std::string> taken;
	std::unordered_set<std::string> seen;
	for (const std::string &given : words) {
		std::string word = trim_ascii_space(given);
		// split_word_lines treats such lines as comments, so they are dropped here too; "a//b" is
		// kept.
		if (word.empty() || word[0] == '#' || word.compare(0, 2, "//") == 0)
			continue;
		// The limit counts bytes after trimming: 85 three-byte characters (255) pass, 86 (258) do
		// not, and one such word rejects the whole save.
		if (word.size() > WORDSYNC_MAX_WORD_BYTES) {
			message = "有敏感词过长（最多 256 字节）";
			push_word_sources(false, message);
			return false;
		}
		if (seen.insert(word).second)
			taken.push_back(std::move(word));
	}
	if (taken.size() > WORDSYNC_MAX_CUSTOM_WORDS) {
		message = "“我的词”最多 20000 个";
		push_word_sources(false, message);
		return false;
	}

	// Taken now because the list is moved into the state below.
	size_t count = taken.size();
	{
		// Held until the word list is written: a sync that applies new packs meanwhile
		// either sees these words or is seen by this merge.
		std::lock_guard<std::mutex> words_lock(wordsync_words_file_mutex());
		// Declared outside the inner block so that the merged file is written after
		// wordsync_mutex() is released, under the words file mutex alone.
		std::string text;
		{
			std::lock_guard<std::mutex> lock(wordsync_mutex());
			WordSyncState &state = wordsync_state();
			state.custom_words = std::move(taken);
			state.custom_file_read = true;
			custom_words_write();
			MergeCounts counts;
			std::string error;
			// Best-effort mode, so a missing pack cannot keep personal words from being saved.
			merge_word_lists(state.packs, state.custom_words, false, text, counts, error);
		}
		if (!ensure_directory(words_dir()))
			message = "无法创建词库目录";
		else if (!write_wordsync_file(words_path(), text))
			message = "写入词库文件失败";
	}
	if (!message.empty()) {
		push_word_sources(false, message);
		return false;
	}

	blog(LOG_INFO, "[wordsync] custom words saved (%zu entries), merged file rebuilt", count);
	push_word_sources(true, "已保存，约 2 秒内生效");
	return true;
}
