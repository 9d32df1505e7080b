// The road of one block of a source's audio: conversion into the engine's format, the
// ordinary filters, the copy that only the virtual-microphone filters (output flag 0x10)
// process, timing, the input queues the engine's mix drains, and the capture callbacks.
// Also the per-tick render the audio thread calls and the source's audio settings.
//
// Lock order inside a source: filter lock, audio lock, audio buffer lock, capture-callback
// lock. The audio actions lock is taken alone.

#include <math.h>
#include <string.h>

#include <algorithm>

#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "objects/kiv-internal.h"
#include "objects/kiv-source-filters-internal.h"
#include "objects/kiv-source-internal.h"
#include "objects/kiv-source-video-internal.h"
#include "media/audio-monitoring.h"
#include "media/wasapi-render.h"

namespace {

// Frames in one audio tick. The render functions fill this much per channel at a time, and the
// volume table has one entry per frame.
constexpr size_t kTickFrames = AUDIO_OUTPUT_FRAMES;
// Floats of one tick for all mixes and channels together. apply_volume clears this many from
// output buffer [0][0], which holds only while the mixes' buffers are one contiguous allocation.
constexpr size_t kOutputFloats = MAX_AUDIO_MIXES * MAX_AUDIO_CHANNELS * kTickFrames;
// With this monitoring type deliver keeps a block out of the input queues, so the mix does not get
// it, while the capture callbacks still do.
constexpr int32_t kMonitorOnly = 1;
constexpr float kHalfPi = 1.57079632679489661923f;

// Timestamps are unsigned, so the smaller is taken from the larger: a plain a - b with a = 5 and b
// = 8 would wrap to a huge value instead of giving 3.
inline uint64_t abs_diff(uint64_t a, uint64_t b)
{
	return a > b ? a - b : b - a;
}

/* Whole frames in ns at rate, through 128 bits so that long gaps cannot overflow. */
inline uint64_t ns_to_frames(uint64_t ns, uint64_t rate)
{
	// The division rounds down: 21333333 ns at 48000 gives 1023 frames, not 1024. A 64-bit product
	// would overflow at that rate after about four and a half days of nanoseconds.
	return (uint64_t)((unsigned __int128)ns * rate / 1000000000u);
}

inline uint64_t frames_to_ns(uint64_t frames, uint32_t rate)
{
	// A rate of zero yields a duration of zero, so there is no division by it.
	return rate ? audio_frames_to_ns(rate, frames) : 0;
}

void signal_source(kiv_source_t *source, const char *signal, calldata_t *data)
{
	signal_handler_signal(source->context.signals, signal, data);
}

/* ------------------------------------------------------------------------- */
/* Conversion into the working block */

/* Whether blocks in format `in` reach the engine's format only by splitting their channels
 * into planes: the same rate and speakers and the same samples, packed instead of planar.
 * The converter would only copy the samples; splitting them here spares it on every block. */
bool differs_only_in_packing(const struct audio_resample_format &in, const struct audio_output_info *out)
{
	// The distance between a packed format and its planar twin. It relies on the enum listing both
	// groups in the same order; the range check below keeps an input that is already planar from
	// matching.
	constexpr int kPlanarOffset = AUDIO_FORMAT_U8BIT_PLANAR - AUDIO_FORMAT_U8BIT;
	return in.samples_per_sec == out->samples_per_sec && in.speakers == out->speakers &&
	       in.format >= AUDIO_FORMAT_U8BIT && in.format <= AUDIO_FORMAT_FLOAT &&
	       (int)out->format == (int)in.format + kPlanarOffset;
}

// Remembers both formats and picks the route convert_block will take: with no resampler and
// audio_failed clear, the block is copied or split. The formats are stored before the resampler is
// made, so a failed creation is not retried for every block but only once a format changes.
void reset_resampler(kiv_source_t *source, const struct kiv_source_audio *audio, const struct audio_output_info *out)
{
	source->sample_info.samples_per_sec = audio->samples_per_sec;
	source->sample_info.format = audio->format;
	source->sample_info.speakers = audio->speakers;
	source->sample_target.samples_per_sec = out->samples_per_sec;
	source->sample_target.format = out->format;
	source->sample_target.speakers = out->speakers;

	audio_resampler_destroy(source->resampler);
	source->resampler = nullptr;
	// Only the resampler route sets this delay. Without the reset, deliver would go on subtracting
	// the old converter's delay from blocks that no longer pass through one.
	source->resample_offset = 0;

	if ((audio->samples_per_sec == out->samples_per_sec && audio->format == out->format &&
	     audio->speakers == out->speakers) ||
	    differs_only_in_packing(source->sample_info, out)) {
		source->audio_failed = false;
		return;
	}

	struct audio_resample_format dst = {out->samples_per_sec, out->format, out->speakers};
	source->resampler = audio_resampler_create(&dst, &source->sample_info);
	source->audio_failed = source->resampler == nullptr;
	if (source->audio_failed)
		blog(LOG_ERROR, "creation of resampler failed");
}

/* Sizes the working block for frames in the engine's format and returns its plane count.
 * Its storage only grows; it shows exactly the engine's planes. */
size_t size_working_block(kiv_source_t *source, audio_t *aout, uint32_t frames, uint64_t timestamp)
{
	const size_t plane_count = std::min<size_t>(audio_output_get_planes(aout), MAX_AV_PLANES);
	// Bytes per plane. With a planar float engine format, 1024 frames need 1024 * 4 = 4096 bytes
	// in each plane.
	const size_t size = (size_t)frames * audio_output_get_block_size(aout);

	bool missing_plane = false;
	for (size_t i = 0; i < plane_count; i++)
		missing_plane |= source->audio_planes[i] == nullptr;

	// A later audio reset may ask for more planes than the storage was first made with.
	if (size && (size > source->audio_storage_size || missing_plane)) {
		// All planes share one recorded size, so they are replaced together and at no less than
		// the old size. The old samples are lost, which does no harm because both callers fill the
		// planes afterwards. With zero frames nothing is allocated and planes may still be null.
		const size_t new_size = std::max(size, source->audio_storage_size);
		for (size_t i = 0; i < MAX_AV_PLANES; i++) {
			bfree(source->audio_planes[i]);
			source->audio_planes[i] = i < plane_count ? (uint8_t *)bmalloc(new_size) : nullptr;
		}
		source->audio_storage_size = new_size;
	}

	// The pointers are set again for every block because run_filters hands this same struct to the
	// filters, which can change it. Entries past the plane count become null.
	for (size_t i = 0; i < MAX_AV_PLANES; i++)
		source->audio_data.data[i] = i < plane_count ? source->audio_planes[i] : nullptr;
	source->audio_data.frames = frames;
	source->audio_data.timestamp = timestamp;
	return plane_count;
}

/* Copies the converted planes into the working block. */
void copy_to_working_block(kiv_source_t *source, audio_t *aout, uint8_t *const planes[], uint32_t frames,
			   uint64_t timestamp)
{
	const size_t plane_count = size_working_block(source, aout, frames, timestamp);
	const size_t size = (size_t)frames * audio_output_get_block_size(aout);
	// Zero frames skip the loop, since the planes may not have been allocated yet. A plane the
	// input lacks is filled with zeros, so no samples of an earlier block remain in it.
	for (size_t i = 0; i < plane_count && size; i++) {
		if (planes[i])
			memcpy(source->audio_planes[i], planes[i], size);
		else
			memset(source->audio_planes[i], 0, size);
	}
}

// Walks the packed samples once per channel. For stereo floats the stride is 8 bytes and channel 1
// starts at byte 4, so its frame 2 is read from byte 4 + 2 * 8 = 20. The memcpy also spares the
// packed input any alignment requirement.
template <typename Sample>
void split_channels(uint8_t *const planes[], size_t channels, const uint8_t *packed, uint32_t frames)
{
	const size_t stride = channels * sizeof(Sample);
	for (size_t ch = 0; ch < channels; ch++) {
		const uint8_t *in = packed + ch * sizeof(Sample);
		Sample *out = reinterpret_cast<Sample *>(planes[ch]);
		// Samples are moved as raw bits: a float's every bit pattern arrives unchanged.
		for (uint32_t f = 0; f < frames; f++, in += stride)
			memcpy(&out[f], in, sizeof(Sample));
	}
}

/* Splits a block of packed channels into the working block's planes, samples unchanged. */
void split_to_working_block(kiv_source_t *source, audio_t *aout, const uint8_t *packed, uint32_t frames,
			    uint64_t timestamp)
{
	const size_t plane_count = size_working_block(source, aout, frames, timestamp);
	uint8_t *const *planes = source->audio_planes;
	// This route is taken only for a planar engine format, where the block size is the size of one
	// sample and the plane count is the channel count. The default case handles the four-byte
	// samples, integer and float alike.
	switch (audio_output_get_block_size(aout)) {
	case 1:
		split_channels<uint8_t>(planes, plane_count, packed, frames);
		break;
	case 2:
		split_channels<uint16_t>(planes, plane_count, packed, frames);
		break;
	default:
		split_channels<uint32_t>(planes, plane_count, packed, frames);
		break;
	}
}

// Works in place on the converted block, before the filters see it, and treats the samples as
// floats. Mono output and empty blocks are left as they are.
void apply_balance_and_mono(kiv_source_t *source, audio_t *aout)
{
	const size_t channels = audio_output_get_channels(aout);
	const uint32_t frames = source->audio_data.frames;
	if (channels <= 1 || !frames)
		return;

	float *planes[MAX_AV_PLANES] = {};
	for (size_t i = 0; i < channels && i < MAX_AV_PLANES; i++)
		planes[i] = (float *)source->audio_data.data[i];

	const float balance = source->balance;
	// The gains follow a sine curve: balance 0.25 gives the left channel sin(67.5°), about 0.92,
	// and the right one sin(22.5°), about 0.38. Around the centre the curve would lower both to
	// about 0.71, so values from 0.49 to 0.51 are skipped and a centred source keeps its level.
	// The test looks at the layout of the input, not at that of the engine.
	if (source->sample_info.speakers == SPEAKERS_STEREO && (balance > 0.51f || balance < 0.49f)) {
		const float left = sinf((1.0f - balance) * kHalfPi);
		const float right = sinf(balance * kHalfPi);
		for (uint32_t f = 0; f < frames; f++) {
			planes[0][f] *= left;
			planes[1][f] *= right;
		}
	}

	// Averages the channels into plane 0 and then copies that plane over the others: 0.6 and 0.2
	// become 0.8 * 0.5 = 0.4 in both. This comes after the balance, so the balance weighs what
	// each side adds to the average.
	if (source->flags & KIV_SOURCE_FLAG_FORCE_MONO) {
		const float scale = 1.0f / (float)channels;
		for (size_t ch = 1; ch < channels; ch++)
			for (uint32_t f = 0; f < frames; f++)
				planes[0][f] += planes[ch][f];
		for (uint32_t f = 0; f < frames; f++)
			planes[0][f] *= scale;
		for (size_t ch = 1; ch < channels; ch++)
			memcpy(planes[ch], planes[0], frames * sizeof(float));
	}
}

/* Converts the block into the engine's format; false when nothing can be delivered. */
bool convert_block(kiv_source_t *source, audio_t *aout, const struct kiv_source_audio *audio)
{
	const struct audio_output_info *out = audio_output_get_info(aout);

	// A new engine format (after an audio reset) needs a new conversion just as a new input
	// format does; otherwise blocks would keep being converted for the old engine format.
	if (audio->samples_per_sec != source->sample_info.samples_per_sec ||
	    audio->format != source->sample_info.format || audio->speakers != source->sample_info.speakers ||
	    out->samples_per_sec != source->sample_target.samples_per_sec ||
	    out->format != source->sample_target.format || out->speakers != source->sample_target.speakers)
		reset_resampler(source, audio, out);

	// Set by reset_resampler when no converter could be made. Blocks are dropped until the input
	// or engine format changes and a new attempt is made.
	if (source->audio_failed)
		return false;

	if (source->resampler) {
		uint8_t *planes[MAX_AV_PLANES] = {};
		uint32_t frames = 0;
		uint64_t delay = 0;
		// The converter reports its own frame count, which can differ from the input's when the
		// rates differ, so the working block is sized by that count and not by audio->frames.
		if (!audio_resampler_resample(source->resampler, planes, &frames, &delay, audio->data, audio->frames))
			return false;
		// deliver subtracts this delay from the timestamp, because the converted samples belong to
		// an earlier moment than the input block's stamp says.
		source->resample_offset = delay;
		copy_to_working_block(source, aout, planes, frames, audio->timestamp);
	} else if (audio->format == out->format) {
		// The samples are copied even though they need no conversion: balance, mono and the
		// filters write in place and must not change the producer's memory.
		copy_to_working_block(source, aout, (uint8_t *const *)audio->data, audio->frames, audio->timestamp);
	} else {
		split_to_working_block(source, aout, audio->data[0], audio->frames, audio->timestamp);
	}

	apply_balance_and_mono(source, aout);
	return true;
}

/* ------------------------------------------------------------------------- */
/* Filters */

inline bool runs_audio(const kiv_source_t *filter)
{
	// All three are needed for the call: the filter is switched on, it has instance data to be
	// passed, and its type has an audio callback.
	return filter->enabled && filter->context.data && filter->info.filter_audio;
}

inline bool monitor_filter(const kiv_source_t *filter)
{
	return (filter->info.output_flags & KIV_SOURCE_MONITOR_FILTER) != 0;
}

/* Runs the filters of one kind (ordinary or monitor) from the last index to index 0;
 * null when one of them keeps the block. Under the filter lock. */
struct kiv_audio_data *run_filters(kiv_source_t *source, struct kiv_audio_data *block, bool monitor)
{
	// A filter may return a block other than the one it received, so callers must go on with the
	// returned pointer. Once a filter returns null, the remaining ones are not called.
	for (size_t i = source->filters.num; i > 0 && block; i--) {
		kiv_source_t *filter = source->filters.array[i - 1];
		if (monitor_filter(filter) == monitor && runs_audio(filter))
			block = filter->info.filter_audio(filter->context.data, block);
	}
	return block;
}

// Tells whether a separate monitor copy is worth making. Without one, the monitor callbacks can
// share the block that goes to the mix.
bool has_enabled_monitor_filter(const kiv_source_t *source)
{
	for (size_t i = 0; i < source->filters.num; i++) {
		const kiv_source_t *filter = source->filters.array[i];
		if (filter->enabled && monitor_filter(filter))
			return true;
	}
	return false;
}

/* Copies the delivered block into the source's own planes and runs the monitor filters on
 * the copy, so that they never touch what the mix receives. */
bool make_monitor_block(kiv_source_t *source, const struct audio_data *delivered, struct audio_data *monitor)
{
	// Sized for float samples: 480 frames take 1920 bytes per plane.
	const size_t size = (size_t)delivered->frames * sizeof(float);
	if (size > source->monitor_audio_capacity) {
		// One capacity stands for all planes, so they are grown together, including those this
		// block does not use. A later block with more channels then finds them ready.
		for (size_t i = 0; i < MAX_AV_PLANES; i++)
			source->monitor_audio_planes[i] =
				(uint8_t *)brealloc(source->monitor_audio_planes[i], size);
		source->monitor_audio_capacity = size;
	}

	struct kiv_audio_data *copy = &source->monitor_audio_data;
	for (size_t i = 0; i < MAX_AV_PLANES; i++) {
		if (delivered->data[i] && size) {
			memcpy(source->monitor_audio_planes[i], delivered->data[i], size);
			copy->data[i] = source->monitor_audio_planes[i];
		} else {
			// A missing plane stays missing in the copy, so the filters see the same channels as
			// in the delivered block.
			copy->data[i] = nullptr;
		}
	}
	copy->frames = delivered->frames;
	copy->timestamp = delivered->timestamp;

	struct kiv_audio_data *result = run_filters(source, copy, true);
	if (!result)
		return false;

	// Only the pointers are copied. The monitor block refers to the source's monitor planes or to
	// whatever memory the last filter returned, not to samples of its own.
	memcpy(monitor->data, result->data, sizeof(monitor->data));
	monitor->frames = result->frames;
	monitor->timestamp = result->timestamp;
	return true;
}

/* ------------------------------------------------------------------------- */
/* Timing and queues */

/* Empties the input queues and restarts them at ts. Under the audio buffer lock. */
void reset_audio_data(kiv_source_t *source, uint64_t ts)
{
	for (size_t i = 0; i < MAX_AUDIO_CHANNELS; i++) {
		struct deque *queue = &source->audio_input_buf[i];
		if (queue->size)
			deque_pop_front(queue, nullptr, queue->size);
	}
	source->last_audio_input_buf_size = 0;
	source->audio_ts = ts;
	source->next_audio_sys_ts_min = ts;
}

void reset_audio_timing(kiv_source_t *source, uint64_t timestamp, uint64_t os_time)
{
	source->timing_set = true;
	// The difference may wrap, and adding it later wraps back. With timestamp 5000 and os_time
	// 2000 it stands for -3000, and 5000 plus that gives 2000 again.
	source->timing_adjust = os_time - timestamp;
}

// Starts a new timeline at os_time. The new adjustment turns ts into exactly os_time, which is
// also the expected time reset_audio_data sets, so the block that jumped is appended at the head
// of the emptied queues.
void handle_ts_jump(kiv_source_t *source, uint64_t expected, uint64_t ts, uint64_t diff, uint64_t os_time)
{
	blog(LOG_DEBUG,
	     "Timestamp for source '%s' jumped by '%llu', expected value %llu, input value %llu",
	     source->context.name, (unsigned long long)diff, (unsigned long long)expected, (unsigned long long)ts);

	mutex_guard lock(&source->audio_buf_mutex);
	reset_audio_timing(source, ts, os_time);
	reset_audio_data(source, os_time);
}

/* Appends the block to the queues. Under the audio buffer lock. */
void push_audio(kiv_source_t *source, const struct audio_data *in, size_t channels, size_t size)
{
	// Channel 0 speaks for the rest, since every channel gets the same number of bytes. A block
	// that would pass the limit is dropped whole, so the channels stay in step.
	if (source->audio_input_buf[0].size + size > MAX_BUF_SIZE)
		return;
	for (size_t ch = 0; ch < channels; ch++) {
		if (in->data[ch])
			deque_push_back(&source->audio_input_buf[ch], in->data[ch], size);
		else
			deque_push_back_zero(&source->audio_input_buf[ch], size);
	}
}

/* Writes the block at the place its timestamp gives in the queues. Under the audio buffer lock. */
void place_audio(kiv_source_t *source, const struct audio_data *in, size_t channels, size_t size, uint32_t rate)
{
	// A queue without a start time, or a block older than the first queued sample, has no valid
	// offset. The queues are emptied and begin at this block, so the subtraction below cannot
	// wrap.
	if (!source->audio_ts || in->timestamp < source->audio_ts)
		reset_audio_data(source, in->timestamp);

	// A block stamped 10 ms after audio_ts at 48000 Hz lands at frame 480, which is byte 1920 of
	// each queue.
	const uint64_t offset_frames = ns_to_frames(in->timestamp - source->audio_ts, rate);
	// Checked in frames before the multiplication, so a far-off timestamp cannot overflow the byte
	// offset. The second check then covers the block's end.
	if (offset_frames > MAX_BUF_SIZE / sizeof(float))
		return;
	const size_t offset = (size_t)offset_frames * sizeof(float);
	if (offset + size > MAX_BUF_SIZE)
		return;

	for (size_t ch = 0; ch < channels; ch++) {
		struct deque *queue = &source->audio_input_buf[ch];
		// A gap between the queued samples and the block is filled with silence; where the block
		// overlaps queued samples, it replaces them.
		if (queue->size < offset)
			deque_push_back_zero(queue, offset - queue->size);
		if (in->data[ch]) {
			deque_place(queue, offset, in->data[ch], size);
		} else {
			deque_upsize(queue, offset + size);
			// deque_upsize only zeroes new bytes: silence what a missing plane overwrites.
			const size_t end = std::min(queue->size, offset + size);
			for (size_t pos = offset; pos < end; pos++)
				*(uint8_t *)deque_data(queue, pos) = 0;
		}
		// What was queued beyond the block's end is cut off, so the next block that is appended
		// follows directly on this one.
		if (queue->size > offset + size)
			deque_pop_back(queue, nullptr, queue->size - (offset + size));
	}
}

/* Muted as the capture callbacks see it; push-to key releases start their delay here. */
bool muted_at(kiv_source_t *source, uint64_t os_time)
{
	// While the key is down, each block moves the stop time ahead, so after release it lies one
	// delay past the last block seen with the key held. The delay is in milliseconds: 200 becomes
	// 200000000 ns. This runs before the early returns, so it also happens while the source is
	// muted.
	if (source->push_to_mute_enabled && source->user_push_to_mute_pressed)
		source->push_to_mute_stop_time = os_time + source->push_to_mute_delay * 1000000;
	if (source->push_to_talk_enabled && source->user_push_to_talk_pressed)
		source->push_to_talk_stop_time = os_time + source->push_to_talk_delay * 1000000;

	if (!source->enabled || source->user_muted)
		return true;
	if (source->push_to_mute_enabled &&
	    (source->user_push_to_mute_pressed || os_time < source->push_to_mute_stop_time))
		return true;
	// The reverse of push-to-mute: the source is silent unless the key is down or was released
	// less than the delay ago.
	if (source->push_to_talk_enabled &&
	    !(source->user_push_to_talk_pressed || os_time < source->push_to_talk_stop_time))
		return true;
	return false;
}

/* Timing, queueing and the callbacks for one block; d went through the ordinary filters,
 * m (or null) also through the monitor filters. Under the filter lock and the audio lock. */
void deliver(kiv_source_t *source, audio_t *aout, const struct audio_data *d, const struct audio_data *m)
{
	const uint32_t rate = audio_output_get_sample_rate(aout);
	const size_t channels = std::min<size_t>(audio_output_get_channels(aout), MAX_AUDIO_CHANNELS);
	const uint64_t os_time = os_gettime_ns();
	// The timestamp is changed in this copy. The callbacks at the end receive d, with the time the
	// ordinary filters left in it.
	struct audio_data in = *d;
	bool direct = false;
	bool push_back = false;

	// Producers that stamp blocks with the monotonic clock are taken at their word.
	if (abs_diff(in.timestamp, os_time) < MAX_TS_VAR) {
		source->timing_adjust = 0;
		source->timing_set = true;
		direct = true;
	}

	if (!source->timing_set) {
		reset_audio_timing(source, in.timestamp, os_time);
	} else if (source->next_audio_ts_min != 0) {
		const uint64_t expected = source->next_audio_ts_min;
		const uint64_t diff = abs_diff(expected, in.timestamp);

		// A stamp close to the monotonic clock is not treated as a jump however far it is from the
		// expected one; the checks against the queue time below decide what happens to it.
		if (diff > MAX_TS_VAR && !direct) {
			handle_ts_jump(source, expected, in.timestamp, diff, os_time);
		} else if (diff < TS_SMOOTHING_THRESHOLD) {
			// In this mode the offset to the system clock is measured again for each block that
			// arrives about on time. It uses the raw timestamp, so it has to come before the next
			// line replaces it.
			if (source->async_unbuffered && source->async_decoupled)
				source->timing_adjust = os_time - in.timestamp;
			// Small jitter is removed by taking the expected time. The block then joins the
			// previous one without a gap or an overlap of a few samples.
			in.timestamp = expected;
		} else {
			blog(LOG_DEBUG,
			     "Audio timestamp for '%s' exceeded TS_SMOOTHING_THRESHOLD, diff=%llu ns, expected %llu, input %llu",
			     source->context.name, (unsigned long long)diff, (unsigned long long)expected,
			     (unsigned long long)in.timestamp);
		}
	}

	// Where the next block should start in the source's clock: 480 frames at 48000 Hz put it 10 ms
	// after this one. It is stored before the adjustment below moves the timestamp to the engine's
	// clock.
	source->next_audio_ts_min = in.timestamp + frames_to_ns(in.frames, rate);
	in.timestamp += source->timing_adjust;

	{
		mutex_guard lock(&source->audio_buf_mutex);

		// An exact or nearly exact match is appended. A difference between the two limits leaves
		// push_back false, so the block is placed by its timestamp; a larger one first gets a new
		// adjustment that brings its time to os_time. An expected time of zero means there is
		// nothing to compare with, and the block is placed.
		if (source->next_audio_sys_ts_min == in.timestamp) {
			push_back = true;
		} else if (source->next_audio_sys_ts_min) {
			const uint64_t diff = abs_diff(source->next_audio_sys_ts_min, in.timestamp);
			if (diff < TS_SMOOTHING_THRESHOLD) {
				push_back = true;
			} else if (diff > MAX_TS_VAR) {
				reset_audio_timing(source, d->timestamp, os_time);
				in.timestamp = d->timestamp + source->timing_adjust;
			}
		}

		// The cast lets a negative offset work through wrapping, so -5 ms moves the block 5 ms
		// earlier. A positive offset makes the source sound later.
		in.timestamp += (uint64_t)source->sync_offset;
		in.timestamp -= source->resample_offset;

		// Built from the time before the sync offset and resampler delay, because the next block
		// is compared before they are applied to it. Including them would make every block with an
		// offset look misplaced.
		source->next_audio_sys_ts_min = source->next_audio_ts_min + source->timing_adjust;

		// Appending ignores the timestamp and so cannot show a new offset. When the offset changes
		// from a nonzero value, the block goes through place_audio, which moves it to the shifted
		// time.
		if (source->last_sync_offset != source->sync_offset) {
			if (source->last_sync_offset)
				push_back = false;
			source->last_sync_offset = source->sync_offset;
		}

		if (source->monitoring_type != kMonitorOnly) {
			const size_t size = (size_t)in.frames * sizeof(float);
			// Appending needs queues that have a start time. With audio_ts still zero, place_audio
			// gives them one from this block.
			if (push_back && source->audio_ts)
				push_audio(source, &in, channels, size);
			else
				place_audio(source, &in, channels, size, rate);
			source->last_audio_input_buf_size = 0;
		}
	}

	const bool muted = muted_at(source, os_time);

	// The lock is held during the calls, so once a removal on another thread returns, the removed
	// callback is no longer running and its param can be released.
	mutex_guard lock(&source->audio_cb_mutex);
	for (size_t i = source->audio_cb_list.num; i > 0; i--) {
		const struct kiv_source_audio_capture_callback cb = source->audio_cb_list.array[i - 1];
		cb.callback(cb.param, source, d, muted);
	}
	// Null when a monitor filter kept the block; the ordinary callbacks above have had theirs all
	// the same.
	if (m) {
		for (size_t i = source->audio_monitor_cb_list.num; i > 0; i--) {
			const struct kiv_source_audio_capture_callback cb = source->audio_monitor_cb_list.array[i - 1];
			cb.callback(cb.param, source, m, muted);
		}
	}
}

} // namespace

