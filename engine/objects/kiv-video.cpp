// Video reset: checks the requested settings and sets video up through the graphics API.

#include "objects/kiv-internal.h"

#include "foundation/base.h"
#include "foundation/mutex-guard.h"

namespace {

constexpr uint32_t min_video_size = 2;
constexpr uint32_t max_video_size = 32768;

bool size_valid(uint32_t size)
{
	return size >= min_video_size && size <= max_video_size;
}

// Whether any mix has active raw outputs or GPU encoders; no mix exists before video does.
bool video_active(void)
{
	return false;
}

// The graphics API is not part of the engine yet, so no graphics module can be found.
int init_graphics(const struct kiv_video_info *ovi)
{
	(void)ovi;
	profile_start("kiv_init_graphics");
	profile_end("kiv_init_graphics");
	return KIV_VIDEO_MODULE_NOT_FOUND;
}

} // namespace

void kiv_free_video_part(void)
{
	if (!kiv)
		return;
	struct kiv_core_video *video = &kiv->video;

	{
		// Video mixes are not built yet: the list holds none to destroy.
		mutex_guard lock(&video->mixes_mutex);
		da_free(video->mixes);
	}

	pthread_mutex_destroy(&video->mixes_mutex);
	da_free(video->ready_encoder_groups);
	pthread_mutex_destroy(&video->encoder_group_mutex);
	pthread_mutex_destroy(&video->task_mutex);
	deque_free(&video->tasks);

	video->mixes_mutex = PTHREAD_MUTEX_INITIALIZER;
	video->encoder_group_mutex = PTHREAD_MUTEX_INITIALIZER;
	video->task_mutex = PTHREAD_MUTEX_INITIALIZER;
}

int kiv_reset_video(struct kiv_video_info *ovi)
{
	if (!kiv)
		return KIV_VIDEO_FAIL;
	if (!kiv_ptr_valid(ovi, "kiv_reset_video"))
		return KIV_VIDEO_INVALID_PARAM;
	if (video_active())
		return KIV_VIDEO_CURRENTLY_ACTIVE;
	if (!size_valid(ovi->output_width) || !size_valid(ovi->output_height) || !size_valid(ovi->base_width) ||
	    !size_valid(ovi->base_height))
		return KIV_VIDEO_INVALID_PARAM;

	if (kiv->video.thread_initialized) {
		pthread_join(kiv->video.video_thread, nullptr);
		kiv->video.thread_initialized = false;
	}

	{
		mutex_guard lock(&kiv->data.canvases_mutex);
		for (struct kiv_context *context = kiv->data.canvases; context;
		     context = (struct kiv_context *)context->hh_uuid.next)
			kiv_canvas_clear_mix((struct kiv_canvas *)context->control->object);
	}

	kiv_free_video_part();

	ovi->output_width &= 0xFFFFFFFC;
	ovi->output_height &= 0xFFFFFFFE;

	if (!kiv->video.graphics)
		return init_graphics(ovi);
	return KIV_VIDEO_FAIL;
}
