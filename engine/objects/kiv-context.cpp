// Object headers, strong and weak references, plain lists and the name and UUID
// registries, lookups and enumerations.

#include "objects/kiv-internal.h"

#include <cstring>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/dstr.h"
#include "foundation/mutex-guard.h"
#include "foundation/os-file.h"
#include "foundation/proc.h"
#include "foundation/signal.h"

namespace {

// The text form of a UUID is 32 hex digits and 4 hyphens, so 36 characters. Text of another length
// matches nothing in a lookup and is not kept by kiv_context_init.
constexpr size_t uuid_len = 36;

// A private object given no name keeps none; every other object gets a name.
char *make_context_name(const char *name, bool is_private)
{
	// Only a null name leaves a private object nameless. An empty string falls through and gets a
	// generated name, as for a public object.
	if (is_private && !name)
		return nullptr;
	if (!name || !*name) {
		// The counter is atomic, so threads naming objects at the same time get different numbers:
		// from 0 the first name is __unnamed0000 and the next __unnamed0001. Without a core the
		// number is 0.
		long long index = kiv ? __atomic_fetch_add(&kiv->data.unnamed_index, 1, __ATOMIC_SEQ_CST) : 0;
		struct dstr unnamed = {};
		dstr_printf(&unnamed, "__unnamed%04lld", index);
		// The buffer passes to the caller, which frees it just like the bstrdup copy below.
		return unnamed.array;
	}
	return bstrdup(name);
}

// Takes neither lock nor reference, so the caller must hold the registry's mutex for as long as it
// uses the result.
struct kiv_context *find_name(struct kiv_context *first, const char *name)
{
	struct kiv_context *found = nullptr;
	if (first && name)
		HASH_FIND(hh, first, name, strlen(name), found);
	return found;
}

struct kiv_context *find_uuid(struct kiv_context *first, const char *uuid)
{
	struct kiv_context *found = nullptr;
	// The hash lookup reads exactly uuid_len bytes, so shorter text has to be turned away before
	// it.
	if (first && uuid && strlen(uuid) == uuid_len)
		HASH_FIND(hh_uuid, first, uuid, uuid_len, found);
	return found;
}

void add_name(struct kiv_context **first, struct kiv_context *context)
{
	// uthash keeps the pointer to the key, not a copy. The name must stay allocated and unchanged
	// while the context is in the table.
	HASH_ADD_KEYPTR(hh, *first, context->name, strlen(context->name), context);
}

void add_uuid(struct kiv_context **first, struct kiv_context *context)
{
	// hh_uuid is a second handle beside hh, which lets one context sit in a name table and a UUID
	// table at once.
	HASH_ADD_KEYPTR(hh_uuid, *first, context->uuid, uuid_len, context);
}

// Takes a strong reference while the caller holds the registry's mutex.
void *context_get_ref(struct kiv_context *context)
{
	// A context can still be in a registry after its last strong reference has gone. Its count is
	// then -1, the attempt fails and the lookup reports nothing.
	if (!context || !kiv_weak_ref_get_ref(context->control))
		return nullptr;
	return context->control->object;
}

// The head is passed by address and read only once the mutex is held, because an insert or delete
// may change it.
void *find_name_ref(pthread_mutex_t *mutex, struct kiv_context **first, const char *name)
{
	mutex_guard lock(mutex);
	return context_get_ref(find_name(*first, name));
}

void *find_uuid_ref(pthread_mutex_t *mutex, struct kiv_context **first, const char *uuid)
{
	mutex_guard lock(mutex);
	return context_get_ref(find_uuid(*first, uuid));
}

// Plain lists have no hash: walk them, skipping private objects.
void *find_list_ref(pthread_mutex_t *mutex, struct kiv_context *const *first, const char *name)
{
	mutex_guard lock(mutex);
	for (struct kiv_context *context = *first; context; context = context->next) {
		if (!context->is_private && context->name && strcmp(context->name, name) == 0)
			return context_get_ref(context);
	}
	return nullptr;
}

const struct kiv_source_info *source_info(const struct kiv_context *context)
{
	// The source info is read from the memory directly behind the header. This depends on that
	// member order and is valid only for the context of a source.
	return (const struct kiv_source_info *)(const void *)(context + 1);
}

struct kiv_context *context_of(void *object)
{
	// The header is the first member of each object type, so both pointers have the same address.
	// Putting a member before the header would break this cast.
	return (struct kiv_context *)object;
}

using enum_proc_t = bool (*)(void *param, void *object);

void enum_list(pthread_mutex_t *mutex, struct kiv_context *const *first, enum_proc_t enum_proc, void *param)
{
	// The mutex stays held across the callbacks, so another thread that adds to or removes from
	// this list waits until the walk ends.
	mutex_guard lock(mutex);
	struct kiv_context *context = *first;
	while (context) {
		// Read before the callback runs, so the walk no longer needs this entry when the callback
		// returns.
		struct kiv_context *next = context->next;
		if (!enum_proc(param, context->control ? context->control->object : context))
			break;
		context = next;
	}
}

} // namespace

