// Capture of what one application's process plays, through the system's process-loopback
// activation.

#include "wasapi-source.h"

#include <ksmedia.h>

#include "foundation/dstr.h"
#include "foundation/window-helpers.h"
#include "wasapi-notify.h"

#include "wasapi-process.h"

namespace {

// Five seconds in units of 100 ns (5 x 10,000,000): the room requested for audio that waits while
// the capture thread is late.
constexpr REFERENCE_TIME BUFFER_TIME_100NS = 5 * 10000000;
constexpr wchar_t PROCESS_LOOPBACK_DEVICE[] = L"VAD\\Process_Loopback";

/* The activation parameters of a process-loopback client, as the system reads them from
 * the blob (the toolchain's headers do not carry them). */
enum ActivationType : DWORD {
	ACTIVATION_TYPE_DEFAULT = 0,
	ACTIVATION_TYPE_PROCESS_LOOPBACK = 1,
};
enum LoopbackMode : DWORD {
	LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE = 0,
	LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE = 1,
};
struct ProcessLoopbackParams {
	DWORD target_process_id;
	LoopbackMode mode;
};
struct ActivationParams {
	ActivationType type;
	ProcessLoopbackParams process_loopback;
};
// Three 4-byte fields, the type, the process id and the mode, with no padding between them. Adding
// or widening a field would shift what the system reads.
static_assert(sizeof(ActivationParams) == 12, "the system reads a 12-byte blob");

} // namespace

/* ------------------------------------------------------------------------- */
/* Completion handler */

WASAPIActivateAudioInterfaceCompletionHandler::WASAPIActivateAudioInterfaceCompletionHandler()
	: activation_signal(CreateEventW(nullptr, FALSE, FALSE, nullptr))
{
	if (!activation_signal.valid())
		throw "Could not create receive signal";
}

STDMETHODIMP WASAPIActivateAudioInterfaceCompletionHandler::QueryInterface(REFIID riid, void **ptr)
{
	if (!ptr)
		return E_POINTER;
	// Both bases derive from IUnknown, so one of them has to answer for it each time: COM compares
	// that pointer to identify an object. Answering to IAgileObject below tells COM that the
	// handler may be called from any apartment, which the asynchronous activation requires.
	if (riid == IID_IUnknown || riid == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
		*ptr = static_cast<IActivateAudioInterfaceCompletionHandler *>(this);
	} else if (riid == __uuidof(IAgileObject)) {
		*ptr = static_cast<IAgileObject *>(this);
	} else {
		*ptr = nullptr;
		return E_NOINTERFACE;
	}
	AddRef();
	return S_OK;
}

STDMETHODIMP_(ULONG) WASAPIActivateAudioInterfaceCompletionHandler::AddRef()
{
	return (ULONG)InterlockedIncrement(&refs);
}

STDMETHODIMP_(ULONG) WASAPIActivateAudioInterfaceCompletionHandler::Release()
{
	LONG left = InterlockedDecrement(&refs);
	if (left == 0)
		delete this;
	return (ULONG)left;
}

STDMETHODIMP WASAPIActivateAudioInterfaceCompletionHandler::ActivateCompleted(
	IActivateAudioInterfaceAsyncOperation *operation)
{
	HRESULT result = E_FAIL;
	IUnknown *unknown = nullptr;
	HRESULT hr = operation->GetActivateResult(&result, &unknown);
	// Two results arrive here: whether the query itself worked, and how the activation ended. A
	// failed query wins, because the other value then means nothing.
	activation_result = FAILED(hr) ? hr : result;
	// The outcome of this query is not stored: if it yields no client, the pointer stays null and
	// GetActivateResult turns that into E_NOINTERFACE.
	if (SUCCEEDED(activation_result) && unknown)
		unknown->QueryInterface(__uuidof(IAudioClient), client.put_void());
	if (unknown)
		unknown->Release();
	// Has to come last: the waiting thread reads the result and the client without a lock as soon
	// as it wakes.
	SetEvent(activation_signal);
	return S_OK;
}

HRESULT WASAPIActivateAudioInterfaceCompletionHandler::GetActivateResult(IAudioClient **out)
{
	// The event resets itself when this wait ends, so the method works once per handler; a second
	// call would wait forever.
	WaitForSingleObject(activation_signal, INFINITE);
	*out = nullptr;
	if (SUCCEEDED(activation_result)) {
		if (!client)
			return E_NOINTERFACE;
		*out = client.get();
		(*out)->AddRef();
	}
	return activation_result;
}

