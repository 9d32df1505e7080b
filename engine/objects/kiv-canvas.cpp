// Canvases: named objects owning a set of scenes and 64 output channels. The engine
// always has the main canvas "Main".

#include "objects/kiv-internal.h"
#include "objects/kiv-video-internal.h"

#include <cstring>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/calldata.h"
#include "foundation/mutex-guard.h"
#include "foundation/signal.h"

namespace {

// Builds, announces, saves and destroys canvases, and ties sources to their channels and scene
// tables. Creation goes through canvas_create_internal, which sets up context, signals, mutex,
// view and an optional mix in that order; kiv_canvas_destroy is registered as the end of the
// object's life. A channel owns a strong reference to its source, while a bound source points back
// at its canvas with a weak one. With KIV_CANVAS_SCENE_REF the canvas also owns a strong reference
// to each bound scene. The mix points into the canvas's view, so it has to go before the view
// does.
constexpr const char *main_canvas_uuid = "3f8a2c71-5e04-4b19-8d62-a07c94e1b5d3";

// Each new canvas gets these declarations on its own signal handler. The "in out" source of
// channel_change is the one parameter whose value is read back after the handlers have run.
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
	// The parameters are laid out in this block on the stack, so there is nothing to free after
	// the signal.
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

// Tests the type and not the id, so a group passes as well.
bool is_scene(const kiv_source_t *source)
{
	return source->info.type == KIV_SOURCE_TYPE_SCENE;
}

// Runs after the name has changed: the new name comes from the context, and the caller must have
// kept a copy of the old one. Private canvases are announced on their own handler only.
void canvas_rename_signal(struct kiv_canvas *canvas, const char *prev_name)
{
	uint8_t stack[256];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "canvas", canvas);
	calldata_set_string(&data, "new_name", canvas->context.name);
	calldata_set_string(&data, "prev_name", prev_name);
	signal_handler_signal(canvas->context.signals, "rename", &data);
	if (!canvas->context.is_private)
		signal_handler_signal(kiv->signals, "canvas_rename", &data);
}

// Makes a mix from the canvas's stored settings and lists it; false when none could be made.
bool attach_new_mix(struct kiv_canvas *canvas)
{
	// Without graphics there is nothing to render with, and the canvas stays as it was.
	if (!kiv->video.graphics)
		return false;
	struct kiv_video_mix *mix = kiv_video_mix_create(&canvas->ovi);
	if (!mix)
		return false;
	// The view and the audio flag are set before the mix is listed, so code that walks the list
	// finds them filled in. The mix borrows the view's address and must not outlive the canvas.
	mix->view = &canvas->view;
	mix->mix_audio = (canvas->flags & KIV_CANVAS_MIX_AUDIO) != 0;
	canvas->mix = mix;
	kiv_video_mix_append(mix);
	return true;
}

// Returns null when a required part cannot be set up, after undoing the earlier parts in reverse
// order. The canvas is entered in the shared tables last, so a half-built one cannot be found
// there.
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
	// The view's type is handed on whenever a channel activates or deactivates a source, so this
	// flag decides whether sources shown on the canvas count towards the main view or an auxiliary
	// one.
	if (!kiv_view_init(&canvas->view, (flags & KIV_CANVAS_ACTIVATE) ? KIV_MAIN_VIEW : KIV_AUX_VIEW)) {
		pthread_mutex_destroy(&canvas->sources_mutex);
		kiv_context_free(&canvas->context);
		bfree(canvas);
		return nullptr;
	}

	// Reference counting starts only once no step can fail any more; the failure paths above free
	// the memory directly.
	kiv_context_init_control(&canvas->context, canvas, canvas_destroy_cb);

	// A failed mix leaves the canvas without video.
	if (ovi) {
		// The settings are copied, so the caller's structure need not outlive the call.
		canvas->ovi = *ovi;
		attach_new_mix(canvas);
	}

	// Private canvases are listed by uuid too, which lets kiv_free_canvas_mixes reach them. Only
	// public ones can be found by name.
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