/* ------------------------------------------------------------------------- */
/* Header set-up and teardown */

bool kiv_context_init(struct kiv_context *context, enum kiv_obj_type type, kiv_data_t *settings, const char *name,
		      const char *uuid, kiv_data_t *hotkey_data, bool is_private)
{
	// Clearing first leaves prev_next and the other pointers null, which lets kiv_context_free run
	// on a half-built header.
	memset(context, 0, sizeof(*context));
	context->is_private = is_private;
	context->type = type;

	if (pthread_mutex_init(&context->rename_mutex, nullptr) != 0) {
		memset(context, 0, sizeof(*context));
		return false;
	}
	context->signals = signal_handler_create();
	context->procs = proc_handler_create();
	// The settings have not been referenced yet at this point, so the clean-up cannot release a
	// reference that belongs to the caller.
	if (!context->signals || !context->procs) {
		kiv_context_free(context);
		return false;
	}

	// A given UUID is kept only at the right length. Otherwise sources and canvases get a new one
	// and the other types go without.
	if (uuid && strlen(uuid) == uuid_len)
		context->uuid = bstrdup(uuid);
	else if (type == KIV_OBJ_TYPE_SOURCE || type == KIV_OBJ_TYPE_CANVAS)
		context->uuid = os_generate_uuid();

	context->name = make_context_name(name, is_private);

	// The caller keeps its own reference and the header adds one, which the teardown releases. A
	// newly created object needs no extra reference, as the header takes over the first.
	if (settings)
		kiv_data_addref(settings);
	context->settings = settings ? settings : kiv_data_create();
	if (hotkey_data)
		kiv_data_addref(hotkey_data);
	context->hotkey_settings = hotkey_data ? hotkey_data : kiv_data_create();
	return true;
}

// Clears the header but leaves the reference record alone, since weak holders may still be using
// it. kiv_object_release gives up the object's hold on the record after the destroy callback.
void kiv_context_free(struct kiv_context *context)
{
	if (!context)
		return;

	kiv_context_free_hotkeys(context);

	signal_handler_destroy(context->signals);
	proc_handler_destroy(context->procs);
	kiv_data_release(context->settings);
	// This takes the context off a plain list only. Name and UUID registries keep pointers into
	// the context, so kiv_context_remove_name and kiv_context_remove_uuid must have run before the
	// strings below are freed.
	kiv_context_list_remove(context);
	pthread_mutex_destroy(&context->rename_mutex);

	bfree(context->name);
	bfree(context->uuid);
	// Names replaced by renames were kept up to here, so a pointer to an old name is valid no
	// longer than the object.
	for (size_t i = 0; i < context->previous_names.num; i++)
		bfree(context->previous_names.array[i]);
	da_free(context->previous_names);
	memset(context, 0, sizeof(*context));
}

