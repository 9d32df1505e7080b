#pragma once
// A small HTTP/1.1 service on 127.0.0.1 (ephemeral port) inside the test process, standing
// in for the maker's web service. Every connection is served on its own thread and closed
// after one reply; every wait is bounded and ends when the service stops.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct FakeRequest {
	std::string method;
	std::string path;
	std::map<std::string, std::string> headers; // names in lower case
	std::string body;
};

struct FakeReply {
	int status = 200;
	std::string body;
	int delay_ms = 0;       // before anything is sent
	bool no_reply = false;  // keep the connection open without answering until the service stops
	bool close_now = false; // close the connection without a reply
	// When set, sent instead of a normal reply: pieces of raw bytes, each after its delay.
	std::vector<std::pair<int, std::string>> raw;
};

class FakeService {
public:
	using Handler = std::function<FakeReply(const FakeRequest &)>;

	FakeService();
	~FakeService();
	FakeService(const FakeService &) = delete;
	FakeService &operator=(const FakeService &) = delete;

	int port() const { return port_; }
	std::string base_url() const;

	// Handler for "METHOD /path"; unknown routes get 404 with a code 404 envelope.
	void on(const std::string &method, const std::string &path, Handler handler);
	std::vector<FakeRequest> requests() const;
	size_t count(const std::string &method, const std::string &path) const;

	void stop();

private:
	void accept_loop();
	void serve(uintptr_t socket);
	bool wait_ms(int ms);

	uintptr_t listener_;
	int port_ = 0;
	void *stop_event_;
	std::atomic<bool> stopping_{false};
	std::thread accept_thread_;
	mutable std::mutex mutex_;
	std::vector<std::thread> connections_;
	std::map<std::string, Handler> routes_;
	std::vector<FakeRequest> requests_;
};

// A body in the service's envelope: {"code":code,"message":message[,"data":data][,"details":details]}.
std::string envelope(int code, const std::string &message, const std::string &data_json = "",
		     const std::string &details_json = "");

// Points settings.json's "apiBaseUrl" at a URL (the test's data root is per process).
void set_api_base_url(const std::string &url);

// A loopback port on which nothing listens.
int closed_loopback_port();
