#pragma once
// The capture source behind the plug-in's three source types: a microphone (capture
// endpoint), the playback of a render endpoint (loopback) or of one application's process.

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "audcap-engine.h"
#include "capture-clock.h"
#include "foundation/com-ptr.h"

enum class SourceType {
	Input = 0,
	DeviceOutput = 1,
	ProcessOutput = 2,
};

/* A snapshot of a source's settings. */
struct WASAPISettings {
	std::string device_id;
	bool use_device_timing = false;
	bool is_default = false;
	int priority = 0;
	std::string window_class;
	std::string window_title;
	std::string window_exe;
};

/* Speaker layout of a stream format: the channel mask of an extensible format decides,
 * otherwise the channel count. */
enum kiv_speaker_layout ConvertSpeakerLayout(DWORD layout, WORD channels);
/* Channel mask of an engine speaker layout, for a format we build ourselves. */
DWORD GetSpeakerChannelMask(enum kiv_speaker_layout layout);
/* The 32-bit float sample subtype of extensible formats. */
extern const GUID AUDCAP_SUBTYPE_IEEE_FLOAT;
/* Whether the engine has a layout of this code (1 to 6 and 8 channels). */
bool IsRepresentableLayout(int speakers);
/* Null when a client's mix format can be handed to the engine (its layout stored in
 * *layout), otherwise the reason it cannot (logged). */
const char *CheckStreamFormat(const WAVEFORMATEX *format, enum kiv_speaker_layout *layout);

class WASAPISource {
public:
	/* Throws HRError or a message text when a step of construction fails. */
	WASAPISource(kiv_data_t *settings, kiv_source_t *source, SourceType type);
	~WASAPISource();
	WASAPISource(const WASAPISource &) = delete;
	WASAPISource &operator=(const WASAPISource &) = delete;

	void Update(kiv_data_t *settings);
	/* The window property's refresh: applies the settings like Update, without logging them. */
	void UpdateQuietly(kiv_data_t *settings);
	void Activate();
	void Deactivate();

	void OnDefaultChanged(EDataFlow flow, ERole role, LPCWSTR id);

	/* Process type: where captured audio goes instead of this source (null: back to it). */
	void SetRerouteTarget(kiv_source_t *target);
	/* Process type: whether a window is hooked, with its texts (empty when not). */
	bool GetHooked(std::string &title, std::string &window_class, std::string &exe);

	/* Whether the endpoint is captured now, as of the latest attempt to open it; waits up to
	 * wait_ms for the first attempt when none was made yet. */
	struct CaptureState {
		bool tried = false;
		bool capturing = false;
		HRESULT hr = S_OK;  /* of the failed step, when known */
		std::string error; /* the failed step, or what stopped the capture */
	};
	CaptureState GetCaptureState(DWORD wait_ms);

	SourceType Type() const { return type; }
	kiv_source_t *Source() const { return source; }

private:
	/* Fields in the order the design keeps them. */
	com_ptr<IMMDeviceEnumerator> enumerator;
	com_ptr<IAudioClient> client;
	com_ptr<IAudioCaptureClient> capture;
	kiv_source_t *const source;

	/* Replaced by the reroute_audio procedure on the caller's thread while the capture
	 * thread reads it for each packet: always taken under reroute_mutex. */
	std::mutex reroute_mutex;
	kiv_weak_source_t *reroute_target = nullptr;

	std::wstring default_id;

	/* The strings below are written by update (engine threads) and read by the capture
	 * thread during set-up and in log lines, so they are only touched under text_mutex. */
	mutable std::mutex text_mutex;
	std::string device_id;
	std::string device_name;
	int priority = 0;
	std::string window_class;
	std::string window_title;
	std::string window_exe;
	/* The latest attempt to capture (also under text_mutex). */
	bool capture_tried = false;
	bool capturing = false;
	HRESULT capture_hr = S_OK;
	std::string capture_error;

	HMODULE mmdevapi = nullptr;
	using ActivateAudioInterfaceAsyncFn = HRESULT(WINAPI *)(LPCWSTR, REFIID, PROPVARIANT *,
								 IActivateAudioInterfaceCompletionHandler *,
								 IActivateAudioInterfaceAsyncOperation **);
	ActivateAudioInterfaceAsyncFn activate_async = nullptr;

	std::atomic<HWND> window{nullptr};
	DWORD process_id = 0;

	const SourceType type;
	std::atomic<bool> use_device_timing{false};
	std::atomic<bool> is_default{false};
	bool timestamp_error_logged = false;
	std::atomic<bool> hooked{false};
	bool init_failure_logged = false;

	win_handle reconnect_thread;
	win_handle capture_thread;

	win_handle idle_signal;
	win_handle stop_signal;
	win_handle receive_signal;
	win_handle restart_signal;
	win_handle reconnect_exit_signal;
	win_handle exit_signal;
	win_handle init_signal;
	win_handle reconnect_signal;
	win_handle attempt_signal; /* set once the first attempt to open the endpoint has ended */

	std::atomic<uint32_t> reconnect_delay_ms{0};

	enum kiv_speaker_layout speakers = SPEAKERS_UNKNOWN;
	enum audio_format format = AUDIO_FORMAT_UNKNOWN;
	uint32_t sample_rate = 0;

	std::vector<uint8_t> silence;

	/* The open stream's time line (capture thread only). */
	CaptureClock capture_clock;
	bool clock_refusal_logged = false;

	WASAPISettings ReadSettings(kiv_data_t *settings) const;
	void ApplySettings(const WASAPISettings &settings);
	void UpdateSettings(kiv_data_t *settings, bool log);
	void PrintSettings() const;
	std::string DeviceName() const;
	std::string DeviceLabel() const;
	const char *SourceName() const;

	static DWORD WINAPI CaptureThread(LPVOID param);
	static DWORD WINAPI ReconnectThread(LPVOID param);
	void CaptureLoop();
	void ReconnectLoop();

	bool TryInitialize();
	void SetupDevice();
	void SetupProcess();
	com_ptr<IMMDevice> FindDevice();
	void InitFormat(const WAVEFORMATEX *wfex);
	void PrimeRenderSilence(IMMDevice *device);
	void FinishSetup();
	bool CheckClient();
	bool ProcessCaptureData();
	uint64_t StampPacket(UINT64 device_pos, UINT64 qpc_pos, UINT32 frames, DWORD flags, uint64_t arrival_ns);
	void OutputBlock(const kiv_source_audio &block);
	void ReleaseClient();
	void Unhook();
	void Shutdown();
	void NoteCaptureState(bool now_capturing, HRESULT hr, const char *error);
};

/* Declares the device types' procedure on a new source: "get_capture_state". */
void AddDeviceCaptureHandlers(WASAPISource *wasapi);

/* Declares the process type's signals and procedures on a new source. */
void AddProcessCaptureHandlers(WASAPISource *wasapi);
