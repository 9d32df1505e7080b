// The bleep filter plug-in: an audio filter on the virtual-microphone path that holds the
// source's audio back by a fixed delay and overwrites the samples inside bleep windows
// (written by the program, or found by the recogniser worker on the live audio) with a
// tone or silence before they leave the delay line.

// stdio.h first, so that the log format checks know the C99 formatter (%zu) is in use.
#include <stdio.h>

#include <math.h>
#include <string.h>

#include <atomic>
#include <new>

#include "asr-worker.h"
#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-file.h"
#include "foundation/os-time.h"
#include "media/audio-resampler.h"
#include "objects/kiv.h"
#include "word-list.h"

// Settings and audio meet through a handover: an update builds a config and a window list and
// parks them under mutex, and the audio callback takes them over at its next block. That callback
// collects the windows the worker has found, queues a copy of the block stamped with its capture
// time, feeds the same copy to the worker, and lets the oldest frames out once the line holds more
// than delay_frames. Windows are matched against capture time as frames leave, so the delay is the
// time the recogniser has to find a word. The worker pointer is shared under worker_mutex, while
// the queue, the adopted windows and the tone phase are used without a lock by the audio callback.
KIV_DECLARE_MODULE()
KIV_MODULE_USE_DEFAULT_LOCALE("vorn-bleep-filter", "en-US")

KIV_MODULE_EXPORT const char *kiv_module_author(void);
const char *kiv_module_author(void)
{
	return "Vorn";
}

namespace {

constexpr uint32_t max_delay_ms = 10000;
// Bounds both kinds of list. The automatic list is allocated at this full size once, while a
// manual list is allocated for the windows in the settings.
constexpr size_t max_windows = 64;
// Counted from a window's end. At 60 s it is well above the 10 s limit on the delay, so a window
// is not dropped while audio captured inside it still waits in the line.
constexpr uint64_t window_lifetime_ns = 60000000000ULL;
// 2*pi rounded to single precision: the phase wraps at exactly this value.
constexpr double two_pi_f = 6.2831854820251465;
constexpr uint32_t feed_rate = 16000;

// A plain snapshot with no pointers in it, so it can be copied by assignment and released with a
// single bfree.
struct bleep_config {
	uint32_t delay_ms;
	bool tone;
	bool sync_probe;
	double tone_hz;
	double gain;
	size_t channels;
	uint32_t sample_rate;
	// Derived from delay_ms and sample_rate, so it has to be worked out again when either changes.
	// At 5000 ms and 48000 Hz it is 240000.
	uint64_t delay_frames;
};

// Times are on the os_gettime_ns clock, the one used to stamp queued blocks, and both ends are
// inclusive when frames are matched.
struct bleep_window {
	uint64_t start_ns;
	uint64_t end_ns;
	// Set when the window first overwrites a frame. It keeps the "applied" message to one per
	// window and tells expiry whether to warn that the window went unused.
	bool applied;
};

struct bleep_window_list {
	bleep_window *items;
	size_t count;
};

// One queued block: a copy of its planes, each in a buffer the node owns. data[ch] is
// null for a plane the block did not have, and otherwise points at buffer[ch].
struct delay_node {
	delay_node *next;
	float *data[MAX_AV_PLANES];
	float *buffer[MAX_AV_PLANES];
	// Shared by all the node's buffers: when a larger block needs more room, they are all dropped
	// together and allocated again at the new size.
	uint32_t capacity; // frames each buffer holds
	uint32_t frames;
	uint64_t start_ns;
};

// Released nodes kept, buffers and all, for the blocks to come: in steady flow one block
// leaves as one arrives, so a few spares spare every block its allocations.
constexpr size_t max_spare_nodes = 8;

// Allocated in create and released in destroy. Fields fall into three groups by who touches them:
// the pending pair under mutex, the recogniser settings under asr_mutex, and the delay line and
// window lists, which the audio callback uses without a lock.
struct bleep_filter {
	kiv_source_t *source;
	pthread_mutex_t mutex;
	// Null when there is nothing new to adopt. Update replaces an older value that has not been
	// taken yet, so the audio callback sees just the latest settings.
	bleep_config *pending_config;
	bleep_window_list *pending_windows;

	bleep_config config;
	delay_node *fifo_head;
	delay_node *fifo_tail;
	delay_node *spare_nodes;
	size_t spare_count;
	// Frames of fifo_head already released: blocks leave in pieces when the source's block
	// size changes, so the line is counted in frames, not blocks.
	uint32_t head_offset;
	// Equals the frames of all queued nodes less head_offset. Whatever changes the queue has to
	// change this too, since it alone decides how much leaves the line.
	uint64_t buffered_frames;
	// Kept from block to block and window to window, so a tone that spans several pieces continues
	// without a jump in the waveform.
	double tone_phase;
	bleep_window_list manual_windows;

	asr_worker *worker;
	// The settings last applied, compared with new ones to choose between leaving the worker
	// alone, changing its parameters and restarting it.
	asr_settings asr;
	char *word_file_path;
	bleep_window_list auto_windows;

	audio_resampler_t *resampler;
	uint32_t resampler_rate;
	size_t resampler_channels;
	uint64_t fed_samples;
	bool feed_failure_logged;
	// Raised by the worker's callback and by status changes, and cleared by the audio callback,
	// which then asks for the settings form to be refreshed.
	std::atomic<bool> refresh_properties;

