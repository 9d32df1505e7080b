// A source's filter chain: attaching, ordering, copying, backing up and restoring, and the
// order in which audio passes the chain; saved sources bring their chain back.

#include <string>

#include "audio-path-types.h"
#include "engine-fixture.h"

using namespace audio_path_test;

namespace {

// Fixture for the tests below. Index 0 is the filter added last, the outermost one; audio enters
// at the highest index and leaves at index 0.
class SourceFilters : public LeakCheckedEngineTest {
protected:
	void SetUp() override
	{
		// The base fixture is set up before anything is registered, and the types are registered
		// before a test creates a source by its id.
		LeakCheckedEngineTest::SetUp();
		register_types();
		struct kiv_audio_info ai = {48000, SPEAKERS_STEREO};
		// A fatal failure here makes GoogleTest skip the test body, so no test runs without
		// working audio. The format agrees with the 48000 and two channels given to the test
		// blocks.
		ASSERT_TRUE(kiv_reset_audio(&ai));
	}

	/* Names of the chain, index 0 first. */
	static std::vector<std::string> chain(kiv_source_t *source)
	{
		std::vector<std::string> names;
		// Enumeration visits the innermost filter first, so each name is inserted at the front to
		// get index order. After adding A and then B it visits A, B, and the result is {"B", "A"}.
		// The lambda captures nothing because it has to convert to a plain function pointer; the
		// vector travels through param.
		auto add = [](kiv_source_t *, kiv_source_t *filter, void *param) {
			static_cast<std::vector<std::string> *>(param)->insert(
				static_cast<std::vector<std::string> *>(param)->begin(), kiv_source_get_name(filter));
		};
		kiv_source_enum_filters(source, add, &names);
		return names;
	}

	/* Every filter's target is the next one inward and the last one's the source. */
	static void expect_linked(kiv_source_t *source)
	{
		// Signed, so that it compares with the loop index and with the int index that the engine
		// reports.
		const int count = (int)kiv_source_filter_count(source);
		std::vector<kiv_source_t *> filters(count, nullptr);
		auto add = [](kiv_source_t *, kiv_source_t *filter, void *param) {
			static_cast<std::vector<kiv_source_t *> *>(param)->push_back(filter);
		};
		std::vector<kiv_source_t *> reversed;
		kiv_source_enum_filters(source, add, &reversed);
		// The enumeration order is turned round here, making filters[i] the filter expected at
		// index i. With three filters, filters[0] comes from reversed[2].
		for (int i = 0; i < count; i++)
			filters[i] = reversed[count - 1 - i];
		for (int i = 0; i < count; i++) {
			EXPECT_EQ(kiv_filter_get_parent(filters[i]), source) << i;
			// For the chain {"B", "A"}, B at index 0 must target A, and A, having no filter after
			// it, must target the source itself.
			EXPECT_EQ(kiv_filter_get_target(filters[i]), i + 1 < count ? filters[i + 1] : source) << i;
			EXPECT_EQ(kiv_source_filter_get_index(source, filters[i]), i);
		}
	}

