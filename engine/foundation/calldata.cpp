#include "calldata.h"
#include "base.h"

namespace {

constexpr size_t word_size = sizeof(uint64_t);
constexpr size_t min_heap_capacity = 128;

inline size_t read_word(const uint8_t *at)
{
	uint64_t v;
	memcpy(&v, at, sizeof(v));
	return (size_t)v;
}

inline void write_word(uint8_t *at, size_t value)
{
	uint64_t v = (uint64_t)value;
	memcpy(at, &v, sizeof(v));
}

inline bool name_valid(const char *name)
{
	return name && *name;
}

// Looks for name in the stack. On a match *pos is the offset of the entry's value-size
// word; otherwise it is the offset of the terminating zero word. Returns false with
// *pos 0 when the block holds no stack yet.
bool calldata_find(const calldata_t *data, const char *name, size_t *pos)
{
	*pos = 0;
	if (!data->stack || data->size < word_size)
		return false;

	const uint8_t *stack = data->stack;
	size_t at = 0;
	size_t name_len = read_word(stack + at);
	while (name_len) {
		at += word_size;
		const bool match = strcmp((const char *)(stack + at), name) == 0;
		at += name_len;
		if (match) {
			*pos = at;
			return true;
		}
		const size_t value_size = read_word(stack + at);
		at += word_size + value_size;
		name_len = read_word(stack + at);
	}

	*pos = at;
	return false;
}

// Makes room for a used size of wanted bytes. A block is never filled to its last
// byte, so wanted equal to the capacity already needs more room.
bool calldata_ensure(calldata_t *data, size_t wanted)
{
	if (wanted < data->capacity)
		return true;

	if (data->fixed) {
		blog(LOG_ERROR, "Tried to go above fixed calldata stack size!");
		return false;
	}

	size_t capacity = data->capacity * 2;
	if (capacity < wanted)
		capacity = wanted;
	data->stack = (uint8_t *)brealloc(data->stack, capacity);
	data->capacity = capacity;
	return true;
}

void calldata_first_write(calldata_t *data, const char *name, size_t name_len,
			  const void *in, size_t size)
{
	const size_t used = 3 * word_size + name_len + size;
	const size_t capacity = used > min_heap_capacity ? used : min_heap_capacity;

	uint8_t *at = (uint8_t *)bmalloc(capacity);
	data->stack = at;
	data->capacity = capacity;
	data->size = used;

	write_word(at, name_len);
	at += word_size;
	memcpy(at, name, name_len);
	at += name_len;
	write_word(at, size);
	at += word_size;
	if (size)
		memcpy(at, in, size);
	at += size;
	write_word(at, 0);
}

} // namespace

void calldata_set_data(calldata_t *data, const char *name, const void *in, size_t size)
{
	if (!data || !name_valid(name))
		return;
	if (size && !in)
		return;

	const size_t name_len = strlen(name) + 1;

	if (!data->stack && !data->fixed) {
		calldata_first_write(data, name, name_len, in, size);
		return;
	}

	if (!data->stack) {
		blog(LOG_ERROR, "Tried to go above fixed calldata stack size!");
		return;
	}
	if (data->size < word_size)
		calldata_clear(data);

	size_t pos;
	if (calldata_find(data, name, &pos)) {
		const size_t old_size = read_word(data->stack + pos);
		const size_t value_end = pos + word_size + old_size;

		if (size > old_size && !calldata_ensure(data, data->size + (size - old_size)))
			return;

		// Shift everything behind the old value so that it follows the new one.
		uint8_t *stack = data->stack;
		if (size != old_size)
			memmove(stack + pos + word_size + size, stack + value_end,
				data->size - value_end);
		data->size = data->size - old_size + size;

		write_word(stack + pos, size);
		if (size)
			memcpy(stack + pos + word_size, in, size);
		return;
	}

	const size_t added = 2 * word_size + name_len + size;
	if (!calldata_ensure(data, data->size + added))
		return;

	uint8_t *at = data->stack + pos;
	data->size += added;

	write_word(at, name_len);
	at += word_size;
	memcpy(at, name, name_len);
	at += name_len;
	write_word(at, size);
	at += word_size;
	if (size)
		memcpy(at, in, size);
	at += size;
	write_word(at, 0);
}

bool calldata_get_data(const calldata_t *data, const char *name, void *out, size_t size)
{
	if (!data || !name_valid(name))
		return false;

	size_t pos;
	if (!calldata_find(data, name, &pos))
		return false;

	const size_t stored = read_word(data->stack + pos);
	if (stored != size)
		return false;
	if (size) {
		if (!out)
			return false;
		memcpy(out, data->stack + pos + word_size, size);
	}
	return true;
}

bool calldata_get_string(const calldata_t *data, const char *name, const char **str)
{
	if (!data || !name_valid(name))
		return false;

	size_t pos;
	if (!calldata_find(data, name, &pos))
		return false;

	if (str) {
		const size_t stored = read_word(data->stack + pos);
		*str = stored ? (const char *)(data->stack + pos + word_size) : NULL;
	}
	return true;
}
