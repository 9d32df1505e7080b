#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "asr-worker-internal.h"
#include "foundation/os-time.h"
#include "objects/kiv-data.h"
#include "test-support.h"
#include "worker-test-support.h"

namespace {

constexpr uint64_t ms = 1000000ULL;
constexpr uint64_t base_ns = 1000000 * ms; // engine time of absolute sample 0

// A worker whose thread ended at once (its model folder does not exist), so that the test
// alone fills its chunk-stat ring and hands it hits.
class HitTiming : public ::testing::Test {
protected:
	void SetUp() override
	{
		settings = kiv_data_create();
		asr_worker_host host = {};
		host.signals = recorder.handler;
		host.settings = settings;
		asr_settings config = {};
		config.asr_enabled = true;
		snprintf(config.model_dir, sizeof(config.model_dir), "%s",
			 test_support::temp_path("no-such-model-folder").c_str());
		config.head_pad_ms = 400;
		config.tail_pad_ms = 250;
		worker = asr_worker_start(&host, &config, "");
		ASSERT_NE(worker, nullptr);
		ASSERT_TRUE(log.wait_for("[vorn-bleep] asr worker exit"));
	}
	void TearDown() override
	{
		asr_worker_stop(worker);
		kiv_data_release(settings);
	}

	// Ten 100 ms chunks of constant level from absolute sample 0 unless told otherwise, as
	// pushing them records them (the worker, without a model, takes no chunks itself).
	void push_chunks(float level, uint64_t first = 0, size_t chunks = 10)
	{
		std::vector<float> samples(1600, level);
		for (size_t i = 0; i < chunks; i++) {
			const uint64_t index = first + i * 1600;
			asr_worker_record_chunk(worker, samples.data(), 1600, index, base_ns + index * 62500);
		}
	}

	void hit(const char *word, int64_t first, int64_t last, int32_t head = 400, int32_t tail = 250)
	{
		asr_hit h = {word, first, last};
		asr_handle_hit(worker, &h, head, tail);
	}

	std::vector<asr_hit_window> take()
	{
		std::vector<asr_hit_window> windows;
		asr_hit_list *list = asr_worker_take_hits(worker);
		if (list)
			windows.assign(list->items, list->items + list->count);
		asr_hit_list_free(list);
		return windows;
	}

	test_support::LogCapture log;
	worker_test::HitRecorder recorder;
	kiv_data_t *settings = nullptr;
	asr_worker *worker = nullptr;
};

} // namespace

TEST_F(HitTiming, WindowFromTokenTimesWithPadding)
{
	push_chunks(0.1f);
	struct {
		int64_t first, last;
		int32_t head, tail;
	} cases[] = {
		{8000, 12000, 400, 250},
		{8000, 8000, 0, 0},
		{1600, 4800, 1000, 10},
		{15000, 17601, 10, 10}, // beyond the last chunk: extended at the same rate
	};
	std::vector<asr_hit_window> windows;
	for (const auto &c : cases) {
		hit("w", c.first, c.last, c.head, c.tail);
		windows = take();
		ASSERT_EQ(windows.size(), 1u) << c.first;
		EXPECT_EQ(windows[0].start_ns, base_ns + (uint64_t)c.first * 62500 - (uint64_t)c.head * ms) << c.first;
		EXPECT_EQ(windows[0].end_ns, base_ns + (uint64_t)c.last * 62500 + (uint64_t)(c.tail + 64) * ms) << c.first;
	}
	// Negative padding moves the edges inwards.
	hit("inwards", 8000, 12000, -100, -64);
	windows = take();
	ASSERT_EQ(windows.size(), 1u);
	EXPECT_EQ(windows[0].start_ns, base_ns + 600 * ms);
	EXPECT_EQ(windows[0].end_ns, base_ns + 750 * ms);
	// A head padding reaching past time 0 starts the window at 0.
	hit("clamp", 0, 0, 2000000, 0);
	windows = take();
	ASSERT_EQ(windows.size(), 1u);
	EXPECT_EQ(windows[0].start_ns, 0u);
	EXPECT_EQ(windows[0].end_ns, base_ns + 64 * ms);
}

