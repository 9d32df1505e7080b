/*
 * Exercises the file layer on a real disk: folders, whole-file reads and writes, safe replacement,
 * directory walks, globbing, paths and generated file names. Fixture tests work under a relative
 * folder that is created before and removed after each test, so the current directory must be the
 * same at both moments. Results are checked by separate helpers that use wide Windows calls, and
 * strings returned by the code under test pass through one helper that copies and frees them. A
 * named pipe that closes early provides the short writes. Many names are non-ASCII, to show that
 * UTF-8 paths survive the conversion to wide characters.
 */
#include <gtest/gtest.h>

#include <process.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <windows.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-file.h"
#include "test-support.h"

namespace fs = std::filesystem;

namespace {

using test_support::widen;

// Files are checked through the wide Windows calls, independently of the code under test.
std::string read_raw(const std::string &path)
{
	return test_support::read_file_or_missing(path);
}

void write_raw(const std::string &path, const std::string &data)
{
	test_support::write_file_bytes(path, data);
}

// Folders count as existing too, because the attribute query succeeds for both.
bool exists(const std::string &path)
{
	return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_dir(const std::string &path)
{
	DWORD attributes = GetFileAttributesW(widen(path).c_str());
	// The invalid value has all bits set, so without the first test a missing path would look like
	// a directory.
	return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Takes ownership of a string returned by the code under test. Null turns into "<null>", so an
// unexpected failure shows up as a readable mismatch instead of a crash.
std::string take(char *str)
{
	std::string copy = str ? str : "<null>";
	bfree(str);
	return copy;
}

// Each test case runs in its own process, in parallel with the others in one folder:
// every case works inside a folder named after its process id.
class OsFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		root = "os-file-" + std::to_string(_getpid());
		// Process ids are reused, so a folder left by an earlier run may carry the same name;
		// CreateDirectoryW would then fail.
		fs::remove_all(fs::path(widen(root)));
		ASSERT_TRUE(CreateDirectoryW(widen(root).c_str(), nullptr));
	}

	void TearDown() override
	{
		std::error_code ec;
		// The overload with an error code does not report a failed removal by throwing, so cleanup
		// cannot turn a passing test into a failing one.
		fs::remove_all(fs::path(widen(root)), ec);
	}

	std::string at(const std::string &name) const { return root + "/" + name; }

	std::string root;
};

TEST(OsFilePath, ExtensionIsTheLastDotOfTheLastComponent)
{
	// A null extension means none is expected. In "dir.x/file" the only dot belongs to the folder,
	// so it does not count; "a/b.tar.gz" gives ".gz", with its dot.
	struct {
		const char *path;
		const char *extension;
	} cases[] = {
		{"dir.x/file", nullptr}, {"dir.x\\file", nullptr}, {"a/b.tar.gz", ".gz"},
		{"noext", nullptr},      {"a\\b.c/d.e", ".e"},     {"录音.mkv", ".mkv"},
	};
	for (const auto &c : cases) {
		const char *ext = os_get_path_extension(c.path);
		if (!c.extension)
			EXPECT_EQ(ext, nullptr) << c.path;
		else
			EXPECT_STREQ(ext, c.extension) << c.path;
	}
	EXPECT_EQ(os_get_path_extension(nullptr), nullptr);
}

TEST_F(OsFile, MkdirReportsCreatedExistingAndErrors)
{
	EXPECT_EQ(os_mkdir(at("one").c_str()), MKDIR_SUCCESS);
	EXPECT_EQ(os_mkdir(at("one").c_str()), MKDIR_EXISTS);
	// Only one level is created per call, so a missing parent is an error here, unlike with
	// os_mkdirs.
	EXPECT_EQ(os_mkdir(at("missing/child").c_str()), MKDIR_ERROR);
	EXPECT_EQ(os_mkdir(""), MKDIR_ERROR);
	EXPECT_EQ(os_mkdir(nullptr), MKDIR_ERROR);
	EXPECT_EQ(os_rmdir(at("one").c_str()), 0);
	EXPECT_EQ(os_rmdir(at("one").c_str()), -1);
}

TEST_F(OsFile, MkdirsCreatesEveryMissingParent)
{
	// This chain uses backslashes and the one further down forward slashes, so both separators are
	// covered.
	const std::string chain = root + "\\a\\b\\c";
	EXPECT_EQ(os_mkdirs(chain.c_str()), MKDIR_SUCCESS);
	EXPECT_TRUE(is_dir(at("a")));
	EXPECT_TRUE(is_dir(at("a/b")));
	EXPECT_TRUE(is_dir(at("a/b/c")));
	// When the whole chain is already there, the answer is MKDIR_EXISTS rather than success.
	EXPECT_EQ(os_mkdirs(chain.c_str()), MKDIR_EXISTS);

	EXPECT_EQ(os_mkdirs(at("录音/片段/第一").c_str()), MKDIR_SUCCESS);
	EXPECT_TRUE(is_dir(at("录音/片段/第一")));

	EXPECT_EQ(os_mkdirs(""), MKDIR_ERROR);
	EXPECT_EQ(os_mkdirs(nullptr), MKDIR_ERROR);
}

TEST_F(OsFile, WholeFileReadsSkipTheByteOrderMark)
{
	const std::string text = "first line\n第二行\n";
	const std::string path = at("文本.txt");

	// The last argument asks for the byte order mark. The raw read proves that its three bytes are
	// on disk, and the normal read that they are dropped again.
	ASSERT_TRUE(os_quick_write_utf8_file(path.c_str(), text.c_str(), text.size(), true));
	EXPECT_EQ(read_raw(path), "\xEF\xBB\xBF" + text);
	EXPECT_EQ(take(os_quick_read_utf8_file(path.c_str())), text);

	ASSERT_TRUE(os_quick_write_utf8_file(path.c_str(), text.c_str(), text.size(), false));
	EXPECT_EQ(read_raw(path), text);
	EXPECT_EQ(take(os_quick_read_utf8_file(path.c_str())), text);

	// Nothing to read gives null, never an empty string.
	ASSERT_TRUE(os_quick_write_utf8_file(path.c_str(), "", 0, true));
	// A file holding nothing but the mark has three bytes on disk, yet still counts as having no
	// text.
	EXPECT_EQ(read_raw(path), "\xEF\xBB\xBF");
	EXPECT_EQ(os_quick_read_utf8_file(path.c_str()), nullptr);
	ASSERT_TRUE(os_quick_write_utf8_file(path.c_str(), nullptr, 0, false));
	EXPECT_EQ(read_raw(path), "");
	EXPECT_EQ(os_quick_read_utf8_file(path.c_str()), nullptr);
	EXPECT_EQ(os_quick_read_utf8_file(at("missing.txt").c_str()), nullptr);

	// Writing does not create missing folders.
	EXPECT_FALSE(os_quick_write_utf8_file(at("no/such/folder.txt").c_str(), "x", 1, false));
}

TEST_F(OsFile, ReadFromAnOpenFileStartsAtTheBeginningAndKeepsSizeQueriesNeutral)
{
	const std::string path = at("size.bin");
	write_raw(path, "0123456789");

	FILE *file = os_fopen(path.c_str(), "rb");
	ASSERT_NE(file, nullptr);
	// Moving to offset 4 first shows that the size query puts the position back: it reports 10,
	// and the position is still 4.
	ASSERT_EQ(os_fseeki64(file, 4, SEEK_SET), 0);
	EXPECT_EQ(os_fgetsize(file), 10);
	EXPECT_EQ(os_ftelli64(file), 4);

	// The pointer starts out non-null so that the read has to replace it. The position is still 4,
	// so a read that did not rewind would give "456789".
	char *str = (char *)"sentinel";
	EXPECT_EQ(os_fread_utf8(file, &str), 0u);
	EXPECT_EQ(take(str), "0123456789");
	fclose(file);

	EXPECT_EQ(os_get_file_size(path.c_str()), 10);
	EXPECT_EQ(os_get_file_size(at("missing").c_str()), -1);
	EXPECT_EQ(os_fopen(nullptr, "rb"), nullptr);
}

TEST_F(OsFile, MultibyteFilesRoundTrip)
{
	const std::string path = at("mbs.txt");
	// A length of 0 makes the function measure the terminated string itself, which is why all ten
	// characters reach the file.
	ASSERT_TRUE(os_quick_write_mbs_file(path.c_str(), "plain text", 0));
	EXPECT_EQ(read_raw(path), "plain text");
	EXPECT_EQ(take(os_quick_read_mbs_file(path.c_str())), "plain text");

	ASSERT_TRUE(os_quick_write_mbs_file(path.c_str(), "", 0));
	EXPECT_EQ(read_raw(path), "");
	EXPECT_EQ(os_quick_read_mbs_file(path.c_str()), nullptr);

	EXPECT_FALSE(os_quick_write_mbs_file(at("no/such/folder.txt").c_str(), "x", 0));
}

// A pipe whose reader takes a few bytes and hangs up: writes to it end short, like a
// write to a full disk.
class hang_up_pipe {
public:
	explicit hang_up_pipe(const std::string &name)
	{
		path = "\\\\.\\pipe\\" + name;
		// The server end only reads and has 16-byte buffers, so a large write cannot disappear
		// into the pipe before the reader hangs up.
		handle = CreateNamedPipeW(widen(path).c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 16,
					  16, 0, nullptr);
		// The pipe has to exist before the thread starts, because the reader uses the handle at
		// once.
		thread = CreateThread(nullptr, 0, reader, this, 0, nullptr);
	}
	~hang_up_pipe()
	{
		// When the code under test never opened the pipe, connect once so the reader ends.
		if (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
			HANDLE client = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
						    nullptr);
			if (client != INVALID_HANDLE_VALUE)
				CloseHandle(client);
		}
		// The reader works on this object, so it must have ended before the members go away.
		WaitForSingleObject(thread, INFINITE);
		CloseHandle(thread);
	}

