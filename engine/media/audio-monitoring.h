#pragma once
// Audio monitoring: hearing a source on a local render endpoint (the engine's monitoring
// device), and the list of render endpoints that programs choose devices from.

#include "foundation/c-defs.h"

KIV_C_BEGIN

typedef struct kiv_source kiv_source_t;

/* Called once per active render endpoint with its display name and id (UTF-8, valid during
 * the call only); return false to stop the enumeration. */
typedef bool (*kiv_enum_audio_device_cb)(void *data, const char *name, const char *id);

/* Calls callback for every active render endpoint in the system's order until it returns false. */
KIV_EXPORT void kiv_enum_audio_monitoring_devices(kiv_enum_audio_device_cb callback, void *data);

/* Always true: monitoring is built in. */
KIV_EXPORT bool kiv_audio_monitoring_available(void);

/* Sets the monitoring device (id "default" for the default endpoint) and moves every
 * monitor to it; false for a null name or id or without engine audio. */
KIV_EXPORT bool kiv_set_audio_monitoring_device(const char *name, const char *id);
/* The monitoring device's display name and id, owned by the engine; null without engine audio. */
KIV_EXPORT void kiv_get_audio_monitoring_device(const char **name, const char **id);
/* Moves every monitor to the current monitoring device again. */
KIV_EXPORT void kiv_reset_audio_monitoring(void);

/* The engine core's side, not exported: one monitor per source whose monitoring type is
 * not none. */
struct audio_monitor;

/* New monitor playing source on the core's monitoring device and listed in the core's
 * monitor list; null when it cannot be made. */
struct audio_monitor *audio_monitor_create(kiv_source_t *source);
/* Unlists, stops and frees a monitor; null is ignored. */
void audio_monitor_destroy(struct audio_monitor *monitor);
/* Moves a monitor to the core's current monitoring device; it stays where it was when the
 * new device cannot be opened. */
void audio_monitor_reset(struct audio_monitor *monitor);

KIV_C_END
