/*
 * Turns a login record into protected bytes on disk and back. Saving goes from record to JSON,
 * from JSON through DPAPI, and from there to an atomic file write; loading runs the steps in
 * reverse and fills the caller's record only when the last one succeeds. No lock is taken here, so
 * callers must order the saves, loads and deletes of one path themselves. The JSON text holds the
 * tokens in readable form, so save and load wipe it before they return.
 */
#include "account-file.h"

#include "atomic-file.h"
#include "api-client.h"
#include "app-paths.h"
#include "wide-text.h"

#include <windows.h>
#include <wincrypt.h>

#include <memory>

#include "foundation/base.h"
#include "objects/kiv-data.h"

namespace {

// Checked before the read buffer is allocated; it also keeps the size well within the DWORD that
// ReadFile takes.
constexpr size_t max_file_bytes = 1048576;

// A std::string must not be built from a null pointer, so a null result becomes an empty string.
std::string string_member(kiv_data_t *data, const char *name)
{
	const char *text = kiv_data_get_string(data, name);
	return text ? text : "";
}

struct handle_closer {
	void operator()(void *handle) const
	{
		// CreateFileW reports failure with INVALID_HANDLE_VALUE, not null, so both values have to
		// be excluded.
		if (handle && handle != INVALID_HANDLE_VALUE)
			CloseHandle(handle);
	}
};
using file_handle = std::unique_ptr<void, handle_closer>;

} // namespace

void secure_wipe(void *data, size_t size)
{
	// SecureZeroMemory is used because a plain memset on a buffer that is about to die may be
	// optimised away.
	if (data && size)
		SecureZeroMemory(data, size);
}

void secure_wipe(std::string &text)
{
	// The bytes go first: clear() only resets the length and would leave the characters in memory,
	// out of reach of size().
	if (!text.empty())
		SecureZeroMemory(&text[0], text.size());
	text.clear();
}

std::string account_file_path()
{
	return config_root() + "/account.bin";
}

std::string account_to_json(const AccountFile &account)
{
	kiv_data_t *root = kiv_data_create();
	kiv_data_t *user = kiv_data_create();
	kiv_data_set_string(root, "access_token", account.access_token.c_str());
	kiv_data_set_string(root, "refresh_token", account.refresh_token.c_str());
	kiv_data_set_int(root, "expires_at", account.expires_at);
	kiv_data_set_int(user, "id", account.id);
	kiv_data_set_string(user, "tamo_user_id", account.tamo_user_id.c_str());
	kiv_data_set_string(user, "phone_masked", account.phone_masked.c_str());
	kiv_data_set_string(user, "status", account.status.c_str());
	kiv_data_set_string(user, "registered_at", account.registered_at.c_str());
	kiv_data_set_string(user, "last_login_at", account.last_login_at.c_str());
	kiv_data_set_obj(root, "user", user);
	kiv_data_release(user);

	std::string json;
	if (const char *text = kiv_data_get_json(root))
		json = text;
	kiv_data_release(root);
	return json;
}

bool account_parse_json(const std::string &json, AccountFile &out)
{
	kiv_data_t *root = api_json_object(json);
	if (!root)
		return false;
	// Filled apart from `out`, so a rejected record leaves the caller's data as it was.
	AccountFile parsed;
	parsed.access_token = string_member(root, "access_token");
	parsed.refresh_token = string_member(root, "refresh_token");
	parsed.expires_at = kiv_data_get_int(root, "expires_at");
	if (kiv_data_t *user = kiv_data_get_obj(root, "user")) {
		parsed.id = kiv_data_get_int(user, "id");
		parsed.tamo_user_id = string_member(user, "tamo_user_id");
		parsed.phone_masked = string_member(user, "phone_masked");
		parsed.status = string_member(user, "status");
		parsed.registered_at = string_member(user, "registered_at");
		parsed.last_login_at = string_member(user, "last_login_at");
		kiv_data_release(user);
	}
	kiv_data_release(root);
	// Without a refresh token the session could not be renewed. An empty access token is accepted,
	// since a new one can be fetched with the refresh token.
	if (parsed.refresh_token.empty() || parsed.phone_masked.empty()) {
		secure_wipe(parsed.access_token);
		secure_wipe(parsed.refresh_token);
		return false;
	}
	out = std::move(parsed);
	return true;
}

bool account_protect(const std::string &plain, std::vector<uint8_t> &out)
{
	out.clear();
	DATA_BLOB input = {(DWORD)plain.size(), (BYTE *)plain.data()};
	DATA_BLOB output = {};
	// UI_FORBIDDEN makes the call fail instead of showing a prompt. The name is only a description
	// stored with the data; decryption does not ask for it.
	if (!CryptProtectData(&input, L"VornLiveAccount", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
			      &output)) {
		blog(LOG_WARNING, "[account] CryptProtectData failed (err=%lu)", GetLastError());
		return false;
	}
	// DPAPI allocates the output itself, so it is copied out and then given back with LocalFree.
	out.assign(output.pbData, output.pbData + output.cbData);
	LocalFree(output.pbData);
	return true;
}

