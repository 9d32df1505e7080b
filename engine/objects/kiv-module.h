/*
 * Gives a plug-in and its host one contract for entry points, version and translated text.
 * KIV_DECLARE_MODULE() stores the handle passed to kiv_module_set_pointer in a static, and
 * kiv_current_module() reads it back, so it is null until that call and visible just in the source
 * file that uses the macro. KIV_MODULE_USE_DEFAULT_LOCALE loads its table through that handle, so
 * it must follow KIV_DECLARE_MODULE() in the same file. Its set_locale destroys the old table
 * before loading the next, and free_locale resets the pointer to NULL so that a later set_locale
 * does not destroy the same table twice.
 */
#pragma once
// Plug-in modules: what a plug-in exports and the engine's services for it, and the
// host's calls to find, load and ask about modules.

#include "foundation/c-defs.h"
#include "foundation/text-lookup.h"

KIV_C_BEGIN

typedef struct kiv_module kiv_module_t;

/* The engine's interface version: major 32, minor 1, patch 1. */
#define LIBKIV_API_MAJOR_VER 32
#define LIBKIV_API_MINOR_VER 1
#define LIBKIV_API_PATCH_VER 1
// Packs the version into 32 bits: major in the top 8, minor in the next 8, patch in the low 16.
// 32.1.1 becomes 0x20010001, so packed versions compare in order as plain integers. Nothing is
// masked: a minor above 255 or a patch above 65535 would spill into the field above it.
#define MAKE_SEMANTIC_VERSION(major, minor, patch) \
	((uint32_t)(((uint32_t)(major) << 24) | ((uint32_t)(minor) << 16) | (uint32_t)(patch)))
// KIV_DECLARE_MODULE() compiles this value into the plug-in, so kiv_module_ver() reports the
// headers the plug-in was built with, not the engine that is running it.
#define LIBKIV_API_VER MAKE_SEMANTIC_VERSION(LIBKIV_API_MAJOR_VER, LIBKIV_API_MINOR_VER, LIBKIV_API_PATCH_VER)

#ifdef __cplusplus
// extern "C" keeps a C++ plug-in's exported names unmangled, so that a C and a C++ plug-in export
// the same entry point names.
#define KIV_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define KIV_MODULE_EXPORT __declspec(dllexport)
#endif

/* Defines the two required entry points besides kiv_module_load, and kiv_current_module(). */
#define KIV_DECLARE_MODULE()                                                 \
	static kiv_module_t *kiv_module_pointer;                             \
	KIV_MODULE_EXPORT void kiv_module_set_pointer(kiv_module_t *module); \
	void kiv_module_set_pointer(kiv_module_t *module)                    \
	{                                                                    \
		kiv_module_pointer = module;                                 \
	}                                                                    \
	static inline kiv_module_t *kiv_current_module(void)                 \
	{                                                                    \
		return kiv_module_pointer;                                   \
	}                                                                    \
	KIV_MODULE_EXPORT uint32_t kiv_module_ver(void);                     \
	uint32_t kiv_module_ver(void)                                        \
	{                                                                    \
		return LIBKIV_API_VER;                                       \
	}

/* Defines set_locale, free_locale and get_string over the module's locale/ folder. */
#define KIV_MODULE_USE_DEFAULT_LOCALE(module_name, default_locale)                                     \
	static text_lookup *kiv_module_lookup = NULL;                                                   \
	KIV_MODULE_EXPORT void kiv_module_set_locale(const char *locale);                               \
	KIV_MODULE_EXPORT void kiv_module_free_locale(void);                                            \
	KIV_MODULE_EXPORT bool kiv_module_get_string(const char *val, const char **out);                \
	void kiv_module_set_locale(const char *locale)                                                  \
	{                                                                                               \
		if (kiv_module_lookup)                                                                  \
			text_lookup_destroy(kiv_module_lookup);                                         \
		kiv_module_lookup = kiv_module_load_locale(kiv_current_module(), default_locale, locale); \
	}                                                                                               \
	void kiv_module_free_locale(void)                                                               \
	{                                                                                               \
		text_lookup_destroy(kiv_module_lookup);                                                 \
		kiv_module_lookup = NULL;                                                               \
	}                                                                                               \
	bool kiv_module_get_string(const char *val, const char **out)                                   \
	{                                                                                               \
		return text_lookup_getstr(kiv_module_lookup, val, out);                                 \
	}

// Passed to kiv_create_disabled_module and returned by kiv_output_load_state. The numbers are
// written out because separately built plug-ins share them: add new states at the end and do not
// renumber.
enum kiv_module_load_state {
	KIV_MODULE_INVALID = 0,
	KIV_MODULE_ENABLED = 1,
	KIV_MODULE_MISSING = 2,
	KIV_MODULE_DISABLED = 3,
	KIV_MODULE_DISABLED_SAFE = 4,
	KIV_MODULE_FAILED_TO_OPEN = 5,
	KIV_MODULE_FAILED_TO_INITIALIZE = 6,
};

// Results of kiv_open_module. Success is zero and failures are negative, so compare with
// MODULE_SUCCESS; used as a condition, the result reads as true on failure.
#define MODULE_SUCCESS 0
#define MODULE_ERROR -1
#define MODULE_FILE_NOT_FOUND -2
#define MODULE_MISSING_EXPORTS -3
#define MODULE_INCOMPATIBLE_VER -4

