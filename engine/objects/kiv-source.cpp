// Sources: creation, references, show and active counting, settings, renaming, removal and
// the destruction that finishes on the destruction thread.

#include "objects/kiv-internal.h"
#include "objects/kiv-scene-internal.h"
#include "objects/kiv-source-video-internal.h"
#include "objects/kiv-source-filters-internal.h"
#include "objects/source-profiler.h"

#include <cstring>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/calldata.h"
#include "foundation/deque.h"
#include "foundation/mutex-guard.h"
#include "graphics/graphics.h"
#include "foundation/os-time.h"
#include "foundation/signal.h"
#include "media/audio-monitoring.h"

namespace {

// Declarations of the signals registered on each source's own handler at creation. The parameter
// names and types must match the calldata filled in where a signal is raised; "in out" marks a
// value that handlers may change.
constexpr const char *source_signals[] = {
	"void destroy(ptr source)",
	"void remove(ptr source)",
	"void update(ptr source)",
	"void save(ptr source)",
	"void load(ptr source)",
	"void activate(ptr source)",
	"void deactivate(ptr source)",
	"void show(ptr source)",
	"void hide(ptr source)",
	"void mute(ptr source, bool muted)",
	"void push_to_mute_changed(ptr source, bool enabled)",
	"void push_to_mute_delay(ptr source, int delay)",
	"void push_to_talk_changed(ptr source, bool enabled)",
	"void push_to_talk_delay(ptr source, int delay)",
	"void enable(ptr source, bool enabled)",
	"void rename(ptr source, string new_name, string prev_name)",
	"void volume(ptr source, in out float volume)",
	"void update_properties(ptr source)",
	"void update_flags(ptr source, int flags)",
	"void audio_sync(ptr source, int out int offset)",
	"void audio_balance(ptr source, in out float balance)",
	"void audio_mixers(ptr source, in out int mixers)",
	"void audio_monitoring(ptr source, int type)",
	"void audio_activate(ptr source)",
	"void audio_deactivate(ptr source)",
	"void filter_add(ptr source, ptr filter)",
	"void filter_remove(ptr source, ptr filter)",
	"void reorder_filters(ptr source)",
	"void transition_start(ptr source)",
	"void transition_video_stop(ptr source)",
	"void transition_stop(ptr source)",
	"void media_play(ptr source)",
	"void media_pause(ptr source)",
	"void media_restart(ptr source)",
	"void media_stopped(ptr source)",
	"void media_next(ptr source)",
	"void media_previous(ptr source)",
	"void media_started(ptr source)",
	"void media_ended(ptr source)",
};

inline long atomic_load_long(const volatile long *value)
{
	return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}

// Returns the value after the increment, as its counterpart below does after the decrement.
inline long atomic_inc_long(volatile long *value)
{
	return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

inline long atomic_dec_long(volatile long *value)
{
	return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

// Decides where a public source's name lives: in its canvas when true, in the core's public source
// list when false. Creation, renaming, removal and destruction all branch on it and have to agree.
bool requires_canvas(const struct kiv_source *source)
{
	return (source->info.output_flags & KIV_SOURCE_REQUIRES_CANVAS) != 0;
}

/* ---- audio source list (linked through the source, head in the core) ---- */

void audio_list_add(struct kiv_source *source)
{
	mutex_guard lock(&kiv->data.audio_sources_mutex);
	struct kiv_source **first = (struct kiv_source **)&kiv->data.first_audio_source;
	source->next_audio_source = *first;
	source->prev_next_audio_source = first;
	if (*first)
		(*first)->prev_next_audio_source = &source->next_audio_source;
	*first = source;
}

void audio_list_remove(struct kiv_source *source)
{
	mutex_guard lock(&kiv->data.audio_sources_mutex);
	// A null back pointer means the source isn't linked. Sources that never had audio can
	// therefore be passed in, and a second removal does nothing.
	if (!source->prev_next_audio_source)
		return;
	*source->prev_next_audio_source = source->next_audio_source;
	if (source->next_audio_source)
		source->next_audio_source->prev_next_audio_source = source->prev_next_audio_source;
	// Clearing both links marks the source as unlinked for the check above.
	source->next_audio_source = nullptr;
	source->prev_next_audio_source = nullptr;
}

/* ---- audio hotkeys ---- */

uint64_t now_ns()
{
	return os_gettime_ns();
}

// Records a key press or release together with its time, so that the change can be placed at the
// right point in the audio rather than at the moment the queue is read. The time is taken before
// waiting for the lock.
void queue_key_action(struct kiv_source *source, enum kiv_source_audio_action_type type, bool pressed)
{
	struct kiv_source_audio_action action = {};
	action.timestamp = now_ns();
	action.type = type;
	action.set = pressed;
	mutex_guard lock(&source->audio_actions_mutex);
	da_push_back(source->audio_actions, &action);
}

// First half of the mute and unmute pair. It returns true only when this press changed the state;
// a key release, or a press while already muted, returns false.
bool mute_hotkey(void *data, kiv_hotkey_pair_id, kiv_hotkey_t *, bool pressed)
{
	struct kiv_source *source = (struct kiv_source *)data;
	if (!pressed || kiv_source_muted(source))
		return false;
	kiv_source_set_muted(source, true);
	return true;
}

bool unmute_hotkey(void *data, kiv_hotkey_pair_id, kiv_hotkey_t *, bool pressed)
{
	struct kiv_source *source = (struct kiv_source *)data;
	if (!pressed || !kiv_source_muted(source))
		return false;
	kiv_source_set_muted(source, false);
	return true;
}

// Queues the timed action first and then publishes the current key state atomically. Push-to-talk
// below does the same with its own action type and flag.
void push_to_mute_hotkey(void *data, kiv_hotkey_id, kiv_hotkey_t *, bool pressed)
{
	struct kiv_source *source = (struct kiv_source *)data;
	queue_key_action(source, AUDIO_ACTION_PTM, pressed);
	__atomic_store_n(&source->user_push_to_mute_pressed, pressed, __ATOMIC_SEQ_CST);
}

void push_to_talk_hotkey(void *data, kiv_hotkey_id, kiv_hotkey_t *, bool pressed)
{
	struct kiv_source *source = (struct kiv_source *)data;
	queue_key_action(source, AUDIO_ACTION_PTT, pressed);
	__atomic_store_n(&source->user_push_to_talk_pressed, pressed, __ATOMIC_SEQ_CST);
}

// Registers keys only for inputs that have audio. Other types keep invalid ids, which the final
// stage still passes to the unregister calls. Private sources don't get here and keep the invalid
// ids set at creation.
void register_audio_hotkeys(struct kiv_source *source)
{
	if (!(source->info.output_flags & KIV_SOURCE_AUDIO) || source->info.type != KIV_SOURCE_TYPE_INPUT) {
		source->mute_unmute_key = KIV_INVALID_HOTKEY_PAIR_ID;
		source->push_to_talk_key = KIV_INVALID_HOTKEY_ID;
		return;
	}

	source->mute_unmute_key = kiv_hotkey_pair_register_source(
		source, "libkiv.mute", kiv->hotkeys.mute_name, "libkiv.unmute", kiv->hotkeys.unmute_name, mute_hotkey,
		unmute_hotkey, source, source);
	source->push_to_mute_key = kiv_hotkey_register_source(source, "libkiv.push-to-mute",
							      kiv->hotkeys.push_to_mute_name, push_to_mute_hotkey,
							      source);
	source->push_to_talk_key = kiv_hotkey_register_source(source, "libkiv.push-to-talk",
							      kiv->hotkeys.push_to_talk_name, push_to_talk_hotkey,
							      source);
}

/* ---- creation ---- */

bool init_locks(struct kiv_source *source)
{
	bool ok = init_recursive_mutex(&source->filter_mutex);
	ok = init_recursive_mutex(&source->async_mutex) && ok;
	pthread_mutex_t *plain[] = {&source->audio_buf_mutex, &source->audio_actions_mutex, &source->audio_cb_mutex,
				    &source->audio_mutex,     &source->caption_cb_mutex,    &source->media_actions_mutex};
	for (pthread_mutex_t *mutex : plain)
		ok = pthread_mutex_init(mutex, nullptr) == 0 && ok;
	return ok;
}

void destroy_locks(struct kiv_source *source)
{
	pthread_mutex_t *all[] = {&source->filter_mutex,	&source->async_mutex,	   &source->audio_buf_mutex,
				  &source->audio_actions_mutex, &source->audio_cb_mutex,   &source->audio_mutex,
				  &source->caption_cb_mutex,	&source->media_actions_mutex};
	for (pthread_mutex_t *mutex : all)
		pthread_mutex_destroy(mutex);
}

// Gives mixing buffers only to types that need them. The pointers of other types stay null from
// the zeroed record.
void alloc_audio_buffers(struct kiv_source *source)
{
	if (source->info.output_flags & (KIV_SOURCE_AUDIO | KIV_SOURCE_COMPOSITE)) {
		// One block for all mixes: zeroing a mix, or all of them, is one memset.
		const size_t plane = AUDIO_OUTPUT_FRAMES;
		float *block = (float *)bzalloc(MAX_AUDIO_MIXES * MAX_AUDIO_CHANNELS * plane * sizeof(float));
		for (size_t mix = 0; mix < MAX_AUDIO_MIXES; mix++) {
			// Planes lie mix after mix and channel after channel. Mix 0 channel 1 starts one plane
			// into the block, and mix 1 channel 0 starts MAX_AUDIO_CHANNELS planes in.
			for (size_t ch = 0; ch < MAX_AUDIO_CHANNELS; ch++)
				source->audio_output_buf[mix][ch] = block + (mix * MAX_AUDIO_CHANNELS + ch) * plane;
		}
	}
	if (source->info.audio_mix) {
		float *block = (float *)bzalloc(MAX_AUDIO_CHANNELS * AUDIO_OUTPUT_FRAMES * sizeof(float));
		for (size_t ch = 0; ch < MAX_AUDIO_CHANNELS; ch++)
			source->audio_mix_buf[ch] = block + ch * AUDIO_OUTPUT_FRAMES;
	}
}

// Adapts the destroy function to the untyped callback stored in the reference control block.
void source_destroy_cb(void *object)
{
	kiv_source_destroy((kiv_source_t *)object);
}

void free_audio_storage(struct kiv_source *source)
{
	kiv_source_audio_free(source);
	// The first pointer of each table is the start of its single allocation, so freeing it
	// releases all planes. The tables are then cleared, since every other entry pointed into the
	// freed block.
	bfree(source->audio_output_buf[0][0]);
	bfree(source->audio_mix_buf[0]);
	memset(source->audio_output_buf, 0, sizeof(source->audio_output_buf));
	memset(source->audio_mix_buf, 0, sizeof(source->audio_mix_buf));
}

// Frees the record; also used for a source whose creation failed half-way.
void source_free(struct kiv_source *source, bool locks_ready)
{
	free_audio_storage(source);
	da_free(source->audio_actions);
	da_free(source->audio_cb_list);
	da_free(source->audio_monitor_cb_list);
	da_free(source->caption_cb_list);
	da_free(source->async_cache);
	da_free(source->async_frames);
	da_free(source->filters);
	da_free(source->media_actions);
	// Locks that were not all set up must not be destroyed, so the failing creation path passes
	// false.
	if (locks_ready)
		destroy_locks(source);
	kiv_data_release(source->private_settings);
	source->private_settings = nullptr;
	kiv_context_free(&source->context);
	bfree((char *)source->info.id);
	// Only a missing type owns a copy of unversioned_id. For a known type the pointer is shared
	// with the type's table entry and is not this source's to free.
	if (source->type_missing)
		bfree((char *)source->info.unversioned_id);
	bfree(source);
}

// Shared by all the create functions. A source is returned even if its type is unknown or its
// create callback fails; its context.data is then null, and callers have to check that before
// using the plug-in. Null comes back only for a missing core or id, or when the basic setup fails.
kiv_source_t *source_create_internal(kiv_canvas_t *canvas, const char *id, const char *name, const char *uuid,
				     kiv_data_t *settings, kiv_data_t *hotkey_data, bool is_private,
				     uint32_t last_kiv_ver)
{
	if (!kiv || !kiv_ptr_valid(id, "kiv_source_create"))
		return nullptr;

	struct kiv_source *source = (struct kiv_source *)bzalloc(sizeof(*source));

	const struct kiv_source_info *info = kiv_find_source_info(id);
	if (info) {
		// Copies the whole type description, so later changes to the type table, such as disabling
		// the type, don't touch sources that already exist.
		source->info = *info;
		// Own the id: shutdown frees the type tables before the last sources go.
		source->info.id = bstrdup(info->id);
		// Filters are reached through their parent, so they are forced private: no hotkeys, no
		// public name and no core signals.
		if (info->type == KIV_SOURCE_TYPE_FILTER)
			is_private = true;
	} else {
		// An unknown type still yields a source. Its settings and ids survive, so the source can
		// be saved again and work once the type is available.
		blog(LOG_ERROR, "Source ID '%s' not found", id);
		source->info.id = bstrdup(id);
		source->info.unversioned_id = bstrdup(id);
		source->type_missing = true;
	}

	source->last_kiv_ver = last_kiv_ver;
	source->mute_unmute_key = KIV_INVALID_HOTKEY_PAIR_ID;
	source->push_to_mute_key = KIV_INVALID_HOTKEY_ID;
	source->push_to_talk_key = KIV_INVALID_HOTKEY_ID;

	bool context_ready = kiv_context_init(&source->context, KIV_OBJ_TYPE_SOURCE, settings, name, uuid, hotkey_data,
					      is_private);
	bool ok = context_ready;
	// Stops at the first signal that can't be registered, and the failure is handled below
	// together with the others.
	for (size_t i = 0; ok && i < sizeof(source_signals) / sizeof(source_signals[0]); i++)
		ok = signal_handler_add(source->context.signals, source_signals[i]);

	// Defaults go into the settings before the create callback runs, so the callback sees a
	// complete set of values. A type may supply either form of the callback, or both.
	if (ok && !source->type_missing) {
		if (source->info.get_defaults)
			source->info.get_defaults(source->context.settings);
		if (source->info.get_defaults2)
			source->info.get_defaults2(source->info.type_data, source->context.settings);
	}

	// Remembered separately from ok, because a transition can fail its init after the locks were
	// made and cleanup must then destroy them.
	bool locks_ready = false;
	if (ok) {
		source->user_volume = 1.0f;
		source->volume = 1.0f;
		source->sync_offset = 0;
		source->balance = 0.5f;
		source->audio_active = true;
		locks_ready = init_locks(source);
		ok = locks_ready;
		if (ok && source->info.type == KIV_SOURCE_TYPE_TRANSITION)
			ok = kiv_transition_init(source);
	}

	if (!ok) {
		blog(LOG_ERROR, "kiv_source_create failed");
		if (!context_ready) {
			// The header freed itself; only the record and the owned ids are left.
			bfree((char *)source->info.id);
			if (source->type_missing)
				bfree((char *)source->info.unversioned_id);
			bfree(source);
			return nullptr;
		}
		source_free(source, locks_ready);
		return nullptr;
	}

	// Everything from here to the create callback has to be in place first. The callback receives
	// the source and may already take references, which needs the control block, or use its audio
	// buffers and private settings.
	alloc_audio_buffers(source);
	kiv_context_init_control(&source->context, source, source_destroy_cb);
	source->deinterlace_top_first = true;
	source->audio_mixers = 0xFF;
	source->private_settings = kiv_data_create();

	// The main canvas is borrowed here without taking a reference.
	if (requires_canvas(source) && !canvas) {
		blog(LOG_WARNING, "Attempted to add Scene without specifying a canvas! Using default canvas instead.");
		canvas = kiv->data.main_canvas;
	}

	if (!is_private)
		register_audio_hotkeys(source);

	// A type without a create callback is valid and has null data. Only a callback that returns
	// null, or a missing type, is logged as a failure.
	if (source->info.create)
		source->context.data = source->info.create(source->context.settings, source);
	if (source->type_missing || (source->info.create && !source->context.data))
		blog(LOG_ERROR, "Failed to create source '%s'!", source->context.name ? source->context.name : "");

	blog(LOG_DEBUG, "%ssource '%s' (%s) created", is_private ? "private " : "",
	     source->context.name ? source->context.name : "", source->info.id);

	// Copied after the create callback, because that is where a type may call
	// kiv_source_set_default_flags.
	source->flags = source->default_flags;
	source->enabled = true;
	source->audio_is_duplicated = false;

	// Linked only once the plug-in data exists, since from here on the source can be reached
	// through the audio list.
	if (kiv_source_is_audio(source))
		audio_list_add(source);

	if (!is_private) {
		// A public source is named in exactly one place, its canvas or the core's public list.
		// Private sources skip both and are found by uuid only.
		if (requires_canvas(source) && canvas)
			kiv_canvas_insert_source(canvas, source);
		else if (!requires_canvas(source))
			kiv_context_insert_name(&source->context, &kiv->data.sources_mutex, &kiv->data.public_sources);
	}
	kiv_context_insert_uuid(&source->context, &kiv->data.sources_mutex, &kiv->data.sources);

	if (!is_private) {
		uint8_t stack[128];
		calldata_t data;
		calldata_init_fixed(&data, stack, sizeof(stack));
		calldata_set_ptr(&data, "source", source);
		// A scene on the main canvas raises both signals, a scene on another canvas raises only
		// "source_create_canvas", and an input created without a canvas raises only
		// "source_create". Listeners that know nothing of canvases thus see just the main one.
		if (canvas) {
			calldata_set_ptr(&data, "canvas", canvas);
			signal_handler_signal(kiv->signals, "source_create_canvas", &data);
		}
		if (!canvas || canvas == kiv->data.main_canvas)
			signal_handler_signal(kiv->signals, "source_create", &data);
	}
	return source;
}

/* ---- destruction ---- */

void source_final_stage(void *param)
{
	struct kiv_source *source = (struct kiv_source *)param;

	if (source->context.list_mutex)
		kiv_context_wait(&source->context);
	// Raised before the plug-in's data goes, so handlers can still use the source they are given.
	kiv_source_signal_pair(source, "source_destroy", "destroy");

	if (source->context.data) {
		// Called without checking the pointer, so a type whose create callback returns data must
		// also provide destroy.
		source->info.destroy(source->context.data);
		source->context.data = nullptr;
	}
	blog(LOG_DEBUG, "%ssource '%s' destroyed", source->context.is_private ? "private " : "",
	     source->context.name ? source->context.name : "");

	kiv_hotkey_unregister(source->push_to_talk_key);
	kiv_hotkey_unregister(source->push_to_mute_key);
	kiv_hotkey_pair_unregister(source->mute_unmute_key);

	kiv_source_async_free(source);
	// Textures may be destroyed only with the graphics context entered. Without graphics there are
	// none to free.
	if (kiv->video.graphics) {
		gs_enter_context(kiv->video.graphics);
		kiv_source_async_free_textures(source);
		gs_texrender_destroy(source->filter_texrender);
		gs_texrender_destroy(source->color_space_texrender);
		gs_leave_context();
	}
	kiv_transition_free(source);

	// A source that reaches this stage was fully created, so its locks exist.
	source_free(source, true);
}

/* ---- counting and tree walks ---- */

struct tree_walk {
	kiv_source_enum_proc_t callback;
	void *param;
	bool full;
};

void walk_tree_child(kiv_source_t *parent, kiv_source_t *child, void *param);

// Hands the direct children to walk_tree_child, which comes back here for each of them. There is
// no check for cycles, so a source that contained itself would recurse without end;
// kiv_source_add_active_child refuses such links.
void walk_children(kiv_source_t *source, struct tree_walk *walk)
{
	if (!source->context.data)
		return;
	if (source->info.type == KIV_SOURCE_TYPE_TRANSITION)
		kiv_transition_enum_sources(source, walk_tree_child, walk);
	// A full walk falls back to the active children if the type can't list all of them.
	if (walk->full && source->info.enum_all_sources)
		source->info.enum_all_sources(source->context.data, walk_tree_child, walk);
	else if (source->info.enum_active_sources)
		source->info.enum_active_sources(source->context.data, walk_tree_child, walk);
}

void walk_tree_child(kiv_source_t *parent, kiv_source_t *child, void *param)
{
	struct tree_walk *walk = (struct tree_walk *)param;
	// Goes down before calling back, so the deepest sources are reported first. A source reachable
	// by two paths is reported twice, which lets the reference counts below match the number of
	// paths.
	walk_children(child, walk);
	walk->callback(parent, child, walk->param);
}

// Visits everything below the source. The source itself is never passed as a child, so callers
// that count must handle it themselves.
void walk_tree(kiv_source_t *source, kiv_source_enum_proc_t callback, void *param, bool full)
{
	if (!kiv_source_valid_data(source))
		return;
	bool is_transition = source->info.type == KIV_SOURCE_TYPE_TRANSITION;
	if (!is_transition && !source->info.enum_active_sources && !(full && source->info.enum_all_sources))
		return;
	// Keeps the source alive while callbacks run. This fails if the last reference is already
	// gone, and the walk is then skipped.
	if (!kiv_source_get_ref(source))
		return;
	struct tree_walk walk = {callback, param, full};
	walk_children(source, &walk);
	kiv_source_release(source);
}

// The four callbacks from here on adjust one counter per visited child. They only count; the
// plug-ins hear of a change at the next tick.
void show_tree(kiv_source_t *, kiv_source_t *child, void *)
{
	atomic_inc_long(&child->show_refs);
}

void hide_tree(kiv_source_t *, kiv_source_t *child, void *)
{
	atomic_dec_long(&child->show_refs);
}

void activate_tree(kiv_source_t *, kiv_source_t *child, void *)
{
	atomic_inc_long(&child->activate_refs);
}

void deactivate_tree(kiv_source_t *, kiv_source_t *child, void *)
{
	atomic_dec_long(&child->activate_refs);
}

// Result of a search for one source. The walk has no way to stop early, so found is set once and
// never reset.
struct find_in_tree {
	kiv_source_t *target;
	bool found;
};

void find_in_tree_cb(kiv_source_t *parent, kiv_source_t *child, void *param)
{
	struct find_in_tree *find = (struct find_in_tree *)param;
	// The parent is compared as well, because the root of a walk appears only in that role.
	if (parent == find->target || child == find->target)
		find->found = true;
}

/* ---- the tick ---- */

void announce_state(struct kiv_source *source, void (*callback)(void *data), const char *core_signal,
		    const char *signal)
{
	if (callback && source->context.data)
		callback(source->context.data);
	kiv_source_signal_pair(source, core_signal, signal);
}

// Announces one change for the source and then for its filters, from the last array entry to the
// first. The show_kind flag selects show and hide rather than activate and deactivate.
void announce_with_filters(struct kiv_source *source, bool show_kind, bool on)
{
	const char *core_signal = show_kind ? (on ? "source_show" : "source_hide")
					    : (on ? "source_activate" : "source_deactivate");
	const char *signal = show_kind ? (on ? "show" : "hide") : (on ? "activate" : "deactivate");
	auto pick = [&](struct kiv_source *s) {
		return show_kind ? (on ? s->info.show : s->info.hide) : (on ? s->info.activate : s->info.deactivate);
	};

	announce_state(source, pick(source), core_signal, signal);

	// Held while the filters' callbacks and signal handlers run. The lock is recursive, so they
	// may enter it again on this thread, but waiting for another thread that needs it would
	// deadlock.
	mutex_guard lock(&source->filter_mutex);
	for (size_t i = source->filters.num; i > 0; i--) {
		struct kiv_source *filter = source->filters.array[i - 1];
		announce_state(filter, pick(filter), core_signal, signal);
	}
}

// Call after the rename, since the new name is read from the source. The previous one must be a
// copy, because the source no longer keeps it.
void signal_rename(struct kiv_source *source, const char *prev_name)
{
	uint8_t stack[256];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "source", source);
	calldata_set_string(&data, "new_name", source->context.name);
	calldata_set_string(&data, "prev_name", prev_name);
	if (!source->context.is_private)
		signal_handler_signal(kiv->signals, "source_rename", &data);
	signal_handler_signal(source->context.signals, "rename", &data);
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Shared */

struct kiv_source_info *kiv_find_source_info(const char *id)
{
	if (!kiv || !id)
		return nullptr;
	for (size_t i = 0; i < kiv->source_types.num; i++) {
		struct kiv_source_info *info = &kiv->source_types.array[i];
		if (info->id && strcmp(info->id, id) == 0)
			return info;
	}
	return nullptr;
}

// Raises the core-wide signal first and then the source's own, both with the source as the single
// argument. Either name may be null to skip it, and private sources never reach the core's
// handler.
void kiv_source_signal_pair(struct kiv_source *source, const char *core_signal, const char *signal)
{
	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "source", source);
	if (core_signal && !source->context.is_private)
		signal_handler_signal(kiv->signals, core_signal, &data);
	if (signal)
		signal_handler_signal(source->context.signals, signal, &data);
}

void kiv_source_signal(struct kiv_source *source, const char *signal)
{
	kiv_source_signal_pair(source, nullptr, signal);
}

// Runs when the last strong reference is released. This half cuts every path by which others could
// reach the source: monitoring, callbacks, the audio list, filters, uuid and name. The rest is
// left to source_final_stage.
void kiv_source_destroy(struct kiv_source *source)
{
	if (!source)
		return;

	// The exchange lets just one caller through, even if two threads arrive together.
	if (__atomic_exchange_n(&source->destroying, 1, __ATOMIC_SEQ_CST) != 0) {
		blog(LOG_ERROR, "Double destroy just occurred. Something called addref on a source after it was already "
				"fully released, I guess.");
		return;
	}

	source_profiler_remove_source(source);

	audio_monitor_destroy(source->monitor);
	source->monitor = nullptr;

	// Taken under the callback locks so that the lists are not freed while another thread is going
	// through them.
	if (kiv_source_is_audio(source)) {
		mutex_guard lock(&source->audio_cb_mutex);
		da_free(source->audio_cb_list);
		da_free(source->audio_monitor_cb_list);
	}
	{
		mutex_guard lock(&source->caption_cb_mutex);
		da_free(source->caption_cb_list);
	}

	if (source->info.type == KIV_SOURCE_TYPE_TRANSITION)
		kiv_transition_clear(source);

	// Needs no audio check, because an unlinked source is ignored.
	audio_list_remove(source);

	kiv_source_filters_teardown(source);

	kiv_context_remove_uuid(&source->context, &kiv->data.sources_mutex, &kiv->data.sources);
	if (!source->context.is_private) {
		// Mirrors the choice made at creation, so the name is removed from the place that holds
		// it.
		if (requires_canvas(source))
			kiv_canvas_remove_source(source);
		else
			kiv_context_remove_name(&source->context, &kiv->data.sources_mutex, &kiv->data.public_sources);
	}

	// The plug-in's destroy never runs on the releasing thread (often a plug-in's own).
	if (kiv->destruction_task_thread)
		kiv_queue_task(KIV_TASK_DESTROY, source_final_stage, source, false);
	else
		source_final_stage(source);
}

/* ------------------------------------------------------------------------- */
/* Creation */

kiv_source_t *kiv_source_create(const char *id, const char *name, kiv_data_t *settings, kiv_data_t *hotkey_data)
{
	return source_create_internal(nullptr, id, name, nullptr, settings, hotkey_data, false,
				      KIV_SOURCE_NEW_VERSION);
}

kiv_source_t *kiv_source_create_private(const char *id, const char *name, kiv_data_t *settings)
{
	return source_create_internal(nullptr, id, name, nullptr, settings, nullptr, true, KIV_SOURCE_NEW_VERSION);
}

kiv_source_t *kiv_source_create_on_canvas(kiv_canvas_t *canvas, const char *id, const char *name,
					  kiv_data_t *settings, kiv_data_t *hotkey_data)
{
	return source_create_internal(canvas, id, name, nullptr, settings, hotkey_data, false,
				      KIV_SOURCE_NEW_VERSION);
}

// The form used when loading: it keeps the saved uuid and records the version that wrote the
// source, so that a type can recognise old settings.
kiv_source_t *kiv_source_create_with_version(kiv_canvas_t *canvas, const char *id, const char *name,
					     const char *uuid, kiv_data_t *settings, kiv_data_t *hotkey_data,
					     uint32_t last_kiv_version, bool is_private)
{
	return source_create_internal(canvas, id, name, uuid, settings, hotkey_data, is_private, last_kiv_version);
}

// The result always carries a reference for the caller to release, even when it is the same source
// and not a copy. Compare the pointers to tell which of the two happened.
kiv_source_t *kiv_source_duplicate(kiv_source_t *source, const char *new_name, bool create_private)
{
	if (!kiv_ptr_valid(source, "kiv_source_duplicate"))
		return nullptr;

	if (source->info.type == KIV_SOURCE_TYPE_SCENE) {
		// A scene is shared rather than copied unless a private copy is asked for.
		struct kiv_scene *scene = kiv_scene_from_source(source);
		if (scene && !create_private)
			return kiv_source_get_ref(source);
		// Groups come this way and are copied in either case, unlike scenes.
		if (!scene)
			scene = kiv_group_from_source(source);
		if (!scene)
			return nullptr;
		const enum kiv_scene_duplicate_type type = create_private ? KIV_SCENE_DUP_PRIVATE_COPY : KIV_SCENE_DUP_COPY;
		struct kiv_scene *copy = kiv_scene_duplicate(scene, new_name, type);
		return copy ? copy->source : nullptr;
	}
	// This wins over create_private: the type can't exist twice, so the original is shared.
	if (source->info.output_flags & KIV_SOURCE_DO_NOT_DUPLICATE)
		return kiv_source_get_ref(source);

	// The copy gets its own settings object. Passing the original's would let a change to one
	// source show up in the other.
	kiv_data_t *settings = kiv_data_create();
	kiv_data_apply(settings, source->context.settings);

	kiv_source_t *copy = create_private ? kiv_source_create_private(source->info.id, new_name, settings)
					    : kiv_source_create(source->info.id, new_name, settings, nullptr);
	if (copy) {
		// Written straight into the fields, so the new source raises no signals for values it
		// merely starts with.
		copy->audio_mixers = source->audio_mixers;
		copy->sync_offset = source->sync_offset;
		copy->user_volume = source->user_volume;
		copy->user_muted = source->user_muted;
		copy->volume = source->volume;
		copy->muted = source->muted;
		copy->flags = source->flags;
		kiv_data_apply(copy->private_settings, source->private_settings);
		if (source->info.type != KIV_SOURCE_TYPE_FILTER)
			kiv_source_copy_filters(copy, source);
	}
	kiv_data_release(settings);
	return copy;
}

/* ------------------------------------------------------------------------- */
/* References and removal */

kiv_source_t *kiv_source_get_ref(kiv_source_t *source)
{
	if (!source)
		return nullptr;
	return kiv_weak_ref_get_ref(source->context.control) ? source : nullptr;
}

// For callers that already hold a reference. Raising a count that had reached zero would lead to a
// second destroy, which kiv_source_destroy reports and ignores.
void kiv_source_addref_unchecked(kiv_source_t *source)
{
	if (source)
		__atomic_fetch_add(&source->context.control->refs, 1, __ATOMIC_SEQ_CST);
}

void kiv_source_release(kiv_source_t *source)
{
	if (!kiv) {
		blog(LOG_WARNING, "Tried to release a source when the KIV core is shut down!");
		return;
	}
	if (!source)
		return;

	// Read before the destroy call, because the source's memory may be gone when that returns. The
	// control block outlives it until the weak reference shared by all strong ones is dropped as
	// well.
	struct kiv_weak_ref *control = source->context.control;
	if (kiv_weak_ref_release(control)) {
		kiv_source_destroy(source);
		kiv_weak_ref_drop(control);
	}
}

// The weak reference is the source's control block itself with its weak count raised. It doesn't
// keep the source alive, and it must be given back with kiv_weak_source_release.
kiv_weak_source_t *kiv_source_get_weak_source(kiv_source_t *source)
{
	if (!source)
		return nullptr;
	kiv_weak_ref_addref(source->context.control);
	return source->context.control;
}

void kiv_weak_source_addref(kiv_weak_source_t *weak)
{
	if (weak)
		kiv_weak_ref_addref(weak);
}

void kiv_weak_source_release(kiv_weak_source_t *weak)
{
	if (weak)
		kiv_weak_ref_drop(weak);
}

kiv_source_t *kiv_weak_source_get_source(kiv_weak_source_t *weak)
{
	if (!weak)
		return nullptr;
	// The object pointer is handed out only after a strong reference was gained, so an expired
	// source yields null.
	return kiv_weak_ref_get_ref(weak) ? (kiv_source_t *)weak->object : nullptr;
}

bool kiv_weak_source_expired(kiv_weak_source_t *weak)
{
	return kiv_weak_ref_expired(weak);
}

bool kiv_weak_source_references_source(kiv_weak_source_t *weak, kiv_source_t *source)
{
	return weak && source && weak->object == source;
}

// Marks the source as removed and asks its holders, through the signals, to let go of it. Nothing
// is destroyed here; that happens when the last reference is released.
void kiv_source_remove(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_remove"))
		return;
	if (__atomic_load_n(&source->removed, __ATOMIC_SEQ_CST))
		return;

	// Signal handlers may drop the references they hold, so one is kept here until the function is
	// done.
	kiv_source_t *ref = kiv_source_get_ref(source);
	if (!ref)
		return;

	bool expected = false;
	// Of several threads calling at once, only the one that flips the flag raises the signals.
	if (__atomic_compare_exchange_n(&source->removed, &expected, true, false, __ATOMIC_SEQ_CST,
					__ATOMIC_SEQ_CST)) {
		kiv_source_signal_pair(source, "source_remove", "remove");
		if (requires_canvas(source))
			kiv_canvas_remove_source(source);
	}
	kiv_source_release(ref);
}

bool kiv_source_removed(const kiv_source_t *source)
{
	// A null source counts as removed, so that callers treat it as gone.
	return kiv_ptr_valid(source, "kiv_source_removed") ? __atomic_load_n(&source->removed, __ATOMIC_SEQ_CST)
							   : true;
}

/* ------------------------------------------------------------------------- */
/* Settings */

void kiv_source_update(kiv_source_t *source, kiv_data_t *settings)
{
	if (!kiv_ptr_valid(source, "kiv_source_update"))
		return;

	if (settings) {
		kiv_data_apply(source->context.settings, settings);
		// The sync offset lives in the source rather than with the type, so an explicitly set
		// "sync" value is picked out here.
		if (kiv_data_has_user_value(settings, "sync"))
			source->sync_offset = kiv_data_get_int(settings, "sync");
	}

	if (source->info.output_flags & KIV_SOURCE_VIDEO) {
		// Just counts the request; kiv_source_video_tick does the work. Several requests before
		// one tick lead to a single update with the merged settings.
		atomic_inc_long(&source->defer_update_count);
	} else if (source->context.data && source->info.update) {
		source->info.update(source->context.data, source->context.settings);
		kiv_source_signal_pair(source, "source_update", "update");
	}
}

void kiv_source_reset_settings(kiv_source_t *source, kiv_data_t *settings)
{
	if (!kiv_ptr_valid(source, "kiv_source_reset_settings"))
		return;
	// Cleared first because the update only merges; otherwise old keys that are absent from the
	// new settings would survive.
	kiv_data_clear(source->context.settings);
	kiv_source_update(source, settings);
}

void kiv_source_update_properties(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_update_properties"))
		return;
	kiv_source_signal(source, "update_properties");
}

// Returns the type's properties, with the current settings applied, for the caller to destroy. The
// second form of the callback is preferred when a type has both.
kiv_properties_t *kiv_source_properties(const kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_properties") || !source->context.data)
		return nullptr;

	kiv_properties_t *props = nullptr;
	if (source->info.get_properties2)
		props = source->info.get_properties2(source->context.data, source->info.type_data);
	else if (source->info.get_properties)
		props = source->info.get_properties(source->context.data);
	if (props)
		kiv_properties_apply_settings(props, source->context.settings);
	return props;
}

bool kiv_source_configurable(const kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_configurable") || !source->context.data)
		return false;
	return source->info.get_properties || source->info.get_properties2;
}

void kiv_source_save(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_save") || !source->context.data)
		return;
	// Raised before the save callback, so a handler can still adjust the source before its
	// settings are written. Loading goes the other way round: the callback first, then the signal.
	kiv_source_signal_pair(source, "source_save", "save");
	if (source->info.save)
		source->info.save(source->context.data, source->context.settings);
}

void kiv_source_load(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_load") || !source->context.data)
		return;
	if (source->info.load)
		source->info.load(source->context.data, source->context.settings);
	kiv_source_signal_pair(source, "source_load", "load");
}

// Loads the source first and then its filters, from the last collected to the first. The collected
// list holds references, which are given back one by one.
void kiv_source_load2(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_load2"))
		return;
	kiv_source_load(source);

	// Load the filters outside the lock: a filter's load may change the chain.
	DARRAY(kiv_source_t *) filters = {};
	kiv_source_collect_filters(source, &filters.da);
	for (size_t i = filters.num; i > 0; i--) {
		kiv_source_load(filters.array[i - 1]);
		kiv_source_release(filters.array[i - 1]);
	}
	da_free(filters);
}

/* ------------------------------------------------------------------------- */
/* Showing and activity */

void kiv_source_activate(kiv_source_t *source, enum kiv_view_type type)
{
	if (!kiv_ptr_valid(source, "kiv_source_activate"))
		return;

	atomic_inc_long(&source->show_refs);
	walk_tree(source, show_tree, nullptr, false);

	if (type == KIV_MAIN_VIEW) {
		atomic_inc_long(&source->activate_refs);
		walk_tree(source, activate_tree, nullptr, false);
	}
}

// Must be given the same view type as the matching activate call. Activating for the main view and
// then for an auxiliary one gives show 2 and active 1; deactivating for the main view leaves 1 and
// 0.
void kiv_source_deactivate(kiv_source_t *source, enum kiv_view_type type)
{
	if (!kiv_ptr_valid(source, "kiv_source_deactivate"))
		return;

	// A call without a matching activation is ignored, so neither the source nor its children drop
	// below their real count.
	if (atomic_load_long(&source->show_refs) > 0) {
		atomic_dec_long(&source->show_refs);
		walk_tree(source, hide_tree, nullptr, false);
	}

	if (type == KIV_MAIN_VIEW && atomic_load_long(&source->activate_refs) > 0) {
		atomic_dec_long(&source->activate_refs);
		walk_tree(source, deactivate_tree, nullptr, false);
	}
}

void kiv_source_inc_active(kiv_source_t *source)
{
	kiv_source_activate(source, KIV_MAIN_VIEW);
}

void kiv_source_dec_active(kiv_source_t *source)
{
	kiv_source_deactivate(source, KIV_MAIN_VIEW);
}

void kiv_source_inc_showing(kiv_source_t *source)
{
	kiv_source_activate(source, KIV_AUX_VIEW);
}

void kiv_source_dec_showing(kiv_source_t *source)
{
	kiv_source_deactivate(source, KIV_AUX_VIEW);
}

// Passes the parent's current counts on to a child that is being attached. A false result means
// the link would be invalid, and the child must then not be attached.
bool kiv_source_add_active_child(kiv_source_t *parent, kiv_source_t *child)
{
	if (!kiv_ptr_valid(parent, "kiv_source_add_active_child") || !kiv_ptr_valid(child, "kiv_source_add_active_child"))
		return false;

	if (parent == child) {
		blog(LOG_WARNING, "kiv_source_add_active_child: parent == child");
		return false;
	}

	// Looks for the parent anywhere below the child, inactive parts included, since a link between
	// them would close a loop.
	struct find_in_tree find = {parent, false};
	walk_tree(child, find_in_tree_cb, &find, true);
	if (find.found)
		return false;

	long shows = atomic_load_long(&parent->show_refs);
	long actives = atomic_load_long(&parent->activate_refs);
	// With a parent shown 3 times and active once, the first pass uses the main view and the other
	// two the auxiliary view, so the child gains 3 shows and 1 activation.
	for (long i = 0; i < shows; i++)
		kiv_source_activate(child, i < actives ? KIV_MAIN_VIEW : KIV_AUX_VIEW);
	return true;
}

// Takes back what the parent's counts contributed to the child. It reads the counts as they are
// now; changes made while the child was attached have reached it through the tree walks, so the
// totals still match.
void kiv_source_remove_active_child(kiv_source_t *parent, kiv_source_t *child)
{
	if (!kiv_ptr_valid(parent, "kiv_source_remove_active_child") ||
	    !kiv_ptr_valid(child, "kiv_source_remove_active_child"))
		return;

	long shows = atomic_load_long(&parent->show_refs);
	long actives = atomic_load_long(&parent->activate_refs);
	for (long i = 0; i < shows; i++)
		kiv_source_deactivate(child, i < actives ? KIV_MAIN_VIEW : KIV_AUX_VIEW);
}

// Reports direct children only, without descending. A transition reports the sources it holds and
// then those its type lists.
void kiv_source_enum_active_sources(kiv_source_t *source, kiv_source_enum_proc_t enum_callback, void *param)
{
	if (!kiv_source_valid_data(source) || !enum_callback)
		return;
	const bool is_transition = source->info.type == KIV_SOURCE_TYPE_TRANSITION;
	if (!is_transition && !source->info.enum_active_sources)
		return;
	if (!kiv_source_get_ref(source))
		return;
	if (is_transition)
		kiv_transition_enum_sources(source, enum_callback, param);
	if (source->info.enum_active_sources)
		source->info.enum_active_sources(source->context.data, enum_callback, param);
	kiv_source_release(source);
}

void kiv_source_enum_active_tree(kiv_source_t *source, kiv_source_enum_proc_t enum_callback, void *param)
{
	if (enum_callback)
		walk_tree(source, enum_callback, param, false);
}

void kiv_source_enum_full_tree(kiv_source_t *source, kiv_source_enum_proc_t enum_callback, void *param)
{
	if (enum_callback)
		walk_tree(source, enum_callback, param, true);
}

// Per-frame work in a fixed order: frames and media actions, then deferred settings, then show and
// activity changes, and the type's own tick last, so that the type sees the new state.
void kiv_source_video_tick(kiv_source_t *source, float seconds)
{
	if (!kiv_ptr_valid(source, "kiv_source_video_tick"))
		return;

	if (source->info.type == KIV_SOURCE_TYPE_TRANSITION)
		kiv_transition_tick(source, seconds);
	if (source->info.output_flags & KIV_SOURCE_ASYNC)
		kiv_source_async_tick(source, kiv->video.video_time);

	if (source->info.output_flags & KIV_SOURCE_CONTROLLABLE_MEDIA)
		kiv_source_media_process_actions(source);

	// The count is read before the update. If it was 2 and another request arrives meanwhile, it
	// is 3 when compared, the exchange fails, and the update runs again on the next tick.
	long pending = atomic_load_long(&source->defer_update_count);
	if (pending > 0 && source->context.data && source->info.update) {
		source->info.update(source->context.data, source->context.settings);
		// Updates requested while the type updated stay pending for the next tick.
		__atomic_compare_exchange_n(&source->defer_update_count, &pending, 0, false, __ATOMIC_SEQ_CST,
					    __ATOMIC_SEQ_CST);
		kiv_source_signal_pair(source, "source_update", "update");
	}

	// Lets the filter's texture be drawn anew in the coming frame.
	if (source->filter_texrender)
		gs_texrender_reset(source->filter_texrender);

	// Compares the counter with the state last announced. A source hidden and shown again between
	// two ticks therefore causes no callbacks, and show always comes before activate.
	bool now_showing = atomic_load_long(&source->show_refs) != 0;
	if (now_showing != source->showing) {
		announce_with_filters(source, true, now_showing);
		source->showing = now_showing;
	}

	bool now_active = atomic_load_long(&source->activate_refs) != 0;
	if (now_active != source->active) {
		announce_with_filters(source, false, now_active);
		source->active = now_active;
	}

	if (source->context.data && source->info.video_tick)
		source->info.video_tick(source->context.data, seconds);

	// Cleared at the end so that the next render uploads and deinterlaces the newly selected frame
	// once.
	source->async_rendered = false;
	source->deinterlace_rendered = false;
}

/* ------------------------------------------------------------------------- */
/* State and identity */

void kiv_source_set_enabled(kiv_source_t *source, bool enabled)
{
	if (!kiv_ptr_valid(source, "kiv_source_set_enabled"))
		return;
	source->enabled = enabled;

	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "source", source);
	calldata_set_bool(&data, "enabled", enabled);
	signal_handler_signal(source->context.signals, "enable", &data);
}

bool kiv_source_enabled(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_enabled") ? source->enabled : false;
}

void kiv_source_set_hidden(kiv_source_t *source, bool hidden)
{
	if (kiv_ptr_valid(source, "kiv_source_set_hidden"))
		source->hidden = hidden;
}

bool kiv_source_is_hidden(kiv_source_t *source)
{
	return source->hidden;
}

void kiv_source_set_flags(kiv_source_t *source, uint32_t flags)
{
	if (!kiv_ptr_valid(source, "kiv_source_set_flags"))
		return;
	if (flags == source->flags)
		return;
	source->flags = flags;

	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "source", source);
	calldata_set_int(&data, "flags", flags);
	signal_handler_signal(source->context.signals, "update_flags", &data);
}

