#pragma once
// Hotkeys: named actions registered by engine objects or the host, the key combinations
// ("bindings") that trigger them, the keyboard polling thread, and the key codes with their
// names and display texts.
//
// Every function is a no-op (returning null, false, 0 or the invalid id) while the engine
// core does not exist. Callbacks, routing calls, enumerations and the three hotkey signals
// run with the hotkey mutex held; it is recursive, so they may call these functions again.

#include "foundation/c-defs.h"
#include "objects/hotkeys-key-list.h"

struct dstr;

KIV_C_BEGIN

typedef struct kiv_data kiv_data_t;
typedef struct kiv_data_array kiv_data_array_t;
typedef struct kiv_weak_ref kiv_weak_object_t;
typedef struct kiv_source kiv_source_t;
typedef struct kiv_output kiv_output_t;
typedef struct kiv_encoder kiv_encoder_t;
typedef struct kiv_service kiv_service_t;

typedef uint64_t kiv_hotkey_id;
typedef uint64_t kiv_hotkey_pair_id;

/* Returned by refused registrations; the partner id of an unpaired hotkey. */
#define KIV_INVALID_HOTKEY_ID (~(kiv_hotkey_id)0)
#define KIV_INVALID_HOTKEY_PAIR_ID (~(kiv_hotkey_pair_id)0)

/* ---- keys ---- */

#define KIV_HOTKEY_KEY_ENUM_ENTRY(name) name,
enum kiv_key {
	KIV_HOTKEY_KEY_LIST(KIV_HOTKEY_KEY_ENUM_ENTRY)
	KIV_KEY_LAST_VALUE /* number of key codes */
};
#undef KIV_HOTKEY_KEY_ENUM_ENTRY

/* A key code: a value of enum kiv_key, 0 (KIV_KEY_NONE) for no key. */
typedef uint32_t kiv_key_code;

/* Modifier bits of a combination; these four are all that bindings keep. */
#define KIV_KEY_MODIFIER_SHIFT 0x2u
#define KIV_KEY_MODIFIER_CONTROL 0x4u
#define KIV_KEY_MODIFIER_ALT 0x8u
#define KIV_KEY_MODIFIER_COMMAND 0x80u

/* A key with modifiers; key KIV_KEY_NONE makes a modifiers-only combination. */
struct kiv_key_combination {
	uint32_t modifiers;
	kiv_key_code key;
};
typedef struct kiv_key_combination kiv_key_combination_t;

/* The key's constant name ("KIV_KEY_F5"); an empty string (logged) for an unknown code. */
KIV_EXPORT const char *kiv_key_to_name(kiv_key_code key);
/* The code of an exact, case-sensitive key name; KIV_KEY_NONE for null or an unknown name. */
KIV_EXPORT kiv_key_code kiv_key_from_name(const char *name);

/* The Windows virtual-key code of a key, 0 when it has none; KIV_KEY_META gives 0x5B. */
KIV_EXPORT int kiv_key_to_virtual_key(kiv_key_code key);
/* The lowest key code whose virtual key is vkey; KIV_KEY_NONE when there is none. */
KIV_EXPORT kiv_key_code kiv_key_from_virtual_key(int vkey);
/* Replaces str with the display text of key (translated or from the keyboard layout);
 * KIV_KEY_NONE leaves str as it is. */
KIV_EXPORT void kiv_key_to_str(kiv_key_code key, struct dstr *str);
/* Appends the display text of a combination ("Ctrl + Shift + F5") to str. */
KIV_EXPORT void kiv_key_combination_to_str(kiv_key_combination_t combination, struct dstr *str);

/* Translated key names supplied by the host; a null slot keeps the previous text.
 * The two patterns hold "%1" where the digit or button number goes. */
struct kiv_key_translations {
	const char *insert;
	const char *delete_key;
	const char *home;
	const char *end;
	const char *page_up;
	const char *page_down;
	const char *num_lock;
	const char *scroll_lock;
	const char *caps_lock;
	const char *backspace;
	const char *tab;
	const char *print;
	const char *pause;
	const char *reserved0[4];
	const char *shift;
	const char *alt;
	const char *control;
	const char *meta;
	const char *menu;
	const char *space;
	const char *numpad_pattern;
	const char *numpad_divide;
	const char *numpad_multiply;
	const char *numpad_minus;
	const char *numpad_plus;
	const char *numpad_decimal;
	const char *reserved1[7];
	const char *mouse_pattern;
	const char *escape;
};

/* Installs translations from the first size bytes of the block (at most its full size). */
KIV_EXPORT void kiv_hotkeys_set_translations_s(struct kiv_key_translations *translations, size_t size);

/* ---- hotkeys ---- */

typedef struct kiv_hotkey kiv_hotkey_t;
typedef struct kiv_hotkey_binding kiv_hotkey_binding_t;

