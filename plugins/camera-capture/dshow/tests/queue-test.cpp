/*
 * Checks a shared-memory queue of NV12 pictures from both ends: layout, repeat limit, closing, row
 * repacking, refusals, and headers that contradict themselves. Writer and Reader each own a queue
 * handle, WriterFrame supplies bytes whose values give away their position, and a frame_scaler
 * sized for the queue's pictures receives each read. Most tests write a first frame before opening
 * the reader, because the state is starting until then. The cross-process tests drive a QueuePeer,
 * and the header tests write the mapping themselves through ForeignMapping. Destruction order
 * matters, since the queue's name lives as long as any handle to it.
 */
#include <gtest/gtest.h>

#include "frame-queue.h"
#include "queue-peer.h"

#include <string>
#include <vector>

namespace {

// An NV12 picture with a free choice of bytes per row. The planes point into data, so a copy of
// this struct would still point at the original's buffer.
struct WriterFrame {
	std::vector<uint8_t> data;
	const uint8_t *planes[2];
	uint32_t linesize[2];

	WriterFrame(uint32_t w, uint32_t h, uint32_t stride, uint8_t seed) : data((size_t)stride * h * 3 / 2)
	{
		// Bytes count up from seed and wrap at 256. With seed 9 and stride 24, row 1 starts at 33,
		// so a row taken from the wrong place shows in the comparison.
		for (size_t i = 0; i < data.size(); i++)
			data[i] = (uint8_t)(seed + i);
		planes[0] = data.data();
		// Chroma follows h full rows, padding included: stride 24 and 8 rows put it at byte 192.
		planes[1] = data.data() + (size_t)stride * h;
		linesize[0] = linesize[1] = stride;
	}
};

// Owns a writer handle for one test.
struct Writer {
	// Null when creation is refused, which some tests expect; the destructor passes that null on
	// to frame_queue_close.
	frame_queue *q;
	Writer(uint32_t w, uint32_t h, uint64_t interval = 333333) : q(frame_queue_create(w, h, interval)) {}
	~Writer() { frame_queue_close(q); }
};

// Opens the queue at the point of declaration, so a writer or mapping must already exist there.
// Declared after a Writer, it is closed before it.
struct Reader {
	frame_queue *q = frame_queue_open();
	~Reader() { frame_queue_close(q); }
};

TEST(FrameQueue, Layout16x8)
{
	const frame_queue_layout layout = frame_queue_compute_layout(16, 8);
	// A 16x8 picture is 16 * 8 * 3 / 2 = 192 bytes and the slots lie 224 apart: 96, 320, 544, and
	// 768 as the end.
	EXPECT_EQ(96u, layout.slot_offset[0]);
	EXPECT_EQ(320u, layout.slot_offset[1]);
	EXPECT_EQ(544u, layout.slot_offset[2]);
	EXPECT_EQ(768u, layout.total_size);

	Writer writer(16, 8);
	ASSERT_TRUE(writer.q);
	Reader reader;
	ASSERT_TRUE(reader.q);
	EXPECT_EQ((uint32_t)FRAME_QUEUE_STARTING, frame_queue_get_state(reader.q));
	uint32_t w = 1, h = 1;
	EXPECT_FALSE(frame_queue_get_info(reader.q, &w, &h, nullptr)) << "unresolved before the first frame";
	WriterFrame frame(16, 8, 16, 1);
	ASSERT_TRUE(frame_queue_write(writer.q, frame.planes, frame.linesize, 42));
	EXPECT_EQ((uint32_t)FRAME_QUEUE_READY, frame_queue_get_state(reader.q));
	uint64_t interval = 0;
	ASSERT_TRUE(frame_queue_get_info(reader.q, &w, &h, &interval));
	EXPECT_EQ(16u, w);
	EXPECT_EQ(8u, h);
	EXPECT_EQ(333333u, interval);
}

// One frame is written and read twelve times. Reads 1 to 10 repeat it, read 11 fails, and read 12
// succeeds again, so the failure does not last.
TEST(FrameQueue, RepeatRuleFailsEleventhReadOnly)
{
	Writer writer(16, 8);
	ASSERT_TRUE(writer.q);
	WriterFrame frame(16, 8, 16, 5);
	frame_queue_write(writer.q, frame.planes, frame.linesize, 1234);
	Reader reader;
	ASSERT_EQ((uint32_t)FRAME_QUEUE_READY, frame_queue_get_state(reader.q));
	frame_scaler s;
	frame_scaler_init(&s, FRAME_SCALER_NV12, 16, 8, 16, 8);
	std::vector<uint8_t> out(192);
	for (int read = 1; read <= 12; read++) {
		uint64_t ts = 0;
		const bool ok = frame_queue_read(reader.q, &s, out.data(), &ts);
		EXPECT_EQ(read != 11, ok) << "read " << read;
		if (ok) {
			EXPECT_EQ(1234u, ts);
			EXPECT_EQ(0, memcmp(frame.data.data(), out.data(), out.size()));
		}
	}
}

TEST(FrameQueue, WriterCloseStopsReaders)
{
	// On the heap so that it outlives the writer, whose block ends first.
	Reader *reader = nullptr;
	{
		Writer writer(16, 8);
		ASSERT_TRUE(writer.q);
		WriterFrame frame(16, 8, 16, 0);
		frame_queue_write(writer.q, frame.planes, frame.linesize, 0);
		reader = new Reader;
		ASSERT_EQ((uint32_t)FRAME_QUEUE_READY, frame_queue_get_state(reader->q));
	}
	frame_scaler s;
	frame_scaler_init(&s, FRAME_SCALER_NV12, 16, 8, 16, 8);
	std::vector<uint8_t> out(192);
	// The reader saw the ready state before the writer closed, yet the next read must notice the
	// stop.
	EXPECT_FALSE(frame_queue_read(reader->q, &s, out.data(), nullptr));
	EXPECT_EQ((uint32_t)FRAME_QUEUE_STOPPING, frame_queue_get_state(reader->q));
	// Has to go before the open below, as this handle alone still keeps the name alive.
	delete reader;
	EXPECT_EQ(nullptr, frame_queue_open()) << "the name goes with the last handle";
}

TEST(FrameQueue, RowsOfAnotherLineSizeAreRepacked)
{
	Writer writer(16, 8);
	ASSERT_TRUE(writer.q);
	WriterFrame wide(16, 8, 24, 9);
	ASSERT_TRUE(frame_queue_write(writer.q, wide.planes, wide.linesize, 0));
	// 12 bytes per row cannot hold 16 pixels, so the write is refused. The read below must still
	// return the wide frame.
	WriterFrame narrow(16, 8, 12, 9);
	EXPECT_FALSE(frame_queue_write(writer.q, narrow.planes, narrow.linesize, 0));

	Reader reader;
	ASSERT_EQ((uint32_t)FRAME_QUEUE_READY, frame_queue_get_state(reader.q));
	frame_scaler s;
	frame_scaler_init(&s, FRAME_SCALER_NV12, 16, 8, 16, 8);
	std::vector<uint8_t> out(192);
	ASSERT_TRUE(frame_queue_read(reader.q, &s, out.data(), nullptr));
	// Twelve rows are 8 of luma and 4 of chroma; chroma follows luma directly in both buffers, so
	// one loop covers both. Row 11 is at byte 264 in the source and 176 in the output.
	for (int y = 0; y < 12; y++)
		EXPECT_EQ(0, memcmp(wide.data.data() + y * 24, out.data() + y * 16, 16)) << "row " << y;
}

TEST(FrameQueue, ScalerOfAnotherSourceSizeIsRefused)
{
	Writer writer(16, 8);
	WriterFrame frame(16, 8, 16, 0);
	frame_queue_write(writer.q, frame.planes, frame.linesize, 0);
	Reader reader;
	ASSERT_EQ((uint32_t)FRAME_QUEUE_READY, frame_queue_get_state(reader.q));
	frame_scaler s;
	// The last two numbers are the source size: 32x16 against the queue's 16x8. The output buffer
	// is large enough for 32x16, so only the source mismatch can cause the refusal.
	frame_scaler_init(&s, FRAME_SCALER_NV12, 32, 16, 32, 16);
	std::vector<uint8_t> out(32 * 16 * 3 / 2);
	EXPECT_FALSE(frame_queue_read(reader.q, &s, out.data(), nullptr));
}

TEST(FrameQueueAcrossProcesses, CreateRefusedWhileAnotherProcessHoldsTheName)
{
	{
		Writer writer(16, 8);
		ASSERT_TRUE(writer.q);
		Writer second(16, 8);
		EXPECT_EQ(nullptr, second.q) << "a second writer";
		QueuePeer holder;
		// Returns once the peer has the queue open, so the name is already held when the writer
		// closes next.
		ASSERT_TRUE(holder.start(L"hold"));
		frame_queue_close(writer.q);
		// Keeps the destructor from closing the same queue twice.
		writer.q = nullptr;
		Writer while_held(16, 8);
		EXPECT_EQ(nullptr, while_held.q) << "the header says stopping, but a reader holds the name";
		ASSERT_TRUE(holder.stop());
	}
	Writer after(16, 8);
	EXPECT_NE(nullptr, after.q);
}

TEST(FrameQueueAcrossProcesses, ReaderTakesTheWriterProcessFrames)
{
	QueuePeer writer;
	// The peer writes its first frame before it signals ready, so the reader finds the state ready
	// without waiting.
	ASSERT_TRUE(writer.start(L"write 64 36 333333"));
	Reader reader;
	ASSERT_TRUE(reader.q);
	ASSERT_EQ((uint32_t)FRAME_QUEUE_READY, frame_queue_get_state(reader.q));
	frame_scaler s;
	frame_scaler_init(&s, FRAME_SCALER_NV12, 64, 36, 64, 36);
	std::vector<uint8_t> out(64 * 36 * 3 / 2);
	ASSERT_TRUE(frame_queue_read(reader.q, &s, out.data(), nullptr));
	EXPECT_EQ(queue_peer_pattern(64, 36), out);
	// Waits for the peer to exit, and it closes the queue before that, so the stopping state is in
	// place for the read below.
	ASSERT_TRUE(writer.stop());
	EXPECT_FALSE(frame_queue_read(reader.q, &s, out.data(), nullptr));
	EXPECT_EQ((uint32_t)FRAME_QUEUE_STOPPING, frame_queue_get_state(reader.q));
}

// One way to alter a valid 16x8 header. spoil runs after write_valid, and interval_read is
// compared only for trusted cases.
struct HostileCase {
	const char *name;
	uint32_t mapping_size;
	void (*spoil)(frame_queue_header *h);
	bool trusted;
	uint64_t interval_read;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class FrameQueueHostileHeader : public testing::TestWithParam<HostileCase> {};

TEST_P(FrameQueueHostileHeader, ReaderRefusesWhatDoesNotFit)
{
	const HostileCase c = GetParam();
	ForeignMapping foreign(c.mapping_size);
	ASSERT_TRUE(foreign.header);
	foreign.write_valid(16, 8, 333333);
	c.spoil(foreign.header);
	Reader reader;
	ASSERT_TRUE(reader.q);
	const uint32_t state = frame_queue_get_state(reader.q);
	frame_scaler s;
	frame_scaler_init(&s, FRAME_SCALER_NV12, 16, 8, 16, 8);
	std::vector<uint8_t> out(192);
	if (!c.trusted) {
		EXPECT_EQ((uint32_t)FRAME_QUEUE_INVALID, state);
		EXPECT_FALSE(frame_queue_read(reader.q, &s, out.data(), nullptr));
		return;
	}
	ASSERT_EQ((uint32_t)FRAME_QUEUE_READY, state);
	uint64_t interval = 0;
	uint32_t w = 0, h = 0;
	frame_queue_get_info(reader.q, &w, &h, &interval);
	EXPECT_EQ(c.interval_read, interval);
	// Rewritten after the check: the reader keeps the values it checked.
	foreign.header->width = 16384;
	foreign.header->height = 16384;
	// Far beyond the 768-byte mapping; a reader that fetched the offset again would leave its
	// view.
	foreign.header->slot_offset[2] = 0xFFFFFF00u;
	foreign.header->last_frame = 0xFFFFFFFFu;
	EXPECT_TRUE(frame_queue_read(reader.q, &s, out.data(), nullptr));
	frame_queue_get_info(reader.q, &w, &h, nullptr);
	EXPECT_EQ(16u, w);
	EXPECT_EQ(8u, h);
}

// An offset must equal the computed layout, not just fit: 288 plus 192 bytes stays within 768 but
// is refused, as 320 is expected. A bad interval alone does not spoil trust; 0 and 2^63 are both
// read as 333333. The names become part of the test names, so they may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
	Table, FrameQueueHostileHeader,
	testing::Values(
		HostileCase{"valid", 768, [](frame_queue_header *) {}, true, 333333},
		HostileCase{"too_small_for_its_size", 768,
			    [](frame_queue_header *h) {
				    // Size and offsets agree with each other here, but one such picture takes
				    // 3110400 bytes and the mapping has 768.
				    const frame_queue_layout l = frame_queue_compute_layout(1920, 1080);
				    h->width = 1920;
				    h->height = 1080;
				    memcpy(h->slot_offset, l.slot_offset, sizeof(l.slot_offset));
			    },
			    false, 0},
		HostileCase{"offset_past_view", 768, [](frame_queue_header *h) { h->slot_offset[2] = 0x7FFFFFF0u; },
			    false, 0},
		HostileCase{"offset_off_layout", 768, [](frame_queue_header *h) { h->slot_offset[1] = 288; }, false, 0},
		HostileCase{"overflowing_size", 768,
			    [](frame_queue_header *h) {
				    // 0x80000000 * 4 is 2^33, which is 0 in 32 bits, so a size check done in
				    // 32-bit arithmetic would let it pass.
				    h->width = 0x80000000u;
				    h->height = 4;
			    },
			    false, 0},
		HostileCase{"odd_width", 768, [](frame_queue_header *h) { h->width = 15; }, false, 0},
		HostileCase{"zero_height", 768, [](frame_queue_header *h) { h->height = 0; }, false, 0},
		HostileCase{"state_9", 768, [](frame_queue_header *h) { h->state = 9; }, false, 0},
		HostileCase{"interval_0", 768, [](frame_queue_header *h) { h->frame_interval = 0; }, true, 333333},
		HostileCase{"interval_2_63", 768, [](frame_queue_header *h) { h->frame_interval = 1ULL << 63; }, true,
			    333333}),
	[](const testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

} // namespace
