#pragma once
// The engine calls the back end makes, kept apart because the engine's graphics header
// declares the same names as the back end's exports. Outside an engine graphics context (the
// back end's own tests) there is no current effect and the view is the identity.

#include "graphics/matrix4.h"

struct gs_effect;
gs_effect *engine_get_effect();
void engine_effect_update_params(gs_effect *effect);
void engine_matrix_get(matrix4 *dst);
