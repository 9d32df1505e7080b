// The audio output and its thread.

#include "media/audio-io.h"

#include <math.h>
#include <pthread.h>
#include <string.h>

#include <windows.h>
#include <avrt.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/darray.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "foundation/profiler.h"
#include "foundation/threading.h"
#include "media/audio-resampler.h"
#include "objects/kiv.h"

namespace {

// One connected receiver of a mix, identified by its callback and param together. The resampler
// stays null when the requested conversion equals the output's own format, and the mix is then
// passed on without conversion.
struct audio_input {
	struct audio_conversion_info conversion;
	audio_resampler_t *resampler;
	audio_output_callback_t callback;
	void *param;
};

// The input callback fills buffer, which is then clamped in place; buffer_unclamped keeps the
// samples from before the clamp for inputs that allow clipping.
struct audio_mix {
	DARRAY(struct audio_input) inputs;
	float buffer[MAX_AUDIO_CHANNELS][AUDIO_OUTPUT_FRAMES];
	float buffer_unclamped[MAX_AUDIO_CHANNELS][AUDIO_OUTPUT_FRAMES];
};

} // namespace

struct audio_output {
	struct audio_output_info info;
	// Bytes one frame takes in one plane: with 4-byte samples and two channels, 4 when planar and
	// 8 when interleaved.
	size_t block_size;
	size_t channels;
	size_t planes;

	pthread_t thread;
	// Signalled once by audio_output_close to end the thread's loop.
	os_event_t *stop_event;
	// Set only after the mutex, event and thread all exist, so close knows they are there to tear
	// down.
	bool initialized;

	audio_input_callback_t input_cb;
	void *input_param;
	// Guards the input lists of all mixes, and is held while the receivers' callbacks run.
	pthread_mutex_t input_mutex;
	struct audio_mix mixes[MAX_AUDIO_MIXES];
};

