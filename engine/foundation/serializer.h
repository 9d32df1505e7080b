#pragma once
// A byte stream behind a small table of callbacks, so that writers of container formats
// and headers work the same way on memory, on a file, or on a file written in the
// background.

#include "c-defs.h"

KIV_C_BEGIN

/* Origin of a seek; each stream kind states what it means for it. */
enum serialize_seek_type {
	SERIALIZE_SEEK_START = 0,
	SERIALIZE_SEEK_CURRENT = 1,
	SERIALIZE_SEEK_END = 2,
};

struct serializer {
	/* The stream's own state. */
	void *data;

	/* Bytes read into dst; null for output streams. */
	size_t (*read)(void *data, void *dst, size_t size);
	/* Bytes written from src; null for input streams. */
	size_t (*write)(void *data, const void *src, size_t size);
	/* The new position, or -1. */
	int64_t (*seek)(void *data, int64_t offset, enum serialize_seek_type seek_type);
	/* The current position, or -1. */
	int64_t (*get_pos)(void *data);
};

KIV_C_END
