/*
 * Keeps each effect param's value as raw bytes and hands those bytes to the shaders of the pass
 * being drawn. Setters funnel into set_value, which stores the bytes and marks the param changed.
 * Beginning a pass loads its two shaders and uploads their params whatever their marks, while
 * gs_effect_update_params sends just the marked ones between draws. The expected order is
 * technique begin, pass begin, draws, pass end, technique end; gs_effect_loop drives that sequence
 * from a loop condition. State lives in the effect (current technique, current pass, loop
 * position) and in its params, whose current values are dropped when the technique ends.
 */
#include "graphics/effect-internal.h"

#include <string.h>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "graphics/graphics-internal.h"

namespace {

// Linear search that returns the first exact match as a pointer into the array itself, so the
// result is valid only while that array is neither resized nor freed. Entries without a name are
// skipped, since strcmp cannot take null. The return type is the array's own element pointer,
// which lets lookups through a const effect still yield a writable param or technique.
template <class Items> auto find_by_name(const Items &items, const char *name) -> decltype(items.array)
{
	if (!name)
		return nullptr;
	for (size_t i = 0; i < items.num; i++)
		if (items.array[i].name && strcmp(items.array[i].name, name) == 0)
			return items.array + i;
	return nullptr;
}

/* The bytes a texture setter stores: the handle, the sRGB flag, zero padding. */
struct texture_value {
	// These bytes are compared and uploaded as a block, so the padding is a named member: zeroing
	// the struct then gives it a fixed value, and equal handles with equal flags compare equal.
	// With an 8-byte pointer the layout is 8 + 1 + 7 = 16 bytes.
	gs_texture_t *tex;
	bool srgb;
	uint8_t padding[7];
};
static_assert(sizeof(texture_value) == 16, "texture params take 16 bytes");

// Common path of the setters. A null param or null data is logged and changes nothing, while a
// size of 0 with non-null data empties the value.
void set_value(gs_eparam_t *param, const void *data, size_t size)
{
	if (!param) {
		blog(LOG_ERROR, "effect_setval_inline: invalid param");
		return;
	}
	if (!data) {
		blog(LOG_ERROR, "effect_setval_inline: invalid data");
		return;
	}

	// Taken before the resize, which overwrites num. A changed size counts as a change by itself,
	// so memcmp runs only when old and new bytes have the same length.
	bool size_changed = param->cur_val.num != size;
	if (size_changed)
		da_resize(param->cur_val, size);
	if (size_changed || memcmp(param->cur_val.array, data, size) != 0) {
		if (size)
			memcpy(param->cur_val.array, data, size);
		param->changed = true;
	}
}

void *copy_value(const uint8_t *array, size_t num)
{
	return num ? bmemdup(array, num) : nullptr;
}

// The sRGB flag is part of the stored bytes, so setting the same texture again with the other flag
// marks the param changed.
void set_texture(gs_eparam_t *param, gs_texture_t *tex, bool srgb)
{
	texture_value value = {};
	value.tex = tex;
	value.srgb = srgb;
	set_value(param, &value, sizeof(value));
}

// Takes the untyped array base so one function serves both shader stages; the list must hold
// pass_shaderparam elements, as the cast relies on it.
void upload_list(struct darray *list, bool changed_only)
{
	auto *pairs = (pass_shaderparam *)list->array;
	for (size_t i = 0; i < list->num; i++) {
		gs_eparam_t *eparam = pairs[i].eparam;
		gs_sparam_t *sparam = pairs[i].sparam;

		// Comes before the changed test so that a newly chosen sampler reaches the shader even
		// when the texture bytes stayed the same.
		if (eparam->next_sampler)
			gs_shader_set_next_sampler(sparam, eparam->next_sampler);
		if (changed_only && !eparam->changed)
			continue;
		// A param with no current value takes a copy of its default, which gs_effect_get_val then
		// reports as the current value. With neither value there is nothing to upload.
		if (!eparam->cur_val.num) {
			if (!eparam->default_val.num)
				continue;
			da_resize(eparam->cur_val, eparam->default_val.num);
			memcpy(eparam->cur_val.array, eparam->default_val.array, eparam->default_val.num);
		}
		gs_shader_set_val(sparam, eparam->cur_val.array, eparam->cur_val.num);
	}
}

void clear_changed(struct darray *list)
{
	auto *pairs = (pass_shaderparam *)list->array;
	for (size_t i = 0; i < list->num; i++)
		pairs[i].eparam->changed = false;
}

void upload_pass_params(gs_effect_t *effect, bool changed_only)
{
	gs_epass_t *pass = effect->cur_pass;
	if (!pass)
		return;
	// Both lists are uploaded before any mark is cleared, because the same param can be used by
	// both shaders; clearing after the vertex list would make a changed-only upload skip it for
	// the pixel shader.
	upload_list(&pass->vertshader_params.da, changed_only);
	upload_list(&pass->pixelshader_params.da, changed_only);
	clear_changed(&pass->vertshader_params.da);
	clear_changed(&pass->pixelshader_params.da);
}

// Asks the shader param for its type and clears the binding on the shader side only. The effect
// param keeps its stored handle, so the next pass of the same technique uploads it again.
void unbind_textures(struct darray *list)
{
	auto *pairs = (pass_shaderparam *)list->array;
	for (size_t i = 0; i < list->num; i++) {
		struct gs_shader_param_desc info = {};
		gs_shader_get_param_info(pairs[i].sparam, &info);
		if (info.type == GS_SHADER_PARAM_TEXTURE)
			gs_shader_set_texture(pairs[i].sparam, nullptr);
	}
}

// Frees what the param holds but not the param itself, which is an element of its owner's array.
// Annotations are params too, hence the recursion before their array is released. The sampler in
// next_sampler and a texture handle among the value bytes are not destroyed here.
void free_param(gs_eparam_t *param)
{
	bfree(param->name);
	da_free(param->cur_val);
	da_free(param->default_val);
	for (size_t i = 0; i < param->annotations.num; i++)
		free_param(param->annotations.array + i);
	da_free(param->annotations);
}

void free_pass(gs_epass_t *pass)
{
	bfree(pass->name);
	da_free(pass->vertshader_params);
	da_free(pass->pixelshader_params);
	if (pass->vertshader)
		gs_shader_destroy(pass->vertshader);
	if (pass->pixelshader)
		gs_shader_destroy(pass->pixelshader);
}

} // namespace

