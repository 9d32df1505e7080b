#pragma once
// The virtual camera's filter class as the tests look for it in the prefix's registry, and
// regsvr32 run in the prefix to register or unregister a module.

#include <windows.h>

#include <string>

// The filter's class identifier in registry text, for keys built around it.
#define VCAM_FILTER_CLSID_TEXT L"{6E9FF9B7-038E-446E-9AC9-0E208F05C579}"

namespace test_support {

// The filter's class key below HKEY_CLASSES_ROOT.
inline constexpr const wchar_t *vcam_filter_key = L"CLSID\\" VCAM_FILTER_CLSID_TEXT;

// Runs regsvr32 /s with args; its exit code, or -1.
inline int regsvr32(const std::wstring &args)
{
	wchar_t system[MAX_PATH];
	GetSystemDirectoryW(system, MAX_PATH);
	const std::wstring exe = std::wstring(system) + L"\\regsvr32.exe";
	std::wstring cmd = L"\"" + exe + L"\" /s " + args;
	STARTUPINFOW si = {sizeof(si)};
	PROCESS_INFORMATION pi = {};
	if (!CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
		return -1;
	CloseHandle(pi.hThread);
	DWORD code = (DWORD)-1;
	if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0)
		GetExitCodeProcess(pi.hProcess, &code);
	CloseHandle(pi.hProcess);
	return (int)code;
}

} // namespace test_support
