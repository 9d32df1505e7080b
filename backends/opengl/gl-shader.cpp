// Shaders: effect-language text through the GLSL translator into a compiled shader object,
// with the params, vertex inputs and sampler states of the source; programs linked from
// vertex/pixel pairs on first use and cached on the device; uniform upload at each draw.

#include "gl-shaderparser.h"
#include "gl-texture.h"

#include <cstring>

#include "graphics/shader-parser.h"

namespace {

const char *create_name(gl_shader_type type)
{
	return type == GL_SHADER_VERTEX ? "device_vertexshader_create" : "device_pixelshader_create";
}

// A null or unknown mapping falls back to position with index 0. For example, "COLOR" gives
// ATTRIB_COLOR with index 0, and "TEXCOORD1" gives ATTRIB_TEXCOORD with index 1.
shader_attrib attrib_from_mapping(const std::string &name, const char *mapping)
{
	shader_attrib attrib = {name, 0, ATTRIB_POSITION};
	if (!mapping)
		return attrib;
	if (strcmp(mapping, "NORMAL") == 0) {
		attrib.kind = ATTRIB_NORMAL;
	} else if (strcmp(mapping, "TANGENT") == 0) {
		attrib.kind = ATTRIB_TANGENT;
	} else if (strcmp(mapping, "COLOR") == 0) {
		attrib.kind = ATTRIB_COLOR;
	} else if (strcmp(mapping, "TARGET") == 0) {
		attrib.kind = ATTRIB_TARGET;
	} else if (strncmp(mapping, "TEXCOORD", 8) == 0 && mapping[8] >= '0' && mapping[8] <= '9') {
		// Only the first digit counts: TEXCOORD12 is set 1.
		attrib.kind = ATTRIB_TEXCOORD;
		attrib.index = (size_t)(mapping[8] - '0');
	}
	return attrib;
}

// The compiler's log when there is one: at debug level, and to the caller when asked.
void gl_get_shader_info(GLuint shader, const char *file, char **error_string)
{
	GLint length = 0;
	glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
	// With no log, error_string is not written, so the caller has to initialise it.
	if (!gl_success("glGetShaderiv") || length <= 0)
		return;
	// The extra zeroed byte keeps the text terminated whatever GL writes.
	char *log = static_cast<char *>(bzalloc((size_t)length + 1));
	glGetShaderInfoLog(shader, length, nullptr, log);
	gl_success("glGetShaderInfoLog");
	blog(LOG_DEBUG, "Compiler warnings/errors for %s:\n%s", file ? file : "(unknown)", log);
	// Ownership of the log passes to the caller here, to be released with bfree. This also runs
	// after a successful compile, so a log handed back may hold warnings only.
	if (error_string)
		*error_string = log;
	else
		bfree(log);
}

void gl_add_params(gs_shader_t *shader, gl_parser *glsp)
{
	const shader_parse_tree &tree = glsp->parser;
	// viewproj, world and each program's params keep pointers to elements of this vector, so
	// nothing may be added to it once those pointers have been taken.
	shader->params.reserve(tree.params.num);
	int textures = 0;
	for (size_t i = 0; i < tree.params.num; i++) {
		const shader_var_decl &var = tree.params.array[i];
		gs_shader_param param = {};
		param.name = var.name;
		param.shader = shader;
		param.type = get_shader_param_type(var.type);
		param.array_count = var.array_count;
		param.sampler_id = -1;
		if (param.type == GS_SHADER_PARAM_TEXTURE) {
			// Texture units are numbered among the textures alone: for the params texture, float,
			// texture, the two textures get units 0 and 1.
			param.texture_id = textures++;
			param.sampler_id = var.sampler_slot;
		} else {
			param.changed = true;
		}
		if (var.default_val.num)
			param.def_value.assign(var.default_val.array, var.default_val.array + var.default_val.num);
		// Starting from the default means a param that is never set still uploads its declared
		// value.
		param.cur_value = param.def_value;
		shader->params.push_back(std::move(param));
	}
}

int count_texture_params(const gs_shader_t *shader)
{
	int count = 0;
	for (const gs_shader_param &param : shader->params)
		count += param.type == GS_SHADER_PARAM_TEXTURE;
	return count;
}

// Compiles first, then fills in params, vertex inputs and samplers from the parse result. A false
// return may leave the shader partly filled; shader_create then passes it to gs_shader_destroy.
bool gl_shader_init(gs_shader_t *shader, gl_parser *glsp, const char *file, char **error_string)
{
	shader->obj = glCreateShader(shader->type == GL_SHADER_VERTEX ? GL_VERTEX_SHADER : GL_FRAGMENT_SHADER);
	if (!gl_success("glCreateShader") || !shader->obj)
		return false;

	// The pointer borrows the parser's string, which is enough because glShaderSource copies the
	// text. The null length array tells GL that the text is zero-terminated.
	const char *text = glsp->gl_string.c_str();
	glShaderSource(shader->obj, 1, &text, nullptr);
	if (!gl_success("glShaderSource"))
		return false;
	glCompileShader(shader->obj);
	if (!gl_success("glCompileShader"))
		return false;
	// Bad source raises no GL error in glCompileShader, so the outcome has to be read from the
	// compile status.
	GLint compiled = 0;
	glGetShaderiv(shader->obj, GL_COMPILE_STATUS, &compiled);
	if (!gl_success("glGetShaderiv"))
		return false;

	if (!compiled) {
		GLint length = 0;
		glGetShaderiv(shader->obj, GL_INFO_LOG_LENGTH, &length);
		std::string log((size_t)(length > 0 ? length : 0) + 1, '\0');
		if (length > 0)
			glGetShaderInfoLog(shader->obj, length, nullptr, &log[0]);
		blog(LOG_ERROR, "Error compiling shader:\n%s\n", log.c_str());
		gl_get_shader_info(shader->obj, file, error_string);
		return false;
	}

	gl_get_shader_info(shader->obj, file, error_string);
	gl_add_params(shader, glsp);
	// These pointers are taken only after gl_add_params has finished growing the vector. The first
	// param with a matching name wins, and the pointer stays null if there is none.
	shader->viewproj = nullptr;
	shader->world = nullptr;
	for (gs_shader_param &param : shader->params) {
		if (!shader->viewproj && param.name == "ViewProj")
			shader->viewproj = &param;
		if (!shader->world && param.name == "World")
			shader->world = &param;
	}

	// Only inputs are kept, in parser order; program_find_attribs later walks the list in that
	// same order.
	if (shader->type == GL_SHADER_VERTEX)
		for (const gl_parser_attrib &attrib : glsp->attribs)
			if (attrib.input)
				shader->attribs.push_back(attrib_from_mapping(attrib.name, attrib.mapping));

	// The device has eight texture units and eight sampler slots; a shader needing more
	// would have its binds written past them.
	const int textures = count_texture_params(shader);
	// Eight textures use units 0 to 7 and pass, while a ninth is refused. Checking before the loop
	// below means no sampler states are created for a shader that is turned down.
	if (textures > GL_MAX_TEXTURE_UNITS || glsp->parser.samplers.num > (size_t)GL_MAX_TEXTURE_UNITS) {
		blog(LOG_ERROR, "Shader uses %d textures and %zu sampler states; at most %d of each are supported",
		     textures, glsp->parser.samplers.num, GL_MAX_TEXTURE_UNITS);
		return false;
	}

	for (size_t i = 0; i < glsp->parser.samplers.num; i++) {
		gs_sampler_desc desc = {};
		shader_sampler_convert(&glsp->parser.samplers.array[i], &desc);
		// The shader owns these states, and gs_shader_destroy releases them.
		shader->samplers.push_back(device_samplerstate_create(shader->device, &desc));
	}
	return true;
}

// Returns a finished shader or null, never a partly built one. Null text counts as a failure and
// is not parsed.
gs_shader_t *shader_create(gs_device_t *device, gl_shader_type type, const char *text, const char *file,
			   char **error_string)
{
	gs_shader_t *shader = gl_new<gs_shader_t>();
	shader->device = device;
	shader->type = type;
	{
		// The inner block limits the parser's life to parsing and setup; the finished shader keeps
		// its own copies of names and default values.
		gl_parser glsp(type == GL_SHADER_VERTEX ? GL_SHADER_KIND_VERTEX : GL_SHADER_KIND_PIXEL);
		if (text && gl_shader_parse(&glsp, text, file) && gl_shader_init(shader, &glsp, file, error_string))
			return shader;
	}
	gs_shader_destroy(shader);
	blog(LOG_ERROR, "%s (GL) failed", create_name(type));
	return nullptr;
}

// Bytes in one element, not in a whole array. Zero marks a type that carries no uploadable value:
// gs_shader_set_val ignores it and program_update_params skips it. The 16 for a texture is the
// size of the gl_shader_texture struct handed in, not of any uniform.
size_t element_size(gs_shader_param_type type)
{
	switch (type) {
	case GS_SHADER_PARAM_BOOL:
	case GS_SHADER_PARAM_FLOAT:
	case GS_SHADER_PARAM_INT:
		return 4;
	case GS_SHADER_PARAM_VEC2:
	case GS_SHADER_PARAM_INT2:
		return 8;
	case GS_SHADER_PARAM_VEC3:
	case GS_SHADER_PARAM_INT3:
		return 12;
	case GS_SHADER_PARAM_VEC4:
	case GS_SHADER_PARAM_INT4:
	case GS_SHADER_PARAM_TEXTURE:
		return 16;
	case GS_SHADER_PARAM_MATRIX4X4:
		return 64;
	default:
		return 0;
	}
}

void detach(GLuint program, GLuint shader, const char *label)
{
	glDetachShader(program, shader);
	gl_success(label);
}

bool program_find_attribs(gl_program *program)
{
	for (const shader_attrib &attrib : program->vertex_shader->attribs) {
		const GLint location = glGetAttribLocation(program->obj, attrib.name.c_str());
		if (!gl_success("glGetAttribLocation"))
			return false;
		// Mesa drops a vertex input whose value the pixel shader never reads; such an input
		// has no location and nothing to bind, and the pair still draws.
		if (location == -1)
			blog(LOG_DEBUG, "glGetAttribLocation: attribute '%s' is unused", attrib.name.c_str());
		// The location is stored even when it is -1, so entry i here always belongs to entry i of
		// the vertex shader's attribs.
		program->attribs.push_back(location);
	}
	return true;
}

// Called for the vertex shader and then for the pixel shader. A uniform declared in both has one
// location in the program but can get two entries; the pixel shader's entry is uploaded last, so
// its value stands.
bool program_find_params(gl_program *program, gs_shader_t *shader)
{
	for (gs_shader_param &param : shader->params) {
		const GLint location = glGetUniformLocation(program->obj, param.name.c_str());
		if (!gl_success("glGetUniformLocation"))
			return false;
		// The compiler drops uniforms the shader never reads.
		if (location != -1)
			program->params.push_back({location, &param});
	}
	return true;
}

bool program_link(gl_program *program)
{
	glLinkProgram(program->obj);
	if (!gl_success("glLinkProgram"))
		return false;
	// A failed link is not a GL error either, so the link status decides the result.
	GLint linked = 0;
	glGetProgramiv(program->obj, GL_LINK_STATUS, &linked);
	if (!gl_success("glGetProgramiv"))
		return false;
	if (linked)
		return true;

	GLint length = 0;
	glGetProgramiv(program->obj, GL_INFO_LOG_LENGTH, &length);
	if (gl_success("glGetProgramiv") && length > 0) {
		char *log = static_cast<char *>(bzalloc((size_t)length + 1));
		glGetProgramInfoLog(program->obj, length, nullptr, log);
		gl_success("glGetProgramInfoLog");
		blog(LOG_DEBUG, "Linker warnings/errors:\n%s", log);
		bfree(log);
	}
	return false;
}

void program_upload_texture(gs_device_t *device, const program_param &pp)
{
	gs_shader_param *param = pp.param;
	// The override is moved into its sampler slot before the texture is loaded, then cleared, so
	// it is used for one upload and must be set again for the next.
	if (param->next_sampler && param->sampler_id >= 0 && param->sampler_id < GL_MAX_TEXTURE_UNITS) {
		device->cur_samplers[param->sampler_id] = param->next_sampler;
		param->next_sampler = nullptr;
	}
	// A sampler uniform holds the number of a texture unit, not the name of a texture.
	glUniform1i(pp.location, param->texture_id);
	if (param->srgb)
		device_load_texture_srgb(device, param->texture, param->texture_id);
	else
		device_load_texture(device, param->texture, param->texture_id);
}

} // namespace

