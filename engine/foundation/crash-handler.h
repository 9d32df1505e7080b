#pragma once
// The engine's crash report: an unhandled exception in any thread becomes a plain-text
// report (exception, versions, processor, the stack of every thread, loaded modules)
// handed to bcrash, so the installed fatal-error handler decides where it goes.

#include "c-defs.h"

KIV_C_BEGIN

/* Installs the crash report handler as the process's unhandled-exception filter; only the
 * first call per process does anything. */
KIV_EXPORT void initialize_crash_handler(void);

/* Set by the engine's debug-symbol set-up once it has initialised the symbol handler for
 * this process, so a report refreshes that handler's module list instead of initialising
 * it a second time. */
extern bool sym_initialized;

KIV_C_END
