// The source profiler driven frame by frame as the graphics thread drives it: rings sized by the
// frame rate, first and summed render times, arrival and shown-frame rates, switching off.

#include "engine-fixture.h"

#include "foundation/os-time.h"
#include "objects/kiv-source-internal.h"
#include "objects/source-profiler.h"
#include "source-test-types.h"

namespace {

constexpr uint64_t ms = 1000000;

class SourceProfilerTest : public LeakCheckedEngineTest {
protected:
	void SetUp() override
	{
		LeakCheckedEngineTest::SetUp();
		source_test::register_test_types();
		struct kiv_source_info async = source_test::base_info("profiler_async", KIV_SOURCE_TYPE_INPUT,
								       KIV_SOURCE_ASYNC_VIDEO);
		kiv_register_source(&async);
		reset(30, 1);
	}

	void TearDown() override
	{
		// Switching off frees everything at the next collect.
		source_profiler_gpu_enable(false);
		source_profiler_enable(false);
		source_profiler_frame_begin();
		source_profiler_frame_collect();
		for (kiv_source_t *source : sources)
			kiv_source_release(source);
		LeakCheckedEngineTest::TearDown();
	}

	kiv_source_t *create(const char *id)
	{
		kiv_source_t *source = kiv_source_create(id, id, nullptr, nullptr);
		sources.push_back(source);
		return source;
	}

	static void reset(uint32_t num, uint32_t den)
	{
		struct kiv_video_info ovi = {};
		ovi.fps_num = num;
		ovi.fps_den = den;
		source_profiler_reset_video(&ovi);
	}

	// One frame of the graphics thread: the source ticks for tick_ns, then renders once per
	// entry of renders_ns.
	static void frame(kiv_source_t *source, uint64_t tick_ns, std::initializer_list<uint64_t> renders_ns = {})
	{
		source_profiler_frame_begin();
		uint64_t start = source_profiler_source_tick_start();
		source_profiler_source_tick_end(source, start - tick_ns);
		source_profiler_render_begin();
		for (uint64_t render : renders_ns) {
			struct gs_timer *timer = nullptr;
			uint64_t render_start = source_profiler_source_render_begin(&timer);
			source_profiler_source_render_end(source, render_start - render, timer);
		}
		source_profiler_render_end();
		source_profiler_frame_collect();
	}

