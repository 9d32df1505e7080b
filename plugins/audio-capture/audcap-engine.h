#pragma once
// The engine calls the capture plug-in makes: its public headers, plus the source and
// audio calls it relies on.

#include "objects/kiv.h"
#include "media/audio-io.h"

KIV_C_BEGIN

#ifndef KIV_HAS_SOURCE_AUDIO_API
/* Until the engine's source audio calls are exported, these are linked from whatever
 * provides them (plain declarations, so a program can supply its own). */
#undef KIV_EXPORT
#define KIV_EXPORT

/* One block of audio a capture source hands to the engine. */
struct kiv_source_audio {
	const uint8_t *data[MAX_AV_PLANES];
	uint32_t frames;
	enum kiv_speaker_layout speakers;
	enum audio_format format;
	uint32_t samples_per_sec;
	uint64_t timestamp;
};

struct kiv_audio_info {
	uint32_t samples_per_sec;
	enum kiv_speaker_layout speakers;
};

KIV_EXPORT void kiv_source_output_audio(kiv_source_t *source, const struct kiv_source_audio *audio);
KIV_EXPORT const char *kiv_source_get_name(const kiv_source_t *source);
KIV_EXPORT signal_handler_t *kiv_source_get_signal_handler(const kiv_source_t *source);
KIV_EXPORT proc_handler_t *kiv_source_get_proc_handler(const kiv_source_t *source);
KIV_EXPORT kiv_weak_source_t *kiv_source_get_weak_source(kiv_source_t *source);
KIV_EXPORT kiv_source_t *kiv_weak_source_get_source(kiv_weak_source_t *weak);
KIV_EXPORT void kiv_weak_source_release(kiv_weak_source_t *weak);
KIV_EXPORT void kiv_source_release(kiv_source_t *source);
KIV_EXPORT void kiv_source_audio_output_capture_device_changed(kiv_source_t *source, const char *device_id);
KIV_EXPORT bool kiv_get_audio_info(struct kiv_audio_info *info);
KIV_EXPORT void kiv_get_audio_monitoring_device(const char **name, const char **id);
KIV_EXPORT void kiv_reset_audio_monitoring(void);

#undef KIV_EXPORT
#define KIV_EXPORT __declspec(dllimport)
#endif

KIV_C_END
