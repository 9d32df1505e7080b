/*
 * Keeps the one login of the process in memory, mirrors it to account.bin and tells a listener
 * about changes. Each operation copies what it needs under account_mutex, talks to the service
 * without that lock, then takes it again to store the outcome. Two counters tie these halves
 * together: session_serial shows whether the login is still the same one, and file_generation
 * whether a snapshot is still the newest to save. After a login, logout or user-record update the
 * order is memory, then disk, then listener.
 */
#include "account-session.h"
#include "account-file.h"
#include "app-paths.h"
#include "device-identity.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "foundation/base.h"
#include "objects/kiv-data.h"

namespace {

// Seconds before expiry at which a token already counts as stale. With expires_at 10000 it is used
// up to 9699 and refreshed from 9700 on.
constexpr int64_t refresh_margin_seconds = 300;
// Lifetime in seconds assumed when a reply gives none or one that is not positive.
constexpr int64_t default_expires_in = 7200;
constexpr int default_retry_after = 120;

// The part of the state that the service can update on its own, apart from the tokens; logging out
// replaces it with a default record.
struct UserRecord {
	int64_t id = 0;
	std::string tamo_user_id;
	std::string phone_masked;
	std::string status;
	std::string registered_at;
	std::string last_login_at;
};

// Everything here is guarded by account_mutex.
struct AccountState {
	int state = 0;
	std::string access_token;
	std::string refresh_token;
	int64_t expires_at = 0;
	UserRecord user;

	// Bumped whenever a login begins or ends, so that a refresh or user-record update
	// started for one session never lands in another.
	uint64_t session_serial = 0;
	// Bumped on every change of what account.bin holds; a save writes only the newest.
	uint64_t file_generation = 0;

