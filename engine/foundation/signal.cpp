/*
 * Keeps a handler's declared signals in a linked list and runs the connected callbacks when one is
 * emitted. The handler's mutex guards that list, a recursive mutex per signal guards its
 * connections, and another recursive one guards the global callbacks. Emission finds the signal,
 * runs its callbacks under its lock, sweeps entries marked for removal, then goes through the
 * global callbacks in the same way. A function that drops references does so after letting go of
 * its own locks, because the last reference destroys them.
 */
#include "signal.h"

#include <atomic>
#include <new>
#include <pthread.h>

#include "base.h"
#include "bmem.h"
#include "mutex-guard.h"
#include "darray.h"
#include "decl.h"

// One connection. remove leaves the entry in place for an emission's sweep; keep_ref means the
// entry owns one handler reference, which must be released when it is erased.
struct signal_callback {
	signal_callback_t callback;
	void *data;
	bool remove;
	bool keep_ref;
};

struct global_callback {
	global_signal_callback_t callback;
	void *data;
	// Depth of calls now running this callback, counted because the callback may emit again and be
	// entered a second time; the block may be freed only at 0.
	long signalling;
	bool remove;
};

// Signals are appended and stay linked until the handler is freed, so a pointer from signal_find
// is usable after the handler's mutex is released, as long as a reference keeps the handler alive.
struct declared_signal {
	struct decl_info func;
	DARRAY(struct signal_callback) callbacks;
	pthread_mutex_t mutex;
	// Read and written under mutex; as that is recursive, only the emitting thread can get in and
	// see true.
	bool signalling;
	struct declared_signal *next;
};

struct signal_handler {
	struct declared_signal *first_signal;
	pthread_mutex_t mutex;
	std::atomic<long> refs;

	// Entries are separate blocks: a running global callback keeps its address while
	// the list grows or loses other entries during the call.
	DARRAY(struct global_callback *) global_callbacks;
	pthread_mutex_t global_callbacks_mutex;
};

namespace {



// The connected callback this thread is running. The entry is named by its position
// because the list may be reallocated while it runs; the pair guards against an entry
// that moved after a nested emission of the same signal cleaned the list up.
struct current_signal_callback {
	struct declared_signal *sig;
	size_t idx;
	signal_callback_t callback;
	void *data;
};

thread_local current_signal_callback current_signal_cb = {};
thread_local struct global_callback *current_global_cb = nullptr;

void declared_signal_free(struct declared_signal *sig)
{
	pthread_mutex_destroy(&sig->mutex);
	decl_info_free(&sig->func);
	da_free(sig->callbacks);
	bfree(sig);
}

// Runs when no reference is left, so no lock is taken. The handler was built by placement new in a
// bzalloc block, hence the explicit destructor call before bfree.
void signal_handler_free(signal_handler_t *handler)
{
	struct declared_signal *sig = handler->first_signal;
	while (sig) {
		struct declared_signal *next = sig->next;
		declared_signal_free(sig);
		sig = next;
	}

	for (size_t i = 0; i < handler->global_callbacks.num; i++)
		bfree(handler->global_callbacks.array[i]);
	da_free(handler->global_callbacks);

	pthread_mutex_destroy(&handler->global_callbacks_mutex);
	pthread_mutex_destroy(&handler->mutex);
	handler->~signal_handler();
	bfree(handler);
}

// Drops count references; the handler is freed when none remain.
void signal_handler_release(signal_handler_t *handler, long count)
{
	// fetch_sub returns the value before the subtraction: with 3 references, dropping 3 returns 3
	// and frees, while dropping 2 returns 3 and leaves 1.
	if (handler->refs.fetch_sub(count) == count)
		signal_handler_free(handler);
}

struct declared_signal *signal_find_locked(signal_handler_t *handler, const char *name)
{
	for (struct declared_signal *sig = handler->first_signal; sig; sig = sig->next)
		if (strcmp(sig->func.name, name) == 0)
			return sig;
	return nullptr;
}

struct declared_signal *signal_find(signal_handler_t *handler, const char *name)
{
	mutex_guard lock(&handler->mutex);
	return signal_find_locked(handler, name);
}

// Connections pending removal do not count: a pair disconnected during an emission
// and connected again must stay connected, and each disconnect must take its own entry.
size_t signal_find_callback(const struct declared_signal *sig, signal_callback_t callback, void *data)
{
	for (size_t i = 0; i < sig->callbacks.num; i++) {
		const struct signal_callback &cb = sig->callbacks.array[i];
		if (cb.callback == callback && cb.data == data && !cb.remove)
			return i;
	}
	return DARRAY_INVALID;
}

size_t global_find_callback(const signal_handler_t *handler, global_signal_callback_t callback, void *data)
{
	for (size_t i = 0; i < handler->global_callbacks.num; i++) {
		const struct global_callback *cb = handler->global_callbacks.array[i];
		if (cb->callback == callback && cb->data == data && !cb->remove)
			return i;
	}
	return DARRAY_INVALID;
}

// A plain connection is kept once per pair, but a keep_ref one is added even when the pair is
// there already, so that its reference has an entry of its own: connecting one pair twice this way
// adds 2 references and 2 entries, and takes 2 disconnects to undo.
void signal_handler_connect_internal(signal_handler_t *handler, const char *signal,
				     signal_callback_t callback, void *data, bool keep_ref)
{
	// A null callback would only crash the next emission.
	if (!handler || !callback || !kiv_ptr_valid(signal, "signal_handler_connect"))
		return;

	struct declared_signal *sig = signal_find(handler, signal);
	if (!sig) {
		blog(LOG_WARNING, "signal_handler_connect: signal '%s' not found", signal);
		return;
	}

	mutex_guard lock(&sig->mutex);
	if (keep_ref)
		handler->refs.fetch_add(1);

	if (keep_ref || signal_find_callback(sig, callback, data) == DARRAY_INVALID) {
		struct signal_callback cb = {callback, data, false, keep_ref};
		da_push_back(sig->callbacks, &cb);
	}
}

} // namespace

