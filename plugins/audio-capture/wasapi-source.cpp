/*
 * Captures one Windows audio stream (a microphone, an output's loopback or a process) and hands it
 * to the engine as 32-bit float blocks. CaptureLoop sets up, drains and drops the stream on its
 * own thread; ReconnectLoop, on a second thread between Activate and Deactivate, pauses after a
 * loss and triggers the next attempt. They are steered by events: init starts an attempt, restart
 * ends a running stream, reconnect asks for a retry, and stop precedes exit. Settings, names and
 * the capture state are guarded by text_mutex, the reroute target by reroute_mutex. Set-up
 * failures are thrown and end in TryInitialize.
 */
#include "wasapi-source.h"

#include <avrt.h>
#include <ksmedia.h>

#include <cstring>
#include <string>

#include "foundation/os-time.h"
#include "foundation/threading.h"
#include "foundation/window-helpers.h"
#include "wasapi-notify.h"

namespace {

constexpr REFERENCE_TIME BUFFER_TIME_100NS = 5 * 10000000;
// The pause after a lost device or a failed set-up. A restart caused by new settings or a new
// default device uses 0 instead.
constexpr uint32_t RECONNECT_INTERVAL_MS = 3000;
constexpr DWORD INPUT_WATCHDOG_MS = 500;
constexpr HRESULT DEVICE_INVALIDATED = AUDCLNT_E_DEVICE_INVALIDATED;

std::string GetString(kiv_data_t *settings, const char *key)
{
	// The copy belongs to this function and is freed below; a missing value becomes an empty
	// string.
	char *copy = kiv_data_get_string_copy(settings, key);
	std::string value = copy ? copy : "";
	bfree(copy);
	return value;
}

// A manual-reset event stays set for later waits until it is reset, as stop and exit need; an
// automatic one wakes a single wait and clears itself, as init, receive and reconnect need.
win_handle CreateSignal(bool manual_reset, const char *failure)
{
	win_handle handle(CreateEventW(nullptr, manual_reset, FALSE, nullptr));
	if (!handle.valid())
		throw failure;
	return handle;
}

} // namespace

namespace {
/* Channel masks of the engine's layouts that have more than a channel count to them. */
constexpr DWORD MASK_2POINT1 = 0x0B;
// One bit is set per channel: 0x107 has four, 0x10F five, 0x60F six and 0x63F eight.
constexpr DWORD MASK_4POINT0 = 0x107;
constexpr DWORD MASK_4POINT1 = 0x10F;
constexpr DWORD MASK_5POINT1 = 0x60F;
constexpr DWORD MASK_7POINT1 = 0x63F;
/* The engine's note of which output device an output-capture source records. Looked up
 * at run time: an engine without it still runs the source, it only cannot keep the
 * source's device out of monitoring. */
void ReportCaptureDevice(kiv_source_t *source, const char *device_id)
{
	using ReportFn = void (*)(kiv_source_t *, const char *);
	// The lookup runs once per process, on the first call, and its result is kept even when it is
	// null. GetModuleHandleW only finds a module that is already loaded and takes no reference to
	// it.
	static const ReportFn report = [] {
		HMODULE engine = GetModuleHandleW(L"kiv.dll");
		auto fn = engine ? (ReportFn)(void *)GetProcAddress(engine,
								    "kiv_source_audio_output_capture_device_changed")
				 : nullptr;
		if (!fn)
			blog(LOG_DEBUG, "win-audcap: the engine takes no output-capture device reports");
		return fn;
	}();
	if (report)
		report(source, device_id);
}

} // namespace

// CheckStreamFormat compares the device's subformat with this value, and BuildProcessCaptureFormat
// requests it.
const GUID AUDCAP_SUBTYPE_IEEE_FLOAT = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// A mask not listed here falls back to the channel count: mask 0x3 with 2 channels becomes layout
// 2. A listed mask wins even over a count that contradicts it, so CheckStreamFormat compares the
// two afterwards.
enum kiv_speaker_layout ConvertSpeakerLayout(DWORD layout, WORD channels)
{
	switch (layout) {
	case MASK_2POINT1:
		return SPEAKERS_2POINT1;
	case MASK_4POINT0:
		return SPEAKERS_4POINT0;
	case MASK_4POINT1:
		return SPEAKERS_4POINT1;
	case MASK_5POINT1:
		return SPEAKERS_5POINT1;
	case MASK_7POINT1:
		return SPEAKERS_7POINT1;
	}
	return (enum kiv_speaker_layout)channels;
}