enum kiv_hotkey_registerer_type {
	KIV_HOTKEY_REGISTERER_FRONTEND = 0,
	KIV_HOTKEY_REGISTERER_SOURCE = 1,
	KIV_HOTKEY_REGISTERER_OUTPUT = 2,
	KIV_HOTKEY_REGISTERER_ENCODER = 3,
	KIV_HOTKEY_REGISTERER_SERVICE = 4,
};
typedef enum kiv_hotkey_registerer_type kiv_hotkey_registerer_t;

/* Called when the hotkey's first binding is pressed and when its last held one is released. */
typedef void (*kiv_hotkey_callback)(void *data, kiv_hotkey_id id, kiv_hotkey_t *hotkey, bool pressed);
/* One side of a pair; returns true when it took the action. */
typedef bool (*kiv_hotkey_pair_func)(void *data, kiv_hotkey_pair_id id, kiv_hotkey_t *hotkey, bool pressed);
/* Receives every press and release while callback rerouting is on. */
typedef void (*kiv_hotkey_routing_func)(void *data, kiv_hotkey_id id, bool pressed);
/* Enumeration callbacks: return false to stop. */
typedef bool (*kiv_hotkey_enum_func)(void *data, kiv_hotkey_id id, kiv_hotkey_t *hotkey);
typedef bool (*kiv_hotkey_binding_enum_func)(void *data, size_t idx, kiv_hotkey_binding_t *binding);
typedef void (*kiv_hotkey_atomic_update_func)(void *data);

/* Registration: each returns the new id, or the invalid id when refused. */
KIV_EXPORT kiv_hotkey_id kiv_hotkey_register_frontend(const char *name, const char *description,
							kiv_hotkey_callback func, void *data);
/* Refused for a null or private source. */
KIV_EXPORT kiv_hotkey_id kiv_hotkey_register_source(kiv_source_t *source, const char *name,
						      const char *description, kiv_hotkey_callback func, void *data);
KIV_EXPORT kiv_hotkey_id kiv_hotkey_register_output(kiv_output_t *output, const char *name,
						      const char *description, kiv_hotkey_callback func, void *data);
KIV_EXPORT kiv_hotkey_id kiv_hotkey_register_encoder(kiv_encoder_t *encoder, const char *name,
						       const char *description, kiv_hotkey_callback func, void *data);
KIV_EXPORT kiv_hotkey_id kiv_hotkey_register_service(kiv_service_t *service, const char *name,
						       const char *description, kiv_hotkey_callback func, void *data);

/* Pairs acting as a toggle: while one side's action is active the other side does nothing.
 * Each returns the pair id, or the invalid pair id for a null object. */
KIV_EXPORT kiv_hotkey_pair_id kiv_hotkey_pair_register_frontend(const char *name0, const char *description0,
								  const char *name1, const char *description1,
								  kiv_hotkey_pair_func func0,
								  kiv_hotkey_pair_func func1, void *data0, void *data1);
KIV_EXPORT kiv_hotkey_pair_id kiv_hotkey_pair_register_source(kiv_source_t *source, const char *name0,
								const char *description0, const char *name1,
								const char *description1, kiv_hotkey_pair_func func0,
								kiv_hotkey_pair_func func1, void *data0, void *data1);
KIV_EXPORT kiv_hotkey_pair_id kiv_hotkey_pair_register_output(kiv_output_t *output, const char *name0,
								const char *description0, const char *name1,
								const char *description1, kiv_hotkey_pair_func func0,
								kiv_hotkey_pair_func func1, void *data0, void *data1);
KIV_EXPORT kiv_hotkey_pair_id kiv_hotkey_pair_register_encoder(kiv_encoder_t *encoder, const char *name0,
								 const char *description0, const char *name1,
								 const char *description1, kiv_hotkey_pair_func func0,
								 kiv_hotkey_pair_func func1, void *data0, void *data1);
KIV_EXPORT kiv_hotkey_pair_id kiv_hotkey_pair_register_service(kiv_service_t *service, const char *name0,
								 const char *description0, const char *name1,
								 const char *description1, kiv_hotkey_pair_func func0,
								 kiv_hotkey_pair_func func1, void *data0, void *data1);

/* Unregistering releases held bindings first, so the callback sees a last release. */
KIV_EXPORT void kiv_hotkey_unregister(kiv_hotkey_id id);
KIV_EXPORT void kiv_hotkey_pair_unregister(kiv_hotkey_pair_id id);

/* ---- bindings and their saved form ---- */

/* Replaces the hotkey's bindings by those of a saved array (null or empty clears them). */
KIV_EXPORT void kiv_hotkey_load(kiv_hotkey_id id, kiv_data_array_t *data);
/* Replaces the hotkey's bindings by count combinations. */
KIV_EXPORT void kiv_hotkey_load_bindings(kiv_hotkey_id id, kiv_key_combination_t *combinations, size_t count);
/* New saved array of the hotkey's bindings (release it), or null for an unknown id. */
KIV_EXPORT kiv_data_array_t *kiv_hotkey_save(kiv_hotkey_id id);
/* Replaces both sides' bindings; a null array clears its side. */
KIV_EXPORT void kiv_hotkey_pair_load(kiv_hotkey_pair_id id, kiv_data_array_t *data0, kiv_data_array_t *data1);
/* Stores new saved arrays (release them) into the non-null out pointers. */
KIV_EXPORT void kiv_hotkey_pair_save(kiv_hotkey_pair_id id, kiv_data_array_t **p_data0, kiv_data_array_t **p_data1);

