// "libkiv: graphics thread": once per frame interval it ticks the sources, renders and
// outputs every video mix, renders the displays, runs graphics tasks and sleeps to the next
// frame boundary, counting frames that came too late.

#include "objects/kiv-internal.h"
#include "objects/kiv-video-internal.h"
#include "objects/source-profiler.h"

#include <windows.h>

#include <cstdlib>
#include <ctime>

#include "foundation/atomic.h"
#include "foundation/base.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "foundation/os-module.h"
#include "graphics/graphics.h"

namespace {

// Runs the engine's per-frame work on one thread until no mix has a running video output. A pass
// first samples which mixes are in use, then ticks, renders and outputs, and last sleeps and
// advances video_time, so that clock holds the current frame's time until the pacing step moves
// it. The activity flags sampled at the start also decide which mixes get a timing record at the
// end, which keeps both ends of a pass in agreement. Lists shared with other threads are guarded
// by their own mutexes, and ready encoder groups queued at any moment are picked up by the next
// pacing step.
struct graphics_loop_context {
	uint64_t interval;
	uint64_t last_time;
	uint64_t frame_time_total;
	uint64_t fps_total;
	int fps_frames;
	const char *name;
};

constexpr const char *winrt_module_name = "libkiv-winrt";

// A non-null module with loaded still false means an entry point was missing; winrt_unload then
// just closes the library.
struct winrt_state {
	bool loaded = false;
	void *module = nullptr;
	void (*winrt_initialize)(void) = nullptr;
	void (*winrt_uninitialize)(void) = nullptr;
	void *(*winrt_dispatcher_init)(void) = nullptr;
	void (*winrt_dispatcher_free)(void *dispatcher) = nullptr;
	void (*winrt_capture_thread_start)(void) = nullptr;
	void (*winrt_capture_thread_stop)(void) = nullptr;
	void *dispatcher = nullptr;
};

template <typename Function> bool bind_winrt(void *module, Function &function, const char *name)
{
	function = (Function)os_dlsym(module, name);
	if (!function)
		blog(LOG_ERROR, "Could not load function '%s' from module '%s'", name, winrt_module_name);
	return function != nullptr;
}

void winrt_load(winrt_state &state)
{
	// A missing library is tolerated: the state stays empty and the graphics thread runs without
	// it.
	state.module = os_dlopen(winrt_module_name);
	if (!state.module)
		return;

	// Every entry point is looked up, so each missing one is logged.
	bool complete = bind_winrt(state.module, state.winrt_initialize, "winrt_initialize");
	complete &= bind_winrt(state.module, state.winrt_uninitialize, "winrt_uninitialize");
	complete &= bind_winrt(state.module, state.winrt_dispatcher_init, "winrt_dispatcher_init");
	complete &= bind_winrt(state.module, state.winrt_dispatcher_free, "winrt_dispatcher_free");
	complete &= bind_winrt(state.module, state.winrt_capture_thread_start, "winrt_capture_thread_start");
	complete &= bind_winrt(state.module, state.winrt_capture_thread_stop, "winrt_capture_thread_stop");
	if (!complete)
		return;

	state.loaded = true;
	state.winrt_initialize();
	state.dispatcher = state.winrt_dispatcher_init();
	// The capture thread's start routine is called with the graphics context current on this
	// thread.
	gs_enter_context(kiv->video.graphics);
	state.winrt_capture_thread_start();
	gs_leave_context();
}

void winrt_unload(winrt_state &state)
{
	if (!state.module)
		return;
	if (state.loaded) {
		// Undoes winrt_load in reverse: capture stops first, and the dispatcher is freed before
		// the runtime is uninitialized.
		state.winrt_capture_thread_stop();
		if (state.dispatcher)
			state.winrt_dispatcher_free(state.dispatcher);
		state.winrt_uninitialize();
	}
	os_dlclose(state.module);
}

// Resets a mix on the change from idle to active, by comparing its counters with the flags of the
// previous pass. If raw use starts while a GPU encoder is already running, the rendered and
// converted flags survive and just the raw path's copies and timing queue are reset.
void sample_mix_activity(void)
{
	mutex_guard lock(&kiv->video.mixes_mutex);
	for (size_t i = 0; i < kiv->video.mixes.num; i++) {
		struct kiv_video_mix *mix = kiv->video.mixes.array[i];
		const bool raw = __atomic_load_n(&mix->raw_active, __ATOMIC_SEQ_CST) > 0;
		const bool gpu = __atomic_load_n(&mix->gpu_encoder_active, __ATOMIC_SEQ_CST) > 0;
		const bool active = raw || gpu;

		if (active && !mix->was_active) {
			mix->texture_rendered = false;
			mix->texture_converted = false;
			// Timing records left from an earlier active period would otherwise sit ahead of those
			// for the new frames.
			deque_free(&mix->vframe_info_buffer);
			mix->cur_texture = 0;
		}
		if (raw && !mix->raw_was_active) {
			for (auto &copied : mix->textures_copied)
				copied = false;
			deque_free(&mix->vframe_info_buffer);
		}
		if (gpu && !mix->gpu_was_active)
			deque_free(&mix->vframe_info_buffer_gpu);

		mix->raw_was_active = raw;
		mix->gpu_was_active = gpu;
		mix->was_active = active;
	}
}

uint64_t tick_sources(uint64_t cur_time, uint64_t last_time, uint64_t interval)
{
	struct kiv_core_data *data = &kiv->data;
	// Zero marks the first frame, which is treated as one interval long.
	if (!last_time)
		last_time = cur_time - interval;
	// Skipped intervals are included: at 20 ms per interval, a frame that follows two skipped ones
	// ticks with 0.06 seconds.
	const float seconds = (float)((double)(cur_time - last_time) / 1000000000.0);

	{
		mutex_guard lock(&data->draw_callbacks_mutex);
		for (size_t i = data->tick_callbacks.num; i > 0; i--) {
			const struct kiv_tick_callback &callback = data->tick_callbacks.array[i - 1];
			callback.tick(callback.param, seconds);
		}
	}

	da_resize(data->sources_to_tick, 0);
	{
		// Only references are gathered under the lock; ticking happens after it is released, so
		// source code never runs with the registry locked here.
		mutex_guard lock(&data->sources_mutex);
		for (struct kiv_context *context = data->sources; context;
		     context = (struct kiv_context *)context->hh_uuid.next) {
			kiv_source_t *source = (kiv_source_t *)context->control->object;
			if (kiv_source_removed(source))
				continue;
			source = kiv_source_get_ref(source);
			if (source)
				da_push_back(data->sources_to_tick, &source);
		}
	}

	for (size_t i = 0; i < data->sources_to_tick.num; i++) {
		kiv_source_t *source = data->sources_to_tick.array[i];
		// Checked again because an earlier tick in this loop may have removed the source. The
		// reference is released either way.
		if (!kiv_source_removed(source)) {
			const uint64_t start = source_profiler_source_tick_start();
			kiv_source_video_tick(source, seconds);
			source_profiler_source_tick_end(source, start);
		}
		kiv_source_release(source);
	}
	return cur_time;
}

void dispatch_window_messages(void)
{
	MSG msg;
	while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
		TranslateMessage(&msg);
		DispatchMessageW(&msg);
	}
}