DWORD GetSpeakerChannelMask(enum kiv_speaker_layout layout)
{
	switch (layout) {
	case SPEAKERS_MONO:
		return 0x1;
	case SPEAKERS_STEREO:
		return 0x3;
	case SPEAKERS_2POINT1:
		return MASK_2POINT1;
	case SPEAKERS_4POINT0:
		return MASK_4POINT0;
	case SPEAKERS_4POINT1:
		return MASK_4POINT1;
	case SPEAKERS_5POINT1:
		return MASK_5POINT1;
	case SPEAKERS_7POINT1:
		return MASK_7POINT1;
	default:
		return (DWORD)layout;
	}
}

// The layout's value is its channel count here: 1 to 6 and 8 pass, while 0 and 7 are refused.
bool IsRepresentableLayout(int speakers)
{
	return (speakers >= 1 && speakers <= 6) || speakers == 8;
}

/* ------------------------------------------------------------------------- */
/* Construction and destruction */

WASAPISource::WASAPISource(kiv_data_t *settings, kiv_source_t *source_, SourceType type_)
	: source(source_), type(type_)
{
	// Looked up at run time, so the device types still work where the function is absent; only
	// SetupProcess refuses to go on without it.
	mmdevapi = LoadLibraryW(L"Mmdevapi");
	if (mmdevapi)
		activate_async = (ActivateAudioInterfaceAsyncFn)(void *)GetProcAddress(mmdevapi,
										     "ActivateAudioInterfaceAsync");

	try {
		// Comes before the events exist: UpdateSettings sees an invalid restart event and signals
		// nothing, and the capture thread later starts with settings in place.
		UpdateSettings(settings, true);

		idle_signal = CreateSignal(true, "Could not create idle signal");
		stop_signal = CreateSignal(true, "Could not create stop signal");
		receive_signal = CreateSignal(false, "Could not create receive signal");
		restart_signal = CreateSignal(true, "Could not create restart signal");
		reconnect_exit_signal = CreateSignal(true, "Could not create reconnect exit signal");
		exit_signal = CreateSignal(true, "Could not create exit signal");
		init_signal = CreateSignal(false, "Could not create init signal");
		reconnect_signal = CreateSignal(false, "Could not create reconnect signal");
		attempt_signal = CreateSignal(true, "Could not create attempt signal");

		HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
					      __uuidof(IMMDeviceEnumerator), enumerator.put_void());
		if (FAILED(hr))
			throw HRError("Failed to create enumerator", hr);

		// Started after all its events and the enumerator exist, because the thread uses them
		// without checking.
		capture_thread = win_handle(CreateThread(nullptr, 0, CaptureThread, this, 0, nullptr));
		if (!capture_thread.valid())
			throw "Failed to create capture thread";
	} catch (...) {
		// The destructor does not run for an object whose constructor throws, so the library has
		// to be freed here.
		if (mmdevapi)
			FreeLibrary(mmdevapi);
		throw;
	}

	// Subscribed only once nothing more can fail above: after a throw no destructor would
	// unsubscribe, and the hub would keep a pointer to a dead object.
	if (WASAPINotify *notify = GetNotify())
		notify->Subscribe(this, [this](EDataFlow flow, ERole role, LPCWSTR id) {
			OnDefaultChanged(flow, role, id);
		});

	// The capture thread has been waiting idle until now; this starts the first set-up attempt.
	SetEvent(init_signal);
}

WASAPISource::~WASAPISource()
{
	// Goes first: it waits for a notification in progress, and after it OnDefaultChanged can no
	// longer touch the events and members that are torn down below.
	if (WASAPINotify *notify = GetNotify())
		notify->Unsubscribe(this);
	if (type == SourceType::DeviceOutput)
		ReportCaptureDevice(source, nullptr);

	Shutdown();

	if (mmdevapi)
		FreeLibrary(mmdevapi);
}

void WASAPISource::Shutdown()
{
	// Stays set, so the capture thread leaves its stream and does not take up a new init: stop
	// stands before init in its wait list.
	SetEvent(stop_signal);
	blog(LOG_INFO, "WASAPI: Device '%s' Terminated", DeviceName().c_str());

	if (reconnect_thread.valid()) {
		WaitForSingleObject(idle_signal, INFINITE);
	} else {
		// Without a reconnect thread nobody consumes a retry request, so that event also shows
		// that the capture thread has released its stream.
		HANDLE signals[] = {reconnect_signal, idle_signal};
		WaitForMultipleObjects(2, signals, FALSE, INFINITE);
	}

	// Set before the joins below: the capture thread's loop ends only on this event or on a failed
	// wait.
	SetEvent(exit_signal);

	if (reconnect_thread.valid()) {
		SetEvent(reconnect_exit_signal);
		WaitForSingleObject(reconnect_thread, INFINITE);
		reconnect_thread.close();
	}

	WaitForSingleObject(capture_thread, INFINITE);
	capture_thread.close();

	std::lock_guard<std::mutex> lock(reroute_mutex);
	kiv_weak_source_release(reroute_target);
	reroute_target = nullptr;
}

