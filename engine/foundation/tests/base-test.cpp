/*
 * Tests the allocator, the logging calls and the crash path. The in-process logging tests install
 * a handler that records or checks calls, then put the default or the earlier handler back so that
 * no pointer to a local stays registered. What the default handler prints and how bcrash exits are
 * tested in child processes, judged by their exit code and stderr. The threaded swap test requires
 * that replacing a handler waits for calls still running in the old one.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <atomic>
#include <memory>
#include <thread>
#include <process.h>
#include <stdio.h>
#include <string>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"

namespace {

TEST(Allocator, CountsLiveBlocks)
{
	// Counts are compared with a starting value, since other code in the process may hold blocks.
	const long before = bnum_allocs();

	bfree(nullptr);
	EXPECT_EQ(bnum_allocs(), before);

	void *a = bmalloc(10);
	EXPECT_EQ(bnum_allocs(), before + 1);
	bfree(a);
	EXPECT_EQ(bnum_allocs(), before);

	// brealloc of null allocates, so the count goes up; resizing a live block leaves it unchanged.
	void *b = brealloc(nullptr, 16);
	EXPECT_EQ(bnum_allocs(), before + 1);
	b = brealloc(b, 4096);
	EXPECT_EQ(bnum_allocs(), before + 1);
	bfree(b);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST(Allocator, EveryBlockIs32ByteAligned)
{
	EXPECT_EQ(base_get_alignment(), 32);
	std::vector<void *> blocks;
	for (size_t size : {1u, 3u, 31u, 33u, 100u, 4097u, 65536u}) {
		void *block = bmalloc(size);
		EXPECT_EQ((uintptr_t)block % 32, 0u) << "bmalloc " << size;
		// The new sizes, such as 10 for 1 and 106 for 33, are not multiples of 32, so the
		// alignment cannot come from the size.
		block = brealloc(block, size * 3 + 7);
		EXPECT_EQ((uintptr_t)block % 32, 0u) << "brealloc " << size;
		blocks.push_back(block);
	}
	for (void *block : blocks)
		bfree(block);
}

TEST(Allocator, ReallocKeepsContents)
{
	char *block = (char *)bmalloc(8);
	// 8 bytes take the terminator along with the 7 letters, which the string comparison after
	// growing needs.
	memcpy(block, "abcdefg", 8);
	block = (char *)brealloc(block, 100000);
	EXPECT_STREQ(block, "abcdefg");
	block = (char *)brealloc(block, 4);
	// Shrunk to 4 bytes, the block has no terminator left, so raw bytes are compared.
	EXPECT_EQ(memcmp(block, "abcd", 4), 0);
	bfree(block);
}

TEST(Allocator, DuplicatesAndZeroFills)
{
	EXPECT_EQ(bstrdup(nullptr), nullptr);
	EXPECT_EQ(bstrdup_n(nullptr, 3), nullptr);

	char *abc = bstrdup_n("abcdef", 3);
	EXPECT_STREQ(abc, "abc");
	bfree(abc);

	char *copy = bstrdup("hello");
	EXPECT_STREQ(copy, "hello");
	bfree(copy);

	// The leading 0 shows that bmemdup goes by size: a string copy would stop at the first byte.
	const unsigned char bytes[] = {0, 1, 2, 255};
	unsigned char *dup = (unsigned char *)bmemdup(bytes, sizeof(bytes));
	EXPECT_EQ(memcmp(dup, bytes, sizeof(bytes)), 0);
	bfree(dup);

	unsigned char *zeros = (unsigned char *)bzalloc(333);
	for (int i = 0; i < 333; i++)
		ASSERT_EQ(zeros[i], 0) << i;
	bfree(zeros);
}

struct captured_log {
	int level;
	std::string text;
	void *param;
};

std::vector<captured_log> captured;

// Formats at once, because args is valid only during the call. The list has no lock, so the tests
// that use this handler log from one thread.
void capture_handler(int level, const char *format, va_list args, void *param)
{
	char text[256];
	vsnprintf(text, sizeof(text), format, args);
	captured.push_back({level, text, param});
}

TEST(Logging, HandlerReceivesEveryLevelWithItsParameter)
{
	int marker = 0;
	captured.clear();
	base_set_log_handler(capture_handler, &marker);
	blog(LOG_ERROR, "e %d", 1);
	blog(LOG_DEBUG, "d %s", "x");
	blog(150, "odd level");
	// Reset before the checks, as a failed ASSERT returns early and would leave a pointer to the
	// local marker registered.
	base_set_log_handler(nullptr, nullptr);

	ASSERT_EQ(captured.size(), 3u);
	EXPECT_EQ(captured[0].level, LOG_ERROR);
	EXPECT_EQ(captured[0].text, "e 1");
	EXPECT_EQ(captured[1].text, "d x");
	EXPECT_EQ(captured[2].level, 150);
	EXPECT_EQ(captured[0].param, &marker);
}

TEST(Logging, NullHandlerRestoresDefaultButKeepsParameter)
{
	log_handler_t default_handler = nullptr;
	base_get_log_handler(&default_handler, nullptr);

	int marker = 0;
	base_set_log_handler(capture_handler, nullptr);
	base_set_log_handler(nullptr, &marker);

	log_handler_t handler = nullptr;
	void *param = nullptr;
	base_get_log_handler(&handler, &param);
	EXPECT_EQ(handler, default_handler);
	EXPECT_EQ(param, &marker);
	base_set_log_handler(nullptr, nullptr);
}

// A log handler's owner, told apart from the other kind by its tag and poisoned once its
// owner has let it go (kept in memory, so that a late call is counted, not a crash).
struct log_owner {
	char tag;
	std::atomic<bool> released{false};
};

// Atomic because several logging threads can count at once.
std::atomic<long> calls_with_wrong_owner{0};
std::atomic<long> calls_after_release{0};

void check_owner(char tag, const char *format, va_list args, void *param)
{
	const log_owner *owner = static_cast<const log_owner *>(param);
	if (!owner || owner->tag != tag)
		calls_with_wrong_owner++;
	if (owner && owner->released.load())
		calls_after_release++;
	char text[256];
	vsnprintf(text, sizeof(text), format, args);
	// The owner is read again after the handler's work: its release must wait for the call.
	if (owner && owner->released.load())
		calls_after_release++;
}

void owner_a_handler(int, const char *format, va_list args, void *param)
{
	check_owner('a', format, args, param);
}

void owner_b_handler(int, const char *format, va_list args, void *param)
{
	check_owner('b', format, args, param);
}

// Threads log without pause while another installs handler after handler and releases each
// one's owner the moment the next is installed: every call gets its own handler's owner,
// and none runs into an owner already released.
TEST(Logging, HandlerSwappedWhileThreadsLogGetsItsOwnParameterAndOutlivesNoOwner)
{
	log_handler_t old_handler = nullptr;
	void *old_param = nullptr;
	base_get_log_handler(&old_handler, &old_param);
	calls_with_wrong_owner = 0;
	calls_after_release = 0;

	std::vector<std::unique_ptr<log_owner>> owners;
	owners.push_back(std::make_unique<log_owner>());
	owners.back()->tag = 'a';
	base_set_log_handler(owner_a_handler, owners.back().get());

	std::atomic<bool> stop{false};
	std::atomic<long> lines{0};
	std::atomic<int> logging{0};
	std::vector<std::thread> loggers;
	for (int i = 0; i < 4; i++)
		loggers.emplace_back([&] {
			// Logged before the thread reports in, so once logging reaches 4 every thread has been
			// through a handler.
			blog(LOG_INFO, "first line from a logging thread");
			logging++;
			while (!stop.load()) {
				blog(LOG_INFO, "line %ld from a logging thread", lines.load());
				lines++;
			}
		});
	// The swaps must overlap the logging: they start once every thread logs, and go on
	// until the threads have logged a good many lines meanwhile.
	while (logging.load() < 4)
		std::this_thread::yield();
	const long lines_before = lines.load();
	// Makes at least 1000 swaps, and more while fewer than 5000 lines have been logged since the
	// start. The first owner has tag a, so swap 1 installs b and the handlers alternate from
	// there.
	for (int swap = 1; swap <= 1000 || lines.load() - lines_before < 5000; swap++) {
		const bool b = swap % 2 != 0;
		owners.push_back(std::make_unique<log_owner>());
		owners.back()->tag = b ? 'b' : 'a';
		log_owner *previous = owners[owners.size() - 2].get();
		base_set_log_handler(b ? owner_b_handler : owner_a_handler, owners.back().get());
		// base_set_log_handler has returned, so no call may be using this owner any more; one that
		// still is can see the flag and be counted.
		previous->released = true;
	}
	stop = true;
	for (auto &logger : loggers)
		logger.join();
	// Restored before owners goes out of scope, so that no later log call reaches a freed owner.
	base_set_log_handler(old_handler, old_param);

	EXPECT_EQ(calls_with_wrong_owner.load(), 0) << "calls that got the other handler's parameter";
	EXPECT_EQ(calls_after_release.load(), 0) << "calls still running in a handler whose owner had let it go";
}

TEST(Logging, NullPointerCheckLogsAtDebugLevel)
{
	captured.clear();
	base_set_log_handler(capture_handler, nullptr);
	const char *missing = nullptr;
	const bool valid = kiv_ptr_valid(missing, "kiv_test_call");
	const bool present = kiv_ptr_valid("x", "kiv_test_call");
	base_set_log_handler(nullptr, nullptr);

	EXPECT_FALSE(valid);
	EXPECT_TRUE(present);
	ASSERT_EQ(captured.size(), 1u);
	EXPECT_EQ(captured[0].level, LOG_DEBUG);
	// The quoted name is that of the variable passed in, so renaming missing changes this text.
	EXPECT_EQ(captured[0].text, "kiv_test_call: Null 'missing' parameter");
}

// The default handler writes to the process's own streams; each case runs in a child
// process that sends both streams to files and exits 0 only when they hold exactly the
// expected text.
std::string read_file(const char *path)
{
	std::string text;
	if (FILE *f = fopen(path, "rb")) {
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
			text.append(buf, n);
		fclose(f);
	}
	return text;
}

[[noreturn]] void log_to_files_and_compare(int level, const std::string &message, const std::string &want_out,
					   const std::string &want_err)
{
	// Test cases run in parallel processes in one folder: name the files per process.
	const std::string out_path = "log-case-" + std::to_string(_getpid()) + "-stdout.txt";
	const std::string err_path = "log-case-" + std::to_string(_getpid()) + "-stderr.txt";
	// Binary mode keeps each newline a single byte, which the exact comparison needs.
	if (!freopen(out_path.c_str(), "wb", stdout) || !freopen(err_path.c_str(), "wb", stderr))
		exit(10);
	blog(level, "%s", message.c_str());
	// Closing flushes the buffered text to the files before they are read back.
	fclose(stdout);
	fclose(stderr);
	const bool out_ok = read_file(out_path.c_str()) == want_out;
	const bool err_ok = read_file(err_path.c_str()) == want_err;
	remove(out_path.c_str());
	remove(err_path.c_str());
	// Both streams are redirected, so the exit code carries the result: 10 when a stream could not
	// be reopened, 11 when stdout differs, 12 when only stderr does.
	exit(out_ok && err_ok ? 0 : (out_ok ? 12 : 11));
}

TEST(LoggingDeathTest, DefaultHandlerPicksStreamAndPrefixByLevel)
{
	struct {
		int level;
		const char *out;
		const char *err;
	} cases[] = {
		{LOG_ERROR, "", "error: boom\n"},
		{LOG_WARNING, "warning: boom\n", ""},
		{LOG_INFO, "info: boom\n", ""},
		{LOG_DEBUG, "debug: boom\n", ""},
		{150, "", ""},
		{0, "", ""},
	};
	for (const auto &c : cases)
		EXPECT_EXIT(log_to_files_and_compare(c.level, "boom", c.out, c.err), testing::ExitedWithCode(0), "")
			<< "level " << c.level;
}

TEST(LoggingDeathTest, DefaultHandlerTruncatesAt8191Bytes)
{
	const std::string long_text(10000, 'x');
	// The limit counts the message alone: 7 bytes of prefix, 8191 of text and the newline make
	// 8199, and 1809 of the 10000 are cut.
	const std::string expected = "error: " + std::string(8191, 'x') + "\n";
	EXPECT_EXIT(log_to_files_and_compare(LOG_ERROR, long_text, "", expected), testing::ExitedWithCode(0), "");
}

[[noreturn]] void reentering_crash_handler(const char *, va_list, void *)
{
	bcrash("again");
}

// The crash handler returns normally here, so the exit code shows that bcrash ends the process
// even then.
[[noreturn]] void returning_crash(void)
{
	base_set_crash_handler([](const char *, va_list, void *) {}, nullptr);
	bcrash("handled");
}

TEST(FatalErrorDeathTest, CrashEndsWithFailureCode)
{
	EXPECT_EXIT(bcrash("fatal %d", 7), testing::ExitedWithCode(1), "^fatal 7$");
	EXPECT_EXIT(returning_crash(), testing::ExitedWithCode(1), "");
}

TEST(FatalErrorDeathTest, CrashInsideCrashHandlerExitsWithTwo)
{
	auto crash_twice = [] {
		// Set inside the child process that EXPECT_EXIT starts, so the parent's crash handler is
		// untouched.
		base_set_crash_handler(reentering_crash_handler, nullptr);
		bcrash("first");
	};
	EXPECT_EXIT(crash_twice(), testing::ExitedWithCode(2), "^Crashed in the crash handler$");
}

} // namespace
