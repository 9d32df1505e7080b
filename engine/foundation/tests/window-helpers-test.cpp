/*
 * Tests how windows are encoded as strings, rated, listed and searched, first on plain texts and
 * then on real windows. Windows of the calling process are left out of lists and searches, so
 * window_host starts a copied executable that opens windows with chosen classes and titles, and
 * waits until they exist. own_window adds windows of this process for the cases that must be
 * skipped or that act as a frame. window_list holds the property list being filled, and
 * decoded_window splits its values back into parts. Classes of host windows carry the process id,
 * which keeps them apart from unrelated windows.
 */
#include "test-support.h"

#include <process.h>
#include <string.h>
#include <string>
#include <vector>
#include <windows.h>

#include "foundation/bmem.h"
#include "foundation/dstr.h"
#include "foundation/os-text.h"
#include "foundation/window-helpers-internal.h"
#include "foundation/window-helpers.h"
#include "objects/kiv-data.h"
#include "objects/properties.h"

namespace {

// The rating of a window that does not match at all. Lower ratings are better, and 0 is a full
// match.
const int worst = MS_WINDOW_RATING_WORST;

std::string pid_text()
{
	return std::to_string(_getpid());
}

// A std::string must not be built from null. The marker also keeps a missing part distinct from an
// empty one, which the codec tests rely on.
std::string str_or_null(const char *text)
{
	return text ? text : "(null)";
}

// A string that was never written has no array and reads as empty here. Tests that must tell
// untouched from empty therefore fill the string with "kept" first.
std::string dstr_text(const struct dstr &s)
{
	return s.array ? s.array : "";
}

// Starts zeroed, so it can be handed to the dstr functions at once, and frees its text even when
// an ASSERT leaves the test early.
struct owned_string {
	struct dstr s = {};
	~owned_string() { dstr_free(&s); }
};

// Returns a copy, because the built text is freed together with out when the function ends.
std::string window_string(const char *title, const char *window_class, const char *exe)
{
	owned_string out;
	ms_window_string_build(&out.s, title, window_class, exe);
	return dstr_text(out.s);
}

// Owns the three parts of a split window string. The encoded order is title, class, executable,
// while ms_build_window_strings takes the class pointer first. Parts stay null when the string
// cannot be split. An instance must not be copied, since both copies would free the same pointers.
struct decoded_window {
	char *window_class = nullptr;
	char *title = nullptr;
	char *exe = nullptr;
	explicit decoded_window(const char *str) { ms_build_window_strings(str, &window_class, &title, &exe); }
	~decoded_window()
	{
		bfree(window_class);
		bfree(title);
		bfree(exe);
	}
};

/* ------------------------------------------------------------------------- */
/* window string codec                                                       */

TEST(WindowString, EncodesEachPartAndDecodesItBack)
{
	// A hash becomes #22 and a colon becomes #3A, so the two colons left in the result are the
	// separators: "a:b#c" turns into "a#3Ab#22c". Text that already looks like an escape must
	// survive as well: the title "#22" becomes "#2222", and decoding may turn just the first three
	// characters back into a hash.
	struct codec_case {
		const char *title;
		const char *window_class;
		const char *exe;
		const char *encoded;
	} cases[] = {
		{"a:b#c", "Cls", "x.exe", "a#3Ab#22c:Cls:x.exe"},
		{":#", "#:", "a#3A:b.exe", "#3A#22:#22#3A:a#223A#3Ab.exe"},
		{"#22", "#3A", "::", "#2222:#223A:#3A#3A"},
		{"#", ":", "##", "#22:#3A:#22#22"},
		{"", "", "", "::"},
		{"Ünï: 日本#", "Kl#ässe:1", "prög#:ram.exe", "Ünï#3A 日本#22:Kl#22ässe#3A1:prög#22#3Aram.exe"},
	};
	for (const codec_case &c : cases) {
		SCOPED_TRACE(c.encoded);
		std::string encoded = window_string(c.title, c.window_class, c.exe);
		EXPECT_EQ(encoded, c.encoded);

		// Decodes the string actually produced, so these checks cover the round trip and not just
		// the table text.
		decoded_window decoded(encoded.c_str());
		EXPECT_EQ(str_or_null(decoded.title), c.title);
		EXPECT_EQ(str_or_null(decoded.window_class), c.window_class);
		EXPECT_EQ(str_or_null(decoded.exe), c.exe);
	}
}

TEST(WindowString, NeedsThreePartsAndKeepsEmptyOnes)
{
	// Splitting needs two unescaped colons. "a#3Ab:c" has one, because the escaped colon belongs
	// to the title, so it yields two parts and is refused like "a:b".
	for (const char *str : {(const char *)nullptr, "", "title only", "a:b", "a#3Ab:c"}) {
		SCOPED_TRACE(str_or_null(str));
		// The outputs start as non-null literals to prove that a refusal overwrites them with
		// null. They must not be passed to bfree, which is why decoded_window is not used here.
		char *window_class = (char *)"stale", *title = (char *)"stale", *exe = (char *)"stale";
		ms_build_window_strings(str, &window_class, &title, &exe);
		EXPECT_EQ(window_class, nullptr);
		EXPECT_EQ(title, nullptr);
		EXPECT_EQ(exe, nullptr);
	}

	// Two adjacent colons enclose an empty class, which has to come back as an empty string and
	// not as null, and must not shift the executable into its place.
	decoded_window empty_class("a::c.exe");
	EXPECT_EQ(str_or_null(empty_class.title), "a");
	EXPECT_EQ(str_or_null(empty_class.window_class), "");
	EXPECT_EQ(str_or_null(empty_class.exe), "c.exe");

	// Text after a third separator is dropped and does not become part of the executable.
	decoded_window extra("t:c:e.exe:more");
	EXPECT_EQ(str_or_null(extra.title), "t");
	EXPECT_EQ(str_or_null(extra.window_class), "c");
	EXPECT_EQ(str_or_null(extra.exe), "e.exe");
}

/* ------------------------------------------------------------------------- */
/* ratings and internal executables on plain texts                            */

TEST(WindowRating, FollowsPriorityAndSearchKind)
{
	// Mismatches add up: a different title costs 1 and, when the class comes first, a different
	// executable costs 4096. With both different the rating is 4096 + 1 = 4097, so the right title
	// under a renamed program still beats the wrong one. A mismatch in the part that has priority
	// gives the worst rating whatever else fits.
	struct rating_case {
		int priority;
		const char *window_class, *title, *exe;
		const char *cur_class, *cur_title, *cur_exe;
		int rating;
	} cases[] = {
		// class first: the executable only weighs in after the class matched
		{0, "Cls", "Title", "app.exe", "Cls", "Title", "app.exe", 0},
		{0, "Cls", "Title", "app.exe", "Cls", "Other", "app.exe", 1},
		{0, "Cls", "Title", "app.exe", "Cls", "Title", "other.exe", 4096},
		{0, "Cls", "Title", "app.exe", "Cls", "Other", "other.exe", 4097},
		{0, "Cls", "Title", "app.exe", "Other", "Title", "app.exe", worst},
		{0, "cls", "TITLE", "APP.EXE", "CLS", "title", "app.exe", 0},
		// a generic class turns a class search into a title search
		{0, "Chrome_WidgetWin_1", "Page", "a.exe", "Other", "page", "b.exe", 0},
		{0, "Chrome_WidgetWin_1", "Page", "a.exe", "Chrome_WidgetWin_1", "Other", "a.exe", worst},
		{0, "my_sdl_APP_class", "Game", "a.exe", "x", "Game", "b.exe", 0},
		{2, "Chrome_WidgetWin_1", "Page", "a.exe", "x", "Other", "a.exe", 1},
		// title first
		{1, "Cls", "Title", "app.exe", "Other", "Title", "other.exe", 0},
		{1, "Cls", "Title", "app.exe", "Cls", "Other", "app.exe", worst},
		// executable first
		{2, "Cls", "Title", "app.exe", "Other", "Title", "app.exe", 0},
		{2, "Cls", "Title", "app.exe", "Other", "Else", "APP.exe", 1},
		{2, "Cls", "Title", "app.exe", "Cls", "Title", "other.exe", worst},
		// a modern application is found by its title (and executable) alone
		{0, "Windows.UI.Core.CoreWindow", "Calc", "a.exe", "Other", "Calc", "b.exe", 0},
		{0, "windows.ui.core.corewindow", "Calc", "a.exe", "Windows.UI.Core.CoreWindow", "Else", "a.exe",
		 worst},
		{2, "WinUIDesktopWin32WindowClass", "Calc", "a.exe", "x", "Calc", "b.exe", worst},
		{2, "WinUIDesktopWin32WindowClass", "Calc", "a.exe", "x", "Calc", "a.exe", 0},
		{2, "WinUIDesktopWin32WindowClass", "Calc", "a.exe", "x", "Else", "a.exe", worst},
		// unknown priorities match nothing
		{3, "Cls", "Title", "app.exe", "Cls", "Title", "app.exe", worst},
		{-1, "Cls", "Title", "app.exe", "Cls", "Title", "app.exe", worst},
	};
	for (const rating_case &c : cases) {
		SCOPED_TRACE(std::to_string(c.priority) + " " + c.window_class + " " + c.title + " vs " + c.cur_class +
			     " " + c.cur_title + " " + c.cur_exe);
		EXPECT_EQ(ms_window_rate((enum window_priority)c.priority, c.window_class, c.title, c.exe, c.cur_class,
					 c.cur_title, c.cur_exe),
			  c.rating);
	}
}

TEST(WindowRating, InternalExecutablesIgnoreCase)
{
	// Most entries are whole file names. The last one has no extension and is accepted for its
	// beginning "windowsinternal" alone, as is the long InputApp name before it.
	const char *internal[] = {"StartMenuExperienceHost.exe", "applicationframehost.exe",
				  "PeopleExperienceHost.exe",    "ShellExperienceHost.exe",
				  "Microsoft.Notes.exe",         "SystemSettings.exe",
				  "TextInputHost.exe",           "SearchApp.exe",
				  "Video.UI.exe",                "SearchUI.exe",
				  "LockApp.exe",                 "Cortana.exe",
				  "GameBar.exe",                 "TabTip.exe",
				  "TIME.EXE",                    "WindowsInternal.ComposableShell.Experiences.TextInput.InputApp.exe",
				  "windowsinternalanything"};
	for (const char *exe : internal)
		EXPECT_TRUE(ms_is_internal_window_exe(exe)) << exe;

	// Near misses: "mytime.exe" and "time.exe.bak" contain a listed name but are not equal to it,
	// "tabtip" lacks the extension, and "windowsinterna.exe" is one letter short of the prefix.
	for (const char *exe : {"notepad.exe", "mytime.exe", "time.exe.bak", "tabtip", "windowsinterna.exe", ""})
		EXPECT_FALSE(ms_is_internal_window_exe(exe)) << exe;
}

/* ------------------------------------------------------------------------- */
/* real windows in this process and in a host process                        */

struct host_window {
	char kind; // 'n' shown, 'm' minimised, 't' tool window
	std::string window_class;
	std::string title;
};

// Runs a copy of the window host under a chosen executable name, so the windows belong
// to another process whose image name the test controls.
class window_host {
public:
	// Any step that fails records a test failure and returns with ok_ still false, as a
	// constructor has no result to give. Tests must check ok() before they look for windows. The
	// destructor runs in that case too and copes with whatever was set up so far.
	window_host(const std::string &exe_name, const std::vector<host_window> &windows) : exe_name_(exe_name)
	{
		static int serial = 0;
		// The serial number separates hosts that run side by side in one test, so their folders
		// and event names do not collide.
		const std::string tag = pid_text() + "-" + std::to_string(++serial);

		wchar_t temp[MAX_PATH];
		GetTempPathW(MAX_PATH, temp);
		// GetTempPathW returns a path that ends in a backslash, so no separator is added.
		dir_ = std::wstring(temp) + L"kiv-window-host-" + test_support::widen(tag);
		CreateDirectoryW(dir_.c_str(), nullptr);
		// A folder per host lets the copy bear any name, even explorer.exe, without meeting
		// another file.
		exe_path_ = dir_ + L"\\" + test_support::widen(exe_name);
		std::wstring source = test_support::widen(test_support::program_folder() + "\\test-window-host.exe");
		if (!CopyFileW(source.c_str(), exe_path_.c_str(), FALSE)) {
			ADD_FAILURE() << "cannot copy the window host to " << exe_name;
			return;
		}

		std::wstring ready_name = L"kiv-window-host-ready-" + test_support::widen(tag);
		std::wstring quit_name = L"kiv-window-host-quit-" + test_support::widen(tag);
		// Both events are created before the process starts, since it receives nothing but their
		// names. They are manual-reset, so a signal stays visible no matter when the other side
		// looks.
		ready_ = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
		quit_ = CreateEventW(nullptr, TRUE, FALSE, quit_name.c_str());

		// The arguments are the program, the two event names and then kind, class and title for
		// each window. The quotes keep titles with spaces together and make an empty title count
		// as an argument. Classes and titles must not contain quotes themselves.
		std::wstring cmd = L"\"" + exe_path_ + L"\" \"" + ready_name + L"\" \"" + quit_name + L"\"";
		for (const host_window &w : windows) {
			cmd += L" ";
			cmd += (wchar_t)w.kind;
			cmd += L" \"" + test_support::widen(w.window_class) + L"\" \"" + test_support::widen(w.title) + L"\"";
		}

		STARTUPINFOW si = {};
		si.cb = sizeof(si);
		PROCESS_INFORMATION pi = {};
		// CreateProcessW may write to its command line, so it gets the string's own buffer and not
		// a constant pointer.
		if (!CreateProcessW(exe_path_.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
				    &pi)) {
			ADD_FAILURE() << "cannot start " << exe_name << ": " << GetLastError();
			return;
		}
		// The thread handle has no further use; the process handle is kept for the waits and for
		// the shutdown.
		CloseHandle(pi.hThread);
		process_ = pi.hProcess;

		// Waiting on the process as well reports a host that dies early at once instead of after
		// 20 seconds. When both are signalled the lower index wins, so a ready host counts as
		// ready.
		HANDLE waits[2] = {ready_, process_};
		DWORD rc = WaitForMultipleObjects(2, waits, FALSE, 20000);
		if (rc != WAIT_OBJECT_0) {
			// After a timeout the process is still running, and the code read here is then
			// STILL_ACTIVE, not a real exit code.
			DWORD code = 0;
			GetExitCodeProcess(process_, &code);
			ADD_FAILURE() << exe_name << " did not create its windows (wait " << rc << ", exit code "
				      << code << ")";
			return;
		}
		ok_ = true;
	}