void kiv_context_init_control(struct kiv_context *context, void *object, kiv_destroy_cb destroy)
{
	struct kiv_weak_ref *control = (struct kiv_weak_ref *)bmalloc(sizeof(*control));
	control->refs = 0;
	control->weak_refs = 0;
	control->object = object;
	context->control = control;
	context->destroy = destroy;
}

void kiv_weak_ref_drop(struct kiv_weak_ref *ref)
{
	// The fetch returns the count before the decrement, so 0 means the last holder. With one
	// outside weak reference the count is 1: the object's own drop sees 1 and keeps the record,
	// then the outside drop sees 0 and frees it.
	if (ref && __atomic_fetch_sub(&ref->weak_refs, 1, __ATOMIC_SEQ_CST) == 0)
		bfree(ref);
}

/* ------------------------------------------------------------------------- */
/* Plain lists */

void kiv_context_list_add(struct kiv_context *context, pthread_mutex_t *mutex, struct kiv_context **first)
{
	// Remembered because kiv_context_list_remove and kiv_context_wait lock this mutex without
	// being given it.
	context->list_mutex = mutex;
	mutex_guard lock(mutex);
	// prev_next is the address of the pointer that leads to this context: the list head here, or
	// the next field of the entry before it. Removal therefore needs no special case for the first
	// entry.
	context->prev_next = first;
	context->next = *first;
	*first = context;
	// The former first entry is now reached through context->next. If it still pointed back at the
	// head, removing it later would overwrite the head and lose the new entry.
	if (context->next)
		context->next->prev_next = &context->next;
}

void kiv_context_list_remove(struct kiv_context *context)
{
	// A null prev_next marks a context that is on no list, so a repeated removal does nothing.
	if (!context || !context->prev_next)
		return;
	mutex_guard lock(context->list_mutex);
	*context->prev_next = context->next;
	if (context->next)
		context->next->prev_next = context->prev_next;
	context->prev_next = nullptr;
}

void kiv_context_wait(struct kiv_context *context)
{
	// Taking the mutex blocks until its present holder leaves; no work is done under it. An
	// earlier list add or registry insert must have set list_mutex.
	pthread_mutex_lock(context->list_mutex);
	pthread_mutex_unlock(context->list_mutex);
}

/* ------------------------------------------------------------------------- */
/* Registries */

char *kiv_context_unique_name(struct kiv_context **first, const char *name)
{
	// The caller must hold the registry's mutex, or the answer may be outdated before it is used.
	// Null means that the name is free as it stands.
	if (!*first || !find_name(*first, name))
		return nullptr;

	struct dstr new_name = {};
	// With "Cam" and "Cam 2" registered, a request for "Cam" tries "Cam 2", finds it taken, and
	// returns "Cam 3".
	for (int suffix = 2;; suffix++) {
		dstr_printf(&new_name, "%s %d", name, suffix);
		if (!find_name(*first, new_name.array))
			return new_name.array;
	}
}

void kiv_context_insert_name(struct kiv_context *context, pthread_mutex_t *mutex, struct kiv_context **first)
{
	// A nameless private object stays out of the registry, and its list_mutex is not touched
	// either.
	if (!context->name)
		return;
	context->list_mutex = mutex;
	mutex_guard lock(mutex);

	// Check and insert happen under one lock, so two threads cannot both find the same name free.
	char *unique = kiv_context_unique_name(first, context->name);
	if (unique) {
		blog(LOG_WARNING, "Attempted to insert context with duplicate name \"%s\"! Name has been changed to \"%s\"",
		     context->name, unique);
		// The context is not in the table yet, so its key string may still be replaced.
		bfree(context->name);
		context->name = unique;
	}
	add_name(first, context);
}

void kiv_context_insert_uuid(struct kiv_context *context, pthread_mutex_t *mutex, struct kiv_context **first_uuid)
{
	// Both registry inserts set list_mutex and the later call wins. kiv_context_rename_registered
	// locks that mutex while it edits the name registry, so the last insert must have used the
	// mutex that guards that registry.
	context->list_mutex = mutex;
	mutex_guard lock(mutex);

	// On a clash the newcomer gets a new UUID, and lookups of the disputed one go on finding the
	// object that was there first.
	if (find_uuid(*first_uuid, context->uuid)) {
		blog(LOG_WARNING, "Attempted to insert context with duplicate UUID \"%s\"!", context->uuid);
		bfree(context->uuid);
		context->uuid = os_generate_uuid();
	}
	add_uuid(first_uuid, context);
}

