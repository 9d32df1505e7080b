/*
 * Runs whole syncs against a fake word service and checks what reaches the disk, the shared state,
 * the log and the pushes. A run asks for the manifest, downloads the packs that are new, checks
 * their digests, merges them with the personal words and ends with a syncDone push. run_sync()
 * does this on the calling thread, while request_sync() and the poller leave it to another one, so
 * those tests wait for pushes with a time limit. Shared state is guarded by wordsync_mutex(), the
 * settings of the fake service by web.mutex once a run may be reading them.
 */
#include "wordsync-fixture.h"

#include <atomic>
#include <thread>

using namespace wordsync_test;

namespace {

// 赌博 is in both packs, so together they give 2 + 3 - 1 = 4 distinct words, the number in the
// message of the first full sync.
const char *const base_v1 = "赌博\n代开发票\n";
const char *const game_v1 = "外挂\n代练\n赌博\n";

// Serves three packs, initialises the word sync and logs in last, so a test body starts with a
// login but with nothing synced yet. Members are built in the order declared and destroyed in
// reverse: the fresh state is there before the recorders and the service, and goes after them.
class WordSyncLoopbackService : public ::testing::Test {
protected:
	void SetUp() override
	{
		web.catalogue = {{101, "game"}, {202, "shop"}};
		web.serve({"base", "base", "基础通用包", 1, base_v1});
		web.serve({"game", "industry", "游戏", 1, game_v1});
		web.serve({"shop", "industry", "电商", 1, "刷单\n"});
		wordsync_init();
		web.log_in();
	}

	// One run on this thread, bounded by the client's own time limits.
	Push sync_now()
	{
		// Counting beforehand lets a test call this several times and still wait for the push of
		// this very run.
		size_t done = pushes.count("syncDone");
		run_sync();
		EXPECT_TRUE(pushes.wait_for("syncDone", done + 1, 1000));
		return pushes.last("syncDone");
	}

	void expect_no_temp_files()
	{
		EXPECT_TRUE(temp_files(wordsync_dir()).empty());
		EXPECT_TRUE(temp_files(wordsync_packs_dir()).empty());
		EXPECT_TRUE(temp_files(words_dir()).empty());
	}

