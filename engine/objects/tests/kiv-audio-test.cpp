/*
 * Exercises the life of the engine's audio output: opening it with settings, reading them back,
 * replacing, refusing, removing it, and running tasks on its thread. A reset with settings builds
 * the output, a reset with null removes it, and connected inputs block both. Most tests use the
 * engine fixture and its captured log; the shutdown test starts and stops the engine itself so
 * that it can compare allocation counts.
 */
#include "engine-fixture.h"

#include <atomic>

#include "media/audio-io.h"

namespace {

// Serves as a connected input whose data does not matter. Connecting and disconnecting must name
// the same function and parameter.
void ignore_audio(void *, size_t, struct audio_data *) {}

TEST_F(EngineTest, AudioResetOpensTheOutputAndLogsItsSettings)
{
	EXPECT_EQ(kiv_get_audio(), nullptr);
	// 1000 ms at 48000 Hz is 48000 frames, or 46.875 ticks of 1024. That rounds up to 47 ticks,
	// 48128 frames, which is why the log below reports 1002 ms.
	const struct kiv_audio_info2 settings = {48000, SPEAKERS_STEREO, 1000, false};
	ASSERT_TRUE(kiv_reset_audio2(&settings));

	audio_t *audio = kiv_get_audio();
	ASSERT_NE(audio, nullptr);
	EXPECT_EQ(audio_output_get_sample_rate(audio), 48000u);
	EXPECT_EQ(audio_output_get_channels(audio), 2u);
	// Planar samples use one plane per channel, so stereo has two.
	EXPECT_EQ(audio_output_get_planes(audio), 2u);
	EXPECT_STREQ(audio_output_get_info(audio)->name, "Audio");
	EXPECT_EQ(audio_output_get_info(audio)->format, AUDIO_FORMAT_FLOAT_PLANAR);

	EXPECT_EQ(log.count(LOG_INFO, "---------------------------------"), 1);
	EXPECT_EQ(log.count(LOG_INFO, "audio settings reset:\n"
				      "\tsamples per sec: 48000\n"
				      "\tspeakers:        2\n"
				      "\tmax buffering:   1002 milliseconds\n"
				      "\tbuffering type:  dynamically increasing"),
		  1);

	struct kiv_audio_info info = {};
	ASSERT_TRUE(kiv_get_audio_info(&info));
	EXPECT_EQ(info.samples_per_sec, 48000u);
	EXPECT_EQ(info.speakers, SPEAKERS_STEREO);
	EXPECT_FALSE(kiv_get_audio_info(nullptr));
	EXPECT_FALSE(kiv_get_audio_info2(nullptr));
}

// Maximum buffering is kept in ticks of 1024 frames, a partial tick counting as one, and
// read back in whole milliseconds.
TEST_F(EngineTest, AudioBufferingInTicks)
{
	struct buffering_case {
		uint32_t rate, ms;
		bool fixed;
		uint32_t read_back_ms;
	};
	// Worked through: 500 ms at 44100 Hz is 22050 frames, 21.5 ticks, so 22 ticks or 22528 frames,
	// read back as 510 ms. A request of 0 selects 45 ticks, 46080 frames: 960 ms at 48000 Hz and
	// 1044 ms at 44100 Hz. In the last case 48000 * 200000 = 9,600,000,000 passes 32 bits before
	// the division by 1000, so the product has to be computed in a wider type.
	const buffering_case cases[] = {
		{48000, 1000, false, 1002}, // 47 ticks
		{48000, 0, true, 960},      // the default 45 ticks
		{44100, 0, false, 1044},    // 45 ticks
		{44100, 500, true, 510},    // 22 ticks
		{48000, 1, false, 21},      // one partial tick
		{48000, 200000, false, 200000}, // 9375 ticks: the frame count needs more than 32 bits
	};
	for (const buffering_case &c : cases) {
		SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.ms) + " ms");
		const struct kiv_audio_info2 settings = {c.rate, SPEAKERS_STEREO, c.ms, c.fixed};
		// Each round replaces the output of the round before, which is allowed because no mix has
		// inputs.
		ASSERT_TRUE(kiv_reset_audio2(&settings));
		struct kiv_audio_info2 stored = {};
		ASSERT_TRUE(kiv_get_audio_info2(&stored));
		EXPECT_EQ(stored.samples_per_sec, c.rate);
		EXPECT_EQ(stored.speakers, SPEAKERS_STEREO);
		EXPECT_EQ(stored.max_buffering_ms, c.read_back_ms);
		EXPECT_EQ(stored.fixed_buffering, c.fixed);
	}
	EXPECT_TRUE(log.contains(LOG_INFO, "\tbuffering type:  fixed"));

	// The first form uses the default buffering.
	const struct kiv_audio_info plain = {44100, SPEAKERS_5POINT1};
	ASSERT_TRUE(kiv_reset_audio(&plain));
	struct kiv_audio_info2 stored = {};
	ASSERT_TRUE(kiv_get_audio_info2(&stored));
	EXPECT_EQ(stored.speakers, SPEAKERS_5POINT1);
	EXPECT_EQ(stored.max_buffering_ms, 1044u);
	EXPECT_FALSE(stored.fixed_buffering);
}

