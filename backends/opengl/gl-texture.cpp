// 2D, 3D and cube textures: the colour-format table, creation with optional level data,
// CPU writes into dynamic 2D textures through a pixel-unpack buffer, and the getters.

#include "gl-texture.h"

#include <cmath>

namespace {

// Translates the engine's colour formats into GL terms and manages the life of textures built from
// them. Each create function gets a record and GL name from texture_new, binds the name, lets
// gl_init_face or gl_init_face_3d define the levels, then caps the level range and unbinds; a
// failure after texture_new goes through gs_texture_destroy. Dynamic textures also own an unpack
// buffer, created before any level data is uploaded. For 2D ones, gs_texture_map hands that buffer
// to the CPU and gs_texture_unmap copies its contents into level 0, so nothing written shows in
// the texture until the unmap.
struct format_entry {
	GLenum format;
	GLint internal_format;
	GLenum type;
};

// 8-bit colour formats get sRGB internal formats; decoding is chosen per bind.
constexpr format_entry format_table[] = {
	{0, 0, 0},
	{GL_RED, GL_R8, GL_UNSIGNED_BYTE},
	{GL_RED, GL_R8, GL_UNSIGNED_BYTE},
	{GL_RGBA, GL_SRGB8_ALPHA8, GL_UNSIGNED_BYTE},
	{GL_BGRA, GL_SRGB8, GL_UNSIGNED_BYTE},
	{GL_BGRA, GL_SRGB8_ALPHA8, GL_UNSIGNED_BYTE},
	{GL_RGBA, GL_RGB10_A2, GL_UNSIGNED_INT_2_10_10_10_REV},
	{GL_RGBA, GL_RGBA16, GL_UNSIGNED_SHORT},
	{GL_RED, GL_R16, GL_UNSIGNED_SHORT},
	{GL_RGBA, GL_RGBA16F, GL_HALF_FLOAT},
	{GL_RGBA, GL_RGBA32F, GL_FLOAT},
	{GL_RG, GL_RG16F, GL_HALF_FLOAT},
	{GL_RG, GL_RG32F, GL_FLOAT},
	{GL_RED, GL_R16F, GL_HALF_FLOAT},
	{GL_RED, GL_R32F, GL_FLOAT},
	{GL_RGB, 0x83F1 /* COMPRESSED_RGBA_S3TC_DXT1 */, GL_UNSIGNED_BYTE},
	{GL_RGBA, 0x83F2 /* COMPRESSED_RGBA_S3TC_DXT3 */, GL_UNSIGNED_BYTE},
	{GL_RGBA, 0x83F3 /* COMPRESSED_RGBA_S3TC_DXT5 */, GL_UNSIGNED_BYTE},
	{GL_RG, GL_RG8, GL_UNSIGNED_BYTE},
	// Sized, so that image copies to and from the sRGB formats find them compatible; GL
	// would give the unsized forms the same storage but refuses to copy between them.
	{GL_RGBA, GL_RGBA8, GL_UNSIGNED_BYTE},
	{GL_BGRA, GL_RGB8, GL_UNSIGNED_BYTE},
	{GL_BGRA, GL_RGBA8, GL_UNSIGNED_BYTE},
	{GL_RG, GL_RG16, GL_UNSIGNED_SHORT},
};

format_entry lookup(gs_color_format format)
{
	// The enum value is the row index, so the table's order must match gs_color_format and a new
	// format needs its row at the same position. Values past the end, including negative ones that
	// wrap when cast, get zero formats instead of reading outside the table.
	const auto index = (size_t)format;
	return index < sizeof(format_table) / sizeof(format_table[0]) ? format_table[index]
								       : format_entry{0, 0, GL_UNSIGNED_BYTE};
}

} // namespace

void gl_get_format_terms(gs_color_format format, GLenum *gl_format, GLint *internal_format, GLenum *gl_type)
{
	const format_entry entry = lookup(format);
	*gl_format = entry.format;
	*internal_format = entry.internal_format;
	*gl_type = entry.type;
}

