// Drives the capture source against the PulseAudio devices of the test environment while
// a host script plays into, unloads or switches them. Prints what it measured; exits 0
// when the scenario's expectations hold.
//   audio-capture-probe list capture|render
//   audio-capture-probe mic <expected Hz>
//   audio-capture-probe loopback <render endpoint name> <expected Hz>
//   audio-capture-probe device-loss <marker folder>
//   audio-capture-probe default-device <expected endpoint name> <expected Hz>
//   audio-capture-probe reroute
//   audio-capture-probe no-device

#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "audio-analysis.h"
#include "tone-verdicts.h"
#include "engine-harness.h"
#include "foundation/os-time.h"
#include "wasapi-notify.h"
#include "wasapi-source.h"
#include "wasapi-types.h"

namespace {

std::mutex log_mutex;
std::vector<std::string> log_lines;
std::vector<uint64_t> log_times;

void LogHandler(int level, const char *format, va_list args, void *)
{
	char line[4096];
	vsnprintf(line, sizeof(line), format, args);
	std::lock_guard<std::mutex> lock(log_mutex);
	log_lines.push_back(line);
	log_times.push_back(os_gettime_ns());
	printf("log %d: %s\n", level, line);
}

int CountLog(const std::string &part)
{
	std::lock_guard<std::mutex> lock(log_mutex);
	int n = 0;
	for (const std::string &line : log_lines)
		if (line.find(part) != std::string::npos)
			n++;
	return n;
}

/* Seconds on the engine clock of the nth (from 1) line containing part; 0 when none. */
double LogTime(const std::string &part, int nth)
{
	std::lock_guard<std::mutex> lock(log_mutex);
	for (size_t i = 0; i < log_lines.size(); i++)
		if (log_lines[i].find(part) != std::string::npos && --nth == 0)
			return (double)log_times[i] / 1e9;
	return 0;
}

bool Check(bool ok, const char *what)
{
	printf("%s: %s\n", ok ? "ok" : "FAILED", what);
	return ok;
}

/* A check of the stream's timing, which a stalled host player or recorder can fail
 * without any fault here: the test's runner may try such a scenario once more. */
bool CheckTiming(bool ok, const char *what)
{
	printf("%s: %s\n", ok ? "ok" : "FAILED (timing)", what);
	return ok;
}

std::string FindDeviceId(bool input, const char *name)
{
	std::vector<WASAPIDeviceEntry> devices;
	GetWASAPIAudioDevices(devices, input);
	for (const WASAPIDeviceEntry &device : devices)
		if (device.name == name)
			return device.id;
	return {};
}

bool CheckTone(TestSource &source, double expected_hz, double min_amplitude, double max_amplitude)
{
	std::vector<float> samples = source.Samples();
	std::vector<CapturedBlock> blocks = source.Blocks();
	if (blocks.empty())
		return Check(false, "audio arrived");
	const uint32_t rate = blocks[0].rate;
	ToneReport r = AnalyseTone(samples, blocks, rate);
	printf("blocks %zu, frames %zu, rate %u, channels %d\n", blocks.size(), samples.size(), rate,
	       blocks[0].speakers);
	printf("frequency %.2f Hz, amplitude %.3f, quiet 10 ms windows %.0f, stamp span ratio %.4f, "
	       "worst stamp jump %.2f ms, worst stamp drift %.2f ms, arrival rate %.1f frames/s\n",
	       r.frequency, r.amplitude, r.quiet_windows, r.stamp_span_ratio, r.worst_stamp_jump_ms,
	       r.worst_stamp_drift_ms, r.arrival_rate);
	bool ok = true;
	for (const ToneVerdict &v : JudgeTone(r, rate, expected_hz, min_amplitude, max_amplitude))
		ok &= v.timing ? CheckTiming(v.ok, v.what) : Check(v.ok, v.what);
	return ok;
}

int ListDevices(bool input)
{
	std::vector<WASAPIDeviceEntry> devices;
	GetWASAPIAudioDevices(devices, input);
	for (const WASAPIDeviceEntry &device : devices)
		printf("device\t%s\t%s\n", device.name.c_str(), device.id.c_str());
	return 0;
}

int CaptureMic(double hz)
{
	std::string id = FindDeviceId(true, "Test Microphone");
	if (!Check(!id.empty(), "\"Test Microphone\" listed"))
		return 1;
	TestSource source("wasapi_input_capture", "probe source", id.c_str());
	if (!Check(source.Handle() != nullptr, "source created"))
		return 1;
	source.WaitForFrames(48000 * 4, 15000);
	return CheckTone(source, hz, 0.4, 0.6) ? 0 : 1;
}

/* Exit code of a scenario the platform cannot run (ctest's SKIP_RETURN_CODE). */
constexpr int SKIPPED = 77;

/* Whether the system gives a loopback capture client on this render endpoint, asked with
 * plain WASAPI calls apart from the capture source under test. Wine's audio drivers accept
 * the loopback flag but have no capture side on a render endpoint: GetService answers
 * AUDCLNT_E_WRONG_ENDPOINT_TYPE. */
bool SystemCapturesLoopback(const std::string &id)
{
	const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	bool captures = false;
	{
		com_ptr<IMMDeviceEnumerator> enumerator;
		com_ptr<IMMDevice> device;
		com_ptr<IAudioClient> client;
		com_ptr<IAudioCaptureClient> capture;
		WAVEFORMATEX *format = nullptr;
		std::wstring wide_id(id.size(), L'\0');
		wide_id.resize((size_t)MultiByteToWideChar(CP_UTF8, 0, id.data(), (int)id.size(), wide_id.data(),
							   (int)wide_id.size()));
		if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
					       __uuidof(IMMDeviceEnumerator), enumerator.put_void())) &&
		    SUCCEEDED(enumerator->GetDevice(wide_id.c_str(), device.put())) &&
		    SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void())) &&
		    SUCCEEDED(client->GetMixFormat(&format)) &&
		    SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 10000000, 0,
						 format, nullptr)))
			captures = SUCCEEDED(client->GetService(__uuidof(IAudioCaptureClient), capture.put_void()));
		CoTaskMemFree(format);
	}
	if (SUCCEEDED(com))
		CoUninitialize();
	return captures;
}

