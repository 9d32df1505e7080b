#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account-file.h"
#include "account-session.h"
#include "app-paths.h"
#include "fake-service.h"
#include "test-support.h"
#include "objects/kiv-data.h"

namespace {

// Every captured line, for failure messages.
std::string all_lines(const test_support::LogCapture &log)
{
	std::string text;
	for (const auto &line : log.lines)
		text += line.second + "\n";
	return text;
}

// Whether any line at any level contains the text.
bool logged(const test_support::LogCapture &log, const std::string &text)
{
	for (const auto &line : log.lines)
		if (line.second.find(text) != std::string::npos)
			return true;
	return false;
}

std::mutex heard_mutex;
std::vector<AccountInfo> heard;

void record_listener(const AccountInfo &info, void *context)
{
	EXPECT_EQ(context, &heard);
	// Called outside the account mutex: reading the account here must not deadlock.
	(void)account_snapshot();
	std::lock_guard<std::mutex> lock(heard_mutex);
	heard.push_back(info);
}

std::atomic<bool> pipeline_busy{false};
bool busy_predicate()
{
	return pipeline_busy;
}

int64_t now()
{
	return (int64_t)time(nullptr);
}

const char *login_data = R"({"access_token":"acc-LOGIN-1","refresh_token":"ref-LOGIN-1","expires_in":3600,)"
			 R"("user":{"id":77,"tamo_user_id":"tu-77","phone_masked":"138****0001","status":"active",)"
			 R"("registered_at":"2026-01-01T00:00:00Z","last_login_at":"2026-03-01T00:00:00Z"}})";

FakeReply ok_reply(const std::string &data_json = "")
{
	return FakeReply{200, envelope(0, "ok", data_json)};
}

FakeReply error_reply(int status, int code, const std::string &details = "")
{
	return FakeReply{status, envelope(code, "refused", "", details)};
}

class AccountSessionTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		set_api_base_url(service.base_url());
		delete_file(account_file_path());
		account_restore();
		pipeline_busy = false;
		account_set_busy_predicate(nullptr);
		account_set_listener(record_listener, &heard);
		std::lock_guard<std::mutex> lock(heard_mutex);
		heard.clear();
	}
	void TearDown() override
	{
		account_set_listener(nullptr, nullptr);
		account_set_busy_predicate(nullptr);
		service.stop();
		delete_file(account_file_path());
	}

	// Starts as if the program found this session in account.bin.
	void restore_session(int64_t expires_at, const std::string &access = "acc-OLD-1",
			     const std::string &refresh = "ref-OLD-1")
	{
		AccountFile file;
		file.access_token = access;
		file.refresh_token = refresh;
		file.expires_at = expires_at;
		file.id = 5;
		file.phone_masked = "137****5555";
		file.status = "active";
		ASSERT_TRUE(account_file_save(account_file_path(), file));
		account_restore();
		ASSERT_TRUE(account_snapshot().logged_in);
	}

	void serve_refresh(const std::string &access, int delay_ms = 0)
	{
		service.on("POST", "/api/v1/auth/refresh", [access, delay_ms](const FakeRequest &) {
			FakeReply reply = ok_reply(R"({"access_token":")" + access +
						   R"(","refresh_token":"ref-NEW-1","expires_in":3600})");
			reply.delay_ms = delay_ms;
			return reply;
		});
	}

	std::vector<AccountInfo> heard_copy()
	{
		std::lock_guard<std::mutex> lock(heard_mutex);
		return heard;
	}

	bool file_exists()
	{
		std::vector<uint8_t> bytes;
		return account_file_read(account_file_path(), bytes) != ACCOUNT_FILE_MISSING;
	}

	FakeService service;
};

