/*
 * A DirectShow renderer for tests: one object acts as the filter, its single input pin and that
 * pin's sample receiver, and passes the bytes of each accepted sample to frames. Three gates can
 * hold the upstream thread at a known point: before it gets a buffer, while it stamps the sample's
 * time, and on delivery. A test closes a gate, waits in wait_held until a thread has arrived, does
 * what it wants to try meanwhile, and opens the gate again.
 */
#include "sink-filter.h"

SinkFilter::~SinkFilter()
{
	// Still set when the pin was never disconnected; this gives back the reference taken by
	// ReceiveConnection.
	if (connected_)
		connected_->Release();
	if (allocator_)
		allocator_->Release();
}

STDMETHODIMP SinkFilter::QueryInterface(REFIID riid, void **ppv)
{
	if (!ppv)
		return E_POINTER;
	// The bases have separate vtables, so each interface needs its own cast. IUnknown is answered
	// through IBaseFilter every time, because COM compares that pointer to tell whether two
	// interfaces belong to one object.
	if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter)
		*ppv = static_cast<IBaseFilter *>(this);
	else if (riid == IID_IPin)
		*ppv = static_cast<IPin *>(this);
	else if (riid == IID_IMemInputPin)
		*ppv = static_cast<IMemInputPin *>(this);
	else {
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	AddRef();
	return S_OK;
}

STDMETHODIMP SinkFilter::Stop()
{
	// Only records the state and does not wait for a Receive in progress; one held at receive_gate
	// sees the change once it is let through.
	state_ = State_Stopped;
	return S_OK;
}

STDMETHODIMP SinkFilter::Pause()
{
	state_ = State_Paused;
	return S_OK;
}

STDMETHODIMP SinkFilter::Run(REFERENCE_TIME)
{
	state_ = State_Running;
	return S_OK;
}

STDMETHODIMP SinkFilter::GetState(DWORD, FILTER_STATE *state)
{
	*state = state_;
	return S_OK;
}

STDMETHODIMP SinkFilter::GetSyncSource(IReferenceClock **clock)
{
	*clock = nullptr;
	return S_OK;
}

STDMETHODIMP SinkFilter::QueryFilterInfo(FILTER_INFO *info)
{
	wcscpy(info->achName, L"Test Sink");
	info->pGraph = nullptr;
	return S_OK;
}

STDMETHODIMP SinkFilter::JoinFilterGraph(IFilterGraph *, LPCWSTR) { return S_OK; }

// Takes any media type, as the type is not looked at; only a second connection is refused.
STDMETHODIMP SinkFilter::ReceiveConnection(IPin *connector, const AM_MEDIA_TYPE *)
{
	if (connected_)
		return VFW_E_ALREADY_CONNECTED;
	connected_ = connector;
	connected_->AddRef();
	return S_OK;
}

STDMETHODIMP SinkFilter::Disconnect()
{
	if (!connected_)
		return S_FALSE;
	connected_->Release();
	connected_ = nullptr;
	return S_OK;
}

// Writes null before reporting an unconnected pin; otherwise the caller gets a reference of its
// own to release.
STDMETHODIMP SinkFilter::ConnectedTo(IPin **pin)
{
	*pin = connected_;
	if (!connected_)
		return VFW_E_NOT_CONNECTED;
	connected_->AddRef();
	return S_OK;
}

STDMETHODIMP SinkFilter::QueryPinInfo(PIN_INFO *info)
{
	info->pFilter = this;
	// The caller releases pFilter, so it needs a reference of its own.
	AddRef();
	info->dir = PINDIR_INPUT;
	wcscpy(info->achName, L"In");
	return S_OK;
}

STDMETHODIMP SinkFilter::QueryDirection(PIN_DIRECTION *dir)
{
	*dir = PINDIR_INPUT;
	return S_OK;
}

