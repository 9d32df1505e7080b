// Services: where a network output sends its stream. Reference-counted objects of
// registered service types, activated and deactivated by the output they are assigned to.

#include "media/output-internal.h"

#include <cstddef>
#include <cstring>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/mutex-guard.h"

namespace {

// Builds service objects from registered types and forwards public calls to the function slots
// those types supply. service_create copies the type's info into the object, creates the type's
// data and then lists the service; an output is linked with service_set_output, which has to
// happen before activation. The active and destroy_pending flags decide the lifetime: the last
// release frees an idle service at once, while an active one waits for kiv_service_deactivate.
// Optional slots are tested before use, and a type without one gets a default answer such as null,
// 0 or true. The functions at the end take a type id and need no instance.
const struct kiv_service_info *find_service_type(const char *id)
{
	return find_registered_type(kiv->service_types, id);
}

// Ends the object for both routes, the last release and a deferred free on deactivation. The
// type's data goes first, while the context is still whole, and is skipped when create returned
// none. The output's pointer is cleared so that it does not dangle, and the name is logged before
// the context that holds it is freed.
void service_free(kiv_service_t *service)
{
	if (service->context.data)
		service->info.destroy(service->context.data);
	if (service->output)
		service->output->service = nullptr;
	blog(LOG_DEBUG, "service '%s' destroyed", service->context.name);
	kiv_context_free(&service->context);
	bfree(service);
}

// The last reference went: an active service lives on until its output deactivates it.
void service_destroy(void *object)
{
	// The parameter is untyped because this function is also handed to kiv_context_init_control as
	// the destroy callback.
	kiv_service_t *service = (kiv_service_t *)object;
	// Leaves the service list right away, even when the memory has to stay until deactivation.
	kiv_context_list_remove(&service->context);
	// kiv_service_deactivate reads this flag to learn that no reference is left and that freeing
	// falls to it.
	service->destroy_pending = true;
	if (!service->active)
		service_free(service);
}

// Returns null when the core is not running, the id is null or unknown, or the context cannot be
// initialised. A type whose create callback fails still yields a service, one with null
// context.data.
kiv_service_t *service_create(const char *id, const char *name, kiv_data_t *settings, kiv_data_t *hotkey_data,
			      bool is_private)
{
	if (!kiv)
		return nullptr;
	const struct kiv_service_info *info = id ? find_service_type(id) : nullptr;
	if (!info) {
		blog(LOG_ERROR, "Service '%s' not found", id ? id : "(null)");
		return nullptr;
	}

	kiv_service_t *service = (kiv_service_t *)bzalloc(sizeof(*service));
	if (!kiv_context_init(&service->context, KIV_OBJ_TYPE_SERVICE, settings, name, nullptr, hotkey_data,
			      is_private)) {
		// No type callback has run yet, so there is only the raw allocation to give back and
		// service_free is not used.
		bfree(service);
		return nullptr;
	}

	// The info struct is copied by value, so later calls read the slots from the service without
	// another lookup. create, destroy, get_name and get_protocol are called without a test for
	// null, so a type has to supply them.
	service->info = *info;
	service->context.data = service->info.create(service->context.settings, service);
	// Logged but not fatal: the object keeps its name and settings, and null data is what
	// service_ready and the context.data tests look for.
	if (!service->context.data)
		blog(LOG_ERROR, "Failed to create service '%s'!", service->context.name);

	kiv_context_init_control(&service->context, service, service_destroy);
	// Listing comes last, so a service found through the list already has its info, data and
	// control set up.
	kiv_context_list_add(&service->context, &kiv->data.services_mutex, &kiv->data.first_service);
	blog(LOG_DEBUG, "service '%s' (%s) created", service->context.name, id);
	return service;
}

bool service_valid(const kiv_service_t *service, const char *func)
{
	return kiv_ptr_valid(service, func);
}

// Valid and with its type's data: the queries that forward to a slot need both.
bool service_ready(const kiv_service_t *service, const char *func)
{
	return service_valid(service, func) && service->context.data;
}

} // namespace

