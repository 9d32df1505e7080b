#pragma once
// Finding application windows again across restarts: a window is described by one
// string (title, class and executable joined by ":"), capture plug-ins list the
// capturable windows in a settings form, and a search rates every open window against
// a saved description to find the best match. Windows only.

#include <windows.h>
#include "c-defs.h"
#include "dstr.h"
#include "objects/properties.h"

KIV_C_BEGIN

enum window_search_mode {
	WINDOW_SEARCH_INCLUDE_MINIMIZED = 0,
	/* also leaves out cloaked windows and windows with an empty client area */
	WINDOW_SEARCH_EXCLUDE_MINIMIZED = 1,
};

/* Which part of a saved window description a search trusts most. */
enum window_priority {
	WINDOW_PRIORITY_CLASS = 0,
	WINDOW_PRIORITY_TITLE = 1,
	WINDOW_PRIORITY_EXE = 2,
};

/* Decides whether a window goes into the list; false leaves it out. */
typedef bool (*ms_window_filter_t)(const char *title, const char *window_class, const char *exe);

/* False for a window of the calling process. Otherwise name becomes the file name of the
 * window's executable, or "unknown" when it cannot be read, and the result is true. */
KIV_EXPORT bool ms_get_window_exe(struct dstr *name, HWND window);
/* name becomes the window text in UTF-8; left untouched when the window has no text. */
KIV_EXPORT void ms_get_window_title(struct dstr *name, HWND window);
/* name becomes the window's class name in UTF-8. */
KIV_EXPORT void ms_get_window_class(struct dstr *name, HWND window);
/* True for the frame windows that host a modern application's content window. */
KIV_EXPORT bool ms_is_uwp_window(HWND window);
/* The first child of parent that belongs to another process, or null. */
KIV_EXPORT HWND ms_get_uwp_actual_window(HWND parent);

/* Splits a window string into decoded bmalloc copies of its title, class and executable
 * (free each with bfree). All three are null when the string has fewer than three parts. */
KIV_EXPORT void ms_build_window_strings(const char *str, char **window_class, char **title, char **exe);

/* Adds every capturable window to the string list p: name "[exe]: title", value the
 * window string. filter may be null. */
KIV_EXPORT void ms_fill_window_list(kiv_property_t *p, enum window_search_mode mode, ms_window_filter_t filter);

/* When the string setting `name` of settings names a window that is not among the values
 * of the list p, inserts it at idx as a disabled item and returns true; otherwise false. */
KIV_EXPORT bool ms_check_window_property_setting(kiv_properties_t *ppts, kiv_property_t *p, kiv_data_t *settings,
						 const char *name, size_t idx);

/* The best match for (window_class, title, exe) in z-order, or null. Null window_class
 * gives null. */
KIV_EXPORT HWND ms_find_window(enum window_search_mode mode, enum window_priority priority,
			       const char *window_class, const char *title, const char *exe);
/* The same over the top-level windows the system enumerates. */
KIV_EXPORT HWND ms_find_window_top_level(enum window_search_mode mode, enum window_priority priority,
					 const char *window_class, const char *title, const char *exe);

KIV_C_END
