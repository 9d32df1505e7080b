// The capture stream's time line on synthetic endpoints: what GetBuffer would report of each
// packet (device position, counter time) and when a capture thread would have had it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "capture-clock.h"

namespace {

constexpr uint32_t RATE = 48000;
constexpr uint32_t PACKET = 480;
constexpr uint64_t PACKET_NS = 10000000;
constexpr uint64_t START_NS = 3600000000000ULL; /* an hour after boot */
/* The engine's smoothing keeps a source's time line while its stamps stay this close. */
constexpr uint64_t SMOOTHING_NS = 70000000;

struct Endpoint {
	/* The device clock against the counter, in parts per million. */
	double device_ppm = 0;
	/* Packets noted together, at the end of the last one (as Wine's PulseAudio driver
	 * does); 0: each noted at its first frame, as the design of the call says. */
	int noted_together = 0;
	/* The capture thread comes back this late once a second. */
	uint64_t thread_late_ns = 0;
	/* Changes a packet's report (index, report). */
	std::function<void(size_t, CapturePacketTimes &)> spoil;
};

struct Packet {
	CapturePacketTimes times;
	uint64_t captured_ns; /* when its first frame really was captured */
};

std::vector<Packet> Simulate(const Endpoint &e, size_t count)
{
	std::vector<Packet> packets;
	const long double ns_per_frame = 1e9L / RATE * (1.0L + e.device_ppm * 1e-6L);
	auto captured = [&](uint64_t position) { return START_NS + (uint64_t)llroundl(position * ns_per_frame); };
	for (size_t i = 0; i < count; i++) {
		Packet p = {};
		const uint64_t position = (uint64_t)i * PACKET;
		p.captured_ns = captured(position);
		const uint64_t complete = captured(position + PACKET);
		uint64_t noted = p.captured_ns;
		if (e.noted_together) {
			const uint64_t chunk_end = (i / e.noted_together + 1) * e.noted_together;
			noted = captured(chunk_end * PACKET) + 300000;
		}
		uint64_t arrival = complete + 1000000;
		if (e.thread_late_ns) {
			const uint64_t second = (complete - START_NS) / 1000000000ULL * 1000000000ULL + START_NS;
			if (complete - second < e.thread_late_ns)
				arrival = second + e.thread_late_ns + (complete - second) / 100;
		}
		/* No packet is handed on before it was noted. */
		if (noted + 50000 > arrival)
			arrival = noted + 50000;
		p.times = {position, noted / 100, PACKET, false, arrival};
		if (e.spoil)
			e.spoil(i, p.times);
		packets.push_back(p);
	}
	return packets;
}

struct Result {
	std::vector<uint64_t> stamps;
	std::vector<CaptureStampKind> kinds;
	int threshold_lines = 0;     /* the engine's smoothing passed */
	uint64_t worst_error_ns = 0; /* a stamp's distance from the real capture, from error_from on */
	std::string refusal;
};

/* Stamps the packets and feeds the stamps to the engine's smoothing as it works. */
Result StampAll(const std::vector<Packet> &packets, size_t error_from = 0, uint32_t rate = RATE)
{
	CaptureClock clock;
	clock.Reset(rate);
	Result r;
	uint64_t expected = 0;
	for (size_t i = 0; i < packets.size(); i++) {
		const Packet &p = packets[i];
		CaptureStampKind kind;
		const uint64_t stamp = clock.Stamp(p.times, &kind);
		r.stamps.push_back(stamp);
		r.kinds.push_back(kind);
		const uint64_t error = stamp > p.captured_ns ? stamp - p.captured_ns : p.captured_ns - stamp;
		if (i >= error_from && error > r.worst_error_ns)
			r.worst_error_ns = error;
		uint64_t smoothed = stamp;
		if (expected) {
			const uint64_t diff = expected > stamp ? expected - stamp : stamp - expected;
			if (diff < SMOOTHING_NS)
				smoothed = expected;
			else
				r.threshold_lines++;
		}
		expected = smoothed + PACKET_NS;
	}
	r.refusal = clock.Refusal() ? clock.Refusal() : "";
	return r;
}

int CountKind(const Result &r, CaptureStampKind kind)
{
	int n = 0;
	for (CaptureStampKind k : r.kinds)
		n += k == kind;
	return n;
}

} // namespace

