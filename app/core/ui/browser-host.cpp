// The browser view that fills the main window: our own loader for the installed browser
// runtime, the three completion handlers that chain environment, controller and view on
// the UI thread, the view's settings, the page's address and the page's message channel.
#include "ui.h"

#include <shlobj.h>

#include <cstdio>
#include <set>

#include "wide-text.h"
#include "foundation/base.h"
#include "webview2-interfaces.h"

namespace {

// Any fixed name the runtime accepts for folder mapping; .example never resolves on a network.
constexpr const wchar_t *virtual_host = L"sorvel-ui.example";
// Without a trailing slash, because page_origin stops before it and the comparison is exact. It
// must name the same host as virtual_host, or the page's own messages are refused.
constexpr const char *virtual_origin = "https://sorvel-ui.example";
constexpr const wchar_t *dev_server_address = L"http://127.0.0.1:5173/";
constexpr const char *dev_server_origin = "http://127.0.0.1:5173";

constexpr const wchar_t *runtime_client_key =
	L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const wchar_t *runtime_value = L"EBWebView";
// The x64 library, which only a 64-bit process can load.
constexpr const wchar_t *runtime_dll_suffix = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";

// A COM object with one callback interface and an interlocked count that starts at 1.
template <typename Interface, const GUID &iid>
class ComObject : public Interface {
public:
	// Release deletes through this class, so derived strings and sets are destroyed only because
	// this is virtual.
	virtual ~ComObject() = default;

	HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **out) override
	{
		if (!out)
			return E_POINTER;
		if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid)) {
			*out = static_cast<Interface *>(this);
			// A pointer handed out through QueryInterface carries its own reference, which the
			// receiver releases.
			AddRef();
			return S_OK;
		}
		*out = nullptr;
		return E_NOINTERFACE;
	}
	ULONG STDMETHODCALLTYPE AddRef() override { return (ULONG)InterlockedIncrement(&refs_); }
	ULONG STDMETHODCALLTYPE Release() override
	{
		// The new count is kept in a local, since the member is gone after the delete.
		const LONG refs = InterlockedDecrement(&refs_);
		if (refs == 0)
			delete this;
		return (ULONG)refs;
	}

private:
	// The first reference is the creator's, who releases it after handing the object over; a
	// receiver that keeps the object adds its own.
	LONG refs_ = 1;
};

// Uses the COM allocator because the receiver frees the text with CoTaskMemFree. The terminator is
// copied too, so "en" takes (2 + 1) * 2 = 6 bytes. Returns null when memory runs out.
LPWSTR task_copy(const std::wstring &text)
{
	const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
	auto *copy = (LPWSTR)CoTaskMemAlloc(bytes);
	if (copy)
		memcpy(copy, text.c_str(), bytes);
	return copy;
}

// Our options object: only the first options interface; later versions are not answered.
class EnvOptions final : public ComObject<ICoreWebView2EnvironmentOptions, IID_ICoreWebView2EnvironmentOptions> {
public:
	explicit EnvOptions(std::wstring arguments) : arguments_(std::move(arguments)) {}

	HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR *value) override { return get(arguments_, value); }
	HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return put(arguments_, value); }
	HRESULT STDMETHODCALLTYPE get_Language(LPWSTR *value) override { return get(language_, value); }
	HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return put(language_, value); }
	HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR *value) override { return get(version_, value); }
	HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override { return put(version_, value); }
	HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL *allow) override
	{
		if (!allow)
			return E_POINTER;
		*allow = FALSE;
		return S_OK;
	}
	// Accepted and ignored; the getter keeps answering FALSE.
	HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

private:
	// An unset text reads as null with success.
	static HRESULT get(const std::wstring &text, LPWSTR *value)
	{
		if (!value)
			return E_POINTER;
		*value = nullptr;
		if (text.empty())
			return S_OK;
		*value = task_copy(text);
		return *value ? S_OK : E_OUTOFMEMORY;
	}
	static HRESULT put(std::wstring &text, LPCWSTR value)
	{
		// Null clears the text, and the getter then returns null again.
		text = value ? value : L"";
		return S_OK;
	}

	std::wstring arguments_, language_, version_;
};

