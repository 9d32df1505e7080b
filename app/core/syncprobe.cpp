/*
 * Marks camera frames on one side of the video delay and logs them again on the other, so the two
 * log lines of a frame show how long it was held. Both filters share one set of callbacks; the
 * role in their settings decides which half of the frame callback runs. A pulse attaches the
 * filters if needed, then gives the bleep filter and the inject probe the same time window. The
 * type has to be registered before the filters can be created.
 */
#include "syncprobe.h"

#include <string.h>

#include <atomic>
#include <mutex>

#include "controller-status.h"
#include "foundation/base.h"
#include "foundation/os-time.h"
#include "objects/kiv.h"
#include "objects/kiv-source-frame.h"

namespace {

struct Probe {
	kiv_source_t *source = nullptr; // the engine's filter object; no reference of our own
	bool inject = false;
	// A half-open window in engine clock ns. While both ends are 0 no time lies below the end, so
	// a new probe marks nothing before its first pulse.
	std::atomic<uint64_t> window_start{0};
	std::atomic<uint64_t> window_end{0};
	std::atomic<int32_t> pulse_counter{0};
};

// The probe created last in each role, not owned here; a pulse reaches the inject filter's state
// through the first pointer.
std::atomic<Probe *> current_inject{nullptr};
std::atomic<Probe *> current_detector{nullptr};

// Lives for the whole process: the engine keeps a copy, but the type's texts point here.
kiv_source_info probe_type_info()
{
	kiv_source_info info;
	memset(&info, 0, sizeof(info));
	info.id = "vorn_sync_probe";
	info.type = KIV_SOURCE_TYPE_FILTER;
	info.output_flags = KIV_SOURCE_ASYNC_VIDEO;
	info.get_name = syncprobe_get_name;
	info.create = syncprobe_create;
	info.destroy = syncprobe_destroy;
	info.filter_video = syncprobe_filter_video;
	return info;
}

const kiv_source_info probe_type = probe_type_info();

kiv_source_t *create_probe_filter(const char *name, const char *role)
{
	kiv_data_t *settings = kiv_data_create();
	kiv_data_set_string(settings, "role", role);
	kiv_source_t *filter = kiv_source_create("vorn_sync_probe", name, settings, nullptr);
	kiv_data_release(settings);
	return filter;
}

} // namespace

const char *syncprobe_get_name(void *)
{
	return "Vorn Sync Probe";
}

void *syncprobe_create(kiv_data_t *settings, kiv_source_t *source)
{
	Probe *probe = new Probe;
	probe->source = source;
	// Any other role, or no settings at all, makes a detector.
	probe->inject = settings && strcmp(kiv_data_get_string(settings, "role"), "inject") == 0;
	(probe->inject ? current_inject : current_detector).store(probe);
	return probe;
}

void syncprobe_destroy(void *data)
{
	Probe *probe = static_cast<Probe *>(data);
	if (!probe)
		return;
	// A pointer is cleared only while it still names this probe, so destroying an old filter does
	// not cut off a newer one. A failed exchange overwrites expected, which is why it is set again
	// before the second try.
	Probe *expected = probe;
	current_inject.compare_exchange_strong(expected, nullptr);
	expected = probe;
	current_detector.compare_exchange_strong(expected, nullptr);
	delete probe;
}

