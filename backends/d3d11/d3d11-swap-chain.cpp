// Swap chains: creation under the flip model when the system offers it, colour space
// from the window's monitor, resizing and presenting.

#include "d3d11-subsystem.h"

// Chooses the format and colour space of a window's swap chain, creates the chain and keeps its
// render target and depth buffer in step with its size. The constructor settles the swap effect
// first, because the colour space depends on it and the buffer format depends on the space. It
// then creates the chain and lets Init wrap the back buffer in views. Resize drops those views,
// resizes the buffers and builds them again. The exported functions work on the chain in
// device->curSwapChain, which device_load_swapchain sets, and report a missing one to the log.
gs_color_space get_window_color_space(gs_device_t *device, HWND hwnd, DXGI_SWAP_EFFECT effect)
{
	// Wide formats are considered only for the flip-discard effect, so callers must pass the
	// effect the chain really has or is about to get.
	if (effect != DXGI_SWAP_EFFECT_FLIP_DISCARD)
		return GS_CSPACE_SRGB;
	HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
	if (!monitor)
		return GS_CSPACE_SRGB;
	const gs_monitor_color_info info = device->GetMonitorColorInfo(monitor);
	// HDR is tested before bit depth: a 10-bit monitor in HDR mode gets GS_CSPACE_709_SCRGB, and
	// the same monitor with HDR off gets GS_CSPACE_SRGB_HALF.
	if (info.hdr)
		return GS_CSPACE_709_SCRGB;
	if (info.bits_per_color > 8)
		return GS_CSPACE_SRGB_HALF;
	return GS_CSPACE_SRGB;
}

// Both wide spaces replace the requested format with half floats; for plain sRGB the caller's
// format is kept.
gs_color_format swap_format_for_space(gs_color_space space, gs_color_format format)
{
	if (space == GS_CSPACE_SRGB_HALF || space == GS_CSPACE_709_SCRGB)
		return GS_FMT_RGBA16F;
	return format;
}

void gs_swap_chain::InitTarget(uint32_t cx, uint32_t cy)
{
	target.width = cx;
	target.height = cy;

	// Direct3D 11 makes buffer 0 stand for the current back buffer after each present, so one set
	// of views serves every frame.
	HRESULT hr = swap->GetBuffer(0, __uuidof(ID3D11Texture2D), (void **)target.texture.put());
	if (FAILED(hr))
		throw HRError("Failed to get swap buffer texture", hr);

	D3D11_RENDER_TARGET_VIEW_DESC rtv = {};
	rtv.Format = target.dxgiFormatView;
	rtv.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
	rtv.Texture2D.MipSlice = 0;
	hr = device->device->CreateRenderTargetView(target.texture.get(), &rtv, target.renderTarget[0].put());
	if (FAILED(hr))
		throw HRError("Failed to create swap RTV", hr);

	// With equal formats both slots share one view, so code that picks the linear slot, such as
	// device_clear, needs no special case.
	if (target.dxgiFormatView == target.dxgiFormatViewLinear) {
		com_set(target.renderTargetLinear[0], target.renderTarget[0].get());
	} else {
		rtv.Format = target.dxgiFormatViewLinear;
		hr = device->device->CreateRenderTargetView(target.texture.get(), &rtv,
							    target.renderTargetLinear[0].put());
		if (FAILED(hr))
			throw HRError("Failed to create linear swap RTV", hr);
	}
}

// A chain without a depth format or with an empty size ends up with a released buffer instead of a
// failed creation.
void gs_swap_chain::InitZStencilBuffer(uint32_t cx, uint32_t cy)
{
	zs.width = cx;
	zs.height = cy;
	if (zs.format != GS_ZS_NONE && cx != 0 && cy != 0)
		zs.InitBuffer();
	else
		zs.Release();
}

static void set_target_formats(gs_texture_2d &target, gs_color_format format)
{
	target.dxgiFormatResource = dxgi_format_resource(format);
	target.dxgiFormatView = dxgi_format_view(format);
	target.dxgiFormatViewLinear = dxgi_format_view_linear(format);
}

