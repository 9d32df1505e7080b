#pragma once
// Process-wide logging sink and fatal-error path, both with replaceable handlers.

#include <stdarg.h>
#include "c-defs.h"

KIV_C_BEGIN

enum {
	LOG_ERROR = 100,
	LOG_WARNING = 200,
	LOG_INFO = 300,
	LOG_DEBUG = 400,
};

typedef void (*log_handler_t)(int level, const char *format, va_list args, void *param);
typedef void (*crash_handler_t)(const char *format, va_list args, void *param);

/* Installs the log handler (null restores the default) and its parameter, in one step for
 * threads that log meanwhile; returns once no call into the previous handler is still
 * running, so that its owner may free it then. Never call it from inside a log handler. */
KIV_EXPORT void base_set_log_handler(log_handler_t handler, void *param);
/* Writes the current handler and parameter to each out-pointer that is not null. */
KIV_EXPORT void base_get_log_handler(log_handler_t *handler, void **param);
/* Installs the crash handler and its parameter as given. */
KIV_EXPORT void base_set_crash_handler(crash_handler_t handler, void *param);

/* printf-style log message, handed to the current handler on the calling thread. */
KIV_EXPORT void blog(int level, const char *format, ...) KIV_PRINTF(2, 3);
KIV_EXPORT void blogva(int level, const char *format, va_list args);

/* Reports a fatal error through the crash handler and ends the process. */
KIV_EXPORT KIV_NORETURN void bcrash(const char *format, ...) KIV_PRINTF(1, 2);

/* Executes the processor's debugger trap. */
KIV_EXPORT void os_breakpoint(void);
/* Raises the non-continuable out-of-memory exception (code 0xE). */
KIV_EXPORT void os_oom(void);

/* Logs "%s: Null '%s' parameter" at debug level when ptr is null; true when it is. */
static inline bool kiv_ptr_invalid(const void *ptr, const char *func, const char *name)
{
	if (ptr)
		return false;
	blog(LOG_DEBUG, "%s: Null '%s' parameter", func, name);
	return true;
}

/* Checks a pointer parameter of a public function the engine's way. */
#define kiv_ptr_valid(ptr, func) (!kiv_ptr_invalid((ptr), (func), #ptr))

KIV_C_END
