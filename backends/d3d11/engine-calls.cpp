// The engine graphics calls the back end makes. The effect, matrix-stack and texture
// calls belong to the engine's graphics context; the back end can also be driven
// without one (its own tests, probes), and then there is no running effect, the view
// is the identity and textures come straight from this back end.

#include "d3d11-subsystem.h"

#include "graphics/effect.h"
#include "graphics/graphics.h"

gs_effect *engine_get_effect()
{
	return gs_get_context() ? gs_get_effect() : nullptr;
}

void engine_effect_update_params(gs_effect *effect)
{
	if (effect)
		gs_effect_update_params(effect);
}

void engine_matrix_get(matrix4 *dst)
{
	matrix4_identity(dst);
	if (gs_get_context())
		gs_matrix_get(dst);
}

gs_texture_t *engine_texture_create(gs_device_t *device, uint32_t width, uint32_t height, gs_color_format format,
				    uint32_t levels, const uint8_t **data, uint32_t flags)
{
	// The engine routes the creation back here; outside its context the back end
	// creates the texture itself.
	if (gs_get_context())
		return gs_texture_create(width, height, format, levels, data, flags);
	return device_texture_create(device, width, height, format, levels, data, flags);
}

void engine_matrix4_identity(matrix4 *dst)
{
	matrix4_identity(dst);
}

void engine_matrix4_mul(matrix4 *dst, const matrix4 *a, const matrix4 *b)
{
	matrix4_mul(dst, a, b);
}

void engine_matrix4_transpose(matrix4 *dst, const matrix4 *m)
{
	matrix4_transpose(dst, m);
}

void engine_matrix4_from_matrix3(matrix4 *dst, const matrix3 *m)
{
	matrix4_from_matrix3(dst, m);
}
