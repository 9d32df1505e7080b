// Canvases: named objects owning a set of scenes and 64 output channels. The engine
// always has the main canvas "Main".

#include "objects/kiv-internal.h"

#include <cstring>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/calldata.h"
#include "foundation/mutex-guard.h"
#include "foundation/signal.h"

namespace {

constexpr const char *main_canvas_uuid = "3f8a2c71-5e04-4b19-8d62-a07c94e1b5d3";

constexpr const char *canvas_signals[] = {
	"void destroy(ptr canvas)",
	"void remove(ptr canvas)",
	"void video_reset(ptr canvas)",
	"void source_add(ptr canvas, ptr source)",
	"void source_remove(ptr canvas, ptr source)",
	"void source_rename(ptr source, string new_name, string prev_name)",
	"void rename(ptr source, string new_name, string prev_name)",
	"void channel_change(ptr canvas, int channel, in out ptr source, ptr prev_source)",
};

void core_canvas_signal(struct kiv_canvas *canvas, const char *signal)
{
	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "canvas", canvas);
	signal_handler_signal(kiv->signals, signal, &data);
}

void canvas_destroy_cb(void *object)
{
	kiv_canvas_destroy((struct kiv_canvas *)object);
}

bool view_init(struct kiv_view *view, enum kiv_view_type type)
{
	memset(view, 0, sizeof(*view));
	view->type = type;
	return pthread_mutex_init(&view->channels_mutex, nullptr) == 0;
}

void view_free(struct kiv_view *view)
{
	for (size_t i = 0; i < KIV_MAX_CHANNELS; i++) {
		if (view->channels[i])
			kiv_object_release(view->channels[i]);
		view->channels[i] = nullptr;
	}
	pthread_mutex_destroy(&view->channels_mutex);
}

struct kiv_canvas *canvas_create_internal(const char *name, const char *uuid, const struct kiv_video_info *ovi,
					  uint32_t flags, bool is_private)
{
	struct kiv_canvas *canvas = (struct kiv_canvas *)bzalloc(sizeof(*canvas));
	canvas->flags = flags;

	if (!kiv_context_init(&canvas->context, KIV_OBJ_TYPE_CANVAS, nullptr, name, uuid, nullptr, is_private)) {
		bfree(canvas);
		return nullptr;
	}

	for (const char *decl : canvas_signals) {
		if (!signal_handler_add(canvas->context.signals, decl)) {
			kiv_context_free(&canvas->context);
			bfree(canvas);
			return nullptr;
		}
	}

	if (!init_recursive_mutex(&canvas->sources_mutex)) {
		kiv_context_free(&canvas->context);
		bfree(canvas);
		return nullptr;
	}
	if (!view_init(&canvas->view, (flags & KIV_CANVAS_ACTIVATE) ? KIV_MAIN_VIEW : KIV_AUX_VIEW)) {
		pthread_mutex_destroy(&canvas->sources_mutex);
		kiv_context_free(&canvas->context);
		bfree(canvas);
		return nullptr;
	}

	kiv_context_init_control(&canvas->context, canvas, canvas_destroy_cb);

	// The canvas's own video mix comes with video mixes; until then a canvas has none.
	if (ovi)
		canvas->ovi = *ovi;

	kiv_context_insert_uuid(&canvas->context, &kiv->data.canvases_mutex, &kiv->data.canvases);
	if (!is_private) {
		kiv_context_insert_name(&canvas->context, &kiv->data.canvases_mutex, &kiv->data.named_canvases);
		core_canvas_signal(canvas, "canvas_create");
	}

	blog(LOG_DEBUG, "%scanvas '%s' (%s) created", is_private ? "private " : "", canvas->context.name,
	     canvas->context.uuid);
	return canvas;
}

} // namespace

