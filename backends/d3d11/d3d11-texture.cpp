// 2D, cube, GDI-compatible, shared, wrapped and two-plane textures, and volume textures.

#include "d3d11-subsystem.h"

#include <errno.h>

#include <algorithm>
#include <cmath>

// Creates textures and the views through which shaders and the output stage use them. Initial
// pixels take a fixed path: BackupTexture copies the caller's data into the object, InitSRD
// describes those copies level by level, and InitTexture hands the descriptions to Direct3D.
// Shader views follow, then render-target views where asked for. Textures that wrap or open an
// existing native one skip the upload and read their size and format from it. The exported
// functions check a texture's type before casting, because 2D, cube and volume textures share one
// handle type.
static uint32_t mip_size(uint32_t size, uint32_t level)
{
	const uint32_t s = size >> level;
	return s ? s : 1;
}

static uint32_t full_chain_levels(uint32_t size)
{
	// Counts halvings down to 1: for 1920, log2 is about 10.9, which gives 10 + 1 = 11 levels. A
	// size of 0 is treated as 1, since its logarithm is not finite.
	return (uint32_t)floor(log2((double)std::max(size, 1u))) + 1;
}

// ---------------------------------------------------------------------------
// 2D and cube textures

void gs_texture_2d::InitSRD(std::vector<D3D11_SUBRESOURCE_DATA> &srd_out)
{
	const uint32_t bpp = gs_get_format_bpp(format);
	// Must agree with the count in BackupTexture, which lays out data with the same formula, and
	// with the mip count requested in InitTexture. Zero levels or generated mipmaps mean a full
	// chain, whose length follows the larger side.
	const uint32_t actual_levels = (levels && !genMipmaps) ? levels : full_chain_levels(std::max(width, height));
	const uint32_t faces = type == GS_TEXTURE_CUBE ? 6 : 1;

	size_t idx = 0;
	// Direct3D numbers subresources face by face, with all levels of one face together. In a cube
	// with 3 levels, face 2 level 1 is entry 2 * 3 + 1 = 7.
	for (uint32_t face = 0; face < faces; face++) {
		for (uint32_t level = 0; level < actual_levels; level++) {
			D3D11_SUBRESOURCE_DATA record = {};
			// Each level's pitch follows its own width, which stops halving at 1.
			const uint32_t w = mip_size(width, level);
			const uint32_t h = mip_size(height, level);
			record.SysMemPitch = w * bpp / 8;
			record.SysMemSlicePitch = record.SysMemPitch * h;
			// Points into the vectors in data without copying, so data must stay unchanged for as
			// long as the records are in use.
			record.pSysMem = idx < data.size() && !data[idx].empty() ? data[idx].data() : nullptr;
			srd_out.push_back(record);
			idx++;
		}
	}
}

// Keeps private copies, so the caller may free its pixels afterwards. The pointer array holds one
// entry per face and given level, face by face.
void gs_texture_2d::BackupTexture(const uint8_t *const *data_in)
{
	const uint32_t faces = type == GS_TEXTURE_CUBE ? 6 : 1;
	const uint32_t bpp = gs_get_format_bpp(format);
	// With levels 0 the caller supplies just the top level of each face.
	const uint32_t given_levels = levels ? levels : 1;
	const uint32_t actual_levels = (levels && !genMipmaps) ? levels : full_chain_levels(std::max(width, height));

	// Levels the caller did not give (after a null pointer, or past the ones given for a
	// full chain) start out as zeros: the native texture needs data for every level.
	data.assign((size_t)faces * actual_levels, {});
	for (uint32_t face = 0; face < faces; face++) {
		// Reset for each face: a null pointer ends the given levels of that face, and the next one
		// starts afresh.
		bool more = true;
		for (uint32_t level = 0; level < actual_levels; level++) {
			// Source and destination use different strides. With levels 0 and an 8 by 8 cube, face
			// 2 is read from data_in[2] but stored at 2 * 4 + 0 = 8, because the full chain has 4
			// levels. The tests come before the array access, so entries after a null are not
			// read.
			const uint8_t *src = more && level < given_levels ? data_in[face * given_levels + level] : nullptr;
			more = src != nullptr;
			const size_t size = (size_t)mip_size(width, level) * mip_size(height, level) * bpp / 8;
			std::vector<uint8_t> &copy = data[(size_t)face * actual_levels + level];
			if (src)
				copy.assign(src, src + size);
			else
				copy.assign(std::max<size_t>(size, 1), 0);
		}
	}
}