// Starts without video settings and so without a mix. This is the one place that sets
// KIV_CANVAS_MAIN; the public creation and loading calls mask it out.
struct kiv_canvas *kiv_create_main_canvas(void)
{
	return canvas_create_internal("Main", main_canvas_uuid, nullptr,
				      KIV_CANVAS_MAIN | KIV_CANVAS_ACTIVATE | KIV_CANVAS_MIX_AUDIO |
					      KIV_CANVAS_SCENE_REF,
				      false);
}

void kiv_canvas_clear_mix(struct kiv_canvas *canvas)
{
	// The pointer is cleared before the mix is destroyed, so the canvas already reports no video
	// while the mix goes away.
	struct kiv_video_mix *mix = canvas->mix;
	canvas->mix = nullptr;
	kiv_video_mix_remove_and_destroy(mix);
}

void kiv_free_canvas_mixes(void)
{
	// Walks the uuid table, which holds public and private canvases alike, and keeps it locked so
	// that none is added or removed meanwhile.
	mutex_guard lock(&kiv->data.canvases_mutex);
	for (struct kiv_context *context = kiv->data.canvases; context;
	     context = (struct kiv_context *)context->hh_uuid.next)
		kiv_canvas_clear_mix((struct kiv_canvas *)context->control->object);
}

// With settings, replaces the stored ones and builds a mix from them. With null, rebuilds an
// existing mix from the stored settings; a canvas that has no mix is left alone, which counts as
// success and sends no signal.
bool kiv_canvas_reset_video_internal(struct kiv_canvas *canvas, struct kiv_video_info *ovi)
{
	if (ovi) {
		kiv_canvas_clear_mix(canvas);
		canvas->ovi = *ovi;
	} else {
		if (!canvas->mix)
			return true;
		kiv_canvas_clear_mix(canvas);
	}

	// The outcome is read from canvas->mix at the end, so both signals go out even when no mix
	// could be made.
	attach_new_mix(canvas);

	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "canvas", canvas);
	signal_handler_signal(kiv->signals, "canvas_video_reset", &data);
	signal_handler_signal(canvas->context.signals, "video_reset", &data);
	return canvas->mix != nullptr;
}

void kiv_canvas_destroy(struct kiv_canvas *canvas)
{
	if (!canvas)
		return;

	// Handlers are told first, while the mix, the sources and the name are all still in place.
	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "canvas", canvas);
	signal_handler_signal(kiv->signals, "canvas_destroy", &data);
	signal_handler_signal(canvas->context.signals, "destroy", &data);

	kiv_canvas_clear_mix(canvas);

	// Gives back the references that kiv_canvas_insert_source took for scenes still bound here.
	// HASH_ITER fetches the next element before the body runs, so a release that frees the current
	// one does not break the walk.
	if (canvas->flags & KIV_CANVAS_SCENE_REF) {
		mutex_guard lock(&canvas->sources_mutex);
		struct kiv_context *context, *tmp;
		HASH_ITER(hh, canvas->sources, context, tmp)
		{
			// The source's info is read from the memory directly behind its context, so the two
			// must stay adjacent in the source structure.
			const struct kiv_source_info *info = (const struct kiv_source_info *)(const void *)(context + 1);
			if (info->type == KIV_SOURCE_TYPE_SCENE)
				kiv_object_release(context->control->object);
		}
	}

	kiv_context_remove_uuid(&canvas->context, &kiv->data.canvases_mutex, &kiv->data.canvases);
	if (!canvas->context.is_private)
		kiv_context_remove_name(&canvas->context, &kiv->data.canvases_mutex, &kiv->data.named_canvases);

	// Logged before the context is freed, since the name and uuid belong to it.
	blog(LOG_DEBUG, "%scanvas '%s' (%s) destroyed", canvas->context.is_private ? "private " : "",
	     canvas->context.name, canvas->context.uuid);

	pthread_mutex_destroy(&canvas->sources_mutex);
	kiv_context_free(&canvas->context);
	kiv_view_free(&canvas->view);
	bfree(canvas);
}

// Hands out a new reference, which the caller has to release.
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
	// Destroying a canvas needs the core's signals and tables, so after shutdown the release is
	// dropped with a warning.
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

// Turns a weak reference into a strong one. The result is null once the canvas is gone, so callers
// must check it, and must release it otherwise.
kiv_canvas_t *kiv_weak_canvas_get_canvas(kiv_weak_canvas_t *weak)
{
	return (kiv_canvas_t *)kiv_weak_object_get_object(weak);
}

