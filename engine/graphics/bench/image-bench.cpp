// Cost of image decoding: 1920 × 1080 JPEG and PNG files through gs_create_texture_file_data
// next to a bare FFmpeg decode and sws_scale to BGRA of the same files, and our GIF decoder
// next to FFmpeg's on 100 frames of 640 × 360, all in the same run. Prints figures only;
// nothing here passes or fails.

#include "bench.h"
#include <math.h>
#include <stdio.h>

#include <string>
#include <vector>

#include <windows.h>
#include <zlib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "../tests/fixtures/images/gif-bitmaps.h"
#include "../tests/fixtures/images/image-writers.h"
#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "graphics/gif-decoder.h"
#include "graphics/image-file.h"

namespace {

using image_writers::bytes;
using image_writers::rgba;

constexpr int rounds = 5; // the fastest round is reported

volatile uint32_t sink; // keeps results observable

// The process id in the name keeps two benchmark runs apart. The caller deletes the file.
std::string temp_file(const char *name, const bytes &data)
{
	char folder[MAX_PATH];
	GetTempPathA(MAX_PATH, folder);
	const std::string path = std::string(folder) + "sorvel-image-bench-" + std::to_string(GetCurrentProcessId()) +
				 "-" + name;
	FILE *file = fopen(path.c_str(), "wb");
	fwrite(data.data(), 1, data.size(), file);
	fclose(file);
	return path;
}

// A photo-like 1920 × 1080 picture: smooth gradients, edges and some grain.
std::vector<rgba> picture(uint32_t width, uint32_t height)
{
	std::vector<rgba> pixels(width * height);
	// A fixed seed gives the same grain, and so the same files to decode, in each run.
	uint32_t state = 1;
	for (uint32_t y = 0; y < height; y++)
		for (uint32_t x = 0; x < width; x++) {
			state = state * 1664525 + 1013904223;
			// The top four bits give 0 to 15, shifted to -8 to 7.
			const int grain = (int)(state >> 28) - 8;
			const double fx = (double)x / width, fy = (double)y / height;
			const bool disc = (x - 600.0) * (x - 600.0) + (y - 500.0) * (y - 500.0) < 300.0 * 300.0;
			// Clamping comes before the cast because converting a double outside the range of
			// uint8_t is undefined; grain of -8 on a black pixel would otherwise get there.
			auto clamp = [](double v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); };
			// The disc of radius 300 around (600, 500) replaces the vertical gradient in green
			// only, which gives the picture a hard edge.
			pixels[y * width + x] = {clamp(255 * fx + grain), clamp(disc ? 220 + grain : 255 * fy + grain),
						 clamp(128 + 100 * sin(fx * 20 + fy * 7) + grain), 255};
		}
	return pixels;
}

// Handed to image_writers::png_rgba as its compressor. The buffer starts at zlib's worst-case
// size; compress2 then writes the real length into size, and the result is cut to it.
bytes zlib_deflate(const bytes &raw)
{
	uLongf size = compressBound((uLong)raw.size());
	bytes out(size, '\0');
	compress2((Bytef *)out.data(), &size, (const Bytef *)raw.data(), (uLong)raw.size(), 6);
	out.resize(size);
	return out;
}

// Best times of two runs measured in alternation, so that both see the same machine load.
template <typename A, typename B> void best_ms(A run_a, B run_b, double *a_ms, double *b_ms)
{
	*a_ms = *b_ms = 1e300;
	// Keeping the minimum rather than the mean drops rounds that were disturbed by other work or
	// slowed by cold caches.
	for (int i = 0; i < rounds; i++) {
		uint64_t start = os_gettime_ns();
		run_a();
		const double a = (double)(os_gettime_ns() - start) / 1e6;
		start = os_gettime_ns();
		run_b();
		const double b = (double)(os_gettime_ns() - start) / 1e6;
		*a_ms = a < *a_ms ? a : *a_ms;
		*b_ms = b < *b_ms ? b : *b_ms;
	}
}

