/*
 * Pushes uncompressed video downstream as one DirectShow filter with a single output pin. Types
 * are built once and kept in the pin's offered list, while one current type, mirrored in format,
 * width, height and interval, is what Connect proposes to the receiving pin. Connect also agrees
 * on a buffer pool sized from that type and leaves it uncommitted until the filter's Pause. From
 * then on the owner's thread takes a buffer with BeginFrame, fills it and hands it over with
 * SendFrame, or lets Send do all three. Stop flushes the receiving pin first and then waits for
 * the owner, so that a blocked delivery can end.
 */
#include "output-filter.h"
#include "foundation/com-ptr.h"

#include <string.h>

namespace DShow {

namespace {

const wchar_t pin_id[] = L"Output Pin";

// Even sides keep the halved chroma planes of 4:2:0 formats whole: 640x480 passes, 641x480 does
// not. A negative height, which marks a top-down bitmap, fails the lower bound.
bool sizes_acceptable(LONG width, LONG height)
{
	return width >= 2 && height >= 2 && width <= 16384 && height <= 16384 && width % 2 == 0 && height % 2 == 0;
}

} // namespace

// On success mt owns a format block that the caller must release with FreeMediaType. On failure mt
// is all zero and holds nothing to free.
HRESULT BuildVideoMediaType(AM_MEDIA_TYPE &mt, VideoFormat format, int width, int height, long long interval)
{
	memset(&mt, 0, sizeof(mt));
	// Format blocks of media types belong to COM's task allocator, because whoever receives the
	// type frees them with CoTaskMemFree.
	VIDEOINFOHEADER *vih = (VIDEOINFOHEADER *)CoTaskMemAlloc(sizeof(VIDEOINFOHEADER));
	if (!vih)
		return E_OUTOFMEMORY;
	memset(vih, 0, sizeof(*vih));
	// At 12 bits per pixel, 640x480 gives 12 * 640 * 480 / 8 = 460800 bytes.
	const DWORD image_size = (DWORD)(VideoFormatBits(format) * width * height) / 8;
	vih->rcSource = RECT{0, 0, width, height};
	vih->rcTarget = vih->rcSource;
	// The interval counts units of 100 ns, so 10000000 / interval is the frame rate. The product
	// needs 64 bits: 460800 * 10000000 / 333333 = 13824013 bytes a second, times 8 = 110592104
	// bits. An interval of zero or less yields rate 0 instead of a division by zero.
	vih->dwBitRate = interval > 0 ? (DWORD)(((unsigned long long)image_size * 10000000ULL / interval) * 8) : 0;
	vih->AvgTimePerFrame = interval;
	vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
	vih->bmiHeader.biWidth = width;
	vih->bmiHeader.biHeight = height;
	vih->bmiHeader.biPlanes = (WORD)VideoFormatPlanes(format);
	vih->bmiHeader.biBitCount = (WORD)VideoFormatBits(format);
	vih->bmiHeader.biCompression = VideoFormatToFourcc(format);
	vih->bmiHeader.biSizeImage = image_size;

	mt.majortype = MEDIATYPE_Video;
	mt.subtype = VideoFormatToSubtype(format);
	mt.bFixedSizeSamples = TRUE;
	mt.bTemporalCompression = FALSE;
	mt.lSampleSize = image_size;
	mt.formattype = FORMAT_VideoInfo;
	mt.cbFormat = sizeof(VIDEOINFOHEADER);
	mt.pbFormat = (BYTE *)vih;
	return S_OK;
}

/* ------------------------------------------------------------------------- */
/* OutputPin                                                                 */

OutputPin::OutputPin(OutputFilter *filter_) : PinBase(filter_, PINDIR_OUTPUT, pin_id), filter(filter_) {}

const wchar_t *OutputPin::PinName() const
{
	return mediaType.majortype == MEDIATYPE_Video ? L"Video Output" : L"Audio Output";
}

OutputPin::~OutputPin()
{
	if (sample)
		sample->Release();
	if (receiver)
		receiver->Release();
	if (allocator)
		allocator->Release();
	// The vector holds plain structs, so the format block behind each one has to be freed by hand.
	for (AM_MEDIA_TYPE &mt : offered)
		FreeMediaType(mt);
}

STDMETHODIMP OutputPin::QueryInterface(REFIID riid, void **ppv)
{
	if (!ppv)
		return E_POINTER;
	// Both IIDs get the same pointer, as COM compares IUnknown pointers to tell whether two
	// interfaces belong to one object.
	if (riid == IID_IUnknown || riid == IID_IPin)
		return HandOut(static_cast<IPin *>(this), ppv);
	if (riid == IID_IAMStreamConfig)
		return HandOut(static_cast<IAMStreamConfig *>(this), ppv);
	if (riid == IID_IKsPropertySet)
		return HandOut(static_cast<IKsPropertySet *>(this), ppv);
	*ppv = nullptr;
	return E_NOINTERFACE;
}

// Sizes the pool from mediaType, which must therefore be current before the call. Connect passes
// true and leaves the commit to Pause; SelectFormat passes false, because streaming may already
// have begun and no Pause would follow. Once the old allocator has been dropped, a failure leaves
// the pin without one, and BeginFrame then returns false.
bool OutputPin::SetupAllocator(IPin *receivePin, bool leaveUncommitted)
{
	com_ptr<IMemInputPin> input;
	if (FAILED(receivePin->QueryInterface(IID_IMemInputPin, (void **)input.put())))
		return false;
	if (allocator) {
		// Decommit makes a GetBuffer call that is waiting on the old pool return with an error
		// instead of blocking on.
		allocator->Decommit();
		allocator->Release();
		allocator = nullptr;
	}
	com_ptr<IMemAllocator> alloc;
	HRESULT hr = input->GetAllocator(alloc.put());
	// A receiver may have no allocator of its own; the system's standard memory allocator then
	// takes its place.
	if (hr == VFW_E_NO_ALLOCATOR)
		hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
				      (void **)alloc.put());
	if (FAILED(hr) || !alloc)
		return false;