	// The worker is replaced by update while the capture thread feeds it: the capture
	// thread holds worker_mutex while it uses the pointer, and update only swaps the
	// pointer under it, stopping the old worker outside the lock.
	pthread_mutex_t worker_mutex;
	// Serialises the recogniser settings of concurrent updates.
	pthread_mutex_t asr_mutex;
};

// Falls back to the key itself when the lookup fails, so callers can pass the result straight to a
// %s or a label without a null check.
const char *text(const char *key)
{
	const char *out = nullptr;
	return kiv_module_get_string(key, &out) && out ? out : key;
}

/* ------------------------------------------------------------------------- */
/* Settings */

void read_config(kiv_data_t *settings, bleep_config *cfg)
{
	memset(cfg, 0, sizeof(*cfg));

	const uint32_t delay = (uint32_t)kiv_data_get_int(settings, "delay_ms");
	cfg->delay_ms = delay > max_delay_ms ? max_delay_ms : delay;

	const char *mode = kiv_data_get_string(settings, "mode");
	// Tone is the fallback: a missing or unknown mode still covers the window with a tone, and
	// just the exact string "silence" turns it off.
	cfg->tone = !mode || strcmp(mode, "silence") != 0;
	cfg->sync_probe = kiv_data_get_bool(settings, "sync_probe");

	// A frequency that is not a number would fill every window with NaN samples.
	const double hz = kiv_data_get_double(settings, "tone_hz");
	cfg->tone_hz = (!isfinite(hz) || hz < 20.0) ? 1000.0 : hz;

	const float db = (float)kiv_data_get_double(settings, "tone_db");
	// Decibels to a linear factor: the default of -6 gives 10^(-0.3), about 0.501. A level or
	// result that is not finite gives a gain of 0, so the window is silent instead of filled with
	// NaN.
	const float gain = powf(10.0f, db / 20.0f);
	cfg->gain = (isfinite(db) && isfinite(gain)) ? (double)gain : 0.0;

	audio_t *audio = kiv_get_audio();
	if (audio) {
		cfg->sample_rate = audio_output_get_sample_rate(audio);
		cfg->channels = audio_output_get_channels(audio);
	}
	// Widened to 64 bits before multiplying: 10000 ms at 768000 Hz is 7680000000, which does not
	// fit in 32 bits.
	cfg->delay_frames = (uint64_t)cfg->delay_ms * cfg->sample_rate / 1000;
}

// Compares in 64 bits and narrows last, so a huge setting lands on the limit instead of wrapping
// to an unrelated 32-bit value.
int32_t clamp_i32(long long value, int32_t lo, int32_t hi)
{
	return value < lo ? lo : value > hi ? hi : (int32_t)value;
}

void read_asr_settings(kiv_data_t *settings, asr_settings *asr)
{
	// Gives every field a defined value before the settings are read.
	memset(asr, 0, sizeof(*asr));
	asr->asr_enabled = kiv_data_get_bool(settings, "asr_enabled");
	const char *dir = kiv_data_get_string(settings, "model_dir");
	// Cuts a path that is too long and always terminates it, which the strcmp of two model_dir
	// values in apply_asr_settings relies on.
	snprintf(asr->model_dir, sizeof(asr->model_dir), "%s", dir ? dir : "");
	asr->asr_num_threads = clamp_i32(kiv_data_get_int(settings, "asr_num_threads"), 1, 8);
	asr->fuzzy_pinyin = kiv_data_get_bool(settings, "fuzzy_pinyin");
	// A negative head pad would reach back over the whole delay line, so padding stops at 0.
	asr->head_pad_ms = clamp_i32(kiv_data_get_int(settings, "head_pad_ms"), 0, INT32_MAX);
	asr->tail_pad_ms = clamp_i32(kiv_data_get_int(settings, "tail_pad_ms"), 0, INT32_MAX);
}

// Frees the array but not the list structure, so it serves lists embedded in the filter as well as
// heap ones, whose owners call bfree on the structure afterwards.
void window_list_free(bleep_window_list *list)
{
	bfree(list->items);
	list->items = nullptr;
	list->count = 0;
}

// Always returns a list the caller owns, empty when the setting is missing. An empty list still
// matters: adopting it clears the manual windows that were in force.
bleep_window_list *read_manual_windows(kiv_data_t *settings)
{
	bleep_window_list *list = (bleep_window_list *)bzalloc(sizeof(bleep_window_list));
	kiv_data_array_t *array = kiv_data_get_array(settings, "bleep_windows");
	if (!array)
		return list;

	// Only the first max_windows entries are read. Entries that are null or do not end after they
	// start are skipped, so the resulting count can be lower than the array's size.
	size_t count = kiv_data_array_count(array);
	if (count > max_windows)
		count = max_windows;
	if (count)
		list->items = (bleep_window *)bzalloc(count * sizeof(bleep_window));
	for (size_t i = 0; i < count; i++) {
		kiv_data_t *item = kiv_data_array_item(array, i);
		if (!item)
			continue;
		const uint64_t start = (uint64_t)kiv_data_get_int(item, "start_ns");
		const uint64_t end = (uint64_t)kiv_data_get_int(item, "end_ns");
		kiv_data_release(item);
		if (end > start)
			list->items[list->count++] = {start, end, false};
	}
	kiv_data_array_release(array);
	return list;
}

// Stores the status when there are settings to hold it, and in any case raises the flag that makes
// the next audio block refresh the form.
void set_status(bleep_filter *f, kiv_data_t *settings, const char *status)
{
	if (settings)
		kiv_data_set_string(settings, "asr_status", status);
	f->refresh_properties.exchange(true);
}

/* ------------------------------------------------------------------------- */
/* Recogniser worker */

void worker_status_changed(void *param)
{
	static_cast<bleep_filter *>(param)->refresh_properties.exchange(true);
}

// The host structure and both model paths are local to this call, and the paths are freed as soon
// as the start returns. Param is the filter itself, so the worker has to be stopped before the
// filter is freed.
asr_worker *start_worker(bleep_filter *f, kiv_data_t *settings, const asr_settings *asr)
{
	kiv_module_t *module = kiv_current_module();
	char *models_data = module ? kiv_find_module_file(module, "models") : nullptr;
	char *models_config = module ? kiv_module_get_config_path(module, "vorn-bleep-models") : nullptr;

	asr_worker_host host = {};
	host.signals = kiv_source_get_signal_handler(f->source);
	host.settings = settings;
	host.update_properties = worker_status_changed;
	host.param = f;
	host.models_data_path = models_data;
	host.models_config_path = models_config;

	asr_worker *worker = asr_worker_start(&host, asr, f->word_file_path);
	bfree(models_data);
	bfree(models_config);
	return worker;
}

// The one place that changes the pointer while audio may be flowing. Taking the lock waits for a
// block that is using the old worker to finish with it.
void set_worker(bleep_filter *f, asr_worker *worker)
{
	mutex_guard lock(&f->worker_mutex);
	f->worker = worker;
}

// Brings the worker in line with the settings by one of three routes: start when none runs, adjust
// parameters in place, or stop and perhaps start again. Holding asr_mutex throughout keeps two
// updates from both starting a worker.
void apply_asr_settings(bleep_filter *f, kiv_data_t *settings)
{
	mutex_guard lock(&f->asr_mutex);

	asr_settings next;
	read_asr_settings(settings, &next);
	// Delay-only mode overrides the recogniser switch, and the combined result is stored back so
	// that later comparisons see what was actually applied.
	const bool enabled = !kiv_data_get_bool(settings, "vorn_delay_only") && next.asr_enabled;
	next.asr_enabled = enabled;

	// Read without worker_mutex because the pointer is changed under asr_mutex, which is held
	// here. The audio callback just reads it.
	asr_worker *running = f->worker;
	// After a failed start the pointer is null, so the next update with the recogniser enabled
	// comes through here and tries again.
	if (!running) {
		if (enabled) {
			asr_worker *worker = start_worker(f, settings, &next);
			set_worker(f, worker);
			f->asr = next;
			if (!worker)
				set_status(f, settings, "model error: worker failed to start");
		} else {
			// Reports "disabled" just on the change from enabled, so an update of some unrelated
			// setting does not refresh the form each time.
			if (f->asr.asr_enabled)
				set_status(f, settings, "disabled");
			f->asr = next;
		}
		return;
	}

	// Same model and thread count: padding and fuzzy matching can be changed on the running
	// worker. A change to either of the first two needs a new worker.
	if (enabled && strcmp(next.model_dir, f->asr.model_dir) == 0 &&
	    next.asr_num_threads == f->asr.asr_num_threads) {
		if (next.fuzzy_pinyin != f->asr.fuzzy_pinyin || next.head_pad_ms != f->asr.head_pad_ms ||
		    next.tail_pad_ms != f->asr.tail_pad_ms) {
			asr_worker_set_params(running, next.fuzzy_pinyin, next.head_pad_ms, next.tail_pad_ms);
			f->asr = next;
		}
		return;
	}

	if (!enabled)
		asr_worker_set_exit_status(running, "disabled");
	// Unpublish before stopping. Once this returns, the audio callback can no longer pick up the
	// old pointer, and the stop can take its time without holding up audio.
	set_worker(f, nullptr);
	asr_worker_stop(running);
	memset(&f->asr, 0, sizeof(f->asr));

	bool failed = false;
	if (enabled) {
		asr_worker *worker = start_worker(f, settings, &next);
		set_worker(f, worker);
		if (!worker) {
			failed = true;
			set_status(f, settings, "model error: worker failed to start");
		}
	} else {
		set_status(f, settings, "disabled");
	}
	if (!failed)
		f->asr = next;
}

/* ------------------------------------------------------------------------- */
/* Delay line */

void free_node(delay_node *node)
{
	for (size_t i = 0; i < MAX_AV_PLANES; i++)
		bfree(node->buffer[i]);
	bfree(node);
}

void free_nodes(delay_node *node)
{
	while (node) {
		delay_node *next = node->next;
		free_node(node);
		node = next;
	}
}

// Takes ownership of the node. Its buffers and capacity stay as they are, so the next block that
// fits can reuse them with nothing but a copy.
void recycle_node(bleep_filter *f, delay_node *node)
{
	if (f->spare_count >= max_spare_nodes) {
		free_node(node);
		return;
	}
	node->next = f->spare_nodes;
	f->spare_nodes = node;
	f->spare_count++;
}

// A node holding a copy of block's planes (those of the first channels).
delay_node *copy_block(bleep_filter *f, const struct kiv_audio_data *block, size_t channels)
{
	delay_node *node = f->spare_nodes;
	if (node) {
		f->spare_nodes = node->next;
		f->spare_count--;
	} else {
		node = (delay_node *)bzalloc(sizeof(delay_node));
	}
	node->next = nullptr;
	// Old contents are not needed, so buffers are freed here and allocated again below for just
	// the planes in use. A smaller block keeps the larger buffer: 480 frames fit a node that once
	// held 1024.
	if (node->capacity < block->frames) {
		for (size_t ch = 0; ch < MAX_AV_PLANES; ch++) {
			bfree(node->buffer[ch]);
			node->buffer[ch] = nullptr;
		}
		node->capacity = block->frames;
	}
	node->frames = block->frames;
	const size_t bytes = (size_t)block->frames * sizeof(float);
	for (size_t ch = 0; ch < MAX_AV_PLANES; ch++) {
		// Cleared for each plane because a recycled node still carries pointers from its previous
		// block.
		node->data[ch] = nullptr;
		if (ch >= channels || !block->data[ch] || !bytes)
			continue;
		if (!node->buffer[ch])
			node->buffer[ch] = (float *)bmalloc((size_t)node->capacity * sizeof(float));
		memcpy(node->buffer[ch], block->data[ch], bytes);
		node->data[ch] = node->buffer[ch];
	}
	return node;
}

// Drops the queued audio and puts all four queue fields back to empty together. Spare nodes are
// kept, as their buffers fit any channel layout.
void free_queue(bleep_filter *f)
{
	free_nodes(f->fifo_head);
	f->fifo_head = f->fifo_tail = nullptr;
	f->head_offset = 0;
	f->buffered_frames = 0;
}

void free_line(bleep_filter *f)
{
	free_queue(f);
	free_nodes(f->spare_nodes);
	f->spare_nodes = nullptr;
	f->spare_count = 0;
}

// Works on a list whose array was allocated here at max_windows entries. Manual lists may be
// shorter, so they must not be passed in.
void push_window(bleep_window_list *list, uint64_t start, uint64_t end)
{
	if (end <= start)
		return;
	if (!list->items)
		list->items = (bleep_window *)bzalloc(max_windows * sizeof(bleep_window));
	// When the list is full, the oldest entry is shifted out to make room, so the newest window is
	// kept.
	if (list->count == max_windows) {
		memmove(list->items, list->items + 1, (max_windows - 1) * sizeof(bleep_window));
		list->count--;
	}
	list->items[list->count++] = {start, end, false};
}

// The worker hands over the whole pending list at once, and this function owns it from then on:
// the windows are copied and the list is freed.
void take_hits(bleep_filter *f, asr_worker *worker)
{
	asr_hit_list *hits = asr_worker_take_hits(worker);
	if (!hits)
		return;
	for (size_t i = 0; i < hits->count; i++)
		push_window(&f->auto_windows, hits->items[i].start_ns, hits->items[i].end_ns);
	asr_hit_list_free(hits);
}

// The format must take the name and then four %llu values: seconds and milliseconds of the start,
// then of the end. A start of 12345678901 ns prints as 12.345.
void log_window(int level, const char *format, const char *name, const bleep_window &w)
{
	blog(level, format, name, (unsigned long long)(w.start_ns / 1000000000ULL),
	     (unsigned long long)((w.start_ns % 1000000000ULL) / 1000000ULL),
	     (unsigned long long)(w.end_ns / 1000000000ULL),
	     (unsigned long long)((w.end_ns % 1000000000ULL) / 1000000ULL));
}

// Compacts the list in place and keeps its order. The write index never passes the read index, so
// entries still to be examined are not overwritten.
void expire_windows(bleep_window_list *list, const char *name, uint64_t now)
{
	size_t kept = 0;
	for (size_t i = 0; i < list->count; i++) {
		const bleep_window &w = list->items[i];
		// Saturating, so that a window ending near the clock's limit does not wrap and expire at once.
		const uint64_t until = w.end_ns > UINT64_MAX - window_lifetime_ns ? UINT64_MAX
										    : w.end_ns + window_lifetime_ns;
		if (until > now) {
			list->items[kept++] = w;
			continue;
		}
		if (!w.applied)
			log_window(LOG_WARNING,
				   "[vorn-bleep] bleep window expired UNUSED (%s) [%llu.%03llu, %llu.%03llu]s - audio was NOT bleeped",
				   name, w);
	}
	list->count = kept;
}

// Works out one value and writes it to all present channels, advancing the phase after the channel
// loop so that the channels stay identical.
void write_tone_sample(bleep_filter *f, delay_node *node, uint32_t j)
{
	const bleep_config &cfg = f->config;
	const float value = cfg.tone ? (float)(sin(f->tone_phase) * cfg.gain) : 0.0f;
	for (size_t ch = 0; ch < cfg.channels && ch < MAX_AV_PLANES; ch++)
		if (node->data[ch])
			node->data[ch][j] = value;
	if (cfg.tone) {
		// Phase step for one frame: 1000 Hz at 48000 Hz adds about 0.131 radians, a full turn in
		// 48 frames.
		f->tone_phase += cfg.tone_hz * two_pi_f / cfg.sample_rate;
		if (f->tone_phase > two_pi_f)
			f->tone_phase -= two_pi_f;
	}
}

// Applies one window list to the frames first..first+count-1 of node; each frame keeps
// the time it had when the node was queued, whichever piece of the node leaves now.
void apply_windows(bleep_filter *f, delay_node *node, uint32_t first, uint32_t count, bleep_window_list *list,
		   const char *name, bool manual)
{
	// Divides by the sample rate, which the audio callback has checked to be non-zero before
	// anything is queued or released.
	const double ns_per_frame = 1e9 / f->config.sample_rate;
	const uint64_t piece_start = node->start_ns + (uint64_t)(first * ns_per_frame);
	const uint64_t piece_end = node->start_ns + (uint64_t)((first + count) * ns_per_frame);

	for (size_t i = 0; i < list->count; i++) {
		bleep_window &w = list->items[i];
		// Quick rejection of windows that miss the whole piece, before the walk over its frames.
		if (w.end_ns < piece_start || w.start_ns > piece_end)
			continue;

		bool touched = false;
		uint64_t first_t = 0;
		for (uint32_t j = first; j < first + count; j++) {
			// Computed from the node's start for each frame instead of summed step by step, so
			// rounding does not build up and a split block gives the same times as a whole one.
			const uint64_t t = node->start_ns + (uint64_t)(j * ns_per_frame);
			if (t < w.start_ns || t > w.end_ns)
				continue;
			if (!touched)
				first_t = t;
			touched = true;
			write_tone_sample(f, node, j);
		}
		if (!touched)
			continue;

		if (!w.applied) {
			w.applied = true;
			log_window(LOG_INFO, "[vorn-bleep] bleep applied (%s) [%llu.%03llu, %llu.%03llu]s", name, w);
		}
		if (manual && f->config.sync_probe)
			blog(LOG_INFO, "[syncprobe] ain t=%llu b=%llu arc=%llu", (unsigned long long)first_t,
			     (unsigned long long)node->start_ns, (unsigned long long)os_gettime_ns());
	}
}

// Moves count frames from the front of the line into block, bleeping them on the way.
void release_frames(bleep_filter *f, struct kiv_audio_data *block, uint32_t count)
{
	const size_t channels = f->config.channels < MAX_AV_PLANES ? f->config.channels : MAX_AV_PLANES;
	uint32_t written = 0;
	// One pass handles one node or part of it. With 200 frames left in the head node and 480
	// wanted, the first pass takes 200, retires the node, and the next takes 280 from the
	// following one.
	while (written < count && f->fifo_head) {
		delay_node *node = f->fifo_head;
		const uint32_t left = node->frames - f->head_offset;
		const uint32_t take = left < count - written ? left : count - written;
		if (take) {
			// Both lists write into the node before the copy below, so the block receives samples
			// that are already covered.
			apply_windows(f, node, f->head_offset, take, &f->manual_windows, "manual", true);
			apply_windows(f, node, f->head_offset, take, &f->auto_windows, "auto", false);
			for (size_t ch = 0; ch < channels; ch++)
				if (node->data[ch] && block->data[ch])
					memcpy((float *)block->data[ch] + written, node->data[ch] + f->head_offset,
					       (size_t)take * sizeof(float));
			written += take;
			f->head_offset += take;
		}
		// Also reached with take at 0, so a node without frames is retired instead of holding the
		// loop at the same place for ever.
		if (f->head_offset == node->frames) {
			f->fifo_head = node->next;
			if (!f->fifo_head)
				f->fifo_tail = nullptr;
			f->head_offset = 0;
			recycle_node(f, node);
		}
	}
	f->buffered_frames -= written;
	// The block now describes what was written, which can be fewer frames than it brought in.
	block->frames = written;
}

// The listed counts are cast straight to the layout value. Anything else, including 2, becomes
// stereo.
enum kiv_speaker_layout layout_for_channels(size_t channels)
{
	switch (channels) {
	case 0:
	case 1:
	case 3:
	case 4:
	case 5:
	case 6:
	case 8:
		return (enum kiv_speaker_layout)channels;
	default:
		return SPEAKERS_STEREO;
	}
}

// Runs before the node joins the queue, so the worker hears the audio as it arrives and before any
// tone is written over it. A block that lacks one of the configured planes is not fed.
void feed_worker(bleep_filter *f, asr_worker *worker, const delay_node *node)
{
	const bleep_config &cfg = f->config;
	if (!asr_worker_takes_chunks(worker) || !node->frames || !cfg.channels || cfg.channels > MAX_AV_PLANES)
		return;
	for (size_t ch = 0; ch < cfg.channels; ch++)
		if (!node->data[ch])
			return;

	// A resampler is tied to its input format, so a new rate or channel count needs a new one.
	// After a failed creation the pointer is null and the next block tries again.
	if (!f->resampler || cfg.sample_rate != f->resampler_rate || cfg.channels != f->resampler_channels) {
		audio_resampler_destroy(f->resampler);
		const audio_resample_format src = {cfg.sample_rate, AUDIO_FORMAT_FLOAT_PLANAR,
						   layout_for_channels(cfg.channels)};
		const audio_resample_format dst = {feed_rate, AUDIO_FORMAT_FLOAT_PLANAR, SPEAKERS_MONO};
		f->resampler = audio_resampler_create(&dst, &src);
		if (!f->resampler) {
			// Keeps a failure that repeats with each block from filling the log: the warning
			// appears once in the filter's lifetime.
			if (!f->feed_failure_logged) {
				f->feed_failure_logged = true;
				blog(LOG_WARNING,
				     "[vorn-bleep] asr: resampler create failed (mixer %uHz/%uch) - feed paused",
				     cfg.sample_rate, (unsigned)cfg.channels);
			}
			return;
		}
		f->resampler_rate = cfg.sample_rate;
		f->resampler_channels = cfg.channels;
		f->fed_samples = 0;
	}

	const uint8_t *input[MAX_AV_PLANES] = {};
	for (size_t ch = 0; ch < cfg.channels; ch++)
		input[ch] = (const uint8_t *)node->data[ch];
	uint8_t *output[MAX_AV_PLANES] = {};
	uint32_t out_frames = 0;
	uint64_t delay_ns = 0;
	if (!audio_resampler_resample(f->resampler, output, &out_frames, &delay_ns, input, node->frames))
		return;
	// A resampler may hold input back and give nothing for a short block, so an empty result is
	// skipped.
	if (!out_frames || !output[0])
		return;
	asr_worker_push_chunk(worker, (const float *)output[0], out_frames, f->fed_samples, node->start_ns + delay_ns);
	f->fed_samples += out_frames;
}

/* ------------------------------------------------------------------------- */
/* Callbacks */

const char *bleep_get_name(void *)
{
	return text("Name");
}

void bleep_get_defaults(kiv_data_t *settings)
{
	kiv_data_set_default_int(settings, "delay_ms", 5000);
	kiv_data_set_default_string(settings, "mode", "tone");
	kiv_data_set_default_double(settings, "tone_hz", 1000.0);
	kiv_data_set_default_double(settings, "tone_db", -6.0);
	kiv_data_set_default_bool(settings, "sync_probe", false);
	kiv_data_set_default_bool(settings, "asr_enabled", true);
	kiv_data_set_default_bool(settings, "vorn_delay_only", false);
	kiv_data_set_default_string(settings, "model_dir", "");
	kiv_data_set_default_int(settings, "asr_num_threads", 1);
	kiv_data_set_default_bool(settings, "fuzzy_pinyin", true);
	kiv_data_set_default_int(settings, "head_pad_ms", 400);
	kiv_data_set_default_int(settings, "tail_pad_ms", 250);
	kiv_data_set_default_string(settings, "asr_status", "disabled");
}

void *bleep_create(kiv_data_t *settings, kiv_source_t *source)
{
	// Zeroed memory plus value-initialisation: pointers start null and counters at 0, and
	// placement new makes the atomic a properly constructed object. Destroy mirrors this with an
	// explicit destructor call and bfree.
	bleep_filter *f = new (bzalloc(sizeof(bleep_filter))) bleep_filter();
	f->source = source;
	pthread_mutex_init(&f->mutex, nullptr);
	pthread_mutex_init(&f->worker_mutex, nullptr);
	pthread_mutex_init(&f->asr_mutex, nullptr);
	// Declared before a worker can start, because the worker is given this handler and emits the
	// signal on it.
	signal_handler_add(kiv_source_get_signal_handler(source), ASR_HIT_SIGNAL_DECL);

	read_config(settings, &f->config);
	blog(LOG_INFO, "[vorn-bleep] filter created: delay=%ums role=%s asr=%s", f->config.delay_ms,
	     kiv_data_get_bool(settings, "vorn_delay_only") ? "delay-only" : "full",
	     kiv_data_get_bool(settings, "asr_enabled") ? "on" : "off");

	kiv_module_t *module = kiv_current_module();
	// Has to be set before apply_asr_settings, which passes it to the worker. If the module gives
	// no path, the general configuration directory is used.
	f->word_file_path = module ? kiv_module_get_config_path(module, "vorn-bleep-words.txt") : nullptr;
	if (!f->word_file_path)
		f->word_file_path = os_get_config_path_ptr("vorn-bleep-words.txt");

	apply_asr_settings(f, settings);
	return f;
}

void bleep_destroy(void *data)
{
	bleep_filter *f = static_cast<bleep_filter *>(data);
	blog(LOG_INFO, "[vorn-bleep] filter destroyed");

	// The worker goes first, since it holds the filter as its callback parameter and was given the
	// word file path.
	asr_worker_stop(f->worker);
	f->worker = nullptr;
	audio_resampler_destroy(f->resampler);
	free_line(f);
	window_list_free(&f->manual_windows);
	window_list_free(&f->auto_windows);
	bfree(f->word_file_path);
	{
		mutex_guard lock(&f->mutex);
		bfree(f->pending_config);
		if (f->pending_windows)
			window_list_free(f->pending_windows);
		bfree(f->pending_windows);
	}
	pthread_mutex_destroy(&f->asr_mutex);
	pthread_mutex_destroy(&f->worker_mutex);
	pthread_mutex_destroy(&f->mutex);
	f->~bleep_filter();
	bfree(f);
}

// Does the reading and allocating outside the lock, then swaps two pointers under it, so the audio
// callback waits very little.
void bleep_update(void *data, kiv_data_t *settings)
{
	bleep_filter *f = static_cast<bleep_filter *>(data);

	bleep_config *cfg = (bleep_config *)bmalloc(sizeof(bleep_config));
	read_config(settings, cfg);
	bleep_window_list *windows = read_manual_windows(settings);
	{
		mutex_guard lock(&f->mutex);
		bfree(f->pending_config);
		if (f->pending_windows)
			window_list_free(f->pending_windows);
		bfree(f->pending_windows);
		f->pending_config = cfg;
		f->pending_windows = windows;
	}

	// Writes the forced value back, so the stored settings and the form agree with what is
	// applied.
	if (kiv_data_get_bool(settings, "vorn_delay_only"))
		kiv_data_set_bool(settings, "asr_enabled", false);
	apply_asr_settings(f, settings);
}

// Moves both pointers out under the lock and works on them afterwards. From then on they belong to
// the audio callback.
void adopt_pending(bleep_filter *f)
{
	bleep_config *cfg;
	bleep_window_list *windows;
	{
		mutex_guard lock(&f->mutex);
		cfg = f->pending_config;
		windows = f->pending_windows;
		f->pending_config = nullptr;
		f->pending_windows = nullptr;
	}

	if (cfg) {
		// Queued audio was laid out for the old length or channel count, so it is discarded and
		// the line fills again from empty. Changes to tone, frequency or gain keep it.
		if (cfg->delay_frames != f->config.delay_frames || cfg->channels != f->config.channels)
			free_queue(f);
		if (cfg->delay_ms != f->config.delay_ms || cfg->tone != f->config.tone ||
		    cfg->tone_hz != f->config.tone_hz || cfg->gain != f->config.gain)
			blog(LOG_INFO, "[vorn-bleep] config adopted: delay=%ums tone=%d %.0fhz", cfg->delay_ms,
			     cfg->tone ? 1 : 0, cfg->tone_hz);
		f->config = *cfg;
		bfree(cfg);
	}

	if (windows) {
		if (windows->count)
			blog(LOG_INFO, "[vorn-bleep] manual bleep windows adopted: %zu", windows->count);
		window_list_free(&f->manual_windows);
		// Takes over the item array by copying the structure, so just the outer structure is freed
		// here. The applied flags start again at false, even for windows that were there before.
		f->manual_windows = *windows;
		bfree(windows);
	}
}

// Keeps the config in step with the engine without waiting for an update. Going from 48000 to
// 44100 Hz with a 5000 ms delay changes delay_frames from 240000 to 220500, and the queue is
// emptied.
void follow_engine_format(bleep_filter *f)
{
	audio_t *audio = kiv_get_audio();
	if (!audio)
		return;
	bleep_config &cfg = f->config;
	const uint32_t rate = audio_output_get_sample_rate(audio);
	const size_t channels = audio_output_get_channels(audio);
	if (rate == cfg.sample_rate && channels == cfg.channels)
		return;

	const uint64_t delay_frames = (uint64_t)cfg.delay_ms * rate / 1000;
	if (delay_frames != cfg.delay_frames || channels != cfg.channels)
		free_queue(f);
	cfg.sample_rate = rate;
	cfg.channels = channels;
	cfg.delay_frames = delay_frames;
}

// Writes its output into the incoming block, whose samples have already been copied to a node. A
// null return means no audio leaves for this call, as happens while the line is filling.
struct kiv_audio_data *bleep_filter_audio(void *data, struct kiv_audio_data *block)
{
	bleep_filter *f = static_cast<bleep_filter *>(data);