/* ------------------------------------------------------------------------- */
/* One block */

void kiv_source_output_audio(kiv_source_t *source, const struct kiv_source_audio *audio_in)
{
	if (!kiv_ptr_valid(source, "kiv_source_output_audio") || !kiv_ptr_valid(audio_in, "kiv_source_output_audio"))
		return;
	if (kiv_source_is_being_destroyed(source))
		return;

	// Without the engine's audio there is no format to convert into and no mix to feed. An
	// audio reset on another thread waits until this block is through with it.
	audio_t *aout = kiv_audio_output_enter();
	if (!aout)
		return;
	// Declared after the null check, so leave runs only for an enter that succeeded. It is also
	// declared before both locks and is thus destroyed after them, keeping the engine's audio in
	// place until the block is finished.
	struct audio_output_user {
		~audio_output_user() { kiv_audio_output_leave(); }
	} user;

	// A copy of the description, not of the samples, so that surplus plane pointers can be cleared
	// without changing the caller's struct.
	struct kiv_source_audio audio = *audio_in;
	const size_t planes = get_audio_planes(audio.format, audio.speakers);
	for (size_t i = planes; i < MAX_AV_PLANES; i++)
		audio.data[i] = nullptr;
	// A block that names frames it does not carry would be read through a null plane.
	for (size_t i = 0; i < planes && i < MAX_AV_PLANES && audio.frames; i++)
		if (!audio.data[i])
			return;

	if (!convert_block(source, aout, &audio))
		return;

	// Held to the end of the function: the delivered planes belong to the source or to a filter,
	// and the filters must stay in place until the callbacks have read them.
	mutex_guard filter_lock(&source->filter_mutex);

	struct kiv_audio_data *result = run_filters(source, &source->audio_data, false);
	if (!result)
		return;

	struct audio_data delivered;
	memcpy(delivered.data, result->data, sizeof(delivered.data));
	delivered.frames = result->frames;
	delivered.timestamp = result->timestamp;

	struct audio_data monitor_copy;
	// Without an enabled monitor filter both kinds of callback share one block. With one, they get
	// the separate copy, or nothing if a filter kept it.
	const struct audio_data *monitor = &delivered;
	if (has_enabled_monitor_filter(source))
		monitor = make_monitor_block(source, &delivered, &monitor_copy) ? &monitor_copy : nullptr;

	mutex_guard audio_lock(&source->audio_mutex);
	deliver(source, aout, &delivered, monitor);
}

