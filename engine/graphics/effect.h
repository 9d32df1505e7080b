#pragma once
// Effects: compiled effect-language files with named params and techniques of passes, each
// pass one vertex and one pixel shader of the back end. Callers look params up by name, set
// values, and run a technique pass by pass, drawing inside each pass. Every call runs on the
// thread that holds the graphics context; null handles are taken without harm.

#include "foundation/c-defs.h"
#include "graphics/gs-types.h"
#include "graphics/matrix4.h"
#include "graphics/vec2.h"
#include "graphics/vec3.h"
#include "graphics/vec4.h"

KIV_C_BEGIN

typedef struct gs_effect gs_effect_t;
typedef struct gs_effect_technique gs_technique_t;
typedef struct gs_effect_pass gs_epass_t;
typedef struct gs_effect_param gs_eparam_t;

struct gs_effect_param_desc {
	const char *name; /* borrowed from the param */
	enum gs_shader_param_type type;
};

/* ------------------------------------------------------------------------- */
/* Creation (cached by file name in the graphics object) */

/* A new effect from text, or null; on failure *error_string (when given) receives the
 * parser's messages, a new text freed with bfree. An effect with a file name is cached:
 * it lives until the graphics object is destroyed. */
KIV_EXPORT gs_effect_t *gs_effect_create(const char *effect_string, const char *filename, char **error_string);
/* The cached effect of that path, else one created from the file; null when unreadable
 * ("Could not load effect file '%s'") or when it does not compile. */
KIV_EXPORT gs_effect_t *gs_effect_create_from_file(const char *file, char **error_string);
/* Frees an effect not in the cache; cached ones and null are left alone. */
KIV_EXPORT void gs_effect_destroy(gs_effect_t *effect);

/* ------------------------------------------------------------------------- */
/* Lookups */

KIV_EXPORT size_t gs_effect_get_num_params(const gs_effect_t *effect);
KIV_EXPORT gs_eparam_t *gs_effect_get_param_by_idx(const gs_effect_t *effect, size_t param);
KIV_EXPORT gs_eparam_t *gs_effect_get_param_by_name(const gs_effect_t *effect, const char *name);
/* The params named "ViewProj" and "World", or null. */
KIV_EXPORT gs_eparam_t *gs_effect_get_viewproj_matrix(const gs_effect_t *effect);
KIV_EXPORT gs_eparam_t *gs_effect_get_world_matrix(const gs_effect_t *effect);
KIV_EXPORT gs_technique_t *gs_effect_get_technique(const gs_effect_t *effect, const char *name);
KIV_EXPORT gs_technique_t *gs_effect_get_current_technique(const gs_effect_t *effect);
KIV_EXPORT void gs_effect_get_param_info(const gs_eparam_t *param, struct gs_effect_param_desc *info);
KIV_EXPORT size_t gs_param_get_num_annotations(const gs_eparam_t *param);
KIV_EXPORT gs_eparam_t *gs_param_get_annotation_by_idx(const gs_eparam_t *param, size_t annotation);
KIV_EXPORT gs_eparam_t *gs_param_get_annotation_by_name(const gs_eparam_t *param, const char *name);
KIV_EXPORT gs_epass_t *gs_technique_get_pass_by_idx(const gs_technique_t *technique, size_t pass);
KIV_EXPORT gs_epass_t *gs_technique_get_pass_by_name(const gs_technique_t *technique, const char *name);

/* A new block (bfree) holding the current or default value; null when that value is empty. */
KIV_EXPORT void *gs_effect_get_val(gs_eparam_t *param);
KIV_EXPORT size_t gs_effect_get_val_size(gs_eparam_t *param);
KIV_EXPORT void *gs_effect_get_default_val(gs_eparam_t *param);
KIV_EXPORT size_t gs_effect_get_default_val_size(gs_eparam_t *param);

/* ------------------------------------------------------------------------- */
/* Setters: a param is marked changed only when its stored bytes change. */

KIV_EXPORT void gs_effect_set_bool(gs_eparam_t *param, bool val);
KIV_EXPORT void gs_effect_set_float(gs_eparam_t *param, float val);
KIV_EXPORT void gs_effect_set_int(gs_eparam_t *param, int val);
KIV_EXPORT void gs_effect_set_matrix4(gs_eparam_t *param, const struct matrix4 *val);
KIV_EXPORT void gs_effect_set_vec2(gs_eparam_t *param, const struct vec2 *val);
/* 12 bytes: x, y and z. */
KIV_EXPORT void gs_effect_set_vec3(gs_eparam_t *param, const struct vec3 *val);
KIV_EXPORT void gs_effect_set_vec4(gs_eparam_t *param, const struct vec4 *val);
/* A packed 0xAARRGGBB colour as four floats (r, g, b, a) in 0..1. */
KIV_EXPORT void gs_effect_set_color(gs_eparam_t *param, uint32_t argb);
KIV_EXPORT void gs_effect_set_texture(gs_eparam_t *param, gs_texture_t *val);
KIV_EXPORT void gs_effect_set_texture_srgb(gs_eparam_t *param, gs_texture_t *val);
KIV_EXPORT void gs_effect_set_val(gs_eparam_t *param, const void *val, size_t size);
KIV_EXPORT void gs_effect_set_default(gs_eparam_t *param);
/* The sampler the next uploads of a texture param use, until the technique ends. */
KIV_EXPORT void gs_effect_set_next_sampler(gs_eparam_t *param, gs_samplerstate_t *sampler);

/* ------------------------------------------------------------------------- */
/* Running techniques */

/* Makes it the effect's (and the graphics object's) current technique; the pass count. */
KIV_EXPORT size_t gs_technique_begin(gs_technique_t *technique);
/* Loads no shaders, clears the current technique and effect and every current value. */
KIV_EXPORT void gs_technique_end(gs_technique_t *technique);
/* Loads the pass's shaders and uploads every param; false for an index past the end. */
KIV_EXPORT bool gs_technique_begin_pass(gs_technique_t *technique, size_t pass);
KIV_EXPORT bool gs_technique_begin_pass_by_name(gs_technique_t *technique, const char *name);
/* Unbinds the textures of the current pass. */
KIV_EXPORT void gs_technique_end_pass(gs_technique_t *technique);
/* Uploads the params changed since the current pass began (or since the last update). */
KIV_EXPORT void gs_effect_update_params(gs_effect_t *effect);
/* Loop condition that draws every pass of a technique: true once per pass, having begun it;
 * false (with the technique ended) after the last. */
KIV_EXPORT bool gs_effect_loop(gs_effect_t *effect, const char *name);

KIV_C_END
