// Immediate-mode lists and sprites, checked through the draws the back end records.

#include "graphics-test-support.h"

namespace {

class GraphicsImmediate : public GraphicsTest {};

const std::string over_512 = "gs_vertex: tried to use over 512 for immediate rendering";

TEST_F(GraphicsImmediate, ReuseModeDrawsAtMost512Vertices)
{
	test_support::LogCapture log;
	gs_render_start(false);
	for (int i = 0; i < 513; i++)
		gs_vertex2f((float)i, 1.0f);
	gs_render_stop(GS_TRIS);

	EXPECT_EQ(log.count(LOG_ERROR), 1);
	EXPECT_EQ(log.count(LOG_ERROR, over_512), 1);
	const struct kiv_test_draw draw = backend.last_draw();
	EXPECT_EQ(draw.mode, GS_TRIS);
	EXPECT_EQ(draw.num_verts, 512u);
	ASSERT_EQ(draw.buffer_vertices, 512u);
	EXPECT_EQ(draw.points[511].x, 511.0f);
	// Colours default to opaque white in reuse mode.
	EXPECT_EQ(draw.colors[0], 0xFFFFFFFFu);
	EXPECT_EQ(backend.kiv_test_count("gs_vertexbuffer_flush"), 1u);
	EXPECT_EQ(backend.last("device_load_indexbuffer"), "device_load_indexbuffer(null)");
}

TEST_F(GraphicsImmediate, ReuseModeDrawsTheShortestOfMismatchedArrays)
{
	test_support::LogCapture log;
	gs_render_start(false);
	for (int i = 0; i < 5; i++) {
		gs_vertex3f((float)i, 0.0f, 1.0f);
		if (i < 4)
			gs_color(0xFF000000u | (uint32_t)i);
		gs_texcoord(0.5f, 0.5f, 0);
	}
	gs_render_stop(GS_LINESTRIP);
	EXPECT_EQ(log.count(LOG_ERROR, "gs_render_stop: color count does not match vertex count"), 1);
	const struct kiv_test_draw draw = backend.last_draw();
	EXPECT_EQ(draw.num_verts, 4u);
	EXPECT_EQ(draw.colors[3], 0xFF000003u);
	EXPECT_EQ(draw.points[4].z, 1.0f);
}

// Only the first texture-coordinate set lives in the shared buffer; other sets are refused
// instead of being written through their empty arrays.
TEST_F(GraphicsImmediate, ReuseModeRefusesTextureCoordinateSetsBeyondTheFirst)
{
	test_support::LogCapture log;
	gs_render_start(false);
	gs_vertex2f(0.0f, 0.0f);
	gs_texcoord(0.25f, 0.75f, 0);
	gs_texcoord(0.5f, 0.5f, 1);
	gs_texcoord(0.5f, 0.5f, 15);
	gs_texcoord(0.5f, 0.5f, 16);
	gs_render_stop(GS_POINTS);
	EXPECT_EQ(log.count(LOG_ERROR, "gs_texcoord: texture coordinate set 1 needs a new buffer"), 1);
	EXPECT_EQ(log.count(LOG_ERROR, "gs_texcoord: texture coordinate set 15 needs a new buffer"), 1);
	EXPECT_EQ(log.count(LOG_ERROR, "gs_texcoord: texture coordinate set 16 does not exist"), 1);
	const struct kiv_test_draw draw = backend.last_draw();
	EXPECT_EQ(draw.num_verts, 1u);
	EXPECT_EQ(draw.texcoords[0], 0.25f);
	EXPECT_EQ(draw.texcoords[1], 0.75f);
}

// A saved list whose arrays differ in length is cut to the shortest, so the back end never
// reads past an array's end.
TEST_F(GraphicsImmediate, SavedListIsCutToItsShortestArray)
{
	gs_render_start(true);
	for (int i = 0; i < 6; i++) {
		gs_vertex2f((float)i, 0.0f);
		if (i < 5)
			gs_normal3f(0.0f, 0.0f, 1.0f);
		if (i < 4)
			gs_texcoord(0.0f, 1.0f, 0);
		if (i < 3)
			gs_texcoord(1.0f, 0.0f, 1);
	}
	gs_vertbuffer_t *buffer = gs_render_save();
	ASSERT_NE(buffer, nullptr);
	const struct gs_vertex_data *data = gs_vertexbuffer_get_data(buffer);
	EXPECT_EQ(data->num, 3u);
	EXPECT_EQ(data->num_tex, 2u);
	EXPECT_NE(data->normals, nullptr);
	EXPECT_EQ(data->colors, nullptr);
	gs_vertexbuffer_destroy(buffer);

	// Drawn directly, the same list logs the mismatches and draws the shortest count.
	test_support::LogCapture log;
	gs_render_start(true);
	for (int i = 0; i < 5; i++) {
		gs_vertex2f((float)i, 0.0f);
		if (i < 4)
			gs_color(0xFFFFFFFFu);
		if (i < 2)
			gs_normal3f(0.0f, 1.0f, 0.0f);
	}
	gs_render_stop(GS_TRISTRIP);
	EXPECT_EQ(log.count(LOG_ERROR, "gs_render_stop: normal count does not match vertex count"), 1);
	EXPECT_EQ(log.count(LOG_ERROR, "gs_render_stop: color count does not match vertex count"), 1);
	const struct kiv_test_draw draw = backend.last_draw();
	EXPECT_EQ(draw.num_verts, 0u);
	EXPECT_EQ(draw.buffer_vertices, 2u);
	EXPECT_EQ(backend.last("device_vertexbuffer_create"), "device_vertexbuffer_create(2, 0)");
	EXPECT_EQ(backend.kiv_test_count("gs_vertexbuffer_destroy"), 2u);
}

TEST_F(GraphicsImmediate, SavedListCarriesTextureSetsUpToTheFirstEmptyOne)
{
	gs_render_start(true);
	for (int i = 0; i < 3; i++) {
		gs_vertex2f((float)i, 0.0f);
		gs_texcoord(0.0f, 0.0f, 0);
		gs_texcoord(0.0f, 0.0f, 1);
		gs_texcoord(0.0f, 0.0f, 3);
	}
	gs_vertbuffer_t *buffer = gs_render_save();
	ASSERT_NE(buffer, nullptr);
	EXPECT_EQ(gs_vertexbuffer_get_data(buffer)->num_tex, 2u);
	gs_vertexbuffer_destroy(buffer);
}

TEST_F(GraphicsImmediate, SaveReturnsNullForReuseModeAndEmptyLists)
{
	gs_render_start(false);
	gs_vertex2f(0.0f, 0.0f);
	EXPECT_EQ(gs_render_save(), nullptr);
	gs_render_start(true);
	EXPECT_EQ(gs_render_save(), nullptr);
	// A new-buffer list left open is released by the next start.
	gs_render_start(true);
	gs_vertex2f(0.0f, 0.0f);
	gs_color(1);
	gs_render_start(false);
	gs_render_stop(GS_POINTS);
	EXPECT_EQ(backend.kiv_test_draw_count(), 0u);
}

TEST_F(GraphicsImmediate, AppendingOutsideAListIsRefused)
{
	test_support::LogCapture log;
	gs_vertex2f(1.0f, 2.0f);
	gs_color(0xFFFFFFFFu);
	gs_render_stop(GS_POINTS);
	EXPECT_EQ(log.count(LOG_ERROR, "gs_vertex: no primitive list is open"), 1);
	EXPECT_EQ(log.count(LOG_ERROR, "gs_color: no primitive list is open"), 1);
	EXPECT_EQ(backend.kiv_test_draw_count(), 0u);

	// A list still open when the graphics object goes away is freed with it.
	gs_render_start(true);
	gs_vertex2f(1.0f, 2.0f);
	gs_texcoord(0.0f, 0.0f, 5);
}

/* ---- sprites ---- */

std::vector<float> coords(const struct kiv_test_draw &draw)
{
	return std::vector<float>(draw.texcoords, draw.texcoords + 8);
}

const std::vector<float> plain = {0, 0, 1, 0, 0, 1, 1, 1};
const std::vector<float> flipped = {0, 1, 1, 1, 0, 0, 1, 0};

TEST_F(GraphicsImmediate, SpritesUseThePlainOrTheFlippedQuad)
{
	gs_texture_t *tex = gs_texture_create(64, 32, GS_FMT_RGBA, 1, nullptr, 0);
	const struct {
		uint32_t flip;
		const std::vector<float> &expected;
	} cases[] = {{0, plain}, {GS_SPRITE_FLIP_U, flipped}, {GS_SPRITE_FLIP_V, flipped},
		     {GS_SPRITE_FLIP_U | GS_SPRITE_FLIP_V, flipped}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.flip);
		gs_draw_sprite(tex, c.flip, 0, 0);
		const struct kiv_test_draw draw = backend.last_draw();
		EXPECT_EQ(draw.mode, GS_TRISTRIP);
		EXPECT_EQ(coords(draw), c.expected);
		// A size of 0 takes the texture's own, applied through the current matrix.
		EXPECT_EQ(draw.matrix.x.x, 64.0f);
		EXPECT_EQ(draw.matrix.y.y, 32.0f);
	}
	gs_draw_quadf(tex, 0, 10.5f, 0.0f);
	EXPECT_EQ(backend.last_draw().matrix.x.x, 10.5f);
	EXPECT_EQ(backend.last_draw().matrix.y.y, 32.0f);
	// The scale is dropped again afterwards.
	struct matrix4 m;
	gs_matrix_get(&m);
	EXPECT_EQ(m.x.x, 1.0f);
	gs_texture_destroy(tex);
}

