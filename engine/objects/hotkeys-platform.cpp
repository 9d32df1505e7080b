// The Windows key layer under the hotkeys: engine key codes to virtual keys and back, the
// "is this key down now" test, display texts of keys, and the thread that polls the
// keyboard and presses and releases bindings.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/dstr.h"
#include "foundation/profiler.h"
#include "foundation/threading.h"
#include "objects/hotkeys-internal.h"
#include "objects/kiv-internal.h"

namespace {

// Every key code not covered maps to 0 (no virtual key). Ranges map element by element.
struct virtual_key_range {
	// Both ends are inclusive, and a key's virtual key is first_vk + (key - first_key).
	int first_key;
	int last_key;
	uint32_t first_vk;
	uint32_t last_vk;
};

// The F1 to F24 row, for example, covers 0x70 to 0x87, so the key four places after F1 becomes
// 0x74. A new row must not overlap another, because the later row would overwrite the earlier one
// in the table.
constexpr virtual_key_range virtual_key_ranges[] = {
	{KIV_KEY_RETURN, KIV_KEY_RETURN, 0x0D, 0x0D},
	{KIV_KEY_ESCAPE, KIV_KEY_ESCAPE, 0x1B, 0x1B},
	{KIV_KEY_TAB, KIV_KEY_TAB, 0x09, 0x09},
	{KIV_KEY_BACKTAB, KIV_KEY_BACKTAB, 0xF5, 0xF5},
	{KIV_KEY_BACKSPACE, KIV_KEY_BACKSPACE, 0x08, 0x08},
	{KIV_KEY_INSERT, KIV_KEY_DELETE, 0x2D, 0x2E},
	{KIV_KEY_PAUSE, KIV_KEY_PAUSE, 0x13, 0x13},
	{KIV_KEY_PRINT, KIV_KEY_PRINT, 0x2C, 0x2C},
	{KIV_KEY_CLEAR, KIV_KEY_CLEAR, 0x0C, 0x0C},
	{KIV_KEY_HOME, KIV_KEY_HOME, 0x24, 0x24},
	{KIV_KEY_END, KIV_KEY_END, 0x23, 0x23},
	{KIV_KEY_LEFT, KIV_KEY_DOWN, 0x25, 0x28},
	{KIV_KEY_PAGEUP, KIV_KEY_PAGEDOWN, 0x21, 0x22},
	{KIV_KEY_SHIFT, KIV_KEY_CONTROL, 0x10, 0x11},
	{KIV_KEY_ALT, KIV_KEY_ALT, 0x12, 0x12},
	{KIV_KEY_CAPSLOCK, KIV_KEY_CAPSLOCK, 0x14, 0x14},
	{KIV_KEY_NUMLOCK, KIV_KEY_SCROLLLOCK, 0x90, 0x91},
	{KIV_KEY_F1, KIV_KEY_F24, 0x70, 0x87},
	{KIV_KEY_SPACE, KIV_KEY_SPACE, 0x20, 0x20},
	{KIV_KEY_APOSTROPHE, KIV_KEY_APOSTROPHE, 0xDE, 0xDE},
	{KIV_KEY_PLUS, KIV_KEY_SLASH, 0xBB, 0xBF},
	{KIV_KEY_0, KIV_KEY_9, 0x30, 0x39},
	{KIV_KEY_NUMASTERISK, KIV_KEY_NUMPLUS, 0x6A, 0x6B},
	{KIV_KEY_NUMMINUS, KIV_KEY_NUMSLASH, 0x6D, 0x6F},
	{KIV_KEY_NUM0, KIV_KEY_NUM9, 0x60, 0x69},
	{KIV_KEY_SEMICOLON, KIV_KEY_SEMICOLON, 0xBA, 0xBA},
	{KIV_KEY_A, KIV_KEY_Z, 0x41, 0x5A},
	{KIV_KEY_BRACKETLEFT, KIV_KEY_BRACKETRIGHT, 0xDB, 0xDD},
	{KIV_KEY_ASCIITILDE, KIV_KEY_ASCIITILDE, 0xC0, 0xC0},
	{KIV_KEY_KANJI, KIV_KEY_KANJI, 0x19, 0x19},
	{KIV_KEY_MUHENKAN, KIV_KEY_MUHENKAN, 0x1D, 0x1D},
	{KIV_KEY_HENKAN, KIV_KEY_HENKAN, 0x1C, 0x1C},
	{KIV_KEY_TOUROKU, KIV_KEY_TOUROKU, 0x94, 0x94},
	{KIV_KEY_MASSYO, KIV_KEY_MASSYO, 0x93, 0x93},
	{KIV_KEY_HANGUL, KIV_KEY_HANGUL, 0x15, 0x15},
	{KIV_KEY_MOUSE1, KIV_KEY_MOUSE2, 0x01, 0x02},
	{KIV_KEY_MOUSE3, KIV_KEY_MOUSE5, 0x04, 0x06},
	{KIV_KEY_BACKSLASH_RT102, KIV_KEY_BACKSLASH_RT102, 0xE2, 0xE2},
	{KIV_KEY_VK_CANCEL, KIV_KEY_VK_CANCEL, 0x03, 0x03},
	{KIV_KEY_0x07, KIV_KEY_0x07, 0x07, 0x07},
	{KIV_KEY_0x0A, KIV_KEY_0x0B, 0x0A, 0x0B},
	{KIV_KEY_0x0E, KIV_KEY_0x0F, 0x0E, 0x0F},
	{KIV_KEY_0x16, KIV_KEY_VK_FINAL, 0x16, 0x18},
	{KIV_KEY_0x1A, KIV_KEY_0x1A, 0x1A, 0x1A},
	{KIV_KEY_VK_ACCEPT, KIV_KEY_VK_MODECHANGE, 0x1E, 0x1F},
	{KIV_KEY_VK_SELECT, KIV_KEY_VK_EXECUTE, 0x29, 0x2B},
	{KIV_KEY_VK_HELP, KIV_KEY_VK_SLEEP, 0x2F, 0x5F},
	{KIV_KEY_VK_SEPARATOR, KIV_KEY_VK_SEPARATOR, 0x6C, 0x6C},
	{KIV_KEY_0x88, KIV_KEY_0x8F, 0x88, 0x8F},
	{KIV_KEY_VK_OEM_FJ_JISHO, KIV_KEY_VK_OEM_FJ_JISHO, 0x92, 0x92},
	{KIV_KEY_VK_OEM_FJ_LOYA, KIV_KEY_0xB9, 0x95, 0xB9},
	{KIV_KEY_0xC1, KIV_KEY_0xDA, 0xC1, 0xDA},
	{KIV_KEY_VK_OEM_8, KIV_KEY_VK_OEM_AX, 0xDF, 0xE1},
	{KIV_KEY_VK_ICO_HELP, KIV_KEY_VK_OEM_ENLW, 0xE3, 0xF4},
	{KIV_KEY_VK_ATTN, KIV_KEY_VK_OEM_CLEAR, 0xF6, 0xFE},
};

// Runs at compile time, so a row that does not fit stops the build instead of giving wrong keys at
// run time.
constexpr bool virtual_key_ranges_consistent()
{
	// Each range must end on the virtual key its last name stands for.
	for (const virtual_key_range &r : virtual_key_ranges) {
		// Also keeps virtual_key_table_init inside its array, which has KIV_KEY_LAST_VALUE
		// entries.
		if (r.last_key < r.first_key || r.last_key >= KIV_KEY_LAST_VALUE)
			return false;
		// Both spans must be equally long: for F1 to F24, 0x87 - 0x70 = 23 must equal the distance
		// between the two key codes.
		if (r.last_vk - r.first_vk != (uint32_t)(r.last_key - r.first_key))
			return false;
	}
	return true;
}
static_assert(virtual_key_ranges_consistent(), "each key range matches its virtual-key range");

// KIV_KEY_META stands for either Windows key, which one table entry cannot express, so the
// functions below handle it before they look at the table.
constexpr uint32_t vk_lwin = 0x5B;
constexpr uint32_t vk_rwin = 0x5C;
// Serves as both the wait between polls and the interval reported to the profiler.
constexpr unsigned hotkey_poll_ms = 25;

// The top bit says the key is down now. The low bit, which tells of presses since an earlier call,
// is ignored.
bool async_key_down(int vk)
{
	return (GetAsyncKeyState(vk) & 0x8000) != 0;
}

// Read once per poll, so every binding in that poll is judged against the same set of modifiers.
uint32_t held_modifiers(void)
{
	uint32_t modifiers = 0;
	if (key_is_pressed(KIV_KEY_SHIFT))
		modifiers |= KIV_KEY_MODIFIER_SHIFT;
	if (key_is_pressed(KIV_KEY_CONTROL))
		modifiers |= KIV_KEY_MODIFIER_CONTROL;
	if (key_is_pressed(KIV_KEY_ALT))
		modifiers |= KIV_KEY_MODIFIER_ALT;
	if (key_is_pressed(KIV_KEY_META))
		modifiers |= KIV_KEY_MODIFIER_COMMAND;
	return modifiers;
}

// Decides whether one binding is held now and turns changes into a press or a release. Being held
// needs matching modifiers and, if a key is bound, that key down after the modifiers were armed.
void hotkey_binding_evaluate(kiv_hotkey_binding_t *binding, uint32_t modifiers, bool no_press,
			     bool exact_modifiers)
{
	uint32_t bound = binding->key.modifiers;
	// With Ctrl bound and Ctrl+Shift held, the exact test fails, while the loose one passes
	// because every bound modifier is down.
	bool match = exact_modifiers ? bound == modifiers : (bound & modifiers) == bound;
	bool modifiers_only = binding->key.key == KIV_KEY_NONE;

	// With no modifier to wait for, the loose mode is armed from the start, so a plain key can
	// press on the first poll that sees it down.
	if (!exact_modifiers && !bound)
		binding->modifiers_armed = true;

	bool held = true;
	// A binding with neither key nor modifiers is never held; otherwise it would match whenever
	// nothing is pressed.
	if (!bound && modifiers_only)
		held = false;
	else if ((!binding->modifiers_armed && !modifiers_only) || !match)
		held = false;
	else if (!modifiers_only && !key_is_pressed(binding->key.key))
		held = false;

	if (held) {
		// While presses are disabled, pressed stays false, so a combination still held when they
		// are enabled again is pressed on the next poll. Releases are not held back by no_press.
		if (!binding->pressed && !no_press)
			hotkey_binding_press(binding);
		return;
	}

	// Arms for the next poll. If Ctrl and A both go down between two polls, the first poll only
	// arms Ctrl+A and the next one, about 25 ms later, presses it. If Ctrl was already seen alone,
	// A presses at once.
	binding->modifiers_armed = match;
	if (binding->pressed)
		hotkey_binding_release(binding);
}

// One pass over all bindings. The caller holds the hotkey mutex, as the press and release
// functions require.
void hotkeys_poll(void)
{
	kiv_core_hotkeys *hotkeys = &kiv->hotkeys;
	uint32_t modifiers = held_modifiers();

	// A callback may add or remove bindings (and so move the array): index afresh each
	// time instead of holding a pointer across the call.
	for (size_t i = 0; i < hotkeys->bindings.num; i++)
		hotkey_binding_evaluate(&hotkeys->bindings.array[i], modifiers, hotkeys->background_press_disabled,
					hotkeys->exact_modifiers);
}

// Stores a copy, so the caller keeps its text. The key is used as an index without a check and
// must be below KIV_KEY_LAST_VALUE. The old text is freed before the new one is copied, so text
// must not point into the slot.
void key_text_set(kiv_key_code key, const char *text)
{
	char **slot = &kiv->hotkeys.key_texts[key];
	bfree(*slot);
	*slot = bstrdup(text);
}

// Copies a pattern with "%1" where the number goes, trimmed; a pattern without "%1" gets
// the number appended after a space.
void key_text_pattern_prepare(struct dstr *pattern, const char *text)
{
	dstr_copy(pattern, text);
	dstr_depad(pattern);
	if (!dstr_find(pattern, "%1"))
		dstr_cat(pattern, " %1");
}

// Sets the texts of count consecutive keys. "Numpad %1" with first number 0 and count 10 gives
// "Numpad 0" to "Numpad 9".
void key_text_pattern_apply(const struct dstr *pattern, kiv_key_code first_key, int first_number, int count)
{
	struct dstr text = {};
	for (int i = 0; i < count; i++) {
		char number[16];
		snprintf(number, sizeof(number), "%d", first_number + i);
		// Starts again from the pattern each time, because the replacement below uses up the "%1".
		dstr_copy_dstr(&text, pattern);
		dstr_replace(&text, "%1", number);
		key_text_set(first_key + (kiv_key_code)i, text.array);
	}
	dstr_free(&text);
}

// A key without text adds nothing, not even the separator, so no stray " + " appears.
void key_combination_append(struct dstr *str, kiv_key_code key)
{
	struct dstr part = {};
	kiv_key_to_str(key, &part);
	if (!dstr_is_empty(&part)) {
		if (!dstr_is_empty(str))
			dstr_cat(str, " + ");
		dstr_cat_dstr(str, &part);
	}
	dstr_free(&part);
}

} // namespace

