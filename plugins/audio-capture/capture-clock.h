#pragma once
// Time stamps of a capture stream's packets from the endpoint's own record of them: the
// device position of each packet's first frame and the performance-counter time at which
// the endpoint recorded that frame. A packet's arrival says when the capture thread got to
// it; a thread that comes back late drains a burst of packets that all arrive at once,
// while the endpoint's record still tells them apart.

#include <cstdint>

/* ns of `frames` at `rate`, exact for any block length. */
uint64_t FramesToNs(uint64_t frames, uint32_t rate);

/* What GetBuffer said of one packet, and when the capture thread had it. */
struct CapturePacketTimes {
	uint64_t device_position; /* frames since the stream started */
	uint64_t qpc_position;    /* performance counter in 100 ns units; 0 when not given */
	uint32_t frames;
	bool timestamp_error; /* the endpoint flagged its own time as wrong */
	uint64_t arrival_ns;  /* os_gettime_ns() once the packet was in hand */
};

enum class CaptureStampKind {
	Device,       /* the endpoint's time line, confirmed by this packet's own time */
	Extrapolated, /* the endpoint's time line carried on by the device position alone */
	Arrival,      /* the arrival time less the packet's length */
};

/* One stream's time line. The endpoint's times are taken while they are sane: the device
 * position never goes back, the counter time advances, lies neither ahead of the arrival
 * nor further behind it than the endpoint's buffer holds, and keeps pace with the
 * position. Otherwise packets are stamped on arrival. Stamps never go back: each lies at
 * least half its predecessor's length after it. */
class CaptureClock {
public:
	/* A new stream at this rate (0: every packet is stamped on arrival). */
	void Reset(uint32_t sample_rate);
	/* The timestamp in ns of the packet's first frame on the engine's clock. */
	uint64_t Stamp(const CapturePacketTimes &packet, CaptureStampKind *kind = nullptr);
	/* Why this stream's endpoint times were given up for arrival times; null while they
	 * are used, or still may be. */
	const char *Refusal() const { return refusal; }

private:
	uint64_t PlaceOnLine(const CapturePacketTimes &packet, CaptureStampKind *kind);
	void Restart(const char *reason);
	uint64_t ArrivalStamp(const CapturePacketTimes &packet, CaptureStampKind *kind) const;

	uint32_t rate = 0;
	const char *refusal = nullptr;
	bool have_last = false;
	uint64_t next_position = 0;
	bool have_qpc = false;
	uint64_t last_qpc_ns = 0;
	uint64_t last_qpc_position_ns = 0;
	int stuck = 0; /* packets in a row whose time hardly moved */
	uint64_t unanchored_since = 0; /* position from which no time line was held */
	bool ever_anchored = false;

	/* The time line: a frame at position p was recorded at anchor + p's duration. The
	 * anchor is the earliest the counter times put it: an endpoint may note a packet late
	 * (several packets handed on together get the same time), never early. */
	bool anchored = false;
	int64_t anchor_ns = 0;
	uint64_t settle_end = 0; /* position until which the anchor may still drop freely */
	int64_t window_ref_ns = 0;    /* the anchor as the window began: it sinks so far at most */
	uint64_t window_start_ns = 0; /* the position's time as the window began */
	uint64_t window_end = 0;   /* position at which the lowest offset of the window is taken */
	bool window_has = false;
	int64_t window_min_ns = 0;
	bool disagreeing = false;
	uint64_t disagree_since = 0; /* position of the first packet of a run that disagreed */
	int restarts = 0;
	bool have_stamp = false;
	uint64_t next_stamp_floor = 0;
};
