// Per-source tick and render timing in five-second rings. The sample table belongs to the
// graphics thread alone; the history table is shared with queries and frame arrivals under one
// read-write lock.

#include "objects/source-profiler.h"

#include <math.h>
#include <pthread.h>
#include <string.h>

#include <atomic>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/darray.h"
#include "foundation/os-time.h"
#include "foundation/profiler.h"
#include "foundation/uthash-kiv.h"
#include "graphics/graphics.h"
#include "objects/kiv-internal.h"
#include "objects/kiv-source-internal.h"

namespace {

// While filling, next equals filled; once full, next is where the oldest value sits, or equals
// capacity just before wrapping. The ring owns values, which is null when capacity is zero.
struct sample_ring {
	size_t next;
	size_t capacity;
	size_t filled;
	uint64_t *values;
};

// One frame of one source. A tick of zero marks a slot that was never written. Each render appends
// a CPU duration and, with GPU timing on, a timer that this struct owns until collection destroys
// it.
struct source_frame_sample {
	uint64_t tick;
	DARRAY(uint64_t) render_cpu;
	DARRAY(gs_timer_t *) render_timers;
};

// Two frames per source: slot is the one being written and the other is the previous frame, which
// collection reads. The delay gives GPU timers a frame to finish.
struct source_frame_samples {
	const struct kiv_source *key;
	uint8_t slot;
	struct source_frame_sample samples[2];
	UT_hash_handle hh;
};

// The FIRST rings hold a frame's first render and the SUM rings all of its renders: renders of 2
// ms and 3 ms store 2 and 5. RING_COUNT sizes the array and has to stay last.
enum history_ring {
	RING_TICK,
	RING_RENDER_FIRST,
	RING_RENDER_GPU_FIRST,
	RING_RENDER_SUM,
	RING_RENDER_GPU_SUM,
	RING_ASYNC_INPUT,
	RING_ASYNC_RENDERED,
	RING_COUNT,
};

struct source_timing_history {
	const struct kiv_source *key;
	struct sample_ring rings[RING_COUNT];
	UT_hash_handle hh;
};

// The enabled flags are requests that may change at any moment. The active flags are what the
// measuring code obeys, and they change only at frame begin and frame collect, so a start and its
// matching end within a frame see the same state.
std::atomic<bool> enabled{false};
std::atomic<bool> gpu_enabled{false};
std::atomic<bool> active{false};
std::atomic<bool> gpu_active{false};
// Selects the timer range of the current frame. It is separate from each source's own slot, which
// flips when that source ticks.
uint8_t current_slot = 0;
gs_timer_range_t *frame_ranges[2] = {nullptr, nullptr};
size_t ring_capacity = 0;

struct source_frame_samples *sample_table = nullptr;
struct source_timing_history *history_table = nullptr;
pthread_rwlock_t history_lock = PTHREAD_RWLOCK_INITIALIZER;

// Frame collect, arrivals, removal and freeing write the history table; queries read it.
class history_guard {
public:
	// The lock is not recursive, so a function holding a guard must not call one that takes
	// another for writing.
	explicit history_guard(bool write)
	{
		if (write)
			pthread_rwlock_wrlock(&history_lock);
		else
			pthread_rwlock_rdlock(&history_lock);
	}
	~history_guard() { pthread_rwlock_unlock(&history_lock); }
	history_guard(const history_guard &) = delete;
	history_guard &operator=(const history_guard &) = delete;
};

// The graphics context the profiler's GPU calls run in, entered only when one exists.
class graphics_context_guard {
public:
	graphics_context_guard() : graphics(kiv ? kiv->video.graphics : nullptr)
	{
		if (graphics)
			gs_enter_context(graphics);
	}
	~graphics_context_guard()
	{
		if (graphics)
			gs_leave_context();
	}
	explicit operator bool() const { return graphics != nullptr; }
	graphics_context_guard(const graphics_context_guard &) = delete;
	graphics_context_guard &operator=(const graphics_context_guard &) = delete;

private:
	// Remembered from construction so that leaving matches entering even if the global pointer
	// changes in between.
	gs_graphics_t *graphics;
};

void ring_init(struct sample_ring *ring, size_t capacity)
{
	ring->next = 0;
	ring->filled = 0;
	ring->capacity = capacity;
	ring->values = capacity ? (uint64_t *)bzalloc(capacity * sizeof(uint64_t)) : nullptr;
}

void ring_push(struct sample_ring *ring, uint64_t value)
{
	if (!ring->capacity)
		return;
	// With capacity 3, three pushes leave next at 3; the fourth computes 3 % 3 = 0, overwrites the
	// oldest value and sets next to 1.
	if (ring->filled == ring->capacity) {
		size_t pos = ring->next % ring->capacity;
		ring->values[pos] = value;
		ring->next = pos + 1;
	} else {
		ring->values[ring->next++] = value;
		ring->filled++;
	}
}

void ring_average_max(const struct sample_ring *ring, uint64_t *average, uint64_t *maximum)
{
	// An empty ring leaves the outputs untouched, so the caller has to zero them first. This also
	// avoids dividing by zero.
	if (!ring->filled)
		return;
	uint64_t sum = 0;
	uint64_t max = 0;
	for (size_t i = 0; i < ring->filled; i++) {
		sum += ring->values[i];
		if (ring->values[i] > max)
			max = ring->values[i];
	}
	*average = sum / ring->filled;
	if (maximum)
		*maximum = max;
}

// Intervals between consecutive distinct times; repeats and the wrap from newest to oldest
// give none.
void ring_rate(const struct sample_ring *ring, double *fps, uint64_t *best, uint64_t *worst)
{
	uint64_t smallest = UINT64_MAX;
	uint64_t largest = 0;
	uint64_t sum = 0;
	size_t count = 0;

	// Walks storage order, so the first entry is compared with the last one. For a wrapped ring
	// holding 50, 20, 30, 40 the intervals are 50-40, 30-20 and 40-30, while 20 after 50 is
	// skipped as the step from newest to oldest.
	for (size_t i = 0; i < ring->filled; i++) {
		uint64_t value = ring->values[i];
		if (!value)
			break;
		uint64_t previous = ring->values[i ? i - 1 : ring->filled - 1];
		if (!previous || previous >= value)
			continue;
		uint64_t interval = value - previous;
		if (interval < smallest)
			smallest = interval;
		if (interval > largest)
			largest = interval;
		sum += interval;
		count++;
	}

	// Without a valid interval the outputs keep their values. An average interval of 20,000,000 ns
	// gives 50 fps; best and worst are the shortest and longest intervals in nanoseconds, not
	// rates.
	if (count && sum) {
		*fps = 1000000000.0 / ((double)sum / (double)count);
		*best = smallest;
		*worst = largest;
	}
}

void sample_free(struct source_frame_sample *sample)
{
	for (size_t i = 0; i < sample->render_timers.num; i++)
		gs_timer_destroy(sample->render_timers.array[i]);
	da_free(sample->render_timers);
	da_free(sample->render_cpu);
}

// Needs the graphics context when any sample holds GPU timers.
void samples_free(struct source_frame_samples *samples)
{
	sample_free(&samples->samples[0]);
	sample_free(&samples->samples[1]);
	bfree(samples);
}

void history_free(struct source_timing_history *history)
{
	for (auto &ring : history->rings)
		bfree(ring.values);
	bfree(history);
}

struct source_timing_history *history_create(const struct kiv_source *source)
{
	auto *history = (struct source_timing_history *)bzalloc(sizeof(struct source_timing_history));
	history->key = source;
	for (auto &ring : history->rings)
		ring_init(&ring, ring_capacity);
	return history;
}

// Clearing each pointer lets source_profiler_render_begin create a new range when GPU timing is
// switched on again.
void destroy_frame_ranges(void)
{
	for (auto &range : frame_ranges) {
		gs_timer_range_destroy(range);
		range = nullptr;
	}
}

// Runs in two steps so the graphics context is released before the history lock is taken.
// HASH_ITER keeps the next entry in tmp, which permits deleting the current one inside the loop.
void free_everything(void)
{
	{
		graphics_context_guard context;
		struct source_frame_samples *samples, *tmp;
		HASH_ITER (hh, sample_table, samples, tmp) {
			HASH_DELETE(hh, sample_table, samples);
			samples_free(samples);
		}
		destroy_frame_ranges();
	}

	history_guard lock(true);
	struct source_timing_history *history, *tmp;
	HASH_ITER (hh, history_table, history, tmp) {
		HASH_DELETE(hh, history_table, history);
		history_free(history);
	}
}

struct source_frame_samples *find_samples(const struct kiv_source *source)
{
	struct source_frame_samples *samples = nullptr;
	// The key is the pointer's own bytes, so lookup goes by address and does not read the source.
	// The length has to match the one used in HASH_ADD.
	HASH_FIND(hh, sample_table, &source, sizeof(source), samples);
	return samples;
}

// The caller holds the history lock, for writing if it will change the entry.
struct source_timing_history *find_history(const struct kiv_source *source)
{
	struct source_timing_history *history = nullptr;
	HASH_FIND(hh, history_table, &source, sizeof(source), history);
	return history;
}

bool is_async_video(const struct kiv_source *source)
{
	// Comparing with the whole mask requires every bit of the constant, where a plain nonzero test
	// would accept just one of them.
	return (source->info.output_flags & KIV_SOURCE_ASYNC_VIDEO) == KIV_SOURCE_ASYNC_VIDEO;
}

// GPU times of one sample: the first usable timer and the sum of all usable ones.
void collect_gpu(struct source_frame_sample *sample, struct source_timing_history *history, bool usable,
		 uint64_t frequency)
{
	// A frame without timers counts as zero GPU time, so it lowers the average just as a frame
	// without renders does for the CPU.
	if (!sample->render_timers.num) {
		ring_push(&history->rings[RING_RENDER_GPU_FIRST], 0);
		ring_push(&history->rings[RING_RENDER_GPU_SUM], 0);
		return;
	}

	bool found_first = false;
	uint64_t first = 0;
	uint64_t sum = 0;
	for (size_t i = 0; i < sample->render_timers.num; i++) {
		gs_timer_t *timer = sample->render_timers.array[i];
		uint64_t ticks = 0;
		if (usable && gs_timer_get_data(timer, &ticks)) {
			// The product is formed in 128 bits because ticks above about 18.4 billion would
			// overflow 64 bits. 25,000 ticks at 10,000,000 per second become 2,500,000 ns. usable
			// implies a nonzero frequency.
			sum += (uint64_t)((unsigned __int128)ticks * 1000000000u / frequency);
			if (!found_first) {
				found_first = true;
				first = sum;
			}
		}
		gs_timer_destroy(timer);
	}
	// When timers existed but none could be read, nothing is stored: a lost measurement leaves a
	// gap instead of a false zero.
	if (found_first) {
		ring_push(&history->rings[RING_RENDER_GPU_FIRST], first);
		ring_push(&history->rings[RING_RENDER_GPU_SUM], sum);
	}
	// The timers are already destroyed, so the list has to be emptied or sample_free would destroy
	// them a second time.
	da_clear(sample->render_timers);
}

void collect_sample(struct source_frame_samples *samples, bool gpu_usable, uint64_t frequency)
{
	// A new source writes slot 0 on its first tick, so this reads the empty slot 1 and returns.
	// After the second tick the source writes slot 1 and slot 0 is collected.
	struct source_frame_sample *sample = &samples->samples[samples->slot ^ 1];
	if (!sample->tick)
		return;

	struct source_timing_history *history = find_history(samples->key);
	if (!history) {
		history = history_create(samples->key);
		HASH_ADD(hh, history_table, key, sizeof(history->key), history);
	}

	ring_push(&history->rings[RING_TICK], sample->tick);

	if (sample->render_cpu.num) {
		uint64_t sum = 0;
		for (size_t i = 0; i < sample->render_cpu.num; i++)
			sum += sample->render_cpu.array[i];
		ring_push(&history->rings[RING_RENDER_FIRST], sample->render_cpu.array[0]);
		ring_push(&history->rings[RING_RENDER_SUM], sum);
		// Emptied so that renders of the next frame using this slot do not add to old ones.
		da_clear(sample->render_cpu);
	} else {
		ring_push(&history->rings[RING_RENDER_FIRST], 0);
		ring_push(&history->rings[RING_RENDER_SUM], 0);
	}

	collect_gpu(sample, history, gpu_usable, frequency);

	if (is_async_video(samples->key))
		ring_push(&history->rings[RING_ASYNC_RENDERED], samples->key->last_frame_ts);
}

// Runs as a graphics task because the sample table has no lock. The source pointer serves only as
// a key here and is not dereferenced.
void remove_source_task(void *param)
{
	auto *source = (const struct kiv_source *)param;

	struct source_frame_samples *samples = find_samples(source);
	if (samples) {
		HASH_DELETE(hh, sample_table, samples);
		graphics_context_guard context;
		samples_free(samples);
	}

	history_guard lock(true);
	struct source_timing_history *history = find_history(source);
	if (history) {
		HASH_DELETE(hh, history_table, history);
		history_free(history);
	}
}

} // namespace