// Takes no lock, so no other thread may still be outputting or rendering this source. Pointers and
// sizes are cleared together; a size left behind would make size_working_block believe that the
// storage still exists.
void kiv_source_audio_free(kiv_source_t *source)
{
	for (size_t i = 0; i < MAX_AV_PLANES; i++) {
		bfree(source->audio_planes[i]);
		source->audio_planes[i] = nullptr;
		source->audio_data.data[i] = nullptr;
		bfree(source->monitor_audio_planes[i]);
		source->monitor_audio_planes[i] = nullptr;
	}
	source->audio_storage_size = 0;
	source->monitor_audio_capacity = 0;
	for (size_t ch = 0; ch < MAX_AUDIO_CHANNELS; ch++)
		deque_free(&source->audio_input_buf[ch]);
	audio_resampler_destroy(source->resampler);
	source->resampler = nullptr;
}

/* ------------------------------------------------------------------------- */
/* Per-tick render (audio thread) */

namespace {

/* The volume to apply at time t, from the action-applied state. */
float volume_at(kiv_source_t *source, uint64_t t)
{
	if (source->push_to_mute_enabled && source->push_to_mute_pressed)
		source->push_to_mute_stop_time = t + source->push_to_mute_delay * 1000000;
	if (source->push_to_talk_enabled && source->push_to_talk_pressed)
		source->push_to_talk_stop_time = t + source->push_to_talk_delay * 1000000;

	if (!source->enabled || source->muted)
		return 0.0f;
	if (source->push_to_mute_enabled &&
	    (source->push_to_mute_pressed || t < source->push_to_mute_stop_time))
		return 0.0f;
	if (source->push_to_talk_enabled &&
	    !(source->push_to_talk_pressed || t < source->push_to_talk_stop_time))
		return 0.0f;

	const float volume = source->volume;
	// Values close to 0 or 1 are returned as exactly 0 or 1, which lets apply_volume compare with
	// == and skip the multiplication.
	if (fabsf(volume) <= 0.0001f)
		return 0.0f;
	if (fabsf(volume - 1.0f) <= 0.0001f)
		return 1.0f;
	return volume;
}

void apply_action(kiv_source_t *source, const struct kiv_source_audio_action &action)
{
	switch (action.type) {
	case AUDIO_ACTION_VOL:
		source->volume = action.vol;
		break;
	case AUDIO_ACTION_MUTE:
		source->muted = action.set;
		break;
	case AUDIO_ACTION_PTT:
		source->push_to_talk_pressed = action.set;
		break;
	case AUDIO_ACTION_PTM:
		source->push_to_mute_pressed = action.set;
		break;
	}
}

// Builds a volume for each frame of the tick, so a change takes effect at its own frame and not at
// the tick's edge. With a mute 10 ms after audio_ts at 48000 Hz, frames 0 to 479 keep the old
// volume and frames from 480 on get zero.
void apply_actions_per_sample(kiv_source_t *source, size_t channels, size_t rate)
{
	float table[kTickFrames];
	size_t filled = 0;
	float cur = volume_at(source, source->audio_ts);

	{
		mutex_guard lock(&source->audio_actions_mutex);
		while (source->audio_actions.num) {
			const struct kiv_source_audio_action action = source->audio_actions.array[0];
			// An action stamped before this tick counts from its first frame, which also keeps the
			// subtraction from wrapping.
			const uint64_t t = std::max(action.timestamp, source->audio_ts);
			const uint64_t n = ns_to_frames(t - source->audio_ts, rate);
			// The action belongs to a later tick and stays queued, as do those behind it. The
			// queue is worked through strictly from the front.
			if (n >= kTickFrames)
				break;

			da_erase(source->audio_actions, 0);
			apply_action(source, action);
			// Fills up to the action's frame with the volume from before it. When two actions fall
			// on the same frame, the second fills nothing and only the volume after both counts.
			for (; filled < n; filled++)
				table[filled] = cur;
			cur = volume_at(source, t);
		}
		// The last volume reached holds for the rest of the tick; every entry must be set, since
		// the table starts uninitialized.
		for (; filled < kTickFrames; filled++)
			table[filled] = cur;
	}

	for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++) {
		if (!(source->audio_mixers & (1u << mix)))
			continue;
		for (size_t ch = 0; ch < channels; ch++) {
			float *samples = source->audio_output_buf[mix][ch];
			for (size_t i = 0; i < kTickFrames; i++)
				samples[i] *= table[i];
		}
	}
}

