// Entry points of the audio capture plug-in.

#include "audcap-engine.h"
#include "foundation/os-module.h"
#include "wasapi-notify.h"
#include "wasapi-process.h"
#include "wasapi-types.h"

KIV_DECLARE_MODULE()

KIV_MODULE_EXPORT void kiv_module_set_locale(const char *locale);
KIV_MODULE_EXPORT void kiv_module_free_locale(void);
KIV_MODULE_EXPORT bool kiv_module_get_string(const char *val, const char **out);
KIV_MODULE_EXPORT const char *kiv_module_description(void);
KIV_MODULE_EXPORT bool kiv_module_load(void);
KIV_MODULE_EXPORT void kiv_module_unload(void);

void kiv_module_set_locale(const char *locale)
{
	// "en-US" goes in as the fallback locale beside the requested one, and the loaded table takes
	// the place of the one in use.
	SetAudcapTextTable(kiv_module_load_locale(kiv_current_module(), "en-US", locale));
}

void kiv_module_free_locale(void)
{
	SetAudcapTextTable(nullptr);
}

bool kiv_module_get_string(const char *val, const char **out)
{
	return text_lookup_getstr(GetAudcapTextTable(), val, out);
}

const char *kiv_module_description(void)
{
	return "Windows WASAPI audio input/output sources";
}

bool kiv_module_load(void)
{
	struct win_version_info ver = {};
	get_win_ver(&ver);
	// The Windows version decides only whether the process source type is registered. Input and
	// output are registered either way.
	RegisterWASAPISourceTypes(ProcessCaptureSupported(ver));

	WASAPINotify *notify = new WASAPINotify();
	// The notifier is published first and then given the plug-in's own subscriber.
	SetNotify(notify);
	notify->Subscribe(kiv_current_module(), OnMonitoringDefaultChanged);
	return true;
}

void kiv_module_unload(void)
{
	WASAPINotify *notify = GetNotify();
	// The shared pointer is cleared before the delete, so GetNotify cannot hand out a notifier
	// that is being destroyed.
	SetNotify(nullptr);
	delete notify;
}