	const BITMAPINFOHEADER *bmih = GetBitmapInfoHeader(mediaType);
	if (!bmih)
		return false;
	// The sign of biHeight only tells the row order, so the size uses its magnitude. 1280x720 at
	// 16 bits gives 720 * 16 * 1280 / 8 = 1843200 bytes.
	const LONG h = bmih->biHeight < 0 ? -bmih->biHeight : bmih->biHeight;
	bufSize = (size_t)h * VideoFormatBits(format) * bmih->biWidth / 8;

	ALLOCATOR_PROPERTIES props = {};
	hr = input->GetAllocatorRequirements(&props);
	// Receivers need not state requirements. Four buffers let some stay queued downstream while
	// the next one is filled.
	if (hr == E_NOTIMPL) {
		props.cBuffers = 4;
		props.cbAlign = 32;
		props.cbPrefix = 0;
	} else if (FAILED(hr)) {
		return false;
	}
	if (props.cBuffers < 1)
		props.cBuffers = 1;
	if (props.cbAlign < 1)
		props.cbAlign = 1;
	// Whatever size the receiver asked for is replaced by exactly one frame of the current type.
	props.cbBuffer = (long)bufSize;
	ALLOCATOR_PROPERTIES actual = {};
	if (FAILED(alloc->SetProperties(&props, &actual)))
		return false;
	if (!leaveUncommitted && FAILED(alloc->Commit()))
		return false;
	allocator = alloc.get();
	allocator->AddRef();
	// FALSE tells the receiver that the samples are not read-only, so it may change them in place.
	input->NotifyAllocator(allocator, FALSE);
	return true;
}

