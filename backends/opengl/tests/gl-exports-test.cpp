// The module answers every name of the engine's back-end table that the engine requires, so
// the engine can load it at video reset.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "gl-subsystem.h"
#include "graphics/gs-backend.h"

TEST(GlModule, ExportsEveryRequiredName)
{
	HMODULE module = LoadLibraryW(L"libkiv-opengl.dll");
	ASSERT_NE(module, nullptr) << GetLastError();
	std::vector<std::string> missing;
	int optional_found = 0;
#define CHECK_REQUIRED(ret, name, params)                                                                        \
	if (!GetProcAddress(module, #name))                                                                        \
		missing.push_back(#name);
#define CHECK_OPTIONAL(ret, name, params) optional_found += GetProcAddress(module, #name) != nullptr;
	GS_BACKEND_FUNCTIONS(CHECK_REQUIRED, CHECK_OPTIONAL)
#undef CHECK_REQUIRED
#undef CHECK_OPTIONAL
	EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << (missing.empty() ? "" : missing[0]);
	// The GPU information, rectangle-texture and video-format answers.
	EXPECT_EQ(optional_found, 7);
	using name_fn = const char *(*)(void);
	const auto get_name = reinterpret_cast<name_fn>(reinterpret_cast<void *>(GetProcAddress(module, "device_get_name")));
	ASSERT_NE(get_name, nullptr);
	EXPECT_STREQ(get_name(), "OpenGL");
	FreeLibrary(module);
}

// The window classes outlive the module that registered them: the module loaded again, or
// a second copy of the back end in the same process, finds them registered and uses them.
TEST(GlModule, CreatesDevicesAfterAnotherCopyRegisteredTheWindowClasses)
{
	gs_device_t *own = nullptr;
	ASSERT_EQ(device_create(&own, 0), 0);
	device_destroy(own);

	using create_fn = int (*)(gs_device_t **, uint32_t);
	using destroy_fn = void (*)(gs_device_t *);
	for (int load = 0; load < 2; load++) {
		HMODULE module = LoadLibraryW(L"libkiv-opengl.dll");
		ASSERT_NE(module, nullptr);
		const auto create = reinterpret_cast<create_fn>(reinterpret_cast<void *>(GetProcAddress(module, "device_create")));
		const auto destroy =
			reinterpret_cast<destroy_fn>(reinterpret_cast<void *>(GetProcAddress(module, "device_destroy")));
		ASSERT_TRUE(create && destroy);
		gs_device_t *device = nullptr;
		EXPECT_EQ(create(&device, 0), 0) << "load " << load;
		if (device)
			destroy(device);
		FreeLibrary(module);
	}
}
