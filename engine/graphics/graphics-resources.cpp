// Resources of the current graphics context: textures, staging surfaces, depth buffers,
// samplers, vertex and index buffers, shaders, swap chains, timers and desktop duplicators.
// Most calls forward to the back end after the context and null tests; the engine adds the
// mipmap rule, two-texture NV12/P010 pairs, deep copies of buffer data and the swap chain's
// back-buffer minimum.

#include <string.h>

#include "foundation/bmem.h"
#include "foundation/os-file.h"
#include "graphics/graphics-internal.h"

// Forwards to an object function of the back end after the context test and the null
// test of the object; fallback otherwise.
#define FORWARD_OBJECT_RESULT(fallback, name, obj, func, ...)                                        \
	return gs_context_valid_ptr(__func__, obj, name) ? gs_cur_exports().func(obj, ##__VA_ARGS__) \
							 : (fallback)

// The do/while wrapper makes the macro a single statement, and __func__ expands in the calling
// function, so the log names the public call. Unlike FORWARD_OBJECT_RESULT it does not return, so
// code after it still runs.
#define FORWARD_OBJECT(name, obj, func, ...)                            \
	do {                                                            \
		if (gs_context_valid_ptr(__func__, obj, name))          \
			gs_cur_exports().func(obj, ##__VA_ARGS__);     \
	} while (false)

// Destroy calls ignore a null object without a log line.
#define FORWARD_DESTROY(obj, func)                               \
	do {                                                     \
		if (gs_context_valid_silent(__func__, obj))      \
			gs_cur_exports().func(obj);             \
	} while (false)

namespace {

// Subtracting 1 flips the lowest set bit and the zeros below it, so the AND is zero for a
// single-bit value: 8 & 7 is 0, while 6 & 5 is 4. Sizes 0 and 1 are refused by the first test, so
// a 1-pixel side counts as unsuitable for mipmaps.
bool is_pow2(uint32_t size)
{
	return size >= 2 && (size & (size - 1)) == 0;
}

// Mipmaps need power-of-two sizes and are never built for render targets. Returns true when
// mipmaps were dropped from a render target.
bool apply_mipmap_rule(bool pow2, uint32_t *levels, uint32_t *flags)
{
	// A level count of 0 also counts as a request for mipmaps, because only exactly 1 means none.
	const bool uses_mipmaps = (*flags & GS_TEX_BUILD_MIPMAPS) || *levels != 1;
	if (!uses_mipmaps)
		return false;

	// Size is tested before the render target flag, so a render target with an unsuitable size
	// gets the size warning and takes the path that returns false.
	if (!pow2) {
		blog(LOG_WARNING, "Cannot use mipmaps with a non-power-of-two texture.  Disabling "
				  "mipmaps for this texture.");
	} else if (*flags & GS_TEX_RENDER_TARGET) {
		blog(LOG_WARNING, "Cannot use mipmaps with render targets.  Disabling mipmaps for this texture.");
	} else {
		return false;
	}
	*flags &= ~GS_TEX_BUILD_MIPMAPS;
	*levels = 1;
	// Both dropping branches arrive here, and pow2 tells them apart: it is true only when the
	// render target branch was taken. A false result therefore does not mean that the levels and
	// flags were left alone.
	return pow2;
}

// Shared signature of the back end's NV12 and P010 pair functions, which lets one helper serve
// both formats.
typedef bool (*texture_pair_create_t)(gs_device_t *device, gs_texture_t **tex_y, gs_texture_t **tex_uv,
				      uint32_t width, uint32_t height, uint32_t flags);

// A luma texture and a half-size chroma texture of one two-plane frame.
bool texture_pair_create(const char *func, const char *kind, texture_pair_create_t backend_create,
			 enum gs_color_format format_y, enum gs_color_format format_uv, gs_texture_t **tex_y,
			 gs_texture_t **tex_uv, uint32_t width, uint32_t height, uint32_t flags)
{
	// The outputs are cleared only after both pointers pass, so every later failure leaves two
	// nulls. When this test itself fails, the caller's variables are not touched.
	if (!gs_context_valid_ptr2(func, tex_y, "tex_y", tex_uv, "tex_uv"))
		return false;
	*tex_y = nullptr;
	*tex_uv = nullptr;

	// Chroma has half the size in each direction, so an odd side would lose its last column or row
	// in the division: a width of 5 would give a chroma width of 2.
	if ((width & 1) || (height & 1)) {
		blog(LOG_ERROR, "%s textures must have dimensions divisible by 2.", kind);
		return false;
	}
	// A missing or failing back-end pair function is not an error; control falls through to two
	// separate textures. For 1920x1080 these are a 1920x1080 luma and a 960x540 chroma texture.
	if (backend_create && backend_create(gs_cur_device(), tex_y, tex_uv, width, height, flags))
		return true;

	*tex_y = gs_texture_create(width, height, format_y, 1, nullptr, flags);
	*tex_uv = gs_texture_create(width / 2, height / 2, format_uv, 1, nullptr, flags);
	if (*tex_y && *tex_uv)
		return true;

	// The caller gets both textures or neither. One of these may be null, which gs_texture_destroy
	// ignores, so the one that was created is released without asking which it is.
	gs_texture_destroy(*tex_y);
	gs_texture_destroy(*tex_uv);
	*tex_y = nullptr;
	*tex_uv = nullptr;
	return false;
}

// Shared signature of the back end's NV12 and P010 staging functions; one surface holds both
// planes, so a single pointer is returned.
typedef gs_stagesurf_t *(*stagesurf_create_t)(gs_device_t *device, uint32_t width, uint32_t height);

// Unlike texture_pair_create there is no fallback built from separate surfaces: when the back end
// lacks the function the result is null, with no log line. Here func and kind serve only the log
// messages.
gs_stagesurf_t *stagesurf_pair_create(const char *func, const char *kind, stagesurf_create_t backend_create,
				      uint32_t width, uint32_t height)
{
	if (!gs_context_valid(func))
		return nullptr;
	if ((width & 1) || (height & 1)) {
		blog(LOG_ERROR, "%s textures must have dimensions divisible by 2.", kind);
		return nullptr;
	}
	return backend_create ? backend_create(gs_cur_device(), width, height) : nullptr;
}

// A null source stays null, so a vertex attribute that is absent in the original is absent in the
// copy as well. Otherwise the result is a new allocation of its own.
void *copy_array(const void *src, size_t size)
{
	return src ? bmemdup(src, size) : nullptr;
}

// Makes a deep copy in which the record, each attribute array and each texture coordinate set have
// their own allocation. Nothing in the result points into data, so the caller may change or free
// the original afterwards. The caller of this helper must pass a non-null record.
struct gs_vertex_data *vertex_data_copy(const struct gs_vertex_data *data)
{
	const size_t n = data->num;
	// Zeroed memory matters here: tvarray is assigned only when the source has coordinate sets and
	// otherwise has to read as null.
	struct gs_vertex_data *copy = static_cast<struct gs_vertex_data *>(bzalloc(sizeof(struct gs_vertex_data)));
	copy->num = n;
	copy->points = static_cast<struct vec3 *>(copy_array(data->points, n * sizeof(struct vec3)));
	copy->normals = static_cast<struct vec3 *>(copy_array(data->normals, n * sizeof(struct vec3)));
	copy->tangents = static_cast<struct vec3 *>(copy_array(data->tangents, n * sizeof(struct vec3)));
	copy->colors = static_cast<uint32_t *>(copy_array(data->colors, n * sizeof(uint32_t)));
	copy->num_tex = data->num_tex;
	if (data->tvarray && data->num_tex) {
		copy->tvarray = static_cast<struct gs_texcoord_array *>(
			bzalloc(data->num_tex * sizeof(struct gs_texcoord_array)));
		for (size_t i = 0; i < data->num_tex; i++) {
			const struct gs_texcoord_array &set = data->tvarray[i];
			copy->tvarray[i].width = set.width;
			// The width is the number of floats per vertex, so a set of width 2 for 4 vertices
			// takes 2 * 4 * 4 = 32 bytes. A set without an array keeps its width and a null array.
			copy->tvarray[i].array = copy_array(set.array, set.width * n * sizeof(float));
		}
	}
	return copy;
}

// Matches the public gs_vertexshader_create and gs_pixelshader_create, so the source read from a
// file passes through the same tests as source given directly.
typedef gs_shader_t *(*shader_create_t)(const char *shader, const char *file, char **error_string);

gs_shader_t *shader_create_from_file(const char *func, const char *kind, shader_create_t create, const char *file,
				     char **error_string)
{
	if (!gs_context_valid_ptr(func, file, "file"))
		return nullptr;
	// The text is a heap buffer owned by this function. A null result covers a file that cannot be
	// read and ends the call with a log line before any shader is attempted.
	char *text = os_quick_read_utf8_file(file);
	if (!text) {
		blog(LOG_ERROR, "Could not load %s shader file '%s'", kind, file);
		return nullptr;
	}
	// The path goes along as the shader's file argument, next to the text. The text is freed right
	// after the call whether or not a shader was made, so create must not keep a pointer to it.
	gs_shader_t *shader = create(text, file, error_string);
	bfree(text);
	return shader;
}

} // namespace

/* ---- textures ---- */

uint32_t gs_get_format_bpp(enum gs_color_format format)
{
	// The result is in bits, not bytes, which is what allows 4 for DXT1, whose blocks store 16
	// pixels in 64 bits. An unknown format gives 0, so callers that divide by the result must test
	// it.
	switch (format) {
	case GS_FMT_UNKNOWN:
		return 0;
	case GS_FMT_DXT1:
		return 4;
	case GS_FMT_A8:
	case GS_FMT_R8:
	case GS_FMT_DXT3:
	case GS_FMT_DXT5:
		return 8;
	case GS_FMT_R16:
	case GS_FMT_R16F:
	case GS_FMT_R8G8:
		return 16;
	case GS_FMT_RGBA16:
	case GS_FMT_RGBA16F:
	case GS_FMT_RG32F:
		return 64;
	case GS_FMT_RGBA32F:
		return 128;
	// Formats without a case of their own are taken as 32 bits up to GS_FMT_RG16, and values
	// beyond it give 0. A new format of another size needs its own case, and one numbered after
	// GS_FMT_RG16 needs the bound moved or a case.
	default:
		// Unsigned, so that a negative value counts as outside the enumeration too.
		return (uint32_t)format > GS_FMT_RG16 ? 0 : 32;
	}
}

gs_texture_t *gs_texture_create(uint32_t width, uint32_t height, enum gs_color_format color_format, uint32_t levels,
				const uint8_t **data, uint32_t flags)
{
	if (!gs_context_valid("gs_texture_create"))
		return nullptr;
	// A 2D render target keeps its initial data when mipmaps are dropped.
	apply_mipmap_rule(is_pow2(width) && is_pow2(height), &levels, &flags);
	return gs_cur_exports().device_texture_create(gs_cur_device(), width, height, color_format, levels, data,
						      flags);
}

gs_texture_t *gs_cubetexture_create(uint32_t size, enum gs_color_format color_format, uint32_t levels,
				    const uint8_t **data, uint32_t flags)
{
	if (!gs_context_valid("gs_cubetexture_create"))
		return nullptr;
	// Dropping mipmaps from a render target also discards its initial data, in contrast to
	// gs_texture_create. A cube whose size is not a power of two loses its mipmaps too but keeps
	// its data, because the rule returns false for it.
	if (apply_mipmap_rule(is_pow2(size), &levels, &flags))
		data = nullptr;
	return gs_cur_exports().device_cubetexture_create(gs_cur_device(), size, color_format, levels, data, flags);
}

gs_texture_t *gs_voltexture_create(uint32_t width, uint32_t height, uint32_t depth, enum gs_color_format color_format,
				   uint32_t levels, const uint8_t *const *data, uint32_t flags)
{
	if (!gs_context_valid("gs_voltexture_create"))
		return nullptr;
	// No mipmap rule is applied to volume textures; levels and flags reach the back end exactly as
	// given.
	return gs_cur_exports().device_voltexture_create(gs_cur_device(), width, height, depth, color_format, levels,
							 data, flags);
}

bool gs_texture_create_nv12(gs_texture_t **tex_y, gs_texture_t **tex_uv, uint32_t width, uint32_t height,
			    uint32_t flags)
{
	// This argument is evaluated before texture_pair_create can test the context, and
	// gs_cur_exports dereferences the current object. The conditional passes null instead, and the
	// helper then logs the missing context and returns false.
	return texture_pair_create("gs_texture_create_nv12", "NV12",
				   gs_current_context ? gs_cur_exports().device_texture_create_nv12 : nullptr,
				   GS_FMT_R8, GS_FMT_R8G8, tex_y, tex_uv, width, height, flags);
}

bool gs_texture_create_p010(gs_texture_t **tex_y, gs_texture_t **tex_uv, uint32_t width, uint32_t height,
			    uint32_t flags)
{
	// Same path as NV12 with 16 bits per channel: one channel for luma and two for chroma. The
	// conditional guards the table read for the same reason as there.
	return texture_pair_create("gs_texture_create_p010", "P010",
				   gs_current_context ? gs_cur_exports().device_texture_create_p010 : nullptr,
				   GS_FMT_R16, GS_FMT_RG16, tex_y, tex_uv, width, height, flags);
}

gs_texture_t *gs_texture_create_gdi(uint32_t width, uint32_t height)
{
	// The context has to be tested first, since reading the table goes through the current object.
	// A back end without this function yields null silently, so only a missing context leaves a
	// log line.
	if (!gs_context_valid("gs_texture_create_gdi") || !gs_cur_exports().device_texture_create_gdi)
		return nullptr;
	return gs_cur_exports().device_texture_create_gdi(gs_cur_device(), width, height);
}

gs_texture_t *gs_texture_open_shared(uint32_t handle)
{
	if (!gs_context_valid("gs_texture_open_shared") || !gs_cur_exports().device_texture_open_shared)
		return nullptr;
	return gs_cur_exports().device_texture_open_shared(gs_cur_device(), handle);
}

gs_texture_t *gs_texture_open_nt_shared(uint32_t handle)
{
	// This has its own table entry, separate from gs_texture_open_shared, so a back end may
	// support one kind of handle and not the other.
	if (!gs_context_valid("gs_texture_open_nt_shared") || !gs_cur_exports().device_texture_open_nt_shared)
		return nullptr;
	return gs_cur_exports().device_texture_open_nt_shared(gs_cur_device(), handle);
}

gs_texture_t *gs_texture_wrap_obj(void *obj)
{
	// The object is not tested for null here; it goes to the back end as given.
	if (!gs_context_valid("gs_texture_wrap_obj") || !gs_cur_exports().device_texture_wrap_obj)
		return nullptr;
	return gs_cur_exports().device_texture_wrap_obj(gs_cur_device(), obj);
}

uint32_t gs_texture_get_shared_handle(gs_texture_t *tex)
{
	// GS_INVALID_HANDLE stands for three cases: no context, a null texture, and a back end without
	// shared handles. Compare with it rather than with 0.
	if (!gs_context_valid_ptr("gs_texture_get_shared_handle", tex, "tex") ||
	    !gs_cur_exports().device_texture_get_shared_handle)
		return GS_INVALID_HANDLE;
	return gs_cur_exports().device_texture_get_shared_handle(tex);
}

int gs_texture_acquire_sync(gs_texture_t *tex, uint64_t key, uint32_t ms)
{
	// The -1 is produced here when the context, the texture or the back-end function is missing.
	// Any other outcome, including a timeout, is whatever the back end returns.
	if (!gs_context_valid_ptr("gs_texture_acquire_sync", tex, "tex") ||
	    !gs_cur_exports().device_texture_acquire_sync)
		return -1;
	return gs_cur_exports().device_texture_acquire_sync(tex, key, ms);
}

int gs_texture_release_sync(gs_texture_t *tex, uint64_t key)
{
	if (!gs_context_valid_ptr("gs_texture_release_sync", tex, "tex") ||
	    !gs_cur_exports().device_texture_release_sync)
		return -1;
	return gs_cur_exports().device_texture_release_sync(tex, key);
}

void gs_texture_destroy(gs_texture_t *tex)
{
	// The context is tested before the pointer, so destroying null is silent only while a context
	// is current; outside one, the context line is still logged.
	FORWARD_DESTROY(tex, gs_texture_destroy);
}

uint32_t gs_texture_get_width(const gs_texture_t *tex)
{
	FORWARD_OBJECT_RESULT(0, "tex", tex, gs_texture_get_width);
}

uint32_t gs_texture_get_height(const gs_texture_t *tex)
{
	FORWARD_OBJECT_RESULT(0, "tex", tex, gs_texture_get_height);
}

enum gs_color_format gs_texture_get_color_format(const gs_texture_t *tex)
{
	FORWARD_OBJECT_RESULT(GS_FMT_UNKNOWN, "tex", tex, gs_texture_get_color_format);
}

bool gs_texture_map(gs_texture_t *tex, uint8_t **ptr, uint32_t *linesize)
{
	// On a failed test neither output is written, so ptr and linesize may be read only after a
	// true result. Each successful map is to be followed by gs_texture_unmap.
	if (!gs_context_valid_ptr3("gs_texture_map", tex, "tex", ptr, "ptr", linesize, "linesize"))
		return false;
	return gs_cur_exports().gs_texture_map(tex, ptr, linesize);
}

void gs_texture_unmap(gs_texture_t *tex)
{
	FORWARD_OBJECT("tex", tex, gs_texture_unmap);
}

bool gs_texture_is_rect(const gs_texture_t *tex)
{
	// A back end that does not provide this query is treated as having no rectangle textures.
	if (!gs_context_valid_ptr("gs_texture_is_rect", tex, "tex") || !gs_cur_exports().gs_texture_is_rect)
		return false;
	return gs_cur_exports().gs_texture_is_rect(tex);
}

void *gs_texture_get_obj(gs_texture_t *tex)
{
	FORWARD_OBJECT_RESULT(nullptr, "tex", tex, gs_texture_get_obj);
}

void gs_texture_set_image(gs_texture_t *tex, const uint8_t *data, uint32_t linesize, bool invert)
{
	if (!gs_context_valid_ptr2("gs_texture_set_image", tex, "tex", data, "data"))
		return;

	uint8_t *ptr;
	uint32_t linesize_out;
	// The mapped row size is chosen by the back end and may differ from the caller's, which is why
	// it is fetched before copying. When mapping fails there is nothing to unmap, so the early
	// return is complete.
	if (!gs_texture_map(tex, &ptr, &linesize_out))
		return;

	const uint32_t height = gs_texture_get_height(tex);
	// Copying the smaller of the two row sizes keeps reads inside the source row and writes inside
	// the mapped row. With 400 source bytes and a mapped row of 512, 400 are copied and the last
	// 112 are left as they were.
	const size_t row_copy = linesize < linesize_out ? linesize : linesize_out;
	// Rows are read from the bottom up: with a height of 4, destination rows 0 to 3 take source
	// rows 3, 2, 1 and 0. The size_t casts make the offsets pointer-sized, so on a 64-bit build
	// large images do not wrap at 32 bits.
	if (invert) {
		for (uint32_t row = 0; row < height; row++)
			memcpy(ptr + (size_t)row * linesize_out, data + (size_t)(height - row - 1) * linesize, row_copy);
	} else if (linesize == linesize_out) {
		// Equal row sizes allow one block copy. It includes any padding of the last row, so data
		// must hold the full linesize * height bytes.
		memcpy(ptr, data, (size_t)linesize * height);
	} else {
		for (uint32_t row = 0; row < height; row++)
			memcpy(ptr + (size_t)row * linesize_out, data + (size_t)row * linesize, row_copy);
	}

	gs_texture_unmap(tex);
}

void *gs_texture_get_dc(gs_texture_t *gdi_tex)
{
	if (!gs_context_valid_ptr("gs_texture_get_dc", gdi_tex, "gdi_tex") || !gs_cur_exports().gs_texture_get_dc)
		return nullptr;
	return gs_cur_exports().gs_texture_get_dc(gdi_tex);
}

void gs_texture_release_dc(gs_texture_t *gdi_tex)
{
	// Like gs_texture_get_dc this depends on an optional entry; without it the call does nothing,
	// and no device context was handed out by that function either.
	if (gs_context_valid_ptr("gs_texture_release_dc", gdi_tex, "gdi_tex") && gs_cur_exports().gs_texture_release_dc)
		gs_cur_exports().gs_texture_release_dc(gdi_tex);
}

enum gs_texture_type gs_get_texture_type(const gs_texture_t *texture)
{
	// The fallback is also a valid answer, so GS_TEXTURE_2D alone does not prove that the texture
	// was valid.
	FORWARD_OBJECT_RESULT(GS_TEXTURE_2D, "texture", texture, device_get_texture_type);
}

void gs_cubetexture_destroy(gs_texture_t *cubetex)
{
	FORWARD_DESTROY(cubetex, gs_cubetexture_destroy);
}

uint32_t gs_cubetexture_get_size(const gs_texture_t *cubetex)
{
	FORWARD_OBJECT_RESULT(0, "cubetex", cubetex, gs_cubetexture_get_size);
}

enum gs_color_format gs_cubetexture_get_color_format(const gs_texture_t *cubetex)
{
	FORWARD_OBJECT_RESULT(GS_FMT_UNKNOWN, "cubetex", cubetex, gs_cubetexture_get_color_format);
}

void gs_cubetexture_set_image(gs_texture_t *cubetex, uint32_t side, const void *data, uint32_t linesize, bool invert)
{
	gs_context_valid("gs_cubetexture_set_image");
}

void gs_voltexture_destroy(gs_texture_t *voltex)
{
	FORWARD_DESTROY(voltex, gs_voltexture_destroy);
}

uint32_t gs_voltexture_get_width(const gs_texture_t *voltex)
{
	FORWARD_OBJECT_RESULT(0, "voltex", voltex, gs_voltexture_get_width);
}

uint32_t gs_voltexture_get_height(const gs_texture_t *voltex)
{
	FORWARD_OBJECT_RESULT(0, "voltex", voltex, gs_voltexture_get_height);
}

uint32_t gs_voltexture_get_depth(const gs_texture_t *voltex)
{
	FORWARD_OBJECT_RESULT(0, "voltex", voltex, gs_voltexture_get_depth);
}

enum gs_color_format gs_voltexture_get_color_format(const gs_texture_t *voltex)
{
	FORWARD_OBJECT_RESULT(GS_FMT_UNKNOWN, "voltex", voltex, gs_voltexture_get_color_format);
}

void gs_copy_texture(gs_texture_t *dst, gs_texture_t *src)
{
	if (gs_context_valid_ptr2("gs_copy_texture", dst, "dst", src, "src"))
		gs_cur_exports().device_copy_texture(gs_cur_device(), dst, src);
}

void gs_copy_texture_region(gs_texture_t *dst, uint32_t dst_x, uint32_t dst_y, gs_texture_t *src, uint32_t src_x,
			    uint32_t src_y, uint32_t src_w, uint32_t src_h)
{
	// Coordinates and sizes are forwarded unchecked; only the two texture pointers are tested, dst
	// first.
	if (gs_context_valid_ptr2("gs_copy_texture_region", dst, "dst", src, "src"))
		gs_cur_exports().device_copy_texture_region(gs_cur_device(), dst, dst_x, dst_y, src, src_x, src_y,
							    src_w, src_h);
}

void gs_stage_texture(gs_stagesurf_t *dst, gs_texture_t *src)
{
	// The destination is a staging surface and not a texture; its contents are then reached
	// through gs_stagesurface_map.
	if (gs_context_valid_ptr2("gs_stage_texture", dst, "dst", src, "src"))
		gs_cur_exports().device_stage_texture(gs_cur_device(), dst, src);
}

/* ---- staging surfaces, depth buffers, samplers ---- */

gs_stagesurf_t *gs_stagesurface_create(uint32_t width, uint32_t height, enum gs_color_format color_format)
{
	if (!gs_context_valid("gs_stagesurface_create"))
		return nullptr;
	return gs_cur_exports().device_stagesurface_create(gs_cur_device(), width, height, color_format);
}

gs_stagesurf_t *gs_stagesurface_create_nv12(uint32_t width, uint32_t height)
{
	// The table is read while the arguments are built, before stagesurf_pair_create tests the
	// context, so the conditional is needed to avoid a null dereference.
	return stagesurf_pair_create("gs_stagesurface_create_nv12", "NV12",
				     gs_current_context ? gs_cur_exports().device_stagesurface_create_nv12 : nullptr,
				     width, height);
}

gs_stagesurf_t *gs_stagesurface_create_p010(uint32_t width, uint32_t height)
{
	return stagesurf_pair_create("gs_stagesurface_create_p010", "P010",
				     gs_current_context ? gs_cur_exports().device_stagesurface_create_p010 : nullptr,
				     width, height);
}

void gs_stagesurface_destroy(gs_stagesurf_t *stagesurf)
{
	FORWARD_DESTROY(stagesurf, gs_stagesurface_destroy);
}

uint32_t gs_stagesurface_get_width(const gs_stagesurf_t *stagesurf)
{
	FORWARD_OBJECT_RESULT(0, "stagesurf", stagesurf, gs_stagesurface_get_width);
}

uint32_t gs_stagesurface_get_height(const gs_stagesurf_t *stagesurf)
{
	FORWARD_OBJECT_RESULT(0, "stagesurf", stagesurf, gs_stagesurface_get_height);
}

enum gs_color_format gs_stagesurface_get_color_format(const gs_stagesurf_t *stagesurf)
{
	FORWARD_OBJECT_RESULT(GS_FMT_UNKNOWN, "stagesurf", stagesurf, gs_stagesurface_get_color_format);
}

bool gs_stagesurface_map(gs_stagesurf_t *stagesurf, uint8_t **data, uint32_t *linesize)
{
	// All three pointers are required. False can come from these tests or from the back end, and
	// after false no unmap is due.
	if (!gs_context_valid_ptr3("gs_stagesurface_map", stagesurf, "stagesurf", data, "data", linesize, "linesize"))
		return false;
	return gs_cur_exports().gs_stagesurface_map(stagesurf, data, linesize);
}

void gs_stagesurface_unmap(gs_stagesurf_t *stagesurf)
{
	FORWARD_OBJECT("stagesurf", stagesurf, gs_stagesurface_unmap);
}

gs_zstencil_t *gs_zstencil_create(uint32_t width, uint32_t height, enum gs_zstencil_format format)
{
	if (!gs_context_valid("gs_zstencil_create"))
		return nullptr;
	return gs_cur_exports().device_zstencil_create(gs_cur_device(), width, height, format);
}

void gs_zstencil_destroy(gs_zstencil_t *zstencil)
{
	FORWARD_DESTROY(zstencil, gs_zstencil_destroy);
}

gs_samplerstate_t *gs_samplerstate_create(const struct gs_sampler_desc *info)
{
	if (!gs_context_valid_ptr("gs_samplerstate_create", info, "info"))
		return nullptr;
	return gs_cur_exports().device_samplerstate_create(gs_cur_device(), info);
}

void gs_samplerstate_destroy(gs_samplerstate_t *samplerstate)
{
	FORWARD_DESTROY(samplerstate, gs_samplerstate_destroy);
}

/* ---- vertex and index buffers ---- */

gs_vertbuffer_t *gs_vertexbuffer_create(struct gs_vertex_data *data, uint32_t flags)
{
	if (!gs_context_valid("gs_vertexbuffer_create"))
		return nullptr;
	// With the duplicate flag the back end receives a deep copy and the caller keeps its own data.
	// Without it the caller's record itself is passed on, so its arrays must suit whatever the
	// back end does with them. Null or empty data is never copied and goes through as it is.
	if ((flags & GS_TEX_DUPLICATE_DATA) && data && data->num)
		data = vertex_data_copy(data);
	return gs_cur_exports().device_vertexbuffer_create(gs_cur_device(), data, flags);
}

void gs_vertexbuffer_destroy(gs_vertbuffer_t *vertbuffer)
{
	FORWARD_DESTROY(vertbuffer, gs_vertexbuffer_destroy);
}

void gs_vertexbuffer_flush(gs_vertbuffer_t *vertbuffer)
{
	FORWARD_OBJECT("vertbuffer", vertbuffer, gs_vertexbuffer_flush);
}

void gs_vertexbuffer_flush_direct(gs_vertbuffer_t *vertbuffer, const struct gs_vertex_data *data)
{
	// Here the vertices come from the caller's record, whereas gs_vertexbuffer_flush passes
	// nothing but the buffer, so data must not be null.
	if (gs_context_valid_ptr2("gs_vertexbuffer_flush_direct", vertbuffer, "vertbuffer", data, "data"))
		gs_cur_exports().gs_vertexbuffer_flush_direct(vertbuffer, data);
}

struct gs_vertex_data *gs_vertexbuffer_get_data(const gs_vertbuffer_t *vertbuffer)
{
	FORWARD_OBJECT_RESULT(nullptr, "vertbuffer", vertbuffer, gs_vertexbuffer_get_data);
}

gs_indexbuffer_t *gs_indexbuffer_create(enum gs_index_type type, void *indices, size_t num, uint32_t flags)
{
	if (!gs_context_valid("gs_indexbuffer_create"))
		return nullptr;
	// The byte count follows the index type: 6 indices take 24 bytes as GS_UNSIGNED_LONG and 12
	// otherwise. The copy leaves the caller's array with the caller; without the flag, or with no
	// indices, the pointer is passed on unchanged.
	if ((flags & GS_TEX_DUPLICATE_DATA) && indices && num)
		indices = bmemdup(indices, num * (type == GS_UNSIGNED_LONG ? 4 : 2));
	return gs_cur_exports().device_indexbuffer_create(gs_cur_device(), type, indices, num, flags);
}

void gs_indexbuffer_destroy(gs_indexbuffer_t *indexbuffer)
{
	FORWARD_DESTROY(indexbuffer, gs_indexbuffer_destroy);
}

void gs_indexbuffer_flush(gs_indexbuffer_t *indexbuffer)
{
	FORWARD_OBJECT("indexbuffer", indexbuffer, gs_indexbuffer_flush);
}

void gs_indexbuffer_flush_direct(gs_indexbuffer_t *indexbuffer, const void *data)
{
	// No element count is passed along, so the caller must supply as many indices, of the same
	// type, as the buffer expects.
	if (gs_context_valid_ptr2("gs_indexbuffer_flush_direct", indexbuffer, "indexbuffer", data, "data"))
		gs_cur_exports().gs_indexbuffer_flush_direct(indexbuffer, data);
}

void *gs_indexbuffer_get_data(const gs_indexbuffer_t *indexbuffer)
{
	FORWARD_OBJECT_RESULT(nullptr, "indexbuffer", indexbuffer, gs_indexbuffer_get_data);
}

size_t gs_indexbuffer_get_num_indices(const gs_indexbuffer_t *indexbuffer)
{
	FORWARD_OBJECT_RESULT(0, "indexbuffer", indexbuffer, gs_indexbuffer_get_num_indices);
}

enum gs_index_type gs_indexbuffer_get_type(const gs_indexbuffer_t *indexbuffer)
{
	// GS_UNSIGNED_SHORT is returned for a null buffer too, so test the pointer beforehand if the
	// difference matters.
	FORWARD_OBJECT_RESULT(GS_UNSIGNED_SHORT, "indexbuffer", indexbuffer, gs_indexbuffer_get_type);
}

/* ---- shaders ---- */

gs_shader_t *gs_vertexshader_create(const char *shader, const char *file, char **error_string)
{
	// Only the source text is required here; file and error_string are forwarded untested.
	if (!gs_context_valid_ptr("gs_vertexshader_create", shader, "shader"))
		return nullptr;
	return gs_cur_exports().device_vertexshader_create(gs_cur_device(), shader, file, error_string);
}

gs_shader_t *gs_pixelshader_create(const char *shader, const char *file, char **error_string)
{
	if (!gs_context_valid_ptr("gs_pixelshader_create", shader, "shader"))
		return nullptr;
	return gs_cur_exports().device_pixelshader_create(gs_cur_device(), shader, file, error_string);
}

gs_shader_t *gs_vertexshader_create_from_file(const char *file, char **error_string)
{
	// The public create function is handed over as a callback. It tests the context a second time,
	// which is harmless, and it supplies the device that the helper does not deal with.
	return shader_create_from_file("gs_vertexshader_create_from_file", "vertex", gs_vertexshader_create, file,
				       error_string);
}

gs_shader_t *gs_pixelshader_create_from_file(const char *file, char **error_string)
{
	return shader_create_from_file("gs_pixelshader_create_from_file", "pixel", gs_pixelshader_create, file,
				       error_string);
}

void gs_shader_destroy(gs_shader_t *shader)
{
	FORWARD_DESTROY(shader, gs_shader_destroy);
}

int gs_shader_get_num_params(const gs_shader_t *shader)
{
	FORWARD_OBJECT_RESULT(0, "shader", shader, gs_shader_get_num_params);
}

gs_sparam_t *gs_shader_get_param_by_idx(gs_shader_t *shader, uint32_t param)
{
	// The index travels through the macro's variable arguments and is not compared with
	// gs_shader_get_num_params here.
	FORWARD_OBJECT_RESULT(nullptr, "shader", shader, gs_shader_get_param_by_idx, param);
}

gs_sparam_t *gs_shader_get_param_by_name(gs_shader_t *shader, const char *name)
{
	// A null name is logged and gives null, so a null result may mean a bad argument as well as
	// whatever the back end reports with it.
	if (!gs_context_valid_ptr2("gs_shader_get_param_by_name", shader, "shader", name, "name"))
		return nullptr;
	return gs_cur_exports().gs_shader_get_param_by_name(shader, name);
}

gs_sparam_t *gs_shader_get_viewproj_matrix(const gs_shader_t *shader)
{
	FORWARD_OBJECT_RESULT(nullptr, "shader", shader, gs_shader_get_viewproj_matrix);
}

gs_sparam_t *gs_shader_get_world_matrix(const gs_shader_t *shader)
{
	FORWARD_OBJECT_RESULT(nullptr, "shader", shader, gs_shader_get_world_matrix);
}

void gs_shader_get_param_info(const gs_sparam_t *param, struct gs_shader_param_desc *info)
{
	if (gs_context_valid_ptr2("gs_shader_get_param_info", param, "param", info, "info"))
		gs_cur_exports().gs_shader_get_param_info(param, info);
}

void gs_shader_set_bool(gs_sparam_t *param, bool val)
{
	// Scalars are passed by value and need no test of their own, so the object macro with one
	// extra argument is enough.
	FORWARD_OBJECT("param", param, gs_shader_set_bool, val);
}

void gs_shader_set_float(gs_sparam_t *param, float val)
{
	FORWARD_OBJECT("param", param, gs_shader_set_float, val);
}

void gs_shader_set_int(gs_sparam_t *param, int val)
{
	FORWARD_OBJECT("param", param, gs_shader_set_int, val);
}

// Setters whose value is passed by pointer test the value as well.
#define FORWARD_SHADER_VALUE(func, param, val)                                   \
	do {                                                                     \
		if (gs_context_valid_ptr2(#func, param, "param", val, "val"))   \
			gs_cur_exports().func(param, val);                      \
	} while (false)

void gs_shader_set_matrix3(gs_sparam_t *param, const struct matrix3 *val)
{
	// The macro turns the function name into the log text, so its first argument must be the name
	// of the enclosing function. A null value is logged and the parameter keeps what it had.
	FORWARD_SHADER_VALUE(gs_shader_set_matrix3, param, val);
}

void gs_shader_set_matrix4(gs_sparam_t *param, const struct matrix4 *val)
{
	FORWARD_SHADER_VALUE(gs_shader_set_matrix4, param, val);
}

void gs_shader_set_vec2(gs_sparam_t *param, const struct vec2 *val)
{
	FORWARD_SHADER_VALUE(gs_shader_set_vec2, param, val);
}

void gs_shader_set_vec3(gs_sparam_t *param, const struct vec3 *val)
{
	FORWARD_SHADER_VALUE(gs_shader_set_vec3, param, val);
}

void gs_shader_set_vec4(gs_sparam_t *param, const struct vec4 *val)
{
	FORWARD_SHADER_VALUE(gs_shader_set_vec4, param, val);
}

void gs_shader_set_texture(gs_sparam_t *param, gs_texture_t *val)
{
	// The texture is deliberately outside the null test: FORWARD_OBJECT checks param only, so a
	// null texture reaches the back end instead of being rejected as a null matrix or vector would
	// be.
	FORWARD_OBJECT("param", param, gs_shader_set_texture, val);
}

void gs_shader_set_val(gs_sparam_t *param, const void *val, size_t size)
{
	// The size is not checked against the parameter, so the caller must make sure that val really
	// holds that much data.
	if (gs_context_valid_ptr2("gs_shader_set_val", param, "param", val, "val"))
		gs_cur_exports().gs_shader_set_val(param, val, size);
}

void gs_shader_set_default(gs_sparam_t *param)
{
	FORWARD_OBJECT("param", param, gs_shader_set_default);
}

void gs_shader_set_next_sampler(gs_sparam_t *param, gs_samplerstate_t *sampler)
{
	// As with gs_shader_set_texture, only param is tested and a null sampler is forwarded.
	FORWARD_OBJECT("param", param, gs_shader_set_next_sampler, sampler);
}

/* ---- swap chains, timers, desktop duplication ---- */

gs_swapchain_t *gs_swapchain_create(const struct gs_swap_chain_desc *desc)
{
	if (!gs_context_valid_ptr("gs_swapchain_create", desc, "desc"))
		return nullptr;
	// The description is const for the caller, so the minimum is applied to a local copy. That
	// copy lives only until this function returns, so a back end must copy the fields it wants to
	// keep and not the pointer.
	struct gs_swap_chain_desc copy = *desc;
	// A count of 0 becomes 1, while larger counts such as 2 pass unchanged.
	if (copy.num_backbuffers == 0)
		copy.num_backbuffers = 1;
	return gs_cur_exports().device_swapchain_create(gs_cur_device(), &copy);
}

void gs_swapchain_destroy(gs_swapchain_t *swapchain)
{
	FORWARD_DESTROY(swapchain, gs_swapchain_destroy);
}

gs_timer_t *gs_timer_create(void)
{
	return gs_context_valid("gs_timer_create") ? gs_cur_exports().device_timer_create(gs_cur_device()) : nullptr;
}

gs_timer_range_t *gs_timer_range_create(void)
{
	return gs_context_valid("gs_timer_range_create") ? gs_cur_exports().device_timer_range_create(gs_cur_device())
							 : nullptr;
}

void gs_timer_destroy(gs_timer_t *timer)
{
	FORWARD_DESTROY(timer, gs_timer_destroy);
}

void gs_timer_begin(gs_timer_t *timer)
{
	// The destroy macro is used here only for its silent null test; nothing is destroyed. A caller
	// whose timer could not be created can therefore still call begin and end without filling the
	// log.
	FORWARD_DESTROY(timer, gs_timer_begin);
}

void gs_timer_end(gs_timer_t *timer)
{
	FORWARD_DESTROY(timer, gs_timer_end);
}

bool gs_timer_get_data(gs_timer_t *timer, uint64_t *ticks)
{
	// Unlike begin and end, reading a null timer is logged. On false from this test, ticks has not
	// been written.
	if (!gs_context_valid_ptr2("gs_timer_get_data", timer, "timer", ticks, "ticks"))
		return false;
	return gs_cur_exports().gs_timer_get_data(timer, ticks);
}

void gs_timer_range_destroy(gs_timer_range_t *range)
{
	FORWARD_DESTROY(range, gs_timer_range_destroy);
}

void gs_timer_range_begin(gs_timer_range_t *range)
{
	// Null ranges are ignored silently, as for gs_timer_begin, through the same macro.
	FORWARD_DESTROY(range, gs_timer_range_begin);
}

void gs_timer_range_end(gs_timer_range_t *range)
{
	FORWARD_DESTROY(range, gs_timer_range_end);
}

bool gs_timer_range_get_data(gs_timer_range_t *range, bool *disjoint, uint64_t *frequency)
{
	// Both outputs are required even if the caller needs just one, and neither is written when a
	// test fails.
	if (!gs_context_valid_ptr3("gs_timer_range_get_data", range, "range", disjoint, "disjoint", frequency,
				   "frequency"))
		return false;
	return gs_cur_exports().gs_timer_range_get_data(range, disjoint, frequency);
}

gs_duplicator_t *gs_duplicator_create(int monitor_idx)
{
	// Desktop duplication is optional for a back end, so each function of this group tests its own
	// table entry before calling it and returns a neutral value without it.
	if (!gs_context_valid("gs_duplicator_create") || !gs_cur_exports().device_duplicator_create)
		return nullptr;
	return gs_cur_exports().device_duplicator_create(gs_cur_device(), monitor_idx);
}

void gs_duplicator_destroy(gs_duplicator_t *duplicator)
{
	// Written out because FORWARD_DESTROY calls the table entry without testing it, and this entry
	// may be null.
	if (gs_context_valid_silent("gs_duplicator_destroy", duplicator) && gs_cur_exports().gs_duplicator_destroy)
		gs_cur_exports().gs_duplicator_destroy(duplicator);
}

bool gs_duplicator_update_frame(gs_duplicator_t *duplicator)
{
	// False covers a failed test and a back end without the function as well as a false from the
	// back end itself, so it does not tell the caller which of them happened.
	if (!gs_context_valid_ptr("gs_duplicator_update_frame", duplicator, "duplicator") ||
	    !gs_cur_exports().gs_duplicator_update_frame)
		return false;
	return gs_cur_exports().gs_duplicator_update_frame(duplicator);
}

gs_texture_t *gs_duplicator_get_texture(gs_duplicator_t *duplicator)
{
	if (!gs_context_valid_ptr("gs_duplicator_get_texture", duplicator, "duplicator") ||
	    !gs_cur_exports().gs_duplicator_get_texture)
		return nullptr;
	return gs_cur_exports().gs_duplicator_get_texture(duplicator);
}

enum gs_color_space gs_duplicator_get_color_space(gs_duplicator_t *duplicator)
{
	// Without an answer from the back end the texture is reported as plain sRGB, so callers need
	// no separate path for back ends that lack the query.
	if (!gs_context_valid_ptr("gs_duplicator_get_color_space", duplicator, "duplicator") ||
	    !gs_cur_exports().gs_duplicator_get_color_space)
		return GS_CSPACE_SRGB;
	return gs_cur_exports().gs_duplicator_get_color_space(duplicator);
}

float gs_duplicator_get_sdr_white_level(gs_duplicator_t *duplicator)
{
	// The fallback gives callers a usable nonzero level when the back end cannot supply one, so
	// the result can still serve as a scale factor.
	if (!gs_context_valid_ptr("gs_duplicator_get_sdr_white_level", duplicator, "duplicator") ||
	    !gs_cur_exports().gs_duplicator_get_sdr_white_level)
		return 80.0f;
	return gs_cur_exports().gs_duplicator_get_sdr_white_level(duplicator);
}

bool gs_get_duplicator_monitor_info(int monitor_idx, struct gs_monitor_desc *monitor_info)
{
	// This asks about a monitor by index through the device and needs no duplicator. On a failed
	// test monitor_info keeps its old contents, so read it only after true.
	if (!gs_context_valid_ptr("gs_get_duplicator_monitor_info", monitor_info, "monitor_info") ||
	    !gs_cur_exports().device_get_duplicator_monitor_info)
		return false;
	return gs_cur_exports().device_get_duplicator_monitor_info(gs_cur_device(), monitor_idx, monitor_info);
}

int gs_duplicator_get_monitor_index(void *monitor)
{
	// The fallback 0 can also be a real index, so it cannot be used to detect a failure. The
	// monitor pointer itself is forwarded untested.
	if (!gs_context_valid("gs_duplicator_get_monitor_index") ||
	    !gs_cur_exports().device_duplicator_get_monitor_index)
		return 0;
	return gs_cur_exports().device_duplicator_get_monitor_index(gs_cur_device(), monitor);
}
