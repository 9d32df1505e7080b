#pragma once
// What the camera plug-in's parts share from its module entry.

// The plug-in's locale text for key, or key itself when the table has none.
const char *module_text(const char *key);

// Whether the virtual-camera filter's class key exists in the 64-bit or the 32-bit
// registry view.
bool vcam_filter_registered(bool view64);
