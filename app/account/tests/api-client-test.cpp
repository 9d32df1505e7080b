#include <windows.h>
#include <winhttp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "account-file.h"
#include "api-client.h"
#include "app-paths.h"
#include "fake-service.h"
#include "test-support.h"
#include "wide-text.h"

namespace {

TEST(ApiJoinUrl, JoinsBaseAndPath)
{
	struct Case {
		const char *base, *path, *expected;
	} cases[] = {
		{"http://127.0.0.1:9", "https://other.example/x", "https://other.example/x"},
		{"http://127.0.0.1:9", "http://127.0.0.1:7/y", "http://127.0.0.1:7/y"},
		{"https://api.example///", "v", "https://api.example/v"},
		{"https://api.example/", "", "https://api.example/"},
		{"https://api.example", "/api/v1/me", "https://api.example/api/v1/me"},
		{"https://api.example/base/", "/api", "https://api.example/base/api"},
		{"https://api.example", "HTTPS://x", "https://api.example/HTTPS://x"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(api_join_url(c.base, c.path), c.expected) << c.base << " + " << c.path;
}

TEST(ApiEnvelope, ParsesTheServiceReplies)
{
	struct Case {
		int status;
		const char *body;
		const char *error;
		bool ok, succeeded;
		int code;
		const char *message;
		bool has_data, has_details;
		const char *request_id;
	} cases[] = {
		{200, R"({"code":0,"message":"ok","data":{"retry_after":120},"request_id":"req-1"})", "", true, true, 0,
		 "ok", true, false, "req-1"},
		{403, R"({"code":40003,"message":"too many","details":{"limit":2}})", "", true, false, 40003, "too many",
		 false, true, ""},
		{0, "", "connect failed", false, false, -1, "网络连接失败，请检查网络后重试", false, false, ""},
		{200, "<html>oops</html>", "", true, false, -1, "服务响应异常（HTTP 200）", false, false, ""},
		{500, "", "", true, false, -1, "服务响应异常（HTTP 500）", false, false, ""},
		{200, R"({"code":7})", "", true, false, 7, "请求失败（错误码 7）", false, false, ""},
		{200, R"({})", "", true, false, -1, "请求失败（错误码 -1）", false, false, ""},
		{200, R"({"code":0})", "", true, true, 0, "", false, false, ""},
		{200, R"({"code":0,"data":[1,2],"details":"x","request_id":""})", "", true, true, 0, "", false, false, ""},
		{200, R"({"code":"0","message":""})", "", true, false, -1, "请求失败（错误码 -1）", false, false, ""},
		{200, R"([{"code":0}])", "", true, false, -1, "服务响应异常（HTTP 200）", false, false, ""},
		{200, R"({"code":0,"data":{"a":1})", "", true, false, -1, "服务响应异常（HTTP 200）", false, false, ""},
	};
	for (const auto &c : cases) {
		HttpResult exchange;
		exchange.status = c.status;
		exchange.body = c.body;
		exchange.error = c.error;
		const ApiResponse r = api_parse_envelope(exchange);
		SCOPED_TRACE(c.body);
		EXPECT_EQ(r.ok, c.ok);
		EXPECT_EQ(r.http_status, c.ok ? c.status : 0);
		EXPECT_EQ(api_succeeded(r), c.succeeded);
		EXPECT_EQ(r.code, c.code);
		EXPECT_EQ(r.message, c.message);
		EXPECT_EQ(!r.data.empty(), c.has_data);
		EXPECT_EQ(!r.details.empty(), c.has_details);
		EXPECT_EQ(r.request_id, c.request_id);
	}
}

TEST(ApiEnvelope, KeepsDataAndDetailsAsCompactJson)
{
	HttpResult exchange;
	exchange.status = 403;
	exchange.body = R"({"code":40003, "message":"m", "details": {"limit": 2, "devices": [{"id": 1, "device_name": "PC-A"}]},
		"data": {"b": "x", "a": 1}})";
	const ApiResponse r = api_parse_envelope(exchange);
	EXPECT_EQ(r.details, R"({"limit":2,"devices":[{"id":1,"device_name":"PC-A"}]})");
	EXPECT_EQ(r.data, R"({"b":"x","a":1})");
}

TEST(ApiEnvelope, RevocationSignals)
{
	struct Case {
		bool ok;
		int status, code;
		bool revoked;
	} cases[] = {
		{true, 401, -1, true}, {true, 200, 10002, true}, {true, 403, 20003, true},
		{true, 403, 40003, false}, {true, 500, -1, false}, {false, 0, -1, false},
	};
	for (const auto &c : cases) {
		ApiResponse r;
		r.ok = c.ok;
		r.http_status = c.status;
		r.code = c.code;
		EXPECT_EQ(account_auth_revoked(r), c.revoked) << c.status << " " << c.code;
	}
}

TEST(WinErrorText, NamesTheCallAndError)
{
	EXPECT_EQ(win_error_text("WinHttpConnect", 12029), "WinHttpConnect failed (err=12029)");
}

TEST(HttpRequest, RefusesPlainHttpToOtherHostsBeforeConnecting)
{
	const char *refused[] = {"http://127.0.0.2:1", "http://example.com", "http://10.0.0.1:80",
				 "http://localhost.example.com"};
	for (const char *base : refused) {
		const HttpResult r = http_get(base, "/api/v1/me");
		EXPECT_EQ(r.error, "plaintext http is only allowed for loopback hosts") << base;
		EXPECT_EQ(r.status, 0);
	}
	const HttpResult ftp = http_get("ftp://127.0.0.1", "/x");
	EXPECT_FALSE(ftp.error.empty());
	EXPECT_EQ(ftp.status, 0);
	EXPECT_EQ(http_get("", "").error.rfind("WinHttpCrackUrl failed", 0), 0u);
}

// The rule an exchange applies before connecting, asked of a base URL alone (the settings
// check it before storing one); nothing is sent.
TEST(ApiBaseUrlRefusal, MatchesWhatAnExchangeFailsWith)
{
	const char *plaintext = "plaintext http is only allowed for loopback hosts";
	const struct {
		const char *base;
		const char *refusal; // "" accepted; "WinHttpCrackUrl": any crack failure (WinHTTP knows no scheme but these two)
	} cases[] = {
		{"https://api.example.test", ""},
		{"https://api.example.test/v2/", ""},
		{"http://127.0.0.1:8080", ""},
		{"http://LOCALHOST/base", ""},
		{"http://example.test", plaintext},
		{"http://127.0.0.2:1", plaintext},
		{"http://user:pw@10.0.0.1", plaintext},
		{"ftp://127.0.0.1", "WinHttpCrackUrl"},
		{"api.example.test", "WinHttpCrackUrl"},
		{"https://", "WinHttpCrackUrl"},
	};
	for (const auto &c : cases) {
		const std::string refusal = api_base_url_refusal(c.base);
		if (strcmp(c.refusal, "WinHttpCrackUrl") == 0)
			EXPECT_EQ(refusal.rfind("WinHttpCrackUrl failed", 0), 0u) << c.base << ": " << refusal;
		else
			EXPECT_EQ(refusal, c.refusal) << c.base;
		// An exchange on the base fails with the same text, before any connection.
		if (*c.refusal) {
			EXPECT_EQ(http_get(c.base, "/api/v1/me").error, refusal) << c.base;
		}
	}
}

TEST(HttpRequest, LogLinesLeaveOutUrlCredentials)
{
	test_support::LogCapture log;
	const HttpResult r = http_get("http://user:s3cret-pass@example.com", "/api/v1/me");
	EXPECT_EQ(r.error, "plaintext http is only allowed for loopback hosts");
	EXPECT_TRUE(log.contains(LOG_WARNING, "[net] plaintext http is only allowed for loopback hosts "
					     "url=http://example.com/api/v1/me"));
	for (const auto &line : log.lines)
		EXPECT_EQ(line.second.find("s3cret-pass"), std::string::npos) << line.second;
}

TEST(HttpRequest, AcceptsPlainHttpToLoopbackHosts_LoopbackService)
{
	FakeService service;
	service.on("GET", "/ping", [](const FakeRequest &) { return FakeReply{200, envelope(0, "ok")}; });
	const std::string port = std::to_string(service.port());
	for (const std::string host : {"127.0.0.1", "localhost", "LocalHost"}) {
		const HttpResult r = http_get("http://" + host + ":" + port, "/ping");
		EXPECT_EQ(r.error, "") << host;
		EXPECT_EQ(r.status, 200) << host;
	}
}

// The loopback rule itself, for every host form WinHTTP can hand over: runs whatever this
// WinHTTP makes of an IPv6 literal.
TEST(HttpRequest, LoopbackRuleTakesOnlyLoopbackHosts)
{
	const struct {
		const wchar_t *host;
		bool loopback;
	} cases[] = {
		{L"[::1]", true},     {L"::1", true},        {L"127.0.0.1", true},  {L"localhost", true},
		{L"LocalHost", true}, {L"[::2]", false},     {L"[::]", false},      {L"[::1", false},
		{L"::1]", false},     {L"[]", false},        {L"", false},          {L"127.0.0.2", false},
		{L"localhost.example.com", false}, {L"[::ffff:127.0.0.1]", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(api_is_loopback_host(c.host), c.loopback) << wide_to_utf8(c.host);
}

// End to end through WinHTTP, where its URL splitting takes IPv6 literals (a platform fact
// probed on its own; the rule itself is covered above on every platform).
TEST(HttpRequest, AcceptsPlainHttpToIpv6Loopback)
{
	const wchar_t *url = L"http://[::1]:8080/x";
	URL_COMPONENTS parts = {};
	parts.dwStructSize = sizeof(parts);
	parts.dwHostNameLength = (DWORD)-1;
	if (!WinHttpCrackUrl(url, 0, 0, &parts) || parts.dwHostNameLength < 3)
		GTEST_SKIP() << "this WinHTTP does not split IPv6 literal hosts";
	// Nothing listens on [::1] here: the request is let through and fails on connecting.
	const HttpResult v6 = http_get("http://[::1]:" + std::to_string(closed_loopback_port()), "/ping");
	EXPECT_NE(v6.error, "plaintext http is only allowed for loopback hosts");
	EXPECT_FALSE(v6.error.empty());
}

TEST(HttpRequest, SendsMethodPathBodyAndHeaders_LoopbackService)
{
	FakeService service;
	service.on("POST", "/api/v1/auth/refresh?x=1",
		   [](const FakeRequest &) { return FakeReply{200, envelope(0, "ok", R"({"a":1})")}; });
	service.on("GET", "/api/v1/me", [](const FakeRequest &) { return FakeReply{200, envelope(0, "ok")}; });

	const ApiResponse post = api_post(service.base_url() + "/", "api/v1/auth/refresh?x=1", R"({"k":"v"})",
					  {{"Authorization", "Bearer abc"}, {"", "dropped"}});
	EXPECT_TRUE(api_succeeded(post));
	EXPECT_EQ(post.data, R"({"a":1})");
	EXPECT_EQ(post.request_id, "req-test");

	const ApiResponse get = api_get(service.base_url(), "/api/v1/me");
	EXPECT_TRUE(api_succeeded(get));

	const auto requests = service.requests();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[0].method, "POST");
	EXPECT_EQ(requests[0].body, R"({"k":"v"})");
	EXPECT_EQ(requests[0].headers.at("accept"), "application/json");
	EXPECT_EQ(requests[0].headers.at("content-type"), "application/json; charset=utf-8");
	EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer abc");
	EXPECT_EQ(requests[0].headers.at("user-agent"), "TessaribonSorvel/1.0");
	EXPECT_EQ(requests[1].method, "GET");
	EXPECT_EQ(requests[1].headers.count("content-type"), 0u);
	EXPECT_EQ(requests[1].body, "");
}

TEST(HttpRequest, RefusesHeaderValuesWithLineBreaks_LoopbackService)
{
	FakeService service;
	const HttpResult r = http_get(service.base_url(), "/api/v1/me",
				      {{"Authorization", "Bearer abc\r\nX-Injected: 1"}});
	EXPECT_EQ(r.error, "invalid header");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(service.requests().empty());
}

TEST(HttpRequest, ReadsErrorStatusesLikeSuccess_LoopbackService)
{
	FakeService service;
	service.on("GET", "/boom", [](const FakeRequest &) { return FakeReply{500, "internal error"}; });
	service.on("GET", "/forbidden",
		   [](const FakeRequest &) { return FakeReply{403, envelope(40003, "denied", "", R"({"limit":2})")}; });

	const HttpResult boom = http_get(service.base_url(), "/boom");
	EXPECT_EQ(boom.status, 500);
	EXPECT_EQ(boom.body, "internal error");
	const ApiResponse boom_response = api_parse_envelope(boom);
	EXPECT_TRUE(boom_response.ok);
	EXPECT_FALSE(api_succeeded(boom_response));
	EXPECT_EQ(boom_response.code, -1);
	EXPECT_EQ(boom_response.message, "服务响应异常（HTTP 500）");

	const ApiResponse denied = api_get(service.base_url(), "/forbidden");
	EXPECT_FALSE(api_succeeded(denied));
	EXPECT_EQ(denied.code, 40003);
	EXPECT_EQ(denied.details, R"({"limit":2})");
}

TEST(HttpRequest, ConnectionRefusedIsATransportError_LoopbackService)
{
	const std::string base = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
	const HttpResult r = http_get(base, "/api/v1/me");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.body, "");
	EXPECT_FALSE(r.error.empty());
	const ApiResponse response = api_parse_envelope(r);
	EXPECT_FALSE(response.ok);
	EXPECT_EQ(response.code, -1);
	EXPECT_EQ(response.message, "网络连接失败，请检查网络后重试");
}

TEST(HttpRequest, ConnectionClosedWithoutReplyIsATransportError_LoopbackService)
{
	FakeService service;
	service.on("GET", "/drop", [](const FakeRequest &) {
		FakeReply reply;
		reply.close_now = true;
		return reply;
	});
	const HttpResult r = http_get(service.base_url(), "/drop");
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.error.rfind("WinHttpReceiveResponse failed", 0), 0u) << r.error;
}

