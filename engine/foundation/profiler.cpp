/*
 * Collects timed call trees per thread and folds them into shared histograms that can be copied,
 * logged or written as CSV. Nested scopes gather in thread-local storage without any lock; when
 * the outermost one ends, its whole tree passes to merge_root_call, which adds it to the aggregate
 * node of the same name. Readers work on a snapshot, which copies the aggregate under the locks
 * and is then sorted, printed or dumped without them. Locks are taken in one order, root_mutex
 * first and a root's own mutex second. Names are borrowed pointers throughout and must outlive the
 * aggregate and its snapshots.
 */
#include "profiler.h"

#include <inttypes.h>
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <zlib.h>

#include "base.h"
#include "bmem.h"
#include "darray.h"
#include "dstr.h"
#include "profiler-internal.h"
#include "os-file.h"
#include "os-text.h"
#include "os-time.h"

/* ------------------------------------------------------------------------- */
/* data model                                                                */

struct profile_scope {
	const char *name;
	uint64_t start_time;
	uint64_t end_time;
	// Children are held by value, so adding a sibling can move the finished ones. Parent pointers
	// are therefore followed only along the chain of open scopes, where no array grows except that
	// of the innermost scope.
	DARRAY(struct profile_scope) children;
	struct profile_scope *parent;
};

// Sums up all calls that share one path of names from the root. Times are in microseconds, and an
// expected_time_between_calls of zero means that no intervals are recorded.
struct profile_tree_node {
	const char *name;
	profile_time_histogram times;
	uint64_t expected_time_between_calls;
	profile_time_histogram times_between_calls;
	DARRAY(struct profile_tree_node) children;
};

struct profile_root {
	pthread_mutex_t *mutex;
	const char *name;
	profile_tree_node *node;
	// Latest merged call tree, owned by the root. It is kept so that the next call can measure the
	// interval from its start time.
	profile_scope *prev_call;
};

struct profiler_name_store {
	pthread_mutex_t mutex;
	// Growth of the array moves only these pointers, so the strings keep the addresses that serve
	// as scope names.
	DARRAY(char *) names;
};

// Copy of one tree node. The histograms and children belong to the entry, while name is the
// borrowed pointer of the node. A histogram without samples leaves its minimum at UINT64_MAX and
// its maximum and count at 0.
struct profiler_snapshot_entry {
	const char *name;
	profiler_time_entries_t times;
	uint64_t min_time;
	uint64_t max_time;
	uint64_t overall_count;
	profiler_time_entries_t times_between_calls;
	uint64_t expected_time_between_calls;
	uint64_t min_time_between_calls;
	uint64_t max_time_between_calls;
	uint64_t overall_between_calls_count;
	DARRAY(struct profiler_snapshot_entry) children;
};

struct profiler_snapshot {
	DARRAY(struct profiler_snapshot_entry) roots;
};

