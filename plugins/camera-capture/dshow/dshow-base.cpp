/*
 * Finds capture devices, filters and pins through DirectShow and connects them in a filter graph.
 * Pin searches share one walk that stops at the first pin a predicate accepts, and several device
 * searches share a similar walk over a category's monikers. The audio side of a video device is
 * found by turning device paths into instance ids, comparing those or their parents, and
 * optionally comparing friendly names. Nothing is remembered between calls, and interfaces handed
 * out carry a reference the caller must release. COM must already be initialized on the calling
 * thread.
 */
#include "dshow-base.h"
#include "dshow-log.h"
#include "foundation/com-ptr.h"

#include <cfgmgr32.h>
#include <mmsystem.h>
#include <setupapi.h>

#include <string>
#include <vector>
#include <wchar.h>

#ifndef DRV_QUERYDEVICEINTERFACE
// The wave driver message that asks for a device's interface path, defined here for SDK headers
// that lack it.
#define DRV_QUERYDEVICEINTERFACE (DRV_RESERVED + 12)
#endif

// {65E8773D-8F56-11D0-A3B9-00A0C9223196}
const CLSID KSCATEGORY_CAPTURE_ID = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// {A799A801-A46D-11D0-A18C-00A02401DCD4}
const CLSID KSCATEGORY_CROSSBAR_ID = {0xA799A801, 0xA46D, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0x24, 0x01, 0xDC, 0xD4}};
// {19689BF6-C384-48FD-AD51-90E58C79F70B}
const CLSID KSCATEGORY_ENCODER_ID = {0x19689BF6, 0xC384, 0x48FD, {0xAD, 0x51, 0x90, 0xE5, 0x8C, 0x79, 0xF7, 0x0B}};

namespace {

// {4747B320-62CE-11CF-A5D6-28DB04C10000}
const GUID standard_medium_set = {0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

// The kernel-streaming pin interface, which lists a pin's mediums.
const IID IID_IKsPin_ = {0xB61178D1, 0xA2D9, 0x11CF, {0x9E, 0x53, 0x00, 0xAA, 0x00, 0xA2, 0x16, 0xA1}};

// Only its first method is called here; the rest of its table is never used.
struct IKsPinMediums : IUnknown {
	// The call goes by position in the table, right after the three IUnknown methods, so nothing
	// virtual may be declared before it.
	virtual HRESULT STDMETHODCALLTYPE KsQueryMediums(PKSMULTIPLE_ITEM *mediumList) = 0;
};

// Truncates without telling the caller: with count 4, "abcdef" becomes "abc". A count of zero
// writes nothing, not even a terminator.
void safe_copy(wchar_t *out, size_t count, const wchar_t *text)
{
	if (!count)
		return;
	wcsncpy(out, text, count - 1);
	out[count - 1] = 0;
}

// Touches only a to z, so the result does not depend on the locale; other characters pass through
// unchanged.
void upper_ascii(std::wstring &s)
{
	for (wchar_t &c : s)
		if (c >= L'a' && c <= L'z')
			c = (wchar_t)(c - L'a' + L'A');
}

void lower_ascii(std::wstring &s)
{
	for (wchar_t &c : s)
		if (c >= L'A' && c <= L'Z')
			c = (wchar_t)(c - L'A' + L'a');
}

// Searches from the start after each erase, so a match formed by joining the two sides goes too.
// The part must not be empty: find would keep returning 0 with nothing erased, and the loop would
// not end.
void remove_all(std::wstring &s, const wchar_t *part)
{
	const size_t n = wcslen(part);
	size_t pos;
	while ((pos = s.find(part)) != std::wstring::npos)
		s.erase(pos, n);
}

// Walks the monikers of a category; only a class enumerator made with S_OK is walked.
template <typename Visit>
bool walk_monikers(const CLSID &category, Visit visit)
{
	com_ptr<ICreateDevEnum> devenum;
	if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
				    (void **)devenum.put())))
		return false;
	com_ptr<IEnumMoniker> monikers;
	// An empty category yields S_FALSE, which SUCCEEDED would accept although there is no
	// enumerator to walk.
	if (devenum->CreateClassEnumerator(category, monikers.put(), 0) != S_OK || !monikers)
		return false;
	com_ptr<IMoniker> moniker;
	// The visitor returns true to stop the walk. A false result from the whole function therefore
	// means either that no moniker was accepted or that the walk could not start.
	while (monikers->Next(1, moniker.put(), nullptr) == S_OK)
		if (visit(moniker.get()))
			return true;
	return false;
}

