// Depth-stencil buffers (renderbuffers that render targets attach) and staging surfaces
// (pixel-pack buffers through which a 2D texture is read back to the CPU).

#include "gl-texture.h"

namespace {

// Creates the two kinds of GL buffer object that are not textures, and moves pixels from a 2D
// texture into CPU memory. A readback runs in order: device_stage_texture has GL write level 0
// into the surface's pack buffer, gs_stagesurface_map exposes those bytes, and
// gs_stagesurface_unmap must follow before the surface is staged into again, as GL refuses to
// write into a mapped buffer. Both create functions fill a zeroed record and, on failure, pass it
// to their own destroy function, which copes with a missing GL name. Bindings are put back to 0
// after use so that later pixel transfers are not redirected.
struct zstencil_terms {
	GLenum format;
	GLenum attachment;
};

zstencil_terms convert_zstencil_format(gs_zstencil_format format)
{
	switch (format) {
	case GS_Z16:
		return {GL_DEPTH_COMPONENT16, GL_DEPTH_ATTACHMENT};
	case GS_Z24_S8:
		return {GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL_ATTACHMENT};
	case GS_Z32F:
		return {GL_DEPTH_COMPONENT32F, GL_DEPTH_ATTACHMENT};
	case GS_Z32F_S8X24:
		return {GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL_ATTACHMENT};
	default:
		// An unlisted format yields 0, which glRenderbufferStorage rejects as an invalid enum, so
		// device_zstencil_create ends up returning null.
		return {0, 0};
	}
}

bool zstencil_init(gs_zstencil_t *zs, uint32_t width, uint32_t height)
{
	glGenRenderbuffers(1, &zs->buffer);
	if (!gl_success("glGenRenderbuffers"))
		return false;
	glBindRenderbuffer(GL_RENDERBUFFER, zs->buffer);
	if (!gl_success("glBindRendebuffer"))
		return false;
	glRenderbufferStorage(GL_RENDERBUFFER, zs->format, (GLsizei)width, (GLsizei)height);
	// The result is kept aside so that the renderbuffer is unbound even when storage could not be
	// allocated.
	const bool success = gl_success("glRenderbufferStorage");
	glBindRenderbuffer(GL_RENDERBUFFER, 0);
	gl_success("glBindRendebuffer");
	return success;
}

// Rows in a pack buffer are 4-byte aligned, GL's default pack alignment.
uint32_t stage_line_size(const gs_stagesurf_t *surf)
{
	// Adding 3 and clearing the low two bits rounds up to a multiple of 4: at 1 byte per pixel,
	// width 5 gives 8 and width 8 stays 8. The allocation and the line size reported by
	// gs_stagesurface_map both come from here, so they agree.
	return (surf->bytes_per_pixel * surf->width + 3) & ~3u;
}

bool stagesurf_init(gs_stagesurf_t *surf)
{
	glGenBuffers(1, &surf->pack_buffer);
	if (!gl_success("glGenBuffers"))
		return false;
	if (!gl_bind_buffer(GL_PIXEL_PACK_BUFFER, surf->pack_buffer))
		return false;
	// Null data reserves storage without filling it. The cast makes the multiplication use
	// GLsizeiptr's width; 8-byte lines and 3 rows reserve 24 bytes.
	glBufferData(GL_PIXEL_PACK_BUFFER, (GLsizeiptr)stage_line_size(surf) * surf->height, nullptr,
		     GL_DYNAMIC_READ);
	const bool success = gl_success("glBufferData");
	// The unbind stands first in the expression so that it runs even when allocation failed.
	return gl_bind_buffer(GL_PIXEL_PACK_BUFFER, 0) && success;
}

bool can_stage(const gs_stagesurf_t *dst, const gs_texture_t *src)
{
	if (!src) {
		blog(LOG_ERROR, "Source texture is NULL");
		return false;
	}
	if (src->type != GS_TEXTURE_2D) {
		blog(LOG_ERROR, "Source texture must be a 2D texture");
		return false;
	}
	if (!dst) {
		blog(LOG_ERROR, "Destination surface is NULL");
		return false;
	}
	if (src->format != dst->format) {
		blog(LOG_ERROR, "Source and destination formats do not match");
		return false;
	}
	// glGetTexImage takes no size and writes the whole level, while the pack buffer was sized from
	// dst, so a larger source would not fit.
	if (src->width != dst->width || src->height != dst->height) {
		blog(LOG_ERROR, "Source and destination must have the same dimensions");
		return false;
	}
	return true;
}

} // namespace

GL_EXPORT gs_zstencil_t *device_zstencil_create(gs_device_t *device, uint32_t width, uint32_t height,
						gs_zstencil_format format)
{
	gs_zstencil_t *zs = static_cast<gs_zstencil_t *>(bzalloc(sizeof(gs_zstencil_t)));
	const zstencil_terms terms = convert_zstencil_format(format);
	zs->device = device;
	zs->format = terms.format;
	zs->attachment = terms.attachment;
	if (!zstencil_init(zs, width, height)) {
		blog(LOG_ERROR, "device_zstencil_create (GL) failed");
		gs_zstencil_destroy(zs);
		return nullptr;
	}
	return zs;
}