// Uses one factor for the whole tick unless an action falls due within it. The lock is released
// between the check and apply_actions_per_sample, which takes it itself.
void apply_volume(kiv_source_t *source, uint32_t mixers, size_t channels, size_t rate)
{
	bool action_due = false;
	{
		mutex_guard lock(&source->audio_actions_mutex);
		if (source->audio_actions.num) {
			const uint64_t tick_end = source->audio_ts + frames_to_ns(kTickFrames, (uint32_t)rate);
			// Looking at the first action is enough, because the per-sample path also stops at the
			// first one that is not yet due.
			action_due = source->audio_actions.array[0].timestamp < tick_end;
		}
	}
	if (action_due) {
		apply_actions_per_sample(source, channels, rate);
		return;
	}

	const float vol = volume_at(source, source->audio_ts);
	if (vol == 1.0f)
		return;
	// Silence clears the buffers of all mixes at once instead of multiplying them. The same is
	// done when no mix is requested.
	if (vol == 0.0f || mixers == 0) {
		memset(source->audio_output_buf[0][0], 0, kOutputFloats * sizeof(float));
		return;
	}

	const uint32_t active = source->audio_mixers & mixers;
	for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++) {
		if (!(active & (1u << mix)))
			continue;
		for (size_t ch = 0; ch < channels; ch++) {
			float *samples = source->audio_output_buf[mix][ch];
			for (size_t i = 0; i < kTickFrames; i++)
				samples[i] *= vol;
		}
	}
}

