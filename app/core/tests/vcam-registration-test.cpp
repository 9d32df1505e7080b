/*
 * Checks how the virtual camera's registration is judged, reported and repaired, using real
 * registry keys and placeholder module files. The fixture's cases point both registry roots at a
 * sub-tree of HKEY_CURRENT_USER named after the process: a case arranges machine and user keys
 * there, then asks the code under test for its verdict. The VcamRepair cases check the command
 * text that a repair would run, and the last of them runs it through cmd.exe against the actual
 * per-user keys.
 */
#include "test-support.h"
#include "app-core-test.h"

#include <functional>

#include "vcam-registration.h"
#include "wide-text.h"
#include "foundation/os-file.h"

using test_support::LogCapture;
using test_support::temp_path;
using test_support::write_file_bytes;

namespace {

// Paths are relative to a root, so the same text serves under the machine base and the user base.
// The 32-bit ones spell out WOW6432Node because the helpers below open the 64-bit view.
const wchar_t *const server64 = L"SOFTWARE\\Classes\\CLSID\\{6E9FF9B7-038E-446E-9AC9-0E208F05C579}\\InprocServer32";
const wchar_t *const server32 =
	L"SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{6E9FF9B7-038E-446E-9AC9-0E208F05C579}\\InprocServer32";
// The category entry is separate from the server key, and a view needs both to count as
// registered.
const wchar_t *const instance64 = L"SOFTWARE\\Classes\\CLSID\\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\\Instance\\"
				  L"{6E9FF9B7-038E-446E-9AC9-0E208F05C579}";
const wchar_t *const instance32 = L"SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{860BB310-5D01-11d0-BD3B-00A0C911CE86}"
				  L"\\Instance\\{6E9FF9B7-038E-446E-9AC9-0E208F05C579}";

// A key that exists but cannot be opened for reading also counts as absent.
bool key_exists(HKEY root, const std::wstring &path)
{
	HKEY key;
	if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
		return false;
	RegCloseKey(key);
	return true;
}

// Makes missing parent keys too, and opens a key that is already there. A null default_value
// writes nothing, so a default value from an earlier call then stays.
void write_key(HKEY root, const std::wstring &path, const std::wstring *default_value)
{
	HKEY key;
	// A failed ASSERT leaves this helper only; the calling test records the failure and goes on.
	ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
		  ERROR_SUCCESS);
	// REG_SZ data is sized in bytes with its terminator: three characters take (3 + 1) * 2 = 8.
	if (default_value)
		RegSetValueExW(key, nullptr, 0, REG_SZ, (const BYTE *)default_value->c_str(),
			       (DWORD)((default_value->size() + 1) * sizeof(wchar_t)));
	RegCloseKey(key);
}

// A private registry sub-tree standing for HKLM and HKCU, and module files on disk.
class VcamRegistry : public ::testing::Test {
public:
	// Creates the files but no registry keys, so a case starts with nothing registered.
	void SetUp() override
	{
		// The process id keeps test programs that run at the same time out of each other's keys.
		base_ = L"Software\\SorvelTests\\vcam-" + std::to_wstring(GetCurrentProcessId());
		// Both roots are the per-user hive and differ in their base path, so writing the machine
		// side needs no administrator rights.
		roots_.machine = HKEY_CURRENT_USER;
		roots_.machine_base = base_ + L"\\machine";
		roots_.user = HKEY_CURRENT_USER;
		roots_.user_base = base_ + L"\\user";
		folder_ = temp_path("vcam");
		os_mkdirs(folder_.c_str());
		module64_ = utf8_to_wide(folder_) + L"\\vorn-live-cam-virtualcam-module64.dll";
		module32_ = utf8_to_wide(folder_) + L"\\vorn-live-cam-virtualcam-module32.dll";
		// This file exists, so a user key naming it is judged by its path and not by a missing
		// file.
		elsewhere_ = utf8_to_wide(folder_) + L"\\elsewhere.dll";
		for (const std::wstring *file : {&module64_, &module32_, &elsewhere_})
			write_file_bytes(wide_to_utf8(*file), "MZ");
	}
	void TearDown() override
	{
		RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
		remove_test_tree(folder_);
	}