/* Add the bindings saved under each of the object's hotkey names (nothing is removed). */
KIV_EXPORT void kiv_hotkeys_load_source(kiv_source_t *source, kiv_data_t *hotkeys);
KIV_EXPORT void kiv_hotkeys_load_output(kiv_output_t *output, kiv_data_t *hotkeys);
KIV_EXPORT void kiv_hotkeys_load_encoder(kiv_encoder_t *encoder, kiv_data_t *hotkeys);
KIV_EXPORT void kiv_hotkeys_load_service(kiv_service_t *service, kiv_data_t *hotkeys);
/* New object (release it) with one saved array per hotkey name of the object, or null
 * when the object registered none. */
KIV_EXPORT kiv_data_t *kiv_hotkeys_save_source(kiv_source_t *source);
KIV_EXPORT kiv_data_t *kiv_hotkeys_save_output(kiv_output_t *output);
KIV_EXPORT kiv_data_t *kiv_hotkeys_save_encoder(kiv_encoder_t *encoder);
KIV_EXPORT kiv_data_t *kiv_hotkeys_save_service(kiv_service_t *service);

/* Calls func for each hotkey in registration order until it returns false. */
KIV_EXPORT void kiv_enum_hotkeys(kiv_hotkey_enum_func func, void *data);
/* Calls func for each binding in the order they were added until it returns false. */
KIV_EXPORT void kiv_enum_hotkey_bindings(kiv_hotkey_binding_enum_func func, void *data);

/* ---- accessors (no lock: for records handed to callbacks, enumerations and signals) ---- */

KIV_EXPORT kiv_hotkey_id kiv_hotkey_get_id(const kiv_hotkey_t *key);
KIV_EXPORT const char *kiv_hotkey_get_name(const kiv_hotkey_t *key);
KIV_EXPORT const char *kiv_hotkey_get_description(const kiv_hotkey_t *key);
KIV_EXPORT kiv_hotkey_registerer_t kiv_hotkey_get_registerer_type(const kiv_hotkey_t *key);
/* The registering object's weak reference (not a new one); null for the frontend. */
KIV_EXPORT void *kiv_hotkey_get_registerer(const kiv_hotkey_t *key);
KIV_EXPORT kiv_hotkey_id kiv_hotkey_get_pair_partner_id(const kiv_hotkey_t *key);

KIV_EXPORT kiv_key_combination_t kiv_hotkey_binding_get_key_combination(kiv_hotkey_binding_t *binding);
KIV_EXPORT kiv_hotkey_id kiv_hotkey_binding_get_hotkey_id(kiv_hotkey_binding_t *binding);
KIV_EXPORT kiv_hotkey_t *kiv_hotkey_binding_get_hotkey(kiv_hotkey_binding_t *binding);

/* ---- texts (no lock) ---- */

/* Replace the text by a copy (null stores null); unknown ids are ignored. */
KIV_EXPORT void kiv_hotkey_set_name(kiv_hotkey_id id, const char *name);
KIV_EXPORT void kiv_hotkey_set_description(kiv_hotkey_id id, const char *desc);
KIV_EXPORT void kiv_hotkey_pair_set_names(kiv_hotkey_pair_id id, const char *name0, const char *name1);
KIV_EXPORT void kiv_hotkey_pair_set_descriptions(kiv_hotkey_pair_id id, const char *desc0, const char *desc1);
/* Default descriptions of the audio hotkeys and the scene item show/hide patterns ("%1"). */
KIV_EXPORT void kiv_hotkeys_set_audio_hotkeys_translations(const char *mute, const char *unmute,
							   const char *push_to_mute, const char *push_to_talk);
KIV_EXPORT void kiv_hotkeys_set_sceneitem_hotkeys_translations(const char *show, const char *hide);

/* ---- routing and events ---- */

/* While disabled, the hotkey thread never presses a binding (it still releases them). */
KIV_EXPORT void kiv_hotkey_enable_background_press(bool enable);
/* While on, presses and releases go to the routing function instead of the callbacks. */
KIV_EXPORT void kiv_hotkey_enable_callback_rerouting(bool enable);
KIV_EXPORT void kiv_hotkey_set_callback_routing_func(kiv_hotkey_routing_func func, void *data);
/* Only while rerouting is on: calls the hotkey's own callback on this thread. */
KIV_EXPORT void kiv_hotkey_trigger_routed_callback(kiv_hotkey_id id, bool pressed);
/* Presses the bindings a key event matches; the hotkey thread releases them at its next
 * poll unless the keys are physically down. */
KIV_EXPORT void kiv_hotkey_inject_event(kiv_key_combination_t hotkey, bool pressed);
/* Calls func(data) with the hotkey mutex held. */
KIV_EXPORT void kiv_hotkey_update_atomic(kiv_hotkey_atomic_update_func func, void *data);

KIV_C_END
