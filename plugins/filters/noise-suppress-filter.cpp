// noise_suppress_filter (version 1, speex by default) and noise_suppress_filter_v2
// (RNNoise by default). RNNoise is not part of this build: that method passes the audio
// through unprocessed, with the same segmenting and timing, so switching stays seamless.

#include <string.h>

#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "noise-suppress.h"
#include "plugin-support.h"

namespace {

// Information text (read-only) in a form.
constexpr int text_type_info = 3;

// Zero-filled on creation, which noise_suppress_configure relies on: a null first Speex state
// tells it that nothing has been built yet. dsp_mutex guards dsp only; rnnoise_warned is used by
// update alone, outside the lock.
struct noise_suppress_filter {
	kiv_source_t *source;
	// update runs on the caller's thread and may rebuild the states (another rate or
	// channel count) while the audio thread is inside filter_audio.
	pthread_mutex_t dsp_mutex;
	noise_suppress_dsp dsp;
	bool rnnoise_warned;
};

bool is_rnnoise(kiv_data_t *settings)
{
	// An exact match is needed: with any other text, noise_suppress_configure gets false and the
	// Speex path runs.
	return strcmp(kiv_data_get_string(settings, "method"), "rnnoise") == 0;
}

const char *noise_suppress_name(void *)
{
	return plugin_text("NoiseSuppress");
}

void noise_suppress_update(void *data, kiv_data_t *settings)
{
	noise_suppress_filter *f = static_cast<noise_suppress_filter *>(data);
	const bool rnnoise = is_rnnoise(settings);
	// Update runs for each settings change, so the flag keeps the warning to one per filter
	// instance.
	if (rnnoise && !f->rnnoise_warned) {
		blog(LOG_WARNING, "[noise suppress: '%s'] RNNoise is not available in this build: audio passes unprocessed",
		     kiv_source_get_name(f->source));
		f->rnnoise_warned = true;
	}
	// Taken after the logging, so the audio thread does not wait for a log write. It does wait
	// while states are rebuilt.
	mutex_guard lock(&f->dsp_mutex);
	noise_suppress_configure(&f->dsp, plugin_audio_rate(), plugin_audio_channels(), rnnoise,
				 (int32_t)kiv_data_get_int(settings, "suppress_level"));
}

void *noise_suppress_create(kiv_data_t *settings, kiv_source_t *source)
{
	noise_suppress_filter *f = static_cast<noise_suppress_filter *>(bzalloc(sizeof(noise_suppress_filter)));
	f->source = source;
	// Has to come before the first update, which already locks the mutex. On failure nothing else
	// has been set up, so freeing the struct is enough.
	if (pthread_mutex_init(&f->dsp_mutex, nullptr) != 0) {
		blog(LOG_ERROR, "Failed to create mutex");
		bfree(f);
		return nullptr;
	}
	noise_suppress_update(f, settings);
	return f;
}

void noise_suppress_destroy(void *data)
{
	noise_suppress_filter *f = static_cast<noise_suppress_filter *>(data);
	// No lock is taken, so neither update nor filter_audio may still be running when this is
	// called. The mutex goes before the struct that contains it.
	noise_suppress_free(&f->dsp);
	pthread_mutex_destroy(&f->dsp_mutex);
	bfree(f);
}

void defaults_with_method(kiv_data_t *settings, const char *method)
{
	kiv_data_set_default_string(settings, "method", method);
	// Both versions start at -30 dB, but the level only matters for Speex: the RNNoise path does
	// not read it.
	kiv_data_set_default_int(settings, "suppress_level", -30);
}

void noise_suppress_defaults_v1(kiv_data_t *settings)
{
	defaults_with_method(settings, "speex");
}

void noise_suppress_defaults_v2(kiv_data_t *settings)
{
	defaults_with_method(settings, "rnnoise");
}

bool method_changed(kiv_properties_t *props, kiv_property_t *, kiv_data_t *settings)
{
	// The level slider and the RNNoise notice are never visible together. Both are looked up by
	// name, so renaming one in noise_suppress_properties needs the same change here.
	const bool speex = strcmp(kiv_data_get_string(settings, "method"), "speex") == 0;
	kiv_property_set_visible(kiv_properties_get(props, "suppress_level"), speex);
	kiv_property_set_visible(kiv_properties_get(props, "rnnoise_info"), !speex);
	return true;
}

kiv_properties_t *noise_suppress_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_property_t *method = kiv_properties_add_list(props, "method", plugin_text("NoiseSuppress.Method"),
							 KIV_COMBO_TYPE_LIST, KIV_COMBO_FORMAT_STRING);
	kiv_property_list_add_string(method, plugin_text("NoiseSuppress.Method.Speex"), "speex");
	// The entry stays listed but is disabled, using the index returned by the add call, so
	// reordering the list needs no other change.
	const size_t rnnoise = kiv_property_list_add_string(method, plugin_text("NoiseSuppress.Method.RNNoise"), "rnnoise");
	kiv_property_list_item_disable(method, rnnoise, true);
	kiv_property_set_modified_callback(method, method_changed);
	kiv_properties_add_text(props, "rnnoise_info", plugin_text("NoiseSuppress.RNNoiseMissing"), text_type_info);
	plugin_add_int_slider(props, "suppress_level", "NoiseSuppress.SuppressLevel", -60, 0, 1, " dB");
	return props;
}

kiv_audio_data *noise_suppress_filter_audio(void *data, kiv_audio_data *block)
{
	noise_suppress_filter *f = static_cast<noise_suppress_filter *>(data);
	// Held for the whole block, since a rebuild in between would free the segment buffers in use.
	// The result may be null while audio is still being gathered; otherwise it may point into dsp.
	// It outlives a later update, because noise_suppress_configure does not touch the output
	// buffer.
	mutex_guard lock(&f->dsp_mutex);
	return noise_suppress_process(&f->dsp, block);
}

} // namespace

const kiv_source_info noise_suppress_filter_info = {
	.id = "noise_suppress_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_AUDIO | KIV_SOURCE_CAP_DISABLED,
	.get_name = noise_suppress_name,
	.create = noise_suppress_create,
	.destroy = noise_suppress_destroy,
	.get_defaults = noise_suppress_defaults_v1,
	.get_properties = noise_suppress_properties,
	.update = noise_suppress_update,
	.filter_audio = noise_suppress_filter_audio,
};

// Differs from version 1 in the default method, the version number and the missing
// KIV_SOURCE_CAP_DISABLED flag; saved settings have the same keys and types in both.
const kiv_source_info noise_suppress_filter_v2_info = {
	.id = "noise_suppress_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_AUDIO,
	.get_name = noise_suppress_name,
	.create = noise_suppress_create,
	.destroy = noise_suppress_destroy,
	.get_defaults = noise_suppress_defaults_v2,
	.get_properties = noise_suppress_properties,
	.update = noise_suppress_update,
	.filter_audio = noise_suppress_filter_audio,
	.version = 2,
};
