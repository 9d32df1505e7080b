// Sources: creation by type (and without one), deferred updates, show and active counting,
// renaming, removal, duplication, type-level queries and destruction on the destruction
// thread.

#include "engine-fixture.h"
#include "source-test-types.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "foundation/os-time.h"

using namespace source_test;

namespace {

// Follows sources from creation to destruction through the getters, through an event list that the
// test types fill from their callbacks, and through signal recorders attached to the core or to
// one source. Video sources put off updates and show or active callbacks until
// kiv_source_video_tick, so the tests call the tick by hand in place of a frame. The last release
// passes destruction to another thread, so a test must wait for the destroy event or shut the
// engine down before it counts on the result. Recorders on a source's own handler are disconnected
// before that source is released. Tests that need the engine started or stopped at a given point
// do without the fixture and call kiv_startup themselves.
class SourceTest : public EngineTest {
protected:
	void SetUp() override
	{
		EngineTest::SetUp();
		register_test_types();
	}
};

// The destruction thread runs the final stage at its own pace.
bool wait_for_event(const std::string &event, int timeout_ms = 5000)
{
	// Looks every 5 ms, up to 1000 times with the default limit. Only the sleeps are counted, so
	// the real wait can be somewhat longer. A timeout returns false instead of failing, so the
	// caller has to assert the result.
	for (int waited = 0; waited < timeout_ms; waited += 5) {
		if (events().count(event))
			return true;
		os_sleep_ms(5);
	}
	return false;
}

// The caller owns the returned object and releases it after passing it on.
kiv_data_t *settings_with_text(const char *text)
{
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_string(settings, "text", text);
	return settings;
}

} // namespace

TEST_F(SourceTest, CreateByTypeAppliesDefaultsRegistersAndAnnounces)
{
	// Connected before the source exists, since the creation signal is raised inside the create
	// call.
	signal_recorder core(kiv_get_signal_handler());
	kiv_data_t *settings = settings_with_text("hello");

	kiv_source_t *source = kiv_source_create("test_video", "camera", settings, nullptr);
	ASSERT_NE(source, nullptr);

	EXPECT_STREQ(kiv_source_get_name(source), "camera");
	EXPECT_STREQ(kiv_source_get_id(source), "test_video");
	EXPECT_STREQ(kiv_source_get_unversioned_id(source), "test_video");
	EXPECT_EQ(kiv_source_get_type(source), KIV_SOURCE_TYPE_INPUT);
	EXPECT_EQ(kiv_source_get_output_flags(source), (uint32_t)KIV_SOURCE_VIDEO);
	// The usual text form of a UUID is 32 hexadecimal digits and 4 hyphens, 36 characters in all.
	EXPECT_EQ(strlen(kiv_source_get_uuid(source)), 36u);
	EXPECT_EQ(kiv_source_get_last_kiv_version(source), 0x20010001u);
	EXPECT_TRUE(kiv_source_enabled(source));
	EXPECT_FALSE(kiv_source_active(source));
	EXPECT_FALSE(kiv_source_showing(source));
	EXPECT_FALSE(kiv_obj_is_private(source));

	// The type's defaults land in the settings the caller passed, under its own values.
	kiv_data_t *own = kiv_source_get_settings(source);
	// The pointers are equal, so the source holds the caller's own object and not a copy. The
	// passed "hello" wins over the default text, while size, which the caller left out, becomes 7.
	EXPECT_EQ(own, settings);
	EXPECT_STREQ(kiv_data_get_string(own, "text"), "hello");
	EXPECT_EQ(kiv_data_get_int(own, "size"), 7);
	kiv_data_release(own);
	kiv_data_release(settings);
	// The event includes the text setting, which shows that the caller's settings were already in
	// place when the type's create ran.
	EXPECT_EQ(events().count("create:camera:hello"), 1u);

	EXPECT_EQ(core.count("source_create"), 1u);
	EXPECT_EQ(core.count("source_create_canvas"), 0u);

	// Each lookup returns the same source with one more reference, which must be released
	// separately from the one held since creation.
	kiv_source_t *by_name = kiv_get_source_by_name("camera");
	kiv_source_t *by_uuid = kiv_get_source_by_uuid(kiv_source_get_uuid(source));
	EXPECT_EQ(by_name, source);
	EXPECT_EQ(by_uuid, source);
	kiv_source_release(by_name);
	kiv_source_release(by_uuid);

	kiv_data_t *private_settings = kiv_source_get_private_settings(source);
	ASSERT_NE(private_settings, nullptr);
	kiv_data_release(private_settings);
	kiv_source_release(source);
}

