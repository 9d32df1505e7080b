// The audio mixing tick.

#include "media/audio-tick.h"

#include <math.h>
#include <string.h>

#include "foundation/base.h"
#include "foundation/deque.h"
#include "foundation/mutex-guard.h"
#include "objects/kiv-internal.h"
#include "objects/kiv-source-internal.h"

namespace {

// Fills the output for one audio tick, working on the oldest window in buffered_timestamps, which
// may lie several ticks behind the one passed in. Sources are collected with a reference and
// rendered, the earliest waiting timestamp decides whether buffering must grow, and then mixing
// and the discarding of consumed input follow. That order matters: growing the buffering replaces
// the window with an earlier one, and discarding moves the timestamps that mixing compares with
// the window. An audio_ts of 0 means no timestamp, and audio_pending keeps a source out of the
// timestamp search and the mix. The source list is walked under audio_sources_mutex, and input
// queues are used under the source's audio_buf_mutex.
constexpr size_t tick_frames = AUDIO_OUTPUT_FRAMES;
constexpr size_t tick_bytes = tick_frames * sizeof(float);

struct ts_info {
	uint64_t start;
	uint64_t end;
};

// The product needs 128 bits: at 48000 Hz a 64-bit one would overflow after about 4.4 days of
// nanoseconds. The result rounds down, so a round trip can lose a frame: 1024 frames give 21333333
// ns, which convert back to 1023.
uint64_t ns_to_frames(uint64_t ns, uint32_t rate)
{
	return (uint64_t)((unsigned __int128)ns * rate / 1000000000u);
}

uint64_t frames_to_ns(uint64_t frames, uint32_t rate)
{
	return (uint64_t)((unsigned __int128)frames * 1000000000u / rate);
}

int ticks_to_ms(int ticks, uint32_t rate)
{
	return (int)((int64_t)ticks * (int64_t)tick_frames * 1000 / rate);
}

// The list head is stored as a pointer to a source's context, so the cast relies on context being
// the first member of kiv_source. Callers hold audio_sources_mutex for as long as they walk the
// list.
struct kiv_source *first_audio_source(void)
{
	return (struct kiv_source *)kiv->data.first_audio_source;
}

bool in_render_order(struct kiv_source *source)
{
	struct kiv_core_audio *audio = &kiv->audio;
	for (size_t i = 0; i < audio->render_order.num; i++)
		if (audio->render_order.array[i] == source)
			return true;
	return false;
}

// Rule B: a plain add, with a reference held for the tick.
void add_plain(struct kiv_source *source)
{
	// A second entry would render the source twice in the tick and take another reference.
	if (in_render_order(source))
		return;
	kiv_source_t *ref = kiv_source_get_ref(source);
	if (!ref)
		return;
	// The array now owns this reference; kiv_audio_tick releases it once the tick has finished
	// with the source.
	da_push_back(kiv->audio.render_order, &ref);
	ref->audio_is_duplicated = false;
}

void clear_output(struct kiv_source *source, uint32_t mixers, size_t channels)
{
	for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++) {
		// Bit n of mixers stands for mix n, so a mask of 0x5 silences mixes 0 and 2.
		if (!(mixers & (1u << mix)))
			continue;
		for (size_t ch = 0; ch < channels; ch++)
			if (source->audio_output_buf[mix][ch])
				memset(source->audio_output_buf[mix][ch], 0, tick_bytes);
	}
}

// Audio heard through the monitoring device must not reach outputs that also carry the
// capture of that device.
void deduplicate_monitoring(struct kiv_source *source, size_t channels)
{
	struct kiv_source *dup = kiv->audio.monitoring_duplicating_source;
	if (!dup || dup == source || !kiv_source_active(dup) || dup->monitoring_type == 1)
		return;
	if (dup->muted || fabsf(dup->volume) < 0.0001f)
		return;
	if (source->monitoring_type != 2)
		return;
	// Only mixes carried by both sources are silenced: masks 0x3 and 0x6 share 0x2, so mix 1 is
	// cleared and the source stays audible in mix 2.
	clear_output(source, dup->audio_mixers & source->audio_mixers, channels);
}

