// Vertex buffers (one GL buffer per stream and a vertex array object), index buffers, and the
// binding of a vertex buffer's streams to a program's attribute locations at draw time.

#include "gl-subsystem.h"

namespace {

// Frees the struct as well as its arrays. The texture coordinate arrays go first because they are
// reached through tvarray. Null is accepted, which static buffers rely on once their data is gone.
void vertex_data_free(gs_vertex_data *data)
{
	if (!data)
		return;
	for (size_t i = 0; i < data->num_tex; i++)
		bfree(data->tvarray[i].array);
	bfree(data->tvarray);
	bfree(data->points);
	bfree(data->normals);
	bfree(data->tangents);
	bfree(data->colors);
	bfree(data);
}

// Optional streams that are missing from the data get no GL buffer, and their zero name tells
// later code to skip or refuse them. On failure the buffers made so far stay in vb for
// gs_vertexbuffer_destroy to delete.
bool create_buffers(gs_vertbuffer_t *vb)
{
	const GLenum usage = vb->dynamic ? GL_STREAM_DRAW : GL_STATIC_DRAW;
	const gs_vertex_data *data = vb->data;
	const size_t num = vb->num;

	if (!gl_create_buffer(GL_ARRAY_BUFFER, &vb->vertex_buffer, (GLsizeiptr)(num * sizeof(vec3)), data->points,
			      usage))
		return false;
	if (data->normals && !gl_create_buffer(GL_ARRAY_BUFFER, &vb->normal_buffer,
					       (GLsizeiptr)(num * sizeof(vec3)), data->normals, usage))
		return false;
	if (data->tangents && !gl_create_buffer(GL_ARRAY_BUFFER, &vb->tangent_buffer,
						(GLsizeiptr)(num * sizeof(vec3)), data->tangents, usage))
		return false;
	if (data->colors && !gl_create_buffer(GL_ARRAY_BUFFER, &vb->color_buffer,
					      (GLsizeiptr)(num * sizeof(uint32_t)), data->colors, usage))
		return false;

	vb->uv_buffers.reserve(data->num_tex);
	vb->uv_sizes.reserve(data->num_tex);
	for (size_t i = 0; i < data->num_tex; i++) {
		const gs_texcoord_array &tv = data->tvarray[i];
		// Four vertices with a width of 2 take 4 * 2 * 4 = 32 bytes.
		GLuint buffer = 0;
		if (!gl_create_buffer(GL_ARRAY_BUFFER, &buffer, (GLsizeiptr)(num * tv.width * sizeof(float)), tv.array,
				      usage))
			return false;
		// Name and width share an index. The width is kept because it becomes the component count
		// at draw time, when a static buffer's data no longer exists.
		vb->uv_buffers.push_back(buffer);
		vb->uv_sizes.push_back(tv.width);
	}

	// GL has its own copy by now, so static data is freed. The pointer must be cleared, since a
	// failure below leads to gs_vertexbuffer_destroy, which would free the data a second time.
	if (!vb->dynamic) {
		vertex_data_free(vb->data);
		vb->data = nullptr;
	}

	glGenVertexArrays(1, &vb->vao);
	return gl_success("glGenVertexArrays");
}

// Rewrites existing GL buffers from data, which may be the buffer's own or the caller's. Optional
// streams are written only if both sides have them; a stream that was missing at creation can't be
// added here.
bool flush_vertex_buffer(gs_vertbuffer_t *vb, const gs_vertex_data *data)
{
	if (!vb->dynamic) {
		blog(LOG_ERROR, "vertex buffer is not dynamic");
		return false;
	}
	if (!data)
		return false;
	// The vertex count comes from the data passed in, not from vb->num.
	const size_t n = data->num;
	if (data->points && !update_buffer(GL_ARRAY_BUFFER, vb->vertex_buffer, data->points, n * sizeof(vec3)))
		return false;
	if (vb->normal_buffer && data->normals &&
	    !update_buffer(GL_ARRAY_BUFFER, vb->normal_buffer, data->normals, n * sizeof(vec3)))
		return false;
	if (vb->tangent_buffer && data->tangents &&
	    !update_buffer(GL_ARRAY_BUFFER, vb->tangent_buffer, data->tangents, n * sizeof(vec3)))
		return false;
	if (vb->color_buffer && data->colors &&
	    !update_buffer(GL_ARRAY_BUFFER, vb->color_buffer, data->colors, n * sizeof(uint32_t)))
		return false;

	// The smaller count wins: with two buffers and three sets in the data, only the first two sets
	// are written.
	const size_t sets = data->num_tex < vb->uv_buffers.size() ? data->num_tex : vb->uv_buffers.size();
	for (size_t i = 0; i < sets; i++) {
		const gs_texcoord_array &tv = data->tvarray[i];
		if (!update_buffer(GL_ARRAY_BUFFER, vb->uv_buffers[i], tv.array, n * tv.width * sizeof(float)))
			return false;
	}
	return true;
}

struct attrib_stream {
	GLuint buffer;
	GLint components;
	GLenum type;
};

// The stream an attribute reads, or a zero buffer when the vertex buffer lacks it.
attrib_stream stream_for(const gs_vertbuffer_t *vb, const shader_attrib &attrib)
{
	switch (attrib.kind) {
	case ATTRIB_POSITION:
		// Stride is 0 at draw time, so four floats mean 16 bytes per vertex. That has to equal
		// sizeof(vec3), which sized the upload; the normal and tangent streams follow the same
		// rule.
		return {vb->vertex_buffer, 4, GL_FLOAT};
	case ATTRIB_NORMAL:
		return {vb->normal_buffer, 4, GL_FLOAT};
	case ATTRIB_TANGENT:
		return {vb->tangent_buffer, 4, GL_FLOAT};
	case ATTRIB_COLOR:
		// One uint32_t per vertex is read as four bytes, and normalization maps 255 to 1.0.
		return {vb->color_buffer, 4, GL_UNSIGNED_BYTE};
	case ATTRIB_TEXCOORD:
		if (attrib.index < vb->uv_buffers.size())
			return {vb->uv_buffers[attrib.index], (GLint)vb->uv_sizes[attrib.index], GL_FLOAT};
		return {0, 0, GL_FLOAT};
	default:
		return {0, 0, GL_FLOAT};
	}
}

// The whole buffer is rewritten, so data must hold ib->size bytes.
bool flush_index_buffer(gs_indexbuffer_t *ib, const void *data)
{
	if (!ib->dynamic) {
		blog(LOG_ERROR, "Index buffer is not dynamic");
		return false;
	}
	if (!data)
		return false;
	return update_buffer(GL_ELEMENT_ARRAY_BUFFER, ib->buffer, data, ib->size);
}

} // namespace

