/*
 * Implements the end point of a capture graph: a renderer filter whose single input pin checks the
 * offered type and passes samples straight to a callback. The upstream pin connects through
 * ReceiveConnection, which relies on QueryAccept for the type test, and then pushes samples
 * through Receive or ReceiveMultiple on its own thread. The pin reads the filter's state to refuse
 * connections and samples at the wrong time. Delivery and Stop share the filter's critical
 * section, so a state change to stopped never falls in the middle of a batch.
 */
#include "capture-filter.h"

#include <string.h>

namespace DShow {

namespace {

const wchar_t pin_id[] = L"Capture Pin";

} // namespace

/* ------------------------------------------------------------------------- */
/* CapturePin                                                                */

CapturePin::CapturePin(CaptureFilter *filter_, const CaptureSinkInfo &info)
	: PinBase(filter_, PINDIR_INPUT, pin_id), captureInfo(info), filter(filter_)
{
	// Before a connection the pin has only a major type to list; ReceiveConnection replaces it
	// with the full agreed type.
	mediaType.majortype = info.expectedMajorType;
}

const wchar_t *CapturePin::PinName() const
{
	return captureInfo.expectedMajorType == MEDIATYPE_Video ? L"Video Capture" : L"Audio Capture";
}

STDMETHODIMP CapturePin::QueryInterface(REFIID riid, void **ppv)
{
	if (!ppv)
		return E_POINTER;
	// IUnknown is answered through the IPin base each time, because COM compares IUnknown pointers
	// to tell whether two interfaces belong to one object.
	if (riid == IID_IUnknown || riid == IID_IPin)
		return HandOut(static_cast<IPin *>(this), ppv);
	if (riid == IID_IMemInputPin)
		return HandOut(static_cast<IMemInputPin *>(this), ppv);
	*ppv = nullptr;
	return E_NOINTERFACE;
}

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
			// Only a zero dimension is refused; a negative height marks a top-down picture and
			// passes.
			if (!bmih || !bmih->biHeight || !bmih->biWidth)
				return false;
		}
	}
	return true;
}

// Only tells whether the type would fit and stores nothing; the connection itself is made in
// ReceiveConnection. A missing type, or one with no major type, counts as no objection.
STDMETHODIMP CapturePin::Connect(IPin *, const AM_MEDIA_TYPE *pmt)
{
	if (filter->state == State_Running)
		return VFW_E_NOT_STOPPED;
	if (connected)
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
	if (connected)
		return VFW_E_ALREADY_CONNECTED;
	// This must run while connected is still null: once it is set, QueryAccept also replaces
	// mediaType.
	if (QueryAccept(pmt) != S_OK)
		return VFW_E_TYPE_NOT_ACCEPTED;
	connected = connector;
	// The pin holds its own reference to its peer until Disconnect gives it back.
	connected->AddRef();
	FreeMediaType(mediaType);
	return CopyMediaType(mediaType, *pmt);
}

// mediaType is left in place, so after a disconnection the pin goes on listing the last agreed
// type.
STDMETHODIMP CapturePin::Disconnect()
{
	if (!connected)
		return S_FALSE;
	connected->Release();
	connected = nullptr;
	return S_OK;
}

STDMETHODIMP CapturePin::QueryAccept(const AM_MEDIA_TYPE *pmt)
{
	if (!pmt)
		return E_POINTER;
	if (pmt->majortype != captureInfo.expectedMajorType || !IsValidMediaType(pmt))
		return S_FALSE;
	// A running connection's format change is taken over here.
	if (connected) {
		FreeMediaType(mediaType);
		CopyMediaType(mediaType, *pmt);
	}
	return S_OK;
}

// With this answer the output pin has to bring its own allocator, which NotifyAllocator then
// accepts whatever it is.
STDMETHODIMP CapturePin::GetAllocator(IMemAllocator **) { return VFW_E_NO_ALLOCATOR; }
STDMETHODIMP CapturePin::NotifyAllocator(IMemAllocator *, BOOL) { return S_OK; }
STDMETHODIMP CapturePin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES *) { return E_NOTIMPL; }

STDMETHODIMP CapturePin::Receive(IMediaSample *pSample)
{
	long processed = 0;
	return ReceiveMultiple(&pSample, 1, &processed);
}

// The lock is held for the whole batch, so a callback that waits for another thread to finish Stop
// would deadlock. A paused filter still delivers. Null entries are skipped but counted: three
// samples with one null give two callbacks and a processed count of 3.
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
/* CaptureFilter                                                             */

CaptureFilter::CaptureFilter(const CaptureSinkInfo &info)
	: SinglePinFilter(pin_id), pin(new CapturePin(this, info)),
	  miscFlags(new FilterMiscFlags(AM_FILTER_MISC_FLAGS_IS_RENDERER))
{
	InitializeCriticalSection(&delivery);
	// The filter takes its own references to both helper objects; the destructor releases them.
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
			HandOut(miscFlags, ppv);
		return S_OK;
	}
	if (!ppv)
		return E_POINTER;
	if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter)
		return HandOut(static_cast<IBaseFilter *>(this), ppv);
	*ppv = nullptr;
	return E_NOINTERFACE;
}

STDMETHODIMP CaptureFilter::Stop()
{
	EnterCriticalSection(&delivery);
	state = State_Stopped;
	LeaveCriticalSection(&delivery);
	return S_OK;
}

// The clock is accepted but not kept, so GetSyncSource reports none and samples are passed on as
// they arrive.
STDMETHODIMP CaptureFilter::SetSyncSource(IReferenceClock *) { return S_OK; }

STDMETHODIMP CaptureFilter::GetSyncSource(IReferenceClock **pClock)
{
	if (!pClock)
		return E_POINTER;
	*pClock = nullptr;
	return S_OK;
}

STDMETHODIMP CaptureFilter::JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR)
{
	// The new graph is referenced before the old one is released, so joining the same graph again
	// cannot drop its last reference. A null graph means the filter is leaving.
	if (pGraph)
		pGraph->AddRef();
	if (graph)
		graph->Release();
	graph = pGraph;
	return S_OK;
}

} // namespace DShow