// Saved scenes may name a type whose plug-in is gone: the source still exists with its
// settings, can be renamed and removed, and has no plug-in data.
TEST_F(SourceTest, UnregisteredTypeGivesTypeMissingSource)
{
	kiv_data_t *settings = settings_with_text("kept");
	kiv_source_t *source = kiv_source_create("gone_plugin_source", "old", settings, nullptr);
	kiv_data_release(settings);
	ASSERT_NE(source, nullptr);

	// Two errors are logged: one for the type that was not found and one for the source that got
	// no data. The call returns a usable source all the same, so a non-null result does not mean
	// that the type exists.
	EXPECT_TRUE(log.contains(LOG_ERROR, "Source ID 'gone_plugin_source' not found"));
	EXPECT_TRUE(log.contains(LOG_ERROR, "Failed to create source 'old'!"));
	EXPECT_STREQ(kiv_source_get_id(source), "gone_plugin_source");
	EXPECT_STREQ(kiv_source_get_unversioned_id(source), "gone_plugin_source");
	EXPECT_TRUE(kiv_obj_invalid(source));
	EXPECT_EQ(kiv_source_get_output_flags(source), 0u);
	EXPECT_FALSE(kiv_source_configurable(source));
	EXPECT_EQ(kiv_source_properties(source), nullptr);

	kiv_data_t *own = kiv_source_get_settings(source);
	EXPECT_STREQ(kiv_data_get_string(own, "text"), "kept");
	// Defaults come from the type, so with no type the settings hold just what the caller passed.
	EXPECT_FALSE(kiv_data_has_user_value(own, "size"));
	kiv_data_release(own);

	// With no type there is no update callback to call, and null means no new settings. The call
	// has to pass through quietly.
	kiv_source_update(source, nullptr);
	kiv_source_set_name(source, "renamed");
	EXPECT_STREQ(kiv_source_get_name(source), "renamed");
	kiv_source_remove(source);
	EXPECT_TRUE(kiv_source_removed(source));
	kiv_source_release(source);
	EXPECT_EQ(events().count("destroy:old"), 0u);
}

TEST_F(SourceTest, CreateFailureKeepsTheSourceWithoutData)
{
	// The type is registered here, unlike in the test above, but its create gives no data. The
	// source is kept and marked invalid in the same way.
	kiv_source_t *source = kiv_source_create("test_null", "broken", nullptr, nullptr);
	ASSERT_NE(source, nullptr);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Failed to create source 'broken'!"));
	EXPECT_TRUE(kiv_obj_invalid(source));
	// Saving and loading must cope with a source that has no plug-in data. Nothing is compared
	// afterwards, because returning from both calls is the whole check.
	kiv_source_save(source);
	kiv_source_load(source);
	kiv_source_release(source);

	// A type without a create callback has no data by design and logs nothing.
	kiv_source_t *plain = kiv_source_create("test_plain", "line", nullptr, nullptr);
	EXPECT_FALSE(log.contains(LOG_ERROR, "Failed to create source 'line'!"));
	kiv_source_release(plain);
}

TEST_F(SourceTest, FiltersAndPrivateSourcesStayOutOfPublicRegistries)
{
	signal_recorder core(kiv_get_signal_handler());

	// Made with the public call, yet it ends up private because of its type. The second source is
	// private because of the call that made it.
	kiv_source_t *filter = kiv_source_create("test_filter", "sharpen", nullptr, nullptr);
	kiv_source_t *hidden = kiv_source_create_private("test_video", "backstage", nullptr);
	ASSERT_NE(filter, nullptr);
	ASSERT_NE(hidden, nullptr);

	EXPECT_TRUE(kiv_obj_is_private(filter));
	EXPECT_TRUE(kiv_obj_is_private(hidden));
	EXPECT_EQ(kiv_get_source_by_name("sharpen"), nullptr);
	EXPECT_EQ(kiv_get_source_by_name("backstage"), nullptr);
	// Privacy hides a source from the lookup by name but not from the lookup by uuid.
	kiv_source_t *by_uuid = kiv_get_source_by_uuid(kiv_source_get_uuid(hidden));
	EXPECT_EQ(by_uuid, hidden);
	kiv_source_release(by_uuid);
	EXPECT_EQ(core.count("source_create"), 0u);

	kiv_source_set_name(hidden, "renamed");
	EXPECT_EQ(core.count("source_rename"), 0u);

	kiv_source_release(filter);
	kiv_source_release(hidden);
}

// A video source is updated on the graphics thread: requests are counted, and the tick
// performs one update for any number of them.
TEST_F(SourceTest, VideoUpdatesWaitForTheTick)
{
	kiv_source_t *source = kiv_source_create("test_video", "camera", nullptr, nullptr);
	signal_recorder own(kiv_source_get_signal_handler(source));
	test_data *data = data_of(source);

	kiv_data_t *change = settings_with_text("first");
	// Two requests before a tick lead to one update. The new settings are merged at once, as the
	// check of the text below shows; only the type's callback waits.
	kiv_source_update(source, change);
	kiv_source_update(source, change);
	kiv_data_release(change);
	EXPECT_EQ(data->updates, 0);

	kiv_data_t *own_settings = kiv_source_get_settings(source);
	EXPECT_STREQ(kiv_data_get_string(own_settings, "text"), "first");
	kiv_data_release(own_settings);

	kiv_source_video_tick(source, 0.016f);
	EXPECT_EQ(data->updates, 1);
	EXPECT_EQ(own.count("update"), 1u);

	// A tick without a pending request must not update again.
	kiv_source_video_tick(source, 0.016f);
	EXPECT_EQ(data->updates, 1);

	// Requested while the type updates: one more update at the following tick.
	kiv_source_update(source, nullptr);
	// The hook asks for another update while one is running. That request must not be lost when
	// the running one is marked as done: this tick makes the count 2 and the next makes it 3. The
	// count then stays at 3, so the hook runs for one update only; otherwise each update would ask
	// for the next.
	data->during_update = [](test_data *d) { kiv_source_update(d->source, nullptr); };
	kiv_source_video_tick(source, 0.016f);
	EXPECT_EQ(data->updates, 2);
	kiv_source_video_tick(source, 0.016f);
	EXPECT_EQ(data->updates, 3);
	kiv_source_video_tick(source, 0.016f);
	EXPECT_EQ(data->updates, 3);

	own.disconnect();
	kiv_source_release(source);
}