GL_EXPORT gs_shader_t *device_vertexshader_create(gs_device_t *device, const char *shader, const char *file,
						  char **error_string)
{
	return shader_create(device, GL_SHADER_VERTEX, shader, file, error_string);
}

GL_EXPORT gs_shader_t *device_pixelshader_create(gs_device_t *device, const char *shader, const char *file,
						 char **error_string)
{
	return shader_create(device, GL_SHADER_PIXEL, shader, file, error_string);
}

// Accepts null. Programs go first, because their params point into this shader's vector and would
// dangle once it is freed.
GL_EXPORT void gs_shader_destroy(gs_shader_t *shader)
{
	if (!shader)
		return;
	gs_device_t *device = shader->device;
	for (gl_program *program = device->first_program; program;) {
		// Read before the destroy call, which frees the program and its link.
		gl_program *next = program->next;
		const bool uses = shader->type == GL_SHADER_VERTEX ? program->vertex_shader == shader
								   : program->pixel_shader == shader;
		if (uses)
			gl_program_destroy(program);
		program = next;
	}
	for (gs_samplerstate_t *sampler : shader->samplers)
		gs_samplerstate_destroy(sampler);
	// The device must not keep a pointer to the shader about to be freed.
	if (device->cur_vertex_shader == shader)
		device->cur_vertex_shader = nullptr;
	if (device->cur_pixel_shader == shader)
		device->cur_pixel_shader = nullptr;
	// A shader that failed before glCreateShader gave it a name has nothing to delete in GL.
	if (shader->obj) {
		glDeleteShader(shader->obj);
		gl_success("glDeleteShader");
	}
	gl_delete(shader);
}