// Sane endpoints: each packet lands where it was captured, however late the capture thread
// drains them, and the engine's smoothing is never passed.
TEST(CaptureClock, SaneEndpointTimesHoldThroughALateCaptureThread)
{
	struct Case {
		const char *name;
		Endpoint endpoint;
		uint64_t max_error_ns; /* against the real capture */
	} cases[] = {
		{"noted at the first frame, punctual thread", {}, 1000},
		{"noted at the first frame, thread 150 ms late each second", {0, 0, 150000000}, 1000},
		{"thread 400 ms late each second", {0, 0, 400000000}, 1000},
		/* Wine's PulseAudio driver notes up to five packets together when they come. */
		{"noted five together, thread 150 ms late", {0, 5, 150000000}, 10400000},
		{"noted three together", {0, 3, 0}, 10400000},
		/* Device clocks run off the counter by a few hundred ppm; the line follows. */
		{"device clock 300 ppm slow, noted together", {300, 5, 150000000}, 12000000},
		{"device clock 300 ppm fast, noted together", {-300, 5, 150000000}, 12000000},
		{"device clock 300 ppm fast", {-300, 0, 150000000}, 1500000},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		/* The packets noted together at the stream's start have no earlier note to be
		 * placed by: their stamps close up to the line the later notes show, half a
		 * packet at a time. */
		const Result r = StampAll(Simulate(c.endpoint, 6000), 2 * c.endpoint.noted_together);
		EXPECT_EQ(r.threshold_lines, 0);
		EXPECT_EQ(CountKind(r, CaptureStampKind::Device), 6000);
		EXPECT_LE(r.worst_error_ns, c.max_error_ns);
		EXPECT_EQ(r.refusal, "");
		for (size_t i = 1; i < r.stamps.size(); i++)
			ASSERT_GE(r.stamps[i], r.stamps[i - 1] + PACKET_NS / 2) << "packet " << i;
	}
}

// The fault the endpoint's times mend: stamped on arrival, a capture thread 150 ms late
// passes the engine's smoothing every time it comes back. Arrival stamps stay the fallback
// of an endpoint that gives no times.
TEST(CaptureClock, WithoutEndpointTimesPacketsAreStampedOnArrival)
{
	Endpoint late{0, 0, 150000000, [](size_t, CapturePacketTimes &t) { t.qpc_position = 0; }};
	Result r = StampAll(Simulate(late, 1000));
	EXPECT_EQ(CountKind(r, CaptureStampKind::Arrival), 1000);
	EXPECT_GE(r.threshold_lines, 9);
	EXPECT_EQ(r.refusal, "the device gives no usable capture times");

	Endpoint punctual{0, 0, 0, [](size_t, CapturePacketTimes &t) { t.qpc_position = 0; }};
	r = StampAll(Simulate(punctual, 300));
	EXPECT_EQ(r.threshold_lines, 0);
	EXPECT_LE(r.worst_error_ns, 1000000u); /* the thread's millisecond */
	EXPECT_EQ(r.stamps[0], r.stamps[1] - PACKET_NS);

	/* No rate: nothing to measure a position by. */
	r = StampAll(Simulate(punctual, 10), 0, 0);
	EXPECT_EQ(CountKind(r, CaptureStampKind::Arrival), 10);
	EXPECT_EQ(r.refusal, "the stream has no sample rate");
}

