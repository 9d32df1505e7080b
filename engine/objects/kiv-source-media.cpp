// Media controls queued for the source's tick, caption listeners, interaction events and
// missing-file replacement: thin operations over the source type's callbacks.

#include "objects/kiv-internal.h"

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "foundation/signal.h"

namespace {

bool controllable(const struct kiv_source *source)
{
	return source->context.data && (source->info.output_flags & KIV_SOURCE_CONTROLLABLE_MEDIA);
}

// The action is copied into the array, so callers may pass a local. Requests are neither merged
// nor limited: two restarts queued before the next tick run twice.
void queue_media_action(struct kiv_source *source, const struct kiv_media_action &action)
{
	mutex_guard lock(&source->media_actions_mutex);
	da_push_back(source->media_actions, &action);
}

// Takes the oldest action, so requests run in the order they were queued. The lock is released on
// return, before the caller acts on the copy.
bool take_media_action(struct kiv_source *source, struct kiv_media_action *action)
{
	mutex_guard lock(&source->media_actions_mutex);
	if (!source->media_actions.num)
		return false;
	*action = source->media_actions.array[0];
	// Erasing index 0 shifts the rest down: with play, stop, next queued, stop is at index 0 for
	// the following call. The copy above has to come first.
	da_erase(source->media_actions, 0);
	return true;
}

bool interactive(const struct kiv_source *source)
{
	return (source->info.output_flags & KIV_SOURCE_INTERACTION) != 0;
}

} // namespace

// Runs until the queue is empty, so an action that a plug-in callback queues meanwhile is
// performed in this same call. No queue lock is held around the callbacks or signals, which lets
// them make new media requests without blocking on it.
void kiv_source_media_process_actions(struct kiv_source *source)
{
	struct kiv_media_action action;
	while (take_media_action(source, &action)) {
		void *data = source->context.data;
		const struct kiv_source_info &info = source->info;
		switch (action.type) {
		case MEDIA_ACTION_PLAY_PAUSE:
			// The request checked data and callback when it was queued, but the action runs later,
			// so both are tested again. Only the callback depends on them; the signal below goes
			// out either way.
			if (data && info.media_play_pause)
				info.media_play_pause(data, action.pause);
			// Sent after the callback, so listeners hear of the change once the plug-in has been
			// told. The pause form also reaches the audio pause callbacks.
			kiv_source_signal(source, action.pause ? "media_pause" : "media_play");
			break;
		case MEDIA_ACTION_RESTART:
			if (data && info.media_restart)
				info.media_restart(data);
			kiv_source_signal(source, "media_restart");
			break;
		case MEDIA_ACTION_STOP:
			if (data && info.media_stop)
				info.media_stop(data);
			kiv_source_signal(source, "media_stopped");
			break;
		case MEDIA_ACTION_NEXT:
			if (data && info.media_next)
				info.media_next(data);
			kiv_source_signal(source, "media_next");
			break;
		case MEDIA_ACTION_PREVIOUS:
			if (data && info.media_previous)
				info.media_previous(data);
			kiv_source_signal(source, "media_previous");
			break;
		// Seeking is the one queued request that sends no signal from here.
		case MEDIA_ACTION_SET_TIME:
			if (data && info.media_set_time)
				info.media_set_time(data, action.ms);
			break;
		// An action of another type, such as MEDIA_ACTION_NONE, has already left the queue and is
		// dropped.
		default:
			break;
		}
	}
}

/* ------------------------------------------------------------------------- */
/* Media requests */

void kiv_source_media_play_pause(kiv_source_t *source, bool pause)
{
	// A type without the callback gets nothing queued, and therefore no media_pause or media_play
	// signal either.
	if (!kiv_ptr_valid(source, "kiv_source_media_play_pause") || !controllable(source) ||
	    !source->info.media_play_pause)
		return;
	struct kiv_media_action action = {};
	action.type = MEDIA_ACTION_PLAY_PAUSE;
	action.pause = pause;
	queue_media_action(source, action);
}

