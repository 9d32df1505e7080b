// The capture-card H.264 encoder types: their registration from the card list, the
// configuration they give the card's graph, the sizes they make the engine scale to, and
// encoding through the engine on a stand-in card that answers each frame one frame late.
// The plug-in itself, loaded by the engine, registers the types for the test camera listed
// as an encoder device.

#include <gtest/gtest.h>

#include <windows.h>
#include <dshow.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture-card-encoder.h"
#include "capture-fakes.h"
#include "dshow-base.h"
#include "dshow-input.h"
#include "media/encoder-internal.h"
#include "media/video-io.h"
#include "media/video-scaler.h"
#include "objects/kiv-output.h"
#include "objects/tests/engine-fixture.h"
#include "test-camera-harness.h"

namespace {

using bytes = std::vector<uint8_t>;

// Appends the parts in the order given. Empty parts add nothing, so an empty list gives an empty
// packet.
bytes concat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const bytes &part : parts)
		out.insert(out.end(), part.begin(), part.end());
	return out;
}

// The low five bits of the byte after each start code are the H.264 NAL unit type: 0x67 gives 7
// (SPS), 0x68 gives 8 (PPS), 0x06 gives 6 (SEI), 0x65 gives 5 (IDR slice) and 0x41 gives 1 (other
// slice). SEI and IDR carry the three-byte start code and the rest the four-byte one, so the
// splitter has to recognise both lengths.
const bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F};
const bytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const bytes sei = {0, 0, 1, 0x06, 0x05, 0x01};
const bytes idr = {0, 0, 1, 0x65, 0x88, 0x84, 0x00};
const bytes slice = {0, 0, 0, 1, 0x41, 0x9A, 0x02};

/* ------------------------------------------------------------------------- */
/* Without the engine */

TEST(DevcapCardEncoderUnits, FirstPacketGivesUpItsParameterSets)
{
	// Parameter sets move to the header with their start codes, and whatever is left keeps its
	// order. No byte is lost or added: in the SEI row 8 + 6 + 8 + 7 = 29 bytes come in, and 16 go
	// to the header and 13 to the rest.
	const struct {
		const char *what;
		bytes packet, header, rest;
	} cases[] = {
		{"SPS, PPS, IDR", concat({sps, pps, idr}), concat({sps, pps}), idr},
		{"SEI stays with the picture", concat({sps, sei, pps, idr}), concat({sps, pps}), concat({sei, idr})},
		{"no parameter sets", concat({slice, slice}), {}, concat({slice, slice})},
		{"bytes before the first start code are kept", concat({{0x09, 0x10}, sps, idr}), sps,
		 concat({{0x09, 0x10}, idr})},
		{"no start code at all", {0x65, 0x88}, {}, {0x65, 0x88}},
		{"a start code at the very end", concat({sps, {0, 0, 1}}), sps, {0, 0, 1}},
		{"empty", {}, {}, {}},
	};
	for (const auto &c : cases) {
		bytes header, rest;
		// For the empty row data() may be null, so the splitter must accept a null pointer with
		// size 0.
		SplitAvcHeader(c.packet.data(), c.packet.size(), header, rest);
		EXPECT_EQ(c.header, header) << c.what;
		EXPECT_EQ(c.rest, rest) << c.what;
	}
}

TEST(DevcapCardEncoderUnits, EngineScalesToOneOfTheTwoCardSizes)
{
	// A request already in I420 at one of the two sizes comes back unchanged, with its range and
	// colour space. Anything else is rewritten, and both of those fall back to their defaults;
	// NV12 at 1280x720 is rewritten although its size fits. The shape picks the size: 1440x1080 is
	// 1.333, so it becomes 1024x768, and 1920x1080 is 1.778, so it becomes 1280x720. A height of 0
	// has no ratio and gets 1280x720.
	const struct {
		video_conversion_info requested, expected;
	} cases[] = {
		{{VIDEO_FORMAT_I420, 1280, 720, VIDEO_RANGE_FULL, VIDEO_CS_709},
		 {VIDEO_FORMAT_I420, 1280, 720, VIDEO_RANGE_FULL, VIDEO_CS_709}},
		{{VIDEO_FORMAT_I420, 1024, 768, VIDEO_RANGE_PARTIAL, VIDEO_CS_601},
		 {VIDEO_FORMAT_I420, 1024, 768, VIDEO_RANGE_PARTIAL, VIDEO_CS_601}},
		{{VIDEO_FORMAT_NV12, 1280, 720, VIDEO_RANGE_FULL, VIDEO_CS_709},
		 {VIDEO_FORMAT_I420, 1280, 720, VIDEO_RANGE_DEFAULT, VIDEO_CS_DEFAULT}},
		{{VIDEO_FORMAT_I420, 1920, 1080, VIDEO_RANGE_PARTIAL, VIDEO_CS_709},
		 {VIDEO_FORMAT_I420, 1280, 720, VIDEO_RANGE_DEFAULT, VIDEO_CS_DEFAULT}},
		{{VIDEO_FORMAT_BGRA, 1600, 1200, VIDEO_RANGE_PARTIAL, VIDEO_CS_709},
		 {VIDEO_FORMAT_I420, 1024, 768, VIDEO_RANGE_DEFAULT, VIDEO_CS_DEFAULT}},
		{{VIDEO_FORMAT_I420, 1440, 1080, VIDEO_RANGE_PARTIAL, VIDEO_CS_709},
		 {VIDEO_FORMAT_I420, 1024, 768, VIDEO_RANGE_DEFAULT, VIDEO_CS_DEFAULT}},
		// 14:9 lies exactly between 4:3 and 16:9: the tie goes to 16:9.
		{{VIDEO_FORMAT_I420, 1400, 900, VIDEO_RANGE_PARTIAL, VIDEO_CS_709},
		 {VIDEO_FORMAT_I420, 1280, 720, VIDEO_RANGE_DEFAULT, VIDEO_CS_DEFAULT}},
		{{VIDEO_FORMAT_I420, 640, 0, VIDEO_RANGE_PARTIAL, VIDEO_CS_709},
		 {VIDEO_FORMAT_I420, 1280, 720, VIDEO_RANGE_DEFAULT, VIDEO_CS_DEFAULT}},
	};
	for (const auto &c : cases) {
		CaptureCardEncoder enc;
		// The call rewrites its argument in place, so each case works on a copy of the constant
		// row.
		video_conversion_info info = c.requested;
		CaptureCardEncoderVideoInfo(&enc, &info);
		const std::string what = std::to_string(c.requested.width) + "x" + std::to_string(c.requested.height);
		// The encoder's own format must be I420 in every row, also where the request was accepted
		// as it stood.
		EXPECT_EQ(VIDEO_FORMAT_I420, enc.format) << what;
		EXPECT_EQ(c.expected.format, info.format) << what;
		EXPECT_EQ(c.expected.width, info.width) << what;
		EXPECT_EQ(c.expected.height, info.height) << what;
		EXPECT_EQ(c.expected.range, info.range) << what;
		EXPECT_EQ(c.expected.colorspace, info.colorspace) << what;
	}
}