// Hands out the first pin that match accepts, with a reference of its own because the local one
// ends with this function. When nothing matches, out is left unwritten, so callers must go by the
// return value.
template <typename Match>
bool find_pin(IBaseFilter *filter, Match match, IPin **out)
{
	if (!filter || !out)
		return false;
	com_ptr<IEnumPins> pins;
	if (FAILED(filter->EnumPins(pins.put())))
		return false;
	com_ptr<IPin> pin;
	while (pins->Next(1, pin.put(), nullptr) == S_OK) {
		if (match(pin.get())) {
			*out = pin.get();
			(*out)->AddRef();
			return true;
		}
	}
	return false;
}

bool pin_direction_is(IPin *pin, PIN_DIRECTION dir)
{
	PIN_DIRECTION d;
	return SUCCEEDED(pin->QueryDirection(&d)) && d == dir;
}

bool pin_connected(IPin *pin)
{
	com_ptr<IPin> peer;
	return SUCCEEDED(pin->ConnectedTo(peer.put())) && peer;
}

// Compares the four characters at start with each table entry, case included. The length check
// comes first so that an id ending early is not read past its end: start 8 needs at least 12
// characters.
bool four_chars_in(const wchar_t *id, size_t start, const wchar_t *const *table, size_t n)
{
	if (wcslen(id) < start + 4)
		return false;
	for (size_t i = 0; i < n; i++)
		if (wcsncmp(id + start, table[i], 4) == 0)
			return true;
	return false;
}

} // namespace

// Builds everything in local pointers and writes the three outputs only after the last step
// succeeds. A failure midway thus leaves the caller's pointers untouched and drops whatever was
// created.
bool CreateCaptureGraph(IGraphBuilder **graph, ICaptureGraphBuilder2 **builder, IMediaControl **control)
{
	com_ptr<IGraphBuilder> g;
	com_ptr<ICaptureGraphBuilder2> b;
	com_ptr<IMediaControl> c;
	HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
				      (void **)g.put());
	if (FAILED(hr)) {
		LogErrorHR(L"Failed to create IGraphBuilder", hr);
		return false;
	}
	hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
			      (void **)b.put());
	if (FAILED(hr)) {
		LogErrorHR(L"Failed to create ICaptureGraphBuilder2", hr);
		return false;
	}
	// Ties the builder to this graph before use; otherwise it would create a graph of its own when
	// first asked to build.
	hr = b->SetFiltergraph(g.get());
	if (FAILED(hr)) {
		LogErrorHR(L"Failed to set filter graph", hr);
		return false;
	}
	hr = g->QueryInterface(IID_IMediaControl, (void **)c.put());
	if (FAILED(hr)) {
		LogErrorHR(L"Failed to create IMediaControl", hr);
		return false;
	}
	*graph = g.get();
	(*graph)->AddRef();
	*builder = b.get();
	(*builder)->AddRef();
	*control = c.get();
	(*control)->AddRef();
	return true;
}

void LogGraphFilters(IFilterGraph *graph)
{
	LogDebug(L"Loaded filters:");
	if (!graph)
		return;
	com_ptr<IEnumFilters> filters;
	if (FAILED(graph->EnumFilters(filters.put())))
		return;
	com_ptr<IBaseFilter> filter;
	while (filters->Next(1, filter.put(), nullptr) == S_OK) {
		FILTER_INFO info;
		if (SUCCEEDED(filter->QueryFilterInfo(&info))) {
			LogDebug(L"\t%ls", info.achName);
			// QueryFilterInfo adds a reference to the graph it reports, which would keep the graph
			// alive if not released here.
			if (info.pGraph)
				info.pGraph->Release();
		}
	}
}