namespace {

// Guards `enabled` and `root_array`; taken before any root's own mutex.
pthread_mutex_t root_mutex = PTHREAD_MUTEX_INITIALIZER;
bool enabled = false;
DARRAY(struct profile_root) root_array;

// Starts out true without asking whether the profiler runs. A thread learns that it is disabled
// when its first root ends or when it registers a root, and records nothing from then on.
thread_local bool thread_enabled = true;
// Innermost open scope of this thread, or null between roots.
thread_local profile_scope *thread_context = nullptr;

/* ------------------------------------------------------------------------- */
/* per-thread call trees and the aggregate                                   */

void scope_free_children(profile_scope *scope)
{
	for (size_t i = 0; i < scope->children.num; i++)
		scope_free_children(&scope->children.array[i]);
	// Frees the array that holds the children, not the scope itself, which is part of its parent's
	// array or a separate root allocation.
	da_free(scope->children);
}

// Only for outermost scopes, as they alone have an allocation of their own. Null is accepted
// because the first call of a root has no predecessor to free.
void scope_free_call(profile_scope *call)
{
	if (!call)
		return;
	scope_free_children(call);
	bfree(call);
}

void node_init(profile_tree_node *node, const char *name)
{
	// The root node comes from bmalloc with undefined contents, so everything is cleared before
	// the histograms are set up.
	memset(node, 0, sizeof(*node));
	node->name = name;
	profile_histogram_init(&node->times);
	profile_histogram_init(&node->times_between_calls);
}

// Releases what the node owns, deepest nodes first. The node record stays, since it is an element
// of its parent's array or is freed by profiler_free.
void node_free_contents(profile_tree_node *node)
{
	for (size_t i = 0; i < node->children.num; i++)
		node_free_contents(&node->children.array[i]);
	da_free(node->children);
	profile_histogram_free(&node->times);
	profile_histogram_free(&node->times_between_calls);
}

// Finds or creates the child for a name by comparing addresses, so equal text at two addresses
// gives two nodes. The result holds only until another child is added to the same node.
profile_tree_node *node_get_child(profile_tree_node *node, const char *name)
{
	for (size_t i = 0; i < node->children.num; i++) {
		if (node->children.array[i].name == name)
			return &node->children.array[i];
	}

	profile_tree_node *child = (profile_tree_node *)da_push_back_new(node->children);
	node_init(child, name);
	return child;
}

// Folds one finished call into the node, children first. Calls with the same name under one parent
// share a node: children A, A, B give two child nodes, with two samples in A and one in B. Caller
// holds the root's mutex.
void node_merge_call(profile_tree_node *node, const profile_scope *call, const profile_scope *prev_call)
{
	for (size_t i = 0; i < call->children.num; i++) {
		const profile_scope *child_call = &call->children.array[i];
		// Nested calls pass no predecessor, so intervals are measured for roots only.
		node_merge_call(node_get_child(node, child_call->name), child_call, nullptr);
	}

	// The first call has nothing to measure against, so three calls give two intervals. Starts at
	// 5,000,000 ns and 21,000,000 ns are 16,000,000 ns apart and add one sample of 16,000 us.
	if (node->expected_time_between_calls && prev_call) {
		profile_histogram_migrate_step(&node->times_between_calls);
		profile_histogram_add(&node->times_between_calls, profile_ns_to_us(call->start_time - prev_call->start_time), 1);
	}

	profile_histogram_migrate_step(&node->times);
	profile_histogram_add(&node->times, profile_ns_to_us(call->end_time - call->start_time), 1);
}

// Caller holds root_mutex.
profile_root *root_get(const char *name)
{
	// Looks the root up by name address and creates it on first use. The returned record may move
	// when a root is added, so the pointer must not be kept after root_mutex is released.
	for (size_t i = 0; i < root_array.num; i++) {
		if (root_array.array[i].name == name)
			return &root_array.array[i];
	}

	profile_root *root = (profile_root *)da_push_back_new(root_array);
	root->name = name;
	root->mutex = (pthread_mutex_t *)bmalloc(sizeof(pthread_mutex_t));
	if (pthread_mutex_init(root->mutex, nullptr) != 0)
		bcrash("profiler: could not create a root mutex");
	root->node = (profile_tree_node *)bmalloc(sizeof(profile_tree_node));
	node_init(root->node, name);
	root->prev_call = nullptr;
	return root;
}

// Takes ownership of a finished outermost scope. It is freed here when the profiler is disabled,
// otherwise it stays as prev_call until the next call of the same root has been merged.
void merge_root_call(profile_scope *call)
{
	pthread_mutex_lock(&root_mutex);
	if (!enabled) {
		pthread_mutex_unlock(&root_mutex);
		// Stops this thread from recording further trees that would only be thrown away;
		// profile_reenable_thread undoes it.
		thread_enabled = false;
		scope_free_call(call);
		return;
	}

	profile_root *root = root_get(call->name);
	profile_scope *prev_call = root->prev_call;
	root->prev_call = call;

	// The root record may move when another thread adds a root, so only the
	// separately allocated mutex and node are used once root_mutex is released.
	pthread_mutex_t *mutex = root->mutex;
	profile_tree_node *node = root->node;

	// The root's mutex is taken before root_mutex is released, so merges of one root run in the
	// order in which they replaced prev_call. If call B follows call A, B will free A, and it must
	// wait here until A has been merged.
	pthread_mutex_lock(mutex);
	pthread_mutex_unlock(&root_mutex);

	node_merge_call(node, call, prev_call);
	pthread_mutex_unlock(mutex);

	// The root no longer points to this tree and its start time has been used, so it can be freed
	// without holding a lock.
	scope_free_call(prev_call);
}

/* ------------------------------------------------------------------------- */
/* snapshots                                                                 */

void histogram_copy(profile_time_histogram *map, profiler_time_entries_t *entries, uint64_t *min_time,
		    uint64_t *max_time, uint64_t *count)
{
	// Works on the live histogram and may rearrange it, so the caller holds the root's mutex even
	// though this is only a copy. It comes first because the loop below reads nothing but
	// map->slots.
	profile_histogram_migrate_all(map);

	*min_time = UINT64_MAX;
	*max_time = 0;
	*count = 0;

	// Reserves exactly one entry per occupied slot. With no samples the array stays null, the
	// minimum UINT64_MAX and the other results 0.
	if (map->occupied) {
		entries->array = (profiler_time_entry_t *)bmalloc(map->occupied * sizeof(profiler_time_entry_t));
		entries->capacity = map->occupied;
	}

	for (size_t i = 0; i < map->size; i++) {
		const profile_histogram_slot *slot = &map->slots[i];
		// A probe count of zero marks an unused slot. For used slots holding 3 us twice and 10 us
		// once, the results are minimum 3, maximum 10 and count 3, the number of samples rather
		// than of slots.
		if (!slot->probes)
			continue;

		profiler_time_entry_t *entry = &entries->array[entries->num++];
		entry->time_delta = slot->time_delta;
		entry->count = slot->count;

		if (slot->time_delta < *min_time)
			*min_time = slot->time_delta;
		if (slot->time_delta > *max_time)
			*max_time = slot->time_delta;
		*count += slot->count;
	}
}

// Copies a node and its subtree. The caller holds the root's mutex, because the node is read and
// its histograms are migrated in place.
void entry_copy_node(profiler_snapshot_entry_t *entry, profile_tree_node *node)
{
	// histogram_copy appends from entries->num and sets the array only when there are samples, so
	// both must begin at zero.
	memset(entry, 0, sizeof(*entry));
	entry->name = node->name;

	histogram_copy(&node->times, &entry->times, &entry->min_time, &entry->max_time, &entry->overall_count);

	entry->expected_time_between_calls = node->expected_time_between_calls;
	if (entry->expected_time_between_calls) {
		histogram_copy(&node->times_between_calls, &entry->times_between_calls,
			       &entry->min_time_between_calls, &entry->max_time_between_calls,
			       &entry->overall_between_calls_count);
	} else {
		// Gives an unregistered node the same minimum as an empty histogram; the maximum and count
		// stay 0 from the memset.
		entry->min_time_between_calls = UINT64_MAX;
	}

	for (size_t i = 0; i < node->children.num; i++) {
		profiler_snapshot_entry_t *child = (profiler_snapshot_entry_t *)da_push_back_new(entry->children);
		// The recursion grows only the child's own array, so the child pointer stays valid until
		// the next push.
		entry_copy_node(child, &node->children.array[i]);
	}
}

// Puts longer times first: for 3 and 10 it returns 1, which moves 10 ahead. Comparing instead of
// subtracting avoids squeezing a 64-bit difference into an int.
int compare_time_entries_descending(const void *a, const void *b)
{
	const uint64_t ta = ((const profiler_time_entry_t *)a)->time_delta;
	const uint64_t tb = ((const profiler_time_entry_t *)b)->time_delta;
	return ta < tb ? 1 : (ta > tb ? -1 : 0);
}

void sort_time_entries(profiler_time_entries_t *entries)
{
	// Also keeps the null array of an empty histogram away from qsort.
	if (entries->num > 1)
		qsort(entries->array, entries->num, sizeof(profiler_time_entry_t), compare_time_entries_descending);
}

void entry_sort(profiler_snapshot_entry_t *entry)
{
	sort_time_entries(&entry->times);
	if (entry->expected_time_between_calls)
		sort_time_entries(&entry->times_between_calls);

	for (size_t i = 0; i < entry->children.num; i++)
		entry_sort(&entry->children.array[i]);
}

// Frees the subtree and histograms but not the record, which is part of its parent's array, nor
// the name, which is borrowed.
void entry_free_contents(profiler_snapshot_entry_t *entry)
{
	for (size_t i = 0; i < entry->children.num; i++)
		entry_free_contents(&entry->children.array[i]);
	da_free(entry->children);
	bfree(entry->times.array);
	bfree(entry->times_between_calls.array);
	memset(entry, 0, sizeof(*entry));
}

/* ------------------------------------------------------------------------- */
/* logging                                                                   */

typedef void (*entry_print_func)(profiler_snapshot_entry_t *entry, dstr *prefix, dstr *text, size_t depth,
				 uint64_t ancestor_bits, uint64_t parent_calls);

// Prints the children one level deeper. Bit number depth tells profile_make_indent whether more
// siblings follow: with three children of a root, the first two get bit 0 set and the last gets it
// cleared. The entry's own call count is passed along as parent_calls.
void print_children(profiler_snapshot_entry_t *entry, dstr *prefix, dstr *text, size_t depth, uint64_t ancestor_bits,
		    entry_print_func print)
{
	const size_t num = entry->children.num;
	for (size_t i = 0; i < num; i++) {
		uint64_t bits = profile_bit_set(ancestor_bits, depth);
		if (i == num - 1)
			bits = profile_bits_clear_from(bits, depth);
		print(&entry->children.array[i], prefix, text, depth + 1, bits, entry->overall_count);
	}
}

// Logs one entry and then its subtree. All entries share the prefix and text buffers, which works
// because each line is logged before the recursion overwrites them.
void print_entry(profiler_snapshot_entry_t *entry, dstr *prefix, dstr *text, size_t depth, uint64_t ancestor_bits,
		 uint64_t parent_calls)
{
	profile_call_stats stats;
	profile_call_stats_compute(&entry->times, entry->overall_count, entry->expected_time_between_calls, &stats);

	profile_make_indent(prefix, depth, ancestor_bits);
	profile_format_call_line(text, prefix->array ? prefix->array : "", entry->name, entry->min_time,
				 entry->max_time, entry->overall_count, entry->expected_time_between_calls,
				 parent_calls, &stats);
	blog(LOG_INFO, "%s", text->array);

	print_children(entry, prefix, text, depth, ancestor_bits, print_entry);
}

// Only roots with a registered interval are shown, each with its subtree.
void print_entry_time_between_calls(profiler_snapshot_entry_t *entry, dstr *prefix, dstr *text, size_t depth,
				    uint64_t ancestor_bits, uint64_t parent_calls)
{
	// profile_register_root sets an interval on root nodes only, so the recursion into children
	// returns here and each registered root yields one line.
	if (!entry->expected_time_between_calls)
		return;

	profile_interval_stats stats;
	profile_interval_stats_compute(&entry->times_between_calls, entry->overall_between_calls_count,
				       entry->min_time_between_calls, entry->max_time_between_calls,
				       entry->expected_time_between_calls, &stats);

	profile_make_indent(prefix, depth, ancestor_bits);
	profile_format_interval_line(text, prefix->array ? prefix->array : "", entry->name,
				     entry->min_time_between_calls, entry->max_time_between_calls,
				     entry->expected_time_between_calls, &stats);
	blog(LOG_INFO, "%s", text->array);

	print_children(entry, prefix, text, depth, ancestor_bits, print_entry_time_between_calls);
}

void print_snapshot(profiler_snapshot_t *snapshot, const char *header, entry_print_func print)
{
	// Set only when the snapshot is made here, so a snapshot passed in by the caller is left for
	// the caller to free.
	profiler_snapshot_t *taken = nullptr;
	if (!snapshot)
		snapshot = taken = profile_snapshot_create();

	dstr prefix = {};
	dstr text = {};

	blog(LOG_INFO, "%s", header);
	for (size_t i = 0; i < snapshot->roots.num; i++)
		print(&snapshot->roots.array[i], &prefix, &text, 0, 0, 0);
	blog(LOG_INFO, "%s", "=================================================");

	dstr_free(&prefix);
	dstr_free(&text);
	profile_snapshot_free(taken);
}

/* ------------------------------------------------------------------------- */
/* CSV                                                                       */

typedef void (*csv_write_func)(void *target, const char *text, size_t len);

// Writes one row per histogram bucket, then the rows of the children. Addresses serve as ids:
// parent_id repeats the id of the parent entry, and roots have null parents. An entry without
// samples writes no row of its own, but its children are still visited.
void csv_write_entry(const profiler_snapshot_entry_t *entry, const profiler_snapshot_entry_t *parent, dstr *line,
		     csv_write_func write, void *target)
{
	const void *parent_name = parent ? (const void *)parent->name : nullptr;

	// Duration rows carry 0 in the time_between_calls column, which tells them from interval rows.
	// Buckets of 10 us once and 3 us twice end in 0,10,1 and 0,3,2.
	for (size_t i = 0; i < entry->times.num; i++) {
		const profiler_time_entry_t *time = &entry->times.array[i];
		dstr_printf(line, "%p,%p,%p,%p,%s,0,%llu,%llu\n", (const void *)entry, (const void *)parent,
			    (const void *)entry->name, parent_name, entry->name,
			    (unsigned long long)time->time_delta, (unsigned long long)time->count);
		write(target, line->array, line->len);
	}

	// Empty unless the root has a nonzero expected interval, so the column is never 0 in these
	// rows.
	for (size_t i = 0; i < entry->times_between_calls.num; i++) {
		const profiler_time_entry_t *time = &entry->times_between_calls.array[i];
		dstr_printf(line, "%p,%p,%p,%p,%s,%llu,%llu,%llu\n", (const void *)entry, (const void *)parent,
			    (const void *)entry->name, parent_name, entry->name,
			    (unsigned long long)entry->expected_time_between_calls,
			    (unsigned long long)time->time_delta, (unsigned long long)time->count);
		write(target, line->array, line->len);
	}

	for (size_t i = 0; i < entry->children.num; i++)
		csv_write_entry(&entry->children.array[i], entry, line, write, target);
}

void csv_write_snapshot(const profiler_snapshot_t *snapshot, csv_write_func write, void *target)
{
	// The two escaped bytes are the micro sign in UTF-8. The second escape ends before the s
	// because s is not a hex digit.
	static const char header[] = "id,parent_id,name_id,parent_name_id,name,time_between_calls,time_delta_\xC2\xB5s,count\n";
	write(target, header, sizeof(header) - 1);

	// A null snapshot still yields a file with the header row.
	if (!snapshot)
		return;

	dstr line = {};
	for (size_t i = 0; i < snapshot->roots.num; i++)
		csv_write_entry(&snapshot->roots.array[i], nullptr, &line, write, target);
	dstr_free(&line);
}

void csv_write_file(void *target, const char *text, size_t len)
{
	fwrite(text, 1, len, (FILE *)target);
}

void csv_write_gz(void *target, const char *text, size_t len)
{
	// gzwrite takes an unsigned int length, hence the cast.
	gzwrite((gzFile)target, text, (unsigned)len);
}

} // namespace