	~window_host()
	{
		if (process_) {
			// Asks the host to quit and gives it ten seconds before it is terminated. The second
			// wait matters because termination is asynchronous.
			SetEvent(quit_);
			if (WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0) {
				TerminateProcess(process_, 1);
				WaitForSingleObject(process_, 10000);
			}
			CloseHandle(process_);
		}
		if (ready_)
			CloseHandle(ready_);
		if (quit_)
			CloseHandle(quit_);
		// This has to come after the process has ended, as Windows does not delete the image of a
		// running program. The folder must be empty before it can be removed, so the file goes
		// first.
		DeleteFileW(exe_path_.c_str());
		RemoveDirectoryW(dir_.c_str());
	}

	bool ok() const { return ok_; }

	// Both texts must match, and just top-level windows are searched. The result is null when no
	// such window exists.
	HWND find(const std::string &window_class, const std::string &title) const
	{
		return FindWindowW(test_support::widen(window_class).c_str(), test_support::widen(title).c_str());
	}

private:
	std::string exe_name_;
	std::wstring dir_;
	std::wstring exe_path_;
	HANDLE ready_ = nullptr;
	HANDLE quit_ = nullptr;
	HANDLE process_ = nullptr;
	bool ok_ = false;
};

LRESULT CALLBACK own_proc(HWND window, UINT msg, WPARAM wparam, LPARAM lparam)
{
	return DefWindowProcW(window, msg, wparam, lparam);
}

// A shown top-level window of this process. It lives until the test process ends:
// hiding or destroying a shown window under Wine without a window manager waits two
// seconds for the window manager that never answers.
class own_window {
public:
	own_window(const std::wstring &window_class, const std::wstring &title, HWND parent = nullptr)
	{
		WNDCLASSW wc = {};
		wc.lpfnWndProc = own_proc;
		wc.hInstance = GetModuleHandleW(nullptr);
		wc.lpszClassName = window_class.c_str();
		// The result is ignored because a class may already be registered: the parameterised
		// search test runs twice in one process with the same class name, and the second window
		// simply uses the existing class.
		RegisterClassW(&wc);
		window_ = CreateWindowExW(0, window_class.c_str(), title.c_str(),
					  parent ? WS_CHILD | WS_VISIBLE : WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, parent,
					  nullptr, wc.hInstance, nullptr);
		// A top-level window is created hidden and then shown without taking the focus. A child
		// gets WS_VISIBLE right away and needs no separate call.
		if (window_ && !parent)
			ShowWindow(window_, SW_SHOWNOACTIVATE);
	}
	HWND get() const { return window_; }

private:
	HWND window_ = nullptr;
};

// A copy of one list entry: name is the displayed text, such as "[a.exe]: A", and value is the
// encoded window string.
struct list_item {
	std::string name;
	std::string value;
	bool disabled;
};

// A property set with one string list in it, as the functions under test expect. The list is
// created through props_, and destroying props_ is the whole cleanup.
class window_list {
public:
	window_list()
	{
		props_ = kiv_properties_create();
		list_ = kiv_properties_add_list(props_, "window", "Window", KIV_COMBO_TYPE_LIST,
						KIV_COMBO_FORMAT_STRING);
	}
	~window_list() { kiv_properties_destroy(props_); }
	kiv_properties_t *props() const { return props_; }
	kiv_property_t *list() const { return list_; }