void source_profiler_enable(bool enable)
{
	enabled = enable;
}

void source_profiler_gpu_enable(bool enable)
{
	// A GPU request made while profiling is off is stored as false, so call
	// source_profiler_enable(true) first.
	gpu_enabled = enable && enabled;
}

void source_profiler_frame_begin(void)
{
	if (!active && enabled)
		active = true;

	// The first GPU frame keeps the current slot; later frames flip it, so the other slot then
	// holds the range of the frame before.
	if (!gpu_active) {
		if (active && gpu_enabled)
			gpu_active = true;
		return;
	}
	current_slot ^= 1;
}

uint64_t source_profiler_source_tick_start(void)
{
	return active ? os_gettime_ns() : 0;
}

void source_profiler_source_tick_end(struct kiv_source *source, uint64_t start)
{
	if (!active)
		return;
	uint64_t now = os_gettime_ns();

	// Flipping here puts the tick and the renders that follow it into one slot, which is why a
	// source has to tick before it renders in a frame.
	struct source_frame_samples *samples = find_samples(source);
	if (samples) {
		samples->slot ^= 1;
	} else {
		samples = (struct source_frame_samples *)bzalloc(sizeof(struct source_frame_samples));
		samples->key = source;
		da_reserve(samples->samples[0].render_cpu, 2);
		da_reserve(samples->samples[0].render_timers, 2);
		da_reserve(samples->samples[1].render_cpu, 2);
		da_reserve(samples->samples[1].render_timers, 2);
		HASH_ADD(hh, sample_table, key, sizeof(samples->key), samples);
	}
	samples->samples[samples->slot].tick = now - start;
}

