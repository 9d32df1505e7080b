// Entering and leaving graphics contexts across threads, and the common rule every call
// follows without a context or with a null pointer parameter.

#include "graphics-test-support.h"

#include <functional>

namespace {

class GraphicsContext : public GraphicsTest {};

TEST_F(GraphicsContext, NestedEntersTouchTheDeviceOnce)
{
	gs_leave_context();
	backend.kiv_test_reset();

	for (int i = 0; i < 3; i++)
		gs_enter_context(graphics);
	EXPECT_EQ(backend.kiv_test_enter_count(), 1u);

	gs_leave_context();
	gs_leave_context();
	EXPECT_EQ(backend.kiv_test_leave_count(), 0u);
	EXPECT_EQ(gs_get_context(), graphics);
	EXPECT_FALSE(context_free_for_other_threads(graphics));

	gs_leave_context();
	EXPECT_EQ(backend.kiv_test_leave_count(), 1u);
	EXPECT_EQ(gs_get_context(), nullptr);
	EXPECT_TRUE(context_free_for_other_threads(graphics));
}

TEST_F(GraphicsContext, EnteringAnotherObjectReleasesTheFirst)
{
	gs_graphics_t *other = nullptr;
	gs_leave_context();
	ASSERT_EQ(gs_create(&other, "libkiv-test", 0), GS_RESULT_OK);

	gs_enter_context(graphics);
	gs_enter_context(graphics);
	gs_enter_context(other);
	EXPECT_EQ(gs_get_context(), other);
	EXPECT_TRUE(context_free_for_other_threads(graphics));
	EXPECT_FALSE(context_free_for_other_threads(other));

	// Another thread really draws on the first object meanwhile.
	bool drew = false;
	std::thread thread([&] {
		gs_enter_context(graphics);
		gs_set_viewport(1, 2, 3, 4);
		struct gs_rect rect = {};
		gs_get_viewport(&rect);
		drew = rect.cx == 3;
		gs_leave_context();
	});
	thread.join();
	EXPECT_TRUE(drew);

	gs_leave_context();
	EXPECT_EQ(gs_get_context(), nullptr);
	gs_destroy(other);
}

TEST_F(GraphicsContext, ContextIsPerThread)
{
	gs_graphics_t *seen = graphics;
	std::thread thread([&] { seen = gs_get_context(); });
	thread.join();
	EXPECT_EQ(seen, nullptr);
}

// One call without a context: its debug line names the call, and it returns the neutral value.
struct no_context_case {
	const char *call;
	std::function<bool()> neutral;
};

TEST_F(GraphicsContext, CallsWithoutAContextLogAndReturnNeutralValues)
{
	gs_leave_context();
	backend.kiv_test_clear_calls();
	gs_texture_t *tex = reinterpret_cast<gs_texture_t *>(16);
	struct matrix4 untouched;
	memset(&untouched, 0x5A, sizeof(untouched));

	const no_context_case cases[] = {
		{"gs_get_device_type", [] { return gs_get_device_type() == -1; }},
		{"gs_get_device_name", [] { return gs_get_device_name() == nullptr; }},
		{"gs_preprocessor_name", [] { return gs_preprocessor_name() == nullptr; }},
		{"gs_get_cull_mode", [] { return gs_get_cull_mode() == GS_NEITHER; }},
		{"gs_get_width", [] { return gs_get_width() == 0; }},
		{"gs_get_effect", [] { return gs_get_effect() == nullptr; }},
		{"gs_set_linear_srgb", [] { return gs_set_linear_srgb(true) == false; }},
		{"gs_get_render_target", [] { return gs_get_render_target() == nullptr; }},
		{"gs_texture_create", [] { return gs_texture_create(4, 4, GS_FMT_RGBA, 1, nullptr, 0) == nullptr; }},
		{"gs_texture_get_width", [&] { return gs_texture_get_width(tex) == 0; }},
		{"gs_texture_get_shared_handle", [&] { return gs_texture_get_shared_handle(tex) == GS_INVALID_HANDLE; }},
		{"gs_texture_acquire_sync", [&] { return gs_texture_acquire_sync(tex, 0, 0) == -1; }},
		{"gs_texture_release_sync", [&] { return gs_texture_release_sync(tex, 0) == -1; }},
		{"gs_duplicator_get_sdr_white_level",
		 [] { return gs_duplicator_get_sdr_white_level(nullptr) == 80.0f; }},
		{"gs_texture_create_nv12",
		 [] {
			 gs_texture_t *y = nullptr, *uv = nullptr;
			 return !gs_texture_create_nv12(&y, &uv, 64, 64, 0);
		 }},
		{"gs_matrix_get",
		 [&] {
			 struct matrix4 m = untouched;
			 gs_matrix_get(&m);
			 return memcmp(&m, &untouched, sizeof(m)) == 0;
		 }},
		{"gs_matrix_pop", [] { return gs_matrix_pop(), true; }},
		{"gs_blend_state_pop", [] { return gs_blend_state_pop(), true; }},
		{"gs_render_start", [] { return gs_render_start(true), true; }},
		{"gs_draw_sprite", [&] { return gs_draw_sprite(tex, 0, 1, 1), true; }},
		{"gs_draw_sprite_subregion", [&] { return gs_draw_sprite_subregion(tex, 0, 0, 0, 1, 1), true; }},
		{"gs_texture_destroy", [&] { return gs_texture_destroy(tex), true; }},
		{"gs_debug_marker_begin", [] { return gs_debug_marker_begin_format(nullptr, "frame %d", 1), true; }},
		{"gs_leave_context", [] { return gs_leave_context(), true; }},
	};
	for (const no_context_case &c : cases) {
		SCOPED_TRACE(c.call);
		test_support::LogCapture log;
		EXPECT_TRUE(c.neutral());
		ASSERT_EQ(log.lines.size(), 1u);
		EXPECT_EQ(log.lines[0].first, LOG_DEBUG);
		EXPECT_EQ(log.lines[0].second, context_line(c.call));
	}
	EXPECT_EQ(backend.kiv_test_call_count(), 0u);
	EXPECT_EQ(gs_get_input(), nullptr);
}

struct null_case {
	const char *call;
	const char *param;
	std::function<bool()> neutral;
};

TEST_F(GraphicsContext, NullParametersLogAndReturnNeutralValues)
{
	gs_texture_t *tex = gs_texture_create(4, 4, GS_FMT_RGBA, 1, nullptr, GS_TEX_DYNAMIC);
	uint8_t *ptr = nullptr;
	uint32_t linesize = 0;
	bool disjoint = false;
	uint64_t frequency = 0;
	backend.kiv_test_clear_calls();

	const null_case cases[] = {
		{"gs_get_viewport", "rect", [] { return gs_get_viewport(nullptr), true; }},
		{"gs_get_size", "cy", [&] { return gs_get_size(&linesize, nullptr), true; }},
		{"gs_enum_adapters", "callback", [] { return gs_enum_adapters(nullptr, nullptr), true; }},
		{"gs_texture_get_height", "tex", [] { return gs_texture_get_height(nullptr) == 0; }},
		{"gs_texture_map", "ptr", [&] { return !gs_texture_map(tex, nullptr, &linesize); }},
		{"gs_texture_map", "linesize", [&] { return !gs_texture_map(tex, &ptr, nullptr); }},
		{"gs_texture_set_image", "data", [&] { return gs_texture_set_image(tex, nullptr, 16, false), true; }},
		{"gs_get_texture_type", "texture", [] { return gs_get_texture_type(nullptr) == GS_TEXTURE_2D; }},
		{"gs_cubetexture_get_size", "cubetex", [] { return gs_cubetexture_get_size(nullptr) == 0; }},
		{"gs_voltexture_get_depth", "voltex", [] { return gs_voltexture_get_depth(nullptr) == 0; }},
		{"gs_copy_texture", "src", [&] { return gs_copy_texture(tex, nullptr), true; }},
		{"gs_stagesurface_map", "stagesurf", [&] { return !gs_stagesurface_map(nullptr, &ptr, &linesize); }},
		{"gs_samplerstate_create", "info", [] { return gs_samplerstate_create(nullptr) == nullptr; }},
		{"gs_vertexbuffer_flush", "vertbuffer", [] { return gs_vertexbuffer_flush(nullptr), true; }},
		{"gs_indexbuffer_get_num_indices", "indexbuffer",
		 [] { return gs_indexbuffer_get_num_indices(nullptr) == 0; }},
		{"gs_vertexshader_create", "shader", [] { return gs_vertexshader_create(nullptr, "x", nullptr) == nullptr; }},
		{"gs_pixelshader_create_from_file", "file",
		 [] { return gs_pixelshader_create_from_file(nullptr, nullptr) == nullptr; }},
		{"gs_shader_get_param_by_name", "name",
		 [] { return gs_shader_get_param_by_name(reinterpret_cast<gs_shader_t *>(16), nullptr) == nullptr; }},
		{"gs_shader_set_vec4", "val",
		 [] { return gs_shader_set_vec4(reinterpret_cast<gs_sparam_t *>(16), nullptr), true; }},
		{"gs_shader_set_float", "param", [] { return gs_shader_set_float(nullptr, 1.0f), true; }},
		{"gs_timer_get_data", "ticks", [] { return !gs_timer_get_data(reinterpret_cast<gs_timer_t *>(16), nullptr); }},
		// The range itself is tested before the back end could read through it.
		{"gs_timer_range_get_data", "range",
		 [&] { return !gs_timer_range_get_data(nullptr, &disjoint, &frequency); }},
		{"gs_timer_range_get_data", "disjoint",
		 [&] { return !gs_timer_range_get_data(reinterpret_cast<gs_timer_range_t *>(16), nullptr, &frequency); }},
		{"gs_duplicator_get_sdr_white_level", "duplicator",
		 [] { return gs_duplicator_get_sdr_white_level(nullptr) == 80.0f; }},
		{"gs_get_duplicator_monitor_info", "monitor_info",
		 [] { return !gs_get_duplicator_monitor_info(0, nullptr); }},
		{"gs_swapchain_create", "desc", [] { return gs_swapchain_create(nullptr) == nullptr; }},
		{"gs_destroy", "graphics", [] { return gs_destroy(nullptr), true; }},
		{"gs_enter_context", "graphics", [] { return gs_enter_context(nullptr), true; }},
	};
	for (const null_case &c : cases) {
		SCOPED_TRACE(std::string(c.call) + " " + c.param);
		test_support::LogCapture log;
		EXPECT_TRUE(c.neutral());
		ASSERT_EQ(log.lines.size(), 1u);
		EXPECT_EQ(log.lines[0].first, LOG_DEBUG);
		EXPECT_EQ(log.lines[0].second, null_line(c.call, c.param));
	}
	EXPECT_EQ(backend.kiv_test_call_count(), 0u);

	// Destroy calls ignore a null object without a word.
	test_support::LogCapture log;
	gs_texture_destroy(nullptr);
	gs_stagesurface_destroy(nullptr);
	gs_vertexbuffer_destroy(nullptr);
	gs_shader_destroy(nullptr);
	gs_timer_range_destroy(nullptr);
	gs_duplicator_destroy(nullptr);
	EXPECT_TRUE(log.lines.empty());
	EXPECT_EQ(backend.kiv_test_call_count(), 0u);
	gs_texture_destroy(tex);
}

} // namespace
