/*
 * Checks whether the virtual camera is registered for 64-bit and 32-bit programs, and repairs the
 * registration with one elevated command line. The check only reads: the machine-wide server
 * entry, its DLL on disk, the category entry, then a per-user entry that could shadow them. The
 * repair derives the DLL paths from the program's folder, composes the command text, runs it once
 * the user consents and repeats the same check. Its result therefore comes from the registry, not
 * from the command's exit code.
 */
#include "vcam-registration.h"
#include "app-paths.h"

#include <shellapi.h>

#include <vector>

#include "foundation/base.h"

// The order matters: category_instance_key picks entries 2 and 3 by index, for the 64-bit and the
// 32-bit view.
const wchar_t *const vcam_override_keys[4] = {
	L"SOFTWARE\\Classes\\CLSID\\{6E9FF9B7-038E-446E-9AC9-0E208F05C579}",
	L"SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{6E9FF9B7-038E-446E-9AC9-0E208F05C579}",
	L"SOFTWARE\\Classes\\CLSID\\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\\Instance\\{6E9FF9B7-038E-446E-9AC9-0E208F05C579}",
	L"SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\\Instance\\{6E9FF9B7-038E-446E-9AC9-0E208F05C579}",
};

namespace {

constexpr DWORD repair_wait_ms = 30000;

// The 32-bit path spells out WOW6432Node because RegKey opens everything in the 64-bit view.
const wchar_t *server_key(VcamView view)
{
	return view == VcamView::bits64
		       ? L"SOFTWARE\\Classes\\CLSID\\{6E9FF9B7-038E-446E-9AC9-0E208F05C579}\\InprocServer32"
		       : L"SOFTWARE\\Classes\\WOW6432Node\\CLSID\\{6E9FF9B7-038E-446E-9AC9-0E208F05C579}\\InprocServer32";
}

const wchar_t *category_instance_key(VcamView view)
{
	return view == VcamView::bits64 ? vcam_override_keys[2] : vcam_override_keys[3];
}

std::wstring under(const std::wstring &base, const wchar_t *path)
{
	return base.empty() ? std::wstring(path) : base + L"\\" + path;
}

// Owns an open registry key.
class RegKey {
public:
	RegKey(HKEY root, const std::wstring &path)
	{
		// Without KEY_WOW64_64KEY a 32-bit build would be redirected, and both views would end up
		// reading the same entries.
		if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key_) != ERROR_SUCCESS)
			key_ = nullptr;
	}
	~RegKey()
	{
		if (key_)
			RegCloseKey(key_);
	}
	RegKey(const RegKey &) = delete;
	RegKey &operator=(const RegKey &) = delete;

	bool is_open() const { return key_ != nullptr; }

	// The default value as text; empty when it cannot be read.
	std::wstring default_value() const
	{
		wchar_t buffer[260] = {};
		// 518 bytes are 259 of the 260 characters, so the last one stays zero and ends the text
		// even if the stored value has no terminator. A longer value fails the query and reads as
		// empty.
		DWORD bytes = 518;
		DWORD type = 0;
		if (RegQueryValueExW(key_, nullptr, nullptr, &type, (BYTE *)buffer, &bytes) != ERROR_SUCCESS)
			return {};
		if (type != REG_SZ && type != REG_EXPAND_SZ)
			return {};
		return buffer;
	}

private:
	HKEY key_ = nullptr;
};

bool names_existing_file(const std::wstring &path)
{
	return !path.empty() && is_plain_file(path);
}

// Ordinal comparison, independent of the user's locale. Two different spellings of one file, such
// as a short and a long name, count as different.
bool same_ignoring_case(const std::wstring &a, const std::wstring &b)
{
	return CompareStringOrdinal(a.c_str(), (int)a.size(), b.c_str(), (int)b.size(), TRUE) == CSTR_EQUAL;
}

// Characters that the command processor reads inside a quoted argument: "%" expands
// variables, a quote would end the quotation, control characters end the line.
bool safe_in_quotes(const std::wstring &path)
{
	if (path.empty())
		return false;
	for (wchar_t c : path)
		if (c == L'%' || c == L'"' || c < 0x20)
			return false;
	return true;
}

