// The virtual-microphone renderer's clock following: a proportional and integral control of
// the queue's on-time low level through a bounded, slew-limited resampling correction.

#include "media/vmic-drift.h"

#include <math.h>
#include <stdint.h>

namespace {

// The on-time low level held ahead of the endpoint: the queue's low, counted as if every
// block had come on time. Under Wine the capture thread hands blocks over up to 60 ms late
// now and then, and the endpoint takes audio in 10 ms steps: a gap that long, starting at
// the bottom of a step, leaves 10 ms queued. Steering by the level as it is would move the
// delay with every change in how the capture side bunches its blocks; steering by the
// on-time level keeps it still, so the level must cover the longest gap by itself.
constexpr uint32_t target_ms = 70;
// Far above anything bursts reach (target plus the longest gap plus a period): only an
// endpoint that stopped taking audio fills its queue this far.
// A start queues this much: the low level is not known before a window has passed, and a
// block 60 ms late right after the start, with part of a block still held by the engine and
// the endpoint a period ahead, still finds audio queued.
constexpr uint32_t start_ms = target_ms + 30;
constexpr uint32_t ceiling_ms = 500;
constexpr uint32_t window_ms = 1000;
// Where the endpoint's steps fall is found from the blocks that come just after one: with
// blocks coming every period, now and then one comes late enough to follow a step. Blocks
// that come exactly a period apart show a step only when the two clocks' phases have moved
// by a whole period, every 5 s at 2000 ppm: the window holds one such. The clock is counted
// at the clocks' difference, so the steps stay where they are seen over the window.
constexpr uint32_t step_window_ms = 6000;
// Against the earliest arrival over this window: long enough to hold one block that came on
// time through any burst, short enough that a capture clock 200 ppm slow of the system's
// moves the earliest by at most 2 ms before it leaves the window.
constexpr uint32_t arrival_window_ms = 10000;
// Far beyond any gap between blocks: the capture side stopped (a source paused, a device
// that came back), and its blocks are counted from a new anchor. Anchoring anew is always
// safe: the earliest arrival over the window takes the place of the old one.
constexpr uint32_t resync_ms = 250;
// Beyond a period of late steps, what an endpoint that runs on its own clock cannot lag.
constexpr uint32_t stall_margin_ms = 10;
constexpr uint32_t stall_span_periods = 4;
// An endpoint takes audio at its clock's pace from its first period on. One that takes it
// more slowly at its start (a sound server's sink waking from idle holds a new stream back
// until its own clock catches up; Wine's count then goes down at two thirds of the clock's
// pace for as long) leaves the queue at the ceiling for the rest of the stream, dropping
// blocks, and the delay too long until the control has taken the excess out. Such a start is
// found out within its first two seconds and the endpoint is opened anew: that costs the
// start's short queue, where keeping it costs audio and delay for minutes.
// 50 ms is five of the endpoint's steps; a healthy start lags a few ms.
constexpr uint32_t start_check_ms = 2000;
constexpr uint32_t start_lag_ms = 50;
// An endpoint that falls behind again this soon after it caught up is one that does not keep
// up, not a new stall: one episode, one occurrence. A sound server's suspended sink under the
// emulator keeps up for two or three seconds between its lags.
constexpr uint32_t stall_merge_ms = 5000;
// An endpoint that lags at every start is not helped by more openings: carry on with it.
constexpr uint32_t start_reopen_limit = 3;
// 0.5 % is under a tenth of a semitone (8.6 cents), the least correction that drains a
// 100 ms stall in half a minute.
constexpr double max_correction = 0.005;
// 10 ms of level error asks for 0.15 %, which settles a disturbance with a time constant of
// about 7 s.
constexpr double gain = 0.15;
// What the error leaves gathers into a lasting part of the correction: a clock 2000 ppm away
// would otherwise hold the level 13 ms under its target (and the correction short of the
// difference, the endpoint running dry now and then). Over two minutes, many times the
// proportional part's time constant, the level comes to its mark without overshooting it.
constexpr double integral_s = 120.0;
// A level error that shrinks by more than this per second is being taken out by the
// proportional part (after a start): it says nothing about the clocks.
constexpr double converging_s = 0.0005;
// A level further than this off its mark was put there by a stall or a start, which the
// proportional part takes out: more than a clock within the bound leaves (13 ms at 2000 ppm).
constexpr double gathering_error_s = 0.02;
constexpr double smoothing_s = 4.0;
// From 0 to the bound in 2.5 s: no audible step in pitch.
constexpr double slew = 0.002;
// A gap between blocks longer than this does not move the correction further in one step.
constexpr double slew_step_limit_s = 0.1;

uint64_t frames_in(uint64_t ns, uint32_t rate)
{
	return (uint64_t)((unsigned __int128)ns * rate / 1000000000u);
}

double clamp(double value, double bound)
{
	return value > bound ? bound : value < -bound ? -bound : value;
}

void window_start(struct vmic_window_min *w, uint64_t now_ns, int64_t value)
{
	w->half_start_ns = now_ns;
	w->half_min = value;
	w->previous_half_min = INT64_MAX;
}

// Takes value at now_ns into a window of window_ms; returns whether a half ended, the value
// starting the next one.
bool window_note(struct vmic_window_min *w, uint64_t now_ns, uint32_t window_ms, int64_t value)
{
	if (now_ns - w->half_start_ns >= (uint64_t)window_ms * 500000u) {
		w->previous_half_min = w->half_min;
		w->half_min = value;
		w->half_start_ns = now_ns;
		return true;
	}
	if (value < w->half_min)
		w->half_min = value;
	return false;
}

int64_t window_least(const struct vmic_window_min *w)
{
	return w->previous_half_min < w->half_min ? w->previous_half_min : w->half_min;
}

void start_window(struct vmic_drift *d, uint64_t now_ns, uint32_t level)
{
	window_start(&d->level_window, now_ns, level);
	d->filled = false;
	d->low_level = level;
	d->smoothed_level = -1.0;
	d->last_error_s = 1.0; /* the first error seen is taken for a start's, not the clocks' */
	d->steered_frames = 0.0;
	d->unseen_frames = 0.0;
}

// The low level over the window, and the correction it asks for once a whole window is in.
void filter_level(struct vmic_drift *d, uint64_t now_ns, uint32_t level)
{
	const struct vmic_drift_config &c = d->config;
	const bool had_a_half = d->level_window.previous_half_min != INT64_MAX;
	if (window_note(&d->level_window, now_ns, c.window_ms, level)) {
		d->filled = had_a_half;
		if (d->filled) {
			// The low level still moves by a few ms from one window to the next, with the
			// longest gap in each: smoothed over a few windows, it steers by the trend. The
			// smoothing shows a change seconds late, though, and read that late a drain went
			// on past the target (a start's, 10 ms under it, the delay creeping back up over
			// the next minute). What the correction itself added to the level is known, so
			// the part of it the smoothing does not show yet is added back.
			const double low = (double)window_least(&d->level_window);
			const double half_s = c.window_ms / 2000.0;
			const double follow = half_s / (c.smoothing_s + half_s);
			if (d->smoothed_level < 0.0) {
				d->smoothed_level = low;
				d->unseen_frames = 0.0;
			} else {
				d->smoothed_level += (low - d->smoothed_level) * follow;
				d->unseen_frames = (d->unseen_frames + d->steered_frames) * (1.0 - follow);
			}
			d->steered_frames = 0.0;
			const double error_s = (d->smoothed_level + d->unseen_frames - (double)c.target_frames) / c.rate;
			// The lasting part learns from the level as it is: while it falls short of the
			// clocks' difference, what the correction adds beyond it goes to that difference
			// and never shows in the level, and counting it as on its way would hide the very
			// error the lasting part must learn from (at 2000 ppm the level was still 3 ms
			// under its mark five minutes in).
			const double level_error_s = (d->smoothed_level - (double)c.target_frames) / c.rate;
			// What an endpoint that stalls leaves queued says nothing of its clock: the excess
			// is left out when the stall ends, and the correction holds until then.
			if (!d->in_stall) {
				const bool converging = fabs(error_s) < fabs(d->last_error_s) - converging_s * half_s;
				if (!d->dropping && !converging && fabs(error_s) < gathering_error_s)
					d->integral =
						clamp(d->integral - c.integral_gain * level_error_s * half_s, c.max_correction);
				d->last_error_s = error_s;
				d->wanted = clamp(d->integral - c.gain * error_s, c.max_correction);
			}
		}
	}
	d->low_level = (uint32_t)window_least(&d->level_window);
}

// How late a block came against the audio handed over before it, counted from the earliest
// arrival over the window, in endpoint frames.
uint32_t note_arrival(struct vmic_drift *d, uint64_t now_ns, uint64_t in_ns)
{
	const struct vmic_drift_config &c = d->config;
	if (!in_ns)
		return 0;
	if (!d->anchored || now_ns < d->anchor_ns) {
		d->anchored = true;
		d->anchor_ns = now_ns;
		d->arrived_ns = in_ns;
		window_start(&d->arrival_window, now_ns, 0);
		return 0;
	}
	const int64_t lateness = (int64_t)(now_ns - d->anchor_ns) - (int64_t)d->arrived_ns;
	d->arrived_ns += in_ns;
	window_note(&d->arrival_window, now_ns, c.arrival_window_ms, lateness);
	const uint64_t late_ns = (uint64_t)(lateness - window_least(&d->arrival_window));
	if (late_ns > (uint64_t)c.resync_ms * 1000000u) {
		d->anchored = false;
		return note_arrival(d, now_ns, in_ns);
	}
	return (uint32_t)frames_in(late_ns, c.rate);
}

// The endpoint's queue goes down a period at a time while it plays on in between: a block
// coming just before a step finds up to a period more queued than one coming just after,
// though the audio ahead of both is the same. Blocks come on a clock of their own, and which
// part of the period they meet moves slowly as the two clocks' phases move: read as it
// stands, the level would move by up to a period with it, and the delay with the level.
// Counted from the endpoint's steps, the level is the audio actually ahead of the block.
void start_steps(struct vmic_drift *d, uint64_t now_ns)
{
	d->clock_frames = 0.0;
	d->consumed = 0;
	window_start(&d->step_window, now_ns, 0);
}

uint32_t note_steps(struct vmic_drift *d, uint64_t now_ns, uint64_t elapsed_ns, uint64_t taken_frames)
{
	const struct vmic_drift_config &c = d->config;
	d->consumed += taken_frames;
	d->clock_frames += (double)elapsed_ns * c.rate / 1e9 * (1.0 + d->integral);
	const int64_t ahead = (int64_t)d->clock_frames - (int64_t)d->consumed;
	window_note(&d->step_window, now_ns, c.step_window_ms, ahead);
	const int64_t since = ahead - window_least(&d->step_window);
	// Past a period, the endpoint fell behind the clock (a stall, an empty queue): the queue
	// it shows then is what it holds, less at most the period it is playing.
	return (uint32_t)(since < 0 ? 0 : since > (int64_t)c.period_frames ? c.period_frames : since);
}

void slew_correction(struct vmic_drift *d, double elapsed_s)
{
	const double step = d->config.slew * (elapsed_s < slew_step_limit_s ? elapsed_s : slew_step_limit_s);
	const double diff = d->wanted - d->correction;
	d->correction = clamp(d->correction + clamp(diff, step), d->config.max_correction);
}

// What the endpoint took since the previous block, by its queue.
uint64_t taken(const struct vmic_drift *d, uint32_t padding)
{
	return d->last_written > padding ? d->last_written - padding : 0;
}

// How far what the endpoint took falls behind the clock's time.
uint64_t behind(uint64_t elapsed, uint64_t consumed)
{
	return elapsed > consumed ? elapsed - consumed : 0;
}

// The endpoint's consumption against the clock. An empty queue played silence for the part
// of the interval its audio did not cover. A queue that goes down more slowly than the clock
// means the endpoint stalled, and the listener heard silence for that long; it is judged
// over spans of a few periods, since the endpoint takes audio a period at a time.
void note_consumption(struct vmic_drift *d, uint64_t now_ns, uint64_t elapsed_ns, uint32_t padding,
		      struct vmic_drift_step *step, bool judge_stall)
{
	const uint64_t elapsed = frames_in(elapsed_ns, d->config.rate);
	if (!padding) {
		step->ran_dry = true;
		d->ran_dry = true;
		d->dry_count++;
		if (elapsed > d->last_written)
			d->dry_frames += elapsed - d->last_written;
		d->span_elapsed = 0;
		d->span_consumed = 0;
		d->last_span_lag = 0;
		d->stalled = false;
		return;
	}
	if (!judge_stall)
		return;
	d->span_elapsed += elapsed;
	d->span_consumed += taken(d, padding);
	if (d->span_elapsed < d->config.stall_span_frames)
		return;
	// A stall begins and ends somewhere within a span, so the spans at its ends hold part
	// of its lag, under the threshold on their own: they count too, or a stall is told
	// short by up to twice the threshold (280 ms for 300 ms taken) and the excess left out
	// after it looks larger than the stall.
	const uint64_t lag = behind(d->span_elapsed, d->span_consumed);
	uint64_t counted = 0;
	if (lag > d->config.stall_frames) {
		counted = lag;
		if (!d->in_stall) {
			d->in_stall = true;
			const bool merged =
				d->had_stall && now_ns - d->stall_end_ns <= (uint64_t)d->config.stall_merge_ms * 1000000u;
			if (!merged) {
				d->stall_count++;
				d->episode_frames = 0;
				step->stall_began = true;
			}
			counted += d->last_span_lag;
		}
		d->stalled = true;
		d->last_span_lag = 0;
	} else {
		if (d->in_stall)
			counted = lag;
		d->last_span_lag = d->in_stall ? 0 : lag;
		d->stalled = false;
	}
	d->stall_frames += counted;
	d->episode_frames += counted;
	d->span_elapsed = 0;
	d->span_consumed = 0;
}

// The start's check of the endpoint's count against the clock. An empty queue played
// silence for whatever the count could not show, which is no lag of the count.
void check_start(struct vmic_drift *d, uint64_t elapsed_ns, uint32_t padding, struct vmic_drift_step *step)
{
	const struct vmic_drift_config &c = d->config;
	const uint64_t elapsed = frames_in(elapsed_ns, c.rate);
	d->check_elapsed += elapsed;
	d->check_consumed += padding ? taken(d, padding) : elapsed;
	const uint64_t lag = behind(d->check_elapsed, d->check_consumed);
	if (lag > c.start_lag_frames) {
		d->checking = false;
		if (d->reopens_in_row < c.start_reopen_limit) {
			d->reopens_in_row++;
			d->start_reopens++;
			step->start_lagged = true;
			step->lag_frames = (uint32_t)lag;
		}
	} else if (d->check_elapsed >= c.start_check_frames) {
		d->checking = false;
		d->reopens_in_row = 0;
	}
}

} // namespace

