/*
 * Answers the COM calls a capture library makes on a device out of plain fields that a test has
 * set. A filter hands out its pins through an enumerator, a pin hands out media types and
 * capability records, and a sample hands out its times and media type. Media types leave as fresh
 * allocations and interface pointers with an added reference, so the receiver frees or releases
 * what it gets. Property writes on a filter are recorded before the test's own handler chooses the
 * result. Log lines are gathered under a lock, since a streaming thread may write them.
 */
#include "capture-fakes.h"

#include <dvdmedia.h>
#include <mmreg.h>
#include <new>
#include <string.h>

namespace fakes {

namespace {

// Enumerator over a snapshot of items, shared by pins and media types. The copy function turns a
// stored item into one the caller may keep: an added reference for a pin, a new allocation for a
// media type. Unlike the other fakes it lives on the heap.
template <typename Item, typename Interface>
class ListEnum : public Unknown<Interface> {
public:
	ListEnum(std::vector<Item> items, std::function<Item(Item)> copy) : items_(std::move(items)), copy_(copy)
	{
		this->refs = 1;
	}
	STDMETHODIMP_(ULONG) Release() override
	{
		const ULONG n = --this->refs;
		// Replaces the inherited Release, which only counts: the caller alone holds an enumerator,
		// so the last release has to free it.
		if (n == 0)
			delete this;
		return n;
	}
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
	{
		if (riid == IID_IUnknown || riid == __uuidof(Interface)) {
			this->AddRef();
			*ppv = static_cast<Interface *>(this);
			return S_OK;
		}
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	STDMETHODIMP Next(ULONG count, Item *out, ULONG *fetched) override
	{
		ULONG n = 0;
		// Hands out what is left and stops: with three items, Next(2) gives two and S_OK, and a
		// second Next(2) gives one and S_FALSE.
		while (n < count && pos_ < items_.size())
			out[n++] = copy_(items_[pos_++]);
		if (fetched)
			*fetched = n;
		return n == count ? S_OK : S_FALSE;
	}
	STDMETHODIMP Skip(ULONG count) override
	{
		pos_ += count;
		return S_OK;
	}
	STDMETHODIMP Reset() override
	{
		pos_ = 0;
		return S_OK;
	}
	STDMETHODIMP Clone(Interface **) override { return E_NOTIMPL; }

private:
	std::vector<Item> items_;
	std::function<Item(Item)> copy_;
	size_t pos_ = 0;
};

} // namespace

// Counts the lines at the given level that contain the text; a negative level takes every level.
int DShowLog::count(int level, const std::wstring &part) const
{
	EnterCriticalSection(&lock_);
	int n = 0;
	for (const auto &line : lines)
		n += (level < 0 || line.first == level) && line.second.find(part) != std::wstring::npos;
	LeaveCriticalSection(&lock_);
	return n;
}

void DShowLog::callback(DShowLogLevel level, const wchar_t *message, void *param)
{
	DShowLog *self = static_cast<DShowLog *>(param);
	EnterCriticalSection(&self->lock_);
	self->lines.emplace_back((int)level, message);
	LeaveCriticalSection(&self->lock_);
}

// The format block is a CoTaskMemAlloc allocation of its own, separate from the type, and both are
// zeroed first, so fields not set here read as zero.
AM_MEDIA_TYPE *NewVideoType(VideoFormat format, int width, int height, long long interval)
{
	AM_MEDIA_TYPE *mt = (AM_MEDIA_TYPE *)CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE));
	memset(mt, 0, sizeof(*mt));
	VIDEOINFOHEADER *vih = (VIDEOINFOHEADER *)CoTaskMemAlloc(sizeof(VIDEOINFOHEADER));
	memset(vih, 0, sizeof(*vih));
	vih->AvgTimePerFrame = interval;
	vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
	vih->bmiHeader.biWidth = width;
	vih->bmiHeader.biHeight = height;
	vih->bmiHeader.biCompression = VideoFormatToFourcc(format);
	mt->majortype = MEDIATYPE_Video;
	mt->subtype = VideoFormatToSubtype(format);
	mt->formattype = FORMAT_VideoInfo;
	mt->cbFormat = sizeof(VIDEOINFOHEADER);
	mt->pbFormat = (BYTE *)vih;
	return mt;
}

