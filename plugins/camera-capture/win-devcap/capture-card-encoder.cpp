/*
 * Offers capture cards with a hardware H.264 encoder to the engine as video encoders. Registration
 * creates types for the cards found; creating an encoder finds the device again by a word in its
 * name and configures it through the update call. Each encode hands a picture to the card,
 * converts times between engine and card units, and returns a packet if one came out. The first
 * packet is split, its parameter sets becoming the extra data. Update resets that state, and the
 * two picture sizes used here are chosen by one shared aspect rule.
 */
#include "capture-card-encoder.h"

#include <math.h>
#include <string.h>

#include <exception>

#include "dshow-input.h"
#include "foundation/base.h"
#include "media/codec-headers.h"
#include "media/video-io.h"
#include "media/video-scaler.h"
#include "win-devcap.h"

namespace {

// What tells one card type from another. The engine keeps a pointer to it as type data, so an
// instance must live as long as its registration, as the constants below do.
struct CardType {
	const char *id;
	const char *nameKey;
	const char *deviceWord;
};

constexpr CardType c985_type = {"dshow_c985_h264", "Encoder.C985", "C985"};
constexpr CardType c353_type = {"dshow_c353_h264", "Encoder.C353", "C353"};

constexpr int default_bitrate = 1000;

const char *CaptureCardEncoderName(void *typeData)
{
	return module_text(((const CardType *)typeData)->nameKey);
}

void *CaptureCardEncoderCreate(kiv_data_t *settings, kiv_encoder_t *encoder)
{
	const CardType *type = (const CardType *)kiv_encoder_get_type_data(encoder);
	return CreateCaptureCardEncoder(settings, encoder, type->deviceWord);
}

// The encoder object was made with new and is freed by hand, before the record that points to it.
void CaptureCardEncoderDestroy(void *data)
{
	CaptureCardEncoder *enc = (CaptureCardEncoder *)data;
	delete enc->videoEncoder;
	delete enc;
}

void CaptureCardEncoderDefaults(kiv_data_t *settings)
{
	kiv_data_set_default_int(settings, "bitrate", default_bitrate);
}

kiv_properties_t *CaptureCardEncoderProperties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	kiv_properties_add_int(props, "bitrate", module_text("Bitrate"), 1000, 60000, 1);
	return props;
}

// There is nothing to give until the first packet has been encoded, so this returns false before
// then. The pointer refers to the record's own vector, which a later update clears.
bool CaptureCardEncoderExtraData(void *data, uint8_t **extraData, size_t *size)
{
	CaptureCardEncoder *enc = (CaptureCardEncoder *)data;
	*extraData = enc->header.data();
	*size = enc->header.size();
	return !enc->header.empty();
}

void RegisterType(const CardType &type)
{
	kiv_encoder_info info = {};
	info.id = type.id;
	info.type = KIV_ENCODER_VIDEO;
	info.codec = "h264";
	info.get_name = CaptureCardEncoderName;
	info.create = CaptureCardEncoderCreate;
	info.destroy = CaptureCardEncoderDestroy;
	info.encode = CaptureCardEncoderEncode;
	info.get_defaults = CaptureCardEncoderDefaults;
	info.get_properties = CaptureCardEncoderProperties;
	info.update = CaptureCardEncoderUpdate;
	info.get_extra_data = CaptureCardEncoderExtraData;
	info.get_video_info = CaptureCardEncoderVideoInfo;
	info.type_data = (void *)&type;
	kiv_register_encoder(&info);
}

bool NameContains(const std::wstring &name, const wchar_t *word)
{
	return name.find(word) != std::wstring::npos;
}

// The first listed encoder device whose name holds the word; empty when there is none.
DShow::DeviceId FindCardDevice(const char *deviceWord)
{
	// Widened one char at a time, which holds for plain ASCII words such as "C985".
	const std::wstring word(deviceWord, deviceWord + strlen(deviceWord));
	std::vector<DShow::DeviceId> devices;
	DShow::VideoEncoder::EnumEncoders(devices);
	for (const DShow::DeviceId &device : devices)
		if (NameContains(device.name, word.c_str()))
			return device;
	return DShow::DeviceId();
}

} // namespace

bool NearerWidescreen(double width, double height)
{
	if (height <= 0.0)
		return true;
	const double aspect = width / height;
	return fabs(aspect - 16.0 / 9.0) <= fabs(aspect - 4.0 / 3.0);
}

