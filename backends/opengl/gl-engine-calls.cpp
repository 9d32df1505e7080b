// The engine graphics calls the back end makes; they belong to the engine's graphics context.

#include "gl-engine-calls.h"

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
