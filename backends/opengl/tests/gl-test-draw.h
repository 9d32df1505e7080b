/*
 * Compiles shaders, uploads textures, draws one textured quad over a render target and hands its
 * texels back as bytes, so that a test can compare them. GlDrawTest builds on the device fixture:
 * shader() and texture() record what they make, and TearDown destroys it while the context is
 * still current. A typical test creates a source and a target with texture(), compiles a pixel
 * shader, calls draw_full() and then read_back(). GlHook works apart from the fixture and swaps a
 * function pointer for the length of a scope.
 */
#pragma once
// Drawing helpers for the tests: quads in target pixels, effect-language shaders, render
// targets read back through a staging surface, and GL entry points replaced by recorders.

#include "gl-test-device.h"
#include "gl-texture.h"

#include <cstring>
#include <string>
#include <vector>

// Replaces one entry of the loader's table while it lives.
template <typename F> class GlHook {
public:
	// saved_ takes the old pointer before the body overwrites the slot. The hook keeps a
	// reference, so the slot must outlive it.
	GlHook(F &slot, F replacement) : slot_(slot), saved_(slot) { slot_ = replacement; }
	// The saved pointer is written back unconditionally, so hooks on the same slot must end in
	// reverse order of creation, as nested locals do.
	~GlHook() { slot_ = saved_; }
	// A copy would restore the slot when it died, while the first hook was still meant to be
	// active.
	GlHook(const GlHook &) = delete;
	GlHook &operator=(const GlHook &) = delete;
	// Lets a replacement forward to the real entry point after recording the call.
	F original() const { return saved_; }

private:
	F &slot_;
	F saved_;
};

inline const char *draw_vs_text = R"(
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

// A pixel shader sampling `image` through a sampler_state block with the given lines.
inline std::string sampling_ps(const char *sampler_lines, const char *body = "return image.Sample(def_sampler, vert_in.uv);")
{
	// The sampler lines go in verbatim, so each needs its own semicolon. The struct repeats the
	// one in draw_vs_text so that the two stages' fields match.
	return std::string("uniform texture2d image;\nsampler_state def_sampler {\n") + sampler_lines +
	       "\n};\nstruct VertInOut { float4 pos : POSITION; float2 uv : TEXCOORD0; };\n"
	       "float4 main(VertInOut vert_in) : TARGET\n{\n\t" +
	       body + "\n}\n";
}

// Distinct opaque RGBA texels.
inline std::vector<uint8_t> test_pattern(uint32_t w, uint32_t h, uint32_t seed = 11)
{
	// The formula counts bytes, not texels: with seed 11 the first texel is 11, 48, 85 and the
	// second starts at 4 * 37 + 11 = 159. The colours start over at texel 251.
	std::vector<uint8_t> pixels(w * h * 4);
	for (size_t i = 0; i < pixels.size(); i++)
		pixels[i] = (uint8_t)((i * 37 + seed) % 251);
	for (size_t i = 3; i < pixels.size(); i += 4)
		pixels[i] = 255;
	return pixels;
}

class GlDrawTest : public GlDeviceTest {
protected:
	std::vector<gs_shader_t *> shaders;
	std::vector<gs_texture_t *> textures;

	void TearDown() override
	{
		// GoogleTest runs TearDown even when SetUp failed, and device is null if it could not be
		// created.
		if (device) {
			// The vertex buffer and render target are unbound first, so the device does not keep
			// pointers to objects destroyed below.
			device_load_vertexbuffer(device, nullptr);
			device_set_render_target(device, nullptr, nullptr);
			for (gs_texture_t *tex : textures)
				gs_texture_destroy(tex);
			for (gs_shader_t *shader : shaders)
				gs_shader_destroy(shader);
		}
		// The base comes last because it leaves the context and destroys the device that the calls
		// above need.
		GlDeviceTest::TearDown();
	}

	gs_shader_t *shader(bool pixel, const std::string &text, std::string *error = nullptr)
	{
		char *error_text = nullptr;
		gs_shader_t *made = pixel ? device_pixelshader_create(device, text.c_str(), "test.effect", &error_text)
					  : device_vertexshader_create(device, text.c_str(), "test.effect", &error_text);
		// The message is copied before bfree releases it; the caller's string becomes empty when
		// there was none.
		if (error)
			*error = error_text ? error_text : "";
		if (error_text)
			bfree(error_text);
		// Only successes are recorded, so TearDown never meets a null shader; the caller must
		// check the returned pointer.
		if (made)
			shaders.push_back(made);
		return made;
	}

	gs_texture_t *texture(uint32_t w, uint32_t h, gs_color_format format, const void *pixels, uint32_t flags = 0)
	{
		const uint8_t *levels[] = {static_cast<const uint8_t *>(pixels)};
		// Without pixels the level array itself is null, rather than an array holding a null
		// pointer.
		gs_texture_t *tex = device_texture_create(device, w, h, format, 1, pixels ? levels : nullptr, flags);
		if (tex)
			textures.push_back(tex);
		return tex;
	}