	std::string path;

private:
	static DWORD WINAPI reader(void *param)
	{
		hang_up_pipe *pipe = (hang_up_pipe *)param;
		// The result is ignored because a client may connect before this call. The call then
		// reports failure although the pipe is connected, and the read below works either way.
		ConnectNamedPipe(pipe->handle, nullptr);
		char buf[8];
		DWORD got;
		ReadFile(pipe->handle, buf, sizeof(buf), &got, nullptr);
		// Closing the handle breaks the connection, so the writer's remaining bytes fail. The
		// reader thread owns this close; the destructor closes only the thread handle.
		CloseHandle(pipe->handle);
		return 0;
	}

	HANDLE handle;
	HANDLE thread;
};

TEST_F(OsFile, ShortWritesAreFailures)
{
	// Four MiB is far more than the 8 bytes the reader takes plus the small pipe buffers, so the
	// write cannot complete.
	const std::string big(4 * 1024 * 1024, 'x');
	{
		// Pipe names are shared across the machine rather than kept in the test folder, so the
		// process id keeps parallel runs apart.
		hang_up_pipe pipe("os-file-utf8-" + std::to_string(_getpid()));
		EXPECT_FALSE(os_quick_write_utf8_file(pipe.path.c_str(), big.c_str(), big.size(), false));
	}
	{
		hang_up_pipe pipe("os-file-mbs-" + std::to_string(_getpid()));
		EXPECT_FALSE(os_quick_write_mbs_file(pipe.path.c_str(), big.c_str(), big.size()));
	}
}