/* ------------------------------------------------------------------------- */
/* In the engine */

// A video output the test drives: I420 at a chosen size and rate. Frame n has luma n and
// chroma planes U = 0x40, V = 0xC0, so the card's side can tell the planes apart.
struct CardVideo {
	video_t *video = nullptr;
	video_output_info info = {"video", VIDEO_FORMAT_I420, 30, 1, 1280, 720, 6, VIDEO_CS_709, VIDEO_RANGE_PARTIAL};

	// Rate and size replace the defaults in info before the output is opened with it. push reads
	// info.height again later, so info has to stay as it was opened.
	CardVideo(uint32_t fps_num, uint32_t fps_den, uint32_t width, uint32_t height)
	{
		info.fps_num = fps_num;
		info.fps_den = fps_den;
		info.width = width;
		info.height = height;
		video_output_open(&video, &info);
	}
	~CardVideo() { video_output_close(video); }
	CardVideo(const CardVideo &) = delete;
	CardVideo &operator=(const CardVideo &) = delete;

	// Returns false, with nothing written, when there is no output or no frame can be locked. A
	// locked frame is always unlocked again before the return.
	bool push(uint64_t timestamp, uint8_t luma)
	{
		video_frame frame = {};
		if (!video || !video_output_lock_frame(video, &frame, 1, timestamp))
			return false;
		const uint8_t fill[3] = {luma, 0x40, 0xC0};
		// Whole lines are filled, padding included, because linesize may exceed the visible width.
		// Chroma planes have half the lines: at 1280x720 with a linesize of 640, each takes 640 *
		// 360 = 230400 bytes.
		for (int plane = 0; plane < 3; plane++)
			memset(frame.data[plane], fill[plane],
			       (size_t)frame.linesize[plane] * (plane ? info.height / 2 : info.height));
		video_output_unlock_frame(video);
		return true;
	}
};

// Owns a copy of the payload, so a test can compare it after the encoder has moved on to other
// packets.
struct SeenPacket {
	int64_t pts, dts;
	bool keyframe;
	bytes data;
};

// The encoder's packets as a consumer of the engine receives them.
struct PacketLog {
	std::mutex mutex;
	std::condition_variable changed;
	std::vector<SeenPacket> packets;

	// param must be the PacketLog given to kiv_encoder_start, and that log has to live until the
	// matching kiv_encoder_stop. The lock covers the append because the test thread reads the same
	// vector.
	static void on_packet(void *param, encoder_packet *packet, encoder_packet_time *)
	{
		PacketLog *self = (PacketLog *)param;
		std::lock_guard<std::mutex> lock(self->mutex);
		self->packets.push_back(
			{packet->pts, packet->dts, packet->keyframe, bytes(packet->data, packet->data + packet->size)});
		self->changed.notify_all();
	}
	bool wait_for(size_t count)
	{
		std::unique_lock<std::mutex> lock(mutex);
		// The count is tested before sleeping, so packets that came in earlier are not missed.
		// After 20 seconds without enough of them the result is false, and the test fails instead
		// of hanging.
		return changed.wait_for(lock, std::chrono::seconds(20), [&] { return packets.size() >= count; });
	}
	std::vector<SeenPacket> snapshot()
	{
		std::lock_guard<std::mutex> lock(mutex);
		return packets;
	}
};

// What the card's side received of one frame.
struct CardFrame {
	// A sample too short for a full picture leaves the three plane values at 0, which matches none
	// of the fill values the tests expect.
	long long start = 0, stop = 0;
	size_t size = 0;
	uint8_t y = 0, v = 0, u = 0;
};