TEST_F(HitTiming, OneTokenWordWithDefaultPaddingLasts714ms)
{
	push_chunks(0.1f);
	hit("敏感", 8000, 8000);
	ASSERT_EQ(recorder.hits().size(), 1u);
	EXPECT_EQ(recorder.hits()[0].word, "敏感");
	EXPECT_EQ(recorder.hits()[0].action, "mute");
	EXPECT_DOUBLE_EQ(recorder.hits()[0].dur_ms, 714.0);
	EXPECT_EQ(log.count(LOG_INFO, "[vorn-bleep] asr hit '敏感' -> bleep [1000.100, 1000.814]s"), 1);
}

TEST_F(HitTiming, WithoutTokenTimesTheWindowIsEstimatedBackFromNow)
{
	push_chunks(0.1f); // the ring lies long before now: no veto
	struct {
		const char *word;
		int64_t first, last;
		uint64_t estimate_ms;
	} cases[] = {
		{"敏感", -1, -1, 400},
		{"a", -1, -1, 300},
		{"abcd", -1, 100, 360},
		{"fuck you", 100, -1, 720},
	};
	for (const auto &c : cases) {
		const uint64_t before = os_gettime_ns();
		hit(c.word, c.first, c.last);
		const uint64_t after = os_gettime_ns();
		auto windows = take();
		ASSERT_EQ(windows.size(), 1u) << c.word;
		EXPECT_GE(windows[0].start_ns, before - (c.estimate_ms + 400) * ms) << c.word;
		EXPECT_LE(windows[0].start_ns, after - (c.estimate_ms + 400) * ms) << c.word;
		EXPECT_EQ(windows[0].end_ns - windows[0].start_ns, (c.estimate_ms + 400 + 250) * ms) << c.word;
	}
}

TEST_F(HitTiming, PositionsBeforeTheOldestChunkHaveNoTime)
{
	push_chunks(0.1f, 16000, 2);
	uint64_t ns = 0;
	EXPECT_FALSE(asr_sample_to_ns(worker, 15999, &ns));
	ASSERT_TRUE(asr_sample_to_ns(worker, 16000, &ns));
	EXPECT_EQ(ns, base_ns + 1000 * ms);
	ASSERT_TRUE(asr_sample_to_ns(worker, 17601, &ns));
	EXPECT_EQ(ns, base_ns + 17601 * 62500);
	EXPECT_FALSE(asr_sample_to_ns(worker, -1, &ns));
}

TEST_F(HitTiming, RepeatsWithin200msOfAnAcceptedWindowAreSuppressed)
{
	push_chunks(0.1f);
	hit("敏感", 8000, 8000);
	hit("敏感", 8000 + 3200, 8000 - 3200); // both edges exactly 200 ms away
	hit("敏感", 8000 + 3201, 8000 + 3201);	// 200.0625 ms: a window of its own
	hit("other", 8000, 8000);		// another word over the same audio
	auto hits = recorder.hits();
	ASSERT_EQ(hits.size(), 3u);
	EXPECT_EQ(take().size(), 3u);
	EXPECT_EQ(log.count(LOG_INFO, "[vorn-bleep] asr hit '敏感' -> duplicate window [1000.300, 1000.614]s "
				      "(\xCE\x94start=200ms \xCE\x94" "end=200ms) suppressed"),
		  1);
}

TEST_F(HitTiming, AWordLongerThan63BytesNeverMatchesItsCutCopy)
{
	push_chunks(0.1f);
	const std::string word(70, 'x');
	hit(word.c_str(), 8000, 8000);
	hit(word.c_str(), 8000, 8000);
	EXPECT_EQ(recorder.hits().size(), 2u);
	EXPECT_EQ(take().size(), 2u);
}

