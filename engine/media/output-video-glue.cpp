// Outputs meet the video mixes here. Until the mixes exist, the raw hooks connect to the
// video output directly and the main video output is the main canvas mix's, none yet.

#include "media/output-video-glue.h"

#include "objects/kiv-internal.h"

video_t *output_main_video(void)
{
	return nullptr;
}

bool output_start_raw_video(video_t *video, const struct video_conversion_info *conversion, uint32_t divisor,
			    video_output_callback_t callback, void *param)
{
	return video_output_connect2(video, conversion, divisor, callback, param);
}

void output_stop_raw_video(video_t *video, video_output_callback_t callback, void *param)
{
	video_output_disconnect2(video, callback, param);
}

uint32_t output_rendered_frames(void)
{
	return kiv ? __atomic_load_n(&kiv->video.total_frames, __ATOMIC_RELAXED) : 0;
}

uint32_t output_lagged_frames(void)
{
	return kiv ? __atomic_load_n(&kiv->video.lagged_frames, __ATOMIC_RELAXED) : 0;
}

uint64_t output_frame_interval_ns(void)
{
	return kiv ? kiv->video.video_frame_interval_ns : 0;
}