// Opens path and hands every decoded frame to frame_done; false on any failure.
template <typename Fn> bool ffmpeg_decode(const std::string &path, bool all_frames, Fn frame_done)
{
	AVFormatContext *format = nullptr;
	if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
		return false;
	bool ok = false;
	AVCodecContext *codec_context = nullptr;
	AVPacket *packet = av_packet_alloc();
	AVFrame *frame = av_frame_alloc();
	// Unreadable stream information and a file without video both end as a negative index, which
	// skips decoding and goes straight to the cleanup.
	const int stream = avformat_find_stream_info(format, nullptr) >= 0
				   ? av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
				   : -1;
	if (stream >= 0) {
		const AVCodec *codec = avcodec_find_decoder(format->streams[stream]->codecpar->codec_id);
		codec_context = avcodec_alloc_context3(codec);
		avcodec_parameters_to_context(codec_context, format->streams[stream]->codecpar);
		if (avcodec_open2(codec_context, codec, nullptr) >= 0) {
			bool more = true;
			while (more) {
				const bool have_packet = av_read_frame(format, packet) >= 0;
				// At the end of the file a null packet puts the decoder into draining mode, so
				// that frames it still holds back come out in the loop below.
				avcodec_send_packet(codec_context, have_packet ? packet : nullptr);
				av_packet_unref(packet);
				// One packet may yield no frame or several, so frames are taken until the decoder
				// has none ready. With all_frames false, the outer loop stops after the first
				// packet that produced a frame.
				while (avcodec_receive_frame(codec_context, frame) >= 0) {
					frame_done(frame);
					ok = true;
					if (!all_frames)
						more = false;
				}
				// Checked only after the receive loop, so the drained frames are delivered before
				// the loop ends.
				more = more && have_packet;
			}
		}
	}
	// These calls accept null pointers, so they also serve the path on which no codec context was
	// made.
	av_frame_free(&frame);
	av_packet_free(&packet);
	avcodec_free_context(&codec_context);
	avformat_close_input(&format);
	return ok;
}

// Source and target sizes are equal, so sws_scale only converts the pixel format. Setting up the
// scaler and allocating the target are timed with it, since the engine's call also has to deliver
// a newly allocated picture.
void bare_ffmpeg_to_bgra(const std::string &path)
{
	ffmpeg_decode(path, false, [](AVFrame *frame) {
		SwsContext *scaler = sws_getContext(frame->width, frame->height, (AVPixelFormat)frame->format,
						    frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr,
						    nullptr, nullptr);
		uint8_t *data[4];
		int linesize[4];
		av_image_alloc(data, linesize, frame->width, frame->height, AV_PIX_FMT_BGRA, 32);
		sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, data, linesize);
		sink = data[0][0];
		// av_image_alloc puts the planes into a single block that starts at data[0], so one free
		// is enough.
		av_freep(&data[0]);
		sws_freeContext(scaler);
	});
}

void engine_decode(const std::string &path)
{
	gs_color_format format;
	uint32_t cx, cy;
	uint8_t *pixels = gs_create_texture_file_data(path.c_str(), &format, &cx, &cy);
	// A failed decode stores 0 and still yields a time, so a very small engine figure can mean
	// that the file was not decoded.
	sink = pixels ? pixels[0] : 0;
	bfree(pixels);
}

