#pragma once
// Closed captions carried inside encoded video: per video track, a queue of caption texts and
// of raw CEA-608 byte pairs, turned into CEA-708 cc_data in an SEI message (H.264, HEVC) or
// an AV1 metadata OBU appended to the access unit. Internal to the core library.

#include <pthread.h>

#include <array>
#include <deque>
#include <string>

#include "foundation/c-defs.h"
#include "objects/kiv-encoder.h"

/* The longest caption text kept; longer texts are cut. */
#define CAPTION_TEXT_MAX 128
/* cc_data triplets one access unit carries (the container's 5-bit count). */
#define CAPTION_TRIPLETS_PER_FRAME 31

struct caption_text {
	std::string text;
	double display_duration; /* s */
};

struct caption_track {
	pthread_mutex_t mutex;
	std::deque<caption_text> texts;
	double caption_timestamp;      /* s: the current text shows until then */
	double last_caption_timestamp; /* s: frame time of the last packet with raw caption data */
	std::deque<std::array<uint8_t, 3>> caption_data; /* raw packets handed over */
	/* built cc_data triplets still to send: what did not fit into earlier access units */
	std::deque<std::array<uint8_t, 3>> pending;
};

KIV_C_BEGIN

/* CEA-608 byte with odd parity in bit 7. */
extern uint8_t cea608_parity(uint8_t byte);
/* Whether a byte has odd parity. */
extern bool cea608_parity_ok(uint8_t byte);

KIV_C_END

/* The engine's tests drive tracks without an output. */
KIV_C_BEGIN
extern struct caption_track *caption_track_create(void);
extern void caption_track_destroy(struct caption_track *track);
/* Appends 3-byte caption packets (bits 0-1 of the first byte: the caption type). */
extern void caption_track_add_data(struct caption_track *track, const uint8_t *packets, size_t count);
/* Queues a text (cut to CAPTION_TEXT_MAX bytes) shown for duration seconds. */
extern void caption_track_add_text(struct caption_track *track, const char *text, double duration);
/* The start of capture: no text shown, no raw data queued. */
extern void caption_track_reset(struct caption_track *track);
/* Drops the queued texts (an output's immediate stop: a restart must not show them). */
extern void caption_track_clear_texts(struct caption_track *track);

/* The caption step for one video packet of the track's stream: frame time = pts / timebase
 * denominator; queued texts and raw data go into the packet when their time has come.
 * codec is the encoder's ("h264", "hevc", "av1"; others consume but are left unchanged). */
extern void caption_track_process_packet(struct caption_track *track, struct encoder_packet *packet,
					     const char *codec);
KIV_C_END

/* Builds an H.264 SEI NAL unit (header byte included, emulation prevention applied) holding
 * one registered ITU-T T.35 message with these cc_data triplets; returns its bytes. Exposed
 * for the tests. */
KIV_C_BEGIN
extern size_t caption_build_sei(const uint8_t *triplets, size_t count, uint8_t **out);
/* The T.35 payload alone (country code to marker), as AV1 metadata carries it. */
extern size_t caption_build_t35(const uint8_t *triplets, size_t count, uint8_t **out);
/* The pop-on caption of text as field-1 cc_data triplets; returns their count. */
extern size_t caption_build_pop_on(const char *text, uint8_t **triplets);
KIV_C_END