// Appends to both vectors without clearing them, and keeps each unit's start code in front of it.
void SplitAvcHeader(const uint8_t *data, size_t size, std::vector<uint8_t> &header, std::vector<uint8_t> &packet)
{
	const uint8_t *end = data + size;
	const uint8_t *unit = kiv_avc_find_startcode(data, end);
	// Bytes before the first start code belong to no unit; they stay with the picture.
	packet.insert(packet.end(), data, unit);
	while (unit < end) {
		const uint8_t *nal = unit;
		// Start codes come with two or three zeros before the 1, so the zeros are skipped rather
		// than counted.
		while (nal < end && *nal == 0)
			nal++;
		nal++; // the start code's 1
		const uint8_t *next = nal < end ? kiv_avc_find_startcode(nal, end) : end;
		// The low five bits give the unit type: 0x67 gives 7 (sequence parameters) and 0x68 gives
		// 8 (picture parameters), both for the header; 0x65 gives 5, a picture slice, for the
		// packet. A start code with nothing after it counts as 0 and goes to the packet.
		const int type = nal < end ? (nal[0] & 0x1F) : 0;
		std::vector<uint8_t> &target = (type == 7 || type == 8) ? header : packet;
		target.insert(target.end(), unit, next);
		unit = next;
	}
}

CaptureCardEncoder *CreateCaptureCardEncoder(kiv_data_t *settings, kiv_encoder_t *encoder, const char *deviceWord)
{
	CaptureCardEncoder *enc = nullptr;
	try {
		enc = new CaptureCardEncoder;
		enc->encoder = encoder;
		enc->deviceWord = deviceWord;
		enc->videoEncoder = new DShow::VideoEncoder;
	} catch (const char *text) {
		blog(LOG_ERROR, "Could not create DirectShow encoder '%s': %s", kiv_encoder_get_name(encoder), text);
		// Still null if the record itself could not be allocated, which delete accepts. If the
		// second new threw, there is no encoder object to free.
		delete enc;
		return nullptr;
	} catch (const std::exception &e) {
		blog(LOG_ERROR, "Could not create DirectShow encoder '%s': %s", kiv_encoder_get_name(encoder), e.what());
		delete enc;
		return nullptr;
	}
	// A graph that cannot be built shows in its own messages and in failing encodes.
	CaptureCardEncoderUpdate(enc, settings);
	return enc;
}

bool CaptureCardEncoderUpdate(void *data, kiv_data_t *settings)
{
	CaptureCardEncoder *enc = (CaptureCardEncoder *)data;
	// A running encoder keeps its settings: the call reports success but changes nothing.
	if (kiv_encoder_active(enc->encoder))
		return true;

	const DShow::DeviceId device = FindCardDevice(enc->deviceWord);
	const video_output_info *voi = video_output_get_info(kiv_encoder_video(enc->encoder));
	if (!voi || !voi->fps_num || !voi->fps_den)
		return false;
	const long long bitrate = kiv_data_get_int(settings, "bitrate");
	long long keyint_sec = kiv_data_get_int(settings, "keyint_sec");
	const uint32_t width = kiv_encoder_get_width(enc->encoder);
	const uint32_t height = kiv_encoder_get_height(enc->encoder);

	// Length of a frame in 100-ns units, rounded down: 60000/1001 fps gives 1001 * 10000000 /
	// 60000 = 166833. Encode refuses to work while this is zero.
	enc->frameInterval = (uint64_t)voi->fps_den * 10000000ULL / voi->fps_num;
	enc->ptsStep = voi->fps_den;

	DShow::VideoEncoderConfig &config = enc->config;
	config.name = device.name;
	config.path = device.path;
	config.fpsNumerator = (int)voi->fps_num;
	config.fpsDenominator = (int)voi->fps_den;
	config.bitrate = (int)bitrate;
	// Zero, or no setting at all, means two seconds. At 60000/1001 fps that is 2 * 60000 / 1001 =
	// 119 frames.
	if (!keyint_sec)
		keyint_sec = 2;
	config.keyframeInterval = (int)(uint32_t)(keyint_sec * voi->fps_num / voi->fps_den);
	const bool widescreen = NearerWidescreen(width, height);
	config.cx = widescreen ? 1280 : 1024;
	config.cy = widescreen ? 720 : 768;

	// The next packet is treated as a first one again, so the parameter sets of the new
	// configuration replace the old ones.
	enc->first = true;
	enc->firstPacket.clear();
	enc->header.clear();

	blog(LOG_DEBUG,
	     "win-devcap-encoder:\n"
	     "\tencoder: %s\n"
	     "\twidth:   %d\n"
	     "\theight:  %d\n"
	     "\tfps_num: %d\n"
	     "\tfps_den: %d",
	     WideToUtf8(device.name).c_str(), config.cx, config.cy, config.fpsNumerator, config.fpsDenominator);

	return enc->videoEncoder->SetConfig(config);
}

