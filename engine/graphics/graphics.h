#pragma once
// The engine's graphics API. A graphics object (gs_graphics_t) is one loaded back end with its
// device plus the state the engine keeps itself: matrix, viewport and blend-state stacks, the
// immediate-mode buffers, sprite quads and the effect cache.
//
// Apart from creation, destruction, entering and leaving a context and the texture render
// target's record calls, every call works on the graphics object current on the calling
// thread. Without one it logs "<call>: called while not in a graphics context" at debug level
// and returns 0, false or null (or the value its line names). A null pointer parameter logs
// "<call>: Null '<name>' parameter" at debug level; destroy calls ignore a null object.

#include "foundation/c-defs.h"
#include "graphics/gs-types.h"
#include "graphics/matrix3.h"
#include "graphics/matrix4.h"
#include "graphics/quat.h"

KIV_C_BEGIN

struct axisang;

typedef struct gs_graphics gs_graphics_t;
typedef struct gs_texture_render gs_texrender_t;
typedef struct gs_effect gs_effect_t;

#define GS_SPRITE_FLIP_U (1 << 0)
#define GS_SPRITE_FLIP_V (1 << 1)

/* ---- creation and context ---- */

/* Loads the back-end module (".dll" added when absent), binds its functions, creates its
 * device on the adapter and prepares the engine's buffers. GS_RESULT_OK with *graphics set;
 * GS_RESULT_NO_MODULE, GS_RESULT_FAILED or the device's own code otherwise. A context the
 * calling thread holds is left first. */
KIV_EXPORT int gs_create(gs_graphics_t **graphics, const char *module, uint32_t adapter);
/* Destroys the device, the cached effects and the engine's buffers, then unloads the module. */
KIV_EXPORT void gs_destroy(gs_graphics_t *graphics);
/* Makes graphics current on the calling thread, waiting while another thread holds it;
 * nested enters on one thread are counted. A different current object is left first. */
KIV_EXPORT void gs_enter_context(gs_graphics_t *graphics);
/* Leaves one nesting level; the last one releases the object for other threads. */
KIV_EXPORT void gs_leave_context(void);
/* The calling thread's current graphics object, or null; never logs. */
KIV_EXPORT gs_graphics_t *gs_get_context(void);
/* Returns null: there is no input object. */
KIV_EXPORT void *gs_get_input(void);
/* The effect whose technique is running, or null. */
KIV_EXPORT gs_effect_t *gs_get_effect(void);

/* ---- device queries ---- */

/* Back end's display name (owned by it). */
KIV_EXPORT const char *gs_get_device_name(void);
/* GS_DEVICE_OPENGL or GS_DEVICE_DIRECT3D_11; -1 without a context. */
KIV_EXPORT int gs_get_device_type(void);
/* The native device object. */
KIV_EXPORT void *gs_get_device_obj(void);
/* Name of the define that effect and shader text may test ("_D3D11", "_OPENGL"). */
KIV_EXPORT const char *gs_preprocessor_name(void);
/* Driver version and renderer texts (owned by the back end), null when it has none. */
KIV_EXPORT const char *gs_get_driver_version(void);
KIV_EXPORT const char *gs_get_renderer(void);
/* Dedicated and shared video memory in bytes, 0 when unknown. */
KIV_EXPORT uint64_t gs_get_gpu_dmem(void);
KIV_EXPORT uint64_t gs_get_gpu_smem(void);
/* Number of adapters, 0 when unknown. */
KIV_EXPORT uint32_t gs_get_adapter_count(void);
/* Calls callback per adapter; a back end that cannot enumerate reports "Default", 0. */
KIV_EXPORT void gs_enum_adapters(bool (*callback)(void *param, const char *name, uint32_t id), void *param);
/* Capability flags, false when the back end cannot tell. */
KIV_EXPORT bool gs_can_adapter_fast_clear(void);
KIV_EXPORT bool gs_nv12_available(void);
KIV_EXPORT bool gs_p010_available(void);
KIV_EXPORT bool gs_gdi_texture_available(void);
KIV_EXPORT bool gs_shared_texture_available(void);
/* True when the native monitor runs in HDR. */
KIV_EXPORT bool gs_is_monitor_hdr(void *monitor);
/* Colour space of the current render target. */
KIV_EXPORT enum gs_color_space gs_get_color_space(void);
/* Re-reads the current swap chain's colour space. */
KIV_EXPORT void gs_update_color_space(void);
/* Device-loss callbacks (registered by value); nothing when the back end has none. */
KIV_EXPORT void gs_register_loss_callbacks(const struct gs_device_loss_callbacks *callbacks);
KIV_EXPORT void gs_unregister_loss_callbacks(void *data);