struct vmic_drift_config vmic_drift_default_config(uint32_t rate, uint32_t period_frames)
{
	struct vmic_drift_config c = {};
	c.rate = rate;
	c.target_frames = (uint32_t)((uint64_t)target_ms * rate / 1000);
	c.start_frames = (uint32_t)((uint64_t)start_ms * rate / 1000);
	c.ceiling_frames = (uint32_t)((uint64_t)ceiling_ms * rate / 1000);
	c.period_frames = period_frames ? period_frames : rate / 100;
	c.window_ms = window_ms;
	c.step_window_ms = step_window_ms;
	c.arrival_window_ms = arrival_window_ms;
	c.resync_ms = resync_ms;
	c.stall_frames = period_frames + (uint32_t)((uint64_t)stall_margin_ms * rate / 1000);
	c.stall_span_frames = stall_span_periods * (period_frames ? period_frames : rate / 100);
	c.start_check_frames = (uint32_t)((uint64_t)start_check_ms * rate / 1000);
	c.start_lag_frames = (uint32_t)((uint64_t)start_lag_ms * rate / 1000);
	c.start_reopen_limit = start_reopen_limit;
	c.stall_merge_ms = stall_merge_ms;
	c.max_correction = max_correction;
	c.gain = gain;
	c.integral_gain = gain / integral_s;
	c.smoothing_s = smoothing_s;
	c.slew = slew;
	return c;
}

