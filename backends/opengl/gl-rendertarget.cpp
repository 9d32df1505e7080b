// Render targets: one framebuffer per texture, made the first time the texture is drawn into,
// with the texture and the depth-stencil buffer attached only when they change.

#include "gl-texture.h"

namespace {

// A cube reports size for both dimensions because its faces are square. Any other type is logged
// and returns false with the outputs unwritten, so a caller must not read width or height after a
// failure.
bool get_tex_dimensions(const gs_texture_t *tex, uint32_t *width, uint32_t *height)
{
	if (tex->type == GS_TEXTURE_2D) {
		*width = tex->width;
		*height = tex->height;
		return true;
	}
	if (tex->type == GS_TEXTURE_CUBE) {
		*width = tex->size;
		*height = tex->size;
		return true;
	}
	blog(LOG_ERROR, "Texture must be 2D or cubemap");
	return false;
}

// Binds for drawing only and leaves the read binding alone. A null record selects framebuffer 0,
// the window. If GL refuses the bind, cur_fbo keeps its old value, so the cached pointer moves
// only after a bind that worked.
bool set_current_fbo(gs_device_t *device, fbo_info *fbo)
{
	if (device->cur_fbo == fbo)
		return true;
	glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo ? fbo->fbo : 0);
	if (!gl_success("glBindFramebuffer"))
		return false;
	// The record that was bound forgets its attachments, so it attaches again when it is
	// bound next.
	if (device->cur_fbo) {
		device->cur_fbo->cur_render_target = nullptr;
		device->cur_fbo->cur_zstencil_buffer = nullptr;
		device->cur_fbo->zstencil_known = false;
	}
	device->cur_fbo = fbo;
	return true;
}

// Works on whichever framebuffer is bound for drawing, so set_current_fbo must have bound this
// record first. The side is part of the test because moving between cube faces keeps the same
// texture pointer.
bool attach_rendertarget(fbo_info *fbo, gs_texture_t *tex, int side)
{
	if (fbo->cur_render_target == tex && fbo->cur_render_side == side)
		return true;
	fbo->cur_render_target = tex;
	fbo->cur_render_side = side;
	GLenum target;
	// The six face enums are consecutive, so side 2 gives GL_TEXTURE_CUBE_MAP_POSITIVE_X + 2, the
	// positive Y face. The sum relies on side being 0 to 5.
	if (tex->type == GS_TEXTURE_2D)
		target = GL_TEXTURE_2D;
	else if (tex->type == GS_TEXTURE_CUBE)
		target = GL_TEXTURE_CUBE_MAP_POSITIVE_X + (GLenum)side;
	else
		return false;
	glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target, tex->texture, 0);
	return gl_success("glFramebufferTexture2D");
}

bool attach_zstencil(fbo_info *fbo, gs_zstencil_t *zs)
{
	// A forgotten record may still hold a buffer in GL, so "none" is issued too.
	if (fbo->zstencil_known && fbo->cur_zstencil_buffer == zs)
		return true;
	fbo->cur_zstencil_buffer = zs;
	fbo->zstencil_known = true;
	// With no buffer, renderbuffer 0 goes to the combined attachment point, which detaches depth
	// and stencil together.
	const GLenum attachment = zs ? zs->attachment : GL_DEPTH_STENCIL_ATTACHMENT;
	glFramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, attachment, GL_RENDERBUFFER, zs ? zs->buffer : 0);
	return gl_success("glFramebufferRenderbuffer");
}

bool set_target(gs_device_t *device, gs_texture_t *tex, int side, gs_zstencil_t *zs, gs_color_space space)
{
	// Recorded before the early return, because the same target may be asked for again with a
	// different color space.
	device->cur_color_space = space;
	if (device->cur_render_target == tex && device->cur_zstencil_buffer == zs && device->cur_render_side == side)
		return true;
	device->cur_render_target = tex;
	device->cur_render_side = side;
	device->cur_zstencil_buffer = zs;
	// Framebuffer 0 takes no attachments, so the window path ends with the bind.
	if (!tex)
		return set_current_fbo(device, nullptr);

	uint32_t width, height;
	if (!get_tex_dimensions(tex, &width, &height))
		return false;
	fbo_info *fbo = get_fbo(tex, width, height);
	// The bind has to come before both attach calls, which act on the bound framebuffer. The chain
	// stops at the first step that fails.
	return fbo && set_current_fbo(device, fbo) && attach_rendertarget(fbo, tex, side) && attach_zstencil(fbo, zs);
}

