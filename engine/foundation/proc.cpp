/*
 * Keeps a list of named callbacks behind a recursive mutex and runs them by name. Adding parses
 * the declaration text for the name and appends an entry unless that name is taken; calling looks
 * the name up and runs what it finds. Entries go away only when the whole handler is destroyed,
 * which takes no lock, so no other thread may still be using the handler then.
 */
#include "proc.h"

#include <pthread.h>

#include "base.h"
#include "bmem.h"
#include "mutex-guard.h"
#include "darray.h"
#include "decl.h"

struct proc_entry {
	struct decl_info func;
	void *data;
	proc_handler_proc_t callback;
};

struct proc_handler {
	pthread_mutex_t mutex;
	DARRAY(struct proc_entry) procs;
};

namespace {


// The caller must hold the mutex, because an addition can move the array during the search.
size_t proc_find_locked(const proc_handler_t *handler, const char *name)
{
	for (size_t i = 0; i < handler->procs.num; i++)
		if (strcmp(handler->procs.array[i].func.name, name) == 0)
			return i;
	return DARRAY_INVALID;
}

} // namespace

proc_handler_t *proc_handler_create(void)
{
	proc_handler_t *handler = (proc_handler_t *)bzalloc(sizeof(*handler));

	if (!init_recursive_mutex(&handler->mutex)) {
		blog(LOG_ERROR, "Couldn't create proc_handler mutex");
		bfree(handler);
		return nullptr;
	}
	return handler;
}

void proc_handler_destroy(proc_handler_t *handler)
{
	if (!handler)
		return;

	for (size_t i = 0; i < handler->procs.num; i++)
		decl_info_free(&handler->procs.array[i].func);
	da_free(handler->procs);
	pthread_mutex_destroy(&handler->mutex);
	bfree(handler);
}

void proc_handler_add(proc_handler_t *handler, const char *decl_string, proc_handler_proc_t proc, void *data)
{
	if (!handler || !kiv_ptr_valid(decl_string, "proc_handler_add"))
		return;

	struct proc_entry entry = {};
	if (!parse_decl_string(&entry.func, decl_string)) {
		blog(LOG_ERROR, "Function declaration invalid: %s", decl_string);
		return;
	}
	entry.data = data;
	entry.callback = proc;

	mutex_guard lock(&handler->mutex);
	// The first declaration of a name stays in force. The rejected one never reaches the list, so
	// its parsed parts are freed here.
	if (proc_find_locked(handler, entry.func.name) != DARRAY_INVALID) {
		blog(LOG_WARNING, "Procedure '%s' already exists", entry.func.name);
		decl_info_free(&entry.func);
		return;
	}
	da_push_back(handler->procs, &entry);
}

bool proc_handler_call(proc_handler_t *handler, const char *name, calldata_t *params)
{
	if (!handler || !kiv_ptr_valid(name, "proc_handler_call"))
		return false;

	// Copied out under the lock, so the callback can add procedures to this handler even if that
	// moves the array.
	proc_handler_proc_t callback;
	void *data;
	{
		mutex_guard lock(&handler->mutex);
		const size_t idx = proc_find_locked(handler, name);
		if (idx == DARRAY_INVALID)
			return false;
		callback = handler->procs.array[idx].callback;
		data = handler->procs.array[idx].data;
	}

	// A procedure declared without a callback exists but has nothing to run.
	if (callback)
		callback(data, params);
	return true;
}
