// Outputs: the engine objects that carry media out of the engine through a registered
// output type. Creation, start and stop with their signals, data capture, the end-capture
// thread, destruction and the accessors. Raw data and pause live in output-raw.cpp.

#include "media/output-internal.h"

#include <cstdlib>
#include <new>
#include <cstring>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/calldata.h"
#include "foundation/dstr.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "foundation/signal.h"
#include "objects/kiv-video-internal.h"

namespace {

// Passed whole to signal_handler_add_array when an output is created; the nullptr at the end marks
// where the list stops, so new signals go above it.
const char *output_signals[] = {
	"void start(ptr output)",
	"void stop(ptr output, int code)",
	"void pause(ptr output)",
	"void unpause(ptr output)",
	"void starting(ptr output)",
	"void stopping(ptr output)",
	"void activate(ptr output)",
	"void deactivate(ptr output)",
	"void reconnect(ptr output)",
	"void reconnect_success(ptr output)",
	nullptr,
};

// How long destroy waits for the type to end its capture before it ends it itself.
constexpr unsigned long destroy_capture_wait_ms = 2000;
// With a limit of 2000 ms and steps of 20 ms, destroy goes through 100 timeouts before it ends a
// capture itself.
constexpr unsigned long destroy_capture_poll_ms = 20;

// Reads the engine's type list without checking that the engine exists, so callers test kiv first.
// An unregistered id gives null, which creation handles in its own way.
const struct kiv_output_info *find_output_type(const char *id)
{
	return find_registered_type(kiv->output_types, id);
}

bool is_encoded(const kiv_output_t *output)
{
	return (output->info.flags & KIV_OUTPUT_ENCODED) != 0;
}

bool has_flag(const kiv_output_t *output, uint32_t flag)
{
	return (output->info.flags & flag) != 0;
}

// The event is unset for as long as a stop is in progress, and os_event_try reports an unset
// manual event as EAGAIN. An idle or freely running output therefore has the event set.
bool stopping(const kiv_output_t *output)
{
	return os_event_try(output->stopping_event) == EAGAIN;
}

// One pointer parameter fits easily in the 128-byte stack buffer, so no heap memory is used and
// there is nothing to free afterwards.
void emit(kiv_output_t *output, const char *signal)
{
	uint8_t stack[128];
	calldata_t params;
	calldata_init_fixed(&params, stack, sizeof(stack));
	calldata_set_ptr(&params, "output", output);
	signal_handler_signal(output->context.signals, signal, &params);
}

// The error text can have any length, so this call data grows on the heap and must be freed,
// unlike in emit. The code comes from stop_code, which is why callers clear that field after this
// call and not before it.
void emit_stop(kiv_output_t *output)
{
	const char *last_error = kiv_output_get_last_error(output);
	calldata_t params;
	calldata_init(&params);
	calldata_set_ptr(&params, "output", output);
	calldata_set_int(&params, "code", output->stop_code);
	calldata_set_string(&params, "last_error", last_error ? last_error : "");
	signal_handler_signal(output->context.signals, "stop", &params);
	calldata_free(&params);
}

// Checks that each kind of media the type's flags ask for has a source. Raw video needs a video
// object and encoded video needs at least one encoder. For audio, an encoder in any slot or an
// audio object will do. A type that uses a service also needs one attached.
bool media_ready(const kiv_output_t *output)
{
	if (has_flag(output, KIV_OUTPUT_VIDEO)) {
		if (is_encoded(output) ? !kiv_output_get_video_encoder((kiv_output_t *)output) : !output->video)
			return false;
	}
	if (has_flag(output, KIV_OUTPUT_AUDIO)) {
		bool any_encoder = false;
		for (kiv_encoder_t *encoder : output->audio_encoders)
			any_encoder = any_encoder || encoder;
		if (!any_encoder && !output->audio)
			return false;
	}
	if (has_flag(output, KIV_OUTPUT_SERVICE) && !output->service)
		return false;
	return true;
}

// Drawn and lagged counts are engine-wide totals, so the values saved at start are subtracted to
// leave this run's share. With 600 drawn and 30 lagged since the start, it logs 570 (600
// attempted) and 5.0%. The tests for nonzero counts also keep the percentages from dividing by
// zero.
void log_frame_statistics(kiv_output_t *output)
{
	const char *name = output->context.name;
	const uint32_t drawn = kiv_get_total_frames() - output->starting_drawn_count;
	const uint32_t lagged = kiv_get_lagged_frames() - output->starting_lagged_count;
	const int dropped = kiv_output_get_frames_dropped(output);
	const int total = output->total_frames;

	blog(LOG_INFO, "Output '%s': stopping", name);
	if (dropped && total)
		blog(LOG_INFO, "Output '%s': Total frames output: %d (%d attempted)", name, total - dropped, total);
	else
		blog(LOG_INFO, "Output '%s': Total frames output: %d", name, total);

	if (lagged && drawn) {
		blog(LOG_INFO, "Output '%s': Total drawn frames: %u (%u attempted)", name, drawn - lagged, drawn);
		blog(LOG_INFO, "Output '%s': Number of lagged frames due to rendering lag/stalls: %u (%0.1f%%)", name,
		     lagged, (double)lagged / (double)drawn * 100.0);
	} else {
		blog(LOG_INFO, "Output '%s': Total drawn frames: %u", name, drawn);
	}

	if (total && dropped)
		blog(LOG_INFO,
		     "Output '%s': Number of dropped frames due to insufficient bandwidth/connection stalls: %d "
		     "(%0.1f%%)",
		     name, dropped, (double)dropped / (double)total * 100.0);
}

// The body of the end-capture thread: unhook the data and tell the world capture ended.
void end_data_capture_body(kiv_output_t *output)
{
	// Data is unhooked first, so the service, the delay queue and the "deactivate" handlers are
	// dealt with after delivery has been taken down.
	if (!is_encoded(output))
		output_raw_unhook(output);
	else
		output_encoded_unhook(output);
	if (has_flag(output, KIV_OUTPUT_SERVICE))
		kiv_service_deactivate(output->service, false);
	if (output->active_delay_ns)
		kiv_output_delay_free(output);

	// Handlers of "deactivate" run while active is still true, so kiv_output_active still reports
	// the output as active to them.
	emit(output, "deactivate");
	output->active = false;
	// Wakes a start or a destroy that waits for the stop to finish. This thread still writes to
	// the output on the next line, so those waiters must also join it before they reuse or free
	// the output.
	os_event_signal(output->stopping_event);
	output->end_data_capture_thread_active = false;
}

void *end_data_capture_thread(void *param)
{
	os_set_thread_name("kiv: end_data_capture_thread");
	end_data_capture_body((kiv_output_t *)param);
	return nullptr;
}

// A pthread handle may be joined once only, so the flag records whether a join is still owed. With
// no thread outstanding, the call does nothing.
void join_end_capture_thread(kiv_output_t *output)
{
	if (output->end_capture_thread_joinable) {
		pthread_join(output->end_data_capture_thread, nullptr);
		output->end_capture_thread_joinable = false;
	}
}

// The end-capture thread could not be started earlier: its body runs now, on a thread that
// is not delivering data (running it inside a data callback would unhook that callback
// from the list being walked).
void finish_deferred_end_capture(kiv_output_t *output)
{
	// The exchange clears the flag and reads it in one step, so if several callers arrive
	// together, one of them runs the body and the others pass by.
	if (output->end_capture_deferred.exchange(false))
		end_data_capture_body(output);
}

// Hands the end of capture to its own thread. The previous thread is joined first because its
// handle is about to be overwritten.
void start_end_capture_thread(kiv_output_t *output)
{
	join_end_capture_thread(output);
	// Set before the thread exists. Set afterwards, it could overwrite the false that a quick
	// thread writes as its last act, and the output would look as if it were still ending.
	output->end_data_capture_thread_active = true;
	if (pthread_create(&output->end_data_capture_thread, nullptr, end_data_capture_thread, output) == 0) {
		output->end_capture_thread_joinable = true;
		return;
	}
	blog(LOG_WARNING, "Failed to create end_data_capture_thread for output '%s'!", output->context.name);
	// The active flag stays true until the postponed body runs, so the wait in destroy does not
	// take this state for one with nothing left to do. The next start, stop, forced stop or
	// destroy picks the work up.
	output->end_capture_deferred = true;
}

// Shared end of capture for the type, the forced stop and destroy. The signal argument decides
// whether "stop" is sent: a reconnect passes false, because to listeners the output has not
// stopped.
void end_data_capture_internal(kiv_output_t *output, bool signal)
{
	if (output->active && output->data_active && output->delay_active) {
		output->delay_capturing = false;
		// A restart is queued or reconnecting: the encoders keep filling the delay queue.
		if (output->delay_restart_refs != 0) {
			// kiv_output_start_now waits on this event, so the queued restart would block if it
			// stayed unset. The hooks stay in place and no "stop" is sent.
			os_event_signal(output->stopping_event);
			return;
		}
		output->delay_active = false;
	}

	// Claiming data_active makes one caller do the ending when the type and destroy race.
	bool was_data_active = output->active && output->data_active.exchange(false);
	// No capture to end here, for instance when a type reports a failure before it has begun
	// capturing. No end-capture thread will run for this call, so "stop" and the event have to be
	// dealt with on the spot.
	if (!was_data_active) {
		if (signal) {
			emit_stop(output);
			output->stop_code = 0;
			os_event_signal(output->stopping_event);
		}
		return;
	}

	if (has_flag(output, KIV_OUTPUT_VIDEO))
		log_frame_statistics(output);

	// "stop" goes out before the end-capture thread exists: that thread's "deactivate" then
	// always comes after it, and a release waiting on the stopping event (set by that thread)
	// cannot free the output while "stop" is still being delivered on this one.
	if (signal) {
		emit_stop(output);
		// Cleared once delivered, so that a later stop without a code of its own does not report
		// this one again.
		output->stop_code = 0;
	}

	start_end_capture_thread(output);
}

} // namespace