/* ---- frames, swap chains and targets ---- */

KIV_EXPORT void gs_begin_frame(void);
KIV_EXPORT void gs_begin_scene(void);
KIV_EXPORT void gs_end_scene(void);
KIV_EXPORT void gs_present(void);
KIV_EXPORT void gs_flush(void);
/* False while presenting would block. */
KIV_EXPORT bool gs_is_present_ready(void);
/* Binds a swap chain (null: none). */
KIV_EXPORT void gs_load_swapchain(gs_swapchain_t *swapchain);
/* Resizes the current swap chain. */
KIV_EXPORT void gs_resize(uint32_t cx, uint32_t cy);
/* Size of the current swap chain. */
KIV_EXPORT void gs_get_size(uint32_t *cx, uint32_t *cy);
KIV_EXPORT uint32_t gs_get_width(void);
KIV_EXPORT uint32_t gs_get_height(void);
/* Clears the bound targets; clear flags GS_CLEAR_*. */
KIV_EXPORT void gs_clear(uint32_t clear_flags, const struct vec4 *color, float depth, uint8_t stencil);
/* Bound colour target (null: the swap chain's) and z-stencil target. */
KIV_EXPORT gs_texture_t *gs_get_render_target(void);
KIV_EXPORT gs_zstencil_t *gs_get_zstencil_target(void);
KIV_EXPORT void gs_set_render_target(gs_texture_t *tex, gs_zstencil_t *zstencil);
KIV_EXPORT void gs_set_render_target_with_color_space(gs_texture_t *tex, gs_zstencil_t *zstencil,
						       enum gs_color_space space);
KIV_EXPORT void gs_set_cube_render_target(gs_texture_t *cubetex, int side, gs_zstencil_t *zstencil);
/* sRGB encoding of target writes. */
KIV_EXPORT void gs_enable_framebuffer_srgb(bool enable);
KIV_EXPORT bool gs_framebuffer_srgb_enabled(void);

/* ---- fixed-function state ---- */

KIV_EXPORT void gs_set_cull_mode(enum gs_cull_mode mode);
/* GS_NEITHER without a context. */
KIV_EXPORT enum gs_cull_mode gs_get_cull_mode(void);
KIV_EXPORT void gs_enable_depth_test(bool enable);
KIV_EXPORT void gs_enable_stencil_test(bool enable);
KIV_EXPORT void gs_enable_stencil_write(bool enable);
KIV_EXPORT void gs_enable_color(bool red, bool green, bool blue, bool alpha);
KIV_EXPORT void gs_depth_function(enum gs_depth_test test);
KIV_EXPORT void gs_stencil_function(enum gs_stencil_side side, enum gs_depth_test test);
KIV_EXPORT void gs_stencil_op(enum gs_stencil_side side, enum gs_stencil_op_type fail,
			      enum gs_stencil_op_type zfail, enum gs_stencil_op_type zpass);

/* Blending: each call records the value in the current blend state and sets it on the device. */
KIV_EXPORT void gs_enable_blending(bool enable);
/* The same factors for colour and alpha. */
KIV_EXPORT void gs_blend_function(enum gs_blend_type src, enum gs_blend_type dest);
KIV_EXPORT void gs_blend_function_separate(enum gs_blend_type src_c, enum gs_blend_type dest_c,
					   enum gs_blend_type src_a, enum gs_blend_type dest_a);
KIV_EXPORT void gs_blend_op(enum gs_blend_op_type op);
/* Saves the current blend state; pop restores the last saved one (an empty stack: nothing). */
KIV_EXPORT void gs_blend_state_push(void);
KIV_EXPORT void gs_blend_state_pop(void);
/* Back to blending on with source alpha, inverse source alpha, one, inverse source alpha. */
KIV_EXPORT void gs_reset_blend_state(void);

/* ---- viewport, scissor and projection ---- */

