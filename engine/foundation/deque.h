#pragma once
// Growable circular byte buffer usable at both ends. Audio buffers, packet queues, task
// queues and the buffered file writer keep their bytes in one.
//
// Stored bytes run from start_pos to end_pos, wrapping from capacity to 0 when
// start_pos >= end_pos and size is not 0. end_pos may equal capacity. Whenever size drops
// to 0 both positions return to 0. Bytes are moved only when the storage grows.
// Sizes and offsets passed to the peek/pop/data functions must lie within size: the
// caller checks them.

#include <string.h>
#include "c-defs.h"
#include "bmem.h"

KIV_C_BEGIN

struct deque {
	void *data;
	size_t size;
	size_t start_pos;
	size_t end_pos;
	size_t capacity;
};

/* Zeroes the fields; the buffer holds no storage. */
static inline void deque_init(struct deque *cb)
{
	memset(cb, 0, sizeof(struct deque));
}

/* Releases the storage and leaves an empty buffer. */
static inline void deque_free(struct deque *cb)
{
	bfree(cb->data);
	memset(cb, 0, sizeof(struct deque));
}

/* After the storage grew from old_capacity to new_capacity, moves a wrapped front part
 * to the end of the new storage so the stored bytes stay contiguous modulo capacity. */
static inline void deque_repair_wrap(struct deque *cb, size_t old_capacity, size_t new_capacity)
{
	if (cb->size && cb->start_pos && cb->start_pos >= cb->end_pos) {
		const size_t front_size = old_capacity - cb->start_pos;
		const size_t diff = new_capacity - old_capacity;
		uint8_t *data = (uint8_t *)cb->data;
		memmove(data + new_capacity - front_size, data + cb->start_pos, front_size);
		cb->start_pos += diff;
	}
	cb->capacity = new_capacity;
}

/* Grows the storage to exactly capacity bytes when it holds fewer. */
static inline void deque_reserve(struct deque *cb, size_t capacity)
{
	if (capacity <= cb->capacity)
		return;

	cb->data = brealloc(cb->data, capacity);
	deque_repair_wrap(cb, cb->capacity, capacity);
}

/* Grows the storage when size exceeds it: to the larger of size and twice the capacity. */
static inline void deque_ensure_capacity(struct deque *cb)
{
	if (cb->size <= cb->capacity)
		return;

	size_t new_capacity = cb->capacity * 2;
	if (cb->size > new_capacity)
		new_capacity = cb->size;

	cb->data = brealloc(cb->data, new_capacity);
	deque_repair_wrap(cb, cb->capacity, new_capacity);
}

/* Writes size bytes at storage offset pos, continuing at offset 0 past capacity. With
 * data null the bytes are zero-filled. Returns the storage offset one past the last byte. */
static inline size_t deque_write_wrapped(struct deque *cb, size_t pos, const void *data, size_t size)
{
	uint8_t *storage = (uint8_t *)cb->data;
	const size_t new_end = pos + size;

	if (new_end > cb->capacity) {
		const size_t first = cb->capacity - pos;
		const size_t second = size - first;
		if (data) {
			memcpy(storage + pos, data, first);
			memcpy(storage, (const uint8_t *)data + first, second);
		} else {
			memset(storage + pos, 0, first);
			memset(storage, 0, second);
		}
		return second;
	}

	if (size) {
		if (data)
			memcpy(storage + pos, data, size);
		else
			memset(storage + pos, 0, size);
	}
	return new_end;
}

/* Reads size bytes from storage offset pos, continuing at offset 0 past capacity. */
static inline void deque_read_wrapped(const struct deque *cb, size_t pos, void *data, size_t size)
{
	const uint8_t *storage = (const uint8_t *)cb->data;
	const size_t first = cb->capacity - pos;

	if (size > first) {
		memcpy(data, storage + pos, first);
		memcpy((uint8_t *)data + first, storage, size - first);
	} else if (size) {
		memcpy(data, storage + pos, size);
	}
}

/* Storage offset of the byte offset bytes from the front. */
static inline size_t deque_storage_pos(const struct deque *cb, size_t offset)
{
	size_t pos = cb->start_pos + offset;
	if (pos >= cb->capacity)
		pos -= cb->capacity;
	return pos;
}

