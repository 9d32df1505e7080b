// The capture library against the test camera registered in this Wine prefix: device
// lists, capture graphs in every raw format, compressed packets, audio, mid-stream size
// changes, a refused Run, the vendor HDR flag and a camera that goes away.

#include <gtest/gtest.h>

#include "capture-fakes.h"
#include "capture-graph.h"
#include "dshow-device.h"
#include "test-camera-harness.h"

#include <set>

using namespace testcam;

// Parameters print as their format code.
void PrintTo(VideoFormat format, std::ostream *os) { *os << (int)format; }

namespace {

// Gives every case a registered camera with all switches off. Googletest builds a new fixture for
// each case, so the counts in log and the list in frames start empty, and both outlive a Device
// declared in a test body.
class TestCamera : public ::testing::Test {
protected:
	void SetUp() override
	{
		// In the multithreaded apartment a test can block in wait_for without having to pump
		// window messages.
		CoInitializeEx(nullptr, COINIT_MULTITHREADED);
		clear_switches();
		// A failed assertion here skips the test body, but TearDown still runs and cleans up.
		ASSERT_TRUE(register_camera(true));
	}
	// The camera, and the virtual camera one case registers, leave the prefix with the test,
	// a failed one included: other programs' tests see no camera.
	void TearDown() override
	{
		clear_switches();
		remove_leftover_registrations();
		CoUninitialize();
	}

	// The result points into list, so it is good only until that vector is filled again. Null
	// means no device has that name.
	static const DShow::VideoDevice *find(const std::vector<DShow::VideoDevice> &list, const wchar_t *name)
	{
		for (const DShow::VideoDevice &d : list)
			if (d.name == name)
				return &d;
		return nullptr;
	}

	// Asks for one exact mode. Internal and output format are the same, so no decoder is needed; a
	// case that wants a conversion changes format afterwards. The default interval of 333333 units
	// of 100 ns is 30 frames a second.
	DShow::VideoConfig video_config(VideoFormat format, int width, int height, long long interval = 333333)
	{
		DShow::VideoConfig config;
		config.name = TESTCAM_NAME;
		config.useDefaultConfig = false;
		config.width = width;
		config.height = height;
		config.frameInterval = interval;
		config.internalFormat = format;
		config.format = format;
		// Four bytes per pixel is what XRGB takes, the largest of the raw formats used here:
		// 1228800 bytes at 640x480.
		config.callback = collect_video(frames, (size_t)width * height * 4);
		return config;
	}