	std::vector<kiv_source_t *> sources;
};

TEST_F(SourceProfilerTest, InactiveProfilerCollectsAndAnswersNothing)
{
	kiv_source_t *source = create("test_video");
	EXPECT_EQ(source_profiler_source_tick_start(), 0u);
	frame(source, ms, {ms});
	frame(source, ms, {ms});

	struct source_profiler_result result = {};
	result.tick_average = 77;
	EXPECT_FALSE(source_profiler_fill_result(source, &result));
	EXPECT_EQ(result.tick_average, 77u) << "an inactive profiler leaves the result untouched";
	EXPECT_EQ(source_profiler_get_result(source), nullptr);

	source_profiler_gpu_enable(true);
	source_profiler_enable(true);
	frame(source, ms);
	frame(source, ms);
	EXPECT_FALSE(source_profiler_fill_result(source, nullptr));
	struct source_profiler_result *filled = source_profiler_get_result(source);
	ASSERT_NE(filled, nullptr);
	EXPECT_EQ(filled->render_gpu_average, 0u) << "GPU timing asked for while disabled stays off";
	bfree(filled);
}

TEST_F(SourceProfilerTest, FirstCollectRecordsNothingThenEachFrameOneSample)
{
	kiv_source_t *source = create("test_video");
	source_profiler_enable(true);

	frame(source, 2 * ms, {1000 * ms, 3000 * ms});
	struct source_profiler_result result;
	EXPECT_FALSE(source_profiler_fill_result(source, &result)) << "no previous frame to collect yet";

	frame(source, 2 * ms, {1000 * ms, 3000 * ms});
	ASSERT_TRUE(source_profiler_fill_result(source, &result));
	// One tick sample; the first render in ring 2 and both renders summed in ring 4. Each
	// duration is the offset given plus the moment the hook took, far below the gaps.
	EXPECT_GE(result.tick_average, 2 * ms);
	EXPECT_LT(result.tick_average, 500 * ms);
	EXPECT_EQ(result.tick_maximum, result.tick_average);
	EXPECT_GE(result.render_average, 1000 * ms);
	EXPECT_LT(result.render_average, 1500 * ms);
	EXPECT_GE(result.render_sum_average, 4000 * ms);
	EXPECT_LT(result.render_sum_average, 4500 * ms);
	EXPECT_EQ(result.async_input_fps, 0.0) << "rates belong to asynchronous sources only";

	// A frame without renders adds zeros to the render rings.
	frame(source, 2 * ms);
	frame(source, 2 * ms);
	ASSERT_TRUE(source_profiler_fill_result(source, &result));
	EXPECT_GE(result.render_maximum, 1000 * ms);
	EXPECT_LT(result.render_average, result.render_maximum);
}

TEST_F(SourceProfilerTest, ShownFrameRateFromDistinctTimestamps)
{
	kiv_source_t *source = create("profiler_async");
	source_profiler_enable(true);

	frame(source, ms); // opens the first sample slot; nothing collected
	for (uint64_t shown_ms : {1000, 1033, 1033, 1066, 1100}) {
		source->last_frame_ts = shown_ms * ms;
		frame(source, ms);
	}

	struct source_profiler_result result;
	ASSERT_TRUE(source_profiler_fill_result(source, &result));
	EXPECT_EQ(result.async_rendered_best, 33 * ms);
	EXPECT_EQ(result.async_rendered_worst, 34 * ms);
	EXPECT_DOUBLE_EQ(result.async_rendered_fps, 30.0) << "the repeated frame adds no interval";

	// Arrivals are recorded only for sources with a history, at the time they come.
	source_profiler_async_frame_received(source);
	source_profiler_async_frame_received(source);
	ASSERT_TRUE(source_profiler_fill_result(source, &result));
	EXPECT_GT(result.async_input_worst, 0u);
	EXPECT_GT(result.async_input_fps, 0.0);
}

TEST_F(SourceProfilerTest, RingsHoldFiveSecondsOfFrames)
{
	struct rate {
		uint32_t num, den;
		size_t capacity;
	};
	for (const rate &r : {rate{30, 1, 150}, rate{30000, 1001, 150}, rate{60, 1, 300}}) {
		SCOPED_TRACE(testing::Message() << r.num << "/" << r.den);
		reset(r.num, r.den);
		kiv_source_t *source = create("profiler_async");
		source_profiler_enable(true);
		frame(source, ms);

		// The first interval is the longest; it leaves the ring with the value that starts it.
		uint64_t shown = 1000 * ms;
		for (size_t i = 0; i < r.capacity; i++) {
			source->last_frame_ts = shown;
			shown += i == 0 ? 50 * ms : 10 * ms;
			frame(source, ms);
		}
		struct source_profiler_result result;
		ASSERT_TRUE(source_profiler_fill_result(source, &result));
		EXPECT_EQ(result.async_rendered_worst, 50 * ms) << "a full ring still holds its first value";

		source->last_frame_ts = shown;
		frame(source, ms);
		ASSERT_TRUE(source_profiler_fill_result(source, &result));
		EXPECT_EQ(result.async_rendered_worst, 10 * ms) << "one more frame overwrites the oldest";
		EXPECT_EQ(result.async_rendered_best, 10 * ms);
	}
}

TEST_F(SourceProfilerTest, SwitchingOffOrResettingFreesEverything)
{
	kiv_source_t *source = create("test_video");
	source_profiler_enable(true);
	frame(source, ms, {ms});
	frame(source, ms, {ms});
	struct source_profiler_result result;
	ASSERT_TRUE(source_profiler_fill_result(source, &result));

	reset(30, 1);
	EXPECT_FALSE(source_profiler_fill_result(source, &result)) << "a video reset drops the histories";

	frame(source, ms);
	frame(source, ms);
	ASSERT_TRUE(source_profiler_fill_result(source, &result));

	source_profiler_enable(false);
	ASSERT_TRUE(source_profiler_fill_result(source, &result)) << "still active until the next collect";
	frame(source, ms);
	EXPECT_FALSE(source_profiler_fill_result(source, &result));
	EXPECT_EQ(source_profiler_source_tick_start(), 0u);
}

} // namespace
