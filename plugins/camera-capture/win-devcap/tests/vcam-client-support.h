#pragma once
// What the virtual camera's end-to-end tests share: the DirectShow client in its own process
// (test-vcam-client.exe) asked for one frame at a time, reading pixels of the layout it chose,
// and the engine's video on Direct3D 11 at the size the test draws.

#include <windows.h>

#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "foundation/os-time.h"
#include "objects/kiv.h"
#include "dshow-types.h"
#include "frame-queue.h"
#include "test-support.h"
#include "video-reset.h"
#include "wait-until.h"

namespace vcam_test {

enum class layout { nv12, i420, yuy2 };

struct ClientCase {
	const char *name;
	const wchar_t *format;    /* the client's argument */
	const wchar_t *size_file; /* the client's size file, or "-" for none */
	layout kind;
	uint32_t width, height;
};

inline void PrintTo(const ClientCase &c, std::ostream *os)
{
	*os << c.name;
}

struct yuv {
	int y, u, v;
};

// The luma and chroma of pixel (x, y) of a frame in the client's layout.
inline yuv pixel(const std::vector<uint8_t> &f, const ClientCase &c, uint32_t x, uint32_t y)
{
	const size_t w = c.width, h = c.height;
	switch (c.kind) {
	case layout::nv12: {
		const size_t uv = w * h + (y / 2) * w + (x / 2) * 2;
		return {f[y * w + x], f[uv], f[uv + 1]};
	}
	case layout::i420: {
		const size_t at = (y / 2) * (w / 2) + x / 2;
		return {f[y * w + x], f[w * h + at], f[w * h + w * h / 4 + at]};
	}
	case layout::yuy2:
	default: {
		const size_t pair = y * w * 2 + (x / 2) * 4;
		return {f[pair + (x % 2 ? 2 : 0)], f[pair + 1], f[pair + 3]};
	}
	}
}

inline size_t frame_size(const ClientCase &c)
{
	return c.kind == layout::yuy2 ? (size_t)c.width * c.height * 2 : (size_t)c.width * c.height * 3 / 2;
}

inline bool is_placeholder(const std::vector<uint8_t> &frame, const ClientCase &c, std::string *why)
{
	*why = "frame of " + std::to_string(frame.size()) + " bytes, first " +
	       (frame.empty() ? std::string("-") : std::to_string(frame[0]));
	return frame.size() == frame_size(c) && frame == std::vector<uint8_t>(frame.size(), 127);
}

// Whether the machine's one frame queue is gone. A program that held it (the engine of
// another test program, or a client of this one) may end just before a case starts; the
// system drops the queue's name only once that process is fully gone, and the output refuses
// to start while the name exists, as it would beside another writer.
inline bool frame_queue_released(DWORD timeout_ms = 20000)
{
	return test_support::wait_until([] {
		HANDLE queue = OpenFileMappingW(FILE_MAP_READ, FALSE, FRAME_QUEUE_NAME);
		if (!queue)
			return true;
		CloseHandle(queue);
		return false;
	}, timeout_ms);
}

// A "dshow_input" camera source on the test camera: 640x480 YUY2 at 30 fps, unbuffered.
inline kiv_source_t *create_test_camera_source()
{
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_string(settings, "video_device_id", "Sorvel Test Camera:");
	kiv_data_set_int(settings, "res_type", 1);
	kiv_data_set_string(settings, "resolution", "640x480");
	kiv_data_set_int(settings, "frame_interval", 333333);
	kiv_data_set_int(settings, "video_format", (int)VideoFormat::YUY2);
	kiv_data_set_int(settings, "buffering", 2);
	kiv_source_t *camera = kiv_source_create("dshow_input", "camera", settings, nullptr);
	kiv_data_release(settings);
	return camera;
}

// test-vcam-client.exe beside this program, asked for one frame at a time.
class CameraClient {
public:
	~CameraClient()
	{
		if (process_) {
			SetEvent(quit_);
			if (WaitForSingleObject(process_, 30000) != WAIT_OBJECT_0) {
				TerminateProcess(process_, 1);
				// Ending is not immediate: the next case must not meet its queue handle.
				WaitForSingleObject(process_, 10000);
			}
			CloseHandle(process_);
		}
		for (HANDLE h : {want_, ready_, quit_})
			if (h)
				CloseHandle(h);
	}

	bool start(const ClientCase &c)
	{
		wchar_t self[MAX_PATH];
		GetModuleFileNameW(nullptr, self, MAX_PATH);
		std::wstring exe(self);
		exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"test-vcam-client.exe";
		// Several clients of one test each have their own events and frame file.
		static int clients = 0;
		const std::wstring id = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++clients);
		const std::wstring want = L"vcam-client-want-" + id, ready = L"vcam-client-ready-" + id,
				   quit = L"vcam-client-quit-" + id;
		want_ = CreateEventW(nullptr, FALSE, FALSE, want.c_str());
		ready_ = CreateEventW(nullptr, FALSE, FALSE, ready.c_str());
		quit_ = CreateEventW(nullptr, TRUE, FALSE, quit.c_str());
		frame_path_ = test_support::temp_path("client-frame-" + std::to_string(clients) + ".bin");
		std::wstring cmd = L"\"" + exe + L"\" " + c.format + L" " + c.size_file + L" \"" +
				   test_support::widen(frame_path_) + L"\" " + want + L" " + ready + L" " + quit;
		STARTUPINFOW si = {sizeof(si)};
		PROCESS_INFORMATION pi = {};
		if (!CreateProcessW(exe.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
			return false;
		CloseHandle(pi.hThread);
		process_ = pi.hProcess;
		return true;
	}

	// The next frame the client receives; false when the client ended or did not answer.
	// received_ns, when given, gets the engine clock at the moment the client reported it.
	bool next_frame(std::vector<uint8_t> &frame, uint64_t *received_ns = nullptr)
	{
		SetEvent(want_);
		HANDLE waits[2] = {ready_, process_};
		if (WaitForMultipleObjects(2, waits, FALSE, 60000) != WAIT_OBJECT_0)
			return false;
		if (received_ns)
			*received_ns = os_gettime_ns();
		std::string bytes;
		if (!test_support::read_file_bytes(frame_path_, &bytes))
			return false;
		frame.assign(bytes.begin(), bytes.end());
		return true;
	}

	// Takes frames until one satisfies match, for at most 30 s; why tells about the last one.
	template <typename Match>
	bool wait_for(Match match, std::string *why)
	{
		const uint64_t end = os_gettime_ns() + 30000000000ull;
		std::vector<uint8_t> frame;
		while (os_gettime_ns() < end) {
			if (!next_frame(frame)) {
				*why = "the client did not answer";
				return false;
			}
			if (match(frame, why))
				return true;
		}
		return false;
	}

private:
	HANDLE want_ = nullptr, ready_ = nullptr, quit_ = nullptr, process_ = nullptr;
	std::string frame_path_;
};

} // namespace vcam_test