// Stands in for a card behind a graph that found none: the encoder's output filter feeds a
// sink in the device's place, and each frame the "card" receives answers the frame before it
// with the next scripted packet, as a card's encoder is a frame behind its input.
class StandInCard {
public:
	// Builds the graph the encoder would have had with a card: output filter, connection, running
	// state. The encoder must already be initialised, since its existing graph is borrowed here,
	// and callers check connected and running before they send frames.
	StandInCard(DShow::VideoEncoder &encoder, const DShow::VideoEncoderConfig &config, std::vector<bytes> answers)
		: answers_(std::move(answers)), graph_(encoder.Graph())
	{
		// put() hands out the bare pointer slot, so storing into it takes no reference; the one
		// added here belongs to the graph. The filter itself is a member of this object, which
		// therefore has to outlive the encoder's graph.
		encoder_filter_.AddRef();
		*graph_->encoder.put() = &encoder_filter_;
		// The frame duration in 100 ns units, rounded down: 30/1 gives 333333, and 30000/1001
		// gives 10010000000 / 30000 = 333666. That product exceeds 32 bits, hence the widening
		// before the multiplication.
		const long long interval = (long long)config.fpsDenominator * 10000000 / config.fpsNumerator;
		DShow::OutputFilter *output = new DShow::OutputFilter(VideoFormat::YV12, config.cx, config.cy, interval);
		output->AddRef();
		*graph_->output.put() = output;
		DShow::CaptureSinkInfo info;
		// The sink asks for the same YV12 type that the output filter offers; with different
		// subtypes the direct connection below would not come about.
		info.expectedMajorType = MEDIATYPE_Video;
		info.expectedSubType = MEDIASUBTYPE_YV12;
		// The callback keeps the address of this object, which is one reason why it cannot be
		// copied.
		info.callback = [this](IMediaSample *sample) { receive(sample); };
		sink_ = new DShow::CaptureFilter(info);
		// This reference is the object's own and is dropped in the destructor. The filter graph
		// holds its own from AddFilter on.
		sink_->AddRef();
		graph_->graph->AddFilter(output, L"Output");
		graph_->graph->AddFilter(sink_, L"Card");
		// Both filters must be in the graph before their pins can be connected. Run may answer
		// S_FALSE while the graph is still changing state, so any success code counts there,
		// whereas the connection must give exactly S_OK.
		connected = graph_->graph->ConnectDirect(output->GetPin(), sink_->GetPin(), nullptr) == S_OK;
		running = SUCCEEDED(graph_->control->Run());
		// The encoder's own setup found no card and left the graph inactive, so the flag is set by
		// hand, and only if the connection and the start both worked.
		graph_->active = connected && running;
		y_size_ = (size_t)config.cx * config.cy;
	}
	~StandInCard() { sink_->Release(); }
	StandInCard(const StandInCard &) = delete;
	StandInCard &operator=(const StandInCard &) = delete;

	std::vector<CardFrame> frames()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		return frames_;
	}
	// True once at least count frames have arrived, or false after 20 seconds. It says nothing
	// about the answers, which are queued after the waiters are woken.
	bool wait_frames(size_t count)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return frames_.size() >= count; });
	}

	bool connected = false, running = false;

private:
	// Records one frame and answers the one before it. Frame 0 gets no answer and frame n gets
	// answers_[n - 1]; with three answers, frames 1 to 3 are answered, and frame 4 is recorded
	// without a reply.
	void receive(IMediaSample *sample)
	{
		CardFrame frame;
		BYTE *data = nullptr;
		sample->GetPointer(&data);
		sample->GetTime(&frame.start, &frame.stop);
		frame.size = (size_t)sample->GetActualDataLength();
		// The planes follow each other without gaps. At 1280x720 luma takes 921600 bytes, so V
		// starts at 921600, U at 921600 + 230400 = 1152000, and the whole picture needs 1382400.
		if (frame.size >= y_size_ * 3 / 2) {
			frame.y = data[0];
			frame.v = data[y_size_];
			frame.u = data[y_size_ + y_size_ / 4];
		}
		size_t answered;
		{
			std::lock_guard<std::mutex> lock(mutex_);
			frames_.push_back(frame);
			// The frame's index is taken under the same lock as the append, so it belongs to this
			// frame.
			answered = frames_.size() - 1;
		}
		changed_.notify_all();
		// The test for at least 1 comes first because the index is unsigned, and 0 - 1 would wrap
		// to a huge value. The answer is queued with the lock released, so the encoder's code
		// never runs while mutex_ is held.
		if (answered >= 1 && answered - 1 < answers_.size()) {
			fakes::FakeSample packet(answers_[answered - 1].size(), true);
			packet.bytes = answers_[answered - 1];
			graph_->QueueEncodedSample(&packet);
		}
	}

	std::vector<bytes> answers_;
	// Borrowed from the encoder. It is valid only until the encoder is released or replaces its
	// graph in an idle update, so no frame may be sent through this card afterwards.
	DShow::HVideoEncoder *graph_;
	fakes::FakeFilter encoder_filter_;
	DShow::CaptureFilter *sink_ = nullptr;
	size_t y_size_ = 0;
	std::mutex mutex_;
	std::condition_variable changed_;
	std::vector<CardFrame> frames_;
};

