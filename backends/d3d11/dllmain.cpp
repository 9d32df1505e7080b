// Entry of the libkiv-d3d11 module.

#include "d3d11-subsystem.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
	(void)instance;
	(void)reserved;
	if (reason == DLL_PROCESS_DETACH)
		duplicators_clear_registry();
	return TRUE;
}
