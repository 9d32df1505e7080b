#pragma once
// Following the endpoint's clock: the virtual-microphone renderer's queue ahead of the
// endpoint is held at a target level by steering its resampler's ratio by a small, bounded
// amount, instead of dropping audio when the capture clock and the endpoint clock drift
// apart. Pure arithmetic on figures the caller measures (no device, no clock of its own),
// so that a driven clock can test it. Internal to the core library.

#include <stdint.h>

struct vmic_drift_config {
	uint32_t rate;           /* endpoint frames per second */
	uint32_t target_frames;  /* the on-time low level the queue is held at */
	uint32_t start_frames;   /* queued by a start, ahead of its first block */
	uint32_t ceiling_frames; /* a block that would take the queue past this is dropped */
	uint32_t period_frames;  /* the endpoint takes audio in steps of this many frames */
	uint32_t window_ms;      /* the low level is the least level seen over this window */
	uint32_t step_window_ms; /* where the endpoint's steps fall is told over this window */
	uint32_t arrival_window_ms; /* a block's lateness is told against the earliest over this window */
	uint32_t resync_ms;      /* a block later than this restarts the arrivals' count (a pause) */
	uint32_t stall_frames;   /* endpoint behind the clock by more than this over a span: a stall */
	uint32_t stall_span_frames; /* the span the endpoint's consumption is judged over */
	uint32_t start_check_frames; /* the endpoint's count is checked against the clock this long after it starts */
	uint32_t start_lag_frames;   /* an endpoint further behind the clock than this over that check is reopened */
	uint32_t start_reopen_limit; /* reopenings in a row for a lagging start, at most */
	uint32_t stall_merge_ms; /* a stall this soon after the previous one ended belongs to its episode */
	double max_correction;   /* bound of the correction, as a fraction of the rate */
	double gain;             /* correction per second of level error (1/s) */
	double integral_gain;    /* correction gathered per second of level error and second (1/s^2) */
	double smoothing_s;      /* time constant the low level is smoothed with */
	double slew;             /* the correction changes by at most this much per second */
};

/* The settings the renderer uses for an endpoint rate and period (in frames). */
struct vmic_drift_config vmic_drift_default_config(uint32_t rate, uint32_t period_frames);

/* The least of the values seen over a window, kept as two halves: the current one and the
 * one before it (INT64_MAX before a half has ended). */
struct vmic_window_min {
	uint64_t half_start_ns;
	int64_t half_min;
	int64_t previous_half_min;
};

struct vmic_drift {
	struct vmic_drift_config config;

	/* The low level: the least on-time level in the current half window and the previous one. */
	bool started;
	bool running; /* the endpoint has taken audio since the start */
	uint64_t start_ns; /* the first block after the start */
	bool filled; /* a whole window has been seen since the start */
	struct vmic_window_min level_window;
	uint32_t low_level;
	double smoothed_level; /* frames; what the correction steers by (< 0 before the first window) */
	double steered_frames; /* what the correction added to the level since the last half window */
	double unseen_frames;  /* what the correction added that the smoothing does not show yet */

	/* Where the endpoint's steps fall: its queue stays put between two steps while it plays
	 * on. The clock's frames since it began running (counted at the clocks' difference the
	 * correction has learned) less what its queue shows it took are least just after a step;
	 * how far a block's figure lies above that least is how much it played since its last
	 * step. */
	double clock_frames;   /* its clock's frames since it began running, at the clocks' difference */
	uint64_t consumed;     /* frames its queue shows it took since then */
	struct vmic_window_min step_window;

	/* Arrivals: how late each block comes against the audio time handed over since an anchor.
	 * A block that comes late finds the queue lower by as much as it is late; counted back,
	 * the level is the same whether the capture side hands blocks over evenly or in bursts. */
	bool anchored;
	uint64_t anchor_ns;
	uint64_t arrived_ns;     /* audio handed over since the anchor, before the latest block */
	struct vmic_window_min arrival_window; /* lateness (ns): the earliest arrival */
	uint32_t late_frames;    /* how late the latest block came, in endpoint frames */

	double correction;     /* now applied: > 0 makes more output frames than nominal */
	double integral;       /* the part of the correction gathered from the error over time: the clocks' difference */
	double last_error_s;   /* the level's error at the previous half window */
	double wanted;         /* where the correction is heading */
	uint64_t last_ns;      /* the previous block */
	uint32_t last_written; /* endpoint frames queued after the previous block was written */
	uint32_t level;        /* the queue level at the latest block, before writing it */
	uint32_t on_time;      /* the same counted as if the block had come on time */
	bool level_anew;       /* the level is learned anew from the next block (an excess was left out) */
	bool ran_dry;          /* the queue was found empty since the endpoint's steps were last learned */