KIV_EXPORT void gs_set_viewport(int x, int y, int width, int height);
KIV_EXPORT void gs_get_viewport(struct gs_rect *rect);
/* Saves the device's viewport; pop sets the last saved one again (an empty stack: nothing). */
KIV_EXPORT void gs_viewport_push(void);
KIV_EXPORT void gs_viewport_pop(void);
/* Viewport covering the current swap chain. */
KIV_EXPORT void gs_reset_viewport(void);
/* Scissor rectangle, or null to switch it off. */
KIV_EXPORT void gs_set_scissor_rect(const struct gs_rect *rect);
KIV_EXPORT void gs_ortho(float left, float right, float top, float bottom, float znear, float zfar);
KIV_EXPORT void gs_frustum(float left, float right, float top, float bottom, float znear, float zfar);
/* Perspective projection with a vertical field of view in degrees. */
KIV_EXPORT void gs_perspective(float fovy, float aspect, float znear, float zfar);
/* Orthographic projection over the swap chain's pixels, y downwards. */
KIV_EXPORT void gs_set_2d_mode(void);
/* Does nothing. */
KIV_EXPORT void gs_set_3d_mode(void);
/* The back end keeps the projection stack. */
KIV_EXPORT void gs_projection_push(void);
KIV_EXPORT void gs_projection_pop(void);

/* ---- matrix stack (row vectors: a transform applies to vertices before the current matrix) ---- */

KIV_EXPORT void gs_matrix_push(void);
/* Logs "Tried to pop last matrix on stack" at error level when only one matrix is left. */
KIV_EXPORT void gs_matrix_pop(void);
KIV_EXPORT void gs_matrix_identity(void);
KIV_EXPORT void gs_matrix_transpose(void);
KIV_EXPORT void gs_matrix_set(const struct matrix4 *matrix);
/* Copies the current matrix out; the output is untouched without a context. */
KIV_EXPORT void gs_matrix_get(struct matrix4 *dst);
/* current = matrix × current. */
KIV_EXPORT void gs_matrix_mul(const struct matrix4 *matrix);
KIV_EXPORT void gs_matrix_rotquat(const struct quat *rot);
KIV_EXPORT void gs_matrix_rotaa(const struct axisang *rot);
KIV_EXPORT void gs_matrix_translate(const struct vec3 *pos);
KIV_EXPORT void gs_matrix_scale(const struct vec3 *scale);
/* Rotation about (x, y, z) by angle radians. */
KIV_EXPORT void gs_matrix_rotaa4f(float x, float y, float z, float angle);
KIV_EXPORT void gs_matrix_translate3f(float x, float y, float z);
KIV_EXPORT void gs_matrix_scale3f(float x, float y, float z);

/* ---- sRGB handling and debug markers ---- */

/* Stores the flag; returns the previous one (false without a context). */
KIV_EXPORT bool gs_set_linear_srgb(bool linear_srgb);
KIV_EXPORT bool gs_get_linear_srgb(void);
/* Opens a named GPU debug range (colour as four floats); a null name is shown as "(null)". */
KIV_EXPORT void gs_debug_marker_begin(const float color[4], const char *markername);
/* The same with a printf-style name, cut to 63 characters. */
KIV_EXPORT void gs_debug_marker_begin_format(const float color[4], const char *format, ...) KIV_PRINTF(2, 3);
KIV_EXPORT void gs_debug_marker_end(void);

/* ---- immediate mode and sprites ---- */

/* Begins a primitive list: false reuses the shared 512-vertex buffer, true builds a new one. */
KIV_EXPORT void gs_render_start(bool b_new);
/* Draws what was collected and ends the list. */
KIV_EXPORT void gs_render_stop(enum gs_draw_mode mode);
/* Ends a new-buffer list and returns a vertex buffer holding it (the caller destroys it), or
 * null. Arrays of unequal length are cut to the shortest. */
KIV_EXPORT gs_vertbuffer_t *gs_render_save(void);
KIV_EXPORT void gs_vertex2f(float x, float y);
KIV_EXPORT void gs_vertex3f(float x, float y, float z);
KIV_EXPORT void gs_normal3f(float x, float y, float z);
/* Appends a packed 0xAABBGGRR colour. */
KIV_EXPORT void gs_color(uint32_t color);
/* Appends a texture coordinate to set unit (0 to 15). */
KIV_EXPORT void gs_texcoord(float x, float y, int unit);
KIV_EXPORT void gs_vertex2v(const struct vec2 *v);
KIV_EXPORT void gs_vertex3v(const struct vec3 *v);
KIV_EXPORT void gs_normal3v(const struct vec3 *v);
/* Does nothing. */
KIV_EXPORT void gs_color4v(const struct vec4 *v);
KIV_EXPORT void gs_texcoord2v(const struct vec2 *v, int unit);