	/* Counts a source's signal. */
	struct signal_counter {
		int calls = 0;
		// Static so that it can serve as a C callback; param must point to a counter that lives as
		// long as the connection. The signal's own data is ignored.
		static void callback(void *param, calldata_t *) { static_cast<signal_counter *>(param)->calls++; }
	};
};

TEST_F(SourceFilters, AddedFiltersGoToTheFrontAndAudioPassesInnermostFirst)
{
	kiv_source_t *source = kiv_source_create("test_audio_source", "mic", nullptr, nullptr);
	kiv_source_t *a = make_filter("test_gain_filter", "A", 1.0, 1.0); // x + 1
	kiv_source_t *b = make_filter("test_gain_filter", "B", 2.0, 0.0); // x * 2

	// One counter listens on the source and one on the engine-wide handler, because an add is
	// expected to be announced on both.
	signal_counter added, core_added;
	signal_handler_connect(kiv_source_get_signal_handler(source), "filter_add", signal_counter::callback, &added);
	signal_handler_connect(kiv_get_signal_handler(), "source_filter_add", signal_counter::callback, &core_added);

	kiv_source_filter_add(source, a);
	kiv_source_filter_add(source, b);
	EXPECT_EQ(chain(source), (std::vector<std::string>{"B", "A"}));
	EXPECT_EQ(kiv_filter_get_target(a), source);
	EXPECT_EQ(kiv_filter_get_target(b), a);
	EXPECT_EQ(added.calls, 2);
	EXPECT_EQ(core_added.calls, 2);
	EXPECT_TRUE(log.contains("- filter 'A' (test_gain_filter) added to source 'mic'"));

	// Adding twice is refused with a warning.
	kiv_source_filter_add(source, a);
	// The count stays at 2, so the refused second add leaves no duplicate entry in the chain.
	EXPECT_EQ(kiv_source_filter_count(source), 2u);
	EXPECT_TRUE(log.contains(LOG_WARNING, "Tried to add a filter that was already present on the source"));

	// (x + 1) * 2, not x * 2 + 1.
	recorder plain;
	kiv_source_add_audio_capture_callback(source, recorder::callback, &plain);
	test_block block(8, 2, 48000, os_gettime_ns());
	// With every sample at 3, the two possible orders give different results: (3 + 1) * 2 = 8,
	// while 3 * 2 + 1 = 7.
	for (auto &plane : block.planes)
		std::fill(plane.begin(), plane.end(), 3.0f);
	kiv_source_output_audio(source, &block.audio);
	// Fatal on failure, because the next line indexes the first recorded block.
	ASSERT_EQ(plain.count(), 1u);
	EXPECT_EQ(plain.blocks[0].planes[0][0], 8.0f);
	kiv_source_remove_audio_capture_callback(source, recorder::callback, &plain);

	// The engine-wide handler is not owned by the source and the counter is a local variable, so
	// the connection has to be cut before the test returns.
	signal_handler_disconnect(kiv_get_signal_handler(), "source_filter_add", signal_counter::callback, &core_added);
	kiv_source_release(a);
	kiv_source_release(b);
	kiv_source_release(source);
}

TEST_F(SourceFilters, IncompatibleFiltersAreRefusedUnlessTheTypeIsMissing)
{
	kiv_source_t *video = kiv_source_create("test_video_source", "camera", nullptr, nullptr);
	kiv_source_t *missing = kiv_source_create("no_such_type", "lost", nullptr, nullptr);
	kiv_source_t *audio_filter = make_filter("test_gain_filter", "gain", 1.0);
	kiv_source_t *async_filter = make_filter("test_async_filter", "delay", 1.0);

	signal_counter added;
	signal_handler_connect(kiv_source_get_signal_handler(video), "filter_add", signal_counter::callback, &added);
	kiv_source_filter_add(video, audio_filter);
	kiv_source_filter_add(video, async_filter); // a synchronous video source
	EXPECT_EQ(kiv_source_filter_count(video), 0u);
	EXPECT_EQ(added.calls, 0);
	// A refused filter must be left without a parent; the same object is attached to another
	// source next.
	EXPECT_EQ(kiv_filter_get_parent(audio_filter), nullptr);

	// The same gain filter that the video source refused is accepted here, since a source of an
	// unknown type must not lose its filters.
	kiv_source_filter_add(missing, audio_filter);
	EXPECT_EQ(kiv_source_filter_count(missing), 1u);
	kiv_source_filter_remove(missing, audio_filter);

	kiv_source_release(audio_filter);
	kiv_source_release(async_filter);
	kiv_source_release(missing);
	kiv_source_release(video);
}

TEST_F(SourceFilters, RemovingKeepsLinksAndIgnoresStrangers)
{
	kiv_source_t *source = kiv_source_create("test_audio_source", "mic", nullptr, nullptr);
	kiv_source_t *f[3];
	const char *names[3] = {"one", "two", "three"};
	// Each add goes to the front, so the chain reads three, two, one, the reverse of the array.
	// f[1] is in the middle either way.
	for (int i = 0; i < 3; i++) {
		f[i] = make_filter("test_gain_filter", names[i], 1.0);
		kiv_source_filter_add(source, f[i]);
	}
	kiv_source_t *stranger = make_filter("test_gain_filter", "stranger", 1.0);

	signal_counter removed;
	signal_handler_connect(kiv_source_get_signal_handler(source), "filter_remove", signal_counter::callback,
			       &removed);
	kiv_source_filter_remove(source, stranger);
	EXPECT_EQ(removed.calls, 0);
	EXPECT_EQ(kiv_source_filter_get_index(source, stranger), -1);
	kiv_source_t *still_alive = kiv_source_get_ref(stranger); // no reference was dropped
	EXPECT_EQ(still_alive, stranger);
	kiv_source_release(still_alive);

	// The test still holds its own reference to f[1], which keeps it valid for the parent and
	// target checks after the chain has let go of it.
	kiv_source_filter_remove(source, f[1]); // middle one
	EXPECT_EQ(removed.calls, 1);
	EXPECT_EQ(chain(source), (std::vector<std::string>{"three", "one"}));
	expect_linked(source);
	EXPECT_EQ(kiv_filter_get_parent(f[1]), nullptr);
	EXPECT_EQ(kiv_filter_get_target(f[1]), nullptr);
	EXPECT_TRUE(log.contains("- filter 'two' (test_gain_filter) removed from source 'mic'"));

	// A successful lookup hands back a reference that the caller must release; the failed lookup
	// below returns null and needs no release.
	kiv_source_t *found = kiv_source_get_filter_by_name(source, "one");
	EXPECT_EQ(found, f[0]);
	kiv_source_release(found);
	EXPECT_EQ(kiv_source_get_filter_by_name(source, "two"), nullptr);

	for (int i = 0; i < 3; i++)
		kiv_source_release(f[i]);
	kiv_source_release(stranger);
	kiv_source_release(source); // the chain's references go with the source
}

// One reorder request on the four-filter chain with its expected outcome.
struct order_case {
	const char *name;
	// Passed to the engine as a plain number, which lets a case use a value outside the known
	// ones. In the table 0 moves towards the last index, 1 towards index 0, 2 goes to the last
	// index and 3 to index 0.
	int32_t movement;
	// Index in the starting chain of the filter to move.
	int from;
	std::vector<std::string> expected;
	// Whether exactly one reorder signal is expected; false means none at all.
	bool signalled;
	// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
	// raw bytes of the struct.
	friend void PrintTo(const order_case &c, std::ostream *os) { *os << c.name; }
};

class SourceFilterOrder : public SourceFilters, public ::testing::WithParamInterface<order_case> {};

// Chain on an asynchronous audio/video source: [S0, A1, A2, S3] (S synchronous video
// filters, A asynchronous ones).
TEST_P(SourceFilterOrder, Moves)
{
	const order_case &c = GetParam();
	kiv_source_t *source = kiv_source_create("test_async_av_source", "camera", nullptr, nullptr);
	const char *names[4] = {"S0", "A1", "A2", "S3"};
	const char *ids[4] = {"test_video_filter", "test_async_filter", "test_async_filter", "test_video_filter"};
	kiv_source_t *f[4];
	// Filled from the back because each add goes to the front. This makes f[i] the filter at index
	// i, which c.from relies on.
	for (int i = 3; i >= 0; i--) {
		f[i] = kiv_source_create_private(ids[i], names[i], nullptr);
		kiv_source_filter_add(source, f[i]);
	}
	// Fatal, since every expected order in the table assumes this starting chain.
	ASSERT_EQ(chain(source), (std::vector<std::string>{"S0", "A1", "A2", "S3"}));

	signal_counter reordered;
	signal_handler_connect(kiv_source_get_signal_handler(source), "reorder_filters", signal_counter::callback,
			       &reordered);
	kiv_source_filter_set_order(source, f[c.from], c.movement);
	EXPECT_EQ(chain(source), c.expected);
	EXPECT_EQ(reordered.calls, c.signalled ? 1 : 0);
	// Checked for the unmoved cases too: a request that changes nothing must also leave the links
	// whole.
	expect_linked(source);

	for (int i = 0; i < 4; i++)
		kiv_source_release(f[i]);
	kiv_source_release(source);
}

// Movements 0 and 1 step to the next filter of the same kind: S0 moving up passes A1 and A2 and
// takes index 3 from S3, giving A1, A2, S3, S0. Movements 2 and 3 ignore the kind, so A1 can go
// behind S3. The case names become part of the test names, so they must be unique and contain only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
	Movements, SourceFilterOrder,
	::testing::Values(order_case{"UpFromLastDoesNothing", 0, 3, {"S0", "A1", "A2", "S3"}, false},
			  order_case{"UpSkipsAsyncFilters", 0, 0, {"A1", "A2", "S3", "S0"}, true},
			  order_case{"DownSkipsAsyncFilters", 1, 3, {"S3", "S0", "A1", "A2"}, true},
			  order_case{"DownFromFirstDoesNothing", 1, 0, {"S0", "A1", "A2", "S3"}, false},
			  order_case{"UpToNextAsync", 0, 1, {"S0", "A2", "A1", "S3"}, true},
			  order_case{"ToLastIndex", 2, 1, {"S0", "A2", "S3", "A1"}, true},
			  order_case{"ToLastIndexWhenThere", 2, 3, {"S0", "A1", "A2", "S3"}, false},
			  order_case{"ToIndexZero", 3, 2, {"A2", "S0", "A1", "S3"}, true},
			  order_case{"ToIndexZeroWhenThere", 3, 0, {"S0", "A1", "A2", "S3"}, false},
			  order_case{"UnknownMovementStillSignals", 7, 1, {"S0", "A1", "A2", "S3"}, true}),
	[](const ::testing::TestParamInfo<order_case> &info) { return std::string(info.param.name); });

