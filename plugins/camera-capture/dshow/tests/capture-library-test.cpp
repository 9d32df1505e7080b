// The capture library on hand-made DirectShow objects: device identity, pin searches,
// closest media types, the capture sink, the sample path and the vendor controls.

#include <gtest/gtest.h>

#include "capture-fakes.h"
#include "capture-filter.h"
#include "capture-graph.h"
#include "dshow-base.h"
#include "dshow-caps.h"
#include "elgato.h"
#include "foundation/com-ptr.h"
#include "vendor-controls.h"

#include <atomic>
#include <future>
#include <thread>

#include <dvdmedia.h>
#include <mmreg.h>

using namespace fakes;

namespace {

// Joins the multithreaded apartment, in which interface pointers may pass between threads without
// marshaling; the Stop test below hands its sink to two more threads.
struct ComInit {
	ComInit() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
	~ComInit() { CoUninitialize(); }
};

class CaptureLibrary : public ::testing::Test {
protected:
	// Declared before log and before everything in derived fixtures, so COM is shut down after the
	// objects those hold have been released.
	ComInit com;
	DShowLog log;
};

/* Device identity ---------------------------------------------------------- */

TEST_F(CaptureLibrary, CaptureVendorIdsFromUsbPciAndSubsystem)
{
	// In a PCI id the last four digits of SUBSYS name the subsystem's vendor: 00011CFA counts
	// because of 1CFA, although VEN_1234 does not. One digit less, as in 00011CF, and the field
	// has to be ignored.
	const struct {
		const wchar_t *id;
		bool vendor;
	} cases[] = {
		{L"PCI\\VEN_1234&DEV_0001&SUBSYS_00011CFA&REV_01", true},
		{L"USB\\VID_0FD9&PID_0066&MI_00\\7&1&0&0000", true},
		{L"USB\\VID_0FDA&PID_0001", false},
		{L"PCI\\VEN_1461&DEV_0001", true},
		{L"USB\\VID_0F", false},
		// A subsystem field cut short is never read past its end.
		{L"PCI\\VEN_1234&DEV_0001&SUBSYS_0001", false},
		{L"PCI\\VEN_1234&DEV_0001&SUBSYS_00011CF", false},
		{L"HDAUDIO\\FUNC_01&VEN_10EC", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.vendor, IsCaptureVendorDevice(c.id)) << c.id;
}

TEST_F(CaptureLibrary, DeviceNamesCorrespondAfterDecorationsGo)
{
	// Each row pairs a video name with an audio name. Brackets, the words Video and Audio, and a
	// trailing Multiview part may differ, but a leading HDMI on one side keeps two names apart.
	const struct {
		const wchar_t *video, *audio;
		bool same;
	} cases[] = {
		{L"Grabber X (Video)", L"Grabber X (Audio)", true},
		{L"USB Video", L"USB Audio", true},
		{L"HDMI Grabber", L"Grabber", false},
		{L"Video", L"Audio", true},
		{L"Grabber Link 4K", L"Grabber Link 4K", true},
		{L"Capture / Multiview", L"Capture", true},
		{L"Cam A", L"Cam B", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.same, DeviceNamesCorrespond(c.video, c.audio)) << c.video << L" / " << c.audio;
	// A null name corresponds to nothing and must not be dereferenced.
	EXPECT_FALSE(DeviceNamesCorrespond(nullptr, L"Audio"));
}

TEST_F(CaptureLibrary, DevicePathsBecomeInstanceIds)
{
	// The prefix and the interface GUID at the end go, the hash signs between the remaining parts
	// become backslashes, and letters become upper case. The failing rows lack either a hash sign
	// or the prefix.
	const struct {
		const wchar_t *path;
		HRESULT hr;
		const wchar_t *id;
	} cases[] = {
		{L"\\\\?\\usb#vid_0fd9&pid_0066&mi_00#7&abc&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global", S_OK,
		 L"USB\\VID_0FD9&PID_0066&MI_00\\7&ABC&0&0000"},
		{L"\\??\\pci#ven_1cd7&dev_0010#4&1#{guid}", S_OK, L"PCI\\VEN_1CD7&DEV_0010\\4&1"},
		{L"\\\\?\\usb-no-hash", E_FAIL, nullptr},
		{L"usb#vid_0fd9#x", E_FAIL, nullptr},
	};
	for (const auto &c : cases) {
		wchar_t out[DeviceIdChars] = L"untouched";
		EXPECT_EQ(c.hr, DevicePathToInstanceId(c.path, out, DeviceIdChars)) << c.path;
		// Rows that fail have no id, and what the buffer then holds is left open.
		if (c.id) {
			EXPECT_STREQ(c.id, out);
		}
	}
	// Null pointers are answered with their own error code, apart from the E_FAIL of a malformed
	// path.
	EXPECT_EQ(E_POINTER, DevicePathToInstanceId(nullptr, nullptr, 0));
}

/* Pins and filters ----------------------------------------------------------- */

TEST_F(CaptureLibrary, PinWithoutPropertySetCountsAsEveryCategory)
{
	// Both pins offer the same video capability, so category and order in the filter are all that
	// can decide between them.
	FakePin preview(PINDIR_OUTPUT, L"Preview"), capture(PINDIR_OUTPUT, L"Capture");
	preview.category = PIN_CATEGORY_PREVIEW;
	preview.videoCaps = capture.videoCaps = {{VideoFormat::YUY2, 640, 480, 640, 480, 1, 1, 333333, 333333}};
	FakeFilter filter;
	filter.pins = {&preview, &capture};
	com_ptr<IPin> found;
	ASSERT_TRUE(FindPinByTypeAndCategory(&filter, MEDIATYPE_Video, PIN_CATEGORY_CAPTURE, PINDIR_OUTPUT, found.put()));
	EXPECT_EQ(static_cast<IPin *>(&capture), found.get());

	// The preview pin comes first in the list. Once it can no longer tell its category it matches
	// the capture category too, and the search ends there before it reaches the real capture pin.
	preview.hasPropertySet = false;
	ASSERT_TRUE(FindPinByTypeAndCategory(&filter, MEDIATYPE_Video, PIN_CATEGORY_CAPTURE, PINDIR_OUTPUT, found.put()));
	EXPECT_EQ(static_cast<IPin *>(&preview), found.get());
	// Neither pin has audio rows, so a missing property set does not stand in for a wrong major
	// type.
	EXPECT_FALSE(FindPinByTypeAndCategory(&filter, MEDIATYPE_Audio, PIN_CATEGORY_CAPTURE, PINDIR_OUTPUT, found.put()));
}

TEST_F(CaptureLibrary, MajorTypeOfPinWithoutStreamConfigIsItsFirstType)
{
	FakePin pin(PINDIR_OUTPUT, L"Out");
	pin.hasStreamConfig = false;
	// The audio type comes first and decides the answer; the video type behind it is not
	// considered. The pin takes ownership of both.
	pin.types = {NewAudioType(16, 2, 48000), NewVideoType(VideoFormat::YUY2, 640, 480, 333333)};
	EXPECT_TRUE(PinOffersMajorType(&pin, MEDIATYPE_Audio));
	EXPECT_FALSE(PinOffersMajorType(&pin, MEDIATYPE_Video));
}

TEST_F(CaptureLibrary, FindPinByNameIsExactAndByDirection)
{
	FakePin in(PINDIR_INPUT, L"YUV In"), out(PINDIR_OUTPUT, L"TS Out");
	FakeFilter filter;
	filter.pins = {&in, &out};
	com_ptr<IPin> pin;
	EXPECT_TRUE(FindPinByName(&filter, PINDIR_OUTPUT, L"TS Out", pin.put()));
	// Names are compared with case, so the lower-case spelling finds nothing.
	EXPECT_FALSE(FindPinByName(&filter, PINDIR_OUTPUT, L"ts out", pin.put()));
	EXPECT_FALSE(FindPinByName(&filter, PINDIR_INPUT, L"TS Out", pin.put()));
	// A null name accepts the first pin of the wanted direction.
	ASSERT_TRUE(FindPinByName(&filter, PINDIR_INPUT, nullptr, pin.put()));
	EXPECT_EQ(static_cast<IPin *>(&in), pin.get());
}

TEST_F(CaptureLibrary, ConnectFreePinsSkipsConnectedOutputs)
{
	FakePin out(PINDIR_OUTPUT, L"Out"), peer(PINDIR_INPUT, L"In");
	// ConnectedTo now hands out the peer with S_OK, which is what makes the output count as taken.
	out.connectedTo = &peer;
	FakeFilter upstream, downstream;
	upstream.pins = {&out};
	// The graph would be called for a free pin: a null graph here proves it is not.
	IGraphBuilder *never_called = reinterpret_cast<IGraphBuilder *>(&upstream);
	EXPECT_FALSE(ConnectFreePins(never_called, &upstream, &downstream));
	// A null graph is refused with false as well, not used.
	EXPECT_FALSE(ConnectFreePins(nullptr, &upstream, &downstream));
}

/* Capabilities and closest types -------------------------------------------- */

struct ClosestVideoCase {
	// The fields up to wanted are what the pin offers and what is asked for; those from format on
	// are what the chosen type must hold.
	const char *name;
	std::vector<VideoCap> caps;
	int width, height;
	long long interval;
	VideoFormat wanted;
	VideoFormat format;
	int outWidth, outHeight;
	long long outInterval;
};

// googletest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the structure.
void PrintTo(const ClosestVideoCase &c, std::ostream *os) { *os << c.name; }

class ClosestVideo : public CaptureLibrary, public ::testing::WithParamInterface<ClosestVideoCase> {};

TEST_P(ClosestVideo, PicksAndAdjustsTheNearestType)
{
	const ClosestVideoCase &c = GetParam();
	FakePin pin(PINDIR_OUTPUT, L"Capture");
	pin.videoCaps = c.caps;
	FakeFilter filter;
	filter.pins = {&pin};
	// Starts from the library's defaults and sets just the four fields the search is meant to use.
	DShow::VideoConfig config;
	config.width = c.width;
	config.height = c.height;
	config.frameInterval = c.interval;
	config.internalFormat = c.wanted;
	AM_MEDIA_TYPE mt = {};
	ASSERT_TRUE(GetClosestVideoMediaType(&filter, config, mt));
	VideoFormat format;
	ASSERT_TRUE(GetMediaTypeVFormat(mt, format));
	EXPECT_EQ(c.format, format);
	const BITMAPINFOHEADER *bmih = GetBitmapInfoHeader(mt);
	EXPECT_EQ(c.outWidth, bmih->biWidth);
	EXPECT_EQ(c.outHeight, bmih->biHeight);
	// The cast fits because the fake pin describes its video with a plain VIDEOINFOHEADER.
	EXPECT_EQ(c.outInterval, ((VIDEOINFOHEADER *)mt.pbFormat)->AvgTimePerFrame);
	// Frees the format block alone, since mt itself is on the stack.
	FreeMediaType(mt);
}

// Intervals are in units of 100 ns, so 333333 is about 30 frames a second and 666666 about 15. A
// pin with this row offers 640x480 at 333333 as its own type, the low end of each range.
const VideoCap yuy2_range = {VideoFormat::YUY2, 640, 480, 1920, 1080, 1, 1, 333333, 666666};
const VideoCap mjpeg_range = {VideoFormat::MJPEG, 640, 480, 1920, 1080, 1, 1, 333333, 666666};

// With steps of 8 from 640, a wish for 1283 falls to 1280, since 643 above the minimum holds 80
// whole steps and 3 over. An interval of 400000 lies between 333333 and 666666 and is taken as
// asked. A size of 3840x2160 lies outside the range, so the type keeps the 640x480 the pin put in
// it.
INSTANTIATE_TEST_SUITE_P(
	Cases, ClosestVideo,
	::testing::Values(
		// YUY2 costs 5, MJPEG 10, whichever comes first.
		ClosestVideoCase{"yuy2_beats_mjpeg", {mjpeg_range, yuy2_range}, 1280, 720, 333333, VideoFormat::Any,
				 VideoFormat::YUY2, 1280, 720, 333333},
		ClosestVideoCase{"granularity_8",
				 {{VideoFormat::NV12, 640, 480, 1920, 1080, 8, 8, 333333, 333333}},
				 1283, 720, 333333, VideoFormat::Any, VideoFormat::NV12, 1280, 720, 333333},
		ClosestVideoCase{"asked_format_only", {yuy2_range, mjpeg_range}, 1280, 720, 333333, VideoFormat::MJPEG,
				 VideoFormat::MJPEG, 1280, 720, 333333},
		ClosestVideoCase{"interval_inside_range_taken", {yuy2_range}, 640, 480, 400000, VideoFormat::Any,
				 VideoFormat::YUY2, 640, 480, 400000},
		ClosestVideoCase{"outside_range_keeps_type", {yuy2_range}, 3840, 2160, 333333, VideoFormat::Any,
				 VideoFormat::YUY2, 640, 480, 333333}),
	[](const ::testing::TestParamInfo<ClosestVideoCase> &info) { return std::string(info.param.name); });

TEST_F(CaptureLibrary, ClosestAudioExactMatchStopsTheSearch)
{
	FakePin pin(PINDIR_OUTPUT, L"Audio");
	// The first row can meet the request exactly. The second differs in its rate, so going on to
	// it and preferring it would show as 44100 in the result.
	pin.audioCaps = {{16, 1, 2, 48000, 48000}, {16, 1, 2, 44100, 44100}};
	FakeFilter filter;
	filter.pins = {&pin};
	DShow::AudioConfig config;
	config.sampleRate = 48000;
	config.channels = 2;
	AM_MEDIA_TYPE mt = {};
	ASSERT_TRUE(GetClosestAudioMediaType(&filter, config, mt));
	const WAVEFORMATEX *wf = GetWaveFormat(mt);
	ASSERT_NE(nullptr, wf);
	EXPECT_EQ(48000u, wf->nSamplesPerSec);
	EXPECT_EQ(2, wf->nChannels);
	// 2 channels of 16 bits make 4 bytes a block, and 4 times 48000 gives the 192000 bytes a
	// second checked next.
	EXPECT_EQ(4, wf->nBlockAlign);
	EXPECT_EQ(192000u, wf->nAvgBytesPerSec);
	FreeMediaType(mt);
}

TEST_F(CaptureLibrary, TypesInsteadOfCapabilitiesGiveOneRecordEach)
{
	FakePin pin(PINDIR_OUTPUT, L"Capture");
	// E_NOTIMPL from the capability count tells the library to walk the pin's media types instead.
	pin.capsResult = E_NOTIMPL;
	pin.types = {NewVideoType(VideoFormat::YUY2, 640, 480, 333333), NewVideoType(VideoFormat::NV12, 1280, 720, 333333),
		     NewAudioType(16, 2, 48000)};
	std::vector<DShow::VideoInfo> caps;
	ASSERT_TRUE(EnumVideoCaps(&pin, caps));
	// Three types are listed and two records come out, since the audio type is passed over.
	ASSERT_EQ(2u, caps.size());
	EXPECT_EQ(VideoFormat::NV12, caps[1].format);
	// A media type has one size, so minimum and maximum are equal and the granularity is 1.
	EXPECT_EQ(1280, caps[1].minWidth);
	EXPECT_EQ(1280, caps[1].maxWidth);
	for (const DShow::VideoInfo &info : caps) {
		// Types give no range of intervals, so both ends are expected at 166833, about 59.94
		// frames a second, and not at the 333333 written in the types.
		EXPECT_EQ(166833, info.minInterval);
		EXPECT_EQ(166833, info.maxInterval);
		EXPECT_EQ(1, info.granularityX);
	}
	// Any other failure is final: the types are still there, but they must not be used.
	pin.capsResult = E_FAIL;
	EXPECT_FALSE(EnumVideoCaps(&pin, caps));
}

TEST_F(CaptureLibrary, CapabilityBufferIsNeverSmallerThanItsStructure)
{
	// A pin that reports a size of 4 bytes still writes a whole structure.
	FakePin pin(PINDIR_OUTPUT, L"Capture");
	pin.videoCaps = {yuy2_range};
	pin.reportedCapsSize = 4;
	std::vector<DShow::VideoInfo> caps;
	ASSERT_TRUE(EnumVideoCaps(&pin, caps));
	ASSERT_EQ(1u, caps.size());
	// The largest width lies well beyond the first 4 bytes of the structure, so reading 1920 shows
	// that the whole structure came through.
	EXPECT_EQ(1920, caps[0].maxWidth);
}

TEST_F(CaptureLibrary, ShortFormatBlocksAreNotRead)
{
	AM_MEDIA_TYPE *audio = NewAudioType(16, 2, 48000);
	// Only the announced size shrinks; the allocation stays whole and can still be freed through
	// its pointer. Eight bytes are too few for a WAVEFORMATEX, so null is the right answer.
	audio->cbFormat = 8;
	EXPECT_EQ(nullptr, GetWaveFormat(*audio));
	AM_MEDIA_TYPE *video = NewVideoType(VideoFormat::YUY2, 640, 480, 333333);
	// Four bytes short cuts into the bitmap header at the end of the VIDEOINFOHEADER, so no
	// pointer to it may be given out.
	video->cbFormat = sizeof(VIDEOINFOHEADER) - 4;
	EXPECT_EQ(nullptr, GetBitmapInfoHeader(*video));
	DeleteMediaType(audio);
	DeleteMediaType(video);
}

/* Capture sink ---------------------------------------------------------------- */

class Sink : public CaptureLibrary {
protected:
	Sink()
	{
		DShow::CaptureSinkInfo info;
		info.callback = [this](IMediaSample *) { received++; };
		info.expectedMajorType = MEDIATYPE_Video;
		info.expectedSubType = VideoFormatToSubtype(VideoFormat::YUY2);
		filter = new DShow::CaptureFilter(info);
		// The fixture holds one reference, and its destructor gives it back while the received
		// counter that the callback uses still exists.
		filter->AddRef();
	}
	~Sink() override { filter->Release(); }
	DShow::CaptureFilter *filter;
	int received = 0;
};

TEST_F(Sink, AcceptsOnlyItsTypeWithAUsableHeader)
{
	DShow::CapturePin *pin = filter->GetPin();
	AM_MEDIA_TYPE *good = NewVideoType(VideoFormat::YUY2, 640, 480, 333333);
	AM_MEDIA_TYPE *zero_width = NewVideoType(VideoFormat::YUY2, 0, 480, 333333);
	AM_MEDIA_TYPE *other = NewVideoType(VideoFormat::NV12, 640, 480, 333333);
	AM_MEDIA_TYPE *audio = NewAudioType(16, 2, 48000);
	// A copy of the structure, whose pointer to the format block is cleared right after. It owns
	// nothing, which is why it and the copies made from it are missing from the clean-up loop.
	AM_MEDIA_TYPE no_block = *zero_width;
	no_block.pbFormat = nullptr;
	no_block.cbFormat = 0;
	// Without a format block the subtype still has to be the sink's: a tee offers its
	// output with none, and the camera's MJPEG would then reach a YUY2 sink.
	AM_MEDIA_TYPE other_no_block = no_block, no_subtype = no_block;
	other_no_block.subtype = MEDIASUBTYPE_MJPG;
	no_subtype.subtype = GUID_NULL;
	EXPECT_EQ(S_OK, pin->QueryAccept(good));
	// The type and subtype are right, but a header with zero width gives no usable picture.
	EXPECT_EQ(S_FALSE, pin->QueryAccept(zero_width));
	// With no block there is no header to judge, and the matching subtype is enough.
	EXPECT_EQ(S_OK, pin->QueryAccept(&no_block));
	EXPECT_EQ(S_FALSE, pin->QueryAccept(&other_no_block));
	// An unset subtype is no wildcard; the sink has to know what it will receive.
	EXPECT_EQ(S_FALSE, pin->QueryAccept(&no_subtype));
	EXPECT_EQ(S_FALSE, pin->QueryAccept(other));
	EXPECT_EQ(S_FALSE, pin->QueryAccept(audio));
	for (AM_MEDIA_TYPE *mt : {good, zero_width, other, audio})
		DeleteMediaType(mt);
}

TEST_F(Sink, AudioSinkRefusesAnotherSubtype)
{
	DShow::CaptureSinkInfo info;
	info.expectedMajorType = MEDIATYPE_Audio;
	info.expectedSubType = MEDIASUBTYPE_PCM;
	com_ptr<DShow::CaptureFilter> audio;
	*audio.put() = new DShow::CaptureFilter(info);
	// Storing through put bypasses reference counting, so the reference that the com_ptr will
	// later release is added by hand.
	audio->AddRef();
	AM_MEDIA_TYPE *mt = NewAudioType(16, 2, 48000);
	EXPECT_EQ(S_OK, audio->GetPin()->QueryAccept(mt));
	mt->subtype = MEDIASUBTYPE_IEEE_FLOAT;
	// The wave format is unchanged and still says PCM; the different subtype alone causes the
	// refusal.
	EXPECT_EQ(S_FALSE, audio->GetPin()->QueryAccept(mt));
	DeleteMediaType(mt);
}

TEST_F(Sink, ConnectionStateRules)
{
	DShow::CapturePin *pin = filter->GetPin();
	FakePin upstream(PINDIR_OUTPUT, L"Out");
	AM_MEDIA_TYPE *mt = NewVideoType(VideoFormat::YUY2, 640, 480, 333333);
	// Connections change only while the filter is stopped, so pausing makes the pin refuse with
	// its own error.
	filter->Pause();
	EXPECT_EQ(VFW_E_NOT_STOPPED, pin->ReceiveConnection(&upstream, mt));
	// Connect answers S_OK but makes no connection: the ReceiveConnection after Stop still
	// succeeds, where a connected pin would say it was already connected.
	EXPECT_EQ(S_OK, pin->Connect(&upstream, mt));
	filter->Stop();
	EXPECT_EQ(S_OK, pin->ReceiveConnection(&upstream, mt));
	EXPECT_EQ(VFW_E_ALREADY_CONNECTED, pin->ReceiveConnection(&upstream, mt));
	AM_MEDIA_TYPE connected = {};
	// The type comes back as a copy with its own format block, which the caller frees.
	EXPECT_EQ(S_OK, pin->ConnectionMediaType(&connected));
	EXPECT_EQ(640, GetBitmapInfoHeader(connected)->biWidth);
	FreeMediaType(connected);
	// Disconnects before upstream leaves scope, as the filter outlives the test body. The second
	// call finds nothing to undo and reports that with S_FALSE, not with an error.
	EXPECT_EQ(S_OK, pin->Disconnect());
	EXPECT_EQ(S_FALSE, pin->Disconnect());
	DeleteMediaType(mt);
}

TEST_F(Sink, FlushingDropsSamples)
{
	IMemInputPin *input = nullptr;
	ASSERT_EQ(S_OK, filter->GetPin()->QueryInterface(IID_IMemInputPin, (void **)&input));
	FakeSample sample(16, true);
	// The sink has to be running or paused, or Receive would fail with a wrong-state error and not
	// show the effect of flushing.
	filter->Run(0);
	EXPECT_EQ(S_OK, input->Receive(&sample));
	filter->GetPin()->BeginFlush();
	// A sample that arrives during a flush is dropped with S_FALSE, which tells the sender to stop
	// sending; the callback does not see it.
	EXPECT_EQ(S_FALSE, input->Receive(&sample));
	filter->GetPin()->EndFlush();
	// A null entry counts as processed but reaches no callback. The total of 3 is therefore one
	// sample before the flush and two from this array.
	IMediaSample *samples[] = {&sample, nullptr, &sample};
	long processed = 0;
	EXPECT_EQ(S_OK, input->ReceiveMultiple(samples, 3, &processed));
	EXPECT_EQ(3, processed);
	EXPECT_EQ(3, received);
	EXPECT_EQ(VFW_E_NO_ALLOCATOR, input->GetAllocator(nullptr));
	// Released by hand before the fixture's destructor gives up the filter that the pin belongs
	// to.
	input->Release();
}

// The owner frees what the callback uses once the graph has stopped: a sample that an
// upstream thread delivers late reaches no callback, and Stop waits for a callback under way.
TEST_F(Sink, NoCallbackRunsOnceStopHasReturned)
{
	com_ptr<IMemInputPin> input;
	ASSERT_EQ(S_OK, filter->GetPin()->QueryInterface(IID_IMemInputPin, (void **)input.put()));
	FakeSample sample(16, true);
	IMediaSample *samples[] = {&sample};
	// Starts at -1 so that the 0 expected after the refusal must have been written by the call.
	long processed = -1;
	EXPECT_EQ(VFW_E_WRONG_STATE, input->Receive(&sample)) << "never started";
	EXPECT_EQ(VFW_E_WRONG_STATE, input->ReceiveMultiple(samples, 1, &processed));
	EXPECT_EQ(0, processed);
	EXPECT_EQ(0, received);

	// Paused counts as started: DirectShow sends samples to a paused graph to cue it.
	filter->Pause();
	EXPECT_EQ(S_OK, input->Receive(&sample)) << "paused takes samples";
	EXPECT_EQ(1, received);
	filter->Stop();
	// The counter stays at 1 afterwards, which shows that the late sample was refused before the
	// callback and not merely after it.
	EXPECT_EQ(VFW_E_WRONG_STATE, input->Receive(&sample));
	EXPECT_EQ(1, received);
}

TEST_F(CaptureLibrary, SinkStopWaitsForTheCallbackUnderWay)
{
	// Both events are manual-reset and stay set once signalled, so it does not matter whether the
	// waiting thread or the signalling one gets there first.
	HANDLE in_callback = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	std::atomic<bool> callback_done{false};
	DShow::CaptureSinkInfo info;
	info.callback = [&](IMediaSample *) {
		SetEvent(in_callback);
		// The callback stays here until the test lets it go. The limit of 30 seconds keeps a
		// broken run from hanging for good.
		WaitForSingleObject(release, 30000);
		callback_done = true;
	};
	info.expectedMajorType = MEDIATYPE_Video;
	info.expectedSubType = VideoFormatToSubtype(VideoFormat::YUY2);
	com_ptr<DShow::CaptureFilter> filter;
	*filter.put() = new DShow::CaptureFilter(info);
	filter->AddRef();
	com_ptr<IMemInputPin> input;
	ASSERT_EQ(S_OK, filter->GetPin()->QueryInterface(IID_IMemInputPin, (void **)input.put()));
	filter->Run(0);

	FakeSample sample(16, true);
	// Delivers on a thread of its own, as an upstream filter would, because Receive will not
	// return while the callback is held.
	std::thread streaming([&] { input->Receive(&sample); });
	// Goes on only once the callback is certainly under way; calling Stop any earlier could find
	// nothing to wait for.
	ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(in_callback, 30000));
	// The async policy forces a real thread. A deferred task would not start until get, and
	// wait_for would then report deferred in place of timeout.
	std::future<bool> stopped = std::async(std::launch::async, [&] {
		filter->Stop();
		// Read straight after Stop returns, so the value tells whether the callback had finished
		// by then.
		return callback_done.load();
	});
	// A bounded look for something that must not happen: with the callback held, Stop cannot
	// be done however long it is given; then the callback is let go.
	EXPECT_EQ(std::future_status::timeout, stopped.wait_for(std::chrono::milliseconds(300)))
		<< "Stop returned while the callback was running";
	SetEvent(release);
	EXPECT_TRUE(stopped.get()) << "Stop returned before the callback ended";
	// The callback refers to locals of this function, so its thread has to end before they go.
	streaming.join();
	CloseHandle(in_callback);
	CloseHandle(release);
}

TEST_F(Sink, EnumeratorsYieldOneItem)
{
	IEnumPins *pins = nullptr;
	ASSERT_EQ(S_OK, filter->EnumPins(&pins));
	IPin *out[2] = {};
	// Starts at a value no call can produce here, so the 1 below must have been written.
	ULONG fetched = 9;
	// Two are asked for and one exists: the call reports S_FALSE but still hands out the one pin,
	// with a reference that has to be released.
	EXPECT_EQ(S_FALSE, pins->Next(2, out, &fetched));
	EXPECT_EQ(1u, fetched);
	out[0]->Release();
	EXPECT_EQ(S_FALSE, pins->Next(1, out, &fetched));
	EXPECT_EQ(0u, fetched);
	pins->Reset();
	// After Reset one pin lies ahead and can be skipped; a second skip has nothing left and says
	// so.
	EXPECT_EQ(S_OK, pins->Skip(1));
	EXPECT_EQ(S_FALSE, pins->Skip(1));
	pins->Release();
}

TEST_F(Sink, MiscFlagsAndPinLookup)
{
	IAMFilterMiscFlags *flags = nullptr;
	ASSERT_EQ(S_OK, filter->QueryInterface(IID_IAMFilterMiscFlags, (void **)&flags));
	EXPECT_EQ((ULONG)AM_FILTER_MISC_FLAGS_IS_RENDERER, flags->GetMiscFlags());
	void *again = nullptr;
	EXPECT_EQ(E_NOINTERFACE, flags->QueryInterface(IID_IAMFilterMiscFlags, &again));
	flags->Release();
	IPin *pin = nullptr;
	EXPECT_EQ(S_OK, filter->FindPin(L"Capture Pin", &pin));
	pin->Release();
	// Looking up a pin by name heeds case, so the lower-case spelling is not found.
	EXPECT_EQ(VFW_E_NOT_FOUND, filter->FindPin(L"capture pin", &pin));
}

/* Sample path ------------------------------------------------------------------ */

struct Delivery {
	size_t size;
	long long start;
	// Taken from the configuration at the moment of the callback; audio deliveries leave it at 0.
	int width;
};

class SamplePath : public CaptureLibrary {
protected:
	SamplePath()
	{
		// The callbacks keep sizes and times and not the data, whose pointer is not used after the
		// call.
		device.videoConfig.callback = [this](const DShow::VideoConfig &config, unsigned char *, size_t size,
						     long long start, long long, long) {
			video.push_back({size, start, config.width});
		};
		device.audioConfig.callback = [this](const DShow::AudioConfig &, unsigned char *, size_t size,
						     long long start, long long) { audio.push_back({size, start, 0}); };
	}
	DShow::HDevice device;
	std::vector<Delivery> video, audio;
};

TEST_F(SamplePath, CompressedSamplesBecomeWholePackets)
{
	device.videoConfig.format = VideoFormat::MJPEG;
	// The second sample has no time, which marks it as a continuation of the first.
	FakeSample first(1000, true, 100, 200), middle(500, false), next(800, true, 300, 400);
	device.ReceiveSample(true, &first);
	// Nothing is delivered yet, since the packet may still grow.
	EXPECT_TRUE(video.empty());
	device.ReceiveSample(true, &middle);
	// A timed sample begins a new packet and so releases the one before: 1000 and 500 bytes go out
	// as 1500 with the first sample's start of 100. Its own 800 bytes stay back.
	device.ReceiveSample(true, &next);
	ASSERT_EQ(1u, video.size());
	EXPECT_EQ(1500u, video[0].size);
	EXPECT_EQ(100, video[0].start);
}

TEST_F(SamplePath, UntimedRawSamplesAreDropped)
{
	device.videoConfig.format = VideoFormat::YUY2;
	device.audioConfig.format = AudioFormat::PCM16;
	// Raw data is not gathered into packets, so a sample without a time has no earlier one to
	// belong to.
	FakeSample untimed(64, false), timed(64, true, 5, 6);
	// The first argument chooses the video path when true and the audio path when false; each path
	// gets one untimed and one timed sample.
	device.ReceiveSample(true, &untimed);
	device.ReceiveSample(false, &untimed);
	device.ReceiveSample(true, &timed);
	device.ReceiveSample(false, &timed);
	EXPECT_EQ(1u, video.size());
	EXPECT_EQ(1u, audio.size());
}

TEST_F(SamplePath, NewMediaTypeUpdatesWidthBeforeDelivery)
{
	device.videoConfig.format = device.videoConfig.internalFormat = VideoFormat::YUY2;
	device.videoConfig.width = 640;
	FakeSample sample(64, true, 1, 2);
	// The sample owns this type and hands out a copy, as a source does when its format changes
	// while streaming.
	sample.mediaType = NewVideoType(VideoFormat::YUY2, 1280, 720, 333333);
	device.ReceiveSample(true, &sample);
	ASSERT_EQ(1u, video.size());
	// The callback already saw 1280 and not the old 640, so it reads the picture data with the
	// size it really has.
	EXPECT_EQ(1280, video[0].width);
	EXPECT_EQ(720, device.videoConfig.height);
}

TEST_F(SamplePath, HdrChangeReactivatesOnceThenStops)
{
	FakeFilter filter;
	filter.hasPropertySet = true;
	bool hdr = false;
	// The 32-byte status block is fetched in two reads of 16 bytes: property 720 gives the first
	// half and the other id the second.
	filter.onGet = [&](const GUID &, DWORD id, BYTE *data, DWORD) {
		BYTE block[32] = {7, 0, 2, 0, (BYTE)(hdr ? 2 : 0)};
		// Makes the bytes add up to zero modulo 256. Without HDR 7 + 2 + 0 is 9, so the byte is
		// 247; with the flag at 2 the sum is 11 and the byte 245.
		block[5] = (BYTE)(0 - (block[0] + block[2] + block[4]));
		memcpy(data, block + (id == 720 ? 0 : 16), 16);
		return S_OK;
	};
	filter.onSet = [](const PropertyCall &) { return S_OK; };
	// This is the reference that videoFilter will release, as the pointer is stored into it
	// without counting.
	filter.AddRef();
	*device.videoFilter.put() = &filter;
	int reactivations = 0;
	device.videoConfig.reactivateCallback = [&] { reactivations++; };
	device.videoConfig.format = VideoFormat::YUY2;
	FakeSample sample(64, true, 1, 2);
	// The first sample sees the state without HDR and passes through normally.
	device.ReceiveSample(true, &sample);
	EXPECT_EQ(1u, video.size());
	hdr = true;
	// The switch is noticed on this sample. It asks for reactivation and is held back, and so are
	// the video and audio samples that follow, because the formats they were set up for no longer
	// hold.
	device.ReceiveSample(true, &sample);
	device.ReceiveSample(true, &sample);
	device.ReceiveSample(false, &sample);
	EXPECT_EQ(1, reactivations);
	EXPECT_EQ(1u, video.size());
	EXPECT_TRUE(audio.empty());
	ASSERT_FALSE(filter.sets.empty());
	EXPECT_EQ(400u, filter.sets.back().id);
	EXPECT_EQ(1, filter.sets.back().data[0]);
	// The device belongs to the fixture and outlives the local filter, so it has to let go here.
	device.videoFilter.reset();
}

TEST_F(SamplePath, GuardsRefuseBeforeTheGraphExists)
{
	// CreateGraph was not called. Both entry points have to notice this themselves and log one
	// error each, naming the caller.
	EXPECT_EQ(DShow::StartResult::Error, device.Start());
	EXPECT_EQ(1, log.count(DShowLogLevel_Error, L"Start: context not initialized"));
	DShow::VideoConfig config;
	EXPECT_FALSE(device.SetVideoConfig(&config));
	EXPECT_EQ(1, log.count(DShowLogLevel_Error, L"SetVideoConfig: context not initialized"));
}

// A media control whose Run answers a chosen result: Wine's graph does not pass a
// filter's refusal on, so the device-in-use answer is made here.
class FakeControl : public Unknown<IMediaControl> {
public:
	explicit FakeControl(HRESULT run) : run_(run) {}
	STDMETHODIMP QueryInterface(REFIID, void **ppv) override
	{
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	STDMETHODIMP GetTypeInfoCount(UINT *) override { return E_NOTIMPL; }
	STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo **) override { return E_NOTIMPL; }
	STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR *, UINT, LCID, DISPID *) override { return E_NOTIMPL; }
	STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS *, VARIANT *, EXCEPINFO *, UINT *) override
	{
		return E_NOTIMPL;
	}
	STDMETHODIMP Run() override { return run_; }
	STDMETHODIMP Pause() override { return S_OK; }
	// Counted so that a test can tell whether HDevice passed its own Stop on to the graph.
	STDMETHODIMP Stop() override
	{
		stops++;
		return S_OK;
	}
	STDMETHODIMP GetState(LONG, OAFilterState *) override { return E_NOTIMPL; }
	STDMETHODIMP RenderFile(BSTR) override { return E_NOTIMPL; }
	STDMETHODIMP AddSourceFilter(BSTR, IDispatch **) override { return E_NOTIMPL; }
	STDMETHODIMP get_FilterCollection(IDispatch **) override { return E_NOTIMPL; }
	STDMETHODIMP get_RegFilterCollection(IDispatch **) override { return E_NOTIMPL; }
	STDMETHODIMP StopWhenReady() override { return E_NOTIMPL; }
	int stops = 0;

private:
	HRESULT run_;
};