TEST_F(AccountSessionTest, SmsLoginUserRecordAndRestart_LoopbackService)
{
	service.on("POST", "/api/v1/auth/sms-code",
		   [](const FakeRequest &) { return ok_reply(R"({"expire_seconds":300,"retry_after":60})"); });
	service.on("POST", "/api/v1/auth/login", [](const FakeRequest &) { return ok_reply(login_data); });
	service.on("GET", "/api/v1/me", [](const FakeRequest &) {
		return ok_reply(R"({"id":77,"phone_masked":"138****0001","status":"vip","last_login_at":"2026-04-01"})");
	});
	test_support::LogCapture log;

	const SmsCodeResult sms = account_send_sms_code("13800000001");
	EXPECT_TRUE(sms.ok);
	EXPECT_EQ(sms.code, 0);
	EXPECT_EQ(sms.expire_seconds, 300);
	EXPECT_EQ(sms.retry_after, 60);

	const LoginResult login = account_login("13800000001", "246810");
	ASSERT_TRUE(login.ok) << login.message;
	EXPECT_EQ(login.code, 0);
	EXPECT_TRUE(login.account.logged_in);
	EXPECT_EQ(login.account.state, 1);
	EXPECT_EQ(login.account.user_id, 77);
	EXPECT_EQ(login.account.phone_masked, "138****0001");
	ASSERT_EQ(heard_copy().size(), 1u);
	EXPECT_TRUE(heard_copy()[0].logged_in);
	EXPECT_TRUE(log.contains(LOG_INFO, "[account] login ok: phone=138****0001"));

	const auto requests = service.requests();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[0].body, R"({"phone":"13800000001","scene":"login"})");
	kiv_data_t *body = kiv_data_create_from_json(requests[1].body.c_str());
	ASSERT_NE(body, nullptr);
	EXPECT_STREQ(kiv_data_get_string(body, "phone"), "13800000001");
	EXPECT_STREQ(kiv_data_get_string(body, "code"), "246810");
	kiv_data_t *device = kiv_data_get_obj(body, "device");
	EXPECT_STREQ(kiv_data_get_string(device, "platform"), "pc");
	EXPECT_EQ(strlen(kiv_data_get_string(device, "device_key")), 64u);
	EXPECT_STRNE(kiv_data_get_string(device, "device_name"), "");
	kiv_data_release(device);
	kiv_data_release(body);

	std::vector<uint8_t> raw;
	ASSERT_EQ(account_file_read(account_file_path(), raw), ACCOUNT_FILE_READ_OK);
	for (const std::string secret : {"acc-LOGIN-1", "ref-LOGIN-1"})
		EXPECT_EQ(std::search(raw.begin(), raw.end(), secret.begin(), secret.end()), raw.end()) << secret;
	ASSERT_TRUE(account_fetch_me());
	EXPECT_EQ(service.requests().back().headers.at("authorization"), "Bearer acc-LOGIN-1");
	EXPECT_EQ(account_snapshot().status, "vip");
	EXPECT_EQ(account_snapshot().tamo_user_id, "tu-77");
	EXPECT_EQ(heard_copy().size(), 2u);

	// A restart finds the session, user-record update included, without asking the service.
	account_restore();
	const AccountInfo restored = account_snapshot();
	EXPECT_TRUE(restored.logged_in);
	EXPECT_EQ(restored.status, "vip");
	EXPECT_EQ(restored.last_login_at, "2026-04-01");
	EXPECT_TRUE(log.contains(LOG_INFO, "[account] restored session: phone=138****0001 status=vip"));
	std::string token;
	EXPECT_TRUE(account_valid_access_token(token));
	EXPECT_EQ(token, "acc-LOGIN-1");
	EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 0u);

	for (const char *secret : {"acc-LOGIN-1", "ref-LOGIN-1", "246810"})
		EXPECT_FALSE(logged(log, secret)) << secret << "\n" << all_lines(log);
}

