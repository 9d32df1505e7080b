// The camera source "dshow_input": device ids, capability matching and the resolution list;
// FFmpeg decoding and its log filter; samples handed to the engine as asynchronous frames and
// audio; and the source created through the engine on the test camera, read back from the
// engine's own frame queue.

#include <gtest/gtest.h>

#include <windows.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <limits.h>

#include <functional>
#include <string>
#include <vector>

#include "dshow-input.h"
#include "mjpeg-encode.h"
#include "foundation/calldata.h"
#include "foundation/proc.h"
#include "media/codec-headers.h"
#include "objects/kiv-source-internal.h"
#include "objects/tests/engine-fixture.h"
#include "test-camera-harness.h"
#include "test-support.h"
#include "win-devcap.h"

using test_support::LogCapture;

namespace {

/* ------------------------------------------------------------------------- */
/* Device ids, capabilities and the form's lists */

TEST(CameraDeviceId, EncodesAndDecodesBothParts)
{
	// A colon parts the name from the path, so a colon inside either part is written #3A and the
	// escape sign itself #22. The third row shows why the sign needs escaping too: the name #3A
	// becomes #223A, which decodes back to #3A and not to a colon.
	const struct {
		const wchar_t *name, *path;
		const char *text;
	} cases[] = {
		{L"A:B", L"x#y", "A#3AB:x#22y"},
		{L"Sorvel Test Camera", L"", "Sorvel Test Camera:"},
		{L"#3A", L"a:b:c", "#223A:a#3Ab#3Ac"},
		{L"Kamera \u00e9", L"\\\\?\\usb#vid", "Kamera \xc3\xa9:\\\\?\\usb#22vid"},
	};
	for (const auto &c : cases) {
		DShow::DeviceId id;
		id.name = c.name;
		// An empty path still leaves the separator, so a device known by name alone has an id that
		// ends in a colon and decodes again.
		id.path = c.path;
		EXPECT_EQ(c.text, EncodeDeviceId(id));
		DShow::DeviceId back;
		ASSERT_TRUE(DecodeDeviceId(back, c.text)) << c.text;
		EXPECT_TRUE(back.name == c.name && back.path == c.path) << c.text;
	}
	DShow::DeviceId unused;
	// None of these has the separator, so there is no telling name from path and decoding must
	// refuse. Null needs its cast: the list's element type is deduced, and a bare nullptr would
	// not agree with the strings.
	for (const char *bad : {"no colon", "", (const char *)nullptr})
		EXPECT_FALSE(DecodeDeviceId(unused, bad)) << (bad ? bad : "null");
}

// Intervals are in units of 100 ns, so min_i is the fastest rate and max_i the slowest: 333333 is
// 30 fps, 666666 is 15. A camera mode of one fixed size passes the same numbers as minimum and
// maximum.
DShow::VideoInfo cap(int min_w, int min_h, int max_w, int max_h, long long min_i, long long max_i, VideoFormat f)
{
	DShow::VideoInfo info;
	info.minWidth = min_w;
	info.minHeight = min_h;
	info.maxWidth = max_w;
	info.maxHeight = max_h;
	info.minInterval = min_i;
	info.maxInterval = max_i;
	info.granularityX = info.granularityY = 1;
	info.format = f;
	return info;
}

TEST(CameraCaps, MatchChoosesTheNearestIntervalTheCapsAllow)
{
	DShow::VideoDevice device;
	device.caps = {cap(1280, 720, 1280, 720, 333333, 666666, VideoFormat::YUY2)};
	// The result and best are separate answers: best is the allowed interval nearest to the
	// request, matched says whether that is close enough to count as the request. 333313 lies 20
	// units under the fastest interval and still matches, while 166666 is moved to 333333 and
	// reported as no match.
	const struct {
		long long interval;
		VideoFormat format;
		bool matched, format_seen;
		long long best;
	} cases[] = {
		{0, VideoFormat::Any, true, true, 333333},	     // highest: the smallest interval allowed
		{500000, VideoFormat::YUY2, true, true, 500000},
		{166666, VideoFormat::Any, false, true, 333333},  // faster than offered: clamped
		{333333 - 20, VideoFormat::YUY2, true, true, 333333},
		{333333, VideoFormat::NV12, false, false, LLONG_MAX},
	};
	for (const auto &c : cases) {
		// Both outputs get fresh starting values for each row, because a format the device lacks
		// must leave them as they were: the NV12 row expects false and LLONG_MAX.
		bool format_seen = false;
		long long best = LLONG_MAX;
		EXPECT_EQ(c.matched, MatchCaps(device, 1280, 720, c.format, c.interval, format_seen, best)) << c.interval;
		EXPECT_EQ(c.format_seen, format_seen) << c.interval;
		EXPECT_EQ(c.best, best) << c.interval;
	}
	bool format_seen = false;
	long long best = LLONG_MAX;
	// Any accepts each format but not each size: 640x480 lies outside the only capability,
	// 1280x720, so its format does not count as seen either.
	EXPECT_FALSE(MatchCaps(device, 640, 480, VideoFormat::Any, 333333, format_seen, best)) << "size not offered";
	EXPECT_FALSE(format_seen);
}

TEST(CameraCaps, ResolutionListRunsFromLargestToSmallest)
{
	DShow::VideoDevice device;
	// A capability with a range of sizes adds its two ends, here 1280x720 and 1920x1080, and
	// nothing between them. 640x480 is offered in two formats and must be listed once.
	device.caps = {cap(640, 480, 640, 480, 333333, 333333, VideoFormat::YUY2),
		       cap(1280, 720, 1920, 1080, 333333, 333333, VideoFormat::MJPEG),
		       cap(640, 480, 640, 480, 333333, 333333, VideoFormat::NV12)};
	const std::vector<std::pair<int, int>> expected = {{1920, 1080}, {1280, 720}, {640, 480}};
	EXPECT_EQ(expected, DeviceResolutions(device));
}

TEST(CameraCaps, FrameRateAndFormatNames)
{
	// The rate is 10000000 divided by the interval: 10000000 / 166833 is 59.94, which has a row in
	// the table. 1250000 gives 8 fps, which has none, so the plain number is printed. -1 and 0 are
	// choices, not intervals, and must never reach that division.
	EXPECT_STREQ("59.94 NTSC", GetFPSName(166833));
	EXPECT_STREQ("1", GetFPSName(10000000));
	EXPECT_STREQ("FPS.Matching", GetFPSName(-1));
	EXPECT_STREQ("FPS.Highest", GetFPSName(0));
	EXPECT_STREQ("8.000000", GetFPSName(1250000));
	EXPECT_EQ("ARGB", GetFormatName(VideoFormat::ARGB));
	EXPECT_EQ("VideoFormat.Any", GetFormatName(VideoFormat::Any));
	EXPECT_EQ(23u, sizeof(FrameRateTable) / sizeof(FrameRateTable[0]));
}

TEST(CameraCaps, BufferingAndDecouplingFollowFormatAndName)
{
	// With buffering 0 the format and the name decide: H264 and HEVC are buffered, MJPEG is not
	// though it is compressed, and YUY2 is buffered or not by the device's name. 1 forces
	// buffering on. The other values tried, 2 and 7, force it off even where both format and name
	// would ask for it.
	const struct {
		long long buffering;
		VideoFormat format;
		const wchar_t *name;
		bool buffered;
	} cases[] = {
		{0, VideoFormat::YUY2, L"USB Camera", false},
		{0, VideoFormat::MJPEG, L"USB Camera", false},
		{0, VideoFormat::H264, L"USB Camera", true},
		{0, VideoFormat::HEVC, L"USB Camera", true},
		{0, VideoFormat::NV12, L"Elgato Game Capture HD (second unit)", true},
		{0, VideoFormat::YUY2, L"Plumline STREAM ENGINE Video", true},
		{1, VideoFormat::YUY2, L"USB Camera", true},
		{2, VideoFormat::H264, L"Stream Engine", false},
		{7, VideoFormat::H264, L"Stream Engine", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.buffered, CameraBuffered(c.buffering, c.format, c.name)) << c.buffering << " " << (int)c.format;
	// The name is searched for the model anywhere and in either letter case; without the 2 it is
	// another device and must not match.
	EXPECT_TRUE(CameraDecoupled(L"I-O DATA gv-usb2"));
	EXPECT_TRUE(CameraDecoupled(L"GV-USB2/HQ"));
	EXPECT_FALSE(CameraDecoupled(L"GV-USB Camera"));
}

/* ------------------------------------------------------------------------- */
/* FFmpeg */

// An MJPEG packet of a test-camera picture.
std::vector<uint8_t> encode_mjpeg(int width, int height, uint32_t number)
{
	// I420 is a full plane of luma and two chroma planes of a quarter each, so 640x480 takes
	// 307200 * 3 / 2 = 460800 bytes.
	std::vector<uint8_t> i420((size_t)width * height * 3 / 2);
	testcam::fill_frame('I', i420.data(), width, height, number);
	// The leading :: is needed: an unqualified call would find only this function, which hides the
	// global one of the same name and takes other arguments.
	return ::encode_mjpeg(i420.data(), width, height);
}

TEST(CameraDecoder, MjpegDecodesFullRangeWithThePatternIntact)
{
	const std::vector<uint8_t> packet = encode_mjpeg(640, 480, 0x5A5A1234);
	ASSERT_FALSE(packet.empty());
	DecoderState state = {};
	ASSERT_EQ(0, DecoderInit(&state, AV_CODEC_ID_MJPEG, false));
	kiv_source_frame2 frame = {};
	// The time goes in and comes out through the same pointer, so the decoded picture must bring
	// back its packet's own 4242.
	long long timestamp = 4242;
	bool got = false;
	ASSERT_TRUE(DecodeVideo(&state, packet.data(), packet.size(), &timestamp, VIDEO_CS_DEFAULT,
				VIDEO_RANGE_DEFAULT, &frame, &got));
	ASSERT_TRUE(got);
	EXPECT_EQ(4242, timestamp);
	EXPECT_EQ(VIDEO_FORMAT_I420, frame.format);
	EXPECT_EQ(VIDEO_RANGE_FULL, frame.range);
	EXPECT_EQ(640u, frame.width);
	EXPECT_EQ(480u, frame.height);
	EXPECT_FALSE(frame.flip);
	// The decoder may pad its rows, so a pixel is found through linesize and not through the
	// width. The number is read from luma alone and must come back exact although JPEG is lossy.
	const uint32_t number = testcam::read_number(
		[&](int x, int y) -> int { return frame.data[0][(size_t)y * frame.linesize[0] + x]; });
	EXPECT_EQ(0x5A5A1234u, number);
	// The full-range matrix maps Y 255 to white (no 16..235 scaling).
	float matrix[16], min[3], max[3];
	// The decoder was asked for the default colour space and range. The expected limits are taken
	// from the engine's own BT.601 full-range parameters, so a frame marked full but carrying
	// other limits fails here.
	ASSERT_TRUE(video_format_get_parameters_for_format(VIDEO_CS_601, VIDEO_RANGE_FULL, VIDEO_FORMAT_I420, matrix,
							   min, max));
	EXPECT_FLOAT_EQ(min[0], frame.color_range_min[0]);
	EXPECT_FLOAT_EQ(max[0], frame.color_range_max[0]);
	DecoderFree(&state);
	// The cleared context lets the same state be used again: the next test frees a state and then
	// initialises it a second time.
	EXPECT_EQ(nullptr, state.context);
}

TEST(CameraDecoder, HardwareAskedForButAbsentDecodesInSoftware)
{
	DecoderState state = {};
	ASSERT_EQ(0, DecoderInit(&state, AV_CODEC_ID_H264, true));
	EXPECT_FALSE(state.hw) << "this FFmpeg has no hardware device types";
	// hw tells what the decoder got, hwRequested what was asked. The source needs the second to
	// notice a changed setting: compared with hw, a request that cannot be met would look like a
	// change at every sample.
	EXPECT_TRUE(state.hwRequested);
	DecoderFree(&state);
	EXPECT_EQ(-1, DecoderInit(&state, AV_CODEC_ID_VP9, false)) << "no VP9 decoder in this build";
}

TEST(CameraDecoder, KeyframesOfHandMadeNalUnits)
{
	// Parameter sets and SEI units carry no picture, so the search passes over them, and the first
	// unit with a picture decides. The second row is therefore no keyframe although an IDR slice
	// follows the first one.
	const struct {
		std::vector<uint8_t> bytes;
		bool avc, hevc;
	} cases[] = {
		{{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 0x88}, true, false}, // SPS, PPS, IDR
		{{0, 0, 0, 1, 0x41, 0x9A, 0, 0, 1, 0x65}, false, false},			    // non-IDR first
		{{0, 0, 1, 0x26, 0x01, 0xAF}, false, true},					    // HEVC IDR_W_RADL (19)
		{{0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x02, 0x01}, false, false},			    // HEVC VPS, TRAIL_R
		{{0, 0, 0, 1, 0x4E, 0x01, 0, 0, 0, 1, 0x2A, 0x01}, false, true},		    // HEVC prefix SEI, CRA (21)
		{{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x25, 0xB8}, true, false}, // AUD, SEI, IDR
		{{}, false, false},
	};
	for (const auto &c : cases) {
		// Each row goes through both functions, so a stream of one codec must also not pass for a
		// keyframe of the other. The empty row hands over a size of 0, and possibly a null
		// pointer, and must give false from both.
		EXPECT_EQ(c.avc, kiv_avc_keyframe(c.bytes.data(), c.bytes.size()));
		EXPECT_EQ(c.hevc, kiv_hevc_keyframe(c.bytes.data(), c.bytes.size()));
	}
}

TEST(CameraDecoder, FFmpegLogFilterPassesWarningsOnly)
{
	ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
	{
		LogCapture log;
		// FFmpeg calls a custom callback for messages of all levels; only its default callback
		// compares them with this setting. The info and debug lines below therefore do reach
		// FilterFFmpegLog, which has to drop them itself.
		av_log_set_level(AV_LOG_WARNING);
		av_log_set_callback(FilterFFmpegLog);
		av_log(nullptr, AV_LOG_INFO, "info %d\n", 1);
		av_log(nullptr, AV_LOG_DEBUG, "debug %d\n", 2);
		av_log(nullptr, AV_LOG_WARNING, "careful %d\n", 3);
		av_log(nullptr, AV_LOG_ERROR, "broken %s\n", "stream");
		av_log(nullptr, AV_LOG_FATAL, "gone %d\n", 4);
		for (int i = 0; i < 3; i++)
			av_log(nullptr, AV_LOG_ERROR, "unable to decode APP fields: %s\n", "x");
		// The callback belongs to the whole process, so it is put back before the checks;
		// otherwise the decoders of later tests would go on logging through the filter.
		av_log_set_callback(av_log_default_callback);
		// Errors and fatal messages are logged at the engine's warning level too. The FFmpeg level
		// survives only as the word in front, padded so that the messages line up.
		EXPECT_EQ(1, log.count(LOG_WARNING, "warning: careful 3"));
		EXPECT_EQ(1, log.count(LOG_WARNING, "error:   broken stream"));
		EXPECT_EQ(1, log.count(LOG_WARNING, "fatal:   gone 4"));
		EXPECT_FALSE(log.contains("info 1"));
		EXPECT_FALSE(log.contains("debug 2"));
		// Three equal messages leave one line. The count of 1 holds only if nothing earlier in the
		// process has already used up that single pass.
		EXPECT_EQ(1, log.count(LOG_WARNING, "error:   unable to decode APP fields: x")) << "passed once per process";
	}
	kiv_shutdown();
}

/* ------------------------------------------------------------------------- */
/* The source in the engine */

// The newest frame in the engine's queue of a source, copied.
struct QueuedFrame {
	// Whole rows of the first plane, linesize0 * height bytes with their padding, so the copy
	// stays valid after the queue is unlocked and the engine reuses the frame.
	std::vector<uint8_t> plane0;
	uint32_t linesize0 = 0, width = 0, height = 0;
	uint64_t timestamp = 0;
	enum video_format format = VIDEO_FORMAT_NONE;
	bool flip = false, full_range = false;
	uint8_t *data1 = nullptr;
};

// Starts the engine with audio but sets up no video, so tests do by hand what a graphics tick
// would do: update() applies settings, and one test calls the video tick itself. Frames are read
// from the source's queue and not from a rendered picture.
class CameraSource : public ::testing::Test {
protected:
	void SetUp() override
	{
		CoInitializeEx(nullptr, COINIT_MULTITHREADED);
		// Switches change how the test camera behaves and would outlast a test, so they are
		// cleared here as well as in TearDown, in case an earlier run ended before its own
		// clearing.
		testcam::clear_switches();
		ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
		struct kiv_audio_info ai = {48000, SPEAKERS_STEREO};
		ASSERT_TRUE(kiv_reset_audio(&ai));
		RegisterCameraSource();
	}
	void TearDown() override
	{
		// Sources are objects of the engine, so they are released before it shuts down, also when
		// a test stopped at a failed assertion.
		for (kiv_source_t *source : sources_)
			kiv_source_release(source);
		kiv_shutdown();
		testcam::clear_switches();
		CoUninitialize();
	}

	// The caller owns the returned settings: create() releases them, while a test that passes them
	// to update() must do so itself. The device path stays empty, so the camera is found by its
	// name alone. The interval 333333 asks for 30 fps.
	kiv_data_t *camera_settings(VideoFormat format, const char *resolution = "640x480")
	{
		kiv_data_t *settings = kiv_data_create();
		DShow::DeviceId id;
		id.name = TESTCAM_NAME;
		kiv_data_set_string(settings, "video_device_id", EncodeDeviceId(id).c_str());
		kiv_data_set_int(settings, "res_type", 1);
		kiv_data_set_string(settings, "resolution", resolution);
		kiv_data_set_int(settings, "frame_interval", 333333);
		kiv_data_set_int(settings, "video_format", (int)format);
		return settings;
	}

	// Takes over the caller's reference to settings, which must not be used after the call. The
	// source is kept in sources_ so that TearDown releases it; tests must not release it
	// themselves.
	kiv_source_t *create(kiv_data_t *settings)
	{
		kiv_source_t *source = kiv_source_create("dshow_input", "camera", settings, nullptr);
		kiv_data_release(settings);
		if (source)
			sources_.push_back(source);
		return source;
	}

	// A source that never captures: the tests hand samples to its handlers themselves.
	kiv_source_t *inactive_source()
	{
		kiv_data_t *settings = kiv_data_create();
		kiv_data_set_bool(settings, "active", false);
		return create(settings);
	}

	static DShowInput *input_of(kiv_source_t *source) { return static_cast<DShowInput *>(source->context.data); }

	// Waits for a queued frame that satisfies accept; false on time-out.
	static bool wait_frame(kiv_source_t *source, QueuedFrame &out,
			       const std::function<bool(const kiv_source_frame &)> &accept, DWORD timeout_ms = 20000)
	{
		// The queue is looked at before the clock, so a time-out of 0 still looks once. The tests
		// that call the handlers directly count on that: their frame is already queued when the
		// handler returns.
		const ULONGLONG end = GetTickCount64() + timeout_ms;
		do {
			// The camera's thread adds frames while the test reads, so the frame is both judged
			// and copied under the lock. accept runs inside it and must not touch the queue.
			pthread_mutex_lock(&source->async_mutex);
			bool found = false;
			if (source->async_frames.num) {
				// Only the newest frame is offered to accept. A match that newer frames have
				// overtaken is missed, so a condition should stay true for the frames that follow.
				const kiv_source_frame *f = source->async_frames.array[source->async_frames.num - 1];
				if (accept(*f)) {
					out.linesize0 = f->linesize[0];
					out.width = f->width;
					out.height = f->height;
					out.plane0.assign(f->data[0], f->data[0] + (size_t)f->linesize[0] * f->height);
					out.timestamp = f->timestamp;
					out.format = f->format;
					out.flip = f->flip;
					out.full_range = f->full_range;
					found = true;
				}
			}
			pthread_mutex_unlock(&source->async_mutex);
			if (found)
				return true;
			Sleep(10);
		} while (GetTickCount64() < end);
		return false;
	}

	static bool any_frame(const kiv_source_frame &) { return true; }

	// Settings applied as the graphics thread applies them to video sources at its tick.
	static void update(kiv_source_t *source, kiv_data_t *settings)
	{
		kiv_source_update(source, settings);
		// For a video source kiv_source_update stores the settings and leaves this call to the
		// graphics tick. It gets the source's own merged settings and not the object passed in,
		// which may hold only some of the keys.
		source->info.update(source->context.data, source->context.settings);
	}

	int activations() const
	{
		// Activations are counted by the line each one logs. The name in that line is the one
		// create() gives the source, so the two must change together.
		int n = 0;
		for (const auto &line : log.snapshot())
			n += line.second.find("[DShow Device: 'camera'] settings updated") != std::string::npos;
		return n;
	}

	static bool wait_until(const std::function<bool()> &condition, DWORD timeout_ms = 20000)
	{
		const ULONGLONG end = GetTickCount64() + timeout_ms;
		// The condition is tested before the clock in each round, so one that comes true during
		// the last sleep still counts.
		while (!condition()) {
			if (GetTickCount64() >= end)
				return false;
			Sleep(10);
		}
		return true;
	}

	static bool async_active(kiv_source_t *source)
	{
		pthread_mutex_lock(&source->async_mutex);
		const bool active = source->async_active;
		pthread_mutex_unlock(&source->async_mutex);
		return active;
	}

	static size_t queued_audio(kiv_source_t *source)
	{
		pthread_mutex_lock(&source->audio_buf_mutex);
		// Bytes waiting for the first channel only. That is enough to tell whether audio arrived,
		// by comparing with 0 or with an earlier reading.
		const size_t size = source->audio_input_buf[0].size;
		pthread_mutex_unlock(&source->audio_buf_mutex);
		return size;
	}

	LogCapture log;
	std::vector<kiv_source_t *> sources_;
};

TEST_F(CameraSource, TypeIsAnAsyncInputWithAudio)
{
	EXPECT_EQ(0x87u, kiv_get_source_output_flags("dshow_input"));
	EXPECT_EQ(9, kiv_source_get_icon_type("dshow_input"));
	EXPECT_STREQ("VideoCaptureDevice", kiv_source_get_display_name("dshow_input"));
	kiv_data_t *defaults = kiv_get_source_defaults("dshow_input");
	// -1 is the choice GetFPSName calls FPS.Matching, so a new source asks for no fixed interval.
	EXPECT_EQ(-1, kiv_data_get_int(defaults, "frame_interval"));
	EXPECT_TRUE(kiv_data_get_bool(defaults, "active"));
	EXPECT_TRUE(kiv_data_get_bool(defaults, "autorotation"));
	EXPECT_STREQ("default", kiv_data_get_string(defaults, "color_space"));
	kiv_data_release(defaults);
}

// Samples handed straight to the source's handlers: what the engine queues from them.
TEST_F(CameraSource, RawSamplesArePlacedInPlaceOrDropped)
{
	kiv_source_t *source = inactive_source();
	ASSERT_NE(nullptr, source);
	DShowInput *input = input_of(source);

	DShow::VideoConfig config;
	config.width = 16;
	config.height = 8;
	config.format = VideoFormat::NV12;
	// An inactive source has never configured a device, so the test fills in the format the
	// handler expects from it. It has to agree with the format in the sample's own config.
	input->videoConfig.format = VideoFormat::NV12;
	// 16x8 in NV12 is 128 bytes of luma and 64 of interleaved chroma, 192 in all. The second plane
	// must therefore point 128 bytes into this very buffer, with rows of 16 bytes like the first:
	// nothing is copied on the way. The start time 1000, in units of 100 ns, becomes 100000 ns.
	std::vector<uint8_t> nv12(192, 0x40);
	input->HandleVideoSample(config, nv12.data(), nv12.size(), 1000, 0, 0);
	EXPECT_EQ(nv12.data() + 128, input->frame.data[1]);
	EXPECT_EQ(16u, input->frame.linesize[0]);
	EXPECT_EQ(16u, input->frame.linesize[1]);
	EXPECT_EQ(100000u, input->frame.timestamp);
	QueuedFrame got;
	ASSERT_TRUE(wait_frame(source, got, any_frame, 0));
	EXPECT_EQ(VIDEO_FORMAT_NV12, got.format);
	EXPECT_EQ(100000u, got.timestamp);

	// Shorter than its plane table: never handed on.
	input->HandleVideoSample(config, nv12.data(), 191, 2000, 0, 0);
	// One byte too few for the planes. The newest frame must still be the first one; had the short
	// sample been queued, its time would read 200000.
	ASSERT_TRUE(wait_frame(source, got, any_frame, 0));
	EXPECT_EQ(100000u, got.timestamp);

	// A bitmap of positive height is stored bottom row first and needs a flip, one of negative
	// height does not, and the user's setting reverses either. In the last row a top-down picture
	// with the setting on is therefore flipped.
	const struct {
		bool negative_height, flip_setting, flipped;
	} rgb[] = {{false, false, true}, {true, false, false}, {false, true, false}, {true, true, true}};
	std::vector<uint8_t> xrgb(16 * 8 * 4, 0x80);
	config.format = VideoFormat::XRGB;
	input->videoConfig.format = VideoFormat::XRGB;
	for (const auto &c : rgb) {
		config.negativeHeight = c.negative_height;
		input->flip = c.flip_setting;
		input->HandleVideoSample(config, xrgb.data(), xrgb.size(), 3000, 0, 0);
		EXPECT_EQ(c.flipped, input->frame.flip) << c.negative_height << c.flip_setting;
	}
}

TEST_F(CameraSource, RawAudioBlocksCountFramesOrAreDropped)
{
	kiv_source_t *source = inactive_source();
	ASSERT_NE(nullptr, source);
	DShowInput *input = input_of(source);

	DShow::AudioConfig config;
	config.sampleRate = 48000;
	config.channels = 2;
	config.format = AudioFormat::PCM16;
	std::vector<uint8_t> block(4096 * 2, 0);
	// Only half the buffer is handed over: 4096 bytes / (2 channels * 2 bytes) = 1024 frames. The
	// time 5000 becomes 500000 ns, as for video.
	input->HandleAudioSample(config, block.data(), 4096, 5000, 0);
	EXPECT_EQ(1024u, input->audio.frames);
	EXPECT_EQ(500000u, input->audio.timestamp);
	EXPECT_EQ(AUDIO_FORMAT_16BIT, input->audio.format);
	EXPECT_EQ(SPEAKERS_STEREO, input->audio.speakers);
	EXPECT_GT(queued_audio(source), 0u);

	const size_t before = queued_audio(source);
	// Each pair is wrong in one part only: seven channels with a good format, then two channels
	// with no definite format. Neither refusal can hide behind the other.
	for (const auto &bad : {std::make_pair(7, AudioFormat::PCM16), std::make_pair(2, AudioFormat::Any)}) {
		config.channels = bad.first;
		config.format = bad.second;
		input->HandleAudioSample(config, block.data(), block.size(), 6000, 0);
	}
	EXPECT_EQ(before, queued_audio(source)) << "unknown layouts and formats are dropped";
}

TEST_F(CameraSource, HardwareDecodeWithoutHardwareKeepsOneDecoder)
{
	kiv_source_t *source = inactive_source();
	ASSERT_NE(nullptr, source);
	DShowInput *input = input_of(source);
	input->videoConfig.format = VideoFormat::MJPEG;
	input->hwDecode = true;

	std::vector<uint8_t> packet = encode_mjpeg(320, 240, 7);
	// The config stays at its defaults: that the packet is MJPEG comes from input->videoConfig,
	// and the picture's size from the packet itself.
	DShow::VideoConfig config;
	input->HandleVideoSample(config, packet.data(), packet.size(), 100, 0, 0);
	const AVCodecContext *first = input->videoDecoder.context;
	ASSERT_NE(nullptr, first);
	input->HandleVideoSample(config, packet.data(), packet.size(), 200, 0, 0);
	EXPECT_EQ(first, input->videoDecoder.context) << "the decoder is not rebuilt for every sample";

	input->hwDecode = false;
	// This sample was the third, at 300, so the newest frame's 30000 ns below also shows that the
	// rebuilt decoder gave a picture from its first packet.
	input->HandleVideoSample(config, packet.data(), packet.size(), 300, 0, 0);
	EXPECT_FALSE(input->videoDecoder.hwRequested) << "a changed setting rebuilds it";
	QueuedFrame got;
	ASSERT_TRUE(wait_frame(source, got, any_frame, 0));
	EXPECT_EQ(30000u, got.timestamp);
	EXPECT_TRUE(got.full_range);
}

class CameraOnTestCamera : public CameraSource {
protected:
	void SetUp() override
	{
		CameraSource::SetUp();
		ASSERT_TRUE(testcam::register_camera(true));
	}
	// The camera leaves the prefix with the test: other programs' tests see no camera.
	void TearDown() override
	{
		// The sources are released and the engine is down before the registration goes, so nothing
		// still runs the camera when it is removed.
		CameraSource::TearDown();
		testcam::remove_leftover_registrations();
	}
};

// A frame's pattern number and its time agree: the camera numbers frames by their start time.
void expect_numbered(const QueuedFrame &f, VideoFormat format)
{
	// The camera's times are in units of 100 ns and the engine's in ns. A start of 999999 arrives
	// as 99999900, and 999999 / 333333 gives frame 3, which must be the number drawn in the
	// picture.
	ASSERT_EQ(0u, f.timestamp % 100) << "start time x 100";
	const uint32_t number = testcam::read_number([&](int x, int y) -> int {
		// In a flipped frame the first row in memory is the bottom of the picture, so rows are
		// counted from the end.
		const int row = f.flip ? (int)f.height - 1 - y : y;
		// The step from pixel to pixel in the first plane. Pixel 10 of a row is byte 10 in a
		// planar format and byte 20 in YUY2, where luma comes first. XRGB has no luma, so its
		// green byte stands in: 10 * 4 + 1 = 41.
		const size_t pixel = format == VideoFormat::XRGB ? 4 : format == VideoFormat::YUY2 ? 2 : 1;
		return f.plane0[(size_t)row * f.linesize0 + x * pixel + (format == VideoFormat::XRGB ? 1 : 0)];
	});
	EXPECT_EQ((long long)(f.timestamp / 100 / 333333), (long long)number);
}

class CameraFormats : public CameraOnTestCamera, public ::testing::WithParamInterface<VideoFormat> {};

TEST_P(CameraFormats, FramesReachTheEngineNumberedAndTimed)
{
	const VideoFormat format = GetParam();
	kiv_source_t *source = create(camera_settings(format));
	ASSERT_NE(nullptr, source);
	QueuedFrame got;
	// The stream's first frame has time 0 and number 0, which would prove little about the
	// numbering, so a later one is awaited.
	ASSERT_TRUE(wait_frame(source, got, [](const kiv_source_frame &f) { return f.timestamp > 0; }));
	EXPECT_EQ(640u, got.width);
	EXPECT_EQ(480u, got.height);
	const enum video_format engine = format == VideoFormat::MJPEG ? VIDEO_FORMAT_I420 : ConvertVideoFormat(format);
	EXPECT_EQ(engine, got.format);
	EXPECT_EQ(format == VideoFormat::XRGB, got.flip) << "bottom-up bitmaps arrive flipped";
	EXPECT_EQ(format == VideoFormat::MJPEG || format == VideoFormat::XRGB, got.full_range);
	expect_numbered(got, format);
	EXPECT_TRUE(log.contains(LOG_INFO, "[DShow Device: 'camera'] settings updated"));
}

INSTANTIATE_TEST_SUITE_P(Formats, CameraFormats,
			 ::testing::Values(VideoFormat::YUY2, VideoFormat::NV12, VideoFormat::I420, VideoFormat::XRGB,
					   VideoFormat::MJPEG),
			 [](const ::testing::TestParamInfo<VideoFormat> &info) {
				 // The format's name becomes part of the test's name, where GoogleTest takes only
				 // letters, digits and underscores. VideoFormat.Any could not be added to the list
				 // without another name.
				 return GetFormatName(info.param);
			 });

TEST_F(CameraOnTestCamera, SettingsUpdateGivesTheNewSizeAndDeactivationHidesFrames)
{
	kiv_source_t *source = create(camera_settings(VideoFormat::NV12));
	ASSERT_NE(nullptr, source);
	QueuedFrame got;
	ASSERT_TRUE(wait_frame(source, got, any_frame));

	kiv_data_t *settings_720 = camera_settings(VideoFormat::NV12, "1280x720");
	update(source, settings_720);
	kiv_data_release(settings_720);
	// Frames of the old size may still be the newest for a while after the update, so the wait is
	// for the new width and not for just any frame.
	ASSERT_TRUE(wait_frame(source, got, [](const kiv_source_frame &f) { return f.width == 1280; }));
	EXPECT_EQ(720u, got.height);
	expect_numbered(got, VideoFormat::NV12);

	calldata_t cd = {};
	calldata_set_bool(&cd, "active", false);
	ASSERT_TRUE(proc_handler_call(kiv_source_get_proc_handler(source), "activate", &cd));
	calldata_free(&cd);
	// The procedure returns before the source has gone quiet, hence the wait. It also records the
	// new state in the settings, as the check below shows.
	EXPECT_TRUE(wait_until([&] { return !async_active(source); })) << "a null frame hides the source";
	kiv_data_t *settings = kiv_source_get_settings(source);
	EXPECT_FALSE(kiv_data_get_bool(settings, "active"));
	kiv_data_release(settings);
}

TEST_F(CameraOnTestCamera, SynchronousActivationBlocksCreationOnce)
{
	kiv_data_t *settings = camera_settings(VideoFormat::YUY2);
	kiv_data_set_bool(settings, "synchronous_activate", true);
	kiv_source_t *source = create(settings);
	ASSERT_NE(nullptr, source);
	// The first activation ran before creation returned: its settings line is there.
	EXPECT_TRUE(log.contains(LOG_INFO, "[DShow Device: 'camera'] settings updated"));
	kiv_data_t *now = kiv_source_get_settings(source);
	// The request holds for one activation only and is erased from the settings once it was
	// honoured.
	EXPECT_FALSE(kiv_data_has_user_value(now, "synchronous_activate"));
	kiv_data_release(now);
}

TEST_F(CameraOnTestCamera, InactiveSourceNeverTouchesTheDevice)
{
	kiv_data_t *settings = camera_settings(VideoFormat::YUY2);
	kiv_data_set_bool(settings, "active", false);
	kiv_source_t *source = create(settings);
	ASSERT_NE(nullptr, source);
	kiv_data_t *changed = camera_settings(VideoFormat::YUY2);
	kiv_data_set_bool(changed, "active", false);
	update(source, changed);
	kiv_data_release(changed);
	EXPECT_EQ(0, activations()) << "an update while inactive does nothing";
	// Activation through the procedure is what starts it.
	calldata_t cd = {};
	// The call carries nothing but the flag, so the device is opened with the settings the source
	// already holds.
	calldata_set_bool(&cd, "active", true);
	proc_handler_call(kiv_source_get_proc_handler(source), "activate", &cd);
	calldata_free(&cd);
	QueuedFrame got;
	ASSERT_TRUE(wait_frame(source, got, any_frame));
	EXPECT_EQ(1, activations());
}

TEST_F(CameraOnTestCamera, HiddenAtCreationActivatesWhenShown)
{
	kiv_data_t *settings = camera_settings(VideoFormat::YUY2);
	kiv_data_set_bool(settings, "deactivate_when_not_showing", true);
	kiv_source_t *source = create(settings);
	ASSERT_NE(nullptr, source);
	// active records the intention, not a running device: with this setting the camera is opened
	// only once the source is shown.
	EXPECT_TRUE(input_of(source)->active) << "meant to capture, though nothing runs yet";
	EXPECT_EQ(0, activations());

	// The graphics thread announces showing at its tick; no frame exists yet to draw.
	kiv_source_inc_showing(source);
	// kiv_source_inc_showing only raises a count; the tick compares it with the last state and
	// tells the source that it is now shown.
	kiv_source_video_tick(source, 0.0f);
	QueuedFrame got;
	ASSERT_TRUE(wait_frame(source, got, any_frame));
	EXPECT_EQ(1, activations());
}

TEST_F(CameraOnTestCamera, HdrSignalChangeActivatesTheDeviceAgain)
{
	// Switches are set before the source is created, because creation already starts the camera.
	testcam::set_switch(L"TESTCAM_HDR_AT", L"3");
	kiv_source_t *source = create(camera_settings(VideoFormat::NV12));
	ASSERT_NE(nullptr, source);
	// The first activation comes from creation and the second from the camera's signal. More than
	// two are accepted, since the signal may come again after the restart.
	EXPECT_TRUE(wait_until([&] { return activations() >= 2; })) << "the device asked to be started again";
	QueuedFrame got;
	EXPECT_TRUE(wait_frame(source, got, any_frame));
}

TEST_F(CameraOnTestCamera, AudioPinReachesTheEngine)
{
	testcam::set_switch(L"TESTCAM_AUDIO", L"1");
	kiv_source_t *source = create(camera_settings(VideoFormat::YUY2));
	ASSERT_NE(nullptr, source);
	ASSERT_TRUE(wait_until([&] { return queued_audio(source) > 0; }));
	EXPECT_TRUE(kiv_source_audio_active(source));
	EXPECT_EQ(1024u, input_of(source)->audio.frames);
	EXPECT_TRUE(log.contains(LOG_INFO, "\tusing video device audio: yes"));
}

TEST_F(CameraOnTestCamera, SizeChangeMidStreamDeliversTheNewWidth)
{
	testcam::set_switch(L"TESTCAM_SIZE_CHANGE_AT", L"3");
	kiv_source_t *source = create(camera_settings(VideoFormat::YUY2));
	ASSERT_NE(nullptr, source);
	QueuedFrame got;
	ASSERT_TRUE(wait_frame(source, got, [](const kiv_source_frame &f) { return f.width != 640; }));
	// YUY2 takes two bytes a pixel, so the row length must follow the new width; a row still
	// measured for 640 pixels, 1280 bytes, fails here.
	EXPECT_EQ(got.width * 2, got.linesize0);
	expect_numbered(got, VideoFormat::YUY2);
}

TEST_F(CameraOnTestCamera, RefusedRunShowsNothing)
{
	testcam::set_switch(L"TESTCAM_REFUSE_RUN", L"1");
	// Some filter graphs swallow a filter's Run failure. The source could not learn of the refusal
	// there, so the test is skipped and not failed.
	if (!testcam::graph_reports_refused_run())
		GTEST_SKIP() << "this system's filter graph does not pass a filter's Run failure to its caller";
	kiv_data_t *settings = camera_settings(VideoFormat::YUY2);
	// The failed start is over when creation returns, so the log and the state can be checked
	// without waiting. Creation itself must still succeed.
	kiv_data_set_bool(settings, "synchronous_activate", true);
	kiv_source_t *source = create(settings);
	ASSERT_NE(nullptr, source);
	EXPECT_TRUE(log.contains(LOG_WARNING, "DShow: Run failed, device already in use"));
	EXPECT_FALSE(async_active(source));
}

TEST_F(CameraOnTestCamera, CameraGoneThenBackAgain)
{
	kiv_source_t *source = create(camera_settings(VideoFormat::YUY2));
	ASSERT_NE(nullptr, source);
	QueuedFrame got;
	ASSERT_TRUE(wait_frame(source, got, any_frame));
	ASSERT_TRUE(testcam::register_camera(false));
	DShowInput *input = input_of(source);
	// Taking away the registration does not disturb a graph that is already built. Activating
	// again makes the source look the device up anew, and only that finds it gone.
	input->SetActive(true);
	EXPECT_TRUE(log.wait_for("camera: data.GetDevice failed"));
	EXPECT_TRUE(log.wait_for("camera: Video configuration failed"));
	EXPECT_TRUE(wait_until([&] { return !async_active(source); }));

	ASSERT_TRUE(testcam::register_camera(true));
	input->SetActive(true);
	ASSERT_TRUE(wait_frame(source, got, any_frame));
	expect_numbered(got, VideoFormat::YUY2);
}

TEST_F(CameraOnTestCamera, FormListsTheTestCamera)
{
	kiv_properties_t *props = kiv_get_source_properties("dshow_input");
	ASSERT_NE(nullptr, props);
	kiv_property_t *devices = kiv_properties_get(props, "video_device_id");
	bool listed = false;
	// The machine may have other cameras, so the test camera is looked for in every row and not at
	// a fixed place.
	for (size_t i = 0; i < kiv_property_list_item_count(devices); i++)
		listed = listed || strcmp(kiv_property_list_item_string(devices, i), "Sorvel Test Camera:") == 0;
	EXPECT_TRUE(listed);

	kiv_data_t *settings = camera_settings(VideoFormat::Any, "1280x720");
	kiv_data_set_int(settings, "frame_interval", 0);
	// Reports the device as changed, as the form does when the user picks one. That fills the
	// resolution list and notes the choice under the last_ keys checked below.
	kiv_property_modified(devices, settings);
	kiv_property_t *resolutions = kiv_properties_get(props, "resolution");
	ASSERT_EQ(3u, kiv_property_list_item_count(resolutions));
	EXPECT_STREQ("1920x1080", kiv_property_list_item_string(resolutions, 0));
	EXPECT_STREQ("640x480", kiv_property_list_item_string(resolutions, 2));
	EXPECT_STREQ("1280x720", kiv_data_get_string(settings, "last_resolution"));
	EXPECT_STREQ("Sorvel Test Camera:", kiv_data_get_string(settings, "last_video_device_id"));
	// A 1/8 s interval is not offered: the form picks the nearest row the camera has.
	kiv_data_set_int(settings, "frame_interval", 1250000);
	kiv_property_modified(kiv_properties_get(props, "frame_interval"), settings);
	// The form's pick is kept as an autoselect value beside the user's own 1250000, which it does
	// not overwrite.
	EXPECT_TRUE(kiv_data_has_autoselect_value(settings, "frame_interval"));
	EXPECT_EQ(333333, kiv_data_get_autoselect_int(settings, "frame_interval"));
	kiv_data_release(settings);
	kiv_properties_destroy(props);
}

TEST_F(CameraOnTestCamera, FrameRateAutoselectsTheIntervalTheCameraOffers)
{
	// Without capabilities the camera lists one interval per type: 166833.
	testcam::set_switch(L"TESTCAM_NO_CAPS", L"1");
	kiv_properties_t *props = kiv_get_source_properties("dshow_input");
	ASSERT_NE(nullptr, props);
	kiv_data_t *settings = camera_settings(VideoFormat::Any);
	// 166666 is 60 fps, and the camera's only interval is 166833. The difference of 167 units is
	// too large to pass as the same rate, so the form has to select the offered one.
	kiv_data_set_int(settings, "frame_interval", 166666);
	// The device comes first: the rates and formats are judged against its capabilities.
	kiv_property_modified(kiv_properties_get(props, "video_device_id"), settings);
	kiv_property_modified(kiv_properties_get(props, "frame_interval"), settings);
	EXPECT_TRUE(kiv_data_has_autoselect_value(settings, "frame_interval"));
	EXPECT_EQ(166833, kiv_data_get_autoselect_int(settings, "frame_interval"));

	kiv_property_t *rates = kiv_properties_get(props, "frame_interval");
	// Rows the camera cannot serve stay in the list but are disabled, so the test gathers the
	// names of the others.
	std::vector<std::string> enabled;
	for (size_t i = 0; i < kiv_property_list_item_count(rates); i++)
		if (!kiv_property_list_item_disabled(rates, i))
			enabled.push_back(kiv_property_list_item_name(rates, i));
	// The two choices that are no fixed rate stay enabled whatever the camera offers. The extra
	// parentheses keep the commas inside the braces from splitting the macro's arguments.
	EXPECT_EQ((std::vector<std::string>{"FPS.Matching", "FPS.Highest", "59.94 NTSC"}), enabled);

	kiv_property_t *formats = kiv_properties_get(props, "video_format");
	std::vector<long long> offered;
	for (size_t i = 0; i < kiv_property_list_item_count(formats); i++)
		if (!kiv_property_list_item_disabled(formats, i))
			offered.push_back(kiv_property_list_item_int(formats, i));
	EXPECT_EQ((std::vector<long long>{0, 101, 200, 201, 301, 400}), offered) << "Any and the table's order";
	kiv_data_release(settings);
	kiv_properties_destroy(props);
}

} // namespace