TEST_F(SamplePath, StartReportsADeviceInUseApart)
{
	// S_FALSE from Run is a success: the graph has accepted the call while filters are still
	// changing state. The log gathers lines over all rows, so the messages have to differ from
	// each other for the counts of one to hold.
	const struct {
		HRESULT run;
		DShow::StartResult result;
		const wchar_t *message;
	} cases[] = {
		{S_FALSE, DShow::StartResult::Success, nullptr},
		{(HRESULT)0x8007001F, DShow::StartResult::InUse, L"Run failed, device already in use (0x8007001F): "},
		{E_FAIL, DShow::StartResult::Error, L"Run failed (0x80004005): "},
	};
	for (const auto &c : cases) {
		DShow::HDevice graph;
		FakeControl control(c.run);
		*graph.control.put() = &control;
		// Matches the release that the reset at the end of the loop body makes.
		control.AddRef();
		// Takes the place of CreateGraph, which would put a real control in; without it Start
		// would refuse before it reached Run.
		graph.initialized = true;
		EXPECT_EQ(c.result, graph.Start());
		EXPECT_EQ(c.result == DShow::StartResult::Success, graph.Active());
		if (c.message) {
			EXPECT_EQ(1, log.count(DShowLogLevel_Warning, c.message)) << c.message;
		}
		graph.Stop();
		// Stop reaches the graph only after a successful start; a graph that never ran is not
		// stopped.
		EXPECT_EQ(c.result == DShow::StartResult::Success ? 1 : 0, control.stops);
		// Control is declared after graph and would be destroyed first, leaving graph with a
		// dangling pointer.
		graph.control.reset();
	}
}

