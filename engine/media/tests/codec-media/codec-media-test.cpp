// Codec headers and remux on streams made by real encoders (x264, x265, libaom, through the
// host's Debian ffmpeg), read back with libavformat; the keyframe flags are ffprobe's.

#include <gtest/gtest.h>

#include <windows.h>

#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "media/caption-track.h"
#include "media/codec-headers.h"
#include "media/media-remux.h"
#include "media/tests/codec-media/test-media.h"
#include "test-support.h"

namespace {

using codec_media::bytes;
using codec_media::media_path;
using video_packets = codec_media::stream_packets;

// A file that cannot be opened gives an empty result, not an error, so the callers check data
// before they index it.
video_packets read_video(const std::string &path)
{
	return codec_media::read_stream(path, AVMEDIA_TYPE_VIDEO);
}

/* ffprobe's per-packet flags: true for a keyframe. */
std::vector<bool> ffprobe_keyframes(const std::string &name)
{
	std::vector<bool> flags;
	std::string text;
	test_support::read_file_bytes(media_path(name + ".flags"), &text);
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		// Only lines that start with K or _ give a flag, so flag i belongs to packet i: "K__"
		// gives true, "___" gives false, and other lines are skipped.
		if (!line.empty() && (line[0] == 'K' || line[0] == '_'))
			flags.push_back(line[0] == 'K');
	}
	return flags;
}

// The file name serves twice: it opens the stream, and with ".flags" appended it finds the
// expected flags, as in h264-high.ts and h264-high.ts.flags.
struct keyframe_stream {
	const char *file;
	bool (*keyframe)(const uint8_t *data, size_t size);
};

class CodecKeyframesOnRealStreams : public ::testing::TestWithParam<keyframe_stream> {};

TEST_P(CodecKeyframesOnRealStreams, MatchFfprobe)
{
	const video_packets stream = read_video(media_path(GetParam().file));
	const std::vector<bool> expected = ffprobe_keyframes(GetParam().file);
	ASSERT_FALSE(stream.data.empty()) << GetParam().file;
	// The loop indexes both lists by i, so a length mismatch has to end the test here.
	ASSERT_EQ(stream.data.size(), expected.size());
	size_t keyframes = 0;
	for (size_t i = 0; i < expected.size(); i++) {
		EXPECT_EQ(GetParam().keyframe(stream.data[i].data(), stream.data[i].size()), expected[i]) << "packet " << i;
		keyframes += expected[i];
	}
	// These two bounds keep the comparison meaningful: a function that returned the same answer
	// for every packet would fail on at least one of them.
	EXPECT_GE(keyframes, 2u) << "the stream has keyframes after its first";
	EXPECT_LT(keyframes, expected.size());
}

INSTANTIATE_TEST_SUITE_P(Encoders, CodecKeyframesOnRealStreams,
			 ::testing::Values(keyframe_stream{"h264-high.ts", kiv_avc_keyframe},
					   keyframe_stream{"hevc-cra.ts", kiv_hevc_keyframe},
					   keyframe_stream{"av1.mkv", kiv_av1_keyframe}),
			 [](const auto &info) {
				 std::string name = info.param.file;
				 // gtest allows no '-' or '.' in a test name, so the name is cut at whichever
				 // comes first. "h264-high.ts" gives "h264"; "av1.mkv" has no '-', so find returns
				 // npos, the larger value, and the cut at '.' gives "av1".
				 return name.substr(0, name.find('-') < name.find('.') ? name.find('-')
											 : name.find('.'));
			 });

