/*
 * Runs queued tasks on one worker thread, which takes a record from a mutex-guarded deque for each
 * semaphore post. Waiting and stopping use the same path: os_task_queue_wait and
 * os_task_queue_destroy queue internal records, which the worker moves behind the other records
 * before it runs them. A wait record then signals an event, and a stop record sets a flag that
 * ends the worker's loop. A thread-local queue id lets both calls refuse to run on the worker.
 */
#include "task.h"

#include <pthread.h>

#include "atomic.h"
#include "base.h"
#include "bmem.h"
#include "deque.h"
#include "threading.h"

struct os_task_queue {
	pthread_t thread;
	os_sem *sem;
	long id;
	bool waiting;
	bool tasks_processed;
	os_event *wait_event;
	pthread_mutex_t mutex;
	struct deque tasks;
};

namespace {

struct task_record {
	os_task_t task;
	void *param;
};
static_assert(sizeof(task_record) == 16, "queued task records are two pointers");

volatile long queue_count = 0;

// Which queue's worker the current thread is (0: none), and whether that worker must stop.
thread_local long current_queue_id = 0;
thread_local bool exit_requested = false;

void wait_for_thread(void *param)
{
	os_task_queue_t *tq = (os_task_queue_t *)param;
	os_event_signal(tq->wait_event);
}

void stop_thread(void *)
{
	exit_requested = true;
}

void push_task(os_task_queue_t *tq, os_task_t task, void *param)
{
	const task_record record = {task, param};
	pthread_mutex_lock(&tq->mutex);
	deque_push_back(&tq->tasks, &record, sizeof(record));
	pthread_mutex_unlock(&tq->mutex);
	os_sem_post(tq->sem);
}

// Puts a wait or exit record back at the end while others are queued behind it, so it
// runs only once the queue has drained. Each record keeps its one semaphore post.
void defer_while_others_queued(os_task_queue_t *tq, task_record *record, os_task_t internal_task)
{
	// With the wait record taken out and A, B still queued, the wait goes to the back and A is
	// handed out in its place, leaving B and the wait.
	if (tq->tasks.size && record->task == internal_task) {
		deque_push_back(&tq->tasks, record, sizeof(*record));
		deque_pop_front(&tq->tasks, record, sizeof(*record));
	}
}

void *tiny_tubular_task_thread(void *param)
{
	os_task_queue_t *tq = (os_task_queue_t *)param;
	current_queue_id = tq->id;
	os_set_thread_name("tiny_tubular_task_thread");

	while (!exit_requested) {
		if (os_sem_wait(tq->sem) != 0)
			break;

		task_record record;
		pthread_mutex_lock(&tq->mutex);
		deque_pop_front(&tq->tasks, &record, sizeof(record));
		defer_while_others_queued(tq, &record, wait_for_thread);
		defer_while_others_queued(tq, &record, stop_thread);
		// During a wait, a record other than the wait itself counts as work done, which becomes
		// the waiter's result.
		if (tq->waiting) {
			if (record.task == wait_for_thread)
				tq->waiting = false;
			else
				tq->tasks_processed = true;
		}
		pthread_mutex_unlock(&tq->mutex);

		// Runs without the mutex, so that a task may queue further tasks.
		record.task(record.param);
	}

	return nullptr;
}

} // namespace

os_task_queue_t *os_task_queue_create(void)
{
	os_task_queue_t *tq = (os_task_queue_t *)bzalloc(sizeof(*tq));
	// Ids start at 1, which keeps 0 free for threads that are no worker. The id must be set before
	// the thread starts, because the worker copies it.
	tq->id = os_atomic_inc_long(&queue_count);

	if (pthread_mutex_init(&tq->mutex, nullptr) != 0)
		goto fail_mutex;
	if (os_sem_init(&tq->sem, 0) != 0)
		goto fail_sem;
	if (os_event_init(&tq->wait_event, OS_EVENT_TYPE_AUTO) != 0)
		goto fail_event;
	if (pthread_create(&tq->thread, nullptr, tiny_tubular_task_thread, tq) != 0)
		goto fail_thread;

	return tq;

// The labels undo the steps in reverse, each falling through to the next: a failed os_event_init
// destroys the semaphore, then the mutex, then frees tq.
fail_thread:
	os_event_destroy(tq->wait_event);
fail_event:
	os_sem_destroy(tq->sem);
fail_sem:
	pthread_mutex_destroy(&tq->mutex);
fail_mutex:
	bfree(tq);
	return nullptr;
}

bool os_task_queue_queue_task(os_task_queue_t *tq, os_task_t task, void *param)
{
	if (!tq)
		return false;
	push_task(tq, task, param);
	return true;
}

bool os_task_queue_inside(os_task_queue_t *tq)
{
	return tq && current_queue_id == tq->id;
}

bool os_task_queue_wait(os_task_queue_t *tq)
{
	if (!tq)
		return false;
	// Only the worker could signal the wait, so waiting on it would never return.
	if (os_task_queue_inside(tq)) {
		blog(LOG_ERROR, "os_task_queue_wait: called on the queue's own thread");
		return false;
	}

	const task_record record = {wait_for_thread, tq};
	pthread_mutex_lock(&tq->mutex);
	// The flags are set under the same lock as the push, so the worker cannot take the wait record
	// before it sees them.
	tq->waiting = true;
	tq->tasks_processed = false;
	deque_push_back(&tq->tasks, &record, sizeof(record));
	pthread_mutex_unlock(&tq->mutex);

	os_sem_post(tq->sem);
	os_event_wait(tq->wait_event);

	pthread_mutex_lock(&tq->mutex);
	const bool tasks_processed = tq->tasks_processed;
	pthread_mutex_unlock(&tq->mutex);
	return tasks_processed;
}

void os_task_queue_destroy(os_task_queue_t *tq)
{
	if (!tq)
		return;
	// The worker cannot join itself, and freeing the queue under it would crash it.
	if (os_task_queue_inside(tq)) {
		blog(LOG_ERROR, "os_task_queue_destroy: called on the queue's own thread");
		return;
	}

	push_task(tq, stop_thread, nullptr);
	// The worker uses the semaphore, the mutex and the deque until it exits, so they are destroyed
	// only after the join.
	pthread_join(tq->thread, nullptr);

	os_event_destroy(tq->wait_event);
	os_sem_destroy(tq->sem);
	pthread_mutex_destroy(&tq->mutex);
	deque_free(&tq->tasks);
	bfree(tq);
}
