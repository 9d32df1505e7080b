/*
 * Provides a serializer whose output goes into a growing byte array in memory. Initialisation ties
 * the callbacks to the caller's array_output_data, which holds both bytes and cursor and so must
 * outlive the serializer. Writes overwrite from the cursor and extend the array past its end,
 * while seeks stay within the bytes already held, so no gap can arise.
 */
#include "array-serializer.h"

#include <string.h>

namespace {

size_t array_output_write(void *param, const void *src, size_t size)
{
	struct array_output_data *output = (struct array_output_data *)param;
	if (!size)
		return 0;
	// Claiming bytes that never arrived would shift everything written after them.
	if (!src)
		return 0;

	// With 10 bytes held and the cursor at 8, writing 4 gives an end of 12: two bytes are replaced
	// and two are added.
	if (output->cur_pos < output->bytes.num) {
		size_t end = output->cur_pos + size;
		if (end > output->bytes.num)
			da_resize(output->bytes, end);
		memcpy(output->bytes.array + output->cur_pos, src, size);
	} else {
		da_push_back_array(output->bytes, (const uint8_t *)src, size);
	}

	output->cur_pos += size;
	return size;
}

int64_t array_output_seek(void *param, int64_t offset, enum serialize_seek_type seek_type)
{
	struct array_output_data *output = (struct array_output_data *)param;
	size_t new_pos;

	switch (seek_type) {
	case SERIALIZE_SEEK_START:
		new_pos = (size_t)offset;
		break;
	case SERIALIZE_SEEK_CURRENT:
		// A negative offset wraps in the unsigned sum and steps back: 10 with -4 gives 6.
		new_pos = output->cur_pos + (size_t)offset;
		break;
	case SERIALIZE_SEEK_END:
		new_pos = output->bytes.num - (size_t)offset;
		break;
	default:
		return -1;
	}

	// Compared unsigned, so a position before the start is refused as well.
	if (new_pos > output->bytes.num)
		return -1;

	output->cur_pos = new_pos;
	return (int64_t)new_pos;
}

int64_t array_output_get_pos(void *param)
{
	struct array_output_data *output = (struct array_output_data *)param;
	return (int64_t)output->bytes.num;
}

} // namespace

void array_output_serializer_init(struct serializer *s, struct array_output_data *data)
{
	memset(s, 0, sizeof(*s));
	// Zeroing drops the array pointer without freeing it, so data must not hold bytes from earlier
	// use.
	memset(data, 0, sizeof(*data));
	s->data = data;
	s->write = array_output_write;
	s->seek = array_output_seek;
	s->get_pos = array_output_get_pos;
}

void array_output_serializer_free(struct array_output_data *data)
{
	da_free(data->bytes);
}

void array_output_serializer_reset(struct array_output_data *data)
{
	da_clear(data->bytes);
	data->cur_pos = 0;
}
