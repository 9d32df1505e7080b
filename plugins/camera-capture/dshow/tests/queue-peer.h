#pragma once
// The peer process of the frame-queue tests (test-vcam-queue-peer.exe beside the test
// programs): a reader that holds the queue, or a writer standing in for the engine.
// The pattern it writes is the one below, so a test can compute what must arrive.

#include <windows.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "frame-queue.h"

// The peer's NV12 picture: a diagonal luma ramp and a chroma pattern, the same on every
// frame so that whichever frame a reader takes can be compared.
inline std::vector<uint8_t> queue_peer_pattern(uint32_t w, uint32_t h)
{
	std::vector<uint8_t> frame((size_t)w * h * 3 / 2);
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++)
			frame[(size_t)y * w + x] = (uint8_t)(16 + (x * 3 + y * 5) % 220);
	for (uint32_t y = 0; y < h / 2; y++)
		for (uint32_t x = 0; x < w; x++)
			frame[(size_t)w * h + (size_t)y * w + x] = (uint8_t)(x % 2 ? 60 + (y * 7) % 140 : 200 - (x * 2) % 150);
	return frame;
}

// A running peer process; killed (if still running) and closed on destruction.
class QueuePeer {
public:
	// Starts test-vcam-queue-peer.exe with args and waits (up to 30 s) for its ready event.
	bool start(const std::wstring &args)
	{
		wchar_t self[MAX_PATH];
		GetModuleFileNameW(nullptr, self, MAX_PATH);
		std::wstring exe(self);
		exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"test-vcam-queue-peer.exe";
		const std::wstring id = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter());
		ready_name_ = L"vcam-peer-ready-" + id;
		stop_name_ = L"vcam-peer-stop-" + id;
		ready_ = CreateEventW(nullptr, TRUE, FALSE, ready_name_.c_str());
		stop_ = CreateEventW(nullptr, TRUE, FALSE, stop_name_.c_str());
		std::wstring cmd = L"\"" + exe + L"\" " + std::to_wstring(GetCurrentProcessId()) + L" " + ready_name_ +
				   L" " + stop_name_ + L" " + args;
		STARTUPINFOW si = {sizeof(si)};
		PROCESS_INFORMATION pi = {};
		if (!CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
			return false;
		CloseHandle(pi.hThread);
		process_ = pi.hProcess;
		HANDLE waits[2] = {ready_, process_};
		return WaitForMultipleObjects(2, waits, FALSE, 30000) == WAIT_OBJECT_0;
	}

	// Tells the peer to finish and waits (up to 30 s); true when it exited with 0.
	bool stop()
	{
		if (!process_)
			return false;
		SetEvent(stop_);
		DWORD code = 1;
		bool ok = WaitForSingleObject(process_, 30000) == WAIT_OBJECT_0 && GetExitCodeProcess(process_, &code) &&
			  code == 0;
		CloseHandle(process_);
		process_ = nullptr;
		return ok;
	}

	~QueuePeer()
	{
		if (process_) {
			SetEvent(stop_);
			if (WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0)
				TerminateProcess(process_, 1);
			CloseHandle(process_);
		}
		if (ready_)
			CloseHandle(ready_);
		if (stop_)
			CloseHandle(stop_);
	}

private:
	static int &counter()
	{
		static int n = 0;
		return n;
	}
	std::wstring ready_name_, stop_name_;
	HANDLE ready_ = nullptr, stop_ = nullptr, process_ = nullptr;
};

// A mapping of the queue's name made by someone else, with a header of their choosing.
struct ForeignMapping {
	HANDLE mapping = nullptr;
	frame_queue_header *header = nullptr;

	explicit ForeignMapping(uint32_t size)
	{
		mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, FRAME_QUEUE_NAME);
		header = (frame_queue_header *)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
	}
	~ForeignMapping() { close(); }
	void close()
	{
		if (header)
			UnmapViewOfFile(header);
		if (mapping)
			CloseHandle(mapping);
		header = nullptr;
		mapping = nullptr;
	}
	// A header that a reader would trust for w x h.
	void write_valid(uint32_t w, uint32_t h, uint64_t interval)
	{
		const frame_queue_layout layout = frame_queue_compute_layout(w, h);
		header->state = FRAME_QUEUE_READY;
		header->last_frame = 1;
		header->width = w;
		header->height = h;
		header->frame_interval = interval;
		memcpy(header->slot_offset, layout.slot_offset, sizeof(layout.slot_offset));
	}
};

