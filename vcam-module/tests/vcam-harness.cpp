/*
 * Lays out a private copy of the module in a temporary tree, loads it, and creates filters through
 * its exported class-object function. GrabberGraph puts such a filter in front of a sample grabber
 * and a null renderer; the grabber calls back on a streaming thread, and the callback passes the
 * bytes to a FrameCollector, which wakes the waiting test. Call build, then run, then wait for
 * frames. A ModuleCopy must outlive what was created from it, because its destructor unloads the
 * code those objects run.
 */
#include "vcam-harness.h"

#include <shlobj.h>

namespace {

std::wstring folder_of(const std::wstring &path) { return path.substr(0, path.find_last_of(L"\\/")); }

void make_dirs(const std::wstring &path) { SHCreateDirectoryExW(nullptr, path.c_str(), nullptr); }

bool write_file(const std::wstring &path, const char *text)
{
	HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
	if (f == INVALID_HANDLE_VALUE)
		return false;
	DWORD written = 0;
	WriteFile(f, text, (DWORD)strlen(text), &written, nullptr);
	CloseHandle(f);
	return true;
}

void remove_tree(const std::wstring &dir)
{
	// pFrom is a list closed by an empty string, so it needs two terminators: the one appended
	// here and the one c_str() supplies.
	std::wstring from = dir + L'\0';
	SHFILEOPSTRUCTW op = {};
	op.wFunc = FO_DELETE;
	op.pFrom = from.c_str();
	op.fFlags = FOF_NO_UI;
	SHFileOperationW(&op);
}

} // namespace

std::wstring built_module_dir()
{
	wchar_t self[MAX_PATH];
	GetModuleFileNameW(nullptr, self, MAX_PATH);
	// From run\bin\64bit\test.exe this gives run\bin\64bit; the two further steps below give
	// run\bin, then run.
	const std::wstring bin = folder_of(self);
	return folder_of(folder_of(bin)) + L"\\data\\kiv-plugins\\win-devcap";
}

ModuleCopy::ModuleCopy(bool with_placeholder, const char *size_file)
{
	wchar_t temp[MAX_PATH];
	GetTempPathW(MAX_PATH, temp);
	// Each copy gets its own path, since LoadLibraryW on a path already loaded returns the same
	// module with its state.
	static int counter = 0;
	root_ = std::wstring(temp) + L"vcam-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
		std::to_wstring(++counter);
	const std::wstring dir = root_ + L"\\data\\kiv-plugins\\win-devcap";
	make_dirs(dir);
	write_file(root_ + L"\\portable_mode.txt", "");
	const std::wstring built = built_module_dir();
	module_path_ = dir + L"\\vorn-live-cam-virtualcam-module64.dll";
	CopyFileW((built + L"\\vorn-live-cam-virtualcam-module64.dll").c_str(), module_path_.c_str(), FALSE);
	if (with_placeholder)
		CopyFileW((built + L"\\placeholder.png").c_str(), (dir + L"\\placeholder.png").c_str(), FALSE);
	// Null leaves the file out, while "" creates an empty one; the size tests tell the two apart.
	if (size_file) {
		const std::wstring config = root_ + L"\\config\\kiv-studio\\plugin_config\\win-devcap";
		make_dirs(config);
		write_file(config + L"\\vorn-virtualcam.txt", size_file);
	}
	module_ = LoadLibraryW(module_path_.c_str());
}

ModuleCopy::~ModuleCopy()
{
	// Unload first: Windows does not delete a DLL file that is still mapped.
	if (module_)
		FreeLibrary(module_);
	remove_tree(root_);
}

HRESULT ModuleCopy::get_class_object(REFCLSID clsid, REFIID iid, void **out)
{
	auto fn = (HRESULT(WINAPI *)(REFCLSID, REFIID, void **))(void *)GetProcAddress(module_, "DllGetClassObject");
	return fn ? fn(clsid, iid, out) : E_FAIL;
}

HRESULT ModuleCopy::can_unload_now()
{
	auto fn = (HRESULT(WINAPI *)())(void *)GetProcAddress(module_, "DllCanUnloadNow");
	return fn ? fn() : E_FAIL;
}

// The caller owns the one reference returned; the factory is released on return.
IBaseFilter *ModuleCopy::create_filter()
{
	com_ptr<IClassFactory> factory;
	if (FAILED(get_class_object(vcam_clsid, IID_IClassFactory, (void **)factory.put())))
		return nullptr;
	IBaseFilter *filter = nullptr;
	if (FAILED(factory->CreateInstance(nullptr, IID_IBaseFilter, (void **)&filter)))
		return nullptr;
	return filter;
}

GrabberGraph::~GrabberGraph()
{
	// Stop before clearing the callback. The grabber holds a plain pointer to this object, whose
	// AddRef and Release count nothing.
	stop();
	if (grabber_)
		grabber_->SetCallback(nullptr, 0);
}

