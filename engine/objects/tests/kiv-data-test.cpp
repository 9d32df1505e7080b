/*
 * Exercises the kiv_data settings object: ordered, named items with a user, a default and an
 * autoselect layer, plus nested objects, arrays, and JSON text and files. The tests fill an object
 * through typed setters, read it back through getters or item handles, and compare values, item
 * order or JSON text. Ownership runs through all of them: created objects, fetched objects and
 * arrays, and item handles are counted references that the test gives back, while strings from the
 * plain getters belong to the object. The last test reads and writes one object from two threads.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "graphics/vec2.h"
#include "graphics/vec4.h"
#include "objects/kiv-data.h"
#include "engine-fixture.h"
#include "test-support.h"

namespace {

// Lists the item names in their stored order. Moving to the next item gives up the handle on the
// current one and leaves null at the end, so a full walk needs no release. A loop that stopped
// early would have to release the item itself.
std::vector<std::string> item_names(kiv_data_t *data)
{
	std::vector<std::string> names;
	kiv_data_item_t *item = kiv_data_first(data);
	for (; item; kiv_data_item_next(&item))
		names.push_back(kiv_data_item_get_name(item));
	return names;
}

// Every test checks that it gives back every block it took.
class KivData : public LeakCheckedTest {};

TEST_F(KivData, GrowingItemMovesToTheEnd)
{
	kiv_data_t *data = kiv_data_create();
	kiv_data_set_string(data, "a", "x");
	kiv_data_set_string(data, "b", "y");
	kiv_data_set_string(data, "a", "z");
	EXPECT_EQ(item_names(data), (std::vector<std::string>{"a", "b"})) << "same size keeps the place";

	// The longer text no longer fits the item's place, so the item is linked in again at the end
	// and the order becomes b, a. Callers therefore cannot rely on items staying in the order they
	// were first set.
	kiv_data_set_string(data, "a", std::string(100, 'q').c_str());
	EXPECT_EQ(item_names(data), (std::vector<std::string>{"b", "a"}));
	EXPECT_EQ(std::string(kiv_data_get_string(data, "a")), std::string(100, 'q'));
	EXPECT_STREQ(kiv_data_get_string(data, "b"), "y");
	kiv_data_release(data);
}

TEST_F(KivData, LayersResolveUserThenDefaultThenAutoselect)
{
	kiv_data_t *data = kiv_data_create();
	kiv_data_set_string(data, "mode", "user");
	kiv_data_set_string(data, "other", "o");
	kiv_data_set_default_string(data, "mode", "default");
	kiv_data_set_autoselect_string(data, "mode", "auto");

	// "mode" was set first but stands last, because adding the default and autoselect values made
	// it grow.
	EXPECT_EQ(item_names(data), (std::vector<std::string>{"other", "mode"}));
	EXPECT_STREQ(kiv_data_get_string(data, "mode"), "user");
	EXPECT_STREQ(kiv_data_get_default_string(data, "mode"), "default");
	EXPECT_STREQ(kiv_data_get_autoselect_string(data, "mode"), "auto");

	// Removing one layer at a time uncovers the next: "user", then "default", then "auto". The
	// autoselect value stays readable on its own throughout.
	kiv_data_unset_user_value(data, "mode");
	EXPECT_STREQ(kiv_data_get_string(data, "mode"), "default");
	EXPECT_STREQ(kiv_data_get_autoselect_string(data, "mode"), "auto");
	kiv_data_unset_default_value(data, "mode");
	EXPECT_STREQ(kiv_data_get_string(data, "mode"), "auto");
	EXPECT_FALSE(kiv_data_has_user_value(data, "mode"));
	EXPECT_TRUE(kiv_data_has_autoselect_value(data, "mode"));

	// Values in other layers survive a user value that changes size back and forth.
	kiv_data_set_default_string(data, "mode", "default2");
	kiv_data_set_string(data, "mode", std::string(70, 'u').c_str());
	kiv_data_set_string(data, "mode", "u");
	EXPECT_STREQ(kiv_data_get_default_string(data, "mode"), "default2");
	EXPECT_STREQ(kiv_data_get_autoselect_string(data, "mode"), "auto");
	// The same check from the other side: growing the autoselect value must leave the user and
	// default values intact.
	kiv_data_set_autoselect_string(data, "mode", std::string(90, 'a').c_str());
	EXPECT_STREQ(kiv_data_get_string(data, "mode"), "u");
	EXPECT_STREQ(kiv_data_get_default_string(data, "mode"), "default2");
	kiv_data_release(data);
}

TEST_F(KivData, DefaultSetterRespectsTypeUserSetterRetypes)
{
	kiv_data_t *data = kiv_data_create();
	kiv_data_set_string(data, "n", "text");
	// The item already holds a string, so a default of another type is ignored and does not
	// convert it.
	kiv_data_set_default_int(data, "n", 5);
	EXPECT_FALSE(kiv_data_has_default_value(data, "n"));

	// A user value does change the type. The old text is gone, so reading the item as a string
	// gives an empty one.
	kiv_data_set_int(data, "n", 7);
	kiv_data_item_t *item = kiv_data_item_byname(data, "n");
	EXPECT_EQ(kiv_data_item_gettype(item), KIV_DATA_NUMBER);
	EXPECT_EQ(kiv_data_item_numtype(item), KIV_DATA_NUM_INT);
	// Releasing takes the handle's address and sets it to null, so it cannot be used by accident
	// afterwards.
	kiv_data_item_release(&item);
	EXPECT_EQ(item, nullptr);
	EXPECT_EQ(kiv_data_get_int(data, "n"), 7);
	EXPECT_STREQ(kiv_data_get_string(data, "n"), "");

	// A retype never leaves a nested object of the old type behind to leak or misread.
	kiv_data_t *nested = kiv_data_create();
	kiv_data_set_default_obj(data, "o", nested);
	// Setting a bool turns the whole item into a bool, which also discards the object in the
	// default layer. The reference held in nested is separate and is still released below.
	kiv_data_set_bool(data, "o", true);
	EXPECT_TRUE(kiv_data_get_bool(data, "o"));
	EXPECT_EQ(kiv_data_get_default_obj(data, "o"), nullptr);
	kiv_data_release(nested);
	kiv_data_release(data);
}

TEST_F(KivData, NumbersConvertBetweenKinds)
{
	// Reading a double as an integer drops the fraction towards zero, so -2.9 gives -2 and not -3.
	struct {
		double stored;
		long long as_int;
	} cases[] = {{2.9, 2}, {-2.9, -2}, {0.5, 0}, {1e3, 1000}};
	kiv_data_t *data = kiv_data_create();
	for (const auto &c : cases) {
		kiv_data_set_double(data, "v", c.stored);
		EXPECT_EQ(kiv_data_get_int(data, "v"), c.as_int) << c.stored;
	}
	kiv_data_set_int(data, "i", 3);
	EXPECT_EQ(kiv_data_get_double(data, "i"), 3.0);
	// A missing item reads as zero or false, the same as a stored zero; only the has-value calls
	// can tell the two apart.
	EXPECT_EQ(kiv_data_get_int(data, "missing"), 0);
	EXPECT_EQ(kiv_data_get_double(data, "missing"), 0.0);
	EXPECT_FALSE(kiv_data_get_bool(data, "missing"));
	kiv_data_release(data);
}

TEST_F(KivData, NullValuesAndArguments)
{
	kiv_data_t *data = kiv_data_create();
	// A null string is stored as an empty one and counts as a set value.
	kiv_data_set_string(data, "s", nullptr);
	EXPECT_TRUE(kiv_data_has_user_value(data, "s"));
	EXPECT_STREQ(kiv_data_get_string(data, "s"), "");

	// A null object also counts as set, although the getter returns null just as it would for a
	// missing item.
	kiv_data_set_obj(data, "o", nullptr);
	EXPECT_TRUE(kiv_data_has_user_value(data, "o"));
	EXPECT_EQ(kiv_data_get_obj(data, "o"), nullptr);

	// Calls on a null object or item do nothing, or return the type's empty value, so callers need
	// no check of their own.
	kiv_data_set_int(nullptr, "x", 1);
	EXPECT_EQ(kiv_data_get_int(nullptr, "x"), 0);
	EXPECT_STREQ(kiv_data_get_string(nullptr, "x"), "");
	EXPECT_EQ(kiv_data_first(nullptr), nullptr);
	EXPECT_EQ(kiv_data_item_gettype(nullptr), KIV_DATA_NULL);
	kiv_data_item_set_int(nullptr, 3);
	kiv_data_release(nullptr);
	kiv_data_release(data);
}

TEST_F(KivData, VectorsAndFrameRates)
{
	kiv_data_t *data = kiv_data_create();
	vec2 untouched = {};
	untouched.x = 7;
	untouched.y = 8;
	// When the item is missing, the caller's vector is left as it was, so a caller can fill in its
	// fallback beforehand.
	kiv_data_get_vec2(data, "pos", &untouched);
	EXPECT_EQ(untouched.x, 7);
	EXPECT_EQ(untouched.y, 8);

	vec4 colour = {};
	// These fractions are exact in binary, so they survive the trip through double and can be
	// compared for equality.
	colour.x = 0.25f;
	colour.y = 0.5f;
	colour.z = 0.75f;
	colour.w = 1.0f;
	kiv_data_set_vec4(data, "colour", &colour);
	vec4 back = {};
	kiv_data_get_vec4(data, "colour", &back);
	EXPECT_EQ(back.x, 0.25f);
	EXPECT_EQ(back.w, 1.0f);
	// A vector is stored as a nested object with one number for each axis, which is why "z" can be
	// read from it directly.
	kiv_data_t *nested = kiv_data_get_obj(data, "colour");
	EXPECT_EQ(kiv_data_get_double(nested, "z"), 0.75);
	kiv_data_release(nested);

	media_frames_per_second fps = {30, 0};
	kiv_data_set_frames_per_second(data, "zero_den", fps, nullptr);
	media_frames_per_second out = {};
	// The rate is stored as given; it is the read that reports a zero denominator as invalid.
	EXPECT_FALSE(kiv_data_get_frames_per_second(data, "zero_den", &out, nullptr));

	fps = {60000, 1001};
	kiv_data_set_frames_per_second(data, "rate", fps, nullptr);
	EXPECT_TRUE(kiv_data_get_frames_per_second(data, "rate", &out, nullptr));
	EXPECT_EQ(out.numerator, 60000u);
	EXPECT_EQ(out.denominator, 1001u);

	// A rate can be stored under an option name instead. The read then returns that name, and the
	// output for the rate may be null.
	kiv_data_set_frames_per_second(data, "named", fps, "match_output");
	const char *option = nullptr;
	EXPECT_TRUE(kiv_data_get_frames_per_second(data, "named", nullptr, &option));
	EXPECT_STREQ(option, "match_output");

	kiv_data_t *huge = kiv_data_create();
	// Both numbers are clamped to the unsigned 32-bit range on reading: 2 to the power of 40
	// becomes 4294967295, and -5 becomes 0. The zero denominator then makes the result false, yet
	// the output is still filled in.
	kiv_data_set_int(huge, "numerator", 1LL << 40);
	kiv_data_set_int(huge, "denominator", -5);
	kiv_data_set_obj(data, "clamped", huge);
	kiv_data_release(huge);
	EXPECT_FALSE(kiv_data_get_frames_per_second(data, "clamped", &out, nullptr));
	EXPECT_EQ(out.numerator, 4294967295u);
	EXPECT_EQ(out.denominator, 0u);
	kiv_data_release(data);
}

TEST_F(KivData, DefaultsSnapshotAndApply)
{
	kiv_data_t *data = kiv_data_create();
	kiv_data_set_string(data, "only_user", "value");
	kiv_data_set_default_int(data, "count", 4);
	kiv_data_set_int(data, "count", 9);
	kiv_data_set_default_bool(data, "flag", true);

	// The snapshot is a new object whose user values are the defaults of the source. "count"
	// therefore gives 4 and not the user's 9, and "only_user", which has no default, becomes an
	// empty string.
	kiv_data_t *defaults = kiv_data_get_defaults(data);
	EXPECT_TRUE(kiv_data_has_user_value(defaults, "only_user"));
	EXPECT_STREQ(kiv_data_get_string(defaults, "only_user"), "");
	EXPECT_EQ(kiv_data_get_int(defaults, "count"), 4);
	EXPECT_TRUE(kiv_data_get_bool(defaults, "flag"));
	kiv_data_release(defaults);

	// Apply copies only user values, and nested objects as fresh copies.
	kiv_data_t *target = kiv_data_create();
	kiv_data_t *old_nested = kiv_data_create();
	kiv_data_set_int(old_nested, "keep", 1);
	kiv_data_set_obj(target, "nested", old_nested);

	kiv_data_t *nested = kiv_data_create();
	kiv_data_set_int(nested, "new", 2);
	kiv_data_set_obj(data, "nested", nested);
	kiv_data_apply(target, data);
	// Changed after the apply on purpose: the target must still read 2, which proves that it holds
	// its own copy.
	kiv_data_set_int(nested, "new", 3);

	EXPECT_EQ(kiv_data_get_int(target, "count"), 9);
	EXPECT_FALSE(kiv_data_has_default_value(target, "count"));
	EXPECT_FALSE(kiv_data_has_user_value(target, "flag"));
	kiv_data_t *copied = kiv_data_get_obj(target, "nested");
	EXPECT_NE(copied, nested);
	EXPECT_EQ(kiv_data_get_int(copied, "new"), 2);
	// A nested object replaces the old one as a whole and is not merged into it, so "keep" is
	// gone.
	EXPECT_FALSE(kiv_data_has_user_value(copied, "keep"));
	kiv_data_release(copied);

	kiv_data_release(nested);
	kiv_data_release(old_nested);
	kiv_data_release(target);
	kiv_data_release(data);
}

TEST_F(KivData, ItemsOutliveTheirObject)
{
	kiv_data_t *data = kiv_data_create();
	kiv_data_set_string(data, "a", "kept");
	kiv_data_set_int(data, "b", 1);
	// The handle holds its own reference, so the item survives the release of the object on the
	// next line.
	kiv_data_item_t *item = kiv_data_item_byname(data, "a");
	kiv_data_release(data);

	EXPECT_STREQ(kiv_data_item_get_string(item), "kept");
	// The setter takes the handle's address because growing the text can move the item, and the
	// handle must then follow it.
	kiv_data_item_set_string(&item, std::string(200, 'g').c_str());
	EXPECT_EQ(std::string(kiv_data_item_get_string(item)), std::string(200, 'g'));
	// Stepping on gives up the last reference to the item, so no separate release is needed.
	EXPECT_FALSE(kiv_data_item_next(&item)) << "an unlinked item has no next";
	EXPECT_EQ(item, nullptr);
}

TEST_F(KivData, ItemRemoveAndClear)
{
	kiv_data_t *data = kiv_data_create();
	kiv_data_set_int(data, "a", 1);
	kiv_data_set_int(data, "b", 2);
	kiv_data_set_default_int(data, "b", 5);
	kiv_data_item_t *item = kiv_data_item_byname(data, "a");
	// Removes the item from the object and gives up the handle in one call.
	kiv_data_item_remove(&item);
	EXPECT_EQ(item, nullptr);
	EXPECT_EQ(item_names(data), (std::vector<std::string>{"b"}));

	// Clearing removes user values only: the user's 2 disappears and the default of 5 shows
	// through. Erasing, by contrast, removes the item with all its layers.
	kiv_data_clear(data);
	EXPECT_FALSE(kiv_data_has_user_value(data, "b"));
	EXPECT_EQ(kiv_data_get_int(data, "b"), 5);
	kiv_data_erase(data, "b");
	EXPECT_TRUE(item_names(data).empty());
	kiv_data_release(data);
}

TEST_F(KivData, ArraysHoldReferences)
{
	kiv_data_array_t *array = kiv_data_array_create();
	kiv_data_t *a = kiv_data_create();
	kiv_data_t *b = kiv_data_create();
	kiv_data_set_int(a, "id", 1);
	kiv_data_set_int(b, "id", 2);

	EXPECT_EQ(kiv_data_array_push_back(array, a), 0u);
	kiv_data_array_insert(array, 1, b); // at the count: appends
	// The array is now b, a, b, with the same object in it twice; each entry counts as a
	// reference.
	kiv_data_array_insert(array, 0, b);
	EXPECT_EQ(kiv_data_array_count(array), 3u);
	EXPECT_EQ(kiv_data_array_item(array, 3), nullptr);

	kiv_data_t *first = kiv_data_array_item(array, 0);
	EXPECT_EQ(kiv_data_get_int(first, "id"), 2);
	kiv_data_release(first);

	// Appending an array to itself must use the count from the start of the call. Three entries
	// become six, and the copying does not chase its own growing end.
	kiv_data_array_push_back_array(array, array);
	EXPECT_EQ(kiv_data_array_count(array), 6u);
	kiv_data_array_erase(array, 0);
	// An index past the end is ignored, so only the first erase takes an entry away.
	kiv_data_array_erase(array, 99);
	EXPECT_EQ(kiv_data_array_count(array), 5u);

	// The array holds references of its own, so the test can release a and b before the array.
	kiv_data_release(a);
	kiv_data_release(b);
	kiv_data_array_release(array);
}


TEST_F(KivData, JsonRoundTripKeepsOrderAndNumberKinds)
{
	const char *text = R"({"b":1,"a":2.0,"s":"\u4e2d\u6587","t":true,"n":null,"o":{"x":[{"k":1},2,"s"]}})";
	kiv_data_t *data = kiv_data_create_from_json(text);
	ASSERT_NE(data, nullptr);

	// Items keep the order of the text and are not sorted by name.
	EXPECT_EQ(item_names(data), (std::vector<std::string>{"b", "a", "s", "t", "n", "o"}));
	kiv_data_item_t *a = kiv_data_item_byname(data, "a");
	// The 2.0 is kept as a double and written back as "2.0", while the 1 stays an integer.
	EXPECT_EQ(kiv_data_item_numtype(a), KIV_DATA_NUM_DOUBLE);
	kiv_data_item_release(&a);

	kiv_data_t *o = kiv_data_get_obj(data, "o");
	kiv_data_array_t *x = kiv_data_get_array(o, "x");
	EXPECT_EQ(kiv_data_array_count(x), 1u) << "only object elements are kept";
	kiv_data_array_release(x);
	kiv_data_release(o);

	// The two escaped characters come back as plain UTF-8, three bytes each. The number and the
	// string inside "x" are missing because they were dropped on reading.
	EXPECT_STREQ(kiv_data_get_json(data),
		     "{\"b\":1,\"a\":2.0,\"s\":\"\xe4\xb8\xad\xe6\x96\x87\",\"t\":true,\"n\":null,\"o\":{\"x\":[{\"k\":1}]}}");
	// The last text is kept inside the object, so asking twice gives the same pointer. The caller
	// must not free it.
	EXPECT_EQ(kiv_data_get_last_json(data), kiv_data_get_last_json(data));
	kiv_data_release(data);
}

TEST_F(KivData, JsonTextForms)
{
	kiv_data_t *data = kiv_data_create();
	EXPECT_STREQ(kiv_data_get_json(data), "{}");

	kiv_data_set_default_int(data, "d", 3);
	// Plain JSON holds user values only; a default appears just in the variant that asks for
	// defaults.
	EXPECT_STREQ(kiv_data_get_json(data), "{}");
	EXPECT_STREQ(kiv_data_get_json_with_defaults(data), "{\"d\":3}");

	kiv_data_t *nested = kiv_data_create();
	kiv_data_set_string(nested, "k", "v");
	kiv_data_set_obj(data, "n", nested);
	kiv_data_release(nested);
	// Nested levels are indented by four spaces. The default "d" is left out here too.
	EXPECT_STREQ(kiv_data_get_json_pretty(data), "{\n    \"n\": {\n        \"k\": \"v\"\n    }\n}");

	// A top-level array is valid JSON but has no named items, so the result is an empty object and
	// not null.
	kiv_data_t *from_array = kiv_data_create_from_json("[1,2]");
	ASSERT_NE(from_array, nullptr);
	EXPECT_STREQ(kiv_data_get_json(from_array), "{}");
	kiv_data_release(from_array);
	EXPECT_EQ(kiv_data_get_json(nullptr), nullptr);
	kiv_data_release(data);
}

TEST_F(KivData, JsonRejectsInvalidTextWithOneErrorLine)
{
	// A repeated key is refused at the top level and inside a nested object alike, instead of
	// letting the last value win. The other two texts are cut short and not JSON at all.
	const char *bad_texts[] = {
		R"({"a":1,"a":2})",
		R"({"o":{"k":1,"k":1}})",
		R"({"a":)",
		"not json",
	};
	for (const char *text : bad_texts) {
		// A fresh capture for each text, so the check for exactly one line counts that text's
		// message alone.
		test_support::LogCapture log;
		kiv_data_t *data = kiv_data_create_from_json(text);
		EXPECT_EQ(data, nullptr) << text;
		ASSERT_EQ(log.lines.size(), 1u) << text;
		EXPECT_EQ(log.lines[0].first, LOG_ERROR);
		// A match at position 0 means that the line starts with this prefix; the rest of the
		// message is left open.
		EXPECT_EQ(log.lines[0].second.rfind("kiv-data: [kiv_data_create_from_json] Failed reading json string (", 0),
			  0u);
	}
}

using test_support::temp_path;
using test_support::write_file_bytes;

std::string read_all(const std::string &path)
{
	return test_support::read_file_or_missing(path);
}

TEST_F(KivData, JsonFilesSafeSaveAndBackupRecovery)
{
	const std::string path = temp_path("settings.json");
	// The extensions are passed without a dot, and the save adds it.
	const std::string backup = path + ".bak";

	kiv_data_t *data = kiv_data_create();
	kiv_data_set_int(data, "version", 1);
	ASSERT_TRUE(kiv_data_save_json_safe(data, path.c_str(), "tmp", "bak"));
	kiv_data_set_int(data, "version", 2);
	// The second save keeps the previous file as the backup. The backup thus holds version 1 in
	// compact form, while the main file holds version 2.
	ASSERT_TRUE(kiv_data_save_json_pretty_safe(data, path.c_str(), "tmp", "bak"));
	EXPECT_EQ(read_all(backup), "{\"version\":1}");
	kiv_data_release(data);

	// A broken main file falls back to the backup, which then stands at the main path.
	write_file_bytes(path, "{ broken");
	kiv_data_t *loaded = nullptr;
	{
		test_support::LogCapture log;
		loaded = kiv_data_create_from_json_file_safe(path.c_str(), "bak");
		EXPECT_TRUE(log.contains(LOG_WARNING, "attempting backup file"));
	}
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(kiv_data_get_int(loaded, "version"), 1);
	EXPECT_EQ(read_all(path), "{\"version\":1}");
	kiv_data_release(loaded);

	write_file_bytes(path, "{ broken");
	{
		test_support::LogCapture log;
		EXPECT_EQ(kiv_data_create_from_json_file_safe(path.c_str(), ""), nullptr);
	}

	EXPECT_EQ(kiv_data_create_from_json_file((path + ".missing").c_str()), nullptr);
	// The save is refused before the file is touched, so the broken text written above is still
	// there.
	EXPECT_FALSE(kiv_data_save_json(nullptr, path.c_str()));
	EXPECT_EQ(read_all(path), "{ broken") << "a null object never overwrites a file";

	// The results are ignored, so it does not matter if one of the files is already gone.
	remove(path.c_str());
	remove(backup.c_str());
}

} // namespace

namespace {

// One thread keeps rewriting a status text while another reads copies of it.
TEST_F(KivData, ConcurrentWriterAndCopyReader)
{
	kiv_data_t *data = kiv_data_create();
	// Set before the writer starts, so the reader finds a value from its first pass on.
	kiv_data_set_string(data, "asr_status", "starting");
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		for (int i = 0; i < 20000; i++) {
			// The text runs from 7 to 103 characters and keeps changing length, so the writer
			// often resizes the item while it is being read.
			std::string status = "status " + std::string(i % 97, 'x');
			kiv_data_set_string(data, "asr_status", status.c_str());
			kiv_data_set_int(data, "counter", i);
		}
		stop = true;
	});
	// At least one read, even when the writer finishes before this thread gets going.
	int reads = 0;
	do {
		// The reader takes a copy because a pointer into the object could be freed by the writer's
		// next change.
		char *copy = kiv_data_get_string_copy(data, "asr_status");
		ASSERT_NE(copy, nullptr);
		const std::string text(copy);
		bfree(copy);
		if (text != "starting") {
			// Every text written has the prefix "status " followed by nothing but x from position
			// 7 on. A copy taken halfway through a write would break one of these two checks.
			ASSERT_EQ(text.rfind("status ", 0), 0u) << text;
			ASSERT_EQ(text.find_first_not_of('x', 7), std::string::npos) << text;
		}
		reads++;
	} while (!stop);
	// The join comes before the last read, so the counter must hold the final loop value, 19999.
	writer.join();
	EXPECT_GT(reads, 0);
	EXPECT_EQ(kiv_data_get_int(data, "counter"), 19999);
	kiv_data_release(data);
}

} // namespace
