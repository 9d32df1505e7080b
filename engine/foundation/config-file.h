#pragma once
// INI-style configuration files: named sections of named text items in two layers.
// The user layer is what the file holds and what a save writes; the defaults layer
// answers the reads the user layer cannot. Every configuration has its own lock.

#include "c-defs.h"

KIV_C_BEGIN

typedef struct config_file config_file;

/* Results of the file operations. */
enum {
	CONFIG_SUCCESS = 0,
	CONFIG_FILE_NOT_FOUND = -1,
	CONFIG_ERROR = -2,
};

/* Open modes of config_open; any other value behaves as CONFIG_OPEN_EXISTING. */
enum {
	CONFIG_OPEN_EXISTING = 0,
	CONFIG_OPEN_ALWAYS = 1,
};

/* New configuration read from path into its user layer; CONFIG_OPEN_ALWAYS creates a
 * missing file empty. 0, -1 (file not openable, *out null) or -2 (bad argument). */
KIV_EXPORT int config_open(config_file **out, const char *path, int mode);
/* New configuration without a file, its user layer parsed from text (null: empty). 0 or -2. */
KIV_EXPORT int config_open_string(config_file **out, const char *text);
/* Adds the items of the file at path to the defaults layer. 0, -1 (not openable) or -2. */
KIV_EXPORT int config_open_defaults(config_file *config, const char *path);
/* Creates or truncates the file at path; an empty configuration bound to it, or null. */
KIV_EXPORT config_file *config_create(const char *path);
/* Frees the configuration and everything it owns; null is ignored. */
KIV_EXPORT void config_close(config_file *config);

/* Writes the user layer to the configuration's file. 0, -1 (not openable) or -2. */
KIV_EXPORT int config_save(config_file *config);
/* Saves to path + temp_ext, then replaces the file with it, keeping the previous file
 * as path + backup_ext when backup_ext is not empty. 0, -1 or -2. */
KIV_EXPORT int config_save_safe(config_file *config, const char *temp_ext, const char *backup_ext);

/* Readers of the user layer falling back to the defaults layer. The string is owned by
 * the configuration; valid until the item changes or the configuration is closed. */
KIV_EXPORT const char *config_get_string(config_file *config, const char *section, const char *name);
KIV_EXPORT int64_t config_get_int(config_file *config, const char *section, const char *name);
KIV_EXPORT uint64_t config_get_uint(config_file *config, const char *section, const char *name);
KIV_EXPORT bool config_get_bool(config_file *config, const char *section, const char *name);
KIV_EXPORT double config_get_double(config_file *config, const char *section, const char *name);

/* The same readers applied to the defaults layer only. */
KIV_EXPORT const char *config_get_default_string(config_file *config, const char *section, const char *name);
KIV_EXPORT int64_t config_get_default_int(config_file *config, const char *section, const char *name);
KIV_EXPORT uint64_t config_get_default_uint(config_file *config, const char *section, const char *name);
KIV_EXPORT bool config_get_default_bool(config_file *config, const char *section, const char *name);
KIV_EXPORT double config_get_default_double(config_file *config, const char *section, const char *name);

/* Whether the user (or defaults) layer holds the item. */
KIV_EXPORT bool config_has_user_value(config_file *config, const char *section, const char *name);
KIV_EXPORT bool config_has_default_value(config_file *config, const char *section, const char *name);

/* Number of sections of the user layer. */
KIV_EXPORT size_t config_num_sections(config_file *config);
/* Name of the user layer's section at idx in insertion order, or null past the end. */
KIV_EXPORT const char *config_get_section(config_file *config, size_t idx);

/* Store a value in the user layer (a null string stores ""). */
KIV_EXPORT void config_set_string(config_file *config, const char *section, const char *name, const char *value);
KIV_EXPORT void config_set_int(config_file *config, const char *section, const char *name, int64_t value);
KIV_EXPORT void config_set_uint(config_file *config, const char *section, const char *name, uint64_t value);
KIV_EXPORT void config_set_bool(config_file *config, const char *section, const char *name, bool value);
KIV_EXPORT void config_set_double(config_file *config, const char *section, const char *name, double value);

/* Store a value in the defaults layer, and in the user layer too when it has no such item. */
KIV_EXPORT void config_set_default_string(config_file *config, const char *section, const char *name,
					  const char *value);
KIV_EXPORT void config_set_default_int(config_file *config, const char *section, const char *name, int64_t value);
KIV_EXPORT void config_set_default_uint(config_file *config, const char *section, const char *name,
					uint64_t value);
KIV_EXPORT void config_set_default_bool(config_file *config, const char *section, const char *name, bool value);
KIV_EXPORT void config_set_default_double(config_file *config, const char *section, const char *name,
					  double value);

/* Removes the item from the user layer; true when there was one. */
KIV_EXPORT bool config_remove_value(config_file *config, const char *section, const char *name);

KIV_C_END