/* ------------------------------------------------------------------------- */
/* Stream format */

bool BuildProcessCaptureFormat(const kiv_audio_info &info, WAVEFORMATEXTENSIBLE &format)
{
	/* Channels the engine cannot lay out would make every later size wrong. */
	if (!IsRepresentableLayout((int)info.speakers) || !info.samples_per_sec) {
		blog(LOG_WARNING, "[BuildProcessCaptureFormat] engine speaker layout %d at %u Hz has no stream format",
		     (int)info.speakers, info.samples_per_sec);
		return false;
	}

	// The layout's value doubles as its channel count. Stereo at 48000 Hz gives 2 x 4 = 8 bytes
	// per frame and 8 x 48000 = 384000 bytes per second below.
	const WORD channels = (WORD)info.speakers;
	format = {};
	format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
	format.Format.nChannels = channels;
	format.Format.nSamplesPerSec = info.samples_per_sec;
	format.Format.wBitsPerSample = 32;
	format.Format.nBlockAlign = (WORD)(channels * 4);
	format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * info.samples_per_sec;
	// The bytes that follow the basic header: 40 - 18 = 22, the least that CheckStreamFormat
	// accepts for an extensible format.
	format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
	format.Samples.wValidBitsPerSample = 32;
	format.dwChannelMask = GetSpeakerChannelMask(info.speakers);
	format.SubFormat = AUDCAP_SUBTYPE_IEEE_FLOAT;
	return true;
}

bool ProcessCaptureSupported(const win_version_info &ver)
{
	// Build 19041 of 10.0 passes and 19040 does not; from 10.1 or 11 on, the build number no
	// longer matters.
	return ver.major > 10 || (ver.major == 10 && (ver.minor > 0 || ver.build > 19040));
}

/* ------------------------------------------------------------------------- */
/* Set-up */

void WASAPISource::SetupProcess()
{
	{
		// Runs on the capture thread inside TryInitialize, which catches what is thrown here and
		// records it as the reason. Until the client member is assigned near the end, a throw
		// leaves no stream behind to release.
		std::lock_guard<std::mutex> lock(text_mutex);
		device_name = "[VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK]";
	}

	std::string w_class, w_title, w_exe;
	int w_priority;
	{
		// Copied under the lock so that the window search runs without it and does not hold up a
		// settings change.
		std::lock_guard<std::mutex> lock(text_mutex);
		w_class = window_class;
		w_title = window_title;
		w_exe = window_exe;
		w_priority = priority;
	}

	HWND found = ms_find_window(WINDOW_SEARCH_INCLUDE_MINIMIZED, (enum window_priority)w_priority,
				    w_class.c_str(), w_title.c_str(), w_exe.c_str());
	if (!found)
		throw "Failed to find window";
	// ProcessCaptureData tests this handle before each packet and ends the capture once the window
	// is gone.
	window = found;

	DWORD pid = 0;
	GetWindowThreadProcessId(found, &pid);
	if (!pid) {
		window = nullptr;
		throw "Failed to get process id of window";
	}
	process_id = pid;

	ResetEvent(receive_signal);
	if (!activate_async)
		throw "ActivateAudioInterfaceAsync is not available";

	kiv_audio_info info = {};
	kiv_get_audio_info(&info);
	WAVEFORMATEXTENSIBLE wfext;
	if (!BuildProcessCaptureFormat(info, wfext))
		throw "Unsupported channel count";

	ActivationParams params = {};
	params.type = ACTIVATION_TYPE_PROCESS_LOOPBACK;
	params.process_loopback.target_process_id = process_id;
	// Sound played by the target's child processes is captured too.
	params.process_loopback.mode = LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
	PROPVARIANT activate_params = {};
	activate_params.vt = VT_BLOB;
	activate_params.blob.cbSize = sizeof(params);
	// The blob points at a local variable. It must therefore not be cleared with PropVariantClear,
	// which would try to free it, and params has to outlive the activation, which
	// GetActivateResult waits for below.
	activate_params.blob.pBlobData = reinterpret_cast<BYTE *>(&params);

	com_ptr<WASAPIActivateAudioInterfaceCompletionHandler> handler(
		new WASAPIActivateAudioInterfaceCompletionHandler());
	com_ptr<IActivateAudioInterfaceAsyncOperation> operation;
	HRESULT hr = activate_async(PROCESS_LOOPBACK_DEVICE, __uuidof(IAudioClient), &activate_params,
				    handler.get(), operation.put());
	if (FAILED(hr))
		throw HRError("Failed to get activate audio client", hr);

	com_ptr<IAudioClient> new_client;
	hr = handler->GetActivateResult(new_client.put());
	if (FAILED(hr))
		throw HRError("Async activation failed", hr);

	// ProcessCaptureData describes its blocks with these three, and FinishSetup starts the packet
	// clock with the sample rate, so they are set before it runs.
	speakers = info.speakers;
	format = AUDIO_FORMAT_FLOAT;
	sample_rate = info.samples_per_sec;

	hr = new_client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, BUFFER_TIME_100NS, 0,
				    &wfext.Format, nullptr);
	if (FAILED(hr))
		throw HRError("Failed to initialize audio client", hr);

	client = std::move(new_client);
	FinishSetup();

	// Signals only for the first successful set-up since the last Unhook, and only after the
	// stream has started. The flag goes up before the signal, so a handler that calls get_hooked
	// already finds it set.
	if (!hooked) {
		hooked = true;
		struct dstr title = {}, w_class_text = {}, exe = {};
		ms_get_window_title(&title, found);
		ms_get_window_class(&w_class_text, found);
		ms_get_window_exe(&exe, found);

		uint8_t stack[256];
		calldata_t data;
		calldata_init_fixed(&data, stack, sizeof(stack));
		calldata_set_ptr(&data, "source", source);
		calldata_set_string(&data, "title", title.array);
		calldata_set_string(&data, "class", w_class_text.array);
		calldata_set_string(&data, "executable", exe.array);
		signal_handler_signal(kiv_source_get_signal_handler(source), "hooked", &data);

		dstr_free(&title);
		dstr_free(&w_class_text);
		dstr_free(&exe);
	}
}

