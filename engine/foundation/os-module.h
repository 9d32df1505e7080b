#pragma once
// The platform's view of code and processes: dynamic libraries by UTF-8 path, plug-in
// detection without loading, Windows version and registry reads, processor and memory
// figures, and child processes connected through pipes.

#include <wchar.h>
#include "c-defs.h"

// Same type as the system's HKEY, without pulling <windows.h> into every user.
struct HKEY__;

KIV_C_BEGIN

/* ---- dynamic libraries ---- */

/* Loads a library by UTF-8 path ("\\" or "/", ".dll" added when absent); null on failure. */
KIV_EXPORT void *os_dlopen(const char *path);
/* Address of an exported symbol, or null. */
KIV_EXPORT void *os_dlsym(void *module, const char *func);
/* Unloads a library loaded with os_dlopen; null ignored. */
KIV_EXPORT void os_dlclose(void *module);
/* True when the library file at path exports "kiv_module_load"; the file is read, never loaded. */
KIV_EXPORT bool os_is_kiv_plugin(const char *path);

/* ---- Windows version and registry ---- */

struct win_version_info {
	int major;
	int minor;
	int build;
	int revis;
};

struct reg_dword {
	int32_t status;        /* the registry call's result code, 0 on success */
	uint32_t size;         /* bytes read */
	uint32_t return_value; /* the value read */
};

/* Fills info with the newest of the registry, kernel call and kernel file versions (cached). */
KIV_EXPORT void get_win_ver(struct win_version_info *info);
/* major * 256 + minor of get_win_ver (cached). */
KIV_EXPORT uint32_t get_win_ver_int(void);
/* File version of a module or file; false (and an error logged) when it cannot be read. */
KIV_EXPORT bool get_dll_ver(const wchar_t *lib, struct win_version_info *info);
/* Reads a 32-bit registry value; see struct reg_dword for the outcome. */
KIV_EXPORT void get_reg_dword(struct HKEY__ *hkey, const wchar_t *sub_key, const wchar_t *value_name,
			      struct reg_dword *info);
/* Always true: the engine is built for 64-bit Windows only. */
KIV_EXPORT bool is_64_bit_windows(void);
/* True when the machine is ARM64 (x64 code then runs under emulation). */
KIV_EXPORT bool is_arm64_windows(void);
/* Same as is_arm64_windows. */
KIV_EXPORT bool os_get_emulation_status(void);
/* The Windows release text ("unavailable" until get_win_ver could read it); process-owned. */
KIV_EXPORT const char *get_win_release_str(void);

/* ---- processor and memory ---- */

typedef struct os_proc_memory_usage {
	uint64_t resident_size; /* working set, bytes */
	uint64_t virtual_size;  /* page-file usage, bytes */
} os_proc_memory_usage_t;

/* Logical processors (cached). */
KIV_EXPORT int os_get_logical_cores(void);
/* Processor cores (cached). */
KIV_EXPORT int os_get_physical_cores(void);
/* Available physical memory in bytes, 0 on failure. */
KIV_EXPORT uint64_t os_get_sys_free_size(void);
/* Total physical memory in bytes (cached), 0 when the query failed. */
KIV_EXPORT uint64_t os_get_sys_total_size(void);
/* Fills the process's working-set and page-file sizes; false on failure or null usage. */
KIV_EXPORT bool os_get_proc_memory_usage(os_proc_memory_usage_t *usage);
/* Working-set size of the process, 0 on failure. */
KIV_EXPORT uint64_t os_get_proc_resident_size(void);
/* Page-file usage of the process, 0 on failure. */
KIV_EXPORT uint64_t os_get_proc_virtual_size(void);

struct os_cpu_usage_info;
typedef struct os_cpu_usage_info os_cpu_usage_info_t;

/* New sampler of the process's processor use, starting now; free with os_cpu_usage_info_destroy. */
KIV_EXPORT os_cpu_usage_info_t *os_cpu_usage_info_start(void);
/* Percent of all processors used since the previous sample (0 for null or no time passed). */
KIV_EXPORT double os_cpu_usage_info_query(os_cpu_usage_info_t *info);
/* Frees a sampler; null ignored. */
KIV_EXPORT void os_cpu_usage_info_destroy(os_cpu_usage_info_t *info);

/* ---- argument lists ---- */

struct os_process_args;
typedef struct os_process_args os_process_args_t;

/* New list holding a copy of the executable path. */
KIV_EXPORT os_process_args_t *os_process_args_create(const char *executable);
/* Appends a copy of arg. */
KIV_EXPORT void os_process_args_add_arg(os_process_args_t *args, const char *arg);
/* Appends the printf-formatted text. */
KIV_EXPORT void os_process_args_add_argf(os_process_args_t *args, const char *format, ...) KIV_PRINTF(2, 3);
/* Number of entries, the executable included. */
KIV_EXPORT size_t os_process_args_get_argc(os_process_args_t *args);
/* The entries as a null-terminated array, owned by the list. */
KIV_EXPORT char **os_process_args_get_argv(const os_process_args_t *args);
/* Frees the list and its strings; null ignored. */
KIV_EXPORT void os_process_args_destroy(os_process_args_t *args);

/* ---- child processes ---- */

struct os_process_pipe;
typedef struct os_process_pipe os_process_pipe_t;

/* Starts cmd_line directly (no shell). type "r" reads its standard output, "w" writes its
 * standard input; its standard error can always be read. Null on failure. */
KIV_EXPORT os_process_pipe_t *os_process_pipe_create(const char *cmd_line, const char *type);
/* As os_process_pipe_create with a command line quoted from an argument list. */
KIV_EXPORT os_process_pipe_t *os_process_pipe_create2(const os_process_args_t *args, const char *type);
/* Reads from the child's standard output of an "r" pipe; 0 at the end, on failure or for a "w" pipe. */
KIV_EXPORT size_t os_process_pipe_read(os_process_pipe_t *pp, uint8_t *data, size_t len);
/* Reads from the child's standard error; 0 at the end or on failure. */
KIV_EXPORT size_t os_process_pipe_read_err(os_process_pipe_t *pp, uint8_t *data, size_t len);
/* Writes to the child's standard input of a "w" pipe; 0 on failure or for an "r" pipe. */
KIV_EXPORT size_t os_process_pipe_write(os_process_pipe_t *pp, const uint8_t *data, size_t len);
/* Closes the pipes, waits for the child to end and returns its exit code (0 for null). */
KIV_EXPORT int os_process_pipe_destroy(os_process_pipe_t *pp);

KIV_C_END
