// Canvases: the main canvas's guarantees, creation, saved forms, removal and renaming, the
// 64 output channels, and sources that belong to a canvas.

#include "engine-fixture.h"
#include "source-test-types.h"

#include <string>

using namespace source_test;

namespace {

// The main canvas has a fixed UUID that goes into saved data, so a change to it would no longer
// match what was saved before.
constexpr const char *main_uuid = "3f8a2c71-5e04-4b19-8d62-a07c94e1b5d3";

class CanvasTest : public EngineTest {
protected:
	void SetUp() override
	{
		// The base SetUp starts the engine, which has to run before source types are registered
		// with it.
		EngineTest::SetUp();
		register_test_types();
	}
};

// Keeps the values of the latest signal and the number of calls. The channel starts at -1 so that
// a handler that did not run cannot be mistaken for one that saw channel 0.
struct channel_change_record {
	int calls = 0;
	long long channel = -1;
	void *source = nullptr;
	void *prev_source = nullptr;
	void *canvas = nullptr;
};

void record_channel_change(void *param, calldata_t *data)
{
	auto *record = static_cast<channel_change_record *>(param);
	record->calls++;
	record->channel = calldata_int(data, "channel");
	// The pointers are stored without taking references. The tests compare them as addresses and
	// do not use them to reach the objects, which may be gone by then.
	record->source = calldata_ptr(data, "source");
	record->prev_source = calldata_ptr(data, "prev_source");
	record->canvas = calldata_ptr(data, "canvas");
}

} // namespace

TEST_F(CanvasTest, MainCanvasIsFixedAndSavedAsIs)
{
	kiv_canvas_t *main = kiv_get_main_canvas();
	ASSERT_NE(main, nullptr);
	// Connected before the calls below, so that a remove or rename signal from the main canvas
	// would be seen.
	signal_recorder core(kiv_get_signal_handler());

	kiv_data_t *saved = kiv_save_canvas(main);
	ASSERT_NE(saved, nullptr);
	EXPECT_STREQ(kiv_data_get_string(saved, "name"), "Main");
	EXPECT_STREQ(kiv_data_get_string(saved, "uuid"), main_uuid);
	EXPECT_FALSE(kiv_data_get_bool(saved, "private"));
	EXPECT_EQ(kiv_data_get_int(saved, "flags"), 15);
	kiv_data_release(saved);

	// Both calls are ignored for the main canvas: it is not marked removed, keeps its name, and
	// sends no signal.
	kiv_canvas_remove(main);
	kiv_canvas_set_name(main, "Renamed");
	EXPECT_FALSE(kiv_canvas_removed(main));
	EXPECT_STREQ(kiv_canvas_get_name(main), "Main");
	EXPECT_TRUE(core.names.empty());
	EXPECT_FALSE(kiv_canvas_has_video(main));
	struct kiv_video_info ovi = {};
	EXPECT_FALSE(kiv_canvas_get_video_info(main, &ovi));

	kiv_canvas_release(main);
}

TEST_F(CanvasTest, CreatedAndLoadedCanvasesNeverBecomeMain)
{
	signal_recorder core(kiv_get_signal_handler());
	// The main flag is dropped without failing the creation, so what remains is
	// KIV_CANVAS_ACTIVATE.
	kiv_canvas_t *canvas = kiv_canvas_create("Second", nullptr, KIV_CANVAS_MAIN | KIV_CANVAS_ACTIVATE);
	ASSERT_NE(canvas, nullptr);
	EXPECT_EQ(kiv_canvas_get_flags(canvas), (uint32_t)KIV_CANVAS_ACTIVATE);
	EXPECT_EQ(core.count("canvas_create"), 1u);
	// A lookup by name returns a new reference, which the caller releases in addition to the one
	// from creation.
	kiv_canvas_t *found = kiv_get_canvas_by_name("Second");
	EXPECT_EQ(found, canvas);
	kiv_canvas_release(found);

	kiv_data_t *form = kiv_data_create_from_json(
		R"({"name": "Loaded", "uuid": "5b1f2e60-7a3c-4d0e-8f21-9c6b4a3d2e10", "private": false, "flags": 9})");
	// Loading filters flags in the same way: the saved 9 contains the main bit, and
	// KIV_CANVAS_SCENE_REF is what is left.
	kiv_canvas_t *loaded = kiv_load_canvas(form);
	kiv_data_release(form);
	ASSERT_NE(loaded, nullptr);
	EXPECT_EQ(kiv_canvas_get_flags(loaded), (uint32_t)KIV_CANVAS_SCENE_REF);
	EXPECT_STREQ(kiv_canvas_get_uuid(loaded), "5b1f2e60-7a3c-4d0e-8f21-9c6b4a3d2e10");

	// A private canvas stays out of the name lookup and raises no "canvas_create". The count of 2
	// below comes from "Second" and "Loaded".
	kiv_canvas_t *hidden = kiv_canvas_create_private("Hidden", nullptr, KIV_CANVAS_MIX_AUDIO);
	ASSERT_NE(hidden, nullptr);
	EXPECT_EQ(kiv_get_canvas_by_name("Hidden"), nullptr);
	EXPECT_EQ(core.count("canvas_create"), 2u);

	kiv_canvas_release(canvas);
	kiv_canvas_release(loaded);
	kiv_canvas_release(hidden);
}

