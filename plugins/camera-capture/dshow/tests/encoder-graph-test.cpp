// The capture-card encoder graph on hand-made objects: the card's vendor records, and the
// failures of a graph that has no card behind it.

#include <gtest/gtest.h>

#include "capture-fakes.h"
#include "encoder-graph.h"

using namespace fakes;

namespace {

// Keeps the thread in the multithreaded COM apartment for the life of the object. Locals are
// destroyed in reverse order, so declare it before anything that holds COM pointers; otherwise
// CoUninitialize runs while they are still alive.
struct ComScope {
	ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
	~ComScope() { CoUninitialize(); }
};

DShow::VideoEncoderConfig encoder_config(int num, int den, int bitrate, int keyint, int cx, int cy)
{
	DShow::VideoEncoderConfig config;
	config.name = L"AVerMedia C985 Encoder";
	config.fpsNumerator = num;
	config.fpsDenominator = den;
	config.bitrate = bitrate;
	config.keyframeInterval = keyint;
	config.cx = cx;
	config.cy = cy;
	return config;
}

// Regroups record bytes into DWORDs for comparison. The division rounds down, so up to three
// trailing bytes are dropped and a 17-byte record would compare equal to a 16-byte one.
std::vector<DWORD> words(const std::vector<BYTE> &bytes)
{
	std::vector<DWORD> out(bytes.size() / 4);
	memcpy(out.data(), bytes.data(), out.size() * 4);
	return out;
}

TEST(EncoderGraph, VendorRecordsCarryRateBitrateSizesAndGop)
{
	const GUID set = {0x1BD55918, 0xBAF5, 0x4781, {0x8D, 0x76, 0xE0, 0xA0, 0xA5, 0xE1, 0xD2, 0xB8}};
	// Records are listed in sending order, and the first word of each is its number. The second
	// case pins truncation of the rate: 30000 / 1001 is about 29.97, and 29 is expected.
	const struct {
		DShow::VideoEncoderConfig config;
		std::vector<std::vector<DWORD>> records;
	} cases[] = {
		{encoder_config(30, 1, 1000, 60, 1280, 720),
		 {{0, 30, 0, 0}, {1, 1000, 0, 0}, {2, 1280, 720, 0}, {3, 1280, 720, 0}, {4, 60, 0, 0}}},
		{encoder_config(30000, 1001, 6000, 150, 1024, 768),
		 {{0, 29, 0, 0}, {1, 6000, 0, 0}, {2, 1024, 768, 0}, {3, 1024, 768, 0}, {4, 150, 0, 0}}},
	};
	for (const auto &c : cases) {
		FakeFilter filter;
		filter.hasPropertySet = true;
		filter.onSet = [](const PropertyCall &) { return S_OK; };
		ASSERT_TRUE(DShow::SetAverMediaEncoderSettings(&filter, c.config));
		// Must stop the test on a mismatch, because the loop indexes c.records by the number of
		// calls received.
		ASSERT_EQ(c.records.size(), filter.sets.size());
		for (size_t i = 0; i < filter.sets.size(); i++) {
			EXPECT_TRUE(IsEqualGUID(set, filter.sets[i].set));
			EXPECT_EQ(0u, filter.sets[i].id);
			EXPECT_EQ(c.records[i], words(filter.sets[i].data)) << i;
			EXPECT_EQ(filter.sets[i].data, filter.sets[i].instance) << "the record goes as instance data too";
		}
	}
}

TEST(EncoderGraph, VendorRecordFailureEndsTheSequence)
{
	DShowLog log;
	FakeFilter filter;
	filter.hasPropertySet = true;
	// data[0] is the low byte of the record number, so only record 1, the bitrate, is refused.
	filter.onSet = [](const PropertyCall &call) { return call.data[0] == 1 ? E_FAIL : S_OK; };
	EXPECT_FALSE(DShow::SetAverMediaEncoderSettings(&filter, encoder_config(30, 1, 1000, 60, 1280, 720)));
	// Record 0 and the refused record 1 were sent; records 2 to 4 must not follow a failure.
	EXPECT_EQ(2u, filter.sets.size());
	EXPECT_EQ(1, log.count(DShowLogLevel_Warning, L"Failed to set Avermedia encoder bitrate (0x80004005)"));

	FakeFilter without;
	EXPECT_FALSE(DShow::SetAverMediaEncoderSettings(&without, encoder_config(30, 1, 1000, 60, 1280, 720)));
	EXPECT_EQ(1, log.count(DShowLogLevel_Warning, L"Could not get IKsPropertySet for encoder"));
}

TEST(EncoderGraph, NoCardNoGraph)
{
	ComScope com;
	DShowLog log;
	DShow::VideoEncoder encoder;
	EXPECT_TRUE(encoder.Valid());
	unsigned char *planes[8] = {};
	size_t sizes[8] = {};
	DShow::EncoderPacket packet;
	// Starts as true so that the check after Encode proves the failing call wrote false.
	bool received = true;
	EXPECT_FALSE(encoder.Encode(planes, sizes, 0, 333333, packet, received)) << "before any configuration";
	EXPECT_FALSE(received);

	EXPECT_FALSE(encoder.SetConfig(DShow::VideoEncoderConfig()));
	EXPECT_EQ(1, log.count(DShowLogLevel_Warning, L"No video encoder name or path specified"));
	// A name gets past the check that stopped the empty configuration, so this failure comes from
	// a later step and logs a different warning.
	EXPECT_FALSE(encoder.SetConfig(encoder_config(30, 1, 1000, 60, 1280, 720)));
	EXPECT_EQ(1, log.count(DShowLogLevel_Warning, L"Video encoder 'AVerMedia C985 Encoder': "));
	EXPECT_FALSE(encoder.Active());
	DShow::VideoEncoderConfig current;
	EXPECT_FALSE(encoder.GetConfig(current));

	std::vector<DShow::DeviceId> cards;
	DShow::VideoEncoder::EnumEncoders(cards);
	// Depends on the machine: an installed encoder device would make the list non-empty.
	EXPECT_TRUE(cards.empty()) << "no capture card under Wine";
}

} // namespace
