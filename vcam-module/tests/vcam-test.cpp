/*
 * Tests the virtual camera module from outside, as a COM server and as a DirectShow source.
 * Filters come from private module copies and run either in a grabber graph or connected straight
 * to a SinkFilter whose gates can hold the worker at a chosen step. Frame sources are a writer
 * peer, the placeholder picture or a deliberately spoiled queue header. Expected images are
 * computed here and compared byte for byte. Filters and pins must be released before their module
 * copy goes and before COM is uninitialized, which decides the order of members, locals and
 * teardown steps.
 */
#include <gtest/gtest.h>

#include "vcam-harness.h"
#include "frame-scaler.h"
#include "queue-peer.h"
#include "sink-filter.h"

#include <gdiplus.h>

#include <future>
#include <string>
#include <vector>

namespace {

// COM for the test's thread, multithreaded like a capture application's worker.
class VcamTest : public testing::Test {
protected:
	// S_FALSE (COM already initialized on this thread) passes too, and also needs the matching
	// CoUninitialize.
	void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
	void TearDown() override { CoUninitialize(); }
};

/* ------------------------------------------------------------------------- */
/* The COM server                                                            */

using VcamCom = VcamTest;

TEST_F(VcamCom, ClassObjectEdgeCases)
{
	ModuleCopy module(false);
	ASSERT_TRUE(module.loaded());
	// A non-null start value shows whether the failing call really clears the output pointer.
	IUnknown *out = (IUnknown *)1;
	EXPECT_EQ(E_POINTER, module.get_class_object(vcam_clsid, IID_IClassFactory, nullptr));
	EXPECT_EQ(E_NOINTERFACE, module.get_class_object(vcam_clsid, IID_IPersist, (void **)&out));
	EXPECT_EQ(nullptr, out);
	// An interface id stands in for a class the module does not serve.
	EXPECT_EQ(E_INVALIDARG, module.get_class_object(IID_IUnknown, IID_IUnknown, (void **)&out));
	EXPECT_EQ(nullptr, out);

	IClassFactory *factory = nullptr;
	ASSERT_EQ(S_OK, module.get_class_object(vcam_clsid, IID_IClassFactory, (void **)&factory));
	EXPECT_EQ(2u, factory->AddRef()) << "a new factory holds one reference";
	factory->Release();

	// Any non-null outer asks for aggregation, so the factory itself will do. IID_IUnknown is the
	// one interface an aggregating caller may ask for, so the refusal is due to the outer and not
	// to the interface.
	IUnknown *outer = factory;
	IBaseFilter *filter = (IBaseFilter *)1;
	EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(outer, IID_IUnknown, (void **)&filter));
	EXPECT_EQ(nullptr, filter);
	EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, IID_IBaseFilter, nullptr));
	// The factory is still referenced here, so S_OK shows that it does not keep the module loaded.
	EXPECT_EQ(S_OK, module.can_unload_now()) << "factories are not counted";
	factory->Release();
}

TEST_F(VcamCom, ServerCountFollowsFiltersAndLocks)
{
	ModuleCopy module(false);
	ASSERT_TRUE(module.loaded());
	com_ptr<IClassFactory> factory;
	ASSERT_EQ(S_OK, module.get_class_object(vcam_clsid, IID_IClassFactory, (void **)factory.put()));

	IBaseFilter *filter = module.create_filter();
	ASSERT_TRUE(filter);
	EXPECT_EQ(S_FALSE, module.can_unload_now());
	// The server count follows objects, not references: going from two references back to one must
	// not make the module unloadable.
	filter->AddRef();
	filter->Release();
	EXPECT_EQ(S_FALSE, module.can_unload_now());
	EXPECT_EQ(0u, filter->Release());
	EXPECT_EQ(S_OK, module.can_unload_now());

	// A lock alone must hold the module, as no filter exists at this point.
	factory->LockServer(TRUE);
	EXPECT_EQ(S_FALSE, module.can_unload_now());
	factory->LockServer(FALSE);
	EXPECT_EQ(S_OK, module.can_unload_now());
}