namespace {

uint32_t full_chain(uint32_t largest)
{
	// Counts the halvings down to 1 plus the base level: 256 gives 9 levels and 1920 gives 11,
	// since odd sizes round down. A size of 0 still gives 1.
	uint32_t levels = 1;
	while (largest >>= 1)
		levels++;
	return levels;
}

// Rows of a dynamic texture's unpack buffer are 4-byte aligned, as GL unpacks them.
uint32_t aligned_row(gs_color_format format, uint32_t width)
{
	// The row is computed in bits, turned into bytes and rounded up to 4: an 8-bit format 5 pixels
	// wide takes 8 bytes, a 32-bit one takes 20.
	return (gl_get_format_bpp(format) * width / 8 + 3) & ~3u;
}

gs_texture_t *texture_new(gs_device_t *device, gs_texture_type type, GLenum target, gs_color_format format,
			  uint32_t levels, uint32_t flags)
{
	gs_texture_t *tex = static_cast<gs_texture_t *>(bzalloc(sizeof(gs_texture_t)));
	const format_entry entry = lookup(format);
	tex->device = device;
	tex->type = type;
	tex->format = format;
	tex->gl_format = entry.format;
	tex->gl_internal_format = entry.internal_format;
	tex->gl_type = entry.type;
	tex->gl_target = target;
	// Stored as requested, so 0 stays 0 here even though the create functions then build a full
	// chain.
	tex->levels = levels;
	tex->gen_mipmaps = (flags & GS_TEX_BUILD_MIPMAPS) != 0;
	// Flags that a type does not support are dropped here. A cube texture is never dynamic or a
	// dummy and a 3D texture is never a render target, whatever the caller passed; the zeroed
	// record leaves those fields false.
	if (type != GS_TEXTURE_CUBE) {
		tex->is_dynamic = (flags & GS_TEX_DYNAMIC) != 0;
		tex->is_dummy = (flags & GS_TEX_GL_DUMMY) != 0;
	}
	if (type != GS_TEXTURE_3D)
		tex->is_render_target = (flags & GS_TEX_RENDER_TARGET) != 0;
	glGenTextures(1, &tex->texture);
	if (!gl_success("glGenTextures")) {
		// No GL object exists yet, so the record is simply freed; gs_texture_destroy is for
		// textures that got past this point.
		bfree(tex);
		return nullptr;
	}
	return tex;
}

bool create_unpack_buffer(gs_texture_t *tex, uint32_t size)
{
	glGenBuffers(1, &tex->unpack_buffer);
	if (!gl_success("glGenBuffers"))
		return false;
	if (!gl_bind_buffer(GL_PIXEL_UNPACK_BUFFER, tex->unpack_buffer))
		return false;
	glBufferData(GL_PIXEL_UNPACK_BUFFER, size, nullptr, GL_DYNAMIC_DRAW);
	const bool success = gl_success("glBufferData");
	// The buffer must not stay bound, even after a failed allocation: while one is bound, GL reads
	// upload pointers as offsets into it, which would break the level uploads that follow.
	return gl_bind_buffer(GL_PIXEL_UNPACK_BUFFER, 0) && success;
}

bool set_max_level_and_unbind(GLenum target, uint32_t levels)
{
	// The parameter is the index of the last level, so 9 levels set 8. GL's default maximum is far
	// higher, and a mipmapped filter would then treat a texture with fewer levels as incomplete.
	// Levels must be at least 1 here, which the callers ensure by resolving 0 first.
	const bool param = gl_tex_param_i(target, GL_TEXTURE_MAX_LEVEL, (GLint)levels - 1);
	return gl_bind_texture(target, 0) && param;
}

bool is_2d(const gs_texture_t *tex, const char *func)
{
	if (tex->type == GS_TEXTURE_2D)
		return true;
	blog(LOG_ERROR, "%s (GL) failed:  Not a 2D texture", func);
	return false;
}

} // namespace

