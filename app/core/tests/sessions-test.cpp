/*
 * Runs a SessionHistory against a temporary folder and a hand-moved clock, then checks the JSON it
 * leaves on disk, the records it returns and the hits it passes on. A test starts a session, feeds
 * it hits through calldata, moves the clock and finishes, or drops the object to act out a crash
 * and recovers with a new one. Timing results depend on the order of clock moves and calls,
 * because the history reads the fixture's time whenever it asks for it.
 */
#include "test-support.h"
#include "app-core-test.h"

#include <atomic>
#include <memory>
#include <thread>

#include "app-paths.h"
#include "sessions.h"
#include "wide-text.h"
#include "foundation/os-file.h"

using test_support::LogCapture;
using test_support::read_file_or_missing;
using test_support::temp_path;
using test_support::write_file_bytes;

namespace {

// Engine time is in nanoseconds, so 5 * second is five seconds and second / 2 is 500,000,000 ns.
constexpr uint64_t second = 1000000000ULL;

// The two flags keep a null pointer apart from an empty string, since both are stored as "".
struct HeardHit {
	std::string word, action;
	bool had_word, had_action;
	double dur_ms;
	uint64_t context;
};
// Global because the listener is a plain function and can capture nothing. It has no lock, so a
// listener may only be set in tests that send their hits from one thread.
std::vector<HeardHit> heard;

// Copies both strings during the call, because hit() frees its calldata as soon as on_hit returns.
void listener(const char *word, const char *action, double dur_ms, uint64_t context)
{
	heard.push_back({word ? word : "", action ? action : "", word != nullptr, action != nullptr, dur_ms, context});
}

// A history over a private folder with a clock the test moves by hand.
class Sessions : public ::testing::Test {
protected:
	void SetUp() override
	{
		dir_ = temp_path("sessions");
		// The vector outlives each fixture, so hits heard by an earlier test would otherwise be
		// counted here.
		heard.clear();
		make_history();
	}
	void TearDown() override
	{
		// The history goes before its folder, so no live object is left working on a removed tree.
		history_.reset();
		remove_test_tree(dir_);
	}

	// Builds a new history over the same folder. Files already there stay, so calling it again
	// after a reset plays the next start of the process.
	void make_history()
	{
		SessionClock clock;
		// The lambdas read the fixture's fields at each call, so changing now_ns_ or epoch_
		// reaches a history that already exists.
		clock.engine_ns = [this] { return now_ns_.load(); };
		clock.epoch_seconds = [this] { return epoch_; };
		clock.local_time = [this] { return local_; };
		history_ = std::make_unique<SessionHistory>(dir_, clock);
	}

	// Sends one hit the way the engine would. A null word or action leaves its key out of the
	// calldata instead of setting it empty.
	void hit(const char *word, const char *action, double dur_ms)
	{
		calldata_t cd = {};
		if (word)
			calldata_set_string(&cd, "word", word);
		if (action)
			calldata_set_string(&cd, "action", action);
		calldata_set_float(&cd, "dur_ms", dur_ms);
		history_->on_hit(&cd);
		calldata_free(&cd);
	}

	kiv_data_t *load(const std::string &path) { return kiv_data_create_from_json_file(path.c_str()); }

	// Counts hits in the file on disk, not in memory, which shows when a mirror was really
	// written. Gives -1 if the mirror cannot be loaded, so that differs from a mirror with 0 hits.
	long long mirror_hit_count()
	{
		kiv_data_t *mirror = load(history_->live_mirror_path(id()));
		const long long count = mirror ? kiv_data_get_int(mirror, "hitCount") : -1;
		kiv_data_release(mirror);
		return count;
	}

	// The id that local_ below leads to; the two must change together.
	std::string id() const { return "20240305-140709"; }

