// The tests' camera: a capture filter with a video pin (and, when switched on, an audio
// pin), each with its own allocator and streaming thread, registered in the video input
// category so that the library finds it as it would find a real device.

#include "test-camera.h"
#include "dshow-types.h"
#include "foundation/com-ptr.h"

#include <dshow.h>
#include <dvdmedia.h>
#include <ks.h>
#include <ksmedia.h>
#include <mmreg.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <atomic>
#include <math.h>
#include <mutex>
#include <new>
#include <stdio.h>
#include <thread>
#include <vector>

namespace {

// Implements an in-process COM server whose one class is a DirectShow capture filter that
// generates its own pictures and sound. The class factory builds a filter, which reads its
// switches from the environment and creates its pins. A graph then connects a pin, which settles a
// media type and an allocator, and Run starts one streaming thread for each connected pin. That
// thread takes a buffer, fills it with a numbered picture or a tone, and pushes it downstream
// until Stop or Pause joins it. Connections and formats may change only while the filter is
// stopped. The registration entry points at the end write the class keys and the device category
// entry.
HMODULE module_handle = nullptr;
// Counts live filters and LockServer locks; DllCanUnloadNow allows unloading only at zero.
std::atomic<long> server_refs{0};

// Only the first character is looked at, so "1" and "10" both switch the flag on, while "0", an
// empty value and an unset variable leave it off.
bool env_flag(const wchar_t *name)
{
	wchar_t value[16];
	return GetEnvironmentVariableW(name, value, 16) > 0 && value[0] == L'1';
}

// Gives -1 for an unset or empty variable, so that 0 remains a usable setting: a size change at 0
// hits the very first frame. Text that does not start with a number reads as 0.
long env_number(const wchar_t *name)
{
	wchar_t value[32];
	if (GetEnvironmentVariableW(name, value, 32) == 0)
		return -1;
	return wcstol(value, nullptr, 10);
}

// Read once, as the filter is constructed. Changing the environment later affects only filters
// made afterwards, not one that already exists.
struct Switches {
	bool audio = env_flag(L"TESTCAM_AUDIO");
	bool no_caps = env_flag(L"TESTCAM_NO_CAPS");
	bool refuse_run = env_flag(L"TESTCAM_REFUSE_RUN");
	long size_change_at = env_number(L"TESTCAM_SIZE_CHANGE_AT");
	long hdr_at = env_number(L"TESTCAM_HDR_AT");
	bool clock = env_flag(L"TESTCAM_CLOCK");
	long flash_every_ms = env_number(L"TESTCAM_FLASH_EVERY_MS");
};


// The order matters: the pin builds its type list from it, each format with the three sizes in
// turn. Index 0 is YUY2 at 640x480, the default format, and index 4 is NV12 at 1280x720.
const VideoFormat video_formats[] = {VideoFormat::YUY2, VideoFormat::NV12, VideoFormat::I420, VideoFormat::XRGB,
				     VideoFormat::MJPEG};
const SIZE video_sizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
// Frame durations in units of 100 ns: 333333 is about 33.3 ms, or 30 frames a second, and 166666
// is 60 a second.
constexpr long long interval_30 = 333333, interval_60 = 166666;
// Every buffer holds the largest frame, so that a size change fits the allocator.
constexpr long max_frame_bytes = 1920 * 1080 * 4;

// {D1E5209F-68FD-4529-BEE0-5E7A1F479224}: the vendor status and encoder properties.
const GUID vendor_status_set = {0xD1E5209F, 0x68FD, 0x4529, {0xBE, 0xE0, 0x5E, 0x7A, 0x1F, 0x47, 0x92, 0x24}};

// The format code that testcam::fill_frame takes. MJPEG falls to the default, but FillVideo
// encodes those frames itself and does not ask for a letter.
char format_letter(VideoFormat f)
{
	switch (f) {
	case VideoFormat::YUY2: return 'Y';
	case VideoFormat::NV12: return 'N';
	case VideoFormat::I420: return 'I';
	case VideoFormat::XRGB: return 'R';
	default: return 'M';
	}
}

// On success the caller owns the format block and must free it with FreeMediaType, which is why it
// comes from CoTaskMemAlloc. On failure mt is left zeroed, with nothing to free.
HRESULT make_video_type(AM_MEDIA_TYPE &mt, VideoFormat format, int width, int height, long long interval)
{
	memset(&mt, 0, sizeof(mt));
	VIDEOINFOHEADER *vih = (VIDEOINFOHEADER *)CoTaskMemAlloc(sizeof(VIDEOINFOHEADER));
	if (!vih)
		return E_OUTOFMEMORY;
	memset(vih, 0, sizeof(*vih));
	const bool mjpeg = format == VideoFormat::MJPEG;
	const int bits = mjpeg ? 24 : VideoFormatBits(format);
	vih->rcSource = RECT{0, 0, width, height};
	vih->rcTarget = vih->rcSource;
	vih->AvgTimePerFrame = interval;
	vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
	vih->bmiHeader.biWidth = width;
	// XRGB comes bottom-up, as RGB bitmaps do: a positive height.
	vih->bmiHeader.biHeight = height;
	vih->bmiHeader.biPlanes = 1;
	vih->bmiHeader.biBitCount = (WORD)bits;
	vih->bmiHeader.biCompression = format == VideoFormat::XRGB ? BI_RGB : VideoFormatToFourcc(format);
	// For MJPEG this is only a nominal size, counted at 24 bits: 640 * 480 * 24 / 8 = 921600. For
	// raw formats it is the exact frame size, which FillVideo later reports as the sample's data
	// length.
	vih->bmiHeader.biSizeImage = (DWORD)width * height * bits / 8;
	mt.majortype = MEDIATYPE_Video;
	mt.subtype = VideoFormatToSubtype(format);
	mt.bFixedSizeSamples = !mjpeg;
	mt.bTemporalCompression = FALSE;
	// Compressed frames differ in length, so MJPEG declares no fixed sample size.
	mt.lSampleSize = mjpeg ? 0 : vih->bmiHeader.biSizeImage;
	mt.formattype = FORMAT_VideoInfo;
	mt.cbFormat = sizeof(VIDEOINFOHEADER);
	mt.pbFormat = (BYTE *)vih;
	return S_OK;
}

// The same ownership as make_video_type: the caller frees the format block. WAVEFORMATEX is not
// zeroed first, so every field has to be set here.
HRESULT make_audio_type(AM_MEDIA_TYPE &mt)
{
	memset(&mt, 0, sizeof(mt));
	WAVEFORMATEX *wf = (WAVEFORMATEX *)CoTaskMemAlloc(sizeof(WAVEFORMATEX));
	if (!wf)
		return E_OUTOFMEMORY;
	wf->wFormatTag = WAVE_FORMAT_PCM;
	wf->nChannels = testcam::audio_channels;
	wf->nSamplesPerSec = testcam::audio_rate;
	wf->wBitsPerSample = 16;
	// Two channels of 16 bits make 4 bytes for each audio frame. The buffer size in SetupAllocator
	// and the sample writes in FillAudio rely on the same 4.
	wf->nBlockAlign = 4;
	wf->nAvgBytesPerSec = testcam::audio_rate * 4;
	wf->cbSize = 0;
	mt.majortype = MEDIATYPE_Audio;
	mt.subtype = MEDIASUBTYPE_PCM;
	mt.bFixedSizeSamples = TRUE;
	mt.lSampleSize = 4;
	mt.formattype = FORMAT_WaveFormatEx;
	mt.cbFormat = sizeof(WAVEFORMATEX);
	mt.pbFormat = (BYTE *)wf;
	return S_OK;
}

class TestFilter;

// One video or audio output pin: offers its types, makes its own allocator and pushes
// samples from its own thread while the filter runs.
class TestPin : public IPin, public IAMStreamConfig, public IKsPropertySet {
public:
	TestPin(TestFilter *filter, bool audio);
	virtual ~TestPin();