AM_MEDIA_TYPE *NewAudioType(int bits, int channels, int rate)
{
	AM_MEDIA_TYPE *mt = (AM_MEDIA_TYPE *)CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE));
	memset(mt, 0, sizeof(*mt));
	WAVEFORMATEX *wf = (WAVEFORMATEX *)CoTaskMemAlloc(sizeof(WAVEFORMATEX));
	memset(wf, 0, sizeof(*wf));
	wf->wFormatTag = WAVE_FORMAT_PCM;
	wf->nChannels = (WORD)channels;
	wf->nSamplesPerSec = (DWORD)rate;
	wf->wBitsPerSample = (WORD)bits;
	// 16 bits and 2 channels give a block of 4 bytes, and at 48000 Hz that makes 192000 bytes a
	// second.
	wf->nBlockAlign = (WORD)(bits * channels / 8);
	wf->nAvgBytesPerSec = wf->nBlockAlign * rate;
	mt->majortype = MEDIATYPE_Audio;
	mt->subtype = MEDIASUBTYPE_PCM;
	mt->formattype = FORMAT_WaveFormatEx;
	mt->cbFormat = sizeof(WAVEFORMATEX);
	mt->pbFormat = (BYTE *)wf;
	return mt;
}

// Frees the types the test handed over. Enumerators and GetFormat gave out copies, so callers hold
// no pointer into them.
FakePin::~FakePin()
{
	for (AM_MEDIA_TYPE *mt : types)
		DeleteMediaType(mt);
	DeleteMediaType(current);
}

