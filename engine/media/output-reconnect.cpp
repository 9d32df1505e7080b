// Reconnecting an output whose type reported a disconnection: a growing wait on a thread of
// its own, then the type's start again, up to the configured number of attempts.

#include "media/output-internal.h"

#include "foundation/base.h"
#include "foundation/calldata.h"
#include "foundation/signal.h"
#include "media/reconnect-wait.h"

namespace {

void emit_reconnect(kiv_output_t *output)
{
	calldata_t params;
	calldata_init(&params);
	calldata_set_int(&params, "timeout_sec", output->reconnect_retry_cur_msec / 1000);
	calldata_set_ptr(&params, "output", output);
	signal_handler_signal(output->context.signals, "reconnect", &params);
	calldata_free(&params);
}

void *reconnect_thread(void *param)
{
	kiv_output_t *output = (kiv_output_t *)param;
	os_set_thread_name("kiv: output reconnect thread");
	output->reconnect_thread_active = true;

	const int attempt = output->reconnect_retries;
	bool started = true;
	if (os_event_timedwait(output->reconnect_stop_event, output->reconnect_retry_cur_msec) == OS_ETIMEDOUT)
		started = kiv_output_start_now(output);

	const bool stop_requested = os_event_try(output->reconnect_stop_event) != OS_EAGAIN;
	/* A start that failed without the type reporting it would leave the output reconnecting
	 * with nothing scheduled: it counts as a failed attempt. */
	const bool failed_silently = !started && !stop_requested && output->reconnecting &&
				     output->reconnect_retries == attempt;

	output->reconnect_thread_active = false;
	{
		/* A stop joins the thread it finds recorded; every other one detaches itself (a
		 * start that reported another disconnection already recorded the next attempt's). */
		pthread_mutex_lock(&output->reconnect_mutex);
		const bool recorded = output->reconnect_thread_joinable &&
				      pthread_equal(output->reconnect_thread, pthread_self());
		if (!recorded || !stop_requested) {
			pthread_detach(pthread_self());
			if (recorded)
				output->reconnect_thread_joinable = false;
		}
		pthread_mutex_unlock(&output->reconnect_mutex);
	}

	if (stop_requested)
		output->reconnecting = false;
	else if (failed_silently)
		output_reconnect(output);
	return nullptr;
}

/* One attempt; false when its thread could not start. */
bool schedule_attempt(kiv_output_t *output)
{
	if (output->reconnecting && os_event_try(output->reconnect_stop_event) != OS_EAGAIN) {
		output->reconnecting = false;
		return true;
	}

	if (!output->reconnecting) {
		output->reconnect_retry_cur_msec = (uint32_t)output->reconnect_retry_sec * 1000;
		output->reconnect_retries = 0;
	}

	if (output->reconnect_retries >= output->reconnect_retry_max) {
		output->stop_code = KIV_OUTPUT_DISCONNECTED;
		output->reconnecting = false;
		output->delay_active = false;
		kiv_output_end_data_capture(output);
		return true;
	}

	if (!output->reconnecting) {
		output->reconnecting = true;
		os_event_reset(output->reconnect_stop_event);
	}

	if (output->reconnect_retries > 0)
		output->reconnect_retry_cur_msec =
			output_reconnect_next_wait_ms(output->reconnect_retry_cur_msec, output->reconnect_retry_exp);
	output->reconnect_retries++;
	output->stop_code = KIV_OUTPUT_DISCONNECTED;

	pthread_mutex_lock(&output->reconnect_mutex);
	/* a previous attempt's thread detached itself or is being joined by a stop */
	output->reconnect_thread_joinable =
		pthread_create(&output->reconnect_thread, nullptr, reconnect_thread, output) == 0;
	const bool created = output->reconnect_thread_joinable;
	pthread_mutex_unlock(&output->reconnect_mutex);
	if (!created) {
		blog(LOG_WARNING, "Failed to create reconnect thread");
		return false;
	}

	blog(LOG_INFO, "Output '%s': Reconnecting in %.02f seconds..", output->context.name,
	     (double)(float)(output->reconnect_retry_cur_msec / 1000.0));
	emit_reconnect(output);
	return true;
}

} // namespace

bool output_reconnect_allowed(kiv_output_t *output, int code)
{
	if (output->reconnect_retry_max == 0)
		return false;
	if (output->reconnect_callback &&
	    !output->reconnect_callback(output->reconnect_callback_data, output, code))
		return false;
	return (output->reconnecting && code != KIV_OUTPUT_SUCCESS) || code == KIV_OUTPUT_DISCONNECTED;
}

void output_reconnect(kiv_output_t *output)
{
	/* A thread that cannot start counts as a failed attempt, so the tries run out and the
	 * output stops with -5 instead of staying "reconnecting" forever. */
	while (!schedule_attempt(output))
		;
}

void output_reconnect_join(kiv_output_t *output)
{
	pthread_mutex_lock(&output->reconnect_mutex);
	const bool joinable = output->reconnect_thread_joinable &&
			      !pthread_equal(output->reconnect_thread, pthread_self());
	const pthread_t thread = output->reconnect_thread;
	if (joinable)
		output->reconnect_thread_joinable = false;
	pthread_mutex_unlock(&output->reconnect_mutex);
	if (joinable)
		pthread_join(thread, nullptr);
}

extern "C" {

void kiv_output_set_reconnect_settings(kiv_output_t *output, int retry_count, int retry_sec)
{
	if (!kiv_ptr_valid(output, "kiv_output_set_reconnect_settings"))
		return;
	output->reconnect_retry_max = retry_count;
	output->reconnect_retry_sec = retry_sec;
}

void kiv_output_set_reconnect_callback(kiv_output_t *output,
				       bool (*callback)(void *param, kiv_output_t *output, int code), void *param)
{
	if (!kiv_ptr_valid(output, "kiv_output_set_reconnect_callback"))
		return;
	output->reconnect_callback = callback;
	output->reconnect_callback_data = callback ? param : nullptr;
}

} // extern "C"