void source_profiler_render_begin(void)
{
	if (!gpu_active)
		return;
	graphics_context_guard context;
	if (!context)
		return;
	if (!frame_ranges[current_slot])
		frame_ranges[current_slot] = gs_timer_range_create();
	if (frame_ranges[current_slot])
		gs_timer_range_begin(frame_ranges[current_slot]);
}

void source_profiler_render_end(void)
{
	if (!gpu_active || !frame_ranges[current_slot])
		return;
	graphics_context_guard context;
	if (context)
		gs_timer_range_end(frame_ranges[current_slot]);
}

uint64_t source_profiler_source_render_begin(gs_timer_t **timer)
{
	// When inactive, *timer is left unwritten.
	if (!active)
		return 0;

	if (timer) {
		*timer = nullptr;
		if (gpu_active) {
			*timer = gs_timer_create();
			if (*timer)
				gs_timer_begin(*timer);
		}
	}
	// The clock is read last so that creating and starting the GPU timer does not count as the
	// source's CPU time.
	return os_gettime_ns();
}

void source_profiler_source_render_end(struct kiv_source *source, uint64_t start, gs_timer_t *timer)
{
	if (!active)
		return;
	if (timer)
		gs_timer_end(timer);
	uint64_t now = os_gettime_ns();

	struct source_frame_samples *samples = find_samples(source);
	// A source that has not ticked has no entry to take over the timer, so it is destroyed here.
	if (!samples) {
		gs_timer_destroy(timer);
		return;
	}
	struct source_frame_sample *sample = &samples->samples[samples->slot];
	uint64_t duration = now - start;
	da_push_back(sample->render_cpu, &duration);
	if (timer)
		da_push_back(sample->render_timers, &timer);
}

