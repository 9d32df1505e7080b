/*
 * Runs a scripted HTTP server on loopback: the constructor binds a socket and starts the accept
 * thread, which hands each accepted client to a thread running serve. That thread parses the
 * request, records it, looks up a handler by method and path, and plays back the reply it returns.
 * Routes, recorded requests and connection threads are shared under mutex_, while stop_event_ cuts
 * waits short at shutdown. Handlers run on connection threads, so state they share with the test
 * needs its own locking.
 */
#include "fake-service.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cctype>

#include "app-paths.h"
#include "objects/kiv-data.h"

namespace {

struct WinsockInit {
	WinsockInit()
	{
		WSADATA data;
		WSAStartup(MAKEWORD(2, 2), &data);
	}
};

void ensure_winsock()
{
	// A function-local static is initialised once, even when several threads arrive together, so
	// WSAStartup runs a single time.
	static WinsockInit init;
}

std::string lower(std::string text)
{
	// The unsigned char parameter matters: tolower is undefined for negative values other than
	// EOF.
	std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return (char)tolower(c); });
	return text;
}

bool send_all(SOCKET s, const std::string &bytes)
{
	size_t sent = 0;
	while (sent < bytes.size()) {
		// send takes an int length and may accept less than asked. For 100000 bytes the first
		// chunk is 65536, and the next starts wherever the accepted count left off.
		const int chunk = (int)std::min<size_t>(bytes.size() - sent, 65536);
		const int n = send(s, bytes.data() + sent, chunk, 0);
		if (n <= 0)
			return false;
		sent += (size_t)n;
	}
	return true;
}

const char *reason(int status)
{
	switch (status) {
	case 200: return "OK";
	case 401: return "Unauthorized";
	case 403: return "Forbidden";
	case 404: return "Not Found";
	case 429: return "Too Many Requests";
	case 500: return "Internal Server Error";
	default: return "Status";
	}
}

} // namespace

FakeService::FakeService()
{
	ensure_winsock();
	// Manual reset keeps the event signalled after stop, so it releases every connection thread
	// that waits on it, including late ones.
	stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// Port 0 lets the system pick a free port; getsockname can report it only after bind.
	addr.sin_port = 0;
	bind(s, (sockaddr *)&addr, sizeof(addr));
	listen(s, 64);
	int len = sizeof(addr);
	getsockname(s, (sockaddr *)&addr, &len);
	port_ = ntohs(addr.sin_port);
	listener_ = (uintptr_t)s;
	// Started last, because accept_loop reads listener_.
	accept_thread_ = std::thread([this] { accept_loop(); });
}

FakeService::~FakeService()
{
	stop();
	CloseHandle(stop_event_);
}

std::string FakeService::base_url() const
{
	return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeService::on(const std::string &method, const std::string &path, Handler handler)
{
	std::lock_guard<std::mutex> lock(mutex_);
	// Registering the same key again replaces the handler; a request already being served keeps
	// the copy it took.
	routes_[method + " " + path] = std::move(handler);
}

std::vector<FakeRequest> FakeService::requests() const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return requests_;
}

size_t FakeService::count(const std::string &method, const std::string &path) const
{
	std::lock_guard<std::mutex> lock(mutex_);
	return (size_t)std::count_if(requests_.begin(), requests_.end(), [&](const FakeRequest &r) {
		return r.method == method && r.path == path;
	});
}

void FakeService::stop()
{
	// Only the first call does the work, so the destructor may follow an explicit stop.
	if (stopping_.exchange(true))
		return;
	// The order matters: the event ends waits in serve, closing the listener unblocks accept, and
	// joining the accept thread ensures that no connection is added after the swap below.
	SetEvent(stop_event_);
	closesocket((SOCKET)listener_);
	if (accept_thread_.joinable())
		accept_thread_.join();
	std::vector<std::thread> connections;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// Threads are joined outside the lock because serve takes mutex_ itself; joining while
		// holding it could deadlock.
		connections.swap(connections_);
	}
	for (auto &t : connections)
		t.join();
}

bool FakeService::wait_ms(int ms)
{
	// True means the full time passed, false that the service is stopping.
	return WaitForSingleObject(stop_event_, (DWORD)ms) == WAIT_TIMEOUT;
}

void FakeService::accept_loop()
{
	for (;;) {
		SOCKET client = accept((SOCKET)listener_, nullptr, nullptr);
		if (client == INVALID_SOCKET)
			return;
		std::lock_guard<std::mutex> lock(mutex_);
		if (stopping_) {
			closesocket(client);
			return;
		}
		connections_.emplace_back([this, client] { serve((uintptr_t)client); });
	}
}

