// The hotkey registry: hotkeys and pairs registered by engine objects and the host, their
// bindings with the saved settings form, presses and releases, and the hotkey part's
// start-up and shutdown.

#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/calldata.h"
#include "foundation/mutex-guard.h"
#include "foundation/signal.h"
#include "objects/hotkeys-internal.h"
#include "objects/kiv-internal.h"

// Ids, not pointers, tie everything together: two hash maps turn ids into hotkey and pair records,
// while one flat array holds the bindings of all hotkeys, each with its hotkey's id and pointer. A
// press or release goes from a binding to its hotkey's press count and, when that leaves or
// reaches zero, on to the callback or the host's router; a pair is two ordinary hotkeys whose
// callbacks share one pair record. Callbacks and signal handlers can call back into the registry,
// so the code looks records up again after running them. Start-up comes first, then
// kiv_hotkeys_stop, then kiv_hotkeys_free.
static_assert(KIV_KEY_CODE_COUNT == KIV_KEY_LAST_VALUE, "one key text and virtual key per key code");
static_assert(sizeof(kiv_key_combination_t) == 8, "combinations travel by value as 8 bytes");
static_assert(sizeof(struct kiv_key_translations) == 38 * sizeof(void *), "hosts pass the block with its size");

namespace {

// Start-up may fail before the mutex exists; shutdown must then leave it alone.
bool hotkey_mutex_ready = false;

// Holds the hotkey mutex for a scope.
class hotkeys_lock : public mutex_guard {
public:
	// Reads kiv straight away, so callers must have checked it for null first. The mutex is
	// recursive: a callback run under this lock may call a public function here that locks again
	// on the same thread.
	hotkeys_lock() : mutex_guard(&kiv->hotkeys.mutex) {}
};

// Every named engine object starts with its context header.
inline kiv_context *object_context(void *object)
{
	// The cast holds only while the context header is the first member of each object type passed
	// in.
	return (kiv_context *)object;
}

// Both maps hash an id as the id modulo 2^32 - 1.
inline unsigned id_hash(uint64_t id)
{
	// Adds and lookups must use this same function, or records are missed. For example, id
	// 0xFFFFFFFF gives 0 and id 0x100000000 gives 1. Ids that share a hash are still told apart,
	// because the lookup also compares the full 64-bit key.
	return (unsigned)(id % 0xFFFFFFFFull);
}

// Returns null for an id that was never issued or is already unregistered. Ids are not reused
// while the engine runs, so a stale id held in an object's list cannot reach a different hotkey.
kiv_hotkey_t *find_hotkey(kiv_hotkey_id id)
{
	kiv_hotkey_t *hotkey = nullptr;
	HASH_FIND_BYHASHVALUE(hh, kiv->hotkeys.hotkey_map, &id, sizeof(id), id_hash(id), hotkey);
	return hotkey;
}

kiv_hotkey_pair_t *find_pair(kiv_hotkey_pair_id id)
{
	kiv_hotkey_pair_t *pair = nullptr;
	HASH_FIND_BYHASHVALUE(hh, kiv->hotkeys.pair_map, &id, sizeof(id), id_hash(id), pair);
	return pair;
}

// Passes the hotkey record as "key". The parameters live in a buffer on this stack frame, so they
// are gone once the signal call returns. Handlers run before this function returns and may
// unregister hotkeys, so a caller must not rely on its record afterwards without a new lookup.
void hotkey_signal(const char *signal, kiv_hotkey_t *hotkey)
{
	uint8_t stack[128];
	calldata_t params;
	calldata_init_fixed(&params, stack, sizeof(stack));
	calldata_set_ptr(&params, "key", hotkey);
	signal_handler_signal(kiv->hotkeys.signals, signal, &params);
}

// Frees the old text before copying the new one, so value must not point into the text being
// replaced. A null value leaves the field null.
void replace_text(char **text, const char *value)
{
	bfree(*text);
	*text = value ? bstrdup(value) : nullptr;
}

/* ---- saved form ---- */

kiv_key_combination_t combination_from_data(kiv_data_t *item)
{
	// Modifiers start at zero and each flag that is set adds its bit, the reverse of
	// combination_to_data. An item with "shift" and "alt" true gives KIV_KEY_MODIFIER_SHIFT |
	// KIV_KEY_MODIFIER_ALT.
	kiv_key_combination_t combination = {};
	if (kiv_data_get_bool(item, "shift"))
		combination.modifiers |= KIV_KEY_MODIFIER_SHIFT;
	if (kiv_data_get_bool(item, "control"))
		combination.modifiers |= KIV_KEY_MODIFIER_CONTROL;
	if (kiv_data_get_bool(item, "alt"))
		combination.modifiers |= KIV_KEY_MODIFIER_ALT;
	if (kiv_data_get_bool(item, "command"))
		combination.modifiers |= KIV_KEY_MODIFIER_COMMAND;
	combination.key = kiv_key_from_name(kiv_data_get_string(item, "key"));
	return combination;
}

// Writes only the modifiers that are set; a missing flag stands for "not held" in the saved form.
// The key is stored by name rather than by its numeric code. The caller owns the returned item and
// must release it.
kiv_data_t *combination_to_data(kiv_key_combination_t combination)
{
	kiv_data_t *item = kiv_data_create();
	if (combination.modifiers & KIV_KEY_MODIFIER_SHIFT)
		kiv_data_set_bool(item, "shift", true);
	if (combination.modifiers & KIV_KEY_MODIFIER_CONTROL)
		kiv_data_set_bool(item, "control", true);
	if (combination.modifiers & KIV_KEY_MODIFIER_ALT)
		kiv_data_set_bool(item, "alt", true);
	if (combination.modifiers & KIV_KEY_MODIFIER_COMMAND)
		kiv_data_set_bool(item, "command", true);
	kiv_data_set_string(item, "key", kiv_key_to_name(combination.key));
	return item;
}

void binding_append(kiv_hotkey_t *hotkey, kiv_key_combination_t combination)
{
	// Growing the array can move it, so pointers to bindings taken earlier must not be used after
	// this call. The new binding starts unpressed and does not touch the hotkey's press count. Its
	// hotkey pointer is borrowed, which is why a hotkey's bindings have to be removed before its
	// record is freed.
	kiv_hotkey_binding_t *binding = da_push_back_new(kiv->hotkeys.bindings);
	binding->key = combination;
	binding->pressed = false;
	binding->modifiers_armed = false;
	binding->hotkey_id = hotkey->id;
	binding->hotkey = hotkey;
}

// Appends to whatever bindings the hotkey already has; callers that want to replace them call
// hotkey_remove_bindings first. One change signal is sent after the whole array is read, not one
// per binding, and an empty array sends none.
void hotkey_load_binding_array(kiv_hotkey_t *hotkey, kiv_data_array_t *array)
{
	size_t count = kiv_data_array_count(array);
	if (!count)
		return;

	for (size_t i = 0; i < count; i++) {
		kiv_data_t *item = kiv_data_array_item(array, i);
		if (!item)
			continue;
		binding_append(hotkey, combination_from_data(item));
		kiv_data_release(item);
	}
	hotkey_signal("hotkey_bindings_changed", hotkey);
}

// Builds a new array that the caller must release. A hotkey without bindings gives an empty array,
// not null. Bindings are picked by id from the shared array and keep their order there.
kiv_data_array_t *hotkey_save_binding_array(kiv_hotkey_t *hotkey)
{
	kiv_data_array_t *array = kiv_data_array_create();
	for (size_t i = 0; i < kiv->hotkeys.bindings.num; i++) {
		kiv_hotkey_binding_t *binding = &kiv->hotkeys.bindings.array[i];
		if (binding->hotkey_id != hotkey->id)
			continue;
		kiv_data_t *item = combination_to_data(binding->key);
		kiv_data_array_push_back(array, item);
		// The array keeps its own reference to the item, so the one from creation is given up
		// here.
		kiv_data_release(item);
	}
	return array;
}

/* ---- bindings ---- */

size_t find_first_binding(kiv_hotkey_id id)
{
	for (size_t i = 0; i < kiv->hotkeys.bindings.num; i++) {
		if (kiv->hotkeys.bindings.array[i].hotkey_id == id)
			return i;
	}
	return DARRAY_INVALID;
}

// A binding that is held down is released before it is erased, so the hotkey's press count drops
// and its callback or the router hears of the release. With two bindings held the count is 2: the
// first release brings it to 1 silently, the second brings it to 0 and reports it.
bool hotkey_remove_bindings(kiv_hotkey_id id)
{
	bool removed = false;
	size_t idx;
	// Searching again from the start after each erase costs more than one pass, but stays correct
	// when a release callback has added, removed or moved bindings.
	while ((idx = find_first_binding(id)) != DARRAY_INVALID) {
		if (kiv->hotkeys.bindings.array[idx].pressed) {
			hotkey_binding_release(&kiv->hotkeys.bindings.array[idx]);
			// The release callback may have changed the array: look the binding up again,
			// and remove it even if the callback pressed it once more.
			idx = find_first_binding(id);
			if (idx == DARRAY_INVALID)
				break;
		}
		da_erase(kiv->hotkeys.bindings, idx);
		removed = true;
	}
	return removed;
}

/* ---- registration ---- */

kiv_hotkey_id hotkey_register_locked(kiv_hotkey_registerer_t type, kiv_weak_object_t *registerer,
				     kiv_context *context, const char *name, const char *description,
				     kiv_hotkey_callback func, void *data)
{
	kiv_core_hotkeys *hotkeys = &kiv->hotkeys;
	if (hotkeys->next_hotkey_id == KIV_INVALID_HOTKEY_ID - 1)
		blog(LOG_WARNING, "kiv-hotkey: Available hotkey ids exhausted");

	kiv_hotkey_id id = hotkeys->next_hotkey_id++;

	kiv_hotkey_t *hotkey = (kiv_hotkey_t *)bzalloc(sizeof(*hotkey));
	hotkey->id = id;
	hotkey->name = name ? bstrdup(name) : nullptr;
	hotkey->description = description ? bstrdup(description) : nullptr;
	hotkey->callback = func;
	hotkey->data = data;
	hotkey->pressed_count = 0;
	hotkey->registerer_type = type;
	hotkey->registerer = registerer;
	hotkey->pair_partner_id = KIV_INVALID_HOTKEY_ID;
	HASH_ADD_BYHASHVALUE(hh, hotkeys->hotkey_map, id, sizeof(id), id_hash(id), hotkey);

	if (context) {
		// Saved settings are matched by hotkey name, so a hotkey without a name starts with no
		// bindings. Restoring them here means that "hotkey_bindings_changed" can be sent before
		// "hotkey_register" for the same hotkey.
		if (context->hotkey_settings && hotkey->name) {
			kiv_data_array_t *saved = kiv_data_get_array(context->hotkey_settings, hotkey->name);
			if (saved) {
				hotkey_load_binding_array(hotkey, saved);
				kiv_data_array_release(saved);
			}
		}
		da_push_back(context->hotkey_ids, &id);
	}

	hotkey_signal("hotkey_register", hotkey);
	// The local id is returned rather than hotkey->id, since a handler of the signal may have
	// unregistered and freed the record.
	return id;
}

// Takes one reference for the hotkey being registered; registerer_release gives it back. Returns
// null when the object has no control record, and the hotkey then has no registerer.
kiv_weak_object_t *context_weak_ref(kiv_context *context)
{
	kiv_weak_object_t *weak = context->control;
	if (weak)
		kiv_weak_ref_addref(weak);
	return weak;
}

kiv_hotkey_id hotkey_register_object(kiv_hotkey_registerer_t type, void *object, const char *name,
				     const char *description, kiv_hotkey_callback func, void *data)
{
	kiv_context *context = object_context(object);
	hotkeys_lock lock;
	return hotkey_register_locked(type, context_weak_ref(context), context, name, description, func, data);
}

// Balances the reference taken by context_weak_ref. Clearing the pointer keeps a second call from
// dropping the reference again.
void registerer_release(kiv_hotkey_t *hotkey)
{
	// Sources, outputs, encoders and services share one weak-reference record kind.
	if (hotkey->registerer_type != KIV_HOTKEY_REGISTERER_FRONTEND && hotkey->registerer)
		kiv_weak_ref_drop(hotkey->registerer);
	hotkey->registerer = nullptr;
}

void hotkey_free_record(kiv_hotkey_t *hotkey)
{
	bfree(hotkey->name);
	bfree(hotkey->description);
	bfree(hotkey);
}

void hotkey_unregister_locked(kiv_hotkey_id id)
{
	kiv_core_hotkeys *hotkeys = &kiv->hotkeys;
	// Ids are handed out in rising order, so one at or above the next id was never issued. This
	// also turns away KIV_INVALID_HOTKEY_ID, which a pair holds until its hotkeys are registered.
	if (id >= hotkeys->next_hotkey_id)
		return;
	kiv_hotkey_t *hotkey = find_hotkey(id);
	if (!hotkey)
		return;

	// The hotkey leaves the map before any outside code runs. A handler or release callback that
	// unregisters the same id then finds nothing and returns, instead of freeing the record twice.
	// The record itself stays valid until the last line.
	HASH_DELETE(hh, hotkeys->hotkey_map, hotkey);
	hotkey_signal("hotkey_unregister", hotkey);
	registerer_release(hotkey);
	// Must come before the record is freed: the bindings point to it, and a held binding still
	// passes it to the callback on release.
	hotkey_remove_bindings(id);
	hotkey_free_record(hotkey);
}

/* ---- pairs ---- */

void hotkey_pair_toggle(kiv_hotkey_pair_t *pair, int side, kiv_hotkey_t *hotkey, bool pressed)
{
	bool &own_active = side == 0 ? pair->first_active : pair->second_active;
	bool other_active = side == 0 ? pair->second_active : pair->first_active;

	if (other_active)
		return;
	if (own_active && !pressed) {
		own_active = false;
		return;
	}
	// The function's return value decides whether the press counts. When it returns false the side
	// stays inactive, and the other side can still take the same key press.
	if (pair->func[side] && pair->func[side](pair->data[side], pair->pair_id, hotkey, pressed))
		own_active = pressed;
}

void hotkey_pair_first_callback(void *data, kiv_hotkey_id, kiv_hotkey_t *hotkey, bool pressed)
{
	hotkey_pair_toggle((kiv_hotkey_pair_t *)data, 0, hotkey, pressed);
}

void hotkey_pair_second_callback(void *data, kiv_hotkey_id, kiv_hotkey_t *hotkey, bool pressed)
{
	hotkey_pair_toggle((kiv_hotkey_pair_t *)data, 1, hotkey, pressed);
}

// The hotkey ids stay invalid until hotkey_pair_register_common fills them in. The pair is added
// to the map and to the object's list before either hotkey exists, because its address is the
// callback data of both.
kiv_hotkey_pair_t *hotkey_pair_create(kiv_hotkey_pair_func func0, kiv_hotkey_pair_func func1, void *data0,
				      void *data1, kiv_context *context)
{
	kiv_core_hotkeys *hotkeys = &kiv->hotkeys;
	if (hotkeys->next_pair_id == KIV_INVALID_HOTKEY_PAIR_ID - 1)
		blog(LOG_WARNING, "kiv-hotkey: Available hotkey pair ids exhausted");

	kiv_hotkey_pair_t *pair = (kiv_hotkey_pair_t *)bzalloc(sizeof(*pair));
	pair->pair_id = hotkeys->next_pair_id++;
	pair->id[0] = KIV_INVALID_HOTKEY_ID;
	pair->id[1] = KIV_INVALID_HOTKEY_ID;
	pair->func[0] = func0;
	pair->func[1] = func1;
	pair->data[0] = data0;
	pair->data[1] = data1;
	HASH_ADD_BYHASHVALUE(hh, hotkeys->pair_map, pair_id, sizeof(pair->pair_id), id_hash(pair->pair_id), pair);

	if (context)
		da_push_back(context->hotkey_pair_ids, &pair->pair_id);
	return pair;
}

kiv_hotkey_pair_id hotkey_pair_register_common(kiv_hotkey_registerer_t type, void *object, const char *name0,
					       const char *description0, const char *name1,
					       const char *description1, kiv_hotkey_pair_func func0,
					       kiv_hotkey_pair_func func1, void *data0, void *data1)
{
	kiv_context *context = object ? object_context(object) : nullptr;
	hotkeys_lock lock;

	kiv_hotkey_pair_t *pair = hotkey_pair_create(func0, func1, data0, data1, context);
	// Each hotkey of the pair drops its own weak reference when unregistered, so each needs one of
	// its own.
	kiv_weak_object_t *weak0 = context ? context_weak_ref(context) : nullptr;
	pair->id[0] = hotkey_register_locked(type, weak0, context, name0, description0, hotkey_pair_first_callback,
					     pair);
	kiv_weak_object_t *weak1 = context ? context_weak_ref(context) : nullptr;
	pair->id[1] = hotkey_register_locked(type, weak1, context, name1, description1,
					     hotkey_pair_second_callback, pair);

	// Partner ids can be set only once both ids are known, so handlers of the two
	// "hotkey_register" signals still see KIV_INVALID_HOTKEY_ID as the partner.
	kiv_hotkey_t *first = find_hotkey(pair->id[0]);
	kiv_hotkey_t *second = find_hotkey(pair->id[1]);
	// A signal handler may already have unregistered either one.
	if (first)
		first->pair_partner_id = pair->id[1];
	if (second)
		second->pair_partner_id = pair->id[0];
	return pair->pair_id;
}

void hotkey_pair_unregister_locked(kiv_hotkey_pair_id id)
{
	kiv_core_hotkeys *hotkeys = &kiv->hotkeys;
	if (id >= hotkeys->next_pair_id)
		return;
	kiv_hotkey_pair_t *pair = find_pair(id);
	if (!pair)
		return;

	// Both hotkeys go first: releasing a held one runs a pair callback that uses this pair record.
	// Either hotkey may already be gone, in which case its call returns without doing anything.
	hotkey_unregister_locked(pair->id[0]);
	hotkey_unregister_locked(pair->id[1]);
	HASH_DELETE(hh, hotkeys->pair_map, pair);
	bfree(pair);
}

/* ---- per object ---- */

void hotkeys_load_object(void *object, kiv_data_t *settings)
{
	if (!kiv || !object || !settings)
		return;
	kiv_context *context = object_context(object);
	hotkeys_lock lock;

	for (size_t i = 0; i < context->hotkey_ids.num; i++) {
		kiv_hotkey_t *hotkey = find_hotkey(context->hotkey_ids.array[i]);
		if (!hotkey || !hotkey->name)
			continue;
		kiv_data_array_t *saved = kiv_data_get_array(settings, hotkey->name);
		if (!saved)
			continue;
		hotkey_load_binding_array(hotkey, saved);
		kiv_data_array_release(saved);
	}
}

// Returns null when the object never registered a hotkey; otherwise a new data object, keyed by
// hotkey name, that the caller must release. A hotkey whose bindings were all removed is written
// as an empty array.
kiv_data_t *hotkeys_save_object(void *object)
{
	if (!kiv || !object)
		return nullptr;
	kiv_context *context = object_context(object);
	hotkeys_lock lock;

	if (!context->hotkey_ids.num)
		return nullptr;

	kiv_data_t *result = kiv_data_create();
	for (size_t i = 0; i < context->hotkey_ids.num; i++) {
		kiv_hotkey_t *hotkey = find_hotkey(context->hotkey_ids.array[i]);
		if (!hotkey || !hotkey->name)
			continue;
		kiv_data_array_t *saved = hotkey_save_binding_array(hotkey);
		kiv_data_set_array(result, hotkey->name, saved);
		kiv_data_array_release(saved);
	}
	return result;
}

/* ---- shutdown ---- */

void hotkeys_free_all(void)
{
	kiv_core_hotkeys *hotkeys = &kiv->hotkeys;

	kiv_hotkey_t *hotkey, *next_hotkey;
	HASH_ITER (hh, hotkeys->hotkey_map, hotkey, next_hotkey) {
		HASH_DELETE(hh, hotkeys->hotkey_map, hotkey);
		registerer_release(hotkey);
		hotkey_free_record(hotkey);
	}

	kiv_hotkey_pair_t *pair, *next_pair;
	HASH_ITER (hh, hotkeys->pair_map, pair, next_pair) {
		HASH_DELETE(hh, hotkeys->pair_map, pair);
		bfree(pair);
	}

	da_free(hotkeys->bindings);

	// The loop variable is a reference to the array slot, so setting it to null clears the slot
	// itself and not a copy.
	for (char *&text : hotkeys->key_texts) {
		bfree(text);
		text = nullptr;
	}
}

} // namespace

