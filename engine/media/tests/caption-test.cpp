// Caption tracks and the CEA-608/708 builder on hand-made packets. The stream that Debian's
// ffmpeg decodes back to text is in codec-media/.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "media/caption-track.h"

namespace {

using bytes = std::vector<uint8_t>;

/* A packet owning a shared copy of data, pts in units of 1/den. */
struct encoder_packet make_packet(const bytes &data, int64_t pts, int32_t num = 1, int32_t den = 30)
{
	// The temporary struct borrows the vector's bytes and isn't released; the instance created
	// from it is what the caller must release.
	struct encoder_packet source = {};
	source.data = (uint8_t *)data.data();
	source.size = data.size();
	source.pts = source.dts = pts;
	source.timebase_num = num;
	source.timebase_den = den;
	source.type = KIV_ENCODER_VIDEO;
	struct encoder_packet packet;
	kiv_encoder_packet_create_instance(&packet, &source);
	return packet;
}

// Copies the bytes out, so the result outlives the packet's release.
bytes data_of(const struct encoder_packet &packet)
{
	return bytes(packet.data, packet.data + packet.size);
}

// A four-byte start code and NAL header 0x65, whose low five bits give type 5, an IDR slice.
const bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84};

/* The cc_count of each GA94 container found in the bytes. */
std::vector<int> cc_counts(const bytes &data)
{
	std::vector<int> counts;
	const bytes ga94 = {'G', 'A', '9', '4', 0x03};
	// The bound leaves room for the count byte after the five marker bytes. Adding on the left,
	// instead of subtracting from size(), keeps inputs shorter than the marker from wrapping
	// around. The low five bits of that byte are the count: 0x42 gives 2.
	for (size_t i = 0; i + ga94.size() < data.size(); i++) {
		if (std::equal(ga94.begin(), ga94.end(), data.begin() + i))
			counts.push_back(data[i + ga94.size()] & 0x1F);
	}
	return counts;
}

// Each test starts with an empty track. Tests queue text or raw data on it, then pull the captions
// out frame by frame through process().
class CaptionTrackTest : public ::testing::Test {
protected:
	void SetUp() override { track = caption_track_create(); }
	void TearDown() override { caption_track_destroy(track); }

	/* Runs the caption step on a fresh packet; returns what was appended. */
	bytes process(int64_t pts, const char *codec = "h264", const bytes &data = idr, int priority = 0,
		      int32_t num = 1, int32_t den = 30)
	{
		struct encoder_packet packet = make_packet(data, pts, num, den);
		packet.priority = priority;
		caption_track_process_packet(track, &packet, codec);
		// Size and data are read again here because the caption step may have extended the packet;
		// the copy must be made before the release.
		bytes out = data_of(packet);
		kiv_encoder_packet_release(&packet);
		EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << "the picture data comes first";
		return bytes(out.begin() + (ptrdiff_t)data.size(), out.end());
	}

	// A test may replace the track; TearDown destroys whichever one is current.
	struct caption_track *track = nullptr;
};

TEST(Cea608, OddParity)
{
	// Bit 7 is set when the low seven bits hold an even number of ones: 0x14 has two and becomes
	// 0x94, while 0x20 has one and stays.
	EXPECT_EQ(cea608_parity(0x14), 0x94);
	EXPECT_EQ(cea608_parity(0x20), 0x20);
	EXPECT_EQ(cea608_parity(0x2F), 0x2F);
	EXPECT_EQ(cea608_parity(0x00), 0x80);
	for (int b = 0; b < 128; b++)
		EXPECT_TRUE(cea608_parity_ok(cea608_parity((uint8_t)b))) << b;
	EXPECT_FALSE(cea608_parity_ok(0x14));
}