struct kiv_canvas *kiv_create_main_canvas(void)
{
	return canvas_create_internal("Main", main_canvas_uuid, nullptr,
				      KIV_CANVAS_MAIN | KIV_CANVAS_ACTIVATE | KIV_CANVAS_MIX_AUDIO |
					      KIV_CANVAS_SCENE_REF,
				      false);
}

void kiv_canvas_clear_mix(struct kiv_canvas *canvas)
{
	// Video mixes are not built yet, so no canvas holds one.
	canvas->mix = nullptr;
}

void kiv_canvas_destroy(struct kiv_canvas *canvas)
{
	if (!canvas)
		return;

	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "canvas", canvas);
	signal_handler_signal(kiv->signals, "canvas_destroy", &data);
	signal_handler_signal(canvas->context.signals, "destroy", &data);

	kiv_canvas_clear_mix(canvas);

	if (canvas->flags & KIV_CANVAS_SCENE_REF) {
		mutex_guard lock(&canvas->sources_mutex);
		struct kiv_context *context, *tmp;
		HASH_ITER(hh, canvas->sources, context, tmp)
		{
			const struct kiv_source_info *info = (const struct kiv_source_info *)(const void *)(context + 1);
			if (info->type == KIV_SOURCE_TYPE_SCENE)
				kiv_object_release(context->control->object);
		}
	}

	kiv_context_remove_uuid(&canvas->context, &kiv->data.canvases_mutex, &kiv->data.canvases);
	if (!canvas->context.is_private)
		kiv_context_remove_name(&canvas->context, &kiv->data.canvases_mutex, &kiv->data.named_canvases);

	blog(LOG_DEBUG, "%scanvas '%s' (%s) destroyed", canvas->context.is_private ? "private " : "",
	     canvas->context.name, canvas->context.uuid);

	pthread_mutex_destroy(&canvas->sources_mutex);
	kiv_context_free(&canvas->context);
	view_free(&canvas->view);
	bfree(canvas);
}

kiv_canvas_t *kiv_get_main_canvas(void)
{
	return kiv ? kiv_canvas_get_ref(kiv->data.main_canvas) : nullptr;
}

kiv_canvas_t *kiv_canvas_get_ref(kiv_canvas_t *canvas)
{
	return (kiv_canvas_t *)kiv_object_get_ref(canvas);
}

void kiv_canvas_release(kiv_canvas_t *canvas)
{
	if (!canvas)
		return;
	if (!kiv) {
		blog(LOG_WARNING, "Tried to release a canvas when the KIV core is shut down!");
		return;
	}
	kiv_object_release(canvas);
}

kiv_weak_canvas_t *kiv_canvas_get_weak_canvas(kiv_canvas_t *canvas)
{
	return kiv_object_get_weak_object(canvas);
}

void kiv_weak_canvas_addref(kiv_weak_canvas_t *weak)
{
	kiv_weak_object_addref(weak);
}

void kiv_weak_canvas_release(kiv_weak_canvas_t *weak)
{
	kiv_weak_object_release(weak);
}

kiv_canvas_t *kiv_weak_canvas_get_canvas(kiv_weak_canvas_t *weak)
{
	return (kiv_canvas_t *)kiv_weak_object_get_object(weak);
}

const char *kiv_canvas_get_name(const kiv_canvas_t *canvas)
{
	return kiv_ptr_valid(canvas, "kiv_canvas_get_name") ? canvas->context.name : nullptr;
}

const char *kiv_canvas_get_uuid(const kiv_canvas_t *canvas)
{
	return kiv_ptr_valid(canvas, "kiv_canvas_get_uuid") ? canvas->context.uuid : nullptr;
}

uint32_t kiv_canvas_get_flags(const kiv_canvas_t *canvas)
{
	return kiv_ptr_valid(canvas, "kiv_canvas_get_flags") ? canvas->flags : 0;
}

signal_handler_t *kiv_canvas_get_signal_handler(kiv_canvas_t *canvas)
{
	return kiv_ptr_valid(canvas, "kiv_canvas_get_signal_handler") ? canvas->context.signals : nullptr;
}