TEST(HttpRequest, BodyCapIsEightMebibytes_LoopbackService)
{
	FakeService service;
	const std::string exact(8388608, 'a');
	service.on("GET", "/exact", [&](const FakeRequest &) { return FakeReply{200, exact}; });
	service.on("GET", "/over", [&](const FakeRequest &) { return FakeReply{200, exact + "b"}; });

	const HttpResult accepted = http_get(service.base_url(), "/exact");
	EXPECT_EQ(accepted.error, "");
	EXPECT_EQ(accepted.status, 200);
	EXPECT_EQ(accepted.body.size(), 8388608u);

	const HttpResult refused = http_get(service.base_url(), "/over");
	EXPECT_EQ(refused.error, "response too large");
	EXPECT_EQ(refused.status, 0);
	EXPECT_TRUE(refused.body.empty());
}

// No single step runs into its own time-out, but the reply as a whole takes too long.
TEST(HttpRequest, TotalTimeLimitEndsASlowReply_LoopbackService)
{
	FakeService service;
	service.on("GET", "/slow", [](const FakeRequest &) {
		FakeReply reply;
		reply.raw = {{4000, "HTTP/1.1 200 OK\r\nContent-Length: 30\r\nConnection: close\r\n\r\n"},
			     {0, "0123456789"},
			     {6000, "0123456789"},
			     {6500, "0123456789"}};
		return reply;
	});
	const HttpResult r = http_get(service.base_url(), "/slow");
	EXPECT_EQ(r.error, "total timeout exceeded");
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(r.body.empty());
}

