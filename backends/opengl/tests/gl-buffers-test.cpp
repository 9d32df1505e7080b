// Vertex and index buffers, depth-stencil buffers and staging surfaces on Mesa.

#include "gl-test-draw.h"

using test_support::LogCapture;

namespace {

// Returns -1 if the query fails, since OpenGL then leaves size untouched. The target ends up
// unbound; an earlier binding is not restored.
GLint buffer_size(GLenum target, GLuint buffer)
{
	GLint size = -1;
	glBindBuffer(target, buffer);
	glGetBufferParameteriv(target, GL_BUFFER_SIZE, &size);
	glBindBuffer(target, 0);
	return size;
}

// If mapping fails the result stays all zeros, which cannot match the non-zero fills the tests
// compare with.
std::vector<float> buffer_floats(GLuint buffer, size_t count)
{
	std::vector<float> values(count);
	glBindBuffer(GL_ARRAY_BUFFER, buffer);
	const void *data = glMapBufferRange(GL_ARRAY_BUFFER, 0, (GLsizeiptr)(count * sizeof(float)), GL_MAP_READ_BIT);
	if (data)
		memcpy(values.data(), data, count * sizeof(float));
	glUnmapBuffer(GL_ARRAY_BUFFER);
	glBindBuffer(GL_ARRAY_BUFFER, 0);
	return values;
}

// A record of n vertices with texture-coordinate sets of the given widths, every float
// holding `fill`.
gs_vertex_data *vertex_record(size_t n, std::initializer_list<size_t> widths, float fill)
{
	// Zeroed memory leaves the pointers that are not set below null, so the record has no normals
	// or colours and the test expects no buffers for them.
	gs_vertex_data *data = static_cast<gs_vertex_data *>(bzalloc(sizeof(gs_vertex_data)));
	data->num = n;
	// The points stay zero; only the texture coordinates take the fill value.
	data->points = static_cast<vec3 *>(bzalloc(sizeof(vec3) * n));
	data->num_tex = widths.size();
	if (widths.size())
		data->tvarray = static_cast<gs_texcoord_array *>(bzalloc(sizeof(gs_texcoord_array) * widths.size()));
	size_t i = 0;
	for (size_t width : widths) {
		data->tvarray[i].width = width;
		float *values = static_cast<float *>(bmalloc(sizeof(float) * n * width));
		for (size_t j = 0; j < n * width; j++)
			values[j] = fill;
		data->tvarray[i++].array = values;
	}
	return data;
}

// For records the test still owns. Records given to device_vertexbuffer_create are not freed by
// the tests. The inner arrays go first, because they are reached through tvarray.
void free_record(gs_vertex_data *data)
{
	for (size_t i = 0; i < data->num_tex; i++)
		bfree(data->tvarray[i].array);
	bfree(data->tvarray);
	bfree(data->points);
	bfree(data);
}

} // namespace

TEST_F(GlDeviceTest, VertexBuffersMakeOneStreamPerArray)
{
	gs_vertbuffer_t *vb = device_vertexbuffer_create(device, vertex_record(4, {2, 3}, 1.f), 0);
	ASSERT_NE(vb, nullptr);
	// 4 vertices of 16 bytes each, the padded size of vec3.
	EXPECT_EQ(buffer_size(GL_ARRAY_BUFFER, vb->vertex_buffer), 64);
	EXPECT_EQ(vb->normal_buffer, 0u);
	EXPECT_EQ(vb->color_buffer, 0u);
	ASSERT_EQ(vb->uv_buffers.size(), 2u);
	// 4 vertices * 2 floats * 4 bytes = 32; the set of width 3 takes 48.
	EXPECT_EQ(buffer_size(GL_ARRAY_BUFFER, vb->uv_buffers[0]), 32);
	EXPECT_EQ(buffer_size(GL_ARRAY_BUFFER, vb->uv_buffers[1]), 48);
	EXPECT_NE(vb->vao, 0u);
	EXPECT_EQ(gs_vertexbuffer_get_data(vb), nullptr);

	// A static buffer refuses a flush and keeps its contents.
	{
		LogCapture log;
		// The fill of 5 differs from the buffer's 1, so an upload that went through in spite of
		// the refusal would show in the contents.
		gs_vertex_data *other = vertex_record(4, {2, 3}, 5.f);
		gs_vertexbuffer_flush(vb);
		gs_vertexbuffer_flush_direct(vb, other);
		// Two, because the plain and the direct flush must each be refused.
		EXPECT_EQ(log.count(LOG_ERROR, "vertex buffer is not dynamic"), 2);
		EXPECT_EQ(log.count(LOG_ERROR, "gs_vertexbuffer_flush (GL) failed"), 2);
		EXPECT_EQ(buffer_floats(vb->uv_buffers[0], 8), std::vector<float>(8, 1.f));
		free_record(other);
	}
	gs_vertexbuffer_destroy(vb);

	// A dynamic buffer keeps its record; a record with more sets fills only the buffer's.
	gs_vertex_data *own = vertex_record(4, {2}, 1.f);
	vb = device_vertexbuffer_create(device, own, GS_DYNAMIC);
	ASSERT_NE(vb, nullptr);
	// The same pointer comes back, so the test can edit the record in place and upload it with a
	// flush.
	EXPECT_EQ(gs_vertexbuffer_get_data(vb), own);
	gs_vertex_data *more = vertex_record(4, {2, 3}, 7.f);
	LogCapture log;
	gs_vertexbuffer_flush_direct(vb, more);
	EXPECT_EQ(log.count(LOG_ERROR), 0);
	EXPECT_EQ(buffer_floats(vb->uv_buffers[0], 8), std::vector<float>(8, 7.f));
	// The buffer holds 7 from the direct flush. Reading back 3 afterwards shows that the plain
	// flush uploads the buffer's own record, not the last one passed in.
	for (int i = 0; i < 8; i++)
		static_cast<float *>(own->tvarray[0].array)[i] = 3.f;
	gs_vertexbuffer_flush(vb);
	EXPECT_EQ(buffer_floats(vb->uv_buffers[0], 8), std::vector<float>(8, 3.f));
	// Only the record lent to the direct flush is freed here; own stays with the buffer.
	free_record(more);
	gs_vertexbuffer_destroy(vb);
}

