// Scenes drawn through the module's exports on Wine's Direct3D 11, each read back through
// staging surfaces and compared with the texels computed here. Every shader stays in
// what Wine's HLSL compiler takes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "scene-runner.h"
#include "test-support.h"

namespace {

// The incoming w is replaced by 1.0, so what the vertex buffer holds there does not matter. The
// vector stands on the left of mul and is therefore a row vector; swapping the operands would
// apply the transposed matrix.
const char *const vs_text = R"(
uniform float4x4 ViewProj;
struct VertInOut {
	float4 pos : POSITION;
	float2 uv : TEXCOORD0;
};
VertInOut main(VertInOut vert_in)
{
	VertInOut vert_out;
	vert_out.pos = mul(float4(vert_in.pos.xyz, 1.0), ViewProj);
	vert_out.uv = vert_in.uv;
	return vert_out;
}
)";

// Pastes the filter name into the sampler state and the body into main. The body must be whole
// statements with their own return, and may use only `image`, `def_sampler` and `vert_in`. Clamp
// matters for the linear cases: with wrapping, a sample near the left edge would mix in texels
// from the right edge.
std::string pixel_shader(const char *filter, const char *body)
{
	return std::string("uniform texture2d image;\n"
			   "sampler_state def_sampler { Filter = ") +
	       filter +
	       "; AddressU = Clamp; AddressV = Clamp; };\n"
	       "struct VertInOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };\n"
	       "float4 main(VertInOut vert_in) : TARGET\n{\n" +
	       body + "\n}\n";
}

// Returns the texel as sampled, alpha included, so any change between source and target comes from
// the views, the filter or the blend state.
const char *const sample_body = "\treturn image.Sample(def_sampler, vert_in.uv);";

// BT.709 limited range, as the NV12 output writes it.
const char *const y_body = "\tfloat3 rgb = image.Sample(def_sampler, vert_in.uv).rgb;\n"
			   "\tfloat y = dot(rgb, float3(0.182586, 0.614231, 0.062007)) + 0.062745;\n"
			   "\treturn float4(y, y, y, 1.0);";
// The factors are the BT.709 chroma weights scaled by 224/255, and 0.501961 is 128/255, the
// neutral value. For example 0.439216 is 0.5 * 224 / 255. Each row's weights sum to about zero, so
// a grey input gives 128 in both channels.
const char *const uv_body = "\tfloat3 rgb = image.Sample(def_sampler, vert_in.uv).rgb;\n"
			    "\tfloat u = dot(rgb, float3(-0.100644, -0.338572, 0.439216)) + 0.501961;\n"
			    "\tfloat v = dot(rgb, float3(0.439216, -0.398942, -0.040274)) + 0.501961;\n"
			    "\treturn float4(u, v, 0.0, 1.0);";

