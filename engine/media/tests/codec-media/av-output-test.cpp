// An encoded video-and-audio output on the engine's real threads: the video-output thread and
// the engine's audio thread feed two encoders that hand out real x264 and AAC access units
// (made by the host's ffmpeg), and the output type receives them interleaved. The received
// streams are then decoded with the engine's own libavcodec.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/encoder-internal.h"
#include "media/output-internal.h"
#include "media/tests/codec-media/test-media.h"
#include "media/tests/encoded-test-types.h"
#include "media/tests/output-test-types.h"
#include "objects/tests/engine-fixture.h"

namespace {

using codec_media::bytes;
using codec_media::stream_packets;
using encoded_test::packet_seen;

// The access units the encoders hand out, one per frame, from the start again at the end.
struct unit_source {
	// Borrowed from the fixture, so the stream must outlive the encoder.
	const stream_packets *units;
	enum kiv_encoder_type type;
	// Grows without limit; unit_encode reduces it modulo the number of units.
	size_t next = 0;
};

// The create callback picks its stream from these, so SetUp must set them before an encoder is
// created.
const stream_packets *video_units;
const stream_packets *audio_units;

const char *unit_encoder_name(void *type_data)
{
	// The type data is the id string given at registration, so the name shown equals the id.
	return (const char *)type_data;
}
void *unit_encoder_create(kiv_data_t *, kiv_encoder_t *encoder)
{
	// Both registered encoders share this callback, and the encoder's type selects the stream.
	const bool video = kiv_encoder_get_type(encoder) == KIV_ENCODER_VIDEO;
	return new unit_source{video ? video_units : audio_units, kiv_encoder_get_type(encoder)};
}
void unit_encoder_destroy(void *data)
{
	delete (unit_source *)data;
}
// Ignores the raw picture or samples and hands out the next stored access unit, taking from the
// frame just its timestamp. Each call yields one packet, so packets and frames match one to one.
bool unit_encode(void *data, struct encoder_frame *frame, struct encoder_packet *packet, bool *received)
{
	unit_source *source = (unit_source *)data;
	const size_t i = source->next++ % source->units->data.size();
	// The packet points into the stored stream instead of a copy, which works because the fixture
	// keeps the streams for the whole test.
	packet->data = (uint8_t *)source->units->data[i].data();
	packet->size = source->units->data[i].size();
	// Equal pts and dts mean that no packet is reordered.
	packet->pts = packet->dts = frame->pts;
	packet->type = source->type;
	packet->keyframe = source->units->keyframe_flag[i];
	*received = true;
	return true;
}
size_t aac_frame_size(void *)
{
	// An AAC access unit covers 1024 samples per channel, which is also the step the test expects
	// between audio timestamps.
	return 1024;
}

void register_unit_encoder(const char *id, enum kiv_encoder_type type, const char *codec)
{
	struct kiv_encoder_info info = {};
	info.id = id;
	info.type = type;
	info.codec = codec;
	info.get_name = unit_encoder_name;
	info.create = unit_encoder_create;
	info.destroy = unit_encoder_destroy;
	info.encode = unit_encode;
	info.get_frame_size = aac_frame_size;
	// The pointer is kept and read later by unit_encoder_name, so id must stay valid; the callers
	// pass string literals.
	info.type_data = (void *)id;
	kiv_register_encoder(&info);
}

// Decodes the packets with the engine's decoder; returns the frames it gave, -1 on an error.
int decode_all(AVCodecID codec_id, const std::vector<packet_seen> &packets, const bytes &extradata)
{
	const AVCodec *codec = avcodec_find_decoder(codec_id);
	if (!codec)
		return -1;
	AVCodecContext *context = avcodec_alloc_context3(codec);
	if (!extradata.empty()) {
		// The decoder may read past the end of the extradata, hence the zeroed padding. It must
		// come from FFmpeg's allocator because avcodec_free_context frees it.
		context->extradata = (uint8_t *)av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE);
		memcpy(context->extradata, extradata.data(), extradata.size());
		context->extradata_size = (int)extradata.size();
	}
	int frames = 0;
	// A failed open skips the loop but still reaches the cleanup below.
	bool failed = avcodec_open2(context, codec, nullptr) < 0;
	AVPacket *packet = av_packet_alloc();
	AVFrame *frame = av_frame_alloc();
	// Runs one step beyond the last packet: that extra step sends a null packet, which makes the
	// decoder give out the frames it still holds.
	for (size_t i = 0; !failed && i <= packets.size(); i++) {
		int sent;
		if (i < packets.size()) {
			av_new_packet(packet, (int)packets[i].data.size());
			memcpy(packet->data, packets[i].data.data(), packets[i].data.size());
			sent = avcodec_send_packet(context, packet);
			av_packet_unref(packet);
		} else {
			sent = avcodec_send_packet(context, nullptr);
		}
		failed = sent < 0;
		// Takes each available frame before the next send, so the decoder has room for more input.
		// A negative result here normally means that more input is needed or the end is reached.
		while (!failed && avcodec_receive_frame(context, frame) >= 0) {
			// A frame the decoder flagged as damaged counts as a failure, even though it was
			// returned.
			failed = (frame->decode_error_flags != 0);
			frames++;
		}
	}
	av_frame_free(&frame);
	av_packet_free(&packet);
	avcodec_free_context(&context);
	return failed ? -1 : frames;
}