TEST_F(OsFile, SafeWriteReplacesTheTargetAndKeepsABackup)
{
	const std::string path = at("设置.json");
	write_raw(path, "old");

	// Extensions are accepted without a dot here and with one in the next call; both lead to the
	// same ".tmp" and ".bak" names.
	ASSERT_TRUE(os_quick_write_utf8_file_safe(path.c_str(), "new", 3, false, "tmp", "bak"));
	EXPECT_EQ(read_raw(path), "new");
	EXPECT_EQ(read_raw(path + ".bak"), "old");
	EXPECT_FALSE(exists(path + ".tmp"));

	ASSERT_TRUE(os_quick_write_utf8_file_safe(path.c_str(), "newer", 5, true, ".tmp", ".bak"));
	EXPECT_EQ(read_raw(path), "\xEF\xBB\xBFnewer");
	// The backup is one generation deep: "new" has replaced "old".
	EXPECT_EQ(read_raw(path + ".bak"), "new");

	// Without a backup extension the old content is simply replaced.
	ASSERT_TRUE(os_quick_write_utf8_file_safe(path.c_str(), "third", 5, false, "tmp", ""));
	EXPECT_EQ(read_raw(path), "third");
	// The backup file from the earlier call is left as it was, so it still holds "new" and not the
	// content just replaced.
	EXPECT_EQ(read_raw(path + ".bak"), "new");
	EXPECT_FALSE(exists(path + ".tmp"));
}

