// Caption tracks and the small CEA-608/708 builder they need: pop-on captions from text,
// cc_data in a registered ITU-T T.35 message (ATSC A/53 "GA94"), rendered as an H.264 SEI,
// an HEVC suffix SEI or an AV1 metadata OBU appended to the access unit.

#include "media/caption-track.h"

#include <string.h>

#include <new>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "media/codec-headers.h"

namespace {

using triplet = std::array<uint8_t, 3>;

/* cc_valid 1, cc_type 0 (field 1 CEA-608), with the marker bits */
constexpr uint8_t CC_FIELD1_VALID = 0xFC;

/* CEA-608 control codes of caption channel 1 */
constexpr uint8_t RCL[2] = {0x14, 0x20}; /* resume caption loading (pop-on) */
constexpr uint8_t ENM[2] = {0x14, 0x2E}; /* erase non-displayed memory */
constexpr uint8_t EOC[2] = {0x14, 0x2F}; /* end of caption: show the loaded caption */
/* preamble address codes of rows 12 to 15, column 0, white */
constexpr uint8_t PAC_ROWS[4][2] = {{0x13, 0x40}, {0x13, 0x60}, {0x14, 0x40}, {0x14, 0x60}};
constexpr size_t ROW_CHARS = 32;

/* The basic character set differs from ASCII at these positions (accented letters, a block). */
bool basic_char(uint8_t c)
{
	if (c < 0x20 || c > 0x7E)
		return false;
	return !strchr("*\\^_`{|}~", (char)c);
}

void push_pair(std::vector<triplet> *out, uint8_t a, uint8_t b)
{
	out->push_back({CC_FIELD1_VALID, cea608_parity(a), cea608_parity(b)});
}

/* Control codes go out twice: a receiver that lost one still acts, and ignores the repeat. */
void push_control(std::vector<triplet> *out, const uint8_t code[2])
{
	push_pair(out, code[0], code[1]);
	push_pair(out, code[0], code[1]);
}

/* The text as lines of at most ROW_CHARS characters of the basic set (others become '?'). */
std::vector<std::string> caption_lines(const char *text)
{
	std::vector<std::string> lines(1);
	for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
		if (*p == '\n') {
			lines.emplace_back();
			continue;
		}
		if ((*p & 0xC0) == 0x80)
			continue; /* the rest of a UTF-8 sequence already replaced */
		if (lines.back().size() == ROW_CHARS)
			lines.emplace_back();
		lines.back().push_back(basic_char(*p) ? (char)*p : '?');
	}
	while (lines.size() > 4)
		lines.erase(lines.begin());
	return lines;
}

std::vector<uint8_t> t35_payload(const uint8_t *triplets, size_t count)
{
	std::vector<uint8_t> payload = {0xB5, 0x00, 0x31, 'G', 'A', '9', '4', 0x03,
					(uint8_t)(0x40 | (count & 0x1F)), 0xFF};
	payload.insert(payload.end(), triplets, triplets + count * 3);
	payload.push_back(0xFF);
	return payload;
}

/* Inserts emulation-prevention bytes: 00 00 followed by 00..03 gets an 03 in between. */
void append_escaped(std::vector<uint8_t> *out, const std::vector<uint8_t> &rbsp)
{
	int zeros = 0;
	for (uint8_t b : rbsp) {
		if (zeros == 2 && b <= 3) {
			out->push_back(3);
			zeros = 0;
		}
		out->push_back(b);
		zeros = b == 0 ? zeros + 1 : 0;
	}
}

std::vector<uint8_t> sei_nal(const uint8_t *triplets, size_t count)
{
	const std::vector<uint8_t> payload = t35_payload(triplets, count);
	std::vector<uint8_t> rbsp = {4}; /* registered ITU-T T.35 user data */
	size_t size = payload.size();
	while (size >= 255) {
		rbsp.push_back(0xFF);
		size -= 255;
	}
	rbsp.push_back((uint8_t)size);
	rbsp.insert(rbsp.end(), payload.begin(), payload.end());
	rbsp.push_back(0x80); /* rbsp trailing bits */

	std::vector<uint8_t> nal = {0x06};
	append_escaped(&nal, rbsp);
	return nal;
}

uint8_t *copy_out(const std::vector<uint8_t> &bytes)
{
	return (uint8_t *)bmemdup(bytes.data(), bytes.size());
}

