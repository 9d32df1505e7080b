/*
 * Turns effect text into a usable effect. effect_parse_text has the parser fill the parse state,
 * then effect_compile builds parameters, techniques and passes from it, creating a vertex and a
 * pixel shader for a pass and tying their uniforms to the effect's parameters. Parameters must
 * come first, because passes look them up by name. gs_effect_create wraps this and puts effects
 * that have a path into a list on the graphics context, which gs_effect_create_from_file searches
 * before it reads a file.
 */
#include <pthread.h>
#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "foundation/dstr.h"
#include "foundation/os-file.h"
#include "graphics/effect-internal.h"
#include "graphics/effect-parser.h"
#include "graphics/graphics-internal.h"
#include "graphics/shader-parser.h"

namespace {

void fill_param(gs_eparam_t *param, effect_param_decl *decl, gs_effect_t *effect)
{
	param->name = bstrdup(decl->name);
	param->effect = effect;
	param->type = get_shader_param_type(decl->type);
	// The default value is moved, not copied, so a parse state can be compiled only once. The name
	// is duplicated because the effect outlives the parse state.
	da_move(param->default_val, decl->default_val);
}

/* Creates one shader of a pass from its program and binds the uniforms its text declares. */
bool compile_shader(effect_parse_state *state, const effect_technique_decl *tech, size_t pass_idx,
		    const effect_pass_decl *decl, gs_epass_t *pass, bool vertex)
{
	gs_effect_t *effect = state->effect;

	// The label names the shader in compiler messages, such as "a.effect (Pixel shader, technique
	// Draw, pass 0)".
	struct dstr location;
	dstr_init_copy(&location, effect->effect_path ? effect->effect_path : "");
	dstr_cat(&location, vertex ? " (Vertex " : " (Pixel ");
	dstr_catf(&location, "shader, technique %s, pass %u)", tech->name, (unsigned)pass_idx);

	struct dstr text;
	dstr_init(&text);
	// Collects the names of the uniforms the pass text uses; the strings belong to this function
	// and are freed at its end.
	DARRAY(char *) used;
	da_init(used);
	const cf_token *program = effect_pass_program(decl, !vertex);
	if (program)
		effect_write_pass_text(state, program, &text, &used.da);

	/* An empty text is no shader: the pass names none, or NULL. */
	gs_shader_t *shader = nullptr;
	char *error = nullptr;
	if (!dstr_is_empty(&text))
		shader = vertex ? gs_vertexshader_create(text.array, location.array, &error)
				: gs_pixelshader_create(text.array, location.array, &error);
	// The pass holds the shader from here on, even when binding a uniform fails below.
	if (vertex)
		pass->vertshader = shader;
	else
		pass->pixelshader = shader;

	// Goes into the parser's error list, so that gs_effect_create reports it to its caller
	// together with the parse errors.
	if (error && *error)
		cf_adderror(&state->cfp, "Error creating shader: $1", LEX_ERROR, error, nullptr, nullptr);
	bfree(error);

	// No shader counts as failure, whether the program was missing or did not compile.
	bool bound = shader != nullptr;
	if (shader) {
		struct darray *bindings = vertex ? &pass->vertshader_params.da : &pass->pixelshader_params.da;
		darray_resize(sizeof(pass_shaderparam), bindings, used.num);
		for (size_t i = 0; i < used.num; i++) {
			// Pairs the effect's parameter with the shader's uniform of the same name, in the
			// order of used.
			pass_shaderparam *pair = (pass_shaderparam *)bindings->array + i;
			pair->eparam = gs_effect_get_param_by_name(effect, used.array[i]);
			pair->sparam = gs_shader_get_param_by_name(shader, used.array[i]);
			if (!pair->sparam) {
				blog(LOG_ERROR, "Effect shader parameter not found");
				bound = false;
				break;
			}
		}
	}

	for (size_t i = 0; i < used.num; i++)
		bfree(used.array[i]);
	da_free(used);
	dstr_free(&text);
	dstr_free(&location);
	return bound;
}

bool compile_pass(effect_parse_state *state, const effect_technique_decl *tech, size_t idx, gs_epass_t *pass)
{
	const effect_pass_decl *decl = tech->passes.array + idx;
	pass->name = bstrdup(decl->name);

	bool vertex = compile_shader(state, tech, idx, decl, pass, true);
	if (!vertex)
		blog(LOG_ERROR, "Pass (%u) <%s> missing vertex shader!", (unsigned)idx, pass->name ? pass->name : "");
	// Runs even when the vertex shader failed, so one attempt reports the errors of both.
	bool pixel = compile_shader(state, tech, idx, decl, pass, false);
	if (!pixel)
		blog(LOG_ERROR, "Pass (%u) <%s> missing pixel shader!", (unsigned)idx, pass->name ? pass->name : "");
	return vertex && pixel;
}

} // namespace