// Starts a stop without waiting for it to finish. The event is reset here and set again when
// capture ends, often on another thread after the type has reacted to its stop call. A plain stop
// is ignored while another is in progress; a forced one goes through regardless. The type receives
// ts as given: the current time for a normal stop, 0 for a forced one.
void kiv_output_stop_now(kiv_output_t *output, bool force, uint64_t ts)
{
	if (stopping(output) && !force)
		return;

	kiv_output_pause(output, false);
	os_event_reset(output->stopping_event);

	// Must be worked out before the forced branch below clears delay_active. Read later, a delayed
	// output that was reconnecting would count as a plain reconnect, and "stop" could be sent a
	// second time after the one from that branch.
	const bool was_reconnecting = output->reconnecting && !output->delay_active;
	if (output->reconnecting) {
		// Wakes the reconnect thread first, so that the join does not have to sit out the rest of
		// its retry wait.
		os_event_signal(output->reconnect_stop_event);
		output_reconnect_join(output);
	}

	bool call_stop = true;
	if (force && output->delay_active) {
		// The type only runs when its delayed start already left the queue.
		call_stop = output->delay_capturing;
		// Cleared before the capture is ended, because end_data_capture_internal would otherwise
		// take its delay branch and, with a restart queued, return with the hooks still in place.
		output->delay_active = false;
		output->delay_capturing = false;
		output->stop_code = 0;
		end_data_capture_internal(output, true);
		os_event_signal(output->stopping_event);
	}

	// The type is expected to answer by ending its capture through kiv_output_end_data_capture or
	// kiv_output_signal_stop; until then the event stays unset and the output counts as stopping.
	if (output->context.data && call_stop) {
		output->info.stop(output->context.data, ts);
	} else if (was_reconnecting) {
		output->stop_code = 0;
		emit_stop(output);
		os_event_signal(output->stopping_event);
	}
	if (is_encoded(output)) {
		output_keyframe_groups_clear(output);
		output_captions_clear_texts(output);
	}
}