STDMETHODIMP FakePin::QueryInterface(REFIID riid, void **ppv)
{
	if (riid == IID_IUnknown || riid == IID_IPin)
		*ppv = static_cast<IPin *>(this);
	else if (riid == IID_IAMStreamConfig && hasStreamConfig)
		*ppv = static_cast<IAMStreamConfig *>(this);
	else if (riid == IID_IKsPropertySet && hasPropertySet)
		*ppv = static_cast<IKsPropertySet *>(this);
	else {
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	AddRef();
	return S_OK;
}

STDMETHODIMP FakePin::ConnectedTo(IPin **pin)
{
	*pin = connectedTo;
	if (!connectedTo)
		return VFW_E_NOT_CONNECTED;
	connectedTo->AddRef();
	return S_OK;
}

STDMETHODIMP FakePin::QueryPinInfo(PIN_INFO *info)
{
	info->pFilter = nullptr;
	info->dir = dir_;
	// wcsncpy writes no terminator when the name fills the space, hence the explicit zero after
	// it.
	wcsncpy(info->achName, name_.c_str(), MAX_PIN_NAME - 1);
	info->achName[MAX_PIN_NAME - 1] = 0;
	return S_OK;
}

STDMETHODIMP FakePin::EnumMediaTypes(IEnumMediaTypes **out)
{
	*out = new ListEnum<AM_MEDIA_TYPE *, IEnumMediaTypes>(
		types, [](AM_MEDIA_TYPE *mt) { return CreateMediaTypeCopy(*mt); });
	return S_OK;
}

STDMETHODIMP FakePin::GetFormat(AM_MEDIA_TYPE **pmt)
{
	if (!current)
		return E_NOTIMPL;
	*pmt = CreateMediaTypeCopy(*current);
	return S_OK;
}

STDMETHODIMP FakePin::GetNumberOfCapabilities(int *count, int *size)
{
	if (FAILED(capsResult))
		return capsResult;
	const bool audio = !audioCaps.empty();
	*count = (int)(audio ? audioCaps.size() : videoCaps.size());
	*size = reportedCapsSize >= 0 ? reportedCapsSize
				      : (audio ? sizeof(AUDIO_STREAM_CONFIG_CAPS) : sizeof(VIDEO_STREAM_CONFIG_CAPS));
	return S_OK;
}

STDMETHODIMP FakePin::GetStreamCaps(int index, AM_MEDIA_TYPE **pmt, BYTE *caps)
{
	// Audio rows, when present, hide the video rows, as in GetNumberOfCapabilities. The index must
	// be below the count given there.
	if (!audioCaps.empty()) {
		const AudioCap &c = audioCaps[index];
		*pmt = NewAudioType(c.bits, c.maxChannels, c.maxRate);
		AUDIO_STREAM_CONFIG_CAPS *a = (AUDIO_STREAM_CONFIG_CAPS *)caps;
		memset(a, 0, sizeof(*a));
		a->MinimumChannels = c.minChannels;
		a->MaximumChannels = c.maxChannels;
		a->ChannelsGranularity = 1;
		a->MinimumSampleFrequency = c.minRate;
		a->MaximumSampleFrequency = c.maxRate;
		a->SampleFrequencyGranularity = 1;
		return S_OK;
	}
	// The type carries the smallest size and shortest interval of the row; anything larger the
	// library has to derive from the ranges written below.
	const VideoCap &c = videoCaps[index];
	*pmt = NewVideoType(c.format, c.minW, c.minH, c.minInterval);
	VIDEO_STREAM_CONFIG_CAPS *v = (VIDEO_STREAM_CONFIG_CAPS *)caps;
	memset(v, 0, sizeof(*v));
	v->MinOutputSize = SIZE{c.minW, c.minH};
	v->MaxOutputSize = SIZE{c.maxW, c.maxH};
	v->OutputGranularityX = c.granX;
	v->OutputGranularityY = c.granY;
	v->MinFrameInterval = c.minInterval;
	v->MaxFrameInterval = c.maxInterval;
	return S_OK;
}

// Answers the pin category alone; another property, or a buffer too small for a GUID, is refused.
STDMETHODIMP FakePin::Get(REFGUID set, DWORD id, void *, DWORD, void *data, DWORD size, DWORD *returned)
{
	if (set != AMPROPSETID_Pin || id != AMPROPERTY_PIN_CATEGORY || size < sizeof(GUID))
		return E_PROP_ID_UNSUPPORTED;
	*(GUID *)data = category;
	if (returned)
		*returned = sizeof(GUID);
	return S_OK;
}

STDMETHODIMP FakeFilter::QueryInterface(REFIID riid, void **ppv)
{
	if (riid == IID_IUnknown || riid == IID_IBaseFilter || riid == IID_IMediaFilter || riid == IID_IPersist)
		*ppv = static_cast<IBaseFilter *>(this);
	else if (riid == IID_IKsPropertySet && hasPropertySet)
		*ppv = static_cast<IKsPropertySet *>(this);
	else if (IUnknown *other = extra ? extra(riid) : nullptr) {
		// The reference goes on the other object and not on this filter, because that is the
		// pointer the caller will release.
		other->AddRef();
		*ppv = other;
		return S_OK;
	} else {
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	AddRef();
	return S_OK;
}

STDMETHODIMP FakeFilter::EnumPins(IEnumPins **out)
{
	std::vector<IPin *> list(pins.begin(), pins.end());
	*out = new ListEnum<IPin *, IEnumPins>(list, [](IPin *pin) {
		pin->AddRef();
		return pin;
	});
	return S_OK;
}

STDMETHODIMP FakeFilter::Set(REFGUID set, DWORD id, void *inst, DWORD inst_size, void *data, DWORD size)
{
	PropertyCall call{set, id, {}, {}};
	// Both buffers are copied, as the caller's may be gone by the time the test looks at the
	// record.
	if (inst)
		call.instance.assign((BYTE *)inst, (BYTE *)inst + inst_size);
	if (data)
		call.data.assign((BYTE *)data, (BYTE *)data + size);
	// Recorded before the handler runs, so refused calls show up in sets too.
	sets.push_back(call);
	return onSet ? onSet(call) : E_PROP_SET_UNSUPPORTED;
}

STDMETHODIMP FakeFilter::Get(REFGUID set, DWORD id, void *, DWORD, void *data, DWORD size, DWORD *returned)
{
	gets++;
	if (!onGet)
		return E_PROP_SET_UNSUPPORTED;
	const HRESULT hr = onGet(set, id, (BYTE *)data, size);
	if (returned)
		*returned = size;
	return hr;
}

FakeSample::~FakeSample() { DeleteMediaType(mediaType); }

STDMETHODIMP FakeSample::QueryInterface(REFIID riid, void **ppv)
{
	if (riid == IID_IUnknown || riid == IID_IMediaSample) {
		AddRef();
		*ppv = static_cast<IMediaSample *>(this);
		return S_OK;
	}
	*ppv = nullptr;
	return E_NOINTERFACE;
}

STDMETHODIMP FakeSample::GetTime(REFERENCE_TIME *start, REFERENCE_TIME *stop)
{
	if (!timed_)
		return VFW_E_SAMPLE_TIME_NOT_SET;
	*start = start_;
	*stop = stop_;
	return S_OK;
}

STDMETHODIMP FakeSample::GetMediaType(AM_MEDIA_TYPE **pmt)
{
	// In DirectShow S_FALSE with a null type means that the type has not changed since the
	// previous sample.
	if (!mediaType) {
		*pmt = nullptr;
		return S_FALSE;
	}
	*pmt = CreateMediaTypeCopy(*mediaType);
	return S_OK;
}

} // namespace fakes
