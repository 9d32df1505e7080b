// Noise suppression's segmenting and timing, checked exactly through the pass-through
// method (counter samples come out unchanged), and speex's effect measured on white noise
// (speex treats a steady tone as noise too, so a tone would say nothing).

#include <gtest/gtest.h>

#include <vector>

#include "audio-signals.h"
#include "foundation/bmem.h"
#include "noise-suppress.h"

using namespace audio_test;

namespace {

constexpr uint64_t ms = 1000000ULL;

struct released_block {
	uint32_t frames;
	uint64_t timestamp;
	std::vector<float> first_plane;
	std::vector<float> second_plane;
};

class NoiseSuppress : public ::testing::Test {
protected:
	void SetUp() override { allocs_ = bnum_allocs(); }
	void TearDown() override
	{
		noise_suppress_free(&ns);
		EXPECT_EQ(bnum_allocs(), allocs_);
	}

	// Hands in frames of counter audio (sample value = index in the stream, negated on
	// the second channel); returns what came out, if anything.
	bool feed(uint32_t frames, uint64_t timestamp, released_block *out)
	{
		block blk(2, frames, timestamp);
		for (uint32_t i = 0; i < frames; i++) {
			blk[0][i] = (float)(counter_ + i) / 65536.0f;
			blk[1][i] = -blk[0][i];
		}
		counter_ += frames;
		kiv_audio_data *result = noise_suppress_process(&ns, &blk.data);
		if (!result)
			return false;
		out->frames = result->frames;
		out->timestamp = result->timestamp;
		const float *p0 = reinterpret_cast<const float *>(result->data[0]);
		const float *p1 = reinterpret_cast<const float *>(result->data[1]);
		out->first_plane.assign(p0, p0 + result->frames);
		out->second_plane.assign(p1, p1 + result->frames);
		return true;
	}

	static float counter_value(uint64_t index) { return (float)index / 65536.0f; }