TEST(CodecOnRealStreams, AvccFromX264HighEndsWithTheChromaFields)
{
	const video_packets stream = read_video(media_path("h264-high.ts"));
	ASSERT_FALSE(stream.data.empty());
	uint8_t *record = nullptr;
	const size_t size = kiv_parse_avc_header(&record, stream.data[0].data(), stream.data[0].size());
	// Stops a short or failed parse before the reads at 0, 1 and size - 4.
	ASSERT_GT(size, 11u);
	EXPECT_EQ(record[0], 1);
	EXPECT_EQ(record[1], 100) << "High profile";
	// For High profile the avcC record ends with chroma format, luma depth, chroma depth and a
	// count of SPS extensions. Reserved high bits are ones, so 0xFD is chroma format 1 (4:2:0),
	// each 0xF8 is a depth of 8 plus 0, and 0x00 means no extensions.
	EXPECT_EQ(bytes(record + size - 4, record + size), (bytes{0xFD, 0xF8, 0xF8, 0x00}));
	bfree(record);

	/* the header split finds the same SPS and PPS, and the picture stays a keyframe */
	uint8_t *packet, *header, *sei;
	size_t packet_size, header_size, sei_size;
	// Splits one packet into three separate buffers, which the test owns and frees with bfree at
	// the end.
	kiv_extract_avc_headers(stream.data[0].data(), stream.data[0].size(), &packet, &packet_size, &header,
				&header_size, &sei, &sei_size);
	ASSERT_NE(header, nullptr);
	EXPECT_TRUE(kiv_avc_keyframe(packet, packet_size));
	EXPECT_NE(sei, nullptr) << "x264 writes its settings as SEI";
	uint8_t *from_header = nullptr;
	const size_t header_record = kiv_parse_avc_header(&from_header, header, header_size);
	// The record built from the split header alone is as long as the one built from the whole
	// packet, so no parameter set was lost on the way. Only the lengths are compared.
	EXPECT_EQ(header_record, size);
	bfree(from_header);
	bfree(packet);
	bfree(header);
	bfree(sei);
}

TEST(CodecOnRealStreams, HevcCraAndIdrGetTheHighestPriority)
{
	const video_packets stream = read_video(media_path("hevc-cra.ts"));
	ASSERT_FALSE(stream.data.empty());
	bool saw_cra = false, saw_idr = false;
	for (const bytes &data : stream.data) {
		/* the first picture unit's type */
		int type = -1;
		// Looks for the start code 00 00 01; the bound i + 3 keeps the header byte after it in
		// range. A four-byte start code matches too, one byte later.
		for (size_t i = 0; i + 3 < data.size(); i++) {
			if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
				// The NAL type sits in bits 1 to 6 of the first header byte: 0x2A >> 1 is 21, a
				// CRA picture, and 0x26 >> 1 is 19, an IDR.
				const int t = (data[i + 3] >> 1) & 0x3F;
				// Parameter sets (32 to 34) and SEI (39 and 40) lie above this limit, so the scan
				// passes over them and stops at the first slice.
				if (t < 24) {
					type = t;
					break;
				}
			}
		}
		struct encoder_packet packet = {};
		// The packet borrows the vector's bytes, with const cast away to fit the field, so it is
		// not released; only parsed is.
		packet.data = (uint8_t *)data.data();
		packet.size = data.size();
		const int priority = kiv_parse_hevc_packet_priority(&packet);
		// 19 and 20 are the two IDR types and 21 is CRA. Packets of other types are given a
		// priority, but it is not checked.
		if (type == 21 || type == 19 || type == 20) {
			saw_cra = saw_cra || type == 21;
			saw_idr = saw_idr || type != 21;
			EXPECT_EQ(priority, KIV_NAL_PRIORITY_HIGHEST) << "type " << type;
			struct encoder_packet parsed;
			kiv_parse_hevc_packet(&parsed, &packet);
			// The source packet was zeroed, so a true flag here was set by the parse and not
			// carried over.
			EXPECT_TRUE(parsed.keyframe);
			kiv_encoder_packet_release(&parsed);
		}
	}
	// Without these two checks the test would pass on a stream that has no such pictures.
	EXPECT_TRUE(saw_cra);
	EXPECT_TRUE(saw_idr);
}

