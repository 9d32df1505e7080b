/*
 * Sends one blocking request through WinHTTP and turns the reply into an ApiResponse. The get,
 * post and put wrappers end in http_request, which joins and checks the URL, refuses headers with
 * line breaks, sends, and collects the body chunk by chunk; api_parse_envelope then reads the JSON
 * members out of that body. Failures travel as values: a transport error leaves status 0 and an
 * error text, which the parser turns into ok false and a general user message. The URL check is
 * shared with api_base_url_refusal, so a base URL can be judged without connecting.
 */
#include "api-client.h"
#include "wide-text.h"

#include <windows.h>
#include <winhttp.h>

#include <jansson.h>

#include <cstdio>
#include <memory>

#include "foundation/base.h"
#include "objects/kiv-data.h"

namespace {

constexpr DWORD resolve_timeout_ms = 5000;
constexpr DWORD connect_timeout_ms = 5000;
constexpr DWORD send_timeout_ms = 15000;
constexpr DWORD receive_timeout_ms = 15000;
// Compared with the elapsed time after the status arrives and after each body chunk, not while a
// WinHTTP call blocks.
constexpr ULONGLONG total_timeout_ms = 15000;
// 8 MiB; a body of exactly this size still passes.
constexpr size_t max_body_bytes = 8388608;

constexpr const char *network_failed_message = "网络连接失败，请检查网络后重试";

// unique_ptr runs this only for a non-null handle, so a failed open needs no cleanup. http_request
// declares session, connection and request in that order, so they close in reverse, children
// first.
struct internet_closer {
	void operator()(void *handle) const { WinHttpCloseHandle(handle); }
};
using internet_handle = std::unique_ptr<void, internet_closer>;

bool equals_ignore_case(const std::wstring &a, const wchar_t *b)
{
	return _wcsicmp(a.c_str(), b) == 0;
}


bool has_line_break(const std::string &text)
{
	return text.find_first_of("\r\n") != std::string::npos;
}

// The URL as it may appear in the log: user name and password, if any, left out.
std::string url_for_log(const std::string &url)
{
	const size_t scheme_end = url.find("://");
	if (scheme_end == std::string::npos)
		return url;
	const size_t authority = scheme_end + 3;
	const size_t authority_end = url.find_first_of("/?#", authority);
	const size_t at = url.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end - 1);
	if (at == std::string::npos || at < authority)
		return url;
	return url.substr(0, authority) + url.substr(at + 1);
}

HttpResult fail(HttpResult &result, std::string error)
{
	result.status = 0;
	result.body.clear();
	result.error = std::move(error);
	return result;
}

// Gives empty text when the member is absent or not an object, so an array under "data" is
// dropped. The JSON is copied into text before obj is released, so the returned value does not
// depend on obj.
std::string member_object_json(kiv_data_t *envelope, const char *name)
{
	std::string text;
	kiv_data_item_t *item = kiv_data_item_byname(envelope, name);
	if (item && kiv_data_item_gettype(item) == KIV_DATA_OBJECT) {
		if (kiv_data_t *obj = kiv_data_item_get_obj(item)) {
			if (const char *json = kiv_data_get_json(obj))
				text = json;
			kiv_data_release(obj);
		}
	}
	kiv_data_item_release(&item);
	return text;
}

// Leaves out untouched and returns false when the member is absent, not a string or empty;
// api_parse_envelope uses that to decide whether to generate a message.
bool member_string(kiv_data_t *envelope, const char *name, std::string &out)
{
	bool found = false;
	kiv_data_item_t *item = kiv_data_item_byname(envelope, name);
	if (item && kiv_data_item_gettype(item) == KIV_DATA_STRING) {
		const char *text = kiv_data_item_get_string(item);
		if (text && *text) {
			out = text;
			found = true;
		}
	}
	kiv_data_item_release(&item);
	return found;
}

// Accepts a JSON number only: a code sent as the string "0" returns false, and the envelope's code
// then stays -1.
bool member_number(kiv_data_t *envelope, const char *name, long long &out)
{
	bool found = false;
	kiv_data_item_t *item = kiv_data_item_byname(envelope, name);
	if (item && kiv_data_item_gettype(item) == KIV_DATA_NUMBER) {
		out = kiv_data_item_get_int(item);
		found = true;
	}
	kiv_data_item_release(&item);
	return found;
}

} // namespace