TEST_F(GraphicsImmediate, SubregionsMirrorWithEachFlag)
{
	gs_texture_t *tex = gs_texture_create(100, 50, GS_FMT_RGBA, 1, nullptr, 0);
	gs_draw_sprite_subregion(tex, 0, 25, 10, 50, 20);
	struct kiv_test_draw draw = backend.last_draw();
	EXPECT_EQ(coords(draw), (std::vector<float>{0.25f, 0.2f, 0.75f, 0.2f, 0.25f, 0.6f, 0.75f, 0.6f}));
	EXPECT_EQ(draw.points[3].x, 50.0f);
	EXPECT_EQ(draw.points[3].y, 20.0f);
	EXPECT_EQ(draw.matrix.x.x, 1.0f);

	gs_draw_sprite_subregion(tex, GS_SPRITE_FLIP_U, 25, 10, 50, 20);
	EXPECT_EQ(coords(backend.last_draw()),
		  (std::vector<float>{0.75f, 0.2f, 0.25f, 0.2f, 0.75f, 0.6f, 0.25f, 0.6f}));
	gs_draw_sprite_subregion(tex, GS_SPRITE_FLIP_V, 25, 10, 50, 20);
	EXPECT_EQ(coords(backend.last_draw()),
		  (std::vector<float>{0.25f, 0.6f, 0.75f, 0.6f, 0.25f, 0.2f, 0.75f, 0.2f}));

	// The whole texture is drawn exactly as a sprite of size 0 by 0.
	gs_draw_sprite_subregion(tex, GS_SPRITE_FLIP_U, 0, 0, 100, 50);
	draw = backend.last_draw();
	EXPECT_EQ(coords(draw), flipped);
	EXPECT_EQ(draw.matrix.x.x, 100.0f);
	gs_texture_destroy(tex);
}

