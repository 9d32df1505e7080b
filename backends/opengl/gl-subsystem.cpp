// Device creation and destruction, swap chains, making the context current, presenting,
// and the back end's fixed capability answers.

#include "gl-texture.h"

#include <new>

// Creates the device and its GL context, checks what the driver offers, and directs drawing to
// either a swap chain's window or the platform's own hidden one. device_create runs the checks
// here while the new context is still current, then releases it, so a caller has to enter the
// context before issuing GL work. The shared state is cur_swap: current_dc turns it into the
// device context that entering, loading a swap chain and presenting all use. Destroying a swap
// chain or the device first moves the context to where the remaining cleanup needs it.
bool gl_init_extensions(gs_device_t *device)
{
	if (!gl_version_at_least(3, 3)) {
		blog(LOG_ERROR, "kiv-studio requires OpenGL version 3.3 or higher.");
		return false;
	}
	// Every 8-bit colour texture has an sRGB internal format; decoding is chosen per bind.
	if (!gl_has_extension("GL_EXT_texture_sRGB_decode")) {
		blog(LOG_ERROR, "OpenGL extension EXT_texture_sRGB_decode is required.");
		return false;
	}
	gl_enable(GL_TEXTURE_CUBE_MAP_SEAMLESS);

	// The entry point is tested along with the version or extension, since a driver can advertise
	// a feature whose function pointer did not load. A 4.1 context with only GL_NV_copy_image, for
	// example, falls to the second branch; with neither, copies go through a read framebuffer.
	if ((gl_version_at_least(4, 3) || gl_has_extension("GL_ARB_copy_image")) && glCopyImageSubData)
		device->copy_type = GL_COPY_IMAGE;
	else if (gl_has_extension("GL_NV_copy_image") && glCopyImageSubDataNV)
		device->copy_type = GL_COPY_IMAGE_NV;
	else
		device->copy_type = GL_COPY_READ_FRAMEBUFFER;
	return true;
}

static const char *gl_string(GLenum name)
{
	// glGetString returns null on failure, for instance with no current context, and passing null
	// to a %s in blog would be undefined.
	const char *text = reinterpret_cast<const char *>(glGetString(name));
	return text ? text : "";
}

static void device_free(gs_device_t *device)
{
	// Counterpart of the placement new in device_create: bfree releases only raw memory, so the
	// destructor must run first to free what proj_stack holds.
	device->~gs_device();
	bfree(device);
}

GL_EXPORT const char *device_get_name(void)
{
	return "OpenGL";
}

GL_EXPORT int device_get_type(void)
{
	return GS_DEVICE_OPENGL;
}

GL_EXPORT const char *device_preprocessor_name(void)
{
	return "_OPENGL";
}

GL_EXPORT int device_create(gs_device_t **p_device, uint32_t adapter)
{
	gs_device_t *device = new (bzalloc(sizeof(gs_device_t))) gs_device_t();
	// The code tells the caller which stage failed: -1 means no platform was created, -3 means the
	// context exists but lacks the required version or extension.
	int result = -1;

	blog(LOG_INFO, "---------------------------------");
	blog(LOG_INFO, "Initializing OpenGL...");

	device->plat = gl_platform_create(device, adapter);
	if (device->plat) {
		blog(LOG_INFO, "Loading up OpenGL on adapter %s %s", gl_string(GL_VENDOR), gl_string(GL_RENDERER));
		if (gl_init_extensions(device)) {
			result = 0;
		} else {
			result = -3;
		}
	}

	if (result != 0) {
		blog(LOG_ERROR, "device_create (GL) failed");
		gl_platform_destroy(device->plat);
		device_free(device);
		*p_device = nullptr;
		return result;
	}

	blog(LOG_INFO, "OpenGL loaded successfully, version %s, shading language %s", gl_string(GL_VERSION),
	     gl_string(GL_SHADING_LANGUAGE_VERSION));
	gl_enable(GL_CULL_FACE);
	// Unit 8, just past the drawing units 0 to 7, becomes the active one, so later create and copy
	// routines can bind textures without displacing those set for drawing.
	glActiveTexture(GL_TEXTURE0 + GL_SCRATCH_TEXTURE_UNIT);
	gl_success("glActiveTexture");
	glGenVertexArrays(1, &device->empty_vao);
	gl_success("glGenVertexArrays");
	gl_device_create_default_sampler(device);

	// A context can be current on one thread at a time, so it is released here to let whichever
	// thread renders next take it with device_enter_context.
	wglMakeCurrent(nullptr, nullptr);
	device->cur_swap = nullptr;
	blog(LOG_INFO, "Warning: The OpenGL renderer is currently in use.  On windows, the OpenGL renderer can "
		       "decrease capture performance due to the lack of specific features used to maximize "
		       "capture performance.  The Direct3D 11 renderer is recommended instead.");
	*p_device = device;
	return 0;
}

GL_EXPORT void device_destroy(gs_device_t *device)
{
	if (!device)
		return;
	// The GL objects die with the context, but deleting them without it current would only
	// queue errors into whichever context the thread holds.
	if (wglGetCurrentContext() != device->plat->context)
		wglMakeCurrent(device->plat->dc, device->plat->context);
	// The loop relies on gl_program_destroy unlinking the head of the list; without that,
	// first_program would never change and the loop would not end.
	while (device->first_program)
		gl_program_destroy(device->first_program);
	gl_device_release_default_sampler(device);
	if (device->empty_vao) {
		glDeleteVertexArrays(1, &device->empty_vao);
		gl_success("glDeleteVertexArrays");
	}
	gl_platform_destroy(device->plat);
	device_free(device);
}

