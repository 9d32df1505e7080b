#pragma once
// Output types: the table a plug-in registers for a kind of output (a consumer of raw or
// encoded video and audio). Registered by value with its size; fields are only added at
// the end.

#include "foundation/c-defs.h"
#include "foundation/proc.h"
#include "foundation/signal.h"
#include "objects/kiv-data.h"
#include "objects/kiv-module.h"
#include "objects/properties.h"

KIV_C_BEGIN

typedef struct kiv_output kiv_output_t;
typedef struct kiv_weak_ref kiv_weak_output_t;
struct video_data;
struct audio_data;
struct encoder_packet;
struct encoder_packet_time;

#define KIV_OUTPUT_VIDEO (1 << 0)
#define KIV_OUTPUT_AUDIO (1 << 1)
#define KIV_OUTPUT_AV (KIV_OUTPUT_VIDEO | KIV_OUTPUT_AUDIO)
#define KIV_OUTPUT_ENCODED (1 << 2)
#define KIV_OUTPUT_SERVICE (1 << 3)
#define KIV_OUTPUT_MULTI_TRACK (1 << 4)
#define KIV_OUTPUT_CAN_PAUSE (1 << 5)
#define KIV_OUTPUT_MULTI_TRACK_VIDEO (1 << 6)

/* Stop codes the core itself sets; types report others of their own. */
#define KIV_OUTPUT_SUCCESS 0
#define KIV_OUTPUT_DISCONNECTED -5

struct kiv_output_info {
	const char *id;
	uint32_t flags;

	const char *(*get_name)(void *type_data);
	void *(*create)(kiv_data_t *settings, kiv_output_t *output);
	void (*destroy)(void *data);
	bool (*start)(void *data);
	void (*stop)(void *data, uint64_t ts);
	void (*raw_video)(void *data, struct video_data *frame);
	void (*raw_audio)(void *data, struct audio_data *frames);
	void (*encoded_packet)(void *data, struct encoder_packet *packet);
	void (*update)(void *data, kiv_data_t *settings);
	void (*get_defaults)(kiv_data_t *settings);
	kiv_properties_t *(*get_properties)(void *data);
	void *unused1;
	uint64_t (*get_total_bytes)(void *data);
	int (*get_dropped_frames)(void *data);
	void *type_data;
	void (*free_type_data)(void *type_data);
	float (*get_congestion)(void *data);
	int (*get_connect_time_ms)(void *data);
	const char *encoded_video_codecs;
	const char *encoded_audio_codecs;
	void (*raw_audio2)(void *data, size_t idx, struct audio_data *frames);
	const char *protocols;
};

KIV_EXPORT void kiv_register_output_s(const struct kiv_output_info *info, size_t size);
#define kiv_register_output(info) kiv_register_output_s(info, sizeof(struct kiv_output_info))

typedef struct kiv_encoder kiv_encoder_t;
typedef struct kiv_service kiv_service_t;
typedef struct video_output video_t;
typedef struct audio_output audio_t;
struct video_conversion_info;
struct audio_conversion_info;

/* Lifecycle. create returns the output (also for an unknown type id or a type whose create
 * fails: it then never starts), null only when the engine cannot make the object. */
KIV_EXPORT kiv_output_t *kiv_output_create(const char *id, const char *name, kiv_data_t *settings,
					   kiv_data_t *hotkey_data);
/* Drops a strong reference; the last one stops the output and waits for the stop. */
KIV_EXPORT void kiv_output_release(kiv_output_t *output);
/* Starts the type; true emits "starting". Waits for a stop still in progress first. */
KIV_EXPORT bool kiv_output_start(kiv_output_t *output);
/* The start without the "starting" signal. */
KIV_EXPORT bool kiv_output_start_now(kiv_output_t *output);
/* Emits "stopping" and asks the type to stop; nothing for an output that is not active. */
KIV_EXPORT void kiv_output_stop(kiv_output_t *output);
KIV_EXPORT void kiv_output_force_stop(kiv_output_t *output);
/* Called by the type when it is ready for data: hooks the media, "activate" then "start". */
KIV_EXPORT bool kiv_output_begin_data_capture(kiv_output_t *output, uint32_t flags);
KIV_EXPORT bool kiv_output_can_begin_data_capture(kiv_output_t *output, uint32_t flags);
/* Called by the type to end its capture: "stop" now, "deactivate" once the data is unhooked. */
KIV_EXPORT void kiv_output_end_data_capture(kiv_output_t *output);
/* Called by the type when it stops by itself or fails; code goes out with "stop". */
KIV_EXPORT void kiv_output_signal_stop(kiv_output_t *output, int code);