GL_EXPORT int gs_shader_get_num_params(const gs_shader_t *shader)
{
	return (int)shader->params.size();
}

// An index past the end returns null. The pointer refers to storage inside the shader and lasts
// only as long as the shader does.
GL_EXPORT gs_sparam_t *gs_shader_get_param_by_idx(gs_shader_t *shader, uint32_t param)
{
	return param < shader->params.size() ? &shader->params[param] : nullptr;
}

GL_EXPORT gs_sparam_t *gs_shader_get_param_by_name(gs_shader_t *shader, const char *name)
{
	for (gs_shader_param &param : shader->params)
		if (param.name == name)
			return &param;
	return nullptr;
}

GL_EXPORT gs_sparam_t *gs_shader_get_viewproj_matrix(const gs_shader_t *shader)
{
	return shader->viewproj;
}

GL_EXPORT gs_sparam_t *gs_shader_get_world_matrix(const gs_shader_t *shader)
{
	return shader->world;
}

// The name is borrowed from the param, so it must not be freed or used after the shader is
// destroyed.
GL_EXPORT void gs_shader_get_param_info(const gs_sparam_t *param, gs_shader_param_desc *info)
{
	info->type = param->type;
	info->name = param->name.c_str();
}

GL_EXPORT void gs_shader_set_val(gs_sparam_t *param, const void *val, size_t size)
{
	// An array must be set whole: a vec4 array of 3 needs 16 * 3 = 48 bytes. An array_count of 0
	// means a plain value and counts as one element.
	const size_t expected = element_size(param->type) * (size_t)(param->array_count ? param->array_count : 1);
	if (!expected)
		return;
	// A value of the wrong size is refused here, so the param keeps a value it can upload.
	if (size != expected) {
		blog(LOG_ERROR, "gs_shader_set_val (GL): Size of shader param does not match the size of the input");
		return;
	}
	// For textures the bytes are a struct with a texture pointer and an sRGB flag. They are stored
	// in their own fields, and cur_value is left alone.
	if (param->type == GS_SHADER_PARAM_TEXTURE) {
		static_assert(sizeof(gl_shader_texture) == 16, "the effect system hands over 16 bytes");
		if (size != sizeof(gl_shader_texture))
			return;
		gl_shader_texture texture;
		memcpy(&texture, val, sizeof(texture));
		param->texture = texture.tex;
		param->srgb = texture.srgb;
		return;
	}
	const uint8_t *bytes = static_cast<const uint8_t *>(val);
	// The bytes are copied, so the caller's buffer may go away at once. Nothing reaches GL until
	// program_update_params runs.
	param->cur_value.assign(bytes, bytes + size);
}