bool api_is_loopback_host(std::wstring host)
{
	// The length test comes first because front and back need a non-empty string. "[::1]" has 5
	// characters, so substr(1, 3) leaves "::1".
	if (host.size() >= 2 && host.front() == L'[' && host.back() == L']')
		host = host.substr(1, host.size() - 2);
	return host == L"127.0.0.1" || host == L"::1" || equals_ignore_case(host, L"localhost");
}

std::string win_error_text(const char *call, unsigned long error)
{
	char text[128];
	// snprintf cuts a long text to the buffer and still ends it with a zero.
	snprintf(text, sizeof(text), "%s failed (err=%lu)", call ? call : "", error);
	return text;
}

std::string api_join_url(const std::string &base_url, const std::string &path)
{
	// An absolute path replaces the base URL, host included. The comparison is case-sensitive, and
	// a path shorter than the prefix simply does not match.
	if (path.compare(0, 7, "http://") == 0 || path.compare(0, 8, "https://") == 0)
		return path;
	std::string base = base_url;
	while (!base.empty() && base.back() == '/')
		base.pop_back();
	if (path.empty())
		return base + "/";
	if (path.front() == '/')
		return base + path;
	return base + "/" + path;
}

namespace {

// Where one exchange goes, read from its URL.
struct RequestTarget {
	bool https = false;
	std::wstring host;
	INTERNET_PORT port = 0;
	std::wstring path; // URL path ("/" when none) followed by the query
};

// Why the client refuses a URL before connecting; logged says whether the exchange logs it.
struct TargetRefusal {
	std::string error; // empty: the client sends to the URL
	bool logged = false;
};

// Fills target and returns an empty error when the URL may be used. A refusal can leave target
// partly filled, so callers look at the error first.
TargetRefusal read_target(const std::string &url, RequestTarget &target)
{
	const std::wstring wide_url = utf8_to_wide(url);
	if (wide_url.empty())
		return {"empty url", false};

	URL_COMPONENTS parts = {};
	parts.dwStructSize = sizeof(parts);
	// A length of -1 with a null pointer asks WinHttpCrackUrl for pointers into wide_url instead
	// of copies. Those pieces are not zero-terminated, so they are copied with their lengths while
	// wide_url is alive.
	parts.dwSchemeLength = (DWORD)-1;
	parts.dwHostNameLength = (DWORD)-1;
	parts.dwUrlPathLength = (DWORD)-1;
	parts.dwExtraInfoLength = (DWORD)-1;
	if (!WinHttpCrackUrl(wide_url.c_str(), (DWORD)wide_url.size(), 0, &parts))
		return {win_error_text("WinHttpCrackUrl", GetLastError()), true};
	target.https = parts.nScheme == INTERNET_SCHEME_HTTPS;
	if (!target.https && parts.nScheme != INTERNET_SCHEME_HTTP)
		return {"unsupported scheme", false};

	target.host.assign(parts.lpszHostName ? parts.lpszHostName : L"", parts.dwHostNameLength);
	// An http URL with an empty host is refused here already, so the empty-host test below matters
	// for https only.
	if (!target.https && !api_is_loopback_host(target.host))
		return {"plaintext http is only allowed for loopback hosts", true};
	if (target.host.empty())
		return {win_error_text("WinHttpCrackUrl", ERROR_WINHTTP_INVALID_URL), false};
	target.port = parts.nPort;

	target.path.assign(parts.lpszUrlPath ? parts.lpszUrlPath : L"", parts.dwUrlPathLength);
	if (target.path.empty())
		target.path = L"/";
	// WinHttpOpenRequest takes path and query as one string: "/a" and "?x=1" become "/a?x=1".
	if (parts.lpszExtraInfo)
		target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
	return {};
}

} // namespace

// Runs the same check as a real request on the base URL's root. The logged flag is dropped, so
// asking writes no log line.
std::string api_base_url_refusal(const std::string &base_url)
{
	RequestTarget target;
	return read_target(api_join_url(base_url, "/"), target).error;
}