// A zero cx or cy means "take that side from the window's client area". With cx 0, cy 600 and a
// client width of 800, the buffers become 800 by 600.
void gs_swap_chain::Resize(uint32_t cx, uint32_t cy, gs_color_format format)
{
	RECT clientRect;
	HRESULT hr;

	// ResizeBuffers fails while anything still refers to the old back buffers, so the target's
	// texture and views must go first. device_resize_internal unbinds them from the context for
	// the same reason.
	target.Release();
	zs.Release();

	initData.cx = cx;
	initData.cy = cy;

	if (cx == 0 || cy == 0) {
		// A client rectangle starts at 0,0, so its right and bottom are the width and height.
		GetClientRect(hwnd, &clientRect);
		if (cx == 0)
			cx = clientRect.right;
		if (cy == 0)
			cy = clientRect.bottom;
	}

	const DXGI_FORMAT dxgi_format = dxgi_format_view(format);
	// The flags must match those the chain was created with, since ResizeBuffers cannot add or
	// remove the waitable-object flag.
	hr = swap->ResizeBuffers(swapDesc.BufferCount, cx, cy, dxgi_format, swapDesc.Flags);
	if (FAILED(hr))
		throw HRError("Failed to resize swap buffers", hr);

	// What the buffers are now is what a rebuilt swap chain must come back as.
	swapDesc.BufferDesc.Width = cx;
	swapDesc.BufferDesc.Height = cy;
	swapDesc.BufferDesc.Format = dxgi_format;

	com_ptr<IDXGISwapChain3> swap3;
	// Without IDXGISwapChain3 the colour space is left alone. Otherwise half-float buffers are
	// declared linear (G10) and other formats gamma 2.2, both with Rec. 709 primaries.
	if (SUCCEEDED(com_query(swap.get(), swap3))) {
		const DXGI_COLOR_SPACE_TYPE dxgi_space = format == GS_FMT_RGBA16F
								 ? DXGI_COLOR_SPACE_RGB_FULL_G10_NONE_P709
								 : DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709;
		hr = swap3->SetColorSpace1(dxgi_space);
		if (FAILED(hr))
			throw HRError("Failed to set color space", hr);
	}

	set_target_formats(target, format);
	InitTarget(cx, cy);
	InitZStencilBuffer(cx, cy);
}

// Shared by the constructor and Rebuild. The swap member must already hold a chain, because
// InitTarget fetches its buffer from it.
void gs_swap_chain::Init()
{
	const gs_color_format format =
		swap_format_for_space(get_window_color_space(device, hwnd, swapDesc.SwapEffect), initData.format);

	target.device = device;
	target.format = initData.format;
	target.isRenderTarget = true;
	set_target_formats(target, format);
	InitTarget(initData.cx, initData.cy);

	zs.device = device;
	zs.format = initData.zsformat;
	zs.dxgiFormat = dxgi_format_zstencil(zs.format);
	InitZStencilBuffer(initData.cx, initData.cy);
}

