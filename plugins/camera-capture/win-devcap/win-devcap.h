#pragma once
// What the camera plug-in's parts share from its module entry.

#include <objbase.h>

// The plug-in's locale text for key, or key itself when the table has none.
const char *module_text(const char *key);

// Whether the virtual-camera filter's class key exists in the 64-bit or the 32-bit
// registry view.
bool vcam_filter_registered(bool view64);

// Device enumeration needs COM on the calling thread, which the asking program may not have.
struct ComScope {
	bool owned = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
	~ComScope()
	{
		if (owned)
			CoUninitialize();
	}
	ComScope() = default;
	ComScope(const ComScope &) = delete;
	ComScope &operator=(const ComScope &) = delete;
};