// Proposes the current type and no other, whatever type the caller passes. connected is set last,
// once both the type and the allocator are agreed, so a failed attempt leaves the pin unconnected.
STDMETHODIMP OutputPin::Connect(IPin *pReceivePin, const AM_MEDIA_TYPE *)
{
	if (!pReceivePin)
		return E_POINTER;
	if (filter->state == State_Running)
		return VFW_E_NOT_STOPPED;
	if (connected)
		return VFW_E_ALREADY_CONNECTED;
	if (FAILED(pReceivePin->ReceiveConnection(this, &mediaType)))
		return E_FAIL;
	if (!SetupAllocator(pReceivePin, true)) {
		// The receive pin agreed already: leave it unconnected again.
		pReceivePin->Disconnect();
		return E_FAIL;
	}
	connected = pReceivePin;
	connected->AddRef();
	return S_OK;
}

STDMETHODIMP OutputPin::ReceiveConnection(IPin *, const AM_MEDIA_TYPE *) { return S_OK; }

// Leaves sample and receiver alone: a frame between BeginFrame and SendFrame keeps its own
// references and is released there.
STDMETHODIMP OutputPin::Disconnect()
{
	if (!connected)
		return S_FALSE;
	if (allocator) {
		allocator->Decommit();
		allocator->Release();
		allocator = nullptr;
	}
	connected->Release();
	connected = nullptr;
	return S_OK;
}

STDMETHODIMP OutputPin::QueryAccept(const AM_MEDIA_TYPE *) { return S_OK; }

void OutputPin::ReplaceCurrent(const AM_MEDIA_TYPE &mt)
{
	AM_MEDIA_TYPE copy;
	if (FAILED(CopyMediaType(copy, mt)))
		return;
	FreeMediaType(mediaType);
	mediaType = copy;
}

// Expects mt to have a video header, which SetFormat checks before calling. The frame interval is
// not compared, so an offered size can be chosen at another rate.
bool OutputPin::IsOffered(const AM_MEDIA_TYPE &mt) const
{
	const BITMAPINFOHEADER *want = GetBitmapInfoHeader(mt);
	for (const AM_MEDIA_TYPE &o : offered) {
		const BITMAPINFOHEADER *have = GetBitmapInfoHeader(o);
		if (have && o.majortype == mt.majortype && o.subtype == mt.subtype && have->biWidth == want->biWidth &&
		    have->biHeight == want->biHeight)
			return true;
	}
	return false;
}

STDMETHODIMP OutputPin::SetFormat(AM_MEDIA_TYPE *pmt)
{
	if (!pmt)
		return VFW_E_INVALIDMEDIATYPE;
	// Only what the pin offers, with a complete video header of a size it can fill.
	if (pmt->formattype != FORMAT_VideoInfo || !pmt->pbFormat || pmt->cbFormat < sizeof(VIDEOINFOHEADER))
		return VFW_E_INVALIDMEDIATYPE;
	const VIDEOINFOHEADER *vih = (const VIDEOINFOHEADER *)pmt->pbFormat;
	if (!sizes_acceptable(vih->bmiHeader.biWidth, vih->bmiHeader.biHeight) || !IsOffered(*pmt))
		return VFW_E_INVALIDMEDIATYPE;
	VideoFormat new_format = VideoFormat::Unknown;
	if (!GetMediaTypeVFormat(*pmt, new_format) || VideoFormatBits(new_format) == 0)
		return VFW_E_INVALIDMEDIATYPE;
	// A caller that gives no interval keeps the current one: 0 with 333333 in force stays 333333.
	const long long new_interval = vih->AvgTimePerFrame > 0 ? vih->AvgTimePerFrame : interval;
	// The allocator's buffers were sized for the connected type: no change while connected.
	if (connected) {
		const bool same = new_format == format && vih->bmiHeader.biWidth == width &&
				  vih->bmiHeader.biHeight == height && new_interval == interval;
		return same ? S_OK : VFW_E_ALREADY_CONNECTED;
	}
	// The type is rebuilt from the checked values rather than copied, so its image size and bit
	// rate agree with them. Building it before freeing the old one keeps the pin unchanged when
	// memory runs out.
	AM_MEDIA_TYPE built;
	if (FAILED(BuildVideoMediaType(built, new_format, vih->bmiHeader.biWidth, vih->bmiHeader.biHeight,
				       new_interval)))
		return E_OUTOFMEMORY;
	FreeMediaType(mediaType);
	mediaType = built;
	format = new_format;
	width = vih->bmiHeader.biWidth;
	height = vih->bmiHeader.biHeight;
	interval = new_interval;
	return S_OK;
}