	// Takes a snapshot. Later changes to the list do not show in it, so tests call this again
	// after each step that may insert something.
	std::vector<list_item> items() const
	{
		std::vector<list_item> out;
		for (size_t i = 0; i < kiv_property_list_item_count(list_); i++)
			out.push_back({str_or_null(kiv_property_list_item_name(list_, i)),
				       str_or_null(kiv_property_list_item_string(list_, i)),
				       kiv_property_list_item_disabled(list_, i)});
		return out;
	}

	// The item whose value is the given window string, or null.
	const list_item *find_value(const std::vector<list_item> &items, const std::string &value) const
	{
		// The returned pointer refers into the vector passed in, so it is invalid once that vector
		// is reassigned or destroyed.
		for (const list_item &item : items)
			if (item.value == value)
				return &item;
		return nullptr;
	}

	bool has_title(const std::vector<list_item> &items, const std::string &title) const
	{
		for (const list_item &item : items) {
			// Compares decoded titles, so callers pass plain text even when it contains colons or
			// hashes. Values that do not split into three parts have no title and are passed over.
			decoded_window decoded(item.value.c_str());
			if (decoded.title && title == decoded.title)
				return true;
		}
		return false;
	}

private:
	kiv_properties_t *props_;
	kiv_property_t *list_;
};

TEST(WindowProperties, ReadTitleClassAndExecutable)
{
	const std::string pid = pid_text();

	// Titles past 1024 units take the exactly sized buffer.
	std::wstring long_title;
	for (int i = 0; i < 3000; i++)
		long_title += (wchar_t)(L'a' + i % 26);
	long_title += L" \u00dcnicode \u65e5\u672c";
	std::wstring class_name = L"KivReadCls\u00e4" + test_support::widen(pid);
	// Padding to 255 units brings the name close to the longest class name Windows accepts, which
	// would expose a buffer that is too small.
	class_name.resize(255, L'x');
	own_window own(class_name, long_title);
	ASSERT_NE(own.get(), nullptr);

	owned_string title, window_class, exe;
	ms_get_window_title(&title.s, own.get());
	ms_get_window_class(&window_class.s, own.get());
	char *expected_title = nullptr, *expected_class = nullptr;
	// The expected texts are converted as a whole from the original wide strings, so a cut or
	// damaged character in either result shows up as a difference.
	os_wcs_to_utf8_ptr(long_title.c_str(), 0, &expected_title);
	os_wcs_to_utf8_ptr(class_name.c_str(), 0, &expected_class);
	EXPECT_EQ(dstr_text(title.s), expected_title);
	EXPECT_EQ(dstr_text(window_class.s), expected_class);
	bfree(expected_title);
	bfree(expected_class);

	// A window of this process has no executable to offer; the string stays untouched.
	dstr_copy(&exe.s, "kept");
	EXPECT_FALSE(ms_get_window_exe(&exe.s, own.get()));
	EXPECT_EQ(dstr_text(exe.s), "kept");

	// No text: nothing is written.
	own_window untitled(L"KivUntitledCls" + test_support::widen(pid), L"");
	owned_string none;
	dstr_copy(&none.s, "kept");
	ms_get_window_title(&none.s, untitled.get());
	EXPECT_EQ(dstr_text(none.s), "kept");

	// The hash in the name shows that ms_get_window_exe returns the raw file name; escaping takes
	// place when the window string is built.
	const std::string host_exe = "kiv#read-" + pid + ".exe";
	window_host host(host_exe, {{'n', "KivHostCls" + pid, "Host title " + pid}});
	ASSERT_TRUE(host.ok());
	HWND other = host.find("KivHostCls" + pid, "Host title " + pid);
	ASSERT_NE(other, nullptr);
	// exe still holds "kept" at this point, so the comparison below also proves that the name
	// replaces the old text and is not appended.
	EXPECT_TRUE(ms_get_window_exe(&exe.s, other));
	EXPECT_EQ(dstr_text(exe.s), host_exe);

	// A handle that names no window belongs to no process that can be opened.
	EXPECT_TRUE(ms_get_window_exe(&exe.s, (HWND)(uintptr_t)0x7ffffff0));
	EXPECT_EQ(dstr_text(exe.s), "unknown");
}

// The filter callback has no context argument, so it shares its expectations and findings with the
// test through these two variables. filter_host_class must be set before the fill starts.
bool filter_calls_seen_host = false;
std::string filter_host_class;

bool reject_titles_with_rejected(const char *title, const char *window_class, const char *exe)
{
	// Foreign windows pass through the filter too, so the check applies to the host's class alone.
	// The executable has to arrive unescaped, with its hash intact.
	if (window_class && filter_host_class == window_class) {
		filter_calls_seen_host = true;
		EXPECT_EQ(std::string(exe), "kiv#fill-" + pid_text() + ".exe");
	}
	// True keeps the window in the list, false leaves it out.
	return strstr(title, "Rejected") == nullptr;
}

TEST(WindowList, ListsOtherProcessesWindowsWithTheirWindowStrings)
{
	const std::string pid = pid_text();
	const std::string exe = "kiv#fill-" + pid + ".exe";
	// Class, title and executable contain separators or escape characters, so a value that was not
	// encoded could not equal the expected string.
	const std::string cls = "Kiv:Cls#" + pid;
	const std::string title = "Title: #1 " + pid;
	window_host host(exe, {{'n', cls, title}, {'n', cls, "Rejected " + pid}});
	ASSERT_TRUE(host.ok());
	own_window own(L"KivOwnCls" + test_support::widen(pid), L"Own window " + test_support::widen(pid));

	window_list list;
	ms_fill_window_list(list.list(), WINDOW_SEARCH_INCLUDE_MINIMIZED, nullptr);
	std::vector<list_item> items = list.items();

	const std::string value = window_string(title.c_str(), cls.c_str(), exe.c_str());
	// Spells the encoding out by hand to pin the exact format. With a process id of 42 the title
	// "Title: #1 42" becomes "Title#3A #221 42", where #22 is the hash and the following 1 is
	// ordinary text.
	EXPECT_EQ(value, "Title#3A #221 " + pid + ":Kiv#3ACls#22" + pid + ":kiv#22fill-" + pid + ".exe");
	const list_item *item = list.find_value(items, value);
	ASSERT_NE(item, nullptr);
	// The displayed name uses the plain texts; the escapes belong to the value alone.
	EXPECT_EQ(item->name, "[" + exe + "]: " + title);
	EXPECT_FALSE(item->disabled);
	EXPECT_TRUE(list.has_title(items, "Rejected " + pid));

	// Windows of the calling process never appear.
	EXPECT_FALSE(list.has_title(items, "Own window " + pid));
	// Looks for the class in the raw values, so the own window would be found even if it were
	// listed under another title.
	for (const list_item &it : items)
		EXPECT_EQ(it.value.find("KivOwnCls" + pid), std::string::npos) << it.value;

	// The filter sees each window's texts and can leave windows out.
	filter_host_class = cls;
	window_list filtered;
	ms_fill_window_list(filtered.list(), WINDOW_SEARCH_INCLUDE_MINIMIZED, reject_titles_with_rejected);
	items = filtered.items();
	EXPECT_TRUE(filter_calls_seen_host);
	// The accepted window must still be there, which shows that the filter removes single windows
	// and does not empty the list.
	EXPECT_NE(filtered.find_value(items, value), nullptr);
	EXPECT_FALSE(filtered.has_title(items, "Rejected " + pid));
}

std::string closing_class;
HWND closed_window = nullptr;

// Closes the first window of the host class it is shown, in the middle of the fill.
bool close_first_host_window(const char *title, const char *window_class, const char *exe)
{
	// closed_window doubles as the flag that the job is done. After the first host window has been
	// closed, the remaining ones are accepted.
	if (closed_window || closing_class != window_class)
		return true;
	// The texts are plain ASCII, so the narrow call can take them unchanged. Each title has its
	// own number, so this finds the very window being shown to the filter.
	closed_window = FindWindowA(window_class, title);
	// The message is posted because the window belongs to another process that handles it in its
	// own time. The loop then waits up to 1000 times 10 ms, so the fill resumes with a window
	// handle that is really dead.
	PostMessageW(closed_window, WM_CLOSE, 0, 0);
	for (int i = 0; i < 1000 && IsWindow(closed_window); i++)
		Sleep(10);
	EXPECT_FALSE(IsWindow(closed_window));
	return false;
}

TEST(WindowList, WindowClosingDuringTheFillLeavesTheOthersListed)
{
	const std::string pid = pid_text();
	closing_class = "KivClosingCls" + pid;
	std::vector<host_window> windows;
	for (int i = 0; i < 5; i++)
		windows.push_back({'n', closing_class, "Closing " + std::to_string(i) + " " + pid});
	window_host host("kivclosing-" + pid + ".exe", windows);
	ASSERT_TRUE(host.ok());

	window_list list;
	ms_fill_window_list(list.list(), WINDOW_SEARCH_INCLUDE_MINIMIZED, close_first_host_window);
	ASSERT_NE(closed_window, nullptr);
	std::vector<list_item> items = list.items();

	int listed = 0;
	for (const list_item &item : items) {
		decoded_window decoded(item.value.c_str());
		if (decoded.window_class && closing_class == decoded.window_class)
			listed++;
	}
	// Five windows were opened and one was closed and refused, so four remain. A walk that stopped
	// at the dead window could list fewer.
	EXPECT_EQ(listed, 4);
	// Each window at most once.
	for (size_t i = 0; i < items.size(); i++)
		for (size_t j = i + 1; j < items.size(); j++)
			if (items[i].value.find(closing_class) != std::string::npos) {
				// The titles differ by their number, so two equal values could only mean that one
				// window was listed twice.
				EXPECT_NE(items[i].value, items[j].value);
			}
}

TEST(WindowList, LeavesOutInternalExecutablesAndUntitledExplorerWindows)
{
	const std::string pid = pid_text();
	// These copies lie in temporary folders and are left out nevertheless, so the file name
	// decides and not the path.
	window_host tabtip("TabTip.exe", {{'n', "KivTabTipCls" + pid, "TabTip " + pid}});
	window_host internal("WindowsInternal.Kiv" + pid + ".exe",
			     {{'n', "KivInternalCls" + pid, "Internal " + pid}});
	// One process with a titled and an untitled window: the first must be listed and the second
	// not, so for this executable the missing title makes the difference.
	window_host explorer("explorer.exe", {{'n', "KivExplorerCls" + pid, "Explorer " + pid},
					      {'n', "KivExplorerEmptyCls" + pid, ""}});
	const std::string plain_exe = "kivplain-" + pid + ".exe";
	window_host plain(plain_exe, {{'n', "KivPlainEmptyCls" + pid, ""}});
	ASSERT_TRUE(tabtip.ok() && internal.ok() && explorer.ok() && plain.ok());

	window_list list;
	ms_fill_window_list(list.list(), WINDOW_SEARCH_INCLUDE_MINIMIZED, nullptr);
	std::vector<list_item> items = list.items();

	EXPECT_FALSE(list.has_title(items, "TabTip " + pid));
	EXPECT_FALSE(list.has_title(items, "Internal " + pid));
	EXPECT_NE(list.find_value(items, window_string(("Explorer " + pid).c_str(), ("KivExplorerCls" + pid).c_str(),
						       "explorer.exe")),
		  nullptr);
	EXPECT_EQ(list.find_value(items, window_string("", ("KivExplorerEmptyCls" + pid).c_str(), "explorer.exe")),
		  nullptr);
	// Other programs' untitled windows stay listed.
	const list_item *untitled =
		list.find_value(items, window_string("", ("KivPlainEmptyCls" + pid).c_str(), plain_exe.c_str()));
	ASSERT_NE(untitled, nullptr);
	// An empty title leaves the separator and its trailing space in the displayed name.
	EXPECT_EQ(untitled->name, "[" + plain_exe + "]: ");
}

TEST(WindowList, SearchModeDecidesOnMinimisedWindowsAndToolWindowsNeverCount)
{
	const std::string pid = pid_text();
	const std::string cls = "KivModeCls" + pid;
	// The three windows share class and executable, so differences in the results come from their
	// state alone.
	window_host host("kivmode-" + pid + ".exe",
			 {{'n', cls, "Shown " + pid}, {'m', cls, "Minimised " + pid}, {'t', cls, "Tool " + pid}});
	ASSERT_TRUE(host.ok());
	HWND minimised = host.find(cls, "Minimised " + pid);
	ASSERT_NE(minimised, nullptr);
	// Confirms that the window really is minimised; otherwise the checks on the search mode would
	// prove nothing.
	ASSERT_TRUE(IsIconic(minimised));

	window_list all, restored;
	ms_fill_window_list(all.list(), WINDOW_SEARCH_INCLUDE_MINIMIZED, nullptr);
	ms_fill_window_list(restored.list(), WINDOW_SEARCH_EXCLUDE_MINIMIZED, nullptr);
	std::vector<list_item> all_items = all.items(), restored_items = restored.items();

	EXPECT_TRUE(all.has_title(all_items, "Shown " + pid));
	EXPECT_TRUE(all.has_title(all_items, "Minimised " + pid));
	EXPECT_FALSE(all.has_title(all_items, "Tool " + pid));
	EXPECT_TRUE(restored.has_title(restored_items, "Shown " + pid));
	EXPECT_FALSE(restored.has_title(restored_items, "Minimised " + pid));
	EXPECT_FALSE(restored.has_title(restored_items, "Tool " + pid));

	const std::string title = "Minimised " + pid;
	// With title priority the class "x" and the empty executable do not count, so the title alone
	// picks the window.
	EXPECT_EQ(ms_find_window(WINDOW_SEARCH_INCLUDE_MINIMIZED, WINDOW_PRIORITY_TITLE, "x", title.c_str(), ""),
		  minimised);
	// The shown window of the same host is no substitute: its title differs, which rates as worst,
	// and such a window is not returned.
	EXPECT_EQ(ms_find_window(WINDOW_SEARCH_EXCLUDE_MINIMIZED, WINDOW_PRIORITY_TITLE, "x", title.c_str(), ""),
		  nullptr);
	EXPECT_EQ(ms_find_window_top_level(WINDOW_SEARCH_INCLUDE_MINIMIZED, WINDOW_PRIORITY_TITLE, "x", title.c_str(),
					   ""),
		  minimised);
	EXPECT_EQ(ms_find_window_top_level(WINDOW_SEARCH_EXCLUDE_MINIMIZED, WINDOW_PRIORITY_TITLE, "x", title.c_str(),
					   ""),
		  nullptr);
	const std::string tool = "Tool " + pid;
	// An exact title does not help a tool window, even in the mode that admits minimised ones.
	EXPECT_EQ(ms_find_window(WINDOW_SEARCH_INCLUDE_MINIMIZED, WINDOW_PRIORITY_TITLE, "x", tool.c_str(), ""),
		  nullptr);
}

using find_fn = HWND (*)(enum window_search_mode, enum window_priority, const char *, const char *, const char *);

// Both search functions share one signature, so the same expectations run against each of them
// through the parameter.
class WindowSearch : public ::testing::TestWithParam<find_fn> {};

TEST_P(WindowSearch, PicksTheBestRatedWindowOfAnotherProcess)
{
	const find_fn find = GetParam();
	const std::string pid = pid_text();
	const std::string exe = "kivrate-" + pid + ".exe";
	const std::string cls = "KivRateCls" + pid;
	const std::string match = "Match " + pid, other = "Other " + pid, browser = "Browser " + pid,
			  own_title = "Own " + pid;
	// Two windows differ in title alone, which tests the finer rating. The third has a class of
	// its own and can be reached by title or executable.
	window_host host(exe, {{'n', cls, match}, {'n', cls, other}, {'n', "Chrome_KivTest" + pid, browser}});
	ASSERT_TRUE(host.ok());
	HWND a = host.find(cls, match), b = host.find(cls, other), c = host.find("Chrome_KivTest" + pid, browser);
	ASSERT_TRUE(a && b && c);
	// Shares the class of the host's windows, so a search that failed to skip this process could
	// return it.
	own_window own(test_support::widen(cls), test_support::widen(own_title));

	const auto mode = WINDOW_SEARCH_INCLUDE_MINIMIZED;
	const auto by_class = WINDOW_PRIORITY_CLASS, by_title = WINDOW_PRIORITY_TITLE, by_exe = WINDOW_PRIORITY_EXE;

	// Class first, saved under another executable: the exact title (4096) beats 4097
	// whatever the z-order.
	EXPECT_EQ(find(mode, by_class, cls.c_str(), match.c_str(), "moved.exe"), a);
	EXPECT_EQ(find(mode, by_class, cls.c_str(), other.c_str(), "moved.exe"), b);
	// Neither title fits, so both windows of this class rate 1. Which of them wins a tie depends
	// on the walk, and either is accepted.
	HWND any = find(mode, by_class, cls.c_str(), "Gone", exe.c_str());
	EXPECT_TRUE(any == a || any == b);
	EXPECT_EQ(find(mode, by_class, ("KivNoCls" + pid).c_str(), match.c_str(), exe.c_str()), nullptr);

	EXPECT_EQ(find(mode, by_title, ("KivNoCls" + pid).c_str(), match.c_str(), "moved.exe"), a);
	// Class and executable fit here, but they cannot make up for the missing title.
	EXPECT_EQ(find(mode, by_title, cls.c_str(), ("Gone " + pid).c_str(), exe.c_str()), nullptr);

	EXPECT_EQ(find(mode, by_exe, "x", other.c_str(), exe.c_str()), b);
	// The executable fits all three windows and the title none, so each rates 1 and any may be
	// returned.
	any = find(mode, by_exe, "x", "Gone", exe.c_str());
	EXPECT_TRUE(any == a || any == b || any == c);
	EXPECT_EQ(find(mode, by_exe, cls.c_str(), match.c_str(), "moved.exe"), nullptr);

	// A generic class identifies no application, so the title decides.
	EXPECT_EQ(find(mode, by_class, "Chrome_WidgetWin_1", browser.c_str(), "moved.exe"), c);
	// The same title as above, but with a class that is not generic: now the class is decisive and
	// no window has it.
	EXPECT_EQ(find(mode, by_class, ("KivNotGeneric" + pid).c_str(), browser.c_str(), "moved.exe"), nullptr);

	// Modern applications are searched by title (and executable).
	EXPECT_EQ(find(mode, by_class, "Windows.UI.Core.CoreWindow", match.c_str(), "moved.exe"), a);
	// Executable priority demands the right program for modern applications as well, whereas the
	// class search above ignored "moved.exe".
	EXPECT_EQ(find(mode, by_exe, "Windows.UI.Core.CoreWindow", match.c_str(), "moved.exe"), nullptr);
	EXPECT_EQ(find(mode, by_exe, "WinUIDesktopWin32WindowClass", match.c_str(), exe.c_str()), a);

	// This process's own windows are never a match; no class, no search.
	EXPECT_EQ(find(mode, by_title, "x", own_title.c_str(), ""), nullptr);
	EXPECT_EQ(find(mode, by_title, nullptr, match.c_str(), exe.c_str()), nullptr);
}

// Turns the function pointer into a readable test name. Names may hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Walks, WindowSearch, ::testing::Values(&ms_find_window, &ms_find_window_top_level),
			 [](const ::testing::TestParamInfo<find_fn> &info) {
				 return std::string(info.param == &ms_find_window ? "ZOrder" : "TopLevel");
			 });

