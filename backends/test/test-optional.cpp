// The optional back-end functions. The variant without optional names is built without this
// file, so its module lacks every one of them.

#include <atomic>

#include "test-internal.h"

namespace {

// Counter shared by textures of every device; the atomic increment keeps two threads from drawing
// the same number.
std::atomic<uint32_t> g_next_shared_handle{0x100};

// Stops early when the callback returns false, yet still returns true: stopping is the caller's
// choice and does not count as a failure.
bool adapter_names(gs_adapter_enum_cb callback, void *param)
{
	static const char *const names[] = {"Test Adapter A", "Test Adapter B"};
	for (uint32_t i = 0; i < 2; i++)
		if (!callback(param, names[i], i))
			break;
	return true;
}

// Two planes of one two-plane frame as separate textures.
bool texture_pair(const char *function, gs_device_t *device, gs_texture_t **tex_y, gs_texture_t **tex_uv,
		  uint32_t width, uint32_t height, uint32_t flags, enum gs_color_format format_y,
		  enum gs_color_format format_uv)
{
	test_record(function, "%u, %u, %u", width, height, flags);
	test_check_context(device);
	// Checked under the outer name before either texture exists, so a forced failure leaves both
	// outputs unwritten. Each device_texture_create call below then makes its own check under its
	// own name.
	if (test_should_fail(function))
		return false;
	*tex_y = device_texture_create(device, width, height, format_y, 1, nullptr, flags);
	*tex_uv = device_texture_create(device, width / 2, height / 2, format_uv, 1, nullptr, flags);
	// Chroma has half the size in both directions: 1920x1080 luma goes with 960x540 chroma. A
	// width or height of 1 would halve to 0, which device_texture_create refuses, so a pair needs
	// at least 2x2.
	return *tex_y && *tex_uv;
}

gs_stagesurf_t *stage_pair(const char *function, gs_device_t *device, uint32_t width, uint32_t height,
			   enum gs_color_format format)
{
	test_record(function, "%u, %u", width, height);
	test_check_context(device);
	if (test_should_fail(function))
		return nullptr;
	// Luma rows followed by half as many interleaved chroma rows.
	gs_stagesurf_t *surface = device_stagesurface_create(device, width, height, format);
	// Grows the storage by half while height and linesize keep their luma values. For 1920x1080 at
	// one byte per pixel, 2073600 bytes become 3110400, which is 1620 rows. device_stage_texture
	// counts rows from the storage size, so it can reach the added ones.
	if (surface)
		surface->pixels.resize(surface->pixels.size() + surface->pixels.size() / 2);
	return surface;
}

} // namespace

const char *gpu_get_driver_version(void)
{
	test_record("gpu_get_driver_version");
	return "1.0.test";
}

const char *gpu_get_renderer(void)
{
	test_record("gpu_get_renderer");
	return "Test Renderer";
}

uint64_t gpu_get_dmem(void)
{
	test_record("gpu_get_dmem");
	// 256 MiB; the ull suffix makes the shift a 64-bit one.
	return 256ull << 20;
}

uint64_t gpu_get_smem(void)
{
	test_record("gpu_get_smem");
	return 512ull << 20;
}

bool device_enum_adapters(gs_device_t *device, gs_adapter_enum_cb callback, void *param)
{
	test_record("device_enum_adapters");
	test_check_context(device);
	// With the switch off, the callback is not called at all and the result is false.
	return g_switches.enum_adapters && adapter_names(callback, param);
}

bool gs_texture_is_rect(const gs_texture_t *tex)
{
	test_record("gs_texture_is_rect", "%s", test_handle(tex).c_str());
	test_check_context(tex->device);
	// Set from g_switches.rect_textures when the texture was made; flipping the switch later does
	// not change existing textures.
	return tex->rect;
}

bool device_nv12_available(gs_device_t *device)
{
	test_record("device_nv12_available");
	test_check_context(device);
	return g_switches.nv12_available;
}

bool device_p010_available(gs_device_t *device)
{
	test_record("device_p010_available");
	test_check_context(device);
	// Shares the NV12 switch, so a test turns both formats on or off together.
	return g_switches.nv12_available;
}

bool device_texture_create_nv12(gs_device_t *device, gs_texture_t **tex_y, gs_texture_t **tex_uv, uint32_t width,
				uint32_t height, uint32_t flags)
{
	return texture_pair("device_texture_create_nv12", device, tex_y, tex_uv, width, height, flags, GS_FMT_R8,
			    GS_FMT_R8G8);
}

