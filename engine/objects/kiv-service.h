#pragma once
// Streaming service types: the table a plug-in registers for a kind of service. Registered
// by value with its size; fields are only added at the end.

#include "foundation/c-defs.h"
#include "objects/kiv-data.h"
#include "objects/properties.h"
#include "objects/kiv-output.h"

KIV_C_BEGIN

typedef struct kiv_service kiv_service_t;
typedef struct kiv_weak_ref kiv_weak_service_t;

struct kiv_service_resolution {
	int cx;
	int cy;
};

struct kiv_service_info {
	const char *id;

	const char *(*get_name)(void *type_data);
	void *(*create)(kiv_data_t *settings, kiv_service_t *service);
	void (*destroy)(void *data);
	void (*activate)(void *data, kiv_data_t *settings);
	void (*deactivate)(void *data);
	void (*update)(void *data, kiv_data_t *settings);
	void (*get_defaults)(kiv_data_t *settings);
	kiv_properties_t *(*get_properties)(void *data);
	bool (*initialize)(void *data, kiv_output_t *output);
	void *reserved[5];
	void (*apply_encoder_settings)(void *data, kiv_data_t *video_encoder_settings,
				       kiv_data_t *audio_encoder_settings);
	void *type_data;
	void (*free_type_data)(void *type_data);
	const char *(*get_output_type)(void *data);
	void (*get_supported_resolutions)(void *data, struct kiv_service_resolution **resolutions, size_t *count);
	void (*get_max_fps)(void *data, int *fps);
	void (*get_max_bitrate)(void *data, int *video_bitrate, int *audio_bitrate);
	const char **(*get_supported_video_codecs)(void *data);
	const char *(*get_protocol)(void *data);
	const char **(*get_supported_audio_codecs)(void *data);
	const char *(*get_connect_info)(void *data, uint32_t type);
	bool (*can_try_to_connect)(void *data);
};

KIV_EXPORT void kiv_register_service_s(const struct kiv_service_info *info, size_t size);
#define kiv_register_service(info) kiv_register_service_s(info, sizeof(struct kiv_service_info))

KIV_C_END

#ifdef __cplusplus
static_assert(sizeof(struct kiv_service_info) == 216, "plug-ins rely on the service type table's size");
#endif
