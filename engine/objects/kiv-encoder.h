#pragma once
// Encoder types: the table a plug-in registers for a kind of encoder. Registered by value
// with its size; fields are only added at the end.

#include "foundation/c-defs.h"
#include "objects/kiv-data.h"
#include "objects/kiv-module.h"
#include "objects/properties.h"

KIV_C_BEGIN

typedef struct kiv_encoder kiv_encoder_t;
typedef struct kiv_weak_ref kiv_weak_encoder_t;
struct encoder_frame;
struct encoder_packet;
struct gs_texture;
struct encoder_texture;
struct audio_conversion_info;
struct video_conversion_info;
struct video_output;
struct audio_output;

enum kiv_encoder_type {
	KIV_ENCODER_AUDIO = 0,
	KIV_ENCODER_VIDEO = 1,
};

#define KIV_ENCODER_CAP_DEPRECATED (1 << 0)
#define KIV_ENCODER_CAP_PASS_TEXTURE (1 << 1)
#define KIV_ENCODER_CAP_DYN_BITRATE (1 << 2)
#define KIV_ENCODER_CAP_INTERNAL (1 << 3)
#define KIV_ENCODER_CAP_ROI (1 << 4)
#define KIV_ENCODER_CAP_SCALING (1 << 5)

struct kiv_encoder_info {
	const char *id;
	enum kiv_encoder_type type;
	const char *codec;

	const char *(*get_name)(void *type_data);
	void *(*create)(kiv_data_t *settings, kiv_encoder_t *encoder);
	void (*destroy)(void *data);
	bool (*encode)(void *data, struct encoder_frame *frame, struct encoder_packet *packet, bool *received_packet);
	size_t (*get_frame_size)(void *data);
	void (*get_defaults)(kiv_data_t *settings);
	kiv_properties_t *(*get_properties)(void *data);
	bool (*update)(void *data, kiv_data_t *settings);
	bool (*get_extra_data)(void *data, uint8_t **extra_data, size_t *size);
	bool (*get_sei_data)(void *data, uint8_t **sei_data, size_t *size);
	void (*get_audio_info)(void *data, struct audio_conversion_info *info);
	void (*get_video_info)(void *data, struct video_conversion_info *info);
	void *type_data;
	void (*free_type_data)(void *type_data);
	uint32_t caps;
	void (*get_defaults2)(kiv_data_t *settings, void *type_data);
	kiv_properties_t *(*get_properties2)(void *data, void *type_data);
	bool (*encode_texture)(void *data, uint32_t handle, int64_t pts, uint64_t lock_key, uint64_t *next_key,
			       struct encoder_packet *packet, bool *received_packet);
	bool (*encode_texture2)(void *data, struct encoder_texture *texture, int64_t pts, uint64_t lock_key,
				uint64_t *next_key, struct encoder_packet *packet, bool *received_packet);
	uint32_t (*get_priming_samples)(void *data);
};

/* One encoded packet. data is either a shared buffer (a 32-bit reference count sits just
 * before the first byte) or a buffer the encoder type owns until the packet callbacks
 * return. pts and dts count units of 1 / timebase_den. */
struct encoder_packet {
	uint8_t *data;
	size_t size;

	int64_t pts;
	int64_t dts;

	int32_t timebase_num;
	int32_t timebase_den;

	enum kiv_encoder_type type;

	bool keyframe;

	/* dts rebased to the engine clock, and that plus the encoder's pause offset */
	int64_t dts_usec;
	int64_t sys_dts_usec;

	/* NAL priorities: 0 disposable, 1 low, 2 high, 3 highest */
	int priority;
	int drop_priority;

	/* set by the output */
	size_t track_idx;

	kiv_encoder_t *encoder;
};

/* The frame handed to a texture encoder's encode_texture2: the shared handle of the luma
 * texture and the planes (luma, chroma, then none). */
struct encoder_texture {
	uint32_t handle;
	struct gs_texture *tex[4];
};

/* One frame handed to a type's encode: a video frame (frames 1) or frame_size audio frames. */
struct encoder_frame {
	uint8_t *data[8];
	uint32_t linesize[8];
	uint32_t frames;
	int64_t pts;
};

/* Timing of one video frame handed to an encoder (all ns except pts). */
struct encoder_packet_time {
	int64_t pts;
	uint64_t frame_time;      /* the raw frame's timestamp */
	uint64_t encode_start;
	uint64_t encode_end;      /* 0 when encoding failed */
	uint64_t interleave_time; /* set by the output just before its packet callbacks */
};

/* A consumer of an encoder's packets; time is NULL for audio and when no record was found. */
typedef void (*kiv_encoder_packet_cb)(void *param, struct encoder_packet *packet, struct encoder_packet_time *time);

/* Adds a consumer; the first one starts the encoder (which must be initialised and have
 * media). A pair already present adds nothing. */