enum class caption_codec { h264, hevc, av1, other };

caption_codec codec_of(const char *codec)
{
	if (!codec)
		return caption_codec::other;
	if (strcmp(codec, "h264") == 0)
		return caption_codec::h264;
	if (strcmp(codec, "hevc") == 0)
		return caption_codec::hevc;
	if (strcmp(codec, "av1") == 0)
		return caption_codec::av1;
	return caption_codec::other;
}

/* Replaces the packet's data with its bytes followed by extra, in a new shared buffer. */
void append_to_packet(struct encoder_packet *packet, const uint8_t *extra, size_t extra_size)
{
	std::vector<uint8_t> joined(packet->data, packet->data + packet->size);
	joined.insert(joined.end(), extra, extra + extra_size);
	struct encoder_packet source = *packet;
	source.data = joined.data();
	source.size = joined.size();
	struct encoder_packet replaced;
	kiv_encoder_packet_create_instance(&replaced, &source);
	kiv_encoder_packet_release(packet);
	*packet = replaced;
}

/* Adds what is due to the packet; whether the packet's codec takes captions. Track locked. */
bool add_caption(struct caption_track *track, struct encoder_packet *packet, const char *codec_name)
{
	const caption_codec codec = codec_of(codec_name);
	if (packet->priority > 1)
		return false;

	uint8_t hevc_header[2] = {0, 0};
	if (codec == caption_codec::hevc) {
		const uint8_t *d = packet->data;
		if (packet->size >= 5 && d[0] == 0 && d[1] == 0 && d[2] == 1) {
			hevc_header[0] = d[3];
			hevc_header[1] = d[4];
		} else if (packet->size >= 6 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) {
			hevc_header[0] = d[4];
			hevc_header[1] = d[5];
		} else {
			blog(LOG_DEBUG, "Annex-B start code not found. We may not generate a valid HEVC NAL unit "
					"header for our caption");
			return false;
		}
	}

	if (!track->caption_data.empty()) {
		for (const triplet &cc : track->caption_data) {
			if ((cc[0] & 0x3) != 0)
				continue; /* only field-1 CEA-608 data */
			if ((cc[1] == 0x80 && cc[2] == 0x80) || (cc[1] == 0 && cc[2] == 0))
				continue;
			if (!cea608_parity_ok(cc[1]) || !cea608_parity_ok(cc[2]))
				continue;
			track->pending.push_back({CC_FIELD1_VALID, cc[1], cc[2]});
		}
		track->caption_data.clear();
	} else if (!track->texts.empty()) {
		uint8_t *built = nullptr;
		const size_t count = caption_build_pop_on(track->texts.front().text.c_str(), &built);
		for (size_t i = 0; i < count; i++)
			track->pending.push_back({built[i * 3], built[i * 3 + 1], built[i * 3 + 2]});
		bfree(built);
		track->texts.pop_front();
	}

	/* one container per access unit: the rest waits for the next frames, none is dropped */
	std::vector<uint8_t> triplets;
	for (size_t i = 0; i < CAPTION_TRIPLETS_PER_FRAME && !track->pending.empty(); i++) {
		triplets.insert(triplets.end(), track->pending.front().begin(), track->pending.front().end());
		track->pending.pop_front();
	}
	const size_t count = triplets.size() / 3;

	std::vector<uint8_t> extra;
	switch (codec) {
	case caption_codec::h264: {
		const std::vector<uint8_t> nal = sei_nal(triplets.data(), count);
		extra = {0, 0, 0, 1};
		extra.insert(extra.end(), nal.begin(), nal.end());
		break;
	}
	case caption_codec::hevc: {
		const std::vector<uint8_t> nal = sei_nal(triplets.data(), count);
		extra = {0, 0, 1, (uint8_t)(0x50 | (hevc_header[0] & 1)), hevc_header[1]};
		extra.insert(extra.end(), nal.begin() + 1, nal.end());
		break;
	}
	case caption_codec::av1: {
		const std::vector<uint8_t> payload = t35_payload(triplets.data(), count);
		uint8_t *obu = nullptr;
		size_t obu_size = 0;
		metadata_obu_itu_t35(payload.data(), payload.size(), &obu, &obu_size);
		extra.assign(obu, obu + obu_size);
		bfree(obu);
		break;
	}
	case caption_codec::other:
		return false;
	}
	append_to_packet(packet, extra.data(), extra.size());
	return true;
}

} // namespace