namespace {

// Waits for the stop in progress. A type that ends its capture only on its next frame never
// does once video has stopped (engine shutdown stops video first): then, or after a bounded
// wait, the capture is ended here.
void wait_for_stop_on_destroy(kiv_output_t *output)
{
	unsigned long waited = 0;
	// Each timeout adds 20 ms to the count, and the loop ends as soon as the event is set. For an
	// output that was already idle the event is set from the start, so the loop body does not run
	// at all.
	while (os_event_timedwait(output->stopping_event, destroy_capture_poll_ms) == ETIMEDOUT) {
		waited += destroy_capture_poll_ms;
		finish_deferred_end_capture(output);
		// A null video counts as stopped, so such an output has its capture ended at the first
		// timeout instead of after the full wait.
		const bool video_gone = !output->video || video_output_stopped(output->video);
		if (output->data_active && (video_gone || waited >= destroy_capture_wait_ms)) {
			end_data_capture_internal(output, true);
			// If the thread could not be created just now, its body was postponed again. Running
			// it at once sets the event, so the loop can finish.
			finish_deferred_end_capture(output);
		} else if (!output->data_active && !output->end_data_capture_thread_active && waited >= destroy_capture_wait_ms) {
			os_event_signal(output->stopping_event);
		}
	}
	// The event is set before the thread's last write to the output, so the join is what makes it
	// possible to free the memory afterwards.
	join_end_capture_thread(output);
}

// Runs on the last release and also on an output whose creation failed halfway, hence the tests on
// each part. The order matters: leave the engine's list, finish the capture, destroy the type's
// data, and only then free the buffers, events and mutexes which that data may still have been
// using.
void output_destroy(void *object)
{
	kiv_output_t *output = (kiv_output_t *)object;
	kiv_context_list_remove(&output->context);
	blog(LOG_DEBUG, "output '%s' destroyed", output->context.name);

	if (output->valid && output->stopping_event) {
		// A postponed end has to run before the state is read, since active remains true until its
		// body clears it.
		finish_deferred_end_capture(output);
		if (kiv_output_active(output))
			kiv_output_stop_now(output, true, 0);
		wait_for_stop_on_destroy(output);
	}

	// The service holds a pointer back to this output, which would dangle once the memory is
	// freed.
	if (output->service)
		service_set_output(output->service, nullptr);
	if (output->context.data)
		output->info.destroy(output->context.data);

	output_raw_free(output);
	output_encoded_free(output);
	if (output->stopping_event)
		os_event_destroy(output->stopping_event);
	if (output->reconnect_stop_event)
		os_event_destroy(output->reconnect_stop_event);
	kiv_output_delay_free(output);
	pthread_mutex_destroy(&output->delay_mutex);
	pthread_mutex_destroy(&output->pause.mutex);
	pthread_mutex_destroy(&output->reconnect_mutex);
	kiv_context_free(&output->context);
	// The id is a private copy only when the type was unknown. Otherwise it belongs to the
	// registered type and must not be freed here.
	if (output->owns_info_id)
		bfree((void *)output->info.id);
	bfree(output->last_error_message);
	// The object was built with placement new in memory from bzalloc, so the destructor is called
	// by hand and the memory goes back through bfree, not delete.
	output->~kiv_output();
	bfree(output);
}

bool output_valid(const kiv_output_t *output, const char *func)
{
	return kiv_ptr_valid(output, func);
}

// The kind follows directly after the article "a" in the message, so it carries its own joint: "
// raw" gives "on a raw output" and "n encoded" gives "on an encoded output".
void warn_kind(const kiv_output_t *output, const char *func, const char *kind)
{
	blog(LOG_WARNING, "Output '%s': Tried to use %s on a%s output", output->context.name, func, kind);
}

void warn_missing_flag(const kiv_output_t *output, const char *func, const char *flag)
{
	blog(LOG_WARNING, "Output '%s': Tried to use %s on a non-%s output", output->context.name, func, flag);
}

} // namespace

