// Frames are released half an interval early so that each release falls in the middle of
// the frame clock rather than at its edge.

#include "async-delay.h"

#include <string.h>

#include "objects/kiv-source-frame.h"

namespace {

// Implements the delay as two parallel deques, frames and arrival times, that are pushed and
// popped together. Frame timestamps serve only to spot discontinuities and estimate the frame
// interval; the wait itself is measured from arrival times on the caller's clock.
constexpr uint64_t max_timestamp_gap_ns = 1000000000ULL;
constexpr int64_t ns_per_ms = 1000000;

bool pop_front(async_delay_queue *q, kiv_source_frame **frame, uint64_t *arrival)
{
	if (!q->frames.size)
		return false;
	deque_pop_front(&q->frames, frame, sizeof(*frame));
	deque_pop_front(&q->arrivals, arrival, sizeof(*arrival));
	return true;
}

} // namespace

void async_delay_init(async_delay_queue *q, async_delay_release_t release, void *param)
{
	memset(q, 0, sizeof(*q));
	q->release = release;
	q->release_param = param;
}

void async_delay_free(async_delay_queue *q)
{
	deque_free(&q->frames);
	deque_free(&q->arrivals);
}

int64_t async_delay_ns_from_ms(int64_t delay_ms)
{
	if (delay_ms <= 0)
		return 0;
	// Above 9223372036854 ms the product would no longer fit in 64 bits.
	if (delay_ms > INT64_MAX / ns_per_ms)
		return INT64_MAX;
	return delay_ms * ns_per_ms;
}

void async_delay_release_all_to(async_delay_queue *q, async_delay_release_t release, void *param)
{
	kiv_source_frame *frame;
	uint64_t arrival;
	while (pop_front(q, &frame, &arrival))
		release(param, frame);
}

void async_delay_release_all(async_delay_queue *q)
{
	async_delay_release_all_to(q, q->release, q->release_param);
}

void async_delay_set_delay_ms(async_delay_queue *q, int64_t delay_ms)
{
	const int64_t delay_ns = async_delay_ns_from_ms(delay_ms);
	if (delay_ns < q->delay_ns)
		async_delay_release_all(q);
	// Set even when the delay is unchanged or longer, so the next push flushes whatever is still
	// queued.
	q->reset_pending = true;
	q->interval_ns = 0;
	q->delay_ns = delay_ns;
}

int64_t async_delay_threshold(const async_delay_queue *q)
{
	const int64_t half = (int64_t)(q->interval_ns / 2);
	// With a 3000 ms delay and a 40 ms interval, frames ripen after 2980 ms.
	return q->delay_ns > half ? q->delay_ns - half : 0;
}

size_t async_delay_count(const async_delay_queue *q)
{
	return q->frames.size / sizeof(kiv_source_frame *);
}

kiv_source_frame *async_delay_push(async_delay_queue *q, kiv_source_frame *frame, uint64_t now)
{
	const uint64_t ts = frame->timestamp;
	// The backwards test comes first, so the unsigned subtraction cannot wrap.
	const bool reset = q->reset_pending || ts < q->last_ts || ts - q->last_ts > max_timestamp_gap_ns;

	if (reset) {
		async_delay_release_all(q);
		q->reset_pending = false;
		q->interval_ns = 0;
	} else if (q->last_ts && ts > q->last_ts && ts - q->last_ts < max_timestamp_gap_ns) {
		const uint64_t d = ts - q->last_ts;
		// Running average with weight 1/8 for the new gap: an estimate of 16 ms and a gap of 24 ms
		// give 17 ms. The first gap is taken whole, and a repeated timestamp changes nothing.
		q->interval_ns = q->interval_ns ? (7 * q->interval_ns + d) >> 3 : d;
	}
	q->last_ts = ts;

	// Queued before the ripeness loop, so at a threshold of 0 this same frame comes straight back.
	deque_push_back(&q->frames, &frame, sizeof(frame));
	deque_push_back(&q->arrivals, &now, sizeof(now));

	// Signed: an arrival stamped after now (a clock that stepped back) has not waited at all.
	const int64_t threshold = async_delay_threshold(q);
	kiv_source_frame *candidate = nullptr;
	while (q->frames.size) {
		uint64_t arrival;
		deque_peek_front(&q->arrivals, &arrival, sizeof(arrival));
		if ((int64_t)(now - arrival) < threshold)
			break;

		kiv_source_frame *ripe;
		pop_front(q, &ripe, &arrival);
		// Only the newest ripe frame is returned: if three are ripe, the first two are released
		// here.
		if (candidate)
			q->release(q->release_param, candidate);
		candidate = ripe;
	}
	return candidate;
}