/* ------------------------------------------------------------------------- */
/* thread side                                                               */

void profile_start(const char *name)
{
	// Opens a scope inside the current one, or a new root when none is open. Nested scopes are
	// elements of the parent's array, while a root gets its own allocation that later passes to
	// merge_root_call.
	if (!thread_enabled)
		return;

	profile_scope *scope;
	if (thread_context)
		scope = (profile_scope *)da_push_back_new(thread_context->children);
	else
		scope = (profile_scope *)bzalloc(sizeof(profile_scope));

	scope->name = name;
	scope->parent = thread_context;
	thread_context = scope;

	// Read last, so that the allocation above is not counted in this scope. An enclosing scope
	// does include it.
	scope->start_time = os_gettime_ns();
}

void profile_end(const char *name)
{
	// Read first, so that the checks, logging and merging below do not lengthen the measured time.
	const uint64_t end_time = os_gettime_ns();
	if (!thread_enabled)
		return;

	profile_scope *scope = thread_context;
	if (!scope) {
		blog(LOG_ERROR, "Called profile end with no active profile");
		return;
	}

	// A scope started without a name takes the one given at its end.
	if (!scope->name)
		scope->name = name;

	if (scope->name != name) {
		blog(LOG_ERROR, "Called profile end with mismatching name: start(\"%s\"[%p]) <-> end(\"%s\"[%p])",
		     scope->name, (const void *)scope->name, name, (const void *)name);

		// Looks outward for an open scope with this name. Without one, the call is dropped after
		// the log line and the open scopes stay as they were.
		profile_scope *match = scope->parent;
		while (match && match->name != name)
			match = match->parent;
		if (!match)
			return;

		// Closes the scopes left open inside the match. With A, B and C open, ending A first ends
		// C and B, each by its own name and with its own end time. They all have a parent, so none
		// of them reaches the merge.
		while (thread_context && thread_context != match)
			profile_end(thread_context->name);
		scope = match;
	}

	thread_context = scope->parent;
	scope->end_time = end_time;

	// A nested result stays in the parent's tree, so it shows up in the aggregate only once the
	// outermost scope has ended.
	if (scope->parent)
		return;

	merge_root_call(scope);
}

