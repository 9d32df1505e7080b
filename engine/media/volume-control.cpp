// Faders and volume meters attached to sources.

#include "media/volume-control.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/calldata.h"
#include "foundation/darray.h"
#include "foundation/mutex-guard.h"
#include "foundation/signal.h"
#include "media/audio-io.h"
#include "media/volume-curves.h"
#include "objects/kiv-internal.h"
#include "objects/kiv-source.h"

namespace {

// One registered listener; both callback and param identify it when it is removed, so one function
// can be registered several times with different params.
template <typename Callback>
struct callback_entry {
	Callback callback;
	void *param;
};

// The conversions between decibels and slider deflection for one fader type, plus the level below
// which kiv_fader_set_db drops to silence.
struct fader_curve {
	float min_db;
	float (*def_to_db)(float);
	float (*db_to_def)(float);
};

// Indexed directly by kiv_fader_type, so the rows must stay in the order of the enum's values. A
// min_db of -INFINITY means the low clamp never triggers; only the log curve has a finite floor.
const fader_curve fader_curves[] = {
	{-INFINITY, fader_cubic_def_to_db, fader_cubic_db_to_def},
	{-INFINITY, fader_iec_def_to_db, fader_iec_db_to_def},
	{-96.0f, fader_log_def_to_db, fader_log_db_to_def},
};

// Guards the lookup in fader_curves: a value outside the three known types would index past the
// table.
bool valid_fader_type(enum kiv_fader_type type)
{
	return type == KIV_FADER_CUBIC || type == KIV_FADER_IEC || type == KIV_FADER_LOG;
}

} // namespace

// Two locks split the state: mutex covers the level and the source pointer, callback_mutex covers
// the listener list. The curve pointers, type and limits are written only in kiv_fader_create, so
// they can be read without a lock.
struct kiv_fader {
	pthread_mutex_t mutex;
	float (*def_to_db)(float);
	float (*db_to_def)(float);
	kiv_source_t *source;
	enum kiv_fader_type type;
	float max_db;
	float min_db;
	float cur_db;
	// Set by kiv_fader_set_db just before it changes the source's volume, and cleared by the next
	// "volume" signal, which is then not passed on to the callbacks.
	bool ignore_next_signal;
	pthread_mutex_t callback_mutex;
	DARRAY(callback_entry<kiv_fader_changed_t>) callbacks;
};

// Locked like the fader: mutex covers measurements, level and source, callback_mutex the
// listeners. The audio callback writes the measurements and the "volume" signal writes cur_db.
struct kiv_volmeter {
	pthread_mutex_t mutex;
	kiv_source_t *source;
	enum kiv_fader_type type;
	float cur_db;
	pthread_mutex_t callback_mutex;
	DARRAY(callback_entry<kiv_volmeter_updated_t>) callbacks;
	enum kiv_peak_meter_type peak_meter_type;
	// Four samples of state per channel, handed to the peak functions with every block. Zeroed at
	// creation, and indexed by output channel rather than by plane.
	float prev_samples[MAX_AUDIO_CHANNELS][4];
	float magnitude[MAX_AUDIO_CHANNELS];
	float peak[MAX_AUDIO_CHANNELS];
};

float kiv_db_to_mul(float db)
{
	return volume_db_to_mul(db);
}

float kiv_mul_to_db(float mul)
{
	return volume_mul_to_db(mul);
}

/* ------------------------------------------------------------------------- */
/* Fader */