void kiv_context_remove_name(struct kiv_context *context, pthread_mutex_t *mutex, struct kiv_context **first)
{
	if (!context)
		return;
	mutex_guard lock(mutex);
	// Deleting an object that is not in this registry would corrupt it.
	if (*first && context->name && find_name(*first, context->name) == context)
		HASH_DELETE(hh, *first, context);
}

void kiv_context_remove_uuid(struct kiv_context *context, pthread_mutex_t *mutex, struct kiv_context **first_uuid)
{
	if (!context || !context->uuid || !first_uuid)
		return;
	mutex_guard lock(mutex);
	if (*first_uuid && find_uuid(*first_uuid, context->uuid) == context)
		HASH_DELETE(hh_uuid, *first_uuid, context);
}

void kiv_context_set_name(struct kiv_context *context, const char *name)
{
	// No table is updated and no duplicate is looked for here. An object in a name registry must
	// go through kiv_context_rename_registered instead, or its entry would keep the old key.
	mutex_guard lock(&context->rename_mutex);
	if (context->name)
		da_push_back(context->previous_names, &context->name);
	context->name = make_context_name(name, context->is_private);
}

void kiv_context_rename_registered(struct kiv_context *context, const char *name, struct kiv_context **first)
{
	// The list mutex is taken before the rename mutex. Code that needs both must keep this order,
	// or two threads could each wait for the other.
	mutex_guard list_lock(context->list_mutex);
	mutex_guard rename_lock(&context->rename_mutex);

	// The old entry goes before the new name is checked, so an object does not clash with itself:
	// renaming "Cam" to "Cam" gives "Cam", not "Cam 2".
	if (*first && context->name && find_name(*first, context->name) == context)
		HASH_DELETE(hh, *first, context);
	if (context->name)
		da_push_back(context->previous_names, &context->name);

	char *unique = name && *name ? kiv_context_unique_name(first, name) : nullptr;
	if (unique) {
		blog(LOG_WARNING,
		     "Attempted to rename context to duplicate name \"%s\"! New name has been changed to \"%s\"", name,
		     unique);
		context->name = unique;
	} else {
		context->name = make_context_name(name, context->is_private);
	}
	add_name(first, context);
}

/* ------------------------------------------------------------------------- */
/* References */

void *kiv_object_get_ref(void *obj)
{
	if (!obj)
		return nullptr;
	struct kiv_context *context = context_of(obj);
	// The record is reached through the object, so obj must still be valid memory here. A holder
	// that cannot promise this should keep a weak reference instead.
	return kiv_weak_ref_get_ref(context->control) ? obj : nullptr;
}

kiv_weak_object_t *kiv_object_get_weak_object(void *obj)
{
	if (!obj)
		return nullptr;
	struct kiv_weak_ref *control = context_of(obj)->control;
	// The caller owns this weak reference and gives it back with kiv_weak_object_release.
	kiv_weak_ref_addref(control);
	return control;
}

void kiv_object_release(void *obj)
{
	if (!kiv) {
		blog(LOG_WARNING, "Tried to release an object when the KIV core is shut down!");
		return;
	}
	if (!obj)
		return;

	struct kiv_context *context = context_of(obj);
	// Fetched before the destroy callback, after which the object's memory may be gone.
	struct kiv_weak_ref *control = context->control;
	// With one strong reference refs is 0: the release sees 0, leaves -1 and reports the last one.
	// From then on kiv_weak_ref_get_ref fails, so no new owner can appear during destruction.
	if (kiv_weak_ref_release(control)) {
		context->destroy(obj);
		// Gives up the object's own hold on the record. Doing this last keeps the record in place
		// during the callback, even when there are no other weak holders.
		kiv_weak_ref_drop(control);
	}
}

