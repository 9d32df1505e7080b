/*
 * Feeds a DirectShow output pin with paced video samples, taken from a frame queue when one is
 * ready and from a placeholder picture or plain grey otherwise. The constructor picks a starting
 * size and launches the worker thread, which sleeps until the first successful Pause. From then on
 * the worker ticks once per interval, and each tick made while active settles size and format,
 * fills a sample and sends it. Pause, Run and Stop steer it through the atomic active flag, and
 * the delivery lock lets a caller wait out a frame in progress. The destructor must end the worker
 * before it frees what that thread uses.
 */
#include "vcam-filter.h"
#include "placeholder.h"
#include "vcam-module.h"

#include <shlobj.h>
#include <stdio.h>
#include <string.h>

namespace {

constexpr uint32_t default_width = 1920;
constexpr uint32_t default_height = 1080;
// In 100 ns units, as FrameClockNow counts: 10000000 / 333333 is about 30 frames per second.
constexpr uint64_t default_interval = 333333;

// Performance counter time in 100 ns units, the unit of REFERENCE_TIME. With a frequency of
// 3000000, a count of 6000000 gives 20000000, or 2 seconds. Working in double keeps the
// multiplication from overflowing 64 bits.
uint64_t FrameClockNow()
{
	static const double frequency = [] {
		LARGE_INTEGER f;
		QueryPerformanceFrequency(&f);
		return (double)f.QuadPart;
	}();
	LARGE_INTEGER now;
	QueryPerformanceCounter(&now);
	return (uint64_t)((double)now.QuadPart * 10000000.0 / frequency);
}

// Cuts the last path component (from the last "\" or "/" on); false at the start.
bool cut_component(wchar_t *path)
{
	wchar_t *a = wcsrchr(path, L'\\');
	wchar_t *b = wcsrchr(path, L'/');
	// The later separator wins, and a null result compares lower: "C:\a/b" becomes "C:\a".
	wchar_t *cut = a > b ? a : b;
	if (!cut)
		return false;
	*cut = 0;
	return true;
}

void format_path(wchar_t *buffer, const wchar_t *format, const wchar_t *arg)
{
	// _snwprintf leaves no terminator when the text is cut off, so the last element is set by
	// hand. The buffer must hold MAX_PATH characters.
	_snwprintf(buffer, MAX_PATH - 1, format, arg);
	buffer[MAX_PATH - 1] = 0;
}

// Builds the path of the size file; true means a path was formed, not that the file exists.
bool ResolveSizeFilePath(wchar_t *buffer)
{
	wchar_t root[MAX_PATH];
	DWORD n = GetModuleFileNameW(vcam_module_handle, root, MAX_PATH);
	// A result of MAX_PATH means the path was truncated, and cutting components from it would give
	// a wrong root.
	if (n == 0 || n >= MAX_PATH)
		return false;
	// The first cut removes the file name, the other three a folder each: "C:\app\a\b\c\m.dll"
	// ends as "C:\app".
	for (int i = 0; i < 4; i++)
		if (!cut_component(root))
			return false;
	static const wchar_t *const markers[] = {L"portable_mode", L"kiv_portable_mode", L"portable_mode.txt",
						  L"kiv_portable_mode.txt"};
	for (const wchar_t *marker : markers) {
		wchar_t probe[MAX_PATH];
		_snwprintf(probe, MAX_PATH - 1, L"%ls\\%ls", root, marker);
		probe[MAX_PATH - 1] = 0;
		// Existence is the whole test, so a folder with a marker's name counts as well as a file.
		if (GetFileAttributesW(probe) != INVALID_FILE_ATTRIBUTES) {
			format_path(buffer, L"%ls\\config\\kiv-studio\\plugin_config\\win-devcap\\vorn-virtualcam.txt", root);
			return true;
		}
	}
	wchar_t appdata[MAX_PATH] = {};
	SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata);
	format_path(buffer, L"%ls\\Sorvel\\plugin_config\\win-devcap\\vorn-virtualcam.txt", appdata);
	return true;
}