void output_frames(void)
{
	mutex_guard lock(&kiv->video.mixes_mutex);
	size_t i = 0;
	while (i < kiv->video.mixes.num) {
		struct kiv_video_mix *mix = kiv->video.mixes.array[i];
		// A mix without a view is retired here, on the thread that renders it. The index stays put
		// because erasing moves the next mix into this slot.
		if (!mix->view) {
			da_erase(kiv->video.mixes, i);
			kiv_video_mix_destroy(mix);
			continue;
		}
		output_mix_frame(mix);
		i++;
	}
}

void run_graphics_tasks(void)
{
	struct kiv_core_video *video = &kiv->video;
	mutex_guard lock(&video->task_mutex);
	while (video->tasks.size) {
		struct kiv_task_info info;
		// The entry is copied out and removed before the call, so the queue no longer holds a task
		// that is running.
		deque_pop_front(&video->tasks, &info, sizeof(info));
		info.task(info.param);
	}
}

// After the last frame: what is queued still runs, and nothing queued later would, so a
// caller waiting on a graphics task is never left blocked.
void close_graphics_tasks(void)
{
	struct kiv_core_video *video = &kiv->video;
	mutex_guard lock(&video->task_mutex);
	while (video->tasks.size) {
		struct kiv_task_info info;
		deque_pop_front(&video->tasks, &info, sizeof(info));
		info.task(info.param);
	}
	// Set in the same lock hold as the drain, so no task can slip in between the last pop and the
	// flag.
	video->tasks_closed = true;
}

/* Groups whose encoders have all started begin on the frame of the new video time: the raw
 * and the texture path both see that timestamp, one behind the other. */
void fix_ready_group_starts(uint64_t video_time)
{
	struct kiv_core_video *video = &kiv->video;
	mutex_guard lock(&video->encoder_group_mutex);
	for (size_t i = 0; i < video->ready_encoder_groups.num; i++) {
		kiv_weak_encoder_t *weak = video->ready_encoder_groups.array[i];
		kiv_encoder_t *encoder = kiv_weak_encoder_get_encoder(weak);
		// The list owned this weak reference; the encoder reference, null if the encoder is gone,
		// keeps the object alive for the call below.
		kiv_weak_encoder_release(weak);
		if (!encoder)
			continue;
		kiv_encoder_group_fix_start(encoder, video_time);
		kiv_encoder_release(encoder);
	}
	da_resize(video->ready_encoder_groups, 0);
}

