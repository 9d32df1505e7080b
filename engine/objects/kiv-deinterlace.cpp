// Deinterlacing of asynchronous frames: the previous frame is kept beside the current one,
// both are picked from the frame queue with timing of their own, and one of eight effects
// combines their fields.

#include "objects/kiv-internal.h"
#include "objects/kiv-source-video-internal.h"

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"

namespace {

// Pairs queued frames and draws them through a deinterlacing effect. Selection returns the last
// pair to the pool, then moves frames from the queue into the previous and current slots and works
// out how their timestamps map to video time. The update step uploads the previous frame into a
// second texture set that mirrors the source's own, or swaps the sets so the image last shown
// becomes the previous one. Drawing binds both images and tells the effect which half of the
// frame's time is running. The update must come before the current frame's upload, or the swap
// would hand over the new image as the old one.
constexpr uint64_t max_ts_var = 2000000000ULL;
// Tolerance when comparing the playing clock with a timestamp: a frame passed by less than 2 ms
// still counts as not due.
constexpr uint64_t twice_field_ns = 2000000ULL;
// Upper limit on the time left for which an unbuffered pair is held; an end further away, as after
// a timestamp jump, does not block new frames.
constexpr uint64_t keep_pair_ns = 70000000ULL;
// Slack taken off field and frame ends, so a tick landing slightly early still counts as having
// reached them.
constexpr uint64_t one_ms = 1000000ULL;

// One mode: its effect file, whether its images are read in linear light whatever the target, and
// the member of the core video state that caches the loaded effect.
struct mode_entry {
	const char *file;
	bool linear;
	struct gs_effect *kiv_core_video::*slot;
};

// Ordered by mode number, since mode_of indexes with mode - 1: mode 1 is the first row and mode 8
// the last. Inserting a row shifts the modes after it.
const mode_entry modes[] = {
	{"deinterlace_discard.effect", false, &kiv_core_video::deinterlace_discard_effect},
	{"deinterlace_discard_2x.effect", false, &kiv_core_video::deinterlace_discard_2x_effect},
	{"deinterlace_blend.effect", true, &kiv_core_video::deinterlace_blend_effect},
	{"deinterlace_blend_2x.effect", true, &kiv_core_video::deinterlace_blend_2x_effect},
	{"deinterlace_linear.effect", true, &kiv_core_video::deinterlace_linear_effect},
	{"deinterlace_linear_2x.effect", true, &kiv_core_video::deinterlace_linear_2x_effect},
	{"deinterlace_yadif.effect", true, &kiv_core_video::deinterlace_yadif_effect},
	{"deinterlace_yadif_2x.effect", true, &kiv_core_video::deinterlace_yadif_2x_effect},
};

// Null for 0 (deinterlacing off) and for numbers outside the table, so callers must test the
// result.
const mode_entry *mode_of(int32_t mode)
{
	return mode >= 1 && mode <= 8 ? &modes[mode - 1] : nullptr;
}

// The mode's effect, loaded on its first use. Inside the graphics context.
gs_effect_t *load_effect(int32_t mode)
{
	const mode_entry *entry = mode_of(mode);
	if (!entry)
		return nullptr;
	// A reference to the shared slot, so the effect stored below serves later calls from other
	// sources too. A failed load leaves it null and the next call tries again.
	gs_effect_t *&effect = kiv->video.*entry->slot;
	if (!effect) {
		char *path = kiv_find_data_file(entry->file);
		char *error = nullptr;
		effect = path ? gs_effect_create_from_file(path, &error) : nullptr;
		if (!effect)
			blog(LOG_WARNING, "deinterlacing: effect '%s' could not be loaded%s%s", entry->file,
			     error ? ": " : "", error ? error : "");
		bfree(error);
		bfree(path);
	}
	return effect;
}

// Needs the graphics context. Pointers are cleared as they go, so a second call or a later resize
// does not destroy a texture twice.
void free_previous_textures(struct kiv_source *source)
{
	// All eight: frames of four planes have a fourth previous texture too.
	for (int i = 0; i < MAX_AV_PLANES; i++) {
		gs_texture_destroy(source->async_prev_textures[i]);
		source->async_prev_textures[i] = nullptr;
	}
	gs_texrender_destroy(source->async_prev_texrender);
	source->async_prev_texrender = nullptr;
}

// Builds the previous set from the source's current format and size fields, in the context. Its
// layout has to match the current set because swap_texture_sets exchanges the two without copying.
void size_previous_textures(struct kiv_source *source)
{
	free_previous_textures(source);
	const enum gs_color_format format = kiv_frame_texture_format(source->async_format, source->async_trc);
	// GPU conversion needs a texture for each channel to upload into and a render target for the
	// converted picture; otherwise one texture holds the frame directly.
	if (source->async_gpu_conversion) {
		source->async_prev_texrender = gs_texrender_create(format, GS_ZS_NONE);
		for (int i = 0; i < source->async_channel_count; i++)
			source->async_prev_textures[i] =
				gs_texture_create(source->async_convert_width[i], source->async_convert_height[i],
						  (enum gs_color_format)source->async_conversion_formats[i], 1, nullptr,
						  GS_TEX_DYNAMIC);
	} else {
		source->async_prev_textures[0] = gs_texture_create(source->async_width, source->async_height, format, 1,
								   nullptr, GS_TEX_DYNAMIC);
	}
}

// Hands a slot's frame back for reuse and empties the slot. The pairing mark is cleared first, or
// the reused frame would enter the queue already marked as a previous one.
void put_back(struct kiv_source *source, struct kiv_source_frame **slot)
{
	if (*slot) {
		(*slot)->prev_frame = false;
		kiv_source_async_mark_unused(source, *slot);
		*slot = nullptr;
	}
}

// The queue must not be empty. The frame leaves the queue before it is marked unused, so it is not
// in both places.
void drop_first(struct kiv_source *source)
{
	struct kiv_source_frame *frame = source->async_frames.array[0];
	da_erase(source->async_frames, 0);
	kiv_source_async_mark_unused(source, frame);
}

// Decides whether a frame is due and leaves the choice at the front of the queue: a front frame
// with prev_frame set is to be taken together with the one behind it. Frames that were passed over
// are dropped on the way. Needs at least one queued frame.
bool ready_frames(struct kiv_source *source, uint64_t sys_time)
{
	struct kiv_source_frame *next = source->async_frames.array[0];
	uint64_t frame_time = next->timestamp;

	// Unbuffered sources ignore the playing clock: the newest two frames are kept and the front
	// one is always accepted.
	if (source->async_unbuffered) {
		while (source->async_frames.num > 2)
			drop_first(source);
		next = source->async_frames.array[0];
		if (source->async_frames.num == 2) {
			bool mark = true;
			struct kiv_source_frame *second = source->async_frames.array[1];
			// The second frame's time has not come, so the first is shown alone. The stored
			// timestamp is moved one interval before it, which lets get_closest_frames still find
			// the right half duration: frames at 100 and 116 ms store 84, and (100 - 84) / 2 gives
			// 8 ms.
			if (source->deinterlace_offset && sys_time < source->deinterlace_offset + second->timestamp) {
				mark = false;
				source->deinterlace_frame_ts = 2 * next->timestamp - second->timestamp;
			}
			next->prev_frame = mark;
		}
		// Zero makes get_closest_frames derive a new offset from the current video time.
		source->deinterlace_offset = 0;
		source->last_frame_ts = next->timestamp;
		return true;
	}

	const uint64_t diff = frame_time > source->last_frame_ts ? frame_time - source->last_frame_ts
								 : source->last_frame_ts - frame_time;
	// A gap of over two seconds in either direction is taken as a restarted clock: playing resumes
	// from this frame instead of waiting or racing to catch up.
	if (diff > max_ts_var) {
		source->last_frame_ts = frame_time;
		source->deinterlace_offset = 0;
		return true;
	}

	// Distance from the clock to the frame before the clock moves. It may wrap below zero; the
	// later subtraction wraps back.
	uint64_t frame_offset = frame_time - source->last_frame_ts;
	// The playing clock runs in frame timestamps but advances by the system time elapsed since the
	// last call.
	source->last_frame_ts += sys_time - source->last_sys_timestamp;

	struct kiv_source_frame *prev = nullptr, *frame = nullptr;
	// Walks forward while the clock has passed the next frame, keeping the last two passed as prev
	// and frame. With frames at 100, 116 and 132 ms and the clock at 120, it ends with prev at 100
	// and frame at 116, which become the pair with a half duration of 8 ms.
	while (source->last_frame_ts > next->timestamp) {
		if (source->last_frame_ts - next->timestamp < twice_field_ns)
			break;
		if (prev) {
			da_erase(source->async_frames, 0);
			kiv_source_async_mark_unused(source, prev);
		}
		// With two or fewer frames left the walk ends and the front is accepted. The exception is
		// a first pass with exactly two queued, which goes on to test the second.
		if (source->async_frames.num <= 2) {
			if (prev) {
				prev->prev_frame = true;
				source->deinterlace_offset = 0;
				return true;
			}
			if (!(frame == nullptr && source->async_frames.num == 2)) {
				source->deinterlace_offset = 0;
				return true;
			}
		}
		const bool had_frame = frame != nullptr;
		prev = frame;
		frame = next;
		// Once a frame has been passed, prev sits at 0, frame at 1 and the next one at 2; on the
		// first pass frame is at 0 and the next at 1.
		const size_t index = had_frame ? 2 : 1;
		if (index >= source->async_frames.num)
			break;
		next = source->async_frames.array[index];
		// A jump between neighbouring frames: the clock is moved to the same distance from the new
		// timestamp. With an offset of 10 ms and a next frame at 9000, the clock becomes 8990 and
		// the walk stops there.
		if (next->timestamp - frame_time > max_ts_var) {
			source->last_frame_ts = next->timestamp - frame_offset;
			source->deinterlace_offset = 0;
		}
		frame_time = next->timestamp;
		frame_offset = frame_time - source->last_frame_ts;
	}
	// Here prev is still at the front of the queue, so the mark makes the caller take it and the
	// frame behind it as a pair.
	if (prev)
		prev->prev_frame = true;
	// False means even the front frame is not due; the queue stays as it is.
	return frame != nullptr;
}

// Fills the two slots from the queue and updates the timing used by drawing. When nothing is due
// it returns with the slots empty, and the textures keep their images.
void get_closest_frames(struct kiv_source *source, uint64_t sys_time)
{
	// Keeps an unbuffered pair until both its fields have had their time. A frame at 100 ms with
	// offset 5 and half duration 8 ends at 120, so a call at 110 takes nothing.
	if (source->async_unbuffered && source->deinterlace_offset) {
		const uint64_t frame_end = source->deinterlace_frame_ts + source->deinterlace_offset +
					   (uint64_t)source->deinterlace_half_duration * 2 - one_ms;
		if (sys_time < frame_end && frame_end - sys_time < keep_pair_ns)
			return;
	}
	if (!source->async_frames.num)
		return;

	// No clock yet, so there is nothing to compare with: the front frame is accepted, as the
	// previous one if another follows.
	if (!source->last_frame_ts) {
		if (source->async_frames.num >= 2)
			source->async_frames.array[0]->prev_frame = true;
	} else if (!ready_frames(source, sys_time)) {
		return;
	}

	struct kiv_source_frame *current = source->async_frames.array[0];
	da_erase(source->async_frames, 0);
	source->prev_async_frame = nullptr;
	// A marked frame with nothing behind it is used as the current one, so there is always a
	// current frame from here on.
	if (source->async_frames.num && current->prev_frame) {
		source->prev_async_frame = current;
		current = source->async_frames.array[0];
		da_erase(source->async_frames, 0);
		source->deinterlace_half_duration =
			(uint32_t)((current->timestamp - source->prev_async_frame->timestamp) / 2);
	} else {
		// Without a partner the interval is measured from the frame shown before, or from the
		// value ready_frames put in its place.
		source->deinterlace_half_duration = (uint32_t)((current->timestamp - source->deinterlace_frame_ts) / 2);
	}
	source->cur_async_frame = current;

	if (!source->last_frame_ts)
		source->last_frame_ts = current->timestamp;
	source->deinterlace_frame_ts = current->timestamp;
	// Adding the offset to a frame timestamp gives video time. The unsigned difference may wrap
	// when the frame is ahead, and the addition undoes that.
	const uint64_t candidate = kiv->video.video_time - source->deinterlace_frame_ts;
	const uint64_t apart = candidate > source->deinterlace_offset ? candidate - source->deinterlace_offset
								       : source->deinterlace_offset - candidate;
	// Small jitter keeps the old offset so the field switch stays steady. With an offset of 50 ms
	// and a half interval of 8, a candidate of 55 changes nothing and one of 60 replaces it.
	if (!source->deinterlace_offset || apart > kiv->video.video_half_frame_interval_ns)
		source->deinterlace_offset = candidate;
}

// Exchanges pointers, not pixels, so calling it twice restores the sets.
void swap_texture_sets(struct kiv_source *source)
{
	for (int i = 0; i < MAX_AV_PLANES; i++) {
		gs_texture_t *swap = source->async_textures[i];
		source->async_textures[i] = source->async_prev_textures[i];
		source->async_prev_textures[i] = swap;
	}
	struct gs_texture_render *swap = source->async_texrender;
	source->async_texrender = source->async_prev_texrender;
	source->async_prev_texrender = swap;
}

// Effects need not declare both images; a missing parameter is skipped. The sRGB variant has the
// sampler decode to linear values.
void set_image(gs_effect_t *effect, const char *name, gs_texture_t *texture, bool srgb)
{
	gs_eparam_t *param = gs_effect_get_param_by_name(effect, name);
	if (!param)
		return;
	if (srgb)
		gs_effect_set_texture_srgb(param, texture);
	else
		gs_effect_set_texture(param, texture);
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Shared with asynchronous frames and rendering */

void kiv_deinterlace_select(struct kiv_source *source, uint64_t sys_time)
{
	// Both slots are emptied before picking so their frames can be reused. They are read elsewhere
	// under async_mutex, which is not taken here, so the caller has to hold it.
	put_back(source, &source->prev_async_frame);
	put_back(source, &source->cur_async_frame);
	get_closest_frames(source, sys_time);
}

// The frame is ignored: sizes and formats come from the source, whose fields must already describe
// the new frame.
void kiv_deinterlace_set_textures(struct kiv_source *source, const struct kiv_source_frame *)
{
	size_previous_textures(source);
}

void kiv_deinterlace_update_async_video(struct kiv_source *source)
{
	// One pass until the flag is cleared; a second would swap the sets again and bring the old
	// image back as the current one.
	if (source->deinterlace_rendered)
		return;
	source->deinterlace_rendered = true;

	struct kiv_source_frame *previous;
	bool has_current;
	{
		// The previous frame is taken out of its slot with a reference of its own, so it stays
		// valid while it is uploaded after the lock is dropped and a later selection cannot put it
		// back.
		mutex_guard lock(&source->async_mutex);
		previous = source->prev_async_frame;
		source->prev_async_frame = nullptr;
		has_current = source->cur_async_frame != nullptr;
		if (previous)
			__atomic_add_fetch(&previous->refs, 1, __ATOMIC_SEQ_CST);
	}

	if (previous) {
		if (kiv_source_async_set_textures(source, previous)) {
			// The upload writes the current set: swap the previous set in around it.
			swap_texture_sets(source);
			kiv_source_async_upload(source, previous);
			swap_texture_sets(source);
		}
		// Runs whether or not the textures could be set, to balance the reference taken under the
		// lock.
		kiv_source_release_frame(source, previous);
	} else if (has_current) {
		// The frame shown last becomes the previous image.
		swap_texture_sets(source);
	}
}

void kiv_deinterlace_render(struct kiv_source *source)
{
	gs_effect_t *effect = source->deinterlace_effect;
	gs_texture_t *current = source->async_texrender ? gs_texrender_get_texture(source->async_texrender)
							: source->async_textures[0];
	gs_texture_t *previous = source->async_prev_texrender ? gs_texrender_get_texture(source->async_prev_texrender)
							      : source->async_prev_textures[0];
	const uint32_t width = kiv_source_get_width(source), height = kiv_source_get_height(source);
	// Draws nothing until both images exist, which also covers a mode whose effect failed to load.
	if (!effect || !current || !previous || !width || !height || kiv_source_async_texture_stale(source))
		return;

	const enum gs_color_space space = kiv_frame_color_space(source->async_format, source->async_trc);
	const mode_entry *entry = mode_of(source->deinterlace_mode);
	// Modes that mix pixels need linear values for correct brightness, so their table entry forces
	// it even on a plain sRGB target.
	const bool linear = space != GS_CSPACE_SRGB || gs_get_linear_srgb() || (entry && entry->linear);

	const enum gs_color_space target = gs_get_color_space();
	const float white = kiv_sdr_white_for_division();
	const char *tech_name = "Draw";
	float multiplier = 1.0f;
	// Extended-range frames are tone mapped for SDR targets. On scRGB, where 1.0 means 80 nits,
	// values are scaled instead: a white level of 300 gives 3.75.
	if (space == GS_CSPACE_709_EXTENDED && (target == GS_CSPACE_SRGB || target == GS_CSPACE_SRGB_HALF)) {
		tech_name = "DrawTonemap";
	} else if (target == GS_CSPACE_709_SCRGB) {
		tech_name = "DrawMultiply";
		multiplier = white / 80.0f;
	}

	const bool previous_fb = gs_framebuffer_srgb_enabled();
	gs_enable_framebuffer_srgb(linear);
	set_image(effect, "image", current, linear);
	set_image(effect, "previous_image", previous, linear);
	gs_effect_set_float(gs_effect_get_param_by_name(effect, "multiplier"), multiplier);
	// The effect expects 1 for top field first, the reverse of the public setter, where that is 0.
	gs_effect_set_int(gs_effect_get_param_by_name(effect, "field_order"), source->deinterlace_top_first ? 1 : 0);
	struct vec2 size;
	vec2_set(&size, (float)source->async_width, (float)source->async_height);
	gs_effect_set_vec2(gs_effect_get_param_by_name(effect, "dimensions"), &size);
	// True in the second half of the frame's time. A frame at 100 ms with offset 5 and half
	// duration 8 switches at 112.
	const bool frame2 = kiv->video.video_time >= source->deinterlace_frame_ts + source->deinterlace_offset +
							     source->deinterlace_half_duration - one_ms;
	gs_effect_set_bool(gs_effect_get_param_by_name(effect, "frame2"), frame2);

	while (gs_effect_loop(effect, tech_name))
		gs_draw_sprite(nullptr, source->async_flip ? GS_SPRITE_FLIP_V : 0, width, height);
	gs_enable_framebuffer_srgb(previous_fb);
}

/* ------------------------------------------------------------------------- */
/* Public interface */

void kiv_source_set_deinterlace_mode(kiv_source_t *source, int32_t mode)
{
	if (!kiv_ptr_valid(source, "kiv_source_set_deinterlace_mode") || source->deinterlace_mode == mode)
		return;
	// Without graphics the mode is still stored, with no effect and no textures.
	const bool graphics = kiv && kiv->video.graphics;
	// Read before the mode changes below, because the put-back at the end depends on it.
	const bool turned_on = source->deinterlace_mode == 0;
	if (graphics)
		gs_enter_context(kiv->video.graphics);

	if (turned_on) {
		// Before the first frame there is no size to build from; kiv_deinterlace_set_textures
		// creates the set once it is known.
		if (source->async_format != VIDEO_FORMAT_NONE && source->async_width && source->async_height &&
		    graphics)
			size_previous_textures(source);
		source->deinterlace_mode = mode;
		source->deinterlace_effect = graphics ? load_effect(mode) : nullptr;
	} else if (mode == 0) {
		if (graphics)
			free_previous_textures(source);
		source->deinterlace_mode = 0;
		source->deinterlace_effect = nullptr;
	} else {
		// Going from one active mode to another keeps the previous textures, as they do not depend
		// on the mode.
		source->deinterlace_mode = mode;
		source->deinterlace_effect = graphics ? load_effect(mode) : nullptr;
	}

	if (graphics)
		gs_leave_context();

	// The frame kept from an earlier time deinterlacing was on goes back under the frame lock
	// alone, after the context is left: it needs nothing from the context.
	if (turned_on) {
		mutex_guard lock(&source->async_mutex);
		put_back(source, &source->prev_async_frame);
	}
}

int32_t kiv_source_get_deinterlace_mode(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_deinterlace_mode") ? source->deinterlace_mode : 0;
}

void kiv_source_set_deinterlace_field_order(kiv_source_t *source, int32_t order)
{
	// Any order other than 0 means bottom field first, and the getter reports it as 1.
	if (kiv_ptr_valid(source, "kiv_source_set_deinterlace_field_order"))
		source->deinterlace_top_first = order == 0;
}

int32_t kiv_source_get_deinterlace_field_order(const kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_get_deinterlace_field_order"))
		return 0;
	return source->deinterlace_top_first ? 0 : 1;
}