	// The listener, its context and the predicate belong to the process, not to a login, so
	// reset_locked leaves them alone.
	AccountListener listener = nullptr;
	void *listener_context = nullptr;
	AccountBusyPredicate busy = nullptr;
};

// Lock order: refresh_mutex, then account_mutex; file_mutex and notify_mutex are never
// taken while account_mutex is held.
std::mutex refresh_mutex;
// Recursive: a listener that changes the account itself is told of that change in turn.
std::recursive_mutex notify_mutex;
// Held only for short copies and updates of `account`, never while waiting for the network or the
// disk.
std::mutex account_mutex;
// Puts saves and the delete at logout in sequence, so that the two cannot overlap on account.bin.
std::mutex file_mutex;
AccountState account;

int64_t unix_now()
{
	return (int64_t)time(nullptr);
}

// The caller holds account_mutex. When logged out, the user fields keep their empty defaults.
AccountInfo info_locked()
{
	AccountInfo info;
	info.state = account.state;
	info.logged_in = account.state == 1;
	if (info.logged_in) {
		info.user_id = account.user.id;
		info.tamo_user_id = account.user.tamo_user_id;
		info.phone_masked = account.user.phone_masked;
		info.status = account.user.status;
		info.registered_at = account.user.registered_at;
		info.last_login_at = account.user.last_login_at;
	}
	// With no predicate, logout is allowed. The predicate runs under account_mutex here, so it
	// must not call back into functions that take this lock.
	info.can_logout = !account.busy || !account.busy();
	return info;
}

// The caller holds account_mutex. The copy contains both tokens, so whoever receives it has to
// wipe it; persist_or_warn does so.
AccountFile file_locked()
{
	AccountFile file;
	file.access_token = account.access_token;
	file.refresh_token = account.refresh_token;
	file.expires_at = account.expires_at;
	file.id = account.user.id;
	file.tamo_user_id = account.user.tamo_user_id;
	file.phone_masked = account.user.phone_masked;
	file.status = account.user.status;
	file.registered_at = account.user.registered_at;
	file.last_login_at = account.user.last_login_at;
	return file;
}

void wipe_file(AccountFile &file)
{
	secure_wipe(file.access_token);
	secure_wipe(file.refresh_token);
}

// The caller holds account_mutex. Raising both counters cuts off work in progress: a refresh that
// noted serial 4 finds 5 and drops its result, and a pending save no longer matches its
// generation.
void reset_locked()
{
	account.state = 0;
	secure_wipe(account.access_token);
	secure_wipe(account.refresh_token);
	account.expires_at = 0;
	account.user = UserRecord();
	account.session_serial++;
	account.file_generation++;
}

// The session and user record of an account file become the logged-in state.
void take_session_locked(const AccountFile &file)
{
	// Neither counter moves here, so callers run reset_locked first, under the same lock, to mark
	// the start of a new session.
	account.state = 1;
	account.access_token = file.access_token;
	account.refresh_token = file.refresh_token;
	account.expires_at = file.expires_at;
	account.user.id = file.id;
	account.user.tamo_user_id = file.tamo_user_id;
	account.user.phone_masked = file.phone_masked;
	account.user.status = file.status;
	account.user.registered_at = file.registered_at;
	account.user.last_login_at = file.last_login_at;
}

// Writes the snapshot taken at `generation` unless the session changed since: saves are
// one at a time, so an older snapshot never replaces a newer one and a save that loses
// the race with a logout never brings the session back on disk.
bool persist(const AccountFile &file, uint64_t generation)
{
	// Taken before the check and kept through the write; otherwise a newer save could slip in
	// between and then be overwritten.
	std::lock_guard<std::mutex> file_lock(file_mutex);
	{
		std::lock_guard<std::mutex> lock(account_mutex);
		// If a login took generation 7 and a refresh has since made it 8, the save for 7 is
		// skipped. That counts as success, because the newer change brings its own save.
		if (account.state != 1 || account.file_generation != generation)
			return true;
	}
	return account_file_save(account_file_path(), file);
}

// A failed save is only logged: the session goes on in memory, and what is lost is its restoration
// at the next start. The caller's snapshot is wiped in either case.
void persist_or_warn(AccountFile &file, uint64_t generation)
{
	if (!persist(file, generation))
		blog(LOG_WARNING, "[account] failed to persist DPAPI account file");
	wipe_file(file);
}

std::string data_string(kiv_data_t *data, const char *name)
{
	const char *text = kiv_data_get_string(data, name);
	return text ? text : "";
}

bool data_has(kiv_data_t *data, const char *name)
{
	return kiv_data_has_user_value(data, name);
}

// Falls back to an empty object so that a request body is always valid JSON.
std::string json_text(kiv_data_t *data)
{
	const char *text = kiv_data_get_json(data);
	return text && *text ? text : "{}";
}

// Posts {"refresh_token": ...} to the service path; the token and the request text are
// wiped once they are no longer needed.
ApiResponse post_refresh_token(const char *path, std::string &refresh_token)
{
	// `refresh_token` is the caller's own string and comes back empty, so callers pass a copy,
	// never the field in `account`.
	kiv_data_t *body = kiv_data_create();
	kiv_data_set_string(body, "refresh_token", refresh_token.c_str());
	std::string body_text = json_text(body);
	kiv_data_release(body);
	secure_wipe(refresh_token);
	ApiResponse response = api_post(api_base_url(), path, body_text);
	secure_wipe(body_text);
	return response;
}

// Tells the listener the state as it is when the call is made, one change at a time: two
// threads that change the account at once cannot leave the page showing the older state.
void notify_current()
{
	std::lock_guard<std::recursive_mutex> notify_lock(notify_mutex);
	AccountInfo info;
	AccountListener listener;
	void *context;
	{
		// account_mutex is released before the callback, so the listener may call
		// account_snapshot. notify_mutex stays held until it returns.
		std::lock_guard<std::mutex> lock(account_mutex);
		info = info_locked();
		listener = account.listener;
		context = account.listener_context;
	}
	if (listener)
		listener(info, context);
}

void clear_login()
{
	{
		// Memory goes first. A save already writing finishes before the delete below gets
		// file_mutex, and one that starts later finds state 0 and skips, so neither leaves the old
		// session on disk.
		std::lock_guard<std::mutex> lock(account_mutex);
		reset_locked();
	}
	{
		std::lock_guard<std::mutex> file_lock(file_mutex);
		delete_file(account_file_path());
	}
	notify_current();
}

} // namespace