TEST_F(CanvasTest, SavedFormRoundTripsThroughJson)
{
	struct {
		bool is_private;
		uint32_t flags;
	} cases[] = {{false, KIV_CANVAS_ACTIVATE | KIV_CANVAS_MIX_AUDIO}, {true, KIV_CANVAS_SCENE_REF}};
	for (const auto &c : cases) {
		kiv_canvas_t *canvas = c.is_private ? kiv_canvas_create_private("Studio", nullptr, c.flags)
						    : kiv_canvas_create("Studio", nullptr, c.flags);
		// Copied, because the string belongs to the canvas, which is released before the
		// comparison.
		const std::string uuid = kiv_canvas_get_uuid(canvas);
		kiv_data_t *saved = kiv_save_canvas(canvas);
		const std::string json = kiv_data_get_json(saved);
		kiv_data_release(saved);
		// The original has to go before the copy is loaded. While it is alive its name and UUID
		// are taken, and a public copy would not get "Studio" back unchanged.
		kiv_canvas_release(canvas);

		kiv_data_t *parsed = kiv_data_create_from_json(json.c_str());
		kiv_canvas_t *loaded = kiv_load_canvas(parsed);
		kiv_data_release(parsed);
		ASSERT_NE(loaded, nullptr) << json;
		EXPECT_STREQ(kiv_canvas_get_name(loaded), "Studio");
		EXPECT_EQ(kiv_canvas_get_uuid(loaded), uuid);
		EXPECT_EQ(kiv_canvas_get_flags(loaded), c.flags);
		// The private state survives the round trip: a private canvas is not found by name, and
		// by_name is null in that case.
		kiv_canvas_t *by_name = kiv_get_canvas_by_name("Studio");
		EXPECT_EQ(by_name != nullptr, !c.is_private);
		kiv_canvas_release(by_name);
		kiv_canvas_release(loaded);
	}
}

TEST_F(CanvasTest, UnsavedAndRemovedCanvasesHaveNoSavedForm)
{
	kiv_canvas_t *ephemeral = kiv_canvas_create("Preview", nullptr, KIV_CANVAS_EPHEMERAL);
	EXPECT_EQ(kiv_save_canvas(ephemeral), nullptr);
	kiv_canvas_release(ephemeral);

	kiv_canvas_t *canvas = kiv_canvas_create("Second", nullptr, 0);
	signal_recorder core(kiv_get_signal_handler());
	signal_recorder own(kiv_canvas_get_signal_handler(canvas));
	kiv_canvas_remove(canvas);
	// The second removal does nothing, so each signal below is counted once.
	kiv_canvas_remove(canvas);
	EXPECT_TRUE(kiv_canvas_removed(canvas));
	EXPECT_EQ(core.count("canvas_remove"), 1u);
	EXPECT_EQ(own.count("remove"), 1u);
	// The canvas is still readable here because the test holds a reference; removal marks it and
	// takes away its saved form.
	EXPECT_EQ(kiv_save_canvas(canvas), nullptr);
	// This recorder is attached to the canvas's own signal handler, so it has to let go before the
	// last release destroys the canvas.
	own.disconnect();
	kiv_canvas_release(canvas);
}

