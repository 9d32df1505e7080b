#pragma once
// The library's sink: one input pin that accepts one major type and subtype and hands
// every sample, synchronously and uncopied, to a callback. No allocator, clock or queue:
// the upstream pin's allocator and streaming thread do the work.

#include <windows.h>
#include <dshow.h>

#include <functional>

#include "com-object.h"
#include "dshow-types.h"

namespace DShow {

struct CaptureSinkInfo {
	std::function<void(IMediaSample *sample)> callback;
	GUID expectedMajorType = GUID_NULL;
	GUID expectedSubType = GUID_NULL;
};

class CaptureFilter;

class CapturePin : public PinBase<IMemInputPin> {
	CaptureSinkInfo captureInfo;
	CaptureFilter *filter;

	bool IsValidMediaType(const AM_MEDIA_TYPE *pmt) const;

protected:
	const wchar_t *PinName() const override;

public:
	CapturePin(CaptureFilter *filter, const CaptureSinkInfo &info);

	// The connected type, or before a connection the expected major type.
	size_t MediaTypeCount() const override { return 1; }
	const AM_MEDIA_TYPE &MediaTypeAt(size_t) const override { return mediaType; }

	// IUnknown
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;

	// IPin
	STDMETHODIMP Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt) override;
	STDMETHODIMP ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *pmt) override;
	STDMETHODIMP Disconnect() override;
	STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *pmt) override;

	// IMemInputPin
	STDMETHODIMP GetAllocator(IMemAllocator **ppAllocator) override;
	STDMETHODIMP NotifyAllocator(IMemAllocator *pAllocator, BOOL bReadOnly) override;
	STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *pProps) override;
	STDMETHODIMP Receive(IMediaSample *pSample) override;
	STDMETHODIMP ReceiveMultiple(IMediaSample **pSamples, long nSamples, long *nSamplesProcessed) override;
	STDMETHODIMP ReceiveCanBlock() override;
};

class CaptureFilter : public SinglePinFilter {
	friend class CapturePin;

	// Held while a sample is handed to the callback, and by Stop while it changes the state:
	// once Stop has returned no callback runs, so the owner may free what the callback uses
	// even when the upstream filter's thread still delivers late.
	CRITICAL_SECTION delivery;
	CapturePin *pin;
	FilterMiscFlags *miscFlags;

protected:
	IPin *Pin() const override { return pin; }
	const wchar_t *FilterName() const override { return L"Capture Filter"; }

public:
	explicit CaptureFilter(const CaptureSinkInfo &info);
	~CaptureFilter() override;

	CapturePin *GetPin() const { return pin; }

	// IUnknown
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;

	// IMediaFilter
	STDMETHODIMP Stop() override;
	STDMETHODIMP SetSyncSource(IReferenceClock *pClock) override;
	STDMETHODIMP GetSyncSource(IReferenceClock **pClock) override;

	// IBaseFilter
	STDMETHODIMP JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName) override;
};

} // namespace DShow