TEST_F(SourceTest, OtherSourcesUpdateAtOnceAndTakeTheSyncValue)
{
	kiv_source_t *source = kiv_source_create("test_audio", "mic", nullptr, nullptr);
	signal_recorder core(kiv_get_signal_handler());
	signal_recorder own(kiv_source_get_signal_handler(source));

	kiv_data_t *change = kiv_data_create();
	// The number goes in as a setting and is read back as the source's sync offset. No tick is
	// called in between, so the update is complete when kiv_source_update returns.
	kiv_data_set_int(change, "sync", 250000000);
	kiv_source_update(source, change);
	kiv_data_release(change);

	EXPECT_EQ(data_of(source)->updates, 1);
	EXPECT_EQ(core.count("source_update"), 1u);
	EXPECT_EQ(own.count("update"), 1u);
	EXPECT_EQ(kiv_source_get_sync_offset(source), 250000000);

	own.disconnect();
	kiv_source_release(source);
}

TEST_F(SourceTest, ShowAndActiveCountsAreAnnouncedByTheTick)
{
	kiv_source_t *source = kiv_source_create("test_video", "camera", nullptr, nullptr);
	signal_recorder core(kiv_get_signal_handler());
	signal_recorder own(kiv_source_get_signal_handler(source));

	// An auxiliary view shows without activating; counts never go below zero.
	kiv_source_activate(source, KIV_AUX_VIEW);
	// Two activations from an auxiliary view bring the show count to 2 and leave the active count
	// at 0.
	kiv_source_activate(source, KIV_AUX_VIEW);
	EXPECT_TRUE(kiv_source_showing(source));
	EXPECT_FALSE(kiv_source_active(source));
	for (int i = 0; i < 3; i++)
		kiv_source_deactivate(source, KIV_AUX_VIEW);
	EXPECT_FALSE(kiv_source_showing(source));
	// Three deactivations against two activations leave the show count at 0. Had it dropped to -1,
	// this single increment would only bring it back to 0 and the next check would fail.
	kiv_source_inc_showing(source);
	EXPECT_TRUE(kiv_source_showing(source));
	kiv_source_dec_showing(source);
	EXPECT_FALSE(kiv_source_showing(source));

	// Up and down within one frame: the tick sees no change and announces nothing.
	kiv_source_video_tick(source, 0.016f);
	EXPECT_EQ(core.count("source_show"), 0u);
	EXPECT_EQ(events().count("show:camera"), 0u);

	// The main view raises both the show and the active count. The state changes at once, while
	// callbacks and signals wait for the tick.
	kiv_source_activate(source, KIV_MAIN_VIEW);
	EXPECT_TRUE(kiv_source_active(source));
	EXPECT_EQ(events().count("activate:camera"), 0u);
	kiv_source_video_tick(source, 0.016f);
	EXPECT_EQ(events().count("show:camera"), 1u);
	EXPECT_EQ(events().count("activate:camera"), 1u);
	EXPECT_EQ(core.count("source_show"), 1u);
	EXPECT_EQ(core.count("source_activate"), 1u);
	EXPECT_EQ(own.count("show"), 1u);
	EXPECT_EQ(own.count("activate"), 1u);

	// The tick announces changes and not states, so a source that simply stays visible raises
	// nothing more.
	kiv_source_video_tick(source, 0.016f);
	EXPECT_EQ(core.count("source_show"), 1u);

	// Lowering the active count lowers the show count with it, so this one call leads to both hide
	// and deactivate.
	kiv_source_dec_active(source);
	kiv_source_video_tick(source, 0.016f);
	EXPECT_EQ(events().count("hide:camera"), 1u);
	EXPECT_EQ(events().count("deactivate:camera"), 1u);
	EXPECT_EQ(core.count("source_hide"), 1u);
	EXPECT_EQ(core.count("source_deactivate"), 1u);
	// The test itself ticks four times, so four is the least number of events to expect.
	EXPECT_GE(events().count("video_tick:camera"), 4u);

	own.disconnect();
	kiv_source_release(source);
}

