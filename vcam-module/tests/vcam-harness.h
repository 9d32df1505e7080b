#pragma once
// Test harness of the virtual-camera module: a private copy of the module in a portable
// installation tree (so the size file and placeholder are the test's own), and a
// DirectShow graph that takes the filter's frames through Wine's sample grabber.

#include <windows.h>
#include <dshow.h>
#include <qedit.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/com-ptr.h"

// {6E9FF9B7-038E-446E-9AC9-0E208F05C579}
static const CLSID vcam_clsid = {0x6E9FF9B7, 0x038E, 0x446E, {0x9A, 0xC9, 0x0E, 0x20, 0x8F, 0x05, 0xC5, 0x79}};

EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

// The three subtypes the filter offers, built from their FOURCCs.
static const GUID subtype_nv12 = {0x3231564E, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
static const GUID subtype_i420 = {0x30323449, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
static const GUID subtype_yuy2 = {0x32595559, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// The folder of the built module (run/data/kiv-plugins/win-devcap), found from the
// test program's own folder (run/bin/64bit).
std::wstring built_module_dir();

// <temp>/root/data/kiv-plugins/win-devcap/<module copy>, with root/portable_mode.txt.
class ModuleCopy {
public:
	explicit ModuleCopy(bool with_placeholder, const char *size_file = nullptr);
	~ModuleCopy();

	bool loaded() const { return module_ != nullptr; }
	HRESULT get_class_object(REFCLSID clsid, REFIID iid, void **out);
	HRESULT can_unload_now();
	// A new filter through the module's class factory, or null.
	IBaseFilter *create_filter();
	std::wstring root() const { return root_; }

private:
	std::wstring root_;
	std::wstring module_path_;
	HMODULE module_ = nullptr;
};

// The newest frame a test sink received, and waiting for the next one.
class FrameCollector {
public:
	// Called on the streaming thread with each sample's bytes.
	void deliver(const uint8_t *data, long length);
	// Waits (up to timeout_ms) for a frame that arrives after this call; false on time-out.
	bool next_frame(std::vector<uint8_t> &frame, DWORD timeout_ms = 20000);
	// Waits for a frame that satisfies match; false when none did before the time-out.
	template <typename Match>
	bool wait_for_frame(Match match, std::vector<uint8_t> &frame, DWORD timeout_ms = 30000)
	{
		const DWORD start = GetTickCount();
		while (GetTickCount() - start < timeout_ms)
			if (next_frame(frame, timeout_ms) && match(frame))
				return true;
		return false;
	}

private:
	std::mutex lock_;
	std::condition_variable arrived_;
	std::vector<uint8_t> last_;
	uint64_t count_ = 0;
};

// Frames from the filter through sample grabber and null renderer, with the graph clock
// removed so that no renderer holds samples back.
class GrabberGraph : public ISampleGrabberCB {
public:
	~GrabberGraph();
	// Builds the graph with subtype at the pin's offered size; connects with RenderStream.
	HRESULT build(IBaseFilter *filter, const GUID &subtype);
	HRESULT run();
	void stop();
	FrameCollector frames;
	AM_MEDIA_TYPE connected_type();

	STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override;
	STDMETHODIMP_(ULONG) AddRef() override { return 2; }
	STDMETHODIMP_(ULONG) Release() override { return 1; }
	STDMETHODIMP SampleCB(double time, IMediaSample *sample) override;
	STDMETHODIMP BufferCB(double, BYTE *, long) override { return E_NOTIMPL; }

private:
	com_ptr<IGraphBuilder> graph_;
	com_ptr<ICaptureGraphBuilder2> builder_;
	com_ptr<IBaseFilter> grabber_filter_;
	com_ptr<ISampleGrabber> grabber_;
	com_ptr<IBaseFilter> null_renderer_;
	com_ptr<IMediaControl> control_;
	bool running_ = false;
};
