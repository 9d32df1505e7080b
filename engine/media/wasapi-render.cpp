// WASAPI shared-mode playback of engine audio, shared by the virtual-microphone renderer
// and audio monitoring.

#include <initguid.h>
#include <windows.h>
#include <mmdeviceapi.h>
#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmreg.h>

#include "media/wasapi-render.h"

#include <math.h>
#include <string>
#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-text.h"
#include "foundation/os-time.h"
#include "foundation/com-ptr.h"

namespace {

// KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, spelled out so that no media-kernel header is needed.
constexpr GUID subtype_ieee_float = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// One second of endpoint buffer, in the 100 ns units of IAudioClient::Initialize.
constexpr REFERENCE_TIME buffer_duration = 10000000;

// When blocks stop for longer than this, wasapi_render_sync throws the queued audio away instead
// of playing it after the gap.
constexpr uint64_t stale_queue_ns = 1000000000ULL;
// Audio and video times further apart than this, either way, are taken as unrelated, and the audio
// plays without waiting for video.
constexpr int64_t unsynced_distance_ns = 5000000000LL;
// Blocks that arrive while the video timestamp equals ref_video_ts add up their duration; past
// this total the queue no longer waits for the video.
constexpr uint64_t video_stall_limit_ns = 100000000ULL;
// Audio more than 75 ms ahead of the video is held back, and audio more than 75 ms behind it is
// skipped while newer audio waits. In between it plays as it is.
constexpr int64_t early_bound_ns = 75000000LL;
constexpr int64_t late_bound_ns = -75000000LL;

// Alignment pads this struct to 16 bytes, so its fields are pushed and popped one at a time and
// sync_header_size is added up from the fields. Using sizeof on the struct would misplace every
// read from the queue.
struct sync_entry_header {
	uint64_t timestamp;
	uint32_t frames;
};
// Entries are packed back to back: 12 header bytes, then the samples.
constexpr size_t sync_header_size = sizeof(uint64_t) + sizeof(uint32_t);

// The product is formed in 128 bits so that a large frame count cannot overflow before the
// division. 480 frames at 48000 Hz give 10,000,000 ns; a rate of 0 gives 0.
uint64_t frames_to_ns(uint64_t frames, uint32_t rate)
{
	return rate ? (uint64_t)((unsigned __int128)frames * 1000000000u / rate) : 0;
}

// Frees the format that GetMixFormat allocates on every return path of wasapi_render_open_client.
// CoTaskMemFree accepts null, so a failed call needs no special case.
struct co_mem_format {
	WAVEFORMATEX *format = nullptr;
	~co_mem_format() { CoTaskMemFree(format); }
};

// Returns false in every case, so the opening functions can record the step and leave in one
// statement. A null record is allowed.
bool fail(struct wasapi_render_failure *failure, enum wasapi_render_step step, HRESULT hr)
{
	if (failure) {
		failure->step = step;
		failure->hr = hr;
	}
	return false;
}

HRESULT get_endpoint(IMMDeviceEnumerator *enumerator, const char *endpoint_id, IMMDevice **device)
{
	if (strcmp(endpoint_id, "default") == 0)
		return enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device);

	wchar_t id[512];
	// An id that does not convert, for instance one too long for the buffer, is reported as a bad
	// argument and never reaches the enumerator.
	if (!os_utf8_to_wcs(endpoint_id, 0, id, sizeof(id) / sizeof(id[0])))
		return E_INVALIDARG;
	return enumerator->GetDevice(id, device);
}

// The default console render endpoint's id, or the empty string when it cannot be read.
std::string default_render_id(void)
{
	com_ptr<IMMDeviceEnumerator> enumerator;
	if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
				    (void **)enumerator.put())))
		return std::string();
	com_ptr<IMMDevice> device;
	if (FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.put())))
		return std::string();
	// GetId allocates the string with the COM task allocator, so it is freed here as soon as the
	// UTF-8 copy exists.
	LPWSTR wide = nullptr;
	if (FAILED(device->GetId(&wide)) || !wide)
		return std::string();
	char id[512];
	const size_t len = os_wcs_to_utf8(wide, 0, id, sizeof(id));
	CoTaskMemFree(wide);
	// The buffer is uninitialised until the conversion writes to it, so strlen runs only after a
	// non-zero length.
	return std::string(id, len ? strlen(id) : 0);
}

