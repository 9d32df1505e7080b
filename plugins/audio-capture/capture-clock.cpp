#include "capture-clock.h"

namespace {

/* A first frame is never recorded after it was delivered; the counter's conversion to
 * 100 ns units and the two readings' order leave a little room. */
constexpr uint64_t MAX_EARLY_NS = 2000000;
/* The endpoint holds no packet longer than the 5 s buffer the stream is opened with. */
constexpr uint64_t MAX_AGE_NS = 5000000000ULL;
/* How far a packet's time may lie before the time line as it stood at the window's start,
 * as the line's anchor sinks to an earlier note or follows a device clock running fast;
 * a backlog drained faster than real time (noted late, then less and less so) moves it
 * by up to a quarter of the audio besides. More than that is a counter that does not keep
 * pace with the position (a stale time, say), or a step of it. */
constexpr int64_t DROP_TOLERANCE_NS = 20000000;
/* At a stream's start the first packets may all have been noted late together: the anchor
 * settles on the earliest note of this span whatever its distance. */
constexpr uint64_t SETTLE_NS = 100000000;
/* The anchor rises to the earliest note of each such span, so that it follows a device
 * clock running slow against the counter. */
constexpr uint64_t WINDOW_NS = 1000000000;
/* Packets whose times disagree are placed by their position alone for this long; after it
 * the time line is taken anew from the counter. */
constexpr uint64_t DISAGREE_LIMIT_NS = 500000000;
/* Packets noted together (Wine's PulseAudio driver notes what the server hands it at once,
 * up to 110 ms of packets were seen) share a time; more than this many in a row are a
 * counter that stopped. */
constexpr int MAX_STUCK = 16;
/* A stream's time line is taken anew this often before its times are given up. */
constexpr int MAX_RESTARTS = 3;
/* A stream that gave no usable time in this span has none to give. */
constexpr uint64_t NO_TIMES_LIMIT_NS = 1000000000;

} // namespace

uint64_t FramesToNs(uint64_t frames, uint32_t rate)
{
	return rate ? (uint64_t)((unsigned __int128)frames * 1000000000ULL / rate) : 0;
}

static uint64_t NsToFrames(uint64_t ns, uint32_t rate)
{
	return (uint64_t)((unsigned __int128)ns * rate / 1000000000ULL);
}

void CaptureClock::Reset(uint32_t sample_rate)
{
	*this = CaptureClock();
	rate = sample_rate;
	if (!rate)
		refusal = "the stream has no sample rate";
}

void CaptureClock::Restart(const char *reason)
{
	anchored = false;
	unanchored_since = next_position;
	disagreeing = false;
	if (++restarts > MAX_RESTARTS)
		refusal = reason;
}

uint64_t CaptureClock::ArrivalStamp(const CapturePacketTimes &packet, CaptureStampKind *kind) const
{
	if (kind)
		*kind = CaptureStampKind::Arrival;
	const uint64_t length = FramesToNs(packet.frames, rate);
	return packet.arrival_ns > length ? packet.arrival_ns - length : 0;
}

uint64_t CaptureClock::Stamp(const CapturePacketTimes &packet, CaptureStampKind *kind)
{
	/* The line moves back when an earlier note shows the packets before were noted late
	 * (a backlog drained at a stream's start, say): the stamps close up to it instead of
	 * going back, each at least half its packet after the one before. */
	uint64_t stamp = PlaceOnLine(packet, kind);
	if (have_stamp && stamp < next_stamp_floor)
		stamp = next_stamp_floor;
	have_stamp = true;
	next_stamp_floor = stamp + FramesToNs(packet.frames, rate) / 2;
	return stamp;
}

