// In-memory textures and staging surfaces with real clears, copies, maps and staging; depth
// buffers, samplers, vertex and index buffers, timers and swap chains as plain records.

#include <math.h>
#include <string.h>

#include <algorithm>

#include "foundation/bmem.h"
#include "test-internal.h"

namespace {

// The block formats, whose storage is counted in 4x4 blocks instead of pixels. Sizes, row counts
// and region copies all branch on this.
bool compressed(enum gs_color_format format)
{
	return format == GS_FMT_DXT1 || format == GS_FMT_DXT3 || format == GS_FMT_DXT5;
}

// Converts by moving bit fields: the sign goes from bit 31 to bit 15, the exponent changes bias
// from 127 to 15, and the top 10 of 23 mantissa bits are kept. Example: -1.5 has exponent field
// 127 and mantissa 0x400000, which become 15 and 0x200, so the result is 0xBE00.
uint16_t half_from_float(float value)
{
	uint32_t bits;
	// Copying the bytes reads the bit pattern without breaking the aliasing rules, as a pointer
	// cast would.
	memcpy(&bits, &value, 4);
	const uint32_t sign = (bits >> 16) & 0x8000;
	const int exponent = (int)((bits >> 23) & 0xFF) - 127 + 15;
	const uint32_t mantissa = bits & 0x7FFFFF;
	// Values below 2^-14 become a signed zero; half-float subnormals are not produced.
	if (exponent <= 0)
		return (uint16_t)sign;
	// Too large for a half: 65536 has exponent field 143, which rebiases to 31, and turns into
	// infinity with the sign kept.
	if (exponent >= 31)
		return (uint16_t)(sign | 0x7C00);
	// The 13 low mantissa bits are cut off, not rounded.
	return (uint16_t)(sign | (uint32_t)exponent << 10 | mantissa >> 13);
}

uint8_t unorm8(float value)
{
	// Clamped before scaling so the cast cannot wrap: 1.5 gives 255 and -1 gives 0. Halves round
	// away from zero, so 0.5 becomes 127.5 and then 128.
	return (uint8_t)lroundf(std::min(std::max(value, 0.0f), 1.0f) * 255.0f);
}

uint16_t unorm16(float value)
{
	// Same clamping and rounding as unorm8 on a 16-bit scale: 0.5 becomes 32767.5 and then 32768.
	return (uint16_t)lroundf(std::min(std::max(value, 0.0f), 1.0f) * 65535.0f);
}

// One pixel of the colour in the format's byte layout; returns its size in bytes.
size_t encode_pixel(enum gs_color_format format, const struct vec4 *c, uint8_t *out)
{
	// Gathered into an array so the multi-channel cases can loop over, or copy, the leading
	// channels.
	const float rgba[4] = {c->x, c->y, c->z, c->w};
	switch (format) {
	case GS_FMT_A8:
		out[0] = unorm8(c->w);
		return 1;
	case GS_FMT_R8:
		out[0] = unorm8(c->x);
		return 1;
	case GS_FMT_R8G8:
		out[0] = unorm8(c->x);
		out[1] = unorm8(c->y);
		return 2;
	case GS_FMT_RGBA:
	case GS_FMT_RGBA_UNORM:
		for (int i = 0; i < 4; i++)
			out[i] = unorm8(rgba[i]);
		return 4;
	case GS_FMT_BGRA:
	case GS_FMT_BGRA_UNORM:
	case GS_FMT_BGRX:
	case GS_FMT_BGRX_UNORM:
		// Blue comes first in memory, so x and z trade places compared with the RGBA case.
		out[0] = unorm8(c->z);
		out[1] = unorm8(c->y);
		out[2] = unorm8(c->x);
		// The X formats carry no alpha; their fourth byte is 255 whatever the colour's w says.
		out[3] = format == GS_FMT_BGRX || format == GS_FMT_BGRX_UNORM ? 255 : unorm8(c->w);
		return 4;
	case GS_FMT_R10G10B10A2: {
		const uint32_t r = (uint32_t)lroundf(std::min(std::max(c->x, 0.0f), 1.0f) * 1023.0f);
		const uint32_t g = (uint32_t)lroundf(std::min(std::max(c->y, 0.0f), 1.0f) * 1023.0f);
		const uint32_t b = (uint32_t)lroundf(std::min(std::max(c->z, 0.0f), 1.0f) * 1023.0f);
		const uint32_t a = (uint32_t)lroundf(std::min(std::max(c->w, 0.0f), 1.0f) * 3.0f);
		// Red sits in the lowest 10 bits and the 2-bit alpha in the top ones. Opaque red is 1023 |
		// 3 << 30, or 0xC00003FF. The word is then copied in the host's byte order.
		const uint32_t packed = r | g << 10 | b << 20 | a << 30;
		memcpy(out, &packed, 4);
		return 4;
	}
	case GS_FMT_R16: {
		const uint16_t v = unorm16(c->x);
		memcpy(out, &v, 2);
		return 2;
	}
	case GS_FMT_RG16:
	case GS_FMT_RGBA16: {
		const int channels = format == GS_FMT_RG16 ? 2 : 4;
		for (int i = 0; i < channels; i++) {
			const uint16_t v = unorm16(rgba[i]);
			memcpy(out + 2 * i, &v, 2);
		}
		return 2 * channels;
	}
	case GS_FMT_R16F:
	case GS_FMT_RG16F:
	case GS_FMT_RGBA16F: {
		const int channels = format == GS_FMT_R16F ? 1 : format == GS_FMT_RG16F ? 2 : 4;
		for (int i = 0; i < channels; i++) {
			const uint16_t v = half_from_float(rgba[i]);
			memcpy(out + 2 * i, &v, 2);
		}
		return 2 * channels;
	}
	case GS_FMT_R32F:
	case GS_FMT_RG32F:
	case GS_FMT_RGBA32F: {
		const int channels = format == GS_FMT_R32F ? 1 : format == GS_FMT_RG32F ? 2 : 4;
		// Floats are stored as they are, without clamping. Four channels take 16 bytes, the
		// largest pixel written here, so out must have room for that.
		memcpy(out, rgba, 4 * channels);
		return 4 * channels;
	}
	default:
		// Compressed and other unlisted formats have no per-pixel encoding. The 0 tells test_fill
		// to leave the texture alone.
		return 0;
	}
}

// Number of images stored one after another in pixels. A cube is created with depth 1, so its six
// faces have to come from the kind; a 2D texture has depth 1 and a volume its real depth.
size_t slices(const gs_texture_t *tex)
{
	return tex->kind == TEST_TEX_CUBE ? 6 : tex->depth;
}

// Pixel memory of level 0, filled from the caller's tightly packed rows when given.
void texture_alloc(gs_texture_t *tex, const uint8_t *const *data, size_t data_slices)
{
	// Zeroes the whole storage first, so slices without data read as zero. Just level 0 gets
	// memory, whatever level count the texture records.
	tex->linesize = test_linesize(tex->format, tex->width);
	const size_t rows = test_rows(tex->format, tex->height);
	tex->pixels.assign((size_t)tex->linesize * rows * slices(tex), 0);
	if (!data)
		return;

	// The caller's rows have no padding while ours may have. A 5-pixel GS_FMT_R8 row is 5 bytes in
	// the source but 8 in the texture, so the two sides advance by different steps. Compressed
	// rows are not padded, so both steps are equal there.
	const size_t packed = compressed(tex->format) ? tex->linesize
						      : (size_t)tex->width * gs_get_format_bpp(tex->format) / 8;
	for (size_t slice = 0; slice < data_slices; slice++) {
		const uint8_t *src = data[slice];
		// One pointer per slice is expected; a null one leaves that slice zeroed.
		if (!src)
			continue;
		// Slices lie back to back, each taking linesize * rows bytes.
		uint8_t *dst = tex->pixels.data() + slice * tex->linesize * rows;
		for (size_t row = 0; row < rows; row++)
			memcpy(dst + row * tex->linesize, src + row * packed, packed);
	}
}

// Fills in the description but allocates no pixels; the creators call texture_alloc next, which
// derives linesize and storage from these fields.
gs_texture_t *texture_new(gs_device_t *device, test_texture_kind kind, uint32_t width, uint32_t height,
			  uint32_t depth, enum gs_color_format format, uint32_t levels, uint32_t flags)
{
	gs_texture_t *tex = new gs_texture(device);
	tex->kind = kind;
	tex->width = width;
	tex->height = height;
	tex->depth = depth;
	tex->format = format;
	tex->levels = levels;
	tex->flags = flags;
	// Sampled once here, so the switch must be set before the texture is created.
	tex->rect = g_switches.rect_textures;
	return tex;
}

bool bad_size(uint32_t width, uint32_t height, enum gs_color_format format)
{
	// Formats that report zero bits per pixel are refused along with empty sizes, which would
	// otherwise give textures with no storage.
	return !width || !height || gs_get_format_bpp(format) == 0;
}

// Common end of the 2D, cube and volume destroy functions; each records its own name first. The
// kind is not compared with the function that was called.
void texture_destroy(gs_texture_t *tex)
{
	test_check_context(tex->device);
	delete tex;
}

} // namespace

