// The virtual-microphone renderer: one source's virtual-microphone audio played on the
// bus's endpoint, surviving endpoint failures by reopening on a later block.

#include "media/vmic-internal.h"

#include <algorithm>
#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "objects/kiv-internal.h"
#include "objects/kiv-source-internal.h"

namespace {

// One failure line per renderer in this time at most: a vanished endpoint fails every block.
constexpr uint64_t failure_log_interval_ns = 5000000000ULL;
// An endpoint that cannot be opened is tried again after a wait that doubles from the first
// to the last: the capture thread that feeds the renderer must not spend its blocks on it.
constexpr uint64_t first_open_backoff_ns = 50000000ULL;
constexpr uint64_t last_open_backoff_ns = 2000000000ULL;
// An endpoint takes its first audio within a period or two of its start. One that has taken
// none this long after its first block is reported; one that has taken none for the wait is
// opened anew, the wait doubling each time up to the last.
constexpr uint64_t start_warning_ns = 500000000ULL;
constexpr uint64_t first_start_wait_ns = 1000000000ULL;
constexpr uint64_t last_start_wait_ns = 16000000000ULL;
// Losses closer together than this are one occurrence: one log line for an endpoint that
// refuses block after block.
constexpr uint64_t loss_gap_ns = 2000000000ULL;
// While the endpoint stays behind its clock, one line in this time at most.
constexpr uint64_t stall_summary_interval_ns = 5000000000ULL;
// No block for this long: the capture side stalled (the drift's control anchors its arrivals
// anew past the same gap). Its blocks come in a burst afterwards, spaced less than a
// millisecond apart, until it has caught up.
constexpr uint64_t capture_stall_ns = 250000000ULL;
constexpr uint64_t burst_spacing_ns = 1000000ULL;
// After a stall, as much audio as a queue holds past its mark is left out when that is more
// than this: the correction takes about a second to move the delay by this much. It is
// watched from this long after the endpoint resumed, once its steps have been seen again,
// for excess_watch_span_ns more, and the least of it is left out: an endpoint whose
// count lagged its clock may catch up by itself (Wine's takes up to half a period more at
// each step until it has), and the queue it then holds past its mark is only what is left.
// Taken at once, the excess held what the count was still to catch up, and that much more
// was lost and the delay put under its mark.
constexpr double excess_tolerance_ms = 5.0;
constexpr uint64_t excess_settle_ns = 50000000ULL;
constexpr uint64_t excess_watch_span_ns = 250000000ULL;

struct kiv_vorn_vmic_platform platform = {wasapi_render_open, os_gettime_ns};

uint64_t clock_ns(void)
{
	return platform.now_ns();
}

uint64_t frames_ns(uint64_t frames, uint32_t rate)
{
	return rate ? (uint64_t)((unsigned __int128)frames * 1000000000u / rate) : 0;
}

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
	const uint64_t now = clock_ns();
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
// rate); its counters run on across reopenings. The engine's rate is taken here, while the
// engine's audio is known to stay: blocks are timed by it until the next opening.
bool open_device(struct kiv_vorn_vmic_renderer *r)
{
	struct wasapi_render_source_format format = {};
	if (!engine_format(&format))
		return false;
	format.adjustable = true;
	struct wasapi_render_failure failure = {};
	if (!platform.open(&r->device, r->endpoint_id, &format, &failure)) {
		log_failure(r, &failure);
		return false;
	}
	r->engine_rate.store(format.samples_per_sec, std::memory_order_relaxed);
	r->drift.config = vmic_drift_default_config(r->device.device_rate, r->device.period_frames);
	vmic_drift_restart(&r->drift);
	r->fed_ns = 0;
	r->audio_written = 0;
	r->skip_ns = 0;
	r->excess_due_ns = 0;
	r->open_backoff_ns = 0;
	return true;
}

// Lets go of the endpoint; the next block may open it again at once.
void close_device(struct kiv_vorn_vmic_renderer *r)
{
	wasapi_render_release(&r->device);
	r->next_open_ns = clock_ns();
}

// A failed opening: the next try waits, each time longer.
void back_off(struct kiv_vorn_vmic_renderer *r)
{
	wasapi_render_release(&r->device);
	r->open_backoff_ns = !r->open_backoff_ns ? first_open_backoff_ns
			     : r->open_backoff_ns * 2 > last_open_backoff_ns ? last_open_backoff_ns
									       : r->open_backoff_ns * 2;
	r->next_open_ns = clock_ns() + r->open_backoff_ns;
}

// The audio in an endpoint queue of padding frames that is thrown away: none of the silence
// that led its first block.
uint64_t queued_audio_ns(const struct kiv_vorn_vmic_renderer *r, uint64_t padding)
{
	return frames_ns(padding < r->audio_written ? padding : r->audio_written, r->device.device_rate);
}

// An occurrence of losses is over once none has come for the gap, or when the renderer goes.
// Its line says how long it lasted from its first loss, so that the loss can be placed in
// time: audio lost before a passage was played says nothing of a gap heard in it.
void end_loss_occurrence(struct kiv_vorn_vmic_renderer *r, bool closing)
{
	if (!r->loss_open || (!closing && (r->episode_open || clock_ns() - r->last_loss_ns <= loss_gap_ns)))
		return;
	r->loss_open = false;
	blog(LOG_WARNING,
	     "[vorn-vmic: '%s'] audio loss over: %.1f ms lost in %.3f s from its first loss (occurrence %llu), %.1f ms in "
	     "all",
	     source_name(r->source), (double)r->occurrence_lost_ns / 1e6,
	     (double)(r->last_loss_ns - r->occurrence_first_ns) / 1e9, (unsigned long long)r->loss_occurrences,
	     (double)r->lost_ns / 1e6);
}

void note_loss(struct kiv_vorn_vmic_renderer *r, uint64_t ns, const char *cause)
{
	if (!ns)
		return;
	end_loss_occurrence(r, false);
	const uint64_t now = clock_ns();
	r->lost_ns += ns;
	if (!r->loss_open) {
		r->loss_open = true;
		r->loss_occurrences++;
		r->occurrence_first_ns = now;
		r->occurrence_lost_ns = 0;
		blog(LOG_WARNING, "[vorn-vmic: '%s'] audio lost by the program: %.1f ms (%s)", source_name(r->source),
		     (double)ns / 1e6, cause);
	}
	r->occurrence_lost_ns += ns;
	r->last_loss_ns = now;
}

// An endpoint closed to be opened anew on the next block is still there: it is gone only
// while its openings fail (or the engine's audio is being reset).
enum kiv_vorn_vmic_endpoint_state endpoint_state(const struct kiv_vorn_vmic_renderer *r)
{
	if (r->suspended || (!r->device.client && r->open_backoff_ns))
		return KIV_VORN_VMIC_GONE;
	return r->device.client && r->drift.running ? KIV_VORN_VMIC_PLAYING : KIV_VORN_VMIC_WAITING;
}

// Whether the renderer has an open endpoint for the block, opening it if the wait is over.
bool ensure_device(struct kiv_vorn_vmic_renderer *r)
{
	if (r->device.client)
		return true;
	if (clock_ns() < r->next_open_ns)
		return false;
	if (open_device(r))
		return true;
	back_off(r);
	return false;
}

// An endpoint that takes no audio after its first block: said once, and opened anew after a
// wait that grows each time; what it holds is lost either way.
void watch_start(struct kiv_vorn_vmic_renderer *r)
{
	if (!r->device.client)
		return;
	if (r->drift.running) {
		r->start_wait_ns = first_start_wait_ns;
		r->start_warned = false;
		return;
	}
	// An endpoint given nothing yet (the engine's audio comes only after the delay) has had
	// nothing to take.
	if (!r->fed_ns)
		return;
	if (!r->start_wait_ns)
		r->start_wait_ns = first_start_wait_ns;
	const uint64_t waited = clock_ns() - r->fed_ns;
	// Within an episode of the endpoint not keeping up, its lines count the reopenings.
	if (waited >= start_warning_ns && !r->start_warned) {
		r->start_warned = true;
		if (!r->episode_open)
			blog(LOG_WARNING,
			     "[vorn-vmic: '%s'] the endpoint has taken no audio %.1f ms after its first block: waiting for "
			     "it, its audio is lost until it does",
			     source_name(r->source), (double)waited / 1e6);
	}
	if (waited < r->start_wait_ns)
		return;
	r->start_waits++;
	if (!r->episode_open)
		blog(LOG_WARNING, "[vorn-vmic: '%s'] the endpoint took no audio in %.1f s - opening it anew (%llu)",
		     source_name(r->source), (double)waited / 1e9, (unsigned long long)r->start_waits);
	note_loss(r, queued_audio_ns(r, r->device.last_padding), "the queue thrown away by a reopening");
	r->start_wait_ns = r->start_wait_ns * 2 > last_start_wait_ns ? last_start_wait_ns : r->start_wait_ns * 2;
	close_device(r);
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
	     "started, opened anew %llu time(s) for a start that lagged the clock, lost by the program %.1f ms in all",
	     source_name(r->source), vmic_drift_ms(&d, r->max_queued_frames), vmic_drift_ms(&d, d.config.ceiling_frames),
	     (unsigned long long)d.dropped_blocks, vmic_drift_ms(&d, d.dropped_frames),
	     (unsigned long long)d.drop_occurrences, (unsigned long long)d.dry_count, vmic_drift_ms(&d, d.dry_frames),
	     (unsigned long long)d.stall_count, vmic_drift_ms(&d, d.stall_frames), d.correction * 100.0,
	     vmic_drift_ms(&d, d.start_skipped_frames), (unsigned long long)d.start_reopens, (double)r->lost_ns / 1e6);
}

