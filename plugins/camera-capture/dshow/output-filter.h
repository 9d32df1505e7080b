#pragma once
// A minimal DirectShow push source: one filter, one output pin offering uncompressed
// video types. The owner fills samples on its own thread (BeginFrame / SendFrame).

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <vector>

#include "dshow-types.h"

namespace DShow {

class OutputFilter;

// Builds the media type the pin offers for one format, size and interval.
HRESULT BuildVideoMediaType(AM_MEDIA_TYPE &mt, VideoFormat format, int width, int height, long long interval);

class OutputPin : public IPin, public IAMStreamConfig, public IKsPropertySet {
	friend class OutputFilter;
	friend class OutputEnumMediaTypes;

	std::atomic<ULONG> refs{0};
	std::vector<AM_MEDIA_TYPE> offered;
	AM_MEDIA_TYPE current = {};
	VideoFormat format = VideoFormat::Any;
	long long interval = 0;
	int width = 0, height = 0;
	bool typeChanged = false;
	IPin *connected = nullptr;
	OutputFilter *filter;
	bool flushing = false;
	IMemAllocator *allocator = nullptr;
	IMediaSample *sample = nullptr;
	// The connected pin's input, held from BeginFrame to SendFrame: a Disconnect between the
	// two (the graph disconnects once Stop has returned) then cannot pull it away mid-frame.
	IMemInputPin *receiver = nullptr;
	size_t bufSize = 0;

	bool SetupAllocator(IPin *receivePin, bool leaveUncommitted);
	void ReplaceCurrent(const AM_MEDIA_TYPE &mt);
	bool IsOffered(const AM_MEDIA_TYPE &mt) const;

public:
	explicit OutputPin(OutputFilter *filter);
	virtual ~OutputPin();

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

class SourceMiscFlags : public IAMFilterMiscFlags {
	std::atomic<ULONG> refs{0};

public:
	virtual ~SourceMiscFlags() = default;
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	STDMETHODIMP_(ULONG) AddRef() override;
	STDMETHODIMP_(ULONG) Release() override;
	STDMETHODIMP_(ULONG) GetMiscFlags() override;
};

class OutputFilter : public IBaseFilter {
	friend class OutputPin;

	std::atomic<ULONG> refs{0};
	std::atomic<FILTER_STATE> state{State_Stopped};
	IFilterGraph *graph = nullptr;
	OutputPin *pin;
	SourceMiscFlags *flags;
	IReferenceClock *clock = nullptr;

protected:
	virtual const wchar_t *FilterName() const;
	// Called by Stop once the downstream pin is flushing (which releases a Receive it holds):
	// an owner that delivers on its own thread returns only when no frame is being taken,
	// written or sent, so that nothing is delivered once Stop has returned.
	virtual void WaitForDelivery() {}

public:
	OutputFilter(VideoFormat format, int width, int height, long long interval);
	OutputFilter();
	virtual ~OutputFilter();

	OutputPin *GetPin() const { return pin; }
	FILTER_STATE GetFilterState() const { return state; }
	// The clock with a reference, or null.
	IReferenceClock *GetClock();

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

class OutputEnumPins : public IEnumPins {
	std::atomic<ULONG> refs{1};
	OutputFilter *filter;
	UINT curPin;

public:
	OutputEnumPins(OutputFilter *filter, UINT position);
	virtual ~OutputEnumPins();
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	STDMETHODIMP_(ULONG) AddRef() override;
	STDMETHODIMP_(ULONG) Release() override;
	STDMETHODIMP Next(ULONG cPins, IPin **ppPins, ULONG *pcFetched) override;
	STDMETHODIMP Skip(ULONG cPins) override;
	STDMETHODIMP Reset() override;
	STDMETHODIMP Clone(IEnumPins **ppEnum) override;
};

class OutputEnumMediaTypes : public IEnumMediaTypes {
	std::atomic<ULONG> refs{1};
	OutputPin *pin;
	UINT curMT = 0;

public:
	explicit OutputEnumMediaTypes(OutputPin *pin);
	virtual ~OutputEnumMediaTypes();
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	STDMETHODIMP_(ULONG) AddRef() override;
	STDMETHODIMP_(ULONG) Release() override;
	STDMETHODIMP Next(ULONG cMediaTypes, AM_MEDIA_TYPE **ppMediaTypes, ULONG *pcFetched) override;
	STDMETHODIMP Skip(ULONG cMediaTypes) override;
	STDMETHODIMP Reset() override;
	STDMETHODIMP Clone(IEnumMediaTypes **ppEnum) override;
};

} // namespace DShow