TEST_F(VcamCom, CreateInstanceAnswersTheRequestedInterface)
{
	ModuleCopy module(false);
	com_ptr<IClassFactory> factory;
	ASSERT_EQ(S_OK, module.get_class_object(vcam_clsid, IID_IClassFactory, (void **)factory.put()));
	IUnknown *out = nullptr;
	// The pin interface belongs to the filter's pin, not to the filter. The object made for this
	// request has to be destroyed on the failure path, which the unload check below reveals.
	EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IPin, (void **)&out));
	EXPECT_EQ(nullptr, out);
	EXPECT_EQ(S_OK, module.can_unload_now()) << "the refused filter is gone";

	com_ptr<IMediaFilter> media_filter;
	ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IMediaFilter, (void **)media_filter.put()));
	com_ptr<IAMFilterMiscFlags> flags;
	ASSERT_EQ(S_OK, media_filter->QueryInterface(IID_IAMFilterMiscFlags, (void **)flags.put()));
	EXPECT_EQ((ULONG)AM_FILTER_MISC_FLAGS_IS_SOURCE, flags->GetMiscFlags());
	// The filter has joined no graph, so the name read here is the one it gives itself.
	FILTER_INFO info = {};
	com_ptr<IBaseFilter> base;
	media_filter->QueryInterface(IID_IBaseFilter, (void **)base.put());
	ASSERT_EQ(S_OK, base->QueryFilterInfo(&info));
	EXPECT_STREQ(L"VCamFilter", info.achName);
}

/* ------------------------------------------------------------------------- */
/* The size the filter offers                                                */

struct OfferCase {
	// The last three fields are what the pin must offer, not what the text says. A null size_file
	// means that no file is written. Intervals are in units of 100 ns: 333333 is about 30 frames a
	// second, 166666 about 60.
	const char *name;
	const char *size_file;
	int width, height;
	long long interval;
};

// googletest finds this by its name and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const OfferCase &c, std::ostream *os) { *os << c.name; }

class VcamSizeFile : public VcamTest, public testing::WithParamInterface<OfferCase> {};

TEST_P(VcamSizeFile, PinOffersThreeFormatsAtTheFileSize)
{
	const OfferCase c = GetParam();
	ModuleCopy module(false, c.size_file);
	com_ptr<IBaseFilter> filter;
	*filter.put() = module.create_filter();
	ASSERT_TRUE(filter);
	com_ptr<IPin> pin;
	ASSERT_EQ(S_OK, filter->FindPin(L"Output Pin", pin.put()));
	com_ptr<IAMStreamConfig> config;
	ASSERT_EQ(S_OK, pin->QueryInterface(IID_IAMStreamConfig, (void **)config.put()));
	int count = 0, size = 0;
	config->GetNumberOfCapabilities(&count, &size);
	ASSERT_EQ(3, count);
	// The order is part of the check: index 0 is NV12, 1 is I420 and 2 is YUY2. The direct sink
	// test below relies on index 2.
	const GUID subtypes[3] = {subtype_nv12, subtype_i420, subtype_yuy2};
	for (int i = 0; i < 3; i++) {
		AM_MEDIA_TYPE *mt = nullptr;
		VIDEO_STREAM_CONFIG_CAPS caps;
		ASSERT_EQ(S_OK, config->GetStreamCaps(i, &mt, (BYTE *)&caps));
		const VIDEOINFOHEADER *vih = (const VIDEOINFOHEADER *)mt->pbFormat;
		EXPECT_EQ(subtypes[i], mt->subtype);
		EXPECT_EQ(c.width, vih->bmiHeader.biWidth);
		EXPECT_EQ(c.height, vih->bmiHeader.biHeight);
		EXPECT_EQ(c.interval, vih->AvgTimePerFrame);
		// GetStreamCaps hands over both blocks, and the format block must go first because its
		// pointer lies in mt.
		CoTaskMemFree(mt->pbFormat);
		CoTaskMemFree(mt);
	}
}

// A bad width, height or zero interval drops the whole text: 1280x720x0 gives 1920x1080 and
// 333333, not 1280x720. The huge interval differs. 9223372036854775808 is 2^63, one more than a
// signed 64-bit value holds, and there only the interval falls back while 640x360 is kept.
INSTANTIATE_TEST_SUITE_P(
	Table, VcamSizeFile,
	testing::Values(OfferCase{"written_by_output", "1280x720x166666", 1280, 720, 166666},
			OfferCase{"absent", nullptr, 1920, 1080, 333333},
			OfferCase{"zero_width", "0x720x333333", 1920, 1080, 333333},
			OfferCase{"odd_width", "1281x720x333333", 1920, 1080, 333333},
			OfferCase{"too_large", "99999x99999x333333", 1920, 1080, 333333},
			OfferCase{"negative", "-2x720x333333", 1920, 1080, 333333},
			OfferCase{"interval_zero", "1280x720x0", 1920, 1080, 333333},
			OfferCase{"interval_huge", "640x360x9223372036854775808", 640, 360, 333333},
			OfferCase{"letters", "wide by tall", 1920, 1080, 333333},
			OfferCase{"empty", "", 1920, 1080, 333333}),
	[](const testing::TestParamInfo<OfferCase> &info) { return std::string(info.param.name); });