uint32_t test_linesize(enum gs_color_format format, uint32_t width)
{
	// Width is rounded up to whole 4x4 blocks, at 8 bytes per block for DXT1 and 16 for the
	// others. A 5-pixel DXT1 row needs 2 blocks, or 16 bytes.
	if (compressed(format))
		return (width + 3) / 4 * (format == GS_FMT_DXT1 ? 8 : 16);
	// Rows are padded to 4 bytes, as Direct3D pads staged rows.
	return ((width * gs_get_format_bpp(format) / 8) + 3) & ~3u;
}

uint32_t test_rows(enum gs_color_format format, uint32_t height)
{
	// Rows of storage, not of pixels: for a compressed format of height 5 this is 2 block rows.
	// Multiplied by test_linesize it gives the size of one slice.
	return compressed(format) ? (height + 3) / 4 : height;
}

void test_fill(gs_texture_t *tex, const struct vec4 *color)
{
	uint8_t pixel[16];
	// Encodes the colour once and then repeats the bytes; 16 is enough for the widest format,
	// GS_FMT_RGBA32F.
	const size_t size = encode_pixel(tex->format, color, pixel);
	if (!size)
		return;
	// Slices are contiguous, so one loop over all their rows fills every cube face or volume
	// slice. Padding bytes at the end of a row are not written.
	const size_t rows = test_rows(tex->format, tex->height) * slices(tex);
	for (size_t row = 0; row < rows; row++) {
		uint8_t *line = tex->pixels.data() + row * tex->linesize;
		for (uint32_t x = 0; x < tex->width; x++)
			memcpy(line + x * size, pixel, size);
	}
}

