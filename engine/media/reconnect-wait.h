#pragma once
// The wait before each reconnect attempt of an output.

#include <stdint.h>

/* No wait between reconnect attempts grows past 15 minutes. */
#define OUTPUT_RECONNECT_MAX_WAIT_MS 900000u

/* The wait after current_ms: current_ms x multiplier in single precision, truncated, capped. */
static inline uint32_t output_reconnect_next_wait_ms(uint32_t current_ms, float multiplier)
{
	const float next = (float)current_ms * multiplier;
	return next > (float)OUTPUT_RECONNECT_MAX_WAIT_MS ? OUTPUT_RECONNECT_MAX_WAIT_MS : (uint32_t)next;
}
