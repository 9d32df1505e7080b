#include "base.h"

#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include <atomic>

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

// The log handler and its parameter live together in one of two slots, and the current
// slot is swapped in one step, so that no thread ever calls one handler with the other's
// parameter. Each slot counts the calls into it that are still running: whoever installs
// a handler waits until the previous one has none left, so that its owner may free what
// the parameter points at the moment the call returns, while other threads go on logging.
struct log_slot {
	log_handler_t handler;
	void *param;
	std::atomic<long> calls;
};

log_slot log_slots[2] = {{default_log_handler, nullptr, {0}}, {default_log_handler, nullptr, {0}}};
std::atomic<log_slot *> current_log_slot{&log_slots[0]};
// Installers take turns: each fills the slot that is not current.
SRWLOCK log_install_lock = SRWLOCK_INIT;

// A call into a handler may take a while (a file, a console); the wait gives the processor
// up instead of spinning on it.
void wait_for_no_calls(const log_slot *slot)
{
	for (int round = 0; slot->calls.load() != 0; round++)
		Sleep(round < 64 ? 0 : 1);
}

// The slot now current, with a call into it counted; the count is taken before the slot is
// read again, so an installer that swapped it out meanwhile either sees the call and waits
// for it, or the call sees the swap and moves on to the new slot.
log_slot *enter_log_slot()
{
	for (;;) {
		log_slot *slot = current_log_slot.load();
		slot->calls.fetch_add(1);
		if (current_log_slot.load() == slot)
			return slot;
		slot->calls.fetch_sub(1);
	}
}

crash_handler_t crash_handler = default_crash_handler;
void *crash_param = nullptr;
bool crashing = false;

} // namespace

void base_set_log_handler(log_handler_t handler, void *param)
{
	AcquireSRWLockExclusive(&log_install_lock);
	log_slot *previous = current_log_slot.load();
	log_slot *next = previous == &log_slots[0] ? &log_slots[1] : &log_slots[0];
	// A caller that counted itself into the spare slot just before it was swapped out
	// last time leaves it again at once without reading it; wait for that before refilling.
	wait_for_no_calls(next);
	next->handler = handler ? handler : default_log_handler;
	next->param = param;
	current_log_slot.store(next);
	wait_for_no_calls(previous);
	ReleaseSRWLockExclusive(&log_install_lock);
}

void base_get_log_handler(log_handler_t *handler, void **param)
{
	AcquireSRWLockExclusive(&log_install_lock);
	const log_slot *slot = current_log_slot.load();
	if (handler)
		*handler = slot->handler;
	if (param)
		*param = slot->param;
	ReleaseSRWLockExclusive(&log_install_lock);
}

void base_set_crash_handler(crash_handler_t handler, void *param)
{
	crash_param = param;
	crash_handler = handler;
}

void blogva(int level, const char *format, va_list args)
{
	log_slot *slot = enter_log_slot();
	slot->handler(level, format, args, slot->param);
	slot->calls.fetch_sub(1);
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