KIV_EXPORT void kiv_encoder_start(kiv_encoder_t *encoder, kiv_encoder_packet_cb new_packet, void *param);
/* Removes a consumer; the last one stops the encoder and shuts its state down. */
KIV_EXPORT void kiv_encoder_stop(kiv_encoder_t *encoder, kiv_encoder_packet_cb new_packet, void *param);

/* Adds a reference to src's shared data (if any) and copies every field into dst. */
KIV_EXPORT void kiv_encoder_packet_ref(struct encoder_packet *dst, struct encoder_packet *src);
/* Drops the packet's data reference (freeing the buffer at the last one) and zeroes it. */
KIV_EXPORT void kiv_encoder_packet_release(struct encoder_packet *packet);
/* Copies every field and the bytes, into a new shared buffer holding one reference. */
KIV_EXPORT void kiv_encoder_packet_create_instance(struct encoder_packet *dst, const struct encoder_packet *src);

/* A region of interest in pixels of the video output, priority -1 to 1. */
struct kiv_encoder_roi {
	uint32_t top;
	uint32_t bottom;
	uint32_t left;
	uint32_t right;
	float priority;
};

typedef struct kiv_encoder_group kiv_encoder_group_t;

/* Creation (NULL unless id and name are given, or when id names the other kind) and references. */
KIV_EXPORT kiv_encoder_t *kiv_video_encoder_create(const char *id, const char *name, kiv_data_t *settings,
						   kiv_data_t *hotkey_data);
KIV_EXPORT kiv_encoder_t *kiv_audio_encoder_create(const char *id, const char *name, kiv_data_t *settings,
						   size_t mixer_idx, kiv_data_t *hotkey_data);
KIV_EXPORT void kiv_encoder_release(kiv_encoder_t *encoder);
KIV_EXPORT kiv_encoder_t *kiv_encoder_get_ref(kiv_encoder_t *encoder);
KIV_EXPORT kiv_weak_encoder_t *kiv_encoder_get_weak_encoder(kiv_encoder_t *encoder);
KIV_EXPORT void kiv_weak_encoder_addref(kiv_weak_encoder_t *weak);
KIV_EXPORT void kiv_weak_encoder_release(kiv_weak_encoder_t *weak);
KIV_EXPORT kiv_encoder_t *kiv_weak_encoder_get_encoder(kiv_weak_encoder_t *weak);
KIV_EXPORT bool kiv_weak_encoder_references_encoder(kiv_weak_encoder_t *weak, kiv_encoder_t *encoder);

/* Type queries by id. */
KIV_EXPORT kiv_data_t *kiv_encoder_defaults(const char *id);
KIV_EXPORT kiv_properties_t *kiv_get_encoder_properties(const char *id);
KIV_EXPORT const char *kiv_encoder_get_display_name(const char *id);
KIV_EXPORT const char *kiv_get_encoder_codec(const char *id);
KIV_EXPORT enum kiv_encoder_type kiv_get_encoder_type(const char *id);
KIV_EXPORT uint32_t kiv_get_encoder_caps(const char *id);
KIV_EXPORT kiv_module_t *kiv_encoder_get_module(const char *id);
KIV_EXPORT enum kiv_module_load_state kiv_encoder_load_state(const char *id);

/* The object. */
KIV_EXPORT const char *kiv_encoder_get_name(const kiv_encoder_t *encoder);
KIV_EXPORT void kiv_encoder_set_name(kiv_encoder_t *encoder, const char *name);
KIV_EXPORT const char *kiv_encoder_get_id(const kiv_encoder_t *encoder);
KIV_EXPORT uint32_t kiv_encoder_get_caps(const kiv_encoder_t *encoder);
KIV_EXPORT void *kiv_encoder_get_type_data(kiv_encoder_t *encoder);
KIV_EXPORT const char *kiv_encoder_get_codec(const kiv_encoder_t *encoder);
KIV_EXPORT enum kiv_encoder_type kiv_encoder_get_type(const kiv_encoder_t *encoder);
/* A new reference. */
KIV_EXPORT kiv_data_t *kiv_encoder_get_settings(const kiv_encoder_t *encoder);
KIV_EXPORT kiv_data_t *kiv_encoder_get_defaults(const kiv_encoder_t *encoder);
KIV_EXPORT kiv_properties_t *kiv_encoder_properties(const kiv_encoder_t *encoder);
/* Applies now, or before the next encode while the encoder is active. */
KIV_EXPORT void kiv_encoder_update(kiv_encoder_t *encoder, kiv_data_t *settings);
KIV_EXPORT bool kiv_encoder_get_extra_data(const kiv_encoder_t *encoder, uint8_t **extra_data, size_t *size);
KIV_EXPORT uint32_t kiv_encoder_get_priming_samples(const kiv_encoder_t *encoder);
KIV_EXPORT bool kiv_encoder_active(const kiv_encoder_t *encoder);
KIV_EXPORT bool kiv_encoder_paused(const kiv_encoder_t *encoder);
KIV_EXPORT uint64_t kiv_encoder_get_pause_offset(const kiv_encoder_t *encoder);
KIV_EXPORT uint32_t kiv_encoder_get_encoded_frames(const kiv_encoder_t *encoder);
KIV_EXPORT const char *kiv_encoder_get_last_error(kiv_encoder_t *encoder);
KIV_EXPORT void kiv_encoder_set_last_error(kiv_encoder_t *encoder, const char *message);

