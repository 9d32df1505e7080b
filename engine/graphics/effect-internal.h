#pragma once
// The effect records, shared by the effect runtime and the compile step inside kiv.

#include "foundation/darray.h"
#include "graphics/effect.h"

struct gs_graphics;

struct gs_effect_param {
	char *name;
	enum gs_shader_param_type type;
	bool changed;
	DARRAY(uint8_t) cur_val; /* empty: not set since the technique began */
	DARRAY(uint8_t) default_val;
	gs_effect_t *effect;
	gs_samplerstate_t *next_sampler; /* texture params only */
	DARRAY(struct gs_effect_param) annotations;
};

/* One uniform of a pass shader and the effect param that feeds it. */
struct pass_shaderparam {
	struct gs_effect_param *eparam;
	gs_sparam_t *sparam;
};

struct gs_effect_pass {
	char *name; /* or null */
	gs_shader_t *vertshader;
	gs_shader_t *pixelshader;
	DARRAY(struct pass_shaderparam) vertshader_params;
	DARRAY(struct pass_shaderparam) pixelshader_params;
};

struct gs_effect_technique {
	char *name;
	gs_effect_t *effect;
	DARRAY(struct gs_effect_pass) passes;
};

struct gs_effect {
	bool cached;
	char *effect_path; /* the file name given at creation; the cache key */
	DARRAY(struct gs_effect_param) params;
	DARRAY(struct gs_effect_technique) techniques;
	struct gs_effect_technique *cur_technique;
	struct gs_effect_pass *cur_pass;
	struct gs_effect_param *view_proj;
	struct gs_effect_param *world;
	struct gs_graphics *graphics;
	struct gs_effect *next; /* the graphics object's cache list */
	size_t loop_pass;
	bool looping;
};

KIV_C_BEGIN
/* Frees the effect whatever its cached flag. Only for an effect outside the graphics
 * object's cache list (gs_effect_destroy) or for the walk that empties that list. */
extern void effect_destroy_now(gs_effect_t *effect);
KIV_C_END

struct effect_parse_state;

/* Fills the parse state's effect from its declarations: params, techniques, and per pass a
 * vertex and a pixel shader with their bindings. True when every pass compiled. */
bool effect_compile(struct effect_parse_state *state);

/* Parses and compiles an effect text for the current back end (its preprocessor name
 * defined); false with the state's error list holding why. */
bool effect_parse_text(struct effect_parse_state *state, gs_effect_t *effect, const char *text, const char *file);
