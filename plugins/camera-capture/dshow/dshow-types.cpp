/*
 * Translates between fourcc codes, media subtypes and VideoFormat values, manages the memory of
 * media types, and walks the devices of a category. The lookups from a format share one table,
 * format_rows, while the way back uses a separate map because several codes can mean one format.
 * Media type blocks come from the COM task allocator, so a copy made here and a type received from
 * a pin can be freed by the same functions. The device walk holds a process-wide lock and hands
 * each bound filter to the callback until the callback returns false.
 */
#include "dshow-types.h"
#include "dshow-log.h"
#include "foundation/com-ptr.h"

#include <mutex>
#include <string.h>

namespace {

// Puts the first character in the lowest byte: "YUY2" becomes 0x32595559. The casts through
// unsigned char keep a character above 127 from spreading its sign bit into the higher bytes. The
// string needs at least four characters.
constexpr DWORD make_fourcc(const char *s)
{
	return (DWORD)(unsigned char)s[0] | ((DWORD)(unsigned char)s[1] << 8) |
	       ((DWORD)(unsigned char)s[2] << 16) | ((DWORD)(unsigned char)s[3] << 24);
}

// One format's properties; bits is the average per pixel over the planes, so 12 for I420, and 0 in
// bits or planes means that the table gives no figure.
struct FormatRow {
	VideoFormat format;
	DWORD fourcc;
	// False makes VideoFormatToSubtype return GUID_NULL although the row has a fourcc.
	bool has_subtype;
	int bits;
	int planes;
};

// Any, Unknown and RGB24 have no row, so the lookups give 0 or GUID_NULL for them.
const FormatRow format_rows[] = {
	{VideoFormat::ARGB, make_fourcc("ARGB"), true, 32, 1},
	{VideoFormat::XRGB, make_fourcc("RGB4"), true, 32, 1},
	{VideoFormat::I420, make_fourcc("I420"), true, 12, 3},
	{VideoFormat::NV12, make_fourcc("NV12"), true, 12, 2},
	{VideoFormat::YV12, make_fourcc("YV12"), true, 12, 2},
	{VideoFormat::Y800, make_fourcc("Y800"), true, 8, 1},
	{VideoFormat::P010, make_fourcc("P010"), true, 0, 0},
	{VideoFormat::YVYU, make_fourcc("YVYU"), true, 16, 1},
	{VideoFormat::YUY2, make_fourcc("YUY2"), true, 16, 1},
	{VideoFormat::UYVY, make_fourcc("UYVY"), true, 16, 1},
	{VideoFormat::HDYC, make_fourcc("HDYC"), false, 0, 0},
	{VideoFormat::MJPEG, make_fourcc("MJPG"), true, 0, 0},
	{VideoFormat::H264, make_fourcc("H264"), true, 0, 0},
#ifndef DSHOW_WITHOUT_HEVC
	{VideoFormat::HEVC, make_fourcc("HEVC"), true, 0, 0},
#endif
};

const FormatRow *find_row(VideoFormat format)
{
	for (const FormatRow &row : format_rows)
		if (row.format == format)
			return &row;
	return nullptr;
}

// Builds the standard subtype GUID for a fourcc, which carries the code in its first field: YUY2
// gives {32595559-0000-0010-8000-00AA00389B71}.
GUID fourcc_subtype(DWORD fourcc)
{
	return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}

// {39F50F4C-99E1-464A-B6F9-D605B4FB5918}
const GUID CLSID_ElgatoGameCaptureHD = {0x39F50F4C, 0x99E1, 0x464A, {0xB6, 0xF9, 0xD6, 0x05, 0xB4, 0xFB, 0x59, 0x18}};

// Recursive because the audio walk in EnumDevices starts a video walk on the same thread while it
// holds the lock. As a local static, the lock is constructed on first use.
std::recursive_mutex &enum_lock()
{
	static std::recursive_mutex lock;
	return lock;
}

// Leaves out untouched when the property is missing or is not a string. The text is copied before
// VariantClear frees the BSTR.
bool read_property(IPropertyBag *bag, const wchar_t *name, std::wstring &out)
{
	VARIANT value;
	VariantInit(&value);
	bool ok = SUCCEEDED(bag->Read(name, &value, nullptr)) && value.vt == VT_BSTR && value.bstrVal;
	if (ok)
		out = value.bstrVal;
	VariantClear(&value);
	return ok;
}

} // namespace