// The buffer owns the vertex record and its arrays, which must come from the bmem allocator. A
// null record is valid here, because device_vertexbuffer_create also deletes buffers that never
// got one.
gs_vertex_buffer::~gs_vertex_buffer()
{
	if (!data)
		return;
	bfree(data->points);
	bfree(data->normals);
	bfree(data->tangents);
	bfree(data->colors);
	// The tvarray test covers a record with a texture count but no array. The inner arrays go
	// before the table that points to them, and the record itself goes last.
	for (size_t i = 0; data->tvarray && i < data->num_tex; i++)
		bfree(data->tvarray[i].array);
	bfree(data->tvarray);
	bfree(data);
}

// Frees the caller's index memory, taken over in device_indexbuffer_create, so it must come from
// the bmem allocator too.
gs_index_buffer::~gs_index_buffer()
{
	bfree(indices);
}

/* ---- creation ---- */

gs_texture_t *device_texture_create(gs_device_t *device, uint32_t width, uint32_t height, enum gs_color_format format,
				    uint32_t levels, const uint8_t **data, uint32_t flags)
{
	// Recorded before the checks, so refused calls are recorded as well. The wrappers for shared,
	// GDI and two-plane textures come through here and add this record to their own.
	test_record("device_texture_create", "%u, %u, %d, %u, %s, %u", width, height, format, levels,
		    data ? "data" : "null", flags);
	test_check_context(device);
	if (test_should_fail("device_texture_create") || bad_size(width, height, format))
		return nullptr;
	gs_texture_t *tex = texture_new(device, TEST_TEX_2D, width, height, 1, format, levels, flags);
	// A 2D texture reads one pointer, data[0]; further mip levels in the array are ignored.
	texture_alloc(tex, data, 1);
	return tex;
}

gs_texture_t *device_cubetexture_create(gs_device_t *device, uint32_t size, enum gs_color_format format,
					uint32_t levels, const uint8_t **data, uint32_t flags)
{
	test_record("device_cubetexture_create", "%u, %d, %u, %s, %u", size, format, levels, data ? "data" : "null",
		    flags);
	test_check_context(device);
	// A face is square, so one size serves as both width and height.
	if (test_should_fail("device_cubetexture_create") || bad_size(size, size, format))
		return nullptr;
	gs_texture_t *tex = texture_new(device, TEST_TEX_CUBE, size, size, 1, format, levels, flags);
	// Faces of level 0 come first in the caller's array: six per level.
	texture_alloc(tex, data, 6);
	return tex;
}