GL_EXPORT void gs_shader_set_bool(gs_sparam_t *param, bool val)
{
	// Widened to an int because a bool param takes 4 bytes and is uploaded with glUniform1iv.
	const int value = val;
	gs_shader_set_val(param, &value, sizeof(value));
}

GL_EXPORT void gs_shader_set_float(gs_sparam_t *param, float val)
{
	gs_shader_set_val(param, &val, sizeof(val));
}

GL_EXPORT void gs_shader_set_int(gs_sparam_t *param, int val)
{
	gs_shader_set_val(param, &val, sizeof(val));
}

GL_EXPORT void gs_shader_set_vec2(gs_sparam_t *param, const vec2 *val)
{
	gs_shader_set_val(param, val, 8);
}

GL_EXPORT void gs_shader_set_vec3(gs_sparam_t *param, const vec3 *val)
{
	// The size is the three floats that element_size expects rather than sizeof(vec3), so any
	// padding in the struct does not count.
	gs_shader_set_val(param, val, 12);
}

GL_EXPORT void gs_shader_set_vec4(gs_sparam_t *param, const vec4 *val)
{
	gs_shader_set_val(param, val, 16);
}

GL_EXPORT void gs_shader_set_matrix4(gs_sparam_t *param, const matrix4 *val)
{
	gs_shader_set_val(param, val, sizeof(matrix4));
}