/* ------------------------------------------------------------------------- */
/* Settings */

WASAPISettings WASAPISource::ReadSettings(kiv_data_t *settings) const
{
	WASAPISettings s;
	s.device_id = GetString(settings, "device_id");
	s.use_device_timing = kiv_data_get_bool(settings, "use_device_timing");
	// The comparison ignores case, so "Default" also follows the system's default device.
	s.is_default = astrcmpi(s.device_id.c_str(), "default") == 0;
	s.priority = (int)kiv_data_get_int(settings, "priority");

	if (type == SourceType::ProcessOutput) {
		std::string encoded = GetString(settings, "window");
		char *window_class_ = nullptr, *title_ = nullptr, *exe_ = nullptr;
		// Splits the stored window setting into three allocated strings; a part that comes back
		// null is kept as empty and matches nothing special here.
		ms_build_window_strings(encoded.c_str(), &window_class_, &title_, &exe_);
		s.window_class = window_class_ ? window_class_ : "";
		s.window_title = title_ ? title_ : "";
		s.window_exe = exe_ ? exe_ : "";
		bfree(window_class_);
		bfree(title_);
		bfree(exe_);
	}
	return s;
}

void WASAPISource::ApplySettings(const WASAPISettings &s)
{
	bool id_changed;
	{
		std::lock_guard<std::mutex> lock(text_mutex);
		id_changed = device_id != s.device_id;
		device_id = s.device_id;
		priority = s.priority;
		window_class = s.window_class;
		window_title = s.window_title;
		window_exe = s.window_exe;
	}
	// Reported after the lock is released, so the engine is never called while text_mutex is held.
	if (id_changed && type == SourceType::DeviceOutput)
		ReportCaptureDevice(source, s.device_id.c_str());

	// Read again for each packet, so a change takes effect without restarting the stream.
	use_device_timing = s.use_device_timing;
	is_default = s.is_default;
}

void WASAPISource::UpdateSettings(kiv_data_t *settings, bool log)
{
	WASAPISettings s = ReadSettings(settings);

	bool restart;
	{
		std::lock_guard<std::mutex> lock(text_mutex);
		// Compared before ApplySettings overwrites the old values. Only what selects the stream
		// counts: for a process the window's texts and the priority, otherwise the device id.
		if (type == SourceType::ProcessOutput)
			restart = s.priority != priority || s.window_class != window_class ||
				  s.window_title != window_title || s.window_exe != window_exe;
		else
			restart = s.device_id != device_id;
	}

	ApplySettings(s);
	if (log)
		PrintSettings();
	// Signalled after the new values are stored, so that the set-up it causes reads them. The
	// event stays set until CaptureLoop resets it, so a change made during a set-up is not lost.
	if (restart && restart_signal.valid())
		SetEvent(restart_signal);
}

void WASAPISource::Update(kiv_data_t *settings)
{
	UpdateSettings(settings, true);
}

void WASAPISource::UpdateQuietly(kiv_data_t *settings)
{
	UpdateSettings(settings, false);
}

void WASAPISource::PrintSettings() const
{
	std::lock_guard<std::mutex> lock(text_mutex);
	if (type == SourceType::ProcessOutput)
		blog(LOG_INFO,
		     "[win-audcap: '%s'] update settings:\n\texecutable: %s\n\ttitle: %s\n\tclass: %s\n\tpriority: %d",
		     SourceName(), window_exe.c_str(), window_title.c_str(), window_class.c_str(), priority);
	else
		blog(LOG_INFO, "[win-audcap: '%s'] update settings:\n\tdevice id: %s\n\tuse device timing: %d",
		     SourceName(), device_id.c_str(), (int)use_device_timing.load());
}

std::string WASAPISource::DeviceName() const
{
	std::lock_guard<std::mutex> lock(text_mutex);
	return device_name;
}

std::string WASAPISource::DeviceLabel() const
{
	std::lock_guard<std::mutex> lock(text_mutex);
	// Until a set-up has found a friendly name, the configured id has to serve in the log.
	return device_name.empty() ? device_id : device_name;
}

const char *WASAPISource::SourceName() const
{
	const char *name = kiv_source_get_name(source);
	return name ? name : "";
}

/* ------------------------------------------------------------------------- */
/* Activation and reconnecting */

void WASAPISource::Activate()
{
	// Activate, Deactivate and Shutdown use this handle without a lock, so they must not run at
	// the same time.
	if (reconnect_thread.valid())
		return;
	// Deactivate leaves this event set; without the reset a new thread would end at once.
	ResetEvent(reconnect_exit_signal);
	reconnect_thread = win_handle(CreateThread(nullptr, 0, ReconnectThread, this, 0, nullptr));
	if (!reconnect_thread.valid())
		blog(LOG_WARNING, "[WASAPISource::Activate] Failed to create reconnect thread (source: %s)",
		     SourceName());
}

