/*
 * Sets up, drives and observes DirectShow cameras for tests. Registration goes through regsvr32
 * with paths derived from the running program's directory, and leftovers of earlier runs are
 * removed from the registry. Switches are environment variables of this process. Two probes build
 * a filter graph around the test camera, run it and reduce the outcome to one value, releasing
 * every interface before COM is shut down. For frames delivered by callback, collect_video copies
 * each one into a Collector, whose lock lets the test thread wait and read while frames still
 * arrive.
 */
#include "test-camera-harness.h"

#include <objbase.h>
#include <dshow.h>
#include <qedit.h>

#include <chrono>

#include "foundation/com-ptr.h"

namespace testcam {

namespace {

// Has no trailing backslash, so callers add their own.
std::wstring program_dir()
{
	wchar_t path[MAX_PATH];
	const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
	std::wstring dir(path, n);
	return dir.substr(0, dir.find_last_of(L"\\/"));
}

// What clear_switches removes. A switch that tests set but that is not listed here would stay set
// for the tests after it.
const wchar_t *const switch_names[] = {L"TESTCAM_AUDIO", L"TESTCAM_NO_CAPS", L"TESTCAM_REFUSE_RUN",
				       L"TESTCAM_SIZE_CHANGE_AT", L"TESTCAM_HDR_AT"};

} // namespace

// TESTCAM_DLL is joined to the backslash by the compiler, so it has to be a string literal.
std::wstring camera_dll() { return program_dir() + L"\\" TESTCAM_DLL; }

std::wstring vcam_module()
{
	// run/bin/64bit -> run/data/kiv-plugins/win-devcap
	std::wstring dir = program_dir();
	// Each cut drops one directory: run/bin/64bit becomes run/bin, then run.
	dir = dir.substr(0, dir.find_last_of(L"\\/"));
	dir = dir.substr(0, dir.find_last_of(L"\\/"));
	return dir + L"\\data\\kiv-plugins\\win-devcap\\vorn-live-cam-virtualcam-module64.dll";
}

// The path is quoted because it may contain spaces. True only when regsvr32 returns 0.
bool register_camera(bool reg) { return regsvr32((reg ? L"\"" : L"/u \"") + camera_dll() + L"\"") == 0; }
bool register_vcam(bool reg) { return regsvr32((reg ? L"\"" : L"/u \"") + vcam_module() + L"\"") == 0; }

namespace {

// Gives "CLSID\{...}" relative to HKEY_CLASSES_ROOT. The GUID text takes 38 characters and a
// terminator, well within 64.
std::wstring clsid_key(const CLSID &clsid)
{
	wchar_t text[64] = {};
	StringFromGUID2(clsid, text, 64);
	return std::wstring(L"CLSID\\") + text;
}

// view selects the 64-bit or the 32-bit side of the registry. A key that exists but cannot be
// opened for reading counts as absent.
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
	// The two registry views hold separate keys, so each is checked and cleaned by itself.
	for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
		if (!class_key_present(vcam, view))
			continue;
		// The module unregisters itself first. The tree delete below then takes whatever is left,
		// and finds nothing to do if the key is already gone.
		if (view == KEY_WOW64_64KEY)
			register_vcam(false);
		// A key a test made by hand has no module to unregister it.
		HKEY classes = nullptr;
		// Opened with the same view, so that the delete works on the side where the key was found.
		// If the open is refused, the key stays and nothing is reported.
		if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_ALL_ACCESS | view, &classes) == ERROR_SUCCESS) {
			// The handle is already at CLSID, so the first six characters, the length of "CLSID\",
			// are cut from the key.
			RegDeleteTreeW(classes, vcam.substr(6).c_str());
			RegCloseKey(classes);
		}
	}
}

// Changes the environment of the whole process, which DLLs loaded into it share. A null value
// removes the variable.
void set_switch(const wchar_t *name, const wchar_t *value) { SetEnvironmentVariableW(name, value); }

void clear_switches()
{
	for (const wchar_t *name : switch_names)
		SetEnvironmentVariableW(name, nullptr);
}