/* ------------------------------------------------------------------------- */
/* engine-internal */

void hotkey_binding_press(kiv_hotkey_binding_t *binding)
{
	kiv_core_hotkeys *hotkeys = &kiv->hotkeys;
	kiv_hotkey_t *hotkey = binding->hotkey;

	binding->pressed = true;
	if (hotkey->pressed_count++ != 0)
		return;

	if (!hotkeys->reroute) {
		if (hotkey->callback)
			hotkey->callback(hotkey->data, hotkey->id, hotkey, true);
	} else if (hotkeys->router) {
		hotkeys->router(hotkeys->router_data, hotkey->id, true);
	}
}

// Mirrors hotkey_binding_press and reports only the change from 1 to 0. The binding must be
// pressed when this is called, or the count no longer matches the number of held bindings. As with
// a press, the binding pointer may be stale afterwards.
void hotkey_binding_release(kiv_hotkey_binding_t *binding)
{
	kiv_core_hotkeys *hotkeys = &kiv->hotkeys;
	kiv_hotkey_t *hotkey = binding->hotkey;

	binding->pressed = false;
	if (--hotkey->pressed_count != 0)
		return;

	if (!hotkeys->reroute) {
		if (hotkey->callback)
			hotkey->callback(hotkey->data, hotkey->id, hotkey, false);
	} else if (hotkeys->router) {
		hotkeys->router(hotkeys->router_data, hotkey->id, false);
	}
}