void zero_mix(kiv_source_t *source, size_t mix, size_t channels, size_t size)
{
	// A mix's channel buffers are contiguous: one clear covers them all.
	memset(source->audio_output_buf[mix][0], 0, channels * size);
}

// For sources that render straight into the output buffers; the input queues play no part. The
// mixes that are both requested and assigned are cleared first, so the callback starts from
// silence there.
void render_custom(kiv_source_t *source, uint32_t mixers, size_t channels, size_t rate)
{
	struct kiv_source_audio_mix mix_record;
	uint64_t ts = 0;

	for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++) {
		for (size_t ch = 0; ch < MAX_AUDIO_CHANNELS; ch++)
			mix_record.output[mix].data[ch] = source->audio_output_buf[mix][ch];
		if (source->audio_mixers & mixers & (1u << mix))
			zero_mix(source, mix, channels, kTickFrames * sizeof(float));
	}

	const bool success = source->info.audio_render(source->context.data, &ts, &mix_record, mixers, channels, rate);
	// The time comes from the callback. Zero after a failure marks the source as having no audio
	// for this tick, and the volume step is skipped.
	source->audio_ts = success ? ts : 0;
	source->audio_pending = !success;
	if (!success || !source->audio_ts || !mixers)
		return;

	// The callback gets pointers to every mix and may have written to one the source is not
	// assigned to. Such a mix is cleared if it was requested.
	for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++) {
		const uint32_t bit = 1u << mix;
		if ((mixers & bit) && !(source->audio_mixers & bit))
			zero_mix(source, mix, channels, kTickFrames * sizeof(float));
	}
	apply_volume(source, mixers, channels, rate);
}

