#include <windows.h>

// The engine's sleeps and frame pacing assume 1 ms timer granularity while it is loaded.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
	(void)instance;
	(void)reserved;

	switch (reason) {
	case DLL_PROCESS_ATTACH:
		timeBeginPeriod(1);
		break;
	case DLL_PROCESS_DETACH:
		timeEndPeriod(1);
		break;
	default:
		break;
	}
	return TRUE;
}