TEST_F(CanvasTest, RenameGoesThroughTheRegistry)
{
	kiv_canvas_t *taken = kiv_canvas_create("Taken", nullptr, 0);
	kiv_canvas_t *canvas = kiv_canvas_create("Second", nullptr, 0);
	signal_recorder core(kiv_get_signal_handler());
	signal_recorder own(kiv_canvas_get_signal_handler(canvas));

	// The current name, an empty name and a null name are all ignored without a signal.
	kiv_canvas_set_name(canvas, "Second");
	kiv_canvas_set_name(canvas, "");
	kiv_canvas_set_name(canvas, nullptr);
	EXPECT_TRUE(own.names.empty());

	// "Taken" belongs to another canvas, so the new name gets the number 2.
	kiv_canvas_set_name(canvas, "Taken");
	EXPECT_STREQ(kiv_canvas_get_name(canvas), "Taken 2");
	ASSERT_EQ(own.count("rename"), 1u);
	// The recorder writes a rename as new name, ">", old name. The new name is the one after
	// numbering, not the one asked for.
	EXPECT_EQ(own.texts.back(), "Taken 2>Second");
	EXPECT_EQ(core.count("canvas_rename"), 1u);
	kiv_canvas_t *found = kiv_get_canvas_by_name("Taken 2");
	EXPECT_EQ(found, canvas);
	kiv_canvas_release(found);
	own.disconnect();

	kiv_canvas_t *hidden = kiv_canvas_create_private("Hidden", nullptr, 0);
	// A private canvas is renamed as well, but the core is not told: its count stays at the 1 from
	// the rename above.
	kiv_canvas_set_name(hidden, "Still hidden");
	EXPECT_STREQ(kiv_canvas_get_name(hidden), "Still hidden");
	EXPECT_EQ(core.count("canvas_rename"), 1u);

	kiv_canvas_release(taken);
	kiv_canvas_release(canvas);
	kiv_canvas_release(hidden);
}

TEST_F(CanvasTest, ChannelsHoldTheirSourcesAndAnnounceChanges)
{
	kiv_canvas_t *main = kiv_get_main_canvas();
	// One record listens on the canvas and one on the core, since a change on the main canvas is
	// announced on both.
	channel_change_record on_canvas, on_core;
	signal_handler_connect(kiv_canvas_get_signal_handler(main), "channel_change", record_channel_change, &on_canvas);
	signal_handler_connect(kiv_get_signal_handler(), "channel_change", record_channel_change, &on_core);

	kiv_source_t *scene = kiv_source_create("test_video", "scene stand-in", nullptr, nullptr);
	kiv_source_t *other = kiv_source_create("test_video", "other", nullptr, nullptr);
	// The weak reference shows when the source is destroyed without keeping it alive.
	kiv_weak_source_t *weak = kiv_source_get_weak_source(scene);

	kiv_canvas_set_channel(main, 0, scene);
	EXPECT_EQ(on_canvas.calls, 1);
	EXPECT_EQ(on_core.calls, 1);
	EXPECT_EQ(on_canvas.channel, 0);
	EXPECT_EQ(on_canvas.source, scene);
	EXPECT_EQ(on_canvas.prev_source, nullptr);
	EXPECT_EQ(on_canvas.canvas, main);
	// The main canvas's view shows and activates its channel sources.
	EXPECT_TRUE(kiv_source_active(scene));

	// The channel keeps the source alive after its creator lets go.
	kiv_source_release(scene);
	EXPECT_FALSE(kiv_weak_source_expired(weak));
	// Output sources are the channels of the main canvas, so this reads the slot set above and
	// returns a new reference.
	kiv_source_t *in_channel = kiv_get_output_source(0);
	EXPECT_EQ(in_channel, scene);
	kiv_source_release(in_channel);

	// Setting what is already there, or a channel past the last, changes nothing.
	kiv_canvas_set_channel(main, 0, scene);
	// Channels run from 0 to 63, so 64 is the first one refused; reading it gives null.
	kiv_canvas_set_channel(main, 64, other);
	EXPECT_EQ(on_canvas.calls, 1);
	EXPECT_EQ(kiv_canvas_get_channel(main, 64), nullptr);

	kiv_set_output_source(0, other);
	EXPECT_EQ(on_canvas.calls, 2);
	EXPECT_EQ(on_core.calls, 2);
	// Just an address by now: the channel held the last reference to scene, so replacing it
	// destroyed the source.
	EXPECT_EQ(on_canvas.prev_source, scene);
	EXPECT_EQ(on_canvas.source, other);
	EXPECT_TRUE(kiv_source_active(other));
	// The previous source was deactivated and its reference dropped: it is gone.
	EXPECT_TRUE(kiv_weak_source_expired(weak));
	kiv_weak_source_release(weak);

	// A null source empties the channel and ends the activation. The object itself lives on
	// through the reference released below.
	kiv_canvas_set_channel(main, 0, nullptr);
	EXPECT_FALSE(kiv_source_active(other));
	EXPECT_EQ(kiv_get_output_source(0), nullptr);

	// Both records are local variables, so the handlers must be disconnected before the test
	// returns.
	signal_handler_disconnect(kiv_canvas_get_signal_handler(main), "channel_change", record_channel_change,
				  &on_canvas);
	signal_handler_disconnect(kiv_get_signal_handler(), "channel_change", record_channel_change, &on_core);
	kiv_source_release(other);
	kiv_canvas_release(main);
}

