#pragma once
// The library's sink: one input pin that accepts one major type and subtype and hands
// every sample, synchronously and uncopied, to a callback. No allocator, clock or queue:
// the upstream pin's allocator and streaming thread do the work.

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <functional>

#include "dshow-types.h"

namespace DShow {

struct CaptureSinkInfo {
	std::function<void(IMediaSample *sample)> callback;
	GUID expectedMajorType = GUID_NULL;
	GUID expectedSubType = GUID_NULL;
};

class CaptureFilter;

class CapturePin : public IPin, public IMemInputPin {
	friend class CaptureEnumMediaTypes;

	std::atomic<long> refCount{0};
	CaptureSinkInfo captureInfo;
	IPin *connectedPin = nullptr;
	CaptureFilter *filter;
	AM_MEDIA_TYPE connectedMediaType = {};
	volatile bool flushing = false;

	bool IsValidMediaType(const AM_MEDIA_TYPE *pmt) const;

public:
	CapturePin(CaptureFilter *filter, const CaptureSinkInfo &info);
	virtual ~CapturePin();

	// IUnknown
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	STDMETHODIMP_(ULONG) AddRef() override;
	STDMETHODIMP_(ULONG) Release() override;

	// IPin
	STDMETHODIMP Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt) override;
	STDMETHODIMP ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *pmt) override;
	STDMETHODIMP Disconnect() override;
	STDMETHODIMP ConnectedTo(IPin **pPin) override;
	STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *pmt) override;
	STDMETHODIMP QueryPinInfo(PIN_INFO *pInfo) override;
	STDMETHODIMP QueryDirection(PIN_DIRECTION *pPinDir) override;
	STDMETHODIMP QueryId(LPWSTR *lpId) override;
	STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *pmt) override;
	STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **ppEnum) override;
	STDMETHODIMP QueryInternalConnections(IPin **apPin, ULONG *nPin) override;
	STDMETHODIMP EndOfStream() override;
	STDMETHODIMP BeginFlush() override;
	STDMETHODIMP EndFlush() override;
	STDMETHODIMP NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;

	// IMemInputPin
	STDMETHODIMP GetAllocator(IMemAllocator **ppAllocator) override;
	STDMETHODIMP NotifyAllocator(IMemAllocator *pAllocator, BOOL bReadOnly) override;
	STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *pProps) override;
	STDMETHODIMP Receive(IMediaSample *pSample) override;
	STDMETHODIMP ReceiveMultiple(IMediaSample **pSamples, long nSamples, long *nSamplesProcessed) override;
	STDMETHODIMP ReceiveCanBlock() override;
};

class MiscFlagsHandler : public IAMFilterMiscFlags {
	std::atomic<long> refCount{0};

public:
	virtual ~MiscFlagsHandler() = default;
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	STDMETHODIMP_(ULONG) AddRef() override;
	STDMETHODIMP_(ULONG) Release() override;
	STDMETHODIMP_(ULONG) GetMiscFlags() override;
};

class CaptureFilter : public IBaseFilter {
	friend class CapturePin;

	std::atomic<long> refCount{0};
	volatile FILTER_STATE state = State_Stopped;
	// Held while a sample is handed to the callback, and by Stop while it changes the state:
	// once Stop has returned no callback runs, so the owner may free what the callback uses
	// even when the upstream filter's thread still delivers late.
	CRITICAL_SECTION delivery;
	IFilterGraph *graph = nullptr;
	CapturePin *pin;
	MiscFlagsHandler *miscFlags;

public:
	explicit CaptureFilter(const CaptureSinkInfo &info);
	virtual ~CaptureFilter();

	CapturePin *GetPin() const { return pin; }

	// IUnknown
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	STDMETHODIMP_(ULONG) AddRef() override;
	STDMETHODIMP_(ULONG) Release() override;

	// IPersist
	STDMETHODIMP GetClassID(CLSID *pClsID) override;

	// IMediaFilter
	STDMETHODIMP Stop() override;
	STDMETHODIMP Pause() override;
	STDMETHODIMP Run(REFERENCE_TIME tStart) override;
	STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE *State) override;
	STDMETHODIMP SetSyncSource(IReferenceClock *pClock) override;
	STDMETHODIMP GetSyncSource(IReferenceClock **pClock) override;

	// IBaseFilter
	STDMETHODIMP EnumPins(IEnumPins **ppEnum) override;
	STDMETHODIMP FindPin(LPCWSTR Id, IPin **ppPin) override;
	STDMETHODIMP QueryFilterInfo(FILTER_INFO *pInfo) override;
	STDMETHODIMP JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName) override;
	STDMETHODIMP QueryVendorInfo(LPWSTR *pVendorInfo) override;
};

class CaptureEnumPins : public IEnumPins {
	std::atomic<long> refCount{1};
	CaptureFilter *filter;
	UINT curPin;

public:
	CaptureEnumPins(CaptureFilter *filter, UINT position);
	virtual ~CaptureEnumPins();
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	STDMETHODIMP_(ULONG) AddRef() override;
	STDMETHODIMP_(ULONG) Release() override;
	STDMETHODIMP Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched) override;
	STDMETHODIMP Skip(ULONG cPins) override;
	STDMETHODIMP Reset() override;
	STDMETHODIMP Clone(IEnumPins **ppEnum) override;
};

class CaptureEnumMediaTypes : public IEnumMediaTypes {
	std::atomic<long> refCount{1};
	CapturePin *pin;
	UINT curMT = 0;

public:
	explicit CaptureEnumMediaTypes(CapturePin *pin);
	virtual ~CaptureEnumMediaTypes();
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	STDMETHODIMP_(ULONG) AddRef() override;
	STDMETHODIMP_(ULONG) Release() override;
	STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE **ppMediaTypes, ULONG *pcFetched) override;
	STDMETHODIMP Skip(ULONG cMediaTypes) override;
	STDMETHODIMP Reset() override;
	STDMETHODIMP Clone(IEnumMediaTypes **ppEnum) override;
};

} // namespace DShow
