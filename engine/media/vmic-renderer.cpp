// The virtual-microphone renderer: one source's virtual-microphone audio played on the
// bus's endpoint, surviving endpoint failures by reopening on a later block.

#include "media/vmic-internal.h"

#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "objects/kiv-internal.h"
#include "objects/kiv-source-internal.h"

namespace {

// One failure line per renderer in this time at most: a vanished endpoint fails every block.
constexpr uint64_t failure_log_interval_ns = 5000000000ULL;

const char *step_name(enum wasapi_render_step step)
{
	switch (step) {
	case WASAPI_RENDER_STEP_ENUMERATOR:
		return "CoCreateInstance(MMDeviceEnumerator)";
	case WASAPI_RENDER_STEP_GET_DEVICE:
		return "GetDevice";
	case WASAPI_RENDER_STEP_ACTIVATE:
		return "Activate(IAudioClient)";
	case WASAPI_RENDER_STEP_MIX_FORMAT:
		return "GetMixFormat";
	case WASAPI_RENDER_STEP_FLOAT_FORMAT:
		return "GetMixFormat(32-bit float)";
	case WASAPI_RENDER_STEP_INITIALIZE:
		return "Initialize(shared)";
	case WASAPI_RENDER_STEP_RESAMPLER:
		return "audio_resampler_create";
	case WASAPI_RENDER_STEP_BUFFER_SIZE:
		return "GetBufferSize";
	case WASAPI_RENDER_STEP_RENDER_CLIENT:
		return "GetService(IAudioRenderClient)";
	case WASAPI_RENDER_STEP_START:
		return "Start";
	case WASAPI_RENDER_STEP_PADDING:
		return "GetCurrentPadding";
	case WASAPI_RENDER_STEP_GET_BUFFER:
		return "GetBuffer";
	case WASAPI_RENDER_STEP_RELEASE_BUFFER:
		return "ReleaseBuffer";
	default:
		return "";
	}
}

const char *source_name(const kiv_source_t *source)
{
	const char *name = kiv_source_get_name(source);
	return name ? name : "";
}

void log_failure(struct kiv_vorn_vmic_renderer *r, const struct wasapi_render_failure *failure)
{
	if (failure->step == WASAPI_RENDER_STEP_NONE)
		return;
	const uint64_t now = os_gettime_ns();
	if (r->last_error_log_ns && now - r->last_error_log_ns < failure_log_interval_ns)
		return;
	r->failures++;
	r->last_error_log_ns = now;
	if (failure->step == WASAPI_RENDER_STEP_FLOAT_FORMAT)
		blog(LOG_WARNING,
		     "[vorn-vmic: '%s'] endpoint mix format is not 32-bit float (format tag 0x%04X, %u bits) - "
		     "endpoint not supported",
		     source_name(r->source), (unsigned)failure->format_tag, (unsigned)failure->bits_per_sample);
	blog(LOG_WARNING, "[vorn-vmic: '%s'] %s: HRESULT %08lX (attempt %d, will keep retrying)", source_name(r->source),
	     step_name(failure->step), (unsigned long)failure->hr, r->failures);
}

void note_success(struct kiv_vorn_vmic_renderer *r)
{
	if (r->failures) {
		blog(LOG_INFO, "[vorn-vmic: '%s'] device recovered after %d failed attempt(s)", source_name(r->source),
		     r->failures);
		r->failures = 0;
	}
	r->last_error_log_ns = 0;
}

bool engine_format(struct wasapi_render_source_format *format)
{
	const audio_t *audio = kiv ? kiv->audio.audio : nullptr;
	const struct audio_output_info *info = audio ? audio_output_get_info(audio) : nullptr;
	if (!info)
		return false;
	format->samples_per_sec = info->samples_per_sec;
	format->speakers = info->speakers;
	return true;
}

// The queue's control starts over on every opening (a new endpoint buffer, maybe another
// rate); its counters run on across reopenings.
bool open_device(struct kiv_vorn_vmic_renderer *r)
{
	struct wasapi_render_source_format format = {};
	if (!engine_format(&format))
		return false;
	format.adjustable = true;
	struct wasapi_render_failure failure = {};
	if (!wasapi_render_open(&r->device, r->endpoint_id, &format, &failure)) {
		log_failure(r, &failure);
		return false;
	}
	r->drift.config = vmic_drift_default_config(r->device.device_rate, r->device.period_frames);
	vmic_drift_restart(&r->drift);
	return true;
}

// A loopback source recording the bus's own endpoint would feed the bus back into itself.
bool captures_endpoint(kiv_source_t *source, const char *endpoint_id)
{
	if (!(kiv_source_get_output_flags(source) & KIV_SOURCE_DO_NOT_SELF_MONITOR))
		return false;
	kiv_data_t *settings = kiv_source_get_settings(source);
	const bool same = audio_device_ids_equal(kiv_data_get_string(settings, "device_id"), endpoint_id);
	kiv_data_release(settings);
	return same;
}

// Fills a zeroed record for source on the bus's current endpoint; on failure the caller
// releases what it holds.
bool renderer_init(struct kiv_vorn_vmic_renderer *r, kiv_source_t *source)
{
	r->source = source;
	const char *bus_id = kiv_vorn_vmic_device_id();
	if (!bus_id) {
		blog(LOG_WARNING, "[vorn-vmic] no device set, refusing to start");
		return false;
	}
	if (captures_endpoint(source, bus_id)) {
		blog(LOG_WARNING, "[vorn-vmic: '%s'] source captures the virtual-mic endpoint - skipped (feedback loop)",
		     source_name(source));
		return false;
	}
	InitializeSRWLock(&r->lock);
	r->endpoint_id = bstrdup(bus_id);
	return open_device(r);
}

void log_queue_control(struct kiv_vorn_vmic_renderer *r)
{
	const struct vmic_drift &d = r->drift;
	blog(LOG_INFO,
	     "[vorn-vmic: '%s'] following the endpoint's clock: on-time low level held at %.1f ms "
	     "(a start queues %.1f ms), resampling corrected by at most %.2f %%, blocks dropped only past %.1f ms "
	     "(period %.1f ms)",
	     source_name(r->source), vmic_drift_ms(&d, d.config.target_frames), vmic_drift_ms(&d, d.config.start_frames),
	     d.config.max_correction * 100.0, vmic_drift_ms(&d, d.config.ceiling_frames),
	     vmic_drift_ms(&d, r->device.period_frames));
}

void log_queue_figures(struct kiv_vorn_vmic_renderer *r)
{
	const struct vmic_drift &d = r->drift;
	blog(LOG_INFO,
	     "[vorn-vmic: '%s'] endpoint queue: at most %.1f ms after a write (bound %.1f ms), %llu block(s) "
	     "of %.1f ms dropped in %llu occurrence(s), ran dry %llu time(s) (%.1f ms of silence), endpoint behind "
	     "the clock %llu time(s) (%.1f ms), correction at the end %+.3f %%, %.1f ms not queued before the endpoint "
	     "started, opened anew %llu time(s) for a start that lagged the clock",
	     source_name(r->source), vmic_drift_ms(&d, r->max_queued_frames), vmic_drift_ms(&d, d.config.ceiling_frames),
	     (unsigned long long)d.dropped_blocks, vmic_drift_ms(&d, d.dropped_frames),
	     (unsigned long long)d.drop_occurrences, (unsigned long long)d.dry_count, vmic_drift_ms(&d, d.dry_frames),
	     (unsigned long long)d.stall_count, vmic_drift_ms(&d, d.stall_frames), d.correction * 100.0,
	     vmic_drift_ms(&d, d.start_skipped_frames), (unsigned long long)d.start_reopens);
}

void log_drop_step(struct kiv_vorn_vmic_renderer *r, const struct vmic_drift_step &step, uint32_t frames)
{
	const struct vmic_drift &d = r->drift;
	if (step.began_running)
		blog(LOG_INFO,
		     "[vorn-vmic: '%s'] the endpoint took its first audio %.1f ms after the first block (%.1f ms not "
		     "queued before it started, in all)",
		     source_name(r->source), (double)(d.last_ns - d.start_ns) / 1e6, vmic_drift_ms(&d, d.start_skipped_frames));
	if (step.drop_began)
		blog(LOG_WARNING,
		     "[vorn-vmic: '%s'] %.1f ms queued ahead of the endpoint, past its ceiling of %.1f ms: the endpoint "
		     "stopped taking audio - dropping blocks until it takes audio again (occurrence %llu)",
		     source_name(r->source), vmic_drift_ms(&d, (uint64_t)r->device.last_padding + frames),
		     vmic_drift_ms(&d, d.config.ceiling_frames), (unsigned long long)d.drop_occurrences);
	if (step.start_lagged)
		blog(LOG_WARNING,
		     "[vorn-vmic: '%s'] the endpoint took audio %.1f ms more slowly than the clock since it started - "
		     "opening it anew (%llu)",
		     source_name(r->source), vmic_drift_ms(&d, step.lag_frames), (unsigned long long)d.start_reopens);
	if (step.drop_ended)
		blog(LOG_WARNING, "[vorn-vmic: '%s'] the endpoint takes audio again: %.1f ms dropped (occurrence %llu)",
		     source_name(r->source), vmic_drift_ms(&d, step.ended_frames), (unsigned long long)d.drop_occurrences);
}

int64_t us_of(const struct vmic_drift &d, uint64_t frames)
{
	return (int64_t)(vmic_drift_ms(&d, frames) * 1000.0);
}

// Copies the figures for readers on other threads (the status line), without a lock.
void publish(struct kiv_vorn_vmic_renderer *r)
{
	const struct vmic_drift &d = r->drift;
	r->shown_level_us.store(us_of(d, d.level), std::memory_order_relaxed);
	r->shown_correction_ppm.store((int64_t)(d.correction * 1e6), std::memory_order_relaxed);
	r->shown_dropped_blocks.store(d.dropped_blocks, std::memory_order_relaxed);
	r->shown_dropped_us.store((uint64_t)us_of(d, d.dropped_frames), std::memory_order_relaxed);
	r->shown_dry_count.store(d.dry_count, std::memory_order_relaxed);
	r->shown_dry_us.store((uint64_t)us_of(d, d.dry_frames), std::memory_order_relaxed);
	r->shown_stall_count.store(d.stall_count, std::memory_order_relaxed);
	r->shown_stall_us.store((uint64_t)us_of(d, d.stall_frames), std::memory_order_relaxed);
	r->shown_rendering.store(true, std::memory_order_relaxed);
}

void release_record(struct kiv_vorn_vmic_renderer *r)
{
	wasapi_render_release(&r->device);
	bfree(r->endpoint_id);
	r->endpoint_id = nullptr;
}

} // namespace

