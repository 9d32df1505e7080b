/*
 * Checks how the saved state, the personal words and the cache files are read from and written to
 * disk. The WordSyncStore fixture starts each test from a fresh state, so disk and memory hold
 * what the test puts there. The loading tests write a text first, run state_load() or
 * wordsync_init() on it, and then read wordsync_state() under wordsync_mutex(). The rest try the
 * file helpers directly, including what they leave behind after a failure.
 */
#include "wordsync-fixture.h"

using namespace wordsync_test;

namespace {

class WordSyncStore : public ::testing::Test {
protected:
	void SetUp() override { start_from_a_fresh_state(); }
};

// Takes wordsync_mutex() for state_load(), so the caller must have let go of it. A failed ASSERT
// in here leaves only this helper, not the test that called it.
void load_state_text(const std::string &text)
{
	ASSERT_TRUE(ensure_directory(wordsync_dir()));
	test_support::write_file_bytes(state_path(), text);
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	state_load();
}

int32_t loaded_poll_seconds()
{
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	return wordsync_state().next_poll_seconds;
}

TEST_F(WordSyncStore, PollSecondsOutsideFiveMinutesToOneDayLoadAsOneHour)
{
	// Both limits count as inside: 300 and 86400 are kept, while 299 and 86401 become 3600. A
	// value outside is not pulled to the nearer limit.
	struct Case {
		int stored;
		int loaded;
	} cases[] = {{120, 3600}, {299, 3600}, {300, 300}, {600, 600}, {86400, 86400}, {86401, 3600}, {90000, 3600}};
	for (const Case &c : cases) {
		load_state_text("{\"next_poll_seconds\":" + std::to_string(c.stored) + "}");
		EXPECT_EQ(loaded_poll_seconds(), c.loaded) << c.stored;
	}
}

TEST_F(WordSyncStore, LoadDropsPacksWithInvalidCodesAndIndustriesWithoutCode)
{
	// A pack code names a cache file, so Base, the blank code and ../escape cost their entries and
	// one pack of four remains. An industry needs only a code that is not blank, which is why Any
	// Code stays.
	load_state_text(R"({"industries":[{"id":1,"code":"game","name":"G"},{"id":2,"code":""},)"
			R"({"id":3,"code":"Any Code","selected":true}],)"
			R"("packs":[{"code":"Base","sha256":"aa","version":1},{"code":"","version":1},)"
			R"({"code":"base","kind":"base","name":"B","sha256":"ab","version":2,"word_count":5},)"
			R"({"code":"../escape","version":1}],"last_sync_at":1700000000,"last_error":"e"})");

	std::lock_guard<std::mutex> lock(wordsync_mutex());
	const WordSyncState &state = wordsync_state();
	ASSERT_EQ(state.industries.size(), 2u);
	EXPECT_EQ(state.industries[0].code, "game");
	EXPECT_EQ(state.industries[1].code, "Any Code");
	EXPECT_TRUE(state.industries[1].selected);
	ASSERT_EQ(state.packs.size(), 1u);
	EXPECT_EQ(state.packs[0].code, "base");
	EXPECT_EQ(state.packs[0].version, 2);
	EXPECT_EQ(state.packs[0].word_count, 5);
	EXPECT_EQ(state.last_sync_at, 1700000000);
	EXPECT_EQ(state.last_error, "e");
}

TEST_F(WordSyncStore, OversizedStateIsIgnoredQuietlyAndNonObjectIsReportedCorrupt)
{
	// 600 differs both from the 900 in the big file and from the 3600 used for bad values, so
	// finding it again shows that a refused file leaves the loaded state as it was.
	load_state_text(R"({"next_poll_seconds":600})");
	ASSERT_EQ(loaded_poll_seconds(), 600);

	LogRecorder log;
	std::string big = "{\"next_poll_seconds\":900,\"pad\":\"" + std::string(5 * 1024 * 1024, 'x') + "\"}";
	load_state_text(big);
	EXPECT_EQ(loaded_poll_seconds(), 600);
	EXPECT_EQ(log.lines().size(), 0u);

	load_state_text("[]");
	EXPECT_EQ(loaded_poll_seconds(), 600);
	EXPECT_EQ(count_containing(log, "[wordsync] state.json corrupted, ignoring"), 1u);

	// Text that breaks off inside an object is reported like a wrong top-level type. The recorder
	// still holds the line from before, hence 2.
	load_state_text("{\"next_poll_seconds\":");
	EXPECT_EQ(loaded_poll_seconds(), 600);
	EXPECT_EQ(count_containing(log, "[wordsync] state.json corrupted, ignoring"), 2u);
}

TEST_F(WordSyncStore, SavedStateIsCompactJsonInFixedOrderAndLoadsBack)
{
	{
		std::lock_guard<std::mutex> lock(wordsync_mutex());
		// state_to_json(), state_save() and state_load() are called below with the mutex held, so
		// they must not lock it themselves.
		WordSyncState &state = wordsync_state();
		state.industries = {{11, "game", "游戏", "d", true}};
		state.packs = {{"base", "base", "基础", "abc", 3, 10}};
		state.last_sync_at = 1765700000;
		state.next_poll_seconds = 900;
		state.last_error = "";
		EXPECT_EQ(state_to_json(),
			  R"({"industries":[{"id":11,"code":"game","name":"游戏","description":"d","selected":true}],)"
			  R"("packs":[{"code":"base","kind":"base","name":"基础","sha256":"abc","version":3,"word_count":10}],)"
			  R"("last_sync_at":1765700000,"next_poll_seconds":900,"last_error":""})");
		state_save();
		// Memory is changed after the save, so the values checked below have to come from the
		// file.
		state.industries.clear();
		state.packs.clear();
		state.next_poll_seconds = 3600;
		state_load();
		ASSERT_EQ(state.industries.size(), 1u);
		EXPECT_EQ(state.industries[0].name, "游戏");
		ASSERT_EQ(state.packs.size(), 1u);
		EXPECT_EQ(state.packs[0].sha256, "abc");
		EXPECT_EQ(state.next_poll_seconds, 900);
	}
	EXPECT_TRUE(temp_files(wordsync_dir()).empty());
}

TEST_F(WordSyncStore, StartUpImportsTheOlderWordListOnceIntoPersonalWords)
{
	ASSERT_TRUE(ensure_directory(words_dir()));
	// A sync writes its merged list to words_path() too, so words kept only there would be lost at
	// the first sync. The import copies them to the personal words file, without mark, comments
	// and blank line, and with plain line feeds.
	test_support::write_file_bytes(words_path(), "\xEF\xBB\xBF# old list\r\na\r\n\r\n// note\r\nb\r\n");
	LogRecorder log;
	wordsync_init();

	{
		std::lock_guard<std::mutex> lock(wordsync_mutex());
		EXPECT_EQ(wordsync_state().custom_words, (std::vector<std::string>{"a", "b"}));
		EXPECT_TRUE(wordsync_state().custom_file_read);
	}
	EXPECT_EQ(test_support::read_file_or_missing(custom_words_path()), "# 我的词（一行一词，# 开头为注释；只保存在这台电脑上）\na\nb\n");
	EXPECT_EQ(count_containing(log, "[wordsync] legacy word list imported into custom words (2 entries)"), 1u);
	EXPECT_EQ(count_containing(log, "[wordsync] init: 0 cached packs, 2 custom words"), 1u);
	EXPECT_TRUE(exists(wordsync_packs_dir()));
}

TEST_F(WordSyncStore, EmptyPersonalWordsFileAlsoTriggersTheImport)
{
	ASSERT_TRUE(ensure_directory(wordsync_dir()));
	ASSERT_TRUE(ensure_directory(words_dir()));
	// The file exists but has no content, which counts as having none; read_file_limited() also
	// refuses both cases alike.
	test_support::write_file_bytes(custom_words_path(), "");
	test_support::write_file_bytes(words_path(), "x\ny\n");
	wordsync_init();
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	EXPECT_EQ(wordsync_state().custom_words, (std::vector<std::string>{"x", "y"}));
}

TEST_F(WordSyncStore, ExistingPersonalWordsFileWinsOverTheOlderList)
{
	ASSERT_TRUE(ensure_directory(wordsync_dir()));
	ASSERT_TRUE(ensure_directory(words_dir()));
	test_support::write_file_bytes(custom_words_path(), "# header\nmine\nmine\n");
	test_support::write_file_bytes(words_path(), "x\ny\n");
	wordsync_init();
	std::lock_guard<std::mutex> lock(wordsync_mutex());
	// The repeated word is kept as read, and neither x nor y is added.
	EXPECT_EQ(wordsync_state().custom_words, (std::vector<std::string>{"mine", "mine"}));
}

TEST_F(WordSyncStore, AtomicWriteReplacesWholeFileAndLeavesNoTemporaryFile)
{
	ASSERT_TRUE(ensure_directory(wordsync_dir()));
	const std::string path = wordsync_dir() + "/atomic.txt";
	// The first text is the longer one on purpose: if the file were overwritten in place, the end
	// of it would show after the second.
	ASSERT_TRUE(write_wordsync_file(path, "first version, longer than the second\n"));
	ASSERT_TRUE(write_wordsync_file(path, "second\n"));
	EXPECT_EQ(test_support::read_file_or_missing(path), "second\n");
	EXPECT_TRUE(temp_files(wordsync_dir()).empty());
}

TEST_F(WordSyncStore, FailedMoveKeepsThePreviousFileAndRemovesTheTemporaryFile)
{
	ASSERT_TRUE(ensure_directory(wordsync_dir()));
	const std::string path = wordsync_dir() + "/locked.txt";
	ASSERT_TRUE(write_wordsync_file(path, "previous\n"));

	// The bleep filter may hold the list open; here nothing else may touch it.
	HANDLE held = CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
				  FILE_ATTRIBUTE_NORMAL, nullptr);
	ASSERT_NE(held, INVALID_HANDLE_VALUE);
	LogRecorder log;
	// Share mode 0 denies the file to everyone else, so the temporary file cannot be moved over
	// it.
	EXPECT_FALSE(write_wordsync_file(path, "next\n"));
	// Has to come before the read below, which the open handle would block as well.
	CloseHandle(held);

