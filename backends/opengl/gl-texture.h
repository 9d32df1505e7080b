#pragma once
// The back end's texture record, shared by textures, copies, samplers and framebuffers.

#include "gl-subsystem.h"

// A texture name with no images, for callers that attach storage of their own.
#ifndef GS_TEX_GL_DUMMY
#define GS_TEX_GL_DUMMY (1 << 3)
#endif

// A texture's framebuffer, made when it first becomes a render target or copy source.
struct fbo_info {
	GLuint fbo;
	uint32_t width;
	uint32_t height;
	gs_color_format format;
	// What is attached now; null when nothing is known, so the next bind attaches again.
	gs_texture_t *cur_render_target;
	int cur_render_side;
	gs_zstencil_t *cur_zstencil_buffer;
	// Whether cur_zstencil_buffer is known: there, null also means "none attached".
	bool zstencil_known;
};

struct gs_texture {
	gs_device_t *device;
	gs_texture_type type;
	gs_color_format format;
	GLenum gl_format;
	GLint gl_internal_format;
	GLenum gl_type;
	GLenum gl_target;
	GLuint texture;
	uint32_t levels;
	bool is_dynamic;
	bool is_render_target;
	bool is_dummy;
	bool gen_mipmaps;
	gs_samplerstate_t *cur_sampler;
	fbo_info *fbo;

	uint32_t width, height, depth; // 2D and 3D
	uint32_t size;                 // cube
	GLuint unpack_buffer;          // dynamic 2D and 3D
};

// Framebuffer records are made by render targets; a texture frees its own.
void gl_texture_release_fbo(gs_texture_t *tex);

// Writes the sampler's parameters into the texture bound on the active unit; the texture
// holds a reference to the sampler it last took.
bool load_texture_sampler(gs_texture_t *tex, gs_samplerstate_t *sampler);
// Makes the unit active; binds for drawing return to GL_SCRATCH_TEXTURE_UNIT afterwards.
bool active_unit(int unit);
// Empties every texture unit.
void clear_textures(gs_device_t *device);