int CaptureLoopback(const char *render_name, double hz)
{
	std::string id = FindDeviceId(false, render_name);
	if (!Check(!id.empty(), "render endpoint listed"))
		return 1;
	const bool system_captures = SystemCapturesLoopback(id);
	printf("the system %s loopback capture of the render endpoint\n", system_captures ? "gives" : "refuses");
	TestSource source("wasapi_output_capture", "probe source", id.c_str());
	if (!Check(source.Handle() != nullptr, "source created"))
		return 1;
	bool ok = true;
	source.WaitForFrames(48000 * 4, 15000);

	/* Where the system refuses, the set-up fails at the capture client, is logged once and
	 * retried; that is checked, and the tone cannot be. */
	if (!system_captures) {
		ok &= Check(source.FrameCount() == 0, "no audio from a refused loopback capture");
		ok &= Check(CountLog("Failed to create capture context: 88890003") == 1,
			    "the refused capture context is logged once");
		ok &= Check(CountLog("WASAPI: Device '" + std::string(render_name) + "' failed to start") == 0,
			    "a device that was found is named in the log");
		printf("SKIPPED: this system refuses loopback capture of a render endpoint (0x88890003, "
		       "AUDCLNT_E_WRONG_ENDPOINT_TYPE at GetService(IAudioCaptureClient))\n");
		return ok ? SKIPPED : 1;
	}
	ok &= CheckTone(source, hz, 0.4, 0.6);
	return ok ? 0 : 1;
}

bool WaitForFile(const std::string &path, uint32_t timeout_ms)
{
	const uint64_t end = os_gettime_ns() + (uint64_t)timeout_ms * 1000000;
	while (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
		if (os_gettime_ns() > end)
			return false;
		Sleep(20);
	}
	return true;
}

