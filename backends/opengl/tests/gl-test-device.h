#pragma once
// A device on Mesa under Wine for the tests, current on the calling thread while it lives.

#include <gtest/gtest.h>

#include "gl-subsystem.h"
#include "test-support.h"

extern "C" {
GL_EXPORT int device_create(gs_device_t **p_device, uint32_t adapter);
GL_EXPORT void device_destroy(gs_device_t *device);
GL_EXPORT void device_enter_context(gs_device_t *device);
GL_EXPORT void device_leave_context(gs_device_t *device);
}

class GlDeviceTest : public testing::Test {
protected:
	gs_device_t *device = nullptr;

	void SetUp() override
	{
		ASSERT_EQ(device_create(&device, 0), 0);
		device_enter_context(device);
	}
	void TearDown() override
	{
		if (device) {
			device_leave_context(device);
			device_destroy(device);
		}
	}
};