const char *kiv_canvas_get_name(const kiv_canvas_t *canvas)
{
	// The string is the canvas's own and not a copy.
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

/* ------------------------------------------------------------------------- */
/* Creation, saving and loading */

kiv_canvas_t *kiv_canvas_create(const char *name, struct kiv_video_info *ovi, uint32_t flags)
{
	if (!kiv)
		return nullptr;
	// KIV_CANVAS_MAIN is masked out because it would make the canvas impossible to remove, rename
	// or give new video settings through the public calls.
	return canvas_create_internal(name, nullptr, ovi, flags & ~KIV_CANVAS_MAIN, false);
}

kiv_canvas_t *kiv_canvas_create_private(const char *name, struct kiv_video_info *ovi, uint32_t flags)
{
	if (!kiv)
		return nullptr;
	return canvas_create_internal(name, nullptr, ovi, flags & ~KIV_CANVAS_MAIN, true);
}

kiv_canvas_t *kiv_load_canvas(kiv_data_t *data)
{
	if (!kiv || !kiv_ptr_valid(data, "kiv_load_canvas"))
		return nullptr;
	const char *name = kiv_data_get_string(data, "name");
	const char *uuid = kiv_data_get_string(data, "uuid");
	bool is_private = kiv_data_get_bool(data, "private");
	// Saved flags may contain KIV_CANVAS_MAIN, as kiv_save_canvas writes them unfiltered, so it is
	// masked out here. No video settings are stored, and a loaded canvas starts without a mix.
	uint32_t flags = (uint32_t)kiv_data_get_int(data, "flags") & ~KIV_CANVAS_MAIN;
	return canvas_create_internal(name, uuid, nullptr, flags, is_private);
}

kiv_data_t *kiv_save_canvas(kiv_canvas_t *canvas)
{
	if (!kiv_ptr_valid(canvas, "kiv_save_canvas"))
		return nullptr;
	// Ephemeral and removed canvases are not saved; the caller gets null for them and has to skip
	// it.
	if (canvas->flags & (KIV_CANVAS_EPHEMERAL | KIV_CANVAS_REMOVED))
		return nullptr;

	kiv_data_t *data = kiv_data_create();
	kiv_data_set_string(data, "name", canvas->context.name);
	kiv_data_set_string(data, "uuid", canvas->context.uuid);
	kiv_data_set_bool(data, "private", canvas->context.is_private);
	kiv_data_set_int(data, "flags", canvas->flags);
	return data;
}

/* ------------------------------------------------------------------------- */
/* Removal and renaming */

bool kiv_canvas_removed(kiv_canvas_t *canvas)
{
	// An invalid canvas counts as removed.
	return kiv_ptr_valid(canvas, "kiv_canvas_removed") ? (canvas->flags & KIV_CANVAS_REMOVED) != 0 : true;
}

// Marks the canvas and asks its holders, by signal, to let go of it. The canvas itself is
// destroyed only when the last reference is released.
void kiv_canvas_remove(kiv_canvas_t *canvas)
{
	if (!kiv_ptr_valid(canvas, "kiv_canvas_remove"))
		return;
	if (canvas->flags & (KIV_CANVAS_MAIN | KIV_CANVAS_REMOVED))
		return;
	// Holds the canvas through the signals, since a handler may release what would otherwise be
	// the last reference.
	if (!kiv_canvas_get_ref(canvas))
		return;

	// Set before the signals, so a handler that calls this function again returns at once.
	canvas->flags |= KIV_CANVAS_REMOVED;
	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "canvas", canvas);
	signal_handler_signal(kiv->signals, "canvas_remove", &data);
	signal_handler_signal(canvas->context.signals, "remove", &data);
	kiv_canvas_release(canvas);
}