/* Draws a 2D texture (null: whatever is bound) as a quad at the current matrix's origin; a size
 * of 0 takes the texture's own. Flip flags GS_SPRITE_FLIP_*. */
KIV_EXPORT void gs_draw_sprite(gs_texture_t *tex, uint32_t flip, uint32_t width, uint32_t height);
KIV_EXPORT void gs_draw_quadf(gs_texture_t *tex, uint32_t flip, float width, float height);
/* Draws the pixel rectangle (x, y, cx, cy) of a 2D texture as a cx by cy quad. */
KIV_EXPORT void gs_draw_sprite_subregion(gs_texture_t *tex, uint32_t flip, uint32_t x, uint32_t y, uint32_t cx,
					 uint32_t cy);
/* Does nothing. */
KIV_EXPORT void gs_draw_cube_backdrop(void);

/* ---- binding and drawing ---- */

/* Draws with the bound state; num_verts 0 draws the whole vertex buffer. */
KIV_EXPORT void gs_draw(enum gs_draw_mode draw_mode, uint32_t start_vert, uint32_t num_verts);
KIV_EXPORT void gs_load_vertexbuffer(gs_vertbuffer_t *vertbuffer);
KIV_EXPORT void gs_load_indexbuffer(gs_indexbuffer_t *indexbuffer);
KIV_EXPORT void gs_load_texture(gs_texture_t *tex, int unit);
KIV_EXPORT void gs_load_samplerstate(gs_samplerstate_t *samplerstate, int unit);
KIV_EXPORT void gs_load_default_samplerstate(bool b_3d, int unit);
KIV_EXPORT void gs_load_vertexshader(gs_shader_t *vertshader);
KIV_EXPORT void gs_load_pixelshader(gs_shader_t *pixelshader);
KIV_EXPORT gs_shader_t *gs_get_vertex_shader(void);
KIV_EXPORT gs_shader_t *gs_get_pixel_shader(void);

/* ---- textures ---- */

/* 2D texture or null. Mipmaps are dropped (with a warning) for sizes that are not powers of two
 * of at least 2 and for render targets. data: one pointer per level, may be null. */
KIV_EXPORT gs_texture_t *gs_texture_create(uint32_t width, uint32_t height, enum gs_color_format color_format,
					   uint32_t levels, const uint8_t **data, uint32_t flags);
/* Cube texture (six faces per level in data) with the same mipmap rule. */
KIV_EXPORT gs_texture_t *gs_cubetexture_create(uint32_t size, enum gs_color_format color_format, uint32_t levels,
					       const uint8_t **data, uint32_t flags);
KIV_EXPORT gs_texture_t *gs_voltexture_create(uint32_t width, uint32_t height, uint32_t depth,
					      enum gs_color_format color_format, uint32_t levels,
					      const uint8_t *const *data, uint32_t flags);
/* Luma and chroma textures of a two-plane frame; built from an R8 (R16) and an R8G8 (RG16) texture
 * when the back end cannot make them. False (outputs null) on odd sizes or failure. */
KIV_EXPORT bool gs_texture_create_nv12(gs_texture_t **tex_y, gs_texture_t **tex_uv, uint32_t width,
				       uint32_t height, uint32_t flags);
KIV_EXPORT bool gs_texture_create_p010(gs_texture_t **tex_y, gs_texture_t **tex_uv, uint32_t width,
				       uint32_t height, uint32_t flags);