class DevcapCardEncoder : public EngineTest {
protected:
	void SetUp() override
	{
		// COM is initialised before the engine starts and closed after it has shut down, so that
		// filters and graphs are released while COM is still up.
		CoInitializeEx(nullptr, COINIT_MULTITHREADED);
		EngineTest::SetUp();
		// Installs the library's log forwarding, as the module entry does first.
		RegisterCameraSource();
		RegisterHolder();
	}
	// The order follows who uses whom: outputs hold encoders, an encoder's graph points at the
	// filter inside card, and encoders read from video. Releasing card or video before the
	// encoders would leave them with dangling pointers.
	void TearDown() override
	{
		for (kiv_output_t *output : holders_)
			kiv_output_release(output);
		holders_.clear();
		for (kiv_encoder_t *encoder : encoders_)
			kiv_encoder_release(encoder);
		encoders_.clear();
		card.reset();
		video.reset();
		EngineTest::TearDown();
		CoUninitialize();
	}

	// A card encoder of type id on a video output of the given rate and size, initialised.
	kiv_encoder_t *create(const char *id, kiv_data_t *settings, uint32_t fps_num = 30, uint32_t fps_den = 1,
			      uint32_t width = 1280, uint32_t height = 720)
	{
		// Every call replaces the video output and so closes the previous one. A test should call
		// this once, as an earlier encoder would still be attached to the closed output.
		video = std::make_unique<CardVideo>(fps_num, fps_den, width, height);
		kiv_encoder_t *encoder = kiv_video_encoder_create(id, "card", settings, nullptr);
		if (!encoder)
			return nullptr;
		// Stored before the later steps can fail, so that TearDown releases the encoder even when
		// this method returns null. The holder below is handled the same way.
		encoders_.push_back(encoder);
		kiv_encoder_set_video(encoder, video->video);
		// Initialised as an output initialises its encoders before it starts, through the
		// engine's API; the holder never starts.
		kiv_output_t *holder = kiv_output_create("card_encoder_holder", "holder", nullptr, nullptr);
		if (!holder)
			return nullptr;
		holders_.push_back(holder);
		kiv_output_set_video_encoder(holder, encoder);
		if (!kiv_output_initialize_encoders(holder, 0))
			return nullptr;
		return encoder;
	}

	// An encoded video output type that only holds an encoder.
	static void RegisterHolder()
	{
		struct kiv_output_info info = {};
		info.id = "card_encoder_holder";
		info.flags = KIV_OUTPUT_VIDEO | KIV_OUTPUT_ENCODED;
		info.get_name = [](void *) { return "Card encoder holder"; };
		// The type has no state, so one byte serves as its instance and destroy frees it.
		info.create = [](kiv_data_t *, kiv_output_t *) -> void * { return bzalloc(1); };
		info.destroy = [](void *data) { bfree(data); };
		info.start = [](void *) { return false; };
		info.stop = [](void *, uint64_t) {};
		info.encoded_packet = [](void *, struct encoder_packet *) {};
		kiv_register_output(&info);
	}

	// Reaches through the engine's internal encoder structure to the plug-in's object. The cast is
	// unchecked, so pass only an encoder that create returned for one of the card types.
	static CaptureCardEncoder *instance(kiv_encoder_t *encoder) { return (CaptureCardEncoder *)encoder->context.data; }

	std::unique_ptr<CardVideo> video;
	std::unique_ptr<StandInCard> card;

private:
	std::vector<kiv_encoder_t *> encoders_;
	std::vector<kiv_output_t *> holders_;
};

DShow::DeviceId device(const wchar_t *name)
{
	DShow::DeviceId id;
	id.name = name;
	return id;
}

std::vector<std::string> registered_types()
{
	std::vector<std::string> ids;
	const char *id = nullptr;
	// The enumeration ends at the first index without a type. The six characters compared are the
	// prefix "dshow_", which leaves out encoders that others registered; the order found is kept,
	// and the tests compare it too.
	for (size_t i = 0; kiv_enum_encoder_types(i, &id); i++)
		if (strncmp(id, "dshow_", 6) == 0)
			ids.push_back(id);
	return ids;
}

// Must equal the engine's message to the letter, including the two spaces before "Duplicate". A
// mismatch would make the zero counts pass for no reason.
const std::string duplicate_c353 =
	"kiv_register_encoder: Encoder id 'dshow_c353_h264' already exists!  Duplicate library?";
const std::string duplicate_c985 =
	"kiv_register_encoder: Encoder id 'dshow_c985_h264' already exists!  Duplicate library?";

TEST_F(DevcapCardEncoder, RegistrationFollowsTheCardsFound)
{
	// The model is recognised inside a longer device name, and types appear in the order of the
	// devices. With C353, C985, C353 the third device attempts a second registration, so exactly
	// one warning is expected.
	const struct {
		const char *what;
		std::vector<DShow::DeviceId> devices;
		std::vector<std::string> types;
		int c353_repeats;
	} cases[] = {
		{"no card", {}, {}, 0},
		{"two C985 cards register one type",
		 {device(L"AVerMedia C985 Encoder"), device(L"AVerMedia C985 Encoder #2")},
		 {"dshow_c985_h264"},
		 0},
		{"every C353 registers again; the engine refuses the repeat",
		 {device(L"C353 A"), device(L"AVerMedia C985 Encoder"), device(L"C353 B")},
		 {"dshow_c353_h264", "dshow_c985_h264"},
		 1},
	};
	for (const auto &c : cases) {
		// Registered types last until the engine shuts down, so each case starts a new one;
		// otherwise the types of the previous row would still be listed. The capture is created
		// after the start and counts this row's lines only.
		kiv_shutdown();
		ASSERT_TRUE(kiv_startup("en-US", nullptr, nullptr));
		LogCapture lines;
		RegisterCaptureCardEncoderTypes(c.devices);
		EXPECT_EQ(c.types, registered_types()) << c.what;
		EXPECT_EQ(c.c353_repeats, lines.count(LOG_WARNING, duplicate_c353)) << c.what;
		EXPECT_EQ(0, lines.count(LOG_WARNING, duplicate_c985)) << c.what;
	}
}