namespace {

// Handles volume changes made to the source by others. The new level is stored as it comes,
// without the clamping of kiv_fader_set_db, so cur_db can exceed max_db here.
void fader_source_volume_changed(void *param, calldata_t *cd)
{
	kiv_fader_t *fader = (kiv_fader_t *)param;
	float db;
	{
		mutex_guard guard(&fader->mutex);
		// The echo of the fader's own change tells its callers nothing new.
		if (fader->ignore_next_signal) {
			fader->ignore_next_signal = false;
			return;
		}
		fader->cur_db = volume_mul_to_db((float)calldata_float(cd, "volume"));
		db = fader->cur_db;
	}
	// The level lock is released by now, so a callback may call getters such as kiv_fader_get_db.
	// It must not add or remove callbacks on this fader, because callback_mutex is held and is not
	// recursive by default.
	mutex_guard guard(&fader->callback_mutex);
	// Runs from the end of the list, so the callback added last is called first.
	for (size_t i = fader->callbacks.num; i > 0; i--)
		fader->callbacks.array[i - 1].callback(fader->callbacks.array[i - 1].param, db);
}

// Clears the stored pointer when the source goes away; attaching takes no reference that would
// keep it alive.
void fader_source_destroyed(void *param, calldata_t *)
{
	kiv_fader_detach_source((kiv_fader_t *)param);
}

} // namespace

// Returns null for an unknown type or when a mutex can't be made, undoing the earlier steps in
// that case. The zeroed allocation supplies the null source and the empty callback list.
kiv_fader_t *kiv_fader_create(enum kiv_fader_type type)
{
	if (!valid_fader_type(type))
		return nullptr;
	kiv_fader_t *fader = (kiv_fader_t *)bzalloc(sizeof(*fader));
	if (pthread_mutex_init(&fader->mutex, nullptr) != 0) {
		bfree(fader);
		return nullptr;
	}
	if (pthread_mutex_init(&fader->callback_mutex, nullptr) != 0) {
		pthread_mutex_destroy(&fader->mutex);
		bfree(fader);
		return nullptr;
	}
	const fader_curve &curve = fader_curves[type];
	fader->def_to_db = curve.def_to_db;
	fader->db_to_def = curve.db_to_def;
	fader->type = type;
	fader->max_db = 0.0f;
	fader->min_db = curve.min_db;
	fader->cur_db = 0.0f;
	return fader;
}

void kiv_fader_destroy(kiv_fader_t *fader)
{
	if (!fader)
		return;
	// Must come before anything is freed: the source's signal handlers hold this fader as their
	// param.
	kiv_fader_detach_source(fader);
	da_free(fader->callbacks);
	pthread_mutex_destroy(&fader->callback_mutex);
	pthread_mutex_destroy(&fader->mutex);
	bfree(fader);
}

// Stores the clamped level, then pushes it to the source. False means a null fader or a clamped
// value, and a clamped value is still applied. With the log curve, 3 dB becomes 0 dB and -100 dB
// becomes -INFINITY, both returning false. Passing -INFINITY itself returns true for the cubic and
// IEC curves, but false for log, whose floor is -96.
bool kiv_fader_set_db(kiv_fader_t *fader, float db)
{
	if (!fader)
		return false;
	bool clamped = false;
	float mul;
	kiv_source_t *source;
	{
		mutex_guard guard(&fader->mutex);
		fader->cur_db = db;
		if (fader->cur_db > fader->max_db) {
			fader->cur_db = fader->max_db;
			clamped = true;
		}
		if (fader->cur_db < fader->min_db) {
			fader->cur_db = -INFINITY;
			clamped = true;
		}
		fader->ignore_next_signal = true;
		mul = volume_db_to_mul(fader->cur_db);
		source = fader->source;
	}
	// Called with the mutex released, because the "volume" handler locks the same mutex and would
	// deadlock if the signal arrived on this thread.
	if (source)
		kiv_source_set_volume(source, mul);
	return !clamped;
}

float kiv_fader_get_db(kiv_fader_t *fader)
{
	if (!fader)
		return 0.0f;
	mutex_guard guard(&fader->mutex);
	return fader->cur_db;
}

// The result is that of kiv_fader_set_db, so false can mean a clamped level as well as a null
// fader.
bool kiv_fader_set_deflection(kiv_fader_t *fader, float def)
{
	return fader ? kiv_fader_set_db(fader, fader->def_to_db(def)) : false;
}

float kiv_fader_get_deflection(kiv_fader_t *fader)
{
	if (!fader)
		return 0.0f;
	mutex_guard guard(&fader->mutex);
	return fader->db_to_def(fader->cur_db);
}