// Advances video_time by whole intervals, so lateness never shifts the frame grid. With a 16 ms
// interval and 50 ms elapsed since t, count is 50 / 16 = 3: the clock moves 48 ms and two frames
// count as lagged.
void pace_to_next_frame(uint64_t interval)
{
	struct kiv_core_video *video = &kiv->video;
	const uint64_t t = video->video_time;
	const uint64_t target = t + interval;
	int count = 1;

	if (os_sleepto_ns(target)) {
		video->video_time = target;
	} else {
		const int64_t elapsed = (int64_t)(os_gettime_ns() - t);
		// The signed comparison and the lower bound of one interval keep count at 1 or more, even
		// if the clock reads slightly early.
		const uint64_t span = elapsed > (int64_t)interval ? (uint64_t)elapsed : interval;
		count = (int)(span / interval);
		video->video_time = t + interval * (uint64_t)count;
	}

	video->total_frames += (uint32_t)count;
	video->lagged_frames += (uint32_t)(count - 1);

	// Must follow the clock update, since groups start on the new time.
	fix_ready_group_starts(video->video_time);

	// Carries the time of the frame just rendered, not the new one, and how many intervals it has
	// to cover.
	const struct frame_tick_info info = {t, count};
	mutex_guard lock(&video->mixes_mutex);
	for (size_t i = 0; i < video->mixes.num; i++) {
		struct kiv_video_mix *mix = video->mixes.array[i];
		if (mix->raw_was_active)
			deque_push_back(&mix->vframe_info_buffer, &info, sizeof(info));
		if (mix->gpu_was_active)
			deque_push_back(&mix->vframe_info_buffer_gpu, &info, sizeof(info));
	}
}

// An empty mix list gives false, which ends the thread's loop.
bool any_output_running(void)
{
	mutex_guard lock(&kiv->video.mixes_mutex);
	bool running = false;
	for (size_t i = 0; i < kiv->video.mixes.num; i++)
		if (!video_output_stopped(kiv->video.mixes.array[i]->video))
			running = true;
	return running;
}

bool graphics_thread_loop(graphics_loop_context &context)
{
	struct kiv_core_video *video = &kiv->video;
	const uint64_t frame_start = os_gettime_ns();

	sample_mix_activity();

	profile_start(context.name);
	source_profiler_frame_begin();

	gs_enter_context(video->graphics);
	gs_begin_frame();
	gs_leave_context();

	profile_start("tick_sources");
	context.last_time = tick_sources(video->video_time, context.last_time, context.interval);
	profile_end("tick_sources");

	dispatch_window_messages();

	source_profiler_render_begin();

	profile_start("output_frame");
	output_frames();
	profile_end("output_frame");

	profile_start("render_displays");
	if (kiv->data.valid)
		kiv_render_displays();
	profile_end("render_displays");

	source_profiler_render_end();
	source_profiler_frame_collect();

	run_graphics_tasks();

	// Taken before pacing, so the average frame time measures work and excludes the sleep.
	const uint64_t frame_end = os_gettime_ns();
	profile_end(context.name);
	profile_reenable_thread();

	pace_to_next_frame(context.interval);

	context.frame_time_total += frame_end - frame_start;
	// last_time now holds this frame's time, so this adds the intervals just advanced. With 20 ms
	// intervals, 50 punctual frames reach one second and give 50 fps; if every frame takes two
	// intervals, 25 frames do and give 25.
	context.fps_total += video->video_time - context.last_time;
	context.fps_frames += 1;
	if (context.fps_total > 999999999ULL) {
		video->video_fps = (double)context.fps_frames / ((double)context.fps_total / 1000000000.0);
		video->video_avg_frame_time_ns = context.frame_time_total / (uint64_t)context.fps_frames;
		context.frame_time_total = 0;
		context.fps_total = 0;
		context.fps_frames = 0;
	}

	// Tested after a complete pass, so at least one frame is processed even if outputs have
	// already stopped.
	return any_output_running();
}

} // namespace

void *kiv_graphics_thread(void *param)
{
	(void)param;
	winrt_state winrt;
	winrt_load(winrt);

	kiv_mark_graphics_thread();

	// Zeroing matters: last_time of 0 is how tick_sources recognizes the first frame.
	graphics_loop_context context = {};
	context.interval = kiv->video.video_frame_interval_ns;
	kiv->video.video_time = os_gettime_ns();

	os_set_thread_name("libkiv: graphics thread");

	// The blank before "ms" is a no-break space.
	context.name = profile_store_name(kiv->name_store, "kiv_graphics_thread(%g\xC2\xA0ms)",
					  (double)context.interval / 1000000.0);
	profile_register_root(context.name, context.interval);

	srand((unsigned int)time(nullptr));

	while (graphics_thread_loop(context)) {
	}

	// Runs before the WinRT teardown, so the remaining tasks still find it in place.
	close_graphics_tasks();
	winrt_unload(winrt);
	return nullptr;
}

// Queues a weak reference, so waiting here does not keep the encoder alive. The list takes
// ownership of it, and fix_ready_group_starts releases it.
void queue_ready_encoder_group(kiv_encoder_t *encoder)
{
	kiv_weak_encoder_t *weak = kiv_encoder_get_weak_encoder(encoder);
	if (!weak)
		return;
	struct kiv_core_video *video = &kiv->video;
	mutex_guard lock(&video->encoder_group_mutex);
	da_push_back(video->ready_encoder_groups, &weak);
}