TEST_F(SourceTest, ActivationWalksTheActiveTreeAndRefusesCycles)
{
	kiv_source_t *parent = kiv_source_create("test_video", "parent", nullptr, nullptr);
	kiv_source_t *child = kiv_source_create("test_video", "child", nullptr, nullptr);
	kiv_source_t *grandchild = kiv_source_create("test_video", "grandchild", nullptr, nullptr);
	// The test type reports these lists when its children are enumerated. Filling them does not
	// activate anything; the counts follow when the parent is activated below.
	data_of(parent)->children.push_back(child);
	data_of(child)->children.push_back(grandchild);

	kiv_source_activate(parent, KIV_MAIN_VIEW);
	EXPECT_TRUE(kiv_source_active(child));
	EXPECT_TRUE(kiv_source_active(grandchild));
	kiv_source_deactivate(parent, KIV_MAIN_VIEW);
	EXPECT_FALSE(kiv_source_active(grandchild));
	EXPECT_FALSE(kiv_source_showing(grandchild));

	std::vector<std::pair<kiv_source_t *, kiv_source_t *>> walked;
	auto collect = [](kiv_source_t *p, kiv_source_t *c, void *param) {
		static_cast<std::vector<std::pair<kiv_source_t *, kiv_source_t *>> *>(param)->emplace_back(p, c);
	};
	// Each entry is a pair of a parent and its direct child, so the grandchild is listed with the
	// child and not with the root of the walk.
	kiv_source_enum_active_tree(parent, collect, &walked);
	// The child's own subtree comes before the child.
	ASSERT_EQ(walked.size(), 2u);
	EXPECT_EQ(walked[0], std::make_pair(child, grandchild));
	EXPECT_EQ(walked[1], std::make_pair(parent, child));

	// A source cannot be its own child. This case is caught separately and logs a warning.
	EXPECT_FALSE(kiv_source_add_active_child(parent, parent));
	EXPECT_TRUE(log.contains(LOG_WARNING, "kiv_source_add_active_child: parent == child"));
	// The grandchild cannot take the parent as a child: the parent's tree holds it.
	EXPECT_FALSE(kiv_source_add_active_child(grandchild, parent));
	// A child reached only by the full tree still counts for the cycle test.
	kiv_source_t *other = kiv_source_create("test_video", "other", nullptr, nullptr);
	// The grandchild is entered only in the list that the full tree reports. Taking other as its
	// child would still close a loop, grandchild to other and back, so the call must refuse it.
	data_of(other)->hidden_children.push_back(grandchild);
	EXPECT_FALSE(kiv_source_add_active_child(grandchild, other));

	// Activated once per unit of the parent's show count, main view for its active units.
	kiv_source_activate(other, KIV_MAIN_VIEW);
	kiv_source_activate(other, KIV_AUX_VIEW);
	kiv_source_t *extra = kiv_source_create("test_video", "extra", nullptr, nullptr);
	ASSERT_TRUE(kiv_source_add_active_child(other, extra));
	EXPECT_TRUE(kiv_source_active(extra));
	// Brings extra from 2 shown and 1 active to 1 and 0, so it still shows but is no longer
	// active. This is how the test sees that both counts were passed on.
	kiv_source_dec_active(extra);
	EXPECT_FALSE(kiv_source_active(extra));
	EXPECT_TRUE(kiv_source_showing(extra));
	// Restores the counts to 2 and 1 before the child is removed. Removal takes off as much as
	// other had passed on, which leaves both at 0.
	kiv_source_inc_active(extra);
	kiv_source_remove_active_child(other, extra);
	EXPECT_FALSE(kiv_source_showing(extra));
	EXPECT_FALSE(kiv_source_active(extra));

	for (kiv_source_t *s : {parent, child, grandchild, other, extra})
		kiv_source_release(s);
}

TEST_F(SourceTest, RenameRaisesCoreAndSourceSignals)
{
	kiv_source_t *source = kiv_source_create("test_video", "camera", nullptr, nullptr);
	kiv_source_t *taken = kiv_source_create("test_video", "taken", nullptr, nullptr);
	signal_recorder core(kiv_get_signal_handler());
	signal_recorder own(kiv_source_get_signal_handler(source));

	// Setting the name a source already has is no rename and raises no signal.
	kiv_source_set_name(source, "camera");
	EXPECT_EQ(core.count("source_rename"), 0u);
	EXPECT_EQ(own.count("rename"), 0u);

	kiv_source_set_name(source, "front camera");
	EXPECT_STREQ(kiv_source_get_name(source), "front camera");
	ASSERT_EQ(core.count("source_rename"), 1u);
	ASSERT_EQ(own.count("rename"), 1u);
	// The recorder stores the new name, then the previous one, with ">" between them.
	EXPECT_EQ(core.texts.back(), "front camera>camera");
	EXPECT_EQ(own.texts.back(), "front camera>camera");

	kiv_source_t *found = kiv_get_source_by_name("front camera");
	EXPECT_EQ(found, source);
	kiv_source_release(found);
	// The old name must leave the registry with the rename, or a lookup would still find the
	// source under it.
	EXPECT_EQ(kiv_get_source_by_name("camera"), nullptr);

	// The registry makes a taken name unique; the signals carry the final name.
	kiv_source_set_name(source, "taken");
	// The other source holds "taken", so the registry adds a number. Code that renames a source
	// has to read the name back instead of relying on the one it asked for.
	EXPECT_STREQ(kiv_source_get_name(source), "taken 2");
	EXPECT_EQ(own.texts.back(), "taken 2>front camera");

	// An empty name renames too: the registry gives it an unnamed name.
	kiv_source_set_name(source, "");
	// Only the start of the name is compared, because the registry decides how it goes on.
	EXPECT_EQ(std::string(kiv_source_get_name(source)).rfind("__unnamed", 0), 0u);
	// The three renames are to "front camera", "taken" and the empty name. The call that repeated
	// "camera" is not among them.
	EXPECT_EQ(own.count("rename"), 3u);

	own.disconnect();
	kiv_source_release(source);
	kiv_source_release(taken);
}

