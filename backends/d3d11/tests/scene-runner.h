/*
 * Runs drawing scenes against a back-end module that is chosen at run time. One macro list names
 * the exports and their signatures, and it is expanded once to declare a function pointer for each
 * and once to look each up. A caller runs load, then create_device, and only then the helpers,
 * which call through those pointers with the shared device. A scene typically binds a target,
 * draws quads with its shaders and textures, and gets the texels back as a packed byte vector. The
 * destructor releases the device and then the module.
 */
#pragma once
// Drives a graphics back-end module through its exports alone, the way the engine binds
// them: the module is named by the caller, every scene draws into a texture and is read
// back through a staging surface. Shaders are effect-language text that every back end
// takes.

#include <windows.h>

#include <string>
#include <vector>

#include "foundation/bmem.h"
#include "graphics/gs-types.h"
#include "graphics/matrix4.h"

// Each entry is a return type, a name and a parameter list. The parentheses around the list keep
// its commas within one macro argument. The signatures must match the module's exports exactly: a
// looked-up address carries no type, so a mismatch compiles and goes wrong only at the call.
#define SCENE_BACKEND_CALLS(X)                                                                                     \
	X(int, device_create, (gs_device_t **, uint32_t))                                                           \
	X(void, device_destroy, (gs_device_t *))                                                                    \
	X(gs_texture_t *, device_texture_create,                                                                   \
	  (gs_device_t *, uint32_t, uint32_t, gs_color_format, uint32_t, const uint8_t **, uint32_t))             \
	X(void, gs_texture_destroy, (gs_texture_t *))                                                               \
	X(bool, gs_texture_map, (gs_texture_t *, uint8_t **, uint32_t *))                                           \
	X(void, gs_texture_unmap, (gs_texture_t *))                                                                 \
	X(gs_stagesurf_t *, device_stagesurface_create, (gs_device_t *, uint32_t, uint32_t, gs_color_format))      \
	X(void, gs_stagesurface_destroy, (gs_stagesurf_t *))                                                        \
	X(bool, gs_stagesurface_map, (gs_stagesurf_t *, uint8_t **, uint32_t *))                                    \
	X(void, gs_stagesurface_unmap, (gs_stagesurf_t *))                                                          \
	X(void, device_stage_texture, (gs_device_t *, gs_stagesurf_t *, gs_texture_t *))                            \
	X(gs_shader_t *, device_vertexshader_create, (gs_device_t *, const char *, const char *, char **))          \
	X(gs_shader_t *, device_pixelshader_create, (gs_device_t *, const char *, const char *, char **))           \
	X(void, gs_shader_destroy, (gs_shader_t *))                                                                 \
	X(gs_sparam_t *, gs_shader_get_param_by_name, (gs_shader_t *, const char *))                               \
	X(void, gs_shader_set_val, (gs_sparam_t *, const void *, size_t))                                           \
	X(void, gs_shader_set_vec4, (gs_sparam_t *, const vec4 *))                                                  \
	X(void, gs_shader_set_next_sampler, (gs_sparam_t *, gs_samplerstate_t *))                                   \
	X(gs_samplerstate_t *, device_samplerstate_create, (gs_device_t *, const gs_sampler_desc *))               \
	X(void, gs_samplerstate_destroy, (gs_samplerstate_t *))                                                     \
	X(gs_vertbuffer_t *, device_vertexbuffer_create, (gs_device_t *, gs_vertex_data *, uint32_t))               \
	X(void, gs_vertexbuffer_destroy, (gs_vertbuffer_t *))                                                       \
	X(void, device_load_vertexbuffer, (gs_device_t *, gs_vertbuffer_t *))                                       \
	X(void, device_load_vertexshader, (gs_device_t *, gs_shader_t *))                                           \
	X(void, device_load_pixelshader, (gs_device_t *, gs_shader_t *))                                            \
	X(void, device_set_render_target, (gs_device_t *, gs_texture_t *, gs_zstencil_t *))                         \
	X(void, device_set_viewport, (gs_device_t *, int, int, int, int))                                           \
	X(void, device_ortho, (gs_device_t *, float, float, float, float, float, float))                           \
	X(void, device_clear, (gs_device_t *, uint32_t, const vec4 *, float, uint8_t))                              \
	X(void, device_draw, (gs_device_t *, gs_draw_mode, uint32_t, uint32_t))                                     \
	X(void, device_enable_blending, (gs_device_t *, bool))                                                      \
	X(void, device_blend_function, (gs_device_t *, gs_blend_type, gs_blend_type))                               \
	X(void, device_enable_depth_test, (gs_device_t *, bool))                                                    \
	X(void, device_set_cull_mode, (gs_device_t *, gs_cull_mode))                                                \
	X(void, device_set_scissor_rect, (gs_device_t *, const gs_rect *))                                          \
	X(void, device_enable_framebuffer_srgb, (gs_device_t *, bool))                                              \
	X(void, device_copy_texture_region,                                                                        \
	  (gs_device_t *, gs_texture_t *, uint32_t, uint32_t, gs_texture_t *, uint32_t, uint32_t, uint32_t, uint32_t)) \
	X(void, device_begin_scene, (gs_device_t *))                                                                \
	X(void, device_end_scene, (gs_device_t *))                                                                  \
	X(void, device_flush, (gs_device_t *))