TEST_F(DevcapCardEncoder, TypesDescribeThemselvesThroughTheEngine)
{
	RegisterCaptureCardEncoderTypes({device(L"AVerMedia C985 Encoder"), device(L"AVerMedia C353 Encoder")});
	for (const char *id : {"dshow_c985_h264", "dshow_c353_h264"}) {
		EXPECT_STREQ("h264", kiv_get_encoder_codec(id)) << id;
		EXPECT_EQ(KIV_ENCODER_VIDEO, kiv_get_encoder_type(id)) << id;
		kiv_data_t *defaults = kiv_encoder_defaults(id);
		ASSERT_NE(nullptr, defaults) << id;
		EXPECT_EQ(1000, kiv_data_get_int(defaults, "bitrate")) << id;
		// keyint_sec has neither a default nor a form entry, yet the encoder honours it when the
		// settings contain it, as the configuration cases show.
		EXPECT_FALSE(kiv_data_has_default_value(defaults, "keyint_sec")) << id;
		kiv_data_release(defaults);

		kiv_properties_t *props = kiv_get_encoder_properties(id);
		ASSERT_NE(nullptr, props) << id;
		kiv_property_t *bitrate = kiv_properties_get(props, "bitrate");
		ASSERT_NE(nullptr, bitrate) << id;
		EXPECT_EQ(KIV_PROPERTY_INT, kiv_property_get_type(bitrate));
		EXPECT_STREQ("Bitrate", kiv_property_description(bitrate)) << "the key itself without a locale table";
		EXPECT_EQ(1000, kiv_property_int_min(bitrate));
		EXPECT_EQ(60000, kiv_property_int_max(bitrate));
		EXPECT_EQ(1, kiv_property_int_step(bitrate));
		EXPECT_EQ(nullptr, kiv_properties_get(props, "keyint_sec"));
		kiv_properties_destroy(props);
	}
	EXPECT_STREQ("Encoder.C985", kiv_encoder_get_display_name("dshow_c985_h264"));
	EXPECT_STREQ("Encoder.C353", kiv_encoder_get_display_name("dshow_c353_h264"));
}

// The configuration handed to the graph, for the engine's rate and size and the settings.
struct ConfigCase {
	uint32_t fps_num, fps_den, width, height;
	int keyint_sec; // -1: not set
	int bitrate;
	// In 100 ns units and rounded down: 60/1 gives 10000000 / 60 = 166666.
	uint64_t interval;
	// Frames between keyframes are seconds times rate, rounded down: 5 s at 30/1 is 150. Unset and
	// 0 both mean two seconds, so 30000/1001 gives 60000 / 1001 = 59.
	int keyframes, cx, cy;
};

class DevcapCardEncoderConfig : public DevcapCardEncoder, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(DevcapCardEncoderConfig, GraphGetsRateGopAndCardSize)
{
	const ConfigCase &c = GetParam();
	RegisterCaptureCardEncoderTypes({device(L"AVerMedia C985 Encoder")});
	kiv_data_t *settings = kiv_data_create();
	// The key is left out altogether for -1, which tests a missing setting separately from an
	// explicit 0.
	if (c.keyint_sec >= 0)
		kiv_data_set_int(settings, "keyint_sec", c.keyint_sec);
	kiv_data_set_int(settings, "bitrate", c.bitrate);
	kiv_encoder_t *encoder = create("dshow_c985_h264", settings, c.fps_num, c.fps_den, c.width, c.height);
	// Released before the assertion, which would leave the test early on a null encoder and leak
	// the settings.
	kiv_data_release(settings);
	ASSERT_NE(nullptr, encoder);

	const CaptureCardEncoder *enc = instance(encoder);
	EXPECT_EQ(c.interval, enc->frameInterval);
	EXPECT_EQ((int)c.fps_num, enc->config.fpsNumerator);
	EXPECT_EQ((int)c.fps_den, enc->config.fpsDenominator);
	EXPECT_EQ(c.bitrate, enc->config.bitrate);
	EXPECT_EQ(c.keyframes, enc->config.keyframeInterval);
	EXPECT_EQ(c.cx, enc->config.cx);
	EXPECT_EQ(c.cy, enc->config.cy);
	EXPECT_TRUE(enc->config.name.empty() && enc->config.path.empty()) << "no card under Wine";

	// The name after "encoder: " is empty because no device was found, while the size is already
	// the card's and not the engine's.
	const std::string summary = "win-devcap-encoder:\n\tencoder: \n\twidth:   " + std::to_string(c.cx) +
				    "\n\theight:  " + std::to_string(c.cy) + "\n\tfps_num: " + std::to_string(c.fps_num) +
				    "\n\tfps_den: " + std::to_string(c.fps_den);
	EXPECT_EQ(1, log.count(LOG_DEBUG, summary));
	EXPECT_EQ(1, log.count(LOG_WARNING, "DShow: No video encoder name or path specified"));
}