void WASAPISource::Unhook()
{
	// The exchange lets one caller through per hook: CaptureLoop calls this twice after a lost
	// device, and the second call does nothing.
	if (type != SourceType::ProcessOutput || !hooked.exchange(false))
		return;

	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "source", source);
	signal_handler_signal(kiv_source_get_signal_handler(source), "unhooked", &data);
}

bool WASAPISource::GetHooked(std::string &title, std::string &w_class, std::string &exe)
{
	title.clear();
	w_class.clear();
	exe.clear();
	// Read once, because the capture thread may replace the handle: the test and the three queries
	// then speak of the same window.
	HWND hooked_window = window;
	if (!hooked || !hooked_window)
		return false;

	struct dstr text = {};
	ms_get_window_title(&text, hooked_window);
	title = text.array ? text.array : "";
	ms_get_window_class(&text, hooked_window);
	w_class = text.array ? text.array : "";
	ms_get_window_exe(&text, hooked_window);
	exe = text.array ? text.array : "";
	dstr_free(&text);
	return true;
}

/* ------------------------------------------------------------------------- */
/* Signals and procedures */

namespace {

void GetHookedProc(void *data, calldata_t *cd)
{
	auto *wasapi = static_cast<WASAPISource *>(data);
	std::string title, w_class, exe;
	bool is_hooked = wasapi->GetHooked(title, w_class, exe);
	calldata_set_bool(cd, "hooked", is_hooked);
	calldata_set_string(cd, "title", title.c_str());
	calldata_set_string(cd, "class", w_class.c_str());
	calldata_set_string(cd, "executable", exe.c_str());
}

void RerouteAudioProc(void *data, calldata_t *cd)
{
	auto *wasapi = static_cast<WASAPISource *>(data);
	kiv_source_t *target = nullptr;
	calldata_get_ptr(cd, "target", &target);
	// A null target ends the rerouting, and the audio goes to the source itself again.
	wasapi->SetRerouteTarget(target);
}

} // namespace

void AddProcessCaptureHandlers(WASAPISource *wasapi)
{
	signal_handler_t *signals = kiv_source_get_signal_handler(wasapi->Source());
	// The parameter names declared here are the keys that SetupProcess and Unhook fill in, so both
	// places must change together.
	signal_handler_add(signals, "void unhooked(ptr source)");
	signal_handler_add(signals, "void hooked(ptr source, string title, string class, string executable)");

	proc_handler_t *procs = kiv_source_get_proc_handler(wasapi->Source());
	// The procedures keep the bare pointer, so the object has to live as long as they can be
	// called.
	proc_handler_add(procs, "void get_hooked(out bool hooked, out string title, out string class, out string executable)",
			 GetHookedProc, wasapi);
	proc_handler_add(procs, "void reroute_audio(in ptr target)", RerouteAudioProc, wasapi);
}
