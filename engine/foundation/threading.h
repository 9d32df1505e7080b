#pragma once
// Events and semaphores the engine's threads wait on, thread names for debuggers and the
// keep-awake request. Threads and mutexes themselves come from POSIX threads.

#include "c-defs.h"

KIV_C_BEGIN

/* Results of the event functions besides 0 (success). */
#define OS_EINVAL 22     /* null handle or failed call */
#define OS_ETIMEDOUT 138 /* os_event_timedwait ran out of time */
#define OS_EAGAIN 11     /* os_event_try: not signalled */

/* Handle of a Windows event object. */
typedef struct os_event_data os_event;
typedef os_event os_event_t;

enum os_event_type {
	OS_EVENT_TYPE_AUTO = 0,   /* a successful wait clears the event */
	OS_EVENT_TYPE_MANUAL = 1, /* stays signalled until os_event_reset */
};

/* Creates an unsignalled, unnamed event in *event; 0, or -1 when it cannot be created. */
KIV_EXPORT int os_event_init(os_event **event, enum os_event_type type);
/* Closes the event; null is ignored. No thread may still wait on it. */
KIV_EXPORT void os_event_destroy(os_event *event);
/* Signals the event; 0 or OS_EINVAL. */
KIV_EXPORT int os_event_signal(os_event *event);
/* Clears the event; null is ignored. */
KIV_EXPORT void os_event_reset(os_event *event);
/* Waits without limit; 0 or OS_EINVAL. */
KIV_EXPORT int os_event_wait(os_event *event);
/* Waits up to milliseconds; 0 when signalled, OS_ETIMEDOUT, or OS_EINVAL. */
KIV_EXPORT int os_event_timedwait(os_event *event, unsigned long milliseconds);
/* Tests without waiting (clears an auto-reset event it finds set); 0, OS_EAGAIN or OS_EINVAL. */
KIV_EXPORT int os_event_try(os_event *event);

/* Handle of a Windows semaphore object (maximum count 0x7FFFFFFF). */
typedef struct os_sem_data os_sem;
typedef os_sem os_sem_t;

/* Creates a semaphore with the given count in *sem; 0 or -1. */
KIV_EXPORT int os_sem_init(os_sem **sem, int value);
/* Closes the semaphore; null is ignored. */
KIV_EXPORT void os_sem_destroy(os_sem *sem);
/* Adds one to the count; 0, or -1 for a null handle or failure. */
KIV_EXPORT int os_sem_post(os_sem *sem);
/* Waits without limit for a count and takes it; 0, or -1 for a null handle or failure. */
KIV_EXPORT int os_sem_wait(os_sem *sem);

/* Names the calling thread (UTF-8) for debuggers and tools; never fails visibly. */
KIV_EXPORT void os_set_thread_name(const char *name);

/* Keep-awake request handle, owned by the caller; starts inactive. */
typedef struct os_inhibit_info os_inhibit_t;

/* New inactive handle; release with os_inhibit_sleep_destroy. */
KIV_EXPORT os_inhibit_t *os_inhibit_sleep_create(void);
/* Keeps the system and display awake (active) or lets them sleep again, for the calling
 * thread; false when info is null or already in that state. */
KIV_EXPORT bool os_inhibit_sleep_set_active(os_inhibit_t *info, bool active);
/* Deactivates and frees the handle; null is ignored. */
KIV_EXPORT void os_inhibit_sleep_destroy(os_inhibit_t *info);

/* Not supported on this platform: always false. */
KIV_EXPORT bool os_request_high_performance(void);
/* Counterpart of os_request_high_performance; does nothing. */
KIV_EXPORT void os_end_high_performance(void);

KIV_C_END
