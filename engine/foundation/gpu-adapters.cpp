/*
 * Walks the DXGI factory's adapters by index and hands each LUID to the callback, until the list
 * ends or the callback returns false.
 */
#include "gpu-adapters.h"

#include <dxgi.h>

namespace {

// Owns one COM reference, so every early return releases it.
template <typename T> struct com_ref {
	T *ptr = nullptr;
	com_ref() = default;
	~com_ref() { reset(); }
	com_ref(const com_ref &) = delete;
	com_ref &operator=(const com_ref &) = delete;
	void reset()
	{
		if (ptr) {
			ptr->Release();
			ptr = nullptr;
		}
	}
	T **put()
	{
		reset();
		return &ptr;
	}
	T *operator->() const { return ptr; }
};

} // namespace

void enum_graphics_device_luids(graphics_device_luid_cb_t callback, void *param)
{
	if (!callback)
		return;

	com_ref<IDXGIFactory1> factory;
	if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), (void **)factory.put())))
		return;

	for (UINT i = 0;; i++) {
		com_ref<IDXGIAdapter1> adapter;
		if (FAILED(factory->EnumAdapters1(i, adapter.put())))
			break;

		DXGI_ADAPTER_DESC desc;
		HRESULT hr = adapter->GetDesc(&desc);
		// The description is a plain copy, so the adapter is released before the callback runs.
		adapter.reset();
		// A failed description skips this adapter but still uses up its index, so the indexes
		// passed on can have gaps.
		if (FAILED(hr))
			continue;

		// HighPart 1 with LowPart 2 gives 0x100000002.
		const uint64_t luid = (uint64_t)desc.AdapterLuid.LowPart | ((uint64_t)(uint32_t)desc.AdapterLuid.HighPart << 32);
		if (!callback(param, (uint32_t)i, luid))
			break;
	}
}
