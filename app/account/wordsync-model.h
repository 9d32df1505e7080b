#pragma once
// The page's word-library model and the pushes that carry it and the sync progress to
// the page through one listener.

#include "wordsync-merge.h"

#include <string>
#include <vector>

struct kiv_data;

struct SyncedWord {
	std::string word;
	std::vector<std::string> sources; // in the order the sources were met
};

// Receives every push (from any thread); the pusher releases the object afterwards.
using WordSyncListener = void (*)(struct kiv_data *data, void *context);

// New data object (caller releases); called with wordsync_mutex() held.
struct kiv_data *wordsync_model_json();
// The model with "type" "wordSources"; takes the mutex.
struct kiv_data *wordsync_sources_json();
// Copies the model's keys into the page's "words" reply; null does nothing.
void wordsync_words_reply_merge(struct kiv_data *reply);

MergeCounts merge_counts(const std::vector<PackRecord> &packs, const std::vector<std::string> &custom_words);
std::vector<SyncedWord> synced_word_index(const std::vector<PackRecord> &packs);
void word_source_index_add(std::vector<SyncedWord> &index, const PackRecord &pack, const std::string &source_name);

void wordsync_set_listener(WordSyncListener listener, void *context);
// Hands the object to the listener, then releases it (also without a listener).
void wordsync_push(struct kiv_data *data);
// These two take wordsync_mutex(): never call them with it held.
void push_word_sources(bool ok, const std::string &message);
void push_sync_done(bool ok, bool skipped, const std::string &message);
void push_sync_progress(const char *phase, const std::string &code, int index, int total, const std::string &message);

void wordsync_on_account_changed(bool logged_in);
