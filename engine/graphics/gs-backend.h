/*
 * One preprocessor list drives everything here: including the header emits no functions, and each
 * expansion of the list turns every entry into whatever the two macros passed in produce. With
 * both defined as `ret (*name) params;`, the entry for device_get_type becomes `int
 * (*device_get_type)(void);`, a table field. Entries have no separator between them, so the passed
 * macros must supply their own semicolons or commas. The parentheses around each parameter list
 * keep its commas inside one macro argument. Notes within the list must be block comments, because
 * the joined lines would let a line comment swallow all later entries.
 */
#pragma once
// The functions a graphics back end exports, in the order the engine binds them. The engine
// resolves each name with os_dlsym into its back-end table; a back end declares its own
// definitions from the same list, so both sides agree on every argument list.
//
// GS_BACKEND_FUNCTIONS(REQUIRED, OPTIONAL) calls REQUIRED or OPTIONAL once per name with
// (return type, name, parenthesised parameter list). The engine works without an optional
// name; a module that lacks a required one is refused.
//
// Ownership: device_vertexbuffer_create takes the vertex record and its arrays, and
// device_indexbuffer_create the index array, whether or not creation succeeds; the back end
// frees them with bfree. Shader creation errors come back as a new engine string (bmalloc)
// that the caller frees.

#include "graphics/gs-types.h"
#include "graphics/matrix3.h"
#include "graphics/matrix4.h"

// Callback type for device_enum_adapters, which takes it together with an untyped param; the
// callback's own first argument has the same type, so a caller can reach its state without
// globals. Naming the type keeps a nested function pointer declarator out of the list entry, and
// the typedef has to be visible wherever the list is expanded. The signature gives no lifetime for
// name, so a callback that needs the text later should copy it. As device_enum_adapters is an
// optional entry, its pointer must be checked for null before a callback is handed over.
typedef bool (*gs_adapter_enum_cb)(void *param, const char *name, uint32_t id);