// Lets the source mix its own audio into a scratch buffer and sends the result through
// kiv_source_output_audio like any producer's block. It thus passes the filters, timing and
// callbacks before the caller reads it back from the queues.
void render_submix(kiv_source_t *source, size_t channels, size_t rate)
{
	if (!source->context.data)
		return;

	struct kiv_audio_mix_buffers buffers = {};
	for (size_t ch = 0; ch < MAX_AUDIO_CHANNELS; ch++)
		buffers.data[ch] = source->audio_mix_buf[ch];
	for (size_t ch = 0; ch < channels; ch++)
		memset(source->audio_mix_buf[ch], 0, kTickFrames * sizeof(float));

	uint64_t ts = 0;
	if (!source->info.audio_mix(source->context.data, &ts, &buffers, channels, rate))
		return;

	struct kiv_source_audio block = {};
	for (size_t ch = 0; ch < channels && ch < MAX_AV_PLANES; ch++)
		block.data[ch] = (const uint8_t *)source->audio_mix_buf[ch];
	block.frames = (uint32_t)kTickFrames;
	// The channel count is used directly as the layout value, which ties the enum's values to
	// their channel counts.
	block.speakers = (enum kiv_speaker_layout)channels;
	block.format = AUDIO_FORMAT_FLOAT_PLANAR;
	block.samples_per_sec = (uint32_t)rate;
	block.timestamp = ts;
	kiv_source_output_audio(source, &block);
}

} // namespace

// Produces one tick in the output buffers. Sources with a render callback fill them directly; the
// others are read from the input queues into mix 0 and copied from there to the mixes that want
// them. audio_pending tells the mix whether there is anything to take.
void kiv_source_audio_render(kiv_source_t *source, uint32_t mixers, size_t channels, size_t sample_rate, size_t size)
{
	if (!kiv_ptr_valid(source, "kiv_source_audio_render"))
		return;

	if (!source->audio_output_buf[0][0]) {
		source->audio_pending = true;
		return;
	}

	channels = std::min<size_t>(channels, MAX_AUDIO_CHANNELS);
	// The output buffers hold one tick per channel; never copy more than that.
	size = std::min(size, kTickFrames * sizeof(float));

	if (source->info.audio_render) {
		if (!source->context.data) {
			source->audio_pending = true;
			return;
		}
		render_custom(source, mixers, channels, sample_rate);
		return;
	}

	// Must come before the audio buffer lock is taken, since the output path takes the filter,
	// audio and buffer locks itself. It also precedes the audio_ts check, so a first block can
	// give the queues their start time within this call.
	if (source->info.audio_mix && source->audio_mix_buf[0])
		render_submix(source, channels, sample_rate);

	if (!source->audio_ts) {
		source->audio_pending = true;
		return;
	}

	{
		mutex_guard lock(&source->audio_buf_mutex);
		// Less than a full tick is not played in part; the source waits until enough has been
		// queued.
		if (source->audio_input_buf[0].size < size) {
			source->audio_pending = true;
			return;
		}
		// The samples are only peeked at and remain in the queues. A channel with too little
		// queued is given silence, so no samples of an earlier tick are heard again.
		for (size_t ch = 0; ch < channels; ch++) {
			if (source->audio_input_buf[ch].size >= size)
				deque_peek_front(&source->audio_input_buf[ch], source->audio_output_buf[0][ch], size);
			else
				memset(source->audio_output_buf[0][ch], 0, size);
		}
	}

	const uint32_t active = source->audio_mixers & mixers;

	// A submix source hands its raw input on in mix 0 and its own result in mix 1 only.
	if (source->info.output_flags & KIV_SOURCE_SUBMIX) {
		for (size_t ch = 0; ch < channels; ch++) {
			if (source->audio_mixers & 1)
				memcpy(source->audio_output_buf[1][ch], source->audio_output_buf[0][ch], size);
			else
				memset(source->audio_output_buf[1][ch], 0, size);
		}
		// Returns before apply_volume, so neither volume nor mute is applied to a submix source's
		// buffers here.
		source->audio_pending = false;
		return;
	}

	// Mix 0 holds the samples read from the queues and is the origin of every copy. It may
	// therefore be cleared only after this loop, even when the source is not assigned to it.
	for (size_t mix = 1; mix < MAX_AUDIO_MIXES; mix++) {
		if (active & (1u << mix)) {
			for (size_t ch = 0; ch < channels; ch++)
				memcpy(source->audio_output_buf[mix][ch], source->audio_output_buf[0][ch], size);
		} else {
			zero_mix(source, mix, channels, size);
		}
	}

	if (!(active & 1))
		zero_mix(source, 0, channels, size);

	apply_volume(source, mixers, channels, sample_rate);
	source->audio_pending = false;
}

// Hands out pointers into the source's own buffers, not copies; the next render overwrites what
// they point to.
void kiv_source_get_audio_mix(const kiv_source_t *source, struct kiv_source_audio_mix *audio)
{
	if (!kiv_ptr_valid(source, "kiv_source_get_audio_mix") || !kiv_ptr_valid(audio, "kiv_source_get_audio_mix"))
		return;

	for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++)
		for (size_t ch = 0; ch < MAX_AUDIO_CHANNELS; ch++)
			audio->output[mix].data[ch] = source->audio_output_buf[mix][ch];
}

/* ------------------------------------------------------------------------- */
/* Capture callbacks */

namespace {

using capture_entry = struct kiv_source_audio_capture_callback;

// Both callback lists share one lock and this code. Equal pairs are not filtered out, so a pair
// that is added twice is called twice per block.
void add_capture_callback(kiv_source_t *source, struct darray *list, kiv_source_audio_capture_t callback,
			  void *param)
{
	const capture_entry entry = {callback, param};
	mutex_guard lock(&source->audio_cb_mutex);
	darray_push_back(sizeof(entry), list, &entry);
}

void remove_capture_callback(kiv_source_t *source, struct darray *list, kiv_source_audio_capture_t callback,
			     void *param)
{
	mutex_guard lock(&source->audio_cb_mutex);
	const capture_entry *entries = static_cast<const capture_entry *>(list->array);
	for (size_t i = 0; i < list->num; i++) {
		// Callback and param must both match, and one entry is removed per call, so a pair that
		// was added twice has to be removed twice. An unknown pair is ignored.
		if (entries[i].callback == callback && entries[i].param == param) {
			darray_erase(sizeof(capture_entry), list, i);
			return;
		}
	}
}

} // namespace

void kiv_source_add_audio_capture_callback(kiv_source_t *source, kiv_source_audio_capture_t callback, void *param)
{
	if (kiv_ptr_valid(source, "kiv_source_add_audio_capture_callback"))
		add_capture_callback(source, &source->audio_cb_list.da, callback, param);
}

void kiv_source_remove_audio_capture_callback(kiv_source_t *source, kiv_source_audio_capture_t callback,
					      void *param)
{
	if (kiv_ptr_valid(source, "kiv_source_remove_audio_capture_callback"))
		remove_capture_callback(source, &source->audio_cb_list.da, callback, param);
}

