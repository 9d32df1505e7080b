// A stand-in for the browser runtime's DLL, for tests only: installed in the test prefix
// through the runtime's registry value and folder layout so that the program's own loader
// runs unchanged. It records what the program asks of it (one line per call) in the file
// named by SORVEL_STANDIN_LOG, calls the program's handlers later on the UI thread, and
// delivers the page messages listed in SORVEL_STANDIN_SCRIPT ("<source uri>\t<json>" per
// line) once the page is navigated to. SORVEL_STANDIN_FAIL = "env", "controller" or
// "view3" fails that step.
//
// With SORVEL_STANDIN_RELAY = a loopback port, it also connects there and plays the page
// through that peer (a test, or the driver of a real browser), one UTF-8 line each way:
//   to the peer:   every recorded line ("navigate <uri>", "post <json>", "map ...", ...)
//   from the peer: "message <source uri>\t<json>"  a page message for the program
//                  "window?"                       answered "window visible=<0|1> iconic=<0|1>"
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "webview2-interfaces.h"

namespace {

std::string narrow(const wchar_t *text)
{
	if (!text)
		return "(null)";
	const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
	std::string out(size > 0 ? size - 1 : 0, '\0');
	if (size > 1)
		WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
	return out;
}

std::wstring widen(const std::string &text)
{
	const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
	std::wstring out(size > 0 ? size - 1 : 0, L'\0');
	if (size > 1)
		MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
	return out;
}

std::string env(const char *name)
{
	const char *value = getenv(name);
	return value ? value : "";
}

SOCKET relay = INVALID_SOCKET;
std::mutex relay_mutex;

void relay_send(const std::string &line)
{
	std::lock_guard<std::mutex> lock(relay_mutex);
	if (relay == INVALID_SOCKET)
		return;
	const std::string text = line + "\n";
	for (size_t sent = 0; sent < text.size();) {
		const int n = send(relay, text.data() + sent, (int)(text.size() - sent), 0);
		if (n <= 0)
			return;
		sent += (size_t)n;
	}
}

void record(const std::string &line)
{
	relay_send(line);
	static std::mutex mutex;
	std::lock_guard<std::mutex> lock(mutex);
	const std::string path = env("SORVEL_STANDIN_LOG");
	if (path.empty())
		return;
	if (FILE *file = fopen(path.c_str(), "ab")) {
		fprintf(file, "%s\n", line.c_str());
		fclose(file);
	}
}

bool failing(const char *step)
{
	return env("SORVEL_STANDIN_FAIL") == step;
}

// Work for the UI thread's message loop, run from a message-only window of the UI thread
// like a runtime's callbacks; any thread may queue it.
constexpr UINT run_job_message = WM_APP + 77;
HWND job_window = nullptr;
HWND parent_window = nullptr;

LRESULT CALLBACK job_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
	if (message != run_job_message)
		return DefWindowProcW(window, message, wparam, lparam);
	auto *job = (std::function<void()> *)lparam;
	(*job)();
	delete job;
	return 0;
}

// On the UI thread, before anything is queued.
void make_job_window()
{
	if (job_window)
		return;
	WNDCLASSW window_class = {};
	window_class.lpfnWndProc = job_window_procedure;
	window_class.hInstance = GetModuleHandleW(nullptr);
	window_class.lpszClassName = L"SorvelStandInRuntime";
	RegisterClassW(&window_class);
	job_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
				     window_class.hInstance, nullptr);
}

void later(std::function<void()> job)
{
	auto *queued = new std::function<void()>(std::move(job));
	if (!PostMessageW(job_window, run_job_message, 0, (LPARAM)queued))
		delete queued;
}

LPWSTR task_copy(const std::wstring &text)
{
	auto *copy = (LPWSTR)CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t));
	memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
	return copy;
}

// Objects with a table of slots; the ones not listed answer E_NOTIMPL.
struct Object {
	void **vtable;
	LONG refs;
};

HRESULT STDMETHODCALLTYPE not_implemented(void *)
{
	return E_NOTIMPL;
}
ULONG STDMETHODCALLTYPE add_ref(Object *self)
{
	return (ULONG)InterlockedIncrement(&self->refs);
}
ULONG STDMETHODCALLTYPE release(Object *self)
{
	// Objects live for the process: the stand-in never frees them.
	return (ULONG)InterlockedDecrement(&self->refs);
}