bool output_check_encoded(const kiv_output_t *output, const char *func)
{
	if (!output_valid(output, func))
		return false;
	if (!is_encoded(output)) {
		warn_kind(output, func, " raw");
		return false;
	}
	return true;
}

// Null is tested first because the warnings read the output's name. The encoded test comes before
// the flag test, so an encoded output without video is reported as encoded.
bool output_check_raw_video(const kiv_output_t *output, const char *func)
{
	if (!output_valid(output, func))
		return false;
	if (is_encoded(output)) {
		warn_kind(output, func, "n encoded");
		return false;
	}
	if (!has_flag(output, KIV_OUTPUT_VIDEO)) {
		warn_missing_flag(output, func, "video");
		return false;
	}
	return true;
}

bool output_check_raw_audio(const kiv_output_t *output, const char *func)
{
	if (!output_valid(output, func))
		return false;
	if (is_encoded(output)) {
		warn_kind(output, func, "n encoded");
		return false;
	}
	if (!has_flag(output, KIV_OUTPUT_AUDIO)) {
		warn_missing_flag(output, func, "audio");
		return false;
	}
	return true;
}

// Unlike output_check_raw_video, this accepts encoded outputs as well; only the video flag counts.
bool output_check_video(const kiv_output_t *output, const char *func)
{
	if (!output_valid(output, func))
		return false;
	if (!has_flag(output, KIV_OUTPUT_VIDEO)) {
		warn_missing_flag(output, func, "video");
		return false;
	}
	return true;
}

/* ------------------------------------------------------------------------- */
/* Lifecycle */

kiv_output_t *kiv_output_create(const char *id, const char *name, kiv_data_t *settings, kiv_data_t *hotkey_data)
{
	// Null comes back when the engine or the id is missing, or when basic setup fails. An unknown
	// type, or a type whose own create fails, still gives an output, but with no type data, and
	// kiv_output_start then returns false.
	if (!kiv || !kiv_ptr_valid(id, "kiv_output_create"))
		return nullptr;

	const struct kiv_output_info *info = find_output_type(id);
	kiv_output_t *output = new (bzalloc(sizeof(kiv_output_t))) kiv_output_t();
	// The mutexes come before the first step that can fail, because output_destroy destroys them
	// without testing whether they were set up.
	pthread_mutex_init(&output->pause.mutex, nullptr);
	pthread_mutex_init(&output->reconnect_mutex, nullptr);
	pthread_mutex_init(&output->delay_mutex, nullptr);
	output_encoded_init(output);

	if (os_event_init(&output->stopping_event, OS_EVENT_TYPE_MANUAL) != 0 ||
	    os_event_init(&output->reconnect_stop_event, OS_EVENT_TYPE_MANUAL) != 0 ||
	    !kiv_context_init(&output->context, KIV_OBJ_TYPE_OUTPUT, settings, name, nullptr, hotkey_data, false) ||
	    !signal_handler_add_array(output->context.signals, output_signals)) {
		output_destroy(output);
		return nullptr;
	}
	// A new output is idle, and idle means set. Left unset, the first start would wait forever and
	// the output would look as if it were stopping.
	os_event_signal(output->stopping_event);

	if (info) {
		output->info = *info;
	} else {
		blog(LOG_ERROR, "Output ID '%s' not found", id);
		// The rest of info stays empty, so the output has no flags and counts as raw. The id is
		// copied because the caller's string need not outlive this call.
		output->info.id = bstrdup(id);
		output->owns_info_id = true;
	}

	if (!is_encoded(output)) {
		output->video = kiv_get_video();
		output->audio = kiv_get_audio();
	}
	if (output->info.get_defaults)
		output->info.get_defaults(output->context.settings);

	output->reconnect_retry_sec = 2;
	output->reconnect_retry_max = 20;
	// The random part runs from -1 to 1 before scaling, so the factor lies between 1.45 and 1.55:
	// rand() at 0 gives 1.45, at half its range 1.5 and at RAND_MAX 1.55.
	output->reconnect_retry_exp = 1.5f + 0.05f * ((float)rand() / (float)RAND_MAX * 2.0f - 1.0f);
	// From here on output_destroy also stops and waits for capture. The failure path above leaves
	// this false and skips that part.
	output->valid = true;

	kiv_context_init_control(&output->context, output, output_destroy);
	kiv_context_list_add(&output->context, &kiv->data.outputs_mutex, &kiv->data.first_output);

	if (info) {
		// The type receives the output itself, so the default settings, reference control and
		// place in the engine's list are all ready before this call.
		output->context.data = output->info.create(output->context.settings, output);
		if (!output->context.data)
			blog(LOG_ERROR, "Failed to create output '%s'!", output->context.name);
	}

	blog(LOG_DEBUG, "output '%s' (%s) created", output->context.name, id);
	return output;
}