void WASAPISource::Deactivate()
{
	if (!reconnect_thread.valid())
		return;
	SetEvent(reconnect_exit_signal);
	WaitForSingleObject(reconnect_thread, INFINITE);
	reconnect_thread.close();
}

DWORD WINAPI WASAPISource::ReconnectThread(LPVOID param)
{
	os_set_thread_name("win-audcap: reconnect thread");
	static_cast<WASAPISource *>(param)->ReconnectLoop();
	return 0;
}

void WASAPISource::ReconnectLoop()
{
	for (;;) {
		HANDLE signals[] = {reconnect_exit_signal, reconnect_signal};
		// The exit event stands first, so it wins when both are set. A retry request left over by
		// that stays set for the next reconnect thread.
		if (WaitForMultipleObjects(2, signals, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
			break;

		uint32_t delay = reconnect_delay_ms;
		if (delay) {
			// A plain sleep would hold up Deactivate or Shutdown for up to 3 seconds; either event
			// ends the pause early.
			HANDLE pause_signals[] = {reconnect_exit_signal, stop_signal};
			WaitForMultipleObjects(2, pause_signals, FALSE, delay);
		}
		SetEvent(init_signal);
	}
}

void WASAPISource::OnDefaultChanged(EDataFlow flow, ERole role, LPCWSTR id)
{
	if (!is_default)
		return;
	// Windows reports a changed default once per role. Each type listens to the one role that
	// FindDevice asks for, so a single change does not restart the stream several times.
	if (type == SourceType::Input) {
		if (flow != eCapture || role != eCommunications)
			return;
	} else if (flow != eRender || role != eConsole) {
		return;
	}

	// A repeated report of the same device is ignored; a null id counts as empty.
	if (id ? default_id == id : default_id.empty())
		return;
	default_id = id ? id : L"";

	blog(LOG_INFO, "WASAPI: Default %s device changed", type == SourceType::Input ? "input" : "output");
	SetEvent(restart_signal);
}

/* ------------------------------------------------------------------------- */
/* Capture thread */

DWORD WINAPI WASAPISource::CaptureThread(LPVOID param)
{
	os_set_thread_name("win-audcap: capture thread");
	static_cast<WASAPISource *>(param)->CaptureLoop();
	return 0;
}

void WASAPISource::CaptureLoop()
{
	// COM is set up for this thread because the audio clients are created and used on it. If that
	// fails, the loop still runs and only the matching CoUninitialize is skipped.
	HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	const bool com_initialized = SUCCEEDED(hr);
	if (!com_initialized)
		blog(LOG_ERROR, "[WASAPISource::CaptureThread] CoInitializeEx failed: 0x%08X", (unsigned)hr);

	DWORD task_index = 0;
	// Asks the scheduler for the priority of audio work; a null result is tolerated and capture
	// goes on at normal priority.
	HANDLE mm_task = AvSetMmThreadCharacteristicsW(L"Audio", &task_index);

	bool exit = false;
	while (!exit) {
		bool reconnect = false;

		HANDLE idle_signals[] = {exit_signal, stop_signal, init_signal};
		// When several events are set, the lowest index wins: exit before stop, and stop before
		// init.
		DWORD wait = WaitForMultipleObjects(3, idle_signals, FALSE, INFINITE);
		if (wait == WAIT_OBJECT_0) {
			exit = true;
		} else if (wait == WAIT_OBJECT_0 + 2) {
			if (TryInitialize()) {
				HANDLE active_signals[] = {exit_signal, stop_signal, receive_signal, restart_signal};
				/* Loopback and process clients are polled. A microphone is driven by its
				 * event, but a stream that dies delivers no last event: a long idle wait
				 * drains anyway, so that the failed call reveals the loss. */
				const DWORD timeout = type == SourceType::Input ? INPUT_WATCHDOG_MS : 10;
				for (;;) {
					wait = WaitForMultipleObjects(4, active_signals, FALSE, timeout);
					if (wait == WAIT_OBJECT_0) {
						exit = true;
						break;
					}
					if (wait == WAIT_OBJECT_0 + 1)
						break;
					// The delay becomes 0 so that a new setting or default device is taken up at
					// once. The event resets by hand, and leaving it set would end the next stream
					// immediately.
					if (wait == WAIT_OBJECT_0 + 3) {
						reconnect_delay_ms = 0;
						ResetEvent(restart_signal);
						reconnect = true;
						break;
					}
					if (wait == WAIT_OBJECT_0 + 2 || wait == WAIT_TIMEOUT) {
						// A timeout counts as a wake: it is the normal case for the polled types,
						// about every 10 ms.
						if (!ProcessCaptureData()) {
							blog(LOG_INFO, "Device '%s' invalidated.  Retrying (source: %s)",
							     DeviceName().c_str(), SourceName());
							NoteCaptureState(false, S_OK, "capture stopped (device invalidated)");
							Unhook();
							reconnect_delay_ms = RECONNECT_INTERVAL_MS;
							reconnect = true;
							break;
						}
						continue;
					}
					blog(LOG_ERROR, "[WASAPISource::CaptureThread] wait failed: %lu", GetLastError());
					reconnect_delay_ms = RECONNECT_INTERVAL_MS;
					reconnect = true;
					break;
				}
			} else {
				// A delay of 0 means that this attempt followed a restart, so its failure is
				// logged here; the 3000 set below keeps the periodic retries that follow out of
				// the log.
				if (reconnect_delay_ms == 0) {
					std::string id;
					{
						std::lock_guard<std::mutex> lock(text_mutex);
						id = device_id;
					}
					blog(LOG_INFO, "WASAPI: Device '%s' failed to start (source: %s)", id.c_str(),
					     SourceName());
				}
				reconnect_delay_ms = RECONNECT_INTERVAL_MS;
				reconnect = true;
			}
		} else if (wait != WAIT_OBJECT_0 + 1) {
			blog(LOG_ERROR, "[WASAPISource::CaptureThread] wait failed: %lu", GetLastError());
			exit = true;
		}

		// Reached on each way out of a stream, and before either event below, so whoever waits on
		// them finds the stream released.
		ReleaseClient();

		if (reconnect) {
			blog(LOG_INFO, "Device '%s' invalidated.  Retrying (source: %s)", DeviceName().c_str(),
			     SourceName());
			Unhook();
			// This thread does not pause by itself: it returns to the idle wait, where stop and
			// exit still reach it, and ReconnectLoop sets init when the pause is over. Without a
			// reconnect thread the request stays pending until Activate.
			SetEvent(reconnect_signal);
		} else {
			SetEvent(idle_signal);
		}
	}

	if (mm_task)
		AvRevertMmThreadCharacteristics(mm_task);
	if (com_initialized)
		CoUninitialize();
}

void WASAPISource::NoteCaptureState(bool now_capturing, HRESULT hr, const char *error)
{
	{
		std::lock_guard<std::mutex> lock(text_mutex);
		capture_tried = true;
		capturing = now_capturing;
		capture_hr = hr;
		capture_error = error ? error : "";
	}
	// Set after the state is stored, so a waiter that wakes finds it complete. The event is not
	// reset, so later queries return at once with the latest state.
	SetEvent(attempt_signal);
}

WASAPISource::CaptureState WASAPISource::GetCaptureState(DWORD wait_ms)
{
	// A timeout is not an error: tried is then simply false.
	WaitForSingleObject(attempt_signal, wait_ms);
	std::lock_guard<std::mutex> lock(text_mutex);
	CaptureState state;
	state.tried = capture_tried;
	state.capturing = capturing;
	state.hr = capture_hr;
	state.error = capture_error;
	return state;
}

void WASAPISource::ReleaseClient()
{
	if (client) {
		// The stream is stopped while its objects still exist, and the capture service goes before
		// the client it came from.
		client->Stop();
		capture.reset();
		client.reset();
	}
}

/* ------------------------------------------------------------------------- */
/* Set-up */

bool WASAPISource::TryInitialize()
{
	try {
		if (type == SourceType::ProcessOutput)
			SetupProcess();
		else
			SetupDevice();
		init_failure_logged = false;
		NoteCaptureState(true, S_OK, "");
		return true;
	} catch (const HRError &error) {
		// Only the first failure in a row is logged, as a retry every 3 seconds would fill the
		// log; the recorded state is still updated each time. A success arms the message again.
		if (!init_failure_logged)
			blog(LOG_WARNING, "[WASAPISource::TryInitialize]:[%s] %s: %lX", DeviceLabel().c_str(),
			     error.str, error.hr);
		NoteCaptureState(false, error.hr, error.str);
	} catch (const char *error) {
		if (!init_failure_logged)
			blog(LOG_WARNING, "[WASAPISource::TryInitialize]:[%s] %s", DeviceLabel().c_str(), error);
		NoteCaptureState(false, S_OK, error);
	}
	init_failure_logged = true;
	return false;
}

com_ptr<IMMDevice> WASAPISource::FindDevice()
{
	com_ptr<IMMDevice> device;
	// The default is looked up anew on each set-up, so a restart after a change of default lands
	// on the new device.
	if (is_default) {
		const bool input = type == SourceType::Input;
		HRESULT hr = enumerator->GetDefaultAudioEndpoint(input ? eCapture : eRender,
								 input ? eCommunications : eConsole, device.put());
		if (FAILED(hr))
			throw HRError("Failed GetDefaultAudioEndpoint", hr);
		return device;
	}

	std::string id;
	{
		std::lock_guard<std::mutex> lock(text_mutex);
		id = device_id;
	}
	bool ok = false;
	std::wstring w_id = Utf8ToWide(id.c_str(), &ok);
	// An empty id converts with ok still true, so the second test is what catches it.
	if (!ok || w_id.empty())
		throw "Failed to widen device id string";
	HRESULT hr = enumerator->GetDevice(w_id.c_str(), device.put());
	if (FAILED(hr))
		throw HRError("Failed to enumerate device", hr);
	return device;
}

const char *CheckStreamFormat(const WAVEFORMATEX *wfex, enum kiv_speaker_layout *layout_out)
{
	DWORD mask = 0;
	bool is_float = wfex->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
	// The extensible fields are read only when the header says that they follow: 22 bytes beyond
	// the basic structure. A shorter one keeps is_float false and is refused as a sample format.
	if (wfex->wFormatTag == WAVE_FORMAT_EXTENSIBLE && wfex->cbSize >= 22) {
		auto ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE *>(wfex);
		mask = ext->dwChannelMask;
		is_float = IsEqualGUID(ext->SubFormat, AUDCAP_SUBTYPE_IEEE_FLOAT);
	}

	/* The engine has no layout for 7 or more than 8 channels: sizing buffers for such a
	 * stream would read and write past them. */
	enum kiv_speaker_layout layout = ConvertSpeakerLayout(mask, wfex->nChannels);
	// The count must also match the mask: mask 0x60F with 6 channels passes, while the 2.1 mask
	// 0x0B with 2 channels gives layout 3 and is refused.
	if (!IsRepresentableLayout((int)layout) || wfex->nChannels != (WORD)layout) {
		blog(LOG_WARNING, "[WASAPISource::InitFormat] %u channels (mask 0x%lX) have no speaker layout",
		     (unsigned)wfex->nChannels, mask);
		return "Unsupported channel count";
	}
	/* Every packet is handed on as 32-bit float: anything else would be misread. */
	if (!is_float || wfex->wBitsPerSample != 32) {
		blog(LOG_WARNING, "[WASAPISource::InitFormat] mix format tag 0x%X with %u bits is not 32-bit float",
		     (unsigned)wfex->wFormatTag, (unsigned)wfex->wBitsPerSample);
		return "Unsupported sample format";
	}
	*layout_out = layout;
	return nullptr;
}

void WASAPISource::InitFormat(const WAVEFORMATEX *wfex)
{
	enum kiv_speaker_layout layout = SPEAKERS_UNKNOWN;
	if (const char *refusal = CheckStreamFormat(wfex, &layout))
		throw refusal;
	speakers = layout;
	format = AUDIO_FORMAT_FLOAT;
	sample_rate = wfex->nSamplesPerSec;
}

void WASAPISource::PrimeRenderSilence(IMMDevice *device)
{
	com_ptr<IAudioClient> render_client;
	HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, render_client.put_void());
	if (FAILED(hr))
		throw HRError("Failed to activate client context", hr);

	co_task_mem_ptr<WAVEFORMATEX> wfex;
	hr = render_client->GetMixFormat(wfex.put());
	if (FAILED(hr))
		throw HRError("Failed to get mix format", hr);

	hr = render_client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, BUFFER_TIME_100NS, 0, wfex.get(), nullptr);
	if (FAILED(hr))
		throw HRError("Failed to initialize audio client", hr);

	UINT32 frames = 0;
	hr = render_client->GetBufferSize(&frames);
	if (FAILED(hr))
		throw HRError("Failed to get buffer size", hr);

	com_ptr<IAudioRenderClient> render;
	hr = render_client->GetService(__uuidof(IAudioRenderClient), render.put_void());
	if (FAILED(hr))
		throw HRError("Failed to get render client", hr);

	BYTE *buffer = nullptr;
	hr = render->GetBuffer(frames, &buffer);
	if (FAILED(hr))
		throw HRError("Failed to get buffer", hr);

	// The size is frames times bytes per frame: a 5-second buffer at 48000 Hz in stereo float has
	// 240000 frames of 8 bytes, 1920000 bytes.
	memset(buffer, 0, (size_t)frames * wfex->nBlockAlign);
	render->ReleaseBuffer(frames, 0);
}

