// Device creation on Mesa under Wine, stand-in drivers that are too old or lack a function,
// the GL error check, swap chains on a real window, sampler conversion and level uploads.

#include "gl-test-device.h"

#include <cstring>
#include <thread>

extern "C" {
GL_EXPORT gs_swapchain_t *device_swapchain_create(gs_device_t *device, const gs_swap_chain_desc *info);
GL_EXPORT void gs_swapchain_destroy(gs_swapchain_t *swap);
GL_EXPORT void device_load_swapchain(gs_device_t *device, gs_swapchain_t *swap);
GL_EXPORT void device_present(gs_device_t *device);
GL_EXPORT void device_resize(gs_device_t *device, uint32_t cx, uint32_t cy);
GL_EXPORT void device_get_size(const gs_device_t *device, uint32_t *cx, uint32_t *cy);
GL_EXPORT uint32_t device_get_width(const gs_device_t *device);
GL_EXPORT uint32_t device_get_height(const gs_device_t *device);
GL_EXPORT gs_samplerstate_t *device_samplerstate_create(gs_device_t *device, const gs_sampler_desc *info);
GL_EXPORT void gs_samplerstate_destroy(gs_samplerstate_t *sampler);
}

using test_support::LogCapture;

TEST(GlDeviceCreate, MesaCoreContextWithItsLogLines)
{
	LogCapture log;
	gs_device_t *device = nullptr;
	// Creation logs as it goes, so the capture has to be in place before this call. The log checks
	// below look for fragments, since adapter and version text differ from machine to machine.
	ASSERT_EQ(device_create(&device, 0), 0);
	ASSERT_NE(device, nullptr);
	EXPECT_TRUE(log.contains(LOG_INFO, "Initializing OpenGL..."));
	EXPECT_TRUE(log.contains(LOG_INFO, "Loading up OpenGL on adapter "));
	EXPECT_TRUE(log.contains(LOG_INFO, "OpenGL loaded successfully, version "));
	EXPECT_TRUE(log.contains(LOG_INFO, "The Direct3D 11 renderer is recommended instead."));
	// Creation leaves no context current.
	EXPECT_EQ(wglGetCurrentContext(), nullptr);
	EXPECT_TRUE(gl_version_at_least(3, 3));

	// A second device reuses the registered window classes.
	gs_device_t *second = nullptr;
	EXPECT_EQ(device_create(&second, 0), 0);
	WNDCLASSA wc;
	// GetClassInfoA succeeds only for a class registered in this process, so this passes while the
	// class is still there after two creations.
	EXPECT_TRUE(GetClassInfoA(GetModuleHandleW(nullptr), "Dummy GL Window Class", &wc));
	device_destroy(second);

	// Any thread may enter the context while none other holds it.
	const char *version = nullptr;
	// A WGL context can be current on one thread at a time; the worker can take this one because
	// creation released it. The worker writes version by reference and is joined before the main
	// thread reads it, so no lock is needed.
	std::thread worker([&] {
		device_enter_context(device);
		version = reinterpret_cast<const char *>(glGetString(GL_VERSION));
		device_leave_context(device);
	});
	worker.join();
	EXPECT_NE(version, nullptr);
	EXPECT_FALSE(log.contains(LOG_ERROR, "device_enter_context (GL) failed"));

	device_destroy(device);
}

