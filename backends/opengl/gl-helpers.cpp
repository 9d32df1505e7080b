// The error check that follows every GL call that can fail, and the buffer and level-upload
// routines that vertex, index, staging buffers and every texture kind share.

#include "gl-subsystem.h"

#include <cstring>

namespace {

// One failed call logs at most this many errors, so a lost context cannot flood the log.
constexpr int max_logged_errors = 8;

// Initial level data comes tightly packed; GL reads rows at 4-byte alignment unless told.
struct unpack_alignment_one {
	// Starts at GL's own default, so the destructor still restores a valid value if the query
	// writes nothing.
	GLint previous = 4;
	unpack_alignment_one()
	{
		glGetIntegerv(GL_UNPACK_ALIGNMENT, &previous);
		// With 4-byte alignment GL would read a 3-pixel-wide R8 image as 4 bytes per row, skewing
		// each row after the first and reading past the end of the data.
		glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
	}
	~unpack_alignment_one() { glPixelStorei(GL_UNPACK_ALIGNMENT, previous); }
};

// Compressed images are stored in whole 4x4 blocks: a 100x50 DXT1 level is 25x13 blocks,
// more than its pixel count suggests, and GL refuses any other size.
uint32_t compressed_level_size(GLint internal_format, uint32_t width, uint32_t height)
{
	const uint32_t block_bytes = internal_format == 0x83F1 /* DXT1 */ ? 8 : 16;
	// Adding 3 before dividing rounds up to whole blocks. For 100x50 DXT1 that is 25 * 13 * 8 =
	// 2600 bytes, where half a byte per pixel would give 2500.
	return ((width + 3) / 4) * ((height + 3) / 4) * block_bytes;
}

} // namespace

const char *gl_error_to_str(GLenum error)
{
	static const struct {
		GLenum code;
		const char *name;
	} names[] = {
		{GL_INVALID_ENUM, "GL_INVALID_ENUM"},
		{GL_INVALID_VALUE, "GL_INVALID_VALUE"},
		{GL_INVALID_OPERATION, "GL_INVALID_OPERATION"},
		{GL_INVALID_FRAMEBUFFER_OPERATION, "GL_INVALID_FRAMEBUFFER_OPERATION"},
		{GL_OUT_OF_MEMORY, "GL_OUT_OF_MEMORY"},
		{GL_STACK_UNDERFLOW, "GL_STACK_UNDERFLOW"},
		{GL_STACK_OVERFLOW, "GL_STACK_OVERFLOW"},
	};
	for (const auto &entry : names)
		if (entry.code == error)
			return entry.name;
	return "Unknown";
}

// Reports whether the calls since the last check went through. GL holds an error until it is read,
// so the loop drains the pending ones; one left behind would be blamed on the next call that is
// checked.
bool gl_success(const char *label)
{
	GLenum error = glGetError();
	if (error == GL_NO_ERROR)
		return true;

	int logged = 0;
	do {
		blog(LOG_ERROR, "%s failed, glGetError returned %s(0x%X)", label, gl_error_to_str(error), error);
		error = glGetError();
		if (++logged == max_logged_errors) {
			blog(LOG_ERROR, "Too many GL errors, moving on");
			break;
		}
	} while (error != GL_NO_ERROR);
	return false;
}

// Null data reserves storage without filling it. After a failure past glGenBuffers the name is
// still in *buffer, and releasing it is up to the caller. The target ends up unbound.
bool gl_create_buffer(GLenum target, GLuint *buffer, GLsizeiptr size, const GLvoid *data, GLenum usage)
{
	glGenBuffers(1, buffer);
	if (!gl_success("glGenBuffers"))
		return false;
	if (!gl_bind_buffer(target, *buffer))
		return false;
	glBufferData(target, size, data, usage);
	const bool success = gl_success("glBufferData");
	gl_bind_buffer(target, 0);
	return success;
}

bool update_buffer(GLenum target, GLuint buffer, const void *data, size_t size)
{
	if (!gl_bind_buffer(target, buffer))
		return false;
	// Invalidating lets the driver hand out new storage instead of waiting for draws that still
	// use the old contents. The old contents are lost as a whole, so a size smaller than the
	// buffer leaves the remainder undefined.
	void *ptr = glMapBufferRange(target, 0, (GLsizeiptr)size, GL_MAP_WRITE_BIT | GL_MAP_INVALIDATE_BUFFER_BIT);
	const bool success = gl_success("glMapBufferRange");
	if (success && ptr) {
		memcpy(ptr, data, size);
		glUnmapBuffer(target);
	}
	gl_bind_buffer(target, 0);
	return success;
}

