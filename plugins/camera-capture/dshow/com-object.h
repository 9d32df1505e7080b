#pragma once
// What every DirectShow object of the library shares: reference counting, the single-pin
// enumerators, the misc-flags answer, and the pin and filter methods that do not depend on
// which way the media flows.

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <new>
#include <wchar.h>

#include "dshow-types.h"

namespace DShow {

// Hands out object with a reference of its own.
template <typename T>
HRESULT HandOut(T *object, void **ppv)
{
	object->AddRef();
	*ppv = object;
	return S_OK;
}

// A copy of a pin's id in COM task memory, for IPin::QueryId.
HRESULT CopyPinId(const wchar_t *id, LPWSTR *lpId);

// Reference counting for a class implementing Interfaces: deleted at its last Release.
template <typename... Interfaces>
class ComObject : public Interfaces... {
	std::atomic<long> refs;

protected:
	explicit ComObject(long initial = 0) : refs(initial) {}

public:
	virtual ~ComObject() = default;

	STDMETHODIMP_(ULONG) AddRef() override { return (ULONG)++refs; }
	STDMETHODIMP_(ULONG) Release() override
	{
		const long n = --refs;
		if (n == 0)
			delete this;
		return (ULONG)n;
	}
};

// An object that answers IUnknown and the one interface I (whose id is iid).
template <typename I, const IID &iid>
class ComSingle : public ComObject<I> {
protected:
	explicit ComSingle(long initial) : ComObject<I>(initial) {}

public:
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
	{
		if (!ppv)
			return E_POINTER;
		if (riid == IID_IUnknown || riid == iid)
			return HandOut(static_cast<I *>(this), ppv);
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
};

// The filter's misc flags; answers IUnknown only, as the graph asks nothing more of it.
class FilterMiscFlags : public ComObject<IAMFilterMiscFlags> {
	const ULONG flags;

public:
	explicit FilterMiscFlags(ULONG flags_) : flags(flags_) {}
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	STDMETHODIMP_(ULONG) GetMiscFlags() override { return flags; }
};

// Enumerates the one pin of a filter; holds the filter, which owns the pin.
class SinglePinEnum : public ComSingle<IEnumPins, IID_IEnumPins> {
	IBaseFilter *filter;
	IPin *pin;
	UINT curPin;

public:
	SinglePinEnum(IBaseFilter *filter, IPin *pin, UINT position);
	~SinglePinEnum() override;
	STDMETHODIMP Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched) override;
	STDMETHODIMP Skip(ULONG cPins) override;
	STDMETHODIMP Reset() override;
	STDMETHODIMP Clone(IEnumPins **ppEnum) override;
};

// The media types a pin lists, read at each step of its enumerator.
class MediaTypeList {
public:
	virtual IPin *ListOwner() = 0;
	virtual size_t MediaTypeCount() const = 0;
	virtual const AM_MEDIA_TYPE &MediaTypeAt(size_t index) const = 0;

protected:
	~MediaTypeList() = default;
};

// Enumerates a pin's media types; holds the pin.
class MediaTypeEnum : public ComSingle<IEnumMediaTypes, IID_IEnumMediaTypes> {
	MediaTypeList *list;
	size_t curMT = 0;

public:
	explicit MediaTypeEnum(MediaTypeList *list);
	~MediaTypeEnum() override;
	STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE **ppMediaTypes, ULONG *pcFetched) override;
	STDMETHODIMP Skip(ULONG cMediaTypes) override;
	STDMETHODIMP Reset() override;
	STDMETHODIMP Clone(IEnumMediaTypes **ppEnum) override;
};

// A pin with the interfaces Extra besides IPin, and the IPin methods that only report the
// connection, the pin's identity and the flush state. The pin keeps connected and
// mediaType up to date.
template <typename... Extra>
class PinBase : public ComObject<IPin, Extra...>, public MediaTypeList {
protected:
	IBaseFilter *owner;
	const PIN_DIRECTION direction;
	const wchar_t *const id;
	IPin *connected = nullptr;
	AM_MEDIA_TYPE mediaType = {};
	volatile bool flushing = false;