HRESULT GrabberGraph::build(IBaseFilter *filter, const GUID &subtype)
{
	HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
				      (void **)graph_.put());
	if (FAILED(hr))
		return hr;
	hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
			      (void **)builder_.put());
	if (FAILED(hr) || FAILED(hr = builder_->SetFiltergraph(graph_.get())))
		return hr;
	if (FAILED(hr = CoCreateInstance(CLSID_SampleGrabber, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
					 (void **)grabber_filter_.put())))
		return hr;
	grabber_filter_->QueryInterface(IID_ISampleGrabber, (void **)grabber_.put());
	if (FAILED(hr = CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
					 (void **)null_renderer_.put())))
		return hr;
	graph_->AddFilter(filter, L"ZRL Live Camera");
	graph_->AddFilter(grabber_filter_.get(), L"Grabber");
	graph_->AddFilter(null_renderer_.get(), L"Null");

	// The pin proposes only its current type: choose the wanted one before connecting.
	com_ptr<IAMStreamConfig> config;
	if (FAILED(hr = builder_->FindInterface(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, filter, IID_IAMStreamConfig,
						(void **)config.put())))
		return hr;
	int count = 0, size = 0;
	config->GetNumberOfCapabilities(&count, &size);
	// Stays in place when no capability has the wanted subtype, so build fails instead of
	// connecting with another format.
	hr = VFW_E_INVALIDMEDIATYPE;
	for (int i = 0; i < count; i++) {
		AM_MEDIA_TYPE *mt = nullptr;
		VIDEO_STREAM_CONFIG_CAPS caps;
		if (config->GetStreamCaps(i, &mt, (BYTE *)&caps) != S_OK)
			continue;
		if (mt->subtype == subtype)
			hr = config->SetFormat(mt);
		// The caller owns both blocks, and the format block goes first because its pointer lies in
		// mt.
		if (mt->pbFormat)
			CoTaskMemFree(mt->pbFormat);
		CoTaskMemFree(mt);
	}
	if (FAILED(hr))
		return hr;

	AM_MEDIA_TYPE want = {};
	want.majortype = MEDIATYPE_Video;
	want.subtype = subtype;
	grabber_->SetMediaType(&want);
	grabber_->SetBufferSamples(FALSE);
	// 0 selects SampleCB; 1 would select BufferCB, which is not implemented here.
	grabber_->SetCallback(this, 0);
	if (FAILED(hr = builder_->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, filter, grabber_filter_.get(),
					       null_renderer_.get())))
		return hr;
	// Stamps are the clock's own time: without a clock nothing is held back.
	com_ptr<IMediaFilter> media_filter;
	graph_->QueryInterface(IID_IMediaFilter, (void **)media_filter.put());
	media_filter->SetSyncSource(nullptr);
	return graph_->QueryInterface(IID_IMediaControl, (void **)control_.put());
}

HRESULT GrabberGraph::run()
{
	HRESULT hr = control_->Run();
	// Run may answer S_FALSE while the graph is still changing state, which counts as running.
	running_ = SUCCEEDED(hr);
	return hr;
}

void GrabberGraph::stop()
{
	if (running_ && control_)
		control_->Stop();
	running_ = false;
}

AM_MEDIA_TYPE GrabberGraph::connected_type()
{
	// Zeroed so that callers can test pbFormat, which they must free.
	AM_MEDIA_TYPE mt = {};
	grabber_->GetConnectedMediaType(&mt);
	return mt;
}

bool FrameCollector::next_frame(std::vector<uint8_t> &frame, DWORD timeout_ms)
{
	std::unique_lock<std::mutex> guard(lock_);
	// With count_ at 5 on entry, only a sixth frame ends the wait. If several arrive, the newest
	// is copied; on time-out frame is left unchanged.
	const uint64_t seen = count_;
	if (!arrived_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return count_ > seen; }))
		return false;
	frame = last_;
	return true;
}

STDMETHODIMP GrabberGraph::QueryInterface(REFIID riid, void **ppv)
{
	if (riid == IID_IUnknown || riid == IID_ISampleGrabberCB) {
		*ppv = static_cast<ISampleGrabberCB *>(this);
		return S_OK;
	}
	*ppv = nullptr;
	return E_NOINTERFACE;
}

STDMETHODIMP GrabberGraph::SampleCB(double, IMediaSample *sample)
{
	BYTE *data = nullptr;
	// A sample without a pointer is skipped, and S_OK keeps the stream going.
	if (FAILED(sample->GetPointer(&data)))
		return S_OK;
	frames.deliver(data, sample->GetActualDataLength());
	return S_OK;
}

void FrameCollector::deliver(const uint8_t *data, long length)
{
	{
		// The lock ends before notify_all, so the woken thread does not run straight into it.
		std::lock_guard<std::mutex> guard(lock_);
		last_.assign(data, data + length);
		count_++;
	}
	arrived_.notify_all();
}