// The zeroed allocation gives keys outside every range the value 0, meaning no virtual key. The
// pointer is stored in the core only after the table is filled.
bool virtual_key_table_init(void)
{
	uint32_t *table = (uint32_t *)bzalloc(sizeof(uint32_t) * KIV_KEY_LAST_VALUE);
	for (const virtual_key_range &r : virtual_key_ranges) {
		for (int key = r.first_key; key <= r.last_key; key++)
			table[key] = r.first_vk + (uint32_t)(key - r.first_key);
	}
	kiv->hotkeys.virtual_keys = table;
	return true;
}

void virtual_key_table_free(void)
{
	bfree(kiv->hotkeys.virtual_keys);
	kiv->hotkeys.virtual_keys = nullptr;
}

bool key_is_pressed(kiv_key_code key)
{
	if (key == KIV_KEY_META)
		return async_key_down(vk_lwin) || async_key_down(vk_rwin);

	// A key without a virtual key counts as not pressed, and Windows is not asked about it.
	int vk = kiv_key_to_virtual_key(key);
	return vk != 0 && async_key_down(vk);
}

// Polls until kiv_hotkeys_stop ends the thread.
void *hotkey_thread_main(void *)
{
	os_set_thread_name("libkiv: hotkey thread");

	// The bytes C2 A0 are a UTF-8 no-break space; with the current interval the name shows 25 ms.
	const char *profile_name =
		profile_store_name(kiv_get_profiler_name_store(), "kiv_hotkey_thread(%g\xC2\xA0ms)", (double)hotkey_poll_ms);
	// The profiler takes the expected interval in nanoseconds: 25 * 1,000,000.
	profile_register_root(profile_name, (uint64_t)hotkey_poll_ms * 1000000);

	kiv_core_hotkeys *hotkeys = &kiv->hotkeys;
	// The wait is both timer and stop signal: a timeout means poll again, while a signalled event
	// or an error ends the loop. The time a poll takes comes on top of the 25 ms.
	while (os_event_timedwait(hotkeys->stop_event, hotkey_poll_ms) == OS_ETIMEDOUT) {
		// Held for the whole poll, including the callbacks it runs, so a slow callback delays
		// every other user of the mutex.
		pthread_mutex_lock(&hotkeys->mutex);
		profile_start(profile_name);
		hotkeys_poll();
		profile_end(profile_name);
		pthread_mutex_unlock(&hotkeys->mutex);

		profile_reenable_thread();
	}
	return nullptr;
}