/* ------------------------------------------------------------------------- */
/* Remux */

struct probe_result {
	// The defaults double as the result for a file that cannot be opened. Codec, tag and channels
	// describe stream 0, while packets counts those of all streams.
	int streams = 0;
	int packets = 0;
	AVCodecID codec = AV_CODEC_ID_NONE;
	uint32_t codec_tag = 0;
	int channels = 0;
	uint64_t channel_mask = 0;
};

probe_result probe(const std::string &path)
{
	probe_result out;
	AVFormatContext *fmt = nullptr;
	if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
		return out;
	avformat_find_stream_info(fmt, nullptr);
	out.streams = (int)fmt->nb_streams;
	if (fmt->nb_streams) {
		AVCodecParameters *par = fmt->streams[0]->codecpar;
		out.codec = par->codec_id;
		out.codec_tag = par->codec_tag;
		out.channels = par->ch_layout.nb_channels;
		// The mask is one member of a union and holds a mask only in native order; with another
		// order channel_mask stays 0.
		if (par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE)
			out.channel_mask = par->ch_layout.u.mask;
	}
	AVPacket *packet = av_packet_alloc();
	while (av_read_frame(fmt, packet) >= 0) {
		out.packets++;
		av_packet_unref(packet);
	}
	av_packet_free(&packet);
	avformat_close_input(&fmt);
	return out;
}

// The extension matters because the remux job picks the container from the output's name.
std::string temp_output(const char *extension)
{
	return test_support::temp_path(std::string("remux-out") + extension);
}

// Records each percentage and can cancel the job. The static callback finds its log through data;
// cancel_at_call counts from 0, and -1 never matches, so the job runs to its end.
struct progress_log {
	std::vector<float> calls;
	int cancel_at_call = -1;
	static bool callback(void *data, float percent)
	{
		progress_log *self = (progress_log *)data;
		self->calls.push_back(percent);
		// size() - 1 is the index of the call just recorded. With cancel_at_call at 1, the first
		// call returns true and the second returns false, which stops the job.
		return (int)self->calls.size() - 1 != self->cancel_at_call;
	}
};

/* Remuxes a test file into out; the job's result, or false when it could not be made. */
bool remux(const char *input, const std::string &out, progress_log *progress = nullptr)
{
	media_remux_job_t *job = nullptr;
	if (!media_remux_job_create(&job, media_path(input).c_str(), out.c_str()))
		return false;
	const bool result = media_remux_job_process(job, progress ? progress_log::callback : nullptr, progress);
	// The job is gone before the result is returned, so callers can probe and delete the output
	// with no job still holding it.
	media_remux_job_destroy(job);
	return result;
}

TEST(MediaRemux, HundredPacketsReportProgressEveryTwelfth)
{
	const std::string out = temp_output(".mp4");
	progress_log progress;
	ASSERT_TRUE(remux("hundred.mkv", out, &progress));

	// One call at the start, eight for packets 12, 24, 36, 48, 60, 72, 84 and 96, and a last one
	// at the end make 10.
	ASSERT_EQ(progress.calls.size(), 10u) << "0, packets 12..96, 100";
	EXPECT_EQ(progress.calls.front(), 0.0f);
	EXPECT_EQ(progress.calls.back(), 100.0f);
	for (size_t i = 1; i + 1 < progress.calls.size(); i++) {
		EXPECT_GT(progress.calls[i], progress.calls[i - 1]);
		EXPECT_LT(progress.calls[i], 100.0f);
	}
	EXPECT_EQ(probe(out).packets, 100);
	DeleteFileA(out.c_str());
}

