#include "capture-filter.h"

#include <new>
#include <string.h>

namespace DShow {

namespace {

const wchar_t pin_id[] = L"Capture Pin";

template <typename T>
ULONG release_counted(T *object, std::atomic<long> &count)
{
	const long n = --count;
	if (n == 0)
		delete object;
	return (ULONG)n;
}

template <typename T>
HRESULT hand_out(T *object, void **ppv)
{
	object->AddRef();
	*ppv = object;
	return S_OK;
}

} // namespace

/* ------------------------------------------------------------------------- */
/* CapturePin                                                                */

CapturePin::CapturePin(CaptureFilter *filter_, const CaptureSinkInfo &info) : captureInfo(info), filter(filter_)
{
	connectedMediaType.majortype = info.expectedMajorType;
}

CapturePin::~CapturePin()
{
	FreeMediaType(connectedMediaType);
	if (connectedPin)
		connectedPin->Release();
}

STDMETHODIMP CapturePin::QueryInterface(REFIID riid, void **ppv)
{
	if (!ppv)
		return E_POINTER;
	if (riid == IID_IUnknown || riid == IID_IPin)
		return hand_out(static_cast<IPin *>(this), ppv);
	if (riid == IID_IMemInputPin) {
		AddRef();
		*ppv = static_cast<IMemInputPin *>(this);
		return S_OK;
	}
	*ppv = nullptr;
	return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CapturePin::AddRef() { return (ULONG)++refCount; }
STDMETHODIMP_(ULONG) CapturePin::Release() { return release_counted(this, refCount); }

bool CapturePin::IsValidMediaType(const AM_MEDIA_TYPE *pmt) const
{
	// A type without a format block still names its subtype: one that names another (or
	// none, as a tee's output pin may offer) would connect the sink to bytes of a format
	// the callback is not told of, a compressed camera stream delivered as raw pictures.
	if (pmt->subtype != captureInfo.expectedSubType || pmt->majortype != captureInfo.expectedMajorType)
		return false;
	if (pmt->pbFormat) {
		if (captureInfo.expectedMajorType == MEDIATYPE_Video) {
			const BITMAPINFOHEADER *bmih = GetBitmapInfoHeader(*pmt);
			if (!bmih || !bmih->biHeight || !bmih->biWidth)
				return false;
		}
	}
	return true;
}

STDMETHODIMP CapturePin::Connect(IPin *, const AM_MEDIA_TYPE *pmt)
{
	if (filter->state == State_Running)
		return VFW_E_NOT_STOPPED;
	if (connectedPin)
		return VFW_E_ALREADY_CONNECTED;
	if (!pmt || pmt->majortype == GUID_NULL)
		return S_OK;
	if (pmt->majortype == captureInfo.expectedMajorType)
		return IsValidMediaType(pmt) ? S_OK : S_FALSE;
	return S_FALSE;
}

STDMETHODIMP CapturePin::ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *pmt)
{
	if (filter->state != State_Stopped)
		return VFW_E_NOT_STOPPED;
	if (!connector || !pmt)
		return E_POINTER;
	if (connectedPin)
		return VFW_E_ALREADY_CONNECTED;
	if (QueryAccept(pmt) != S_OK)
		return VFW_E_TYPE_NOT_ACCEPTED;
	connectedPin = connector;
	connectedPin->AddRef();
	FreeMediaType(connectedMediaType);
	return CopyMediaType(connectedMediaType, *pmt);
}

STDMETHODIMP CapturePin::Disconnect()
{
	if (!connectedPin)
		return S_FALSE;
	connectedPin->Release();
	connectedPin = nullptr;
	return S_OK;
}

STDMETHODIMP CapturePin::ConnectedTo(IPin **pPin)
{
	if (!pPin)
		return E_POINTER;
	if (!connectedPin) {
		*pPin = nullptr;
		return VFW_E_NOT_CONNECTED;
	}
	return hand_out(connectedPin, (void **)pPin);
}

STDMETHODIMP CapturePin::ConnectionMediaType(AM_MEDIA_TYPE *pmt)
{
	if (!pmt)
		return E_POINTER;
	if (!connectedPin)
		return VFW_E_NOT_CONNECTED;
	return CopyMediaType(*pmt, connectedMediaType);
}

STDMETHODIMP CapturePin::QueryPinInfo(PIN_INFO *pInfo)
{
	if (!pInfo)
		return E_POINTER;
	pInfo->pFilter = filter;
	filter->AddRef();
	pInfo->dir = PINDIR_INPUT;
	wcscpy(pInfo->achName, captureInfo.expectedMajorType == MEDIATYPE_Video ? L"Video Capture" : L"Audio Capture");
	return S_OK;
}

STDMETHODIMP CapturePin::QueryDirection(PIN_DIRECTION *pPinDir)
{
	if (!pPinDir)
		return E_POINTER;
	*pPinDir = PINDIR_INPUT;
	return S_OK;
}

STDMETHODIMP CapturePin::QueryId(LPWSTR *lpId)
{
	if (!lpId)
		return E_POINTER;
	*lpId = (LPWSTR)CoTaskMemAlloc(sizeof(pin_id));
	if (!*lpId)
		return E_OUTOFMEMORY;
	memcpy(*lpId, pin_id, sizeof(pin_id));
	return S_OK;
}

STDMETHODIMP CapturePin::QueryAccept(const AM_MEDIA_TYPE *pmt)
{
	if (!pmt)
		return E_POINTER;
	if (pmt->majortype != captureInfo.expectedMajorType || !IsValidMediaType(pmt))
		return S_FALSE;
	// A running connection's format change is taken over here.
	if (connectedPin) {
		FreeMediaType(connectedMediaType);
		CopyMediaType(connectedMediaType, *pmt);
	}
	return S_OK;
}

STDMETHODIMP CapturePin::EnumMediaTypes(IEnumMediaTypes **ppEnum)
{
	if (!ppEnum)
		return E_POINTER;
	*ppEnum = new (std::nothrow) CaptureEnumMediaTypes(this);
	return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CapturePin::QueryInternalConnections(IPin **, ULONG *) { return E_NOTIMPL; }
STDMETHODIMP CapturePin::EndOfStream() { return S_OK; }

STDMETHODIMP CapturePin::BeginFlush()
{
	flushing = true;
	return S_OK;
}

STDMETHODIMP CapturePin::EndFlush()
{
	flushing = false;
	return S_OK;
}

STDMETHODIMP CapturePin::NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) { return S_OK; }

STDMETHODIMP CapturePin::GetAllocator(IMemAllocator **) { return VFW_E_NO_ALLOCATOR; }
STDMETHODIMP CapturePin::NotifyAllocator(IMemAllocator *, BOOL) { return S_OK; }
STDMETHODIMP CapturePin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *) { return E_NOTIMPL; }