// Owns the module and the device. Textures, shaders and buffers made through it belong to the
// caller, who must destroy them while the runner is alive, since their destroy functions are code
// inside the module.
class SceneRunner {
public:
// The first entry becomes int (*device_create)(gs_device_t **, uint32_t) = nullptr, a member with
// the name of its export.
#define SCENE_DECLARE(ret, name, args) ret(*name) args = nullptr;
	SCENE_BACKEND_CALLS(SCENE_DECLARE)
#undef SCENE_DECLARE

	// Loads the module and binds every call; false with the missing name in `error`.
	bool load(const wchar_t *module_name, std::string &error)
	{
		module = LoadLibraryW(module_name);
		if (!module) {
			error = "module not loaded";
			return false;
		}
// #name turns the entry into the string to look up, so the module must export plain, undecorated
// names. The return leaves load itself at the first name not found: later pointers stay null, and
// the module stays loaded until the destructor frees it.
#define SCENE_BIND(ret, name, args)                                                                                \
	name = (ret(*) args)(void *)GetProcAddress(module, #name);                                                \
	if (!name) {                                                                                               \
		error = #name;                                                                                     \
		return false;                                                                                      \
	}
		SCENE_BACKEND_CALLS(SCENE_BIND)
#undef SCENE_BIND
		return true;
	}

	~SceneRunner()
	{
		// The device goes first, because device_destroy is code in the module and cannot run once
		// that is unloaded.
		if (device)
			device_destroy(device);
		if (module)
			FreeLibrary(module);
	}

	// Needs a successful load, since device_create is null before it. Success takes both the OK
	// result and a non-null device.
	bool create_device() { return device_create(&device, 0) == GS_RESULT_OK && device; }

	// A rectangle from (x0, y0) to (x1, y1) in target pixels as a triangle strip, with
	// texture coordinates from (u0, v0) to (u1, v1).
	gs_vertbuffer_t *make_quad(float x0, float y0, float x1, float y1, float u0 = 0.f, float v0 = 0.f,
				   float u1 = 1.f, float v1 = 1.f)
	{
		// bzalloc zeroes the memory, so z stays 0 and the vertex arrays not filled in here stay
		// null. The data is allocated on the heap because it is handed on to
		// device_vertexbuffer_create rather than freed here.
		gs_vertex_data *vbd = (gs_vertex_data *)bzalloc(sizeof(gs_vertex_data));
		vbd->num = 4;
		vbd->points = (vec3 *)bzalloc(sizeof(vec3) * 4);
		vbd->num_tex = 1;
		vbd->tvarray = (gs_texcoord_array *)bzalloc(sizeof(gs_texcoord_array));
		// Two floats per vertex, so four vertices need the eight floats allocated next.
		vbd->tvarray[0].width = 2;
		float *uv = (float *)bzalloc(sizeof(float) * 8);
		vbd->tvarray[0].array = uv;
		// The corners run top left, bottom left, top right, bottom right, and the strip forms two
		// triangles, 0-1-2 and 1-2-3, that share a diagonal. make_quad(0, 0, 4, 2) gives (0,0),
		// (0,2), (4,0), (4,2), each with the texture coordinate of the same corner.
		const float xs[4] = {x0, x0, x1, x1}, ys[4] = {y0, y1, y0, y1};
		const float us[4] = {u0, u0, u1, u1}, vs[4] = {v0, v1, v0, v1};
		for (int i = 0; i < 4; i++) {
			vbd->points[i].x = xs[i];
			vbd->points[i].y = ys[i];
			uv[i * 2] = us[i];
			uv[i * 2 + 1] = vs[i];
		}
		return device_vertexbuffer_create(device, vbd, 0);
	}

	// Binds the target, a viewport and an orthographic projection of its size.
	void bind_target(gs_texture_t *target, uint32_t w, uint32_t h)
	{
		device_set_render_target(device, target, nullptr);
		device_set_viewport(device, 0, 0, (int)w, (int)h);
		// Zero is the top edge and h the bottom, so y grows downwards and a vertex at (3, 1) lies
		// three pixels right and one down. The quads' z of 0 falls inside the depth range.
		device_ortho(device, 0.f, (float)w, 0.f, (float)h, -100.f, 100.f);
	}

	// Binds a texture to a pixel-shader param the way the effect system does: the
	// handle, then the sRGB flag, 16 bytes in all.
	void set_texture(gs_shader_t *ps, const char *name, gs_texture_t *tex, bool srgb = false)
	{
		// The handle itself is copied, not the texture behind it. With 8-byte pointers it fills
		// bytes 0 to 7, the flag is byte 8 and the rest stays zero, the layout of a struct holding
		// a pointer and a bool.
		uint8_t value[16] = {};
		memcpy(value, &tex, sizeof(tex));
		value[8] = srgb;
		gs_shader_set_val(gs_shader_get_param_by_name(ps, name), value, sizeof(value));
	}

	// The texels of a texture, rows without padding.
	std::vector<uint8_t> read_back(gs_texture_t *tex, uint32_t w, uint32_t h, gs_color_format format, uint32_t bpp)
	{
		// Stays empty if the staging surface cannot be created or mapped; otherwise it ends up
		// with w * h * bpp bytes. format should be the texture's own and bpp its bytes per texel,
		// as neither is checked here.
		std::vector<uint8_t> out;
		gs_stagesurf_t *stage = device_stagesurface_create(device, w, h, format);
		if (!stage)
			return out;
		device_stage_texture(device, stage, tex);
		uint8_t *data;
		uint32_t pitch;
		if (gs_stagesurface_map(stage, &data, &pitch)) {
			// Kept so that a caller can look at the row spacing, which the packed result no longer
			// shows. A failed map leaves the earlier value.
			last_pitch = pitch;
			// With w = 3, bpp = 4 and a pitch of 256, row 1 starts at byte 256 and adds 12 bytes.
			// The casts to size_t keep the products from wrapping at 32 bits.
			for (uint32_t y = 0; y < h; y++)
				out.insert(out.end(), data + (size_t)y * pitch, data + (size_t)y * pitch + (size_t)w * bpp);
			gs_stagesurface_unmap(stage);
		}
		// Reached whether or not the map succeeded, so the surface is released either way.
		gs_stagesurface_destroy(stage);
		return out;
	}

	// The null defaults let the destructor tell what was really acquired when load or
	// create_device failed or never ran.
	HMODULE module = nullptr;
	gs_device_t *device = nullptr;
	uint32_t last_pitch = 0;
};