	if (f->refresh_properties.exchange(false))
		kiv_source_update_properties(f->source);

	adopt_pending(f);

	// The engine's audio may have been reset since the configuration was read (or was not
	// up then): a stale channel count would let later channels pass undelayed and unbleeped.
	follow_engine_format(f);
	// Without a rate or channel count nothing can be timed or copied, so the block passes through
	// unchanged.
	if (!f->config.sample_rate || !f->config.channels)
		return block;

	const uint64_t now = os_gettime_ns();
	delay_node *node;
	{
		mutex_guard worker_lock(&f->worker_mutex);
		asr_worker *worker = f->worker;
		// Hits are taken before frames are released below, so a window found just in time still
		// covers audio leaving in this very call.
		if (worker)
			take_hits(f, worker);

		expire_windows(&f->manual_windows, "manual", now);
		expire_windows(&f->auto_windows, "auto", now);

		node = copy_block(f, block, f->config.channels);
		const uint64_t duration = (uint64_t)(block->frames * (1e9 / f->config.sample_rate));
		// The block is taken to end now, so its first frame lies one duration back: 480 frames at
		// 48000 Hz start about 10 ms ago. A duration longer than the clock's value gives 0 instead
		// of wrapping.
		node->start_ns = duration > now ? 0 : now - duration;

		if (worker)
			feed_worker(f, worker, node);
	}

