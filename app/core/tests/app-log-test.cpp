/*
 * Checks the log's line format, rotation, length limit and behaviour under threads, and the
 * pruning and writing of crash dumps. Most log cases send lines through the real handler and read
 * back the file in the logs folder or the captured stderr. That folder is shared between cases and
 * the log appends to it, so a case either looks at the last lines only or empties the folder
 * first. The dump cases empty their folder before they start.
 */
#include "test-support.h"
#include "app-core-test.h"

#include <io.h>
#include <regex>
#include <thread>

#include "app-log.h"
#include "app-paths.h"
#include "foundation/os-file.h"

using test_support::read_file_or_missing;
using test_support::temp_path;
using test_support::write_file_bytes;

namespace {

void log_through_handler(int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	app_log_handler(level, format, args, nullptr);
	va_end(args);
}

// The text after the last line break counts as a line only if there is some: "a\nb\n" gives "a"
// and "b", with no empty third entry, so back() is the last line written.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		lines.push_back(text.substr(pos, end - pos));
		pos = end + 1;
	}
	return lines;
}

// Sends the process's stderr into a file while alive.
class StderrCapture {
public:
	StderrCapture() : path_(temp_path("stderr.txt"))
	{
		// Text still buffered belongs to the old target and has to leave before the descriptor is
		// switched.
		fflush(stderr);
		saved_ = _dup(_fileno(stderr));
		FILE *file = _wfopen(test_support::widen(path_).c_str(), L"wb");
		_dup2(_fileno(file), _fileno(stderr));
		// Closes only the file's first descriptor; stderr holds a duplicate and keeps the file
		// open.
		fclose(file);
	}
	~StderrCapture()
	{
		// Windows does not delete a file that is still open this way, so stderr lets go of it
		// first.
		restore();
		_wunlink(test_support::widen(path_).c_str());
	}
	// Ends the capture: later output goes to the real stderr again, and the flush in restore()
	// puts all earlier text into the file before it is read.
	std::string text()
	{
		restore();
		return read_file_or_missing(path_);
	}

private:
	void restore()
	{
		// Runs twice when text() was called, once there and once in the destructor; -1 turns the
		// second run into nothing.
		if (saved_ < 0)
			return;
		fflush(stderr);
		_dup2(saved_, _fileno(stderr));
		_close(saved_);
		saved_ = -1;
	}
	std::string path_;
	int saved_ = -1;
};

} // namespace

TEST(AppLog, LevelLetters)
{
	// Only the exact level values have a letter: 101 is not rounded down to 100.
	const struct {
		int level;
		char letter;
	} cases[] = {{100, 'E'}, {200, 'W'}, {300, 'I'}, {400, 'D'}, {500, '?'}, {0, '?'}, {101, '?'}};
	for (const auto &c : cases)
		EXPECT_EQ(log_level_letter(c.level), c.letter) << c.level;
}

TEST(AppLog, RotatesOnlyAboveTwoMebibytesAtOpen)
{
	const struct {
		// 2 * 1024 * 1024 = 2097152 bytes is still appended to; one byte more moves the log to
		// app.1.log and replaces the older generation there.
		long long size;
		bool rotated;
	} cases[] = {{0, false}, {2097152, false}, {2097153, true}};
	for (const auto &c : cases) {
		const std::string folder = temp_path("rotate-" + std::to_string(c.size));
		os_mkdirs(folder.c_str());
		const std::string log = std::string((size_t)c.size, 'x');
		write_file_bytes(folder + "/app.log", log);
		write_file_bytes(folder + "/app.1.log", "older generation");
		{
			LogFile file;
			ASSERT_TRUE(file.open(folder));
			file.write_line('I', "after start");
		}
		const std::string current = read_file_or_missing(folder + "/app.log");
		const std::string previous = read_file_or_missing(folder + "/app.1.log");
		if (c.rotated) {
			EXPECT_EQ(previous, log) << c.size;
			EXPECT_EQ(current.find('x'), std::string::npos) << c.size;
			EXPECT_NE(current.find("[I] after start"), std::string::npos) << c.size;
		} else {
			EXPECT_EQ(previous, "older generation") << c.size;
			EXPECT_EQ(current.substr(0, (size_t)c.size), log) << c.size;
			// Searching from the old size on proves that the new line was appended behind the old
			// content.
			EXPECT_NE(current.find("[I] after start", (size_t)c.size), std::string::npos) << c.size;
		}
		remove_test_tree(folder);
	}
}

TEST(AppLog, FileLinesCarryTimeAndLetter)
{
	log_file_open();
	log_through_handler(LOG_WARNING, "hello %d %s", 42, "world");
	log_through_handler(500, "odd level");
	log_file_close();

	const std::vector<std::string> lines = lines_of(read_file_or_missing(logs_dir() + "/app.log"));
	ASSERT_GE(lines.size(), 2u);
	const std::regex stamped(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] \[(.)\] (.*)$)");
	std::smatch match;
	// Other cases may have written before, so only the last two lines are this case's; the size
	// check above keeps the index from going below zero.
	ASSERT_TRUE(std::regex_match(lines[lines.size() - 2], match, stamped)) << lines[lines.size() - 2];
	EXPECT_EQ(match[1], "W");
	EXPECT_EQ(match[2], "hello 42 world");
	ASSERT_TRUE(std::regex_match(lines.back(), match, stamped)) << lines.back();
	EXPECT_EQ(match[1], "?");
	EXPECT_EQ(match[2], "odd level");
}

