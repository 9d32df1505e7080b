#pragma once
// The engine allocator: 32-byte aligned blocks with a process-wide count of live
// allocations. Blocks are released only with bfree. Allocation never returns null:
// asking for 0 bytes or running out of memory ends the process.

#include <string.h>
#include "c-defs.h"

KIV_C_BEGIN

/* Returns size uninitialised bytes, 32-byte aligned; counts one live block. */
KIV_EXPORT void *bmalloc(size_t size);
/* Resizes block (null allocates and counts a new block); contents kept up to the smaller size. */
KIV_EXPORT void *brealloc(void *block, size_t size);
/* Releases a block from bmalloc/brealloc; null is ignored. */
KIV_EXPORT void bfree(void *block);
/* Returns a new block holding a copy of size bytes of src. */
KIV_EXPORT void *bmemdup(const void *src, size_t size);
/* Number of blocks handed out and not yet freed. */
KIV_EXPORT long bnum_allocs(void);
/* The alignment of every block: 32. */
KIV_EXPORT int base_get_alignment(void);

/* bmalloc followed by zero-filling the block. */
static inline void *bzalloc(size_t size)
{
	void *mem = bmalloc(size);
	memset(mem, 0, size);
	return mem;
}

/* Copy of the first n bytes of str plus a terminator; null for null. str holds >= n bytes. */
static inline char *bstrdup_n(const char *str, size_t n)
{
	if (!str)
		return NULL;
	char *dup = (char *)bmalloc(n + 1);
	memcpy(dup, str, n);
	dup[n] = 0;
	return dup;
}

/* Copy of str with its terminator; null for null. */
static inline char *bstrdup(const char *str)
{
	return str ? bstrdup_n(str, strlen(str)) : NULL;
}

KIV_C_END