	EXPECT_EQ(test_support::read_file_or_missing(path), "previous\n");
	EXPECT_TRUE(temp_files(wordsync_dir()).empty());
	EXPECT_EQ(count_containing(log, "[wordsync] atomic rename failed (err="), 1u);
}

TEST_F(WordSyncStore, BoundedReadRefusesEmptyMissingAndOversizedFiles)
{
	ASSERT_TRUE(ensure_directory(wordsync_dir()));
	const std::string path = wordsync_dir() + "/bounded.txt";
	// Filled beforehand to show that a refused read clears it, so old text cannot pass for the
	// file's content.
	std::string text = "stale";

	EXPECT_FALSE(read_file_limited(wordsync_dir() + "/missing.txt", text, 10));
	EXPECT_TRUE(text.empty());

	test_support::write_file_bytes(path, "");
	EXPECT_FALSE(read_file_limited(path, text, 10));

	test_support::write_file_bytes(path, "0123456789");
	// The limit is inclusive, and a larger file is refused whole instead of being cut: 10 bytes
	// pass with a limit of 10 and fail with 9.
	EXPECT_TRUE(read_file_limited(path, text, 10));
	EXPECT_EQ(text, "0123456789");
	EXPECT_FALSE(read_file_limited(path, text, 9));
	EXPECT_TRUE(text.empty());
}