// A failure returns at once and undoes nothing; thread_started and hotkey_mutex_ready record how
// far start-up got. kiv->signals must exist already, as its value is copied here.
bool kiv_hotkeys_init(void)
{
	kiv_core_hotkeys *hotkeys = &kiv->hotkeys;

	hotkeys->hotkey_map = nullptr;
	hotkeys->next_hotkey_id = 0;
	hotkeys->pair_map = nullptr;
	hotkeys->next_pair_id = 0;
	hotkeys->signals = kiv->signals;
	hotkeys->name_map_once = PTHREAD_ONCE_INIT;

	hotkeys->mute_name = bstrdup("Mute");
	hotkeys->unmute_name = bstrdup("Unmute");
	hotkeys->push_to_mute_name = bstrdup("Push-to-mute");
	hotkeys->push_to_talk_name = bstrdup("Push-to-talk");
	hotkeys->sceneitem_show_name = bstrdup("Show '%1'");
	hotkeys->sceneitem_hide_name = bstrdup("Hide '%1'");

	if (!virtual_key_table_init())
		return false;

	// Must be recursive: callbacks and signal handlers run with the mutex held and may register,
	// unregister or load hotkeys themselves.
	if (!init_recursive_mutex(&hotkeys->mutex))
		return false;
	hotkey_mutex_ready = true;

	// A manual-reset event stays signalled once set, so the stop request is not lost if the thread
	// is busy when it arrives.
	if (os_event_init(&hotkeys->stop_event, OS_EVENT_TYPE_MANUAL) != 0)
		return false;

	// Set before the thread exists so that its first poll already sees it.
	hotkeys->exact_modifiers = true;
	if (pthread_create(&hotkeys->thread, nullptr, hotkey_thread_main, nullptr) != 0)
		return false;
	hotkeys->thread_started = true;
	return true;
}