TEST(MediaRemux, CancelAtTheTwelfthPacketKeepsElevenAndAValidFile)
{
	const std::string out = temp_output(".mkv");
	progress_log progress;
	// Call 0 is the opening report, so call 1 is the one at packet 12. Refusing it stops the copy
	// before that packet is written, which leaves 11.
	progress.cancel_at_call = 1;
	// A cancelled job still counts as a success and still reports 100 at its end.
	EXPECT_TRUE(remux("hundred.mkv", out, &progress));
	EXPECT_EQ(progress.calls.back(), 100.0f);
	EXPECT_EQ(probe(out).packets, 11);
	DeleteFileA(out.c_str());
}

TEST(MediaRemux, FiveChannelsBecomeFourPointOne)
{
	const std::string out = temp_output(".mov");
	ASSERT_TRUE(remux("five.mov", out));
	const probe_result result = probe(out);
	EXPECT_EQ(result.channels, 5);
	// The count alone would not settle the layout, since FFmpeg's default for five channels is
	// 5.0. The mask has to name 4.1, and it would be 0 if the file came back without a native
	// layout.
	EXPECT_EQ(result.channel_mask, (uint64_t)AV_CH_LAYOUT_4POINT1);
	DeleteFileA(out.c_str());
}

struct hevc_tag_case {
	const char *extension;
	uint32_t tag; /* 0: whatever the muxer chose, not hvc1 */
};

TEST(MediaRemux, HevcGetsHvc1WhereTheContainerKnowsIt)
{
	const hevc_tag_case cases[] = {
		{".mp4", MKTAG('h', 'v', 'c', '1')},
		{".mov", MKTAG('h', 'v', 'c', '1')},
		{".mkv", 0},
	};
	for (const auto &c : cases) {
		const std::string out = temp_output(c.extension);
		EXPECT_TRUE(remux("hevc.mkv", out)) << c.extension;
		const probe_result result = probe(out);
		EXPECT_EQ(result.codec, AV_CODEC_ID_HEVC) << c.extension;
		EXPECT_EQ(result.packets, 30) << c.extension;
		// Matroska names codecs by a string and not by a four-character tag, so its case can only
		// rule hvc1 out.
		if (c.tag)
			EXPECT_EQ(result.codec_tag, c.tag) << c.extension;
		else
			EXPECT_NE(result.codec_tag, MKTAG('h', 'v', 'c', '1')) << c.extension;
		DeleteFileA(out.c_str());
	}
}

// Mixes in each byte by XOR and then a multiplication that wraps at 64 bits, so a change of
// content or length shows up as another value. A file that cannot be opened gives 0; an empty one
// gives the starting value.
uint64_t file_hash(const std::string &path)
{
	HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
	uint64_t hash = 1469598103934665603ull;
	if (file == INVALID_HANDLE_VALUE)
		return 0;
	uint8_t buffer[65536];
	DWORD got = 0;
	// At the end of the file ReadFile succeeds with a count of zero, so both the result and the
	// count are tested.
	while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got) {
		for (DWORD i = 0; i < got; i++)
			hash = (hash ^ buffer[i]) * 1099511628211ull;
	}
	CloseHandle(file);
	return hash;
}

std::string upper(std::string s)
{
	// The cast to unsigned char is needed because toupper is undefined for negative values other
	// than EOF.
	for (char &c : s)
		c = (char)toupper((unsigned char)c);
	return s;
}