struct kiv_vorn_vmic_renderer *kiv_vorn_vmic_renderer_create(kiv_source_t *source)
{
	struct kiv_vorn_vmic_renderer fresh = {};
	if (!renderer_init(&fresh, source)) {
		release_record(&fresh);
		return nullptr;
	}

	struct kiv_vorn_vmic_renderer *r = (struct kiv_vorn_vmic_renderer *)bmemdup(&fresh, sizeof(fresh));
	r->has_video = (kiv_source_get_output_flags(source) & KIV_SOURCE_VIDEO) != 0;
	kiv_source_add_monitor_audio_capture_callback(source, kiv_vorn_vmic_feed, r);
	blog(LOG_INFO, "[vorn-vmic: '%s'] renderer created (device '%s')", source_name(source),
	     kiv_vorn_vmic_device_name() ? kiv_vorn_vmic_device_name() : "");
	log_queue_control(r);
	return r;
}

void kiv_vorn_vmic_renderer_destroy(struct kiv_vorn_vmic_renderer *r)
{
	if (!r)
		return;
	// Waits for a feed in progress on the source, so none runs on the freed record.
	kiv_source_remove_monitor_audio_capture_callback(r->source, kiv_vorn_vmic_feed, r);
	if (r->first_block_logged)
		log_queue_figures(r);
	release_record(r);
	bfree(r);
}