std::string resolve_id(const char *id)
{
	return strcmp(id, "default") == 0 ? default_render_id() : std::string(id);
}

} // namespace

// Only masks listed here select a layout by speaker position. Any other, including the 0 passed
// for a format without a mask, uses the channel count itself as the layout value.
enum kiv_speaker_layout speaker_layout_from_mask(uint32_t mask, uint32_t channels)
{
	switch (mask) {
	case 0x0B:
		return SPEAKERS_2POINT1;
	case 0x107:
		return SPEAKERS_4POINT0;
	case 0x10F:
		return SPEAKERS_4POINT1;
	case 0x3F:
		return SPEAKERS_5POINT1;
	case 0xFF:
		return SPEAKERS_7POINT1;
	default:
		return (enum kiv_speaker_layout)channels;
	}
}

bool wasapi_format_is_float32(const WAVEFORMATEX *format)
{
	if (!format || format->wBitsPerSample != 32)
		return false;
	if (format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT)
		return true;
	// An extensible format carries 22 bytes after the plain WAVEFORMATEX. Checking cbSize first
	// keeps the cast below from reading fields that were never allocated.
	if (format->wFormatTag != WAVE_FORMAT_EXTENSIBLE || format->cbSize < 22)
		return false;
	const WAVEFORMATEXTENSIBLE *ext = (const WAVEFORMATEXTENSIBLE *)format;
	// The container is already known to be 32 bits wide; a valid-bits value of 0 is accepted as
	// leaving it unstated.
	return IsEqualGUID(ext->SubFormat, subtype_ieee_float) &&
	       (ext->Samples.wValidBitsPerSample == 32 || ext->Samples.wValidBitsPerSample == 0);
}

bool wasapi_render_open(struct wasapi_render *render, const char *endpoint_id,
			const struct wasapi_render_source_format *source_format, struct wasapi_render_failure *failure)
{
	if (failure)
		*failure = {};
	if (!render || !endpoint_id || !source_format || !source_format->samples_per_sec ||
	    !get_audio_channels(source_format->speakers))
		return fail(failure, WASAPI_RENDER_STEP_NONE, E_INVALIDARG);

	com_ptr<IMMDeviceEnumerator> enumerator;
	HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
				      (void **)enumerator.put());
	if (FAILED(hr))
		return fail(failure, WASAPI_RENDER_STEP_ENUMERATOR, hr);

	{
		com_ptr<IMMDevice> device;
		hr = get_endpoint(enumerator.get(), endpoint_id, device.put());
		if (FAILED(hr))
			return fail(failure, WASAPI_RENDER_STEP_GET_DEVICE, hr);
		// The client holds its own reference, so the device can be released at the end of this
		// block. On failure the pointer is cleared, so that wasapi_render_release has nothing to
		// stop or release.
		hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, (void **)&render->client);
		if (FAILED(hr)) {
			render->client = nullptr;
			return fail(failure, WASAPI_RENDER_STEP_ACTIVATE, hr);
		}
	}
	return wasapi_render_open_client(render, source_format, failure);
}

bool wasapi_render_open_client(struct wasapi_render *render, const struct wasapi_render_source_format *source_format,
			       struct wasapi_render_failure *failure)
{
	if (failure)
		*failure = {};
	if (!render || !render->client || !source_format || !source_format->samples_per_sec ||
	    !get_audio_channels(source_format->speakers))
		return fail(failure, WASAPI_RENDER_STEP_NONE, E_INVALIDARG);

