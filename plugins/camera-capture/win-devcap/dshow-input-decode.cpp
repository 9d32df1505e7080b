// FFmpeg decoding of the camera's compressed video and audio, the mapping of FFmpeg's
// formats to the engine's, and FFmpeg's log output filtered into the engine log.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "dshow-input.h"
#include "foundation/base.h"
#include "foundation/bmem.h"
#include "media/codec-headers.h"
#include "media/video-frame.h"

namespace {

// Turns compressed camera packets into engine frames and audio, one DecoderState per stream.
// DecoderInit must run first. Each DecodeVideo or DecodeAudio call then copies its packet into the
// state's padded buffer, sends it to FFmpeg and takes at most one decoded frame back. The results
// point into the state's own frame instead of being copied, so they must be used before the next
// decode call or DecoderFree. A true result with gotOutput false means that FFmpeg has nothing to
// hand out yet. The format converters return a NONE or UNKNOWN value for what the engine cannot
// take, and the decoders report that as failure.
constexpr size_t packet_padding = 64;

enum video_range stream_range(const AVFrame *frame)
{
	// The YUVJ pixel formats mean full range by definition, so they count even when color_range is
	// left unspecified. An unspecified range with another pixel format ends up partial.
	const bool jpeg = frame->color_range == AVCOL_RANGE_JPEG || frame->format == AV_PIX_FMT_YUVJ420P ||
			  frame->format == AV_PIX_FMT_YUVJ422P;
	return jpeg ? VIDEO_RANGE_FULL : VIDEO_RANGE_PARTIAL;
}

enum video_color_space stream_color_space(const AVFrame *frame)
{
	// The matrix decides first, so a BT.709 or 601-type matrix wins over BT.2020 primaries. The
	// primaries are consulted only when the matrix settles nothing.
	switch (frame->colorspace) {
	case AVCOL_SPC_BT709:
		return frame->color_trc == AVCOL_TRC_IEC61966_2_1 ? VIDEO_CS_SRGB : VIDEO_CS_709;
	case AVCOL_SPC_FCC:
	case AVCOL_SPC_BT470BG:
	case AVCOL_SPC_SMPTE170M:
	case AVCOL_SPC_SMPTE240M:
		return VIDEO_CS_601;
	default:
		break;
	}
	// A BT.2020 picture without the HLG curve is treated as PQ, also when its transfer is
	// unspecified.
	if (frame->colorspace == AVCOL_SPC_BT2020_NCL || frame->color_primaries == AVCOL_PRI_BT2020)
		return frame->color_trc == AVCOL_TRC_ARIB_STD_B67 ? VIDEO_CS_2100_HLG : VIDEO_CS_2100_PQ;
	return VIDEO_CS_DEFAULT;
}

uint8_t stream_transfer(const AVFrame *frame)
{
	// The SDR curves share one value, PQ and HLG have their own, and 0 covers unspecified or
	// unlisted curves.
	switch (frame->color_trc) {
	case AVCOL_TRC_BT709:
	case AVCOL_TRC_GAMMA22:
	case AVCOL_TRC_GAMMA28:
	case AVCOL_TRC_SMPTE170M:
	case AVCOL_TRC_SMPTE240M:
	case AVCOL_TRC_IEC61966_2_1:
		return 1;
	case AVCOL_TRC_SMPTE2084:
		return 2;
	case AVCOL_TRC_ARIB_STD_B67:
		return 3;
	default:
		return 0;
	}
}

bool copy_to_packet_buffer(DecoderState *state, const uint8_t *data, size_t size)
{
	// The buffer only grows. A 1000-byte packet allocates 1064 bytes, a later one of 900 reuses
	// them, and one of 1001 needs 1065 and reallocates. The old contents are dropped, since each
	// call overwrites them anyway.
	if (state->packetBufferSize < size + packet_padding) {
		bfree(state->packetBuffer);
		state->packetBuffer = (uint8_t *)bmalloc(size + packet_padding);
		state->packetBufferSize = size + packet_padding;
	}
	if (size)
		memcpy(state->packetBuffer, data, size);
	// FFmpeg's bitstream readers may read past the end of a packet, so the bytes after it must
	// exist and be zero. They are cleared on each call because a shorter packet leaves older data
	// behind it.
	memset(state->packetBuffer + size, 0, packet_padding);
	return true;
}

// In order of preference: init_hardware keeps the first type that the codec supports and the
// machine can open.
const AVHWDeviceType hw_device_types[] = {AV_HWDEVICE_TYPE_D3D11VA, AV_HWDEVICE_TYPE_DXVA2, AV_HWDEVICE_TYPE_QSV};

bool codec_offers_device(const AVCodec *codec, AVHWDeviceType type)
{
	for (int i = 0;; i++) {
		const AVCodecHWConfig *config = avcodec_get_hw_config(codec, i);
		if (!config)
			return false;
		// A codec can list a device type under several setup methods. Only the one that takes a
		// device context fits how init_hardware attaches the device.
		if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == type)
			return true;
	}
}

