// State calls of the current graphics context: device queries, frames and targets, the
// fixed-function switches, blend state and its stack, viewports and projections.

#include <math.h>
#include <stdarg.h>
#include <stdio.h>

#include "graphics/graphics-internal.h"

// Forwards to the device function of the same purpose when the thread has a context.
#define FORWARD_DEVICE(device_func, ...)                                                \
	do {                                                                           \
		if (gs_context_valid(__func__))                                        \
			gs_cur_exports().device_func(gs_cur_device(), ##__VA_ARGS__); \
	} while (false)

// The same for a call with a result; fallback without a context.
#define FORWARD_DEVICE_RESULT(fallback, device_func, ...)                                                  \
	return gs_context_valid(__func__) ? gs_cur_exports().device_func(gs_cur_device(), ##__VA_ARGS__) \
					  : (fallback)

// An optional back-end query taking nothing: fallback without a context or function.
#define FORWARD_OPTIONAL_QUERY(fallback, func)                                                         \
	return gs_context_valid(__func__) && gs_cur_exports().func ? gs_cur_exports().func() : (fallback)

// An optional device function: fallback without a context or function.
#define FORWARD_OPTIONAL_DEVICE(fallback, device_func, ...)                                      \
	return gs_context_valid(__func__) && gs_cur_exports().device_func                          \
		       ? gs_cur_exports().device_func(gs_cur_device(), ##__VA_ARGS__)              \
		       : (fallback)

// Hands state changes and queries to the back end of the graphics object current on the calling
// thread, after checking that there is one. Targets, depth, stencil and projection are not
// recorded here, so the device holds their only copy. Blend settings are also written into the
// context, which lets push, pop and reset work without asking the device, while a viewport push
// reads the rectangle back from it. Calls built from several steps, such as the 2D mode or the
// blend pop, go through the public calls above the function table, so they keep the same checks
// and records.
void *gs_get_input(void)
{
	return nullptr;
}

gs_effect_t *gs_get_effect(void)
{
	return gs_context_valid("gs_get_effect") ? gs_current_context->cur_effect : nullptr;
}

/* ---- device queries ---- */

const char *gs_get_device_name(void)
{
	return gs_context_valid("gs_get_device_name") ? gs_cur_exports().device_get_name() : nullptr;
}

// The number comes from the back end unchanged; -1 is this function's own answer when the thread
// has no context.
int gs_get_device_type(void)
{
	return gs_context_valid("gs_get_device_type") ? gs_cur_exports().device_get_type() : -1;
}

void *gs_get_device_obj(void)
{
	FORWARD_DEVICE_RESULT(nullptr, device_get_device_obj);
}

const char *gs_preprocessor_name(void)
{
	return gs_context_valid("gs_preprocessor_name") ? gs_cur_exports().device_preprocessor_name() : nullptr;
}

// The function pointer is tested before the call because a back end may leave it out. Null
// therefore means either no context or no such query, and callers cannot tell the two apart.
const char *gs_get_driver_version(void)
{
	FORWARD_OPTIONAL_QUERY(nullptr, gpu_get_driver_version);
}

const char *gs_get_renderer(void)
{
	FORWARD_OPTIONAL_QUERY(nullptr, gpu_get_renderer);
}

// Optional queries of this kind take no device argument, unlike the forwarding calls that pass
// gs_cur_device(). A result of 0 covers both a missing context and a back end without the query.
uint64_t gs_get_gpu_dmem(void)
{
	FORWARD_OPTIONAL_QUERY(0, gpu_get_dmem);
}

uint64_t gs_get_gpu_smem(void)
{
	FORWARD_OPTIONAL_QUERY(0, gpu_get_smem);
}

uint32_t gs_get_adapter_count(void)
{
	FORWARD_OPTIONAL_QUERY(0, gs_get_adapter_count);
}

// Tries the back end's own enumeration first and reports one default adapter when that function is
// missing or returns false. In the fallback the callback runs once and its return value is
// ignored.
void gs_enum_adapters(bool (*callback)(void *param, const char *name, uint32_t id), void *param)
{
	if (!gs_context_valid_ptr("gs_enum_adapters", (void *)callback, "callback"))
		return;

	const struct gs_backend_table &exports = gs_cur_exports();
	// A true result ends the call here. A false one falls through, so callback still receives the
	// entry with id 0.
	if (exports.device_enum_adapters && exports.device_enum_adapters(gs_cur_device(), callback, param))
		return;
	// Every back end can draw on the system's default adapter.
	callback(param, "Default", 0);
}

bool gs_can_adapter_fast_clear(void)
{
	FORWARD_OPTIONAL_DEVICE(false, device_can_adapter_fast_clear);
}

// False means no support, no such function in the back end or no context; the answer is the same
// for the three cases.
bool gs_nv12_available(void)
{
	FORWARD_OPTIONAL_DEVICE(false, device_nv12_available);
}

bool gs_p010_available(void)
{
	FORWARD_OPTIONAL_DEVICE(false, device_p010_available);
}

// The function pointer is used without a test, unlike in the NV12 and P010 queries, so the table
// must hold it.
bool gs_gdi_texture_available(void)
{
	return gs_context_valid("gs_gdi_texture_available") && gs_cur_exports().device_gdi_texture_available();
}

bool gs_shared_texture_available(void)
{
	return gs_context_valid("gs_shared_texture_available") && gs_cur_exports().device_shared_texture_available();
}

bool gs_is_monitor_hdr(void *monitor)
{
	FORWARD_DEVICE_RESULT(false, device_is_monitor_hdr, monitor);
}

enum gs_color_space gs_get_color_space(void)
{
	FORWARD_DEVICE_RESULT(GS_CSPACE_SRGB, device_get_color_space);
}

void gs_update_color_space(void)
{
	FORWARD_DEVICE(device_update_color_space);
}

// Without the back-end function the call returns silently and nothing is registered, so a caller
// gets no sign that loss will go unreported.
void gs_register_loss_callbacks(const struct gs_device_loss_callbacks *callbacks)
{
	if (gs_context_valid("gs_register_loss_callbacks") && gs_cur_exports().device_register_loss_callbacks)
		gs_cur_exports().device_register_loss_callbacks(gs_cur_device(), callbacks);
}

void gs_unregister_loss_callbacks(void *data)
{
	if (gs_context_valid("gs_unregister_loss_callbacks") && gs_cur_exports().device_unregister_loss_callbacks)
		gs_cur_exports().device_unregister_loss_callbacks(gs_cur_device(), data);
}

/* ---- frames, swap chains and targets ---- */

void gs_begin_frame(void)
{
	FORWARD_DEVICE(device_begin_frame);
}

void gs_begin_scene(void)
{
	FORWARD_DEVICE(device_begin_scene);
}

void gs_end_scene(void)
{
	FORWARD_DEVICE(device_end_scene);
}

void gs_present(void)
{
	FORWARD_DEVICE(device_present);
}

void gs_flush(void)
{
	FORWARD_DEVICE(device_flush);
}

bool gs_is_present_ready(void)
{
	FORWARD_DEVICE_RESULT(false, device_is_present_ready);
}

void gs_load_swapchain(gs_swapchain_t *swapchain)
{
	FORWARD_DEVICE(device_load_swapchain, swapchain);
}

void gs_resize(uint32_t cx, uint32_t cy)
{
	FORWARD_DEVICE(device_resize, cx, cy);
}

// Both outputs keep their old values when the context or either pointer is missing. Callers in
// this file set them to 0 beforehand and so never read an uninitialised size.
void gs_get_size(uint32_t *cx, uint32_t *cy)
{
	if (gs_context_valid_ptr2("gs_get_size", cx, "cx", cy, "cy"))
		gs_cur_exports().device_get_size(gs_cur_device(), cx, cy);
}

uint32_t gs_get_width(void)
{
	FORWARD_DEVICE_RESULT(0, device_get_width);
}

uint32_t gs_get_height(void)
{
	FORWARD_DEVICE_RESULT(0, device_get_height);
}

void gs_clear(uint32_t clear_flags, const struct vec4 *color, float depth, uint8_t stencil)
{
	FORWARD_DEVICE(device_clear, clear_flags, color, depth, stencil);
}

gs_texture_t *gs_get_render_target(void)
{
	FORWARD_DEVICE_RESULT(nullptr, device_get_render_target);
}

gs_zstencil_t *gs_get_zstencil_target(void)
{
	FORWARD_DEVICE_RESULT(nullptr, device_get_zstencil_target);
}

void gs_set_render_target(gs_texture_t *tex, gs_zstencil_t *zstencil)
{
	FORWARD_DEVICE(device_set_render_target, tex, zstencil);
}

// Sets the targets and their colour space in one device call, so the device receives the space
// along with the texture it belongs to.
void gs_set_render_target_with_color_space(gs_texture_t *tex, gs_zstencil_t *zstencil, enum gs_color_space space)
{
	FORWARD_DEVICE(device_set_render_target_with_color_space, tex, zstencil, space);
}

void gs_set_cube_render_target(gs_texture_t *cubetex, int side, gs_zstencil_t *zstencil)
{
	FORWARD_DEVICE(device_set_cube_render_target, cubetex, side, zstencil);
}

void gs_enable_framebuffer_srgb(bool enable)
{
	FORWARD_DEVICE(device_enable_framebuffer_srgb, enable);
}

bool gs_framebuffer_srgb_enabled(void)
{
	FORWARD_DEVICE_RESULT(false, device_framebuffer_srgb_enabled);
}

/* ---- fixed-function state ---- */

void gs_set_cull_mode(enum gs_cull_mode mode)
{
	FORWARD_DEVICE(device_set_cull_mode, mode);
}

enum gs_cull_mode gs_get_cull_mode(void)
{
	FORWARD_DEVICE_RESULT(GS_NEITHER, device_get_cull_mode);
}

void gs_enable_depth_test(bool enable)
{
	FORWARD_DEVICE(device_enable_depth_test, enable);
}

void gs_enable_stencil_test(bool enable)
{
	FORWARD_DEVICE(device_enable_stencil_test, enable);
}

void gs_enable_stencil_write(bool enable)
{
	FORWARD_DEVICE(device_enable_stencil_write, enable);
}

void gs_enable_color(bool red, bool green, bool blue, bool alpha)
{
	FORWARD_DEVICE(device_enable_color, red, green, blue, alpha);
}

void gs_depth_function(enum gs_depth_test test)
{
	FORWARD_DEVICE(device_depth_function, test);
}

void gs_stencil_function(enum gs_stencil_side side, enum gs_depth_test test)
{
	FORWARD_DEVICE(device_stencil_function, side, test);
}

void gs_stencil_op(enum gs_stencil_side side, enum gs_stencil_op_type fail, enum gs_stencil_op_type zfail,
		   enum gs_stencil_op_type zpass)
{
	FORWARD_DEVICE(device_stencil_op, side, fail, zfail, zpass);
}

/* ---- blend state ---- */

void gs_enable_blending(bool enable)
{
	if (!gs_context_valid("gs_enable_blending"))
		return;
	gs_current_context->cur_blend_state.enabled = enable;
	gs_cur_exports().device_enable_blending(gs_cur_device(), enable);
}

// Fills the colour and alpha halves of the record with the same pair. With GS_BLEND_ONE and
// GS_BLEND_INVSRCALPHA, src_c and src_a become one and dest_c and dest_a become inverse source
// alpha, so a later pop can restore them through the separate call.
void gs_blend_function(enum gs_blend_type src, enum gs_blend_type dest)
{
	if (!gs_context_valid("gs_blend_function"))
		return;
	struct gs_blend_state *state = &gs_current_context->cur_blend_state;
	state->src_c = src;
	state->dest_c = dest;
	state->src_a = src;
	state->dest_a = dest;
	gs_cur_exports().device_blend_function(gs_cur_device(), src, dest);
}

// The record always holds four factors, whichever of the two factor calls set them, and this call
// can therefore reproduce any saved state.
void gs_blend_function_separate(enum gs_blend_type src_c, enum gs_blend_type dest_c, enum gs_blend_type src_a,
				enum gs_blend_type dest_a)
{
	if (!gs_context_valid("gs_blend_function_separate"))
		return;
	struct gs_blend_state *state = &gs_current_context->cur_blend_state;
	state->src_c = src_c;
	state->dest_c = dest_c;
	state->src_a = src_a;
	state->dest_a = dest_a;
	gs_cur_exports().device_blend_function_separate(gs_cur_device(), src_c, dest_c, src_a, dest_a);
}

// The operation is recorded apart from the factors: changing one leaves the other as it was.
void gs_blend_op(enum gs_blend_op_type op)
{
	if (!gs_context_valid("gs_blend_op"))
		return;
	gs_current_context->cur_blend_state.op = op;
	gs_cur_exports().device_blend_op(gs_cur_device(), op);
}

// Saves the recorded state without touching the device, so drawing goes on with the same settings
// until one of the blend calls changes them.
void gs_blend_state_push(void)
{
	if (gs_context_valid("gs_blend_state_push"))
		da_push_back(gs_current_context->blend_state_stack, &gs_current_context->cur_blend_state);
}

// Reapplies the last saved state and then drops it from the stack. An empty stack leaves both the
// record and the device as they are, so an extra pop changes nothing.
void gs_blend_state_pop(void)
{
	if (!gs_context_valid("gs_blend_state_pop"))
		return;
	struct gs_graphics *graphics = gs_current_context;
	const struct gs_blend_state *saved = da_end(graphics->blend_state_stack);
	if (!saved)
		return;

	// Applied through the recording calls, so the current state is rewritten as well.
	const struct gs_blend_state state = *saved;
	gs_enable_blending(state.enabled);
	gs_blend_function_separate(state.src_c, state.dest_c, state.src_a, state.dest_a);
	gs_blend_op(state.op);
	// Removed only after the state has been applied; the calls above do not use the stack, so the
	// entry on top is still the one that was read.
	da_pop_back(graphics->blend_state_stack);
}

// Returns to the default factors with as few device calls as possible, by comparing the record
// first. After gs_blend_function(GS_BLEND_ONE, GS_BLEND_INVSRCALPHA), src_c differs from source
// alpha, so all four factors and the add operation are set; with the defaults already in place and
// blending on, the device is not called.
void gs_reset_blend_state(void)
{
	if (!gs_context_valid("gs_reset_blend_state"))
		return;
	// Works on a copy, so the tests below see the state as it was on entry.
	const struct gs_blend_state state = gs_current_context->cur_blend_state;

	if (!state.enabled)
		gs_enable_blending(true);
	// The operation goes back to add only together with the factors: a state with the
	// default factors and another operation keeps its operation.
	if (state.src_c != GS_BLEND_SRCALPHA || state.dest_c != GS_BLEND_INVSRCALPHA || state.src_a != GS_BLEND_ONE ||
	    state.dest_a != GS_BLEND_INVSRCALPHA) {
		gs_blend_function_separate(GS_BLEND_SRCALPHA, GS_BLEND_INVSRCALPHA, GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
		gs_blend_op(GS_BLEND_OP_ADD);
	}
}

/* ---- viewport, scissor and projection ---- */

void gs_set_viewport(int x, int y, int width, int height)
{
	FORWARD_DEVICE(device_set_viewport, x, y, width, height);
}

void gs_get_viewport(struct gs_rect *rect)
{
	if (gs_context_valid_ptr("gs_get_viewport", rect, "rect"))
		gs_cur_exports().device_get_viewport(gs_cur_device(), rect);
}

// The engine keeps no record of the current viewport, so the device is asked to write it straight
// into the new stack entry. Saving does not change the viewport in use.
void gs_viewport_push(void)
{
	if (!gs_context_valid("gs_viewport_push"))
		return;
	struct gs_rect *rect = da_push_back_new(gs_current_context->viewport_stack);
	gs_cur_exports().device_get_viewport(gs_cur_device(), rect);
}

// Sets the last saved rectangle again through the normal call; an empty stack leaves the viewport
// alone.
void gs_viewport_pop(void)
{
	if (!gs_context_valid("gs_viewport_pop"))
		return;
	struct gs_graphics *graphics = gs_current_context;
	const struct gs_rect *rect = da_end(graphics->viewport_stack);
	if (!rect)
		return;
	gs_set_viewport(rect->x, rect->y, rect->cx, rect->cy);
	// rect points into the stack, so the entry may be dropped only after its four values have been
	// passed on.
	da_pop_back(graphics->viewport_stack);
}

// Starts at the origin and takes the size the device reports at this moment, so it has to be
// called again after the swap chain is resized.
void gs_reset_viewport(void)
{
	if (!gs_context_valid("gs_reset_viewport"))
		return;
	uint32_t cx = 0;
	uint32_t cy = 0;
	gs_get_size(&cx, &cy);
	gs_set_viewport(0, 0, (int)cx, (int)cy);
}

void gs_set_scissor_rect(const struct gs_rect *rect)
{
	FORWARD_DEVICE(device_set_scissor_rect, rect);
}

// The vertical pair comes as top, then bottom; swapping the two turns the picture upside down.
void gs_ortho(float left, float right, float top, float bottom, float znear, float zfar)
{
	FORWARD_DEVICE(device_ortho, left, right, top, bottom, znear, zfar);
}

void gs_frustum(float left, float right, float top, float bottom, float znear, float zfar)
{
	FORWARD_DEVICE(device_frustum, left, right, top, bottom, znear, zfar);
}

// Turns an angle and an aspect ratio into the bounds of a symmetric frustum on the near plane. For
// an angle of 90, aspect 2 and znear 0.1, the half angle is 45 degrees with tangent 1, so ymax is
// 0.1 and xmax is 0.2.
void gs_perspective(float angle, float aspect, float znear, float zfar)
{
	if (!gs_context_valid("gs_perspective"))
		return;
	// The factor 0.017453292 converts degrees to radians, and the half is taken because ymax
	// reaches from the view axis to one edge only.
	const float ymax = tanf(angle * 0.017453292f * 0.5f) * znear;
	const float xmax = ymax * aspect;
	// The negative value goes in as top and the positive one as bottom, the same order gs_frustum
	// uses.
	gs_cur_exports().device_frustum(gs_cur_device(), -xmax, xmax, -ymax, ymax, znear, zfar);
}

// Maps one unit to one pixel. For a 1920 by 1080 swap chain the bounds are left 0, right 1920, top
// 0 and bottom 1080, which puts the origin in the upper left corner.
void gs_set_2d_mode(void)
{
	if (!gs_context_valid("gs_set_2d_mode"))
		return;
	uint32_t cx = 0;
	uint32_t cy = 0;
	gs_get_size(&cx, &cy);
	gs_ortho(0.0f, (float)cx, 0.0f, (float)cy, -1.0f, -1024.0f);
}

// Only the context check runs, so a call outside a context is still logged; the projection stays
// as it was.
void gs_set_3d_mode(void)
{
	gs_context_valid("gs_set_3d_mode");
}

void gs_projection_push(void)
{
	FORWARD_DEVICE(device_projection_push);
}

void gs_projection_pop(void)
{
	FORWARD_DEVICE(device_projection_pop);
}

/* ---- sRGB handling and debug markers ---- */

bool gs_set_linear_srgb(bool linear_srgb)
{
	if (!gs_context_valid("gs_set_linear_srgb"))
		return false;
	const bool previous = gs_current_context->linear_srgb;
	gs_current_context->linear_srgb = linear_srgb;
	return previous;
}

bool gs_get_linear_srgb(void)
{
	return gs_context_valid("gs_get_linear_srgb") && gs_current_context->linear_srgb;
}

// The name is replaced before the device call, so the back end is not handed a null string.
void gs_debug_marker_begin(const float color[4], const char *markername)
{
	FORWARD_DEVICE(device_debug_marker_begin, markername ? markername : "(null)", color);
}

// Formats the name into a local buffer and passes it to the plain call. The check uses that call's
// name, so a missing context is logged as gs_debug_marker_begin.
void gs_debug_marker_begin_format(const float color[4], const char *format, ...)
{
	if (!gs_context_valid("gs_debug_marker_begin"))
		return;
	// A null format must not reach vsnprintf; the plain call turns the null name into its
	// placeholder, and the range is still opened to match a later end.
	if (!format) {
		gs_debug_marker_begin(color, nullptr);
		return;
	}

	char name[64];
	va_list args;
	va_start(args, format);
	// Writes at most 63 characters and the terminating zero, so longer names are cut, not overrun.
	vsnprintf(name, sizeof(name), format, args);
	va_end(args);
	// name lives only until this function returns, so a back end that needs the text later has to
	// copy it during the call.
	gs_debug_marker_begin(color, name);
}

void gs_debug_marker_end(void)
{
	FORWARD_DEVICE(device_debug_marker_end);
}
