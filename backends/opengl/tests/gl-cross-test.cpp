// The same scenes drawn through both back-end modules, each loaded by name the way the engine
// loads it, read back through staging surfaces and compared texel by texel. Under Wine both
// run on the same Mesa, so any difference belongs to the back ends. Every shader stays within
// what Wine's HLSL compiler takes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "gl-test-draw.h"
#include "scene-runner.h"
#include "test-support.h"

namespace {

// Builds a shader from a filter name and a function body. Clamping makes linear samples at the
// border repeat the edge texel instead of taking one from the opposite side.
std::string pixel_shader(const char *filter, const char *body)
{
	const std::string sampler = std::string("Filter = ") + filter + "; AddressU = Clamp; AddressV = Clamp;";
	return sampling_ps(sampler.c_str(), body);
}

// The three bodies use image, def_sampler and vert_in, which the shader text built by sampling_ps
// has to declare.
const char *const sample_body = "return image.Sample(def_sampler, vert_in.uv);";
// Limited-range BT.709 luma. The weights add up to 219/255 and the offset is 16/255, so white
// gives 235/255.
const char *const y_body = "float3 rgb = image.Sample(def_sampler, vert_in.uv).rgb;\n"
			   "\tfloat y = dot(rgb, float3(0.182586, 0.614231, 0.062007)) + 0.062745;\n"
			   "\treturn float4(y, y, y, 1.0);";
// Each row of weights adds up to zero, so a grey texel gives 128/255 in both channels. U goes to
// red and V to green, the two channels of an R8G8 target.
const char *const uv_body = "float3 rgb = image.Sample(def_sampler, vert_in.uv).rgb;\n"
			    "\tfloat u = dot(rgb, float3(-0.100644, -0.338572, 0.439216)) + 0.501961;\n"
			    "\tfloat v = dot(rgb, float3(0.439216, -0.398942, -0.040274)) + 0.501961;\n"
			    "\treturn float4(u, v, 0.0, 1.0);";

// One module with a device, the common vertex shader and the scene steps every scene uses.
class Backend {
public:
	// Only stores the name. start() has to succeed before any other method is used.
	explicit Backend(const wchar_t *module) : module_name(module) {}
	// Runs before the members are destroyed, so runner still has its device and function pointers
	// here. After a failed load or device creation there is no device and nothing to release.
	~Backend()
	{
		if (!runner.device)
			return;
		// Unbinds the last scene's target first, so that no texture is destroyed while it is still
		// bound.
		runner.device_set_render_target(runner.device, nullptr, nullptr);
		for (gs_texture_t *tex : textures)
			runner.gs_texture_destroy(tex);
		for (gs_shader_t *shader : shaders)
			runner.gs_shader_destroy(shader);
	}

	// On failure returns false with the failed step in error. Whatever was created up to then is
	// left to the destructor.
	bool start(std::string &error)
	{
		if (!runner.load(module_name, error))
			return false;
		if (!runner.create_device()) {
			error = "device_create failed";
			return false;
		}
		// The engine enters the device's context before it draws; OpenGL needs it current.
		using enter_fn = void (*)(gs_device_t *);
		const auto enter = reinterpret_cast<enter_fn>(
			reinterpret_cast<void *>(GetProcAddress(runner.module, "device_enter_context")));
		// Without this entry point the context could not be made current, and the shader creation
		// below depends on that.
		if (!enter) {
			error = "device_enter_context";
			return false;
		}
		enter(runner.device);
		char *error_text = nullptr;
		vs = runner.device_vertexshader_create(runner.device, draw_vs_text, "cross.vs", &error_text);
		// The text is freed whether or not the shader was made.
		if (error_text)
			bfree(error_text);
		if (!vs) {
			error = "vertex shader refused";
			return false;
		}
		// Listed with the pixel shaders, so the destructor releases it once and vs needs no
		// handling of its own.
		shaders.push_back(vs);
		// Every scene starts from this state. A scene that changes it has to set it back, because
		// all scenes share one device.
		runner.device_set_cull_mode(runner.device, GS_NEITHER);
		runner.device_enable_depth_test(runner.device, false);
		runner.device_enable_blending(runner.device, false);
		return true;
	}

