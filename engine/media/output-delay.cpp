// The delay queue of encoded outputs: packets, and the type's starts and stops, wait in one
// queue until they are older than the active delay, so what leaves the engine lags the live
// picture by that delay. Entries leave on the encoder threads that push packets.

#include "media/output-internal.h"

#include "foundation/base.h"
#include "foundation/calldata.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-time.h"
#include "foundation/signal.h"

namespace {

constexpr uint64_t ns_per_sec = 1000000000ull;

// The parameters live in a fixed stack buffer of 128 bytes, so a signal needs no heap allocation,
// and they are gone once this returns.
void emit(kiv_output_t *output, const char *signal)
{
	uint8_t stack[128];
	calldata_t params;
	calldata_init_fixed(&params, stack, sizeof(stack));
	calldata_set_ptr(&params, "output", output);
	signal_handler_signal(output->context.signals, signal, &params);
}

struct delay_entry make_entry(enum delay_entry_kind kind, uint64_t now)
{
	struct delay_entry entry = {};
	entry.kind = kind;
	entry.enqueue_ns = now;
	return entry;
}

// The entry is copied as a plain struct, so for a packet the queue takes over the reference the
// caller created. Start and stop calls push as well as the encoders, hence the lock.
void push_entry(kiv_output_t *output, const struct delay_entry &entry)
{
	mutex_guard lock(&output->delay_mutex);
	output->delay_queue.push_back(entry);
}

/* Takes the oldest entry out when it is due at now; false when nothing left the queue. */
bool pop_due_entry(kiv_output_t *output, uint64_t now, struct delay_entry *out)
{
	mutex_guard lock(&output->delay_mutex);
	if (output->delay_queue.empty())
		return false;
	const struct delay_entry &oldest = output->delay_queue.front();
	// An entry may carry a later time than now, because callers read the clock before they take
	// the mutex. Unsigned subtraction would then wrap to a huge age and let the entry out at once,
	// so the age is held at 0.
	const uint64_t elapsed = now > oldest.enqueue_ns ? now - oldest.enqueue_ns : 0;

	/* With preserve, the time spent reconnecting is added to the delay instead of letting
	 * entries leave while nothing can take them. */
	if ((output->delay_cur_flags & KIV_OUTPUT_DELAY_PRESERVE) && output->reconnecting) {
		// With a 20 second delay and an oldest entry 26 seconds old, the active delay becomes 26
		// seconds, and the later entries wait that long too.
		output->active_delay_ns = elapsed;
		return false;
	}
	// An entry whose age equals the delay still waits: at 5 seconds it leaves only once it is
	// older than 5000000000 ns.
	if (elapsed <= output->active_delay_ns)
		return false;
	*out = oldest;
	output->delay_queue.pop_front();
	return true;
}

// Runs after pop_due_entry has let go of delay_mutex, so the type's start, stop and packet
// callbacks do not hold up threads that push.
void process_entry(kiv_output_t *output, struct delay_entry *entry)
{
	switch (entry->kind) {
	case DELAY_START:
		kiv_output_start_now(output);
		break;
	case DELAY_STOP:
		// The time of the request is passed on, not the current time, so the stop refers to the
		// point in the stream where it was asked for.
		kiv_output_stop_now(output, false, entry->enqueue_ns);
		break;
	case DELAY_PACKET:
		// Packets that come due before output_delay_begin_capture has run are dropped here, but
		// still released below.
		if (output->delay_active && output->delay_capturing && output->delay_callback)
			output->delay_callback(output, &entry->packet,
					       entry->has_packet_time ? &entry->packet_time : nullptr);
		/* the queue's own copy; the callbacks behind the delay copy what they keep */
		kiv_encoder_packet_release(&entry->packet);
		break;
	}
}

} // namespace

bool kiv_output_delay_start(kiv_output_t *output)
{
	const struct delay_entry entry = make_entry(DELAY_START, os_gettime_ns());

	// While a delay is active the encoders already feed the queue, so a restart skips the checks
	// and the initialization.
	if (!output->delay_active) {
		if (!kiv_output_can_begin_data_capture(output, 0) || !kiv_output_initialize_encoders(output, 0))
			return false;
	}

	// The start must be queued before capture begins. Packets ahead of it would leave first and be
	// dropped, since delay_capturing is not set yet.
	push_entry(output, entry);
	output->delay_restart_refs++;

	if (output->delay_active) {
		emit(output, "starting");
		return true;
	}
	if (!kiv_output_begin_data_capture(output, 0)) {
		// Takes back the start entry just queued and resets the restart count.
		kiv_output_delay_free(output);
		return false;
	}
	return true;
}