KIV_C_BEGIN

/* ------------------------------------------------------------------------- */
/* Lookups */

size_t gs_effect_get_num_params(const gs_effect_t *effect)
{
	return effect ? effect->params.num : 0;
}

gs_eparam_t *gs_effect_get_param_by_idx(const gs_effect_t *effect, size_t param)
{
	return effect && param < effect->params.num ? effect->params.array + param : nullptr;
}

gs_eparam_t *gs_effect_get_param_by_name(const gs_effect_t *effect, const char *name)
{
	return effect ? find_by_name(effect->params, name) : nullptr;
}

gs_eparam_t *gs_effect_get_viewproj_matrix(const gs_effect_t *effect)
{
	return effect ? effect->view_proj : nullptr;
}

gs_eparam_t *gs_effect_get_world_matrix(const gs_effect_t *effect)
{
	return effect ? effect->world : nullptr;
}

gs_technique_t *gs_effect_get_technique(const gs_effect_t *effect, const char *name)
{
	return effect ? find_by_name(effect->techniques, name) : nullptr;
}

gs_technique_t *gs_effect_get_current_technique(const gs_effect_t *effect)
{
	return effect ? effect->cur_technique : nullptr;
}

void gs_effect_get_param_info(const gs_eparam_t *param, struct gs_effect_param_desc *info)
{
	if (!param || !info)
		return;
	info->name = param->name;
	info->type = param->type;
}

size_t gs_param_get_num_annotations(const gs_eparam_t *param)
{
	return param ? param->annotations.num : 0;
}

gs_eparam_t *gs_param_get_annotation_by_idx(const gs_eparam_t *param, size_t annotation)
{
	return param && annotation < param->annotations.num ? param->annotations.array + annotation : nullptr;
}

gs_eparam_t *gs_param_get_annotation_by_name(const gs_eparam_t *param, const char *name)
{
	return param ? find_by_name(param->annotations, name) : nullptr;
}

gs_epass_t *gs_technique_get_pass_by_idx(const gs_technique_t *technique, size_t pass)
{
	return technique && pass < technique->passes.num ? technique->passes.array + pass : nullptr;
}

gs_epass_t *gs_technique_get_pass_by_name(const gs_technique_t *technique, const char *name)
{
	return technique ? find_by_name(technique->passes, name) : nullptr;
}

