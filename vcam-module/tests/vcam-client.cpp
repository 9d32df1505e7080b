// test-vcam-client.exe: a DirectShow client of the virtual camera in its own process, as a
// capture application would be while the engine writes frames. It runs a private copy of
// the module (no placeholder picture, so a missing program shows as bytes of 127) in a
// grabber graph and, each time the test sets the "want" event, writes the next frame it
// receives to the frame file and sets "ready" (an empty file when none came in time).
//
// test-vcam-client.exe <nv12|i420|yuy2> <size file text or -> <frame file> <want> <ready> <quit>

#include "vcam-harness.h"

#include <string>
#include <vector>

namespace {

bool write_frame(const std::wstring &path, const std::vector<uint8_t> &frame)
{
	HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (file == INVALID_HANDLE_VALUE)
		return false;
	DWORD written = 0;
	const bool ok = frame.empty() || (WriteFile(file, frame.data(), (DWORD)frame.size(), &written, nullptr) &&
					  written == frame.size());
	CloseHandle(file);
	return ok;
}

int serve(const GUID &subtype, const char *size_file, const std::wstring &frame_path, HANDLE want, HANDLE ready,
	  HANDLE quit)
{
	ModuleCopy module(false, size_file);
	com_ptr<IBaseFilter> filter;
	*filter.put() = module.create_filter();
	if (!filter)
		return 2;
	GrabberGraph graph;
	if (FAILED(graph.build(filter.get(), subtype)) || FAILED(graph.run()))
		return 3;
	HANDLE waits[2] = {quit, want};
	for (;;) {
		const DWORD which = WaitForMultipleObjects(2, waits, FALSE, 120000);
		if (which != WAIT_OBJECT_0 + 1)
			break;
		std::vector<uint8_t> frame;
		if (!graph.frames.next_frame(frame, 20000))
			frame.clear();
		if (!write_frame(frame_path, frame))
			return 4;
		SetEvent(ready);
	}
	graph.stop();
	return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
	if (argc != 7)
		return 1;
	const std::wstring format = argv[1];
	const GUID subtype = format == L"i420" ? subtype_i420 : format == L"yuy2" ? subtype_yuy2 : subtype_nv12;
	const std::wstring size_text = argv[2];
	const std::string size_file(size_text.begin(), size_text.end());
	HANDLE want = OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
	HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[5]);
	HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, argv[6]);
	if (!want || !ready || !quit)
		return 1;
	if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
		return 1;
	const int result = serve(subtype, size_file == "-" ? nullptr : size_file.c_str(), argv[3], want, ready, quit);
	CoUninitialize();
	CloseHandle(want);
	CloseHandle(ready);
	CloseHandle(quit);
	return result;
}