// Converts a 0..1 value to a byte the way a UNORM target stores it: 0.4 becomes 102.
uint8_t to_byte(double v)
{
	// Rounding comes first and clamping before the cast, because converting an out-of-range double
	// to uint8_t is undefined.
	v = std::round(v * 255.0);
	return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The sRGB decoding curve on 0..1 values, linear near black and a power above it. Byte 128 is
// 0.50196, which decodes to about 0.2159, or byte 55.
double srgb_to_linear(double c)
{
	return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// Inverse of srgb_to_linear: about 0.2159 goes back to 0.50196, byte 128.
double linear_to_srgb(double c)
{
	return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}

// Largest per-byte distance between two images, for checks that allow a rounding step.
int max_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
	// 256 is more than two bytes can differ by, so a short or empty read-back fails every
	// tolerance instead of being compared in part.
	if (a.size() != b.size())
		return 256;
	int worst = 0;
	for (size_t i = 0; i < a.size(); i++)
		worst = std::max(worst, std::abs((int)a[i] - (int)b[i]));
	return worst;
}

// Holds what both scenes share: the loaded module with its device, one vertex shader, and the
// pixel shaders to destroy afterwards. Textures are not tracked here; each test destroys its own
// at its end.
class D3D11Scenes : public ::testing::Test {
protected:
	void SetUp() override
	{
		std::string error;
		// A fatal failure here leaves SetUp early. GoogleTest then skips the test body but still
		// runs TearDown, which is why `vs` starts as null and is checked there.
		ASSERT_TRUE(runner.load(L"libkiv-d3d11.dll", error)) << error;
		ASSERT_TRUE(runner.create_device());
		char *error_text = nullptr;
		vs = runner.device_vertexshader_create(runner.device, vs_text, "scene.vs", &error_text);
		ASSERT_NE(vs, nullptr) << (error_text ? error_text : "");
		// Culling is off so the winding of the quad does not matter, and depth and blending are
		// off so a draw simply replaces texels. This state stays on the device between draws, so a
		// test that changes it has to put it back.
		runner.device_set_cull_mode(runner.device, GS_NEITHER);
		runner.device_enable_depth_test(runner.device, false);
		runner.device_enable_blending(runner.device, false);
	}

	// Runs before the members are destroyed, so the runner and its device still exist while the
	// shaders go.
	void TearDown() override
	{
		for (gs_shader_t *shader : shaders)
			runner.gs_shader_destroy(shader);
		if (vs)
			runner.gs_shader_destroy(vs);
	}

	// Compiles a pixel shader and records it for TearDown, so callers must not destroy it
	// themselves. A failure is reported without stopping the test and gives null, so callers
	// assert on the result before drawing.
	gs_shader_t *make_ps(const std::string &text)
	{
		char *error_text = nullptr;
		gs_shader_t *ps = runner.device_pixelshader_create(runner.device, text.c_str(), "scene.ps", &error_text);
		EXPECT_NE(ps, nullptr) << (error_text ? error_text : "");
		// The text is ours to free, and it may be set even when a shader came back. It is freed
		// only after the check above has printed it.
		if (error_text)
			bfree(error_text);
		if (ps)
			shaders.push_back(ps);
		return ps;
	}

	// Draws `source` over the whole target through `ps`.
	void draw_full(gs_texture_t *target, uint32_t w, uint32_t h, gs_shader_t *ps, gs_texture_t *source,
		       bool srgb = false)
	{
		// The quad is built in target pixels, so the source is stretched to cover exactly w x h.
		// Nothing is cleared here: a caller that needs a known background clears the target first,
		// and blending and scissor apply as the caller left them. A failed assert only leaves this
		// helper; the caller goes on to its own comparison.
		gs_vertbuffer_t *quad = runner.make_quad(0.f, 0.f, (float)w, (float)h);
		ASSERT_NE(quad, nullptr);
		// The target is bound before the source texture is set, so a texture that was the previous
		// target is no longer bound for output when it becomes an input.
		runner.bind_target(target, w, h);
		runner.device_load_vertexbuffer(runner.device, quad);
		runner.device_load_vertexshader(runner.device, vs);
		runner.device_load_pixelshader(runner.device, ps);
		// `srgb` chooses whether the source is read through its decoding view or as stored.
		runner.set_texture(ps, "image", source, srgb);
		runner.device_draw(runner.device, GS_TRISTRIP, 0, 0);
		// Unbound before it is destroyed, so the device is not left pointing at a dead buffer.
		runner.device_load_vertexbuffer(runner.device, nullptr);
		runner.gs_vertexbuffer_destroy(quad);
	}

	SceneRunner runner;
	gs_shader_t *vs = nullptr;
	// Filled by make_ps and emptied of its objects in TearDown.
	std::vector<gs_shader_t *> shaders;
};

} // namespace

