// Viewport flipping into GL's lower-left origin, the orthographic projection, and timers.

#include "gl-test-device.h"
#include "gl-texture.h"

extern "C" {
// These C-linkage names carry no parameter types, so the linker cannot notice a signature here
// that differs from the back end's definition.
GL_EXPORT gs_swapchain_t *device_swapchain_create(gs_device_t *device, const gs_swap_chain_desc *info);
GL_EXPORT void gs_swapchain_destroy(gs_swapchain_t *swap);
GL_EXPORT void device_load_swapchain(gs_device_t *device, gs_swapchain_t *swap);
GL_EXPORT void device_set_viewport(gs_device_t *, int, int, int, int);
GL_EXPORT void device_get_viewport(const gs_device_t *, gs_rect *);
GL_EXPORT void device_ortho(gs_device_t *, float, float, float, float, float, float);
GL_EXPORT gs_texture_t *device_texture_create(gs_device_t *, uint32_t, uint32_t, gs_color_format, uint32_t,
					      const uint8_t **, uint32_t);
GL_EXPORT gs_timer_t *device_timer_create(gs_device_t *);
GL_EXPORT void gs_timer_destroy(gs_timer_t *);
GL_EXPORT void gs_timer_begin(gs_timer_t *);
GL_EXPORT void gs_timer_end(gs_timer_t *);
GL_EXPORT bool gs_timer_get_data(gs_timer_t *, uint64_t *);
GL_EXPORT bool gs_timer_range_get_data(gs_timer_range_t *, bool *, uint64_t *);
}

TEST_F(GlDeviceTest, ViewportFlipsOnlyForTheWindow)
{
	WNDCLASSW wc = {};
	wc.lpfnWndProc = DefWindowProcW;
	wc.hInstance = GetModuleHandleW(nullptr);
	wc.lpszClassName = L"GlViewportTestWindow";
	RegisterClassW(&wc);
	// A popup window's client area is the whole window: 1280x720.
	HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"viewport", WS_POPUP, 0, 0, 1280, 720, nullptr, nullptr,
				    wc.hInstance, nullptr);
	ASSERT_NE(hwnd, nullptr);
	RECT rc;
	GetClientRect(hwnd, &rc);
	// The expected 650 below holds only for a client area exactly 720 high.
	ASSERT_EQ(rc.bottom, 720);
	gs_swap_chain_desc desc = {};
	desc.hwnd = hwnd;
	desc.cx = 1280;
	desc.cy = 720;
	desc.format = GS_FMT_RGBA;
	gs_swapchain_t *swap = device_swapchain_create(device, &desc);
	ASSERT_NE(swap, nullptr);
	device_load_swapchain(device, swap);

	const struct {
		gs_rect viewport;
		bool into_texture;
		GLint gl_y;
	} cases[] = {
		{{0, 0, 1280, 720}, false, 0},
		{{0, 20, 100, 50}, false, 650},
		{{0, 20, 100, 50}, true, 20},
	};
	// The target is 256 high, so a flip against its own height would give 256 - 20 - 50 = 186;
	// getting 20 back shows that no flip took place.
	gs_texture_t *target = device_texture_create(device, 256, 256, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	fbo_info fbo = {};
	for (const auto &c : cases) {
		// Target and framebuffer are set directly and together; both null stands for drawing to
		// the window, where y becomes 720 - 20 - 50 = 650.
		device->cur_render_target = c.into_texture ? target : nullptr;
		device->cur_fbo = c.into_texture ? &fbo : nullptr;
		device_set_viewport(device, c.viewport.x, c.viewport.y, c.viewport.cx, c.viewport.cy);
		GLint gl[4] = {};
		glGetIntegerv(GL_VIEWPORT, gl);
		EXPECT_EQ(gl[1], c.gl_y) << c.viewport.y << " " << c.into_texture;
		EXPECT_EQ(gl[3], c.viewport.cy);
		// The getter must return the caller's top-left y (20), not the flipped value that GL holds
		// (650).
		gs_rect stored;
		device_get_viewport(device, &stored);
		EXPECT_EQ(stored.y, c.viewport.y);
	}
	// fbo is a local, so the device must drop its pointer before this function returns and
	// TearDown uses the device.
	device->cur_render_target = nullptr;
	device->cur_fbo = nullptr;
	gs_texture_destroy(target);
	gs_swapchain_destroy(swap);
	DestroyWindow(hwnd);
}

TEST_F(GlDeviceTest, OrthoMapsTheRectangleOntoClipSpace)
{
	// Width 200 gives an x scale of 2 / 200 = 0.01 and height 100 a y scale of -2 / 100 = -0.02,
	// so 200 * 0.01 - 1 = 1 and 100 * -0.02 + 1 = -1.
	device_ortho(device, 0.0f, 200.0f, 0.0f, 100.0f, -100.0f, 100.0f);
	const matrix4 &m = device->cur_proj;
	// Row vectors: the top-left corner (0, 0) lands on (-1, 1), the bottom-right on (1, -1).
	EXPECT_FLOAT_EQ(m.t.x, -1.0f);
	EXPECT_FLOAT_EQ(m.t.y, 1.0f);
	EXPECT_FLOAT_EQ(200.0f * m.x.x + m.t.x, 1.0f);
	EXPECT_FLOAT_EQ(100.0f * m.y.y + m.t.y, -1.0f);
	// The depth range from -100 to 100 spans 200, hence -2 / 200.
	EXPECT_FLOAT_EQ(m.z.z, -0.01f);
}

TEST_F(GlDeviceTest, TimersCountNanoseconds)
{
	gs_timer_t *timer = device_timer_create(device);
	ASSERT_NE(timer, nullptr);
	gs_timer_begin(timer);
	glClear(GL_COLOR_BUFFER_BIT);
	gs_timer_end(timer);
	// Starting from the largest value makes the one-minute bound below fail if the call returns
	// true without writing a result.
	uint64_t ticks = ~0ull;
	EXPECT_TRUE(gs_timer_get_data(timer, &ticks));
	EXPECT_LT(ticks, 60ull * 1000000000ull);
	gs_timer_destroy(timer);

	// Both variables start with the opposite of what is expected, so the checks pass only if the
	// call writes them, even for a null range.
	bool disjoint = true;
	uint64_t frequency = 0;
	EXPECT_TRUE(gs_timer_range_get_data(nullptr, &disjoint, &frequency));
	EXPECT_FALSE(disjoint);
	EXPECT_EQ(frequency, 1000000000u);
}