void profile_reenable_thread(void)
{
	// Returns without touching the lock in the usual case, so it is cheap to call at the top of a
	// loop.
	if (thread_enabled)
		return;

	pthread_mutex_lock(&root_mutex);
	thread_enabled = enabled;
	pthread_mutex_unlock(&root_mutex);
}

// Creates the root if needed, so it can appear in snapshots before its first call. Registering
// again replaces the interval, and the samples already collected stay.
void profile_register_root(const char *name, uint64_t expected_time_between_calls)
{
	pthread_mutex_lock(&root_mutex);
	if (enabled) {
		profile_root *root = root_get(name);
		// Merges read the interval while holding only this mutex, so root_mutex alone would not
		// protect the write.
		pthread_mutex_lock(root->mutex);
		root->node->expected_time_between_calls = profile_ns_to_us(expected_time_between_calls);
		pthread_mutex_unlock(root->mutex);
	} else {
		thread_enabled = false;
	}
	pthread_mutex_unlock(&root_mutex);
}

/* ------------------------------------------------------------------------- */
/* control                                                                   */

void profiler_start(void)
{
	// Threads that switched themselves off stay off until they call profile_reenable_thread.
	pthread_mutex_lock(&root_mutex);
	enabled = true;
	pthread_mutex_unlock(&root_mutex);
}

