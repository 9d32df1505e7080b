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

// A w x h rectangle of positions only, as a triangle strip's vertex data.
inline gs_vertex_data *make_position_quad(float w, float h)
{
	gs_vertex_data *vbd = (gs_vertex_data *)bzalloc(sizeof(gs_vertex_data));
	vbd->num = 4;
	vbd->points = (vec3 *)bzalloc(sizeof(vec3) * 4);
	const float corners[4][2] = {{0.f, 0.f}, {0.f, h}, {w, 0.f}, {w, h}};
	for (int i = 0; i < 4; i++) {
		vbd->points[i].x = corners[i][0];
		vbd->points[i].y = corners[i][1];
	}
	return vbd;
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