void kiv_hotkeys_stop(void)
{
	kiv_core_hotkeys *hotkeys = &kiv->hotkeys;

	if (hotkeys->thread_started) {
		// The thread has to be finished before its stop event is destroyed and the maps and
		// bindings are freed. The event is signalled first, as the join waits until the thread
		// returns.
		os_event_signal(hotkeys->stop_event);
		pthread_join(hotkeys->thread, nullptr);
		hotkeys->thread_started = false;
	}
	os_event_destroy(hotkeys->stop_event);
	hotkeys->stop_event = nullptr;

	hotkeys_free_all();
}

void kiv_hotkeys_free(void)
{
	kiv_core_hotkeys *hotkeys = &kiv->hotkeys;

	char **texts[] = {&hotkeys->mute_name,           &hotkeys->unmute_name,
			  &hotkeys->push_to_mute_name,   &hotkeys->push_to_talk_name,
			  &hotkeys->sceneitem_show_name, &hotkeys->sceneitem_hide_name};
	for (char **text : texts) {
		bfree(*text);
		*text = nullptr;
	}

	// Done here rather than in kiv_hotkeys_stop, so the key tables, the built-in texts and the
	// mutex outlast the hotkeys. Objects freed between the two calls can still lock the mutex.
	hotkey_name_map_free();
	virtual_key_table_free();

	if (hotkey_mutex_ready) {
		pthread_mutex_destroy(&hotkeys->mutex);
		hotkey_mutex_ready = false;
	}
}

