// Off-screen render targets: between begin and end the texrender's texture is the target,
// and the target, matrix, projection and viewport of before are restored afterwards. A
// texrender renders once until it is reset, so one frame's image can be drawn many times.

#include "foundation/bmem.h"
#include "graphics/graphics-internal.h"

struct gs_texture_render {
	gs_texture_t *target;
	gs_texture_t *prev_target;
	gs_zstencil_t *zs;
	gs_zstencil_t *prev_zs;
	enum gs_color_space prev_space;

	uint32_t cx;
	uint32_t cy;

	enum gs_color_format format;
	enum gs_zstencil_format zsformat;

	bool rendered;
};

namespace {

// Builds the texture and depth buffer of a new size. The size is stored only once both
// exist, so a failed rebuild is tried again by the next begin instead of being taken for done.
bool texrender_resize(gs_texrender_t *texrender, uint32_t cx, uint32_t cy)
{
	gs_texture_destroy(texrender->target);
	gs_zstencil_destroy(texrender->zs);
	texrender->target = nullptr;
	texrender->zs = nullptr;
	texrender->cx = 0;
	texrender->cy = 0;

	texrender->target = gs_texture_create(cx, cy, texrender->format, 1, nullptr, GS_TEX_RENDER_TARGET);
	if (!texrender->target)
		return false;

	if (texrender->zsformat != GS_ZS_NONE) {
		texrender->zs = gs_zstencil_create(cx, cy, texrender->zsformat);
		if (!texrender->zs) {
			gs_texture_destroy(texrender->target);
			texrender->target = nullptr;
			return false;
		}
	}

	texrender->cx = cx;
	texrender->cy = cy;
	return true;
}

} // namespace

gs_texrender_t *gs_texrender_create(enum gs_color_format format, enum gs_zstencil_format zsformat)
{
	gs_texrender_t *texrender = static_cast<gs_texrender_t *>(bzalloc(sizeof(struct gs_texture_render)));
	texrender->format = format;
	texrender->zsformat = zsformat;
	return texrender;
}

void gs_texrender_destroy(gs_texrender_t *texrender)
{
	if (!texrender)
		return;
	if (texrender->target)
		gs_texture_destroy(texrender->target);
	if (texrender->zs)
		gs_zstencil_destroy(texrender->zs);
	bfree(texrender);
}

bool gs_texrender_begin(gs_texrender_t *texrender, uint32_t cx, uint32_t cy)
{
	return gs_texrender_begin_with_color_space(texrender, cx, cy, GS_CSPACE_SRGB);
}

bool gs_texrender_begin_with_color_space(gs_texrender_t *texrender, uint32_t cx, uint32_t cy,
					 enum gs_color_space space)
{
	if (!texrender || texrender->rendered || !cx || !cy)
		return false;

	if ((cx != texrender->cx || cy != texrender->cy) && !texrender_resize(texrender, cx, cy))
		return false;
	if (!texrender->target)
		return false;

	gs_viewport_push();
	gs_projection_push();
	gs_matrix_push();
	gs_matrix_identity();

	texrender->prev_target = gs_get_render_target();
	texrender->prev_zs = gs_get_zstencil_target();
	texrender->prev_space = gs_get_color_space();
	gs_set_render_target_with_color_space(texrender->target, texrender->zs, space);
	gs_set_viewport(0, 0, (int)texrender->cx, (int)texrender->cy);
	return true;
}

void gs_texrender_end(gs_texrender_t *texrender)
{
	if (!texrender)
		return;

	gs_set_render_target_with_color_space(texrender->prev_target, texrender->prev_zs, texrender->prev_space);
	gs_matrix_pop();
	gs_projection_pop();
	gs_viewport_pop();
	texrender->rendered = true;
}

void gs_texrender_reset(gs_texrender_t *texrender)
{
	if (texrender)
		texrender->rendered = false;
}

gs_texture_t *gs_texrender_get_texture(const gs_texrender_t *texrender)
{
	return texrender ? texrender->target : nullptr;
}

enum gs_color_format gs_texrender_get_format(const gs_texrender_t *texrender)
{
	return texrender ? texrender->format : GS_FMT_UNKNOWN;
}
