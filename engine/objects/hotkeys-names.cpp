// Key names: the constant name of every key code and the lookup back from a name, which
// saved bindings go through for every "key" item they hold.

#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "objects/hotkeys-internal.h"
#include "objects/kiv-internal.h"

namespace {

#define KIV_HOTKEY_KEY_NAME_ENTRY(name) #name,
// The names are expanded from the shared key list, so an entry's index is its key code. Reordering
// the list would change both together and break saved bindings, which the checks below guard
// against.
constexpr const char *kiv_key_names[] = {KIV_HOTKEY_KEY_LIST(KIV_HOTKEY_KEY_NAME_ENTRY)};
#undef KIV_HOTKEY_KEY_NAME_ENTRY

static_assert(sizeof(kiv_key_names) / sizeof(kiv_key_names[0]) == KIV_KEY_LAST_VALUE,
	      "one name per key code");
static_assert(KIV_KEY_LAST_VALUE == 636, "saved bindings rely on these codes");
static_assert(KIV_KEY_A == 121 && KIV_KEY_VK_OEM_CLEAR == 635, "saved bindings rely on these codes");

// The first code added under a name keeps it, which gives the same answer as the linear search.
void hotkey_name_map_add(kiv_core_hotkeys *hotkeys, const char *name, int code)
{
	kiv_hotkey_name_map_item *item = nullptr;
	HASH_FIND_STR(hotkeys->name_map, name, item);
	if (item)
		return;

	item = (kiv_hotkey_name_map_item *)bzalloc(sizeof(*item));
	// The hash table stores the key pointer and not the text, so the item owns a copy that must
	// outlive its entry.
	item->key = bstrdup(name);
	item->val = code;
	HASH_ADD_KEYPTR(hh, hotkeys->name_map, item->key, strlen(item->key), item);
}

void hotkey_name_map_init(void)
{
	for (int code = 0; code < KIV_KEY_LAST_VALUE; code++)
		hotkey_name_map_add(&kiv->hotkeys, kiv_key_names[code], code);
}

bool hotkey_name_map_find(const char *name, int *code)
{
	kiv_hotkey_name_map_item *item = nullptr;
	HASH_FIND_STR(kiv->hotkeys.name_map, name, item);
	if (!item)
		return false;
	*code = item->val;
	return true;
}

// Slower fallback for when the map cannot be used; it needs no core and compares up to 636 names.
kiv_key_code key_from_name_linear(const char *name)
{
	if (!name)
		return KIV_KEY_NONE;
	for (int code = 0; code < KIV_KEY_LAST_VALUE; code++) {
		if (strcmp(kiv_key_names[code], name) == 0)
			return (kiv_key_code)code;
	}
	return KIV_KEY_NONE;
}

} // namespace

const char *kiv_key_to_name(kiv_key_code key)
{
	if (key >= KIV_KEY_LAST_VALUE) {
		blog(LOG_ERROR, "kiv-hotkey: queried unknown key with code %d", (int)key);
		return "";
	}
	return kiv_key_names[key];
}

kiv_key_code kiv_key_from_name(const char *name)
{
	if (!kiv)
		return key_from_name_linear(name);
	// The first lookup builds the map, and pthread_once makes threads arriving at the same time
	// wait until it is complete.
	if (pthread_once(&kiv->hotkeys.name_map_once, hotkey_name_map_init) != 0)
		return key_from_name_linear(name);
	if (!name)
		return KIV_KEY_NONE;

	int code = 0;
	return hotkey_name_map_find(name, &code) ? (kiv_key_code)code : (kiv_key_code)KIV_KEY_NONE;
}

void hotkey_name_map_free(void)
{
	kiv_hotkey_name_map_item *item, *tmp;
	HASH_ITER (hh, kiv->hotkeys.name_map, item, tmp) {
		// Unlink first: the removal still reads the item. tmp already holds the next item, so
		// freeing this one does not break the loop.
		HASH_DELETE(hh, kiv->hotkeys.name_map, item);
		bfree(item->key);
		bfree(item);
	}
}