	// The Backend owns the shader, so scenes never destroy it. A refused shader comes back as null
	// and is not recorded.
	gs_shader_t *ps(const std::string &text)
	{
		char *error_text = nullptr;
		gs_shader_t *made = runner.device_pixelshader_create(runner.device, text.c_str(), "cross.ps", &error_text);
		if (error_text)
			bfree(error_text);
		if (made)
			shaders.push_back(made);
		return made;
	}

	// Makes a texture with a single level; null pixels leave the contents unset. The texture is
	// owned by the Backend and lives until the destructor, beyond the scene that made it.
	gs_texture_t *texture(uint32_t w, uint32_t h, gs_color_format format, const uint8_t *pixels, uint32_t flags)
	{
		const uint8_t *levels[] = {pixels};
		gs_texture_t *tex = runner.device_texture_create(runner.device, w, h, format, 1, pixels ? levels : nullptr,
								 flags);
		if (tex)
			textures.push_back(tex);
		return tex;
	}

	gs_texture_t *target(uint32_t w, uint32_t h, gs_color_format format = GS_FMT_RGBA)
	{
		return texture(w, h, format, nullptr, GS_TEX_RENDER_TARGET);
	}

	// Leaves the target bound.
	void clear(gs_texture_t *target, uint32_t w, uint32_t h, float grey, float alpha)
	{
		runner.bind_target(target, w, h);
		const vec4 colour = {{{grey, grey, grey, alpha}}};
		runner.device_clear(runner.device, GS_CLEAR_COLOR_BIT, &colour, 1.f, 0);
	}

	// Draws source over the whole target with the given pixel shader. The old contents show
	// through only where blending or a scissor, set by the scene beforehand, lets them.
	void draw_full(gs_texture_t *target, uint32_t w, uint32_t h, gs_shader_t *pixel, gs_texture_t *source,
		       bool srgb = false)
	{
		gs_vertbuffer_t *quad = runner.make_quad(0.f, 0.f, (float)w, (float)h);
		// Nothing is drawn in this case, so the target keeps its earlier contents.
		if (!quad)
			return;
		runner.bind_target(target, w, h);
		runner.device_load_vertexbuffer(runner.device, quad);
		runner.device_load_vertexshader(runner.device, vs);
		runner.device_load_pixelshader(runner.device, pixel);
		// The texture is set on the shader just loaded; srgb selects whether sampling decodes the
		// texels to linear values.
		runner.set_texture(pixel, "image", source, srgb);
		runner.device_draw(runner.device, GS_TRISTRIP, 0, 0);
		// Unloaded first, so the device does not keep a reference to a quad that is about to be
		// destroyed.
		runner.device_load_vertexbuffer(runner.device, nullptr);
		runner.gs_vertexbuffer_destroy(quad);
	}

	std::vector<uint8_t> read(gs_texture_t *tex, uint32_t w, uint32_t h, gs_color_format format, uint32_t bpp)
	{
		return runner.read_back(tex, w, h, format, bpp);
	}

