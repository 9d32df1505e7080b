// Drawing on Mesa: quads into render targets read back through staging surfaces, texture
// units and sampler slots, draws without a vertex buffer, indexed draws, the checks before a
// draw, and the cull, projection and state exports.

#include "gl-test-draw.h"

#include <cmath>

using test_support::LogCapture;

namespace {

// Sampler state text for the tests that need texels back unblended, with coordinates outside the
// texture held to its edge.
const char *const point_clamp = "Filter = Point; AddressU = Clamp; AddressV = Clamp;";

} // namespace

TEST_F(GlDrawTest, TexturedQuadLandsUprightInTheTarget)
{
	const uint32_t w = 8, h = 4;
	const std::vector<uint8_t> picture = test_pattern(w, h);
	gs_texture_t *src = texture(w, h, GS_FMT_RGBA, picture.data());
	gs_texture_t *target = texture(w, h, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
	gs_shader_t *point = shader(true, sampling_ps(point_clamp));
	gs_shader_t *linear = shader(true, sampling_ps("Filter = Linear; AddressU = Clamp; AddressV = Clamp;"));
	ASSERT_TRUE(src && target && point && linear);

	// With culling off, the result does not depend on the winding of the quad.
	device_set_cull_mode(device, GS_NEITHER);
	// Linear filtering must give the same bytes as point: source and target are the same size, so
	// pixel centres fall on texel centres, the first column at u = 0.5 / 8, and neighbours get no
	// weight.
	for (gs_shader_t *ps : {point, linear}) {
		LogCapture log;
		const vec4 black = {{{0.f, 0.f, 0.f, 0.f}}};
		bind_target(target, w, h);
		// Wipes the previous round's picture, so the linear pass cannot succeed on pixels left by
		// the point pass.
		device_clear(device, GS_CLEAR_COLOR_BIT, &black, 1.f, 0);
		draw_full(target, w, h, ps, src);
		EXPECT_EQ(read_back(target, 4), picture) << (ps == point ? "point" : "linear");
		EXPECT_EQ(log.count(LOG_ERROR), 0);
	}
}

// The routines that create, fill or read a texture bind it on their own unit, so a texture
// the next draw finds already bound on its unit is really still there.
TEST_F(GlDrawTest, TextureUnitsSurviveBindsBetweenDraws)
{
	const uint32_t w = 4, h = 4;
	const std::vector<uint8_t> picture = test_pattern(w, h);
	gs_texture_t *src = texture(w, h, GS_FMT_RGBA, picture.data());
	gs_texture_t *first = texture(w, h, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
	gs_texture_t *second = texture(w, h, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
	gs_texture_t *dynamic = texture(w, h, GS_FMT_RGBA, nullptr, GS_TEX_DYNAMIC);
	gs_shader_t *ps = shader(true, sampling_ps(point_clamp));
	ASSERT_TRUE(src && first && second && dynamic && ps);
	device_set_cull_mode(device, GS_NEITHER);

	// Leaves src bound for drawing. The mapping, the read-back and the texture creation that
	// follow each bind a texture of their own before src is needed again.
	draw_full(first, w, h, ps, src);
	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	ASSERT_TRUE(gs_texture_map(dynamic, &data, &linesize));
	gs_texture_unmap(dynamic);
	EXPECT_EQ(read_back(first, 4), picture);
	// Uses just the first 16 bytes of the picture, 2 * 2 * 4. Only the upload matters here, not
	// what it holds.
	ASSERT_NE(texture(2, 2, GS_FMT_RGBA, picture.data()), nullptr);

	// The same shader and source go to a target not yet drawn to, so a source displaced in between
	// would show up as wrong pixels.
	draw_full(second, w, h, ps, src);
	EXPECT_EQ(read_back(second, 4), picture);
}

TEST_F(GlDrawTest, SamplersReachTheTexturesTheyAreUsedWith)
{
	device_set_cull_mode(device, GS_NEITHER);
	gs_texture_t *target = texture(1, 1, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_NE(target, nullptr);

	// A8: the one channel reads as alpha under white.
	const uint8_t alpha = 0x80;
	gs_texture_t *a8 = texture(1, 1, GS_FMT_A8, &alpha);
	gs_shader_t *ps = shader(true, sampling_ps(point_clamp));
	ASSERT_TRUE(a8 && ps);
	draw_full(target, 1, 1, ps, a8);
	EXPECT_EQ(read_back(target, 4), (std::vector<uint8_t>{255, 255, 255, 0x80}));

	// A border sampler loaded into the shader's slot, sampled outside the texture.
	const uint8_t green[] = {0, 255, 0, 255};
	gs_texture_t *small = texture(1, 1, GS_FMT_RGBA, green);
	// Adding 3.0 puts the coordinate well past the right edge. Clamping gives the green edge
	// texel, while a border sampler gives its border colour, so the pixel tells which sampler was
	// used.
	gs_shader_t *outside =
		shader(true, sampling_ps(point_clamp, "return image.Sample(def_sampler, vert_in.uv + float2(3.0, 0.0));"));
	ASSERT_TRUE(small && outside);
	draw_full(target, 1, 1, outside, small);
	EXPECT_EQ(read_back(target, 4), (std::vector<uint8_t>{0, 255, 0, 255}));

	gs_sampler_desc desc = {};
	desc.filter = GS_FILTER_POINT;
	desc.address_u = desc.address_v = desc.address_w = GS_ADDRESS_BORDER;
	desc.max_anisotropy = 1;
	desc.border_color = 0xFF0000FF;
	gs_samplerstate_t *border = device_samplerstate_create(device, &desc);
	// A fresh texture, because a texture remembers the sampler it was last used with and small has
	// already been drawn through the clamping one.
	gs_texture_t *other = texture(1, 1, GS_FMT_RGBA, green);
	gs_vertbuffer_t *vb = quad(0.f, 0.f, 1.f, 1.f);
	ASSERT_TRUE(border && other && vb);
	device_load_vertexbuffer(device, vb);
	device_load_pixelshader(device, outside);
	// Loaded after the pixel shader, whose own state says clamp, so that this sampler is the one
	// in slot 0 when the draw happens. The target is still the one from the draw above.
	device_load_samplerstate(device, border, 0);
	set_image(outside, other);
	device_draw(device, GS_TRISTRIP, 0, 0);
	// Red is the border colour; green would mean that the shader's clamping sampler was still in
	// use.
	EXPECT_EQ(read_back(target, 4), (std::vector<uint8_t>{255, 0, 0, 255}));
	// The texture keeps the sampler it took alive; the device slot lets it go.
	gs_samplerstate_destroy(border);
	EXPECT_EQ(device->cur_samplers[0], nullptr);
	EXPECT_EQ(other->cur_sampler, border);
	// Unloaded before it is destroyed, so the device does not keep a pointer to a freed buffer.
	device_load_vertexbuffer(device, nullptr);
	gs_vertexbuffer_destroy(vb);

	// A texture read without a sampler goes through the device's default one: point
	// filtering with a transparent black border.
	gs_shader_t *load = shader(true, sampling_ps(point_clamp, "return image.Load(int3(-1, 0, 0));"));
	ASSERT_NE(load, nullptr);
	draw_full(target, 1, 1, load, small);
	EXPECT_EQ(read_back(target, 4), (std::vector<uint8_t>{0, 0, 0, 0}));

	// Without a pixel shader a texture cannot be loaded.
	device_load_pixelshader(device, nullptr);
	LogCapture log;
	device_load_texture(device, small, 0);
	EXPECT_TRUE(log.contains(LOG_ERROR, "device_load_texture (GL) failed"));
	// The refused load must leave the slot empty, not half set.
	EXPECT_EQ(device->cur_textures[0], nullptr);
}

TEST_F(GlDrawTest, DrawWithoutVertexBufferUsesVertexIds)
{
	// The ids make one oversized triangle: 0 gives (-1, -1), 1 gives (3, -1) and 2 gives (-1, 3).
	// It covers the whole square from -1 to 1, so every pixel of the target is hit without any
	// vertex data.
	const char *vs_ids = R"(
struct VertOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };
VertOut main(uint id : VERTEXID)
{
	VertOut vert_out;
	float f = (float)id;
	vert_out.pos = float4(f == 1.0 ? 3.0 : -1.0, f == 2.0 ? 3.0 : -1.0, 0.0, 1.0);
	vert_out.uv = float2(0.0, 0.0);
	return vert_out;
}
)";
	const char *ps_green = R"(
struct VertOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };
float4 main(VertOut vert_in) : TARGET
{
	return float4(0.0, 1.0, 0.0, 1.0);
}
)";
	gs_shader_t *vs_made = shader(false, vs_ids);
	gs_shader_t *ps = shader(true, ps_green);
	gs_texture_t *target = texture(4, 2, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_TRUE(vs_made && ps && target);
	device_set_cull_mode(device, GS_NEITHER);
	bind_target(target, 4, 2);
	device_load_vertexshader(device, vs_made);
	device_load_pixelshader(device, ps);
	LogCapture log;
	// The count has to be given here: with no vertex buffer there is nothing to take it from, and
	// 0 is refused, as DrawChecksComeFirst shows.
	device_draw(device, GS_TRIS, 0, 3);
	EXPECT_EQ(log.count(LOG_ERROR), 0);
	std::vector<uint8_t> expected;
	// Eight pixels, 4 * 2, of opaque green.
	for (int i = 0; i < 8; i++)
		expected.insert(expected.end(), {0, 255, 0, 255});
	EXPECT_EQ(read_back(target, 4), expected);
}

namespace {

const void *drawn_indices = nullptr;
GLenum drawn_type = 0;
GLsizei drawn_count = 0;

// Records the call and draws nothing, so the index values are not read. With an index buffer
// bound, GL takes the last argument as a byte offset in pointer form.
void APIENTRY record_draw_elements(GLenum mode, GLsizei count, GLenum type, const void *indices)
{
	(void)mode;
	drawn_count = count;
	drawn_type = type;
	drawn_indices = indices;
}

// The offset is in bytes, unlike start and count, which are in indices.
struct index_case {
	gs_index_type type;
	uint32_t start, count;
	GLenum gl_type;
	size_t offset;
	GLsizei gl_count;
};

// Starting at index 6 means byte 6 * 4 = 24 for long indices and 6 * 2 = 12 for short ones. A
// count of 0 stands for the whole buffer, here 12 indices.
const index_case index_cases[] = {
	{GS_UNSIGNED_LONG, 6, 6, GL_UNSIGNED_INT, 24, 6},
	{GS_UNSIGNED_SHORT, 6, 6, GL_UNSIGNED_SHORT, 12, 6},
	{GS_UNSIGNED_SHORT, 0, 0, GL_UNSIGNED_SHORT, 0, 12},
};

} // namespace

TEST_F(GlDrawTest, IndexedDrawsOffsetByIndexSize)
{
	gs_shader_t *ps = shader(true, sampling_ps(point_clamp));
	vs = shader(false, draw_vs_text);
	gs_texture_t *target = texture(2, 2, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
	gs_vertbuffer_t *vb = quad(0.f, 0.f, 2.f, 2.f);
	ASSERT_TRUE(ps && vs && target && vb);
	bind_target(target, 2, 2);
	device_load_vertexshader(device, vs);
	device_load_pixelshader(device, ps);
	device_load_vertexbuffer(device, vb);

	for (const index_case &c : index_cases) {
		const size_t width = c.type == GS_UNSIGNED_LONG ? 4 : 2;
		// Handed over to the index buffer and not freed here. Zeros will do, since the hooked draw
		// does not look at them.
		void *indices = bzalloc(width * 12);
		gs_indexbuffer_t *ib = device_indexbuffer_create(device, c.type, indices, 12, 0);
		ASSERT_NE(ib, nullptr);
		// Created with flags 0, the buffer offers no CPU-side data to its users.
		EXPECT_EQ(gs_indexbuffer_get_data(ib), nullptr);
		device_load_indexbuffer(device, ib);
		{
			// The inner braces keep the hook around this one draw, so the recorder is not in place
			// while buffers are changed and destroyed.
			GlHook<PFNGLDRAWELEMENTSPROC> hook(glDrawElements, record_draw_elements);
			device_draw(device, GS_TRIS, c.start, c.count);
		}
		EXPECT_EQ(drawn_type, c.gl_type);
		EXPECT_EQ((size_t)drawn_indices, c.offset);
		EXPECT_EQ(drawn_count, c.gl_count);
		// Each round unloads its buffer before destroying it, so the device is not left pointing
		// at freed memory.
		device_load_indexbuffer(device, nullptr);
		gs_indexbuffer_destroy(ib);
	}
	device_load_vertexbuffer(device, nullptr);
	gs_vertexbuffer_destroy(vb);
}

TEST_F(GlDrawTest, DrawChecksComeFirst)
{
	gs_shader_t *ps = shader(true, sampling_ps(point_clamp));
	vs = shader(false, draw_vs_text);
	gs_texture_t *target = texture(2, 2, GS_FMT_RGBA, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_TRUE(ps && vs && target);

	struct step {
		gs_shader_t *vs, *ps;
		gs_texture_t *target;
		uint32_t count;
		const char *error;
	};
	// Each row leaves out one thing. No vertex buffer is loaded in any of them, so a count of 3
	// gets past that check, as in a draw by vertex ids, while 0 fails it.
	const step steps[] = {
		{nullptr, ps, target, 3, "No vertex shader specified"},
		{vs, nullptr, target, 3, "No pixel shader specified"},
		{vs, ps, target, 0, "No vertex buffer specified"},
		{vs, ps, nullptr, 3, "No active swap chain or render target"},
	};
	for (const step &s : steps) {
		device_load_vertexshader(device, s.vs);
		device_load_pixelshader(device, s.ps);
		device_set_render_target(device, s.target, nullptr);
		// Starts after the state is loaded, so the lines found belong to the draw itself.
		LogCapture log;
		device_draw(device, GS_TRIS, 0, s.count);
		EXPECT_TRUE(log.contains(LOG_ERROR, s.error)) << s.error;
		EXPECT_TRUE(log.contains(LOG_ERROR, "device_draw (GL) failed")) << s.error;
		// A draw refused by these checks must not have built a program, so the device's program
		// list stays empty through all four steps.
		EXPECT_EQ(device->first_program, nullptr) << s.error;
	}

	// A vertex shader input the buffer lacks fails the draw's input step.
	const char *vs_two_sets = R"(
uniform float4x4 ViewProj;
struct VertIn { float4 pos : POSITION; float2 uv : TEXCOORD0; float2 uv2 : TEXCOORD1; };
struct VertOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };
VertOut main(VertIn vert_in)
{
	VertOut vert_out;
	vert_out.pos = mul(float4(vert_in.pos.xyz, 1.0), ViewProj);
	vert_out.uv = vert_in.uv + vert_in.uv2;
	return vert_out;
}
)";
	// Everything else this draw needs is supplied, so the second texture coordinate set is the one
	// thing that can make it fail.
	gs_shader_t *vs2 = shader(false, vs_two_sets);
	gs_vertbuffer_t *vb = quad(0.f, 0.f, 2.f, 2.f);
	ASSERT_TRUE(vs2 && vb);
	bind_target(target, 2, 2);
	device_load_vertexshader(device, vs2);
	device_load_pixelshader(device, ps);
	device_load_vertexbuffer(device, vb);
	LogCapture log;
	device_draw(device, GS_TRISTRIP, 0, 0);
	EXPECT_TRUE(log.contains(LOG_ERROR, "Vertex buffer does not have the required inputs for vertex shader"));
	device_load_vertexbuffer(device, nullptr);
	gs_vertexbuffer_destroy(vb);
}

namespace {

// Calls in the order they were made. Capabilities and faces the test does not expect are recorded
// as other, so a stray call fails the comparison too.
std::vector<std::string> cull_calls;

void APIENTRY record_enable(GLenum cap)
{
	cull_calls.push_back(cap == GL_CULL_FACE ? "enable cull" : "enable other");
}

void APIENTRY record_disable(GLenum cap)
{
	cull_calls.push_back(cap == GL_CULL_FACE ? "disable cull" : "disable other");
}

void APIENTRY record_cull_face(GLenum face)
{
	cull_calls.push_back(face == GL_BACK ? "cull back" : face == GL_FRONT ? "cull front" : "cull other");
}

} // namespace

TEST_F(GlDeviceTest, CullModeChangesOnlyWhatDiffers)
{
	// The recorders do not pass calls on, so GL's real cull state stays as it was while the
	// device's mode moves on. Real drawing must not follow in this test.
	GlHook<PFNGLENABLEPROC> enable(glEnable, record_enable);
	GlHook<PFNGLDISABLEPROC> disable(glDisable, record_disable);
	GlHook<PFNGLCULLFACEPROC> cull(glCullFace, record_cull_face);
	struct cull_step {
		gs_cull_mode mode;
		std::vector<std::string> calls;
	};
	// Order matters, as each step starts from the mode before it. The empty first row shows that a
	// new device already culls back faces. Leaving GS_NEITHER takes both calls, while going from
	// back to front changes the face alone.
	const cull_step steps[] = {
		{GS_BACK, {}},
		{GS_NEITHER, {"disable cull"}},
		{GS_BACK, {"enable cull", "cull back"}},
		{GS_FRONT, {"cull front"}},
	};
	for (const cull_step &s : steps) {
		cull_calls.clear();
		device_set_cull_mode(device, s.mode);
		EXPECT_EQ(cull_calls, s.calls) << (int)s.mode;
		EXPECT_EQ(device_get_cull_mode(device), s.mode);
	}
}

TEST_F(GlDeviceTest, ProjectionStackAndFrustum)
{
	device_ortho(device, 0.f, 100.f, 0.f, 50.f, -1.f, 1.f);
	const matrix4 ortho = device->cur_proj;
	// Nothing has been pushed yet, so this pop must leave the current matrix alone.
	device_projection_pop(device);
	EXPECT_EQ(memcmp(&device->cur_proj, &ortho, sizeof(matrix4)), 0);

	device_projection_push(device);
	device_frustum(device, -2.f, 2.f, 1.f, -1.f, 1.f, 11.f);
	// A reference, unlike the copy in ortho, so the comparison has to be done before the pop
	// overwrites the matrix.
	const matrix4 &f = device->cur_proj;
	// With near 1 and far 11: 2 * 1 / (2 - -2) = 0.5, 2 * 1 / (1 - -1) = 1, (11 + 1) / (1 - 11) =
	// -1.2 and 2 * 11 * 1 / (1 - 11) = -2.2. The -1 copies negated z into w for the perspective
	// divide.
	const float expected[16] = {0.5f, 0, 0, 0, 0, 1.f, 0, 0, 0, 0, -1.2f, -1.f, 0, 0, -2.2f, 0};
	const float *got = &f.x.x;
	for (int i = 0; i < 16; i++)
		EXPECT_NEAR(got[i], expected[i], 1e-6) << i;
	device_projection_pop(device);
	EXPECT_EQ(memcmp(&device->cur_proj, &ortho, sizeof(matrix4)), 0);
}

TEST_F(GlDeviceTest, StateExportsReachGl)
{
	LogCapture log;
	device_enable_framebuffer_srgb(device, true);
	EXPECT_TRUE(device_framebuffer_srgb_enabled(device));
	device_enable_framebuffer_srgb(device, false);
	EXPECT_FALSE(device_framebuffer_srgb_enabled(device));

	// Colour factors come first, then alpha. The two queries below read the first and the last
	// argument, so swapped pairs would be noticed.
	device_blend_function_separate(device, GS_BLEND_SRCALPHA, GS_BLEND_INVSRCALPHA, GS_BLEND_ONE, GS_BLEND_ZERO);
	GLint value = 0;
	glGetIntegerv(GL_BLEND_SRC_RGB, &value);
	EXPECT_EQ(value, GL_SRC_ALPHA);
	glGetIntegerv(GL_BLEND_DST_ALPHA, &value);
	EXPECT_EQ(value, GL_ZERO);
	device_blend_op(device, GS_BLEND_OP_REVERSE_SUBTRACT);
	glGetIntegerv(GL_BLEND_EQUATION_RGB, &value);
	EXPECT_EQ(value, GL_FUNC_REVERSE_SUBTRACT);
	device_depth_function(device, GS_GEQUAL);
	glGetIntegerv(GL_DEPTH_FUNC, &value);
	EXPECT_EQ(value, GL_GEQUAL);
	// The third operation is the one for a pixel that passes both stencil and depth tests, which
	// is the value queried next.
	device_stencil_op(device, GS_STENCIL_BACK, GS_ZERO, GS_REPLACE, GS_INVERT);
	glGetIntegerv(GL_STENCIL_BACK_PASS_DEPTH_PASS, &value);
	EXPECT_EQ(value, GL_INVERT);

	const gs_rect rect = {1, 2, 3, 4};
	device_set_scissor_rect(device, &rect);
	GLint box[4] = {};
	glGetIntegerv(GL_SCISSOR_BOX, box);
	// Four different numbers, so a swapped field or a flipped y would be seen.
	EXPECT_EQ(std::vector<GLint>(box, box + 4), (std::vector<GLint>{1, 2, 3, 4}));
	// Null is a valid argument and must not raise an error; the log check below covers it.
	device_set_scissor_rect(device, nullptr);
	EXPECT_EQ(log.count(LOG_ERROR), 0);

	// Mesa has no memory-information queries: 0, and no error left for the next call.
	EXPECT_EQ(gpu_get_dmem(), 0u);
	EXPECT_EQ(gpu_get_smem(), 0u);
	EXPECT_TRUE(gl_success("next"));
	EXPECT_NE(std::string(gpu_get_renderer()), "");
	EXPECT_NE(std::string(gpu_get_driver_version()), "");
	// Begin and end must come in pairs, or the group would stay open for later calls. The colour
	// is null here, and the check after the pair shows that GL raised no error.
	device_debug_marker_begin(device, "marker", nullptr);
	device_debug_marker_end(device);
	EXPECT_TRUE(gl_success("markers"));
}
