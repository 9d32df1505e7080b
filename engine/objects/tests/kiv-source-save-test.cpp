// Saved forms of sources: every key through JSON text and back, defaults for missing keys,
// the filter order, old monitoring defaults, sources of missing types, and the array-level
// save and load.

#include "engine-fixture.h"
#include "source-test-types.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace source_test;

namespace {

// Checks that the state of a source survives being saved to a data object, turned into JSON text,
// parsed and loaded again. The tests start from a live source or from a hand-written form, pass it
// through kiv_save_source or kiv_load_source, and compare the outcome through getters and saved
// keys. The small helpers turn filter chains and saved filter arrays into lists of strings, so
// that a whole order is compared at once. The test types also write to a shared event list, which
// some tests empty with take() first, so that it holds just the callbacks they want to see.
class SourceSaveTest : public EngineTest {
protected:
	void SetUp() override
	{
		EngineTest::SetUp();
		register_test_types();
	}
};

// The chain in index order (enumeration runs from the last index to the first).
std::vector<std::string> chain_names(kiv_source_t *source)
{
	std::vector<std::string> names;
	// A lambda without captures converts to a plain function pointer, which is why the vector
	// travels through the void pointer and is cast back inside.
	kiv_source_enum_filters(
		source,
		[](kiv_source_t *, kiv_source_t *filter, void *param) {
			static_cast<std::vector<std::string> *>(param)->push_back(kiv_source_get_name(filter));
		},
		&names);
	// For filters first, second, third at indices 0, 1, 2 the callback has collected third,
	// second, first. The reversal turns that into index order.
	std::reverse(names.begin(), names.end());
	return names;
}

// Returns a new object that the caller must release; the one passed in stays with the caller. The
// result is null when the text does not parse. An ASSERT macro cannot be used in a function that
// returns a value, so callers have to test the result themselves before they load it.
kiv_data_t *through_json(kiv_data_t *saved)
{
	const std::string json = kiv_data_get_json(saved);
	kiv_data_t *parsed = kiv_data_create_from_json(json.c_str());
	EXPECT_NE(parsed, nullptr) << json;
	return parsed;
}

std::vector<std::string> saved_filter_names(kiv_data_t *saved)
{
	std::vector<std::string> names;
	kiv_data_array_t *filters = kiv_data_get_array(saved, "filters");
	for (size_t i = 0; i < kiv_data_array_count(filters); i++) {
		kiv_data_t *item = kiv_data_array_item(filters, i);
		// The name is copied into a string here, before the item and later the array are released.
		names.push_back(kiv_data_get_string(item, "name"));
		kiv_data_release(item);
	}
	kiv_data_array_release(filters);
	return names;
}

} // namespace

