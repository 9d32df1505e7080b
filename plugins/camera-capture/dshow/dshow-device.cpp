/*
 * Implements the public device object as a thin shell around an HDevice, and lists the capture
 * devices present. Configuration, connection, start and stop are forwarded to the context, which
 * also holds the filters that the getters and dialogs consult. Resetting or shutting down replaces
 * the context, so configurations have to be set again afterwards. The two listing functions do not
 * use a context; they probe each filter's pins and build their records from the capabilities found
 * there.
 */
#include "dshow-device.h"
#include "capture-graph.h"
#include "dshow-base.h"
#include "dshow-caps.h"
#include "dshow-log.h"

#include <olectl.h>

namespace DShow {

namespace {

// Describes a device whose output is known in advance, so its single capability has equal minimum
// and maximum values and no pin is queried. Audio is marked as coming from the same filter.
void add_encoded_entry(std::vector<VideoDevice> &devices, const wchar_t *name, const wchar_t *path,
		       const EncodedDevice &info)
{
	VideoDevice device;
	device.name = name;
	device.path = path;
	device.hasAudio = true;
	device.hasSeparateAudioFilter = false;
	VideoInfo cap;
	cap.minWidth = cap.maxWidth = info.width;
	cap.minHeight = cap.maxHeight = info.height;
	cap.granularityX = cap.granularityY = 1;
	cap.minInterval = cap.maxInterval = info.frameInterval;
	cap.format = info.videoFormat;
	device.caps.push_back(cap);
	devices.push_back(device);
}

// Does nothing, without a message, when the filter offers no property pages. The property frame is
// modal, so the call returns once the user closes it.
void show_property_pages(IBaseFilter *filter, HWND owner)
{
	com_ptr<ISpecifyPropertyPages> pages;
	if (FAILED(filter->QueryInterface(IID_ISpecifyPropertyPages, (void **)pages.put())))
		return;
	CAUUID uuids = {};
	if (FAILED(pages->GetPages(&uuids)))
		return;
	if (uuids.cElems > 0) {
		IUnknown *object = filter;
		OleCreatePropertyFrame(owner, 0, 0, nullptr, 1, &object, uuids.cElems, uuids.pElems, 0, 0, nullptr);
	}
	// GetPages allocates the array and leaves it to the caller to free, even when no frame was
	// shown.
	CoTaskMemFree(uuids.pElems);
}

} // namespace

// The result of CreateGraph is dropped here, whereas ResetGraph returns it.
Device::Device(bool createGraph) : context(new HDevice)
{
	if (createGraph)
		context->CreateGraph();
}

Device::~Device() { delete context; }

bool Device::ResetGraph()
{
	delete context;
	context = new HDevice;
	return context->CreateGraph();
}

// Unlike ResetGraph, this builds no new graph. An empty context is still put in place because the
// other methods dereference it without a null check.
void Device::ShutdownGraph()
{
	delete context;
	context = new HDevice;
}

bool Device::Valid() const { return context->initialized; }

bool Device::SetVideoConfig(VideoConfig *config) { return context->SetVideoConfig(config); }
bool Device::SetAudioConfig(AudioConfig *config) { return context->SetAudioConfig(config); }
bool Device::ConnectFilters() { return context->ConnectFilters(); }
StartResult Device::Start() { return context->Start(); }
void Device::Stop() { context->Stop(); }

// A configuration is handed out only while a video capture exists; otherwise config is left
// untouched. The three getters below follow the same pattern.
bool Device::GetVideoConfig(VideoConfig &config) const
{
	if (!context->videoCapture)
		return false;
	config = context->videoConfig;
	return true;
}

bool Device::GetAudioConfig(AudioConfig &config) const
{
	if (!context->audioCapture)
		return false;
	config = context->audioConfig;
	return true;
}

bool Device::GetVideoDeviceId(DeviceId &id) const
{
	if (!context->videoCapture)
		return false;
	id.name = context->videoConfig.name;
	id.path = context->videoConfig.path;
	return true;
}

bool Device::GetAudioDeviceId(DeviceId &id) const
{
	if (!context->audioCapture)
		return false;
	id.name = context->audioConfig.name;
	id.path = context->audioConfig.path;
	return true;
}

// The device filters are borrowed from the context, while a crossbar is kept alive by the local
// filter pointer until its dialog closes. A type that yields no filter ends in the warning.
void Device::OpenDialog(HWND owner, DeviceDialog type) const
{
	com_ptr<IBaseFilter> filter;
	IBaseFilter *chosen = nullptr;
	if (type == DeviceDialog::Device) {
		chosen = context->videoFilter.get();
	} else if (type == DeviceDialog::AudioDevice) {
		chosen = context->audioFilter.get();
	} else if ((type == DeviceDialog::Crossbar || type == DeviceDialog::Crossbar2) && context->builder) {
		com_ptr<IAMCrossbar> crossbar;
		HRESULT hr = context->builder->FindInterface(nullptr, nullptr, context->videoFilter.get(), IID_IAMCrossbar,
							     (void **)crossbar.put());
		if (FAILED(hr)) {
			LogWarningHR(L"Failed to find crossbar", hr);
			return;
		}
		if (FAILED(crossbar->QueryInterface(IID_IBaseFilter, (void **)filter.put())))
			return;
		if (type == DeviceDialog::Crossbar2) {
			// The second crossbar is searched for upstream of the first, which is why the first
			// has to be found even when only the second is wanted.
			com_ptr<IAMCrossbar> upstream;
			hr = context->builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, filter.get(), IID_IAMCrossbar,
							     (void **)upstream.put());
			if (FAILED(hr)) {
				LogWarningHR(L"Failed to find crossbar2", hr);
				return;
			}
			if (FAILED(upstream->QueryInterface(IID_IBaseFilter, (void **)filter.put())))
				return;
		}
		chosen = filter.get();
	}
	if (!chosen) {
		LogWarning(L"Could not find filter to open dialog type: %d with", (int)type);
		return;
	}
	show_property_pages(chosen, owner);
}