TEST_F(GraphicsImmediate, RectangleTexturesAreSampledInPixels)
{
	backend.kiv_test_set_rect_textures(true);
	gs_texture_t *tex = gs_texture_create(64, 32, GS_FMT_RGBA, 1, nullptr, 0);
	gs_draw_sprite(tex, GS_SPRITE_FLIP_U, 0, 0);
	EXPECT_EQ(coords(backend.last_draw()), (std::vector<float>{64, 0, 0, 0, 64, 32, 0, 32}));
	gs_texture_destroy(tex);
}

TEST_F(GraphicsImmediate, SpriteMisuseDrawsNothing)
{
	test_support::LogCapture log;
	gs_draw_sprite(nullptr, 0, 0, 0);
	EXPECT_EQ(log.count(LOG_ERROR, "A sprite cannot be drawn without a width/height"), 1);

	gs_texture_t *cube = gs_cubetexture_create(16, GS_FMT_RGBA, 1, nullptr, 0);
	gs_draw_sprite(cube, 0, 0, 0);
	gs_draw_sprite_subregion(cube, 0, 0, 0, 4, 4);
	EXPECT_EQ(log.count(LOG_ERROR, "A sprite must be a 2D texture"), 2);
	EXPECT_EQ(backend.kiv_test_draw_count(), 0u);
	gs_cubetexture_destroy(cube);

	// Without a texture the caller's bound state is drawn at the given size.
	gs_draw_sprite(nullptr, 0, 8, 4);
	EXPECT_EQ(backend.last_draw().matrix.x.x, 8.0f);
}

} // namespace