// Times that are not sane are not taken: the device position carries the line over a few
// bad ones, and arrival stamps take over from an endpoint whose times stay bad.
TEST(CaptureClock, InsaneEndpointTimesAreNotTaken)
{
	struct Case {
		const char *name;
		std::function<void(size_t, CapturePacketTimes &)> spoil;
		int device, extrapolated, arrival; /* packets of each kind; -1: any */
		bool threshold_passed;
		const char *refusal;
	} cases[] = {
		{"one counter time 300 ms early",
		 [](size_t i, CapturePacketTimes &t) {
			 if (i == 400)
				 t.qpc_position -= 3000000;
		 },
		 999, 1, 0, false, ""},
		{"one counter time ahead of the arrival",
		 [](size_t i, CapturePacketTimes &t) {
			 if (i == 400)
				 t.qpc_position = t.arrival_ns / 100 + 200000;
		 },
		 999, 1, 0, false, ""},
		{"one packet with the timestamp error flag",
		 [](size_t i, CapturePacketTimes &t) { t.timestamp_error = i == 400; }, 999, 1, 0, false, ""},
		{"one zero counter time", [](size_t i, CapturePacketTimes &t) { t.qpc_position *= i != 400; }, 999,
		 1, 0, false, ""},
		/* A counter that stops advancing: the position carries on, then arrival. */
		{"counter time stale from packet 300",
		 [](size_t i, CapturePacketTimes &t) {
			 static uint64_t stale;
			 if (i == 300)
				 stale = t.qpc_position;
			 if (i >= 300)
				 t.qpc_position = stale;
		 },
		 303, -1, -1, false, "the device's times stopped keeping pace with its position"},
		/* Counter times from the start of the stream, never from the present. */
		{"counter times of the wrong clock",
		 [](size_t, CapturePacketTimes &t) { t.qpc_position -= START_NS / 100 - 1000; }, 0, 0, 1000, false,
		 "the device gives no usable capture times"},
		/* Frames lost: the position jumps as the counter does, and the stamps keep the gap. */
		{"position and counter jump 200 ms together",
		 [](size_t i, CapturePacketTimes &t) {
			 if (i >= 500) {
				 t.device_position += 9600;
				 t.qpc_position += 2000000;
				 t.arrival_ns += 200000000;
			 }
		 },
		 1000, 0, 0, true, ""},
		/* A position that jumps alone would put the packets in the future. */
		{"position jumps 2 s alone",
		 [](size_t i, CapturePacketTimes &t) {
			 if (i >= 500)
				 t.device_position += 96000;
		 },
		 999, 0, 1, false, ""},
		{"position goes back",
		 [](size_t i, CapturePacketTimes &t) {
			 if (i >= 500)
				 t.device_position -= 48000;
		 },
		 1000, 0, 0, false, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const std::vector<Packet> packets = Simulate({0, 0, 0, c.spoil}, 1000);
		const Result r = StampAll(packets);
		const int counts[] = {CountKind(r, CaptureStampKind::Device), CountKind(r, CaptureStampKind::Extrapolated),
				      CountKind(r, CaptureStampKind::Arrival)};
		const int expected[] = {c.device, c.extrapolated, c.arrival};
		for (int k = 0; k < 3; k++) {
			if (expected[k] >= 0) {
				EXPECT_EQ(counts[k], expected[k]) << "packets stamped by kind " << k;
			}
		}
		EXPECT_EQ(r.threshold_lines > 0, c.threshold_passed) << r.threshold_lines;
		EXPECT_EQ(r.refusal, c.refusal);
		/* Whatever the endpoint says, no stamp lies after its packet arrived. */
		for (size_t i = 0; i < packets.size(); i++)
			ASSERT_LE(r.stamps[i], packets[i].times.arrival_ns + 2000000) << "packet " << i;
	}
}

// An endpoint whose times keep disagreeing is taken anew a few times, then given up on for
// the rest of its stream; a new stream tries its times again.
TEST(CaptureClock, AnEndpointThatKeepsStumblingIsGivenUp)
{
	auto stepping = [](size_t i, CapturePacketTimes &t) {
		/* Every second the counter steps 200 ms ahead of the position for good. */
		t.qpc_position += (i / 100) * 2000000;
		t.arrival_ns += (i / 100) * 200000000;
	};
	const std::vector<Packet> packets = Simulate({0, 0, 0, stepping}, 1000);
	CaptureClock clock;
	clock.Reset(RATE);
	CaptureStampKind kind = CaptureStampKind::Device;
	for (const Packet &p : packets)
		clock.Stamp(p.times, &kind);
	EXPECT_EQ(kind, CaptureStampKind::Arrival);
	EXPECT_STREQ(clock.Refusal(), "the device's times step ahead of its position");

	clock.Reset(RATE);
	EXPECT_EQ(clock.Refusal(), nullptr);
	clock.Stamp(packets[0].times, &kind);
	EXPECT_EQ(kind, CaptureStampKind::Device);
}

// A stream that starts with a backlog: its first packets were noted up to 200 ms late and
// handed on faster than real time until the endpoint caught up. The stamps close up to the
// line the later notes show without ever going back, and then keep to it.
TEST(CaptureClock, ABacklogAtTheStartClosesUpWithoutGoingBack)
{
	auto backlog = [](size_t i, CapturePacketTimes &t) {
		if (i < 100) {
			const uint64_t late_ns = 200000000 - i * 2000000;
			t.qpc_position += late_ns / 100;
			t.arrival_ns += late_ns;
		}
	};
	const std::vector<Packet> packets = Simulate({0, 0, 0, backlog}, 1000);
	const Result r = StampAll(packets, 300);
	for (size_t i = 1; i < r.stamps.size(); i++)
		ASSERT_GE(r.stamps[i], r.stamps[i - 1] + PACKET_NS / 2) << "packet " << i;
	EXPECT_LE(r.worst_error_ns, 1000u);
	EXPECT_EQ(CountKind(r, CaptureStampKind::Arrival), 0);
	EXPECT_EQ(r.refusal, "");
	/* The engine takes up the 200 ms the first stamps were late as two steps of its
	 * smoothing's 70 ms reach. */
	EXPECT_LE(r.threshold_lines, 2);
}
