#pragma once
// Hotkey records and the entry points the core's start-up, shutdown and context teardown
// use. Internal to the core library; the fields live in the core's hotkey part.

#include "foundation/uthash-kiv.h"
#include "objects/kiv-hotkeys.h"

KIV_C_BEGIN

struct kiv_hotkey {
	kiv_hotkey_id id;
	char *name;
	char *description;
	kiv_hotkey_callback callback;
	void *data;
	int pressed_count;
	kiv_hotkey_registerer_t registerer_type;
	kiv_weak_object_t *registerer;
	kiv_hotkey_id pair_partner_id;

	UT_hash_handle hh;
};

struct kiv_hotkey_binding {
	kiv_key_combination_t key;
	bool pressed;
	bool modifiers_armed;
	kiv_hotkey_id hotkey_id;
	kiv_hotkey_t *hotkey;
};

struct kiv_hotkey_pair {
	kiv_hotkey_pair_id pair_id;
	kiv_hotkey_id id[2];
	kiv_hotkey_pair_func func[2];
	bool first_active;
	bool second_active;
	void *data[2];

	UT_hash_handle hh;
};
typedef struct kiv_hotkey_pair kiv_hotkey_pair_t;

struct kiv_hotkey_name_map_item {
	char *key;
	int val;
	UT_hash_handle hh;
};

/* Start-up: sets up the hotkey part and starts the hotkey thread; false on any failure
 * (what was built is freed by the two shutdown steps below). */
bool kiv_hotkeys_init(void);
/* Shutdown, early: stops the hotkey thread, then frees every hotkey, pair and binding
 * without signals or callbacks. */
void kiv_hotkeys_stop(void);
/* Shutdown, late: frees the default texts, the key-name map and the virtual-key table,
 * and destroys the hotkey mutex. */
void kiv_hotkeys_free(void);

/* Both run with the hotkey mutex held. */
void hotkey_binding_press(kiv_hotkey_binding_t *binding);
void hotkey_binding_release(kiv_hotkey_binding_t *binding);

bool virtual_key_table_init(void);
void virtual_key_table_free(void);
bool key_is_pressed(kiv_key_code key);
void *hotkey_thread_main(void *arg);
void hotkey_name_map_free(void);

KIV_C_END
