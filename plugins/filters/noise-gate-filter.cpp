// noise_gate_filter: opens on a peak above the open threshold, closes when a decaying level
// tracker falls below the close threshold, holds, then fades out.

#include "audio-dsp.h"
#include "foundation/bmem.h"
#include "plugin-support.h"

namespace {

// Zero-filled by bzalloc with no constructor run, so members have to be plain C types. The update
// and audio callbacks both work on gate.
struct noise_gate_filter {
	kiv_source_t *source;
	noise_gate_dsp gate;
};

const char *noise_gate_name(void *)
{
	return plugin_text("NoiseGate");
}

void noise_gate_update(void *data, kiv_data_t *settings)
{
	noise_gate_filter *f = static_cast<noise_gate_filter *>(data);
	// Open comes before close here, the reverse of the order in the form and the defaults; both
	// are floats, so a swap would compile. Times are whole milliseconds in the settings.
	noise_gate_configure(&f->gate, plugin_audio_rate(), plugin_audio_channels(),
			     (float)kiv_data_get_double(settings, "open_threshold"),
			     (float)kiv_data_get_double(settings, "close_threshold"),
			     (float)kiv_data_get_int(settings, "attack_time"), (float)kiv_data_get_int(settings, "hold_time"),
			     (float)kiv_data_get_int(settings, "release_time"));
}

void *noise_gate_create(kiv_data_t *settings, kiv_source_t *source)
{
	noise_gate_filter *f = static_cast<noise_gate_filter *>(bzalloc(sizeof(noise_gate_filter)));
	f->source = source;
	// Called directly, so the gate is configured before the engine gets the pointer.
	noise_gate_update(f, settings);
	return f;
}

void noise_gate_destroy(void *data)
{
	bfree(data);
}

void noise_gate_defaults(kiv_data_t *settings)
{
	// Closing sits 6 dB below opening, so a level wavering around one threshold does not flip the
	// gate: at -30 dB it is neither opened nor closed. As amplitudes the two are about 0.025 and
	// 0.05.
	kiv_data_set_default_double(settings, "close_threshold", -32.0);
	kiv_data_set_default_double(settings, "open_threshold", -26.0);
	kiv_data_set_default_int(settings, "attack_time", 25);
	kiv_data_set_default_int(settings, "hold_time", 200);
	kiv_data_set_default_int(settings, "release_time", 150);
}

kiv_properties_t *noise_gate_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	// The setting names have to match those in noise_gate_defaults and noise_gate_update; a
	// misspelt one would leave its control without effect.
	plugin_add_float_slider(props, "close_threshold", "NoiseGate.CloseThreshold", -96.0, 0.0, 1.0, " dB");
	plugin_add_float_slider(props, "open_threshold", "NoiseGate.OpenThreshold", -96.0, 0.0, 1.0, " dB");
	plugin_add_int(props, "attack_time", "NoiseGate.AttackTime", 0, 10000, 1, " ms");
	plugin_add_int(props, "hold_time", "NoiseGate.HoldTime", 0, 10000, 1, " ms");
	plugin_add_int(props, "release_time", "NoiseGate.ReleaseTime", 0, 10000, 1, " ms");
	return props;
}

kiv_audio_data *noise_gate_filter_audio(void *data, kiv_audio_data *block)
{
	return noise_gate_process(&static_cast<noise_gate_filter *>(data)->gate, block);
}

} // namespace

// An audio-only record: the video callbacks are not named and are therefore null.
const kiv_source_info noise_gate_filter_info = {
	.id = "noise_gate_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_AUDIO,
	.get_name = noise_gate_name,
	.create = noise_gate_create,
	.destroy = noise_gate_destroy,
	.get_defaults = noise_gate_defaults,
	.get_properties = noise_gate_properties,
	.update = noise_gate_update,
	.filter_audio = noise_gate_filter_audio,
};