TEST_F(OsFile, SafeWriteCreatesAMissingTarget)
{
	const std::string path = at("fresh.json");
	ASSERT_TRUE(os_quick_write_utf8_file_safe(path.c_str(), "data", 4, false, "tmp", "bak"));
	EXPECT_EQ(read_raw(path), "data");
	// With no earlier content there is nothing to back up, so no backup file appears.
	EXPECT_FALSE(exists(path + ".bak"));
	EXPECT_FALSE(exists(path + ".tmp"));
}

TEST_F(OsFile, FailedSafeWriteLeavesTheTargetIntact)
{
	// Both spellings of the extension name the same temporary file; a folder in its way
	// makes the write fail.
	for (const char *temp_ext : {"tmp", ".tmp"}) {
		const std::string path = at("keep.json");
		write_raw(path, "precious");
		// A folder cannot be opened for writing as a file, so the temporary file fails before the
		// target is touched.
		ASSERT_TRUE(CreateDirectoryW(widen(path + ".tmp").c_str(), nullptr));

		// Declared inside the loop so that each spelling is checked against its own capture.
		test_support::LogCapture log;
		EXPECT_FALSE(os_quick_write_utf8_file_safe(path.c_str(), "lost", 4, false, temp_ext, "bak"));
		EXPECT_GE(log.count(LOG_ERROR, "os_quick_write_utf8_file_safe: failed to write to " + path + ".tmp"), 1)
			<< temp_ext;
		EXPECT_EQ(read_raw(path), "precious") << temp_ext;
		EXPECT_FALSE(exists(path + ".bak")) << temp_ext;
		// The second pass creates the same folder again, and its ASSERT_TRUE would fail if this
		// one were still there.
		RemoveDirectoryW(widen(path + ".tmp").c_str());
	}

	// A short write to the temporary file must not reach the target either.
	const std::string name = "os-file-safe-" + std::to_string(_getpid());
	// The pipe sits exactly where the temporary file will be: the target path below plus ".tmp" is
	// the pipe's path. The temporary file therefore opens, but its write ends short.
	hang_up_pipe pipe(name + ".tmp");
	const std::string target = "\\\\.\\pipe\\" + name;
	const std::string big(4 * 1024 * 1024, 'x');
	test_support::LogCapture log;
	EXPECT_FALSE(os_quick_write_utf8_file_safe(target.c_str(), big.c_str(), big.size(), false, "tmp", nullptr));
	EXPECT_GE(log.count(LOG_ERROR, "os_quick_write_utf8_file_safe: failed to write to " + pipe.path), 1);
}

TEST_F(OsFile, SafeWriteRefusesAnEmptyTemporaryExtension)
{
	const std::string path = at("x.json");
	write_raw(path, "old");
	// The cast gives both elements the same type; a bare nullptr beside a string literal would
	// leave the list's type undeducible.
	for (const char *temp_ext : {"", (const char *)nullptr}) {
		test_support::LogCapture log;
		EXPECT_FALSE(os_quick_write_utf8_file_safe(path.c_str(), "new", 3, false, temp_ext, "bak"));
		EXPECT_GE(log.count(LOG_ERROR, "os_quick_write_utf8_file_safe: invalid temporary extension specified"), 1);
	}
	// Neither refused call may have touched the target.
	EXPECT_EQ(read_raw(path), "old");
}