INSTANTIATE_TEST_SUITE_P(RatesAndSizes, DevcapCardEncoderConfig,
			 ::testing::Values(ConfigCase{30, 1, 1280, 720, 0, 1000, 333333, 60, 1280, 720},
					   ConfigCase{30, 1, 1920, 1080, 5, 6000, 333333, 150, 1280, 720},
					   ConfigCase{30, 1, 1600, 1200, -1, 2500, 333333, 60, 1024, 768},
					   ConfigCase{30, 1, 1440, 1080, 1, 1000, 333333, 30, 1024, 768},
					   ConfigCase{30000, 1001, 1280, 720, 0, 1000, 333666, 59, 1280, 720},
					   ConfigCase{60, 1, 1280, 720, 2, 8000, 166666, 120, 1280, 720}),
			 [](const ::testing::TestParamInfo<ConfigCase> &info) {
				 // Test names may hold only letters, digits and underscores, so -1 is spelled
				 // "Unset". The first case becomes 30_1_1280x720_keyint0.
				 const ConfigCase &c = info.param;
				 return std::to_string(c.fps_num) + "_" + std::to_string(c.fps_den) + "_" +
					std::to_string(c.width) + "x" + std::to_string(c.height) + "_keyint" +
					(c.keyint_sec < 0 ? std::string("Unset") : std::to_string(c.keyint_sec));
			 });

TEST_F(DevcapCardEncoder, WithoutACardEncodingFailsThroughTheEngine)
{
	RegisterCaptureCardEncoderTypes({device(L"AVerMedia C353 Encoder")});
	kiv_encoder_t *encoder = create("dshow_c353_h264", nullptr);
	ASSERT_NE(nullptr, encoder) << "creation succeeds; the graph's failure shows in its messages";
	EXPECT_EQ(1, log.count(LOG_WARNING, "DShow: No video encoder name or path specified"));
	uint8_t *header = nullptr;
	size_t size = 0;
	// The header comes out of the card's first packet, so there is none as long as no card has
	// answered.
	EXPECT_FALSE(kiv_encoder_get_extra_data(encoder, &header, &size));

	PacketLog packets;
	kiv_encoder_start(encoder, PacketLog::on_packet, &packets);
	ASSERT_TRUE(video->push(1000000000, 1));
	// Encoding happens on another thread, so the failure has to be awaited before the encoder is
	// stopped.
	EXPECT_TRUE(log.wait_for("Error encoding with encoder 'card'"));
	kiv_encoder_stop(encoder, PacketLog::on_packet, &packets);
	EXPECT_TRUE(packets.snapshot().empty());
}

// The stand-in card at the engine's rate: what the card receives and what the engine gets.
struct RateCase {
	uint32_t fps_num, fps_den;
	long long interval;
};

class DevcapCardEncoderStream : public DevcapCardEncoder, public ::testing::WithParamInterface<RateCase> {};

TEST_P(DevcapCardEncoderStream, FramesReachTheCardAndPacketsComeBackAFrameLate)
{
	const RateCase &rate = GetParam();
	RegisterCaptureCardEncoderTypes({device(L"AVerMedia C985 Encoder")});
	kiv_encoder_t *encoder = create("dshow_c985_h264", nullptr, rate.fps_num, rate.fps_den);
	ASSERT_NE(nullptr, encoder);
	CaptureCardEncoder *enc = instance(encoder);
	const bytes first = concat({sps, pps, idr});
	const bytes later_key = concat({sps, pps, idr});
	// Only the first packet gives up its parameter sets to the header. The later keyframe keeps
	// its own, although both left the card with the same bytes.
	const struct {
		bytes data;
		bool keyframe;
	} expected[] = {{idr, true}, {slice, false}, {slice, false}, {later_key, true}, {slice, false}};
	card = std::make_unique<StandInCard>(*enc->videoEncoder, enc->config,
					     std::vector<bytes>{first, slice, slice, later_key, slice});
	ASSERT_TRUE(card->connected && card->running);

	PacketLog packets;
	kiv_encoder_start(encoder, PacketLog::on_packet, &packets);
	// One more frame than there are answers, since the last frame's packet would come only with a
	// seventh.
	const int frames = 6;
	for (int i = 0; i < frames; i++) {
		// If this update did rebuild the graph, the last frame would not reach the card and the
		// wait below would time out.
		if (i == frames - 1) {
			// An update while active changes nothing, and the card stays in place.
			kiv_data_t *changed = kiv_data_create();
			kiv_data_set_int(changed, "bitrate", 9000);
			kiv_encoder_update(encoder, changed);
			kiv_data_release(changed);
		}
		// Timestamps are in nanoseconds and computed from the frame number, so rounding does not
		// add up: at 30000/1001 frame 1 is 33366666 ns after frame 0. Luma runs from 16 to 21 and
		// identifies each frame on the card's side.
		ASSERT_TRUE(video->push(1000000000ull + (uint64_t)i * 1000000000ull * rate.fps_den / rate.fps_num,
					(uint8_t)(16 + i)));
		// Waiting for each frame keeps test and card in step, so none is dropped or overtaken.
		ASSERT_TRUE(card->wait_frames((size_t)i + 1)) << i;
	}
	ASSERT_TRUE(packets.wait_for(frames - 1));
	EXPECT_EQ(1000, enc->config.bitrate) << "an active encoder keeps its configuration";
	uint8_t *header = nullptr;
	size_t size = 0;
	ASSERT_TRUE(kiv_encoder_get_extra_data(encoder, &header, &size));
	EXPECT_EQ(concat({sps, pps}), bytes(header, header + size));
	kiv_encoder_stop(encoder, PacketLog::on_packet, &packets);

	const std::vector<CardFrame> received = card->frames();
	ASSERT_EQ((size_t)frames, received.size());
	for (int i = 0; i < frames; i++) {
		// The card's clock starts at 0 whatever the engine's timestamp, and advances by the
		// rounded interval: at 30000/1001 frame 5 runs from 1668330 to 2001996.
		EXPECT_EQ(i * rate.interval, received[i].start) << i;
		EXPECT_EQ((i + 1) * rate.interval, received[i].stop) << i;
		EXPECT_EQ((size_t)1280 * 720 * 3 / 2, received[i].size) << i;
		EXPECT_EQ(16 + i, received[i].y) << i;
		EXPECT_EQ(0xC0, received[i].v) << "V comes second: the cards take YV12";
		EXPECT_EQ(0x40, received[i].u) << i;
	}

	const std::vector<SeenPacket> seen = packets.snapshot();
	ASSERT_EQ((size_t)frames - 1, seen.size());
	for (size_t i = 0; i < seen.size(); i++) {
		// One frame lasts fps_den ticks, so the five packets carry 0 to 4 at 30/1 and 0, 1001 and
		// so on up to 4004 at 30000/1001. Packet i bears the time of frame i, although it came out
		// with frame i + 1.
		EXPECT_EQ((int64_t)i * rate.fps_den, seen[i].pts) << "frame " << i << " in the engine's time base";
		EXPECT_EQ(seen[i].pts, seen[i].dts) << i;
		EXPECT_EQ(expected[i].keyframe, seen[i].keyframe) << i;
		EXPECT_EQ(expected[i].data, seen[i].data) << i;
	}
}