gs_swap_chain::gs_swap_chain(gs_device *device, const gs_swap_chain_desc *data)
	: gs_obj(device, GS_OBJ_SWAP_CHAIN), hwnd((HWND)data->hwnd), initData(*data), space(GS_CSPACE_SRGB)
{
	DXGI_SWAP_EFFECT effect = DXGI_SWAP_EFFECT_DISCARD;
	UINT flags = 0;

	com_ptr<IDXGIFactory5> factory5;
	// The presence of IDXGIFactory5 is the test for flip-discard support; without it the chain
	// keeps the older discard effect and no flags.
	if (SUCCEEDED(com_query(device->factory.get(), factory5))) {
		// The flip model refuses chains with fewer than two buffers.
		if (initData.num_backbuffers < 2)
			initData.num_backbuffers = 2;
		effect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
		flags = DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT;
	}

	// Must follow the choice of effect above, which decides whether a wide space is possible.
	space = get_window_color_space(device, hwnd, effect);
	const gs_color_format format = swap_format_for_space(space, initData.format);

	swapDesc = {};
	swapDesc.BufferDesc.Width = initData.cx;
	swapDesc.BufferDesc.Height = initData.cy;
	swapDesc.BufferDesc.Format = dxgi_format_view(format);
	swapDesc.SampleDesc.Count = 1;
	swapDesc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
	swapDesc.BufferCount = initData.num_backbuffers;
	swapDesc.OutputWindow = hwnd;
	swapDesc.Windowed = TRUE;
	swapDesc.SwapEffect = effect;
	swapDesc.Flags = flags;

	// C++ does not run the destructor of an object whose constructor throws, so the catch block
	// has to call Release itself before passing the error on.
	try {
		HRESULT hr = device->factory->CreateSwapChain(device->device.get(), &swapDesc, swap.put());
		if (FAILED(hr))
			throw HRError("Failed to create swap chain", hr);

		device->factory->MakeWindowAssociation(hwnd, DXGI_MWA_NO_ALT_ENTER);

		if (flags & DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT) {
			com_ptr<IDXGISwapChain2> swap2;
			hr = com_query(swap.get(), swap2);
			if (hr == E_NOINTERFACE) {
				// A system with the flip model but without the newer swap chain
				// interfaces (Wine) presents unpaced, like a rebuilt swap chain.
				blog(LOG_INFO, "Swap chain without a frame latency waitable object");
				// The first chain must be let go before the second is created, since a window can
				// carry only one flip-model chain. Clearing the flag in swapDesc also keeps later
				// ResizeBuffers calls consistent with the chain that now exists.
				swap.reset();
				swapDesc.Flags &= ~DXGI_SWAP_CHAIN_FLAG_FRAME_LATENCY_WAITABLE_OBJECT;
				hr = device->factory->CreateSwapChain(device->device.get(), &swapDesc, swap.put());
				if (FAILED(hr))
					throw HRError("Failed to create swap chain", hr);
			} else {
				if (SUCCEEDED(hr))
					hWaitable = swap2->GetFrameLatencyWaitableObject();
				// Catches both a failed query and a null handle from a query that succeeded.
				if (!hWaitable)
					throw HRError("Failed to GetFrameLatencyWaitableObject", hr);
			}
		}

		Init();
	} catch (...) {
		Release();
		throw;
	}
}

gs_swap_chain::~gs_swap_chain()
{
	Release();
}

// InitTarget creates its views through device->device, so that member must already refer to the
// same device as dev when this runs.
void gs_swap_chain::Rebuild(ID3D11Device *dev)
{
	const HRESULT hr = device->factory->CreateSwapChain(dev, &swapDesc, swap.put());
	if (FAILED(hr))
		throw HRError("Failed to create swap chain", hr);
	Init();
}

// ---------------------------------------------------------------------------
// Exports

void device_resize_internal(gs_device_t *device, uint32_t cx, uint32_t cy, gs_color_space space)
{
	try {
		const gs_color_format format = swap_format_for_space(space, device->curSwapChain->initData.format);

		// Bound views hold references to the back buffers and would make the resize fail. The
		// invalidated flag below records that the targets have to be bound again.
		device->context->OMSetRenderTargets(0, NULL, NULL);
		device->curSwapChain->Resize(cx, cy, format);
		// Stored only after Resize succeeds; after a failure the old value stays, so
		// device_update_color_space still sees a difference and tries again.
		device->curSwapChain->space = space;
		device->curFramebufferInvalidated = true;
	} catch (const HRError &error) {
		log_hr_error("device_resize_internal", error, device);
	}
}

D3D11_EXPORT void device_resize(gs_device_t *device, uint32_t cx, uint32_t cy)
{
	if (!device->curSwapChain) {
		blog(LOG_WARNING, "device_resize (D3D11): No active swap");
		return;
	}
	const gs_color_space space =
		get_window_color_space(device, device->curSwapChain->hwnd, device->curSwapChain->swapDesc.SwapEffect);
	device_resize_internal(device, cx, cy, space);
}

D3D11_EXPORT void device_update_color_space(gs_device_t *device)
{
	if (!device->curSwapChain) {
		blog(LOG_WARNING, "device_update_color_space (D3D11): No active swap");
		return;
	}
	const gs_color_space space =
		get_window_color_space(device, device->curSwapChain->hwnd, device->curSwapChain->swapDesc.SwapEffect);
	// Zero sizes make Resize follow the client area, and an unchanged space costs no resize.
	if (space != device->curSwapChain->space)
		device_resize_internal(device, 0, 0, space);
}