void init_hardware(DecoderState *state)
{
	// Has to run before avcodec_open2, which reads hw_device_ctx. When no type works, hw stays
	// false and decoding goes on in software without an error.
	for (AVHWDeviceType type : hw_device_types) {
		if (!codec_offers_device(state->codec, type))
			continue;
		AVBufferRef *device = nullptr;
		if (av_hwdevice_ctx_create(&device, type, nullptr, nullptr, 0) < 0)
			continue;
		state->hwDeviceRef = device;
		// The context gets a reference of its own, which it releases when freed. The one in
		// hwDeviceRef belongs to the state and is released by DecoderFree.
		state->context->hw_device_ctx = av_buffer_ref(device);
		state->hw = true;
		return;
	}
}

// The first "unable to decode APP fields" error of the process; later ones repeat it for
// every frame of some cameras.
std::atomic<bool> app_fields_logged{false};

} // namespace

enum video_format ConvertVideoFormat(VideoFormat format)
{
	switch (format) {
	case VideoFormat::ARGB: return VIDEO_FORMAT_BGRA;
	case VideoFormat::XRGB: return VIDEO_FORMAT_BGRX;
	case VideoFormat::I420:
	// YV12 differs from I420 in the order of its two chroma planes, a difference that the returned
	// format does not carry.
	case VideoFormat::YV12: return VIDEO_FORMAT_I420;
	case VideoFormat::NV12: return VIDEO_FORMAT_NV12;
	case VideoFormat::Y800: return VIDEO_FORMAT_Y800;
	case VideoFormat::P010: return VIDEO_FORMAT_P010;
	case VideoFormat::YVYU: return VIDEO_FORMAT_YVYU;
	case VideoFormat::YUY2: return VIDEO_FORMAT_YUY2;
	case VideoFormat::UYVY:
	case VideoFormat::HDYC: return VIDEO_FORMAT_UYVY;
	default: return VIDEO_FORMAT_NONE;
	}
}

enum video_format ConvertPixelFormat(int pixelFormat)
{
	switch (pixelFormat) {
	case AV_PIX_FMT_YUV420P:
	// The YUVJ variants share the plain formats' layout. The full range they imply is lost here
	// and recovered by stream_range.
	case AV_PIX_FMT_YUVJ420P: return VIDEO_FORMAT_I420;
	case AV_PIX_FMT_YUYV422: return VIDEO_FORMAT_YUY2;
	case AV_PIX_FMT_YUV422P:
	case AV_PIX_FMT_YUVJ422P: return VIDEO_FORMAT_I422;
	case AV_PIX_FMT_GRAY8: return VIDEO_FORMAT_Y800;
	case AV_PIX_FMT_UYVY422: return VIDEO_FORMAT_UYVY;
	case AV_PIX_FMT_NV12: return VIDEO_FORMAT_NV12;
	case AV_PIX_FMT_RGBA: return VIDEO_FORMAT_RGBA;
	case AV_PIX_FMT_BGRA: return VIDEO_FORMAT_BGRA;
	case AV_PIX_FMT_YUV420P10LE: return VIDEO_FORMAT_I010;
	case AV_PIX_FMT_YVYU422: return VIDEO_FORMAT_YVYU;
	case AV_PIX_FMT_BGR0: return VIDEO_FORMAT_BGRX;
	case AV_PIX_FMT_P010LE: return VIDEO_FORMAT_P010;
	default: return VIDEO_FORMAT_NONE;
	}
}

