// Shaders of the test back end: the text is kept, and each param records the bytes it is given.

#include <string.h>

#include "foundation/bmem.h"
#include "foundation/lexer.h"
#include "graphics/shader-parser.h"
#include "test-internal.h"

namespace {

// Shared body of both create functions; function labels the record and selects the forced failure.
// Returns null when told to fail or when the text does not parse, and then a non-null error_string
// receives a message. On success the caller owns the shader until gs_shader_destroy.
gs_shader_t *shader_create(const char *function, bool pixel, gs_device_t *device, const char *text, const char *file,
			   char **error_string)
{
	test_record(function, "\"%s\"", file ? file : "");
	test_check_context(device);
	// The call is recorded before this test, so a creation that is told to fail still shows up in
	// the record.
	if (test_should_fail(function)) {
		if (error_string)
			*error_string = bstrdup("shader creation was told to fail");
		return nullptr;
	}

	struct shader_parse_tree tree;
	shader_parse_tree_init(&tree);
	if (!shader_parse(&tree, text, file)) {
		// The message is built from the error list inside the tree, so this has to come before the
		// tree is freed.
		if (error_string)
			*error_string = error_data_buildstring(&tree.cfp.error_list);
		shader_parse_tree_free(&tree);
		return nullptr;
	}

	gs_shader_t *shader = new gs_shader(device);
	shader->pixel = pixel;
	shader->text = text;
	shader->file = file ? file : "";
	// Only uniforms become params, in declaration order, so an index counts uniforms alone:
	// uniform, other, uniform gives indexes 0 and 1.
	for (size_t i = 0; i < tree.params.num; i++) {
		const struct shader_var_decl &var = tree.params.array[i];
		if (var.kind != SHADER_VAR_UNIFORM)
			continue;
		gs_shader_param *param = new gs_shader_param;
		param->name = var.name;
		param->type = get_shader_param_type(var.type);
		param->array_count = var.array_count;
		// The default bytes are copied because the tree that holds them is freed below. A
		// declaration with no default bytes leaves this empty.
		param->default_value.assign(var.default_val.array, var.default_val.array + var.default_val.num);
		// A param that was never set therefore reads as its default, the same state
		// gs_shader_set_default brings back.
		param->value = param->default_value;
		shader->params.push_back(param);
		// The match is exact and case-sensitive. These pointers are second references to entries
		// of params and own nothing.
		if (param->name == "ViewProj")
			shader->viewproj = param;
		else if (param->name == "World")
			shader->world = param;
	}
	shader_parse_tree_free(&tree);
	return shader;
}

// Replaces the whole value, so its length becomes size: storing 4 bytes over 16 leaves 4, with no
// old tail. The size is not compared with the param's type.
void param_store(gs_sparam_t *param, const void *val, size_t size)
{
	const uint8_t *bytes = static_cast<const uint8_t *>(val);
	param->value.assign(bytes, bytes + size);
}

// Two lowercase digits per byte in memory order, high half first: 0x3f gives 3 and 15, so "3f".
// Zero bytes give an empty string.
std::string hex_bytes(const void *val, size_t size)
{
	static const char digits[] = "0123456789abcdef";
	const uint8_t *bytes = static_cast<const uint8_t *>(val);
	std::string text;
	for (size_t i = 0; i < size; i++) {
		text += digits[bytes[i] >> 4];
		text += digits[bytes[i] & 15];
	}
	return text;
}

// Records "function(param name, hex bytes)" and stores the bytes.
void param_set(const char *function, gs_sparam_t *param, const void *val, size_t size)
{
	test_record(function, "\"%s\", %s", param->name.c_str(), hex_bytes(val, size).c_str());
	param_store(param, val, size);
}

} // namespace

// The shader owns its params, so pointers returned by the get functions dangle once it is
// destroyed. The viewproj and world pointers need no delete of their own, as they refer to entries
// of this list.
gs_shader::~gs_shader()
{
	for (gs_shader_param *param : params)
		delete param;
}

gs_shader_t *device_vertexshader_create(gs_device_t *device, const char *shader, const char *file,
					char **error_string)
{
	return shader_create("device_vertexshader_create", false, device, shader, file, error_string);
}

gs_shader_t *device_pixelshader_create(gs_device_t *device, const char *shader, const char *file, char **error_string)
{
	return shader_create("device_pixelshader_create", true, device, shader, file, error_string);
}

void gs_shader_destroy(gs_shader_t *shader)
{
	// Recording and checking come first because the device is read from the shader, which is gone
	// after the delete.
	test_record("gs_shader_destroy", "%s", test_handle(shader).c_str());
	test_check_context(shader->device);
	delete shader;
}

int gs_shader_get_num_params(const gs_shader_t *shader)
{
	test_record("gs_shader_get_num_params", "%s", test_handle(shader).c_str());
	test_check_context(shader->device);
	return (int)shader->params.size();
}

