/*
 * Keeps one system registration for default-device changes and fans them out to subscribers, lists
 * the active endpoints, and converts text between UTF-8 and UTF-16. A system call enters
 * NotificationClient, which drops null ids and passes the rest to NotifyDefaultChanged; that runs
 * the subscribers' callbacks while holding the hub's mutex. A callback therefore must not
 * subscribe or unsubscribe, and once Unsubscribe returns, that owner's callback is no longer
 * running. The endpoint list and the text helpers share no state with the hub. initguid.h comes
 * first so that the property keys declared by later headers are defined here.
 */
#include <initguid.h>

#include "wasapi-notify.h"

#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <ksmedia.h>

#include "audcap-engine.h"

namespace {
// A plain pointer that owns nothing: SetNotify does not delete the hub it replaces.
WASAPINotify *notify_hub = nullptr;
}

WASAPINotify *GetNotify()
{
	return notify_hub;
}

void SetNotify(WASAPINotify *notify)
{
	notify_hub = notify;
}

std::string WideToUtf8(const wchar_t *text)
{
	if (!text || !*text)
		return {};
	// The length -1 makes the count include the terminator: "é" gives 3, two bytes and the null,
	// so the string gets 2 characters and the second call's null lands on the string's own
	// terminator. A size of 0 is a failed conversion.
	int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
	if (size <= 1)
		return {};
	std::string out(size - 1, '\0');
	WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
	return out;
}

std::wstring Utf8ToWide(const char *text, bool *ok)
{
	if (ok)
		*ok = true;
	if (!text || !*text)
		return {};
	// MB_ERR_INVALID_CHARS makes broken UTF-8 fail instead of being replaced, and ok then turns
	// false. Empty input also returns an empty string but leaves ok true, so a caller that needs
	// text has to check both.
	int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
	if (size <= 1) {
		if (ok)
			*ok = false;
		return {};
	}
	std::wstring out(size - 1, L'\0');
	MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out.data(), size);
	return out;
}

/* ------------------------------------------------------------------------- */
/* NotificationClient */

NotificationClient::NotificationClient(WASAPINotifyDefaultChangedCallback callback_) : callback(std::move(callback_))
{
}

STDMETHODIMP NotificationClient::QueryInterface(REFIID riid, void **ptr)
{
	if (!ptr)
		return E_POINTER;
	if (riid == IID_IUnknown || riid == __uuidof(IMMNotificationClient)) {
		*ptr = static_cast<IMMNotificationClient *>(this);
		AddRef();
		return S_OK;
	}
	*ptr = nullptr;
	return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) NotificationClient::AddRef()
{
	return (ULONG)InterlockedIncrement(&refs);
}

STDMETHODIMP_(ULONG) NotificationClient::Release()
{
	LONG left = InterlockedDecrement(&refs);
	if (left == 0)
		delete this;
	return (ULONG)left;
}

STDMETHODIMP NotificationClient::OnDeviceStateChanged(LPCWSTR, DWORD)
{
	return S_OK;
}

STDMETHODIMP NotificationClient::OnDeviceAdded(LPCWSTR)
{
	return S_OK;
}

STDMETHODIMP NotificationClient::OnDeviceRemoved(LPCWSTR)
{
	return S_OK;
}

STDMETHODIMP NotificationClient::OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id)
{
	// The id is null when no device is left for the role; subscribers are not told of that.
	if (id && callback)
		callback(flow, role, id);
	return S_OK;
}

STDMETHODIMP NotificationClient::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY)
{
	return S_OK;
}

/* ------------------------------------------------------------------------- */
/* WASAPINotify */