/* By type id. */
KIV_EXPORT kiv_data_t *kiv_output_defaults(const char *id);
KIV_EXPORT kiv_properties_t *kiv_get_output_properties(const char *id);
KIV_EXPORT const char *kiv_output_get_display_name(const char *id);
KIV_EXPORT uint32_t kiv_get_output_flags(const char *id);
KIV_EXPORT const char *kiv_get_output_supported_video_codecs(const char *id);
KIV_EXPORT const char *kiv_get_output_supported_audio_codecs(const char *id);
KIV_EXPORT kiv_module_t *kiv_output_get_module(const char *id);
KIV_EXPORT enum kiv_module_load_state kiv_output_load_state(const char *id);
/* Calls callback(param, id) for each service output type listing the protocol, until false. */
KIV_EXPORT void kiv_enum_output_types_with_protocol(const char *protocol, void *param,
						    bool (*callback)(void *param, const char *id));

/* Accessors. */
KIV_EXPORT const char *kiv_output_get_name(const kiv_output_t *output);
KIV_EXPORT const char *kiv_output_get_id(const kiv_output_t *output);
KIV_EXPORT uint32_t kiv_output_get_flags(const kiv_output_t *output);
KIV_EXPORT void *kiv_output_get_type_data(kiv_output_t *output);
KIV_EXPORT bool kiv_output_can_pause(const kiv_output_t *output);
/* A new reference to the settings. */
KIV_EXPORT kiv_data_t *kiv_output_get_settings(const kiv_output_t *output);
KIV_EXPORT signal_handler_t *kiv_output_get_signal_handler(const kiv_output_t *output);
KIV_EXPORT proc_handler_t *kiv_output_get_proc_handler(const kiv_output_t *output);
KIV_EXPORT void kiv_output_update(kiv_output_t *output, kiv_data_t *settings);
KIV_EXPORT kiv_properties_t *kiv_output_properties(const kiv_output_t *output);
/* Active or reconnecting. */
KIV_EXPORT bool kiv_output_active(const kiv_output_t *output);
KIV_EXPORT bool kiv_output_reconnecting(const kiv_output_t *output);
/* Reconnect attempts after a disconnection: at most retry_count (0 = never reconnect), the
 * first after retry_sec seconds, each next wait about 1.5 times longer. */
KIV_EXPORT void kiv_output_set_reconnect_settings(kiv_output_t *output, int retry_count, int retry_sec);
/* Asked before every reconnect; false makes the disconnection final. A null callback clears it. */
KIV_EXPORT void kiv_output_set_reconnect_callback(kiv_output_t *output,
						  bool (*callback)(void *param, kiv_output_t *output, int code),
						  void *param);
/* Encoded outputs: hold packets, starts and stops back by delay_sec from the next begin of
 * data capture; flags KIV_OUTPUT_DELAY_PRESERVE keeps the delay across a disconnection. */