TEST_F(SourceTest, RemoveAnnouncesOnceAndKeepsTheSourceForItsHolders)
{
	kiv_source_t *source = kiv_source_create("test_video", "camera", nullptr, nullptr);
	signal_recorder core(kiv_get_signal_handler());
	signal_recorder own(kiv_source_get_signal_handler(source));

	EXPECT_FALSE(kiv_source_removed(source));
	kiv_source_remove(source);
	// The second call finds the source already removed and raises nothing, so the counts below
	// stay at 1.
	kiv_source_remove(source);
	EXPECT_TRUE(kiv_source_removed(source));
	EXPECT_EQ(core.count("source_remove"), 1u);
	EXPECT_EQ(own.count("remove"), 1u);
	// Removal only marks and announces. The source lives on while the test holds its reference, so
	// its type's destroy has not run.
	EXPECT_EQ(events().count("destroy:camera"), 0u);
	// A null source counts as removed, so a caller can treat both cases alike.
	EXPECT_TRUE(kiv_source_removed(nullptr));

	own.disconnect();
	kiv_source_release(source);
}

TEST_F(SourceTest, LastReleaseDestroysOnTheDestructionThread)
{
	kiv_source_t *source = kiv_source_create("test_audio", "mic", nullptr, nullptr);
	// A weak reference does not keep the source alive, but it stays usable afterwards and must be
	// released itself.
	kiv_weak_source_t *weak = kiv_source_get_weak_source(source);
	// Atomic, because the signal can be raised on a thread other than the one that reads the
	// count. The handler holds the address of this variable, so it has to exist until destruction
	// is over.
	std::atomic<int> destroy_signals{0};
	signal_handler_connect(
		kiv_source_get_signal_handler(source), "destroy",
		[](void *param, calldata_t *) { ++*static_cast<std::atomic<int> *>(param); }, &destroy_signals);

	// Released from a thread standing in for a plug-in's audio thread.
	std::thread::id releasing_thread;
	std::thread releaser([&] {
		// Written by the other thread and read only after join, which orders the two accesses, so
		// no lock is needed.
		releasing_thread = std::this_thread::get_id();
		kiv_source_release(source);
	});
	releaser.join();

	ASSERT_TRUE(wait_for_event("destroy:mic"));
	// Destruction must run neither on the thread that gave up the last reference nor on the one
	// running the test. A release on an audio thread is therefore not held up by the type's
	// destroy.
	EXPECT_NE(events().destroy_thread, releasing_thread);
	EXPECT_NE(events().destroy_thread, std::this_thread::get_id());
	// Read straight after the destroy event was seen, so the signal has to be raised before the
	// type's destroy records that event.
	EXPECT_EQ(destroy_signals.load(), 1);
	EXPECT_TRUE(kiv_weak_source_expired(weak));
	EXPECT_EQ(kiv_weak_source_get_source(weak), nullptr);
	EXPECT_EQ(kiv_get_source_by_name("mic"), nullptr);
	kiv_weak_source_release(weak);
}

TEST_F(SourceTest, ReferencesFollowTheStrongCount)
{
	kiv_source_t *source = kiv_source_create("test_video", "camera", nullptr, nullptr);
	kiv_weak_source_t *weak = kiv_source_get_weak_source(source);
	EXPECT_TRUE(kiv_weak_source_references_source(weak, source));
	EXPECT_FALSE(kiv_weak_source_references_source(weak, nullptr));

	// Turning the weak reference into a strong one raises the count from 1 to 2, and the unchecked
	// addref below makes it 3. The two releases bring it back to 1, so the source must still be
	// alive.
	kiv_source_t *second = kiv_weak_source_get_source(weak);
	EXPECT_EQ(second, source);
	kiv_source_addref_unchecked(source);
	kiv_source_release(second);
	kiv_source_release(source);
	EXPECT_FALSE(kiv_weak_source_expired(weak));
	EXPECT_EQ(events().count("destroy:camera"), 0u);

	// This release brings the count from 1 to 0. The weak reference expires at once, without
	// waiting for the destruction thread.
	kiv_source_release(source);
	EXPECT_TRUE(kiv_weak_source_expired(weak));
	EXPECT_EQ(kiv_source_get_ref(source), nullptr);
	ASSERT_TRUE(wait_for_event("destroy:camera"));
	kiv_weak_source_release(weak);
	EXPECT_TRUE(kiv_weak_source_expired(nullptr));
}