gs_sparam_t *gs_shader_get_param_by_idx(gs_shader_t *shader, uint32_t param)
{
	test_record("gs_shader_get_param_by_idx", "%s, %u", test_handle(shader).c_str(), param);
	test_check_context(shader->device);
	// The index is unsigned, so a negative number passed by a caller turns into a huge one and
	// also yields null.
	return param < shader->params.size() ? shader->params[param] : nullptr;
}

// Returns the first param with exactly this name, or null. Variables that are not uniforms are
// never found, since creation skipped them. The name must not be null.
gs_sparam_t *gs_shader_get_param_by_name(gs_shader_t *shader, const char *name)
{
	test_record("gs_shader_get_param_by_name", "%s, \"%s\"", test_handle(shader).c_str(), name);
	test_check_context(shader->device);
	for (gs_shader_param *param : shader->params)
		if (param->name == name)
			return param;
	return nullptr;
}

gs_sparam_t *gs_shader_get_viewproj_matrix(const gs_shader_t *shader)
{
	test_record("gs_shader_get_viewproj_matrix", "%s", test_handle(shader).c_str());
	test_check_context(shader->device);
	return shader->viewproj;
}

gs_sparam_t *gs_shader_get_world_matrix(const gs_shader_t *shader)
{
	test_record("gs_shader_get_world_matrix", "%s", test_handle(shader).c_str());
	test_check_context(shader->device);
	return shader->world;
}

// The name handed out points into the param's own string: it is valid only while the shader lives,
// and the caller must not free it.
void gs_shader_get_param_info(const gs_sparam_t *param, struct gs_shader_param_desc *info)
{
	test_record("gs_shader_get_param_info", "\"%s\"", param->name.c_str());
	info->type = param->type;
	info->name = param->name.c_str();
}

void gs_shader_set_bool(gs_sparam_t *param, bool val)
{
	// Shader booleans are 32-bit.
	const int32_t value = val ? 1 : 0;
	// True is recorded as 01000000 and false as 00000000, since the lowest byte comes first in
	// memory.
	param_set("gs_shader_set_bool", param, &value, sizeof(value));
}

void gs_shader_set_float(gs_sparam_t *param, float val)
{
	param_set("gs_shader_set_float", param, &val, sizeof(val));
}

void gs_shader_set_int(gs_sparam_t *param, int val)
{
	param_set("gs_shader_set_int", param, &val, sizeof(val));
}

void gs_shader_set_matrix3(gs_sparam_t *param, const struct matrix3 *val)
{
	param_set("gs_shader_set_matrix3", param, val, sizeof(*val));
}

void gs_shader_set_matrix4(gs_sparam_t *param, const struct matrix4 *val)
{
	param_set("gs_shader_set_matrix4", param, val, sizeof(*val));
}

void gs_shader_set_vec2(gs_sparam_t *param, const struct vec2 *val)
{
	param_set("gs_shader_set_vec2", param, val, sizeof(*val));
}

void gs_shader_set_vec3(gs_sparam_t *param, const struct vec3 *val)
{
	// Three floats, as a shader's float3 holds them.
	param_set("gs_shader_set_vec3", param, val, 3 * sizeof(float));
}

void gs_shader_set_vec4(gs_sparam_t *param, const struct vec4 *val)
{
	param_set("gs_shader_set_vec4", param, val, sizeof(*val));
}

// Only the texture pointer changes here; the value bytes stay as they were, and the record shows
// the handle instead of hex bytes.
void gs_shader_set_texture(gs_sparam_t *param, gs_texture_t *val)
{
	test_record("gs_shader_set_texture", "\"%s\", %s", param->name.c_str(), test_handle(val).c_str());
	param->texture = val;
}

void gs_shader_set_val(gs_sparam_t *param, const void *val, size_t size)
{
	// The bytes are stored for any type of param; a texture param also gets its pointer updated,
	// unless size is too small to hold one.
	param_set("gs_shader_set_val", param, val, size);
	// A texture param's bytes start with the texture handle.
	if (param->type == GS_SHADER_PARAM_TEXTURE && size >= sizeof(gs_texture_t *))
		memcpy(&param->texture, val, sizeof(gs_texture_t *));
}

void gs_shader_set_default(gs_sparam_t *param)
{
	test_record("gs_shader_set_default", "\"%s\"", param->name.c_str());
	// A param declared without a default ends up with an empty value, not with zeros.
	param->value = param->default_value;
}

void gs_shader_set_next_sampler(gs_sparam_t *param, gs_samplerstate_t *sampler)
{
	test_record("gs_shader_set_next_sampler", "\"%s\", %s", param->name.c_str(), test_handle(sampler).c_str());
	param->next_sampler = sampler;
}