	// IUnknown: the pin lives as long as its filter.
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	STDMETHODIMP_(ULONG) AddRef() override;
	STDMETHODIMP_(ULONG) Release() override;

	// IPin
	STDMETHODIMP Connect(IPin *receive, const AM_MEDIA_TYPE *pmt) override;
	STDMETHODIMP ReceiveConnection(IPin *, const AM_MEDIA_TYPE *) override { return E_UNEXPECTED; }
	STDMETHODIMP Disconnect() override;
	STDMETHODIMP ConnectedTo(IPin **pin) override;
	STDMETHODIMP ConnectionMediaType(AM_MEDIA_TYPE *pmt) override;
	STDMETHODIMP QueryPinInfo(PIN_INFO *info) override;
	STDMETHODIMP QueryDirection(PIN_DIRECTION *dir) override
	{
		if (!dir)
			return E_POINTER;
		*dir = PINDIR_OUTPUT;
		return S_OK;
	}
	STDMETHODIMP QueryId(LPWSTR *id) override;
	// A type we do not offer is answered with S_FALSE, which is not a failure code; callers have
	// to compare with S_OK.
	STDMETHODIMP QueryAccept(const AM_MEDIA_TYPE *pmt) override { return Offers(pmt) ? S_OK : S_FALSE; }
	STDMETHODIMP EnumMediaTypes(IEnumMediaTypes **out) override;
	STDMETHODIMP QueryInternalConnections(IPin **, ULONG *) override { return E_NOTIMPL; }
	STDMETHODIMP EndOfStream() override { return E_UNEXPECTED; }
	STDMETHODIMP BeginFlush() override { return E_UNEXPECTED; }
	STDMETHODIMP EndFlush() override { return E_UNEXPECTED; }
	STDMETHODIMP NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

	// IAMStreamConfig
	STDMETHODIMP SetFormat(AM_MEDIA_TYPE *pmt) override;
	STDMETHODIMP GetFormat(AM_MEDIA_TYPE **pmt) override;
	STDMETHODIMP GetNumberOfCapabilities(int *count, int *size) override;
	STDMETHODIMP GetStreamCaps(int index, AM_MEDIA_TYPE **pmt, BYTE *caps) override;

	// IKsPropertySet: the pin category.
	STDMETHODIMP Set(REFGUID, DWORD, void *, DWORD, void *, DWORD) override { return E_PROP_SET_UNSUPPORTED; }
	STDMETHODIMP Get(REFGUID set, DWORD id, void *, DWORD, void *data, DWORD size, DWORD *returned) override;
	STDMETHODIMP QuerySupported(REFGUID set, DWORD id, DWORD *support) override;

	void StartStreaming();
	void StopStreaming();

private:
	bool Offers(const AM_MEDIA_TYPE *pmt) const;
	bool TryConnect(IPin *receive, const AM_MEDIA_TYPE &mt);
	bool SetupAllocator(IPin *receive);
	void Stream();
	bool FillVideo(IMediaSample *sample, uint32_t number);
	// The number frame n carries and whether it is flashed, by the filter's switches.
	uint32_t ShownNumber(uint32_t n) const;
	bool Flashing();
	void FillAudio(IMediaSample *sample, uint64_t block);
	bool EncodeMjpeg(uint8_t *out, long capacity, long &size, int width, int height, uint32_t number, bool flash);

	TestFilter *filter_;
	// Fixed at construction; it decides which types exist, how large the buffers are and which
	// fill method the thread uses.
	const bool audio_;
	// Owned copies, filled in the constructor and unchanged until the destructor, so they can be
	// read without the lock.
	std::vector<AM_MEDIA_TYPE> types_;
	// The type of the connection, or the one to try first when there is none. It owns its format
	// block, so each replacement frees the old one first. FillVideo also replaces it when the size
	// changes mid-stream.
	AM_MEDIA_TYPE current_ = {};
	// Set by the first successful SetFormat and not cleared again, so it limits every later
	// Connect on this pin to the current type.
	bool format_set_ = false;
	std::mutex lock_;
	// Set last in TryConnect. When it is non-null, input_ and allocator_ are set too, and
	// StartStreaming depends on that.
	IPin *connected_ = nullptr;
	IMemInputPin *input_ = nullptr;
	IMemAllocator *allocator_ = nullptr;
	std::thread thread_;
	// A manual-reset event: it stays signalled after a stop until StartStreaming resets it.
	HANDLE stop_event_;
	// The encoder and its picture are made on the first MJPEG frame and remade when the frame size
	// changes. The streaming thread uses them, so they may be freed only after it has been joined.
	AVCodecContext *encoder_ = nullptr;
	AVFrame *picture_ = nullptr;
	AVPacket *packet_ = nullptr;
	// The tone's angle in radians, carried from one audio block to the next so that the wave has
	// no jump at block borders.
	double phase_ = 0.0;
};

// The filter owns its pins and holds the reference count for all of them, so a client that keeps
// only a pin still keeps the filter alive. Its state and its frame count are atomics because the
// streaming threads use them without the filter's lock.
class TestFilter : public IBaseFilter, public IKsPropertySet {
public:
	TestFilter();
	virtual ~TestFilter();

	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
	STDMETHODIMP_(ULONG) Release() override
	{
		const ULONG n = --refs_;
		if (n == 0)
			delete this;
		return n;
	}

	STDMETHODIMP GetClassID(CLSID *clsid) override
	{
		if (!clsid)
			return E_POINTER;
		*clsid = CLSID_SorvelTestCamera;
		return S_OK;
	}
	STDMETHODIMP Stop() override;
	STDMETHODIMP Pause() override;
	STDMETHODIMP Run(REFERENCE_TIME start) override;
	// The timeout is ignored because Stop, Pause and Run finish their state change before they
	// return, so there is no intermediate state to wait for.
	STDMETHODIMP GetState(DWORD, FILTER_STATE *state) override
	{
		if (!state)
			return E_POINTER;
		*state = state_;
		return S_OK;
	}
	// The graph's clock is accepted but not kept, and GetSyncSource reports none.
	STDMETHODIMP SetSyncSource(IReferenceClock *) override { return S_OK; }
	STDMETHODIMP GetSyncSource(IReferenceClock **clock) override
	{
		if (!clock)
			return E_POINTER;
		*clock = nullptr;
		return S_OK;
	}
	STDMETHODIMP EnumPins(IEnumPins **out) override;
	STDMETHODIMP FindPin(LPCWSTR id, IPin **pin) override;
	STDMETHODIMP QueryFilterInfo(FILTER_INFO *info) override;
	STDMETHODIMP JoinFilterGraph(IFilterGraph *graph, LPCWSTR) override
	{
		graph_ = graph; // not counted: the graph owns the filter
		return S_OK;
	}
	STDMETHODIMP QueryVendorInfo(LPWSTR *) override { return E_NOTIMPL; }