// Takes ownership of data, even on failure: the destroy call frees it together with any GL buffers
// already made. The device is set first because destroy reads it.
GL_EXPORT gs_vertbuffer_t *device_vertexbuffer_create(gs_device_t *device, gs_vertex_data *data, uint32_t flags)
{
	gs_vertbuffer_t *vb = gl_new<gs_vertbuffer_t>();
	vb->device = device;
	vb->data = data;
	vb->num = data ? data->num : 0;
	vb->dynamic = (flags & GS_DYNAMIC) != 0;
	if (!data || !create_buffers(vb)) {
		blog(LOG_ERROR, "device_vertexbuffer_create (GL) failed");
		gs_vertexbuffer_destroy(vb);
		return nullptr;
	}
	return vb;
}

GL_EXPORT void gs_vertexbuffer_destroy(gs_vertbuffer_t *vb)
{
	if (!vb)
		return;
	// The device only borrows the pointer, so it has to be cleared before the memory goes.
	if (vb->device->cur_vertex_buffer == vb)
		vb->device->cur_vertex_buffer = nullptr;
	for (GLuint *buffer : {&vb->vertex_buffer, &vb->normal_buffer, &vb->tangent_buffer, &vb->color_buffer})
		if (*buffer)
			gl_delete_buffers(1, buffer);
	if (!vb->uv_buffers.empty())
		gl_delete_buffers((GLsizei)vb->uv_buffers.size(), vb->uv_buffers.data());
	if (vb->vao) {
		glDeleteVertexArrays(1, &vb->vao);
		gl_success("glDeleteVertexArrays");
	}
	vertex_data_free(vb->data);
	gl_delete(vb);
}

GL_EXPORT void gs_vertexbuffer_flush(gs_vertbuffer_t *vb)
{
	if (!flush_vertex_buffer(vb, vb->data))
		blog(LOG_ERROR, "gs_vertexbuffer_flush (GL) failed");
}

GL_EXPORT void gs_vertexbuffer_flush_direct(gs_vertbuffer_t *vb, const gs_vertex_data *data)
{
	if (!flush_vertex_buffer(vb, data))
		blog(LOG_ERROR, "gs_vertexbuffer_flush (GL) failed");
}

// Null for a static buffer. For a dynamic one, changes made through this pointer reach GL at the
// next gs_vertexbuffer_flush.
GL_EXPORT gs_vertex_data *gs_vertexbuffer_get_data(const gs_vertbuffer_t *vb)
{
	return vb->data;
}

// Only records the choice; the streams are bound in load_vb_buffers, once the program and its
// attribute locations are known.
GL_EXPORT void device_load_vertexbuffer(gs_device_t *device, gs_vertbuffer_t *vb)
{
	device->cur_vertex_buffer = vb;
}