int DeviceLoss(const char *folder)
{
	std::string id = FindDeviceId(true, "Test Microphone");
	if (!Check(!id.empty(), "\"Test Microphone\" listed"))
		return 1;
	TestSource source("wasapi_input_capture", "probe source", id.c_str());
	if (!Check(source.Handle() != nullptr, "source created"))
		return 1;
	bool ok = Check(source.WaitForFrames(48000, 10000), "audio flows before the loss");

	std::string capturing = std::string(folder) + "\\capturing";
	CloseHandle(CreateFileA(capturing.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));

	/* The host unloads the microphone's module; the source notices and retries. */
	ok &= Check(WaitForFile(std::string(folder) + "\\reloaded", 30000), "host reloaded the microphone");
	const uint64_t reloaded_at = os_gettime_ns();
	ok &= Check(CountLog("invalidated.  Retrying") > 0, "loss logged as invalidated");
	const int init_before = CountLog("initialized (source: probe source)");

	/* Back within the 3 s retry interval (plus the environment's start-up). */
	source.Clear();
	bool flowing = false;
	while (os_gettime_ns() - reloaded_at < 10000000000ULL) {
		if (CountLog("initialized (source: probe source)") > init_before &&
		    source.WaitForFrames(48000, 1000)) {
			flowing = true;
			break;
		}
		Sleep(50);
	}
	printf("audio again after %.2f s\n", (double)(os_gettime_ns() - reloaded_at) / 1e9);
	ok &= Check(flowing, "reconnected and audio flows again");
	const double lost_at = LogTime("invalidated.  Retrying", 1);
	const double back_at = LogTime("initialized (source: probe source)", 2);
	printf("reopened %.2f s after the loss was noticed\n", back_at - lost_at);
	ok &= CheckTiming(back_at - lost_at >= 2.9 && back_at - lost_at < 4.5, "reopened at the 3 s retry");
	source.Clear();
	source.WaitForFrames(48000 * 2, 5000);
	ok &= CheckTone(source, 440, 0.4, 0.6);

	/* Every abandoned client is given back: each holds a 5 s buffer, so keeping them
	 * would grow the process by megabytes per reopening. */
	auto private_bytes = [] {
		PROCESS_MEMORY_COUNTERS counters = {};
		GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
		return (double)counters.PagefileUsage;
	};
	auto reopen = [&](int times) {
		kiv_data_t *settings = kiv_data_create();
		for (int i = 0; i < times; i++) {
			const int opened = CountLog("initialized (source: probe source)");
			kiv_data_set_string(settings, "device_id", (i % 2) ? id.c_str() : "default");
			kiv_source_update(source.Handle(), settings);
			for (int w = 0; w < 100 && CountLog("initialized (source: probe source)") == opened; w++)
				Sleep(10);
		}
		kiv_data_release(settings);
	};
	reopen(10);
	const double before = private_bytes();
	reopen(40);
	const double after = private_bytes();
	printf("committed memory %.1f MB before 40 reopenings, %.1f MB after\n", before / 1048576, after / 1048576);
	ok &= Check(before > 0 && after - before < 8 * 1048576.0, "reopening leaves nothing behind");
	return ok ? 0 : 1;
}

int DefaultDevice(const char *expected_name, double hz)
{
	/* The host made another device the default before this process started. */
	TestSource source("wasapi_input_capture", "probe source", "default");
	if (!Check(source.Handle() != nullptr, "source created"))
		return 1;
	source.WaitForFrames(48000 * 3, 15000);
	std::string line = std::string("WASAPI: Device '") + expected_name + "' [48000 Hz] initialized";
	bool ok = Check(CountLog(line) == 1, "opened the default device");
	ok &= CheckTone(source, hz, 0.4, 0.6);

	/* The system's notification of a new default: a microphone on "default" follows the
	 * communications role only. */
	WASAPINotify &hub = *GetNotify();
	const int ui_before = TestUiTaskCount();
	const int init_before = CountLog("initialized (source: probe source)");
	hub.NotifyDefaultChanged(eCapture, eConsole, L"{0.0.1.00000000}.{console}");
	hub.NotifyDefaultChanged(eRender, eCommunications, L"{0.0.0.00000000}.{render}");
	hub.NotifyDefaultChanged(eCapture, eCommunications, L"{0.0.1.00000000}.{communications}");
	hub.NotifyDefaultChanged(eCapture, eCommunications, L"{0.0.1.00000000}.{communications}");
	for (int i = 0; i < 100 && CountLog("initialized (source: probe source)") == init_before; i++)
		Sleep(50);
	ok &= Check(TestUiTaskCount() - ui_before == 1,
		    "one monitoring reset queued for the one render notification");
	ok &= Check(CountLog("WASAPI: Default input device changed") == 1,
		    "one restart for the communications capture default");
	ok &= Check(CountLog("initialized (source: probe source)") == init_before + 1, "reopened at once");
	source.Clear();
	source.WaitForFrames(48000 * 2, 5000);
	ok &= CheckTone(source, hz, 0.4, 0.6);
	return ok ? 0 : 1;
}