// The audio branch set up on a hand-made device whose own filter carries the audio pin.
class AudioSetup : public CaptureLibrary {
protected:
	AudioSetup()
	{
		// Builds the real graph, because the audio branch adds and connects filters in it.
		graph.CreateGraph();
		filter.pins = {&pin};
		// The filter is a member and not on the heap; this reference balances the release made in
		// the destructor.
		filter.AddRef();
		*graph.videoFilter.put() = &filter;
		config.useVideoDeviceAudio = true;
	}
	~AudioSetup() override
	{
		// Takes the audio branch down while pin and filter still exist. Members are destroyed in
		// reverse order, so without these two calls graph would be left holding objects that are
		// already gone.
		graph.SetAudioConfig(nullptr);
		graph.videoFilter.reset();
	}
	DShow::HDevice graph;
	FakeFilter filter;
	FakePin pin{PINDIR_OUTPUT, L"Audio"};
	DShow::AudioConfig config;
};

TEST_F(AudioSetup, DefaultOf24BitsAsksForTheNearest16BitType)
{
	// The pin's current format has 24-bit samples, which the default configuration does not take
	// over. Its rate and channel count serve as the wish for a search among the 16-bit rows, where
	// the second one fits 48000 Hz.
	pin.current = NewAudioType(24, 2, 48000);
	pin.audioCaps = {{16, 1, 2, 44100, 44100}, {16, 1, 2, 48000, 48000}};
	ASSERT_TRUE(graph.SetAudioConfig(&config));
	// Turned off to record that the format in use is no longer the pin's default.
	EXPECT_FALSE(config.useDefaultConfig);
	EXPECT_EQ(AudioFormat::PCM16, config.format);
	EXPECT_EQ(48000, config.sampleRate);
	EXPECT_EQ(2, config.channels);
	// The pin must be told about the chosen type once, as it is not the one it already had.
	EXPECT_EQ(1, pin.setFormatCalls);
}

