/*
 * Merges the encoded packets of several video and audio tracks into one stream ordered by decoding
 * time. interleaver_push copies packets into a sorted queue and only collects until every present
 * video track and some audio have arrived. Then prune cuts the front, initialize computes an
 * offset per track and rebases the queue, resort orders it again, and the first packet is sent.
 * Later packets are rebased on arrival and leave once ready_count finds that the other streams
 * have passed them. interleaver_reset must run before the first push of a capture.
 */
#include "media/packet-interleaver.h"

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>

namespace {

bool is_video(const struct encoder_packet &p)
{
	return p.type == KIV_ENCODER_VIDEO;
}

// Timestamps must already count in units of 1/timebase_den, as the numerator is not applied: 1024
// at 48000 gives 21333 us. A zero denominator gives 0.
int64_t to_usec(int64_t ts, const struct encoder_packet &p)
{
	return p.timebase_den ? ts * 1000000 / p.timebase_den : 0;
}

bool all_video_received(const struct packet_interleaver *il)
{
	for (size_t i = 0; i < INTERLEAVER_VIDEO_TRACKS; i++) {
		if (il->video_present[i] && !il->received_video[i])
			return false;
	}
	return true;
}

/* P goes before the first Q it precedes: lower dts, or equal dts with video before audio
 * and video tracks in order. */
bool goes_before(const struct encoder_packet &p, const struct encoder_packet &q)
{
	if (p.dts_usec != q.dts_usec)
		return p.dts_usec < q.dts_usec;
	if (is_video(p) && !is_video(q))
		return true;
	// Audio never goes ahead of a packet with the same dts, so audio packets with equal times stay
	// in arrival order.
	return is_video(p) && is_video(q) && p.track_idx <= q.track_idx;
}

void insert_packet(struct packet_interleaver *il, const struct encoder_packet &p)
{
	auto it = il->packets.begin();
	while (it != il->packets.end() && !goes_before(p, *it))
		++it;
	// Copies the struct without taking another reference: the queue now owns the one p held.
	il->packets.insert(it, p);
}

void discard_front(struct packet_interleaver *il, size_t count)
{
	for (size_t i = 0; i < count && i < il->packets.size(); i++) {
		struct encoder_packet &p = il->packets[i];
		// Drops the track's oldest timing record with each discarded video packet, so the records
		// stay in step with the packets still queued.
		if (is_video(p) && p.track_idx < INTERLEAVER_VIDEO_TRACKS && !il->packet_times[p.track_idx].empty())
			il->packet_times[p.track_idx].erase(il->packet_times[p.track_idx].begin());
		kiv_encoder_packet_release(&p);
	}
	il->packets.erase(il->packets.begin(), il->packets.begin() + (ptrdiff_t)std::min(count, il->packets.size()));
}

/* The index of the first packet of that kind and track, or -1. */
long find_first(const struct packet_interleaver *il, bool video, size_t track)
{
	for (size_t i = 0; i < il->packets.size(); i++) {
		const struct encoder_packet &p = il->packets[i];
		if (is_video(p) == video && p.track_idx == track)
			return (long)i;
	}
	return -1;
}

long find_last(const struct packet_interleaver *il, bool video, size_t track)
{
	for (size_t i = il->packets.size(); i > 0; i--) {
		const struct encoder_packet &p = il->packets[i - 1];
		if (is_video(p) == video && p.track_idx == track)
			return (long)(i - 1);
	}
	return -1;
}

long lowest_present(const bool *present, size_t count)
{
	for (size_t i = 0; i < count; i++) {
		if (present[i])
			return (long)i;
	}
	return -1;
}

/* Where the common start lies: the first video packet of track 0 or the audio packet
 * closest to it, whichever comes first; priming audio (pts <= 0) in front is kept. */
size_t start_index(const struct packet_interleaver *il)
{
	// For example, with track 0 video at index 3 (100000 us) and audio at index 1 (70000 us) and 2
	// (95000 us), audio 2 is closest and the start is 2. If the closest audio lies behind the
	// video, the video's index is used.
	const long video = find_first(il, true, 0);
	if (video < 0)
		return 0;
	const int64_t video_dts = il->packets[(size_t)video].dts_usec;
	long closest = -1;
	int64_t closest_diff = LLONG_MAX;
	for (size_t i = 0; i < il->packets.size(); i++) {
		const struct encoder_packet &p = il->packets[i];
		if (is_video(p))
			continue;
		const int64_t diff = llabs(p.dts_usec - video_dts);
		if (diff < closest_diff) {
			closest_diff = diff;
			closest = (long)i;
		}
	}
	size_t start = (size_t)video;
	if (closest >= 0 && (size_t)closest < start)
		start = (size_t)closest;

	// Only the first audio packet from the start onwards is looked at. If it is priming, the start
	// moves back to the earliest queued audio, so the priming run is not cut in two.
	for (size_t i = start; i < il->packets.size(); i++) {
		if (is_video(il->packets[i]))
			continue;
		if (il->packets[i].pts <= 0) {
			for (size_t j = 0; j < start; j++) {
				if (!is_video(il->packets[j])) {
					start = j;
					break;
				}
			}
		}
		break;
	}
	return start;
}

// Makes the first cut. Returns false while a needed stream has nothing queued.
bool prune(struct packet_interleaver *il)
{
	const long video = find_first(il, true, 0);
	if (video < 0)
		return false;
	const struct encoder_packet &first_video = il->packets[(size_t)video];
	// One video frame in microseconds: a timebase of 1/60 gives 16666.
	int64_t duration = (int64_t)first_video.timebase_num * 1000000 / first_video.timebase_den;

	long max_idx = video;
	int64_t diff = 0;
	int64_t max_audio_duration = 0;
	size_t audio_tracks = 0;
	for (size_t j = 0; j < INTERLEAVER_AUDIO_TRACKS; j++) {
		if (!il->audio_present[j])
			continue;
		audio_tracks++;
		const long audio = find_first(il, false, j);
		if (audio < 0) {
			// Clearing the flag puts interleaver_push back to collecting until more audio comes.
			il->received_audio = false;
			return false;
		}
		const struct encoder_packet &a = il->packets[(size_t)audio];
		max_idx = std::max(max_idx, audio);
		diff = a.dts_usec - il->packets[(size_t)video].dts_usec;
		const int64_t audio_duration =
			(int64_t)a.timebase_num * 1000000 / a.timebase_den * (int64_t)il->audio_frame_size[j];
		max_audio_duration = std::max(max_audio_duration, audio_duration);
	}
	// With several audio tracks, the longest audio packet may widen the tolerance. The division
	// comes first, so 1024 frames at 1/48000 count as 20 * 1024 = 20480 us.
	if (audio_tracks > 1 && max_audio_duration > duration)
		duration = max_audio_duration;

	// Audio that starts too long after the video gives no common start here, so everything up to
	// the later of the first packets goes. At 16666 us, a gap of 30000 does this, while 10000 just
	// cuts to start_index.
	if (diff > duration)
		discard_front(il, (size_t)max_idx + 1);
	else
		discard_front(il, start_index(il));
	return true;
}

void raise_highest(struct packet_interleaver *il, const struct encoder_packet &p)
{
	if (is_video(p)) {
		if (p.track_idx < INTERLEAVER_VIDEO_TRACKS && p.dts_usec > il->highest_video_dts[p.track_idx])
			il->highest_video_dts[p.track_idx] = p.dts_usec;
	} else if (p.dts_usec > il->highest_audio_dts) {
		il->highest_audio_dts = p.dts_usec;
	}
}

bool initialize(struct packet_interleaver *il)
{
	// Checked again because prune may have removed a track's only packets. A track whose flag is
	// cleared must begin with a keyframe again.
	for (size_t i = 0; i < INTERLEAVER_VIDEO_TRACKS; i++) {
		if (il->video_present[i] && find_first(il, true, i) < 0) {
			il->received_video[i] = false;
			return false;
		}
	}
	const long lowest_video = lowest_present(il->video_present, INTERLEAVER_VIDEO_TRACKS);
	for (size_t j = 0; j < INTERLEAVER_AUDIO_TRACKS; j++) {
		if (!il->audio_present[j])
			continue;
		const long last = find_last(il, false, j);
		if (last < 0) {
			il->received_audio = false;
			return false;
		}
		// Each audio track must reach at least the first packet of the lowest video track;
		// otherwise its audio is all too old to start with.
		if (lowest_video >= 0) {
			const long first_video = find_first(il, true, (size_t)lowest_video);
			if (il->packets[(size_t)last].dts_usec < il->packets[(size_t)first_video].dts_usec) {
				il->received_audio = false;
				return false;
			}
		}
	}

	discard_front(il, start_index(il));

	// Video is rebased by pts so that its first packet is presented at zero. A first packet with
	// pts 2 and dts 0 becomes pts 0 and dts -2.
	for (size_t i = 0; i < INTERLEAVER_VIDEO_TRACKS; i++) {
		const long first = il->video_present[i] ? find_first(il, true, i) : -1;
		if (first >= 0)
			il->video_offsets[i] = il->packets[(size_t)first].pts;
	}
	for (size_t j = 0; j < INTERLEAVER_AUDIO_TRACKS; j++) {
		const long first = il->audio_present[j] ? find_first(il, false, j) : -1;
		// Audio is rebased by dts, and only when that is positive, so priming audio keeps its
		// negative times.
		if (first >= 0 && il->packets[(size_t)first].dts > 0)
			il->audio_offsets[j] = il->packets[(size_t)first].dts;
	}
	const long lowest_audio = lowest_present(il->audio_present, INTERLEAVER_AUDIO_TRACKS);
	const long first_audio = lowest_audio >= 0 ? find_first(il, false, (size_t)lowest_audio) : -1;
	// Must come before the loop below, which rewrites the dts_usec used here.
	if (first_audio >= 0)
		il->highest_audio_dts -= il->packets[(size_t)first_audio].dts_usec;

	for (struct encoder_packet &p : il->packets) {
		const int64_t offset = is_video(p) ? il->video_offsets[p.track_idx] : il->audio_offsets[p.track_idx];
		p.dts -= offset;
		p.pts -= offset;
		p.dts_usec = to_usec(p.dts, p);
	}
	return true;
}

// Each track was shifted by its own offset, so the old order may no longer hold. Inserting again
// also sets the highest times that ready_count compares with.
void resort(struct packet_interleaver *il)
{
	std::vector<struct encoder_packet> old;
	old.swap(il->packets);
	for (const struct encoder_packet &p : old) {
		insert_packet(il, p);
		raise_highest(il, p);
	}
}

/* How many packets at the front every other stream has passed. */
size_t ready_count(const struct packet_interleaver *il)
{
	// Stops at the first packet that some other stream has not strictly passed, since one with an
	// equal time could still arrive. With audio at 10000, video at 16666 and audio at 20000
	// queued, and those the highest times, the count is 2.
	size_t n = 0;
	for (const struct encoder_packet &p : il->packets) {
		for (size_t k = 0; k < INTERLEAVER_VIDEO_TRACKS; k++) {
			if (!il->video_present[k] || (is_video(p) && p.track_idx == k))
				continue;
			if (p.dts_usec >= il->highest_video_dts[k])
				return n;
		}
		if (is_video(p) && p.dts_usec >= il->highest_audio_dts)
			return n;
		n++;
	}
	return n;
}

void send_one(struct packet_interleaver *il)
{
	struct encoder_packet packet = il->packets.front();
	il->packets.erase(il->packets.begin());

	struct encoder_packet_time time = {};
	bool have_time = false;
	if (is_video(packet) && packet.track_idx < INTERLEAVER_VIDEO_TRACKS) {
		auto &times = il->packet_times[packet.track_idx];
		// Matched by pts, so records must have been shifted by the same offset as their packets.
		for (auto it = times.begin(); it != times.end(); ++it) {
			if (it->pts == packet.pts) {
				time = *it;
				times.erase(it);
				have_time = true;
				break;
			}
		}
	}
	if (il->send)
		il->send(il->send_param, &packet, have_time ? &time : nullptr);
	kiv_encoder_packet_release(&packet);
}

} // namespace