void profiler_stop(void)
{
	// Keeps the collected data, so snapshots can still be taken. Trees still open on other threads
	// are discarded when their outermost scope ends.
	pthread_mutex_lock(&root_mutex);
	enabled = false;
	pthread_mutex_unlock(&root_mutex);
}

void profiler_free(void)
{
	// Detaches the whole root array under the lock and frees it afterwards. With enabled false, a
	// merge that arrives later drops its tree instead of adding a root.
	pthread_mutex_lock(&root_mutex);
	enabled = false;
	decltype(root_array) roots = root_array;
	memset(&root_array, 0, sizeof(root_array));
	pthread_mutex_unlock(&root_mutex);

	for (size_t i = 0; i < roots.num; i++) {
		profile_root *root = &roots.array[i];

		// Waits for a merge of this root that is still running on another thread.
		pthread_mutex_lock(root->mutex);
		pthread_mutex_unlock(root->mutex);
		pthread_mutex_destroy(root->mutex);
		bfree(root->mutex);

		scope_free_call(root->prev_call);
		node_free_contents(root->node);
		bfree(root->node);
	}
	da_free(roots);

	// Back to the load-time state, so that a straggling profile_end after shutdown
	// finds a usable mutex instead of a destroyed one.
	pthread_mutex_destroy(&root_mutex);
	root_mutex = PTHREAD_MUTEX_INITIALIZER;
}

