// stdio.h first, so that the log format checks know the C99 formatter (%zu) is in use.
#include <stdio.h>

#include "buffered-file-serializer.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "base.h"
#include "bmem.h"
#include "mutex-guard.h"
#include "deque.h"
#include "dstr.h"
#include "os-file.h"
#include "threading.h"

namespace {

constexpr size_t default_buffer_size = 256 * 1048576;
constexpr size_t default_chunk_size = 1048576;
constexpr size_t initial_queue_capacity = 1048576;
// Below this the I/O thread waits for more data rather than issue a small write.
constexpr size_t min_write_size = 65536;

// Each queued chunk: its file position and length, then the bytes.
struct chunk_header {
	int64_t pos;
	size_t len;
};
static_assert(sizeof(chunk_header) == 16, "chunk header must be 16 bytes without padding");
constexpr size_t header_size = sizeof(chunk_header);

struct buffered_file_output {
	dstr filename;
	bool active;
	std::atomic<bool> stop;
	std::atomic<bool> output_error;

	os_event_t *space_available;
	os_event_t *new_data;
	pthread_t io_thread;
	pthread_mutex_t mutex;

	FILE *file;
	struct deque queue;
	int64_t pos;

	size_t buffer_size;
	size_t chunk_size;
};


/* Marks the stream dead and wakes a producer waiting for space, so that it sees the error
 * instead of waiting for a thread that has ended. Called with the mutex held. */
void fail_output_locked(buffered_file_output *out, int error, size_t written, size_t meant)
{
	blog(LOG_ERROR, "Error writing to '%s': %s (%zu != %zu)\n", out->filename.array, strerror(error), written,
	     meant);
	out->output_error = true;
	os_event_signal(out->space_available);
}

void *io_thread(void *param)
{
	buffered_file_output *out = (buffered_file_output *)param;
	os_set_thread_name("buffered writer i/o thread");

	uint8_t *buffer = (uint8_t *)bmalloc(out->chunk_size);
	size_t pending = 0;
	int64_t expected = 0;
	bool seek_pending = false;
	int64_t seek_target = 0;
	bool finished = false;

	while (!finished) {
		os_event_wait(out->new_data);
		pthread_mutex_lock(&out->mutex);
		bool stop = out->stop;

		for (;;) {
			bool queue_drained = true;
			while (out->queue.size >= header_size) {
				chunk_header header;
				deque_peek_front(&out->queue, &header, header_size);

				if (header.pos != expected) {
					if (pending || seek_pending) {
						queue_drained = false;
						break;
					}
					seek_pending = true;
					seek_target = header.pos;
					expected = header.pos;
				}
				if (pending + header.len > out->chunk_size) {
					queue_drained = false;
					break;
				}

				deque_pop_front(&out->queue, nullptr, header_size);
				deque_pop_front(&out->queue, buffer + pending, header.len);
				pending += header.len;
				expected += (int64_t)header.len;
			}

			os_event_signal(out->space_available);

			if (!pending || (pending < min_write_size && !stop && queue_drained)) {
				os_event_reset(out->new_data);
				pthread_mutex_unlock(&out->mutex);
				finished = !pending && stop;
				break;
			}

			pthread_mutex_unlock(&out->mutex);

			bool seek_failed = false;
			if (seek_pending) {
				seek_failed = os_fseeki64(out->file, seek_target, SEEK_SET) != 0;
				expected = seek_target + (int64_t)pending;
				seek_pending = false;
			}

			// Bytes written at a position the seek did not reach would corrupt the file.
			size_t written = seek_failed ? 0 : fwrite(buffer, 1, pending, out->file);
			if (written != pending) {
				int error = errno;
				pthread_mutex_lock(&out->mutex);
				fail_output_locked(out, error, written, pending);
				pthread_mutex_unlock(&out->mutex);
				finished = true;
				break;
			}
			pending = 0;

			pthread_mutex_lock(&out->mutex);
			stop = out->stop;
		}
	}

	bfree(buffer);
	fclose(out->file);
	out->file = nullptr;
	return nullptr;
}

/* Grows the queue for extra more bytes, never past the limit the free-space test used. */
void queue_reserve_for(buffered_file_output *out, size_t extra, size_t limit)
{
	size_t needed = out->queue.size + extra;
	if (needed <= out->queue.capacity)
		return;
	size_t capacity = out->queue.capacity * 2;
	if (capacity < needed)
		capacity = needed;
	if (capacity > limit)
		capacity = limit > needed ? limit : needed;
	deque_reserve(&out->queue, capacity);
}

size_t buffered_write(void *param, const void *src, size_t size)
{
	buffered_file_output *out = (buffered_file_output *)param;
	if (!size)
		return 0;
	if (!src)
		return 0;

	const uint8_t *data = (const uint8_t *)src;
	size_t remaining = size;

	while (remaining) {
		if (out->output_error)
			return 0;

		pthread_mutex_lock(&out->mutex);
		// Checked again under the mutex: the I/O thread reports its failure under it, so
		// its wake-up cannot slip in between this test and the reset below.
		if (out->output_error) {
			pthread_mutex_unlock(&out->mutex);
			return 0;
		}

		size_t chunk = remaining < out->chunk_size ? remaining : out->chunk_size;
		size_t limit = out->queue.capacity > out->buffer_size ? out->queue.capacity : out->buffer_size;
		size_t free_space = limit - out->queue.size;

		if (free_space < chunk + header_size) {
			blog(LOG_DEBUG, "Waiting for I/O thread...");
			os_event_reset(out->space_available);
			pthread_mutex_unlock(&out->mutex);
			os_event_wait(out->space_available);
			continue;
		}

		size_t chunks = free_space / (chunk + header_size);
		for (size_t i = 0; i < chunks && remaining; i++) {
			chunk_header header = {out->pos, chunk};
			queue_reserve_for(out, header_size + chunk, limit);
			deque_push_back(&out->queue, &header, header_size);
			deque_push_back(&out->queue, data, chunk);

			out->pos += (int64_t)chunk;
			data += chunk;
			remaining -= chunk;
			chunk = remaining < out->chunk_size ? remaining : out->chunk_size;
		}

		os_event_signal(out->new_data);
		pthread_mutex_unlock(&out->mutex);
	}

	return size;
}

int64_t buffered_seek(void *param, int64_t offset, enum serialize_seek_type seek_type)
{
	buffered_file_output *out = (buffered_file_output *)param;
	if (out->output_error)
		return -1;

	mutex_guard lock(&out->mutex);
	switch (seek_type) {
	case SERIALIZE_SEEK_START:
		out->pos = offset;
		break;
	case SERIALIZE_SEEK_CURRENT:
		out->pos += offset;
		break;
	case SERIALIZE_SEEK_END:
		// The writer has no notion of the file's end; this moves back from the position.
		out->pos -= offset;
		break;
	}
	return out->pos;
}

int64_t buffered_get_pos(void *param)
{
	buffered_file_output *out = (buffered_file_output *)param;
	if (out->output_error)
		return -1;

	mutex_guard lock(&out->mutex);
	return out->pos;
}

void destroy_output(buffered_file_output *out)
{
	dstr_free(&out->filename);
	out->~buffered_file_output();
	bfree(out);
}

} // namespace