/* ------------------------------------------------------------------------- */
/* Frames through a DirectShow graph                                         */

int32_t target_of(const GUID &subtype)
{
	// Whatever is neither I420 nor YUY2 is treated as NV12.
	if (subtype == subtype_i420)
		return FRAME_SCALER_I420;
	if (subtype == subtype_yuy2)
		return FRAME_SCALER_YUY2;
	return FRAME_SCALER_NV12;
}

std::vector<uint8_t> convert(const std::vector<uint8_t> &nv12, int sw, int sh, const GUID &subtype, int dw, int dh)
{
	frame_scaler s;
	// The scaler takes the destination size before the source size, the reverse of this function's
	// parameters. It must be initialized before its output size can be asked for.
	frame_scaler_init(&s, target_of(subtype), dw, dh, sw, sh);
	std::vector<uint8_t> out(frame_scaler_dst_size(&s));
	frame_scaler_run(&s, out.data(), nv12.data());
	return out;
}

// placeholder.png as NV12, converted here the way the filter must: BT.601 studio range
// per pixel, chroma averaged over 2 x 2 blocks.
std::vector<uint8_t> placeholder_nv12(int &w, int &h)
{
	ULONG_PTR token = 0;
	Gdiplus::GdiplusStartupInput input;
	Gdiplus::GdiplusStartup(&token, &input, nullptr);
	std::vector<uint8_t> nv12;
	{
		// The bitmap lives in an inner block so that it is destroyed before GdiplusShutdown, after
		// which no GDI+ object may be used.
		Gdiplus::Bitmap bitmap((built_module_dir() + L"\\placeholder.png").c_str());
		w = (int)bitmap.GetWidth();
		h = (int)bitmap.GetHeight();
		Gdiplus::Rect rect(0, 0, w, h);
		Gdiplus::BitmapData data;
		// If the lock fails, nv12 stays empty.
		if (bitmap.LockBits(&rect, Gdiplus::ImageLockModeRead, PixelFormat24bppRGB, &data) == Gdiplus::Ok) {
			// One byte of luma per pixel plus half as much chroma: 640 x 360 takes 230400 + 115200
			// = 345600 bytes.
			nv12.assign((size_t)w * h * 3 / 2, 0);
			std::vector<int> u((size_t)w * h), v((size_t)w * h);
			for (int y = 0; y < h; y++) {
				// Stride is the distance between rows in bytes, padding included, and is negative
				// for a bottom-up bitmap, hence the signed type.
				const uint8_t *row = (const uint8_t *)data.Scan0 + (ptrdiff_t)y * data.Stride;
				for (int x = 0; x < w; x++) {
					// GDI+ stores 24-bit pixels as blue, green, red.
					const int b = row[3 * x], g = row[3 * x + 1], r = row[3 * x + 2];
					// White gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235; black gives 16.
					nv12[(size_t)y * w + x] = (uint8_t)(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
					// The weights add up to 0, so any grey gives 128. The shift rounds negative
					// sums down: pure red gives -9562 >> 8 = -38, hence 90.
					u[(size_t)y * w + x] = (uint8_t)(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
					v[(size_t)y * w + x] = (uint8_t)(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
				}
			}
			// Each step reads column x + 1 and row y + 1, so the picture's width and height must
			// both be even.
			for (int y = 0; y < h; y += 2) {
				for (int x = 0; x < w; x += 2) {
					auto sum = [&](const std::vector<int> &p) {
						return p[(size_t)y * w + x] + p[(size_t)y * w + x + 1] + p[(size_t)(y + 1) * w + x] +
						       p[(size_t)(y + 1) * w + x + 1];
					};
					// Chroma follows the w * h luma bytes in rows of w bytes, one U, V pair for
					// two columns, so x serves directly as the byte offset. For 640 x 360 at x =
					// 2, y = 2 that is 230400 + 640 + 2 = 231042.
					uint8_t *uv = nv12.data() + (size_t)w * h + (size_t)(y / 2) * w + x;
					// The average is cut off, not rounded: 128 + 128 + 128 + 129 = 513 gives 128.
					// The comparison is exact, so a different rounding would fail the tests.
					uv[0] = (uint8_t)(sum(u) >> 2);
					uv[1] = (uint8_t)(sum(v) >> 2);
				}
			}
			bitmap.UnlockBits(&data);
		}
	}
	Gdiplus::GdiplusShutdown(token);
	return nv12;
}

std::vector<uint8_t> expected_placeholder(const GUID &subtype, int w, int h)
{
	int pw = 0, ph = 0;
	const std::vector<uint8_t> nv12 = placeholder_nv12(pw, ph);
	// At its own size the NV12 picture is expected as it is; other sizes and formats go through
	// the scaler.
	if (pw == w && ph == h && subtype == subtype_nv12)
		return nv12;
	return convert(nv12, pw, ph, subtype, w, h);
}

// width, height and interval are what the connected type must show; a null size_file leaves the
// filter at its defaults.
struct GraphCase {
	const char *name;
	GUID subtype;
	const char *size_file;
	int width, height;
	long long interval;
};

void PrintTo(const GraphCase &c, std::ostream *os) { *os << c.name; }

// A filter of a private module copy in a running grabber graph.
struct RunningFilter {
	// Members are destroyed in reverse order: the graph stops and lets go, the filter is released,
	// and only then is the module unloaded. Do not reorder them.
	ModuleCopy module;
	com_ptr<IBaseFilter> filter;
	GrabberGraph graph;
	HRESULT built = E_FAIL;

	RunningFilter(bool placeholder, const char *size_file, const GUID &subtype) : module(placeholder, size_file)
	{
		*filter.put() = module.create_filter();
		// built keeps the first failure or the result of run. It stays E_FAIL when no filter could
		// be created, so testing it alone covers all the steps.
		if (filter && SUCCEEDED(built = graph.build(filter.get(), subtype)))
			built = graph.run();
	}
};

void expect_type(GrabberGraph &graph, const GraphCase &c)
{
	AM_MEDIA_TYPE mt = graph.connected_type();
	// A failed ASSERT leaves only this helper; the calling test goes on.
	ASSERT_TRUE(mt.pbFormat);
	const VIDEOINFOHEADER *vih = (const VIDEOINFOHEADER *)mt.pbFormat;
	EXPECT_EQ(c.subtype, mt.subtype);
	EXPECT_EQ(c.width, vih->bmiHeader.biWidth);
	EXPECT_EQ(c.height, vih->bmiHeader.biHeight);
	EXPECT_EQ(c.interval, vih->AvgTimePerFrame);
	CoTaskMemFree(mt.pbFormat);
}

class VcamGrabberPlaceholder : public VcamTest, public testing::WithParamInterface<GraphCase> {};

TEST_P(VcamGrabberPlaceholder, ProgramAbsentGivesThePlaceholder)
{
	const GraphCase c = GetParam();
	// No writer is started, so the placeholder is what the filter has to show from the first frame
	// on.
	RunningFilter running(true, c.size_file, c.subtype);
	ASSERT_TRUE(SUCCEEDED(running.built)) << std::hex << running.built;
	expect_type(running.graph, c);
	std::vector<uint8_t> frame;
	ASSERT_TRUE(running.graph.frames.next_frame(frame));
	const std::vector<uint8_t> expected = expected_placeholder(c.subtype, c.width, c.height);
	ASSERT_EQ(expected.size(), frame.size());
	EXPECT_TRUE(expected == frame);
}

TEST_P(VcamGrabberPlaceholder, WithoutThePictureEveryByteIs127)
{
	const GraphCase c = GetParam();
	RunningFilter running(false, c.size_file, c.subtype);
	ASSERT_TRUE(SUCCEEDED(running.built)) << std::hex << running.built;
	std::vector<uint8_t> frame;
	ASSERT_TRUE(running.graph.frames.next_frame(frame));
	// The expected vector takes its length from the frame, so this checks the content and not the
	// size. The value is the same for luma and chroma bytes in all the formats.
	EXPECT_EQ(std::vector<uint8_t>(frame.size(), 127), frame);
}

INSTANTIATE_TEST_SUITE_P(
	Formats, VcamGrabberPlaceholder,
	testing::Values(GraphCase{"nv12_default", subtype_nv12, nullptr, 1920, 1080, 333333},
			GraphCase{"yuy2_size_file", subtype_yuy2, "1280x720x166666", 1280, 720, 166666},
			GraphCase{"i420_size_file", subtype_i420, "640x360x333333", 640, 360, 333333},
			GraphCase{"nv12_picture_size", subtype_nv12, "640x360x333333", 640, 360, 333333}),
	[](const testing::TestParamInfo<GraphCase> &info) { return std::string(info.param.name); });

// The writer's size and the expected output size are separate, so that a case can ask for scaling.
struct WriterCase {
	const char *name;
	GUID subtype;
	int writer_width, writer_height;
	// When set, the filter is built before the writer starts, at the size file's size.
	const char *size_file;
	int width, height;
};

void PrintTo(const WriterCase &c, std::ostream *os) { *os << c.name; }

class VcamGrabberWriter : public VcamTest, public testing::WithParamInterface<WriterCase> {};

TEST_P(VcamGrabberWriter, WriterFramesArriveThenThePlaceholder)
{
	const WriterCase c = GetParam();
	const std::wstring writer_args = L"write " + std::to_wstring(c.writer_width) + L" " +
					 std::to_wstring(c.writer_height) + L" 333333";
	QueuePeer writer;
	// Without a size file the writer has to come first, so that the filter can take its size from
	// the queue: the 720p case expects 1280x720, not the default 1920x1080.
	if (!c.size_file) {
		ASSERT_TRUE(writer.start(writer_args));
	}
	RunningFilter running(true, c.size_file, c.subtype);
	ASSERT_TRUE(SUCCEEDED(running.built)) << std::hex << running.built;
	// Here the size file has already fixed the output, so the writer's 1920x1080 frames must
	// arrive scaled to 640x360.
	if (c.size_file) {
		ASSERT_TRUE(writer.start(writer_args));
	}

	const std::vector<uint8_t> expected =
		convert(queue_peer_pattern(c.writer_width, c.writer_height), c.writer_width, c.writer_height, c.subtype,
			c.width, c.height);
	std::vector<uint8_t> frame;
	// Placeholder frames may still come before the writer's first one, so the wait skips frames
	// that do not match.
	EXPECT_TRUE(running.graph.frames.wait_for_frame([&](const std::vector<uint8_t> &f) { return f == expected; }, frame))
		<< "the writer's frames did not arrive";

	ASSERT_TRUE(writer.stop());
	const std::vector<uint8_t> placeholder = expected_placeholder(c.subtype, c.width, c.height);
	EXPECT_TRUE(running.graph.frames.wait_for_frame([&](const std::vector<uint8_t> &f) { return f == placeholder; }, frame))
		<< "no placeholder after the writer stopped";
}

INSTANTIATE_TEST_SUITE_P(
	Formats, VcamGrabberWriter,
	testing::Values(WriterCase{"nv12_1080p", subtype_nv12, 1920, 1080, nullptr, 1920, 1080},
			WriterCase{"i420_720p", subtype_i420, 1280, 720, nullptr, 1280, 720},
			WriterCase{"yuy2_scaled_to_360p", subtype_yuy2, 1920, 1080, "640x360x333333", 640, 360}),
	[](const testing::TestParamInfo<WriterCase> &info) { return std::string(info.param.name); });

/* ------------------------------------------------------------------------- */
/* Our own sink, connected directly                                          */

using VcamSink = VcamTest;

// Our filter of a private module copy, connected straight to our sink and running.
class VcamSinkRunning : public VcamTest {
protected:
	// Nothing is connected yet: a test first sets the sink's options and gates, then calls
	// connect_and_run.
	void SetUp() override
	{
		VcamTest::SetUp();
		*filter_.put() = module_.create_filter();
		ASSERT_TRUE(filter_);
		sink_ = new SinkFilter;
		// The fixture's own reference keeps the sink readable after both ends have disconnected;
		// TearDown gives it back.
		sink_->AddRef();
	}
	void TearDown() override
	{
		// out_ is empty when the test ended before connecting. The pin and the filter are released
		// here, while COM is initialized and module_ is still loaded.
		if (out_)
			out_->Disconnect();
		sink_->Disconnect();
		out_.reset();
		filter_.reset();
		sink_->Release();
		VcamTest::TearDown();
	}
	void connect_and_run()
	{
		ASSERT_EQ(S_OK, filter_->FindPin(L"Output Pin", out_.put()));
		// A null type leaves the choice of format to the pins.
		ASSERT_EQ(S_OK, out_->Connect(static_cast<IPin *>(sink_), nullptr));
		// The sink runs before the source so that it is ready for the first frame.
		sink_->Run(0);
		ASSERT_EQ(S_OK, filter_->Pause());
		ASSERT_EQ(S_OK, filter_->Run(0));
	}
	// Stop on another thread, so that a Stop that never returns fails the case instead of
	// hanging it.
	std::future<HRESULT> stop_async()
	{
		// The future of std::async waits in its destructor until Stop returns, so a test that
		// gives up must open the gate it closed.
		return std::async(std::launch::async, [this] { return filter_->Stop(); });
	}

	// Declared first and so destroyed last, after the pointers to objects whose code it holds.
	ModuleCopy module_{true};
	com_ptr<IBaseFilter> filter_;
	SinkFilter *sink_ = nullptr;
	com_ptr<IPin> out_;
};

// A downstream filter may hold Receive (a renderer waiting for the sample's time) until it is
// flushed. Stop must still return, the pin may be disconnected, and the held frame is the last
// one the sink is offered.
TEST_F(VcamSinkRunning, StopAndDisconnectWhileTheSinkHoldsAFrame)
{
	// Closed before the stream starts, so the very first frame is held.
	sink_->receive_gate.close();
	connect_and_run();
	ASSERT_TRUE(sink_->receive_gate.wait_held()) << "no frame reached the sink";

	std::future<HRESULT> stopped = stop_async();
	const bool returned = stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
	if (!returned)
		sink_->receive_gate.open(); // lets the case end instead of hanging
	ASSERT_TRUE(returned) << "Stop waited for the frame the sink holds";
	EXPECT_EQ(S_OK, stopped.get());
	EXPECT_EQ(S_OK, out_->Disconnect());
	sink_->Disconnect();
	// The held call is already counted, so any increase after this means a further frame.
	const int offered = sink_->receives();
	// The worker must get out of Receive before the filter is destroyed, as destruction joins it.
	sink_->receive_gate.open();
	// Destroying the filter joins its worker: whatever it was to send has been sent.
	filter_.reset();
	EXPECT_EQ(offered, sink_->receives()) << "a frame was sent after Stop returned";
}

// Stop returns only once the frame being taken and written is done: the graph disconnects
// the pin and frees the buffers right after Stop, and a frame still being written would
// write into freed memory inside the host's process.
TEST_F(VcamSinkRunning, StopWaitsForTheFrameBeingWritten)
{
	// Must be set before connecting, because the pins settle the allocator then; buffer_gate acts
	// only in the sink's own allocator.
	sink_->provide_allocator = true;
	connect_and_run();
	std::vector<uint8_t> frame;
	// One complete frame proves that the stream works before the gate closes.
	ASSERT_TRUE(sink_->frames.next_frame(frame)) << "no frame reached the sink";

	sink_->buffer_gate.close();
	ASSERT_TRUE(sink_->buffer_gate.wait_held()) << "the worker took no further sample";
	std::future<HRESULT> stopped = stop_async();
	// A bounded look for something that must not happen: with the worker inside its frame,
	// Stop cannot be done however long it is given.
	EXPECT_EQ(std::future_status::timeout, stopped.wait_for(std::chrono::milliseconds(300)))
		<< "Stop returned while a frame was still being taken";
	// The check above is an EXPECT so that this line runs even when it fails and the worker is let
	// go.
	sink_->buffer_gate.open();
	ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(30)));
	EXPECT_EQ(S_OK, stopped.get());
}

// A source filter delivers nothing once Stop has returned: the graph then disconnects the
// pin and the host frees the sink, so a frame that was written before Stop and sent after it
// would reach freed objects. The worker is held between writing a frame and sending it.
TEST_F(VcamSinkRunning, NothingIsSentOnceStopHasReturned)
{
	sink_->provide_allocator = true;
	connect_and_run();
	std::vector<uint8_t> frame;
	ASSERT_TRUE(sink_->frames.next_frame(frame)) << "no frame reached the sink";

	sink_->time_gate.close();
	ASSERT_TRUE(sink_->time_gate.wait_held()) << "the worker wrote no further frame";
	// The count is read on the stopping thread directly after Stop, so a frame sent between the
	// return and a later read cannot hide in it.
	std::future<int> stopped = std::async(std::launch::async, [this] {
		filter_->Stop();
		return sink_->receives();
	});
	// Before the frame is let go, a Stop that does not wait for it has returned (a bounded
	// look: one that waits cannot return meanwhile).
	stopped.wait_for(std::chrono::milliseconds(300));
	sink_->time_gate.open();
	ASSERT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(30)));
	// A frame sent while Stop was waiting is included, which is allowed; only one sent later makes
	// the counts differ.
	const int offered_before_return = stopped.get();
	// Destroying the filter joins its worker: whatever it was to send has been sent.
	out_->Disconnect();
	filter_.reset();
	EXPECT_EQ(offered_before_return, sink_->receives()) << "a frame was sent after Stop returned";
}

