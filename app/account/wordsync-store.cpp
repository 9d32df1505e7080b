/*
 * Holds the process-wide word-sync state with its two locks, and loads and saves it as files under
 * the configuration root. wordsync_init creates the folders, reads the personal words and
 * state.json, and falls back to importing an existing word list when no personal file could be
 * read. Reads are limited in size and give the whole file or nothing; writes go through
 * write_file_atomic. Server-supplied pack codes become file names only after pack_code_valid
 * accepts them.
 */
#include "wordsync-store.h"
#include "app-paths.h"
#include "wide-text.h"
#include "wordsync-merge.h"

#include <windows.h>

#include <memory>

#include "foundation/base.h"
#include "foundation/os-file.h"
#include "objects/kiv-data.h"
#include "wordsync-json.h"

namespace {

using namespace wordsync_json;

const char *const custom_words_header = "# 我的词（一行一词，# 开头为注释；只保存在这台电脑上）";

// Closes the file on every return path of read_file_limited. CreateFileW reports failure as
// INVALID_HANDLE_VALUE, not null, hence the test.
struct handle_closer {
	HANDLE handle;
	~handle_closer()
	{
		if (handle != INVALID_HANDLE_VALUE)
			CloseHandle(handle);
	}
};

} // namespace

WordSyncState &wordsync_state()
{
	// Never destroyed: detached sync and poll threads may still use it while the
	// process exits.
	static WordSyncState *state = new WordSyncState;
	return *state;
}

std::mutex &wordsync_mutex()
{
	// Allocated and never freed for the same reason as the state: a detached thread may still lock
	// it during exit.
	static std::mutex *mutex = new std::mutex;
	return *mutex;
}

std::mutex &wordsync_words_file_mutex()
{
	static std::mutex *mutex = new std::mutex;
	return *mutex;
}

std::string wordsync_dir()
{
	return config_root() + "/wordsync";
}

std::string wordsync_packs_dir()
{
	return wordsync_dir() + "/packs";
}

std::string state_path()
{
	return wordsync_dir() + "/state.json";
}

std::string custom_words_path()
{
	return wordsync_dir() + "/custom-words.txt";
}

std::string pack_cache_path(const std::string &code)
{
	// Callers must be ready for an empty path, which here means a refused code.
	if (!pack_code_valid(code))
		return std::string();
	return wordsync_packs_dir() + "/" + code + ".txt";
}

std::string pack_stage_path(const std::string &code)
{
	// Pack codes hold no ".", so this name never meets a cached pack's name.
	if (!pack_code_valid(code))
		return std::string();
	return wordsync_packs_dir() + "/" + code + ".new.txt";
}

namespace {

// Windows opens a device, not a file, for these names whatever extension follows them, so
// a pack cached as "con.txt" would be written to the console and never read back.
bool is_device_name(const std::string &code)
{
	static const char *const devices[] = {"con", "prn", "aux", "nul"};
	for (const char *device : devices)
		if (code == device)
			return true;
	// Exactly four characters are needed: "com1" is refused, while "com10" and "command" are
	// ordinary names.
	return code.size() == 4 && (code.compare(0, 3, "com") == 0 || code.compare(0, 3, "lpt") == 0) &&
	       code[3] >= '0' && code[3] <= '9';
}

} // namespace

bool pack_code_valid(const std::string &code)
{
	// Upper case is refused too. Windows file names ignore case, so "Base" and "base" would
	// otherwise share one cache file.
	if (code.empty() || code.size() > 64)
		return false;
	for (char c : code) {
		bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
		if (!ok)
			return false;
	}
	return !is_device_name(code);
}

bool ensure_directory(const std::string &path)
{
	if (path.empty())
		return false;
	// The result of os_mkdirs is not used; the attributes below decide. A folder that already
	// exists passes, and a plain file of that name fails.
	os_mkdirs(path.c_str());
	std::wstring wide = utf8_to_wide(path);
	if (wide.empty())
		return false;
	DWORD attributes = GetFileAttributesW(wide.c_str());
	return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool read_file_limited(const std::string &path, std::string &out, size_t max_bytes)
{
	// Cleared first and filled only by the final swap, so a failed read never leaves part of a
	// file in the caller's string.
	out.clear();
	std::wstring wide = utf8_to_wide(path);
	if (wide.empty())
		return false;

	// Sharing for reading only makes the open fail while another handle has the file open for
	// writing.
	handle_closer file{CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
				       FILE_ATTRIBUTE_NORMAL, nullptr)};
	if (file.handle == INVALID_HANDLE_VALUE)
		return false;

	LARGE_INTEGER size;
	// ReadFile takes a 32-bit length, so the size must fit a DWORD whatever limit the caller
	// passes. Empty files count as failures, which also keeps &text[0] below on a real character.
	if (!GetFileSizeEx(file.handle, &size) || size.QuadPart < 1 || (uint64_t)size.QuadPart > max_bytes ||
	    size.QuadPart > (LONGLONG)MAXDWORD)
		return false;

	std::string text((size_t)size.QuadPart, '\0');
	DWORD read = 0;
	// A short read is a failure as well, for instance when the file shrank after its size was
	// taken.
	if (!ReadFile(file.handle, &text[0], (DWORD)text.size(), &read, nullptr) || read != text.size())
		return false;
	out.swap(text);
	return true;
}

