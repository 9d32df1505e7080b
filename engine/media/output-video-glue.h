#pragma once
// The few calls outputs make into the engine's video mixes and render loop, kept in one
// place: the raw-consumer hooks, the main video output and the render loop's frame totals.

#include "media/video-io.h"

video_t *output_main_video(void);
bool output_start_raw_video(video_t *video, const struct video_conversion_info *conversion, uint32_t divisor,
			    video_output_callback_t callback, void *param);
void output_stop_raw_video(video_t *video, video_output_callback_t callback, void *param);
uint32_t output_rendered_frames(void);
uint32_t output_lagged_frames(void);
uint64_t output_frame_interval_ns(void);