bool FindPinByName(IBaseFilter *filter, PIN_DIRECTION dir, const wchar_t *name, IPin **pin)
{
	return find_pin(
		filter,
		[&](IPin *p) {
			if (!pin_direction_is(p, dir))
				return false;
			// A null name accepts the first pin of the wanted direction.
			if (!name)
				return true;
			PIN_INFO info;
			if (FAILED(p->QueryPinInfo(&info)))
				return false;
			// The pin info carries a counted reference to the owning filter, which must be dropped
			// whether or not the name matches.
			if (info.pFilter)
				info.pFilter->Release();
			return wcscmp(info.achName, name) == 0;
		},
		pin);
}

// Passes the failure code through unchanged, since FindPinByTypeAndCategory treats E_NOINTERFACE
// differently from other failures.
HRESULT QueryPinCategory(IPin *pin, GUID &category)
{
	com_ptr<IKsPropertySet> props;
	HRESULT hr = pin->QueryInterface(IID_IKsPropertySet, (void **)props.put());
	if (FAILED(hr))
		return hr;
	DWORD returned = 0;
	return props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof(GUID), &returned);
}

// Looks through the stream capabilities first, where a capture pin lists its formats. If none
// matches, or the pin has no IAMStreamConfig, the first media type it enumerates decides; later
// ones are not looked at.
bool PinOffersMajorType(IPin *pin, const GUID &majorType)
{
	com_ptr<IAMStreamConfig> config;
	if (SUCCEEDED(pin->QueryInterface(IID_IAMStreamConfig, (void **)config.put()))) {
		int count = 0, size = 0;
		if (SUCCEEDED(config->GetNumberOfCapabilities(&count, &size))) {
			// Never smaller than the largest structure a pin writes, whatever it reports.
			std::vector<BYTE> caps((size_t)size > sizeof(VIDEO_STREAM_CONFIG_CAPS) ? (size_t)size
											      : sizeof(VIDEO_STREAM_CONFIG_CAPS));
			for (int i = 0; i < count; i++) {
				AM_MEDIA_TYPE *mt = nullptr;
				if (SUCCEEDED(config->GetStreamCaps(i, &mt, caps.data())) && mt) {
					const bool match = mt->majortype == majorType;
					// The pin allocated this type for the caller, so the comparison is saved and
					// the type freed before any return.
					DeleteMediaType(mt);
					if (match)
						return true;
				}
			}
		}
	}
	com_ptr<IEnumMediaTypes> types;
	if (FAILED(pin->EnumMediaTypes(types.put())))
		return false;
	AM_MEDIA_TYPE *mt = nullptr;
	if (types->Next(1, &mt, nullptr) != S_OK || !mt)
		return false;
	const bool match = mt->majortype == majorType;
	DeleteMediaType(mt);
	return match;
}

bool FindPinByTypeAndCategory(IBaseFilter *filter, const GUID &majorType, const GUID &category, PIN_DIRECTION dir,
			      IPin **pin)
{
	return find_pin(
		filter,
		[&](IPin *p) {
			if (!PinOffersMajorType(p, majorType) || !pin_direction_is(p, dir))
				return false;
			GUID pin_category = GUID_NULL;
			const HRESULT hr = QueryPinCategory(p, pin_category);
			// A pin without the property set cannot state a category, so type and direction are
			// enough for it. Any other failure, or a different category, rejects the pin.
			if (hr == E_NOINTERFACE)
				return true;
			return SUCCEEDED(hr) && pin_category == category;
		},
		pin);
}