TEST_F(D3D11Scenes, TexturedQuadsBlendingScissorAndRenderToTexture)
{
	gs_device_t *dev = runner.device;
	gs_shader_t *point = make_ps(pixel_shader("Point", sample_body));
	gs_shader_t *linear = make_ps(pixel_shader("Linear", sample_body));
	ASSERT_TRUE(point && linear);

	// An 8 x 4 picture of distinct texels, drawn 1:1 with point and linear sampling.
	const uint32_t w = 8, h = 4;
	// 37 and the prime 251 share no factor, so the formula repeats no value within these 128
	// bytes: 11, 48, 85 and so on. A flipped, shifted or channel-swapped picture therefore cannot
	// compare equal.
	std::vector<uint8_t> picture(w * h * 4);
	for (size_t i = 0; i < picture.size(); i++)
		picture[i] = (uint8_t)((i * 37 + 11) % 251);
	// Alpha is forced to opaque after the fill, replacing every fourth byte of the pattern.
	for (size_t i = 3; i < picture.size(); i += 4)
		picture[i] = 255;
	const uint8_t *level[] = {picture.data()};
	gs_texture_t *src = runner.device_texture_create(dev, w, h, GS_FMT_RGBA, 1, level, 0);
	gs_texture_t *target = runner.device_texture_create(dev, w, h, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_TRUE(src && target);

	// At 1:1 each pixel centre falls on a texel centre, so linear filtering must give the same
	// bytes as point sampling. The clear between passes removes the first picture; without it the
	// second pass could succeed on what the first one left behind.
	for (gs_shader_t *ps : {point, linear}) {
		const vec4 black = {{{0.f, 0.f, 0.f, 0.f}}};
		runner.bind_target(target, w, h);
		runner.device_clear(dev, GS_CLEAR_COLOR_BIT, &black, 1.f, 0);
		draw_full(target, w, h, ps, src);
		EXPECT_EQ(runner.read_back(target, w, h, GS_FMT_RGBA, 4), picture) << (ps == point ? "point" : "linear");
	}

	// Linear magnification of two texels across four pixels.
	const uint8_t pair[] = {0, 0, 0, 255, 255, 255, 255, 255};
	const uint8_t *pair_level[] = {pair};
	gs_texture_t *two = runner.device_texture_create(dev, 2, 1, GS_FMT_RGBA, 1, pair_level, 0);
	gs_texture_t *four = runner.device_texture_create(dev, 4, 1, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	draw_full(four, 4, 1, linear, two);
	const std::vector<uint8_t> row = runner.read_back(four, 4, 1, GS_FMT_RGBA, 4);
	ASSERT_EQ(row.size(), 16u);
	// The pixel centres sit at u = 0.125, 0.375, 0.625 and 0.875, which puts the white texel's
	// weight at 0, 0.25, 0.75 and 1 after clamping. That gives 0, 63.75, 191.25 and 255, with one
	// step allowed for filter precision.
	const int expected[] = {0, 64, 191, 255};
	for (int x = 0; x < 4; x++)
		EXPECT_NEAR(row[x * 4], expected[x], 1) << "x=" << x;

	// Premultiplied blending over a cleared target.
	const uint8_t half[] = {64, 32, 0, 128};
	const uint8_t *half_level[] = {half};
	gs_texture_t *premul = runner.device_texture_create(dev, 1, 1, GS_FMT_RGBA, 1, half_level, 0);
	gs_texture_t *blended = runner.device_texture_create(dev, 4, 4, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	runner.bind_target(blended, 4, 4);
	const vec4 grey = {{{0.4f, 0.4f, 0.4f, 1.f}}};
	runner.device_clear(dev, GS_CLEAR_COLOR_BIT, &grey, 1.f, 0);
	runner.device_enable_blending(dev, true);
	// The result is source + destination * (1 - source alpha). The source colour is not multiplied
	// by alpha again, as it already contains it.
	runner.device_blend_function(dev, GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
	draw_full(blended, 4, 4, point, premul);
	// Switched off again so the following draws replace texels.
	runner.device_enable_blending(dev, false);
	std::vector<uint8_t> out = runner.read_back(blended, 4, 4, GS_FMT_RGBA, 4);
	ASSERT_EQ(out.size(), 64u);
	// The destination is taken as the byte the clear stored, 102, and not as 0.4 itself. With inv
	// = 127/255 the expected red is 64 + 50.8, about 115; green is about 83 and blue about 51.
	const double inv = 1.0 - 128.0 / 255.0, dst = to_byte(0.4) / 255.0;
	EXPECT_NEAR(out[0], to_byte(64 / 255.0 + dst * inv), 1);
	EXPECT_NEAR(out[1], to_byte(32 / 255.0 + dst * inv), 1);
	EXPECT_NEAR(out[2], to_byte(dst * inv), 1);

	// Scissor: only the rectangle changes.
	gs_texture_t *scissored = runner.device_texture_create(dev, 8, 8, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	const uint8_t white[] = {255, 255, 255, 255};
	const uint8_t *white_level[] = {white};
	gs_texture_t *white_tex = runner.device_texture_create(dev, 1, 1, GS_FMT_RGBA, 1, white_level, 0);
	runner.bind_target(scissored, 8, 8);
	const vec4 clear = {{{0.f, 0.f, 0.f, 1.f}}};
	runner.device_clear(dev, GS_CLEAR_COLOR_BIT, &clear, 1.f, 0);
	// Left, top, width and height: columns 2 to 5 and rows 3 to 4, eight pixels in all.
	const gs_rect rect = {2, 3, 4, 2};
	runner.device_set_scissor_rect(dev, &rect);
	draw_full(scissored, 8, 8, point, white_tex);
	// The rectangle stays set until it is removed, and would clip the later draws into other
	// targets.
	runner.device_set_scissor_rect(dev, nullptr);
	out = runner.read_back(scissored, 8, 8, GS_FMT_RGBA, 4);
	ASSERT_EQ(out.size(), 256u);
	// `inside` counts white pixels within the rectangle and `wrong` counts pixels of either region
	// with the other's colour, so both a missing and a spilled draw show up.
	int inside = 0, wrong = 0;
	for (int y = 0; y < 8; y++)
		for (int x = 0; x < 8; x++) {
			const bool in = x >= 2 && x < 6 && y >= 3 && y < 5;
			const uint8_t r = out[(y * 8 + x) * 4];
			inside += in && r == 255;
			wrong += (in && r != 255) || (!in && r != 0);
		}
	EXPECT_EQ(inside, 8);
	EXPECT_EQ(wrong, 0);

	// Render to a texture, then sample that texture into another.
	gs_texture_t *second = runner.device_texture_create(dev, w, h, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	draw_full(target, w, h, point, src);
	// `target` changes from output to input here. Direct3D 11 does not let a resource be both at
	// once, so this relies on draw_full binding `second` first.
	draw_full(second, w, h, point, target);
	EXPECT_EQ(runner.read_back(second, w, h, GS_FMT_RGBA, 4), picture);

	// A dynamic texture written through a map, honouring the row pitch.
	gs_texture_t *dynamic = runner.device_texture_create(dev, w, h, GS_FMT_RGBA, 1, nullptr, GS_TEX_DYNAMIC);
	uint8_t *ptr;
	uint32_t linesize;
	ASSERT_TRUE(runner.gs_texture_map(dynamic, &ptr, &linesize));
	// Rows are copied one by one because `linesize` may be larger than the 32 bytes of a row. A
	// single copy of the whole picture would shear it if the rows are padded.
	for (uint32_t y = 0; y < h; y++)
		memcpy(ptr + y * linesize, &picture[y * w * 4], w * 4);
	// The map has to end before the texture can be drawn from.
	runner.gs_texture_unmap(dynamic);
	draw_full(second, w, h, point, dynamic);
	EXPECT_EQ(runner.read_back(second, w, h, GS_FMT_RGBA, 4), picture);

	// A region copy lands where asked.
	gs_texture_t *copy = runner.device_texture_create(dev, w, h, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	runner.bind_target(copy, w, h);
	runner.device_clear(dev, GS_CLEAR_COLOR_BIT, &clear, 1.f, 0);
	// Copies the 2 x 2 block at the source's origin to column 4, row 2 of `copy`.
	runner.device_copy_texture_region(dev, copy, 4, 2, src, 0, 0, 2, 2);
	out = runner.read_back(copy, w, h, GS_FMT_RGBA, 4);
	ASSERT_EQ(out.size(), picture.size());
	// Two texels are 8 bytes. The block's first row starts at byte (2 * 8 + 4) * 4 = 80 and its
	// second at 112. The corner must still be 0 from the clear, while the source has 11 there.
	EXPECT_EQ(memcmp(&out[(2 * w + 4) * 4], &picture[0], 8), 0);
	EXPECT_EQ(memcmp(&out[(3 * w + 4) * 4], &picture[w * 4], 8), 0);
	EXPECT_EQ(out[0], 0);

	// The last target is released from the device before its texture is destroyed.
	runner.device_set_render_target(dev, nullptr, nullptr);
	for (gs_texture_t *tex : {src, target, two, four, premul, blended, scissored, white_tex, second, dynamic, copy})
		runner.gs_texture_destroy(tex);
}

TEST_F(D3D11Scenes, SrgbViewsNv12PlanesAndOddRowPitch)
{
	gs_device_t *dev = runner.device;
	gs_shader_t *point = make_ps(pixel_shader("Point", sample_body));
	// In this test `linear` is the luma shader, named for its filter.
	gs_shader_t *linear = make_ps(pixel_shader("Linear", y_body));
	gs_shader_t *chroma = make_ps(pixel_shader("Linear", uv_body));
	ASSERT_TRUE(point && linear && chroma);

	// Sampling through the linear view decodes sRGB; writing through it encodes.
	const uint8_t grey[] = {128, 64, 200, 255};
	const uint8_t *grey_level[] = {grey};
	gs_texture_t *srgb_src = runner.device_texture_create(dev, 1, 1, GS_FMT_RGBA, 1, grey_level, 0);
	gs_texture_t *plain = runner.device_texture_create(dev, 1, 1, GS_FMT_RGBA_UNORM, 1, nullptr, GS_TEX_RENDER_TARGET);
	// The source is decoded on sampling and the plain UNORM target stores the linear value
	// unchanged: 128, 64 and 200 become about 55, 13 and 147.
	draw_full(plain, 1, 1, point, srgb_src, true);
	std::vector<uint8_t> out = runner.read_back(plain, 1, 1, GS_FMT_RGBA_UNORM, 4);
	ASSERT_EQ(out.size(), 4u);
	for (int c = 0; c < 3; c++)
		EXPECT_NEAR(out[c], to_byte(srgb_to_linear(grey[c] / 255.0)), 1) << c;

	gs_texture_t *encoded = runner.device_texture_create(dev, 1, 1, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	// With this on, the write encodes what the sampling decoded, so the bytes come back as 128, 64
	// and 200. It is turned off right after the draw because the luma and chroma values below must
	// be stored as computed.
	runner.device_enable_framebuffer_srgb(dev, true);
	draw_full(encoded, 1, 1, point, srgb_src, true);
	runner.device_enable_framebuffer_srgb(dev, false);
	out = runner.read_back(encoded, 1, 1, GS_FMT_RGBA, 4);
	ASSERT_EQ(out.size(), 4u);
	for (int c = 0; c < 3; c++)
		EXPECT_NEAR(out[c], to_byte(linear_to_srgb(srgb_to_linear(grey[c] / 255.0))), 1) << c;

	// A known RGB picture into NV12's two planes as R8 and R8G8 targets.
	const uint32_t w = 16, h = 8;
	// Red rises with x, green with y, and blue mixes both and wraps past 255, so swapped axes or
	// channels change the result.
	std::vector<uint8_t> rgb(w * h * 4);
	for (uint32_t y = 0; y < h; y++)
		for (uint32_t x = 0; x < w; x++) {
			uint8_t *p = &rgb[(y * w + x) * 4];
			p[0] = (uint8_t)(x * 16);
			p[1] = (uint8_t)(y * 32);
			p[2] = (uint8_t)((x * 7 + y * 29) % 256);
			p[3] = 255;
		}
	const uint8_t *rgb_level[] = {rgb.data()};
	gs_texture_t *picture = runner.device_texture_create(dev, w, h, GS_FMT_RGBA_UNORM, 1, rgb_level, 0);
	gs_texture_t *luma = runner.device_texture_create(dev, w, h, GS_FMT_R8, 1, nullptr, GS_TEX_RENDER_TARGET);
	gs_texture_t *uv = runner.device_texture_create(dev, w / 2, h / 2, GS_FMT_R8G8, 1, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_TRUE(picture && luma && uv);
	draw_full(luma, w, h, linear, picture);
	// At half size each target pixel's centre lies on the corner shared by four source texels. One
	// linear sample there is the average of that 2 x 2 block, which is the chroma subsampling
	// wanted.
	draw_full(uv, w / 2, h / 2, chroma, picture);
	const std::vector<uint8_t> y_plane = runner.read_back(luma, w, h, GS_FMT_R8, 1);
	const std::vector<uint8_t> uv_plane = runner.read_back(uv, w / 2, h / 2, GS_FMT_R8G8, 2);

	// The chroma plane has a quarter of the pixels at two bytes each, so w * h / 2 = 64 bytes.
	std::vector<uint8_t> y_expected(w * h), uv_expected(w * h / 2);
	for (uint32_t i = 0; i < w * h; i++) {
		const double r = rgb[i * 4] / 255.0, g = rgb[i * 4 + 1] / 255.0, b = rgb[i * 4 + 2] / 255.0;
		// Written from the definition and not from the shader's combined factors, so the two check
		// each other. Black gives 16 and white gives 235.
		y_expected[i] = to_byte((16.0 + 219.0 * (0.2126 * r + 0.7152 * g + 0.0722 * b)) / 255.0);
	}
	for (uint32_t y = 0; y < h / 2; y++)
		for (uint32_t x = 0; x < w / 2; x++) {
			double r = 0, g = 0, b = 0;
			for (int dy = 0; dy < 2; dy++)
				for (int dx = 0; dx < 2; dx++) {
					const uint8_t *p = &rgb[((y * 2 + dy) * w + x * 2 + dx) * 4];
					// 1020 is 4 * 255: it normalises the byte and takes a quarter of it, so the
					// sums end as block averages.
					r += p[0] / 1020.0;
					g += p[1] / 1020.0;
					b += p[2] / 1020.0;
				}
			// The brackets are B - Y and R - Y written out in r, g and b; the divisors bring them
			// to -0.5..0.5 before the scaling by 224. Equal r, g and b cancel to 128.
			const double u = 128.0 + 224.0 * (-0.2126 * r - 0.7152 * g + 0.9278 * b) / 1.8556;
			const double v = 128.0 + 224.0 * (0.7874 * r - 0.7152 * g - 0.0722 * b) / 1.5748;
			uv_expected[(y * (w / 2) + x) * 2] = to_byte(u / 255.0);
			uv_expected[(y * (w / 2) + x) * 2 + 1] = to_byte(v / 255.0);
		}
	// One step is allowed for filtering and for the six-digit factors in the shader.
	EXPECT_LE(max_difference(y_plane, y_expected), 1);
	EXPECT_LE(max_difference(uv_plane, uv_expected), 1);

	// 101 x 37 through R8: the staging rows are padded, the texels are not.
	const uint32_t ow = 101, oh = 37;
	std::vector<uint8_t> odd(ow * oh * 4);
	for (size_t i = 0; i < odd.size(); i++)
		odd[i] = (uint8_t)(i % 4 == 3 ? 255 : (i * 13) % 256);
	const uint8_t *odd_level[] = {odd.data()};
	gs_texture_t *odd_src = runner.device_texture_create(dev, ow, oh, GS_FMT_RGBA_UNORM, 1, odd_level, 0);
	gs_texture_t *odd_y = runner.device_texture_create(dev, ow, oh, GS_FMT_R8, 1, nullptr, GS_TEX_RENDER_TARGET);
	draw_full(odd_y, ow, oh, linear, odd_src);
	const std::vector<uint8_t> odd_plane = runner.read_back(odd_y, ow, oh, GS_FMT_R8, 1);
	printf("wine: R8 101-wide stage row pitch = %u\n", runner.last_pitch);
	// `last_pitch` belongs to the latest read_back, so it has to be looked at before another one.
	// The pitch is printed and only bounded from below, since padding is the driver's choice.
	EXPECT_GE(runner.last_pitch, ow);
	std::vector<uint8_t> odd_expected(ow * oh);
	for (uint32_t i = 0; i < ow * oh; i++) {
		const double r = odd[i * 4] / 255.0, g = odd[i * 4 + 1] / 255.0, b = odd[i * 4 + 2] / 255.0;
		odd_expected[i] = to_byte((16.0 + 219.0 * (0.2126 * r + 0.7152 * g + 0.0722 * b)) / 255.0);
	}
	// The expected plane is tightly packed, 101 * 37 = 3737 bytes. Padding left in the read-back
	// would change the size and give 256.
	EXPECT_LE(max_difference(odd_plane, odd_expected), 1);

	runner.device_set_render_target(dev, nullptr, nullptr);
	for (gs_texture_t *tex : {srgb_src, plain, encoded, picture, luma, uv, odd_src, odd_y})
		runner.gs_texture_destroy(tex);
}