GL_EXPORT gs_texture_t *device_texture_create(gs_device_t *device, uint32_t width, uint32_t height,
					      gs_color_format color_format, uint32_t levels, const uint8_t **data,
					      uint32_t flags)
{
	gs_texture_t *tex = texture_new(device, GS_TEXTURE_2D, GL_TEXTURE_2D, color_format, levels, flags);
	if (!tex) {
		blog(LOG_ERROR, "device_texture_create (GL) failed");
		return nullptr;
	}
	tex->width = width;
	tex->height = height;

	bool success;
	if (tex->is_dummy) {
		// A 2D dummy gets a name and a level cap of 0 but no storage from this function.
		success = gl_bind_texture(GL_TEXTURE_2D, tex->texture) && set_max_level_and_unbind(GL_TEXTURE_2D, 1);
	} else {
		const uint32_t bpp = gl_get_format_bpp(color_format);
		const bool compressed = gl_is_compressed_format(color_format);
		success = true;
		if (tex->is_dynamic) {
			// Compressed formats have no pixel rows to pad, so their size comes straight from bits
			// per pixel: 256 by 256 at 4 bits is 32768 bytes. Others use padded rows, so an 8-bit
			// 5 by 4 texture reserves 8 * 4 = 32 bytes, matching the line size gs_texture_map
			// reports.
			const uint32_t size = compressed ? bpp * width * height / 8 : aligned_row(color_format, width) * height;
			success = create_unpack_buffer(tex, size);
		}
		// Zero levels asks for the full chain, whose length depends on the longer side: 256 by 64
		// gives 9 levels.
		const uint32_t count = levels ? levels : full_chain(width > height ? width : height);
		if (success && gl_bind_texture(GL_TEXTURE_2D, tex->texture)) {
			const bool upload = gl_init_face(GL_TEXTURE_2D, tex->gl_type, count, tex->gl_format,
							 tex->gl_internal_format, compressed, width, height,
							 height * bpp * width / 8, &data);
			// The call comes before the upload result in the expression, so the texture is unbound
			// even when the upload failed.
			success = set_max_level_and_unbind(GL_TEXTURE_2D, count) && upload;
		} else {
			success = false;
		}
	}

	if (!success) {
		// The destroy function accepts a partly built texture, as it checks the buffer and texture
		// names before deleting them.
		gs_texture_destroy(tex);
		blog(LOG_ERROR, "device_texture_create (GL) failed");
		return nullptr;
	}
	return tex;
}

GL_EXPORT gs_texture_t *device_voltexture_create(gs_device_t *device, uint32_t width, uint32_t height, uint32_t depth,
						 gs_color_format color_format, uint32_t levels,
						 const uint8_t *const *data, uint32_t flags)
{
	gs_texture_t *tex = texture_new(device, GS_TEXTURE_3D, GL_TEXTURE_3D, color_format, levels, flags);
	if (!tex) {
		blog(LOG_ERROR, "device_voltexture_create (GL) failed");
		return nullptr;
	}
	tex->width = width;
	tex->height = height;
	tex->depth = depth;

	const uint32_t bpp = gl_get_format_bpp(color_format);
	const bool compressed = gl_is_compressed_format(color_format);
	bool success = true;
	if (tex->is_dummy) {
		success = gl_bind_texture(GL_TEXTURE_3D, tex->texture);
		if (success) {
			// Unlike the 2D dummy, this one has its single level defined, with null in place of
			// the data pointer.
			gl_init_face_3d(tex->gl_type, 1, tex->gl_format, tex->gl_internal_format, compressed, width, height,
					depth, color_format, nullptr);
			success = set_max_level_and_unbind(GL_TEXTURE_3D, 1);
		}
	} else {
		if (tex->is_dynamic) {
			const uint32_t size = compressed ? bpp * width * height * depth / 8
							 : aligned_row(color_format, width) * height * depth;
			success = create_unpack_buffer(tex, size);
		}
		// Depth shrinks with each level as well, so it counts towards the chain length: 32 by 32
		// by 64 needs 7 levels.
		uint32_t largest = width > height ? width : height;
		largest = largest > depth ? largest : depth;
		const uint32_t count = levels ? levels : full_chain(largest);
		if (success && gl_bind_texture(GL_TEXTURE_3D, tex->texture)) {
			const bool upload = gl_init_face_3d(tex->gl_type, count, tex->gl_format, tex->gl_internal_format,
							    compressed, width, height, depth, color_format, &data);
			success = set_max_level_and_unbind(GL_TEXTURE_3D, count) && upload;
		} else {
			success = false;
		}
	}

	if (!success) {
		gs_texture_destroy(tex);
		blog(LOG_ERROR, "device_voltexture_create (GL) failed");
		return nullptr;
	}
	return tex;
}