GL_EXPORT void gs_shader_set_matrix3(gs_sparam_t *param, const matrix3 *val)
{
	// The param type is a 4x4 matrix of 64 bytes, so a matrix3 has to be expanded before it can
	// pass the size check.
	matrix4 widened;
	matrix4_from_matrix3(&widened, val);
	gs_shader_set_val(param, &widened, sizeof(widened));
}

GL_EXPORT void gs_shader_set_texture(gs_sparam_t *param, gs_texture_t *val)
{
	// Only the pointer is stored, so the texture must still exist when the params are next
	// uploaded.
	param->texture = val;
}

GL_EXPORT void gs_shader_set_default(gs_sparam_t *param)
{
	gs_shader_set_val(param, param->def_value.data(), param->def_value.size());
}

GL_EXPORT void gs_shader_set_next_sampler(gs_sparam_t *param, gs_samplerstate_t *sampler)
{
	param->next_sampler = sampler;
}

// Only records the choice and makes no GL call. Null unloads the current shader, and a shader of
// the wrong type is logged and leaves the current one in place.
GL_EXPORT void device_load_vertexshader(gs_device_t *device, gs_shader_t *vertshader)
{
	if (device->cur_vertex_shader == vertshader)
		return;
	if (vertshader && vertshader->type != GL_SHADER_VERTEX) {
		blog(LOG_ERROR, "Specified shader is not a vertex shader");
		blog(LOG_ERROR, "device_load_vertexshader (GL) failed");
		return;
	}
	device->cur_vertex_shader = vertshader;
}

GL_EXPORT void device_load_pixelshader(gs_device_t *device, gs_shader_t *pixelshader)
{
	if (device->cur_pixel_shader == pixelshader)
		return;
	if (pixelshader && pixelshader->type != GL_SHADER_PIXEL) {
		blog(LOG_ERROR, "Specified shader is not a pixel shader");
		blog(LOG_ERROR, "device_load_pixelshader (GL) failed");
		return;
	}
	device->cur_pixel_shader = pixelshader;
	// The old shader's textures are cleared before the new one's default samplers are loaded.
	// Loading the shader that is already current returns earlier and keeps its textures.
	clear_textures(device);
	if (pixelshader)
		load_default_pixelshader_samplers(device, pixelshader);
}

GL_EXPORT gs_shader_t *device_get_vertex_shader(const gs_device_t *device)
{
	return device->cur_vertex_shader;
}

GL_EXPORT gs_shader_t *device_get_pixel_shader(const gs_device_t *device)
{
	return device->cur_pixel_shader;
}

// Links the two shaders currently loaded on the device; both must be non-null, since their objects
// are read here. Returns null on failure with nothing added to the device's list.
gl_program *gl_program_create(gs_device_t *device)
{
	gl_program *program = gl_new<gl_program>();
	program->device = device;
	program->vertex_shader = device->cur_vertex_shader;
	program->pixel_shader = device->cur_pixel_shader;

	program->obj = glCreateProgram();
	if (!gl_success("glCreateProgram") || !program->obj) {
		gl_delete(program);
		return nullptr;
	}

	// These flags let the failure path detach only what was really attached.
	bool vertex_attached = false, pixel_attached = false;
	glAttachShader(program->obj, program->vertex_shader->obj);
	vertex_attached = gl_success("glAttachShader (vertex)");
	if (vertex_attached) {
		glAttachShader(program->obj, program->pixel_shader->obj);
		pixel_attached = gl_success("glAttachShader (pixel)");
	}

	// Evaluation stops at the first failure, and the lookups need a linked program because
	// locations do not exist before that.
	const bool success = pixel_attached && program_link(program) && program_find_attribs(program) &&
			     program_find_params(program, program->vertex_shader) &&
			     program_find_params(program, program->pixel_shader);
	if (!success) {
		if (pixel_attached)
			detach(program->obj, program->pixel_shader->obj, "glDetachShader (pixel)");
		if (vertex_attached)
			detach(program->obj, program->vertex_shader->obj, "glDetachShader (vertex)");
		glDeleteProgram(program->obj);
		gl_success("glDeleteProgram");
		gl_delete(program);
		return nullptr;
	}

	// Once linked, the program has its own executable and no longer needs the shader objects
	// attached.
	detach(program->obj, program->vertex_shader->obj, "glDetachShader (vertex)");
	detach(program->obj, program->pixel_shader->obj, "glDetachShader (pixel)");

	program->next = device->first_program;
	// prev_next holds the address of whichever pointer leads to this program: first_program for
	// the head, or the previous program's next. That lets a program be unlinked without searching
	// the list.
	program->prev_next = &device->first_program;
	if (device->first_program)
		device->first_program->prev_next = &program->next;
	device->first_program = program;
	return program;
}