void source_profiler_frame_collect(void)
{
	if (!active)
		return;
	profile_start("source_profiler_frame_collect");

	{
		graphics_context_guard context;
		bool gpu_usable = false;
		uint64_t frequency = 0;
		// Reads the previous frame's range, matching the previous samples that collect_sample
		// takes. Timer values are used only if that range is readable, not disjoint and has a
		// nonzero frequency.
		gs_timer_range_t *previous = frame_ranges[current_slot ^ 1];
		if (gpu_active && previous && context) {
			bool disjoint = false;
			if (gs_timer_range_get_data(previous, &disjoint, &frequency)) {
				if (disjoint)
					blog(LOG_WARNING, "GPU Timers were disjoint, discarding samples.");
				gpu_usable = !disjoint && frequency != 0;
			}
		}

		history_guard lock(true);
		struct source_frame_samples *samples, *tmp;
		HASH_ITER (hh, sample_table, samples, tmp)
			collect_sample(samples, gpu_usable, frequency);
	}

	// Timers still waiting in the samples are not lost: the next collection finds them unusable
	// and destroys them.
	if (enabled && !gpu_enabled && gpu_active) {
		gpu_active = false;
		graphics_context_guard context;
		destroy_frame_ranges();
	} else if (!enabled) {
		// The flags drop before the tables are freed. An arrival already past its active check
		// then finds no history and stores nothing. The block above has ended, so free_everything
		// can take the write lock.
		gpu_active = false;
		active = false;
		free_everything();
	}

	profile_end("source_profiler_frame_collect");
}