// The figures of the endpoint's episode so far: how far it fell behind its clock, what was
// dropped at the ceiling and all the program lost since it began.
struct episode_figures {
	double behind_ms;
	unsigned long long reopens;
	double dropped_ms;
	double lost_ms;
	double lasted_s;
};

episode_figures episode_so_far(const struct kiv_vorn_vmic_renderer *r)
{
	const struct vmic_drift &d = r->drift;
	return {vmic_drift_ms(&d, d.stall_frames - r->episode_behind_at),
		(unsigned long long)(d.start_reopens + r->start_waits - r->episode_reopens_at),
		vmic_drift_ms(&d, d.dropped_frames - r->episode_dropped_at), (double)(r->lost_ns - r->episode_lost_at) / 1e6,
		(double)(r->episode_last_ns - r->episode_began_ns) / 1e9};
}

void begin_episode(struct kiv_vorn_vmic_renderer *r, const struct vmic_drift_step &step, uint32_t frames, uint64_t now)
{
	const struct vmic_drift &d = r->drift;
	const char *name = source_name(r->source);
	r->episode_open = true;
	r->episode_excess_said = false;
	r->episodes++;
	r->episode_began_ns = now;
	r->episode_line_ns = now;
	r->episode_behind_at = d.stall_frames - (step.stall_began ? d.episode_frames : 0);
	r->episode_dropped_at = d.dropped_frames - (step.drop_began ? d.occurrence_frames : 0);
	r->episode_lost_at = r->lost_ns;
	r->episode_reopens_at = d.start_reopens + r->start_waits;
	if (d.in_stall)
		blog(LOG_WARNING, "[vorn-vmic: '%s'] endpoint stall began: it takes audio more slowly than its clock "
				  "(occurrence %llu)",
		     name, (unsigned long long)r->episodes);
	else
		blog(LOG_WARNING,
		     "[vorn-vmic: '%s'] %.1f ms queued ahead of the endpoint, past its ceiling of %.1f ms: the endpoint "
		     "stopped taking audio - dropping blocks until it takes audio again (occurrence %llu)",
		     name, vmic_drift_ms(&d, (uint64_t)r->device.last_padding + frames),
		     vmic_drift_ms(&d, d.config.ceiling_frames), (unsigned long long)r->episodes);
}