#define KIV_OUTPUT_DELAY_PRESERVE (1 << 0)
KIV_EXPORT void kiv_output_set_delay(kiv_output_t *output, uint32_t delay_sec, uint32_t flags);
KIV_EXPORT uint32_t kiv_output_get_delay(const kiv_output_t *output);
/* The delay in force, in whole seconds (it grows by the time spent reconnecting with preserve). */
KIV_EXPORT uint32_t kiv_output_get_active_delay(const kiv_output_t *output);
KIV_EXPORT bool kiv_output_paused(const kiv_output_t *output);
/* Raw frames received since data capture last began. */
KIV_EXPORT int kiv_output_get_total_frames(const kiv_output_t *output);
KIV_EXPORT uint64_t kiv_output_get_total_bytes(const kiv_output_t *output);
KIV_EXPORT int kiv_output_get_frames_dropped(const kiv_output_t *output);
/* 0..1. */
KIV_EXPORT float kiv_output_get_congestion(const kiv_output_t *output);
/* -1 when the type does not say. */
KIV_EXPORT int kiv_output_get_connect_time_ms(kiv_output_t *output);
/* Owned by the output; null when there is none. */
KIV_EXPORT const char *kiv_output_get_last_error(kiv_output_t *output);
KIV_EXPORT void kiv_output_set_last_error(kiv_output_t *output, const char *message);
KIV_EXPORT const char *kiv_output_get_supported_video_codecs(const kiv_output_t *output);
KIV_EXPORT const char *kiv_output_get_supported_audio_codecs(const kiv_output_t *output);
KIV_EXPORT const char *kiv_output_get_protocols(const kiv_output_t *output);
KIV_EXPORT video_t *kiv_output_video(const kiv_output_t *output);
KIV_EXPORT audio_t *kiv_output_audio(const kiv_output_t *output);
/* Raw outputs: the video and audio outputs they take their media from. */
KIV_EXPORT void kiv_output_set_media(kiv_output_t *output, video_t *video, audio_t *audio);
/* Raw outputs, ignored while active: bit n delivers audio mix n. */
KIV_EXPORT void kiv_output_set_mixer(kiv_output_t *output, size_t mixer_idx);
KIV_EXPORT void kiv_output_set_mixers(kiv_output_t *output, size_t mixers);
KIV_EXPORT size_t kiv_output_get_mixer(const kiv_output_t *output);
KIV_EXPORT size_t kiv_output_get_mixers(const kiv_output_t *output);
KIV_EXPORT uint32_t kiv_output_get_width(const kiv_output_t *output);
KIV_EXPORT uint32_t kiv_output_get_height(const kiv_output_t *output);
KIV_EXPORT uint32_t kiv_output_get_width2(const kiv_output_t *output, size_t track);
KIV_EXPORT uint32_t kiv_output_get_height2(const kiv_output_t *output, size_t track);
KIV_EXPORT void kiv_output_set_preferred_size(kiv_output_t *output, uint32_t width, uint32_t height);
KIV_EXPORT void kiv_output_set_preferred_size2(kiv_output_t *output, uint32_t width, uint32_t height, size_t track);
KIV_EXPORT kiv_encoder_t *kiv_output_get_video_encoder(const kiv_output_t *output);
KIV_EXPORT kiv_encoder_t *kiv_output_get_video_encoder2(const kiv_output_t *output, size_t track);
KIV_EXPORT kiv_encoder_t *kiv_output_get_audio_encoder(const kiv_output_t *output, size_t track);
/* Encoded outputs: the encoders of each track (the output holds a reference). */
KIV_EXPORT void kiv_output_set_video_encoder(kiv_output_t *output, kiv_encoder_t *encoder);
KIV_EXPORT void kiv_output_set_video_encoder2(kiv_output_t *output, kiv_encoder_t *encoder, size_t track);
KIV_EXPORT void kiv_output_set_audio_encoder(kiv_output_t *output, kiv_encoder_t *encoder, size_t track);
/* Makes every encoder's plug-in data; false (the encoder's last error copied) at the first failure. */
KIV_EXPORT bool kiv_output_initialize_encoders(kiv_output_t *output, uint32_t flags);
/* Called with each packet the output sends, before the type; newest first. */
KIV_EXPORT void kiv_output_add_packet_callback(kiv_output_t *output,
					       void (*packet_cb)(void *param, struct encoder_packet *packet,
								 struct encoder_packet_time *time),
					       void *param);
KIV_EXPORT void kiv_output_remove_packet_callback(kiv_output_t *output,
						  void (*packet_cb)(void *param, struct encoder_packet *packet,
								    struct encoder_packet_time *time),
						  void *param);
/* Captions: raw 3-byte CEA-608 packets, or a text shown for duration seconds (2 s for text1). */
KIV_EXPORT void kiv_output_caption(kiv_output_t *output, const uint8_t *packets, size_t count);
KIV_EXPORT void kiv_output_output_caption_text1(kiv_output_t *output, const char *text);
KIV_EXPORT void kiv_output_output_caption_text2(kiv_output_t *output, const char *text, double duration);
/* Service outputs, not while active: output and service then point to each other. */
KIV_EXPORT void kiv_output_set_service(kiv_output_t *output, kiv_service_t *service);
KIV_EXPORT kiv_service_t *kiv_output_get_service(const kiv_output_t *output);

/* Raw data: the format and size the type wants its frames and audio in. */
KIV_EXPORT void kiv_output_set_video_conversion(kiv_output_t *output, const struct video_conversion_info *conversion);
/* The request in force (zero sizes completed with the output's), or null for the video
 * output's own frames. */
KIV_EXPORT const struct video_conversion_info *kiv_output_get_video_conversion(kiv_output_t *output);
KIV_EXPORT void kiv_output_set_audio_conversion(kiv_output_t *output, const struct audio_conversion_info *conversion);
/* Pauses or unpauses at the closest video frame boundary; types with the can-pause flag. */
KIV_EXPORT bool kiv_output_pause(kiv_output_t *output, bool pause);
KIV_EXPORT uint64_t kiv_output_get_pause_offset(kiv_output_t *output);

/* References. */
KIV_EXPORT kiv_output_t *kiv_output_get_ref(kiv_output_t *output);
KIV_EXPORT kiv_weak_output_t *kiv_output_get_weak_output(kiv_output_t *output);
KIV_EXPORT void kiv_weak_output_addref(kiv_weak_output_t *weak);
KIV_EXPORT void kiv_weak_output_release(kiv_weak_output_t *weak);
KIV_EXPORT kiv_output_t *kiv_weak_output_get_output(kiv_weak_output_t *weak);
KIV_EXPORT bool kiv_weak_output_references_output(kiv_weak_output_t *weak, kiv_output_t *output);

KIV_C_END

#ifdef __cplusplus
static_assert(sizeof(struct kiv_output_info) == 192, "plug-ins rely on the output type table's size");
#endif