	// A finished session file with the given hits (word, action) written straight to disk.
	void write_session(const std::string &name, const std::vector<std::pair<std::string, std::string>> &hits)
	{
		// The text is joined without escaping, so names and words must not hold quotes or
		// backslashes.
		std::string json = "{\"id\":\"" + name + "\",\"startedAt\":\"x\",\"startEpoch\":1,\"durationSec\":2.5,\"hits\":[";
		for (size_t i = 0; i < hits.size(); i++)
			json += (i ? "," : "") + std::string("{\"ts\":0.5,\"word\":\"") + hits[i].first + "\",\"action\":\"" +
				hits[i].second + "\",\"durMs\":100.0}";
		json += "],\"hitCount\":" + std::to_string(hits.size()) + ",\"muteSec\":0.5,\"crashed\":false}";
		os_mkdirs(dir_.c_str());
		write_file_bytes(dir_ + "/" + name + ".json", json);
	}

	std::string dir_;
	// Atomic because the thread test advances it while other threads read it through the clock.
	// The start value is arbitrary: only differences count, so a hit at 1002.5 s gets ts 2.5.
	std::atomic<uint64_t> now_ns_{1000 * second};
	int64_t epoch_ = 1709647629;
	struct tm local_ = [] {
		struct tm t = {};
		// struct tm counts years from 1900 and months from 0, so 124 and 2 mean March 2024.
		t.tm_year = 124;
		t.tm_mon = 2;
		t.tm_mday = 5;
		t.tm_hour = 14;
		t.tm_min = 7;
		t.tm_sec = 9;
		return t;
	}();
	// Declared last so that it is destroyed first, before the clock fields its lambdas read.
	std::unique_ptr<SessionHistory> history_;
};

} // namespace

TEST_F(Sessions, StartWritesMirrorNamedByLocalStartTime)
{
	history_->start();
	const SessionRecord record = history_->snapshot();
	EXPECT_TRUE(record.active);
	EXPECT_EQ(record.id, "20240305-140709");
	EXPECT_EQ(record.started_at, "2024-03-05 14:07:09");
	EXPECT_EQ(record.start_epoch, epoch_);

	kiv_data_t *mirror = load(dir_ + "/20240305-140709.live.json");
	ASSERT_NE(mirror, nullptr);
	// Comparing the whole text also pins the key order and the 0.0 form of the numbers.
	EXPECT_STREQ(kiv_data_get_json(mirror),
		     "{\"id\":\"20240305-140709\",\"startedAt\":\"2024-03-05 14:07:09\",\"startEpoch\":1709647629,"
		     "\"durationSec\":0.0,\"hits\":[],\"hitCount\":0,\"muteSec\":0.0,\"crashed\":false}");
	kiv_data_release(mirror);
}

TEST_F(Sessions, MirrorOnTenthHitAndAfterFiveSeconds)
{
	history_->start();
	// One second after the first mirror, so the time rule is not yet due and only the tenth hit
	// can cause a write.
	now_ns_ += 1 * second;
	for (int i = 1; i <= 9; i++) {
		hit("w", "mute", 100);
		EXPECT_EQ(mirror_hit_count(), 0) << i;
	}
	hit("w", "mute", 100);
	EXPECT_EQ(mirror_hit_count(), 10);

	now_ns_ += 5 * second; // exactly 5 s: not more than 5 s
	hit("w", "mute", 100);
	EXPECT_EQ(mirror_hit_count(), 10);
	// Now six seconds since the write at hit 10, so hit 12 saves, and the waiting hit 11 goes with
	// it.
	now_ns_ += 1 * second;
	hit("w", "mute", 100);
	EXPECT_EQ(mirror_hit_count(), 12);

	// The periodic mirror waits 30 s.
	hit("w", "mute", 100);
	// The last write was at hit 12 and hit 13 is unsaved. 29 s later the tick must do nothing; at
	// 31 s it writes all 13.
	now_ns_ += 29 * second;
	history_->mirror_tick();
	EXPECT_EQ(mirror_hit_count(), 12);
	now_ns_ += 2 * second;
	history_->mirror_tick();
	EXPECT_EQ(mirror_hit_count(), 13);
}

