#include "base.h"

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

namespace {

void default_log_handler(int level, const char *format, va_list args, void *)
{
	char message[8192];
	vsnprintf(message, sizeof(message), format, args);

	FILE *stream = nullptr;
	const char *line = nullptr;
	switch (level) {
	case LOG_ERROR:
		stream = stderr;
		line = "error: %s\n";
		break;
	case LOG_WARNING:
		stream = stdout;
		line = "warning: %s\n";
		break;
	case LOG_INFO:
		stream = stdout;
		line = "info: %s\n";
		break;
	case LOG_DEBUG:
		stream = stdout;
		line = "debug: %s\n";
		break;
	default:
		return;
	}

	fprintf(stream, line, message);
	fflush(stream);
}

// A fatal error must never look like success to whoever started the process, so the
// default handler ends it with a failure code.
constexpr int fatal_exit_code = 1;

[[noreturn]] void default_crash_handler(const char *format, va_list args, void *)
{
	vfprintf(stderr, format, args);
	fflush(stderr);
	exit(fatal_exit_code);
}

// Set during start-up, before other threads log; read without a lock afterwards.
log_handler_t log_handler = default_log_handler;
void *log_param = nullptr;
crash_handler_t crash_handler = default_crash_handler;
void *crash_param = nullptr;
bool crashing = false;

} // namespace

void base_set_log_handler(log_handler_t handler, void *param)
{
	log_param = param;
	log_handler = handler ? handler : default_log_handler;
}

void base_get_log_handler(log_handler_t *handler, void **param)
{
	if (handler)
		*handler = log_handler;
	if (param)
		*param = log_param;
}

void base_set_crash_handler(crash_handler_t handler, void *param)
{
	crash_param = param;
	crash_handler = handler;
}

void blogva(int level, const char *format, va_list args)
{
	log_handler(level, format, args, log_param);
}

void blog(int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	blogva(level, format, args);
	va_end(args);
}

void bcrash(const char *format, ...)
{
	if (crashing) {
		fputs("Crashed in the crash handler", stderr);
		fflush(stderr);
		exit(2);
	}
	crashing = true;

	// A null handler is never installed by this system; treat it like the default.
	crash_handler_t handler = crash_handler ? crash_handler : default_crash_handler;
	va_list args;
	va_start(args, format);
	handler(format, args, crash_param);
	va_end(args);

	exit(fatal_exit_code);
}

void os_breakpoint(void)
{
	__debugbreak();
}

void os_oom(void)
{
	RaiseException(0xE, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}
