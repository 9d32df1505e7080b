// The draw call: the program for the current shader pair, the vertex input, the
// view-projection matrix and every uniform, then the GL draw.

#include "gl-texture.h"

namespace {

// The table follows the order of gs_draw_mode, so a change to that enum must be made here too. A
// value outside the table, including a negative one that wraps to a huge index, draws points.
GLenum convert_draw_mode(gs_draw_mode mode)
{
	static const GLenum table[] = {GL_POINTS, GL_LINES, GL_LINE_STRIP, GL_TRIANGLES, GL_TRIANGLE_STRIP};
	const auto index = (size_t)mode;
	return index < sizeof(table) / sizeof(table[0]) ? table[index] : GL_POINTS;
}

bool can_render(const gs_device_t *device, uint32_t num_verts)
{
	if (!device->cur_vertex_shader) {
		blog(LOG_ERROR, "No vertex shader specified");
		return false;
	}
	if (!device->cur_pixel_shader) {
		blog(LOG_ERROR, "No pixel shader specified");
		return false;
	}
	// Drawing without a vertex buffer is allowed when the caller gives a count. This also
	// guarantees that draw can read vb->num when num_verts is 0 and no index buffer is set.
	if (!device->cur_vertex_buffer && num_verts == 0) {
		blog(LOG_ERROR, "No vertex buffer specified");
		return false;
	}
	if (!device->cur_swap && !device->cur_render_target) {
		blog(LOG_ERROR, "No active swap chain or render target");
		return false;
	}
	return true;
}

gl_program *find_program(const gs_device_t *device)
{
	for (gl_program *program = device->first_program; program; program = program->next)
		if (program->vertex_shader == device->cur_vertex_shader && program->pixel_shader == device->cur_pixel_shader)
			return program;
	return nullptr;
}

// Drawing into a texture is flipped by the projection: GL's texture rows start at the
// bottom, the engine's at the top.
void update_viewproj(gs_device_t *device)
{
	engine_matrix_get(&device->cur_view);
	// Works on a copy, because negating cur_proj itself would flip it back on the next draw.
	// Negating the y column turns a clip-space y of 0.5 into -0.5, and that mirroring reverses the
	// winding, so the front face switches to clockwise with it.
	matrix4 proj = device->cur_proj;
	if (device->cur_fbo) {
		proj.x.y = -proj.x.y;
		proj.y.y = -proj.y.y;
		proj.z.y = -proj.z.y;
		proj.t.y = -proj.t.y;
		glFrontFace(GL_CW);
	} else {
		glFrontFace(GL_CCW);
	}
	gl_success("glFrontFace");

	matrix4 viewproj;
	matrix4_mul(&viewproj, &device->cur_view, &proj);
	matrix4_transpose(&device->cur_viewproj, &viewproj);
	if (device->cur_vertex_shader->viewproj)
		gs_shader_set_matrix4(device->cur_vertex_shader->viewproj, &device->cur_viewproj);
}

bool draw(gs_device_t *device, gs_draw_mode draw_mode, uint32_t start_vert, uint32_t num_verts)
{
	const GLenum mode = convert_draw_mode(draw_mode);
	gs_effect *effect = engine_get_effect();
	if (!can_render(device, num_verts))
		return false;
	// Comes before program_update_params below, so that values the effect sets on its shaders are
	// in place when the uniforms are uploaded.
	engine_effect_update_params(effect);

	gl_program *program = find_program(device);
	if (!program)
		program = gl_program_create(device);
	if (!program)
		return false;

	gs_vertbuffer_t *vb = device->cur_vertex_buffer;
	gs_indexbuffer_t *ib = device->cur_index_buffer;
	if (vb) {
		load_vb_buffers(program, vb, ib);
	} else {
		// A core-profile context refuses to draw without a vertex array object, so an empty one
		// stands in.
		glBindVertexArray(device->empty_vao);
		gl_success("glBindVertexArray");
	}

	if (device->cur_program != program) {
		if (device->cur_program) {
			glUseProgram(0);
			gl_success("glUseProgram (zero)");
		}
		device->cur_program = program;
		glUseProgram(program->obj);
		if (!gl_success("glUseProgram"))
			return false;
	}

	// Must come before program_update_params, which then uploads the new matrix.
	update_viewproj(device);
	program_update_params(program);

	if (ib) {
		const GLsizei count = (GLsizei)(num_verts ? num_verts : ib->num);
		// With an index buffer bound, the last argument is a byte offset: start_vert 6 with 2-byte
		// indices gives 12.
		glDrawElements(mode, count, ib->gl_type, (const void *)((size_t)start_vert * ib->width));
		return gl_success("glDrawElements");
	}
	const GLsizei count = (GLsizei)(num_verts ? num_verts : vb->num);
	glDrawArrays(mode, (GLint)start_vert, count);
	return gl_success("glDrawArrays");
}

} // namespace

GL_EXPORT void device_draw(gs_device_t *device, gs_draw_mode draw_mode, uint32_t start_vert, uint32_t num_verts)
{
	if (!draw(device, draw_mode, start_vert, num_verts))
		blog(LOG_ERROR, "device_draw (GL) failed");
}
