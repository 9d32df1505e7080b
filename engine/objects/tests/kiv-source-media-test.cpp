// Media controls performed at the source's tick, caption listeners, interaction events and
// missing-file reports with their replacement callbacks.

#include "engine-fixture.h"
#include "source-test-types.h"

#include <string>
#include <vector>

#include "foundation/os-time.h"

using namespace source_test;

namespace {

class MediaTest : public EngineTest {
protected:
	void SetUp() override
	{
		// The engine has to be running before the test types can be registered with it.
		EngineTest::SetUp();
		register_test_types();
	}
};

// Keeps the events that begin with "media_" in their recorded order, so lists can be compared
// exactly without other callbacks getting in between. For example "media_pause:clip" stays and
// "mouse_click:clip" is dropped.
std::vector<std::string> media_events(const std::vector<std::string> &all)
{
	std::vector<std::string> out;
	for (const auto &event : all) {
		// Searching backwards from position 0 can match only at the start, which makes this a
		// prefix test that does not scan the rest of the string.
		if (event.rfind("media_", 0) == 0)
			out.push_back(event);
	}
	return out;
}

} // namespace

TEST_F(MediaTest, RequestsRunInOrderAtTheNextTick)
{
	kiv_source_t *source = kiv_source_create("test_seekable", "clip", nullptr, nullptr);
	signal_recorder own(kiv_source_get_signal_handler(source));
	signal_recorder core(kiv_get_signal_handler());
	// Discards what creating the source recorded, so the later lists hold only the effects of the
	// requests.
	events().take();

	kiv_source_media_play_pause(source, true);
	kiv_source_media_play_pause(source, false);
	kiv_source_media_restart(source);
	kiv_source_media_stop(source);
	kiv_source_media_next(source);
	kiv_source_media_previous(source);
	kiv_source_media_set_time(source, 42000);
	// The requests are only queued at this point; no callback has run yet.
	EXPECT_TRUE(media_events(events().take()).empty());

	// One tick empties the whole queue: seven requests give seven callbacks, in the order they
	// were made. The true and false passed to play_pause arrive as media_pause and media_play.
	kiv_source_video_tick(source, 0.016f);
	EXPECT_EQ(media_events(events().take()),
		  (std::vector<std::string>{"media_pause:clip", "media_play:clip", "media_restart:clip",
					    "media_stop:clip", "media_next:clip", "media_previous:clip",
					    "media_set_time:clip"}));
	EXPECT_EQ(data_of(source)->seek_ms, 42000);
	// Six signals for seven callbacks, because a seek changes the position without sending a
	// signal.
	EXPECT_EQ(own.names, (std::vector<std::string>{"media_pause", "media_play", "media_restart", "media_stopped",
						      "media_next", "media_previous"}));
	// Media signals are the source's own.
	EXPECT_TRUE(core.names.empty());

	// A second tick repeats nothing, since handled requests have left the queue.
	kiv_source_video_tick(source, 0.016f);
	EXPECT_TRUE(media_events(events().take()).empty());

	// The getters answer directly with the values of the test type and do not wait for a tick.
	EXPECT_EQ(kiv_source_media_get_duration(source), 90000);
	EXPECT_EQ(kiv_source_media_get_time(source), 1234);
	EXPECT_EQ(kiv_source_media_get_state(source), KIV_MEDIA_STATE_PAUSED);

	// These two are reports from the source and not requests to it, so their signals go out at
	// once, without a tick.
	kiv_source_media_started(source);
	kiv_source_media_ended(source);
	EXPECT_EQ(own.count("media_started"), 1u);
	EXPECT_EQ(own.count("media_ended"), 1u);
	// The recorder is connected to a signal handler that belongs to the source, so it has to let
	// go before the source is released.
	own.disconnect();
	kiv_source_release(source);
}

TEST_F(MediaTest, RequestsWithoutTheMatchingCallbackOrFlagAreIgnored)
{
	// No media_set_time: a seek is not even queued.
	kiv_source_t *clip = kiv_source_create("test_media", "clip", nullptr, nullptr);
	kiv_source_media_set_time(clip, 5000);
	kiv_source_video_tick(clip, 0.016f);
	EXPECT_EQ(events().count("media_set_time:clip"), 0u);

	// Not controllable media: nothing is queued or called.
	kiv_source_t *camera = kiv_source_create("test_video", "camera", nullptr, nullptr);
	signal_recorder own(kiv_source_get_signal_handler(camera));
	kiv_source_media_play_pause(camera, true);
	kiv_source_media_stop(camera);
	kiv_source_video_tick(camera, 0.016f);
	kiv_source_media_started(camera);
	EXPECT_EQ(own.count("media_pause"), 0u);
	EXPECT_EQ(own.count("media_started"), 0u);
	// Without media support the getters fall back to neutral values, 0 and the NONE state.
	EXPECT_EQ(kiv_source_media_get_duration(camera), 0);
	EXPECT_EQ(kiv_source_media_get_state(camera), KIV_MEDIA_STATE_NONE);
	own.disconnect();

	kiv_source_release(clip);
	kiv_source_release(camera);
}