	co_mem_format mix;
	HRESULT hr = render->client->GetMixFormat(&mix.format);
	if (FAILED(hr))
		return fail(failure, WASAPI_RENDER_STEP_MIX_FORMAT, hr);

	// Every sample written below is a float; an integer mix format would turn them into noise.
	if (!wasapi_format_is_float32(mix.format)) {
		if (failure) {
			failure->format_tag = mix.format->wFormatTag;
			failure->bits_per_sample = mix.format->wBitsPerSample;
		}
		return fail(failure, WASAPI_RENDER_STEP_FLOAT_FORMAT, AUDCLNT_E_UNSUPPORTED_FORMAT);
	}

	// This has to come before GetBufferSize, GetService and Start, which fail on an uninitialised
	// client. With no event flag set, the endpoint does not signal for data: the caller's blocks
	// set the pace of writing.
	hr = render->client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, buffer_duration, 0, mix.format, nullptr);
	if (FAILED(hr))
		return fail(failure, WASAPI_RENDER_STEP_INITIALIZE, hr);

	render->device_rate = mix.format->nSamplesPerSec;
	render->device_channels = mix.format->nChannels;
	// Only the extensible form has a channel mask. Reading one from a plain WAVEFORMATEX would go
	// past its end, so 0 is used and the layout follows from the channel count.
	const uint32_t mask = mix.format->wFormatTag == WAVE_FORMAT_EXTENSIBLE
				      ? (uint32_t)((const WAVEFORMATEXTENSIBLE *)mix.format)->dwChannelMask
				      : 0;

	const struct audio_resample_format from = {source_format->samples_per_sec, AUDIO_FORMAT_FLOAT_PLANAR,
						   source_format->speakers};
	const struct audio_resample_format to = {render->device_rate, AUDIO_FORMAT_FLOAT,
						 speaker_layout_from_mask(mask, render->device_channels)};
	render->source_channels = get_audio_channels(source_format->speakers);
	render->resampler = source_format->adjustable ? audio_resampler_create_adjustable(&to, &from)
						      : audio_resampler_create(&to, &from);
	// The new resampler has had no compensation set, so the record must say 0 for
	// wasapi_render_write to notice the first correction that differs.
	render->applied_correction = 0.0;
	if (!render->resampler)
		return fail(failure, WASAPI_RENDER_STEP_RESAMPLER, E_FAIL);

	UINT32 buffer_frames = 0;
	hr = render->client->GetBufferSize(&buffer_frames);
	if (FAILED(hr))
		return fail(failure, WASAPI_RENDER_STEP_BUFFER_SIZE, hr);

	// The period the endpoint takes audio in; 10 ms, the shared-mode default, when unknown.
	REFERENCE_TIME default_period = 0;
	REFERENCE_TIME minimum_period = 0;
	if (FAILED(render->client->GetDevicePeriod(&default_period, &minimum_period)) || default_period <= 0)
		default_period = 100000;
	// Periods are in 100 ns units: 100000 * 48000 / 10000000 = 480 frames for 10 ms at 48000 Hz.
	render->period_frames = (uint32_t)((uint64_t)default_period * render->device_rate / 10000000);

	hr = render->client->GetService(IID_IAudioRenderClient, (void **)&render->render_client);
	if (FAILED(hr)) {
		render->render_client = nullptr;
		return fail(failure, WASAPI_RENDER_STEP_RENDER_CLIENT, hr);
	}

	// Cleared at each opening, so a reopened endpoint gets its lead of silence again and its first
	// block does not count as dry.
	render->wrote_first_block = false;
	hr = render->client->Start();
	if (FAILED(hr))
		return fail(failure, WASAPI_RENDER_STEP_START, hr);
	return true;
}