// Drops the part of a source's input that lies before the tick start s; true when the
// source is back in step.
bool ignore_lagging_audio(struct kiv_source *source, uint64_t s, uint32_t rate, size_t channels)
{
	const size_t buffered = source->audio_input_buf[0].size;
	// Without a timestamp the queued samples cannot be placed on the timeline, so all of them go
	// and the source stays out of step for this tick.
	if (!source->audio_ts && buffered) {
		for (size_t ch = 0; ch < channels; ch++)
			deque_pop_front(&source->audio_input_buf[ch], nullptr, buffered);
		source->last_audio_input_buf_size = 0;
		return false;
	}
	if (buffered) {
		const uint64_t floats = buffered / sizeof(float);
		// Taking 1 off before the conversion and adding 1 after it drops a whole frame for a
		// partial one. A lag of 10 ms at 48000 Hz gives 479 + 1 = 480 frames, and a lag of 1 ns
		// still drops one.
		uint64_t drop = ns_to_frames(s - source->audio_ts - 1, rate) + 1;
		if (drop > floats)
			drop = floats;
		for (size_t ch = 0; ch < channels; ch++)
			deque_pop_front(&source->audio_input_buf[ch], nullptr, (size_t)drop * sizeof(float));
		source->last_audio_input_buf_size = 0;
		source->audio_ts += frames_to_ns(drop, rate);
		blog(LOG_DEBUG, "[src: %s] ts lag after ignoring: %llu", source->context.name,
		     (unsigned long long)(s - source->audio_ts));
		// Rounding down can leave the timestamp 1 ns short. A lag of 20834 ns at 48000 Hz drops
		// one frame, worth 20833 ns, so the timestamp is snapped to the tick start.
		if (source->audio_ts == s - 1) {
			source->audio_ts = s;
			return true;
		}
		if (source->audio_ts >= s)
			return true;
	}
	if (!source->audio_pending || buffered)
		blog(LOG_WARNING, "Source %s audio is lagging (over by %.02f ms) at max audio buffering. "
				  "Restarting source audio.",
		     source->context.name, (double)(s - source->audio_ts) / 1000000.0);
	// Too little was queued to catch up, so the source loses its place on the timeline: it is
	// pending, has no timestamp and its timing counts as unset.
	source->audio_pending = true;
	source->audio_ts = 0;
	source->timing_set = false;
	return false;
}

void render_source(struct kiv_source *source, const ts_info &ts, uint32_t mixers, size_t channels,
		   uint32_t rate)
{
	struct kiv_core_audio *audio = &kiv->audio;
	kiv_source_audio_render(source, mixers, channels, rate, tick_bytes);
	deduplicate_monitoring(source, channels);

	// Below the buffering limit a late source is left alone here, because add_buffering can still
	// move the window back to reach it. At the limit its own input has to be cut instead.
	if (audio->total_buffering_ticks != audio->max_buffering_ticks || !source->audio_ts ||
	    source->audio_ts >= ts.start)
		return;
	if (source->info.audio_render) {
		blog(LOG_DEBUG, "render audio source %s timestamp has gone backwards", source->context.name);
		source->audio_pending = true;
		return;
	}
	bool back_in_step;
	{
		mutex_guard guard(&source->audio_buf_mutex);
		back_in_step = ignore_lagging_audio(source, ts.start, rate, channels);
	}
	if (back_in_step) {
		// Trimming changed the front of the input queue, so the output rendered before it is out
		// of date. Deduplication is repeated because the new render may refill mixes that the
		// first pass silenced.
		kiv_source_audio_render(source, mixers, channels, rate, tick_bytes);
		deduplicate_monitoring(source, channels);
	}
}

