/*
 * Drives an output filter and its pin through their COM interfaces without building a filter
 * graph, then checks the media type helpers and the log callback they sit beside. The pin tests
 * offer formats, read them back as media types, and try to set accepted and refused ones. Filters
 * are reference counted, so each test takes a reference first and releases it last. The log tests
 * share one process-wide callback, which has to be cleared before the vector it writes to goes
 * away.
 */
#include <gtest/gtest.h>

#include "dshow-log.h"
#include "dshow-types.h"
#include "output-filter.h"
#include "foundation/com-ptr.h"

#include <string>
#include <vector>

namespace {

using DShow::OutputFilter;

// A filter with one reference, released at the end of the test.
struct FilterRef {
	OutputFilter *f;
	FilterRef(VideoFormat fmt, int w, int h, long long interval) : f(new OutputFilter(fmt, w, h, interval))
	{
		f->AddRef();
	}
	// Interface pointers declared after a FilterRef are destroyed before it, so they let go of the
	// filter's objects first.
	~FilterRef() { f->Release(); }
};

TEST(OutputPin, FindPinByItsId)
{
	FilterRef filter(VideoFormat::NV12, 64, 36, 333333);
	com_ptr<IPin> pin;
	EXPECT_EQ(S_OK, filter.f->FindPin(L"Output Pin", pin.put()));
	EXPECT_TRUE(pin);
	// A non-null dummy, so the null check below proves that a failed lookup clears the output.
	IPin *none = (IPin *)1;
	EXPECT_EQ(VFW_E_NOT_FOUND, filter.f->FindPin(L"Input", &none));
	EXPECT_EQ(nullptr, none);
	EXPECT_EQ(E_POINTER, filter.f->FindPin(nullptr, &none));
}

TEST(OutputPin, OfferedNv12TypeCarriesItsHeader)
{
	const int w = 1280, h = 720;
	FilterRef filter(VideoFormat::NV12, w, h, 333333);
	com_ptr<IAMStreamConfig> config;
	ASSERT_EQ(S_OK, static_cast<IPin *>(filter.f->GetPin())->QueryInterface(IID_IAMStreamConfig,
										  (void **)config.put()));
	int count = 0, size = 0;
	ASSERT_EQ(S_OK, config->GetNumberOfCapabilities(&count, &size));
	EXPECT_EQ(1, count);
	// The size of VIDEO_STREAM_CONFIG_CAPS, which tells a caller how large a buffer GetStreamCaps
	// needs.
	EXPECT_EQ(128, size);
	VIDEO_STREAM_CONFIG_CAPS caps;
	AM_MEDIA_TYPE *mt = nullptr;
	// With one capability, index 1 is just past the end and gives S_FALSE, while a negative index
	// is an argument error.
	EXPECT_EQ(S_FALSE, config->GetStreamCaps(1, &mt, (BYTE *)&caps));
	EXPECT_EQ(E_INVALIDARG, config->GetStreamCaps(-1, &mt, (BYTE *)&caps));
	ASSERT_EQ(S_OK, config->GetStreamCaps(0, &mt, (BYTE *)&caps));
	const VIDEOINFOHEADER *vih = (const VIDEOINFOHEADER *)mt->pbFormat;
	const DWORD image = w * h * 12 / 8;
	EXPECT_EQ(image, vih->bmiHeader.biSizeImage);
	// The order of operations matters. 1382400 bytes per image gives 41472041 whole bytes per
	// second, times 8 is 331776328; multiplying by 8 before dividing would give 331776331. The
	// product needs 64 bits, as it is about 1.4e13.
	EXPECT_EQ((DWORD)((unsigned long long)image * 10000000 / 333333) * 8, vih->dwBitRate);
	EXPECT_EQ(2, vih->bmiHeader.biPlanes);
	EXPECT_EQ(12, vih->bmiHeader.biBitCount);
	EXPECT_EQ(MAKEFOURCC('N', 'V', '1', '2'), vih->bmiHeader.biCompression);
	EXPECT_EQ(w, caps.MaxOutputSize.cx);
	EXPECT_EQ(333333, caps.MinFrameInterval);
	// vih points into this type's format block, so it must not be used after this.
	DeleteMediaType(mt);
}

TEST(OutputPin, PinCategoryIsCapture)
{
	FilterRef filter(VideoFormat::NV12, 64, 36, 333333);
	com_ptr<IKsPropertySet> props;
	ASSERT_EQ(S_OK, static_cast<IPin *>(filter.f->GetPin())->QueryInterface(IID_IKsPropertySet,
										  (void **)props.put()));
	GUID category = GUID_NULL;
	DWORD returned = 0;
	EXPECT_EQ(S_OK, props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof(category),
				   &returned));
	EXPECT_EQ(PIN_CATEGORY_CAPTURE, category);
	EXPECT_EQ(16u, returned);
	// Eight bytes cannot hold a 16-byte GUID, so the call must fail rather than write part of it.
	EXPECT_EQ(E_UNEXPECTED, props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 8, nullptr));
	EXPECT_EQ(E_POINTER, props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 0, nullptr));
	// The category property has id 0, so 1 is an unknown id in a known set; the next call has an
	// unknown set.
	EXPECT_EQ(E_PROP_ID_UNSUPPORTED, props->Get(AMPROPSETID_Pin, 1, nullptr, 0, &category, 16, nullptr));
	EXPECT_EQ(E_PROP_SET_UNSUPPORTED, props->Get(GUID_NULL, 0, nullptr, 0, &category, 16, nullptr));
}

