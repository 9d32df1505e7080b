#pragma once
// Linkage and attribute macros shared by every header of the engine's C interface.

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

// KIV_EXPORT marks the engine's public API, the only names kiv.dll exports; the internal
// headers declare plain extern functions. Programs that link the engine's objects statically
// (the white-box tests) define KIV_STATIC_CORE and see plain declarations.
#if defined(KIV_BUILDING_CORE)
#define KIV_EXPORT __declspec(dllexport)
#elif defined(KIV_STATIC_CORE)
#define KIV_EXPORT
#else
#define KIV_EXPORT __declspec(dllimport)
#endif

#ifdef __cplusplus
#define KIV_C_BEGIN extern "C" {
#define KIV_C_END }
#else
#define KIV_C_BEGIN
#define KIV_C_END
#endif

#if defined(__MINGW_PRINTF_FORMAT)
#define KIV_PRINTF(fmt_index, args_index) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt_index, args_index)))
#elif defined(__GNUC__)
#define KIV_PRINTF(fmt_index, args_index) __attribute__((format(printf, fmt_index, args_index)))
#else
#define KIV_PRINTF(fmt_index, args_index)
#endif

#if defined(__GNUC__)
#define KIV_NORETURN __attribute__((noreturn))
#define KIV_UNUSED __attribute__((unused))
#else
#define KIV_NORETURN __declspec(noreturn)
#define KIV_UNUSED
#endif