// Defines a request without a value. For kiv_source_media_stop, #func gives the name reported by
// the pointer check, callback selects info.media_stop, and kind queues MEDIA_ACTION_STOP, which
// the tick later turns into that same callback.
#define SIMPLE_MEDIA_REQUEST(func, callback, kind)                                       \
	void func(kiv_source_t *source)                                                  \
	{                                                                                \
		if (!kiv_ptr_valid(source, #func) || !controllable(source) || !source->info.callback) \
			return;                                                          \
		struct kiv_media_action action = {};                                     \
		action.type = kind;                                                      \
		queue_media_action(source, action);                                      \
	}

SIMPLE_MEDIA_REQUEST(kiv_source_media_restart, media_restart, MEDIA_ACTION_RESTART)
SIMPLE_MEDIA_REQUEST(kiv_source_media_stop, media_stop, MEDIA_ACTION_STOP)
SIMPLE_MEDIA_REQUEST(kiv_source_media_next, media_next, MEDIA_ACTION_NEXT)
SIMPLE_MEDIA_REQUEST(kiv_source_media_previous, media_previous, MEDIA_ACTION_PREVIOUS)

void kiv_source_media_set_time(kiv_source_t *source, int64_t ms)
{
	if (!kiv_ptr_valid(source, "kiv_source_media_set_time") || !controllable(source) ||
	    !source->info.media_set_time)
		return;
	struct kiv_media_action action = {};
	action.type = MEDIA_ACTION_SET_TIME;
	// ms shares its storage with pause, so the type set above decides which member the tick reads.
	action.ms = ms;
	queue_media_action(source, action);
}

// The getters call the plug-in at once on the caller's thread and bypass the queue. A result of 0
// can also mean that the source doesn't support the query.
int64_t kiv_source_media_get_duration(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_media_get_duration") || !controllable(source) ||
	    !source->info.media_get_duration)
		return 0;
	return source->info.media_get_duration(source->context.data);
}

// A kiv_source_media_set_time still waiting in the queue isn't reflected here.
int64_t kiv_source_media_get_time(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_media_get_time") || !controllable(source) ||
	    !source->info.media_get_time)
		return 0;
	return source->info.media_get_time(source->context.data);
}

enum kiv_media_state kiv_source_media_get_state(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_media_get_state") || !controllable(source) ||
	    !source->info.media_get_state)
		return KIV_MEDIA_STATE_NONE;
	return source->info.media_get_state(source->context.data);
}

// Called to announce a start, not to request one: the signal is sent immediately and no plug-in
// callback runs, so plug-in data isn't required.
void kiv_source_media_started(kiv_source_t *source)
{
	if (kiv_ptr_valid(source, "kiv_source_media_started") &&
	    (source->info.output_flags & KIV_SOURCE_CONTROLLABLE_MEDIA))
		kiv_source_signal(source, "media_started");
}

void kiv_source_media_ended(kiv_source_t *source)
{
	if (kiv_ptr_valid(source, "kiv_source_media_ended") &&
	    (source->info.output_flags & KIV_SOURCE_CONTROLLABLE_MEDIA))
		kiv_source_signal(source, "media_ended");
}

// One callback serves both signals. media_ended isn't among them, so playback that runs out by
// itself doesn't trigger it through that signal.
void kiv_source_add_audio_pause_callback(kiv_source_t *source, signal_callback_t callback, void *param)
{
	if (!kiv_ptr_valid(source, "kiv_source_add_audio_pause_callback"))
		return;
	signal_handler_connect(source->context.signals, "media_pause", callback, param);
	signal_handler_connect(source->context.signals, "media_stopped", callback, param);
}

void kiv_source_remove_audio_pause_callback(kiv_source_t *source, signal_callback_t callback, void *param)
{
	if (!kiv_ptr_valid(source, "kiv_source_remove_audio_pause_callback"))
		return;
	// Callback and param must be the pair given when adding, and both connections have to go, or
	// the callback would still fire for the other signal.
	signal_handler_disconnect(source->context.signals, "media_pause", callback, param);
	signal_handler_disconnect(source->context.signals, "media_stopped", callback, param);
}

/* ------------------------------------------------------------------------- */
/* Captions */