struct kiv_module_info {
	const char *bin_path;
	const char *data_path;
};

// Starts with the same two fields as kiv_module_info and adds the name. Having its own struct and
// callback type leaves the layout that existing kiv_find_modules callbacks were compiled against
// unchanged.
struct kiv_module_info2 {
	const char *bin_path;
	const char *data_path;
	const char *name;
};

// An array of count strings, filled through kiv_load_all_modules2 and given back with
// kiv_module_failure_info_free.
struct kiv_module_failure_info {
	char **failed_modules;
	size_t count;
};

// The three callbacks get the caller's param first and return nothing, so unlike the callback of
// kiv_enum_output_types_with_protocol they have no way to end the enumeration early.
typedef void (*kiv_find_module_callback_t)(void *param, const struct kiv_module_info *info);
typedef void (*kiv_find_module_callback2_t)(void *param, const struct kiv_module_info2 *info);
typedef void (*kiv_enum_module_callback_t)(void *param, kiv_module_t *module);

/* Opens a module file and binds its entry points: 0 or a MODULE_* error code. */
KIV_EXPORT int kiv_open_module(kiv_module_t **module, const char *path, const char *data_path);
// Takes the handle that kiv_open_module stored. Here true means success, the reverse of how
// kiv_open_module's zero reads in a condition.
KIV_EXPORT bool kiv_init_module(kiv_module_t *module);
// Returns no result code; the handle comes back through the module argument, with the state chosen
// by the caller.
KIV_EXPORT void kiv_create_disabled_module(kiv_module_t **module, const char *path, const char *data_path,
					   enum kiv_module_load_state state);

KIV_EXPORT void kiv_add_module_path(const char *bin, const char *data);
KIV_EXPORT void kiv_add_safe_module(const char *name);
KIV_EXPORT void kiv_add_disabled_module(const char *name);
KIV_EXPORT void kiv_add_core_module(const char *name);
KIV_EXPORT bool kiv_get_module_allow_disable(const char *name);

KIV_EXPORT void kiv_find_modules(kiv_find_module_callback_t callback, void *param);
KIV_EXPORT void kiv_find_modules2(kiv_find_module_callback2_t callback, void *param);
KIV_EXPORT void kiv_load_all_modules(void);
KIV_EXPORT bool kiv_load_all_modules2(struct kiv_module_failure_info *mfi);
KIV_EXPORT void kiv_module_failure_info_free(struct kiv_module_failure_info *mfi);
KIV_EXPORT void kiv_post_load_modules(void);
KIV_EXPORT void kiv_log_loaded_modules(void);
KIV_EXPORT void kiv_enum_modules(kiv_enum_module_callback_t callback, void *param);

KIV_EXPORT kiv_module_t *kiv_get_module(const char *name);
KIV_EXPORT kiv_module_t *kiv_get_disabled_module(const char *name);
KIV_EXPORT void *kiv_get_module_lib(kiv_module_t *module);
KIV_EXPORT const char *kiv_get_module_file_name(kiv_module_t *module);
KIV_EXPORT const char *kiv_get_module_name(kiv_module_t *module);
KIV_EXPORT const char *kiv_get_module_author(kiv_module_t *module);
KIV_EXPORT const char *kiv_get_module_description(kiv_module_t *module);
KIV_EXPORT const char *kiv_get_module_binary_path(kiv_module_t *module);
KIV_EXPORT const char *kiv_get_module_data_path(kiv_module_t *module);
KIV_EXPORT const char *kiv_get_module_id(kiv_module_t *module);
KIV_EXPORT const char *kiv_get_module_version(kiv_module_t *module);

/* A file in the module's data folder when it exists, else null; the caller frees it. */
KIV_EXPORT char *kiv_find_module_file(kiv_module_t *module, const char *file);
/* The module's configuration path for a file (need not exist); the caller frees it. */
KIV_EXPORT char *kiv_module_get_config_path(kiv_module_t *module, const char *file);
/* The module's locale/<default>.ini with locale/<locale>.ini over it, or null. */
KIV_EXPORT text_lookup *kiv_module_load_locale(kiv_module_t *module, const char *default_locale,
					       const char *locale);
// Reports through its result whether a translation was found and hands the text back through the
// last argument. Use it when a missing key must be told apart, since kiv_module_get_locale_text
// hides that by returning the key.
KIV_EXPORT bool kiv_module_get_locale_string(const kiv_module_t *module, const char *lookup_string,
					     const char **translated_string);
/* The translated text, or the key itself when the module has none for it. */
KIV_EXPORT const char *kiv_module_get_locale_text(const kiv_module_t *module, const char *text);

// These four take a type id alone; an output's callbacks go in separately, through
// kiv_register_output. Canvases have no counterpart here because they carry no type id.
KIV_EXPORT void kiv_module_add_source(kiv_module_t *module, const char *id);
KIV_EXPORT void kiv_module_add_output(kiv_module_t *module, const char *id);
KIV_EXPORT void kiv_module_add_encoder(kiv_module_t *module, const char *id);
KIV_EXPORT void kiv_module_add_service(kiv_module_t *module, const char *id);

KIV_C_END
