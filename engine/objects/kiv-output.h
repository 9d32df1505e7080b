#pragma once
// Output types: the table a plug-in registers for a kind of output (a consumer of raw or
// encoded video and audio). Registered by value with its size; fields are only added at
// the end.

#include "foundation/c-defs.h"
#include "objects/kiv-data.h"
#include "objects/properties.h"

KIV_C_BEGIN

typedef struct kiv_output kiv_output_t;
typedef struct kiv_weak_ref kiv_weak_output_t;
struct video_data;
struct audio_data;
struct encoder_packet;

#define KIV_OUTPUT_VIDEO (1 << 0)
#define KIV_OUTPUT_AUDIO (1 << 1)
#define KIV_OUTPUT_AV (KIV_OUTPUT_VIDEO | KIV_OUTPUT_AUDIO)
#define KIV_OUTPUT_ENCODED (1 << 2)
#define KIV_OUTPUT_SERVICE (1 << 3)
#define KIV_OUTPUT_MULTI_TRACK (1 << 4)
#define KIV_OUTPUT_CAN_PAUSE (1 << 5)
#define KIV_OUTPUT_MULTI_TRACK_VIDEO (1 << 6)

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

KIV_C_END

#ifdef __cplusplus
static_assert(sizeof(struct kiv_output_info) == 192, "plug-ins rely on the output type table's size");
#endif