// Reports the first medium that is neither null nor from the standard set, since those do not
// single out a particular hardware link. Returns false with medium zeroed when the pin has no such
// medium.
bool QueryPinMedium(IPin *pin, PinMedium &medium)
{
	memset(&medium, 0, sizeof(medium));
	com_ptr<IKsPinMediums> ks;
	if (FAILED(pin->QueryInterface(IID_IKsPin_, (void **)ks.put())))
		return false;
	PKSMULTIPLE_ITEM list = nullptr;
	if (FAILED(ks->KsQueryMediums(&list)) || !list)
		return false;
	// The items follow directly after the list's header.
	const KSIDENTIFIER *items = (const KSIDENTIFIER *)(list + 1);
	// Only as many items as the list's stated size holds are read.
	const size_t room = list->Size > sizeof(KSMULTIPLE_ITEM) ? list->Size - sizeof(KSMULTIPLE_ITEM) : 0;
	bool found = false;
	// With an 8-byte header and 24-byte items, a Size of 56 leaves room for 48 bytes: two items
	// are read even if Count says 3.
	for (ULONG i = 0; i < list->Count && (i + 1) * sizeof(KSIDENTIFIER) <= room; i++) {
		if (items[i].Set != GUID_NULL && items[i].Set != standard_medium_set) {
			medium = items[i];
			found = true;
			break;
		}
	}
	// The pin allocates the list as COM task memory, and the chosen item has already been copied
	// out.
	CoTaskMemFree(list);
	return found;
}

bool FindPinByMedium(IBaseFilter *filter, const PinMedium &medium, IPin **pin)
{
	return find_pin(
		filter,
		[&](IPin *p) {
			PinMedium m;
			// Compares the whole structure, so set, id and flags must all agree.
			return QueryPinMedium(p, m) && memcmp(&m, &medium, sizeof(m)) == 0;
		},
		pin);
}

bool GetFilterByMediumFromMoniker(IMoniker *moniker, const PinMedium &medium, IBaseFilter **filter)
{
	com_ptr<IBaseFilter> f;
	// A moniker says nothing about pins, so the filter has to be created before its mediums can be
	// checked. It is dropped again when no pin matches.
	HRESULT hr = moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, (void **)f.put());
	if (FAILED(hr)) {
		LogWarningHR(L"GetFilterByMediumFromMoniker: BindToObject failed", hr);
		return false;
	}
	com_ptr<IPin> pin;
	if (!FindPinByMedium(f.get(), medium, pin.put()))
		return false;
	*filter = f.get();
	(*filter)->AddRef();
	return true;
}

bool GetFilterByMedium(const CLSID &category, const PinMedium &medium, IBaseFilter **filter)
{
	com_ptr<ICreateDevEnum> devenum;
	HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
				      (void **)devenum.put());
	if (FAILED(hr)) {
		LogWarningHR(L"GetFilterByMedium: Failed to create device enum", hr);
		return false;
	}
	com_ptr<IEnumMoniker> monikers;
	hr = devenum->CreateClassEnumerator(category, monikers.put(), 0);
	if (hr != S_OK || !monikers) {
		LogWarningHR(L"GetFilterByMedium: Failed to create enum moniker", hr);
		return false;
	}
	com_ptr<IMoniker> moniker;
	// A moniker that fails to bind, or whose filter lacks the medium, is passed over and the
	// search goes on.
	while (monikers->Next(1, moniker.put(), nullptr) == S_OK)
		if (GetFilterByMediumFromMoniker(moniker.get(), medium, filter))
			return true;
	return false;
}

// Prefers a device whose name and path both match, but falls back on a match by name alone. An
// empty or null name lets every device through to the path comparison.
bool FindDeviceFilter(const CLSID &category, const wchar_t *name, const wchar_t *path, IBaseFilter **filter)
{
	const std::wstring want_name = name ? name : L"", want_path = path ? path : L"";
	com_ptr<IBaseFilter> candidate;
	const bool enumerated = EnumDevices(category, [&](IBaseFilter *f, const wchar_t *n, const wchar_t *p) {
		if (!want_name.empty() && want_name != n)
			return true;
		// The candidate keeps its own reference because it is used after the enumeration ends.
		// Each later name match replaces the one before it.
		f->AddRef();
		*candidate.put() = f;
		// The callback answers false once the path matches too, so that this candidate is the one
		// kept.
		return want_path != p;
	});
	if (!enumerated || !candidate)
		return false;
	*filter = candidate.get();
	(*filter)->AddRef();
	return true;
}