signal_handler_t *signal_handler_create(void)
{
	signal_handler_t *handler = new (bzalloc(sizeof(signal_handler_t))) signal_handler_t();
	handler->refs.store(1);

	if (pthread_mutex_init(&handler->mutex, nullptr) != 0) {
		blog(LOG_ERROR, "Couldn't create signal handler mutex!");
		handler->~signal_handler();
		bfree(handler);
		return nullptr;
	}
	if (!init_recursive_mutex(&handler->global_callbacks_mutex)) {
		blog(LOG_ERROR, "Couldn't create signal handler global callbacks mutex!");
		pthread_mutex_destroy(&handler->mutex);
		handler->~signal_handler();
		bfree(handler);
		return nullptr;
	}
	return handler;
}

void signal_handler_destroy(signal_handler_t *handler)
{
	if (handler)
		signal_handler_release(handler, 1);
}

bool signal_handler_add(signal_handler_t *handler, const char *signal_decl)
{
	if (!handler || !kiv_ptr_valid(signal_decl, "signal_handler_add"))
		return false;

	struct decl_info func = {};
	if (!parse_decl_string(&func, signal_decl)) {
		blog(LOG_ERROR, "Signal declaration invalid: %s", signal_decl);
		return false;
	}

	mutex_guard lock(&handler->mutex);

	// Lookup and append happen under one hold of the mutex, so two threads cannot both declare the
	// same name.
	if (signal_find_locked(handler, func.name)) {
		blog(LOG_WARNING, "Signal declaration '%s' exists", func.name);
		decl_info_free(&func);
		return false;
	}

	struct declared_signal *sig = (struct declared_signal *)bzalloc(sizeof(*sig));
	// The copy takes over what func owns, so from here the failure path frees it through sig.
	sig->func = func;
	if (!init_recursive_mutex(&sig->mutex)) {
		blog(LOG_ERROR, "Could not create signal");
		decl_info_free(&sig->func);
		bfree(sig);
		return false;
	}

	struct declared_signal **last = &handler->first_signal;
	while (*last)
		last = &(*last)->next;
	*last = sig;
	return true;
}

void signal_handler_connect(signal_handler_t *handler, const char *signal, signal_callback_t callback,
			    void *data)
{
	signal_handler_connect_internal(handler, signal, callback, data, false);
}

void signal_handler_connect_ref(signal_handler_t *handler, const char *signal, signal_callback_t callback,
				void *data)
{
	signal_handler_connect_internal(handler, signal, callback, data, true);
}

void signal_handler_disconnect(signal_handler_t *handler, const char *signal, signal_callback_t callback,
			       void *data)
{
	if (!handler || !kiv_ptr_valid(signal, "signal_handler_disconnect"))
		return;

	struct declared_signal *sig = signal_find(handler, signal);
	if (!sig)
		return;

	// Releasing inside the block could free the handler while the guard still has to unlock
	// sig->mutex.
	bool dropped_ref = false;
	{
		mutex_guard lock(&sig->mutex);
		const size_t idx = signal_find_callback(sig, callback, data);
		if (idx == DARRAY_INVALID)
			return;

		// Erasing now would shift the list under the running loop: with A, B, C and A removing
		// itself at index 0, B would move to 0 and the loop would go on to C at 1.
		if (sig->signalling) {
			sig->callbacks.array[idx].remove = true;
		} else {
			dropped_ref = sig->callbacks.array[idx].keep_ref;
			da_erase(sig->callbacks, idx);
		}
	}

	if (dropped_ref)
		signal_handler_release(handler, 1);
}