extern "C" {

uint8_t cea608_parity(uint8_t byte)
{
	byte &= 0x7F;
	int ones = 0;
	for (int i = 0; i < 7; i++)
		ones += (byte >> i) & 1;
	return (ones & 1) ? byte : (uint8_t)(byte | 0x80);
}

bool cea608_parity_ok(uint8_t byte)
{
	int ones = 0;
	for (int i = 0; i < 8; i++)
		ones += (byte >> i) & 1;
	return (ones & 1) != 0;
}

size_t caption_build_sei(const uint8_t *triplets, size_t count, uint8_t **out)
{
	const std::vector<uint8_t> nal = sei_nal(triplets, count);
	*out = copy_out(nal);
	return nal.size();
}

size_t caption_build_t35(const uint8_t *triplets, size_t count, uint8_t **out)
{
	const std::vector<uint8_t> payload = t35_payload(triplets, count);
	*out = copy_out(payload);
	return payload.size();
}

size_t caption_build_pop_on(const char *text, uint8_t **out)
{
	std::vector<triplet> cc;
	push_control(&cc, RCL);
	push_control(&cc, ENM);
	const std::vector<std::string> lines = caption_lines(text);
	const size_t first_row = 4 - lines.size();
	for (size_t i = 0; i < lines.size(); i++) {
		push_control(&cc, PAC_ROWS[first_row + i]);
		const std::string &line = lines[i];
		for (size_t c = 0; c < line.size(); c += 2)
			push_pair(&cc, (uint8_t)line[c], c + 1 < line.size() ? (uint8_t)line[c + 1] : 0);
	}
	push_control(&cc, EOC);

	*out = (uint8_t *)bmalloc(cc.size() * 3);
	for (size_t i = 0; i < cc.size(); i++)
		memcpy(*out + i * 3, cc[i].data(), 3);
	return cc.size();
}

} // extern "C"

struct caption_track *caption_track_create(void)
{
	struct caption_track *track = new (bzalloc(sizeof(caption_track))) caption_track();
	pthread_mutex_init(&track->mutex, nullptr);
	return track;
}

void caption_track_destroy(struct caption_track *track)
{
	if (!track)
		return;
	pthread_mutex_destroy(&track->mutex);
	track->~caption_track();
	bfree(track);
}

void caption_track_add_data(struct caption_track *track, const uint8_t *packets, size_t count)
{
	mutex_guard lock(&track->mutex);
	for (size_t i = 0; i < count; i++)
		track->caption_data.push_back({packets[i * 3], packets[i * 3 + 1], packets[i * 3 + 2]});
}

void caption_track_add_text(struct caption_track *track, const char *text, double duration)
{
	mutex_guard lock(&track->mutex);
	track->texts.push_back({std::string(text, strnlen(text, CAPTION_TEXT_MAX)), duration});
}

void caption_track_reset(struct caption_track *track)
{
	mutex_guard lock(&track->mutex);
	track->caption_timestamp = 0;
	track->caption_data.clear();
}

void caption_track_clear_texts(struct caption_track *track)
{
	mutex_guard lock(&track->mutex);
	track->texts.clear();
}

void caption_track_process_packet(struct caption_track *track, struct encoder_packet *packet, const char *codec)
{
	mutex_guard lock(&track->mutex);
	/* pts counts units of 1 / timebase denominator whatever the numerator */
	const double frame_time = packet->timebase_den ? (double)packet->pts / (double)packet->timebase_den : 0.0;

	bool sent = false;
	if (!track->texts.empty() && frame_time >= track->caption_timestamp) {
		blog(LOG_DEBUG, "Sending caption: %f \"%s\"", frame_time, track->texts.front().text.c_str());
		const double duration = track->texts.front().display_duration;
		if (add_caption(track, packet, codec))
			track->caption_timestamp = frame_time + duration;
		sent = true;
	}
	if (!track->caption_data.empty() && frame_time > track->last_caption_timestamp) {
		track->last_caption_timestamp = frame_time;
		add_caption(track, packet, codec);
		sent = true;
	}
	/* the rest of a caption that did not fit into earlier access units */
	if (!sent && !track->pending.empty())
		add_caption(track, packet, codec);
}