/* Appends size bytes of data. */
static inline void deque_push_back(struct deque *cb, const void *data, size_t size)
{
	cb->size += size;
	deque_ensure_capacity(cb);
	cb->end_pos = deque_write_wrapped(cb, cb->end_pos, data, size);
}

/* Grows the stored size to size by appending zero bytes; nothing when it is not larger. */
static inline void deque_upsize(struct deque *cb, size_t size)
{
	if (size <= cb->size)
		return;

	const size_t add = size - cb->size;
	cb->size = size;
	deque_ensure_capacity(cb);
	cb->end_pos = deque_write_wrapped(cb, cb->end_pos, NULL, add);
}

/* Appends size zero bytes. */
static inline void deque_push_back_zero(struct deque *cb, size_t size)
{
	deque_upsize(cb, cb->size + size);
}

/* Overwrites size bytes at offset position from the front, first extending the buffer
 * with zeros when they reach past its end. */
static inline void deque_place(struct deque *cb, size_t position, const void *data, size_t size)
{
	const size_t end_point = position + size;
	if (end_point > cb->size)
		deque_upsize(cb, end_point);

	if (size)
		deque_write_wrapped(cb, deque_storage_pos(cb, position), data, size);
}

/* Prepends size bytes of data. */
static inline void deque_push_front(struct deque *cb, const void *data, size_t size)
{
	const bool was_empty = cb->size == 0;

	cb->size += size;
	deque_ensure_capacity(cb);

	if (!size)
		return;

	uint8_t *storage = (uint8_t *)cb->data;
	if (was_empty) {
		memcpy(storage, data, size);
		cb->start_pos = 0;
		cb->end_pos = size;
	} else if (cb->start_pos < size) {
		const size_t back_size = size - cb->start_pos;
		if (cb->start_pos)
			memcpy(storage, (const uint8_t *)data + back_size, cb->start_pos);
		cb->start_pos = cb->capacity - back_size;
		memcpy(storage + cb->start_pos, data, back_size);
	} else {
		cb->start_pos -= size;
		memcpy(storage + cb->start_pos, data, size);
	}
}

/* Copies the first size bytes into data (nothing when data is null); nothing is removed. */
static inline void deque_peek_front(const struct deque *cb, void *data, size_t size)
{
	if (data)
		deque_read_wrapped(cb, cb->start_pos, data, size);
}

/* Copies size bytes starting offset bytes from the front into data. */
static inline void deque_peek_at(const struct deque *cb, size_t offset, void *data, size_t size)
{
	if (data && size)
		deque_read_wrapped(cb, deque_storage_pos(cb, offset), data, size);
}

/* Copies the last size bytes into data (nothing when data is null); nothing is removed. */
static inline void deque_peek_back(const struct deque *cb, void *data, size_t size)
{
	if (!data || !size)
		return;

	const size_t back_size = cb->end_pos ? cb->end_pos : cb->capacity;
	const uint8_t *storage = (const uint8_t *)cb->data;

	if (size > back_size) {
		const size_t front_size = size - back_size;
		memcpy(data, storage + cb->capacity - front_size, front_size);
		memcpy((uint8_t *)data + front_size, storage, back_size);
	} else {
		memcpy(data, storage + back_size - size, size);
	}
}

/* Copies the first size bytes into data when it is not null, then removes them. */
static inline void deque_pop_front(struct deque *cb, void *data, size_t size)
{
	deque_peek_front(cb, data, size);

	cb->size -= size;
	if (!cb->size) {
		cb->start_pos = 0;
		cb->end_pos = 0;
		return;
	}

	cb->start_pos += size;
	if (cb->start_pos >= cb->capacity)
		cb->start_pos -= cb->capacity;
}

/* Copies the last size bytes into data when it is not null, then removes them. */
static inline void deque_pop_back(struct deque *cb, void *data, size_t size)
{
	deque_peek_back(cb, data, size);

	cb->size -= size;
	if (!cb->size) {
		cb->start_pos = 0;
		cb->end_pos = 0;
		return;
	}

	if (size < cb->end_pos)
		cb->end_pos -= size;
	else
		cb->end_pos += cb->capacity - size;
}

/* Address of the stored byte idx bytes from the front. */
static inline void *deque_data(struct deque *cb, size_t idx)
{
	return (uint8_t *)cb->data + deque_storage_pos(cb, idx);
}

KIV_C_END