TEST_F(CanvasTest, AuxiliaryCanvasOnlyShowsAndReleasesItsChannelsWhenDestroyed)
{
	kiv_canvas_t *canvas = kiv_canvas_create("Preview", nullptr, 0);
	channel_change_record on_core;
	signal_handler_connect(kiv_get_signal_handler(), "channel_change", record_channel_change, &on_core);

	kiv_source_t *source = kiv_source_create("test_video", "preview source", nullptr, nullptr);
	kiv_weak_source_t *weak = kiv_source_get_weak_source(source);
	// Uses the last valid channel. The canvas was created without KIV_CANVAS_ACTIVATE, so its
	// source is shown but not activated.
	kiv_canvas_set_channel(canvas, 63, source);
	EXPECT_TRUE(kiv_source_showing(source));
	EXPECT_FALSE(kiv_source_active(source));
	// Only the main canvas's channel changes reach the core.
	EXPECT_EQ(on_core.calls, 0);
	// From here the channel holds the one strong reference, so releasing the canvas has to destroy
	// the source.
	kiv_source_release(source);

	kiv_canvas_release(canvas);
	EXPECT_TRUE(kiv_weak_source_expired(weak));
	kiv_weak_source_release(weak);
	signal_handler_disconnect(kiv_get_signal_handler(), "channel_change", record_channel_change, &on_core);
}

// A "channel_change" handler may put another source in the block; the channel stores it.
TEST_F(CanvasTest, ChannelChangeHandlerMayReplaceTheSource)
{
	// KIV_CANVAS_ACTIVATE makes the active state tell which source the channel really took.
	kiv_canvas_t *canvas = kiv_canvas_create("Second", nullptr, KIV_CANVAS_ACTIVATE);
	kiv_source_t *asked = kiv_source_create("test_video", "asked", nullptr, nullptr);
	kiv_source_t *instead = kiv_source_create("test_video", "instead", nullptr, nullptr);

	struct swap {
		kiv_source_t *instead;
	} swap_to{instead};
	auto replace = [](void *param, calldata_t *data) {
		auto *s = static_cast<swap *>(param);
		// The handler arranges the references: the channel gets one on the replacement.
		kiv_source_t *asked_source = static_cast<kiv_source_t *>(calldata_ptr(data, "source"));
		// The source in the block comes with a reference meant for the channel. The handler puts
		// in a new reference on the replacement and releases the one on the source it took out;
		// missing either step would leave one source a reference short or one too many.
		calldata_set_ptr(data, "source", kiv_source_get_ref(s->instead));
		kiv_source_release(asked_source);
	};
	signal_handler_connect(kiv_canvas_get_signal_handler(canvas), "channel_change", replace, &swap_to);

	kiv_canvas_set_channel(canvas, 5, asked);
	kiv_source_t *stored = kiv_canvas_get_channel(canvas, 5);
	EXPECT_EQ(stored, instead);
	kiv_source_release(stored);
	EXPECT_TRUE(kiv_source_active(instead));
	EXPECT_FALSE(kiv_source_active(asked));

	// Disconnected before the channel is cleared; otherwise the handler would answer the null
	// source by putting the replacement back in.
	signal_handler_disconnect(kiv_canvas_get_signal_handler(canvas), "channel_change", replace, &swap_to);
	kiv_canvas_set_channel(canvas, 5, nullptr);
	kiv_source_release(asked);
	kiv_source_release(instead);
	kiv_canvas_release(canvas);
}

