#include <gtest/gtest.h>

#include <stdio.h>
#include <string>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "objects/properties.h"
#include "engine-fixture.h"
#include "test-support.h"

namespace {


class Properties : public LeakCheckedTest {
protected:

	std::vector<std::string> warnings() const
	{
		std::vector<std::string> texts;
		for (const auto &line : log.lines)
			if (line.first == LOG_WARNING)
				texts.push_back(line.second);
		return texts;
	}

	test_support::LogCapture log;
};

TEST_F(Properties, NamesAreUniqueAcrossTheWholeTree)
{
	kiv_properties_t *props = kiv_properties_create();
	ASSERT_NE(kiv_properties_add_bool(props, "a", "A"), nullptr);

	kiv_properties_t *content = kiv_properties_create();
	ASSERT_NE(kiv_properties_add_group(props, "g", "G", 1, content), nullptr);
	EXPECT_EQ(kiv_properties_add_int(content, "a", "again", 0, 10, 1), nullptr);
	ASSERT_EQ(warnings().size(), 1u);
	EXPECT_EQ(warnings()[0], "Property 'a' exists");

	ASSERT_NE(kiv_properties_add_float(content, "inner", "Inner", 0, 1, 0.1), nullptr);
	EXPECT_EQ(kiv_properties_add_text(props, "inner", "dup", 0), nullptr);
	EXPECT_EQ(kiv_properties_get(props, "inner"), kiv_properties_get(content, "inner"));
	EXPECT_EQ(kiv_properties_get_parent(content), props);
	EXPECT_EQ(kiv_properties_get_parent(props), nullptr);
	kiv_properties_destroy(props);
}

TEST_F(Properties, GroupsRefuseCyclesAndClashingContent)
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_properties_add_bool(props, "x", "X");

	kiv_properties_t *clashing = kiv_properties_create();
	kiv_properties_add_bool(clashing, "x", "X again");
	EXPECT_EQ(kiv_properties_add_group(props, "g1", "G1", 1, clashing), nullptr);
	kiv_properties_destroy(clashing);

	EXPECT_EQ(kiv_properties_add_group(props, "self", "Self", 1, props), nullptr);
	EXPECT_EQ(kiv_properties_add_group(props, "none", "None", 1, nullptr), nullptr);

	// A content holding a group whose content is the parent collection would loop.
	kiv_properties_t *outer = kiv_properties_create();
	kiv_properties_t *inner = kiv_properties_create();
	kiv_properties_add_group(inner, "back", "Back", 1, props);
	kiv_properties_add_group(outer, "wrap", "Wrap", 1, inner);
	EXPECT_EQ(kiv_properties_add_group(props, "g2", "G2", 1, outer), nullptr);

	// Take props back out of inner before destroying the trees apart.
	kiv_property_t *back = kiv_properties_get(inner, "back");
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(kiv_property_group_content(back), props);
	kiv_properties_destroy(outer);
}

TEST_F(Properties, ListsKeepTheirFormat)
{
	kiv_properties_t *props = kiv_properties_create();
	EXPECT_EQ(kiv_properties_add_list(props, "editable_int", "E", 1, 1), nullptr);
	ASSERT_EQ(warnings().size(), 1u);
	EXPECT_EQ(warnings()[0], "List 'editable_int', error: Editable combo boxes must be of the 'string' type");

	kiv_property_t *ints = kiv_properties_add_list(props, "plain_int", "P", 0, 1);
	ASSERT_NE(ints, nullptr);
	kiv_property_t *strings = kiv_properties_add_list(props, "device_id", "Device", 2, 3);
	ASSERT_NE(strings, nullptr);

	EXPECT_EQ(kiv_property_list_add_int(strings, "wrong", 5), 0u);
	EXPECT_EQ(kiv_property_list_item_count(strings), 0u);
	EXPECT_EQ(kiv_property_list_add_string(strings, "Mic A", "{id-a}"), 0u);
	EXPECT_EQ(kiv_property_list_add_string(strings, "Mic B", "{id-b}"), 1u);
	kiv_property_list_insert_string(strings, 0, "Default", "default");
	kiv_property_list_insert_string(strings, 9, "Nowhere", "x");
	ASSERT_EQ(kiv_property_list_item_count(strings), 3u);
	EXPECT_STREQ(kiv_property_list_item_name(strings, 0), "Default");
	EXPECT_STREQ(kiv_property_list_item_string(strings, 2), "{id-b}");
	EXPECT_EQ(kiv_property_list_item_int(strings, 2), 0) << "format differs";
	EXPECT_EQ(kiv_property_list_item_string(strings, 3), nullptr);

	kiv_property_list_item_disable(strings, 1, true);
	EXPECT_TRUE(kiv_property_list_item_disabled(strings, 1));
	kiv_property_list_item_remove(strings, 1);
	EXPECT_STREQ(kiv_property_list_item_string(strings, 1), "{id-b}");

	EXPECT_EQ(kiv_property_list_add_int(ints, "one", 1), 0u);
	EXPECT_EQ(kiv_property_list_item_int(ints, 0), 1);
	kiv_property_list_clear(ints);
	EXPECT_EQ(kiv_property_list_item_count(ints), 0u);
	kiv_properties_destroy(props);
}