TEST_F(MediaTest, AudioPauseCallbackHearsPauseAndStop)
{
	kiv_source_t *source = kiv_source_create("test_media", "clip", nullptr, nullptr);
	int calls = 0;
	// A lambda without captures converts to a plain function pointer. It is kept in a variable
	// because removal below passes the same function and parameter as registration did.
	auto on_pause = [](void *param, calldata_t *) { ++*static_cast<int *>(param); };
	kiv_source_add_audio_pause_callback(source, on_pause, &calls);

	// Playing must not notify the listener, so the count is still 0 after the tick.
	kiv_source_media_play_pause(source, false);
	kiv_source_video_tick(source, 0.016f);
	EXPECT_EQ(calls, 0);
	// Pause and stop are queued together and handled in one tick, each notifying once: 0 + 2 = 2.
	kiv_source_media_play_pause(source, true);
	kiv_source_media_stop(source);
	kiv_source_video_tick(source, 0.016f);
	EXPECT_EQ(calls, 2);

	kiv_source_remove_audio_pause_callback(source, on_pause, &calls);
	// After removal a further stop leaves the count at 2.
	kiv_source_media_stop(source);
	kiv_source_video_tick(source, 0.016f);
	EXPECT_EQ(calls, 2);
	kiv_source_release(source);
}

TEST_F(MediaTest, CaptionsReachListenersNewestFirstUntilDestruction)
{
	kiv_source_t *source = kiv_source_create("test_video", "camera", nullptr, nullptr);
	// The parameter given with each registration. It lets one callback function serve both
	// listeners while the shared order vector records who was called first.
	struct listener {
		std::vector<std::string> *order;
		const char *name;
	};
	std::vector<std::string> order;
	listener a{&order, "A"}, b{&order, "B"};
	auto on_caption = [](void *param, kiv_source_t *, const struct kiv_source_cea_708 *captions) {
		auto *l = static_cast<listener *>(param);
		l->order->push_back(std::string(l->name) + ":" + std::to_string(captions->packets));
	};
	kiv_source_add_caption_callback(source, on_caption, &a);
	kiv_source_add_caption_callback(source, on_caption, &b);

	const uint8_t bytes[3] = {0xfc, 0x94, 0x2c};
	struct kiv_source_cea_708 captions = {bytes, 1, 1000};
	kiv_source_output_cea708(source, &captions);
	// A null caption is ignored, so the list below holds one call per listener from the first
	// output only. B was added last and is called first; the 1 is the packet count.
	kiv_source_output_cea708(source, nullptr);
	EXPECT_EQ(order, (std::vector<std::string>{"B:1", "A:1"}));

	// Removal goes by function and parameter together: both listeners share the function, and only
	// the one registered with &b goes.
	kiv_source_remove_caption_callback(source, on_caption, &b);
	order.clear();
	kiv_source_output_cea708(source, &captions);
	EXPECT_EQ(order, (std::vector<std::string>{"A:1"}));

	// During destruction (the "destroy" signal) captions reach nobody.
	order.clear();
	// Carries the captions into the signal handler and a flag back out. The flag is accessed
	// atomically because destruction may run on another thread.
	struct destroy_probe {
		const struct kiv_source_cea_708 *captions;
		bool done = false;
	} probe{&captions};
	signal_handler_connect(
		kiv_source_get_signal_handler(source), "destroy",
		[](void *param, calldata_t *data) {
			auto *p = static_cast<destroy_probe *>(param);
			// Listener A is still registered here, so an empty order afterwards shows that the
			// source's destruction is what stops the delivery. The source is taken from the signal
			// data because the test has given up its own reference.
			kiv_source_output_cea708(static_cast<kiv_source_t *>(calldata_ptr(data, "source")), p->captions);
			// Set only after the output call has returned, so once the test sees true, a wrongly
			// delivered caption would already be in order.
			__atomic_store_n(&p->done, true, __ATOMIC_SEQ_CST);
		},
		&probe);
	kiv_source_release(source);
	// Waits up to 1000 × 5 ms, about five seconds, for the destroy signal. The assertion after it
	// keeps a signal that was not sent from passing as an empty list.
	for (int i = 0; i < 1000 && !__atomic_load_n(&probe.done, __ATOMIC_SEQ_CST); i++)
		os_sleep_ms(5);
	ASSERT_TRUE(__atomic_load_n(&probe.done, __ATOMIC_SEQ_CST));
	EXPECT_TRUE(order.empty());
}