// Each value set here differs from the default that MissingKeysTakeTheirDefaults expects, for
// example volume 0.5 against 1.0 and balance 0.3 against 0.5. A key lost on the way would
// therefore show up as a default after the load. Keep that difference when adding a key.
TEST_F(SourceSaveTest, EverySavedKeySurvivesJsonAndLoad)
{
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_string(settings, "text", "on air");
	kiv_source_t *source = kiv_source_create("test_audio", "mic", settings, nullptr);
	kiv_data_release(settings);

	kiv_source_set_volume(source, 0.5f);
	kiv_source_set_balance_value(source, 0.3f);
	kiv_source_set_sync_offset(source, 120000000);
	// 0x5 has bits 0 and 2 set. The default is 0x3F, so a lost key could not pass for this value.
	kiv_source_set_audio_mixers(source, 0x5);
	kiv_source_set_flags(source, KIV_SOURCE_FLAG_FORCE_MONO);
	kiv_source_set_enabled(source, false);
	kiv_source_set_muted(source, true);
	kiv_source_enable_push_to_mute(source, true);
	kiv_source_set_push_to_mute_delay(source, 300);
	kiv_source_enable_push_to_talk(source, true);
	kiv_source_set_push_to_talk_delay(source, 450);
	kiv_source_set_monitoring_type(source, 2);
	kiv_data_t *priv = kiv_source_get_private_settings(source);
	kiv_data_set_string(priv, "note", "kept privately");
	kiv_data_release(priv);

	// Three filters at indices 0, 1, 2.
	for (const char *name : {"third", "second", "first"}) {
		kiv_data_t *filter_settings = kiv_data_create();
		kiv_data_set_string(filter_settings, "text", name);
		kiv_source_t *filter = kiv_source_create_private("test_audio_filter", name, filter_settings);
		kiv_data_release(filter_settings);
		// An added filter goes to index 0 and pushes the others back. Adding third, second, first
		// gives [third], then [second, third], then [first, second, third].
		kiv_source_filter_add(source, filter);
		// The source holds its own reference to the filter from here on, so the one from the
		// creation can be given up at once.
		kiv_source_release(filter);
	}
	ASSERT_EQ(chain_names(source), (std::vector<std::string>{"first", "second", "third"}));
	// Kept as a copy, because the source is released before the loaded one is compared with it.
	const std::string uuid = kiv_source_get_uuid(source);

	kiv_data_t *saved = kiv_save_source(source);
	EXPECT_EQ(kiv_data_get_int(saved, "prev_ver"), (long long)kiv_get_version());
	EXPECT_STREQ(kiv_data_get_string(saved, "id"), "test_audio");
	EXPECT_STREQ(kiv_data_get_string(saved, "versioned_id"), "test_audio");
	EXPECT_FALSE(kiv_data_has_user_value(saved, "canvas_uuid"));
	// Innermost filter first, so that attaching each at the front restores the chain.
	EXPECT_EQ(saved_filter_names(saved), (std::vector<std::string>{"third", "second", "first"}));
	EXPECT_EQ(events().count("save:mic"), 1u);
	// The test never sets saved_by_type itself. Finding it beside the save event shows that what
	// is written into the settings during a save reaches the saved form.
	kiv_data_t *saved_settings = kiv_data_get_obj(saved, "settings");
	EXPECT_TRUE(kiv_data_get_bool(saved_settings, "saved_by_type"));
	kiv_data_release(saved_settings);

	kiv_data_t *parsed = through_json(saved);
	kiv_data_release(saved);
	// The first source has to go before the load. The form carries the same name, and a name still
	// in use would be made unique, so the loaded source would no longer be called "mic".
	kiv_source_remove(source);
	kiv_source_release(source);
	// ASSERT leaves the test at once, so it stands after the releases. A failed parse then leaves
	// neither the saved form nor the first source behind.
	ASSERT_NE(parsed, nullptr);

	kiv_source_t *loaded = kiv_load_source(parsed);
	kiv_data_release(parsed);
	ASSERT_NE(loaded, nullptr);
	EXPECT_STREQ(kiv_source_get_name(loaded), "mic");
	EXPECT_EQ(kiv_source_get_uuid(loaded), uuid);
	EXPECT_EQ(kiv_source_get_last_kiv_version(loaded), kiv_get_version());
	EXPECT_FLOAT_EQ(kiv_source_get_volume(loaded), 0.5f);
	EXPECT_FLOAT_EQ(kiv_source_get_balance_value(loaded), 0.3f);
	EXPECT_EQ(kiv_source_get_sync_offset(loaded), 120000000);
	EXPECT_EQ(kiv_source_get_audio_mixers(loaded), 0x5u);
	EXPECT_EQ(kiv_source_get_flags(loaded), (uint32_t)KIV_SOURCE_FLAG_FORCE_MONO);
	EXPECT_FALSE(kiv_source_enabled(loaded));
	EXPECT_TRUE(kiv_source_muted(loaded));
	EXPECT_TRUE(kiv_source_push_to_mute_enabled(loaded));
	EXPECT_EQ(kiv_source_get_push_to_mute_delay(loaded), 300u);
	EXPECT_TRUE(kiv_source_push_to_talk_enabled(loaded));
	EXPECT_EQ(kiv_source_get_push_to_talk_delay(loaded), 450u);
	EXPECT_EQ(kiv_source_get_monitoring_type(loaded), 2);

	kiv_data_t *loaded_settings = kiv_source_get_settings(loaded);
	EXPECT_STREQ(kiv_data_get_string(loaded_settings, "text"), "on air");
	kiv_data_release(loaded_settings);
	kiv_data_t *loaded_priv = kiv_source_get_private_settings(loaded);
	EXPECT_STREQ(kiv_data_get_string(loaded_priv, "note"), "kept privately");
	kiv_data_release(loaded_priv);

	EXPECT_EQ(chain_names(loaded), (std::vector<std::string>{"first", "second", "third"}));
	// The lookup hands out a reference, released below once the parent has been compared.
	kiv_source_t *second = kiv_source_get_filter_by_name(loaded, "second");
	ASSERT_NE(second, nullptr);
	EXPECT_TRUE(kiv_obj_is_private(second));
	kiv_data_t *second_settings = kiv_source_get_settings(second);
	EXPECT_STREQ(kiv_data_get_string(second_settings, "text"), "second");
	kiv_data_release(second_settings);
	EXPECT_EQ(kiv_filter_get_parent(second), loaded);
	kiv_source_release(second);

	kiv_source_release(loaded);
}