TEST_F(AccountSessionTest, RefreshOnlyWithinFiveMinutesOfExpiry_LoopbackService)
{
	serve_refresh("acc-NEW-1");
	std::string token;

	restore_session(now() + 303);
	EXPECT_TRUE(account_valid_access_token(token));
	EXPECT_EQ(token, "acc-OLD-1");
	EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 0u);

	restore_session(now() + 299);
	test_support::LogCapture log;
	EXPECT_TRUE(account_valid_access_token(token));
	EXPECT_EQ(token, "acc-NEW-1");
	EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);
	EXPECT_EQ(service.requests().back().body, R"({"refresh_token":"ref-OLD-1"})");
	EXPECT_TRUE(log.contains(LOG_INFO, "[account] access token refreshed (expires_in=3600)"));
	EXPECT_FALSE(logged(log, "acc-NEW-1"));
	EXPECT_FALSE(logged(log, "ref-NEW-1"));
	EXPECT_FALSE(logged(log, "ref-OLD-1"));
	EXPECT_TRUE(heard_copy().empty());

	// The refreshed tokens were saved.
	account_restore();
	EXPECT_TRUE(account_valid_access_token(token));
	EXPECT_EQ(token, "acc-NEW-1");
	EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);
	AccountFile saved;
	ASSERT_TRUE(account_file_load(account_file_path(), saved));
	EXPECT_EQ(saved.refresh_token, "ref-NEW-1");
}

TEST_F(AccountSessionTest, ConcurrentCallersShareOneRefresh_LoopbackService)
{
	serve_refresh("acc-SHARED-1", 500);
	restore_session(now() - 10);

	std::vector<std::thread> threads;
	std::vector<std::string> tokens(8);
	std::vector<int> results(8, -1);
	for (int i = 0; i < 8; i++)
		threads.emplace_back([&, i] { results[i] = account_valid_access_token(tokens[i]) ? 1 : 0; });
	for (auto &t : threads)
		t.join();
	for (int i = 0; i < 8; i++) {
		EXPECT_EQ(results[i], 1);
		EXPECT_EQ(tokens[i], "acc-SHARED-1");
	}
	EXPECT_EQ(service.count("POST", "/api/v1/auth/refresh"), 1u);
}

TEST_F(AccountSessionTest, RefreshWithoutNetworkFallsBackToTheOldToken)
{
	set_api_base_url("http://127.0.0.1:" + std::to_string(closed_loopback_port()));
	std::string token;

	restore_session(now() + 100);
	EXPECT_TRUE(account_valid_access_token(token));
	EXPECT_EQ(token, "acc-OLD-1");

	restore_session(now() - 1);
	EXPECT_FALSE(account_valid_access_token(token));
	EXPECT_TRUE(token.empty());
	EXPECT_TRUE(account_snapshot().logged_in);
	EXPECT_TRUE(file_exists());
	EXPECT_TRUE(heard_copy().empty());
}

TEST_F(AccountSessionTest, ServerErrorsDuringRefreshKeepTheLogin_LoopbackService)
{
	const FakeReply replies[] = {FakeReply{500, "oops"}, FakeReply{200, "{not json"},
				     ok_reply(R"({"refresh_token":"x"})")};
	for (const FakeReply &reply : replies) {
		service.on("POST", "/api/v1/auth/refresh", [reply](const FakeRequest &) { return reply; });
		restore_session(now() + 100);
		std::string token;
		const bool got = account_valid_access_token(token);
		// Without new credentials the old token serves, except after a "successful" reply
		// that carried none.
		EXPECT_EQ(got, !token.empty());
		EXPECT_TRUE(account_snapshot().logged_in);
	}
}

TEST_F(AccountSessionTest, RefreshRejectedEndsTheSession_LoopbackService)
{
	service.on("POST", "/api/v1/auth/refresh", [](const FakeRequest &) { return error_reply(401, 10002); });
	restore_session(now() + 10);
	test_support::LogCapture log;
	std::string token;
	EXPECT_FALSE(account_valid_access_token(token));
	EXPECT_TRUE(log.contains(LOG_WARNING, "[account] refresh rejected (http=401 code=10002), clearing session")) << all_lines(log);
	EXPECT_FALSE(account_snapshot().logged_in);
	EXPECT_FALSE(file_exists());
	const auto told = heard_copy();
	ASSERT_EQ(told.size(), 1u);
	EXPECT_FALSE(told[0].logged_in);
	EXPECT_EQ(told[0].state, 0);
	EXPECT_TRUE(told[0].phone_masked.empty());
}

