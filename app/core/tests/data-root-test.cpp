/*
 * Checks where the program keeps its data: how the root folder is chosen or moved from its older
 * name, how a folder tree is copied, and how text passes between UTF-8 and wide strings. The
 * folder cases run in a temporary folder that is made before each case and removed after it, and
 * they pass that folder to data_root_in. The DataRoot case instead asks for the process's own
 * root.
 */
#include "test-support.h"
#include "app-core-test.h"

#include "app-paths.h"
#include "wide-text.h"
#include "foundation/os-file.h"

using test_support::read_file_or_missing;
using test_support::temp_path;
using test_support::write_file_bytes;

namespace {

// A private stand-in for the roaming application-data folder.
class RoamingFolder : public ::testing::Test {
protected:
	void SetUp() override
	{
		folder_ = temp_path("roaming");
		os_mkdirs(folder_.c_str());
	}
	void TearDown() override { remove_test_tree(folder_); }

	std::wstring wide() const { return utf8_to_wide(folder_); }
	std::string path(const std::string &sub) const { return folder_ + "/" + sub; }
	bool is_folder(const std::string &sub) const
	{
		// The failure value has all bits set, the directory bit included, so it must be ruled out
		// before that bit is tested.
		const DWORD attributes = GetFileAttributesW(utf8_to_wide(path(sub)).c_str());
		return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
	}

	std::string folder_;
};

} // namespace

TEST_F(RoamingFolder, OlderFolderAloneIsMovedOnceAndLaterStartsLeaveIt)
{
	// A nested file shows that the whole tree moves, not just the top level.
	os_mkdirs(path("VornLive/sessions").c_str());
	write_file_bytes(path("VornLive/settings.json"), "{\"micId\":\"m\"}");
	write_file_bytes(path("VornLive/sessions/20240101-120000.json"), "{}");

	EXPECT_EQ(data_root_in(wide()), folder_ + "/Sorvel");
	EXPECT_FALSE(is_folder("VornLive"));
	EXPECT_EQ(read_file_or_missing(path("Sorvel/settings.json")), "{\"micId\":\"m\"}");
	EXPECT_EQ(read_file_or_missing(path("Sorvel/sessions/20240101-120000.json")), "{}");

	// An older folder that appears again later is left alone: the new one exists.
	os_mkdirs(path("VornLive").c_str());
	// Different content from the first time, so a second move or copy would show in the new
	// folder's settings.
	write_file_bytes(path("VornLive/settings.json"), "{\"micId\":\"again\"}");
	EXPECT_EQ(data_root_in(wide()), folder_ + "/Sorvel");
	EXPECT_EQ(read_file_or_missing(path("Sorvel/settings.json")), "{\"micId\":\"m\"}");
	EXPECT_EQ(read_file_or_missing(path("VornLive/settings.json")), "{\"micId\":\"again\"}");
}

TEST_F(RoamingFolder, BothFoldersPresentNothingMovesOrCopies)
{
	os_mkdirs(path("VornLive").c_str());
	// Left empty on purpose: the new folder's existence alone stops the move, whatever it holds.
	os_mkdirs(path("Sorvel").c_str());
	write_file_bytes(path("VornLive/settings.json"), "old");

	EXPECT_EQ(data_root_in(wide()), folder_ + "/Sorvel");
	EXPECT_EQ(read_file_or_missing(path("VornLive/settings.json")), "old");
	EXPECT_EQ(read_file_or_missing(path("Sorvel/settings.json")), "<missing>");
}

TEST_F(RoamingFolder, NeitherFolderCreatesTheRoot)
{
	EXPECT_EQ(data_root_in(wide()), folder_ + "/Sorvel");
	EXPECT_TRUE(is_folder("Sorvel"));
	EXPECT_FALSE(is_folder("VornLive"));
}

TEST_F(RoamingFolder, CopyFolderTreeCopiesNestedFilesAndReplacesExisting)
{
	os_mkdirs(path("from/a/b").c_str());
	write_file_bytes(path("from/top.txt"), "top");
	write_file_bytes(path("from/a/b/deep.txt"), "deep");
	write_file_bytes(path("from/a/名字.txt"), "unicode");
	os_mkdirs(path("to").c_str());
	// The target already exists with an older file of the same name, which the copy must
	// overwrite, while a/b has to be created.
	write_file_bytes(path("to/top.txt"), "stale");

	EXPECT_TRUE(copy_folder_tree(utf8_to_wide(path("from")), utf8_to_wide(path("to"))));
	EXPECT_EQ(read_file_or_missing(path("to/top.txt")), "top");
	EXPECT_EQ(read_file_or_missing(path("to/a/b/deep.txt")), "deep");
	EXPECT_EQ(read_file_or_missing(path("to/a/名字.txt")), "unicode");
	// The source is still there: this is a copy, not a move.
	EXPECT_EQ(read_file_or_missing(path("from/top.txt")), "top");
}

TEST_F(RoamingFolder, CopyFolderTreeFailsForAMissingSource)
{
	EXPECT_FALSE(copy_folder_tree(utf8_to_wide(path("absent")), utf8_to_wide(path("to"))));
}

TEST(DataRoot, ComputedOnceWithSubPathsUnderIt)
{
	const std::string root = config_root();
	EXPECT_EQ(config_root(), root);
	EXPECT_EQ(settings_path(), root + "/settings.json");
}

TEST(WideText, RoundTripsAndRejectsInvalidUtf8)
{
	EXPECT_EQ(wide_to_utf8(utf8_to_wide("敏感词 ok")), "敏感词 ok");
	// Neither byte can occur in UTF-8, and the result is empty text, not replacement characters.
	EXPECT_EQ(utf8_to_wide(std::string("\xff\xfe", 2)), L"");
	EXPECT_EQ(wide_to_utf8((const wchar_t *)nullptr), "");
}
