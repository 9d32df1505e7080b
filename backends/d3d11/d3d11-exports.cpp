// The creation wrappers and the device queries the engine binds by name. No exception
// leaves these functions: each logs what it caught under its own name.

#include "d3d11-subsystem.h"

// Runs a constructor; on a throw logs it under `name` and answers null.
template <typename Make> static auto create_logged(gs_device_t *device, const char *name, Make make) -> decltype(make())
{
	// Just these two exception types are handled. A ShaderError would pass straight through, so
	// the shader wrappers go through create_shader instead.
	try {
		return make();
	} catch (const HRError &error) {
		log_hr_error(name, error, device);
	} catch (const char *error) {
		blog(LOG_ERROR, "%s (D3D11): %s", name, error);
	}
	return nullptr;
}

D3D11_EXPORT const char *device_get_name(void)
{
	return "Direct3D 11";
}

D3D11_EXPORT int device_get_type(void)
{
	return GS_DEVICE_DIRECT3D_11;
}

D3D11_EXPORT const char *device_preprocessor_name(void)
{
	return "_D3D11";
}

D3D11_EXPORT void *device_get_device_obj(gs_device_t *device)
{
	return device->device.get();
}

// Direct3D 11 has no notion of making a context current on a thread, as OpenGL does, so entering
// and leaving have nothing to do.
D3D11_EXPORT void device_enter_context(gs_device_t *device)
{
	(void)device;
}

D3D11_EXPORT void device_leave_context(gs_device_t *device)
{
	(void)device;
}

D3D11_EXPORT bool device_shared_texture_available(void)
{
	return true;
}

D3D11_EXPORT bool device_gdi_texture_available(void)
{
	return true;
}

D3D11_EXPORT bool device_nv12_available(gs_device_t *device)
{
	// The same flag gates device_texture_create_nv12, which returns false without logging when it
	// is not set.
	return device->nv12Supported;
}

D3D11_EXPORT bool device_p010_available(gs_device_t *device)
{
	return device->p010Supported;
}

D3D11_EXPORT bool device_can_adapter_fast_clear(gs_device_t *device)
{
	return device->fastClearSupported;
}

// ---------------------------------------------------------------------------
// Creation wrappers

D3D11_EXPORT gs_swapchain_t *device_swapchain_create(gs_device_t *device, const gs_swap_chain_desc *data)
{
	return create_logged(device, "device_swapchain_create", [&] { return new gs_swap_chain(device, data); });
}

D3D11_EXPORT gs_texture_t *device_texture_create(gs_device_t *device, uint32_t width, uint32_t height,
						 gs_color_format color_format, uint32_t levels, const uint8_t **data,
						 uint32_t flags)
{
	// The explicit return type makes create_logged answer with the base pointer instead of
	// gs_texture_2d *. The constructor's last argument here marks a GDI texture; only
	// device_texture_create_gdi passes true for it.
	return create_logged(device, "device_texture_create", [&]() -> gs_texture_t * {
		return new gs_texture_2d(device, width, height, color_format, levels, data, flags, GS_TEXTURE_2D,
					 false);
	});
}

D3D11_EXPORT gs_texture_t *device_cubetexture_create(gs_device_t *device, uint32_t size, gs_color_format color_format,
						     uint32_t levels, const uint8_t **data, uint32_t flags)
{
	// Cube faces are square, so `size` serves as both width and height.
	return create_logged(device, "device_cubetexture_create", [&]() -> gs_texture_t * {
		return new gs_texture_2d(device, size, size, color_format, levels, data, flags, GS_TEXTURE_CUBE,
					 false);
	});
}

D3D11_EXPORT gs_texture_t *device_voltexture_create(gs_device_t *device, uint32_t width, uint32_t height,
						    uint32_t depth, gs_color_format color_format, uint32_t levels,
						    const uint8_t *const *data, uint32_t flags)
{
	return create_logged(device, "device_voltexture_create", [&]() -> gs_texture_t * {
		return new gs_texture_3d(device, width, height, depth, color_format, levels, data, flags);
	});
}

D3D11_EXPORT gs_texture_t *device_texture_create_gdi(gs_device_t *device, uint32_t width, uint32_t height)
{
	return create_logged(device, "device_texture_create_gdi", [&]() -> gs_texture_t * {
		// Direct3D 11 accepts a GDI-compatible texture only with a BGRA format, render target
		// binding and a single mip level. That is why the caller chooses nothing but the size;
		// changing one of these arguments makes the creation fail.
		return new gs_texture_2d(device, width, height, GS_FMT_BGRA_UNORM, 1, nullptr, GS_TEX_RENDER_TARGET,
					 GS_TEXTURE_2D, true);
	});
}

