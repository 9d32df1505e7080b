// The audio road's reference: the same WASAPI streams the program's road uses (an
// event-driven shared capture of the test microphone, a shared render on the cable with the
// renderer's silent lead) joined by nothing but a sample-exact 5000 ms delay line. Its delay
// over several starts shows what the devices alone add from start to start, measured in the
// same run as the program's road.
//   audio-road-reference.exe [--unbounded] [--rendering FILE] CAPTURE-NAME RENDER-NAME READY-FILE DONE-FILE
// Writes READY-FILE once both streams run, and stops when DONE-FILE appears. With
// --unbounded it writes every sample, however much is queued (the platform's yardstick for
// what the endpoints alone lose); --rendering names a file it writes with its first block.

#include <windows.h>
#include <initguid.h>
#include <audioclient.h>
#include <avrt.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <deque>
#include <string>
#include <vector>

namespace {

constexpr REFERENCE_TIME capture_buffer_100ns = 5 * 10000000LL;
constexpr REFERENCE_TIME render_buffer_100ns = 10000000LL;
constexpr unsigned delay_ms = 5000;
constexpr unsigned lead_ms = 30;

template <typename T> void release(T *&p)
{
	if (p)
		p->Release();
	p = nullptr;
}

std::wstring widen(const char *text)
{
	const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
	std::wstring out(n > 0 ? n - 1 : 0, L'\0');
	if (n > 1)
		MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
	return out;
}

// The active endpoint of this flow with this friendly name.
IMMDevice *find_device(IMMDeviceEnumerator *enumerator, EDataFlow flow, const std::wstring &name)
{
	IMMDeviceCollection *devices = nullptr;
	if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &devices)))
		return nullptr;
	UINT count = 0;
	devices->GetCount(&count);
	IMMDevice *found = nullptr;
	for (UINT i = 0; i < count && !found; i++) {
		IMMDevice *device = nullptr;
		IPropertyStore *store = nullptr;
		PROPVARIANT value;
		PropVariantInit(&value);
		if (SUCCEEDED(devices->Item(i, &device)) && SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store)) &&
		    SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
		    name == value.pwszVal) {
			found = device;
			device = nullptr;
		}
		PropVariantClear(&value);
		release(store);
		release(device);
	}
	release(devices);
	return found;
}

bool exists(const std::wstring &path)
{
	return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

int fail(const char *what, HRESULT hr)
{
	fprintf(stderr, "audio-road-reference: %s failed (HRESULT %08lX)\n", what, (unsigned long)hr);
	return 1;
}

void touch(const std::wstring &path)
{
	HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
	if (file != INVALID_HANDLE_VALUE)
		CloseHandle(file);
}

} // namespace

