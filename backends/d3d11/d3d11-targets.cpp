// Render targets, viewport, scissor, projection, clears, copies, staging, scene and frame
// brackets, debug markers and GPU timers.

#include "d3d11-subsystem.h"

#include <d3d9.h>

#include "foundation/os-text.h"

// ---------------------------------------------------------------------------
// Targets

void device_set_render_target_internal(gs_device_t *device, gs_texture_t *tex, gs_zstencil_t *zstencil,
				       gs_color_space space)
{
	// Null stands for the loaded swap chain's own target or depth buffer. Without a swap chain
	// null stays null and leaves that slot empty.
	if (device->curSwapChain) {
		if (!tex)
			tex = &device->curSwapChain->target;
		if (!zstencil)
			zstencil = &device->curSwapChain->zs;
	}

	// Rebinding the same pair may still change the colour space. This needs no framebuffer
	// invalidation, since the views stay the same.
	if (device->curRenderTarget == tex && device->curZStencilBuffer == zstencil)
		device->curColorSpace = space;

	// Cube textures need a side and go through device_set_cube_render_target. Null passes this
	// test, so targets can be unbound.
	if (tex && tex->type != GS_TEXTURE_2D) {
		blog(LOG_ERROR, "device_set_render_target_internal (D3D11): texture is not a 2D texture");
		return;
	}

	gs_texture_2d *const tex2d = static_cast<gs_texture_2d *>(tex);
	// The side is compared too, because the previous target may have been a cube face. Nothing is
	// bound here: the new targets are only recorded, and the invalidated flag marks them as
	// pending.
	if (device->curRenderTarget != tex2d || device->curRenderSide != 0 || device->curZStencilBuffer != zstencil) {
		device->curRenderTarget = tex2d;
		device->curZStencilBuffer = zstencil;
		device->curRenderSide = 0;
		device->curColorSpace = space;
		device->curFramebufferInvalidated = true;
	}
}

D3D11_EXPORT void device_set_render_target(gs_device_t *device, gs_texture_t *tex, gs_zstencil_t *zstencil)
{
	// Callers that name no colour space get sRGB.
	device_set_render_target_internal(device, tex, zstencil, GS_CSPACE_SRGB);
}

D3D11_EXPORT void device_set_render_target_with_color_space(gs_device_t *device, gs_texture_t *tex,
							    gs_zstencil_t *zstencil, gs_color_space space)
{
	device_set_render_target_internal(device, tex, zstencil, space);
}

D3D11_EXPORT void device_set_cube_render_target(gs_device_t *device, gs_texture_t *tex, int side,
						gs_zstencil_t *zstencil)
{
	if (device->curSwapChain) {
		if (!tex) {
			tex = &device->curSwapChain->target;
			side = 0;
		}
		if (!zstencil)
			zstencil = &device->curSwapChain->zs;
	}

	// Comparing the side matters here: moving from face 0 to face 1 of the same cube is a real
	// change of target.
	if (device->curRenderTarget == tex && device->curRenderSide == side && device->curZStencilBuffer == zstencil)
		return;

	if (!tex || tex->type != GS_TEXTURE_CUBE) {
		blog(LOG_ERROR, "device_set_cube_render_target (D3D11): texture is not a cube texture");
		return;
	}

	device->curRenderTarget = static_cast<gs_texture_2d *>(tex);
	device->curZStencilBuffer = zstencil;
	// The side is the index into the texture's renderTarget arrays, which hold one view per face,
	// so it must lie between 0 and 5.
	device->curRenderSide = side;
	device->curColorSpace = GS_CSPACE_SRGB;
	device->curFramebufferInvalidated = true;
}

D3D11_EXPORT gs_texture_t *device_get_render_target(const gs_device_t *device)
{
	// The swap chain's own target is reported as null, the same value that selects it in the
	// setters. A caller can therefore save the result and restore it later, even if another swap
	// chain has been loaded in between.
	if (device->curSwapChain && device->curRenderTarget == &device->curSwapChain->target)
		return nullptr;
	return device->curRenderTarget;
}

D3D11_EXPORT gs_zstencil_t *device_get_zstencil_target(const gs_device_t *device)
{
	// Same convention as device_get_render_target: null means the swap chain's own depth buffer.
	if (device->curSwapChain && device->curZStencilBuffer == &device->curSwapChain->zs)
		return nullptr;
	return device->curZStencilBuffer;
}

D3D11_EXPORT gs_color_space device_get_color_space(gs_device_t *device)
{
	return device->curColorSpace;
}

