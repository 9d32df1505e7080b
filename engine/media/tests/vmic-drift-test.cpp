// The virtual-microphone renderer's clock following, on a driven clock: a capture side
// that hands over 48 kHz audio in bursts and an endpoint that takes it at its own rate and
// stalls now and then, as Wine's output does under load.

#include <gtest/gtest.h>

#include <algorithm>
#include <math.h>
#include <random>
#include <vector>

#include "media/vmic-drift.h"

namespace {

constexpr uint32_t rate = 48000;
constexpr uint32_t period_frames = 480; // the endpoint takes audio in 10 ms steps
constexpr uint32_t block_frames = 480;  // the engine hands over 10 ms blocks
constexpr uint64_t ms_ns = 1000000;
constexpr uint64_t block_ns = 10 * ms_ns; // the audio a block carries as handed over

struct stall {
	uint64_t start_ms;
	uint64_t length_ms;
};

// An endpoint running ppm away from the capture clock. While stalled it takes nothing and
// plays silence; an empty queue plays silence too.
struct sim_endpoint {
	double speed;
	uint64_t queue = 0;
	double owed = 0.0;

	void period()
	{
		owed += period_frames * speed;
		const uint64_t take = (uint64_t)owed;
		owed -= (double)take;
		queue -= take < queue ? take : queue;
	}
};

// The resampler's compensation, as a fraction of frames carried from block to block.
struct sim_resampler {
	double carry = 0.0;
	uint32_t convert(uint32_t frames, double correction)
	{
		carry += frames * (1.0 + correction);
		const uint32_t out = (uint32_t)carry;
		carry -= out;
		return out;
	}
};

struct run_figures {
	vmic_drift drift;
	double max_abs_correction = 0.0;
	uint64_t most_queued = 0;
	uint64_t stall_ms = 0;
	uint64_t long_stalls = 0; // 50 ms and longer
	uint64_t long_stall_ms = 0;
	// The low level just before each disturbance and at the end, after settling.
	std::vector<double> settled_error_ms;
	// The mean correction over the last 10 s before each of those points.
	std::vector<double> settled_correction;
};

run_figures run(double ppm, uint64_t minutes, unsigned seed)
{
	std::mt19937 random(seed);
	std::uniform_int_distribution<int> burst_ms(0, 60);
	std::uniform_int_distribution<int> stall_length_ms(5, 110);
	std::uniform_int_distribution<int> stall_gap_ms(45000, 75000);

	const uint64_t end_ms = minutes * 60000;
	std::vector<stall> stalls;
	// Each stall is followed by at least 45 s without one, the run's end included.
	for (uint64_t t = 60000; t + 45000 <= end_ms; t += (uint64_t)stall_gap_ms(random))
		stalls.push_back({t, (uint64_t)stall_length_ms(random)});

	run_figures f;
	const vmic_drift_config config = vmic_drift_default_config(rate, period_frames);
	vmic_drift_init(&f.drift, &config);
	sim_endpoint endpoint{1.0 + ppm * 1e-6};
	sim_resampler resampler;

	uint64_t captured = 0; // capture frames waiting to be handed over
	uint64_t next_delivery_ms = (uint64_t)burst_ms(random);
	size_t next_stall = 0;
	double correction_sum = 0.0;
	uint64_t correction_samples = 0;
	auto settle_point = [&] {
		const double error = (f.drift.smoothed_level - config.target_frames) * 1000.0 / rate;
		f.settled_error_ms.push_back(error);
		f.settled_correction.push_back(correction_samples ? correction_sum / correction_samples : 0.0);
	};

	for (uint64_t t = 0; t < end_ms; t++) {
		if (next_stall < stalls.size() && t == stalls[next_stall].start_ms)
			settle_point();
		const bool stalled = next_stall < stalls.size() && t >= stalls[next_stall].start_ms &&
				     t < stalls[next_stall].start_ms + stalls[next_stall].length_ms;
		if (next_stall < stalls.size() && t == stalls[next_stall].start_ms + stalls[next_stall].length_ms) {
			f.stall_ms += stalls[next_stall].length_ms;
			if (stalls[next_stall].length_ms >= 50) {
				f.long_stalls++;
				f.long_stall_ms += stalls[next_stall].length_ms;
			}
			next_stall++;
			correction_sum = 0.0;
			correction_samples = 0;
		}
		if (t % 10 == 0 && !stalled)
			endpoint.period();

		captured += rate / 1000;
		if (t != next_delivery_ms)
			continue;
		next_delivery_ms = t + (uint64_t)burst_ms(random);
		if (next_delivery_ms == t)
			next_delivery_ms++;
		for (; captured >= block_frames; captured -= block_frames) {
			const uint32_t frames = resampler.convert(block_frames, f.drift.correction);
			const uint32_t padding = (uint32_t)endpoint.queue;
			const uint32_t lead = vmic_drift_lead(&f.drift, padding);
			const bool written = vmic_drift_admits(&f.drift, padding + lead, frames);
			if (written)
				endpoint.queue += lead + frames;
			vmic_drift_block(&f.drift, t * ms_ns, padding, 0, frames, block_ns, written, lead);
			if (fabs(f.drift.correction) > f.max_abs_correction)
				f.max_abs_correction = fabs(f.drift.correction);
			if (endpoint.queue > f.most_queued)
				f.most_queued = endpoint.queue;
			const uint64_t settle_ms = next_stall < stalls.size() ? stalls[next_stall].start_ms : end_ms;
			if (t + 10000 >= settle_ms && t % 100 == 0) {
				correction_sum += f.drift.correction;
				correction_samples++;
			}
		}
	}
	settle_point();
	return f;
}

struct drift_case {
	const char *name;
	double ppm;
	unsigned seed;
};

class VmicDriftClock : public ::testing::TestWithParam<drift_case> {};

TEST_P(VmicDriftClock, TenMinutesOfBurstsAndStallsDropNothingAndHoldTheLevel)
{
	const drift_case &c = GetParam();
	const run_figures f = run(c.ppm, 10, c.seed);
	const vmic_drift &d = f.drift;

	EXPECT_EQ(d.dropped_blocks, 0u);
	EXPECT_EQ(d.drop_occurrences, 0u);
	EXPECT_EQ(d.dry_count, 0u) << "the target level covers the longest burst";
	EXPECT_LE(f.max_abs_correction, d.config.max_correction + 1e-12);
	EXPECT_LT(f.most_queued, d.config.ceiling_frames);
	EXPECT_EQ(d.start_reopens, 0u) << "an endpoint on its own clock is honest at its start";

	ASSERT_GE(f.settled_error_ms.size(), 8u);
	for (size_t i = 0; i < f.settled_error_ms.size(); i++) {
		EXPECT_LE(fabs(f.settled_error_ms[i]), 5.0) << "before disturbance " << i;
		// Settled, the correction follows the endpoint's clock, not the bursts.
		EXPECT_NEAR(f.settled_correction[i] * 1e6, c.ppm, 800.0) << "before disturbance " << i;
	}

	// Stalls are seen, those of a few periods and more at least, each once, with how long
	// the endpoint lagged the clock to within a period or two.
	EXPECT_GE(d.stall_count, f.long_stalls);
	EXPECT_LE(d.stall_count, f.settled_error_ms.size() - 1);
	EXPECT_GE(vmic_drift_ms(&d, d.stall_frames), (double)f.long_stall_ms - 20.0 * f.long_stalls);
	EXPECT_LE(vmic_drift_ms(&d, d.stall_frames), (double)f.stall_ms + 20.0 * d.stall_count);
}

INSTANTIATE_TEST_SUITE_P(Endpoint, VmicDriftClock,
			 ::testing::Values(drift_case{"faster", 200.0, 7}, drift_case{"slower", -200.0, 11},
					   drift_case{"faster_other_bursts", 200.0, 1234},
					   drift_case{"slower_other_bursts", -200.0, 99}),
			 [](const ::testing::TestParamInfo<drift_case> &info) { return std::string(info.param.name); });

// A block handed over at now_ns onto an endpoint holding queue frames, through the
// resampler's correction, as the renderer writes it. Returns the frames queued ahead of it.
uint32_t hand_over(vmic_drift &d, sim_resampler &resampler, uint64_t &queue, uint64_t now_ns)
{
	const uint32_t frames = resampler.convert(block_frames, d.correction);
	const uint32_t padding = (uint32_t)queue;
	const uint32_t lead = vmic_drift_lead(&d, padding);
	const bool written = vmic_drift_admits(&d, padding + lead, frames);
	EXPECT_TRUE(written) << "at " << now_ns / ms_ns << " ms";
	if (written)
		queue += lead + frames;
	vmic_drift_block(&d, now_ns, padding, 0, frames, block_ns, written, lead);
	return padding + lead;
}

// Means of a run's figures over each bin_ms.
struct bin_means {
	uint64_t bin_ms;
	std::vector<double> sum;
	std::vector<uint64_t> count;