	PinBase(IBaseFilter *owner_, PIN_DIRECTION direction_, const wchar_t *id_)
		: owner(owner_), direction(direction_), id(id_)
	{
	}
	~PinBase() override
	{
		FreeMediaType(mediaType);
		if (connected)
			connected->Release();
	}
	virtual const wchar_t *PinName() const = 0;

public:
	IPin *ListOwner() override { return this; }

	STDMETHODIMP ConnectedTo(IPin **pPin) override
	{
		if (!pPin)
			return E_POINTER;
		if (!connected) {
			*pPin = nullptr;
			return VFW_E_NOT_CONNECTED;
		}
		return HandOut(connected, (void **)pPin);
	}
	STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *pmt) override
	{
		if (!pmt)
			return E_POINTER;
		if (!connected)
			return VFW_E_NOT_CONNECTED;
		return CopyMediaType(*pmt, mediaType);
	}
	STDMETHODIMP QueryPinInfo(PIN_INFO *pInfo) override
	{
		if (!pInfo)
			return E_POINTER;
		pInfo->pFilter = owner;
		owner->AddRef();
		pInfo->dir = direction;
		wcsncpy(pInfo->achName, PinName(), MAX_PIN_NAME);
		pInfo->achName[MAX_PIN_NAME - 1] = 0;
		return S_OK;
	}
	STDMETHODIMP QueryDirection(PIN_DIRECTION *pPinDir) override
	{
		if (!pPinDir)
			return E_POINTER;
		*pPinDir = direction;
		return S_OK;
	}
	STDMETHODIMP QueryId(LPWSTR *lpId) override { return CopyPinId(id, lpId); }
	STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **ppEnum) override
	{
		if (!ppEnum)
			return E_POINTER;
		*ppEnum = new (std::nothrow) MediaTypeEnum(this);
		return *ppEnum ? S_OK : E_OUTOFMEMORY;
	}
	STDMETHODIMP QueryInternalConnections(IPin **, ULONG *) override { return E_NOTIMPL; }
	STDMETHODIMP EndOfStream() override { return S_OK; }
	STDMETHODIMP BeginFlush() override
	{
		flushing = true;
		return S_OK;
	}
	STDMETHODIMP EndFlush() override
	{
		flushing = false;
		return S_OK;
	}
	STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }
};

// The IBaseFilter methods of a filter with one pin, but for Stop and the clock, which each
// filter handles its own way.
class SinglePinFilter : public ComObject<IBaseFilter> {
	const wchar_t *const pinId;

protected:
	std::atomic<FILTER_STATE> state{State_Stopped};
	IFilterGraph *graph = nullptr;

	explicit SinglePinFilter(const wchar_t *pinId_) : pinId(pinId_) {}
	virtual IPin *Pin() const = 0;
	virtual const wchar_t *FilterName() const = 0;

public:
	FILTER_STATE GetFilterState() const { return state; }

	STDMETHODIMP GetClassID(CLSID *) override { return E_NOTIMPL; }
	STDMETHODIMP Pause() override
	{
		state = State_Paused;
		return S_OK;
	}
	STDMETHODIMP Run(REFERENCE_TIME) override
	{
		state = State_Running;
		return S_OK;
	}
	STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE *State) override;
	STDMETHODIMP EnumPins(IEnumPins **ppEnum) override;
	STDMETHODIMP FindPin(LPCWSTR Id, IPin **ppPin) override;
	STDMETHODIMP QueryFilterInfo(FILTER_INFO *pInfo) override;
	STDMETHODIMP QueryVendorInfo(LPWSTR *) override { return E_NOTIMPL; }
};

} // namespace DShow