// Uploads the mip chain of one face. On return *p_data has moved on by num_levels, so calls for
// successive cube faces can walk a single pointer array. Without data the levels are allocated but
// not filled.
bool gl_init_face(GLenum target, GLenum type, uint32_t num_levels, GLenum format, GLint internal_format,
		  bool compressed, uint32_t width, uint32_t height, uint32_t size, const uint8_t ***p_data)
{
	const uint8_t **data = p_data ? *p_data : nullptr;
	unpack_alignment_one alignment;
	if (compressed)
		size = compressed_level_size(internal_format, width, height);
	bool success = true;

	for (uint32_t i = 0; i < num_levels; i++) {
		const uint8_t *level = data ? *data : nullptr;
		if (compressed) {
			glCompressedTexImage2D(target, (GLint)i, (GLenum)internal_format, (GLsizei)width, (GLsizei)height, 0,
					       (GLsizei)size, level);
			// A failed level does not end the loop, so the data pointer still advances past the
			// whole face and the next face starts at its own levels.
			if (!gl_success("glCompressedTexImage2D"))
				success = false;
		} else {
			glTexImage2D(target, (GLint)i, internal_format, (GLsizei)width, (GLsizei)height, 0, format, type,
				     level);
			if (!gl_success("glTexImage2D"))
				success = false;
		}
		if (data)
			data++;
		// Sizes halve but stop at 1, as GL expects of a mip chain: 8x2, 4x1, 2x1, 1x1.
		if (width > 1)
			width /= 2;
		if (height > 1)
			height /= 2;
		size = compressed ? compressed_level_size(internal_format, width, height) : size / 4;
	}

	if (data)
		*p_data = data;
	return success;
}

// The volume counterpart of gl_init_face: depth halves along with width and height, and the data
// pointer advances in the same way.
bool gl_init_face_3d(GLenum type, uint32_t num_levels, GLenum format, GLint internal_format, bool compressed,
		     uint32_t width, uint32_t height, uint32_t depth, gs_color_format color_format,
		     const uint8_t *const **p_data)
{
	const uint8_t *const *data = p_data ? *p_data : nullptr;
	const uint32_t bpp = gl_get_format_bpp(color_format);
	unpack_alignment_one alignment;
	bool success = true;

	for (uint32_t i = 0; i < num_levels; i++) {
		const uint8_t *level = data ? *data : nullptr;
		if (compressed) {
			const uint32_t size = bpp * width * height * depth / 8;
			glCompressedTexImage3D(GL_TEXTURE_3D, (GLint)i, (GLenum)internal_format, (GLsizei)width,
					       (GLsizei)height, (GLsizei)depth, 0, (GLsizei)size, level);
			if (!gl_success("glCompressedTexImage3D"))
				success = false;
		} else {
			glTexImage3D(GL_TEXTURE_3D, (GLint)i, internal_format, (GLsizei)width, (GLsizei)height,
				     (GLsizei)depth, 0, format, type, level);
			if (!gl_success("glTexImage3D"))
				success = false;
		}
		if (data)
			data++;
		if (width > 1)
			width /= 2;
		if (height > 1)
			height /= 2;
		if (depth > 1)
			depth /= 2;
	}

	if (data)
		*p_data = data;
	return success;
}

uint32_t gl_get_format_bpp(gs_color_format format)
{
	switch (format) {
	case GS_FMT_A8:
	case GS_FMT_R8:
	case GS_FMT_DXT3:
	case GS_FMT_DXT5:
		return 8;
	case GS_FMT_RGBA16:
	case GS_FMT_RGBA16F:
	case GS_FMT_RG32F:
		return 64;
	case GS_FMT_R16:
	case GS_FMT_R16F:
	case GS_FMT_R8G8:
		return 16;
	case GS_FMT_RGBA32F:
		return 128;
	case GS_FMT_DXT1:
		return 4;
	case GS_FMT_UNKNOWN:
		return 0;
	default:
		// An unlisted format counts as 32 bits if it lies no later than GS_FMT_RG16 in the enum.
		// One added after that gives 0 until it gets a case above.
		return (uint32_t)format > (uint32_t)GS_FMT_RG16 ? 0 : 32;
	}
}

bool gl_is_compressed_format(gs_color_format format)
{
	return format == GS_FMT_DXT1 || format == GS_FMT_DXT3 || format == GS_FMT_DXT5;
}