void kiv_output_release(kiv_output_t *output)
{
	if (!output)
		return;
	// Fetched before the destroy, which frees the output and this field with it. The control block
	// outlives the object for the sake of weak references and is dropped last.
	struct kiv_weak_ref *control = output->context.control;
	if (kiv_weak_ref_release(control)) {
		output_destroy(output);
		kiv_weak_ref_drop(control);
	}
}

bool kiv_output_start_now(kiv_output_t *output)
{
	// Must come before the wait: a postponed end has no thread to run it, so the event would stay
	// unset and the wait would not return.
	finish_deferred_end_capture(output);
	os_event_wait(output->stopping_event);
	join_end_capture_thread(output);

	output->stop_code = 0;
	kiv_output_set_last_error(output, nullptr);

	bool success = false;
	if (output->context.data) {
		success = output->info.start(output->context.data);
		if (success) {
			output->starting_drawn_count = kiv_get_total_frames();
			output->starting_lagged_count = kiv_get_lagged_frames();
		}
	}
	// This start uses up one queued restart, counted by kiv_output_signal_stop, whether or not the
	// type managed to start.
	if (output->delay_restart_refs > 0)
		output->delay_restart_refs--;
	output_captions_reset(output);
	return success;
}

// A true result means the type accepted the start or, with a delay set, whatever the delayed start
// reports. The "start" signal is sent separately, when the type begins its data capture.
bool kiv_output_start(kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_start") || !output->context.data)
		return false;

	if (has_flag(output, KIV_OUTPUT_SERVICE) &&
	    (!kiv_service_can_try_to_connect(output->service) || !kiv_service_initialize(output->service, output)))
		return false;

	if (output->delay_sec > 0)
		return kiv_output_delay_start(output);

	if (!kiv_output_start_now(output))
		return false;
	emit(output, "starting");
	return true;
}

bool kiv_output_can_begin_data_capture(kiv_output_t *output, uint32_t flags)
{
	(void)flags;
	if (!output_valid(output, "kiv_output_can_begin_data_capture"))
		return false;
	if (output->delay_active)
		return true;
	if (output->active)
		return false;
	// active turns false shortly before the end-capture thread is done, so the join lets the
	// previous run finish completely before a new one is allowed.
	join_end_capture_thread(output);
	return media_ready(output);
}

// Called by the type once it is ready for data. Returns false, with no signal sent, if the output
// is already active, lacks media or cannot be hooked up.
bool kiv_output_begin_data_capture(kiv_output_t *output, uint32_t flags)
{
	(void)flags;
	if (!output_valid(output, "kiv_output_begin_data_capture"))
		return false;
	if (output->delay_active)
		return output_delay_begin_capture(output);
	if (output->active)
		return false;

	output->total_frames = 0;
	if (!is_encoded(output))
		output_raw_reset(output);

	if (!media_ready(output))
		return false;

	// Raised before hooking, so data that arrives during the hook already finds it set, and taken
	// back if the hook fails.
	output->data_active = true;
	if (!(is_encoded(output) ? output_encoded_hook(output) : output_raw_hook(output))) {
		output->data_active = false;
		return false;
	}

	if (has_flag(output, KIV_OUTPUT_SERVICE))
		kiv_service_activate(output->service);

	emit(output, "activate");
	output->active = true;

	// A successful reconnect sends "reconnect_success" in place of "start", matching the "stop"
	// that was held back when the connection was lost.
	if (output->reconnecting) {
		emit(output, "reconnect_success");
		output->reconnecting = false;
	} else {
		emit(output, output->delay_active ? "starting" : "start");
	}
	return true;
}

void kiv_output_end_data_capture(kiv_output_t *output)
{
	if (output_valid(output, "kiv_output_end_data_capture"))
		end_data_capture_internal(output, true);
}

// Picks one of three ways to stop. A reconnecting output is forced, a delayed encoded one goes
// through the delay queue, and any other gets "stopping" and a stop at the current time. An idle
// output, or one already stopping, is left alone.
void kiv_output_stop(kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_stop") || !output->context.data)
		return;
	finish_deferred_end_capture(output);
	if (!output->active && !output->reconnecting)
		return;
	if (output->reconnecting) {
		kiv_output_force_stop(output);
		return;
	}
	if (is_encoded(output) && output->delay_active) {
		kiv_output_delay_stop(output);
		return;
	}
	if (!stopping(output)) {
		emit(output, "stopping");
		kiv_output_stop_now(output, false, os_gettime_ns());
	}
}

void kiv_output_force_stop(kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_force_stop"))
		return;
	finish_deferred_end_capture(output);
	// During a stop already in progress, "stopping" is not sent twice and the code already
	// recorded is kept; the forced stop itself still goes ahead.
	if (!stopping(output)) {
		output->stop_code = 0;
		emit(output, "stopping");
	}
	kiv_output_stop_now(output, true, 0);
}

