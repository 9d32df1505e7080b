// Desktop duplication: one duplicator per device and monitor index, shared under a
// reference count, copying each new desktop image into a texture.

#include "d3d11-subsystem.h"

#include <map>

// Keyed by device as well as index, so a second device never receives a duplicator
// made on the first.
static std::map<std::pair<gs_device_t *, int>, gs_duplicator *> instances;

// Only the map is emptied; no duplicator is deleted. Objects still held by callers live on until
// gs_duplicator_destroy drops their last reference, while the next acquire for the same key builds
// a new one.
void duplicators_clear_registry()
{
	instances.clear();
}

// Re-arms gs_duplicator_update_frame for this device. Between two calls, users sharing one
// duplicator cause at most one copy, because the first successful copy sets `updated` and later
// updates return early.
void duplicators_begin_frame(gs_device_t *device)
{
	for (auto &entry : instances)
		if (entry.first.first == device)
			entry.second->updated = false;
}

gs_color_format duplicator_frame_format(DXGI_FORMAT format)
{
	switch (format) {
	case DXGI_FORMAT_R8G8B8A8_UNORM:
		return GS_FMT_RGBA;
	case DXGI_FORMAT_B8G8R8A8_UNORM:
		return GS_FMT_BGRA;
	case DXGI_FORMAT_B8G8R8X8_UNORM:
		return GS_FMT_BGRX;
	default:
		return color_format_from_dxgi(format);
	}
}

// Fills `duplicator` or throws: a plain string when the index is past the last output, an HRError
// otherwise. device_duplicator_create catches both.
void gs_duplicator::Start()
{
	com_ptr<IDXGIOutput> output;
	HRESULT hr = device->adapter->EnumOutputs(idx, output.put());
	if (hr == DXGI_ERROR_NOT_FOUND)
		throw "Invalid monitor index";
	if (FAILED(hr))
		throw HRError("Failed to get output", hr);

	// Set before either interface is tried, so the IDXGIOutput1 path, or a failed GetDesc, ends up
	// as SDR at 80 nits.
	hdr = false;
	sdr_white_nits = 80.f;

	com_ptr<IDXGIOutput5> output5;
	// DuplicateOutput1 takes a list of accepted formats, so an HDR desktop can arrive as 16-bit
	// float instead of 8-bit BGRA. If that call fails, Start throws; the older path runs only when
	// the IDXGIOutput5 query itself fails.
	if (SUCCEEDED(com_query(output.get(), output5))) {
		const DXGI_FORMAT supportedFormats[] = {DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_B8G8R8A8_UNORM};
		hr = output5->DuplicateOutput1(device->device.get(), 0, 2, supportedFormats, duplicator.put());
		if (FAILED(hr))
			throw HRError("Failed to DuplicateOutput1", hr);

		DXGI_OUTPUT_DESC desc;
		if (SUCCEEDED(output->GetDesc(&desc))) {
			const gs_monitor_color_info info = device->GetMonitorColorInfo(desc.Monitor);
			hdr = info.hdr;
			sdr_white_nits = (float)info.sdr_white_nits;
		}
	} else {
		com_ptr<IDXGIOutput1> output1;
		hr = com_query(output.get(), output1);
		if (FAILED(hr))
			throw HRError("Failed to query IDXGIOutput1", hr);
		hr = output1->DuplicateOutput(device->device.get(), duplicator.put());
		if (FAILED(hr))
			throw HRError("Failed to DuplicateOutput", hr);
	}
}

gs_duplicator::gs_duplicator(gs_device_t *device_, int monitor_idx, IDXGIOutputDuplication *duplication)
	: gs_obj(device_, GS_OBJ_DUPLICATOR), idx(monitor_idx)
{
	if (duplication)
		com_set(duplicator, duplication);
	else
		Start();
}

// On a hit the existing object is shared and `duplication` is not used. Each successful call needs
// one matching gs_duplicator_destroy.
gs_duplicator *duplicator_acquire(gs_device_t *device, int monitor_idx, IDXGIOutputDuplication *duplication)
{
	const auto key = std::make_pair(device, monitor_idx);
	auto it = instances.find(key);
	if (it != instances.end()) {
		it->second->refs++;
		return it->second;
	}
	gs_duplicator *created = new gs_duplicator(device, monitor_idx, duplication);
	// Registered only after the constructor has returned, so a throw from Start leaves no entry
	// behind.
	instances[key] = created;
	return created;
}

gs_duplicator::~gs_duplicator()
{
	if (texture)
		gs_texture_destroy(texture);
}

// Copies one acquired desktop image into the frame texture, making that texture again
// when the desktop's size or format changed.
static void copy_texture(gs_duplicator_t *d, ID3D11Texture2D *tex)
{
	D3D11_TEXTURE2D_DESC desc;
	tex->GetDesc(&desc);
	const gs_color_format format = duplicator_frame_format(desc.Format);

	// CopyResource needs equal dimensions and compatible formats, so a change from 1920x1080 to
	// 2560x1440 remakes the texture before the copy. The old one is destroyed here, so a pointer
	// from gs_duplicator_get_texture must not be kept across updates.
	if (!d->texture || d->texture->width != desc.Width || d->texture->height != desc.Height ||
	    d->texture->format != format) {
		if (d->texture)
			gs_texture_destroy(d->texture);
		d->texture = (gs_texture_2d *)engine_texture_create(d->device, desc.Width, desc.Height, format, 1, nullptr, 0);
		d->color_space = d->hdr ? GS_CSPACE_709_SCRGB
				 : desc.Format == DXGI_FORMAT_R16G16B16A16_FLOAT ? GS_CSPACE_SRGB_HALF
										 : GS_CSPACE_SRGB;
	}

	// A null texture skips the copy and also counts as a mismatch above, so the next acquired
	// image tries the creation again.
	if (d->texture)
		d->device->context->CopyResource(d->texture->texture.get(), tex);
}

