/*
 * Takes encoded H.264, HEVC and AV1 buffers apart unit by unit to find keyframes and priorities,
 * split off headers and rebuild the data in other layouts. For the two NAL codecs one walker finds
 * the start codes, and small per-codec functions passed as pointers interpret a unit's header
 * byte, so the loops are shared. AV1 data has no start codes, so its path steps from OBU to OBU by
 * the sizes they state. Output is gathered in a growable buffer whose memory passes to the caller.
 */
#include "media/codec-headers.h"

#include <string.h>

#include <algorithm>

#include "foundation/bitstream.h"
#include "foundation/bmem.h"

namespace {

enum {
	AVC_NAL_SLICE = 1,
	AVC_NAL_SLICE_IDR = 5,
	AVC_NAL_SEI = 6,
	AVC_NAL_SPS = 7,
	AVC_NAL_PPS = 8,

	HEVC_NAL_IRAP_FIRST = 16,
	HEVC_NAL_IRAP_LAST = 23,
	// First type past the IRAP range; kiv_hevc_keyframe skips units from here up.
	HEVC_NAL_RESERVED_FIRST = 24,
	HEVC_NAL_VPS = 32,
	HEVC_NAL_SPS = 33,
	HEVC_NAL_PPS = 34,
	HEVC_NAL_SEI_PREFIX = 39,
	HEVC_NAL_SEI_SUFFIX = 40,

	AV1_OBU_SEQUENCE_HEADER = 1,
	AV1_OBU_FRAME_HEADER = 3,
	AV1_OBU_METADATA = 5,
	AV1_OBU_FRAME = 6,
};

/* A byte buffer grown with brealloc; its data is handed to the caller as is. */
struct byte_buf {
	uint8_t *data = nullptr;
	size_t size = 0;
	size_t capacity = 0;

	// The bytes must not lie inside this buffer, since brealloc may move it before the copy. A
	// count of 0 returns early, so a buffer that never received a byte keeps a null data pointer.
	void append(const void *bytes, size_t count)
	{
		if (!count)
			return;
		if (size + count > capacity) {
			// Doubling keeps reallocations rare, and the max covers an append larger than that: at
			// size 4 and capacity 4, one more byte gives capacity 8, while 20 more give 24.
			capacity = std::max(size + count, capacity * 2);
			data = (uint8_t *)brealloc(data, capacity);
		}
		memcpy(data + size, bytes, count);
		size += count;
	}
	void append_be32(uint32_t v)
	{
		const uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
		append(b, 4);
	}
	void append_byte(uint8_t v) { append(&v, 1); }

	/* Hands the bytes out (NULL and 0 when empty) and forgets them. */
	void release_to(uint8_t **out, size_t *out_size)
	{
		if (!size) {
			bfree(data);
			data = nullptr;
		}
		*out = data;
		*out_size = size;
		data = nullptr;
		size = capacity = 0;
	}
};

inline bool is_startcode(const uint8_t *p) { return p[0] == 0 && p[1] == 0 && p[2] == 1; }

// Returns the first 00 00 01 in [p, end), or end when there is none. A fourth, leading zero is
// left to kiv_nal_find_startcode.
const uint8_t *find_startcode_internal(const uint8_t *p, const uint8_t *end)
{
	/* byte by byte up to a 4-byte boundary */
	const uint8_t *aligned = p + ((4 - ((uintptr_t)p & 3)) & 3);
	for (; p < aligned && end - p >= 3; p++) {
		if (is_startcode(p))
			return p;
	}

	/* a word at a time: a start code at any of the word's four positions begins with a zero
	 * byte inside the word, so words without one are skipped whole */
	while (end - p >= 6) {
		// The check at p + 3 reads up to p[5], which is why the loop needs 6 bytes left.
		uint32_t x;
		memcpy(&x, p, 4);
		// Nonzero exactly when the word holds a zero byte: 00 minus 1 borrows to FF, which sets
		// bit 7 while bit 7 of ~x is set too. Byte order doesn't matter, as the four positions are
		// then tested one by one.
		if ((x - 0x01010101u) & ~x & 0x80808080u) {
			for (int i = 0; i < 4; i++) {
				if (is_startcode(p + i))
					return p + i;
			}
		}
		p += 4;
	}

	// Fewer than 6 bytes are left, too few for a word step, so the tail is checked bytewise.
	for (; end - p >= 3; p++) {
		if (is_startcode(p))
			return p;
	}
	return end;
}

/* Walks the NAL units of an Annex-B buffer. */
struct nal_walker {
	const uint8_t *next;
	const uint8_t *end;