void kiv_vorn_vmic_renderer_rebuild(struct kiv_vorn_vmic_renderer *r)
{
	if (!r)
		return;
	AcquireSRWLockExclusive(&r->lock);
	struct kiv_vorn_vmic_renderer fresh = {};
	if (renderer_init(&fresh, r->source)) {
		release_record(r);
		r->endpoint_id = fresh.endpoint_id;
		r->device = fresh.device;
		r->paused = false;
		r->first_block_logged = false;
		r->failures = 0;
		r->last_error_log_ns = 0;
		r->drift.config = fresh.drift.config;
		vmic_drift_restart(&r->drift);
	} else {
		release_record(&fresh);
	}
	ReleaseSRWLockExclusive(&r->lock);
}

void kiv_vorn_vmic_renderer_read_stats(const struct kiv_vorn_vmic_renderer *r, struct kiv_vorn_vmic_stats *stats)
{
	stats->rendering = r->shown_rendering.load(std::memory_order_relaxed);
	stats->queue_ms = r->shown_level_us.load(std::memory_order_relaxed) / 1000.0;
	stats->correction_ppm = (double)r->shown_correction_ppm.load(std::memory_order_relaxed);
	stats->dropped_blocks = r->shown_dropped_blocks.load(std::memory_order_relaxed);
	stats->dropped_ms = r->shown_dropped_us.load(std::memory_order_relaxed) / 1000.0;
	stats->dry_count = r->shown_dry_count.load(std::memory_order_relaxed);
	stats->dry_ms = r->shown_dry_us.load(std::memory_order_relaxed) / 1000.0;
	stats->stall_count = r->shown_stall_count.load(std::memory_order_relaxed);
	stats->stall_ms = r->shown_stall_us.load(std::memory_order_relaxed) / 1000.0;
}

