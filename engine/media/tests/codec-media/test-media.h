#pragma once
// The test media made by make-test-media.sh, read back packet by packet with libavformat.

#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace codec_media {

inline std::string media_path(const std::string &name)
{
	return std::string(CODEC_TEST_MEDIA_DIR) + "/" + name;
}

using bytes = std::vector<uint8_t>;

struct stream_packets {
	std::vector<bytes> data;
	std::vector<bool> keyframe_flag; /* the demuxer's */
	AVCodecID codec = AV_CODEC_ID_NONE;
	bytes extradata;
};

// Every packet of the file's best stream of that kind, in file order.
inline stream_packets read_stream(const std::string &path, enum AVMediaType kind)
{
	stream_packets out;
	AVFormatContext *fmt = nullptr;
	if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
		return out;
	avformat_find_stream_info(fmt, nullptr);
	const int index = av_find_best_stream(fmt, kind, -1, -1, nullptr, 0);
	if (index >= 0) {
		AVCodecParameters *par = fmt->streams[index]->codecpar;
		out.codec = par->codec_id;
		out.extradata.assign(par->extradata, par->extradata + par->extradata_size);
		AVPacket *packet = av_packet_alloc();
		while (av_read_frame(fmt, packet) >= 0) {
			if (packet->stream_index == index) {
				out.data.emplace_back(packet->data, packet->data + packet->size);
				out.keyframe_flag.push_back(packet->flags & AV_PKT_FLAG_KEY);
			}
			av_packet_unref(packet);
		}
		av_packet_free(&packet);
	}
	avformat_close_input(&fmt);
	return out;
}

} // namespace codec_media