// The smallest audio timestamp below min_ts among sources with audio waiting.
void find_min_ts(uint64_t *min_ts, const char **name)
{
	for (struct kiv_source *s = first_audio_source(); s; s = s->next_audio_source) {
		if (!s->audio_pending && s->audio_ts && s->audio_ts < *min_ts) {
			*min_ts = s->audio_ts;
			*name = s->context.name;
		}
	}
}

// Marks as pending the sources whose queue cannot fill the tick that begins at min_ts. A true
// result obliges the caller to search for the minimum again, since a marked source may have been
// the one that set it.
bool mark_invalid_sources(uint64_t min_ts, uint32_t rate)
{
	bool marked = false;
	for (struct kiv_source *s = first_audio_source(); s; s = s->next_audio_source) {
		if (s->info.audio_render || s->audio_pending || !s->audio_ts)
			continue;
		uint64_t start = 0;
		// A timestamp 1 ns early counts as the start itself; the unsigned subtraction would
		// otherwise wrap to a huge offset.
		if (s->audio_ts != min_ts && s->audio_ts != min_ts - 1)
			start = ns_to_frames(s->audio_ts - min_ts, rate);
		if (start >= tick_frames)
			continue;
		mutex_guard guard(&s->audio_buf_mutex);
		// A source starting 256 frames into the tick needs (1024 - 256) * 4 = 3072 bytes queued.
		if (s->audio_input_buf[0].size < (tick_frames - start) * sizeof(float)) {
			s->audio_pending = true;
			marked = true;
		}
	}
	return marked;
}

// Adds ticks of buffering in front of the queue of tick windows; ts becomes the earliest.
void push_buffering_windows(int ticks, uint32_t rate, ts_info *ts)
{
	struct kiv_core_audio *audio = &kiv->audio;
	ts_info window;
	// The front window starts buffering_wait_ticks ticks before buffered_ts. Each start is
	// computed from that fixed anchor, so rounding errors do not add up.
	window.start = audio->buffered_ts - frames_to_ns(audio->buffering_wait_ticks * tick_frames, rate);
	for (int i = 0; i < ticks; i++) {
		audio->buffering_wait_ticks++;
		// Each new window ends where the later one starts, leaving no gap. With buffered_ts at
		// 1000000000, 48000 Hz and two ticks, the starts are 978666667 and then 957333334.
		window.end = window.start;
		window.start = audio->buffered_ts - frames_to_ns(audio->buffering_wait_ticks * tick_frames, rate);
		deque_push_front(&audio->buffered_timestamps, &window, sizeof(window));
	}
	*ts = window;
}

void add_buffering(uint64_t lag, const char *name, uint32_t rate, ts_info *ts)
{
	struct kiv_core_audio *audio = &kiv->audio;
	if (audio->total_buffering_ticks == audio->max_buffering_ticks)
		return;
	// While ticks are still being waited out, the queued windows hang on the existing anchor, so
	// it is set only when none are left.
	if (!audio->buffering_wait_ticks)
		audio->buffered_ts = ts->start;

	// Rounds up to whole ticks: a lag of 30 ms at 48000 Hz is 1440 frames, which takes 2 ticks.
	int ticks = (int)((ns_to_frames(lag, rate) + tick_frames - 1) / tick_frames);
	const int previous = audio->total_buffering_ticks;
	audio->total_buffering_ticks += ticks;
	if (audio->total_buffering_ticks >= audio->max_buffering_ticks) {
		// Only the ticks that still fit are added: with a limit of 45 and 44 in use, a request for
		// 3 becomes 1.
		ticks = audio->max_buffering_ticks - previous;
		audio->total_buffering_ticks = audio->max_buffering_ticks;
		blog(LOG_WARNING, "Max audio buffering reached!");
	}
	blog(LOG_INFO,
	     "adding %d milliseconds of audio buffering, total audio buffering is now %d milliseconds (source: %s)\n",
	     ticks_to_ms(ticks, rate), ticks_to_ms(audio->total_buffering_ticks, rate), name ? name : "(null)");
	push_buffering_windows(ticks, rate, ts);
}