TEST_F(AccountSessionTest, RevocationCodesEndTheSession_LoopbackService)
{
	struct Case {
		int status, code;
	} cases[] = {{401, -1}, {200, 10002}, {403, 20003}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.code));
		service.on("GET", "/api/v1/me", [c](const FakeRequest &) {
			return c.code == -1 ? FakeReply{c.status, "{}"} : error_reply(c.status, c.code);
		});
		restore_session(now() + 3600);
		{
			std::lock_guard<std::mutex> lock(heard_mutex);
			heard.clear();
		}
		test_support::LogCapture log;
		EXPECT_FALSE(account_fetch_me());
		EXPECT_TRUE(log.contains(LOG_WARNING, "[account] GET /api/v1/me revoked (http=" + std::to_string(c.status)))
			<< all_lines(log);
		EXPECT_FALSE(account_snapshot().logged_in);
		EXPECT_FALSE(file_exists());
		ASSERT_EQ(heard_copy().size(), 1u);
		EXPECT_FALSE(heard_copy()[0].logged_in);
	}
}

TEST_F(AccountSessionTest, CheckRevokedIsWhatWordSyncUses)
{
	restore_session(now() + 3600);
	ApiResponse fine;
	fine.ok = true;
	fine.http_status = 500;
	EXPECT_FALSE(account_check_revoked(fine));
	EXPECT_TRUE(account_snapshot().logged_in);

	ApiResponse revoked;
	revoked.ok = true;
	revoked.http_status = 200;
	revoked.code = 20003;
	test_support::LogCapture log;
	EXPECT_TRUE(account_check_revoked(revoked));
	EXPECT_TRUE(log.contains(LOG_WARNING, "[account] auth revoked (http=200 code=20003), clearing session"));
	EXPECT_FALSE(account_snapshot().logged_in);
	EXPECT_FALSE(file_exists());
}

TEST_F(AccountSessionTest, FetchMeKeepsFieldsTheServiceLeavesEmpty_LoopbackService)
{
	service.on("GET", "/api/v1/me",
		   [](const FakeRequest &) { return ok_reply(R"({"status":"","phone_masked":"137****9999"})"); });
	restore_session(now() + 3600);
	EXPECT_TRUE(account_fetch_me());
	EXPECT_EQ(account_snapshot().status, "active");
	EXPECT_EQ(account_snapshot().phone_masked, "137****9999");
	EXPECT_EQ(account_snapshot().user_id, 5);
}

TEST_F(AccountSessionTest, FetchMeFailuresKeepTheLogin_LoopbackService)
{
	const FakeReply replies[] = {FakeReply{500, "oops"}, ok_reply(), FakeReply{200, "garbage"}};
	for (const FakeReply &reply : replies) {
		service.on("GET", "/api/v1/me", [reply](const FakeRequest &) { return reply; });
		restore_session(now() + 3600);
		EXPECT_FALSE(account_fetch_me());
		EXPECT_TRUE(account_snapshot().logged_in);
	}
	account_logout();
	EXPECT_FALSE(account_fetch_me());
}

TEST_F(AccountSessionTest, LogoutIsRefusedWhileLive_LoopbackService)
{
	service.on("POST", "/api/v1/auth/logout", [](const FakeRequest &) { return ok_reply(); });
	restore_session(now() + 3600);
	account_set_busy_predicate(busy_predicate);
	pipeline_busy = true;

	EXPECT_FALSE(account_can_logout());
	EXPECT_FALSE(account_snapshot().can_logout);
	const LogoutResult refused = account_logout();
	EXPECT_FALSE(refused.ok);
	EXPECT_EQ(refused.code, 40004);
	EXPECT_EQ(refused.message, "直播中请先下播再退出登录");
	EXPECT_TRUE(refused.account.logged_in);
	EXPECT_TRUE(service.requests().empty());

	pipeline_busy = false;
	test_support::LogCapture log;
	const LogoutResult done = account_logout();
	EXPECT_TRUE(done.ok);
	EXPECT_EQ(done.code, 0);
	EXPECT_FALSE(done.account.logged_in);
	EXPECT_TRUE(log.contains(LOG_INFO, "[account] logged out"));
	ASSERT_EQ(service.count("POST", "/api/v1/auth/logout"), 1u);
	EXPECT_EQ(service.requests().back().body, R"({"refresh_token":"ref-OLD-1"})");
	EXPECT_FALSE(file_exists());
	ASSERT_EQ(heard_copy().size(), 1u);
	EXPECT_FALSE(heard_copy()[0].logged_in);
}