TEST(Cea608, PopOnCaptionFromText)
{
	uint8_t *cc = nullptr;
	// The count is in triplets, not bytes. Three doubled control codes, one character pair and the
	// doubled end code make 9, so 27 bytes are compared.
	const size_t count = caption_build_pop_on("HI", &cc);
	const bytes expected = {
		0xFC, 0x94, 0x20, 0xFC, 0x94, 0x20, /* resume caption loading, twice */
		0xFC, 0x94, 0xAE, 0xFC, 0x94, 0xAE, /* erase non-displayed memory, twice */
		0xFC, 0x94, 0xE0, 0xFC, 0x94, 0xE0, /* row 15, column 0, twice */
		0xFC, 0xC8, 0x49,                   /* "HI" */
		0xFC, 0x94, 0x2F, 0xFC, 0x94, 0x2F, /* end of caption, twice */
	};
	EXPECT_EQ(bytes(cc, cc + count * 3), expected);
	bfree(cc);

	/* characters outside the basic set, and ASCII positions that mean other letters there */
	const size_t odd = caption_build_pop_on("a*\xC3\xA9Z", &cc);
	// Six control triplets come first, so text starts at triplet 6. The two UTF-8 bytes of the
	// accented letter collapse into one '?', leaving four characters in two pairs.
	ASSERT_EQ(odd, 2u + 2 + 2 + 2 + 2);
	EXPECT_EQ(cc[6 * 3 + 1], cea608_parity('a'));
	EXPECT_EQ(cc[6 * 3 + 2], cea608_parity('?'));
	EXPECT_EQ(cc[7 * 3 + 1], cea608_parity('?'));
	EXPECT_EQ(cc[7 * 3 + 2], cea608_parity('Z'));
	bfree(cc);
}

TEST(Cea708, SeiHasTheGa94ContainerAndEmulationPrevention)
{
	const uint8_t triplets[] = {0xFC, 0x80, 0x00, 0x00, 0x01, 0xFC};
	uint8_t *sei = nullptr;
	const size_t size = caption_build_sei(triplets, 2, &sei);
	// The payload size 17 counts 3 provider bytes, 4 identifier bytes, type, count, a filler byte,
	// 6 triplet bytes and the closing 0xFF. The 03 inserted between 00 00 and 01 isn't included.
	const bytes expected = {0x06, 0x04, 17,   0xB5, 0x00, 0x31, 'G',  'A',  '9',  '4',  0x03, 0x42,
				0xFF, 0xFC, 0x80, 0x00, 0x00, 0x03, 0x01, 0xFC, 0xFF, 0x80};
	EXPECT_EQ(bytes(sei, sei + size), expected);
	bfree(sei);
}

TEST_F(CaptionTrackTest, TextIsCutAndSpreadOverFramesWithoutLoss)
{
	const std::string long_text(200, 'A');
	caption_track_add_text(track, long_text.c_str(), 2.0);
	ASSERT_EQ(track->texts.front().text.size(), (size_t)CAPTION_TEXT_MAX);

	uint8_t *built = nullptr;
	const size_t total = caption_build_pop_on(std::string(CAPTION_TEXT_MAX, 'A').c_str(), &built);
	bfree(built);
	// More than two full frames are needed, otherwise the checks on the first two counts could not
	// hold.
	ASSERT_GT(total, 2u * CAPTION_TRIPLETS_PER_FRAME);

	size_t sent = 0;
	std::vector<int> per_frame;
	for (int64_t pts = 0; pts < 5; pts++) {
		for (int count : cc_counts(process(pts))) {
			per_frame.push_back(count);
			sent += (size_t)count;
		}
	}
	EXPECT_EQ(sent, total) << "every triplet goes out";
	ASSERT_GE(per_frame.size(), 3u);
	EXPECT_EQ(per_frame[0], CAPTION_TRIPLETS_PER_FRAME);
	EXPECT_EQ(per_frame[1], CAPTION_TRIPLETS_PER_FRAME);
}