namespace {

bool valid_audio_params(const struct audio_output_info *info)
{
	return info->name && info->input_callback && info->samples_per_sec > 0 &&
	       get_audio_bytes_per_channel(info->format) > 0 && get_audio_channels(info->speakers) > 0;
}

void audio_input_free(struct audio_input *input)
{
	audio_resampler_destroy(input->resampler);
}

// The caller must hold input_mutex, as the index is valid only while the list cannot change.
size_t find_input(const struct audio_mix *mix, audio_output_callback_t callback, void *param)
{
	for (size_t i = 0; i < mix->inputs.num; i++) {
		const struct audio_input *input = &mix->inputs.array[i];
		if (input->callback == callback && input->param == param)
			return i;
	}
	return DARRAY_INVALID;
}

// Bit i is set when mix i has at least one input: inputs on mixes 0 and 2 give binary 101, which
// is 5. The lock is dropped on return, so the result is a snapshot.
uint32_t active_mixes(audio_t *audio)
{
	mutex_guard lock(&audio->input_mutex);
	uint32_t active = 0;
	for (size_t i = 0; i < MAX_AUDIO_MIXES; i++) {
		if (audio->mixes[i].inputs.num)
			active |= 1u << i;
	}
	return active;
}

void clamp_mix(audio_t *audio, struct audio_mix *mix)
{
	for (size_t plane = 0; plane < audio->planes; plane++) {
		float *samples = mix->buffer[plane];
		// The copy must precede the clamp: a sample of 1.5 stays 1.5 here and becomes 1.0 in
		// buffer.
		memcpy(mix->buffer_unclamped[plane], samples, sizeof(mix->buffer[plane]));
		for (size_t i = 0; i < AUDIO_OUTPUT_FRAMES; i++) {
			const float value = samples[i];
			// NaN fails both range comparisons below, so it needs its own test to become silence.
			if (isnan(value))
				samples[i] = 0.0f;
			else if (value > 1.0f)
				samples[i] = 1.0f;
			else if (value < -1.0f)
				samples[i] = -1.0f;
		}
	}
}

// Hands one finished mix to its inputs. The lock is held throughout, so a slow callback delays
// connects and disconnects on other threads.
void deliver_mix(audio_t *audio, size_t mix_idx, uint64_t timestamp)
{
	struct audio_mix *mix = &audio->mixes[mix_idx];
	mutex_guard lock(&audio->input_mutex);

	// Last to first, so that a callback may disconnect itself; one that removed other inputs
	// too leaves fewer to visit.
	for (size_t i = mix->inputs.num; i > 0; i--) {
		// If the callback at i = 3 removed all three inputs, num is 0 and the steps for 2 and 1
		// are skipped rather than reading past the list.
		if (i > mix->inputs.num)
			continue;
		struct audio_input *input = &mix->inputs.array[i - 1];
		float(*source)[AUDIO_OUTPUT_FRAMES] =
			input->conversion.allow_clipping ? mix->buffer_unclamped : mix->buffer;

		// Built anew for each input, because resampling replaces the pointers, frame count and
		// timestamp.
		struct audio_data data = {};
		for (size_t plane = 0; plane < audio->planes; plane++)
			data.data[plane] = (uint8_t *)source[plane];
		data.frames = AUDIO_OUTPUT_FRAMES;
		data.timestamp = timestamp;

		if (input->resampler) {
			uint8_t *converted[MAX_AV_PLANES] = {};
			uint64_t delay_ns = 0;
			// The frame count goes in by value and comes back converted through the pointer. A
			// failure costs only this input its data for this tick.
			if (!audio_resampler_resample(input->resampler, converted, &data.frames, &delay_ns,
						      (const uint8_t *const *)data.data, data.frames))
				continue;
			// Copies the plane pointers, not the samples.
			memcpy(data.data, converted, sizeof(data.data));
			// Moves the timestamp back by the delay the resampler reported, so it matches the
			// audio actually handed out.
			data.timestamp -= delay_ns;
		}

		input->callback(input->param, mix_idx, &data);
	}
}

// Runs one tick: read which mixes have inputs, clear the buffers, let the input callback fill
// them, clamp, then deliver. The same active mask serves all the steps, and the input callback
// runs without input_mutex held by this thread.
void mix_step(audio_t *audio, uint64_t audio_time, uint64_t prev_time)
{
	const uint32_t active = active_mixes(audio);
	struct audio_output_data mix_data[MAX_AUDIO_MIXES] = {};

	for (size_t i = 0; i < MAX_AUDIO_MIXES; i++) {
		struct audio_mix *mix = &audio->mixes[i];
		// Inactive mixes are cleared too, since the callback receives pointers to every mix;
		// whatever it leaves unwritten stays silent.
		memset(mix->buffer, 0, sizeof(mix->buffer));
		for (size_t plane = 0; plane < audio->planes; plane++)
			mix_data[i].data[plane] = mix->buffer[plane];
	}

	uint64_t timestamp = 0;
	// When the callback returns false nothing is delivered for this tick, but the thread's time
	// still advances.
	if (!audio->input_cb(audio->input_param, prev_time, audio_time, &timestamp, active, mix_data))
		return;

	for (size_t i = 0; i < MAX_AUDIO_MIXES; i++) {
		if (active & (1u << i))
			clamp_mix(audio, &audio->mixes[i]);
	}

	// Only mixes clamped this tick are delivered: an input connected since the active set was
	// read starts with the next tick instead of receiving a stale unclamped buffer.
	for (size_t i = 0; i < MAX_AUDIO_MIXES; i++) {
		if (active & (1u << i))
			deliver_mix(audio, i, timestamp);
	}
}

void *audio_output_thread(void *param)
{
	audio_t *audio = (audio_t *)param;

	DWORD task_index = 0;
	// Asks Windows to schedule this thread as multimedia audio work. Failure gives a null handle
	// and is tolerated; the thread then runs at its ordinary priority.
	HANDLE task = AvSetMmThreadCharacteristicsW(L"Audio", &task_index);

	const uint64_t start_time = os_gettime_ns();
	os_set_thread_name("audio-io: audio thread");
	// The engine's store keeps the name alive as long as the profiler may refer to it; an
	// output opened without a running engine is not profiled.
	profiler_name_store_t *store = kiv_get_profiler_name_store();
	const char *profile_name = store ? profile_store_name(store, "audio_thread(%s)", audio->info.name) : nullptr;

	const uint32_t rate = audio->info.samples_per_sec;
	uint64_t frames = 0;
	uint64_t prev_time = start_time;

	// The event is checked only between ticks, so a stop request takes effect after the current
	// sleep and mix step.
	while (os_event_try(audio->stop_event) == OS_EAGAIN) {
		// Each tick's time comes from the frame count, never from the clock, so the ticks
		// keep the exact rate however late the thread wakes; a late thread catches up.
		frames += AUDIO_OUTPUT_FRAMES;
		// Converting the running total avoids the rounding error that adding a rounded tick length
		// each time would build up.
		const uint64_t audio_time = start_time + audio_frames_to_ns(rate, frames);

		os_sleepto_ns_fast(audio_time);
		if (profile_name)
			profile_start(profile_name);
		mix_step(audio, audio_time, prev_time);
		if (profile_name)
			profile_end(profile_name);
		profile_reenable_thread();
		// The end of this interval is the start of the next, so the callback sees no gaps or
		// overlaps.
		prev_time = audio_time;
	}

	if (task)
		AvRevertMmThreadCharacteristics(task);
	return nullptr;
}

} // namespace