std::wstring quoted(const std::wstring &path)
{
	return L"\"" + path + L"\"";
}

std::wstring system_folder()
{
	wchar_t folder[MAX_PATH] = {};
	const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
	// A buffer that is too small makes the call return the size it needs, so a length of MAX_PATH
	// or more means the folder was not written.
	return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

std::wstring windows_folder()
{
	wchar_t folder[MAX_PATH] = {};
	const UINT length = GetWindowsDirectoryW(folder, MAX_PATH);
	return length > 0 && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

} // namespace

bool vcam_view_registered(VcamView view, const VcamRegistryRoots &roots)
{
	std::wstring machine_module;
	{
		const RegKey server(roots.machine, under(roots.machine_base, server_key(view)));
		if (!server.is_open())
			return false;
		machine_module = server.default_value();
		if (!names_existing_file(machine_module))
			return false;
	}
	if (!RegKey(roots.machine, under(roots.machine_base, category_instance_key(view))).is_open())
		return false;

	// COM prefers a per-user entry over the machine-wide one for ordinary processes. No entry is
	// fine, and so is one naming the same existing DLL; anything else means programs would load
	// another module.
	const RegKey user_server(roots.user, under(roots.user_base, server_key(view)));
	if (!user_server.is_open())
		return true;
	const std::wstring user_module = user_server.default_value();
	return names_existing_file(user_module) && same_ignoring_case(user_module, machine_module);
}

bool vcam_registered(const VcamRegistryRoots &roots)
{
	return vcam_view_registered(VcamView::bits64, roots) && vcam_view_registered(VcamView::bits32, roots);
}

std::string vcam_warning_text(const VcamRegistryRoots &roots)
{
	const bool ok64 = vcam_view_registered(VcamView::bits64, roots);
	const bool ok32 = vcam_view_registered(VcamView::bits32, roots);
	if (ok64 && ok32)
		return "";
	if (!ok64 && !ok32)
		return "直播伴侣看不到画面设备（画面组件未安装好），点击「修复注册」即可";
	if (ok64)
		return "画面设备的 32 位组件缺失（32 位直播伴侣看不到画面），点击「修复注册」即可";
	return "画面设备的 64 位组件缺失，点击「修复注册」即可";
}

void vcam_clear_hkcu_override(const VcamRegistryRoots &roots)
{
	for (const wchar_t *key : vcam_override_keys) {
		// A missing key makes the call fail, which is the normal case and is not logged.
		if (RegDeleteTreeW(roots.user, under(roots.user_base, key).c_str()) == ERROR_SUCCESS)
			blog(LOG_INFO, "[ctrl] vcam repair: cleared stale HKCU override");
	}
}

std::wstring vcam_repair_parameters(const std::wstring &reg_tool, const std::wstring &regsvr_64,
				    const std::wstring &regsvr_32, const std::wstring &module_64,
				    const std::wstring &module_32)
{
	for (const std::wstring *path : {&reg_tool, &regsvr_64, &regsvr_32, &module_64, &module_32})
		if (!safe_in_quotes(*path))
			return {};

	std::vector<std::wstring> commands;
	for (const wchar_t *key : vcam_override_keys)
		commands.push_back(quoted(reg_tool) + L" delete HKCU\\" + key + L" /f /reg:64");
	commands.push_back(quoted(regsvr_64) + L" /s " + quoted(module_64));
	commands.push_back(quoted(regsvr_32) + L" /s " + quoted(module_32));

	// /d: no AutoRun command of the user's registry runs in the elevated processor.
	std::wstring parameters = L"/d /c \"";
	for (size_t i = 0; i < commands.size(); i++) {
		// A single & runs the next command whatever the last one returned. That is needed because
		// reg.exe fails on a key that does not exist; && would then skip both regsvr32 runs.
		if (i)
			parameters += L" & ";
		parameters += commands[i];
	}
	// With more than two quotes after /c, the command processor strips only the first and the
	// last. This outer pair is spent on that, and the quotes around each path survive.
	parameters += L"\"";
	return parameters;
}

int vcam_repair_for(const std::wstring &program_path, const VcamRegistryRoots &roots)
{
	const size_t cut = program_path.find_last_of(L"\\/");
	if (program_path.empty() || program_path.size() >= MAX_PATH || cut == std::wstring::npos)
		return VCAM_REPAIR_FAILED;
	// For C:\App\bin\64bit\app.exe this resolves to C:\App\data\kiv-plugins\win-devcap.
	const std::wstring modules = program_path.substr(0, cut) + L"\\..\\..\\data\\kiv-plugins\\win-devcap";
	const std::wstring module_64 = modules + L"\\vorn-live-cam-virtualcam-module64.dll";
	const std::wstring module_32 = modules + L"\\vorn-live-cam-virtualcam-module32.dll";
	if (!names_existing_file(module_64) || !names_existing_file(module_32)) {
		blog(LOG_ERROR, "[ctrl] vcam repair: virtualcam DLLs not found");
		return VCAM_REPAIR_FAILED;
	}

	const std::wstring system = system_folder();
	const std::wstring windows = windows_folder();
	if (system.empty() || windows.empty())
		return VCAM_REPAIR_FAILED;
	// Each regsvr32 can load only DLLs of its own bitness: the one in the system folder takes the
	// 64-bit module, the one in SysWOW64 the 32-bit module.
	const std::wstring parameters = vcam_repair_parameters(system + L"\\reg.exe", system + L"\\regsvr32.exe",
							       windows + L"\\SysWOW64\\regsvr32.exe", module_64,
							       module_32);
	if (parameters.empty()) {
		blog(LOG_ERROR, "[ctrl] vcam repair: the program folder's path cannot be passed to the command processor safely");
		return VCAM_REPAIR_FAILED;
	}
	// The full path: a cmd.exe in the working or program folder must not run elevated.
	const std::wstring command_processor = system + L"\\cmd.exe";

	blog(LOG_INFO, "[ctrl] vcam repair: elevating regsvr32 (32+64)…");
	SHELLEXECUTEINFOW info = {};
	info.cbSize = sizeof(info);
	// Asks for the process handle; without it there is nothing to wait on, and the check below
	// could run before the registration is done.
	info.fMask = SEE_MASK_NOCLOSEPROCESS;
	info.lpVerb = L"runas";
	info.lpFile = command_processor.c_str();
	info.lpParameters = parameters.c_str();
	info.nShow = SW_HIDE;
	if (!ShellExecuteExW(&info)) {
		const DWORD error = GetLastError();
		if (error == ERROR_CANCELLED || error == ERROR_ACCESS_DENIED) {
			blog(LOG_WARNING, "[ctrl] vcam repair: elevation declined by user");
			return VCAM_REPAIR_DECLINED;
		}
		blog(LOG_ERROR, "[ctrl] vcam repair: ShellExecuteEx failed (%lu)", error);
		return VCAM_REPAIR_FAILED;
	}
	if (info.hProcess) {
		// The wait's result is not examined: after a timeout the command keeps running and the
		// check below judges whatever is registered by then.
		WaitForSingleObject(info.hProcess, repair_wait_ms);
		CloseHandle(info.hProcess);
	}

	// Repeated in this process because the elevated one's HKCU belongs to the account that
	// approved the prompt, which may not be the current user.
	vcam_clear_hkcu_override(roots);
	if (vcam_registered(roots)) {
		blog(LOG_INFO, "[ctrl] vcam repair: registered ok");
		return VCAM_REPAIR_OK;
	}
	blog(LOG_ERROR, "[ctrl] vcam repair: still unregistered after regsvr32");
	return VCAM_REPAIR_FAILED;
}

int vcam_repair()
{
	wchar_t program[MAX_PATH];
	const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
	// A truncated path is reported as length MAX_PATH, so it is refused rather than used cut
	// short.
	if (length == 0 || length >= MAX_PATH)
		return VCAM_REPAIR_FAILED;
	return vcam_repair_for(std::wstring(program, length), VcamRegistryRoots());
}
