// The camera source's sample path at 1080p, each against a baseline measured in the same
// run: an MJPEG sample decoded and handed to the engine against bare libavcodec decoding
// of the same packet, and a raw YUY2 sample from receipt to the engine's frame queue
// against a memcpy of its bytes.

#include <windows.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <stdio.h>
#include <string.h>

#include <vector>

#include "dshow-input.h"
#include "../tests/mjpeg-encode.h"
#include "foundation/os-time.h"
#include "objects/kiv-source-internal.h"

namespace {

constexpr int width = 1920, height = 1080;

std::vector<uint8_t> encode_picture()
{
	std::vector<uint8_t> i420((size_t)width * height * 3 / 2);
	for (size_t i = 0; i < i420.size(); i++)
		i420[i] = (uint8_t)((i % width) ^ (i / width));
	return encode_mjpeg(i420.data(), width, height);
}

template <typename Work>
double microseconds_per_call(int calls, Work work)
{
	work(); // warm-up: allocations and first-use set-up stay out of the figure
	const uint64_t start = os_gettime_ns();
	for (int i = 0; i < calls; i++)
		work();
	return (double)(os_gettime_ns() - start) / 1000.0 / calls;
}

// Takes the queued frames as the graphics thread does once it has shown them, so that the
// source's next frame reuses a cache frame instead of a new allocation.
void consume_frames(kiv_source_t *source)
{
	pthread_mutex_lock(&source->async_mutex);
	for (size_t i = 0; i < source->async_frames.num; i++)
		for (size_t j = 0; j < source->async_cache.num; j++)
			if (source->async_cache.array[j].frame == source->async_frames.array[i])
				source->async_cache.array[j].used = false;
	source->async_frames.num = 0;
	pthread_mutex_unlock(&source->async_mutex);
}

void report(const char *what, double measured, const char *baseline_name, double baseline)
{
	printf("%-40s %10.1f us   %-28s %10.1f us   ratio %.3f\n", what, measured, baseline_name, baseline,
	       measured / baseline);
}

} // namespace

int main()
{
	if (!kiv_startup("en-US", nullptr, nullptr))
		return 1;
	RegisterCameraSource();
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_bool(settings, "active", false);
	kiv_source_t *source = kiv_source_create("dshow_input", "bench", settings, nullptr);
	kiv_data_release(settings);
	if (!source)
		return 1;
	// The source's record, as the engine hands it to the type's callbacks.
	DShowInput *input = static_cast<DShowInput *>(source->context.data);

	const std::vector<uint8_t> mjpeg = encode_picture();
	DShow::VideoConfig config;
	config.width = width;
	config.height = height;

	input->videoConfig.format = VideoFormat::MJPEG;
	long long time = 0;
	const double source_mjpeg = microseconds_per_call(60, [&] {
		std::vector<uint8_t> copy = mjpeg;
		input->HandleVideoSample(config, copy.data(), copy.size(), time += 333333, 0, 0);
		consume_frames(source);
	});

	AVCodecContext *bare = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_MJPEG));
	bare->thread_count = 0;
	avcodec_open2(bare, avcodec_find_decoder(AV_CODEC_ID_MJPEG), nullptr);
	AVFrame *decoded = av_frame_alloc();
	AVPacket *packet = av_packet_alloc();
	const double bare_mjpeg = microseconds_per_call(60, [&] {
		std::vector<uint8_t> copy = mjpeg; // the source's path copies the packet too
		packet->data = copy.data();
		packet->size = (int)copy.size();
		if (avcodec_send_packet(bare, packet) == 0)
			avcodec_receive_frame(bare, decoded);
	});
	av_packet_free(&packet);
	av_frame_free(&decoded);
	avcodec_free_context(&bare);

	std::vector<uint8_t> yuy2((size_t)width * height * 2, 0x80), target(yuy2.size());
	config.format = VideoFormat::YUY2;
	input->videoConfig.format = VideoFormat::YUY2;
	const double source_raw = microseconds_per_call(200, [&] {
		input->HandleVideoSample(config, yuy2.data(), yuy2.size(), time += 333333, 0, 0);
		consume_frames(source);
	});
	const double bare_raw = microseconds_per_call(200, [&] {
		memcpy(target.data(), yuy2.data(), yuy2.size());
		yuy2[0]++;
	});

	printf("camera source sample path, %dx%d (%zu-byte MJPEG packet)\n", width, height, mjpeg.size());
	report("MJPEG sample to engine frame", source_mjpeg, "bare libavcodec decode", bare_mjpeg);
	report("raw YUY2 sample to engine frame", source_raw, "memcpy of the sample", bare_raw);

	kiv_source_release(source);
	kiv_shutdown();
	return 0;
}
