// Recovery from a removed or reset device: every object keeps its address and makes its
// native resources again on a new device from what it kept at creation.

#include "d3d11-subsystem.h"

// Brings the backend back after the Direct3D device is lost. RebuildDevice first tells the
// registered callbacks to let go, then releases the native resources of each listed object,
// creates a new device and walks the list again to rebuild each object from its saved descriptions
// and data. After that it clears the record of what is bound, recreates the cached state objects
// and calls the callbacks with the new device. The helpers and Rebuild methods above it throw on
// failure, and RebuildDevice turns the exception into a crash report.
template <typename Tex>
static void create_views(Tex *tex, ID3D11Device *dev, const char *srv_msg, const char *linear_msg)
{
	HRESULT hr = dev->CreateShaderResourceView(tex->texture.get(), &tex->viewDesc, tex->shaderRes.put());
	if (FAILED(hr))
		throw HRError(srv_msg, hr);
	// When both views would have the same format they share one object. A BGRA texture needs two,
	// because its linear view is the sRGB format.
	if (tex->viewDesc.Format == tex->viewDescLinear.Format) {
		com_set(tex->shaderResLinear, tex->shaderRes.get());
	} else {
		hr = dev->CreateShaderResourceView(tex->texture.get(), &tex->viewDescLinear, tex->shaderResLinear.put());
		if (FAILED(hr))
			throw HRError(linear_msg, hr);
	}
}

// A keyed-mutex texture takes its shared handle again and starts acquired, as at creation.
template <typename Tex> static void reacquire_keyed_mutex(Tex *tex, UINT misc_flags)
{
	// The lock belonged to the old texture, so it counts as not held until the new one is acquired
	// below.
	tex->acquired = false;
	if (!(misc_flags & D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX))
		return;
	com_ptr<IDXGIResource> res;
	if (FAILED(com_query(tex->texture.get(), res)))
		return;
	HANDLE handle;
	// The new texture has a new handle, so anyone who kept the old value must fetch it again.
	// Shared handles have only 32 significant bits, which makes the narrowing lossless.
	if (SUCCEEDED(res->GetSharedHandle(&handle)))
		tex->sharedHandle = (uint32_t)(uintptr_t)handle;
	com_ptr<IDXGIKeyedMutex> km;
	// Waits without limit for key 0, the key a newly created mutex is released with. The test is
	// for S_OK and not SUCCEEDED, because an abandoned or timed-out wait returns a positive code
	// that SUCCEEDED would accept.
	if (SUCCEEDED(com_query(tex->texture.get(), km)) && km->AcquireSync(0, INFINITE) == S_OK)
		tex->acquired = true;
}

// The 2x2 BGRA stand-in for a shared texture that no longer opens: its formats and views.
template <typename Tex> static void set_fallback_formats(Tex *tex, D3D11_SRV_DIMENSION dimension)
{
	static const gs_color_format format = GS_FMT_BGRA;
	tex->dxgiFormatResource = dxgi_format_resource(format);
	tex->dxgiFormatView = dxgi_format_view(format);
	tex->dxgiFormatViewLinear = dxgi_format_view_linear(format);
	tex->levels = 1;

	// Clears what was left from the lost texture's view, such as a different first mip level.
	tex->viewDesc = {};
	tex->viewDesc.Format = tex->dxgiFormatView;
	tex->viewDesc.ViewDimension = dimension;
	// Texture2D and Texture3D views keep their mip count at the same place.
	tex->viewDesc.Texture2D.MipLevels = 1;

	tex->viewDescLinear = tex->viewDesc;
	tex->viewDescLinear.Format = tex->dxgiFormatViewLinear;
	tex->isShared = false;
}