	SceneRunner runner;
	const wchar_t *module_name;
	gs_shader_t *vs = nullptr;
	std::vector<gs_shader_t *> shaders;
	std::vector<gs_texture_t *> textures;
};

// A scene runs once on each module and returns the bytes it read back. An empty result means
// failure.
struct scene {
	const char *name;
	std::function<std::vector<uint8_t>(Backend &)> draw;
};

const std::vector<scene> &scenes()
{
	static const std::vector<scene> list = {
		{"point sampling 8x4", [](Backend &b) {
			 const std::vector<uint8_t> picture = test_pattern(8, 4, 11);
			 gs_texture_t *src = b.texture(8, 4, GS_FMT_RGBA, picture.data(), 0);
			 gs_texture_t *dst = b.target(8, 4);
			 // Source and target have the same size, so each pixel centre falls on a texel centre
			 // and point sampling has no ties to resolve.
			 b.draw_full(dst, 8, 4, b.ps(pixel_shader("Point", sample_body)), src);
			 return b.read(dst, 8, 4, GS_FMT_RGBA, 4);
		 }},
		{"linear magnification 3x2 to 16x8", [](Backend &b) {
			 const std::vector<uint8_t> picture = test_pattern(3, 2, 5);
			 gs_texture_t *src = b.texture(3, 2, GS_FMT_RGBA, picture.data(), 0);
			 gs_texture_t *dst = b.target(16, 8);
			 // 16 / 3 is not a whole number, so the filter weights vary from pixel to pixel across
			 // the row.
			 b.draw_full(dst, 16, 8, b.ps(pixel_shader("Linear", sample_body)), src);
			 return b.read(dst, 16, 8, GS_FMT_RGBA, 4);
		 }},
		{"premultiplied blending", [](Backend &b) {
			 // The colour is already multiplied by its alpha. Over the grey of 0.4, which is 102,
			 // red becomes 64 + 102 * (1 - 128/255), about 115.
			 const uint8_t half[] = {64, 32, 0, 128};
			 gs_texture_t *src = b.texture(1, 1, GS_FMT_RGBA, half, 0);
			 gs_texture_t *dst = b.target(4, 4);
			 b.clear(dst, 4, 4, 0.4f, 1.f);
			 b.runner.device_enable_blending(b.runner.device, true);
			 b.runner.device_blend_function(b.runner.device, GS_BLEND_ONE, GS_BLEND_INVSRCALPHA);
			 b.draw_full(dst, 4, 4, b.ps(pixel_shader("Point", sample_body)), src);
			 // Switched off again for the scenes that follow.
			 b.runner.device_enable_blending(b.runner.device, false);
			 return b.read(dst, 4, 4, GS_FMT_RGBA, 4);
		 }},
		{"scissor", [](Backend &b) {
			 const uint8_t white[] = {255, 255, 255, 255};
			 gs_texture_t *src = b.texture(1, 1, GS_FMT_RGBA, white, 0);
			 gs_texture_t *dst = b.target(8, 8);
			 // Clearing to black first makes the white pixels mark exactly the area the scissor
			 // let through.
			 b.clear(dst, 8, 8, 0.f, 1.f);
			 const gs_rect rect = {2, 3, 4, 2};
			 b.runner.device_set_scissor_rect(b.runner.device, &rect);
			 b.draw_full(dst, 8, 8, b.ps(pixel_shader("Point", sample_body)), src);
			 // Null removes the scissor; left in place it would clip the later scenes too.
			 b.runner.device_set_scissor_rect(b.runner.device, nullptr);
			 return b.read(dst, 8, 8, GS_FMT_RGBA, 4);
		 }},
		{"render to texture, then sample it", [](Backend &b) {
			 const std::vector<uint8_t> picture = test_pattern(8, 4, 3);
			 gs_texture_t *src = b.texture(8, 4, GS_FMT_RGBA, picture.data(), 0);
			 gs_texture_t *first = b.target(8, 4);
			 gs_texture_t *second = b.target(8, 4);
			 gs_shader_t *ps = b.ps(pixel_shader("Point", sample_body));
			 b.draw_full(first, 8, 4, ps, src);
			 // The texture rendered a moment ago is now the source. draw_full binds the second
			 // target before it sets the texture, so first is no longer being drawn to when it is
			 // sampled.
			 b.draw_full(second, 8, 4, ps, first);
			 return b.read(second, 8, 4, GS_FMT_RGBA, 4);
		 }},
		{"dynamic texture", [](Backend &b) {
			 const std::vector<uint8_t> picture = test_pattern(5, 3, 17);
			 gs_texture_t *dynamic = b.texture(5, 3, GS_FMT_RGBA, nullptr, GS_TEX_DYNAMIC);
			 gs_texture_t *dst = b.target(5, 3);
			 uint8_t *ptr = nullptr;
			 uint32_t linesize = 0;
			 // The empty result makes the test fail with this scene's name.
			 if (!b.runner.gs_texture_map(dynamic, &ptr, &linesize))
				 return std::vector<uint8_t>();
			 // The mapped stride may be wider than the 20 bytes of a row, and may differ between
			 // the modules.
			 for (uint32_t y = 0; y < 3; y++)
				 memcpy(ptr + y * linesize, &picture[y * 5 * 4], 5 * 4);
			 // The texture has to be unmapped before it is drawn.
			 b.runner.gs_texture_unmap(dynamic);
			 b.draw_full(dst, 5, 3, b.ps(pixel_shader("Point", sample_body)), dynamic);
			 return b.read(dst, 5, 3, GS_FMT_RGBA, 4);
		 }},
		{"region copy", [](Backend &b) {
			 const std::vector<uint8_t> picture = test_pattern(8, 4, 29);
			 gs_texture_t *src = b.texture(8, 4, GS_FMT_RGBA, picture.data(), 0);
			 gs_texture_t *dst = b.target(8, 4);
			 // Gives the texels outside the copied region known contents, since the whole target
			 // is compared.
			 b.clear(dst, 8, 4, 0.f, 1.f);
			 // Takes 3x2 texels from (1, 1) in the source and puts them at (4, 2) in the target.
			 // The two offsets differ, so swapping them would show.
			 b.runner.device_copy_texture_region(b.runner.device, dst, 4, 2, src, 1, 1, 3, 2);
			 return b.read(dst, 8, 4, GS_FMT_RGBA, 4);
		 }},
		{"sRGB decode and encode", [](Backend &b) {
			 const uint8_t grey[] = {128, 64, 200, 255, 10, 240, 90, 255};
			 gs_texture_t *src = b.texture(2, 1, GS_FMT_RGBA, grey, 0);
			 gs_texture_t *linear = b.target(2, 1, GS_FMT_RGBA_UNORM);
			 gs_texture_t *encoded = b.target(2, 1);
			 gs_shader_t *ps = b.ps(pixel_shader("Point", sample_body));
			 // Decoded on sampling and stored without encoding: 128 becomes about 55.
			 b.draw_full(linear, 2, 1, ps, src, true);
			 // Now the values are encoded again on writing, so 128 should come back as about 128.
			 b.runner.device_enable_framebuffer_srgb(b.runner.device, true);
			 b.draw_full(encoded, 2, 1, ps, src, true);
			 b.runner.device_enable_framebuffer_srgb(b.runner.device, false);
			 std::vector<uint8_t> out = b.read(linear, 2, 1, GS_FMT_RGBA_UNORM, 4);
			 const std::vector<uint8_t> more = b.read(encoded, 2, 1, GS_FMT_RGBA, 4);
			 // Bytes 0 to 7 hold the linear result and 8 to 15 the encoded one, which helps to
			 // read the byte index in a failure.
			 out.insert(out.end(), more.begin(), more.end());
			 return out;
		 }},
		{"NV12 planes as R8 and R8G8", [](Backend &b) {
			 std::vector<uint8_t> rgb(16 * 8 * 4);
			 for (uint32_t y = 0; y < 8; y++)
				 for (uint32_t x = 0; x < 16; x++) {
					 uint8_t *p = &rgb[(y * 16 + x) * 4];
					 p[0] = (uint8_t)(x * 16);
					 p[1] = (uint8_t)(y * 32);
					 // Wraps at 256: x = 15, y = 7 gives 308, stored as 52. The other two channels
					 // stay within 240 and 224.
					 p[2] = (uint8_t)((x * 7 + y * 29) % 256);
					 p[3] = 255;
				 }
			 gs_texture_t *picture = b.texture(16, 8, GS_FMT_RGBA_UNORM, rgb.data(), 0);
			 gs_texture_t *luma = b.target(16, 8, GS_FMT_R8);
			 gs_texture_t *chroma = b.target(8, 4, GS_FMT_R8G8);
			 b.draw_full(luma, 16, 8, b.ps(pixel_shader("Linear", y_body)), picture);
			 // At half size each pixel centre falls on the corner shared by four texels, so the
			 // linear filter averages a 2x2 block.
			 b.draw_full(chroma, 8, 4, b.ps(pixel_shader("Linear", uv_body)), picture);
			 std::vector<uint8_t> out = b.read(luma, 16, 8, GS_FMT_R8, 1);
			 const std::vector<uint8_t> uv = b.read(chroma, 8, 4, GS_FMT_R8G8, 2);
			 // 128 bytes of luma come first, then 64 bytes of U and V pairs, so a difference at
			 // byte 128 or later lies in the chroma.
			 out.insert(out.end(), uv.begin(), uv.end());
			 return out;
		 }},
		{"101x37 R8 luma", [](Backend &b) {
			 // An R8 row of 101 bytes is not a multiple of 4, so a read-back that ignored row
			 // padding would shift every row after the first.
			 std::vector<uint8_t> odd(101 * 37 * 4);
			 for (size_t i = 0; i < odd.size(); i++)
				 odd[i] = (uint8_t)(i % 4 == 3 ? 255 : (i * 13) % 256);
			 gs_texture_t *src = b.texture(101, 37, GS_FMT_RGBA_UNORM, odd.data(), 0);
			 gs_texture_t *dst = b.target(101, 37, GS_FMT_R8);
			 b.draw_full(dst, 101, 37, b.ps(pixel_shader("Linear", y_body)), src);
			 return b.read(dst, 101, 37, GS_FMT_R8, 1);
		 }},
	};
	return list;
}

} // namespace