// True only when the whole graph was built and Run then failed. A failed build step also gives
// false, so false alone does not prove that the camera ran.
bool graph_reports_refused_run()
{
	// The system's Null Renderer, which takes any media type.
	static const CLSID null_renderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
	const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	bool refused = false;
	{
		// The inner block releases all interfaces before CoUninitialize.
		com_ptr<IGraphBuilder> graph;
		com_ptr<IBaseFilter> camera, renderer;
		com_ptr<IEnumPins> camera_pins, renderer_pins;
		com_ptr<IPin> out, in;
		com_ptr<IMediaControl> control;
		ULONG fetched = 0;
		// Each step needs the pointers of the steps before it; the && chain stops at the first
		// failure, so no empty pointer is used.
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
			// Also needed after a failed Run, which can leave some of the filters started.
			control->Stop();
		}
	}
	// S_FALSE, for a thread already initialised, is a success too and needs its own
	// CoUninitialize. A failed call must not be balanced.
	if (SUCCEEDED(com))
		CoUninitialize();
	return refused;
}

namespace {

// Signals the first sample the grabber passes on, and its size.
class FirstSample : public ISampleGrabberCB {
public:
	// Manual reset, so that waiting does not consume the signal: the probe waits on it once and
	// then tests it again for its result.
	FirstSample() : arrived(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
	~FirstSample() { CloseHandle(arrived); }
	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
	{
		if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
			*ppv = static_cast<ISampleGrabberCB *>(this);
			return S_OK;
		}
		*ppv = nullptr;
		return E_NOINTERFACE;
	}
	// Lives on the probe's stack, beyond the graph that calls it.
	STDMETHODIMP_(ULONG) AddRef() override { return 2; }
	STDMETHODIMP_(ULONG) Release() override { return 1; }
	STDMETHODIMP SampleCB(double, IMediaSample *sample) override
	{
		// Later samples leave bytes alone. The size is stored before the event is set, so whoever
		// sees the event sees the size.
		if (WaitForSingleObject(arrived, 0) != WAIT_OBJECT_0) {
			bytes = (size_t)sample->GetActualDataLength();
			SetEvent(arrived);
		}
		return S_OK;
	}
	// Not called here, as SetCallback is given 0, which selects SampleCB; the interface still
	// requires it.
	STDMETHODIMP BufferCB(double, BYTE *, long) override { return S_OK; }

	HANDLE arrived;
	size_t bytes = 0;
};

// Chooses the camera pin's MJPEG type of that size.
bool choose_mjpeg(IBaseFilter *camera, int width, int height)
{
	com_ptr<IEnumPins> pins;
	com_ptr<IPin> out;
	com_ptr<IAMStreamConfig> config;
	int count = 0, size = 0;
	if (FAILED(camera->EnumPins(pins.put())) || pins->Next(1, out.put(), nullptr) != S_OK ||
	    FAILED(out->QueryInterface(IID_IAMStreamConfig, (void **)config.put())) ||
	    FAILED(config->GetNumberOfCapabilities(&count, &size)))
		return false;
	// GetStreamCaps writes its capability structure here, in the size the pin reported.
	std::vector<BYTE> caps((size_t)size);
	for (int i = 0; i < count; i++) {
		AM_MEDIA_TYPE *type = nullptr;
		if (FAILED(config->GetStreamCaps(i, &type, caps.data())) || !type)
			continue;
		const VIDEOINFOHEADER *info = (const VIDEOINFOHEADER *)type->pbFormat;
		// The format block is a VIDEOINFOHEADER only for FORMAT_VideoInfo, so that test has to
		// come before the size is read.
		const bool wanted = type->subtype == MEDIASUBTYPE_MJPG && type->formattype == FORMAT_VideoInfo && info &&
				    info->bmiHeader.biWidth == width && info->bmiHeader.biHeight == height;
		const bool set = wanted && SUCCEEDED(config->SetFormat(type));
		// GetStreamCaps hands over the type with its format block and pUnk, and all of it is freed
		// on every pass. SetFormat has to come before this.
		if (type->cbFormat)
			CoTaskMemFree(type->pbFormat);
		if (type->pUnk)
			type->pUnk->Release();
		CoTaskMemFree(type);
		// The first type of the right size decides; if the pin refuses it, the rest are not tried.
		if (wanted)
			return set;
	}
	return false;
}

} // namespace