// Tries the output on each free input of the downstream filter until one connection succeeds. The
// null media type leaves the format to the two pins.
bool ConnectOutputToFilter(IGraphBuilder *graph, IPin *output, IBaseFilter *downstream)
{
	com_ptr<IEnumPins> pins;
	if (FAILED(downstream->EnumPins(pins.put())))
		return false;
	com_ptr<IPin> pin;
	while (pins->Next(1, pin.put(), nullptr) == S_OK) {
		if (!pin_direction_is(pin.get(), PINDIR_INPUT) || pin_connected(pin.get()))
			continue;
		if (graph->ConnectDirect(output, pin.get(), nullptr) == S_OK)
			return true;
	}
	return false;
}

// Offers each unconnected output to the downstream filter and carries on after a failure. The
// result is true if at least one pair was joined, so it does not mean that all outputs are
// connected.
bool ConnectFreePins(IGraphBuilder *graph, IBaseFilter *upstream, IBaseFilter *downstream)
{
	if (!graph || !upstream || !downstream)
		return false;
	com_ptr<IEnumPins> pins;
	if (FAILED(upstream->EnumPins(pins.put())))
		return false;
	bool any = false;
	com_ptr<IPin> pin;
	while (pins->Next(1, pin.put(), nullptr) == S_OK) {
		if (!pin_direction_is(pin.get(), PINDIR_OUTPUT) || pin_connected(pin.get()))
			continue;
		if (ConnectOutputToFilter(graph, pin.get(), downstream))
			any = true;
	}
	return any;
}

HRESULT DevicePathToInstanceId(const wchar_t *path, wchar_t *out, size_t count)
{
	if (!path || !out)
		return E_POINTER;
	std::wstring s = path;
	upper_ascii(s);
	if (s.find(L"\\\\?\\") == std::wstring::npos && s.find(L"\\??\\") == std::wstring::npos)
		return E_FAIL;
	s.erase(0, s.size() < 4 ? s.size() : 4);
	// The last # separates the device from its interface class, so everything from there on goes.
	// This must come before the other # signs are turned into backslashes.
	const size_t last = s.rfind(L'#');
	if (last == std::wstring::npos)
		return E_FAIL;
	s.erase(last);
	for (wchar_t &c : s)
		if (c == L'#')
			c = L'\\';
	safe_copy(out, count, s.c_str());
	return S_OK;
}

// Opens the device in a temporary, empty information set to get its node, then asks the
// configuration manager for the parent's id. The set is destroyed on success and failure alike.
HRESULT QueryParentInstanceId(const wchar_t *instanceId, wchar_t *out, size_t count)
{
	if (!instanceId || !out)
		return E_POINTER;
	HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
	if (set == INVALID_HANDLE_VALUE)
		return E_FAIL;
	HRESULT hr = E_FAIL;
	SP_DEVINFO_DATA info = {};
	info.cbSize = sizeof(info);
	if (SetupDiOpenDeviceInfoW(set, instanceId, nullptr, 0, &info)) {
		DEVINST parent = 0;
		wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
		if (CM_Get_Parent(&parent, info.DevInst, 0) == CR_SUCCESS &&
		    CM_Get_Device_IDW(parent, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS) {
			safe_copy(out, count, id);
			hr = S_OK;
		}
	}
	SetupDiDestroyDeviceInfoList(set);
	return hr;
}

HRESULT ReadMonikerString(IMoniker *moniker, const wchar_t *property, wchar_t *out, size_t count)
{
	if (!moniker || !property || !out)
		return E_POINTER;
	com_ptr<IPropertyBag> bag;
	HRESULT hr = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, (void **)bag.put());
	if (FAILED(hr))
		return hr;
	VARIANT value;
	VariantInit(&value);
	hr = bag->Read(property, &value, nullptr);
	if (SUCCEEDED(hr)) {
		// Only a non-null string counts; another type is reported as a mismatch, not converted.
		if (value.vt == VT_BSTR && value.bstrVal)
			safe_copy(out, count, value.bstrVal);
		else
			hr = DISP_E_TYPEMISMATCH;
	}
	// Frees the string, so it has to follow the copy.
	VariantClear(&value);
	return hr;
}