enum audio_format ConvertSampleFormat(int sampleFormat)
{
	switch (sampleFormat) {
	case AV_SAMPLE_FMT_U8: return AUDIO_FORMAT_U8BIT;
	case AV_SAMPLE_FMT_S16: return AUDIO_FORMAT_16BIT;
	case AV_SAMPLE_FMT_S32: return AUDIO_FORMAT_32BIT;
	case AV_SAMPLE_FMT_FLT: return AUDIO_FORMAT_FLOAT;
	case AV_SAMPLE_FMT_U8P: return AUDIO_FORMAT_U8BIT_PLANAR;
	case AV_SAMPLE_FMT_S16P: return AUDIO_FORMAT_16BIT_PLANAR;
	case AV_SAMPLE_FMT_S32P: return AUDIO_FORMAT_32BIT_PLANAR;
	case AV_SAMPLE_FMT_FLTP: return AUDIO_FORMAT_FLOAT_PLANAR;
	// Formats such as double or 64-bit samples end here, and DecodeAudio then returns false.
	default: return AUDIO_FORMAT_UNKNOWN;
	}
}

enum kiv_speaker_layout ConvertSpeakerLayout(int channels)
{
	// The cast relies on the layout values being equal to their channel counts. Seven channels
	// have no layout here and give SPEAKERS_UNKNOWN, as do 0 and anything above 8.
	if ((channels >= 1 && channels <= 6) || channels == 8)
		return (enum kiv_speaker_layout)channels;
	return SPEAKERS_UNKNOWN;
}

int DecoderInit(DecoderState *state, int codecId, bool useHardware)
{
	// Overwrites the state without releasing anything, so a state already in use must go through
	// DecoderFree first.
	memset(state, 0, sizeof(*state));
	state->codec = avcodec_find_decoder((AVCodecID)codecId);
	if (!state->codec)
		return -1;
	state->context = avcodec_alloc_context3(state->codec);
	if (!state->context) {
		DecoderFree(state);
		return AVERROR(ENOMEM);
	}
	// Zero lets FFmpeg choose the number of threads.
	state->context->thread_count = 0;
	state->hwRequested = useHardware;
	if (useHardware)
		init_hardware(state);
	const int ret = avcodec_open2(state->context, state->codec, nullptr);
	if (ret < 0) {
		DecoderFree(state);
		return ret;
	}
	return 0;
}

void DecoderFree(DecoderState *state)
{
	// Also cleans up after a DecoderInit that failed halfway, as the FFmpeg calls ignore null
	// pointers. The final memset leaves the state ready for another DecoderInit.
	av_frame_free(&state->hwFrame);
	avcodec_free_context(&state->context);
	av_frame_free(&state->decodedFrame);
	av_buffer_unref(&state->hwDeviceRef);
	bfree(state->packetBuffer);
	memset(state, 0, sizeof(*state));
}

bool DecodeVideo(DecoderState *state, const uint8_t *data, size_t size, long long *timestamp,
		 enum video_color_space colorSpace, enum video_range range, struct kiv_source_frame2 *frame,
		 bool *gotOutput)
{
	*gotOutput = false;
	copy_to_packet_buffer(state, data, size);
	if (!state->decodedFrame && !(state->decodedFrame = av_frame_alloc()))
		return false;
	if (state->hw && !state->hwFrame && !(state->hwFrame = av_frame_alloc()))
		return false;

	AVPacket *packet = av_packet_alloc();
	if (!packet)
		return false;
	packet->data = state->packetBuffer;
	packet->size = (int)size;
	packet->pts = *timestamp;
	const AVCodecID id = state->context->codec_id;
	// The packet is built by hand, so nothing has marked it as a keyframe. For H.264 and HEVC the
	// flag is worked out from the bitstream itself.
	if ((id == AV_CODEC_ID_H264 && kiv_avc_keyframe(data, size)) ||
	    (id == AV_CODEC_ID_HEVC && kiv_hevc_keyframe(data, size)))
		packet->flags |= AV_PKT_FLAG_KEY;

	// A hardware decoder outputs a surface in device memory, which goes to hwFrame first and is
	// downloaded into decodedFrame below.
	AVFrame *target = state->hw ? state->hwFrame : state->decodedFrame;
	int ret = avcodec_send_packet(state->context, packet);
	if (ret == 0)
		ret = avcodec_receive_frame(state->context, target);
	av_packet_free(&packet);
	// The decoder needs more input or has been drained. Neither is an error, so the caller just
	// carries on with the next packet.
	if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
		return true;
	if (ret < 0)
		return false;

	if (state->hw) {
		// Given a blank destination, the transfer allocates the buffers and picks the pixel format
		// itself. A frame still holding the previous picture would be written into as it is.
		av_frame_unref(state->decodedFrame);
		if (av_hwframe_transfer_data(state->decodedFrame, state->hwFrame, 0) < 0)
			return false;
		state->decodedFrame->pts = state->hwFrame->pts;
		// The transfer moves only pixels. The colour fields read below by stream_range,
		// stream_color_space and stream_transfer have to be copied separately.
		av_frame_copy_props(state->decodedFrame, state->hwFrame);
	}
	AVFrame *picture = state->decodedFrame;

	for (size_t i = 0; i < MAX_AV_PLANES; i++) {
		frame->data[i] = picture->data[i];
		frame->linesize[i] = (uint32_t)std::abs(picture->linesize[i]);
	}
	const enum video_format format = ConvertPixelFormat(picture->format);

	// A range or colour space set by the caller wins; the stream's own tags are used only for
	// DEFAULT.
	if (range == VIDEO_RANGE_DEFAULT)
		range = stream_range(picture);
	if (colorSpace == VIDEO_CS_DEFAULT)
		colorSpace = stream_color_space(picture);
	if (!video_format_get_parameters_for_format(colorSpace, range, format, frame->color_matrix,
						    frame->color_range_min, frame->color_range_max)) {
		blog(LOG_ERROR, "Failed to get video format parameters for video format %u", (unsigned)format);
		return false;
	}

	frame->range = range;
	*timestamp = picture->pts;
	frame->width = (uint32_t)picture->width;
	frame->height = (uint32_t)picture->height;
	frame->flip = false;
	frame->trc = stream_transfer(picture);
	frame->format = format;
	// The frame and timestamp are already filled in at this point, so gotOutput, not their
	// contents, tells whether there is a picture.
	if (format == VIDEO_FORMAT_NONE)
		return false;
	*gotOutput = true;
	return true;
}

