// The async delay queue on a clock the test drives: frames are plain records whose every
// exit (returned or released to the parent) is counted, so each test also proves that
// every frame leaves exactly once and that the queue's storage is freed.

#include <gtest/gtest.h>

#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include "async-delay.h"
#include "foundation/bmem.h"
#include "objects/kiv-source-frame.h"

namespace {

constexpr uint64_t ms = 1000000ULL;
constexpr uint64_t second = 1000000000ULL;
constexpr uint64_t interval_30fps = 33333333ULL;

class AsyncDelay : public ::testing::Test {
protected:
	void SetUp() override
	{
		allocs_at_start_ = bnum_allocs();
		async_delay_init(&q, on_release, this);
	}

	void TearDown() override
	{
		async_delay_release_all(&q);
		async_delay_free(&q);
		for (const auto &frame : frames_)
			EXPECT_EQ(exits_[frame.get()], 1) << "frame ts " << frame->timestamp << " left "
							  << exits_[frame.get()] << " times";
		EXPECT_EQ(bnum_allocs(), allocs_at_start_);
	}

	static void on_release(void *param, kiv_source_frame *frame)
	{
		auto *self = static_cast<AsyncDelay *>(param);
		self->released.push_back(frame->timestamp);
		self->exits_[frame]++;
	}