// Also cleans up after an opening that failed halfway, since each endpoint object is tested first.
// Playback stops before anything is released, and the cleared pointers keep a second call from
// releasing an object twice.
void wasapi_render_release(struct wasapi_render *render)
{
	if (!render)
		return;
	if (render->client)
		render->client->Stop();
	if (render->render_client) {
		render->render_client->Release();
		render->render_client = nullptr;
	}
	if (render->client) {
		render->client->Release();
		render->client = nullptr;
	}
	audio_resampler_destroy(render->resampler);
	render->resampler = nullptr;
	deque_free(&render->sync_queue);
	render->sync_frames = 0;
	da_free(render->sync_block);
}

// Each call adds one block at the back and returns at most one from the front, not necessarily the
// same one. The result points into sync_block, so it holds only until the next call or the
// release.
const float *wasapi_render_sync(struct wasapi_render *render, const float *samples, uint32_t frames, uint64_t ts,
				uint32_t padding, uint64_t video_ts, int64_t sync_offset, uint64_t now,
				uint32_t *out_frames)
{
	const size_t frame_bytes = (size_t)render->device_channels * sizeof(float);

	if (now - render->last_block_ns > stale_queue_ns) {
		deque_free(&render->sync_queue);
		render->sync_frames = 0;
	}
	render->last_block_ns = now;

	// Converting a negative offset to unsigned wraps, and the wrapping addition then moves the
	// timestamp back by the right amount.
	const sync_entry_header header = {ts + (uint64_t)sync_offset, frames};
	deque_push_back(&render->sync_queue, &header.timestamp, sizeof(header.timestamp));
	deque_push_back(&render->sync_queue, &header.frames, sizeof(header.frames));
	if (frames)
		deque_push_back(&render->sync_queue, samples, frames * frame_bytes);
	render->sync_frames += frames;

	if (!render->ref_video_ts)
		render->ref_video_ts = video_ts;
	else if (render->ref_video_ts == video_ts)
		render->video_stall_ns += frames_to_ns(frames, render->device_rate);
	else
		render->video_stall_ns = 0;

	const uint64_t padding_ns = frames_to_ns(padding, render->device_rate);
	for (;;) {
		if (render->sync_queue.size < sync_header_size)
			return nullptr;

		uint64_t entry_ts = 0;
		deque_peek_front(&render->sync_queue, &entry_ts, sizeof(entry_ts));
		// The endpoint still has padding frames to play, so what is heard now lies that far before
		// this entry. With the entry at 1000 ms, 20 ms of padding and video at 880 ms, the
		// difference is 100 ms and the entry is held.
		const int64_t front = (int64_t)(entry_ts - padding_ns);
		const int64_t diff = front - (int64_t)video_ts;
		const bool unsynced = video_ts == 0 || diff > unsynced_distance_ns || diff < -unsynced_distance_ns ||
				      render->video_stall_ns > video_stall_limit_ns;

		// The timestamp was only peeked at, so a held entry stays whole at the front and is judged
		// again on the next call.
		if (!unsynced && diff > early_bound_ns)
			return nullptr;

		uint32_t entry_frames = 0;
		deque_pop_front(&render->sync_queue, &entry_ts, sizeof(entry_ts));
		deque_pop_front(&render->sync_queue, &entry_frames, sizeof(entry_frames));
		render->sync_frames -= entry_frames;
		const size_t bytes = entry_frames * frame_bytes;
		// The samples are copied out so that they lie in one piece and outlive their place in the
		// queue.
		da_resize(render->sync_block, bytes);
		if (bytes)
			deque_pop_front(&render->sync_queue, render->sync_block.array, bytes);

		// A late entry is dropped only when another follows it; the last one is played even if
		// late, so catching up never empties the queue without output. An entry 120 ms behind with
		// two more queued is skipped and the next one judged.
		if (!unsynced && diff < late_bound_ns && render->sync_queue.size)
			continue;

		*out_frames = entry_frames;
		return (const float *)render->sync_block.array;
	}
}

