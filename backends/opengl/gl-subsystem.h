#pragma once
// The OpenGL back end's device, its platform (a WGL core context on a hidden window of its
// own) and the helpers every resource shares. GL failures are logged through gl_success and
// reported to the caller as false or null; nothing here throws.

#include "gl-engine-calls.h"
#include "gl-loader.h"

#include <new>
#include <string>
#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "graphics/gs-backend.h"
#include "graphics/gs-types.h"
#include "graphics/matrix4.h"

#define GL_EXPORT extern "C" __declspec(dllexport)

// Every name of the engine's back-end table is exported with the table's own argument list.
#define GL_DECLARE_EXPORT(ret, name, params) GL_EXPORT ret name params;
GS_BACKEND_FUNCTIONS(GL_DECLARE_EXPORT, GL_DECLARE_EXPORT)
#undef GL_DECLARE_EXPORT
GL_EXPORT void device_load_texture_srgb(gs_device_t *device, gs_texture_t *tex, int unit);

// Vertex and index buffers created with this flag keep their data for flushes.
#ifndef GS_DYNAMIC
#define GS_DYNAMIC (1 << 1)
#endif

// The device's texture units and sampler slots.
constexpr int GL_MAX_TEXTURE_UNITS = 8;
// The unit left active between binds: the routines that bind a texture only to create, fill,
// copy or read it work there, so they never disturb what units 0 to 7 hold for drawing.
constexpr int GL_SCRATCH_TEXTURE_UNIT = GL_MAX_TEXTURE_UNITS;

// Records with C++ members, from the engine's allocator like every other record here.
template <typename T> T *gl_new()
{
	return new (bzalloc(sizeof(T))) T();
}

template <typename T> void gl_delete(T *record)
{
	if (!record)
		return;
	record->~T();
	bfree(record);
}

struct gl_platform {
	HGLRC context;
	HWND window;
	HDC dc;
};

struct gl_windowinfo {
	HWND window;
	HDC dc;
};

struct gl_program;
struct fbo_info;

struct gs_swap_chain {
	gs_device_t *device;
	gl_windowinfo *wi;
	gs_swap_chain_desc info;
};

struct gs_device {
	gl_platform *plat;
	int copy_type;
	GLuint empty_vao;
	gs_samplerstate_t *default_sampler;

	gs_texture_t *cur_render_target;
	gs_zstencil_t *cur_zstencil_buffer;
	int cur_render_side;
	gs_texture_t *cur_textures[GL_MAX_TEXTURE_UNITS];
	gs_samplerstate_t *cur_samplers[GL_MAX_TEXTURE_UNITS];
	gs_vertbuffer_t *cur_vertex_buffer;
	gs_indexbuffer_t *cur_index_buffer;
	gs_shader_t *cur_vertex_shader;
	gs_shader_t *cur_pixel_shader;
	gs_swap_chain *cur_swap;
	gl_program *cur_program;
	gs_color_space cur_color_space;
	gl_program *first_program;

	gs_cull_mode cur_cull_mode;
	gs_rect cur_viewport;
	matrix4 cur_proj;
	matrix4 cur_view;
	matrix4 cur_viewproj;
	std::vector<matrix4> proj_stack;
	fbo_info *cur_fbo;
};

// Copy strategies of device_copy_texture_region.
enum gl_copy_type {
	GL_COPY_IMAGE = 0,
	GL_COPY_IMAGE_NV = 1,
	GL_COPY_READ_FRAMEBUFFER = 2,
};

// The platform: device creation makes the context current and leaves it so.
gl_platform *gl_platform_create(gs_device_t *device, uint32_t adapter);
void gl_platform_destroy(gl_platform *plat);
// 0 when the colour format cannot be shown in a window or no format matches.
int gl_init_pixel_format(HDC dc, const gs_swap_chain_desc *info);
gl_windowinfo *gl_windowinfo_create(const gs_swap_chain_desc *info);
void gl_windowinfo_destroy(gl_windowinfo *wi);
// Platform-independent checks run with the new context current (version, extensions).
bool gl_init_extensions(gs_device_t *device);

// The error check after the GL call that `label` names: logs at most 8 errors.
bool gl_success(const char *label);
// The GL name of an error code, "Unknown" outside the table.
const char *gl_error_to_str(GLenum error);

bool gl_create_buffer(GLenum target, GLuint *buffer, GLsizeiptr size, const GLvoid *data, GLenum usage);
bool update_buffer(GLenum target, GLuint buffer, const void *data, size_t size);
bool gl_init_face(GLenum target, GLenum type, uint32_t num_levels, GLenum format, GLint internal_format,
		  bool compressed, uint32_t width, uint32_t height, uint32_t size, const uint8_t ***p_data);
bool gl_init_face_3d(GLenum type, uint32_t num_levels, GLenum format, GLint internal_format, bool compressed,
		     uint32_t width, uint32_t height, uint32_t depth, gs_color_format color_format,
		     const uint8_t *const **p_data);