HttpResult http_request(const std::string &method, const std::string &base_url, const std::string &path,
			const std::optional<std::string> &body, const HttpHeaders &headers)
{
	HttpResult result;
	const std::string url = api_join_url(base_url, path);
	RequestTarget target;
	const TargetRefusal refusal = read_target(url, target);
	if (!refusal.error.empty()) {
		fail(result, refusal.error);
		if (refusal.logged)
			blog(LOG_WARNING, "[net] %s url=%s", result.error.c_str(), url_for_log(url).c_str());
		return result;
	}
	const bool https = target.https;
	const std::wstring &host = target.host;
	const std::wstring &request_path = target.path;

	// A header value that carries a line break would add headers of its own.
	for (const auto &header : headers) {
		if (has_line_break(header.first) || has_line_break(header.second)) {
			fail(result, "invalid header");
			// Only the path is logged; header names and values stay out of the log.
			blog(LOG_WARNING, "[net] %s (%s)", result.error.c_str(), path.c_str());
			return result;
		}
	}

	// The clock starts after the URL and header checks. The 64-bit tick count does not wrap after
	// 49.7 days as the 32-bit one does.
	const ULONGLONG start = GetTickCount64();
	auto over_time = [start] { return GetTickCount64() - start > total_timeout_ms; };
	auto total_timeout = [&]() {
		fail(result, "total timeout exceeded");
		blog(LOG_WARNING, "[net] total timeout (%s)", path.c_str());
		return result;
	};

	internet_handle session(WinHttpOpen(L"TessaribonSorvel/1.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
					    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
	// The automatic proxy mode needs Windows 8.1 or later; where that open fails, the older
	// default proxy setting is tried.
	if (!session)
		session.reset(WinHttpOpen(L"TessaribonSorvel/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
					  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
	if (!session) {
		// GetLastError is read before the log call, which could overwrite the code.
		fail(result, win_error_text("WinHttpOpen", GetLastError()));
		blog(LOG_WARNING, "[net] %s", result.error.c_str());
		return result;
	}
	// Set on the session before the other handles are made, because they inherit its time-outs.
	WinHttpSetTimeouts(session.get(), resolve_timeout_ms, connect_timeout_ms, send_timeout_ms,
			   receive_timeout_ms);

	internet_handle connection(WinHttpConnect(session.get(), host.c_str(), target.port, 0));
	if (!connection) {
		fail(result, win_error_text("WinHttpConnect", GetLastError()));
		blog(LOG_WARNING, "[net] %s", result.error.c_str());
		return result;
	}

	const std::wstring wide_method = utf8_to_wide(method);
	// WINHTTP_FLAG_SECURE is what turns TLS on; the port alone does not.
	internet_handle request(WinHttpOpenRequest(connection.get(), wide_method.c_str(), request_path.c_str(),
						   nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
						   https ? WINHTTP_FLAG_SECURE : 0));
	if (!request) {
		fail(result, win_error_text("WinHttpOpenRequest", GetLastError()));
		blog(LOG_WARNING, "[net] %s", result.error.c_str());
		return result;
	}

	// The receive time-out alone does not cover the wait for the status line everywhere.
	DWORD response_timeout = receive_timeout_ms;
	WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_timeout,
			 sizeof(response_timeout));

	std::string header_block = "Accept: application/json\r\n";
	// Tests for presence, not length: an empty body still announces JSON, while a GET, whose body
	// is absent, does not.
	if (body)
		header_block += "Content-Type: application/json; charset=utf-8\r\n";
	for (const auto &header : headers) {
		if (!header.first.empty())
			header_block += header.first + ": " + header.second + "\r\n";
	}
	const std::wstring wide_headers = utf8_to_wide(header_block);
	// The length -1 lets WinHTTP measure the zero-terminated text. ADD with REPLACE sets a header
	// whether or not the request already has one of that name.
	WinHttpAddRequestHeaders(request.get(), wide_headers.c_str(), (DWORD)-1L,
				 WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);

	const bool has_data = body && !body->empty();
	const DWORD data_len = has_data ? (DWORD)body->size() : 0;
	// The same length is given as the data passed now and as the total, so the whole body goes out
	// in this call and no WinHttpWriteData follows.
	if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0,
				has_data ? (LPVOID)body->data() : WINHTTP_NO_REQUEST_DATA, data_len, data_len, 0)) {
		fail(result, win_error_text("WinHttpSendRequest", GetLastError()));
		blog(LOG_WARNING, "[net] %s (%s)", result.error.c_str(), path.c_str());
		return result;
	}
	if (!WinHttpReceiveResponse(request.get(), nullptr)) {
		fail(result, win_error_text("WinHttpReceiveResponse", GetLastError()));
		blog(LOG_WARNING, "[net] %s (%s)", result.error.c_str(), path.c_str());
		return result;
	}

	DWORD status = 0;
	DWORD status_size = sizeof(status);
	// The number flag makes WinHTTP write a DWORD instead of text, matching status and
	// status_size.
	if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
				 WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX))
		return fail(result, win_error_text("WinHttpQueryHeaders", GetLastError()));
	result.status = (int)status;

	if (over_time())
		return total_timeout();

	std::string chunk;
	for (;;) {
		DWORD available = 0;
		if (!WinHttpQueryDataAvailable(request.get(), &available))
			return fail(result, win_error_text("WinHttpQueryDataAvailable", GetLastError()));
		if (available == 0)
			break;
		// Tested before the buffer grows: with 8388600 bytes held, 8 more are accepted and 9 are
		// refused.
		if (result.body.size() + available > max_body_bytes)
			return fail(result, "response too large");
		chunk.resize(available);
		DWORD read = 0;
		if (!WinHttpReadData(request.get(), &chunk[0], available, &read))
			return fail(result, win_error_text("WinHttpReadData", GetLastError()));
		if (read == 0)
			break;
		// A read may return fewer bytes than were available, so only read bytes of chunk are
		// valid.
		result.body.append(chunk.data(), read);
		if (over_time())
			return total_timeout();
	}
	return result;
}