	bin_means(uint64_t end_ms, uint64_t bin) : bin_ms(bin), sum(end_ms / bin, 0.0), count(end_ms / bin, 0) {}
	void add(double at_ms, double value)
	{
		const size_t bin = (size_t)(at_ms / (double)bin_ms);
		if (bin < sum.size()) {
			sum[bin] += value;
			count[bin]++;
		}
	}
	std::vector<double> means() const
	{
		std::vector<double> out;
		for (size_t i = 0; i < sum.size(); i++)
			out.push_back(count[i] ? sum[i] / (double)count[i] : NAN);
		return out;
	}
};

// The delay a listener hears on an endpoint that keeps time and never stalls, while the
// capture side hands blocks over after gaps of next_gap(t) ms: the time from each block's
// capture to its playing (how late it was handed over plus the queue ahead of it), averaged
// over each bin_ms of the run.
template <typename Gap>
std::vector<double> heard_delay_means(vmic_drift &d, uint64_t end_ms, uint64_t bin_ms, Gap next_gap)
{
	sim_endpoint endpoint{1.0};
	sim_resampler resampler;
	bin_means heard(end_ms, bin_ms);
	uint64_t captured = 0; // frames captured, not yet handed over
	uint64_t handed = 0;   // frames handed over so far
	uint64_t next_delivery_ms = 0;
	for (uint64_t t = 0; t < end_ms; t++) {
		if (t % 10 == 0)
			endpoint.period();
		captured += rate / 1000;
		if (t != next_delivery_ms)
			continue;
		next_delivery_ms = t + 1 + next_gap(t);
		for (; captured >= block_frames; captured -= block_frames) {
			const uint32_t ahead = hand_over(d, resampler, endpoint.queue, t * ms_ns);
			const double captured_at_ms = (double)handed * 1000.0 / rate;
			handed += block_frames;
			heard.add((double)t, (double)t + (double)ahead * 1000.0 / rate - captured_at_ms);
		}
	}
	return heard.means();
}

// The delay a listener hears, held still while the capture side changes how it bunches its
// blocks: every 30 s it switches between gaps of up to 10 ms and gaps of up to 60 ms (seeded).
// Averaged over 10 s, it must stay within 2 ms either way for nine minutes.
TEST(VmicDrift, DelayHoldsStillWhileTheCaptureBunchesItsBlocksDifferently)
{
	const vmic_drift_config config = vmic_drift_default_config(rate, period_frames);
	vmic_drift d;
	vmic_drift_init(&d, &config);
	std::mt19937 random(5);
	std::uniform_int_distribution<int> short_gap_ms(0, 10);
	std::uniform_int_distribution<int> long_gap_ms(0, 60);
	const std::vector<double> means = heard_delay_means(d, 600000, 10000, [&](uint64_t t) {
		return (uint64_t)((t / 30000) % 2 == 1 ? long_gap_ms(random) : short_gap_ms(random));
	});

	double least = 1e9, most = -1e9;
	for (size_t i = 6; i < means.size(); i++) { // from the second minute on
		least = means[i] < least ? means[i] : least;
		most = means[i] > most ? means[i] : most;
	}
	EXPECT_LE(most - least, 4.0) << "10 s means of the heard delay from " << least << " to " << most << " ms";
	EXPECT_EQ(d.dry_count, 0u) << "the level covers the longest gap";
	EXPECT_EQ(d.dropped_blocks, 0u);
}

// A start queues more than the level held from then on, and the correction takes the excess
// out. It must stop at the target: a drain that went past it left the delay 10 ms short,
// and it crept back over the next minute, right when a streamer starts talking. From 20 s
// after the start, each 5 s mean of the heard delay lies within 1.5 ms of where it ends,
// for gaps between blocks of up to 10 ms and up to 60 ms.
TEST(VmicDrift, StartDrainsToTheTargetAndTheDelayHoldsStillFromThen)
{
	for (const int longest_gap_ms : {10, 60}) {
		SCOPED_TRACE(testing::Message() << "gaps up to " << longest_gap_ms << " ms");
		const vmic_drift_config config = vmic_drift_default_config(rate, period_frames);
		vmic_drift d;
		vmic_drift_init(&d, &config);
		std::mt19937 random(17);
		std::uniform_int_distribution<int> gap_ms(0, longest_gap_ms);
		const std::vector<double> means =
			heard_delay_means(d, 180000, 5000, [&](uint64_t) { return (uint64_t)gap_ms(random); });

		const double end = (means[means.size() - 1] + means[means.size() - 2] + means[means.size() - 3]) / 3.0;
		for (size_t i = 4; i < means.size(); i++)
			EXPECT_NEAR(means[i], end, 1.5) << "the heard delay's mean over " << i * 5 << "-" << i * 5 + 5
							<< " s after the start";
		EXPECT_EQ(d.dry_count, 0u);
		EXPECT_EQ(d.dropped_blocks, 0u);
	}
}

// The delay a listener hears when blocks come on a clock of their own: one every 10 ms, at
// the same rate as the endpoint's, close to one of the endpoint's steps (two timer loops
// locked to two streams of one sound server come so), at a part of its period that moves
// slowly back and forth across the step and jitters by up to half a millisecond either way;
// now and then one comes late (by up to 14 ms, seeded) with those behind it. The endpoint
// takes a period at each step and plays it over the next 10 ms; a block's audio plays once
// the audio queued ahead of it has. Returns the heard delay's mean over each bin_ms.
std::vector<double> heard_delay_beside_the_steps(vmic_drift &d, uint64_t end_ms, uint64_t bin_ms, double sweep_s)
{
	constexpr double centre_ms = 9.5, swing_ms = 0.6, jitter_ms = 1.0;
	std::mt19937 random(23);
	std::uniform_real_distribution<double> unit(0.0, 1.0);
	sim_resampler resampler;
	uint64_t queue = 0;
	uint64_t steps = 0; // the endpoint's steps so far, one every 10 ms from 0
	double delivered_ms = 0.0;
	bin_means heard(end_ms, bin_ms);
	for (uint64_t k = 1; k * 10 < end_ms; k++) {
		const double captured_ms = (double)k * 10.0;
		const double phase_ms = centre_ms + swing_ms * sin(6.283185307179586 * captured_ms / (sweep_s * 1000.0)) +
					jitter_ms * (unit(random) - 0.5);
		const double late_ms = unit(random) < 0.05 ? 2.0 + 12.0 * unit(random) : 0.0;
		const double t_ms = std::max(delivered_ms, captured_ms + phase_ms + late_ms);
		delivered_ms = t_ms;
		for (; (double)(steps + 1) * 10.0 <= t_ms; steps++)
			queue -= queue < period_frames ? queue : period_frames;
		const uint32_t ahead = hand_over(d, resampler, queue, (uint64_t)(t_ms * 1e6));
		const double next_step_ms = (double)(steps + 1) * 10.0;
		heard.add(t_ms, next_step_ms + (double)ahead * 1000.0 / rate - captured_ms);
	}
	return heard.means();
}

// Which side of the endpoint's step a block meets says nothing of the audio queued ahead of
// it. Read as the endpoint's queue stood, the level moved by a period whenever the blocks'
// part of the period crossed the step, a late block that met one step more than its lateness
// told sank the low level by as much, and the correction moved the delay with them. From
// the second minute on, each 10 s mean of the heard delay lies within 1.5 ms either way of
// the run's mean, for the blocks' part of the period swept over 1, 2.5 and 5 minutes.
TEST(VmicDrift, DelayHoldsStillWhicheverSideOfTheEndpointsStepTheBlocksCome)
{
	for (const double sweep_s : {60.0, 150.0, 300.0}) {
		SCOPED_TRACE(testing::Message() << "part of the period swept over " << sweep_s << " s");
		const vmic_drift_config config = vmic_drift_default_config(rate, period_frames);
		vmic_drift d;
		vmic_drift_init(&d, &config);
		const std::vector<double> means = heard_delay_beside_the_steps(d, 600000, 10000, sweep_s);
		double total = 0.0;
		for (size_t i = 6; i < means.size(); i++)
			total += means[i];
		const double mean = total / (double)(means.size() - 6);
		double worst = 0.0;
		for (size_t i = 6; i < means.size(); i++)
			worst = std::max(worst, fabs(means[i] - mean));
		EXPECT_LE(worst, 1.5) << "a 10 s mean of the heard delay lies " << worst << " ms off the run's "
				      << mean << " ms";
		EXPECT_EQ(d.dry_count, 0u);
		EXPECT_EQ(d.dropped_blocks, 0u);
	}
}

// How late a block counts is told against the audio handed over before it. A block that
// reached no write (the resampler kept it for the next one) still counts as handed over, and
// blocks after a pause of the source count from a new start, or every block after either
// would seem late by as much, and the level held would sink by as much.
TEST(VmicDrift, ArrivalsCountBlocksNotWrittenAndStartAnewAfterAPause)
{
	struct arrivals_case {
		const char *name;
		bool kept_by_resampler; // block 50 reaches no write
		uint64_t pause_ms;      // the source hands nothing over for this long after block 100
	};
	const arrivals_case cases[] = {{"a block kept by the resampler", true, 0}, {"a pause of 400 ms", false, 400}};
	for (const arrivals_case &c : cases) {
		const vmic_drift_config config = vmic_drift_default_config(rate, period_frames);
		vmic_drift d;
		vmic_drift_init(&d, &config);
		uint64_t t_ms = 0;
		for (int i = 0; i < 300; i++, t_ms += 10) {
			if (i == 100)
				t_ms += c.pause_ms;
			if (c.kept_by_resampler && i == 50) {
				vmic_drift_arrival(&d, t_ms * ms_ns, block_ns);
				continue;
			}
			vmic_drift_block(&d, t_ms * ms_ns, 3000, 0, block_frames, block_ns, true, 0);
			EXPECT_EQ(d.late_frames, 0u) << c.name << ": block " << i << " came on time";
		}
	}
}

// A start whose endpoint takes audio at pace of the clock for its first
// lag_ms (the rest of the time at the clock's pace), while blocks come in bursts of up to
// 60 ms. Returns the block time at which the control found the start lagging (0: never).
uint64_t lagging_start(vmic_drift &d, double pace, uint64_t lag_ms, unsigned seed)
{
	std::mt19937 random(seed);
	std::uniform_int_distribution<int> burst_ms(0, 60);
	vmic_drift_restart(&d);
	sim_endpoint endpoint{pace};
	uint64_t started_ms = 0;
	bool started = false;
	uint64_t captured = 0;
	uint64_t next_delivery_ms = 0;
	for (uint64_t t = 0; t < 4000; t++) {
		if (started && t % 10 == 0) {
			endpoint.speed = t - started_ms < lag_ms ? pace : 1.0;
			endpoint.period();
		}
		captured += rate / 1000;
		if (t != next_delivery_ms)
			continue;
		next_delivery_ms = t + 1 + (uint64_t)burst_ms(random);
		for (; captured >= block_frames; captured -= block_frames) {
			const uint32_t padding = (uint32_t)endpoint.queue;
			const uint32_t lead = vmic_drift_lead(&d, padding);
			const bool written = vmic_drift_admits(&d, padding + lead, block_frames);
			if (written)
				endpoint.queue += lead + block_frames;
			if (!started) {
				started = true;
				started_ms = t;
			}
			const vmic_drift_step step =
				vmic_drift_block(&d, t * ms_ns, padding, 0, block_frames, block_ns, written, written ? lead : 0);
			if (step.start_lagged)
				return t;
		}
	}
	return 0;
}

// An endpoint that takes audio at two thirds of the clock's pace for its first second (as
// Wine's count goes down while a PulseAudio sink waking from idle holds a new stream back)
// is found out early in its start, once; an honest endpoint never is, whatever the bursts;
// and an endpoint that lags at every start is opened anew a few times in a row at most,
// then carried on with.
TEST(VmicDrift, StartThatLagsTheClockIsOpenedAnewOnce)
{
	const vmic_drift_config config = vmic_drift_default_config(rate, period_frames);
	vmic_drift d;
	vmic_drift_init(&d, &config);

	for (unsigned seed = 1; seed <= 20; seed++)
		EXPECT_EQ(lagging_start(d, 1.0, 0, seed), 0u) << "an honest start, seed " << seed;
	EXPECT_EQ(d.start_reopens, 0u);

	const uint64_t found_ms = lagging_start(d, 2.0 / 3.0, 1000, 7);
	EXPECT_GT(found_ms, 0u);
	EXPECT_LT(found_ms, 400u) << "found before it has cost much";
	EXPECT_EQ(d.start_reopens, 1u);
	EXPECT_EQ(lagging_start(d, 1.0, 0, 8), 0u) << "the opening after it is honest";
	EXPECT_EQ(d.dropped_blocks, 0u);

	// Lagging at every start: opened anew as often as the limit allows in a row, then its
	// starts' lag is let be.
	uint32_t found = 0;
	for (unsigned seed = 30; seed < 30 + config.start_reopen_limit + 2; seed++)
		found += lagging_start(d, 2.0 / 3.0, 1000, seed) != 0;
	EXPECT_EQ(found, config.start_reopen_limit);
	EXPECT_EQ(d.start_reopens, 1u + config.start_reopen_limit);
}

// An endpoint that takes audio only after 300 ms, then for a second, then stops altogether.
// Before it starts, blocks beyond the start's level are not queued (they would only lengthen
// the delay) and count as such, not as drops. Once stopped, the queue fills to the ceiling:
// blocks are dropped from there, counted as one occurrence, and writing resumes when it
// moves again.
TEST(VmicDrift, LateStartHoldsTheStartLevelAndAStoppedEndpointDropsPastTheCeiling)
{
	const vmic_drift_config config = vmic_drift_default_config(rate, period_frames);
	vmic_drift d;
	vmic_drift_init(&d, &config);

	uint64_t queue = 0;
	uint64_t most_before_start = 0;
	int began = 0;
	int ended = 0;
	for (int i = 0; i < 330; i++) { // 10 ms blocks: 300 ms waiting, 1 s playing, 2 s stopped
		if (i >= 30 && i < 130)
			queue -= queue < block_frames ? queue : block_frames;
		const uint32_t padding = (uint32_t)queue;
		const uint32_t lead = vmic_drift_lead(&d, padding);
		const bool written = vmic_drift_admits(&d, padding + lead, block_frames);
		if (written)
			queue += lead + block_frames;
		if (i < 30 && queue > most_before_start)
			most_before_start = queue;
		const vmic_drift_step step =
			vmic_drift_block(&d, (uint64_t)i * 10 * ms_ns, padding, 0, block_frames, block_ns, written,
				 written ? lead : 0);
		began += step.drop_began;
		ended += step.drop_ended;
		EXPECT_FALSE(step.ran_dry) << "block " << i;
	}
	EXPECT_EQ(most_before_start, config.start_frames + block_frames);
	EXPECT_EQ(d.start_skipped_frames, 29u * block_frames) << "every block after the first until it started";
	EXPECT_LE(queue, config.ceiling_frames);
	EXPECT_EQ(began, 1);
	EXPECT_EQ(ended, 0);
	EXPECT_GT(d.dropped_blocks, 0u);
	EXPECT_EQ(d.dropped_frames, d.dropped_blocks * block_frames);
	EXPECT_GT(d.stall_count, 0u) << "an endpoint that takes nothing lags the clock";

	// It takes audio again: the next block is written and ends the occurrence with its amount.
	queue /= 2;
	const vmic_drift_step step =
		vmic_drift_block(&d, 3300 * ms_ns, (uint32_t)queue, 0, block_frames, block_ns, true, 0);
	EXPECT_TRUE(step.drop_ended);
	EXPECT_EQ(step.ended_frames, d.dropped_frames);
	EXPECT_EQ(d.drop_occurrences, 1u);
}

// An endpoint that starts taking audio only a while after its first block, found out by a
// block that the start's level had already refused: that block was not queued before the
// start, not dropped at the ceiling (whose warning would name a queue far below it).
TEST(VmicDrift, BlockRefusedByTheStartLevelIsNotACeilingDrop)
{
	const vmic_drift_config config = vmic_drift_default_config(rate, period_frames);
	vmic_drift d;
	vmic_drift_init(&d, &config);

	const uint32_t big = 2 * block_frames;
	const uint32_t lead = vmic_drift_lead(&d, 0);
	ASSERT_TRUE(vmic_drift_admits(&d, 0, big));
	vmic_drift_block(&d, 0, 0, 0, big, big * 1000000000ull / rate, true, lead);
	// 10 ms later the endpoint has taken one period; a burst of three blocks does not fit
	// the start's level.
	const uint32_t padding = lead + big - period_frames;
	ASSERT_FALSE(vmic_drift_admits(&d, padding, 3 * block_frames));
	const vmic_drift_step step =
		vmic_drift_block(&d, 10 * ms_ns, padding, 0, 3 * block_frames, 3 * block_ns, false, 0);
	EXPECT_TRUE(step.began_running);
	EXPECT_FALSE(step.drop_began);
	EXPECT_EQ(d.drop_occurrences, 0u);
	EXPECT_EQ(d.dropped_blocks, 0u);
	EXPECT_EQ(d.start_skipped_frames, 3u * block_frames);
	// From here the ceiling is the bound.
	EXPECT_TRUE(vmic_drift_admits(&d, padding - period_frames, 3 * block_frames));
}

// An endpoint left without audio for 50 ms: the block that finds it empty counts one dry run
// and the silence the clock says it played.
TEST(VmicDrift, EmptyQueueCountsTheSilencePlayed)
{
	const vmic_drift_config config = vmic_drift_default_config(rate, period_frames);
	vmic_drift d;
	vmic_drift_init(&d, &config);

	const uint32_t lead = vmic_drift_lead(&d, 0);
	EXPECT_EQ(lead, config.start_frames);
	vmic_drift_block(&d, 0, 0, 0, block_frames, block_ns, true, lead);
	EXPECT_EQ(vmic_drift_lead(&d, 0), 0u) << "the lead comes once per start";
	// Everything written (the start's level and one block) plus 50 ms more has passed.
	const uint64_t written_ms = (uint64_t)(config.start_frames + block_frames) * 1000 / rate;
	const vmic_drift_step step =
		vmic_drift_block(&d, (written_ms + 50) * ms_ns, 0, 0, block_frames, block_ns, true, 0);
	EXPECT_TRUE(step.ran_dry);
	EXPECT_EQ(d.dry_count, 1u);
	EXPECT_NEAR(vmic_drift_ms(&d, d.dry_frames), 50.0, 0.1);

	// A new start queues the lead again; the counters stay.
	vmic_drift_restart(&d);
	EXPECT_EQ(vmic_drift_lead(&d, 0), config.start_frames);
	EXPECT_EQ(d.dry_count, 1u);
	EXPECT_EQ(d.correction, 0.0);
}

} // namespace