TEST(AppLog, LongMessageWholeOnStderrCutInFile)
{
	const std::string message(3000, 'm');
	log_file_open();
	std::string err;
	{
		StderrCapture capture;
		log_through_handler(LOG_INFO, "%s", message.c_str());
		err = capture.text();
	}
	log_file_close();

	EXPECT_EQ(err, "[I] " + message + "\n");
	const std::vector<std::string> lines = lines_of(read_file_or_missing(logs_dir() + "/app.log"));
	ASSERT_FALSE(lines.empty());
	// The time in front varies, so the message is measured from the end of the level mark. Of its
	// 3000 characters the file keeps 2047, while stderr gets them all and no time.
	const std::string prefix_end = "] [I] ";
	const size_t start = lines.back().find(prefix_end);
	ASSERT_NE(start, std::string::npos);
	EXPECT_EQ(lines.back().substr(start + prefix_end.size()), std::string(2047, 'm'));
}

TEST(AppLog, LinesWithoutAnOpenFileStillReachStderr)
{
	StderrCapture capture;
	log_through_handler(LOG_ERROR, "no file yet");
	EXPECT_EQ(capture.text(), "[E] no file yet\n");
}

TEST(AppLog, LinesFromManyThreadsStayWhole)
{
	// Only this case's lines: the log file appends to what other cases wrote.
	remove_test_tree(logs_dir());
	log_file_open();
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; t++)
		threads.emplace_back([t] {
			// The thread holds its own copy of t, since the loop goes on changing the original.
			for (int i = 0; i < 200; i++)
				log_through_handler(LOG_DEBUG, "thread %d line %03d %s", t, i, std::string(100, 'a' + t).c_str());
		});
	for (std::thread &thread : threads)
		thread.join();
	log_file_close();

	const std::vector<std::string> lines = lines_of(read_file_or_missing(logs_dir() + "/app.log"));
	EXPECT_EQ(lines.size(), 800u);
	// One letter and 99 repeats of it make the 100 characters each thread sends, so a piece of
	// another thread's line inside would break the match.
	const std::regex whole(R"(^\[\d\d:\d\d:\d\d\.\d\d\d\] \[D\] thread (\d) line \d{3} ([a-d])\2{99}$)");
	for (const std::string &line : lines)
		EXPECT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(CrashDumps, PruneKeepsTheNewestTenDumpsOnly)
{
	remove_test_tree(dumps_dir());
	const std::string folder = dumps_dir();
	std::vector<std::string> dumps;
	for (int day = 1; day <= 12; day++) {
		char name[64];
		snprintf(name, sizeof(name), "sorvel-202401%02d-120000.dmp", day);
		dumps.push_back(name);
		write_file_bytes(folder + "/" + name, "MDMP");
	}
	write_file_bytes(folder + "/notes.txt", "keep");
	// Dated before all the dumps, these two would be the first to go if the extension were matched
	// loosely.
	write_file_bytes(folder + "/sorvel-20230101-000000.dmp.old", "keep");
	write_file_bytes(folder + "/sorvel-20230101-000000.dmpx", "keep");

	dumps_prune();

	// Twelve dumps less ten leaves two to delete: indexes 0 and 1, the days 01 and 02. The files
	// are also written in date order, so name order and age agree here.
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(os_file_exists((folder + "/" + dumps[(size_t)i]).c_str()), i >= 2) << dumps[(size_t)i];
	EXPECT_TRUE(os_file_exists((folder + "/notes.txt").c_str()));
	EXPECT_TRUE(os_file_exists((folder + "/sorvel-20230101-000000.dmp.old").c_str()));
	EXPECT_TRUE(os_file_exists((folder + "/sorvel-20230101-000000.dmpx").c_str()));
}

// DbgHelp under Wine takes several seconds for one dump: one case only.
TEST(CrashDumps, FilterWritesAMinidumpNamedByTimeAndContinuesSearch)
{
	// Real registers of this thread give the dump writer a stack it can walk; Rip exists only in
	// the 64-bit x86 context.
	CONTEXT context = {};
	RtlCaptureContext(&context);
	EXCEPTION_RECORD record = {};
	record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
	record.ExceptionAddress = (void *)context.Rip;
	EXCEPTION_POINTERS pointers = {&record, &context};
	// No dump of another case in the folder.
	remove_test_tree(dumps_dir());

	EXPECT_EQ(crash_dump_filter(&pointers), EXCEPTION_CONTINUE_SEARCH);

	const std::vector<std::string> names = list_files_ending(dumps_dir(), ".dmp");
	ASSERT_EQ(names.size(), 1u);
	EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(^sorvel-\d{8}-\d{6}\.dmp$)"))) << names[0];
	const std::string dump = read_file_or_missing(dumps_dir() + "/" + names[0]);
	EXPECT_EQ(dump.substr(0, 4), "MDMP");
	EXPECT_GT(dump.size(), 1000u);
}