TEST_F(Properties, AccessorsOnOtherTypesGiveNeutralValues)
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_property_t *flag = kiv_properties_add_bool(props, "flag", "Flag");
	EXPECT_EQ(kiv_property_path_type(flag), 2);
	EXPECT_TRUE(kiv_property_text_info_word_wrap(flag));
	EXPECT_STREQ(kiv_property_button_url(flag), "");
	EXPECT_EQ(kiv_property_int_max(flag), 0);
	EXPECT_EQ(kiv_property_frame_rate_option_add(flag, "a", "b"), (size_t)-1);
	EXPECT_TRUE(kiv_property_visible(flag));
	EXPECT_TRUE(kiv_property_enabled(flag));

	kiv_property_set_description(flag, "");
	EXPECT_EQ(kiv_property_description(flag), nullptr);
	kiv_property_set_long_description(flag, "tip");
	EXPECT_STREQ(kiv_property_long_description(flag), "tip");

	kiv_property_t *path = kiv_properties_add_path(props, "dir", "Folder", 2, "*.txt", "C:/x");
	EXPECT_EQ(kiv_property_path_filter(path), nullptr) << "filters are kept for file paths only";
	EXPECT_STREQ(kiv_property_path_default_path(path), "C:/x");

	kiv_property_t *slider = kiv_properties_add_int_slider(props, "gain", "Gain", -30, 30, 1);
	EXPECT_EQ(kiv_property_int_type(slider), KIV_NUMBER_SLIDER);
	kiv_property_int_set_suffix(slider, " dB");
	EXPECT_STREQ(kiv_property_int_suffix(slider), " dB");

	kiv_property_t *fps = kiv_properties_add_frame_rate(props, "fps", "FPS");
	EXPECT_EQ(kiv_property_frame_rate_option_add(fps, "match", "Match output"), 0u);
	media_frames_per_second lo = {10, 1}, hi = {60, 1};
	EXPECT_EQ(kiv_property_frame_rate_fps_range_add(fps, lo, hi), 0u);
	EXPECT_EQ(kiv_property_frame_rate_fps_range_max(fps, 0).numerator, 60u);
	EXPECT_EQ(kiv_property_frame_rate_fps_range_min(fps, 5).numerator, 0u);
	kiv_properties_destroy(props);
}

std::vector<std::string> calls;

bool record_call(kiv_properties_t *, kiv_property_t *p, kiv_data_t *)
{
	calls.push_back(kiv_property_name(p));
	return true;
}

TEST_F(Properties, ApplySettingsCallsCallbacksInReverseOfTheWalk)
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_property_set_modified_callback(kiv_properties_add_bool(props, "x", "X"), record_call);
	kiv_properties_t *content = kiv_properties_create();
	kiv_property_set_modified_callback(kiv_properties_add_bool(content, "y", "Y"), record_call);
	kiv_property_set_modified_callback(kiv_properties_add_group(props, "g", "G", 1, content), record_call);

	calls.clear();
	kiv_properties_apply_settings(props, nullptr);
	EXPECT_EQ(calls, (std::vector<std::string>{"g", "y", "x"}));
	kiv_properties_destroy(props);
}

TEST_F(Properties, RemovingFindsNamesInsideGroups)
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_properties_t *content = kiv_properties_create();
	kiv_properties_add_bool(content, "deep", "Deep");
	kiv_properties_add_group(props, "g", "G", 1, content);
	kiv_properties_add_bool(props, "top", "Top");

	kiv_properties_remove_by_name(props, "deep");
	EXPECT_EQ(kiv_properties_get(props, "deep"), nullptr);
	kiv_properties_remove_by_name(props, "g");
	EXPECT_EQ(kiv_properties_get(props, "g"), nullptr);
	// With the group gone a name from its content is free again.
	EXPECT_NE(kiv_properties_add_bool(props, "deep", "Deep again"), nullptr);

	std::vector<std::string> order;
	for (kiv_property_t *p = kiv_properties_first(props); p; kiv_property_next(&p))
		order.push_back(kiv_property_name(p));
	EXPECT_EQ(order, (std::vector<std::string>{"top", "deep"}));
	kiv_properties_destroy(props);
}

int destroyed_params = 0;

TEST_F(Properties, ParameterIsDestroyedWhenReplacedAndAtTheEnd)
{
	destroyed_params = 0;
	auto destroy = [](void *) { destroyed_params++; };
	int a = 0, b = 0;
	kiv_properties_t *props = kiv_properties_create_param(&a, destroy);
	kiv_properties_set_param(props, &b, destroy);
	EXPECT_EQ(destroyed_params, 1);
	EXPECT_EQ(kiv_properties_get_param(props), &b);
	kiv_properties_destroy(props);
	EXPECT_EQ(destroyed_params, 2);
}

} // namespace