// A keyed mutex when both sharing flags are given.
static UINT sharing_misc_flags(uint32_t flags)
{
	// GS_TEX_SHARED_ALT is tested first and is enough by itself to select the keyed mutex. Only
	// one flag is returned, since Direct3D does not allow the two sharing modes together.
	if (flags & GS_TEX_SHARED_ALT)
		return D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX;
	if (flags & GS_TEX_SHARED)
		return D3D11_RESOURCE_MISC_SHARED;
	return 0;
}

// A shared texture stays resident, hands out its handle, and with a keyed mutex starts
// out holding it.
template <typename Tex> static void init_sharing(Tex *tex)
{
	com_ptr<IDXGIResource> dxgi_res;
	tex->texture->SetEvictionPriority(DXGI_RESOURCE_PRIORITY_MAXIMUM);
	const HRESULT hr_res = com_query(tex->texture.get(), dxgi_res);
	// A missing interface only gives a warning and returns early, so the texture stays usable but
	// has no shared handle from here.
	if (FAILED(hr_res)) {
		blog(LOG_WARNING, "InitTexture: Failed to query interface: %08lX", (unsigned long)hr_res);
		return;
	}

	HANDLE handle;
	const HRESULT hr = dxgi_res->GetSharedHandle(&handle);
	if (FAILED(hr))
		blog(LOG_WARNING, "GetSharedHandle: Failed to get shared handle: %08lX", (unsigned long)hr);
	else
		tex->sharedHandle = (uint32_t)(uintptr_t)handle;

	if (tex->flags & GS_TEX_SHARED_ALT) {
		com_ptr<IDXGIKeyedMutex> km;
		const HRESULT hr_km = com_query(tex->texture.get(), km);
		if (FAILED(hr_km))
			throw HRError("Failed to query IDXGIKeyedMutex", hr_km);
		// A new keyed mutex starts out released with key 0, so this acquire has nothing to wait
		// for. The acquired flag then lets the first device_texture_release_sync hand the texture
		// over.
		km->AcquireSync(0, INFINITE);
		tex->acquired = true;
	}
}

void gs_texture_2d::InitTexture(const uint8_t *const *data_in)
{
	td = {};
	td.Width = width;
	td.Height = height;
	// Zero asks Direct3D for the full chain, down to 1 by 1.
	td.MipLevels = genMipmaps ? 0 : levels;
	td.ArraySize = type == GS_TEXTURE_CUBE ? 6 : 1;
	// Both planes live in one native texture, so its format covers the pair: P010 when the
	// object's own format is GS_FMT_R16, NV12 otherwise. The object's view formats then address
	// the luma plane.
	td.Format = twoPlane ? (format == GS_FMT_R16 ? DXGI_FORMAT_P010 : DXGI_FORMAT_NV12) : dxgiFormatResource;
	td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	td.SampleDesc.Count = 1;
	// CPU write access and dynamic usage go together; gs_texture_map depends on both.
	td.CPUAccessFlags = isDynamic ? D3D11_CPU_ACCESS_WRITE : 0;
	td.Usage = isDynamic ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_DEFAULT;

	if (type == GS_TEXTURE_CUBE)
		td.MiscFlags |= D3D11_RESOURCE_MISC_TEXTURECUBE;
	// Direct3D accepts the GDI-compatible flag only on textures that can be render targets, so the
	// bind flag is added even if the caller did not ask for it.
	if (isRenderTarget || isGDICompatible)
		td.BindFlags |= D3D11_BIND_RENDER_TARGET;
	if (isGDICompatible)
		td.MiscFlags |= D3D11_RESOURCE_MISC_GDI_COMPATIBLE;
	td.MiscFlags |= sharing_misc_flags(flags);

	// Without initial data the contents start undefined and no copy is kept.
	if (data_in) {
		BackupTexture(data_in);
		InitSRD(srd);
	}

	const HRESULT hr = device->device->CreateTexture2D(&td, data_in ? srd.data() : nullptr, texture.put());
	if (FAILED(hr))
		throw HRError("Failed to create 2D texture", hr);

	// gs_texture_get_dc and gs_texture_release_dc use this surface for the texture's lifetime.
	if (isGDICompatible) {
		const HRESULT hr_gdi = com_query(texture.get(), gdiSurface);
		if (FAILED(hr_gdi))
			throw HRError("Failed to create GDI surface", hr_gdi);
	}

	if (isShared)
		init_sharing(this);
}

