#pragma once
// Drawing sources on the graphics thread (or with the graphics context entered): rendering,
// the filters' render-to-texture protocol, sizes and colour spaces.

#include "foundation/c-defs.h"
#include "graphics/color-space.h"
#include "graphics/gs-types.h"
#include "objects/kiv-source.h"

KIV_C_BEGIN

struct gs_effect;
struct gs_texture;
struct matrix4;
struct vec3;

/* Whether a filter may let its target draw straight through the filter's effect. */
enum kiv_allow_direct_render {
	KIV_NO_DIRECT_RENDERING = 0,
	KIV_ALLOW_DIRECT_RENDERING = 1,
};

/* Draws the source into the current render target. */
KIV_EXPORT void kiv_source_video_render(kiv_source_t *source);
/* Draws the source through the default effect's "Draw" technique. */
KIV_EXPORT void kiv_source_default_render(kiv_source_t *source);
/* Draws an attached filter's target directly, the filter drawing nothing. */
KIV_EXPORT void kiv_source_skip_video_filter(kiv_source_t *filter);
/* Begins a filter's draw: its target is drawn into the filter's texture (false: draw nothing more). */
KIV_EXPORT bool kiv_source_process_filter_begin(kiv_source_t *filter, enum gs_color_format format,
						enum kiv_allow_direct_render allow_direct);
KIV_EXPORT bool kiv_source_process_filter_begin_with_color_space(kiv_source_t *filter, enum gs_color_format format,
								 enum gs_color_space space,
								 enum kiv_allow_direct_render allow_direct);
/* Ends a filter's draw: the filter's texture drawn with the effect ("Draw" or the technique). */
KIV_EXPORT void kiv_source_process_filter_end(kiv_source_t *filter, struct gs_effect *effect, uint32_t width,
					      uint32_t height);
KIV_EXPORT void kiv_source_process_filter_tech_end(kiv_source_t *filter, struct gs_effect *effect, uint32_t width,
						   uint32_t height, const char *tech_name);
/* Draws a texture with the current effect at (x, y); a size of 0 takes the texture's. */
KIV_EXPORT void kiv_source_draw(struct gs_texture *texture, int x, int y, uint32_t cx, uint32_t cy, bool flip);
/* Sets the current effect's colour matrix and range (null ranges: 0 and 1). */
KIV_EXPORT void kiv_source_draw_set_color_matrix(const struct matrix4 *color_matrix,
						 const struct vec3 *color_range_min, const struct vec3 *color_range_max);

/* Size as seen from outside, through the filter chain; 0 without plug-in data. */
KIV_EXPORT uint32_t kiv_source_get_width(kiv_source_t *source);
KIV_EXPORT uint32_t kiv_source_get_height(kiv_source_t *source);
/* The source's own size. */
KIV_EXPORT uint32_t kiv_source_get_base_width(kiv_source_t *source);
KIV_EXPORT uint32_t kiv_source_get_base_height(kiv_source_t *source);
/* The colour space the source renders in, given the spaces the caller prefers. */
KIV_EXPORT enum gs_color_space kiv_source_get_color_space(kiv_source_t *source, size_t count,
							  const enum gs_color_space *preferred_spaces);

/* Deinterlacing of an asynchronous source: mode 0 off, 1 to 8 the eight methods. */
KIV_EXPORT void kiv_source_set_deinterlace_mode(kiv_source_t *source, int32_t mode);
KIV_EXPORT int32_t kiv_source_get_deinterlace_mode(const kiv_source_t *source);
/* 0: top field first, 1: bottom field first. */
KIV_EXPORT void kiv_source_set_deinterlace_field_order(kiv_source_t *source, int32_t order);
KIV_EXPORT int32_t kiv_source_get_deinterlace_field_order(const kiv_source_t *source);

KIV_C_END