uint64_t CaptureClock::PlaceOnLine(const CapturePacketTimes &packet, CaptureStampKind *kind)
{
	if (refusal)
		return ArrivalStamp(packet, kind);

	const uint64_t position = packet.device_position;
	if (have_last && position < next_position) {
		Restart("the device position went back");
		unanchored_since = position;
		have_qpc = false;
	}
	if (!have_last)
		unanchored_since = position;
	have_last = true;
	next_position = position + packet.frames;
	if (refusal)
		return ArrivalStamp(packet, kind);

	const uint64_t arrival = packet.arrival_ns;
	const uint64_t qpc_ns = packet.qpc_position * 100;
	const uint64_t position_ns = FramesToNs(position, rate);
	const int64_t offset = (int64_t)(qpc_ns - position_ns);
	const bool plausible = packet.qpc_position && !packet.timestamp_error && qpc_ns <= arrival + MAX_EARLY_NS &&
			       (qpc_ns >= arrival || arrival - qpc_ns <= MAX_AGE_NS);
	bool agrees = plausible;
	if (plausible && have_qpc) {
		/* Packets noted together share a time, but only a few: a time that stays while the
		 * position runs on is stale. */
		if (qpc_ns < last_qpc_ns)
			agrees = false;
		else if ((qpc_ns - last_qpc_ns) * 4 < position_ns - last_qpc_position_ns)
			agrees = ++stuck <= MAX_STUCK;
		else
			stuck = 0;
	}
	if (plausible && (!have_qpc || qpc_ns >= last_qpc_ns)) {
		have_qpc = true;
		last_qpc_ns = qpc_ns;
		last_qpc_position_ns = position_ns;
	}

	if (agrees) {
		if (!anchored) {
			anchored = true;
			ever_anchored = true;
			anchor_ns = offset;
			window_ref_ns = offset;
			window_start_ns = position_ns;
			settle_end = position + NsToFrames(SETTLE_NS, rate);
			window_end = position + NsToFrames(WINDOW_NS, rate);
			window_has = false;
		} else if (position >= settle_end &&
			   offset < window_ref_ns - DROP_TOLERANCE_NS - (int64_t)(position_ns - window_start_ns) / 4) {
			agrees = false;
		} else if (offset < anchor_ns) {
			anchor_ns = offset;
			if (position < settle_end)
				window_ref_ns = offset;
		}
	}

	if (agrees) {
		disagreeing = false;
		window_min_ns = window_has && window_min_ns < offset ? window_min_ns : offset;
		window_has = true;
	} else if (anchored) {
		if (!disagreeing) {
			disagreeing = true;
			disagree_since = position;
		} else if (position - disagree_since >= NsToFrames(DISAGREE_LIMIT_NS, rate)) {
			Restart("the device's times do not keep pace with its position");
		}
	}

	if (anchored && position >= window_end) {
		/* Every packet of the span noted later than the line says: the device clock runs
		 * slow against the counter, or (beyond the tolerance) its times stepped ahead. */
		if (window_has && window_min_ns > anchor_ns) {
			if (window_min_ns - anchor_ns > DROP_TOLERANCE_NS && ++restarts > MAX_RESTARTS)
				refusal = "the device's times step ahead of its position";
			anchor_ns = window_min_ns;
		}
		window_has = false;
		window_ref_ns = anchor_ns;
		window_start_ns = position_ns;
		window_end = position + NsToFrames(WINDOW_NS, rate);
	}

	if (!anchored) {
		if (position >= unanchored_since &&
		    position - unanchored_since >= NsToFrames(NO_TIMES_LIMIT_NS, rate))
			refusal = ever_anchored ? "the device's times stopped keeping pace with its position"
						: "the device gives no usable capture times";
		return ArrivalStamp(packet, kind);
	}
	if (refusal)
		return ArrivalStamp(packet, kind);

	const int64_t stamp = anchor_ns + (int64_t)position_ns;
	if (stamp <= 0 || (uint64_t)stamp > arrival + MAX_EARLY_NS || arrival - (uint64_t)stamp > MAX_AGE_NS) {
		Restart("the device position left the arrival times");
		return ArrivalStamp(packet, kind);
	}
	if (kind)
		*kind = agrees ? CaptureStampKind::Device : CaptureStampKind::Extrapolated;
	return (uint64_t)stamp;
}