STDMETHODIMP OutputPin::GetFormat(AM_MEDIA_TYPE **ppmt)
{
	if (!ppmt)
		return E_POINTER;
	*ppmt = CreateMediaTypeCopy(mediaType);
	return *ppmt ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP OutputPin::GetNumberOfCapabilities(int *piCount, int *piSize)
{
	if (!piCount || !piSize)
		return E_POINTER;
	*piCount = (int)offered.size();
	*piSize = sizeof(VIDEO_STREAM_CONFIG_CAPS);
	return S_OK;
}

// An index past the end returns S_FALSE, which tells callers that count upwards to stop. Each
// offered type is one fixed mode, hence equal minimum and maximum values throughout.
STDMETHODIMP OutputPin::GetStreamCaps(int iIndex, AM_MEDIA_TYPE **ppmt, BYTE *pSCC)
{
	if (!ppmt || !pSCC)
		return E_POINTER;
	if (iIndex < 0)
		return E_INVALIDARG;
	if ((size_t)iIndex >= offered.size())
		return S_FALSE;
	const AM_MEDIA_TYPE &mt = offered[iIndex];
	// The cast needs no check, since every entry comes from BuildVideoMediaType by way of
	// OfferFormat.
	const VIDEOINFOHEADER *vih = (const VIDEOINFOHEADER *)mt.pbFormat;
	*ppmt = CreateMediaTypeCopy(mt);
	if (!*ppmt)
		return E_OUTOFMEMORY;
	VIDEO_STREAM_CONFIG_CAPS *caps = (VIDEO_STREAM_CONFIG_CAPS *)pSCC;
	memset(caps, 0, sizeof(*caps));
	const SIZE size = {vih->bmiHeader.biWidth, vih->bmiHeader.biHeight};
	caps->guid = FORMAT_VideoInfo;
	caps->InputSize = caps->MinCroppingSize = caps->MaxCroppingSize = size;
	caps->MinOutputSize = caps->MaxOutputSize = size;
	caps->CropGranularityX = size.cx;
	caps->CropGranularityY = size.cy;
	caps->MinFrameInterval = caps->MaxFrameInterval = vih->AvgTimePerFrame;
	caps->MinBitsPerSecond = caps->MaxBitsPerSecond = (LONG)vih->dwBitRate;
	return S_OK;
}

STDMETHODIMP OutputPin::Set(REFGUID, DWORD, void *, DWORD, void *, DWORD) { return E_NOTIMPL; }

// Capture programs read the pin category here to find the capture pin. A call with no data buffer
// but with pcbReturned only asks for the size, 16 bytes for a GUID.
STDMETHODIMP OutputPin::Get(REFGUID guidPropSet, DWORD dwPropID, void *, DWORD, void *pPropData, DWORD cbPropData,
			    DWORD *pcbReturned)
{
	if (guidPropSet != AMPROPSETID_Pin)
		return E_PROP_SET_UNSUPPORTED;
	if (dwPropID != AMPROPERTY_PIN_CATEGORY)
		return E_PROP_ID_UNSUPPORTED;
	if (!pPropData && !pcbReturned)
		return E_POINTER;
	if (pcbReturned)
		*pcbReturned = sizeof(GUID);
	if (!pPropData)
		return S_OK;
	if (cbPropData < sizeof(GUID))
		return E_UNEXPECTED;
	*(GUID *)pPropData = PIN_CATEGORY_CAPTURE;
	return S_OK;
}

STDMETHODIMP OutputPin::QuerySupported(REFGUID guidPropSet, DWORD dwPropID, DWORD *pTypeSupport)
{
	if (guidPropSet != AMPROPSETID_Pin)
		return E_PROP_SET_UNSUPPORTED;
	if (dwPropID != AMPROPERTY_PIN_CATEGORY)
		return E_PROP_ID_UNSUPPORTED;
	if (pTypeSupport)
		*pTypeSupport = KSPROPERTY_SUPPORT_GET;
	return S_OK;
}

// The list takes over the format block of mt until the destructor. A type that cannot be built is
// left out, and the order of calls sets the indexes of GetStreamCaps.
void OutputPin::OfferFormat(VideoFormat format_, int width_, int height_, long long interval_)
{
	AM_MEDIA_TYPE mt;
	if (SUCCEEDED(BuildVideoMediaType(mt, format_, width_, height_, interval_)))
		offered.push_back(mt);
}

// Unlike SetFormat, this can change the type while connected. It then replaces the allocator, and
// the next frame announces the new type to the receiver. Choosing the values already in force
// keeps the existing buffers.
bool OutputPin::SelectFormat(VideoFormat format_, int width_, int height_, long long interval_)
{
	AM_MEDIA_TYPE mt;
	if (FAILED(BuildVideoMediaType(mt, format_, width_, height_, interval_)))
		return false;
	FreeMediaType(mediaType);
	mediaType = mt;
	if (format_ == format && width_ == width && height_ == height && interval_ == interval)
		return true;
	format = format_;
	width = width_;
	height = height_;
	interval = interval_;
	if (!connected)
		return true;
	typeChanged = true;
	return SetupAllocator(connected, false);
}

// On true, ptr stays valid until SendFrame and has room for bufSize bytes. GetBuffer can block
// while all buffers are in use downstream, and fails once the allocator is decommitted.
bool OutputPin::BeginFrame(unsigned char **ptr)
{
	if (!connected || !allocator)
		return false;
	com_ptr<IMemInputPin> input;
	if (FAILED(connected->QueryInterface(IID_IMemInputPin, (void **)input.put())))
		return false;
	// Left from a frame that was begun but never sent; its buffer goes back to the pool.
	if (sample) {
		sample->Release();
		sample = nullptr;
	}
	if (FAILED(allocator->GetBuffer(&sample, nullptr, nullptr, 0)) || !sample) {
		sample = nullptr;
		return false;
	}
	// A buffer smaller than one frame of the current type is never written.
	if ((size_t)sample->GetSize() < bufSize || FAILED(sample->SetActualDataLength((long)bufSize)) ||
	    FAILED(sample->SetDiscontinuity(FALSE)) || FAILED(sample->SetPreroll(FALSE)) ||
	    FAILED(sample->SetSyncPoint(TRUE)) || FAILED(sample->GetPointer(ptr))) {
		sample->Release();
		sample = nullptr;
		return false;
	}
	// The flag is cleared only on a sample that is ready to fill, so a failed attempt leaves the
	// announcement to the next frame.
	if (typeChanged) {
		sample->SetMediaType(&mediaType);
		typeChanged = false;
	}
	if (receiver)
		receiver->Release();
	receiver = input.get();
	receiver->AddRef();
	return true;
}

void OutputPin::SendFrame(REFERENCE_TIME start, REFERENCE_TIME stop)
{
	if (!sample)
		return;
	if (receiver) {
		sample->SetMediaTime(&start, &stop);
		sample->SetTime(&start, &stop);
		// Receive may block while the graph is paused; the flush in Stop is what ends such a wait.
		receiver->Receive(sample);
		receiver->Release();
		receiver = nullptr;
	}
	sample->Release();
	sample = nullptr;
}

// Packs the planes without gaps; the first size of zero ends the list. For I420 at 640x480, 307200
// + 76800 + 76800 fills the 460800 bytes exactly. A plane that would run past bufSize ends the
// copying.
bool OutputPin::Send(unsigned char *data[8], size_t size[8], REFERENCE_TIME start, REFERENCE_TIME stop)
{
	unsigned char *ptr = nullptr;
	if (!BeginFrame(&ptr))
		return false;
	size_t pos = 0;
	for (int i = 0; i < 8 && size[i]; i++) {
		if (pos + size[i] > bufSize)
			break;
		memcpy(ptr + pos, data[i], size[i]);
		pos += size[i];
	}
	SendFrame(start, stop);
	return true;
}

/* ------------------------------------------------------------------------- */
/* OutputFilter                                                              */

OutputFilter::OutputFilter()
	: SinglePinFilter(pin_id), pin(new OutputPin(this)), flags(new FilterMiscFlags(AM_FILTER_MISC_FLAGS_IS_SOURCE))
{
	// These references keep both objects alive until the destructor gives them back.
	pin->AddRef();
	flags->AddRef();
}

OutputFilter::OutputFilter(VideoFormat format, int width, int height, long long interval) : OutputFilter()
{
	pin->OfferFormat(format, width, height, interval);
	pin->SelectFormat(format, width, height, interval);
}

OutputFilter::~OutputFilter()
{
	if (clock)
		clock->Release();
	flags->Release();
	pin->Release();
}

const wchar_t *OutputFilter::FilterName() const { return L"Output Filter"; }

IReferenceClock *OutputFilter::GetClock()
{
	IReferenceClock *c = nullptr;
	GetSyncSource(&c);
	return c;
}

STDMETHODIMP OutputFilter::QueryInterface(REFIID riid, void **ppv)
{
	if (!ppv)
		return E_POINTER;
	if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter)
		return HandOut(static_cast<IBaseFilter *>(this), ppv);
	if (riid == IID_IAMFilterMiscFlags)
		return HandOut(flags, ppv);
	*ppv = nullptr;
	return E_NOINTERFACE;
}