KIV_EXPORT gs_texture_t *gs_texture_create_gdi(uint32_t width, uint32_t height);
KIV_EXPORT gs_texture_t *gs_texture_open_shared(uint32_t handle);
KIV_EXPORT gs_texture_t *gs_texture_open_nt_shared(uint32_t handle);
KIV_EXPORT gs_texture_t *gs_texture_wrap_obj(void *obj);
/* GS_INVALID_HANDLE when the texture cannot be shared. */
KIV_EXPORT uint32_t gs_texture_get_shared_handle(gs_texture_t *tex);
/* 0 acquired, 138 timed out, -1 failure. */
KIV_EXPORT int gs_texture_acquire_sync(gs_texture_t *tex, uint64_t key, uint32_t ms);
/* 0 released, -1 failure. */
KIV_EXPORT int gs_texture_release_sync(gs_texture_t *tex, uint64_t key);
KIV_EXPORT void gs_texture_destroy(gs_texture_t *tex);
KIV_EXPORT uint32_t gs_texture_get_width(const gs_texture_t *tex);
KIV_EXPORT uint32_t gs_texture_get_height(const gs_texture_t *tex);
KIV_EXPORT enum gs_color_format gs_texture_get_color_format(const gs_texture_t *tex);
/* Maps a dynamic texture for writing; true with the data pointer and bytes per row. */
KIV_EXPORT bool gs_texture_map(gs_texture_t *tex, uint8_t **ptr, uint32_t *linesize);
KIV_EXPORT void gs_texture_unmap(gs_texture_t *tex);
/* True for a rectangle texture (coordinates in pixels). */
KIV_EXPORT bool gs_texture_is_rect(const gs_texture_t *tex);
KIV_EXPORT void *gs_texture_get_obj(gs_texture_t *tex);
/* Copies height rows of a dynamic texture from data (rows linesize bytes apart), upwards when
 * invert is set. */
KIV_EXPORT void gs_texture_set_image(gs_texture_t *tex, const uint8_t *data, uint32_t linesize, bool invert);
KIV_EXPORT void *gs_texture_get_dc(gs_texture_t *gdi_tex);
KIV_EXPORT void gs_texture_release_dc(gs_texture_t *gdi_tex);
KIV_EXPORT enum gs_texture_type gs_get_texture_type(const gs_texture_t *texture);

KIV_EXPORT void gs_cubetexture_destroy(gs_texture_t *cubetex);
KIV_EXPORT uint32_t gs_cubetexture_get_size(const gs_texture_t *cubetex);
KIV_EXPORT enum gs_color_format gs_cubetexture_get_color_format(const gs_texture_t *cubetex);
/* Does nothing. */
KIV_EXPORT void gs_cubetexture_set_image(gs_texture_t *cubetex, uint32_t side, const void *data, uint32_t linesize,
					 bool invert);
KIV_EXPORT void gs_voltexture_destroy(gs_texture_t *voltex);
KIV_EXPORT uint32_t gs_voltexture_get_width(const gs_texture_t *voltex);
KIV_EXPORT uint32_t gs_voltexture_get_height(const gs_texture_t *voltex);
KIV_EXPORT uint32_t gs_voltexture_get_depth(const gs_texture_t *voltex);
KIV_EXPORT enum gs_color_format gs_voltexture_get_color_format(const gs_texture_t *voltex);

KIV_EXPORT void gs_copy_texture(gs_texture_t *dst, gs_texture_t *src);
KIV_EXPORT void gs_copy_texture_region(gs_texture_t *dst, uint32_t dst_x, uint32_t dst_y, gs_texture_t *src,
				       uint32_t src_x, uint32_t src_y, uint32_t src_w, uint32_t src_h);
/* Copies a texture into a staging surface for reading back. */
KIV_EXPORT void gs_stage_texture(gs_stagesurf_t *dst, gs_texture_t *src);

/* ---- staging surfaces, depth buffers, samplers ---- */

KIV_EXPORT gs_stagesurf_t *gs_stagesurface_create(uint32_t width, uint32_t height, enum gs_color_format color_format);
/* Null on odd sizes or when the back end has none. */
KIV_EXPORT gs_stagesurf_t *gs_stagesurface_create_nv12(uint32_t width, uint32_t height);
KIV_EXPORT gs_stagesurf_t *gs_stagesurface_create_p010(uint32_t width, uint32_t height);
KIV_EXPORT void gs_stagesurface_destroy(gs_stagesurf_t *stagesurf);
KIV_EXPORT uint32_t gs_stagesurface_get_width(const gs_stagesurf_t *stagesurf);
KIV_EXPORT uint32_t gs_stagesurface_get_height(const gs_stagesurf_t *stagesurf);
KIV_EXPORT enum gs_color_format gs_stagesurface_get_color_format(const gs_stagesurf_t *stagesurf);
KIV_EXPORT bool gs_stagesurface_map(gs_stagesurf_t *stagesurf, uint8_t **data, uint32_t *linesize);
KIV_EXPORT void gs_stagesurface_unmap(gs_stagesurf_t *stagesurf);
KIV_EXPORT gs_zstencil_t *gs_zstencil_create(uint32_t width, uint32_t height, enum gs_zstencil_format format);
KIV_EXPORT void gs_zstencil_destroy(gs_zstencil_t *zstencil);
KIV_EXPORT gs_samplerstate_t *gs_samplerstate_create(const struct gs_sampler_desc *info);
KIV_EXPORT void gs_samplerstate_destroy(gs_samplerstate_t *samplerstate);

