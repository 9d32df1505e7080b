#pragma once
// Objects and shared state of the test back end. Every handle it gives out is one of the
// structures below; all of them derive from test_object so the live count can be kept.

#include <stdio.h>
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "foundation/c-defs.h"
#include "graphics/gs-backend.h"
#include "kiv-test-backend.h"

#define KIV_TEST_EXPORT extern "C" __declspec(dllexport)

// Every back-end name is exported with C linkage; a variant that leaves a definition out (or
// renames it at compile time) simply lacks that export.
#define KIV_TEST_DECLARE(ret, name, params) KIV_TEST_EXPORT ret name params;
GS_BACKEND_FUNCTIONS(KIV_TEST_DECLARE, KIV_TEST_DECLARE)
#undef KIV_TEST_DECLARE

struct test_object {
	gs_device_t *device;
	test_object(gs_device_t *owner);
	virtual ~test_object();
	test_object(const test_object &) = delete;
	test_object &operator=(const test_object &) = delete;
};

enum test_texture_kind { TEST_TEX_2D = 0, TEST_TEX_3D = 1, TEST_TEX_CUBE = 2 };

struct gs_texture : test_object {
	using test_object::test_object;
	test_texture_kind kind = TEST_TEX_2D;
	uint32_t width = 0, height = 0, depth = 1;
	enum gs_color_format format = GS_FMT_UNKNOWN;
	uint32_t levels = 1;
	uint32_t flags = 0;
	uint32_t linesize = 0;
	// Level 0 only: rows of linesize bytes, height rows per slice, depth slices (six faces
	// for cubes).
	std::vector<uint8_t> pixels;
	bool rect = false;
	bool gdi = false;
	uint32_t shared_handle = GS_INVALID_HANDLE;
	bool mapped = false;
};

struct gs_stage_surface : test_object {
	using test_object::test_object;
	uint32_t width = 0, height = 0;
	enum gs_color_format format = GS_FMT_UNKNOWN;
	uint32_t linesize = 0;
	std::vector<uint8_t> pixels;
	bool mapped = false;
};

struct gs_zstencil_buffer : test_object {
	using test_object::test_object;
	uint32_t width = 0, height = 0;
	enum gs_zstencil_format format = GS_ZS_NONE;
};

struct gs_sampler_state : test_object {
	using test_object::test_object;
	struct gs_sampler_desc desc = {};
};

struct gs_vertex_buffer : test_object {
	using test_object::test_object;
	~gs_vertex_buffer() override;
	struct gs_vertex_data *data = nullptr;
	uint32_t flags = 0;
};

struct gs_index_buffer : test_object {
	using test_object::test_object;
	~gs_index_buffer() override;
	enum gs_index_type type = GS_UNSIGNED_SHORT;
	void *indices = nullptr;
	size_t num = 0;
	uint32_t flags = 0;
};

struct gs_shader_param {
	std::string name;
	enum gs_shader_param_type type = GS_SHADER_PARAM_UNKNOWN;
	int array_count = 0;
	std::vector<uint8_t> value;
	std::vector<uint8_t> default_value;
	gs_texture_t *texture = nullptr;
	gs_samplerstate_t *next_sampler = nullptr;
};

struct gs_shader : test_object {
	using test_object::test_object;
	~gs_shader() override;
	bool pixel = false;
	std::string text;
	std::string file;
	std::vector<gs_shader_param *> params;
	gs_shader_param *viewproj = nullptr;
	gs_shader_param *world = nullptr;
};

struct gs_swap_chain : test_object {
	using test_object::test_object;
	struct gs_swap_chain_desc desc = {};
};

struct gs_timer : test_object {
	using test_object::test_object;
};

struct gs_timer_range : test_object {
	using test_object::test_object;
};

struct gs_duplicator : test_object {
	using test_object::test_object;
	int monitor = 0;
};

struct test_projection {
	int kind = 0;
	float values[6] = {};
};

struct gs_device {
	uint32_t adapter = 0;
	DWORD owner_thread = 0;

	gs_swap_chain *swapchain = nullptr;
	gs_texture_t *render_target = nullptr;
	gs_zstencil_t *zstencil = nullptr;
	enum gs_color_space color_space = GS_CSPACE_SRGB;
	int cube_side = 0;
	bool framebuffer_srgb = false;

	gs_vertbuffer_t *vertex_buffer = nullptr;
	gs_indexbuffer_t *index_buffer = nullptr;
	gs_shader_t *vertex_shader = nullptr;
	gs_shader_t *pixel_shader = nullptr;
	gs_texture_t *textures[8] = {};
	gs_samplerstate_t *samplers[8] = {};

	enum gs_cull_mode cull_mode = GS_BACK;
	struct gs_blend_state blend = {};
	struct gs_rect viewport = {};
	struct gs_rect scissor = {};
	bool scissor_on = false;
	test_projection projection;
	std::vector<test_projection> projection_stack;

	std::vector<struct gs_device_loss_callbacks> loss_callbacks;
};

/* ---- process-wide state of the module ---- */

struct test_switches {
	int device_type = GS_DEVICE_DIRECT3D_11;
	int create_result = GS_RESULT_OK;
	bool enum_adapters = true;
	bool nv12_available = true;
	bool rect_textures = false;
	bool logging = true;
};

extern test_switches g_switches;

// Appends "function(formatted args)" to the call log; "function()" without arguments.
void test_record(const char *function, const char *format, ...) __attribute__((format(gnu_printf, 2, 3)));
void test_record(const char *function);
// True once when the named creation function was told to fail.
bool test_should_fail(const char *function);
// Counts a device call made without the device's context on the calling thread.
void test_check_context(const gs_device_t *device);
// How a handle appears in the log.
std::string test_handle(const void *handle);
// Records a draw with the device's bound state.
void test_record_draw(gs_device_t *device, enum gs_draw_mode mode, uint32_t start, uint32_t num);
void test_count_enter(bool enter);

// Bytes per row of a texture or staging surface of this format and width.
uint32_t test_linesize(enum gs_color_format format, uint32_t width);
// Rows of pixel data of one slice (block rows for compressed formats).
uint32_t test_rows(enum gs_color_format format, uint32_t height);
// Fills every pixel of the texture with a colour converted to its format.
void test_fill(gs_texture_t *tex, const struct vec4 *color);