D3D11_EXPORT void device_load_swapchain(gs_device_t *device, gs_swapchain_t *swapchain)
{
	gs_texture_t *target = device->curRenderTarget;
	gs_zstencil_t *zs = device->curZStencilBuffer;
	const bool is_cube = device->curRenderTarget ? (device->curRenderTarget->type == GS_TEXTURE_CUBE) : false;

	// Targets that belong to the outgoing chain are turned into null, which the setters below
	// resolve to the incoming chain's own. Targets the caller bound itself are carried over.
	if (device->curSwapChain) {
		if (target == &device->curSwapChain->target)
			target = nullptr;
		if (zs == &device->curSwapChain->zs)
			zs = nullptr;
	}

	// Must precede the setters, because they look up the default targets through curSwapChain.
	device->curSwapChain = swapchain;

	if (is_cube)
		device_set_cube_render_target(device, target, device->curRenderSide, zs);
	else
		device_set_render_target_internal(device, target, zs, swapchain ? swapchain->space : GS_CSPACE_SRGB);
}

D3D11_EXPORT void gs_swapchain_destroy(gs_swapchain_t *swapchain)
{
	// Unloading first keeps the device from holding pointers into a deleted chain. A null argument
	// passes through, as delete ignores it.
	if (swapchain && swapchain->device->curSwapChain == swapchain)
		device_load_swapchain(swapchain->device, nullptr);
	delete swapchain;
}

D3D11_EXPORT void device_get_size(const gs_device_t *device, uint32_t *cx, uint32_t *cy)
{
	if (device->curSwapChain) {
		*cx = device->curSwapChain->target.width;
		*cy = device->curSwapChain->target.height;
	} else {
		blog(LOG_ERROR, "device_get_size (D3D11): no active swap");
		*cx = 0;
		*cy = 0;
	}
}

D3D11_EXPORT uint32_t device_get_width(const gs_device_t *device)
{
	if (device->curSwapChain)
		return device->curSwapChain->target.width;
	blog(LOG_ERROR, "device_get_size (D3D11): no active swap");
	return 0;
}

D3D11_EXPORT uint32_t device_get_height(const gs_device_t *device)
{
	if (device->curSwapChain)
		return device->curSwapChain->target.height;
	blog(LOG_ERROR, "device_get_size (D3D11): no active swap");
	return 0;
}

// S_OK means that no override is set, so S_OK itself cannot be forced. The value is shared by all
// devices.
static HRESULT present_result_override = S_OK;

void device_set_present_result_override(HRESULT hr)
{
	present_result_override = hr;
}

D3D11_EXPORT void device_present(gs_device_t *device)
{
	gs_swap_chain *const curSwapChain = device->curSwapChain;
	if (!curSwapChain) {
		blog(LOG_WARNING, "device_present (D3D11): No active swap");
		return;
	}

	device->context->OMSetRenderTargets(0, nullptr, nullptr);
	device->curFramebufferInvalidated = true;

	// Chains with a waitable object present on the vertical blank; the others present at once.
	const UINT interval = curSwapChain->hWaitable ? 1 : 0;
	HRESULT hr = curSwapChain->swap->Present(interval, 0);
	// The override works for one present only. Set to DXGI_ERROR_DEVICE_REMOVED, it sends the next
	// call into RebuildDevice even if Present itself succeeded.
	if (present_result_override != S_OK) {
		hr = present_result_override;
		present_result_override = S_OK;
	}
	if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET)
		device->RebuildDevice();
}

D3D11_EXPORT bool device_is_present_ready(gs_device_t *device)
{
	gs_swap_chain *const curSwapChain = device->curSwapChain;
	if (!curSwapChain) {
		blog(LOG_WARNING, "device_is_present_ready (D3D11): No active swap");
		return false;
	}
	// A zero timeout makes this a poll that never blocks. Chains without a waitable object always
	// count as ready.
	if (curSwapChain->hWaitable)
		return WaitForSingleObject(curSwapChain->hWaitable, 0) == WAIT_OBJECT_0;
	return true;
}