TEST(OutputPin, SetFormatTakesOnlyOfferedTypes)
{
	OutputFilter *f = new OutputFilter();
	f->AddRef();
	DShow::OutputPin *pin = f->GetPin();
	pin->OfferFormat(VideoFormat::NV12, 640, 360, 333333);
	pin->OfferFormat(VideoFormat::YUY2, 640, 360, 333333);
	pin->SelectFormat(VideoFormat::NV12, 640, 360, 333333);

	AM_MEDIA_TYPE mt;
	// The interval differs from the offered 333333 on purpose: format and size decide the match,
	// and the pin takes its interval from the type it is given.
	ASSERT_EQ(S_OK, DShow::BuildVideoMediaType(mt, VideoFormat::YUY2, 640, 360, 166666));
	EXPECT_EQ(S_OK, pin->SetFormat(&mt));
	EXPECT_EQ(VideoFormat::YUY2, pin->GetFormat());
	EXPECT_EQ(166666, pin->GetInterval());
	// The structure is on the stack, so only its format block is freed; DeleteMediaType would free
	// the structure too.
	FreeMediaType(mt);

	// One format that was never offered, one size that was never offered, and a width only one
	// pixel off, which shows that sizes must match exactly.
	struct Refused {
		VideoFormat format;
		int w, h;
	} refused[] = {{VideoFormat::I420, 640, 360}, {VideoFormat::NV12, 1280, 720}, {VideoFormat::NV12, 641, 360}};
	for (const Refused &r : refused) {
		ASSERT_EQ(S_OK, DShow::BuildVideoMediaType(mt, r.format, r.w, r.h, 333333));
		EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, pin->SetFormat(&mt)) << r.w << "x" << r.h;
		FreeMediaType(mt);
	}
	ASSERT_EQ(S_OK, DShow::BuildVideoMediaType(mt, VideoFormat::NV12, 640, 360, 333333));
	mt.formattype = FORMAT_None;
	EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, pin->SetFormat(&mt)) << "no video header";
	// Restores the format tag so that the short block is the only reason for the next refusal. 40
	// bytes is less than the 88 of a VIDEOINFOHEADER.
	mt.formattype = FORMAT_VideoInfo;
	mt.cbFormat = 40;
	EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, pin->SetFormat(&mt)) << "short format block";
	mt.cbFormat = sizeof(VIDEOINFOHEADER);
	FreeMediaType(mt);
	EXPECT_EQ(VFW_E_INVALIDMEDIATYPE, pin->SetFormat(nullptr));
	// YUY2 was set by the one accepted call, so neither a refusal nor the earlier NV12 selection
	// shows here.
	EXPECT_EQ(VideoFormat::YUY2, pin->GetFormat()) << "refusals change nothing";
	f->Release();
}