TEST(HttpRequest, ServiceThatNeverAnswersTimesOut_LoopbackService)
{
	FakeService service;
	service.on("GET", "/hang", [](const FakeRequest &) {
		FakeReply reply;
		reply.no_reply = true;
		return reply;
	});
	const HttpResult r = http_get(service.base_url(), "/hang");
	EXPECT_EQ(r.status, 0);
	// A time-out (12002 on Windows; Wine reports the socket's 10060).
	EXPECT_EQ(r.error.rfind("WinHttpReceiveResponse failed (err=", 0), 0u) << r.error;
	EXPECT_FALSE(api_parse_envelope(r).ok);
}

} // namespace

namespace {

TEST(ApiBaseUrl, TrimsTheSettingAndFallsBackToTheService)
{
	const std::string settings = config_root() + "/settings.json";
	delete_file(settings);
	const std::string fallback = api_base_url();
	EXPECT_EQ(fallback.rfind("https://", 0), 0u) << fallback;
	EXPECT_NE(fallback.back(), '/');

	struct Case {
		const char *stored, *expected;
	} cases[] = {
		{" \thttp://127.0.0.1:5//\t", "http://127.0.0.1:5"},
		{"https://api.example/base/", "https://api.example/base"},
		{"/", nullptr},
		{" \t ", nullptr},
		{"", nullptr},
	};
	for (const auto &c : cases) {
		set_api_base_url(c.stored);
		EXPECT_EQ(api_base_url(), c.expected ? c.expected : fallback) << "'" << c.stored << "'";
	}
	delete_file(settings);
}

} // namespace
