#pragma once
// What every filter of the kiv-filters plug-in shares: its texts, its module handle, and
// the source-type records it registers.

#include "objects/kiv.h"

/* The text of key in the plug-in's locale, or key itself when there is none. */
const char *plugin_text(const char *key);
/* The plug-in's module handle, for finding its data files. */
kiv_module_t *plugin_module(void);

/* The engine's audio output's sample rate and channel count (0 without audio). */
uint32_t plugin_audio_rate(void);
size_t plugin_audio_channels(void);

/* Form entries with their unit suffix, labelled by the text of key. */
kiv_property_t *plugin_add_float_slider(kiv_properties_t *props, const char *name, const char *key, double min,
					double max, double step, const char *suffix);
kiv_property_t *plugin_add_int_slider(kiv_properties_t *props, const char *name, const char *key, int min, int max,
				      int step, const char *suffix);
kiv_property_t *plugin_add_int(kiv_properties_t *props, const char *name, const char *key, int min, int max,
			       int step, const char *suffix);

/* The filter types, in the order they are registered. */
extern const struct kiv_source_info mask_filter_info;
extern const struct kiv_source_info mask_filter_v2_info;
extern const struct kiv_source_info crop_filter_info;
extern const struct kiv_source_info color_filter_info;
extern const struct kiv_source_info color_filter_v2_info;
extern const struct kiv_source_info scale_filter_info;
extern const struct kiv_source_info scroll_filter_info;
extern const struct kiv_source_info hdr_tonemap_filter_info;
extern const struct kiv_source_info clut_filter_info;
extern const struct kiv_source_info gpu_delay_filter_info;
extern const struct kiv_source_info color_key_filter_info;
extern const struct kiv_source_info color_key_filter_v2_info;
extern const struct kiv_source_info chroma_key_filter_info;
extern const struct kiv_source_info chroma_key_filter_v2_info;
extern const struct kiv_source_info luma_key_filter_info;
extern const struct kiv_source_info luma_key_filter_v2_info;
extern const struct kiv_source_info sharpness_filter_info;
extern const struct kiv_source_info sharpness_filter_v2_info;
extern const struct kiv_source_info async_delay_filter_info;
extern const struct kiv_source_info gain_filter_info;
extern const struct kiv_source_info basic_eq_filter_info;
extern const struct kiv_source_info noise_suppress_filter_info;
extern const struct kiv_source_info noise_suppress_filter_v2_info;
extern const struct kiv_source_info invert_polarity_filter_info;
extern const struct kiv_source_info noise_gate_filter_info;
extern const struct kiv_source_info compressor_filter_info;
extern const struct kiv_source_info limiter_filter_info;
extern const struct kiv_source_info expander_filter_info;
extern const struct kiv_source_info upward_compressor_filter_info;