void gs_texture_2d::RebuildSharedTextureFallback()
{
	td = {};
	td.Width = 2;
	td.Height = 2;
	td.MipLevels = 1;
	td.Format = DXGI_FORMAT_B8G8R8A8_TYPELESS;
	td.ArraySize = 1;
	td.SampleDesc.Count = 1;
	td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	width = td.Width;
	height = td.Height;
	set_fallback_formats(this, D3D11_SRV_DIMENSION_TEXTURE2D);
}

// Opens or creates the texture first, because the views, render targets, GDI surface and mutex are
// all derived from it.
void gs_texture_2d::Rebuild(ID3D11Device *dev)
{
	HRESULT hr;
	if (isShared) {
		hr = dev->OpenSharedResource((HANDLE)(uintptr_t)sharedHandle, __uuidof(ID3D11Texture2D),
					     (void **)texture.put());
		if (FAILED(hr)) {
			blog(LOG_WARNING, "Failed to rebuild shared texture: 0x%08lX", (unsigned long)hr);
			RebuildSharedTextureFallback();
		}
	}

	if (!isShared) {
		// Only the data kept in memory is restored. A texture without any, such as a render
		// target, comes back without its former contents.
		hr = dev->CreateTexture2D(&td, data.empty() ? nullptr : srd.data(), texture.put());
		if (FAILED(hr))
			throw HRError("Failed to create 2D texture", hr);
	}

	create_views(this, dev, "Failed to create SRV", "Failed to create linear SRV");

	if (isRenderTarget)
		InitRenderTargets();

	if (isGDICompatible) {
		hr = com_query(texture.get(), gdiSurface);
		if (FAILED(hr))
			throw HRError("Failed to create GDI surface", hr);
	}

	reacquire_keyed_mutex(this, td.MiscFlags);
}

// Rebuilds both halves of a two-plane texture, which share one native texture and differ in their
// views. The caller has checked that pairedTexture is set.
void gs_texture_2d::RebuildPaired_Y(ID3D11Device *dev)
{
	gs_texture_2d *tex_uv = pairedTexture;
	HRESULT hr = dev->CreateTexture2D(&td, nullptr, texture.put());
	if (FAILED(hr))
		throw HRError("Failed to create 2D texture", hr);

	create_views(this, dev, "Failed to create Y SRV", "Failed to create linear Y SRV");
	if (isRenderTarget)
		InitRenderTargets();

	// The UV half must hold the new texture before its rebuild, since its views are made from it.
	com_set(tex_uv->texture, texture.get());
	tex_uv->RebuildPaired_UV(dev);

	reacquire_keyed_mutex(this, td.MiscFlags);
}

// Creates views and targets only; RebuildPaired_Y has to have set the texture first.
void gs_texture_2d::RebuildPaired_UV(ID3D11Device *dev)
{
	create_views(this, dev, "Failed to create UV SRV", "Failed to create linear UV SRV");
	if (isRenderTarget)
		InitRenderTargets();
}

void gs_texture_3d::RebuildSharedTextureFallback()
{
	td = {};
	td.Width = 2;
	td.Height = 2;
	td.Depth = 2;
	td.MipLevels = 1;
	td.Format = DXGI_FORMAT_B8G8R8A8_TYPELESS;
	td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	width = td.Width;
	height = td.Height;
	depth = td.Depth;
	set_fallback_formats(this, D3D11_SRV_DIMENSION_TEXTURE3D);
}

// Follows the 2D path, including the fall-through after a failed open, but has no render targets
// or GDI surface to restore.
void gs_texture_3d::Rebuild(ID3D11Device *dev)
{
	HRESULT hr;
	if (isShared) {
		hr = dev->OpenSharedResource((HANDLE)(uintptr_t)sharedHandle, __uuidof(ID3D11Texture3D),
					     (void **)texture.put());
		if (FAILED(hr)) {
			blog(LOG_WARNING, "Failed to rebuild shared texture: 0x%08lX", (unsigned long)hr);
			RebuildSharedTextureFallback();
		}
	}

	if (!isShared) {
		hr = dev->CreateTexture3D(&td, data.empty() ? nullptr : srd.data(), texture.put());
		if (FAILED(hr))
			throw HRError("Failed to create 3D texture", hr);
	}

	create_views(this, dev, "Failed to create 3D SRV", "Failed to create linear 3D SRV");
	reacquire_keyed_mutex(this, td.MiscFlags);
}

