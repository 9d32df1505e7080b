// Throughput of darray pushes and deque push/pop against a plain memcpy of the same bytes
// measured in the same run. Prints figures only; nothing here passes or fails.

#include <stdio.h>
#include <string.h>
#include <vector>

#include "foundation/bmem.h"
#include "foundation/darray.h"
#include "foundation/deque.h"
#include "foundation/os-time.h"
#include "bench.h"

namespace {

constexpr size_t total_bytes = 512ull << 20; // bytes moved by every measurement
constexpr size_t chunk = 4096;                // block size of the chunked measurements
constexpr size_t ring = 64 << 10;             // bytes a deque holds in steady state

volatile uint64_t sink; // keeps results observable so nothing is optimised away

struct result {
	const char *name;
	double seconds;
	size_t ops;
};

double mb_per_s(const result &r)
{
	return (double)total_bytes / (1024.0 * 1024.0) / r.seconds;
}

template <typename Fn> result measure(const char *name, size_t ops, Fn fn)
{
	fn(); // warm-up: page faults and first growth stay out of the figure
	const uint64_t start = os_gettime_ns();
	fn();
	const uint64_t end = os_gettime_ns();
	return {name, (double)(end - start) / 1e9, ops};
}

void print(const result &r, const result &baseline)
{
	printf("%-44s %8.1f MiB/s %8.2f ns/op  %6.2fx memcpy time\n", r.name, mb_per_s(r), r.seconds * 1e9 / (double)r.ops,
	       r.seconds / baseline.seconds);
}

} // namespace

int main()
{
	std::vector<uint8_t> src(chunk), dst(ring);
	for (size_t i = 0; i < chunk; i++)
		src[i] = (uint8_t)i;

	// Baselines: the same bytes copied with memcpy, in 8-byte and 4 KiB pieces into a
	// 64 KiB destination that is reused like the containers' storage.
	const result memcpy_small = measure("memcpy, 8-byte pieces", total_bytes / 8, [&] {
		size_t pos = 0;
		for (size_t i = 0; i < total_bytes / 8; i++) {
			memcpy(&dst[pos], &src[(i * 8) % chunk], 8);
			pos = (pos + 8) % ring;
		}
		sink = dst[ring / 2];
	});
	const result memcpy_chunk = measure("memcpy, 4 KiB pieces", total_bytes / chunk, [&] {
		size_t pos = 0;
		for (size_t i = 0; i < total_bytes / chunk; i++) {
			memcpy(&dst[pos], src.data(), chunk);
			pos = (pos + chunk) % ring;
		}
		sink = dst[ring / 2];
	});

	// darray: pushes until 64 KiB are held, then clear and go on (storage is kept).
	const result da_push = measure("darray_push_back, 8-byte elements", total_bytes / 8, [&] {
		DARRAY(uint64_t) values;
		da_init(values);
		const uint64_t *items = (const uint64_t *)src.data();
		for (size_t i = 0; i < total_bytes / 8; i++) {
			if (values.num == ring / 8)
				da_clear(values);
			da_push_back(values, &items[i % (chunk / 8)]);
		}
		sink = values.array[values.num / 2];
		da_free(values);
	});
	const result da_push_array = measure("darray_push_back_array, 4 KiB chunks", total_bytes / chunk, [&] {
		DARRAY(uint8_t) bytes;
		da_init(bytes);
		for (size_t i = 0; i < total_bytes / chunk; i++) {
			if (bytes.num == ring)
				da_clear(bytes);
			da_push_back_array(bytes, src.data(), chunk);
		}
		sink = bytes.array[bytes.num / 2];
		da_free(bytes);
	});

	// deque: a queue kept half full, one push and one pop per step (audio-buffer pattern).
	const result dq_small = measure("deque push_back + pop_front, 8 bytes", total_bytes / 8, [&] {
		struct deque cb = {};
		uint64_t out = 0, sum = 0;
		deque_reserve(&cb, ring);
		deque_push_back_zero(&cb, ring / 2);
		for (size_t i = 0; i < total_bytes / 8; i++) {
			deque_push_back(&cb, &src[(i * 8) % chunk], 8);
			deque_pop_front(&cb, &out, 8);
			sum += out;
		}
		sink = sum;
		deque_free(&cb);
	});
	const result dq_chunk = measure("deque push_back + pop_front, 4 KiB chunks", total_bytes / chunk, [&] {
		struct deque cb = {};
		deque_reserve(&cb, ring);
		deque_push_back_zero(&cb, ring / 2 + 100); // odd offset: chunks straddle the wrap
		for (size_t i = 0; i < total_bytes / chunk; i++) {
			deque_push_back(&cb, src.data(), chunk);
			deque_pop_front(&cb, dst.data(), chunk);
		}
		sink = dst[chunk / 2];
		deque_free(&cb);
	});

	printf("%zu MiB moved per measurement; ratio = time / time of the memcpy of the same pieces\n",
	       total_bytes >> 20);
	print(memcpy_small, memcpy_small);
	print(da_push, memcpy_small);
	print(dq_small, memcpy_small);
	print(memcpy_chunk, memcpy_chunk);
	print(da_push_array, memcpy_chunk);
	print(dq_chunk, memcpy_chunk);
	printf("(the deque figures move every byte twice: once in, once out)\n\n");

	run_signal_benchmarks();
	return 0;
}
