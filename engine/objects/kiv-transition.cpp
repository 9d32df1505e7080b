// Transitions: a source that shows source A and blends to source B over a duration or under
// manual control; B then becomes A. The type supplies only the blending.

#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"
#include "objects/kiv-source-video-internal.h"

#include <math.h>
#include <initializer_list>
#include <string.h>

#include "foundation/base.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "graphics/graphics.h"
#include "graphics/math-extra.h"
#include "graphics/matrix4.h"

namespace {

// Keeps two child slots, A and B, and moves from one to the other as video frames and audio ticks
// ask for progress. kiv_transition_start fills slot B and raises transitioning_video and
// transitioning_audio. begin_frame lowers the first and kiv_transition_audio_render the second,
// once the time each of them works with reaches progress 1. Whichever part ends last calls finish,
// which moves B into slot A. Slots change under the mutex, while rendering and signals run outside
// it on references taken under it; tex_mutex covers the two render textures separately.
constexpr size_t tick_frames = AUDIO_OUTPUT_FRAMES_PER_TICK;

bool is_transition(const struct kiv_source *source)
{
	return source && source->info.type == KIV_SOURCE_TYPE_TRANSITION;
}

bool valid_transition(const struct kiv_source *source, const char *func)
{
	return kiv_ptr_valid(source, func) && is_transition(source);
}

// The state is embedded in the source and not allocated on its own, so this pointer lives as long
// as the transition.
struct kiv_transition_state *state_of(struct kiv_source *transition)
{
	return &transition->transition;
}

// Maps a timestamp in nanoseconds to 0..1 for timed transitions. With start_time 1,000,000,000 and
// duration 500,000,000, a ts of 1,250,000,000 gives 0.5. Manual mode ignores ts and returns the
// value kiv_transition_tick last stored.
float progress_at(struct kiv_source *transition, uint64_t ts)
{
	struct kiv_transition_state *t = state_of(transition);
	if (t->mode == KIV_TRANSITION_MODE_MANUAL)
		return t->manual_val;
	// Must come before the subtraction below: both values are unsigned, so an earlier ts would
	// wrap to a huge elapsed time and read as finished.
	if (ts <= t->start_time)
		return 0.0f;
	if (ts - t->start_time >= t->duration || t->duration == 0)
		return 1.0f;
	// The division is done in double because nanosecond counts soon exceed what a float holds
	// exactly.
	return (float)((double)(ts - t->start_time) / (double)t->duration);
}

// Each axis falls back on its own: a fixed cx of 1280 with cy 0 gives 1280 by the measured height
// of the children.
void output_size(struct kiv_transition_state *t, uint32_t *cx, uint32_t *cy)
{
	*cx = t->cx ? t->cx : t->actual_cx;
	*cy = t->cy ? t->cy : t->actual_cy;
}

// Private transitions signal only through their own handler; the others are also announced on the
// engine-wide one, and there first.
void signal_transition(struct kiv_source *transition, const char *core_signal, const char *signal)
{
	// The parameters live in this stack buffer, so they are gone once the function returns.
	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "source", transition);
	if (!transition->context.is_private)
		signal_handler_signal(kiv->signals, core_signal, &data);
	signal_handler_signal(transition->context.signals, signal, &data);
}

// call_type decides whether the type's transition_stop callback runs before the signals.
// kiv_transition_set passes false, so listeners hear of that stop but the type does not.
void send_stop(struct kiv_source *transition, bool call_type)
{
	if (call_type && transition->info.transition_stop && transition->context.data)
		transition->info.transition_stop(transition->context.data);
	signal_transition(transition, "source_transition_stop", "transition_stop");
}

// Takes the largest width and the largest height independently, so the result may match neither
// child: 1920x1080 and 1280x1440 give 1920x1440. With both slots empty it becomes 0x0.
void recalculate_size(struct kiv_source *transition)
{
	struct kiv_transition_state *t = state_of(transition);
	mutex_guard lock(&t->mutex);
	uint32_t cx = 0, cy = 0;
	for (kiv_source_t *child : t->sources) {
		if (!child)
			continue;
		const uint32_t w = kiv_source_get_width(child), h = kiv_source_get_height(child);
		cx = w > cx ? w : cx;
		cy = h > cy ? h : cy;
	}
	t->actual_cx = cx;
	t->actual_cy = cy;
}

// cx and cy are the space left over around the child, negative when the child is larger than the
// output. With neither edge flag on an axis the child is centred: a leftover of 840 adds 420.
void alignment_offset(uint32_t align, int32_t cx, int32_t cy, float *x, float *y)
{
	if (align & KIV_ALIGN_RIGHT)
		*x += (float)cx;
	else if (!(align & KIV_ALIGN_LEFT))
		*x += (float)(cx / 2);
	if (align & KIV_ALIGN_BOTTOM)
		*y += (float)cy;
	else if (!(align & KIV_ALIGN_TOP))
		*y += (float)(cy / 2);
}