void kiv_weak_object_addref(kiv_weak_object_t *weak)
{
	if (weak)
		kiv_weak_ref_addref(weak);
}

void kiv_weak_object_release(kiv_weak_object_t *weak)
{
	kiv_weak_ref_drop(weak);
}

bool kiv_weak_object_expired(kiv_weak_object_t *weak)
{
	// A false result may be outdated at once if another thread releases the object. To use the
	// object, call kiv_weak_object_get_object and test its result.
	return kiv_weak_ref_expired(weak);
}

void *kiv_weak_object_get_object(kiv_weak_object_t *weak)
{
	if (!weak)
		return nullptr;
	// The strong reference is taken before the pointer is handed out, and the caller must release
	// it with kiv_object_release.
	return kiv_weak_ref_get_ref(weak) ? weak->object : nullptr;
}

bool kiv_weak_object_references_object(kiv_weak_object_t *weak, void *obj)
{
	// Compares addresses only. It takes no reference and does not check whether the object has
	// expired.
	return weak && obj && weak->object == obj;
}

/* ------------------------------------------------------------------------- */
/* Object queries */

enum kiv_obj_type kiv_obj_get_type(void *obj)
{
	return obj ? context_of(obj)->type : KIV_OBJ_TYPE_INVALID;
}

const char *kiv_obj_get_id(void *obj)
{
	if (!obj)
		return nullptr;
	switch (context_of(obj)->type) {
	case KIV_OBJ_TYPE_SOURCE:
	case KIV_OBJ_TYPE_OUTPUT:
	case KIV_OBJ_TYPE_ENCODER:
	case KIV_OBJ_TYPE_SERVICE:
		return kiv_context_type_id(context_of(obj));
	default:
		return nullptr;
	}
}

void *kiv_obj_get_data(void *obj)
{
	return obj ? context_of(obj)->data : nullptr;
}

bool kiv_obj_invalid(void *obj)
{
	return !obj || !context_of(obj)->data;
}

bool kiv_obj_is_private(void *obj)
{
	return obj && context_of(obj)->is_private;
}

/* ------------------------------------------------------------------------- */
/* Lookups */

kiv_source_t *kiv_get_source_by_name(const char *name)
{
	if (!kiv || !kiv_ptr_valid(name, "kiv_get_source_by_name"))
		return nullptr;
	// The global name registry is searched first and the main canvas only if that finds nothing,
	// so a global source hides a canvas source of the same name.
	void *source = find_name_ref(&kiv->data.sources_mutex, &kiv->data.public_sources, name);
	if (!source && kiv->data.main_canvas)
		source = kiv_canvas_get_source_by_name(kiv->data.main_canvas, name);
	return (kiv_source_t *)source;
}

kiv_source_t *kiv_get_source_by_uuid(const char *uuid)
{
	if (!kiv || !kiv_ptr_valid(uuid, "kiv_get_source_by_uuid"))
		return nullptr;
	return (kiv_source_t *)find_uuid_ref(&kiv->data.sources_mutex, &kiv->data.sources, uuid);
}

kiv_source_t *kiv_get_transition_by_name(const char *name)
{
	if (!kiv || !kiv_ptr_valid(name, "kiv_get_transition_by_name"))
		return nullptr;
	mutex_guard lock(&kiv->data.sources_mutex);
	// Walks all sources along the UUID table's links and compares names, so the cost grows with
	// the number of sources.
	for (struct kiv_context *context = kiv->data.sources; context;
	     context = (struct kiv_context *)context->hh_uuid.next) {
		if (source_info(context)->type == KIV_SOURCE_TYPE_TRANSITION && context->name &&
		    strcmp(context->name, name) == 0)
			return (kiv_source_t *)context_get_ref(context);
	}
	return nullptr;
}

