#pragma once
// The parameter block of signals and procedures: named values of any size kept back
// to back in one byte stack. Each entry is a 64-bit name length (with the NUL), the
// name, a 64-bit value size and the value bytes, unaligned; a zero word ends the list.
// A block either owns a heap stack that grows, or borrows a caller's buffer that never
// grows (emitters usually pass 128 bytes of their own stack).
//
// Wire widths shared by every emitter and callback: int is 8 bytes (signed), float an
// 8-byte double, bool 1 byte, ptr 8 bytes, string the text with its NUL (0 bytes for null).

#include <string.h>
#include "c-defs.h"
#include "bmem.h"

KIV_C_BEGIN

struct calldata {
	uint8_t *stack;  /* null in a growing block that was never written */
	size_t size;     /* bytes in use, terminating zero word included */
	size_t capacity; /* bytes available at stack */
	bool fixed;      /* the stack is the caller's: never grown, never freed */
};

typedef struct calldata calldata_t;

/* Stores size bytes from in under name, replacing an existing value of that name.
 * Null or empty names are ignored; a full fixed block logs an error and keeps its values. */
KIV_EXPORT void calldata_set_data(calldata_t *data, const char *name, const void *in, size_t size);
/* Copies the value of name into out when it exists with exactly size bytes; true then. */
KIV_EXPORT bool calldata_get_data(const calldata_t *data, const char *name, void *out, size_t size);
/* True when name exists; *str then points into the stack (null for an empty value).
 * Nothing is copied: the pointer lives until the block is changed or freed. */
KIV_EXPORT bool calldata_get_string(const calldata_t *data, const char *name, const char **str);

/* Empty growing block with no stack. */
static inline void calldata_init(calldata_t *data)
{
	memset(data, 0, sizeof(*data));
}

/* Drops every entry and keeps the stack and its capacity. */
static inline void calldata_clear(calldata_t *data)
{
	if (data->stack) {
		data->size = sizeof(uint64_t);
		memset(data->stack, 0, sizeof(uint64_t));
	}
}

/* Empty block working inside buffer, which must outlive it. A buffer too small for
 * the terminating word leaves a block that refuses every value. */
static inline void calldata_init_fixed(calldata_t *data, void *buffer, size_t buffer_size)
{
	memset(data, 0, sizeof(*data));
	data->fixed = true;
	if (buffer && buffer_size >= sizeof(uint64_t)) {
		data->stack = (uint8_t *)buffer;
		data->capacity = buffer_size;
		calldata_clear(data);
	}
}

/* Releases an owned stack and leaves the block empty. */
static inline void calldata_free(calldata_t *data)
{
	if (!data->fixed)
		bfree(data->stack);
	memset(data, 0, sizeof(*data));
}

static inline void calldata_set_int(calldata_t *data, const char *name, long long val)
{
	int64_t v = (int64_t)val;
	calldata_set_data(data, name, &v, sizeof(v));
}

static inline void calldata_set_float(calldata_t *data, const char *name, double val)
{
	calldata_set_data(data, name, &val, sizeof(val));
}

static inline void calldata_set_bool(calldata_t *data, const char *name, bool val)
{
	uint8_t v = val ? 1 : 0;
	calldata_set_data(data, name, &v, sizeof(v));
}

static inline void calldata_set_ptr(calldata_t *data, const char *name, void *ptr)
{
	uint64_t v = (uint64_t)(uintptr_t)ptr;
	calldata_set_data(data, name, &v, sizeof(v));
}

static inline void calldata_set_string(calldata_t *data, const char *name, const char *str)
{
	if (str)
		calldata_set_data(data, name, str, strlen(str) + 1);
	else
		calldata_set_data(data, name, NULL, 0);
}

static inline bool calldata_get_int(const calldata_t *data, const char *name, long long *val)
{
	int64_t v;
	if (!val || !calldata_get_data(data, name, &v, sizeof(v)))
		return false;
	*val = (long long)v;
	return true;
}

static inline bool calldata_get_float(const calldata_t *data, const char *name, double *val)
{
	double v;
	if (!val || !calldata_get_data(data, name, &v, sizeof(v)))
		return false;
	*val = v;
	return true;
}

static inline bool calldata_get_bool(const calldata_t *data, const char *name, bool *val)
{
	uint8_t v;
	if (!val || !calldata_get_data(data, name, &v, sizeof(v)))
		return false;
	*val = v != 0;
	return true;
}

static inline bool calldata_get_ptr(const calldata_t *data, const char *name, void *p_ptr)
{
	uint64_t v;
	if (!p_ptr || !calldata_get_data(data, name, &v, sizeof(v)))
		return false;
	void *ptr = (void *)(uintptr_t)v;
	memcpy(p_ptr, &ptr, sizeof(ptr));
	return true;
}

static inline long long calldata_int(const calldata_t *data, const char *name)
{
	long long val = 0;
	calldata_get_int(data, name, &val);
	return val;
}

static inline double calldata_float(const calldata_t *data, const char *name)
{
	double val = 0.0;
	calldata_get_float(data, name, &val);
	return val;
}

static inline bool calldata_bool(const calldata_t *data, const char *name)
{
	bool val = false;
	calldata_get_bool(data, name, &val);
	return val;
}

static inline void *calldata_ptr(const calldata_t *data, const char *name)
{
	void *val = NULL;
	calldata_get_ptr(data, name, &val);
	return val;
}

static inline const char *calldata_string(const calldata_t *data, const char *name)
{
	const char *val = NULL;
	calldata_get_string(data, name, &val);
	return val;
}

KIV_C_END