STDMETHODIMP SinkFilter::NotifyAllocator(IMemAllocator *allocator, BOOL)
{
	std::lock_guard<std::mutex> guard(lock_);
	// Only a copy of the properties is kept, so no reference to the allocator is needed. The lock
	// is there because a test may read them from another thread.
	allocator->GetProperties(&props_);
	return S_OK;
}

ALLOCATOR_PROPERTIES SinkFilter::allocator_properties()
{
	std::lock_guard<std::mutex> guard(lock_);
	return props_;
}

void Gate::close()
{
	std::lock_guard<std::mutex> guard(lock_);
	closed_ = true;
	// Forgets earlier arrivals, so that wait_held answers only for a thread that comes after this
	// close.
	held_ = false;
}

void Gate::open()
{
	std::lock_guard<std::mutex> guard(lock_);
	closed_ = false;
	changed_.notify_all();
}

// Waits until a thread is held at the gate, and gives false after 30 seconds so that a test fails
// rather than hangs. The predicate matters because open notifies the same condition variable.
bool Gate::wait_held()
{
	std::unique_lock<std::mutex> guard(lock_);
	return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return held_; });
}

// Returns at once while the gate is open, without marking an arrival. When closed it sets held_ to
// wake wait_held, then sleeps until open; the wait gives up the lock meanwhile, without which open
// could not get in.
void Gate::pass()
{
	std::unique_lock<std::mutex> guard(lock_);
	if (!closed_)
		return;
	held_ = true;
	changed_.notify_all();
	changed_.wait(guard, [&] { return !closed_; });
}

namespace {

// A sample of the system's allocator whose SetTime waits at a gate.
class GatedSample final : public DShow::ComSingle<IMediaSample, IID_IMediaSample> {
public:
	GatedSample(IMediaSample *inner, Gate &gate) : ComSingle(1), inner_(inner), gate_(gate) {}
	// Drops the wrapped sample with the wrapper, which lets its buffer go back to the system
	// allocator's pool.
	~GatedSample() override { inner_->Release(); }

	STDMETHODIMP GetPointer(BYTE **p) override { return inner_->GetPointer(p); }
	STDMETHODIMP_(long) GetSize() override { return inner_->GetSize(); }
	STDMETHODIMP GetTime(REFERENCE_TIME *start, REFERENCE_TIME *end) override { return inner_->GetTime(start, end); }
	STDMETHODIMP SetTime(REFERENCE_TIME *start, REFERENCE_TIME *end) override
	{
		// The held thread already owns a buffer here, unlike one held in GetBuffer.
		gate_.pass();
		return inner_->SetTime(start, end);
	}
	STDMETHODIMP IsSyncPoint() override { return inner_->IsSyncPoint(); }
	STDMETHODIMP SetSyncPoint(BOOL b) override { return inner_->SetSyncPoint(b); }
	STDMETHODIMP IsPreroll() override { return inner_->IsPreroll(); }
	STDMETHODIMP SetPreroll(BOOL b) override { return inner_->SetPreroll(b); }
	STDMETHODIMP_(long) GetActualDataLength() override { return inner_->GetActualDataLength(); }
	STDMETHODIMP SetActualDataLength(long n) override { return inner_->SetActualDataLength(n); }
	STDMETHODIMP GetMediaType(AM_MEDIA_TYPE **mt) override { return inner_->GetMediaType(mt); }
	STDMETHODIMP SetMediaType(AM_MEDIA_TYPE *mt) override { return inner_->SetMediaType(mt); }
	STDMETHODIMP IsDiscontinuity() override { return inner_->IsDiscontinuity(); }
	STDMETHODIMP SetDiscontinuity(BOOL b) override { return inner_->SetDiscontinuity(b); }
	STDMETHODIMP GetMediaTime(LONGLONG *start, LONGLONG *end) override { return inner_->GetMediaTime(start, end); }
	STDMETHODIMP SetMediaTime(LONGLONG *start, LONGLONG *end) override { return inner_->SetMediaTime(start, end); }

private:
	IMediaSample *inner_;
	Gate &gate_;
};

// The memory allocator of the system with a gate before GetBuffer, handing out samples that
// wait at the second gate in SetTime.
class GatedAllocator final : public DShow::ComSingle<IMemAllocator, IID_IMemAllocator> {
public:
	// Takes over the caller's reference to inner. The gates are only referred to, so they must
	// outlive the allocator and its samples.
	GatedAllocator(IMemAllocator *inner, Gate &gate, Gate &time_gate)
		: ComSingle(1), inner_(inner), gate_(gate), time_gate_(time_gate)
	{
	}
	~GatedAllocator() override { inner_->Release(); }