TEST_F(HitTiming, WindowsOverProvableSilenceAreVetoed)
{
	struct {
		float loud_level; // level of the chunk at 400..500 ms
		const char *action;
	} cases[] = {{0.005f, "vetoed"}, {0.006f, "mute"}, {-0.006f, "mute"}};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const uint64_t first = i * 32000;
		push_chunks(0.005f, first, 4);
		push_chunks(cases[i].loud_level, first + 4 * 1600, 1);
		push_chunks(0.001f, first + 5 * 1600, 5);
		hit(("w" + std::to_string(i)).c_str(), (int64_t)first + 8000, (int64_t)first + 8000, 100, 0);
		auto hits = recorder.hits();
		ASSERT_EQ(hits.size(), i + 1);
		EXPECT_EQ(hits[i].action, cases[i].action);
		EXPECT_DOUBLE_EQ(hits[i].dur_ms, 164.0);
		EXPECT_EQ(take().size(), strcmp(cases[i].action, "mute") == 0 ? 1u : 0u);
	}
	EXPECT_EQ(log.count(LOG_INFO, "[vorn-bleep] asr hit 'w0' VETOED [1000.400, 1000.564]s - provable silence "
				      "(peak RMS 0.00500)"),
		  1);
}

TEST_F(HitTiming, AWindowOutsideEveryChunkIsNeverVetoed)
{
	push_chunks(0.0f); // 1000.000 .. 1001.000 s, all silent
	hit("late", 48000, 48000, 0, 0); // 1003.000 .. 1003.064 s
	ASSERT_EQ(recorder.hits().size(), 1u);
	EXPECT_EQ(recorder.hits()[0].action, "mute");
	hit("inside", 8000, 8000, 0, 0);
	ASSERT_EQ(recorder.hits().size(), 2u);
	EXPECT_EQ(recorder.hits()[1].action, "vetoed");
}

TEST_F(HitTiming, AtMost32WindowsWaitForTheFilterOldestDroppedFirst)
{
	push_chunks(0.1f);
	for (int i = 0; i < 33; i++)
		hit(("w" + std::to_string(i)).c_str(), 1600, 1600, 0, 0);
	auto windows = take();
	ASSERT_EQ(windows.size(), 32u);
	EXPECT_EQ(recorder.hits().size(), 33u);
	EXPECT_TRUE(take().empty());
	EXPECT_EQ(asr_worker_take_hits(nullptr), nullptr);

	// The history keeps 32 words: the first one fell out and counts as new again.
	hit("w0", 1600, 1600, 0, 0);
	EXPECT_EQ(recorder.hits().size(), 34u);
	hit("w32", 1600, 1600, 0, 0);
	EXPECT_EQ(recorder.hits().size(), 34u);
}

TEST_F(HitTiming, AnEmptyWindowIsNeverQueued)
{
	push_chunks(0.1f);
	hit("w", 8000, 8000 - 64 * 16, 0, 0); // end = start
	EXPECT_TRUE(recorder.hits().empty());
	EXPECT_TRUE(take().empty());
	EXPECT_TRUE(log.contains("[vorn-bleep] asr hit 'w' -> duplicate window"));
}

TEST_F(HitTiming, ACountStartingOverEmptiesTheRing)
{
	push_chunks(0.1f);
	// The filter made a new resampler: its count starts at 0 again, 5 s later.
	std::vector<float> samples(1600, 0.1f);
	asr_worker_record_chunk(worker, samples.data(), 1600, 0, base_ns + 5000 * ms);
	uint64_t ns = 0;
	ASSERT_TRUE(asr_sample_to_ns(worker, 800, &ns));
	EXPECT_EQ(ns, base_ns + 5050 * ms);
	// Nothing of the old count is left to veto against or map through.
	float peak = 1.0f;
	EXPECT_FALSE(asr_window_is_silent(worker, base_ns, base_ns + 1000 * ms, &peak));
	EXPECT_EQ(peak, 0.0f);
}
