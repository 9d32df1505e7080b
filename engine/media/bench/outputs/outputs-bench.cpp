// The Annex-B start-code search over 64 MiB of x264 output, next to a byte-by-byte scan of
// the same buffer, and the interleaver's cost per packet (30 fps video, 48 kHz audio in
// 1024-frame packets) next to handing each packet straight to a callback, all in the same
// run. Prints figures only; nothing here passes or fails.
//   outputs-bench.exe [raw .264 file]   (default: the codec tests' x264 stream)

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "foundation/os-time.h"
#include "media/codec-headers.h"
#include "media/packet-interleaver.h"

namespace {

// Loads a raw stream, repeats it to a fixed size and times two start-code searches over it through
// best_ms, whose counts must agree for the comparison to mean anything. It then builds one list of
// synthetic packets and replays it both straight into count_packet and through a
// packet_interleaver that sends to the same callback. Each figure is the fastest of several
// rounds, which keeps interruptions by other work out of the result.
constexpr size_t buffer_bytes = 64u << 20;
constexpr int rounds = 5;

/* The plain definition: every position checked in turn. */
const uint8_t *byte_scan(const uint8_t *p, const uint8_t *end)
{
	for (const uint8_t *q = p; end - q >= 3; q++) {
		// A zero just before the match makes it a four-byte code, reported from that zero: in 00
		// 00 00 01 the match is at offset 1 and the result is offset 0. Testing q > p first keeps
		// the read inside the range.
		if (q[0] == 0 && q[1] == 0 && q[2] == 1)
			return (q > p && q[-1] == 0) ? q - 1 : q;
	}
	return end;
}

template <typename Find>
double best_ms(const std::vector<uint8_t> &data, Find find, size_t *codes)
{
	double best = 1e300;
	for (int r = 0; r < rounds; r++) {
		const uint8_t *p = data.data(), *end = data.data() + data.size();
		size_t found = 0;
		const uint64_t start = os_gettime_ns();
		for (;;) {
			p = find(p, end);
			if (p == end)
				break;
			found++;
			// Three bytes clear a short code entirely and leave a four-byte one at its final 01,
			// so neither is counted twice. At least three bytes remain after a match, so p cannot
			// pass end.
			p += 3;
		}
		const double ms = (double)(os_gettime_ns() - start) / 1e6;
		best = ms < best ? ms : best;
		*codes = found;
	}
	return best;
}

// Being volatile, it forces the callback's work to be carried out, so the timed loops cannot be
// optimised away.
volatile int64_t packets_out;

void count_packet(void *, struct encoder_packet *packet, struct encoder_packet_time *)
{
	packets_out = packets_out + packet->pts;
}

/* 10 s of packets in the order two encoder threads would deliver them. */
std::vector<struct encoder_packet> stream_packets(uint8_t *payload, size_t size)
{
	std::vector<struct encoder_packet> out;
	int64_t frame = 0, sample = 0;
	while (frame < 300) {
		const int64_t video_usec = frame * 1000000 / 30;
		const int64_t audio_usec = sample * 1000000 / 48000;
		struct encoder_packet p = {};
		p.data = payload;
		p.size = size;
		// The stream that is earlier goes next, and video wins a tie. The list opens with video at
		// 0, audio at 0 and 21333 us, then video at 33333 us, all shifted by one second.
		p.dts_usec = 1000000 + (video_usec <= audio_usec ? video_usec : audio_usec);
		if (video_usec <= audio_usec) {
			p.type = KIV_ENCODER_VIDEO;
			p.pts = p.dts = frame++;
			p.timebase_num = 1;
			p.timebase_den = 30;
			// One keyframe every 60 frames, which is every 2 s at 30 fps.
			p.keyframe = p.pts % 60 == 0;
		} else {
			p.type = KIV_ENCODER_AUDIO;
			p.pts = p.dts = sample;
			sample += 1024;
			p.timebase_num = 1;
			p.timebase_den = 48000;
		}
		out.push_back(p);
	}
	return out;
}

void interleaving_figures()
{
	std::vector<uint8_t> payload(4096, 0x55);
	const std::vector<struct encoder_packet> packets = stream_packets(payload.data(), payload.size());
	// The duration of one packet of each stream in nanoseconds: 33333333 for video and 21333333
	// for audio.
	const uint64_t intervals[] = {1000000000ull / 30, 1000000000ull * 1024 / 48000};

	double direct_best = 1e300, interleaved_best = 1e300;
	for (int r = 0; r < rounds; r++) {
		/* through a pointer the compiler cannot see through, as the encoder calls its consumers */
		interleaver_send_cb volatile direct = count_packet;
		uint64_t start = os_gettime_ns();
		for (int rep = 0; rep < 20; rep++)
			for (struct encoder_packet p : packets)
				direct(nullptr, &p, nullptr);
		direct_best = std::min(direct_best, (double)(os_gettime_ns() - start) / (20.0 * packets.size()));

		start = os_gettime_ns();
		for (int rep = 0; rep < 20; rep++) {
			// Each repetition starts with an empty interleaver. Its setup and release fall inside
			// the timed span, so their cost is spread over the packets.
			struct packet_interleaver il = {};
			il.video_present[0] = il.audio_present[0] = true;
			il.audio_frame_size[0] = 1024;
			il.send = count_packet;
			interleaver_reset(&il);
			interleaver_add_batch_size(&il, intervals, 2);
			for (const struct encoder_packet &p : packets)
				interleaver_push(&il, &p, nullptr);
			interleaver_free(&il);
		}
		interleaved_best = std::min(interleaved_best, (double)(os_gettime_ns() - start) / (20.0 * packets.size()));
	}
	printf("interleaving %zu packets (10 s of 30 fps video and 48 kHz audio, 4 KiB each):\n", packets.size());
	printf("  interleaver: %.1f ns per packet\n", interleaved_best);
	printf("  direct callback: %.1f ns per packet\n", direct_best);
	printf("  ratio (interleaver / direct): %.1f\n", interleaved_best / direct_best);
}

} // namespace