// 100 frames of 640 × 360: a full first frame, then moving rectangles over it, some
// with transparency, as screen-recorded animations are.
bytes animation()
{
	const uint32_t width = 640, height = 360;
	std::vector<rgba> table;
	// The products wrap at 256, which spreads the colours: entry 7 gets red 7 * 37 = 259, stored
	// as 3.
	for (int i = 0; i < 256; i++)
		table.push_back({(uint8_t)(i * 37), (uint8_t)(i * 11), (uint8_t)i, 255});
	std::vector<image_writers::gif_frame_spec> frames;
	for (int n = 0; n < 100; n++) {
		image_writers::gif_frame_spec f;
		if (n == 0) {
			f.width = width;
			f.height = height;
		} else {
			// The rectangle has to stay on the 640 × 360 canvas. x ends at 99 * 3 = 297, so the
			// right edge is at most 617; y wraps at 180, so frame 89 starts at 178 and ends at
			// 358, and frame 90 starts at 0 again.
			f.x = (uint32_t)(n * 3) % 320;
			f.y = (uint32_t)(n * 2) % 180;
			f.width = 320;
			f.height = 180;
			// Frames 3, 6, 9 and so on make index 0 transparent, so the picture below shows
			// through them.
			f.transparent = n % 3 == 0 ? 0 : -1;
		}
		// The frame number is part of the pattern, so the pixels change from frame to frame as
		// well as the position.
		for (uint32_t y = 0; y < f.height; y++)
			for (uint32_t x = 0; x < f.width; x++)
				f.indices.push_back((uint8_t)(((x + n) / 8 + (y / 8) * 3 + (x * y) / 97) % 256));
		f.delay = 4;
		frames.push_back(f);
	}
	return image_writers::gif(width, height, table, 0, frames);
}

} // namespace

void run_image_bench()
{
	const uint32_t width = 1920, height = 1080;
	const std::vector<rgba> pixels = picture(width, height);
	const std::string jpeg = temp_file("photo.jpg", image_writers::jpeg(width, height, pixels, true, 6));
	const std::string png = temp_file("photo.png", image_writers::png_rgba(width, height, pixels, zlib_deflate));

	printf("image decoding, best of %d rounds\n", rounds);
	// path is a reference to the strings above, which must outlive this array.
	const struct {
		const char *name;
		const std::string &path;
	} stills[] = {{"JPEG 1920x1080", jpeg}, {"PNG  1920x1080 RGBA", png}};
	for (const auto &still : stills) {
		double engine, bare;
		best_ms([&] { engine_decode(still.path); }, [&] { bare_ffmpeg_to_bgra(still.path); }, &engine, &bare);
		printf("%-22s gs_create_texture_file_data %8.2f ms   bare FFmpeg + sws_scale %8.2f ms   ratio %5.2fx\n",
		       still.name, engine, bare, engine / bare);
	}

	const bytes gif = animation();
	const std::string gif_path = temp_file("animation.gif", gif);
	int ffmpeg_frames = 0;
	double ours, ffmpeg;
	best_ms(
		[&] {
			// Our decoder starts from the bytes in memory, while FFmpeg's time below includes
			// opening and probing the file.
			gif_animation animation;
			gif_create(&animation, &gif_bitmaps::callbacks);
			gif_initialise(&animation, gif.size(), (const unsigned char *)gif.data());
			// Frames are decoded in ascending order, because a partial GIF frame is drawn over
			// what earlier ones left.
			for (unsigned int i = 0; i < animation.frame_count; i++)
				gif_decode_frame(&animation, i);
			sink = ((const uint32_t *)animation.frame_image)[0];
			gif_finalise(&animation);
		},
		[&] {
			// Reset in each round, so the printed count is that of one pass, not the sum over the
			// rounds.
			ffmpeg_frames = 0;
			ffmpeg_decode(gif_path, true, [&](AVFrame *frame) {
				ffmpeg_frames++;
				sink = frame->data[0][0];
			});
		},
		&ours, &ffmpeg);
	// A ratio above 1 means that our decoder took longer.
	printf("GIF 100 frames 640x360 (%zu bytes): our decoder %8.2f ms   FFmpeg (%d frames) %8.2f ms   ratio %5.2fx\n",
	       gif.size(), ours, ffmpeg_frames, ffmpeg, ours / ffmpeg);

	// The files are opened again in each round, so they can go only after the last measurement.
	DeleteFileA(jpeg.c_str());
	DeleteFileA(png.c_str());
	DeleteFileA(gif_path.c_str());
}