uint32_t kiv_source_get_flags(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_flags") ? source->flags : 0;
}

// Meant for the type's create callback, since creation copies this value into the flags right
// afterwards. Calling it later leaves the current flags alone.
void kiv_source_set_default_flags(kiv_source_t *source, uint32_t flags)
{
	if (kiv_ptr_valid(source, "kiv_source_set_default_flags"))
		source->default_flags = flags;
}

void kiv_source_set_name(kiv_source_t *source, const char *name)
{
	if (!kiv_ptr_valid(source, "kiv_source_set_name"))
		return;
	// An unchanged name does nothing. An empty or null one is not stopped here and goes on to the
	// naming code.
	if (name && *name && source->context.name && strcmp(name, source->context.name) == 0)
		return;

	// Names of canvas sources are kept by their canvas, so the canvas carries out the rename.
	if (requires_canvas(source)) {
		kiv_canvas_rename_source(source, name);
		return;
	}

	// Copied before the change because the source replaces its own string, and the signal needs
	// both names.
	char *prev_name = bstrdup(source->context.name);
	if (source->context.is_private)
		kiv_context_set_name(&source->context, name);
	else
		kiv_context_rename_registered(&source->context, name, &kiv->data.public_sources);
	signal_rename(source, prev_name);
	bfree(prev_name);
}

