#pragma once
// State shared by the virtual-camera module's files.

#include <windows.h>

#include <atomic>

// {6E9FF9B7-038E-446E-9AC9-0E208F05C579}
extern const CLSID CLSID_VornVirtualCam;

// The module's own handle, kept by DllMain.
extern HMODULE vcam_module_handle;

// Live filters plus LockServer locks; the module may unload only at 0.
extern std::atomic<long> ServerRefCount;
