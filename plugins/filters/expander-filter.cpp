// expander_filter and upward_compressor_filter: one implementation, told apart by the mode
// flag their create callbacks set. The expander's "gate" preset replaces every setting with
// the gate's values when chosen.

#include <string.h>

#include "audio-dsp.h"
#include "foundation/bmem.h"
#include "plugin-support.h"

namespace {

// Both filters run the same path: create_mode fixes the mode, expander_update turns the settings
// into a configured expander_dsp, and the audio callback feeds blocks through it. The mode lives
// in dsp.is_upwcomp and also decides which properties are offered. In expander mode is_gate
// remembers the preset applied last, so that expander_update can tell a newly chosen preset from
// an ordinary edit. Destruction has to release the DSP's own resources before the instance that
// embeds it.
struct expander_filter {
	kiv_source_t *source;
	expander_dsp dsp;
	bool is_gate;
};

bool is_gate_preset(kiv_data_t *settings)
{
	// Any string other than "gate" counts as the plain expander, not just "expander" itself.
	return strcmp(kiv_data_get_string(settings, "presets"), "gate") == 0;
}

void expander_defaults(kiv_data_t *settings)
{
	// The defaults depend on the preset already in the settings: "gate" gives ratio 10 and release
	// 125 ms, anything else ratio 2 and release 50 ms. Callers that want a certain preset's values
	// must therefore store its name first.
	const bool gate = is_gate_preset(settings);
	kiv_data_set_default_string(settings, "presets", gate ? "gate" : "expander");
	kiv_data_set_default_double(settings, "ratio", gate ? 10.0 : 2.0);
	kiv_data_set_default_double(settings, "threshold", -40.0);
	kiv_data_set_default_int(settings, "attack_time", 10);
	kiv_data_set_default_int(settings, "release_time", gate ? 125 : 50);
	kiv_data_set_default_double(settings, "output_gain", 0.0);
	kiv_data_set_default_string(settings, "detector", "RMS");
}

void upward_defaults(kiv_data_t *settings)
{
	// Upward ratios lie between 0 and 1, matching this mode's slider, while the expander's start
	// at 1.
	kiv_data_set_default_double(settings, "ratio", 0.5);
	kiv_data_set_default_double(settings, "threshold", -20.0);
	kiv_data_set_default_int(settings, "attack_time", 10);
	kiv_data_set_default_int(settings, "release_time", 50);
	kiv_data_set_default_double(settings, "output_gain", 0.0);
	kiv_data_set_default_string(settings, "detector", "RMS");
	kiv_data_set_default_int(settings, "knee_width", 10);
}

void expander_update(void *data, kiv_data_t *settings)
{
	expander_filter *f = static_cast<expander_filter *>(data);
	expander_dsp *e = &f->dsp;

	if (!e->is_upwcomp) {
		const bool gate = is_gate_preset(settings);
		// Only a change of preset resets the values. If the gate is chosen and its ratio then
		// moved from 10 to 6, the next update finds gate equal to is_gate and the 6 stays.
		if (gate != f->is_gate) {
			// Clearing also drops the preset name, so it is written back from the local taken
			// beforehand; expander_defaults reads that name to pick its values and would otherwise
			// fall back to the expander's.
			kiv_data_clear(settings);
			kiv_data_set_string(settings, "presets", gate ? "gate" : "expander");
			expander_defaults(settings);
			f->is_gate = gate;
		}
	}

	const char *detector = kiv_data_get_string(settings, "detector");
	// A name that matches neither string leaves the detector as it was.
	if (strcmp(detector, "RMS") == 0)
		e->detector = EXPANDER_DETECTOR_RMS;
	else if (strcmp(detector, "peak") == 0)
		e->detector = EXPANDER_DETECTOR_PEAK;

	// Every update configures the DSP afresh with the current output rate and channel count. The
	// times are whole milliseconds in the settings and are only cast, not converted to seconds.
	expander_configure(e, plugin_audio_rate(), plugin_audio_channels(), (float)kiv_data_get_double(settings, "ratio"),
			   (float)kiv_data_get_double(settings, "threshold"),
			   (float)kiv_data_get_int(settings, "attack_time"),
			   (float)kiv_data_get_int(settings, "release_time"),
			   (float)kiv_data_get_double(settings, "output_gain"),
			   (float)kiv_data_get_int(settings, "knee_width"));
}

void *create_mode(kiv_data_t *settings, kiv_source_t *source, bool upward)
{
	expander_filter *f = static_cast<expander_filter *>(bzalloc(sizeof(expander_filter)));
	f->source = source;
	// The mode must be set before expander_update runs, because that function decides from it
	// whether presets apply.
	f->dsp.is_upwcomp = upward;
	// The flag starts from the saved preset so that the first update sees no change. With a saved
	// gate whose ratio was edited to 6, a flag left at false would look like a fresh choice of the
	// gate and wipe the 6 back to 10.
	f->is_gate = !upward && is_gate_preset(settings);
	expander_update(f, settings);
	return f;
}

void *expander_create(kiv_data_t *settings, kiv_source_t *source)
{
	return create_mode(settings, source, false);
}

void *upward_create(kiv_data_t *settings, kiv_source_t *source)
{
	return create_mode(settings, source, true);
}

void expander_destroy(void *data)
{
	expander_filter *f = static_cast<expander_filter *>(data);
	expander_free(&f->dsp);
	bfree(f);
}

const char *expander_name(void *)
{
	return plugin_text("Expander");
}

const char *upward_name(void *)
{
	return plugin_text("Upward.Compressor");
}

bool presets_changed(kiv_properties_t *, kiv_property_t *, kiv_data_t *)
{
	// The values themselves are swapped in expander_update; this callback leaves the settings
	// alone.
	return true;
}

kiv_properties_t *expander_properties(void *data)
{
	const expander_filter *f = static_cast<expander_filter *>(data);
	// The function may be called without an instance, and then builds the expander's layout.
	const bool upward = f && f->dsp.is_upwcomp;
	kiv_properties_t *props = kiv_properties_create();

	if (!upward) {
		kiv_property_t *presets = kiv_properties_add_list(props, "presets", plugin_text("Expander.Presets"),
								  KIV_COMBO_TYPE_LIST, KIV_COMBO_FORMAT_STRING);
		kiv_property_list_add_string(presets, plugin_text("Expander.Presets.Expander"), "expander");
		kiv_property_list_add_string(presets, plugin_text("Expander.Presets.Gate"), "gate");
		kiv_property_set_modified_callback(presets, presets_changed);
		plugin_add_float_slider(props, "ratio", "Expander.Ratio", 1.0, 20.0, 0.1, ":1");
	} else {
		plugin_add_float_slider(props, "ratio", "Expander.Ratio", 0.0, 1.0, 0.1, ":1");
	}
	plugin_add_float_slider(props, "threshold", "Expander.Threshold", -60.0, 0.0, 0.1, " dB");
	plugin_add_int_slider(props, "attack_time", "Expander.AttackTime", 1, 100, 1, " ms");
	plugin_add_int_slider(props, "release_time", "Expander.ReleaseTime", 1, 1000, 1, " ms");
	plugin_add_float_slider(props, "output_gain", "Expander.OutputGain", -32.0, 32.0, 0.1, " dB");
	// Upward mode offers no detector choice and stays on the "RMS" its defaults store; it shows
	// the knee width instead.
	if (!upward) {
		kiv_property_t *detector = kiv_properties_add_list(props, "detector", plugin_text("Expander.Detector"),
								   KIV_COMBO_TYPE_LIST, KIV_COMBO_FORMAT_STRING);
		kiv_property_list_add_string(detector, plugin_text("Expander.RMS"), "RMS");
		kiv_property_list_add_string(detector, plugin_text("Expander.Peak"), "peak");
	} else {
		plugin_add_int_slider(props, "knee_width", "Expander.Knee.Width", 0, 20, 1, " dB");
	}
	return props;
}

kiv_audio_data *expander_filter_audio(void *data, kiv_audio_data *block)
{
	return expander_process(&static_cast<expander_filter *>(data)->dsp, block);
}

} // namespace

const kiv_source_info expander_filter_info = {
	.id = "expander_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_AUDIO,
	.get_name = expander_name,
	.create = expander_create,
	.destroy = expander_destroy,
	.get_defaults = expander_defaults,
	.get_properties = expander_properties,
	.update = expander_update,
	.filter_audio = expander_filter_audio,
};

const kiv_source_info upward_compressor_filter_info = {
	.id = "upward_compressor_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_AUDIO,
	.get_name = upward_name,
	.create = upward_create,
	.destroy = expander_destroy,
	.get_defaults = upward_defaults,
	.get_properties = expander_properties,
	.update = expander_update,
	.filter_audio = expander_filter_audio,
};