gs_texture_t *device_voltexture_create(gs_device_t *device, uint32_t width, uint32_t height, uint32_t depth,
				       enum gs_color_format format, uint32_t levels, const uint8_t *const *data,
				       uint32_t flags)
{
	test_record("device_voltexture_create", "%u, %u, %u, %d, %u, %s, %u", width, height, depth, format, levels,
		    data ? "data" : "null", flags);
	test_check_context(device);
	if (test_should_fail("device_voltexture_create") || bad_size(width, height, format) || !depth)
		return nullptr;
	gs_texture_t *tex = texture_new(device, TEST_TEX_3D, width, height, depth, format, levels, flags);
	// A volume's level 0 is one block of depth slices.
	if (data && data[0]) {
		// Passing the data on would make texture_alloc expect one pointer per slice. Here data[0]
		// covers the whole volume, so the storage is allocated empty and filled below.
		texture_alloc(tex, nullptr, 0);
		const size_t packed = (size_t)width * gs_get_format_bpp(format) / 8;
		// The slices follow each other without gaps on both sides, so height 4 and depth 3 are
		// copied as 12 plain rows, with only the row padding to step over.
		for (size_t row = 0; row < (size_t)height * depth; row++)
			memcpy(tex->pixels.data() + row * tex->linesize, data[0] + row * packed, packed);
	} else {
		texture_alloc(tex, nullptr, 0);
	}
	return tex;
}

gs_zstencil_t *device_zstencil_create(gs_device_t *device, uint32_t width, uint32_t height,
				      enum gs_zstencil_format format)
{
	test_record("device_zstencil_create", "%u, %u, %d", width, height, format);
	test_check_context(device);
	if (test_should_fail("device_zstencil_create") || !width || !height)
		return nullptr;
	// Just the description is kept; no depth or stencil values are stored.
	gs_zstencil_t *zs = new gs_zstencil_buffer(device);
	zs->width = width;
	zs->height = height;
	zs->format = format;
	return zs;
}

gs_stagesurf_t *device_stagesurface_create(gs_device_t *device, uint32_t width, uint32_t height,
					   enum gs_color_format format)
{
	test_record("device_stagesurface_create", "%u, %u, %d", width, height, format);
	test_check_context(device);
	if (test_should_fail("device_stagesurface_create") || bad_size(width, height, format))
		return nullptr;
	gs_stagesurf_t *surface = new gs_stage_surface(device);
	surface->width = width;
	surface->height = height;
	surface->format = format;
	surface->linesize = test_linesize(format, width);
	// Zeroed, so mapping before any staging reads zeros. stage_pair later enlarges this storage
	// for its chroma rows.
	surface->pixels.assign((size_t)surface->linesize * test_rows(format, height), 0);
	return surface;
}

gs_samplerstate_t *device_samplerstate_create(gs_device_t *device, const struct gs_sampler_desc *info)
{
	test_record("device_samplerstate_create", "%d, %d, %d, %d, %d, 0x%08x", info->filter, info->address_u,
		    info->address_v, info->address_w, info->max_anisotropy, info->border_color);
	test_check_context(device);
	if (test_should_fail("device_samplerstate_create"))
		return nullptr;
	gs_samplerstate_t *sampler = new gs_sampler_state(device);
	// The description is copied, so info need not outlive the call. It must not be null, since it
	// was already read for the record.
	sampler->desc = *info;
	return sampler;
}

gs_vertbuffer_t *device_vertexbuffer_create(gs_device_t *device, struct gs_vertex_data *data, uint32_t flags)
{
	test_record("device_vertexbuffer_create", "%zu, %u", data ? data->num : 0, flags);
	test_check_context(device);
	// The record is ours either way: a refused buffer frees it.
	gs_vertbuffer_t *buffer = new gs_vertex_buffer(device);
	// Ownership passes before the checks, so the delete on the refusal path runs the destructor
	// and frees the record with its arrays. The caller must not free or reuse data after a null
	// result.
	buffer->data = data;
	buffer->flags = flags;
	if (test_should_fail("device_vertexbuffer_create") || !data || !data->points) {
		delete buffer;
		return nullptr;
	}
	return buffer;
}

gs_indexbuffer_t *device_indexbuffer_create(gs_device_t *device, enum gs_index_type type, void *indices, size_t num,
					    uint32_t flags)
{
	test_record("device_indexbuffer_create", "%d, %zu, %u", type, num, flags);
	test_check_context(device);
	gs_indexbuffer_t *buffer = new gs_index_buffer(device);
	buffer->type = type;
	buffer->indices = indices;
	buffer->num = num;
	buffer->flags = flags;
	// As with vertex buffers, refusal deletes the buffer and with it the caller's indices.
	if (test_should_fail("device_indexbuffer_create") || !indices) {
		delete buffer;
		return nullptr;
	}
	return buffer;
}

gs_timer_t *device_timer_create(gs_device_t *device)
{
	test_record("device_timer_create");
	test_check_context(device);
	return test_should_fail("device_timer_create") ? nullptr : new gs_timer(device);
}