bool Device::EnumVideoDevices(std::vector<VideoDevice> &devices)
{
	devices.clear();
	return EnumDevices(CLSID_VideoInputDeviceCategory, [&](IBaseFilter *filter, const wchar_t *name,
								const wchar_t *path) {
		// These names are handled before any pin is examined. EncodedDeviceForName has to return
		// an entry for each name listed here, since its result is dereferenced directly.
		if (wcsstr(name, L"C875") || wcsstr(name, L"Prif Streambox") || wcsstr(name, L"C835") ||
		    wcsstr(name, L"Hauppauge HD PVR Capture")) {
			add_encoded_entry(devices, name, path, *EncodedDeviceForName(name));
			return true;
		}
		com_ptr<IPin> pin;
		if (!FindPinByTypeAndCategory(filter, MEDIATYPE_Video, PIN_CATEGORY_CAPTURE, PINDIR_OUTPUT, pin.put())) {
			// Without a video capture pin, the device counts only if it has one of these two
			// output pins, whose name selects the encoded description. With neither, it is left
			// out of the list.
			if (FindPinByName(filter, PINDIR_OUTPUT, L"656", pin.put()))
				add_encoded_entry(devices, name, path, EncodedDeviceForPin(false));
			else if (FindPinByName(filter, PINDIR_OUTPUT, L"TS Out", pin.put()))
				add_encoded_entry(devices, name, path, EncodedDeviceForPin(true));
			return true;
		}
		VideoDevice device;
		// A device whose capabilities cannot be enumerated is left out; one that enumerates but
		// yields no usable type is still listed, with empty caps.
		if (!EnumVideoCaps(pin.get(), device.caps))
			return true;
		com_ptr<IPin> audio_pin;
		device.hasAudio = FindPinByTypeAndCategory(filter, MEDIATYPE_Audio, PIN_CATEGORY_CAPTURE, PINDIR_OUTPUT,
							   audio_pin.put());
		// An audio pin on the same filter takes precedence. Only without one is a matching audio
		// device looked up, and the filter found serves merely to prove that it exists.
		if (!device.hasAudio) {
			com_ptr<IBaseFilter> audio_filter;
			if (FindCorrespondingAudioFilter(path, audio_filter.put()))
				device.hasAudio = device.hasSeparateAudioFilter = true;
		}
		device.name = name;
		device.path = path;
		devices.push_back(device);
		return true;
	});
}

bool Device::EnumAudioDevices(std::vector<AudioDevice> &devices)
{
	devices.clear();
	return EnumDevices(CLSID_AudioInputDeviceCategory, [&](IBaseFilter *filter, const wchar_t *name,
								const wchar_t *path) {
		com_ptr<IPin> pin;
		AudioDevice device;
		// Both conditions must hold for a device to be listed. The capabilities go straight into
		// the record, which is discarded if either fails.
		if (FindPinByTypeAndCategory(filter, MEDIATYPE_Audio, PIN_CATEGORY_CAPTURE, PINDIR_OUTPUT, pin.put()) &&
		    EnumAudioCaps(pin.get(), device.caps)) {
			device.name = name;
			// A device without a path is still listed, by name alone.
			if (path)
				device.path = path;
			devices.push_back(device);
		}
		return true;
	});
}

} // namespace DShow
