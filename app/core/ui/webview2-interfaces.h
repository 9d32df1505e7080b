/*
 * Describes the browser runtime's binary contract to the compiler: interface ids, vtable shapes
 * and the type of the runtime DLL's entry point. The chain starts at that entry point, whose
 * handler receives an environment; the environment creates a controller for a window through a
 * second handler, and the controller hands out the view. The view gives access to settings,
 * navigation and the page's messages. Both creation steps report through Invoke, so an interface
 * further down the chain cannot be had before the handler ahead of it has run. Calls bind by
 * vtable position, not by name.
 */
#pragma once
// The browser runtime's COM interfaces that the browser host calls or implements, declared
// here because no header of the runtime's kit is available to this build. Each interface
// lists every method up to the last one the host calls, in the runtime's vtable order; the
// ones the host never calls keep their place with opaque parameter types. Nothing in this
// build can check the layout against a real runtime.

#include <windows.h>
#include <objbase.h>
#include <eventtoken.h>

// Opaque parameter types of methods the host never calls.
using WebView2Opaque = IUnknown;

// The structs below carry no uuid attribute, so __uuidof cannot supply these ids and each
// QueryInterface has to name its constant. Id and struct are paired by name alone: asking for one
// id and casting the result to another struct compiles, then calls through the wrong vtable.
constexpr GUID IID_ICoreWebView2Environment = {
	0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
// The entry point takes its options as a plain IUnknown, so the runtime reaches the real interface
// by asking the object for this id.
constexpr GUID IID_ICoreWebView2EnvironmentOptions = {
	0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
constexpr GUID IID_ICoreWebView2Controller = {
	0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
constexpr GUID IID_ICoreWebView2 = {
	0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
// Requested from an existing view through QueryInterface. A runtime older than the interface
// answers E_NOINTERFACE, so the result has to be checked before use.
constexpr GUID IID_ICoreWebView2_2 = {
	0x9e8f0cf8, 0xe670, 0x4b5e, {0xb2, 0xbc, 0x73, 0xe0, 0x61, 0xe3, 0x18, 0x4c}};
constexpr GUID IID_ICoreWebView2_3 = {
	0xa0d6df20, 0x3b92, 0x416d, {0xaa, 0x0c, 0x43, 0x7a, 0x9c, 0x72, 0x78, 0x57}};
constexpr GUID IID_ICoreWebView2Settings = {
	0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
constexpr GUID IID_ICoreWebView2WebMessageReceivedEventArgs = {
	0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
// An object implementing this handler must answer QueryInterface for both this id and
// IID_IUnknown, and return E_NOINTERFACE for ids it does not implement.
constexpr GUID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler = {
	0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
constexpr GUID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler = {
	0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
constexpr GUID IID_ICoreWebView2WebMessageReceivedEventHandler = {
	0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};

// The fixed 32-bit underlying type keeps the value at the width the runtime reads in
// SetVirtualHostNameToFolderMapping.
enum COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND : int32_t {
	COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_DENY = 0,
	COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_ALLOW = 1,
	// The middle course for other origins: an image from the mapped host still loads into their
	// pages, while a fetch of the same file is refused.
	COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND_DENY_CORS = 2,
};

// The handlers below mention these types before their definitions; pointers to incomplete types
// are enough there.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2WebMessageReceivedEventArgs;

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
	// Check error_code before touching result. The pointer is only lent for the duration of the
	// call, so a handler that keeps the environment must AddRef it before returning.
	virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code, ICoreWebView2Environment *result) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
	// The controller is lent too. Without an AddRef here, the runtime's own release after the
	// callback can be the last one, and the browser closes with it.
	virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error_code, ICoreWebView2Controller *result) = 0;
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
	virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2 *sender, ICoreWebView2WebMessageReceivedEventArgs *args) = 0;
};

struct ICoreWebView2EnvironmentOptions : IUnknown {
	// The caller frees the returned string with CoTaskMemFree, so an implementation has to
	// allocate it with CoTaskMemAlloc; a pointer to a literal or a member would be freed wrongly.
	// The other two string getters follow the same rule.
	virtual HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR *value) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Language(LPWSTR *value) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR *value) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
	// BOOL is a four-byte integer. An implementation that wrote a one-byte C++ bool through this
	// pointer would leave three bytes unset.
	virtual HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL *allow) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};

struct ICoreWebView2Environment : IUnknown {
	// A success code means only that the request was accepted; the controller or the error arrives
	// later in the handler's Invoke. That callback needs the calling thread's message loop, so
	// blocking the thread while waiting for it would wait forever.
	virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
		HWND parent_window, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler *handler) = 0;
};