	// Writes what one view needs: a server key naming that view's module, and the category entry.
	// User keys are left alone.
	void register_machine(VcamView view)
	{
		const bool is64 = view == VcamView::bits64;
		write_key(HKEY_CURRENT_USER, roots_.machine_base + L"\\" + (is64 ? server64 : server32),
			  is64 ? &module64_ : &module32_);
		write_key(HKEY_CURRENT_USER, roots_.machine_base + L"\\" + (is64 ? instance64 : instance32), nullptr);
	}
	// COM prefers per-user class keys to machine ones, so a user key naming another module spoils
	// a complete machine registration.
	void user_server(VcamView view, const std::wstring *module)
	{
		write_key(HKEY_CURRENT_USER, roots_.user_base + L"\\" + (view == VcamView::bits64 ? server64 : server32),
			  module);
	}

	// Public because the table in ViewCheckCases reaches these through a VcamRegistry pointer,
	// which C++ does not allow for protected members from the derived class that TEST_F makes.
	std::wstring base_;
	VcamRegistryRoots roots_;
	std::string folder_;
	std::wstring module64_, module32_, elsewhere_;
};

} // namespace

// The steps build on each other's keys: nothing, 64-bit only, both, then 32-bit only.
TEST_F(VcamRegistry, WarningFollowsTheTwoViews)
{
	// Compared in full, so rewording a message means changing it here as well.
	const std::string none = "直播伴侣看不到画面设备（画面组件未安装好），点击「修复注册」即可";
	const std::string no32 = "画面设备的 32 位组件缺失（32 位直播伴侣看不到画面），点击「修复注册」即可";
	const std::string no64 = "画面设备的 64 位组件缺失，点击「修复注册」即可";

	EXPECT_EQ(vcam_warning_text(roots_), none);
	register_machine(VcamView::bits64);
	EXPECT_EQ(vcam_warning_text(roots_), no32);
	EXPECT_FALSE(vcam_registered(roots_));
	register_machine(VcamView::bits32);
	EXPECT_EQ(vcam_warning_text(roots_), "");
	EXPECT_TRUE(vcam_registered(roots_));
	// The 64-bit server key and its module remain; losing the category entry is enough for the
	// view to count as missing.
	RegDeleteTreeW(HKEY_CURRENT_USER, (roots_.machine_base + L"\\" + instance64).c_str());
	EXPECT_EQ(vcam_warning_text(roots_), no64);
}

// Each row makes one change to a complete 64-bit machine registration and states the verdict.
TEST_F(VcamRegistry, ViewCheckCases)
{
	// Windows file names ignore case, so the upper-case path still names the same module.
	const std::wstring differs_in_case = [this] {
		std::wstring upper = module64_;
		for (wchar_t &c : upper)
			c = (wchar_t)towupper(c);
		return upper;
	}();
	const std::wstring missing_file = utf8_to_wide(folder_) + L"\\gone.dll";
	const std::wstring a_folder = utf8_to_wide(folder_);

	const struct {
		const char *name;
		std::function<void(VcamRegistry *)> arrange;
		bool registered;
	} cases[] = {
		{"complete", [](VcamRegistry *) {}, true},
		{"user key same path", [](VcamRegistry *t) { t->user_server(VcamView::bits64, &t->module64_); }, true},
		{"user key differs in case", [&](VcamRegistry *t) { t->user_server(VcamView::bits64, &differs_in_case); }, true},
		{"user key elsewhere", [](VcamRegistry *t) { t->user_server(VcamView::bits64, &t->elsewhere_); }, false},
		{"user key without value", [](VcamRegistry *t) { t->user_server(VcamView::bits64, nullptr); }, false},
		{"machine module missing",
		 [&](VcamRegistry *t) { write_key(HKEY_CURRENT_USER, t->roots_.machine_base + L"\\" + server64, &missing_file); },
		 false},
		{"machine module is a folder",
		 [&](VcamRegistry *t) { write_key(HKEY_CURRENT_USER, t->roots_.machine_base + L"\\" + server64, &a_folder); },
		 false},
		{"machine server without value",
		 [](VcamRegistry *t) {
			 // Writing a null value would leave the module path from register_machine in place, so
			 // the key is deleted first.
			 RegDeleteTreeW(HKEY_CURRENT_USER, (t->roots_.machine_base + L"\\" + server64).c_str());
			 write_key(HKEY_CURRENT_USER, t->roots_.machine_base + L"\\" + server64, nullptr);
		 },
		 false},
		{"category instance missing",
		 [](VcamRegistry *t) { RegDeleteTreeW(HKEY_CURRENT_USER, (t->roots_.machine_base + L"\\" + instance64).c_str()); },
		 false},
	};
	for (const auto &c : cases) {
		// Clears the user side too. The rows after "user key elsewhere" expect false, and a
		// leftover override would let them pass for the wrong reason.
		RegDeleteTreeW(HKEY_CURRENT_USER, base_.c_str());
		register_machine(VcamView::bits64);
		c.arrange(this);
		EXPECT_EQ(vcam_view_registered(VcamView::bits64, roots_), c.registered) << c.name;
	}
}

