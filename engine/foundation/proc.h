#pragma once
// Procedure handlers: named procedures declared by declaration text ("void
// activate(bool active)") that callers invoke by name with a calldata carrying the
// arguments; the procedure writes its out parameters and "return" value into it.

#include "c-defs.h"
#include "calldata.h"

KIV_C_BEGIN

struct proc_handler;
typedef struct proc_handler proc_handler_t;

typedef void (*proc_handler_proc_t)(void *data, calldata_t *cd);

/* New empty handler, or null when its lock cannot be made. */
KIV_EXPORT proc_handler_t *proc_handler_create(void);
/* Frees the handler and every declaration. */
KIV_EXPORT void proc_handler_destroy(proc_handler_t *handler);

/* Declares a procedure; an invalid declaration or a name already declared is logged and
 * ignored. The text is referenced, not copied: it must outlive the handler. */
KIV_EXPORT void proc_handler_add(proc_handler_t *handler, const char *decl_string, proc_handler_proc_t proc,
				 void *data);

/* Calls the procedure named name with params, with no lock held; false when there is none. */
KIV_EXPORT bool proc_handler_call(proc_handler_t *handler, const char *name, calldata_t *params);

KIV_C_END