HANDLE open_for_reading(const wchar_t *path)
{
	// Sharing write access lets the open succeed while a writer still has the file open.
	return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
			   FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The size and interval the output last wrote; zeros when absent or out of bounds.
void ReadSizeFile(uint32_t &w, uint32_t &h, uint64_t &interval)
{
	wchar_t path[MAX_PATH] = {};
	// The second location is tried both when no path could be formed and when the first file
	// cannot be opened.
	HANDLE file = ResolveSizeFilePath(path) ? open_for_reading(path) : INVALID_HANDLE_VALUE;
	if (file == INVALID_HANDLE_VALUE) {
		wchar_t appdata[MAX_PATH] = {};
		SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appdata);
		format_path(path, L"%ls\\vorn-virtualcam.txt", appdata);
		file = open_for_reading(path);
	}
	if (file == INVALID_HANDLE_VALUE)
		return;
	char text[128] = {};
	DWORD got = 0;
	// One byte is held back for the terminator. A failed read leaves the text empty, which the
	// parse below rejects.
	ReadFile(file, text, 127, &got, nullptr);
	CloseHandle(file);
	text[got < 127 ? got : 127] = 0;
	unsigned int fw = 0, fh = 0;
	unsigned long long fi = 0;
	// All three numbers are required: "1280x720x333333" gives width 1280, height 720 and interval
	// 333333.
	if (sscanf(text, "%ux%ux%llu", &fw, &fh, &fi) != 3)
		return;
	// The same bounds as a queue header.
	if (!frame_queue_size_valid(fw, fh) || fi == 0)
		return;
	// The outputs are written only after every check has passed, so the caller must zero them
	// beforehand to recognise a failure.
	w = fw;
	h = fh;
	interval = frame_queue_sane_interval(fi);
}

int32_t scaler_target(VideoFormat format)
{
	if (format == VideoFormat::I420)
		return FRAME_SCALER_I420;
	if (format == VideoFormat::YUY2)
		return FRAME_SCALER_YUY2;
	return FRAME_SCALER_NV12;
}

} // namespace

// The lock, both events and the source values are set up before the thread that uses them is
// created. If an event or the thread cannot be made, worker stays null and Started reports it.
VCamFilter::VCamFilter()
{
	InitializeCriticalSection(&delivery);
	// Both events are manual-reset: once set they stay set, so each later wait or poll sees them
	// too.
	start_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
	stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);

	wchar_t exe[MAX_PATH] = {};
	DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
	if (n == 0 || n >= MAX_PATH)
		exe[0] = 0;
	in_host = wcsstr(exe, L"kiv64.exe") != nullptr;

	uint32_t w = 0, h = 0;
	uint64_t interval = 0;
	// The queue is opened just to learn the size and is closed again; the worker opens its own. A
	// queue that exists but is not ready leaves zeros, which select the defaults rather than the
	// size file.
	if (frame_queue *probe = frame_queue_open()) {
		if (frame_queue_get_state(probe) == FRAME_QUEUE_READY)
			frame_queue_get_info(probe, &w, &h, &interval);
		frame_queue_close(probe);
	} else {
		ReadSizeFile(w, h, interval);
	}
	// One missing value replaces all three, so a size is never paired with an interval from
	// elsewhere.
	if (!w || !h || !interval) {
		w = default_width;
		h = default_height;
		interval = default_interval;
	}

	DShow::OutputPin *pin = GetPin();
	pin->OfferFormat(VideoFormat::NV12, (int)w, (int)h, (long long)interval);
	pin->OfferFormat(VideoFormat::I420, (int)w, (int)h, (long long)interval);
	pin->OfferFormat(VideoFormat::YUY2, (int)w, (int)h, (long long)interval);
	pin->SelectFormat(VideoFormat::NV12, (int)w, (int)h, (long long)interval);
	source_width = w;
	source_height = h;
	source_interval = interval;

	if (start_event && stop_event)
		worker = CreateThread(nullptr, 0, WorkerThread, this, 0, nullptr);
	AddRef();
	++ServerRefCount;
}