// Builds the matrix that places one child inside the output. An empty slot or a child without a
// size returns early and keeps the slot's previous matrix.
void recalculate_matrix(struct kiv_source *transition, int slot)
{
	struct kiv_transition_state *t = state_of(transition);
	uint32_t out_cx, out_cy;
	output_size(t, &out_cx, &out_cy);
	const float W = (float)out_cx, H = (float)out_cy;

	mutex_guard lock(&t->mutex);
	kiv_source_t *child = t->sources[slot];
	if (!child)
		return;
	const uint32_t w = kiv_source_get_width(child), h = kiv_source_get_height(child);
	if (!w || !h)
		return;

	struct vec2 scale;
	const float fw = (float)w, fh = (float)h;
	// MAX_ONLY behaves like ASPECT only when the child exceeds the output on some axis; a smaller
	// child falls through to scale 1.
	const bool aspect_fit = t->scale_type == KIV_TRANSITION_SCALE_ASPECT ||
				(t->scale_type == KIV_TRANSITION_SCALE_MAX_ONLY && (w > out_cx || h > out_cy));
	if (t->scale_type == KIV_TRANSITION_SCALE_STRETCH) {
		vec2_set(&scale, W / fw, H / fh);
	} else if (aspect_fit) {
		// Picks the axis that limits the fit. For a 1000x1000 child in a 1920x1080 output, 1.78 is
		// not below 1.0, so the height decides: the scale is 1.08 and the child becomes 1080x1080,
		// leaving 840 pixels of width for the alignment.
		const float s = W / H < fw / fh ? W / fw : H / fh;
		vec2_set(&scale, s, s);
	} else {
		vec2_set(&scale, 1.0f, 1.0f);
	}

	float ox = 0.0f, oy = 0.0f;
	alignment_offset(t->alignment, (int32_t)(W - scale.x * fw), (int32_t)(H - scale.y * fh), &ox, &oy);

	struct matrix4 m;
	matrix4_identity(&m);
	struct vec3 v;
	vec3_set(&v, scale.x, scale.y, 1.0f);
	// Scale goes first and translation second, since the offsets are already in output pixels and
	// must not be scaled themselves.
	matrix4_scale(&m, &m, &v);
	vec3_set(&v, ox, oy, 0.0f);
	matrix4_translate3v(&m, &m, &v);
	memcpy(t->matrices[slot], &m, sizeof(m));
}

// The size has to be current before the matrices, which are computed from it. Each step locks the
// mutex itself, so callers must not hold it.
void recalculate(struct kiv_source *transition)
{
	recalculate_size(transition);
	recalculate_matrix(transition, 0);
	recalculate_matrix(transition, 1);
}

// A becomes B: used when both the video and the audio part have ended. Under the mutex.
void finish(struct kiv_source *transition, kiv_source_t **released)
{
	struct kiv_transition_state *t = state_of(transition);
	if (t->source_active[0] && t->sources[0])
		kiv_source_remove_active_child(transition, t->sources[0]);
	*released = t->sources[0];
	// B's reference and its active-child registration move along with the pointer, so nothing is
	// added here. The old A goes out through released, for the caller to release after unlocking.
	t->sources[0] = t->sources[1];
	t->source_active[0] = true;
	t->source_active[1] = false;
	t->sources[1] = nullptr;
}

// Makes the destination the active child of slot B and starts both parts. Under the mutex.
bool activate_destination(struct kiv_source *transition, kiv_source_t *source)
{
	struct kiv_transition_state *t = state_of(transition);
	// Slot B may already be active when set_slot_b has just exchanged its registration; then only
	// the two flags are raised.
	if (!t->source_active[1]) {
		// A missing or refused destination leaves before the flags are set, so no transition
		// begins.
		if (!source || !kiv_source_add_active_child(transition, source))
			return false;
		t->source_active[1] = true;
	}
	t->transitioning_video = true;
	t->transitioning_audio = true;
	return true;
}

// Takes its own reference to the new destination, exchanges it with the old one under the mutex
// and releases the old one after unlocking.
void set_slot_b(struct kiv_source *transition, kiv_source_t *new_source)
{
	struct kiv_transition_state *t = state_of(transition);
	kiv_source_t *source = new_source ? kiv_source_get_ref(new_source) : nullptr;
	kiv_source_t *old = nullptr;
	bool ok = true;
	{
		mutex_guard lock(&t->mutex);
		old = t->sources[1];
		// Setting the same source again changes nothing, so the reference taken above is given
		// back. Two nulls also end here, which is why kiv_transition_start raises the flags itself
		// for an empty destination.
		if (source == old) {
			kiv_source_release(source);
			return;
		}
		if (t->source_active[1]) {
			// The new child is registered before the old one is removed, so a refusal is known
			// while the old registration still stands.
			ok = source ? kiv_source_add_active_child(transition, source) : true;
			if (ok && old)
				kiv_source_remove_active_child(transition, old);
		}
		if (ok)
			ok = activate_destination(transition, source);
		t->sources[1] = ok ? source : nullptr;
	}
	if (!ok)
		kiv_source_release(source);
	// Needed only if at least one axis is measured from the children. It runs after the block
	// because recalculating locks the same mutex.
	if (ok && (!t->cx || !t->cy))
		recalculate(transition);
	kiv_source_release(old);
}

// A snapshot of one slot, taken under the mutex so that the child can be let go after it is
// unlocked. active records whether it still has to be removed as an active child.
struct child_ref {
	kiv_source_t *source;
	bool active;
};

