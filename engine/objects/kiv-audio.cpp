// Audio reset: opens the engine's audio output and keeps the audio part of the core.

#include "objects/kiv-internal.h"

#include <limits.h>
#include <string.h>
#include <windows.h>

#include <atomic>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/calldata.h"
#include "foundation/mutex-guard.h"
#include "media/audio-io.h"
#include "media/audio-tick.h"
#include "media/vmic.h"

namespace {

constexpr int default_max_buffering_ticks = 45;

void set_duplicating_source(void *source)
{
	kiv->audio.monitoring_duplicating_source = (kiv_source_t *)source;
}

// The monitoring deduplication source is only written on the audio thread.
void deduplication_changed(void *, calldata_t *cd)
{
	kiv_source_t *source = nullptr;
	calldata_get_ptr(cd, "source", &source);
	kiv_queue_task(KIV_TASK_AUDIO, set_duplicating_source, source, false);
}

bool init_audio(const struct audio_output_info *ai)
{
	struct kiv_core_audio *audio = &kiv->audio;

	if (!init_recursive_mutex(&audio->monitoring_mutex)) {
		audio->monitoring_mutex = PTHREAD_MUTEX_INITIALIZER;
		return false;
	}
	if (pthread_mutex_init(&audio->task_mutex, nullptr) != 0) {
		audio->task_mutex = PTHREAD_MUTEX_INITIALIZER;
		return false;
	}

	// The audio thread marks itself with the first task it runs.
	const struct kiv_task_info marker = {kiv_mark_audio_thread, nullptr};
	deque_push_front(&audio->tasks, &marker, sizeof(marker));

	audio->monitoring_device_name = bstrdup("Default");
	audio->monitoring_device_id = bstrdup("default");
	audio->monitoring_duplicating_source = nullptr;

	signal_handler_add(kiv->signals, "void deduplication_changed(ptr source)");
	signal_handler_connect(kiv->signals, "deduplication_changed", deduplication_changed, nullptr);

	const int err = audio_output_open(&audio->audio, ai);
	if (err == AUDIO_OUTPUT_SUCCESS)
		return true;
	if (err == AUDIO_OUTPUT_INVALIDPARAM)
		blog(LOG_ERROR, "Invalid audio parameters specified");
	else
		blog(LOG_ERROR, "Could not open audio output");
	audio->audio = nullptr;
	return false;
}

// 64-bit arithmetic, so that long buffering settings cannot wrap around.
int buffering_ms(int ticks, uint32_t rate)
{
	return (int)((int64_t)ticks * 1024000 / rate);
}

} // namespace

namespace {

// Sources hand their blocks over on their own threads, converting them into the engine's
// format as they go: the count of those that hold the engine's audio output, which a reset
// waits to fall to zero before it frees the output. The count lies outside the audio part,
// which a reset clears whole. The output's own thread reads the pointer until the output is
// closed, so sources are turned away by a flag of their own meanwhile.
std::atomic<long> audio_output_users{0};
std::atomic<bool> audio_output_closing{false};

} // namespace

struct audio_output *kiv_audio_output_enter(void)
{
	// Counted before the flag is read: a reset that raised it meanwhile either sees this user
	// and waits, or this user sees the flag.
	audio_output_users.fetch_add(1);
	struct audio_output *output =
		kiv && !audio_output_closing.load() ? __atomic_load_n(&kiv->audio.audio, __ATOMIC_SEQ_CST) : nullptr;
	if (!output)
		audio_output_users.fetch_sub(1);
	return output;
}

void kiv_audio_output_leave(void)
{
	audio_output_users.fetch_sub(1);
}

void kiv_close_audio_output(void)
{
	if (!kiv)
		return;
	audio_output_closing.store(true);
	for (int round = 0; audio_output_users.load() != 0; round++)
		Sleep(round < 64 ? 0 : 1);
	audio_output_close(kiv->audio.audio);
	__atomic_store_n(&kiv->audio.audio, nullptr, __ATOMIC_SEQ_CST);
	audio_output_closing.store(false);
}

