// Viewport, orthographic projection and GPU timers.

#include "gl-texture.h"

#include "graphics/vec4.h"

// Two timestamps rather than one elapsed-time query, so timers may overlap or nest.
struct gs_timer {
	GLuint queries[2]; // start, end
};

// Takes a rectangle measured from the top left. The height of the current target, or else of the
// window's client area, is needed to convert y; with neither of them y is passed on unchanged.
GL_EXPORT void device_set_viewport(gs_device_t *device, int x, int y, int width, int height)
{
	// GL's viewport origin is the lower left corner; drawing into a framebuffer is flipped by
	// the projection instead.
	uint32_t base_height = 0;
	gs_texture_t *target = device->cur_render_target;
	if (target) {
		// Cube faces are square, so their one size serves as height.
		base_height = target->type == GS_TEXTURE_CUBE ? target->size : target->height;
	} else if (device->cur_swap) {
		RECT rc = {};
		GetClientRect(device->cur_swap->wi->window, &rc);
		base_height = (uint32_t)(rc.bottom - rc.top);
	}
	// In a window 720 high, y = 10 and height = 100 give 720 - 10 - 100 = 610, the distance from
	// the lower edge. With a framebuffer bound y stays as given.
	const int gl_y = base_height && !device->cur_fbo ? (int)base_height - y - height : y;

	glViewport(x, gl_y, width, height);
	if (!gl_success("glViewport"))
		blog(LOG_ERROR, "device_set_viewport (GL) failed");
	// Keeps the caller's values and not gl_y, so that device_get_viewport returns what was set and
	// the result can be passed back in.
	device->cur_viewport = {x, y, width, height};
}

GL_EXPORT void device_get_viewport(const gs_device_t *device, gs_rect *rect)
{
	*rect = device->cur_viewport;
}

// Maps the given box to GL's clip range of -1 to 1 on each axis, with the translation in t. For
// left 0, right 1920, top 0 and bottom 1080 the point (0, 0) lands on (-1, 1) and (1920, 1080) on
// (1, -1). Opposite edges must differ, as their differences are divisors.
GL_EXPORT void device_ortho(gs_device_t *device, float left, float right, float top, float bottom, float znear,
			    float zfar)
{
	matrix4 *dst = &device->cur_proj;
	const float rml = right - left, bmt = bottom - top, fmn = zfar - znear;
	vec4_set(&dst->x, 2.0f / rml, 0.0f, 0.0f, 0.0f);
	vec4_set(&dst->y, 0.0f, 2.0f / -bmt, 0.0f, 0.0f);
	vec4_set(&dst->z, 0.0f, 0.0f, -2.0f / fmn, 0.0f);
	vec4_set(&dst->t, -(left + right) / rml, -(bottom + top) / -bmt, -(zfar + znear) / fmn, 1.0f);
}

// Returns null when the queries cannot be created, with the memory already released; otherwise the
// caller owns the timer and ends it with gs_timer_destroy.
GL_EXPORT gs_timer_t *device_timer_create(gs_device_t *device)
{
	(void)device;
	gs_timer_t *timer = static_cast<gs_timer_t *>(bzalloc(sizeof(gs_timer_t)));
	glGenQueries(2, timer->queries);
	if (!gl_success("glGenQueries")) {
		bfree(timer);
		return nullptr;
	}
	return timer;
}

GL_EXPORT void gs_timer_destroy(gs_timer_t *timer)
{
	if (!timer)
		return;
	glDeleteQueries(2, timer->queries);
	gl_success("glDeleteQueries");
	bfree(timer);
}

// Queues a timestamp that the GPU takes once the commands issued before it are done, so the call
// itself does not wait.
GL_EXPORT void gs_timer_begin(gs_timer_t *timer)
{
	glQueryCounter(timer->queries[0], GL_TIMESTAMP);
	gl_success("glQueryCounter");
}

GL_EXPORT void gs_timer_end(gs_timer_t *timer)
{
	glQueryCounter(timer->queries[1], GL_TIMESTAMP);
	gl_success("glQueryCounter");
}

// Valid after both gs_timer_begin and gs_timer_end have been issued. Asking for GL_QUERY_RESULT
// waits until the GPU has reached the timestamp, so a call made too soon stalls the CPU. The
// difference is in nanoseconds.
GL_EXPORT bool gs_timer_get_data(gs_timer_t *timer, uint64_t *ticks)
{
	GLuint64 start = 0, end = 0;
	glGetQueryObjectui64v(timer->queries[0], GL_QUERY_RESULT, &start);
	gl_success("glGetQueryObjectui64v");
	glGetQueryObjectui64v(timer->queries[1], GL_QUERY_RESULT, &end);
	gl_success("glGetQueryObjectui64v");
	*ticks = end - start;
	return true;
}

