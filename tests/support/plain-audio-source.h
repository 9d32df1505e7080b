#pragma once
// A source type that only carries the audio a test hands in with kiv_source_output_audio:
// plug-in tests attach their filters to sources of it.

#include "foundation/bmem.h"
#include "objects/kiv.h"

namespace test_support {

namespace plain_audio_detail {
inline void *create(kiv_data_t *, kiv_source_t *)
{
	return bzalloc(16);
}
inline void destroy(void *data)
{
	bfree(data);
}
inline const char *name(void *)
{
	return "test audio";
}
} // namespace plain_audio_detail

// Registers the type under id (an input with audio and nothing else).
inline void register_plain_audio_source(const char *id)
{
	struct kiv_source_info info = {};
	info.id = id;
	info.type = KIV_SOURCE_TYPE_INPUT;
	info.output_flags = KIV_SOURCE_AUDIO;
	info.get_name = plain_audio_detail::name;
	info.create = plain_audio_detail::create;
	info.destroy = plain_audio_detail::destroy;
	kiv_register_source(&info);
}

} // namespace test_support
