#pragma once
// Puts the stand-in tar (test-fake-tar.exe beside the test program) into the prefix's system
// folder, as the system's own would be; the emulator ships none.
#include <windows.h>

#include <string>

#include "test-support.h"

// True when a tar is in place afterwards.
inline bool install_fake_tar()
{
	wchar_t system[MAX_PATH];
	const UINT length = GetSystemDirectoryW(system, MAX_PATH);
	if (length == 0 || length >= MAX_PATH)
		return false;
	const std::wstring target = std::wstring(system, length) + L"\\tar.exe";
	const std::wstring staged = target + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
	// Test programs run side by side: each copies under its own name and moves it into
	// place; when another one's tar is running, that copy stays.
	if (!CopyFileW(test_support::widen(test_support::program_folder() + "\\test-fake-tar.exe").c_str(), staged.c_str(),
		       FALSE))
		return false;
	if (!MoveFileExW(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING))
		DeleteFileW(staged.c_str());
	return GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
}