HttpResult http_get(const std::string &base_url, const std::string &path, const HttpHeaders &headers)
{
	return http_request("GET", base_url, path, std::nullopt, headers);
}

// The string always becomes a present optional, so even an empty body gets the Content-Type
// header.
HttpResult http_post(const std::string &base_url, const std::string &path, const std::string &body,
		     const HttpHeaders &headers)
{
	return http_request("POST", base_url, path, body, headers);
}

HttpResult http_put(const std::string &base_url, const std::string &path, const std::string &body,
		    const HttpHeaders &headers)
{
	return http_request("PUT", base_url, path, body, headers);
}

kiv_data_t *api_json_object(const std::string &text)
{
	json_error_t error;
	// Jansson also refuses repeated keys and text after the object, so the second parser only sees
	// input that passed here. json_decref accepts the null root of a failed parse.
	json_t *root = json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &error);
	const bool is_object = root && json_is_object(root);
	json_decref(root);
	if (!is_object)
		return nullptr;
	return kiv_data_create_from_json(text.c_str());
}

// ok reports the transport only: a 502 with an HTML page gives ok true, http_status 502 and code
// -1. Use api_succeeded to learn whether the request worked.
ApiResponse api_parse_envelope(const HttpResult &result)
{
	ApiResponse response;
	if (!result.error.empty() || result.status < 1) {
		response.message = network_failed_message;
		return response;
	}
	response.ok = true;
	response.http_status = result.status;

	kiv_data_t *envelope = api_json_object(result.body);
	if (!envelope) {
		response.code = -1;
		response.message = "服务响应异常（HTTP " + std::to_string(result.status) + "）";
		return response;
	}

	long long code = -1;
	response.code = member_number(envelope, "code", code) ? (int)code : -1;
	// A text is generated only for a non-zero code: {"code":0} leaves the message empty,
	// {"code":5} names 5, and an absent code names -1.
	if (!member_string(envelope, "message", response.message) && response.code != 0)
		response.message = "请求失败（错误码 " + std::to_string(response.code) + "）";
	member_string(envelope, "request_id", response.request_id);
	response.data = member_object_json(envelope, "data");
	response.details = member_object_json(envelope, "details");
	kiv_data_release(envelope);
	return response;
}

ApiResponse api_get(const std::string &base_url, const std::string &path, const HttpHeaders &headers)
{
	return api_parse_envelope(http_get(base_url, path, headers));
}

ApiResponse api_post(const std::string &base_url, const std::string &path, const std::string &body,
		     const HttpHeaders &headers)
{
	return api_parse_envelope(http_post(base_url, path, body, headers));
}

ApiResponse api_put(const std::string &base_url, const std::string &path, const std::string &body,
		    const HttpHeaders &headers)
{
	return api_parse_envelope(http_put(base_url, path, body, headers));
}

bool api_succeeded(const ApiResponse &response)
{
	return response.ok && response.http_status >= 200 && response.http_status <= 299 && response.code == 0;
}

// A failed transport has ok false, so losing the network is not taken for a revoked login. Either
// sign is enough: HTTP 403 with code 10002 returns true.
bool account_auth_revoked(const ApiResponse &response)
{
	return response.ok && (response.http_status == 401 || response.code == 10002 || response.code == 20003);
}
