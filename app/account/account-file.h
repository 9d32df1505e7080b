#pragma once
// The saved login: tokens and user record as compact JSON, protected for the current
// Windows user with DPAPI, in one file that is replaced atomically on every save and
// removed whenever it cannot be read back.

#include <cstdint>
#include <string>
#include <vector>

struct AccountFile {
	std::string access_token;
	std::string refresh_token;
	int64_t expires_at = 0; // Unix seconds at which the access token expires
	int64_t id = 0;
	std::string tamo_user_id;
	std::string phone_masked;
	std::string status;
	std::string registered_at;
	std::string last_login_at;
};

enum AccountFileReadResult {
	ACCOUNT_FILE_READ_OK = 0,
	ACCOUNT_FILE_MISSING = 1,
	ACCOUNT_FILE_UNREADABLE = 2,
};

// config_root() + "/account.bin".
std::string account_file_path();

// Compact JSON {access_token, refresh_token, expires_at, user{...}}; empty on failure.
std::string account_to_json(const AccountFile &account);
// True only when refresh_token and phone_masked are non-empty; `out` is written only then.
bool account_parse_json(const std::string &json, AccountFile &out);

bool account_protect(const std::string &plain, std::vector<uint8_t> &out);
bool account_unprotect(const std::vector<uint8_t> &protected_bytes, std::string &out);

// 0 read, 1 missing, 2 unreadable (open failure, size outside 1 byte..1 MiB, short read).
int account_file_read(const std::string &path, std::vector<uint8_t> &out);
// Writes path + ".tmp", flushes, then moves it over `path` (replace, write-through).
bool account_file_write_atomic(const std::string &path, const std::vector<uint8_t> &bytes);
bool account_file_save(const std::string &path, const AccountFile &account);
// False when missing; a file that cannot be read, decrypted or parsed is deleted.
bool account_file_load(const std::string &path, AccountFile &out);

// Deletes the file named by a UTF-8 path; nothing for an empty path.
void delete_file(const std::string &path);

// Overwrites a buffer that held secrets before it is released.
void secure_wipe(void *data, size_t size);
void secure_wipe(std::string &text);