void kiv_vorn_vmic_feed(void *param, kiv_source_t *source, const struct audio_data *audio_data, bool muted)
{
	struct kiv_vorn_vmic_renderer *r = (struct kiv_vorn_vmic_renderer *)param;
	if (!r || !source || !audio_data)
		return;
	const float volume = kiv_source_get_volume(source);
	if (!TryAcquireSRWLockExclusive(&r->lock))
		return;

	if (!kiv_source_active(source)) {
		if (!r->paused) {
			r->paused = true;
			blog(LOG_WARNING, "[vorn-vmic: '%s'] source inactive (not visible in the program) - rendering paused",
			     source_name(source));
		}
		ReleaseSRWLockExclusive(&r->lock);
		return;
	}
	if (r->paused) {
		r->paused = false;
		blog(LOG_INFO, "[vorn-vmic: '%s'] source active again - rendering resumed", source_name(source));
	}

	if (!r->device.client && !open_device(r)) {
		wasapi_render_release(&r->device);
		ReleaseSRWLockExclusive(&r->lock);
		return;
	}

	struct wasapi_render_block_info info = {};
	info.volume = volume;
	info.muted = muted;
	info.measure_peak = true;
	// The endpoint's bound is the ceiling (only a stalled endpoint fills the queue that far),
	// or the start's level until the endpoint takes audio.
	const struct vmic_drift_config &control = r->drift.config;
	const uint32_t period = r->device.period_frames;
	const uint32_t bound = vmic_drift_bound(&r->drift, control.rate / 100);
	info.queue_margin_ms =
		bound > period && control.rate ? (uint32_t)((uint64_t)(bound - period) * 1000 / control.rate) : 1;
	info.lead_frames = vmic_drift_lead(&r->drift, 0);
	info.correction = r->drift.correction;
	info.use_sync = r->has_video && !(source->async_unbuffered && source->async_decoupled);
	if (info.use_sync) {
		info.video_ts = source->last_frame_ts;
		info.sync_offset = kiv_source_get_sync_offset(source);
	}

	// The audio time the block carries as the engine hands it over: how late it comes against
	// that is what the queue's control counts back.
	struct wasapi_render_source_format engine = {};
	const uint64_t in_ns = engine_format(&engine) && engine.samples_per_sec
				       ? (uint64_t)audio_data->frames * 1000000000u / engine.samples_per_sec
				       : 0;

	uint32_t frames = 0;
	float peak = 0.0f;
	struct wasapi_render_failure failure = {};
	struct vmic_drift_step step = {};
	switch (wasapi_render_write(&r->device, audio_data, &info, &frames, &peak, &failure)) {
	case WASAPI_RENDER_WRITTEN: {
		if (!muted)
			kiv_vorn_vmic_raise_level(peak);
		note_success(r);
		const struct wasapi_render &d = r->device;
		step = vmic_drift_block(&r->drift, os_gettime_ns(), d.last_padding - d.last_lead, d.last_held, frames, in_ns,
					true, d.last_lead);
		log_drop_step(r, step, frames);
		publish(r);
		if (r->device.last_padding + frames > r->max_queued_frames)
			r->max_queued_frames = r->device.last_padding + frames;
		if (!r->first_block_logged) {
			r->first_block_logged = true;
			blog(LOG_INFO, "[vorn-vmic: '%s'] first audio block rendered (%u frames, %s)", source_name(source),
			     frames, muted ? "muted" : "live");
		}
		break;
	}
	case WASAPI_RENDER_FAILED:
		log_failure(r, &failure);
		wasapi_render_release(&r->device);
		break;
	case WASAPI_RENDER_OVER_BOUND:
		step = vmic_drift_block(&r->drift, os_gettime_ns(), r->device.last_padding, r->device.last_held, frames,
					in_ns, false, 0);
		log_drop_step(r, step, frames);
		publish(r);
		break;
	case WASAPI_RENDER_DROPPED:
		vmic_drift_arrival(&r->drift, os_gettime_ns(), in_ns);
		break;
	}
	// What the endpoint holds now is lost either way; the next block opens it anew.
	if (step.start_lagged)
		wasapi_render_release(&r->device);
	ReleaseSRWLockExclusive(&r->lock);
}