bool FourccToVideoFormat(DWORD fourcc, VideoFormat &format)
{
	// Several codes share a format, so a round trip can change the code: RGB2 reads as XRGB, and
	// VideoFormatToFourcc turns that into RGB4. A code that is not listed leaves the caller's
	// format unchanged.
	static const struct {
		DWORD fourcc;
		VideoFormat format;
	} map[] = {
		{make_fourcc("Y800"), VideoFormat::Y800}, {make_fourcc("P010"), VideoFormat::P010},
		{make_fourcc("I420"), VideoFormat::I420}, {make_fourcc("IYUV"), VideoFormat::I420},
		{make_fourcc("NV12"), VideoFormat::NV12}, {make_fourcc("YV12"), VideoFormat::YV12},
		{make_fourcc("RGB2"), VideoFormat::XRGB}, {make_fourcc("RGB4"), VideoFormat::XRGB},
		{make_fourcc("YUY2"), VideoFormat::YUY2}, {make_fourcc("H264"), VideoFormat::H264},
		{make_fourcc("ARGB"), VideoFormat::ARGB},
#ifndef DSHOW_WITHOUT_HEVC
		{make_fourcc("HEVC"), VideoFormat::HEVC},
#endif
		{make_fourcc("HDYC"), VideoFormat::HDYC}, {make_fourcc("MJPG"), VideoFormat::MJPEG},
		{make_fourcc("YVYU"), VideoFormat::YVYU}, {make_fourcc("UYVY"), VideoFormat::UYVY},
	};
	for (const auto &entry : map) {
		if (entry.fourcc == fourcc) {
			format = entry.format;
			return true;
		}
	}
	return false;
}

// Tries the subtype first and falls back to the compression code in the bitmap header. A type that
// is not video leaves format untouched; a video type that cannot be recognised sets it to Unknown
// and returns false.
bool GetMediaTypeVFormat(const AM_MEDIA_TYPE &mt, VideoFormat &format)
{
	if (mt.majortype != MEDIATYPE_Video)
		return false;
	format = VideoFormat::Unknown;
	const GUID &s = mt.subtype;
	// 24-bit RGB is reported as XRGB too, so the result does not tell the two pixel sizes apart;
	// the bit count in the bitmap header does.
	if (s == MEDIASUBTYPE_RGB24 || s == MEDIASUBTYPE_RGB32)
		format = VideoFormat::XRGB;
	else if (s == MEDIASUBTYPE_ARGB32)
		format = VideoFormat::ARGB;
	else if (s == fourcc_subtype(make_fourcc("I420")) || s == fourcc_subtype(make_fourcc("IYUV")))
		format = VideoFormat::I420;
	else {
		// HEVC stays in this list even when it is compiled out; the map then has no entry for it
		// and the result is false with Unknown.
		static const char *const fourccs[] = {"YV12", "NV12", "Y800", "P010", "YVYU", "YUY2",
						      "UYVY", "H264", "HEVC", "MJPG"};
		for (const char *f : fourccs) {
			DWORD code = make_fourcc(f);
			if (s == fourcc_subtype(code))
				return FourccToVideoFormat(code, format);
		}
		// HDYC is recognised by this route, since its fourcc is not among the subtypes tried
		// above.
		const BITMAPINFOHEADER *bmih = GetBitmapInfoHeader(mt);
		return bmih && FourccToVideoFormat(bmih->biCompression, format);
	}
	return true;
}

DWORD VideoFormatToFourcc(VideoFormat format)
{
	const FormatRow *row = find_row(format);
	return row ? row->fourcc : 0;
}

GUID VideoFormatToSubtype(VideoFormat format)
{
	// The RGB formats have subtypes of their own that are not built from a fourcc, so they must be
	// handled before the table is asked.
	if (format == VideoFormat::ARGB)
		return MEDIASUBTYPE_ARGB32;
	if (format == VideoFormat::XRGB)
		return MEDIASUBTYPE_RGB32;
	const FormatRow *row = find_row(format);
	return row && row->has_subtype ? fourcc_subtype(row->fourcc) : GUID_NULL;
}

int VideoFormatBits(VideoFormat format)
{
	const FormatRow *row = find_row(format);
	return row ? row->bits : 0;
}

int VideoFormatPlanes(VideoFormat format)
{
	const FormatRow *row = find_row(format);
	return row ? row->planes : 0;
}

// The size tests ensure that the whole header structure lies inside the block. The result points
// into mt's own block: writing through it changes mt, and it is valid until that block is freed.
BITMAPINFOHEADER *GetBitmapInfoHeader(const AM_MEDIA_TYPE &mt)
{
	if (!mt.pbFormat)
		return nullptr;
	if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
		return &reinterpret_cast<VIDEOINFOHEADER *>(mt.pbFormat)->bmiHeader;
	if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
		return &reinterpret_cast<VIDEOINFOHEADER2 *>(mt.pbFormat)->bmiHeader;
	return nullptr;
}

