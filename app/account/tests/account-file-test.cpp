/*
 * Checks how the saved login is written, read back and refused. The tests go from the JSON text
 * alone, through the protected file and its size limit, to files that are absent, damaged or left
 * over from an interrupted save. They share a fixture that gives each test one path under the real
 * data root and clears that file and its ".tmp" before and after. Loader failures are told apart
 * by their captured log lines, and removal by reading the path again.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "account-file.h"
#include "app-paths.h"
#include "test-support.h"

namespace {

// Every captured line, for failure messages.
std::string all_lines(const test_support::LogCapture &log)
{
	std::string text;
	for (const auto &line : log.lines)
		text += line.second + "\n";
	return text;
}


AccountFile sample()
{
	AccountFile file;
	file.access_token = "acc-PLAIN-ACCESS-0001";
	file.refresh_token = "ref-PLAIN-REFRESH-0002";
	file.expires_at = 1900000000;
	// 2^53 + 1, the first whole number a double cannot hold: code that passed the id through a
	// double would bring back 9007199254740992 and fail the round trip.
	file.id = 9007199254740993LL;
	file.tamo_user_id = "tu-7";
	file.phone_masked = "139****1234";
	file.status = "active";
	file.registered_at = "2026-01-01T00:00:00Z";
	file.last_login_at = "2026-02-01T00:00:00Z";
	return file;
}

// Searches raw bytes, so the needle is found at any offset, also between zero bytes.
bool contains(const std::vector<uint8_t> &bytes, const std::string &needle)
{
	return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

class AccountFileTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The name differs from "account.bin", so running the tests leaves a real login in the
		// same folder alone. Clearing here too covers an earlier run that stopped before TearDown.
		path = config_root() + "/account-file-test.bin";
		delete_file(path);
		delete_file(path + ".tmp");
	}
	void TearDown() override
	{
		delete_file(path);
		delete_file(path + ".tmp");
	}
	// For tests that need only the result code; the bytes are dropped.
	int read_result()
	{
		std::vector<uint8_t> bytes;
		return account_file_read(path, bytes);
	}
	std::string path;
};

// Compares the whole text, so a change in member order, spacing or number format fails here.
TEST_F(AccountFileTest, JsonHasTheFixedMemberOrder)
{
	EXPECT_EQ(account_to_json(sample()),
		  R"({"access_token":"acc-PLAIN-ACCESS-0001","refresh_token":"ref-PLAIN-REFRESH-0002",)"
		  R"("expires_at":1900000000,"user":{"id":9007199254740993,"tamo_user_id":"tu-7",)"
		  R"("phone_masked":"139****1234","status":"active","registered_at":"2026-01-01T00:00:00Z",)"
		  R"("last_login_at":"2026-02-01T00:00:00Z"}})");
}

// The access token may be absent or empty, while an empty refresh token or masked phone makes the
// text invalid, as does broken JSON or an array.
TEST_F(AccountFileTest, ParseNeedsRefreshTokenAndMaskedPhone)
{
	struct Case {
		const char *json;
		bool valid;
	} cases[] = {
		{R"({"refresh_token":"r","user":{"phone_masked":"1**2"}})", true},
		{R"({"access_token":"","refresh_token":"r","user":{"phone_masked":"1**2"}})", true},
		{R"({"access_token":"a","refresh_token":"","user":{"phone_masked":"1**2"}})", false},
		{R"({"access_token":"a","refresh_token":"r","user":{"phone_masked":""}})", false},
		{R"({"access_token":"a","refresh_token":"r"})", false},
		{R"([1,2])", false},
		{R"({"refresh_token":"r",)", false},
		{"", false},
	};
	for (const auto &c : cases) {
		AccountFile out;
		// The marker shows that a refused parse writes nothing to status in the caller's object.
		out.status = "untouched";
		EXPECT_EQ(account_parse_json(c.json, out), c.valid) << c.json;
		if (!c.valid) {
			EXPECT_EQ(out.status, "untouched") << c.json;
		}
	}
}

TEST_F(AccountFileTest, SaveAndLoadRoundTripWithoutPlainText)
{
	ASSERT_TRUE(account_file_save(path, sample()));
	std::vector<uint8_t> raw;
	ASSERT_EQ(account_file_read(path, raw), ACCOUNT_FILE_READ_OK);
	// Looks at the bytes on disk before loading: a round trip alone would also succeed with an
	// unprotected file.
	EXPECT_FALSE(contains(raw, "acc-PLAIN-ACCESS-0001"));
	EXPECT_FALSE(contains(raw, "ref-PLAIN-REFRESH-0002"));
	EXPECT_FALSE(contains(raw, "139****1234"));

	AccountFile loaded;
	ASSERT_TRUE(account_file_load(path, loaded));
	const AccountFile expected = sample();
	EXPECT_EQ(loaded.access_token, expected.access_token);
	EXPECT_EQ(loaded.refresh_token, expected.refresh_token);
	EXPECT_EQ(loaded.expires_at, expected.expires_at);
	EXPECT_EQ(loaded.id, expected.id);
	EXPECT_EQ(loaded.tamo_user_id, expected.tamo_user_id);
	EXPECT_EQ(loaded.phone_masked, expected.phone_masked);
	EXPECT_EQ(loaded.status, expected.status);
	EXPECT_EQ(loaded.registered_at, expected.registered_at);
	EXPECT_EQ(loaded.last_login_at, expected.last_login_at);
	EXPECT_EQ(read_result(), ACCOUNT_FILE_READ_OK);
}

TEST_F(AccountFileTest, MissingFileIsQuietlyLoggedOut)
{
	test_support::LogCapture log;
	AccountFile out;
	EXPECT_EQ(read_result(), ACCOUNT_FILE_MISSING);
	EXPECT_FALSE(account_file_load(path, out));
	// A first start without a file must log nothing, unlike the broken files below, which each
	// leave a warning.
	EXPECT_TRUE(log.lines.empty()) << all_lines(log);
	std::vector<uint8_t> bytes;
	// An absent folder counts as an absent file, not as a read error.
	EXPECT_EQ(account_file_read(config_root() + "/no-such-folder/account.bin", bytes), ACCOUNT_FILE_MISSING);
}

// Every kind of broken file is refused with its warning and removed, so the next start
// begins logged out; none of them may crash the loader.
TEST_F(AccountFileTest, BrokenFilesAreRejectedAndRemoved)
{
	std::vector<uint8_t> good;
	ASSERT_TRUE(account_protect(account_to_json(sample()), good));
	std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
	std::vector<uint8_t> flipped = good;
	// XOR with a non-zero value always changes the byte, so this copy surely differs from the good
	// one in the middle and at the end.
	flipped[flipped.size() / 2] ^= 0x5a;
	flipped[flipped.size() - 1] ^= 0xa5;
	std::vector<uint8_t> no_phone;
	// Properly protected, so decryption succeeds and the refusal has to come from the JSON step.
	ASSERT_TRUE(account_protect(R"({"access_token":"a","refresh_token":"r","user":{"phone_masked":""}})", no_phone));
	std::vector<uint8_t> not_json;
	ASSERT_TRUE(account_protect("not json at all", not_json));

	// The rows stop the loader at three stages: reading (empty, too large), decrypting (ten bytes,
	// truncated, tampered) and parsing (no phone, not json). The expected warning tells which
	// stage refused the file.
	struct Case {
		const char *name;
		std::vector<uint8_t> bytes;
		const char *warning;
	} cases[] = {
		{"empty", {}, "[account] account file unreadable, removing corrupted file"},
		{"ten bytes", {'B', 'A', 'D', '_', 'D', 'A', 'T', 'A', 0x00, 0xFF},
		 "[account] account file DPAPI decrypt failed, removing corrupted file"},
		{"truncated", truncated, "[account] account file DPAPI decrypt failed, removing corrupted file"},
		{"tampered", flipped, "[account] account file DPAPI decrypt failed, removing corrupted file"},
		{"no phone", no_phone, "[account] account file JSON invalid, removing corrupted file"},
		{"not json", not_json, "[account] account file JSON invalid, removing corrupted file"},
		{"too large", std::vector<uint8_t>(1048577, 1), "[account] account file unreadable, removing corrupted file"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Writes the bytes as they are, without protecting them. The log capture starts after
		// this, so it holds the loader's lines and not the writer's.
		ASSERT_TRUE(account_file_write_atomic(path, c.bytes));
		test_support::LogCapture log;
		AccountFile out;
		out.status = "untouched";
		EXPECT_FALSE(account_file_load(path, out));
		EXPECT_EQ(out.status, "untouched");
		EXPECT_TRUE(log.contains(LOG_WARNING, c.warning)) << all_lines(log);
		// The path now reads as absent, which proves the loader removed the file.
		EXPECT_EQ(read_result(), ACCOUNT_FILE_MISSING);
	}
}

// Together with the 1048577-byte row above, this fixes the limit as inclusive: 1048576 bytes are
// read and one more is refused.
TEST_F(AccountFileTest, SizeLimitIsOneMebibyte)
{
	ASSERT_TRUE(account_file_write_atomic(path, std::vector<uint8_t>(1048576, 7)));
	std::vector<uint8_t> bytes;
	EXPECT_EQ(account_file_read(path, bytes), ACCOUNT_FILE_READ_OK);
	EXPECT_EQ(bytes.size(), 1048576u);
}

// A crash between writing the temporary file and moving it leaves the old file whole and
// a stale ".tmp", which the next save simply replaces.
TEST_F(AccountFileTest, StaleTemporaryFileDoesNotHurt)
{
	AccountFile first = sample();
	ASSERT_TRUE(account_file_save(path, first));
	ASSERT_TRUE(account_file_write_atomic(path + ".tmp", {1, 2, 3}));

	AccountFile loaded;
	// The leftover is three bytes that are no account file; loading still returns the first save,
	// so the loader does not pick up the ".tmp".
	ASSERT_TRUE(account_file_load(path, loaded));
	EXPECT_EQ(loaded.status, "active");

	AccountFile second = sample();
	second.status = "frozen";
	ASSERT_TRUE(account_file_save(path, second));
	ASSERT_TRUE(account_file_load(path, loaded));
	EXPECT_EQ(loaded.status, "frozen");
	std::vector<uint8_t> bytes;
	// The save must also leave no ".tmp" behind, neither the stale one nor its own.
	EXPECT_EQ(account_file_read(path + ".tmp", bytes), ACCOUNT_FILE_MISSING);
}

TEST_F(AccountFileTest, FailedWriteKeepsTheOldFile)
{
	ASSERT_TRUE(account_file_save(path, sample()));
	// A folder where the temporary file should go makes the write fail.
	ASSERT_TRUE(CreateDirectoryA((path + ".tmp").c_str(), nullptr));
	// Started after the first save, so the expected warning can only come from the failing one.
	test_support::LogCapture log;
	AccountFile other = sample();
	other.status = "other";
	EXPECT_FALSE(account_file_save(path, other));
	EXPECT_TRUE(log.contains(LOG_WARNING, "[account] create tmp failed (err=")) << all_lines(log);
	// Removed before the test ends, or the folder would keep the name taken for later saves.
	RemoveDirectoryA((path + ".tmp").c_str());

	AccountFile loaded;
	ASSERT_TRUE(account_file_load(path, loaded));
	// The status is still the first save's "active" and not "other", so the failed save did not
	// touch the file.
	EXPECT_EQ(loaded.status, "active");
}

TEST_F(AccountFileTest, DeleteFileIgnoresEmptyPath)
{
	// Passes by returning normally; the delete of a real file after it shows that the function
	// does work on a valid path.
	delete_file("");
	ASSERT_TRUE(account_file_save(path, sample()));
	delete_file(path);
	EXPECT_EQ(read_result(), ACCOUNT_FILE_MISSING);
}

} // namespace
