// CPU time of a microphone source's capture thread per second of 48 kHz stereo audio,
// against a bare event-driven WASAPI capture loop on the same endpoint in the same run, and
// against the same loop that also reads every packet once (splits it into the two float
// planes the engine mixes in): the least work that hands the samples on.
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
#include "foundation/threading.h"
#include "engine-harness.h"
#include "wasapi-notify.h"

namespace {

std::string ReadSmallFile(const std::string &path)
{
	std::string text;
	if (FILE *file = fopen(path.c_str(), "rb")) {
		char buffer[256];
		const size_t got = fread(buffer, 1, sizeof(buffer), file);
		text.assign(buffer, got);
		fclose(file);
	}
	return text;
}

/* The numbered entries of a /proc folder, as seen through Wine's drive Z:. */
std::vector<std::string> ProcEntries(const std::string &folder)
{
	std::vector<std::string> names;
	WIN32_FIND_DATAA entry;
	HANDLE find = FindFirstFileA((folder + "*").c_str(), &entry);
	if (find == INVALID_HANDLE_VALUE)
		return names;
	do {
		if (entry.cFileName[0] >= '0' && entry.cFileName[0] <= '9')
			names.push_back(entry.cFileName);
	} while (FindNextFileA(find, &entry));
	FindClose(find);
	return names;
}

/* Under Wine, the Linux folder (Z:\proc\PID\task\TID\) of the thread whose system name
 * begins as name does (the kernel keeps 15 characters; the names used here are unique on
 * the machine); empty when there is none, as on Windows. Wine opens files in its server,
 * so /proc/self would be the server: the thread is found by its name instead. */
std::string FindKernelThread(const char *name)
{
	const std::string wanted = std::string(name).substr(0, 15);
	for (const std::string &pid : ProcEntries("Z:\\proc\\")) {
		const std::string tasks = "Z:\\proc\\" + pid + "\\task\\";
		for (const std::string &tid : ProcEntries(tasks)) {
			std::string comm = ReadSmallFile(tasks + tid + "\\comm");
			while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r'))
				comm.pop_back();
			if (comm == wanted)
				return tasks + tid + "\\";
		}
	}
	return {};
}

/* The thread's CPU time in s: the Linux kernel's nanosecond count (schedstat) when its
 * folder is known, else Windows' own. Wine counts a thread's times in 10 ms steps, a
 * quarter of what a 20 s round of the bare loop takes, so a round's figure moved by up to
 * 25 % on that alone. */
double ThreadCpuSeconds(HANDLE thread, const std::string &kernel_thread)
{
	if (!kernel_thread.empty()) {
		const std::string stat = ReadSmallFile(kernel_thread + "schedstat");
		if (!stat.empty())
			return (double)strtoull(stat.c_str(), nullptr, 10) / 1e9;
	}
	FILETIME created, exited, kernel, user;
	if (!GetThreadTimes(thread, &created, &exited, &kernel, &user))
		return 0;
	auto to_s = [](FILETIME t) { return (double)(((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime) / 1e7; };
	return to_s(kernel) + to_s(user);
}

const char bare_thread_name[] = "bench-bare-loop";
const char capture_thread_name[] = "win-audcap: capture thread";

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
	bool kernel_clock = false; /* cpu came from the kernel's count */
	float last_sample = 0;     /* read back, so that the split is not left out */
};

/* The least a capture thread can do: wait for the event, take and give back packets; with
 * read_packets, also split each packet into two planes. */
BareResult BareCapture(const std::wstring &id, double seconds, bool read_packets)
{
	std::vector<float> planes[2];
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
	const std::string kernel_thread = FindKernelThread(bare_thread_name);
	const double start_cpu = ThreadCpuSeconds(GetCurrentThread(), kernel_thread);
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
			if (read_packets && format->nChannels == 2 && format->nBlockAlign == 8 &&
			    !(flags & AUDCLNT_BUFFERFLAGS_SILENT)) {
				const float *samples = reinterpret_cast<const float *>(data);
				for (auto &plane : planes)
					if (plane.size() < frames)
						plane.resize(frames);
				for (UINT32 i = 0; i < frames; i++) {
					planes[0][i] = samples[2 * i];
					planes[1][i] = samples[2 * i + 1];
				}
				if (frames)
					result.last_sample = planes[1][frames - 1];
			}
			capture->ReleaseBuffer(frames);
		}
	}
	result.cpu = ThreadCpuSeconds(GetCurrentThread(), kernel_thread) - start_cpu;
	result.kernel_clock = !kernel_thread.empty();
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
	// the loops take turns, the order reversed every round, and the figure is the median of
	// the rounds' ratios beside the ratio of their sums.
	bool kernel_clock = true;
	std::vector<double> ratios, read_ratios;
	double source_ms = 0, source_s = 0, bare_ms = 0, bare_s = 0, read_ms = 0, read_s = 0;
	for (int round = 0; round < rounds; round++) {
		BareResult bare, bare_read;
		auto run_bare = [&](BareResult &result, bool read_packets) {
			std::thread([&] {
				os_set_thread_name(bare_thread_name);
				CoInitializeEx(nullptr, COINIT_MULTITHREADED);
				result = BareCapture(Utf8ToWide(id.c_str()), seconds, read_packets);
				CoUninitialize();
			}).join();
		};
		if (round % 2 == 0) {
			run_bare(bare, false);
			run_bare(bare_read, true);
		}

		double cpu = 0;
		size_t frames = 0;
		{
			TestSource source("wasapi_input_capture", "bench source", id.c_str());
			// The harness's recording of every sample (growing vectors, fresh pages) ran on
			// the capture thread and doubled what it measured; only the frames are counted.
			source.CountFramesOnly();
			source.WaitForFrames(48000 / 2, 5000);
			HANDLE thread = FindNamedThread(Utf8ToWide(capture_thread_name).c_str());
			if (!thread) {
				printf("capture thread not found\n");
				break;
			}
			const size_t frames_before = source.FrameCount();
			const std::string kernel_thread = FindKernelThread(capture_thread_name);
			kernel_clock = kernel_clock && !kernel_thread.empty();
			const double cpu_before = ThreadCpuSeconds(thread, kernel_thread);
			Sleep((DWORD)(seconds * 1000));
			cpu = ThreadCpuSeconds(thread, kernel_thread) - cpu_before;
			frames = source.FrameCount() - frames_before;
			CloseHandle(thread);
		}
		if (round % 2 == 1) {
			run_bare(bare_read, true);
			run_bare(bare, false);
		}

		auto per_second = [](double cpu_s, double audio_s) { return audio_s > 0 ? cpu_s * 1000.0 / audio_s : 0; };
		const double audio_s = (double)frames / 48000.0, bare_audio_s = (double)bare.frames / 48000.0,
			     read_audio_s = (double)bare_read.frames / 48000.0;
		const double per_s = per_second(cpu, audio_s), bare_per_s = per_second(bare.cpu, bare_audio_s),
			     read_per_s = per_second(bare_read.cpu, read_audio_s);
		printf("round %d: capture source %.2f ms CPU per second of audio (%.1f s captured); "
		       "bare WASAPI loop %.2f ms (%.1f s), ratio %.2f; bare loop reading each packet %.2f ms (%.1f s), "
		       "ratio %.2f\n",
		       round + 1, per_s, audio_s, bare_per_s, bare_audio_s, bare_per_s > 0 ? per_s / bare_per_s : 0,
		       read_per_s, read_audio_s, read_per_s > 0 ? per_s / read_per_s : 0);
		kernel_clock = kernel_clock && bare.kernel_clock && bare_read.kernel_clock;
		if (per_s > 0 && bare_per_s > 0)
			ratios.push_back(per_s / bare_per_s);
		if (per_s > 0 && read_per_s > 0)
			read_ratios.push_back(per_s / read_per_s);
		source_ms += cpu * 1000.0;
		source_s += audio_s;
		bare_ms += bare.cpu * 1000.0;
		bare_s += bare_audio_s;
		read_ms += bare_read.cpu * 1000.0;
		read_s += read_audio_s;
	}
	printf("CPU times from %s\n", kernel_clock ? "the Linux kernel's per-thread count (ns)" : "GetThreadTimes");
	auto summary = [&](const char *baseline, std::vector<double> values, double baseline_ms, double baseline_s) {
		if (values.empty() || source_s <= 0 || baseline_s <= 0 || baseline_ms <= 0)
			return;
		std::sort(values.begin(), values.end());
		const size_t n = values.size();
		const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
		printf("all %zu rounds: capture source %.2f ms, %s %.2f ms CPU per second of audio; "
		       "ratio of the sums %.2f, median of the rounds' ratios %.2f\n",
		       n, source_ms / source_s, baseline, baseline_ms / baseline_s,
		       (source_ms / source_s) / (baseline_ms / baseline_s), median);
	};
	summary("bare WASAPI loop", ratios, bare_ms, bare_s);
	summary("bare loop reading each packet", read_ratios, read_ms, read_s);
	StopTestEngine();
	return 0;
}
