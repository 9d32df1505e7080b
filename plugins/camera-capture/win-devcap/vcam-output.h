#pragma once
// The virtual-camera output type "virtualcam_output": takes the engine's frames as NV12 at
// the output size and writes them into the shared-memory frame queue, optionally after a
// delay read from a file at start.

#include <stdint.h>

#include "objects/kiv.h"

// Registers the output type; module is the plug-in's, for its configuration folder.
void vcam_output_register(kiv_module_t *module);

// The parts of a start that are plain arithmetic, shared with the tests.
// Frame interval in 100-ns units from the engine's frame rate; 0 for a rate of 0.
uint64_t vcam_frame_interval(uint32_t fps_num, uint32_t fps_den);
// The delay file's text as milliseconds: leading blanks, then digits; 0 without any; at most 10000.
uint32_t vcam_parse_delay_ms(const char *text);
// Slots of the delay ring for a delay and a frame interval (100-ns units).
uint32_t vcam_delay_ring_capacity(uint32_t delay_ms, uint64_t frame_interval);
