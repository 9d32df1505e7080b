/*
 * Checks a word list that is loaded from a text file and reloaded when that file changes: how
 * lines are parsed, the length and count limits, what a failed read leaves behind, and when a
 * reload happens. Each test writes a temp_file, loads it into a word_list held by a guard, and
 * compares the entries, the recorded time and size, or the captured log. Reload checks take the
 * current time as an argument, so intervals are tested without waiting. The last but one test
 * rewrites the file from a second thread while the list is being reloaded.
 */
#include <gtest/gtest.h>

#include <process.h>
#include <stdio.h>
#include <sys/utime.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/os-file.h"
#include "test-support.h"
#include "word-list.h"

namespace {

const std::string over_long_warning_prefix = "[vorn-bleep] word list: skipping over-long line";
const std::string limit_warning = "[vorn-bleep] word list: ignoring beyond 4096 entries";

// Owns a path, not an open file: nothing exists on disk until write is called, and the destructor
// removes whatever is there, even if the test has already deleted it.
class temp_file {
public:
	temp_file()
	{
		// The serial number keeps apart the files of one process, including several alive in one
		// test.
		static int serial = 0;
		path_ = test_support::temp_path("word-list-" + std::to_string(serial++) + ".txt");
	}
	~temp_file() { remove(path_.c_str()); }

	const char *path() const { return path_.c_str(); }

	void write(const std::string &data) const { test_support::write_file_bytes(path_, data); }

	void set_mtime(int64_t t) const
	{
		struct __utimbuf64 times = {t, t};
		// Setting the time by hand makes changes visible without depending on the clock. A failed
		// ASSERT leaves only this helper, not the calling test.
		ASSERT_EQ(_utime64(path_.c_str(), &times), 0);
	}

private:
	std::string path_;
};

// Copies the entries into strings, so the result stays valid after the list is reloaded or freed.
std::vector<std::string> entries(const word_list &list)
{
	return std::vector<std::string>(list.words, list.words + list.count);
}

// A count of 2 gives "word0\nword1\n"; the last index is count - 1.
std::string numbered_lines(size_t count, const std::string &prefix = "word")
{
	std::string text;
	for (size_t i = 0; i < count; i++)
		text += prefix + std::to_string(i) + "\n";
	return text;
}

// Counts log lines, not occurrences, at any log level.
int count_containing(const test_support::LogCapture &log, const std::string &part)
{
	int n = 0;
	for (const auto &line : log.lines)
		n += line.second.find(part) != std::string::npos;
	return n;
}

// Frees the list on every way out, including the early return of a failed ASSERT.
struct word_list_guard {
	word_list list;
	word_list_guard() { word_list_init(&list); }
	~word_list_guard() { word_list_free(&list); }
};

} // namespace

TEST(WordListFile, ParsesLinesByTheFileRules)
{
	// The byte-order mark is a separate literal in the table because a hex escape takes in every
	// hex digit that follows, and the a of alpha is one.
	struct format_case {
		const char *name;
		std::string text;
		std::vector<std::string> expected;
	} cases[] = {
		{"plain", "alpha\nbeta\n", {"alpha", "beta"}},
		{"no final line feed", "alpha\nbeta", {"alpha", "beta"}},
		{"byte-order mark", "\xEF\xBB\xBF" "alpha\nbeta\n", {"alpha", "beta"}},
		{"CR LF line ends", "alpha\r\nbeta\r\n\r\n", {"alpha", "beta"}},
		{"runs of empty and blank lines", "\n\n \t\r\nalpha\n\n\n  \nbeta\n", {"alpha", "beta"}},
		{"blanks and tabs trimmed at both ends", "  \talpha beta\t \r\n", {"alpha beta"}},
		{"comment after blanks", "  # not a word\nalpha\n", {"alpha"}},
		{"hash inside an entry", "alpha #beta\n", {"alpha #beta"}},
		{"other control characters stay", "\valpha\f\n", {"\valpha\f"}},
		{"duplicates keep the first position", "beta\nalpha\nbeta\n  alpha\n", {"beta", "alpha"}},
		{"case differs, not a duplicate", "Alpha\nalpha\n", {"Alpha", "alpha"}},
		{"Chinese text as written", "\xE6\x95\x8F\xE6\x84\x9F\xE8\xAF\x8D\n", {"\xE6\x95\x8F\xE6\x84\x9F\xE8\xAF\x8D"}},
		{"only comments", "# one\n#two\n", {}},
	};

	for (const format_case &c : cases) {
		SCOPED_TRACE(c.name);
		temp_file file;
		file.write(c.text);
		word_list_guard g;
		ASSERT_TRUE(word_list_load(&g.list, file.path()));
		EXPECT_TRUE(g.list.loaded);
		EXPECT_EQ(entries(g.list), c.expected);
	}
}