void gs_texture_2d::InitResourceView()
{
	viewDesc = {};
	viewDesc.Format = dxgiFormatView;
	// -1 means every level from the top one down.
	const UINT mipLevels = (genMipmaps || !levels) ? (UINT)-1 : levels;
	if (type == GS_TEXTURE_CUBE) {
		viewDesc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURECUBE;
		viewDesc.TextureCube.MipLevels = mipLevels;
	} else {
		viewDesc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
		viewDesc.Texture2D.MipLevels = mipLevels;
	}

	HRESULT hr = device->device->CreateShaderResourceView(texture.get(), &viewDesc, shaderRes.put());
	if (FAILED(hr))
		throw HRError("Failed to create SRV", hr);

	// Same texture and levels, read through the second format; when the two formats are equal, one
	// view fills both members.
	viewDescLinear = viewDesc;
	viewDescLinear.Format = dxgiFormatViewLinear;
	if (dxgiFormatView == dxgiFormatViewLinear) {
		com_set(shaderResLinear, shaderRes.get());
	} else {
		hr = device->device->CreateShaderResourceView(texture.get(), &viewDescLinear, shaderResLinear.put());
		if (FAILED(hr))
			throw HRError("Failed to create linear SRV", hr);
	}
}

void gs_texture_2d::InitRenderTargets()
{
	HRESULT hr;
	// Render-target views cover the top level only. A 2D texture uses slot 0, a cube slots 0 to 5.
	if (type == GS_TEXTURE_2D) {
		D3D11_RENDER_TARGET_VIEW_DESC rtv = {};
		rtv.Format = dxgiFormatView;
		rtv.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
		rtv.Texture2D.MipSlice = 0;

		hr = device->device->CreateRenderTargetView(texture.get(), &rtv, renderTarget[0].put());
		if (FAILED(hr))
			throw HRError("Failed to create RTV", hr);
		if (dxgiFormatView == dxgiFormatViewLinear) {
			com_set(renderTargetLinear[0], renderTarget[0].get());
		} else {
			rtv.Format = dxgiFormatViewLinear;
			hr = device->device->CreateRenderTargetView(texture.get(), &rtv, renderTargetLinear[0].put());
			if (FAILED(hr))
				throw HRError("Failed to create linear RTV", hr);
		}
	} else {
		D3D11_RENDER_TARGET_VIEW_DESC rtv = {};
		rtv.Format = dxgiFormatView;
		rtv.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2DARRAY;
		rtv.Texture2DArray.MipSlice = 0;
		rtv.Texture2DArray.ArraySize = 1;

		for (UINT i = 0; i < 6; i++) {
			// Has to be set again for each face, because the linear branch below leaves the other
			// format in the shared description.
			rtv.Format = dxgiFormatView;
			rtv.Texture2DArray.FirstArraySlice = i;
			hr = device->device->CreateRenderTargetView(texture.get(), &rtv, renderTarget[i].put());
			if (FAILED(hr))
				throw HRError("Failed to create cube RTV", hr);
			if (dxgiFormatView == dxgiFormatViewLinear) {
				com_set(renderTargetLinear[i], renderTarget[i].get());
			} else {
				rtv.Format = dxgiFormatViewLinear;
				hr = device->device->CreateRenderTargetView(texture.get(), &rtv,
									    renderTargetLinear[i].put());
				if (FAILED(hr))
					throw HRError("Failed to create linear cube RTV", hr);
			}
		}
	}
}

