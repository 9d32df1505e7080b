#pragma once
// Streaming service types: the table a plug-in registers for a kind of service. Registered
// by value with its size; fields are only added at the end.

#include "foundation/c-defs.h"
#include "objects/kiv-data.h"
#include "objects/properties.h"
#include "foundation/proc.h"
#include "foundation/signal.h"
#include "objects/kiv-module.h"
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

/* Creates a service of a registered type (listed in the core's service list); null for an
 * unknown id. A type whose create fails still yields a service, with null data. */
KIV_EXPORT kiv_service_t *kiv_service_create(const char *id, const char *name, kiv_data_t *settings,
					     kiv_data_t *hotkey_data);
/* The same, not listed by name and never saved. */
KIV_EXPORT kiv_service_t *kiv_service_create_private(const char *id, const char *name, kiv_data_t *settings);
/* Drops a strong reference; an active service lives on until its output deactivates it. */
KIV_EXPORT void kiv_service_release(kiv_service_t *service);
/* A new strong reference, null while the service is being destroyed. */
KIV_EXPORT kiv_service_t *kiv_service_get_ref(kiv_service_t *service);
KIV_EXPORT kiv_weak_service_t *kiv_service_get_weak_service(kiv_service_t *service);
KIV_EXPORT void kiv_weak_service_addref(kiv_weak_service_t *weak);
KIV_EXPORT void kiv_weak_service_release(kiv_weak_service_t *weak);
KIV_EXPORT kiv_service_t *kiv_weak_service_get_service(kiv_weak_service_t *weak);
KIV_EXPORT bool kiv_weak_service_references_service(kiv_weak_service_t *weak, kiv_service_t *service);

/* Called by the output the service is assigned to. */
KIV_EXPORT void kiv_service_activate(kiv_service_t *service);
/* remove: the service also forgets its output. */
KIV_EXPORT void kiv_service_deactivate(kiv_service_t *service, bool remove);
/* The type's initialize result (true without one); false keeps the output from starting. */
KIV_EXPORT bool kiv_service_initialize(kiv_service_t *service, kiv_output_t *output);
KIV_EXPORT bool kiv_service_can_try_to_connect(kiv_service_t *service);

/* Queries forwarded to the type; null, 0 or false where the type has no answer. Returned
 * strings stay owned by the type. */
KIV_EXPORT const char *kiv_service_get_protocol(const kiv_service_t *service);
KIV_EXPORT const char *kiv_service_get_connect_info(const kiv_service_t *service, uint32_t type);
KIV_EXPORT const char *kiv_service_get_preferred_output_type(const kiv_service_t *service);
KIV_EXPORT void kiv_service_get_max_fps(const kiv_service_t *service, int *fps);
KIV_EXPORT void kiv_service_get_max_bitrate(const kiv_service_t *service, int *video_bitrate, int *audio_bitrate);
KIV_EXPORT void kiv_service_get_supported_resolutions(const kiv_service_t *service,
						      struct kiv_service_resolution **resolutions, size_t *count);
KIV_EXPORT const char **kiv_service_get_supported_video_codecs(const kiv_service_t *service);
KIV_EXPORT const char **kiv_service_get_supported_audio_codecs(const kiv_service_t *service);
KIV_EXPORT void kiv_service_apply_encoder_settings(kiv_service_t *service, kiv_data_t *video_encoder_settings,
						   kiv_data_t *audio_encoder_settings);
/* Applies settings onto the service's own, then tells the type. */
KIV_EXPORT void kiv_service_update(kiv_service_t *service, kiv_data_t *settings);
/* The type's properties with the current settings applied (caller destroys); null without. */
KIV_EXPORT kiv_properties_t *kiv_service_properties(const kiv_service_t *service);

KIV_EXPORT const char *kiv_service_get_name(const kiv_service_t *service);
KIV_EXPORT const char *kiv_service_get_id(const kiv_service_t *service);
KIV_EXPORT const char *kiv_service_get_type(const kiv_service_t *service);
/* A new reference to the service's settings. */
KIV_EXPORT kiv_data_t *kiv_service_get_settings(const kiv_service_t *service);
KIV_EXPORT signal_handler_t *kiv_service_get_signal_handler(const kiv_service_t *service);
KIV_EXPORT proc_handler_t *kiv_service_get_proc_handler(const kiv_service_t *service);
KIV_EXPORT void *kiv_service_get_type_data(kiv_service_t *service);

/* By type id: null (or load state 2, missing) for an id nobody registered. */
KIV_EXPORT const char *kiv_service_get_display_name(const char *id);
/* New settings holding the type's defaults. */
KIV_EXPORT kiv_data_t *kiv_service_defaults(const char *id);
KIV_EXPORT kiv_properties_t *kiv_get_service_properties(const char *id);
KIV_EXPORT kiv_module_t *kiv_service_get_module(const char *id);
KIV_EXPORT enum kiv_module_load_state kiv_service_load_state(const char *id);

KIV_C_END

#ifdef __cplusplus
static_assert(sizeof(struct kiv_service_info) == 216, "plug-ins rely on the service type table's size");
#endif