TEST_F(SourceSaveTest, MissingKeysTakeTheirDefaults)
{
	// Just the type id and the name are given. Settings, uuid, version and filters are missing as
	// well as the audio keys.
	kiv_data_t *form = kiv_data_create_from_json(R"({"id": "test_audio", "name": "bare"})");
	ASSERT_NE(form, nullptr);
	kiv_source_t *source = kiv_load_source(form);
	kiv_data_release(form);
	ASSERT_NE(source, nullptr);

	EXPECT_FLOAT_EQ(kiv_source_get_volume(source), 1.0f);
	EXPECT_FLOAT_EQ(kiv_source_get_balance_value(source), 0.5f);
	EXPECT_EQ(kiv_source_get_sync_offset(source), 0);
	// 0x3F is the six lowest bits, so a source without a mixers key feeds six mixes.
	EXPECT_EQ(kiv_source_get_audio_mixers(source), 0x3Fu);
	EXPECT_TRUE(kiv_source_enabled(source));
	EXPECT_FALSE(kiv_source_muted(source));
	EXPECT_FALSE(kiv_source_push_to_mute_enabled(source));
	EXPECT_FALSE(kiv_source_push_to_talk_enabled(source));
	EXPECT_EQ(kiv_source_get_monitoring_type(source), 0);
	// The private settings exist even though the form has none, so the getter gives an object here
	// and not null.
	kiv_data_t *priv = kiv_source_get_private_settings(source);
	EXPECT_NE(priv, nullptr);
	kiv_data_release(priv);

	kiv_data_t *saved = kiv_save_source(source);
	// A source without filters leaves the key out instead of saving an empty array, and one that
	// is not bound to a canvas does the same with the canvas key.
	EXPECT_FALSE(kiv_data_has_user_value(saved, "filters"));
	EXPECT_FALSE(kiv_data_has_user_value(saved, "canvas_uuid"));
	kiv_data_release(saved);
	kiv_source_release(source);
}

TEST_F(SourceSaveTest, OldSavesOfMonitoredTypesMonitorOnly)
{
	struct {
		long long prev_ver;
		int monitoring_type;
		unsigned mixers;
	} cases[] = {
		{0x17020001, 1, 0x3F}, // before monitoring by default was saved: monitor only, all mixes
		{0x17020002, 2, 0x3},  // from that version on, the saved values hold
	};
	// Both forms save monitoring type 2 and mixers 0x3 and differ only in prev_ver. At 0x17020001,
	// one below the limit, loading replaces the two values with 1 and 0x3F. At 0x17020002 they
	// come through as saved, which fixes the limit to the exact number.
	for (const auto &c : cases) {
		kiv_data_t *form = kiv_data_create();
		kiv_data_set_string(form, "id", "test_monitored");
		kiv_data_set_string(form, "name", "desktop");
		kiv_data_set_int(form, "prev_ver", c.prev_ver);
		kiv_data_set_int(form, "monitoring_type", 2);
		kiv_data_set_int(form, "mixers", 0x3);
		kiv_source_t *source = kiv_load_source(form);
		kiv_data_release(form);
		ASSERT_NE(source, nullptr);
		EXPECT_EQ(kiv_source_get_monitoring_type(source), c.monitoring_type) << std::hex << c.prev_ver;
		EXPECT_EQ(kiv_source_get_audio_mixers(source), c.mixers) << std::hex << c.prev_ver;
		// Both rounds use the name "desktop", so the first source is dropped before the next one
		// is loaded.
		kiv_source_remove(source);
		kiv_source_release(source);
	}
}

