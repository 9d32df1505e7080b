#pragma once
// Logging of the DirectShow library: messages go to one process-wide callback that the
// host installs; without one they are dropped.

#include <windows.h>

enum DShowLogLevel {
	DShowLogLevel_Error = 0,
	DShowLogLevel_Warning = 1,
	DShowLogLevel_Info = 2,
	DShowLogLevel_Debug = 3,
};

typedef void (*DShowLogCallback)(DShowLogLevel level, const wchar_t *message, void *param);

// Replaces the callback and its parameter; a null callback silences the library.
void SetDShowLogCallback(DShowLogCallback callback, void *param);

void LogError(const wchar_t *format, ...);
void LogWarning(const wchar_t *format, ...);
void LogInfo(const wchar_t *format, ...);
void LogDebug(const wchar_t *format, ...);

// "<text> (0x<code>): <system text for code>".
void LogErrorHR(const wchar_t *text, HRESULT code);
void LogWarningHR(const wchar_t *text, HRESULT code);
void LogInfoHR(const wchar_t *text, HRESULT code);
void LogDebugHR(const wchar_t *text, HRESULT code);

// The system's message text for code (trailing line break included); empty when none.
// Returns a pointer into buffer, which holds count wide characters.
const wchar_t *HRESULTToString(HRESULT code, wchar_t *buffer, size_t count);