gs_texture_2d::gs_texture_2d(gs_device_t *device, uint32_t width, uint32_t height, gs_color_format colorFormat,
			     uint32_t levels, const uint8_t *const *data_in, uint32_t flags_, gs_texture_type type,
			     bool gdiCompatible, bool twoPlane)
	: gs_texture(device, GS_OBJ_TEXTURE_2D, type, levels, colorFormat),
	  width(width),
	  height(height),
	  flags(flags_),
	  dxgiFormatResource(dxgi_format_resource(colorFormat)),
	  dxgiFormatView(dxgi_format_view(colorFormat)),
	  dxgiFormatViewLinear(dxgi_format_view_linear(colorFormat)),
	  isRenderTarget((flags_ & GS_TEX_RENDER_TARGET) != 0),
	  isGDICompatible(gdiCompatible),
	  isDynamic((flags_ & GS_TEX_DYNAMIC) != 0),
	  isShared((flags_ & (GS_TEX_SHARED | GS_TEX_SHARED_ALT)) != 0),
	  genMipmaps((flags_ & GS_TEX_BUILD_MIPMAPS) != 0),
	  twoPlane(twoPlane)
{
	// The order matters: views can only be made from an existing texture. An exception from a
	// later step passes to the caller, and the members already built clean up after themselves
	// only through their own destructors.
	InitTexture(data_in);
	InitResourceView();
	if (isRenderTarget)
		InitRenderTargets();
}

// Builds the chroma half of a two-plane texture. It refers to the same native texture as the luma
// object, and the two-channel view format is what makes Direct3D address the second plane.
gs_texture_2d::gs_texture_2d(gs_device_t *device, ID3D11Texture2D *nv12tex, uint32_t flags_)
	: gs_texture(device, GS_OBJ_TEXTURE_2D, GS_TEXTURE_2D),
	  flags(flags_),
	  isRenderTarget((flags_ & GS_TEX_RENDER_TARGET) != 0),
	  isDynamic((flags_ & GS_TEX_DYNAMIC) != 0),
	  isShared((flags_ & (GS_TEX_SHARED | GS_TEX_SHARED_ALT)) != 0),
	  genMipmaps((flags_ & GS_TEX_BUILD_MIPMAPS) != 0),
	  twoPlane(true),
	  chroma(true)
{
	com_set(texture, nv12tex);
	texture->GetDesc(&td);

	const bool p010 = td.Format == DXGI_FORMAT_P010;
	const DXGI_FORMAT dxgi_format = p010 ? DXGI_FORMAT_R16G16_UNORM : DXGI_FORMAT_R8G8_UNORM;

	levels = 1;
	format = p010 ? GS_FMT_RG16 : GS_FMT_R8G8;
	// Chroma has half the resolution both ways: a 1920 by 1080 frame has a 960 by 540 chroma
	// plane. Each texel holds one pair of components, 8 or 16 bits each.
	width = td.Width / 2;
	height = td.Height / 2;
	dxgiFormatResource = dxgi_format;
	dxgiFormatView = dxgi_format;
	dxgiFormatViewLinear = dxgi_format;

	InitResourceView();
	if (isRenderTarget)
		InitRenderTargets();
}

// Opened and wrapped textures take their size and format from the native texture.
static void init_from_native(gs_texture_2d *tex)
{
	tex->texture->GetDesc(&tex->td);
	// The native format is mapped to a gs_color_format first and the view formats are derived from
	// that, so wrapped textures get the same normal and linear views as created ones.
	const gs_color_format format = color_format_from_dxgi(tex->td.Format);
	tex->type = GS_TEXTURE_2D;
	tex->format = format;
	tex->levels = 1;
	tex->width = tex->td.Width;
	tex->height = tex->td.Height;
	tex->dxgiFormatResource = dxgi_format_resource(format);
	tex->dxgiFormatView = dxgi_format_view(format);
	tex->dxgiFormatViewLinear = dxgi_format_view_linear(format);
	tex->InitResourceView();
}

// Keeps the handle it was given, so device_texture_get_shared_handle returns that same value.
gs_texture_2d::gs_texture_2d(gs_device_t *device, uint32_t handle, bool ntHandle)
	: gs_texture(device, GS_OBJ_TEXTURE_2D, GS_TEXTURE_2D), isShared(true), sharedHandle(handle)
{
	HRESULT hr;
	// NT handles can be opened only through ID3D11Device1. If that interface is missing, hr
	// carries the failure to the common check below.
	if (ntHandle) {
		com_ptr<ID3D11Device1> dev1;
		hr = com_query(device->device.get(), dev1);
		if (SUCCEEDED(hr))
			hr = dev1->OpenSharedResource1((HANDLE)(uintptr_t)handle, __uuidof(ID3D11Texture2D),
						       (void **)texture.put());
	} else {
		hr = device->device->OpenSharedResource((HANDLE)(uintptr_t)handle, __uuidof(ID3D11Texture2D),
							(void **)texture.put());
	}
	if (FAILED(hr))
		throw HRError("Failed to open shared 2D texture", hr);

	init_from_native(this);
}