// A saved source whose plug-in is gone loads with its settings and saves back unchanged.
TEST_F(SourceSaveTest, MissingTypeSavesBackUnchanged)
{
	// The two ids differ on purpose of the checks below: the type is looked up by versioned_id, as
	// the logged error shows, while id comes back as the unversioned id. Both must be kept apart
	// for the form to be saved as it was.
	kiv_data_t *form = kiv_data_create_from_json(R"({
		"id": "gone_type", "versioned_id": "gone_type_v2", "name": "legacy",
		"uuid": "0a6f8e38-4c0b-4d8e-9d1c-3f5b2a7e9c41",
		"settings": {"path": "C:/clips/intro.mp4", "loop": true},
		"volume": 0.75, "mixers": 9
	})");
	ASSERT_NE(form, nullptr);
	kiv_source_t *source = kiv_load_source(form);
	kiv_data_release(form);
	ASSERT_NE(source, nullptr);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Source ID 'gone_type_v2' not found"));
	EXPECT_STREQ(kiv_source_get_id(source), "gone_type_v2");
	EXPECT_STREQ(kiv_source_get_unversioned_id(source), "gone_type");
	// Sources of a missing type keep their mixers too.
	EXPECT_EQ(kiv_source_get_audio_mixers(source), 9u);

	kiv_data_t *saved = kiv_save_source(source);
	EXPECT_STREQ(kiv_data_get_string(saved, "id"), "gone_type");
	EXPECT_STREQ(kiv_data_get_string(saved, "versioned_id"), "gone_type_v2");
	EXPECT_STREQ(kiv_data_get_string(saved, "uuid"), "0a6f8e38-4c0b-4d8e-9d1c-3f5b2a7e9c41");
	// 0.75 is exact in binary as a float and as a double, so the strict comparison holds even if
	// the volume passes through a float. A value such as 0.3 would not allow that.
	EXPECT_DOUBLE_EQ(kiv_data_get_double(saved, "volume"), 0.75);
	kiv_data_t *settings = kiv_data_get_obj(saved, "settings");
	EXPECT_STREQ(kiv_data_get_string(settings, "path"), "C:/clips/intro.mp4");
	EXPECT_TRUE(kiv_data_get_bool(settings, "loop"));
	kiv_data_release(settings);
	kiv_data_release(saved);
	kiv_source_release(source);
}

TEST_F(SourceSaveTest, CanvasBoundSourceNamesItsCanvas)
{
	kiv_canvas_t *canvas = kiv_canvas_create("Second", nullptr, 0);
	kiv_source_t *source = kiv_source_create_on_canvas(canvas, "test_bound", "bound", nullptr, nullptr);
	ASSERT_NE(source, nullptr);
	kiv_data_t *saved = kiv_save_source(source);
	// The key holds the canvas's uuid, not its name. Sources created without a canvas leave the
	// key out, as the tests above check.
	EXPECT_STREQ(kiv_data_get_string(saved, "canvas_uuid"), kiv_canvas_get_uuid(canvas));
	kiv_data_release(saved);
	kiv_source_remove(source);
	kiv_source_release(source);
	kiv_canvas_release(canvas);
}

