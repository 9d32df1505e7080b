// Texture copies: GL 4.3's image copy, NVIDIA's older one, or a read-framebuffer copy.

#include "gl-texture.h"

// Folds each _UNORM variant onto its base format so the region check treats the pair as equal:
// GS_FMT_RGBA_UNORM may be copied to GS_FMT_RGBA, but not to GS_FMT_BGRA.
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

// Attaches the source to its framebuffer as the read buffer and copies into the destination.
static bool copy_through_read_framebuffer(gs_texture_t *dst, uint32_t dst_x, uint32_t dst_y, gs_texture_t *src,
					  uint32_t src_x, uint32_t src_y, uint32_t src_w, uint32_t src_h)
{
	fbo_info *fbo = get_fbo(src, src_w, src_h);
	if (!fbo)
		return false;
	// The current read binding is remembered so that it can be put back at the end. Both early
	// returns come before any binding is changed.
	GLint previous = 0;
	glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
	if (!gl_success("glGetIntegerv"))
		return false;

	bool success = true;
	glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo->fbo);
	success = gl_success("glBindFramebuffer");
	// glCopyTexSubImage2D takes its pixels from the read framebuffer and writes to whatever
	// texture is bound to the target, so the destination has to be bound here.
	success = success && gl_bind_texture(dst->gl_target, dst->texture);
	if (success) {
		glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, src->gl_target, src->texture, 0);
		success = gl_success("glFrameBufferTexture2D");
	}
	if (success) {
		glReadBuffer(GL_COLOR_ATTACHMENT0);
		success = gl_success("glReadBuffer");
	}
	if (success) {
		glCopyTexSubImage2D(dst->gl_target, 0, (GLint)dst_x, (GLint)dst_y, (GLint)src_x, (GLint)src_y,
				    (GLsizei)src_w, (GLsizei)src_h);
		success = gl_success("glCopyTexSubImage2D");
	}
	// Cleanup runs whether or not the copy worked, and a failure in it also makes the result
	// false.
	const bool unbound = gl_bind_texture(dst->gl_target, 0);
	glBindFramebuffer(GL_READ_FRAMEBUFFER, (GLuint)previous);
	const bool restored = gl_success("glBindFramebuffer");
	return success && unbound && restored;
}

// Copies level 0 by the method stored in the device. Both image-copy functions are optional in the
// loader's table and may be null, so copy_type must name one that was loaded.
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
		if (!copy_through_read_framebuffer(dst, dst_x, dst_y, src, src_x, src_y, src_w, src_h)) {
			blog(LOG_ERROR, "gl_copy_texture failed");
			return false;
		}
		return true;
	}
}

// Checks the arguments before any GL call, logging the precise reason for a refusal.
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
	// A zero size means the rest of the source from the start point: a 1920 wide source with src_x
	// 100 gives 1820. The destination must have at least that much room from its own start point.
	const uint32_t width = src_w ? src_w : src->width - src_x;
	const uint32_t height = src_h ? src_h : src->height - src_y;
	if (dst->width - dst_x < width || dst->height - dst_y < height) {
		blog(LOG_ERROR, "Destination texture region is not big enough to hold the source region");
		return false;
	}
	return gl_copy_texture(device, dst, dst_x, dst_y, src, src_x, src_y, width, height);
}

// Returns nothing, so the log is where a caller learns of a failure: first the specific reason,
// then this general line.
GL_EXPORT void device_copy_texture_region(gs_device_t *device, gs_texture_t *dst, uint32_t dst_x, uint32_t dst_y,
					  gs_texture_t *src, uint32_t src_x, uint32_t src_y, uint32_t src_w,
					  uint32_t src_h)
{
	if (!copy_texture_region(device, dst, dst_x, dst_y, src, src_x, src_y, src_w, src_h))
		blog(LOG_ERROR, "device_copy_texture (GL) failed");
}

// Zero sizes select the whole source, placed at the destination's origin. The destination may be
// larger: 640x360 into 1280x720 fills one corner and leaves the rest as it was.
GL_EXPORT void device_copy_texture(gs_device_t *device, gs_texture_t *dst, gs_texture_t *src)
{
	device_copy_texture_region(device, dst, 0, 0, src, 0, 0, 0, 0);
}
