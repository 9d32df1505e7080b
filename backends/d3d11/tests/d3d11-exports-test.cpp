// The module's export table, as the engine binds it by name.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// The engine's back-end table in binding order; true marks the optional names.
const std::pair<const char *, bool> backend_table[] = {
	{"device_get_name", false}, {"gpu_get_driver_version", true}, {"gpu_get_renderer", true},
	{"gpu_get_dmem", true}, {"gpu_get_smem", true}, {"device_get_type", false},
	{"device_enum_adapters", true}, {"device_preprocessor_name", false}, {"device_create", false},
	{"device_destroy", false}, {"device_enter_context", false}, {"device_leave_context", false},
	{"device_get_device_obj", false}, {"device_swapchain_create", false}, {"device_resize", false},
	{"device_get_color_space", false}, {"device_update_color_space", false}, {"device_get_size", false},
	{"device_get_width", false}, {"device_get_height", false}, {"device_texture_create", false},
	{"device_cubetexture_create", false}, {"device_voltexture_create", false}, {"device_zstencil_create", false},
	{"device_stagesurface_create", false}, {"device_samplerstate_create", false},
	{"device_vertexshader_create", false}, {"device_pixelshader_create", false},
	{"device_vertexbuffer_create", false}, {"device_indexbuffer_create", false}, {"device_timer_create", false},
	{"device_timer_range_create", false}, {"device_get_texture_type", false}, {"device_load_vertexbuffer", false},
	{"device_load_indexbuffer", false}, {"device_load_texture", false}, {"device_load_samplerstate", false},
	{"device_load_vertexshader", false}, {"device_load_pixelshader", false},
	{"device_load_default_samplerstate", false}, {"device_get_vertex_shader", false},
	{"device_get_pixel_shader", false}, {"device_get_render_target", false},
	{"device_get_zstencil_target", false}, {"device_set_render_target", false},
	{"device_set_render_target_with_color_space", false}, {"device_set_cube_render_target", false},
	{"device_enable_framebuffer_srgb", false}, {"device_framebuffer_srgb_enabled", false},
	{"device_copy_texture", false}, {"device_copy_texture_region", false}, {"device_stage_texture", false},
	{"device_begin_frame", false}, {"device_begin_scene", false}, {"device_draw", false},
	{"device_end_scene", false}, {"device_load_swapchain", false}, {"device_clear", false},
	{"device_is_present_ready", false}, {"device_present", false}, {"device_flush", false},
	{"device_set_cull_mode", false}, {"device_get_cull_mode", false}, {"device_enable_blending", false},
	{"device_enable_depth_test", false}, {"device_enable_stencil_test", false},
	{"device_enable_stencil_write", false}, {"device_enable_color", false}, {"device_blend_function", false},
	{"device_blend_function_separate", false}, {"device_blend_op", false}, {"device_depth_function", false},
	{"device_stencil_function", false}, {"device_stencil_op", false}, {"device_set_viewport", false},
	{"device_get_viewport", false}, {"device_set_scissor_rect", false}, {"device_ortho", false},
	{"device_frustum", false}, {"device_projection_push", false}, {"device_projection_pop", false},
	{"gs_swapchain_destroy", false}, {"gs_texture_destroy", false}, {"gs_texture_get_width", false},
	{"gs_texture_get_height", false}, {"gs_texture_get_color_format", false}, {"gs_texture_map", false},
	{"gs_texture_unmap", false}, {"gs_texture_is_rect", true}, {"gs_texture_get_obj", false},
	{"gs_cubetexture_destroy", false}, {"gs_cubetexture_get_size", false},
	{"gs_cubetexture_get_color_format", false}, {"gs_voltexture_destroy", false},
	{"gs_voltexture_get_width", false}, {"gs_voltexture_get_height", false}, {"gs_voltexture_get_depth", false},
	{"gs_voltexture_get_color_format", false}, {"gs_stagesurface_destroy", false},
	{"gs_stagesurface_get_width", false}, {"gs_stagesurface_get_height", false},
	{"gs_stagesurface_get_color_format", false}, {"gs_stagesurface_map", false},
	{"gs_stagesurface_unmap", false}, {"gs_zstencil_destroy", false}, {"gs_samplerstate_destroy", false},
	{"gs_vertexbuffer_destroy", false}, {"gs_vertexbuffer_flush", false}, {"gs_vertexbuffer_flush_direct", false},
	{"gs_vertexbuffer_get_data", false}, {"gs_indexbuffer_destroy", false}, {"gs_indexbuffer_flush", false},
	{"gs_indexbuffer_flush_direct", false}, {"gs_indexbuffer_get_data", false},
	{"gs_indexbuffer_get_num_indices", false}, {"gs_indexbuffer_get_type", false}, {"gs_timer_destroy", false},
	{"gs_timer_begin", false}, {"gs_timer_end", false}, {"gs_timer_get_data", false},
	{"gs_timer_range_destroy", false}, {"gs_timer_range_begin", false}, {"gs_timer_range_end", false},
	{"gs_timer_range_get_data", false}, {"gs_shader_destroy", false}, {"gs_shader_get_num_params", false},
	{"gs_shader_get_param_by_idx", false}, {"gs_shader_get_param_by_name", false},
	{"gs_shader_get_viewproj_matrix", false}, {"gs_shader_get_world_matrix", false},
	{"gs_shader_get_param_info", false}, {"gs_shader_set_bool", false}, {"gs_shader_set_float", false},
	{"gs_shader_set_int", false}, {"gs_shader_set_matrix3", false}, {"gs_shader_set_matrix4", false},
	{"gs_shader_set_vec2", false}, {"gs_shader_set_vec3", false}, {"gs_shader_set_vec4", false},
	{"gs_shader_set_texture", false}, {"gs_shader_set_val", false}, {"gs_shader_set_default", false},
	{"gs_shader_set_next_sampler", false}, {"device_nv12_available", true}, {"device_p010_available", true},
	{"device_texture_create_nv12", true}, {"device_texture_create_p010", true}, {"device_is_monitor_hdr", false},
	{"device_debug_marker_begin", false}, {"device_debug_marker_end", false}, {"gs_get_adapter_count", true},
	{"device_gdi_texture_available", false}, {"device_shared_texture_available", false},
	{"device_get_duplicator_monitor_info", true}, {"device_duplicator_get_monitor_index", true},
	{"device_duplicator_create", true}, {"gs_duplicator_destroy", true}, {"gs_duplicator_update_frame", true},
	{"gs_duplicator_get_texture", true}, {"gs_duplicator_get_color_space", true},
	{"gs_duplicator_get_sdr_white_level", true}, {"device_can_adapter_fast_clear", true},
	{"device_texture_create_gdi", true}, {"gs_texture_get_dc", true}, {"gs_texture_release_dc", true},
	{"device_texture_open_shared", true}, {"device_texture_open_nt_shared", true},
	{"device_texture_get_shared_handle", true}, {"device_texture_wrap_obj", true},
	{"device_texture_acquire_sync", true}, {"device_texture_release_sync", true},
	{"device_stagesurface_create_nv12", true}, {"device_stagesurface_create_p010", true},
	{"device_register_loss_callbacks", true}, {"device_unregister_loss_callbacks", true},
};

