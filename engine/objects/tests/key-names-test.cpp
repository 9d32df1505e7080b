/*
 * Checks how key codes turn into names, virtual keys and display texts, and back. The tests run in
 * two settings: with the engine stopped, where lookups must answer without its tables, and with it
 * running. A list of fixed codes and a round trip over the whole code range are applied in both.
 * The text tests read results through two helpers that copy a dstr into a std::string, and the
 * translation tests change engine state before reading texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/dstr.h"
#include "objects/kiv.h"
#include "engine-fixture.h"
#include "test-support.h"

namespace {

std::string key_text(kiv_key_code key)
{
	// Zero-initialised, so array stays null when nothing is written; that becomes an empty string.
	// The text is copied before dstr_free releases it.
	struct dstr str = {};
	kiv_key_to_str(key, &str);
	std::string text = str.array ? str.array : "";
	dstr_free(&str);
	return text;
}

std::string combination_text(uint32_t modifiers, kiv_key_code key)
{
	struct dstr str = {};
	kiv_key_combination_t combination = {modifiers, key};
	kiv_key_combination_to_str(combination, &str);
	std::string text = str.array ? str.array : "";
	dstr_free(&str);
	return text;
}

void expect_names_round_trip()
{
	for (kiv_key_code key = 0; key < KIV_KEY_LAST_VALUE; key++) {
		const char *name = kiv_key_to_name(key);
		// A failed ASSERT returns from this helper alone, so the calling test goes on. It stops
		// the loop before a null or empty name reaches the reverse lookup.
		ASSERT_TRUE(name && *name) << key;
		EXPECT_EQ(kiv_key_from_name(name), key) << name;
	}
}

// The names are the saved-settings format: a few fixed points catch a shifted table.
struct fixed_name {
	kiv_key_code code;
	const char *name;
};
// Codes within a run are consecutive, so its ends pin the middle: F1 is 29 and F35 is 29 + 34 =
// 63, A is 121 and Z is 121 + 25 = 146, MOUSE1 is 433 and MOUSE29 is 433 + 28 = 461. A key
// inserted inside a run moves its end and fails here.
const fixed_name fixed_names[] = {
	{0, "KIV_KEY_NONE"},      {1, "KIV_KEY_RETURN"},     {21, "KIV_KEY_SHIFT"},
	{23, "KIV_KEY_META"},     {29, "KIV_KEY_F1"},        {33, "KIV_KEY_F5"},
	{63, "KIV_KEY_F35"},      {86, "KIV_KEY_0"},         {121, "KIV_KEY_A"},
	{146, "KIV_KEY_Z"},       {433, "KIV_KEY_MOUSE1"},   {461, "KIV_KEY_MOUSE29"},
	{469, "KIV_KEY_VK_CANCEL"}, {470, "KIV_KEY_0x07"},   {528, "KIV_KEY_VK_LWIN"},
	{635, "KIV_KEY_VK_OEM_CLEAR"},
};

class KeyNames : public LeakCheckedTest {};

// Engine running: the name map and the virtual-key table exist.
class KeyNamesWithCore : public LeakCheckedEngineTest {};

TEST_F(KeyNames, FixedCodesWithoutCore)
{
	// With the engine running the lookups could use the name map, and the path without it would go
	// untested.
	ASSERT_FALSE(kiv_initialized());
	for (const fixed_name &f : fixed_names) {
		EXPECT_STREQ(kiv_key_to_name(f.code), f.name);
		EXPECT_EQ(kiv_key_from_name(f.name), f.code) << f.name;
	}
	expect_names_round_trip();
}

TEST_F(KeyNamesWithCore, FixedCodesAndRoundTripThroughTheMap)
{
	for (const fixed_name &f : fixed_names)
		EXPECT_EQ(kiv_key_from_name(f.name), f.code) << f.name;
	expect_names_round_trip();
}

TEST_F(KeyNamesWithCore, UnknownNamesGiveNoKeyWithoutLogging)
{
	test_support::LogCapture log;
	// The entries miss by letter case, a trailing space, a missing prefix, no text at all, or a
	// number one past F35. KIV_KEY_NONE differs: it is a known name, but its code is also the
	// answer for a miss.
	const char *unknown[] = {"KIV_KEY_NONE", "kiv_key_a", "KIV_KEY_a", "", "KIV_KEY_A ", "F5", "KIV_KEY_F36"};
	for (const char *name : unknown)
		EXPECT_EQ(kiv_key_from_name(name), (kiv_key_code)KIV_KEY_NONE) << name;
	EXPECT_EQ(kiv_key_from_name(nullptr), (kiv_key_code)KIV_KEY_NONE);
	EXPECT_TRUE(log.lines.empty());
}

TEST_F(KeyNames, UnknownNamesWithoutCore)
{
	EXPECT_EQ(kiv_key_from_name("kiv_key_a"), (kiv_key_code)KIV_KEY_NONE);
	EXPECT_EQ(kiv_key_from_name(nullptr), (kiv_key_code)KIV_KEY_NONE);
}

TEST_F(KeyNames, CodesOutsideTheTableLogAndGiveEmptyText)
{
	test_support::LogCapture log;
	// 636 is one past the highest code in fixed_names. The answer is an empty string and not null,
	// so callers can print it.
	EXPECT_STREQ(kiv_key_to_name(636), "");
	EXPECT_STREQ(kiv_key_to_name((kiv_key_code)-1), "");
	EXPECT_EQ(log.count(LOG_ERROR, "kiv-hotkey: queried unknown key with code 636"), 1);
	EXPECT_EQ(log.count(LOG_ERROR, "kiv-hotkey: queried unknown key with code -1"), 1);
}

TEST_F(KeyNames, VirtualKeysNeedTheCore)
{
	EXPECT_EQ(kiv_key_to_virtual_key(KIV_KEY_A), 0);
	// META is answered even without the table, while A gives 0 until the engine has built it.
	EXPECT_EQ(kiv_key_to_virtual_key(KIV_KEY_META), 0x5B);
	EXPECT_EQ(kiv_key_from_virtual_key(0x41), (kiv_key_code)KIV_KEY_NONE);
}

TEST_F(KeyNamesWithCore, VirtualKeyTable)
{
	// A vk of 0 means the key has no virtual key. F1 to F24 cover 0x70 to 0x70 + 23 = 0x87, and
	// F25 is the first without one. RETURN has 0x0D but ENTER has none.
	struct {
		kiv_key_code key;
		int vk;
	} cases[] = {
		{KIV_KEY_NONE, 0},          {KIV_KEY_RETURN, 0x0D},        {KIV_KEY_ENTER, 0},
		{KIV_KEY_INSERT, 0x2D},     {KIV_KEY_DELETE, 0x2E},        {KIV_KEY_SHIFT, 0x10},
		{KIV_KEY_CONTROL, 0x11},    {KIV_KEY_META, 0x5B},          {KIV_KEY_ALT, 0x12},
		{KIV_KEY_F1, 0x70},         {KIV_KEY_F24, 0x87},           {KIV_KEY_F25, 0},
		{KIV_KEY_PLUS, 0xBB},       {KIV_KEY_SLASH, 0xBF},         {KIV_KEY_9, 0x39},
		{KIV_KEY_NUMPLUS, 0x6B},    {KIV_KEY_NUMCOMMA, 0},         {KIV_KEY_NUMSLASH, 0x6F},
		{KIV_KEY_NUM9, 0x69},       {KIV_KEY_Z, 0x5A},             {KIV_KEY_ASCIITILDE, 0xC0},
		{KIV_KEY_MOUSE2, 0x02},     {KIV_KEY_MOUSE3, 0x04},        {KIV_KEY_MOUSE6, 0},
		{KIV_KEY_0x41, 0x41},       {KIV_KEY_VK_LWIN, 0x5B},       {KIV_KEY_VK_SLEEP, 0x5F},
		{KIV_KEY_VK_SEPARATOR, 0x6C}, {KIV_KEY_VK_OEM_FJ_JISHO, 0x92}, {KIV_KEY_0xB9, 0xB9},
		{KIV_KEY_0xDA, 0xDA},       {KIV_KEY_VK_OEM_AX, 0xE1},     {KIV_KEY_VK_OEM_ENLW, 0xF4},
		{KIV_KEY_VK_ATTN, 0xF6},    {KIV_KEY_VK_OEM_CLEAR, 0xFE},
	};
	for (auto &c : cases)
		EXPECT_EQ(kiv_key_to_virtual_key(c.key), c.vk) << kiv_key_to_name(c.key);

	// The lowest code wins: letters and digits also have KIV_KEY_0x.. names.
	EXPECT_EQ(kiv_key_from_virtual_key(0x41), (kiv_key_code)KIV_KEY_A);
	EXPECT_EQ(kiv_key_from_virtual_key(0x30), (kiv_key_code)KIV_KEY_0);
	// KIV_KEY_META also has 0x5B and a lower code, 23 against 528, yet the answer is
	// KIV_KEY_VK_LWIN: META is left out of the lowest-code rule.
	EXPECT_EQ(kiv_key_from_virtual_key(0x5B), (kiv_key_code)KIV_KEY_VK_LWIN);
	EXPECT_EQ(kiv_key_from_virtual_key(0xF5), (kiv_key_code)KIV_KEY_BACKTAB);
	EXPECT_EQ(kiv_key_from_virtual_key(0), (kiv_key_code)KIV_KEY_NONE);
	EXPECT_EQ(kiv_key_from_virtual_key(0x1234), (kiv_key_code)KIV_KEY_NONE);

	// Every key with a virtual key leads back to a code with the same virtual key.
	for (kiv_key_code key = 1; key < KIV_KEY_LAST_VALUE; key++) {
		// Virtual keys are compared, not codes, since several codes can share one: KIV_KEY_0x41
		// has 0x41, which leads back to KIV_KEY_A, a different code with the same virtual key.
		int vk = kiv_key_to_virtual_key(key);
		if (vk && key != KIV_KEY_META) {
			EXPECT_EQ(kiv_key_to_virtual_key(kiv_key_from_virtual_key(vk)), vk) << kiv_key_to_name(key);
		}
	}
}

TEST_F(KeyNamesWithCore, KeyTextsWithoutTranslations)
{
	EXPECT_EQ(key_text(KIV_KEY_F15), "F15");
	EXPECT_EQ(key_text(KIV_KEY_F24), "F24");
	EXPECT_EQ(key_text(KIV_KEY_MOUSE3), "Mouse 3");
	EXPECT_EQ(key_text(KIV_KEY_MOUSE29), "Mouse 29");
	EXPECT_EQ(key_text(KIV_KEY_PAUSE), "Pause");
	EXPECT_EQ(key_text(KIV_KEY_META), "Windows");
	EXPECT_EQ(key_text(KIV_KEY_VK_CANCEL), "KIV_KEY_VK_CANCEL");
	EXPECT_EQ(key_text(KIV_KEY_ENTER), "KIV_KEY_ENTER");
	// Keys with a virtual key get the keyboard layout's name (or their key name).
	EXPECT_FALSE(key_text(KIV_KEY_A).empty());
	EXPECT_FALSE(key_text(KIV_KEY_SHIFT).empty());

	struct dstr str = {};
	dstr_copy(&str, "kept");
	// KIV_KEY_NONE leaves the string as it was, whereas a key with a text overwrites it.
	kiv_key_to_str(KIV_KEY_NONE, &str);
	EXPECT_STREQ(str.array, "kept");
	kiv_key_to_str(KIV_KEY_F13, &str);
	EXPECT_STREQ(str.array, "F13") << "the text replaces the content";
	dstr_free(&str);
}

TEST_F(KeyNamesWithCore, CombinationTexts)
{
	// These texts depend on the keyboard layout, so the expected strings are built from them at
	// run time.
	std::string shift = key_text(KIV_KEY_SHIFT);
	std::string control = key_text(KIV_KEY_CONTROL);
	std::string alt = key_text(KIV_KEY_ALT);

	EXPECT_EQ(combination_text(0x80 | 0x2, KIV_KEY_NONE), "Windows + " + shift);
	// The order in the text is fixed as control, Windows, alt, shift, then the key, whatever the
	// order of the bits. Without a key, as in the check above, no separator trails.
	EXPECT_EQ(combination_text(0x2 | 0x4 | 0x8 | 0x80, KIV_KEY_F15),
		  control + " + Windows + " + alt + " + " + shift + " + F15");
	EXPECT_EQ(combination_text(0, KIV_KEY_MOUSE1), "Mouse 1");
	EXPECT_EQ(combination_text(0, KIV_KEY_NONE), "");

	// Appends to what the string already holds.
	struct dstr str = {};
	dstr_copy(&str, "Hold");
	kiv_key_combination_t combination = {0, KIV_KEY_F20};
	kiv_key_combination_to_str(combination, &str);
	EXPECT_STREQ(str.array, "Hold + F20");
	dstr_free(&str);
}

TEST_F(KeyNamesWithCore, TranslationsAndPatterns)
{
	struct kiv_key_translations t = {};
	t.pause = "Untbr";
	t.meta = "Super";
	t.numpad_pattern = "Num %1";
	// No "%1" here: the outer spaces are trimmed and the number is appended after one space,
	// giving "Button 1".
	t.mouse_pattern = "  Button  ";
	kiv_hotkeys_set_translations_s(&t, sizeof(t));

	EXPECT_EQ(key_text(KIV_KEY_PAUSE), "Untbr");
	EXPECT_EQ(key_text(KIV_KEY_META), "Super");
	EXPECT_EQ(combination_text(0x80, KIV_KEY_NONE), "Super");
	EXPECT_EQ(key_text(KIV_KEY_MOUSE1), "Button 1");
	EXPECT_EQ(key_text(KIV_KEY_MOUSE29), "Button 29");

	// A null slot keeps the earlier text; a pattern without "%1" gets the number appended.
	struct kiv_key_translations again = {};
	again.numpad_pattern = "Keypad";
	// Every "%1" is replaced, so button 12 gives "M12/12".
	again.mouse_pattern = "M%1/%1";
	kiv_hotkeys_set_translations_s(&again, sizeof(again));
	EXPECT_EQ(key_text(KIV_KEY_PAUSE), "Untbr");
	EXPECT_EQ(key_text(KIV_KEY_MOUSE12), "M12/12");
}

TEST_F(KeyNamesWithCore, ShortTranslationBlockReadsOnlyLeadingSlots)
{
	struct kiv_key_translations t = {};
	t.insert = "Einfg";
	t.pause = "Untbr";
	t.mouse_pattern = "Taste %1";
	// 8 bytes hold a single 64-bit pointer, so pause and mouse_pattern lie past the stated size
	// and the built-in texts stay.
	kiv_hotkeys_set_translations_s(&t, 8);
	EXPECT_EQ(key_text(KIV_KEY_PAUSE), "Pause");
	EXPECT_EQ(key_text(KIV_KEY_MOUSE2), "Mouse 2");

	// A block larger than the known slots is cut to them.
	struct {
		struct kiv_key_translations t;
		const char *extra[4];
	} larger = {};
	larger.t.pause = "Pausa";
	larger.extra[0] = "ignored";
	kiv_hotkeys_set_translations_s(&larger.t, sizeof(larger));
	EXPECT_EQ(key_text(KIV_KEY_PAUSE), "Pausa");

	kiv_hotkeys_set_translations_s(nullptr, sizeof(t));
}

TEST_F(KeyNames, TranslationsNeedTheCore)
{
	struct kiv_key_translations t = {};
	t.pause = "Untbr";
	// Without the engine there is nowhere to keep the texts, so the call has no effect.
	kiv_hotkeys_set_translations_s(&t, sizeof(t));
	EXPECT_EQ(key_text(KIV_KEY_PAUSE), "Pause");
}

} // namespace