// Both planes of an NV12 or P010 texture over one native resource.
static bool create_plane_pair(gs_device_t *device, gs_texture_t **p_tex_y, gs_texture_t **p_tex_uv, uint32_t width,
			      uint32_t height, uint32_t flags, bool p010, const char *name)
{
	*p_tex_y = nullptr;
	*p_tex_uv = nullptr;

	// Declared outside the try so the cleanup at the end can reach it. If the luma constructor
	// itself throws, it is still null and the delete does nothing.
	gs_texture_2d *tex_y = nullptr;
	try {
		// P010 stores each 10-bit luma sample in a 16-bit word, hence R16; NV12 uses one byte per
		// sample, hence R8.
		tex_y = new gs_texture_2d(device, width, height, p010 ? GS_FMT_R16 : GS_FMT_R8, 1, nullptr, flags,
					  GS_TEXTURE_2D, false, true);
		// The chroma texture is built on the native resource of tex_y, so luma has to be created
		// first. A throw here leads to tex_y being deleted below.
		gs_texture_2d *tex_uv = new gs_texture_2d(device, tex_y->texture.get(), flags);
		// The planes are linked and the out-pointers written only once both objects exist, so from
		// this function the caller gets either a full pair or two nulls.
		tex_y->pairedTexture = tex_uv;
		tex_uv->pairedTexture = tex_y;
		*p_tex_y = tex_y;
		*p_tex_uv = tex_uv;
		return true;
	} catch (const HRError &error) {
		log_hr_error(name, error, device);
	} catch (const char *error) {
		blog(LOG_ERROR, "%s (D3D11): %s", name, error);
	}
	// A luma plane without its chroma is of no use to anyone.
	delete tex_y;
	return false;
}

D3D11_EXPORT bool device_texture_create_nv12(gs_device_t *device, gs_texture_t **p_tex_y, gs_texture_t **p_tex_uv,
					     uint32_t width, uint32_t height, uint32_t flags)
{
	// This return comes before create_plane_pair sets the out-pointers to null, so they keep their
	// earlier values; callers must go by the returned bool.
	if (!device->nv12Supported)
		return false;
	return create_plane_pair(device, p_tex_y, p_tex_uv, width, height, flags, false, "gs_texture_create_nv12");
}

D3D11_EXPORT bool device_texture_create_p010(gs_device_t *device, gs_texture_t **p_tex_y, gs_texture_t **p_tex_uv,
					     uint32_t width, uint32_t height, uint32_t flags)
{
	// As with NV12, an unsupported format returns early and leaves the out-pointers untouched.
	if (!device->p010Supported)
		return false;
	return create_plane_pair(device, p_tex_y, p_tex_uv, width, height, flags, true, "gs_texture_create_p010");
}

D3D11_EXPORT gs_texture_t *device_texture_open_shared(gs_device_t *device, uint32_t handle)
{
	return create_logged(device, "gs_texture_open_shared",
			     [&]() -> gs_texture_t * { return new gs_texture_2d(device, handle); });
}

D3D11_EXPORT gs_texture_t *device_texture_open_nt_shared(gs_device_t *device, uint32_t handle)
{
	// The extra true is what sets an NT handle apart from the kind device_texture_open_shared
	// takes; the two are not interchangeable.
	return create_logged(device, "gs_texture_open_nt_shared",
			     [&]() -> gs_texture_t * { return new gs_texture_2d(device, handle, true); });
}

D3D11_EXPORT gs_texture_t *device_texture_wrap_obj(gs_device_t *device, void *obj)
{
	return create_logged(device, "gs_texture_wrap_obj", [&]() -> gs_texture_t * {
		// The cast is unchecked, so `obj` must really be an ID3D11Texture2D pointer and not some
		// other interface of the same object. Its pointer type also selects a different
		// constructor from the integer handles above.
		return new gs_texture_2d(device, (ID3D11Texture2D *)obj);
	});
}

D3D11_EXPORT gs_zstencil_t *device_zstencil_create(gs_device_t *device, uint32_t width, uint32_t height,
						   gs_zstencil_format format)
{
	return create_logged(device, "device_zstencil_create",
			     [&] { return new gs_zstencil_buffer(device, width, height, format); });
}

