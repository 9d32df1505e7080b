// Views: 64 numbered channels of sources that a video mix renders in channel order.

#include "objects/kiv-internal.h"
#include "objects/kiv-video-internal.h"

#include <cstring>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"

// Keeps strong source references in a fixed array guarded by channels_mutex and connects views to
// the video mixes that draw them. Filling a channel takes a reference and activates the source
// under the view's type; replacing it or freeing the view gives both back. Mixes only point at
// their view and do not own it, so kiv_view_remove must run before the view is destroyed, or a mix
// would keep a dangling pointer.
bool kiv_view_init(kiv_view_t *view, enum kiv_view_type type)
{
	if (!view)
		return false;
	memset(view, 0, sizeof(*view));
	if (pthread_mutex_init(&view->channels_mutex, nullptr) != 0) {
		blog(LOG_ERROR, "kiv_view_init: Failed to create mutex");
		return false;
	}
	view->type = type;
	return true;
}

kiv_view_t *kiv_view_create(void)
{
	kiv_view_t *view = (kiv_view_t *)bzalloc(sizeof(*view));
	if (!kiv_view_init(view, KIV_AUX_VIEW)) {
		bfree(view);
		return nullptr;
	}
	return view;
}

void kiv_view_free(kiv_view_t *view)
{
	if (!view)
		return;
	// Takes no lock, so no other thread may still be using the view at this point.
	for (auto &channel : view->channels) {
		if (channel) {
			kiv_source_deactivate(channel, view->type);
			kiv_source_release(channel);
		}
		channel = nullptr;
	}
	pthread_mutex_destroy(&view->channels_mutex);
}

void kiv_view_destroy(kiv_view_t *view)
{
	if (!view)
		return;
	kiv_view_free(view);
	bfree(view);
}

void kiv_view_set_source(kiv_view_t *view, uint32_t channel, kiv_source_t *source)
{
	if (!view || channel >= KIV_MAX_CHANNELS)
		return;

	kiv_source_t *prev_source;
	{
		mutex_guard lock(&view->channels_mutex);
		// The channel owns this reference; a null source empties the channel.
		source = kiv_source_get_ref(source);
		prev_source = view->channels[channel];
		view->channels[channel] = source;
	}

	// The new source is activated before the old one is deactivated, so setting the same source
	// again never leaves it without this view's activation in between.
	if (source)
		kiv_source_activate(source, view->type);
	if (prev_source) {
		kiv_source_deactivate(prev_source, view->type);
		kiv_source_release(prev_source);
	}
}

kiv_source_t *kiv_view_get_source(kiv_view_t *view, uint32_t channel)
{
	if (!view || channel >= KIV_MAX_CHANNELS)
		return nullptr;
	mutex_guard lock(&view->channels_mutex);
	// Taking the reference under the lock keeps a concurrent set or render from releasing the
	// source first.
	return kiv_source_get_ref(view->channels[channel]);
}

void kiv_view_render(kiv_view_t *view)
{
	if (!view)
		return;
	mutex_guard lock(&view->channels_mutex);
	for (auto &channel : view->channels) {
		kiv_source_t *source = channel;
		if (!source)
			continue;
		// A removed source leaves the view without being deactivated.
		if (kiv_source_removed(source)) {
			kiv_source_release(source);
			channel = nullptr;
			continue;
		}
		kiv_source_video_render(source);
	}
}

video_t *kiv_view_add(kiv_view_t *view)
{
	if (!kiv || !kiv->data.main_canvas || !kiv->data.main_canvas->mix)
		return nullptr;
	struct kiv_video_info ovi = kiv->data.main_canvas->mix->ovi;
	return kiv_view_add2(view, &ovi);
}

video_t *kiv_view_add2(kiv_view_t *view, struct kiv_video_info *ovi)
{
	if (!kiv || !view || !ovi)
		return nullptr;
	struct kiv_video_mix *mix = kiv_video_mix_create(ovi);
	if (!mix)
		return nullptr;
	// Set before the append, because a listed mix with a null view counts as detached and would be
	// destroyed.
	mix->view = view;
	kiv_video_mix_append(mix);
	return mix->video;
}

void kiv_view_remove(kiv_view_t *view)
{
	if (!kiv || !view)
		return;
	// The graphics thread destroys the detached mixes on its next frame.
	mutex_guard lock(&kiv->video.mixes_mutex);
	for (size_t i = 0; i < kiv->video.mixes.num; i++)
		if (kiv->video.mixes.array[i]->view == view)
			kiv->video.mixes.array[i]->view = nullptr;
}

void kiv_view_enum_video_info(kiv_view_t *view, bool (*enum_proc)(void *param, struct kiv_video_info *ovi),
			      void *param)
{
	if (!kiv || !view || !enum_proc)
		return;
	mutex_guard lock(&kiv->video.mixes_mutex);
	for (size_t i = 0; i < kiv->video.mixes.num; i++) {
		struct kiv_video_mix *mix = kiv->video.mixes.array[i];
		// The callback runs with mixes_mutex held and gets the mix's own record, not a copy.
		if (mix->view == view && !enum_proc(param, &mix->ovi))
			break;
	}
}