TEST_F(Sessions, FinishWritesSessionWithMuteSumAndRemovesMirror)
{
	history_->start();
	// Hits fall at 2 s, 2 s and 2.5 s, and the finish at 12.5 s. Only "mute" hits add to muteSec:
	// 1500 + 500 ms gives 2.0, and the vetoed 1000 ms is left out.
	now_ns_ += 2 * second;
	hit("alpha", "mute", 1500);
	hit("beta", "mute", 500);
	now_ns_ += second / 2;
	hit("gamma", "vetoed", 1000);
	now_ns_ += 10 * second;
	history_->finish();

	EXPECT_FALSE(history_->snapshot().active);
	EXPECT_EQ(read_file_or_missing(history_->live_mirror_path(id())), "<missing>");
	kiv_data_t *session = load(dir_ + "/" + id() + ".json");
	ASSERT_NE(session, nullptr);
	EXPECT_EQ(kiv_data_get_int(session, "hitCount"), 3);
	EXPECT_DOUBLE_EQ(kiv_data_get_double(session, "muteSec"), 2.0);
	EXPECT_DOUBLE_EQ(kiv_data_get_double(session, "durationSec"), 12.5);
	EXPECT_FALSE(kiv_data_get_bool(session, "crashed"));
	kiv_data_array_t *hits = kiv_data_get_array(session, "hits");
	ASSERT_EQ(kiv_data_array_count(hits), 3u);
	kiv_data_t *last = kiv_data_array_item(hits, 2);
	EXPECT_STREQ(kiv_data_get_json(last), "{\"ts\":2.5,\"word\":\"gamma\",\"action\":\"vetoed\",\"durMs\":1000.0}");
	kiv_data_release(last);
	kiv_data_array_release(hits);
	kiv_data_release(session);

	// A second finish has nothing to do.
	history_->finish();
}

TEST_F(Sessions, RestartKeepsOneSessionAndDropsHitsInBetween)
{
	history_->set_hit_listener(listener, 77);
	history_->start();
	hit("before", "mute", 100);
	// The mark must be set before the stop and cleared after the start; it is what makes that
	// finish and start keep the session open.
	history_->set_restarting(true);
	hit("during", "mute", 100);
	history_->finish(); // the stop of the restart
	history_->start();  // the start of the restart
	history_->set_restarting(false);
	hit("after", "mute", 100);
	history_->finish();

	kiv_data_t *session = load(dir_ + "/" + id() + ".json");
	ASSERT_NE(session, nullptr);
	// The clock never moved, so the id alone proves nothing. Two hits do: a session begun anew
	// would hold only "after".
	EXPECT_EQ(kiv_data_get_int(session, "hitCount"), 2);
	kiv_data_array_t *hits = kiv_data_get_array(session, "hits");
	kiv_data_t *first = kiv_data_array_item(hits, 0);
	kiv_data_t *second_hit = kiv_data_array_item(hits, 1);
	EXPECT_STREQ(kiv_data_get_string(first, "word"), "before");
	EXPECT_STREQ(kiv_data_get_string(second_hit, "word"), "after");
	kiv_data_release(first);
	kiv_data_release(second_hit);
	kiv_data_array_release(hits);
	kiv_data_release(session);

	// The listener hears every hit, the dropped one included.
	ASSERT_EQ(heard.size(), 3u);
	EXPECT_EQ(heard[1].word, "during");
	EXPECT_EQ(heard[1].context, 77u);
}

TEST_F(Sessions, RestartingMarkOnlyTakesEffectWhileLive)
{
	history_->set_restarting(true); // no session: the mark stays clear
	history_->start();
	hit("w", "mute", 1);
	// Had the early mark stuck, this hit would be dropped like "during" in the restart test and
	// the size would be 0.
	EXPECT_EQ(history_->snapshot().hits.size(), 1u);
}

TEST_F(Sessions, ListenerHearsHitsWithoutSessionAndMissingFieldsAsNull)
{
	history_->set_hit_listener(listener, 5);
	// Empty calldata: word and action must reach the listener as null and the duration as 0.
	calldata_t cd = {};
	history_->on_hit(&cd);
	hit("word", nullptr, 250);
	ASSERT_EQ(heard.size(), 2u);
	EXPECT_FALSE(heard[0].had_word);
	EXPECT_FALSE(heard[0].had_action);
	EXPECT_EQ(heard[0].dur_ms, 0.0);
	EXPECT_EQ(heard[1].word, "word");
	EXPECT_FALSE(heard[1].had_action);
	EXPECT_EQ(heard[1].dur_ms, 250.0);
	EXPECT_EQ(history_->snapshot().hits.size(), 0u);
}