D3D11_EXPORT void device_enable_framebuffer_srgb(gs_device_t *device, bool enable)
{
	// The setting selects between the normal and the linear render-target view, so a change means
	// the targets must be bound again.
	if (device->curFramebufferSrgb != enable) {
		device->curFramebufferSrgb = enable;
		device->curFramebufferInvalidated = true;
	}
}

D3D11_EXPORT bool device_framebuffer_srgb_enabled(gs_device_t *device)
{
	return device->curFramebufferSrgb;
}

// ---------------------------------------------------------------------------
// Viewport, scissor, projection

D3D11_EXPORT void device_set_viewport(gs_device_t *device, int x, int y, int width, int height)
{
	D3D11_VIEWPORT vp = {};
	vp.TopLeftX = (float)x;
	vp.TopLeftY = (float)y;
	vp.Width = (float)width;
	vp.Height = (float)height;
	vp.MinDepth = 0.0f;
	vp.MaxDepth = 1.0f;
	device->context->RSSetViewports(1, &vp);

	// Kept so that device_get_viewport can answer with the integers given here, without asking the
	// context.
	device->viewport = {x, y, width, height};
}

D3D11_EXPORT void device_get_viewport(const gs_device_t *device, gs_rect *rect)
{
	*rect = device->viewport;
}

D3D11_EXPORT void device_set_scissor_rect(gs_device_t *device, const gs_rect *rect)
{
	// A null rectangle turns scissoring off. The rectangle set earlier stays in the context but
	// has no effect while the rasterizer state has scissoring disabled.
	device->rasterState.scissor_enabled = rect != nullptr;
	if (rect) {
		D3D11_RECT d3drect;
		d3drect.left = rect->x;
		d3drect.top = rect->y;
		// Direct3D takes edges, not sizes: x 10 with cx 100 gives left 10 and right 110, and the
		// right edge is exclusive.
		d3drect.right = rect->x + rect->cx;
		d3drect.bottom = rect->y + rect->cy;
		device->context->RSSetScissorRects(1, &d3drect);
	}
	// The enable switch is part of the rasterizer state object, so the change is only flagged
	// here, while the rectangle itself is set at once.
	device->rasterStateChanged = true;
}

// Maps left..right to -1..1, top..bottom to 1..-1 and zNear..zFar to 0..1, with the translation in
// the t row. For left 0 and right 1920, x.x is 2/1920 and t.x is -1, so x = 1920 lands on 1.
// Opposite edges must differ, or the divisions have a zero divisor.
D3D11_EXPORT void device_ortho(gs_device_t *device, float left, float right, float top, float bottom, float zNear,
			       float zFar)
{
	matrix4 &dst = device->curProjMatrix;
	const float rml = right - left;
	const float bmt = bottom - top;
	const float fmn = zFar - zNear;

	memset(&dst, 0, sizeof(dst));
	dst.x.x = 2.0f / rml;
	dst.t.x = (left + right) / -rml;
	dst.y.y = 2.0f / -bmt;
	dst.t.y = (bottom + top) / bmt;
	dst.z.z = 1.0f / fmn;
	dst.t.z = zNear / -fmn;
	dst.t.w = 1.0f;
}

// Perspective version of device_ortho: z.w = 1 copies the view depth into w, and the later
// division by w shrinks distant points. Depth zNear gives 0. Depth zFar gives zFar before the
// division and 1 after it. With zNear 1 and zFar 101, z.z is 1.01 and t.z is -1.01.
D3D11_EXPORT void device_frustum(gs_device_t *device, float left, float right, float top, float bottom, float zNear,
				 float zFar)
{
	matrix4 &dst = device->curProjMatrix;
	const float rml = right - left;
	const float bmt = bottom - top;
	const float fmn = zFar - zNear;
	const float nearx2 = 2.0f * zNear;

	memset(&dst, 0, sizeof(dst));
	dst.x.x = nearx2 / rml;
	dst.z.x = (left + right) / -rml;
	dst.y.y = nearx2 / -bmt;
	dst.z.y = (bottom + top) / bmt;
	dst.z.z = zFar / fmn;
	dst.z.w = 1.0f;
	dst.t.z = (zNear * zFar) / -fmn;
}

// Saves a copy and leaves the current matrix in place, so the caller can go on from it or replace
// it.
D3D11_EXPORT void device_projection_push(gs_device_t *device)
{
	device->projStack.push_back(device->curProjMatrix);
}