bool write_wordsync_file(const std::string &path, const std::string &text)
{
	AtomicWriteError error;
	if (write_file_atomic(path, text, &error))
		return true;
	if (error.step == AtomicWriteStep::replace)
		blog(LOG_WARNING, "[wordsync] atomic rename failed (err=%lu): %s", error.code, path.c_str());
	return false;
}

// Reads plain fields, so the caller holds wordsync_mutex(). The outcome of the last run (last_ok,
// last_skipped, last_message and the finish times) is not written and starts afresh with each
// process.
std::string state_to_json()
{
	WordSyncState &state = wordsync_state();
	data_ptr doc(kiv_data_create());

	array_ptr industries(industries_to_array(state.industries));
	kiv_data_set_array(doc.get(), "industries", industries.get());

	array_ptr packs(kiv_data_array_create());
	for (const PackRecord &pack : state.packs) {
		data_ptr item(kiv_data_create());
		kiv_data_set_string(item.get(), "code", pack.code.c_str());
		kiv_data_set_string(item.get(), "kind", pack.kind.c_str());
		kiv_data_set_string(item.get(), "name", pack.name.c_str());
		kiv_data_set_string(item.get(), "sha256", pack.sha256.c_str());
		kiv_data_set_int(item.get(), "version", pack.version);
		kiv_data_set_int(item.get(), "word_count", pack.word_count);
		kiv_data_array_push_back(packs.get(), item.get());
	}
	kiv_data_set_array(doc.get(), "packs", packs.get());

	kiv_data_set_int(doc.get(), "last_sync_at", state.last_sync_at);
	kiv_data_set_int(doc.get(), "next_poll_seconds", state.next_poll_seconds);
	kiv_data_set_string(doc.get(), "last_error", state.last_error.c_str());

	const char *json = kiv_data_get_json(doc.get());
	// Copied into a string while doc is still alive; the fallback keeps the file a valid JSON
	// object.
	return json && *json ? std::string(json) : std::string("{}");
}

void state_load()
{
	// A missing, empty or oversized file leaves the state's defaults in place without a log line.
	std::string text;
	if (!read_file_limited(state_path(), text, WORDSYNC_STATE_MAX_BYTES))
		return;

	data_ptr doc = parse_object(text);
	if (!doc) {
		blog(LOG_WARNING, "[wordsync] state.json corrupted, ignoring");
		return;
	}

	WordSyncState &state = wordsync_state();
	// A missing array keeps the current list, while one that is present replaces the list as a
	// whole, even with no usable entries.
	if (has_array(doc.get(), "industries")) {
		array_ptr array(kiv_data_get_array(doc.get(), "industries"));
		std::vector<IndustryRecord> industries;
		for (size_t i = 0, n = kiv_data_array_count(array.get()); i < n; i++) {
			data_ptr item(kiv_data_array_item(array.get(), i));
			IndustryRecord industry = industry_from_data(item.get());
			if (!industry.code.empty())
				industries.push_back(std::move(industry));
		}
		state.industries.swap(industries);
	}
	if (has_array(doc.get(), "packs")) {
		array_ptr array(kiv_data_get_array(doc.get(), "packs"));
		std::vector<PackRecord> packs;
		for (size_t i = 0, n = kiv_data_array_count(array.get()); i < n; i++) {
			data_ptr item(kiv_data_array_item(array.get(), i));
			PackRecord pack;
			pack.code = get_string(item.get(), "code");
			pack.kind = get_string(item.get(), "kind");
			pack.name = get_string(item.get(), "name");
			pack.sha256 = get_string(item.get(), "sha256");
			pack.version = get_int32(item.get(), "version");
			pack.word_count = get_int32(item.get(), "word_count");
			// Codes are checked again on load because they name cache files, and state.json may
			// have been edited by hand.
			if (pack_code_valid(pack.code))
				packs.push_back(std::move(pack));
		}
		state.packs.swap(packs);
	}

	state.last_sync_at = kiv_data_get_int(doc.get(), "last_sync_at");
	// An interval out of range is not clamped to the nearest limit: a stored 60 becomes 3600, not
	// 300.
	state.next_poll_seconds = poll_seconds_valid(kiv_data_get_int(doc.get(), "next_poll_seconds"));
	state.last_error = get_string(doc.get(), "last_error");
}