bool DecodeAudio(DecoderState *state, const uint8_t *data, size_t size, struct kiv_source_audio *audio,
		 bool *gotOutput)
{
	*gotOutput = false;
	if (data)
		copy_to_packet_buffer(state, data, size);
	if (!state->decodedFrame && !(state->decodedFrame = av_frame_alloc()))
		return false;

	// Starting at 0 lets a call with null data skip sending and go straight to receiving. That is
	// how a caller fetches further frames when one packet held several.
	int ret = 0;
	if (data) {
		AVPacket *packet = av_packet_alloc();
		if (!packet)
			return false;
		packet->data = state->packetBuffer;
		packet->size = (int)size;
		ret = avcodec_send_packet(state->context, packet);
		av_packet_free(&packet);
	}
	if (ret == 0)
		ret = avcodec_receive_frame(state->context, state->decodedFrame);
	if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
		return true;
	if (ret < 0)
		return false;

	const AVFrame *decoded = state->decodedFrame;
	for (size_t i = 0; i < MAX_AV_PLANES; i++)
		audio->data[i] = decoded->data[i];
	audio->samples_per_sec = (uint32_t)decoded->sample_rate;
	audio->format = ConvertSampleFormat(decoded->format);
	audio->speakers = ConvertSpeakerLayout(state->context->ch_layout.nb_channels);
	audio->frames = (uint32_t)decoded->nb_samples;
	if (audio->format == AUDIO_FORMAT_UNKNOWN)
		return false;
	*gotOutput = true;
	return true;
}

void FilterFFmpegLog(void *context, int level, const char *format, va_list args)
{
	const char *prefix;
	if (level == AV_LOG_WARNING)
		prefix = "warning: ";
	else if (level == AV_LOG_ERROR)
		prefix = "error:   ";
	else if (level < AV_LOG_ERROR)
		prefix = "fatal:   ";
	else
		return;

	// Compares the unexpanded format string, so the match does not depend on the message's
	// arguments. exchange returns the earlier value: false for the first such error, which is
	// logged, and true for later ones, which also skip FFmpeg's callback.
	if (level == AV_LOG_ERROR && format && strcmp(format, "unable to decode APP fields: %s\n") == 0 &&
	    app_fields_logged.exchange(true))
		return;

	// The prefix is joined to the format string, not to finished text, so the arguments still line
	// up. The prefixes must therefore stay free of percent signs.
	std::string text = std::string(prefix) + (format ? format : "");
	if (!text.empty() && text.back() == '\n')
		text.pop_back();

	// The list is read twice: once here and once by FFmpeg's own callback.
	va_list copy;
	va_copy(copy, args);
	// Errors and fatal messages also go out at warning level; the prefix is what tells them apart.
	blogva(LOG_WARNING, text.c_str(), copy);
	va_end(copy);

	av_log_default_callback(context, level, format, args);
}