TEST_F(CaptionTrackTest, RawDataKeepsOnlyValidFieldOnePairs)
{
	const uint8_t packets[] = {
		0x00, cea608_parity('O'), cea608_parity('K'), /* kept */
		0x01, cea608_parity('N'), cea608_parity('O'), /* field 2 */
		0x02, cea608_parity('N'), cea608_parity('O'), /* 708 data */
		0x00, 0x80, 0x80,                             /* the null pair */
		0x00, 0x00, 0x00,
		0x00, 0x14, 0x20, /* even parity */
	};
	caption_track_add_data(track, packets, sizeof(packets) / 3);
	const bytes appended = process(1);
	// One of six triplets survives. In the last one 0x14 fails parity, which rejects the pair even
	// though 0x20 passes.
	EXPECT_EQ(cc_counts(appended), std::vector<int>{1});
	const bytes ok = {0xFC, cea608_parity('O'), cea608_parity('K')};
	EXPECT_NE(std::search(appended.begin(), appended.end(), ok.begin(), ok.end()), appended.end());

	const uint8_t only_bad[] = {0x00, 0x80, 0x80, 0x03, 0x41, 0x41};
	caption_track_add_data(track, only_bad, 2);
	// Data whose pairs were all dropped still produces one container with count 0, and the
	// following frame gets nothing.
	EXPECT_EQ(cc_counts(process(2)), std::vector<int>{0}) << "an empty container still goes out";
	EXPECT_TRUE(process(3).empty()) << "nothing due";
}

struct untouched_case {
	const char *name;
	const char *codec;
	bytes data;
	int priority;
	bool consumed; /* the queued text is used up */
};

TEST_F(CaptionTrackTest, PacketsThatCannotCarryCaptions)
{
	// VP9 uses the text up without appending anything; the other two leave it queued.
	const untouched_case cases[] = {
		{"VP9", "vp9", {0x82, 0x49, 0x83}, 0, true},
		{"HEVC without a start code", "hevc", {0x26, 0x01, 0xAF}, 0, false},
		{"priority 2", "h264", idr, 2, false},
	};
	for (const auto &c : cases) {
		// A fresh track per case keeps text left by one case out of the next.
		caption_track_destroy(track);
		track = caption_track_create();
		caption_track_add_text(track, "HELLO", 2.0);
		EXPECT_TRUE(process(0, c.codec, c.data, c.priority).empty()) << c.name;
		// Both queues are checked because text leaves texts once its triplets are built and wait
		// in pending.
		EXPECT_EQ(track->texts.empty() && track->pending.empty(), c.consumed) << c.name;
	}
}

TEST_F(CaptionTrackTest, HevcGetsASuffixSei)
{
	caption_track_add_text(track, "HI", 2.0);
	const bytes cra = {0, 0, 1, 0x2A, 0x01, 0xAF};
	const bytes appended = process(0, "hevc", cra);
	ASSERT_GE(appended.size(), 7u);
	// 0x50 >> 1 is NAL type 40, the suffix SEI, which may follow the picture; 0x04 is the payload
	// type.
	EXPECT_EQ(bytes(appended.begin(), appended.begin() + 6), (bytes{0, 0, 1, 0x50, 0x01, 0x04}));
}

TEST_F(CaptionTrackTest, Av1GetsAMetadataObu)
{
	caption_track_add_text(track, "HI", 2.0);
	const bytes frame = {0x32, 0x01, 0x10};
	const bytes appended = process(0, "av1", frame);
	ASSERT_GE(appended.size(), 4u);
	// 0x2A is OBU type 5, metadata, with the size flag set; the closing 0x80 is the trailing bit.
	EXPECT_EQ(appended[0], 0x2A);
	EXPECT_EQ(appended.back(), 0x80);
	EXPECT_EQ(cc_counts(appended), std::vector<int>{9});
}

// With a 30000/1001 timebase the frame time is pts / 30000: the second text waits for 2 s.
TEST_F(CaptionTrackTest, TextTimesUseTheTimebaseDenominator)
{
	caption_track_add_text(track, "ONE", 2.0);
	caption_track_add_text(track, "TWO", 2.0);
	int second_at = -1;
	// The limit of 70 frames ends the loop if the second text never appears, leaving -1 to fail
	// the check.
	for (int frame = 0; frame < 70 && second_at < 0; frame++) {
		const bytes appended = process((int64_t)frame * 1001, "h264", idr, 0, 1001, 30000);
		if (frame > 0 && !appended.empty())
			second_at = frame;
	}
	// Frame 59 is at 59059 / 30000 = 1.97 s and frame 60 at 2.002 s, the first one past the two
	// seconds of the first text.
	EXPECT_EQ(second_at, 60);
}

} // namespace