gs_timer_range_t *device_timer_range_create(gs_device_t *device)
{
	test_record("device_timer_range_create");
	test_check_context(device);
	return test_should_fail("device_timer_range_create") ? nullptr : new gs_timer_range(device);
}

enum gs_texture_type device_get_texture_type(const gs_texture_t *texture)
{
	test_record("device_get_texture_type", "%s", test_handle(texture).c_str());
	test_check_context(texture->device);
	// The cast works because the values of test_texture_kind have to line up with gs_texture_type;
	// keep both in the same order.
	return (enum gs_texture_type)texture->kind;
}

/* ---- copies ---- */

void device_copy_texture(gs_device_t *device, gs_texture_t *dst, gs_texture_t *src)
{
	test_record("device_copy_texture", "%s, %s", test_handle(dst).c_str(), test_handle(src).c_str());
	test_check_context(device);
	// A mismatch is skipped without an error. Comparing storage sizes also tells kinds apart: a
	// cube holds six times the bytes of a 2D texture with the same width, height and format. On a
	// match all slices are copied.
	if (dst->width == src->width && dst->height == src->height && dst->format == src->format &&
	    dst->pixels.size() == src->pixels.size())
		dst->pixels = src->pixels;
}

void device_copy_texture_region(gs_device_t *device, gs_texture_t *dst, uint32_t dst_x, uint32_t dst_y,
				gs_texture_t *src, uint32_t src_x, uint32_t src_y, uint32_t src_w, uint32_t src_h)
{
	test_record("device_copy_texture_region", "%s, %u, %u, %s, %u, %u, %u, %u", test_handle(dst).c_str(), dst_x,
		    dst_y, test_handle(src).c_str(), src_x, src_y, src_w, src_h);
	test_check_context(device);
	// Compressed data cannot be addressed by single pixels, so it is left out. Origins must lie
	// inside their textures, or the unsigned subtractions below would wrap to huge sizes.
	if (dst->format != src->format || compressed(src->format) || src_x >= src->width || src_y >= src->height ||
	    dst_x >= dst->width || dst_y >= dst->height)
		return;
	// A width or height of 0 copies to the source's edge; the copy is clipped to both textures.
	uint32_t w = src_w ? src_w : src->width - src_x;
	uint32_t h = src_h ? src_h : src->height - src_y;
	// Example: a source 100 wide with src_x 90 and src_w 20 leaves 10 pixels, and a target 50 wide
	// with dst_x 45 leaves 5, so w is min(20, 10, 5) = 5.
	w = std::min({w, src->width - src_x, dst->width - dst_x});
	h = std::min({h, src->height - src_y, dst->height - dst_y});
	const size_t bpp = gs_get_format_bpp(src->format) / 8;
	// Each side steps by its own linesize, as the textures may differ in width. No slice offset is
	// added, so the copy works on the first slice.
	for (uint32_t row = 0; row < h; row++)
		memcpy(dst->pixels.data() + (size_t)(dst_y + row) * dst->linesize + dst_x * bpp,
		       src->pixels.data() + (size_t)(src_y + row) * src->linesize + src_x * bpp, w * bpp);
}

void device_stage_texture(gs_device_t *device, gs_stagesurf_t *dst, gs_texture_t *src)
{
	test_record("device_stage_texture", "%s, %s", test_handle(dst).c_str(), test_handle(src).c_str());
	test_check_context(device);
	// Height is deliberately not part of the test: a two-plane surface stores more rows than its
	// height says.
	if (dst->width != src->width || dst->format != src->format)
		return;
	// Counted from the storage, so compressed textures give block rows and two-plane surfaces
	// include their chroma. A 4x4 GS_FMT_R8 two-plane surface has 24 bytes, or 6 rows; a 4x4
	// texture fills the first 4 and a 4x6 one fills them all.
	const size_t rows = std::min(dst->pixels.size() / dst->linesize, src->pixels.size() / src->linesize);
	for (size_t row = 0; row < rows; row++)
		memcpy(dst->pixels.data() + row * dst->linesize, src->pixels.data() + row * src->linesize,
		       std::min(dst->linesize, src->linesize));
}

/* ---- object functions ---- */

void gs_swapchain_destroy(gs_swapchain_t *swapchain)
{
	test_record("gs_swapchain_destroy", "%s", test_handle(swapchain).c_str());
	test_check_context(swapchain->device);
	// The device may still have this swap chain as its current one; clearing that pointer first
	// keeps it from dangling after the delete.
	if (swapchain->device->swapchain == swapchain)
		swapchain->device->swapchain = nullptr;
	delete swapchain;
}

