#pragma once
// The platform layer's file system: whole-file reads and writes, safe replacement,
// directories, globs, well-known folders, formatted file names and UUID text.
//
// Every path is UTF-8 with "/" or "\" separators; it becomes UTF-16 only at the Windows
// call. Strings returned by the _ptr and read functions come from bmalloc and belong to
// the caller.

#include <stdio.h>
#include <sys/types.h>
#include <sys/stat.h>
#include "c-defs.h"

KIV_C_BEGIN

/* Opens a UTF-8 path with a mode string; null for a null path or on failure. */
KIV_EXPORT FILE *os_fopen(const char *path, const char *mode);
/* Opens a UTF-16 path with a UTF-16 mode string; null on failure. */
KIV_EXPORT FILE *os_wfopen(const wchar_t *path, const char *mode);
/* 64-bit seek (0 or the runtime's failure result) and tell. */
KIV_EXPORT int os_fseeki64(FILE *file, int64_t offset, int origin);
KIV_EXPORT int64_t os_ftelli64(FILE *file);
/* Size of an open file, position unchanged; -1 when the file cannot be seeked. */
KIV_EXPORT int64_t os_fgetsize(FILE *file);
/* Size of the file at path; -1 when it cannot be opened. */
KIV_EXPORT int64_t os_get_file_size(const char *path);
/* True when at least one file or directory matches path. */
KIV_EXPORT bool os_file_exists(const char *path);
/* Fills st for path: 0, -1 for a null or over-long path, or the runtime's failure result. */
KIV_EXPORT int os_stat(const char *path, struct stat *st);
/* The last "." after the last separator of path, or null when there is none. */
KIV_EXPORT const char *os_get_path_extension(const char *path);

/* Reads the whole file (skipping a UTF-8 byte-order mark) into a new string stored in
 * *pstr, null when there is nothing to read. Returns 0. */
KIV_EXPORT size_t os_fread_utf8(FILE *file, char **pstr);
/* Reads the whole file as locale multibyte text into a new UTF-8 string; returns its
 * length (0 and null for an empty file). */
KIV_EXPORT size_t os_fread_mbs(FILE *file, char **pstr);
/* Whole-file reads by path; the new string, or null. */
KIV_EXPORT char *os_quick_read_utf8_file(const char *path);
KIV_EXPORT char *os_quick_read_mbs_file(const char *path);
/* Writes len bytes of str (after a byte-order mark when marker is true); false unless
 * every byte reached the file. */
KIV_EXPORT bool os_quick_write_utf8_file(const char *path, const char *str, size_t len, bool marker);
/* Writes str as locale multibyte text; false unless every byte reached the file. */
KIV_EXPORT bool os_quick_write_mbs_file(const char *path, const char *str, size_t len);
/* Writes path + "." + temp_ext, then replaces path with it (keeping the old file as
 * path + "." + backup_ext when backup_ext is not empty). A failed write leaves path as
 * it was. */
KIV_EXPORT bool os_quick_write_utf8_file_safe(const char *path, const char *str, size_t len, bool marker,
					      const char *temp_ext, const char *backup_ext);

/* Moves old_path to new_path, replacing an existing file; 0 or -1. */
KIV_EXPORT int os_rename(const char *old_path, const char *new_path);
/* Copies a file, failing when the target exists; 0 or -1. */
KIV_EXPORT int os_copyfile(const char *from, const char *to);
/* Replaces target by from in one step, the old target becoming backup when backup is not
 * null; a missing target is simply created. 0 or -1. */
KIV_EXPORT int os_safe_replace(const char *target, const char *from, const char *backup);
/* Deletes a file / removes an empty directory; 0 or -1. */
KIV_EXPORT int os_unlink(const char *path);
KIV_EXPORT int os_rmdir(const char *path);

#define MKDIR_EXISTS 1
#define MKDIR_SUCCESS 0
#define MKDIR_ERROR -1

/* Creates one directory: MKDIR_SUCCESS, MKDIR_EXISTS or MKDIR_ERROR. */
KIV_EXPORT int os_mkdir(const char *path);
/* Creates the directory and every missing parent; the result of os_mkdir for path. */
KIV_EXPORT int os_mkdirs(const char *path);

struct os_dirent {
	char name[256];
	bool directory;
};

typedef struct os_dir os_dir_t;

/* Starts listing the entries of a directory; null when it cannot be listed. */
KIV_EXPORT os_dir_t *os_opendir(const char *path);
/* The next entry, or null at the end; valid until the next call on the same handle. */
KIV_EXPORT struct os_dirent *os_readdir(os_dir_t *dir);
/* Ends the listing and frees the handle; null is ignored. */
KIV_EXPORT void os_closedir(os_dir_t *dir);

struct os_globent {
	char *path;
	bool directory;
};

struct os_glob_info {
	size_t count;
	struct os_globent *entries;
};

typedef struct os_glob_info os_glob_t;

/* Lists the entries matching a wildcard pattern into a new *pglob: 0, or -1 with a null
 * result when nothing matches. flags are not used. */
KIV_EXPORT int os_glob(const char *pattern, int flags, os_glob_t **pglob);
/* Frees a glob result; null is ignored. */
KIV_EXPORT void os_globfree(os_glob_t *pglob);

/* The current directory in UTF-8 into path; path, or null when it cannot be read. */
KIV_EXPORT char *os_getcwd(char *path, size_t size);
/* Changes the current directory; 0 or -1. */
KIV_EXPORT int os_chdir(const char *path);

/* The per-user roaming application-data folder + "\" + name into dst; the length, or -1
 * when it does not fit. */
KIV_EXPORT int os_get_config_path(char *dst, size_t size, const char *name);
/* The same as a new string (the separator is there even for an empty name). */
KIV_EXPORT char *os_get_config_path_ptr(const char *name);
/* The same for the all-users application-data folder. */
KIV_EXPORT int os_get_program_data_path(char *dst, size_t size, const char *name);
KIV_EXPORT char *os_get_program_data_path_ptr(const char *name);
/* New string: the running program's folder with "/" separators and a trailing "/", then name. */
KIV_EXPORT char *os_get_executable_path_ptr(const char *name);

/* Absolute form of path into abspath; its length, or 0 on failure. */
KIV_EXPORT size_t os_get_abs_path(const char *path, char *abspath, size_t size);
/* Absolute form of path as a new string; null on failure. */
KIV_EXPORT char *os_get_abs_path_ptr(const char *path);

/* Bytes available to the caller on the volume holding path; -1 on failure. */
KIV_EXPORT int64_t os_get_free_space(const char *path);
/* Bytes available to the caller on the volume of path; 0 on failure. */
KIV_EXPORT uint64_t os_get_free_disk_space(const char *path);

/* New file name from format with its date and video codes expanded, spaces turned into
 * "_" unless space is true, and "." + extension appended; at most 255 bytes. */
KIV_EXPORT char *os_generate_formatted_filename(const char *extension, bool space, const char *format);

/* New string holding a random UUID in its 36-character text form. */
KIV_EXPORT char *os_generate_uuid(void);

KIV_C_END