INSTANTIATE_TEST_SUITE_P(Rates, DevcapCardEncoderStream,
			 ::testing::Values(RateCase{30, 1, 333333}, RateCase{30000, 1001, 333666}),
			 [](const ::testing::TestParamInfo<RateCase> &info) {
				 return std::to_string(info.param.fps_num) + "_" + std::to_string(info.param.fps_den);
			 });

// The type's callbacks called as the engine's encoder thread would, on an idle encoder.
TEST_F(DevcapCardEncoder, IdleUpdateRebuildsTheGraphAndTakesTheHeaderAnew)
{
	RegisterCaptureCardEncoderTypes({device(L"AVerMedia C353 Encoder")});
	kiv_encoder_t *encoder = create("dshow_c353_h264", nullptr);
	ASSERT_NE(nullptr, encoder);
	CaptureCardEncoder *enc = instance(encoder);
	// This card sends its parameter sets alone, ahead of the first picture.
	card = std::make_unique<StandInCard>(*enc->videoEncoder, enc->config,
					     std::vector<bytes>{concat({sps, pps}), idr, slice});
	ASSERT_TRUE(card->connected && card->running);

	video_conversion_info conversion = {VIDEO_FORMAT_I420, 1280, 720, VIDEO_RANGE_PARTIAL, VIDEO_CS_709};
	// The engine asks for the conversion before it encodes; calling the callbacks directly, the
	// test has to do so itself.
	encoder->info.get_video_info(enc, &conversion);
	std::vector<uint8_t> y(1280 * 720, 16), u(640 * 360, 0x40), v(640 * 360, 0xC0);
	encoder_frame frame = {{y.data(), u.data(), v.data()}, {1280, 640, 640}, 1, 0};
	encoder_packet packet = {};
	uint8_t *header = nullptr;
	size_t size = 0;
	bool received = false;
	ASSERT_TRUE(encoder->info.encode(enc, &frame, &packet, &received));
	EXPECT_FALSE(received) << "the card has answered nothing yet";
	frame.pts = 1;
	// This frame brings the answer to frame 0, which consists of parameter sets alone. They go to
	// the header and nothing remains to hand out as a packet.
	ASSERT_TRUE(encoder->info.encode(enc, &frame, &packet, &received));
	EXPECT_FALSE(received) << "an empty picture is no packet";
	ASSERT_TRUE(kiv_encoder_get_extra_data(encoder, &header, &size));
	EXPECT_EQ(concat({sps, pps}), bytes(header, header + size));
	frame.pts = 2;
	ASSERT_TRUE(encoder->info.encode(enc, &frame, &packet, &received));
	ASSERT_TRUE(received);
	EXPECT_EQ(idr, bytes(packet.data, packet.data + packet.size));
	// The picture is the card's answer to frame 1 and comes out while frame 2 is encoded, so it
	// must carry 1 and not the current 2.
	EXPECT_EQ(1, packet.pts);
	EXPECT_TRUE(packet.keyframe);
	EXPECT_EQ(KIV_ENCODER_VIDEO, packet.type);

	// The encoder was never started, so this update is applied at once, unlike the one during
	// streaming. The old graph goes away here, while the card whose filter it uses still exists.
	kiv_encoder_update(encoder, nullptr);
	// The replacement may reuse the old graph's address, so it is told apart by its contents:
	// none of the stand-in card's filters survive in it.
	DShow::HVideoEncoder *graph = enc->videoEncoder->Graph();
	ASSERT_NE(nullptr, graph);
	EXPECT_EQ(nullptr, graph->encoder.get()) << "a running graph is replaced before it is configured";
	EXPECT_EQ(nullptr, graph->output.get());
	EXPECT_FALSE(enc->videoEncoder->Active());
	// One warning dates from the creation and one from this update, which shows that the
	// configuration was run again.
	EXPECT_EQ(2, log.count(LOG_WARNING, "DShow: No video encoder name or path specified"));
	// The next packet counts as a first one again, so the header of the replaced graph is dropped
	// and would be taken from the new stream.
	EXPECT_TRUE(enc->first);
	EXPECT_FALSE(kiv_encoder_get_extra_data(encoder, &header, &size));
	// Still true from the picture before, so it is cleared to show that a failed call does not set
	// it.
	received = false;
	frame.pts = 3;
	EXPECT_FALSE(encoder->info.encode(enc, &frame, &packet, &received)) << "no card, no running graph";
	EXPECT_FALSE(received);
}