/* ---- vertex and index buffers ---- */

/* The buffer takes data and its arrays (bmalloc) unless flags hold GS_TEX_DUPLICATE_DATA, which
 * hands it a deep copy and leaves data with the caller. */
KIV_EXPORT gs_vertbuffer_t *gs_vertexbuffer_create(struct gs_vertex_data *data, uint32_t flags);
KIV_EXPORT void gs_vertexbuffer_destroy(gs_vertbuffer_t *vertbuffer);
/* Uploads the buffer's own record / the given record into a dynamic buffer. */
KIV_EXPORT void gs_vertexbuffer_flush(gs_vertbuffer_t *vertbuffer);
KIV_EXPORT void gs_vertexbuffer_flush_direct(gs_vertbuffer_t *vertbuffer, const struct gs_vertex_data *data);
/* The buffer's own record: write into it, then flush. */
KIV_EXPORT struct gs_vertex_data *gs_vertexbuffer_get_data(const gs_vertbuffer_t *vertbuffer);
/* As the vertex buffer: indices (bmalloc) pass to the buffer unless GS_TEX_DUPLICATE_DATA copies. */
KIV_EXPORT gs_indexbuffer_t *gs_indexbuffer_create(enum gs_index_type type, void *indices, size_t num,
						   uint32_t flags);
KIV_EXPORT void gs_indexbuffer_destroy(gs_indexbuffer_t *indexbuffer);
KIV_EXPORT void gs_indexbuffer_flush(gs_indexbuffer_t *indexbuffer);
KIV_EXPORT void gs_indexbuffer_flush_direct(gs_indexbuffer_t *indexbuffer, const void *data);
KIV_EXPORT void *gs_indexbuffer_get_data(const gs_indexbuffer_t *indexbuffer);
KIV_EXPORT size_t gs_indexbuffer_get_num_indices(const gs_indexbuffer_t *indexbuffer);
KIV_EXPORT enum gs_index_type gs_indexbuffer_get_type(const gs_indexbuffer_t *indexbuffer);

/* ---- shaders ---- */

/* Compiles shader text (file names messages); on failure null and, when error_string is not
 * null, a new engine string (bfree) with the errors. */
KIV_EXPORT gs_shader_t *gs_vertexshader_create(const char *shader, const char *file, char **error_string);
KIV_EXPORT gs_shader_t *gs_pixelshader_create(const char *shader, const char *file, char **error_string);
/* The same from a UTF-8 file; an unreadable file logs an error and gives null. */
KIV_EXPORT gs_shader_t *gs_vertexshader_create_from_file(const char *file, char **error_string);
KIV_EXPORT gs_shader_t *gs_pixelshader_create_from_file(const char *file, char **error_string);
KIV_EXPORT void gs_shader_destroy(gs_shader_t *shader);
KIV_EXPORT int gs_shader_get_num_params(const gs_shader_t *shader);
KIV_EXPORT gs_sparam_t *gs_shader_get_param_by_idx(gs_shader_t *shader, uint32_t param);
KIV_EXPORT gs_sparam_t *gs_shader_get_param_by_name(gs_shader_t *shader, const char *name);
KIV_EXPORT gs_sparam_t *gs_shader_get_viewproj_matrix(const gs_shader_t *shader);
KIV_EXPORT gs_sparam_t *gs_shader_get_world_matrix(const gs_shader_t *shader);
KIV_EXPORT void gs_shader_get_param_info(const gs_sparam_t *param, struct gs_shader_param_desc *info);
KIV_EXPORT void gs_shader_set_bool(gs_sparam_t *param, bool val);
KIV_EXPORT void gs_shader_set_float(gs_sparam_t *param, float val);
KIV_EXPORT void gs_shader_set_int(gs_sparam_t *param, int val);
KIV_EXPORT void gs_shader_set_matrix3(gs_sparam_t *param, const struct matrix3 *val);
KIV_EXPORT void gs_shader_set_matrix4(gs_sparam_t *param, const struct matrix4 *val);
KIV_EXPORT void gs_shader_set_vec2(gs_sparam_t *param, const struct vec2 *val);
KIV_EXPORT void gs_shader_set_vec3(gs_sparam_t *param, const struct vec3 *val);
KIV_EXPORT void gs_shader_set_vec4(gs_sparam_t *param, const struct vec4 *val);
KIV_EXPORT void gs_shader_set_texture(gs_sparam_t *param, gs_texture_t *val);
KIV_EXPORT void gs_shader_set_val(gs_sparam_t *param, const void *val, size_t size);
KIV_EXPORT void gs_shader_set_default(gs_sparam_t *param);
KIV_EXPORT void gs_shader_set_next_sampler(gs_sparam_t *param, gs_samplerstate_t *sampler);