// Values set before the loss are dropped and the defaults put back, so callers must set their
// parameters again. Sampler overrides are cleared as well.
static void shader_params_to_defaults(gs_shader *shader)
{
	for (gs_shader_param &param : shader->params) {
		param.nextSampler = nullptr;
		param.curValue.clear();
		gs_shader_set_default(&param);
	}
}

static void rebuild_constants(gs_shader *shader, ID3D11Device *dev)
{
	// Direct3D does not accept a buffer of size zero, so a shader without constants gets none. Its
	// parameters are still reset.
	if (shader->constantSize) {
		const HRESULT hr = dev->CreateBuffer(&shader->bd, NULL, shader->constants.put());
		if (FAILED(hr))
			throw HRError("Failed to create constant buffer", hr);
	}
	shader_params_to_defaults(shader);
}

// Uses the compiled bytecode kept in data, so nothing is compiled again.
void gs_vertex_shader::Rebuild(ID3D11Device *dev)
{
	HRESULT hr = dev->CreateVertexShader(data.data(), data.size(), nullptr, shader.put());
	if (FAILED(hr))
		throw HRError("Failed to create vertex shader", hr);

	// Creating the layout needs the bytecode too, because Direct3D checks the elements against the
	// shader's input signature. A shader without vertex inputs has no layout.
	if (!layoutData.empty()) {
		hr = dev->CreateInputLayout(layoutData.data(), (UINT)layoutData.size(), data.data(), data.size(),
					    layout.put());
		if (FAILED(hr))
			throw HRError("Failed to create input layout", hr);
	}
	rebuild_constants(this, dev);
}

void gs_pixel_shader::Rebuild(ID3D11Device *dev)
{
	const HRESULT hr = dev->CreatePixelShader(data.data(), data.size(), nullptr, shader.put());
	if (FAILED(hr))
		throw HRError("Failed to create pixel shader", hr);
	// The samplers declared inside the shader are rebuilt along with it, matching the loop that
	// releases them in RebuildDevice.
	for (auto &sampler : samplers)
		sampler->sampler.Rebuild(dev);
	rebuild_constants(this, dev);
}

