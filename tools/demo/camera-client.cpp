// test-demo-camera-client.exe: a capture application of the virtual camera in a process of
// its own. It finds the camera in the video input category by its name, as a streaming
// application would, takes NV12 frames through Wine's sample grabber and notes for each
// frame when it arrived, the number the test camera wrote into it (with TESTCAM_CLOCK the
// time the camera sent it) and whether it is flashed. It keeps three frames: the first one
// (before the delay has passed), the first camera picture, and the first flashed picture.
// It runs until the stop file exists.
//   test-demo-camera-client.exe <log file> <frames folder> <stop file>
// Log: "size W H", then one "frame <arrival ms since 1970> <number> <centre luma>" a frame.
// Exit codes: 0 frames were taken, 2 no virtual camera in the category, 3 no graph.

#include "frame-queue.h"
#include "vcam-harness.h"
#include "test-camera.h"

#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr wchar_t camera_name[] = L"ZRL Live Camera";
// A number that lies within this much of the arrival time is a time the camera wrote.
constexpr uint32_t camera_time_window_ms = 60000;


bool exists(const std::wstring &path)
{
	return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool write_bytes(const std::wstring &path, const std::vector<uint8_t> &bytes)
{
	FILE *file = _wfopen(path.c_str(), L"wb");
	if (!file)
		return false;
	const bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
	return fclose(file) == 0 && ok;
}

IBaseFilter *find_camera()
{
	com_ptr<ICreateDevEnum> devices;
	if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
				    (void **)devices.put())))
		return nullptr;
	com_ptr<IEnumMoniker> monikers;
	// S_FALSE and no enumerator when the category is empty.
	if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.put(), 0) != S_OK)
		return nullptr;
	for (;;) {
		com_ptr<IMoniker> moniker;
		if (monikers->Next(1, moniker.put(), nullptr) != S_OK)
			return nullptr;
		com_ptr<IPropertyBag> bag;
		if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, (void **)bag.put())))
			continue;
		VARIANT name;
		VariantInit(&name);
		const bool match = SUCCEEDED(bag->Read(L"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR &&
				   wcscmp(name.bstrVal, camera_name) == 0;
		VariantClear(&name);
		IBaseFilter *filter = nullptr;
		if (match && SUCCEEDED(moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, (void **)&filter)))
			return filter;
	}
}

struct FrameNote {
	uint64_t arrival_ms;
	uint32_t number;
	int centre_luma;
};

// The grabber graph, noting every frame instead of keeping only the newest.
class NotingGraph : public GrabberGraph {
public:
	int width = 0, height = 0;

	STDMETHODIMP SampleCB(double, IMediaSample *sample) override
	{
		const uint64_t arrival = testcam::wall_clock_ms();
		BYTE *data = nullptr;
		const long length = sample->GetActualDataLength();
		if (FAILED(sample->GetPointer(&data)) || width <= 0 || length < (long)width * height * 3 / 2)
			return S_OK;
		const uint32_t number = testcam::read_number([&](int x, int y) { return data[(size_t)y * width + x]; });
		int sum = 0;
		for (int dy = -8; dy < 8; dy++)
			for (int dx = -8; dx < 8; dx++)
				sum += data[(size_t)(height / 2 + dy) * width + width / 2 + dx];
		const int centre = sum / 256;
		// The camera wrote the low 32 bits of its sending time: the lag is their difference.
		const bool camera = (uint32_t)arrival - number < camera_time_window_ms;
		std::lock_guard<std::mutex> guard(lock_);
		notes_.push_back({arrival, number, centre});
		keep(first_, data, length);
		if (camera)
			keep(picture_, data, length);
		if (camera && centre > 200)
			keep(flash_, data, length);
		return S_OK;
	}

	bool write(const std::wstring &log_path, const std::wstring &folder)
	{
		std::lock_guard<std::mutex> guard(lock_);
		FILE *log = _wfopen(log_path.c_str(), L"w");
		if (!log)
			return false;
		fprintf(log, "size %d %d\n", width, height);
		for (const FrameNote &note : notes_)
			fprintf(log, "frame %llu %lu %d\n", (unsigned long long)note.arrival_ms, (unsigned long)note.number,
				note.centre_luma);
		const bool ok = fclose(log) == 0;
		const std::pair<const std::vector<uint8_t> *, const wchar_t *> frames[] = {
			{&first_, L"before-delay.nv12"}, {&picture_, L"first-picture.nv12"}, {&flash_, L"flash.nv12"}};
		for (const auto &frame : frames)
			if (!frame.first->empty() && !write_bytes(folder + L"\\" + frame.second, *frame.first))
				return false;
		return ok;
	}

private:
	static void keep(std::vector<uint8_t> &slot, const BYTE *data, long length)
	{
		if (slot.empty())
			slot.assign(data, data + length);
	}

	std::mutex lock_;
	std::vector<FrameNote> notes_;
	std::vector<uint8_t> first_, picture_, flash_;
};

// Waits (20 s at most) until the program's frame queue carries frames. The virtual camera
// offers the queue's size only once it is ready, and its default size before: a capture
// application opened a moment too early would take the picture scaled to that default, where
// the camera's number blocks are not where the checks read them.
bool wait_for_ready_queue()
{
	for (int waited = 0; waited < 1000; waited++) {
		if (frame_queue *queue = frame_queue_open()) {
			const bool ready = frame_queue_get_state(queue) == FRAME_QUEUE_READY;
			frame_queue_close(queue);
			if (ready)
				return true;
		}
		Sleep(20);
	}
	return false;
}

int run(const std::wstring &log_path, const std::wstring &folder, const std::wstring &stop_path)
{
	if (!wait_for_ready_queue())
		printf("camera-client: the frame queue was not ready within 20 s; opening the camera anyway\n");
	com_ptr<IBaseFilter> camera;
	*camera.put() = find_camera();
	if (!camera) {
		fprintf(stderr, "camera-client: no \"ZRL Live Camera\" in the video input category\n");
		return 2;
	}
	NotingGraph graph;
	HRESULT hr = graph.build(camera.get(), subtype_nv12);
	if (SUCCEEDED(hr)) {
		AM_MEDIA_TYPE type = graph.connected_type();
		if (type.formattype == FORMAT_VideoInfo && type.pbFormat) {
			const VIDEOINFOHEADER *info = (const VIDEOINFOHEADER *)type.pbFormat;
			graph.width = info->bmiHeader.biWidth;
			graph.height = labs(info->bmiHeader.biHeight);
		}
		if (type.pbFormat)
			CoTaskMemFree(type.pbFormat);
		hr = graph.run();
	}
	if (FAILED(hr)) {
		fprintf(stderr, "camera-client: the capture graph failed (0x%08lx)\n", (unsigned long)hr);
		return 3;
	}
	printf("camera-client: taking %dx%d NV12 frames\n", graph.width, graph.height);
	fflush(stdout);
	// Bounded like any test program: ten minutes at most.
	for (int waited = 0; waited < 6000 && !exists(stop_path); waited++)
		Sleep(100);
	graph.stop();
	if (!graph.write(log_path, folder)) {
		fprintf(stderr, "camera-client: the log or a frame could not be written\n");
		return 3;
	}
	return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: test-demo-camera-client.exe <log file> <frames folder> <stop file>\n");
		return 1;
	}
	if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
		return 3;
	const int result = run(argv[1], argv[2], argv[3]);
	CoUninitialize();
	return result;
}