namespace {

// The name that missing_one withholds. Set it before installing that resolver, since strcmp must
// not be given null.
const char *missing_function = nullptr;

// Hides a single entry point and passes every other name on, so a failed creation can be traced to
// that one function.
void *missing_one(const char *name)
{
	return strcmp(name, missing_function) == 0 ? nullptr : gl_default_resolve(name);
}

// Filled in when driver_3_2 is asked for glGetIntegerv; get_integerv_3_2 calls through it, so the
// lookup has to come before the first query.
PFNGLGETINTEGERVPROC real_get_integerv = nullptr;

// Answers 3 and 2 for the two version queries and forwards the rest, so limits and other state
// still come from the real driver.
void APIENTRY get_integerv_3_2(GLenum name, GLint *value)
{
	if (name == GL_MAJOR_VERSION)
		*value = 3;
	else if (name == GL_MINOR_VERSION)
		*value = 2;
	else
		real_get_integerv(name, value);
}

// Replaces one function by name. The real pointer is stored before the replacement is handed out,
// so the forwarding branch has a target from its first call.
void *driver_3_2(const char *name)
{
	void *proc = gl_default_resolve(name);
	if (strcmp(name, "glGetIntegerv") == 0) {
		real_get_integerv = reinterpret_cast<PFNGLGETINTEGERVPROC>(proc);
		return reinterpret_cast<void *>(get_integerv_3_2);
	}
	return proc;
}

// Tests run as parallel processes on one desktop: look only at this process's windows.
bool own_window_of_class(const char *class_name)
{
	// The callback captures nothing, as it must to convert to a plain function pointer, so the
	// wanted name and the result travel through the LPARAM. EnumWindows returns after the last
	// callback, so a local is enough.
	struct search {
		const char *name;
		bool found;
	} state = {class_name, false};
	EnumWindows(
		[](HWND hwnd, LPARAM param) -> BOOL {
			auto *s = reinterpret_cast<search *>(param);
			DWORD pid = 0;
			GetWindowThreadProcessId(hwnd, &pid);
			// Names longer than 63 characters would be cut short and not match. The zero fill
			// leaves an empty name if GetClassNameA fails.
			char name[64] = {};
			GetClassNameA(hwnd, name, sizeof(name));
			if (pid == GetCurrentProcessId() && strcmp(name, s->name) == 0)
				s->found = true;
			// The walk goes on after a match; found is set but not cleared again, so later windows
			// cannot undo it.
			return TRUE;
		},
		reinterpret_cast<LPARAM>(&state));
	return state.found;
}

struct resolver_scope {
	explicit resolver_scope(gl_proc_resolver resolver) { gl_loader_set_resolver(resolver); }
	~resolver_scope() { gl_loader_set_resolver(nullptr); }
};

} // namespace

TEST(GlDeviceCreate, OpenGl32IsUnsupportedHardware)
{
	resolver_scope scope(driver_3_2);
	LogCapture log;
	// Starts as a non-null dummy, so the null check after the call proves that a failed creation
	// writes the output pointer. It must not be dereferenced.
	gs_device_t *device = reinterpret_cast<gs_device_t *>(1);
	// A version that is too low gives -3, while a missing entry point gives -1 in the next test,
	// so callers can tell the two apart.
	EXPECT_EQ(device_create(&device, 0), -3);
	EXPECT_EQ(device, nullptr);
	EXPECT_TRUE(log.contains(LOG_ERROR, "kiv-studio requires OpenGL version 3.3 or higher."));
	EXPECT_TRUE(log.contains(LOG_ERROR, "device_create (GL) failed"));
	// The platform is gone: no context current, its window destroyed.
	EXPECT_EQ(wglGetCurrentContext(), nullptr);
	EXPECT_FALSE(own_window_of_class("Dummy GL Window Class"));
}

TEST(GlDeviceCreate, MissingRequiredFunctionIsNamed)
{
	for (const char *name : {"glGenSamplers", "glGetError"}) {
		// Set before the scope installs missing_one. Scope and log are new in each round, so a
		// line naming the first function cannot satisfy the check for the second.
		missing_function = name;
		resolver_scope scope(missing_one);
		LogCapture log;
		gs_device_t *device = nullptr;
		EXPECT_EQ(device_create(&device, 0), -1) << name;
		EXPECT_TRUE(log.contains(LOG_ERROR, name)) << name;
		EXPECT_TRUE(log.contains(LOG_ERROR, "Failed to initialize OpenGL entry functions.")) << name;
		EXPECT_TRUE(log.contains(LOG_ERROR, "gl_platform_create failed")) << name;
		EXPECT_EQ(wglGetCurrentContext(), nullptr);
	}
}

TEST(GlDeviceCreate, OptionalFunctionMayBeAbsent)
{
	// Debug groups entered core OpenGL in 4.3, so a driver that offers just 3.3 may lack this
	// function and must still be accepted.
	missing_function = "glPushDebugGroup";
	resolver_scope scope(missing_one);
	gs_device_t *device = nullptr;
	ASSERT_EQ(device_create(&device, 0), 0);
	device_destroy(device);
}

