// Module entry of the kiv-filters plug-in: the engine binds these exports by name, hands
// over the module handle and locale, and kiv_module_load registers the filter types.

#include "plugin-support.h"

KIV_DECLARE_MODULE()
KIV_MODULE_USE_DEFAULT_LOCALE("kiv-filters", "en-US")

const char *plugin_text(const char *key)
{
	// The key itself comes back when the lookup fails or leaves out null, so a missing translation
	// shows up as its key, and the result is null only if key is.
	const char *out = nullptr;
	return kiv_module_get_string(key, &out) && out ? out : key;
}

kiv_module_t *plugin_module(void)
{
	return kiv_current_module();
}

uint32_t plugin_audio_rate(void)
{
	// Without an audio output the rate is 0. noise_suppress_configure then works out a segment
	// length of 0 and builds no states, and noise_suppress_process hands blocks back as they came.
	audio_t *audio = kiv_get_audio();
	return audio ? audio_output_get_sample_rate(audio) : 0;
}

size_t plugin_audio_channels(void)
{
	// The noise gate and noise suppression read rate and channel count in their update callbacks,
	// so a new format reaches them only when update runs.
	audio_t *audio = kiv_get_audio();
	return audio ? audio_output_get_channels(audio) : 0;
}

kiv_property_t *plugin_add_float_slider(kiv_properties_t *props, const char *name, const char *key, double min,
					double max, double step, const char *suffix)
{
	// name is the settings key that update callbacks read back; key only selects the label and
	// goes through plugin_text.
	kiv_property_t *p = kiv_properties_add_float_slider(props, name, plugin_text(key), min, max, step);
	kiv_property_float_set_suffix(p, suffix);
	return p;
}

kiv_property_t *plugin_add_int_slider(kiv_properties_t *props, const char *name, const char *key, int min, int max,
				      int step, const char *suffix)
{
	kiv_property_t *p = kiv_properties_add_int_slider(props, name, plugin_text(key), min, max, step);
	kiv_property_int_set_suffix(p, suffix);
	return p;
}

kiv_property_t *plugin_add_int(kiv_properties_t *props, const char *name, const char *key, int min, int max,
			       int step, const char *suffix)
{
	kiv_property_t *p = kiv_properties_add_int(props, name, plugin_text(key), min, max, step);
	kiv_property_int_set_suffix(p, suffix);
	return p;
}

// The definition below takes its linkage from this first declaration, so the two signatures have
// to stay the same: another parameter list would define a separate overload without
// KIV_MODULE_EXPORT.
KIV_MODULE_EXPORT const char *kiv_module_description(void);
const char *kiv_module_description(void)
{
	return "KIV core filters";
}

namespace {

// Registration order is part of what users see (the order types are listed in).
const struct kiv_source_info *const filter_types[] = {
	&mask_filter_info,
	&mask_filter_v2_info,
	&crop_filter_info,
	&gain_filter_info,
	&basic_eq_filter_info,
	&hdr_tonemap_filter_info,
	&color_filter_info,
	&color_filter_v2_info,
	&scale_filter_info,
	&scroll_filter_info,
	&gpu_delay_filter_info,
	&color_key_filter_info,
	&color_key_filter_v2_info,
	&clut_filter_info,
	&sharpness_filter_info,
	&sharpness_filter_v2_info,
	&chroma_key_filter_info,
	&chroma_key_filter_v2_info,
#ifdef KIV_FILTERS_ASYNC_DELAY
	&async_delay_filter_info,
#endif
	&noise_suppress_filter_info,
	&noise_suppress_filter_v2_info,
	&invert_polarity_filter_info,
	&noise_gate_filter_info,
	&compressor_filter_info,
	&limiter_filter_info,
	&expander_filter_info,
	&upward_compressor_filter_info,
	&luma_key_filter_info,
	&luma_key_filter_v2_info,
};

} // namespace

KIV_MODULE_EXPORT bool kiv_module_load(void);
bool kiv_module_load(void)
{
	// A refused record leaves the others registered.
	for (const kiv_source_info *info : filter_types)
		kiv_register_source_s(info, sizeof(*info));
	// Loading reports success whatever became of the single registrations; no outcome is looked at
	// in the loop.
	return true;
}