TEST_F(MediaTest, InteractionNeedsTheInteractionFlag)
{
	kiv_source_t *interactive = kiv_source_create("test_media", "browser", nullptr, nullptr);
	kiv_source_t *plain = kiv_source_create("test_video", "camera", nullptr, nullptr);
	// Both sources get the same five events, so the flags of their types decide the different
	// counts below. The null event data is enough because only the arrival of each call is
	// checked.
	for (kiv_source_t *source : {interactive, plain}) {
		kiv_source_send_mouse_click(source, nullptr, 0, false, 1);
		kiv_source_send_mouse_move(source, nullptr, false);
		kiv_source_send_mouse_wheel(source, nullptr, 0, 120);
		kiv_source_send_focus(source, true);
		kiv_source_send_key_click(source, nullptr, false);
	}
	for (const char *event : {"mouse_click", "mouse_move", "mouse_wheel", "focus", "key_click"}) {
		// Streaming the event name into the message shows which of the five failed, as the line
		// number is the same for all.
		EXPECT_EQ(events().count(std::string(event) + ":browser"), 1u) << event;
		EXPECT_EQ(events().count(std::string(event) + ":camera"), 0u) << event;
	}
	kiv_source_release(interactive);
	kiv_source_release(plain);
}

/* ------------------------------------------------------------------------- */
/* Missing files */

TEST_F(MediaTest, SourceReportsMissingFilesAndReplacesThem)
{
	kiv_source_t *clip = kiv_source_create("test_media", "clip", nullptr, nullptr);
	struct kiv_missing_files *files = kiv_source_get_missing_files(clip);
	ASSERT_EQ(kiv_missing_files_count(files), 1u);
	// The entry is borrowed from the list, so it may be used only until kiv_missing_files_destroy
	// below.
	kiv_missing_file_t *file = kiv_missing_files_get_file(files, 0);
	EXPECT_STREQ(kiv_missing_file_get_path(file), "C:/gone/clip.mp4");

	// The entry keeps the name the source had when it was made.
	kiv_source_set_name(clip, "renamed clip");
	EXPECT_STREQ(kiv_missing_file_get_source_name(file), "clip");

	// The replaced path is shared by the test types, so it is cleared first to make sure the value
	// checked comes from this callback.
	replaced_path().clear();
	kiv_missing_file_issue_callback(file, "D:/found/clip.mp4");
	EXPECT_EQ(replaced_path(), "D:/found/clip.mp4");
	// The event too carries the name from before the renaming.
	EXPECT_EQ(events().count("replace_path:clip"), 1u);
	kiv_missing_files_destroy(files);

	// A type without a report gives an empty list.
	kiv_source_t *camera = kiv_source_create("test_video", "camera", nullptr, nullptr);
	struct kiv_missing_files *none = kiv_source_get_missing_files(camera);
	EXPECT_EQ(kiv_missing_files_count(none), 0u);
	// An empty list is still an allocated object and has to be destroyed by the caller.
	kiv_missing_files_destroy(none);

	kiv_source_release(clip);
	kiv_source_release(camera);
}

TEST_F(MediaTest, MissingFileEntriesAreSharedByReference)
{
	// The final comparison with this count shows that the last reference really freed the entry
	// and that both lists are gone.
	const long before = bnum_allocs();
	int calls = 0;
	auto callback = [](void *, const char *, void *param) { ++*static_cast<int *>(param); };

	// Owner type 1 is not a source: no name, and the callback is never issued.
	kiv_missing_file_t *file = kiv_missing_file_create("C:/a.png", callback, KIV_MISSING_FILE_SCRIPT, nullptr, &calls);
	EXPECT_EQ(kiv_missing_file_get_source_name(file), nullptr);
	kiv_missing_file_issue_callback(file, "C:/b.png");
	EXPECT_EQ(calls, 0);

	struct kiv_missing_files *first = kiv_missing_files_create();
	struct kiv_missing_files *second = kiv_missing_files_create();
	// Adding hands the creator's reference to the list, which is why the test does not release
	// file itself. Appending then takes one more: 1 after creation, still 1 in first, 2 once
	// second shares it, 1 after first is destroyed, and 0 after second.
	kiv_missing_files_add_file(first, file);
	kiv_missing_files_append(second, first);
	EXPECT_EQ(kiv_missing_files_count(second), 1u);
	EXPECT_EQ(kiv_missing_files_get_file(second, 0), file);
	// Appending shares the entries and does not move them, so the first list is unchanged.
	EXPECT_EQ(kiv_missing_files_count(first), 1u);

	kiv_missing_files_destroy(first);
	EXPECT_STREQ(kiv_missing_file_get_path(kiv_missing_files_get_file(second, 0)), "C:/a.png");
	kiv_missing_files_destroy(second);
	EXPECT_EQ(bnum_allocs(), before);
}
