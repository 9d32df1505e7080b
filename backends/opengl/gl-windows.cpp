// WGL: a throw-away legacy context on a window of its own reaches the WGL extensions; the
// device then gets a 3.3 core context on a second hidden window that lives as long as it.

#include "gl-subsystem.h"

#include <string>

namespace {

// Window classes stay registered for the life of the process; a second device reuses them.
bool dummy_class_registered = false;
bool platform_class_registered = false;

const wchar_t dummy_class_name[] = L"GLDummyWindow";
const char platform_class_name[] = "Dummy GL Window Class";

// Everything the temporary context needs. Null members mark what was not made, so a half-finished
// set can be passed to gl_dummy_context_free.
struct gl_dummy_context {
	HWND window = nullptr;
	HDC dc = nullptr;
	HGLRC context = nullptr;
};

// Undoes the setup in reverse: the context stops being current before it is deleted, and the DC is
// released while its window still exists. The reset at the end makes a second call harmless, which
// happens when gl_platform_init fails after freeing the dummy.
void gl_dummy_context_free(gl_dummy_context &dummy)
{
	wglMakeCurrent(nullptr, nullptr);
	if (dummy.context)
		wglDeleteContext(dummy.context);
	if (dummy.window) {
		if (dummy.dc)
			ReleaseDC(dummy.window, dummy.dc);
		DestroyWindow(dummy.window);
	}
	dummy = gl_dummy_context();
}

bool gl_register_dummy_window_class()
{
	if (dummy_class_registered)
		return true;
	WNDCLASSW wc = {};
	wc.style = CS_OWNDC;
	wc.hInstance = GetModuleHandleW(nullptr);
	wc.lpfnWndProc = DefWindowProcW;
	wc.lpszClassName = dummy_class_name;
	// Another copy of this code (the module loaded again, or linked into the program as
	// well) may have registered the class already; its window procedure is the system's.
	if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
		blog(LOG_ERROR, "Could not create dummy window class");
		return false;
	}
	dummy_class_registered = true;
	return true;
}

// Describes the format for ChoosePixelFormat, which picks the closest match rather than an exact
// one.
void fill_legacy_format(PIXELFORMATDESCRIPTOR &pfd)
{
	pfd = {};
	pfd.nSize = sizeof(pfd);
	pfd.nVersion = 1;
	pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
	pfd.iPixelType = PFD_TYPE_RGBA;
	pfd.cColorBits = 32;
	pfd.cDepthBits = 24;
	pfd.cStencilBits = 8;
	pfd.iLayerType = PFD_MAIN_PLANE;
}