static HDC current_dc(const gs_device_t *device)
{
	// With no swap chain loaded the hidden window's DC stands in, so the context can be current
	// without any visible window.
	return device->cur_swap ? device->cur_swap->wi->dc : device->plat->dc;
}

GL_EXPORT void device_enter_context(gs_device_t *device)
{
	if (!wglMakeCurrent(current_dc(device), device->plat->context)) {
		blog(LOG_ERROR, "wglMakeCurrent failed, GetLastError returned %lu", GetLastError());
		blog(LOG_ERROR, "device_enter_context (GL) failed");
	}
}

GL_EXPORT void device_leave_context(gs_device_t *device)
{
	(void)device;
	wglMakeCurrent(nullptr, nullptr);
}

GL_EXPORT void *device_get_device_obj(gs_device_t *device)
{
	return device->plat->context;
}

GL_EXPORT gs_swapchain_t *device_swapchain_create(gs_device_t *device, const gs_swap_chain_desc *info)
{
	// The window part comes first, so a failure leaves no half-built swap chain to free.
	gl_windowinfo *wi = gl_windowinfo_create(info);
	if (!wi) {
		blog(LOG_ERROR, "device_swapchain_create (GL) failed");
		return nullptr;
	}
	gs_swap_chain *swap = static_cast<gs_swap_chain *>(bzalloc(sizeof(gs_swap_chain)));
	swap->device = device;
	swap->info = *info;
	swap->wi = wi;
	return swap;
}

GL_EXPORT void device_load_swapchain(gs_device_t *device, gs_swapchain_t *swap)
{
	if (device->cur_swap == swap)
		return;
	// Set before the switch because current_dc reads it; a null swap therefore selects the hidden
	// window.
	device->cur_swap = swap;
	if (!wglMakeCurrent(current_dc(device), device->plat->context)) {
		blog(LOG_ERROR, "wglMakeCurrent failed, GetLastError returned %lu", GetLastError());
		blog(LOG_ERROR, "device_load_swapchain (GL) failed");
	}
}

GL_EXPORT void gs_swapchain_destroy(gs_swapchain_t *swap)
{
	if (!swap)
		return;
	// The context must leave this window's DC before gl_windowinfo_destroy gives it up. Loading
	// null also clears cur_swap, so no later present reaches the freed record.
	if (swap->device->cur_swap == swap)
		device_load_swapchain(swap->device, nullptr);
	gl_windowinfo_destroy(swap->wi);
	bfree(swap);
}

GL_EXPORT void device_present(gs_device_t *device)
{
	if (!SwapBuffers(current_dc(device))) {
		blog(LOG_ERROR, "SwapBuffers failed, GetLastError returned %lu", GetLastError());
		blog(LOG_ERROR, "device_present (GL) failed");
	}
}

GL_EXPORT void device_resize(gs_device_t *device, uint32_t cx, uint32_t cy)
{
	if (!device->cur_swap) {
		blog(LOG_WARNING, "device_resize (GL): No active swap");
		return;
	}
	// Only the recorded size changes, which the size getters report; no GL call is made here.
	device->cur_swap->info.cx = cx;
	device->cur_swap->info.cy = cy;
}

GL_EXPORT void device_get_size(const gs_device_t *device, uint32_t *cx, uint32_t *cy)
{
	if (!device->cur_swap) {
		blog(LOG_WARNING, "device_get_size (GL): No active swap");
		*cx = 0;
		*cy = 0;
		return;
	}
	*cx = device->cur_swap->info.cx;
	*cy = device->cur_swap->info.cy;
}

GL_EXPORT uint32_t device_get_width(const gs_device_t *device)
{
	if (!device->cur_swap) {
		blog(LOG_WARNING, "device_get_width (GL): No active swap");
		return 0;
	}
	return device->cur_swap->info.cx;
}

GL_EXPORT uint32_t device_get_height(const gs_device_t *device)
{
	if (!device->cur_swap) {
		blog(LOG_WARNING, "device_get_height (GL): No active swap");
		return 0;
	}
	return device->cur_swap->info.cy;
}

GL_EXPORT void device_update_color_space(gs_device_t *device)
{
	// Swap chains here do not follow the monitor's colour space.
	if (!device->cur_swap)
		blog(LOG_WARNING, "device_display_change (GL): No active swap");
}

GL_EXPORT bool device_is_present_ready(gs_device_t *device)
{
	(void)device;
	return true;
}

GL_EXPORT bool device_is_monitor_hdr(gs_device_t *device, void *monitor)
{
	(void)device;
	(void)monitor;
	return false;
}

GL_EXPORT bool device_shared_texture_available(void)
{
	return false;
}

GL_EXPORT bool device_gdi_texture_available(void)
{
	return false;
}

GL_EXPORT bool device_nv12_available(gs_device_t *device)
{
	(void)device;
	return false;
}

GL_EXPORT bool device_p010_available(gs_device_t *device)
{
	(void)device;
	return false;
}

GL_EXPORT void device_begin_frame(gs_device_t *device)
{
	(void)device;
}

GL_EXPORT void device_end_scene(gs_device_t *device)
{
	(void)device;
}
