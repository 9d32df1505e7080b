// async_delay_filter: holds the parent's asynchronous frames back by delay_ms of wall-clock
// time so that the picture leaves the engine as late as the delayed audio.

#include "async-delay.h"
#include "foundation/bmem.h"
#include "foundation/os-time.h"
#include "objects/kiv-source-frame.h"
#include "plugin-support.h"

namespace {

// Connects the engine's filter callbacks to an async_delay_queue, which does the timing. Each
// incoming frame is stamped with the current clock and pushed, and whatever the push returns goes
// on down the chain. Frames that are skipped or flushed return to the parent through the release
// callback, whose parameter is this state. Removal must empty the queue before destruction,
// because freeing the queue releases no frames.
struct async_delay_state {
	kiv_source_t *source;
	async_delay_queue queue;
};

void release_to_parent(void *param, kiv_source_frame *frame)
{
	async_delay_state *s = static_cast<async_delay_state *>(param);
	// The parent is looked up at each release, not stored at creation.
	kiv_source_release_frame(kiv_filter_get_parent(s->source), frame);
}


const char *async_delay_name(void *)
{
	return plugin_text("AsyncDelayFilter");
}

void async_delay_update(void *data, kiv_data_t *settings)
{
	async_delay_state *s = static_cast<async_delay_state *>(data);
	async_delay_set_delay_ms(&s->queue, kiv_data_get_int(settings, "delay_ms"));
}

void *async_delay_create(kiv_data_t *settings, kiv_source_t *source)
{
	async_delay_state *s = static_cast<async_delay_state *>(bzalloc(sizeof(async_delay_state)));
	s->source = source;
	async_delay_init(&s->queue, release_to_parent, s);
	// Must follow async_delay_init, which zeroes the queue and would wipe the delay; applying it
	// also leaves a reset pending for the first frame.
	async_delay_update(s, settings);
	return s;
}

// The engine removes the filter (filter_remove hands every frame back) before it destroys it.
void async_delay_destroy(void *data)
{
	async_delay_state *s = static_cast<async_delay_state *>(data);
	async_delay_free(&s->queue);
	bfree(s);
}

void async_delay_defaults(kiv_data_t *settings)
{
	kiv_data_set_default_int(settings, "delay_ms", 3000);
}

kiv_properties_t *async_delay_properties(void *)
{
	kiv_properties_t *props = kiv_properties_create();
	plugin_add_int(props, "delay_ms", "DelayMs", 0, 20000, 1, " ms");
	return props;
}

kiv_source_frame *async_delay_filter_video(void *data, kiv_source_frame *frame)
{
	async_delay_state *s = static_cast<async_delay_state *>(data);
	// Null means no queued frame is ripe yet; the queue then keeps this frame.
	return async_delay_push(&s->queue, frame, os_gettime_ns());
}

void release_to(void *parent, kiv_source_frame *frame)
{
	kiv_source_release_frame(static_cast<kiv_source_t *>(parent), frame);
}

void async_delay_filter_remove(void *data, kiv_source_t *parent)
{
	async_delay_state *s = static_cast<async_delay_state *>(data);
	// Uses the parent passed in, not the callback set at creation, which would ask the filter for
	// its parent during detachment.
	async_delay_release_all_to(&s->queue, release_to, parent);
}

} // namespace

const kiv_source_info async_delay_filter_info = {
	.id = "async_delay_filter",
	.type = KIV_SOURCE_TYPE_FILTER,
	.output_flags = KIV_SOURCE_VIDEO | KIV_SOURCE_ASYNC,
	.get_name = async_delay_name,
	.create = async_delay_create,
	.destroy = async_delay_destroy,
	.get_defaults = async_delay_defaults,
	.get_properties = async_delay_properties,
	.update = async_delay_update,
	.filter_video = async_delay_filter_video,
	.filter_remove = async_delay_filter_remove,
};