// These callbacks get the block after the monitor filters as well. Without an enabled monitor
// filter it is the same block the ordinary callbacks receive.
void kiv_source_add_monitor_audio_capture_callback(kiv_source_t *source, kiv_source_audio_capture_t callback,
						   void *param)
{
	if (kiv_ptr_valid(source, "kiv_source_add_monitor_audio_capture_callback"))
		add_capture_callback(source, &source->audio_monitor_cb_list.da, callback, param);
}

void kiv_source_remove_monitor_audio_capture_callback(kiv_source_t *source, kiv_source_audio_capture_t callback,
						      void *param)
{
	if (kiv_ptr_valid(source, "kiv_source_remove_monitor_audio_capture_callback"))
		remove_capture_callback(source, &source->audio_monitor_cb_list.da, callback, param);
}

/* ------------------------------------------------------------------------- */
/* Settings */

namespace {

// Actions carry the time of the user's change and wait here until the audio thread reaches that
// time in the source's audio.
void queue_action(kiv_source_t *source, const struct kiv_source_audio_action &action)
{
	mutex_guard lock(&source->audio_actions_mutex);
	da_push_back(source->audio_actions, &action);
}

// Signal parameters in a fixed buffer, without a heap allocation. data points into stack, so an
// object must not be copied, and the parameters of one signal have to fit in the 128 bytes.
struct stack_calldata {
	uint8_t stack[128];
	calldata_t data;
	explicit stack_calldata(kiv_source_t *source)
	{
		calldata_init_fixed(&data, stack, sizeof(stack));
		calldata_set_ptr(&data, "source", source);
	}
};

} // namespace

void kiv_source_set_volume(kiv_source_t *source, float volume)
{
	if (!kiv_ptr_valid(source, "kiv_source_set_volume"))
		return;

	struct kiv_source_audio_action action = {};
	// Stamped before the handlers run, so the time they take does not delay the change in the
	// audio.
	action.timestamp = os_gettime_ns();
	action.type = AUDIO_ACTION_VOL;
	action.vol = volume;

	stack_calldata cd(source);
	calldata_set_float(&cd.data, "volume", volume);
	signal_source(source, "volume", &cd.data);
	// Private sources notify only their own listeners, not those of the engine as a whole.
	if (!source->context.is_private)
		signal_handler_signal(kiv->signals, "source_volume", &cd.data);

	source->user_volume = (float)calldata_float(&cd.data, "volume");
	queue_action(source, action);
}

float kiv_source_get_volume(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_volume") ? source->user_volume : 0.0f;
}

void kiv_source_set_muted(kiv_source_t *source, bool muted)
{
	if (!kiv_ptr_valid(source, "kiv_source_set_muted"))
		return;

	struct kiv_source_audio_action action = {};
	action.timestamp = os_gettime_ns();
	action.type = AUDIO_ACTION_MUTE;
	action.set = muted;

	// Takes effect at once for muted_at and the getter. The rendered audio follows when the queued
	// action reaches its frame.
	source->user_muted = muted;

	stack_calldata cd(source);
	calldata_set_bool(&cd.data, "muted", muted);
	signal_source(source, "mute", &cd.data);

	queue_action(source, action);
}

bool kiv_source_muted(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_muted") ? source->user_muted : false;
}

void kiv_source_set_balance_value(kiv_source_t *source, float balance)
{
	if (!kiv_ptr_valid(source, "kiv_source_set_balance_value"))
		return;

	stack_calldata cd(source);
	calldata_set_float(&cd.data, "balance", balance);
	signal_source(source, "audio_balance", &cd.data);
	// Read back from the signal data, so a handler may replace the value. It is not queued as an
	// action; the next converted block uses it.
	source->balance = (float)calldata_float(&cd.data, "balance");
}

float kiv_source_get_balance_value(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_balance_value") ? source->balance : 0.5f;
}

void kiv_source_set_sync_offset(kiv_source_t *source, int64_t offset)
{
	if (!kiv_ptr_valid(source, "kiv_source_set_sync_offset"))
		return;

	stack_calldata cd(source);
	calldata_set_int(&cd.data, "offset", offset);
	signal_source(source, "audio_sync", &cd.data);
	// Like the balance, a handler may change the offset. It is in nanoseconds and is first used by
	// the next block that deliver handles.
	source->sync_offset = calldata_int(&cd.data, "offset");
}

int64_t kiv_source_get_sync_offset(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_sync_offset") ? source->sync_offset : 0;
}

void kiv_source_set_audio_mixers(kiv_source_t *source, uint32_t mixers)
{
	if (!kiv_ptr_valid(source, "kiv_source_set_audio_mixers"))
		return;
	// A source whose type is missing is let through although it may not count as an audio source,
	// so its mixer setting can still be stored.
	if (!kiv_source_is_audio(source) && !source->type_missing)
		return;
	if (source->audio_mixers == mixers)
		return;

	stack_calldata cd(source);
	calldata_set_int(&cd.data, "mixers", mixers);
	signal_source(source, "audio_mixers", &cd.data);
	// One bit per mix: 0x5 assigns the source to mixes 0 and 2. Handlers may change the mask
	// before it is stored.
	source->audio_mixers = (uint32_t)calldata_int(&cd.data, "mixers");
}

uint32_t kiv_source_get_audio_mixers(const kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_get_audio_mixers"))
		return 0;
	if (!kiv_source_is_audio(source) && !source->type_missing)
		return 0;
	return source->audio_mixers;
}

void kiv_source_set_audio_active(kiv_source_t *source, bool active)
{
	if (!kiv_ptr_valid(source, "kiv_source_set_audio_active"))
		return;

	// The exchange returns the previous state in one step. When two threads set the same new
	// state, only one of them sees a change, so the signal is sent once.
	const bool was_active = __atomic_exchange_n(&source->audio_active, active, __ATOMIC_SEQ_CST);
	if (was_active == active)
		return;

	if (active)
		kiv_source_signal_pair(source, "source_audio_activate", "audio_activate");
	else
		kiv_source_signal_pair(source, "source_audio_deactivate", "audio_deactivate");
}

bool kiv_source_audio_active(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_audio_active")
		       ? __atomic_load_n(&source->audio_active, __ATOMIC_SEQ_CST)
		       : false;
}

namespace {

/* Push-to-mute and push-to-talk share their shape; key picks the fields and names. */
struct push_to_fields {
	// Pointers to members, used as source->*key.enabled, so one function serves both kinds of key
	// without a branch.
	bool kiv_source::*enabled;
	uint64_t kiv_source::*delay;
	const char *log_name;
	const char *changed_signal;
	const char *delay_signal;
};

const push_to_fields kPushToMute = {&kiv_source::push_to_mute_enabled, &kiv_source::push_to_mute_delay,
				    "push-to-mute", "push_to_mute_changed", "push_to_mute_delay"};
const push_to_fields kPushToTalk = {&kiv_source::push_to_talk_enabled, &kiv_source::push_to_talk_delay,
				    "push-to-talk", "push_to_talk_changed", "push_to_talk_delay"};

void enable_push_to(kiv_source_t *source, const push_to_fields &key, bool enabled)
{
	bool changed;
	{
		// deliver calls muted_at under this same lock, so a setting does not change in the middle
		// of a block's mute decision.
		mutex_guard lock(&source->audio_mutex);
		changed = source->*key.enabled != enabled;
		if (changed && kiv_source_is_audio(source))
			blog(LOG_INFO, "source '%s' %s %s", source->context.name, enabled ? "enabled" : "disabled",
			     key.log_name);
		source->*key.enabled = enabled;
	}

	// Handlers run outside the audio lock: one that reads the setting back must not deadlock.
	if (changed) {
		stack_calldata cd(source);
		calldata_set_bool(&cd.data, "enabled", enabled);
		signal_source(source, key.changed_signal, &cd.data);
	}
}

// The delay is in milliseconds. Unlike the enable switch, this sends its signal even if the value
// stays the same, and it does so after the lock is released.
void set_push_to_delay(kiv_source_t *source, const push_to_fields &key, uint64_t delay)
{
	{
		mutex_guard lock(&source->audio_mutex);
		source->*key.delay = delay;
	}
	stack_calldata cd(source);
	calldata_set_int(&cd.data, "delay", (long long)delay);
	signal_source(source, key.delay_signal, &cd.data);
}

bool push_to_enabled(kiv_source_t *source, const push_to_fields &key)
{
	mutex_guard lock(&source->audio_mutex);
	return source->*key.enabled;
}

uint64_t push_to_delay(kiv_source_t *source, const push_to_fields &key)
{
	mutex_guard lock(&source->audio_mutex);
	return source->*key.delay;
}

} // namespace