TEST_F(EngineTest, AudioResetIsRefusedWhileAMixHasInputs)
{
	const struct kiv_audio_info first = {48000, SPEAKERS_STEREO};
	ASSERT_TRUE(kiv_reset_audio(&first));
	audio_t *audio = kiv_get_audio();
	int user = 0;
	// Mix 3 is used to show that an input on a mix other than the first also blocks a reset. The
	// address of user just identifies the connection.
	ASSERT_TRUE(audio_output_connect(audio, 3, nullptr, ignore_audio, &user));

	const struct kiv_audio_info second = {44100, SPEAKERS_MONO};
	EXPECT_FALSE(kiv_reset_audio(&second));
	EXPECT_FALSE(kiv_reset_audio(nullptr));
	// A refused reset must leave the running output untouched: same pointer, same rate.
	EXPECT_EQ(kiv_get_audio(), audio);
	EXPECT_EQ(audio_output_get_sample_rate(audio), 48000u);

	audio_output_disconnect(audio, 3, ignore_audio, &user);
	ASSERT_TRUE(kiv_reset_audio(&second));
	EXPECT_EQ(audio_output_get_sample_rate(kiv_get_audio()), 44100u);
	EXPECT_EQ(audio_output_get_channels(kiv_get_audio()), 1u);
}

TEST_F(EngineTest, AudioResetWithoutSettingsRemovesAudio)
{
	const struct kiv_audio_info settings = {48000, SPEAKERS_STEREO};
	ASSERT_TRUE(kiv_reset_audio(&settings));
	// Removing audio counts as success, although no output exists afterwards.
	EXPECT_TRUE(kiv_reset_audio2(nullptr));
	EXPECT_EQ(kiv_get_audio(), nullptr);
	struct kiv_audio_info info = {};
	EXPECT_FALSE(kiv_get_audio_info(&info));
	struct kiv_audio_info2 info2 = {};
	EXPECT_FALSE(kiv_get_audio_info2(&info2));
	EXPECT_TRUE(kiv_reset_audio(nullptr)); // nothing to remove

	ASSERT_TRUE(kiv_reset_audio(&settings)); // and back
	EXPECT_NE(kiv_get_audio(), nullptr);
}

TEST_F(EngineTest, AudioResetWithInvalidSettingsLeavesNoAudio)
{
	const struct kiv_audio_info cases[] = {
		{0, SPEAKERS_STEREO},
		{48000, SPEAKERS_UNKNOWN},
	};
	for (const struct kiv_audio_info &c : cases) {
		// Each refusal logs one error, which makes the two counted below.
		EXPECT_FALSE(kiv_reset_audio(&c));
		EXPECT_EQ(kiv_get_audio(), nullptr);
	}
	EXPECT_EQ(log.count(LOG_ERROR, "Invalid audio parameters specified"), 2);

	const struct kiv_audio_info good = {48000, SPEAKERS_STEREO};
	EXPECT_TRUE(kiv_reset_audio(&good));
}