STDMETHODIMP CapturePin::Receive(IMediaSample *pSample)
{
	long processed = 0;
	return ReceiveMultiple(&pSample, 1, &processed);
}

STDMETHODIMP CapturePin::ReceiveMultiple(IMediaSample **pSamples, long nSamples, long *nSamplesProcessed)
{
	if (nSamplesProcessed)
		*nSamplesProcessed = 0;
	EnterCriticalSection(&filter->delivery);
	HRESULT hr = S_OK;
	if (filter->state == State_Stopped)
		hr = VFW_E_WRONG_STATE;
	else if (flushing)
		hr = S_FALSE;
	else {
		for (long i = 0; i < nSamples; i++)
			if (pSamples && pSamples[i] && captureInfo.callback)
				captureInfo.callback(pSamples[i]);
		if (nSamplesProcessed)
			*nSamplesProcessed = nSamples;
	}
	LeaveCriticalSection(&filter->delivery);
	return hr;
}

STDMETHODIMP CapturePin::ReceiveCanBlock() { return S_FALSE; }

/* ------------------------------------------------------------------------- */
/* MiscFlagsHandler                                                          */

STDMETHODIMP MiscFlagsHandler::QueryInterface(REFIID riid, void **ppv)
{
	if (!ppv)
		return E_POINTER;
	if (riid == IID_IUnknown)
		return hand_out(this, ppv);
	*ppv = nullptr;
	return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) MiscFlagsHandler::AddRef() { return (ULONG)++refCount; }