/* ------------------------------------------------------------------------- */
/* name store                                                                */

profiler_name_store_t *profiler_name_store_create(void)
{
	profiler_name_store_t *store = (profiler_name_store_t *)bzalloc(sizeof(profiler_name_store_t));
	if (pthread_mutex_init(&store->mutex, nullptr) != 0) {
		bfree(store);
		return nullptr;
	}
	return store;
}

// Every name handed out dies with the store, so the aggregate and any snapshot that refers to
// those names must be finished with first.
void profiler_name_store_free(profiler_name_store_t *store)
{
	if (!store)
		return;

	for (size_t i = 0; i < store->names.num; i++)
		bfree(store->names.array[i]);
	da_free(store->names);
	pthread_mutex_destroy(&store->mutex);
	bfree(store);
}

// Each call makes a new string, even for equal text, and names are matched by address. Format a
// name once and reuse the pointer, or every call starts a separate root or node.
const char *profile_store_name(profiler_name_store_t *store, const char *format, ...)
{
	if (!kiv_ptr_valid(store, "profile_store_name") || !kiv_ptr_valid(format, "profile_store_name"))
		return nullptr;

	// There is no dstr_free for this buffer: it becomes the name itself and is freed with the
	// store.
	dstr text = {};
	va_list args;
	va_start(args, format);
	dstr_vprintf(&text, format, args);
	va_end(args);

	// An empty result still needs an address of its own to act as a scope name.
	char *name = text.array ? text.array : bstrdup("");

	pthread_mutex_lock(&store->mutex);
	da_push_back(store->names, &name);
	pthread_mutex_unlock(&store->mutex);
	return name;
}