// Tasks queued for the audio thread run there, in order, and a caller that waits returns.
TEST_F(EngineTest, AudioTasksRunOnTheAudioThread)
{
	const struct kiv_audio_info settings = {48000, SPEAKERS_STEREO};
	ASSERT_TRUE(kiv_reset_audio(&settings));

	struct record {
		std::atomic<int> next{0};
		int order[3] = {-1, -1, -1};
		bool on_audio_thread[3] = {};
	} rec;
	struct step {
		record *rec;
		int index;
	} steps[3] = {{&rec, 0}, {&rec, 1}, {&rec, 2}};
	auto task = [](void *param) {
		step *s = (step *)param;
		const int n = s->rec->next++;
		s->rec->order[n] = s->index;
		s->rec->on_audio_thread[n] = kiv_in_task_thread(KIV_TASK_AUDIO);
	};
	kiv_queue_task(KIV_TASK_AUDIO, task, &steps[0], false);
	kiv_queue_task(KIV_TASK_AUDIO, task, &steps[1], false);
	// Just this call waits. Tasks run in the order they were queued, so its return means the first
	// two have finished as well and the record can be read.
	kiv_queue_task(KIV_TASK_AUDIO, task, &steps[2], true);
	ASSERT_EQ(rec.next.load(), 3);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(rec.order[i], i);
		EXPECT_TRUE(rec.on_audio_thread[i]);
	}
	EXPECT_FALSE(kiv_in_task_thread(KIV_TASK_AUDIO));

	// A change of the deduplication source is handed to the audio thread without waiting.
	calldata_t cd = {};
	calldata_set_ptr(&cd, "source", nullptr);
	signal_handler_signal(kiv_get_signal_handler(), "deduplication_changed", &cd);
	calldata_free(&cd);
	kiv_queue_task(KIV_TASK_AUDIO, task, &steps[0], true);
	EXPECT_EQ(rec.next.load(), 4);
}

// Shutting down with audio running closes the output and frees the audio part.
TEST(KivAudio, ShutdownWithAudioFreesEverything)
{
	// Counted before startup, so everything the engine allocates has to be freed by shutdown for
	// the numbers to match.
	const long before = bnum_allocs();
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	const struct kiv_audio_info2 settings = {48000, SPEAKERS_5POINT1, 300, true};
	ASSERT_TRUE(kiv_reset_audio2(&settings));
	ASSERT_TRUE(kiv_reset_audio2(&settings)); // a reset frees the previous part
	kiv_shutdown();
	EXPECT_EQ(bnum_allocs(), before);

	EXPECT_FALSE(kiv_reset_audio2(&settings)); // no engine
	EXPECT_EQ(kiv_get_audio(), nullptr);
}

} // namespace

namespace {

// Each tick of the engine's audio thread is one profiler root named after the output.
TEST_F(EngineTest, AudioTicksAreProfiled)
{
	// Profiling starts before the audio thread exists, so its first tick is already recorded.
	profiler_start();
	const struct kiv_audio_info settings = {48000, SPEAKERS_STEREO};
	ASSERT_TRUE(kiv_reset_audio(&settings));
	kiv_queue_task(KIV_TASK_AUDIO, [](void *) {}, nullptr, true); // a tick has run
	ASSERT_TRUE(kiv_reset_audio(nullptr)); // the thread has ended

	struct found {
		bool root = false;
		uint64_t count = 0;
	} result;
	profiler_snapshot_t *snapshot = profile_snapshot_create();
	profiler_snapshot_enumerate_roots(
		snapshot,
		[](void *data, profiler_snapshot_entry_t *entry) {
			found *f = (found *)data;
			// The part in parentheses is the output's name. Returning true below keeps the
			// enumeration going over the other roots.
			if (strcmp(profiler_snapshot_entry_name(entry), "audio_thread(Audio)") == 0) {
				f->root = true;
				f->count = profiler_snapshot_entry_overall_count(entry);
			}
			return true;
		},
		&result);
	// The result holds plain values copied from the entry, so it stays valid once the snapshot is
	// freed.
	profile_snapshot_free(snapshot);
	profiler_stop();
	profiler_free(); // before the engine frees the names

	EXPECT_TRUE(result.root);
	// The number of ticks depends on timing; one is the least the waited task guarantees.
	EXPECT_GE(result.count, 1u);
}

} // namespace