TEST_F(VcamSink, WriterFramesReachOurSinkAcrossStopAndPause)
{
	QueuePeer writer;
	ASSERT_TRUE(writer.start(L"write 1920 1080 333333"));
	ModuleCopy module(true);
	com_ptr<IBaseFilter> filter;
	*filter.put() = module.create_filter();
	ASSERT_TRUE(filter);
	SinkFilter *sink = new SinkFilter;
	sink->AddRef();
	{
		// No graph: the test drives both filters itself, as a graph without a clock would.
		com_ptr<IPin> out;
		ASSERT_EQ(S_OK, filter->FindPin(L"Output Pin", out.put()));
		ASSERT_EQ(S_OK, out->Connect(static_cast<IPin *>(sink), nullptr));
		// The source has set its allocator by the time Connect returns. NV12 at 1920x1080 needs
		// 3110400 bytes a buffer.
		const ALLOCATOR_PROPERTIES props = sink->allocator_properties();
		EXPECT_EQ(4, props.cBuffers) << "a sink without requirements";
		EXPECT_EQ(32, props.cbAlign);
		EXPECT_EQ(1920 * 1080 * 3 / 2, props.cbBuffer);

		// The buffers were sized for the connected type: another one is refused.
		com_ptr<IAMStreamConfig> config;
		ASSERT_EQ(S_OK, out->QueryInterface(IID_IAMStreamConfig, (void **)config.put()));
		AM_MEDIA_TYPE *mt = nullptr;
		VIDEO_STREAM_CONFIG_CAPS caps;
		// Index 2 is YUY2, which needs 1920 * 1080 * 2 = 4147200 bytes, more than the 3110400 in
		// each buffer.
		ASSERT_EQ(S_OK, config->GetStreamCaps(2, &mt, (BYTE *)&caps));
		EXPECT_EQ(VFW_E_ALREADY_CONNECTED, config->SetFormat(mt));
		CoTaskMemFree(mt->pbFormat);
		CoTaskMemFree(mt);

		sink->Run(0);
		ASSERT_EQ(S_OK, filter->Pause());
		ASSERT_EQ(S_OK, filter->Run(0));
		const std::vector<uint8_t> pattern = queue_peer_pattern(1920, 1080);
		std::vector<uint8_t> frame;
		EXPECT_TRUE(sink->frames.wait_for_frame([&](const std::vector<uint8_t> &f) { return f == pattern; }, frame));

		// Stop, then pause again: delivery resumes without a new worker.
		ASSERT_EQ(S_OK, filter->Stop());
		ASSERT_EQ(S_OK, filter->Pause());
		// Frames are expected in the paused state, without Run. The wait accepts only frames that
		// arrive after it begins, so the pattern seen before Stop cannot satisfy it.
		EXPECT_TRUE(sink->frames.wait_for_frame([&](const std::vector<uint8_t> &f) { return f == pattern; }, frame));

		ASSERT_TRUE(writer.stop());
		const std::vector<uint8_t> placeholder = expected_placeholder(subtype_nv12, 1920, 1080);
		EXPECT_TRUE(
			sink->frames.wait_for_frame([&](const std::vector<uint8_t> &f) { return f == placeholder; }, frame));
		// Pins may be disconnected only while the filter is stopped.
		filter->Stop();
		out->Disconnect();
		sink->Disconnect();
	}
	// The source's pin reference ended with the block above, before the sink's last reference is
	// given back here.
	sink->Release();
}