void WASAPISource::SetupDevice()
{
	com_ptr<IMMDevice> device = FindDevice();
	{
		// Queried before taking the lock, so readers of the name do not wait for the device's
		// property store.
		std::string name = GetDeviceName(device.get());
		std::lock_guard<std::mutex> lock(text_mutex);
		device_name = name;
	}

	// Drops a wake left over from the previous stream.
	ResetEvent(receive_signal);

	com_ptr<IAudioClient> new_client;
	HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, new_client.put_void());
	if (FAILED(hr))
		throw HRError("Failed to activate client context", hr);

	co_task_mem_ptr<WAVEFORMATEX> wfex;
	hr = new_client->GetMixFormat(wfex.put());
	if (FAILED(hr))
		throw HRError("Failed to get mix format", hr);
	// Throws before the stream is initialized when blocks of this format could not be described to
	// the engine.
	InitFormat(wfex.get());

	// Only a microphone asks for events, and FinishSetup then has to supply the handle. An output
	// is recorded through loopback and polled.
	const DWORD flags = type == SourceType::Input ? AUDCLNT_STREAMFLAGS_EVENTCALLBACK : AUDCLNT_STREAMFLAGS_LOOPBACK;
	hr = new_client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, BUFFER_TIME_100NS, 0, wfex.get(), nullptr);
	if (FAILED(hr))
		throw HRError("Failed to initialize audio client", hr);

	if (type == SourceType::DeviceOutput)
		PrimeRenderSilence(device.get());

	client = std::move(new_client);
	FinishSetup();
}