int Reroute()
{
	std::string id = FindDeviceId(true, "Test Microphone");
	if (!Check(!id.empty(), "\"Test Microphone\" listed"))
		return 1;
	TestSource source("wasapi_input_capture", "probe source", id.c_str());
	TestSource target("reroute_target", "target", (const char *)nullptr);
	auto *wasapi = static_cast<WASAPISource *>(source.Data());
	if (!Check(wasapi && target.Handle(), "sources created"))
		return 1;
	bool ok = Check(source.WaitForFrames(48000, 10000), "audio reaches the capturing source");

	wasapi->SetRerouteTarget(target.Handle());
	ok &= Check(target.WaitForFrames(48000 * 2, 5000), "rerouted audio reaches the target");
	Sleep(100);
	source.Clear();
	Sleep(500);
	ok &= Check(source.Samples().empty(), "nothing reaches the capturing source while rerouted");
	ok &= CheckTone(target, 440, 0.4, 0.6);

	/* The target swapped back and forth while packets flow. */
	for (int i = 0; i < 500; i++) {
		wasapi->SetRerouteTarget((i % 2) ? target.Handle() : nullptr);
		Sleep(1);
	}
	wasapi->SetRerouteTarget(target.Handle());

	/* A destroyed target: packets are dropped, nobody receives them. */
	target.Destroy();
	source.Clear();
	Sleep(1000);
	ok &= Check(source.Samples().empty(), "packets for a destroyed target are dropped");

	wasapi->SetRerouteTarget(nullptr);
	ok &= Check(source.WaitForFrames(48000, 5000), "cleared: audio reaches the capturing source again");
	return ok ? 0 : 1;
}

int NoDevice()
{
	std::vector<WASAPIDeviceEntry> capture_devices, render_devices;
	GetWASAPIAudioDevices(capture_devices, true);
	GetWASAPIAudioDevices(render_devices, false);
	bool ok = Check(capture_devices.empty() && render_devices.empty(), "no endpoints listed");
	for (const WASAPIDeviceEntry &device : capture_devices)
		printf("unexpected capture endpoint %s\n", device.name.c_str());

	/* Without any audio driver the system has no device enumerator: creation fails with
	 * a logged reason instead of a source that could never open anything. */
	{
		TestSource source("wasapi_input_capture", "no device source", (const char *)nullptr);
		if (source.Data()) {
			Sleep(1000);
			ok &= Check(CountLog("WASAPI: Device 'default' failed to start (source: no device source)") == 1,
				    "failure to start logged once");
			ok &= Check(CountLog("[WASAPISource::TryInitialize]:[default] Failed GetDefaultAudioEndpoint") ==
					    1,
				    "the failed call logged with its result");
		} else {
			ok &= Check(CountLog("[CreateWASAPISource] Failed to create enumerator") == 1,
				    "creation refused with the failed step logged");
		}
	}

	kiv_properties_t *props = wasapi_input_capture_info.get_properties(nullptr);
	kiv_property_t *list = kiv_properties_get(props, "device_id");
	ok &= Check(list && kiv_property_list_item_count(list) == 0, "the device list of the form is empty");
	kiv_properties_destroy(props);
	return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
	setvbuf(stdout, nullptr, _IONBF, 0);
	base_set_log_handler(LogHandler, nullptr);
	if (!StartTestEngine()) {
		printf("engine did not start\n");
		return 1;
	}
	/* The engine set up COM on this thread; this only balances the count. */
	CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

	int rc = 2;
	const std::string cmd = argc > 1 ? argv[1] : "";
	if (cmd == "list" && argc > 2)
		rc = ListDevices(strcmp(argv[2], "capture") == 0);
	else if (cmd == "mic" && argc > 2)
		rc = CaptureMic(atof(argv[2]));
	else if (cmd == "loopback" && argc > 3)
		rc = CaptureLoopback(argv[2], atof(argv[3]));
	else if (cmd == "device-loss" && argc > 2)
		rc = DeviceLoss(argv[2]);
	else if (cmd == "default-device" && argc > 3)
		rc = DefaultDevice(argv[2], atof(argv[3]));
	else if (cmd == "reroute")
		rc = Reroute();
	else if (cmd == "no-device")
		rc = NoDevice();
	else
		fprintf(stderr, "unknown scenario\n");

	StopTestEngine();
	CoUninitialize();
	printf("probe finished: %d\n", rc);
	return rc;
}
