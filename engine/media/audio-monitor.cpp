// One monitor per monitored source: the source's processed audio played on the engine's
// monitoring device.

#include <windows.h>

#include "media/audio-monitoring.h"

#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"
#include "media/wasapi-render.h"
#include "objects/kiv-internal.h"
#include "objects/kiv-source-internal.h"

// The capture callback receives this record's address and the engine's list stores it, so the
// record must not move once monitor_attach has run. An ignored monitor is listed like the others
// but has neither an open device nor a callback.
struct audio_monitor {
	kiv_source_t *source; /* no reference: the source destroys its monitor */
	struct wasapi_render device;
	bool has_video;
	bool ignore; /* the source records the monitoring device itself */
	// Keeps a reset from swapping the device while a block is being written. A zeroed SRWLOCK is a
	// valid unlocked one, so a reset can also lock an ignored monitor, for which monitor_init
	// returns before InitializeSRWLock.
	SRWLOCK lock;
};

namespace {

// Null means the step has no message, and monitor_open then logs nothing.
const char *step_text(enum wasapi_render_step step)
{
	switch (step) {
	case WASAPI_RENDER_STEP_ENUMERATOR:
		return "Failed to create IMMDeviceEnumerator";
	case WASAPI_RENDER_STEP_GET_DEVICE:
		return "Failed to get device";
	case WASAPI_RENDER_STEP_ACTIVATE:
		return "Failed to activate device";
	case WASAPI_RENDER_STEP_MIX_FORMAT:
		return "Failed to get mix format";
	case WASAPI_RENDER_STEP_FLOAT_FORMAT:
		return "Mix format is not 32-bit float";
	case WASAPI_RENDER_STEP_INITIALIZE:
		return "Failed to initialize";
	case WASAPI_RENDER_STEP_BUFFER_SIZE:
		return "Failed to get buffer size";
	case WASAPI_RENDER_STEP_RENDER_CLIENT:
		return "Failed to get IAudioRenderClient";
	case WASAPI_RENDER_STEP_START:
		return "Failed to start audio";
	default:
		return nullptr;
	}
}

const char *source_name(const kiv_source_t *source)
{
	const char *name = kiv_source_get_name(source);
	return name ? name : "";
}

// Leaves cleanup to the caller: after a false result each one calls wasapi_render_release,
// directly or through monitor_release, to drop whatever was opened before the failing step.
bool monitor_open(struct audio_monitor *monitor)
{
	const audio_t *audio = kiv->audio.audio;
	const struct audio_output_info *info = audio ? audio_output_get_info(audio) : nullptr;
	if (!info)
		return false;
	const struct wasapi_render_source_format format = {info->samples_per_sec, info->speakers};
	struct wasapi_render_failure failure = {};
	if (wasapi_render_open(&monitor->device, kiv->audio.monitoring_device_id, &format, &failure))
		return true;
	// A resampler that cannot be made fails quietly, as the engine format has been logged.
	const char *text = step_text(failure.step);
	if (text)
		blog(LOG_WARNING, "[audio monitoring: '%s'] %s: %s: %08lX", source_name(monitor->source),
		     "audio_monitor_init_wasapi", text, (unsigned long)failure.hr);
	return false;
}

// Expects a zeroed record. True means either that the device is open or that the monitor is
// ignored, so callers must look at ignore before relying on the device.
bool monitor_init(struct audio_monitor *monitor, kiv_source_t *source)
{
	monitor->source = source;
	const char *device_id = kiv->audio.monitoring_device_id;
	if (!device_id) {
		blog(LOG_WARNING, "[audio monitoring: '%s'] %s: No device ID set", source_name(source),
		     "audio_monitor_init");
		return false;
	}
	if (kiv_source_get_output_flags(source) & KIV_SOURCE_DO_NOT_SELF_MONITOR) {
		kiv_data_t *settings = kiv_source_get_settings(source);
		// The settings are released only after the comparison, since the device_id string belongs
		// to them.
		const bool same = audio_device_ids_equal(kiv_data_get_string(settings, "device_id"), device_id);
		kiv_data_release(settings);
		if (same) {
			monitor->ignore = true;
			return true;
		}
	}
	InitializeSRWLock(&monitor->lock);
	return monitor_open(monitor);
}

void monitor_feed(void *param, kiv_source_t *source, const struct audio_data *data, bool muted);

// Call this only on the record at its final address. has_video is set before the callback is added
// because a block may arrive as soon as it is.
void monitor_attach(struct audio_monitor *monitor)
{
	if (monitor->ignore)
		return;
	monitor->has_video = (kiv_source_get_output_flags(monitor->source) & KIV_SOURCE_VIDEO) != 0;
	kiv_source_add_audio_capture_callback(monitor->source, monitor_feed, monitor);
}

void monitor_release(struct audio_monitor *monitor, bool remove_callback)
{
	if (monitor->ignore)
		return;
	// The callback goes before the device: a block arriving after the release would find no client
	// and make monitor_feed open the device again.
	if (remove_callback)
		kiv_source_remove_audio_capture_callback(monitor->source, monitor_feed, monitor);
	wasapi_render_release(&monitor->device);
}

void monitor_feed(void *param, kiv_source_t *source, const struct audio_data *data, bool muted)
{
	struct audio_monitor *monitor = (struct audio_monitor *)param;
	if (!monitor || !source || !data)
		return;
	const float volume = kiv_source_get_volume(source);
	// Never waits: while a reset holds the lock, the block is dropped instead of stalling the
	// thread that delivers audio.
	if (!TryAcquireSRWLockExclusive(&monitor->lock))
		return;
	if (!kiv_source_active(source)) {
		ReleaseSRWLockExclusive(&monitor->lock);
		return;
	}
	// The device has no client after an earlier failure released it, so each later block of an
	// active source tries to open it again, on whichever monitoring device is then set.
	if (!monitor->device.client && !monitor_open(monitor)) {
		wasapi_render_release(&monitor->device);
		ReleaseSRWLockExclusive(&monitor->lock);
		return;
	}

	struct wasapi_render_block_info info = {};
	info.volume = volume;
	info.muted = muted;
	// Audio follows the video timestamps unless the source is both unbuffered and decoupled. A
	// video source with only one of the two flags still syncs; a source without video never does.
	info.use_sync = monitor->has_video && !(source->async_unbuffered && source->async_decoupled);
	if (info.use_sync) {
		info.video_ts = source->last_frame_ts;
		info.sync_offset = kiv_source_get_sync_offset(source);
	}
	uint32_t frames = 0;
	float peak = 0.0f;
	// Failure gives the device up here, which lets the client test above reopen it on a later
	// block.
	if (wasapi_render_write(&monitor->device, data, &info, &frames, &peak, nullptr) == WASAPI_RENDER_FAILED)
		wasapi_render_release(&monitor->device);
	ReleaseSRWLockExclusive(&monitor->lock);
}

} // namespace

