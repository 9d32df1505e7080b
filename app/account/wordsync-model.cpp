/*
 * Turns the shared word-sync state into a JSON model and delivers it to one registered listener.
 * wordsync_model_json reads the state without locking, so its callers hold wordsync_mutex(); the
 * push functions release it before calling wordsync_push, so a listener may call functions that
 * lock it. Building a model is costly, as merge_counts and synced_word_index each read and hash
 * the pack files again. Progress messages skip the model and carry just their own fields.
 */
#include "wordsync-model.h"
#include "account-session.h"
#include "wordsync-industries.h"

#include <memory>
#include <unordered_map>

#include "objects/kiv-data.h"
#include "wordsync-json.h"

namespace {

using namespace wordsync_json;

const char *const base_source_name = "基础通用包";

// The mutex keeps listener and context together as a pair, so a push cannot combine one listener
// with the context of another.
struct ListenerSlot {
	std::mutex mutex;
	WordSyncListener listener = nullptr;
	void *context = nullptr;
};

ListenerSlot &listener_slot()
{
	// Allocated once and never freed, so a detached thread that pushes while the process exits
	// still finds a live mutex.
	static ListenerSlot *slot = new ListenerSlot;
	return *slot;
}

// The caller owns the returned object and has to release it.
kiv_data_t *word_object(const std::string &word)
{
	kiv_data_t *item = kiv_data_create();
	kiv_data_set_string(item, "word", word.c_str());
	return item;
}

// Copies a field only if it exists in the source with the expected type; otherwise the target
// keeps what it had. Types without a case, such as numbers, are not copied.
void copy_item(kiv_data_t *to, kiv_data_t *from, const char *name, kiv_data_type type)
{
	kiv_data_item_t *item = kiv_data_item_byname(from, name);
	if (!item)
		return;
	if (kiv_data_item_gettype(item) == type) {
		switch (type) {
		case KIV_DATA_OBJECT: {
			data_ptr obj(kiv_data_item_get_obj(item));
			kiv_data_set_obj(to, name, obj.get());
			break;
		}
		case KIV_DATA_ARRAY: {
			array_ptr array(kiv_data_item_get_array(item));
			kiv_data_set_array(to, name, array.get());
			break;
		}
		case KIV_DATA_BOOLEAN:
			kiv_data_set_bool(to, name, kiv_data_item_get_bool(item));
			break;
		case KIV_DATA_STRING:
			kiv_data_set_string(to, name, kiv_data_item_get_string(item));
			break;
		default:
			break;
		}
	}
	// Reached whether or not the type matched, so the item is released on both paths.
	kiv_data_item_release(&item);
}

} // namespace

// Runs a full best-effort merge and discards the text, so the counts follow the same rules as the
// written file. Unreadable packs are left out of them. Needs wordsync_mutex() held, like the merge
// itself.
MergeCounts merge_counts(const std::vector<PackRecord> &packs, const std::vector<std::string> &custom_words)
{
	std::string text;
	std::string error;
	MergeCounts counts;
	merge_word_lists(packs, custom_words, false, text, counts, error);
	return counts;
}

// Adds one pack's words to the index, or just its source name where a word is already there. A
// pack that cannot be read or verified adds nothing and raises no error.
void word_source_index_add(std::vector<SyncedWord> &index, const PackRecord &pack, const std::string &source_name)
{
	// The position map is rebuilt per pack: packs are few and this keeps the index a
	// plain list for its callers.
	std::unordered_map<std::string, size_t> positions;
	positions.reserve(index.size());
	for (size_t i = 0; i < index.size(); i++)
		positions.emplace(index[i].word, i);

	std::string text;
	std::string error;
	if (!pack_cache_read(pack, text, error))
		return;
	for (std::string &word : split_word_lines(text)) {
		auto found = positions.find(word);
		if (found == positions.end()) {
			// The position must be recorded before the push changes the size, and the word copied
			// into the map before it is moved away. A repeat later in the same pack then finds
			// this entry.
			positions.emplace(word, index.size());
			index.push_back(SyncedWord{std::move(word), {source_name}});
			continue;
		}
		std::vector<std::string> &sources = index[found->second].sources;
		bool known = false;
		// Names each source once per word: a word in the base pack and twice in pack "a" ends with
		// two sources, not three.
		for (const std::string &source : sources)
			known = known || source == source_name;
		if (!known)
			sources.push_back(source_name);
	}
}