// Checks the origin of the sending document before it reads the message, and passes the JSON on
// only for the page's own origin. Messages that are refused or cannot be read are dropped with
// S_OK.
class MsgHandler final
	: public ComObject<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler> {
public:
	HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2 *, ICoreWebView2WebMessageReceivedEventArgs *args) override
	{
		if (!args)
			return S_OK;
		LPWSTR source = nullptr;
		// Stays empty when the source cannot be read, and an empty origin matches no trusted one.
		std::string origin;
		if (SUCCEEDED(args->get_Source(&source)) && source)
			origin = page_origin(source);
		// Freeing null is allowed, so a failed get_Source needs no branch of its own.
		CoTaskMemFree(source);
		if (!page_origin_trusted(origin, ui_state().options.webdev)) {
			// Once per origin: a hostile frame could otherwise flood the log.
			if (warned_.insert(origin).second)
				blog(LOG_WARNING, "[ui] ignoring page messages from %s", origin.empty() ? "(no origin)" : origin.c_str());
			return S_OK;
		}
		LPWSTR json = nullptr;
		if (FAILED(args->get_WebMessageAsJson(&json)))
			return S_OK;
		if (json) {
			// The text is valid for this call only, as it is freed right afterwards.
			ui_dispatch(json);
			CoTaskMemFree(json);
		}
		return S_OK;
	}

private:
	std::set<std::string> warned_;
};

// Settings and message handler are put in place before Navigate, so they already hold for the
// first page and its earliest messages are heard.
void configure_view(ICoreWebView2 *view)
{
	UiState &ui = ui_state();
	ICoreWebView2Settings *settings = nullptr;
	if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
		settings->put_AreDefaultContextMenusEnabled(FALSE);
		settings->put_AreDevToolsEnabled(ui.options.webdev ? TRUE : FALSE);
		settings->Release();
	}

	auto *handler = new MsgHandler();
	EventRegistrationToken token{};
	view->add_WebMessageReceived(handler, &token);
	// Gives up the creator's reference; the view keeps the handler alive with its own.
	handler->Release();

	// The development server delivers the page itself, so the local folder is neither checked nor
	// mapped.
	if (ui.options.webdev) {
		view->Navigate(dev_server_address);
		return;
	}
	const std::wstring folder = ui_folder_path();
	const std::wstring index = folder + L"\\index.html";
	// A missing page is only logged, and the navigation below still goes ahead.
	if (GetFileAttributesW(index.c_str()) == INVALID_FILE_ATTRIBUTES)
		blog(LOG_WARNING, "[ui] the page is missing: %s", wide_to_utf8(index).c_str());
	ICoreWebView2_3 *view3 = nullptr;
	// Folder mapping belongs to a later view interface, which an older runtime may not offer.
	if (SUCCEEDED(view->QueryInterface(IID_ICoreWebView2_3, (void **)&view3)) && view3) {
		view3->SetVirtualHostNameToFolderMapping(virtual_host, folder.c_str(),
							 COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_ALLOW);
		view3->Release();
	} else {
		blog(LOG_WARNING, "[ui] the browser runtime cannot map the page folder; the page will not load");
	}
	view->Navigate(ui_page_address(false).c_str());
}

// Last link of the chain: stores controller and view in the shared UiState, where they stay until
// browser_host_release. A failure is logged and ends the chain.
class CtrlHandler final : public ComObject<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
					   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> {
public:
	HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller *controller) override
	{
		if (FAILED(result) || !controller) {
			blog(LOG_ERROR, "[ui] WebView2 controller creation failed (0x%08lx)", (unsigned long)result);
			return S_OK;
		}
		UiState &ui = ui_state();
		// The controller is only lent for this call, so keeping it needs a reference of our own.
		// The view from get_CoreWebView2 already comes with one.
		controller->AddRef();
		ui.controller = controller;
		// Works on ui.controller, so it must follow the assignment above.
		ui_resize_webview();

		ICoreWebView2 *view = nullptr;
		if (FAILED(controller->get_CoreWebView2(&view)) || !view) {
			blog(LOG_ERROR, "[ui] WebView2 controller has no view");
			return S_OK;
		}
		ui.webview = view;
		configure_view(view);
		// Started only once the view has been configured; the early returns above never set the
		// timer.
		SetTimer(ui.hwnd.load(), ui_timer_id, ui_timer_period_ms, nullptr);
		blog(LOG_INFO, "[ui] WebView2 ready (%s)", ui.options.webdev ? "dev" : "packaged");
		return S_OK;
	}
};

