#pragma once
// Graph creation, pin and filter searches, pin mediums and the pairing of a video
// capture device with the audio device of the same hardware. Interfaces returned through
// out-parameters carry one reference; failures leave the out-parameters untouched.

#include <windows.h>
#include <dshow.h>
#include <ks.h>

#include "dshow-types.h"

// The 24-byte kernel-streaming medium of a pin.
typedef KSIDENTIFIER PinMedium;

bool CreateCaptureGraph(IGraphBuilder **graph, ICaptureGraphBuilder2 **builder, IMediaControl **control);
void LogGraphFilters(IFilterGraph *graph);

bool FindPinByName(IBaseFilter *filter, PIN_DIRECTION dir, const wchar_t *name, IPin **pin);
bool FindPinByTypeAndCategory(IBaseFilter *filter, const GUID &majorType, const GUID &category, PIN_DIRECTION dir,
			      IPin **pin);
bool PinOffersMajorType(IPin *pin, const GUID &majorType);
HRESULT QueryPinCategory(IPin *pin, GUID &category);
bool QueryPinMedium(IPin *pin, PinMedium &medium);
bool FindPinByMedium(IBaseFilter *filter, const PinMedium &medium, IPin **pin);

bool GetFilterByMedium(const CLSID &category, const PinMedium &medium, IBaseFilter **filter);
bool GetFilterByMediumFromMoniker(IMoniker *moniker, const PinMedium &medium, IBaseFilter **filter);
bool FindDeviceFilter(const CLSID &category, const wchar_t *name, const wchar_t *path, IBaseFilter **filter);

bool ConnectFreePins(IGraphBuilder *graph, IBaseFilter *upstream, IBaseFilter *downstream);
bool ConnectOutputToFilter(IGraphBuilder *graph, IPin *output, IBaseFilter *downstream);

// Instance ids and names are held in buffers of this many characters.
constexpr size_t DeviceIdChars = 512;

HRESULT DevicePathToInstanceId(const wchar_t *path, wchar_t *out, size_t count);
HRESULT QueryParentInstanceId(const wchar_t *instanceId, wchar_t *out, size_t count);
HRESULT ReadMonikerString(IMoniker *moniker, const wchar_t *property, wchar_t *out, size_t count);
HRESULT FriendlyNameForDevicePath(const CLSID &category, const wchar_t *path, wchar_t *out, size_t count);
HRESULT WaveInParentInstanceId(IMoniker *moniker, wchar_t *out, size_t count);
bool IsCaptureVendorDevice(const wchar_t *instanceId);
bool DeviceNamesCorrespond(const wchar_t *videoName, const wchar_t *audioName);
bool FindCorrespondingAudioFilter(const wchar_t *videoPath, IBaseFilter **filter);
bool FindCorrespondingAudioInCategory(const CLSID &category, const wchar_t *videoPath, IBaseFilter **filter,
				      bool compareNames);

extern const CLSID KSCATEGORY_CAPTURE_ID;
extern const CLSID KSCATEGORY_CROSSBAR_ID;
extern const CLSID KSCATEGORY_ENCODER_ID;