void WASAPISource::FinishSetup()
{
	com_ptr<IAudioCaptureClient> new_capture;
	HRESULT hr = client->GetService(__uuidof(IAudioCaptureClient), new_capture.put_void());
	if (FAILED(hr)) {
		// The member is emptied before each throw in this function, so that ReleaseClient finds no
		// half-built stream to stop.
		client.reset();
		throw HRError("Failed to create capture context", hr);
	}

	if (type == SourceType::Input) {
		// A client initialized for events refuses to start without a handle, so this precedes
		// Start.
		hr = client->SetEventHandle(receive_signal);
		if (FAILED(hr)) {
			client.reset();
			throw HRError("Failed to set event handle", hr);
		}
	}

	// Positions from the previous stream mean nothing for the new one, so the clock starts afresh,
	// and a refusal may be logged once more.
	capture_clock.Reset(sample_rate);
	clock_refusal_logged = false;

	hr = client->Start();
	if (FAILED(hr)) {
		client.reset();
		throw HRError("Failed to start capture client", hr);
	}

	capture = std::move(new_capture);
	blog(LOG_INFO, "WASAPI: Device '%s' [%u Hz] initialized (source: %s)", DeviceName().c_str(), sample_rate,
	     SourceName());
}

/* ------------------------------------------------------------------------- */
/* Packets */

