#include "engine-harness.h"

#include <atomic>
#include <chrono>
#include <cstring>

#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "wasapi-notify.h"
#include "wasapi-types.h"

namespace {
WASAPINotify *hub = nullptr;
int hub_owner;
std::atomic<int> ui_tasks{0};

/* The program's UI task handler stands in: tasks run at once and are counted. */
void RunUiTask(kiv_task_t task, void *param, bool)
{
	ui_tasks++;
	task(param);
}

const struct kiv_source_info *TypeInfo(const char *type)
{
	for (const kiv_source_info *info :
	     {&wasapi_input_capture_info, &wasapi_output_capture_info, &wasapi_process_output_capture_info})
		if (strcmp(info->id, type) == 0)
			return info;
	return nullptr;
}

const char *TargetName(void *)
{
	return "reroute target";
}
void *CreateTarget(kiv_data_t *, kiv_source_t *)
{
	return bzalloc(8);
}
void DestroyTarget(void *data)
{
	bfree(data);
}
} // namespace

int TestUiTaskCount()
{
	return ui_tasks;
}

bool StartTestEngine()
{
	if (!kiv_startup("en-US", nullptr, nullptr))
		return false;
	const struct kiv_audio_info info = {48000, SPEAKERS_STEREO};
	if (!kiv_reset_audio(&info))
		return false;
	kiv_set_ui_task_handler(RunUiTask);
	RegisterWASAPISourceTypes(true);

	struct kiv_source_info target = {};
	target.id = "reroute_target";
	target.type = KIV_SOURCE_TYPE_INPUT;
	target.output_flags = KIV_SOURCE_AUDIO;
	target.get_name = TargetName;
	target.create = CreateTarget;
	target.destroy = DestroyTarget;
	kiv_register_source(&target);
	hub = new WASAPINotify();
	SetNotify(hub);
	hub->Subscribe(&hub_owner, OnMonitoringDefaultChanged);
	return true;
}

void StopTestEngine()
{
	if (kiv_initialized()) {
		kiv_wait_for_destroy_queue();
		kiv_shutdown();
	}
	SetNotify(nullptr);
	delete hub;
	hub = nullptr;
}

CaptureLog::CaptureLog()
{
	base_get_log_handler(&previous, &previous_param);
	base_set_log_handler(Handler, this);
}

CaptureLog::~CaptureLog()
{
	base_set_log_handler(previous, previous_param);
}

void CaptureLog::Handler(int level, const char *format, va_list args, void *param)
{
	char line[4096];
	va_list copy;
	va_copy(copy, args);
	vsnprintf(line, sizeof(line), format, copy);
	va_end(copy);
	auto *self = static_cast<CaptureLog *>(param);
	{
		std::lock_guard<std::mutex> lock(self->mutex);
		self->lines.push_back(line);
	}
	if (self->previous)
		self->previous(level, format, args, self->previous_param);
}

std::vector<std::string> CaptureLog::Lines()
{
	std::lock_guard<std::mutex> lock(mutex);
	return lines;
}

int CaptureLog::Count(const std::string &part)
{
	std::lock_guard<std::mutex> lock(mutex);
	int n = 0;
	for (const std::string &line : lines)
		if (line.find(part) != std::string::npos)
			n++;
	return n;
}

bool CaptureLog::WaitForCount(const std::string &part, int count, uint32_t timeout_ms)
{
	const uint64_t end = os_gettime_ns() + (uint64_t)timeout_ms * 1000000;
	while (Count(part) < count) {
		if (os_gettime_ns() > end)
			return false;
		os_sleep_ms(20);
	}
	return true;
}

TestSource::TestSource(const char *type, const char *name, const char *device_id)
{
	kiv_data_t *settings = kiv_data_create();
	if (device_id)
		kiv_data_set_string(settings, "device_id", device_id);
	source = kiv_source_create(type, name, settings, nullptr);
	kiv_data_release(settings);
	info = TypeInfo(type);
	Attach();
}

TestSource::TestSource(const char *type, const char *name, kiv_data_t *settings)
{
	source = kiv_source_create(type, name, settings, nullptr);
	info = TypeInfo(type);
	Attach();
}

void TestSource::Attach()
{
	if (!source)
		return;
	kiv_source_add_audio_capture_callback(source, Receive, this);
	kiv_source_inc_active(source);
	/* The engine runs a type's activate on its video tick, which these tests do not run:
	 * the reconnect thread of an active source is started here instead. */
	if (info && Data())
		info->activate(Data());
}

TestSource::~TestSource()
{
	Destroy();
}

void TestSource::Destroy()
{
	if (!source)
		return;
	if (info && Data())
		info->deactivate(Data());
	kiv_source_dec_active(source);
	kiv_source_remove_audio_capture_callback(source, Receive, this);
	kiv_source_release(source);
	source = nullptr;
	kiv_wait_for_destroy_queue();
}

void *TestSource::Data() const
{
	return source ? kiv_obj_get_data(source) : nullptr;
}

void TestSource::Receive(void *param, kiv_source_t *, const struct audio_data *audio, bool)
{
	auto *self = static_cast<TestSource *>(param);
	// Counting alone takes no lock: the benchmark measures this thread, and a lock taken here
	// for every block is the harness's cost, not the source's. A waiter counts itself in
	// before it reads the count, so one that read it too early is seen here and woken.
	if (self->frames_only) {
		self->frames_total += audio->frames;
		if (self->waiters) {
			std::lock_guard<std::mutex> lock(self->mutex);
			self->cond.notify_all();
		}
		return;
	}
	std::lock_guard<std::mutex> lock(self->mutex);
	self->blocks.push_back({audio->timestamp, os_gettime_ns(), audio->frames, 48000, 2});
	const float *plane = reinterpret_cast<const float *>(audio->data[0]);
	self->samples.insert(self->samples.end(), plane, plane + audio->frames);
	self->frames_total += audio->frames;
	// Signalling a condition variable costs a few microseconds even without a waiter, on the
	// capture thread whose time the benchmark measures: only a waiting test is woken.
	if (self->waiters)
		self->cond.notify_all();
}

void TestSource::CountFramesOnly()
{
	std::lock_guard<std::mutex> lock(mutex);
	frames_only = true;
}

std::vector<CapturedBlock> TestSource::Blocks()
{
	std::lock_guard<std::mutex> lock(mutex);
	return blocks;
}

std::vector<float> TestSource::Samples()
{
	std::lock_guard<std::mutex> lock(mutex);
	return samples;
}

size_t TestSource::FrameCount()
{
	std::lock_guard<std::mutex> lock(mutex);
	return frames_total;
}

void TestSource::Clear()
{
	std::lock_guard<std::mutex> lock(mutex);
	blocks.clear();
	samples.clear();
}

bool TestSource::WaitForFrames(size_t frames, uint32_t timeout_ms)
{
	std::unique_lock<std::mutex> lock(mutex);
	const size_t target = frames_total + frames;
	waiters++;
	const bool arrived =
		cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames_total >= target; });
	waiters--;
	return arrived;
}