void vmic_drift_init(struct vmic_drift *drift, const struct vmic_drift_config *config)
{
	*drift = {};
	drift->config = *config;
}

void vmic_drift_restart(struct vmic_drift *drift)
{
	drift->integral = 0.0;
	drift->correction = 0.0;
	drift->wanted = 0.0;
	drift->started = false;
	drift->running = false;
	drift->stalled = false;
	drift->span_elapsed = 0;
	drift->span_consumed = 0;
	drift->last_span_lag = 0;
	drift->anchored = false;
	drift->checking = false;
	// A start learns the level and the endpoint's steps afresh: what a left-out excess or a
	// dry queue asked of the endpoint before it was opened anew is moot.
	drift->level_anew = false;
	drift->ran_dry = false;
}

void vmic_drift_excess_left_out(struct vmic_drift *drift)
{
	drift->level_anew = true;
	drift->correction = drift->integral;
	drift->wanted = drift->integral;
}

uint32_t vmic_drift_lead(const struct vmic_drift *drift, uint32_t padding)
{
	if (drift->started || padding >= drift->config.start_frames)
		return 0;
	return drift->config.start_frames - padding;
}

uint32_t vmic_drift_excess(const struct vmic_drift *drift)
{
	return drift->on_time > drift->config.target_frames ? drift->on_time - drift->config.target_frames : 0;
}