D3D11_EXPORT void device_projection_pop(gs_device_t *device)
{
	// A pop without a matching push leaves the current matrix as it is.
	if (device->projStack.empty())
		return;
	device->curProjMatrix = device->projStack.back();
	device->projStack.pop_back();
}

// ---------------------------------------------------------------------------
// Clears and copies

D3D11_EXPORT void device_clear(gs_device_t *device, uint32_t clear_flags, const vec4 *color, float depth,
			       uint8_t stencil)
{
	// Clears go straight to the views of the recorded targets, so they work even if those targets
	// have not been bound to the context yet.
	if (device->curRenderTarget && (clear_flags & GS_CLEAR_COLOR_BIT)) {
		const int side = device->curRenderSide;
		ID3D11RenderTargetView *rtv = device->curFramebufferSrgb
						      ? device->curRenderTarget->renderTargetLinear[side].get()
						      : device->curRenderTarget->renderTarget[side].get();
		// A bound texture without a render-target view cannot be cleared.
		if (rtv)
			device->context->ClearRenderTargetView(rtv, color->ptr);
	}

	// A released depth buffer, such as that of a swap chain without a depth format, has no view
	// and is skipped.
	if (device->curZStencilBuffer && device->curZStencilBuffer->view) {
		uint32_t flags = 0;
		if (clear_flags & GS_CLEAR_DEPTH_BIT)
			flags |= D3D11_CLEAR_DEPTH;
		if (clear_flags & GS_CLEAR_STENCIL_BIT)
			flags |= D3D11_CLEAR_STENCIL;
		// Depth and stencil are cleared in one call, and a request for colour alone makes no call
		// at all.
		if (flags)
			device->context->ClearDepthStencilView(device->curZStencilBuffer->view.get(), flags, depth,
							       stencil);
	}
}

// Errors are thrown as string literals, so callers must catch const char *. Six zeros select a
// copy of the whole resource with all its levels; anything else copies a box from the top level
// only.
void device_copy_tex(gs_device_t *device, ID3D11Texture2D *dst, uint32_t dst_x, uint32_t dst_y, gs_texture_t *src,
		     uint32_t src_x, uint32_t src_y, uint32_t src_w, uint32_t src_h)
{
	if (src->type != GS_TEXTURE_2D)
		throw "Source texture must be a 2D texture";

	gs_texture_2d *tex2d = static_cast<gs_texture_2d *>(src);
	if (dst_x == 0 && dst_y == 0 && src_x == 0 && src_y == 0 && src_w == 0 && src_h == 0) {
		device->context->CopyResource(dst, tex2d->texture.get());
	} else {
		D3D11_BOX sbox;
		sbox.left = src_x;
		// The box's right, bottom and back edges are exclusive: src_x 16 with src_w 64 gives 16 to
		// 80. A 2D texture is one slice deep, hence front 0 and back 1.
		sbox.right = src_x + src_w;
		sbox.top = src_y;
		sbox.bottom = src_y + src_h;
		sbox.front = 0;
		sbox.back = 1;
		device->context->CopySubresourceRegion(dst, 0, dst_x, dst_y, 0, tex2d->texture.get(), 0, &sbox);
	}
}

D3D11_EXPORT void device_copy_texture_region(gs_device_t *device, gs_texture_t *dst, uint32_t dst_x, uint32_t dst_y,
					     gs_texture_t *src, uint32_t src_x, uint32_t src_y, uint32_t src_w,
					     uint32_t src_h)
{
	try {
		if (!src)
			throw "Source texture is NULL";
		if (!dst)
			throw "Destination texture is NULL";
		if (src->type != GS_TEXTURE_2D || dst->type != GS_TEXTURE_2D)
			throw "Source and destination textures must be a 2D textures";

		gs_texture_2d *src2d = static_cast<gs_texture_2d *>(src);
		gs_texture_2d *dst2d = static_cast<gs_texture_2d *>(dst);

		// Compares copy classes, not formats, because a copy moves raw bits and does not convert
		// them.
		if (dxgi_format_copy_class(dst->format) != dxgi_format_copy_class(src->format))
			throw "Source and destination formats do not match";

		// A zero size means the rest of the source from the offset on: for a width of 1920 and
		// src_x 100, 1820 texels.
		const uint32_t copyWidth = src_w ? src_w : (src2d->width - src_x);
		const uint32_t copyHeight = src_h ? src_h : (src2d->height - src_y);

		const uint32_t dstWidth = dst2d->width - dst_x;
		const uint32_t dstHeight = dst2d->height - dst_y;

		// The offset tests are needed because the subtractions above are unsigned. With a width of
		// 100 and dst_x 120, dstWidth wraps to 4294967276 and would pass the size test by itself.
		if (dst_x > dst2d->width || dst_y > dst2d->height || dstWidth < copyWidth || dstHeight < copyHeight)
			throw "Destination texture region is not big enough to hold the source region";

		if (dst_x == 0 && dst_y == 0 && src_x == 0 && src_y == 0 && src_w == 0 && src_h == 0) {
			device_copy_tex(device, dst2d->texture.get(), 0, 0, src, 0, 0, 0, 0);
			return;
		}

		// Passes the resolved sizes, since a zero src_w together with an offset would give
		// device_copy_tex an empty box.
		device_copy_tex(device, dst2d->texture.get(), dst_x, dst_y, src, src_x, src_y, copyWidth,
				copyHeight);
	} catch (const char *error) {
		blog(LOG_ERROR, "device_copy_texture (D3D11): %s", error);
	}
}

