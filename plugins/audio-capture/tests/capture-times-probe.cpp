// Measures what a capture endpoint reports of its packets: the device position and the
// counter time GetBuffer gives beside each one, against when the packet was in hand. Run
// by hand in the test environment (tools/wine-env.sh) to see whether the platform's times
// are usable for stamping:
//   capture-times-probe [seconds] [late ms] [--packets]
// Opens the default communications capture endpoint; once a second the thread sleeps
// `late ms` before draining, as a capture thread held up elsewhere would. Prints a summary
// (with --packets also a line per packet).

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "capture-clock.h"
#include "foundation/com-ptr.h"

namespace {

struct PacketReport {
	uint64_t position, qpc_100ns, arrival_100ns;
	uint32_t frames, flags;
	bool after_stall;
};

uint64_t Now100ns()
{
	LARGE_INTEGER counter, freq;
	QueryPerformanceCounter(&counter);
	QueryPerformanceFrequency(&freq);
	return (uint64_t)((unsigned __int128)counter.QuadPart * 10000000 / freq.QuadPart);
}

int Fail(const char *what, HRESULT hr)
{
	printf("%s failed: %08lX\n", what, (unsigned long)hr);
	return 1;
}

} // namespace

int main(int argc, char **argv)
{
	const int seconds = argc > 1 ? atoi(argv[1]) : 6;
	const int late_ms = argc > 2 ? atoi(argv[2]) : 150;
	const bool each_packet = argc > 3 && strcmp(argv[3], "--packets") == 0;

	CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	com_ptr<IMMDeviceEnumerator> enumerator;
	HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
				      enumerator.put_void());
	if (FAILED(hr))
		return Fail("CoCreateInstance", hr);
	com_ptr<IMMDevice> device;
	if (FAILED(hr = enumerator->GetDefaultAudioEndpoint(eCapture, eCommunications, device.put())))
		return Fail("GetDefaultAudioEndpoint", hr);
	com_ptr<IAudioClient> client;
	if (FAILED(hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void())))
		return Fail("Activate", hr);
	co_task_mem_ptr<WAVEFORMATEX> format;
	if (FAILED(hr = client->GetMixFormat(format.put())))
		return Fail("GetMixFormat", hr);
	const uint32_t rate = format.get()->nSamplesPerSec;
	if (FAILED(hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 50000000, 0,
					   format.get(), nullptr)))
		return Fail("Initialize", hr);
	win_handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
	client->SetEventHandle(event);
	com_ptr<IAudioCaptureClient> capture;
	if (FAILED(hr = client->GetService(__uuidof(IAudioCaptureClient), capture.put_void())))
		return Fail("GetService", hr);
	LARGE_INTEGER freq;
	QueryPerformanceFrequency(&freq);
	printf("counter frequency %lld Hz, mix format %u Hz\n", (long long)freq.QuadPart, rate);

	std::vector<PacketReport> packets;
	const uint64_t start = Now100ns();
	uint64_t next_stall = start + 10000000;
	if (FAILED(hr = client->Start()))
		return Fail("Start", hr);
	while (Now100ns() - start < (uint64_t)seconds * 10000000) {
		WaitForSingleObject(event, 500);
		bool stalled = false;
		if (late_ms && Now100ns() > next_stall) {
			Sleep(late_ms);
			next_stall += 10000000;
			stalled = true;
		}
		UINT32 size = 0;
		while (SUCCEEDED(capture->GetNextPacketSize(&size)) && size) {
			BYTE *data;
			UINT32 frames;
			DWORD flags;
			UINT64 position = 0, qpc = 0;
			if (FAILED(hr = capture->GetBuffer(&data, &frames, &flags, &position, &qpc)))
				return Fail("GetBuffer", hr);
			packets.push_back({position, qpc, Now100ns(), frames, flags, stalled});
			capture->ReleaseBuffer(frames);
		}
	}
	client->Stop();
	if (packets.empty())
		return Fail("capture (no packet)", E_FAIL);

	/* The offset of a packet is its counter time less its position's time: constant for
	 * an endpoint that notes each packet at its first frame. */
	int position_gaps = 0, counter_back = 0, noted_together = 0, zero_times = 0, longest_run = 0, run = 0;
	double offset_min = 1e300, offset_max = -1e300, worst_age_ms = 0, worst_ahead_ms = 0;
	const double first_offset_ms = packets[0].qpc_100ns / 1e4 - FramesToNs(packets[0].position, rate) / 1e6;
	for (size_t i = 0; i < packets.size(); i++) {
		const PacketReport &p = packets[i];
		const double offset_ms = p.qpc_100ns / 1e4 - FramesToNs(p.position, rate) / 1e6;
		const double age_ms = ((double)p.arrival_100ns - (double)p.qpc_100ns) / 1e4;
		zero_times += p.qpc_100ns == 0;
		offset_min = offset_ms < offset_min ? offset_ms : offset_min;
		offset_max = offset_ms > offset_max ? offset_ms : offset_max;
		worst_age_ms = age_ms > worst_age_ms ? age_ms : worst_age_ms;
		worst_ahead_ms = -age_ms > worst_ahead_ms ? -age_ms : worst_ahead_ms;
		if (i) {
			const PacketReport &prev = packets[i - 1];
			position_gaps += p.position != prev.position + prev.frames;
			counter_back += p.qpc_100ns < prev.qpc_100ns;
			const bool together = (p.qpc_100ns - prev.qpc_100ns) * 4 < FramesToNs(prev.frames, rate) / 100;
			noted_together += together;
			run = together ? run + 1 : 0;
			longest_run = run > longest_run ? run : longest_run;
		}
		if (each_packet)
			printf("packet %zu: position %llu, frames %u, flags %u, counter %llu, offset %.3f ms from the first, "
			       "in hand %.3f ms later%s\n",
			       i, (unsigned long long)p.position, p.frames, p.flags, (unsigned long long)p.qpc_100ns,
			       offset_ms - first_offset_ms, age_ms, p.after_stall ? " (after a stall)" : "");
	}
	printf("packets %zu: positions in frames, %d gaps; counter times in 100 ns units, %d zero, %d going back\n",
	       packets.size(), position_gaps, zero_times, counter_back);
	printf("offset (counter time less position time) spread %.2f ms; %d packets noted with the one before, "
	       "at most %d in a row\n",
	       offset_max - offset_min, noted_together, longest_run + 1);
	printf("counter time before the packet was in hand by up to %.2f ms, after it by up to %.2f ms\n", worst_age_ms,
	       worst_ahead_ms);
	printf("probe finished\n");
	return 0;
}
