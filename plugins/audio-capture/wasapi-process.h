#pragma once
// The process-loopback activation's completion object and the process type's helpers.

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include "audcap-engine.h"
#include "foundation/com-ptr.h"
#include "foundation/os-module.h"

/* Receives the result of an asynchronous activation on a system thread. Free-threaded:
 * it only stores the result and sets its event. */
class WASAPIActivateAudioInterfaceCompletionHandler : public IActivateAudioInterfaceCompletionHandler,
						     public IAgileObject {
public:
	/* Throws a message text when its event cannot be created. */
	WASAPIActivateAudioInterfaceCompletionHandler();

	STDMETHODIMP QueryInterface(REFIID riid, void **ptr) override;
	STDMETHODIMP_(ULONG) AddRef() override;
	STDMETHODIMP_(ULONG) Release() override;
	STDMETHODIMP ActivateCompleted(IActivateAudioInterfaceAsyncOperation *operation) override;

	/* Waits for the activation to finish; the client (with a reference) and its result. */
	HRESULT GetActivateResult(IAudioClient **client);

private:
	virtual ~WASAPIActivateAudioInterfaceCompletionHandler() = default;
	volatile LONG refs = 1;
	win_handle activation_signal;
	HRESULT activation_result = E_FAIL;
	com_ptr<IAudioClient> client;
};

/* The stream format of a process-loopback client from the engine's audio settings;
 * false (logged) when the engine's layout has no channel mask. */
bool BuildProcessCaptureFormat(const kiv_audio_info &info, WAVEFORMATEXTENSIBLE &format);

/* Whether this Windows version registers the process type (10.0.19041 and later). */
bool ProcessCaptureSupported(const win_version_info &ver);