// The way for a type to report that it ended by itself, with a code. Either a reconnect follows
// and listeners get no "stop", or the output ends for good and "stop" carries the code.
void kiv_output_signal_stop(kiv_output_t *output, int code)
{
	if (!output_valid(output, "kiv_output_signal_stop"))
		return;
	output->stop_code = code;
	if (output_reconnect_allowed(output, code)) {
		// Counted before ending the capture: with the count at 1, end_data_capture_internal leaves
		// the encoders hooked to the delay queue. The restart brings it back to 0 in
		// kiv_output_start_now.
		if (output->delay_active)
			output->delay_restart_refs++;
		end_data_capture_internal(output, false);
		output_reconnect(output);
		return;
	}
	// With the delay cleared, the call below skips the delay branch and ends the capture fully,
	// even if a restart was still counted.
	output->delay_active = false;
	output->reconnecting = false;
	kiv_output_end_data_capture(output);
}

/* ------------------------------------------------------------------------- */
/* Type-level queries */

kiv_data_t *kiv_output_defaults(const char *id)
{
	return registered_type_defaults(kiv && id ? find_output_type(id) : nullptr);
}

kiv_properties_t *kiv_get_output_properties(const char *id)
{
	return registered_type_properties(kiv && id ? find_output_type(id) : nullptr);
}

const char *kiv_output_get_display_name(const char *id)
{
	const struct kiv_output_info *info = kiv && id ? find_output_type(id) : nullptr;
	return info ? info->get_name(info->type_data) : nullptr;
}

uint32_t kiv_get_output_flags(const char *id)
{
	const struct kiv_output_info *info = kiv && id ? find_output_type(id) : nullptr;
	return info ? info->flags : 0;
}

const char *kiv_get_output_supported_video_codecs(const char *id)
{
	const struct kiv_output_info *info = kiv && id ? find_output_type(id) : nullptr;
	return info ? info->encoded_video_codecs : nullptr;
}

const char *kiv_get_output_supported_audio_codecs(const char *id)
{
	const struct kiv_output_info *info = kiv && id ? find_output_type(id) : nullptr;
	return info ? info->encoded_audio_codecs : nullptr;
}

kiv_module_t *kiv_output_get_module(const char *id)
{
	return find_module_listing(id, MODULE_LIST_OFFSET(outputs));
}

enum kiv_module_load_state kiv_output_load_state(const char *id)
{
	return module_load_state(kiv_output_get_module(id));
}

// Whether a ";"-separated list holds exactly this name.
static bool list_holds(const char *list, const char *name)
{
	const size_t len = strlen(name);
	// Compares whole items, so a name that is merely part of another does not match. Looking for
	// "RTMPS" in "RTMP;RTMPS", the first item has length 4 instead of 5 and is skipped, and the
	// second matches. A null or empty list holds nothing.
	for (const char *item = list; item && *item;) {
		const char *end = strchr(item, ';');
		const size_t item_len = end ? (size_t)(end - item) : strlen(item);
		if (item_len == len && memcmp(item, name, len) == 0)
			return true;
		item = end ? end + 1 : nullptr;
	}
	return false;
}

// Visits the types that use a service and list this protocol. The callback returns false to end
// the walk early, and an unregistered protocol produces no calls.
void kiv_enum_output_types_with_protocol(const char *protocol, void *param, bool (*callback)(void *, const char *))
{
	if (!kiv || !protocol || !callback || !kiv_is_output_protocol_registered(protocol))
		return;
	for (size_t i = 0; i < kiv->output_types.num; i++) {
		const struct kiv_output_info *info = &kiv->output_types.array[i];
		if (!(info->flags & KIV_OUTPUT_SERVICE) || !list_holds(info->protocols, protocol))
			continue;
		if (!callback(param, info->id))
			break;
	}
}

/* ------------------------------------------------------------------------- */
/* Accessors */

const char *kiv_output_get_name(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_get_name") ? output->context.name : nullptr;
}

const char *kiv_output_get_id(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_get_id") ? output->info.id : nullptr;
}

uint32_t kiv_output_get_flags(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_get_flags") ? output->info.flags : 0;
}

void *kiv_output_get_type_data(kiv_output_t *output)
{
	return output_valid(output, "kiv_output_get_type_data") ? output->info.type_data : nullptr;
}

bool kiv_output_can_pause(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_can_pause") && has_flag(output, KIV_OUTPUT_CAN_PAUSE);
}

kiv_data_t *kiv_output_get_settings(const kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_get_settings"))
		return nullptr;
	// The added reference belongs to the caller, who has to release it.
	kiv_data_addref(output->context.settings);
	return output->context.settings;
}

signal_handler_t *kiv_output_get_signal_handler(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_get_signal_handler") ? output->context.signals : nullptr;
}

proc_handler_t *kiv_output_get_proc_handler(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_get_proc_handler") ? output->context.procs : nullptr;
}

// The new values are merged into the existing settings object, and the type is then given the
// merged result, not just the changes.
void kiv_output_update(kiv_output_t *output, kiv_data_t *settings)
{
	if (!output_valid(output, "kiv_output_update"))
		return;
	kiv_data_apply(output->context.settings, settings);
	if (output->info.update)
		output->info.update(output->context.data, output->context.settings);
}

kiv_properties_t *kiv_output_properties(const kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_properties") || !output->info.get_properties)
		return nullptr;
	kiv_properties_t *props = output->info.get_properties(output->context.data);
	kiv_properties_apply_settings(props, output->context.settings);
	return props;
}