uint32_t vmic_drift_bound(const struct vmic_drift *drift, uint32_t frames)
{
	return drift->running ? drift->config.ceiling_frames : drift->config.start_frames + frames;
}

bool vmic_drift_admits(const struct vmic_drift *drift, uint32_t padding, uint32_t frames)
{
	return !padding || (uint64_t)padding + frames <= vmic_drift_bound(drift, frames);
}

struct vmic_drift_step vmic_drift_block(struct vmic_drift *d, uint64_t now_ns, uint32_t padding, uint32_t held,
					uint32_t frames, uint64_t in_ns, bool written, uint32_t lead)
{
	struct vmic_drift_step step = {};
	const uint64_t level64 = (uint64_t)padding + lead + held;
	d->level = level64 > UINT32_MAX ? UINT32_MAX : (uint32_t)level64;
	d->late_frames = note_arrival(d, now_ns, in_ns);
	const uint64_t elapsed_ns = now_ns > d->last_ns ? now_ns - d->last_ns : 0;
	const uint32_t played = d->running ? note_steps(d, now_ns, elapsed_ns, taken(d, padding)) : 0;
	const uint32_t since_step = played < padding ? played : padding;
	const uint64_t on_time64 = level64 - since_step + d->late_frames;
	const uint32_t on_time = on_time64 > UINT32_MAX ? UINT32_MAX : (uint32_t)on_time64;
	d->on_time = on_time;

	// A block refused was refused by the bound in force when it came: the start's level if
	// the endpoint had not yet taken audio, even when this very block shows it has begun.
	const bool refused_before_start = !written && !d->running;
	if (!d->started) {
		d->started = true;
		d->running = false;
		d->start_ns = now_ns;
	} else if (!d->running) {
		// The first audio the endpoint takes: its clock starts here, and so does the level's.
		if (padding < d->last_written) {
			d->running = true;
			step.began_running = true;
			note_consumption(d, now_ns, elapsed_ns, padding, &step, false);
			start_steps(d, now_ns);
			start_window(d, now_ns, on_time);
			d->checking = true;
			d->check_elapsed = 0;
			d->check_consumed = 0;
		}
	} else {
		if (d->checking)
			check_start(d, elapsed_ns, padding, &step);
		note_consumption(d, now_ns, elapsed_ns, padding, &step, true);
		// An endpoint that played its queue out went on stepping with nothing to take:
		// where its steps fall is learned anew once it has audio again.
		if (padding && d->ran_dry) {
			d->ran_dry = false;
			start_steps(d, now_ns);
		}
		// The gathered part of the correction stands for the clocks' difference, which it
		// cancels: only what goes beyond it moves the level.
		d->steered_frames +=
			(d->correction - d->integral) * (double)d->config.rate * ((double)elapsed_ns / 1e9);
		if (d->level_anew) {
			d->level_anew = false;
			start_window(d, now_ns, on_time);
		} else {
			filter_level(d, now_ns, on_time);
		}
		slew_correction(d, (double)elapsed_ns / 1e9);
	}
	d->last_ns = now_ns;

	if (refused_before_start) {
		d->start_skipped_frames += frames;
		return step;
	}
	if (!written) {
		d->dropping = true;
		if (!d->drop_open) {
			d->drop_open = true;
			if (!d->had_drop || now_ns - d->drop_end_ns > (uint64_t)d->config.stall_merge_ms * 1000000u) {
				d->drop_occurrences++;
				d->occurrence_frames = 0;
				step.drop_began = true;
			}
		}
		d->dropped_blocks++;
		d->dropped_frames += frames;
		d->occurrence_frames += frames;
		d->last_written = padding;
		return step;
	}
	d->dropping = false;
	// The endpoint takes audio at its clock's pace again: the episode ends, and the drops in it.
	if (d->in_stall && !d->stalled) {
		d->in_stall = false;
		d->had_stall = true;
		d->stall_end_ns = now_ns;
		// Where its steps fall is not where they fell before it stalled: learned anew.
		start_steps(d, now_ns);
		step.stall_ended = true;
		step.stall_lag_frames = d->episode_frames;
	}
	if (d->drop_open && !d->in_stall) {
		d->drop_open = false;
		d->had_drop = true;
		d->drop_end_ns = now_ns;
		step.drop_ended = true;
		step.ended_frames = d->occurrence_frames;
	}
	const uint64_t queued = (uint64_t)padding + lead + frames;
	d->last_written = queued > UINT32_MAX ? UINT32_MAX : (uint32_t)queued;
	return step;
}

void vmic_drift_arrival(struct vmic_drift *drift, uint64_t now_ns, uint64_t in_ns)
{
	drift->late_frames = note_arrival(drift, now_ns, in_ns);
}

double vmic_drift_ms(const struct vmic_drift *drift, uint64_t frames)
{
	return drift->config.rate ? (double)frames * 1000.0 / drift->config.rate : 0.0;
}