// Needs wordsync_mutex() held, since it serializes the state. Failures are logged or ignored and
// never reported, so memory stays ahead of the file until a later save succeeds.
void state_save()
{
	if (!ensure_directory(wordsync_dir()))
		return;
	std::string path = state_path();
	if (!write_wordsync_file(path, state_to_json()))
		blog(LOG_WARNING, "[wordsync] write state failed: %s", path.c_str());
}

// Takes wordsync_mutex() itself, unlike the other load and save functions here, so calling it with
// the lock held would deadlock. The file is read before locking to keep disk access out of the
// lock.
void custom_words_load()
{
	WordSyncState &state = wordsync_state();
	std::string text;
	bool read = read_file_limited(custom_words_path(), text, WORDSYNC_CUSTOM_MAX_BYTES);
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	state.custom_words.clear();
	// Kept apart from the word count: a file that was read but holds no words is a deliberate
	// empty list and must not trigger the import.
	state.custom_file_read = read;
	if (read)
		state.custom_words = split_word_lines(text);
}

void custom_words_write()
{
	if (!ensure_directory(wordsync_dir()))
		return;
	// The header line makes the file non-empty even without words. read_file_limited refuses empty
	// files, so without it a cleared list would look like a missing file at the next start and the
	// old words would be imported again.
	std::string text = custom_words_header;
	text += "\n";
	for (const std::string &word : wordsync_state().custom_words) {
		text += word;
		text += "\n";
	}
	std::string path = custom_words_path();
	if (!write_wordsync_file(path, text))
		blog(LOG_WARNING, "[wordsync] write custom words failed: %s", path.c_str());
}

void legacy_words_import()
{
	WordSyncState &state = wordsync_state();
	if (state.custom_file_read)
		return;
	std::string text;
	if (!read_file_limited(words_path(), text, WORDSYNC_PACK_MAX_BYTES))
		return;
	std::vector<std::string> words = split_word_lines(text);
	// Nothing is marked as read in this case, so the import is tried again at the next start.
	if (words.empty())
		return;
	state.custom_words = std::move(words);
	// Marks the personal list as present, as if it had been loaded from its own file.
	state.custom_file_read = true;
	custom_words_write();
	blog(LOG_INFO, "[wordsync] legacy word list imported into custom words (%zu entries)",
	     state.custom_words.size());
}

void wordsync_init()
{
	std::string dir = wordsync_dir();
	if (!ensure_directory(dir))
		blog(LOG_WARNING, "[wordsync] cannot create wordsync dir: %s", dir.c_str());
	ensure_directory(wordsync_packs_dir());

	// Comes before the lock because it locks by itself, and before the import because that depends
	// on custom_file_read.
	custom_words_load();

	std::lock_guard<std::mutex> lock(wordsync_mutex());
	state_load();
	legacy_words_import();
	WordSyncState &state = wordsync_state();
	blog(LOG_INFO, "[wordsync] init: %zu cached packs, %zu custom words", state.packs.size(),
	     state.custom_words.size());
}

IndustryRecord industry_from_data(kiv_data_t *item)
{
	using wordsync_json::get_string;
	IndustryRecord industry;
	industry.id = kiv_data_get_int(item, "id");
	industry.code = get_string(item, "code");
	industry.name = get_string(item, "name");
	industry.description = get_string(item, "description");
	industry.selected = kiv_data_get_bool(item, "selected");
	return industry;
}

kiv_data_array_t *industries_to_array(const std::vector<IndustryRecord> &industries)
{
	// The caller owns the returned array. Each item's own reference is released once it has been
	// pushed.
	kiv_data_array_t *array = kiv_data_array_create();
	for (const IndustryRecord &industry : industries) {
		kiv_data_t *item = kiv_data_create();
		kiv_data_set_int(item, "id", industry.id);
		kiv_data_set_string(item, "code", industry.code.c_str());
		kiv_data_set_string(item, "name", industry.name.c_str());
		kiv_data_set_string(item, "description", industry.description.c_str());
		kiv_data_set_bool(item, "selected", industry.selected);
		kiv_data_array_push_back(array, item);
		kiv_data_release(item);
	}
	return array;
}