TEST_F(OsFile, RenameCopyReplaceAndDelete)
{
	const std::string a = at("a.txt"), b = at("b.txt"), c = at("c.txt");
	write_raw(a, "A");
	write_raw(b, "B");

	EXPECT_EQ(os_copyfile(a.c_str(), b.c_str()), -1) << "copy must not overwrite";
	EXPECT_EQ(read_raw(b), "B");
	EXPECT_EQ(os_copyfile(a.c_str(), c.c_str()), 0);
	EXPECT_EQ(read_raw(c), "A");

	// Unlike the copy above, a rename replaces an existing target: b held "B" and now holds the
	// "A" that was in c.
	EXPECT_EQ(os_rename(c.c_str(), b.c_str()), 0);
	EXPECT_EQ(read_raw(b), "A");
	EXPECT_FALSE(exists(c));
	EXPECT_EQ(os_rename(c.c_str(), b.c_str()), -1);

	// A missing target: the new file just moves into place.
	write_raw(c, "C");
	const std::string missing = at("missing.txt");
	EXPECT_EQ(os_safe_replace(missing.c_str(), c.c_str(), nullptr), 0);
	EXPECT_EQ(read_raw(missing), "C");
	EXPECT_FALSE(exists(c));
	EXPECT_EQ(os_safe_replace(nullptr, a.c_str(), nullptr), -1);
	EXPECT_EQ(os_safe_replace(b.c_str(), nullptr, nullptr), -1);

	EXPECT_EQ(os_unlink(a.c_str()), 0);
	EXPECT_EQ(os_unlink(a.c_str()), -1);
	EXPECT_FALSE(exists(a));
}

TEST_F(OsFile, DirectoryWalkReturnsNonAsciiNames)
{
	// The walk also reports "." and "..", so they are expected although the loop below does not
	// create them. The set makes the comparison independent of the order in which entries arrive.
	const std::set<std::pair<std::string, bool>> expected = {
		{".", true},
		{"..", true},
		{"录音一.txt", false},
		{"片段.mkv", false},
		{"文件夹", true},
		{"plain.txt", false},
	};
	for (const auto &entry : expected) {
		if (entry.first == "." || entry.first == "..")
			continue;
		if (entry.second)
			ASSERT_TRUE(CreateDirectoryW(widen(at(entry.first)).c_str(), nullptr));
		else
			write_raw(at(entry.first), entry.first);
	}

	std::set<std::pair<std::string, bool>> seen;
	os_dir_t *dir = os_opendir(root.c_str());
	ASSERT_NE(dir, nullptr);
	while (struct os_dirent *entry = os_readdir(dir))
		seen.emplace(entry->name, entry->directory);
	// Asking again after the end still gives null.
	EXPECT_EQ(os_readdir(dir), nullptr);
	os_closedir(dir);
	EXPECT_EQ(seen, expected);

	EXPECT_EQ(os_opendir(at("missing").c_str()), nullptr);
	EXPECT_EQ(os_readdir(nullptr), nullptr);
	os_closedir(nullptr);

	EXPECT_TRUE(os_file_exists(at("录音一.txt").c_str()));
	EXPECT_TRUE(os_file_exists(at("文件夹").c_str()));
	// The name may be a pattern: "*.mkv" counts as existing because one file matches. A true
	// result therefore does not prove that a file of that literal name exists.
	EXPECT_TRUE(os_file_exists(at("*.mkv").c_str()));
	EXPECT_FALSE(os_file_exists(at("缺少.txt").c_str()));
	EXPECT_FALSE(os_file_exists(nullptr));

	struct stat st;
	ASSERT_EQ(os_stat(at("录音一.txt").c_str(), &st), 0);
	// Each file was filled with its own name, so the size is the name's UTF-8 length: three
	// characters of 3 bytes plus ".txt" make 13.
	EXPECT_EQ(st.st_size, (off_t)strlen("录音一.txt"));
	EXPECT_EQ(os_stat(at("文件夹").c_str(), &st), 0);
	EXPECT_TRUE(st.st_mode & S_IFDIR);
	EXPECT_NE(os_stat(at("缺少.txt").c_str(), &st), 0);
	EXPECT_EQ(os_stat(nullptr, &st), -1);
	// A path of 2000 characters must be refused with -1.
	EXPECT_EQ(os_stat(std::string(2000, 'a').c_str(), &st), -1);
}