TEST_F(Sessions, LateMirrorCopyDoesNotReviveAFinishedSession)
{
	history_->start();
	hit("w", "mute", 1);
	// Plays a mirror write that took its copy before the finish but reaches the disk after it.
	// Saving it would put a live mirror beside the finished session.
	const SessionRecord copy = history_->snapshot();
	history_->finish();
	history_->mirror_save(copy);
	EXPECT_EQ(read_file_or_missing(history_->live_mirror_path(id())), "<missing>");
}

// Hits arrive on recogniser threads while the UI thread ticks the mirror and the session
// finishes: every recorded hit reaches the session file and no mirror outlives it.
TEST_F(Sessions, HitsFromOtherThreadsDuringTicksAndFinish)
{
	history_->start();
	std::atomic<bool> stop{false};
	std::vector<std::thread> threads;
	for (int t = 0; t < 2; t++)
		threads.emplace_back([&] {
			while (!stop)
				hit("w", "mute", 10);
		});
	std::thread ticker([&] {
		while (!stop) {
			// A second per tick makes the time-based mirror writes come due again and again during
			// the run.
			now_ns_ += second;
			history_->mirror_tick();
		}
	});
	// Waits for a well-filled session, so the finish lands while both hit threads and the ticker
	// are busy.
	while (history_->snapshot().hits.size() < 300)
		std::this_thread::yield();
	history_->finish();
	// Read while hits still arrive: zero shows that those coming after the finish are not
	// recorded.
	const size_t after_finish = history_->snapshot().hits.size();
	stop = true;
	for (std::thread &thread : threads)
		thread.join();
	ticker.join();

	EXPECT_EQ(after_finish, 0u);
	// Checked after all joins, so a mirror written late by any thread would be seen.
	EXPECT_EQ(read_file_or_missing(history_->live_mirror_path(id())), "<missing>");
	kiv_data_t *session = load(history_->session_path(id()));
	ASSERT_NE(session, nullptr);
	kiv_data_array_t *hits = kiv_data_get_array(session, "hits");
	// At least 300, not exactly, because more hits can land between the last snapshot and the
	// finish.
	EXPECT_GE(kiv_data_get_int(session, "hitCount"), 300);
	EXPECT_EQ((long long)kiv_data_array_count(hits), kiv_data_get_int(session, "hitCount"));
	kiv_data_array_release(hits);
	kiv_data_release(session);
}

