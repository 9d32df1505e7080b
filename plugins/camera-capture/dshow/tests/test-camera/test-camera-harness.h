#pragma once
// What the tests that use the test camera share: its registration (and the virtual
// camera's) through regsvr32 in this Wine prefix, its switches, and reading its frame
// numbers back from the buffers the capture graph delivers.

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dshow-types.h"
#include "test-camera.h"
#include "vcam-filter-registry.h"

namespace testcam {

// Runs regsvr32 /s with args; its exit code, or -1.
using test_support::regsvr32;
// The test camera DLL beside the test program.
std::wstring camera_dll();
// The virtual-camera module in the run tree.
std::wstring vcam_module();
bool register_camera(bool reg);
bool register_vcam(bool reg);
// Takes out of the prefix what a killed test program left registered: the test camera, the
// virtual-camera module and its filter's class key in both registry views. Callers hold the
// registry lock, so nothing registers beneath them meanwhile.
void remove_leftover_registrations();

// Sets (or with null clears) one of the camera's switches for filters made from now on.
void set_switch(const wchar_t *name, const wchar_t *value);
// Clears every switch.
void clear_switches();

// Whether this system's filter graph passes a filter's failed Run on to the caller of
// IMediaControl::Run: the test camera, with TESTCAM_REFUSE_RUN set, connected to the
// system's Null Renderer in a graph of the probe's own, apart from the capture code under
// test. Registers nothing; the camera must be registered.
bool graph_reports_refused_run();

// What this system's capture graph builder delivers when it renders the test camera's
// MJPEG pin into a filter that takes only YUY2: the system's Sample Grabber, set to YUY2
// and followed by the system's Null Renderer, in a graph of the probe's own. The size of
// the first sample that reaches the grabber; 0 when the graph could not be built, or no
// sample came within timeout_ms. The camera must be registered.
size_t graph_builder_yuy2_sample_bytes(int width, int height, DWORD timeout_ms = 20000);

// The number a raw frame carries; rows of XRGB stored bottom-up when bottom_up.
uint32_t read_raw_number(VideoFormat format, const uint8_t *data, int width, int height, bool bottom_up);

struct Delivered {
	std::vector<uint8_t> bytes;
	long long start = 0, stop = 0;
	int width = 0, height = 0;
	VideoFormat format = VideoFormat::Any;
};

// Collects what a callback delivers and lets the test wait for it.
class Collector {
public:
	void add(Delivered item);
	// Waits until count items arrived (up to timeout_ms); false on time-out.
	bool wait_for(size_t count, DWORD timeout_ms = 20000);
	std::vector<Delivered> items();
	size_t size();

private:
	std::mutex lock_;
	std::condition_variable cv_;
	std::vector<Delivered> items_;
};

// The video callback that fills a collector; keep_bytes copies at most that many bytes.
DShow::VideoDataCallback collect_video(Collector &collector, size_t keep_bytes = (size_t)-1);

} // namespace testcam
