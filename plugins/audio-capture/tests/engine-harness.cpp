#include "engine-harness.h"

#include <atomic>
#include <chrono>
#include <cstring>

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
	if (Data())
		info->activate(Data());
}

TestSource::~TestSource()
{
	if (!source)
		return;
	if (Data())
		info->deactivate(Data());
	kiv_source_dec_active(source);
	kiv_source_remove_audio_capture_callback(source, Receive, this);
	kiv_source_release(source);
	kiv_wait_for_destroy_queue();
}

void *TestSource::Data() const
{
	return source ? kiv_obj_get_data(source) : nullptr;
}

void TestSource::Receive(void *param, kiv_source_t *, const struct audio_data *audio, bool)
{
	auto *self = static_cast<TestSource *>(param);
	std::lock_guard<std::mutex> lock(self->mutex);
	self->blocks.push_back({audio->timestamp, os_gettime_ns(), audio->frames, 48000, 2});
	const float *plane = reinterpret_cast<const float *>(audio->data[0]);
	self->samples.insert(self->samples.end(), plane, plane + audio->frames);
	self->frames_total += audio->frames;
	self->cond.notify_all();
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
	return cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames_total >= target; });
}