// ---------------------------------------------------------------------------
// Exports

D3D11_EXPORT bool device_get_duplicator_monitor_info(gs_device_t *device, int monitor_idx, gs_monitor_desc *info)
{
	try {
		com_ptr<IDXGIOutput> output;
		HRESULT hr = device->adapter->EnumOutputs(monitor_idx, output.put());
		if (hr == DXGI_ERROR_NOT_FOUND)
			return false;
		if (FAILED(hr))
			throw HRError("Failed to get output", hr);

		DXGI_OUTPUT_DESC desc;
		hr = output->GetDesc(&desc);
		if (FAILED(hr))
			throw HRError("GetDesc failed", hr);

		switch (desc.Rotation) {
		case DXGI_MODE_ROTATION_ROTATE90:
			info->rotation_degrees = 90;
			break;
		case DXGI_MODE_ROTATION_ROTATE180:
			info->rotation_degrees = 180;
			break;
		case DXGI_MODE_ROTATION_ROTATE270:
			info->rotation_degrees = 270;
			break;
		default:
			info->rotation_degrees = 0;
			break;
		}

		// Virtual desktop coordinates can be negative: a monitor with left -1920 and right 0 gives
		// x = -1920 and cx = 0 - (-1920) = 1920.
		info->x = desc.DesktopCoordinates.left;
		info->y = desc.DesktopCoordinates.top;
		info->cx = desc.DesktopCoordinates.right - info->x;
		info->cy = desc.DesktopCoordinates.bottom - info->y;
	} catch (const HRError &error) {
		blog(LOG_ERROR, "device_get_duplicator_monitor_info: %s (%08lX)", error.str, (unsigned long)error.hr);
		return false;
	}
	return true;
}

D3D11_EXPORT int device_duplicator_get_monitor_index(gs_device_t *device, void *monitor)
{
	for (int i = 0;; i++) {
		com_ptr<IDXGIOutput> output;
		const HRESULT hr = device->adapter->EnumOutputs(i, output.put());
		// The way out when nothing matches. Skipped outputs still use up their index, so a
		// returned i is the same position Start passes to EnumOutputs.
		if (hr == DXGI_ERROR_NOT_FOUND)
			return -1;
		if (FAILED(hr))
			continue;

		DXGI_OUTPUT_DESC desc;
		const HRESULT hr_desc = output->GetDesc(&desc);
		if (FAILED(hr_desc)) {
			blog(LOG_ERROR, "device_duplicator_get_monitor_index: Failed to get desc (%08lX)",
			     (unsigned long)hr_desc);
			continue;
		}
		if (desc.Monitor == (HMONITOR)monitor)
			return i;
	}
}

D3D11_EXPORT gs_duplicator_t *device_duplicator_create(gs_device_t *device, int monitor_idx)
{
	try {
		return duplicator_acquire(device, monitor_idx, nullptr);
	} catch (const char *error) {
		blog(LOG_DEBUG, "device_duplicator_create: %s", error);
	} catch (const HRError &error) {
		blog(LOG_DEBUG, "device_duplicator_create: %s (%08lX)", error.str, (unsigned long)error.hr);
	}
	return nullptr;
}

D3D11_EXPORT void gs_duplicator_destroy(gs_duplicator_t *duplicator)
{
	// The map key is read from the object, so the erase must come before the delete.
	if (--duplicator->refs == 0) {
		instances.erase(std::make_pair(duplicator->device, duplicator->idx));
		delete duplicator;
	}
}

// False means this duplication cannot deliver frames any more; true does not promise a new image,
// only that the caller may keep using what it has.
D3D11_EXPORT bool gs_duplicator_update_frame(gs_duplicator_t *d)
{
	if (!d->duplicator)
		return false;
	if (d->updated)
		return true;

	DXGI_OUTDUPL_FRAME_INFO info;
	com_ptr<IDXGIResource> res;
	// A timeout of 0 polls without blocking. When the desktop has not changed, the previous
	// texture stays and `updated` remains false, so a later call polls again.
	HRESULT hr = d->duplicator->AcquireNextFrame(0, &info, res.put());
	if (hr == DXGI_ERROR_ACCESS_LOST)
		return false;
	if (hr == DXGI_ERROR_WAIT_TIMEOUT)
		return true;
	if (FAILED(hr)) {
		blog(LOG_ERROR, "gs_duplicator_update_frame: Failed to update frame (%08lX)", (unsigned long)hr);
		return true;
	}

	com_ptr<ID3D11Texture2D> tex;
	hr = com_query(res.get(), tex);
	if (FAILED(hr)) {
		blog(LOG_ERROR, "gs_duplicator_update_frame: Failed to query ID3D11Texture2D (%08lX)",
		     (unsigned long)hr);
		d->duplicator->ReleaseFrame();
		return true;
	}

	// The acquired image may be read only until ReleaseFrame, so the copy goes first. The next
	// AcquireNextFrame fails while a frame is still held, which is why the failed query above
	// releases too.
	copy_texture(d, tex.get());
	d->duplicator->ReleaseFrame();
	d->updated = true;
	return true;
}

D3D11_EXPORT gs_texture_t *gs_duplicator_get_texture(gs_duplicator_t *duplicator)
{
	// Null until a first image has been copied; the duplicator keeps ownership.
	return duplicator->texture;
}

D3D11_EXPORT gs_color_space gs_duplicator_get_color_space(gs_duplicator_t *duplicator)
{
	return duplicator->color_space;
}

D3D11_EXPORT float gs_duplicator_get_sdr_white_level(gs_duplicator_t *duplicator)
{
	return duplicator->sdr_white_nits;
}