TEST(SourceLifetime, EveryAllocationIsFreedAfterShutdown)
{
	// The count is taken before the engine starts and compared after it has stopped, so what the
	// engine allocates for itself must be freed as well.
	const long before = bnum_allocs();
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	register_test_types();

	kiv_data_t *settings = settings_with_text("x");
	kiv_source_t *mic = kiv_source_create("test_audio", "mic", settings, nullptr);
	kiv_source_t *camera = kiv_source_create("test_video", "camera", settings, nullptr);
	kiv_source_t *filter = kiv_source_create("test_filter", "sharpen", nullptr, nullptr);
	kiv_source_t *orphan = kiv_source_create("gone_plugin_source", "orphan", settings, nullptr);
	// Three sources share this one settings object and each holds it, so the object outlives the
	// test's own reference.
	kiv_data_release(settings);
	kiv_source_filter_add(camera, filter);
	kiv_source_release(filter);
	kiv_source_set_volume(mic, 0.5f);
	// Leaves the camera shown and active when the engine stops, so shutdown also has to take down
	// a source in use.
	kiv_source_activate(camera, KIV_MAIN_VIEW);
	kiv_source_video_tick(camera, 0.016f);
	kiv_source_release(mic);
	kiv_source_release(orphan);
	// The camera (and its filter) are still held: shutdown destroys them.
	(void)camera;

	// Shutdown returns only after the pending destructions are done. The events and allocations
	// can therefore be counted right away, without wait_for_event.
	kiv_shutdown();
	EXPECT_EQ(events().count("destroy:mic"), 1u);
	EXPECT_EQ(events().count("destroy:camera"), 1u);
	EXPECT_EQ(events().count("destroy:sharpen"), 1u);
	EXPECT_EQ(bnum_allocs(), before);
}

TEST_F(SourceTest, DuplicateCopiesSettingsAndAudioState)
{
	kiv_data_t *settings = settings_with_text("original");
	kiv_source_t *source = kiv_source_create("test_audio", "mic", settings, nullptr);
	kiv_data_release(settings);
	kiv_source_set_volume(source, 0.25f);
	kiv_source_set_muted(source, true);
	kiv_source_set_flags(source, KIV_SOURCE_FLAG_FORCE_MONO);
	kiv_data_t *priv = kiv_source_get_private_settings(source);
	kiv_data_set_int(priv, "color", 3);
	kiv_data_release(priv);
	kiv_source_t *filter = kiv_source_create_private("test_audio_filter", "gate", nullptr);
	kiv_source_filter_add(source, filter);
	kiv_source_release(filter);

	// The last argument asks for a private copy when true; here the copy is public and is
	// registered under its new name.
	kiv_source_t *copy = kiv_source_duplicate(source, "mic copy", false);
	ASSERT_NE(copy, nullptr);
	ASSERT_NE(copy, source);
	EXPECT_STREQ(kiv_source_get_name(copy), "mic copy");
	EXPECT_FALSE(kiv_obj_is_private(copy));
	EXPECT_FLOAT_EQ(kiv_source_get_volume(copy), 0.25f);
	EXPECT_TRUE(kiv_source_muted(copy));
	EXPECT_EQ(kiv_source_get_flags(copy), (uint32_t)KIV_SOURCE_FLAG_FORCE_MONO);
	kiv_data_t *copy_settings = kiv_source_get_settings(copy);
	kiv_data_t *orig_settings = kiv_source_get_settings(source);
	// The copy has a settings object of its own, unlike kiv_source_create, which keeps the one it
	// is given. Changing the copy's settings later leaves the original alone.
	EXPECT_NE(copy_settings, orig_settings);
	EXPECT_STREQ(kiv_data_get_string(copy_settings, "text"), "original");
	kiv_data_release(copy_settings);
	kiv_data_release(orig_settings);
	kiv_data_t *copy_priv = kiv_source_get_private_settings(copy);
	EXPECT_EQ(kiv_data_get_int(copy_priv, "color"), 3);
	kiv_data_release(copy_priv);
	// The filters come along as copies of their own.
	ASSERT_EQ(kiv_source_filter_count(copy), 1u);
	kiv_source_t *copied_filter = kiv_source_get_filter_by_name(copy, "gate");
	ASSERT_NE(copied_filter, nullptr);
	// The test's reference to the original filter is already gone, but the source still holds the
	// filter, so the address remains good for comparison.
	EXPECT_NE(copied_filter, filter);
	EXPECT_EQ(kiv_filter_get_parent(copied_filter), copy);
	kiv_source_release(copied_filter);

	kiv_source_t *private_copy = kiv_source_duplicate(source, "mic hidden", true);
	ASSERT_NE(private_copy, nullptr);
	EXPECT_TRUE(kiv_obj_is_private(private_copy));

	// A type that must not be duplicated hands out the same source.
	kiv_source_t *shared = kiv_source_create("test_no_dup", "shared", nullptr, nullptr);
	// The result is the same pointer with one more reference, and the new name is ignored. The
	// caller releases it like a real copy, so it needs no special case; the loop at the end
	// releases the first reference.
	kiv_source_t *same = kiv_source_duplicate(shared, "ignored", false);
	EXPECT_EQ(same, shared);
	kiv_source_release(same);

	for (kiv_source_t *s : {source, copy, private_copy, shared})
		kiv_source_release(s);
}