gs_texture_2d::gs_texture_2d(gs_device_t *device, ID3D11Texture2D *obj)
	: gs_texture(device, GS_OBJ_TEXTURE_2D, GS_TEXTURE_2D)
{
	com_set(texture, obj);
	init_from_native(this);
}

// ---------------------------------------------------------------------------
// Volume textures

void gs_texture_3d::InitSRD(std::vector<D3D11_SUBRESOURCE_DATA> &srd_out)
{
	const uint32_t bpp = gs_get_format_bpp(format);
	// The depth counts too: a 16 by 16 by 64 volume has 7 levels, not 5. BackupTexture uses the
	// same formula, and the two must agree.
	const uint32_t actual_levels = (levels && !genMipmaps) ? levels : full_chain_levels(std::max({width, height, depth}));
	for (uint32_t level = 0; level < actual_levels; level++) {
		D3D11_SUBRESOURCE_DATA record = {};
		const uint32_t w = mip_size(width, level);
		const uint32_t h = mip_size(height, level);
		record.SysMemPitch = w * bpp / 8;
		// The slice pitch is the distance from one depth slice to the next, and Direct3D needs it
		// to step through a volume.
		record.SysMemSlicePitch = record.SysMemPitch * h;
		record.pSysMem = level < data.size() && !data[level].empty() ? data[level].data() : nullptr;
		srd_out.push_back(record);
	}
}

void gs_texture_3d::BackupTexture(const uint8_t *const *data_in)
{
	const uint32_t bpp = gs_get_format_bpp(format);
	const uint32_t given_levels = levels ? levels : 1;
	const uint32_t actual_levels = (levels && !genMipmaps) ? levels : full_chain_levels(std::max({width, height, depth}));
	data.assign(actual_levels, {});
	bool more = true;
	for (uint32_t level = 0; level < actual_levels; level++) {
		const uint8_t *src = more && level < given_levels ? data_in[level] : nullptr;
		more = src != nullptr;
		// Depth halves along with width and height. A 32 by 32 by 32 volume at 32 bits takes
		// 131072 bytes on level 0 and 16384 on level 1.
		const size_t size = (size_t)mip_size(width, level) * mip_size(height, level) *
				    mip_size(depth, level) * bpp / 8;
		if (src)
			data[level].assign(src, src + size);
		else
			data[level].assign(std::max<size_t>(size, 1), 0);
	}
}

void gs_texture_3d::InitTexture(const uint8_t *const *data_in)
{
	td = {};
	td.Width = width;
	td.Height = height;
	td.Depth = depth;
	td.MipLevels = genMipmaps ? 0 : levels;
	td.Format = dxgiFormatResource;
	td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	td.CPUAccessFlags = isDynamic ? D3D11_CPU_ACCESS_WRITE : 0;
	td.Usage = isDynamic ? D3D11_USAGE_DYNAMIC : D3D11_USAGE_DEFAULT;
	td.MiscFlags |= sharing_misc_flags(flags);

	if (data_in) {
		BackupTexture(data_in);
		InitSRD(srd);
	}

	const HRESULT hr = device->device->CreateTexture3D(&td, data_in ? srd.data() : nullptr, texture.put());
	if (FAILED(hr))
		throw HRError("Failed to create 3D texture", hr);

	if (isShared)
		init_sharing(this);
}

// Volumes get shader views only; no render-target views are made for them.
void gs_texture_3d::InitResourceView()
{
	viewDesc = {};
	viewDesc.Format = dxgiFormatView;
	viewDesc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE3D;
	viewDesc.Texture3D.MipLevels = (genMipmaps || !levels) ? (UINT)-1 : levels;

	HRESULT hr = device->device->CreateShaderResourceView(texture.get(), &viewDesc, shaderRes.put());
	if (FAILED(hr))
		throw HRError("Failed to create 3D SRV", hr);

	viewDescLinear = viewDesc;
	viewDescLinear.Format = dxgiFormatViewLinear;
	if (dxgiFormatView == dxgiFormatViewLinear) {
		com_set(shaderResLinear, shaderRes.get());
	} else {
		hr = device->device->CreateShaderResourceView(texture.get(), &viewDescLinear, shaderResLinear.put());
		if (FAILED(hr))
			throw HRError("Failed to create linear 3D SRV", hr);
	}
}