bool device_texture_create_p010(gs_device_t *device, gs_texture_t **tex_y, gs_texture_t **tex_uv, uint32_t width,
				uint32_t height, uint32_t flags)
{
	return texture_pair("device_texture_create_p010", device, tex_y, tex_uv, width, height, flags, GS_FMT_R16,
			    GS_FMT_RG16);
}

uint32_t gs_get_adapter_count(void)
{
	test_record("gs_get_adapter_count");
	// Must match the number of names in adapter_names. It does not depend on the enum_adapters
	// switch.
	return 2;
}

bool device_get_duplicator_monitor_info(gs_device_t *device, int monitor_idx, struct gs_monitor_desc *desc)
{
	test_record("device_get_duplicator_monitor_info", "%d", monitor_idx);
	test_check_context(device);
	// Monitor 0 is the one that exists; for another index desc is left untouched.
	if (monitor_idx != 0)
		return false;
	*desc = {0, 0, 0, 1920, 1080};
	return true;
}

int device_duplicator_get_monitor_index(gs_device_t *device, void *monitor)
{
	test_record("device_duplicator_get_monitor_index", "%s", test_handle(monitor).c_str());
	test_check_context(device);
	// The same index for whatever handle is passed. It is not 0, so
	// device_get_duplicator_monitor_info returns false for it.
	return 1;
}

gs_duplicator_t *device_duplicator_create(gs_device_t *device, int monitor_idx)
{
	test_record("device_duplicator_create", "%d", monitor_idx);
	test_check_context(device);
	// The index is not checked against the known monitors; a null result comes from a forced
	// failure.
	if (test_should_fail("device_duplicator_create"))
		return nullptr;
	gs_duplicator_t *duplicator = new gs_duplicator(device);
	duplicator->monitor = monitor_idx;
	return duplicator;
}

void gs_duplicator_destroy(gs_duplicator_t *duplicator)
{
	test_record("gs_duplicator_destroy", "%s", test_handle(duplicator).c_str());
	test_check_context(duplicator->device);
	delete duplicator;
}

bool gs_duplicator_update_frame(gs_duplicator_t *duplicator)
{
	test_record("gs_duplicator_update_frame", "%s", test_handle(duplicator).c_str());
	test_check_context(duplicator->device);
	return true;
}

gs_texture_t *gs_duplicator_get_texture(gs_duplicator_t *duplicator)
{
	test_record("gs_duplicator_get_texture", "%s", test_handle(duplicator).c_str());
	test_check_context(duplicator->device);
	// There is no captured image, so callers get null even after gs_duplicator_update_frame
	// returned true.
	return nullptr;
}

enum gs_color_space gs_duplicator_get_color_space(gs_duplicator_t *duplicator)
{
	test_record("gs_duplicator_get_color_space", "%s", test_handle(duplicator).c_str());
	test_check_context(duplicator->device);
	return GS_CSPACE_709_EXTENDED;
}

float gs_duplicator_get_sdr_white_level(gs_duplicator_t *duplicator)
{
	test_record("gs_duplicator_get_sdr_white_level", "%s", test_handle(duplicator).c_str());
	test_check_context(duplicator->device);
	return 300.0f;
}

bool device_can_adapter_fast_clear(gs_device_t *device)
{
	test_record("device_can_adapter_fast_clear");
	test_check_context(device);
	return true;
}

gs_texture_t *device_texture_create_gdi(gs_device_t *device, uint32_t width, uint32_t height)
{
	test_record("device_texture_create_gdi", "%u, %u", width, height);
	test_check_context(device);
	gs_texture_t *tex = device_texture_create(device, width, height, GS_FMT_BGRA, 1, nullptr, 0);
	// The mark is added afterwards because the general create call has no parameter for it;
	// gs_texture_get_dc depends on it.
	if (tex)
		tex->gdi = true;
	return tex;
}

void *gs_texture_get_dc(gs_texture_t *gdi_tex)
{
	test_record("gs_texture_get_dc", "%s", test_handle(gdi_tex).c_str());
	test_check_context(gdi_tex->device);
	// The "DC" is the texture's own pixel memory, so it must not be used after the texture is
	// destroyed, and gs_texture_release_dc has nothing to free.
	return gdi_tex->gdi ? gdi_tex->pixels.data() : nullptr;
}

