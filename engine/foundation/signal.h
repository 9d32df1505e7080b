#pragma once
// Signal handlers: signals declared by declaration text ("void hooked(ptr source)"),
// each with callbacks in connection order, plus global callbacks that receive every
// signal of the handler with its name. Emitting runs the callbacks on the emitting
// thread with the emitter's calldata, which they may read and write.
//
// A handler is reference counted: its creator holds one reference and every
// connection made with signal_handler_connect_ref holds one more until it is
// disconnected, so such connections can still be removed after the owner let go.

#include "c-defs.h"
#include "calldata.h"

KIV_C_BEGIN

struct signal_handler;
typedef struct signal_handler signal_handler_t;

typedef void (*signal_callback_t)(void *data, calldata_t *cd);
typedef void (*global_signal_callback_t)(void *data, const char *name, calldata_t *cd);

/* New handler holding one reference, or null when its locks cannot be made. */
KIV_EXPORT signal_handler_t *signal_handler_create(void);
/* Drops one reference; the last one frees the handler and every declaration. */
KIV_EXPORT void signal_handler_destroy(signal_handler_t *handler);

/* Declares a signal. False for an invalid declaration or a name already declared.
 * The text is referenced, not copied: it must outlive the handler. */
KIV_EXPORT bool signal_handler_add(signal_handler_t *handler, const char *signal_decl);

/* Declares each text of a null-terminated array in order, going on after a failure;
 * true only when every one was declared. */
static inline bool signal_handler_add_array(signal_handler_t *handler, const char **signal_decls)
{
	bool success = true;
	if (!signal_decls)
		return false;
	while (*signal_decls)
		if (!signal_handler_add(handler, *(signal_decls++)))
			success = false;
	return success;
}

/* Connects callback with data to a declared signal; an already connected pair is kept once. */
KIV_EXPORT void signal_handler_connect(signal_handler_t *handler, const char *signal,
				       signal_callback_t callback, void *data);
/* Connects callback with data; each such connection holds its own reference on the handler. */
KIV_EXPORT void signal_handler_connect_ref(signal_handler_t *handler, const char *signal,
					   signal_callback_t callback, void *data);
/* Disconnects the first connection of callback with data. During an emission of that
 * signal the connection is only marked and is removed when the emission ends. */
KIV_EXPORT void signal_handler_disconnect(signal_handler_t *handler, const char *signal,
					  signal_callback_t callback, void *data);

/* Adds a callback that receives every signal of the handler; a connected pair is kept once. */
KIV_EXPORT void signal_handler_connect_global(signal_handler_t *handler,
					      global_signal_callback_t callback, void *data);
/* Removes a global callback; while it runs, it is removed when its emission ends. */
KIV_EXPORT void signal_handler_disconnect_global(signal_handler_t *handler,
						 global_signal_callback_t callback, void *data);

/* Disconnects the callback that the calling thread is running, after the running emission. */
KIV_EXPORT void signal_handler_remove_current(void);

/* Emits a signal: its callbacks in connection order, then the global callbacks.
 * Nothing runs for a signal that was never declared. */
KIV_EXPORT void signal_handler_signal(signal_handler_t *handler, const char *signal, calldata_t *params);

KIV_C_END