// A reconnecting output counts as active although no data flows. Destroy relies on this to stop
// the reconnect as well.
bool kiv_output_active(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_active") && (output->active || output->reconnecting);
}

bool kiv_output_reconnecting(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_reconnecting") && output->reconnecting;
}

bool kiv_output_paused(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_paused") && output->paused;
}

int kiv_output_get_total_frames(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_get_total_frames") ? output->total_frames.load() : 0;
}

uint64_t kiv_output_get_total_bytes(const kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_get_total_bytes") || !output->context.data ||
	    !output->info.get_total_bytes)
		return 0;
	// While the delayed start is still queued the type is not running for this session, so it is
	// not asked for a count.
	if (output->delay_active && !output->delay_capturing)
		return 0;
	return output->info.get_total_bytes(output->context.data);
}

int kiv_output_get_frames_dropped(const kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_get_frames_dropped") || !output->context.data ||
	    !output->info.get_dropped_frames)
		return 0;
	return output->info.get_dropped_frames(output->context.data);
}

float kiv_output_get_congestion(const kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_get_congestion") || !output->context.data ||
	    !output->info.get_congestion)
		return 0.0f;
	float congestion = output->info.get_congestion(output->context.data);
	// Holds the type's value within 0 to 1: 1.3 becomes 1.0 and -0.2 becomes 0.0.
	return congestion < 0.0f ? 0.0f : congestion > 1.0f ? 1.0f : congestion;
}

// Gives -1 when the time is not available, so that 0 remains usable as a real measurement.
int kiv_output_get_connect_time_ms(kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_get_connect_time_ms") || !output->context.data ||
	    !output->info.get_connect_time_ms)
		return -1;
	return output->info.get_connect_time_ms(output->context.data);
}

// The text stays owned by the output. The next kiv_output_set_last_error frees it, and so does the
// next start, which clears the error.
const char *kiv_output_get_last_error(kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_get_last_error"))
		return nullptr;
	return output->last_error_message;
}

void kiv_output_set_last_error(kiv_output_t *output, const char *message)
{
	if (!output_valid(output, "kiv_output_set_last_error"))
		return;
	bfree(output->last_error_message);
	output->last_error_message = message ? bstrdup(message) : nullptr;
}

const char *kiv_output_get_supported_video_codecs(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_get_supported_video_codecs") ? output->info.encoded_video_codecs
									      : nullptr;
}

const char *kiv_output_get_supported_audio_codecs(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_get_supported_audio_codecs") ? output->info.encoded_audio_codecs
									      : nullptr;
}

const char *kiv_output_get_protocols(const kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_get_protocols"))
		return nullptr;
	return has_flag(output, KIV_OUTPUT_SERVICE) ? output->info.protocols : nullptr;
}

video_t *kiv_output_video(const kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_video"))
		return nullptr;
	return is_encoded(output) ? nullptr : output->video;
}

audio_t *kiv_output_audio(const kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_audio"))
		return nullptr;
	return is_encoded(output) ? nullptr : output->audio;
}

void kiv_output_set_media(kiv_output_t *output, video_t *video, audio_t *audio)
{
	if (!output_valid(output, "kiv_output_set_media"))
		return;
	if (is_encoded(output)) {
		warn_kind(output, "kiv_output_set_media", "n encoded");
		return;
	}
	// Each pointer is taken only if the type handles that kind of media; the other is silently
	// ignored. A null video makes a raw video output fail media_ready until another is set.
	if (has_flag(output, KIV_OUTPUT_VIDEO))
		output->video = video;
	if (has_flag(output, KIV_OUTPUT_AUDIO))
		output->audio = audio;
}

void kiv_output_set_mixers(kiv_output_t *output, size_t mixers)
{
	if (!output_valid(output, "kiv_output_set_mixers"))
		return;
	if (is_encoded(output)) {
		warn_kind(output, "kiv_output_set_mixers", "n encoded");
		return;
	}
	if (!output->active)
		output->mixer_mask = mixers;
}

void kiv_output_set_mixer(kiv_output_t *output, size_t mixer_idx)
{
	if (!output_valid(output, "kiv_output_set_mixer"))
		return;
	if (is_encoded(output)) {
		warn_kind(output, "kiv_output_set_mixer", "n encoded");
		return;
	}
	// Replaces the whole mask with a single bit, so index 2 gives 4 and earlier choices are lost.
	// While the output is active the call has no effect.
	if (!output->active)
		output->mixer_mask = (size_t)1 << mixer_idx;
}

size_t kiv_output_get_mixers(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_get_mixers") ? output->mixer_mask : 0;
}

size_t kiv_output_get_mixer(const kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_get_mixer"))
		return 0;
	// Reports the lowest mixer in the mask: 6, with bits 1 and 2 set, gives 1. An empty mask gives
	// 0, the same answer as mixer 0.
	for (size_t i = 0; i < MAX_OUTPUT_MIXES; i++) {
		if (output->mixer_mask & ((size_t)1 << i))
			return i;
	}
	return 0;
}