TEST_F(SourceSaveTest, SaveAllLeavesOutFiltersPrivateAndRemovedSources)
{
	// One source for each reason to be kept or left out: mic and camera are plain public sources,
	// gone is removed, hidden is private, and sharpen is a filter, although it is made with the
	// public call.
	kiv_source_t *mic = kiv_source_create("test_audio", "mic", nullptr, nullptr);
	kiv_source_t *camera = kiv_source_create("test_video", "camera", nullptr, nullptr);
	kiv_source_t *gone = kiv_source_create("test_video", "gone", nullptr, nullptr);
	kiv_source_t *hidden = kiv_source_create_private("test_video", "hidden", nullptr);
	kiv_source_t *filter = kiv_source_create("test_filter", "sharpen", nullptr, nullptr);
	// The reference to this source is held until the end of the test, so it is still alive during
	// the save. It is left out because it was removed, not because it was destroyed.
	kiv_source_remove(gone);

	auto names_of = [](kiv_data_array_t *array) {
		std::vector<std::string> names;
		for (size_t i = 0; i < kiv_data_array_count(array); i++) {
			kiv_data_t *item = kiv_data_array_item(array, i);
			names.push_back(kiv_data_get_string(item, "name"));
			kiv_data_release(item);
		}
		// Sorted so that the comparisons do not depend on the order in which the sources are
		// enumerated.
		std::sort(names.begin(), names.end());
		return names;
	};

	kiv_data_array_t *all = kiv_save_sources();
	EXPECT_EQ(names_of(all), (std::vector<std::string>{"camera", "mic"}));

	// The callback returns true for a source that is to be saved. The camera's type has no audio
	// flag, so only the mic passes.
	kiv_data_array_t *audio_only = kiv_save_sources_filtered(
		[](void *, kiv_source_t *source) { return (kiv_source_get_output_flags(source) & KIV_SOURCE_AUDIO) != 0; },
		nullptr);
	EXPECT_EQ(names_of(audio_only), (std::vector<std::string>{"mic"}));
	kiv_data_array_release(audio_only);

	// Loading the array back: every source is created before any is loaded.
	for (kiv_source_t *s : {mic, camera}) {
		kiv_source_remove(s);
		kiv_source_release(s);
	}
	// Drops the events recorded up to now, so that the create and load events examined below come
	// from the array load alone.
	events().take();
	kiv_data_t *broken = kiv_data_create_from_json(R"({"name": "no type"})");
	// Appended last, which is why this form is expected at index 2 of the loaded sources.
	kiv_data_array_push_back(all, broken);
	kiv_data_release(broken);

	// Nothing but the load holds the new sources: the callback keeps them, as scenes would.
	std::vector<kiv_source_t *> loaded;
	kiv_load_sources(
		all,
		[](void *param, kiv_source_t *source) {
			static_cast<std::vector<kiv_source_t *> *>(param)->push_back(kiv_source_get_ref(source));
		},
		&loaded);
	// The form without a type id still gives a source (of a missing type), in its place.
	ASSERT_EQ(loaded.size(), 3u);
	EXPECT_STREQ(kiv_source_get_name(loaded[2]), "no type");
	const std::vector<std::string> order = events().take();
	// last_create moves on with each match, while first_load stays at the first one; order.size()
	// stands for not found yet. Two creates followed by two loads at indices 0 to 3 would give 1
	// and 2.
	size_t last_create = 0, first_load = order.size();
	for (size_t i = 0; i < order.size(); i++) {
		// rfind with position 0 can match only at the start of the string, so this is a prefix
		// test.
		if (order[i].rfind("create:", 0) == 0)
			last_create = i;
		if (order[i].rfind("load:", 0) == 0 && first_load == order.size())
			first_load = i;
	}
	EXPECT_LT(last_create, first_load);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Source ID '' not found"));
	kiv_data_array_release(all);

	for (const char *name : {"mic", "camera"}) {
		// Finding both under their old names shows that they were registered again without a
		// number added. Each lookup adds a reference, which is released at once.
		kiv_source_t *source = kiv_get_source_by_name(name);
		ASSERT_NE(source, nullptr) << name;
		kiv_source_release(source);
	}

	for (kiv_source_t *source : loaded)
		kiv_source_release(source);
	kiv_source_release(gone);
	kiv_source_release(hidden);
	kiv_source_release(filter);
}

// Loading a source runs its type's load, then the filters' loads from the last to the first.
TEST_F(SourceSaveTest, Load2LoadsTheSourceThenItsFiltersInnermostFirst)
{
	// The inner filter is added first and then pushed back by the outer one, so the index order is
	// outer, inner. Going from the last index to the first gives inner, then outer, which is the
	// expected load order.
	kiv_source_t *source = kiv_source_create("test_audio", "mic", nullptr, nullptr);
	for (const char *name : {"inner", "outer"}) {
		kiv_source_t *filter = kiv_source_create_private("test_audio_filter", name, nullptr);
		kiv_source_filter_add(source, filter);
		kiv_source_release(filter);
	}
	signal_recorder core(kiv_get_signal_handler());
	// Removes the create events, so that the list taken after the load holds the loads and nothing
	// else.
	events().take();
	kiv_source_load2(source);
	EXPECT_EQ(events().take(), (std::vector<std::string>{"load:mic", "load:inner", "load:outer"}));
	EXPECT_EQ(core.count("source_load"), 1u); // filters are private: no core signal
	kiv_source_release(source);
}