TEST_F(AccountSessionTest, LogoutWithoutNetworkStillEndsTheLocalSession)
{
	set_api_base_url("http://127.0.0.1:" + std::to_string(closed_loopback_port()));
	restore_session(now() + 3600);
	test_support::LogCapture log;
	const LogoutResult done = account_logout();
	EXPECT_TRUE(done.ok);
	EXPECT_FALSE(account_snapshot().logged_in);
	EXPECT_FALSE(file_exists());
	EXPECT_TRUE(log.contains(LOG_WARNING, "[account] server logout failed (code=-1 http=0), clearing local session anyway"));
	EXPECT_FALSE(logged(log, "ref-OLD-1"));
}

TEST_F(AccountSessionTest, LoginFailuresLeaveTheSessionAlone_LoopbackService)
{
	struct Case {
		const char *name;
		FakeReply reply;
		int code;
		const char *message;
	} cases[] = {
		{"refused", error_reply(403, 40003, R"({"limit":2})"), 40003, "refused"},
		{"server error", FakeReply{500, "Internal"}, -1, "服务响应异常（HTTP 500）"},
		{"malformed", FakeReply{200, "{\"code\":0,"}, -1, "服务响应异常（HTTP 200）"},
		{"no data", ok_reply(), -1, "登录响应数据格式异常"},
		{"no refresh token",
		 ok_reply(R"({"access_token":"a","expires_in":10,"user":{"phone_masked":"1**2"}})"), -1,
		 "登录响应缺少必要凭据"},
		{"no masked phone", ok_reply(R"({"access_token":"a","refresh_token":"r","user":{}})"), -1,
		 "登录响应缺少必要凭据"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		service.on("POST", "/api/v1/auth/login", [c](const FakeRequest &) { return c.reply; });
		delete_file(account_file_path());
		account_restore();
		const LoginResult r = account_login("13800000001", "111111");
		EXPECT_FALSE(r.ok);
		EXPECT_EQ(r.code, c.code);
		EXPECT_EQ(r.message, c.message);
		EXPECT_FALSE(r.account.logged_in);
		EXPECT_FALSE(file_exists());
		if (c.code == 40003) {
			EXPECT_EQ(r.details, R"({"limit":2})");
		}
	}
	EXPECT_TRUE(heard_copy().empty());

	// A failed attempt while logged in keeps the current login.
	restore_session(now() + 3600);
	const LoginResult again = account_login("13800000001", "111111");
	EXPECT_FALSE(again.ok);
	EXPECT_TRUE(again.account.logged_in);
	EXPECT_TRUE(file_exists());
}

TEST_F(AccountSessionTest, LoginTransportFailures)
{
	set_api_base_url("http://127.0.0.1:" + std::to_string(closed_loopback_port()));
	const LoginResult r = account_login("13800000001", "111111");
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.code, -1);
	EXPECT_EQ(r.message, "网络连接失败，请检查网络后重试");
	const SmsCodeResult sms = account_send_sms_code("13800000001");
	EXPECT_FALSE(sms.ok);
	EXPECT_EQ(sms.code, -1);
	EXPECT_EQ(sms.message, "网络连接失败，请检查网络后重试");
}

TEST_F(AccountSessionTest, LoginWithoutExpiryGetsTwoHours_LoopbackService)
{
	service.on("POST", "/api/v1/auth/login", [](const FakeRequest &) {
		return ok_reply(R"({"access_token":"a","refresh_token":"r","expires_in":0,"user":{"phone_masked":"1**2"}})");
	});
	const int64_t before = now();
	ASSERT_TRUE(account_login("1", "2").ok);
	AccountFile saved;
	ASSERT_TRUE(account_file_load(account_file_path(), saved));
	EXPECT_GE(saved.expires_at, before + 7200);
	EXPECT_LE(saved.expires_at, now() + 7200);
}

