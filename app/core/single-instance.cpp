#include "single-instance.h"

bool single_instance_acquire()
{
	// Never closed: the mutex marks this process as the running instance until it ends.
	HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\TessaribonSorvel.SingleInstance");
	if (!mutex || GetLastError() != ERROR_ALREADY_EXISTS)
		return true;
	CloseHandle(mutex);

	// The running instance may raise its own window only with this process's consent.
	AllowSetForegroundWindow(ASFW_ANY);
	if (HWND window = FindWindowW(sorvel_window_class, nullptr))
		PostMessageW(window, WM_APP_ACTIVATE, 0, 0);
	return false;
}