	// Bytes before the first start code belong to no unit and are skipped here.
	nal_walker(const uint8_t *data, size_t size) : next(kiv_nal_find_startcode(data, data + size)), end(data + size)
	{
	}

	/* The next unit [*unit, *unit_end) and where its start code began; false at the end. */
	bool step(const uint8_t **startcode, const uint8_t **unit, const uint8_t **unit_end)
	{
		const uint8_t *p = next;
		*startcode = p;
		// Steps over the start code's zeros and its 01, whether it is 3 or 4 bytes long: for 00 00
		// 00 01 67, p ends on 67, the unit's header byte.
		while (p < end && !*(p++))
			;
		if (p >= end)
			return false;
		*unit = p;
		*unit_end = next = kiv_nal_find_startcode(p, end);
		return true;
	}
};

/* One AV1 OBU: its header byte, where its payload starts and its payload size. */
struct av1_obu {
	const uint8_t *start;
	size_t header_size;
	size_t payload_size;
	int type() const { return (start[0] >> 3) & 0xF; }
	const uint8_t *payload() const { return start + header_size; }
	size_t total() const { return header_size + payload_size; }
};

/* Reads the OBU at p; false when its header or stated size runs past end. */
bool read_obu(const uint8_t *p, const uint8_t *end, av1_obu *obu)
{
	if (p >= end)
		return false;
	const size_t remaining = (size_t)(end - p);
	// Bit 2 of the header byte announces an extension byte, bit 1 a size field.
	size_t header_size = (p[0] & 0x4) ? 2 : 1;
	if (header_size > remaining)
		return false;

	size_t payload_size;
	if (p[0] & 0x2) {
		uint64_t value = 0;
		size_t i = 0;
		for (;; i++) {
			// The size is LEB128, seven bits a byte with the lowest first, and at most 8 bytes
			// long. 80 01 gives 0 + (1 << 7) = 128.
			if (i == 8 || header_size + i >= remaining)
				return false;
			const uint8_t b = p[header_size + i];
			value |= (uint64_t)(b & 0x7F) << (7 * i);
			if (!(b & 0x80))
				break;
		}
		header_size += i + 1;
		// The loop has proved that the size field lies inside the buffer, so this subtraction
		// can't wrap.
		if (value > remaining - header_size)
			return false;
		payload_size = (size_t)value;
	} else {
		payload_size = remaining - header_size;
	}

	obu->start = p;
	obu->header_size = header_size;
	obu->payload_size = payload_size;
	return true;
}

// The low five bits are the unit type, the top bits its reference importance: 0x65 is type 5, an
// IDR slice, with priority 3. Values are only ever raised, so the packet ends with its highest.
void avc_unit_priority(uint8_t header, bool *keyframe, int *priority)
{
	if ((header & 0x1F) == AVC_NAL_SLICE_IDR)
		*keyframe = true;
	*priority = std::max(*priority, (int)(header >> 5));
}

void hevc_unit_priority(uint8_t header, bool *keyframe, int *priority)
{
	const int type = (header >> 1) & 0x3F;
	switch (type) {
	// Odd types below 10 are pictures that others of the same temporal sub-layer may reference;
	// the even ones leave the priority as it was.
	case 1:
	case 3:
	case 5:
	case 7:
	case 9:
		*priority = std::max(*priority, (int)KIV_NAL_PRIORITY_HIGH);
		break;
	default:
		if (type >= HEVC_NAL_IRAP_FIRST && type <= HEVC_NAL_IRAP_LAST) {
			*keyframe = true;
			*priority = std::max(*priority, (int)KIV_NAL_PRIORITY_HIGHEST);
		}
		break;
	}
}

typedef void (*unit_priority_fn)(uint8_t header, bool *keyframe, int *priority);

// Replaces start codes with 4-byte big-endian lengths, so a 5-byte unit becomes 00 00 00 05 and
// its bytes. The source's data is only read, and dst gets a buffer of its own.
void parse_packet(struct encoder_packet *dst, const struct encoder_packet *src, unit_priority_fn unit_priority)
{
	*dst = *src;

	byte_buf out;
	// The reference count sits in front of the payload in the same allocation. dst->data points 4
	// bytes past the start, so it must not be passed to bfree directly.
	const int32_t one_reference = 1;
	out.append(&one_reference, sizeof(one_reference));

	nal_walker walk(src->data, src->size);
	const uint8_t *sc, *unit, *unit_end;
	while (walk.step(&sc, &unit, &unit_end)) {
		unit_priority(unit[0], &dst->keyframe, &dst->priority);
		out.append_be32((uint32_t)(unit_end - unit));
		out.append(unit, (size_t)(unit_end - unit));
	}

	dst->data = out.data + sizeof(one_reference);
	dst->size = out.size - sizeof(one_reference);
	dst->drop_priority = dst->priority;
}

// Finds the priority parse_packet would store, without building a new buffer. It starts from the
// packet's own priority, so the result is never lower.
int packet_priority(const struct encoder_packet *packet, unit_priority_fn unit_priority)
{
	bool keyframe = packet->keyframe;
	int priority = packet->priority;
	nal_walker walk(packet->data, packet->size);
	const uint8_t *sc, *unit, *unit_end;
	while (walk.step(&sc, &unit, &unit_end))
		unit_priority(unit[0], &keyframe, &priority);
	return priority;
}

enum class unit_part { packet, header, sei };

void extract_headers(const uint8_t *data, size_t size, unit_part (*classify)(uint8_t header), uint8_t **packet_data,
		     size_t *packet_size, uint8_t **header_data, size_t *header_size, uint8_t **sei_data,
		     size_t *sei_size)
{
	byte_buf packet, header, sei;
	nal_walker walk(data, size);
	const uint8_t *sc, *unit, *unit_end;
	while (walk.step(&sc, &unit, &unit_end)) {
		byte_buf *to = &packet;
		switch (classify(unit[0])) {
		case unit_part::header:
			to = &header;
			break;
		case unit_part::sei:
			to = &sei;
			break;
		case unit_part::packet:
			break;
		}
		// Copying from sc keeps the start code, so all three outputs remain Annex-B data with
		// their units in the original order.
		to->append(sc, (size_t)(unit_end - sc));
	}
	packet.release_to(packet_data, packet_size);
	header.release_to(header_data, header_size);
	sei.release_to(sei_data, sei_size);
}

unit_part classify_avc(uint8_t header)
{
	switch (header & 0x1F) {
	case AVC_NAL_SPS:
	case AVC_NAL_PPS:
		return unit_part::header;
	case AVC_NAL_SEI:
		return unit_part::sei;
	default:
		return unit_part::packet;
	}
}

unit_part classify_hevc(uint8_t header)
{
	switch ((header >> 1) & 0x3F) {
	case HEVC_NAL_VPS:
	case HEVC_NAL_SPS:
	case HEVC_NAL_PPS:
		return unit_part::header;
	case HEVC_NAL_SEI_PREFIX:
	case HEVC_NAL_SEI_SUFFIX:
		return unit_part::sei;
	default:
		return unit_part::packet;
	}
}

/* Exp-Golomb ue(v), reading at most 32 leading zeros; bits past the end read as 0. */
uint32_t read_ue(struct bitstream_reader *bits)
{
	int zeros = 0;
	while (zeros < 32 && !bitstream_reader_read_bits(bits, 1))
		zeros++;
	uint64_t value = 0;
	for (int i = 0; i < zeros; i++)
		value = (value << 1) | bitstream_reader_read_bits(bits, 1);
	return (uint32_t)(value + ((uint64_t)1 << zeros) - 1);
}

/* The SPS fields of the avcC extension for High profiles: chroma format and bit depths. */
void read_sps_chroma(const uint8_t *sps, size_t size, uint8_t *chroma_format, uint8_t *luma_minus8,
		     uint8_t *chroma_minus8)
{
	/* emulation prevention removed: every 00 00 03 becomes 00 00 */
	byte_buf rbsp;
	size_t i = 0;
	while (i + 2 < size) {
		if (sps[i] == 0 && sps[i + 1] == 0 && sps[i + 2] == 3) {
			const uint8_t zeros[2] = {0, 0};
			rbsp.append(zeros, 2);
			i += 3;
		} else {
			rbsp.append_byte(sps[i++]);
		}
	}
	// The last bytes are too few to hold a 00 00 03 and are copied as they are.
	rbsp.append(sps + i, size - i);

	struct bitstream_reader bits;
	bitstream_reader_init(&bits, rbsp.data, rbsp.size);
	bitstream_reader_read_bits(&bits, 8); /* profile_idc */
	bitstream_reader_read_bits(&bits, 8); /* constraint flags */
	bitstream_reader_read_bits(&bits, 8); /* level_idc */
	read_ue(&bits);                       /* seq_parameter_set_id */
	*chroma_format = (uint8_t)read_ue(&bits);
	// This flag exists only for 4:4:4; reading it otherwise would shift both bit depths by one
	// bit.
	if (*chroma_format == 3)
		bitstream_reader_read_bits(&bits, 1); /* separate_colour_plane_flag */
	*luma_minus8 = (uint8_t)read_ue(&bits);
	*chroma_minus8 = (uint8_t)read_ue(&bits);
	bfree(rbsp.data);
}

} // namespace