	/* Counters kept across restarts. */
	bool dropping;
	bool drop_open; /* an occurrence of drops runs (it ends with the stall episode it is in) */
	/* Drops that begin again within stall_merge_ms after the last ended go on with its
	 * occurrence: an endpoint that keeps its queue at the ceiling drops a block now and then. */
	bool had_drop;
	uint64_t drop_end_ns;
	uint32_t occurrence_frames; /* dropped in the current occurrence */
	uint64_t drop_occurrences;
	uint64_t dropped_blocks;
	uint64_t dropped_frames;
	uint64_t start_skipped_frames; /* not written before the endpoint took audio */
	uint64_t dry_count;   /* blocks that found the endpoint's queue empty */
	uint64_t dry_frames;  /* the silence it played for want of audio, as far as the clock tells */
	uint64_t stall_count; /* times the endpoint took audio slower than the clock */
	uint64_t stall_frames; /* how far it fell behind the clock then */
	bool stalled;
	/* An episode of stalls: the endpoint behind its clock in one span after another, with
	 * at most stall_merge_ms between them; counted once. */
	bool in_stall;
	bool had_stall;
	uint64_t stall_end_ns;
	uint64_t episode_frames; /* how far behind the clock it fell in the episode */
	uint64_t span_elapsed; /* the current span: frames of clock time and frames the endpoint took */
	uint64_t span_consumed;
	uint64_t last_span_lag; /* the lag of the previous span, under the threshold: a stall seen next began in it */

	/* The start's check: clock time and what the endpoint's count took since it began running. */
	bool checking;
	uint64_t check_elapsed;
	uint64_t check_consumed;
	uint32_t reopens_in_row; /* reopenings for a lagging start since a start last passed its check */
	uint64_t start_reopens;  /* counted across restarts */
};

/* Fresh state for config; every counter 0. */
void vmic_drift_init(struct vmic_drift *drift, const struct vmic_drift_config *config);
/* A new start of the endpoint (opened again): level and correction start over, counters stay. */
void vmic_drift_restart(struct vmic_drift *drift);
/* How far the on-time level of the latest block lies above the target, in frames (0 below). */
uint32_t vmic_drift_excess(const struct vmic_drift *drift);
/* The excess is being left out of the blocks that come next (none reaches vmic_drift_block
 * until it is): the level is learned anew from the next block, and the correction goes back
 * to the clocks' difference, since what the level showed before says nothing of it. */
void vmic_drift_excess_left_out(struct vmic_drift *drift);

/* Silence to queue ahead of the first block after a start, in frames: the queue then starts
 * a little above its target level. */
uint32_t vmic_drift_lead(const struct vmic_drift *drift, uint32_t padding);

/* The most the queue may hold with a block of frames written: the ceiling once the endpoint
 * takes audio; before that, the start's level. An endpoint that starts playing only a while
 * after it was opened would otherwise gather every block of that while, and they would
 * lengthen the delay until the correction took them off again. */
uint32_t vmic_drift_bound(const struct vmic_drift *drift, uint32_t frames);
/* Whether a block of frames may be written on a queue holding padding frames: always into
 * an empty queue, else only within the bound. */
bool vmic_drift_admits(const struct vmic_drift *drift, uint32_t padding, uint32_t frames);

/* What the latest block did. */
struct vmic_drift_step {
	bool drop_began;       /* first block dropped of an occurrence */
	bool drop_ended;       /* the first block written after an occurrence */
	uint32_t ended_frames; /* for drop_ended: frames the occurrence dropped */
	bool ran_dry;
	bool began_running; /* the endpoint took its first audio since the start */
	bool start_lagged;     /* the endpoint took audio more slowly than the clock at its start: reopen it */
	uint32_t lag_frames; /* for start_lagged: how far behind the clock it was */
	bool stall_began;    /* a new episode of the endpoint behind its clock */
	bool stall_ended;    /* the episode ended: the endpoint takes audio at its clock's pace again */
	uint64_t stall_lag_frames; /* for stall_ended: how far behind the clock it fell in it */
};

/* One block at now_ns: padding frames queued in the endpoint and held frames in the renderer
 * ahead of it, frames the block's size at the endpoint, in_ns the audio time it carries as
 * handed over (before resampling; 0 if unknown), written whether it went to the endpoint
 * (lead frames of silence before it). Updates the level, the counters and the correction;
 * returns what changed. */
struct vmic_drift_step vmic_drift_block(struct vmic_drift *drift, uint64_t now_ns, uint32_t padding, uint32_t held,
					uint32_t frames, uint64_t in_ns, bool written, uint32_t lead);

/* A block handed over at now_ns that reached no write to the endpoint (the resampler kept it
 * for the next one, the sync held it): its audio time counts among what was handed over, or
 * every later block would seem late by as much. */
void vmic_drift_arrival(struct vmic_drift *drift, uint64_t now_ns, uint64_t in_ns);

double vmic_drift_ms(const struct vmic_drift *drift, uint64_t frames);
