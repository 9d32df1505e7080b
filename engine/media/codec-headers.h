#pragma once
// Stateless bitstream helpers for H.264, HEVC and AV1 packets: start codes, keyframe tests,
// drop priorities, length-prefixed packets, header splits, the avcC record and AV1 metadata
// OBUs. Every buffer handed back is allocated with bmalloc; the caller frees it with bfree.

#include "foundation/c-defs.h"
#include "objects/kiv-encoder.h"

KIV_C_BEGIN

enum kiv_nal_priority {
	KIV_NAL_PRIORITY_DISPOSABLE = 0,
	KIV_NAL_PRIORITY_LOW = 1,
	KIV_NAL_PRIORITY_HIGH = 2,
	KIV_NAL_PRIORITY_HIGHEST = 3,
};

/* The next Annex-B start code in [p, end) (one byte earlier for a four-byte code), or end. */
KIV_EXPORT const uint8_t *kiv_nal_find_startcode(const uint8_t *p, const uint8_t *end);
/* The same search, under its H.264 name. */
KIV_EXPORT const uint8_t *kiv_avc_find_startcode(const uint8_t *p, const uint8_t *end);

/* Whether the packet's first picture is a keyframe (IDR, IRAP, AV1 key frame). */
KIV_EXPORT bool kiv_avc_keyframe(const uint8_t *data, size_t size);
KIV_EXPORT bool kiv_hevc_keyframe(const uint8_t *data, size_t size);
KIV_EXPORT bool kiv_av1_keyframe(const uint8_t *data, size_t size);

/* Fills dst with src's fields and a new shared buffer of 4-byte length-prefixed units, raising
 * keyframe and priority from the units met; drop priority = priority. Release dst with
 * kiv_encoder_packet_release. */
KIV_EXPORT void kiv_parse_avc_packet(struct encoder_packet *dst, const struct encoder_packet *src);
KIV_EXPORT void kiv_parse_hevc_packet(struct encoder_packet *dst, const struct encoder_packet *src);
/* The priority the parse above would give, without building anything. */
KIV_EXPORT int kiv_parse_avc_packet_priority(const struct encoder_packet *packet);
KIV_EXPORT int kiv_parse_hevc_packet_priority(const struct encoder_packet *packet);

/* Splits an Annex-B buffer into picture units, parameter sets and SEI (each with its start
 * code). Empty parts come back as NULL with size 0. */
KIV_EXPORT void kiv_extract_avc_headers(const uint8_t *data, size_t size, uint8_t **packet_data, size_t *packet_size,
					uint8_t **header_data, size_t *header_size, uint8_t **sei_data, size_t *sei_size);
KIV_EXPORT void kiv_extract_hevc_headers(const uint8_t *data, size_t size, uint8_t **packet_data, size_t *packet_size,
					 uint8_t **header_data, size_t *header_size, uint8_t **sei_data, size_t *sei_size);
/* Every OBU goes to the packet; sequence headers and metadata also to the header. */
KIV_EXPORT void kiv_extract_av1_headers(const uint8_t *data, size_t size, uint8_t **packet_data, size_t *packet_size,
					uint8_t **header_data, size_t *header_size);

/* Writes an avcC record built from the last SPS and PPS of data (or a copy of data when it
 * already is one) into *header; returns its size, 0 (nothing written) when none can be made. */
KIV_EXPORT size_t kiv_parse_avc_header(uint8_t **header, const uint8_t *data, size_t size);

/* An AV1 metadata OBU of metadata_type carrying payload. */
KIV_EXPORT void metadata_obu(const uint8_t *payload, size_t size, uint8_t **out, size_t *out_size,
			     uint8_t metadata_type);
/* The same with metadata type 4 (registered ITU-T T.35 data). */
KIV_EXPORT void metadata_obu_itu_t35(const uint8_t *payload, size_t size, uint8_t **out, size_t *out_size);

KIV_C_END