// Objects keep their addresses, so engine pointers stay good, but native pointers taken earlier do
// not. The function-level try covers the whole body, including the factory and adapter setup.
void gs_device::RebuildDevice()
try {
	ID3D11Device *dev = nullptr;
	gs_obj *obj = first_obj;

	blog(LOG_WARNING, "Device Remove/Reset!  Rebuilding all assets...");

	// Outside users go first, while the old device still exists, so that their references do not
	// keep it alive.
	for (const gs_device_loss_callbacks &callback : loss_callbacks)
		callback.device_loss_release(callback.data);

	while (obj) {
		// The kind recorded at construction selects the cast, so it must match the object's real
		// type. A new kind needs a case here and in the rebuild walk below.
		switch (obj->obj_kind) {
		case GS_OBJ_VERTEX_BUFFER:
			((gs_vertex_buffer *)obj)->Release();
			break;
		case GS_OBJ_INDEX_BUFFER:
			((gs_index_buffer *)obj)->Release();
			break;
		case GS_OBJ_TEXTURE_2D:
			((gs_texture_2d *)obj)->Release();
			break;
		case GS_OBJ_ZSTENCIL_BUFFER:
			((gs_zstencil_buffer *)obj)->Release();
			break;
		case GS_OBJ_STAGE_SURFACE:
			((gs_stage_surface *)obj)->Release();
			break;
		case GS_OBJ_SAMPLER_STATE:
			((gs_sampler_state *)obj)->Release();
			break;
		case GS_OBJ_VERTEX_SHADER:
			((gs_vertex_shader *)obj)->Release();
			break;
		case GS_OBJ_PIXEL_SHADER:
			((gs_pixel_shader *)obj)->Release();
			for (auto &sampler : ((gs_pixel_shader *)obj)->samplers)
				sampler->sampler.Release();
			break;
		case GS_OBJ_DUPLICATOR:
			((gs_duplicator *)obj)->Release();
			break;
		case GS_OBJ_SWAP_CHAIN:
			((gs_swap_chain *)obj)->Release();
			break;
		case GS_OBJ_TIMER:
			((gs_timer *)obj)->Release();
			break;
		case GS_OBJ_TIMER_RANGE:
			((gs_timer_range *)obj)->Release();
			break;
		case GS_OBJ_TEXTURE_3D:
			((gs_texture_3d *)obj)->Release();
			break;
		}
		obj = obj->next;
	}

	// Cached states are not in the object list. Only the native object is dropped; the description
	// stays for recreation further down.
	for (auto &state : zstencilStates)
		state.state.reset();
	for (auto &state : rasterStates)
		state.state.reset();
	for (auto &state : blendStates)
		state.state.reset();

	// Unbinding makes the context drop its references, and the flush lets Direct3D carry out
	// destruction it had deferred. Both need the old context, so they come before the resets.
	context->ClearState();
	context->Flush();

	context.reset();
	device.reset();
	adapter.reset();
	factory.reset();

	// The adapter is looked up through the factory, so this order matters.
	InitFactory();
	InitAdapter(adpIdx);

	const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0};
	// An explicit adapter requires the UNKNOWN driver type. Feature levels are tried from the
	// first entry on, so hardware limited to 10.1 gets the second, and the count of 3 must match
	// the array.
	const HRESULT hr = D3D11CreateDevice(adapter.get(), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
					     D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, 3, D3D11_SDK_VERSION,
					     device.put(), nullptr, context.put());
	if (FAILED(hr))
		throw HRError("Failed to create device", hr);

	dev = device.get();

	obj = first_obj;
	while (obj) {
		switch (obj->obj_kind) {
		case GS_OBJ_VERTEX_BUFFER:
			((gs_vertex_buffer *)obj)->Rebuild();
			break;
		case GS_OBJ_INDEX_BUFFER:
			((gs_index_buffer *)obj)->Rebuild(dev);
			break;
		case GS_OBJ_TEXTURE_2D: {
			gs_texture_2d *tex = (gs_texture_2d *)obj;
			// A chroma half is skipped because its luma partner rebuilds it; handling it here as
			// well would give it a texture of its own.
			if (!tex->chroma) {
				if (tex->twoPlane && tex->pairedTexture)
					tex->RebuildPaired_Y(dev);
				else
					tex->Rebuild(dev);
			}
			break;
		}
		case GS_OBJ_ZSTENCIL_BUFFER:
			((gs_zstencil_buffer *)obj)->Rebuild(dev);
			break;
		case GS_OBJ_STAGE_SURFACE:
			((gs_stage_surface *)obj)->Rebuild(dev);
			break;
		case GS_OBJ_SAMPLER_STATE:
			((gs_sampler_state *)obj)->Rebuild(dev);
			break;
		case GS_OBJ_VERTEX_SHADER:
			((gs_vertex_shader *)obj)->Rebuild(dev);
			break;
		case GS_OBJ_PIXEL_SHADER:
			((gs_pixel_shader *)obj)->Rebuild(dev);
			break;
		case GS_OBJ_DUPLICATOR:
			// Starting desktop duplication can fail for outside reasons, so a failure leaves this
			// one object released and the recovery goes on.
			try {
				((gs_duplicator *)obj)->Start();
			} catch (...) {
				((gs_duplicator *)obj)->Release();
			}
			break;
		case GS_OBJ_SWAP_CHAIN:
			((gs_swap_chain *)obj)->Rebuild(dev);
			break;
		case GS_OBJ_TIMER:
			((gs_timer *)obj)->Rebuild(dev);
			break;
		case GS_OBJ_TIMER_RANGE:
			((gs_timer_range *)obj)->Rebuild(dev);
			break;
		case GS_OBJ_TEXTURE_3D:
			((gs_texture_3d *)obj)->Rebuild(dev);
			break;
		}
		obj = obj->next;
	}

	// The new context has nothing bound. Keeping the old record would make later calls take a
	// resource as already set and skip binding it, so callers have to set their targets, shaders
	// and buffers again.
	curRenderTarget = nullptr;
	curZStencilBuffer = nullptr;
	curRenderSide = 0;
	memset(&curTextures, 0, sizeof(curTextures));
	memset(&curSamplers, 0, sizeof(curSamplers));
	curVertexBuffer = nullptr;
	curIndexBuffer = nullptr;
	curVertexShader = nullptr;
	curPixelShader = nullptr;
	curSwapChain = nullptr;
	// Marks the pipeline states as changed, so they are applied again and not assumed to be in
	// place.
	zstencilStateChanged = true;
	rasterStateChanged = true;
	blendStateChanged = true;
	// These pointed at the state objects released above and would otherwise dangle.
	curDepthStencilState = nullptr;
	curRasterState = nullptr;
	curBlendState = nullptr;
	curToplogy = D3D11_PRIMITIVE_TOPOLOGY_UNDEFINED;
	lastVertexBuffer = nullptr;
	lastVertexShader = nullptr;

	// Each entry is refilled in place from its saved description, so the cache keeps its order and
	// size.
	for (auto &state : zstencilStates) {
		const HRESULT hr_s = device->CreateDepthStencilState(&state.dsd, state.state.put());
		if (FAILED(hr_s))
			throw HRError("Failed to create depth stencil state", hr_s);
	}
	for (auto &state : rasterStates) {
		const HRESULT hr_s = device->CreateRasterizerState(&state.rd, state.state.put());
		if (FAILED(hr_s))
			throw HRError("Failed to create rasterizer state", hr_s);
	}
	for (auto &state : blendStates) {
		const HRESULT hr_s = device->CreateBlendState(&state.bd, state.state.put());
		if (FAILED(hr_s))
			throw HRError("Failed to create blend state", hr_s);
	}

	// Runs last, so a callback finds the objects and states already rebuilt and can create its own
	// resources on the device it is given.
	for (const gs_device_loss_callbacks &callback : loss_callbacks)
		callback.device_loss_rebuild(device.get(), callback.data);
} catch (const char *error) {
	// A half-rebuilt device cannot be used, so failure ends in a crash report and not in a return
	// to the caller.
	bcrash("Failed to recreate D3D11: %s", error);
} catch (const HRError &error) {
	bcrash("Failed to recreate D3D11: %s (%08lX)", error.str, (unsigned long)error.hr);
}

// ---------------------------------------------------------------------------
// Exports

D3D11_EXPORT void device_register_loss_callbacks(gs_device_t *device, const gs_device_loss_callbacks *callbacks)
{
	// Stores a copy, so the caller's struct may be temporary. RebuildDevice calls both functions
	// without a null check, so both must be set.
	device->loss_callbacks.emplace_back(*callbacks);
}

// Entries are identified by their data pointer alone, and an unknown one is ignored. This must not
// be called from inside a loss callback, because RebuildDevice is then iterating over the same
// list.
D3D11_EXPORT void device_unregister_loss_callbacks(gs_device_t *device, void *data)
{
	for (auto iter = device->loss_callbacks.begin(); iter != device->loss_callbacks.end(); ++iter) {
		if (iter->data == data) {
			device->loss_callbacks.erase(iter);
			// Erasing invalidates the iterator, so the loop must end here; with duplicate
			// registrations only the earliest goes.
			break;
		}
	}
}