void kiv_source_set_texcoords_centered(kiv_source_t *source, bool centered)
{
	if (kiv_ptr_valid(source, "kiv_source_set_texcoords_centered"))
		source->texcoords_centered = centered;
}

bool kiv_source_get_texcoords_centered(kiv_source_t *source)
{
	return source->texcoords_centered;
}

/* ------------------------------------------------------------------------- */
/* Accessors */

const char *kiv_source_get_name(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_name") ? source->context.name : nullptr;
}

const char *kiv_source_get_uuid(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_uuid") ? source->context.uuid : nullptr;
}

const char *kiv_source_get_id(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_id") ? source->info.id : nullptr;
}

const char *kiv_source_get_unversioned_id(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_unversioned_id") ? source->info.unversioned_id : nullptr;
}

enum kiv_source_type kiv_source_get_type(const kiv_source_t *source)
{
	// A null source reports the input type, so this result can't be used to detect an invalid
	// pointer.
	return kiv_ptr_valid(source, "kiv_source_get_type") ? source->info.type : KIV_SOURCE_TYPE_INPUT;
}

uint32_t kiv_source_get_output_flags(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_output_flags") ? source->info.output_flags : 0;
}

void *kiv_source_get_type_data(kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_type_data") ? source->info.type_data : nullptr;
}

