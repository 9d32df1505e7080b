// Asynchronous video frames: copying frames into a per-source cache, picking once per video
// frame the frame whose timestamp fits the output clock, and the preload and immediate-set
// variants.

#include "objects/kiv-internal.h"
#include "objects/kiv-source-video-internal.h"
#include "objects/source-profiler.h"

#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "graphics/graphics.h"
#include "media/video-frame.h"

namespace {

constexpr size_t max_async_frames = 30;
constexpr long max_unused_visits = 5;
constexpr uint64_t max_frame_ts_var = 2000000000ULL;
constexpr uint64_t max_dup_ts_diff = 2000000ULL;

bool format_known(enum video_format format)
{
	return format >= VIDEO_FORMAT_I420 && format <= KIV_LAST_VIDEO_FORMAT;
}

struct kiv_source_frame *frame_create(enum video_format format, uint32_t width, uint32_t height)
{
	struct kiv_source_frame *frame = (struct kiv_source_frame *)bzalloc(sizeof(*frame));
	kiv_source_frame_init(frame, format, width, height);
	return frame;
}

void frame_destroy(struct kiv_source_frame *frame)
{
	if (!frame)
		return;
	bfree(frame->data[0]);
	bfree(frame);
}

// Rows of each plane a frame of this format holds; the formats without a plane copy give none.
uint32_t plane_rows(enum video_format format, uint32_t height, size_t plane)
{
	const uint32_t half = (height + 1) / 2;
	switch (format) {
	case VIDEO_FORMAT_I420:
	case VIDEO_FORMAT_I010:
		return plane == 0 ? height : plane <= 2 ? half : 0;
	case VIDEO_FORMAT_NV12:
	case VIDEO_FORMAT_P010:
		return plane == 0 ? height : plane == 1 ? half : 0;
	case VIDEO_FORMAT_I444:
	case VIDEO_FORMAT_I422:
	case VIDEO_FORMAT_I210:
	case VIDEO_FORMAT_I412:
		return plane <= 2 ? height : 0;
	case VIDEO_FORMAT_I40A:
		return plane == 0 || plane == 3 ? height : plane <= 2 ? half : 0;
	case VIDEO_FORMAT_I42A:
	case VIDEO_FORMAT_YUVA:
	case VIDEO_FORMAT_YA2L:
		return plane <= 3 ? height : 0;
	case VIDEO_FORMAT_P216:
	case VIDEO_FORMAT_P416:
	case VIDEO_FORMAT_NONE:
		return 0;
	default:
		return format_known(format) && plane == 0 ? height : 0;
	}
}

void copy_frame_pixels(struct kiv_source_frame *dst, const struct kiv_source_frame *src)
{
	for (size_t plane = 0; plane < MAX_AV_PLANES; plane++) {
		const uint32_t rows = plane_rows(src->format, src->height, plane);
		if (!rows || !dst->data[plane] || !src->data[plane])
			continue;
		if (dst->linesize[plane] == src->linesize[plane]) {
			memcpy(dst->data[plane], src->data[plane], (size_t)src->linesize[plane] * rows);
			continue;
		}
		const uint32_t row_bytes = src->linesize[plane] < dst->linesize[plane] ? src->linesize[plane]
										      : dst->linesize[plane];
		for (uint32_t row = 0; row < rows; row++)
			memcpy(dst->data[plane] + (size_t)row * dst->linesize[plane],
			       src->data[plane] + (size_t)row * src->linesize[plane], row_bytes);
	}
}

/* ---- the frame cache (under the async lock) ---- */

void free_async_cache(struct kiv_source *source)
{
	for (size_t i = 0; i < source->async_cache.num; i++) {
		struct kiv_source_frame *frame = source->async_cache.array[i].frame;
		if (__atomic_sub_fetch(&frame->refs, 1, __ATOMIC_SEQ_CST) == 0)
			frame_destroy(frame);
	}
	da_resize(source->async_cache, 0);
	da_resize(source->async_frames, 0);
	source->cur_async_frame = nullptr;
	source->prev_async_frame = nullptr;
}

bool same_conversion(const struct kiv_source *source, const struct kiv_source_frame *frame)
{
	return kiv_frame_conversion_kind(frame->format, frame->full_range, frame->trc) ==
	       kiv_frame_conversion_kind(source->async_cache_format, source->async_cache_full_range,
					 source->async_cache_trc);
}

void visit_cache(struct kiv_source *source)
{
	for (size_t i = source->async_cache.num; i > 0; i--) {
		struct kiv_async_frame *entry = &source->async_cache.array[i - 1];
		if (entry->used)
			continue;
		if (++entry->unused_count == max_unused_visits) {
			frame_destroy(entry->frame);
			da_erase(source->async_cache, i - 1);
		}
	}
}

// The cache frame that will hold a copy of frame (marked in use); null when the queue is
// full (the cache is then emptied and the frame dropped). Called under the async lock.
struct kiv_source_frame *cache_frame(struct kiv_source *source, const struct kiv_source_frame *frame)
{
	if (source->async_frames.num >= max_async_frames) {
		free_async_cache(source);
		source->last_frame_ts = 0;
		return nullptr;
	}