// Finds the module that lists an id. kind_offset is the byte offset of one id array inside
// kiv_module, so the same search serves several kinds of object; kiv_service_get_module passes the
// offset of services. The first match wins, and null means a null id, no core or no listing.
struct kiv_module *find_module_listing(const char *id, size_t kind_offset)
{
	if (!kiv || !id)
		return nullptr;
	// Modules in the first list win over disabled ones, which are searched too so that their ids
	// can still be traced to a module.
	struct kiv_module *lists[] = {kiv->first_module, kiv->first_disabled_module};
	for (struct kiv_module *first : lists) {
		for (struct kiv_module *module = first; module; module = module->next) {
			// The cast is unchecked: the offset must lead to a darray whose elements are char
			// pointers.
			const auto *ids = (const struct darray *)(const void *)((const char *)module + kind_offset);
			for (size_t i = 0; i < ids->num; i++) {
				if (strcmp(((char *const *)ids->array)[i], id) == 0)
					return module;
			}
		}
	}
	return nullptr;
}

// Sets the service's side of the link only; output->service is left to the caller.
void service_set_output(kiv_service_t *service, kiv_output_t *output)
{
	service->output = output;
}

kiv_output_t *service_get_output(const kiv_service_t *service)
{
	return service->output;
}

/* ------------------------------------------------------------------------- */
/* Creation and references */

kiv_service_t *kiv_service_create(const char *id, const char *name, kiv_data_t *settings, kiv_data_t *hotkey_data)
{
	return service_create(id, name, settings, hotkey_data, false);
}

kiv_service_t *kiv_service_create_private(const char *id, const char *name, kiv_data_t *settings)
{
	return service_create(id, name, settings, nullptr, true);
}

void kiv_service_release(kiv_service_t *service)
{
	if (!service)
		return;
	// Saved first, because service_destroy may free the service and the control is still needed
	// afterwards.
	struct kiv_weak_ref *control = service->context.control;
	if (kiv_weak_ref_release(control)) {
		service_destroy(service);
		// Dropped only after destruction, through the saved pointer, since the service may be gone
		// by now.
		kiv_weak_ref_drop(control);
	}
}

kiv_service_t *kiv_service_get_ref(kiv_service_t *service)
{
	return (kiv_service_t *)kiv_object_get_ref(service);
}

kiv_weak_service_t *kiv_service_get_weak_service(kiv_service_t *service)
{
	return kiv_object_get_weak_object(service);
}

void kiv_weak_service_addref(kiv_weak_service_t *weak)
{
	kiv_weak_object_addref(weak);
}

void kiv_weak_service_release(kiv_weak_service_t *weak)
{
	kiv_weak_object_release(weak);
}

kiv_service_t *kiv_weak_service_get_service(kiv_weak_service_t *weak)
{
	return (kiv_service_t *)kiv_weak_object_get_object(weak);
}

bool kiv_weak_service_references_service(kiv_weak_service_t *weak, kiv_service_t *service)
{
	return kiv_weak_object_references_object(weak, service);
}

/* ------------------------------------------------------------------------- */
/* Used by outputs */

void kiv_service_activate(kiv_service_t *service)
{
	if (!service_valid(service, "kiv_service_activate"))
		return;
	if (!service->output) {
		blog(LOG_WARNING, "kiv_service_activate: service '%s' is not assigned to an output",
		     service->context.name);
		return;
	}
	// A repeated call does nothing, so the type's activate slot runs once per active period.
	if (service->active)
		return;
	if (service->context.data && service->info.activate)
		service->info.activate(service->context.data, service->context.settings);
	// Set even when the type has no activate slot or no data, because deferred destruction depends
	// on this flag and not on the slot.
	service->active = true;
}

// Stops an active service and settles what was put off meanwhile. For example, a last release
// while active only sets destroy_pending; this call then clears active and frees the service, so
// the caller must not use the pointer afterwards. An idle service returns early with its link
// intact, whatever remove says.
void kiv_service_deactivate(kiv_service_t *service, bool remove)
{
	if (!service_valid(service, "kiv_service_deactivate"))
		return;
	if (!service->output) {
		blog(LOG_WARNING, "kiv_service_deactivate: service '%s' is not assigned to an output",
		     service->context.name);
		return;
	}
	if (!service->active)
		return;
	if (service->context.data && service->info.deactivate)
		service->info.deactivate(service->context.data);
	service->active = false;

	// Tested before remove, since service_free clears the output's pointer itself and the service
	// cannot be touched after it.
	if (service->destroy_pending) {
		service_free(service);
	} else if (remove) {
		// Both sides forget the link: an output still pointing here would reach a freed
		// service once the service's last reference goes.
		service->output->service = nullptr;
		service->output = nullptr;
	}
}