// The worker is signalled and joined first, because it uses the queue, the placeholder buffer, the
// events and the lock released below.
VCamFilter::~VCamFilter()
{
	if (stop_event)
		SetEvent(stop_event);
	if (worker) {
		WaitForSingleObject(worker, INFINITE);
		CloseHandle(worker);
	}
	frame_queue_close(queue);
	if (placeholder_frame)
		HeapFree(GetProcessHeap(), 0, placeholder_frame);
	--ServerRefCount;
	if (start_event)
		CloseHandle(start_event);
	if (stop_event)
		CloseHandle(stop_event);
	DeleteCriticalSection(&delivery);
}

const wchar_t *VCamFilter::FilterName() const { return L"VCamFilter"; }

STDMETHODIMP VCamFilter::Pause()
{
	// The worker is woken only after the base class has accepted the pause. The start event is
	// never reset, so after a Stop the worker keeps ticking and the active flag alone decides
	// whether frames go out.
	HRESULT hr = OutputFilter::Pause();
	if (SUCCEEDED(hr)) {
		active = true;
		SetEvent(start_event);
	}
	return hr;
}

STDMETHODIMP VCamFilter::Run(REFERENCE_TIME tStart)
{
	active = true;
	return OutputFilter::Run(tStart);
}

STDMETHODIMP VCamFilter::Stop()
{
	// Cleared before the base class stops, so that a tick which has not yet taken the lock finds
	// it false and makes no frame.
	active = false;
	return OutputFilter::Stop();
}

void VCamFilter::WaitForDelivery()
{
	// Entering blocks until the worker has finished its current frame; nothing is done inside, so
	// the lock is released at once.
	EnterCriticalSection(&delivery);
	LeaveCriticalSection(&delivery);
}

DWORD WINAPI VCamFilter::WorkerThread(void *param)
{
	HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
	try {
		static_cast<VCamFilter *>(param)->WorkerLoop();
	} catch (...) {
		// Nothing may escape into the host application.
	}
	// Only a successful CoInitializeEx may be balanced by CoUninitialize.
	if (SUCCEEDED(hr))
		CoUninitialize();
	return 0;
}

bool VCamFilter::StopRequested() const { return WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0; }

// Waits coarsely, then yields in a loop for the rest. A target 333333 units ahead gives 33 ms: up
// to 32 ms are spent on the event, the last 1.3 ms or so in Sleep(0).
void VCamFilter::SleepUntil(uint64_t target) const
{
	uint64_t now = FrameClockNow();
	// A late frame returns at once, which also keeps the unsigned subtraction below from wrapping.
	if (now >= target)
		return;
	const uint64_t ms = (target - now) / 10000;
	// Waiting on the stop event instead of sleeping lets the destructor end the worker
	// at once, whatever the interval.
	if (ms >= 2 && WaitForSingleObject(stop_event, (DWORD)(ms - 1)) == WAIT_OBJECT_0)
		return;
	while (FrameClockNow() < target && !StopRequested())
		Sleep(0);
}

