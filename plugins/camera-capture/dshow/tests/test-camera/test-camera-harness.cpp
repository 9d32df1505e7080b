#include "test-camera-harness.h"

#include <objbase.h>
#include <dshow.h>

#include <chrono>

#include "foundation/com-ptr.h"

namespace testcam {

namespace {

std::wstring program_dir()
{
	wchar_t path[MAX_PATH];
	const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
	std::wstring dir(path, n);
	return dir.substr(0, dir.find_last_of(L"\\/"));
}

const wchar_t *const switch_names[] = {L"TESTCAM_AUDIO", L"TESTCAM_NO_CAPS", L"TESTCAM_REFUSE_RUN",
				       L"TESTCAM_SIZE_CHANGE_AT", L"TESTCAM_HDR_AT"};

} // namespace

std::wstring camera_dll() { return program_dir() + L"\\" TESTCAM_DLL; }

std::wstring vcam_module()
{
	// run/bin/64bit -> run/data/kiv-plugins/win-devcap
	std::wstring dir = program_dir();
	dir = dir.substr(0, dir.find_last_of(L"\\/"));
	dir = dir.substr(0, dir.find_last_of(L"\\/"));
	return dir + L"\\data\\kiv-plugins\\win-devcap\\vorn-live-cam-virtualcam-module64.dll";
}

bool register_camera(bool reg) { return regsvr32((reg ? L"\"" : L"/u \"") + camera_dll() + L"\"") == 0; }
bool register_vcam(bool reg) { return regsvr32((reg ? L"\"" : L"/u \"") + vcam_module() + L"\"") == 0; }

namespace {

std::wstring clsid_key(const CLSID &clsid)
{
	wchar_t text[64] = {};
	StringFromGUID2(clsid, text, 64);
	return std::wstring(L"CLSID\\") + text;
}

bool class_key_present(const std::wstring &key, REGSAM view)
{
	HKEY handle = nullptr;
	if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ | view, &handle) != ERROR_SUCCESS)
		return false;
	RegCloseKey(handle);
	return true;
}

} // namespace

void remove_leftover_registrations()
{
	const std::wstring camera = clsid_key(CLSID_SorvelTestCamera);
	if (class_key_present(camera, KEY_WOW64_64KEY))
		register_camera(false);
	const std::wstring vcam = test_support::vcam_filter_key;
	for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
		if (!class_key_present(vcam, view))
			continue;
		if (view == KEY_WOW64_64KEY)
			register_vcam(false);
		// A key a test made by hand has no module to unregister it.
		HKEY classes = nullptr;
		if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_ALL_ACCESS | view, &classes) == ERROR_SUCCESS) {
			RegDeleteTreeW(classes, vcam.substr(6).c_str());
			RegCloseKey(classes);
		}
	}
}

void set_switch(const wchar_t *name, const wchar_t *value) { SetEnvironmentVariableW(name, value); }

void clear_switches()
{
	for (const wchar_t *name : switch_names)
		SetEnvironmentVariableW(name, nullptr);
}

bool graph_reports_refused_run()
{
	// The system's Null Renderer, which takes any media type.
	static const CLSID null_renderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
	const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	bool refused = false;
	{
		com_ptr<IGraphBuilder> graph;
		com_ptr<IBaseFilter> camera, renderer;
		com_ptr<IEnumPins> camera_pins, renderer_pins;
		com_ptr<IPin> out, in;
		com_ptr<IMediaControl> control;
		ULONG fetched = 0;
		if (SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
					       (void **)graph.put())) &&
		    SUCCEEDED(CoCreateInstance(CLSID_SorvelTestCamera, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
					       (void **)camera.put())) &&
		    SUCCEEDED(CoCreateInstance(null_renderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
					       (void **)renderer.put())) &&
		    SUCCEEDED(graph->AddFilter(camera.get(), L"camera")) &&
		    SUCCEEDED(graph->AddFilter(renderer.get(), L"renderer")) &&
		    SUCCEEDED(camera->EnumPins(camera_pins.put())) && camera_pins->Next(1, out.put(), &fetched) == S_OK &&
		    SUCCEEDED(renderer->EnumPins(renderer_pins.put())) &&
		    renderer_pins->Next(1, in.put(), &fetched) == S_OK && SUCCEEDED(graph->Connect(out.get(), in.get())) &&
		    SUCCEEDED(graph->QueryInterface(IID_IMediaControl, (void **)control.put()))) {
			refused = FAILED(control->Run());
			control->Stop();
		}
	}
	if (SUCCEEDED(com))
		CoUninitialize();
	return refused;
}

uint32_t read_raw_number(VideoFormat format, const uint8_t *data, int width, int height, bool bottom_up)
{
	return read_number([&](int x, int y) -> int {
		switch (format) {
		case VideoFormat::YUY2: return data[((size_t)y * width + x) * 2];
		case VideoFormat::NV12:
		case VideoFormat::I420: return data[(size_t)y * width + x];
		case VideoFormat::XRGB: {
			const int row = bottom_up ? height - 1 - y : y;
			return data[((size_t)row * width + x) * 4 + 1];
		}
		default: return 0;
		}
	});
}

void Collector::add(Delivered item)
{
	std::lock_guard<std::mutex> guard(lock_);
	items_.push_back(std::move(item));
	cv_.notify_all();
}

bool Collector::wait_for(size_t count, DWORD timeout_ms)
{
	std::unique_lock<std::mutex> guard(lock_);
	return cv_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return items_.size() >= count; });
}

std::vector<Delivered> Collector::items()
{
	std::lock_guard<std::mutex> guard(lock_);
	return items_;
}

size_t Collector::size()
{
	std::lock_guard<std::mutex> guard(lock_);
	return items_.size();
}

DShow::VideoDataCallback collect_video(Collector &collector, size_t keep_bytes)
{
	return [&collector, keep_bytes](const DShow::VideoConfig &config, unsigned char *data, size_t size,
					long long start, long long stop, long) {
		Delivered item;
		item.bytes.assign(data, data + (size < keep_bytes ? size : keep_bytes));
		item.start = start;
		item.stop = stop;
		item.width = config.width;
		item.height = config.height;
		item.format = config.format;
		collector.add(std::move(item));
	};
}

} // namespace testcam
