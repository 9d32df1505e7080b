// vcam-bench: the frame scaler against libswscale's point sampling, and one frame
// through the frame queue against a plain copy of it. Prints times and ratios.
#include "frame-queue.h"
#include "frame-scaler.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

// The counter's frequency is fixed while the system runs, so the static initialiser asks for it
// once. At 10,000,000 ticks a second, a difference of 25,000 ticks comes out as 2.5 ms.
double now_ms()
{
	static LARGE_INTEGER frequency = [] {
		LARGE_INTEGER f;
		QueryPerformanceFrequency(&f);
		return f;
	}();
	LARGE_INTEGER t;
	QueryPerformanceCounter(&t);
	return (double)t.QuadPart * 1000.0 / (double)frequency.QuadPart;
}

// The first call is not timed, which keeps cold caches and first-touch page faults out of the
// mean. runs is the divisor and must not be zero.
template <typename Fn>
double per_call_ms(int runs, Fn fn)
{
	fn();
	const double start = now_ms();
	for (int i = 0; i < runs; i++)
		fn();
	return (now_ms() - start) / runs;
}

constexpr int sw = 1920, sh = 1080, dw = 1280, dh = 720, runs = 100;

void bench_scaler(const char *name, int32_t target, AVPixelFormat av_format, const std::vector<uint8_t> &src)
{
	frame_scaler s;
	frame_scaler_init(&s, target, dw, dh, sw, sh);
	std::vector<uint8_t> dst(frame_scaler_dst_size(&s));
	const double ours = per_call_ms(runs, [&] { frame_scaler_run(&s, dst.data(), src.data()); });

	SwsContext *sws = sws_getContext(sw, sh, AV_PIX_FMT_NV12, dw, dh, av_format, SWS_POINT, nullptr, nullptr,
					 nullptr);
	// NV12 keeps 1920 x 1080 = 2,073,600 luma bytes first, then rows of interleaved chroma. A
	// chroma row has as many bytes as a luma row, hence the equal strides.
	const uint8_t *src_planes[4] = {src.data(), src.data() + sw * sh, nullptr, nullptr};
	const int src_strides[4] = {sw, sw, 0, 0};
	uint8_t *dst_planes[4] = {dst.data(), nullptr, nullptr, nullptr};
	int dst_strides[4] = {dw, 0, 0, 0};
	if (av_format == AV_PIX_FMT_NV12) {
		dst_planes[1] = dst.data() + dw * dh;
		dst_strides[1] = dw;
	} else if (av_format == AV_PIX_FMT_YUV420P) {
		// I420 has two quarter-size chroma planes: the first starts at byte 921,600, the second
		// 230,400 bytes later at 1,152,000, both with rows of 640 bytes.
		dst_planes[1] = dst.data() + dw * dh;
		dst_planes[2] = dst_planes[1] + dw * dh / 4;
		dst_strides[1] = dst_strides[2] = dw / 2;
	} else {
		// Packed 4:2:2 has a single plane with two bytes a pixel, so a row takes 2,560 bytes.
		dst_strides[0] = dw * 2;
	}
	const double theirs =
		per_call_ms(runs, [&] { sws_scale(sws, src_planes, src_strides, 0, sh, dst_planes, dst_strides); });
	sws_freeContext(sws);
	printf("scaler %-5s 1920x1080 -> 1280x720: %.3f ms, swscale SWS_POINT %.3f ms, ratio %.2f\n", name, ours,
	       theirs, ours / theirs);
}

void bench_queue(const std::vector<uint8_t> &src)
{
	frame_queue *writer = frame_queue_create(sw, sh, 333333);
	if (!writer) {
		printf("queue: could not create (name in use)\n");
		return;
	}
	const uint8_t *planes[2] = {src.data(), src.data() + sw * sh};
	const uint32_t linesize[2] = {sw, sw};
	frame_queue_write(writer, planes, linesize, 0);
	frame_queue *reader = frame_queue_open();
	frame_queue_get_state(reader);
	frame_scaler s;
	// Source and target sizes are equal, so the figure can be set against a memcpy of the same
	// frame.
	frame_scaler_init(&s, FRAME_SCALER_NV12, sw, sh, sw, sh);
	std::vector<uint8_t> dst(src.size());
	uint64_t ts = 0;
	const double queue = per_call_ms(runs, [&] {
		frame_queue_write(writer, planes, linesize, ++ts);
		frame_queue_read(reader, &s, dst.data(), &ts);
	});
	const double copy = per_call_ms(runs, [&] { memcpy(dst.data(), src.data(), src.size()); });
	printf("queue write+read 1920x1080 NV12: %.3f ms, memcpy %.3f ms, ratio %.2f\n", queue, copy, queue / copy);
	frame_queue_close(reader);
	frame_queue_close(writer);
}

} // namespace

int main()
{
	std::vector<uint8_t> src((size_t)sw * sh * 3 / 2);
	// i * 31 alone repeats every 256 bytes; the shifted term adds one every 2,048 bytes, so the
	// rows are not all alike.
	for (size_t i = 0; i < src.size(); i++)
		src[i] = (uint8_t)(i * 31 + (i >> 11));
	bench_scaler("NV12", FRAME_SCALER_NV12, AV_PIX_FMT_NV12, src);
	bench_scaler("I420", FRAME_SCALER_I420, AV_PIX_FMT_YUV420P, src);
	bench_scaler("YUY2", FRAME_SCALER_YUY2, AV_PIX_FMT_YUYV422, src);
	bench_queue(src);
	return 0;
}