	// Hands in a frame with timestamp ts at clock time now; returns the returned frame's
	// timestamp, or 0 when none came back.
	uint64_t push(uint64_t ts, uint64_t now)
	{
		frames_.push_back(std::make_unique<kiv_source_frame>());
		frames_.back()->timestamp = ts;
		kiv_source_frame *out = async_delay_push(&q, frames_.back().get(), now);
		if (!out)
			return 0;
		exits_[out]++;
		return out->timestamp;
	}

public:
	// Counts a frame's exit through a way of the test's own.
	void note_exit(kiv_source_frame *frame) { exits_[frame]++; }

protected:
	async_delay_queue q;
	std::vector<uint64_t> released;

private:
	long allocs_at_start_ = 0;
	std::vector<std::unique_ptr<kiv_source_frame>> frames_;
	std::map<kiv_source_frame *, int> exits_;
};

TEST_F(AsyncDelay, FirstFrameIsQueuedUnlessTheDelayIsZero)
{
	async_delay_set_delay_ms(&q, 3000);
	EXPECT_EQ(push(5 * second, 100), 0u);
	EXPECT_EQ(async_delay_count(&q), 1u);

	async_delay_set_delay_ms(&q, 0); // lower: hands the queued frame back at once
	EXPECT_EQ(released, std::vector<uint64_t>{5 * second});
	EXPECT_EQ(push(6 * second, 200), 6 * second);
	EXPECT_EQ(push(6 * second + interval_30fps, 300), 6 * second + interval_30fps);
	EXPECT_EQ(async_delay_count(&q), 0u);
}

// At 30 fps and 3000 ms the interval estimate is exact, a frame leaves when it has waited
// 2,983,333,334 ns (half an interval early), and frames leave one per call, in order.
TEST_F(AsyncDelay, ThirtyFramesPerSecondReleasesHalfAnIntervalEarly)
{
	async_delay_set_delay_ms(&q, 3000);
	const uint64_t base = 7 * second;
	std::vector<uint64_t> returned_at;
	for (uint64_t k = 0; k < 200; k++) {
		const uint64_t t = base + k * interval_30fps;
		const uint64_t out = push(t, t);
		if (k >= 1) {
			EXPECT_EQ(async_delay_threshold(&q), 2983333334);
		}
		if (out) {
			// Frame j arrived at base + j * interval: it has waited 90 intervals.
			EXPECT_EQ(t - out, 90 * interval_30fps) << "call " << k;
			returned_at.push_back(k);
		}
	}
	EXPECT_EQ(q.interval_ns, interval_30fps);
	ASSERT_EQ(returned_at.size(), 110u);
	EXPECT_EQ(returned_at.front(), 90u);
	EXPECT_TRUE(released.empty());
}

// Timestamp discontinuities: a gap over 1 s or a step back flushes the queue and forgets
// the interval; a gap of exactly 1 s keeps both, the estimate unchanged.
struct jump_case {
	const char *name;
	int64_t step_ns;
	bool flushes;
};

class AsyncDelayJump : public AsyncDelay, public ::testing::WithParamInterface<jump_case> {};

TEST_P(AsyncDelayJump, FlushesOnlyOnDiscontinuity)
{
	const jump_case &c = GetParam();
	async_delay_set_delay_ms(&q, 3000);
	uint64_t ts = 10 * second;
	for (int i = 0; i < 5; i++, ts += interval_30fps)
		EXPECT_EQ(push(ts, ts), 0u);
	ts -= interval_30fps;
	ASSERT_EQ(q.interval_ns, interval_30fps);

	const uint64_t jumped = (uint64_t)((int64_t)ts + c.step_ns);
	EXPECT_EQ(push(jumped, ts + interval_30fps), 0u);
	if (c.flushes) {
		EXPECT_EQ(released.size(), 5u);
		EXPECT_EQ(released.front(), 10 * second); // oldest first
		EXPECT_EQ(async_delay_count(&q), 1u);
		EXPECT_EQ(q.interval_ns, 0u);
	} else {
		EXPECT_TRUE(released.empty());
		EXPECT_EQ(async_delay_count(&q), 6u);
		EXPECT_EQ(q.interval_ns, interval_30fps);
	}
	EXPECT_EQ(q.last_ts, jumped);
}

INSTANTIATE_TEST_SUITE_P(Steps, AsyncDelayJump,
			 ::testing::Values(jump_case{"OneSecondAndOneNs", (int64_t)second + 1, true},
					   jump_case{"ExactlyOneSecond", (int64_t)second, false},
					   jump_case{"OneNsBack", -1, true}, jump_case{"SameTimestamp", 0, false}),
			 [](const ::testing::TestParamInfo<jump_case> &info) { return std::string(info.param.name); });

TEST_F(AsyncDelay, LoweringTheDelayReleasesAtOnceRaisingItAtTheNextFrame)
{
	async_delay_set_delay_ms(&q, 3000);
	for (uint64_t k = 0; k < 3; k++)
		push(second + k * interval_30fps, k * interval_30fps);
	async_delay_set_delay_ms(&q, 5000);
	EXPECT_TRUE(released.empty());
	EXPECT_EQ(async_delay_count(&q), 3u);
	EXPECT_EQ(push(second + 3 * interval_30fps, 3 * interval_30fps), 0u);
	EXPECT_EQ(released.size(), 3u); // the next frame flushed them
	EXPECT_EQ(async_delay_count(&q), 1u);

	async_delay_set_delay_ms(&q, 1000);
	EXPECT_EQ(released.size(), 4u);
	EXPECT_EQ(async_delay_count(&q), 0u);
	EXPECT_TRUE(q.reset_pending);
}

// The parent stalled, then resumed: only the newest ripe frame is shown, the older ripe
// ones go back to the parent oldest first, the unripe one stays.
TEST_F(AsyncDelay, SeveralRipeFramesReturnTheNewestAndReleaseTheRest)
{
	async_delay_set_delay_ms(&q, 100);
	push(1 * second, 0);
	push(1 * second + 10 * ms, 10 * ms);
	push(1 * second + 20 * ms, 20 * ms);
	ASSERT_TRUE(released.empty());
	// At 125 ms the frames that arrived at 0, 10 and 20 ms have waited past 100 ms less
	// half the 10 ms interval; the new one has not.
	EXPECT_EQ(push(1 * second + 30 * ms, 125 * ms), 1 * second + 20 * ms);
	EXPECT_EQ(released, (std::vector<uint64_t>{1 * second, 1 * second + 10 * ms}));
	EXPECT_EQ(async_delay_count(&q), 1u);
}

TEST_F(AsyncDelay, DetachReturnsEveryFrameToTheGivenParent)
{
	async_delay_set_delay_ms(&q, 3000);
	for (uint64_t k = 0; k < 10; k++)
		push(second + k * interval_30fps, k);

	struct parent_log {
		std::vector<uint64_t> ts;
		AsyncDelay *test;
		static void take(void *param, kiv_source_frame *frame)
		{
			auto *p = static_cast<parent_log *>(param);
			p->ts.push_back(frame->timestamp);
			p->test->note_exit(frame);
		}
	} parent{{}, this};
	async_delay_release_all_to(&q, parent_log::take, &parent);
	ASSERT_EQ(parent.ts.size(), 10u);
	EXPECT_EQ(parent.ts.front(), second);
	EXPECT_TRUE(released.empty());
	EXPECT_EQ(async_delay_count(&q), 0u);
}

// No setting makes the queue grow without end through arithmetic: negative delays act as
// 0, huge ones saturate instead of wrapping negative.
TEST(AsyncDelaySettings, DelayConversionClampsAndSaturates)
{
	const struct {
		int64_t ms;
		int64_t ns;
	} cases[] = {
		{-5, 0},
		{INT64_MIN, 0},
		{0, 0},
		{3000, 3000000000LL},
		{20000, 20000000000LL},
		{INT64_MAX / 1000000, INT64_MAX / 1000000 * 1000000},
		{INT64_MAX / 1000000 + 1, INT64_MAX},
		{INT64_MAX, INT64_MAX},
	};
	for (const auto &c : cases)
		EXPECT_EQ(async_delay_ns_from_ms(c.ms), c.ns) << c.ms;
}

TEST_F(AsyncDelay, NegativeDelayPassesFramesAtOnce)
{
	async_delay_set_delay_ms(&q, -3000);
	EXPECT_EQ(push(second, 0), second);
	EXPECT_EQ(push(second + interval_30fps, 0), second + interval_30fps);
	EXPECT_EQ(async_delay_count(&q), 0u);
}

// A clock read that is earlier than a queued frame's arrival means it has not waited:
// the comparison is signed, so it is not mistaken for a huge wait.
TEST_F(AsyncDelay, ArrivalLaterThanNowDoesNotRipen)
{
	async_delay_set_delay_ms(&q, 100);
	push(second, 50 * ms);
	EXPECT_EQ(push(second + interval_30fps, 10 * ms), 0u);
	EXPECT_TRUE(released.empty());
	EXPECT_EQ(async_delay_count(&q), 2u);
}

} // namespace