// Returns 0 when there is no virtual key, no core or no table yet, or when the code is out of
// range. KIV_KEY_META gives the left Windows key and needs no table.
int kiv_key_to_virtual_key(kiv_key_code key)
{
	if (key == KIV_KEY_META)
		return (int)vk_lwin;
	if (!kiv || !kiv->hotkeys.virtual_keys || key >= KIV_KEY_LAST_VALUE)
		return 0;
	return (int)kiv->hotkeys.virtual_keys[key];
}

// Searches the table in key-code order and returns the first match, so its cost grows with the
// number of key codes.
kiv_key_code kiv_key_from_virtual_key(int vkey)
{
	if (!kiv || !kiv->hotkeys.virtual_keys)
		return KIV_KEY_NONE;
	for (int key = 0; key < KIV_KEY_LAST_VALUE; key++) {
		if ((int)kiv->hotkeys.virtual_keys[key] == vkey)
			return (kiv_key_code)key;
	}
	return KIV_KEY_NONE;
}

// Replaces str with a display text for the key. Function keys from F13, mouse buttons, Pause and
// the Windows key are handled here; the others are named by Windows, with the constant name as the
// last resort.
void kiv_key_to_str(kiv_key_code key, struct dstr *str)
{
	if (!kiv_ptr_valid(str, "kiv_key_to_str"))
		return;
	// str is left as it was, so a caller that passed an empty string can tell that there is no
	// text.
	if (key == KIV_KEY_NONE)
		return;

	const char *translated = nullptr;
	if (kiv && key < KIV_KEY_LAST_VALUE)
		translated = kiv->hotkeys.key_texts[key];

	// The number is counted from F13: the key two places after it gives 2 + 13, "F15".
	if (key >= KIV_KEY_F13 && key <= KIV_KEY_F24) {
		dstr_printf(str, "F%d", (int)(key - KIV_KEY_F13 + 13));
		return;
	}
	if (key >= KIV_KEY_MOUSE1 && key <= KIV_KEY_MOUSE29) {
		if (translated)
			dstr_copy(str, translated);
		else
			dstr_printf(str, "Mouse %d", (int)(key - KIV_KEY_MOUSE1 + 1));
		return;
	}
	if (key == KIV_KEY_PAUSE) {
		dstr_copy(str, translated ? translated : "Pause");
		return;
	}
	if (key == KIV_KEY_META) {
		dstr_copy(str, translated ? translated : "Windows");
		return;
	}

	UINT vk = (UINT)kiv_key_to_virtual_key(key);
	// GetKeyNameTextW expects the scan code in bits 16 to 23, laid out as in a keyboard message.
	LONG lparam = (LONG)(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC) << 16);
	switch (vk) {
	case VK_PRIOR:
	case VK_NEXT:
	case VK_END:
	case VK_HOME:
	case VK_LEFT:
	case VK_UP:
	case VK_RIGHT:
	case VK_DOWN:
	case VK_INSERT:
	case VK_DELETE:
	case VK_NUMLOCK:
		// Bit 24 marks an extended key. Without it these keys share scan codes with the numeric
		// pad, and Insert would get the name of numpad 0.
		lparam |= 1 << 24;
		break;
	default:
		break;
	}

	// Codes from KIV_KEY_VK_CANCEL to KIV_KEY_VK_OEM_CLEAR skip the Windows name and show their
	// constant name.
	bool windows_named = key < KIV_KEY_VK_CANCEL || key > KIV_KEY_VK_OEM_CLEAR;
	wchar_t name[128];
	// A zero lparam means there is no scan code to look up. That case, or a failed lookup, falls
	// through to the constant name.
	if (windows_named && lparam != 0 && GetKeyNameTextW(lparam, name, 128) > 0) {
		name[127] = 0;
		dstr_from_wcs(str, name);
		return;
	}
	dstr_copy(str, kiv_key_to_name(key));
}