TEST_F(VcamSink, FailedAllocatorSetupLeavesTheSinkUnconnected)
{
	ModuleCopy module(false);
	com_ptr<IBaseFilter> filter;
	*filter.put() = module.create_filter();
	ASSERT_TRUE(filter);
	SinkFilter *sink = new SinkFilter;
	sink->AddRef();
	// The sink now answers E_FAIL when asked for its requirements, instead of E_NOTIMPL, which
	// only means that it has none.
	sink->refuse_allocation = true;
	com_ptr<IPin> out;
	ASSERT_EQ(S_OK, filter->FindPin(L"Output Pin", out.put()));
	EXPECT_EQ(E_FAIL, out->Connect(static_cast<IPin *>(sink), nullptr));
	// The sink accepts the connection before allocators are discussed, so the source has to undo
	// it on this failure.
	EXPECT_FALSE(sink->connected());
	IPin *peer = nullptr;
	EXPECT_EQ(VFW_E_NOT_CONNECTED, out->ConnectedTo(&peer));
	sink->Release();
}

/* ------------------------------------------------------------------------- */
/* Hostile queues                                                            */

struct HostileQueue {
	const char *name;
	// Damages a header that was valid before, so each case differs from a good queue in one
	// respect. Lambdas without captures convert to this pointer type.
	void (*spoil)(frame_queue_header *h);
	// True where the picture must be the placeholder. For the cases that spoil only the interval
	// the frame's content is not checked.
	bool placeholder;
};