extern "C" {

// Leaves timing records, offsets and flags alone; interleaver_reset clears those.
void interleaver_free(struct packet_interleaver *il)
{
	for (struct encoder_packet &p : il->packets)
		kiv_encoder_packet_release(&p);
	il->packets.clear();
}

void interleaver_reset(struct packet_interleaver *il)
{
	interleaver_free(il);
	il->received_audio = false;
	il->highest_audio_dts = 0;
	for (size_t i = 0; i < INTERLEAVER_VIDEO_TRACKS; i++) {
		il->received_video[i] = false;
		// Rebased video dts can be negative, so the lowest possible value lets the first packet
		// raise it.
		il->highest_video_dts[i] = LLONG_MIN;
		il->video_offsets[i] = 0;
		il->packet_times[i].clear();
	}
	for (size_t j = 0; j < INTERLEAVER_AUDIO_TRACKS; j++)
		il->audio_offsets[j] = 0;
}

size_t interleaver_add_batch_size(struct packet_interleaver *il, const uint64_t *intervals_ns, size_t count)
{
	uint64_t longest = 0;
	for (size_t i = 0; i < count; i++)
		longest = std::max(longest, intervals_ns[i]);
	// Intervals of 16666666 and 21333333 ns add 2 + 2 = 4 to the size. Zero intervals are skipped.
	for (size_t i = 0; i < count; i++) {
		if (intervals_ns[i])
			il->max_batch_size += (size_t)(2 * longest / intervals_ns[i]);
	}
	return il->max_batch_size;
}

void interleaver_push(struct packet_interleaver *il, const struct encoder_packet *incoming,
		      const struct encoder_packet_time *time)
{
	const bool video = is_video(*incoming);
	const size_t track = incoming->track_idx;

	// A track cannot start without a keyframe. Until one comes, its packets are dropped together
	// with everything queued that is older.
	if (video && !il->received_video[track] && !incoming->keyframe) {
		size_t older = 0;
		while (older < il->packets.size() && il->packets[older].dts_usec < incoming->dts_usec)
			older++;
		discard_front(il, older);
		return;
	}

	// Read before the flags change, so the packet that completes the set takes the start-up path
	// below instead of being rebased with offsets not yet computed.
	const bool was_started = il->received_audio && all_video_received(il);

	struct encoder_packet p;
	kiv_encoder_packet_create_instance(&p, incoming);
	if (time && video)
		il->packet_times[track].push_back(*time);

	if (was_started) {
		const int64_t offset = video ? il->video_offsets[track] : il->audio_offsets[track];
		p.dts -= offset;
		p.pts -= offset;
		if (time && video)
			il->packet_times[track].back().pts -= offset;
		p.dts_usec = to_usec(p.dts, p);
	} else if (video) {
		il->received_video[track] = true;
	} else {
		il->received_audio = true;
	}

	insert_packet(il, p);

	if (!(il->received_audio && all_video_received(il)))
		return;

	if (was_started) {
		raise_highest(il, p);
		const size_t n = ready_count(il);
		// Sends at most two packets per push, the second only to work off a backlog: with a batch
		// size of 4, a count of 5 sends one and 6 sends two.
		if (n > 0) {
			send_one(il);
			if (n - 1 > il->max_batch_size)
				send_one(il);
		}
	} else if (prune(il) && initialize(il)) {
		resort(il);
		// The records get the offsets initialize gave their packets, and must have them before
		// send_one looks one up by pts.
		for (size_t i = 0; i < INTERLEAVER_VIDEO_TRACKS; i++) {
			for (struct encoder_packet_time &t : il->packet_times[i])
				t.pts -= il->video_offsets[i];
		}
		send_one(il);
	}
}

} // extern "C"