namespace {

// The script for fake_get_error. Whoever assigns a new queue must also set next_error to 0, or the
// first answers would be skipped.
std::vector<GLenum> queued_errors;
size_t next_error = 0;

// Hands out one queued error per call, as glGetError does, then answers GL_NO_ERROR from there on,
// so a loop that drains errors comes to an end.
GLenum APIENTRY fake_get_error()
{
	return next_error < queued_errors.size() ? queued_errors[next_error++] : GL_NO_ERROR;
}

// The lines field holds one message per error, in order. The line about too many errors is left
// out and checked apart from them.
struct error_case {
	std::vector<GLenum> errors;
	bool result;
	std::vector<std::string> lines;
};

// The vectors of eight use parentheses for count and value; braces would build a two-element list
// instead.
const error_case error_cases[] = {
	{{}, true, {}},
	{{GL_INVALID_ENUM}, false, {"glTest failed, glGetError returned GL_INVALID_ENUM(0x500)"}},
	{{0x1234}, false, {"glTest failed, glGetError returned Unknown(0x1234)"}},
	{{GL_OUT_OF_MEMORY, GL_STACK_OVERFLOW},
	 false,
	 {"glTest failed, glGetError returned GL_OUT_OF_MEMORY(0x505)",
	  "glTest failed, glGetError returned GL_STACK_OVERFLOW(0x503)"}},
	{std::vector<GLenum>(8, GL_INVALID_VALUE), false,
	 std::vector<std::string>(8, "glTest failed, glGetError returned GL_INVALID_VALUE(0x501)")},
};

} // namespace

TEST(GlErrorCheck, NamesErrorsAndCapsAtEight)
{
	// glGetError is a replaceable function pointer. The checks up to the restoring line are all
	// EXPECTs, which do not return early, so the real one is put back even when a check fails.
	PFNGLGETERRORPROC real = glGetError;
	glGetError = fake_get_error;
	for (const error_case &c : error_cases) {
		queued_errors = c.errors;
		next_error = 0;
		LogCapture log;
		EXPECT_EQ(gl_success("glTest"), c.result);
		const auto lines = log.snapshot();
		std::vector<std::string> errors;
		for (const auto &line : lines)
			if (line.first == LOG_ERROR && line.second != "Too many GL errors, moving on")
				errors.push_back(line.second);
		EXPECT_EQ(errors, c.lines);
		// The extra line is due at exactly eight errors as well, even though the queue is then
		// empty: the check stops at its limit without first finding out whether more would follow.
		EXPECT_EQ(log.contains(LOG_ERROR, "Too many GL errors, moving on"), c.errors.size() >= 8);
	}
	// A driver that keeps answering errors still gets eight lines.
	queued_errors = std::vector<GLenum>(20, GL_INVALID_OPERATION);
	next_error = 0;
	LogCapture log;
	EXPECT_FALSE(gl_success("glTest"));
	// Eight named errors plus the closing line make nine, although twenty were queued.
	EXPECT_EQ(log.count(LOG_ERROR), 9);
	glGetError = real;
}

TEST_F(GlDeviceTest, RealErrorFailsTheCheck)
{
	LogCapture log;
	// No capability has this value, so GL itself records GL_INVALID_ENUM. The second gl_success
	// call then shows that the first one consumed the error.
	glEnable(0xFFFF);
	EXPECT_FALSE(gl_success("glEnable"));
	EXPECT_TRUE(log.contains(LOG_ERROR, "glEnable failed, glGetError returned GL_INVALID_ENUM(0x500)"));
	EXPECT_TRUE(gl_success("glEnable"));
}

namespace {

struct test_window {
	HWND hwnd = nullptr;
	test_window()
	{
		WNDCLASSW wc = {};
		wc.lpfnWndProc = DefWindowProcW;
		wc.hInstance = GetModuleHandleW(nullptr);
		wc.lpszClassName = L"GlSwapChainTestWindow";
		// The result is not looked at here: if registration fails for good, window creation fails
		// too and the test stops at its null check on hwnd.
		RegisterClassW(&wc);
		// These 320 by 240 pixels include the window frame, so the client area is smaller. The
		// sizes the test expects come from the swap chain description instead.
		hwnd = CreateWindowExW(0, wc.lpszClassName, L"swap", WS_OVERLAPPEDWINDOW, 0, 0, 320, 240, nullptr, nullptr,
				       wc.hInstance, nullptr);
	}
	~test_window() { DestroyWindow(hwnd); }
};

} // namespace