gs_texture_3d::gs_texture_3d(gs_device_t *device, uint32_t width, uint32_t height, uint32_t depth,
			     gs_color_format colorFormat, uint32_t levels, const uint8_t *const *data_in,
			     uint32_t flags_)
	: gs_texture(device, GS_OBJ_TEXTURE_3D, GS_TEXTURE_3D, levels, colorFormat),
	  width(width),
	  height(height),
	  depth(depth),
	  flags(flags_),
	  dxgiFormatResource(dxgi_format_resource(colorFormat)),
	  dxgiFormatView(dxgi_format_view(colorFormat)),
	  dxgiFormatViewLinear(dxgi_format_view_linear(colorFormat)),
	  isDynamic((flags_ & GS_TEX_DYNAMIC) != 0),
	  isShared((flags_ & (GS_TEX_SHARED | GS_TEX_SHARED_ALT)) != 0),
	  genMipmaps((flags_ & GS_TEX_BUILD_MIPMAPS) != 0)
{
	InitTexture(data_in);
	InitResourceView();
}

// ---------------------------------------------------------------------------
// Exports

static inline gs_texture_2d *as_2d(gs_texture_t *tex)
{
	// Accepts null and answers null for cubes and volumes, so callers need a single test. Cubes
	// are turned away although they use the same class.
	return tex && tex->type == GS_TEXTURE_2D ? static_cast<gs_texture_2d *>(tex) : nullptr;
}

D3D11_EXPORT gs_texture_type device_get_texture_type(const gs_texture_t *texture)
{
	return texture->type;
}

D3D11_EXPORT void gs_texture_destroy(gs_texture_t *tex)
{
	// Deleting null does nothing, so callers need not check first. The same holds for the cube and
	// volume versions.
	delete tex;
}

D3D11_EXPORT void gs_cubetexture_destroy(gs_texture_t *cubetex)
{
	delete cubetex;
}

D3D11_EXPORT void gs_voltexture_destroy(gs_texture_t *voltex)
{
	delete voltex;
}

D3D11_EXPORT uint32_t gs_texture_get_width(const gs_texture_t *tex)
{
	// Cubes and volumes report 0 instead of failing. The texture itself must not be null, as its
	// type is read straight away.
	if (tex->type != GS_TEXTURE_2D)
		return 0;
	return static_cast<const gs_texture_2d *>(tex)->width;
}

D3D11_EXPORT uint32_t gs_texture_get_height(const gs_texture_t *tex)
{
	if (tex->type != GS_TEXTURE_2D)
		return 0;
	return static_cast<const gs_texture_2d *>(tex)->height;
}

D3D11_EXPORT gs_color_format gs_texture_get_color_format(const gs_texture_t *tex)
{
	if (tex->type != GS_TEXTURE_2D)
		return GS_FMT_UNKNOWN;
	return tex->format;
}

D3D11_EXPORT void *gs_texture_get_obj(gs_texture_t *tex)
{
	gs_texture_2d *tex2d = as_2d(tex);
	return tex2d ? tex2d->texture.get() : nullptr;
}

D3D11_EXPORT bool gs_texture_map(gs_texture_t *tex, uint8_t **ptr, uint32_t *linesize)
{
	gs_texture_2d *tex2d = as_2d(tex);
	if (!tex2d)
		return false;

	D3D11_MAPPED_SUBRESOURCE map;
	// Discard mode hands out fresh memory, so the old contents are lost and the caller has to
	// write the whole image. It works only on textures created with GS_TEX_DYNAMIC.
	if (FAILED(tex->device->context->Map(tex2d->texture.get(), 0, D3D11_MAP_WRITE_DISCARD, 0, &map)))
		return false;
	*ptr = (uint8_t *)map.pData;
	*linesize = map.RowPitch;
	return true;
}

D3D11_EXPORT void gs_texture_unmap(gs_texture_t *tex)
{
	gs_texture_2d *tex2d = as_2d(tex);
	// Must follow each successful map before the GPU uses the texture again.
	if (tex2d)
		tex->device->context->Unmap(tex2d->texture.get(), 0);
}

D3D11_EXPORT uint32_t gs_cubetexture_get_size(const gs_texture_t *cubetex)
{
	if (cubetex->type != GS_TEXTURE_CUBE)
		return 0;
	// The faces of a cube are square, so the width says it all.
	return static_cast<const gs_texture_2d *>(cubetex)->width;
}