	// A rectangle from (x0, y0) to (x1, y1) as a triangle strip, uv from 0 to 1.
	gs_vertbuffer_t *quad(float x0, float y0, float x1, float y1, uint32_t flags = 0)
	{
		// bzalloc zeroes the blocks, which leaves every z at 0 and the unused members null.
		gs_vertex_data *vbd = static_cast<gs_vertex_data *>(bzalloc(sizeof(gs_vertex_data)));
		vbd->num = 4;
		vbd->points = static_cast<vec3 *>(bzalloc(sizeof(vec3) * 4));
		vbd->num_tex = 1;
		vbd->tvarray = static_cast<gs_texcoord_array *>(bzalloc(sizeof(gs_texcoord_array)));
		vbd->tvarray[0].width = 2;
		float *uv = static_cast<float *>(bzalloc(sizeof(float) * 8));
		vbd->tvarray[0].array = uv;
		// Strip order: left top, left bottom, right top, right bottom, so vertices 0-1-2 and 1-2-3
		// form the two halves.
		const float xs[4] = {x0, x0, x1, x1}, ys[4] = {y0, y1, y0, y1};
		const float us[4] = {0, 0, 1, 1}, vs[4] = {0, 1, 0, 1};
		for (int i = 0; i < 4; i++) {
			vbd->points[i].x = xs[i];
			vbd->points[i].y = ys[i];
			uv[i * 2] = us[i];
			uv[i * 2 + 1] = vs[i];
		}
		return device_vertexbuffer_create(device, vbd, flags);
	}

	void bind_target(gs_texture_t *target, uint32_t w, uint32_t h)
	{
		device_set_render_target(device, target, nullptr);
		device_set_viewport(device, 0, 0, (int)w, (int)h);
		// The projection covers the same w by h as the viewport, which makes one quad unit one
		// target pixel.
		device_ortho(device, 0.f, (float)w, 0.f, (float)h, -100.f, 100.f);
	}

	void set_image(gs_shader_t *ps, gs_texture_t *tex, bool srgb = false)
	{
		gs_sparam_t *param = gs_shader_get_param_by_name(ps, "image");
		gl_shader_texture value = {tex, srgb};
		// A shader without a parameter called image is left as it is, without an error.
		if (param)
			gs_shader_set_val(param, &value, sizeof(value));
	}

	// Draws `source` over the whole target through `ps` and the common vertex shader.
	void draw_full(gs_texture_t *target, uint32_t w, uint32_t h, gs_shader_t *ps, gs_texture_t *source)
	{
		if (!vs)
			vs = shader(false, draw_vs_text);
		// A failed ASSERT returns only from draw_full; the calling test goes on unless it checks
		// HasFatalFailure().
		ASSERT_NE(vs, nullptr);
		gs_vertbuffer_t *vb = quad(0.f, 0.f, (float)w, (float)h);
		ASSERT_NE(vb, nullptr);
		bind_target(target, w, h);
		device_load_vertexbuffer(device, vb);
		device_load_vertexshader(device, vs);
		device_load_pixelshader(device, ps);
		set_image(ps, source);
		device_draw(device, GS_TRISTRIP, 0, 0);
		// The buffer is unloaded before it is destroyed, so that the device is not left pointing
		// at it.
		device_load_vertexbuffer(device, nullptr);
		gs_vertexbuffer_destroy(vb);
	}

	// The texels of a 2D texture through a staging surface, rows without padding.
	std::vector<uint8_t> read_back(gs_texture_t *tex, uint32_t bytes_per_pixel)
	{
		// Stays empty if the surface cannot be created or mapped, so a caller should check the
		// size before indexing.
		std::vector<uint8_t> out;
		const uint32_t w = tex->width, h = tex->height;
		gs_stagesurf_t *stage = device_stagesurface_create(device, w, h, tex->format);
		if (!stage)
			return out;
		device_stage_texture(device, stage, tex);
		uint8_t *data = nullptr;
		uint32_t pitch = 0;
		// The mapped pitch may exceed w * bytes_per_pixel, so rows are copied one at a time.
		// bytes_per_pixel must fit the texture's format; nothing here checks it.
		if (gs_stagesurface_map(stage, &data, &pitch)) {
			for (uint32_t y = 0; y < h; y++)
				out.insert(out.end(), data + (size_t)y * pitch, data + (size_t)y * pitch + (size_t)w * bytes_per_pixel);
			gs_stagesurface_unmap(stage);
		}
		gs_stagesurface_destroy(stage);
		return out;
	}

	// Made by the first draw_full() through shader(), so the shaders list owns it and TearDown
	// needs no separate destroy.
	gs_shader_t *vs = nullptr;
};