GL_EXPORT gs_texture_t *device_cubetexture_create(gs_device_t *device, uint32_t size, gs_color_format color_format,
						  uint32_t levels, const uint8_t **data, uint32_t flags)
{
	gs_texture_t *tex = texture_new(device, GS_TEXTURE_CUBE, GL_TEXTURE_CUBE_MAP, color_format, levels,
					flags & (GS_TEX_BUILD_MIPMAPS | GS_TEX_RENDER_TARGET));
	if (!tex) {
		blog(LOG_ERROR, "device_cubetexture_create (GL) failed");
		return nullptr;
	}
	tex->size = size;

	const uint32_t count = levels ? levels : full_chain(size);
	// No unpack buffer is involved, since texture_new never marks a cube texture dynamic.
	bool success = gl_bind_texture(GL_TEXTURE_CUBE_MAP, tex->texture);
	if (success) {
		const bool compressed = gl_is_compressed_format(color_format);
		const uint32_t level0 = size * size * gl_get_format_bpp(color_format) / 8;
		// GL numbers the six face targets consecutively from positive X, so adding the index
		// reaches each of them. A failed face does not stop the loop but makes the whole creation
		// fail. All faces are given the address of the same data variable, so any advance made in
		// one call carries over to the next.
		for (int face = 0; face < 6; face++)
			if (!gl_init_face(GL_TEXTURE_CUBE_MAP_POSITIVE_X + face, tex->gl_type, count, tex->gl_format,
					  tex->gl_internal_format, compressed, size, size, level0, &data))
				success = false;
		success = set_max_level_and_unbind(GL_TEXTURE_CUBE_MAP, count) && success;
	}

	if (!success) {
		gs_texture_destroy(tex);
		blog(LOG_ERROR, "device_cubetexture_create (GL) failed");
		return nullptr;
	}
	return tex;
}

GL_EXPORT void gs_texture_destroy(gs_texture_t *tex)
{
	if (!tex)
		return;
	if (tex->cur_sampler)
		gs_samplerstate_destroy(tex->cur_sampler);
	// A texture may be loaded in several units at once, so the loop goes through all of them
	// without stopping at the first match. A pointer left behind would refer to the freed record.
	for (gs_texture_t *&unit : tex->device->cur_textures)
		if (unit == tex)
			unit = nullptr;
	gl_texture_release_fbo(tex);
	// A later texture at the same address must not pass for the current target.
	if (tex->device->cur_render_target == tex)
		tex->device->cur_render_target = nullptr;
	if (tex->is_dynamic && !tex->is_dummy && tex->unpack_buffer)
		gl_delete_buffers(1, &tex->unpack_buffer);
	// The GL name goes after the framebuffer made for it has been released, and the record last,
	// because every earlier step still reads from it.
	if (tex->texture) {
		glDeleteTextures(1, &tex->texture);
		gl_success("glDeleteTextures");
	}
	bfree(tex);
}

GL_EXPORT void gs_voltexture_destroy(gs_texture_t *tex)
{
	gs_texture_destroy(tex);
}

GL_EXPORT void gs_cubetexture_destroy(gs_texture_t *tex)
{
	gs_texture_destroy(tex);
}

GL_EXPORT gs_texture_type device_get_texture_type(const gs_texture_t *tex)
{
	return tex->type;
}

GL_EXPORT uint32_t gs_texture_get_width(const gs_texture_t *tex)
{
	return is_2d(tex, "gs_texture_get_width") ? tex->width : 0;
}

GL_EXPORT uint32_t gs_texture_get_height(const gs_texture_t *tex)
{
	return is_2d(tex, "gs_texture_get_height") ? tex->height : 0;
}

GL_EXPORT gs_color_format gs_texture_get_color_format(const gs_texture_t *tex)
{
	return tex->format;
}

GL_EXPORT gs_color_format gs_cubetexture_get_color_format(const gs_texture_t *tex)
{
	return tex->format;
}

GL_EXPORT uint32_t gs_cubetexture_get_size(const gs_texture_t *tex)
{
	if (tex->type != GS_TEXTURE_CUBE) {
		blog(LOG_ERROR, "%s (GL) failed:  Not a cubemap texture", "gs_cubetexture_get_size");
		return 0;
	}
	return tex->size;
}