void CaptureCardEncoderVideoInfo(void *data, struct video_conversion_info *info)
{
	CaptureCardEncoder *enc = (CaptureCardEncoder *)data;
	// Encode fills the picture planes only when this is I420, so the engine has to ask for the
	// video info before it encodes.
	enc->format = VIDEO_FORMAT_I420;
	// A picture already in a supported size and format passes unchanged, with its range and colour
	// space. Anything else is redirected to the nearer size, by the same rule that update uses for
	// the card.
	if (info->format == VIDEO_FORMAT_I420 &&
	    ((info->width == 1280 && info->height == 720) || (info->width == 1024 && info->height == 768)))
		return;
	const bool widescreen = NearerWidescreen(info->width, info->height);
	info->format = VIDEO_FORMAT_I420;
	info->range = VIDEO_RANGE_DEFAULT;
	info->colorspace = VIDEO_CS_DEFAULT;
	info->width = widescreen ? 1280 : 1024;
	info->height = widescreen ? 720 : 768;
}

bool CaptureCardEncoderEncode(void *data, struct encoder_frame *frame, struct encoder_packet *packet,
			      bool *received)
{
	CaptureCardEncoder *enc = (CaptureCardEncoder *)data;
	if (!enc->frameInterval)
		return false; // never configured: no rate to time frames and packets with
	unsigned char *planes[8] = {};
	size_t sizes[8] = {};
	if (enc->format == VIDEO_FORMAT_I420) {
		// The cards take YV12: Y, then V, then U.
		const size_t height = (size_t)enc->config.cy;
		planes[0] = frame->data[0];
		// Sizes include row padding, since they use the line size. The chroma planes have half the
		// rows: with line sizes 1280 and 640 at 720 rows, Y is 921600 bytes and V and U are 230400
		// each.
		sizes[0] = height * frame->linesize[0];
		planes[1] = frame->data[2];
		sizes[1] = height * frame->linesize[2] / 2;
		planes[2] = frame->data[1];
		sizes[2] = height * frame->linesize[1] / 2;
	}

	// Engine times count 1 / fps_num seconds and step by fps_den per frame; the card's
	// count 100-ns units.
	const long long start = frame->pts / (long long)enc->ptsStep * (long long)enc->frameInterval;
	// Dividing first gives a whole frame number: pts 3003 with step 1001 is frame 3, which starts
	// at 3 * 166833 = 500499. The packet times below reverse this, 500499 / 166833 * 1001 = 3003.
	const long long stop = start + (long long)enc->frameInterval;

	DShow::EncoderPacket out;
	bool newPacket = false;
	if (!enc->videoEncoder->Encode(planes, sizes, start, stop, out, newPacket))
		return false;

	// The card may take a picture without giving a packet back. That is still success, with
	// received left as the caller set it.
	if (newPacket && out.data && out.size) {
		const long long interval = (long long)enc->frameInterval;
		packet->data = out.data;
		packet->size = out.size;
		packet->type = KIV_ENCODER_VIDEO;
		packet->pts = out.pts / interval * enc->ptsStep;
		packet->dts = out.dts / interval * enc->ptsStep;
		// Judged on the card's whole output, before the parameter sets are split off.
		packet->keyframe = kiv_avc_keyframe(out.data, out.size);
		if (enc->first) {
			// Cleared even if no picture follows, so later packets are passed on whole, with any
			// parameter sets they repeat.
			enc->first = false;
			SplitAvcHeader(out.data, out.size, enc->header, enc->firstPacket);
			// The split picture lives in the record because the packet still points to it after
			// this call returns.
			packet->data = enc->firstPacket.data();
			packet->size = enc->firstPacket.size();
			// A first packet of parameter sets alone leaves no picture to hand on.
			if (enc->firstPacket.empty())
				return true;
		}
		*received = true;
	}
	return true;
}

void RegisterCaptureCardEncoderTypes(const std::vector<DShow::DeviceId> &devices)
{
	// Keeps a second C985 device from registering the same type id again.
	bool c985_registered = false;
	for (const DShow::DeviceId &device : devices) {
		if (!c985_registered && device.name.size() >= 4 && NameContains(device.name, L"C985")) {
			RegisterType(c985_type);
			c985_registered = true;
			continue;
		}
		if (NameContains(device.name, L"C353"))
			RegisterType(c353_type);
	}
}

void RegisterCaptureCardEncoders()
{
	// Declared first so that it outlives the device enumeration and the list.
	ComScope com;
	std::vector<DShow::DeviceId> devices;
	DShow::VideoEncoder::EnumEncoders(devices);
	RegisterCaptureCardEncoderTypes(devices);
}
