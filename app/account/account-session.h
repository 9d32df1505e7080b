#pragma once
// The process-wide login: SMS code, login, token refresh, user record, logout and the
// saved session. Operations return result records and never throw; none of them holds
// the account mutex across an HTTP exchange or a listener call.

#include <cstdint>
#include <string>

#include "api-client.h"

struct kiv_data;

struct AccountInfo {
	int state = 0; // 0 logged out, 1 logged in
	bool logged_in = false;
	int64_t user_id = 0; // user record, only when logged in
	std::string tamo_user_id;
	std::string phone_masked;
	std::string status;
	std::string registered_at;
	std::string last_login_at;
	bool can_logout = true;
};

struct SmsCodeResult {
	bool ok = false;
	int code = -1;
	std::string message;
	int expire_seconds = 0;
	int retry_after = 0; // seconds
	std::string details; // JSON text, may be empty
};

struct LoginResult {
	bool ok = false;
	int code = -1;
	std::string message;
	std::string details; // JSON text, may be empty
	AccountInfo account;
};

struct LogoutResult {
	bool ok = false;
	int code = -1;
	std::string message;
	AccountInfo account;
};

using AccountListener = void (*)(const AccountInfo &info, void *context);
using AccountBusyPredicate = bool (*)();

// Start-up load of account.bin: logged in with its tokens, or logged out.
void account_restore();
AccountInfo account_snapshot();
bool account_can_logout();
void account_set_listener(AccountListener listener, void *context);
void account_set_busy_predicate(AccountBusyPredicate predicate);

// A token valid for more than 5 minutes, refreshing it first when needed; concurrent
// callers share one refresh. False (token empty) when none can be had.
bool account_valid_access_token(std::string &token);

SmsCodeResult account_send_sms_code(const std::string &phone);
LoginResult account_login(const std::string &phone, const std::string &sms_code);
bool account_fetch_me();
LogoutResult account_logout();

// After a bearer request: when the service revoked the login, clears it and returns true.
bool account_check_revoked(const ApiResponse &response);
void account_clear_session();
void account_notify(const AccountInfo &info);

// New data object for the page (caller releases it).
struct kiv_data *account_info_to_json(const AccountInfo &info);
// The diagnostics report's account line, cut to the buffer; nothing for null or size 0.
void account_status_text(char *buffer, size_t size);