// IUnknown takes slots 0 to 2, so get_CoreWebView2 lands in slot 25, byte offset 200 with 8-byte
// pointers. Dropping just the unused ZoomFactorChanged pair would move it to slot 23, and the call
// would run NotifyParentWindowPositionChanged instead.
struct ICoreWebView2Controller : IUnknown {
	virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL *visible) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT *bounds) = 0;
	// The rectangle is relative to the parent's client area and does not follow the window by
	// itself, so it has to be set again after each resize.
	virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double *zoom) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) = 0;
	// An interface pointer has the same size whatever it points to, so the opaque type keeps the
	// signature's shape. It also accepts any COM object, so declare the real handler interface
	// before starting to use such a method.
	virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(WebView2Opaque *handler, EventRegistrationToken *token) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) = 0;
	virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) = 0;
	virtual HRESULT STDMETHODCALLTYPE MoveFocus(int32_t reason) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(WebView2Opaque *handler, EventRegistrationToken *token) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_GotFocus(WebView2Opaque *handler, EventRegistrationToken *token) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_LostFocus(WebView2Opaque *handler, EventRegistrationToken *token) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(WebView2Opaque *handler, EventRegistrationToken *token) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND *parent) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
	virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
	// Shuts the browser down even while references are still held, which Release alone cannot do.
	// The references must still be released afterwards.
	virtual HRESULT STDMETHODCALLTYPE Close() = 0;
	// The view comes back with a reference of its own that the caller has to release.
	virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2 **view) = 0;
};

struct ICoreWebView2Settings : IUnknown {
	virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL *value) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL *value) = 0;
	// Covers both directions: with FALSE, page messages no longer raise WebMessageReceived and the
	// PostWebMessage calls fail. Like the other settings, it takes effect at the next navigation,
	// so set it before the first one.
	virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL *value) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL *value) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL *value) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL *value) = 0;
	virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
	virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR *source) = 0;
	// The text is JSON even for a plain string: a page that posts hi is reported as "hi", four
	// characters with the quotes. The caller frees it with CoTaskMemFree.
	virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR *json) = 0;
};

// Slots 3..60.
struct ICoreWebView2 : IUnknown {
	virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings **settings) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR *uri) = 0;
	// Returns before the page has loaded. The URI needs its scheme; a bare host name is rejected.
	virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
	virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;
	// Slots 7..26: ten add/remove pairs of navigation, frame, dialog, permission and
	// process events.
	virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR, WebView2Opaque *) = 0;
	virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) = 0;
	virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR, WebView2Opaque *) = 0;
	virtual HRESULT STDMETHODCALLTYPE CapturePreview(int32_t, IStream *, WebView2Opaque *) = 0;
	virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
	// The text must be valid JSON and reaches the page already parsed, while
	// PostWebMessageAsString delivers its text to the page as a string.
	virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
	virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) = 0;
	// Slot 34: four methods in 3 to 6, ten pairs up to 26, then seven methods up to 33. The view
	// holds a reference to the handler until remove_WebMessageReceived gets the token written
	// here.
	virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler *handler,
								EventRegistrationToken *token) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) = 0;
	// The methods from here to slot 60 must stay even if nothing calls them: ICoreWebView2_2 and
	// ICoreWebView2_3 append to this table, so losing one shifts every method they add.
	virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR, LPCWSTR, WebView2Opaque *) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32 *) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL *) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL *) = 0;
	virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;
	virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;
	virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR, WebView2Opaque **) = 0;
	virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
	virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR *) = 0;
	virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT *) = 0;
	virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) = 0;
	virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;
	virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL *) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR, int32_t) = 0;
	virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR, int32_t) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) = 0;
};

// Slots 61..67.
struct ICoreWebView2_2 : ICoreWebView2 {
	virtual HRESULT STDMETHODCALLTYPE add_WebResourceResponseReceived(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_WebResourceResponseReceived(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(WebView2Opaque *) = 0;
	virtual HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(WebView2Opaque *, EventRegistrationToken *) = 0;
	virtual HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(EventRegistrationToken) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_CookieManager(WebView2Opaque **) = 0;
	virtual HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment **) = 0;
};

// Slots 68..72.
struct ICoreWebView2_3 : ICoreWebView2_2 {
	virtual HRESULT STDMETHODCALLTYPE TrySuspend(WebView2Opaque *) = 0;
	virtual HRESULT STDMETHODCALLTYPE Resume() = 0;
	virtual HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL *) = 0;
	// Slot 71, three after the inherited table ends at 67. Requests to host_name are then answered
	// from folder_path, so index.html on that host reads index.html in that folder. Map the folder
	// before navigating to the host, or the first load cannot find it.
	virtual HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(
		LPCWSTR host_name, LPCWSTR folder_path, COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND access_kind) = 0;
};

// The runtime DLL's environment entry point.
using CreateWebViewEnvironmentWithOptionsInternalFn = HRESULT(STDMETHODCALLTYPE *)(
	bool unknown, int runtime_type, PCWSTR user_data_folder, IUnknown *options,
	ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *handler);