kiv_source_frame *syncprobe_filter_video(void *data, kiv_source_frame *frame)
{
	Probe *probe = static_cast<Probe *>(data);
	if (!frame || !probe)
		return frame;
	const uint64_t now = os_gettime_ns();
	if (probe->inject) {
		const uint64_t start = probe->window_start.load();
		const uint64_t end = probe->window_end.load();
		if (now >= start && now < end) {
			const int id = probe->pulse_counter.load();
			// Id 5 gives (5 | 16) << 1 = 42 = 0x2A: the mark bit 0x20 plus the id in bits 1 to 4.
			frame->flags |= (uint8_t)((((unsigned)id & 15) | 16) << 1);
			blog(LOG_INFO, "[syncprobe] vin id=%d arc=%llu ts=%llu", id, (unsigned long long)now,
			     (unsigned long long)frame->timestamp);
		}
	} else if (frame->flags & syncprobe_mark_bit) {
		// 0x2A comes back as 21 & 15 = 5. The mask then clears bits 1 to 5, so the mark does not
		// travel on past this filter.
		const int id = (frame->flags >> 1) & 15;
		frame->flags &= syncprobe_keep_mask;
		blog(LOG_INFO, "[syncprobe] vout id=%d arc=%llu ts=%llu", id, (unsigned long long)now,
		     (unsigned long long)frame->timestamp);
	}
	return frame;
}

// Once for each start of the engine: an engine started again after a shutdown has lost
// the types registered into the one before.
void syncprobe_register()
{
	// Look-up and registration form one step under the lock, so two callers at once cannot both
	// find the type absent.
	static std::mutex registering;
	std::lock_guard<std::mutex> lock(registering);
	if (!kiv_source_get_display_name(probe_type.id))
		kiv_register_source_s(&probe_type, sizeof(probe_type));
}

bool syncprobe_attach()
{
	PipelineObjects &pipeline = pipeline_objects();
	if (!pipeline.camera)
		return false;
	if (!pipeline.sync_inject) {
		kiv_source_t *inject = create_probe_filter("sync_inject", "inject");
		if (!inject)
			return false;
		pipeline.sync_inject = inject;
		kiv_source_filter_add(pipeline.camera, inject);
		// To the end of the chain's array, which is applied first: before the video delay.
		kiv_source_filter_set_order(pipeline.camera, inject, 2);
	}
	if (!pipeline.sync_detector) {
		kiv_source_t *detector = create_probe_filter("sync_detector", "detect");
		if (!detector)
			return false;
		pipeline.sync_detector = detector;
		kiv_source_filter_add(pipeline.camera, detector);
	}
	return true;
}

int syncprobe_pulse(int32_t duration_ms, uint64_t *out_start, uint64_t *out_end)
{
	PipelineObjects &pipeline = pipeline_objects();
	if (!pipeline.camera || !pipeline.bleep || !syncprobe_attach())
		return 0;

	const uint64_t start = os_gettime_ns();
	if (duration_ms < 30)
		duration_ms = 30;
	if (duration_ms > 10000)
		duration_ms = 10000;
	// Widened before multiplying: 10000 ms is 10,000,000,000 ns, more than 32 bits hold.
	const uint64_t end = start + (uint64_t)duration_ms * 1000000ULL;
	if (out_start)
		*out_start = start;
	if (out_end)
		*out_end = end;

	kiv_data_t *update = kiv_data_create();
	kiv_data_set_bool(update, "sync_probe", true);
	kiv_data_array_t *windows = kiv_data_array_create();
	kiv_data_t *window = kiv_data_create();
	kiv_data_set_int(window, "start_ns", (long long)start);
	kiv_data_set_int(window, "end_ns", (long long)end);
	kiv_data_array_push_back(windows, window);
	kiv_data_release(window);
	kiv_data_set_array(update, "bleep_windows", windows);
	kiv_data_array_release(windows);
	kiv_source_update(pipeline.bleep, update);
	kiv_data_release(update);

	Probe *inject = current_inject.load();
	if (!inject)
		return 0;
	// End first: a frame that sees the new start already sees a matching end.
	inject->window_end.store(end);
	inject->window_start.store(start);
	// Ids wrap from 15 to 1: a counter of 15 is set back to 0 and the add then returns 1, which
	// keeps 0 free for failure. A failed exchange reloads the counter for the next test.
	int32_t counter = inject->pulse_counter.load();
	while (counter > 14 && !inject->pulse_counter.compare_exchange_weak(counter, 0)) {
	}
	return inject->pulse_counter.fetch_add(1) + 1;
}
