// Swap chains on an Xvfb window, and recovery from a removed device: a seam makes the
// next Present report DXGI_ERROR_DEVICE_REMOVED.

#include "d3d11-test-device.h"

#include <cstdio>

extern "C" {
// Exports used by the tests in this file, including the stage surface calls that read_back needs.
// Other device functions called below, such as device_load_swapchain, are not declared here and
// come from the test header.
__declspec(dllexport) gs_swapchain_t *device_swapchain_create(gs_device_t *, const gs_swap_chain_desc *);
__declspec(dllexport) void gs_swapchain_destroy(gs_swapchain_t *);
__declspec(dllexport) void device_resize(gs_device_t *, uint32_t, uint32_t);
__declspec(dllexport) void device_get_size(const gs_device_t *, uint32_t *, uint32_t *);
__declspec(dllexport) uint32_t device_get_width(const gs_device_t *);
__declspec(dllexport) void device_present(gs_device_t *);
__declspec(dllexport) bool device_is_present_ready(gs_device_t *);
__declspec(dllexport) gs_texture_t *device_get_render_target(const gs_device_t *);
__declspec(dllexport) void device_clear(gs_device_t *, uint32_t, const vec4 *, float, uint8_t);
__declspec(dllexport) void device_register_loss_callbacks(gs_device_t *, const gs_device_loss_callbacks *);
__declspec(dllexport) void device_unregister_loss_callbacks(gs_device_t *, void *);
__declspec(dllexport) gs_stagesurf_t *device_stagesurface_create(gs_device_t *, uint32_t, uint32_t, gs_color_format);
__declspec(dllexport) void gs_stagesurface_destroy(gs_stagesurf_t *);
__declspec(dllexport) bool gs_stagesurface_map(gs_stagesurf_t *, uint8_t **, uint32_t *);
__declspec(dllexport) void gs_stagesurface_unmap(gs_stagesurf_t *);
__declspec(dllexport) gs_shader_t *device_vertexshader_create(gs_device_t *, const char *, const char *, char **);
__declspec(dllexport) gs_shader_t *device_pixelshader_create(gs_device_t *, const char *, const char *, char **);
__declspec(dllexport) void gs_shader_destroy(gs_shader_t *);
__declspec(dllexport) gs_vertbuffer_t *device_vertexbuffer_create(gs_device_t *, gs_vertex_data *, uint32_t);
__declspec(dllexport) void gs_vertexbuffer_destroy(gs_vertbuffer_t *);
__declspec(dllexport) void device_draw(gs_device_t *, gs_draw_mode, uint32_t, uint32_t);
__declspec(dllexport) uint32_t gs_texture_get_width(const gs_texture_t *);
__declspec(dllexport) uint32_t device_texture_get_shared_handle(gs_texture_t *);
__declspec(dllexport) void device_ortho(gs_device_t *, float, float, float, float, float, float);
__declspec(dllexport) gs_sparam_t *gs_shader_get_param_by_name(gs_shader_t *, const char *);
__declspec(dllexport) void gs_shader_set_vec4(gs_sparam_t *, const vec4 *);
}