extern "C" {

const uint8_t *kiv_nal_find_startcode(const uint8_t *p, const uint8_t *end)
{
	const uint8_t *found = find_startcode_internal(p, end);
	// Takes in the extra zero of a 4-byte start code, so it doesn't end up at the tail of the unit
	// before. The found > p test keeps the look back inside the range.
	if (found < end && found > p && found[-1] == 0)
		return found - 1;
	return found;
}

const uint8_t *kiv_avc_find_startcode(const uint8_t *p, const uint8_t *end)
{
	return kiv_nal_find_startcode(p, end);
}

bool kiv_avc_keyframe(const uint8_t *data, size_t size)
{
	nal_walker walk(data, size);
	const uint8_t *sc, *unit, *unit_end;
	while (walk.step(&sc, &unit, &unit_end)) {
		const int type = unit[0] & 0x1F;
		// The first slice decides; parameter sets and SEI units before it are passed over.
		if (type == AVC_NAL_SLICE_IDR || type == AVC_NAL_SLICE)
			return type == AVC_NAL_SLICE_IDR;
	}
	return false;
}

bool kiv_hevc_keyframe(const uint8_t *data, size_t size)
{
	nal_walker walk(data, size);
	const uint8_t *sc, *unit, *unit_end;
	while (walk.step(&sc, &unit, &unit_end)) {
		const int type = (unit[0] >> 1) & 0x3F;
		if (type < HEVC_NAL_RESERVED_FIRST)
			return type >= HEVC_NAL_IRAP_FIRST;
	}
	return false;
}

bool kiv_av1_keyframe(const uint8_t *data, size_t size)
{
	const uint8_t *p = data, *end = data + size;
	av1_obu obu;
	while (read_obu(p, end, &obu)) {
		const int type = obu.type();
		// The frame header opens with the show-existing flag in bit 7 and the frame type in bits 6
		// and 5, where 0 is a key frame: 0x10 is one, 0x30 (type 1) isn't.
		if ((type == AV1_OBU_FRAME || type == AV1_OBU_FRAME_HEADER) && obu.payload_size) {
			const uint8_t first = obu.payload()[0];
			if (first & 0x80)
				return false; /* shows an existing frame again */
			return (first & 0x60) == 0;
		}
		p += obu.total();
	}
	return false;
}

void kiv_parse_avc_packet(struct encoder_packet *dst, const struct encoder_packet *src)
{
	parse_packet(dst, src, avc_unit_priority);
}

void kiv_parse_hevc_packet(struct encoder_packet *dst, const struct encoder_packet *src)
{
	parse_packet(dst, src, hevc_unit_priority);
}

int kiv_parse_avc_packet_priority(const struct encoder_packet *packet)
{
	return packet_priority(packet, avc_unit_priority);
}

int kiv_parse_hevc_packet_priority(const struct encoder_packet *packet)
{
	return packet_priority(packet, hevc_unit_priority);
}

void kiv_extract_avc_headers(const uint8_t *data, size_t size, uint8_t **packet_data, size_t *packet_size,
			     uint8_t **header_data, size_t *header_size, uint8_t **sei_data, size_t *sei_size)
{
	extract_headers(data, size, classify_avc, packet_data, packet_size, header_data, header_size, sei_data,
			sei_size);
}

void kiv_extract_hevc_headers(const uint8_t *data, size_t size, uint8_t **packet_data, size_t *packet_size,
			      uint8_t **header_data, size_t *header_size, uint8_t **sei_data, size_t *sei_size)
{
	extract_headers(data, size, classify_hevc, packet_data, packet_size, header_data, header_size, sei_data,
			sei_size);
}

void kiv_extract_av1_headers(const uint8_t *data, size_t size, uint8_t **packet_data, size_t *packet_size,
			     uint8_t **header_data, size_t *header_size)
{
	byte_buf packet, header;
	const uint8_t *p = data, *end = data + size;
	av1_obu obu;
	// A broken or truncated OBU ends the loop, and it and what follows go to neither output.
	while (size && read_obu(p, end, &obu)) {
		packet.append(p, obu.total());
		// Unlike the NAL versions, headers are copied, not moved: they stay in the packet output
		// as well.
		if (obu.type() == AV1_OBU_SEQUENCE_HEADER || obu.type() == AV1_OBU_METADATA)
			header.append(p, obu.total());
		p += obu.total();
	}
	packet.release_to(packet_data, packet_size);
	header.release_to(header_data, header_size);
}

// Builds an avcC record from Annex-B headers. A return of 0 leaves *header untouched; otherwise
// the caller owns it.
size_t kiv_parse_avc_header(uint8_t **header, const uint8_t *data, size_t size)
{
	if (size <= 6)
		return 0;

	const bool annex_b = (data[0] == 0 && data[1] == 0 && data[2] == 1) ||
			     (data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1);
	// Without a start code the data is taken to be in its final form and is copied unchanged.
	if (!annex_b) {
		*header = (uint8_t *)bmemdup(data, size);
		return size;
	}

	const uint8_t *sps = nullptr, *pps = nullptr;
	size_t sps_size = 0, pps_size = 0;
	nal_walker walk(data, size);
	const uint8_t *sc, *unit, *unit_end;
	while (walk.step(&sc, &unit, &unit_end)) {
		const int type = unit[0] & 0x1F;
		if (type == AVC_NAL_SPS) {
			// With several parameter sets of a kind, the last one wins.
			sps = unit;
			sps_size = (size_t)(unit_end - unit);
		} else if (type == AVC_NAL_PPS) {
			pps = unit;
			pps_size = (size_t)(unit_end - unit);
		}
	}
	// The record copies SPS bytes 1 to 3, so at least four are needed.
	if (!sps || !pps || sps_size <= 3)
		return 0;

	byte_buf out;
	out.append_byte(1);
	out.append(sps + 1, 3);
	// Six reserved one bits and a length size minus one of 3, matching the 4-byte lengths
	// parse_packet writes.
	out.append_byte(0xFF);
	// Three reserved one bits and an SPS count of 1.
	out.append_byte(0xE1);
	const uint8_t sps_len[2] = {(uint8_t)(sps_size >> 8), (uint8_t)sps_size};
	out.append(sps_len, 2);
	out.append(sps, sps_size);
	out.append_byte(1);
	const uint8_t pps_len[2] = {(uint8_t)(pps_size >> 8), (uint8_t)pps_size};
	out.append(pps_len, 2);
	out.append(pps, pps_size);

	const uint8_t profile = sps[1];
	// The High profiles listed here carry chroma format and bit depths after the PPS. 4:2:0 at 10
	// bits gives FD FA FA; the final 0 says that no SPS extensions follow.
	if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
		uint8_t chroma_format = 0, luma_minus8 = 0, chroma_minus8 = 0;
		read_sps_chroma(sps + 1, sps_size - 1, &chroma_format, &luma_minus8, &chroma_minus8);
		out.append_byte(chroma_format | 0xFC);
		out.append_byte(luma_minus8 | 0xF8);
		out.append_byte(chroma_minus8 | 0xF8);
		out.append_byte(0);
	}

	*header = out.data;
	return out.size;
}