TEST_F(GlDeviceTest, IndexBuffers)
{
	// Allocated with bzalloc and not freed by the test, because the index buffer takes the array
	// over.
	uint16_t *indices = static_cast<uint16_t *>(bzalloc(6 * sizeof(uint16_t)));
	gs_indexbuffer_t *ib = device_indexbuffer_create(device, GS_UNSIGNED_SHORT, indices, 6, 0);
	ASSERT_NE(ib, nullptr);
	// 6 indices of 2 bytes.
	EXPECT_EQ(ib->size, 12u);
	EXPECT_EQ(ib->gl_type, (GLenum)GL_UNSIGNED_SHORT);
	EXPECT_EQ(buffer_size(GL_ELEMENT_ARRAY_BUFFER, ib->buffer), 12);
	EXPECT_EQ(gs_indexbuffer_get_num_indices(ib), 6u);
	EXPECT_EQ(gs_indexbuffer_get_type(ib), GS_UNSIGNED_SHORT);
	{
		LogCapture log;
		gs_indexbuffer_flush(ib);
		EXPECT_TRUE(log.contains(LOG_ERROR, "Index buffer is not dynamic"));
		EXPECT_TRUE(log.contains(LOG_ERROR, "gs_indexbuffer_flush (GL) failed"));
	}
	gs_indexbuffer_destroy(ib);

	uint32_t *longs = static_cast<uint32_t *>(bzalloc(3 * sizeof(uint32_t)));
	ib = device_indexbuffer_create(device, GS_UNSIGNED_LONG, longs, 3, GS_DYNAMIC);
	ASSERT_NE(ib, nullptr);
	EXPECT_EQ(gs_indexbuffer_get_data(ib), longs);
	// These differ from the zeroed longs, so the comparison below can only succeed if the direct
	// flush uploaded this array.
	const uint32_t values[3] = {7, 8, 9};
	LogCapture log;
	gs_indexbuffer_flush_direct(ib, values);
	EXPECT_EQ(log.count(LOG_ERROR), 0);
	glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ib->buffer);
	const void *data = glMapBufferRange(GL_ELEMENT_ARRAY_BUFFER, 0, 12, GL_MAP_READ_BIT);
	ASSERT_NE(data, nullptr);
	EXPECT_EQ(memcmp(data, values, 12), 0);
	glUnmapBuffer(GL_ELEMENT_ARRAY_BUFFER);
	glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
	gs_indexbuffer_destroy(ib);
}

// Formats that carry stencil bits must attach to the combined depth-stencil point, the others to
// depth alone. GS_ZS_NONE must be refused.
TEST_F(GlDeviceTest, DepthStencilBuffers)
{
	struct zs_case {
		gs_zstencil_format format;
		GLenum internal, attachment;
		bool made;
	};
	const zs_case cases[] = {
		{GS_Z16, GL_DEPTH_COMPONENT16, GL_DEPTH_ATTACHMENT, true},
		{GS_Z24_S8, GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL_ATTACHMENT, true},
		{GS_Z32F, GL_DEPTH_COMPONENT32F, GL_DEPTH_ATTACHMENT, true},
		{GS_Z32F_S8X24, GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL_ATTACHMENT, true},
		{GS_ZS_NONE, 0, 0, false},
	};
	for (const zs_case &c : cases) {
		LogCapture log;
		gs_zstencil_t *zs = device_zstencil_create(device, 16, 8, c.format);
		EXPECT_EQ(zs != nullptr, c.made) << (int)c.format;
		// Checks both directions: the error appears when creation fails and is absent when it
		// succeeds.
		EXPECT_EQ(log.contains(LOG_ERROR, "device_zstencil_create (GL) failed"), !c.made);
		if (zs) {
			EXPECT_EQ(zs->format, c.internal);
			EXPECT_EQ(zs->attachment, c.attachment);
		}
		// Also reached with a null pointer, in the GS_ZS_NONE case.
		gs_zstencil_destroy(zs);
	}
}