/* Video encoders. */
KIV_EXPORT uint32_t kiv_encoder_get_width(const kiv_encoder_t *encoder);
KIV_EXPORT uint32_t kiv_encoder_get_height(const kiv_encoder_t *encoder);
KIV_EXPORT bool kiv_encoder_scaling_enabled(const kiv_encoder_t *encoder);
KIV_EXPORT bool kiv_encoder_gpu_scaling_enabled(kiv_encoder_t *encoder);
KIV_EXPORT int kiv_encoder_get_scale_type(kiv_encoder_t *encoder);
KIV_EXPORT uint32_t kiv_encoder_get_frame_rate_divisor(const kiv_encoder_t *encoder);
/* Whether the encoder's video mix converts frames into shared textures of this format
 * (VIDEO_FORMAT_NV12 or VIDEO_FORMAT_P010); false for any other format. */
KIV_EXPORT bool kiv_encoder_video_tex_active(const kiv_encoder_t *encoder, int format);
KIV_EXPORT void kiv_encoder_set_scaled_size(kiv_encoder_t *encoder, uint32_t width, uint32_t height);
KIV_EXPORT bool kiv_encoder_set_gpu_scale_type(kiv_encoder_t *encoder, int scale_type);
KIV_EXPORT bool kiv_encoder_set_frame_rate_divisor(kiv_encoder_t *encoder, uint32_t divisor);
KIV_EXPORT int kiv_encoder_get_preferred_video_format(const kiv_encoder_t *encoder);
KIV_EXPORT void kiv_encoder_set_preferred_video_format(kiv_encoder_t *encoder, int format);
KIV_EXPORT int kiv_encoder_get_preferred_color_space(const kiv_encoder_t *encoder);
KIV_EXPORT void kiv_encoder_set_preferred_color_space(kiv_encoder_t *encoder, int color_space);
KIV_EXPORT int kiv_encoder_get_preferred_range(const kiv_encoder_t *encoder);
KIV_EXPORT void kiv_encoder_set_preferred_range(kiv_encoder_t *encoder, int range);
/* The divided video output when there is one, else the encoder's video output. */
KIV_EXPORT struct video_output *kiv_encoder_video(const kiv_encoder_t *encoder);
KIV_EXPORT struct video_output *kiv_encoder_parent_video(const kiv_encoder_t *encoder);
KIV_EXPORT void kiv_encoder_set_video(kiv_encoder_t *encoder, struct video_output *video);

/* Audio encoders. */
KIV_EXPORT struct audio_output *kiv_encoder_audio(const kiv_encoder_t *encoder);
KIV_EXPORT void kiv_encoder_set_audio(kiv_encoder_t *encoder, struct audio_output *audio);
KIV_EXPORT uint32_t kiv_encoder_get_sample_rate(const kiv_encoder_t *encoder);
KIV_EXPORT size_t kiv_encoder_get_frame_size(const kiv_encoder_t *encoder);
KIV_EXPORT size_t kiv_encoder_get_mixer_index(const kiv_encoder_t *encoder);

/* Regions of interest (types with KIV_ENCODER_CAP_ROI). */
KIV_EXPORT bool kiv_encoder_add_roi(kiv_encoder_t *encoder, const struct kiv_encoder_roi *roi);
KIV_EXPORT bool kiv_encoder_has_roi(const kiv_encoder_t *encoder);
KIV_EXPORT void kiv_encoder_clear_roi(kiv_encoder_t *encoder);
/* Newest first, scaled to the encoder's scaled size. */
KIV_EXPORT void kiv_encoder_enum_roi(kiv_encoder_t *encoder,
				     void (*enum_proc)(void *param, struct kiv_encoder_roi *roi), void *param);
KIV_EXPORT uint32_t kiv_encoder_get_roi_increment(const kiv_encoder_t *encoder);

/* Groups: encoders that start together on one frame. */
KIV_EXPORT kiv_encoder_group_t *kiv_encoder_group_create(void);
KIV_EXPORT void kiv_encoder_group_destroy(kiv_encoder_group_t *group);
KIV_EXPORT bool kiv_encoder_set_group(kiv_encoder_t *encoder, kiv_encoder_group_t *group);

/* Inside a type's create only: hands creation to the type id of the same kind and codec. */
KIV_EXPORT void *kiv_encoder_create_rerouted(kiv_encoder_t *encoder, const char *reroute_id);

KIV_EXPORT void kiv_register_encoder_s(const struct kiv_encoder_info *info, size_t size);
#define kiv_register_encoder(info) kiv_register_encoder_s(info, sizeof(struct kiv_encoder_info))

KIV_C_END

#ifdef __cplusplus
static_assert(sizeof(struct kiv_encoder_info) == 184, "plug-ins rely on the encoder type table's size");
#endif