void kiv_canvas_set_name(kiv_canvas_t *canvas, const char *name)
{
	if (!kiv_ptr_valid(canvas, "kiv_canvas_set_name") || !name || !*name)
		return;
	if (canvas->flags & KIV_CANVAS_MAIN)
		return;
	// Setting the current name again sends no signal.
	if (canvas->context.name && strcmp(name, canvas->context.name) == 0)
		return;

	// Renaming replaces the stored name, and the signal still needs the old one.
	char *prev_name = bstrdup(canvas->context.name);
	// Private canvases are not in the name table, so only public ones need their entry moved to
	// the new key.
	if (canvas->context.is_private)
		kiv_context_set_name(&canvas->context, name);
	else
		kiv_context_rename_registered(&canvas->context, name, &kiv->data.named_canvases);
	canvas_rename_signal(canvas, prev_name);
	bfree(prev_name);
}

/* ------------------------------------------------------------------------- */
/* Video */

bool kiv_canvas_has_video(kiv_canvas_t *canvas)
{
	return kiv_ptr_valid(canvas, "kiv_canvas_has_video") && canvas->mix != nullptr;
}

bool kiv_canvas_get_video_info(kiv_canvas_t *canvas, struct kiv_video_info *ovi)
{
	if (!kiv_ptr_valid(canvas, "kiv_canvas_get_video_info") || !kiv_ptr_valid(ovi, "kiv_canvas_get_video_info"))
		return false;
	// Stored settings are reported only while a mix exists, so a canvas whose mix failed counts as
	// having no video.
	if (!kiv || !kiv->video.graphics || !canvas->mix)
		return false;
	*ovi = canvas->ovi;
	return true;
}

bool kiv_canvas_reset_video(kiv_canvas_t *canvas, struct kiv_video_info *ovi)
{
	if (!kiv || !kiv_ptr_valid(canvas, "kiv_canvas_reset_video"))
		return false;
	// Refused for the main canvas, and for any canvas while video is active.
	if ((canvas->flags & KIV_CANVAS_MAIN) || kiv_video_active())
		return false;
	return kiv_canvas_reset_video_internal(canvas, ovi);
}

video_t *kiv_canvas_get_video(const kiv_canvas_t *canvas)
{
	if (!kiv_ptr_valid(canvas, "kiv_canvas_get_video"))
		return nullptr;
	return canvas->mix ? canvas->mix->video : nullptr;
}

void kiv_canvas_render(kiv_canvas_t *canvas)
{
	if (kiv_ptr_valid(canvas, "kiv_canvas_render"))
		kiv_view_render(&canvas->view);
}

/* ------------------------------------------------------------------------- */
/* Channels */

void kiv_canvas_set_channel(kiv_canvas_t *canvas, uint32_t channel, kiv_source_t *source)
{
	// Valid channels run from 0 to KIV_MAX_CHANNELS - 1.
	if (!kiv_ptr_valid(canvas, "kiv_canvas_set_channel") || channel >= KIV_MAX_CHANNELS)
		return;

	struct kiv_view *view = &canvas->view;
	// Held until the slot is written, so two calls for one view cannot both replace the same
	// previous source. The channel_change handlers therefore run with this lock held.
	pthread_mutex_lock(&view->channels_mutex);

	// This reference is the one the channel will own. If the source is already in the slot, the
	// slot has its own, and the extra one is given back.
	source = kiv_source_get_ref(source);
	kiv_source_t *prev_source = view->channels[channel];
	if (source == prev_source) {
		pthread_mutex_unlock(&view->channels_mutex);
		kiv_source_release(source);
		return;
	}

	uint8_t stack[256];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "canvas", canvas);
	calldata_set_int(&data, "channel", channel);
	calldata_set_ptr(&data, "prev_source", prev_source);
	calldata_set_ptr(&data, "source", source);
	signal_handler_signal(canvas->context.signals, "channel_change", &data);
	if (canvas == kiv->data.main_canvas)
		signal_handler_signal(kiv->signals, "channel_change", &data);
	// A handler may put another source in the block: the channel takes whatever it holds.
	source = (kiv_source_t *)calldata_ptr(&data, "source");

	view->channels[channel] = source;
	pthread_mutex_unlock(&view->channels_mutex);

	// Activation happens after the lock is dropped. The old source is deactivated before the
	// channel's reference to it is released, as that may be the last one.
	if (source)
		kiv_source_activate(source, view->type);
	if (prev_source) {
		kiv_source_deactivate(prev_source, view->type);
		kiv_source_release(prev_source);
	}
}

