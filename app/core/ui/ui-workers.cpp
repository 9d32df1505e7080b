// The background workers of the window mode and the replies they post.
#include "ui-workers.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <utility>

#include "account-session.h"
#include "api-client.h"
#include "diagnostics.h"
#include "engine-host.h"
#include "ui.h"
#include "vcam-registration.h"
#include "wordsync-industries.h"
#include "wordsync-model.h"
#include "wordsync-run.h"
#include "foundation/base.h"
#include "objects/kiv-data.h"

namespace {

// Starts a detached worker; a thread that cannot be started is logged and the job runs
// not at all (the caller posts what the page must still learn).
template <typename Job>
bool start_detached(const char *name, Job &&job)
{
	try {
		std::thread(std::forward<Job>(job)).detach();
		return true;
	} catch (const std::system_error &error) {
		blog(LOG_ERROR, "[ui] cannot start the %s worker: %s", name, error.what());
		return false;
	}
}

void post_and_release(kiv_data_t *reply)
{
	ui_post_data_async(reply);
	kiv_data_release(reply);
}

kiv_data_t *result_reply(const char *type, bool ok, int code, const std::string &message)
{
	kiv_data_t *reply = kiv_data_create();
	kiv_data_set_string(reply, "type", type);
	kiv_data_set_bool(reply, "ok", ok);
	kiv_data_set_int(reply, "code", code);
	kiv_data_set_string(reply, "message", message.c_str());
	return reply;
}

void set_account(kiv_data_t *reply, const AccountInfo &account)
{
	kiv_data_t *object = account_info_to_json(account);
	kiv_data_set_obj(reply, "account", object);
	kiv_data_release(object);
}

void post_sms_code_result(const SmsCodeResult &result)
{
	kiv_data_t *reply = result_reply("smsCodeResult", result.ok, result.code, result.message);
	kiv_data_set_int(reply, "expireSeconds", result.expire_seconds);
	kiv_data_set_int(reply, "retryAfter", result.retry_after);
	ui_add_details(reply, result.details);
	post_and_release(reply);
}

void post_login_result(const LoginResult &result)
{
	kiv_data_t *reply = result_reply("loginResult", result.ok, result.code, result.message);
	ui_add_details(reply, result.details);
	set_account(reply, result.account);
	post_and_release(reply);
}

void post_logout_result(const LogoutResult &result)
{
	kiv_data_t *reply = result_reply("logoutResult", result.ok, result.code, result.message);
	set_account(reply, result.account);
	post_and_release(reply);
}

} // namespace

void ui_add_details(kiv_data_t *reply, const std::string &details)
{
	if (details.empty())
		return;
	if (kiv_data_t *object = api_json_object(details)) {
		kiv_data_set_obj(reply, "details", object);
		kiv_data_release(object);
	}
}

void ui_on_account_changed(const AccountInfo &info, void *)
{
	kiv_data_t *push = kiv_data_create();
	kiv_data_set_string(push, "type", "accountChanged");
	set_account(push, info);
	post_and_release(push);
	wordsync_on_account_changed(info.logged_in);
}

void ui_on_wordsync_push(kiv_data_t *data, void *)
{
	ui_post_data_async(data);
}

void ui_start_startup_worker()
{
	start_detached("start-up", [] {
		account_fetch_me();
		if (account_snapshot().logged_in) {
			wordsync_refresh_industries_async();
			request_sync("startup", true);
		}
	});
}

std::thread ui_start_warmup_worker()
{
	try {
		return std::thread([] { engine_start(); });
	} catch (const std::system_error &error) {
		blog(LOG_ERROR, "[ui] cannot start the engine warm-up worker: %s", error.what());
		return std::thread();
	}
}

void ui_start_select_industries_worker(std::vector<std::string> codes)
{
	start_detached("industry selection", [codes = std::move(codes)] { select_industries(codes); });
}

// Each repair opens an elevation prompt and re-registers the modules: a request while one
// runs starts nothing, and the running one's "vcamRepaired" answers it.
void ui_start_vcam_repair_worker()
{
	static std::atomic<bool> repairing{false};
	if (repairing.exchange(true)) {
		blog(LOG_INFO, "[ui] vcam repair already running; request ignored");
		return;
	}
	const bool started = start_detached("repair", [] {
		const int result = vcam_repair();
		repairing = false;
		if (HWND hwnd = ui_state().hwnd.load())
			PostMessageW(hwnd, WM_APP_VCAM_REPAIRED, (WPARAM)result, 0);
	});
	if (!started)
		repairing = false;
}

// The package waits up to half a minute for the archiver. Builds run one after the other:
// two in the same second would share their staging folder and archive.
void ui_start_diagnostics_worker()
{
	static std::mutex building;
	const auto post_diagnosed = [](const std::string &path) {
		kiv_data_t *reply = kiv_data_create();
		kiv_data_set_string(reply, "type", "diagnosed");
		kiv_data_set_bool(reply, "ok", !path.empty());
		kiv_data_set_string(reply, "path", path.c_str());
		post_and_release(reply);
	};
	if (!start_detached("diagnostics", [post_diagnosed] {
		    std::lock_guard<std::mutex> one_at_a_time(building);
		    post_diagnosed(diagnostics_build());
	    }))
		post_diagnosed(std::string());
}

// The account workers' replies are awaited by the page: without a thread it still learns
// that the request failed.
void ui_start_sms_code_worker(std::string phone)
{
	if (!start_detached("SMS code", [phone = std::move(phone)] { post_sms_code_result(account_send_sms_code(phone)); }))
		post_sms_code_result(SmsCodeResult{});
}

void ui_start_login_worker(std::string phone, std::string code)
{
	const bool started = start_detached("login", [phone = std::move(phone), code = std::move(code)] {
		const LoginResult result = account_login(phone, code);
		post_login_result(result);
		if (result.ok) {
			wordsync_refresh_industries_async();
			request_sync("login", true);
		}
	});
	if (!started) {
		LoginResult failed;
		failed.account = account_snapshot();
		post_login_result(failed);
	}
}

void ui_start_logout_worker()
{
	if (!start_detached("logout", [] { post_logout_result(account_logout()); })) {
		LogoutResult failed;
		failed.account = account_snapshot();
		post_logout_result(failed);
	}
}