TEST(OutputPin, EnumeratorClones)
{
	OutputFilter *f = new OutputFilter();
	f->AddRef();
	f->GetPin()->OfferFormat(VideoFormat::NV12, 64, 36, 333333);
	f->GetPin()->OfferFormat(VideoFormat::I420, 64, 36, 333333);
	com_ptr<IEnumMediaTypes> types, types_clone;
	ASSERT_EQ(S_OK, f->GetPin()->EnumMediaTypes(types.put()));
	// Moves the original off the start so the two kinds of clone can be told apart: one that kept
	// its place would return one type below, not two.
	EXPECT_EQ(S_OK, types->Skip(1));
	ASSERT_EQ(S_OK, types->Clone(types_clone.put()));
	AM_MEDIA_TYPE *mt[3] = {};
	ULONG fetched = 0;
	EXPECT_EQ(S_FALSE, types_clone->Next(3, mt, &fetched));
	EXPECT_EQ(2u, fetched) << "a clone of the type enumerator starts at 0";
	for (ULONG i = 0; i < fetched; i++)
		DeleteMediaType(mt[i]);

	com_ptr<IEnumPins> pins, pins_clone;
	ASSERT_EQ(S_OK, f->EnumPins(pins.put()));
	IPin *pin = nullptr;
	// Takes the filter's single pin, leaving the original at its end. Next hands over a reference,
	// hence the Release.
	ASSERT_EQ(S_OK, pins->Next(1, &pin, &fetched));
	pin->Release();
	ASSERT_EQ(S_OK, pins->Clone(pins_clone.put()));
	EXPECT_EQ(S_FALSE, pins_clone->Next(1, &pin, &fetched)) << "a clone of the pin enumerator keeps its place";
	EXPECT_EQ(0u, fetched);
	f->Release();
}

TEST(DShowTypes, SubtypesAndFourccs)
{
	AM_MEDIA_TYPE mt = {};
	mt.majortype = MEDIATYPE_Video;
	mt.subtype = MEDIASUBTYPE_IYUV;
	VideoFormat format = VideoFormat::Any;
	EXPECT_TRUE(GetMediaTypeVFormat(mt, format));
	EXPECT_EQ(VideoFormat::I420, format);

	VIDEOINFOHEADER vih = {};
	vih.bmiHeader.biCompression = MAKEFOURCC('H', 'D', 'Y', 'C');
	// The first field is where a FOURCC-based subtype keeps its code, and this value is not HDYC,
	// so the answer has to come from biCompression in the header.
	mt.subtype = GUID{0x12345678, 0, 0x10, {0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71}};
	mt.formattype = FORMAT_VideoInfo;
	mt.cbFormat = sizeof(vih);
	// The block is a local variable, so this type must never go to FreeMediaType.
	mt.pbFormat = (BYTE *)&vih;
	EXPECT_TRUE(GetMediaTypeVFormat(mt, format));
	EXPECT_EQ(VideoFormat::HDYC, format);

	// Subtype and header still describe HDYC, so the major type alone causes the refusal.
	mt.majortype = MEDIATYPE_Audio;
	EXPECT_FALSE(GetMediaTypeVFormat(mt, format));
	EXPECT_EQ(16, VideoFormatBits(VideoFormat::YUY2));
	EXPECT_EQ(3, VideoFormatPlanes(VideoFormat::I420));
}

struct LogLine {
	int level;
	std::wstring text;
};

void collect(DShowLogLevel level, const wchar_t *message, void *param)
{
	static_cast<std::vector<LogLine> *>(param)->push_back({level, message});
}

TEST(DShowLog, HresultMessagesCarryCodeAndSystemText)
{
	std::vector<LogLine> lines;
	SetDShowLogCallback(collect, &lines);
	LogWarningHR(L"Run failed", (HRESULT)0x8007001F);
	LogInfoHR(L"Odd", (HRESULT)0x2BADF00D);
	// Clears the callback while the vector is still alive. The LogError after it must go nowhere,
	// which the count of two lines confirms.
	SetDShowLogCallback(nullptr, nullptr);
	LogError(L"dropped %d", 1);

	ASSERT_EQ(2u, lines.size());
	wchar_t system_text[1024];
	HRESULTToString((HRESULT)0x8007001F, system_text, 1024);
	EXPECT_EQ(DShowLogLevel_Warning, lines[0].level);
	// The expected text comes from HRESULTToString, so the test does not depend on the system
	// language. The second code has no system text, and its line ends right after the colon and
	// space.
	EXPECT_EQ(std::wstring(L"Run failed (0x8007001F): ") + system_text, lines[0].text);
	EXPECT_EQ(std::wstring(L"Odd (0x2BADF00D): "), lines[1].text);
}

TEST(DShowLog, LongMessagesAreCut)
{
	std::vector<LogLine> lines;
	SetDShowLogCallback(collect, &lines);
	const std::wstring long_text(5000, L'x');
	LogDebug(L"%ls", long_text.c_str());
	SetDShowLogCallback(nullptr, nullptr);
	ASSERT_EQ(1u, lines.size());
	// Of 5000 characters 4095 remain, which with the terminator makes 4096.
	EXPECT_EQ(4095u, lines[0].text.size());
}

} // namespace
