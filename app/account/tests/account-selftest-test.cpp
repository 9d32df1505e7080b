#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account-file.h"
#include "account-selftest.h"
#include "app-paths.h"

namespace {

bool exists(const std::string &path)
{
	std::vector<uint8_t> bytes;
	return account_file_read(path, bytes) != ACCOUNT_FILE_MISSING;
}

TEST(AccountSelftest, PassesAndLeavesNothingBehind)
{
	AccountFile mine;
	mine.refresh_token = "mine";
	mine.phone_masked = "1**2";
	ASSERT_TRUE(account_file_save(account_file_path(), mine));
	std::vector<uint8_t> before;
	ASSERT_EQ(account_file_read(account_file_path(), before), ACCOUNT_FILE_READ_OK);

	testing::internal::CaptureStdout();
	const int code = account_selftest();
	const std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(code, 0) << out;
	for (const char *line : {"PASS device_id: key=", "PASS dpapi_no_plaintext: ", "PASS dpapi_roundtrip: ",
				 "PASS corrupt_recovery: ", "PASS envelope_parse: ok / 40003 details / transport_err",
				 "PASS api_base_url: ", "ACCOUNT SELFTEST ALL PASS"})
		EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
	EXPECT_FALSE(exists(config_root() + "/account.selftest.bin"));

	std::vector<uint8_t> after;
	ASSERT_EQ(account_file_read(account_file_path(), after), ACCOUNT_FILE_READ_OK);
	EXPECT_EQ(before, after);
	delete_file(account_file_path());
}

// Nothing can be written where the test file goes: the protected save fails first.
TEST(AccountSelftest, FailedSaveStopsWithItsCode)
{
	const std::string blocker = config_root() + "/account.selftest.bin.tmp";
	ASSERT_TRUE(CreateDirectoryA(blocker.c_str(), nullptr));
	testing::internal::CaptureStderr();
	const int code = account_selftest();
	const std::string err = testing::internal::GetCapturedStderr();
	RemoveDirectoryA(blocker.c_str());
	EXPECT_EQ(code, 2);
	EXPECT_NE(err.find("FAIL dpapi_save\n"), std::string::npos) << err;
	EXPECT_FALSE(exists(config_root() + "/account.selftest.bin"));
}

} // namespace