WASAPINotify::WASAPINotify()
{
	HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
				      enumerator.put_void());
	if (FAILED(hr)) {
		blog(LOG_WARNING, "[WASAPINotify] CoCreateInstance of the device enumerator failed: %lX", hr);
		// Listening() tests this pointer, so the hub reports that it hears nothing, yet Subscribe
		// and Unsubscribe still work.
		enumerator.reset();
		return;
	}

	client = com_ptr<NotificationClient>(new NotificationClient(
		[this](EDataFlow flow, ERole role, LPCWSTR id) { NotifyDefaultChanged(flow, role, id); }));
	hr = enumerator->RegisterEndpointNotificationCallback(client.get());
	if (FAILED(hr))
		blog(LOG_WARNING, "[WASAPINotify] RegisterEndpointNotificationCallback failed: %lX", hr);
}

WASAPINotify::~WASAPINotify()
{
	/* Unregistering waits for a notification in progress, which takes the mutex: never
	 * hold it here. */
	if (enumerator && client)
		enumerator->UnregisterEndpointNotificationCallback(client.get());
	enumerator.reset();
	client.reset();
	std::lock_guard<std::mutex> lock(mutex);
	subscribers.clear();
}

void WASAPINotify::Subscribe(void *owner, WASAPINotifyDefaultChangedCallback callback)
{
	if (!owner)
		return;
	std::lock_guard<std::mutex> lock(mutex);
	// One callback per owner: subscribing again replaces the earlier one.
	subscribers[owner] = std::move(callback);
}

void WASAPINotify::Unsubscribe(void *owner)
{
	if (!owner)
		return;
	std::lock_guard<std::mutex> lock(mutex);
	subscribers.erase(owner);
}

void WASAPINotify::NotifyDefaultChanged(EDataFlow flow, ERole role, LPCWSTR id)
{
	std::lock_guard<std::mutex> lock(mutex);
	for (auto &entry : subscribers)
		entry.second(flow, role, id);
}

/* ------------------------------------------------------------------------- */
/* Endpoint list */

std::string GetDeviceName(IMMDevice *device)
{
	std::string name;
	com_ptr<IPropertyStore> store;
	HRESULT hr = device->OpenPropertyStore(STGM_READ, store.put());
	if (FAILED(hr)) {
		blog(LOG_DEBUG, "[GetDeviceName] OpenPropertyStore failed: %lX", hr);
		return name;
	}

	PROPVARIANT value;
	PropVariantInit(&value);
	hr = store->GetValue(PKEY_Device_FriendlyName, &value);
	if (SUCCEEDED(hr) && value.vt == VT_LPWSTR && value.pwszVal && *value.pwszVal)
		name = WideToUtf8(value.pwszVal);
	// Frees the string inside the variant, so the name has to be copied out before this.
	PropVariantClear(&value);
	return name;
}

void GetWASAPIAudioDevices(std::vector<WASAPIDeviceEntry> &devices, bool input)
{
	devices.clear();
	try {
		com_ptr<IMMDeviceEnumerator> enumerator;
		HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
					      __uuidof(IMMDeviceEnumerator), enumerator.put_void());
		if (FAILED(hr))
			throw HRError("Failed to create enumerator", hr);

		com_ptr<IMMDeviceCollection> collection;
		hr = enumerator->EnumAudioEndpoints(input ? eCapture : eRender, DEVICE_STATE_ACTIVE,
						    collection.put());
		if (FAILED(hr))
			throw HRError("Failed to enumerate devices", hr);

		UINT count = 0;
		hr = collection->GetCount(&count);
		if (FAILED(hr))
			throw HRError("Failed to get device count", hr);

		for (UINT i = 0; i < count; i++) {
			com_ptr<IMMDevice> device;
			// An endpoint can vanish after the count was taken; it is skipped and the others stay
			// listed.
			if (FAILED(collection->Item(i, device.put())))
				continue;
			co_task_mem_ptr<WCHAR> w_id;
			if (FAILED(device->GetId(w_id.put())) || !w_id || !*w_id.get())
				continue;
			devices.push_back({GetDeviceName(device.get()), WideToUtf8(w_id.get())});
		}
	} catch (const HRError &error) {
		// The caller gets an empty list, the same as when there are no endpoints.
		blog(LOG_WARNING, "[GetWASAPIAudioDevices] %s: %lX", error.str, error.hr);
	}
}
