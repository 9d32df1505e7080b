#pragma once
// The engine's asynchronous video frame record as sources output it and asynchronous video
// filters see it. Field order and widths are part of the plug-in interface.

#include "foundation/c-defs.h"
#include "objects/kiv-source.h"
#include "objects/video-info.h"

KIV_C_BEGIN

struct kiv_source_frame {
	uint8_t *data[MAX_AV_PLANES];
	uint32_t linesize[MAX_AV_PLANES];
	uint32_t width;
	uint32_t height;
	uint64_t timestamp;

	enum video_format format;
	float color_matrix[16];
	bool full_range;
	uint16_t max_luminance;
	float color_range_min[3];
	float color_range_max[3];
	bool flip;
	/* Bit 0 belongs to the engine; bits 1 to 5 are free for the program's own marks. */
	uint8_t flags;
	uint8_t trc;

	volatile long refs;
	bool prev_frame;
};

KIV_C_END