/* ------------------------------------------------------------------------- */
/* snapshots                                                                 */

profiler_snapshot_t *profile_snapshot_create(void)
{
	profiler_snapshot_t *snapshot = (profiler_snapshot_t *)bzalloc(sizeof(profiler_snapshot_t));

	// Held across the whole copy, so no root is added or moved and no new merge begins meanwhile.
	// Each root's mutex then waits for a merge already running, which never asks for root_mutex
	// again.
	pthread_mutex_lock(&root_mutex);
	for (size_t i = 0; i < root_array.num; i++) {
		profile_root *root = &root_array.array[i];
		pthread_mutex_lock(root->mutex);
		profiler_snapshot_entry_t *entry = (profiler_snapshot_entry_t *)da_push_back_new(snapshot->roots);
		entry_copy_node(entry, root->node);
		pthread_mutex_unlock(root->mutex);
	}
	pthread_mutex_unlock(&root_mutex);

	// The copy is private by now, so sorting needs no lock and does not hold up other threads.
	for (size_t i = 0; i < snapshot->roots.num; i++)
		entry_sort(&snapshot->roots.array[i]);

	return snapshot;
}

void profile_snapshot_free(profiler_snapshot_t *snapshot)
{
	if (!snapshot)
		return;

	for (size_t i = 0; i < snapshot->roots.num; i++)
		entry_free_contents(&snapshot->roots.array[i]);
	da_free(snapshot->roots);
	bfree(snapshot);
}

size_t profiler_snapshot_num_roots(profiler_snapshot_t *snapshot)
{
	return snapshot ? snapshot->roots.num : 0;
}

void profiler_snapshot_enumerate_roots(profiler_snapshot_t *snapshot, profiler_entry_enum_func callback, void *data)
{
	if (!snapshot || !callback)
		return;

	for (size_t i = 0; i < snapshot->roots.num; i++) {
		if (!callback(data, &snapshot->roots.array[i]))
			break;
	}
}

// The remove flag is handled before the return value, so a callback can drop a root and stop in
// the same call. Removal shifts the later roots, so entry pointers kept from earlier calls become
// invalid.
void profiler_snapshot_filter_roots(profiler_snapshot_t *snapshot, profiler_entry_filter_func callback, void *data)
{
	if (!snapshot || !callback)
		return;

	for (size_t i = 0; i < snapshot->roots.num;) {
		bool remove = false;
		const bool go_on = callback(data, &snapshot->roots.array[i], &remove);

		if (remove) {
			// Erasing drops only the record, so its children and histograms are freed first. The
			// index stays put because the next root moves into this place: removing A from A, B, C
			// leaves B at index 0.
			entry_free_contents(&snapshot->roots.array[i]);
			da_erase(snapshot->roots, i);
		} else {
			i++;
		}

		if (!go_on)
			break;
	}
}