void gs_texture_destroy(gs_texture_t *tex)
{
	test_record("gs_texture_destroy", "%s", test_handle(tex).c_str());
	texture_destroy(tex);
}

uint32_t gs_texture_get_width(const gs_texture_t *tex)
{
	test_record("gs_texture_get_width", "%s", test_handle(tex).c_str());
	test_check_context(tex->device);
	// Cubes and volumes answer 0 here; they have their own getters, which in turn answer 0 for
	// other kinds.
	return tex->kind == TEST_TEX_2D ? tex->width : 0;
}

uint32_t gs_texture_get_height(const gs_texture_t *tex)
{
	test_record("gs_texture_get_height", "%s", test_handle(tex).c_str());
	test_check_context(tex->device);
	return tex->kind == TEST_TEX_2D ? tex->height : 0;
}

enum gs_color_format gs_texture_get_color_format(const gs_texture_t *tex)
{
	test_record("gs_texture_get_color_format", "%s", test_handle(tex).c_str());
	test_check_context(tex->device);
	return tex->kind == TEST_TEX_2D ? tex->format : GS_FMT_UNKNOWN;
}

bool gs_texture_map(gs_texture_t *tex, uint8_t **ptr, uint32_t *linesize)
{
	test_record("gs_texture_map", "%s", test_handle(tex).c_str());
	test_check_context(tex->device);
	// Only dynamic 2D textures can be written by the CPU.
	if (tex->kind != TEST_TEX_2D || !(tex->flags & GS_TEX_DYNAMIC) || tex->mapped)
		return false;
	// Blocks a second map until gs_texture_unmap. On refusal neither output is written. The
	// pointer leads straight into the stored pixels, and since rows may be padded the caller must
	// step by linesize.
	tex->mapped = true;
	*ptr = tex->pixels.data();
	*linesize = tex->linesize;
	return true;
}

void gs_texture_unmap(gs_texture_t *tex)
{
	test_record("gs_texture_unmap", "%s", test_handle(tex).c_str());
	test_check_context(tex->device);
	// Nothing to upload: the caller wrote directly into the texture's storage.
	tex->mapped = false;
}

void *gs_texture_get_obj(gs_texture_t *tex)
{
	test_record("gs_texture_get_obj", "%s", test_handle(tex).c_str());
	test_check_context(tex->device);
	// The pixel memory takes the place of a native object. It belongs to the texture, so the
	// pointer ends with it.
	return tex->pixels.data();
}

void gs_cubetexture_destroy(gs_texture_t *cubetex)
{
	test_record("gs_cubetexture_destroy", "%s", test_handle(cubetex).c_str());
	texture_destroy(cubetex);
}

uint32_t gs_cubetexture_get_size(const gs_texture_t *cubetex)
{
	test_record("gs_cubetexture_get_size", "%s", test_handle(cubetex).c_str());
	test_check_context(cubetex->device);
	// Width equals height for a cube, so either would do.
	return cubetex->kind == TEST_TEX_CUBE ? cubetex->width : 0;
}

enum gs_color_format gs_cubetexture_get_color_format(const gs_texture_t *cubetex)
{
	test_record("gs_cubetexture_get_color_format", "%s", test_handle(cubetex).c_str());
	test_check_context(cubetex->device);
	return cubetex->kind == TEST_TEX_CUBE ? cubetex->format : GS_FMT_UNKNOWN;
}

void gs_voltexture_destroy(gs_texture_t *voltex)
{
	test_record("gs_voltexture_destroy", "%s", test_handle(voltex).c_str());
	texture_destroy(voltex);
}

uint32_t gs_voltexture_get_width(const gs_texture_t *voltex)
{
	test_record("gs_voltexture_get_width", "%s", test_handle(voltex).c_str());
	test_check_context(voltex->device);
	return voltex->kind == TEST_TEX_3D ? voltex->width : 0;
}

uint32_t gs_voltexture_get_height(const gs_texture_t *voltex)
{
	test_record("gs_voltexture_get_height", "%s", test_handle(voltex).c_str());
	test_check_context(voltex->device);
	return voltex->kind == TEST_TEX_3D ? voltex->height : 0;
}

uint32_t gs_voltexture_get_depth(const gs_texture_t *voltex)
{
	test_record("gs_voltexture_get_depth", "%s", test_handle(voltex).c_str());
	test_check_context(voltex->device);
	return voltex->kind == TEST_TEX_3D ? voltex->depth : 0;
}