void VCamFilter::WorkerLoop()
{
	HANDLE events[2] = {start_event, stop_event};
	// If both events are set, the lower index is reported, and the loop below then sees the stop
	// request before any frame is made.
	if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0)
		return;

	// Two timelines run side by side: pace follows the performance counter and decides when to
	// wake, while stamp starts from the graph's clock, if there is one, and labels the samples.
	uint64_t pace = FrameClockNow();
	uint64_t stamp = pace;
	if (IReferenceClock *clock = GetClock()) {
		REFERENCE_TIME now = 0;
		if (SUCCEEDED(clock->GetTime(&now)))
			stamp = (uint64_t)now;
		clock->Release();
	}

	DShow::OutputPin *pin = GetPin();
	// Read from the pin again, since its format may have changed between construction and the
	// first Pause.
	source_width = (uint32_t)pin->GetWidth();
	source_height = (uint32_t)pin->GetHeight();
	source_interval = (uint64_t)pin->GetInterval();
	filter_width = source_width;
	filter_height = source_height;

	if (LoadPlaceholder()) {
		placeholder_source = PlaceholderData();
		PlaceholderSize(&placeholder_width, &placeholder_height);
	} else {
		placeholder_source = nullptr;
	}
	placeholder_frame = nullptr;

	frame_scaler_init(&scaler, FRAME_SCALER_NV12, (int32_t)source_width, (int32_t)source_height,
			  (int32_t)source_width, (int32_t)source_height);
	frame_scaler_init(&placeholder_scaler, FRAME_SCALER_NV12, (int32_t)source_width, (int32_t)source_height,
			  (int32_t)placeholder_width, (int32_t)placeholder_height);
	RebuildPlaceholder();

	while (!StopRequested()) {
		if (active)
			DeliverFrame((REFERENCE_TIME)stamp);
		// Adding to the previous target, not to the current time, keeps delays from accumulating.
		// Both timelines advance while inactive too, so stamps stay in step after a pause in
		// delivery.
		pace += source_interval;
		SleepUntil(pace);
		stamp += source_interval;
	}
}

void VCamFilter::DropQueue()
{
	frame_queue_close(queue);
	queue = nullptr;
	// A reopened queue may have another size: its values are read again.
	prev_state = 0;
}

void VCamFilter::DeliverFrame(REFERENCE_TIME t)
{
	// The sample is taken, written and sent under the lock, and active is read again there: a
	// Stop that cleared it has waited for this frame (its flush releases a Receive that the
	// downstream filter holds), or the frame is not made.
	EnterCriticalSection(&delivery);
	if (active && WriteSample())
		GetPin()->SendFrame(t, t + (REFERENCE_TIME)source_interval);
	LeaveCriticalSection(&delivery);
}

// Settles size first, then format, then takes the buffer and fills it. Returns false only when the
// pin gives no buffer, and DeliverFrame then sends nothing.
bool VCamFilter::WriteSample()
{
	uint32_t w = source_width, h = source_height;
	uint64_t interval = source_interval;

	// Retried on each frame until a queue can be opened, so the output may start after the camera.
	if (!queue)
		queue = frame_queue_open();
	uint32_t state = frame_queue_get_state(queue);
	// A stopping or untrustworthy queue is let go at once, so the name can disappear.
	if (queue && (state == FRAME_QUEUE_STOPPING || state == FRAME_QUEUE_INVALID)) {
		DropQueue();
		state = FRAME_QUEUE_INVALID;
	}
	// Queue info is read only when the state changes; otherwise the values of the last frame stay
	// in force.
	if (state != prev_state) {
		if (state == FRAME_QUEUE_READY)
			frame_queue_get_info(queue, &w, &h, &interval);
		prev_state = state;
	}

	DShow::OutputPin *pin = GetPin();
	uint32_t pw = (uint32_t)pin->GetWidth(), ph = (uint32_t)pin->GetHeight();
	// Without a ready queue the source takes on the pin's own size and interval.
	if (state != FRAME_QUEUE_READY) {
		w = pw;
		h = ph;
		interval = (uint64_t)pin->GetInterval();
	}
	if (!w || !h || !interval) {
		w = default_width;
		h = default_height;
		interval = default_interval;
	}

	if (w != source_width || h != source_height || interval != source_interval) {
		// In the host the pin follows the queue; elsewhere it keeps its size and the scaler
		// converts. For a 1280x720 queue and a 1920x1080 pin, the host's pin becomes 1280x720,
		// while another application gets the picture enlarged.
		if (in_host) {
			pin->SelectFormat(pin->GetFormat(), (int)w, (int)h, (long long)interval);
			pw = w;
			ph = h;
		}
		frame_scaler_init(&scaler, scaler.target, (int32_t)pw, (int32_t)ph, (int32_t)w, (int32_t)h);
		source_width = w;
		source_height = h;
		source_interval = interval;
		filter_width = pw;
		filter_height = ph;
		RebuildPlaceholder();
	} else if (pw != filter_width || ph != filter_height) {
		// Only the pin's size changed: the source stays, but the scaler and the placeholder need
		// the new destination.
		filter_width = pw;
		filter_height = ph;
		frame_scaler_init(&scaler, scaler.target, (int32_t)pw, (int32_t)ph, (int32_t)w, (int32_t)h);
		RebuildPlaceholder();
	}

	if (pin->GetFormat() != format) {
		const int32_t target = scaler_target(pin->GetFormat());
		// Both scalers must switch together, since queue frames and the placeholder go to the same
		// pin. The rebuild comes after format is updated because FrameBytes depends on it.
		scaler.target = target;
		placeholder_scaler.target = target;
		format = pin->GetFormat();
		RebuildPlaceholder();
	}

	unsigned char *data = nullptr;
	if (!pin->BeginFrame(&data))
		return false;
	// The sample was sized for the pin's connected type; a scaler set up for anything
	// else would write past it.
	if (FrameBytes() != pin->GetBufferSize() || (uint64_t)frame_scaler_dst_size(&scaler) != FrameBytes())
		memset(data, 127, pin->GetBufferSize());
	else if (state == FRAME_QUEUE_READY)
		CopyQueueFrame(data);
	else
		CopyPlaceholder(data);
	return true;
}