size_t profiler_snapshot_num_children(profiler_snapshot_entry_t *entry)
{
	return entry ? entry->children.num : 0;
}

void profiler_snapshot_enumerate_children(profiler_snapshot_entry_t *entry, profiler_entry_enum_func callback,
					  void *data)
{
	if (!entry || !callback)
		return;

	for (size_t i = 0; i < entry->children.num; i++) {
		if (!callback(data, &entry->children.array[i]))
			break;
	}
}

// Returns the borrowed scope name, which freeing the snapshot does not free.
const char *profiler_snapshot_entry_name(profiler_snapshot_entry_t *entry)
{
	return entry ? entry->name : nullptr;
}

// Points into the entry rather than to a copy, so it is valid only as long as the entry.
profiler_time_entries_t *profiler_snapshot_entry_times(profiler_snapshot_entry_t *entry)
{
	return entry ? &entry->times : nullptr;
}

// An entry without calls gives UINT64_MAX, so check the overall count before using the minimum.
uint64_t profiler_snapshot_entry_min_time(profiler_snapshot_entry_t *entry)
{
	return entry ? entry->min_time : 0;
}

uint64_t profiler_snapshot_entry_max_time(profiler_snapshot_entry_t *entry)
{
	return entry ? entry->max_time : 0;
}

uint64_t profiler_snapshot_entry_overall_count(profiler_snapshot_entry_t *entry)
{
	return entry ? entry->overall_count : 0;
}

profiler_time_entries_t *profiler_snapshot_entry_times_between_calls(profiler_snapshot_entry_t *entry)
{
	return entry ? &entry->times_between_calls : nullptr;
}

uint64_t profiler_snapshot_entry_expected_time_between_calls(profiler_snapshot_entry_t *entry)
{
	return entry ? entry->expected_time_between_calls : 0;
}

// UINT64_MAX when no interval was recorded, as for a root called only once or never registered.
uint64_t profiler_snapshot_entry_min_time_between_calls(profiler_snapshot_entry_t *entry)
{
	return entry ? entry->min_time_between_calls : 0;
}

uint64_t profiler_snapshot_entry_max_time_between_calls(profiler_snapshot_entry_t *entry)
{
	return entry ? entry->max_time_between_calls : 0;
}

uint64_t profiler_snapshot_entry_overall_between_calls_count(profiler_snapshot_entry_t *entry)
{
	return entry ? entry->overall_between_calls_count : 0;
}

/* ------------------------------------------------------------------------- */
/* output                                                                    */

void profiler_print(profiler_snapshot_t *snapshot)
{
	print_snapshot(snapshot, "== Profiler Results =============================", print_entry);
}

void profiler_print_time_between_calls(profiler_snapshot_t *snapshot)
{
	print_snapshot(snapshot, "== Profiler Time Between Calls ==================", print_entry_time_between_calls);
}

bool profiler_snapshot_dump_csv(const profiler_snapshot_t *snapshot, const char *path)
{
	// Binary mode keeps the line ends as plain newlines on Windows too.
	FILE *file = os_fopen(path, "wb+");
	if (!file)
		return false;

	csv_write_snapshot(snapshot, csv_write_file, file);
	fclose(file);
	return true;
}

bool profiler_snapshot_dump_csv_gz(const profiler_snapshot_t *snapshot, const char *path)
{
	// gzopen_w takes a wide path, so the UTF-8 path is converted first. The converted string is
	// needed only for opening and is freed on both outcomes.
	wchar_t *wide_path = nullptr;
	if (!path || !os_utf8_to_wcs_ptr(path, 0, &wide_path) || !wide_path) {
		bfree(wide_path);
		return false;
	}

	gzFile gz = gzopen_w(wide_path, "wb");
	bfree(wide_path);
	if (!gz)
		return false;

	csv_write_snapshot(snapshot, csv_write_gz, gz);
	// Closing writes out the remaining compressed data and the gzip trailer, so the file is
	// complete only after this.
	gzclose_w(gz);
	return true;
}