HRESULT FriendlyNameForDevicePath(const CLSID &category, const wchar_t *path, wchar_t *out, size_t count)
{
	if (!path || !out)
		return E_POINTER;
	const bool found = walk_monikers(category, [&](IMoniker *moniker) {
		wchar_t device_path[DeviceIdChars];
		if (FAILED(ReadMonikerString(moniker, L"DevicePath", device_path, DeviceIdChars)) ||
		    wcscmp(device_path, path) != 0)
			return false;
		// If the name cannot be read, the walk moves on to the next moniker and does not stop
		// here.
		return SUCCEEDED(ReadMonikerString(moniker, L"FriendlyName", out, count));
	});
	return found ? S_OK : E_FAIL;
}

// Goes from the moniker's wave input number to the driver's interface path, from there to an
// instance id, and then to that device's parent. It serves audio monikers that have no DevicePath
// to compare.
HRESULT WaveInParentInstanceId(IMoniker *moniker, wchar_t *out, size_t count)
{
	if (!moniker || !out)
		return E_POINTER;
	com_ptr<IPropertyBag> bag;
	HRESULT hr = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, (void **)bag.put());
	if (FAILED(hr))
		return hr;
	VARIANT value;
	VariantInit(&value);
	hr = bag->Read(L"WaveInId", &value, nullptr);
	if (FAILED(hr))
		return hr;
	if (value.vt != VT_I4) {
		VariantClear(&value);
		return E_FAIL;
	}
	const UINT wave_id = (UINT)value.lVal;
	wchar_t interface_path[512] = {};
	// The device number travels in the handle argument, and the buffer size is in bytes: 512
	// characters are 1024.
	if (waveInMessage((HWAVEIN)(UINT_PTR)wave_id, DRV_QUERYDEVICEINTERFACE, (DWORD_PTR)interface_path,
			  sizeof(interface_path)) != MMSYSERR_NOERROR)
		return E_FAIL;
	interface_path[511] = 0;
	wchar_t instance[DeviceIdChars];
	hr = DevicePathToInstanceId(interface_path, instance, DeviceIdChars);
	if (FAILED(hr))
		return hr;
	return QueryParentInstanceId(instance, out, count);
}

// Expects an upper-case instance id as DevicePathToInstanceId makes it. "USB\VID_0FD9&PID_0001\1"
// matches through the four characters at index 8; a PCI id can also match through its subsystem
// vendor.
bool IsCaptureVendorDevice(const wchar_t *id)
{
	static const wchar_t *const usb[] = {L"0FD9", L"3842", L"0B05", L"07CA", L"048D", L"04B4", L"0557",
					     L"1164", L"1532", L"1BCF", L"1E4E", L"1E71", L"2040", L"2935",
					     L"298F", L"2B77", L"32ED", L"534D", L"EBA4"};
	static const wchar_t *const pci[] = {L"1CD7", L"8888", L"1461"};
	static const wchar_t *const subsys[] = {L"1CFA"};
	if (!id)
		return false;
	if (wcsncmp(id, L"USB\\VID_", 8) == 0 && four_chars_in(id, 8, usb, sizeof(usb) / sizeof(usb[0])))
		return true;
	if (wcsncmp(id, L"PCI\\VEN_", 8) == 0 && wcslen(id) >= 12) {
		if (four_chars_in(id, 8, pci, sizeof(pci) / sizeof(pci[0])))
			return true;
		const wchar_t *sub = wcsstr(id, L"SUBSYS_");
		// The subsystem vendor follows "SUBSYS_" and the four-digit subsystem device id:
		// read it only from an id long enough to hold it.
		if (sub && four_chars_in(sub, 11, subsys, 1))
			return true;
	}
	return false;
}