TEST(WindowSearch, ModernApplicationFrameStandsForItsContentWindow)
{
	const std::string pid = pid_text();
	const std::string exe = "kivuwp-" + pid + ".exe";
	const std::string content_title = "Content " + pid;
	// The content window starts as an ordinary top-level window of another process and is moved
	// into the frame further down.
	window_host host(exe, {{'n', "KivContentCls" + pid, content_title}});
	ASSERT_TRUE(host.ok());
	HWND content = host.find("KivContentCls" + pid, content_title);
	ASSERT_NE(content, nullptr);

	own_window frame(L"ApplicationFrameWindow", L"Frame " + test_support::widen(pid));
	ASSERT_NE(frame.get(), nullptr);
	own_window winui(L"WinUIDesktopWin32WindowClass", L"WinUI " + test_support::widen(pid));
	own_window plain(L"KivPlainFrame" + test_support::widen(pid), L"Plain " + test_support::widen(pid));
	// These are plain windows that merely bear the two class names, so the class name is enough to
	// be recognised.
	EXPECT_TRUE(ms_is_uwp_window(frame.get()));
	EXPECT_TRUE(ms_is_uwp_window(winui.get()));
	EXPECT_FALSE(ms_is_uwp_window(plain.get()));

	// A child of the frame's own process is not the content.
	own_window own_child(L"KivOwnChild" + test_support::widen(pid), L"child", frame.get());
	EXPECT_EQ(ms_get_uwp_actual_window(frame.get()), nullptr);

	// SetParent works across processes and returns the previous parent, or null on failure. From
	// here on the content is a child and no longer a top-level window.
	ASSERT_NE(SetParent(content, frame.get()), nullptr) << GetLastError();
	EXPECT_EQ(ms_get_uwp_actual_window(frame.get()), content);

	// The enumeration offers the content window in place of this process's frame.
	window_list list;
	// As a child window, the content can get into the list solely by way of the frame, which
	// itself belongs to this process and would be skipped.
	ms_fill_window_list(list.list(), WINDOW_SEARCH_INCLUDE_MINIMIZED, nullptr);
	std::vector<list_item> items = list.items();
	EXPECT_NE(list.find_value(items, window_string(content_title.c_str(), ("KivContentCls" + pid).c_str(),
						       exe.c_str())),
		  nullptr);
	EXPECT_EQ(ms_find_window(WINDOW_SEARCH_INCLUDE_MINIMIZED, WINDOW_PRIORITY_TITLE, "x", content_title.c_str(),
				 ""),
		  content);
}