TEST(WordListFile, EntryLengthLimitCountsTrimmedBytes)
{
	const std::string exact(256, 'x');
	const std::string over(257, 'y');
	temp_file file;
	// The first entry is 256 bytes only once its blanks are trimmed, the second is one byte too
	// long, and the comment would be too long if it were counted. The final word shows that
	// reading goes on after a skipped line.
	file.write("  " + exact + "\t\r\n" + over + "\n# " + std::string(300, 'c') + "\nlast\n");

	test_support::LogCapture log;
	word_list_guard g;
	ASSERT_TRUE(word_list_load(&g.list, file.path()));
	EXPECT_EQ(entries(g.list), (std::vector<std::string>{exact, "last"}));
	EXPECT_EQ(log.count(LOG_WARNING, over_long_warning_prefix + " (257 bytes)"), 1);
	// Matching the prefix alone would also catch a warning with another byte count.
	EXPECT_EQ(count_containing(log, over_long_warning_prefix), 1) << "a long comment is not an entry";
}

TEST(WordListFile, StopsAfter4096Entries)
{
	// The tail follows 4096 accepted words. Its first case has two surplus lines yet expects a
	// single warning, and its second shows that the limit is applied before duplicates are
	// dropped.
	struct limit_case {
		const char *name;
		std::string tail;
		bool warned;
	} cases[] = {
		{"one more word", "extra\nmore\n", true},
		{"a duplicate counts as a further line", "word7\n", true},
		{"empty lines, comments and over-long lines do not", "\n# c\n" + std::string(300, 'z') + "\n", false},
	};

	for (const limit_case &c : cases) {
		SCOPED_TRACE(c.name);
		temp_file file;
		file.write(numbered_lines(4096) + c.tail);

		test_support::LogCapture log;
		word_list_guard g;
		ASSERT_TRUE(word_list_load(&g.list, file.path()));
		EXPECT_EQ(g.list.count, 4096u);
		EXPECT_EQ(g.list.words[4095], std::string("word4095"));
		EXPECT_FALSE(word_list_contains(&g.list, "extra"));
		EXPECT_EQ(log.count(LOG_WARNING, limit_warning), c.warned ? 1 : 0);
	}
}

TEST(WordListFile, UnreadableFileKeepsTheList)
{
	temp_file file;
	file.write("alpha\n");
	word_list_guard g;
	ASSERT_TRUE(word_list_load(&g.list, file.path()));

	// The failed load must leave both the words and the loaded flag as they were.
	remove(file.path());
	EXPECT_FALSE(word_list_load(&g.list, file.path()));
	EXPECT_TRUE(g.list.loaded);
	EXPECT_EQ(entries(g.list), std::vector<std::string>{"alpha"});

	// A list that never loaded keeps -1 for time and size, which no real file of that size can
	// match.
	word_list_guard never;
	EXPECT_FALSE(word_list_load(&never.list, file.path()));
	EXPECT_FALSE(never.list.loaded);
	EXPECT_EQ(never.list.mtime, -1);
	EXPECT_EQ(never.list.size, -1);
}

// Emptying the file (the streamer removed every word) must empty the list, not keep the
// old words in use.
TEST(WordListFile, EmptyFileIsAnEmptyList)
{
	// Two kinds of empty file: no bytes at all, and a byte-order mark alone.
	for (const std::string &text : {std::string(), std::string("\xEF\xBB\xBF")}) {
		SCOPED_TRACE(text.size());
		temp_file file;
		file.write("alpha\nbeta\n");
		word_list_guard g;
		ASSERT_TRUE(word_list_load(&g.list, file.path()));

		file.write(text);
		EXPECT_TRUE(word_list_load(&g.list, file.path()));
		EXPECT_TRUE(g.list.loaded);
		EXPECT_EQ(g.list.count, 0u);
		// The recorded size is that of the file, mark included, so 3 in the second case, although
		// no text is left.
		EXPECT_EQ(g.list.size, (int64_t)text.size());
	}
}

