/*
 * Checks how cached word packs and personal words become one list, and how manifests and download
 * paths are vetted before that. Several tests write pack files with cache_pack, which returns a
 * record whose hash fits the file, and then disturb the file or the record to see what is refused.
 * The records mostly travel as arguments; one test puts them into the shared state instead, under
 * wordsync_mutex(). No fixture resets that state here, so a test must set up whatever it reads.
 */
#include "wordsync-fixture.h"

using namespace wordsync_test;

namespace {

// Stores the digest of the same bytes it writes, so the pack reads back as valid until a test
// alters one side. The check is EXPECT_TRUE because the ASSERT macros need a function that returns
// void.
PackRecord cache_pack(const std::string &code, const std::string &kind, const std::string &name,
		      const std::string &body)
{
	EXPECT_TRUE(ensure_directory(wordsync_packs_dir()));
	test_support::write_file_bytes(pack_cache_path(code), body);
	PackRecord pack;
	pack.code = code;
	pack.kind = kind;
	pack.name = name;
	pack.sha256 = sha256_of(body);
	pack.version = 1;
	return pack;
}

struct Merged {
	bool ok;
	std::string text;
	MergeCounts counts;
	std::string error;
};

// Locks wordsync_mutex() for the merge, so the caller must not hold it already: a std::mutex
// cannot be locked twice by one thread.
Merged merge(const std::vector<PackRecord> &packs, const std::vector<std::string> &custom, bool strict)
{
	Merged m;
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	m.ok = merge_word_lists(packs, custom, strict, m.text, m.counts, m.error);
	return m;
}

TEST(WordSyncMerge, SplitterDropsMarksBlanksAndComments)
{
	// A byte order mark is dropped only at the start of the text; the one before "five" stays part
	// of its word. A # makes a comment only at the start of a trimmed line, so three#four
	// survives. The literals are split because the f of five is a hex digit and would be read into
	// the escape before it.
	EXPECT_EQ(split_word_lines("\xEF\xBB\xBF"
				   "one\r\n  two \r\n\r\n\t# comment\r\n // note\r\nthree#four\r\n\xEF\xBB\xBF"
				   "five\r\nlast"),
		  (std::vector<std::string>{"one", "two", "three#four", "\xEF\xBB\xBF"
									"five",
					    "last"}));
	// Repeats stay in at this stage; the merge is what drops them.
	EXPECT_EQ(split_word_lines("a\nb\na\n"), (std::vector<std::string>{"a", "b", "a"}));
	EXPECT_EQ(split_word_lines("\xEF\xBB"), (std::vector<std::string>{"\xEF\xBB"}));
	EXPECT_TRUE(split_word_lines("").empty());
	EXPECT_EQ(trim_ascii_space("\t\v\f\r\n a b \r\n"), "a b");
}

TEST(WordSyncMerge, Sha256MatchesKnownDigests)
{
	EXPECT_EQ(sha256_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
	EXPECT_EQ(sha256_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
	EXPECT_EQ(hex_to_lower("AbC09f"), "abc09f");
}

TEST(WordSyncMerge, BasePackIndustryPackAndPersonalWordsMergeInOrderWithoutDuplicates)
{
	std::vector<PackRecord> packs = {cache_pack("base", "base", "基础", "a\nb\na\n"),
					 cache_pack("game", "industry", "游戏", "b\r\nc\r\n")};
	// The clock is read on both sides of the merge to give is_merged_text the span in which the
	// text was made.
	const std::string before = sync_time_text();
	Merged m = merge(packs, {"c", "d"}, true);
	const std::string after = sync_time_text();
	ASSERT_TRUE(m.ok) << m.error;
	EXPECT_TRUE(is_merged_text(m.text, {"a", "b", "c", "d"}, before, after)) << m.text;
	// The counts per source include repeats, so a, b, a makes 3. The merged count takes distinct
	// words: 3 + 2 + 2 = 7 lines, less the second a, b and c, gives 4.
	EXPECT_EQ(m.counts.base, 3);
	EXPECT_EQ(m.counts.industry, 2);
	EXPECT_EQ(m.counts.custom, 2);
	EXPECT_EQ(m.counts.merged, 4);
}

TEST(WordSyncMerge, NothingToMergeGivesOnlyTheHeaderLines)
{
	const std::string before = sync_time_text();
	// Strict mode objects to a pack it cannot read, not to having no input, so this succeeds.
	Merged m = merge({}, {}, true);
	const std::string after = sync_time_text();
	ASSERT_TRUE(m.ok);
	EXPECT_TRUE(is_merged_text(m.text, {}, before, after)) << m.text;
	EXPECT_EQ(m.counts.merged, 0);
}

TEST(WordSyncMerge, MissingPackFailsStrictMergeAndIsSkippedInBestEffortMerge)
{
	std::vector<PackRecord> packs = {cache_pack("base", "base", "基础", "a\n"),
					 cache_pack("game", "industry", "游戏", "g\n")};
	remove_file(pack_cache_path("base"));

	// A strict merge returns no text at all, so a list that lacks base cannot be taken for a whole
	// one.
	Merged strict = merge(packs, {"mine"}, true);
	EXPECT_FALSE(strict.ok);
	EXPECT_EQ(strict.error, "词包缓存缺失：base，请稍后重试同步");
	EXPECT_TRUE(strict.text.empty());

	LogRecorder log;
	const std::string before = sync_time_text();
	Merged loose = merge(packs, {"mine"}, false);
	const std::string after = sync_time_text();
	ASSERT_TRUE(loose.ok);
	EXPECT_TRUE(is_merged_text(loose.text, {"g", "mine"}, before, after)) << loose.text;
	EXPECT_EQ(count_containing(log, "[wordsync] 词包缓存缺失：base (skipped in best-effort merge)"), 1u);
}

TEST(WordSyncMerge, CachedPackIsTrustedOnlyAgainstItsRecordedHash)
{
	PackRecord pack = cache_pack("game", "industry", "游戏", "g\n");
	std::string text;
	std::string error;

	pack.sha256 = hex_to_lower(pack.sha256);
	// Upper-case digits must match as well, since the hash comparison ignores case. The cast is
	// needed because toupper is undefined for a negative char.
	for (char &c : pack.sha256)
		c = (char)toupper((unsigned char)c);
	EXPECT_TRUE(pack_cache_read(pack, text, error)) << error;
	EXPECT_EQ(text, "g\n");

	// An altered file, and a record that lost its hash, are both refused.
	PackRecord altered = pack;
	altered.sha256 = sha256_of("other\n");
	// text still holds the result of the read above, so the empty check below shows that a refusal
	// clears it.
	EXPECT_FALSE(pack_cache_read(altered, text, error));
	EXPECT_EQ(error, "词包缓存校验失败：game");
	EXPECT_TRUE(text.empty());

	PackRecord unhashed = pack;
	unhashed.sha256.clear();
	EXPECT_FALSE(pack_cache_read(unhashed, text, error));
	EXPECT_EQ(error, "词包缓存校验失败：game");

	ManifestEntry entry;
	entry.code = "game";
	entry.sha256 = hex_to_lower(pack.sha256);
	EXPECT_TRUE(pack_cache_matches(entry));
	entry.sha256 = sha256_of("other\n");
	EXPECT_FALSE(pack_cache_matches(entry));
	// The digest is right this time; the code alone makes the match fail, as it cannot name a
	// cache file.
	entry.code = "../game";
	entry.sha256 = hex_to_lower(pack.sha256);
	EXPECT_FALSE(pack_cache_matches(entry));
}

TEST(WordSyncModel, SyncedWordsListTheirSourcesBasePackFirst)
{
	std::vector<PackRecord> packs = {cache_pack("game", "industry", "游戏", "x\ny\n"),
					 cache_pack("base", "base", "基础", "x\nb\n"),
					 cache_pack("shop", "industry", "", "y\nx\nx\n")};
	// Words come in the order they are first met, with base read before the others although it is
	// second in packs: base gives x and b, game adds y, shop adds nothing new.
	std::vector<SyncedWord> index = synced_word_index(packs);
	ASSERT_EQ(index.size(), 3u);
	EXPECT_EQ(index[0].word, "x");
	// The base pack appears under a fixed name instead of its record's 基础, and shop, which has no
	// name, under its code. Shop holds x twice but is listed once.
	EXPECT_EQ(index[0].sources, (std::vector<std::string>{"基础通用包", "游戏", "shop"}));
	EXPECT_EQ(index[1].word, "b");
	EXPECT_EQ(index[1].sources, (std::vector<std::string>{"基础通用包"}));
	EXPECT_EQ(index[2].word, "y");
	EXPECT_EQ(index[2].sources, (std::vector<std::string>{"游戏", "shop"}));
}

TEST(WordSyncModel, ModelBuildsWithoutARemovedPackFile)
{
	{
		std::lock_guard<std::mutex> lock(wordsync_mutex());
		WordSyncState &state = wordsync_state();
		state.packs = {cache_pack("base", "base", "基础", "a\nb\n"), cache_pack("game", "industry", "游戏", "g\n")};
		state.custom_words = {"mine"};
	}
	remove_file(pack_cache_path("game"));
	LogRecorder log;
	kiv_data_t *model = wordsync_sources_json();
	ASSERT_NE(model, nullptr);
	const std::string json = kiv_data_get_json(model);
	kiv_data_release(model);

	// Without its file game counts 0 words, so merged is the 2 from base plus the one personal
	// word.
	EXPECT_NE(json.find(R"("counts":{"base":2,"industry":0,"custom":1,"merged":3})"), std::string::npos) << json;
	EXPECT_NE(json.find(R"("syncedWords":[{"word":"a","sources":[{"name":"基础通用包"}]},)"
			    R"({"word":"b","sources":[{"name":"基础通用包"}]}])"),
		  std::string::npos)
		<< json;
	EXPECT_NE(json.find(R"("customWords":[{"word":"mine"}])"), std::string::npos) << json;
	EXPECT_NE(json.find(R"("type":"wordSources")"), std::string::npos);
	EXPECT_GE(count_containing(log, "[wordsync] 词包缓存缺失：game (skipped in best-effort merge)"), 1u);
}

TEST(WordSyncModel, WordsReplyGetsTheModelKeysAndProgressPushesCarryNone)
{
	kiv_data_t *reply = kiv_data_create();
	kiv_data_set_string(reply, "type", "words");
	kiv_data_set_string(reply, "path", "kept");
	// The model has a type of its own, wordSources, yet the reply keeps the type and path it came
	// with. A null reply is accepted and ignored.
	wordsync_words_reply_merge(reply);
	wordsync_words_reply_merge(nullptr);
	for (const char *key : {"sync", "counts", "industries", "packs", "customWords", "syncedWords", "loggedIn",
				"syncing", "ok", "skipped", "industriesLoaded", "message"})
		EXPECT_TRUE(kiv_data_has_user_value(reply, key)) << key;
	EXPECT_STREQ(kiv_data_get_string(reply, "type"), "words");
	EXPECT_STREQ(kiv_data_get_string(reply, "path"), "kept");
	kiv_data_release(reply);

	PushRecorder pushes;
	push_sync_progress("download", "game", 2, 3, "正在下载 游戏 v4");
	ASSERT_EQ(pushes.count("syncProgress"), 1u);
	EXPECT_EQ(pushes.last("syncProgress").json,
		  R"({"type":"syncProgress","phase":"download","code":"game","index":2,"total":3,"message":"正在下载 游戏 v4"})");
}

TEST(WordSyncModel, PathsBelowThePacksPrefixOnlyAreDownloaded)
{
	// After the exact prefix a version or a query may follow, but nothing that leads elsewhere: no
	// .., plain or percent-encoded in either case, no backslash, no second scheme. Blanks and line
	// breaks are refused because in an HTTP request they would end the path or begin a new header.
	struct Case {
		const char *path;
		bool valid;
	} cases[] = {
		{"/api/v1/sync/packs/", true},
		{"/api/v1/sync/packs/base/3", true},
		{"/api/v1/sync/packs/base?v=3", true},
		{"", false},
		{"/api/v1/sync/pack/base", false},
		{"/api/v1/me", false},
		{"api/v1/sync/packs/base", false},
		{"/api/v1/sync/packs/../../me", false},
		{"/api/v1/sync/packs/..", false},
		{"/api/v1/sync/packs/%2e%2e/me", false},
		{"/api/v1/sync/packs/%2E%2E/me", false},
		{"/api/v1/sync/packs/..\\me", false},
		{"/api/v1/sync/packs/a\\b", false},
		{"/api/v1/sync/packs/http://evil.example/x", false},
		{"http://evil.example/api/v1/sync/packs/x", false},
		{"/api/v1/sync/packs/a b", false},
		{"/api/v1/sync/packs/a\r\nX-Evil: 1", false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(pack_path_valid(c.path), c.valid) << c.path;
}

TEST(WordSyncModel, ManifestParseRejectsBadEntriesAndPutsTheBasePackFirst)
{
	const std::string good_sha = sha256_of("x");
	auto entry = [&](const std::string &code, int version, const std::string &path) {
		return "{\"code\":\"" + code + "\",\"kind\":\"" + (code == "base" ? "base" : "industry") +
		       "\",\"name\":\"n\",\"sha256\":\"" + good_sha + "\",\"download_path\":\"" + path +
		       "\",\"version\":" + std::to_string(version) + ",\"word_count\":1}";
	};
	// poll keeps the caller's 3600 when parsing fails or the value is out of range: 600 is taken,
	// 90000 is not. A bad entry is dropped by itself, like Shop with its capital letter, but if no
	// valid base entry is left the whole manifest fails and the list comes back empty, even where
	// game was valid.
	struct Case {
		std::string json;
		bool ok;
		std::string error;
		size_t count;
		int poll;
	} cases[] = {
		{"[]", false, "同步清单格式异常", 0, 3600},
		{"{\"next_poll_seconds\":60}", false, "同步清单缺少词包列表", 0, 3600},
		{"{\"next_poll_seconds\":600,\"packs\":[]}", true, "", 0, 600},
		{"{\"packs\":[" + entry("base", 0, "/api/v1/sync/packs/b") + "]}", false, "同步清单中的词包均无效", 0,
		 3600},
		{"{\"packs\":[" + entry("game", 1, "/api/v1/sync/packs/g") + "]}", false, "同步清单缺少基础通用包", 0,
		 3600},
		{"{\"packs\":[" + entry("game", 1, "/api/v1/sync/packs/g") + "," +
			 entry("base", 1, "/api/v1/sync/packs/../b") + "]}",
		 false, "同步清单缺少基础通用包", 0, 3600},
		{"{\"next_poll_seconds\":90000,\"packs\":[" + entry("game", 1, "/api/v1/sync/packs/g") + "," +
			 entry("Shop", 1, "/api/v1/sync/packs/s") + "," + entry("base", 2, "/api/v1/sync/packs/b") + "]}",
		 true, "", 2, 3600},
	};
	for (const Case &c : cases) {
		std::vector<ManifestEntry> entries;
		int32_t poll = 3600;
		std::string error;
		EXPECT_EQ(parse_manifest(c.json, entries, poll, error), c.ok) << c.json;
		EXPECT_EQ(error, c.error) << c.json;
		EXPECT_EQ(entries.size(), c.count) << c.json;
		EXPECT_EQ(poll, c.poll) << c.json;
		if (c.count) {
			EXPECT_EQ(entries[0].code, "base");
		}
	}
}

} // namespace