	if (frame->width != source->async_cache_width || frame->height != source->async_cache_height ||
	    !same_conversion(source, frame)) {
		free_async_cache(source);
		source->async_cache_width = frame->width;
		source->async_cache_height = frame->height;
	}
	source->async_cache_format = frame->format;
	source->async_cache_full_range = frame->full_range;
	source->async_cache_trc = frame->trc;

	struct kiv_source_frame *target = nullptr;
	for (size_t i = 0; i < source->async_cache.num; i++) {
		struct kiv_async_frame *entry = &source->async_cache.array[i];
		if (!entry->used) {
			entry->used = true;
			entry->unused_count = 0;
			target = entry->frame;
			// Same conversion kind, so the planes fit (BGRA and BGRX share a layout).
			target->format = frame->format;
			break;
		}
	}

	visit_cache(source);

	if (!target) {
		target = frame_create(frame->format, frame->width, frame->height);
		target->refs = 1;
		struct kiv_async_frame entry = {target, 0, true};
		da_push_back(source->async_cache, &entry);
	}
	return target;
}

// The pixels are copied under the async lock: a hide, a cache reset or the source's end on
// another thread then waits for the copy instead of freeing or reusing the frame under it, and
// once any of them has returned nothing more is written into the source's frames.
void queue_frame(struct kiv_source *source, const struct kiv_source_frame *frame)
{
	mutex_guard lock(&source->async_mutex);
	struct kiv_source_frame *copy = cache_frame(source, frame);
	if (!copy)
		return;
	kiv_source_frame_copy(copy, frame);
	da_push_back(source->async_frames, &copy);
	source->async_active = true;
}

// Frames the engine refuses before anything is allocated: the allocator ends the process on a
// request for 0 bytes, and formats without a plane copy would show memory never written.
bool frame_acceptable(struct kiv_source *source, const struct kiv_source_frame *frame)
{
	if (!frame->width || !frame->height || !format_known(frame->format)) {
		blog(LOG_DEBUG, "source '%s': dropped a %ux%u frame of format %d", source->context.name,
		     frame->width, frame->height, (int)frame->format);
		return false;
	}
	if (frame->format == VIDEO_FORMAT_P216 || frame->format == VIDEO_FORMAT_P416) {
		if (!source->async_format_refused) {
			source->async_format_refused = true;
			blog(LOG_WARNING, "source '%s': frames in format %s cannot be shown and are dropped",
			     source->context.name, frame->format == VIDEO_FORMAT_P216 ? "P216" : "P416");
		}
		return false;
	}
	return true;
}

// The engine's frame record from the newer input form.
void frame_from_frame2(struct kiv_source_frame *dst, const struct kiv_source_frame2 *src)
{
	memset(dst, 0, sizeof(*dst));
	memcpy(dst->data, src->data, sizeof(dst->data));
	memcpy(dst->linesize, src->linesize, sizeof(dst->linesize));
	dst->width = src->width;
	dst->height = src->height;
	dst->timestamp = src->timestamp;
	dst->format = src->format;
	dst->full_range = resolve_video_range(src->format, src->range) == VIDEO_RANGE_FULL;
	memcpy(dst->color_matrix, src->color_matrix, sizeof(dst->color_matrix));
	memcpy(dst->color_range_min, src->color_range_min, sizeof(dst->color_range_min));
	memcpy(dst->color_range_max, src->color_range_max, sizeof(dst->color_range_max));
	dst->flip = src->flip;
	dst->flags = src->flags;
	dst->trc = src->trc;
}

// Drops a preload left for the tick to show (under the frame lock), when a newer one is shown at
// once or the source is hidden.
void drop_handed_preload(struct kiv_source *source)
{
	frame_destroy(__atomic_exchange_n(&source->async_handed_preload, nullptr, __ATOMIC_SEQ_CST));
}

void output_frame(struct kiv_source *source, const struct kiv_source_frame *frame)
{
	if (!frame) {
		mutex_guard lock(&source->async_mutex);
		drop_handed_preload(source);
		__atomic_store_n(&source->async_frame_ts_handed, false, __ATOMIC_SEQ_CST);
		source->async_active = false;
		source->last_frame_ts = 0;
		free_async_cache(source);
		return;
	}
	source_profiler_async_frame_received(source);
	if (!frame_acceptable(source, frame))
		return;

	queue_frame(source, frame);
}

// The older frame form carries no range for RGB frames: they are full range.
void output_frame_rgb_full(struct kiv_source *source, const struct kiv_source_frame *frame)
{
	if (!frame || format_is_yuv(frame->format)) {
		output_frame(source, frame);
		return;
	}
	struct kiv_source_frame local = *frame;
	local.full_range = true;
	output_frame(source, &local);
}

/* ---- selection ---- */

bool ready_async_frame(struct kiv_source *source, uint64_t sys_time)
{
	struct kiv_source_frame *next = source->async_frames.array[0];

	if (source->async_unbuffered) {
		while (source->async_frames.num > 1) {
			da_erase(source->async_frames, 0);
			kiv_source_async_mark_unused(source, next);
			next = source->async_frames.array[0];
		}
		source->last_frame_ts = next->timestamp;
		return true;
	}

	uint64_t frame_time = next->timestamp;
	const uint64_t diff = frame_time > source->last_frame_ts ? frame_time - source->last_frame_ts
								 : source->last_frame_ts - frame_time;
	if (diff > max_frame_ts_var) {
		source->last_frame_ts = next->timestamp;
		return true;
	}

	uint64_t frame_offset = frame_time - source->last_frame_ts;
	source->last_frame_ts += sys_time - source->last_sys_timestamp;

	struct kiv_source_frame *skipped = nullptr;
	while (source->last_frame_ts > next->timestamp) {
		if (skipped && source->last_frame_ts - next->timestamp < max_dup_ts_diff)
			break;
		if (skipped) {
			da_erase(source->async_frames, 0);
			kiv_source_async_mark_unused(source, skipped);
		}
		if (source->async_frames.num == 1)
			return true;

		skipped = next;
		next = source->async_frames.array[1];
		if (next->timestamp - frame_time > max_frame_ts_var)
			source->last_frame_ts = next->timestamp - frame_offset;
		frame_time = next->timestamp;
		frame_offset = frame_time - source->last_frame_ts;
	}
	return skipped != nullptr;
}

// What a thread in the graphics context left for the tick (under the frame lock): a preloaded
// frame's time, taken before the tick picks a queued frame, and a preloaded frame to show.
void take_handed_frame_ts(struct kiv_source *source)
{
	if (__atomic_exchange_n(&source->async_frame_ts_handed, false, __ATOMIC_SEQ_CST))
		source->last_frame_ts = __atomic_load_n(&source->async_handed_frame_ts, __ATOMIC_SEQ_CST);
}

bool preload_handed(struct kiv_source *source)
{
	return __atomic_load_n(&source->async_handed_preload, __ATOMIC_SEQ_CST) != nullptr;
}

// Under the frame lock and in the graphics context.
void show_handed_preload(struct kiv_source *source)
{
	struct kiv_source_frame *frame = __atomic_exchange_n(&source->async_handed_preload, nullptr, __ATOMIC_SEQ_CST);
	if (!frame)
		return;
	if (kiv_source_async_set_textures(source, frame) && kiv->video.graphics)
		kiv_source_async_upload(source, frame);
	frame_destroy(frame);
}

struct kiv_source_frame *closest_frame(struct kiv_source *source, uint64_t sys_time)
{
	if (!source->async_frames.num)
		return nullptr;
	if (!source->last_frame_ts || ready_async_frame(source, sys_time)) {
		struct kiv_source_frame *frame = source->async_frames.array[0];
		da_erase(source->async_frames, 0);
		if (!source->last_frame_ts)
			source->last_frame_ts = frame->timestamp;
		return frame;
	}
	return nullptr;
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Shared with rendering and deinterlacing */

void kiv_source_async_mark_unused(struct kiv_source *source, struct kiv_source_frame *frame)
{
	for (size_t i = 0; i < source->async_cache.num; i++) {
		struct kiv_async_frame *entry = &source->async_cache.array[i];
		if (entry->frame == frame) {
			entry->used = false;
			break;
		}
	}
}

struct kiv_source_frame *kiv_source_async_filter(struct kiv_source *source, struct kiv_source_frame *frame)
{
	if (!frame)
		return nullptr;
	mutex_guard lock(&source->filter_mutex);
	if (!source->filters.num)
		return frame;

