// The Annex-B start-code search over 64 MiB of x264 output, next to a byte-by-byte scan of
// the same buffer in the same run. Prints figures only; nothing here passes or fails.
//   outputs-bench.exe [raw .264 file]   (default: the codec tests' x264 stream)

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "foundation/os-time.h"
#include "media/codec-headers.h"

namespace {

constexpr size_t buffer_bytes = 64u << 20;
constexpr int rounds = 5;

/* The plain definition: every position checked in turn. */
const uint8_t *byte_scan(const uint8_t *p, const uint8_t *end)
{
	for (const uint8_t *q = p; end - q >= 3; q++) {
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
			p += 3;
		}
		const double ms = (double)(os_gettime_ns() - start) / 1e6;
		best = ms < best ? ms : best;
		*codes = found;
	}
	return best;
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
	if (stream.empty())
		return 1;

	std::vector<uint8_t> data;
	data.reserve(buffer_bytes);
	while (data.size() < buffer_bytes)
		data.insert(data.end(), stream.begin(),
			    stream.begin() + (ptrdiff_t)std::min(stream.size(), buffer_bytes - data.size()));

	size_t codes_fast = 0, codes_plain = 0;
	const double fast = best_ms(data, kiv_nal_find_startcode, &codes_fast);
	const double plain = best_ms(data, byte_scan, &codes_plain);
	printf("start codes in %zu MiB of x264 output (%zu-byte stream repeated): %zu found\n", data.size() >> 20,
	       stream.size(), codes_fast);
	printf("  kiv_nal_find_startcode: %.2f ms (%.2f GB/s)\n", fast, (double)data.size() / fast / 1e6);
	printf("  byte-by-byte scan:      %.2f ms (%.2f GB/s)\n", plain, (double)data.size() / plain / 1e6);
	printf("  ratio (search / byte scan): %.3f\n", fast / plain);
	if (codes_fast != codes_plain)
		printf("  MISMATCH: the byte scan found %zu\n", codes_plain);
	return 0;
}