	if (f->fifo_tail)
		f->fifo_tail->next = node;
	else
		f->fifo_head = node;
	f->fifo_tail = node;
	f->buffered_frames += node->frames;

	// The line keeps exactly delay_frames frames between calls and lets out everything
	// beyond them, so the delay stays the same in samples whatever sizes the blocks have, and
	// once the line is full every block leaves with as many frames as came in: never more
	// than the engine's copy of this block holds.
	if (f->buffered_frames <= f->config.delay_frames)
		return nullptr;
	// With a 240000-frame delay and 480-frame blocks, the first 500 blocks return null. Block 501
	// brings the line to 240480 and lets 480 frames out.
	uint64_t count = f->buffered_frames - f->config.delay_frames;
	if (count > block->frames)
		count = block->frames;
	release_frames(f, block, (uint32_t)count);
	return block->frames ? block : nullptr;
}

/* ------------------------------------------------------------------------- */
/* Settings form */

const char *file_name_part(const char *path)
{
	const char *name = path;
	for (const char *p = path; *p; p++)
		if (*p == '/' || *p == '\\')
			name = p + 1;
	return name;
}

// Builds the read-only lines of the form. The word file is loaded afresh just to show its count,
// apart from whatever list the worker uses.
void add_status_texts(bleep_filter *f, kiv_properties_t *group, kiv_data_t *settings)
{
	char info[320];

	if (f && f->word_file_path) {
		struct word_list words;
		word_list_init(&words);
		const char *name = file_name_part(f->word_file_path);
		if (word_list_load(&words, f->word_file_path))
			snprintf(info, sizeof(info), "%s: %s, %zu %s", text("WordsFile"), name, words.count,
				 text("WordsCount"));
		else
			snprintf(info, sizeof(info), "%s: %s (%s)", text("WordsFile"), name, text("WordsMissing"));
		word_list_free(&words);
		kiv_properties_add_text(group, "words_file_info", info, 3);
	}

	const char *status = kiv_data_get_string(settings, "asr_status");
	if (!status)
		status = "";
	// A running status carries details after the colon. This line shows the bare word, and the
	// model line below picks out the name.
	const bool running = strncmp(status, "running:", 8) == 0;
	snprintf(info, sizeof(info), "%s: %s", text("AsrStatus"), running ? "running" : status);
	kiv_properties_add_text(group, "asr_status_info", info, 3);

	char model[160] = "-";
	// Takes the text between the prefix and ", words=": "running: small, words=12" gives "small".
	// Without that marker the rest of the string is used, and a missing or empty name leaves "-".
	if (strncmp(status, "running: ", 9) == 0) {
		const char *start = status + 9;
		const char *end = strstr(start, ", words=");
		size_t len = end ? (size_t)(end - start) : strlen(start);
		if (len > sizeof(model) - 1)
			len = sizeof(model) - 1;
		if (len) {
			memcpy(model, start, len);
			model[len] = '\0';
		}
	}
	snprintf(info, sizeof(info), "%s: %s", text("AsrModel"), model);
	kiv_properties_add_text(group, "asr_model_info", info, 3);
}

// Also works without a filter instance: the controls are built as usual, but the status lines are
// left out because there are no settings to read.
kiv_properties_t *bleep_get_properties(void *data)
{
	bleep_filter *f = static_cast<bleep_filter *>(data);
	kiv_properties_t *props = kiv_properties_create();

	kiv_property_t *p = kiv_properties_add_int_slider(props, "delay_ms", text("DelayMs"), 0, 10000, 50);
	kiv_property_set_long_description(p, text("DelayMsDesc"));

	kiv_property_t *mode = kiv_properties_add_list(props, "mode", text("Mode"), 2, 3);
	kiv_property_list_add_string(mode, text("ModeTone"), "tone");
	kiv_property_list_add_string(mode, text("ModeSilence"), "silence");
	kiv_property_set_long_description(mode, text("ModeDesc"));

	kiv_property_t *hz = kiv_properties_add_float_slider(props, "tone_hz", text("ToneHz"), 20.0, 5000.0, 10.0);
	kiv_property_set_long_description(hz, text("ToneHzDesc"));
	kiv_property_t *db = kiv_properties_add_float_slider(props, "tone_db", text("ToneDb"), -60.0, 0.0, 0.5);
	kiv_property_set_long_description(db, text("ToneDbDesc"));

	kiv_data_t *settings = f ? kiv_source_get_settings(f->source) : nullptr;
	// Returns before the group is created, so there is no unattached group to free, and releases
	// the settings reference on this path as well.
	if (settings && kiv_data_get_bool(settings, "vorn_delay_only")) {
		kiv_property_set_visible(mode, false);
		kiv_property_set_visible(hz, false);
		kiv_property_set_visible(db, false);
		kiv_data_release(settings);
		return props;
	}

	kiv_properties_t *group = kiv_properties_create();
	p = kiv_properties_add_bool(group, "asr_enabled", text("AsrEnabled"));
	kiv_property_set_long_description(p, text("AsrEnabledDesc"));
	p = kiv_properties_add_int_slider(group, "asr_num_threads", text("AsrThreads"), 1, 8, 1);
	kiv_property_set_long_description(p, text("AsrThreadsDesc"));
	p = kiv_properties_add_bool(group, "fuzzy_pinyin", text("AsrFuzzy"));
	kiv_property_set_long_description(p, text("AsrFuzzyDesc"));
	p = kiv_properties_add_int_slider(group, "head_pad_ms", text("HeadPad"), 0, 1000, 10);
	kiv_property_set_long_description(p, text("HeadPadDesc"));
	p = kiv_properties_add_int_slider(group, "tail_pad_ms", text("TailPad"), 0, 1000, 10);
	kiv_property_set_long_description(p, text("TailPadDesc"));
	if (settings)
		add_status_texts(f, group, settings);
	kiv_properties_add_group(props, "asr_group", text("AsrGroup"), 1, group);

	if (settings)
		kiv_data_release(settings);
	return props;
}

} // namespace

KIV_MODULE_EXPORT bool kiv_module_load(void);
// The callbacks registered here are how the code above is reached. The monitor flag is set along
// with the audio flag in the same output_flags value.
bool kiv_module_load(void)
{
	blog(LOG_INFO, "[vorn-bleep] loaded");

	struct kiv_source_info info = {};
	info.id = "vorn_bleep_filter";
	info.type = KIV_SOURCE_TYPE_FILTER;
	info.output_flags = KIV_SOURCE_AUDIO | KIV_SOURCE_MONITOR_FILTER;
	info.get_name = bleep_get_name;
	info.create = bleep_create;
	info.destroy = bleep_destroy;
	info.get_defaults = bleep_get_defaults;
	info.get_properties = bleep_get_properties;
	info.update = bleep_update;
	info.filter_audio = bleep_filter_audio;
	kiv_register_source_s(&info, sizeof(info));
	return true;
}