D3D11_EXPORT void device_copy_texture(gs_device_t *device, gs_texture_t *dst, gs_texture_t *src)
{
	device_copy_texture_region(device, dst, 0, 0, src, 0, 0, 0, 0);
}

D3D11_EXPORT void device_stage_texture(gs_device_t *device, gs_stagesurf_t *dst, gs_texture_t *src)
{
	try {
		if (!src)
			throw "Source texture is NULL";
		if (src->type != GS_TEXTURE_2D)
			throw "Source texture must be a 2D texture";
		if (!dst)
			throw "Destination surface is NULL";

		gs_texture_2d *src2d = static_cast<gs_texture_2d *>(src);
		// A staging surface of unknown format accepts any source; otherwise the formats must be
		// identical.
		if (dst->format != GS_FMT_UNKNOWN && dst->format != src->format)
			throw "Source and destination formats do not match";
		// The copy below takes the whole resource, and CopyResource requires equal dimensions.
		if (dst->width != src2d->width || dst->height != src2d->height)
			throw "Source and destination must have the same dimensions";

		device_copy_tex(device, dst->texture.get(), 0, 0, src, 0, 0, 0, 0);
	} catch (const char *error) {
		blog(LOG_ERROR, "device_copy_texture (D3D11): %s", error);
	}
}

// ---------------------------------------------------------------------------
// Frame and scene brackets, markers

D3D11_EXPORT void device_begin_frame(gs_device_t *device)
{
	duplicators_begin_frame(device);
}

D3D11_EXPORT void device_end_scene(gs_device_t *device)
{
	(void)device;
}

D3D11_EXPORT void device_flush(gs_device_t *device)
{
	device->context->Flush();
}

typedef int(WINAPI *perf_begin_fn)(D3DCOLOR, const WCHAR *);
typedef int(WINAPI *perf_end_fn)(void);

// The marker calls live in d3d9.dll; bound once so the back end loads without it.
static HMODULE d3d9_module()
{
	// Loaded on the first call and never freed, so the function pointers taken from it stay valid.
	// A failed load is remembered as null and not tried again.
	static HMODULE module = LoadLibraryW(L"d3d9.dll");
	return module;
}

D3D11_EXPORT void device_debug_marker_begin(gs_device_t *device, const char *markername, const float color[4])
{
	(void)device;
	// Looked up once; if the library or the function is missing, markers silently do nothing.
	static perf_begin_fn begin =
		d3d9_module() ? (perf_begin_fn)(void *)GetProcAddress(d3d9_module(), "D3DPERF_BeginEvent") : nullptr;
	if (!begin)
		return;

	wchar_t wide[64];
	// The last argument counts elements, 64 here, not bytes.
	os_utf8_to_wcs(markername, 0, wide, sizeof(wide) / sizeof(wide[0]));

	// D3DCOLOR is packed as alpha, red, green, blue from the top byte down, while the input array
	// is in RGBA order. The input {1, 0.5, 0, 1} becomes 0xFFFF7F00. Components are expected in
	// 0..1, as the cast to a byte does not clamp.
	const D3DCOLOR packed = ((DWORD)(uint8_t)(int)(color[3] * 255.0f) << 24) |
				((DWORD)(uint8_t)(int)(color[0] * 255.0f) << 16) |
				((DWORD)(uint8_t)(int)(color[1] * 255.0f) << 8) |
				(DWORD)(uint8_t)(int)(color[2] * 255.0f);
	begin(packed, wide);
}