void account_restore()
{
	// The file is read and decrypted before account_mutex is taken, so readers do not wait for the
	// disk.
	AccountFile file;
	const bool loaded = account_file_load(account_file_path(), file);
	std::string phone, status;
	{
		std::lock_guard<std::mutex> lock(account_mutex);
		// Runs even when nothing was loaded, so a failed load also ends in a clean logged-out
		// state. The listener is not called from here.
		reset_locked();
		if (loaded) {
			take_session_locked(file);
			phone = file.phone_masked;
			status = file.status;
		}
	}
	wipe_file(file);
	if (loaded)
		blog(LOG_INFO, "[account] restored session: phone=%s status=%s", phone.c_str(), status.c_str());
	else
		blog(LOG_INFO, "[account] state: logged_out");
}

AccountInfo account_snapshot()
{
	std::lock_guard<std::mutex> lock(account_mutex);
	return info_locked();
}

bool account_can_logout()
{
	// The predicate is copied out and called without the lock, unlike in info_locked.
	AccountBusyPredicate busy;
	{
		std::lock_guard<std::mutex> lock(account_mutex);
		busy = account.busy;
	}
	return !busy || !busy();
}

void account_set_listener(AccountListener listener, void *context)
{
	std::lock_guard<std::mutex> lock(account_mutex);
	account.listener = listener;
	// A notification that has already copied the old pair may still call it after this returns, so
	// the old context has to outlive that call.
	account.listener_context = listener ? context : nullptr;
}

void account_set_busy_predicate(AccountBusyPredicate predicate)
{
	std::lock_guard<std::mutex> lock(account_mutex);
	account.busy = predicate;
}

// Passes on the caller's record as given and does not take notify_mutex, whereas notify_current
// reads the state afresh and queues behind other notifications.
void account_notify(const AccountInfo &info)
{
	AccountListener listener;
	void *context;
	{
		std::lock_guard<std::mutex> lock(account_mutex);
		listener = account.listener;
		context = account.listener_context;
	}
	if (listener)
		listener(info, context);
}

void account_clear_session()
{
	clear_login();
}

// A false result leaves the login untouched, and the caller deals with any other error in the
// response itself.
bool account_check_revoked(const ApiResponse &response)
{
	if (!account_auth_revoked(response))
		return false;
	blog(LOG_WARNING, "[account] auth revoked (http=%d code=%d), clearing session", response.http_status,
	     response.code);
	clear_login();
	return true;
}