HRESULT CopyMediaType(AM_MEDIA_TYPE &dst, const AM_MEDIA_TYPE &src)
{
	// Takes over the plain fields; the two pointers are dealt with below. Whatever dst held before
	// is overwritten without being freed, so dst must own nothing on entry.
	dst = src;
	if (src.cbFormat && src.pbFormat) {
		dst.pbFormat = (BYTE *)CoTaskMemAlloc(src.cbFormat);
		if (!dst.pbFormat) {
			dst.cbFormat = 0;
			// No reference has been taken yet, so the copied pointer is cleared; otherwise a later
			// FreeMediaType would release the source's reference.
			dst.pUnk = nullptr;
			return E_OUTOFMEMORY;
		}
		memcpy(dst.pbFormat, src.pbFormat, src.cbFormat);
	} else {
		// A size without a block, or a block without a size, becomes a consistent empty format.
		dst.pbFormat = nullptr;
		dst.cbFormat = 0;
	}
	if (dst.pUnk)
		dst.pUnk->AddRef();
	return S_OK;
}

void FreeMediaType(AM_MEDIA_TYPE &mt)
{
	if (mt.pbFormat)
		CoTaskMemFree(mt.pbFormat);
	// Clearing the pointers and the size makes a second call on the same record harmless.
	mt.pbFormat = nullptr;
	mt.cbFormat = 0;
	if (mt.pUnk) {
		mt.pUnk->Release();
		mt.pUnk = nullptr;
	}
}

AM_MEDIA_TYPE *CreateMediaTypeCopy(const AM_MEDIA_TYPE &src)
{
	AM_MEDIA_TYPE *mt = (AM_MEDIA_TYPE *)CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE));
	if (!mt)
		return nullptr;
	if (FAILED(CopyMediaType(*mt, src))) {
		// After a failed copy the record owns neither a block nor a reference, so freeing the
		// record itself is enough.
		CoTaskMemFree(mt);
		return nullptr;
	}
	return mt;
}

void DeleteMediaType(AM_MEDIA_TYPE *mt)
{
	if (!mt)
		return;
	FreeMediaType(*mt);
	CoTaskMemFree(mt);
}

// COM must be initialised on the calling thread. The name and path passed to the callback last for
// that call, and a callback that keeps the filter needs a reference of its own. Stopping early
// still counts as success.
bool EnumDevices(const GUID &category, const EnumDeviceCallback &callback)
{
	std::lock_guard<std::recursive_mutex> lock(enum_lock());

	bool decklink_video = false;
	const bool audio = category == CLSID_AudioInputDeviceCategory;
	// Decklink audio inputs are listed if a Decklink video input exists, so the video category is
	// searched first. The search stops at the first match, and if it fails the audio inputs are
	// left out.
	if (audio) {
		EnumDevices(CLSID_VideoInputDeviceCategory, [&](IBaseFilter *, const wchar_t *name, const wchar_t *) {
			if (wcsstr(name, L"Decklink")) {
				decklink_video = true;
				return false;
			}
			return true;
		});
	}

	com_ptr<ICreateDevEnum> device_enum;
	HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
				      (void **)device_enum.put());
	if (FAILED(hr)) {
		LogWarningHR(L"EnumAudioDevices: Could not create ICreateDeviceEnum", hr);
		return false;
	}
	com_ptr<IEnumMoniker> monikers;
	hr = device_enum->CreateClassEnumerator(category, monikers.put(), 0);
	if (FAILED(hr)) {
		LogWarningHR(L"EnumAudioDevices: CreateClassEnumerator failed", hr);
		return false;
	}

	// An empty category yields S_FALSE and no enumerator, which counts as a successful walk over
	// nothing.
	if (hr == S_OK && monikers) {
		com_ptr<IMoniker> moniker;
		while (monikers->Next(1, moniker.put(), nullptr) == S_OK) {
			com_ptr<IPropertyBag> bag;
			if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, (void **)bag.put())))
				continue;
			std::wstring name, path;
			// A device without a readable name is skipped, whereas a missing path is passed on as
			// an empty string.
			if (!read_property(bag.get(), L"FriendlyName", name))
				continue;
			if (audio && !decklink_video && name.find(L"Decklink") != std::wstring::npos)
				continue;
			read_property(bag.get(), L"DevicePath", path);
			com_ptr<IBaseFilter> filter;
			if (FAILED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, (void **)filter.put())))
				continue;
			// Returns from the whole function, so the extra Elgato filter below is not offered
			// after a stop.
			if (!callback(filter.get(), name.c_str(), path.c_str()))
				return true;
		}
	}

	// This filter is created directly by its class ID instead of being found through the category.
	// A failure to create it is passed over quietly, as it is when the filter is not installed.
	if (category == CLSID_VideoInputDeviceCategory) {
		com_ptr<IBaseFilter> elgato;
		if (SUCCEEDED(CoCreateInstance(CLSID_ElgatoGameCaptureHD, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
					       (void **)elgato.put())))
			callback(elgato.get(), L"Elgato Game Capture HD", L"__elgato");
	}
	return true;
}
