#pragma once
// Client of the maker's web service: one blocking HTTP exchange over WinHTTP with fixed
// time-outs, a total time limit and a size cap, and the parse of the service's JSON
// envelope. Stateless and re-entrant: every call opens and closes its own handles, so
// worker threads may call it at the same time.

#include <map>
#include <optional>
#include <string>

// One raw exchange.
struct HttpResult {
	int status = 0;    // HTTP status; 0 when none was obtained or the body could not be read
	std::string body;  // response body as received; empty whenever status is 0 after a failure
	std::string error; // empty on success, else a transport error text
};

// Extra request headers, ordered by name.
using HttpHeaders = std::map<std::string, std::string>;

// A parsed envelope {code, message, request_id, data, details}.
struct ApiResponse {
	bool ok = false;        // the transport worked (no error, status >= 1)
	int http_status = 0;    // status of the exchange; 0 when ok is false
	int code = -1;          // the envelope's code; -1 when missing or the transport failed
	std::string message;    // the envelope's message or a generated user message
	std::string data;       // compact JSON of the `data` object, else empty
	std::string details;    // compact JSON of the `details` object, else empty
	std::string request_id; // the envelope's request id, else empty
};

// One exchange: method "GET", "POST" or "PUT"; body absent for GET. Never throws.
HttpResult http_request(const std::string &method, const std::string &base_url, const std::string &path,
			const std::optional<std::string> &body, const HttpHeaders &headers);
HttpResult http_get(const std::string &base_url, const std::string &path, const HttpHeaders &headers = {});
HttpResult http_post(const std::string &base_url, const std::string &path, const std::string &body,
		     const HttpHeaders &headers = {});
HttpResult http_put(const std::string &base_url, const std::string &path, const std::string &body,
		    const HttpHeaders &headers = {});

// Whether plain http may go to this host, as WinHTTP splits it out of a URL (an IPv6
// literal in brackets or without): 127.0.0.1, ::1 and localhost in any case.
bool api_is_loopback_host(std::wstring host);

// An absolute "http://" or "https://" path is used as is; otherwise base (trailing "/"
// removed) and path are joined with exactly one "/".
std::string api_join_url(const std::string &base_url, const std::string &path);

// Why the client would refuse every request on this base URL before connecting: the
// error text an exchange fails with ("unsupported scheme", "plaintext http is only allowed
// for loopback hosts", a "WinHttpCrackUrl failed" text); empty when it would send to it.
std::string api_base_url_refusal(const std::string &base_url);

ApiResponse api_parse_envelope(const HttpResult &result);

ApiResponse api_get(const std::string &base_url, const std::string &path, const HttpHeaders &headers = {});
ApiResponse api_post(const std::string &base_url, const std::string &path, const std::string &body,
		     const HttpHeaders &headers = {});
ApiResponse api_put(const std::string &base_url, const std::string &path, const std::string &body,
		    const HttpHeaders &headers = {});

// ok, 2xx status and code 0.
bool api_succeeded(const ApiResponse &response);
// The service no longer accepts the login: ok and (HTTP 401 or code 10002 or 20003).
bool account_auth_revoked(const ApiResponse &response);

// New settings data object from JSON text that is one JSON object, else null. Unlike the
// engine's parser alone it never logs the text: replies and the account file hold tokens.
struct kiv_data *api_json_object(const std::string &text);

// "<call> failed (err=<error>)".
std::string win_error_text(const char *call, unsigned long error);