void kiv_context_free_hotkeys(struct kiv_context *context)
{
	if (!context)
		return;

	// Most objects never register a hotkey: they need not wait for the hotkey mutex.
	bool registered = context->hotkey_ids.num || context->hotkey_pair_ids.num;
	// Once the mutex has been destroyed, or if it was never created, only the object's own lists
	// and settings are freed.
	if (registered && kiv && hotkey_mutex_ready) {
		hotkeys_lock lock;
		// Hotkeys go before pairs. The list also holds the hotkeys made for pairs, and releasing a
		// held one runs a callback on its pair, which must still exist. The pair loop then finds
		// those hotkeys gone and just frees the pair records.
		for (size_t i = 0; i < context->hotkey_ids.num; i++)
			hotkey_unregister_locked(context->hotkey_ids.array[i]);
		for (size_t i = 0; i < context->hotkey_pair_ids.num; i++)
			hotkey_pair_unregister_locked(context->hotkey_pair_ids.array[i]);
	}
	da_free(context->hotkey_ids);
	da_free(context->hotkey_pair_ids);

	kiv_data_release(context->hotkey_settings);
	context->hotkey_settings = nullptr;
}

/* ------------------------------------------------------------------------- */
/* registration */

kiv_hotkey_id kiv_hotkey_register_frontend(const char *name, const char *description, kiv_hotkey_callback func,
					   void *data)
{
	if (!kiv)
		return KIV_INVALID_HOTKEY_ID;
	hotkeys_lock lock;
	return hotkey_register_locked(KIV_HOTKEY_REGISTERER_FRONTEND, nullptr, nullptr, name, description, func,
				      data);
}

kiv_hotkey_id kiv_hotkey_register_source(kiv_source_t *source, const char *name, const char *description,
					 kiv_hotkey_callback func, void *data)
{
	// A private source gets the invalid id here and no hotkey is created.
	if (!kiv || !source || object_context(source)->is_private)
		return KIV_INVALID_HOTKEY_ID;
	return hotkey_register_object(KIV_HOTKEY_REGISTERER_SOURCE, source, name, description, func, data);
}

kiv_hotkey_id kiv_hotkey_register_output(kiv_output_t *output, const char *name, const char *description,
					 kiv_hotkey_callback func, void *data)
{
	if (!kiv || !output)
		return KIV_INVALID_HOTKEY_ID;
	return hotkey_register_object(KIV_HOTKEY_REGISTERER_OUTPUT, output, name, description, func, data);
}

