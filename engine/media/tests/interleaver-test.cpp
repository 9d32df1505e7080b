// The interleaver on hand-made packets: a 30 fps video track and a 48 kHz audio track with
// 1024-frame packets, the engine clock starting at 1 s.

#include <gtest/gtest.h>

#include <vector>

#include "media/packet-interleaver.h"

namespace {

// Hand-made video and audio packets are pushed into one interleaver, and its send callback records
// what leaves and in which order. The tests then check that sending waits for both tracks, that
// timestamps are rebased to the start, that the video begins on a keyframe and that the batch size
// grows across resets. Pushing drives everything: the tests read the recorded packets straight
// after a push, without waiting.
constexpr int64_t clock_start_usec = 1000000;

struct sent_packet {
	bool video;
	int64_t pts;
	int64_t dts;
	bool has_time;
};

class InterleaverTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		il.video_present[0] = true;
		il.audio_present[0] = true;
		il.audio_frame_size[0] = 1024;
		// The lambda captures nothing, so it can serve as a plain callback; the vector reaches it
		// through send_param. Only scalar values are recorded, never the payload pointer, which
		// refers to a local array of the pushing helper.
		il.send = [](void *param, struct encoder_packet *p, struct encoder_packet_time *time) {
			((std::vector<sent_packet> *)param)
				->push_back({p->type == KIV_ENCODER_VIDEO, p->pts, p->dts, time != nullptr});
		};
		il.send_param = &sent;
		interleaver_reset(&il);
	}
	void TearDown() override { interleaver_free(&il); }

	void video(int64_t frame, bool keyframe, bool with_time = true)
	{
		uint8_t data[4] = {0, 0, 1, 0x65};
		struct encoder_packet p = {};
		p.data = data;
		p.size = sizeof(data);
		p.type = KIV_ENCODER_VIDEO;
		p.pts = p.dts = frame;
		p.timebase_num = 1;
		p.timebase_den = 30;
		p.keyframe = keyframe;
		// Places the frame on the shared microsecond clock that makes both tracks comparable:
		// frame 2 gives 1000000 + 66666 = 1066666.
		p.dts_usec = clock_start_usec + frame * 1000000 / 30;
		struct encoder_packet_time time = {frame, (uint64_t)p.dts_usec * 1000, 0, 0, 0};
		interleaver_push(&il, &p, with_time ? &time : nullptr);
	}
	void audio(int64_t sample)
	{
		uint8_t data[2] = {0xFF, 0xF1};
		struct encoder_packet p = {};
		p.data = data;
		p.size = sizeof(data);
		p.type = KIV_ENCODER_AUDIO;
		p.pts = p.dts = sample;
		p.timebase_num = 1;
		p.timebase_den = 48000;
		p.dts_usec = clock_start_usec + sample * 1000000 / 48000;
		interleaver_push(&il, &p, nullptr);
	}

	struct packet_interleaver il = {};
	std::vector<sent_packet> sent;
};

TEST_F(InterleaverTest, NothingLeavesUntilBothTracksStartedAndTheFirstDtsIsZero)
{
	/* one packet out per packet in while the ready backlog stays within the batch */
	il.max_batch_size = 5;
	video(0, true);
	video(1, false);
	video(2, false);
	EXPECT_TRUE(sent.empty());
	audio(0);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_TRUE(sent[0].video) << "at equal dts the video packet goes first";
	EXPECT_EQ(sent[0].dts, 0);

	audio(1024);
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_FALSE(sent[1].video);
	EXPECT_EQ(sent[1].dts, 0);

	/* with no batch allowance a backlog drains two at a time */
	il.max_batch_size = 0;
	audio(2048);
	EXPECT_EQ(sent.size(), 4u);
	il.max_batch_size = 5;

	/* in decoding-time order from here on */
	for (int64_t f = 3; f < 10; f++) {
		video(f, false);
		// 1600 samples at 48 kHz last exactly one 30 fps frame, so each audio packet ties with the
		// video packet pushed just before it.
		audio(f * 1600);
	}
	for (size_t i = 1; i < sent.size(); i++) {
		// The tracks count in different timebases, so both are converted to microseconds before
		// comparing; equal times are allowed.
		const int64_t prev = sent[i - 1].video ? sent[i - 1].dts * 1000000 / 30 : sent[i - 1].dts * 1000000 / 48000;
		const int64_t cur = sent[i].video ? sent[i].dts * 1000000 / 30 : sent[i].dts * 1000000 / 48000;
		EXPECT_LE(prev, cur) << i;
	}
}

TEST_F(InterleaverTest, ALeadingNonKeyframeIsDroppedWithOlderPackets)
{
	audio(0);
	video(1, false);
	EXPECT_TRUE(il.packets.empty()) << "the audio ahead of it went too";
	video(2, true);
	// Sample 3200 falls at 66666 microseconds, level with the keyframe at frame 2, so both tracks
	// restart together after the drop.
	for (int64_t s = 3200; s < 20000; s += 1024)
		audio(s);
	for (int64_t f = 3; f < 8; f++)
		video(f, false);
	ASSERT_FALSE(sent.empty());
	for (const sent_packet &p : sent) {
		EXPECT_FALSE(p.video && p.pts < 0) << "nothing of the dropped frame";
		EXPECT_TRUE(!p.video || p.dts >= 0);
	}
	bool first_video_seen = false;
	for (const sent_packet &p : sent) {
		if (p.video && !first_video_seen) {
			first_video_seen = true;
			EXPECT_EQ(p.pts, 0) << "the keyframe is the video's start";
		}
	}
	EXPECT_TRUE(first_video_seen);
}

// The packet at -1024 lies about 21 ms before the keyframe. It keeps its negative pts because the
// audio offset comes from the packet at 0, which lines up with the video.
TEST_F(InterleaverTest, PrimingAudioSurvivesTheCutAndLeavesFirst)
{
	audio(-1024);
	audio(0);
	video(0, true);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_FALSE(sent[0].video);
	EXPECT_EQ(sent[0].pts, -1024);
}

TEST_F(InterleaverTest, APacketWithoutTimingStillLeaves)
{
	video(0, true);
	video(1, false, false);
	video(2, false);
	audio(0);
	// Audio has to run past the later video frames, or they would stay queued: sample 7168 is at
	// about 149 ms, frame 2 at 66 ms.
	for (int64_t s = 1024; s < 8000; s += 1024)
		audio(s);
	std::vector<sent_packet> videos;
	for (const sent_packet &p : sent)
		if (p.video)
			videos.push_back(p);
	ASSERT_GE(videos.size(), 2u);
	EXPECT_TRUE(videos[0].has_time);
	EXPECT_FALSE(videos[1].has_time);
}

// The reset between the two calls does not clear the total, so the same intervals give 5 and then
// 10.
TEST_F(InterleaverTest, BatchSizeAddsUpOverCaptures)
{
	const uint64_t intervals[] = {1000000000ull / 30, 1000000000ull * 1024 / 48000};
	EXPECT_EQ(interleaver_add_batch_size(&il, intervals, 2), 5u);
	interleaver_reset(&il);
	EXPECT_EQ(interleaver_add_batch_size(&il, intervals, 2), 10u);
}

} // namespace
