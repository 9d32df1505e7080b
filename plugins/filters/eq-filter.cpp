// basic_eq_filter: three bands split at 800 Hz and 5000 Hz, each with its own gain. The
// crossovers are fixed for the output's rate when the filter is created.

#include "audio-dsp.h"
#include "foundation/bmem.h"
#include "plugin-support.h"

namespace {

// Creation zero-allocates the instance, prepares the band state and then runs the update callback,
// so gains are in place before the first block arrives. Later setting changes rewrite only the
// gains. The audio callback runs that one embedded state over the block and hands the same block
// on.
struct eq_filter {
	kiv_source_t *source;
	eq_state eq;
};

const char *eq_name(void *)
{
	return plugin_text("3BandEq");
}

void eq_update(void *data, kiv_data_t *settings)
{
	eq_filter *f = static_cast<eq_filter *>(data);
	// The sliders' decibel values, -20 to 20, go in unconverted and in the order low, mid, high,
	// which is the reverse of the order the sliders are shown in.
	eq_set_gains(&f->eq, (float)kiv_data_get_double(settings, "low"), (float)kiv_data_get_double(settings, "mid"),
		     (float)kiv_data_get_double(settings, "high"));
}

void *eq_create(kiv_data_t *settings, kiv_source_t *source)
{
	eq_filter *f = static_cast<eq_filter *>(bzalloc(sizeof(eq_filter)));
	f->source = source;
	// This is the only place that reads the rate and channel count; eq_update touches nothing but
	// gains, so it has to come after this call.
	eq_init(&f->eq, plugin_audio_rate(), plugin_audio_channels());
	eq_update(f, settings);
	return f;
}

void eq_destroy(void *data)
{
	bfree(data);
}

void eq_defaults(kiv_data_t *settings)
{
	kiv_data_set_default_double(settings, "high", 0.0);
	kiv_data_set_default_double(settings, "mid", 0.0);
	kiv_data_set_default_double(settings, "low", 0.0);
}

kiv_properties_t *eq_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	plugin_add_float_slider(props, "high", "3BandEq.high", -20.0, 20.0, 0.1, " dB");
	plugin_add_float_slider(props, "mid", "3BandEq.mid", -20.0, 20.0, 0.1, " dB");
	plugin_add_float_slider(props, "low", "3BandEq.low", -20.0, 20.0, 0.1, " dB");
	return props;
}

kiv_audio_data *eq_filter_audio(void *data, kiv_audio_data *block)
{
	eq_process(&static_cast<eq_filter *>(data)->eq, block);
	return block;
}

} // namespace

const kiv_source_info basic_eq_filter_info = {
	.id = "basic_eq_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_AUDIO,
	.get_name = eq_name,
	.create = eq_create,
	.destroy = eq_destroy,
	.get_defaults = eq_defaults,
	.get_properties = eq_properties,
	.update = eq_update,
	.filter_audio = eq_filter_audio,
};