	noise_suppress_dsp ns = {};
	uint64_t counter_ = 0;

private:
	long allocs_ = 0;
};

// Blocks the size of a segment come back in the same call, 10 ms earlier.
TEST_F(NoiseSuppress, SegmentSizedBlocksReturnAtOnceTenMsEarlier)
{
	for (uint32_t rate : {48000u, 44100u}) {
		noise_suppress_configure(&ns, rate, 2, true, -30);
		ASSERT_EQ(ns.frames, rate / 100);
		const uint32_t seg = rate / 100;
		for (uint64_t k = 0; k < 5; k++) {
			const uint64_t first = counter_;
			released_block out;
			const uint64_t ts = 1000 * ms + k * 10 * ms;
			ASSERT_TRUE(feed(seg, ts, &out)) << rate << " call " << k;
			EXPECT_EQ(out.frames, seg);
			EXPECT_EQ(out.timestamp, ts - 10 * ms);
			EXPECT_EQ(out.first_plane.front(), counter_value(first));
			EXPECT_EQ(out.second_plane.back(), -counter_value(first + seg - 1));
		}
		noise_suppress_free(&ns);
		counter_ = 0;
	}
}

// 1024-frame blocks: the first call returns nothing, each later one the block before it.
TEST_F(NoiseSuppress, LargeBlocksReturnOneCallLate)
{
	noise_suppress_configure(&ns, 48000, 2, true, -30);
	released_block out;
	EXPECT_FALSE(feed(1024, 5000 * ms, &out));
	for (uint64_t k = 1; k < 20; k++) {
		const uint64_t ts = 5000 * ms + k * 21333333;
		ASSERT_TRUE(feed(1024, ts, &out)) << k;
		EXPECT_EQ(out.frames, 1024u);
		EXPECT_EQ(out.timestamp, 5000 * ms + (k - 1) * 21333333 - 10 * ms);
		EXPECT_EQ(out.first_plane.front(), counter_value((k - 1) * 1024));
		EXPECT_EQ(out.first_plane.back(), counter_value(k * 1024 - 1));
	}
}

// A timestamp jump of more than 1 s either way drops everything buffered and fills again.
TEST_F(NoiseSuppress, TimestampJumpEmptiesTheBuffers)
{
	for (int64_t jump : {(int64_t)1000 * (int64_t)ms + 1, -(int64_t)1000 * (int64_t)ms - 1}) {
		noise_suppress_configure(&ns, 48000, 2, true, -30);
		released_block out;
		EXPECT_FALSE(feed(1024, 5000 * ms, &out));
		EXPECT_TRUE(feed(1024, 5021 * ms, &out));
		const uint64_t after = (uint64_t)((int64_t)(5021 * ms) + jump);
		const uint64_t first = counter_;
		EXPECT_FALSE(feed(1024, after, &out)) << jump;
		ASSERT_TRUE(feed(1024, after + 21 * ms, &out));
		EXPECT_EQ(out.timestamp, after - 10 * ms);
		EXPECT_EQ(out.first_plane.front(), counter_value(first));
		noise_suppress_free(&ns);
	}
}

// Another rate or channel count than the states were made for rebuilds them and drops the
// audio queued for the old format.
TEST_F(NoiseSuppress, FormatChangeRebuildsAndDropsQueuedAudio)
{
	noise_suppress_configure(&ns, 48000, 2, false, -30);
	released_block out;
	EXPECT_FALSE(feed(1024, 5000 * ms, &out));
	void *old_state = ns.spx_states[0];

	noise_suppress_configure(&ns, 48000, 2, true, -20); // same format: kept
	EXPECT_EQ(ns.spx_states[0], old_state);
	EXPECT_GT(ns.output_buffers[0].size, 0u);

	noise_suppress_configure(&ns, 44100, 1, true, -20);
	EXPECT_EQ(ns.frames, 441u);
	EXPECT_EQ(ns.info_buffer.size, 0u);
	EXPECT_EQ(ns.output_buffers[0].size + ns.input_buffers[0].size, 0u);
	EXPECT_NE(ns.spx_states[0], nullptr);
	EXPECT_EQ(ns.spx_states[1], nullptr);

	block blk(1, 441, 6000 * ms);
	kiv_audio_data *result = noise_suppress_process(&ns, &blk.data);
	ASSERT_NE(result, nullptr);
	EXPECT_EQ(result->frames, 441u);
	EXPECT_EQ(result->data[1], nullptr);
}

TEST_F(NoiseSuppress, WithoutStatesTheBlockPassesUnchanged)
{
	noise_suppress_configure(&ns, 0, 2, false, -30);
	block blk(2, 64, 1);
	EXPECT_EQ(noise_suppress_process(&ns, &blk.data), &blk.data);
}

// Steady white noise loses about 25 dB at level -30, 14 at -15 and nothing at 0 (measured
// with speexdsp 1.2.1 at 48 kHz); the bounds leave room around those figures.
TEST_F(NoiseSuppress, SpeexLowersSteadyWhiteNoiseByTheLevel)
{
	const struct {
		int32_t level;
		double min_loss_db;
		double max_loss_db;
	} cases[] = {{-30, 18.0, 32.0}, {-15, 9.0, 19.0}, {0, -1.0, 1.5}};
	for (const auto &c : cases) {
		noise_suppress_configure(&ns, 48000, 2, false, c.level);
		white_noise noise;
		double in_rms = 0.0, out_rms = 0.0;
		for (uint64_t k = 0; k < 150; k++) {
			block blk(2, 1024, 1000 * ms + k * 21333333);
			for (uint32_t i = 0; i < 1024; i++)
				blk[0][i] = blk[1][i] = noise.next(0.1f);
			const double in = rms(blk[0], 1024);
			kiv_audio_data *out = noise_suppress_process(&ns, &blk.data);
			if (k >= 100 && out) {
				in_rms += in;
				out_rms += rms(reinterpret_cast<const float *>(out->data[0]), out->frames);
			}
		}
		const double loss = -db_ratio(out_rms, in_rms);
		EXPECT_GE(loss, c.min_loss_db) << "level " << c.level;
		EXPECT_LE(loss, c.max_loss_db) << "level " << c.level;
		noise_suppress_free(&ns);
	}
}

} // namespace
