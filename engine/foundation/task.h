#pragma once
// A queue of tasks run one after another, in the order queued, on a worker thread of its
// own. Any thread may queue; only the worker runs tasks.

#include "c-defs.h"

KIV_C_BEGIN

typedef void (*os_task_t)(void *param);

typedef struct os_task_queue os_task_queue_t;

/* Starts a queue and its worker; null when any part cannot be created. */
KIV_EXPORT os_task_queue_t *os_task_queue_create(void);
/* Appends task(param); false for a null queue. */
KIV_EXPORT bool os_task_queue_queue_task(os_task_queue_t *tq, os_task_t task, void *param);
/* True when the calling thread is the queue's worker. */
KIV_EXPORT bool os_task_queue_inside(os_task_queue_t *tq);
/* Blocks until every task queued so far has run; true when any task ran during the wait.
 * False for a null queue, and at once (without waiting) on the queue's own worker. */
KIV_EXPORT bool os_task_queue_wait(os_task_queue_t *tq);
/* Runs every task queued so far, stops the worker and frees the queue; null is ignored.
 * Refused (logged) on the queue's own worker. */
KIV_EXPORT void os_task_queue_destroy(os_task_queue_t *tq);

KIV_C_END