TEST_F(AudioSetup, PinWithoutCurrentFormatUsesItsFirstType)
{
	// Without IAMStreamConfig there is no GetFormat to ask, so the enumerated types are all that
	// is left. The first one is taken although the second is richer.
	pin.hasStreamConfig = false;
	pin.types = {NewAudioType(16, 1, 32000), NewAudioType(16, 2, 48000)};
	ASSERT_TRUE(graph.SetAudioConfig(&config));
	EXPECT_EQ(32000, config.sampleRate);
	EXPECT_EQ(1, config.channels);
	EXPECT_TRUE(graph.audioCapture);
}

TEST_F(AudioSetup, TypeWithoutWaveFormatLeavesTheConfigAsItWas)
{
	pin.types = {NewAudioType(16, 2, 48000)};
	pin.current = NewAudioType(16, 2, 48000);
	pin.current->cbFormat = 4; // too short to hold a WAVEFORMATEX
	// An odd value that no type in the test has, so any write to the field would show.
	config.sampleRate = 12345;
	// Unreadable format data is no reason to fail: the branch is set up and the configuration
	// stays as given.
	ASSERT_TRUE(graph.SetAudioConfig(&config));
	EXPECT_EQ(12345, config.sampleRate);
}

TEST_F(AudioSetup, RenderModeBuildsNoCaptureSink)
{
	pin.current = NewAudioType(16, 2, 48000);
	// DirectSound plays the audio itself, so the pin leads to an output filter in place of a
	// capture sink.
	config.mode = DShow::AudioOutputMode::DirectSound;
	config.sampleRate = 777;
	ASSERT_TRUE(graph.SetAudioConfig(&config));
	EXPECT_FALSE(graph.audioCapture);
	EXPECT_TRUE(graph.audioOutput);
	// With no sink there is no captured format to report, so the rate keeps the caller's value
	// although the pin runs at 48000.
	EXPECT_EQ(777, config.sampleRate);
}