void release_children(struct kiv_source *transition, const child_ref (&children)[2])
{
	for (const child_ref &child : children) {
		if (!child.source)
			continue;
		// Deregistration precedes the release, because the release may drop the last reference to
		// the child.
		if (child.active)
			kiv_source_remove_active_child(transition, child.source);
		kiv_source_release(child.source);
	}
}

// Draws a child under its slot's matrix and restores the previous matrix afterwards. An empty slot
// draws nothing.
void render_child(kiv_source_t *child, const float *matrix)
{
	if (!child)
		return;
	struct matrix4 m;
	memcpy(&m, matrix, sizeof(m));
	gs_matrix_push();
	gs_matrix_mul(&m);
	kiv_source_video_render(child);
	gs_matrix_pop();
}

// The smaller non-zero audio timestamp of A and B among those with audio this tick.
uint64_t children_audio_ts(struct kiv_transition_state *t, bool skip_removed)
{
	uint64_t ts = 0;
	for (kiv_source_t *child : t->sources) {
		if (!child || (skip_removed && kiv_source_removed(child)) || child->audio_pending)
			continue;
		const uint64_t cts = child->audio_ts;
		if (cts && (!ts || cts < ts))
			ts = cts;
	}
	return ts;
}

// Adds one child's samples, weighted by the mix callback, to the output. Because it adds, A and B
// sum up, and whatever the buffers held beforehand stays in the result.
void mix_child(struct kiv_source *transition, kiv_source_t *child, struct kiv_source_audio_mix *audio, uint64_t ts,
	       uint32_t mixers, size_t channels, size_t sample_rate, kiv_transition_audio_mix_callback_t mix)
{
	if (!child || child->audio_pending || !child->audio_ts || child->audio_is_duplicated)
		return;
	const uint64_t cts = child->audio_ts;
	// ts is the earlier of the two timestamps, so the later child starts pos frames into the tick.
	// At 48000 Hz a child 10 ms later has pos 480 and fills the remaining 544 of 1024 frames.
	const uint64_t pos = kiv_ns_to_frames(cts - ts, sample_rate);
	// At pos 1024 the child lands after this tick: "1023 - pos" would wrap.
	if (pos >= tick_frames)
		return;

	struct kiv_source_audio_mix input;
	kiv_source_get_audio_mix(child, &input);
	for (size_t m = 0; m < MAX_AUDIO_MIXES; m++) {
		// mixers is a bit mask with one bit per mix: a value of 5 selects mixes 0 and 2.
		if (!(mixers & (1u << m)))
			continue;
		for (size_t ch = 0; ch < channels; ch++) {
			float *out = audio->output[m].data[ch] + pos;
			const float *in = input.output[m].data[ch];
			for (size_t i = 0; i < tick_frames - pos; i++) {
				// Progress is worked out for each sample from the child's own timestamp, so the
				// gain moves smoothly within a tick instead of stepping once per tick.
				const float t = progress_at(transition, cts + kiv_frames_to_ns(i, sample_rate));
				out[i] += in[i] * mix(transition->context.data, t);
			}
		}
	}
}

// What one video frame of a transition works with, taken under the mutex.
struct frame_state {
	// Holds a reference for each filled slot, so the children outlive the unlocked drawing;
	// end_frame gives them back.
	kiv_source_t *children[2];
	float matrices[2][16];
	bool video;
	bool audio;
	// Set for the one frame in which the video part ended. stopped says that the whole transition
	// ended with it.
	bool video_stopped;
	bool stopped;
};

// Ends the video part at progress 1 (and the whole transition when no audio part remains;
// end_audio_when_inactive: a transition that is not active has no audio part to wait for).
void begin_frame(struct kiv_source *transition, bool end_audio_when_inactive, struct frame_state *state)
{
	// Must be paired with end_frame, which releases the references and sends the signals this
	// function only records.
	struct kiv_transition_state *t = state_of(transition);
	const float progress = kiv_transition_get_time(transition);
	kiv_source_t *finished = nullptr;
	*state = {};
	{
		mutex_guard lock(&t->mutex);
		// Testing the flag as well as the progress makes the end happen once; later frames also
		// see progress 1 but find the flag lowered.
		if (progress >= 1.0f && t->transitioning_video) {
			t->transitioning_video = false;
			state->video_stopped = true;
			if (end_audio_when_inactive && !kiv_source_active(transition))
				t->transitioning_audio = false;
			// If audio is still blending, B stays in its slot and kiv_transition_audio_render
			// calls finish later.
			if (!t->transitioning_audio) {
				finish(transition, &finished);
				state->stopped = true;
			}
		}
		// Taken after a possible finish, so in the frame that completes the transition slot 0
		// already holds the former destination.
		for (int i = 0; i < 2; i++)
			state->children[i] = kiv_source_get_ref(t->sources[i]);
		state->video = t->transitioning_video;
		state->audio = t->transitioning_audio;
		memcpy(state->matrices, t->matrices, sizeof(state->matrices));
	}
	kiv_source_release(finished);
}

