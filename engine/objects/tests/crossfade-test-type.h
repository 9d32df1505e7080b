#pragma once
// A crossfade transition type of the tests' own: no plug-in of the product registers a
// transition type. Its audio fades A out and B in by the progress; its picture is drawn by the
// video render the caller registers with it (none for tests of the audio alone).

#include "graphics/graphics.h"
#include "objects/kiv.h"

namespace crossfade_test {

inline float fade_a(void *, float t)
{
	return 1.0f - t;
}
inline float fade_b(void *, float t)
{
	return t;
}

// The transition source the type's data belongs to.
inline kiv_source_t *transition_of(void *data)
{
	return *static_cast<kiv_source_t **>(data);
}

inline bool audio_render(void *data, uint64_t *ts, struct kiv_source_audio_mix *audio, uint32_t mixers,
			 size_t channels, size_t rate)
{
	return kiv_transition_audio_render(transition_of(data), ts, audio, mixers, channels, rate, fade_a, fade_b);
}
inline void *create(kiv_data_t *, kiv_source_t *source)
{
	return new kiv_source_t *(source);
}
inline void destroy(void *data)
{
	delete static_cast<kiv_source_t **>(data);
}

inline void register_type(const char *id, const char *(*get_name)(void *),
			  void (*video_render)(void *, gs_effect_t *) = nullptr)
{
	struct kiv_source_info fade = {};
	fade.id = id;
	fade.type = KIV_SOURCE_TYPE_TRANSITION;
	fade.get_name = get_name;
	fade.create = create;
	fade.destroy = destroy;
	fade.audio_render = audio_render;
	fade.video_render = video_render;
	kiv_register_source(&fade);
}

} // namespace crossfade_test
