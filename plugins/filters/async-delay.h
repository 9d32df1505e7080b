#pragma once
// The async delay filter's queue: asynchronous frames held until they have been in the
// filter for a fixed time on a clock the caller reads (the plug-in passes os_gettime_ns,
// tests a clock they drive). Frames belong to the parent's frame cache: each one leaves
// either as the result of async_delay_push or through the release callback.

#include <stdint.h>

#include "foundation/deque.h"

struct kiv_source_frame;

/* Hands a frame back to the parent source's frame cache. */
typedef void (*async_delay_release_t)(void *param, struct kiv_source_frame *frame);

struct async_delay_queue {
	struct deque frames;   /* struct kiv_source_frame *, oldest first */
	struct deque arrivals; /* uint64_t arrival time of each queued frame */
	uint64_t last_ts;
	uint64_t interval_ns;
	int64_t delay_ns;
	bool reset_pending;
	async_delay_release_t release;
	void *release_param;
};

/* A zeroed queue that releases frames through release(param, frame). */
void async_delay_init(struct async_delay_queue *q, async_delay_release_t release, void *param);
/* Frees the queues' storage; releases no frame (async_delay_release_all does). */
void async_delay_free(struct async_delay_queue *q);

/* The delay in ns for a delay_ms setting: negative acts as 0, overflow saturates. */
int64_t async_delay_ns_from_ms(int64_t delay_ms);
/* Applies a new delay: a shorter one releases every queued frame at once; any change makes
 * the next frame flush the queue and forgets the interval estimate. */
void async_delay_set_delay_ms(struct async_delay_queue *q, int64_t delay_ms);
/* Queues frame (arrived at now) and returns the newest frame that has waited long enough,
 * releasing older ripe ones, or null. */
struct kiv_source_frame *async_delay_push(struct async_delay_queue *q, struct kiv_source_frame *frame, uint64_t now);
/* Releases every queued frame, oldest first. */
void async_delay_release_all(struct async_delay_queue *q);
/* The same through another callback (a filter being detached hands frames to the parent
 * it is detached from). */
void async_delay_release_all_to(struct async_delay_queue *q, async_delay_release_t release, void *param);
/* Frames currently held. */
size_t async_delay_count(const struct async_delay_queue *q);
/* The current release threshold: the delay less half a frame interval, at least 0. */
int64_t async_delay_threshold(const struct async_delay_queue *q);
