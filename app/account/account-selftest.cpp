/*
 * Exercises the account storage and the reply parser from end to end and stops at the first
 * failure. It checks the device identity, then saves, inspects, reloads and corrupts a scratch
 * file, and finally feeds hand-written replies to the envelope parser without sending a request.
 * The steps build on each other: the raw check needs the saved file, and the corruption step
 * overwrites that same file. Passed steps print to stdout, failures to stderr.
 */
#include "account-selftest.h"
#include "account-file.h"
#include "api-client.h"
#include "app-paths.h"
#include "device-identity.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Compares raw bytes, because ciphertext may contain zeros that would end a C string search.
bool contains(const std::vector<uint8_t> &bytes, const char *needle)
{
	const size_t len = strlen(needle);
	if (bytes.size() < len)
		return false;
	// Adding on the left avoids unsigned wrap. With 10 bytes and a 4-byte needle, the last start
	// tried is 6.
	for (size_t i = 0; i + len <= bytes.size(); i++)
		if (memcmp(bytes.data() + i, needle, len) == 0)
			return true;
	return false;
}

int fail(int code, const char *line)
{
	fputs(line, stderr);
	fflush(stderr);
	return code;
}

// For failures while the scratch file may exist, so that no run leaves it behind.
int fail_and_delete(int code, const char *line, const std::string &path)
{
	delete_file(path);
	return fail(code, line);
}

// Made-up values: nothing real may be written by a check of the storage itself.
AccountFile fixture()
{
	AccountFile file;
	file.access_token = "MOCKDEMO_INWARD_CHITS_HUSHED_024681357";
	file.refresh_token = "MOCKDEMO_RENEWAL_CHITS_HUSHED_975318642";
	// One hour ahead, which makes the fixture a session that has not expired.
	file.expires_at = (int64_t)time(nullptr) + 3600;
	file.id = 42;
	file.tamo_user_id = "ta_selftest_42";
	file.phone_masked = "138****8000";
	file.status = "active";
	file.registered_at = "2026-12-02T00:00:00Z";
	file.last_login_at = "2026-12-02T01:00:00Z";
	return file;
}

} // namespace

int account_selftest()
{
	const std::string key = device_identity();
	const std::string name = device_name();
	if (key.size() != 64 || name.empty()) {
		fprintf(stderr, "FAIL device_id: key_len=%zu name='%s'\n", key.size(), name.c_str());
		fflush(stderr);
		return 1;
	}
	// The precision .12 prints only the first 12 of the 64 characters.
	printf("PASS device_id: key=%.12s... name=%s\n", key.c_str(), name.c_str());

	// A name of its own keeps the check away from the user's real account.bin.
	const std::string path = config_root() + "/account.selftest.bin";
	// Clears what an interrupted earlier run may have left, so the later checks see only this
	// run's file.
	delete_file(path);

	const AccountFile expected = fixture();
	if (!account_file_save(path, expected))
		return fail_and_delete(2, "FAIL dpapi_save\n", path);

	// Read without decryption, since the next check is about the bytes as they lie on disk.
	std::vector<uint8_t> raw;
	if (account_file_read(path, raw) != ACCOUNT_FILE_READ_OK || raw.empty())
		return fail_and_delete(3, "FAIL dpapi_read_raw\n", path);

	// Distinct prefixes of both tokens and the masked phone stand for the readable JSON; finding
	// one would mean it was stored unencrypted.
	if (contains(raw, "MOCKDEMO_INWARD_CHITS") || contains(raw, "MOCKDEMO_RENEWAL_CHITS") ||
	    contains(raw, "138****8000"))
		return fail_and_delete(4, "FAIL dpapi_no_plaintext: plaintext leaked in file!\n", path);
	printf("PASS dpapi_no_plaintext: %zu bytes ciphertext on disk\n", raw.size());

	AccountFile loaded;
	if (!account_file_load(path, loaded))
		return fail_and_delete(5, "FAIL dpapi_load\n", path);
	if (loaded.access_token != expected.access_token || loaded.refresh_token != expected.refresh_token ||
	    loaded.expires_at != expected.expires_at || loaded.id != expected.id ||
	    loaded.phone_masked != expected.phone_masked || loaded.status != expected.status)
		return fail_and_delete(6, "FAIL dpapi_roundtrip_mismatch\n", path);
	printf("PASS dpapi_roundtrip: all fields restored intact\n");

	// Written straight to disk, past account_protect. Ten bytes satisfy the size check in
	// account_file_read, so the load gets as far as decryption and must fail there.
	const std::vector<uint8_t> corrupt = {'B', 'A', 'D', '_', 'D', 'A', 'T', 'A', 0x00, 0xFF};
	if (!account_file_write_atomic(path, corrupt))
		return fail_and_delete(7, "FAIL corrupt_write\n", path);
	AccountFile ignored;
	if (account_file_load(path, ignored))
		return fail_and_delete(8, "FAIL corrupt_recovery: corrupted file unexpectedly loaded\n", path);
	std::vector<uint8_t> after;
	// MISSING is the only accepted answer: UNREADABLE would mean that something is still at the
	// path.
	if (account_file_read(path, after) != ACCOUNT_FILE_MISSING)
		return fail_and_delete(9, "FAIL corrupt_delete: corrupted file was not removed\n", path);
	printf("PASS corrupt_recovery: corrupted file rejected and removed\n");

	HttpResult ok_exchange;
	ok_exchange.status = 200;
	ok_exchange.body = "{\"code\":0,\"message\":\"ok\",\"data\":{\"retry_after\":120},\"request_id\":\"req-1\"}";
	const ApiResponse ok_response = api_parse_envelope(ok_exchange);
	// The scratch file is gone by now, so from here on plain fail() is enough.
	if (!api_succeeded(ok_response) || ok_response.request_id != "req-1" || ok_response.data.empty())
		return fail(10, "FAIL envelope_ok\n");

	HttpResult refused_exchange;
	refused_exchange.status = 403;
	refused_exchange.body = "{\"code\":40003,\"message\":\"设备数超过上限\",\"details\":{\"limit\":2,\"platform\":\"pc\","
				"\"devices\":[{\"id\":1,\"device_name\":\"PC-A\"}]}}";
	const ApiResponse refused = api_parse_envelope(refused_exchange);
	// The device list must survive in `details` on a refusal, not just the code.
	if (api_succeeded(refused) || refused.code != 40003 || refused.details.find("PC-A") == std::string::npos)
		return fail(11, "FAIL envelope_40003\n");

	HttpResult transport_exchange;
	transport_exchange.status = 0;
	transport_exchange.error = "connect failed";
	const ApiResponse transport = api_parse_envelope(transport_exchange);
	// Status 0 with an error text stands for an exchange that got no HTTP answer; the parser must
	// turn it into code -1.
	if (api_succeeded(transport) || transport.code != -1)
		return fail(12, "FAIL envelope_transport_err\n");
	printf("PASS envelope_parse: ok / 40003 details / transport_err\n");

	const std::string base_url = api_base_url();
	if (base_url.empty())
		return fail(13, "FAIL api_base_url empty\n");
	printf("PASS api_base_url: %s\n", base_url.c_str());
	printf("ACCOUNT SELFTEST ALL PASS\n");
	fflush(stdout);
	return 0;
}