uint32_t kiv_source_get_last_kiv_version(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_last_kiv_version") ? source->last_kiv_ver : 0;
}

signal_handler_t *kiv_source_get_signal_handler(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_signal_handler") ? source->context.signals : nullptr;
}

proc_handler_t *kiv_source_get_proc_handler(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_get_proc_handler") ? source->context.procs : nullptr;
}

// Returns the live settings object, not a copy, with a reference that the caller must release.
// Changes made to it reach the type only after kiv_source_update.
kiv_data_t *kiv_source_get_settings(const kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_get_settings"))
		return nullptr;
	kiv_data_addref(source->context.settings);
	return source->context.settings;
}

kiv_data_t *kiv_source_get_private_settings(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_get_private_settings"))
		return nullptr;
	kiv_data_addref(source->private_settings);
	return source->private_settings;
}

// Reads the counter and not the announced state, so it can be ahead of the callbacks until the
// next tick.
bool kiv_source_active(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_active") ? atomic_load_long(&source->activate_refs) != 0 : false;
}

bool kiv_source_showing(const kiv_source_t *source)
{
	return kiv_ptr_valid(source, "kiv_source_showing") ? atomic_load_long(&source->show_refs) != 0 : false;
}

// A source that can't report missing files yields an empty list, so the caller can handle every
// result alike.
struct kiv_missing_files *kiv_source_get_missing_files(const kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_get_missing_files"))
		return kiv_missing_files_create();
	if (source->context.data && source->info.missing_files)
		return source->info.missing_files(source->context.data);
	return kiv_missing_files_create();
}

