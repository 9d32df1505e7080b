/*
 * Formats the library's messages and passes them to the installed callback. The functions for the
 * four levels meet in LogVa, which does the formatting; the HRESULT variants go through LogHR
 * first, which adds the code and the system's text for it. The callback and its parameter are
 * plain globals, so they have to be set before other threads start to log.
 */
#include "dshow-log.h"

#include <stdarg.h>
#include <stdio.h>

namespace {

DShowLogCallback log_callback = nullptr;
void *log_param = nullptr;

constexpr size_t message_chars = 4096;

void LogVa(DShowLogLevel level, const wchar_t *format, va_list args)
{
	// The local copy makes the null test and the call use the same pointer.
	DShowLogCallback callback = log_callback;
	if (!callback)
		return;
	wchar_t message[message_chars];
	// Longer messages are cut at 4095 characters rather than dropped.
	int n = _vsnwprintf(message, message_chars - 1, format, args);
	// A negative result means the text did not fit, and a text of exactly 4095 characters gets no
	// terminator, so both cases are ended here.
	if (n < 0 || (size_t)n >= message_chars - 1)
		message[message_chars - 1] = 0;
	callback(level, message, log_param);
}

void LogLevel(DShowLogLevel level, const wchar_t *format, ...)
{
	va_list args;
	va_start(args, format);
	LogVa(level, format, args);
	va_end(args);
}

void LogHR(DShowLogLevel level, const wchar_t *text, HRESULT code)
{
	// Tested before LogVa does so, to save looking up a system text that nobody would receive.
	if (!log_callback)
		return;
	wchar_t system_text[1024];
	LogLevel(level, L"%ls (0x%08lX): %ls", text, (unsigned long)code,
		 HRESULTToString(code, system_text, sizeof(system_text) / sizeof(system_text[0])));
}

} // namespace

void SetDShowLogCallback(DShowLogCallback callback, void *param)
{
	log_callback = callback;
	log_param = param;
}

#define DEFINE_LOG(name, level)                  \
	void name(const wchar_t *format, ...)    \
	{                                        \
		va_list args;                    \
		va_start(args, format);          \
		LogVa(level, format, args);      \
		va_end(args);                    \
	}
DEFINE_LOG(LogError, DShowLogLevel_Error)
DEFINE_LOG(LogWarning, DShowLogLevel_Warning)
DEFINE_LOG(LogInfo, DShowLogLevel_Info)
DEFINE_LOG(LogDebug, DShowLogLevel_Debug)

void LogErrorHR(const wchar_t *text, HRESULT code) { LogHR(DShowLogLevel_Error, text, code); }
void LogWarningHR(const wchar_t *text, HRESULT code) { LogHR(DShowLogLevel_Warning, text, code); }
void LogInfoHR(const wchar_t *text, HRESULT code) { LogHR(DShowLogLevel_Info, text, code); }
void LogDebugHR(const wchar_t *text, HRESULT code) { LogHR(DShowLogLevel_Debug, text, code); }

const wchar_t *HRESULTToString(HRESULT code, wchar_t *buffer, size_t count)
{
	if (!buffer || !count)
		return L"";
	buffer[0] = 0;
	// The system text's placeholders stay as they are because no arguments are passed for them. A
	// text longer than the buffer makes the call return 0 and so gives an empty string.
	DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, (DWORD)code,
				 1033, buffer, (DWORD)count, nullptr);
	if (n == 0)
		buffer[0] = 0;
	return buffer;
}