// Said once the endpoint has kept up for the merge time, or when the renderer goes: when it
// ended is told back from the line's own time, so that the stall can be placed against audio
// heard missing.
void end_episode(struct kiv_vorn_vmic_renderer *r, uint64_t now)
{
	r->episode_open = false;
	const episode_figures f = episode_so_far(r);
	blog(LOG_WARNING,
	     "[vorn-vmic: '%s'] endpoint stall ended: it fell %.1f ms behind the clock, opened anew %llu time(s), %.1f ms "
	     "dropped and %.1f ms lost by the program in %.3f s, kept up for the last %.3f s (occurrence %llu)",
	     source_name(r->source), f.behind_ms, f.reopens, f.dropped_ms, f.lost_ms, f.lasted_s,
	     (double)(now - r->episode_last_ns) / 1e9, (unsigned long long)r->episodes);
}

void log_drop_step(struct kiv_vorn_vmic_renderer *r, const struct vmic_drift_step &step, uint32_t frames)
{
	const struct vmic_drift &d = r->drift;
	const char *name = source_name(r->source);
	if (step.began_running)
		blog(LOG_INFO,
		     "[vorn-vmic: '%s'] the endpoint took its first audio %.1f ms after the first block (%.1f ms not "
		     "queued before it started, in all)",
		     name, (double)(d.last_ns - d.start_ns) / 1e6, vmic_drift_ms(&d, d.start_skipped_frames));
	// Drops in a burst after a capture stall are that stall's, which says so itself.
	if (step.drop_began)
		r->capture_drops = r->capture_burst;
	// Within an episode, a start after the catching up that lags again is the same endpoint
	// not keeping up: its reopening is counted in the episode's lines.
	if (step.start_lagged && !r->episode_open)
		blog(LOG_WARNING,
		     "[vorn-vmic: '%s'] the endpoint took audio %.1f ms more slowly than the clock since it started - "
		     "opening it anew (%llu)",
		     name, vmic_drift_ms(&d, step.lag_frames), (unsigned long long)d.start_reopens);
	const uint64_t now = clock_ns();
	// An endpoint opened anew within an episode has not kept up until it takes audio again.
	const bool behind = d.in_stall || (d.drop_open && !r->capture_drops) || (r->episode_open && !d.running);
	if (behind) {
		if (!r->episode_open)
			begin_episode(r, step, frames, now);
		r->episode_last_ns = now;
	}
	if (!r->episode_open)
		return;
	if (now - r->episode_last_ns > (uint64_t)d.config.stall_merge_ms * 1000000u) {
		end_episode(r, now);
	} else if (behind && now - r->episode_line_ns >= stall_summary_interval_ns) {
		// An endpoint that keeps up with nothing for long: a summary now and then, not a line a block.
		r->episode_line_ns = now;
		const episode_figures f = episode_so_far(r);
		blog(LOG_WARNING,
		     "[vorn-vmic: '%s'] endpoint stall goes on: it fell %.1f ms behind the clock, opened anew %llu "
		     "time(s), %.1f ms dropped and %.1f ms lost by the program in %.3f s so far (occurrence %llu)",
		     name, f.behind_ms, f.reopens, f.dropped_ms, f.lost_ms, f.lasted_s, (unsigned long long)r->episodes);
	}
}