// The camera gives MJPEG and the grabber accepts only YUY2, so the graph builder has to place a
// decoder between them. Returns the byte count of the first sample, or 0 when a step fails or
// nothing arrives in time.
size_t graph_builder_yuy2_sample_bytes(int width, int height, DWORD timeout_ms)
{
	static const CLSID null_renderer = {0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
	static const CLSID sample_grabber = {0xC1F400A0, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
	const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	// Declared outside the block so that it outlives the graph that calls it.
	FirstSample first;
	{
		com_ptr<IGraphBuilder> graph;
		com_ptr<ICaptureGraphBuilder2> builder;
		com_ptr<IBaseFilter> camera, grabber_filter, renderer;
		com_ptr<ISampleGrabber> grabber;
		com_ptr<IMediaControl> control;
		// Only major type and subtype are set; the fields left at zero do not restrict the
		// connection.
		AM_MEDIA_TYPE yuy2 = {};
		yuy2.majortype = MEDIATYPE_Video;
		yuy2.subtype = MEDIASUBTYPE_YUY2;
		if (SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
					       (void **)graph.put())) &&
		    SUCCEEDED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER,
					       IID_ICaptureGraphBuilder2, (void **)builder.put())) &&
		    SUCCEEDED(builder->SetFiltergraph(graph.get())) &&
		    SUCCEEDED(CoCreateInstance(CLSID_SorvelTestCamera, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
					       (void **)camera.put())) &&
		    SUCCEEDED(CoCreateInstance(sample_grabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
					       (void **)grabber_filter.put())) &&
		    SUCCEEDED(grabber_filter->QueryInterface(IID_ISampleGrabber, (void **)grabber.put())) &&
		    SUCCEEDED(grabber->SetMediaType(&yuy2)) && SUCCEEDED(grabber->SetCallback(&first, 0)) &&
		    SUCCEEDED(CoCreateInstance(null_renderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
					       (void **)renderer.put())) &&
		    SUCCEEDED(graph->AddFilter(camera.get(), L"camera")) && choose_mjpeg(camera.get(), width, height) &&
		    SUCCEEDED(graph->AddFilter(grabber_filter.get(), L"grabber")) &&
		    SUCCEEDED(graph->AddFilter(renderer.get(), L"renderer")) &&
		    SUCCEEDED(builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera.get(),
						    grabber_filter.get(), renderer.get())) &&
		    SUCCEEDED(graph->QueryInterface(IID_IMediaControl, (void **)control.put())) &&
		    SUCCEEDED(control->Run())) {
			// The outcome is not checked here. The event is tested again at the end, so a sample
			// that arrives just after the timeout still counts.
			WaitForSingleObject(first.arrived, timeout_ms);
			control->Stop();
		}
		if (grabber)
			grabber->SetCallback(nullptr, 0);
	}
	if (SUCCEEDED(com))
		CoUninitialize();
	return WaitForSingleObject(first.arrived, 0) == WAIT_OBJECT_0 ? first.bytes : 0;
}

// Hands read_number a function that gives the brightness at x, y. Rows are taken as tightly
// packed, without padding.
uint32_t read_raw_number(VideoFormat format, const uint8_t *data, int width, int height, bool bottom_up)
{
	return read_number([&](int x, int y) -> int {
		switch (format) {
		// Luma is every second byte: at width 640, pixel (3, 2) is at (2 * 640 + 3) * 2 = 2566.
		case VideoFormat::YUY2: return data[((size_t)y * width + x) * 2];
		case VideoFormat::NV12:
		case VideoFormat::I420: return data[(size_t)y * width + x];
		case VideoFormat::XRGB: {
			// In a bottom-up picture the top row is stored last: with height 480, y 0 reads row
			// 479.
			const int row = bottom_up ? height - 1 - y : y;
			// The bytes are blue, green, red and a spare one, so + 1 takes green as the
			// brightness.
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

// count is the total collected so far, not the number of new frames, so the call returns at once
// when enough are there. False after the timeout.
bool Collector::wait_for(size_t count, DWORD timeout_ms)
{
	std::unique_lock<std::mutex> guard(lock_);
	return cv_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return items_.size() >= count; });
}

// Returns a copy, so the caller can go through it without the lock while more frames arrive.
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

// The callback holds a reference to collector, which must therefore outlive every use of the
// callback.
DShow::VideoDataCallback collect_video(Collector &collector, size_t keep_bytes)
{
	return [&collector, keep_bytes](const DShow::VideoConfig &config, unsigned char *data, size_t size,
					long long start, long long stop, long) {
		Delivered item;
		// Keeps at most keep_bytes from the start: of 614400 bytes with a limit of 64, only 64 are
		// stored, and the full size is not recorded.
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
