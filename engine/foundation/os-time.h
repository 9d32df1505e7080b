#pragma once
// The engine's one monotonic clock, in nanoseconds, and the sleeps that pace its threads.

#include <time.h>
#include "c-defs.h"

KIV_C_BEGIN

/* Monotonic time in nanoseconds from the performance counter. */
KIV_EXPORT uint64_t os_gettime_ns(void);

/* Sleeps about duration milliseconds; 0 only yields the rest of the time slice. */
KIV_EXPORT void os_sleep_ms(uint32_t duration);

/* Sleeps until os_gettime_ns() reaches time_target, spinning for the last millisecond;
 * false (without waiting) when the target had already passed. */
KIV_EXPORT bool os_sleepto_ns(uint64_t time_target);

/* Sleeps in whole milliseconds until time_target, never spinning; false when it had
 * already passed. */
KIV_EXPORT bool os_sleepto_ns_fast(uint64_t time_target);

/* Converts a monotonic time to wall-clock UTC time in *storage; returns storage, or null
 * when storage is null or no wall clock is available. tv_nsec is always below 1e9. */
KIV_EXPORT struct timespec *os_nstime_to_timespec(uint64_t timestamp, struct timespec *storage);

KIV_C_END
