// Loading and binding a back end through os_dlopen: complete modules, modules without the
// optional functions, modules missing required ones, missing modules and refused devices.

#include "graphics-test-support.h"

#include <windows.h>

#include <vector>


namespace {

size_t bound_functions(const gs_graphics_t *graphics)
{
	size_t bound = 0;
#define COUNT_BOUND(ret, name, params) bound += graphics->exports.name != nullptr;
	GS_BACKEND_FUNCTIONS(COUNT_BOUND, COUNT_BOUND)
#undef COUNT_BOUND
	return bound;
}

struct adapter {
	std::string name;
	uint32_t id;
};

bool collect_adapter(void *param, const char *name, uint32_t id)
{
	static_cast<std::vector<adapter> *>(param)->push_back({name, id});
	return true;
}

std::vector<adapter> enum_adapters()
{
	std::vector<adapter> adapters;
	gs_enum_adapters(collect_adapter, &adapters);
	return adapters;
}

bool module_loaded(const char *name)
{
	return GetModuleHandleA(name) != nullptr;
}

} // namespace

TEST(GraphicsBinding, TableHoldsEveryNameOnceInOrder)
{
	std::vector<std::string> names;
	size_t optional = 0;
#define NAME_REQUIRED(ret, name, params) names.push_back(#name);
#define NAME_OPTIONAL(ret, name, params) names.push_back(#name), optional++;
	GS_BACKEND_FUNCTIONS(NAME_REQUIRED, NAME_OPTIONAL)
#undef NAME_REQUIRED
#undef NAME_OPTIONAL
	EXPECT_EQ(names.size(), (size_t)GS_BACKEND_FUNCTION_COUNT);
	EXPECT_EQ(optional, (size_t)GS_BACKEND_OPTIONAL_COUNT);
	EXPECT_EQ(names.front(), "device_get_name");
	EXPECT_EQ(names[8], "device_create");
	EXPECT_EQ(names.back(), "device_unregister_loss_callbacks");
	for (size_t i = 0; i < names.size(); i++)
		for (size_t j = i + 1; j < names.size(); j++)
			EXPECT_NE(names[i], names[j]);
}

TEST(GraphicsBinding, FullModuleBindsEveryFunctionWithOrWithoutExtension)
{
	KivTestBackend backend;
	ASSERT_TRUE(backend.loaded());
	for (const char *name : {"libkiv-test", "libkiv-test.dll"}) {
		SCOPED_TRACE(name);
		const long allocs = bnum_allocs();
		gs_graphics_t *graphics = nullptr;
		ASSERT_EQ(gs_create(&graphics, name, 3), GS_RESULT_OK);
		EXPECT_EQ(bound_functions(graphics), (size_t)GS_BACKEND_FUNCTION_COUNT);
		EXPECT_EQ(GetModuleHandleA("libkiv-test.dll"), (HMODULE)graphics->module);
		EXPECT_EQ(backend.last("device_create"), "device_create(3)");
		EXPECT_EQ(gs_get_context(), nullptr);

		gs_enter_context(graphics);
		EXPECT_EQ(gs_get_device_type(), GS_DEVICE_DIRECT3D_11);
		EXPECT_STREQ(gs_preprocessor_name(), "_D3D11");
		EXPECT_STREQ(gs_get_renderer(), "Test Renderer");
		EXPECT_EQ(gs_get_adapter_count(), 2u);
		const std::vector<adapter> adapters = enum_adapters();
		ASSERT_EQ(adapters.size(), 2u);
		EXPECT_EQ(adapters[1].name, "Test Adapter B");
		EXPECT_EQ(adapters[1].id, 1u);
		gs_leave_context();
		gs_destroy(graphics);
		EXPECT_EQ(bnum_allocs(), allocs);
	}
	EXPECT_EQ(backend.kiv_test_calls_outside_context(), 0u);
	EXPECT_EQ(backend.kiv_test_live_objects(), 0u);
}

TEST(GraphicsBinding, CreationSetsDefaultBlendStateInsideTheDeviceContext)
{
	KivTestBackend backend;
	gs_graphics_t *graphics = nullptr;
	ASSERT_EQ(gs_create(&graphics, "libkiv-test", 0), GS_RESULT_OK);
	const long enter = backend.find("device_enter_context");
	const long blend = backend.find("device_blend_function_separate(4, 5, 1, 5)");
	const long op = backend.find("device_blend_op(0)");
	const long leave = backend.find("device_leave_context");
	EXPECT_LT(backend.find("device_create"), enter);
	EXPECT_LT(enter, blend);
	EXPECT_LT(blend, op);
	EXPECT_LT(op, leave);
	// The immediate buffer and the three sprite quads.
	EXPECT_EQ(backend.kiv_test_count("device_vertexbuffer_create"), 4u);
	EXPECT_EQ(backend.last("device_vertexbuffer_create"), "device_vertexbuffer_create(4, 0)");
	gs_destroy(graphics);
	EXPECT_EQ(backend.kiv_test_count("gs_vertexbuffer_destroy"), 4u);
	EXPECT_EQ(backend.kiv_test_calls_outside_context(), 0u);
}