void gs_texture_release_dc(gs_texture_t *gdi_tex)
{
	test_record("gs_texture_release_dc", "%s", test_handle(gdi_tex).c_str());
	test_check_context(gdi_tex->device);
}

gs_texture_t *device_texture_open_shared(gs_device_t *device, uint32_t handle)
{
	test_record("device_texture_open_shared", "0x%x", handle);
	test_check_context(device);
	gs_texture_t *tex = device_texture_create(device, 1, 1, GS_FMT_BGRA, 1, nullptr, GS_TEX_SHARED);
	if (tex)
		tex->shared_handle = handle;
	return tex;
}

gs_texture_t *device_texture_open_nt_shared(gs_device_t *device, uint32_t handle)
{
	test_record("device_texture_open_nt_shared", "0x%x", handle);
	test_check_context(device);
	gs_texture_t *tex = device_texture_create(device, 1, 1, GS_FMT_BGRA, 1, nullptr, GS_TEX_SHARED);
	if (tex)
		tex->shared_handle = handle;
	return tex;
}

uint32_t device_texture_get_shared_handle(gs_texture_t *tex)
{
	test_record("device_texture_get_shared_handle", "%s", test_handle(tex).c_str());
	test_check_context(tex->device);
	// The handle is drawn on the first request and kept: the first texture to ask gets 0x100, the
	// next 0x101, and repeated calls return the same value. A texture without either sharing flag
	// keeps GS_INVALID_HANDLE.
	if (tex->shared_handle == GS_INVALID_HANDLE && (tex->flags & (GS_TEX_SHARED | GS_TEX_SHARED_ALT)))
		tex->shared_handle = g_next_shared_handle++;
	return tex->shared_handle;
}

gs_texture_t *device_texture_wrap_obj(gs_device_t *device, void *obj)
{
	test_record("device_texture_wrap_obj", "%s", test_handle(obj).c_str());
	test_check_context(device);
	// The object is tested for null but not read; the result is a separate 1x1 texture.
	return obj ? device_texture_create(device, 1, 1, GS_FMT_BGRA, 1, nullptr, 0) : nullptr;
}

int device_texture_acquire_sync(gs_texture_t *tex, uint64_t key, uint32_t ms)
{
	test_record("device_texture_acquire_sync", "%s, %llu, %u", test_handle(tex).c_str(), (unsigned long long)key,
		    ms);
	test_check_context(tex->device);
	// Key and timeout are recorded but do not affect the result: 0 with GS_TEX_SHARED_ALT, -1
	// without it. No lock state is kept, so a release needs no earlier acquire.
	return tex->flags & GS_TEX_SHARED_ALT ? 0 : -1;
}

int device_texture_release_sync(gs_texture_t *tex, uint64_t key)
{
	test_record("device_texture_release_sync", "%s, %llu", test_handle(tex).c_str(), (unsigned long long)key);
	test_check_context(tex->device);
	return tex->flags & GS_TEX_SHARED_ALT ? 0 : -1;
}

gs_stagesurf_t *device_stagesurface_create_nv12(gs_device_t *device, uint32_t width, uint32_t height)
{
	return stage_pair("device_stagesurface_create_nv12", device, width, height, GS_FMT_R8);
}

gs_stagesurf_t *device_stagesurface_create_p010(gs_device_t *device, uint32_t width, uint32_t height)
{
	return stage_pair("device_stagesurface_create_p010", device, width, height, GS_FMT_R16);
}

void device_register_loss_callbacks(gs_device_t *device, const struct gs_device_loss_callbacks *callbacks)
{
	test_record("device_register_loss_callbacks", "%s", test_handle(callbacks->data).c_str());
	test_check_context(device);
	// Stores a copy of the struct, so the caller's own may go away. Registering the same data
	// twice adds two entries.
	device->loss_callbacks.push_back(*callbacks);
}

void device_unregister_loss_callbacks(gs_device_t *device, void *data)
{
	test_record("device_unregister_loss_callbacks", "%s", test_handle(data).c_str());
	test_check_context(device);
	for (size_t i = 0; i < device->loss_callbacks.size(); i++) {
		// Removes the first match and returns at once, since erasing shifts the later indexes.
		// Data registered twice needs two calls; unknown data changes nothing.
		if (device->loss_callbacks[i].data == data) {
			device->loss_callbacks.erase(device->loss_callbacks.begin() + (long)i);
			return;
		}
	}
}