// Compares the names without case and without the words that tell the two sides apart: "Video
// Capture" and "Audio Capture" both reduce to "capture".
bool DeviceNamesCorrespond(const wchar_t *videoName, const wchar_t *audioName)
{
	if (!videoName || !audioName)
		return false;
	std::wstring video = videoName, audio = audioName;
	lower_ascii(video);
	lower_ascii(audio);
	// Order matters: longer forms go first, since removing "video" first would leave empty
	// parentheses or a stray space behind.
	for (const wchar_t *d : {L"(video) ", L"(video)", L"video ", L"video", L"hdmi", L" / multiview"})
		remove_all(video, d);
	for (const wchar_t *d : {L"(audio) ", L"(audio)", L"audio ", L"audio"})
		remove_all(audio, d);
	return video == audio;
}

bool FindCorrespondingAudioInCategory(const CLSID &category, const wchar_t *videoPath, IBaseFilter **filter,
				      bool compareNames)
{
	wchar_t video_instance[DeviceIdChars];
	if (!videoPath || FAILED(DevicePathToInstanceId(videoPath, video_instance, DeviceIdChars)))
		return false;
	// Only devices from the listed vendors are paired; for others the search ends before any
	// moniker is read.
	if (!IsCaptureVendorDevice(video_instance))
		return false;
	wchar_t video_name[DeviceIdChars] = {};
	if (compareNames &&
	    FAILED(FriendlyNameForDevicePath(CLSID_VideoInputDeviceCategory, videoPath, video_name, DeviceIdChars)))
		return false;
	return walk_monikers(category, [&](IMoniker *moniker) {
		wchar_t path[DeviceIdChars];
		bool match = false;
		if (SUCCEEDED(ReadMonikerString(moniker, L"DevicePath", path, DeviceIdChars))) {
			// A category can list the video device itself, which would otherwise match its own
			// instance id.
			if (wcscmp(path, videoPath) == 0)
				return false;
			wchar_t instance[DeviceIdChars];
			// Two interfaces of one device differ after the last #, so their instance ids come out
			// equal.
			match = SUCCEEDED(DevicePathToInstanceId(path, instance, DeviceIdChars)) &&
				wcscmp(instance, video_instance) == 0;
		} else {
			// Without a usable path the parents are compared instead, which pairs audio and video
			// that are separate children of one piece of hardware.
			wchar_t wave_parent[DeviceIdChars], video_parent[DeviceIdChars];
			match = SUCCEEDED(WaveInParentInstanceId(moniker, wave_parent, DeviceIdChars)) &&
				SUCCEEDED(QueryParentInstanceId(video_instance, video_parent, DeviceIdChars)) &&
				wcscmp(wave_parent, video_parent) == 0;
		}
		if (match && compareNames) {
			wchar_t name[DeviceIdChars];
			match = SUCCEEDED(ReadMonikerString(moniker, L"FriendlyName", name, DeviceIdChars)) &&
				DeviceNamesCorrespond(video_name, name);
		}
		// The filter is created only for a full match; if that fails, the walk continues with the
		// next moniker.
		return match && SUCCEEDED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, (void **)filter));
	});
}

// Tries both categories with the name check before trying either without it. When several audio
// devices belong to the same hardware, one with a corresponding name thus wins over one that
// merely comes earlier.
bool FindCorrespondingAudioFilter(const wchar_t *videoPath, IBaseFilter **filter)
{
	return FindCorrespondingAudioInCategory(CLSID_AudioInputDeviceCategory, videoPath, filter, true) ||
	       FindCorrespondingAudioInCategory(KSCATEGORY_CAPTURE_ID, videoPath, filter, true) ||
	       FindCorrespondingAudioInCategory(CLSID_AudioInputDeviceCategory, videoPath, filter, false) ||
	       FindCorrespondingAudioInCategory(KSCATEGORY_CAPTURE_ID, videoPath, filter, false);
}