enum gs_color_format gs_voltexture_get_color_format(const gs_texture_t *voltex)
{
	test_record("gs_voltexture_get_color_format", "%s", test_handle(voltex).c_str());
	test_check_context(voltex->device);
	return voltex->kind == TEST_TEX_3D ? voltex->format : GS_FMT_UNKNOWN;
}

void gs_stagesurface_destroy(gs_stagesurf_t *stagesurf)
{
	test_record("gs_stagesurface_destroy", "%s", test_handle(stagesurf).c_str());
	test_check_context(stagesurf->device);
	delete stagesurf;
}

uint32_t gs_stagesurface_get_width(const gs_stagesurf_t *stagesurf)
{
	test_record("gs_stagesurface_get_width", "%s", test_handle(stagesurf).c_str());
	test_check_context(stagesurf->device);
	return stagesurf->width;
}

uint32_t gs_stagesurface_get_height(const gs_stagesurf_t *stagesurf)
{
	test_record("gs_stagesurface_get_height", "%s", test_handle(stagesurf).c_str());
	test_check_context(stagesurf->device);
	// For a two-plane surface this is the luma height, although the mapping also holds the chroma
	// rows below it.
	return stagesurf->height;
}

enum gs_color_format gs_stagesurface_get_color_format(const gs_stagesurf_t *stagesurf)
{
	test_record("gs_stagesurface_get_color_format", "%s", test_handle(stagesurf).c_str());
	test_check_context(stagesurf->device);
	return stagesurf->format;
}

bool gs_stagesurface_map(gs_stagesurf_t *stagesurf, uint8_t **data, uint32_t *linesize)
{
	test_record("gs_stagesurface_map", "%s", test_handle(stagesurf).c_str());
	test_check_context(stagesurf->device);
	// One map at a time; a refused call leaves both outputs unwritten.
	if (stagesurf->mapped)
		return false;
	stagesurf->mapped = true;
	*data = stagesurf->pixels.data();
	*linesize = stagesurf->linesize;
	return true;
}

void gs_stagesurface_unmap(gs_stagesurf_t *stagesurf)
{
	test_record("gs_stagesurface_unmap", "%s", test_handle(stagesurf).c_str());
	test_check_context(stagesurf->device);
	stagesurf->mapped = false;
}

void gs_zstencil_destroy(gs_zstencil_t *zstencil)
{
	test_record("gs_zstencil_destroy", "%s", test_handle(zstencil).c_str());
	test_check_context(zstencil->device);
	delete zstencil;
}

void gs_samplerstate_destroy(gs_samplerstate_t *samplerstate)
{
	test_record("gs_samplerstate_destroy", "%s", test_handle(samplerstate).c_str());
	test_check_context(samplerstate->device);
	delete samplerstate;
}

void gs_vertexbuffer_destroy(gs_vertbuffer_t *vertbuffer)
{
	test_record("gs_vertexbuffer_destroy", "%s", test_handle(vertbuffer).c_str());
	test_check_context(vertbuffer->device);
	delete vertbuffer;
}

void gs_vertexbuffer_flush(gs_vertbuffer_t *vertbuffer)
{
	test_record("gs_vertexbuffer_flush", "%s", test_handle(vertbuffer).c_str());
	// No copy is needed: gs_vertexbuffer_get_data hands out the buffer's own record, so edits made
	// through it are already in place.
	test_check_context(vertbuffer->device);
}

void gs_vertexbuffer_flush_direct(gs_vertbuffer_t *vertbuffer, const struct gs_vertex_data *data)
{
	test_record("gs_vertexbuffer_flush_direct", "%s, %zu", test_handle(vertbuffer).c_str(), data->num);
	test_check_context(vertbuffer->device);
	// An upload replaces the buffer's contents: keep what the draws will show.
	struct gs_vertex_data *own = vertbuffer->data;
	// Limits the copy to what both sides hold. A longer upload is cut off, and a shorter one
	// leaves the remaining vertices as they were. The caller keeps ownership of data.
	const size_t n = std::min(own->num, data->num);
	// An array is copied when both sides have it, so an upload cannot add one that the buffer was
	// created without.
	if (own->points && data->points)
		memcpy(own->points, data->points, n * sizeof(struct vec3));
	if (own->normals && data->normals)
		memcpy(own->normals, data->normals, n * sizeof(struct vec3));
	if (own->colors && data->colors)
		memcpy(own->colors, data->colors, n * sizeof(uint32_t));
	// Width is the number of floats per vertex. Sets with different widths are skipped, because
	// their layouts would not line up. For 100 vertices of width 2, 800 bytes are copied.
	for (size_t i = 0; i < std::min(own->num_tex, data->num_tex); i++)
		if (own->tvarray[i].width == data->tvarray[i].width)
			memcpy(own->tvarray[i].array, data->tvarray[i].array, n * own->tvarray[i].width * sizeof(float));
}

