#pragma once
// The process-wide placeholder picture: placeholder.png beside the module as NV12.

#include <stdint.h>

// Loads the picture once per process (a failed load is tried again by the next call).
bool LoadPlaceholder();
// The NV12 picture and its size; valid once LoadPlaceholder has succeeded.
const uint8_t *PlaceholderData();
void PlaceholderSize(uint32_t *width, uint32_t *height);

// Converts rows of 24-bit B, G, R pixels (stride bytes apart) into NV12; width and
// height must be even.
void ConvertRgbToNv12(const uint8_t *pixels, int stride, uint32_t width, uint32_t height, uint8_t *nv12);
