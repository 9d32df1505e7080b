#pragma once
// What the capture sources share: the process-wide hub of default-device notifications
// and the list of active endpoints with their friendly names.

#include <windows.h>
#include <mmdeviceapi.h>

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/com-ptr.h"

using WASAPINotifyDefaultChangedCallback = std::function<void(EDataFlow, ERole, LPCWSTR)>;

class NotificationClient;

class WASAPINotify {
public:
	WASAPINotify();
	~WASAPINotify();
	WASAPINotify(const WASAPINotify &) = delete;
	WASAPINotify &operator=(const WASAPINotify &) = delete;

	void Subscribe(void *owner, WASAPINotifyDefaultChangedCallback callback);
	void Unsubscribe(void *owner);
	void NotifyDefaultChanged(EDataFlow flow, ERole role, LPCWSTR id);

	/* Whether the system's notifications reach this hub (an enumerator was created). */
	bool Listening() const { return enumerator.get() != nullptr; }

private:
	std::mutex mutex;
	com_ptr<IMMDeviceEnumerator> enumerator;
	com_ptr<NotificationClient> client;
	std::unordered_map<void *, WASAPINotifyDefaultChangedCallback> subscribers;
};

/* The plug-in's hub, present from module load to unload; null otherwise. */
WASAPINotify *GetNotify();
void SetNotify(WASAPINotify *notify);

struct WASAPIDeviceEntry {
	std::string name;
	std::string id;
};

/* Empties the list and fills it with the active endpoints of the capture or render flow. */
void GetWASAPIAudioDevices(std::vector<WASAPIDeviceEntry> &devices, bool input);

/* The endpoint's friendly name in UTF-8, or empty when it has none. */
std::string GetDeviceName(IMMDevice *device);

/* UTF-8 <-> UTF-16 at the Windows edge; empty on failure. */
std::string WideToUtf8(const wchar_t *text);
std::wstring Utf8ToWide(const char *text, bool *ok = nullptr);

/* The IMMNotificationClient the hub registers: forwards default-device changes. */
class NotificationClient : public IMMNotificationClient {
public:
	explicit NotificationClient(WASAPINotifyDefaultChangedCallback callback);

	STDMETHODIMP QueryInterface(REFIID riid, void **ptr) override;
	STDMETHODIMP_(ULONG) AddRef() override;
	STDMETHODIMP_(ULONG) Release() override;

	STDMETHODIMP OnDeviceStateChanged(LPCWSTR, DWORD) override;
	STDMETHODIMP OnDeviceAdded(LPCWSTR) override;
	STDMETHODIMP OnDeviceRemoved(LPCWSTR) override;
	STDMETHODIMP OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override;
	STDMETHODIMP OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override;

private:
	virtual ~NotificationClient() = default;
	volatile LONG refs = 1;
	WASAPINotifyDefaultChangedCallback callback;
};