TEST_F(OsFile, GlobMatchesNonAsciiNamesWithTheirFolder)
{
	write_raw(at("录音一.txt"), "1");
	write_raw(at("录音二.txt"), "2");
	write_raw(at("片段.mkv"), "3");
	// A folder whose name fits the pattern shows that matches are not limited to files and that
	// the directory flag is set for it.
	ASSERT_TRUE(CreateDirectoryW(widen(at("录音目录.txt")).c_str(), nullptr));

	os_glob_t *glob = nullptr;
	ASSERT_EQ(os_glob(at("录音*.txt").c_str(), 0, &glob), 0);
	ASSERT_NE(glob, nullptr);
	std::set<std::pair<std::string, bool>> seen;
	for (size_t i = 0; i < glob->count; i++)
		seen.emplace(glob->entries[i].path, glob->entries[i].directory);
	os_globfree(glob);
	const std::set<std::pair<std::string, bool>> expected = {
		{at("录音一.txt"), false},
		{at("录音二.txt"), false},
		{at("录音目录.txt"), true},
	};
	EXPECT_EQ(seen, expected);

	// Only "/" separates the folder part; behind a "\" the entry is the bare name.
	glob = nullptr;
	ASSERT_EQ(os_glob((root + "\\*.mkv").c_str(), 0, &glob), 0);
	ASSERT_EQ(glob->count, 1u);
	EXPECT_STREQ(glob->entries[0].path, "片段.mkv");
	EXPECT_FALSE(glob->entries[0].directory);
	os_globfree(glob);

	// The invalid non-null value shows that a failed search resets the output to null; a caller
	// then cannot free a stale pointer.
	glob = (os_glob_t *)1;
	EXPECT_EQ(os_glob(at("*.none").c_str(), 0, &glob), -1);
	EXPECT_EQ(glob, nullptr);
	EXPECT_EQ(os_glob(nullptr, 0, &glob), -1);
	os_globfree(nullptr);
}

TEST_F(OsFile, CurrentDirectoryFollowsNonAsciiFolders)
{
	char before[1024];
	ASSERT_NE(os_getcwd(before, sizeof(before)), nullptr);
	ASSERT_EQ(os_mkdir(at("当前").c_str()), MKDIR_SUCCESS);

	ASSERT_EQ(os_chdir(at("当前").c_str()), 0);
	char inside[1024];
	ASSERT_NE(os_getcwd(inside, sizeof(inside)), nullptr);
	const std::string cwd = inside;
	// The relative path given with "/" comes back absolute and with backslashes.
	EXPECT_EQ(cwd, std::string(before) + "\\" + root + "\\当前");
	// The original folder must be restored before the fixture cleans up: root is relative, and
	// Windows does not remove a folder that is some process's current directory.
	ASSERT_EQ(os_chdir(before), 0);

	EXPECT_EQ(os_chdir(at("missing").c_str()), -1);
	// Four bytes hold three characters and a terminator, too few for the current directory, so the
	// call must fail rather than return a cut path.
	char tiny[4];
	EXPECT_EQ(os_getcwd(tiny, sizeof(tiny)), nullptr);
}

TEST_F(OsFile, AbsolutePathsAndFreeSpace)
{
	char cwd[1024];
	ASSERT_NE(os_getcwd(cwd, sizeof(cwd)), nullptr);

	char abs[MAX_PATH];
	size_t len = os_get_abs_path(at("文件.txt").c_str(), abs, sizeof(abs));
	const std::string expected = std::string(cwd) + "\\" + root + "\\文件.txt";
	EXPECT_EQ(std::string(abs), expected);
	// The returned length leaves out the terminator.
	EXPECT_EQ(len, expected.size());
	EXPECT_EQ(take(os_get_abs_path_ptr(at("文件.txt").c_str())), expected);
	EXPECT_EQ(os_get_abs_path(at("x").c_str(), nullptr, 0), 0u);
	EXPECT_EQ(os_get_abs_path_ptr(nullptr), nullptr);

	EXPECT_GT(os_get_free_space(root.c_str()), 0);
	EXPECT_GT(os_get_free_disk_space(cwd), 0u);
	// The two queries signal failure differently: this one with -1, the one below with 0, which
	// cannot be told apart from a full disk.
	EXPECT_EQ(os_get_free_space(nullptr), -1);
	EXPECT_EQ(os_get_free_disk_space(at("missing/folder").c_str()), 0u);
}