// Middle link of the chain: takes the environment and asks it for a controller in the main window.
class EnvHandler final : public ComObject<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
					  IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> {
public:
	HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment *environment) override
	{
		if (FAILED(result) || !environment) {
			blog(LOG_ERROR, "[ui] WebView2 environment creation failed (0x%08lx)", (unsigned long)result);
			return S_OK;
		}
		auto *handler = new CtrlHandler();
		const HRESULT hr = environment->CreateCoreWebView2Controller(ui_state().hwnd.load(), handler);
		// Covers a request that is refused at once; a failure that shows up later reaches
		// CtrlHandler.
		if (FAILED(hr))
			blog(LOG_ERROR, "[ui] WebView2 controller creation failed (0x%08lx)", (unsigned long)hr);
		handler->Release();
		return S_OK;
	}
};

// The installed runtime's version folder: per machine (64-bit, then 32-bit registry view),
// then per user.
bool find_runtime_folder(std::wstring &folder)
{
	struct Root {
		HKEY key;
		REGSAM view;
	};
	// The order is the priority: the first root with a non-empty text value wins, and later ones
	// are not read.
	const Root roots[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY}, {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
			      {HKEY_CURRENT_USER, 0}};
	for (const Root &root : roots) {
		HKEY key = nullptr;
		if (RegOpenKeyExW(root.key, runtime_client_key, 0, KEY_READ | root.view, &key) != ERROR_SUCCESS)
			continue;
		wchar_t value[MAX_PATH + 1] = {};
		// Offers one character less than the zeroed buffer holds, so the text is terminated even
		// when the stored value is not.
		DWORD type = 0, bytes = sizeof(value) - sizeof(wchar_t);
		const LONG status = RegQueryValueExW(key, runtime_value, nullptr, &type, (BYTE *)value, &bytes);
		RegCloseKey(key);
		// An empty value does not count as an installed runtime, and the search moves on to the
		// next root.
		if (status == ERROR_SUCCESS && type == REG_SZ && value[0]) {
			folder = value;
			return true;
		}
	}
	return false;
}

HRESULT last_error_hresult()
{
	// HRESULT_FROM_WIN32(0) is S_OK, so a failure without an error code has to become E_FAIL or it
	// would pass for success.
	const DWORD error = GetLastError();
	return error ? HRESULT_FROM_WIN32(error) : E_FAIL;
}

// Loads the runtime and asks it for an environment; the handler is called later on this
// thread only when this returns success.
HRESULT create_environment(const std::wstring &user_data, IUnknown *options, EnvHandler *handler, std::wstring &dll)
{
	std::wstring folder;
	if (!find_runtime_folder(folder))
		return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
	// Set before loading, so the caller can name the library in its message when the load fails.
	// It stays empty when no runtime was found.
	dll = folder + runtime_dll_suffix;
	// With these flags the library's own folder is searched for its dependencies, while the
	// current directory and PATH are not.
	HMODULE module = LoadLibraryExW(dll.c_str(), nullptr,
					LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
	if (!module)
		return last_error_hresult();
	auto create = (CreateWebViewEnvironmentWithOptionsInternalFn)(void *)GetProcAddress(
		module, "CreateWebViewEnvironmentWithOptionsInternal");
	if (!create) {
		// Read before FreeLibrary, which may overwrite the thread's last error.
		const HRESULT hr = last_error_hresult();
		FreeLibrary(module);
		return hr;
	}
	const HRESULT hr = create(true, 0, user_data.c_str(), options, handler);
	using CanUnloadFn = HRESULT(STDMETHODCALLTYPE *)();
	auto can_unload = (CanUnloadFn)(void *)GetProcAddress(module, "DllCanUnloadNow");
	// S_OK means that nothing from the module is still in use. Otherwise it stays loaded, since
	// its objects need its code.
	if (can_unload && can_unload() == S_OK)
		FreeLibrary(module);
	return hr;
}

std::wstring program_folder()
{
	wchar_t path[MAX_PATH + 1] = {};
	const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
	// A length of MAX_PATH means the path was cut, so it is treated as unknown and the result is
	// empty.
	std::wstring folder(path, length < MAX_PATH ? length : 0);
	const size_t slash = folder.find_last_of(L'\\');
	return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash);
}

} // namespace

