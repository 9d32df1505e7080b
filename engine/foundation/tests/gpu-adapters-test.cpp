/*
 * Compares the engine's adapter enumeration with what DXGI itself reports. The callbacks append
 * each index and LUID they are given to a vector passed through the untyped parameter, and their
 * return value says whether enumeration goes on. The tests then inspect the vector, so they need
 * at least one adapter on the machine.
 */
#include <gtest/gtest.h>

#include <dxgi.h>
#include <vector>
#include <windows.h>

#include "foundation/gpu-adapters.h"

namespace {

struct adapter_seen {
	uint32_t idx;
	uint64_t luid;
};

bool collect(void *param, uint32_t idx, uint64_t luid)
{
	((std::vector<adapter_seen> *)param)->push_back({idx, luid});
	return true;
}

bool stop_at_first(void *param, uint32_t idx, uint64_t luid)
{
	(void)luid;
	((std::vector<adapter_seen> *)param)->push_back({idx, luid});
	return false;
}

// The first adapter's LUID as DXGI reports it, asked directly.
bool first_adapter_luid(LUID *luid)
{
	using create_fn = HRESULT(WINAPI *)(REFIID, void **);
	HMODULE dxgi = LoadLibraryW(L"dxgi.dll");
	if (!dxgi)
		return false;
	auto create = (create_fn)(void *)GetProcAddress(dxgi, "CreateDXGIFactory1");
	IDXGIFactory1 *factory = nullptr;
	bool ok = false;
	if (create && SUCCEEDED(create(__uuidof(IDXGIFactory1), (void **)&factory))) {
		IDXGIAdapter1 *adapter = nullptr;
		if (SUCCEEDED(factory->EnumAdapters1(0, &adapter))) {
			DXGI_ADAPTER_DESC desc;
			ok = SUCCEEDED(adapter->GetDesc(&desc));
			*luid = desc.AdapterLuid;
			adapter->Release();
		}
		factory->Release();
	}
	return ok;
}

TEST(GraphicsAdapters, EnumeratesEveryAdapterWithItsLuid)
{
	std::vector<adapter_seen> seen;
	enum_graphics_device_luids(collect, &seen);
	ASSERT_GE(seen.size(), 1u);
	for (size_t i = 0; i < seen.size(); i++)
		EXPECT_EQ(seen[i].idx, i);

	LUID luid;
	ASSERT_TRUE(first_adapter_luid(&luid));
	// LowPart fills bits 0 to 31 and HighPart bits 32 to 63: LowPart 5 with HighPart 1 gives
	// 0x100000005.
	EXPECT_EQ(seen[0].luid, (uint64_t)luid.LowPart | ((uint64_t)(uint32_t)luid.HighPart << 32));
}

TEST(GraphicsAdapters, StopsWhenTheCallbackSaysSo)
{
	std::vector<adapter_seen> seen;
	enum_graphics_device_luids(stop_at_first, &seen);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].idx, 0u);

	// A null callback must be tolerated; the call only has to return.
	enum_graphics_device_luids(nullptr, nullptr);
}

} // namespace