// Validates, fills in the derived sizes, then creates mutex, event and thread in that order. Each
// failure undoes the earlier steps in reverse, and *audio is written only on success.
int audio_output_open(audio_t **audio, const struct audio_output_info *info)
{
	if (!kiv_ptr_valid(audio, "audio_output_open") || !kiv_ptr_valid(info, "audio_output_open"))
		return AUDIO_OUTPUT_INVALIDPARAM;
	if (!valid_audio_params(info))
		return AUDIO_OUTPUT_INVALIDPARAM;

	audio_t *out = (audio_t *)bzalloc(sizeof(*out));
	// A plain struct copy: what its pointers refer to is not duplicated and must outlive the
	// output.
	out->info = *info;
	out->channels = get_audio_channels(info->speakers);
	out->planes = get_audio_planes(info->format, info->speakers);
	out->block_size = (is_audio_planar(info->format) ? 1 : out->channels) * get_audio_bytes_per_channel(info->format);
	out->input_cb = info->input_callback;
	out->input_param = info->input_param;
	for (struct audio_mix &mix : out->mixes)
		da_init(mix.inputs);

	// Recursive: an input's callback, run under the lock, may disconnect itself.
	if (!init_recursive_mutex(&out->input_mutex)) {
		bfree(out);
		return AUDIO_OUTPUT_FAIL;
	}
	// A manual event stays signalled, so the stop request cannot be lost before the thread looks.
	if (os_event_init(&out->stop_event, OS_EVENT_TYPE_MANUAL) != 0) {
		pthread_mutex_destroy(&out->input_mutex);
		bfree(out);
		return AUDIO_OUTPUT_FAIL;
	}
	// Started last, because the thread uses the event, the mutex and the lists straight away.
	if (pthread_create(&out->thread, nullptr, audio_output_thread, out) != 0) {
		os_event_destroy(out->stop_event);
		pthread_mutex_destroy(&out->input_mutex);
		bfree(out);
		return AUDIO_OUTPUT_FAIL;
	}

	out->initialized = true;
	*audio = out;
	return AUDIO_OUTPUT_SUCCESS;
}

// Must not be called from a callback on the audio thread, which would then be joining itself.
void audio_output_close(audio_t *audio)
{
	if (!audio)
		return;

	if (audio->initialized) {
		os_event_signal(audio->stop_event);
		// The join comes before any freeing, as the thread may still be inside a mix step.
		pthread_join(audio->thread, nullptr);
		os_event_destroy(audio->stop_event);
		pthread_mutex_destroy(&audio->input_mutex);
	}

	for (struct audio_mix &mix : audio->mixes) {
		for (size_t i = 0; i < mix.inputs.num; i++)
			audio_input_free(&mix.inputs.array[i]);
		da_free(mix.inputs);
	}
	bfree(audio);
}

