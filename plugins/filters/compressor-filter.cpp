// compressor_filter and limiter_filter. The compressor may take its level from another
// source (the sidechain), found by name on the graphics thread's tick and fed through that
// source's audio capture callback.

#include <string.h>

#include "audio-dsp.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "plugin-support.h"

namespace {

// A missing sidechain source is looked up again after this long.
constexpr uint64_t sidechain_retry_ns = 3000000000ULL;

// Runs an audio compressor and a limiter on one shared DSP type, the limiter being the simpler
// user with no sidechain. For the compressor, an update only records the wanted sidechain name; a
// later tick finds the source, stores a weak reference and registers the capture callback. From
// then on that source's audio is pushed into the DSP state, while the filter's own audio callback
// processes blocks and tells the DSP whether a sidechain is attached. Changing the name or
// destroying the filter takes the reference out of the state and unregisters the callback.
struct compressor_filter {
	kiv_source_t *source;
	compressor_dsp dsp;

	// Guards the name, the weak reference and the check time: held only for reads and
	// swaps; lookups and callback registration happen outside it.
	pthread_mutex_t sidechain_mutex;
	// Time of the last lookup in os_gettime_ns units; a name change backdates it to make a lookup
	// due.
	uint64_t sidechain_check_time;
	// Non-null means attached: compressor_tick sets it together with registering the callback, and
	// set_sidechain_name clears it before detaching.
	kiv_weak_source_t *weak_sidechain;
	// Owned copy of the wanted name, or null when no sidechain is wanted. It may be set while
	// weak_sidechain is null, which is the state that makes the tick search.
	char *sidechain_name;
};

// Receives the sidechain's audio, not the filter's own. The param is the filter itself, so the
// callback has to be removed before the filter is freed.
void on_sidechain_audio(void *param, kiv_source_t *, const struct audio_data *audio, bool muted)
{
	compressor_filter *f = static_cast<compressor_filter *>(param);
	compressor_sidechain_push(&f->dsp, audio, muted);
}

// Unregisters from a sidechain taken out of the state.
void detach_sidechain(compressor_filter *f, kiv_weak_source_t *weak)
{
	if (!weak)
		return;
	// A callback can only be removed through a strong reference. If the source is already gone
	// there is nothing to unregister, and only the weak reference is left to drop.
	kiv_source_t *sidechain = kiv_weak_source_get_source(weak);
	if (sidechain) {
		kiv_source_remove_audio_capture_callback(sidechain, on_sidechain_audio, f);
		kiv_source_release(sidechain);
	}
	kiv_weak_source_release(weak);
}

// Switches the wanted sidechain. Under the mutex it swaps the state and keeps the old reference in
// a local, then detaches that after unlocking. An unchanged name falls through both branches, so
// moving a slider does not interrupt an attached sidechain.
void set_sidechain_name(compressor_filter *f, const char *name)
{
	// Null, an empty string and the list's "none" entry all mean no sidechain; compressor_destroy
	// relies on the null case.
	const bool wanted = name && *name && strcmp(name, "none") != 0;
	kiv_weak_source_t *old = nullptr;
	{
		mutex_guard lock(&f->sidechain_mutex);
		if (!wanted) {
			old = f->weak_sidechain;
			f->weak_sidechain = nullptr;
			bfree(f->sidechain_name);
			f->sidechain_name = nullptr;
		} else if (!f->sidechain_name || strcmp(f->sidechain_name, name) != 0) {
			old = f->weak_sidechain;
			f->weak_sidechain = nullptr;
			bfree(f->sidechain_name);
			f->sidechain_name = bstrdup(name);
			// The next tick looks the new source up at once.
			f->sidechain_check_time = os_gettime_ns() - sidechain_retry_ns;
		}
	}
	// The reference has left the state by now, so this call is its sole owner and no other thread
	// can release it a second time.
	detach_sidechain(f, old);
}

const char *compressor_name(void *)
{
	return plugin_text("Compressor");
}

void compressor_update(void *data, kiv_data_t *settings)
{
	compressor_filter *f = static_cast<compressor_filter *>(data);
	compressor_configure(&f->dsp, plugin_audio_rate(), plugin_audio_channels(),
			     (float)kiv_data_get_double(settings, "ratio"), (float)kiv_data_get_double(settings, "threshold"),
			     (float)kiv_data_get_int(settings, "attack_time"),
			     (float)kiv_data_get_int(settings, "release_time"),
			     (float)kiv_data_get_double(settings, "output_gain"));
	set_sidechain_name(f, kiv_data_get_string(settings, "sidechain_source"));
}

void *compressor_create(kiv_data_t *settings, kiv_source_t *source)
{
	compressor_filter *f = static_cast<compressor_filter *>(bzalloc(sizeof(compressor_filter)));
	f->source = source;
	// compressor_init is the first step that can fail, so only the allocation has to be undone
	// here. The next failure must free the DSP state too.
	if (!compressor_init(&f->dsp)) {
		blog(LOG_ERROR, "Failed to create mutex");
		bfree(f);
		return nullptr;
	}
	if (pthread_mutex_init(&f->sidechain_mutex, nullptr) != 0) {
		blog(LOG_ERROR, "Failed to create mutex");
		compressor_free(&f->dsp);
		bfree(f);
		return nullptr;
	}
	// Needs both the DSP state and the mutex, as it configures the one and locks the other in
	// set_sidechain_name.
	compressor_update(f, settings);
	return f;
}

void compressor_destroy(void *data)
{
	compressor_filter *f = static_cast<compressor_filter *>(data);
	// Has to come first: it unregisters the capture callback, which would otherwise push audio
	// into the DSP state freed on the next line. It also locks the mutex, so that is destroyed
	// later.
	set_sidechain_name(f, nullptr);
	compressor_free(&f->dsp);
	pthread_mutex_destroy(&f->sidechain_mutex);
	bfree(f);
}

// Looks a wanted sidechain source up, at most every 3 s while it is missing.
void compressor_tick(void *data, float)
{
	compressor_filter *f = static_cast<compressor_filter *>(data);
	char *name = nullptr;
	{
		mutex_guard lock(&f->sidechain_mutex);
		const uint64_t now = os_gettime_ns();
		// A name set at 10 s stores a check time of 7 s, so a tick at 10.02 s sees 3.02 s elapsed
		// and searches. If that fails, the next search comes after 13.02 s.
		if (f->sidechain_name && !f->weak_sidechain && now - f->sidechain_check_time > sidechain_retry_ns) {
			// Copied because the lookup runs unlocked, and an update may free the original
			// meanwhile.
			name = bstrdup(f->sidechain_name);
			f->sidechain_check_time = now;
		}
	}
	if (!name)
		return;

	kiv_source_t *sidechain = *name ? kiv_get_source_by_name(name) : nullptr;
	kiv_weak_source_t *weak = sidechain ? kiv_source_get_weak_source(sidechain) : nullptr;
	if (weak) {
		// Recorded and registered in one step: an update that detaches in between would
		// otherwise leave the callback registered with nothing recorded to remove it.
		// The capture callback never takes this mutex, so holding it here cannot deadlock.
		mutex_guard lock(&f->sidechain_mutex);
		// The name may have been changed or cleared during the unlocked lookup. The source found
		// is attached only if it is still the wanted one and nothing is attached yet.
		if (f->sidechain_name && strcmp(f->sidechain_name, name) == 0 && !f->weak_sidechain) {
			f->weak_sidechain = weak;
			kiv_source_add_audio_capture_callback(sidechain, on_sidechain_audio, f);
		} else {
			// The reference was not stored in the state, so it has to be released here.
			kiv_weak_source_release(weak);
		}
	}
	// The strong reference was needed only for the lookup and registration; the state keeps just
	// the weak one, so the filter does not hold the sidechain source alive.
	kiv_source_release(sidechain);
	bfree(name);
}

void compressor_defaults(kiv_data_t *settings)
{
	kiv_data_set_default_double(settings, "ratio", 10.0);
	kiv_data_set_default_double(settings, "threshold", -18.0);
	kiv_data_set_default_int(settings, "attack_time", 6);
	kiv_data_set_default_int(settings, "release_time", 60);
	kiv_data_set_default_double(settings, "output_gain", 0.0);
	kiv_data_set_default_string(settings, "sidechain_source", "none");
}

struct sidechain_list {
	kiv_property_t *list;
	// Left out of the list, so that a source is not offered as the sidechain of its own
	// compressor.
	kiv_source_t *parent;
};

// Offers each source that has audio output, using its name as both label and stored value, since
// compressor_tick later searches by name. Returns true whether or not the source was added.
bool add_sidechain_candidate(void *param, kiv_source_t *source)
{
	sidechain_list *l = static_cast<sidechain_list *>(param);
	if (source != l->parent && (kiv_source_get_output_flags(source) & KIV_SOURCE_AUDIO) != 0) {
		const char *name = kiv_source_get_name(source);
		kiv_property_list_add_string(l->list, name, name);
	}
	return true;
}

kiv_properties_t *compressor_properties(void *data)
{
	compressor_filter *f = static_cast<compressor_filter *>(data);
	kiv_properties_t *props = kiv_properties_create();
	plugin_add_float_slider(props, "ratio", "Compressor.Ratio", 1.0, 32.0, 0.5, ":1");
	plugin_add_float_slider(props, "threshold", "Compressor.Threshold", -60.0, 0.0, 0.1, " dB");
	plugin_add_int_slider(props, "attack_time", "Compressor.AttackTime", 1, 500, 1, " ms");
	plugin_add_int_slider(props, "release_time", "Compressor.ReleaseTime", 1, 1000, 1, " ms");
	plugin_add_float_slider(props, "output_gain", "Compressor.OutputGain", -32.0, 32.0, 0.1, " dB");

	kiv_property_t *list = kiv_properties_add_list(props, "sidechain_source", plugin_text("Compressor.SidechainSource"),
						       KIV_COMBO_TYPE_LIST, KIV_COMBO_FORMAT_STRING);
	kiv_property_list_add_string(list, plugin_text("None"), "none");
	// Without a filter instance the parent is null, which matches no source, so nothing is
	// excluded.
	sidechain_list l = {list, f ? kiv_filter_get_parent(f->source) : nullptr};
	kiv_enum_sources(add_sidechain_candidate, &l);
	return props;
}

kiv_audio_data *compressor_filter_audio(void *data, kiv_audio_data *block)
{
	compressor_filter *f = static_cast<compressor_filter *>(data);
	bool sidechain;
	{
		mutex_guard lock(&f->sidechain_mutex);
		// Only the flag is read under the lock; processing runs after it is released, so the audio
		// path does not make updates or ticks wait for a whole block.
		sidechain = f->weak_sidechain != nullptr;
	}
	return compressor_process(&f->dsp, block, sidechain);
}

/* ------------------------------------------------------------------------- */
/* Limiter */

struct limiter_filter {
	kiv_source_t *source;
	compressor_dsp dsp;
};

const char *limiter_name(void *)
{
	return plugin_text("Limiter");
}

// Only threshold and release time are adjustable; limiter_configure gets no ratio, attack or
// output gain from the settings.
void limiter_update(void *data, kiv_data_t *settings)
{
	limiter_filter *f = static_cast<limiter_filter *>(data);
	limiter_configure(&f->dsp, plugin_audio_rate(), plugin_audio_channels(),
			  (float)kiv_data_get_double(settings, "threshold"),
			  (float)kiv_data_get_int(settings, "release_time"));
}

void *limiter_create(kiv_data_t *settings, kiv_source_t *source)
{
	limiter_filter *f = static_cast<limiter_filter *>(bzalloc(sizeof(limiter_filter)));
	f->source = source;
	if (!compressor_init(&f->dsp)) {
		blog(LOG_ERROR, "Failed to create mutex");
		bfree(f);
		return nullptr;
	}
	limiter_update(f, settings);
	return f;
}

void limiter_destroy(void *data)
{
	limiter_filter *f = static_cast<limiter_filter *>(data);
	compressor_free(&f->dsp);
	bfree(f);
}

void limiter_defaults(kiv_data_t *settings)
{
	kiv_data_set_default_double(settings, "threshold", -6.0);
	kiv_data_set_default_int(settings, "release_time", 60);
}

kiv_properties_t *limiter_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	plugin_add_float_slider(props, "threshold", "Limiter.Threshold", -60.0, 0.0, 0.1, " dB");
	plugin_add_int_slider(props, "release_time", "Limiter.ReleaseTime", 1, 1000, 1, " ms");
	return props;
}

kiv_audio_data *limiter_filter_audio(void *data, kiv_audio_data *block)
{
	// The false means no sidechain: the limiter never registers a capture callback, so its level
	// comes from the block itself.
	return compressor_process(&static_cast<limiter_filter *>(data)->dsp, block, false);
}

} // namespace

// An audio filter that still registers a video tick, because the sidechain lookup is driven from
// there.
const kiv_source_info compressor_filter_info = {
	.id = "compressor_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_AUDIO,
	.get_name = compressor_name,
	.create = compressor_create,
	.destroy = compressor_destroy,
	.get_defaults = compressor_defaults,
	.get_properties = compressor_properties,
	.update = compressor_update,
	.video_tick = compressor_tick,
	.filter_audio = compressor_filter_audio,
};

const kiv_source_info limiter_filter_info = {
	.id = "limiter_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_AUDIO,
	.get_name = limiter_name,
	.create = limiter_create,
	.destroy = limiter_destroy,
	.get_defaults = limiter_defaults,
	.get_properties = limiter_properties,
	.update = limiter_update,
	.filter_audio = limiter_filter_audio,
};