TEST_F(GlDrawTest, StagingSurfacesReadTexturesBack)
{
	// The last two fields are the expected size of the pack buffer and the expected row stride,
	// both in bytes.
	struct stage_case {
		uint32_t w, h;
		gs_color_format format;
		GLint buffer;
		uint32_t linesize;
	};
	// Rows are padded to a multiple of 4 bytes. Three R8 texels take 3 bytes, padded to 4, and two
	// rows make 8. Sixteen BGRA texels take 64 bytes, and eight rows make 512.
	const stage_case cases[] = {
		{3, 2, GS_FMT_R8, 8, 4},
		{16, 8, GS_FMT_BGRA, 512, 64},
	};
	for (const stage_case &c : cases) {
		// gl_get_format_bpp counts bits; the sizes below need bytes.
		const uint32_t bpp = gl_get_format_bpp(c.format) / 8;
		std::vector<uint8_t> pixels(c.w * c.h * bpp);
		for (size_t i = 0; i < pixels.size(); i++)
			pixels[i] = (uint8_t)(i * 7 + 1);
		gs_texture_t *tex = texture(c.w, c.h, c.format, pixels.data());
		gs_stagesurf_t *stage = device_stagesurface_create(device, c.w, c.h, c.format);
		ASSERT_TRUE(tex && stage);
		EXPECT_EQ(buffer_size(GL_PIXEL_PACK_BUFFER, stage->pack_buffer), c.buffer);
		EXPECT_EQ(gs_stagesurface_get_width(stage), c.w);
		EXPECT_EQ(gs_stagesurface_get_height(stage), c.h);
		EXPECT_EQ(gs_stagesurface_get_color_format(stage), c.format);
		device_stage_texture(device, stage, tex);
		uint8_t *data = nullptr;
		uint32_t linesize = 0;
		ASSERT_TRUE(gs_stagesurface_map(stage, &data, &linesize));
		EXPECT_EQ(linesize, c.linesize);
		// Compares w * bpp bytes of each row and skips the padding, whose contents are not defined
		// by the texture.
		for (uint32_t y = 0; y < c.h; y++)
			EXPECT_EQ(memcmp(data + y * linesize, &pixels[y * c.w * bpp], c.w * bpp), 0) << y;
		gs_stagesurface_unmap(stage);
		gs_stagesurface_destroy(stage);
	}

	// Refusals, each with its reason.
	gs_texture_t *unorm = texture(4, 4, GS_FMT_BGRA_UNORM, nullptr);
	gs_texture_t *bgra = texture(4, 4, GS_FMT_BGRA, nullptr);
	gs_stagesurf_t *stage = device_stagesurface_create(device, 4, 4, GS_FMT_BGRA);
	gs_stagesurf_t *small = device_stagesurface_create(device, 2, 4, GS_FMT_BGRA);
	gs_texture_t *cube = device_cubetexture_create(device, 4, GS_FMT_BGRA, 1, nullptr, 0);
	ASSERT_TRUE(unorm && bgra && stage && small && cube);
	struct refusal {
		gs_stagesurf_t *dst;
		gs_texture_t *src;
		const char *reason;
	};
	// Each pair breaks one condition and meets the others: the cube has the right format and edge
	// length, unorm has the right size, and small has the right format but half the width.
	const refusal refusals[] = {
		{stage, nullptr, "Source texture is NULL"},
		{stage, cube, "Source texture must be a 2D texture"},
		{nullptr, bgra, "Destination surface is NULL"},
		{stage, unorm, "Source and destination formats do not match"},
		{small, bgra, "Source and destination must have the same dimensions"},
	};
	for (const refusal &r : refusals) {
		// A new capture for each case, so a message from an earlier refusal cannot satisfy this
		// one.
		LogCapture log;
		device_stage_texture(device, r.dst, r.src);
		EXPECT_TRUE(log.contains(LOG_ERROR, r.reason)) << r.reason;
		EXPECT_TRUE(log.contains(LOG_ERROR, "device_stage_texture (GL) failed")) << r.reason;
	}
	gs_cubetexture_destroy(cube);
	gs_stagesurface_destroy(stage);
	gs_stagesurface_destroy(small);
}
