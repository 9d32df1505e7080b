// Entry points of the camera plug-in: its locale texts and the types it registers. The
// virtual-camera output is registered only where the virtual-camera filter is registered
// for 32-bit applications too.

#include <windows.h>

#include <wchar.h>

#include "foundation/text-lookup.h"
#include "objects/kiv.h"
#include "capture-card-encoder.h"
#include "dshow-input.h"
#include "vcam-output.h"
#include "win-devcap.h"

// Holds one text table for the whole plug-in and registers its types. Setting a locale replaces
// the table, freeing it resets the pointer to null, and both lookups read through that pointer.
// Loading does not use the table: it registers the source and encoders, then probes the registry
// to decide on the output.
KIV_DECLARE_MODULE()

KIV_MODULE_EXPORT void kiv_module_set_locale(const char *locale);
KIV_MODULE_EXPORT void kiv_module_free_locale(void);
KIV_MODULE_EXPORT bool kiv_module_get_string(const char *key, const char **text);
KIV_MODULE_EXPORT const char *kiv_module_description(void);
KIV_MODULE_EXPORT bool kiv_module_load(void);

namespace {

text_lookup *module_texts = nullptr;

constexpr const wchar_t *vcam_filter_clsid = L"{6E9FF9B7-038E-446E-9AC9-0E208F05C579}";

} // namespace

void kiv_module_set_locale(const char *locale)
{
	if (module_texts)
		text_lookup_destroy(module_texts);
	module_texts = kiv_module_load_locale(kiv_current_module(), "en-US", locale);
}

void kiv_module_free_locale(void)
{
	text_lookup_destroy(module_texts);
	module_texts = nullptr;
}

bool kiv_module_get_string(const char *key, const char **text)
{
	return text_lookup_getstr(module_texts, key, text);
}

const char *kiv_module_description(void)
{
	return "Windows DirectShow source/encoder";
}

const char *module_text(const char *key)
{
	const char *text = key;
	// The null check covers calls made before a locale is set or after it is freed.
	if (!module_texts || !text_lookup_getstr(module_texts, key, &text))
		return key;
	return text;
}

bool vcam_filter_registered(bool view64)
{
	wchar_t key_name[520];
	swprintf(key_name, sizeof(key_name) / sizeof(key_name[0]), L"CLSID\\%ls", vcam_filter_clsid);
	HKEY key = nullptr;
	// Naming the view explicitly keeps the answer independent of whether this process is 32-bit or
	// 64-bit.
	const REGSAM view = view64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
	// A missing key and a refused open both count as not registered.
	if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key_name, 0, KEY_READ | view, &key) != ERROR_SUCCESS)
		return false;
	RegCloseKey(key);
	return true;
}

bool kiv_module_load(void)
{
	RegisterCameraSource();
	RegisterCaptureCardEncoders();

	if (vcam_filter_registered(false))
		vcam_output_register(kiv_current_module());
	return true;
}
