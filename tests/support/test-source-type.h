#pragma once
// A source type as the tests and benchmarks register theirs: the fields every one of them
// fills (id, kind, output flags, name, create and destroy); the caller sets the rest.

#include <stdint.h>

#include "objects/kiv-source.h"

inline struct kiv_source_info test_source_type(const char *id, enum kiv_source_type type, uint32_t output_flags,
					       const char *(*get_name)(void *type_data),
					       void *(*create)(kiv_data_t *settings, kiv_source_t *source),
					       void (*destroy)(void *data))
{
	struct kiv_source_info info = {};
	info.id = id;
	info.type = type;
	info.output_flags = output_flags;
	info.get_name = get_name;
	info.create = create;
	info.destroy = destroy;
	return info;
}