kiv_source_t *kiv_get_transition_by_uuid(const char *uuid)
{
	kiv_source_t *source = kiv_get_source_by_uuid(uuid);
	if (source && source_info(context_of(source))->type != KIV_SOURCE_TYPE_TRANSITION) {
		// The UUID lookup has already taken a strong reference, which would leak if a source of
		// another type were just ignored.
		kiv_object_release(source);
		return nullptr;
	}
	return source;
}

kiv_canvas_t *kiv_get_canvas_by_name(const char *name)
{
	if (!kiv || !kiv_ptr_valid(name, "kiv_get_canvas_by_name"))
		return nullptr;
	return (kiv_canvas_t *)find_name_ref(&kiv->data.canvases_mutex, &kiv->data.named_canvases, name);
}

kiv_canvas_t *kiv_get_canvas_by_uuid(const char *uuid)
{
	if (!kiv || !kiv_ptr_valid(uuid, "kiv_get_canvas_by_uuid"))
		return nullptr;
	return (kiv_canvas_t *)find_uuid_ref(&kiv->data.canvases_mutex, &kiv->data.canvases, uuid);
}

kiv_output_t *kiv_get_output_by_name(const char *name)
{
	if (!kiv || !kiv_ptr_valid(name, "kiv_get_output_by_name"))
		return nullptr;
	return (kiv_output_t *)find_list_ref(&kiv->data.outputs_mutex, &kiv->data.first_output, name);
}

kiv_encoder_t *kiv_get_encoder_by_name(const char *name)
{
	if (!kiv || !kiv_ptr_valid(name, "kiv_get_encoder_by_name"))
		return nullptr;
	return (kiv_encoder_t *)find_list_ref(&kiv->data.encoders_mutex, &kiv->data.first_encoder, name);
}

kiv_service_t *kiv_get_service_by_name(const char *name)
{
	if (!kiv || !kiv_ptr_valid(name, "kiv_get_service_by_name"))
		return nullptr;
	return (kiv_service_t *)find_list_ref(&kiv->data.services_mutex, &kiv->data.first_service, name);
}

kiv_source_t *kiv_canvas_get_source_by_name(kiv_canvas_t *canvas, const char *name)
{
	if (!kiv_ptr_valid(canvas, "kiv_canvas_get_source_by_name") ||
	    !kiv_ptr_valid(name, "kiv_canvas_get_source_by_name"))
		return nullptr;
	return (kiv_source_t *)find_name_ref(&canvas->sources_mutex, &canvas->sources, name);
}

kiv_scene_t *kiv_canvas_get_scene_by_name(kiv_canvas_t *canvas, const char *name)
{
	kiv_source_t *source = kiv_canvas_get_source_by_name(canvas, name);
	if (!source)
		return nullptr;
	struct kiv_context *context = context_of(source);
	if (strcmp(kiv_context_type_id(context), "scene") != 0) {
		kiv_object_release(source);
		return nullptr;
	}
	// The scene is the source's private data; the reference taken stays with it.
	return (kiv_scene_t *)context->data;
}

/* ------------------------------------------------------------------------- */
/* Enumerations */

void kiv_enum_sources(bool (*enum_proc)(void *param, kiv_source_t *source), void *param)
{
	if (!kiv || !enum_proc)
		return;
	mutex_guard lock(&kiv->data.sources_mutex);
	struct kiv_context *context = kiv->data.sources;
	while (context) {
		struct kiv_context *next = (struct kiv_context *)context->hh_uuid.next;
		// The reference keeps the source alive through the callback. A source already being
		// destroyed yields null and is skipped.
		kiv_source_t *source = (kiv_source_t *)context_get_ref(context);
		if (source) {
			const struct kiv_source_info *info = source_info(context);
			// Private sources are left out, and of the rest only inputs and groups are reported.
			// An unreported source leaves go_on true, so the walk continues.
			bool report = !context->is_private && (info->type == KIV_SOURCE_TYPE_INPUT ||
							       (info->id && strcmp(info->id, "group") == 0));
			bool go_on = !report || enum_proc(param, source);
			kiv_object_release(source);
			if (!go_on)
				break;
		}
		context = next;
	}
}

