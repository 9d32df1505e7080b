#pragma once
// An output stream into memory; headers are built in one and then copied where needed.

#include "serializer.h"
#include "darray.h"

KIV_C_BEGIN

struct array_output_data {
	DARRAY(uint8_t) bytes;
	size_t cur_pos;
};

/* Zeroes data and points s at it as a writable, seekable stream. */
KIV_EXPORT void array_output_serializer_init(struct serializer *s, struct array_output_data *data);
/* Frees the bytes and leaves an empty array. */
KIV_EXPORT void array_output_serializer_free(struct array_output_data *data);
/* Forgets the bytes (storage kept) and moves back to position 0. */
KIV_EXPORT void array_output_serializer_reset(struct array_output_data *data);

KIV_C_END