void VCamFilter::CopyQueueFrame(uint8_t *data)
{
	uint64_t timestamp = 0;
	// After a failed read the queue is dropped, and the next WriteSample tries to open it again.
	if (!frame_queue_read(queue, &scaler, data, &timestamp))
		DropQueue();
}

void VCamFilter::CopyPlaceholder(uint8_t *data)
{
	if (placeholder_frame)
		memcpy(data, placeholder_frame, FrameBytes());
	else
		memset(data, 127, FrameBytes());
}

size_t VCamFilter::FrameBytes() const
{
	const DShow::OutputPin *pin = GetPin();
	// Bits per pixel times pixels, over 8: at 12 bits, 1920x1080 takes 3110400 bytes. The size is
	// read live from the pin, the format from the member, so WriteSample updates that first.
	return (size_t)VideoFormatBits(format) * (size_t)pin->GetHeight() * (size_t)pin->GetWidth() / 8;
}

// Prepares the placeholder once in the pin's size and format, so that each frame costs just a
// copy. Must run again whenever either changes.
void VCamFilter::RebuildPlaceholder()
{
	if (!placeholder_source)
		return;
	if (placeholder_frame)
		HeapFree(GetProcessHeap(), 0, placeholder_frame);
	// A failed allocation stores null here, which replaces the freed pointer and makes
	// CopyPlaceholder fill with grey.
	placeholder_frame = (uint8_t *)HeapAlloc(GetProcessHeap(), 0, FrameBytes());
	if (!placeholder_frame)
		return;
	const DShow::OutputPin *pin = GetPin();
	const int32_t pw = pin->GetWidth(), ph = pin->GetHeight();
	// A picture that already has the pin's size and is wanted as NV12 is copied without scaling.
	if ((int32_t)placeholder_width == pw && (int32_t)placeholder_height == ph &&
	    placeholder_scaler.target == FRAME_SCALER_NV12) {
		memcpy(placeholder_frame, placeholder_source, FrameBytes());
		return;
	}
	frame_scaler_init(&placeholder_scaler, placeholder_scaler.target, pw, ph, (int32_t)placeholder_width,
			  (int32_t)placeholder_height);
	// A pin type the scaler cannot fill (sizes changing under us) leaves grey.
	if (frame_scaler_dst_size(&placeholder_scaler) != FrameBytes()) {
		memset(placeholder_frame, 127, FrameBytes());
		return;
	}
	frame_scaler_run(&placeholder_scaler, placeholder_frame, placeholder_source);
}