STDMETHODIMP_(ULONG) MiscFlagsHandler::Release() { return release_counted(this, refCount); }
STDMETHODIMP_(ULONG) MiscFlagsHandler::GetMiscFlags() { return AM_FILTER_MISC_FLAGS_IS_RENDERER; }

/* ------------------------------------------------------------------------- */
/* CaptureFilter                                                             */

CaptureFilter::CaptureFilter(const CaptureSinkInfo &info)
	: pin(new CapturePin(this, info)), miscFlags(new MiscFlagsHandler)
{
	InitializeCriticalSection(&delivery);
	pin->AddRef();
	miscFlags->AddRef();
}

CaptureFilter::~CaptureFilter()
{
	miscFlags->Release();
	pin->Release();
	if (graph)
		graph->Release();
	DeleteCriticalSection(&delivery);
}

STDMETHODIMP CaptureFilter::QueryInterface(REFIID riid, void **ppv)
{
	if (riid == IID_IAMFilterMiscFlags) {
		// Asked without a place to put it: nothing to hand out, yet not a refusal.
		if (ppv)
			hand_out(miscFlags, ppv);
		return S_OK;
	}
	if (!ppv)
		return E_POINTER;
	if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter)
		return hand_out(static_cast<IBaseFilter *>(this), ppv);
	*ppv = nullptr;
	return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CaptureFilter::AddRef() { return (ULONG)++refCount; }
STDMETHODIMP_(ULONG) CaptureFilter::Release() { return release_counted(this, refCount); }

STDMETHODIMP CaptureFilter::GetClassID(CLSID *) { return E_NOTIMPL; }

STDMETHODIMP CaptureFilter::Stop()
{
	EnterCriticalSection(&delivery);
	state = State_Stopped;
	LeaveCriticalSection(&delivery);
	return S_OK;
}

STDMETHODIMP CaptureFilter::Pause()
{
	state = State_Paused;
	return S_OK;
}

STDMETHODIMP CaptureFilter::Run(REFERENCE_TIME)
{
	state = State_Running;
	return S_OK;
}

STDMETHODIMP CaptureFilter::GetState(DWORD, FILTER_STATE *State)
{
	if (!State)
		return E_POINTER;
	*State = state;
	return S_OK;
}

STDMETHODIMP CaptureFilter::SetSyncSource(IReferenceClock *) { return S_OK; }

STDMETHODIMP CaptureFilter::GetSyncSource(IReferenceClock **pClock)
{
	if (!pClock)
		return E_POINTER;
	*pClock = nullptr;
	return S_OK;
}

STDMETHODIMP CaptureFilter::EnumPins(IEnumPins **ppEnum)
{
	if (!ppEnum)
		return E_POINTER;
	*ppEnum = new (std::nothrow) CaptureEnumPins(this, 0);
	return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP CaptureFilter::FindPin(LPCWSTR Id, IPin **ppPin)
{
	if (!Id || !ppPin)
		return E_POINTER;
	if (wcscmp(Id, pin_id) == 0)
		return hand_out(static_cast<IPin *>(pin), (void **)ppPin);
	*ppPin = nullptr;
	return VFW_E_NOT_FOUND;
}

STDMETHODIMP CaptureFilter::QueryFilterInfo(FILTER_INFO *pInfo)
{
	if (!pInfo)
		return E_POINTER;
	wcscpy(pInfo->achName, L"Capture Filter");
	pInfo->pGraph = graph;
	if (graph)
		graph->AddRef();
	return S_OK;
}

STDMETHODIMP CaptureFilter::JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR)
{
	if (pGraph)
		pGraph->AddRef();
	if (graph)
		graph->Release();
	graph = pGraph;
	return S_OK;
}