bool kiv_fader_set_mul(kiv_fader_t *fader, float mul)
{
	return fader ? kiv_fader_set_db(fader, volume_mul_to_db(mul)) : false;
}

float kiv_fader_get_mul(kiv_fader_t *fader)
{
	if (!fader)
		return 0.0f;
	mutex_guard guard(&fader->mutex);
	return volume_db_to_mul(fader->cur_db);
}

// Replaces any earlier source and takes over the new one's current volume as the fader level. The
// source is not changed, and the fader's callbacks are not called.
bool kiv_fader_attach_source(kiv_fader_t *fader, kiv_source_t *source)
{
	if (!fader || !source)
		return false;
	kiv_fader_detach_source(fader);
	signal_handler_t *sh = kiv_source_get_signal_handler(source);
	signal_handler_connect(sh, "volume", fader_source_volume_changed, fader);
	signal_handler_connect(sh, "destroy", fader_source_destroyed, fader);
	const float volume = kiv_source_get_volume(source);
	mutex_guard guard(&fader->mutex);
	fader->source = source;
	fader->cur_db = volume_mul_to_db(volume);
	return true;
}

// Does nothing when no source is attached, so repeated calls are harmless. The level stays as it
// was.
void kiv_fader_detach_source(kiv_fader_t *fader)
{
	if (!fader)
		return;
	kiv_source_t *source;
	{
		// Taking the pointer and clearing it under one lock lets only one of several concurrent
		// callers go on to disconnect. The disconnecting happens outside the lock, since the
		// "volume" handler needs it too.
		mutex_guard guard(&fader->mutex);
		source = fader->source;
		fader->source = nullptr;
	}
	if (!source)
		return;
	signal_handler_t *sh = kiv_source_get_signal_handler(source);
	signal_handler_disconnect(sh, "volume", fader_source_volume_changed, fader);
	signal_handler_disconnect(sh, "destroy", fader_source_destroyed, fader);
}

void kiv_fader_add_callback(kiv_fader_t *fader, kiv_fader_changed_t callback, void *param)
{
	if (!kiv_ptr_valid(fader, "kiv_fader_add_callback"))
		return;
	mutex_guard guard(&fader->callback_mutex);
	callback_entry<kiv_fader_changed_t> entry = {callback, param};
	da_push_back(fader->callbacks, &entry);
}

// Removes only the first entry matching both callback and param, so a pair added twice must be
// removed twice.
void kiv_fader_remove_callback(kiv_fader_t *fader, kiv_fader_changed_t callback, void *param)
{
	if (!kiv_ptr_valid(fader, "kiv_fader_remove_callback"))
		return;
	mutex_guard guard(&fader->callback_mutex);
	for (size_t i = 0; i < fader->callbacks.num; i++) {
		if (fader->callbacks.array[i].callback == callback && fader->callbacks.array[i].param == param) {
			da_erase(fader->callbacks, i);
			break;
		}
	}
}

// Returns a pointer to the curve's decibel-to-deflection function, or null for a null fader; the
// caller can then convert values without touching the fader.
float (*kiv_fader_db_to_def(kiv_fader_t *fader))(float db)
{
	return fader ? fader->db_to_def : nullptr;
}

/* ------------------------------------------------------------------------- */
/* Volume meter */

