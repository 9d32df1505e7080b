// Cost of converting one 1920x1080 BGRA frame to NV12 through the engine's video scaler, next
// to a bare libswscale call on the same frame and a memcpy of one NV12 frame, in the same run;
// then the engine's graphics thread at 1920x1080 on Direct3D 11 (render, NV12 conversion,
// read-back, delivery to a raw consumer): its CPU time per frame next to the same memcpy.
// Prints figures only; nothing here passes or fails.

#include <windows.h>

#include <algorithm>
#include <stdio.h>
#include <string.h>
#include <vector>

#include "foundation/base.h"
#include "foundation/os-time.h"
#include "foundation/threading.h"
#include "media/video-frame.h"
#include "media/video-scaler.h"
#include "objects/kiv.h"
#include "video-reset.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

constexpr uint32_t width = 1920;
constexpr uint32_t height = 1080;
constexpr int frames_per_round = 30;
constexpr int rounds = 8; // the fastest round is reported

volatile uint8_t sink; // keeps results observable

// Nanoseconds per frame of one round of run.
template <typename Fn> double ns_per_frame(Fn run)
{
	const uint64_t start = os_gettime_ns();
	for (int i = 0; i < frames_per_round; i++)
		run(i);
	return (double)(os_gettime_ns() - start) / frames_per_round;
}

void print(const char *name, double ns, double baseline_ns, double memcpy_ns)
{
	printf("%-40s %9.1f us per frame  %6.3fx bare sws_scale  %7.1fx memcpy\n", name, ns / 1000.0, ns / baseline_ns,
	       ns / memcpy_ns);
}

// The graphics thread's handle, taken from a tick callback (which runs on it).
HANDLE graphics_thread = nullptr;

void grab_graphics_thread(void *, float)
{
	if (!graphics_thread)
		DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &graphics_thread, 0, FALSE,
				DUPLICATE_SAME_ACCESS);
}

uint64_t thread_cpu_ns(HANDLE thread)
{
	FILETIME created, exited, kernel, user;
	if (!GetThreadTimes(thread, &created, &exited, &kernel, &user))
		return 0;
	auto ns = [](FILETIME t) { return ((uint64_t)t.dwHighDateTime << 32 | t.dwLowDateTime) * 100; };
	return ns(kernel) + ns(user);
}

struct frame_counter {
	os_event_t *event;
	volatile long frames;
};

void count_frame(void *param, struct video_data *)
{
	frame_counter *counter = (frame_counter *)param;
	InterlockedIncrement(&counter->frames);
	os_event_signal(counter->event);
}

bool wait_frames(frame_counter &counter, long count)
{
	const uint64_t end = os_gettime_ns() + 60000000000ULL;
	while (counter.frames < count) {
		if (os_gettime_ns() > end)
			return false;
		os_event_timedwait(counter.event, 1000);
	}
	return true;
}

// The engine finds its back end and data files relative to the program's folder.
void enter_program_folder(void)
{
	wchar_t path[MAX_PATH];
	DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
	while (length && path[length - 1] != L'\\')
		length--;
	path[length] = 0;
	SetCurrentDirectoryW(path);
}

int graphics_thread_bench(double memcpy_ns)
{
	enter_program_folder();
	if (!kiv_startup("en-US", nullptr, nullptr))
		return 1;
	base_set_log_handler([](int, const char *, va_list, void *) {}, nullptr);

	const int reset = reset_video_d3d11(width, height);
	if (reset != KIV_VIDEO_SUCCESS) {
		fprintf(stderr, "kiv_reset_video failed: %d\n", reset);
		kiv_shutdown();
		return 1;
	}

	frame_counter counter = {};
	os_event_init(&counter.event, OS_EVENT_TYPE_AUTO);
	kiv_add_tick_callback(grab_graphics_thread, nullptr);
	kiv_add_raw_video_callback(nullptr, count_frame, &counter);

	constexpr long warm_up = 15;
	constexpr long measured = 150;
	int result = 1;
	if (wait_frames(counter, warm_up) && graphics_thread) {
		const uint64_t cpu_start = thread_cpu_ns(graphics_thread);
		const uint32_t frames_start = kiv_get_total_frames();
		const uint32_t lagged_start = kiv_get_lagged_frames();
		if (wait_frames(counter, warm_up + measured)) {
			const uint32_t frames = kiv_get_total_frames() - frames_start;
			const double cpu_per_frame = (double)(thread_cpu_ns(graphics_thread) - cpu_start) / frames;
			printf("\ngraphics thread, 1920x1080 NV12 at 30/1 on Direct3D 11, %u frames\n", frames);
			printf("%-40s %9.1f us per frame  %7.1fx memcpy\n", "graphics thread CPU", cpu_per_frame / 1000.0,
			       cpu_per_frame / memcpy_ns);
			printf("%-40s %9.1f us per frame  %7.1fx memcpy\n", "graphics thread wall (render to tasks)",
			       (double)kiv_get_average_frame_time_ns() / 1000.0,
			       (double)kiv_get_average_frame_time_ns() / memcpy_ns);
			printf("%-40s %9u of %u\n", "lagged frames", kiv_get_lagged_frames() - lagged_start, frames);
			result = 0;
		}
	}

	kiv_remove_raw_video_callback(count_frame, &counter);
	kiv_remove_tick_callback(grab_graphics_thread, nullptr);
	kiv_shutdown();
	if (graphics_thread)
		CloseHandle(graphics_thread);
	os_event_destroy(counter.event);
	return result;
}

} // namespace