uint32_t gl_get_format_bpp(gs_color_format format);
bool gl_is_compressed_format(gs_color_format format);
// The texture format's GL terms, from the colour-format table.
void gl_get_format_terms(gs_color_format format, GLenum *gl_format, GLint *internal_format, GLenum *gl_type);

// GL wrappers that check their call.
static inline bool gl_bind_buffer(GLenum target, GLuint buffer)
{
	glBindBuffer(target, buffer);
	return gl_success("glBindBuffer");
}

static inline bool gl_bind_texture(GLenum target, GLuint texture)
{
	glBindTexture(target, texture);
	return gl_success("glBindTexture");
}

static inline bool gl_tex_param_i(GLenum target, GLenum param, GLint value)
{
	glTexParameteri(target, param, value);
	return gl_success("glTexParameteri");
}

static inline bool gl_enable(GLenum capability)
{
	glEnable(capability);
	return gl_success("glEnable");
}

static inline void gl_delete_buffers(GLsizei count, const GLuint *buffers)
{
	glDeleteBuffers(count, buffers);
	gl_success("glDeleteBuffers");
}

// Sampler states (the device's default one is made at creation).
void gl_device_create_default_sampler(gs_device_t *device);
void gl_device_release_default_sampler(gs_device_t *device);
void samplerstate_release(gs_samplerstate_t *sampler);
void gl_samplerstate_get_info(const gs_samplerstate_t *sampler, GLint *filters, GLint *address, GLint *anisotropy,
			      float *border);

// Shaders, their params and the programs linked from vertex/pixel pairs.
enum shader_attrib_kind {
	ATTRIB_POSITION = 0,
	ATTRIB_NORMAL = 1,
	ATTRIB_TANGENT = 2,
	ATTRIB_COLOR = 3,
	ATTRIB_TEXCOORD = 4,
	ATTRIB_TARGET = 5,
};

struct shader_attrib {
	std::string name;
	size_t index;
	shader_attrib_kind kind;
};

// What the effect system hands gs_shader_set_val for a texture param.
struct gl_shader_texture {
	gs_texture_t *tex;
	bool srgb;
};

struct gs_shader_param {
	gs_shader_param_type type;
	std::string name;
	gs_shader_t *shader;
	gs_samplerstate_t *next_sampler;
	int texture_id;
	int sampler_id;
	int array_count;
	gs_texture_t *texture;
	bool srgb;
	std::vector<uint8_t> cur_value;
	std::vector<uint8_t> def_value;
	bool changed;
};

enum gl_shader_type {
	GL_SHADER_VERTEX = 0,
	GL_SHADER_PIXEL = 1,
};

struct gs_shader {
	gs_device_t *device;
	gl_shader_type type;
	GLuint obj;
	gs_shader_param *viewproj;
	gs_shader_param *world;
	std::vector<shader_attrib> attribs;
	std::vector<gs_shader_param> params;
	std::vector<gs_samplerstate_t *> samplers;
};

struct program_param {
	GLint location;
	gs_shader_param *param;
};

struct gl_program {
	gs_device_t *device;
	GLuint obj;
	gs_shader_t *vertex_shader;
	gs_shader_t *pixel_shader;
	std::vector<program_param> params;
	std::vector<GLint> attribs;
	gl_program *next;
	gl_program **prev_next;
};

gl_program *gl_program_create(gs_device_t *device);
void gl_program_destroy(gl_program *program);
void program_update_params(gl_program *program);
// Empties the units and reloads the sampler slots from the pixel shader's own states.
void load_default_pixelshader_samplers(gs_device_t *device, gs_shader_t *shader);

// Vertex and index buffers, depth-stencil buffers and staging surfaces.
struct gs_vertex_buffer {
	GLuint vao;
	GLuint vertex_buffer;
	GLuint normal_buffer;
	GLuint tangent_buffer;
	GLuint color_buffer;
	std::vector<GLuint> uv_buffers;
	std::vector<size_t> uv_sizes;
	gs_device_t *device;
	size_t num;
	bool dynamic;
	gs_vertex_data *data;
};

struct gs_index_buffer {
	GLuint buffer;
	gs_index_type type;
	GLenum gl_type;
	gs_device_t *device;
	void *data;
	size_t num;
	size_t width;
	size_t size;
	bool dynamic;
};

struct gs_zstencil_buffer {
	gs_device_t *device;
	GLuint buffer;
	GLenum attachment;
	GLenum format;
};

struct gs_stage_surface {
	gs_device_t *device;
	gs_color_format format;
	uint32_t width;
	uint32_t height;
	uint32_t bytes_per_pixel;
	GLenum gl_format;
	GLint gl_internal_format;
	GLenum gl_type;
	GLuint pack_buffer;
};

bool load_vb_buffers(gl_program *program, gs_vertbuffer_t *vb, gs_indexbuffer_t *ib);

// Render targets: the texture's framebuffer for the given size, made on first need.
fbo_info *get_fbo(gs_texture_t *tex, uint32_t width, uint32_t height);