	STDMETHODIMP SetProperties(ALLOCATOR_PROPERTIES *want, ALLOCATOR_PROPERTIES *actual) override
	{
		return inner_->SetProperties(want, actual);
	}
	STDMETHODIMP GetProperties(ALLOCATOR_PROPERTIES *props) override { return inner_->GetProperties(props); }
	STDMETHODIMP Commit() override { return inner_->Commit(); }
	STDMETHODIMP Decommit() override { return inner_->Decommit(); }
	STDMETHODIMP GetBuffer(IMediaSample **sample, REFERENCE_TIME *start, REFERENCE_TIME *stop,
			       DWORD flags) override
	{
		// Waits before the inner call, so a held thread has no buffer yet. If the allocator is
		// decommitted meanwhile, the inner GetBuffer fails once the gate opens, and that error is
		// passed on without a wrapper.
		gate_.pass();
		IMediaSample *inner = nullptr;
		const HRESULT hr = inner_->GetBuffer(&inner, start, stop, flags);
		if (FAILED(hr))
			return hr;
		*sample = new GatedSample(inner, time_gate_);
		return hr;
	}
	STDMETHODIMP ReleaseBuffer(IMediaSample *sample) override { return inner_->ReleaseBuffer(sample); }

private:
	IMemAllocator *inner_;
	Gate &gate_;
	Gate &time_gate_;
};

} // namespace

// With provide_allocator off, the upstream pin has to bring its own allocator. Otherwise the gated
// one is made on the first call and kept, and later calls return the same object with a further
// reference for the caller.
STDMETHODIMP SinkFilter::GetAllocator(IMemAllocator **allocator)
{
	if (!allocator)
		return E_POINTER;
	if (!provide_allocator)
		return VFW_E_NO_ALLOCATOR;
	std::lock_guard<std::mutex> guard(lock_);
	if (!allocator_) {
		IMemAllocator *inner = nullptr;
		if (FAILED(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
					    (void **)&inner)))
			return E_FAIL;
		allocator_ = new GatedAllocator(inner, buffer_gate, time_gate);
	}
	allocator_->AddRef();
	*allocator = allocator_;
	return S_OK;
}

STDMETHODIMP SinkFilter::Receive(IMediaSample *sample)
{
	// Counted before the gate, so held and refused samples are included.
	receives_++;
	receive_gate.pass();
	// Checked after the gate, so that a Stop made while the sample was held is noticed.
	if (state_ == State_Stopped)
		return VFW_E_WRONG_STATE;
	AM_MEDIA_TYPE *mt = nullptr;
	// S_OK means that the sample carries a type of its own; without one the result is S_FALSE. The
	// returned type is a copy for the caller to free, with the format block first because mt holds
	// its pointer.
	if (sample->GetMediaType(&mt) == S_OK && mt) {
		typed_++;
		if (mt->pbFormat)
			CoTaskMemFree(mt->pbFormat);
		CoTaskMemFree(mt);
	}
	BYTE *data = nullptr;
	if (FAILED(sample->GetPointer(&data)))
		return S_OK;
	frames.deliver(data, sample->GetActualDataLength());
	return S_OK;
}

// Delivers in order and stops at the first refused sample: if the second of three is refused,
// processed is 1.
STDMETHODIMP SinkFilter::ReceiveMultiple(IMediaSample **samples, long count, long *processed)
{
	long n = 0;
	while (n < count && SUCCEEDED(Receive(samples[n])))
		n++;
	*processed = n;
	return S_OK;
}