void metadata_obu(const uint8_t *payload, size_t size, uint8_t **out, size_t *out_size, uint8_t metadata_type)
{
	uint8_t leb[10];
	size_t leb_len = 0;
	// The stated size also covers the metadata type and the trailing 0x80. A 200-byte payload
	// gives 202, coded as CA 01, and 205 bytes in total with the header.
	uint64_t value = (uint64_t)size + 2;
	do {
		uint8_t b = value & 0x7F;
		value >>= 7;
		if (value)
			b |= 0x80;
		leb[leb_len++] = b;
	} while (value);

	const size_t total = size + leb_len + 3;
	uint8_t *obu = (uint8_t *)bmalloc(total);
	memset(obu, 0, total);
	size_t i = 0;
	obu[i++] = (AV1_OBU_METADATA << 3) | 0x2;
	memcpy(obu + i, leb, leb_len);
	i += leb_len;
	obu[i++] = metadata_type;
	if (size)
		memcpy(obu + i, payload, size);
	i += size;
	obu[i] = 0x80;

	*out = obu;
	*out_size = total;
}

void metadata_obu_itu_t35(const uint8_t *payload, size_t size, uint8_t **out, size_t *out_size)
{
	// 4 is AV1's metadata type for ITU-T T.35 messages.
	metadata_obu(payload, size, out, out_size, 4);
}

} // extern "C"