	fakes::DShowLog log;
	Collector frames;
};

TEST_F(TestCamera, DeviceListShowsTestCameraAndVirtualCamera)
{
	ASSERT_TRUE(register_vcam(true));
	std::vector<DShow::VideoDevice> devices;
	ASSERT_TRUE(DShow::Device::EnumVideoDevices(devices));
	const DShow::VideoDevice *camera = find(devices, TESTCAM_NAME);
	ASSERT_NE(nullptr, camera);
	// Registered through the filter mapper: no device path.
	EXPECT_EQ(L"", camera->path);
	EXPECT_FALSE(camera->hasAudio);
	ASSERT_EQ(15u, camera->caps.size());
	std::set<VideoFormat> formats;
	for (const DShow::VideoInfo &cap : camera->caps) {
		formats.insert(cap.format);
		// Each capability stands for a single size, while its intervals span a range from about 60
		// down to 30 frames a second.
		EXPECT_EQ(cap.minWidth, cap.maxWidth);
		EXPECT_EQ(166666, cap.minInterval);
		EXPECT_EQ(333333, cap.maxInterval);
	}
	EXPECT_EQ((std::set<VideoFormat>{VideoFormat::YUY2, VideoFormat::NV12, VideoFormat::I420, VideoFormat::XRGB,
					 VideoFormat::MJPEG}),
		  formats);
	EXPECT_NE(nullptr, find(devices, L"ZRL Live Camera"));

	// The camera is not registered again here, so the switch has to take effect at the next
	// enumeration.
	set_switch(L"TESTCAM_AUDIO", L"1");
	ASSERT_TRUE(DShow::Device::EnumVideoDevices(devices));
	// Enumerating again refilled the vector, which makes the earlier camera pointer stale; hence
	// the new lookup.
	ASSERT_NE(nullptr, find(devices, TESTCAM_NAME));
	EXPECT_TRUE(find(devices, TESTCAM_NAME)->hasAudio);
	EXPECT_FALSE(find(devices, TESTCAM_NAME)->hasSeparateAudioFilter);

	// With both cameras gone the list must be empty. As devices still held entries, this also
	// checks that EnumVideoDevices drops old contents.
	ASSERT_TRUE(register_vcam(false));
	ASSERT_TRUE(register_camera(false));
	ASSERT_TRUE(DShow::Device::EnumVideoDevices(devices));
	EXPECT_TRUE(devices.empty());
	ASSERT_TRUE(register_camera(true));
}

// A media type carries one interval rather than a range, so minimum and maximum coincide. 10000000
// / 166833 is about 59.94 frames a second. The number of modes must be the same as with
// capabilities.
TEST_F(TestCamera, TypesInsteadOfCapabilitiesListAt166833)
{
	set_switch(L"TESTCAM_NO_CAPS", L"1");
	std::vector<DShow::VideoDevice> devices;
	ASSERT_TRUE(DShow::Device::EnumVideoDevices(devices));
	const DShow::VideoDevice *camera = find(devices, TESTCAM_NAME);
	ASSERT_NE(nullptr, camera);
	ASSERT_EQ(15u, camera->caps.size());
	for (const DShow::VideoInfo &cap : camera->caps) {
		EXPECT_EQ(166833, cap.minInterval);
		EXPECT_EQ(166833, cap.maxInterval);
	}
}

// One run for each raw format, as the size of a frame and the place of its number depend on the
// layout.
class RawCapture : public TestCamera, public ::testing::WithParamInterface<VideoFormat> {};

TEST_P(RawCapture, FramesArriveTimedAndNumbered)
{
	const VideoFormat format = GetParam();
	DShow::Device device(true);
	DShow::VideoConfig config = video_config(format, 640, 480);
	ASSERT_TRUE(device.SetVideoConfig(&config));
	// SetVideoConfig writes the mode it settled on back into config, so these lines check that the
	// exact request was met.
	EXPECT_EQ(format, config.internalFormat);
	EXPECT_EQ(640, config.width);
	EXPECT_EQ(480, config.height);
	ASSERT_TRUE(device.ConnectFilters());
	ASSERT_EQ(DShow::StartResult::Success, device.Start());
	ASSERT_TRUE(frames.wait_for(4));
	// Stopping before reading the list means that no frame is added while it is checked.
	device.Stop();

	const std::vector<Delivered> got = frames.items();
	// 640x480 gives 460800 bytes at 12 bits per pixel, 614400 at 16 and 1228800 at 32.
	const size_t frame_bytes = (size_t)640 * 480 * VideoFormatBits(format) / 8;
	uint32_t last = 0;
	for (size_t i = 0; i < got.size(); i++) {
		const Delivered &f = got[i];
		ASSERT_EQ(frame_bytes, f.bytes.size()) << i;
		const uint32_t number = read_raw_number(format, f.bytes.data(), 640, 480, format == VideoFormat::XRGB);
		// Frame n is expected to start at n * 333333: a start of 999999 divides to 3, while 999998
		// would already give 2.
		EXPECT_EQ(f.start / 333333, (long long)number) << "frame time and number agree";
		// Numbers have to rise but may skip, so a dropped frame does not fail the test whereas a
		// repeated or reordered one does.
		if (i > 0) {
			EXPECT_GT(number, last);
			EXPECT_GT(f.start, got[i - 1].start);
		}
		last = number;
	}
}

INSTANTIATE_TEST_SUITE_P(Formats, RawCapture,
			 ::testing::Values(VideoFormat::YUY2, VideoFormat::NV12, VideoFormat::I420, VideoFormat::XRGB),
			 [](const ::testing::TestParamInfo<VideoFormat> &info) {
				 // Googletest allows only letters, digits and underscores in these names and wants
				 // them unique; the numeric format code meets both.
				 return std::to_string((int)info.param);
			 });

TEST_F(TestCamera, MjpegArrivesAsWholePictures)
{
	DShow::Device device(true);
	DShow::VideoConfig config = video_config(VideoFormat::MJPEG, 1280, 720);
	ASSERT_TRUE(device.SetVideoConfig(&config));
	ASSERT_TRUE(device.ConnectFilters());
	ASSERT_EQ(DShow::StartResult::Success, device.Start());
	ASSERT_TRUE(frames.wait_for(3));
	device.Stop();
	for (const Delivered &f : frames.items()) {
		// Stops the test before the indexes below, where size() - 2 would wrap around on a shorter
		// buffer.
		ASSERT_GT(f.bytes.size(), 4u);
		// A JPEG picture begins with the marker FF D8 and ends with FF D9. Finding both at the
		// edges of the sample shows that it was neither cut short nor padded.
		EXPECT_EQ(0xFF, f.bytes[0]);
		EXPECT_EQ(0xD8, f.bytes[1]);
		EXPECT_EQ(0xFF, f.bytes[f.bytes.size() - 2]);
		EXPECT_EQ(0xD9, f.bytes[f.bytes.size() - 1]);
		EXPECT_EQ(VideoFormat::MJPEG, f.format);
	}
}

// YUY2 wanted from an MJPEG type: the sink refuses the direct connection, and the graph
// builder is asked for a decoder. What this system's graph builder makes of it is measured
// apart from the capture code, by rendering the same pin into the system's Sample Grabber
// set to YUY2: the capture library must then do what that graph does.
TEST_F(TestCamera, OtherFormatThanDeliveredGoesThroughRenderStream)
{
	// YUY2 takes two bytes per pixel, so one picture is 614400 bytes.
	const size_t picture = (size_t)640 * 480 * 2;
	// Measured before the Device exists, so the two graphs do not use the camera at the same time.
	// Zero means that no connection came about.
	const size_t system_delivers = graph_builder_yuy2_sample_bytes(640, 480);

	DShow::Device device(true);
	DShow::VideoConfig config = video_config(VideoFormat::MJPEG, 640, 480);
	config.format = VideoFormat::YUY2;
	ASSERT_TRUE(device.SetVideoConfig(&config));
	EXPECT_EQ(VideoFormat::MJPEG, config.internalFormat);
	EXPECT_EQ(VideoFormat::YUY2, config.format);
	const bool connected = device.ConnectFilters();
	// The direct attempt must fail and be logged once whichever way the measurement went, as the
	// camera's pin is set to MJPEG and the sink to YUY2.
	EXPECT_EQ(1, log.count(DShowLogLevel_Warning, L"HDevice::ConnectPins: failed to connect pins ("));
	if (!system_delivers) {
		// No graph of this system carries the pin to a YUY2 filter: the failure is reported.
		EXPECT_FALSE(connected);
		EXPECT_EQ(1, log.count(DShowLogLevel_Warning, L"HDevice::ConnectFilters: RenderStream failed ("));
		return;
	}
	ASSERT_TRUE(connected);
	ASSERT_EQ(DShow::StartResult::Success, device.Start());
	ASSERT_TRUE(frames.wait_for(3));
	device.Stop();
	if (system_delivers != picture) {
		// Measured under Wine 8: the system's own graph connects with a filter between camera
		// and grabber, yet passes the camera's compressed bytes on (about 2 kB a sample).
		// What reaches the sink is that, unchanged.
		EXPECT_NE(picture, frames.items()[0].bytes.size());
		GTEST_SKIP() << "this system's graph builder delivers " << system_delivers
			     << "-byte samples, not YUY2 pictures, for an MJPEG pin rendered into a YUY2 filter";
	}
	uint32_t last = 0;
	for (const Delivered &f : frames.items()) {
		ASSERT_EQ(picture, f.bytes.size());
		const uint32_t number = read_raw_number(VideoFormat::YUY2, f.bytes.data(), 640, 480, false);
		// Equal numbers are accepted here, unlike in the raw capture test: with a decoder in
		// between, only the order is checked.
		EXPECT_GE(number, last);
		last = number;
	}
}

// Only the name and the callback are given, so the values checked below are ones that
// SetVideoConfig filled in.
TEST_F(TestCamera, DefaultConfigTakesTheDeviceFormat)
{
	DShow::Device device(true);
	DShow::VideoConfig config;
	config.name = TESTCAM_NAME;
	config.callback = collect_video(frames, 0);
	ASSERT_TRUE(device.SetVideoConfig(&config));
	EXPECT_EQ(640, config.width);
	EXPECT_EQ(480, config.height);
	EXPECT_EQ(333333, config.frameInterval);
	// Planar YUV is preferred at the device's own size and rate.
	EXPECT_EQ(VideoFormat::NV12, config.internalFormat);
	EXPECT_EQ(config.internalFormat, config.format);
}

TEST_F(TestCamera, SizeChangeMidStreamReachesTheConfigFirst)
{
	set_switch(L"TESTCAM_SIZE_CHANGE_AT", L"2");
	DShow::Device device(true);
	DShow::VideoConfig config = video_config(VideoFormat::YUY2, 640, 480);
	// The larger size needs 1280 * 720 * 2 = 1843200 bytes, more than the 1228800 that
	// video_config passes for 640x480.
	config.callback = collect_video(frames, (size_t)1280 * 720 * 2);
	ASSERT_TRUE(device.SetVideoConfig(&config));
	ASSERT_TRUE(device.ConnectFilters());
	ASSERT_EQ(DShow::StartResult::Success, device.Start());
	// Frame numbers rise, so at most two of four frames can be numbered below 2; at least two
	// therefore have the new size.
	ASSERT_TRUE(frames.wait_for(4));
	device.Stop();
	for (const Delivered &f : frames.items()) {
		// The number is read with the size recorded for that frame, so a config updated too late
		// would show up as a wrong width or byte count.
		const uint32_t number =
			read_raw_number(VideoFormat::YUY2, f.bytes.data(), f.width, f.height, false);
		if (number < 2) {
			EXPECT_EQ(640, f.width);
			EXPECT_EQ((size_t)640 * 480 * 2, f.bytes.size());
		} else {
			EXPECT_EQ(1280, f.width) << number;
			EXPECT_EQ(720, f.height);
			EXPECT_EQ((size_t)1280 * 720 * 2, f.bytes.size());
		}
	}
}

TEST_F(TestCamera, AudioPinDeliversBlocksOf1024Frames)
{
	set_switch(L"TESTCAM_AUDIO", L"1");
	DShow::Device device(true);
	DShow::VideoConfig video = video_config(VideoFormat::YUY2, 640, 480);
	ASSERT_TRUE(device.SetVideoConfig(&video));
	Collector blocks;
	DShow::AudioConfig audio;
	// The audio config names no device of its own: sound comes from the camera chosen by
	// SetVideoConfig, which is why that call goes first.
	audio.useVideoDeviceAudio = true;
	audio.useDefaultConfig = false;
	audio.sampleRate = 48000;
	audio.channels = 2;
	audio.format = AudioFormat::PCM16;
	audio.callback = [&](const DShow::AudioConfig &config, unsigned char *data, size_t size, long long start,
			     long long stop) {
		Delivered item;
		item.bytes.assign(data, data + size);
		item.start = start;
		item.stop = stop;
		// Width and height carry the sample rate and the channel count here, so that the same
		// Collector serves for audio.
		item.width = config.sampleRate;
		item.height = config.channels;
		blocks.add(std::move(item));
	};
	ASSERT_TRUE(device.SetAudioConfig(&audio));
	EXPECT_EQ(AudioFormat::PCM16, audio.format);
	ASSERT_TRUE(device.ConnectFilters());
	ASSERT_EQ(DShow::StartResult::Success, device.Start());
	ASSERT_TRUE(blocks.wait_for(3));
	device.Stop();
	for (const Delivered &b : blocks.items()) {
		// 1024 frames of two 16-bit channels are 1024 * 2 * 2 = 4096 bytes. At 48000 Hz they last
		// 1024 * 10000000 / 48000 = 213333 units of 100 ns, rounded down.
		EXPECT_EQ(4096u, b.bytes.size());
		EXPECT_EQ(48000, b.width);
		EXPECT_EQ(2, b.height);
		EXPECT_EQ(213333, b.stop - b.start);
	}
}

TEST_F(TestCamera, RefusedRunIsReported)
{
	set_switch(L"TESTCAM_REFUSE_RUN", L"1");
	// The probe needs the switch to be on already. Where the graph hides the failure, the library
	// has nothing to report and the case is skipped.
	if (!testcam::graph_reports_refused_run())
		GTEST_SKIP() << "this system's filter graph does not pass a filter's Run failure to its caller";
	DShow::Device device(true);
	DShow::VideoConfig config = video_config(VideoFormat::YUY2, 640, 480);
	ASSERT_TRUE(device.SetVideoConfig(&config));
	ASSERT_TRUE(device.ConnectFilters());
	const DShow::StartResult result = device.Start();
	ASSERT_NE(DShow::StartResult::Success, result) << "the refused Run was not reported";
	// Either failure result is accepted, as long as the log line belonging to it appears exactly
	// once.
	if (result == DShow::StartResult::InUse)
		EXPECT_EQ(1, log.count(DShowLogLevel_Warning, L"Run failed, device already in use (0x8007001F): "));
	else
		EXPECT_EQ(1, log.count(DShowLogLevel_Warning, L"Run failed ("));
	// A failed start must not leave the graph marked as running.
	EXPECT_FALSE(device.Graph()->Active());
}

TEST_F(TestCamera, HdrFlagChangeReactivatesOnce)
{
	set_switch(L"TESTCAM_HDR_AT", L"3");
	DShow::Device device(true);
	DShow::VideoConfig config = video_config(VideoFormat::NV12, 640, 480);
	// The callback may run on another thread, hence the atomic counter and the event. The event is
	// manual-reset, so a signal given before the wait begins is not lost.
	std::atomic<int> reactivations{0};
	HANDLE reactivated = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	config.reactivateCallback = [&] {
		reactivations++;
		SetEvent(reactivated);
	};
	ASSERT_TRUE(device.SetVideoConfig(&config));
	ASSERT_TRUE(device.ConnectFilters());
	ASSERT_EQ(DShow::StartResult::Success, device.Start());
	ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(reactivated, 20000));
	// Everything delivered up to the reactivation; the final count must still equal it.
	const size_t delivered = frames.size();
	// The camera goes on sending for a while; nothing may get through any more.
	frames.wait_for(delivered + 1, 500);
	// Stopping comes before the handle is closed, so that no late callback signals a closed event.
	device.Stop();
	CloseHandle(reactivated);
	EXPECT_EQ(1, reactivations.load());
	EXPECT_EQ(delivered, frames.size());
	// The switch sets the change at 3, which leaves room for three frames at most before it.
	EXPECT_LE(delivered, 3u);
	EXPECT_EQ(1, log.count(DShowLogLevel_Info, L"Elgato GC4K60SPlus encoder type=HEVC"));
}

