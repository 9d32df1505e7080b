#pragma once
// What the tests of the real sorvel.exe in window mode share: the program started with its
// output in a file, the stand-in browser runtime installed in the prefix, the page's end of
// the runtime's relay, and a fixture that plays the page against the loopback fake service.
#include <string.h>
#include <winsock2.h>

#include "program-log.h"
#include "test-support.h"
#include "wait-until.h"

#include <shlobj.h>

#include <memory>
#include <string>
#include <vector>

#include "app-paths.h"
#include "fake-service.h"
#include "single-instance.h"
#include "wide-text.h"

namespace ui_program {

class Program {
public:
	// The build's sorvel.exe, or the program at exe.
	explicit Program(const std::wstring &arguments, const std::string &exe = std::string())
	{
		log_path_ = test_support::temp_path("sorvel-ui-stderr.txt");
		started_ = test_support::start_program_with_log(
			exe.empty() ? test_support::program_folder() + "\\sorvel.exe" : exe, arguments, log_path_, 0, &process_);
	}
	~Program()
	{
		if (!started_)
			return;
		if (WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0)
			TerminateProcess(process_.hProcess, 99);
		CloseHandle(process_.hThread);
		CloseHandle(process_.hProcess);
	}

	bool started() const { return started_; }
	std::string log() const { return test_support::read_file_or_missing(log_path_); }

	// Waits for a line containing part (the program writes its log as it goes).
	bool wait_for_log(const std::string &part, DWORD timeout_ms = 60000) const
	{
		const ULONGLONG end = GetTickCount64() + timeout_ms;
		while (log().find(part) == std::string::npos) {
			if (GetTickCount64() > end || WaitForSingleObject(process_.hProcess, 50) == WAIT_OBJECT_0)
				return log().find(part) != std::string::npos;
		}
		return true;
	}

