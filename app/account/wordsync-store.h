#pragma once
// Word-sync state and its files under the configuration root: the sync state, the
// streamer's personal words and one cached file per downloaded word pack.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "atomic-file.h"

// words_dir() and words_path(): the word list file the bleep filter rereads.
#include "word-list.h"

struct IndustryRecord {
	int64_t id = 0;
	std::string code;
	std::string name;
	std::string description;
	bool selected = false;
};

struct kiv_data;
// An industry as the service and state.json write it: id, code, name, description, selected.
IndustryRecord industry_from_data(struct kiv_data *item);
struct kiv_data_array;
// The industries in that form, in order: a new array the caller releases.
struct kiv_data_array *industries_to_array(const std::vector<IndustryRecord> &industries);

struct PackRecord {
	std::string code;
	std::string kind;
	std::string name;
	std::string sha256; // lower-case hexadecimal
	int32_t version = 0;
	int32_t word_count = 0;
};

// Process-wide. Plain fields only under wordsync_mutex(); atomics without it.
struct WordSyncState {
	std::vector<IndustryRecord> industries;
	std::vector<PackRecord> packs; // applied by the last successful sync, base pack first
	std::vector<std::string> custom_words;
	bool custom_file_read = false;
	int64_t last_sync_at = 0;
	int32_t next_poll_seconds = 3600;
	std::string last_error;
	bool last_ok = false;
	bool last_skipped = false;
	std::string last_message;

	std::atomic<bool> syncing{false};
	std::atomic<bool> industries_loaded{false};
	std::atomic<int64_t> last_finish{0}; // Unix seconds
	// Monotonic twin of last_finish: debounce and poll intervals must not stall when
	// the wall clock is set back.
	std::atomic<uint64_t> last_finish_ns{0};
	std::atomic<bool> poller_started{false};
	std::atomic<bool> poller_stop{false};
	// A change that needs a sync arrived while another run was going on.
	std::atomic<bool> resync_pending{false};
};

WordSyncState &wordsync_state();
// Guards every plain field of the state; never held during an HTTP exchange.
std::mutex &wordsync_mutex();
// Taken before wordsync_mutex() by whoever merges and writes the word list file, so that a
// sync and a save of personal words can never overwrite each other's result.
std::mutex &wordsync_words_file_mutex();

constexpr size_t WORDSYNC_STATE_MAX_BYTES = 4194304;
constexpr size_t WORDSYNC_CUSTOM_MAX_BYTES = 4194304;
constexpr size_t WORDSYNC_PACK_MAX_BYTES = 8388608;

std::string wordsync_dir();
std::string wordsync_packs_dir();
std::string state_path();
std::string custom_words_path();
// Empty for a code that is not a valid pack code, so no server text can name a file
// outside the packs folder.
std::string pack_cache_path(const std::string &code);
// Where a verified download waits until the word list built from it is written, so a run
// that fails half-way leaves every applied pack's cached file as it was.
std::string pack_stage_path(const std::string &code);

void wordsync_init();

// Called with wordsync_mutex() held.
void state_load();
void state_save();
std::string state_to_json();
void custom_words_write();
void legacy_words_import();

void custom_words_load();

// Whole file of 1..max_bytes bytes; false (and empty text) otherwise.
bool read_file_limited(const std::string &path, std::string &out, size_t max_bytes);
// write_file_atomic with the word-sync log line for a failed replace.
bool write_wordsync_file(const std::string &path, const std::string &text);
bool ensure_directory(const std::string &path);
bool pack_code_valid(const std::string &code);
// A poll interval outside 5 minutes..1 day becomes one hour.
inline int32_t poll_seconds_valid(long long seconds)
{
	return (seconds < 300 || seconds > 86400) ? 3600 : (int32_t)seconds;
}