TEST_F(VcamRegistry, ClearingOverridesRemovesUserKeysWithSubtrees)
{
	register_machine(VcamView::bits64);
	user_server(VcamView::bits64, &elsewhere_);
	// This also creates the instance key as the parent of "deeper". RegDeleteKey refuses a key
	// with subkeys, so the clearing has to delete a tree.
	write_key(HKEY_CURRENT_USER, roots_.user_base + L"\\" + instance32 + L"\\deeper", nullptr);
	EXPECT_FALSE(vcam_view_registered(VcamView::bits64, roots_));

	LogCapture log;
	vcam_clear_hkcu_override(roots_);
	// One message for each override that was present: the 64-bit class key and the 32-bit category
	// entry.
	EXPECT_EQ(log.count(LOG_INFO, "[ctrl] vcam repair: cleared stale HKCU override"), 2);
	for (const wchar_t *key : vcam_override_keys)
		EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, roots_.user_base + L"\\" + key));
	EXPECT_TRUE(vcam_view_registered(VcamView::bits64, roots_));
	EXPECT_TRUE(key_exists(HKEY_CURRENT_USER, roots_.machine_base + L"\\" + server64));
}

// With more than two quotes in the text, cmd.exe strips the first and last one after /c and keeps
// the inner ones. Joining with & lets the next command run even when a deletion finds no key.
TEST(VcamRepair, ParameterTextRunsSixCommandsInOneQuotation)
{
	const std::wstring text = vcam_repair_parameters(L"C:\\Windows\\system32\\reg.exe",
							 L"C:\\Windows\\system32\\regsvr32.exe",
							 L"C:\\Windows\\SysWOW64\\regsvr32.exe", L"D:\\A & B\\m64.dll",
							 L"D:\\A & B\\m32.dll");
	const std::wstring reg = L"\"C:\\Windows\\system32\\reg.exe\" delete HKCU\\SOFTWARE\\Classes\\";
	EXPECT_EQ(text,
		  L"/d /c \"" + reg + L"CLSID\\{6E9FF9B7-038E-446E-9AC9-0E208F05C579} /f /reg:64 & " + reg +
			  L"WOW6432Node\\CLSID\\{6E9FF9B7-038E-446E-9AC9-0E208F05C579} /f /reg:64 & " + reg +
			  L"CLSID\\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\\Instance\\{6E9FF9B7-038E-446E-9AC9-0E208F05C579} "
			  L"/f /reg:64 & " +
			  reg +
			  L"WOW6432Node\\CLSID\\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\\Instance\\"
			  L"{6E9FF9B7-038E-446E-9AC9-0E208F05C579} /f /reg:64 & "
			  L"\"C:\\Windows\\system32\\regsvr32.exe\" /s \"D:\\A & B\\m64.dll\" & "
			  L"\"C:\\Windows\\SysWOW64\\regsvr32.exe\" /s \"D:\\A & B\\m32.dll\"\"");
}

TEST(VcamRepair, PathsTheCommandProcessorWouldInterpretAreRefused)
{
	const std::wstring ok = L"C:\\tools\\x.exe";
	// Percent signs expand even inside quotes, a quote would end the quoted path, and a line break
	// would end the command. A refusal gives an empty text, not a shortened command.
	const std::wstring bad[] = {L"C:\\%PATH%\\m.dll", L"C:\\a\"b\\m.dll", L"C:\\a\nb\\m.dll", L""};
	for (const std::wstring &path : bad) {
		// Tried as a module and then as reg.exe, so the check is not tied to one argument.
		EXPECT_EQ(vcam_repair_parameters(ok, ok, ok, path, ok), L"") << wide_to_utf8(path);
		EXPECT_EQ(vcam_repair_parameters(path, ok, ok, ok, ok), L"") << wide_to_utf8(path);
	}
}

