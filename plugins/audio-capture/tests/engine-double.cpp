/*
 * Stands in for the engine's source, audio-settings and monitoring calls inside a test process. A
 * source handle is a TestSource pointer cast back and forth, so kiv_source_output_audio ends in
 * Receive, which records the block under that source's mutex and wakes WaitForFrames. The settings
 * that tests change and the engine calls report are statics shared behind double_mutex; monitoring
 * resets are counted in an atomic instead. Tests own their TestSource objects, and releasing a
 * handle frees nothing.
 */
#include "engine-double.h"

#include <chrono>
#include <cstring>

#include "foundation/os-time.h"

namespace {
std::mutex double_mutex;
kiv_audio_info audio_info = {48000, SPEAKERS_STEREO};
std::string monitoring_id;
bool has_monitoring = false;
std::atomic<int> monitoring_resets{0};

// Holds a raw pointer, so the TestSource must outlive its weak references: a destroyed target is
// simulated by clearing alive, which is read through this pointer.
struct TestWeak {
	TestSource *source;
	std::atomic<int> refs{1};
};
} // namespace

TestSource::TestSource(const char *name_)
	: name(name_), signals(signal_handler_create()), procs(proc_handler_create())
{
}

TestSource::~TestSource()
{
	proc_handler_destroy(procs);
	signal_handler_destroy(signals);
}

void TestSource::Receive(const kiv_source_audio *audio)
{
	std::lock_guard<std::mutex> lock(mutex);
	blocks.push_back({audio->timestamp, os_gettime_ns(), audio->frames, audio->samples_per_sec,
			  (int)audio->speakers});
	const float *data = reinterpret_cast<const float *>(audio->data[0]);
	const int channels = (int)audio->speakers;
	// Reads interleaved floats, with the layout value serving as the channel count: in stereo,
	// frame 3 takes data[6], its channel 0.
	for (uint32_t i = 0; i < audio->frames; i++)
		samples.push_back(data[(size_t)i * channels]);
	frames_total += audio->frames;
	cond.notify_all();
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

// Leaves frames_total alone, so a WaitForFrames already in progress keeps a target it can reach.
void TestSource::Clear()
{
	std::lock_guard<std::mutex> lock(mutex);
	blocks.clear();
	samples.clear();
}

bool TestSource::WaitForFrames(size_t frames, uint32_t timeout_ms)
{
	std::unique_lock<std::mutex> lock(mutex);
	// The target is relative to the total at entry: with 1000 frames received, waiting for 480
	// ends at 1480.
	const size_t target = frames_total + frames;
	return cond.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames_total >= target; });
}

void SetTestAudioInfo(uint32_t rate, int speakers)
{
	std::lock_guard<std::mutex> lock(double_mutex);
	audio_info.samples_per_sec = rate;
	audio_info.speakers = (enum kiv_speaker_layout)speakers;
}

void SetTestMonitoringDevice(const char *id)
{
	std::lock_guard<std::mutex> lock(double_mutex);
	has_monitoring = id != nullptr;
	monitoring_id = id ? id : "";
}

int TestMonitoringResets()
{
	return monitoring_resets;
}

/* ------------------------------------------------------------------------- */
/* The engine calls */

extern "C" {

void kiv_source_output_audio(kiv_source_t *source, const struct kiv_source_audio *audio)
{
	TestSource::From(source)->Receive(audio);
}

const char *kiv_source_get_name(const kiv_source_t *source)
{
	return source ? TestSource::From(source)->name.c_str() : nullptr;
}

signal_handler_t *kiv_source_get_signal_handler(const kiv_source_t *source)
{
	return TestSource::From(source)->signals;
}

proc_handler_t *kiv_source_get_proc_handler(const kiv_source_t *source)
{
	return TestSource::From(source)->procs;
}

kiv_weak_source_t *kiv_source_get_weak_source(kiv_source_t *source)
{
	if (!source)
		return nullptr;
	return reinterpret_cast<kiv_weak_source_t *>(new TestWeak{TestSource::From(source)});
}

kiv_source_t *kiv_weak_source_get_source(kiv_weak_source_t *weak)
{
	if (!weak)
		return nullptr;
	TestSource *source = reinterpret_cast<TestWeak *>(weak)->source;
	return source->alive ? source->Handle() : nullptr;
}

void kiv_weak_source_release(kiv_weak_source_t *weak)
{
	if (weak)
		delete reinterpret_cast<TestWeak *>(weak);
}

void kiv_source_release(kiv_source_t *) {}

void kiv_source_audio_output_capture_device_changed(kiv_source_t *source, const char *device_id)
{
	TestSource *test = TestSource::From(source);
	// Stored before the counter goes up, so a test that has seen the count change finds the
	// matching id. A null id becomes "(null)" to differ from an empty one.
	test->capture_device = device_id ? device_id : "(null)";
	test->capture_device_changes++;
}

bool kiv_get_audio_info(struct kiv_audio_info *info)
{
	std::lock_guard<std::mutex> lock(double_mutex);
	*info = audio_info;
	return true;
}

void kiv_get_audio_monitoring_device(const char **name, const char **id)
{
	// The id handed out points into monitoring_id, so it is valid until the next
	// SetTestMonitoringDevice.
	std::lock_guard<std::mutex> lock(double_mutex);
	*name = has_monitoring ? "Default" : nullptr;
	*id = has_monitoring ? monitoring_id.c_str() : nullptr;
}

void kiv_reset_audio_monitoring(void)
{
	monitoring_resets++;
}
}
