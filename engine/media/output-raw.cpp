// Raw outputs: every frame of the video output in the format and size the output asked for,
// audio re-chunked into 1024-frame blocks aligned to the first video frame, and pausing at
// the closest video frame boundary.

#include "media/output-internal.h"

#include <cstring>

#include "foundation/base.h"
#include "foundation/calldata.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "foundation/signal.h"
#include "objects/kiv-video-internal.h"

namespace {

// The product is taken in 128 bits because frames * 1000000000 no longer fits in 64 bits after
// about 18 billion frames. The result is rounded down: 1024 frames at 48000 Hz give 21333333 ns.
// The rate must not be zero.
uint64_t frames_to_ns(size_t rate, uint64_t frames)
{
	return (uint64_t)((unsigned __int128)frames * 1000000000u / rate);
}

// Rounds down as well, so a trip there and back can lose a frame: 21333333 ns at 48000 Hz is 1023
// frames, not 1024.
uint64_t ns_to_frames(size_t rate, uint64_t ns)
{
	return (uint64_t)((unsigned __int128)ns * rate / 1000000000u);
}

bool has_video(const kiv_output_t *output)
{
	return (output->info.flags & KIV_OUTPUT_VIDEO) != 0;
}

bool has_audio(const kiv_output_t *output)
{
	return (output->info.flags & KIV_OUTPUT_AUDIO) != 0;
}

// Moves only the plane pointers; the caller lowers the frame count itself. Null planes stay null.
void advance_planes(struct audio_data *data, uint64_t frames, size_t bytes_per_frame)
{
	for (size_t i = 0; i < MAX_AV_PLANES; i++) {
		if (data->data[i])
			data->data[i] += frames * bytes_per_frame;
	}
}

void raw_video_callback(void *param, struct video_data *frame)
{
	kiv_output_t *output = (kiv_output_t *)param;
	// The pause check comes first because it also stores the frame's timestamp, which audio
	// alignment and the pause boundaries start from, even while data_active is false. Paused
	// frames are left out of total_frames; frames seen while inactive are counted.
	if (pause_check_video(&output->pause, frame->timestamp))
		return;
	if (output->data_active)
		output->info.raw_video(output->context.data, frame);
	output->total_frames++;
}

// Drops or trims a block so that audio starts exactly at the first video frame; false when
// nothing of it is left.
bool align_to_video(kiv_output_t *output, struct audio_data *data)
{
	// The start is taken once, from the newest timestamp pause_check_video has stored. Zero means
	// that no video frame has come yet, and audio is dropped until one has.
	if (!output->video_start_ts) {
		mutex_guard lock(&output->pause.mutex);
		output->video_start_ts = output->pause.last_video_ts;
	}
	if (!output->video_start_ts)
		return false;

	const uint64_t end = data->timestamp + frames_to_ns(output->sample_rate, data->frames);
	if (end <= output->video_start_ts)
		return false;
	// A block that straddles the start loses its front. At 48000 Hz, a 1024-frame block at 1000 ms
	// with video starting at 1010 ms has a cutoff of 10 ms or 480 frames, which leaves 544 frames
	// stamped 1010 ms.
	if (data->timestamp < output->video_start_ts) {
		const uint64_t cutoff_ns = output->video_start_ts - data->timestamp;
		const uint64_t cutoff = ns_to_frames(output->sample_rate, cutoff_ns);
		data->timestamp += cutoff_ns;
		advance_planes(data, cutoff, output->audio_size);
		data->frames -= (uint32_t)cutoff;
	}
	return data->frames > 0;
}

void raw_audio_callback(void *param, size_t mix_idx, struct audio_data *in)
{
	kiv_output_t *output = (kiv_output_t *)param;
	if (!output->data_active || mix_idx >= MAX_OUTPUT_MIXES)
		return;

	// A shallow copy: trimming changes the pointers and frame count here and leaves the caller's
	// struct as it was.
	struct audio_data data = *in;
	if (has_video(output) && !align_to_video(output, &data))
		return;
	if (pause_check_audio(&output->pause, &data, output->sample_rate, output->audio_size))
		return;

	// The first block to survive alignment and the pause check sets the time base for every mix.
	// Chunk times are counted from it, not read from later blocks.
	if (!output->audio_start_ts)
		output->audio_start_ts = data.timestamp;

	const size_t bytes = data.frames * output->audio_size;
	for (size_t plane = 0; plane < output->planes; plane++)
		deque_push_back(&output->audio_buffer[mix_idx][plane], data.data[plane], bytes);

	const size_t chunk_bytes = RAW_AUDIO_CHUNK_FRAMES * output->audio_size;
	// Plane 0 stands for all planes, since each gets the same number of bytes. The comparison is
	// strict, so exactly 1024 buffered frames wait for more: two blocks of 1024 yield one chunk
	// and leave 1024 frames behind.
	while (output->audio_buffer[mix_idx][0].size > chunk_bytes) {
		struct audio_data chunk = {};
		for (size_t plane = 0; plane < output->planes; plane++) {
			deque_pop_front(&output->audio_buffer[mix_idx][plane], output->audio_scratch[plane], chunk_bytes);
			chunk.data[plane] = (uint8_t *)output->audio_scratch[plane];
		}

		uint64_t offset;
		{
			// output_raw_pause changes the offset under this mutex. It is released before the
			// output's callback runs, so the callback can ask for the pause offset without
			// blocking on it.
			mutex_guard lock(&output->pause.mutex);
			offset = output->pause.ts_offset;
		}
		// Each mix counts its own frames: the mixes of one tick share their times.
		chunk.frames = RAW_AUDIO_CHUNK_FRAMES;
		// The frame count stands still during a pause, so the paused time is added back. After
		// 48000 frames at 48000 Hz and 2 s of pauses, the next chunk is stamped audio_start_ts
		// plus 3 s.
		chunk.timestamp = frames_to_ns(output->sample_rate, output->total_audio_frames_per_mix[mix_idx]) +
				  output->audio_start_ts + offset;
		output->total_audio_frames_per_mix[mix_idx] += RAW_AUDIO_CHUNK_FRAMES;
		output->total_audio_frames += RAW_AUDIO_CHUNK_FRAMES;

		if (output->info.raw_audio2)
			output->info.raw_audio2(output->context.data, mix_idx, &chunk);
		else
			output->info.raw_audio(output->context.data, &chunk);
	}
}

// The mixes the raw audio callback takes: every masked mix for raw_audio2 types, else the
// lowest masked one.
size_t mixes_to_connect(const kiv_output_t *output)
{
	// raw_audio2 is told the mix index and can take several mixes, while raw_audio is not and gets
	// one. With bits 1 and 2 masked, the first takes both and the second only mix 1.
	if (output->info.raw_audio2)
		return output->mixer_mask & ((1u << MAX_OUTPUT_MIXES) - 1);
	for (size_t i = 0; i < MAX_OUTPUT_MIXES; i++) {
		if (output->mixer_mask & ((size_t)1 << i))
			return (size_t)1 << i;
	}
	// With no usable bit in the mask, mix 0 is taken.
	return 1;
}

// Aims two frame intervals ahead of now, then steps back onto the grid of frame times that runs
// through last_video_ts. With 20 ms frames, the last at 1000 ms and now at 1013 ms, the target
// 1053 drops by 13 to 1040 ms. Returns 0 when no interval is known, which output_raw_pause treats
// as a refusal.
uint64_t closest_video_boundary(const kiv_output_t *output, uint64_t last_video_ts)
{
	uint64_t interval = kiv_get_frame_interval_ns();
	if (!interval)
		interval = video_output_get_frame_time(output->video);
	if (!interval)
		return 0;
	const uint64_t target = os_gettime_ns() + 2 * interval;
	return target - ((target - last_video_ts) % interval);
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Pause checks */

void pause_reset(struct pause_data *pause)
{
	mutex_guard lock(&pause->mutex);
	pause->last_video_ts = 0;
	pause->ts_start = 0;
	pause->ts_end = 0;
	pause->ts_offset = 0;
}

// Returns true for frames to withhold: those from ts_start up to, but not including, ts_end. A
// ts_start of zero means no pause is set.
bool pause_check_video(struct pause_data *pause, uint64_t timestamp)
{
	mutex_guard lock(&pause->mutex);
	// Stored before any return, so withheld frames also keep the grid for the resume boundary
	// current.
	pause->last_video_ts = timestamp;
	if (!pause->ts_start)
		return false;
	// The test is for equality, so it depends on ts_end lying on the frame grid, as
	// closest_video_boundary computes it.
	if (timestamp == pause->ts_end) {
		pause->ts_start = 0;
		pause->ts_end = 0;
		return false;
	}
	return timestamp >= pause->ts_start;
}

// Trims a block to the part outside the pause, and returns true when nothing of it is to be used.
bool pause_check_audio(struct pause_data *pause, struct audio_data *data, size_t sample_rate, size_t bytes_per_frame)
{
	mutex_guard lock(&pause->mutex);
	if (!pause->ts_start)
		return false;

	const uint64_t end = data->timestamp + frames_to_ns(sample_rate, data->frames);
	bool skip;
	// The block starts at or before the pause. If the pause begins inside it, only the frames
	// before that are kept: 10 ms into a block at 48000 Hz keeps 480. Cutting the tail needs no
	// pointer changes.
	if (pause->ts_start >= data->timestamp) {
		if (pause->ts_start <= end) {
			data->frames = (uint32_t)ns_to_frames(sample_rate, pause->ts_start - data->timestamp);
			skip = data->frames == 0;
		} else {
			skip = false;
		}
	} else if (pause->ts_end >= data->timestamp && pause->ts_end <= end) {
		// The resume point lies in this block, so the frames before it go: 5 ms in at 48000 Hz
		// drops 240 of 1024 and keeps 784.
		const uint64_t cutoff = ns_to_frames(sample_rate, pause->ts_end - data->timestamp);
		advance_planes(data, cutoff, bytes_per_frame);
		data->frames -= (uint32_t)cutoff;
		data->timestamp = pause->ts_start;
		pause->ts_start = 0;
		pause->ts_end = 0;
		skip = data->frames == 0;
	} else {
		// Wholly inside the pause. A pause with no resume requested lands here too, because ts_end
		// is still 0 and below the block's timestamp.
		skip = true;
	}
	data->timestamp -= pause->ts_offset;
	return skip;
}

/* ------------------------------------------------------------------------- */
/* Raw state */

void output_raw_reset(kiv_output_t *output)
{
	// Samples left from an earlier capture must not run into the new one, whose frame size may
	// also differ.
	output_raw_free(output);

	if (output->audio) {
		const struct audio_output_info *info = audio_output_get_info(output->audio);
		uint32_t rate = info->samples_per_sec;
		enum audio_format format = info->format;
		enum kiv_speaker_layout speakers = info->speakers;
		// Sizes must describe the audio the callback receives, which is after conversion. Fields
		// left at zero or unknown in the request fall back to the audio output's own values.
		if (output->audio_conversion_set) {
			if (output->audio_conversion.samples_per_sec)
				rate = output->audio_conversion.samples_per_sec;
			if (output->audio_conversion.format != AUDIO_FORMAT_UNKNOWN)
				format = output->audio_conversion.format;
			if (output->audio_conversion.speakers != SPEAKERS_UNKNOWN)
				speakers = output->audio_conversion.speakers;
		}
		output->sample_rate = rate;
		output->planes = get_audio_planes(format, speakers);
		output->audio_size = get_audio_size(format, speakers, 1);
		output->total_audio_frames = 0;
		memset(output->total_audio_frames_per_mix, 0, sizeof(output->total_audio_frames_per_mix));
	}

	output->audio_start_ts = 0;
	output->video_start_ts = 0;
	pause_reset(&output->pause);
}

// Fails only when video cannot be connected, and then audio is not tried. A mix that does not
// connect is just left out of connected_mixes.
bool output_raw_hook(kiv_output_t *output)
{
	if (has_video(output)) {
		const struct video_conversion_info *conversion = kiv_output_get_video_conversion(output);
		if (!kiv_start_raw_video(output->video, conversion, 1, raw_video_callback, output))
			return false;
		output->raw_video_hooked = true;
	}
	if (has_audio(output)) {
		const struct audio_conversion_info *conversion =
			output->audio_conversion_set ? &output->audio_conversion : nullptr;
		const size_t mixes = mixes_to_connect(output);
		for (size_t i = 0; i < MAX_OUTPUT_MIXES; i++) {
			if ((mixes & ((size_t)1 << i)) &&
			    audio_output_connect(output->audio, i, conversion, raw_audio_callback, output))
				output->connected_mixes |= (size_t)1 << i;
		}
	}
	return true;
}

// Disconnects what output_raw_hook recorded as connected, with the same callback and param. The
// records are cleared, so a second call does nothing.
void output_raw_unhook(kiv_output_t *output)
{
	if (output->raw_video_hooked) {
		kiv_stop_raw_video(output->video, raw_video_callback, output);
		output->raw_video_hooked = false;
	}
	for (size_t i = 0; i < MAX_OUTPUT_MIXES; i++) {
		if (output->connected_mixes & ((size_t)1 << i))
			audio_output_disconnect(output->audio, i, raw_audio_callback, output);
	}
	output->connected_mixes = 0;
}

// Takes no lock, so raw_audio_callback must not be using the buffers meanwhile.
void output_raw_free(kiv_output_t *output)
{
	for (auto &mix : output->audio_buffer) {
		for (struct deque &plane : mix)
			deque_free(&plane);
	}
}

// ts_start alone means paused, or about to be; both marks set mean a resume is pending until a
// frame or block reaches ts_end. Until then both kinds of request are refused.
bool output_raw_pause(kiv_output_t *output, bool pause)
{
	mutex_guard lock(&output->pause.mutex);
	struct pause_data *p = &output->pause;
	if (pause) {
		if (p->ts_start || p->ts_end)
			return false;
		p->ts_start = closest_video_boundary(output, p->last_video_ts);
		return p->ts_start != 0;
	}
	if (!p->ts_start || p->ts_end)
		return false;
	p->ts_end = closest_video_boundary(output, p->last_video_ts);
	if (!p->ts_end)
		return false;
	// Each pause adds its length to the total: from 1040 ms to 3040 ms adds 2000 ms.
	p->ts_offset += p->ts_end - p->ts_start;
	return true;
}

/* ------------------------------------------------------------------------- */
/* Conversion requests and pause */

void kiv_output_set_video_conversion(kiv_output_t *output, const struct video_conversion_info *conversion)
{
	if (!kiv_ptr_valid(output, "kiv_output_set_video_conversion") ||
	    !kiv_ptr_valid(conversion, "kiv_output_set_video_conversion"))
		return;
	if (!output_check_raw_video(output, "kiv_output_set_video_conversion"))
		return;
	output->video_conversion = *conversion;
	output->video_conversion_set = true;
}

const struct video_conversion_info *kiv_output_get_video_conversion(kiv_output_t *output)
{
	if (!output_check_raw_video(output, "kiv_output_get_video_conversion"))
		return nullptr;
	if (output->video_conversion_set) {
		// A zero width or height means the output's own size. It is written into the stored
		// request, so later calls return the size found the first time.
		if (!output->video_conversion.width)
			output->video_conversion.width = kiv_output_get_width(output);
		if (!output->video_conversion.height)
			output->video_conversion.height = kiv_output_get_height(output);
		return &output->video_conversion;
	}
	if (output->scaled_width && output->scaled_height &&
	    (output->scaled_width != video_output_get_width(output->video) ||
	     output->scaled_height != video_output_get_height(output->video))) {
		// Uses the request's storage without setting video_conversion_set, so the scaled size is
		// worked out anew on each call and an explicit request still takes precedence.
		output->video_conversion = {};
		output->video_conversion.format = video_output_get_format(output->video);
		output->video_conversion.width = output->scaled_width;
		output->video_conversion.height = output->scaled_height;
		return &output->video_conversion;
	}
	return nullptr;
}

void kiv_output_set_audio_conversion(kiv_output_t *output, const struct audio_conversion_info *conversion)
{
	if (!kiv_ptr_valid(output, "kiv_output_set_audio_conversion") ||
	    !kiv_ptr_valid(conversion, "kiv_output_set_audio_conversion"))
		return;
	if (!output_check_raw_audio(output, "kiv_output_set_audio_conversion"))
		return;
	output->audio_conversion = *conversion;
	output->audio_conversion_set = true;
}

bool kiv_output_pause(kiv_output_t *output, bool pause)
{
	if (!kiv_ptr_valid(output, "kiv_output_pause"))
		return false;
	if (!(output->info.flags & KIV_OUTPUT_CAN_PAUSE) || !output->active)
		return false;
	// Asking for the state it is already in succeeds without a signal.
	if (output->paused == pause)
		return true;
	// Encoded outputs pause through their encoders, which come with the encoder objects.
	if ((output->info.flags & KIV_OUTPUT_ENCODED) || !output_raw_pause(output, pause))
		return false;

	// Set once the request is accepted, although the boundary itself still lies up to two frame
	// intervals ahead.
	output->paused = pause;
	uint8_t stack[128];
	calldata_t params;
	calldata_init_fixed(&params, stack, sizeof(stack));
	calldata_set_ptr(&params, "output", output);
	signal_handler_signal(output->context.signals, pause ? "pause" : "unpause", &params);
	blog(LOG_INFO, "output %s %spaused", output->context.name, pause ? "" : "un");
	return true;
}

// A pause counts here from the moment its resume is accepted; one still open is not included.
uint64_t kiv_output_get_pause_offset(kiv_output_t *output)
{
	if (!kiv_ptr_valid(output, "kiv_output_get_pause_offset"))
		return 0;
	mutex_guard lock(&output->pause.mutex);
	return output->pause.ts_offset;
}
