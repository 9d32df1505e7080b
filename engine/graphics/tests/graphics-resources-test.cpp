// Resources: the mipmap rule, two-plane textures, deep copies, swap chain records, image
// uploads, and real clears, copies and staging in the test back end's memory.

#include "graphics-test-support.h"

#include <vector>

namespace {

// Creates buffers, shaders, samplers and the various kinds of texture through the gs_ calls and
// checks them against the test back end, using its recorded call text, call counts, live objects
// and stored pixels. The base fixture enters the context and clears the recorded calls before a
// test. After it, the fixture compares live objects and allocations with the counts taken at the
// start, so a test has to destroy what it creates and free the error strings it receives. Pixels
// are checked by copying a texture to a staging surface and mapping that. The format table at the
// end needs no graphics object.
class GraphicsResources : public GraphicsTest {};

// These texts are matched against the logged message, so the double space after the first sentence
// has to stay.
const char *const non_pow2_warning =
	"Cannot use mipmaps with a non-power-of-two texture.  Disabling mipmaps for this texture.";
const char *const render_target_warning = "Cannot use mipmaps with render targets.  Disabling mipmaps for this texture.";

TEST_F(GraphicsResources, MipmapRuleDropsLevelsWithAWarning)
{
	// Zeroed RGBA pixels, 32768 bytes in all. The largest image below, 100 by 64, needs 100 × 64 ×
	// 4 = 25600.
	const std::vector<uint8_t> pixels(4 * 128 * 64);
	const uint8_t *data[1] = {pixels.data()};
	// The recorded text lists width, height, format, levels, data and flags. Where a warning is
	// expected, the level count falls to 1 and the build flag disappears while the data stays:
	// flags 1|4 arrive as 4. A 1 by 1 texture asking for two levels gets the power-of-two warning
	// too. 64 by 32 keeps its 7 levels, since 64 halves down to 1 in six steps. The last case asks
	// for no mipmaps, so its odd width passes without a warning.
	const struct {
		uint32_t width, height, levels, flags;
		const char *warning;
		const char *device_call;
	} cases[] = {
		{100, 64, 1, GS_TEX_BUILD_MIPMAPS, non_pow2_warning, "device_texture_create(100, 64, 3, 1, data, 0)"},
		{64, 64, 1, GS_TEX_BUILD_MIPMAPS | GS_TEX_RENDER_TARGET, render_target_warning,
		 "device_texture_create(64, 64, 3, 1, data, 4)"},
		{1, 1, 2, 0, non_pow2_warning, "device_texture_create(1, 1, 3, 1, data, 0)"},
		{64, 32, 7, GS_TEX_BUILD_MIPMAPS, nullptr, "device_texture_create(64, 32, 3, 7, data, 1)"},
		{100, 64, 1, GS_TEX_RENDER_TARGET, nullptr, "device_texture_create(100, 64, 3, 1, data, 4)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.device_call);
		test_support::LogCapture log;
		gs_texture_t *tex = gs_texture_create(c.width, c.height, GS_FMT_RGBA, c.levels, data, c.flags);
		// Dropping the mipmaps must not make creation fail; the texture still comes back.
		ASSERT_NE(tex, nullptr);
		// The total is checked before the text, so a second, unexpected warning fails the case as
		// well.
		EXPECT_EQ(log.count(LOG_WARNING), c.warning ? 1 : 0);
		if (c.warning) {
			EXPECT_EQ(log.count(LOG_WARNING, c.warning), 1);
		}
		EXPECT_EQ(backend.last("device_texture_create"), c.device_call);
		gs_texture_destroy(tex);
	}
}

TEST_F(GraphicsResources, CubeRenderTargetWithMipmapsLosesItsInitialData)
{
	const uint8_t face[4 * 16 * 16] = {};
	// A cube takes one pointer for each of its six faces; here they share the same pixels.
	const uint8_t *data[6] = {face, face, face, face, face, face};
	test_support::LogCapture log;
	gs_texture_t *cube = gs_cubetexture_create(16, GS_FMT_RGBA, 1, data, GS_TEX_BUILD_MIPMAPS | GS_TEX_RENDER_TARGET);
	EXPECT_EQ(log.count(LOG_WARNING, render_target_warning), 1);
	// The text lists size, format, levels, data and flags. Data was passed but arrives as null,
	// unlike the 2D render target above, which loses its mipmaps and keeps its data.
	EXPECT_EQ(backend.last("device_cubetexture_create"), "device_cubetexture_create(16, 3, 1, null, 4)");
	EXPECT_EQ(gs_cubetexture_get_size(cube), 16u);
	gs_cubetexture_destroy(cube);

	// 12 is not a power of two, so the three levels asked for become one, even without the build
	// flag. The initial data survives here because this cube is no render target.
	cube = gs_cubetexture_create(12, GS_FMT_RGBA, 3, data, 0);
	EXPECT_EQ(log.count(LOG_WARNING, non_pow2_warning), 1);
	EXPECT_EQ(backend.last("device_cubetexture_create"), "device_cubetexture_create(12, 3, 1, data, 0)");
	gs_cubetexture_destroy(cube);
}

TEST_F(GraphicsResources, OddTwoPlaneSizesAreRefused)
{
	// A function pointer lets the NV12 and P010 creators share one loop; their signatures are the
	// same. The cases cover an odd width for both and an odd height for NV12.
	const struct {
		bool (*create)(gs_texture_t **, gs_texture_t **, uint32_t, uint32_t, uint32_t);
		uint32_t width, height;
		const char *message;
	} cases[] = {
		{gs_texture_create_nv12, 1919, 1080, "NV12 textures must have dimensions divisible by 2."},
		{gs_texture_create_nv12, 1920, 1081, "NV12 textures must have dimensions divisible by 2."},
		{gs_texture_create_p010, 1919, 1080, "P010 textures must have dimensions divisible by 2."},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		test_support::LogCapture log;
		// The outputs start as made-up non-null pointers, so finding null afterwards proves that
		// the refused call wrote to both. They are never dereferenced here.
		gs_texture_t *y = reinterpret_cast<gs_texture_t *>(16), *uv = reinterpret_cast<gs_texture_t *>(16);
		EXPECT_FALSE(c.create(&y, &uv, c.width, c.height, 0));
		EXPECT_EQ(y, nullptr);
		EXPECT_EQ(uv, nullptr);
		EXPECT_EQ(log.count(LOG_ERROR, c.message), 1);
	}
	// The captures in the loop ended with their iterations, so this one counts the messages of the
	// staging calls alone.
	test_support::LogCapture log;
	EXPECT_EQ(gs_stagesurface_create_nv12(1919, 1080), nullptr);
	EXPECT_EQ(gs_stagesurface_create_p010(640, 359), nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "NV12 textures must have dimensions divisible by 2."), 1);
	EXPECT_EQ(log.count(LOG_ERROR, "P010 textures must have dimensions divisible by 2."), 1);
	// Zero counts show that the sizes were refused before the back end was asked for a single
	// plane or an NV12 staging surface.
	EXPECT_EQ(backend.kiv_test_count("device_texture_create"), 0u);
	EXPECT_EQ(backend.kiv_test_count("device_stagesurface_create_nv12"), 0u);
}

TEST_F(GraphicsResources, TwoPlaneTexturesComeFromTheBackEndOrFromTwoTextures)
{
	gs_texture_t *y = nullptr, *uv = nullptr;
	// The back end makes the pair in one call. The chroma plane is half as wide as the luma plane:
	// 1920 / 2 = 960.
	ASSERT_TRUE(gs_texture_create_nv12(&y, &uv, 1920, 1080, GS_TEX_RENDER_TARGET));
	EXPECT_EQ(backend.kiv_test_count("device_texture_create_nv12"), 1u);
	EXPECT_EQ(gs_texture_get_width(uv), 960u);
	gs_texture_destroy(y);
	gs_texture_destroy(uv);

	// A back end that refuses the pair: the engine builds it itself.
	backend.kiv_test_fail_next("device_texture_create_nv12", 1);
	ASSERT_TRUE(gs_texture_create_nv12(&y, &uv, 1920, 1080, 0));
	// The fallback builds two ordinary textures, one channel for luma and two channels for the
	// interleaved chroma.
	EXPECT_EQ(gs_texture_get_color_format(y), GS_FMT_R8);
	EXPECT_EQ(gs_texture_get_color_format(uv), GS_FMT_R8G8);
	// The last texture made is the chroma plane, 1920 / 2 by 1080 / 2, so the full-size plane was
	// created before it.
	EXPECT_EQ(backend.last("device_texture_create"), "device_texture_create(960, 540, 18, 1, null, 0)");
	gs_texture_destroy(y);
	gs_texture_destroy(uv);

	// When one plane cannot be made, the other is not left behind.
	const size_t objects = backend.kiv_test_live_objects();
	// Two failures are needed: the first sends the engine to its own fallback, the second makes a
	// texture fail inside that fallback.
	backend.kiv_test_fail_next("device_texture_create_p010", 1);
	backend.kiv_test_fail_next("device_texture_create", 1);
	EXPECT_FALSE(gs_texture_create_p010(&y, &uv, 64, 64, 0));
	EXPECT_EQ(y, nullptr);
	EXPECT_EQ(uv, nullptr);
	// The count was taken after the earlier pairs were destroyed, so equality means that the
	// failed attempt left no plane alive.
	EXPECT_EQ(backend.kiv_test_live_objects(), objects);

	// With both sizes even, the staging call that was refused in the test above succeeds.
	gs_stagesurf_t *surface = gs_stagesurface_create_nv12(64, 32);
	ASSERT_NE(surface, nullptr);
	gs_stagesurface_destroy(surface);
}

TEST_F(GraphicsResources, SwapChainAsksForAtLeastOneBackBuffer)
{
	// Zeroing the record leaves num_backbuffers at 0, which is the case under test.
	struct gs_swap_chain_desc desc = {};
	// A made-up handle that is easy to find in the recorded text; no window stands behind it.
	desc.hwnd = reinterpret_cast<void *>(0x1234);
	desc.cx = 320;
	desc.cy = 200;
	desc.format = GS_FMT_BGRA;
	gs_swapchain_t *swapchain = gs_swapchain_create(&desc);
	// The fourth value is the back buffer count, raised from 0 to 1 on its way to the back end.
	// The next line checks that the caller's record still holds 0, so the change was made to a
	// copy.
	EXPECT_EQ(backend.last("device_swapchain_create"), "device_swapchain_create(0x1234, 320, 200, 1, 5, 0, 0)");
	EXPECT_EQ(desc.num_backbuffers, 0u);
	gs_swapchain_destroy(swapchain);
	// A count that is already at least 1 goes through unchanged.
	desc.num_backbuffers = 3;
	swapchain = gs_swapchain_create(&desc);
	EXPECT_EQ(backend.last("device_swapchain_create"), "device_swapchain_create(0x1234, 320, 200, 3, 5, 0, 0)");
	gs_swapchain_destroy(swapchain);
}

TEST_F(GraphicsResources, DuplicatedVertexDataIsADeepCopy)
{
	// The record and its arrays come from the engine's allocator because the second buffer below
	// takes them over and releases them. Zeroed memory also leaves the unused arrays, such as
	// normals, null.
	struct gs_vertex_data *data = static_cast<struct gs_vertex_data *>(bzalloc(sizeof(struct gs_vertex_data)));
	data->num = 3;
	data->points = static_cast<struct vec3 *>(bzalloc(3 * sizeof(struct vec3)));
	data->colors = static_cast<uint32_t *>(bzalloc(3 * sizeof(uint32_t)));
	// Markers go into later elements, not the first, so a copy that stops too early is noticed.
	data->points[2].y = 7.0f;
	data->colors[1] = 0xABCDEF01u;
	data->num_tex = 1;
	data->tvarray = static_cast<struct gs_texcoord_array *>(bzalloc(sizeof(struct gs_texcoord_array)));
	data->tvarray[0].width = 2;
	// Two floats for each of three vertices make 6 floats, and index 5, set below, is the last of
	// them.
	data->tvarray[0].array = bzalloc(6 * sizeof(float));
	static_cast<float *>(data->tvarray[0].array)[5] = 0.5f;

	// With the duplicate flag the caller keeps ownership of data, so the test can compare both
	// records and use the original again.
	gs_vertbuffer_t *buffer = gs_vertexbuffer_create(data, GS_TEX_DUPLICATE_DATA);
	const struct gs_vertex_data *copy = gs_vertexbuffer_get_data(buffer);
	ASSERT_NE(copy, data);
	EXPECT_EQ(copy->num, 3u);
	EXPECT_NE(copy->points, data->points);
	EXPECT_EQ(copy->points[2].y, 7.0f);
	// An array the source doesn't have stays null in the copy.
	EXPECT_EQ(copy->normals, nullptr);
	EXPECT_EQ(copy->colors[1], 0xABCDEF01u);
	EXPECT_EQ(copy->tvarray[0].width, 2u);
	EXPECT_EQ(static_cast<const float *>(copy->tvarray[0].array)[5], 0.5f);
	// This frees the copy alone; data must survive it, as it is handed to the next buffer.
	gs_vertexbuffer_destroy(buffer);

	// Without the flag the buffer takes the caller's record itself.
	buffer = gs_vertexbuffer_create(data, 0);
	EXPECT_EQ(gs_vertexbuffer_get_data(buffer), data);
	// The buffer owns data now and frees it along with its arrays. Freeing it here as well would
	// be a double free.
	gs_vertexbuffer_destroy(buffer);
}

TEST_F(GraphicsResources, DuplicatedIndicesAreCopiedByTheirSize)
{
	// A constant array on the stack can't be handed over to the buffer, so the duplicate flag is
	// required here.
	const uint16_t shorts[3] = {1, 2, 3};
	gs_indexbuffer_t *buffer = gs_indexbuffer_create(GS_UNSIGNED_SHORT, (void *)shorts, 3, GS_TEX_DUPLICATE_DATA);
	ASSERT_NE(gs_indexbuffer_get_data(buffer), (void *)shorts);
	// Three 16-bit indices are 6 bytes.
	EXPECT_EQ(memcmp(gs_indexbuffer_get_data(buffer), shorts, sizeof(shorts)), 0);
	EXPECT_EQ(gs_indexbuffer_get_num_indices(buffer), 3u);
	gs_indexbuffer_destroy(buffer);

	// Two 32-bit indices are 8 bytes. A copy sized for 16-bit indices would take 4 and lose the
	// second value.
	const uint32_t longs[2] = {0x10000, 0x20000};
	buffer = gs_indexbuffer_create(GS_UNSIGNED_LONG, (void *)longs, 2, GS_TEX_DUPLICATE_DATA);
	EXPECT_EQ(memcmp(gs_indexbuffer_get_data(buffer), longs, sizeof(longs)), 0);
	EXPECT_EQ(gs_indexbuffer_get_type(buffer), GS_UNSIGNED_LONG);
	gs_indexbuffer_destroy(buffer);
}

TEST_F(GraphicsResources, SetImageCopiesRowsUpToTheMappedLineSize)
{
	// 3 pixels of R8 give rows of 4 bytes in the back end; the source rows are 6 bytes.
	gs_texture_t *tex = gs_texture_create(3, 2, GS_FMT_R8, 1, nullptr, GS_TEX_DYNAMIC);
	const uint8_t source[12] = {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16};
	// The third argument is the source pitch. Each row copies the smaller of 6 and 4 bytes, then
	// the source moves on by 6: bytes 1 to 4, then 11 to 14. The fourth byte lies past the three
	// pixels but within the mapped row.
	gs_texture_set_image(tex, source, 6, false);
	gs_stagesurf_t *stage = gs_stagesurface_create(3, 2, GS_FMT_R8);
	gs_stage_texture(stage, tex);
	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	ASSERT_TRUE(gs_stagesurface_map(stage, &data, &linesize));
	// This has to hold before the rows are compared, because the 8 bytes read below are two rows
	// of 4.
	ASSERT_EQ(linesize, 4u);
	EXPECT_EQ(std::vector<uint8_t>(data, data + 8), (std::vector<uint8_t>{1, 2, 3, 4, 11, 12, 13, 14}));
	gs_stagesurface_unmap(stage);

	// The last argument flips the image: the row order is reversed while the bytes within a row
	// keep their order.
	gs_texture_set_image(tex, source, 6, true);
	gs_stage_texture(stage, tex);
	ASSERT_TRUE(gs_stagesurface_map(stage, &data, &linesize));
	EXPECT_EQ(std::vector<uint8_t>(data, data + 8), (std::vector<uint8_t>{11, 12, 13, 14, 1, 2, 3, 4}));
	gs_stagesurface_unmap(stage);

	// A texture the CPU cannot write is left alone.
	gs_texture_t *fixed = gs_texture_create(3, 2, GS_FMT_R8, 1, nullptr, 0);
	gs_texture_set_image(fixed, source, 6, false);
	// The two uploads into tex account for both unmaps, so the call on fixed added none.
	EXPECT_EQ(backend.kiv_test_count("gs_texture_unmap"), 2u);
	gs_texture_destroy(fixed);
	gs_stagesurface_destroy(stage);
	gs_texture_destroy(tex);
}

TEST_F(GraphicsResources, ClearCopyAndStageWorkOnRealPixels)
{
	gs_texture_t *target = gs_texture_create(4, 2, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	gs_texture_t *copy = gs_texture_create(4, 2, GS_FMT_RGBA, 1, nullptr, 0);
	gs_stagesurf_t *stage = gs_stagesurface_create(4, 2, GS_FMT_RGBA);
	gs_set_render_target(target, nullptr);
	const struct vec4 red = {{{1.0f, 0.0f, 0.0f, 1.0f}}};
	// The target turns red and is copied whole, so copy is red before the target changes again.
	// Clearing to blue first would lose the red background.
	gs_clear(GS_CLEAR_COLOR_BIT, &red, 1.0f, 0);
	gs_copy_texture(copy, target);

	const struct vec4 blue = {{{0.0f, 0.0f, 1.0f, 0.5f}}};
	gs_clear(GS_CLEAR_COLOR_BIT, &blue, 1.0f, 0);
	// The arguments are the destination and its position (2, 1), then the source, its position (0,
	// 0) and the 1 by 1 size. One blue pixel lands in the red copy.
	gs_copy_texture_region(copy, 2, 1, target, 0, 0, 1, 1);
	gs_stage_texture(stage, copy);

	uint8_t *data = nullptr;
	uint32_t linesize = 0;
	ASSERT_TRUE(gs_stagesurface_map(stage, &data, &linesize));
	EXPECT_EQ(linesize, 16u);
	// An alpha of 0.5 becomes 128, since 0.5 × 255 = 127.5 is rounded up.
	const uint8_t red_px[4] = {255, 0, 0, 255}, blue_px[4] = {0, 0, 255, 128};
	// Pixel (2, 1) starts at byte 1 × 16 + 2 × 4 = 24 and is the one that must be blue; the other
	// seven must still be red.
	for (int y = 0; y < 2; y++)
		for (int x = 0; x < 4; x++)
			EXPECT_EQ(memcmp(data + y * linesize + x * 4, x == 2 && y == 1 ? blue_px : red_px, 4), 0)
				<< x << "," << y;
	gs_stagesurface_unmap(stage);
	EXPECT_EQ(gs_stagesurface_get_width(stage), 4u);
	EXPECT_EQ(gs_stagesurface_get_color_format(stage), GS_FMT_RGBA);

	// The target is unbound before it is destroyed, so the context doesn't keep a dead texture
	// bound.
	gs_set_render_target(nullptr, nullptr);
	gs_stagesurface_destroy(stage);
	gs_texture_destroy(copy);
	gs_texture_destroy(target);
}

TEST_F(GraphicsResources, VolumeTexturesKeepTheirDimensions)
{
	// The three sizes differ, so a query that returned the wrong dimension would fail.
	gs_texture_t *volume = gs_voltexture_create(8, 4, 2, GS_FMT_R8, 1, nullptr, 0);
	ASSERT_NE(volume, nullptr);
	EXPECT_EQ(gs_voltexture_get_width(volume), 8u);
	EXPECT_EQ(gs_voltexture_get_height(volume), 4u);
	EXPECT_EQ(gs_voltexture_get_depth(volume), 2u);
	EXPECT_EQ(gs_voltexture_get_color_format(volume), GS_FMT_R8);
	EXPECT_EQ(gs_get_texture_type(volume), GS_TEXTURE_3D);
	// A volume is no 2D texture: the 2D queries read 0.
	EXPECT_EQ(gs_texture_get_width(volume), 0u);
	gs_voltexture_destroy(volume);
}

TEST_F(GraphicsResources, TimersSamplersAndDuplicatorsForward)
{
	gs_timer_range_t *range = gs_timer_range_create();
	// Starts as true so that false afterwards shows the call wrote it.
	bool disjoint = true;
	uint64_t frequency = 0;
	gs_timer_range_begin(range);
	gs_timer_range_end(range);
	EXPECT_TRUE(gs_timer_range_get_data(range, &disjoint, &frequency));
	EXPECT_FALSE(disjoint);
	EXPECT_EQ(frequency, 1000000000u);
	gs_timer_range_destroy(range);

	// Three different address modes appear as 1, 0, 3 in the recorded text, which shows that their
	// order is kept.
	const struct gs_sampler_desc desc = {GS_FILTER_LINEAR, GS_ADDRESS_WRAP, GS_ADDRESS_CLAMP, GS_ADDRESS_BORDER, 4,
					     0xFF00FF00u};
	gs_samplerstate_t *sampler = gs_samplerstate_create(&desc);
	EXPECT_EQ(backend.last("device_samplerstate_create"), "device_samplerstate_create(1, 1, 0, 3, 4, 0xff00ff00)");
	gs_samplerstate_destroy(sampler);

	gs_duplicator_t *duplicator = gs_duplicator_create(0);
	ASSERT_NE(duplicator, nullptr);
	// The white level and colour space are fixed answers of the test back end, so these checks
	// show that its values come back unchanged.
	EXPECT_EQ(gs_duplicator_get_sdr_white_level(duplicator), 300.0f);
	EXPECT_EQ(gs_duplicator_get_color_space(duplicator), GS_CSPACE_709_EXTENDED);
	gs_duplicator_destroy(duplicator);
	struct gs_monitor_desc monitor = {};
	EXPECT_TRUE(gs_get_duplicator_monitor_info(0, &monitor));
	EXPECT_EQ(monitor.cx, 1920);
}

TEST_F(GraphicsResources, ShadersFromFiles)
{
	test_support::LogCapture log;
	// Nothing writes this file, so both loaders must return null and log the path. Passing null
	// for the error output is allowed.
	const std::string missing = test_support::temp_path("missing.vert");
	EXPECT_EQ(gs_vertexshader_create_from_file(missing.c_str(), nullptr), nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "Could not load vertex shader file '" + missing + "'"), 1);
	EXPECT_EQ(gs_pixelshader_create_from_file(missing.c_str(), nullptr), nullptr);
	EXPECT_EQ(log.count(LOG_ERROR, "Could not load pixel shader file '" + missing + "'"), 1);

	const std::string path = test_support::temp_path("solid.pix");
	const std::string text = "uniform float4 color;\nfloat4 main() : TARGET { return color; }\n";
	test_support::write_file_bytes(path, text);
	gs_shader_t *shader = gs_pixelshader_create_from_file(path.c_str(), nullptr);
	ASSERT_NE(shader, nullptr);
	// The file's text reaches the back end unchanged, and the path serves as the shader's name in
	// the recorded call.
	EXPECT_EQ(backend.kiv_test_shader_text(shader), text);
	EXPECT_EQ(backend.last("device_pixelshader_create"), "device_pixelshader_create(\"" + path + "\")");
	gs_shader_destroy(shader);
	DeleteFileA(path.c_str());

	// Text the shader parser refuses fails with its positioned errors.
	char *errors = nullptr;
	// The stray brace opens the second line, hence position (2, 1) in the message.
	EXPECT_EQ(gs_pixelshader_create("uniform float4 color;\n{ stray }\n", "broken.pix", &errors), nullptr);
	ASSERT_NE(errors, nullptr);
	EXPECT_NE(std::string(errors).find("broken.pix (2, 1): Unexpected code segment"), std::string::npos) << errors;
	// The error string belongs to the caller and is freed with bfree. The pointer is then cleared
	// so that the next check can't pass on the old value.
	bfree(errors);
	errors = nullptr;

	// This text parses, so the failure comes from the back end, and the caller still receives an
	// error string to free.
	backend.kiv_test_fail_next("device_vertexshader_create", 1);
	EXPECT_EQ(gs_vertexshader_create("float4 main() : POSITION { return 0; }", "inline.vert", &errors), nullptr);
	ASSERT_NE(errors, nullptr);
	bfree(errors);
}

TEST_F(GraphicsResources, ShaderParamsAreTheTopLevelUniforms)
{
	// Three of these globals are marked uniform. The const scale and the plain helper are not, so
	// they must not become parameters.
	const char *text = "uniform float4x4 ViewProj;\n"
			   "uniform float4 color = {1, 0.5, 0, 1};\n"
			   "uniform texture2d image;\n"
			   "const float scale = 2.0;\n"
			   "float helper;\n"
			   "float4 PSMain(float4 pos : POSITION) : TARGET { return color * scale; }\n";
	gs_shader_t *shader = gs_pixelshader_create(text, "params.pix", nullptr);
	ASSERT_NE(shader, nullptr);
	ASSERT_EQ(gs_shader_get_num_params(shader), 3);
	// The uniform called ViewProj, declared first, is also reported as the view-projection matrix.
	// No world matrix is declared, so that query gives null.
	EXPECT_EQ(gs_shader_get_viewproj_matrix(shader), gs_shader_get_param_by_idx(shader, 0));
	EXPECT_EQ(gs_shader_get_world_matrix(shader), nullptr);
	EXPECT_EQ(gs_shader_get_param_by_name(shader, "scale"), nullptr);

	gs_sparam_t *color = gs_shader_get_param_by_name(shader, "color");
	struct gs_shader_param_desc info = {};
	gs_shader_get_param_info(color, &info);
	EXPECT_EQ(info.type, GS_SHADER_PARAM_VEC4);
	EXPECT_STREQ(info.name, "color");

	size_t size = 0;
	const float *value = static_cast<const float *>(backend.kiv_test_param_value(color, &size));
	ASSERT_EQ(size, 16u);
	// Nothing has been set yet, so the value is the default from the shader text. Element 1 is the
	// one to watch: 0.5 in the default, 0 in the red set below.
	EXPECT_EQ(value[1], 0.5f);

	const struct vec4 red = {{{1.0f, 0.0f, 0.0f, 1.0f}}};
	// The value is recorded as hex bytes in memory order: 1.0f is 0x3f800000, which little-endian
	// memory holds as 00 00 80 3f.
	gs_shader_set_vec4(color, &red);
	EXPECT_EQ(backend.last("gs_shader_set_vec4"),
		  "gs_shader_set_vec4(\"color\", 0000803f00000000000000000000803f)");
	// Going back to the default replaces the red, so element 1 returns from 0 to 0.5.
	gs_shader_set_default(color);
	value = static_cast<const float *>(backend.kiv_test_param_value(color, &size));
	EXPECT_EQ(value[1], 0.5f);

	gs_sparam_t *image = gs_shader_get_param_by_name(shader, "image");
	gs_shader_get_param_info(image, &info);
	EXPECT_EQ(info.type, GS_SHADER_PARAM_TEXTURE);
	gs_texture_t *tex = gs_texture_create(2, 2, GS_FMT_RGBA, 1, nullptr, 0);
	gs_shader_set_texture(image, tex);
	EXPECT_EQ(backend.kiv_test_param_texture(image), tex);
	const struct gs_sampler_desc point = {};
	gs_samplerstate_t *sampler = gs_samplerstate_create(&point);
	gs_shader_set_next_sampler(image, sampler);
	EXPECT_EQ(backend.kiv_test_param_sampler(image), sampler);

	gs_load_pixelshader(shader);
	EXPECT_EQ(gs_get_pixel_shader(), shader);
	// The shader is unloaded before it is destroyed, so it doesn't stay current after its memory
	// is gone.
	gs_load_pixelshader(nullptr);
	gs_samplerstate_destroy(sampler);
	gs_texture_destroy(tex);
	gs_shader_destroy(shader);
}

TEST(GraphicsFormats, BitsPerPixelOfEveryFormat)
{
	// The index is the enum value: 3, GS_FMT_RGBA, gives 32 bits, and 18, GS_FMT_R8G8, gives 16.
	// Entry 15 has 4 bits, less than a byte per pixel, so sizes must be worked out in bits. A new
	// format needs its entry at the matching position.
	const uint32_t expected[] = {0,  8,  8,  32, 32, 32, 32, 64, 16, 64, 128, 32,
				     64, 16, 32, 4,  8,  8,  16, 32, 32, 32, 32};
	for (uint32_t f = 0; f < sizeof(expected) / sizeof(expected[0]); f++)
		EXPECT_EQ(gs_get_format_bpp((enum gs_color_format)f), expected[f]) << f;
	// The table ends at 22, so 23 is the first value past it and -1 lies below it. Both must give
	// 0.
	EXPECT_EQ(gs_get_format_bpp((enum gs_color_format)23), 0u);
	EXPECT_EQ(gs_get_format_bpp((enum gs_color_format)-1), 0u);
}

} // namespace