int main(int argc, char **argv)
{
	const char *path = argc > 1 ? argv[1] : CODEC_TEST_MEDIA_DIR "/h264-high.264";
	FILE *file = fopen(path, "rb");
	if (!file) {
		fprintf(stderr, "outputs-bench: cannot open %s (run the codec tests' media fixture first)\n", path);
		return 1;
	}
	std::vector<uint8_t> stream;
	uint8_t chunk[65536];
	size_t n;
	while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0)
		stream.insert(stream.end(), chunk, chunk + n);
	fclose(file);
	// An empty stream would leave the loop below adding nothing and never ending.
	if (stream.empty())
		return 1;

	std::vector<uint8_t> data;
	data.reserve(buffer_bytes);
	// The last copy is cut to fit, so the buffer holds exactly 64 MiB; a start code may be cut at
	// that end or formed where two copies meet, which both searches see alike.
	while (data.size() < buffer_bytes)
		data.insert(data.end(), stream.begin(),
			    stream.begin() + (ptrdiff_t)std::min(stream.size(), buffer_bytes - data.size()));

	size_t codes_fast = 0, codes_plain = 0;
	const double fast = best_ms(data, kiv_nal_find_startcode, &codes_fast);
	const double plain = best_ms(data, byte_scan, &codes_plain);
	printf("start codes in %zu MiB of x264 output (%zu-byte stream repeated): %zu found\n", data.size() >> 20,
	       stream.size(), codes_fast);
	// Bytes per millisecond divided by 1e6 is GB/s: 67108864 bytes in 10 ms come to 6.71.
	printf("  kiv_nal_find_startcode: %.2f ms (%.2f GB/s)\n", fast, (double)data.size() / fast / 1e6);
	printf("  byte-by-byte scan:      %.2f ms (%.2f GB/s)\n", plain, (double)data.size() / plain / 1e6);
	printf("  ratio (search / byte scan): %.3f\n", fast / plain);
	if (codes_fast != codes_plain)
		printf("  MISMATCH: the byte scan found %zu\n", codes_plain);
	interleaving_figures();
	return 0;
}