namespace {

// Opens a visible window whose client area, not its outer frame, has the given size. Returns null
// if creation fails.
HWND make_window(int width, int height)
{
	static const wchar_t *const class_name = L"SorvelD3D11TestWindow";
	WNDCLASSW wc = {};
	wc.lpfnWndProc = DefWindowProcW;
	wc.hInstance = GetModuleHandleW(nullptr);
	wc.lpszClassName = class_name;
	// From the second call on the class already exists and registration fails; the result is
	// ignored because the first registration still serves.
	RegisterClassW(&wc);
	RECT rect = {0, 0, width, height};
	// Grows the rectangle by the frame, which makes left and top negative. The window size is
	// therefore taken as right - left and bottom - top.
	AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
	HWND hwnd = CreateWindowExW(0, class_name, L"d3d11 test", WS_OVERLAPPEDWINDOW, 0, 0, rect.right - rect.left,
				    rect.bottom - rect.top, nullptr, nullptr, wc.hInstance, nullptr);
	ShowWindow(hwnd, SW_SHOWNOACTIVATE);
	return hwnd;
}

// Resizes the client area and leaves position and stacking alone. The style must be the one
// make_window uses, or the frame is computed wrongly and the client area misses its size.
void set_client_size(HWND hwnd, int width, int height)
{
	RECT rect = {0, 0, width, height};
	AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
	SetWindowPos(hwnd, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top, SWP_NOMOVE | SWP_NOZORDER);
}

// Order in which the loss callbacks ran. It is a global because the callbacks are plain function
// pointers and cannot capture anything.
std::vector<std::string> calls;

// Makes a pair of callbacks that log under `id`. The id travels as the data pointer and is never
// dereferenced; the same value is the key for unregistering.
gs_device_loss_callbacks callbacks_for(intptr_t id)
{
	gs_device_loss_callbacks cb;
	cb.device_loss_release = [](void *data) { calls.push_back("release " + std::to_string((intptr_t)data)); };
	cb.device_loss_rebuild = [](void *native, void *data) {
		EXPECT_NE(native, nullptr);
		calls.push_back("rebuild " + std::to_string((intptr_t)data));
	};
	cb.data = (void *)id;
	return cb;
}

const char *const vs_text = "uniform float4x4 ViewProj;\n"
			    "struct VertInOut { float4 pos : POSITION; };\n"
			    "VertInOut main(VertInOut vert_in)\n{\n\tVertInOut vert_out;\n"
			    "\tvert_out.pos = mul(float4(vert_in.pos.xyz, 1.0), ViewProj);\n\treturn vert_out;\n}\n";
// The output is the uniform alone, so a drawn pixel shows directly whether the latest parameter
// value arrived.
const char *const ps_text = "uniform float4 color;\n"
			    "struct VertInOut { float4 pos : POSITION; };\n"
			    "float4 main(VertInOut vert_in) : TARGET\n{\n\treturn color;\n}\n";

} // namespace

// Copies a 2D texture through a temporary stage surface and returns its rows without padding.
// `bpp` is bytes per texel and must fit the texture's format. A failed stage or map gives an empty
// vector, so callers check the size before indexing.
std::vector<uint8_t> D3D11DeviceTest::read_back(gs_texture_t *tex, uint32_t bpp)
{
	const uint32_t w = gs_texture_get_width(tex), h = static_cast<gs_texture_2d *>(tex)->height;
	gs_stagesurf_t *stage = device_stagesurface_create(device, w, h, tex->format);
	std::vector<uint8_t> out;
	if (!stage)
		return out;
	device_stage_texture(device, stage, tex);
	uint8_t *data;
	uint32_t pitch;
	if (gs_stagesurface_map(stage, &data, &pitch)) {
		// `pitch` may exceed w * bpp, so each row is taken from its own start.
		for (uint32_t y = 0; y < h; y++)
			out.insert(out.end(), data + y * pitch, data + y * pitch + w * bpp);
		gs_stagesurface_unmap(stage);
	}
	gs_stagesurface_destroy(stage);
	return out;
}