/* ------------------------------------------------------------------------- */
/* The plug-in as the engine loads it, with the test camera listed as a C985 card */

// {19689BF6-C384-48FD-AD51-90E58C79F70B}
const CLSID encoder_category = {0x19689BF6, 0xC384, 0x48FD, {0xAD, 0x51, 0x90, 0xE5, 0x8C, 0x79, 0xF7, 0x0B}};

// The test camera registered, and listed in the encoder device category under card names;
// all of it removed again at the end.
class ListedCards {
public:
	// If the filter mapper cannot be created, nothing is listed and ready() reports it by the
	// count. Failures are not raised here, so callers must check ready() first.
	explicit ListedCards(std::vector<std::wstring> names) : names_(std::move(names))
	{
		camera_ = testcam::register_camera(true);
		if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
					    (void **)&mapper_)))
			return;
		for (const std::wstring &name : names_) {
			REGFILTER2 filter = {};
			filter.dwVersion = 1;
			// With this merit DirectShow's automatic graph building passes the entry over; only
			// code that enumerates the category finds it.
			filter.dwMerit = MERIT_DO_NOT_USE;
			IMoniker *moniker = nullptr;
			// The name also serves as the instance name, which lets one filter class appear twice
			// in the category without the second entry overwriting the first.
			listed_ += SUCCEEDED(mapper_->RegisterFilter(CLSID_SorvelTestCamera, name.c_str(), &moniker,
								     &encoder_category, name.c_str(), &filter));
			if (moniker)
				moniker->Release();
		}
	}
	// Removes the entries under the same category, instance name and class they were listed with,
	// and the camera only if its registration worked.
	~ListedCards()
	{
		if (mapper_) {
			for (const std::wstring &name : names_)
				mapper_->UnregisterFilter(&encoder_category, name.c_str(), CLSID_SorvelTestCamera);
			mapper_->Release();
		}
		if (camera_)
			testcam::register_camera(false);
	}
	ListedCards(const ListedCards &) = delete;
	ListedCards &operator=(const ListedCards &) = delete;

	bool ready() const { return camera_ && listed_ == names_.size(); }

private:
	std::vector<std::wstring> names_;
	bool camera_ = false;
	size_t listed_ = 0;
	IFilterMapper2 *mapper_ = nullptr;
};

TEST_F(DevcapCardEncoder, PluginRegistersTheListedCardsTypeWithItsLocaleName)
{
	ListedCards cards({L"Sorvel Test C985 Card", L"Sorvel Test C985 Card 2"});
	ASSERT_TRUE(cards.ready());
	std::vector<DShow::DeviceId> listed;
	// Checks that the library itself sees both entries before the plug-in is loaded, so a failure
	// further down is not a matter of the listing.
	ASSERT_TRUE(DShow::VideoEncoder::EnumEncoders(listed));
	ASSERT_EQ(2u, listed.size());

	kiv_module_t *module = nullptr;
	ASSERT_EQ(MODULE_SUCCESS, kiv_open_module(&module, DEVCAP_PLUGIN_FILE, DEVCAP_PLUGIN_DATA));
	ASSERT_TRUE(kiv_init_module(module));
	EXPECT_EQ(std::vector<std::string>{"dshow_c985_h264"}, registered_types());
	EXPECT_EQ(0, log.count(LOG_WARNING, duplicate_c985));
	// The plug-in's data folder supplies the locale here, so the translated name appears and not
	// the key "Encoder.C985".
	EXPECT_STREQ("AVerMedia H.264 Encoder (c985)", kiv_encoder_get_display_name("dshow_c985_h264"));
	kiv_properties_t *props = kiv_get_encoder_properties("dshow_c985_h264");
	ASSERT_NE(nullptr, props);
	EXPECT_STREQ("Bitrate", kiv_property_description(kiv_properties_get(props, "bitrate")));
	kiv_properties_destroy(props);

	// The test camera is no card: the graph finds it by name and fails at its pins.
	kiv_encoder_t *encoder = create("dshow_c985_h264", nullptr);
	ASSERT_NE(nullptr, encoder);
	// Two devices match the type, and the configuration takes the first one listed.
	EXPECT_TRUE(log.contains(LOG_DEBUG, "win-devcap-encoder:\n\tencoder: Sorvel Test C985 Card\n"));
	EXPECT_EQ(1, log.count(LOG_WARNING, "DShow: Could not get encoder input pin"));
	EXPECT_EQ(1, log.count(LOG_WARNING, "DShow: Failed to set up encoder"));
}

} // namespace