kiv_hotkey_id kiv_hotkey_register_encoder(kiv_encoder_t *encoder, const char *name, const char *description,
					  kiv_hotkey_callback func, void *data)
{
	if (!kiv || !encoder)
		return KIV_INVALID_HOTKEY_ID;
	return hotkey_register_object(KIV_HOTKEY_REGISTERER_ENCODER, encoder, name, description, func, data);
}

kiv_hotkey_id kiv_hotkey_register_service(kiv_service_t *service, const char *name, const char *description,
					  kiv_hotkey_callback func, void *data)
{
	if (!kiv || !service)
		return KIV_INVALID_HOTKEY_ID;
	return hotkey_register_object(KIV_HOTKEY_REGISTERER_SERVICE, service, name, description, func, data);
}

kiv_hotkey_pair_id kiv_hotkey_pair_register_frontend(const char *name0, const char *description0, const char *name1,
						     const char *description1, kiv_hotkey_pair_func func0,
						     kiv_hotkey_pair_func func1, void *data0, void *data1)
{
	if (!kiv)
		return KIV_INVALID_HOTKEY_PAIR_ID;
	return hotkey_pair_register_common(KIV_HOTKEY_REGISTERER_FRONTEND, nullptr, name0, description0, name1,
					   description1, func0, func1, data0, data1);
}

kiv_hotkey_pair_id kiv_hotkey_pair_register_source(kiv_source_t *source, const char *name0, const char *description0,
						   const char *name1, const char *description1,
						   kiv_hotkey_pair_func func0, kiv_hotkey_pair_func func1, void *data0,
						   void *data1)
{
	if (!kiv || !source)
		return KIV_INVALID_HOTKEY_PAIR_ID;
	return hotkey_pair_register_common(KIV_HOTKEY_REGISTERER_SOURCE, source, name0, description0, name1,
					   description1, func0, func1, data0, data1);
}

kiv_hotkey_pair_id kiv_hotkey_pair_register_output(kiv_output_t *output, const char *name0, const char *description0,
						   const char *name1, const char *description1,
						   kiv_hotkey_pair_func func0, kiv_hotkey_pair_func func1, void *data0,
						   void *data1)
{
	if (!kiv || !output)
		return KIV_INVALID_HOTKEY_PAIR_ID;
	return hotkey_pair_register_common(KIV_HOTKEY_REGISTERER_OUTPUT, output, name0, description0, name1,
					   description1, func0, func1, data0, data1);
}

kiv_hotkey_pair_id kiv_hotkey_pair_register_encoder(kiv_encoder_t *encoder, const char *name0,
						    const char *description0, const char *name1,
						    const char *description1, kiv_hotkey_pair_func func0,
						    kiv_hotkey_pair_func func1, void *data0, void *data1)
{
	if (!kiv || !encoder)
		return KIV_INVALID_HOTKEY_PAIR_ID;
	return hotkey_pair_register_common(KIV_HOTKEY_REGISTERER_ENCODER, encoder, name0, description0, name1,
					   description1, func0, func1, data0, data1);
}

kiv_hotkey_pair_id kiv_hotkey_pair_register_service(kiv_service_t *service, const char *name0,
						    const char *description0, const char *name1,
						    const char *description1, kiv_hotkey_pair_func func0,
						    kiv_hotkey_pair_func func1, void *data0, void *data1)
{
	if (!kiv || !service)
		return KIV_INVALID_HOTKEY_PAIR_ID;
	return hotkey_pair_register_common(KIV_HOTKEY_REGISTERER_SERVICE, service, name0, description0, name1,
					   description1, func0, func1, data0, data1);
}

void kiv_hotkey_unregister(kiv_hotkey_id id)
{
	if (!kiv)
		return;
	hotkeys_lock lock;
	hotkey_unregister_locked(id);
}

void kiv_hotkey_pair_unregister(kiv_hotkey_pair_id id)
{
	if (!kiv)
		return;
	hotkeys_lock lock;
	hotkey_pair_unregister_locked(id);
}

/* ------------------------------------------------------------------------- */
/* bindings and their saved form */

void kiv_hotkey_load(kiv_hotkey_id id, kiv_data_array_t *data)
{
	if (!kiv)
		return;
	hotkeys_lock lock;
	// An unknown id must leave at this point, before any binding is touched.
	if (!find_hotkey(id))
		return;
	hotkey_remove_bindings(id);
	// A release callback may have unregistered the hotkey meanwhile.
	kiv_hotkey_t *hotkey = find_hotkey(id);
	if (hotkey)
		hotkey_load_binding_array(hotkey, data);
}

void kiv_hotkey_load_bindings(kiv_hotkey_id id, kiv_key_combination_t *combinations, size_t count)
{
	if (!kiv)
		return;
	hotkeys_lock lock;
	if (!find_hotkey(id))
		return;

	// Tracks whether anything was removed or added, so replacing nothing with nothing sends no
	// signal. A null combinations pointer just clears the bindings, whatever count says.
	bool changed = hotkey_remove_bindings(id);
	// A release callback may have unregistered the hotkey meanwhile.
	kiv_hotkey_t *hotkey = find_hotkey(id);
	if (!hotkey)
		return;
	if (combinations) {
		for (size_t i = 0; i < count; i++) {
			binding_append(hotkey, combinations[i]);
			changed = true;
		}
	}
	if (changed)
		hotkey_signal("hotkey_bindings_changed", hotkey);
}

// Returns null for an unknown id, but an empty array for a known hotkey without bindings. The
// caller releases the result.
kiv_data_array_t *kiv_hotkey_save(kiv_hotkey_id id)
{
	if (!kiv)
		return nullptr;
	hotkeys_lock lock;
	kiv_hotkey_t *hotkey = find_hotkey(id);
	return hotkey ? hotkey_save_binding_array(hotkey) : nullptr;
}