TEST_F(SourceFilters, SetIndexMovesAndRelinks)
{
	kiv_source_t *source = kiv_source_create("test_audio_source", "mic", nullptr, nullptr);
	kiv_source_t *f[3];
	const char *names[3] = {"one", "two", "three"};
	for (int i = 2; i >= 0; i--) {
		f[i] = make_filter("test_gain_filter", names[i], 1.0);
		kiv_source_filter_add(source, f[i]);
	}
	// The index is the final position, counted after the filter has left its old place: removing
	// one leaves two, three, and index 2 then means the end. The second call covers a move in the
	// other direction.
	kiv_source_filter_set_index(source, f[0], 2);
	EXPECT_EQ(chain(source), (std::vector<std::string>{"two", "three", "one"}));
	expect_linked(source);
	kiv_source_filter_set_index(source, f[0], 1);
	EXPECT_EQ(chain(source), (std::vector<std::string>{"two", "one", "three"}));
	expect_linked(source);
	for (int i = 0; i < 3; i++)
		kiv_source_release(f[i]);
	kiv_source_release(source);
}

TEST_F(SourceFilters, CopiesKeepOrderAndTakeFreeNames)
{
	kiv_source_t *src = kiv_source_create("test_audio_source", "mic", nullptr, nullptr);
	kiv_source_t *dst = kiv_source_create("test_audio_source", "desktop", nullptr, nullptr);
	kiv_source_t *a = make_filter("test_gain_filter", "A", 3.0);
	kiv_source_t *b = make_filter("test_vmic_filter", "B", 5.0);
	kiv_source_filter_add(src, a);
	kiv_source_filter_add(src, b);
	// Only B is disabled, so that the copy can show whether the enabled state is carried over.
	kiv_source_set_enabled(b, false);
	kiv_source_t *taken = make_filter("test_gain_filter", "A", 1.0);
	kiv_source_filter_add(dst, taken);

	// The source chain is {"B", "A"}. Its copies go in front of the existing filter and keep their
	// order, and as "A" is taken in the destination, that copy becomes "A 2".
	kiv_source_copy_filters(dst, src);
	EXPECT_EQ(chain(dst), (std::vector<std::string>{"B", "A 2", "A"}));
	expect_linked(dst);

	kiv_source_t *b_copy = kiv_source_get_filter_by_name(dst, "B");
	ASSERT_NE(b_copy, nullptr);
	EXPECT_NE(b_copy, b);
	EXPECT_FALSE(kiv_source_enabled(b_copy));
	EXPECT_EQ(filter_data(b_copy)->gain, 5.0f);
	kiv_source_release(b_copy);

	// Both "A" and "A 2" are in use by now, so the next free name is "A 3". A single copy goes to
	// the front like any added filter.
	kiv_source_copy_single_filter(dst, a);
	EXPECT_EQ(chain(dst), (std::vector<std::string>{"A 3", "B", "A 2", "A"}));

	// An audio filter does not fit a video source.
	kiv_source_t *video = kiv_source_create("test_video_source", "camera", nullptr, nullptr);
	kiv_source_copy_single_filter(video, a);
	EXPECT_EQ(kiv_source_filter_count(video), 0u);

	kiv_source_release(video);
	kiv_source_release(taken);
	kiv_source_release(a);
	kiv_source_release(b);
	kiv_source_release(dst);
	kiv_source_release(src);
}

