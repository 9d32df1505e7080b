#pragma once
// Growable array of fixed-size elements. Every operation takes the element size, so one
// set of inline functions serves arrays of any type; the DARRAY(type) union and the da_*
// macros fill the size in from the element type.
//
// A zero-filled darray is a valid empty array. Its block comes from bmalloc and belongs to
// the array. An element's address is valid only until the next operation that may grow it.

#include <stdlib.h>
#include <string.h>
#include "c-defs.h"
#include "base.h"
#include "bmem.h"

KIV_C_BEGIN

#define DARRAY_INVALID ((size_t)-1)

struct darray {
	void *array;
	size_t num;
	size_t capacity;
};

/* Zeroes the fields; the array holds no storage. */
static inline void darray_init(struct darray *da)
{
	da->array = NULL;
	da->num = 0;
	da->capacity = 0;
}

/* Releases the storage and leaves an empty array. */
static inline void darray_free(struct darray *da)
{
	bfree(da->array);
	da->array = NULL;
	da->num = 0;
	da->capacity = 0;
}

/* Forgets every element; the storage is kept for reuse. */
static inline void darray_clear(struct darray *da)
{
	da->num = 0;
}

/* Address of element idx (no bounds check). */
static inline void *darray_item(const size_t element_size, const struct darray *da, size_t idx)
{
	return (void *)((uint8_t *)da->array + element_size * idx);
}

/* Address of the last element, or null when the array is empty. */
static inline void *darray_end(const size_t element_size, const struct darray *da)
{
	if (!da->num)
		return NULL;
	return darray_item(element_size, da, da->num - 1);
}

/* Grows the storage to hold at least capacity elements, doubling to keep pushes cheap. */
static inline void darray_reserve(const size_t element_size, struct darray *da, const size_t capacity)
{
	if (capacity == 0 || capacity <= da->capacity)
		return;

	size_t new_cap = da->capacity ? 2 * da->capacity : capacity;
	if (new_cap < capacity)
		new_cap = capacity;

	void *ptr = bmalloc(element_size * new_cap);
	if (da->array && da->capacity)
		memcpy(ptr, da->array, element_size * da->capacity);
	bfree(da->array);
	da->array = ptr;
	da->capacity = new_cap;
}

/* Grows the storage to exactly capacity elements when it holds fewer. */
static inline void darray_reserve_exact(const size_t element_size, struct darray *da, const size_t capacity)
{
	if (capacity == 0 || capacity <= da->capacity)
		return;

	void *ptr = bmalloc(element_size * capacity);
	if (da->array && da->num)
		memcpy(ptr, da->array, element_size * da->num);
	bfree(da->array);
	da->array = ptr;
	da->capacity = capacity;
}

/* Sets the element count; elements gained are zero-filled, storage is never released. */
static inline void darray_resize(const size_t element_size, struct darray *da, const size_t size)
{
	if (size == da->num)
		return;
	if (size == 0) {
		da->num = 0;
		return;
	}

	darray_reserve(element_size, da, size);
	if (size > da->num)
		memset(darray_item(element_size, da, da->num), 0, element_size * (size - da->num));
	da->num = size;
}

/* Copies item to the end; returns its index. */
static inline size_t darray_push_back(const size_t element_size, struct darray *da, const void *item)
{
	darray_reserve(element_size, da, da->num + 1);
	memcpy(darray_item(element_size, da, da->num), item, element_size);
	return da->num++;
}

/* Appends one zero-filled element; returns its address. */
static inline void *darray_push_back_new(const size_t element_size, struct darray *da)
{
	darray_reserve(element_size, da, da->num + 1);
	void *last = darray_item(element_size, da, da->num);
	memset(last, 0, element_size);
	da->num++;
	return last;
}

/* Appends num elements from items; returns the index of the first (the count when none). */
static inline size_t darray_push_back_array(const size_t element_size, struct darray *da, const void *items,
					    const size_t num)
{
	if (!da)
		return 0;
	if (!items || !num)
		return da->num;

	const size_t old_num = da->num;
	darray_resize(element_size, da, old_num + num);
	memcpy(darray_item(element_size, da, old_num), items, element_size * num);
	return old_num;
}

/* Stores item at idx, moving the elements from idx up one place; nothing when idx > count. */
static inline void darray_insert(const size_t element_size, struct darray *da, const size_t idx, const void *item)
{
	// An index past the end would move bytes outside the block.
	if (idx > da->num)
		return;

	darray_reserve(element_size, da, da->num + 1);

	void *slot = darray_item(element_size, da, idx);
	if (idx < da->num) {
		// GCC cannot bound num - idx when this is inlined and warns about a size it never takes.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
		memmove(darray_item(element_size, da, idx + 1), slot, element_size * (da->num - idx));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
	}
	memcpy(slot, item, element_size);
	da->num++;
}