bool WASAPISource::CheckClient()
{
	/* Asks the client something every stream answers while it is alive; a lost device
	 * answers with an error even when no packet call would. */
	UINT32 padding = 0;
	HRESULT hr = client->GetCurrentPadding(&padding);
	if (FAILED(hr)) {
		if (hr != DEVICE_INVALIDATED)
			blog(LOG_WARNING, "[WASAPISource::CheckClient] client->GetCurrentPadding failed: %lX", hr);
		return false;
	}
	return true;
}

bool WASAPISource::ProcessCaptureData()
{
	// Takes packets until none is left, since one wake may stand for several. Returning false
	// tells CaptureLoop that the stream is lost; true means that it was drained.
	for (bool first = true;; first = false) {
		if (type == SourceType::ProcessOutput && !IsWindow(window)) {
			blog(LOG_WARNING, "[WASAPISource::ProcessCaptureData] window disappeared");
			return false;
		}

		UINT32 packet_size = 0;
		HRESULT hr = capture->GetNextPacketSize(&packet_size);
		if (FAILED(hr)) {
			if (hr != DEVICE_INVALIDATED)
				blog(LOG_WARNING, "[WASAPISource::ProcessCaptureData] capture->GetNextPacketSize failed: %lX",
				     hr);
			return false;
		}
		/* A wake without a packet may come from a stream whose device is gone: some audio
		 * stacks keep signalling it and report no packet, but fail other calls. */
		if (!packet_size)
			return first ? CheckClient() : true;

		BYTE *data = nullptr;
		UINT32 frames = 0;
		DWORD flags = 0;
		UINT64 device_pos = 0, qpc_pos = 0;
		hr = capture->GetBuffer(&data, &frames, &flags, &device_pos, &qpc_pos);
		// Taken right after the packet is fetched, before logging or output can delay it.
		const uint64_t arrival_ns = os_gettime_ns();
		if (FAILED(hr)) {
			if (hr != DEVICE_INVALIDATED)
				blog(LOG_WARNING, "[WASAPISource::ProcessCaptureData] capture->GetBuffer failed: %lX", hr);
			return false;
		}

		if ((flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) && !timestamp_error_logged) {
			blog(LOG_WARNING, "[WASAPISource::ProcessCaptureData] Timestamp error!");
			timestamp_error_logged = true;
		}

		if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
			// The buffer's content is not to be used when it is flagged silent, so zeros go out
			// instead: 480 stereo frames need 2 x 480 x 4 = 3840 bytes. The vector only grows and
			// is reused between packets.
			const size_t size = (size_t)speakers * frames * sizeof(float);
			if (silence.size() < size)
				silence.resize(size);
			memset(silence.data(), 0, size);
			data = silence.data();
		}

		kiv_source_audio block = {};
		block.data[0] = data;
		block.frames = frames;
		block.speakers = speakers;
		block.format = format;
		block.samples_per_sec = sample_rate;
		// The device's time comes in units of 100 ns and the engine's in nanoseconds, so
		// 10,000,000 becomes 1,000,000,000, one second.
		if (type == SourceType::ProcessOutput || use_device_timing)
			block.timestamp = qpc_pos * 100;
		else
			block.timestamp = StampPacket(device_pos, qpc_pos, frames, flags, arrival_ns);

		// The block points into the client's own buffer, so it has to be handed on before
		// ReleaseBuffer gives that memory back.
		OutputBlock(block);
		capture->ReleaseBuffer(frames);
	}
}

