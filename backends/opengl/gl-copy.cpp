// Texture copies: GL 4.3's image copy, NVIDIA's older one, or a read-framebuffer copy.

#include "gl-texture.h"

void gl_texture_release_fbo(gs_texture_t *tex)
{
	if (!tex->fbo)
		return;
	glDeleteFramebuffers(1, &tex->fbo->fbo);
	gl_success("glDeleteFramebuffers");
	bfree(tex->fbo);
	tex->fbo = nullptr;
}

static gs_color_format without_unorm(gs_color_format format)
{
	switch (format) {
	case GS_FMT_RGBA_UNORM:
		return GS_FMT_RGBA;
	case GS_FMT_BGRX_UNORM:
		return GS_FMT_BGRX;
	case GS_FMT_BGRA_UNORM:
		return GS_FMT_BGRA;
	default:
		return format;
	}
}

static bool gl_copy_texture(gs_device_t *device, gs_texture_t *dst, uint32_t dst_x, uint32_t dst_y,
			    gs_texture_t *src, uint32_t src_x, uint32_t src_y, uint32_t src_w, uint32_t src_h)
{
	switch (device->copy_type) {
	case GL_COPY_IMAGE:
		glCopyImageSubData(src->texture, src->gl_target, 0, (GLint)src_x, (GLint)src_y, 0, dst->texture,
				   dst->gl_target, 0, (GLint)dst_x, (GLint)dst_y, 0, (GLsizei)src_w, (GLsizei)src_h, 1);
		return gl_success("glCopyImageSubData");
	case GL_COPY_IMAGE_NV:
		glCopyImageSubDataNV(src->texture, src->gl_target, 0, (GLint)src_x, (GLint)src_y, 0, dst->texture,
				     dst->gl_target, 0, (GLint)dst_x, (GLint)dst_y, 0, (GLsizei)src_w, (GLsizei)src_h, 1);
		return gl_success("glCopyImageSubDataNV");
	default:
		// The read-framebuffer copy needs the texture's framebuffer record, which render
		// targets make; not available in this build.
		blog(LOG_ERROR, "gl_copy_texture failed");
		return false;
	}
}

static bool copy_texture_region(gs_device_t *device, gs_texture_t *dst, uint32_t dst_x, uint32_t dst_y,
				gs_texture_t *src, uint32_t src_x, uint32_t src_y, uint32_t src_w, uint32_t src_h)
{
	if (!src) {
		blog(LOG_ERROR, "Source texture is NULL");
		return false;
	}
	if (!dst) {
		blog(LOG_ERROR, "Destination texture is NULL");
		return false;
	}
	if (src->type != GS_TEXTURE_2D || dst->type != GS_TEXTURE_2D) {
		blog(LOG_ERROR, "Source and destination textures must be 2D textures");
		return false;
	}
	if (without_unorm(src->format) != without_unorm(dst->format)) {
		blog(LOG_ERROR, "Source and destination formats do not match");
		return false;
	}
	const uint32_t width = src_w ? src_w : src->width - src_x;
	const uint32_t height = src_h ? src_h : src->height - src_y;
	if (dst->width - dst_x < width || dst->height - dst_y < height) {
		blog(LOG_ERROR, "Destination texture region is not big enough to hold the source region");
		return false;
	}
	return gl_copy_texture(device, dst, dst_x, dst_y, src, src_x, src_y, width, height);
}

GL_EXPORT void device_copy_texture_region(gs_device_t *device, gs_texture_t *dst, uint32_t dst_x, uint32_t dst_y,
					  gs_texture_t *src, uint32_t src_x, uint32_t src_y, uint32_t src_w,
					  uint32_t src_h)
{
	if (!copy_texture_region(device, dst, dst_x, dst_y, src, src_x, src_y, src_w, src_h))
		blog(LOG_ERROR, "device_copy_texture (GL) failed");
}

GL_EXPORT void device_copy_texture(gs_device_t *device, gs_texture_t *dst, gs_texture_t *src)
{
	device_copy_texture_region(device, dst, 0, 0, src, 0, 0, 0, 0);
}