// Looks for a fresh token twice, once without and once with refresh_mutex, so the common case
// never waits behind a refresh. The exchange holds refresh_mutex only, leaving snapshots and
// logout free to run meanwhile; that is why the session is checked again before the new tokens are
// stored.
bool account_valid_access_token(std::string &token)
{
	token.clear();
	{
		std::lock_guard<std::mutex> lock(account_mutex);
		if (account.state != 1)
			return false;
		if (!account.access_token.empty() && unix_now() + refresh_margin_seconds < account.expires_at) {
			token = account.access_token;
			return true;
		}
	}

	// Callers that find the token stale queue here; the first refreshes, the others find
	// its fresh token when they get the lock.
	std::lock_guard<std::mutex> refresh_lock(refresh_mutex);
	std::string refresh_token, old_token;
	int64_t old_expires_at;
	uint64_t serial;
	{
		std::lock_guard<std::mutex> lock(account_mutex);
		if (account.state != 1)
			return false;
		if (!account.access_token.empty() && unix_now() + refresh_margin_seconds < account.expires_at) {
			token = account.access_token;
			return true;
		}
		refresh_token = account.refresh_token;
		old_token = account.access_token;
		old_expires_at = account.expires_at;
		// Read under the same lock as the tokens, so that it names exactly the session they belong
		// to.
		serial = account.session_serial;
	}
	// Nothing is left to renew the session with, so it ends here and its file is deleted.
	if (refresh_token.empty()) {
		clear_login();
		secure_wipe(old_token);
		return false;
	}

	const ApiResponse response = post_refresh_token("/api/v1/auth/refresh", refresh_token);

	if (account_auth_revoked(response)) {
		blog(LOG_WARNING, "[account] refresh rejected (http=%d code=%d), clearing session",
		     response.http_status, response.code);
		secure_wipe(old_token);
		// The listener runs from here with refresh_mutex still held, so it must not ask for a
		// token on the same thread.
		clear_login();
		return false;
	}
	if (!api_succeeded(response)) {
		// No network or a server fault: the old token serves until it really expires.
		if (!old_token.empty() && unix_now() < old_expires_at) {
			token = std::move(old_token);
			return true;
		}
		secure_wipe(old_token);
		return false;
	}
	secure_wipe(old_token);

	// A reply without a usable access token changes nothing in the stored session; the call just
	// fails, and the next one tries again.
	kiv_data_t *data = api_json_object(response.data);
	if (!data)
		return false;
	std::string new_access = data_string(data, "access_token");
	std::string new_refresh = data_string(data, "refresh_token");
	long long expires_in = kiv_data_get_int(data, "expires_in");
	kiv_data_release(data);
	if (new_access.empty()) {
		secure_wipe(new_refresh);
		return false;
	}
	if (expires_in <= 0)
		expires_in = default_expires_in;

	AccountFile file;
	uint64_t generation;
	{
		std::lock_guard<std::mutex> lock(account_mutex);
		// During the exchange the user may have logged out or in again; these tokens belong to the
		// earlier session and must not replace the current ones.
		if (account.state != 1 || account.session_serial != serial) {
			secure_wipe(new_access);
			secure_wipe(new_refresh);
			return false;
		}
		account.access_token = new_access;
		// A reply without a refresh token keeps the old one in use.
		if (!new_refresh.empty())
			account.refresh_token = new_refresh;
		// Counted from the local clock, the same one the freshness checks use.
		account.expires_at = unix_now() + expires_in;
		// Raised and noted in one step under the lock, so persist can tell whether `file` is still
		// the newest snapshot.
		generation = ++account.file_generation;
		file = file_locked();
	}
	secure_wipe(new_refresh);
	// Called after account_mutex is released, because persist takes it again. The listener is not
	// told, since AccountInfo carries no tokens.
	persist_or_warn(file, generation);
	blog(LOG_INFO, "[account] access token refreshed (expires_in=%lld)", expires_in);
	token = std::move(new_access);
	return true;
}

// Uses no shared state, so it works the same whether or not anyone is logged in.
SmsCodeResult account_send_sms_code(const std::string &phone)
{
	SmsCodeResult result;
	kiv_data_t *body = kiv_data_create();
	kiv_data_set_string(body, "phone", phone.c_str());
	kiv_data_set_string(body, "scene", "login");
	const std::string body_text = json_text(body);
	kiv_data_release(body);

	const ApiResponse response = api_post(api_base_url(), "/api/v1/auth/sms-code", body_text);
	result.ok = api_succeeded(response);
	result.code = response.code;
	result.message = response.message;
	result.details = response.details;

	// For code 20002 the waiting time comes in `details`, not in `data`. It is passed on as
	// received, without the default used on success.
	if (!result.ok && response.code == 20002 && !response.details.empty()) {
		if (kiv_data_t *details = api_json_object(response.details)) {
			result.retry_after = (int)kiv_data_get_int(details, "retry_after");
			kiv_data_release(details);
		}
	}
	if (result.ok && !response.data.empty()) {
		if (kiv_data_t *data = api_json_object(response.data)) {
			result.expire_seconds = (int)kiv_data_get_int(data, "expire_seconds");
			result.retry_after = (int)kiv_data_get_int(data, "retry_after");
			kiv_data_release(data);
		}
		// A successful reply with no waiting time, or with 0, yields 120, so the caller always has
		// a positive value to count down from.
		if (result.retry_after < 1)
			result.retry_after = default_retry_after;
	}
	return result;
}