// Keeps the arrival order within the chosen type.
std::vector<packet_seen> of_type(const std::vector<packet_seen> &packets, enum kiv_encoder_type type)
{
	std::vector<packet_seen> out;
	for (const packet_seen &p : packets)
		if (p.type == type)
			out.push_back(p);
	return out;
}

// Loads one video and one audio stream from the same file and registers encoders that replay them,
// plus an output that logs what it receives.
class AvOutputOnRealThreads : public EngineTest {
protected:
	void SetUp() override
	{
		// The base class goes first because the registrations and the audio reset below need a
		// running engine.
		EngineTest::SetUp();
		video = codec_media::read_stream(codec_media::media_path("av.ts"), AVMEDIA_TYPE_VIDEO);
		audio = codec_media::read_stream(codec_media::media_path("av.ts"), AVMEDIA_TYPE_AUDIO);
		// Sixty units of each type match the sixty packets the test waits for.
		ASSERT_GE(video.data.size(), 60u);
		ASSERT_GE(audio.data.size(), 60u);
		// The test expects the first packet received to be a keyframe, so the stream must begin
		// with one.
		ASSERT_TRUE(video.keyframe_flag[0]);
		video_units = &video;
		audio_units = &audio;
		register_unit_encoder("test_x264_units", KIV_ENCODER_VIDEO, "h264");
		register_unit_encoder("test_aac_units", KIV_ENCODER_AUDIO, "aac");
		encoded_test::register_output("test_av", KIV_OUTPUT_VIDEO | KIV_OUTPUT_AUDIO, &record);

		const struct kiv_audio_info info = {48000, SPEAKERS_STEREO};
		ASSERT_TRUE(kiv_reset_audio(&info));
	}

	// The encoders read these bytes in place; the test releases its encoders before the fixture is
	// destroyed.
	stream_packets video, audio;
	encoded_test::output_log record;
	output_test::driven_video frames;
};

