#pragma once
// The parts of window lookup that work on plain texts: the window string codec, the
// executables that are never offered for capture, and the rating of one window against
// a search. Private to the engine (nothing here is exported); window-helpers.cpp and its
// tests share this one copy.

#include <limits.h>
#include "dstr.h"
#include "window-helpers.h"

/* A rating no match can have; a window rated so is never chosen. */
#define MS_WINDOW_RATING_WORST INT_MAX
/* Added when a class search finds the class in another executable than the saved one. */
#define MS_WINDOW_RATING_OTHER_EXE 0x1000

/* "#" must go first: the ":" escape itself contains a "#". */
static inline void ms_window_part_encode(struct dstr *part)
{
	dstr_replace(part, "#", "#22");
	dstr_replace(part, ":", "#3A");
}

static inline void ms_window_part_decode(struct dstr *part)
{
	dstr_replace(part, "#3A", ":");
	dstr_replace(part, "#22", "#");
}

/* out becomes the window string of (title, window_class, exe); null parts count as "". */
static inline void ms_window_string_build(struct dstr *out, const char *title, const char *window_class,
					  const char *exe)
{
	const char *parts[3] = {title, window_class, exe};
	dstr_free(out);
	for (int i = 0; i < 3; i++) {
		struct dstr part;
		dstr_init_copy(&part, parts[i]);
		ms_window_part_encode(&part);
		if (i)
			dstr_cat_ch(out, ':');
		if (part.len)
			dstr_cat_dstr(out, &part);
		dstr_free(&part);
	}
}

/* System shell and helper processes whose windows are not applications to capture. */
static inline bool ms_is_internal_window_exe(const char *exe)
{
	static const char *const internal_exes[] = {
		"startmenuexperiencehost.exe",
		"applicationframehost.exe",
		"peopleexperiencehost.exe",
		"shellexperiencehost.exe",
		"microsoft.notes.exe",
		"systemsettings.exe",
		"textinputhost.exe",
		"searchapp.exe",
		"video.ui.exe",
		"searchui.exe",
		"lockapp.exe",
		"cortana.exe",
		"gamebar.exe",
		"tabtip.exe",
		"time.exe",
	};
	static const char internal_prefix[] = "windowsinternal";

	if (!exe)
		return false;
	for (const char *name : internal_exes) {
		if (astrcmpi(exe, name) == 0)
			return true;
	}
	return astrcmpi_n(exe, internal_prefix, sizeof(internal_prefix) - 1) == 0;
}

/* Classes shared by many applications (browser shells, game toolkits): a class search for
 * one of them would match the wrong program, so the title decides instead. */
static inline bool ms_is_generic_window_class(const char *window_class)
{
	return astrstri(window_class, "Chrome") || astrstri(window_class, "SDL_app");
}

/* A modern application's content window is recreated under a new frame each run, so only
 * its title (and executable) can identify it again. */
static inline bool ms_is_uwp_window_class_search(const char *window_class)
{
	return astrcmpi(window_class, "Windows.UI.Core.CoreWindow") == 0 ||
	       astrcmpi(window_class, "WinUIDesktopWin32WindowClass") == 0;
}

/* Rates a window whose own texts are cur_* against the searched ones: 0 is a perfect
 * match, lower is better, MS_WINDOW_RATING_WORST is no match. */
static inline int ms_window_rate(enum window_priority priority, const char *window_class, const char *title,
				 const char *exe, const char *cur_class, const char *cur_title, const char *cur_exe)
{
	const bool class_matches = astrcmpi(cur_class, window_class) == 0;
	const bool exe_matches = astrcmpi(cur_exe, exe) == 0;
	const int title_diff = astrcmpi(cur_title, title) == 0 ? 0 : 1;

	if (priority == WINDOW_PRIORITY_CLASS && ms_is_generic_window_class(window_class))
		priority = WINDOW_PRIORITY_TITLE;

	if (ms_is_uwp_window_class_search(window_class)) {
		if (priority == WINDOW_PRIORITY_EXE && !exe_matches)
			return MS_WINDOW_RATING_WORST;
		return title_diff == 0 ? 0 : MS_WINDOW_RATING_WORST;
	}

	switch (priority) {
	case WINDOW_PRIORITY_CLASS:
		if (!class_matches)
			return MS_WINDOW_RATING_WORST;
		return title_diff + (exe_matches ? 0 : MS_WINDOW_RATING_OTHER_EXE);
	case WINDOW_PRIORITY_TITLE:
		return title_diff == 0 ? 0 : MS_WINDOW_RATING_WORST;
	case WINDOW_PRIORITY_EXE:
		return exe_matches ? title_diff : MS_WINDOW_RATING_WORST;
	}
	return MS_WINDOW_RATING_WORST;
}