TEST(GlCrossComparison, EveryScene)
{
	// Both modules stay loaded with their devices for the whole test, and each scene runs on one
	// and then on the other.
	Backend d3d11(L"libkiv-d3d11.dll");
	Backend opengl(L"libkiv-opengl.dll");
	std::string error;
	ASSERT_TRUE(d3d11.start(error)) << "Direct3D 11: " << error;
	ASSERT_TRUE(opengl.start(error)) << "OpenGL: " << error;

	int worst = 0;
	for (const scene &s : scenes()) {
		const std::vector<uint8_t> a = s.draw(d3d11);
		const std::vector<uint8_t> b = s.draw(opengl);
		// Two empty results would count as equal, so emptiness is checked first. It also makes
		// a[where] valid below when where is still 0.
		ASSERT_FALSE(a.empty()) << s.name;
		ASSERT_EQ(a.size(), b.size()) << s.name;
		int difference = 0;
		size_t where = 0;
		for (size_t i = 0; i < a.size(); i++) {
			const int d = std::abs((int)a[i] - (int)b[i]);
			// The strict comparison keeps the first byte that shows the largest difference.
			if (d > difference) {
				difference = d;
				where = i;
			}
		}
		printf("%-36s largest difference %d/255\n", s.name, difference);
		// A difference of 2 passes and 3 fails. EXPECT lets the remaining scenes run, so one
		// failing scene does not hide the others.
		EXPECT_LE(difference, 2) << s.name << " at byte " << where << ": Direct3D 11 " << (int)a[where]
					 << ", OpenGL " << (int)b[where];
		worst = std::max(worst, difference);
	}
	printf("largest difference over all scenes: %d/255\n", worst);
}