bool account_unprotect(const std::vector<uint8_t> &protected_bytes, std::string &out)
{
	out.clear();
	if (protected_bytes.empty())
		return false;
	DATA_BLOB input = {(DWORD)protected_bytes.size(), (BYTE *)protected_bytes.data()};
	DATA_BLOB output = {};
	if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &output)) {
		blog(LOG_WARNING, "[account] CryptUnprotectData failed (err=%lu)", GetLastError());
		return false;
	}
	out.assign((const char *)output.pbData, output.cbData);
	// This buffer holds the decrypted tokens, and LocalFree does not clear memory, so the wipe has
	// to come first.
	secure_wipe(output.pbData, output.cbData);
	LocalFree(output.pbData);
	return true;
}

int account_file_read(const std::string &path, std::vector<uint8_t> &out)
{
	out.clear();
	const std::wstring wide_path = utf8_to_wide(path);
	// A path that converts to nothing counts as missing, so account_file_load does not treat it as
	// a damaged file.
	if (wide_path.empty())
		return ACCOUNT_FILE_MISSING;
	file_handle file(CreateFileW(wide_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
				     FILE_ATTRIBUTE_NORMAL, nullptr));
	if (file.get() == INVALID_HANDLE_VALUE) {
		// Read at once, before another API call can overwrite it. Only the two not-found codes
		// mean missing; a sharing or access error, for example, gives ACCOUNT_FILE_UNREADABLE.
		const DWORD error = GetLastError();
		file.release();
		return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? ACCOUNT_FILE_MISSING
											 : ACCOUNT_FILE_UNREADABLE;
	}
	LARGE_INTEGER size = {};
	// Sizes 1 to 1048576 pass; 0 and 1048577 are unreadable.
	if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 1 || size.QuadPart > (LONGLONG)max_file_bytes)
		return ACCOUNT_FILE_UNREADABLE;
	std::vector<uint8_t> bytes((size_t)size.QuadPart);
	DWORD read = 0;
	if (!ReadFile(file.get(), bytes.data(), (DWORD)bytes.size(), &read, nullptr) || read != bytes.size())
		return ACCOUNT_FILE_UNREADABLE;
	out = std::move(bytes);
	return ACCOUNT_FILE_READ_OK;
}

bool account_file_write_atomic(const std::string &path, const std::vector<uint8_t> &bytes)
{
	AtomicWriteError error;
	if (write_file_atomic(path, bytes.data(), bytes.size(), &error))
		return true;
	if (error.step == AtomicWriteStep::create)
		blog(LOG_WARNING, "[account] create tmp failed (err=%lu)", error.code);
	else if (error.step == AtomicWriteStep::replace)
		blog(LOG_WARNING, "[account] atomic rename failed (err=%lu)", error.code);
	return false;
}

bool account_file_save(const std::string &path, const AccountFile &account)
{
	std::string json = account_to_json(account);
	if (json.empty())
		return false;
	std::vector<uint8_t> protected_bytes;
	// The && keeps a failed encryption from reaching the disk, so the previous file stays. The
	// wipe below runs on either outcome.
	const bool ok = account_protect(json, protected_bytes) && account_file_write_atomic(path, protected_bytes);
	secure_wipe(json);
	return ok;
}

bool account_file_load(const std::string &path, AccountFile &out)
{
	std::vector<uint8_t> bytes;
	const int read = account_file_read(path, bytes);
	// A missing file is the normal logged-out case, so it returns without a warning or a delete.
	if (read == ACCOUNT_FILE_MISSING)
		return false;
	if (read != ACCOUNT_FILE_READ_OK) {
		blog(LOG_WARNING, "[account] account file unreadable, removing corrupted file");
		delete_file(path);
		return false;
	}
	std::string json;
	if (!account_unprotect(bytes, json)) {
		blog(LOG_WARNING, "[account] account file DPAPI decrypt failed, removing corrupted file");
		delete_file(path);
		return false;
	}
	// `out` is untouched unless this returns true, so the JSON can be wiped before the result is
	// examined.
	const bool valid = account_parse_json(json, out);
	secure_wipe(json);
	if (!valid) {
		blog(LOG_WARNING, "[account] account file JSON invalid, removing corrupted file");
		delete_file(path);
		return false;
	}
	return true;
}

void delete_file(const std::string &path)
{
	if (path.empty())
		return;
	const std::wstring wide_path = utf8_to_wide(path);
	if (!wide_path.empty())
		DeleteFileW(wide_path.c_str());
}
