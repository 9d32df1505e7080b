#pragma once
// The standard CRC-32 (reflected polynomial 0xEDB88320).

#include "c-defs.h"

KIV_C_BEGIN

/* CRC-32 of size bytes of buf continuing from crc: start with 0, pass a previous result
 * to extend it over more data. Size 0 returns crc unchanged. */
KIV_EXPORT uint32_t calc_crc32(uint32_t crc, const void *buf, size_t size);

KIV_C_END