TEST_F(AvOutputOnRealThreads, X264AndAacArriveInterleavedAndDecode)
{
	kiv_output_t *output = kiv_output_create("test_av", "av", nullptr, nullptr);
	kiv_encoder_t *venc = kiv_video_encoder_create("test_x264_units", "x264", nullptr, nullptr);
	kiv_encoder_t *aenc = kiv_audio_encoder_create("test_aac_units", "aac", nullptr, 0, nullptr);
	kiv_encoder_set_video(venc, frames.video);
	kiv_encoder_set_audio(aenc, kiv_get_audio());
	kiv_output_set_video_encoder(output, venc);
	kiv_output_set_audio_encoder(output, aenc, 0);
	ASSERT_TRUE(kiv_output_start(output));

	// The video-output thread takes frames at 30/s stamped with the engine's clock, as the
	// render loop would hand them over.
	output_test::paced_frames pacing(frames);
	// Waits for 60 packets of each type. At 30 frames per second the video needs about 2 s, while
	// 60 audio packets of 1024 samples at 48 kHz take 1.28 s.
	const bool enough = record.wait([&] {
		size_t v = 0, a = 0;
		for (const packet_seen &p : record.packets)
			(p.type == KIV_ENCODER_VIDEO ? v : a)++;
		return v >= 60 && a >= 60;
	});
	kiv_output_stop(output);
	// Frames keep flowing until deactivation has been seen or the wait gives up. Both results are
	// stored and asserted after the shutdown, so a failed assertion can't return before the stop
	// calls.
	const bool stopped = record.wait_signal("deactivate");
	pacing.stop();
	ASSERT_TRUE(enough) << of_type(record.snapshot(), KIV_ENCODER_VIDEO).size() << " video and "
			    << of_type(record.snapshot(), KIV_ENCODER_AUDIO).size() << " audio packets, encoders took "
			    << kiv_encoder_get_encoded_frames(venc) << " frames; audio active " << kiv_encoder_active(aenc)
			    << " pts " << aenc->cur_pts << " first " << aenc->first_received << " start " << aenc->start_ts
			    << " video start " << venc->start_ts << " first raw " << aenc->first_raw_ts << " queued "
			    << output->interleaver.packets.size() << " got audio " << output->interleaver.received_audio
			    << " got video " << output->interleaver.received_video[0];
	ASSERT_TRUE(stopped);

	EXPECT_EQ(record.signal_names(),
		  (std::vector<std::string>{"activate", "start", "starting", "stopping", "stop", "deactivate"}));
	const auto packets = record.snapshot();
	ASSERT_FALSE(packets.empty());
	EXPECT_EQ(packets[0].dts, 0) << "timestamps start at zero";
	for (size_t i = 1; i < packets.size(); i++) {
		const packet_seen &a = packets[i - 1], &b = packets[i];
		// Compares microseconds because raw dts values aren't comparable across types: video
		// advances by 1 per packet and audio by 1024.
		ASSERT_LE(a.dts_usec, b.dts_usec) << "decoding-time order at " << i;
		if (a.dts_usec == b.dts_usec)
			EXPECT_FALSE(a.type == KIV_ENCODER_AUDIO && b.type == KIV_ENCODER_VIDEO) << "video first at " << i;
	}

	// The video is x264's stream from a keyframe on, unit after unit, with its flags.
	const auto sent_video = of_type(packets, KIV_ENCODER_VIDEO);
	ASSERT_TRUE(sent_video[0].keyframe);
	EXPECT_EQ(sent_video[0].dts, 0);
	// Finds which stored unit arrived first by comparing bytes, without assuming it is unit 0. If
	// none matches, first ends at the stream's size and the assertion stops the test.
	size_t first = 0;
	while (first < video.data.size() && video.data[first] != sent_video[0].data)
		first++;
	ASSERT_LT(first, video.data.size());
	for (size_t i = 0; i < sent_video.size(); i++) {
		// The source starts over after its last unit, so the expected index wraps too: with 90
		// units and first at 0, packet 90 must equal unit 0.
		const size_t unit = (first + i) % video.data.size();
		ASSERT_EQ(sent_video[i].data, video.data[unit]) << i;
		EXPECT_EQ(sent_video[i].keyframe, (bool)video.keyframe_flag[unit]) << i;
		EXPECT_EQ(sent_video[i].dts, (int64_t)i) << "one frame interval per unit";
	}
	// The output's frame total counts video packets and leaves audio out.
	EXPECT_EQ(kiv_output_get_total_frames(output), (int)sent_video.size());

	const auto sent_audio = of_type(packets, KIV_ENCODER_AUDIO);
	// Checks the distance between neighbours, not the absolute start, so a gap or a repeated audio
	// packet would show.
	for (size_t i = 1; i < sent_audio.size(); i++)
		EXPECT_EQ(sent_audio[i].dts - sent_audio[i - 1].dts, 1024) << "consecutive AAC frames at " << i;

	// One decoded frame per packet is expected. A decoding error returns -1, which can't equal a
	// packet count.
	EXPECT_EQ(decode_all(AV_CODEC_ID_H264, sent_video, video.extradata), (int)sent_video.size());
	EXPECT_EQ(decode_all(AV_CODEC_ID_AAC, sent_audio, audio.extradata), (int)sent_audio.size());

	// Gives back the references created at the top while the stored streams are still alive.
	kiv_output_release(output);
	kiv_encoder_release(venc);
	kiv_encoder_release(aenc);
}

} // namespace