/* ------------------------------------------------------------------------- */
/* saved windows that are not open                                          */

TEST(WindowList, SavedWindowThatIsNotOpenIsInsertedOnceAsDisabled)
{
	// No real windows are needed: the entries are added by hand and stand for windows that are
	// open.
	window_list list;
	kiv_property_list_add_string(list.list(), "[a.exe]: A", "A:ACls:a.exe");
	kiv_property_list_add_string(list.list(), "[b.exe]: B", "B:BCls:b.exe");

	kiv_data_t *settings = kiv_data_create();
	const std::string saved = window_string("Gone: #1", "Gone:Cls", "gone#.exe");
	kiv_data_set_string(settings, "window", saved.c_str());

	// Index 1 puts the saved window between the two entries, so B moves from position 1 to 2. The
	// result true tells the caller that the list has changed.
	EXPECT_TRUE(ms_check_window_property_setting(list.props(), list.list(), settings, "window", 1));
	std::vector<list_item> items = list.items();
	ASSERT_EQ(items.size(), 3u);
	EXPECT_EQ(items[1].name, "[gone#.exe]: Gone: #1");
	EXPECT_EQ(items[1].value, saved);
	EXPECT_TRUE(items[1].disabled);
	EXPECT_FALSE(items[0].disabled);
	EXPECT_FALSE(items[2].disabled);
	EXPECT_EQ(items[2].value, "B:BCls:b.exe");

	// The disabled entry now counts as listed, so repeated calls do not pile up duplicates.
	EXPECT_FALSE(ms_check_window_property_setting(list.props(), list.list(), settings, "window", 1));
	EXPECT_EQ(list.items().size(), 3u);

	// Nothing to insert: missing, empty, or the window is open (already listed).
	EXPECT_FALSE(ms_check_window_property_setting(list.props(), list.list(), settings, "missing", 0));
	kiv_data_set_string(settings, "empty", "");
	EXPECT_FALSE(ms_check_window_property_setting(list.props(), list.list(), settings, "empty", 0));
	kiv_data_set_string(settings, "open", "A:ACls:a.exe");
	EXPECT_FALSE(ms_check_window_property_setting(list.props(), list.list(), settings, "open", 0));
	EXPECT_EQ(list.items().size(), 3u);

	// An index past the end inserts nothing, so nothing may be reported.
	kiv_data_set_string(settings, "other", window_string("Other", "OCls", "o.exe").c_str());
	// The list holds three entries, so index 9 is out of range. Index 3 below equals the count and
	// appends at the end.
	EXPECT_FALSE(ms_check_window_property_setting(list.props(), list.list(), settings, "other", 9));
	items = list.items();
	ASSERT_EQ(items.size(), 3u);
	for (const list_item &item : items)
		EXPECT_NE(item.value, window_string("Other", "OCls", "o.exe"));
	EXPECT_TRUE(ms_check_window_property_setting(list.props(), list.list(), settings, "other", 3));
	EXPECT_TRUE(list.items()[3].disabled);

	// A malformed saved value still shows, with empty parts.
	kiv_data_set_string(settings, "broken", "no parts");
	// "no parts" contains no separator, so the displayed name is built from empty parts, while the
	// value keeps the saved text unchanged.
	EXPECT_TRUE(ms_check_window_property_setting(list.props(), list.list(), settings, "broken", 0));
	EXPECT_EQ(list.items()[0].name, "[]: ");
	EXPECT_EQ(list.items()[0].value, "no parts");

	kiv_data_release(settings);
}

} // namespace