std::wstring ui_user_data_folder()
{
	wchar_t local[MAX_PATH] = {};
	if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local)))
		return std::wstring();
	return std::wstring(local) + L"\\Sorvel\\WebView2";
}

std::wstring ui_folder_path()
{
	return program_folder() + L"\\..\\..\\data\\ui";
}

std::wstring ui_page_address(bool webdev)
{
	if (webdev)
		return dev_server_address;
	return std::wstring(L"https://") + virtual_host + L"/index.html";
}

std::string page_origin(const std::wstring &uri)
{
	const std::string text = wide_to_utf8(uri);
	const size_t scheme = text.find("://");
	if (scheme == std::string::npos || scheme == 0)
		return std::string();
	const size_t end = text.find_first_of("/?#", scheme + 3);
	return text.substr(0, end == std::string::npos ? text.size() : end);
}

bool page_origin_trusted(const std::string &origin, bool webdev)
{
	// Compares whole origins, so a longer host name that merely starts with the right text is
	// refused.
	return origin == virtual_origin || (webdev && origin == dev_server_origin);
}

void ui_resize_webview()
{
	UiState &ui = ui_state();
	// Before the controller exists there is nothing to size; CtrlHandler calls this again as soon
	// as there is.
	if (!ui.controller)
		return;
	RECT client{};
	GetClientRect(ui.hwnd.load(), &client);
	ui.controller->put_Bounds(client);
}

// True means that the runtime accepted the request, not that a view exists: that comes later,
// through EnvHandler and CtrlHandler, whose failures are only logged.
bool browser_host_start()
{
	UiState &ui = ui_state();
	if (ui.options.cdp) {
		wchar_t arguments[64];
		_snwprintf(arguments, 64, L"--remote-debugging-port=%d", ui.options.cdp_port);
		// _snwprintf leaves a text that fills the buffer without a terminator, so the last
		// character is set by hand.
		arguments[63] = L'\0';
		ui.env_options = new EnvOptions(arguments);
	}
	auto *handler = new EnvHandler();
	std::wstring dll;
	const HRESULT hr = create_environment(ui_user_data_folder(), ui.env_options, handler, dll);
	// A runtime that accepted the handler holds its own reference; otherwise this call destroys
	// it.
	handler->Release();
	if (SUCCEEDED(hr))
		return true;
	blog(LOG_ERROR,
	     "[ui] WebView2 runtime not available: value EBWebView under HKLM (64- and 32-bit views) and HKCU "
	     "\\%s, runtime %s, error 0x%08lx",
	     wide_to_utf8(runtime_client_key).c_str(), dll.empty() ? "not found" : wide_to_utf8(dll).c_str(),
	     (unsigned long)hr);
	// Set before the repaint is requested, so painting already sees it.
	ui.runtime_missing = true;
	InvalidateRect(ui.hwnd.load(), nullptr, TRUE);
	return false;
}

// The controller is closed before its last reference here is dropped. Clearing the pointers makes
// a second call do nothing and stops ui_resize_webview from using a closed controller.
void browser_host_release()
{
	UiState &ui = ui_state();
	if (ui.webview) {
		ui.webview->Release();
		ui.webview = nullptr;
	}
	if (ui.controller) {
		ui.controller->Close();
		ui.controller->Release();
		ui.controller = nullptr;
	}
}

// The options have a release of their own, so they can be kept after the view is gone.
void browser_host_release_options()
{
	UiState &ui = ui_state();
	if (ui.env_options) {
		ui.env_options->Release();
		ui.env_options = nullptr;
	}
}