TEST_F(AudioSetup, BuiltInAudioNeedsAVideoDevice)
{
	// The configuration still asks for the video device's own audio, so without that filter there
	// is nowhere to look for the pin.
	graph.videoFilter.reset();
	EXPECT_FALSE(graph.SetAudioConfig(&config));
	EXPECT_EQ(1, log.count(DShowLogLevel_Error,
			       L"Tried to use video device's built-in audio, but no video device is present"));
}

/* Vendor controls ------------------------------------------------------------------ */

class FakeTransport : public EGAVHIDInterface {
public:
	// The list of sent frames belongs to the test, because transports made by the factory may be
	// destroyed before the test looks.
	explicit FakeTransport(std::vector<std::pair<uint8_t, std::vector<uint8_t>>> *sent, bool opens)
		: sent_(sent), opens_(opens)
	{
	}
	EGAVOutcome Open(const ElgatoUVCDeviceId &) override
	{
		// The test decides whether the device seems to be plugged in.
		return EGAVOutcome(opens_ ? EGAVCode::Success : EGAVCode::NoDevice);
	}
	EGAVOutcome Close() override { return EGAVOutcome(EGAVCode::Success); }
	EGAVOutcome ReadInput(std::vector<uint8_t> &, uint8_t, size_t) override { return EGAVOutcome(-1); }
	EGAVOutcome WriteOutput(const std::vector<uint8_t> &bytes, uint8_t report) override
	{
		sent_->emplace_back(report, bytes);
		return EGAVOutcome(EGAVCode::Success);
	}

private:
	std::vector<std::pair<uint8_t, std::vector<uint8_t>>> *sent_;
	bool opens_;
};