TEST_F(SourceTest, TypeLevelQueries)
{
	// Gives the type's defaults without creating a source. The caller releases the object, and an
	// unknown type gives null.
	kiv_data_t *defaults = kiv_get_source_defaults("test_video");
	ASSERT_NE(defaults, nullptr);
	EXPECT_STREQ(kiv_data_get_string(defaults, "text"), "default text");
	kiv_data_release(defaults);
	EXPECT_EQ(kiv_get_source_defaults("nothing_here"), nullptr);

	kiv_properties_t *props = kiv_get_source_properties("test_video");
	ASSERT_NE(props, nullptr);
	EXPECT_NE(kiv_properties_get(props, "text"), nullptr);
	kiv_properties_destroy(props);
	// This type offers no properties, so the result is null and there is nothing to destroy.
	EXPECT_EQ(kiv_get_source_properties("test_plain"), nullptr);

	EXPECT_TRUE(kiv_is_source_configurable("test_video"));
	EXPECT_FALSE(kiv_is_source_configurable("test_plain"));
	EXPECT_FALSE(kiv_is_source_configurable("nothing_here"));
	EXPECT_STREQ(kiv_source_get_display_name("test_video"), "Test type");
	EXPECT_EQ(kiv_source_get_display_name("nothing_here"), nullptr);
	EXPECT_EQ(kiv_source_get_icon_type("test_video"), 4);
	EXPECT_EQ(kiv_source_get_icon_type("nothing_here"), 0);

	// Disabling adds a flag to the type's output flags and leaves the video flag in place;
	// enabling takes it off again. An unknown type is ignored.
	kiv_enable_source_type("test_video", false);
	EXPECT_EQ(kiv_get_source_output_flags("test_video"), (uint32_t)(KIV_SOURCE_VIDEO | KIV_SOURCE_CAP_DISABLED));
	kiv_enable_source_type("test_video", true);
	EXPECT_EQ(kiv_get_source_output_flags("test_video"), (uint32_t)KIV_SOURCE_VIDEO);
	kiv_enable_source_type("nothing_here", false);

	// Registered by the test, not by a module: reported missing.
	EXPECT_EQ(kiv_source_get_module("test_video"), nullptr);
	EXPECT_EQ(kiv_source_load_state("test_video"), KIV_MODULE_MISSING);
	EXPECT_EQ(kiv_source_load_state("scene"), KIV_MODULE_ENABLED);
	EXPECT_EQ(kiv_source_load_state("group"), KIV_MODULE_ENABLED);
	// A null id is reported as invalid, which is kept apart from missing, the answer for a type
	// that no module supplies.
	EXPECT_EQ(kiv_source_load_state(nullptr), KIV_MODULE_INVALID);

	kiv_source_t *source = kiv_source_create("test_video", "camera", nullptr, nullptr);
	kiv_properties_t *source_props = kiv_source_properties(source);
	EXPECT_NE(source_props, nullptr);
	kiv_properties_destroy(source_props);
	EXPECT_TRUE(kiv_source_configurable(source));
	kiv_source_release(source);
}

TEST_F(SourceTest, NullArgumentsAreLoggedAndNeutral)
{
	EXPECT_EQ(kiv_source_get_name(nullptr), nullptr);
	EXPECT_EQ(kiv_source_get_flags(nullptr), 0u);
	EXPECT_FALSE(kiv_source_enabled(nullptr));
	EXPECT_EQ(kiv_source_get_settings(nullptr), nullptr);
	// These calls return nothing, so the check is that they come back at all and, for the rename,
	// that the message below is logged.
	kiv_source_update(nullptr, nullptr);
	kiv_source_set_name(nullptr, "x");
	kiv_source_release(nullptr);
	EXPECT_EQ(kiv_source_create(nullptr, "x", nullptr, nullptr), nullptr);
	// The message names the function and the parameter, and is logged at debug level rather than
	// as an error.
	EXPECT_TRUE(log.contains(LOG_DEBUG, "kiv_source_set_name: Null 'source' parameter"));
	EXPECT_TRUE(log.contains(LOG_DEBUG, "kiv_source_create: Null 'id' parameter"));
	// Even for a null source the result is a list, though an empty one, and the caller must
	// destroy it.
	struct kiv_missing_files *files = kiv_source_get_missing_files(nullptr);
	EXPECT_EQ(kiv_missing_files_count(files), 0u);
	kiv_missing_files_destroy(files);
}

TEST(SourceAfterShutdown, ReleaseWarnsAndDoesNothing)
{
	// Declared here because the test has no fixture to supply a log. It exists before the engine
	// starts, so it sees everything up to the late release.
	LogCapture log;
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	kiv_shutdown();
	// The address 0x10 does not belong to any source. The release has to see that the core is down
	// before it reads anything through the pointer, or this line would crash.
	kiv_source_release(reinterpret_cast<kiv_source_t *>(0x10));
	EXPECT_TRUE(log.contains(LOG_WARNING, "Tried to release a source when the KIV core is shut down!"));
}

