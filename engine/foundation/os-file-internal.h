#pragma once
// What the video codes of formatted file names read. The platform layer knows nothing of
// the engine's video; the object layer installs a query for its running settings at
// start-up and takes it away at shutdown.

#include <stdint.h>

struct os_filename_video {
	uint32_t fps_num;
	uint32_t fps_den;
	uint32_t base_width;
	uint32_t base_height;
	uint32_t output_width;
	uint32_t output_height;
	const char *format_name; /* the output format's code name, e.g. "NV12" */
};

/* Fills video and returns true while video runs; false leaves the codes at zero and "None". */
typedef bool (*os_filename_video_query_t)(struct os_filename_video *video);

/* Installs the query (null removes it). */
void os_set_filename_video_query(os_filename_video_query_t query);