TEST_F(SourceFilters, RestoreKeepsFiltersWhoseNamesMatch)
{
	kiv_source_t *source = kiv_source_create("test_audio_source", "mic", nullptr, nullptr);
	kiv_source_t *a = make_filter("test_gain_filter", "A", 3.0);
	kiv_source_t *b = make_filter("test_vmic_filter", "B", 5.0);
	kiv_source_filter_add(source, a);
	kiv_source_filter_add(source, b);

	kiv_data_array_t *backup = kiv_source_backup_filters(source);
	ASSERT_EQ(kiv_data_array_count(backup), 2u);
	// The backup lists the filters in index order, so item 0 is B, the one added last. The item is
	// a reference of its own and is released separately from the array.
	kiv_data_t *first = kiv_data_array_item(backup, 0);
	EXPECT_STREQ(kiv_data_get_string(first, "name"), "B");
	kiv_data_release(first);

	// B goes; C comes; the backup brings B back as a new object and keeps A itself.
	kiv_source_filter_remove(source, b);
	kiv_source_t *c = make_filter("test_gain_filter", "C", 1.0);
	kiv_source_filter_add(source, c);
	// Remembered before the restore; an unchanged pointer afterwards shows that A was kept with
	// its private data and not rebuilt.
	gain_filter *a_data = filter_data(a);

	kiv_source_restore_filters(source, backup);
	EXPECT_EQ(chain(source), (std::vector<std::string>{"B", "A"}));
	expect_linked(source);
	kiv_source_t *restored_a = kiv_source_get_filter_by_name(source, "A");
	kiv_source_t *restored_b = kiv_source_get_filter_by_name(source, "B");
	EXPECT_EQ(restored_a, a);
	EXPECT_EQ(filter_data(restored_a), a_data);
	// The old B is still referenced by the test, so its address cannot have been reused and the
	// comparison is reliable.
	EXPECT_NE(restored_b, b);
	EXPECT_EQ(filter_data(restored_b)->gain, 5.0f);
	// C is not in the backup, so the restore must detach it.
	EXPECT_EQ(kiv_filter_get_parent(c), nullptr);
	kiv_source_release(restored_a);
	kiv_source_release(restored_b);

	kiv_data_array_release(backup);
	kiv_source_release(a);
	kiv_source_release(b);
	kiv_source_release(c);
	kiv_source_release(source);
}