TEST(OsFileFolders, KnownFoldersEndWithTheName)
{
	// Pairs the function that fills a caller's buffer with the one that returns an allocated
	// string, so both can be checked against the same base folder.
	struct {
		int (*into)(char *, size_t, const char *);
		char *(*ptr)(const char *);
	} folders[] = {
		{os_get_config_path, os_get_config_path_ptr},
		{os_get_program_data_path, os_get_program_data_path_ptr},
	};
	for (const auto &folder : folders) {
		char buf[1024];
		int len = folder.into(buf, sizeof(buf), "sorvel\\settings");
		ASSERT_GT(len, 0);
		const std::string path = buf;
		EXPECT_EQ((size_t)len, path.size());
		ASSERT_GT(path.size(), strlen("\\sorvel\\settings"));
		// 16 is the length of the suffix: 7 characters for "\sorvel" and 9 for "\settings".
		EXPECT_EQ(path.substr(path.size() - 16), "\\sorvel\\settings");
		const std::string base = path.substr(0, path.size() - 16);
		EXPECT_TRUE(is_dir(base)) << base;

		EXPECT_EQ(folder.into(buf, sizeof(buf), ""), (int)base.size());
		EXPECT_EQ(std::string(buf), base);
		EXPECT_EQ(folder.into(buf, (size_t)len, "sorvel\\settings"), -1) << "no room for the terminator";

		EXPECT_EQ(take(folder.ptr("sorvel")), base + "\\sorvel");
		// An empty or null name leaves a trailing backslash in the allocating form, while the
		// buffer form above returns the bare folder for an empty name.
		EXPECT_EQ(take(folder.ptr("")), base + "\\");
		EXPECT_EQ(take(folder.ptr(nullptr)), base + "\\");
	}
}

TEST(OsFileFolders, ExecutablePathUsesForwardSlashes)
{
	const std::string folder = take(os_get_executable_path_ptr(nullptr));
	ASSERT_FALSE(folder.empty());
	// The folder ends in a slash, so a file name can be appended directly, as the next check does.
	EXPECT_EQ(folder.back(), '/');
	EXPECT_EQ(folder.find('\\'), std::string::npos);

	const std::string exe = take(os_get_executable_path_ptr("foundation-tests.exe"));
	EXPECT_EQ(exe, folder + "foundation-tests.exe");
	EXPECT_TRUE(exists(exe));
}

// Builds the expected text from the C runtime for a given second, in local time.
std::string format_now(const char *format, time_t when)
{
	struct tm local = {};
	localtime_s(&local, &when);
	char text[128];
	strftime(text, sizeof(text), format, &local);
	return text;
}

TEST(OsFileName, DateCodesExpandToTheLocalTime)
{
	const time_t before = time(nullptr);
	const std::string name = take(os_generate_formatted_filename("mkv", false, "%CCYY-%MM-%DD %hh-%mm-%ss"));
	const time_t after = time(nullptr);

	EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.mkv)"))) << name;
	std::set<std::string> possible;
	// The clock may tick while the name is generated, so every second from before to after is a
	// valid answer: times 100 and 101 give two candidates.
	for (time_t t = before; t <= after; t++)
		possible.insert(format_now("%Y-%m-%d_%H-%M-%S.mkv", t));
	EXPECT_TRUE(possible.count(name)) << name;

	const std::string with_space = take(os_generate_formatted_filename(nullptr, true, "%YY %hh"));
	EXPECT_TRUE(std::regex_match(with_space, std::regex(R"(\d{2} \d{2})"))) << with_space;

	// The runtime's own codes expand as the runtime formats them.
	const time_t start = time(nullptr);
	// With spaces allowed, the bars and colons come through unchanged, although Windows forbids
	// them in file names.
	const std::string own = take(os_generate_formatted_filename(nullptr, true, "%a|%B|%Y|%y|%H:%M:%S|%p"));
	possible.clear();
	for (time_t t = start; t <= time(nullptr); t++)
		possible.insert(format_now("%a|%B|%Y|%y|%H:%M:%S|%p", t));
	EXPECT_TRUE(possible.count(own)) << own;

	const std::string seconds = take(os_generate_formatted_filename(nullptr, false, "%s"));
	const long long value = atoll(seconds.c_str());
	// Converting to a number and back gives the same text only if "%s" produced plain decimal
	// digits and nothing was appended for the null extension.
	EXPECT_EQ(seconds, std::to_string(value));
	EXPECT_GE(value, (long long)before);
	EXPECT_LE(value, (long long)time(nullptr));
}