TEST_F(GlDeviceTest, SwapChainOnXvfbWindow)
{
	test_window window;
	ASSERT_NE(window.hwnd, nullptr);
	gs_swap_chain_desc desc = {};
	desc.hwnd = window.hwnd;
	desc.cx = 320;
	desc.cy = 240;
	desc.num_backbuffers = 1;
	desc.format = GS_FMT_BGRX;
	desc.zsformat = GS_Z24_S8;

	LogCapture log;
	EXPECT_EQ(device_swapchain_create(device, &desc), nullptr);
	EXPECT_TRUE(log.contains(LOG_ERROR, "gl_init_pixel_format: color format not supported"));
	EXPECT_TRUE(log.contains(LOG_ERROR, "device_swapchain_create (GL) failed"));

	// Without a swap chain the size calls warn and answer 0.
	EXPECT_EQ(device_get_width(device), 0u);
	EXPECT_EQ(device_get_height(device), 0u);
	EXPECT_TRUE(log.contains(LOG_WARNING, "device_get_width (GL): No active swap"));
	device_resize(device, 10, 10);
	EXPECT_TRUE(log.contains(LOG_WARNING, "device_resize (GL): No active swap"));

	desc.format = GS_FMT_RGBA;
	// The same window is used again, so the refused attempt above must have left it fit to receive
	// a pixel format.
	gs_swapchain_t *swap = device_swapchain_create(device, &desc);
	ASSERT_NE(swap, nullptr);
	HDC dc = GetDC(window.hwnd);
	PIXELFORMATDESCRIPTOR pfd = {};
	// The pixel format belongs to the window, so a freshly fetched DC shows what creation chose:
	// 24 depth and 8 stencil bits, as GS_Z24_S8 asks.
	ASSERT_TRUE(DescribePixelFormat(dc, GetPixelFormat(dc), sizeof(pfd), &pfd));
	EXPECT_EQ(pfd.cDepthBits, 24);
	EXPECT_EQ(pfd.cStencilBits, 8);
	ReleaseDC(window.hwnd, dc);

	device_load_swapchain(device, swap);
	uint32_t cx = 0, cy = 0;
	device_get_size(device, &cx, &cy);
	EXPECT_EQ(cx, 320u);
	EXPECT_EQ(cy, 240u);
	// The window itself keeps its size, so 640 by 360 can only come from the size recorded for the
	// swap chain.
	device_resize(device, 640, 360);
	EXPECT_EQ(device_get_width(device), 640u);
	EXPECT_EQ(device_get_height(device), 360u);

	glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
	glClear(GL_COLOR_BUFFER_BIT);
	device_present(device);
	EXPECT_FALSE(log.contains(LOG_ERROR, "device_present (GL) failed"));
	// Destroyed while still loaded, on purpose: the device must drop its pointer to it and keep a
	// usable context.
	gs_swapchain_destroy(swap);
	// Destroying the current swap chain falls back to the platform window.
	EXPECT_EQ(device_get_width(device), 0u);
	EXPECT_NE(wglGetCurrentContext(), nullptr);
}

TEST_F(GlDeviceTest, SamplerStatesInGlTerms)
{
	gs_sampler_desc desc = {};
	desc.filter = GS_FILTER_LINEAR;
	desc.address_u = GS_ADDRESS_BORDER;
	desc.address_v = GS_ADDRESS_WRAP;
	desc.address_w = GS_ADDRESS_MIRROR;
	desc.max_anisotropy = 1;
	desc.border_color = 0xFF0000FF;

	gs_samplerstate_t *sampler = device_samplerstate_create(device, &desc);
	GLint filters[2], address[3], anisotropy;
	float border[4];
	gl_samplerstate_get_info(sampler, filters, address, &anisotropy, border);
	// Only the minifying filter has a mipmap part, so one linear setting turns into two different
	// GL values.
	EXPECT_EQ(filters[0], GL_LINEAR_MIPMAP_LINEAR);
	EXPECT_EQ(filters[1], GL_LINEAR);
	EXPECT_EQ(address[0], GL_CLAMP_TO_BORDER);
	EXPECT_EQ(address[1], GL_REPEAT);
	EXPECT_EQ(address[2], GL_MIRRORED_REPEAT);
	EXPECT_EQ(anisotropy, 1);
	EXPECT_EQ(border[0], 1.0f);
	EXPECT_EQ(border[1], 0.0f);
	EXPECT_EQ(border[2], 0.0f);
	EXPECT_EQ(border[3], 1.0f);
	gs_samplerstate_destroy(sampler);

	// Stays 1 without the extension, which makes the last two rows below {1, 1} and {101, 1}. With
	// a limit of 16 they are {16, 16} and {116, 16}.
	GLint limit = 1;
	if (gl_has_extension("GL_EXT_texture_filter_anisotropic"))
		glGetIntegerv(GL_MAX_TEXTURE_MAX_ANISOTROPY, &limit);
	const struct {
		int requested;
		int set;
	} clamps[] = {{0, 1}, {-4, 1}, {limit, limit}, {limit + 100, limit}};
	for (const auto &c : clamps) {
		LogCapture log;
		desc.max_anisotropy = c.requested;
		sampler = device_samplerstate_create(device, &desc);
		gl_samplerstate_get_info(sampler, filters, address, &anisotropy, border);
		EXPECT_EQ(anisotropy, c.set) << c.requested;
		// The debug line is expected just when the value had to be changed; a request equal to the
		// limit passes silently.
		EXPECT_EQ(log.contains(LOG_DEBUG, "max_anisotropy <="), c.requested != c.set) << c.requested;
		gs_samplerstate_destroy(sampler);
	}
}