GL_EXPORT uint32_t gs_voltexture_get_width(const gs_texture_t *tex)
{
	(void)tex;
	return 0;
}

GL_EXPORT uint32_t gs_voltexture_get_height(const gs_texture_t *tex)
{
	(void)tex;
	return 0;
}

GL_EXPORT uint32_t gs_voltexture_get_depth(const gs_texture_t *tex)
{
	(void)tex;
	return 0;
}

GL_EXPORT gs_color_format gs_voltexture_get_color_format(const gs_texture_t *tex)
{
	(void)tex;
	return GS_FMT_UNKNOWN;
}

GL_EXPORT void *gs_texture_get_obj(gs_texture_t *tex)
{
	if (!is_2d(tex, "gs_texture_get_obj")) {
		blog(LOG_ERROR, "gs_texture_get_obj (GL) failed");
		return nullptr;
	}
	// This is the address of the GLuint inside the record, not the name itself, so it is valid
	// only as long as the texture exists.
	return &tex->texture;
}

GL_EXPORT bool gs_texture_is_rect(const gs_texture_t *tex)
{
	// Answered before is_2d so that asking about a 3D texture logs no error; a cube texture does
	// log one and also gets false.
	if (tex->type == GS_TEXTURE_3D)
		return false;
	if (!is_2d(tex, "gs_texture_is_rect")) {
		blog(LOG_ERROR, "gs_texture_is_rect (GL) failed");
		return false;
	}
	return tex->gl_target == GL_TEXTURE_RECTANGLE;
}

GL_EXPORT bool gs_texture_map(gs_texture_t *tex, uint8_t **ptr, uint32_t *linesize)
{
	bool success = false;
	if (!is_2d(tex, "gs_texture_map")) {
	} else if (!tex->is_dynamic) {
		blog(LOG_ERROR, "Texture is not dynamic");
	} else if (gl_bind_buffer(GL_PIXEL_UNPACK_BUFFER, tex->unpack_buffer)) {
		*ptr = static_cast<uint8_t *>(glMapBuffer(GL_PIXEL_UNPACK_BUFFER, GL_WRITE_ONLY));
		success = gl_success("glMapBuffer");
		// The mapping outlives the binding, so the caller can write through the pointer while
		// other uploads run unaffected. Rows must be written at the returned line size, which can
		// exceed the visible row.
		gl_bind_buffer(GL_PIXEL_UNPACK_BUFFER, 0);
		*linesize = aligned_row(tex->format, tex->width);
	}
	if (!success)
		blog(LOG_ERROR, "gs_texture_map (GL) failed");
	return success;
}

GL_EXPORT void gs_texture_unmap(gs_texture_t *tex)
{
	if (!is_2d(tex, "gs_texture_unmap"))
		return;
	bool success = gl_bind_buffer(GL_PIXEL_UNPACK_BUFFER, tex->unpack_buffer);
	if (success) {
		// The buffer has to be unmapped before the upload, because GL refuses to read pixels from
		// a buffer that is still mapped.
		glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
		success = gl_success("glUnmapBuffer");
	}
	success = success && gl_bind_texture(GL_TEXTURE_2D, tex->texture);
	// With the unpack buffer still bound, the null pointer below means offset 0 in it, so the
	// written pixels become level 0. Without that binding, the same call would allocate the level
	// and leave its contents undefined. Other levels are not touched.
	if (success) {
		// Dynamic rows stay 4-byte aligned, as gs_texture_map reported them.
		glTexImage2D(GL_TEXTURE_2D, 0, tex->gl_internal_format, (GLsizei)tex->width, (GLsizei)tex->height, 0,
			     tex->gl_format, tex->gl_type, nullptr);
		success = gl_success("glTexImage2D");
	}
	// Both bindings are cleared on success and failure alike, or the next texture upload would
	// read from this buffer instead of its own memory.
	gl_bind_buffer(GL_PIXEL_UNPACK_BUFFER, 0);
	gl_bind_texture(GL_TEXTURE_2D, 0);
	if (!success)
		blog(LOG_ERROR, "gs_texture_unmap (GL) failed");
}