// A queued stop leaves only when a later packet is pushed, so the encoders have to keep running
// until the delay has passed.
void kiv_output_delay_stop(kiv_output_t *output)
{
	push_entry(output, make_entry(DELAY_STOP, os_gettime_ns()));
	emit(output, "stopping");
}

kiv_encoder_packet_cb output_delay_setup(kiv_output_t *output, kiv_encoder_packet_cb behind)
{
	output->active_delay_ns = (uint64_t)output->delay_sec * ns_per_sec;
	// A copy, so that kiv_output_set_delay during a run does not change how the running queue
	// behaves.
	output->delay_cur_flags = output->delay_flags;
	output->delay_callback = behind;
	output->delay_active = true;
	blog(LOG_INFO, "Output '%s': %u second delay active, preserve on disconnect is %s", output->context.name,
	     output->delay_sec, (output->delay_flags & KIV_OUTPUT_DELAY_PRESERVE) ? "on" : "off");
	return kiv_output_delay_push_packet;
}

bool output_delay_begin_capture(kiv_output_t *output)
{
	// A second delayed start during capture must not reset the interleaver in the middle of the
	// stream.
	if (output->delay_capturing)
		return false;
	{
		mutex_guard lock(&output->interleaved_mutex);
		interleaver_reset(&output->interleaver);
		output->delay_capturing = true;
	}
	// Signals go out after the mutex is released. Clearing reconnecting also lets a queue held by
	// the preserve flag move again.
	if (output->reconnecting) {
		emit(output, "reconnect_success");
		output->reconnecting = false;
	} else {
		emit(output, "start");
	}
	return true;
}

// The queue is swapped out under the lock and its packets are released afterwards, so a pushing
// thread waits only for the swap.
void kiv_output_delay_free(kiv_output_t *output)
{
	std::deque<struct delay_entry> entries;
	{
		mutex_guard lock(&output->delay_mutex);
		entries.swap(output->delay_queue);
	}
	for (struct delay_entry &entry : entries) {
		if (entry.kind == DELAY_PACKET)
			kiv_encoder_packet_release(&entry.packet);
	}
	output->active_delay_ns = 0;
	output->delay_restart_refs = 0;
}

extern "C" {

// Queues the packet first, then drains whatever is due at the same now_ns, so one call can let out
// several entries or none. The timing is copied by value because the queue outlives the caller's
// pointer.
void kiv_output_delay_push_packet_at(kiv_output_t *output, struct encoder_packet *packet,
				     struct encoder_packet_time *time, uint64_t now_ns)
{
	struct delay_entry entry = make_entry(DELAY_PACKET, now_ns);
	kiv_encoder_packet_create_instance(&entry.packet, packet);
	if (time) {
		entry.has_packet_time = true;
		entry.packet_time = *time;
	}
	push_entry(output, entry);

	struct delay_entry due;
	while (pop_due_entry(output, now_ns, &due))
		process_entry(output, &due);
}

void kiv_output_delay_push_packet(void *param, struct encoder_packet *packet, struct encoder_packet_time *time)
{
	kiv_output_delay_push_packet_at((kiv_output_t *)param, packet, time, os_gettime_ns());
}

// Takes effect at the next output_delay_setup; a running delay keeps its active_delay_ns.
void kiv_output_set_delay(kiv_output_t *output, uint32_t delay_sec, uint32_t flags)
{
	if (!output_check_encoded(output, "kiv_output_set_delay"))
		return;
	output->delay_sec = delay_sec;
	output->delay_flags = flags;
}

uint32_t kiv_output_get_delay(const kiv_output_t *output)
{
	return kiv_ptr_valid(output, "kiv_output_get_delay") ? output->delay_sec : 0;
}

// Whole seconds, rounded down: 7.9 seconds reads as 7. The value can differ from the configured
// delay after a reconnect with preserve.
uint32_t kiv_output_get_active_delay(const kiv_output_t *output)
{
	return kiv_ptr_valid(output, "kiv_output_get_active_delay") ? (uint32_t)(output->active_delay_ns / ns_per_sec)
								     : 0;
}

} // extern "C"