void PrintTo(const HostileQueue &c, std::ostream *os) { *os << c.name; }

class VcamHostileQueue : public VcamTest, public testing::WithParamInterface<HostileQueue> {};

TEST_P(VcamHostileQueue, ClientSurvivesAndReleasesTheName)
{
	const HostileQueue c = GetParam();
	ForeignMapping foreign(768);
	ASSERT_TRUE(foreign.header);
	foreign.write_valid(16, 8, 333333);
	c.spoil(foreign.header);

	RunningFilter running(true, "64x36x333333", subtype_nv12);
	ASSERT_TRUE(SUCCEEDED(running.built)) << std::hex << running.built;
	std::vector<uint8_t> frame;
	// Several frames, so that the filter has to cope with the spoiled header repeatedly; the last
	// one is compared below.
	for (int i = 0; i < 3; i++)
		ASSERT_TRUE(running.graph.frames.next_frame(frame));
	if (c.placeholder) {
		EXPECT_TRUE(expected_placeholder(subtype_nv12, 1920, 1080) == frame);
	}
	// A header rewritten while the filter reads must not matter either.
	foreign.header->width = 16384;
	foreign.header->height = 16384;
	// 16 below 2^32: adding 16 or more to it in 32 bits wraps round to a small offset. last_frame
	// moves on only after the other fields are changed.
	foreign.header->slot_offset[0] = 0xFFFFFFF0u;
	foreign.header->last_frame++;
	ASSERT_TRUE(running.graph.frames.next_frame(frame));

	// A mapping's name exists as long as some handle or view of it does. Once the test's own is
	// closed, a successful open means that the filter still holds one.
	foreign.close();
	const DWORD start = GetTickCount();
	bool released = false;
	while (!released && GetTickCount() - start < 30000) {
		HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, FRAME_QUEUE_NAME);
		released = h == nullptr;
		if (h)
			CloseHandle(h);
		else
			break;
		// Waiting for a frame paces the loop and gives the filter time to let go.
		running.graph.frames.next_frame(frame, 5000);
	}
	EXPECT_TRUE(released) << "the filter kept the name alive";
}

