#pragma once
// The shared-memory frame queue "VornVirtualCamVideo": one writer (the engine's
// virtual-camera output) publishes NV12 frames into three slots without locks; any
// number of readers in other processes take the newest complete frame.

#include <stdint.h>

#include "frame-scaler.h"

enum frame_queue_state {
	FRAME_QUEUE_INVALID = 0,
	FRAME_QUEUE_STARTING = 1,
	FRAME_QUEUE_READY = 2,
	FRAME_QUEUE_STOPPING = 3,
};

#define FRAME_QUEUE_NAME L"VornVirtualCamVideo"

// The layout of the mapping's start; other processes rely on every offset.
struct frame_queue_header {
	uint32_t write_count;
	uint32_t last_frame;
	uint32_t state;
	uint32_t slot_offset[3];
	uint32_t kind;
	uint32_t width;
	uint32_t height;
	uint32_t reserved;
	uint64_t frame_interval;
	uint8_t reserved2[32];
};
static_assert(sizeof(frame_queue_header) == 80, "the frame queue header is 80 bytes");

struct frame_queue;

// Size of the mapping and the offsets of the three slots for a width and height.
struct frame_queue_layout {
	uint32_t slot_offset[3];
	uint32_t total_size;
};
frame_queue_layout frame_queue_compute_layout(uint32_t width, uint32_t height);

// Writer: null when the name exists already (even while only a reader holds it).
frame_queue *frame_queue_create(uint32_t width, uint32_t height, uint64_t interval);
// Reader: null while no writer has created the queue.
frame_queue *frame_queue_open();
// The header's state; 0 for a null handle and for a header that a reader cannot trust
// (then the caller should close the handle).
uint32_t frame_queue_get_state(frame_queue *queue);
// The size and interval: for a reader the values checked when the state first read
// ready; false (zeros) before that.
bool frame_queue_get_info(frame_queue *queue, uint32_t *width, uint32_t *height, uint64_t *interval);
// Writer: one frame with plane 0 Y and plane 1 interleaved UV. Rows of other line sizes
// are repacked; line sizes below the width are refused (false).
bool frame_queue_write(frame_queue *queue, const uint8_t *const planes[2], const uint32_t linesize[2],
		       uint64_t timestamp);
// Reader: converts the newest frame into dst with the scaler, whose source size must be
// the queue's. False when stopping, on the tenth repeat of one frame, or on a mismatch.
bool frame_queue_read(frame_queue *queue, const frame_scaler *scaler, uint8_t *dst, uint64_t *timestamp);
// Null is ignored. A writer's handle marks the queue stopping first.
void frame_queue_close(frame_queue *queue);

// Bounds a reader accepts for sizes and intervals (also used for the size file).
bool frame_queue_size_valid(uint64_t width, uint64_t height);
uint64_t frame_queue_sane_interval(uint64_t interval);