// GL timestamps need no surrounding range object, so there is nothing to create. The range
// functions below ignore their range argument and accept this null.
GL_EXPORT gs_timer_range_t *device_timer_range_create(gs_device_t *device)
{
	(void)device;
	return nullptr;
}

GL_EXPORT void gs_timer_range_destroy(gs_timer_range_t *range)
{
	(void)range;
}

GL_EXPORT void gs_timer_range_begin(gs_timer_range_t *range)
{
	(void)range;
}

GL_EXPORT void gs_timer_range_end(gs_timer_range_t *range)
{
	(void)range;
}

// Supplies fixed values that fit GL's nanosecond timestamps: 2500000 ticks at a frequency of
// 1000000000 are 2.5 ms.
GL_EXPORT bool gs_timer_range_get_data(gs_timer_range_t *range, bool *disjoint, uint64_t *frequency)
{
	(void)range;
	*disjoint = false;
	*frequency = 1000000000;
	return true;
}

namespace {

GLenum convert_blend_type(gs_blend_type type)
{
	// Indexed by the enum's value, so the order of entries has to follow gs_blend_type; the same
	// holds for the tables in the converters below.
	static const GLenum table[] = {
		GL_ZERO,      GL_ONE,           GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_SRC_ALPHA,           GL_ONE_MINUS_SRC_ALPHA,
		GL_DST_COLOR, GL_ONE_MINUS_DST_COLOR, GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_SRC_ALPHA_SATURATE,
	};
	// The unsigned cast turns a negative value into a huge one, so a single comparison catches
	// both ends of the range.
	const auto index = (size_t)type;
	return index < sizeof(table) / sizeof(table[0]) ? table[index] : GL_ONE;
}

GLenum convert_blend_op(gs_blend_op_type op)
{
	static const GLenum table[] = {GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_MIN, GL_MAX};
	const auto index = (size_t)op;
	return index < sizeof(table) / sizeof(table[0]) ? table[index] : GL_FUNC_ADD;
}

// Serves the depth test and the stencil test. An unknown value gives GL_NEVER, which lets nothing
// pass.
GLenum convert_comparison(gs_depth_test test)
{
	static const GLenum table[] = {GL_NEVER,  GL_LESS,     GL_LEQUAL, GL_EQUAL,
				       GL_GEQUAL, GL_GREATER, GL_NOTEQUAL, GL_ALWAYS};
	const auto index = (size_t)test;
	return index < sizeof(table) / sizeof(table[0]) ? table[index] : GL_NEVER;
}

// Works on the numeric value: 2 selects back faces, 3 both, and anything else front faces.
GLenum convert_stencil_side(gs_stencil_side side)
{
	switch ((int)side) {
	case 2:
		return GL_BACK;
	case 3:
		return GL_FRONT_AND_BACK;
	default:
		return GL_FRONT;
	}
}

GLenum convert_stencil_op(gs_stencil_op_type op)
{
	static const GLenum table[] = {GL_KEEP, GL_ZERO, GL_REPLACE, GL_INCR, GL_DECR, GL_INVERT};
	const auto index = (size_t)op;
	return index < sizeof(table) / sizeof(table[0]) ? table[index] : GL_KEEP;
}

void enable_capability(GLenum capability, bool enable)
{
	if (enable) {
		glEnable(capability);
		gl_success("glEnable");
	} else {
		glDisable(capability);
		gl_success("glDisable");
	}
}

// The memory-information queries exist only on some drivers; the error they leave on the
// others must not fail the next labelled call.
uint64_t memory_info(GLenum query)
{
	// Stays zero when the driver rejects the query, since a failed glGet leaves its output alone.
	GLint value = 0;
	glGetIntegerv(query, &value);
	// Bounded, because glGetError can go on returning an error, for instance when no context is
	// current.
	for (int i = 0; i < 8 && glGetError() != GL_NO_ERROR; i++)
		;
	return value < 0 ? 0 : (uint64_t)value;
}

constexpr GLenum GL_GPU_MEMORY_INFO_DEDICATED_VIDMEM_NVX = 0x9047;
constexpr GLenum GL_GPU_MEMORY_INFO_TOTAL_AVAILABLE_MEMORY_NVX = 0x9048;

} // namespace

GL_EXPORT void device_blend_function(gs_device_t *device, gs_blend_type src, gs_blend_type dest)
{
	(void)device;
	glBlendFunc(convert_blend_type(src), convert_blend_type(dest));
	if (!gl_success("glBlendFunc"))
		blog(LOG_ERROR, "device_blend_function (GL) failed");
}

GL_EXPORT void device_blend_function_separate(gs_device_t *device, gs_blend_type src_c, gs_blend_type dest_c,
					      gs_blend_type src_a, gs_blend_type dest_a)
{
	(void)device;
	glBlendFuncSeparate(convert_blend_type(src_c), convert_blend_type(dest_c), convert_blend_type(src_a),
			    convert_blend_type(dest_a));
	if (!gl_success("glBlendFuncSeparate"))
		blog(LOG_ERROR, "device_blend_function_separate (GL) failed");
}