INSTANTIATE_TEST_SUITE_P(
	Table, VcamHostileQueue,
	testing::Values(HostileQueue{"sizes_past_the_view",
				     [](frame_queue_header *h) {
					     // A 1920x1080 frame takes 3110400 bytes, while the mapping was created
					     // with 768.
					     h->width = 1920;
					     h->height = 1080;
				     },
				     true},
			HostileQueue{"offset_past_view", [](frame_queue_header *h) { h->slot_offset[2] = 0x7FFFFFF0u; },
				     true},
			HostileQueue{"overflowing_size",
				     [](frame_queue_header *h) {
					     // 0x80000000 * 4 is 2^33, which is 0 in 32 bits, so a size check done in
					     // 32 bits would let it through.
					     h->width = 0x80000000u;
					     h->height = 4;
				     },
				     true},
			HostileQueue{"odd_size", [](frame_queue_header *h) { h->height = 7; }, true},
			HostileQueue{"state_9", [](frame_queue_header *h) { h->state = 9; }, true},
			HostileQueue{"interval_0", [](frame_queue_header *h) { h->frame_interval = 0; }, false},
			HostileQueue{"interval_2_63", [](frame_queue_header *h) { h->frame_interval = 1ULL << 63; },
				     false}),
	[](const testing::TestParamInfo<HostileQueue> &info) { return std::string(info.param.name); });

} // namespace
