#pragma once
// The system's graphics adapters, named by their locally unique identifiers (LUIDs).

#include "c-defs.h"

KIV_C_BEGIN

/* luid: the adapter's LUID with its low part in the low 32 bits. Return false to stop. */
typedef bool (*graphics_device_luid_cb_t)(void *param, uint32_t idx, uint64_t luid);

/* Calls callback once per adapter, in the system's adapter order; nothing when the
 * adapters cannot be listed. */
KIV_EXPORT void enum_graphics_device_luids(graphics_device_luid_cb_t callback, void *param);

KIV_C_END