float wasapi_render_copy_scaled(float *dst, const float *src, size_t count, float volume, bool measure)
{
	// Close to unity the gain is exactly 1, so the samples pass through unchanged.
	const bool scale = fabsf(volume - 1.0f) > 0.0001f;
	const float gain = scale ? volume : 1.0f;
	// Four lanes in one pass, so the loop vectorises on the real-time capture threads.
	float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
	size_t i = 0;
	for (; i + 4 <= count; i += 4) {
		for (size_t k = 0; k < 4; k++) {
			const float v = src[i + k] * gain;
			dst[i + k] = v;
			const float a = fabsf(v);
			lanes[k] = a > lanes[k] ? a : lanes[k];
		}
	}
	// Takes the up to three samples left over: with a count of 10, samples 0 to 7 go through the
	// lanes and 8 and 9 are folded into lane 0.
	for (; i < count; i++) {
		const float v = src[i] * gain;
		dst[i] = v;
		const float a = fabsf(v);
		lanes[0] = a > lanes[0] ? a : lanes[0];
	}
	if (!measure)
		return 0.0f;
	float peak = lanes[0];
	for (size_t k = 1; k < 4; k++)
		peak = lanes[k] > peak ? lanes[k] : peak;
	return peak;
}

// The order is convert, sync, check the bound, write the lead, then write the block. An early
// return leaves the endpoint buffer without this block, though the resampler and the sync queue
// may already have taken it in.
enum wasapi_render_result wasapi_render_write(struct wasapi_render *render, const struct audio_data *block,
					      const struct wasapi_render_block_info *info, uint32_t *frames_written,
					      float *peak, struct wasapi_render_failure *failure)
{
	*frames_written = 0;
	*peak = 0.0f;
	if (failure)
		*failure = {};
	if (!render->client || !render->render_client || !render->resampler || !wasapi_render_block_fits(render, block))
		return WASAPI_RENDER_DROPPED;

	// The correction is recorded only when the resampler accepts it, so a refused one is tried
	// again with the next block.
	if (info->correction != render->applied_correction &&
	    audio_resampler_set_compensation(render->resampler, info->correction))
		render->applied_correction = info->correction;

	uint8_t *converted[MAX_AV_PLANES] = {};
	uint32_t frames = 0;
	uint64_t delay_ns = 0;
	if (!audio_resampler_resample(render->resampler, converted, &frames, &delay_ns,
				      (const uint8_t *const *)block->data, block->frames) ||
	    !converted[0])
		return WASAPI_RENDER_DROPPED;

	// Read before the sync step, which needs it to work out what is being heard, and used again
	// for the bound and the dry check.
	UINT32 padding = 0;
	HRESULT hr = render->client->GetCurrentPadding(&padding);
	if (FAILED(hr)) {
		fail(failure, WASAPI_RENDER_STEP_PADDING, hr);
		return WASAPI_RENDER_FAILED;
	}

	const float *samples = (const float *)converted[0];
	if (info->use_sync) {
		// The converted samples begin with audio the resampler was still holding, so their time is
		// earlier than the block's by that delay. The clamp at 0 keeps the unsigned subtraction
		// from wrapping.
		const uint64_t ts = block->timestamp > delay_ns ? block->timestamp - delay_ns : 0;
		// From here on samples and frames describe the entry taken from the queue, which may be an
		// older block of another length.
		samples = wasapi_render_sync(render, samples, frames, ts, padding, info->video_ts, info->sync_offset,
					     os_gettime_ns(), &frames);
		if (!samples)
			return WASAPI_RENDER_DROPPED;
	}
	if (!frames)
		return WASAPI_RENDER_DROPPED;

	// The endpoint plays what is queued in order, so audio queued beyond the bound (after a
	// burst of blocks or a stall of the endpoint) would delay everything after it for the
	// rest of the stream. The block that would pass the bound is dropped whole, and the
	// audio already queued plays on without a gap. A block into an empty queue is always
	// written, however large.
	render->last_padding = padding;
	render->last_lead = 0;
	// The delay is turned from ns into device frames: 5 ms at 48000 Hz adds 240 to the frames in
	// the sync queue.
	render->last_held = (uint32_t)(render->sync_frames + delay_ns * render->device_rate / 1000000000u);
	render->queue_bound = info->queue_margin_ms ? wasapi_render_queue_bound(render, info->queue_margin_ms) : 0;
	// With a period of 480 frames and a 30 ms margin at 48000 Hz the bound is 1920. A padding of
	// 1500 and a block of 480 make 1980, so that block is not written.
	if (render->queue_bound && padding && (uint64_t)padding + frames > render->queue_bound) {
		*frames_written = frames;
		return WASAPI_RENDER_OVER_BOUND;
	}

	if (!render->wrote_first_block && (info->lead_ms || info->lead_frames)) {
		const uint32_t lead = info->lead_frames ? info->lead_frames
							: (uint32_t)((uint64_t)info->lead_ms * render->device_rate / 1000);
		BYTE *silence = nullptr;
		hr = render->render_client->GetBuffer(lead, &silence);
		if (FAILED(hr)) {
			fail(failure, WASAPI_RENDER_STEP_GET_BUFFER, hr);
			return WASAPI_RENDER_FAILED;
		}
		// The silent flag makes the endpoint ignore the buffer's contents, so the lead need not be
		// zeroed. It is released before the block's own buffer is requested, which puts it ahead
		// in the queue.
		hr = render->render_client->ReleaseBuffer(lead, AUDCLNT_BUFFERFLAGS_SILENT);
		if (FAILED(hr)) {
			fail(failure, WASAPI_RENDER_STEP_RELEASE_BUFFER, hr);
			return WASAPI_RENDER_FAILED;
		}
		render->last_padding = padding + lead;
		render->last_lead = lead;
	}
	// An empty queue is normal before the first block, so only later blocks can count as having
	// found the endpoint dry.
	render->last_write_dry = render->wrote_first_block && !padding;

	BYTE *buffer = nullptr;
	hr = render->render_client->GetBuffer(frames, &buffer);
	if (FAILED(hr)) {
		fail(failure, WASAPI_RENDER_STEP_GET_BUFFER, hr);
		return WASAPI_RENDER_FAILED;
	}

	// A muted block leaves the buffer untouched and the peak at 0; the silent flag below covers
	// the contents. It still takes up its full length, so timing does not shift when muting
	// changes.
	if (!info->muted)
		*peak = wasapi_render_copy_scaled((float *)buffer, samples, (size_t)frames * render->device_channels,
						  info->volume, info->measure_peak);

	hr = render->render_client->ReleaseBuffer(frames, info->muted ? AUDCLNT_BUFFERFLAGS_SILENT : 0);
	// The copy above may already have set the peak, and it is taken back because the block was not
	// handed over.
	if (FAILED(hr)) {
		*peak = 0.0f;
		fail(failure, WASAPI_RENDER_STEP_RELEASE_BUFFER, hr);
		return WASAPI_RENDER_FAILED;
	}
	render->wrote_first_block = true;
	*frames_written = frames;
	return WASAPI_RENDER_WRITTEN;
}

bool wasapi_render_block_fits(const struct wasapi_render *render, const struct audio_data *block)
{
	// The source side is planar, with one plane per channel, so each channel the resampler was set
	// up for needs a pointer.
	for (uint32_t i = 0; i < render->source_channels && i < MAX_AV_PLANES; i++)
		if (!block->data[i])
			return false;
	return true;
}

uint32_t wasapi_render_queue_bound(const struct wasapi_render *render, uint32_t margin_ms)
{
	return render->period_frames + (uint32_t)((uint64_t)margin_ms * render->device_rate / 1000);
}

bool audio_device_ids_equal(const char *id1, const char *id2)
{
	if (!id1 || !id2)
		return false;
	// Both ids are resolved first, so "default" matches the explicit id of the endpoint that is
	// the default at this moment. The answer can change when the user picks another default
	// device.
	return resolve_id(id1) == resolve_id(id2);
}