/* Removes element idx, moving the later ones down; nothing when idx is out of range. */
static inline void darray_erase(const size_t element_size, struct darray *da, const size_t idx)
{
	if (idx >= da->num)
		return;

	da->num--;
	if (idx < da->num)
		memmove(darray_item(element_size, da, idx), darray_item(element_size, da, idx + 1),
			element_size * (da->num - idx));
}

/* First index >= idx whose element has the same bytes as item, else DARRAY_INVALID. */
static inline size_t darray_find(const size_t element_size, const struct darray *da, const void *item,
				 const size_t idx)
{
	for (size_t i = idx; i < da->num; i++) {
		if (memcmp(darray_item(element_size, da, i), item, element_size) == 0)
			return i;
	}
	return DARRAY_INVALID;
}

/* Removes the first element with the same bytes as item; nothing when there is none. */
static inline void darray_erase_item(const size_t element_size, struct darray *da, const void *item)
{
	const size_t idx = darray_find(element_size, da, item, 0);
	if (idx != DARRAY_INVALID)
		darray_erase(element_size, da, idx);
}

/* Drops the last element, if any. */
static inline void darray_pop_back(const size_t element_size, struct darray *da)
{
	(void)element_size;
	if (da->num)
		da->num--;
}

/* Frees dst, hands src's storage to it and leaves src empty. */
static inline void darray_move(struct darray *dst, struct darray *src)
{
	darray_free(dst);
	*dst = *src;
	darray_init(src);
}

/* Moves element from to position to, shifting the elements in between toward from. */
static inline void darray_move_item(const size_t element_size, struct darray *da, const size_t from, const size_t to)
{
	if (from == to)
		return;

	// Not bmalloc: a scratch element must not show up in the engine's live-block count.
	void *temp = malloc(element_size);
	if (!temp)
		bcrash("darray_move_item: out of memory");

	memcpy(temp, darray_item(element_size, da, from), element_size);
	if (from < to)
		memmove(darray_item(element_size, da, from), darray_item(element_size, da, from + 1),
			element_size * (to - from));
	else
		memmove(darray_item(element_size, da, to + 1), darray_item(element_size, da, to),
			element_size * (from - to));
	memcpy(darray_item(element_size, da, to), temp, element_size);

	free(temp);
}

KIV_C_END

/* A typed array: v.array, v.num and v.capacity alias the fields of v.da. */
#define DARRAY(type)                     \
	union {                          \
		struct darray da;        \
		struct {                 \
			type *array;     \
			size_t num;      \
			size_t capacity; \
		};                       \
	}

#define da_element_size(v) sizeof(*(v).array)

/* Passing the item through ?: with v.array makes a pointer of another type a compile error. */
#define da_typed_item(v, item) (0 ? (v).array : (item))

#define da_init(v) darray_init(&(v).da)
#define da_free(v) darray_free(&(v).da)
#define da_clear(v) darray_clear(&(v).da)
#define da_end(v) ((__typeof__((v).array))darray_end(da_element_size(v), &(v).da))
#define da_reserve(v, capacity) darray_reserve(da_element_size(v), &(v).da, capacity)
#define da_reserve_exact(v, capacity) darray_reserve_exact(da_element_size(v), &(v).da, capacity)
#define da_resize(v, size) darray_resize(da_element_size(v), &(v).da, size)
#define da_push_back(v, item) darray_push_back(da_element_size(v), &(v).da, da_typed_item(v, item))
#define da_push_back_new(v) ((__typeof__((v).array))darray_push_back_new(da_element_size(v), &(v).da))
#define da_push_back_array(v, items, count) \
	darray_push_back_array(da_element_size(v), &(v).da, da_typed_item(v, items), count)
#define da_insert(v, idx, item) darray_insert(da_element_size(v), &(v).da, idx, da_typed_item(v, item))
#define da_erase(v, idx) darray_erase(da_element_size(v), &(v).da, idx)
#define da_erase_item(v, item) darray_erase_item(da_element_size(v), &(v).da, da_typed_item(v, item))
#define da_find(v, item, idx) darray_find(da_element_size(v), &(v).da, da_typed_item(v, item), idx)
#define da_pop_back(v) darray_pop_back(da_element_size(v), &(v).da)
#define da_move(dst, src) darray_move(&(dst).da, &(src).da)
#define da_move_item(v, from, to) darray_move_item(da_element_size(v), &(v).da, from, to)