void kiv_free_audio_part(void)
{
	if (!kiv)
		return;
	struct kiv_core_audio *audio = &kiv->audio;

	kiv_close_audio_output();

	deque_free(&audio->buffered_timestamps);
	da_free(audio->render_order);
	da_free(audio->root_nodes);
	da_free(audio->monitors);
	bfree(audio->monitoring_device_name);
	bfree(audio->monitoring_device_id);
	deque_free(&audio->tasks);
	pthread_mutex_destroy(&audio->task_mutex);
	pthread_mutex_destroy(&audio->monitoring_mutex);

	memset(audio, 0, sizeof(*audio));
	audio->task_mutex = PTHREAD_MUTEX_INITIALIZER;
	audio->monitoring_mutex = PTHREAD_MUTEX_INITIALIZER;
}

bool kiv_reset_audio(const struct kiv_audio_info *oai)
{
	if (!oai)
		return kiv_reset_audio2(nullptr);
	const struct kiv_audio_info2 oai2 = {oai->samples_per_sec, oai->speakers, 0, false};
	return kiv_reset_audio2(&oai2);
}

bool kiv_reset_audio2(const struct kiv_audio_info2 *oai2)
{
	if (!kiv)
		return false;
	struct kiv_core_audio *audio = &kiv->audio;

	if (audio->audio && audio_output_active(audio->audio))
		return false;

	// Renderers convert the engine's blocks on capture threads: they let go of the old
	// format before it goes, and take up the new one once it is in place.
	kiv_vorn_vmic_suspend_for_audio_reset();
	kiv_free_audio_part();
	if (!oai2)
		return true;

	// Ticks of 1024 frames, a partial tick counting as one.
	int max_ticks = default_max_buffering_ticks;
	if (oai2->max_buffering_ms) {
		const uint64_t frames = (uint64_t)oai2->max_buffering_ms * oai2->samples_per_sec / 1000;
		const uint64_t ticks = (frames + 1023) / 1024;
		max_ticks = ticks > INT_MAX ? INT_MAX : (int)ticks;
	}
	audio->max_buffering_ticks = max_ticks;
	audio->fixed_buffer = oai2->fixed_buffering;

	const struct audio_output_info ai = {
		"Audio", oai2->samples_per_sec, AUDIO_FORMAT_FLOAT_PLANAR, oai2->speakers, kiv_audio_tick, nullptr,
	};

	blog(LOG_INFO, "---------------------------------");
	blog(LOG_INFO,
	     "audio settings reset:\n"
	     "\tsamples per sec: %d\n"
	     "\tspeakers:        %d\n"
	     "\tmax buffering:   %d milliseconds\n"
	     "\tbuffering type:  %s",
	     (int)ai.samples_per_sec, (int)ai.speakers,
	     ai.samples_per_sec ? buffering_ms(max_ticks, ai.samples_per_sec) : 0,
	     oai2->fixed_buffering ? "fixed" : "dynamically increasing");

	if (!init_audio(&ai))
		return false;
	kiv_vorn_vmic_rebuild_after_audio_reset();
	return true;
}

bool kiv_get_audio_info(struct kiv_audio_info *oai)
{
	if (!kiv || !oai || !kiv->audio.audio)
		return false;
	const struct audio_output_info *info = audio_output_get_info(kiv->audio.audio);
	oai->samples_per_sec = info->samples_per_sec;
	oai->speakers = info->speakers;
	return true;
}

bool kiv_get_audio_info2(struct kiv_audio_info2 *oai2)
{
	struct kiv_audio_info oai;
	if (!oai2 || !kiv_get_audio_info(&oai))
		return false;
	oai2->samples_per_sec = oai.samples_per_sec;
	oai2->speakers = oai.speakers;
	oai2->max_buffering_ms = (uint32_t)buffering_ms(kiv->audio.max_buffering_ticks, oai.samples_per_sec);
	oai2->fixed_buffering = kiv->audio.fixed_buffer;
	return true;
}

audio_t *kiv_get_audio(void)
{
	return kiv ? kiv->audio.audio : nullptr;
}
