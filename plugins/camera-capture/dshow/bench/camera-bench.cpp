// The capture graph's sample path at 1080p: a raw YUY2 sample from receipt to the
// video callback, and an MJPEG picture split over two samples gathered into one packet,
// each against a plain memcpy of the same bytes measured in the same run.

#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <vector>

#include "../tests/capture-fakes.h"
#include "capture-graph.h"

namespace {

double now_us()
{
	static LARGE_INTEGER freq = [] {
		LARGE_INTEGER f;
		QueryPerformanceFrequency(&f);
		return f;
	}();
	LARGE_INTEGER t;
	QueryPerformanceCounter(&t);
	return (double)t.QuadPart * 1e6 / (double)freq.QuadPart;
}

template <typename Work>
double per_call_us(int rounds, Work work)
{
	work(); // warm caches and first allocations
	const double start = now_us();
	for (int i = 0; i < rounds; i++)
		work();
	return (now_us() - start) / rounds;
}

volatile unsigned sink_byte;

} // namespace

int main()
{
	CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	const int rounds = 200;
	const size_t yuy2_bytes = 1920 * 1080 * 2;
	std::vector<unsigned char> copy(yuy2_bytes);

	// Raw YUY2: the callback reads one byte of what it was handed, as a consumer would.
	DShow::HDevice raw;
	raw.videoConfig.format = VideoFormat::YUY2;
	raw.videoConfig.callback = [](const DShow::VideoConfig &, unsigned char *data, size_t, long long, long long,
				      long) { sink_byte = data[0]; };
	fakes::FakeSample frame(yuy2_bytes, true, 0, 333333, 0x80);
	const double path_raw = per_call_us(rounds, [&] { raw.ReceiveSample(true, &frame); });
	const double memcpy_raw = per_call_us(rounds, [&] {
		memcpy(copy.data(), frame.bytes.data(), yuy2_bytes);
		sink_byte = copy[0];
	});
	printf("raw YUY2 1080p receipt to callback: %.2f us/frame; memcpy of it: %.2f us; ratio %.5f\n", path_raw,
	       memcpy_raw, path_raw / memcpy_raw);

	// MJPEG of a typical 1080p size, arriving as a timed and an untimed part.
	const size_t part = 150000;
	DShow::HDevice mjpeg;
	mjpeg.videoConfig.format = VideoFormat::MJPEG;
	mjpeg.videoConfig.callback = [](const DShow::VideoConfig &, unsigned char *data, size_t, long long, long long,
					long) { sink_byte = data[0]; };
	fakes::FakeSample head(part, true, 0, 333333, 0xFF), tail(part, false, 0, 0, 0xD9);
	const double path_packet = per_call_us(rounds, [&] {
		mjpeg.ReceiveSample(true, &head);
		mjpeg.ReceiveSample(true, &tail);
	});
	const double memcpy_packet = per_call_us(rounds, [&] {
		memcpy(copy.data(), head.bytes.data(), part);
		memcpy(copy.data() + part, tail.bytes.data(), part);
		sink_byte = copy[0];
	});
	printf("MJPEG 1080p packet gathered from two samples: %.2f us/packet; memcpy of it: %.2f us; ratio %.3f\n",
	       path_packet, memcpy_packet, path_packet / memcpy_packet);
	CoUninitialize();
	return 0;
}