TEST(GraphicsBinding, OpenGlSwitchChangesTypeAndPreprocessorName)
{
	KivTestBackend backend;
	backend.kiv_test_set_device_type(GS_DEVICE_OPENGL);
	gs_graphics_t *graphics = nullptr;
	ASSERT_EQ(gs_create(&graphics, "libkiv-test", 0), GS_RESULT_OK);
	gs_enter_context(graphics);
	EXPECT_EQ(gs_get_device_type(), GS_DEVICE_OPENGL);
	EXPECT_STREQ(gs_preprocessor_name(), "_OPENGL");
	gs_leave_context();
	gs_destroy(graphics);
}

TEST(GraphicsBinding, ModuleWithoutOptionalFunctionsFallsBack)
{
	KivTestBackend backend("libkiv-test-no-optional");
	ASSERT_TRUE(backend.loaded());
	const long allocs = bnum_allocs();
	gs_graphics_t *graphics = nullptr;
	ASSERT_EQ(gs_create(&graphics, "libkiv-test-no-optional", 0), GS_RESULT_OK);
	EXPECT_EQ(bound_functions(graphics), (size_t)(GS_BACKEND_FUNCTION_COUNT - GS_BACKEND_OPTIONAL_COUNT));
	gs_enter_context(graphics);

	const std::vector<adapter> adapters = enum_adapters();
	ASSERT_EQ(adapters.size(), 1u);
	EXPECT_EQ(adapters[0].name, "Default");
	EXPECT_EQ(adapters[0].id, 0u);

	EXPECT_EQ(gs_get_driver_version(), nullptr);
	EXPECT_EQ(gs_get_renderer(), nullptr);
	EXPECT_EQ(gs_get_gpu_dmem(), 0u);
	EXPECT_EQ(gs_get_adapter_count(), 0u);
	EXPECT_FALSE(gs_nv12_available());
	EXPECT_FALSE(gs_p010_available());
	EXPECT_FALSE(gs_can_adapter_fast_clear());
	EXPECT_EQ(gs_stagesurface_create_nv12(64, 64), nullptr);
	EXPECT_EQ(gs_duplicator_create(0), nullptr);
	EXPECT_EQ(gs_duplicator_get_monitor_index(nullptr), 0);
	EXPECT_EQ(gs_texture_create_gdi(4, 4), nullptr);

	gs_texture_t *tex = gs_texture_create(4, 4, GS_FMT_RGBA, 1, nullptr, 0);
	EXPECT_FALSE(gs_texture_is_rect(tex));
	EXPECT_EQ(gs_texture_get_shared_handle(tex), GS_INVALID_HANDLE);
	EXPECT_EQ(gs_texture_acquire_sync(tex, 0, 10), -1);
	EXPECT_EQ(gs_texture_release_sync(tex, 0), -1);
	gs_texture_destroy(tex);

	// Two-plane textures come from two ordinary textures.
	struct plane_case {
		bool (*create)(gs_texture_t **, gs_texture_t **, uint32_t, uint32_t, uint32_t);
		enum gs_color_format luma, chroma;
	};
	for (const plane_case &c : {plane_case{gs_texture_create_nv12, GS_FMT_R8, GS_FMT_R8G8},
				    plane_case{gs_texture_create_p010, GS_FMT_R16, GS_FMT_RG16}}) {
		gs_texture_t *y = nullptr, *uv = nullptr;
		ASSERT_TRUE(c.create(&y, &uv, 1920, 1080, GS_TEX_RENDER_TARGET));
		EXPECT_EQ(gs_texture_get_width(y), 1920u);
		EXPECT_EQ(gs_texture_get_height(y), 1080u);
		EXPECT_EQ(gs_texture_get_color_format(y), c.luma);
		EXPECT_EQ(gs_texture_get_width(uv), 960u);
		EXPECT_EQ(gs_texture_get_height(uv), 540u);
		EXPECT_EQ(gs_texture_get_color_format(uv), c.chroma);
		gs_texture_destroy(y);
		gs_texture_destroy(uv);
	}

	gs_leave_context();
	gs_destroy(graphics);
	EXPECT_EQ(bnum_allocs(), allocs);
	EXPECT_EQ(backend.kiv_test_live_objects(), 0u);
}