GL_EXPORT void device_blend_op(gs_device_t *device, gs_blend_op_type op)
{
	(void)device;
	glBlendEquation(convert_blend_op(op));
	if (!gl_success("glBlendEquation"))
		blog(LOG_ERROR, "device_blend_op (GL) failed");
}

GL_EXPORT void device_depth_function(gs_device_t *device, gs_depth_test test)
{
	(void)device;
	glDepthFunc(convert_comparison(test));
	if (!gl_success("glDepthFunc"))
		blog(LOG_ERROR, "device_depth_function (GL) failed");
}

// The reference value is fixed at 0 and the mask covers all bits, so the test compares 0 with the
// stored stencil value: GL_LESS passes where the stored value is above 0.
GL_EXPORT void device_stencil_function(gs_device_t *device, gs_stencil_side side, gs_depth_test test)
{
	(void)device;
	glStencilFuncSeparate(convert_stencil_side(side), convert_comparison(test), 0, 0xFFFFFFFF);
	if (!gl_success("glStencilFuncSeparate"))
		blog(LOG_ERROR, "device_stencil_function (GL) failed");
}

// fail applies when the stencil test fails, zfail when it passes but the depth test fails, and
// zpass when both pass.
GL_EXPORT void device_stencil_op(gs_device_t *device, gs_stencil_side side, gs_stencil_op_type fail,
				 gs_stencil_op_type zfail, gs_stencil_op_type zpass)
{
	(void)device;
	glStencilOpSeparate(convert_stencil_side(side), convert_stencil_op(fail), convert_stencil_op(zfail),
			    convert_stencil_op(zpass));
	if (!gl_success("glStencilOpSeparate"))
		blog(LOG_ERROR, "device_stencil_op (GL) failed");
}

GL_EXPORT void device_enable_blending(gs_device_t *device, bool enable)
{
	(void)device;
	enable_capability(GL_BLEND, enable);
}

GL_EXPORT void device_enable_depth_test(gs_device_t *device, bool enable)
{
	(void)device;
	enable_capability(GL_DEPTH_TEST, enable);
}

GL_EXPORT void device_enable_stencil_test(gs_device_t *device, bool enable)
{
	(void)device;
	enable_capability(GL_STENCIL_TEST, enable);
}

GL_EXPORT void device_enable_framebuffer_srgb(gs_device_t *device, bool enable)
{
	(void)device;
	enable_capability(GL_FRAMEBUFFER_SRGB, enable);
}

// Asks GL itself instead of a cached flag, so the answer also covers changes made outside
// device_enable_framebuffer_srgb.
GL_EXPORT bool device_framebuffer_srgb_enabled(gs_device_t *device)
{
	(void)device;
	const GLboolean enabled = glIsEnabled(GL_FRAMEBUFFER_SRGB);
	gl_success("glIsEnabled");
	return enabled == GL_TRUE;
}

// Opens or closes all stencil bits at once. The mask also limits what device_clear can write to
// the stencil buffer.
GL_EXPORT void device_enable_stencil_write(gs_device_t *device, bool enable)
{
	(void)device;
	glStencilMask(enable ? 0xFFFFFFFF : 0);
}

// The colour mask applies to clears as well as to drawing.
GL_EXPORT void device_enable_color(gs_device_t *device, bool red, bool green, bool blue, bool alpha)
{
	(void)device;
	glColorMask(red, green, blue, alpha);
}

// Skips GL calls by trusting cur_cull_mode, so culling must be changed through this function or
// the cached mode goes stale.
GL_EXPORT void device_set_cull_mode(gs_device_t *device, gs_cull_mode mode)
{
	if (device->cur_cull_mode == mode)
		return;
	// Equal modes have returned already, so leaving GS_NEITHER means that a culling mode follows
	// and the capability has to be switched on. A change between front and back finds it enabled.
	if (device->cur_cull_mode == GS_NEITHER)
		gl_enable(GL_CULL_FACE);
	device->cur_cull_mode = mode;
	if (mode == GS_BACK) {
		glCullFace(GL_BACK);
		gl_success("glCullFace");
	} else if (mode == GS_FRONT) {
		glCullFace(GL_FRONT);
		gl_success("glCullFace");
	} else {
		glDisable(GL_CULL_FACE);
		gl_success("glDisable");
	}
}

GL_EXPORT gs_cull_mode device_get_cull_mode(const gs_device_t *device)
{
	return device->cur_cull_mode;
}

