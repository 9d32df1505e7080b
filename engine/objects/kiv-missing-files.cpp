// Lists of files that objects need and cannot find, with reference-counted entries.

#include "objects/kiv-internal.h"

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/darray.h"

// One missing path with what is needed to repair its owner's settings. The entry owns file_path
// and src_name; src and data are plain pointers with no reference taken, so the caller keeps them
// valid while the callback can still be issued.
struct kiv_missing_file {
	volatile long ref;
	char *file_path;
	kiv_missing_file_callback_t callback;
	int src_type;
	void *src;
	// Stays null unless src_type is KIV_MISSING_FILE_SOURCE and a src was given.
	char *src_name;
	void *data;
};

struct kiv_missing_files {
	DARRAY(struct kiv_missing_file *) files;
};

kiv_missing_file_t *kiv_missing_file_create(const char *path, kiv_missing_file_callback_t callback, int src_type,
					    void *src, void *data)
{
	struct kiv_missing_file *file = (struct kiv_missing_file *)bzalloc(sizeof(*file));
	file->ref = 1;
	file->file_path = bstrdup(path);
	file->callback = callback;
	file->src_type = src_type;
	file->src = src;
	file->data = data;
	if (src_type == KIV_MISSING_FILE_SOURCE && src)
		file->src_name = bstrdup(kiv_source_get_name((kiv_source_t *)src));
	return file;
}

void kiv_missing_file_release(kiv_missing_file_t *file)
{
	// The decrement yields the new count atomically, so when several threads release at once just
	// the one that reaches zero destroys the entry.
	if (file && __atomic_sub_fetch(&file->ref, 1, __ATOMIC_SEQ_CST) == 0)
		kiv_missing_file_destroy(file);
}

// Frees the entry without looking at ref, so shared entries must go through
// kiv_missing_file_release.
void kiv_missing_file_destroy(kiv_missing_file_t *file)
{
	if (!file)
		return;
	if (file->src_type == KIV_MISSING_FILE_SOURCE)
		bfree(file->src_name);
	bfree(file->file_path);
	bfree(file);
}

const char *kiv_missing_file_get_path(const kiv_missing_file_t *file)
{
	return file->file_path;
}

const char *kiv_missing_file_get_source_name(const kiv_missing_file_t *file)
{
	return file->src_name;
}

void kiv_missing_file_issue_callback(kiv_missing_file_t *file, const char *new_path)
{
	if (!kiv_ptr_valid(file, "kiv_missing_file_issue_callback"))
		return;
	// The callback is passed on rather than called here, because it expects the owner's plug-in
	// data while src is the source itself.
	if (file->src_type == KIV_MISSING_FILE_SOURCE)
		kiv_source_replace_missing_file(file->callback, (kiv_source_t *)file->src, new_path, file->data);
}

kiv_missing_files_t *kiv_missing_files_create(void)
{
	return (struct kiv_missing_files *)bzalloc(sizeof(struct kiv_missing_files));
}

void kiv_missing_files_add_file(kiv_missing_files_t *files, kiv_missing_file_t *file)
{
	if (kiv_ptr_valid(files, "kiv_missing_files_add_file") && kiv_ptr_valid(file, "kiv_missing_files_add_file"))
		da_push_back(files->files, &file);
}

void kiv_missing_files_append(kiv_missing_files_t *files, kiv_missing_files_t *other)
{
	if (!kiv_ptr_valid(files, "kiv_missing_files_append") || !kiv_ptr_valid(other, "kiv_missing_files_append"))
		return;
	for (size_t i = 0; i < other->files.num; i++) {
		struct kiv_missing_file *file = other->files.array[i];
		// The extra reference belongs to the receiving list, so the two lists can be destroyed in
		// either order.
		__atomic_add_fetch(&file->ref, 1, __ATOMIC_SEQ_CST);
		da_push_back(files->files, &file);
	}
}

size_t kiv_missing_files_count(kiv_missing_files_t *files)
{
	return kiv_ptr_valid(files, "kiv_missing_files_count") ? files->files.num : 0;
}

kiv_missing_file_t *kiv_missing_files_get_file(kiv_missing_files_t *files, size_t idx)
{
	// On an empty list even index 0 gives null.
	if (!kiv_ptr_valid(files, "kiv_missing_files_get_file") || idx >= files->files.num)
		return nullptr;
	return files->files.array[idx];
}

void kiv_missing_files_destroy(kiv_missing_files_t *files)
{
	if (!files)
		return;
	for (size_t i = 0; i < files->files.num; i++)
		kiv_missing_file_release(files->files.array[i]);
	da_free(files->files);
	bfree(files);
}