uint64_t WASAPISource::StampPacket(UINT64 device_pos, UINT64 qpc_pos, UINT32 frames, DWORD flags, uint64_t arrival_ns)
{
	/* Arrival times bunch whenever this thread comes back late, and a burst of packets
	 * stamped alike pushes the engine past its smoothing of small timestamp jitter: the
	 * endpoint's own record places each packet where it was captured. */
	const CapturePacketTimes times = {device_pos, qpc_pos, frames,
					  (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0, arrival_ns};
	const uint64_t timestamp = capture_clock.Stamp(times);
	// Logged once per stream, as FinishSetup clears the flag; the clock still supplies a timestamp
	// after it has refused.
	if (capture_clock.Refusal() && !clock_refusal_logged) {
		blog(LOG_INFO, "[WASAPISource::ProcessCaptureData] '%s': %s, packets are stamped on arrival",
		     DeviceName().c_str(), capture_clock.Refusal());
		clock_refusal_logged = true;
	}
	return timestamp;
}

void WASAPISource::OutputBlock(const kiv_source_audio &block)
{
	kiv_source_t *target = nullptr;
	{
		std::lock_guard<std::mutex> lock(reroute_mutex);
		if (reroute_target) {
			// Only a weak reference is stored, so the target may be gone. The block is then
			// dropped and does not fall back to this source.
			target = kiv_weak_source_get_source(reroute_target);
			if (!target)
				return;
		}
	}

	// Output happens outside the lock, so a slow engine call does not block SetRerouteTarget; the
	// strong reference keeps the target alive meanwhile.
	if (target) {
		kiv_source_output_audio(target, &block);
		kiv_source_release(target);
	} else {
		kiv_source_output_audio(source, &block);
	}
}

void WASAPISource::SetRerouteTarget(kiv_source_t *target)
{
	kiv_weak_source_t *weak = target ? kiv_source_get_weak_source(target) : nullptr;
	kiv_weak_source_t *old;
	{
		// Only the pointers are swapped under the lock; the old reference is released after it.
		std::lock_guard<std::mutex> lock(reroute_mutex);
		old = reroute_target;
		reroute_target = weak;
	}
	kiv_weak_source_release(old);
}

/* ------------------------------------------------------------------------- */
/* Procedures of the device types */

namespace {

// Lets the program tell whether the endpoint is captured at all: a failed set-up is only
// retried and logged, and the source's audio then simply never comes.
void GetCaptureStateProc(void *data, calldata_t *cd)
{
	auto *wasapi = static_cast<WASAPISource *>(data);
	long long wait_ms = 0;
	calldata_get_int(cd, "wait_ms", &wait_ms);
	// The wait is held between 0 and 10 seconds, so a caller cannot block for long: -5 becomes 0
	// and 25000 becomes 10000.
	const WASAPISource::CaptureState state =
		wasapi->GetCaptureState(wait_ms < 0 ? 0 : wait_ms > 10000 ? 10000 : (DWORD)wait_ms);
	calldata_set_bool(cd, "tried", state.tried);
	calldata_set_bool(cd, "capturing", state.capturing);
	// Going through unsigned long keeps a failure code positive: 0x80004005 arrives as 2147500037
	// and not as a negative number.
	calldata_set_int(cd, "hresult", (long long)(unsigned long)state.hr);
	calldata_set_string(cd, "error", state.error.c_str());
}

} // namespace

void AddDeviceCaptureHandlers(WASAPISource *wasapi)
{
	proc_handler_t *procs = kiv_source_get_proc_handler(wasapi->Source());
	proc_handler_add(procs,
			 "void get_capture_state(in int wait_ms, out bool tried, out bool capturing, out int hresult, "
			 "out string error)",
			 GetCaptureStateProc, wasapi);
}