GL_EXPORT void gs_zstencil_destroy(gs_zstencil_t *zs)
{
	if (!zs)
		return;
	// A later buffer at the same address must not pass for this one.
	gs_device_t *device = zs->device;
	if (device->cur_zstencil_buffer == zs)
		device->cur_zstencil_buffer = nullptr;
	// The current framebuffer keeps its own record of the attached buffer, so that has to be
	// forgotten as well.
	if (device->cur_fbo && device->cur_fbo->cur_zstencil_buffer == zs) {
		device->cur_fbo->cur_zstencil_buffer = nullptr;
		device->cur_fbo->zstencil_known = false;
	}
	// The name is still 0 if glGenRenderbuffers failed during creation.
	if (zs->buffer) {
		glDeleteRenderbuffers(1, &zs->buffer);
		gl_success("glDeleteRenderbuffers");
	}
	bfree(zs);
}

GL_EXPORT gs_stagesurf_t *device_stagesurface_create(gs_device_t *device, uint32_t width, uint32_t height,
						     gs_color_format color_format)
{
	gs_stagesurf_t *surf = static_cast<gs_stagesurf_t *>(bzalloc(sizeof(gs_stagesurf_t)));
	surf->device = device;
	surf->format = color_format;
	surf->width = width;
	surf->height = height;
	surf->bytes_per_pixel = gl_get_format_bpp(color_format) / 8;
	gl_get_format_terms(color_format, &surf->gl_format, &surf->gl_internal_format, &surf->gl_type);
	if (!stagesurf_init(surf)) {
		blog(LOG_ERROR, "device_stagesurface_create (GL) failed");
		gs_stagesurface_destroy(surf);
		return nullptr;
	}
	return surf;
}

GL_EXPORT void gs_stagesurface_destroy(gs_stagesurf_t *surf)
{
	if (!surf)
		return;
	if (surf->pack_buffer)
		gl_delete_buffers(1, &surf->pack_buffer);
	bfree(surf);
}

GL_EXPORT uint32_t gs_stagesurface_get_width(const gs_stagesurf_t *surf)
{
	return surf->width;
}

GL_EXPORT uint32_t gs_stagesurface_get_height(const gs_stagesurf_t *surf)
{
	return surf->height;
}

GL_EXPORT gs_color_format gs_stagesurface_get_color_format(const gs_stagesurf_t *surf)
{
	return surf->format;
}

GL_EXPORT void device_stage_texture(gs_device_t *device, gs_stagesurf_t *dst, gs_texture_t *src)
{
	(void)device;
	// The short-circuit order matters: can_stage rejects null arguments before either one is
	// dereferenced for binding.
	bool success = can_stage(dst, src) && gl_bind_buffer(GL_PIXEL_PACK_BUFFER, dst->pack_buffer) &&
		       gl_bind_texture(GL_TEXTURE_2D, src->texture);
	if (success) {
		// With a pack buffer bound, the null pointer means offset 0 in that buffer, not a CPU
		// address.
		glGetTexImage(GL_TEXTURE_2D, 0, dst->gl_format, dst->gl_type, nullptr);
		success = gl_success("glGetTexImage");
	}
	if (success)
		success = gl_bind_texture(GL_TEXTURE_2D, 0) && gl_bind_buffer(GL_PIXEL_PACK_BUFFER, 0);
	if (!success) {
		gl_bind_buffer(GL_PIXEL_PACK_BUFFER, 0);
		gl_bind_texture(GL_TEXTURE_2D, 0);
		blog(LOG_ERROR, "device_stage_texture (GL) failed");
	}
}

GL_EXPORT bool gs_stagesurface_map(gs_stagesurf_t *surf, uint8_t **data, uint32_t *linesize)
{
	bool success = gl_bind_buffer(GL_PIXEL_PACK_BUFFER, surf->pack_buffer);
	if (success) {
		*data = static_cast<uint8_t *>(glMapBuffer(GL_PIXEL_PACK_BUFFER, GL_READ_ONLY));
		success = gl_success("glMapBuffer");
		// Unbinding does not end the mapping; the returned pointer stays valid until
		// gs_stagesurface_unmap.
		gl_bind_buffer(GL_PIXEL_PACK_BUFFER, 0);
	}
	if (!success) {
		blog(LOG_ERROR, "stagesurf_map (GL) failed");
		return false;
	}
	*linesize = stage_line_size(surf);
	return true;
}

GL_EXPORT void gs_stagesurface_unmap(gs_stagesurf_t *surf)
{
	// glUnmapBuffer acts on whatever is bound to the target, so the surface's buffer has to be
	// bound again. The pointer from the map call is invalid afterwards.
	if (!gl_bind_buffer(GL_PIXEL_PACK_BUFFER, surf->pack_buffer))
		return;
	glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
	gl_success("glUnmapBuffer");
	gl_bind_buffer(GL_PIXEL_PACK_BUFFER, 0);
}