bool buffered_file_serializer_init(struct serializer *s, const char *path, size_t max_bufsize, size_t chunk_size)
{
	FILE *file = os_fopen(path, "wb");
	if (!file)
		return false;

	buffered_file_output *out = new (bzalloc(sizeof(buffered_file_output))) buffered_file_output();
	dstr_copy(&out->filename, path);
	out->file = file;
	out->chunk_size = chunk_size ? chunk_size : default_chunk_size;
	out->buffer_size = max_bufsize ? max_bufsize : default_buffer_size;
	// A limit below one chunk would leave a writer waiting for space that never comes.
	if (out->buffer_size < out->chunk_size + header_size)
		out->buffer_size = out->chunk_size + header_size;

	if (out->queue.capacity < initial_queue_capacity)
		deque_reserve(&out->queue, initial_queue_capacity);

	bool mutex_made = pthread_mutex_init(&out->mutex, nullptr) == 0;
	bool events_made = mutex_made && os_event_init(&out->space_available, OS_EVENT_TYPE_AUTO) == 0;
	events_made = events_made && os_event_init(&out->new_data, OS_EVENT_TYPE_AUTO) == 0;
	if (!events_made || pthread_create(&out->io_thread, nullptr, io_thread, out) != 0) {
		os_event_destroy(out->space_available);
		os_event_destroy(out->new_data);
		if (mutex_made)
			pthread_mutex_destroy(&out->mutex);
		deque_free(&out->queue);
		fclose(file);
		destroy_output(out);
		return false;
	}
	out->active = true;

	memset(s, 0, sizeof(*s));
	s->data = out;
	s->write = buffered_write;
	s->seek = buffered_seek;
	s->get_pos = buffered_get_pos;
	return true;
}

bool buffered_file_serializer_init_defaults(struct serializer *s, const char *path)
{
	return buffered_file_serializer_init(s, path, 0, 0);
}

void buffered_file_serializer_free(struct serializer *s)
{
	buffered_file_output *out = (buffered_file_output *)s->data;
	if (!out)
		return;

	if (out->active) {
		out->stop = true;
		pthread_mutex_lock(&out->mutex);
		os_event_signal(out->new_data);
		pthread_mutex_unlock(&out->mutex);
		pthread_join(out->io_thread, nullptr);

		os_event_destroy(out->space_available);
		os_event_destroy(out->new_data);
		pthread_mutex_destroy(&out->mutex);

		blog(LOG_DEBUG, "Final buffer capacity: %zu KiB", out->queue.capacity / 1024);
		deque_free(&out->queue);
	}

	destroy_output(out);
	s->data = nullptr;
}