struct audio_monitor *audio_monitor_create(kiv_source_t *source)
{
	if (!source || !kiv)
		return nullptr;
	// Built on the stack so that a failure leaves nothing to unlist or free. The bytewise copy
	// below hands the device over to the heap record, so fresh must not be released after it.
	struct audio_monitor fresh = {};
	if (!monitor_init(&fresh, source)) {
		monitor_release(&fresh, false);
		return nullptr;
	}
	struct audio_monitor *monitor = (struct audio_monitor *)bmemdup(&fresh, sizeof(fresh));
	{
		mutex_guard guard(&kiv->audio.monitoring_mutex);
		da_push_back(kiv->audio.monitors, &monitor);
	}
	monitor_attach(monitor);
	return monitor;
}

void audio_monitor_destroy(struct audio_monitor *monitor)
{
	if (!monitor)
		return;
	monitor_release(monitor, true);
	if (kiv) {
		mutex_guard guard(&kiv->audio.monitoring_mutex);
		da_erase_item(kiv->audio.monitors, &monitor);
	}
	bfree(monitor);
}

void audio_monitor_reset(struct audio_monitor *monitor)
{
	if (!monitor)
		return;
	// The old monitor's lock is held across the whole swap and stays its lock: the fresh
	// record's fields are copied over, never its lock.
	AcquireSRWLockExclusive(&monitor->lock);
	struct audio_monitor fresh = {};
	// The new device is opened while the old one still plays, so a failure only discards fresh and
	// the monitor carries on unchanged.
	if (!monitor_init(&fresh, monitor->source)) {
		monitor_release(&fresh, false);
		ReleaseSRWLockExclusive(&monitor->lock);
		return;
	}
	// Must run before ignore is overwritten: when a playing monitor becomes ignored, the new flag
	// would make monitor_release return early and leave the old callback and device behind.
	monitor_release(monitor, true);
	monitor->device = fresh.device;
	monitor->ignore = fresh.ignore;
	monitor->has_video = false;
	ReleaseSRWLockExclusive(&monitor->lock);
	monitor_attach(monitor);
}

void kiv_reset_audio_monitoring(void)
{
	if (!kiv)
		return;
	// Held over the whole loop so that no monitor is listed or unlisted while the array is walked.
	mutex_guard guard(&kiv->audio.monitoring_mutex);
	for (size_t i = 0; i < kiv->audio.monitors.num; i++)
		audio_monitor_reset(kiv->audio.monitors.array[i]);
}

bool kiv_set_audio_monitoring_device(const char *name, const char *id)
{
	if (!kiv || !kiv->audio.audio || !name || !id)
		return false;
	{
		mutex_guard guard(&kiv->audio.monitoring_mutex);
		char *old_name = kiv->audio.monitoring_device_name;
		char *old_id = kiv->audio.monitoring_device_id;
		// Both copies are made before the old strings are freed, because name and id may be the
		// very pointers that kiv_get_audio_monitoring_device returned.
		kiv->audio.monitoring_device_name = bstrdup(name);
		kiv->audio.monitoring_device_id = bstrdup(id);
		bfree(old_name);
		bfree(old_id);
		// Takes the monitoring mutex again on this thread, so that mutex has to be recursive. The
		// new id must already be stored, as monitor_init reads it from the engine.
		kiv_reset_audio_monitoring();
	}

	// A source capturing the new monitoring device must not be heard twice. Outside the
	// monitoring mutex: the sources mutex is never taken under it.
	kiv_enum_sources(
		[](void *, kiv_source_t *source) {
			if (kiv_source_get_output_flags(source) & KIV_SOURCE_DO_NOT_SELF_MONITOR) {
				kiv_data_t *settings = kiv_source_get_settings(source);
				kiv_source_audio_output_capture_device_changed(source,
									       kiv_data_get_string(settings, "device_id"));
				kiv_data_release(settings);
			}
			return true;
		},
		nullptr);
	return true;
}

void kiv_get_audio_monitoring_device(const char **name, const char **id)
{
	// The pointers handed out stay valid only until the next kiv_set_audio_monitoring_device,
	// which frees both strings.
	const bool have = kiv && kiv->audio.audio;
	if (name)
		*name = have ? kiv->audio.monitoring_device_name : nullptr;
	if (id)
		*id = have ? kiv->audio.monitoring_device_id : nullptr;
}
