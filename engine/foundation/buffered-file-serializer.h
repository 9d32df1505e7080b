#pragma once
// A file output stream whose writes are queued in memory and written to disk by its own
// I/O thread, so that a producer waits for the disk only when the queue is full.

#include "serializer.h"

KIV_C_BEGIN

/* Opens path for writing and starts the I/O thread. max_bufsize limits the queued bytes
 * (0: 256 MiB); chunk_size is the largest piece one write is cut into and the size of
 * the thread's write buffer (0: 1 MiB). False, with nothing left allocated, on failure. */
KIV_EXPORT bool buffered_file_serializer_init(struct serializer *s, const char *path, size_t max_bufsize,
					      size_t chunk_size);
/* The same with both sizes at their defaults. */
KIV_EXPORT bool buffered_file_serializer_init_defaults(struct serializer *s, const char *path);
/* Writes everything still queued, stops the thread, closes the file and frees the stream. */
KIV_EXPORT void buffered_file_serializer_free(struct serializer *s);

KIV_C_END