// Gives the caller a reference to release, or null if the source has no canvas or the canvas is
// gone.
kiv_canvas_t *kiv_source_get_canvas(const kiv_source_t *source)
{
	return source->canvas ? kiv_weak_canvas_get_canvas(source->canvas) : nullptr;
}

/* ------------------------------------------------------------------------- */
/* Type-level queries */

kiv_data_t *kiv_get_source_defaults(const char *id)
{
	const struct kiv_source_info *info = kiv_find_source_info(id);
	if (!info)
		return nullptr;
	kiv_data_t *settings = kiv_data_create();
	if (info->get_defaults2)
		info->get_defaults2(info->type_data, settings);
	else if (info->get_defaults)
		info->get_defaults(settings);
	return settings;
}

kiv_properties_t *kiv_get_source_properties(const char *id)
{
	const struct kiv_source_info *info = kiv_find_source_info(id);
	if (!info || (!info->get_properties2 && !info->get_properties))
		return nullptr;

	// There is no source here, so the callbacks receive null data and must cope with it. The
	// type's defaults stand in for the settings.
	kiv_properties_t *props = info->get_properties2 ? info->get_properties2(nullptr, info->type_data)
							: info->get_properties(nullptr);
	if (props) {
		kiv_data_t *defaults = kiv_get_source_defaults(id);
		kiv_properties_apply_settings(props, defaults);
		kiv_data_release(defaults);
	}
	return props;
}