TEST_F(AccountSessionTest, SmsCodeResults_LoopbackService)
{
	struct Case {
		const char *name;
		FakeReply reply;
		bool ok;
		int code, expire_seconds, retry_after;
	} cases[] = {
		{"rate limited", error_reply(429, 20002, R"({"retry_after":45})"), false, 20002, 0, 45},
		{"rate limited, no details", error_reply(429, 20002), false, 20002, 0, 0},
		{"sent", ok_reply(R"({"expire_seconds":300,"retry_after":30})"), true, 0, 300, 30},
		{"sent, no retry", ok_reply(R"({"expire_seconds":300})"), true, 0, 300, 120},
		{"sent, no data", ok_reply(), true, 0, 0, 0},
		{"bad phone", error_reply(400, 20001), false, 20001, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		service.on("POST", "/api/v1/auth/sms-code", [c](const FakeRequest &) { return c.reply; });
		const SmsCodeResult r = account_send_sms_code("13800000001");
		EXPECT_EQ(r.ok, c.ok);
		EXPECT_EQ(r.code, c.code);
		EXPECT_EQ(r.expire_seconds, c.expire_seconds);
		EXPECT_EQ(r.retry_after, c.retry_after);
	}
}

// Whatever is wrong with account.bin, the start is logged out and the next login writes a
// good file again.
TEST_F(AccountSessionTest, BrokenAccountFileMeansLoggedOutThenReplaced_LoopbackService)
{
	service.on("POST", "/api/v1/auth/login", [](const FakeRequest &) { return ok_reply(login_data); });
	std::vector<uint8_t> good;
	AccountFile file;
	file.refresh_token = "r";
	file.phone_masked = "1**2";
	ASSERT_TRUE(account_protect(account_to_json(file), good));
	const std::vector<std::vector<uint8_t>> broken = {
		{},
		{'B', 'A', 'D', '_', 'D', 'A', 'T', 'A', 0x00, 0xFF},
		std::vector<uint8_t>(good.begin(), good.begin() + good.size() - 7),
	};
	for (const auto &bytes : broken) {
		ASSERT_TRUE(account_file_write_atomic(account_file_path(), bytes));
		test_support::LogCapture log;
		account_restore();
		EXPECT_FALSE(account_snapshot().logged_in);
		EXPECT_TRUE(log.contains(LOG_INFO, "[account] state: logged_out"));
		EXPECT_FALSE(file_exists());

		ASSERT_TRUE(account_login("13800000001", "246810").ok);
		account_restore();
		EXPECT_TRUE(account_snapshot().logged_in);
		EXPECT_EQ(account_snapshot().phone_masked, "138****0001");
	}
}

// A refresh that was under way when the streamer logged out and in again must not put the
// old session's token into the new one.
TEST_F(AccountSessionTest, LateRefreshNeverLandsInANewerSession_LoopbackService)
{
	serve_refresh("acc-STALE-1", 1000);
	service.on("POST", "/api/v1/auth/logout", [](const FakeRequest &) { return ok_reply(); });
	service.on("POST", "/api/v1/auth/login", [](const FakeRequest &) { return ok_reply(login_data); });
	restore_session(now() - 5);

	std::string late_token;
	bool late_result = true;
	std::thread refresher([&] { late_result = account_valid_access_token(late_token); });
	while (service.count("POST", "/api/v1/auth/refresh") == 0)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_TRUE(account_logout().ok);
	ASSERT_TRUE(account_login("13800000001", "246810").ok);
	refresher.join();

	EXPECT_FALSE(late_result);
	std::string token;
	ASSERT_TRUE(account_valid_access_token(token));
	EXPECT_EQ(token, "acc-LOGIN-1");
	AccountFile saved;
	ASSERT_TRUE(account_file_load(account_file_path(), saved));
	EXPECT_EQ(saved.access_token, "acc-LOGIN-1");
}

// Saves racing a logout: whenever the session ends logged out, no account.bin may remain
// to bring it back at the next start.
TEST_F(AccountSessionTest, SaveRacingLogoutNeverRevivesTheSession_LoopbackService)
{
	serve_refresh("acc-RACE-1");
	service.on("GET", "/api/v1/me", [](const FakeRequest &) { return ok_reply(R"({"status":"raced"})"); });
	// The logout lands a little later each round, sweeping across the refresh's and the
	// user record's saves.
	std::atomic<int> logout_delay_ms{0};
	service.on("POST", "/api/v1/auth/logout", [&](const FakeRequest &) {
		FakeReply reply = ok_reply();
		reply.delay_ms = logout_delay_ms;
		return reply;
	});
	for (int round = 0; round < 60; round++) {
		logout_delay_ms = round / 2;
		restore_session(now() - 5);
		std::thread saver([] { account_fetch_me(); });
		std::thread leaver([] { account_logout(); });
		saver.join();
		leaver.join();
		ASSERT_FALSE(account_snapshot().logged_in);
		ASSERT_FALSE(file_exists()) << "round " << round;
		// The page hears the final state last.
		const auto told = heard_copy();
		ASSERT_FALSE(told.empty());
		ASSERT_FALSE(told.back().logged_in) << "round " << round;
	}
}

// A listener may act on the account itself, e.g. end a login it does not accept.
TEST_F(AccountSessionTest, ListenerMayChangeTheAccount_LoopbackService)
{
	service.on("POST", "/api/v1/auth/login", [](const FakeRequest &) { return ok_reply(login_data); });
	service.on("POST", "/api/v1/auth/logout", [](const FakeRequest &) { return ok_reply(); });
	static std::vector<bool> told;
	told.clear();
	account_set_listener(
		[](const AccountInfo &info, void *) {
			told.push_back(info.logged_in);
			if (info.logged_in)
				account_logout();
		},
		nullptr);
	ASSERT_TRUE(account_login("13800000001", "246810").ok);
	EXPECT_EQ(told, (std::vector<bool>{true, false}));
	EXPECT_FALSE(account_snapshot().logged_in);
	EXPECT_FALSE(file_exists());
}

TEST_F(AccountSessionTest, PageJsonAndDiagnosticsLine)
{
	kiv_data_t *out = account_info_to_json(account_snapshot());
	EXPECT_STREQ(kiv_data_get_json(out), R"({"loggedIn":false,"state":"logged_out","userId":0,"phoneMasked":"",)"
					     R"("status":"","registeredAt":"","lastLoginAt":"","canLogout":true})");
	kiv_data_release(out);

	char line[256];
	account_status_text(line, sizeof(line));
	EXPECT_EQ(std::string(line).rfind("未登录 (device=", 0), 0u) << line;

	restore_session(now() + 3600);
	account_set_busy_predicate(busy_predicate);
	pipeline_busy = true;
	out = account_info_to_json(account_snapshot());
	EXPECT_TRUE(kiv_data_get_bool(out, "loggedIn"));
	EXPECT_STREQ(kiv_data_get_string(out, "state"), "logged_in");
	EXPECT_EQ(kiv_data_get_int(out, "userId"), 5);
	EXPECT_STREQ(kiv_data_get_string(out, "phoneMasked"), "137****5555");
	EXPECT_FALSE(kiv_data_get_bool(out, "canLogout"));
	kiv_data_release(out);

	account_status_text(line, sizeof(line));
	const std::string text = line;
	EXPECT_EQ(text.rfind("已登录 phone=137****5555 status=active (device=", 0), 0u) << text;
	EXPECT_EQ(text.back(), ')');
	EXPECT_EQ(text.find("acc-OLD-1"), std::string::npos);

	char small[8];
	memset(small, 'x', sizeof(small));
	account_status_text(small, sizeof(small));
	EXPECT_LT(strlen(small), sizeof(small));
	EXPECT_EQ(std::string("已登录 phone").rfind(small, 0), 0u);
	account_status_text(nullptr, 10);
	small[0] = 'x';
	account_status_text(small, 0);
	EXPECT_EQ(small[0], 'x');
}

} // namespace
