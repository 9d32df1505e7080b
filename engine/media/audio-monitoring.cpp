// Audio monitoring of sources on the engine's monitoring device, and render endpoint lists.

#include <windows.h>
#include <mmdeviceapi.h>
#include <functiondiscoverykeys_devpkey.h>

#include "media/audio-monitoring.h"

#include "foundation/base.h"
#include "foundation/os-text.h"
#include "foundation/com-ptr.h"
#include "media/wasapi-render.h"

namespace {

// Clears the value on every way out of read_endpoint. Copying is disabled because two copies would
// free the same string twice.
class prop_variant {
public:
	prop_variant() { PropVariantInit(&value); }
	~prop_variant() { PropVariantClear(&value); }
	prop_variant(const prop_variant &) = delete;
	prop_variant &operator=(const prop_variant &) = delete;
	PROPVARIANT value;
};

// Reads one endpoint's id and friendly name; false when either cannot be read.
bool read_endpoint(IMMDevice *device, char (&name)[512], char (&id)[512])
{
	LPWSTR wide_id = nullptr;
	if (FAILED(device->GetId(&wide_id)) || !wide_id)
		return false;
	// The id is converted into the caller's buffer first, so the system's string can be freed at
	// once and no later return has to do it. A length of 0 counts as failure.
	const size_t id_len = os_wcs_to_utf8(wide_id, 0, id, sizeof(id));
	CoTaskMemFree(wide_id);
	if (!id_len)
		return false;

	com_ptr<IPropertyStore> store;
	if (FAILED(device->OpenPropertyStore(STGM_READ, store.put())))
		return false;
	prop_variant friendly;
	// GetValue can succeed with an empty value when the property is missing, so the type is
	// checked before the string pointer is read.
	if (FAILED(store->GetValue(PKEY_Device_FriendlyName, &friendly.value)) || friendly.value.vt != VT_LPWSTR ||
	    !friendly.value.pwszVal)
		return false;
	return os_wcs_to_utf8(friendly.value.pwszVal, 0, name, sizeof(name)) > 0;
}

} // namespace

// COM must be initialized on the calling thread; otherwise CoCreateInstance fails and the callback
// is never called, which looks the same as having no endpoints.
void kiv_enum_audio_monitoring_devices(kiv_enum_audio_device_cb callback, void *data)
{
	if (!callback)
		return;

	com_ptr<IMMDeviceEnumerator> enumerator;
	if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
				    (void **)enumerator.put())))
		return;
	com_ptr<IMMDeviceCollection> collection;
	if (FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put())))
		return;
	UINT count = 0;
	if (FAILED(collection->GetCount(&count)))
		return;

	for (UINT i = 0; i < count; i++) {
		com_ptr<IMMDevice> device;
		// An endpoint that cannot be fetched or read is skipped, and the rest are still listed.
		if (FAILED(collection->Item(i, device.put())))
			continue;
		char name[512];
		char id[512];
		if (!read_endpoint(device.get(), name, id))
			continue;
		if (!callback(data, name, id))
			break;
	}
}

bool kiv_audio_monitoring_available(void)
{
	return true;
}