void *gs_effect_get_val(gs_eparam_t *param)
{
	if (!param) {
		blog(LOG_ERROR, "gs_effect_get_val: invalid param");
		return nullptr;
	}
	return copy_value(param->cur_val.array, param->cur_val.num);
}

size_t gs_effect_get_val_size(gs_eparam_t *param)
{
	return param ? param->cur_val.num : 0;
}

void *gs_effect_get_default_val(gs_eparam_t *param)
{
	if (!param) {
		blog(LOG_ERROR, "gs_effect_get_default_val: invalid param");
		return nullptr;
	}
	return copy_value(param->default_val.array, param->default_val.num);
}

size_t gs_effect_get_default_val_size(gs_eparam_t *param)
{
	return param ? param->default_val.num : 0;
}

/* ------------------------------------------------------------------------- */
/* Setters */

void gs_effect_set_bool(gs_eparam_t *param, bool val)
{
	// Widened to four bytes, so a bool is stored with the same size as an int param.
	int32_t b = val ? 1 : 0;
	set_value(param, &b, sizeof(b));
}

void gs_effect_set_float(gs_eparam_t *param, float val)
{
	set_value(param, &val, sizeof(val));
}

void gs_effect_set_int(gs_eparam_t *param, int val)
{
	int32_t i = val;
	set_value(param, &i, sizeof(i));
}

void gs_effect_set_matrix4(gs_eparam_t *param, const struct matrix4 *val)
{
	set_value(param, val, sizeof(struct matrix4));
}

void gs_effect_set_vec2(gs_eparam_t *param, const struct vec2 *val)
{
	set_value(param, val, sizeof(float) * 2);
}

void gs_effect_set_vec3(gs_eparam_t *param, const struct vec3 *val)
{
	set_value(param, val, sizeof(float) * 3);
}

void gs_effect_set_vec4(gs_eparam_t *param, const struct vec4 *val)
{
	set_value(param, val, sizeof(float) * 4);
}

// Moves alpha from the top byte to the last float: 0x80FF0000 becomes 1.0, 0, 0 and 128 / 255,
// about 0.502.
void gs_effect_set_color(gs_eparam_t *param, uint32_t argb)
{
	const float rgba[4] = {
		(float)((argb >> 16) & 0xFF) / 255.0f,
		(float)((argb >> 8) & 0xFF) / 255.0f,
		(float)(argb & 0xFF) / 255.0f,
		(float)((argb >> 24) & 0xFF) / 255.0f,
	};
	set_value(param, rgba, sizeof(rgba));
}

void gs_effect_set_texture(gs_eparam_t *param, gs_texture_t *val)
{
	set_texture(param, val, false);
}

void gs_effect_set_texture_srgb(gs_eparam_t *param, gs_texture_t *val)
{
	set_texture(param, val, true);
}

void gs_effect_set_val(gs_eparam_t *param, const void *val, size_t size)
{
	set_value(param, val, size);
}

// Goes through set_value, so a current value already equal to the default is not marked. A param
// without a default passes null data, which logs an error and keeps the current value.
void gs_effect_set_default(gs_eparam_t *param)
{
	if (!param) {
		blog(LOG_ERROR, "effect_setval_inline: invalid param");
		return;
	}
	set_value(param, param->default_val.num ? param->default_val.array : nullptr, param->default_val.num);
}

void gs_effect_set_next_sampler(gs_eparam_t *param, gs_samplerstate_t *sampler)
{
	if (!param) {
		blog(LOG_ERROR, "gs_effect_set_next_sampler: invalid param");
		return;
	}
	// Params of other types are ignored without a message. The sampler is borrowed and is applied
	// at each upload until gs_technique_end resets it.
	if (param->type == GS_SHADER_PARAM_TEXTURE)
		param->next_sampler = sampler;
}

/* ------------------------------------------------------------------------- */
/* Techniques and passes */

size_t gs_technique_begin(gs_technique_t *technique)
{
	if (!technique)
		return 0;
	gs_effect_t *effect = technique->effect;
	effect->cur_technique = technique;
	if (effect->graphics)
		effect->graphics->cur_effect = effect;
	return technique->passes.num;
}