// Two passes put base words first, and the base name first among a word's sources, whatever the
// order of the packs. Other packs are shown by name, or by code if the name is empty.
std::vector<SyncedWord> synced_word_index(const std::vector<PackRecord> &packs)
{
	std::vector<SyncedWord> index;
	for (const PackRecord &pack : packs) {
		if (pack_is_base(pack))
			word_source_index_add(index, pack, base_source_name);
	}
	for (const PackRecord &pack : packs) {
		if (!pack_is_base(pack))
			word_source_index_add(index, pack, pack.name.empty() ? pack.code : pack.name);
	}
	return index;
}

// Call with wordsync_mutex() held; the caller owns the result.
kiv_data_t *wordsync_model_json()
{
	WordSyncState &state = wordsync_state();
	kiv_data_t *model = kiv_data_create();

	kiv_data_set_bool(model, "loggedIn", account_snapshot().logged_in);
	kiv_data_set_bool(model, "syncing", state.syncing.load());
	kiv_data_set_bool(model, "ok", state.last_ok);
	kiv_data_set_bool(model, "skipped", state.last_skipped);
	kiv_data_set_string(model, "message", state.last_message.c_str());
	kiv_data_set_bool(model, "industriesLoaded", state.industries_loaded.load());

	// Repeats ok, skipped and message from the top level. The push functions overwrite only the
	// top-level ones, so "sync" goes on describing the last run even when a push reports something
	// else, such as a refused word list.
	data_ptr sync(kiv_data_create());
	kiv_data_set_bool(sync.get(), "ok", state.last_ok);
	kiv_data_set_bool(sync.get(), "skipped", state.last_skipped);
	kiv_data_set_string(sync.get(), "message", state.last_message.c_str());
	kiv_data_set_string(sync.get(), "lastError", state.last_error.c_str());
	kiv_data_set_int(sync.get(), "lastSyncAt", state.last_sync_at);
	kiv_data_set_int(sync.get(), "nextPollSeconds", state.next_poll_seconds);
	kiv_data_set_obj(model, "sync", sync.get());

	array_ptr industries(industries_to_array(state.industries));
	kiv_data_set_array(model, "industries", industries.get());

	array_ptr packs(kiv_data_array_create());
	for (const PackRecord &pack : state.packs) {
		data_ptr item(kiv_data_create());
		kiv_data_set_string(item.get(), "code", pack.code.c_str());
		kiv_data_set_string(item.get(), "kind", pack.kind.c_str());
		kiv_data_set_string(item.get(), "name", pack.name.c_str());
		kiv_data_set_int(item.get(), "version", pack.version);
		kiv_data_set_int(item.get(), "wordCount", pack.word_count);
		kiv_data_array_push_back(packs.get(), item.get());
	}
	kiv_data_set_array(model, "packs", packs.get());

	MergeCounts counts = merge_counts(state.packs, state.custom_words);
	data_ptr counts_obj(kiv_data_create());
	kiv_data_set_int(counts_obj.get(), "base", counts.base);
	kiv_data_set_int(counts_obj.get(), "industry", counts.industry);
	kiv_data_set_int(counts_obj.get(), "custom", counts.custom);
	kiv_data_set_int(counts_obj.get(), "merged", counts.merged);
	kiv_data_set_obj(model, "counts", counts_obj.get());

	array_ptr custom(kiv_data_array_create());
	for (const std::string &word : state.custom_words) {
		data_ptr item(word_object(word));
		kiv_data_array_push_back(custom.get(), item.get());
	}
	kiv_data_set_array(model, "customWords", custom.get());

	array_ptr synced(kiv_data_array_create());
	for (const SyncedWord &entry : synced_word_index(state.packs)) {
		data_ptr item(word_object(entry.word));
		array_ptr sources(kiv_data_array_create());
		for (const std::string &name : entry.sources) {
			data_ptr source(kiv_data_create());
			kiv_data_set_string(source.get(), "name", name.c_str());
			kiv_data_array_push_back(sources.get(), source.get());
		}
		kiv_data_set_array(item.get(), "sources", sources.get());
		kiv_data_array_push_back(synced.get(), item.get());
	}
	kiv_data_set_array(model, "syncedWords", synced.get());
	return model;
}