D3D11_EXPORT void device_debug_marker_end(gs_device_t *device)
{
	(void)device;
	static perf_end_fn end =
		d3d9_module() ? (perf_end_fn)(void *)GetProcAddress(d3d9_module(), "D3DPERF_EndEvent") : nullptr;
	if (end)
		end();
}

// ---------------------------------------------------------------------------
// Timers

static void create_query(ID3D11Device *dev, D3D11_QUERY type, com_ptr<ID3D11Query> &query)
{
	D3D11_QUERY_DESC desc = {type, 0};
	const HRESULT hr = dev->CreateQuery(&desc, query.put());
	if (FAILED(hr))
		throw HRError("Failed to create timer", hr);
}

// Also called by the constructor, so first creation and re-creation on another device take the
// same path.
void gs_timer::Rebuild(ID3D11Device *dev)
{
	create_query(dev, D3D11_QUERY_TIMESTAMP, query_begin);
	create_query(dev, D3D11_QUERY_TIMESTAMP, query_end);
}

gs_timer::gs_timer(gs_device_t *device) : gs_obj(device, GS_OBJ_TIMER)
{
	Rebuild(device->device.get());
}

// The disjoint query supplies what the two timestamps of a gs_timer lack: the tick frequency and
// whether the counter was reliable.
void gs_timer_range::Rebuild(ID3D11Device *dev)
{
	create_query(dev, D3D11_QUERY_TIMESTAMP_DISJOINT, query_disjoint);
}

gs_timer_range::gs_timer_range(gs_device_t *device) : gs_obj(device, GS_OBJ_TIMER_RANGE)
{
	Rebuild(device->device.get());
}

D3D11_EXPORT void gs_timer_destroy(gs_timer_t *timer)
{
	delete timer;
}

D3D11_EXPORT void gs_timer_begin(gs_timer_t *timer)
{
	// Timestamp queries have no Begin. End records the time at which the GPU reaches this point,
	// so the start of a timer is an End as well.
	timer->device->context->End(timer->query_begin.get());
}

D3D11_EXPORT void gs_timer_end(gs_timer_t *timer)
{
	timer->device->context->End(timer->query_end.get());
}

// Waits until the GPU has the query's data; false on an error.
static bool get_query_data(ID3D11DeviceContext *context, ID3D11Query *query, void *data, UINT size)
{
	HRESULT hr;
	// S_FALSE means the result is not ready. Passing 0 as flags lets GetData flush pending
	// commands, without which the loop could wait for work that was never submitted. The calling
	// thread spins meanwhile, so an early call stalls until the GPU catches up.
	while ((hr = context->GetData(query, data, size, 0)) == S_FALSE)
		;
	return SUCCEEDED(hr);
}

D3D11_EXPORT bool gs_timer_get_data(gs_timer_t *timer, uint64_t *ticks)
{
	ID3D11DeviceContext *context = timer->device->context.get();
	uint64_t begin = 0, end = 0;
	// Both results are fetched before either is judged. On failure ticks is left untouched.
	const bool ok_begin = get_query_data(context, timer->query_begin.get(), &begin, sizeof(begin));
	const bool ok_end = get_query_data(context, timer->query_end.get(), &end, sizeof(end));
	if (!ok_begin || !ok_end)
		return false;
	*ticks = end - begin;
	return true;
}

D3D11_EXPORT void gs_timer_range_destroy(gs_timer_range_t *range)
{
	delete range;
}

D3D11_EXPORT void gs_timer_range_begin(gs_timer_range_t *range)
{
	// Unlike timestamps, a disjoint query spans an interval and needs both Begin and End. The
	// timers it is to vouch for have to run between the two.
	range->device->context->Begin(range->query_disjoint.get());
}

D3D11_EXPORT void gs_timer_range_end(gs_timer_range_t *range)
{
	range->device->context->End(range->query_disjoint.get());
}

D3D11_EXPORT bool gs_timer_range_get_data(gs_timer_range_t *range, bool *disjoint, uint64_t *frequency)
{
	D3D11_QUERY_DATA_TIMESTAMP_DISJOINT data;
	// The outputs are written only on success. Dividing a timer's ticks by this frequency gives
	// seconds: 50,000 ticks at 10,000,000 per second are 5 ms. If disjoint is set, the ticks
	// measured inside the range should be thrown away.
	if (!get_query_data(range->device->context.get(), range->query_disjoint.get(), &data, sizeof(data)))
		return false;
	*disjoint = data.Disjoint != 0;
	*frequency = data.Frequency;
	return true;
}