void kiv_enum_all_sources(bool (*enum_proc)(void *param, kiv_source_t *source), void *param)
{
	if (!kiv || !enum_proc)
		return;
	mutex_guard lock(&kiv->data.sources_mutex);
	struct kiv_context *context = kiv->data.sources;
	while (context) {
		// Read first: the callback may remove the current source.
		struct kiv_context *next = (struct kiv_context *)context->hh_uuid.next;
		// Unlike kiv_enum_sources this takes no reference and filters nothing, so private sources
		// are reported too. A callback that keeps the source beyond its return must take its own
		// reference.
		if (!enum_proc(param, (kiv_source_t *)context->control->object))
			break;
		context = next;
	}
}

void kiv_canvas_enum_scenes(kiv_canvas_t *canvas, bool (*enum_proc)(void *param, kiv_source_t *source), void *param)
{
	if (!canvas || !enum_proc)
		return;
	mutex_guard lock(&canvas->sources_mutex);
	struct kiv_context *context = canvas->sources;
	while (context) {
		// A canvas keeps its sources in a name table linked through hh, while the global source
		// table is linked through hh_uuid. Following the wrong handle would lead into a different
		// table.
		struct kiv_context *next = (struct kiv_context *)context->hh.next;
		kiv_source_t *source = (kiv_source_t *)context_get_ref(context);
		if (source) {
			bool is_scene = source_info(context)->type == KIV_SOURCE_TYPE_SCENE;
			bool go_on = !is_scene || enum_proc(param, source);
			kiv_object_release(source);
			if (!go_on)
				break;
		}
		context = next;
	}
}

void kiv_enum_scenes(bool (*enum_proc)(void *param, kiv_source_t *source), void *param)
{
	if (kiv)
		kiv_canvas_enum_scenes(kiv->data.main_canvas, enum_proc, param);
}

void kiv_enum_outputs(bool (*enum_proc)(void *param, kiv_output_t *output), void *param)
{
	if (kiv && enum_proc)
		enum_list(&kiv->data.outputs_mutex, &kiv->data.first_output, (enum_proc_t)enum_proc, param);
}

void kiv_enum_encoders(bool (*enum_proc)(void *param, kiv_encoder_t *encoder), void *param)
{
	if (kiv && enum_proc)
		enum_list(&kiv->data.encoders_mutex, &kiv->data.first_encoder, (enum_proc_t)enum_proc, param);
}

void kiv_enum_services(bool (*enum_proc)(void *param, kiv_service_t *service), void *param)
{
	if (kiv && enum_proc)
		enum_list(&kiv->data.services_mutex, &kiv->data.first_service, (enum_proc_t)enum_proc, param);
}

void kiv_enum_canvases(bool (*enum_proc)(void *param, kiv_canvas_t *canvas), void *param)
{
	if (!kiv || !enum_proc)
		return;
	mutex_guard lock(&kiv->data.canvases_mutex);
	// This is the name table, so a canvas that was never registered by name is not reported.
	struct kiv_context *context = kiv->data.named_canvases;
	while (context) {
		struct kiv_context *next = (struct kiv_context *)context->hh.next;
		if (!enum_proc(param, (kiv_canvas_t *)context->control->object))
			break;
		context = next;
	}
}

void kiv_reset_source_uuids(void)
{
	if (!kiv)
		return;
	mutex_guard lock(&kiv->data.sources_mutex);

	// Renewed entries go into a second table, so the loop cannot meet them again while it empties
	// the first.
	struct kiv_context *renewed = nullptr;
	struct kiv_context *context, *tmp;
	HASH_ITER(hh_uuid, kiv->data.sources, context, tmp)
	{
		// The entry has to leave the table before its UUID is freed, because the table points at
		// that string as its key.
		HASH_DELETE(hh_uuid, kiv->data.sources, context);
		bfree(context->uuid);
		context->uuid = os_generate_uuid();
		add_uuid(&renewed, context);
	}
	// The old table is empty by now. The new one has the same order, since uthash appends each
	// added entry.
	kiv->data.sources = renewed;
}
