#pragma once
// The test-only graphics back end "libkiv-test": besides the back-end functions it exports a
// call log, a record of every draw and switches that make it behave like another device or
// fail on purpose. Textures and staging surfaces live in memory (clears, copies and staging
// are real); draws and set values are recorded, never rasterised.
//
// Tests load the module themselves (so its state outlives the engine's own load and unload)
// and reach these functions through KivTestBackend below.
//
// Call log lines read "name(arg, arg, ...)": integers and enumerations in decimal, floats
// with %g, bools as true/false, handles as kiv_test_handle_text gives them, texts quoted.

#include <stddef.h>
#include <stdint.h>

#include "graphics/gs-types.h"
#include "graphics/matrix4.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kiv_test_draw {
	int mode;
	uint32_t start_vert;
	uint32_t num_verts;
	void *vertex_buffer;
	void *index_buffer;
	size_t buffer_vertices;    // vertex count of the bound buffer's record
	const struct vec3 *points; // a copy of the bound buffer's positions
	const struct vec3 *normals; // null when the buffer has none
	const uint32_t *colors;    // null when the buffer has none
	size_t num_tex;            // texture-coordinate sets of the buffer
	size_t texcoord_width;     // floats per coordinate of set 0
	const float *texcoords;    // a copy of set 0, null when none
	void *vertex_shader;
	void *pixel_shader;
	void *textures[8];         // bound to slots 0 to 7
	void *render_target;       // null: the swap chain's
	void *zstencil;
	int color_space;
	struct gs_rect viewport;
	int projection_kind;       // 0 none yet, 1 ortho, 2 frustum
	float projection[6];       // left, right, top, bottom, near, far
	struct matrix4 matrix;     // the engine's current matrix (gs_matrix_get), as back ends read it
};

/* ---- switches (process-wide; kiv_test_reset puts every one back) ---- */

/* Clears the log and the draws and restores every switch to its default. */
typedef void (*kiv_test_reset_t)(void);
/* 2 (Direct3D 11, "_D3D11", the default) or 1 (OpenGL, "_OPENGL"). */
typedef void (*kiv_test_set_device_type_t)(int type);
/* Result device_create returns: 0 (default), -1 or -3. */
typedef void (*kiv_test_set_create_result_t)(int result);
/* The next count calls of the named creation function fail (return null or false). */
typedef void (*kiv_test_fail_next_t)(const char *function, int count);
/* Whether device_enum_adapters enumerates (true, the default) or returns false at once. */
typedef void (*kiv_test_set_enum_adapters_t)(bool enumerates);
/* Whether device_nv12_available / device_p010_available say so (default true). */
typedef void (*kiv_test_set_nv12_available_t)(bool available);
/* Textures created while set report gs_texture_is_rect true (default false). */
typedef void (*kiv_test_set_rect_textures_t)(bool rect);
/* Calls are recorded only while on (default on); draws are always recorded. */
typedef void (*kiv_test_set_logging_t)(bool enabled);

/* ---- call log ---- */

typedef size_t (*kiv_test_call_count_t)(void);
/* Line index of the log, or null past the end; valid until the log is cleared. */
typedef const char *(*kiv_test_call_t)(size_t index);
/* Number of recorded calls of one function. */
typedef size_t (*kiv_test_count_t)(const char *function);
/* The last recorded line of one function, or null. */
typedef const char *(*kiv_test_last_t)(const char *function);
typedef void (*kiv_test_clear_calls_t)(void);
/* How a handle is written in the log ("null" for null). */
typedef const char *(*kiv_test_handle_text_t)(const void *handle);
/* Calls that reached a device while the calling thread had not entered its context. */
typedef size_t (*kiv_test_calls_outside_context_t)(void);

/* ---- draws and objects ---- */

