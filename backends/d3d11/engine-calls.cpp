// The engine graphics calls the back end makes. The effect, matrix-stack and texture
// calls belong to the engine's graphics context, which a back end can also be driven
// without (its own tests, probes); they are found in the engine core by name when first
// needed, and without them there is no running effect and the view is the identity.

#include "d3d11-subsystem.h"

namespace {

typedef gs_effect *(*get_effect_fn)(void);
typedef void (*effect_update_params_fn)(gs_effect *);
typedef void (*matrix_get_fn)(matrix4 *);
typedef gs_texture_t *(*texture_create_fn)(uint32_t, uint32_t, gs_color_format, uint32_t, const uint8_t **,
					   uint32_t);

struct engine_graphics_calls {
	get_effect_fn get_effect = nullptr;
	effect_update_params_fn effect_update_params = nullptr;
	matrix_get_fn matrix_get = nullptr;
	texture_create_fn texture_create = nullptr;
};

const engine_graphics_calls &calls()
{
	static engine_graphics_calls c = [] {
		engine_graphics_calls found;
		HMODULE engine = nullptr;
		// The module that holds the engine's logging is the engine core.
		if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
					       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
				       (LPCWSTR)(void *)&blog, &engine) &&
		    engine) {
			found.get_effect = (get_effect_fn)(void *)GetProcAddress(engine, "gs_get_effect");
			found.effect_update_params =
				(effect_update_params_fn)(void *)GetProcAddress(engine, "gs_effect_update_params");
			found.matrix_get = (matrix_get_fn)(void *)GetProcAddress(engine, "gs_matrix_get");
			found.texture_create = (texture_create_fn)(void *)GetProcAddress(engine, "gs_texture_create");
		}
		return found;
	}();
	return c;
}

} // namespace

gs_effect *engine_get_effect()
{
	return calls().get_effect ? calls().get_effect() : nullptr;
}

void engine_effect_update_params(gs_effect *effect)
{
	if (calls().effect_update_params)
		calls().effect_update_params(effect);
}

void engine_matrix_get(matrix4 *dst)
{
	// Without a graphics context the engine leaves the output as it was.
	matrix4_identity(dst);
	if (calls().matrix_get)
		calls().matrix_get(dst);
}

gs_texture_t *engine_texture_create(gs_device_t *device, uint32_t width, uint32_t height, gs_color_format format,
				    uint32_t levels, const uint8_t **data, uint32_t flags)
{
	if (calls().texture_create)
		return calls().texture_create(width, height, format, levels, data, flags);
	// Without the engine's graphics API the texture comes straight from this back end,
	// where the engine would route it anyway.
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