TEST_F(GlDeviceTest, TightlyPackedLevelsUploadWithoutShearing)
{
	// 3 pixels wide, one byte each: a 4-byte row alignment would shear row 2.
	const uint8_t pixels[6] = {10, 20, 30, 40, 50, 60};
	const uint8_t *levels[] = {pixels};
	const uint8_t **data = levels;
	GLuint texture = 0;
	glGenTextures(1, &texture);
	ASSERT_TRUE(gl_bind_texture(GL_TEXTURE_2D, texture));
	// With 4-byte alignment the second row would be read from offset 4, so it would start at 50
	// instead of 40 and run past the six bytes.
	ASSERT_TRUE(gl_init_face(GL_TEXTURE_2D, GL_UNSIGNED_BYTE, 1, GL_RED, GL_R8, false, 3, 2, 6, &data));
	// gl_init_face moves the caller's pointer on by one entry per level, so that a caller with
	// several faces can go on where it stopped.
	EXPECT_EQ(data, levels + 1);

	uint8_t back[6] = {};
	// Reading back pads rows too: at the default alignment of 4 the two rows would need 4 + 3 = 7
	// bytes and overrun the buffer.
	glPixelStorei(GL_PACK_ALIGNMENT, 1);
	glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_UNSIGNED_BYTE, back);
	EXPECT_EQ(memcmp(back, pixels, sizeof(pixels)), 0);
	GLint alignment = 0;
	glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
	// The tight packing must be undone after the upload, or later uploads that count on GL's
	// default of 4 would be misread.
	EXPECT_EQ(alignment, 4);

	// A 4-level 5x3 face: 5x3, 2x1, 1x1, 1x1.
	ASSERT_TRUE(gl_init_face(GL_TEXTURE_2D, GL_UNSIGNED_BYTE, 4, GL_RGBA, GL_RGBA8, false, 5, 3, 60, nullptr));
	// Each side halves, rounding down, but stops at 1: width goes 5, 2, 1, 1 and height 3, 1, 1,
	// 1. The 60 bytes passed above are level 0 alone, 5 * 3 * 4.
	const GLint sizes[4][2] = {{5, 3}, {2, 1}, {1, 1}, {1, 1}};
	for (GLint level = 0; level < 4; level++) {
		GLint w = 0, h = 0;
		glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &w);
		glGetTexLevelParameteriv(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &h);
		EXPECT_EQ(w, sizes[level][0]) << level;
		EXPECT_EQ(h, sizes[level][1]) << level;
	}
	glDeleteTextures(1, &texture);
}

TEST_F(GlDeviceTest, BuffersCreateAndUpdate)
{
	const float values[4] = {1, 2, 3, 4};
	GLuint buffer = 0;
	ASSERT_TRUE(gl_create_buffer(GL_ARRAY_BUFFER, &buffer, sizeof(values), values, GL_DYNAMIC_DRAW));
	// Differs from the first contents in every element, so stale data cannot pass the comparison.
	const float update[4] = {5, 6, 7, 8};
	ASSERT_TRUE(update_buffer(GL_ARRAY_BUFFER, buffer, update, sizeof(update)));
	// Bound again here because mapping works on the current binding, and the test does not rely on
	// what update_buffer leaves bound.
	ASSERT_TRUE(gl_bind_buffer(GL_ARRAY_BUFFER, buffer));
	const void *mapped = glMapBufferRange(GL_ARRAY_BUFFER, 0, sizeof(update), GL_MAP_READ_BIT);
	ASSERT_NE(mapped, nullptr);
	EXPECT_EQ(memcmp(mapped, update, sizeof(update)), 0);
	glUnmapBuffer(GL_ARRAY_BUFFER);
	gl_bind_buffer(GL_ARRAY_BUFFER, 0);
	gl_delete_buffers(1, &buffer);
}