// The saved form of a microphone with an ordinary and a virtual-microphone filter goes
// through JSON text and comes back with the same chain, settings and audio behaviour.
TEST_F(SourceFilters, SavedSourceWithFiltersRoundTripsThroughJson)
{
	kiv_source_t *source = kiv_source_create("test_audio_source", "mic", nullptr, nullptr);
	kiv_source_t *ordinary = make_filter("test_gain_filter", "ordinary", 0.5);
	kiv_source_t *vmic = make_filter("test_vmic_filter", "bleep", -1.0);
	// The virtual-microphone filter is added first and so ends at index 1, behind the ordinary
	// one.
	kiv_source_filter_add(source, vmic);
	kiv_source_filter_add(source, ordinary);
	kiv_source_set_enabled(ordinary, false);
	// From here only the chain holds the filters, so they can go away together with the source.
	kiv_source_release(ordinary);
	kiv_source_release(vmic);

	kiv_data_t *saved = kiv_save_source(source);
	// Copied into a string because the text is needed after the saved data has been released.
	const std::string json = kiv_data_get_json(saved);
	kiv_data_release(saved);
	kiv_source_remove(source);
	kiv_source_release(source);
	// The first source and its filters are gone before loading starts, so what is checked below
	// has to come from the JSON text.
	wait_for_destruction();

	kiv_data_t *parsed = kiv_data_create_from_json(json.c_str());
	ASSERT_NE(parsed, nullptr) << json;
	kiv_source_t *loaded = kiv_load_source(parsed);
	kiv_data_release(parsed);
	ASSERT_NE(loaded, nullptr);

	EXPECT_EQ(chain(loaded), (std::vector<std::string>{"ordinary", "bleep"}));
	expect_linked(loaded);
	kiv_source_t *loaded_ordinary = kiv_source_get_filter_by_name(loaded, "ordinary");
	kiv_source_t *loaded_vmic = kiv_source_get_filter_by_name(loaded, "bleep");
	ASSERT_TRUE(loaded_ordinary && loaded_vmic);
	EXPECT_FALSE(kiv_source_enabled(loaded_ordinary));
	EXPECT_TRUE(kiv_source_enabled(loaded_vmic));
	EXPECT_EQ(filter_data(loaded_ordinary)->gain, 0.5f);
	// Masking first compares only the monitor-filter bits and ignores the other output flags.
	EXPECT_EQ(kiv_source_get_output_flags(loaded_vmic) & KIV_SOURCE_MONITOR_FILTER, KIV_SOURCE_MONITOR_FILTER);

	// Two recorders follow the same block along both roads: the plain capture and the monitor
	// capture.
	recorder plain, monitor;
	kiv_source_add_audio_capture_callback(loaded, recorder::callback, &plain);
	kiv_source_add_monitor_audio_capture_callback(loaded, recorder::callback, &monitor);
	test_block block(8, 2, 48000, os_gettime_ns());
	// Were the ordinary filter still enabled, its gain of 0.5 would turn 0.75 into 0.375, so
	// either check below would notice it.
	for (auto &plane : block.planes)
		std::fill(plane.begin(), plane.end(), 0.75f);
	kiv_source_output_audio(loaded, &block.audio);
	ASSERT_EQ(plain.count(), 1u);
	ASSERT_EQ(monitor.count(), 1u);
	EXPECT_EQ(plain.blocks[0].planes[0][0], 0.75f);    // the ordinary filter is disabled
	EXPECT_EQ(monitor.blocks[0].planes[0][0], -0.75f); // only the monitor road is inverted
	// The recorders are local variables, so both callbacks are taken off before they go out of
	// scope.
	kiv_source_remove_audio_capture_callback(loaded, recorder::callback, &plain);
	kiv_source_remove_monitor_audio_capture_callback(loaded, recorder::callback, &monitor);

	kiv_source_release(loaded_ordinary);
	kiv_source_release(loaded_vmic);
	kiv_source_release(loaded);
}

} // namespace
