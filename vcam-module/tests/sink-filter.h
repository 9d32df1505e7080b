#pragma once
// A sink filter of the test's own: one input pin that proposes no allocator and no
// requirements (so the source must bring its own) and keeps the newest sample's bytes.

#include <windows.h>
#include <dshow.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "com-object.h"
#include "vcam-harness.h"

// Holds the threads that pass it while it is closed.
class Gate {
public:
	void close();
	void open();
	// Waits (bounded) until a caller is held; false when none came.
	bool wait_held();
	void pass();

private:
	std::mutex lock_;
	std::condition_variable changed_;
	bool closed_ = false, held_ = false;
};

class SinkFilter : public DShow::ComObject<IBaseFilter, IPin, IMemInputPin> {
public:
	SinkFilter() = default;
	~SinkFilter() override;

	FrameCollector frames;
	// Makes the allocator negotiation fail, as a downstream filter may.
	bool refuse_allocation = false;
	bool connected() const { return connected_ != nullptr; }
	// The allocator properties the source set, once it notified its allocator.
	ALLOCATOR_PROPERTIES allocator_properties();
	// Samples that carried a media type.
	int typed_samples() const { return typed_; }
	// Receive calls so far (held ones included).
	int receives() const { return receives_; }
	// Closed, Receive holds its caller, as a renderer holds it until the sample's time.
	Gate receive_gate;
	// With provide_allocator the sink hands the source an allocator of its own, whose
	// GetBuffer waits at buffer_gate while it is closed, and whose samples' SetTime (which
	// the source calls once the frame is written, just before Receive) waits at time_gate.
	bool provide_allocator = false;
	Gate buffer_gate;
	Gate time_gate;

	// IUnknown (one identity for the three interfaces).
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;

	// IBaseFilter
	STDMETHODIMP GetClassID(CLSID *) override { return E_NOTIMPL; }
	STDMETHODIMP Stop() override;
	STDMETHODIMP Pause() override;
	STDMETHODIMP Run(REFERENCE_TIME) override;
	STDMETHODIMP GetState(DWORD, FILTER_STATE *state) override;
	STDMETHODIMP SetSyncSource(IReferenceClock *) override { return S_OK; }
	STDMETHODIMP GetSyncSource(IReferenceClock **clock) override;
	STDMETHODIMP EnumPins(IEnumPins **) override { return E_NOTIMPL; }
	STDMETHODIMP FindPin(LPCWSTR, IPin **) override { return E_NOTIMPL; }
	STDMETHODIMP QueryFilterInfo(FILTER_INFO *info) override;
	STDMETHODIMP JoinFilterGraph(IFilterGraph *graph, LPCWSTR) override;
	STDMETHODIMP QueryVendorInfo(LPWSTR *) override { return E_NOTIMPL; }

	// IPin
	STDMETHODIMP Connect(IPin *, const AM_MEDIA_TYPE *) override { return E_UNEXPECTED; }
	STDMETHODIMP ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *mt) override;
	STDMETHODIMP Disconnect() override;
	STDMETHODIMP ConnectedTo(IPin **pin) override;
	STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *) override { return E_NOTIMPL; }
	STDMETHODIMP QueryPinInfo(PIN_INFO *info) override;
	STDMETHODIMP QueryDirection(PIN_DIRECTION *dir) override;
	STDMETHODIMP QueryId(LPWSTR *) override { return E_NOTIMPL; }
	STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *) override { return S_OK; }
	STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **) override { return E_NOTIMPL; }
	STDMETHODIMP QueryInternalConnections(IPin **, ULONG *) override { return E_NOTIMPL; }
	STDMETHODIMP EndOfStream() override { return S_OK; }
	// As a renderer does, flushing lets go of a Receive held at receive_gate.
	STDMETHODIMP BeginFlush() override
	{
		receive_gate.open();
		return S_OK;
	}
	STDMETHODIMP EndFlush() override { return S_OK; }
	STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

	// IMemInputPin
	STDMETHODIMP GetAllocator(IMemAllocator **allocator) override;
	STDMETHODIMP NotifyAllocator(IMemAllocator *allocator, BOOL) override;
	STDMETHODIMP GetAllocatorRequirements(ALLOCATOR_PROPERTIES *) override
	{
		return refuse_allocation ? E_FAIL : E_NOTIMPL;
	}
	STDMETHODIMP Receive(IMediaSample *sample) override;
	STDMETHODIMP ReceiveMultiple(IMediaSample **samples, long count, long *processed) override;
	STDMETHODIMP ReceiveCanBlock() override { return S_FALSE; }

private:
	std::atomic<FILTER_STATE> state_{State_Stopped};
	IPin *connected_ = nullptr;
	std::mutex lock_;
	ALLOCATOR_PROPERTIES props_ = {};
	std::atomic<int> typed_{0};
	std::atomic<int> receives_{0};
	IMemAllocator *allocator_ = nullptr;
};