// Adds a receiver to a mix. Returns false for a bad argument, a callback and param pair already on
// that mix, or a resampler that could not be created.
bool audio_output_connect(audio_t *audio, size_t mix_idx, const struct audio_conversion_info *conversion,
			  audio_output_callback_t callback, void *param)
{
	if (!kiv_ptr_valid(audio, "audio_output_connect") ||
	    kiv_ptr_invalid((const void *)callback, "audio_output_connect", "callback"))
		return false;
	if (mix_idx >= MAX_AUDIO_MIXES)
		return false;

	mutex_guard lock(&audio->input_mutex);
	struct audio_mix *mix = &audio->mixes[mix_idx];
	if (find_input(mix, callback, param) != DARRAY_INVALID)
		return false;

	struct audio_input input = {};
	input.callback = callback;
	input.param = param;
	if (conversion)
		input.conversion = *conversion;
	// Fields left at zero or unknown take the output's value one by one, so a caller can ask for
	// just a different rate.
	if (!input.conversion.samples_per_sec)
		input.conversion.samples_per_sec = audio->info.samples_per_sec;
	if (input.conversion.format == AUDIO_FORMAT_UNKNOWN)
		input.conversion.format = audio->info.format;
	if (input.conversion.speakers == SPEAKERS_UNKNOWN)
		input.conversion.speakers = audio->info.speakers;

	if (input.conversion.samples_per_sec != audio->info.samples_per_sec ||
	    input.conversion.format != audio->info.format || input.conversion.speakers != audio->info.speakers) {
		const struct audio_resample_format from = {audio->info.samples_per_sec, audio->info.format,
							   audio->info.speakers};
		const struct audio_resample_format to = {input.conversion.samples_per_sec, input.conversion.format,
							 input.conversion.speakers};
		// The destination format is the first argument and the source the second.
		input.resampler = audio_resampler_create(&to, &from);
		if (!input.resampler) {
			blog(LOG_ERROR, "audio_input_init: Failed to create resampler");
			return false;
		}
	}

	// Added only once complete, so a failed resampler leaves the list unchanged.
	da_push_back(mix->inputs, &input);
	return true;
}

// Waits on the lock for a delivery in progress on another thread, so after it returns this pair is
// no longer called for this mix unless connected again.
void audio_output_disconnect(audio_t *audio, size_t mix_idx, audio_output_callback_t callback, void *param)
{
	if (!kiv_ptr_valid(audio, "audio_output_disconnect") || mix_idx >= MAX_AUDIO_MIXES)
		return;

	mutex_guard lock(&audio->input_mutex);
	struct audio_mix *mix = &audio->mixes[mix_idx];
	const size_t idx = find_input(mix, callback, param);
	if (idx == DARRAY_INVALID)
		return;
	// The resampler has to go first, since erasing the entry drops the pointer to it.
	audio_input_free(&mix->inputs.array[idx]);
	da_erase(mix->inputs, idx);
}

bool audio_output_active(const audio_t *audio)
{
	if (!audio)
		return false;
	for (const struct audio_mix &mix : audio->mixes) {
		if (mix.inputs.num)
			return true;
	}
	return false;
}

size_t audio_output_get_block_size(const audio_t *audio)
{
	return audio ? audio->block_size : 0;
}

size_t audio_output_get_planes(const audio_t *audio)
{
	return audio ? audio->planes : 0;
}

size_t audio_output_get_channels(const audio_t *audio)
{
	return audio ? audio->channels : 0;
}

uint32_t audio_output_get_sample_rate(const audio_t *audio)
{
	return audio ? audio->info.samples_per_sec : 0;
}

// Points into the output itself, so it is valid only until audio_output_close.
const struct audio_output_info *audio_output_get_info(const audio_t *audio)
{
	return audio ? &audio->info : nullptr;
}
