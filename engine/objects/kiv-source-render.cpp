// Drawing a source into the current render target. Minimal for now: synchronous sources
// only, through their type's video_render, without filters, colour-space conversion or
// asynchronous frames.

#include "objects/kiv-internal.h"

#include "foundation/base.h"
#include "graphics/effect.h"
#include "graphics/graphics.h"

void kiv_source_video_render(kiv_source_t *source)
{
	if (!kiv_ptr_valid(source, "kiv_source_video_render"))
		return;
	source = kiv_source_get_ref(source);
	if (!source)
		return;

	const uint32_t flags = source->info.output_flags;
	if ((flags & KIV_SOURCE_VIDEO) && source->context.data && source->enabled && source->info.video_render) {
		if (flags & KIV_SOURCE_CUSTOM_DRAW) {
			source->info.video_render(source->context.data, nullptr);
		} else {
			gs_effect_t *effect = kiv->video.default_effect;
			gs_technique_t *technique = gs_effect_get_technique(effect, "Draw");
			const size_t passes = gs_technique_begin(technique);
			for (size_t i = 0; i < passes; i++) {
				gs_technique_begin_pass(technique, i);
				source->info.video_render(source->context.data, effect);
				gs_technique_end_pass(technique);
			}
			gs_technique_end(technique);
		}
	}
	kiv_source_release(source);
}
