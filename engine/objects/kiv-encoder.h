#pragma once
// Encoder types: the table a plug-in registers for a kind of encoder. Registered by value
// with its size; fields are only added at the end.

#include "foundation/c-defs.h"
#include "objects/kiv-data.h"
#include "objects/properties.h"

KIV_C_BEGIN

typedef struct kiv_encoder kiv_encoder_t;
typedef struct kiv_weak_ref kiv_weak_encoder_t;
struct encoder_frame;
struct encoder_packet;
struct encoder_texture;
struct audio_convert_info;
struct video_scale_info;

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
	void (*get_audio_info)(void *data, struct audio_convert_info *info);
	void (*get_video_info)(void *data, struct video_scale_info *info);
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

KIV_EXPORT void kiv_register_encoder_s(const struct kiv_encoder_info *info, size_t size);
#define kiv_register_encoder(info) kiv_register_encoder_s(info, sizeof(struct kiv_encoder_info))

KIV_C_END

#ifdef __cplusplus
static_assert(sizeof(struct kiv_encoder_info) == 184, "plug-ins rely on the encoder type table's size");
#endif