bool kiv_is_source_configurable(const char *id)
{
	const struct kiv_source_info *info = kiv_find_source_info(id);
	return info && (info->get_properties || info->get_properties2);
}

// Changes the entry in the type table. Existing sources keep their own copy of the flags and are
// not affected.
void kiv_enable_source_type(const char *id, bool enable)
{
	struct kiv_source_info *info = kiv_find_source_info(id);
	if (!info)
		return;
	if (enable)
		info->output_flags &= ~KIV_SOURCE_CAP_DISABLED;
	else
		info->output_flags |= KIV_SOURCE_CAP_DISABLED;
}

const char *kiv_source_get_display_name(const char *id)
{
	const struct kiv_source_info *info = kiv_find_source_info(id);
	return info && info->get_name ? info->get_name(info->type_data) : nullptr;
}

int32_t kiv_source_get_icon_type(const char *id)
{
	const struct kiv_source_info *info = kiv_find_source_info(id);
	return info ? info->icon_type : 0;
}

kiv_module_t *kiv_source_get_module(const char *id)
{
	if (!kiv || !id)
		return nullptr;
	// Active modules are searched before disabled ones, so a type listed in both is attributed to
	// the active module.
	struct kiv_module *lists[] = {kiv->first_module, kiv->first_disabled_module};
	for (struct kiv_module *module : lists) {
		for (; module; module = module->next) {
			for (size_t i = 0; i < module->sources.num; i++) {
				if (strcmp(module->sources.array[i], id) == 0)
					return module;
			}
		}
	}
	return nullptr;
}

enum kiv_module_load_state kiv_source_load_state(const char *id)
{
	if (!id)
		return KIV_MODULE_INVALID;
	// Scenes and groups are part of the engine, so no module would be found for them.
	if (strcmp(id, "scene") == 0 || strcmp(id, "group") == 0)
		return KIV_MODULE_ENABLED;
	kiv_module_t *module = kiv_source_get_module(id);
	// An id that no module claims is reported as missing, whereas a null id is reported as
	// invalid.
	return module ? module->load_state : KIV_MODULE_MISSING;
}