TEST(OsFileName, UnknownCodesLoseThePercentSign)
{
	// A null or empty extension adds no dot. "%%" yields one percent sign that is not read again
	// as the start of a code, so "%%Q" gives "%Q". The space flag decides between a space and "_".
	struct {
		const char *format;
		bool space;
		const char *extension;
		const char *expected;
	} cases[] = {
		{"%Q", false, nullptr, "Q"},
		{"a%", false, nullptr, "a"},
		{"%%", false, nullptr, "%"},
		{"100%% done", false, "", "100%_done"},
		{"100%% done", true, "txt", "100% done.txt"},
		{"%%Q", false, nullptr, "%Q"},
		{"录音 %Q", false, "mp4", "录音_Q.mp4"},
		{"", false, "mkv", ".mkv"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(take(os_generate_formatted_filename(c.extension, c.space, c.format)), c.expected) << c.format;
}

TEST(OsFileName, VideoCodesWithoutVideoReportZeros)
{
	// No video has been reset in this process, so there are no running settings.
	struct {
		const char *format;
		const char *expected;
	} cases[] = {
		{"%FPS", "0"},
		{"%CRES", "0x0"},
		{"%ORES", "0x0"},
		{"%VF", "None"},
		{"rec %CRES@%FPS %VF", "rec_0x0@0_None"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(take(os_generate_formatted_filename(nullptr, false, c.format)), c.expected) << c.format;
}

TEST(OsFileName, LongNamesAreCutAt255BytesOnACharacterBoundary)
{
	EXPECT_EQ(take(os_generate_formatted_filename(nullptr, false, std::string(300, 'a').c_str())),
		  std::string(255, 'a'));
	// The limit covers the extension as well: 254 letters and ".mkv" make 258 bytes, and the cut
	// at 255 leaves only the dot.
	EXPECT_EQ(take(os_generate_formatted_filename("mkv", false, std::string(254, 'a').c_str())),
		  std::string(254, 'a') + ".");

	std::string wide_chars;
	for (int i = 0; i < 100; i++)
		wide_chars += "录";
	const std::string cut = take(os_generate_formatted_filename(nullptr, false, wide_chars.c_str()));
	// Each character takes 3 bytes, so 255 bytes are exactly 85 of them and nothing has to be
	// backed off.
	EXPECT_EQ(cut, wide_chars.substr(0, 255));

	const std::string shifted = take(os_generate_formatted_filename(nullptr, false, ("a" + wide_chars).c_str()));
	// The leading letter shifts the boundary: 1 + 84 * 3 is 253, and one more character would end
	// at 256. The name stops at 253 bytes instead of keeping two bytes of a split character.
	EXPECT_EQ(shifted, "a" + wide_chars.substr(0, 252));

	// Bytes that belong to no character are cut like any other byte: the cut never reaches
	// back past a whole character, nor empties the name.
	const std::string stray(300, '\xA8');
	EXPECT_EQ(take(os_generate_formatted_filename("mkv", false, stray.substr(0, 256).c_str())), stray.substr(0, 255));
	EXPECT_EQ(take(os_generate_formatted_filename(nullptr, false, ("ab" + stray).c_str())), "ab" + stray.substr(0, 253));
	// A character cut after its lead byte and one continuation byte: both go.
	EXPECT_EQ(take(os_generate_formatted_filename(nullptr, false, (std::string(253, 'a') + "\xF0\x9F\x98\x80").c_str())),
		  std::string(253, 'a'));
}

TEST(OsFileUuid, TextFormIsLowerCaseHexWithDashes)
{
	const std::string a = take(os_generate_uuid());
	const std::string b = take(os_generate_uuid());
	for (const std::string &uuid : {a, b}) {
		ASSERT_EQ(uuid.size(), 36u) << uuid;
		for (size_t i = 0; i < uuid.size(); i++) {
			// The groups have 8, 4, 4, 4 and 12 digits, which puts dashes at 8, 13, 18 and 23 and
			// makes 32 + 4 = 36 characters.
			if (i == 8 || i == 13 || i == 18 || i == 23)
				EXPECT_EQ(uuid[i], '-') << uuid;
			else
				EXPECT_TRUE(isxdigit((unsigned char)uuid[i]) && !isupper((unsigned char)uuid[i])) << uuid;
		}
	}
	EXPECT_NE(a, b);
}

} // namespace