// Each of these names is marked optional in the table above, so the engine can bind without them.
// The test requires their absence, so exporting one means removing it here and raising the
// expected total.
const char *const not_exported[] = {"gpu_get_driver_version", "gpu_get_renderer", "gpu_get_dmem", "gpu_get_smem",
				    "gs_texture_is_rect"};

// Matches the whole name and respects case, as GetProcAddress does, so a name that merely shares a
// prefix with an entry is not excused.
bool is_not_exported(const std::string &name)
{
	// The std::string on the left makes this a comparison of characters. Two const char pointers
	// would compare addresses, and equal literals need not share one.
	for (const char *n : not_exported)
		if (name == n)
			return true;
	return false;
}

} // namespace

// Checks the table's own size first, then looks up each name in the loaded module, and last
// compares the number found with a fixed total. The lookups go through the real export table, so a
// function that is compiled but not exported, or exported under a decorated name, fails here.
TEST(D3D11Exports, ModuleExportsTheBoundTableByName)
{
	// Pins the table's length, so an entry dropped or added by accident stops the test before the
	// totals below are computed from it. A deliberate change to the table has to update this
	// number as well.
	ASSERT_EQ(sizeof(backend_table) / sizeof(backend_table[0]), 175u);
	int optional = 0;
	// The flag adds 1 for an optional name and 0 for a required one.
	for (const auto &entry : backend_table)
		optional += entry.second;
	// With 33 optional names, 175 - 33 = 142 are required. A flag flipped by mistake changes this
	// sum even though the table's length stays the same.
	ASSERT_EQ(optional, 33);

	// Loading by bare file name uses the normal DLL search order, so the module has to be in a
	// directory that the search covers, such as the test program's own.
	HMODULE module = LoadLibraryW(L"libkiv-d3d11.dll");
	// Stops the test here, since the lookups below need a valid module handle. The error code is
	// printed to tell a missing file from a failed load.
	ASSERT_NE(module, nullptr) << GetLastError();

	int exported = 0;
	for (const auto &entry : backend_table) {
		// Only the presence of the export is tested. The address is neither called nor kept, so a
		// wrong signature would not show up here.
		const bool found = GetProcAddress(module, entry.first) != nullptr;
		// Optional names outside the exclusion list must be present too: 33 - 5 = 28 of them are
		// held to the same check as the required ones.
		if (is_not_exported(entry.first)) {
			// The checks in this loop are non-fatal, so one run reports every mismatching name and
			// still reaches the FreeLibrary call at the end.
			EXPECT_FALSE(found) << entry.first;
		} else {
			EXPECT_TRUE(found) << entry.first;
			// Counts names that were really found, not names expected, so a missing export also
			// lowers the total checked below.
			exported += found;
		}
	}
	// This name is not in the table, so the loop does not cover it and it needs a lookup of its
	// own.
	EXPECT_NE(GetProcAddress(module, "device_load_texture_srgb"), nullptr);
	// The table gives 175 - 5 = 170 exports, and the extra name looked up above makes 171. The sum
	// covers just the names this test asks for; an export added elsewhere in the module does not
	// change it.
	EXPECT_EQ(exported + 1, 171);

	// Balances the LoadLibraryW call. No address from the module was stored, so nothing is left
	// pointing into it after the unload.
	FreeLibrary(module);
}
