/*
 * Backs the generic serializer with C runtime files by filling its callback table and storing the
 * stream's state in the data pointer. An input stream keeps the bare FILE there, while an output
 * stream keeps a heap record that also remembers failed writes and, in safe mode, two file names.
 * Each callback casts that pointer back, so an input stream must be freed by the input function
 * and an output stream by the output one. A safe target changes only during the free call, which
 * returns nothing and reports a failed move only in the log.
 */
#include "file-serializer.h"

#include <stdio.h>
#include <string.h>

#include "base.h"
#include "bmem.h"
#include "dstr.h"
#include "os-file.h"

namespace {

// Both names stay null for a plain output stream; a non-null temp_name is what makes the free
// function attempt the move.
struct file_output_data {
	FILE *file;
	char *temp_name;
	char *file_name;
	// A safe stream must not replace its target with a file that lacks bytes.
	bool write_failed;
};

int runtime_origin(enum serialize_seek_type seek_type)
{
	switch (seek_type) {
	case SERIALIZE_SEEK_CURRENT:
		return SEEK_CUR;
	case SERIALIZE_SEEK_END:
		return SEEK_END;
	default:
		return SEEK_SET;
	}
}

// Returns the resulting absolute position rather than zero on success, so the position is queried
// again after the seek.
int64_t file_seek(FILE *file, int64_t offset, enum serialize_seek_type seek_type)
{
	if (os_fseeki64(file, offset, runtime_origin(seek_type)) != 0)
		return -1;
	return os_ftelli64(file);
}

size_t file_input_read(void *param, void *dst, size_t size)
{
	return fread(dst, 1, size, (FILE *)param);
}

int64_t file_input_seek(void *param, int64_t offset, enum serialize_seek_type seek_type)
{
	return file_seek((FILE *)param, offset, seek_type);
}

int64_t file_input_get_pos(void *param)
{
	return os_ftelli64((FILE *)param);
}

size_t file_output_write(void *param, const void *src, size_t size)
{
	struct file_output_data *output = (struct file_output_data *)param;
	size_t written = fwrite(src, 1, size, output->file);
	// A short write sets the flag for good: later successful writes don't clear it.
	if (written != size)
		output->write_failed = true;
	return written;
}

int64_t file_output_seek(void *param, int64_t offset, enum serialize_seek_type seek_type)
{
	struct file_output_data *output = (struct file_output_data *)param;
	return file_seek(output->file, offset, seek_type);
}

int64_t file_output_get_pos(void *param)
{
	struct file_output_data *output = (struct file_output_data *)param;
	return os_ftelli64(output->file);
}

void file_output_serializer_setup(struct serializer *s, struct file_output_data *output)
{
	// Zeroing first leaves read null on an output stream.
	memset(s, 0, sizeof(*s));
	s->data = output;
	s->write = file_output_write;
	s->seek = file_output_seek;
	s->get_pos = file_output_get_pos;
}

} // namespace

bool file_input_serializer_init(struct serializer *s, const char *path)
{
	FILE *file = os_fopen(path, "rb");
	if (!file)
		return false;

	memset(s, 0, sizeof(*s));
	s->data = file;
	s->read = file_input_read;
	s->seek = file_input_seek;
	s->get_pos = file_input_get_pos;
	return true;
}

void file_input_serializer_free(struct serializer *s)
{
	if (s->data)
		fclose((FILE *)s->data);
}

bool file_output_serializer_init(struct serializer *s, const char *path)
{
	FILE *file = os_fopen(path, "wb");
	if (!file)
		return false;

	struct file_output_data *output = (struct file_output_data *)bzalloc(sizeof(*output));
	output->file = file;
	file_output_serializer_setup(s, output);
	return true;
}

bool file_output_serializer_init_safe(struct serializer *s, const char *path, const char *temp_ext)
{
	if (!temp_ext || !*temp_ext || !path || !*path)
		return false;

	dstr temp_name = {};
	dstr_copy(&temp_name, path);
	// The extension works with or without its dot: "a.json" with "tmp" or ".tmp" both give
	// "a.json.tmp", beside the target.
	if (*temp_ext != '.')
		dstr_cat(&temp_name, ".");
	dstr_cat(&temp_name, temp_ext);

	FILE *file = os_fopen(temp_name.array, "wb");
	if (!file) {
		dstr_free(&temp_name);
		return false;
	}

	struct file_output_data *output = (struct file_output_data *)bzalloc(sizeof(*output));
	output->file = file;
	// The record takes over the dstr's block, so temp_name must not be freed here.
	output->temp_name = temp_name.array;
	output->file_name = bstrdup(path);
	file_output_serializer_setup(s, output);
	return true;
}

void file_output_serializer_free(struct serializer *s)
{
	struct file_output_data *output = (struct file_output_data *)s->data;
	if (!output)
		return;

	bool complete = !output->write_failed;
	if (output->file) {
		// Written bytes may still sit in the runtime's buffer, so a full disk can first show up in
		// the flush or close. Both must come before the move, as Windows normally refuses to
		// rename an open file.
		if (fflush(output->file) != 0)
			complete = false;
		if (fclose(output->file) != 0)
			complete = false;
	}

	if (output->temp_name) {
		// The target keeps its old content unless the new file is complete, and the
		// move replaces it in one step, so no moment exists without a whole target.
		if (!complete)
			blog(LOG_ERROR, "file_output_serializer_free: '%s' is incomplete, '%s' left unchanged",
			     output->temp_name, output->file_name);
		else if (os_rename(output->temp_name, output->file_name) != 0)
			blog(LOG_ERROR, "file_output_serializer_free: failed to move '%s' to '%s'",
			     output->temp_name, output->file_name);
	}

	bfree(output->file_name);
	bfree(output->temp_name);
	bfree(output);
	// Makes a second free return early.
	s->data = nullptr;
}