bool check_render_target(const gs_texture_t *tex, gs_texture_type type)
{
	if (tex->type != type) {
		blog(LOG_ERROR, type == GS_TEXTURE_2D ? "Texture is not a 2D texture" : "Texture is not a cube texture");
		return false;
	}
	if (!tex->is_render_target) {
		blog(LOG_ERROR, "Texture is not a render target");
		return false;
	}
	return true;
}

// A null texture skips the type check and selects the window. The func argument only names the
// public entry point in the log.
void set_render_target(gs_device_t *device, gs_texture_t *tex, int side, gs_zstencil_t *zs, gs_color_space space,
		       gs_texture_type type, const char *func)
{
	if ((tex && !check_render_target(tex, type)) || !set_target(device, tex, side, zs, space))
		blog(LOG_ERROR, "%s (GL) failed", func);
}

} // namespace

fbo_info *get_fbo(gs_texture_t *tex, uint32_t width, uint32_t height)
{
	fbo_info *held = tex->fbo;
	// A record is reused only while size and format still match the texture; otherwise a new one
	// replaces it.
	if (held && held->width == width && held->height == height && held->format == tex->format)
		return held;

	GLuint name = 0;
	glGenFramebuffers(1, &name);
	if (!gl_success("glGenFramebuffers"))
		return nullptr;
	// The old record goes only once the new name exists, so a failed glGenFramebuffers leaves the
	// texture with the record it had.
	gl_texture_release_fbo(tex);

	fbo_info *fbo = static_cast<fbo_info *>(bzalloc(sizeof(fbo_info)));
	fbo->fbo = name;
	fbo->width = width;
	fbo->height = height;
	fbo->format = tex->format;
	tex->fbo = fbo;
	return fbo;
}

void gl_texture_release_fbo(gs_texture_t *tex)
{
	fbo_info *fbo = tex->fbo;
	if (!fbo)
		return;
	// Deleting the bound framebuffer returns drawing to the window; the device must not keep
	// the freed record, nor believe the texture is still its target.
	gs_device_t *device = tex->device;
	if (device->cur_fbo == fbo) {
		device->cur_fbo = nullptr;
		device->cur_render_target = nullptr;
		device->cur_zstencil_buffer = nullptr;
		device->cur_render_side = 0;
	}
	glDeleteFramebuffers(1, &fbo->fbo);
	gl_success("glDeleteFramebuffers");
	bfree(fbo);
	tex->fbo = nullptr;
}

GL_EXPORT void device_set_render_target(gs_device_t *device, gs_texture_t *tex, gs_zstencil_t *zstencil)
{
	set_render_target(device, tex, 0, zstencil, GS_CSPACE_SRGB, GS_TEXTURE_2D, "device_set_render_target");
}

GL_EXPORT void device_set_render_target_with_color_space(gs_device_t *device, gs_texture_t *tex,
							 gs_zstencil_t *zstencil, gs_color_space space)
{
	set_render_target(device, tex, 0, zstencil, space, GS_TEXTURE_2D, "device_set_render_target_with_color_space");
}

GL_EXPORT void device_set_cube_render_target(gs_device_t *device, gs_texture_t *cubetex, int side,
					     gs_zstencil_t *zstencil)
{
	set_render_target(device, cubetex, side, zstencil, GS_CSPACE_SRGB, GS_TEXTURE_CUBE, "device_set_cube_render_target");
}

// Answers from the device's cached pointer without asking GL; null stands for the window.
GL_EXPORT gs_texture_t *device_get_render_target(const gs_device_t *device)
{
	return device->cur_render_target;
}

GL_EXPORT gs_zstencil_t *device_get_zstencil_target(const gs_device_t *device)
{
	return device->cur_zstencil_buffer;
}

GL_EXPORT gs_color_space device_get_color_space(gs_device_t *device)
{
	return device->cur_color_space;
}
