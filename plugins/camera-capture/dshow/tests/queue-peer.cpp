// test-vcam-queue-peer.exe <parent pid> <ready event> <stop event> hold
// test-vcam-queue-peer.exe <parent pid> <ready event> <stop event> write <width> <height> <interval>
//   hold: opens the queue as a reader and keeps it until told to stop.
//   write: creates the queue and writes the test pattern every few milliseconds until
//          told to stop, then closes it (state stopping).
// Either ends when the parent (the test) ends, so a crashed test leaves no queue behind.
#include "frame-queue.h"
#include "queue-peer.h"

#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t **argv)
{
	if (argc < 5)
		return 2;
	HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)wcstoul(argv[1], nullptr, 10));
	HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
	HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, argv[3]);
	if (!parent || !ready || !stop)
		return 3;
	HANDLE ends[2] = {stop, parent};
	argv += 1;
	argc -= 1;
	if (wcscmp(argv[3], L"hold") == 0) {
		frame_queue *queue = frame_queue_open();
		if (!queue)
			return 4;
		SetEvent(ready);
		WaitForMultipleObjects(2, ends, FALSE, 60000);
		frame_queue_close(queue);
		return 0;
	}
	if (wcscmp(argv[3], L"write") == 0 && argc >= 7) {
		const uint32_t w = (uint32_t)wcstoul(argv[4], nullptr, 10);
		const uint32_t h = (uint32_t)wcstoul(argv[5], nullptr, 10);
		const uint64_t interval = wcstoull(argv[6], nullptr, 10);
		frame_queue *queue = frame_queue_create(w, h, interval);
		if (!queue)
			return 5;
		const std::vector<uint8_t> frame = queue_peer_pattern(w, h);
		const uint8_t *planes[2] = {frame.data(), frame.data() + (size_t)w * h};
		const uint32_t linesize[2] = {w, w};
		uint64_t ts = 0;
		frame_queue_write(queue, planes, linesize, ts);
		SetEvent(ready);
		while (WaitForMultipleObjects(2, ends, FALSE, 5) == WAIT_TIMEOUT)
			frame_queue_write(queue, planes, linesize, ts += interval * 100);
		frame_queue_close(queue);
		return 0;
	}
	return 2;
}