	__atomic_add_fetch(&frame->refs, 1, __ATOMIC_SEQ_CST);
	for (size_t i = source->filters.num; i > 0; i--) {
		struct kiv_source *filter = source->filters.array[i - 1];
		if (!filter->enabled || !filter->context.data || !filter->info.filter_video)
			continue;
		frame = filter->info.filter_video(filter->context.data, frame);
		if (!frame)
			return nullptr;
	}
	__atomic_sub_fetch(&frame->refs, 1, __ATOMIC_SEQ_CST);
	return frame;
}

// The tick never waits for the graphics context while it holds the frame lock: a thread that
// entered the context (a render, a filter or a consumer of the frames) may be waiting for that
// lock, and could never give the context back. What needs the context (textures to make for a
// frame of a new size, a handed preload to upload) is done after the frame lock is given back,
// with the context entered first and the lock taken again inside it.
void kiv_source_async_tick(struct kiv_source *source, uint64_t sys_time)
{
	{
		mutex_guard lock(&source->async_mutex);
		take_handed_frame_ts(source);

		if (source->deinterlace_mode != 0) {
			kiv_deinterlace_select(source, sys_time);
		} else {
			if (source->cur_async_frame) {
				source->cur_async_frame->prev_frame = false;
				kiv_source_async_mark_unused(source, source->cur_async_frame);
			}
			source->cur_async_frame = closest_frame(source, sys_time);
		}
		source->last_sys_timestamp = sys_time;

		if (source->deinterlace_mode != 0)
			source->prev_async_frame = kiv_source_async_filter(source, source->prev_async_frame);
		source->cur_async_frame = kiv_source_async_filter(source, source->cur_async_frame);

		struct kiv_source_frame *current = source->cur_async_frame;
		if (current) {
			// Under the async lock, as a filter's addition marks it: a frame that passed
			// the filters as they are now.
			__atomic_store_n(&source->async_texture_stale, false, __ATOMIC_SEQ_CST);
		}
		if (!preload_handed(source) && (!current || kiv_source_async_textures_fit(source, current))) {
			if (current)
				source->async_update_texture = kiv_source_async_set_textures(source, current);
			return;
		}
	}

	// Whatever changed while the lock was free (a newer preload shown, the source hidden, the
	// frame taken by a consumer) is seen again under it.
	const bool graphics = kiv->video.graphics != nullptr;
	if (graphics)
		gs_enter_context(kiv->video.graphics);
	{
		mutex_guard lock(&source->async_mutex);
		show_handed_preload(source);
		if (source->cur_async_frame)
			source->async_update_texture = kiv_source_async_set_textures(source, source->cur_async_frame);
	}
	if (graphics)
		gs_leave_context();
}

void kiv_source_async_free(struct kiv_source *source)
{
	{
		mutex_guard lock(&source->async_mutex);
		free_async_cache(source);
	}
	frame_destroy(source->async_preload_frame);
	source->async_preload_frame = nullptr;
	frame_destroy(source->async_handed_preload);
	source->async_handed_preload = nullptr;
}

/* ------------------------------------------------------------------------- */
/* Frames */

void kiv_source_frame_init(struct kiv_source_frame *frame, enum video_format format, uint32_t width, uint32_t height)
{
	if (!kiv_ptr_valid(frame, "kiv_source_frame_init"))
		return;
	struct video_frame planes;
	video_frame_init(&planes, format, width, height);
	memcpy(frame->data, planes.data, sizeof(frame->data));
	memcpy(frame->linesize, planes.linesize, sizeof(frame->linesize));
	frame->format = format;
	frame->width = width;
	frame->height = height;
}

void kiv_source_frame_copy(struct kiv_source_frame *dst, const struct kiv_source_frame *src)
{
	if (!kiv_ptr_valid(dst, "kiv_source_frame_copy") || !kiv_ptr_valid(src, "kiv_source_frame_copy"))
		return;
	dst->flip = src->flip;
	dst->flags = src->flags;
	dst->trc = src->trc;
	dst->full_range = src->full_range;
	dst->max_luminance = src->max_luminance;
	dst->timestamp = src->timestamp;
	memcpy(dst->color_matrix, src->color_matrix, sizeof(dst->color_matrix));
	if (!src->full_range) {
		memcpy(dst->color_range_min, src->color_range_min, sizeof(dst->color_range_min));
		memcpy(dst->color_range_max, src->color_range_max, sizeof(dst->color_range_max));
	}
	copy_frame_pixels(dst, src);
}

namespace {

// Whether this thread entered the graphics context before the call. The graphics context is
// entered before the frame lock, never the other way (the tick gives the lock back before it
// waits for the context). The preload calls go further: in the context they only try the lock,
// and leave what they could not do to the tick, so a render that preloads is never held up
// behind a camera copying its frame under that lock.
bool caller_holds_context(void)
{
	return kiv->video.graphics && gs_get_context() == kiv->video.graphics;
}

bool lock_frames_unless_in_context(struct kiv_source *source)
{
	if (caller_holds_context())
		return pthread_mutex_trylock(&source->async_mutex) == 0;
	pthread_mutex_lock(&source->async_mutex);
	return true;
}

// Copies a frame into the preload slot, making the slot again when the size or format differs.
// The frame's time is written under the frame lock, under which the tick reads and advances it.
bool preload_frame(struct kiv_source *source, const struct kiv_source_frame *frame)
{
	if (!frame_acceptable(source, frame))
		return false;
	struct kiv_source_frame *slot = source->async_preload_frame;
	if (slot && (slot->width != frame->width || slot->height != frame->height || slot->format != frame->format)) {
		frame_destroy(slot);
		slot = nullptr;
	}
	if (!slot)
		slot = source->async_preload_frame = frame_create(frame->format, frame->width, frame->height);
	kiv_source_frame_copy(slot, frame);
	if (!format_is_yuv(slot->format))
		slot->full_range = true;
	if (lock_frames_unless_in_context(source)) {
		__atomic_store_n(&source->async_frame_ts_handed, false, __ATOMIC_SEQ_CST);
		source->last_frame_ts = frame->timestamp;
		pthread_mutex_unlock(&source->async_mutex);
	} else {
		__atomic_store_n(&source->async_handed_frame_ts, frame->timestamp, __ATOMIC_SEQ_CST);
		__atomic_store_n(&source->async_frame_ts_handed, true, __ATOMIC_SEQ_CST);
	}
	return true;
}

// A copy of the preload frame for the tick to show, replacing one it has not shown yet.
void hand_preload_to_tick(struct kiv_source *source, const struct kiv_source_frame *frame)
{
	struct kiv_source_frame *copy = frame_create(frame->format, frame->width, frame->height);
	kiv_source_frame_copy(copy, frame);
	frame_destroy(__atomic_exchange_n(&source->async_handed_preload, copy, __ATOMIC_SEQ_CST));
}

// Sizes the textures for the preload frame and uploads it; true when it can be shown. The
// textures are sized under the frame lock and in the graphics context, as the tick sizes them.
// This thread only tries the frame lock in the context, and waits for it outside, so it never
// holds the context while it waits. A caller that entered the context itself cannot leave it:
// the frame goes to the tick instead.
bool show_preload(struct kiv_source *source)
{
	struct kiv_source_frame *frame = source->async_preload_frame;
	if (!frame || !kiv->video.graphics)
		return false;
	const bool held_context = caller_holds_context();
	gs_enter_context(kiv->video.graphics);
	while (pthread_mutex_trylock(&source->async_mutex) != 0) {
		if (held_context) {
			hand_preload_to_tick(source, frame);
			gs_leave_context();
			return true;
		}
		gs_leave_context();
		pthread_mutex_lock(&source->async_mutex);
		pthread_mutex_unlock(&source->async_mutex);
		gs_enter_context(kiv->video.graphics);
	}
	drop_handed_preload(source);
	const bool ok = kiv_source_async_set_textures(source, frame);
	if (ok)
		kiv_source_async_upload(source, frame);
	pthread_mutex_unlock(&source->async_mutex);
	gs_leave_context();
	return ok;
}

void preload_or_hide(struct kiv_source *source, const struct kiv_source_frame *frame)
{
	if (frame)
		preload_frame(source, frame);
	else
		output_frame(source, nullptr);
}

void set_video_frame(struct kiv_source *source, const struct kiv_source_frame *frame)
{
	if (!frame) {
		output_frame(source, nullptr);
		return;
	}
	if (preload_frame(source, frame) && show_preload(source))
		source->async_active = true;
}

typedef void (*frame_action)(struct kiv_source *source, const struct kiv_source_frame *frame);

bool takes_frames(kiv_source_t *source, const char *func)
{
	return !kiv_ptr_invalid(source, func, "source") && !kiv_source_is_being_destroyed(source);
}

void run_action(kiv_source_t *source, const char *func, const struct kiv_source_frame *frame, frame_action action)
{
	if (takes_frames(source, func))
		action(source, frame);
}

void run_action2(kiv_source_t *source, const char *func, const struct kiv_source_frame2 *frame, frame_action action)
{
	if (!takes_frames(source, func))
		return;
	struct kiv_source_frame converted;
	if (frame)
		frame_from_frame2(&converted, frame);
	action(source, frame ? &converted : nullptr);
}

} // namespace

void kiv_source_output_video(kiv_source_t *source, const struct kiv_source_frame *frame)
{
	run_action(source, "kiv_source_output_video", frame, output_frame_rgb_full);
}

void kiv_source_output_video2(kiv_source_t *source, const struct kiv_source_frame2 *frame)
{
	run_action2(source, "kiv_source_output_video2", frame, output_frame);
}

void kiv_source_preload_video(kiv_source_t *source, const struct kiv_source_frame *frame)
{
	run_action(source, "kiv_source_preload_video", frame, preload_or_hide);
}

void kiv_source_preload_video2(kiv_source_t *source, const struct kiv_source_frame2 *frame)
{
	run_action2(source, "kiv_source_preload_video2", frame, preload_or_hide);
}

void kiv_source_set_video_frame(kiv_source_t *source, const struct kiv_source_frame *frame)
{
	run_action(source, "kiv_source_set_video_frame", frame, set_video_frame);
}

void kiv_source_set_video_frame2(kiv_source_t *source, const struct kiv_source_frame2 *frame)
{
	run_action2(source, "kiv_source_set_video_frame2", frame, set_video_frame);
}

void kiv_source_show_preloaded_video(kiv_source_t *source)
{
	if (!takes_frames(source, "kiv_source_show_preloaded_video"))
		return;
	if (!source->async_preload_frame)
		return;

	if (show_preload(source))
		source->async_active = true;

	mutex_guard lock(&source->audio_buf_mutex);
	const uint64_t t = source->monitoring_type == 1 ? 0 : os_gettime_ns();
	source->timing_set = true;
	source->timing_adjust = t - source->async_preload_frame->timestamp;
	kiv_source_reset_audio_input(source, t);
}

struct kiv_source_frame *kiv_source_get_frame(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_get_frame"))
		return nullptr;
	mutex_guard lock(&source->async_mutex);
	struct kiv_source_frame *frame = source->cur_async_frame;
	source->cur_async_frame = nullptr;
	if (frame)
		__atomic_add_fetch(&frame->refs, 1, __ATOMIC_SEQ_CST);
	return frame;
}

void kiv_source_release_frame(kiv_source_t *source, struct kiv_source_frame *frame)
{
	if (!frame)
		return;
	if (!source) {
		frame_destroy(frame);
		return;
	}
	mutex_guard lock(&source->async_mutex);
	if (__atomic_sub_fetch(&frame->refs, 1, __ATOMIC_SEQ_CST) == 0)
		frame_destroy(frame);
	else
		kiv_source_async_mark_unused(source, frame);
}

void kiv_source_set_async_unbuffered(kiv_source_t *source, bool unbuffered)
{
	if (kiv_ptr_valid(source, "kiv_source_set_async_unbuffered"))
		source->async_unbuffered = unbuffered;
}

bool kiv_source_async_unbuffered(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_async_unbuffered") ? source->async_unbuffered : false;
}

void kiv_source_set_async_decoupled(kiv_source_t *source, bool decouple)
{
	if (!kiv_ptr_valid(source, "kiv_source_set_async_decoupled"))
		return;
	source->async_decoupled = decouple;
	if (decouple) {
		mutex_guard lock(&source->audio_buf_mutex);
		source->timing_set = false;
		kiv_source_reset_audio_input(source, 0);
	}
}

bool kiv_source_async_decoupled(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_async_decoupled") ? source->async_decoupled : false;
}

void kiv_source_set_async_rotation(kiv_source_t *source, long rotation)
{
	if (source)
		source->async_rotation = (int32_t)rotation;
}

uint64_t kiv_source_get_last_frame_ts(kiv_source_t *source)
{
	return source->last_rendered_frame_ts;
}

void kiv_source_update_async_video(kiv_source_t *source)
{
	if (!source || source->async_rendered)
		return;
	source->async_rendered = true;

	struct kiv_source_frame *frame = kiv_source_get_frame(source);
	if (!frame)
		return;

	// A preload shown since the tick sizes the textures for its own frame: they are sized for
	// this one again (under the frame lock, as everything that sizes them) before it is
	// uploaded, or the upload would read a smaller frame past its end.
	bool sized = true;
	if (source->async_update_texture) {
		mutex_guard lock(&source->async_mutex);
		sized = kiv_source_async_set_textures(source, frame);
	}

	gs_texture_t *first = source->async_textures[0];
	if (first) {
		const enum gs_color_format format = gs_texture_get_color_format(first);
		enum gs_color_format wanted = format;
		if (format == GS_FMT_BGRX && frame->format == VIDEO_FORMAT_BGRA)
			wanted = GS_FMT_BGRA;
		else if (format == GS_FMT_BGRA && frame->format == VIDEO_FORMAT_BGRX)
			wanted = GS_FMT_BGRX;
		if (wanted != format) {
			const uint32_t cx = gs_texture_get_width(first), cy = gs_texture_get_height(first);
			gs_texture_destroy(first);
			source->async_textures[0] = gs_texture_create(cx, cy, wanted, 1, nullptr, GS_TEX_DYNAMIC);
		}
	}

	if (!(source->async_decoupled && source->async_unbuffered)) {
		source->timing_adjust = kiv->video.video_time - frame->timestamp;
		source->timing_set = true;
	}

	if (source->async_update_texture) {
		if (sized)
			kiv_source_async_upload(source, frame);
		source->async_update_texture = false;
	}

	source->last_rendered_frame_ts = frame->timestamp;
	kiv_source_release_frame(source, frame);
}