// After a stall the queue holds what came while the endpoint took nothing (or what a capture
// side that stalled handed over at once): the correction alone would take a minute or more
// to bring the delay back to its mark. Where the sound is broken already, as much audio as
// the queue holds past the mark is left out of the blocks that come next, so that the delay
// is back on its mark once the endpoint has played it: the endpoint plays on without a gap
// of its own, and no more is lost than the excess: at most `most` frames of it (the least
// seen while it was watched). After an endpoint's stall no more than `room` frames are left
// out, what it fell behind in it, blocks rounded in. A queue that stood above its mark before
// the stall (an endpoint under load whose count reads late) is brought back to where it
// stood, and the correction takes it on from there without a gap: leaving that part out too
// lost audio the stall never added, and put the delay under its mark once the count caught
// up. Said when say is set; returns whether there was an excess to leave out.
bool remove_excess(struct kiv_vorn_vmic_renderer *r, const char *after, bool say, uint64_t most = UINT64_MAX,
		   uint64_t room = UINT64_MAX)
{
	const struct vmic_drift &d = r->drift;
	const uint32_t excess = (uint32_t)std::min<uint64_t>({vmic_drift_excess(&d), most, room});
	if (vmic_drift_ms(&d, excess) <= excess_tolerance_ms)
		return false;
	r->skip_ns = frames_ns(excess, d.config.rate);
	r->skip_room_ns = room == UINT64_MAX ? UINT64_MAX : frames_ns(room, d.config.rate);
	vmic_drift_excess_left_out(&r->drift);
	if (say)
		blog(LOG_WARNING,
		     "[vorn-vmic: '%s'] %.1f ms queued past the delay's mark since %s: as much of the audio that "
		     "comes next left out, the delay back on its mark once the endpoint has played it",
		     source_name(r->source), vmic_drift_ms(&d, excess), after);
	return true;
}