int main(int argc, char **argv)
{
	bool unbounded = false;
	std::wstring rendering;
	while (argc > 1 && strncmp(argv[1], "--", 2) == 0) {
		if (strcmp(argv[1], "--unbounded") == 0) {
			unbounded = true;
		} else if (strcmp(argv[1], "--rendering") == 0 && argc > 2) {
			rendering = widen(argv[2]);
			argv++;
			argc--;
		} else {
			break;
		}
		argv++;
		argc--;
	}
	if (argc != 5) {
		fprintf(stderr, "usage: audio-road-reference [--unbounded] [--rendering FILE] CAPTURE-NAME RENDER-NAME "
				"READY-FILE DONE-FILE\n");
		return 2;
	}
	const std::wstring ready = widen(argv[3]);
	const std::wstring done = widen(argv[4]);
	CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	// Its one thread moves the audio, as the program's audio threads do: registered with the
	// system's scheduling for audio like theirs, and named so that the test environment, which
	// stands in for that scheduling under the emulator, can find it.
	DWORD task_index = 0;
	HANDLE task = AvSetMmThreadCharacteristicsW(L"Audio", &task_index);
	typedef HRESULT(WINAPI * set_description_t)(HANDLE, PCWSTR);
	if (auto set_description = (set_description_t)(void *)GetProcAddress(GetModuleHandleW(L"kernelbase.dll"),
									      "SetThreadDescription"))
		set_description(GetCurrentThread(), L"audio-road: audio thread");

	IMMDeviceEnumerator *enumerator = nullptr;
	HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
				      (void **)&enumerator);
	if (FAILED(hr))
		return fail("CoCreateInstance(MMDeviceEnumerator)", hr);
	IMMDevice *mic = find_device(enumerator, eCapture, widen(argv[1]));
	IMMDevice *cable = find_device(enumerator, eRender, widen(argv[2]));
	if (!mic || !cable) {
		fprintf(stderr, "audio-road-reference: no %s endpoint named '%s'\n", mic ? "render" : "capture",
			mic ? argv[2] : argv[1]);
		return 1;
	}

	IAudioClient *in = nullptr, *out = nullptr;
	WAVEFORMATEX *in_format = nullptr, *out_format = nullptr;
	if (FAILED(hr = mic->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, (void **)&in)) ||
	    FAILED(hr = cable->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, (void **)&out)))
		return fail("Activate", hr);
	if (FAILED(hr = in->GetMixFormat(&in_format)) || FAILED(hr = out->GetMixFormat(&out_format)))
		return fail("GetMixFormat", hr);
	// Both endpoints of the test machine mix 48 kHz float stereo; the delay line copies
	// frames unchanged, so it needs the two formats equal.
	if (in_format->nSamplesPerSec != out_format->nSamplesPerSec || in_format->nChannels != out_format->nChannels ||
	    in_format->nBlockAlign != out_format->nBlockAlign) {
		fprintf(stderr, "audio-road-reference: the two endpoints mix different formats\n");
		return 1;
	}
	const UINT32 rate = in_format->nSamplesPerSec;
	const UINT32 frame_bytes = in_format->nBlockAlign;

	HANDLE packet = CreateEventW(nullptr, FALSE, FALSE, nullptr);
	if (FAILED(hr = in->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, capture_buffer_100ns, 0,
				       in_format, nullptr)))
		return fail("Initialize(capture)", hr);
	if (FAILED(hr = out->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, render_buffer_100ns, 0, out_format, nullptr)))
		return fail("Initialize(render)", hr);
	IAudioCaptureClient *capture = nullptr;
	IAudioRenderClient *render = nullptr;
	UINT32 render_frames = 0;
	if (FAILED(hr = in->SetEventHandle(packet)) ||
	    FAILED(hr = in->GetService(__uuidof(IAudioCaptureClient), (void **)&capture)) ||
	    FAILED(hr = out->GetService(__uuidof(IAudioRenderClient), (void **)&render)) ||
	    FAILED(hr = out->GetBufferSize(&render_frames)))
		return fail("capture/render setup", hr);
	REFERENCE_TIME period = 0;
	if (FAILED(hr = out->GetDevicePeriod(&period, nullptr)))
		return fail("GetDevicePeriod", hr);
	// The renderer's bound: the endpoint's period plus 90 ms; none for the yardstick.
	const UINT32 bound = unbounded ? UINT32_MAX : (UINT32)(period * rate / 10000000) + rate * 90 / 1000;
	if (FAILED(hr = out->Start()) || FAILED(hr = in->Start()))
		return fail("Start", hr);

	touch(ready);

	// Each packet in moves as many frames out of the line once it holds delay_frames, so
	// every frame leaves exactly delay_frames after it came; nothing is rendered before.
	std::deque<unsigned char> line;
	const size_t delay_bytes = (size_t)rate * delay_ms / 1000 * frame_bytes;
	bool wrote = false;
	unsigned long long dropped = 0;
	UINT32 max_queued = 0;
	std::vector<unsigned char> block;
	while (!exists(done)) {
		if (WaitForSingleObject(packet, 500) != WAIT_OBJECT_0)
			continue;
		for (;;) {
			BYTE *data = nullptr;
			UINT32 frames = 0;
			DWORD flags = 0;
			hr = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
			if (hr == AUDCLNT_S_BUFFER_EMPTY || FAILED(hr) || !frames)
				break;
			const size_t bytes = (size_t)frames * frame_bytes;
			if (flags & AUDCLNT_BUFFERFLAGS_SILENT)
				line.insert(line.end(), bytes, 0);
			else
				line.insert(line.end(), data, data + bytes);
			capture->ReleaseBuffer(frames);
			if (line.size() < delay_bytes + bytes)
				continue;
			block.assign(line.begin(), line.begin() + bytes);
			line.erase(line.begin(), line.begin() + bytes);

			UINT32 padding = 0;
			out->GetCurrentPadding(&padding);
			if (padding && (UINT64)padding + frames > bound) {
				dropped += frames;
				continue;
			}
			BYTE *target = nullptr;
			if (!wrote) {
				const UINT32 lead = rate * lead_ms / 1000;
				if (SUCCEEDED(render->GetBuffer(lead, &target)))
					render->ReleaseBuffer(lead, AUDCLNT_BUFFERFLAGS_SILENT);
				wrote = true;
				if (!rendering.empty())
					touch(rendering);
			}
			if (frames + padding <= render_frames && SUCCEEDED(render->GetBuffer(frames, &target))) {
				memcpy(target, block.data(), bytes);
				render->ReleaseBuffer(frames, 0);
				if (padding + frames > max_queued)
					max_queued = padding + frames;
			} else {
				// A full endpoint buffer (a stalled endpoint): what it cannot take is lost.
				dropped += frames;
			}
		}
	}
	in->Stop();
	out->Stop();
	if (unbounded)
		printf("audio-road-reference: endpoint queue at most %.1f ms after a write (no bound), %.1f ms dropped\n",
		       max_queued * 1000.0 / rate, dropped * 1000.0 / rate);
	else
		printf("audio-road-reference: endpoint queue at most %.1f ms after a write (bound %.1f ms), %.1f ms "
		       "dropped\n",
		       max_queued * 1000.0 / rate, bound * 1000.0 / rate, dropped * 1000.0 / rate);
	release(capture);
	release(render);
	release(in);
	release(out);
	CoTaskMemFree(in_format);
	CoTaskMemFree(out_format);
	release(mic);
	release(cable);
	release(enumerator);
	CloseHandle(packet);
	if (task)
		AvRevertMmThreadCharacteristics(task);
	CoUninitialize();
	return 0;
}