// Every other spelling of the input would have the output truncate it.
TEST(MediaRemux, RefusesEverySpellingOfTheInput)
{
	const std::string input = test_support::temp_path("remux-in.mkv");
	// Works on a copy, so that an output opened over its input could not destroy the shared test
	// file. FALSE lets the copy replace one left by an earlier run.
	ASSERT_TRUE(CopyFileA(media_path("hundred.mkv").c_str(), input.c_str(), FALSE));
	const uint64_t hash = file_hash(input);

	char full[MAX_PATH];
	ASSERT_TRUE(GetFullPathNameA(input.c_str(), MAX_PATH, full, nullptr));
	std::string full_path = full;
	std::string backslashed = full_path;
	for (char &c : backslashed)
		c = c == '/' ? '\\' : c;
	const size_t slash = backslashed.find_last_of('\\');
	const std::string dir = backslashed.substr(0, slash);
	const std::string file = backslashed.substr(slash + 1);
	const std::string sub = dir + "\\remux-sub-" + std::to_string(GetCurrentProcessId());
	CreateDirectoryA(sub.c_str(), nullptr);

	std::vector<std::string> spellings = {
		input,
		full_path,
		upper(full_path),
		backslashed,
		sub + "\\..\\" + file,
		dir + "\\.\\" + file,
	};
	const std::string link = dir + "\\remux-link-" + std::to_string(GetCurrentProcessId()) + ".mkv";
	// A hard link is a second name for the same file, which comparing path text cannot reveal. It
	// joins the list only where the volume supports links.
	if (CreateHardLinkA(link.c_str(), input.c_str(), nullptr))
		spellings.push_back(link);
	char short_name[MAX_PATH];
	// On a volume without short names the call returns the path unchanged, which would only repeat
	// a spelling already listed.
	if (GetShortPathNameA(input.c_str(), short_name, MAX_PATH) && upper(short_name) != upper(full_path))
		spellings.push_back(short_name);

	test_support::LogCapture log;
	for (const std::string &spelling : spellings) {
		// Starts from a non-null marker, so the null check below proves that a refusal clears the
		// caller's pointer.
		media_remux_job_t *job = reinterpret_cast<media_remux_job_t *>(1);
		EXPECT_FALSE(media_remux_job_create(&job, input.c_str(), spelling.c_str())) << spelling;
		EXPECT_EQ(job, nullptr) << spelling;
	}
	EXPECT_EQ(log.count(LOG_ERROR), 0) << "a refusal is not an FFmpeg failure";
	// An unchanged hash shows that none of the refused calls had opened the input for writing and
	// truncated it.
	EXPECT_EQ(file_hash(input), hash);

	DeleteFileA(link.c_str());
	RemoveDirectoryA(sub.c_str());
	DeleteFileA(input.c_str());
}