void kiv_source_add_caption_callback(kiv_source_t *source, kiv_source_caption_t callback, void *param)
{
	if (!kiv_ptr_valid(source, "kiv_source_add_caption_callback"))
		return;
	struct kiv_source_caption_callback entry = {callback, param};
	mutex_guard lock(&source->caption_cb_mutex);
	// Duplicates are kept: a pair added twice is called twice for each caption.
	da_push_back(source->caption_cb_list, &entry);
}

// Removes the first matching pair only, so one added twice needs two removals. The lock makes this
// wait for a caption delivery running on another thread, after which the removed listener is no
// longer called.
void kiv_source_remove_caption_callback(kiv_source_t *source, kiv_source_caption_t callback, void *param)
{
	if (!kiv_ptr_valid(source, "kiv_source_remove_caption_callback"))
		return;
	mutex_guard lock(&source->caption_cb_mutex);
	for (size_t i = 0; i < source->caption_cb_list.num; i++) {
		const struct kiv_source_caption_callback &entry = source->caption_cb_list.array[i];
		if (entry.callback == callback && entry.param == param) {
			da_erase(source->caption_cb_list, i);
			return;
		}
	}
}

// Null arguments and a source being destroyed are ignored quietly, without the report that
// kiv_ptr_valid is used for elsewhere.
void kiv_source_output_cea708(kiv_source_t *source, const struct kiv_source_cea_708 *captions)
{
	if (!source || !captions || kiv_source_is_being_destroyed(source))
		return;
	// Held through all the callbacks, because entry refers into the array, which an addition or
	// removal could move.
	mutex_guard lock(&source->caption_cb_mutex);
	// Newest listener first: with three entries, indices 2, 1, 0 are called. Using i - 1 keeps the
	// unsigned counter from wrapping below zero, and an empty list runs no pass.
	for (size_t i = source->caption_cb_list.num; i > 0; i--) {
		const struct kiv_source_caption_callback &entry = source->caption_cb_list.array[i - 1];
		entry.callback(entry.param, source, captions);
	}
}

/* ------------------------------------------------------------------------- */
/* Interaction */

void kiv_source_send_mouse_click(kiv_source_t *source, const struct kiv_mouse_event *event, int32_t type,
				 bool mouse_up, uint32_t click_count)
{
	// Interaction events go directly to the plug-in on the caller's thread, unlike media requests.
	// A source without the flag or the callback drops them without notice.
	if (kiv_ptr_valid(source, "kiv_source_send_mouse_click") && interactive(source) && source->info.mouse_click)
		source->info.mouse_click(source->context.data, event, type, mouse_up, click_count);
}

void kiv_source_send_mouse_move(kiv_source_t *source, const struct kiv_mouse_event *event, bool mouse_leave)
{
	if (kiv_ptr_valid(source, "kiv_source_send_mouse_move") && interactive(source) && source->info.mouse_move)
		source->info.mouse_move(source->context.data, event, mouse_leave);
}

void kiv_source_send_mouse_wheel(kiv_source_t *source, const struct kiv_mouse_event *event, int x_delta,
				 int y_delta)
{
	if (kiv_ptr_valid(source, "kiv_source_send_mouse_wheel") && interactive(source) && source->info.mouse_wheel)
		source->info.mouse_wheel(source->context.data, event, x_delta, y_delta);
}

void kiv_source_send_focus(kiv_source_t *source, bool focus)
{
	if (kiv_ptr_valid(source, "kiv_source_send_focus") && interactive(source) && source->info.focus)
		source->info.focus(source->context.data, focus);
}

void kiv_source_send_key_click(kiv_source_t *source, const struct kiv_key_event *event, bool key_up)
{
	if (kiv_ptr_valid(source, "kiv_source_send_key_click") && interactive(source) && source->info.key_click)
		source->info.key_click(source->context.data, event, key_up);
}

/* ------------------------------------------------------------------------- */
/* Missing files */

void kiv_source_replace_missing_file(kiv_missing_file_callback_t callback, kiv_source_t *source,
				     const char *new_path, void *data)
{
	if (!kiv_ptr_valid(source, "kiv_source_replace_missing_file"))
		return;
	// The callback comes from the caller rather than the type table, so no output flag is needed.
	// It receives the plug-in's own data first and the caller's data last; without plug-in data
	// nothing is replaced and the caller isn't told.
	if (source->context.data && callback)
		callback(source->context.data, new_path, data);
}
