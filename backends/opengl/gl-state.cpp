// Viewport, orthographic projection and GPU timers.

#include "gl-texture.h"

#include "graphics/vec4.h"

struct gs_timer {
	GLuint queries[2]; // start, end
};

GL_EXPORT void device_set_viewport(gs_device_t *device, int x, int y, int width, int height)
{
	// GL's viewport origin is the lower left corner; drawing into a framebuffer is flipped by
	// the projection instead.
	uint32_t base_height = 0;
	gs_texture_t *target = device->cur_render_target;
	if (target) {
		base_height = target->type == GS_TEXTURE_CUBE ? target->size : target->height;
	} else if (device->cur_swap) {
		RECT rc = {};
		GetClientRect(device->cur_swap->wi->window, &rc);
		base_height = (uint32_t)(rc.bottom - rc.top);
	}
	const int gl_y = base_height && !device->cur_fbo ? (int)base_height - y - height : y;

	glViewport(x, gl_y, width, height);
	if (!gl_success("glViewport"))
		blog(LOG_ERROR, "device_set_viewport (GL) failed");
	device->cur_viewport = {x, y, width, height};
}

GL_EXPORT void device_get_viewport(const gs_device_t *device, gs_rect *rect)
{
	*rect = device->cur_viewport;
}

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

GL_EXPORT bool gs_timer_range_get_data(gs_timer_range_t *range, bool *disjoint, uint64_t *frequency)
{
	(void)range;
	*disjoint = false;
	*frequency = 1000000000;
	return true;
}
