#pragma once
// Named-scope profiler. Threads bracket work with profile_start/profile_end; scopes
// nest into a call tree per thread, and every finished outermost scope (a root) is
// merged into a process-wide aggregate of duration histograms while the profiler is
// enabled. Scope names are compared by address, so a name must outlive the profiler;
// formatted names are kept alive by a profiler_name_store.

#include "c-defs.h"
#include "darray.h"

KIV_C_BEGIN

typedef struct profiler_name_store profiler_name_store_t;
typedef struct profiler_snapshot profiler_snapshot_t;
typedef struct profiler_snapshot_entry profiler_snapshot_entry_t;

/* One bucket of a snapshot histogram: a duration in microseconds and how often it occurred. */
typedef struct profiler_time_entry {
	uint64_t time_delta;
	uint64_t count;
} profiler_time_entry_t;

/* Array of time entries; in a snapshot sorted by time, largest first. */
typedef DARRAY(profiler_time_entry_t) profiler_time_entries_t;

typedef bool (*profiler_entry_enum_func)(void *data, profiler_snapshot_entry_t *entry);
typedef bool (*profiler_entry_filter_func)(void *data, profiler_snapshot_entry_t *entry, bool *remove);

/* ---- thread side ---- */

/* Opens a scope on the calling thread (nothing when the thread's profiling is off). */
KIV_EXPORT void profile_start(const char *name);
/* Closes the innermost scope of that name; a finished root is merged into the aggregate. */
KIV_EXPORT void profile_end(const char *name);
/* Turns the calling thread's profiling back on when the profiler is enabled. */
KIV_EXPORT void profile_reenable_thread(void);
/* Registers a root with its expected time between calls (ns); switches the thread off while disabled. */
KIV_EXPORT void profile_register_root(const char *name, uint64_t expected_time_between_calls);

/* ---- control ---- */

KIV_EXPORT void profiler_start(void);
KIV_EXPORT void profiler_stop(void);
/* Disables the profiler and frees every root; the profiler is not used afterwards. */
KIV_EXPORT void profiler_free(void);

/* ---- name store ---- */

/* New empty store, or null when its mutex cannot be made. */
KIV_EXPORT profiler_name_store_t *profiler_name_store_create(void);
/* Frees the store and every name it handed out; null is ignored. */
KIV_EXPORT void profiler_name_store_free(profiler_name_store_t *store);
/* printf-formatted name owned by the store, valid until the store is freed; null on bad parameters. */
KIV_EXPORT const char *profile_store_name(profiler_name_store_t *store, const char *format, ...) KIV_PRINTF(2, 3);

/* ---- snapshots ---- */

/* Private copy of the aggregate; free it with profile_snapshot_free. */
KIV_EXPORT profiler_snapshot_t *profile_snapshot_create(void);
/* Frees a snapshot and all its entries; null is ignored. */
KIV_EXPORT void profile_snapshot_free(profiler_snapshot_t *snapshot);

/* Number of roots; 0 for null. */
KIV_EXPORT size_t profiler_snapshot_num_roots(profiler_snapshot_t *snapshot);
/* Calls callback for each root in order until it returns false. */
KIV_EXPORT void profiler_snapshot_enumerate_roots(profiler_snapshot_t *snapshot, profiler_entry_enum_func callback,
						  void *data);
/* Calls callback for each root in order; roots it flags for removal are freed and dropped. */
KIV_EXPORT void profiler_snapshot_filter_roots(profiler_snapshot_t *snapshot, profiler_entry_filter_func callback,
					       void *data);
/* Number of children of an entry; 0 for null. */
KIV_EXPORT size_t profiler_snapshot_num_children(profiler_snapshot_entry_t *entry);
/* Calls callback for each child in order until it returns false. */
KIV_EXPORT void profiler_snapshot_enumerate_children(profiler_snapshot_entry_t *entry,
						     profiler_entry_enum_func callback, void *data);

/* Entry accessors; each gives 0 or null for a null entry. Times are in microseconds. */
KIV_EXPORT const char *profiler_snapshot_entry_name(profiler_snapshot_entry_t *entry);
KIV_EXPORT profiler_time_entries_t *profiler_snapshot_entry_times(profiler_snapshot_entry_t *entry);
KIV_EXPORT uint64_t profiler_snapshot_entry_min_time(profiler_snapshot_entry_t *entry);
KIV_EXPORT uint64_t profiler_snapshot_entry_max_time(profiler_snapshot_entry_t *entry);
KIV_EXPORT uint64_t profiler_snapshot_entry_overall_count(profiler_snapshot_entry_t *entry);
KIV_EXPORT profiler_time_entries_t *profiler_snapshot_entry_times_between_calls(profiler_snapshot_entry_t *entry);
KIV_EXPORT uint64_t profiler_snapshot_entry_expected_time_between_calls(profiler_snapshot_entry_t *entry);
KIV_EXPORT uint64_t profiler_snapshot_entry_min_time_between_calls(profiler_snapshot_entry_t *entry);
KIV_EXPORT uint64_t profiler_snapshot_entry_max_time_between_calls(profiler_snapshot_entry_t *entry);
KIV_EXPORT uint64_t profiler_snapshot_entry_overall_between_calls_count(profiler_snapshot_entry_t *entry);

/* ---- output ---- */

/* Logs the snapshot as an indented tree at info level; null takes (and frees) a snapshot now. */
KIV_EXPORT void profiler_print(profiler_snapshot_t *snapshot);
/* Logs the interval statistics of registered roots at info level; null takes a snapshot now. */
KIV_EXPORT void profiler_print_time_between_calls(profiler_snapshot_t *snapshot);
/* Writes the snapshot as CSV text to a UTF-8 path; false when the file cannot be made. */
KIV_EXPORT bool profiler_snapshot_dump_csv(const profiler_snapshot_t *snapshot, const char *path);
/* The same CSV text, gzip-compressed; false when the file cannot be made. */
KIV_EXPORT bool profiler_snapshot_dump_csv_gz(const profiler_snapshot_t *snapshot, const char *path);

KIV_C_END