typedef size_t (*kiv_test_draw_count_t)(void);
/* Copies draw index into *draw (pointers stay valid until the log is cleared); false past the end. */
typedef bool (*kiv_test_get_draw_t)(size_t index, struct kiv_test_draw *draw);
/* Objects of any kind created and not yet destroyed, across every device. */
typedef size_t (*kiv_test_live_objects_t)(void);
/* The text a shader was created from, or null. */
typedef const char *(*kiv_test_shader_text_t)(const void *shader);
/* The bytes last stored into a shader param (set_* or set_val; the default after creation or
 * set_default); *size receives their count. Null for a param without a value. */
typedef const void *(*kiv_test_param_value_t)(const void *param, size_t *size);
/* The texture and next sampler last given to a shader param. */
typedef void *(*kiv_test_param_texture_t)(const void *param);
typedef void *(*kiv_test_param_sampler_t)(const void *param);
/* Times device_enter_context and device_leave_context were called, over all devices. */
typedef size_t (*kiv_test_enter_count_t)(void);
typedef size_t (*kiv_test_leave_count_t)(void);

#define KIV_TEST_BACKEND_FUNCTIONS(X)  \
	X(kiv_test_reset)              \
	X(kiv_test_set_device_type)    \
	X(kiv_test_set_create_result)  \
	X(kiv_test_fail_next)          \
	X(kiv_test_set_enum_adapters)  \
	X(kiv_test_set_nv12_available) \
	X(kiv_test_set_rect_textures)  \
	X(kiv_test_set_logging)        \
	X(kiv_test_call_count)         \
	X(kiv_test_call)               \
	X(kiv_test_count)              \
	X(kiv_test_last)               \
	X(kiv_test_clear_calls)        \
	X(kiv_test_handle_text)        \
	X(kiv_test_calls_outside_context) \
	X(kiv_test_draw_count)         \
	X(kiv_test_get_draw)           \
	X(kiv_test_live_objects)       \
	X(kiv_test_shader_text)        \
	X(kiv_test_param_value)        \
	X(kiv_test_param_texture)      \
	X(kiv_test_param_sampler)      \
	X(kiv_test_enter_count)        \
	X(kiv_test_leave_count)

#ifdef __cplusplus
}

#include <string>

#include "foundation/os-module.h"

// The test back end as a test program reaches it: loads the module by name (keeping it
// loaded while the object lives) and resolves the control functions.
class KivTestBackend {
public:
#define KIV_TEST_MEMBER(name) name##_t name = nullptr;
	KIV_TEST_BACKEND_FUNCTIONS(KIV_TEST_MEMBER)
#undef KIV_TEST_MEMBER

	explicit KivTestBackend(const char *module = "libkiv-test") : module_(os_dlopen(module))
	{
		if (!module_)
			return;
#define KIV_TEST_RESOLVE(name) name = reinterpret_cast<name##_t>(os_dlsym(module_, #name));
		KIV_TEST_BACKEND_FUNCTIONS(KIV_TEST_RESOLVE)
#undef KIV_TEST_RESOLVE
		if (kiv_test_reset)
			kiv_test_reset();
	}
	~KivTestBackend()
	{
		if (kiv_test_reset)
			kiv_test_reset();
		os_dlclose(module_);
	}
	KivTestBackend(const KivTestBackend &) = delete;
	KivTestBackend &operator=(const KivTestBackend &) = delete;

	bool loaded() const { return module_ && kiv_test_leave_count; }

	// The last log line of a function, "" when there is none.
	std::string last(const char *function) const
	{
		const char *line = kiv_test_last(function);
		return line ? line : "";
	}

	std::string handle(const void *handle) const { return kiv_test_handle_text(handle); }

	// Index of the first log line at or after from that begins with prefix, or -1.
	long find(const std::string &prefix, size_t from = 0) const
	{
		for (size_t i = from; i < kiv_test_call_count(); i++)
			if (std::string(kiv_test_call(i)).rfind(prefix, 0) == 0)
				return (long)i;
		return -1;
	}

	struct kiv_test_draw last_draw() const
	{
		struct kiv_test_draw draw = {};
		const size_t count = kiv_test_draw_count();
		if (count)
			kiv_test_get_draw(count - 1, &draw);
		return draw;
	}

private:
	void *module_;
};
#endif