bool kiv_service_initialize(kiv_service_t *service, kiv_output_t *output)
{
	if (!service_valid(service, "kiv_service_initialize") || !kiv_ptr_valid(output, "kiv_service_initialize"))
		return false;
	// A type without this slot has nothing to prepare, which counts as success.
	if (!service->info.initialize)
		return true;
	return service->info.initialize(service->context.data, output);
}

bool kiv_service_can_try_to_connect(kiv_service_t *service)
{
	if (!service_valid(service, "kiv_service_can_try_to_connect"))
		return false;
	// Without the slot the type sets no condition, so connecting is allowed.
	if (!service->info.can_try_to_connect)
		return true;
	return service->info.can_try_to_connect(service->context.data);
}

/* ------------------------------------------------------------------------- */
/* Queries */

const char *kiv_service_get_protocol(const kiv_service_t *service)
{
	if (!service_ready(service, "kiv_service_get_protocol"))
		return nullptr;
	return service->info.get_protocol(service->context.data);
}

const char *kiv_service_get_connect_info(const kiv_service_t *service, uint32_t type)
{
	// Null covers an invalid service, missing type data and a type without the slot; the caller
	// cannot tell these apart.
	if (!service_ready(service, "kiv_service_get_connect_info") || !service->info.get_connect_info)
		return nullptr;
	return service->info.get_connect_info(service->context.data, type);
}

const char *kiv_service_get_preferred_output_type(const kiv_service_t *service)
{
	if (!service_ready(service, "kiv_service_get_preferred_output_type") || !service->info.get_output_type)
		return nullptr;
	return service->info.get_output_type(service->context.data);
}

void kiv_service_get_max_fps(const kiv_service_t *service, int *fps)
{
	if (!service_valid(service, "kiv_service_get_max_fps") || !kiv_ptr_valid(fps, "kiv_service_get_max_fps"))
		return;
	*fps = 0;
	// fps already holds 0, which is what the caller reads if the type has no data or no slot.
	if (service->context.data && service->info.get_max_fps)
		service->info.get_max_fps(service->context.data, fps);
}

void kiv_service_get_max_bitrate(const kiv_service_t *service, int *video_bitrate, int *audio_bitrate)
{
	// Either pointer may be null. Both results are zeroed before the service is checked, so even a
	// null service leaves defined values.
	if (video_bitrate)
		*video_bitrate = 0;
	if (audio_bitrate)
		*audio_bitrate = 0;
	if (!service_ready(service, "kiv_service_get_max_bitrate") || !service->info.get_max_bitrate)
		return;
	// A null result pointer is passed on as it is, so the slot has to test each one before
	// writing.
	service->info.get_max_bitrate(service->context.data, video_bitrate, audio_bitrate);
}

void kiv_service_get_supported_resolutions(const kiv_service_t *service, struct kiv_service_resolution **resolutions,
					   size_t *count)
{
	// Unlike the bitrate query, both result pointers are required here, and nothing is written if
	// one is missing.
	if (!service_valid(service, "kiv_service_get_supported_resolutions") ||
	    !kiv_ptr_valid(resolutions, "kiv_service_get_supported_resolutions") ||
	    !kiv_ptr_valid(count, "kiv_service_get_supported_resolutions"))
		return;
	*resolutions = nullptr;
	*count = 0;
	if (service->context.data && service->info.get_supported_resolutions)
		service->info.get_supported_resolutions(service->context.data, resolutions, count);
}

const char **kiv_service_get_supported_video_codecs(const kiv_service_t *service)
{
	if (!service_ready(service, "kiv_service_get_supported_video_codecs") ||
	    !service->info.get_supported_video_codecs)
		return nullptr;
	return service->info.get_supported_video_codecs(service->context.data);
}