	// The exit code once it has ended, STILL_ACTIVE when it has not within the time.
	DWORD wait_exit(DWORD timeout_ms = 60000) const
	{
		DWORD code = STILL_ACTIVE;
		if (WaitForSingleObject(process_.hProcess, timeout_ms) == WAIT_OBJECT_0)
			GetExitCodeProcess(process_.hProcess, &code);
		return code;
	}

private:
	std::string log_path_;
	PROCESS_INFORMATION process_ = {};
	bool started_ = false;
};

using test_support::wait_until;

inline constexpr const wchar_t *runtime_key =
	L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The stand-in runtime, installed as the runtime's per-user registry value and folder
// layout; removed again when the test ends.
class StandInRuntime {
public:
	StandInRuntime()
	{
		const std::string version = test_support::temp_path("standin-runtime") + "\\130.0.0.0";
		const std::string dll_folder = version + "\\EBWebView\\x64";
		SHCreateDirectoryExW(nullptr, utf8_to_wide(dll_folder).c_str(), nullptr);
		const std::string source = test_support::program_folder() + "\\test-webview-standin.dll";
		installed_ = CopyFileW(utf8_to_wide(source).c_str(),
				       utf8_to_wide(dll_folder + "\\EmbeddedBrowserWebView.dll").c_str(), FALSE) != FALSE;
		const std::wstring value = utf8_to_wide(version);
		installed_ = installed_ && RegSetKeyValueW(HKEY_CURRENT_USER, runtime_key, L"EBWebView", REG_SZ, value.c_str(),
							   (DWORD)((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
		log_ = test_support::temp_path("standin-log.txt");
		script_ = test_support::temp_path("standin-script.txt");
		SetEnvironmentVariableW(L"SORVEL_STANDIN_LOG", utf8_to_wide(log_).c_str());
		SetEnvironmentVariableW(L"SORVEL_STANDIN_SCRIPT", utf8_to_wide(script_).c_str());
	}
	~StandInRuntime()
	{
		RegDeleteKeyValueW(HKEY_CURRENT_USER, runtime_key, L"EBWebView");
		SetEnvironmentVariableW(L"SORVEL_STANDIN_LOG", nullptr);
		SetEnvironmentVariableW(L"SORVEL_STANDIN_SCRIPT", nullptr);
	}

	bool installed() const { return installed_; }
	// Page messages for the next run, "<source uri>\t<json>" each.
	void script(const std::vector<std::string> &lines)
	{
		std::string text;
		for (const std::string &line : lines)
			text += line + "\n";
		test_support::write_file_bytes(script_, text);
		DeleteFileW(utf8_to_wide(log_).c_str());
	}
	std::string calls() const { return test_support::read_file_or_missing(log_); }

private:
	bool installed_ = false;
	std::string log_, script_;
};

inline const std::string page = "https://sorvel-ui.example/index.html\t";

// The page's end of the stand-in runtime's relay: the test plays the page. Lines from the
// runtime are the calls it records ("post <json>", "navigate <uri>", ...).
class PagePeer {
public:
	PagePeer()
	{
		WSADATA wsa;
		WSAStartup(MAKEWORD(2, 2), &wsa);
		listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
		sockaddr_in address = {};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		int length = sizeof(address);
		if (bind(listener_, (sockaddr *)&address, sizeof(address)) == 0 && listen(listener_, 1) == 0 &&
		    getsockname(listener_, (sockaddr *)&address, &length) == 0)
			SetEnvironmentVariableW(L"SORVEL_STANDIN_RELAY", std::to_wstring(ntohs(address.sin_port)).c_str());
	}
	~PagePeer()
	{
		SetEnvironmentVariableW(L"SORVEL_STANDIN_RELAY", nullptr);
		if (runtime_ != INVALID_SOCKET)
			closesocket(runtime_);
		closesocket(listener_);
	}

	bool accept_runtime(DWORD timeout_ms = 60000)
	{
		if (!readable(listener_, timeout_ms))
			return false;
		runtime_ = accept(listener_, nullptr, nullptr);
		return runtime_ != INVALID_SOCKET;
	}

	void send_from(const std::string &source, const std::string &json)
	{
		const std::string line = "message " + source + "\t" + json + "\n";
		send(runtime_, line.data(), (int)line.size(), 0);
	}
	void send_page(const std::string &json) { send_from("https://sorvel-ui.example/index.html", json); }

	// The next line that holds every part; the lines passed over are kept in passed().
	// Empty when none comes in time or the runtime goes away.
	std::string next(const std::vector<std::string> &parts, DWORD timeout_ms = 60000)
	{
		const ULONGLONG end = GetTickCount64() + timeout_ms;
		std::string line;
		while (read_line(line, end)) {
			bool all = true;
			for (const std::string &part : parts)
				all = all && line.find(part) != std::string::npos;
			if (all)
				return line;
			passed_.push_back(line);
		}
		return std::string();
	}
	// The next post of a message type.
	std::string next_post(const std::string &type, DWORD timeout_ms = 60000)
	{
		return next({"post {", "\"type\":\"" + type + "\""}, timeout_ms);
	}
	std::vector<std::string> take_passed() { return std::move(passed_); }

private:
	static bool readable(SOCKET socket, DWORD timeout_ms)
	{
		fd_set set;
		FD_ZERO(&set);
		FD_SET(socket, &set);
		timeval limit = {(long)(timeout_ms / 1000), (long)(timeout_ms % 1000) * 1000};
		return select(0, &set, nullptr, nullptr, &limit) == 1;
	}
	bool read_line(std::string &line, ULONGLONG end)
	{
		for (;;) {
			const size_t newline = pending_.find('\n');
			if (newline != std::string::npos) {
				line = pending_.substr(0, newline);
				pending_.erase(0, newline + 1);
				return true;
			}
			const ULONGLONG now = GetTickCount64();
			if (runtime_ == INVALID_SOCKET || now >= end || !readable(runtime_, (DWORD)(end - now)))
				return false;
			char buffer[4096];
			const int n = recv(runtime_, buffer, sizeof(buffer), 0);
			if (n <= 0)
				return false;
			pending_.append(buffer, (size_t)n);
		}
	}

	SOCKET listener_ = INVALID_SOCKET;
	SOCKET runtime_ = INVALID_SOCKET;
	std::string pending_;
	std::vector<std::string> passed_;
};

// The prefix's data root (the program's, which this test process shares), copied away and
// put back: the commands save settings, words and the account.
class DataRootBackup {
public:
	DataRootBackup() : root_(utf8_to_wide(config_root())), copy_(utf8_to_wide(test_support::temp_path("data-root-copy")))
	{
		copy_folder_tree(root_, copy_);
	}
	~DataRootBackup()
	{
		test_support::remove_tree(root_);
		copy_folder_tree(copy_, root_);
		test_support::remove_tree(copy_);
	}

private:
	std::wstring root_, copy_;
};

inline size_t count_of(const std::string &text, const std::string &part)
{
	size_t count = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
		count++;
	return count;
}

// An integer member of a one-line JSON message, or -1.
inline long long member(const std::string &json, const std::string &name)
{
	const std::string key = "\"" + name + "\":";
	const size_t at = json.find(key);
	return at == std::string::npos ? -1 : atoll(json.c_str() + at + key.size());
}

// The service's answer to a login: user 7 with its tokens.
inline void answer_login(FakeService &service)
{
	service.on("POST", "/api/v1/auth/login", [](const FakeRequest &) {
		return FakeReply{200, envelope(0, "ok",
					       R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":7200,)"
					       R"("user":{"id":7,"tamo_user_id":"t7","phone_masked":"138****0000",)"
					       R"("status":"active","registered_at":"2026-01-01","last_login_at":"2026-12-14"}})")};
	});
}

// The real program with the stand-in runtime, its page played by the test through the relay.
class UiProgramPage : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(runtime_.installed());
		runtime_.script({});
	}
	void start(const std::string &exe = std::string())
	{
		program_ = std::make_unique<Program>(L"", exe);
		ASSERT_TRUE(program_->started());
		ASSERT_TRUE(peer_.accept_runtime()) << program_->log();
		ASSERT_FALSE(peer_.next({"navigate https://sorvel-ui.example/index.html"}).empty()) << program_->log();
	}
	void TearDown() override
	{
		if (!program_)
			return;
		if (program_->wait_exit(0) == STILL_ACTIVE)
			peer_.send_page(R"({"cmd":"exit"})");
		EXPECT_EQ(program_->wait_exit(), 0u) << program_->log();
		program_.reset();
	}
	// Sends a command, then waits for its log line.
	void command(const std::string &json, const std::string &name)
	{
		peer_.send_page(json);
		EXPECT_TRUE(program_->wait_for_log("[ui] cmd: " + name)) << json << "\n" << program_->log();
	}

	StandInRuntime runtime_;
	DataRootBackup backup_;
	// The account commands' web service; it outlives the program (TearDown ends that).
	FakeService service_;
	PagePeer peer_;
	std::unique_ptr<Program> program_;
};

} // namespace ui_program