void signal_handler_connect_global(signal_handler_t *handler, global_signal_callback_t callback, void *data)
{
	if (!handler || !callback)
		return;

	mutex_guard lock(&handler->global_callbacks_mutex);
	if (global_find_callback(handler, callback, data) != DARRAY_INVALID)
		return;

	struct global_callback *cb = (struct global_callback *)bzalloc(sizeof(*cb));
	cb->callback = callback;
	cb->data = data;
	da_push_back(handler->global_callbacks, &cb);
}

void signal_handler_disconnect_global(signal_handler_t *handler, global_signal_callback_t callback,
				      void *data)
{
	if (!handler || !callback)
		return;

	mutex_guard lock(&handler->global_callbacks_mutex);
	const size_t idx = global_find_callback(handler, callback, data);
	if (idx == DARRAY_INVALID)
		return;

	struct global_callback *cb = handler->global_callbacks.array[idx];
	// The running emission still decrements cb->signalling after the callback returns, so the
	// block must outlive the call.
	if (cb->signalling > 0) {
		cb->remove = true;
	} else {
		da_erase(handler->global_callbacks, idx);
		bfree(cb);
	}
}

void signal_handler_remove_current(void)
{
	const current_signal_callback &cur = current_signal_cb;
	if (cur.sig) {
		// This thread runs the callback, so it holds the signal's lock.
		if (cur.idx < cur.sig->callbacks.num) {
			struct signal_callback &cb = cur.sig->callbacks.array[cur.idx];
			if (cb.callback == cur.callback && cb.data == cur.data)
				cb.remove = true;
		}
	} else if (current_global_cb) {
		current_global_cb->remove = true;
	}
}

void signal_handler_signal(signal_handler_t *handler, const char *signal, calldata_t *params)
{
	if (!handler || !kiv_ptr_valid(signal, "signal_handler_signal"))
		return;

	struct declared_signal *sig = signal_find(handler, signal);
	if (!sig)
		return;

	// The emission holds a reference of its own, so that a callback which releases the
	// owner's reference or disconnects the last connection holding one cannot free the
	// handler under the running emission; the last release happens at the end instead.
	handler->refs.fetch_add(1);

	long dropped_refs = 0;
	{
		// The lock is held across the callbacks, so another thread that emits, connects or
		// disconnects this signal waits until they have returned.
		mutex_guard lock(&sig->mutex);
		sig->signalling = true;

		// num is read again on each pass, so a callback connected by an earlier one still runs in
		// this emission.
		for (size_t i = 0; i < sig->callbacks.num; i++) {
			// A copy, since a connect inside the callback may reallocate the array.
			const struct signal_callback cb = sig->callbacks.array[i];
			if (cb.remove)
				continue;

			current_signal_cb = {sig, i, cb.callback, cb.data};
			cb.callback(cb.data, params);
			current_signal_cb = {};
		}

		// Goes backwards, because da_erase moves only later entries, which have been checked
		// already.
		for (size_t i = sig->callbacks.num; i > 0; i--) {
			const struct signal_callback &cb = sig->callbacks.array[i - 1];
			if (!cb.remove)
				continue;
			if (cb.keep_ref)
				dropped_refs++;
			da_erase(sig->callbacks, i - 1);
		}

		sig->signalling = false;
	}

	{
		mutex_guard lock(&handler->global_callbacks_mutex);
		const char *name = sig->func.name;

		for (size_t i = 0; i < handler->global_callbacks.num; i++) {
			struct global_callback *cb = handler->global_callbacks.array[i];
			if (cb->remove)
				continue;

			cb->signalling++;
			// A global callback is what this thread runs now, also inside a
			// connected callback of another emission.
			current_signal_cb = {};
			current_global_cb = cb;
			cb->callback(cb->data, name, params);
			cb->signalling--;
			current_global_cb = nullptr;
		}

		// An entry still running further up this thread's stack has a count above 0 and is left to
		// the outer emission: a callback that emits again goes 1, 2, 1, and reaches 0 only when
		// the outer call returns.
		for (size_t i = handler->global_callbacks.num; i > 0; i--) {
			struct global_callback *cb = handler->global_callbacks.array[i - 1];
			if (cb->remove && cb->signalling == 0) {
				da_erase(handler->global_callbacks, i - 1);
				bfree(cb);
			}
		}
	}

	// Drops the emission's own reference plus one for each keep_ref connection swept, so 2 such
	// connections give 3.
	signal_handler_release(handler, dropped_refs + 1);
}