void source_profiler_async_frame_received(struct kiv_source *source)
{
	if (!active)
		return;
	// Taken before the lock so that waiting for it does not distort the arrival time.
	uint64_t now = os_gettime_ns();

	history_guard lock(true);
	// Arrivals do not create a history; they are dropped until the first collection has added one.
	struct source_timing_history *history = find_history(source);
	if (history)
		ring_push(&history->rings[RING_ASYNC_INPUT], now);
}

void source_profiler_reset_video(const struct kiv_video_info *ovi)
{
	// A rate of 30000/1001 rounds up to 30 and gives 150 entries. A null or zero-denominator
	// setting keeps the previous capacity.
	if (ovi && ovi->fps_den)
		ring_capacity = (size_t)ceil((double)ovi->fps_num / (double)ovi->fps_den) * 5;
	// Existing rings keep the size they were created with, so they are discarded and rebuilt at
	// the new capacity.
	free_everything();
}

void source_profiler_free(void)
{
	free_everything();
}

void source_profiler_remove_source(struct kiv_source *source)
{
	if (!active)
		return;
	kiv_queue_task(KIV_TASK_GRAPHICS, remove_source_task, source, false);
}

bool source_profiler_fill_result(struct kiv_source *source, struct source_profiler_result *result)
{
	if (!active || !result)
		return false;

	// Metrics without data therefore read as zero. An inactive profiler returns earlier and leaves
	// the result as it was.
	memset(result, 0, sizeof(*result));
	history_guard lock(false);
	const struct source_timing_history *history = find_history(source);
	if (!history)
		return false;

	const struct sample_ring *rings = history->rings;
	ring_average_max(&rings[RING_TICK], &result->tick_average, &result->tick_maximum);
	ring_average_max(&rings[RING_RENDER_FIRST], &result->render_average, &result->render_maximum);
	if (rings[RING_RENDER_FIRST].filled) {
		uint64_t sum = 0;
		for (size_t i = 0; i < rings[RING_RENDER_SUM].filled; i++)
			sum += rings[RING_RENDER_SUM].values[i];
		// Both CPU render rings are pushed together, so the first ring's count is also the number
		// of summed frames.
		result->render_sum_average = sum / rings[RING_RENDER_FIRST].filled;
	}
	if (gpu_active && rings[RING_RENDER_GPU_FIRST].filled) {
		ring_average_max(&rings[RING_RENDER_GPU_FIRST], &result->render_gpu_average,
				 &result->render_gpu_maximum);
		ring_average_max(&rings[RING_RENDER_GPU_SUM], &result->render_gpu_sum_average, nullptr);
	}

	if (is_async_video(source)) {
		ring_rate(&rings[RING_ASYNC_INPUT], &result->async_input_fps, &result->async_input_best,
			  &result->async_input_worst);
		ring_rate(&rings[RING_ASYNC_RENDERED], &result->async_rendered_fps, &result->async_rendered_best,
			  &result->async_rendered_worst);
	}
	return true;
}

// The caller owns the returned block and releases it with bfree; null means that there is no data.
struct source_profiler_result *source_profiler_get_result(struct kiv_source *source)
{
	auto *result = (struct source_profiler_result *)bmalloc(sizeof(struct source_profiler_result));
	if (!source_profiler_fill_result(source, result)) {
		bfree(result);
		return nullptr;
	}
	return result;
}