TEST(GraphicsBinding, EnumAdaptersThatFailsStillReportsDefault)
{
	KivTestBackend backend;
	backend.kiv_test_set_enum_adapters(false);
	gs_graphics_t *graphics = nullptr;
	ASSERT_EQ(gs_create(&graphics, "libkiv-test", 0), GS_RESULT_OK);
	gs_enter_context(graphics);
	const std::vector<adapter> adapters = enum_adapters();
	ASSERT_EQ(adapters.size(), 1u);
	EXPECT_EQ(adapters[0].name, "Default");
	gs_leave_context();
	gs_destroy(graphics);
}

TEST(GraphicsBinding, MissingRequiredFunctionsAreAllReportedAndTheModuleUnloaded)
{
	const char *name = "libkiv-test-missing-required";
	ASSERT_FALSE(module_loaded("libkiv-test-missing-required.dll"));
	test_support::LogCapture log;
	const long allocs = bnum_allocs();
	gs_graphics_t *graphics = nullptr;
	EXPECT_EQ(gs_create(&graphics, name, 0), GS_RESULT_FAILED);
	EXPECT_EQ(graphics, nullptr);
	EXPECT_EQ(log.count(LOG_ERROR), 2);
	EXPECT_EQ(log.count(LOG_ERROR,
			    "Could not load function 'device_enable_color' from module 'libkiv-test-missing-required'"),
		  1);
	EXPECT_EQ(log.count(LOG_ERROR, "Could not load function 'gs_voltexture_get_depth' from module "
				       "'libkiv-test-missing-required'"),
		  1);
	EXPECT_FALSE(module_loaded("libkiv-test-missing-required.dll"));
	EXPECT_EQ(bnum_allocs(), allocs);
}

TEST(GraphicsBinding, MissingModuleIsNoModule)
{
	const long allocs = bnum_allocs();
	gs_graphics_t *graphics = nullptr;
	EXPECT_EQ(gs_create(&graphics, "libkiv-test-not-built", 0), GS_RESULT_NO_MODULE);
	EXPECT_EQ(graphics, nullptr);
	EXPECT_EQ(bnum_allocs(), allocs);
}

TEST(GraphicsBinding, DeviceCreationCodesArePassedOn)
{
	for (int code : {GS_RESULT_FAILED, GS_RESULT_UNSUPPORTED}) {
		SCOPED_TRACE(code);
		KivTestBackend backend;
		backend.kiv_test_set_create_result(code);
		const long allocs = bnum_allocs();
		gs_graphics_t *graphics = nullptr;
		EXPECT_EQ(gs_create(&graphics, "libkiv-test", 0), code);
		EXPECT_EQ(graphics, nullptr);
		EXPECT_EQ(backend.kiv_test_count("device_destroy"), 0u);
		EXPECT_EQ(bnum_allocs(), allocs);
	}
}

TEST(GraphicsBinding, FailedBufferCreationFailsCleanlyWithoutHoldingAContext)
{
	KivTestBackend backend;
	const long allocs = bnum_allocs();
	backend.kiv_test_fail_next("device_vertexbuffer_create", 1);
	gs_graphics_t *graphics = nullptr;
	EXPECT_EQ(gs_create(&graphics, "libkiv-test", 0), GS_RESULT_FAILED);
	EXPECT_EQ(graphics, nullptr);
	EXPECT_EQ(gs_get_context(), nullptr);
	EXPECT_EQ(backend.kiv_test_count("device_destroy"), 1u);
	EXPECT_EQ(backend.kiv_test_live_objects(), 0u);
	EXPECT_EQ(backend.kiv_test_calls_outside_context(), 0u);
	EXPECT_EQ(bnum_allocs(), allocs);
}

// A thread that holds a context and creates another graphics object must not keep the first
// one locked: creation leaves it first, so other threads can still enter it.
TEST(GraphicsBinding, CreationLeavesTheContextItsThreadHolds)
{
	KivTestBackend backend;
	gs_graphics_t *first = nullptr, *second = nullptr;
	ASSERT_EQ(gs_create(&first, "libkiv-test", 0), GS_RESULT_OK);
	gs_enter_context(first);
	gs_enter_context(first);
	ASSERT_EQ(gs_create(&second, "libkiv-test", 0), GS_RESULT_OK);
	EXPECT_EQ(gs_get_context(), nullptr);

	EXPECT_TRUE(context_free_for_other_threads(first));

	gs_destroy(second);
	gs_destroy(first);
	EXPECT_EQ(backend.kiv_test_calls_outside_context(), 0u);
}