void kiv_hotkey_pair_load(kiv_hotkey_pair_id id, kiv_data_array_t *data0, kiv_data_array_t *data1)
{
	if (!kiv || (!data0 && !data1))
		return;
	hotkeys_lock lock;
	kiv_hotkey_pair_t *pair = find_pair(id);
	if (!pair)
		return;

	kiv_data_array_t *arrays[2] = {data0, data1};
	// The ids are copied out first because a release callback in the loop may free the pair. A
	// side whose array is null still loses its old bindings, as long as the other array is given.
	kiv_hotkey_id ids[2] = {pair->id[0], pair->id[1]};
	for (int side = 0; side < 2; side++) {
		if (!find_hotkey(ids[side]))
			continue;
		hotkey_remove_bindings(ids[side]);
		// A release callback may have unregistered the hotkey (or the pair) meanwhile.
		kiv_hotkey_t *hotkey = find_hotkey(ids[side]);
		if (hotkey)
			hotkey_load_binding_array(hotkey, arrays[side]);
	}
}

void kiv_hotkey_pair_save(kiv_hotkey_pair_id id, kiv_data_array_t **p_data0, kiv_data_array_t **p_data1)
{
	if (!kiv || (!p_data0 && !p_data1))
		return;
	hotkeys_lock lock;
	kiv_hotkey_pair_t *pair = find_pair(id);
	if (!pair)
		return;

	kiv_data_array_t **outs[2] = {p_data0, p_data1};
	for (int side = 0; side < 2; side++) {
		kiv_hotkey_t *hotkey = find_hotkey(pair->id[side]);
		// An output is written only when its hotkey exists; otherwise it keeps the caller's value,
		// so callers should set both to null beforehand. Each array written is the caller's to
		// release.
		if (outs[side] && hotkey)
			*outs[side] = hotkey_save_binding_array(hotkey);
	}
}

void kiv_hotkeys_load_source(kiv_source_t *source, kiv_data_t *hotkeys)
{
	hotkeys_load_object(source, hotkeys);
}

void kiv_hotkeys_load_output(kiv_output_t *output, kiv_data_t *hotkeys)
{
	hotkeys_load_object(output, hotkeys);
}

void kiv_hotkeys_load_encoder(kiv_encoder_t *encoder, kiv_data_t *hotkeys)
{
	hotkeys_load_object(encoder, hotkeys);
}

void kiv_hotkeys_load_service(kiv_service_t *service, kiv_data_t *hotkeys)
{
	hotkeys_load_object(service, hotkeys);
}

kiv_data_t *kiv_hotkeys_save_source(kiv_source_t *source)
{
	return hotkeys_save_object(source);
}

kiv_data_t *kiv_hotkeys_save_output(kiv_output_t *output)
{
	return hotkeys_save_object(output);
}

kiv_data_t *kiv_hotkeys_save_encoder(kiv_encoder_t *encoder)
{
	return hotkeys_save_object(encoder);
}

kiv_data_t *kiv_hotkeys_save_service(kiv_service_t *service)
{
	return hotkeys_save_object(service);
}

void kiv_enum_hotkeys(kiv_hotkey_enum_func func, void *data)
{
	if (!kiv || !func)
		return;
	hotkeys_lock lock;
	kiv_hotkey_t *hotkey, *next;
	// The next entry is fetched before the callback runs, so the callback may unregister the
	// hotkey it was given, but not others. Returning false ends the walk.
	HASH_ITER (hh, kiv->hotkeys.hotkey_map, hotkey, next) {
		if (!func(data, hotkey->id, hotkey))
			break;
	}
}

void kiv_enum_hotkey_bindings(kiv_hotkey_binding_enum_func func, void *data)
{
	if (!kiv || !func)
		return;
	hotkeys_lock lock;
	// Indexed afresh each step: the callback may add or remove bindings.
	for (size_t i = 0; i < kiv->hotkeys.bindings.num; i++) {
		// The binding pointer is good only until the callback changes the array, so callbacks
		// should not keep it.
		if (!func(data, i, &kiv->hotkeys.bindings.array[i]))
			break;
	}
}

/* ------------------------------------------------------------------------- */
/* accessors */

kiv_hotkey_id kiv_hotkey_get_id(const kiv_hotkey_t *key)
{
	return key ? key->id : KIV_INVALID_HOTKEY_ID;
}

const char *kiv_hotkey_get_name(const kiv_hotkey_t *key)
{
	// The text belongs to the hotkey. It must not be freed by the caller and is valid only until
	// the name is replaced or the hotkey is unregistered.
	return key ? key->name : nullptr;
}

const char *kiv_hotkey_get_description(const kiv_hotkey_t *key)
{
	return key ? key->description : nullptr;
}

kiv_hotkey_registerer_t kiv_hotkey_get_registerer_type(const kiv_hotkey_t *key)
{
	// A null key reads the same as a frontend hotkey, so this result alone cannot show that a key
	// is missing.
	return key ? key->registerer_type : KIV_HOTKEY_REGISTERER_FRONTEND;
}

void *kiv_hotkey_get_registerer(const kiv_hotkey_t *key)
{
	// For engine objects this is the weak reference, not the object itself, and no reference is
	// added for the caller. Frontend hotkeys give null.
	return key ? key->registerer : nullptr;
}

kiv_hotkey_id kiv_hotkey_get_pair_partner_id(const kiv_hotkey_t *key)
{
	return key ? key->pair_partner_id : KIV_INVALID_HOTKEY_ID;
}

kiv_key_combination_t kiv_hotkey_binding_get_key_combination(kiv_hotkey_binding_t *binding)
{
	if (!binding)
		return kiv_key_combination_t{};
	return binding->key;
}