TEST_F(CanvasTest, CanvasBoundSourcesAreNamedWithinTheirCanvas)
{
	kiv_canvas_t *canvas = kiv_canvas_create("Second", nullptr, 0);
	signal_recorder core(kiv_get_signal_handler());
	signal_recorder on_canvas(kiv_canvas_get_signal_handler(canvas));

	kiv_source_t *source = kiv_source_create_on_canvas(canvas, "test_bound", "bound", nullptr, nullptr);
	ASSERT_NE(source, nullptr);
	EXPECT_EQ(on_canvas.count("source_add"), 1u);
	EXPECT_EQ(core.count("source_create_canvas"), 1u);
	EXPECT_EQ(core.count("source_create"), 0u); // not the main canvas
	// The global lookup does not search this canvas, so the name is found through the canvas
	// alone.
	EXPECT_EQ(kiv_get_source_by_name("bound"), nullptr);
	kiv_source_t *found = kiv_canvas_get_source_by_name(canvas, "bound");
	EXPECT_EQ(found, source);
	kiv_source_release(found);
	kiv_canvas_t *owner = kiv_source_get_canvas(source);
	EXPECT_EQ(owner, canvas);
	kiv_canvas_release(owner);

	signal_recorder own(kiv_source_get_signal_handler(source));
	// The rename is announced on the source and on its canvas. The core hears nothing, because
	// this is not the main canvas.
	kiv_source_set_name(source, "bound renamed");
	EXPECT_EQ(own.count("rename"), 1u);
	EXPECT_EQ(on_canvas.count("source_rename"), 1u);
	EXPECT_EQ(core.count("source_rename"), 0u);
	EXPECT_EQ(own.texts.back(), "bound renamed>bound");
	found = kiv_canvas_get_source_by_name(canvas, "bound renamed");
	EXPECT_EQ(found, source);
	kiv_source_release(found);

	// Removal detaches the source from its canvas at once: the name is no longer found and it has
	// no owner, although the test still holds a reference to it.
	kiv_source_remove(source);
	EXPECT_EQ(on_canvas.count("source_remove"), 1u);
	EXPECT_EQ(kiv_canvas_get_source_by_name(canvas, "bound renamed"), nullptr);
	EXPECT_EQ(kiv_source_get_canvas(source), nullptr);
	own.disconnect();
	kiv_source_release(source);

	// Without a canvas such a source goes to the main canvas, whose renames reach the core.
	kiv_source_t *defaulted = kiv_source_create("test_bound", "defaulted", nullptr, nullptr);
	// Creation without a canvas still succeeds; the missing canvas is reported as a warning.
	EXPECT_TRUE(log.contains(LOG_WARNING, "Attempted to add Scene without specifying a canvas!"));
	EXPECT_EQ(core.count("source_create"), 1u);
	kiv_canvas_t *main = kiv_get_main_canvas();
	owner = kiv_source_get_canvas(defaulted);
	EXPECT_EQ(owner, main);
	kiv_canvas_release(owner);
	kiv_source_set_name(defaulted, "defaulted 2");
	EXPECT_EQ(core.count("source_rename"), 1u);
	kiv_source_t *by_name = kiv_get_source_by_name("defaulted 2");
	EXPECT_EQ(by_name, defaulted);
	kiv_source_release(by_name);
	kiv_canvas_release(main);
	kiv_source_release(defaulted);

	// Released in this order because the recorder is attached to the canvas that goes next.
	on_canvas.disconnect();
	kiv_canvas_release(canvas);
}

// A scene moved to another canvas takes the scenes of its groups along; a group removed from
// that canvas then leaves every scene there that shows it.
TEST_F(CanvasTest, ScenesMoveWithTheirGroupsAndARemovedGroupLeavesItsScenes)
{
	kiv_canvas_t *second = kiv_canvas_create("Second", nullptr, 0);
	kiv_scene_t *scene = kiv_scene_create("Moved");
	kiv_sceneitem_t *item = kiv_scene_add_group(scene, "Inner");
	ASSERT_NE(item, nullptr);
	// An own reference, so that the group can still be used after its item has left the scene.
	kiv_source_t *group = kiv_source_get_ref(kiv_sceneitem_get_source(item));

	kiv_canvas_move_scene(scene, second);
	for (kiv_source_t *source : {kiv_scene_get_source(scene), group}) {
		kiv_canvas_t *owner = kiv_source_get_canvas(source);
		EXPECT_EQ(owner, second) << kiv_source_get_name(source);
		kiv_canvas_release(owner);
	}
	EXPECT_NE(kiv_scene_find_source(scene, "Inner"), nullptr);

	// Attached after the move, so the count below covers the removal of the group alone.
	signal_recorder on_scene(kiv_source_get_signal_handler(kiv_scene_get_source(scene)));
	kiv_source_remove(group);
	EXPECT_EQ(on_scene.count("item_remove"), 1u);
	EXPECT_EQ(kiv_scene_find_source(scene, "Inner"), nullptr);

	on_scene.disconnect();
	kiv_source_release(group);
	kiv_scene_release(scene);
	kiv_canvas_release(second);
}