// The lock is held until the model is complete. The caller owns the returned object and must
// release it.
kiv_data_t *wordsync_sources_json()
{
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	kiv_data_t *model = wordsync_model_json();
	kiv_data_set_string(model, "type", "wordSources");
	return model;
}

// Adds the model's fields to a reply that already exists, leaving its "type" alone. A null reply
// is ignored.
void wordsync_words_reply_merge(kiv_data_t *reply)
{
	if (!reply)
		return;
	data_ptr model;
	{
		// Only building needs the lock; the finished model belongs to this call alone and is
		// copied without it.
		std::lock_guard<std::mutex> lock(wordsync_mutex());
		model.reset(wordsync_model_json());
	}
	copy_item(reply, model.get(), "sync", KIV_DATA_OBJECT);
	copy_item(reply, model.get(), "counts", KIV_DATA_OBJECT);
	for (const char *name : {"industries", "packs", "customWords", "syncedWords"})
		copy_item(reply, model.get(), name, KIV_DATA_ARRAY);
	for (const char *name : {"loggedIn", "syncing", "ok", "skipped", "industriesLoaded"})
		copy_item(reply, model.get(), name, KIV_DATA_BOOLEAN);
	copy_item(reply, model.get(), "message", KIV_DATA_STRING);
}

void wordsync_set_listener(WordSyncListener listener, void *context)
{
	ListenerSlot &slot = listener_slot();
	std::lock_guard<std::mutex> lock(slot.mutex);
	slot.listener = listener;
	// Removing the listener also drops its context, so no stale pointer stays in the slot.
	slot.context = listener ? context : nullptr;
}

// Takes over the caller's reference and releases it even when no listener is set, so data must not
// be used after this call. The listener runs on the calling thread, before the release.
void wordsync_push(kiv_data_t *data)
{
	if (!data)
		return;
	WordSyncListener listener;
	void *context;
	{
		// The pair is copied and the slot unlocked before the call, so a listener may itself call
		// wordsync_set_listener without deadlock.
		ListenerSlot &slot = listener_slot();
		std::lock_guard<std::mutex> lock(slot.mutex);
		listener = slot.listener;
		context = slot.context;
	}
	if (listener)
		listener(data, context);
	kiv_data_release(data);
}

// Must be called without wordsync_mutex(), which it locks to build the model. Its ok and message
// describe the action just taken and replace the stored ones in this push only; the state is not
// changed.
void push_word_sources(bool ok, const std::string &message)
{
	kiv_data_t *data;
	{
		std::lock_guard<std::mutex> lock(wordsync_mutex());
		data = wordsync_model_json();
	}
	kiv_data_set_string(data, "type", "wordSources");
	kiv_data_set_bool(data, "ok", ok);
	kiv_data_set_string(data, "message", message.c_str());
	wordsync_push(data);
}

// Sends the full model like push_word_sources, but also replaces skipped, so a run that had
// nothing to do can be told from one that did work.
void push_sync_done(bool ok, bool skipped, const std::string &message)
{
	kiv_data_t *data;
	{
		std::lock_guard<std::mutex> lock(wordsync_mutex());
		data = wordsync_model_json();
	}
	kiv_data_set_string(data, "type", "syncDone");
	kiv_data_set_bool(data, "ok", ok);
	kiv_data_set_bool(data, "skipped", skipped);
	kiv_data_set_string(data, "message", message.c_str());
	wordsync_push(data);
}

// Neither locks wordsync_mutex() nor reads any pack, which keeps frequent progress messages cheap.
// A null phase is sent as an empty string.
void push_sync_progress(const char *phase, const std::string &code, int index, int total, const std::string &message)
{
	kiv_data_t *data = kiv_data_create();
	kiv_data_set_string(data, "type", "syncProgress");
	kiv_data_set_string(data, "phase", phase ? phase : "");
	kiv_data_set_string(data, "code", code.c_str());
	kiv_data_set_int(data, "index", index);
	kiv_data_set_int(data, "total", total);
	kiv_data_set_string(data, "message", message.c_str());
	wordsync_push(data);
}

void wordsync_on_account_changed(bool logged_in)
{
	// Pushed on both login and logout, so the listener sees the new loggedIn value at once. After
	// a login the industry list follows in a second push if its fetch succeeds.
	push_word_sources(true, std::string());
	if (logged_in)
		wordsync_refresh_industries_async();
}