// Public audio inputs get the mute pair and the push-to keys; their saved bindings come back
// with the source. Private sources and other kinds get none.
TEST_F(SourceTest, AudioInputsRegisterTheirHotkeysAndKeepTheirBindings)
{
	// Collects the names of all registered hotkeys, sorted so that they can be compared with a
	// fixed list. The callback returns true to go on to the next one.
	auto hotkey_names = []() {
		std::vector<std::string> names;
		kiv_enum_hotkeys(
			[](void *param, kiv_hotkey_id, kiv_hotkey_t *hotkey) {
				static_cast<std::vector<std::string> *>(param)->push_back(kiv_hotkey_get_name(hotkey));
				return true;
			},
			&names);
		std::sort(names.begin(), names.end());
		return names;
	};

	// The first source is public but has no audio, and the second has audio but is private. Each
	// fails one of the two conditions, so no hotkey may exist yet.
	kiv_source_t *camera = kiv_source_create("test_video", "camera", nullptr, nullptr);
	kiv_source_t *hidden = kiv_source_create_private("test_audio", "hidden", nullptr);
	EXPECT_TRUE(hotkey_names().empty());

	// The bindings are keyed by hotkey name and given as the last argument of the create call, the
	// same names under which they are saved again below.
	kiv_data_t *bindings = kiv_data_create_from_json(R"({"libkiv.mute": [{"key": "KIV_KEY_M", "control": true}]})");
	kiv_source_t *mic = kiv_source_create("test_audio", "mic", nullptr, bindings);
	kiv_data_release(bindings);
	EXPECT_EQ(hotkey_names(), (std::vector<std::string>{"libkiv.mute", "libkiv.push-to-mute",
							    "libkiv.push-to-talk", "libkiv.unmute"}));

	// Saving is used to read the binding back: it reaches the saved form only if the registered
	// hotkey took it over from the create call.
	kiv_data_t *saved = kiv_save_source(mic);
	kiv_data_t *saved_hotkeys = kiv_data_get_obj(saved, "hotkeys");
	kiv_data_array_t *mute = kiv_data_get_array(saved_hotkeys, "libkiv.mute");
	ASSERT_EQ(kiv_data_array_count(mute), 1u);
	kiv_data_t *binding = kiv_data_array_item(mute, 0);
	EXPECT_STREQ(kiv_data_get_string(binding, "key"), "KIV_KEY_M");
	EXPECT_TRUE(kiv_data_get_bool(binding, "control"));
	kiv_data_release(binding);
	kiv_data_array_release(mute);
	kiv_data_release(saved_hotkeys);
	kiv_data_release(saved);

	kiv_source_release(mic);
	ASSERT_TRUE(wait_for_event("destroy:mic"));
	kiv_source_release(camera);
	kiv_source_release(hidden);
}

// Threads create, rename, look up and release sources at once: the registries stay whole
// and every source is destroyed once.
TEST(SourceThreads, ConcurrentCreateRenameAndReleaseLeaveNothingBehind)
{
	const long before = bnum_allocs();
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	register_test_types();

	constexpr int threads = 4, rounds = 50;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; t++) {
		// t is captured by value, because the loop changes it while the started threads are still
		// running. The constant rounds needs no capture.
		workers.emplace_back([t] {
			for (int i = 0; i < rounds; i++) {
				// Every thread uses the same names: duplicates are resolved by the registry.
				std::string name = "shared " + std::to_string(i % 5);
				// Odd threads create audio sources and even ones video sources, so of the four
				// threads two use each kind. They run the immediate and the deferred paths side by
				// side.
				kiv_source_t *source = kiv_source_create(t % 2 ? "test_audio" : "test_video", name.c_str(),
									 nullptr, nullptr);
				// Four threads share three target names, so renames collide as well as creations,
				// and the registry must settle both under its lock.
				kiv_source_set_name(source, ("renamed " + std::to_string(i % 3)).c_str());
				// Looked up by uuid, since the registry may have given the source a name other
				// than the one asked for.
				kiv_source_t *found = kiv_get_source_by_uuid(kiv_source_get_uuid(source));
				EXPECT_EQ(found, source);
				kiv_source_release(found);
				// The source is released while still active, so destruction must not rely on the
				// counts having been brought back to zero.
				kiv_source_activate(source, KIV_MAIN_VIEW);
				kiv_source_remove(source);
				kiv_source_release(source);
			}
		});
	}
	for (auto &worker : workers)
		worker.join();

	// All workers have been joined, so no source is in use by them. Shutdown then finishes the
	// destructions still queued, which makes the counts below final.
	kiv_shutdown();
	size_t destroyed = 0;
	for (const auto &event : events().take())
		destroyed += event.rfind("destroy:", 0) == 0;
	// Four threads with 50 rounds each make 200 sources. Fewer events would mean a source was
	// never destroyed, more that one was destroyed twice.
	EXPECT_EQ(destroyed, (size_t)(threads * rounds));
	EXPECT_EQ(bnum_allocs(), before);
}