// clang-format off
#define GS_BACKEND_FUNCTIONS(REQUIRED, OPTIONAL)                                                          \
	/* identity and adapters */                                                                       \
	REQUIRED(const char *, device_get_name, (void))                                                   \
	OPTIONAL(const char *, gpu_get_driver_version, (void))                                            \
	OPTIONAL(const char *, gpu_get_renderer, (void))                                                  \
	OPTIONAL(uint64_t, gpu_get_dmem, (void))                                                          \
	OPTIONAL(uint64_t, gpu_get_smem, (void))                                                          \
	REQUIRED(int, device_get_type, (void))                                                            \
	OPTIONAL(bool, device_enum_adapters, (gs_device_t *device, gs_adapter_enum_cb callback, void *param)) \
	REQUIRED(const char *, device_preprocessor_name, (void))                                          \
	/* device life and swap chains */                                                                 \
	REQUIRED(int, device_create, (gs_device_t **device, uint32_t adapter))                            \
	REQUIRED(void, device_destroy, (gs_device_t *device))                                             \
	REQUIRED(void, device_enter_context, (gs_device_t *device))                                       \
	REQUIRED(void, device_leave_context, (gs_device_t *device))                                       \
	REQUIRED(void *, device_get_device_obj, (gs_device_t *device))                                    \
	REQUIRED(gs_swapchain_t *, device_swapchain_create, (gs_device_t *device, const struct gs_swap_chain_desc *desc)) \
	REQUIRED(void, device_resize, (gs_device_t *device, uint32_t cx, uint32_t cy))                    \
	REQUIRED(enum gs_color_space, device_get_color_space, (gs_device_t *device))                      \
	REQUIRED(void, device_update_color_space, (gs_device_t *device))                                  \
	REQUIRED(void, device_get_size, (const gs_device_t *device, uint32_t *cx, uint32_t *cy))          \
	REQUIRED(uint32_t, device_get_width, (const gs_device_t *device))                                 \
	REQUIRED(uint32_t, device_get_height, (const gs_device_t *device))                                \
	/* creation */                                                                                    \
	REQUIRED(gs_texture_t *, device_texture_create, (gs_device_t *device, uint32_t width, uint32_t height, \
		enum gs_color_format format, uint32_t levels, const uint8_t **data, uint32_t flags))       \
	REQUIRED(gs_texture_t *, device_cubetexture_create, (gs_device_t *device, uint32_t size,          \
		enum gs_color_format format, uint32_t levels, const uint8_t **data, uint32_t flags))       \
	REQUIRED(gs_texture_t *, device_voltexture_create, (gs_device_t *device, uint32_t width, uint32_t height, \
		uint32_t depth, enum gs_color_format format, uint32_t levels, const uint8_t *const *data, uint32_t flags)) \
	REQUIRED(gs_zstencil_t *, device_zstencil_create, (gs_device_t *device, uint32_t width, uint32_t height, \
		enum gs_zstencil_format format))                                                          \
	REQUIRED(gs_stagesurf_t *, device_stagesurface_create, (gs_device_t *device, uint32_t width, uint32_t height, \
		enum gs_color_format format))                                                             \
	REQUIRED(gs_samplerstate_t *, device_samplerstate_create, (gs_device_t *device, const struct gs_sampler_desc *info)) \
	REQUIRED(gs_shader_t *, device_vertexshader_create, (gs_device_t *device, const char *shader,     \
		const char *file, char **error_string))                                                   \
	REQUIRED(gs_shader_t *, device_pixelshader_create, (gs_device_t *device, const char *shader,      \
		const char *file, char **error_string))                                                   \
	REQUIRED(gs_vertbuffer_t *, device_vertexbuffer_create, (gs_device_t *device, struct gs_vertex_data *data, \
		uint32_t flags))                                                                          \
	REQUIRED(gs_indexbuffer_t *, device_indexbuffer_create, (gs_device_t *device, enum gs_index_type type, \
		void *indices, size_t num, uint32_t flags))                                               \
	REQUIRED(gs_timer_t *, device_timer_create, (gs_device_t *device))                                \
	REQUIRED(gs_timer_range_t *, device_timer_range_create, (gs_device_t *device))                    \
	REQUIRED(enum gs_texture_type, device_get_texture_type, (const gs_texture_t *texture))            \
	/* binding and targets */                                                                         \
	REQUIRED(void, device_load_vertexbuffer, (gs_device_t *device, gs_vertbuffer_t *vertbuffer))      \
	REQUIRED(void, device_load_indexbuffer, (gs_device_t *device, gs_indexbuffer_t *indexbuffer))     \
	REQUIRED(void, device_load_texture, (gs_device_t *device, gs_texture_t *tex, int unit))           \
	REQUIRED(void, device_load_samplerstate, (gs_device_t *device, gs_samplerstate_t *samplerstate, int unit)) \
	REQUIRED(void, device_load_vertexshader, (gs_device_t *device, gs_shader_t *vertshader))          \
	REQUIRED(void, device_load_pixelshader, (gs_device_t *device, gs_shader_t *pixelshader))          \
	REQUIRED(void, device_load_default_samplerstate, (gs_device_t *device, bool b_3d, int unit))      \
	REQUIRED(gs_shader_t *, device_get_vertex_shader, (const gs_device_t *device))                    \
	REQUIRED(gs_shader_t *, device_get_pixel_shader, (const gs_device_t *device))                     \
	REQUIRED(gs_texture_t *, device_get_render_target, (const gs_device_t *device))                   \
	REQUIRED(gs_zstencil_t *, device_get_zstencil_target, (const gs_device_t *device))                \
	REQUIRED(void, device_set_render_target, (gs_device_t *device, gs_texture_t *tex, gs_zstencil_t *zstencil)) \
	REQUIRED(void, device_set_render_target_with_color_space, (gs_device_t *device, gs_texture_t *tex, \
		gs_zstencil_t *zstencil, enum gs_color_space space))                                      \
	REQUIRED(void, device_set_cube_render_target, (gs_device_t *device, gs_texture_t *cubetex, int side, \
		gs_zstencil_t *zstencil))                                                                 \
	REQUIRED(void, device_enable_framebuffer_srgb, (gs_device_t *device, bool enable))                \
	REQUIRED(bool, device_framebuffer_srgb_enabled, (gs_device_t *device))                            \
	REQUIRED(void, device_copy_texture, (gs_device_t *device, gs_texture_t *dst, gs_texture_t *src))  \
	REQUIRED(void, device_copy_texture_region, (gs_device_t *device, gs_texture_t *dst, uint32_t dst_x, \
		uint32_t dst_y, gs_texture_t *src, uint32_t src_x, uint32_t src_y, uint32_t src_w, uint32_t src_h)) \
	REQUIRED(void, device_stage_texture, (gs_device_t *device, gs_stagesurf_t *dst, gs_texture_t *src)) \
	/* frame and draw */                                                                              \
	REQUIRED(void, device_begin_frame, (gs_device_t *device))                                         \
	REQUIRED(void, device_begin_scene, (gs_device_t *device))                                         \
	REQUIRED(void, device_draw, (gs_device_t *device, enum gs_draw_mode draw_mode, uint32_t start_vert, \
		uint32_t num_verts))                                                                      \
	REQUIRED(void, device_end_scene, (gs_device_t *device))                                           \
	REQUIRED(void, device_load_swapchain, (gs_device_t *device, gs_swapchain_t *swapchain))           \
	REQUIRED(void, device_clear, (gs_device_t *device, uint32_t clear_flags, const struct vec4 *color, \
		float depth, uint8_t stencil))                                                            \
	REQUIRED(bool, device_is_present_ready, (gs_device_t *device))                                    \
	REQUIRED(void, device_present, (gs_device_t *device))                                             \
	REQUIRED(void, device_flush, (gs_device_t *device))                                               \
	/* fixed-function state */                                                                        \
	REQUIRED(void, device_set_cull_mode, (gs_device_t *device, enum gs_cull_mode mode))               \
	REQUIRED(enum gs_cull_mode, device_get_cull_mode, (const gs_device_t *device))                    \
	REQUIRED(void, device_enable_blending, (gs_device_t *device, bool enable))                        \
	REQUIRED(void, device_enable_depth_test, (gs_device_t *device, bool enable))                      \
	REQUIRED(void, device_enable_stencil_test, (gs_device_t *device, bool enable))                    \
	REQUIRED(void, device_enable_stencil_write, (gs_device_t *device, bool enable))                   \
	REQUIRED(void, device_enable_color, (gs_device_t *device, bool red, bool green, bool blue, bool alpha)) \
	REQUIRED(void, device_blend_function, (gs_device_t *device, enum gs_blend_type src, enum gs_blend_type dest)) \
	REQUIRED(void, device_blend_function_separate, (gs_device_t *device, enum gs_blend_type src_c,    \
		enum gs_blend_type dest_c, enum gs_blend_type src_a, enum gs_blend_type dest_a))          \
	REQUIRED(void, device_blend_op, (gs_device_t *device, enum gs_blend_op_type op))                  \
	REQUIRED(void, device_depth_function, (gs_device_t *device, enum gs_depth_test test))             \
	REQUIRED(void, device_stencil_function, (gs_device_t *device, enum gs_stencil_side side,          \
		enum gs_depth_test test))                                                                 \
	REQUIRED(void, device_stencil_op, (gs_device_t *device, enum gs_stencil_side side,                \
		enum gs_stencil_op_type fail, enum gs_stencil_op_type zfail, enum gs_stencil_op_type zpass)) \
	REQUIRED(void, device_set_viewport, (gs_device_t *device, int x, int y, int width, int height))   \
	REQUIRED(void, device_get_viewport, (const gs_device_t *device, struct gs_rect *rect))            \
	REQUIRED(void, device_set_scissor_rect, (gs_device_t *device, const struct gs_rect *rect))        \
	REQUIRED(void, device_ortho, (gs_device_t *device, float left, float right, float top, float bottom, \
		float znear, float zfar))                                                                 \
	REQUIRED(void, device_frustum, (gs_device_t *device, float left, float right, float top, float bottom, \
		float znear, float zfar))                                                                 \
	REQUIRED(void, device_projection_push, (gs_device_t *device))                                     \
	REQUIRED(void, device_projection_pop, (gs_device_t *device))                                      \
	/* object functions */                                                                            \
	REQUIRED(void, gs_swapchain_destroy, (gs_swapchain_t *swapchain))                                 \
	REQUIRED(void, gs_texture_destroy, (gs_texture_t *tex))                                           \
	REQUIRED(uint32_t, gs_texture_get_width, (const gs_texture_t *tex))                               \
	REQUIRED(uint32_t, gs_texture_get_height, (const gs_texture_t *tex))                              \
	REQUIRED(enum gs_color_format, gs_texture_get_color_format, (const gs_texture_t *tex))            \
	REQUIRED(bool, gs_texture_map, (gs_texture_t *tex, uint8_t **ptr, uint32_t *linesize))            \
	REQUIRED(void, gs_texture_unmap, (gs_texture_t *tex))                                             \
	OPTIONAL(bool, gs_texture_is_rect, (const gs_texture_t *tex))                                     \
	REQUIRED(void *, gs_texture_get_obj, (gs_texture_t *tex))                                         \
	REQUIRED(void, gs_cubetexture_destroy, (gs_texture_t *cubetex))                                   \
	REQUIRED(uint32_t, gs_cubetexture_get_size, (const gs_texture_t *cubetex))                        \
	REQUIRED(enum gs_color_format, gs_cubetexture_get_color_format, (const gs_texture_t *cubetex))    \
	REQUIRED(void, gs_voltexture_destroy, (gs_texture_t *voltex))                                     \
	REQUIRED(uint32_t, gs_voltexture_get_width, (const gs_texture_t *voltex))                         \
	REQUIRED(uint32_t, gs_voltexture_get_height, (const gs_texture_t *voltex))                        \
	REQUIRED(uint32_t, gs_voltexture_get_depth, (const gs_texture_t *voltex))                         \
	REQUIRED(enum gs_color_format, gs_voltexture_get_color_format, (const gs_texture_t *voltex))      \
	REQUIRED(void, gs_stagesurface_destroy, (gs_stagesurf_t *stagesurf))                              \
	REQUIRED(uint32_t, gs_stagesurface_get_width, (const gs_stagesurf_t *stagesurf))                  \
	REQUIRED(uint32_t, gs_stagesurface_get_height, (const gs_stagesurf_t *stagesurf))                 \
	REQUIRED(enum gs_color_format, gs_stagesurface_get_color_format, (const gs_stagesurf_t *stagesurf)) \
	REQUIRED(bool, gs_stagesurface_map, (gs_stagesurf_t *stagesurf, uint8_t **data, uint32_t *linesize)) \
	REQUIRED(void, gs_stagesurface_unmap, (gs_stagesurf_t *stagesurf))                                \
	REQUIRED(void, gs_zstencil_destroy, (gs_zstencil_t *zstencil))                                    \
	REQUIRED(void, gs_samplerstate_destroy, (gs_samplerstate_t *samplerstate))                        \
	REQUIRED(void, gs_vertexbuffer_destroy, (gs_vertbuffer_t *vertbuffer))                            \
	REQUIRED(void, gs_vertexbuffer_flush, (gs_vertbuffer_t *vertbuffer))                              \
	REQUIRED(void, gs_vertexbuffer_flush_direct, (gs_vertbuffer_t *vertbuffer, const struct gs_vertex_data *data)) \
	REQUIRED(struct gs_vertex_data *, gs_vertexbuffer_get_data, (const gs_vertbuffer_t *vertbuffer))  \
	REQUIRED(void, gs_indexbuffer_destroy, (gs_indexbuffer_t *indexbuffer))                           \
	REQUIRED(void, gs_indexbuffer_flush, (gs_indexbuffer_t *indexbuffer))                             \
	REQUIRED(void, gs_indexbuffer_flush_direct, (gs_indexbuffer_t *indexbuffer, const void *data))    \
	REQUIRED(void *, gs_indexbuffer_get_data, (const gs_indexbuffer_t *indexbuffer))                  \
	REQUIRED(size_t, gs_indexbuffer_get_num_indices, (const gs_indexbuffer_t *indexbuffer))           \
	REQUIRED(enum gs_index_type, gs_indexbuffer_get_type, (const gs_indexbuffer_t *indexbuffer))      \
	REQUIRED(void, gs_timer_destroy, (gs_timer_t *timer))                                             \
	REQUIRED(void, gs_timer_begin, (gs_timer_t *timer))                                               \
	REQUIRED(void, gs_timer_end, (gs_timer_t *timer))                                                 \
	REQUIRED(bool, gs_timer_get_data, (gs_timer_t *timer, uint64_t *ticks))                           \
	REQUIRED(void, gs_timer_range_destroy, (gs_timer_range_t *range))                                 \
	REQUIRED(void, gs_timer_range_begin, (gs_timer_range_t *range))                                   \
	REQUIRED(void, gs_timer_range_end, (gs_timer_range_t *range))                                     \
	REQUIRED(bool, gs_timer_range_get_data, (gs_timer_range_t *range, bool *disjoint, uint64_t *frequency)) \
	/* shaders */                                                                                     \
	REQUIRED(void, gs_shader_destroy, (gs_shader_t *shader))                                          \
	REQUIRED(int, gs_shader_get_num_params, (const gs_shader_t *shader))                              \
	REQUIRED(gs_sparam_t *, gs_shader_get_param_by_idx, (gs_shader_t *shader, uint32_t param))        \
	REQUIRED(gs_sparam_t *, gs_shader_get_param_by_name, (gs_shader_t *shader, const char *name))     \
	REQUIRED(gs_sparam_t *, gs_shader_get_viewproj_matrix, (const gs_shader_t *shader))               \
	REQUIRED(gs_sparam_t *, gs_shader_get_world_matrix, (const gs_shader_t *shader))                  \
	REQUIRED(void, gs_shader_get_param_info, (const gs_sparam_t *param, struct gs_shader_param_desc *info)) \
	REQUIRED(void, gs_shader_set_bool, (gs_sparam_t *param, bool val))                                \
	REQUIRED(void, gs_shader_set_float, (gs_sparam_t *param, float val))                              \
	REQUIRED(void, gs_shader_set_int, (gs_sparam_t *param, int val))                                  \
	REQUIRED(void, gs_shader_set_matrix3, (gs_sparam_t *param, const struct matrix3 *val))            \
	REQUIRED(void, gs_shader_set_matrix4, (gs_sparam_t *param, const struct matrix4 *val))            \
	REQUIRED(void, gs_shader_set_vec2, (gs_sparam_t *param, const struct vec2 *val))                  \
	REQUIRED(void, gs_shader_set_vec3, (gs_sparam_t *param, const struct vec3 *val))                  \
	REQUIRED(void, gs_shader_set_vec4, (gs_sparam_t *param, const struct vec4 *val))                  \
	REQUIRED(void, gs_shader_set_texture, (gs_sparam_t *param, gs_texture_t *val))                    \
	REQUIRED(void, gs_shader_set_val, (gs_sparam_t *param, const void *val, size_t size))             \
	REQUIRED(void, gs_shader_set_default, (gs_sparam_t *param))                                       \
	REQUIRED(void, gs_shader_set_next_sampler, (gs_sparam_t *param, gs_samplerstate_t *sampler))      \
	/* video formats */                                                                               \
	OPTIONAL(bool, device_nv12_available, (gs_device_t *device))                                      \
	OPTIONAL(bool, device_p010_available, (gs_device_t *device))                                      \
	OPTIONAL(bool, device_texture_create_nv12, (gs_device_t *device, gs_texture_t **tex_y,            \
		gs_texture_t **tex_uv, uint32_t width, uint32_t height, uint32_t flags))                  \
	OPTIONAL(bool, device_texture_create_p010, (gs_device_t *device, gs_texture_t **tex_y,            \
		gs_texture_t **tex_uv, uint32_t width, uint32_t height, uint32_t flags))                  \
	/* monitors and markers */                                                                        \
	REQUIRED(bool, device_is_monitor_hdr, (gs_device_t *device, void *monitor))                       \
	REQUIRED(void, device_debug_marker_begin, (gs_device_t *device, const char *markername, const float color[4])) \
	REQUIRED(void, device_debug_marker_end, (gs_device_t *device))                                    \
	OPTIONAL(uint32_t, gs_get_adapter_count, (void))                                                  \
	REQUIRED(bool, device_gdi_texture_available, (void))                                              \
	REQUIRED(bool, device_shared_texture_available, (void))                                           \
	/* desktop duplication */                                                                         \
	OPTIONAL(bool, device_get_duplicator_monitor_info, (gs_device_t *device, int monitor_idx,         \
		struct gs_monitor_desc *desc))                                                            \
	OPTIONAL(int, device_duplicator_get_monitor_index, (gs_device_t *device, void *monitor))          \
	OPTIONAL(gs_duplicator_t *, device_duplicator_create, (gs_device_t *device, int monitor_idx))     \
	OPTIONAL(void, gs_duplicator_destroy, (gs_duplicator_t *duplicator))                              \
	OPTIONAL(bool, gs_duplicator_update_frame, (gs_duplicator_t *duplicator))                         \
	OPTIONAL(gs_texture_t *, gs_duplicator_get_texture, (gs_duplicator_t *duplicator))                \
	OPTIONAL(enum gs_color_space, gs_duplicator_get_color_space, (gs_duplicator_t *duplicator))       \
	OPTIONAL(float, gs_duplicator_get_sdr_white_level, (gs_duplicator_t *duplicator))                 \
	/* adapter, GDI and shared textures */                                                            \
	OPTIONAL(bool, device_can_adapter_fast_clear, (gs_device_t *device))                              \
	OPTIONAL(gs_texture_t *, device_texture_create_gdi, (gs_device_t *device, uint32_t width, uint32_t height)) \
	OPTIONAL(void *, gs_texture_get_dc, (gs_texture_t *gdi_tex))                                      \
	OPTIONAL(void, gs_texture_release_dc, (gs_texture_t *gdi_tex))                                    \
	OPTIONAL(gs_texture_t *, device_texture_open_shared, (gs_device_t *device, uint32_t handle))      \
	OPTIONAL(gs_texture_t *, device_texture_open_nt_shared, (gs_device_t *device, uint32_t handle))   \
	OPTIONAL(uint32_t, device_texture_get_shared_handle, (gs_texture_t *tex))                         \
	OPTIONAL(gs_texture_t *, device_texture_wrap_obj, (gs_device_t *device, void *obj))               \
	OPTIONAL(int, device_texture_acquire_sync, (gs_texture_t *tex, uint64_t key, uint32_t ms))        \
	OPTIONAL(int, device_texture_release_sync, (gs_texture_t *tex, uint64_t key))                     \
	OPTIONAL(gs_stagesurf_t *, device_stagesurface_create_nv12, (gs_device_t *device, uint32_t width, \
		uint32_t height))                                                                         \
	OPTIONAL(gs_stagesurf_t *, device_stagesurface_create_p010, (gs_device_t *device, uint32_t width, \
		uint32_t height))                                                                         \
	OPTIONAL(void, device_register_loss_callbacks, (gs_device_t *device,                              \
		const struct gs_device_loss_callbacks *callbacks))                                        \
	OPTIONAL(void, device_unregister_loss_callbacks, (gs_device_t *device, void *data))
// clang-format on

// Numbers of names in the table: all of them and the optional ones.
#define GS_BACKEND_FUNCTION_COUNT 175
// Neither number is derived from the list, so both have to be kept in step with it by hand. Adding
// an optional entry raises both, adding a required one raises only the total, and moving an entry
// between REQUIRED and OPTIONAL changes only this one. By section, the optional entries are 5
// under identity and adapters, 1 under object functions, 4 video formats, 1 under monitors and
// markers, 8 for desktop duplication and 14 in the last group, which gives 33. The required
// entries are the difference, 175 - 33 = 142. Expanding the list with both macros defined as `+1`
// recounts the total.
#define GS_BACKEND_OPTIONAL_COUNT 33