TEST_F(D3D11DeviceTest, SwapChainOnXvfbWindowPresentsAndResizes)
{
	HWND hwnd = make_window(320, 240);
	ASSERT_NE(hwnd, nullptr);

	// Asks for one back buffer and a depth buffer; the checks below show what becomes of each
	// request.
	const gs_swap_chain_desc desc = {hwnd, 320, 240, 1, GS_FMT_BGRA, GS_Z24_S8, 0};
	gs_swapchain_t *swap = device_swapchain_create(device, &desc);
	ASSERT_NE(swap, nullptr);
	printf("wine: swap effect = %d, buffers = %u, waitable = %s, format = %d\n", (int)swap->swapDesc.SwapEffect,
	       swap->swapDesc.BufferCount, swap->hWaitable ? "yes" : "no", (int)swap->swapDesc.BufferDesc.Format);
	// Wine offers the flip model but not the swap chain interface of the waitable object.
	EXPECT_EQ(swap->swapDesc.SwapEffect, DXGI_SWAP_EFFECT_FLIP_DISCARD);
	// The flip model needs at least two buffers, so the single one asked for is raised, both in
	// the DXGI description and in the stored request.
	EXPECT_EQ(swap->swapDesc.BufferCount, 2u);
	EXPECT_EQ(swap->initData.num_backbuffers, 2u);
	EXPECT_EQ(swap->hWaitable, nullptr);
	EXPECT_EQ(swap->swapDesc.BufferDesc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
	EXPECT_NE(swap->zs.view.get(), nullptr);

	device_load_swapchain(device, swap);
	uint32_t cx = 0, cy = 0;
	device_get_size(device, &cx, &cy);
	EXPECT_EQ(cx, 320u);
	EXPECT_EQ(cy, 240u);
	// While the swap chain itself is the target, the getter answers null although the device does
	// hold a current target.
	EXPECT_EQ(device_get_render_target(device), nullptr);
	EXPECT_EQ(device->curRenderTarget, &swap->target);

	const vec4 blue = {{{0.f, 0.f, 1.f, 1.f}}};
	device_clear(device, GS_CLEAR_COLOR_BIT | GS_CLEAR_DEPTH_BIT, &blue, 1.f, 0);
	device_present(device);
	// Printed and not checked.
	printf("wine: present ready after present = %s\n", device_is_present_ready(device) ? "yes" : "no");

	// Resizing to 0, 0 takes the client area; the request itself stays 0.
	set_client_size(hwnd, 200, 100);
	test_support::LogCapture log;
	device_resize(device, 0, 0);
	EXPECT_EQ(log.count(LOG_ERROR), 0);
	device_get_size(device, &cx, &cy);
	EXPECT_EQ(cx, 200u);
	EXPECT_EQ(cy, 100u);
	EXPECT_EQ(swap->initData.cx, 0u);
	EXPECT_EQ(swap->swapDesc.BufferDesc.Width, 200u);
	EXPECT_EQ(swap->swapDesc.BufferDesc.Height, 100u);
	// A null target while a swap chain is loaded; the clear and present then run on the resized
	// buffers.
	device_set_render_target(device, nullptr, nullptr);
	device_clear(device, GS_CLEAR_COLOR_BIT, &blue, 1.f, 0);
	device_present(device);

	// Destroying the current swap chain unbinds it first.
	gs_swapchain_destroy(swap);
	EXPECT_EQ(device->curSwapChain, nullptr);
	EXPECT_EQ(device->curRenderTarget, nullptr);
	// Drops earlier messages so the count covers only the present that follows.
	log.clear();
	device_present(device);
	EXPECT_EQ(log.count(LOG_WARNING, "device_present (D3D11): No active swap"), 1);
	EXPECT_EQ(device_get_width(device), 0u);
	DestroyWindow(hwnd);
}

TEST_F(D3D11DeviceTest, RemovedDeviceRebuildsEveryObjectTwice)
{
	HWND hwnd = make_window(320, 240);
	const gs_swap_chain_desc desc = {hwnd, 320, 240, 1, GS_FMT_RGBA, GS_ZS_NONE, 0};
	gs_swapchain_t *swap = device_swapchain_create(device, &desc);
	ASSERT_NE(swap, nullptr);
	device_load_swapchain(device, swap);
	// The swap chain leaves its creation size before the device is lost, so a rebuild from the old
	// 320 x 240 would be noticed.
	set_client_size(hwnd, 160, 90);
	device_resize(device, 160, 90);

	calls.clear();
	for (intptr_t id : {1, 2, 3}) {
		const gs_device_loss_callbacks cb = callbacks_for(id);
		device_register_loss_callbacks(device, &cb);
	}
	// Removal goes by the data pointer. 2 takes out the middle entry, and 7 was not registered and
	// must leave the others alone.
	device_unregister_loss_callbacks(device, (void *)2);
	device_unregister_loss_callbacks(device, (void *)7);

	// Known contents to compare after the loss; the values wrap past 255.
	std::vector<uint8_t> pixels(4 * 4 * 4);
	for (size_t i = 0; i < pixels.size(); i++)
		pixels[i] = (uint8_t)(i * 9 + 1);
	const uint8_t *level[] = {pixels.data()};
	gs_texture_t *kept = device_texture_create(device, 4, 4, GS_FMT_RGBA, 1, level, 0);
	gs_texture_t *shared = device_texture_create(device, 8, 8, GS_FMT_BGRA, 1, nullptr, GS_TEX_SHARED);
	gs_texture_t *target = device_texture_create(device, 4, 4, GS_FMT_RGBA, 1, nullptr, GS_TEX_RENDER_TARGET);
	ASSERT_TRUE(kept && shared && target);
	printf("wine: shared handle = %08x\n", device_texture_get_shared_handle(shared));

	char *error = nullptr;
	gs_shader_t *vs = device_vertexshader_create(device, vs_text, "loss.vs", &error);
	gs_shader_t *ps = device_pixelshader_create(device, ps_text, "loss.ps", &error);
	ASSERT_TRUE(vs && ps) << (error ? error : "");

	gs_vertex_data *vbd = make_position_quad(4.f, 4.f);
	gs_vertbuffer_t *quad = device_vertexbuffer_create(device, vbd, 0);
	ASSERT_NE(quad, nullptr);

	// Sets every binding and state anew, because a rebuilt device keeps none of them. It uses the
	// same handles each time, which shows that they outlive the device beneath them.
	auto draw_color = [&](float r, float g, float b) {
		device_set_render_target(device, target, nullptr);
		device_set_viewport(device, 0, 0, 4, 4);
		device_ortho(device, 0.f, 4.f, 0.f, 4.f, -100.f, 100.f);
		device_set_cull_mode(device, GS_NEITHER);
		device_enable_depth_test(device, false);
		device_enable_blending(device, false);
		device_load_vertexbuffer(device, quad);
		device_load_vertexshader(device, vs);
		device_load_pixelshader(device, ps);
		const vec4 color = {{{r, g, b, 1.f}}};
		gs_shader_set_vec4(gs_shader_get_param_by_name(ps, "color"), &color);
		device_draw(device, GS_TRISTRIP, 0, 0);
		return read_back(target, 4);
	};
	std::vector<uint8_t> drawn = draw_color(1.f, 0.f, 0.f);
	ASSERT_EQ(drawn.size(), 64u);
	// Shows that the drawing works before any device is lost.
	EXPECT_EQ(drawn[0], 255);

	// The second round loses the rebuilt device, so whatever is needed for a rebuild must survive
	// the first one. The colour changes from red to green to blue, so pixels left from an earlier
	// draw cannot pass.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		calls.clear();
		test_support::LogCapture log;
		// Present needs a current swap chain, and the previous round ended without relying on one.
		device_load_swapchain(device, swap);
		device_set_present_result_override(DXGI_ERROR_DEVICE_REMOVED);
		device_present(device);

		EXPECT_EQ(log.count(LOG_WARNING, "Device Remove/Reset!  Rebuilding all assets..."), 1);
		// All releases come before the first rebuild, both in order of registration, and the
		// unregistered 2 is missing.
		EXPECT_EQ(calls, (std::vector<std::string>{"release 1", "release 3", "rebuild 1", "rebuild 3"}));
		// The rebuild leaves no swap chain current, so it is loaded again further down.
		EXPECT_EQ(device->curSwapChain, nullptr);

		EXPECT_EQ(read_back(kept, 4), pixels);
		// A shared texture is not restored as it was: it comes back 2 wide instead of 8 and no
		// longer counts as shared. Its handle stays usable for destruction.
		EXPECT_EQ(gs_texture_get_width(shared), 2u);
		EXPECT_FALSE(static_cast<gs_texture_2d *>(shared)->isShared);

		drawn = draw_color(0.f, round ? 0.f : 1.f, round ? 1.f : 0.f);
		ASSERT_EQ(drawn.size(), 64u);
		EXPECT_EQ(drawn[0], 0);
		EXPECT_EQ(drawn[1], round ? 0 : 255);
		EXPECT_EQ(drawn[2], round ? 255 : 0);

		// The swap chain comes back at its latest size.
		device_load_swapchain(device, swap);
		uint32_t cx, cy;
		device_get_size(device, &cx, &cy);
		EXPECT_EQ(cx, 160u);
		EXPECT_EQ(cy, 90u);
		DXGI_SWAP_CHAIN_DESC now;
		// Asks DXGI itself, so the check covers the real buffers and not just the size kept beside
		// them.
		ASSERT_EQ(swap->swap->GetDesc(&now), S_OK);
		EXPECT_EQ(now.BufferDesc.Width, 160u);
		EXPECT_EQ(now.BufferDesc.Height, 90u);
		EXPECT_EQ(swap->hWaitable, nullptr);
		EXPECT_TRUE(device_is_present_ready(device));
		device_set_render_target(device, nullptr, nullptr);
		device_present(device);
		// Covers the whole round, from the lost present to the one just made.
		EXPECT_EQ(log.count(LOG_ERROR), 0);
	}

	device_load_vertexbuffer(device, nullptr);
	device_load_vertexshader(device, nullptr);
	device_load_pixelshader(device, nullptr);
	device_set_render_target(device, nullptr, nullptr);
	gs_vertexbuffer_destroy(quad);
	gs_shader_destroy(vs);
	gs_shader_destroy(ps);
	for (gs_texture_t *tex : {kept, shared, target})
		gs_texture_destroy(tex);
	// The swap chain goes before the window it presents to.
	gs_swapchain_destroy(swap);
	DestroyWindow(hwnd);
}
