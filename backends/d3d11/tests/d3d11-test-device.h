#pragma once
// One Direct3D 11 device per test case (creating one costs a few hundred milliseconds
// under Wine), with the shader cache in a folder of the test's own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "d3d11-subsystem.h"
#include "test-support.h"

extern "C" {
__declspec(dllexport) int device_create(gs_device_t **p_device, uint32_t adapter);
__declspec(dllexport) void device_destroy(gs_device_t *device);
}

class D3D11DeviceTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		cache_dir = test_support::temp_path("shader-cache");
		CreateDirectoryW(test_support::widen(cache_dir).c_str(), nullptr);
		shader_cache_set_folder(cache_dir.c_str());
		ASSERT_EQ(device_create(&device, 0), GS_RESULT_OK);
		ASSERT_NE(device, nullptr);
	}

	void TearDown() override
	{
		device_destroy(device);
		shader_cache_set_folder(nullptr);
	}

	// The texels of a 2D texture, row by row without padding, read back through a staging
	// surface of its format.
	std::vector<uint8_t> read_back(gs_texture_t *tex, uint32_t bytes_per_pixel);

	gs_device_t *device = nullptr;
	std::string cache_dir;
};
