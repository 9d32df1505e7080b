// gain_filter and invert_polarity_filter: per-sample gain in decibels, and sign inversion.

#include "audio-dsp.h"
#include "foundation/bmem.h"
#include "plugin-support.h"

namespace {

// Two independent filters share this code. The gain filter converts its decibel setting to a
// linear factor once per settings change, so that the audio callback has only to multiply, using
// the channel count stored at the same moment. The polarity filter keeps nothing between blocks
// and ignores its instance pointer.
struct gain_state {
	kiv_source_t *source;
	size_t channels;
	float multiplier;
};

const char *gain_name(void *)
{
	return plugin_text("Gain");
}

void gain_update(void *data, kiv_data_t *settings)
{
	gain_state *s = static_cast<gain_state *>(data);
	s->channels = plugin_audio_channels();
	// Decibels become an amplitude factor: 0 dB gives 1, 20 dB gives 10 and -20 dB gives 0.1.
	s->multiplier = db_to_mul((float)kiv_data_get_double(settings, "db"));
}

void *gain_create(kiv_data_t *settings, kiv_source_t *source)
{
	gain_state *s = static_cast<gain_state *>(bzalloc(sizeof(gain_state)));
	s->source = source;
	gain_update(s, settings);
	return s;
}

void gain_destroy(void *data)
{
	bfree(data);
}

void gain_defaults(kiv_data_t *settings)
{
	kiv_data_set_default_double(settings, "db", 0.0);
}

kiv_properties_t *gain_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	plugin_add_float_slider(props, "db", "Gain.GainDB", -30.0, 30.0, 0.1, " dB");
	return props;
}

kiv_audio_data *gain_filter_audio(void *data, kiv_audio_data *block)
{
	const gain_state *s = static_cast<gain_state *>(data);
	gain_process(block, s->channels, s->multiplier);
	return block;
}

const char *polarity_name(void *)
{
	return plugin_text("InvertPolarity");
}

// No state: any non-null instance pointer serves.
void *polarity_create(kiv_data_t *, kiv_source_t *source)
{
	return source;
}

// The pointer handed out by polarity_create is the source itself, which this filter does not own,
// so nothing may be freed here.
void polarity_destroy(void *) {}

kiv_audio_data *polarity_filter_audio(void *, kiv_audio_data *block)
{
	polarity_invert(block);
	return block;
}

} // namespace

const kiv_source_info gain_filter_info = {
	.id = "gain_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_AUDIO,
	.get_name = gain_name,
	.create = gain_create,
	.destroy = gain_destroy,
	.get_defaults = gain_defaults,
	.get_properties = gain_properties,
	.update = gain_update,
	.filter_audio = gain_filter_audio,
};

// Defaults, properties and update stay null because this filter has no settings.
const kiv_source_info invert_polarity_filter_info = {
	.id = "invert_polarity_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_AUDIO,
	.get_name = polarity_name,
	.create = polarity_create,
	.destroy = polarity_destroy,
	.filter_audio = polarity_filter_audio,
};