// Appends to str without clearing it, always in the order Control, Windows, Alt, Shift, key.
// Control and Shift with F13 give the two modifier names and "F13", joined by " + ".
void kiv_key_combination_to_str(kiv_key_combination_t combination, struct dstr *str)
{
	if (!kiv_ptr_valid(str, "kiv_key_combination_to_str"))
		return;
	if (combination.modifiers & KIV_KEY_MODIFIER_CONTROL)
		key_combination_append(str, KIV_KEY_CONTROL);
	if (combination.modifiers & KIV_KEY_MODIFIER_COMMAND)
		key_combination_append(str, KIV_KEY_META);
	if (combination.modifiers & KIV_KEY_MODIFIER_ALT)
		key_combination_append(str, KIV_KEY_ALT);
	if (combination.modifiers & KIV_KEY_MODIFIER_SHIFT)
		key_combination_append(str, KIV_KEY_SHIFT);
	if (combination.key != KIV_KEY_NONE)
		key_combination_append(str, combination.key);
}

// Takes the caller's struct size, so a caller with a shorter struct still works: only size bytes
// are read and the remaining fields stay null.
void kiv_hotkeys_set_translations_s(struct kiv_key_translations *translations, size_t size)
{
	if (!translations || !kiv)
		return;

	struct kiv_key_translations t = {};
	// Copies the smaller of the two sizes, so neither struct is overrun.
	memcpy(&t, translations, size < sizeof(t) ? size : sizeof(t));

	// The texts are only borrowed from the caller here; key_text_set makes the copies that are
	// kept.
	const struct {
		const char *text;
		kiv_key_code key;
	} single[] = {
		{t.insert, KIV_KEY_INSERT},
		{t.delete_key, KIV_KEY_DELETE},
		{t.home, KIV_KEY_HOME},
		{t.end, KIV_KEY_END},
		{t.page_up, KIV_KEY_PAGEUP},
		{t.page_down, KIV_KEY_PAGEDOWN},
		{t.num_lock, KIV_KEY_NUMLOCK},
		{t.scroll_lock, KIV_KEY_SCROLLLOCK},
		{t.caps_lock, KIV_KEY_CAPSLOCK},
		{t.backspace, KIV_KEY_BACKSPACE},
		{t.tab, KIV_KEY_TAB},
		{t.print, KIV_KEY_PRINT},
		{t.pause, KIV_KEY_PAUSE},
		{t.shift, KIV_KEY_SHIFT},
		{t.alt, KIV_KEY_ALT},
		{t.control, KIV_KEY_CONTROL},
		{t.meta, KIV_KEY_META},
		{t.menu, KIV_KEY_MENU},
		{t.space, KIV_KEY_SPACE},
		{t.escape, KIV_KEY_ESCAPE},
		{t.numpad_divide, KIV_KEY_NUMSLASH},
		{t.numpad_multiply, KIV_KEY_NUMASTERISK},
		{t.numpad_minus, KIV_KEY_NUMMINUS},
		{t.numpad_plus, KIV_KEY_NUMPLUS},
		{t.numpad_decimal, KIV_KEY_NUMPERIOD},
	};
	// A null text leaves the key's stored text unchanged.
	for (const auto &s : single) {
		if (s.text)
			key_text_set(s.key, s.text);
	}

	// One buffer serves both patterns: preparing the second overwrites the first, whose texts have
	// already been copied into the slots.
	struct dstr pattern = {};
	if (t.numpad_pattern) {
		key_text_pattern_prepare(&pattern, t.numpad_pattern);
		key_text_pattern_apply(&pattern, KIV_KEY_NUM0, 0, 10);
	}
	if (t.mouse_pattern) {
		key_text_pattern_prepare(&pattern, t.mouse_pattern);
		// Numbers the buttons from 1, and 29 matches the KIV_KEY_MOUSE1 to KIV_KEY_MOUSE29 range
		// that kiv_key_to_str reads back.
		key_text_pattern_apply(&pattern, KIV_KEY_MOUSE1, 1, 29);
	}
	dstr_free(&pattern);
}