struct gs_vertex_data *gs_vertexbuffer_get_data(const gs_vertbuffer_t *vertbuffer)
{
	test_record("gs_vertexbuffer_get_data", "%s", test_handle(vertbuffer).c_str());
	test_check_context(vertbuffer->device);
	// The buffer keeps ownership; the record is freed with it.
	return vertbuffer->data;
}

void gs_indexbuffer_destroy(gs_indexbuffer_t *indexbuffer)
{
	test_record("gs_indexbuffer_destroy", "%s", test_handle(indexbuffer).c_str());
	test_check_context(indexbuffer->device);
	delete indexbuffer;
}

void gs_indexbuffer_flush(gs_indexbuffer_t *indexbuffer)
{
	test_record("gs_indexbuffer_flush", "%s", test_handle(indexbuffer).c_str());
	test_check_context(indexbuffer->device);
}

void gs_indexbuffer_flush_direct(gs_indexbuffer_t *indexbuffer, const void *data)
{
	test_record("gs_indexbuffer_flush_direct", "%s", test_handle(indexbuffer).c_str());
	test_check_context(indexbuffer->device);
	// Copies the full index count, so data must hold at least that many indices of the buffer's
	// type: 6 indices take 24 bytes for GS_UNSIGNED_LONG and 12 otherwise.
	memcpy(indexbuffer->indices, data, indexbuffer->num * (indexbuffer->type == GS_UNSIGNED_LONG ? 4 : 2));
}

void *gs_indexbuffer_get_data(const gs_indexbuffer_t *indexbuffer)
{
	test_record("gs_indexbuffer_get_data", "%s", test_handle(indexbuffer).c_str());
	test_check_context(indexbuffer->device);
	// The buffer's own memory, so writes take effect without a flush.
	return indexbuffer->indices;
}

size_t gs_indexbuffer_get_num_indices(const gs_indexbuffer_t *indexbuffer)
{
	test_record("gs_indexbuffer_get_num_indices", "%s", test_handle(indexbuffer).c_str());
	test_check_context(indexbuffer->device);
	return indexbuffer->num;
}

enum gs_index_type gs_indexbuffer_get_type(const gs_indexbuffer_t *indexbuffer)
{
	test_record("gs_indexbuffer_get_type", "%s", test_handle(indexbuffer).c_str());
	test_check_context(indexbuffer->device);
	return indexbuffer->type;
}

void gs_timer_destroy(gs_timer_t *timer)
{
	test_record("gs_timer_destroy", "%s", test_handle(timer).c_str());
	test_check_context(timer->device);
	delete timer;
}

void gs_timer_begin(gs_timer_t *timer)
{
	test_record("gs_timer_begin", "%s", test_handle(timer).c_str());
	// No clock is read; begin and end leave just a record, and gs_timer_get_data answers the same
	// with or without them.
	test_check_context(timer->device);
}

void gs_timer_end(gs_timer_t *timer)
{
	test_record("gs_timer_end", "%s", test_handle(timer).c_str());
	test_check_context(timer->device);
}

bool gs_timer_get_data(gs_timer_t *timer, uint64_t *ticks)
{
	test_record("gs_timer_get_data", "%s", test_handle(timer).c_str());
	test_check_context(timer->device);
	*ticks = 1000;
	// A fixed reading. With the 1000000000 ticks per second from gs_timer_range_get_data, 1000
	// ticks are one microsecond.
	return true;
}

void gs_timer_range_destroy(gs_timer_range_t *range)
{
	test_record("gs_timer_range_destroy", "%s", test_handle(range).c_str());
	test_check_context(range->device);
	delete range;
}

void gs_timer_range_begin(gs_timer_range_t *range)
{
	test_record("gs_timer_range_begin", "%s", test_handle(range).c_str());
	test_check_context(range->device);
}

void gs_timer_range_end(gs_timer_range_t *range)
{
	test_record("gs_timer_range_end", "%s", test_handle(range).c_str());
	test_check_context(range->device);
}

bool gs_timer_range_get_data(gs_timer_range_t *range, bool *disjoint, uint64_t *frequency)
{
	test_record("gs_timer_range_get_data", "%s", test_handle(range).c_str());
	test_check_context(range->device);
	*disjoint = false;
	*frequency = 1000000000;
	// Reports a steady clock right away, so a caller never has to wait or throw away a
	// measurement.
	return true;
}