kiv_source_t *kiv_canvas_get_channel(kiv_canvas_t *canvas, uint32_t channel)
{
	if (!kiv_ptr_valid(canvas, "kiv_canvas_get_channel") || channel >= KIV_MAX_CHANNELS)
		return nullptr;
	// The lock keeps a concurrent kiv_canvas_set_channel from releasing the source before the
	// caller's reference is taken.
	mutex_guard lock(&canvas->view.channels_mutex);
	return kiv_source_get_ref(canvas->view.channels[channel]);
}

void kiv_set_output_source(uint32_t channel, kiv_source_t *source)
{
	if (kiv)
		kiv_canvas_set_channel(kiv->data.main_canvas, channel, source);
}

kiv_source_t *kiv_get_output_source(uint32_t channel)
{
	return kiv ? kiv_canvas_get_channel(kiv->data.main_canvas, channel) : nullptr;
}

/* ------------------------------------------------------------------------- */
/* Canvas-bound sources */

void kiv_canvas_insert_source(struct kiv_canvas *canvas, kiv_source_t *source)
{
	if (!canvas || !source)
		return;

	// Taken before the source leaves its former canvas, whose own reference may be the last one.
	// It is given back in kiv_canvas_remove_source or when this canvas is destroyed.
	if ((canvas->flags & KIV_CANVAS_SCENE_REF) && is_scene(source))
		kiv_source_get_ref(source);

	// A source belongs to one canvas at a time, so it leaves the old one first.
	if (source->canvas)
		kiv_canvas_remove_source(source);

	// A weak reference, so that a bound source does not keep its canvas alive.
	source->canvas = kiv_canvas_get_weak_canvas(canvas);
	kiv_context_insert_name(&source->context, &canvas->sources_mutex, &canvas->sources);

	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "canvas", canvas);
	calldata_set_ptr(&data, "source", source);
	signal_handler_signal(canvas->context.signals, "source_add", &data);
}

void kiv_canvas_remove_source(kiv_source_t *source)
{
	if (!source || !source->canvas)
		return;

	// The strong reference keeps the canvas alive to the end of the function. If the canvas is
	// already gone, dropping the weak reference is all that remains to be done.
	kiv_canvas_t *canvas = kiv_weak_canvas_get_canvas(source->canvas);
	kiv_weak_canvas_release(source->canvas);
	source->canvas = nullptr;
	if (!canvas)
		return;

	kiv_context_remove_name(&source->context, &canvas->sources_mutex, &canvas->sources);

	uint8_t stack[128];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "canvas", canvas);
	calldata_set_ptr(&data, "source", source);
	signal_handler_signal(canvas->context.signals, "source_remove", &data);

	if ((canvas->flags & KIV_CANVAS_SCENE_REF) && is_scene(source))
		kiv_source_release(source);

	kiv_canvas_remove_group_items(canvas, source);

	kiv_canvas_release(canvas);
}

void kiv_canvas_rename_source(kiv_source_t *source, const char *name)
{
	// A source that has no canvas, or whose canvas is gone, keeps its name and sends no signal.
	kiv_canvas_t *canvas = source->canvas ? kiv_weak_canvas_get_canvas(source->canvas) : nullptr;
	if (!canvas)
		return;

	char *prev_name = bstrdup(source->context.name);
	{
		// The lock covers the change of key alone and is released before any handler runs.
		mutex_guard lock(&canvas->sources_mutex);
		kiv_context_rename_registered(&source->context, name, &canvas->sources);
	}

	uint8_t stack[256];
	calldata_t data;
	calldata_init_fixed(&data, stack, sizeof(stack));
	calldata_set_ptr(&data, "source", source);
	// Read back from the context, so handlers see the name that was actually stored.
	calldata_set_string(&data, "new_name", source->context.name);
	calldata_set_string(&data, "prev_name", prev_name);
	signal_handler_signal(source->context.signals, "rename", &data);
	signal_handler_signal(canvas->context.signals, "source_rename", &data);
	// Renames on the main canvas are also announced on the core's handler; those on other canvases
	// stay with the source and its canvas.
	if (canvas == kiv->data.main_canvas)
		signal_handler_signal(kiv->signals, "source_rename", &data);

	bfree(prev_name);
	kiv_canvas_release(canvas);
}
