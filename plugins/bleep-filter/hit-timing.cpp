// Turning matcher hits into bleep windows on the engine clock: time mapping through the
// chunk-stat ring, the silence veto, duplicate suppression, the queue the filter takes
// windows from, and the "vorn_hit" signal.

#include <stdio.h>
#include <math.h>
#include <string.h>

#include "asr-worker-internal.h"
#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/calldata.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"

namespace {

// Takes a recognised word with its sample range, converts the range to engine time using the chunk
// statistics, and widens it by the padding. If the range cannot be converted, the window is
// estimated backwards from now. The window is then dropped if the audio in it is known to be
// silent or if the same word already produced nearly the same window; otherwise it is queued for
// the filter and announced by signal. Chunk statistics are read under queue_mutex, and pending
// hits and history under hit_mutex, with the first lock released before the second is taken.
constexpr float silence_rms = 0.00562f;
// Applies to the start and the end separately, and both must lie within 200 ms for two windows to
// count as the same.
constexpr uint64_t duplicate_tolerance_ns = 200000000ULL;
constexpr uint64_t ms = 1000000ULL;

// Index 0 is the entry at ring_head and i must be below ring_count. Callers hold queue_mutex, so
// the ring does not move between look-ups.
const asr_chunk_stat &ring_at(const asr_worker *worker, uint64_t i)
{
	return worker->chunk_stats[(worker->ring_head + i) % ASR_CHUNK_RING_SIZE];
}

// Seconds and the milliseconds below them, for "%llu.%03llu".
unsigned long long whole_s(uint64_t ns)
{
	return (unsigned long long)(ns / 1000000000ULL);
}

unsigned long long frac_ms(uint64_t ns)
{
	return (unsigned long long)((ns % 1000000000ULL) / 1000000ULL);
}

bool is_chinese(uint32_t cp)
{
	return (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

// One code point from UTF-8; a malformed byte counts as one code point of its own.
uint32_t next_code_point(const unsigned char *&p)
{
	const unsigned char c = *p;
	int extra = 0;
	uint32_t cp = c;
	if (c >= 0xF0 && c <= 0xF4) {
		extra = 3;
		cp = c & 0x07;
	} else if (c >= 0xE0) {
		extra = 2;
		cp = c & 0x0F;
	} else if (c >= 0xC2 && c < 0xE0) {
		extra = 1;
		cp = c & 0x1F;
	}
	if (c >= 0x80 && extra == 0) {
		p++;
		return 0xFFFD;
	}
	for (int i = 1; i <= extra; i++) {
		// The terminating zero is not a continuation byte, so a sequence cut off by the end of the
		// string stops here and nothing beyond it is read.
		if ((p[i] & 0xC0) != 0x80) {
			p++;
			return 0xFFFD;
		}
	}
	for (int i = 1; i <= extra; i++)
		cp = (cp << 6) | (p[i] & 0x3F);
	p += extra + 1;
	return cp;
}

// A rough spoken length: 200 ms for a Chinese character, 90 ms for any other code point, and at
// least 300 ms. Two Chinese characters give 400, while "ab" gives 180 and is raised to 300.
uint64_t estimated_duration_ms(const char *word)
{
	uint64_t total = 0;
	for (const unsigned char *p = (const unsigned char *)word; *p;)
		total += is_chinese(next_code_point(p)) ? 200 : 90;
	return total < 300 ? 300 : total;
}

// Subtracts the smaller from the larger, because an unsigned difference taken the wrong way round
// would wrap to a huge value.
uint64_t abs_diff(uint64_t a, uint64_t b)
{
	return a > b ? a - b : b - a;
}

void emit_hit(asr_worker *worker, const char *word, const char *action, uint64_t start, uint64_t end)
{
	if (!worker->signals)
		return;
	calldata_t params;
	calldata_init(&params);
	calldata_set_string(&params, "word", word);
	calldata_set_string(&params, "action", action);
	// The cast to a signed type makes a window that ends before it starts report a negative length
	// instead of an enormous one.
	calldata_set_float(&params, "dur_ms", (double)(int64_t)(end - start) / 1e6);
	signal_handler_signal(worker->signals, "vorn_hit", &params);
	calldata_free(&params);
}

void handle_window(asr_worker *worker, const char *word, uint64_t start, uint64_t end);

} // namespace

// Fails when the ring is empty or the position is older than its first entry. A position past the
// last entry is extrapolated from that entry.
bool asr_sample_to_ns(struct asr_worker *worker, int64_t sample, uint64_t *ns)
{
	if (!worker || !ns || sample < 0)
		return false;

	mutex_guard lock(&worker->queue_mutex);
	if (worker->ring_count == 0)
		return false;

	const uint64_t position = (uint64_t)sample;
	// The last entry whose first sample is at or before the position.
	uint64_t lo = 0;
	uint64_t hi = worker->ring_count;
	// Finds how many entries start at or before the position. With starts 0, 1600 and 3200 and
	// position 2000, lo ends at 2, so entry 1 is used with an offset of 400 samples. The search
	// needs abs_index to rise through the ring.
	while (lo < hi) {
		const uint64_t mid = lo + (hi - lo) / 2;
		if (ring_at(worker, mid).abs_index <= position)
			lo = mid + 1;
		else
			hi = mid;
	}
	if (lo == 0)
		return false;
	const asr_chunk_stat &entry = ring_at(worker, lo - 1);
	*ns = entry.start_ns + (position - entry.abs_index) * ASR_NS_PER_SAMPLE;
	return true;
}

// Silence has to be shown by data: with no chunk overlapping the window the answer is false, and
// the hit goes ahead. One chunk at or above the threshold is enough to rule silence out.
bool asr_window_is_silent(struct asr_worker *worker, uint64_t start_ns, uint64_t end_ns, float *peak)
{
	if (peak)
		*peak = 0.0f;
	if (!worker)
		return false;

	bool overlapped = false;
	float loudest = 0.0f;
	{
		mutex_guard lock(&worker->queue_mutex);
		for (uint64_t i = 0; i < worker->ring_count; i++) {
			const asr_chunk_stat &entry = ring_at(worker, i);
			const uint64_t entry_end = entry.start_ns + (uint64_t)entry.count * ASR_NS_PER_SAMPLE;
			if (entry_end >= start_ns && entry.start_ns <= end_ns) {
				if (!overlapped || entry.rms > loudest)
					loudest = entry.rms;
				overlapped = true;
			}
		}
	}
	if (peak)
		*peak = loudest;
	return overlapped && loudest < silence_rms;
}

void asr_handle_hit(struct asr_worker *worker, const struct asr_hit *hit, int32_t head_pad_ms, int32_t tail_pad_ms)
{
	if (!worker || !hit || !hit->word)
		return;

	const char *word = hit->word;
	// Signed arithmetic, clamped at time 0: a negative padding (the settings allow any
	// number) moves an edge the other way instead of wrapping round to a window that
	// starts at 0 and would cover all the delayed audio.
	const int64_t head = (int64_t)head_pad_ms * (int64_t)ms;
	const int64_t tail = (int64_t)tail_pad_ms * (int64_t)ms;
	int64_t start = 0;
	int64_t end = 0;
	uint64_t t_first = 0;
	uint64_t t_last = 0;
	// Both ends must convert, or neither is used. With ends at 10.000 s and 10.500 s and padding
	// of 400 and 250 ms, the window runs from 9.600 s to 10.814 s, including the fixed 64 ms.
	if (hit->start_sample != -1 && hit->end_sample != -1 && asr_sample_to_ns(worker, hit->start_sample, &t_first) &&
	    asr_sample_to_ns(worker, hit->end_sample, &t_last)) {
		start = (int64_t)t_first - head;
		end = (int64_t)t_last + tail + 64 * (int64_t)ms;
	} else {
		const int64_t e = (int64_t)estimated_duration_ms(word) * (int64_t)ms;
		const int64_t now = (int64_t)os_gettime_ns();
		// Assumes the word has just ended: an estimate of 400 ms with 400 ms of head padding
		// starts the window 800 ms before now.
		start = now - (e + head);
		end = now + tail;
	}
	handle_window(worker, word, start < 0 ? 0 : (uint64_t)start, end < 0 ? 0 : (uint64_t)end);
}

namespace {

void handle_window(asr_worker *worker, const char *word, uint64_t start, uint64_t end)
{
	float peak = 0.0f;
	// Checked before the history is touched, so a vetoed hit leaves no entry and cannot cause a
	// later one to be suppressed.
	if (asr_window_is_silent(worker, start, end, &peak)) {
		blog(LOG_INFO,
		     "[vorn-bleep] asr hit '%s' VETOED [%llu.%03llu, %llu.%03llu]s - provable silence (peak RMS %.5f)",
		     word, whole_s(start), frac_ms(start), whole_s(end), frac_ms(end), (double)peak);
		emit_hit(worker, word, "vetoed", start, end);
		return;
	}

	{
		mutex_guard lock(&worker->hit_mutex);
		// An empty or reversed window is treated as a duplicate from the outset, which skips the
		// search and keeps it out of the queue.
		bool duplicate = end <= start;
		uint64_t d_start = 0;
		uint64_t d_end = 0;
		for (size_t i = 0; !duplicate && i < worker->history_count; i++) {
			const asr_history_entry &entry = worker->hit_history[i];
			if (strcmp(entry.word, word) != 0)
				continue;
			d_start = abs_diff(start, entry.start_ns);
			d_end = abs_diff(end, entry.end_ns);
			if (d_start <= duplicate_tolerance_ns && d_end <= duplicate_tolerance_ns)
				duplicate = true;
		}
		if (duplicate) {
			if (end <= start)
				d_start = d_end = 0;
			// The literal is split before "end" because a hex escape takes in all hex digits that
			// follow, and the letter e is one.
			blog(LOG_INFO,
			     "[vorn-bleep] asr hit '%s' -> duplicate window [%llu.%03llu, %llu.%03llu]s "
			     "(\xCE\x94start=%llums \xCE\x94" "end=%llums) suppressed",
			     word, whole_s(start), frac_ms(start), whole_s(end), frac_ms(end),
			     (unsigned long long)(d_start / ms), (unsigned long long)(d_end / ms));
			return;
		}

		if (!worker->pending_hits)
			worker->pending_hits = (asr_hit_list *)bzalloc(sizeof(asr_hit_list));
		asr_hit_list *list = worker->pending_hits;
		if (!list->items)
			list->items = (asr_hit_window *)bmalloc(ASR_PENDING_HITS_MAX * sizeof(asr_hit_window));
		// If the filter has not collected for a while, the oldest pending window is dropped to
		// make room for the new one.
		if (list->count == ASR_PENDING_HITS_MAX) {
			memmove(list->items, list->items + 1, (ASR_PENDING_HITS_MAX - 1) * sizeof(asr_hit_window));
			list->count--;
		}
		list->items[list->count++] = {start, end};

		asr_history_entry &slot = worker->hit_history[worker->history_next];
		slot.start_ns = start;
		slot.end_ns = end;
		// Strncpy adds no terminator when the word fills the space, so the last byte is set
		// explicitly.
		strncpy(slot.word, word, sizeof(slot.word) - 1);
		slot.word[sizeof(slot.word) - 1] = '\0';
		worker->history_next = (worker->history_next + 1) % ASR_HIT_HISTORY_SIZE;
		if (worker->history_count < ASR_HIT_HISTORY_SIZE)
			worker->history_count++;
	}

	blog(LOG_INFO, "[vorn-bleep] asr hit '%s' -> bleep [%llu.%03llu, %llu.%03llu]s", word, whole_s(start),
	     frac_ms(start), whole_s(end), frac_ms(end));
	// Emitted after the block above has released hit_mutex, so whatever handles the signal does
	// not hold up the filter's collection of hits.
	emit_hit(worker, word, "mute", start, end);
}

} // namespace

// Swaps the whole list out, so the lock is held for a moment only. The caller owns the result and
// frees it with asr_hit_list_free; null means nothing is pending.
struct asr_hit_list *asr_worker_take_hits(struct asr_worker *worker)
{
	if (!worker)
		return nullptr;
	mutex_guard lock(&worker->hit_mutex);
	asr_hit_list *list = worker->pending_hits;
	worker->pending_hits = nullptr;
	return list;
}

void asr_hit_list_free(struct asr_hit_list *list)
{
	if (!list)
		return;
	bfree(list->items);
	bfree(list);
}