const char **kiv_service_get_supported_audio_codecs(const kiv_service_t *service)
{
	if (!service_ready(service, "kiv_service_get_supported_audio_codecs") ||
	    !service->info.get_supported_audio_codecs)
		return nullptr;
	return service->info.get_supported_audio_codecs(service->context.data);
}

void kiv_service_apply_encoder_settings(kiv_service_t *service, kiv_data_t *video_encoder_settings,
					kiv_data_t *audio_encoder_settings)
{
	if (!service_valid(service, "kiv_service_apply_encoder_settings") || !service->info.apply_encoder_settings)
		return;
	// One settings object is enough for the call; the slot then gets null for the other.
	if (video_encoder_settings || audio_encoder_settings)
		service->info.apply_encoder_settings(service->context.data, video_encoder_settings,
						     audio_encoder_settings);
}

void kiv_service_update(kiv_service_t *service, kiv_data_t *settings)
{
	if (!service_valid(service, "kiv_service_update"))
		return;
	// New values go into the service's own settings first, so the slot below sees the combined
	// settings rather than just the argument. A type without an update slot still has them stored.
	kiv_data_apply(service->context.settings, settings);
	if (service->info.update)
		service->info.update(service->context.data, service->context.settings);
}

kiv_properties_t *kiv_service_properties(const kiv_service_t *service)
{
	if (!service_valid(service, "kiv_service_properties") || !service->info.get_properties)
		return nullptr;
	kiv_properties_t *props = service->info.get_properties(service->context.data);
	// The type builds the properties; the service's current settings are then applied to them
	// before they are handed out.
	kiv_properties_apply_settings(props, service->context.settings);
	return props;
}

/* ------------------------------------------------------------------------- */
/* Accessors */

const char *kiv_service_get_name(const kiv_service_t *service)
{
	return service_valid(service, "kiv_service_get_name") ? service->context.name : nullptr;
}

const char *kiv_service_get_id(const kiv_service_t *service)
{
	return service_valid(service, "kiv_service_get_id") ? service->info.id : nullptr;
}

// Gives the same string as kiv_service_get_id: both read the id of the registered type.
const char *kiv_service_get_type(const kiv_service_t *service)
{
	return service_valid(service, "kiv_service_get_type") ? service->info.id : nullptr;
}

kiv_data_t *kiv_service_get_settings(const kiv_service_t *service)
{
	if (!service_valid(service, "kiv_service_get_settings"))
		return nullptr;
	// The caller receives its own reference and has to release it.
	kiv_data_addref(service->context.settings);
	return service->context.settings;
}

signal_handler_t *kiv_service_get_signal_handler(const kiv_service_t *service)
{
	// Handed out without taking a reference, unlike the settings.
	return service_valid(service, "kiv_service_get_signal_handler") ? service->context.signals : nullptr;
}

proc_handler_t *kiv_service_get_proc_handler(const kiv_service_t *service)
{
	return service_valid(service, "kiv_service_get_proc_handler") ? service->context.procs : nullptr;
}

void *kiv_service_get_type_data(kiv_service_t *service)
{
	// This is the pointer registered with the type, not the per-instance data in context.data.
	return service_valid(service, "kiv_service_get_type_data") ? service->info.type_data : nullptr;
}

/* ------------------------------------------------------------------------- */
/* By type id */

const char *kiv_service_get_display_name(const char *id)
{
	// The core and the id are tested before the lookup, which reads kiv and would fail without it.
	const struct kiv_service_info *info = kiv && id ? find_service_type(id) : nullptr;
	return info ? info->get_name(info->type_data) : nullptr;
}

kiv_data_t *kiv_service_defaults(const char *id)
{
	// An unknown id reaches the helper as null, just like a null id or a core that is not running.
	return registered_type_defaults(kiv && id ? find_service_type(id) : nullptr);
}

kiv_properties_t *kiv_get_service_properties(const char *id)
{
	return registered_type_properties(kiv && id ? find_service_type(id) : nullptr);
}

kiv_module_t *kiv_service_get_module(const char *id)
{
	// Disabled modules are searched as well, so a result does not mean that the type is
	// registered.
	return find_module_listing(id, MODULE_LIST_OFFSET(services));
}

enum kiv_module_load_state kiv_service_load_state(const char *id)
{
	return module_load_state(kiv_service_get_module(id));
}