int main()
{
	// A gradient with coloured bars, so the converter sees varied pixels.
	std::vector<uint8_t> bgra((size_t)width * height * 4);
	for (uint32_t y = 0; y < height; y++) {
		for (uint32_t x = 0; x < width; x++) {
			uint8_t *p = &bgra[((size_t)y * width + x) * 4];
			p[0] = (uint8_t)(x * 255 / width);
			p[1] = (uint8_t)(y * 255 / height);
			p[2] = (uint8_t)((x / 240) * 36);
			p[3] = 255;
		}
	}
	const uint8_t *in_planes[8] = {bgra.data()};
	const uint32_t in_lines[8] = {width * 4};

	const struct video_conversion_info src = {VIDEO_FORMAT_BGRA, width, height, VIDEO_RANGE_FULL, VIDEO_CS_709};
	const struct video_conversion_info dst = {VIDEO_FORMAT_NV12, width, height, VIDEO_RANGE_PARTIAL, VIDEO_CS_709};

	video_scaler_t *scaler = nullptr;
	if (video_scaler_create(&scaler, &dst, &src, VIDEO_SCALE_FAST_BILINEAR) != VIDEO_SCALER_SUCCESS) {
		fprintf(stderr, "video_scaler_create failed\n");
		return 1;
	}
	struct video_frame out = {};
	video_frame_init(&out, VIDEO_FORMAT_NV12, width, height);

	SwsContext *bare = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_NV12,
					  SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
	const int *coefficients = sws_getCoefficients(SWS_CS_ITU709);
	sws_setColorspaceDetails(bare, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
	uint8_t *bare_planes[4] = {};
	int bare_lines[4] = {};
	av_image_alloc(bare_planes, bare_lines, width, height, AV_PIX_FMT_NV12, 32);
	const int bare_in_lines[4] = {(int)width * 4};

	const size_t nv12_bytes = (size_t)width * height * 3 / 2;
	std::vector<uint8_t> copy_src(nv12_bytes, 0x80), copy_dst(nv12_bytes);

	auto copy_frame = [&](int i) {
		copy_src[0] = (uint8_t)i;
		memcpy(copy_dst.data(), copy_src.data(), nv12_bytes);
		sink = copy_dst[(size_t)i * 4099 % nv12_bytes];
	};
	auto bare_frame = [&](int) {
		sws_scale(bare, in_planes, bare_in_lines, 0, height, bare_planes, bare_lines);
		sink = bare_planes[0][0];
	};
	auto scaler_frame = [&](int) {
		video_scaler_scale(scaler, out.data, out.linesize, in_planes, in_lines);
		sink = out.data[1][0];
	};

	// The three take turns within each round, so a busy machine slows them alike; the
	// fastest round of each is kept.
	double memcpy_ns = 1e300, bare_ns = 1e300, scaler_ns = 1e300;
	for (int r = 0; r < rounds; r++) {
		memcpy_ns = std::min(memcpy_ns, ns_per_frame(copy_frame));
		bare_ns = std::min(bare_ns, ns_per_frame(bare_frame));
		scaler_ns = std::min(scaler_ns, ns_per_frame(scaler_frame));
	}

	printf("1920x1080 BGRA -> NV12, best of %d rounds of %d frames\n", rounds, frames_per_round);
	print("memcpy of one NV12 frame (baseline)", memcpy_ns, bare_ns, memcpy_ns);
	print("bare sws_scale", bare_ns, bare_ns, memcpy_ns);
	print("video_scaler_scale (scale + copy-out)", scaler_ns, bare_ns, memcpy_ns);

	av_freep(&bare_planes[0]);
	sws_freeContext(bare);
	video_frame_free(&out);
	video_scaler_destroy(scaler);
	return graphics_thread_bench(memcpy_ns);
}
