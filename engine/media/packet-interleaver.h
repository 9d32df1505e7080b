#pragma once
// Interleaving an encoded output's packets: held back until every track started, cut to a
// common start, rebased to zero and handed on in decoding-time order, never before every
// other stream caught up. Internal to the core library; the output owns one and serialises
// calls with its interleaving mutex.

#include <vector>

#include "foundation/c-defs.h"
#include "objects/kiv-encoder.h"

#define INTERLEAVER_VIDEO_TRACKS 10
#define INTERLEAVER_AUDIO_TRACKS 6

/* Receives each packet that leaves, with its timing record or NULL; the packet is released
 * after the call. */
typedef void (*interleaver_send_cb)(void *param, struct encoder_packet *packet, struct encoder_packet_time *time);

struct packet_interleaver {
	/* which tracks have an encoder, and the audio encoders' frame sizes */
	bool video_present[INTERLEAVER_VIDEO_TRACKS];
	bool audio_present[INTERLEAVER_AUDIO_TRACKS];
	size_t audio_frame_size[INTERLEAVER_AUDIO_TRACKS];

	bool received_video[INTERLEAVER_VIDEO_TRACKS];
	bool received_audio;
	int64_t video_offsets[INTERLEAVER_VIDEO_TRACKS];
	int64_t audio_offsets[INTERLEAVER_AUDIO_TRACKS];
	int64_t highest_audio_dts;
	int64_t highest_video_dts[INTERLEAVER_VIDEO_TRACKS];

	std::vector<struct encoder_packet> packets;
	std::vector<struct encoder_packet_time> packet_times[INTERLEAVER_VIDEO_TRACKS];
	/* not reset between captures: every capture adds its own computation */
	size_t max_batch_size;

	interleaver_send_cb send;
	void *send_param;
};

KIV_C_BEGIN

/* The start of a capture: nothing received, every queued packet released. */
extern void interleaver_reset(struct packet_interleaver *il);
/* Releases every queued packet. */
extern void interleaver_free(struct packet_interleaver *il);
/* Adds (2 x the longest interval) / interval for each packet interval (ns) to the batch size;
 * returns the new size. */
extern size_t interleaver_add_batch_size(struct packet_interleaver *il, const uint64_t *intervals_ns,
					     size_t count);
/* One packet (its track_idx set) with its timing record or NULL; the interleaver keeps its
 * own copy and sends whatever is ready. */
extern void interleaver_push(struct packet_interleaver *il, const struct encoder_packet *packet,
				 const struct encoder_packet_time *time);

KIV_C_END