TEST(WordListFile, ReloadFollowsTimeAndSizeEveryTwoSeconds)
{
	// One second in nanoseconds, the unit of the time argument.
	const uint64_t s = 1000000000ULL;
	temp_file file;
	file.write("alpha\n");
	file.set_mtime(1700000000);

	word_list_guard g;
	EXPECT_TRUE(word_list_reload_if_changed(&g.list, file.path(), 10 * s)) << "first check loads";
	EXPECT_EQ(g.list.mtime, 1700000000);
	EXPECT_EQ(g.list.size, 6);
	EXPECT_EQ(g.list.last_check_ns, 10 * s);

	// 3 s after the first check, so the file is looked at, but its time and size are the same.
	EXPECT_FALSE(word_list_reload_if_changed(&g.list, file.path(), 13 * s)) << "unchanged";

	// Two changes within the interval are picked up together at the next check.
	file.write("alpha\nbeta\n");
	file.set_mtime(1700000001);
	// 4 s after the load but only 1 s after the check at 13 s: a check that finds nothing new
	// restarts the interval too.
	EXPECT_FALSE(word_list_reload_if_changed(&g.list, file.path(), 14 * s)) << "within 2 s of the last check";
	file.write("alpha\nbeta\ngamma\n");
	file.set_mtime(1700000002);
	// Exactly 2 s after the check at 13 s is enough, and the refused call at 14 s did not push the
	// interval back.
	EXPECT_TRUE(word_list_reload_if_changed(&g.list, file.path(), 15 * s));
	EXPECT_EQ(entries(g.list), (std::vector<std::string>{"alpha", "beta", "gamma"}));

	// Same size: only a different time is noticed.
	file.write("ALPHA\nBETA\nGAMMA\n");
	// Both versions are 17 bytes long, so with the time put back nothing gives the change away.
	file.set_mtime(1700000002);
	EXPECT_FALSE(word_list_reload_if_changed(&g.list, file.path(), 20 * s)) << "same size, same time";
	file.set_mtime(1700000003);
	EXPECT_TRUE(word_list_reload_if_changed(&g.list, file.path(), 25 * s));
	EXPECT_EQ(entries(g.list), (std::vector<std::string>{"ALPHA", "BETA", "GAMMA"}));

	// A file that disappears keeps the words in use.
	remove(file.path());
	EXPECT_FALSE(word_list_reload_if_changed(&g.list, file.path(), 30 * s));
	EXPECT_EQ(g.list.count, 3u);

	// Freeing returns the bookkeeping to its starting values. The guard frees the list again on
	// leaving, so this must also work on a freed list.
	word_list_free(&g.list);
	EXPECT_FALSE(g.list.loaded);
	EXPECT_EQ(g.list.last_check_ns, 0u);
	EXPECT_EQ(g.list.mtime, -1);
	EXPECT_EQ(g.list.size, -1);
}

// The program rewrites the file while the filter reads it. Whatever half-written state a
// read sees, the time and size recorded with it must belong to that text, so the finished
// file is always read again and no truncated list stays in use.
TEST(WordListFile, FileReplacedWhileReadingEndsWithTheFullList)
{
	temp_file file;
	const size_t lines = 20;
	const std::string full = numbered_lines(lines, "replaced-word-");
	size_t partial_reads = 0;

	// Only the reads around the end of a rewrite can go wrong, so many short rewrites.
	for (int round = 0; round < 300; round++) {
		file.write("old\n");
		word_list_guard g;
		ASSERT_TRUE(word_list_load(&g.list, file.path()));

		std::atomic<bool> done{false};
		std::atomic<bool> reading{false};
		// No fatal assertion may come between here and the join, because destroying a thread that
		// was not joined ends the process.
		std::thread writer([&] {
			// Holds the rewrite back until the reading loop has started, so that the two overlap.
			while (!reading)
				std::this_thread::yield();
			// Truncates, then grows line by line, as a slow writer would.
			FILE *f = fopen(file.path(), "wb");
			if (f) {
				// Without a buffer each small write goes out on its own, instead of the text
				// arriving in one piece at the close.
				setvbuf(f, nullptr, _IONBF, 0);
				fwrite(full.data(), 1, full.size() / 2, f);
				// The text has 330 bytes: 165 go out at once and the rest in 83 writes of at most
				// two bytes.
				for (size_t i = full.size() / 2; i < full.size(); i += 2)
					fwrite(full.data() + i, 1, std::min<size_t>(2, full.size() - i), f);
				fclose(f);
			}
			done = true;
		});

		uint64_t now = 1;
		while (!done) {
			reading = true;
			// Steps of 3 s exceed the 2 s interval, so each call really looks at the file.
			now += 3000000000ULL;
			if (word_list_reload_if_changed(&g.list, file.path(), now) && g.list.count != lines)
				partial_reads++;
		}
		writer.join();

		now += 3000000000ULL;
		// The result is ignored because the loop may already have read the finished file; what
		// counts is the state after this check.
		word_list_reload_if_changed(&g.list, file.path(), now);
		ASSERT_EQ(g.list.count, lines) << "round " << round << "; " << partial_reads << " reads saw a partly written file";
		EXPECT_EQ(g.list.size, (int64_t)full.size());
	}
}

TEST(WordListFile, ContainsComparesExactly)
{
	temp_file file;
	// One entry in ASCII and one in UTF-8; below, a difference in case, a mere prefix and a null
	// pointer must all fail to match.
	file.write("Alpha\n\xE6\x95\x8F\xE6\x84\x9F\n");
	word_list_guard g;
	ASSERT_TRUE(word_list_load(&g.list, file.path()));
	EXPECT_TRUE(word_list_contains(&g.list, "Alpha"));
	EXPECT_TRUE(word_list_contains(&g.list, "\xE6\x95\x8F\xE6\x84\x9F"));
	EXPECT_FALSE(word_list_contains(&g.list, "alpha"));
	EXPECT_FALSE(word_list_contains(&g.list, "Alph"));
	EXPECT_FALSE(word_list_contains(&g.list, nullptr));
}