void **make_table(size_t slots, HRESULT(STDMETHODCALLTYPE *query)(Object *, REFIID, void **))
{
	void **table = new void *[slots];
	for (size_t i = 0; i < slots; i++)
		table[i] = (void *)&not_implemented;
	table[0] = (void *)query;
	table[1] = (void *)&add_ref;
	table[2] = (void *)&release;
	return table;
}

template <const GUID &... iids>
HRESULT STDMETHODCALLTYPE query(Object *self, REFIID riid, void **out)
{
	const bool known = IsEqualIID(riid, IID_IUnknown) || (IsEqualIID(riid, iids) || ...);
	*out = known ? self : nullptr;
	if (known)
		add_ref(self);
	return known ? S_OK : E_NOINTERFACE;
}

Object environment{}, controller{}, view{}, settings{};
ICoreWebView2WebMessageReceivedEventHandler *message_handler = nullptr;

struct Message {
	Object object;
	std::wstring source, json;
};

HRESULT STDMETHODCALLTYPE message_source(Message *self, LPWSTR *out)
{
	*out = task_copy(self->source);
	return S_OK;
}
HRESULT STDMETHODCALLTYPE message_json(Message *self, LPWSTR *out)
{
	*out = task_copy(self->json);
	return S_OK;
}

// A page message from a source address, handed to the program's handler on the UI thread.
void deliver(const std::string &source, const std::string &json)
{
	static void **table = [] {
		void **t = make_table(6, query<IID_ICoreWebView2WebMessageReceivedEventArgs>);
		t[3] = (void *)&message_source;
		t[4] = (void *)&message_json;
		return t;
	}();
	auto *message = new Message{{table, 1}, widen(source), widen(json)};
	later([message] {
		if (message_handler)
			message_handler->Invoke((ICoreWebView2 *)&view, (ICoreWebView2WebMessageReceivedEventArgs *)message);
	});
}

void deliver_script()
{
	const std::string path = env("SORVEL_STANDIN_SCRIPT");
	FILE *file = path.empty() ? nullptr : fopen(path.c_str(), "rb");
	if (!file)
		return;
	char line[8192];
	while (fgets(line, sizeof(line), file)) {
		std::string text = line;
		while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
			text.pop_back();
		const size_t tab = text.find('\t');
		if (tab == std::string::npos)
			continue;
		deliver(text.substr(0, tab), text.substr(tab + 1));
	}
	fclose(file);
}

void relay_line(const std::string &line)
{
	const std::string message_prefix = "message ";
	if (line.compare(0, message_prefix.size(), message_prefix) == 0) {
		const size_t tab = line.find('\t');
		if (tab != std::string::npos)
			deliver(line.substr(message_prefix.size(), tab - message_prefix.size()), line.substr(tab + 1));
	} else if (line == "window?") {
		const HWND window = parent_window;
		relay_send(std::string("window visible=") + (window && IsWindowVisible(window) ? "1" : "0") +
			   " iconic=" + (window && IsIconic(window) ? "1" : "0"));
	}
}

// Reads the peer's lines until it goes away; the process may end at any time meanwhile.
void relay_read()
{
	std::string pending;
	char buffer[4096];
	for (;;) {
		const int n = recv(relay, buffer, sizeof(buffer), 0);
		if (n <= 0)
			return;
		pending.append(buffer, (size_t)n);
		for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
			std::string line = pending.substr(0, end);
			pending.erase(0, end + 1);
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
			relay_line(line);
		}
	}
}

void connect_relay()
{
	const int port = atoi(env("SORVEL_STANDIN_RELAY").c_str());
	if (port <= 0 || port > 65535 || relay != INVALID_SOCKET)
		return;
	WSADATA wsa;
	WSAStartup(MAKEWORD(2, 2), &wsa);
	SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons((u_short)port);
	if (s == INVALID_SOCKET || connect(s, (sockaddr *)&address, sizeof(address)) != 0) {
		if (s != INVALID_SOCKET)
			closesocket(s);
		return;
	}
	const BOOL no_delay = TRUE;
	setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&no_delay, sizeof(no_delay));
	relay = s;
	std::thread(relay_read).detach();
}

HRESULT STDMETHODCALLTYPE settings_devtools(Object *, BOOL value)
{
	record("devtools " + std::to_string(value));
	return S_OK;
}
HRESULT STDMETHODCALLTYPE settings_context_menus(Object *, BOOL value)
{
	record("contextmenus " + std::to_string(value));
	return S_OK;
}