TEST_F(CaptureLibrary, UvcRegisterFraming)
{
	std::vector<std::pair<uint8_t, std::vector<uint8_t>>> sent;
	auto hid = std::make_shared<FakeTransport>(&sent, true);
	// The same setting is sent once for each supported device, with the framing that its id calls
	// for.
	for (const ElgatoUVCDeviceId &id : SupportedElgatoUVCDevices()) {
		ElgatoUVCDevice device(hid, IsExtendedFramingDevice(id));
		SetUVCToneMapping(device, 1);
	}
	ASSERT_EQ(3u, sent.size());
	// The first device uses the short frame under report 11; the other two use the extended frame
	// under report 6. The order of the device list therefore matters to this test.
	EXPECT_EQ(11, sent[0].first);
	EXPECT_EQ((std::vector<uint8_t>{0x55, 10, 1, 1}), sent[0].second);
	for (int i = 1; i < 3; i++) {
		EXPECT_EQ(6, sent[i].first);
		EXPECT_EQ((std::vector<uint8_t>{6, 6, 0x55, 2, 10, 1}), sent[i].second);
	}
	ElgatoUVCDevice none(nullptr, true);
	// Without a transport the write reports missing data and does not try to send.
	EXPECT_EQ(EGAVCode::MissingData, WriteUVCRegister(none, 0x55, 10, (const uint8_t *)"\1", 1).code);
}