D3D11_EXPORT gs_color_format gs_cubetexture_get_color_format(const gs_texture_t *cubetex)
{
	if (cubetex->type != GS_TEXTURE_CUBE)
		return GS_FMT_UNKNOWN;
	return cubetex->format;
}

D3D11_EXPORT uint32_t gs_voltexture_get_width(const gs_texture_t *voltex)
{
	(void)voltex;
	return 0;
}

D3D11_EXPORT uint32_t gs_voltexture_get_height(const gs_texture_t *voltex)
{
	(void)voltex;
	return 0;
}

D3D11_EXPORT uint32_t gs_voltexture_get_depth(const gs_texture_t *voltex)
{
	(void)voltex;
	return 0;
}

D3D11_EXPORT gs_color_format gs_voltexture_get_color_format(const gs_texture_t *voltex)
{
	(void)voltex;
	return GS_FMT_UNKNOWN;
}

D3D11_EXPORT void *gs_texture_get_dc(gs_texture_t *tex)
{
	gs_texture_2d *tex2d = as_2d(tex);
	if (!tex2d)
		return nullptr;
	if (!tex2d->isGDICompatible) {
		blog(LOG_ERROR, "%s (D3D11): Texture is not GDI compatible", "gs_texture_get_dc");
		return nullptr;
	}
	HDC hDC = nullptr;
	// True tells DXGI that the old contents need not be kept, so the caller should draw the whole
	// surface. The context must be given back through gs_texture_release_dc before Direct3D uses
	// the texture again.
	if (FAILED(tex2d->gdiSurface->GetDC(true, &hDC)))
		return nullptr;
	return hDC;
}

D3D11_EXPORT void gs_texture_release_dc(gs_texture_t *tex)
{
	gs_texture_2d *tex2d = as_2d(tex);
	if (!tex2d)
		return;
	if (!tex2d->isGDICompatible) {
		blog(LOG_ERROR, "%s (D3D11): Texture is not GDI compatible", "gs_texture_release_dc");
		return;
	}
	// Null marks the entire surface as changed.
	tex2d->gdiSurface->ReleaseDC(nullptr);
}

D3D11_EXPORT uint32_t device_texture_get_shared_handle(gs_texture_t *tex)
{
	gs_texture_2d *tex2d = as_2d(tex);
	if (!tex2d)
		return GS_INVALID_HANDLE;
	return tex2d->isShared ? tex2d->sharedHandle : GS_INVALID_HANDLE;
}

D3D11_EXPORT int device_texture_acquire_sync(gs_texture_t *tex, uint64_t key, uint32_t ms)
{
	gs_texture_2d *tex2d = as_2d(tex);
	if (!tex2d)
		return -1;
	// Already held, so the call succeeds at once and the key is not looked at. This is the case
	// right after creating a keyed-mutex texture.
	if (tex2d->acquired)
		return 0;

	com_ptr<IDXGIKeyedMutex> keyedMutex;
	if (FAILED(com_query(tex2d->texture.get(), keyedMutex)))
		return -1;

	const HRESULT hr = keyedMutex->AcquireSync(key, ms);
	// Compares with S_OK and not SUCCEEDED, because a timeout comes back as the positive value
	// WAIT_TIMEOUT, which SUCCEEDED would accept as a lock.
	if (hr == S_OK) {
		tex2d->acquired = true;
		return 0;
	}
	if (hr == (HRESULT)WAIT_TIMEOUT)
		return ETIMEDOUT;
	return -1;
}

D3D11_EXPORT int device_texture_release_sync(gs_texture_t *tex, uint64_t key)
{
	gs_texture_2d *tex2d = as_2d(tex);
	if (!tex2d)
		return -1;
	// Releasing a texture that is not held counts as success.
	if (!tex2d->acquired)
		return 0;

	com_ptr<IDXGIKeyedMutex> keyedMutex;
	if (FAILED(com_query(tex2d->texture.get(), keyedMutex)))
		return -1;
	// The key given here is the one the next user must acquire with. On failure the texture still
	// counts as held, so the release can be tried again.
	if (FAILED(keyedMutex->ReleaseSync(key)))
		return -1;
	tex2d->acquired = false;
	return 0;
}