HRESULT STDMETHODCALLTYPE view_settings(Object *, Object **out)
{
	add_ref(&settings);
	*out = &settings;
	return S_OK;
}
HRESULT STDMETHODCALLTYPE view_navigate(Object *, LPCWSTR uri)
{
	record("navigate " + narrow(uri));
	deliver_script();
	return S_OK;
}
HRESULT STDMETHODCALLTYPE view_post_json(Object *, LPCWSTR json)
{
	record("post " + narrow(json));
	return S_OK;
}
HRESULT STDMETHODCALLTYPE view_add_message_handler(Object *, ICoreWebView2WebMessageReceivedEventHandler *handler,
						   EventRegistrationToken *token)
{
	handler->AddRef();
	message_handler = handler;
	token->value = 1;
	record("messagehandler");
	return S_OK;
}
HRESULT STDMETHODCALLTYPE view_map(Object *, LPCWSTR host, LPCWSTR folder, int32_t kind)
{
	record("map " + narrow(host) + " " + narrow(folder) + " " + std::to_string(kind));
	return S_OK;
}
HRESULT STDMETHODCALLTYPE view_query(Object *self, REFIID riid, void **out)
{
	if (failing("view3") && IsEqualIID(riid, IID_ICoreWebView2_3)) {
		*out = nullptr;
		return E_NOINTERFACE;
	}
	return query<IID_ICoreWebView2, IID_ICoreWebView2_2, IID_ICoreWebView2_3>(self, riid, out);
}

HRESULT STDMETHODCALLTYPE controller_bounds(Object *, RECT bounds)
{
	record("bounds " + std::to_string(bounds.left) + " " + std::to_string(bounds.top) + " " +
	       std::to_string(bounds.right) + " " + std::to_string(bounds.bottom));
	return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_close(Object *)
{
	record("close");
	// As a runtime does: after Close no handler is called again.
	if (message_handler) {
		message_handler->Release();
		message_handler = nullptr;
	}
	return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_view(Object *, Object **out)
{
	add_ref(&view);
	*out = &view;
	return S_OK;
}

HRESULT STDMETHODCALLTYPE environment_controller(Object *, HWND parent,
						 ICoreWebView2CreateCoreWebView2ControllerCompletedHandler *handler)
{
	parent_window = parent;
	char line[64];
	snprintf(line, sizeof(line), "controller parent=%s", parent ? "window" : "null");
	record(line);
	handler->AddRef();
	later([handler] {
		if (failing("controller"))
			handler->Invoke(E_FAIL, nullptr);
		else
			handler->Invoke(S_OK, (ICoreWebView2Controller *)&controller);
		handler->Release();
	});
	return S_OK;
}

void build_objects()
{
	environment = {make_table(8, query<IID_ICoreWebView2Environment>), 1};
	environment.vtable[3] = (void *)&environment_controller;
	controller = {make_table(26, query<IID_ICoreWebView2Controller>), 1};
	controller.vtable[6] = (void *)&controller_bounds;
	controller.vtable[24] = (void *)&controller_close;
	controller.vtable[25] = (void *)&controller_view;
	view = {make_table(73, view_query), 1};
	view.vtable[3] = (void *)&view_settings;
	view.vtable[5] = (void *)&view_navigate;
	view.vtable[32] = (void *)&view_post_json;
	view.vtable[34] = (void *)&view_add_message_handler;
	view.vtable[71] = (void *)&view_map;
	settings = {make_table(21, query<IID_ICoreWebView2Settings>), 1};
	settings.vtable[12] = (void *)&settings_devtools;
	settings.vtable[14] = (void *)&settings_context_menus;
}

} // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
	bool, int runtime_type, PCWSTR user_data_folder, IUnknown *options,
	ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *handler)
{
	build_objects();
	make_job_window();
	connect_relay();
	record("create type=" + std::to_string(runtime_type) + " userdata=" + narrow(user_data_folder));
	if (options) {
		ICoreWebView2EnvironmentOptions *first = nullptr;
		if (SUCCEEDED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions, (void **)&first)) && first) {
			LPWSTR arguments = nullptr;
			first->get_AdditionalBrowserArguments(&arguments);
			record("arguments " + narrow(arguments));
			CoTaskMemFree(arguments);
			first->Release();
		}
	} else {
		record("no options");
	}
	if (failing("env"))
		return E_ACCESSDENIED;
	handler->AddRef();
	later([handler] {
		handler->Invoke(S_OK, (ICoreWebView2Environment *)&environment);
		handler->Release();
	});
	return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE DllCanUnloadNow()
{
	return S_FALSE;
}