/* ---- swap chains, timers, desktop duplication ---- */

/* A back-buffer count of 0 is asked for as 1; desc itself is not changed. */
KIV_EXPORT gs_swapchain_t *gs_swapchain_create(const struct gs_swap_chain_desc *desc);
KIV_EXPORT void gs_swapchain_destroy(gs_swapchain_t *swapchain);
KIV_EXPORT gs_timer_t *gs_timer_create(void);
KIV_EXPORT gs_timer_range_t *gs_timer_range_create(void);
KIV_EXPORT void gs_timer_destroy(gs_timer_t *timer);
KIV_EXPORT void gs_timer_begin(gs_timer_t *timer);
KIV_EXPORT void gs_timer_end(gs_timer_t *timer);
/* True with the elapsed ticks once they are available. */
KIV_EXPORT bool gs_timer_get_data(gs_timer_t *timer, uint64_t *ticks);
KIV_EXPORT void gs_timer_range_destroy(gs_timer_range_t *range);
KIV_EXPORT void gs_timer_range_begin(gs_timer_range_t *range);
KIV_EXPORT void gs_timer_range_end(gs_timer_range_t *range);
/* True with the disjoint flag and tick frequency once they are available. */
KIV_EXPORT bool gs_timer_range_get_data(gs_timer_range_t *range, bool *disjoint, uint64_t *frequency);
KIV_EXPORT gs_duplicator_t *gs_duplicator_create(int monitor_idx);
KIV_EXPORT void gs_duplicator_destroy(gs_duplicator_t *duplicator);
KIV_EXPORT bool gs_duplicator_update_frame(gs_duplicator_t *duplicator);
KIV_EXPORT gs_texture_t *gs_duplicator_get_texture(gs_duplicator_t *duplicator);
/* GS_CSPACE_SRGB when unknown. */
KIV_EXPORT enum gs_color_space gs_duplicator_get_color_space(gs_duplicator_t *duplicator);
/* White level in nits; 80 when unknown. */
KIV_EXPORT float gs_duplicator_get_sdr_white_level(gs_duplicator_t *duplicator);
KIV_EXPORT bool gs_get_duplicator_monitor_info(int monitor_idx, struct gs_monitor_desc *monitor_info);
KIV_EXPORT int gs_duplicator_get_monitor_index(void *monitor);

/* ---- texture render target (callable without a context: create, destroy, reset, getters) ---- */

/* A render target of that colour format with a depth buffer of zsformat (GS_ZS_NONE: none);
 * its texture is made at the first begin. */
KIV_EXPORT gs_texrender_t *gs_texrender_create(enum gs_color_format format, enum gs_zstencil_format zsformat);
KIV_EXPORT void gs_texrender_destroy(gs_texrender_t *texrender);
/* Starts drawing into the texture (re-created at a new size); false when already rendered
 * since the last reset, for a zero size or when creation fails. */
KIV_EXPORT bool gs_texrender_begin(gs_texrender_t *texrender, uint32_t cx, uint32_t cy);
KIV_EXPORT bool gs_texrender_begin_with_color_space(gs_texrender_t *texrender, uint32_t cx, uint32_t cy,
						    enum gs_color_space space);
/* Restores the target, colour space, matrix, projection and viewport of before the begin. */
KIV_EXPORT void gs_texrender_end(gs_texrender_t *texrender);
/* Allows rendering again. */
KIV_EXPORT void gs_texrender_reset(gs_texrender_t *texrender);
/* Current texture (null before the first begin or for a null texrender). */
KIV_EXPORT gs_texture_t *gs_texrender_get_texture(const gs_texrender_t *texrender);
KIV_EXPORT enum gs_color_format gs_texrender_get_format(const gs_texrender_t *texrender);

KIV_C_END