STDMETHODIMP CaptureFilter::QueryVendorInfo(LPWSTR *) { return E_NOTIMPL; }

/* ------------------------------------------------------------------------- */
/* Enumerators                                                               */

CaptureEnumPins::CaptureEnumPins(CaptureFilter *filter_, UINT position) : filter(filter_), curPin(position)
{
	filter->AddRef();
}

CaptureEnumPins::~CaptureEnumPins() { filter->Release(); }

STDMETHODIMP CaptureEnumPins::QueryInterface(REFIID riid, void **ppv)
{
	if (!ppv)
		return E_POINTER;
	if (riid == IID_IUnknown || riid == IID_IEnumPins)
		return hand_out(this, ppv);
	*ppv = nullptr;
	return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CaptureEnumPins::AddRef() { return (ULONG)++refCount; }
STDMETHODIMP_(ULONG) CaptureEnumPins::Release() { return release_counted(this, refCount); }

STDMETHODIMP CaptureEnumPins::Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched)
{
	UINT fetched = 0;
	if (curPin == 0 && cPins > 0 && ppPins) {
		hand_out(static_cast<IPin *>(filter->GetPin()), (void **)&ppPins[0]);
		curPin = 1;
		fetched = 1;
	}
	if (pcFetched)
		*pcFetched = fetched;
	return fetched == cPins ? S_OK : S_FALSE;
}

STDMETHODIMP CaptureEnumPins::Skip(ULONG cPins)
{
	curPin += cPins;
	return curPin > 1 ? S_FALSE : S_OK;
}

STDMETHODIMP CaptureEnumPins::Reset()
{
	curPin = 0;
	return S_OK;
}

STDMETHODIMP CaptureEnumPins::Clone(IEnumPins **ppEnum)
{
	if (!ppEnum)
		return E_POINTER;
	*ppEnum = new (std::nothrow) CaptureEnumPins(filter, curPin);
	return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

CaptureEnumMediaTypes::CaptureEnumMediaTypes(CapturePin *pin_) : pin(pin_) { pin->AddRef(); }

CaptureEnumMediaTypes::~CaptureEnumMediaTypes() { pin->Release(); }

STDMETHODIMP CaptureEnumMediaTypes::QueryInterface(REFIID riid, void **ppv)
{
	if (!ppv)
		return E_POINTER;
	if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes)
		return hand_out(this, ppv);
	*ppv = nullptr;
	return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CaptureEnumMediaTypes::AddRef() { return (ULONG)++refCount; }
STDMETHODIMP_(ULONG) CaptureEnumMediaTypes::Release() { return release_counted(this, refCount); }

STDMETHODIMP CaptureEnumMediaTypes::Next(ULONG cMediaTypes, AM_MEDIA_TYPE **ppMediaTypes, ULONG *pcFetched)
{
	UINT fetched = 0;
	if (curMT == 0 && cMediaTypes > 0 && ppMediaTypes) {
		AM_MEDIA_TYPE *copy = CreateMediaTypeCopy(pin->connectedMediaType);
		if (!copy)
			return E_OUTOFMEMORY;
		ppMediaTypes[0] = copy;
		curMT = 1;
		fetched = 1;
	}
	if (pcFetched)
		*pcFetched = fetched;
	return fetched == cMediaTypes ? S_OK : S_FALSE;
}

STDMETHODIMP CaptureEnumMediaTypes::Skip(ULONG cMediaTypes)
{
	curMT += cMediaTypes;
	return curMT > 1 ? S_FALSE : S_OK;
}

STDMETHODIMP CaptureEnumMediaTypes::Reset()
{
	curMT = 0;
	return S_OK;
}

STDMETHODIMP CaptureEnumMediaTypes::Clone(IEnumMediaTypes **ppEnum)
{
	if (!ppEnum)
		return E_POINTER;
	*ppEnum = new (std::nothrow) CaptureEnumMediaTypes(pin);
	return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

} // namespace DShow