	FreshState fresh;
	LogRecorder log;
	WordService web;
	PushRecorder pushes;
};

TEST_F(WordSyncLoopbackService, CatalogueRefreshListsValidIndustriesAndPushesThem)
{
	// Two entries that must be dropped, one for its id 0 and one for the capital letter in its
	// code. The refresh is stricter than state_load(), which keeps an industry with any code that
	// is not blank.
	web.catalogue[0] = "zero-id";
	web.catalogue[303] = "Upper";
	refresh_industries();

	ASSERT_EQ(pushes.count("wordSources"), 1u);
	EXPECT_TRUE(pushes.last("wordSources").ok);
	EXPECT_TRUE(wordsync_state().industries_loaded.load());
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	const auto &industries = wordsync_state().industries;
	ASSERT_EQ(industries.size(), 2u);
	EXPECT_EQ(industries[0].id, 101);
	EXPECT_EQ(industries[0].code, "game");
	EXPECT_EQ(industries[0].name, "game-name");
	EXPECT_EQ(industries[1].code, "shop");
	EXPECT_NE(test_support::read_file_or_missing(state_path()).find("\"code\":\"shop\""), std::string::npos);
}

TEST_F(WordSyncLoopbackService, SyncDownloadsVerifiedPacksAndWritesTheMergedWordList)
{
	web.selection = {"game"};
	const std::string before = sync_time_text();
	Push done = sync_now();
	const std::string after = sync_time_text();

	ASSERT_TRUE(done.ok) << done.message;
	EXPECT_FALSE(done.skipped);
	EXPECT_EQ(done.message, "词库已更新，共 4 个词");
	// Base words lead, then game adds 外挂 and 代练; its 赌博 is already in the list.
	EXPECT_TRUE(is_merged_text(test_support::read_file_or_missing(words_path()), {"赌博", "代开发票", "外挂", "代练"}, before, after))
		<< test_support::read_file_or_missing(words_path());
	EXPECT_EQ(test_support::read_file_or_missing(pack_cache_path("base")), base_v1);
	EXPECT_EQ(test_support::read_file_or_missing(pack_cache_path("game")), game_v1);
	// The staged copy must be gone once the pack is in the cache.
	EXPECT_FALSE(exists(pack_stage_path("base")));
	expect_no_temp_files();

	// Every service call carried the login, and the token never reached the log.
	for (const FakeRequest &request : web.service.requests()) {
		if (request.path.rfind("/api/v1/sync/", 0) == 0) {
			// at() throws when the header is absent, so a call without a login fails the test too.
			EXPECT_EQ(request.headers.at("authorization"), "Bearer at-secret-1") << request.path;
		}
	}
	for (const std::string &line : log.lines())
		EXPECT_EQ(line.find("secret"), std::string::npos) << line;

	std::vector<std::string> phases;
	for (const Push &push : pushes.pushes()) {
		if (push.type == "syncProgress")
			phases.push_back(push.phase);
	}
	// One download push for each pack: base and the selected game. shop is served as well but not
	// selected, so it does not appear.
	EXPECT_EQ(phases, (std::vector<std::string>{"start", "download", "download", "merge"}));

	{
		std::lock_guard<std::mutex> lock(wordsync_mutex());
		const WordSyncState &state = wordsync_state();
		ASSERT_EQ(state.packs.size(), 2u);
		EXPECT_EQ(state.packs[0].code, "base");
		EXPECT_EQ(state.packs[1].code, "game");
		EXPECT_EQ(state.next_poll_seconds, 600);
		EXPECT_TRUE(state.last_error.empty());
		EXPECT_GT(state.last_sync_at, 0);
	}

	// A second run finds every pack up to date and downloads nothing.
	size_t downloads = web.service.count("GET", "/api/v1/sync/packs/base/1");
	done = sync_now();
	EXPECT_TRUE(done.ok);
	EXPECT_EQ(web.service.count("GET", "/api/v1/sync/packs/base/1"), downloads);
	EXPECT_EQ(count_containing(log, "[wordsync] pack up to date: base v1"), 1u);
}

TEST_F(WordSyncLoopbackService, SelectionIsSentAndMarksTheIndustriesInEffect)
{
	// Loads the catalogue that gives the codes their ids. It also makes the first push, which is
	// why the selection's own push is looked up at index 1 below.
	refresh_industries();
	IndustryResult result = select_industries({"shop", "game", "shop"});
	ASSERT_TRUE(result.ok) << result.message;
	EXPECT_EQ(result.message, "行业选择已更新，正在同步词库");
	ASSERT_EQ(web.put_bodies.size(), 1u);
	// The second shop is dropped and the order of choice is kept: shop is 202, game is 101.
	EXPECT_EQ(web.put_bodies[0], "{\"industry_ids\":[202,101]}");

	// The sync ran on this thread after the selection's own push.
	ASSERT_EQ(pushes.count("syncDone"), 1u);
	EXPECT_TRUE(pushes.last("syncDone").ok);
	std::vector<std::string> order;
	for (const Push &push : pushes.pushes())
		order.push_back(push.type);
	EXPECT_EQ(order[1], "wordSources");
	EXPECT_EQ(pushes.pushes()[1].message, "行业选择已更新，正在同步词库");

	std::lock_guard<std::mutex> lock(wordsync_mutex());
	for (const IndustryRecord &industry : wordsync_state().industries)
		EXPECT_TRUE(industry.selected) << industry.code;
}

TEST_F(WordSyncLoopbackService, SelectionRefusals)
{
	refresh_industries();
	std::vector<std::string> many;
	// The same code 33 times is over the limit of 32, so entries are counted before repeats are
	// dropped. The limit on personal words works the other way round.
	for (int i = 0; i < 33; i++)
		many.push_back("game");
	IndustryResult result = select_industries(many);
	EXPECT_EQ(result.code, 10001);
	EXPECT_EQ(result.message, "最多选择 32 个行业");

	size_t catalogue_fetches = web.service.count("GET", "/api/v1/me/industries");
	// A code not in the catalogue makes the client fetch it once more, since its copy may be out
	// of date, and only then refuse. No selection is sent.
	result = select_industries({"game", "gone"});
	EXPECT_EQ(result.code, 10004);
	EXPECT_EQ(result.message, "行业「gone」已下架，请刷新后重试");
	EXPECT_EQ(web.service.count("GET", "/api/v1/me/industries"), catalogue_fetches + 1);
	EXPECT_TRUE(web.put_bodies.empty());
	EXPECT_FALSE(pushes.last("wordSources").ok);
	EXPECT_EQ(pushes.last("wordSources").message, "行业「gone」已下架，请刷新后重试");

	web.service.on("PUT", "/api/v1/me/industries", [](const FakeRequest &) {
		FakeReply reply;
		reply.status = 503;
		// Code 0 in the body does not make this a success; the HTTP status decides. The service
		// gives no message, so the client's own text is used.
		reply.body = "{\"code\":0,\"message\":\"\"}";
		return reply;
	});
	result = select_industries({"game"});
	EXPECT_EQ(result.code, 0);
	EXPECT_EQ(result.message, "保存行业选择失败，请稍后重试");
	// None of the three refusals may start a sync.
	EXPECT_EQ(pushes.count("syncDone"), 0u);
}

TEST_F(WordSyncLoopbackService, SelectionChangedDuringARunningSyncIsSyncedRightAfterIt)
{
	refresh_industries();
	// Holds the answer back for 1.5 s, leaving time to change the selection while the first run is
	// still waiting for it.
	web.manifest_delay_ms = 1500;
	std::thread running([] { run_sync(); });
	// The manifest of the running sync is composed before the selection changes.
	for (int i = 0; i < 200 && web.service.count("GET", "/api/v1/sync/manifest") == 0; i++)
		Sleep(10);
	ASSERT_EQ(web.service.count("GET", "/api/v1/sync/manifest"), 1u);
	{
		// The service reads this value while the first run is going on, hence the lock. With 0 the
		// follow-up run gets its manifest without delay.
		std::lock_guard<std::mutex> lock(web.mutex);
		web.manifest_delay_ms = 0;
	}

	IndustryResult result = select_industries({"game"});
	EXPECT_TRUE(result.ok) << result.message;
	running.join();

	ASSERT_TRUE(pushes.wait_for("syncDone", 2, 1000));
	// The first manifest was made without game, so the pack can come only from a second one. This
	// is what keeps a selection from being lost when a run is already under way.
	EXPECT_EQ(web.service.count("GET", "/api/v1/sync/manifest"), 2u);
	std::string words = test_support::read_file_or_missing(words_path());
	EXPECT_NE(words.find("外挂\n"), std::string::npos) << words;
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	ASSERT_EQ(wordsync_state().packs.size(), 2u);
	EXPECT_EQ(wordsync_state().packs[1].code, "game");
}

TEST_F(WordSyncLoopbackService, FailedSyncsKeepThePreviousWordListAndPacks)
{
	web.selection = {"game"};
	ASSERT_TRUE(sync_now().ok);
	const std::string words_before = test_support::read_file_or_missing(words_path());
	const std::string base_before = test_support::read_file_or_missing(pack_cache_path("base"));
	const std::string game_before = test_support::read_file_or_missing(pack_cache_path("game"));
	// Cut before last_sync_at, this leaves the industries and the packs. last_error comes later in
	// the text and has to change in a failed run, so it must stay out of the comparison.
	const std::string state_packs_before = state_to_json().substr(0, state_to_json().find("\"last_sync_at\""));

	// Versions rise from case to case, so the client cannot settle for the packs it has. Where
	// game is spoiled, base is served intact in a new version and still must not be applied: a run
	// takes over all of its packs or none.
	struct Case {
		const char *name;
		std::function<void()> arrange;
		std::string message;
		// A short body may pass the transport unnoticed; the digest then refuses it.
		std::string or_message;
	} cases[] = {
		{"pack whose digest does not match",
		 [&] {
			 web.serve({"base", "base", "基础通用包", 2, "赌博\n新词\n"});
			 ServedPack game{"game", "industry", "游戏", 2, "外挂\n改了\n"};
			 game.sha256 = sha256_of("外挂\n原本\n");
			 web.serve(game);
		 },
		 "词包校验失败：game"},
		{"truncated pack",
		 [&] {
			 web.serve({"base", "base", "基础通用包", 3, "赌博\n新词\n"});
			 ServedPack game{"game", "industry", "游戏", 3, "外挂\n一个很长的新词\n"};
			 game.truncated = true;
			 web.serve(game);
		 },
		 "下载词包失败：game（HTTP 0）", "词包校验失败：game"},
		{"pack answered with HTTP 500",
		 [&] {
			 web.serve({"base", "base", "基础通用包", 4, "赌博\n新词\n"});
			 ServedPack game{"game", "industry", "游戏", 4, "外挂\n"};
			 game.status = 500;
			 web.serve(game);
		 },
		 "下载词包失败：game（HTTP 500）"},
		{"empty pack",
		 [&] {
			 web.serve({"base", "base", "基础通用包", 5, "赌博\n新词\n"});
			 web.serve({"game", "industry", "游戏", 5, ""});
		 },
		 "词包内容异常：game"},
		{"base pack path that leaves the packs folder",
		 [&] {
			 ServedPack base{"base", "base", "基础通用包", 6, "赌博\n新词\n"};
			 // The entry is dropped while the manifest is parsed, so the message speaks of a
			 // missing base pack and not of a bad path.
			 base.download_path = "/api/v1/sync/packs/../../me";
			 web.serve(base);
		 },
		 "同步清单缺少基础通用包"},
		{"manifest answered with HTTP 500",
		 [&] {
			 web.manifest_status = 500;
			 web.manifest_override = envelope(50000, "服务器内部错误");
		 },
		 "同步失败：服务器内部错误"},
		{"manifest that is not JSON",
		 [&] {
			 web.manifest_status = 200;
			 web.manifest_override = "{\"code\":0,\"data\":{\"packs\":[";
		 },
		 "同步失败：服务响应异常（HTTP 200）"},
		{"manifest data without pack list",
		 [&] { web.manifest_override = envelope(0, "ok", "{\"next_poll_seconds\":600,\"pack\":[]}"); },
		 "同步清单缺少词包列表"},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// The cases share one service, so an override left by one would hide the packs arranged by
		// the next.
		web.manifest_override.clear();
		web.manifest_status = 200;
		c.arrange();
		Push done = sync_now();
		EXPECT_FALSE(done.ok);
		EXPECT_FALSE(done.skipped);
		// The second message counts only if the case names one and the run gave it; last_error
		// must then hold the same text.
		const std::string &expected =
			!c.or_message.empty() && done.message == c.or_message ? c.or_message : c.message;
		EXPECT_EQ(done.message, expected);
		EXPECT_EQ(test_support::read_file_or_missing(words_path()), words_before);
		EXPECT_EQ(test_support::read_file_or_missing(pack_cache_path("base")), base_before);
		EXPECT_EQ(test_support::read_file_or_missing(pack_cache_path("game")), game_before);
		EXPECT_EQ(state_to_json().substr(0, state_to_json().find("\"last_sync_at\"")), state_packs_before);
		// Lives for one pass of the loop, so the lock is released before the next run updates the
		// same state.
		std::lock_guard<std::mutex> lock(wordsync_mutex());
		EXPECT_EQ(wordsync_state().last_error, expected);
		expect_no_temp_files();
	}

	// The escaping path was never requested.
	for (const FakeRequest &request : web.service.requests())
		EXPECT_EQ(request.path.find(".."), std::string::npos) << request.path;
	EXPECT_GE(count_containing(log, "[wordsync] manifest entry rejected (code=base version=6)"), 1u);

	// Once the service is sound again the next run applies the new packs.
	web.manifest_override.clear();
	// The cache still holds version 1 of both packs, so version 7 is downloaded and brings 新词 into
	// the list.
	web.serve({"base", "base", "基础通用包", 7, "赌博\n新词\n"});
	web.serve({"game", "industry", "游戏", 7, "外挂\n"});
	Push done = sync_now();
	EXPECT_TRUE(done.ok) << done.message;
	EXPECT_EQ(test_support::read_file_or_missing(pack_cache_path("base")), "赌博\n新词\n");
	EXPECT_NE(test_support::read_file_or_missing(words_path()).find("新词\n外挂\n"), std::string::npos);
}

TEST_F(WordSyncLoopbackService, PersonalWordsSavedDuringARunningSyncAreKept)
{
	web.selection = {"game"};
	std::atomic<bool> save_started{false};
	std::thread saver;
	std::atomic<bool> saved{false};
	std::string save_message;
	// The sync stands still while the hook runs. exchange(true) is reached only by a merge push
	// and lets the save start just once, even if the sync merges again.
	pushes.hook = [&](const Push &push) {
		// Between the sync's merge and its write of the word list, the streamer saves.
		if (push.type != "syncProgress" || push.phase != "merge" || save_started.exchange(true))
			return;
		// The save gets a thread of its own and the hook waits at most 50 x 10 ms, half a second.
		// If the save has to wait for the sync, both can still go on, and either order must end
		// with the personal words in the list.
		saver = std::thread([&] {
			saved = save_custom_words({"  我的词 ", "#comment", "代练"}, save_message);
		});
		for (int i = 0; i < 50 && !saved; i++)
			Sleep(10);
	};

	Push done = sync_now();
	ASSERT_TRUE(save_started);
	// save_message is a plain string written by the other thread, so it may be read only after the
	// join.
	saver.join();
	// The hook refers to locals of this test, while pushes belongs to the fixture and outlives
	// them.
	pushes.hook = nullptr;
	EXPECT_TRUE(done.ok) << done.message;
	EXPECT_TRUE(saved) << save_message;

	const std::string words = test_support::read_file_or_missing(words_path());
	// 代练 is already there from the game pack, so the personal words add just 我的词 at the end,
	// trimmed of its blanks. The entry that starts with # is dropped.
	EXPECT_NE(words.find("\n外挂\n代练\n我的词\n"), std::string::npos) << words;
	EXPECT_EQ(test_support::read_file_or_missing(custom_words_path()),
		  "# 我的词（一行一词，# 开头为注释；只保存在这台电脑上）\n我的词\n代练\n");
	EXPECT_EQ(pushes.last("wordSources").message, "已保存，约 2 秒内生效");
}

TEST_F(WordSyncLoopbackService, PersonalWordsLimits)
{
	std::string message;
	// One word that is too long refuses the whole save, the good word included, and no file is
	// written.
	EXPECT_FALSE(save_custom_words({"ok", std::string(257, 'x')}, message));
	EXPECT_EQ(message, "有敏感词过长（最多 256 字节）");
	EXPECT_FALSE(exists(custom_words_path()));

	std::vector<std::string> words;
	for (int i = 0; i < 20000; i++)
		words.push_back("w" + std::to_string(i));
	// With the repeated w0 and the long word there are 20002 entries but 20001 distinct words, one
	// too many. Without the long word the repeat does not count and the 20000 pass. The 256-byte
	// word draws the message about the number, so its length is allowed.
	words.push_back("w0");
	words.push_back(std::string(256, 'y'));
	EXPECT_FALSE(save_custom_words(words, message));
	EXPECT_EQ(message, "“我的词”最多 20000 个");
	words.pop_back();
	EXPECT_TRUE(save_custom_words(words, message)) << message;
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	EXPECT_EQ(wordsync_state().custom_words.size(), 20000u);
}

TEST_F(WordSyncLoopbackService, RequestsWithinThirtySecondsOfARunAreDebouncedUnlessForced)
{
	request_sync("startup", true);
	ASSERT_TRUE(pushes.wait_for("syncDone", 1));
	EXPECT_EQ(count_containing(log, "[wordsync] request_sync(startup) started"), 1u);

	// Follows right after a run and is not forced, so it is dropped with a log line; the forced
	// request below goes through just as soon.
	request_sync("start-pipeline", false);
	EXPECT_EQ(count_containing(log, "[wordsync] request_sync(start-pipeline) debounced"), 1u);

	request_sync("manual", true);
	ASSERT_TRUE(pushes.wait_for("syncDone", 2));
	EXPECT_EQ(count_containing(log, "[wordsync] request_sync(manual) started"), 1u);
	EXPECT_EQ(web.service.count("GET", "/api/v1/sync/manifest"), 2u);

	// While a run is going on, a request does nothing at all.
	{
		std::lock_guard<std::mutex> lock(web.mutex);
		web.manifest_delay_ms = 1000;
	}
	request_sync("manual", true);
	// Waits until the run has begun, up to 3 s, because the requests below must meet a running
	// sync to be ignored without a log line.
	for (int i = 0; i < 300 && !wordsync_state().syncing.load(); i++)
		Sleep(10);
	size_t requests = count_containing(log, "request_sync(");
	request_sync(nullptr, true);
	request_sync("start-pipeline", false);
	EXPECT_EQ(count_containing(log, "request_sync("), requests);
	ASSERT_TRUE(pushes.wait_for("syncDone", 3));
	EXPECT_EQ(web.service.count("GET", "/api/v1/sync/manifest"), 3u);
}

TEST_F(WordSyncLoopbackService, RevokedLoginEndsTheRunAndLogsOut)
{
	web.service.on("GET", "/api/v1/sync/manifest", [](const FakeRequest &) {
		FakeReply reply;
		reply.status = 401;
		reply.body = envelope(10002, "token revoked");
		return reply;
	});
	Push done = sync_now();
	EXPECT_FALSE(done.ok);
	EXPECT_FALSE(done.skipped);
	EXPECT_EQ(done.message, "登录已失效，请重新登录");
	// The run itself ends the login, which sets the scene for the skipped run below.
	EXPECT_FALSE(account_snapshot().logged_in);

	// Logged out, a run is skipped and leaves the last error alone.
	done = sync_now();
	EXPECT_TRUE(done.skipped);
	EXPECT_EQ(done.message, "未登录，已下载词库继续生效");
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	EXPECT_EQ(wordsync_state().last_error, "登录已失效，请重新登录");
}

TEST_F(WordSyncLoopbackService, EmptyManifestKeepsTheWordListAndStoresThePollInterval)
{
	ASSERT_TRUE(ensure_directory(words_dir()));
	test_support::write_file_bytes(words_path(), "kept\n");
	// An empty pack list is no error, unlike a missing one: the run succeeds, leaves the word file
	// alone and still takes over the interval.
	web.manifest_override = envelope(0, "ok", "{\"next_poll_seconds\":900,\"packs\":[]}");
	Push done = sync_now();
	EXPECT_TRUE(done.ok);
	EXPECT_EQ(done.message, "词库暂未发布，已保留本地词库");
	EXPECT_EQ(test_support::read_file_or_missing(words_path()), "kept\n");
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	EXPECT_EQ(wordsync_state().next_poll_seconds, 900);
}

TEST_F(WordSyncLoopbackService, AccountChangePushesTheModelAndRefreshesIndustries)
{
	wordsync_on_account_changed(true);
	// The first push shows the model as it stands, the second follows once the industries have
	// been fetched.
	ASSERT_TRUE(pushes.wait_for("wordSources", 2, 20000));
	std::vector<Push> all = pushes.pushes();
	EXPECT_TRUE(all[0].ok);
	EXPECT_EQ(all[0].message, "");
	EXPECT_NE(all[0].json.find("\"loggedIn\":true"), std::string::npos);
	EXPECT_NE(pushes.last("wordSources").json.find("\"industriesLoaded\":true"), std::string::npos);
}

TEST_F(WordSyncLoopbackService, PollerStartsOnceAndLetsARunningSyncFinish)
{
	{
		std::lock_guard<std::mutex> lock(web.mutex);
		// Keeps the first run open for 0.8 s, so that the poller is stopped while a sync is still
		// under way.
		web.manifest_delay_ms = 800;
	}
	wordsync_start_poller();
	for (int i = 0; i < 300 && !wordsync_state().syncing.load(); i++)
		Sleep(10);
	ASSERT_TRUE(wordsync_state().syncing.load());
	wordsync_stop_poller();
	ASSERT_TRUE(pushes.wait_for("syncDone", 1));
	EXPECT_TRUE(pushes.last("syncDone").ok);

	// The poll thread and the start-up request race for the first run; one of them runs it.
	EXPECT_EQ(web.service.count("GET", "/api/v1/sync/manifest"), 1u);
	const size_t requests = count_containing(log, "request_sync(");
	// A start that ran would have asked for its start-up sync before returning.
	wordsync_start_poller();
	EXPECT_EQ(count_containing(log, "request_sync("), requests);
	EXPECT_EQ(web.service.count("GET", "/api/v1/sync/manifest"), 1u);
}

TEST(WordSyncLoggedOut, RequestsAreIgnoredAndSelectionRefused)
{
	// Stands outside the fixture because it must have no login, so it resets the state itself.
	start_from_a_fresh_state();
	LogRecorder log;
	PushRecorder pushes;
	// A null reason is accepted and logged as an empty one.
	request_sync(nullptr, true);
	EXPECT_EQ(count_containing(log, "[wordsync] request_sync() ignored: not logged in"), 1u);

	IndustryResult result = select_industries({"game"});
	EXPECT_EQ(result.code, 10002);
	EXPECT_EQ(result.message, "请先登录账号再选择行业");
	EXPECT_FALSE(pushes.last("wordSources").ok);

	// A skipped run still ends with a syncDone push, so whoever waits for the end of a run gets an
	// answer.
	run_sync();
	Push done = pushes.last("syncDone");
	EXPECT_FALSE(done.ok);
	EXPECT_TRUE(done.skipped);
	EXPECT_EQ(done.message, "未登录，已下载词库继续生效");
}

} // namespace