namespace {

void volmeter_source_volume_changed(void *param, calldata_t *cd)
{
	kiv_volmeter_t *meter = (kiv_volmeter_t *)param;
	mutex_guard guard(&meter->mutex);
	meter->cur_db = volume_mul_to_db((float)calldata_float(cd, "volume"));
}

void volmeter_source_destroyed(void *param, calldata_t *)
{
	kiv_volmeter_detach_source((kiv_volmeter_t *)param);
}

// Measures one block into peak and magnitude as plain multipliers, before any fader volume. The
// caller holds meter->mutex.
void volmeter_measure(kiv_volmeter_t *meter, const struct audio_data *data)
{
	int channel = 0;
	// Null planes are skipped without using up a channel, so data in planes 0 and 2 lands in
	// channels 0 and 1.
	for (size_t plane = 0; plane < MAX_AV_PLANES && channel < MAX_AUDIO_CHANNELS; plane++) {
		const float *samples = (const float *)data->data[plane];
		if (!samples)
			continue;
		// Samples off a 16-byte boundary never reach the peak functions. The channel shows a
		// full-scale peak of 1.0 instead, while its magnitude is still measured.
		if (((uintptr_t)samples & 0xf) != 0) {
			printf("Audio plane %i is not aligned %p skipping peak volume measurement.\n", (int)plane,
			       (const void *)samples);
			meter->peak[channel] = 1.0f;
		} else if (meter->peak_meter_type == TRUE_PEAK_METER) {
			meter->peak[channel] = volume_true_peak(meter->prev_samples[channel], samples, data->frames);
		} else {
			meter->peak[channel] = volume_sample_peak(meter->prev_samples[channel], samples, data->frames);
		}
		meter->magnitude[channel] = volume_magnitude(samples, data->frames);
		channel++;
	}
	// Clears channels this block didn't fill, so levels from an earlier block with more channels
	// don't linger.
	for (int c = channel; c < MAX_AUDIO_CHANNELS; c++) {
		meter->peak[c] = 0.0f;
		meter->magnitude[c] = 0.0f;
	}
}

// Measures under the level lock, converts into local arrays, then reports from those copies after
// releasing it. With a measured peak of 0.8 and a fader multiplier of 0.5, peak is the decibel
// value of 0.4 and input_peak that of 0.8.
void volmeter_source_data(void *param, kiv_source_t *source, const struct audio_data *data, bool muted)
{
	kiv_volmeter_t *meter = (kiv_volmeter_t *)param;
	float magnitude[MAX_AUDIO_CHANNELS];
	float peak[MAX_AUDIO_CHANNELS];
	float input_peak[MAX_AUDIO_CHANNELS];
	{
		mutex_guard guard(&meter->mutex);
		volmeter_measure(meter, data);
		// Muted by push-to-talk, push-to-mute or being disabled: the output is silent, but the
		// input peak still shows what the microphone hears.
		const bool silenced = muted && !kiv_source_muted(source);
		// When the source's own mute is on, silenced is false and the meter keeps showing levels
		// at the fader's volume. A cur_db of -INFINITY, meaning silence, gives a multiplier of 0
		// directly.
		const float mul = (silenced || !isfinite(meter->cur_db)) ? 0.0f : volume_db_to_mul(meter->cur_db);
		for (int c = 0; c < MAX_AUDIO_CHANNELS; c++) {
			magnitude[c] = volume_mul_to_db(meter->magnitude[c] * mul);
			peak[c] = volume_mul_to_db(meter->peak[c] * mul);
			input_peak[c] = volume_mul_to_db(meter->peak[c]);
		}
	}
	// Held while the callbacks run, so they must not add or remove callbacks on this meter.
	mutex_guard guard(&meter->callback_mutex);
	for (size_t i = meter->callbacks.num; i > 0; i--)
		meter->callbacks.array[i - 1].callback(meter->callbacks.array[i - 1].param, magnitude, peak,
						       input_peak);
}

} // namespace

// The zeroed allocation gives a level of 0 dB, no source and cleared sample history. Returns null
// if either mutex can't be made.
kiv_volmeter_t *kiv_volmeter_create(enum kiv_fader_type type)
{
	kiv_volmeter_t *meter = (kiv_volmeter_t *)bzalloc(sizeof(*meter));
	if (pthread_mutex_init(&meter->mutex, nullptr) != 0) {
		bfree(meter);
		return nullptr;
	}
	if (pthread_mutex_init(&meter->callback_mutex, nullptr) != 0) {
		pthread_mutex_destroy(&meter->mutex);
		bfree(meter);
		return nullptr;
	}
	meter->type = type;
	return meter;
}

