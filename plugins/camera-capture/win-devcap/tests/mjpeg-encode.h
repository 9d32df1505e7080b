/*
 * Copies the three planes into an FFmpeg frame, encodes it with a context opened for that one
 * picture, and returns the packet's bytes, or an empty vector when the encoder does not open or
 * yields no packet.
 */
#pragma once
// An MJPEG packet of one I420 picture (planes back to back), made with FFmpeg's encoder,
// which the dependency build carries for the tests and benchmarks.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <stdint.h>
#include <string.h>

#include <vector>

inline std::vector<uint8_t> encode_mjpeg(const uint8_t *i420, int width, int height)
{
	const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
	AVCodecContext *context = avcodec_alloc_context3(codec);
	context->width = width;
	context->height = height;
	// The full-range 4:2:0 format; samples are copied unconverted, so the input counts as full
	// range.
	context->pix_fmt = AV_PIX_FMT_YUVJ420P;
	context->time_base = {1, 30};
	std::vector<uint8_t> bytes;
	if (avcodec_open2(context, codec, nullptr) == 0) {
		AVFrame *frame = av_frame_alloc();
		frame->width = width;
		frame->height = height;
		frame->format = AV_PIX_FMT_YUVJ420P;
		av_frame_get_buffer(frame, 0);
		const size_t luma = (size_t)width * height;
		// For 640x480, U starts at byte 307200 and V at 384000.
		const uint8_t *planes[3] = {i420, i420 + luma, i420 + luma + luma / 4};
		for (int p = 0; p < 3; p++) {
			const int w = p ? width / 2 : width, h = p ? height / 2 : height;
			// Row by row, since linesize may exceed w through alignment padding.
			for (int y = 0; y < h; y++)
				memcpy(frame->data[p] + (size_t)y * frame->linesize[p], planes[p] + (size_t)y * w, w);
		}
		AVPacket *packet = av_packet_alloc();
		if (avcodec_send_frame(context, frame) == 0 && avcodec_receive_packet(context, packet) == 0)
			bytes.assign(packet->data, packet->data + packet->size);
		av_packet_free(&packet);
		av_frame_free(&frame);
	}
	avcodec_free_context(&context);
	return bytes;
}