// Goes to the limit in one step, whatever the lag. The caller skips it once the total equals the
// limit.
void set_fixed_buffering(uint32_t rate, ts_info *ts)
{
	struct kiv_core_audio *audio = &kiv->audio;
	if (!audio->buffering_wait_ticks)
		audio->buffered_ts = ts->start;
	const int ticks = audio->max_buffering_ticks - audio->total_buffering_ticks;
	audio->total_buffering_ticks = audio->max_buffering_ticks;
	blog(LOG_INFO, "Enabling fixed audio buffering, total audio buffering is now %d milliseconds",
	     ticks_to_ms(audio->total_buffering_ticks, rate));
	push_buffering_windows(ticks, rate, ts);
}

void mix_source(struct kiv_source *source, const ts_info &ts, size_t channels, uint32_t rate,
		struct audio_output_data *mixes)
{
	mutex_guard guard(&source->audio_buf_mutex);
	if (!source->audio_output_buf[0][0] || !source->audio_ts)
		return;
	if (source->audio_ts < ts.start || source->audio_ts >= ts.end)
		return;
	size_t start = 0;
	// The first rendered sample belongs to audio_ts, so a source that begins inside the window is
	// mixed in at that frame offset and its tail beyond the tick is left out.
	if (source->audio_ts != ts.start)
		start = (size_t)ns_to_frames(source->audio_ts - ts.start, rate);
	if (start >= tick_frames)
		return;
	for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++) {
		for (size_t ch = 0; ch < channels; ch++) {
			float *out = mixes[mix].data[ch];
			const float *in = source->audio_output_buf[mix][ch];
			if (!out || !in)
				continue;
			// Samples are added to what the mix already holds, which lets sources accumulate.
			for (size_t k = 0; k < tick_frames - start; k++)
				out[start + k] += in[k];
		}
	}
}

// Two ticks in a row without new input while pending: the source stopped sending.
bool check_stopped(struct kiv_source *source, size_t channels)
{
	const size_t size = source->audio_input_buf[0].size;
	if (!size)
		return false;
	if (size != source->last_audio_input_buf_size) {
		source->last_audio_input_buf_size = size;
		return false;
	}
	// With 2048 bytes stuck in the queue, one call records the size, the next sets pending_stop
	// and the third empties the queue and clears the timestamp.
	if (!source->pending_stop) {
		source->pending_stop = true;
		return false;
	}
	for (size_t ch = 0; ch < channels; ch++)
		deque_pop_front(&source->audio_input_buf[ch], nullptr, source->audio_input_buf[ch].size);
	source->pending_stop = false;
	source->audio_ts = 0;
	source->last_audio_input_buf_size = 0;
	return true;
}

void discard_audio(struct kiv_source *source, const ts_info &ts, size_t channels, uint32_t rate)
{
	if (source->info.audio_render) {
		source->audio_ts = 0;
		return;
	}
	if (source->audio_ts >= ts.end)
		return;
	const size_t buffered = source->audio_input_buf[0].size;
	// Input from before the window stays queued so that buffering or trimming can deal with it. A
	// source with no timestamp also lands here, and a pending one with less than a tick queued is
	// checked for having stopped.
	if (source->audio_ts < ts.start - 1) {
		if (source->audio_pending && buffered < tick_bytes)
			check_stopped(source, channels);
		return;
	}
	size_t start = 0;
	if (source->audio_ts != ts.start && source->audio_ts != ts.start - 1)
		start = (size_t)ns_to_frames(source->audio_ts - ts.start, rate);
	if (start == tick_frames)
		return;
	const size_t needed = (tick_frames - start) * sizeof(float);
	if (buffered < needed) {
		// The short input stays queued while the timestamp moves to the next window. After a stop
		// the timestamp is 0 and must not be overwritten.
		if (!check_stopped(source, channels))
			source->audio_ts = ts.end;
		return;
	}
	// Removes just the frames inside the window: a source that began 256 frames in loses 768, and
	// its next sample then falls on ts.end.
	for (size_t ch = 0; ch < channels; ch++)
		deque_pop_front(&source->audio_input_buf[ch], nullptr, needed);
	source->last_audio_input_buf_size = 0;
	source->pending_stop = false;
	source->audio_ts = ts.end;
}