// End the pass first: cur_pass is cleared by gs_technique_end_pass, not here.
void gs_technique_end(gs_technique_t *technique)
{
	if (!technique)
		return;
	gs_effect_t *effect = technique->effect;

	gs_load_vertexshader(nullptr);
	gs_load_pixelshader(nullptr);
	effect->cur_technique = nullptr;
	if (effect->graphics)
		effect->graphics->cur_effect = nullptr;

	// Covers the params of the whole effect, not just those this technique used. Values reduced to
	// length 0 fall back to their defaults at the next upload, so callers set them again for each
	// run of a technique.
	for (size_t i = 0; i < effect->params.num; i++) {
		gs_eparam_t *param = effect->params.array + i;
		da_resize(param->cur_val, 0);
		param->changed = false;
		param->next_sampler = nullptr;
	}
}

bool gs_technique_begin_pass(gs_technique_t *technique, size_t idx)
{
	if (!technique || idx >= technique->passes.num)
		return false;

	gs_effect_t *effect = technique->effect;
	gs_epass_t *pass = technique->passes.array + idx;
	// Must be set before the upload, which finds its param lists through cur_pass. An index past
	// the end returns earlier and leaves the current pass and shaders as they were.
	effect->cur_pass = pass;
	gs_load_vertexshader(pass->vertshader);
	gs_load_pixelshader(pass->pixelshader);
	upload_pass_params(effect, false);
	return true;
}

bool gs_technique_begin_pass_by_name(gs_technique_t *technique, const char *name)
{
	if (!technique)
		return false;
	gs_epass_t *pass = find_by_name(technique->passes, name);
	// The match points into the passes array, so subtracting the array's start gives its index.
	return pass && gs_technique_begin_pass(technique, (size_t)(pass - technique->passes.array));
}

void gs_technique_end_pass(gs_technique_t *technique)
{
	if (!technique)
		return;
	gs_effect_t *effect = technique->effect;
	gs_epass_t *pass = effect->cur_pass;
	if (!pass)
		return;
	unbind_textures(&pass->vertshader_params.da);
	unbind_textures(&pass->pixelshader_params.da);
	effect->cur_pass = nullptr;
}

// Without a current pass nothing is uploaded and the marks stay set.
void gs_effect_update_params(gs_effect_t *effect)
{
	if (effect)
		upload_pass_params(effect, true);
}

// With two passes, the first call begins the technique and pass 0, the second ends pass 0 and
// begins pass 1, and the third ends pass 1, finds no pass 2, ends the technique and returns false.
// The name matters only on the call that starts the loop. Callers must keep calling until false,
// since leaving early keeps looping set and the next call resumes at the following pass.
bool gs_effect_loop(gs_effect_t *effect, const char *name)
{
	if (!effect)
		return false;

	if (effect->looping) {
		gs_technique_end_pass(effect->cur_technique);
	} else {
		if (gs_get_effect()) {
			blog(LOG_WARNING, "gs_effect_loop: An effect is already active");
			return false;
		}
		gs_technique_t *technique = gs_effect_get_technique(effect, name);
		if (!technique) {
			blog(LOG_WARNING, "gs_effect_loop: Technique '%s' not found.", name ? name : "");
			return false;
		}
		gs_technique_begin(technique);
		effect->looping = true;
	}

	// The counter advances even when no pass is left, so it is reset below for the next loop. A
	// technique without passes fails here on the first call and is ended at once.
	if (gs_technique_begin_pass(effect->cur_technique, effect->loop_pass++))
		return true;

	gs_technique_end(effect->cur_technique);
	effect->looping = false;
	effect->loop_pass = 0;
	return false;
}

/* ------------------------------------------------------------------------- */
/* Lifetime */

void gs_effect_destroy(gs_effect_t *effect)
{
	if (effect && !effect->cached)
		effect_destroy_now(effect);
}

// Ignores the cached flag, unlike gs_effect_destroy, so it also frees cached effects. The contents
// of each param, pass and technique go before the arrays that hold them.
void effect_destroy_now(gs_effect_t *effect)
{
	if (!effect)
		return;
	/* An effect destroyed while its technique runs is no longer the current one. */
	if (effect->graphics && effect->graphics->cur_effect == effect)
		effect->graphics->cur_effect = nullptr;
	for (size_t i = 0; i < effect->params.num; i++)
		free_param(effect->params.array + i);
	for (size_t t = 0; t < effect->techniques.num; t++) {
		gs_technique_t *tech = effect->techniques.array + t;
		for (size_t p = 0; p < tech->passes.num; p++)
			free_pass(tech->passes.array + p);
		da_free(tech->passes);
		bfree(tech->name);
	}
	da_free(effect->params);
	da_free(effect->techniques);
	bfree(effect->effect_path);
	bfree(effect);
}

KIV_C_END