// Ties each vertex shader attribute to its stream. attribs and program->attribs run in parallel,
// and the vertex array object stays bound on success for the draw that follows.
bool load_vb_buffers(gl_program *program, gs_vertbuffer_t *vb, gs_indexbuffer_t *ib)
{
	glBindVertexArray(vb->vao);
	if (!gl_success("glBindVertexArray"))
		return false;

	const std::vector<shader_attrib> &attribs = program->vertex_shader->attribs;
	for (size_t i = 0; i < attribs.size(); i++) {
		const attrib_stream stream = stream_for(vb, attribs[i]);
		// This check comes before the location test, so a missing stream fails the call even for
		// an attribute the program doesn't use.
		if (!stream.buffer) {
			blog(LOG_ERROR, "Vertex buffer does not have the required inputs for vertex shader");
			return false;
		}
		// GL reports -1 for an attribute that isn't active in the linked program, so there is
		// nothing to point at.
		if (program->attribs[i] == -1)
			continue;
		const GLuint location = (GLuint)program->attribs[i];
		if (!gl_bind_buffer(GL_ARRAY_BUFFER, stream.buffer))
			return false;
		// The pointer call captures the buffer bound at this moment, so the bind must come first
		// and can be undone afterwards. Normalization has no effect on float streams.
		glVertexAttribPointer(location, stream.components, stream.type, GL_TRUE, 0, nullptr);
		if (!gl_success("glVertexAttribPointer"))
			return false;
		glEnableVertexAttribArray(location);
		if (!gl_success("glEnableVertexAttribArray"))
			return false;
		if (!gl_bind_buffer(GL_ARRAY_BUFFER, 0))
			return false;
	}

	// The element buffer binding is part of the vertex array object's state, so it has to be made
	// while that object is bound.
	if (ib && !gl_bind_buffer(GL_ELEMENT_ARRAY_BUFFER, ib->buffer))
		return false;
	return true;
}

// Takes ownership of indices, on failure too. Six 16-bit indices give a width of 2 and a size of
// 12 bytes; GS_UNSIGNED_LONG doubles both.
GL_EXPORT gs_indexbuffer_t *device_indexbuffer_create(gs_device_t *device, gs_index_type type, void *indices,
						      size_t num, uint32_t flags)
{
	gs_indexbuffer_t *ib = gl_new<gs_indexbuffer_t>();
	ib->device = device;
	ib->data = indices;
	ib->num = num;
	ib->type = type;
	ib->width = type == GS_UNSIGNED_LONG ? 4 : 2;
	ib->gl_type = type == GS_UNSIGNED_LONG ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT;
	ib->size = ib->width * num;
	ib->dynamic = (flags & GS_DYNAMIC) != 0;

	const bool success = gl_create_buffer(GL_ELEMENT_ARRAY_BUFFER, &ib->buffer, (GLsizeiptr)ib->size,
						    indices, ib->dynamic ? GL_DYNAMIC_DRAW : GL_STATIC_DRAW);
	if (!success) {
		blog(LOG_ERROR, "device_indexbuffer_create (GL) failed");
		gs_indexbuffer_destroy(ib);
		return nullptr;
	}
	// A static buffer's indices now live in GL alone, so gs_indexbuffer_get_data returns null for
	// it.
	if (!ib->dynamic) {
		bfree(ib->data);
		ib->data = nullptr;
	}
	return ib;
}

GL_EXPORT void gs_indexbuffer_destroy(gs_indexbuffer_t *ib)
{
	if (!ib)
		return;
	// As with vertex buffers, the device must not keep a pointer to freed memory.
	if (ib->device->cur_index_buffer == ib)
		ib->device->cur_index_buffer = nullptr;
	if (ib->buffer)
		gl_delete_buffers(1, &ib->buffer);
	bfree(ib->data);
	gl_delete(ib);
}

GL_EXPORT void gs_indexbuffer_flush(gs_indexbuffer_t *ib)
{
	if (!flush_index_buffer(ib, ib->data))
		blog(LOG_ERROR, "gs_indexbuffer_flush (GL) failed");
}

GL_EXPORT void gs_indexbuffer_flush_direct(gs_indexbuffer_t *ib, const void *data)
{
	if (!flush_index_buffer(ib, data))
		blog(LOG_ERROR, "gs_indexbuffer_flush (GL) failed");
}

GL_EXPORT void *gs_indexbuffer_get_data(const gs_indexbuffer_t *ib)
{
	return ib->data;
}

GL_EXPORT size_t gs_indexbuffer_get_num_indices(const gs_indexbuffer_t *ib)
{
	return ib->num;
}

GL_EXPORT gs_index_type gs_indexbuffer_get_type(const gs_indexbuffer_t *ib)
{
	return ib->type;
}

GL_EXPORT void device_load_indexbuffer(gs_device_t *device, gs_indexbuffer_t *ib)
{
	device->cur_index_buffer = ib;
}