// An existing login stays in force until the new one has been checked in full; each failure path
// returns the unchanged state in result.account.
LoginResult account_login(const std::string &phone, const std::string &sms_code)
{
	LoginResult result;
	kiv_data_t *body = kiv_data_create();
	kiv_data_t *device = kiv_data_create();
	kiv_data_set_string(body, "phone", phone.c_str());
	kiv_data_set_string(body, "code", sms_code.c_str());
	kiv_data_set_string(device, "platform", "pc");
	kiv_data_set_string(device, "device_key", device_identity().c_str());
	kiv_data_set_string(device, "device_name", device_name().c_str());
	kiv_data_set_obj(body, "device", device);
	kiv_data_release(device);
	std::string body_text = json_text(body);
	kiv_data_release(body);

	const ApiResponse response = api_post(api_base_url(), "/api/v1/auth/login", body_text);
	// The text contains the SMS code.
	secure_wipe(body_text);
	result.code = response.code;
	result.message = response.message;
	result.details = response.details;
	if (!api_succeeded(response)) {
		result.ok = false;
		result.account = account_snapshot();
		return result;
	}

	kiv_data_t *data = api_json_object(response.data);
	if (!data) {
		result.code = -1;
		result.message = "登录响应数据格式异常";
		result.account = account_snapshot();
		return result;
	}
	AccountFile file;
	file.access_token = data_string(data, "access_token");
	file.refresh_token = data_string(data, "refresh_token");
	long long expires_in = kiv_data_get_int(data, "expires_in");
	if (expires_in < 1)
		expires_in = default_expires_in;
	file.expires_at = unix_now() + expires_in;
	if (kiv_data_t *user = kiv_data_get_obj(data, "user")) {
		file.id = kiv_data_get_int(user, "id");
		file.tamo_user_id = data_string(user, "tamo_user_id");
		file.phone_masked = data_string(user, "phone_masked");
		file.status = data_string(user, "status");
		file.registered_at = data_string(user, "registered_at");
		file.last_login_at = data_string(user, "last_login_at");
		kiv_data_release(user);
	}
	kiv_data_release(data);

	// account_parse_json demands the refresh token and masked phone as well, so a login accepted
	// without them would be thrown away at the next start.
	if (file.access_token.empty() || file.refresh_token.empty() || file.phone_masked.empty()) {
		wipe_file(file);
		result.code = -1;
		result.message = "登录响应缺少必要凭据";
		result.account = account_snapshot();
		return result;
	}

	uint64_t generation;
	{
		std::lock_guard<std::mutex> lock(account_mutex);
		// Reset and takeover share one lock, so no reader sees a logged-out gap. The reset also
		// raises the serial, which shuts out a refresh still running for the previous login.
		reset_locked();
		take_session_locked(file);
		// Must be read after the reset, which raises it; an earlier value would make persist skip
		// the save.
		generation = account.file_generation;
		// Captured here so that the result describes this login even if another thread changes the
		// state before the return.
		result.account = info_locked();
	}
	persist_or_warn(file, generation);
	blog(LOG_INFO, "[account] login ok: phone=%s", result.account.phone_masked.c_str());
	notify_current();
	result.ok = true;
	result.code = 0;
	return result;
}