TEST_F(CaptureLibrary, OutcomeSuccessRules)
{
	// A plain code counts as success when positive and as failure when negative, whereas a system
	// error succeeds only at 0, so the 5 below fails. An HRESULT follows its own rule, under which
	// S_FALSE is a success.
	EXPECT_TRUE(EGAVOutcome(1).Succeeded());
	EXPECT_TRUE(EGAVOutcome(-13).Failed());
	EXPECT_TRUE(EGAVOutcome::FromHRESULT(S_FALSE).Succeeded());
	EXPECT_TRUE(EGAVOutcome::FromHRESULT(E_FAIL).Failed());
	EXPECT_TRUE(EGAVOutcome::FromSystemError(0).Succeeded());
	EXPECT_TRUE(EGAVOutcome::FromSystemError(5).Failed());
	// An outcome nobody has set must not pass for a success.
	EXPECT_TRUE(EGAVOutcome().Failed());
}

TEST_F(CaptureLibrary, HidTransportFindsNoElgatoDeviceUnderWine)
{
	EGAVHID hid;
	EXPECT_EQ(EGAVCode::NoDevice, hid.Open(SupportedElgatoUVCDevices()[0]).code);
	// A failed Open leaves no handle behind, and the write after it is refused with NotOpen.
	EXPECT_EQ(nullptr, hid.Handle());
	EXPECT_EQ(EGAVCode::NotOpen, hid.WriteOutput({1, 2}, 6).code);
}

struct HdrBlockCase {
	const char *name;
	std::vector<uint8_t> block;
	HRESULT hr;
	bool flag;
};

void PrintTo(const HdrBlockCase &c, std::ostream *os) { *os << c.name; }

class HdrFlag : public CaptureLibrary, public ::testing::WithParamInterface<HdrBlockCase> {};

// Builds a 32-byte status block whose first length + 4 bytes add up to zero modulo 256. For type
// 7, length 2 and flags 2 the sum is 11, so byte 3 becomes 245.
std::vector<uint8_t> status_block(uint8_t type, uint8_t length, uint8_t flags, bool fix_sum = true)
{
	std::vector<uint8_t> b(32, 0);
	b[0] = type;
	b[2] = length;
	b[4] = flags;
	// A length that reaches past the block gets no checksum, as summing it would read beyond the
	// vector.
	if (fix_sum && length + 3 < 32) {
		uint8_t sum = 0;
		for (int i = 0; i <= length + 3; i++)
			sum = (uint8_t)(sum + b[i]);
		b[3] = (uint8_t)(b[3] - sum);
	}
	return b;
}

TEST_P(HdrFlag, ReadsTheStatusBlock)
{
	const HdrBlockCase &c = GetParam();
	FakeFilter filter;
	filter.hasPropertySet = true;
	filter.onGet = [&](const GUID &, DWORD id, BYTE *data, DWORD size) {
		// Checks that each half is asked for with exactly 16 bytes, which is also what the copy
		// below relies on.
		EXPECT_EQ(16u, size);
		memcpy(data, c.block.data() + (id == 720 ? 0 : 16), 16);
		return S_OK;
	};
	ElgatoPropertyAccess access(&filter, 2);
	// Starts at the opposite of the expected value, so the call has to write it. For the failing
	// cases this means that the flag must be set to false along with the error.
	bool flag = !c.flag;
	EXPECT_EQ(c.hr, access.ReadHdrFlag(flag));
	EXPECT_EQ(c.flag, flag);
}

// Bit 0x02 of the flags means HDR, and 0x08 alone does not. A block of zeros has a valid sum and
// reads as no HDR, while the cases with a wrong sum, an overlong length or another type all fail.
INSTANTIATE_TEST_SUITE_P(
	Blocks, HdrFlag,
	::testing::Values(HdrBlockCase{"type7_hdr", status_block(7, 2, 0x02), S_OK, true},
			  HdrBlockCase{"type7_sdr", status_block(7, 2, 0x08), S_OK, false},
			  HdrBlockCase{"all_zero", std::vector<uint8_t>(32, 0), S_OK, false},
			  HdrBlockCase{"bad_sum", status_block(7, 2, 0x02, false), E_FAIL, false},
			  // The device's length byte names bytes past the 32 read.
			  HdrBlockCase{"length_255", status_block(7, 255, 0x02, false), E_FAIL, false},
			  HdrBlockCase{"other_type", status_block(3, 2, 0x02), E_FAIL, false}),
	[](const ::testing::TestParamInfo<HdrBlockCase> &info) { return std::string(info.param.name); });

TEST_F(CaptureLibrary, PropertyAccessChecksItsKind)
{
	FakeFilter filter;
	filter.hasPropertySet = true;
	ElgatoPropertyAccess kind1(&filter, 1);
	// The encoder type belongs to another kind of device, so the call is refused before anything
	// reaches the filter.
	EXPECT_EQ(E_FAIL, kind1.SetEncoderTypeProperty(1));
	EXPECT_TRUE(filter.sets.empty());
	ElgatoPropertyAccess none(nullptr, 2);
	EXPECT_EQ(E_POINTER, none.SetEncoderTypeProperty(1));
	uint8_t small[16];
	// The status block has 32 bytes, so a buffer of 16 is turned down before any read.
	EXPECT_EQ(E_INVALIDARG, kind1.ReadStatusBlock(small, sizeof(small)));
}

TEST_F(CaptureLibrary, ToneMappingLeavesFiltersWithoutPropertiesAlone)
{
	FakeFilter filter;
	// The filter offers no property set, and this has to pass in silence: no write, and no log
	// line either.
	SetToneMapping(&filter, true);
	EXPECT_TRUE(log.lines.empty());
	EXPECT_TRUE(filter.sets.empty());
}