bool effect_compile(struct effect_parse_state *state)
{
	gs_effect_t *effect = state->effect;
	// Sized once, before pointers into the array are handed out: view_proj, world and the bindings
	// of the passes point at its elements, and a later resize could move them.
	da_resize(effect->params, state->params.num);
	da_resize(effect->techniques, state->techniques.num);

	for (size_t i = 0; i < state->params.num; i++) {
		effect_param_decl *decl = state->params.array + i;
		gs_eparam_t *param = effect->params.array + i;
		fill_param(param, decl, effect);
		if (strcmp(param->name, "ViewProj") == 0)
			effect->view_proj = param;
		else if (strcmp(param->name, "World") == 0)
			effect->world = param;

		da_resize(param->annotations, decl->annotations.num);
		for (size_t a = 0; a < decl->annotations.num; a++)
			fill_param(param->annotations.array + a, decl->annotations.array + a, effect);
	}

	// A failed pass does not end the loops, so the error list covers the remaining passes too.
	bool success = true;
	for (size_t t = 0; t < state->techniques.num; t++) {
		const effect_technique_decl *decl = state->techniques.array + t;
		gs_technique_t *tech = effect->techniques.array + t;
		tech->name = bstrdup(decl->name);
		tech->effect = effect;
		da_resize(tech->passes, decl->passes.num);
		for (size_t p = 0; p < decl->passes.num; p++)
			if (!compile_pass(state, decl, p, tech->passes.array + p))
				success = false;
	}
	return success;
}

bool effect_parse_text(struct effect_parse_state *state, gs_effect_t *effect, const char *text, const char *file)
{
	state->effect = effect;
	// Compilation relies on complete declarations, so a parse error stops here and no shader is
	// created.
	if (!effect_parse_declarations(state, text, file, gs_preprocessor_name()))
		return false;
	return effect_compile(state);
}

void gs_effect_cache_free(struct gs_graphics *graphics)
{
	gs_effect_t *effect = graphics->first_effect;
	while (effect) {
		// The link is read first because the effect that holds it is destroyed next.
		gs_effect_t *next = effect->next;
		effect_destroy_now(effect);
		effect = next;
	}
	graphics->first_effect = nullptr;
}

KIV_C_BEGIN

gs_effect_t *gs_effect_create(const char *effect_string, const char *filename, char **error_string)
{
	if (!gs_context_valid_ptr("gs_effect_create", effect_string, "effect_string"))
		return nullptr;

	struct gs_graphics *graphics = gs_current_context;
	// Zeroed memory leaves the arrays and pointers empty, which the resizing in effect_compile and
	// the destruction of a half-built effect depend on.
	gs_effect_t *effect = (gs_effect_t *)bzalloc(sizeof(gs_effect_t));
	effect->graphics = graphics;
	effect->effect_path = bstrdup(filename);

	effect_parse_state state;
	effect_parse_state_init(&state);
	if (!effect_parse_text(&state, effect, effect_string, filename)) {
		// Written only on this path, so callers should set their pointer to null beforehand. The
		// text is built before the parse state that holds the errors is freed.
		if (error_string)
			*error_string = error_data_buildstring(&state.cfp.error_list);
		gs_effect_destroy(effect);
		effect = nullptr;
	} else if (effect->effect_path) {
		// Several threads may add effects, so the flag and both links change under the lock.
		pthread_mutex_lock(&graphics->effect_mutex);
		effect->cached = true;
		effect->next = graphics->first_effect;
		graphics->first_effect = effect;
		pthread_mutex_unlock(&graphics->effect_mutex);
	}

	effect_parse_state_free(&state);
	return effect;
}

gs_effect_t *gs_effect_create_from_file(const char *file, char **error_string)
{
	if (!gs_context_valid_ptr("gs_effect_create_from_file", file, "file"))
		return nullptr;

	// Paths are compared byte for byte, so two spellings of one file give two effects. A match
	// returns the same pointer to each caller, without touching error_string.
	for (gs_effect_t *effect = gs_current_context->first_effect; effect; effect = effect->next)
		if (effect->effect_path && strcmp(effect->effect_path, file) == 0)
			return effect;

	char *text = os_quick_read_utf8_file(file);
	// This failure is only logged; error_string stays as it was.
	if (!text) {
		blog(LOG_ERROR, "Could not load effect file '%s'", file);
		return nullptr;
	}
	// Passing the path as the filename is what puts the effect into the list for the next call.
	gs_effect_t *effect = gs_effect_create(text, file, error_string);
	bfree(text);
	return effect;
}

KIV_C_END