TEST_F(VcamRegistry, RepairWithoutBothModulesFailsBeforeElevating)
{
	const std::string program_dir = folder_ + "/app/bin/64bit";
	const std::string modules = folder_ + "/app/data/kiv-plugins/win-devcap";
	os_mkdirs(program_dir.c_str());
	os_mkdirs(modules.c_str());
	// The 32-bit module is left out on purpose: one of the two is not enough.
	write_file_bytes(modules + "/vorn-live-cam-virtualcam-module64.dll", "MZ");
	const std::wstring program = utf8_to_wide(program_dir) + L"\\sorvel.exe";

	LogCapture log;
	EXPECT_EQ(vcam_repair_for(program, roots_), VCAM_REPAIR_FAILED);
	EXPECT_EQ(log.count(LOG_ERROR, "[ctrl] vcam repair: virtualcam DLLs not found"), 1);
	EXPECT_FALSE(log.contains(LOG_INFO, "elevating"));

	// Neither text has a folder part from which the modules could be located.
	EXPECT_EQ(vcam_repair_for(L"sorvel.exe", roots_), VCAM_REPAIR_FAILED);
	EXPECT_EQ(vcam_repair_for(L"", roots_), VCAM_REPAIR_FAILED);
}

// Runs the repair's command text through the real cmd.exe and reg.exe of the Wine prefix,
// without elevation: the per-user override keys go, and a module folder whose name holds
// command characters runs nothing of its own.
TEST(VcamRepair, CommandTextUnderWineCmdDeletesOverridesAndRunsNothingElse)
{
	// These are the user's actual class keys, because the command text names HKCU itself and
	// cannot be redirected to the fixture's sub-tree.
	for (const wchar_t *key : vcam_override_keys)
		write_key(HKEY_CURRENT_USER, key, nullptr);

	const std::string canary = "canary-" + std::to_string(GetCurrentProcessId());
	// Taken as commands, this name would run mkdir with the canary's name, a relative path that
	// the child resolves in the working directory it inherits. The closing rem would swallow the
	// rest of the line.
	const std::string folder = temp_path("x & mkdir " + canary + " & rem (x86)");
	os_mkdirs(folder.c_str());
	write_file_bytes(folder + "/m64.dll", "not a module");
	write_file_bytes(folder + "/m32.dll", "not a module");

	wchar_t system[MAX_PATH], windows[MAX_PATH];
	GetSystemDirectoryW(system, MAX_PATH);
	GetWindowsDirectoryW(windows, MAX_PATH);
	const std::wstring parameters = vcam_repair_parameters(
		std::wstring(system) + L"\\reg.exe", std::wstring(system) + L"\\regsvr32.exe",
		std::wstring(windows) + L"\\SysWOW64\\regsvr32.exe", utf8_to_wide(folder) + L"\\m64.dll",
		utf8_to_wide(folder) + L"\\m32.dll");
	ASSERT_FALSE(parameters.empty());

	std::wstring command_line = L"\"" + std::wstring(system) + L"\\cmd.exe\" " + parameters;
	STARTUPINFOW startup = {};
	startup.cb = sizeof(startup);
	PROCESS_INFORMATION process = {};
	// CreateProcessW may write into the command line, so it gets a modifiable buffer.
	ASSERT_TRUE(CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
				   &startup, &process));
	// The exit code is not checked, since placeholder modules cannot be registered; the keys and
	// the canary decide.
	EXPECT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
	CloseHandle(process.hThread);
	CloseHandle(process.hProcess);

	for (const wchar_t *key : vcam_override_keys)
		EXPECT_FALSE(key_exists(HKEY_CURRENT_USER, key)) << wide_to_utf8(key);
	EXPECT_FALSE(os_file_exists(canary.c_str()));
	remove_test_tree(folder);
	remove_test_tree(canary);
}