void gl_program_destroy(gl_program *program)
{
	if (!program)
		return;
	gs_device_t *device = program->device;
	// GL puts off deleting a program that is in use, so it is taken out of use first, and the
	// device forgets it.
	if (device->cur_program == program) {
		device->cur_program = nullptr;
		glUseProgram(0);
		gl_success("glUseProgram (zero)");
	}
	// If A leads to B and B to C, removing B makes A's next point to C and C's prev_next point to
	// A's next. The head needs no special case.
	if (program->prev_next) {
		*program->prev_next = program->next;
		if (program->next)
			program->next->prev_next = program->prev_next;
	}
	glDeleteProgram(program->obj);
	gl_success("glDeleteProgram");
	gl_delete(program);
}

// The glUniform calls write to the program in use, so this program must already be current. A
// param with a bad value is logged and skipped, and the rest still upload.
void program_update_params(gl_program *program)
{
	for (const program_param &pp : program->params) {
		gs_shader_param *param = pp.param;
		if (param->type == GS_SHADER_PARAM_TEXTURE) {
			program_upload_texture(program->device, pp);
			continue;
		}
		const size_t required = element_size(param->type);
		if (!required || param->type == GS_SHADER_PARAM_STRING)
			continue;
		// A float array of 4 holds 16 bytes against a required 4 and passes, uploading its first
		// float. A plain float holding 16 bytes is rejected.
		if (param->cur_value.size() != required) {
			// Arrays upload their first element only, so their values are longer; a value
			// shorter than one element cannot be read at all.
			if (!param->array_count || param->cur_value.size() < required) {
				blog(LOG_ERROR, "Parameter '%s' set to invalid size %u, expected %u", param->name.c_str(),
				     (unsigned)param->cur_value.size(), (unsigned)required);
				continue;
			}
		}
		const GLint location = pp.location;
		const void *value = param->cur_value.data();
		// Both pointers view the same bytes; the param type decides which one is read.
		const GLint *ints = static_cast<const GLint *>(value);
		const GLfloat *floats = static_cast<const GLfloat *>(value);
		switch (param->type) {
		case GS_SHADER_PARAM_BOOL:
		case GS_SHADER_PARAM_INT:
			glUniform1iv(location, 1, ints);
			gl_success("glUniform1iv");
			break;
		case GS_SHADER_PARAM_FLOAT:
			glUniform1fv(location, 1, floats);
			gl_success("glUniform1fv");
			break;
		case GS_SHADER_PARAM_VEC2:
			glUniform2fv(location, 1, floats);
			gl_success("glUniform2fv");
			break;
		case GS_SHADER_PARAM_VEC3:
			glUniform3fv(location, 1, floats);
			gl_success("glUniform3fv");
			break;
		case GS_SHADER_PARAM_VEC4:
			glUniform4fv(location, 1, floats);
			gl_success("glUniform4fv");
			break;
		case GS_SHADER_PARAM_INT2:
			glUniform2iv(location, 1, ints);
			gl_success("glUniform2iv");
			break;
		case GS_SHADER_PARAM_INT3:
			glUniform3iv(location, 1, ints);
			gl_success("glUniform3iv");
			break;
		case GS_SHADER_PARAM_INT4:
			glUniform4iv(location, 1, ints);
			gl_success("glUniform4iv");
			break;
		case GS_SHADER_PARAM_MATRIX4X4:
			// GL_FALSE means the 16 floats are passed in the order they are stored, with no
			// transpose.
			glUniformMatrix4fv(location, 1, GL_FALSE, floats);
			gl_success("glUniformMatrix4fv");
			break;
		default:
			break;
		}
	}
}
