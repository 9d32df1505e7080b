#pragma once
// A minimal DirectShow push source: one filter, one output pin offering uncompressed
// video types. The owner fills samples on its own thread (BeginFrame / SendFrame).

#include <windows.h>
#include <dshow.h>

#include <vector>

#include "com-object.h"
#include "dshow-types.h"

namespace DShow {

class OutputFilter;

// Builds the media type the pin offers for one format, size and interval.
HRESULT BuildVideoMediaType(AM_MEDIA_TYPE &mt, VideoFormat format, int width, int height, long long interval);

class OutputPin : public PinBase<IAMStreamConfig, IKsPropertySet> {
	friend class OutputFilter;

	std::vector<AM_MEDIA_TYPE> offered;
	VideoFormat format = VideoFormat::Any;
	long long interval = 0;
	int width = 0, height = 0;
	bool typeChanged = false;
	OutputFilter *filter;
	IMemAllocator *allocator = nullptr;
	IMediaSample *sample = nullptr;
	// The connected pin's input, held from BeginFrame to SendFrame: a Disconnect between the
	// two (the graph disconnects once Stop has returned) then cannot pull it away mid-frame.
	IMemInputPin *receiver = nullptr;
	size_t bufSize = 0;

	bool SetupAllocator(IPin *receivePin, bool leaveUncommitted);
	void ReplaceCurrent(const AM_MEDIA_TYPE &mt);
	bool IsOffered(const AM_MEDIA_TYPE &mt) const;

protected:
	const wchar_t *PinName() const override;

public:
	explicit OutputPin(OutputFilter *filter);
	~OutputPin() override;

	// The offered types, in the order they were offered.
	size_t MediaTypeCount() const override { return offered.size(); }
	const AM_MEDIA_TYPE &MediaTypeAt(size_t index) const override { return offered[index]; }

	// IUnknown
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;

	// IPin
	STDMETHODIMP Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *pmt) override;
	STDMETHODIMP ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *pmt) override;
	STDMETHODIMP Disconnect() override;
	STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *pmt) override;

	// IAMStreamConfig
	STDMETHODIMP SetFormat(AM_MEDIA_TYPE *pmt) override;
	STDMETHODIMP GetFormat(AM_MEDIA_TYPE **ppmt) override;
	STDMETHODIMP GetNumberOfCapabilities(int *piCount, int *piSize) override;
	STDMETHODIMP GetStreamCaps(int iIndex, AM_MEDIA_TYPE **ppmt, BYTE *pSCC) override;

	// IKsPropertySet
	STDMETHODIMP Set(REFGUID guidPropSet, DWORD dwID, void *pInstanceData, DWORD cbInstanceData, void *pPropData,
			 DWORD cbPropData) override;
	STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, void *pInstanceData, DWORD cbInstanceData,
			 void *pPropData, DWORD cbPropData, DWORD *pcbReturned) override;
	STDMETHODIMP QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD *pTypeSupport) override;

	// Owner side.
	void OfferFormat(VideoFormat format, int width, int height, long long interval);
	bool SelectFormat(VideoFormat format, int width, int height, long long interval);
	bool BeginFrame(unsigned char **ptr);
	void SendFrame(REFERENCE_TIME start, REFERENCE_TIME stop);
	bool Send(unsigned char *data[8], size_t size[8], REFERENCE_TIME start, REFERENCE_TIME stop);

	VideoFormat GetFormat() const { return format; }
	int GetWidth() const { return width; }
	int GetHeight() const { return height; }
	long long GetInterval() const { return interval; }
	// Bytes the owner writes into one sample.
	size_t GetBufferSize() const { return bufSize; }
	bool HasAllocator() const { return allocator != nullptr; }
	IMemAllocator *Allocator() const { return allocator; }
	IPin *Connected() const { return connected; }
};

class OutputFilter : public SinglePinFilter {
	friend class OutputPin;

	OutputPin *pin;
	FilterMiscFlags *flags;
	IReferenceClock *clock = nullptr;

protected:
	IPin *Pin() const override { return pin; }
	const wchar_t *FilterName() const override;
	// Called by Stop once the downstream pin is flushing (which releases a Receive it holds):
	// an owner that delivers on its own thread returns only when no frame is being taken,
	// written or sent, so that nothing is delivered once Stop has returned.
	virtual void WaitForDelivery() {}

public:
	OutputFilter(VideoFormat format, int width, int height, long long interval);
	OutputFilter();
	~OutputFilter() override;

	OutputPin *GetPin() const { return pin; }
	// The clock with a reference, or null.
	IReferenceClock *GetClock();

	// IUnknown
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;

	// IMediaFilter
	STDMETHODIMP Stop() override;
	STDMETHODIMP Pause() override;
	STDMETHODIMP SetSyncSource(IReferenceClock *pClock) override;
	STDMETHODIMP GetSyncSource(IReferenceClock **pClock) override;

	// IBaseFilter
	STDMETHODIMP JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR pName) override;
};

} // namespace DShow