void run_audio_tasks(void)
{
	struct kiv_core_audio *audio = &kiv->audio;
	for (;;) {
		// The lock is taken anew for each task and held while the task runs, so anything else that
		// needs task_mutex waits for that task to return.
		mutex_guard guard(&audio->task_mutex);
		if (audio->tasks.size < sizeof(struct kiv_task_info))
			break;
		struct kiv_task_info task;
		deque_pop_front(&audio->tasks, &task, sizeof(task));
		task.task(task.param);
	}
}

} // namespace

bool kiv_audio_tick(void *param, uint64_t start_ts, uint64_t end_ts, uint64_t *out_ts, uint32_t active_mixes,
		    struct audio_output_data *mixes)
{
	(void)param;
	struct kiv_core_audio *audio = &kiv->audio;
	const uint32_t rate = audio_output_get_sample_rate(audio->audio);
	const size_t channels = audio_output_get_channels(audio->audio);

	da_resize(audio->render_order, 0);
	da_resize(audio->root_nodes, 0);

	ts_info ts = {start_ts, end_ts};
	deque_push_back(&audio->buffered_timestamps, &ts, sizeof(ts));
	// The new window joins the back and the front one is processed, so with two ticks of buffering
	// this call handles the window passed in two calls earlier.
	deque_peek_front(&audio->buffered_timestamps, &ts, sizeof(ts));
	uint64_t min_ts = ts.start;

	{
		mutex_guard guard(&kiv->data.audio_sources_mutex);
		for (struct kiv_source *s = first_audio_source(); s; s = s->next_audio_source)
			if (!s->removed)
				add_plain(s);
	}

	// Rendering runs without the list lock; the references taken above keep the sources alive.
	for (size_t i = 0; i < audio->render_order.num; i++)
		render_source(audio->render_order.array[i], ts, active_mixes, channels, rate);

	const char *buffering_name = nullptr;
	{
		mutex_guard guard(&kiv->data.audio_sources_mutex);
		find_min_ts(&min_ts, &buffering_name);
		if (mark_invalid_sources(min_ts, rate)) {
			min_ts = ts.start;
			buffering_name = nullptr;
			find_min_ts(&min_ts, &buffering_name);
		}
	}

	if (audio->fixed_buffer) {
		if (audio->total_buffering_ticks != audio->max_buffering_ticks)
			set_fixed_buffering(rate, &ts);
	} else if (min_ts < ts.start) {
		add_buffering(ts.start - min_ts, buffering_name, rate, &ts);
	}

	if (!audio->buffering_wait_ticks) {
		for (size_t i = 0; i < audio->root_nodes.num; i++) {
			struct kiv_source *source = audio->root_nodes.array[i];
			if (!source->audio_pending)
				mix_source(source, ts, channels, rate, mixes);
		}
	}

	{
		mutex_guard guard(&kiv->data.audio_sources_mutex);
		for (struct kiv_source *s = first_audio_source(); s; s = s->next_audio_source) {
			mutex_guard source_guard(&s->audio_buf_mutex);
			discard_audio(s, ts, channels, rate);
		}
	}

	for (size_t i = 0; i < audio->render_order.num; i++)
		kiv_source_release(audio->render_order.array[i]);
	da_resize(audio->render_order, 0);
	deque_pop_front(&audio->buffered_timestamps, nullptr, sizeof(ts));
	*out_ts = ts.start;

	// No output is due while added windows are being worked off. Adding two ticks makes this call
	// and the next return false, and the third delivers the window that was current when they were
	// added. Queued tasks wait as well.
	if (audio->buffering_wait_ticks > 0) {
		audio->buffering_wait_ticks--;
		return false;
	}
	run_audio_tasks();
	return true;
}