// The order matters. Waiting before BeginFlush could hang on a delivery blocked downstream, and
// ending the flush before the wait could let a late frame in. A filter that is already stopped has
// nothing to flush.
STDMETHODIMP OutputFilter::Stop()
{
	IPin *peer = state != State_Stopped ? pin->connected : nullptr;
	if (peer)
		peer->BeginFlush();
	WaitForDelivery();
	state = State_Stopped;
	if (peer)
		peer->EndFlush();
	return S_OK;
}

STDMETHODIMP OutputFilter::Pause()
{
	// GetBuffer fails on an uncommitted pool, so the commit comes before the change of state.
	// Coming from Running, the pool is committed already.
	if (state == State_Stopped && pin->allocator)
		pin->allocator->Commit();
	return SinglePinFilter::Pause();
}

STDMETHODIMP OutputFilter::SetSyncSource(IReferenceClock *pClock)
{
	// Taking the new reference before dropping the old one keeps the clock alive when the same one
	// is set again.
	if (pClock)
		pClock->AddRef();
	IReferenceClock *old = clock;
	clock = pClock;
	if (old)
		old->Release();
	return S_OK;
}

STDMETHODIMP OutputFilter::GetSyncSource(IReferenceClock **pClock)
{
	if (!pClock)
		return E_POINTER;
	*pClock = clock;
	if (clock)
		clock->AddRef();
	return S_OK;
}

STDMETHODIMP OutputFilter::JoinFilterGraph(IFilterGraph *pGraph, LPCWSTR)
{
	// No reference is taken: the graph holds its filters, so a counted pointer back would keep
	// both alive for good. The graph passes null when the filter leaves.
	graph = pGraph;
	return S_OK;
}

} // namespace DShow