void kiv_volmeter_destroy(kiv_volmeter_t *meter)
{
	if (!meter)
		return;
	// Disconnects the signals and the audio capture callback first, as all of them carry this
	// meter as their param.
	kiv_volmeter_detach_source(meter);
	da_free(meter->callbacks);
	pthread_mutex_destroy(&meter->callback_mutex);
	pthread_mutex_destroy(&meter->mutex);
	bfree(meter);
}

// Like the fader's attach, but also registers for the source's audio, which is what drives the
// meter's updates. The source's current volume becomes the starting level.
bool kiv_volmeter_attach_source(kiv_volmeter_t *meter, kiv_source_t *source)
{
	if (!meter || !source)
		return false;
	kiv_volmeter_detach_source(meter);
	signal_handler_t *sh = kiv_source_get_signal_handler(source);
	signal_handler_connect(sh, "volume", volmeter_source_volume_changed, meter);
	signal_handler_connect(sh, "destroy", volmeter_source_destroyed, meter);
	kiv_source_add_audio_capture_callback(source, volmeter_source_data, meter);
	const float volume = kiv_source_get_volume(source);
	mutex_guard guard(&meter->mutex);
	meter->source = source;
	meter->cur_db = volume_mul_to_db(volume);
	return true;
}

// Undoes all three registrations made by the attach. They are removed with the mutex released,
// because the volume and audio handlers both lock it.
void kiv_volmeter_detach_source(kiv_volmeter_t *meter)
{
	if (!meter)
		return;
	kiv_source_t *source;
	{
		mutex_guard guard(&meter->mutex);
		source = meter->source;
		meter->source = nullptr;
	}
	if (!source)
		return;
	signal_handler_t *sh = kiv_source_get_signal_handler(source);
	signal_handler_disconnect(sh, "volume", volmeter_source_volume_changed, meter);
	signal_handler_disconnect(sh, "destroy", volmeter_source_destroyed, meter);
	kiv_source_remove_audio_capture_callback(source, volmeter_source_data, meter);
}

void kiv_volmeter_set_peak_meter_type(kiv_volmeter_t *meter, enum kiv_peak_meter_type type)
{
	if (!meter)
		return;
	mutex_guard guard(&meter->mutex);
	meter->peak_meter_type = type;
}

// The smaller of the source's and the engine's channel counts: a 6-channel source on a stereo
// engine gives 2, a mono source gives 1, and no source gives 0.
int kiv_volmeter_get_nr_channels(kiv_volmeter_t *meter)
{
	if (!meter)
		return 0;
	int source_channels = 0;
	{
		mutex_guard guard(&meter->mutex);
		if (meter->source)
			source_channels = (int)get_audio_channels(kiv_source_get_speaker_layout(meter->source));
	}
	// Without running engine audio, stereo is assumed.
	const audio_t *audio = kiv ? kiv->audio.audio : nullptr;
	const int engine_channels = audio ? (int)audio_output_get_channels(audio) : 2;
	return source_channels < engine_channels ? source_channels : engine_channels;
}

void kiv_volmeter_add_callback(kiv_volmeter_t *meter, kiv_volmeter_updated_t callback, void *param)
{
	if (kiv_ptr_invalid(meter, "kiv_volmeter_add_callback", "volmeter"))
		return;
	mutex_guard guard(&meter->callback_mutex);
	callback_entry<kiv_volmeter_updated_t> entry = {callback, param};
	da_push_back(meter->callbacks, &entry);
}

// Both values must match what was added, and only the first match is removed.
void kiv_volmeter_remove_callback(kiv_volmeter_t *meter, kiv_volmeter_updated_t callback, void *param)
{
	if (kiv_ptr_invalid(meter, "kiv_volmeter_remove_callback", "volmeter"))
		return;
	mutex_guard guard(&meter->callback_mutex);
	for (size_t i = 0; i < meter->callbacks.num; i++) {
		if (meter->callbacks.array[i].callback == callback && meter->callbacks.array[i].param == param) {
			da_erase(meter->callbacks, i);
			break;
		}
	}
}