// color is read if the colour bit is set and may be null otherwise. GL applies the scissor
// rectangle and the write masks to the clear.
GL_EXPORT void device_clear(gs_device_t *device, uint32_t clear_flags, const vec4 *color, float depth, uint8_t stencil)
{
	(void)device;
	GLbitfield mask = 0;
	if (clear_flags & GS_CLEAR_COLOR_BIT) {
		glClearColor(color->x, color->y, color->z, color->w);
		mask |= GL_COLOR_BUFFER_BIT;
	}
	if (clear_flags & GS_CLEAR_DEPTH_BIT) {
		glClearDepth(depth);
		mask |= GL_DEPTH_BUFFER_BIT;
	}
	if (clear_flags & GS_CLEAR_STENCIL_BIT) {
		glClearStencil(stencil);
		mask |= GL_STENCIL_BUFFER_BIT;
	}
	glClear(mask);
	if (!gl_success("glClear"))
		blog(LOG_ERROR, "device_clear (GL) failed");
}

// A null rect switches the scissor test off. The rectangle is set before the test is enabled, so
// the test does not start with an old one.
GL_EXPORT void device_set_scissor_rect(gs_device_t *device, const gs_rect *rect)
{
	(void)device;
	bool success;
	if (rect) {
		glScissor(rect->x, rect->y, rect->cx, rect->cy);
		success = gl_success("glScissor") && gl_enable(GL_SCISSOR_TEST);
	} else {
		glDisable(GL_SCISSOR_TEST);
		success = gl_success("glDisable");
	}
	if (!success)
		blog(LOG_ERROR, "device_set_scissor_rect (GL) failed");
}

// The -1 in z's last component makes w equal to -z, which gives the perspective divide. A point at
// z = -znear ends at depth -1 and one at z = -zfar at 1. Opposite planes must differ, as their
// differences are divisors.
GL_EXPORT void device_frustum(gs_device_t *device, float left, float right, float top, float bottom, float znear,
			      float zfar)
{
	matrix4 *dst = &device->cur_proj;
	const float rml = right - left, tmb = top - bottom, nmf = znear - zfar, nearx2 = 2.0f * znear;
	vec4_set(&dst->x, nearx2 / rml, 0.0f, 0.0f, 0.0f);
	vec4_set(&dst->y, 0.0f, nearx2 / tmb, 0.0f, 0.0f);
	vec4_set(&dst->z, (left + right) / rml, (top + bottom) / tmb, (zfar + znear) / nmf, -1.0f);
	vec4_set(&dst->t, 0.0f, 0.0f, 2.0f * zfar * znear / nmf, 0.0f);
}

// Saves a copy and leaves the current projection in force until another is set.
GL_EXPORT void device_projection_push(gs_device_t *device)
{
	device->proj_stack.push_back(device->cur_proj);
}

GL_EXPORT void device_projection_pop(gs_device_t *device)
{
	// A pop without a matching push keeps the current projection.
	if (device->proj_stack.empty())
		return;
	device->cur_proj = device->proj_stack.back();
	device->proj_stack.pop_back();
}

GL_EXPORT void device_flush(gs_device_t *device)
{
	(void)device;
	// Hands queued commands to the GPU without waiting for them to finish.
	glFlush();
}

// The length -1 tells GL that the name ends with a null character. The colour has no counterpart
// in GL's debug groups.
GL_EXPORT void device_debug_marker_begin(gs_device_t *device, const char *markername, const float color[4])
{
	(void)device;
	(void)color;
	// Markers do nothing on a driver without debug groups.
	if (glPushDebugGroup)
		glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 0, -1, markername);
}

GL_EXPORT void device_debug_marker_end(gs_device_t *device)
{
	(void)device;
	// The same condition as in device_debug_marker_begin, so pushes and pops stay balanced.
	if (glPopDebugGroup)
		glPopDebugGroup();
}

// The string belongs to GL and must not be freed; a context has to be current for the query.
GL_EXPORT const char *gpu_get_driver_version(void)
{
	return reinterpret_cast<const char *>(glGetString(GL_VERSION));
}

GL_EXPORT const char *gpu_get_renderer(void)
{
	return reinterpret_cast<const char *>(glGetString(GL_RENDERER));
}

GL_EXPORT uint64_t gpu_get_dmem(void)
{
	return memory_info(GL_GPU_MEMORY_INFO_DEDICATED_VIDMEM_NVX);
}

GL_EXPORT uint64_t gpu_get_smem(void)
{
	const uint64_t dedicated = memory_info(GL_GPU_MEMORY_INFO_DEDICATED_VIDMEM_NVX);
	const uint64_t total = memory_info(GL_GPU_MEMORY_INFO_TOTAL_AVAILABLE_MEMORY_NVX);
	// Guards the unsigned subtraction against wrapping. A driver without these queries reports 0
	// for both values, and so the result is 0 too.
	return total > dedicated ? total - dedicated : 0;
}