TEST_F(WordSyncStore, OnlyPlainLowerCaseCodesNameCacheFiles)
{
	struct Case {
		const char *code;
		bool valid;
	} cases[] = {{"base", true},   {"game-2_x", true}, {"", false},     {"Base", false},
		     {"../x", false},  {"a/b", false},     {"a\\b", false}, {"a.txt", false},
		     {"c:", false},    {"空", false},      {"a b", false},
		     // Names of Windows devices: a file of that name is not a file.
		     {"con", false},   {"nul", false},     {"aux", false},  {"prn", false},
		     {"com1", false},  {"com9", false},    {"lpt1", false}, {"lpt9", false},
		     {"com0", false},  {"com10", true},    {"console", true}, {"lpt", true}};
	// A device name is refused only as a whole: com0, com1 and com9 fail, while com10, console and
	// lpt are ordinary names. For a refused code pack_cache_path() returns an empty path, so a
	// caller has to check for that before using it.
	for (const Case &c : cases) {
		EXPECT_EQ(pack_code_valid(c.code), c.valid) << c.code;
		EXPECT_EQ(pack_cache_path(c.code).empty(), !c.valid) << c.code;
	}
	// 64 characters is the longest code accepted.
	EXPECT_TRUE(pack_code_valid(std::string(64, 'a')));
	EXPECT_FALSE(pack_code_valid(std::string(65, 'a')));
	EXPECT_EQ(pack_cache_path("game"), config_root() + "/wordsync/packs/game.txt");
}

} // namespace