TEST_F(TestCamera, CameraGoneThenBackAgain)
{
	DShow::Device device(true);
	DShow::VideoConfig config = video_config(VideoFormat::YUY2, 640, 480);
	ASSERT_TRUE(device.SetVideoConfig(&config));
	ASSERT_TRUE(device.ConnectFilters());
	ASSERT_EQ(DShow::StartResult::Success, device.Start());
	ASSERT_TRUE(frames.wait_for(2));
	// The registration goes while the graph is still running, so Stop has to cope with a camera
	// that can no longer be looked up.
	ASSERT_TRUE(register_camera(false));
	device.Stop();

	ASSERT_TRUE(device.ResetGraph());
	// Built anew each time, because SetVideoConfig writes into the config it is given.
	config = video_config(VideoFormat::YUY2, 640, 480);
	EXPECT_FALSE(device.SetVideoConfig(&config));
	EXPECT_EQ(1, log.count(DShowLogLevel_Error, L"Video device 'Sorvel Test Camera': " L" not found"));

	ASSERT_TRUE(register_camera(true));
	ASSERT_TRUE(device.ResetGraph());
	config = video_config(VideoFormat::YUY2, 640, 480);
	ASSERT_TRUE(device.SetVideoConfig(&config));
	ASSERT_TRUE(device.ConnectFilters());
	// The list still holds the frames of the first run, so only growth beyond this count proves
	// that the new graph delivers.
	const size_t before = frames.size();
	ASSERT_EQ(DShow::StartResult::Success, device.Start());
	EXPECT_TRUE(frames.wait_for(before + 2));
	device.Stop();
}

TEST_F(TestCamera, ActiveGraphRefusesNewConfig)
{
	DShow::Device device(true);
	DShow::VideoConfig config = video_config(VideoFormat::YUY2, 640, 480);
	ASSERT_TRUE(device.SetVideoConfig(&config));
	ASSERT_TRUE(device.ConnectFilters());
	ASSERT_EQ(DShow::StartResult::Success, device.Start());
	// The refusal depends on the graph running, not on the values: the same config was accepted a
	// moment ago.
	EXPECT_FALSE(device.SetVideoConfig(&config));
	EXPECT_EQ(1, log.count(DShowLogLevel_Error, L"SetVideoConfig: cannot be used while active"));
	device.Stop();
	DShow::VideoConfig current;
	// The refused call must not have discarded the config accepted before it.
	ASSERT_TRUE(device.GetVideoConfig(current));
	EXPECT_EQ(640, current.width);
}

} // namespace