D3D11_EXPORT gs_stagesurf_t *device_stagesurface_create(gs_device_t *device, uint32_t width, uint32_t height,
							gs_color_format color_format)
{
	return create_logged(device, "device_stagesurface_create",
			     [&] { return new gs_stage_surface(device, width, height, color_format); });
}

D3D11_EXPORT gs_stagesurf_t *device_stagesurface_create_nv12(gs_device_t *device, uint32_t width, uint32_t height)
{
	// A bool in fourth place selects another constructor than the colour format does in
	// device_stagesurface_create: false asks for NV12, true for P010.
	return create_logged(device, "device_stagesurface_create",
			     [&] { return new gs_stage_surface(device, width, height, false); });
}

D3D11_EXPORT gs_stagesurf_t *device_stagesurface_create_p010(gs_device_t *device, uint32_t width, uint32_t height)
{
	return create_logged(device, "device_stagesurface_create",
			     [&] { return new gs_stage_surface(device, width, height, true); });
}

D3D11_EXPORT gs_samplerstate_t *device_samplerstate_create(gs_device_t *device, const gs_sampler_desc *desc)
{
	return create_logged(device, "device_samplerstate_create",
			     [&] { return new gs_sampler_state(device, desc); });
}

D3D11_EXPORT gs_vertbuffer_t *device_vertexbuffer_create(gs_device_t *device, gs_vertex_data *data, uint32_t flags)
{
	return create_logged(device, "device_vertexbuffer_create", [&]() -> gs_vertex_buffer * {
		// Thrown inside the lambda so that missing data takes the common failure path: it is
		// logged under this function's name and the caller gets null, without the constructor
		// being entered.
		if (!data)
			throw "No points specified for vertex buffer";
		return new gs_vertex_buffer(device, data, flags);
	});
}

D3D11_EXPORT gs_indexbuffer_t *device_indexbuffer_create(gs_device_t *device, gs_index_type type, void *indices,
							 size_t num, uint32_t flags)
{
	return create_logged(device, "device_indexbuffer_create",
			     [&] { return new gs_index_buffer(device, type, indices, num, flags); });
}

D3D11_EXPORT gs_timer_t *device_timer_create(gs_device_t *device)
{
	return create_logged(device, "device_timer_create", [&] { return new gs_timer(device); });
}

D3D11_EXPORT gs_timer_range_t *device_timer_range_create(gs_device_t *device)
{
	return create_logged(device, "device_timer_range_create", [&] { return new gs_timer_range(device); });
}

// A shader compile failure hands the compiler's text to the caller as well as to the log.
template <typename Shader>
static gs_shader_t *create_shader(gs_device_t *device, const char *shader_string, const char *file,
				  char **error_string, const char *name, const char *compile_words)
{
	// Follows create_logged but adds ShaderError, the one failure whose text also goes back to the
	// caller. Each of the three handlers ends in the null return below.
	try {
		return new Shader(device, shader_string, file);
	} catch (const HRError &error) {
		log_hr_error(name, error, device);
	} catch (const ShaderError &error) {
		// The caller may pass null if it does not want the text. The copy includes the terminating
		// zero, so a 40-character message takes 41 bytes, and it belongs to the caller, who must
		// free it. Other failures and success leave *error_string untouched, so it should be set
		// to null before the call.
		if (error_string)
			*error_string = (char *)bmemdup(error.text.c_str(), error.text.size() + 1);
		// `file` may be null, and printing a null string with %s is undefined, so an empty one
		// takes its place.
		blog(LOG_ERROR, "%s (D3D11): %s for %s:\n%s", name, compile_words, file ? file : "", error.text.c_str());
	} catch (const char *error) {
		blog(LOG_ERROR, "%s (D3D11): %s", name, error);
	}
	return nullptr;
}

D3D11_EXPORT gs_shader_t *device_vertexshader_create(gs_device_t *device, const char *shader_string,
						     const char *file, char **error_string)
{
	// The template argument alone decides which class is built; the last two strings only shape
	// the log line. The result comes back as the base gs_shader_t *.
	return create_shader<gs_vertex_shader>(device, shader_string, file, error_string,
					       "device_vertexshader_create", "Compile warnings/errors");
}

D3D11_EXPORT gs_shader_t *device_pixelshader_create(gs_device_t *device, const char *shader_string, const char *file,
						    char **error_string)
{
	return create_shader<gs_pixel_shader>(device, shader_string, file, error_string, "device_pixelshader_create",
					      "Compiler warnings/errors");
}
