// CPU time of a microphone source's capture thread per second of 48 kHz stereo audio,
// against a bare event-driven WASAPI capture loop on the same endpoint in the same run.
// Run under the test environment (tools/wine-env.sh) while a tone plays into sink `mic`:
//   paplay --latency-msec=20 --device=mic tone.wav & wine audio-capture-bench.exe [seconds [rounds]]

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/com-ptr.h"
#include "engine-harness.h"
#include "wasapi-notify.h"

namespace {

double ThreadCpuSeconds(HANDLE thread)
{
	FILETIME created, exited, kernel, user;
	if (!GetThreadTimes(thread, &created, &exited, &kernel, &user))
		return 0;
	auto to_s = [](FILETIME t) { return (double)(((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime) / 1e7; };
	return to_s(kernel) + to_s(user);
}

/* The thread of this process whose description is name, opened for querying. */
HANDLE FindNamedThread(const wchar_t *name)
{
	using GetDescriptionFn = HRESULT(WINAPI *)(HANDLE, PWSTR *);
	auto get_description = (GetDescriptionFn)(void *)GetProcAddress(GetModuleHandleW(L"kernelbase.dll"),
									"GetThreadDescription");
	if (!get_description)
		return nullptr;
	HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
	THREADENTRY32 entry = {sizeof(entry)};
	HANDLE found = nullptr;
	for (BOOL more = Thread32First(snapshot, &entry); more && !found; more = Thread32Next(snapshot, &entry)) {
		if (entry.th32OwnerProcessID != GetCurrentProcessId())
			continue;
		HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
		PWSTR description = nullptr;
		if (thread && SUCCEEDED(get_description(thread, &description)) && description &&
		    wcscmp(description, name) == 0)
			found = thread;
		else if (thread)
			CloseHandle(thread);
		LocalFree(description);
	}
	CloseHandle(snapshot);
	return found;
}

struct BareResult {
	double cpu = 0;
	uint64_t frames = 0;
};

/* The least a capture thread can do: wait for the event, take and give back packets. */
BareResult BareCapture(const std::wstring &id, double seconds)
{
	BareResult result;
	com_ptr<IMMDeviceEnumerator> enumerator;
	com_ptr<IMMDevice> device;
	com_ptr<IAudioClient> client;
	com_ptr<IAudioCaptureClient> capture;
	co_task_mem_ptr<WAVEFORMATEX> format;
	win_handle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
	if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
				    enumerator.put_void())) ||
	    FAILED(enumerator->GetDevice(id.c_str(), device.put())) ||
	    FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void())) ||
	    FAILED(client->GetMixFormat(format.put())) ||
	    FAILED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 50000000, 0,
				      format.get(), nullptr)) ||
	    FAILED(client->GetService(__uuidof(IAudioCaptureClient), capture.put_void())) ||
	    FAILED(client->SetEventHandle(event)) || FAILED(client->Start())) {
		printf("bare capture could not open the endpoint\n");
		return result;
	}
	const double start_cpu = ThreadCpuSeconds(GetCurrentThread());
	const ULONGLONG end = GetTickCount64() + (ULONGLONG)(seconds * 1000);
	while (GetTickCount64() < end) {
		WaitForSingleObject(event, 500);
		UINT32 size = 0;
		while (SUCCEEDED(capture->GetNextPacketSize(&size)) && size) {
			BYTE *data;
			UINT32 frames;
			DWORD flags;
			if (FAILED(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr)))
				break;
			result.frames += frames;
			capture->ReleaseBuffer(frames);
		}
	}
	result.cpu = ThreadCpuSeconds(GetCurrentThread()) - start_cpu;
	client->Stop();
	return result;
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IONBF, 0);
	const double seconds = argc > 1 ? atof(argv[1]) : 10.0;
	const int rounds = argc > 2 ? atoi(argv[2]) : 6;
	CaptureLog quiet;
	if (!StartTestEngine()) {
		printf("engine did not start\n");
		return 1;
	}

	std::string id;
	{
		std::vector<WASAPIDeviceEntry> devices;
		GetWASAPIAudioDevices(devices, true);
		for (const auto &device : devices)
			if (device.name == "Test Microphone")
				id = device.id;
	}
	if (id.empty()) {
		printf("no \"Test Microphone\" endpoint\n");
		StopTestEngine();
		return 1;
	}

	// The platform's own cost of a packet moves by half between runs on an idle machine, so
	// the two loops take turns, the order swapped every round, and the figure is the median
	// of the rounds' ratios beside the ratio of their sums.
	std::vector<double> ratios;
	double source_ms = 0, source_s = 0, bare_ms = 0, bare_s = 0;
	for (int round = 0; round < rounds; round++) {
		BareResult bare;
		auto run_bare = [&] {
			std::thread([&] {
				CoInitializeEx(nullptr, COINIT_MULTITHREADED);
				bare = BareCapture(Utf8ToWide(id.c_str()), seconds);
				CoUninitialize();
			}).join();
		};
		if (round % 2 == 0)
			run_bare();

		double cpu = 0;
		size_t frames = 0;
		{
			TestSource source("wasapi_input_capture", "bench source", id.c_str());
			// The harness's recording of every sample (growing vectors, fresh pages) ran on
			// the capture thread and doubled what it measured; only the frames are counted.
			source.CountFramesOnly();
			source.WaitForFrames(48000 / 2, 5000);
			HANDLE thread = FindNamedThread(L"win-audcap: capture thread");
			if (!thread) {
				printf("capture thread not found\n");
				break;
			}
			const size_t frames_before = source.FrameCount();
			const double cpu_before = ThreadCpuSeconds(thread);
			Sleep((DWORD)(seconds * 1000));
			cpu = ThreadCpuSeconds(thread) - cpu_before;
			frames = source.FrameCount() - frames_before;
			CloseHandle(thread);
		}
		if (round % 2 == 1)
			run_bare();

		const double audio_s = (double)frames / 48000.0, bare_audio_s = (double)bare.frames / 48000.0;
		const double per_s = audio_s > 0 ? cpu * 1000.0 / audio_s : 0;
		const double bare_per_s = bare_audio_s > 0 ? bare.cpu * 1000.0 / bare_audio_s : 0;
		printf("round %d: capture source %.2f ms CPU per second of audio (%.1f s captured); "
		       "bare WASAPI loop %.2f ms (%.1f s); ratio %.2f\n",
		       round + 1, per_s, audio_s, bare_per_s, bare_audio_s, bare_per_s > 0 ? per_s / bare_per_s : 0);
		if (per_s > 0 && bare_per_s > 0)
			ratios.push_back(per_s / bare_per_s);
		source_ms += cpu * 1000.0;
		source_s += audio_s;
		bare_ms += bare.cpu * 1000.0;
		bare_s += bare_audio_s;
	}
	if (!ratios.empty() && source_s > 0 && bare_s > 0 && bare_ms > 0) {
		std::sort(ratios.begin(), ratios.end());
		const size_t n = ratios.size();
		const double median = n % 2 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2.0;
		printf("all %zu rounds: capture source %.2f ms, bare WASAPI loop %.2f ms CPU per second of audio; "
		       "ratio of the sums %.2f, median of the rounds' ratios %.2f\n",
		       n, source_ms / source_s, bare_ms / bare_s, (source_ms / source_s) / (bare_ms / bare_s), median);
	}
	StopTestEngine();
	return 0;
}
