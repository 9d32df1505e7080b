#pragma once
// The single-instance rule of the UI mode: one named mutex per session; a second instance
// asks the first one's window to come forward instead of opening its own.

#include <windows.h>

// The main window's class, which a second instance looks for.
constexpr const wchar_t *sorvel_window_class = L"VornLiveUI";
// Posted by a second instance to the first one's main window.
constexpr UINT WM_APP_ACTIVATE = WM_APP + 5;

// True when this process is the first instance (the mutex stays open for the life of the
// process); false after it has asked the running instance's window to come forward.
bool single_instance_acquire();
