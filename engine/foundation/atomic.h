#pragma once
// Lock-free counters and flags shared between threads; every operation is sequentially
// consistent. long is 32 bits on Windows.

#include "c-defs.h"

KIV_C_BEGIN

/* Adds 1; returns the new value. */
static inline long os_atomic_inc_long(volatile long *val)
{
	return __atomic_add_fetch(val, 1, __ATOMIC_SEQ_CST);
}

/* Subtracts 1; returns the new value. */
static inline long os_atomic_dec_long(volatile long *val)
{
	return __atomic_sub_fetch(val, 1, __ATOMIC_SEQ_CST);
}

/* Stores new_val; returns the previous value. */
static inline bool os_atomic_set_bool(volatile bool *ptr, bool new_val)
{
	return __atomic_exchange_n(ptr, new_val, __ATOMIC_SEQ_CST);
}

/* Reads the flag with one aligned byte load. */
static inline bool os_atomic_load_bool(const volatile bool *ptr)
{
	return __atomic_load_n(ptr, __ATOMIC_SEQ_CST);
}

KIV_C_END