kiv_hotkey_id kiv_hotkey_binding_get_hotkey_id(kiv_hotkey_binding_t *binding)
{
	return binding ? binding->hotkey_id : KIV_INVALID_HOTKEY_ID;
}

kiv_hotkey_t *kiv_hotkey_binding_get_hotkey(kiv_hotkey_binding_t *binding)
{
	return binding ? binding->hotkey : nullptr;
}

/* ------------------------------------------------------------------------- */
/* texts */

void kiv_hotkey_set_name(kiv_hotkey_id id, const char *name)
{
	if (!kiv)
		return;
	kiv_hotkey_t *hotkey = find_hotkey(id);
	if (hotkey)
		replace_text(&hotkey->name, name);
}

void kiv_hotkey_set_description(kiv_hotkey_id id, const char *desc)
{
	if (!kiv)
		return;
	kiv_hotkey_t *hotkey = find_hotkey(id);
	if (hotkey)
		replace_text(&hotkey->description, desc);
}

void kiv_hotkey_pair_set_names(kiv_hotkey_pair_id id, const char *name0, const char *name1)
{
	if (!kiv)
		return;
	kiv_hotkey_pair_t *pair = find_pair(id);
	if (!pair)
		return;
	kiv_hotkey_set_name(pair->id[0], name0);
	kiv_hotkey_set_name(pair->id[1], name1);
}

void kiv_hotkey_pair_set_descriptions(kiv_hotkey_pair_id id, const char *desc0, const char *desc1)
{
	if (!kiv)
		return;
	kiv_hotkey_pair_t *pair = find_pair(id);
	if (!pair)
		return;
	kiv_hotkey_set_description(pair->id[0], desc0);
	kiv_hotkey_set_description(pair->id[1], desc1);
}

void kiv_hotkeys_set_audio_hotkeys_translations(const char *mute, const char *unmute, const char *push_to_mute,
						const char *push_to_talk)
{
	if (!kiv)
		return;
	replace_text(&kiv->hotkeys.mute_name, mute);
	replace_text(&kiv->hotkeys.unmute_name, unmute);
	replace_text(&kiv->hotkeys.push_to_mute_name, push_to_mute);
	replace_text(&kiv->hotkeys.push_to_talk_name, push_to_talk);
}

void kiv_hotkeys_set_sceneitem_hotkeys_translations(const char *show, const char *hide)
{
	if (!kiv)
		return;
	replace_text(&kiv->hotkeys.sceneitem_show_name, show);
	replace_text(&kiv->hotkeys.sceneitem_hide_name, hide);
}

/* ------------------------------------------------------------------------- */
/* routing and events */

void kiv_hotkey_enable_background_press(bool enable)
{
	if (!kiv)
		return;
	hotkeys_lock lock;
	kiv->hotkeys.background_press_disabled = !enable;
}

void kiv_hotkey_enable_callback_rerouting(bool enable)
{
	if (!kiv)
		return;
	hotkeys_lock lock;
	// While this is on, presses and releases go to the router instead of the callbacks, and the
	// host runs a callback through kiv_hotkey_trigger_routed_callback.
	kiv->hotkeys.reroute = enable;
}

void kiv_hotkey_set_callback_routing_func(kiv_hotkey_routing_func func, void *data)
{
	if (!kiv)
		return;
	hotkeys_lock lock;
	// The function and its data change under one lock, so a press never pairs a new router with
	// old data.
	kiv->hotkeys.router = func;
	kiv->hotkeys.router_data = data;
}

void kiv_hotkey_trigger_routed_callback(kiv_hotkey_id id, bool pressed)
{
	if (!kiv)
		return;
	hotkeys_lock lock;
	// Without rerouting, bindings already run the callback directly, so acting here as well would
	// run it twice for one press. This path leaves the press count alone.
	if (!kiv->hotkeys.reroute)
		return;
	kiv_hotkey_t *hotkey = find_hotkey(id);
	if (hotkey && hotkey->callback)
		hotkey->callback(hotkey->data, id, hotkey, pressed);
}

void kiv_hotkey_inject_event(kiv_key_combination_t hotkey, bool pressed)
{
	if (!kiv)
		return;
	hotkeys_lock lock;
	kiv_core_hotkeys *hotkeys = &kiv->hotkeys;

	for (size_t i = 0; i < hotkeys->bindings.num; i++) {
		kiv_hotkey_binding_t *binding = &hotkeys->bindings.array[i];
		uint32_t bound = binding->key.modifiers;
		// With exact matching, a binding on shift ignores an event with shift and control. Without
		// it, the event only has to include the bound modifiers: shift & (shift | control) equals
		// shift, so the binding matches.
		bool match = hotkeys->exact_modifiers ? bound == hotkey.modifiers
						      : (bound & hotkey.modifiers) == bound;
		if (!match)
			continue;
		// A binding with no key matches on modifiers alone; any other needs its own key and a
		// press event.
		if (binding->key.key != KIV_KEY_NONE && !(binding->key.key == hotkey.key && pressed))
			continue;

		// Set before the press, because the callback run by the press may move the array and leave
		// this pointer stale. A binding already held is not pressed again, which keeps the press
		// count right.
		binding->modifiers_armed = true;
		if (!binding->pressed)
			hotkey_binding_press(binding);
	}
}

void kiv_hotkey_update_atomic(kiv_hotkey_atomic_update_func func, void *data)
{
	if (!kiv || !func)
		return;
	hotkeys_lock lock;
	// Runs with the mutex held for the whole call, so other threads cannot change the registry
	// between the steps of func. The functions here can be called from it, since the mutex is
	// recursive.
	func(data);
}
