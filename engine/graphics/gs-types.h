#pragma once
// Records, handles and enumerations that cross the boundary between the engine's
// graphics API and a graphics back end. Values are fixed: both back ends and every
// caller use them, so none may be renumbered.

#include <stddef.h>
#include <stdbool.h>
#include <stdint.h>

#include "foundation/c-defs.h"
#include "graphics/color-space.h"
#include "graphics/vec2.h"
#include "graphics/vec3.h"
#include "graphics/vec4.h"

#ifdef __cplusplus
extern "C" {
#endif

enum gs_color_format {
	GS_FMT_UNKNOWN = 0,
	GS_FMT_A8 = 1,
	GS_FMT_R8 = 2,
	GS_FMT_RGBA = 3,
	GS_FMT_BGRX = 4,
	GS_FMT_BGRA = 5,
	GS_FMT_R10G10B10A2 = 6,
	GS_FMT_RGBA16 = 7,
	GS_FMT_R16 = 8,
	GS_FMT_RGBA16F = 9,
	GS_FMT_RGBA32F = 10,
	GS_FMT_RG16F = 11,
	GS_FMT_RG32F = 12,
	GS_FMT_R16F = 13,
	GS_FMT_R32F = 14,
	GS_FMT_DXT1 = 15,
	GS_FMT_DXT3 = 16,
	GS_FMT_DXT5 = 17,
	GS_FMT_R8G8 = 18,
	GS_FMT_RGBA_UNORM = 19,
	GS_FMT_BGRX_UNORM = 20,
	GS_FMT_BGRA_UNORM = 21,
	GS_FMT_RG16 = 22,
};

/* Bits per pixel of a colour format (4 for DXT1, whose blocks hold 16 pixels in 8 bytes);
 * 0 for GS_FMT_UNKNOWN and for values outside the enumeration. The engine and the back ends
 * share this one table; it needs no graphics context. */
KIV_EXPORT uint32_t gs_get_format_bpp(enum gs_color_format format);

enum gs_zstencil_format {
	GS_ZS_NONE = 0,
	GS_Z16 = 1,
	GS_Z24_S8 = 2,
	GS_Z32F = 3,
	GS_Z32F_S8X24 = 4,
};

enum gs_index_type {
	GS_UNSIGNED_SHORT = 0,
	GS_UNSIGNED_LONG = 1,
};

enum gs_texture_type {
	GS_TEXTURE_2D = 0,
	GS_TEXTURE_3D = 1,
	GS_TEXTURE_CUBE = 2,
};

enum gs_draw_mode {
	GS_POINTS = 0,
	GS_LINES = 1,
	GS_LINESTRIP = 2,
	GS_TRIS = 3,
	GS_TRISTRIP = 4,
};

enum gs_blend_type {
	GS_BLEND_ZERO = 0,
	GS_BLEND_ONE = 1,
	GS_BLEND_SRCCOLOR = 2,
	GS_BLEND_INVSRCCOLOR = 3,
	GS_BLEND_SRCALPHA = 4,
	GS_BLEND_INVSRCALPHA = 5,
	GS_BLEND_DSTCOLOR = 6,
	GS_BLEND_INVDSTCOLOR = 7,
	GS_BLEND_DSTALPHA = 8,
	GS_BLEND_INVDSTALPHA = 9,
	GS_BLEND_SRCALPHASAT = 10,
};

enum gs_blend_op_type {
	GS_BLEND_OP_ADD = 0,
	GS_BLEND_OP_SUBTRACT = 1,
	GS_BLEND_OP_REVERSE_SUBTRACT = 2,
	GS_BLEND_OP_MIN = 3,
	GS_BLEND_OP_MAX = 4,
};

enum gs_depth_test {
	GS_NEVER = 0,
	GS_LESS = 1,
	GS_LEQUAL = 2,
	GS_EQUAL = 3,
	GS_GEQUAL = 4,
	GS_GREATER = 5,
	GS_NOTEQUAL = 6,
	GS_ALWAYS = 7,
};

enum gs_stencil_side {
	GS_STENCIL_FRONT = 1,
	GS_STENCIL_BACK = 2,
	GS_STENCIL_BOTH = 3,
};

enum gs_stencil_op_type {
	GS_KEEP = 0,
	GS_ZERO = 1,
	GS_REPLACE = 2,
	GS_INCR = 3,
	GS_DECR = 4,
	GS_INVERT = 5,
};

enum gs_cull_mode {
	GS_BACK = 0,
	GS_FRONT = 1,
	GS_NEITHER = 2,
};

enum gs_address_mode {
	GS_ADDRESS_CLAMP = 0,
	GS_ADDRESS_WRAP = 1,
	GS_ADDRESS_MIRROR = 2,
	GS_ADDRESS_BORDER = 3,
	GS_ADDRESS_MIRRORONCE = 4,
};

enum gs_sample_filter {
	GS_FILTER_POINT = 0,
	GS_FILTER_LINEAR = 1,
	GS_FILTER_ANISOTROPIC = 2,
	GS_FILTER_MIN_MAG_POINT_MIP_LINEAR = 3,
	GS_FILTER_MIN_POINT_MAG_LINEAR_MIP_POINT = 4,
	GS_FILTER_MIN_POINT_MAG_MIP_LINEAR = 5,
	GS_FILTER_MIN_LINEAR_MAG_MIP_POINT = 6,
	GS_FILTER_MIN_LINEAR_MAG_POINT_MIP_LINEAR = 7,
	GS_FILTER_MIN_MAG_LINEAR_MIP_POINT = 8,
};

enum gs_shader_param_type {
	GS_SHADER_PARAM_UNKNOWN = 0,
	GS_SHADER_PARAM_BOOL = 1,
	GS_SHADER_PARAM_FLOAT = 2,
	GS_SHADER_PARAM_INT = 3,
	GS_SHADER_PARAM_STRING = 4,
	GS_SHADER_PARAM_VEC2 = 5,
	GS_SHADER_PARAM_VEC3 = 6,
	GS_SHADER_PARAM_VEC4 = 7,
	GS_SHADER_PARAM_INT2 = 8,
	GS_SHADER_PARAM_INT3 = 9,
	GS_SHADER_PARAM_INT4 = 10,
	GS_SHADER_PARAM_MATRIX4X4 = 11,
	GS_SHADER_PARAM_TEXTURE = 12,
};

// How an image's colour channels relate to its alpha when it is decoded.
enum gs_alpha_mode {
	GS_ALPHA_STRAIGHT = 0,
	GS_ALPHA_PREMULTIPLY_SRGB = 1,
	GS_ALPHA_PREMULTIPLY = 2,
};

enum gs_device_type {
	GS_DEVICE_OPENGL = 1,
	GS_DEVICE_DIRECT3D_11 = 2,
};

// Texture and buffer creation flags.
#define GS_TEX_BUILD_MIPMAPS (1 << 0)
#define GS_TEX_DYNAMIC (1 << 1)
#define GS_TEX_RENDER_TARGET (1 << 2)
#define GS_TEX_DUPLICATE_DATA (1 << 4)
#define GS_TEX_SHARED (1 << 5)
#define GS_TEX_SHARED_ALT (1 << 6)

#define GS_CLEAR_COLOR_BIT (1 << 0)
#define GS_CLEAR_DEPTH_BIT (1 << 1)
#define GS_CLEAR_STENCIL_BIT (1 << 2)

#define GS_RESULT_OK 0
#define GS_RESULT_FAILED -1
#define GS_RESULT_NO_MODULE -2
#define GS_RESULT_UNSUPPORTED -3

#define GS_INVALID_HANDLE ((uint32_t)0xFFFFFFFF)

// Opaque handles: the back end creates them, owns their memory and frees them in
// its destroy functions.
typedef struct gs_device gs_device_t;
typedef struct gs_swap_chain gs_swapchain_t;
typedef struct gs_texture gs_texture_t;
typedef struct gs_stage_surface gs_stagesurf_t;
typedef struct gs_zstencil_buffer gs_zstencil_t;
typedef struct gs_sampler_state gs_samplerstate_t;
typedef struct gs_vertex_buffer gs_vertbuffer_t;
typedef struct gs_index_buffer gs_indexbuffer_t;
typedef struct gs_shader gs_shader_t;
typedef struct gs_shader_param gs_sparam_t;
typedef struct gs_timer gs_timer_t;
typedef struct gs_timer_range gs_timer_range_t;
typedef struct gs_duplicator gs_duplicator_t;

struct gs_texcoord_array {
	size_t width; // floats per coordinate; the engine always uses 2
	void *array;  // vertex count times width floats
};

// Every array is an engine allocation; a vertex buffer owns the record and frees
// them with bfree when it is destroyed.
struct gs_vertex_data {
	size_t num;
	struct vec3 *points;
	struct vec3 *normals;
	struct vec3 *tangents;
	uint32_t *colors;
	size_t num_tex;
	struct gs_texcoord_array *tvarray;
};

struct gs_swap_chain_desc {
	void *hwnd;
	uint32_t cx, cy;
	uint32_t num_backbuffers;
	enum gs_color_format format;
	enum gs_zstencil_format zsformat;
	uint32_t adapter;
};

struct gs_sampler_desc {
	enum gs_sample_filter filter;
	enum gs_address_mode address_u;
	enum gs_address_mode address_v;
	enum gs_address_mode address_w;
	int max_anisotropy;
	uint32_t border_color;
};

struct gs_rect {
	int x, y, cx, cy;
};

struct gs_monitor_desc {
	int rotation_degrees;
	int x, y;
	int cx, cy;
};

struct gs_device_loss_callbacks {
	void (*device_loss_release)(void *data);
	void (*device_loss_rebuild)(void *device, void *data);
	void *data;
};

struct gs_shader_param_desc {
	enum gs_shader_param_type type;
	const char *name;
};

struct gs_blend_state {
	bool enabled;
	enum gs_blend_type src_c;
	enum gs_blend_type dest_c;
	enum gs_blend_type src_a;
	enum gs_blend_type dest_a;
	enum gs_blend_op_type op;
};

#ifdef __cplusplus
}
#endif
