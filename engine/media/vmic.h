#pragma once
// The virtual-microphone bus: plays chosen sources' virtual-microphone audio (the copy that
// ran through the filters marked for that path) on one render endpoint, one renderer per
// selected source. Callable from any thread; strings are UTF-8.

#include "foundation/c-defs.h"

KIV_C_BEGIN

/* Always true. */
KIV_EXPORT bool kiv_vorn_vmic_available(void);
/* Chooses the endpoint: an endpoint id or "default"; name is for log lines (the id when
 * null). False for a null or empty id, which changes nothing. Renderers move at once while
 * the bus runs. */
KIV_EXPORT bool kiv_vorn_vmic_set_device(const char *name, const char *id);
/* New copies of the endpoint's display name and id (free them with bfree); null before the
 * first kiv_vorn_vmic_set_device. Either out pointer may be null. */
KIV_EXPORT void kiv_vorn_vmic_get_device(char **name, char **id);
/* Selects a source by name (it may not exist yet); renders it at once while running. */
KIV_EXPORT void kiv_vorn_vmic_add_source(const char *name);
KIV_EXPORT void kiv_vorn_vmic_remove_source(const char *name);
KIV_EXPORT bool kiv_vorn_vmic_source_selected(const char *name);
KIV_EXPORT size_t kiv_vorn_vmic_selected_count(void);
/* Builds renderers for the selected sources; false when no device was set. */
KIV_EXPORT bool kiv_vorn_vmic_start(void);
/* Destroys the renderers; selection and device stay. */
KIV_EXPORT void kiv_vorn_vmic_stop(void);
KIV_EXPORT bool kiv_vorn_vmic_active(void);
/* The loudest sample rendered since the previous call (1.0 = full scale), then 0. */
KIV_EXPORT float kiv_vorn_vmic_get_level(void);

/* Engine core calls, not exported: after every successful audio reset, and once at shutdown. */
void kiv_vorn_vmic_rebuild_after_audio_reset(void);
void kiv_vorn_vmic_shutdown(void);

KIV_C_END
