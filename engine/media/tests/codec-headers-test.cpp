// Bitstream helpers on hand-built H.264, HEVC and AV1 data; codec-headers-media-test.cpp
// runs them on streams that real encoders produced.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "foundation/bmem.h"
#include "media/codec-headers.h"

namespace {

using bytes = std::vector<uint8_t>;

// Concatenates the parts in order, so a stream can be written as start codes and units.
bytes join(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// Takes over a buffer the library allocated: copies it, then frees it with bfree, so each output
// can be passed here once.
bytes take(uint8_t *data, size_t size)
{
	bytes out(data, data + size);
	bfree(data);
	return out;
}

const bytes SC4 = {0, 0, 0, 1};
const bytes SC3 = {0, 0, 1};

/* The search as the definition reads, one position at a time. */
size_t naive_startcode(const bytes &b, size_t from)
{
	// Writing the bound as p + 3 <= size keeps buffers shorter than three bytes from wrapping
	// around.
	for (size_t p = from; p + 3 <= b.size(); p++) {
		if (b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1)
			return (p > from && b[p - 1] == 0) ? p - 1 : p;
	}
	return b.size();
}

struct startcode_case {
	const char *name;
	bytes data;
	size_t expected;
};

TEST(CodecStartCode, FindsTheFirstCodeAndItsLeadingZero)
{
	// Expected values are offsets, and the data's size stands for the end pointer returned when
	// nothing is found: the six bytes without a code give 6.
	const startcode_case cases[] = {
		{"four-byte code at 0", {0, 0, 0, 1, 0x67, 0x64}, 0},
		{"three-byte code after a non-zero byte", {0x55, 0x66, 0x77, 0, 0, 1, 0x65}, 3},
		{"zero before a three-byte code", {0x55, 0, 0, 0, 1, 0x41}, 1},
		{"no code", {0x55, 0, 0, 2, 0, 0}, 6},
		{"code cut by the end", {0x11, 0x22, 0, 0}, 4},
		{"code in the last three bytes", {9, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 1}, 9},
		{"empty", {}, 0},
	};
	for (const auto &c : cases) {
		const uint8_t *begin = c.data.data();
		const uint8_t *found = kiv_nal_find_startcode(begin, begin + c.data.size());
		EXPECT_EQ((size_t)(found - begin), c.expected) << c.name;
		EXPECT_EQ(kiv_avc_find_startcode(begin, begin + c.data.size()), found) << c.name;
	}
}

// The word-at-a-time scan must agree with the byte scan at every alignment and length.
TEST(CodecStartCode, AgreesWithAByteScanOnRandomData)
{
	// The fixed seed produces the same buffer on each run, so a failure can be repeated.
	std::mt19937 rng(7);
	bytes buffer(4096 + 8);
	for (auto &b : buffer) {
		// Nine values in sixteen give 0 and three give 1, which makes start codes and near misses
		// frequent.
		const unsigned r = rng() % 16;
		b = r < 9 ? 0 : r < 12 ? 1 : (uint8_t)rng();
	}
	// Offsets 0 to 7 cover each alignment of an eight-byte word; the 8 spare bytes in the buffer
	// keep the longest window in range.
	for (size_t offset = 0; offset < 8; offset++) {
		for (size_t len : {0u, 1u, 2u, 3u, 5u, 7u, 13u, 64u, 4096u}) {
			// The copy ends exactly at len, so the reference scan can't see the bytes that follow
			// in the buffer; the tested scan must ignore them too.
			bytes window(buffer.begin() + offset, buffer.begin() + offset + len);
			const uint8_t *base = buffer.data() + offset;
			size_t from = 0;
			while (from < len) {
				const size_t expected = naive_startcode(window, from);
				const uint8_t *found = kiv_nal_find_startcode(base + from, base + len);
				ASSERT_EQ((size_t)(found - base), expected) << "offset " << offset << " len " << len;
				// Restarting one byte on can land inside the code just found. For zeros at 10 to
				// 12 and a 1 at 13, the first search gives 10 and the next, from 11, gives 11.
				// With no code left, expected is len and the loop ends.
				from = expected + 1;
			}
		}
	}
}

struct keyframe_case {
	const char *name;
	bytes data;
	bool keyframe;
};

TEST(CodecKeyframe, H264UsesTheFirstSlice)
{
	// The low five bits of the header are the type: 7 and 8 are parameter sets, 6 is SEI, 5 an IDR
	// slice and 1 another slice. The first slice decides, so a later IDR doesn't count.
	const keyframe_case cases[] = {
		{"SPS PPS SEI IDR", join({SC4, {0x67, 0x64, 0, 0x1F}, SC4, {0x68, 0xEE}, SC3, {0x06, 5, 1, 0}, SC3, {0x65, 0x88}}),
		 true},
		{"non-IDR then IDR", join({SC4, {0x41, 0x9A}, SC4, {0x65, 0x88}}), false},
		{"only parameter sets", join({SC4, {0x67, 0x64}, SC4, {0x68, 0xEE}}), false},
		{"no start code", {0x65, 0x88, 0x84}, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(kiv_avc_keyframe(c.data.data(), c.data.size()), c.keyframe) << c.name;
}

// The type sits above the lowest bit of the first header byte, so type 19 becomes 0x26; 0x01 in
// the second byte means layer 0 and the lowest temporal level.
bytes hevc_unit(int type, std::initializer_list<uint8_t> rest = {0xAF})
{
	bytes unit = {(uint8_t)(type << 1), 0x01};
	unit.insert(unit.end(), rest);
	return join({SC4, unit});
}

TEST(CodecKeyframe, HevcUsesTheFirstPictureUnit)
{
	// Types 32 to 34 and 39 to 40 are parameter sets and SEI, which are passed over. Types 19 and
	// 21 start a keyframe, while type 1 ends the search with false.
	const keyframe_case cases[] = {
		{"VPS SPS PPS IDR", join({hevc_unit(32), hevc_unit(33), hevc_unit(34), hevc_unit(19)}), true},
		{"prefix SEI then CRA", join({hevc_unit(39), hevc_unit(21)}), true},
		{"trailing picture", join({hevc_unit(1), hevc_unit(19)}), false},
		{"only SEI", join({hevc_unit(39), hevc_unit(40)}), false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(kiv_hevc_keyframe(c.data.data(), c.data.size()), c.keyframe) << c.name;
}

/* An OBU with the size field. */
bytes obu(int type, bytes payload, bool extension = false)
{
	// Type 6 gives 0x32, or 0x36 with the extension flag.
	bytes out = {(uint8_t)((type << 3) | 0x2 | (extension ? 0x4 : 0))};
	if (extension)
		out.push_back(0x00);
	// One size byte is a complete leb128 value up to 127, so payloads must not be longer. The
	// extension byte isn't counted in it.
	out.push_back((uint8_t)payload.size());
	out.insert(out.end(), payload.begin(), payload.end());
	return out;
}

TEST(CodecKeyframe, Av1ReadsTheFrameHeader)
{
	const bytes temporal_delimiter = {0x12, 0x00};
	// The top bit of a frame header means an existing frame is shown, and the next two bits are
	// the frame type: 0x10 has type 0, a key frame, and 0x30 has type 1, an inter frame. Truncated
	// input must give false.
	const keyframe_case cases[] = {
		{"key frame", join({temporal_delimiter, obu(1, {0, 0, 0}), obu(6, {0x10, 0x22})}), true},
		{"inter frame", join({temporal_delimiter, obu(6, {0x30, 0x22})}), false},
		{"shows an existing frame", join({temporal_delimiter, obu(3, {0x80})}), false},
		{"empty frame header skipped", join({obu(3, {}), obu(6, {0x10})}), true},
		{"extension byte", join({obu(6, {0x10}, true)}), true},
		/* without the size field the OBU runs to the end of the data */
		{"no size field, with extension", {(6 << 3) | 0x4, 0x00, 0x10}, true},
		{"no size field", {(6 << 3), 0x20}, false},
		{"size past the end", {(6 << 3) | 0x2, 0x7F, 0x10}, false},
		{"header cut by the end", {(6 << 3) | 0x4}, false},
		{"leb128 cut by the end", {(6 << 3) | 0x2, 0x80}, false},
		{"no frame", join({temporal_delimiter}), false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(kiv_av1_keyframe(c.data.data(), c.data.size()), c.keyframe) << c.name;
}

struct priority_case {
	const char *name;
	bool hevc;
	bytes data;
	int start_priority;
	int priority;
	bool keyframe;
};

TEST(CodecPriority, UnitsRaiseThePacketsPriority)
{
	// H.264 takes the priority from the two ref_idc bits of the header: 0x41 gives 2 and 0x65
	// gives 3. The highest value wins, starting from the packet's own, so a start value of 1
	// survives a unit with 0.
	const priority_case cases[] = {
		{"H.264 ref_idc 0 and 2", false, join({SC4, {0x01, 0x9A}, SC4, {0x41, 0x9A}}), 0, 2, false},
		{"H.264 IDR", false, join({SC4, {0x65, 0x88}}), 0, 3, true},
		{"H.264 own priority kept", false, join({SC4, {0x01, 0x9A}}), 1, 1, false},
		{"HEVC CRA", true, hevc_unit(21), 0, 3, true},
		{"HEVC TRAIL_R", true, hevc_unit(1), 0, 2, false},
		{"HEVC TRAIL_N", true, hevc_unit(0), 0, 0, false},
		{"HEVC SEI", true, hevc_unit(39), 1, 1, false},
	};
	for (const auto &c : cases) {
		struct encoder_packet src = {};
		// The source packet borrows the case's bytes and is not released; parsed owns its own
		// buffer and is.
		src.data = (uint8_t *)c.data.data();
		src.size = c.data.size();
		src.priority = c.start_priority;
		src.pts = 42;
		src.type = KIV_ENCODER_VIDEO;

		EXPECT_EQ(c.hevc ? kiv_parse_hevc_packet_priority(&src) : kiv_parse_avc_packet_priority(&src), c.priority)
			<< c.name;

		struct encoder_packet parsed;
		(c.hevc ? kiv_parse_hevc_packet : kiv_parse_avc_packet)(&parsed, &src);
		EXPECT_EQ(parsed.priority, c.priority) << c.name;
		EXPECT_EQ(parsed.drop_priority, c.priority) << c.name;
		EXPECT_EQ(parsed.keyframe, c.keyframe) << c.name;
		// A timestamp unrelated to parsing shows that the other packet fields are carried over.
		EXPECT_EQ(parsed.pts, 42) << c.name;
		kiv_encoder_packet_release(&parsed);
	}
}

TEST(CodecPacket, AnnexBBecomesLengthPrefixedInASharedBuffer)
{
	// The stray 0x77 before the first start code is dropped. Start codes of three and four bytes
	// both become four-byte big-endian lengths, here 3 and 5.
	const bytes annex_b = join({{0x77}, SC4, {0x67, 0x64, 0x1F}, SC3, {0x65, 0x88, 0x84, 0x00, 0x05}});
	struct encoder_packet src = {};
	src.data = (uint8_t *)annex_b.data();
	src.size = annex_b.size();

	// The baseline is taken before parsing so that the later checks count just the packet's
	// buffer.
	const long allocs = bnum_allocs();
	struct encoder_packet parsed;
	kiv_parse_avc_packet(&parsed, &src);
	const bytes expected = {0, 0, 0, 3, 0x67, 0x64, 0x1F, 0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x05};
	ASSERT_EQ(bytes(parsed.data, parsed.data + parsed.size), expected);

	int32_t count;
	// The reference count is a 32-bit integer stored directly in front of the packet data.
	memcpy(&count, parsed.data - 4, 4);
	EXPECT_EQ(count, 1);

	struct encoder_packet second;
	// Two references now share one allocation. Releasing the first clears that struct, and
	// releasing the second frees the buffer.
	kiv_encoder_packet_ref(&second, &parsed);
	kiv_encoder_packet_release(&parsed);
	EXPECT_EQ(parsed.data, nullptr);
	EXPECT_EQ(bnum_allocs(), allocs + 1) << "the second reference keeps the buffer";
	// Index 4 is the first byte after the length prefix.
	EXPECT_EQ(second.data[4], 0x67);
	kiv_encoder_packet_release(&second);
	EXPECT_EQ(bnum_allocs(), allocs);

	struct encoder_packet empty = {};
	empty.pts = 5;
	// Releasing a packet without data still resets its fields.
	kiv_encoder_packet_release(&empty);
	EXPECT_EQ(empty.pts, 0);
}

TEST(CodecHeaders, SplitKeepsStartCodesAndOrder)
{
	const bytes sps = join({SC4, {0x67, 0x64, 0x00, 0x1F}});
	const bytes pps = join({SC4, {0x68, 0xEE}});
	const bytes sei = join({SC3, {0x06, 0x05, 0x01}});
	const bytes idr = join({SC4, {0x65, 0x88}});
	// The SEI sits between SPS and PPS, so the header output must join two pieces that aren't
	// adjacent in the input.
	const bytes in = join({sps, sei, pps, idr});

	uint8_t *packet, *header, *sei_out;
	size_t packet_size, header_size, sei_size;
	kiv_extract_avc_headers(in.data(), in.size(), &packet, &packet_size, &header, &header_size, &sei_out, &sei_size);
	EXPECT_EQ(take(packet, packet_size), idr);
	EXPECT_EQ(take(header, header_size), join({sps, pps}));
	EXPECT_EQ(take(sei_out, sei_size), sei);

	const bytes hevc = join({hevc_unit(32), hevc_unit(33), hevc_unit(34), hevc_unit(19)});
	kiv_extract_hevc_headers(hevc.data(), hevc.size(), &packet, &packet_size, &header, &header_size, &sei_out,
				 &sei_size);
	EXPECT_EQ(take(packet, packet_size), hevc_unit(19));
	EXPECT_EQ(take(header, header_size), join({hevc_unit(32), hevc_unit(33), hevc_unit(34)}));
	// With no SEI in the input the output is a null pointer and size 0, not an empty allocation.
	EXPECT_EQ(sei_out, nullptr);
	EXPECT_EQ(sei_size, 0u);

	const bytes av1 = join({obu(2, {}), obu(1, {1, 2, 3}), obu(5, {4, 0x55}), obu(6, {0x10, 9})});
	kiv_extract_av1_headers(av1.data(), av1.size(), &packet, &packet_size, &header, &header_size);
	// Unlike the other two codecs, AV1 keeps its headers in the packet: the sequence header and
	// metadata OBUs are copied to the header output, and the packet stays whole.
	EXPECT_EQ(take(packet, packet_size), av1);
	EXPECT_EQ(take(header, header_size), join({obu(1, {1, 2, 3}), obu(5, {4, 0x55})}));

	kiv_extract_av1_headers(nullptr, 0, &packet, &packet_size, &header, &header_size);
	EXPECT_EQ(packet, nullptr);
	EXPECT_EQ(header, nullptr);
}

TEST(CodecAvcc, BuiltFromTheLastParameterSets)
{
	/* High profile 4:2:0 8-bit: sps_id 0, chroma_format_idc 1, both bit depths 0 */
	const bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40};
	const bytes pps = {0x68, 0xEB, 0xE3, 0xCB};
	// The first SPS has profile 0x42 and must be replaced by the later one with 0x64.
	const bytes in = join({SC4, {0x67, 0x42, 0x00, 0x0A, 0xF8}, SC4, sps, SC4, pps, SC4, {0x65, 0x88}});

	uint8_t *out = nullptr;
	const size_t size = kiv_parse_avc_header(&out, in.data(), in.size());
	// Version 1 is followed by the SPS's profile, compatibility and level bytes. 0xFF says lengths
	// take four bytes, 0xE1 that there is one SPS, and 0, 7 is its size. In the tail, 0xFD is 0xFC
	// | 1 for the chroma format, and both 0xF8 bytes mean 8 bits.
	const bytes expected = join({{1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, 7}, sps, {1, 0, 4}, pps, {0xFD, 0xF8, 0xF8, 0}});
	EXPECT_EQ(take(out, size), expected);
}

TEST(CodecAvcc, HighProfileFieldsReadPastEmulationPrevention)
{
	/* level 0 puts 00 00 in front of the fields, so the encoder inserted an 03; the fields say
	 * chroma_format_idc 3 (with its extra bit), luma depth +2, chroma depth +2 */
	const bytes sps = {0x67, 0x64, 0x00, 0x00, 0x03, 0x90, 0xDC};
	const bytes pps = {0x68, 0xEB};
	const bytes in = join({SC4, sps, SC4, pps});

	uint8_t *out = nullptr;
	const size_t size = kiv_parse_avc_header(&out, in.data(), in.size());
	const bytes record = take(out, size);
	// The SPS is stored with its 03 still in place, so its full size of 7 counts.
	ASSERT_EQ(record.size(), 8 + sps.size() + 3 + pps.size() + 4);
	const bytes tail(record.end() - 4, record.end());
	// 0xFC | 3 is 0xFF, and 0xF8 | 2 is 0xFA for each depth.
	EXPECT_EQ(tail, (bytes{0xFF, 0xFA, 0xFA, 0}));
}

struct avcc_refusal {
	const char *name;
	bytes data;
};

TEST(CodecAvcc, RefusesWhatCannotMakeARecord)
{
	// A record needs both parameter sets, and the SPS must reach its level byte, the fourth.
	const avcc_refusal cases[] = {
		{"six bytes", {0, 0, 0, 1, 0x67, 0x64}},
		{"no PPS", join({SC4, {0x67, 0x64, 0x00, 0x1F, 0xAC}})},
		{"no SPS", join({SC4, {0x68, 0xEB, 0xE3}, SC4, {0x65, 0x88}})},
		{"SPS of three bytes", join({SC4, {0x67, 0x64, 0x00}, SC4, {0x68, 0xEB}})},
	};
	for (const auto &c : cases) {
		uint8_t *out = nullptr;
		EXPECT_EQ(kiv_parse_avc_header(&out, c.data.data(), c.data.size()), 0u) << c.name;
		EXPECT_EQ(out, nullptr) << c.name;
	}

	const bytes record = {1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x04};
	uint8_t *out = nullptr;
	const size_t size = kiv_parse_avc_header(&out, record.data(), record.size());
	EXPECT_EQ(take(out, size), record) << "a configuration record is copied unchanged";
}

TEST(CodecObu, MetadataObuLayout)
{
	const bytes payload = {0xB5, 0x00, 0x31, 0x47, 0x41, 0x39, 0x34, 0x03, 0xC1, 0xFF};
	uint8_t *out;
	size_t size;
	metadata_obu_itu_t35(payload.data(), payload.size(), &out, &size);
	// The size 0x0C counts the type byte 0x04, the ten payload bytes and the trailing 0x80.
	EXPECT_EQ(take(out, size), join({{0x2A, 0x0C, 0x04}, payload, {0x80}}));

	/* a payload of 200 bytes needs two leb128 bytes: 202 = 0xCA 0x01 */
	const bytes big(200, 0x11);
	metadata_obu(big.data(), big.size(), &out, &size, 2);
	const bytes obu_bytes = take(out, size);
	// Three bytes of header and size, plus the type byte and the trailing byte, surround the
	// payload.
	ASSERT_EQ(obu_bytes.size(), 200u + 2 + 3);
	EXPECT_EQ(bytes(obu_bytes.begin(), obu_bytes.begin() + 4), (bytes{0x2A, 0xCA, 0x01, 0x02}));
	EXPECT_EQ(obu_bytes.back(), 0x80);
	EXPECT_TRUE(kiv_av1_keyframe(obu_bytes.data(), obu_bytes.size()) == false);
}

} // namespace
