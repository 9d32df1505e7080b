#pragma once
// The OpenGL back end's device, its platform (a WGL core context on a hidden window of its
// own) and the helpers every resource shares. GL failures are logged through gl_success and
// reported to the caller as false or null; nothing here throws.

#include "gl-loader.h"

#include <vector>

#include "foundation/base.h"
#include "foundation/bmem.h"
#include "graphics/gs-types.h"
#include "graphics/matrix4.h"

#define GL_EXPORT extern "C" __declspec(dllexport)

// The device's texture units and sampler slots.
constexpr int GL_MAX_TEXTURE_UNITS = 8;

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