// Leaves the legacy context current on success. On failure it leaves whatever was made in dummy,
// and gl_platform_create cleans up.
bool gl_dummy_context_init(gl_dummy_context &dummy)
{
	if (!gl_register_dummy_window_class())
		return false;

	dummy.window = CreateWindowExW(WS_EX_LEFT, dummy_class_name, L"Dummy GL Window", WS_POPUP, 0, 0, 2, 2,
				       nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
	if (!dummy.window) {
		blog(LOG_ERROR, "Could not create dummy context window");
		return false;
	}
	dummy.dc = GetDC(dummy.window);

	PIXELFORMATDESCRIPTOR pfd;
	fill_legacy_format(pfd);
	const int format = ChoosePixelFormat(dummy.dc, &pfd);
	if (!format) {
		blog(LOG_ERROR, "Dummy ChoosePixelFormat failed, %lu", GetLastError());
		return false;
	}
	// A context can be created only on a DC whose pixel format is set. Windows lets a window's
	// format be set only once, so the device needs another window for its final format.
	if (!SetPixelFormat(dummy.dc, format, &pfd)) {
		blog(LOG_ERROR, "Dummy SetPixelFormat failed, %lu", GetLastError());
		return false;
	}
	dummy.context = wglCreateContext(dummy.dc);
	if (!dummy.context) {
		blog(LOG_ERROR, "wglCreateContext failed, %lu", GetLastError());
		blog(LOG_ERROR, "Failed to initialize dummy context");
		return false;
	}
	if (!wglMakeCurrent(dummy.dc, dummy.context)) {
		blog(LOG_ERROR, "wglMakeCurrent failed, GetLastError returned %lu", GetLastError());
		wglDeleteContext(dummy.context);
		// Clearing the handle keeps gl_dummy_context_free from deleting the context again.
		dummy.context = nullptr;
		blog(LOG_ERROR, "Failed to initialize dummy context");
		return false;
	}
	return true;
}

// Needs the dummy context to be current, because WGL looks up extension functions through the
// current context.
bool gl_init_wgl_extensions(HDC dc)
{
	if (!gl_load_wgl_functions(dc)) {
		blog(LOG_ERROR, "Failed to load WGL entry functions.");
		return false;
	}
	for (const char *ext : {"ARB_pixel_format", "ARB_create_context", "ARB_create_context_profile"}) {
		// Names are listed without their prefix, which the message leaves out: the lookup uses
		// WGL_ARB_pixel_format and the log says ARB_pixel_format.
		const std::string name = std::string("WGL_") + ext;
		if (!gl_has_wgl_extension(name.c_str())) {
			blog(LOG_ERROR, "OpenGL extension %s is required", ext);
			return false;
		}
	}
	return true;
}

// The window is never shown; it exists to provide a DC for the device's context. A window or DC
// made before a failure stays in plat for gl_platform_destroy.
bool gl_platform_create_window(gl_platform *plat)
{
	if (!platform_class_registered) {
		WNDCLASSA wc = {};
		wc.style = CS_OWNDC;
		wc.hInstance = GetModuleHandleW(nullptr);
		wc.lpfnWndProc = DefWindowProcA;
		wc.lpszClassName = platform_class_name;
		if (!RegisterClassA(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
			blog(LOG_ERROR, "Failed to register dummy GL window class, %lu", GetLastError());
			return false;
		}
		platform_class_registered = true;
	}
	plat->window = CreateWindowExA(WS_EX_LEFT, platform_class_name, "OpenGL Dummy Window", WS_POPUP, 0, 0, 1, 1,
				       nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
	if (!plat->window) {
		blog(LOG_ERROR, "Failed to create dummy GL window, %lu", GetLastError());
		return false;
	}
	plat->dc = GetDC(plat->window);
	if (!plat->dc) {
		blog(LOG_ERROR, "Failed to get dummy GL window DC (%lu)", GetLastError());
		return false;
	}
	return true;
}

bool gl_platform_create_context(gl_platform *plat)
{
	// The list is made of name and value pairs and ends with a zero, without which the driver
	// would read past it.
	const int attribs[] = {WGL_CONTEXT_PROFILE_MASK_ARB, WGL_CONTEXT_CORE_PROFILE_BIT_ARB,
			       WGL_CONTEXT_MAJOR_VERSION_ARB, 3, WGL_CONTEXT_MINOR_VERSION_ARB, 3, 0};
	HGLRC context = wglCreateContextAttribsARB(plat->dc, nullptr, attribs);
	if (!context) {
		blog(LOG_ERROR, "wglCreateContextAttribsARB failed, %lu", GetLastError());
		return false;
	}
	// The context is stored in plat only once it is current, so on failure it is deleted here and
	// gl_platform_destroy never sees it.
	if (!wglMakeCurrent(plat->dc, context)) {
		blog(LOG_ERROR, "wglMakeCurrent failed, GetLastError returned %lu", GetLastError());
		wglDeleteContext(context);
		return false;
	}
	plat->context = context;
	return true;
}

// The order matters. The legacy context must be current while the WGL functions are loaded, the
// pixel format is chosen through them before the dummy goes, and the OpenGL functions are loaded
// last, with the core context current.
bool gl_platform_init(gl_platform *plat, gl_dummy_context &dummy)
{
	if (!gl_dummy_context_init(dummy))
		return false;
	if (!gl_init_wgl_extensions(dummy.dc))
		return false;
	if (!gl_platform_create_window(plat))
		return false;

	gs_swap_chain_desc info = {};
	info.format = GS_FMT_RGBA;
	const int format = gl_init_pixel_format(dummy.dc, &info);
	if (!format)
		return false;
	// SetPixelFormat wants a descriptor along with the index. It is filled in from the dummy's DC,
	// which is gone after the next step.
	PIXELFORMATDESCRIPTOR pfd = {};
	if (!DescribePixelFormat(dummy.dc, format, sizeof(pfd), &pfd)) {
		blog(LOG_ERROR, "DescribePixelFormat failed, %lu", GetLastError());
		return false;
	}
	gl_dummy_context_free(dummy);

	if (!SetPixelFormat(plat->dc, format, &pfd)) {
		blog(LOG_ERROR, "SetPixelFormat failed, %lu", GetLastError());
		return false;
	}
	if (!gl_platform_create_context(plat))
		return false;
	if (!gl_load_functions()) {
		blog(LOG_ERROR, "Failed to initialize OpenGL entry functions.");
		return false;
	}
	return true;
}

} // namespace

// Returns a pixel format index, or 0 on failure, which can't be mistaken for a format because
// indexes start at 1. It calls a WGL extension function, so the platform has to load those first.
int gl_init_pixel_format(HDC dc, const gs_swap_chain_desc *info)
{
	if (info->format != GS_FMT_RGBA && info->format != GS_FMT_BGRA) {
		blog(LOG_ERROR, "gl_init_pixel_format: color format not supported");
		return 0;
	}
	const int color_bits = 32;
	// GS_Z16 asks for 16 depth bits and no stencil, GS_Z24_S8 for 24 and 8; any other value asks
	// for neither.
	const int depth_bits = info->zsformat == GS_Z16 ? 16 : info->zsformat == GS_Z24_S8 ? 24 : 0;
	const int stencil_bits = info->zsformat == GS_Z24_S8 ? 8 : 0;
	const int attribs[] = {WGL_DRAW_TO_WINDOW_ARB,
			       GL_TRUE,
			       WGL_SUPPORT_OPENGL_ARB,
			       GL_TRUE,
			       WGL_ACCELERATION_ARB,
			       WGL_FULL_ACCELERATION_ARB,
			       WGL_DOUBLE_BUFFER_ARB,
			       GL_TRUE,
			       WGL_PIXEL_TYPE_ARB,
			       WGL_TYPE_RGBA_ARB,
			       WGL_COLOR_BITS_ARB,
			       color_bits,
			       WGL_DEPTH_BITS_ARB,
			       depth_bits,
			       WGL_STENCIL_BITS_ARB,
			       stencil_bits,
			       0};
	int format = 0;
	UINT count = 0;
	// The call can succeed without finding a match, so the count is checked too.
	if (!wglChoosePixelFormatARB(dc, attribs, nullptr, 1, &format, &count) || !count) {
		blog(LOG_ERROR, "wglChoosePixelFormatARB failed, %lu", GetLastError());
		return 0;
	}
	return format;
}

// On success the core context is current on the calling thread and the dummy is already gone. On
// failure both halves are torn down and null is returned.
gl_platform *gl_platform_create(gs_device_t *device, uint32_t adapter)
{
	(void)device;
	(void)adapter;
	// Zeroed memory lets gl_platform_destroy tell which parts were made.
	gl_platform *plat = static_cast<gl_platform *>(bzalloc(sizeof(gl_platform)));
	gl_dummy_context dummy;
	if (!gl_platform_init(plat, dummy)) {
		blog(LOG_ERROR, "gl_platform_create failed");
		gl_platform_destroy(plat);
		gl_dummy_context_free(dummy);
		return nullptr;
	}
	return plat;
}

// Has to run on the thread that created the platform: DestroyWindow works only on the window's own
// thread, and clearing the current context affects only the calling one.
void gl_platform_destroy(gl_platform *plat)
{
	if (!plat)
		return;
	if (plat->context) {
		wglMakeCurrent(nullptr, nullptr);
		wglDeleteContext(plat->context);
	}
	if (plat->dc)
		ReleaseDC(plat->window, plat->dc);
	if (plat->window)
		DestroyWindow(plat->window);
	bfree(plat);
}

// The window belongs to the caller; only its DC is taken here and held until
// gl_windowinfo_destroy. Since a window's pixel format can't be changed once set, a second call
// for the same window can't switch it to another format.
gl_windowinfo *gl_windowinfo_create(const gs_swap_chain_desc *info)
{
	HWND window = static_cast<HWND>(info->hwnd);
	HDC dc = GetDC(window);
	if (!dc) {
		blog(LOG_ERROR, "Unable to get device context from window");
		return nullptr;
	}

	bool ok = false;
	const int format = gl_init_pixel_format(dc, info);
	PIXELFORMATDESCRIPTOR pfd = {};
	if (format) {
		if (!DescribePixelFormat(dc, format, sizeof(pfd), &pfd))
			blog(LOG_ERROR, "DescribePixelFormat failed, %lu", GetLastError());
		else if (!SetPixelFormat(dc, format, &pfd))
			blog(LOG_ERROR, "SetPixelFormat failed, %lu", GetLastError());
		else
			ok = true;
	}
	// All three failures, from choosing, describing or setting the format, meet here so that the
	// DC is released once.
	if (!ok) {
		blog(LOG_ERROR, "gl_windowinfo_create failed");
		ReleaseDC(window, dc);
		return nullptr;
	}

	gl_windowinfo *wi = static_cast<gl_windowinfo *>(bzalloc(sizeof(gl_windowinfo)));
	wi->window = window;
	wi->dc = dc;
	return wi;
}

// Gives back the DC and leaves the caller's window open.
void gl_windowinfo_destroy(gl_windowinfo *wi)
{
	if (!wi)
		return;
	ReleaseDC(wi->window, wi->dc);
	bfree(wi);
}