void FakeService::serve(uintptr_t handle)
{
	SOCKET s = (SOCKET)handle;
	DWORD timeout_ms = 20000;
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout_ms, sizeof(timeout_ms));

	std::string data;
	char buffer[8192];
	size_t header_end;
	// Headers may arrive in several reads, and the last read may already hold the start of the
	// body.
	while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
		const int n = recv(s, buffer, sizeof(buffer), 0);
		if (n <= 0) {
			closesocket(s);
			return;
		}
		data.append(buffer, (size_t)n);
	}

	FakeRequest request;
	const std::string head = data.substr(0, header_end);
	size_t line_end = head.find("\r\n");
	const std::string request_line = head.substr(0, line_end);
	const size_t sp1 = request_line.find(' ');
	const size_t sp2 = request_line.find(' ', sp1 + 1);
	request.method = request_line.substr(0, sp1);
	// For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4:
	// "/a". A query string stays part of the path and so of the route key.
	request.path = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
	size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
	while (pos < head.size()) {
		size_t end = head.find("\r\n", pos);
		if (end == std::string::npos)
			end = head.size();
		const std::string line = head.substr(pos, end - pos);
		const size_t colon = line.find(':');
		if (colon != std::string::npos) {
			std::string value = line.substr(colon + 1);
			while (!value.empty() && value.front() == ' ')
				value.erase(value.begin());
			// A repeated header keeps its last value.
			request.headers[lower(line.substr(0, colon))] = value;
		}
		pos = end + 2;
	}
	size_t content_length = 0;
	if (request.headers.count("content-length"))
		content_length = (size_t)std::stoul(request.headers["content-length"]);
	request.body = data.substr(header_end + 4);
	// Body bytes that came with the headers count towards the length. If the client closes early
	// or a read times out, the request goes on with a short body.
	while (request.body.size() < content_length) {
		const int n = recv(s, buffer, sizeof(buffer), 0);
		if (n <= 0)
			break;
		request.body.append(buffer, (size_t)n);
	}

	Handler handler;
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// Recorded before the handler runs, so a client that has its reply can already find the
		// request in requests().
		requests_.push_back(request);
		auto it = routes_.find(request.method + " " + request.path);
		if (it != routes_.end())
			handler = it->second;
	}
	FakeReply reply;
	if (handler) {
		// Called on a copy without the lock, so a handler may itself use on() or count().
		reply = handler(request);
	} else {
		reply.status = 404;
		reply.body = envelope(404, "not found");
	}

	if (reply.delay_ms > 0 && !wait_ms(reply.delay_ms)) {
		closesocket(s);
		return;
	}
	if (reply.no_reply) {
		wait_ms(30000);
		closesocket(s);
		return;
	}
	if (!reply.close_now) {
		if (!reply.raw.empty()) {
			for (const auto &piece : reply.raw) {
				// Leaving the loop early still reaches the shutdown below, so the client sees a
				// truncated reply.
				if (piece.first > 0 && !wait_ms(piece.first))
					break;
				if (!send_all(s, piece.second))
					break;
			}
		} else {
			std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
					  "\r\nContent-Type: application/json\r\nContent-Length: " +
					  std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
			send_all(s, out + reply.body);
		}
	}
	// Closes only the sending side, which marks the end of the reply while reads still work.
	shutdown(s, SD_SEND);
	// Let the client read everything before the socket goes away.
	for (int i = 0; i < 50; i++) {
		const int n = recv(s, buffer, sizeof(buffer), 0);
		if (n <= 0)
			break;
	}
	closesocket(s);
}

std::string envelope(int code, const std::string &message, const std::string &data_json,
		     const std::string &details_json)
{
	// Arguments are inserted unescaped, so message must already fit inside a JSON string.
	// envelope(404, "not found") gives {"code":404,"message":"not found","request_id":"req-test"}.
	std::string body = "{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"";
	if (!data_json.empty())
		body += ",\"data\":" + data_json;
	if (!details_json.empty())
		body += ",\"details\":" + details_json;
	body += ",\"request_id\":\"req-test\"}";
	return body;
}

void set_api_base_url(const std::string &url)
{
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_string(settings, "apiBaseUrl", url.c_str());
	kiv_data_save_json(settings, (config_root() + "/settings.json").c_str());
	kiv_data_release(settings);
}

int closed_loopback_port()
{
	ensure_winsock();
	SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// The zeroed port makes bind choose a free one; addr still holds the number after the socket
	// closes.
	bind(s, (sockaddr *)&addr, sizeof(addr));
	int len = sizeof(addr);
	getsockname(s, (sockaddr *)&addr, &len);
	closesocket(s);
	return ntohs(addr.sin_port);
}