TEST(MediaRemux, FailuresLeaveNoJob)
{
	test_support::LogCapture log;
	media_remux_job_t *job = reinterpret_cast<media_remux_job_t *>(1);
	EXPECT_FALSE(media_remux_job_create(&job, media_path("missing.mkv").c_str(), temp_output(".mp4").c_str()));
	EXPECT_EQ(job, nullptr);
	// With no place to put the job, creation fails without dereferencing the pointer.
	EXPECT_FALSE(media_remux_job_create(nullptr, media_path("hundred.mkv").c_str(), temp_output(".mp4").c_str()));

	/* not a media file */
	const std::string text = test_support::temp_path("remux-not-media.txt");
	test_support::write_file_bytes(text, "these are not the packets you are looking for\n");
	EXPECT_FALSE(media_remux_job_create(&job, text.c_str(), temp_output(".mp4").c_str()));
	DeleteFileA(text.c_str());
	EXPECT_EQ(job, nullptr);
	EXPECT_TRUE(log.contains(LOG_ERROR, "media_remux: Could not open input file"));

	/* no container for the output's name */
	EXPECT_FALSE(media_remux_job_create(&job, media_path("hundred.mkv").c_str(), temp_output(".unknown").c_str()));
	EXPECT_EQ(job, nullptr);
	EXPECT_TRUE(log.contains(LOG_ERROR, "media_remux: Could not create output context"));

	// Both calls accept a null job: process reports failure and destroy does nothing.
	EXPECT_FALSE(media_remux_job_process(nullptr, nullptr, nullptr));
	media_remux_job_destroy(nullptr);
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Captions: a stream Debian's ffmpeg decodes back to text (captions-decode.sh reads it) */

namespace {

TEST(CaptionsOnRealStream, WritesACaptionedH264Stream)
{
	/* the x264 stream's own container and timestamps, each video packet through the caption
	 * step as the output's interleaver would send it */
	AVFormatContext *in = nullptr, *out = nullptr;
	ASSERT_EQ(avformat_open_input(&in, media_path("h264-high.ts").c_str(), nullptr, nullptr), 0);
	ASSERT_GE(avformat_find_stream_info(in, nullptr), 0);
	/* captions-decode.sh names the file it decodes; a plain run writes a file of its own */
	const char *named = getenv("SORVEL_CAPTIONED_STREAM");
	const std::string out_path = named ? named : test_support::temp_path("captioned.ts");
	// The format is given by name, so the output path may have any extension.
	ASSERT_GE(avformat_alloc_output_context2(&out, nullptr, "mpegts", out_path.c_str()), 0);
	// Streams are copied one for one in order, so a packet's stream_index is valid in both files.
	for (unsigned i = 0; i < in->nb_streams; i++) {
		AVStream *stream = avformat_new_stream(out, nullptr);
		avcodec_parameters_copy(stream->codecpar, in->streams[i]->codecpar);
		stream->time_base = in->streams[i]->time_base;
	}
	ASSERT_GE(avio_open(&out->pb, out_path.c_str(), AVIO_FLAG_WRITE), 0);
	ASSERT_GE(avformat_write_header(out, nullptr), 0);

	struct caption_track *track = caption_track_create();
	// The text is queued once, before the first packet, and the count at the end expects it to
	// land in exactly one packet.
	caption_track_add_text(track, "HELLO FROM SORVEL", 2.0);
	size_t captioned = 0, frame = 0;
	AVPacket *av = av_packet_alloc();
	while (av_read_frame(in, av) >= 0) {
		struct encoder_packet source = {};
		source.data = av->data;
		source.size = (size_t)av->size;
		// The caption step sees a plain frame count in units of 1/30 s, so frame 60 is at 2 s. The
		// written file keeps the demuxer's own timestamps instead.
		source.pts = source.dts = (int64_t)frame++;
		source.timebase_num = 1;
		source.timebase_den = 30;
		source.type = KIV_ENCODER_VIDEO;
		struct encoder_packet packet;
		kiv_encoder_packet_create_instance(&packet, &source);
		caption_track_process_packet(track, &packet, "h264");
		// Added caption data makes the packet larger, so an equal size is taken as uncaptioned and
		// the bytes must then match. source still points into av, which is why av is unreferenced
		// only at the end of the loop.
		if (packet.size == source.size)
			EXPECT_EQ(memcmp(packet.data, source.data, source.size), 0) << "an uncaptioned packet is unchanged";
		else
			captioned++;

		AVPacket *written = av_packet_alloc();
		av_new_packet(written, (int)packet.size);
		memcpy(written->data, packet.data, packet.size);
		written->pts = av->pts;
		written->dts = av->dts;
		written->flags = av->flags;
		written->stream_index = av->stream_index;
		// Writing the header may change a stream's time base, so timestamps are converted from the
		// input's to the one the muxer settled on.
		av_packet_rescale_ts(written, in->streams[av->stream_index]->time_base,
				     out->streams[av->stream_index]->time_base);
		// The call takes over the packet's data and leaves it blank, so the free that follows
		// releases only the struct.
		EXPECT_GE(av_interleaved_write_frame(out, written), 0);
		av_packet_free(&written);
		kiv_encoder_packet_release(&packet);
		av_packet_unref(av);
	}
	av_packet_free(&av);
	// The trailer also flushes packets held for interleaving, so it has to come before the output
	// is closed and the context freed.
	av_write_trailer(out);
	avio_closep(&out->pb);
	avformat_free_context(out);
	avformat_close_input(&in);
	caption_track_destroy(track);
	EXPECT_EQ(captioned, 1u);
	// A path given by the environment is left in place for the script to decode.
	if (!named)
		DeleteFileA(out_path.c_str());
}

} // namespace