bool account_fetch_me()
{
	std::string token;
	uint64_t serial;
	{
		std::lock_guard<std::mutex> lock(account_mutex);
		// Noted before the token is fetched. If another login starts in between, the serials
		// differ and the answer is dropped, at worst needlessly, but never stored under the wrong
		// user.
		serial = account.session_serial;
	}
	if (!account_valid_access_token(token))
		return false;

	const ApiResponse response = api_get(api_base_url(), "/api/v1/me", {{"Authorization", "Bearer " + token}});
	secure_wipe(token);
	if (account_auth_revoked(response)) {
		blog(LOG_WARNING, "[account] GET /api/v1/me revoked (http=%d code=%d), clearing session",
		     response.http_status, response.code);
		clear_login();
		return false;
	}
	if (!api_succeeded(response) || response.data.empty())
		return false;
	kiv_data_t *data = api_json_object(response.data);
	if (!data)
		return false;

	AccountFile file;
	uint64_t generation;
	bool updated = false;
	{
		std::lock_guard<std::mutex> lock(account_mutex);
		// A refresh inside account_valid_access_token keeps the session; a new login does not.
		if (account.state == 1 && account.session_serial == serial) {
			// Tested for presence, because a missing number would otherwise read as 0 and replace
			// the known id.
			if (data_has(data, "id"))
				account.user.id = kiv_data_get_int(data, "id");
			// An empty or missing text keeps the stored value, so a partial reply cannot blank the
			// record.
			auto take = [data](const char *name, std::string &field) {
				std::string value = data_string(data, name);
				if (!value.empty())
					field = std::move(value);
			};
			take("tamo_user_id", account.user.tamo_user_id);
			take("phone_masked", account.user.phone_masked);
			take("status", account.user.status);
			take("registered_at", account.user.registered_at);
			take("last_login_at", account.user.last_login_at);
			generation = ++account.file_generation;
			file = file_locked();
			updated = true;
		}
	}
	// Released only after the block above, whose lambda still reads from it.
	kiv_data_release(data);
	// The answer was for a session that has ended, so nothing is saved or announced.
	if (!updated)
		return false;
	persist_or_warn(file, generation);
	notify_current();
	return true;
}

LogoutResult account_logout()
{
	LogoutResult result;
	// A refusal is decided locally, before any request, and leaves both the session and its file
	// in place.
	if (!account_can_logout()) {
		result.ok = false;
		result.code = 40004;
		result.message = "直播中请先下播再退出登录";
		result.account = account_snapshot();
		return result;
	}

	std::string refresh_token;
	{
		std::lock_guard<std::mutex> lock(account_mutex);
		// A copy, since post_refresh_token wipes the string it is given. When logged out it stays
		// empty and the request is skipped.
		if (account.state == 1)
			refresh_token = account.refresh_token;
	}
	if (!refresh_token.empty()) {
		const ApiResponse response = post_refresh_token("/api/v1/auth/logout", refresh_token);
		if (!api_succeeded(response))
			blog(LOG_WARNING, "[account] server logout failed (code=%d http=%d), clearing local session anyway",
			     response.code, response.http_status);
	}

	// Runs whatever the service answered, so a user without a network can still log out.
	clear_login();
	blog(LOG_INFO, "[account] logged out");
	result.ok = true;
	result.code = 0;
	result.account = account_snapshot();
	return result;
}

// Every key is written even when logged out, with userId 0 and empty texts, so the reader need not
// test for missing ones. The state text follows logged_in, not the numeric state.
kiv_data_t *account_info_to_json(const AccountInfo &info)
{
	kiv_data_t *data = kiv_data_create();
	kiv_data_set_bool(data, "loggedIn", info.logged_in);
	kiv_data_set_string(data, "state", info.logged_in ? "logged_in" : "logged_out");
	kiv_data_set_int(data, "userId", info.user_id);
	kiv_data_set_string(data, "phoneMasked", info.phone_masked.c_str());
	kiv_data_set_string(data, "status", info.status.c_str());
	kiv_data_set_string(data, "registeredAt", info.registered_at.c_str());
	kiv_data_set_string(data, "lastLoginAt", info.last_login_at.c_str());
	kiv_data_set_bool(data, "canLogout", info.can_logout);
	return data;
}

void account_status_text(char *buffer, size_t size)
{
	if (!buffer || size == 0)
		return;
	const AccountInfo info = account_snapshot();
	const std::string device = device_identity();
	std::string line;
	if (info.logged_in)
		line = "已登录 phone=" + info.phone_masked + " status=" + info.status + " (device=" + device + ")";
	else
		line = "未登录 (device=" + device + ")";

	// One byte is reserved for the terminator. With size 6 the cut starts at 5, inside the second
	// three-byte character of the logged-in line; the loop steps back to 3 and keeps just the
	// first character.
	size_t len = line.size() < size - 1 ? line.size() : size - 1;
	// Never end the line inside a multi-byte character.
	if (len < line.size())
		while (len > 0 && ((unsigned char)line[len] & 0xC0) == 0x80)
			len--;
	memcpy(buffer, line.data(), len);
	buffer[len] = '\0';
}