// Answers for raw outputs and track 0; other cases give 0. A preferred width wins over the video's
// own, so after setting 1280 the result is 1280 whatever the video uses.
uint32_t kiv_output_get_width2(const kiv_output_t *output, size_t track)
{
	if (!output_check_video(output, "kiv_output_get_width2") || track >= MAX_OUTPUT_VIDEO_ENCODERS)
		return 0;
	if (is_encoded(output))
		return 0;
	if (track == 0 && output->scaled_width)
		return output->scaled_width;
	return track == 0 ? video_output_get_width(output->video) : 0;
}

uint32_t kiv_output_get_height2(const kiv_output_t *output, size_t track)
{
	if (!output_check_video(output, "kiv_output_get_height2") || track >= MAX_OUTPUT_VIDEO_ENCODERS)
		return 0;
	if (is_encoded(output))
		return 0;
	if (track == 0 && output->scaled_height)
		return output->scaled_height;
	return track == 0 ? video_output_get_height(output->video) : 0;
}

uint32_t kiv_output_get_width(const kiv_output_t *output)
{
	return output_check_video(output, "kiv_output_get_width") ? kiv_output_get_width2(output, 0) : 0;
}

uint32_t kiv_output_get_height(const kiv_output_t *output)
{
	return output_check_video(output, "kiv_output_get_height") ? kiv_output_get_height2(output, 0) : 0;
}

void kiv_output_set_preferred_size2(kiv_output_t *output, uint32_t width, uint32_t height, size_t track)
{
	if (!output_check_video(output, "kiv_output_set_preferred_size2") || track >= MAX_OUTPUT_VIDEO_ENCODERS)
		return;
	if (output->active) {
		blog(LOG_WARNING, "output '%s': Cannot set the preferred resolution while the output is active",
		     output->context.name);
		return;
	}
	// Other valid tracks are accepted without effect. A width or height of 0 removes that
	// preference, and the getters return to the video's own size.
	if (track == 0) {
		output->scaled_width = width;
		output->scaled_height = height;
	}
}

void kiv_output_set_preferred_size(kiv_output_t *output, uint32_t width, uint32_t height)
{
	kiv_output_set_preferred_size2(output, width, height, 0);
}

kiv_encoder_t *kiv_output_get_video_encoder2(const kiv_output_t *output, size_t track)
{
	if (!output_valid(output, "kiv_output_get_video_encoder2") || track >= MAX_OUTPUT_VIDEO_ENCODERS)
		return nullptr;
	return output->video_encoders[track];
}

// Returns the encoder in the lowest filled track, so track 0 may be empty. media_ready uses this
// to see whether an encoded output has any video encoder.
kiv_encoder_t *kiv_output_get_video_encoder(const kiv_output_t *output)
{
	if (!output_valid(output, "kiv_output_get_video_encoder"))
		return nullptr;
	for (kiv_encoder_t *encoder : output->video_encoders) {
		if (encoder)
			return encoder;
	}
	return nullptr;
}

kiv_encoder_t *kiv_output_get_audio_encoder(const kiv_output_t *output, size_t track)
{
	if (!output_valid(output, "kiv_output_get_audio_encoder") || track >= MAX_OUTPUT_AUDIO_ENCODERS)
		return nullptr;
	return output->audio_encoders[track];
}

void kiv_output_set_service(kiv_output_t *output, kiv_service_t *service)
{
	if (!output_valid(output, "kiv_output_set_service"))
		return;
	if (!has_flag(output, KIV_OUTPUT_SERVICE)) {
		warn_missing_flag(output, "kiv_output_set_service", "service");
		return;
	}
	// Null is ignored, so this call cannot be used to detach a service. Nothing changes either
	// while the output or the service is active.
	if (output->active || !service || service->active)
		return;
	// Both old links are cut before the new one is made, so that a service and an output always
	// point at each other. If the service was already attached to this output, the link is removed
	// and then made again.
	kiv_output_t *previous = service_get_output(service);
	if (previous)
		previous->service = nullptr;
	if (output->service)
		service_set_output(output->service, nullptr);
	output->service = service;
	service_set_output(service, output);
}

kiv_service_t *kiv_output_get_service(const kiv_output_t *output)
{
	return output_valid(output, "kiv_output_get_service") ? output->service : nullptr;
}

/* ------------------------------------------------------------------------- */
/* References */

kiv_output_t *kiv_output_get_ref(kiv_output_t *output)
{
	return (kiv_output_t *)kiv_object_get_ref(output);
}

kiv_weak_output_t *kiv_output_get_weak_output(kiv_output_t *output)
{
	return kiv_object_get_weak_object(output);
}

void kiv_weak_output_addref(kiv_weak_output_t *weak)
{
	kiv_weak_object_addref(weak);
}

void kiv_weak_output_release(kiv_weak_output_t *weak)
{
	kiv_weak_object_release(weak);
}

kiv_output_t *kiv_weak_output_get_output(kiv_weak_output_t *weak)
{
	// The cast is unchecked, so the weak reference has to come from an output, as
	// kiv_output_get_weak_output provides.
	return (kiv_output_t *)kiv_weak_object_get_object(weak);
}

bool kiv_weak_output_references_output(kiv_weak_output_t *weak, kiv_output_t *output)
{
	return kiv_weak_object_references_object(weak, output);
}
