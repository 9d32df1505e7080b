#pragma once
// Files an object's settings name but that cannot be found: a list of reference-counted
// entries, each able to rewrite its owner's settings to a replacement path.

#include "foundation/c-defs.h"

KIV_C_BEGIN

/* Rewrites the owner's settings to use new_path; src is the owner's plug-in data. */
typedef void (*kiv_missing_file_callback_t)(void *src, const char *new_path, void *data);

enum kiv_missing_file_src {
	KIV_MISSING_FILE_SOURCE = 0,
	KIV_MISSING_FILE_SCRIPT = 1,
};

typedef struct kiv_missing_file kiv_missing_file_t;
typedef struct kiv_missing_files kiv_missing_files_t;

/* New entry with one reference; the path (and, for a source owner, its current name) is copied. */
KIV_EXPORT kiv_missing_file_t *kiv_missing_file_create(const char *path, kiv_missing_file_callback_t callback,
						       int src_type, void *src, void *data);
/* Drops one reference; null is ignored. */
KIV_EXPORT void kiv_missing_file_release(kiv_missing_file_t *file);
KIV_EXPORT void kiv_missing_file_destroy(kiv_missing_file_t *file);
KIV_EXPORT const char *kiv_missing_file_get_path(const kiv_missing_file_t *file);
/* The owner source's name when the entry was made; null for other owners. */
KIV_EXPORT const char *kiv_missing_file_get_source_name(const kiv_missing_file_t *file);
/* Rewrites a source owner's settings to new_path; other owners are left alone. */
KIV_EXPORT void kiv_missing_file_issue_callback(kiv_missing_file_t *file, const char *new_path);

KIV_EXPORT kiv_missing_files_t *kiv_missing_files_create(void);
/* The list takes over the caller's reference. */
KIV_EXPORT void kiv_missing_files_add_file(kiv_missing_files_t *files, kiv_missing_file_t *file);
/* Appends every entry of other with one more reference each; other is unchanged. */
KIV_EXPORT void kiv_missing_files_append(kiv_missing_files_t *files, kiv_missing_files_t *other);
KIV_EXPORT size_t kiv_missing_files_count(kiv_missing_files_t *files);
/* No reference is added; idx must be below the count. */
KIV_EXPORT kiv_missing_file_t *kiv_missing_files_get_file(kiv_missing_files_t *files, size_t idx);
KIV_EXPORT void kiv_missing_files_destroy(kiv_missing_files_t *files);

KIV_C_END