TEST_F(Sessions, CrashLeavesMirrorThatRecoveryTurnsIntoCrashedSession)
{
	epoch_ = 1709647629;
	history_->start();
	// Ten hits are needed: the tenth writes the mirror, so all of them are on disk when the object
	// goes. Odd i gives five mutes of 200 ms, hence muteSec 1.0.
	now_ns_ += 3 * second;
	for (int i = 0; i < 10; i++)
		hit("w", i % 2 ? "mute" : "vetoed", 200);
	history_.reset(); // the process ends without a finish

	// The mirror was last written 42 s after the start.
	const std::string mirror = dir_ + "/" + id() + ".live.json";
	FILETIME written;
	// FILETIME counts 100 ns steps from 1601, so Unix seconds are scaled by 10,000,000 and
	// shifted. Recovery takes the duration from write time minus startEpoch, giving 42 s and not
	// the 3 s of engine time.
	const uint64_t ticks = (uint64_t)(epoch_ + 42) * 10000000ULL + 116444736000000000ULL;
	written.dwLowDateTime = (DWORD)ticks;
	written.dwHighDateTime = (DWORD)(ticks >> 32);
	// OPEN_EXISTING fails if the mirror is absent instead of creating an empty one. Share mode 0
	// bars other opens, so the handle must be closed before recovery reads the file.
	HANDLE file = CreateFileW(utf8_to_wide(mirror).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
	ASSERT_NE(file, INVALID_HANDLE_VALUE);
	SetFileTime(file, nullptr, nullptr, &written);
	CloseHandle(file);

	make_history();
	LogCapture log;
	EXPECT_EQ(history_->recover(), 1);
	EXPECT_EQ(log.count(LOG_WARNING, "[ctrl] recovered crashed session " + id() + " (dur 42s, hits 10)"), 1);
	EXPECT_EQ(read_file_or_missing(mirror), "<missing>");
	kiv_data_t *session = load(dir_ + "/" + id() + ".json");
	ASSERT_NE(session, nullptr);
	EXPECT_TRUE(kiv_data_get_bool(session, "crashed"));
	EXPECT_DOUBLE_EQ(kiv_data_get_double(session, "durationSec"), 42.0);
	EXPECT_EQ(kiv_data_get_int(session, "hitCount"), 10);
	EXPECT_DOUBLE_EQ(kiv_data_get_double(session, "muteSec"), 1.0);
	kiv_data_release(session);
}

TEST_F(Sessions, RecoveryCases)
{
	os_mkdirs(dir_.c_str());
	// Start epoch 0: duration 0.
	write_file_bytes(dir_ + "/20240101-000000.live.json", "{\"id\":\"20240101-000000\",\"startEpoch\":0,\"hitCount\":0}");
	// Unreadable: kept aside, not deleted.
	write_file_bytes(dir_ + "/20240102-000000.live.json", "{\"id\": broken");
	// Already finished before the crash: the finished file wins.
	write_file_bytes(dir_ + "/20240103-000000.live.json", "{\"id\":\"20240103-000000\",\"hitCount\":1}");
	// The differing hitCount, 2 against 1, tells which of the two files survived.
	write_file_bytes(dir_ + "/20240103-000000.json", "{\"id\":\"20240103-000000\",\"hitCount\":2}");
	// Too short to carry an id.
	write_file_bytes(dir_ + "/.live.json", "{}");

	LogCapture log;
	// Only the epoch-0 mirror counts as recovered; the unreadable, already finished and nameless
	// ones do not.
	EXPECT_EQ(history_->recover(), 1);

	kiv_data_t *zero = load(dir_ + "/20240101-000000.json");
	ASSERT_NE(zero, nullptr);
	EXPECT_EQ(kiv_data_get_double(zero, "durationSec"), 0.0);
	EXPECT_TRUE(kiv_data_get_bool(zero, "crashed"));
	kiv_data_release(zero);
	EXPECT_EQ(read_file_or_missing(dir_ + "/20240101-000000.live.json"), "<missing>");

	EXPECT_EQ(read_file_or_missing(dir_ + "/20240102-000000.live.json"), "<missing>");
	EXPECT_EQ(read_file_or_missing(dir_ + "/20240102-000000.live.json.bad"), "{\"id\": broken");
	EXPECT_TRUE(log.contains(LOG_WARNING, "[ctrl] unreadable session mirror kept as"));

	EXPECT_EQ(read_file_or_missing(dir_ + "/20240103-000000.json"), "{\"id\":\"20240103-000000\",\"hitCount\":2}");
	EXPECT_EQ(read_file_or_missing(dir_ + "/20240103-000000.live.json"), "<missing>");
	EXPECT_EQ(read_file_or_missing(dir_ + "/.live.json"), "{}");
}

TEST_F(Sessions, FinishPrunesToTheNewestThirty)
{
	for (int i = 0; i < 35; i++) {
		char name[32];
		// Zero padding makes name order match number order, which the newest-first check relies
		// on.
		snprintf(name, sizeof(name), "20230101-%06d", i);
		write_session(name, {});
	}
	history_->start();
	history_->finish();

	const std::vector<std::string> names = list_files_ending(dir_, ".json");
	// 35 old files and the new one make 36, so the six oldest, 000000 to 000005, go and 000006 is
	// the last kept.
	ASSERT_EQ(names.size(), 30u);
	EXPECT_EQ(names.front(), id() + ".json");
	EXPECT_EQ(names.back(), "20230101-000006.json");
}

TEST_F(Sessions, ListIsNewestFirstWithTopWordsAndSkipsMirrorsAndBrokenFiles)
{
	// a and b both reach 3, and a comes first although b was heard first, so ties go by word.
	// Vetoed hits count too. The empty word adds to hitCount, making 8, but never appears in top.
	write_session("20240101-000000", {{"b", "mute"}, {"a", "mute"}, {"c", "mute"}, {"b", "vetoed"}, {"a", "mute"},
					  {"b", "mute"}, {"a", "mute"}, {"", "mute"}});
	// Seven different words against a top list that stops at five.
	write_session("20240102-000000", {{"w1", "mute"}, {"w2", "mute"}, {"w3", "mute"}, {"w4", "mute"},
					  {"w5", "mute"}, {"w6", "mute"}, {"w7", "mute"}});
	write_file_bytes(dir_ + "/20240103-000000.json", "{broken");
	write_file_bytes(dir_ + "/20240104-000000.live.json", "{\"id\":\"live\"}");

	kiv_data_t *reply = history_->list_json();
	EXPECT_STREQ(kiv_data_get_string(reply, "type"), "sessions");
	kiv_data_array_t *sessions = kiv_data_get_array(reply, "sessions");
	ASSERT_EQ(kiv_data_array_count(sessions), 2u);

	kiv_data_t *newest = kiv_data_array_item(sessions, 0);
	EXPECT_STREQ(kiv_data_get_string(newest, "id"), "20240102-000000");
	kiv_data_array_t *top = kiv_data_get_array(newest, "top");
	EXPECT_EQ(kiv_data_array_count(top), 5u);
	kiv_data_array_release(top);
	kiv_data_release(newest);

	kiv_data_t *older = kiv_data_array_item(sessions, 1);
	EXPECT_STREQ(kiv_data_get_json(older),
		     "{\"id\":\"20240101-000000\",\"startedAt\":\"x\",\"durationSec\":2.5,\"hitCount\":8,\"muteSec\":0.5,"
		     "\"crashed\":false,\"top\":[{\"word\":\"a\",\"count\":3},{\"word\":\"b\",\"count\":3},"
		     "{\"word\":\"c\",\"count\":1}]}");
	kiv_data_release(older);
	kiv_data_array_release(sessions);
	kiv_data_release(reply);

	// Listing loses nothing: the broken file is still there.
	EXPECT_EQ(read_file_or_missing(dir_ + "/20240103-000000.json"), "{broken");
}

TEST_F(Sessions, DetailOnlyForSafeIds)
{
	write_session("20240101-000000", {{"a", "mute"}});
	// Gives the "../outside" id a real file to aim at. It lies outside dir_, so TearDown does not
	// remove it and the test deletes it itself.
	write_file_bytes(temp_path("outside.json"), "{\"secret\":1}");

	kiv_data_t *found = history_->detail_json("20240101-000000");
	kiv_data_t *session = kiv_data_get_obj(found, "session");
	EXPECT_EQ(kiv_data_get_int(session, "hitCount"), 1);
	kiv_data_release(session);
	kiv_data_release(found);

	// Malformed ids and a well-formed one without a file get the same empty session, so the reply
	// does not say which it was.
	const std::string refused[] = {"", std::string(33, 'a'), "../outside", "a/b", "a.b", "a\\b",
				       "20240101-000000.json", "missing-id"};
	for (const std::string &id : refused) {
		kiv_data_t *reply = history_->detail_json(id);
		EXPECT_STREQ(kiv_data_get_json(reply), "{\"type\":\"session\",\"session\":{}}") << id;
		kiv_data_release(reply);
	}
	os_unlink(temp_path("outside.json").c_str());
}

// The free path functions use the config root, unlike the fixture, whose history is given its own
// folder.
TEST(SessionPaths, UnderTheDataRoot)
{
	EXPECT_EQ(sessions_dir(), config_root() + "/sessions");
	EXPECT_EQ(live_mirror_path("20240101-000000"), config_root() + "/sessions/20240101-000000.live.json");
}