TEST_F(CaptureLibrary, ElgatoPropertyAnsweredSkipsTheUvcDevices)
{
	std::vector<std::pair<uint8_t, std::vector<uint8_t>>> sent;
	int transports = 0;
	// Counts how often a HID transport is asked for, which shows whether the UVC devices were
	// tried at all.
	SetElgatoTransportFactory([&] {
		transports++;
		return std::make_shared<FakeTransport>(&sent, true);
	});
	FakeFilter filter;
	filter.hasPropertySet = true;
	filter.onSet = [](const PropertyCall &call) {
		// Accepts property 722 and nothing else, so the attempts before it fail and are still
		// recorded.
		return call.id == 722 ? S_OK : E_PROP_ID_UNSUPPORTED;
	};
	SetToneMapping(&filter, false);
	// Once the filter has answered, looking for a UVC device would be needless and might reach a
	// different device.
	EXPECT_EQ(0, transports);
	EXPECT_EQ(1, log.count(DShowLogLevel_Info, L"Elgato GC4K60ProMK2 tonemapper enable=0"));
	// The AVerMedia record: instance (enable, 0), data with enable at byte 24.
	ASSERT_GE(filter.sets.size(), 2u);
	EXPECT_EQ(2u, filter.sets[0].id);
	EXPECT_EQ(8u, filter.sets[0].instance.size());
	EXPECT_EQ(32u, filter.sets[0].data.size());

	// With every property refused, one transport is made for each of the three supported devices,
	// and each sends one frame.
	filter.onSet = [](const PropertyCall &) { return E_PROP_SET_UNSUPPORTED; };
	SetToneMapping(&filter, true);
	EXPECT_EQ(3, transports);
	EXPECT_EQ(3u, sent.size());
	EXPECT_EQ(1, log.count(DShowLogLevel_Info, L"Elgato UVC device (PID = 0x008A) tonemapper enable=1"));
	// The factory refers to locals of this test and would outlive them if it stayed registered.
	SetElgatoTransportFactory(nullptr);
}

// A device filter's kernel-streaming side: topology nodes and node properties.
class FakeKs : public Unknown<KsControl, KsTopologyInfo> {
public:
	std::vector<GUID> nodes;
	// The size a read claims to have returned; the test lowers it to imitate a device that answers
	// with less.
	ULONG readBytes = 20;
	std::vector<std::pair<ULONG, std::vector<BYTE>>> writes; // node, data

	STDMETHODIMP QueryInterface(REFIID, void **ppv) override
	{
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	STDMETHODIMP KsProperty(PKSPROPERTY property, ULONG length, void *data, ULONG size, ULONG *returned) override
	{
		// A node request is the 24-byte KSPROPERTY followed by the node number and a reserved
		// word, 32 bytes in all. The seventh ULONG, at byte 24, is therefore the node.
		EXPECT_EQ(32u, length);
		const ULONG node = ((ULONG *)property)[6]; // after the 24-byte KSPROPERTY
		// A read gives zeros, so whatever is set in the record written later was put there by the
		// library.
		if (property->Flags == (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY)) {
			memset(data, 0, size);
			*returned = readBytes;
			return S_OK;
		}
		EXPECT_EQ((ULONG)(KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY), property->Flags);
		writes.emplace_back(node, std::vector<BYTE>((BYTE *)data, (BYTE *)data + size));
		return S_OK;
	}
	STDMETHODIMP get_NumCategories(DWORD *) override { return E_NOTIMPL; }
	STDMETHODIMP get_Category(DWORD, GUID *) override { return E_NOTIMPL; }
	STDMETHODIMP get_NumConnections(DWORD *) override { return E_NOTIMPL; }
	STDMETHODIMP get_ConnectionInfo(DWORD, void *) override { return E_NOTIMPL; }
	STDMETHODIMP get_NodeName(DWORD, WCHAR *, DWORD, DWORD *) override { return E_NOTIMPL; }
	STDMETHODIMP get_NumNodes(DWORD *count) override
	{
		*count = (DWORD)nodes.size();
		return S_OK;
	}
	STDMETHODIMP get_NodeType(DWORD node, GUID *type) override
	{
		*type = nodes[node];
		return S_OK;
	}
};

TEST_F(CaptureLibrary, Gc553PropertyGoesToTheLastDeviceSpecificNode)
{
	const GUID dev_specific = {0x941C7AC0, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
	FakeKs ks;
	// Nodes 0 and 2 have the wanted type and node 3 does not, so taking the first match or simply
	// the last node would both go wrong.
	ks.nodes = {dev_specific, GUID_NULL, dev_specific, GUID_NULL};
	FakeFilter filter;
	filter.extra = [&](REFIID riid) -> IUnknown * {
		// Both interfaces bring their own IUnknown base, so a cast has to choose one; the caller
		// uses the returned pointer as the very interface it asked for.
		if (riid == iid_ks_control)
			return static_cast<KsControl *>(&ks);
		if (riid == iid_ks_topology_info)
			return static_cast<KsTopologyInfo *>(&ks);
		return nullptr;
	};
	EXPECT_TRUE(SetGC553ToneMapping(&filter, true));
	ASSERT_EQ(1u, ks.writes.size());
	EXPECT_EQ(2u, ks.writes[0].first);
	EXPECT_EQ(2, ks.writes[0].second[15]);
	EXPECT_EQ(1, ks.writes[0].second[17]);
	EXPECT_EQ(1, log.count(DShowLogLevel_Info, L"AVerMedia GC553 tonemapper enable=1"));

	// A read that returns 16 bytes in place of 20 is too short to modify and write back, so the
	// write is left out and the count stays at 1.
	ks.readBytes = 16;
	EXPECT_FALSE(SetGC553ToneMapping(&filter, false));
	EXPECT_EQ(1u, ks.writes.size());
	// Without a node of the wanted type there is nowhere to send the property.
	ks.nodes = {GUID_NULL};
	EXPECT_FALSE(SetGC553ToneMapping(&filter, false));
}

TEST_F(CaptureLibrary, EncodedFamiliesByNameAndPin)
{
	// A name of no known family gives null, so callers have to check before using the result.
	EXPECT_EQ(nullptr, DShow::EncodedDeviceForName(L"USB Camera"));
	const DShow::EncodedDevice *hauppauge = DShow::EncodedDeviceForName(L"Hauppauge HD PVR Capture");
	ASSERT_NE(nullptr, hauppauge);
	EXPECT_EQ(AudioFormat::AC3, hauppauge->audioFormat);
	EXPECT_EQ(0x1100u, hauppauge->audioPacketId);
	EXPECT_EQ(0x1011u, hauppauge->videoPacketId);
	EXPECT_EQ(0x44u, DShow::EncodedDeviceForName(L"AVerMedia C875")->videoPacketId);
	EXPECT_EQ(2001u, DShow::EncodedDeviceForName(L"IT9910 Capture")->videoPacketId);
	// Where no name is known, the kind of pin picks the packet ids; false gives the same audio id
	// as the Hauppauge entry.
	EXPECT_EQ(0x010Fu, DShow::EncodedDeviceForPin(true).audioPacketId);
	EXPECT_EQ(0x1100u, DShow::EncodedDeviceForPin(false).audioPacketId);
}

TEST_F(CaptureLibrary, It9910PropertyRecord)
{
	FakeFilter encoder;
	encoder.hasPropertySet = true;
	encoder.onSet = [](const PropertyCall &) { return S_OK; };
	EXPECT_TRUE(DShow::SetIT9910Property(&encoder, true));
	ASSERT_EQ(1u, encoder.sets.size());
	const PropertyCall &call = encoder.sets[0];
	EXPECT_EQ(0x9910E001u, call.id);
	ASSERT_EQ(8u, call.instance.size());
	ASSERT_EQ(28u, call.data.size());
	// Copied out of the byte vector to read the 28 bytes as seven words; the first holds the
	// record's own size and the last the switch.
	DWORD words[7];
	memcpy(words, call.data.data(), 28);
	EXPECT_EQ(28u, words[0]);
	EXPECT_EQ(0x38384001u, words[4]);
	EXPECT_EQ(1u, words[6]);
	encoder.onSet = [](const PropertyCall &) { return E_FAIL; };
	// The filter's refusal comes back as false, so the caller learns that the setting did not
	// take.
	EXPECT_FALSE(DShow::SetIT9910Property(&encoder, false));
}

} // namespace