int64_t us_of(const struct vmic_drift &d, uint64_t frames)
{
	return (int64_t)(vmic_drift_ms(&d, frames) * 1000.0);
}

// The loss and the state, which change on blocks that write nothing too.
void publish_loss(struct kiv_vorn_vmic_renderer *r)
{
	r->shown_lost_us.store(r->lost_ns / 1000u, std::memory_order_relaxed);
	r->shown_state.store((int)endpoint_state(r), std::memory_order_relaxed);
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

void kiv_vorn_vmic_set_platform(const struct kiv_vorn_vmic_platform *replacement)
{
	platform = replacement ? *replacement : kiv_vorn_vmic_platform{wasapi_render_open, os_gettime_ns};
}

struct kiv_vorn_vmic_renderer *kiv_vorn_vmic_renderer_create(kiv_source_t *source)
{
	struct kiv_vorn_vmic_renderer fresh = {};
	if (!renderer_init(&fresh, source)) {
		release_record(&fresh);
		return nullptr;
	}

	struct kiv_vorn_vmic_renderer *r = (struct kiv_vorn_vmic_renderer *)bmemdup(&fresh, sizeof(fresh));
	r->has_video = (kiv_source_get_output_flags(source) & KIV_SOURCE_VIDEO) != 0;
	publish_loss(r);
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
	note_loss(r, r->busy_lost_ns.exchange(0), "skipped while the renderer was busy");
	if (r->episode_open)
		end_episode(r, clock_ns());
	end_loss_occurrence(r, true);
	if (r->first_block_logged || r->lost_ns)
		log_queue_figures(r);
	release_record(r);
	bfree(r);
}

void kiv_vorn_vmic_renderer_rebuild(struct kiv_vorn_vmic_renderer *r)
{
	if (!r)
		return;
	AcquireSRWLockExclusive(&r->lock);
	// An episode is the endpoint's: it ends with it, its figures read at its own rate.
	if (r->episode_open)
		end_episode(r, clock_ns());
	struct kiv_vorn_vmic_renderer fresh = {};
	if (renderer_init(&fresh, r->source)) {
		release_record(r);
		r->endpoint_id = fresh.endpoint_id;
		r->device = fresh.device;
		r->paused = false;
		r->suspended = false;
		r->first_block_logged = false;
		r->failures = 0;
		r->last_error_log_ns = 0;
		r->engine_rate.store(fresh.engine_rate.load());
		r->drift.config = fresh.drift.config;
		vmic_drift_restart(&r->drift);
		r->fed_ns = 0;
		r->audio_written = 0;
		r->open_backoff_ns = 0;
		r->start_warned = false;
		r->start_wait_ns = 0;
	} else {
		release_record(&fresh);
	}
	publish_loss(r);
	ReleaseSRWLockExclusive(&r->lock);
}

void kiv_vorn_vmic_renderer_suspend(struct kiv_vorn_vmic_renderer *r)
{
	AcquireSRWLockExclusive(&r->lock);
	if (r->device.client)
		note_loss(r, queued_audio_ns(r, r->device.last_padding), "the queue thrown away by an audio reset");
	wasapi_render_release(&r->device);
	r->suspended = true;
	publish_loss(r);
	ReleaseSRWLockExclusive(&r->lock);
}

void kiv_vorn_vmic_renderer_reopen(struct kiv_vorn_vmic_renderer *r)
{
	AcquireSRWLockExclusive(&r->lock);
	wasapi_render_release(&r->device);
	r->suspended = false;
	r->open_backoff_ns = 0;
	r->next_open_ns = 0;
	r->start_wait_ns = 0;
	if (!ensure_device(r))
		blog(LOG_WARNING, "[vorn-vmic: '%s'] the endpoint could not be opened after the audio reset - trying again",
		     source_name(r->source));
	publish_loss(r);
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
	stats->lost_ms = r->shown_lost_us.load(std::memory_order_relaxed) / 1000.0 +
			 r->busy_lost_ns.load(std::memory_order_relaxed) / 1e6;
	stats->state = (enum kiv_vorn_vmic_endpoint_state)r->shown_state.load(std::memory_order_relaxed);
}

namespace {

// One block through an open endpoint; the loss it causes, if any, counted.
void render_block(struct kiv_vorn_vmic_renderer *r, kiv_source_t *source, const struct audio_data *audio_data,
		  bool muted, float volume, uint64_t in_ns, bool burst_ended)
{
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

	uint32_t frames = 0;
	float peak = 0.0f;
	struct wasapi_render_failure failure = {};
	struct vmic_drift_step step = {};
	const uint64_t now = clock_ns();
	switch (wasapi_render_write(&r->device, audio_data, &info, &frames, &peak, &failure)) {
	case WASAPI_RENDER_WRITTEN: {
		if (!muted)
			kiv_vorn_vmic_raise_level(peak);
		note_success(r);
		r->audio_written += frames;
		if (!r->fed_ns)
			r->fed_ns = now;
		const struct wasapi_render &d = r->device;
		step = vmic_drift_block(&r->drift, now, d.last_padding - d.last_lead, d.last_held, frames, in_ns, true,
					d.last_lead);
		log_drop_step(r, step, frames);
		if (r->device.last_padding + frames > r->max_queued_frames)
			r->max_queued_frames = r->device.last_padding + frames;
		// The excess is watched once the endpoint's steps have been seen again for a few
		// periods: right after it resumed, the queue's place against them is known only to
		// within a period. An endpoint that keeps falling behind has its excess left out each
		// time it catches up, said once an occurrence.
		if (step.stall_ended || burst_ended) {
			r->excess_watch_ns = now + excess_settle_ns;
			r->excess_due_ns = r->excess_watch_ns + excess_watch_span_ns;
			r->excess_least = UINT32_MAX;
			r->excess_after_stall = step.stall_ended;
		} else if (r->excess_due_ns) {
			if (now >= r->excess_watch_ns)
				r->excess_least = std::min(r->excess_least, vmic_drift_excess(&r->drift));
			if (now >= r->excess_due_ns) {
				r->excess_due_ns = 0;
				if (!r->excess_after_stall) {
					remove_excess(r, "the capture side stalled", true, r->excess_least);
				} else {
					// What it fell behind since an excess last answered its lag: a period
					// more for where the blocks fell against its steps left that much too
					// much out of an endpoint whose count is true (70 ms after a stall of
					// 58.6), and what a short count leaves the correction takes.
					const struct vmic_drift &d = r->drift;
					const uint64_t lag =
						d.stall_frames - std::min(r->stall_frames_answered, d.stall_frames);
					r->stall_frames_answered = d.stall_frames;
					if (remove_excess(r, "the endpoint stalled", !r->episode_excess_said,
							  r->excess_least, lag))
						r->episode_excess_said = true;
				}
			}
		}
		publish(r);
		if (!r->first_block_logged) {
			r->first_block_logged = true;
			blog(LOG_INFO, "[vorn-vmic: '%s'] first audio block rendered (%u frames, %s)", source_name(source),
			     frames, muted ? "muted" : "live");
		}
		break;
	}
	case WASAPI_RENDER_FAILED: {
		// The block is lost, and so is whatever the endpoint held.
		const uint32_t queued =
			failure.step == WASAPI_RENDER_STEP_PADDING ? r->drift.last_written : r->device.last_padding;
		log_failure(r, &failure);
		note_loss(r, in_ns + queued_audio_ns(r, queued), "a write to the endpoint failed");
		close_device(r);
		break;
	}
	case WASAPI_RENDER_OVER_BOUND: {
		const bool before_start = !r->drift.running;
		step = vmic_drift_block(&r->drift, now, r->device.last_padding, r->device.last_held, frames, in_ns, false,
					0);
		log_drop_step(r, step, frames);
		publish(r);
		note_loss(r, in_ns,
			  before_start ? "refused: the endpoint has not started taking audio"
				       : "dropped: the endpoint's queue is past its ceiling");
		break;
	}
	case WASAPI_RENDER_DROPPED:
		vmic_drift_arrival(&r->drift, now, in_ns);
		break;
	}
	// What the endpoint holds now is lost either way; the next block opens it anew.
	if (step.start_lagged) {
		note_loss(r, queued_audio_ns(r, (uint64_t)r->device.last_padding + frames),
			  "the queue thrown away by a reopening");
		close_device(r);
	}
}

// A capture side that handed over nothing for a while, told apart from an endpoint that took
// nothing; true on the first block that comes at its pace again after the burst.
bool watch_capture(struct kiv_vorn_vmic_renderer *r)
{
	const uint64_t now = clock_ns();
	const uint64_t gap = r->last_block_ns && now > r->last_block_ns ? now - r->last_block_ns : 0;
	r->last_block_ns = now;
	if (gap > capture_stall_ns) {
		r->capture_stalls++;
		r->capture_burst = true;
		blog(LOG_WARNING, "[vorn-vmic: '%s'] capture stall: no audio came from the source for %.1f ms (occurrence %llu)",
		     source_name(r->source), (double)gap / 1e6, (unsigned long long)r->capture_stalls);
		return false;
	}
	if (r->capture_burst && gap >= burst_spacing_ns) {
		r->capture_burst = false;
		return true;
	}
	return false;
}

// A block that comes while an excess is being left out: left out whole as long as no more
// than half of it lies beyond the excess, so the delay ends within half a block of its mark,
// and never past the most that may be left out (after an endpoint's stall, what it fell
// behind): rounded up past a lag and a period, a 58.6 ms stall cost 70 ms.
bool skip_for_excess(struct kiv_vorn_vmic_renderer *r, uint64_t in_ns)
{
	if (!r->skip_ns)
		return false;
	if (in_ns / 2 > r->skip_ns || in_ns > r->skip_room_ns) {
		r->skip_ns = 0;
		return false;
	}
	r->skip_ns = r->skip_ns > in_ns ? r->skip_ns - in_ns : 0;
	r->skip_room_ns -= in_ns;
	watch_capture(r);
	// Its audio time was handed over on time all the same.
	vmic_drift_arrival(&r->drift, clock_ns(), in_ns);
	note_loss(r, in_ns, "left out after a stall to bring the delay back to its mark");
	return true;
}

} // namespace

void kiv_vorn_vmic_feed(void *param, kiv_source_t *source, const struct audio_data *audio_data, bool muted)
{
	struct kiv_vorn_vmic_renderer *r = (struct kiv_vorn_vmic_renderer *)param;
	if (!r || !source || !audio_data)
		return;
	// The audio time the block carries as the engine hands it over: how late it comes against
	// that is what the queue's control counts back, and what is lost when it is not played.
	const uint64_t in_ns = frames_ns(audio_data->frames, r->engine_rate.load(std::memory_order_relaxed));
	const float volume = kiv_source_get_volume(source);
	if (!TryAcquireSRWLockExclusive(&r->lock)) {
		// An opening elsewhere holds the lock: the capture thread does not wait for it.
		r->busy_lost_ns.fetch_add(in_ns, std::memory_order_relaxed);
		return;
	}
	note_loss(r, r->busy_lost_ns.exchange(0, std::memory_order_relaxed), "skipped while the renderer was busy");
	end_loss_occurrence(r, false);

	// A hidden source plays silence in its place: the endpoint's queue stays at its level and
	// its blocks keep being counted as they come, so the delay holds across the pause.
	const bool active = kiv_source_active(source);
	if (!active && !r->paused) {
		r->paused = true;
		blog(LOG_WARNING, "[vorn-vmic: '%s'] source inactive (not visible in the program) - rendering paused",
		     source_name(source));
	} else if (active && r->paused) {
		r->paused = false;
		blog(LOG_INFO, "[vorn-vmic: '%s'] source active again - rendering resumed", source_name(source));
	}

	if (r->suspended)
		note_loss(r, in_ns, "the engine's audio was being reset");
	else if (!ensure_device(r))
		note_loss(r, in_ns, "the endpoint is gone");
	else if (!wasapi_render_block_fits(&r->device, audio_data))
		note_loss(r, in_ns, "a block of the engine's previous format");
	else if (!skip_for_excess(r, in_ns))
		render_block(r, source, audio_data, muted || !active, volume, in_ns, watch_capture(r));
	watch_start(r);
	publish_loss(r);
	ReleaseSRWLockExclusive(&r->lock);
}
