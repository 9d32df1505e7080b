#include "objects/video-info.h"

bool kiv_get_video_info(struct kiv_video_info *ovi)
{
	// Settings exist only once a video reset has created the main canvas's mix.
	(void)ovi;
	return false;
}