void kiv_source_enable_push_to_mute(kiv_source_t *source, bool enabled)
{
	if (kiv_ptr_valid(source, "kiv_source_enable_push_to_mute"))
		enable_push_to(source, kPushToMute, enabled);
}

bool kiv_source_push_to_mute_enabled(kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_push_to_mute_enabled") ? push_to_enabled(source, kPushToMute)
									 : false;
}

void kiv_source_set_push_to_mute_delay(kiv_source_t *source, uint64_t delay)
{
	if (kiv_ptr_valid(source, "kiv_source_set_push_to_mute_delay"))
		set_push_to_delay(source, kPushToMute, delay);
}

uint64_t kiv_source_get_push_to_mute_delay(kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_push_to_mute_delay") ? push_to_delay(source, kPushToMute) : 0;
}

void kiv_source_enable_push_to_talk(kiv_source_t *source, bool enabled)
{
	if (kiv_ptr_valid(source, "kiv_source_enable_push_to_talk"))
		enable_push_to(source, kPushToTalk, enabled);
}

bool kiv_source_push_to_talk_enabled(kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_push_to_talk_enabled") ? push_to_enabled(source, kPushToTalk)
									 : false;
}

void kiv_source_set_push_to_talk_delay(kiv_source_t *source, uint64_t delay)
{
	if (kiv_ptr_valid(source, "kiv_source_set_push_to_talk_delay"))
		set_push_to_delay(source, kPushToTalk, delay);
}

uint64_t kiv_source_get_push_to_talk_delay(kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_push_to_talk_delay") ? push_to_delay(source, kPushToTalk) : 0;
}

// Type 0 means no monitoring. The monitor object lives exactly as long as the type is nonzero, so
// changing between two nonzero types keeps it.
void kiv_source_set_monitoring_type(kiv_source_t *source, int type)
{
	if (!kiv_ptr_valid(source, "kiv_source_set_monitoring_type"))
		return;
	if (source->monitoring_type == type)
		return;

	stack_calldata cd(source);
	calldata_set_int(&cd.data, "type", type);
	// Sent before the type is stored: a handler that asks the source gets the old type and finds
	// the new one in the signal data.
	signal_source(source, "audio_monitoring", &cd.data);

	const bool was_monitored = source->monitoring_type != 0;
	const bool monitored = type != 0;
	if (!was_monitored && monitored)
		source->monitor = audio_monitor_create(source);
	else if (was_monitored && !monitored) {
		audio_monitor_destroy(source->monitor);
		source->monitor = nullptr;
	}
	source->monitoring_type = type;
}

int kiv_source_get_monitoring_type(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_monitoring_type") ? source->monitoring_type : 0;
}

// True means there is nothing to mix. That is also the answer for a null or removed source and for
// one that is neither audio nor composite.
bool kiv_source_audio_pending(const kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_audio_pending") || source->removed)
		return true;
	if (!(source->info.output_flags & (KIV_SOURCE_AUDIO | KIV_SOURCE_COMPOSITE)))
		return true;
	return source->audio_pending;
}

// Time of the first sample in the queues, or of the last custom render. Zero means there is no
// audio yet.
uint64_t kiv_source_get_audio_timestamp(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_audio_timestamp") ? source->audio_ts : 0;
}

// The layout of the producer's blocks as last seen by the conversion, not the engine's layout.
enum kiv_speaker_layout kiv_source_get_speaker_layout(kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_speaker_layout") ? source->sample_info.speakers
									: SPEAKERS_UNKNOWN;
}

/* ------------------------------------------------------------------------- */
/* An output-capture source on the monitoring device */

namespace {

// Declared ahead because the activate handler and the check refer to each other.
void check_capture_device(kiv_source_t *source, const char *device_id, bool from_activate);

// While a source captures the monitoring device, each activation checks its device again.
void recheck_on_activate(void *, calldata_t *cd)
{
	kiv_source_t *source = static_cast<kiv_source_t *>(calldata_ptr(cd, "source"));
	if (!source)
		return;
	kiv_data_t *settings = kiv_source_get_settings(source);
	// The settings are released only after the check, since the device id string belongs to them.
	check_capture_device(source, kiv_data_get_string(settings, "device_id"), true);
	kiv_data_release(settings);
}

void check_capture_device(kiv_source_t *source, const char *device_id, bool from_activate)
{
	if (!kiv || !kiv->audio.monitoring_device_id)
		return;
	if (!(source->info.output_flags & KIV_SOURCE_DO_NOT_SELF_MONITOR))
		return;

	// On a match, listeners are told which source captures the monitored device. from_activate
	// tells whether the check runs inside the activate handler, whose connection has to be treated
	// differently there.
	if (audio_device_ids_equal(device_id, kiv->audio.monitoring_device_id)) {
		stack_calldata cd(source);
		signal_handler_signal(kiv->signals, "deduplication_changed", &cd.data);
		// Connected once: the check that runs from the handler keeps it.
		if (!from_activate) {
			// Disconnecting first means that repeated device changes leave a single connection.
			signal_handler_disconnect(source->context.signals, "activate", recheck_on_activate, nullptr);
			signal_handler_connect(source->context.signals, "activate", recheck_on_activate, nullptr);
		}
		blog(LOG_INFO,
		     "Device for 'Audio Output Capture' source %s is also used for audio monitoring.\n"
		     "Deduplication logic is being applied to all monitored sources.",
		     source->context.name);
	} else if (kiv->audio.monitoring_duplicating_source == source) {
		stack_calldata cd(nullptr);
		signal_handler_signal(kiv->signals, "deduplication_changed", &cd.data);
		// Inside the handler's own call the connection is removed through the signal system's call
		// for the handler now running; from outside it is disconnected by name.
		if (from_activate)
			signal_handler_remove_current();
		else
			signal_handler_disconnect(source->context.signals, "activate", recheck_on_activate, nullptr);
		blog(LOG_INFO, "Deduplication logic stopped.");
	}
}

} // namespace

void kiv_source_audio_output_capture_device_changed(kiv_source_t *source, const char *device_id)
{
	if (kiv_ptr_valid(source, "kiv_source_audio_output_capture_device_changed"))
		check_capture_device(source, device_id, false);
}

// Takes no lock itself: the caller must hold the source's audio buffer lock, because the queues
// are emptied and restarted at ts.
void kiv_source_reset_audio_input(struct kiv_source *source, uint64_t ts)
{
	reset_audio_data(source, ts);
}
