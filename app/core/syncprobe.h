#pragma once
// The sync probe: measures whether the delayed camera picture and the delayed audio stay
// in step. A pulse sends the bleep filter one bleep window starting now and marks every
// camera frame arriving in the same window before the video delay; a second probe filter
// after the delay logs each marked frame as it comes out.

#include <stdint.h>

typedef struct kiv_data kiv_data_t;
typedef struct kiv_source kiv_source_t;
struct kiv_source_frame;

// Registers the "vorn_sync_probe" filter type with the engine, once per process.
void syncprobe_register();

// Puts the inject filter (first in line, before the video delay) and the detector filter
// (after it) on the camera source; true when both exist.
bool syncprobe_attach();

// Arms one pulse of duration_ms (30..10000): the bleep window goes to the bleep filter and
// the inject filter marks the frames inside it. Returns the pulse id 1..15, or 0 when no
// pulse could be armed. The window (engine clock ns) goes to the outputs that are given.
int syncprobe_pulse(int32_t duration_ms, uint64_t *out_start = nullptr, uint64_t *out_end = nullptr);

// The type's callbacks.
const char *syncprobe_get_name(void *type_data);
void *syncprobe_create(kiv_data_t *settings, kiv_source_t *source);
void syncprobe_destroy(void *data);
struct kiv_source_frame *syncprobe_filter_video(void *data, struct kiv_source_frame *frame);

// The frame flag bits the probe owns: bit 5 marks a frame, bits 1 to 4 carry the pulse id.
constexpr uint8_t syncprobe_mark_bit = 0x20;
constexpr uint8_t syncprobe_keep_mask = 0xC1;