	// IKsPropertySet: the vendor status block (HDR flag) and the encoder type.
	STDMETHODIMP Set(REFGUID set, DWORD id, void *, DWORD, void *data, DWORD size) override;
	STDMETHODIMP Get(REFGUID set, DWORD id, void *, DWORD, void *data, DWORD size, DWORD *returned) override;
	STDMETHODIMP QuerySupported(REFGUID, DWORD, DWORD *) override { return E_NOTIMPL; }

	// Initialized before the constructor body runs, which needs switches.audio to decide whether
	// to make a second pin.
	const Switches switches;
	std::atomic<FILTER_STATE> state_{State_Stopped};
	// The number of the last video frame whose Receive has returned, plus one. Get compares it
	// with hdr_at. Numbering restarts with each streaming thread, so this drops back to 1 after
	// the first frame of a new run.
	std::atomic<uint32_t> frames_sent{0};
	// The last value written through Set; -1 means none has been written yet.
	std::atomic<int> encoder_type{-1};
	std::vector<TestPin *> pins;

private:
	// Starts at zero, unlike the enumerators and the factory: CreateInstance takes the first
	// reference itself.
	std::atomic<ULONG> refs_{0};
	IFilterGraph *graph_ = nullptr;
	std::mutex lock_;
};

// One enumerator for both pins and media types; the overloads of hand_out and release supply the
// difference. It takes over the items passed in, meaning one counted reference for each pin or one
// allocated copy of each type, and releases them when it is destroyed.
template <typename Item, typename Interface>
class VectorEnum : public Interface {
public:
	VectorEnum(std::vector<Item> items, size_t pos = 0) : items_(std::move(items)), pos_(pos) {}
	virtual ~VectorEnum() { clear(); }

	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
	{
		if (!ppv)
			return E_POINTER;
		if (riid == IID_IUnknown || riid == __uuidof(Interface)) {
			AddRef();
			*ppv = static_cast<Interface *>(this);
			return S_OK;
		}
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
	STDMETHODIMP_(ULONG) Release() override
	{
		const ULONG n = --refs_;
		if (n == 0)
			delete this;
		return n;
	}
	STDMETHODIMP Next(ULONG count, Item *out, ULONG *fetched) override
	{
		if (!out)
			return E_POINTER;
		ULONG n = 0;
		while (n < count && pos_ < items_.size()) {
			// The position advances only after an item has been handed out. If copying a media
			// type fails, the call returns what it has so far with S_FALSE, and the next call
			// tries the same item again.
			if (!hand_out(items_[pos_], out[n]))
				break;
			n++;
			pos_++;
		}
		if (fetched)
			*fetched = n;
		return n == count ? S_OK : S_FALSE;
	}
	STDMETHODIMP Skip(ULONG count) override
	{
		// The position may run past the end. Next then hands out nothing until Reset.
		pos_ += count;
		return pos_ <= items_.size() ? S_OK : S_FALSE;
	}
	STDMETHODIMP Reset() override
	{
		pos_ = 0;
		return S_OK;
	}
	// The clone gets its own pin references or type copies, so either enumerator can be destroyed
	// first. It continues from the same position.
	STDMETHODIMP Clone(Interface **out) override
	{
		if (!out)
			return E_POINTER;
		std::vector<Item> copy;
		for (Item &item : items_) {
			Item c;
			if (!hand_out(item, c))
				return E_OUTOFMEMORY;
			copy.push_back(c);
		}
		auto *e = new (std::nothrow) VectorEnum(std::move(copy), pos_);
		if (!e)
			return E_OUTOFMEMORY;
		*out = e;
		return S_OK;
	}

private:
	// A pin is shared by adding a reference, which the caller must release.
	static bool hand_out(IPin *pin, IPin *&out)
	{
		pin->AddRef();
		out = pin;
		return true;
	}
	// A media type is copied for each caller, who frees it with DeleteMediaType. This is the
	// variant that can fail, when memory runs out.
	static bool hand_out(AM_MEDIA_TYPE *mt, AM_MEDIA_TYPE *&out)
	{
		out = CreateMediaTypeCopy(*mt);
		return out != nullptr;
	}
	void clear()
	{
		for (Item &item : items_)
			release(item);
	}
	static void release(IPin *pin) { pin->Release(); }
	static void release(AM_MEDIA_TYPE *mt) { DeleteMediaType(mt); }

	// Born with one reference, which belongs to whoever asked for the enumerator.
	std::atomic<ULONG> refs_{1};
	std::vector<Item> items_;
	size_t pos_;
};

/* ------------------------------------------------------------------------- */

TestPin::TestPin(TestFilter *filter, bool audio)
    : filter_(filter), audio_(audio)
{
	stop_event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	if (audio_) {
		AM_MEDIA_TYPE mt;
		if (SUCCEEDED(make_audio_type(mt)))
			types_.push_back(mt);
	} else {
		for (VideoFormat f : video_formats)
			for (const SIZE &s : video_sizes) {
				AM_MEDIA_TYPE mt;
				if (SUCCEEDED(make_video_type(mt, f, s.cx, s.cy, interval_30)))
					types_.push_back(mt);
			}
	}
	// A deep copy, because current_ and types_ free their format blocks separately.
	if (!types_.empty())
		CopyMediaType(current_, types_[0]);
}

TestPin::~TestPin()
{
	// The thread must be gone first: it uses the allocator, the input pin, the current type and
	// the encoder, all of which are released below.
	StopStreaming();
	Disconnect();
	FreeMediaType(current_);
	for (AM_MEDIA_TYPE &mt : types_)
		FreeMediaType(mt);
	CloseHandle(stop_event_);
	avcodec_free_context(&encoder_);
	av_frame_free(&picture_);
	av_packet_free(&packet_);
}

STDMETHODIMP TestPin::QueryInterface(REFIID riid, void **ppv)
{
	if (!ppv)
		return E_POINTER;
	// Each interface is a different base with its own address, so the cast matters. IUnknown is
	// answered with the IPin base every time, as COM identity requires.
	if (riid == IID_IUnknown || riid == IID_IPin)
		*ppv = static_cast<IPin *>(this);
	else if (riid == IID_IAMStreamConfig)
		*ppv = static_cast<IAMStreamConfig *>(this);
	else if (riid == IID_IKsPropertySet)
		*ppv = static_cast<IKsPropertySet *>(this);
	else {
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	AddRef();
	return S_OK;
}

// Forwarded to the filter: a pin has no count of its own and is deleted only by the filter's
// destructor.
STDMETHODIMP_(ULONG) TestPin::AddRef() { return filter_->AddRef(); }
STDMETHODIMP_(ULONG) TestPin::Release() { return filter_->Release(); }

// Checks a caller's type against the list. For video the major type, subtype, format type, width
// and absolute height must match, but the frame duration is not compared. A client can therefore
// take a listed type, set 166666 as its duration and get 60 frames a second.
bool TestPin::Offers(const AM_MEDIA_TYPE *pmt) const
{
	if (!pmt)
		return false;
	for (const AM_MEDIA_TYPE &mt : types_) {
		if (mt.majortype != pmt->majortype || mt.subtype != pmt->subtype || mt.formattype != pmt->formattype)
			continue;
		if (audio_)
			return pmt->cbFormat >= sizeof(WAVEFORMATEX) &&
			       memcmp(pmt->pbFormat, mt.pbFormat, sizeof(WAVEFORMATEX)) == 0;
		const BITMAPINFOHEADER *a = GetBitmapInfoHeader(mt), *b = GetBitmapInfoHeader(*pmt);
		if (a && b && a->biWidth == b->biWidth && labs(a->biHeight) == labs(b->biHeight))
			return true;
	}
	return false;
}

bool TestPin::SetupAllocator(IPin *receive)
{
	com_ptr<IMemInputPin> input;
	if (FAILED(receive->QueryInterface(IID_IMemInputPin, (void **)input.put())))
		return false;
	com_ptr<IMemAllocator> alloc;
	// The library's sink has no allocator of its own: make one.
	if (FAILED(input->GetAllocator(alloc.put())) &&
	    FAILED(CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
				    (void **)alloc.put())))
		return false;
	ALLOCATOR_PROPERTIES props = {}, actual = {};
	// Up to three samples can be held downstream before GetBuffer makes the streaming thread wait.
	props.cBuffers = 3;
	props.cbBuffer = audio_ ? testcam::audio_frames * 4 : max_frame_bytes;
	props.cbAlign = 1;
	// The properties have to be settled before the receiver is told about the allocator. FALSE
	// means the samples are not read-only.
	if (FAILED(alloc->SetProperties(&props, &actual)) || FAILED(input->NotifyAllocator(alloc.get(), FALSE)))
		return false;
	// The members hold references of their own, which Disconnect drops.
	allocator_ = alloc.get();
	allocator_->AddRef();
	input_ = input.get();
	input_->AddRef();
	return true;
}

// The receiver must accept the type before the allocator is negotiated, and connected_ is set only
// when both have worked. mt must not be current_ itself, since current_ is freed before mt is
// copied.
bool TestPin::TryConnect(IPin *receive, const AM_MEDIA_TYPE &mt)
{
	if (receive->ReceiveConnection(this, &mt) != S_OK)
		return false;
	FreeMediaType(current_);
	CopyMediaType(current_, mt);
	if (!SetupAllocator(receive)) {
		// The receiver already regards itself as connected, so it has to be told that the attempt
		// is over.
		receive->Disconnect();
		return false;
	}
	connected_ = receive;
	connected_->AddRef();
	return true;
}

STDMETHODIMP TestPin::Connect(IPin *receive, const AM_MEDIA_TYPE *pmt)
{
	if (!receive)
		return E_POINTER;
	std::lock_guard<std::mutex> guard(lock_);
	if (connected_)
		return VFW_E_ALREADY_CONNECTED;
	if (filter_->state_ != State_Stopped)
		return VFW_E_NOT_STOPPED;
	// A complete type of ours is taken as asked; otherwise the current one, then the rest.
	if (pmt && pmt->formattype != GUID_NULL)
		return Offers(pmt) && TryConnect(receive, *pmt) ? S_OK : VFW_E_NO_ACCEPTABLE_TYPES;
	// A separate copy, because TryConnect frees current_ before it copies its argument.
	AM_MEDIA_TYPE first = {};
	CopyMediaType(first, current_);
	const bool ok = TryConnect(receive, first);
	FreeMediaType(first);
	// A format chosen with SetFormat is the only one offered, as capture devices do.
	if (ok || format_set_)
		return ok ? S_OK : VFW_E_NO_ACCEPTABLE_TYPES;
	// A null GUID in a partial type is a wildcard. A request that names only MJPEG as its subtype
	// skips the raw types and tries the three MJPEG sizes in order.
	for (const AM_MEDIA_TYPE &mt : types_) {
		if (pmt && pmt->majortype != GUID_NULL && pmt->majortype != mt.majortype)
			continue;
		if (pmt && pmt->subtype != GUID_NULL && pmt->subtype != mt.subtype)
			continue;
		if (TryConnect(receive, mt))
			return S_OK;
	}
	return VFW_E_NO_ACCEPTABLE_TYPES;
}

STDMETHODIMP TestPin::Disconnect()
{
	std::lock_guard<std::mutex> guard(lock_);
	if (!connected_)
		return S_FALSE;
	if (allocator_) {
		// Decommitting comes before the release, so that buffers are freed and nothing can wait in
		// GetBuffer any longer.
		allocator_->Decommit();
		allocator_->Release();
		allocator_ = nullptr;
	}
	if (input_) {
		input_->Release();
		input_ = nullptr;
	}
	connected_->Release();
	connected_ = nullptr;
	return S_OK;
}

STDMETHODIMP TestPin::ConnectedTo(IPin **pin)
{
	if (!pin)
		return E_POINTER;
	std::lock_guard<std::mutex> guard(lock_);
	*pin = connected_;
	if (!connected_)
		return VFW_E_NOT_CONNECTED;
	connected_->AddRef();
	return S_OK;
}

STDMETHODIMP TestPin::ConnectionMediaType(AM_MEDIA_TYPE *pmt)
{
	if (!pmt)
		return E_POINTER;
	std::lock_guard<std::mutex> guard(lock_);
	if (!connected_)
		return VFW_E_NOT_CONNECTED;
	// The caller gets its own format block and must free it. After a size change in mid-stream
	// this reports the new size.
	return CopyMediaType(*pmt, current_);
}

STDMETHODIMP TestPin::QueryPinInfo(PIN_INFO *info)
{
	if (!info)
		return E_POINTER;
	info->pFilter = filter_;
	// The reference goes to the caller, who must release pFilter.
	filter_->AddRef();
	info->dir = PINDIR_OUTPUT;
	wcscpy(info->achName, audio_ ? L"Audio" : L"Capture");
	return S_OK;
}

STDMETHODIMP TestPin::QueryId(LPWSTR *id)
{
	if (!id)
		return E_POINTER;
	// These ids are what TestFilter::FindPin compares against; the caller frees the string with
	// CoTaskMemFree.
	const wchar_t *name = audio_ ? L"Audio" : L"Capture";
	*id = (LPWSTR)CoTaskMemAlloc((wcslen(name) + 1) * sizeof(wchar_t));
	if (!*id)
		return E_OUTOFMEMORY;
	wcscpy(*id, name);
	return S_OK;
}

STDMETHODIMP TestPin::EnumMediaTypes(IEnumMediaTypes **out)
{
	if (!out)
		return E_POINTER;
	std::vector<AM_MEDIA_TYPE *> copies;
	for (const AM_MEDIA_TYPE &mt : types_)
		if (AM_MEDIA_TYPE *c = CreateMediaTypeCopy(mt))
			copies.push_back(c);
	*out = new (std::nothrow) VectorEnum<AM_MEDIA_TYPE *, IEnumMediaTypes>(std::move(copies));
	return *out ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP TestPin::SetFormat(AM_MEDIA_TYPE *pmt)
{
	if (!pmt)
		return E_POINTER;
	std::lock_guard<std::mutex> guard(lock_);
	// The streaming thread reads current_ without the lock, so the format may change only while
	// the filter is stopped.
	if (filter_->state_ != State_Stopped)
		return VFW_E_NOT_STOPPED;
	if (!Offers(pmt))
		return VFW_E_INVALIDMEDIATYPE;
	FreeMediaType(current_);
	format_set_ = true;
	return CopyMediaType(current_, *pmt);
}

STDMETHODIMP TestPin::GetFormat(AM_MEDIA_TYPE **pmt)
{
	if (!pmt)
		return E_POINTER;
	std::lock_guard<std::mutex> guard(lock_);
	*pmt = CreateMediaTypeCopy(current_);
	return *pmt ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP TestPin::GetNumberOfCapabilities(int *count, int *size)
{
	if (!count || !size)
		return E_POINTER;
	// Imitates a device that cannot count its capabilities. GetFormat, EnumMediaTypes and
	// GetStreamCaps are not affected by the switch.
	if (filter_->switches.no_caps)
		return E_NOTIMPL;
	*count = (int)types_.size();
	*size = audio_ ? sizeof(AUDIO_STREAM_CONFIG_CAPS) : sizeof(VIDEO_STREAM_CONFIG_CAPS);
	return S_OK;
}

STDMETHODIMP TestPin::GetStreamCaps(int index, AM_MEDIA_TYPE **pmt, BYTE *caps)
{
	if (!pmt || !caps)
		return E_POINTER;
	// S_FALSE marks the end of the list for callers that step through the indexes until they run
	// out.
	if (index < 0 || index >= (int)types_.size())
		return S_FALSE;
	*pmt = CreateMediaTypeCopy(types_[index]);
	if (!*pmt)
		return E_OUTOFMEMORY;
	if (audio_) {
		AUDIO_STREAM_CONFIG_CAPS *a = (AUDIO_STREAM_CONFIG_CAPS *)caps;
		memset(a, 0, sizeof(*a));
		a->guid = MEDIATYPE_Audio;
		a->MinimumChannels = 1;
		a->MaximumChannels = 2;
		a->ChannelsGranularity = 1;
		a->MinimumBitsPerSample = a->MaximumBitsPerSample = 16;
		a->BitsPerSampleGranularity = 16;
		a->MinimumSampleFrequency = a->MaximumSampleFrequency = testcam::audio_rate;
		a->SampleFrequencyGranularity = 1;
		return S_OK;
	}
	const BITMAPINFOHEADER *bmih = GetBitmapInfoHeader(types_[index]);
	VIDEO_STREAM_CONFIG_CAPS *v = (VIDEO_STREAM_CONFIG_CAPS *)caps;
	memset(v, 0, sizeof(*v));
	v->guid = FORMAT_VideoInfo;
	// Each entry describes one fixed size, so minimum, maximum and input size are equal; only the
	// frame duration has a range.
	v->InputSize = v->MinCroppingSize = v->MaxCroppingSize = SIZE{bmih->biWidth, bmih->biHeight};
	v->MinOutputSize = v->MaxOutputSize = v->InputSize;
	v->OutputGranularityX = v->OutputGranularityY = 1;
	// The shortest duration is the highest rate: the range runs from 60 down to 30 frames a
	// second. The types themselves all carry the 30 setting.
	v->MinFrameInterval = interval_60;
	v->MaxFrameInterval = interval_30;
	return S_OK;
}

// Answers the one property that tells a graph builder the pin's category. The audio pin reports
// the capture category too.
STDMETHODIMP TestPin::Get(REFGUID set, DWORD id, void *, DWORD, void *data, DWORD size, DWORD *returned)
{
	if (set != AMPROPSETID_Pin)
		return E_PROP_SET_UNSUPPORTED;
	if (id != AMPROPERTY_PIN_CATEGORY)
		return E_PROP_ID_UNSUPPORTED;
	if (!data)
		return E_POINTER;
	if (size < sizeof(GUID))
		return E_UNEXPECTED;
	*(GUID *)data = PIN_CATEGORY_CAPTURE;
	if (returned)
		*returned = sizeof(GUID);
	return S_OK;
}

STDMETHODIMP TestPin::QuerySupported(REFGUID set, DWORD id, DWORD *support)
{
	if (set != AMPROPSETID_Pin)
		return E_PROP_SET_UNSUPPORTED;
	if (id != AMPROPERTY_PIN_CATEGORY)
		return E_PROP_ID_UNSUPPORTED;
	if (support)
		*support = KSPROPERTY_SUPPORT_GET;
	return S_OK;
}

void TestPin::StartStreaming()
{
	std::lock_guard<std::mutex> guard(lock_);
	// An unconnected pin is skipped without an error, and a second Run leaves a thread that is
	// already streaming alone.
	if (!connected_ || thread_.joinable())
		return;
	// GetBuffer fails on an allocator that is not committed, so this has to precede the thread.
	// StopStreaming decommits again, which makes it necessary on every start.
	if (FAILED(allocator_->Commit()))
		return;
	// Still signalled from the last stop; without the reset the new thread would leave at its
	// first wait.
	ResetEvent(stop_event_);
	thread_ = std::thread([this] { Stream(); });
}

void TestPin::StopStreaming()
{
	// A thread that left its loop by itself is still joinable, so it is collected here as well.
	// With no thread there is nothing to do, which makes repeated calls harmless.
	if (!thread_.joinable())
		return;
	SetEvent(stop_event_);
	// GetBuffer waits for a free buffer: decommitting releases the thread from it.
	if (allocator_)
		allocator_->Decommit();
	thread_.join();
}

// Draws the numbered picture and compresses it into out. It returns false, with size untouched,
// when encoding fails or the result exceeds capacity; FillVideo then reports the frame as not
// filled.
bool TestPin::EncodeMjpeg(uint8_t *out, long capacity, long &size, int width, int height, uint32_t number, bool flash)
{
	// An encoder is bound to its dimensions, so a size change needs a new encoder and a new
	// picture. The packet is kept, as it does not depend on the size.
	if (!encoder_ || encoder_->width != width || encoder_->height != height) {
		avcodec_free_context(&encoder_);
		av_frame_free(&picture_);
		const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
		encoder_ = codec ? avcodec_alloc_context3(codec) : nullptr;
		if (!encoder_)
			return false;
		encoder_->width = width;
		encoder_->height = height;
		encoder_->pix_fmt = AV_PIX_FMT_YUVJ420P;
		encoder_->time_base = AVRational{1, 30};
		// Constant quality instead of a target bit rate; the quantizer, 3 here, has to be given in
		// lambda units.
		encoder_->flags |= AV_CODEC_FLAG_QSCALE;
		encoder_->global_quality = FF_QP2LAMBDA * 3;
		if (avcodec_open2(encoder_, codec, nullptr) < 0) {
			avcodec_free_context(&encoder_);
			return false;
		}
		picture_ = av_frame_alloc();
		picture_->format = AV_PIX_FMT_YUVJ420P;
		picture_->width = width;
		picture_->height = height;
		if (av_frame_get_buffer(picture_, 32) < 0)
			return false;
		if (!packet_)
			packet_ = av_packet_alloc();
	}
	// The encoder may still hold a reference to the last picture's buffer, in which case this
	// gives us a fresh one to draw into.
	if (av_frame_make_writable(picture_) < 0)
		return false;
	// The same picture as I420, in the full range JPEG uses.
	for (int y = 0; y < height; y++) {
		uint8_t *row = picture_->data[0] + (size_t)y * picture_->linesize[0];
		for (int x = 0; x < width; x++)
			row[x] = testcam::is_number_pixel(x, y)
					 ? (testcam::number_luma(number, x) == testcam::luma_one ? 255 : 0)
					 : flash ? testcam::flash_y : testcam::back_y;
	}
	for (int y = 0; y < height / 2; y++) {
		uint8_t *u = picture_->data[1] + (size_t)y * picture_->linesize[1];
		uint8_t *v = picture_->data[2] + (size_t)y * picture_->linesize[2];
		for (int x = 0; x < width / 2; x++) {
			// Each chroma sample covers 2x2 pixels and is decided by the top-left one. Number
			// pixels and flashed frames take 128, the neutral value, so they have no colour.
			const bool num = testcam::is_number_pixel(x * 2, y * 2);
			u[x] = num || flash ? 128 : testcam::back_u;
			v[x] = num || flash ? 128 : testcam::back_v;
		}
	}
	picture_->pts = number;
	if (avcodec_send_frame(encoder_, picture_) < 0 || avcodec_receive_packet(encoder_, packet_) < 0)
		return false;
	// An MJPEG frame has no fixed upper bound, so its length is checked before it is copied into
	// the sample.
	const bool fits = packet_->size <= capacity;
	if (fits) {
		memcpy(out, packet_->data, packet_->size);
		size = packet_->size;
	}
	// Done whether or not the frame fitted, so that the packet can be used again for the next one.
	av_packet_unref(packet_);
	return fits;
}

// Fills one sample in the current format and sets its data length. On false, Stream releases the
// sample without delivering it.
bool TestPin::FillVideo(IMediaSample *sample, uint32_t number)
{
	BYTE *data = nullptr;
	if (FAILED(sample->GetPointer(&data)))
		return false;
	const long long change_at = filter_->switches.size_change_at;
	// Compared with the running frame count, not with the number drawn in the picture, which may
	// be a clock value. -1 leaves the size alone.
	if (change_at >= 0 && number == (uint32_t)change_at) {
		// Another size from here on, announced on this sample.
		const BITMAPINFOHEADER *bmih = GetBitmapInfoHeader(current_);
		VideoFormat format = VideoFormat::Any;
		GetMediaTypeVFormat(current_, format);
		// 640x480 becomes 1280x720; either of the larger sizes becomes 640x480.
		const int w = bmih->biWidth == 640 ? 1280 : 640, h = w == 640 ? 480 : 720;
		AM_MEDIA_TYPE changed;
		if (FAILED(make_video_type(changed, format, w, h, ((VIDEOINFOHEADER *)current_.pbFormat)->AvgTimePerFrame)))
			return false;
		FreeMediaType(current_);
		// current_ takes over the new format block and keeps it, so later frames are drawn at the
		// new size although only this sample carries the type.
		current_ = changed;
		sample->SetMediaType(&current_);
	}
	const BITMAPINFOHEADER *bmih = GetBitmapInfoHeader(current_);
	VideoFormat format = VideoFormat::Any;
	GetMediaTypeVFormat(current_, format);
	const int width = bmih->biWidth, height = labs(bmih->biHeight);
	// Right as it stands for raw formats; EncodeMjpeg replaces it with the compressed length.
	long size = (long)bmih->biSizeImage;
	const uint32_t shown = ShownNumber(number);
	const bool flash = Flashing();
	if (format == VideoFormat::MJPEG) {
		if (!EncodeMjpeg(data, sample->GetSize(), size, width, height, shown, flash))
			return false;
	} else {
		testcam::fill_frame(format_letter(format), data, width, height, shown, flash);
	}
	sample->SetActualDataLength(size);
	return true;
}

uint32_t TestPin::ShownNumber(uint32_t n) const
{
	// With the clock switch on, a frame carries the low 32 bits of the wall clock in milliseconds
	// at the moment it is filled.
	return filter_->switches.clock ? (uint32_t)testcam::wall_clock_ms() : n;
}

bool TestPin::Flashing()
{
	const long every = filter_->switches.flash_every_ms;
	// The flash follows the wall clock rather than the frame count, so it does not depend on when
	// streaming began. With 1000 set, frames filled in the first flash_ms milliseconds of each
	// 1000 are flashed. Unset (-1) or 0 means no flash.
	return every > 0 && testcam::wall_clock_ms() % (uint64_t)every < (uint64_t)testcam::flash_ms;
}

void TestPin::FillAudio(IMediaSample *sample, uint64_t block)
{
	BYTE *data = nullptr;
	if (FAILED(sample->GetPointer(&data)))
		return;
	int16_t *out = (int16_t *)data;
	// The angle between two samples of a 440 Hz tone.
	const double step = 2.0 * M_PI * 440.0 / testcam::audio_rate;
	for (int i = 0; i < testcam::audio_frames; i++) {
		// The amplitude of 8000 is about a quarter of the 16-bit range, well clear of clipping.
		const int16_t v = (int16_t)(sin(phase_) * 8000.0);
		phase_ += step;
		// Interleaved stereo with the same value in both channels.
		out[i * 2] = out[i * 2 + 1] = v;
	}
	sample->SetActualDataLength(testcam::audio_frames * 4);
	(void)block;
}

// The streaming thread's loop. Both numbers and time stamps begin at zero each time it starts. It
// ends on the stop event, on a failed GetBuffer, or when the filter is no longer running.
void TestPin::Stream()
{
	CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	// The time one block of audio lasts, in units of 100 ns; video takes the duration from the
	// agreed format. It is read once, which suffices because a size change keeps the same
	// duration.
	LONGLONG interval = audio_ ? (LONGLONG)testcam::audio_frames * 10000000 / testcam::audio_rate
				   : ((VIDEOINFOHEADER *)current_.pbFormat)->AvgTimePerFrame;
	if (interval <= 0)
		interval = interval_30;
	LARGE_INTEGER freq, begin;
	QueryPerformanceFrequency(&freq);
	QueryPerformanceCounter(&begin);
	for (uint64_t n = 0;; n++) {
		// Paced on our own clock: the graph's clock is not ours to rely on.
		LARGE_INTEGER now;
		QueryPerformanceCounter(&now);
		// Worked out from the start rather than from the last frame, so rounding and delays do not
		// add up. At 333333 a frame, frame 10 is due at 333 ms: with 300 ms elapsed the wait is 33
		// ms, with 400 ms it is 0 and late frames go out at once until the count has caught up.
		const LONGLONG due_ms = (LONGLONG)n * interval / 10000;
		const LONGLONG elapsed_ms = (now.QuadPart - begin.QuadPart) * 1000 / freq.QuadPart;
		const DWORD wait = due_ms > elapsed_ms ? (DWORD)(due_ms - elapsed_ms) : 0;
		// The wait doubles as the stop check, even with a wait of 0.
		if (WaitForSingleObject(stop_event_, wait) == WAIT_OBJECT_0)
			break;
		IMediaSample *sample = nullptr;
		if (FAILED(allocator_->GetBuffer(&sample, nullptr, nullptr, 0)))
			break;
		// The state may have changed while GetBuffer was waiting, so it is checked again before
		// anything is delivered.
		if (filter_->state_ != State_Running) {
			sample->Release();
			break;
		}
		REFERENCE_TIME start = (REFERENCE_TIME)n * interval, stop = start + interval;
		sample->SetTime(&start, &stop);
		sample->SetSyncPoint(TRUE);
		bool filled = true;
		if (audio_)
			FillAudio(sample, n);
		else
			filled = FillVideo(sample, (uint32_t)n);
		// A frame that could not be filled is dropped but still uses up its number, so the
		// receiver sees a gap in numbers and times.
		if (filled) {
			input_->Receive(sample);
			// Counted only once Receive has returned, so frames_sent covers frames that downstream
			// has already been given.
			if (!audio_)
				filter_->frames_sent = (uint32_t)n + 1;
		}
		sample->Release();
	}
	CoUninitialize();
}

/* ------------------------------------------------------------------------- */

TestFilter::TestFilter()
{
	pins.push_back(new TestPin(this, false));
	if (switches.audio)
		pins.push_back(new TestPin(this, true));
	++server_refs;
}

TestFilter::~TestFilter()
{
	// All threads are stopped before any pin is deleted.
	for (TestPin *pin : pins)
		pin->StopStreaming();
	for (TestPin *pin : pins)
		delete pin;
	--server_refs;
}

STDMETHODIMP TestFilter::QueryInterface(REFIID riid, void **ppv)
{
	if (!ppv)
		return E_POINTER;
	if (riid == IID_IUnknown || riid == IID_IPersist || riid == IID_IMediaFilter || riid == IID_IBaseFilter)
		*ppv = static_cast<IBaseFilter *>(this);
	else if (riid == IID_IKsPropertySet)
		*ppv = static_cast<IKsPropertySet *>(this);
	else {
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	AddRef();
	return S_OK;
}

STDMETHODIMP TestFilter::Stop()
{
	std::lock_guard<std::mutex> guard(lock_);
	// Set before the threads are joined, so that one just coming out of GetBuffer sees it and does
	// not deliver.
	state_ = State_Stopped;
	for (TestPin *pin : pins)
		pin->StopStreaming();
	return S_OK;
}

STDMETHODIMP TestFilter::Pause()
{
	std::lock_guard<std::mutex> guard(lock_);
	// Pausing ends the threads as well: no sample is delivered while paused, and the next Run
	// numbers its frames from zero again.
	state_ = State_Paused;
	for (TestPin *pin : pins)
		pin->StopStreaming();
	return S_OK;
}

STDMETHODIMP TestFilter::Run(REFERENCE_TIME)
{
	std::lock_guard<std::mutex> guard(lock_);
	// Fails before the state changes or a thread starts, so a refused filter stays as it was.
	if (switches.refuse_run)
		return HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
	// Has to come before the threads start: Stream leaves its loop if it does not find the filter
	// running.
	state_ = State_Running;
	for (TestPin *pin : pins)
		pin->StartStreaming();
	return S_OK;
}

STDMETHODIMP TestFilter::EnumPins(IEnumPins **out)
{
	if (!out)
		return E_POINTER;
	std::vector<IPin *> list;
	for (TestPin *pin : pins) {
		// One reference for each list entry, which the enumerator releases later. Since it counts
		// on the filter, an enumerator in use keeps the filter alive.
		pin->AddRef();
		list.push_back(pin);
	}
	*out = new (std::nothrow) VectorEnum<IPin *, IEnumPins>(std::move(list));
	return *out ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP TestFilter::FindPin(LPCWSTR id, IPin **pin)
{
	if (!id || !pin)
		return E_POINTER;
	for (TestPin *p : pins) {
		LPWSTR pid = nullptr;
		if (SUCCEEDED(p->QueryId(&pid))) {
			const bool same = wcscmp(pid, id) == 0;
			CoTaskMemFree(pid);
			if (same) {
				p->AddRef();
				*pin = p;
				return S_OK;
			}
		}
	}
	*pin = nullptr;
	return VFW_E_NOT_FOUND;
}

STDMETHODIMP TestFilter::QueryFilterInfo(FILTER_INFO *info)
{
	if (!info)
		return E_POINTER;
	wcscpy(info->achName, TESTCAM_NAME);
	info->pGraph = graph_;
	// The graph pointer stored by JoinFilterGraph is not counted, but the one given to the caller
	// is, and the caller must release it.
	if (graph_)
		graph_->AddRef();
	return S_OK;
}

STDMETHODIMP TestFilter::Set(REFGUID set, DWORD id, void *, DWORD, void *data, DWORD size)
{
	// The vendor property set exists only when the HDR switch is given; otherwise the filter
	// answers like a camera without it.
	if (switches.hdr_at < 0 || set != vendor_status_set)
		return E_PROP_SET_UNSUPPORTED;
	if (id != 400 || !data || size < 4)
		return E_PROP_ID_UNSUPPORTED;
	// At least 4 bytes are required, but only the first is kept.
	encoder_type = *(const uint8_t *)data;
	return S_OK;
}

STDMETHODIMP TestFilter::Get(REFGUID set, DWORD id, void *, DWORD, void *data, DWORD size, DWORD *returned)
{
	if (switches.hdr_at < 0 || set != vendor_status_set)
		return E_PROP_SET_UNSUPPORTED;
	// The 32-byte block is read in two halves of 16 bytes, one for each id.
	if ((id != 720 && id != 721) || !data || size < 16)
		return E_PROP_ID_UNSUPPORTED;
	// A status message of type 7 with two payload bytes; byte 5 makes the sum zero.
	uint8_t block[32] = {};
	block[0] = 7;
	block[2] = 2;
	// With hdr_at at 5 the flag appears once frames 0 to 4 have been delivered; with 0 it is set
	// from the beginning.
	block[4] = frames_sent >= (uint32_t)switches.hdr_at ? 0x02 : 0x00;
	// With the flag set the bytes add up to 7 + 2 + 2 = 11, so this one is 0xF5; without it they
	// add up to 9 and it is 0xF7. Either way the total is 0 modulo 256.
	block[5] = (uint8_t)(0 - (block[0] + block[2] + block[4]));
	memcpy(data, block + (id == 720 ? 0 : 16), 16);
	if (returned)
		*returned = 16;
	return S_OK;
}

class Factory : public IClassFactory {
public:
	virtual ~Factory() = default;
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
	{
		if (!ppv)
			return E_POINTER;
		if (riid == IID_IUnknown || riid == IID_IClassFactory) {
			AddRef();
			*ppv = static_cast<IClassFactory *>(this);
			return S_OK;
		}
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
	STDMETHODIMP_(ULONG) Release() override
	{
		const ULONG n = --refs_;
		if (n == 0)
			delete this;
		return n;
	}
	STDMETHODIMP CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override
	{
		if (!ppv)
			return E_POINTER;
		*ppv = nullptr;
		if (outer)
			return CLASS_E_NOAGGREGATION;
		TestFilter *filter = new (std::nothrow) TestFilter();
		if (!filter)
			return E_OUTOFMEMORY;
		// Holds the new filter through QueryInterface. If the interface is not supported, the
		// Release below brings the count to zero and deletes the filter; otherwise the caller's
		// reference remains.
		filter->AddRef();
		const HRESULT hr = filter->QueryInterface(riid, ppv);
		filter->Release();
		return hr;
	}
	STDMETHODIMP LockServer(BOOL lock) override
	{
		// A lock keeps the DLL loaded even when no filter exists.
		lock ? ++server_refs : --server_refs;
		return S_OK;
	}

private:
	std::atomic<ULONG> refs_{1};
};

std::wstring clsid_key()
{
	// A GUID in braces takes 38 characters and a terminator, 39 in all.
	wchar_t clsid[40] = {};
	StringFromGUID2(CLSID_SorvelTestCamera, clsid, 39);
	return std::wstring(L"CLSID\\") + clsid;
}

// Adds the filter to, or removes it from, the video input category through the filter mapper. COM
// must be initialized on the calling thread.
bool register_filter(bool reg)
{
	com_ptr<IFilterMapper2> mapper;
	if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
				    (void **)mapper.put())))
		return false;
	if (!reg)
		return SUCCEEDED(mapper->UnregisterFilter(&CLSID_VideoInputDeviceCategory, nullptr, CLSID_SorvelTestCamera));
	// Only YUY2 is listed in the registry entry; the pin's full list of types comes from the pin
	// itself once the filter is created.
	REGPINTYPES type = {&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2};
	REGFILTERPINS pin = {};
	pin.bOutput = TRUE;
	pin.clsConnectsToFilter = &CLSID_NULL;
	pin.nMediaTypes = 1;
	pin.lpMediaType = &type;
	REGFILTER2 filter = {};
	filter.dwVersion = 1;
	// Keeps the graph from picking this filter by itself during automatic connection; it is still
	// listed in its category.
	filter.dwMerit = MERIT_DO_NOT_USE;
	filter.cPins = 1;
	filter.rgPins = &pin;
	com_ptr<IMoniker> moniker;
	return SUCCEEDED(mapper->RegisterFilter(CLSID_SorvelTestCamera, TESTCAM_NAME, moniker.put(),
						&CLSID_VideoInputDeviceCategory, nullptr, &filter));
}

bool write_server_keys()
{
	wchar_t path[MAX_PATH];
	// Needs the DLL's own handle: a null handle would give the path of the host program, regsvr32
	// for instance. A path that fills the buffer may have been cut off and counts as failure.
	const DWORD n = GetModuleFileNameW(module_handle, path, MAX_PATH);
	if (n == 0 || n >= MAX_PATH)
		return false;
	HKEY key = nullptr, server = nullptr;
	if (RegCreateKeyW(HKEY_CLASSES_ROOT, clsid_key().c_str(), &key) != ERROR_SUCCESS)
		return false;
	bool ok = RegSetValueExW(key, nullptr, 0, REG_SZ, (const BYTE *)TESTCAM_NAME, sizeof(TESTCAM_NAME)) == 0 &&
		  RegCreateKeyW(key, L"InprocServer32", &server) == ERROR_SUCCESS;
	if (ok) {
		// "Both": clients of either apartment kind get the object itself, not a proxy.
		static const wchar_t both[] = L"Both";
		// Registry sizes are in bytes and include the terminator, hence the length plus one, times
		// 2.
		ok = RegSetValueExW(server, nullptr, 0, REG_SZ, (const BYTE *)path, (DWORD)((wcslen(path) + 1) * 2)) == 0 &&
		     RegSetValueExW(server, L"ThreadingModel", 0, REG_SZ, (const BYTE *)both, sizeof(both)) == 0;
		RegCloseKey(server);
	}
	RegCloseKey(key);
	return ok;
}

} // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID)
{
	if (reason == DLL_PROCESS_ATTACH)
		module_handle = module;
	return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, void **ppv)
{
	if (!ppv)
		return E_POINTER;
	*ppv = nullptr;
	// The DLL serves this one class and refuses any other.
	if (clsid != CLSID_SorvelTestCamera)
		return CLASS_E_CLASSNOTAVAILABLE;
	Factory *factory = new (std::nothrow) Factory();
	if (!factory)
		return E_OUTOFMEMORY;
	const HRESULT hr = factory->QueryInterface(riid, ppv);
	// Drops the reference the factory was born with, leaving only the caller's, or deleting the
	// factory if the interface was refused.
	factory->Release();
	return hr;
}

STDAPI DllCanUnloadNow() { return server_refs == 0 ? S_OK : S_FALSE; }

STDAPI DllRegisterServer()
{
	// Fails when the thread already uses the other apartment model. COM is usable then too, but
	// this call added no initialization, so CoUninitialize must not be called for it.
	const bool com = SUCCEEDED(CoInitialize(nullptr));
	// The category entry is written only after the class keys, so a listed camera can also be
	// created.
	HRESULT hr = write_server_keys() && register_filter(true) ? S_OK : E_FAIL;
	if (com)
		CoUninitialize();
	return hr;
}

STDAPI DllUnregisterServer()
{
	const bool com = SUCCEEDED(CoInitialize(nullptr));
	// The results of both removals are ignored, so unregistering a camera that is not registered,
	// or only partly, still succeeds.
	register_filter(false);
	RegDeleteTreeW(HKEY_CLASSES_ROOT, clsid_key().c_str());
	if (com)
		CoUninitialize();
	return S_OK;
}

} // extern "C"