// Signals go out after drawing and without the mutex, so a handler may call functions that lock
// it. The video stop is announced before the overall stop.
void end_frame(struct kiv_source *transition, struct frame_state *state)
{
	kiv_source_release(state->children[0]);
	kiv_source_release(state->children[1]);
	if (state->video_stopped)
		signal_transition(transition, "source_transition_video_stop", "transition_video_stop");
	if (state->stopped)
		send_stop(transition, true);
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Engine-internal entry points */

bool kiv_transition_init(struct kiv_source *transition)
{
	// Expects the rest of the state to be as the source was allocated; it sets only the values
	// that differ at the start.
	struct kiv_transition_state *t = state_of(transition);
	if (pthread_mutex_init(&t->mutex, nullptr) != 0)
		return false;
	if (pthread_mutex_init(&t->tex_mutex, nullptr) != 0) {
		pthread_mutex_destroy(&t->mutex);
		return false;
	}
	t->alignment = KIV_ALIGN_LEFT | KIV_ALIGN_TOP;
	// Slot A counts as active even while empty, so whatever is put there is treated as an active
	// child.
	t->source_active[0] = true;
	t->source_active[1] = false;
	// Set once both mutexes exist and before the textures are created, so kiv_transition_free can
	// clean up when only one texture could be made.
	t->initialized = true;
	if (kiv->video.graphics) {
		gs_enter_context(kiv->video.graphics);
		t->texrender[0] = gs_texrender_create(GS_FMT_RGBA, GS_ZS_NONE);
		t->texrender[1] = gs_texrender_create(GS_FMT_RGBA, GS_ZS_NONE);
		gs_leave_context();
		return t->texrender[0] && t->texrender[1];
	}
	return true;
}

void kiv_transition_free(struct kiv_source *transition)
{
	struct kiv_transition_state *t = state_of(transition);
	// Without this, a second call or a failed mutex setup would destroy mutexes that do not exist.
	if (!t->initialized)
		return;
	pthread_mutex_destroy(&t->mutex);
	pthread_mutex_destroy(&t->tex_mutex);
	// Textures may only be destroyed inside the graphics context, so it is entered just when there
	// is one to destroy.
	if (kiv->video.graphics && (t->texrender[0] || t->texrender[1])) {
		gs_enter_context(kiv->video.graphics);
		gs_texrender_destroy(t->texrender[0]);
		gs_texrender_destroy(t->texrender[1]);
		gs_leave_context();
	}
	t->texrender[0] = t->texrender[1] = nullptr;
	t->initialized = false;
}

// Sizes, alignment and scale type are applied here on every tick, which is why their setters do
// not recalculate anything.
void kiv_transition_tick(struct kiv_source *transition, float seconds)
{
	struct kiv_transition_state *t = state_of(transition);
	recalculate(transition);
	if (t->mode == KIV_TRANSITION_MODE_MANUAL) {
		// Zero torque jumps straight to the target; otherwise the value moves towards it by a step
		// that depends on the elapsed seconds.
		if (t->manual_torque == 0.0f)
			t->manual_val = t->manual_target;
		else
			t->manual_val =
				calc_torquef(t->manual_val, t->manual_target, t->manual_torque, t->manual_clamp, seconds);
	}
	// Tries instead of waiting, since kiv_transition_swap_begin holds this lock until the swap
	// ends. A tick that misses it just skips the reset.
	if (pthread_mutex_trylock(&t->tex_mutex) == 0) {
		gs_texrender_reset(t->texrender[0]);
		gs_texrender_reset(t->texrender[1]);
		pthread_mutex_unlock(&t->tex_mutex);
	}
}

// The callback runs with the mutex held, so it must not call functions that lock it, such as
// kiv_transition_get_source.
void kiv_transition_enum_sources(struct kiv_source *transition, kiv_source_enum_proc_t callback, void *param)
{
	struct kiv_transition_state *t = state_of(transition);
	mutex_guard lock(&t->mutex);
	for (kiv_source_t *child : t->sources) {
		if (child)
			callback(transition, child, param);
	}
}

void kiv_transition_save(struct kiv_source *transition, kiv_data_t *data)
{
	struct kiv_transition_state *t = state_of(transition);
	mutex_guard lock(&t->mutex);
	// During a transition the destination is stored as source A, so loading restores the state
	// after the transition and not a half-finished blend.
	kiv_source_t *shown = t->transitioning_video || t->transitioning_audio ? t->sources[1] : t->sources[0];
	kiv_data_set_string(data, "transition_source_a", shown ? kiv_source_get_name(shown) : "");
	kiv_data_set_int(data, "transition_alignment", t->alignment);
	kiv_data_set_int(data, "transition_mode", t->mode);
	kiv_data_set_int(data, "transition_scale_type", t->scale_type);
	kiv_data_set_int(data, "transition_cx", t->cx);
	kiv_data_set_int(data, "transition_cy", t->cy);
}

// Looks the source up by its saved name. An unknown name, or a source that cannot become an active
// child, is logged and leaves slot A empty.
void kiv_transition_load(struct kiv_source *transition, kiv_data_t *data)
{
	struct kiv_transition_state *t = state_of(transition);
	const char *name = kiv_data_get_string(data, "transition_source_a");
	kiv_source_t *source = nullptr;
	if (name && *name) {
		// The reference from this lookup passes to slot A below, so it is released here only on
		// refusal.
		source = kiv_get_source_by_name(name);
		if (!source) {
			blog(LOG_WARNING, "Failed to find source '%s' for transition '%s'", name,
			     kiv_source_get_name(transition));
		} else if (!kiv_source_add_active_child(transition, source)) {
			blog(LOG_WARNING, "Cannot set transition '%s' to source '%s' due to infinite recursion",
			     kiv_source_get_name(transition), name);
			kiv_source_release(source);
			source = nullptr;
		}
	}
	{
		mutex_guard lock(&t->mutex);
		t->sources[0] = source;
		t->source_active[0] = true;
		t->alignment = (uint32_t)kiv_data_get_int(data, "transition_alignment");
		t->mode = (int32_t)kiv_data_get_int(data, "transition_mode");
		t->scale_type = (int32_t)kiv_data_get_int(data, "transition_scale_type");
		t->cx = (uint32_t)kiv_data_get_int(data, "transition_cx");
		t->cy = (uint32_t)kiv_data_get_int(data, "transition_cy");
	}
	// Outside the block above, because recalculating takes the mutex itself.
	recalculate(transition);
}

/* ------------------------------------------------------------------------- */
/* Public interface */

bool kiv_transition_start(kiv_source_t *transition, enum kiv_transition_mode mode, uint32_t duration_ms,
			  kiv_source_t *dest)
{
	if (!valid_transition(transition, "kiv_transition_start"))
		return false;
	struct kiv_transition_state *t = state_of(transition);

	// A running transition is completed at once by making its destination the new A, so the new
	// one starts from B and not from a blend.
	if (kiv_transition_is_active(transition)) {
		kiv_source_t *b = kiv_transition_get_source(transition, KIV_TRANSITION_SOURCE_B);
		kiv_transition_set(transition, b);
		kiv_source_release(b);
	}

	kiv_source_t *a = nullptr;
	{
		mutex_guard lock(&t->mutex);
		a = t->sources[0];
		// Checked after that completion: starting towards B while A to B is running finds B
		// already in slot A and returns false, without start callback or signal.
		if (dest == a)
			return false;
		t->mode = mode;
		t->manual_target = 0.0f;
		t->manual_val = 0.0f;
	}

	// Runs before the duration is read, so a fixed duration that the type sets in this callback
	// already counts for this run.
	if (transition->info.transition_start && transition->context.data)
		transition->info.transition_start(transition->context.data);

	if (t->use_fixed_duration)
		duration_ms = t->fixed_duration;
	// Set before slot B is activated. With the flags raised and an old start time, a frame could
	// read progress 1 and finish immediately.
	t->start_time = os_gettime_ns();
	// Widened before multiplying: 5000 ms is 5,000,000,000 ns, more than 32 bits hold.
	t->duration = (uint64_t)duration_ms * 1000000ULL;

	set_slot_b(transition, dest);
	// Blending to nothing: set_slot_b returns early for a null destination, so both parts are
	// started here. finish later leaves slot A empty.
	if (!dest && a) {
		mutex_guard lock(&t->mutex);
		t->transitioning_video = true;
		t->transitioning_audio = true;
	}

	signal_transition(transition, "source_transition_start", "transition_start");
	recalculate(transition);
	return true;
}

// Cuts to a source without blending, ending any running transition. The slot takes its own
// reference; the caller keeps the one it passed in.
void kiv_transition_set(kiv_source_t *transition, kiv_source_t *source)
{
	if (!valid_transition(transition, "kiv_transition_set"))
		return;
	struct kiv_transition_state *t = state_of(transition);
	// Taken before the old children are released, because source may be one of them, as when
	// kiv_transition_start passes slot B.
	source = source ? kiv_source_get_ref(source) : nullptr;

	// Sent before the mutex is locked, so a handler can still query the transition and finds the
	// old slots.
	if (kiv_transition_is_active(transition))
		send_stop(transition, false);

	child_ref old[2];
	{
		mutex_guard lock(&t->mutex);
		for (int i = 0; i < 2; i++)
			old[i] = {t->sources[i], t->source_active[i]};
		t->sources[1] = nullptr;
		t->sources[0] = source;
		t->source_active[0] = true;
		t->source_active[1] = false;
		t->transitioning_video = false;
		t->transitioning_audio = false;
		t->manual_target = 0.0f;
		t->manual_val = 0.0f;
	}
	release_children(transition, old);
	if (source)
		kiv_source_add_active_child(transition, source);
}

// Empties both slots and, unlike kiv_transition_set, marks slot A inactive too and sends no stop
// signal.
void kiv_transition_clear(kiv_source_t *transition)
{
	if (!valid_transition(transition, "kiv_transition_clear"))
		return;
	struct kiv_transition_state *t = state_of(transition);
	child_ref old[2];
	{
		mutex_guard lock(&t->mutex);
		for (int i = 0; i < 2; i++) {
			old[i] = {t->sources[i], t->source_active[i]};
			t->sources[i] = nullptr;
			t->source_active[i] = false;
		}
		t->transitioning_video = false;
		t->transitioning_audio = false;
	}
	release_children(transition, old);
}

// Tells the type and the listeners to stop, but leaves the slots and the two flags as they are.
void kiv_transition_force_stop(kiv_source_t *transition)
{
	send_stop(transition, true);
}

// The caller owns the returned reference and must release it.
kiv_source_t *kiv_transition_get_source(kiv_source_t *transition, enum kiv_transition_target target)
{
	if (!valid_transition(transition, "kiv_transition_get_source"))
		return nullptr;
	struct kiv_transition_state *t = state_of(transition);
	mutex_guard lock(&t->mutex);
	return kiv_source_get_ref(t->sources[target == KIV_TRANSITION_SOURCE_B ? 1 : 0]);
}

// Gives the destination from the start of a transition until both parts have ended, and slot A
// otherwise. The caller must release the result.
kiv_source_t *kiv_transition_get_active_source(kiv_source_t *transition)
{
	if (!valid_transition(transition, "kiv_transition_get_source"))
		return nullptr;
	struct kiv_transition_state *t = state_of(transition);
	mutex_guard lock(&t->mutex);
	const bool active = t->transitioning_video || t->transitioning_audio;
	return kiv_source_get_ref(t->sources[active ? 1 : 0]);
}

// True while either part runs, so it stays true when video is done and audio still blends. It does
// not check its argument, which must be a transition.
bool kiv_transition_is_active(kiv_source_t *transition)
{
	return transition->transition.transitioning_video || transition->transition.transitioning_audio;
}

// Uses the current frame's time, whereas audio asks with sample timestamps, so the two parts may
// reach 1 at different moments.
float kiv_transition_get_time(kiv_source_t *transition)
{
	return progress_at(transition, kiv->video.video_time);
}

// Zero on an axis means it is measured from the children. The matrices follow at the next
// recalculation.
void kiv_transition_set_size(kiv_source_t *transition, uint32_t cx, uint32_t cy)
{
	if (!valid_transition(transition, "kiv_transition_set_size"))
		return;
	transition->transition.cx = cx;
	transition->transition.cy = cy;
}

void kiv_transition_get_size(const kiv_source_t *transition, uint32_t *cx, uint32_t *cy)
{
	if (!valid_transition(transition, "kiv_transition_set_size")) {
		*cx = 0;
		*cy = 0;
		return;
	}
	const struct kiv_transition_state *t = &transition->transition;
	*cx = t->cx ? t->cx : t->actual_cx;
	*cy = t->cy ? t->cy : t->actual_cy;
}

void kiv_transition_set_alignment(kiv_source_t *transition, uint32_t alignment)
{
	if (valid_transition(transition, "kiv_transition_set_alignment"))
		transition->transition.alignment = alignment;
}

uint32_t kiv_transition_get_alignment(const kiv_source_t *transition)
{
	return valid_transition(transition, "kiv_transition_get_alignment") ? transition->transition.alignment : 0;
}

void kiv_transition_set_scale_type(kiv_source_t *transition, enum kiv_transition_scale_type type)
{
	if (valid_transition(transition, "kiv_transition_set_scale_type"))
		transition->transition.scale_type = type;
}

enum kiv_transition_scale_type kiv_transition_get_scale_type(const kiv_source_t *transition)
{
	return valid_transition(transition, "kiv_transition_get_scale_type")
		       ? (enum kiv_transition_scale_type)transition->transition.scale_type
		       : KIV_TRANSITION_SCALE_MAX_ONLY;
}

// Takes effect at the next start, where it replaces the requested duration; a running transition
// keeps the one it began with.
void kiv_transition_enable_fixed(kiv_source_t *transition, bool enable, uint32_t duration_ms)
{
	if (!valid_transition(transition, "kiv_transition_enable_fixed"))
		return;
	transition->transition.use_fixed_duration = enable;
	transition->transition.fixed_duration = duration_ms;
}

bool kiv_transition_fixed(kiv_source_t *transition)
{
	return valid_transition(transition, "kiv_transition_fixed") ? transition->transition.use_fixed_duration
								      : false;
}

// Sets the target that kiv_transition_tick moves towards. In manual mode a target of exactly 0
// cancels the transition and returns to A.
void kiv_transition_set_manual_time(kiv_source_t *transition, float t)
{
	struct kiv_transition_state *state = state_of(transition);
	kiv_source_t *return_to = nullptr;
	bool back_to_a;
	{
		mutex_guard lock(&state->mutex);
		state->manual_target = t;
		back_to_a = state->mode == KIV_TRANSITION_MODE_MANUAL && t == 0.0f;
		if (back_to_a)
			return_to = kiv_source_get_ref(state->sources[0]);
	}
	// Called after unlocking, because kiv_transition_set locks the same mutex. The reference taken
	// above keeps A alive until then.
	if (back_to_a) {
		kiv_transition_set(transition, return_to);
		kiv_source_release(return_to);
	}
}

void kiv_transition_set_manual_torque(kiv_source_t *transition, float torque, float clamp)
{
	struct kiv_transition_state *t = state_of(transition);
	mutex_guard lock(&t->mutex);
	t->manual_torque = torque;
	t->manual_clamp = clamp;
}

void kiv_transition_video_render(kiv_source_t *transition, kiv_transition_video_render_callback_t callback)
{
	kiv_transition_video_render2(transition, callback, kiv ? kiv->video.transparent_texture : nullptr);
}

void kiv_transition_video_render2(kiv_source_t *transition, kiv_transition_video_render_callback_t callback,
				  gs_texture_t *placeholder)
{
	if (!valid_transition(transition, "kiv_transition_video_render"))
		return;
	struct kiv_transition_state *t = state_of(transition);
	struct frame_state state;
	// Passing false leaves the audio part to kiv_transition_audio_render, even when the transition
	// is not active.
	begin_frame(transition, false, &state);
	const float progress = kiv_transition_get_time(transition);
	kiv_source_t *const *children = state.children;
	const bool video = state.video, audio = state.audio;
	float(*matrices)[16] = state.matrices;

	// Tried only while video is blending, and without waiting, so a swap in progress does not
	// stall rendering.
	const bool textures_locked = video && pthread_mutex_trylock(&t->tex_mutex) == 0;
	uint32_t cx, cy;
	output_size(t, &cx, &cy);

	if (video && textures_locked && callback) {
		const enum gs_color_space current = gs_get_color_space();
		const enum gs_color_space space = kiv_source_get_color_space(transition, 1, &current);
		// Spaces other than plain sRGB need the 16-bit float format, as 8-bit textures cannot hold
		// values beyond 1.
		const enum gs_color_format format = space == GS_CSPACE_SRGB ? GS_FMT_RGBA : GS_FMT_RGBA16F;
		// A slot without a child, or whose texture could not be drawn, hands the placeholder to
		// the callback.
		gs_texture_t *textures[2] = {placeholder, placeholder};
		for (int i = 0; i < 2; i++) {
			if (!children[i])
				continue;
			// The format follows the colour space, so a texture of another format is dropped and
			// created again below.
			if (t->texrender[i] && gs_texrender_get_format(t->texrender[i]) != format) {
				gs_texrender_destroy(t->texrender[i]);
				t->texrender[i] = nullptr;
			}
			if (!t->texrender[i])
				t->texrender[i] = gs_texrender_create(format, GS_ZS_NONE);
			if (gs_texrender_begin_with_color_space(t->texrender[i], cx, cy, space)) {
				struct vec4 clear;
				vec4_zero(&clear);
				gs_clear(GS_CLEAR_COLOR_BIT, &clear, 0.0f, 0);
				// One unit equals one output pixel, matching the units of the slot matrices.
				gs_ortho(0.0f, (float)cx, 0.0f, (float)cy, -100.0f, 100.0f);
				render_child(children[i], matrices[i]);
				gs_texrender_end(t->texrender[i]);
				gs_texture_t *texture = gs_texrender_get_texture(t->texrender[i]);
				if (texture)
					textures[i] = texture;
			}
		}
		if (cx && cy) {
			gs_blend_state_push();
			// Blending for colours already multiplied by their alpha: the source is added as it is
			// and the target is reduced by the source's alpha.
			gs_blend_function(GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
			callback(transition->context.data, textures[0], textures[1], progress, cx, cy);
			gs_blend_state_pop();
		}
	} else if (audio) {
		// With the video part over and audio still blending, B has not moved to slot A yet and is
		// drawn from slot 1.
		render_child(children[1], matrices[1]);
	} else {
		render_child(children[0], matrices[0]);
	}

	// Unlocked before end_frame, whose signals run outside code.
	if (textures_locked)
		pthread_mutex_unlock(&t->tex_mutex);
	end_frame(transition, &state);
}

// Draws one child straight to the current target, for types that need no textures. It returns
// whether the transition is still running.
bool kiv_transition_video_render_direct(kiv_source_t *transition, enum kiv_transition_target target)
{
	if (!valid_transition(transition, "kiv_transition_video_render"))
		return false;
	struct frame_state state;
	begin_frame(transition, true, &state);
	const bool transitioning = state.video || state.audio;
	// Slot B counts only during a transition. When this very frame finished it, the former B is in
	// slot 0 and is still what gets drawn.
	const int slot = transitioning && target == KIV_TRANSITION_SOURCE_B ? 1 : 0;
	render_child(state.children[slot], state.matrices[slot]);
	end_frame(transition, &state);
	return transitioning;
}

// Chooses the widest space either child needs: sRGB with half-float sRGB gives half-float, and an
// extended child outranks both. Empty slots do not count.
enum gs_color_space kiv_transition_video_get_color_space(kiv_source_t *transition)
{
	static const enum gs_color_space preferred[] = {GS_CSPACE_SRGB, GS_CSPACE_SRGB_HALF, GS_CSPACE_709_EXTENDED};
	kiv_source_t *a = kiv_transition_get_source(transition, KIV_TRANSITION_SOURCE_A);
	kiv_source_t *b = kiv_transition_get_source(transition, KIV_TRANSITION_SOURCE_B);
	enum gs_color_space result = GS_CSPACE_SRGB;
	bool half = false, extended = false;
	for (kiv_source_t *child : {a, b}) {
		if (!child)
			continue;
		const enum gs_color_space space = kiv_source_get_color_space(child, 3, preferred);
		extended = extended || space == GS_CSPACE_709_EXTENDED || space == GS_CSPACE_709_SCRGB;
		half = half || space == GS_CSPACE_SRGB_HALF;
	}
	if (extended)
		result = GS_CSPACE_709_EXTENDED;
	else if (half)
		result = GS_CSPACE_SRGB_HALF;
	kiv_source_release(a);
	kiv_source_release(b);
	return result;
}

// Decides under the mutex whether the audio part ends, then mixes without it on its own
// references. It returns false with a zero timestamp when no child has audio.
bool kiv_transition_audio_render(kiv_source_t *transition, uint64_t *ts_out, struct kiv_source_audio_mix *audio,
				 uint32_t mixers, size_t channels, size_t sample_rate,
				 kiv_transition_audio_mix_callback_t mix_a, kiv_transition_audio_mix_callback_t mix_b)
{
	if (!valid_transition(transition, "kiv_transition_audio_render"))
		return false;
	struct kiv_transition_state *t = state_of(transition);

	bool stopped = false;
	kiv_source_t *finished = nullptr;
	kiv_source_t *children[2] = {};
	bool transitioning_audio = false;
	uint64_t ts;
	{
		mutex_guard lock(&t->mutex);
		// Removed sources are left out here, so they cannot keep a transition waiting for audio.
		ts = children_audio_ts(t, true);
		if (!ts) {
			// Neither source has audio: a transition left with only its audio part ends now.
			if (t->transitioning_audio && !t->transitioning_video) {
				t->transitioning_audio = false;
				finish(transition, &finished);
				stopped = true;
			}
		} else {
			// Measured at the start of the tick, so a tick in which progress reaches 1 midway is
			// still mixed sample by sample and the end comes with a later one.
			if (progress_at(transition, ts) >= 1.0f && t->transitioning_audio) {
				t->transitioning_audio = false;
				if (!t->transitioning_video) {
					finish(transition, &finished);
					stopped = true;
				}
			}
			// Computed again with removed children included, as these may still deliver audio for
			// the mix.
			ts = children_audio_ts(t, false);
			if (ts) {
				for (int i = 0; i < 2; i++)
					children[i] = kiv_source_get_ref(t->sources[i]);
				transitioning_audio = t->transitioning_audio;
			}
		}
	}
	kiv_source_release(finished);

	if (ts) {
		// A side without a mix callback adds nothing to the result.
		if (transitioning_audio) {
			if (mix_a)
				mix_child(transition, children[0], audio, ts, mixers, channels, sample_rate, mix_a);
			if (mix_b)
				mix_child(transition, children[1], audio, ts, mixers, channels, sample_rate, mix_b);
		} else if (children[0] && children[0]->audio_output_buf[0][0]) {
			// Outside a blend A is copied unchanged, for all mixes and channels, regardless of
			// mixers and channels.
			for (size_t m = 0; m < MAX_AUDIO_MIXES; m++)
				for (size_t ch = 0; ch < MAX_AUDIO_CHANNELS; ch++)
					memcpy(audio->output[m].data[ch], children[0]->audio_output_buf[m][ch],
					       tick_frames * sizeof(float));
		}
		// References were taken only when a timestamp was found, so they are released under the
		// same condition.
		kiv_source_release(children[0]);
		kiv_source_release(children[1]);
	}

	if (stopped)
		send_stop(transition, true);
	*ts_out = ts;
	return ts != 0;
}

// Copies the slots of source into dest and returns with both tex_mutex locks held.
// kiv_transition_swap_end must follow with the same pair on the same thread to release them.
void kiv_transition_swap_begin(kiv_source_t *dest, kiv_source_t *source)
{
	if (dest == source)
		return;
	struct kiv_transition_state *d = state_of(dest), *s = state_of(source);
	pthread_mutex_lock(&s->tex_mutex);
	pthread_mutex_lock(&d->tex_mutex);

	kiv_source_t *old[2] = {};
	{
		mutex_guard source_lock(&s->mutex);
		mutex_guard dest_lock(&d->mutex);
		for (int i = 0; i < 2; i++) {
			old[i] = d->sources[i];
			if (old[i] && d->source_active[i])
				kiv_source_remove_active_child(dest, old[i]);
			// dest takes references of its own, so both transitions share the children until
			// swap_end clears source.
			d->sources[i] = kiv_source_get_ref(s->sources[i]);
			d->source_active[i] = s->source_active[i];
			if (d->sources[i] && d->source_active[i])
				kiv_source_add_active_child(dest, d->sources[i]);
		}
	}
	kiv_source_release(old[0]);
	kiv_source_release(old[1]);
}

void kiv_transition_swap_end(kiv_source_t *dest, kiv_source_t *source)
{
	if (dest == source)
		return;
	struct kiv_transition_state *d = state_of(dest), *s = state_of(source);
	// Takes only the state mutex, so it does not collide with the texture locks still held here.
	kiv_transition_clear(source);
	for (int i = 0; i < 2; i++) {
		// The textures are exchanged, not copied, so each transition still owns one set and frees
		// it once.
		struct gs_texture_render *swap = d->texrender[i];
		d->texrender[i] = s->texrender[i];
		s->texrender[i] = swap;
	}
	pthread_mutex_unlock(&d->tex_mutex);
	pthread_mutex_unlock(&s->tex_mutex);
}
